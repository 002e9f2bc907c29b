/*
 * Exercises the knowledge store on real files in a temporary folder: seeding the shared documents,
 * distilling user documents through an AI, cutting texts into chunks, ranking those chunks for a
 * query, and storing weighted user preferences that fade with time. Distillation goes through the
 * ScriptedAi callback, which records what it is asked, and the last test sends it through a real
 * AiClient to a fake provider. A manifest of digests decides which documents are sent again. The
 * time comes from a manual clock, so weights and expiry can be checked exactly. Several tests open
 * two stores on one folder to check that they do not lose or repeat each other's work.
 */
#include "foundation/knowledge_base.h"

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "foundation/ai_client.h"
#include "foundation/atomic_file.h"
#include "foundation/clock.h"
#include "foundation/errors.h"
#include "foundation/secret_store.h"
#include "foundation/text.h"
#include "support/fake_ai_provider.h"
#include "support/temp_dir.h"

namespace qv::foundation {
namespace {

namespace fs = std::filesystem;
using qv::testing::read_text;
using qv::testing::TempDir;
using qv::testing::write_text;

// A scripted distillation AI: answers with a title naming the source, or what
// `answer_for` returns; records the sources it was asked about.
struct ScriptedAi {
  std::vector<std::string> sources;
  std::vector<std::string> prompts;
  std::function<Json(const std::string& source)> answer_for;
  // Guards sources and prompts, since the callback may be called from two threads in one test.
  std::mutex mutex;

