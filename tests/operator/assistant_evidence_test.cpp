/*
 * Checks how evidence for an assistant's answer is gathered from disk: a time window is read from
 * the question, the newest readable logs are picked per role or per named symbol, and a timeline
 * is drawn from decision journals and the system log. File modification times decide which files
 * are tried first, so several tests set them explicitly. The timeline tests share a fixture with a
 * fixed present moment and their own temporary folder. The last part covers the masking of
 * credentials, both inside log lines and in structured values.
 */
#include "operator/assistant_evidence.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>

#include "foundation/clock.h"
#include "foundation/json.h"
#include "foundation/text.h"
#include "support/temp_dir.h"

namespace qv::operator_ui {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using qv::testing::TempDir;
using qv::testing::write_text;

// Writes a file and sets its modification time `age` seconds before now.
void write_aged(const fs::path& path, const std::string& text, double age_seconds) {
  // The write must come first, because it sets the modification time to the present and would undo
  // an age set earlier.
  write_text(path, text);
  fs::last_write_time(path, fs::file_time_type::clock::now() -
                                std::chrono::duration_cast<fs::file_time_type::duration>(
                                    std::chrono::duration<double>(age_seconds)));
}

TEST(AssistantEvidence, RequestedWindow) {
  struct Case {
    const char* question;
    double seconds;
  };
  // Large counts are capped at 43200 days and zero hours becomes one hour. A question without any
  // time wording falls back to six hours.
  const Case cases[] = {
      {"最近3天为什么没有交易", 3 * 86400.0},
      {"过去 90 分钟的情况", 90 * 60.0},
      {"50000天", 43200 * 86400.0},
      {"0小时内", 3600.0},
      {"今天为什么暂停", 86400.0},
      {"今日表现", 86400.0},
      {"为什么没有交易", 6 * 3600.0},
      {"2小时前和今天", 2 * 3600.0},  // a number first wins
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(requested_window_seconds(c.question), c.seconds) << c.question;
}

TEST(AssistantEvidence, LatestRoleLogsTakeTheNewestReadableOfFive) {
  TempDir dir;
  const fs::path root = dir / "log";
  write_aged(root / "ai1/2026/a.json", R"({"output": {"summary": "older"}})", 300);
  // Being newest is not enough: this file fails to parse, so the 300-second-old a.json has to be
  // returned for ai1.
  write_aged(root / "ai1/2026/b.txt", "{ half written", 10);  // newest, unreadable
  write_aged(root / "ai2/x.json", R"({"output": {"action": "WAIT"}})", 50);
  write_aged(root / "ai2/y.log", R"({"ignored": true})", 1);  // wrong suffix
  // These five are 1 to 5 seconds old and use up all five attempts. The limit counts files tried,
  // not files parsed, so the valid one at 100 seconds is not reached and the role has no entry at
  // all.
  for (int i = 0; i < 5; ++i) write_aged(root / "ai3" / ("bad" + std::to_string(i) + ".json"), "x", i + 1);
  write_aged(root / "ai3/good.json", R"({"grade": "B"})", 100);  // the sixth newest
  const Json logs = latest_mode_logs(root);
  EXPECT_EQ(logs["ai1"]["record"]["output"]["summary"], "older");
  EXPECT_EQ(logs["ai1"]["file_name"], "a.json");
  EXPECT_FALSE(logs["ai1"]["file_time_local"].get<std::string>().empty());
  EXPECT_EQ(logs["ai2"]["record"]["output"]["action"], "WAIT");
  EXPECT_FALSE(logs.contains("ai3")) << "only five candidates are read";
  EXPECT_FALSE(logs.contains("ai4"));
  // A root folder that does not exist gives an empty result instead of an exception.
  EXPECT_TRUE(latest_mode_logs(dir / "missing").empty());
}

TEST(AssistantEvidence, NewestAi3ReviewBelowAnyFolder) {
  TempDir dir;
  // The two reviews lie at different depths below ai3, so the search has to be recursive and
  // compare ages across folders. The newer one also starts with a byte-order mark, which must not
  // stop it from parsing.
  write_aged(dir / "ai3/rolling/r1.json", R"({"kind": "rolling"})", 100);
  write_aged(dir / "ai3/daily/2026/d1.json", "\xEF\xBB\xBF{\"kind\": \"daily\"}", 10);
  EXPECT_EQ(latest_ai3_review(dir / "ai3")["kind"], "daily");
  // No review gives null, unlike the role logs above, which give an empty container.
  EXPECT_TRUE(latest_ai3_review(dir / "nothing").is_null());
}

TEST(AssistantEvidence, RequestedScopesByNamedSymbol) {
  TempDir dir;
  const fs::path root = dir.path();
  // The decision sits under "output" and is unwrapped on reading. Action and reason survive, while
  // api_key and extra are dropped because they are not decision keys.
  const std::string rec = R"({"output": {"action": "BUY", "reason": "r", "api_key": "x", "extra": 1}})";
  // The folder pair decides the first part of the result key: log_mode1/ai_pending becomes
  // martingale_mt5_ai, log_mode1/exchange becomes martingale_exchange, and log_mode2 becomes
  // pure_mt5. The symbol and account folders follow unchanged.
  write_text(root / "log_mode1/ai_pending/btcusdt/acc1/ai2/1.json", rec);
  write_text(root / "log_mode1/exchange/btcusdc/acc2/ai1/1.txt", rec);
  write_text(root / "log_mode2/btc/acc3/ai4/1.json", rec);
  write_text(root / "log_exchange/btcusdt/acc4/ai2/1.json", rec);  // a fourth: never reached
  write_text(root / "log_mode1/ai_pending/ethusdt/acc5/ai2/1.json", rec);
  // A scope whose only record cannot be parsed adds no entry to the result.
  write_text(root / "log_mode1/ai_pending/btcusdt/empty/ai2/1.json", "not json");

  // The upper-case "BTC" matches the folders btcusdt, btcusdc and btc, so matching ignores case
  // and accepts a longer symbol that starts with the word.
  const Json got = requested_scope_logs(root, "BTC 最近怎么判断的？");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got.contains("martingale_mt5_ai/btcusdt/acc1"));
  EXPECT_TRUE(got.contains("martingale_exchange/btcusdc/acc2"));
  EXPECT_TRUE(got.contains("pure_mt5/btc/acc3"));
  // Records are cut down to the decision keys.
  EXPECT_EQ(got["martingale_mt5_ai/btcusdt/acc1"]["ai2"]["record"],
            (Json{{"action", "BUY"}, {"reason", "r"}}));

  EXPECT_TRUE(requested_scope_logs(root, "最近怎么判断的").empty()) << "Chinese only names no symbol";
  // The symbol is found even though no space separates it from the Chinese text before it.
  const Json eth = requested_scope_logs(root, "看看ethusdt");
  ASSERT_EQ(eth.size(), 1u);
  EXPECT_TRUE(eth.contains("martingale_mt5_ai/ethusdt/acc5"));
}

TEST(AssistantEvidence, TraderProfileScopesAreFound) {
  TempDir dir;
  // This scope is nested deeper: everything between the mode folder and the role folder ai2 goes
  // into the key. The record has no "output" wrapper, so its action is taken from the top level.
  write_text(dir / "log_mode2/xauusd/profiles/short/mt5_srv_1/ai2/a.json", R"({"action": "WAIT"})");
  const Json got = requested_scope_logs(dir.path(), "xau 怎么样");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got["pure_mt5/xauusd/profiles/short/mt5_srv_1"]["ai2"]["record"]["action"], "WAIT");
}

// Supplies a fixed present moment, so window edges do not depend on when the tests run. Tests
// write either journals or the system log, and the timeline has to cope with the other one being
// absent.
class Timeline : public ::testing::Test {
 protected:
  double now = 1773115509.0;  // 2026-03-10 04:05:09 UTC
  TempDir dir;
  fs::path journals() const { return dir / "journal"; }
  // Keeping the first 19 characters leaves date and time but cuts the +08:00 offset, which
  // produces the naive form that must be read as Beijing time.
  std::string beijing(double epoch) const { return foundation::iso_time(epoch, 8 * 3600).substr(0, 19); }
  Json run(double window = 6 * 3600, const SecretScrubber& scrubber = SecretScrubber()) {
    return evidence_timeline({journals(), ".jsonl", dir / "logs/pelloravine.log"}, now, window, scrubber);
  }
};

TEST_F(Timeline, JournalLinesInTheWindowBecomeDecisions) {
  std::string lines;
  // Naive times are Beijing: one hour ago is in, seven hours ago is out.
  lines += Json{{"time_beijing", beijing(now - 3600)},
                {"decision_action", "PAUSE_EA"},
                {"decision_duration_minutes", 30},
                {"decision_reason", std::string(600, 'r')},
                {"ai1_summary", "震荡"},
                {"recent_exit_event", {{"kind", "safe_exit"}}}}
               .dump() +
           "\n";
  // Seven hours lies outside the default six-hour window, so this valid decision must not appear.
  lines += Json{{"time_beijing", beijing(now - 7 * 3600)}, {"decision_action", "OLD"}}.dump() + "\n";
  // The journal's own decision keys are read too.
  lines += Json{{"time_utc", foundation::iso_utc(now - 60)},
                {"final_decision", {{"action", "ALLOW_EA"}, {"duration_minutes", 15}, {"reason", "ok"}}},
                {"ai1", {{"summary", "趋势"}}}}
               .dump() +
           "\nnot json\n";
  write_text(journals() / "day.jsonl", lines);
  const Json events = run();
  // Four lines went in: OLD is outside the window and "not json" is skipped without losing its
  // neighbours, which leaves two.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["action"], "PAUSE_EA");
  EXPECT_EQ(events[0]["type"], "decision");
  EXPECT_EQ(events[0]["duration_minutes"], 30);
  // The 600-character reason is cut to 500.
  EXPECT_EQ(events[0]["reason"].get<std::string>().size(), 500u);
  EXPECT_EQ(events[0]["ai1_summary"], "震荡");
  EXPECT_EQ(events[0]["recent_exit_event"]["kind"], "safe_exit");
  EXPECT_EQ(events[0]["time"], foundation::iso_beijing(now - 3600));
  // The second line used UTC time and nested final_decision and ai1 objects, yet it comes out with
  // the same flat field names as the first.
  EXPECT_EQ(events[1]["action"], "ALLOW_EA");
  EXPECT_EQ(events[1]["ai1_summary"], "趋势");
}