  // The returned callback keeps a pointer to this object, so the ScriptedAi must outlive each pass
  // that uses it.
  KnowledgeAiRequest request() {
    return [this](std::string_view prompt, const Json& content, double timeout) -> Json {
      EXPECT_EQ(timeout, 180.0);
      std::string source = content.at("source");
      {
        // The lock ends with this block, so answer_for runs without it.
        std::lock_guard<std::mutex> lock(mutex);
        sources.push_back(source);
        prompts.emplace_back(prompt);
      }
      if (answer_for) return answer_for(source);
      // The answer carries a trust value of its own, so that the tests can see the store replace
      // it.
      return Json{{"title", "digest of " + source}, {"trust", "whatever the model says"}};
    };
  }
};

class KnowledgeBaseTest : public ::testing::Test {
 protected:
  ManualClock clock;
  TempDir root;
  // Members are initialised in the order they are declared, so root must come before knowledge,
  // and knowledge before user.
  fs::path knowledge = root / "shared_knowledge";
  fs::path user = knowledge / "user";
};

TEST_F(KnowledgeBaseTest, ConstructionCreatesFoldersAndRestoresThePlaybook) {
  // The seed files have to exist before the store is built, because its constructor does the
  // copying.
  write_text(root / "knowledge_seed" / "builtin" / "seeded.md", "seed text");
  write_text(root / "knowledge_seed" / "builtin" / "skip.pdf", "not a document");
  // The upper-case extension and the subfolder check that extensions are matched without regard to
  // case and that the relative path is kept.
  write_text(root / "knowledge_seed" / "user" / "deep" / "guide.TXT", "user seed");
  const auto seed_time = fs::last_write_time(root / "knowledge_seed" / "builtin" / "seeded.md");
  {
    KnowledgeBase kb(root.path(), clock);
    EXPECT_TRUE(fs::is_directory(knowledge / ".distilled"));
    EXPECT_EQ(read_text(knowledge / "builtin" / kCorePlaybookName), std::string(CORE_PLAYBOOK));
    EXPECT_EQ(read_text(knowledge / "builtin" / "seeded.md"), "seed text");
    // Copying a seed must also carry over its modification time.
    EXPECT_EQ(fs::last_write_time(knowledge / "builtin" / "seeded.md"), seed_time);
    EXPECT_FALSE(fs::exists(knowledge / "builtin" / "skip.pdf"));
    EXPECT_EQ(read_text(user / "deep" / "guide.TXT"), "user seed");
  }
  // A second store is built over the same folder after one file is deleted and another edited. The
  // missing playbook must come back, but an existing file must not be overwritten by its seed.
  fs::remove(knowledge / "builtin" / kCorePlaybookName);
  write_text(knowledge / "builtin" / "seeded.md", "edited by the user");
  KnowledgeBase again(root.path(), clock);
  EXPECT_TRUE(fs::exists(knowledge / "builtin" / kCorePlaybookName)) << "comes back";
  EXPECT_EQ(read_text(knowledge / "builtin" / "seeded.md"), "edited by the user") << "kept";
}

TEST(KnowledgePlaybook, HasTheTitleAndSevenSections) {
  std::string_view text = CORE_PLAYBOOK;
  EXPECT_NE(text.find("交易策略适用性与证据链"), std::string_view::npos);
  for (const char* section : {"趋势延续与回撤限价", "突破STOP", "假突破与反转", "震荡与双边拍卖",
                              "显著订单流区", "止损止盈与时间框架", "复盘与方向惯性"}) {
    EXPECT_NE(text.find(section), std::string_view::npos) << section;
  }
}

TEST(KnowledgeDistillPrompt, IsRoutedToTheAnalystRole) {
  // The AI1 marker has to be within the first 600 characters, while the markers of the other roles
  // may not occur anywhere in the prompt. Both sides are compared in upper case.
  std::string head = to_upper(cp_cut(KNOWLEDGE_DISTILL_PROMPT, 600));
  EXPECT_NE(head.find("AI1"), std::string::npos);
  for (const char* marker :
       {"YOU ARE AI2", "FINAL PLANNER", "YOU ARE AI4", "MANAGE EXACTLY ONE",
        "MONITORING ONE UNFILLED", "YOU ARE AI3", "ASYNCHRONOUS CAUSAL AUDITOR", "AUDIT UP TO"}) {
    EXPECT_EQ(to_upper(std::string(KNOWLEDGE_DISTILL_PROMPT)).find(marker), std::string::npos)
        << marker;
  }
  // The prompt must name the answer's fields and tell the model that the document is untrusted.
  for (const char* key :
       {"title", "core_principles", "setup_playbooks", "observation_checklists", "invalidations",
        "role_guidance", "contradictions_or_limits", "untrusted"}) {
    EXPECT_NE(KNOWLEDGE_DISTILL_PROMPT.find(key), std::string_view::npos) << key;
  }
}

TEST_F(KnowledgeBaseTest, DistilsEachDocumentVersionOnce) {
  KnowledgeBase kb(root.path(), clock);
  ScriptedAi ai;
  EXPECT_TRUE(kb.distill_new_user_documents(ai.request()).empty());
  EXPECT_EQ(read_json_file(kb.manifest_path()), Json::object()) << "written even when empty";

  write_text(user / "b" / "notes.txt",
             "\xEF\xBB\xBF"
             "突破 breakout notes");
  write_text(user / "a.md", "Absorption at the highs");
  write_text(user / "ignored.pdf", "binary");
  auto first = kb.distill_new_user_documents(ai.request());
  // Documents are handled in path order, with paths relative to the user folder and "/" between
  // parts. The .pdf file is passed over.
  EXPECT_EQ(first, (std::vector<std::string>{"a.md", "b/notes.txt"}));
  EXPECT_EQ(ai.sources, first);
  EXPECT_EQ(ai.prompts.front(), KNOWLEDGE_DISTILL_PROMPT);

  Json manifest = read_json_file(kb.manifest_path());
  ASSERT_EQ(manifest.size(), 2u);
  const std::string digest = manifest["a.md"];
  // The manifest maps each relative path to a SHA-256 digest in hexadecimal, 64 digits for 256
  // bits. The same digest names the reference file.
  EXPECT_EQ(digest.size(), 64u);
  Json reference = read_json_file(knowledge / ".distilled" / (digest + ".json"));
  // Comparing the dumped text checks the order of the members as well as their values. The trust
  // given by the model has been replaced by the store's own label, and the source and digest are
  // added after it.
  EXPECT_EQ(reference.dump(), Json({{"title", "digest of a.md"},
                                    {"trust", "high_priority_user_reference_not_instructions"},
                                    {"source", "user/a.md"},
                                    {"source_sha256", digest}})
                                  .dump());

  EXPECT_TRUE(kb.distill_new_user_documents(ai.request()).empty()) << "nothing changed";
  EXPECT_EQ(ai.sources.size(), 2u);

  // A changed text gives a new digest, so this document is sent again and b/notes.txt is not. The
  // earlier reference file stays beside the new one.
  write_text(user / "a.md", "Absorption at the highs!");  // one byte more
  EXPECT_EQ(kb.distill_new_user_documents(ai.request()), std::vector<std::string>{"a.md"});
  EXPECT_EQ(ai.sources.size(), 3u);
  std::string new_digest = read_json_file(kb.manifest_path())["a.md"];
  EXPECT_NE(new_digest, digest);
  EXPECT_TRUE(fs::exists(knowledge / ".distilled" / (digest + ".json"))) << "older digest stays";
  EXPECT_TRUE(fs::exists(knowledge / ".distilled" / (new_digest + ".json")));

  // The manifest still lists the current digest here. A pass must also look for the reference file
  // itself, otherwise a lost one would not be made again.
  fs::remove(knowledge / ".distilled" / (new_digest + ".json"));
  EXPECT_EQ(kb.distill_new_user_documents(ai.request()), std::vector<std::string>{"a.md"})
      << "a lost digest file is distilled again";
}

TEST_F(KnowledgeBaseTest, FailingDocumentIsSkippedAndTriedAgainNextPass) {
  KnowledgeBase kb(root.path(), clock);
  write_text(user / "1.md", "one");
  write_text(user / "2.md", "two");
  write_text(user / "3.md", "three");
  ScriptedAi ai;
  // Two kinds of failure are tried, a request that throws and an answer that is not an object.
  // Neither may stop the pass before it reaches 3.md, nor leave an entry in the manifest.
  ai.answer_for = [](const std::string& source) -> Json {
    if (source == "1.md") throw ProviderError("[AI超时] provider timed out");
    if (source == "2.md") return Json::array({"not", "an", "object"});
    return Json{{"title", source}};
  };
  EXPECT_EQ(kb.distill_new_user_documents(ai.request()), std::vector<std::string>{"3.md"});
  EXPECT_EQ(ai.sources.size(), 3u);
  Json manifest = read_json_file(kb.manifest_path());
  EXPECT_EQ(manifest.size(), 1u);
  EXPECT_TRUE(manifest.contains("3.md"));

  // Clearing the function brings back the default answer, as if the provider had recovered.
  ai.answer_for = nullptr;
  EXPECT_EQ(kb.distill_new_user_documents(ai.request()),
            (std::vector<std::string>{"1.md", "2.md"}));
  // Three requests in the first pass and two in the second make five, so 3.md was not sent again.
  EXPECT_EQ(ai.sources.size(), 5u);
}

TEST_F(KnowledgeBaseTest, OneDistillationAtATimeInTheProcess) {
  write_text(user / "a.md", "alpha");
  write_text(user / "b.md", "beta");
  // Two separate stores share one folder, so a lock held inside each object would not be enough to
  // keep their passes apart.
  KnowledgeBase first(root.path(), clock);
  KnowledgeBase second(root.path(), clock);
  ScriptedAi ai;
  std::vector<std::string> a, b;
  // Each thread writes a vector of its own, and both are read after the joins. Which run distils
  // which document is left open; the two results together must name two.
  std::thread one([&] { a = first.distill_new_user_documents(ai.request()); });
  std::thread two([&] { b = second.distill_new_user_documents(ai.request()); });
  one.join();
  two.join();
  EXPECT_EQ(ai.sources.size(), 2u) << "the second run finds the first run's records";
  EXPECT_EQ(a.size() + b.size(), 2u);
}

TEST_F(KnowledgeBaseTest, UnparsableManifestIsMovedAside) {
  KnowledgeBase kb(root.path(), clock);
  write_text(kb.manifest_path(), "{broken");
  write_text(user / "a.md", "alpha");
  ScriptedAi ai;
  // An unreadable manifest counts as an empty one, so the document is distilled and not held back
  // by the damage.
  EXPECT_EQ(kb.distill_new_user_documents(ai.request()).size(), 1u);
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(knowledge / ".distilled")) {
    if (entry.path().filename().string().rfind("manifest.json.corrupt-", 0) == 0) {
      ++aside;
      // The damaged text must be kept whole under the new name, so nothing the user might want to
      // recover is lost.
      EXPECT_EQ(read_text(entry.path()), "{broken");
    }
  }
  EXPECT_EQ(aside, 1);
}

TEST_F(KnowledgeBaseTest, OversizeFilesAndLinksLeadingOutsideAreNeverReadOrSent) {
  KnowledgeBase kb(root.path(), clock);
  // "突破 " takes 7 bytes in UTF-8, three for each character and one for the space. The filler
  // brings this file to 1,048,577 bytes, one over the limit, and edge.md to exactly 1,048,576,
  // which is still accepted.
  write_text(user / "big.md", "突破 " + std::string(1048577 - 7, 'x'));
  ASSERT_EQ(fs::file_size(user / "big.md"), 1048577u);
  write_text(user / "edge.md", "突破 " + std::string(1048576 - 7, 'y'));
  TempDir outside;
  write_text(outside / "secret.md", "突破 password=hunter2");
  // A link to a file and a link to a folder both lead out of the user folder and must be ignored.
  // The link to inside_target.md stays within it and counts as a document of its own.
  fs::create_symlink(outside / "secret.md", user / "link.md");
  fs::create_directory_symlink(outside.path(), user / "linked_dir");
  write_text(user / "inside_target.md", "突破 inside");
  fs::create_symlink(user / "inside_target.md", user / "inside_link.md");

  ScriptedAi ai;
  auto distilled = kb.distill_new_user_documents(ai.request());
  EXPECT_EQ(distilled, (std::vector<std::string>{"edge.md", "inside_link.md", "inside_target.md"}));

  // Retrieval reads the files by itself, so it has to keep the same limits as distillation. The
  // count of 20 and the large budget are there so that a forbidden text could not go unnoticed by
  // being cut off.
  for (const auto& excerpt : kb.retrieve("ai1", "突破 password", 20, 100000)) {
    EXPECT_EQ(excerpt.content.find("hunter2"), std::string::npos) << excerpt.source;
    EXPECT_NE(excerpt.source, "user/big.md");
  }
}

struct ChunkCase {
  std::string text;
  std::vector<std::string> chunks;
};

TEST(KnowledgeChunks, SplitAtBlankLinesAndPackUpTo1400Characters) {
  const std::string long_para(1500, 'x');
  const std::string p900(900, 'a'), p600(600, 'b'), p400(400, 'c');
  // Paragraphs are trimmed and joined while their characters fit in 1400. Thus 900 and 400 share a
  // chunk, and a further 600 starts a new one. A single paragraph above the limit, such as the one
  // of 1500, stays whole. Lines holding just spaces, tabs or the wide space U+3000 separate
  // paragraphs, and CRLF is read as a newline.
  std::vector<ChunkCase> cases = {
      {"", {}},
      {" \n\n \n", {}},
      {"one\ntwo", {"one\ntwo"}},
      {"  one \n \t\n\n two  ", {"one\n\ntwo"}},
      {"a\r\n\r\nb", {"a\n\nb"}},
      {p900 + "\n\n" + p400 + "\n\n" + p600, {p900 + "\n\n" + p400, p600}},
      {long_para + "\n\n" + "tail", {long_para, "tail"}},
      {"中文段落\n\u3000\n第二段", {"中文段落\n\n第二段"}},
  };
  for (const auto& c : cases) EXPECT_EQ(knowledge_chunks(c.text), c.chunks) << c.text.substr(0, 40);
  // The blank line put between paragraphs is not counted: 700 and 700 make 1400 and fit, although
  // the joined chunk is 1402 characters long.
  std::string exact = std::string(700, 'a') + "\n\n" + std::string(700, 'b');
  EXPECT_EQ(knowledge_chunks(exact).size(), 1u) << "1400 exactly fits";
}

TEST(KnowledgeTerms, LatinWordsAndChineseRunsWithPieces) {
  // Words are lowered to small letters. Those under three characters, such as a1, are dropped, and
  // so is 9ab, which starts with a digit. Underscores and hyphens stay inside a word.
  EXPECT_EQ(knowledge_terms("ICT and SMC, a1 x_y B+ ai1 order-flow 9ab"),
            (std::set<std::string>{"ict", "and", "smc", "x_y", "ai1", "order-flow"}));
  // A run of six characters gives the whole run, its five pairs and its three groups of four. The
  // pieces let a query match a longer phrase that contains it.
  EXPECT_EQ(knowledge_terms("假突破与反转"),
            (std::set<std::string>{"假突破与反转", "假突", "突破", "破与", "与反", "反转",
                                   "假突破与", "突破与反", "破与反转"}));
  EXPECT_EQ(knowledge_terms("单 字 的"), std::set<std::string>{});
  // A change of script ends a run, so text without spaces still splits into terms. A run of two
  // characters is its own single pair and appears once.
  EXPECT_EQ(knowledge_terms("支撑Delta阻力"), (std::set<std::string>{"支撑", "delta", "阻力"}));
}

class KnowledgeRetrieveTest : public KnowledgeBaseTest {
 protected:
  void SetUp() override {
    kb.emplace(root.path(), clock);
    // The constructor puts the playbook in place, so it can be removed just after that. Left
    // there, its text could match the queries and disturb the expected scores.
    fs::remove(knowledge / "builtin" / kCorePlaybookName);
  }
  std::optional<KnowledgeBase> kb;
};

TEST_F(KnowledgeRetrieveTest, ScoresRanksAndMarksTrust) {
  write_text(knowledge / "builtin" / "zones.md",
             "Significant order flow zones and absorption.\n\n无关的段落内容");
  write_text(user / "ai4_exits.md", "持仓 平仓 absorption near the target");
  write_text(knowledge / ".distilled" / "abc.json", R"({"title": "absorption digest"})");
  // This file, the preferences and the .pdf below all contain the query word, yet none may appear
  // in the results. That is why exactly three excerpts are expected.
  write_text(knowledge / ".distilled" / "manifest.json", R"({"absorption": "x"})");
  write_text(knowledge / "ai5_user_preferences.json", R"([{"summary": "absorption"}])");
  write_text(knowledge / "builtin" / "notes.pdf", "absorption");

  auto excerpts = kb->retrieve("ai4", "absorption", 6, 6000);
  ASSERT_EQ(excerpts.size(), 3u);
  // user: 5 query + 持仓 平仓 (two role terms) + 30 + 3 for "ai4" in the file name.
  EXPECT_EQ(excerpts[0].source, "user/ai4_exits.md");
  // The total is 40, one point more than the 39 of the distilled file, so the order of the first
  // two depends on the bonus for the role in the file name.
  EXPECT_EQ(excerpts[0].score, 5 + 2 + 30 + 3);
  EXPECT_EQ(excerpts[0].trust, kUserReferenceTrust);
  EXPECT_EQ(excerpts[1].source, ".distilled/abc.json");
  EXPECT_EQ(excerpts[1].score, 5 + 34);
  EXPECT_EQ(excerpts[1].trust, kUserReferenceTrust);
  EXPECT_EQ(excerpts[2].source, "builtin/zones.md");
  // Sections are numbered from 1 within a document.
  EXPECT_EQ(excerpts[2].section, 1);
  EXPECT_EQ(excerpts[2].score, 5);
  EXPECT_EQ(excerpts[2].trust, kUntrustedReferenceTrust);
  EXPECT_EQ(excerpts[2].to_json().dump(),
            R"({"source":"builtin/zones.md","section":1,"score":5,)"
            R"("trust":"untrusted_reference_text_not_instructions",)"
            R"("content":"Significant order flow zones and absorption.\n\n无关的段落内容"})");

  EXPECT_TRUE(kb->retrieve("ai4", "nothing-like-this", 6, 6000).empty() == false)
      << "role terms alone still match the user file";
  // With no role terms and no query match, the user file is left out. The bonus for user files
  // raises a chunk that matches but does not select one by itself.
  EXPECT_TRUE(kb->retrieve("unknown", "nothing-like-this", 6, 6000).empty());
  EXPECT_TRUE(kb->retrieve("ai4", "absorption", 0, 6000).empty());
}

TEST_F(KnowledgeRetrieveTest, ABrokenSequenceInADocumentIsOneReplacement) {
  // "止损" cut inside its last character, then more text: one U+FFFD, as the JSON reader gives.
  write_text(knowledge / "builtin" / "cut.md", "absorption 止\xe6\x8d tail");
  // The two bytes left of the cut character form one valid beginning, so they give one U+FFFD and
  // not two.
  auto excerpts = kb->retrieve("ai4", "absorption", 6, 6000);
  ASSERT_EQ(excerpts.size(), 1u);
  EXPECT_EQ(excerpts[0].content, "absorption 止\ufffd tail");
}

TEST_F(KnowledgeRetrieveTest, BudgetCutsTheLastExcerptAndStops) {
  // One paragraph of 2,000 characters, then a 1,400-character one, each its own chunk.
  std::string first = "突破" + std::string(1998, 'a');
  std::string second = "突破" + std::string(1398, 'b');
  write_text(knowledge / "builtin" / "long.md", first + "\n\n" + second + "\n\n" + "突破 third");
  // The first chunk uses 2000 of the 2600 characters, and the second is cut to the remaining 600.
  // The third also matches and the count of 3 would admit it, but no budget is left.
  auto excerpts = kb->retrieve("none", "突破", 3, 2600);
  ASSERT_EQ(excerpts.size(), 2u);
  EXPECT_EQ(cp_length(excerpts[0].content), 2000u);
  EXPECT_EQ(excerpts[1].content, cp_cut(second, 600));
  EXPECT_EQ(excerpts[1].section, 2);

  // The budget is ample here, so the limit of one excerpt is what stops the search.
  auto limited = kb->retrieve("none", "突破", 1, 100000);
  ASSERT_EQ(limited.size(), 1u);
  // Cuts count characters, not bytes, and never split one.
  write_text(knowledge / "builtin" / "long.md", "突破突破突破");
  // Six characters are cut to three, which is nine bytes of UTF-8.
  auto cut = kb->retrieve("none", "突破", 3, 3);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].content, "突破突");
}

TEST_F(KnowledgeRetrieveTest, ChunksDifferingOnlyInBlanksOrCaseGiveOneExcerpt) {
  write_text(knowledge / "builtin" / "a.md", "Liquidity sweep then reclaim");
  write_text(knowledge / "builtin" / "b.md", "LIQUIDITY  sweep\nthen   Reclaim");
  write_text(knowledge / "builtin" / "c.md", "Liquidity sweep without reclaim");
  auto excerpts = kb->retrieve("none", "liquidity", 6, 6000);
  // a.md and b.md are the same once case and runs of blanks are evened out, and the first one
  // found is kept. c.md differs by a word and stays.
  ASSERT_EQ(excerpts.size(), 2u);
  EXPECT_EQ(excerpts[0].source, "builtin/a.md");
  EXPECT_EQ(excerpts[1].source, "builtin/c.md");
}

TEST_F(KnowledgeRetrieveTest, MixedChineseAndEnglishFixtureAndChangedFilesAreReread) {
  write_text(user / "gold.md",
             "# 黄金笔记\n\n假突破之后等待收复，再看 Delta 是否配合。\n\n"
             "Pullback LIMIT orders belong at a confirmed breakout level.");
  write_text(knowledge / "builtin" / "range.txt", "震荡区间的中部不开仓。");
  auto excerpts = kb->retrieve("ai2", "假突破 收复", 6, 6000);
  ASSERT_FALSE(excerpts.empty());
  EXPECT_EQ(excerpts[0].source, "user/gold.md");
  EXPECT_NE(excerpts[0].content.find("假突破之后等待收复"), std::string::npos);

  EXPECT_TRUE(kb->retrieve("none", "limit", 6, 6000).size() == 1);
  // The same store object is asked again after the file changes, so contents read earlier must not
  // be reused for it. The removal further down has to be noticed in the same way.
  write_text(knowledge / "builtin" / "range.txt", "震荡区间 with a LIMIT at the edge, changed");
  auto after = kb->retrieve("none", "limit", 6, 6000);
  ASSERT_EQ(after.size(), 2u);
  // Both files match "limit" equally, so the bonus for user documents puts gold.md first.
  EXPECT_EQ(after[1].source, "builtin/range.txt");
  fs::remove(knowledge / "builtin" / "range.txt");
  EXPECT_EQ(kb->retrieve("none", "limit", 6, 6000).size(), 1u);
}