TEST_F(Timeline, ReadsTheLast200LinesOfTheSixNewestJournals) {
  // The first lines of the big journal are its newest decisions: were they
  // read, they would be among the 80 that sort last.
  std::string big;
  // Entry i is 1000 + i seconds old, so the file runs from newest to oldest. Its last 200 lines
  // are L800 to L999, the oldest ones.
  for (int i = 0; i < 1000; ++i) {
    big += Json{{"time_beijing", beijing(now - 1000 - i)}, {"decision_action", "L" + std::to_string(i)}}.dump() + "\n";
  }
  write_aged(journals() / "big.jsonl", big, 1);
  // big.jsonl is 1 second old and f0 to f5 are 10 to 15 seconds old. The six newest are therefore
  // big and f0 to f4, which puts f5 in seventh place.
  for (int f = 0; f < 6; ++f) {
    const std::string line =
        Json{{"time_beijing", beijing(now - 100 - f)}, {"decision_action", "F" + std::to_string(f)}}.dump();
    write_aged(journals() / ("f" + std::to_string(f) + ".jsonl"), line + "\n", 10 + f);
  }
  // This file and the nested one below have age 0, so if either counted as a journal it would come
  // first and push others out.
  write_aged(journals() / "skip.txt", R"({"time_beijing": "2026-03-10 12:00:00", "decision_action": "T"})", 0);
  write_aged(journals() / "deeper/inner.jsonl", Json{{"time_beijing", beijing(now - 5)}, {"decision_action", "D"}}.dump(), 0);
  const Json events = run();
  // 200 lines from big.jsonl and five from the small journals make 205 events. Keeping the latest
  // 80 leaves F0 to F4 and 75 of the L entries, L800 to L874.
  ASSERT_EQ(events.size(), 80u);
  std::set<std::string> actions;
  for (const Json& e : events) actions.insert(e["action"].get<std::string>());
  EXPECT_EQ(actions.count("L800"), 1u);
  EXPECT_EQ(actions.count("L874"), 1u);
  EXPECT_EQ(actions.count("L875"), 0u) << "cut to the 80 that sort last";
  EXPECT_EQ(actions.count("L799"), 0u) << "only the last 200 lines of a journal";
  EXPECT_EQ(actions.count("F4"), 1u);
  EXPECT_EQ(actions.count("F5"), 0u) << "the seventh journal is not read";
  EXPECT_EQ(actions.count("T"), 0u) << "another kind of file";
  EXPECT_EQ(actions.count("D"), 0u) << "subfolders are not read";
  // Events are sorted oldest first: L874 is 1874 seconds old and F0 is 100.
  EXPECT_EQ(events.front()["action"], "L874");
  EXPECT_EQ(events.back()["action"], "F0");
}