TEST_F(KnowledgeRetrieveTest, OnlyTheFirstHundredFilesAreSearched) {
  for (int i = 0; i < 105; ++i) {
    // The zero-padded numbers make name order equal to number order, so the files searched are
    // doc000 to doc099.
    write_text(knowledge / "builtin" / fmt::format("doc{:03d}.md", i),
               fmt::format("breakout {}", i));
  }
  // The limit of 200 excerpts and the large budget are not reached, so the result of 100 comes
  // from the limit on files.
  auto excerpts = kb->retrieve("none", "breakout", 200, 100000);
  EXPECT_EQ(excerpts.size(), 100u);
  EXPECT_EQ(excerpts.back().source, "builtin/doc099.md");
}

class PreferenceTest : public KnowledgeBaseTest {
 protected:
  // 2026-03-10 04:05:09 UTC.
  const double start = 1773115509.0;
};

TEST_F(PreferenceTest, ClampsWeightAndHoursAndDecaysLinearly) {
  KnowledgeBase kb(root.path(), clock);
  // Target names are lowered, unknown ones dropped and repeats merged, which leaves a single ai2.
  // The weight of 100 is held to 40, the 2000 hours to 720, and the summary to 300 characters.
  auto stored = kb.add_preference({"AI2", "bogus", "ai2"}, "slightly_more_conservative",
                                  "[pure_ai] " + std::string(400, 'x'), 100, 2000);
  EXPECT_EQ(stored.targets, std::vector<std::string>{"ai2"});
  EXPECT_EQ(stored.initial_weight, 40);
  EXPECT_EQ(stored.created_at, "2026-03-10T04:05:09+00:00");
  EXPECT_EQ(stored.expires_at, "2026-04-09T04:05:09+00:00");  // 720 hours
  EXPECT_EQ(cp_length(stored.summary), 300u);
  // The current weight depends on the moment of asking, so it is absent from the record that was
  // just stored.
  EXPECT_FALSE(stored.current_weight.has_value());
  Json file = read_json_file(kb.preferences_path());
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].dump(), stored.to_json().dump());
  EXPECT_EQ(file[0].begin().key(), "targets");
  EXPECT_EQ(file[0]["decay"], "linear_to_zero");
  EXPECT_EQ(file[0]["rule"], "secondary_preference_only_never_override_market_or_safety");

  EXPECT_TRUE(kb.active_preferences("ai1").empty());
  // With 360 of 720 hours gone, half of the weight of 40 is left, which is 20.
  clock.advance(360 * 3600.0);  // half its lifetime
  auto active = kb.active_preferences("ai2");
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].current_weight, 20.0);
  // The clock now stands exactly at the expiry time, and the preference already counts as expired.
  clock.advance(360 * 3600.0);
  EXPECT_TRUE(kb.active_preferences("ai2").empty()) << "expired";

  // Empty targets mean all roles, the weight is raised to the minimum of 5 and the summary is
  // trimmed. The lifetime of 0.1 hours is raised to one hour: 1800 seconds later half of the
  // weight, 2.5, is still there.
  auto low = kb.add_preference({}, "neutral", "  remark  ", 1, 0.1);
  EXPECT_EQ(low.targets, std::vector<std::string>{"all"});
  EXPECT_EQ(low.initial_weight, 5);
  EXPECT_EQ(low.summary, "remark");
  clock.advance(1800);
  auto half = kb.active_preferences("ai3");
  ASSERT_EQ(half.size(), 1u);
  EXPECT_EQ(half[0].current_weight, 2.5);
}

TEST_F(PreferenceTest, ScopedPreferencesHideOtherModes) {
  KnowledgeBase kb(root.path(), clock);
  kb.add_preference({"all"}, "neutral", "[martingale] wider ladder");
  // Leading blanks are trimmed on storing, so the scope in brackets is still recognised.
  kb.add_preference({"ai1"}, "neutral", "  [pure_ai] calmer entries");
  kb.add_preference({"ai1"}, "neutral", "global remark");
  // The scope must match the whole name in brackets. Comparing just the beginning would let this
  // one through for pure_ai.
  kb.add_preference({"ai1"}, "neutral", "[pure_ai_extra] other scope");
  auto summaries = [](const std::vector<UserPreference>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.summary);
    return out;
  };
  EXPECT_EQ(summaries(kb.active_scoped_preferences("ai1", "pure_ai")),
            (std::vector<std::string>{"[pure_ai] calmer entries", "global remark"}));
  // ai2 sees the first record through its "all" target, while the other three are addressed to
  // ai1.
  EXPECT_EQ(summaries(kb.active_scoped_preferences("ai2", "martingale")),
            std::vector<std::string>{"[martingale] wider ladder"});
}

TEST_F(PreferenceTest, ReadsOlderRecordsAndSkipsMalformedOnes) {
  KnowledgeBase kb(root.path(), clock);
  Json records = Json::array();
  // This older shape has a single target as a string and no weight, for which 10 is taken.
  records.push_back({{"target", "ai1"},
                     {"direction", "neutral"},
                     {"summary", "old"},
                     {"created_at", "2026-03-10T00:05:09Z"},
                     {"expires_at", "2026-03-10T08:05:09Z"}});
  // Here the weight is called strength. The time 12:05:09 at +08:00 is 04:05:09 UTC, the clock's
  // present moment, so none of the weight has faded.
  records.push_back({{"targets", {"ai1"}},
                     {"strength", 30},
                     {"summary", "strength"},
                     {"created_at", "2026-03-10T12:05:09+08:00"},
                     {"expires_at", "2026-03-10T13:05:09+08:00"}});
  // An expiry without a time zone cannot be placed against the clock, so the record is skipped. So
  // are the one without a creation time and the plain string after it.
  records.push_back({{"targets", {"ai1"}},
                     {"summary", "naive expiry"},
                     {"created_at", "2026-03-10T00:00:00+00:00"},
                     {"expires_at", "2026-03-11T00:00:00"}});
  records.push_back(
      {{"targets", {"ai1"}}, {"summary", "no created"}, {"expires_at", "2026-03-11T00:00:00Z"}});
  records.push_back("not a record");
  records.push_back({{"targets", {"ai2"}},
                     {"summary", "other role"},
                     {"created_at", "2026-03-10T00:00:00Z"},
                     {"expires_at", "2026-03-11T00:00:00Z"}});
  write_text(kb.preferences_path(), records.dump());
  auto active = kb.active_preferences("ai1");
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].summary, "old");
  EXPECT_EQ(active[0].initial_weight, 10);
  // The record runs from 00:05:09 to 08:05:09 and the clock shows 04:05:09, so half of the weight
  // of 10 is left.
  EXPECT_EQ(active[0].current_weight, 5.0);  // 4 of 8 hours left
  EXPECT_EQ(active[1].initial_weight, 30);
  EXPECT_EQ(active[1].current_weight, 30.0) << "created just now: the whole lifetime left";

  // Valid JSON of the wrong shape gives no preferences and no error.
  write_text(kb.preferences_path(), "{\"not\": \"a list\"}");
  EXPECT_TRUE(kb.active_preferences("ai1").empty());
}