TEST_F(Timeline, LogLinesOfAnyAgeAreKeptAndScrubbed) {
  std::string log;
  log += "2020-01-01 00:00:00,000 INFO AI2 answered WAIT\n";
  log += "2020-01-01 00:00:01,000 INFO nothing to see\n";
  log += "2020-01-01 00:00:02,000 ERROR request failed url=https://x.example/v1?key=AIzaSECRETKEY123&alt=1\n";
  log += "2020-01-01 00:00:03,000 WARNING bridge token=tgtoken-abcdef sent to https://api.telegram.org/bot123456:ABCdef-ghi/sendMessage\n";
  log += "2020-01-01 00:00:04,000 ERROR provider failed api_key: sk-abcdefghijklmnop planted-secret-value\n";
  log += "2020-01-01 00:00:05,000 INFO Smart trading " + std::string(900, 'x') + "\n";
  write_text(dir / "logs/pelloravine.log", log);
  // The 60-second window does not drop the lines from 2020. The planted value is registered with
  // the scrubber because it stands alone in its line, with no key name to give it away.
  const Json events = run(60, SecretScrubber({"planted-secret-value"}));
  // Six lines were written; the plain INFO line about nothing is filtered out.
  ASSERT_EQ(events.size(), 5u);
  const std::string all = events.dump();
  // "alt=1" is no credential, but it belongs to the query string, which is replaced as a whole.
  for (const char* secret : {"AIzaSECRETKEY123", "tgtoken-abcdef", "ABCdef-ghi", "sk-abcdefghijklmnop",
                             "planted-secret-value", "alt=1"}) {
    EXPECT_THAT(all, Not(HasSubstr(secret)));
  }
  EXPECT_THAT(all, HasSubstr("AI2 answered WAIT"));
  EXPECT_THAT(all, HasSubstr("https://x.example/v1?***"));
  // The limit counts code points rather than bytes, so Chinese text would not be split inside a
  // character.
  EXPECT_EQ(foundation::cp_length(events[4]["line"].get<std::string>()), 700u);
  EXPECT_EQ(events[0]["type"], "system_log");
}

TEST(AssistantScrubber, HidesCredentialMembersAndKeepsFlags) {
  const SecretScrubber scrub({"tok-123456"});
  const Json in = {{"api_key", "abc"},
                   {"BotToken", "zzz"},
                   {"passphrase", "pp"},
                   {"ai_api_configured", true},
                   {"nested", {{"text", "auth tok-123456 here"}, {"secretKey", 5}}},
                   {"list", Json::array({"Authorization: Bearer abc.def"})}};
  // Two rules act together: a member with a credential-like name is replaced whole, whatever its
  // letter case or value type (the number 5 becomes "***"), while text under other names loses
  // just the matching part. Nested objects and arrays are walked as well.
  const Json out = scrub.value(in);
  EXPECT_EQ(out["api_key"], "***");
  EXPECT_EQ(out["BotToken"], "***");
  EXPECT_EQ(out["passphrase"], "***");
  EXPECT_EQ(out["ai_api_configured"], true);
  EXPECT_EQ(out["nested"]["text"], "auth *** here");
  EXPECT_EQ(out["nested"]["secretKey"], "***");
  EXPECT_THAT(out["list"][0].get<std::string>(), Not(HasSubstr("abc.def")));
}

}  // namespace
}  // namespace qv::operator_ui