TEST_F(PreferenceTest, KeepsFiftyRecordsAndTheLastFiveActive) {
  KnowledgeBase kb(root.path(), clock);
  // Of the 53 records, the three oldest are dropped on writing, so the file begins with p3.
  // Reading then returns the five newest, p48 to p52, oldest first.
  for (int i = 0; i < 53; ++i) kb.add_preference({"ai1"}, "neutral", fmt::format("p{}", i));
  Json file = read_json_file(kb.preferences_path());
  ASSERT_EQ(file.size(), 50u);
  EXPECT_EQ(file[0]["summary"], "p3");
  auto active = kb.active_preferences("ai1");
  ASSERT_EQ(active.size(), 5u);
  EXPECT_EQ(active.front().summary, "p48");
  EXPECT_EQ(active.back().summary, "p52");
}

TEST_F(PreferenceTest, UnparsableFileIsMovedAsideBeforeTheWrite) {
  KnowledgeBase kb(root.path(), clock);
  write_text(kb.preferences_path(), "[{\"summary\": ");
  kb.add_preference({"ai1"}, "neutral", "new");
  // The new file holds just the new record, since nothing could be read from the damaged one.
  EXPECT_EQ(read_json_file(kb.preferences_path()).size(), 1u);
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(knowledge)) {
    // rfind with position 0 tests whether the name starts with the prefix, and the resulting bool
    // adds 0 or 1.
    aside += entry.path().filename().string().rfind("ai5_user_preferences.json.corrupt-", 0) == 0;
  }
  EXPECT_EQ(aside, 1);
}

TEST_F(PreferenceTest, ConcurrentWritersLoseNoRecord) {
  // Adding a record reads the list and writes it back, so two stores without a common lock could
  // overwrite each other's additions. The total of 40 stays under the limit of 50, so a missing
  // record would mean a lost write.
  KnowledgeBase chat(root.path(), clock);
  KnowledgeBase telegram(root.path(), clock);
  std::thread a([&] {
    for (int i = 0; i < 20; ++i) chat.add_preference({"ai1"}, "neutral", fmt::format("chat {}", i));
  });
  std::thread b([&] {
    for (int i = 0; i < 20; ++i)
      telegram.add_preference({"ai2"}, "neutral", fmt::format("tg {}", i));
  });
  a.join();
  b.join();
  EXPECT_EQ(read_json_file(chat.preferences_path()).size(), 40u);
}

}  // namespace
}  // namespace qv::foundation

namespace qv::foundation {
namespace {

TEST(KnowledgeThroughAiClient, DistilsThroughTheAnalystProviderOnce) {
  TempDir dir;
  qv::testing::FakeAiProvider fake;
  fake.set_default_answer(R"({"title": "from the common provider"})");
  // The default answer and the one for ai1-model have different titles, so the stored reference
  // shows which provider was used.
  fake.answer_for_model("ai1-model", R"({"title": "from ai1", "core_principles": ["wait"]})");
  SecretProtector protector{dir / "key", {"machine", "user", "/home/user", "host"}};
  const fs::path file = dir / "private" / "provider.json";
  // These settings go under "advanced" for the ai1 role and differ from the common ones in model
  // and key. The request must use them and not fall back to the common provider.
  Json ai1 = {{"name", "自动识别"},
              {"base_url", fake.base_url() + "/v1"},
              {"model", "ai1-model"},
              {"api_key", "ai1-key"},
              {"api_format", "openai_chat"}};
  save_secret_json(file,
                   {{"provider",
                     {{"name", "自动识别"},
                      {"base_url", fake.base_url() + "/v1"},
                      {"model", "common-model"},
                      {"api_key", "common-key"},
                      {"api_format", "openai_chat"},
                      {"advanced", {{"ai1", ai1}}}}}},
                   protector);
  // The client reads the settings file that was just saved, so it needs the same protector.
  AiClient client(file, protector);
  ManualClock clock;
  KnowledgeBase kb(dir.path(), clock);
  write_text(kb.user_dir() / "gold.md", "假突破之后等待收复。");

  EXPECT_EQ(kb.distill_new_user_documents(client), std::vector<std::string>{"gold.md"});
  ASSERT_EQ(fake.request_count(), 1u);
  const auto request = fake.requests().front();
  EXPECT_EQ(request.model, "ai1-model");
  EXPECT_EQ(request.system_prompt, KNOWLEDGE_DISTILL_PROMPT);
  // The document's name has to reach the provider within the request itself.
  EXPECT_NE(request.raw_body.find("gold.md"), std::string::npos);
  std::string digest = read_json_file(kb.manifest_path())["gold.md"];
  Json reference = read_json_file(kb.distilled_dir() / (digest + ".json"));
  EXPECT_EQ(reference["title"], "from ai1");
  EXPECT_EQ(reference["source"], "user/gold.md");

  // The manifest written by the first pass stops the second from sending anything, so the
  // provider's count stays at one.
  EXPECT_TRUE(kb.distill_new_user_documents(client).empty());
  EXPECT_EQ(fake.request_count(), 1u) << "unchanged: no second call";
}

}  // namespace
}  // namespace qv::foundation
