/*
 * Checks how AI replies are turned into text for display: plain helpers are run over tables of
 * inputs, and DisplayTranslator is run with fetches the tests control. A display call returns
 * something to show at once and may start a background fetch; after wait_idle a second call for
 * the same role and text finds the cached translation. Time comes from a ManualClock, so retry
 * waits pass without sleeping. The last tests swap the gated fetch for one that reads a provider
 * file and talks to a fake AI server, to check what is really sent and how replies are read.
 */
#include "operator/ai_views.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/clock.h"
#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/json.h"
#include "support/fake_ai_provider.h"
#include "support/temp_dir.h"

namespace qv::operator_views {
namespace {

using qv::testing::FakeAiProvider;

// Both texts are long, mostly Latin and free of brackets, so they qualify for translation.
// kEnglish is 51 characters long, which the 1800-character check further down relies on.
const std::string kEnglish = "Price is holding above support while momentum fades";
const std::string kOther = "Sellers are absorbing every bounce near resistance today";

// Each row sits at or near one limit of the rule: at least 12 characters after trimming, enough
// Latin letters, no bracket or error wording, and more than twice as many Latin letters as Chinese
// characters. With 10 Chinese characters, 20 letters fail and 21 pass.
TEST(AiViews, WhichTextsAreTranslated) {
  struct Case {
    std::string text;
    bool expected;
  };
  const std::vector<Case> cases{
      {"abcdefghijk", false},                             // 11 characters
      {"abcdefghijkl", true},                             // 12 Latin letters
      {"  abcdefghijk  ", false},                         // trimmed first
      {"abcdef 1234", false},                             // 11 characters
      {"abcdef 123456", false},                           // 13 characters, 6 letters
      {"Long sentence about [the] market trend", false},  // a bracket
      {"request failed with http status 500 again", false},
      {std::string(20, 'a') + "一二三四五六七八九十", false},  // 20 is not more than twice 10
      {std::string(21, 'a') + "一二三四五六七八九十", true},
      {"中文说明中文说明中文说明中文说明", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(needs_display_translation(c.text), c.expected) << c.text;
  // A JSON number is judged by its text, which is long enough here but has no Latin words, so it
  // is not sent for translation.
  EXPECT_FALSE(needs_display_translation(Json(12345678901234.0)));

  EXPECT_EQ(visible_cn_text(Json("  x  ")), "x");
  EXPECT_EQ(visible_cn_text(Json("   ")), std::string(kAiDefaultFallback));
  EXPECT_EQ(visible_cn_text(Json(), ""), "暂无最新AI输出");
  EXPECT_EQ(visible_cn_text(Json(1.5), ""), "1.5");

  // The role is kept as written, and the text is replaced by its SHA-256 digest, so a key stays
  // short however long the text is. The expected value is the well-known digest of "abc".
  const auto key = translation_cache_key("AI1:card", "abc");
  EXPECT_EQ(key.first, "AI1:card");
  EXPECT_EQ(key.second, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The provider role is the part before the colon, in lower case. The colon matters: "AI3"
  // without one falls back to ai1, not ai3.
  EXPECT_EQ(translation_provider_role("ai2:reason"), "ai2");
  EXPECT_EQ(translation_provider_role("AI4:card"), "ai4");
  EXPECT_EQ(translation_provider_role("forecast"), "ai1");
  EXPECT_EQ(translation_provider_role("AI3"), "ai1");
}

TEST(AiViews, DisplayPayloadRelabelsKeysAndCodesAtEveryDepth) {
  // The reply mixes the cases the relabelling must tell apart: " LONG " is trimmed and translated,
  // the lower-case "long" stays, an empty reason gets a waiting sentence, and the unknown key
  // "note" keeps its name but has its value trimmed. Numbers, booleans and null pass through
  // unchanged.
  const Json reply = Json::parse(R"({
    "action": "PAUSE_EA", "reason": "", "confidence": 0.7, "ok": true, "none": null,
    "pending_orders": [{"direction": " LONG ", "status": "long"}],
    "nested": {"expected_path": "MARKET", "note": "  kept  "}
  })");
  const Json shown = ai2_display_payload(reply);
  const Json expected = Json::parse(R"({
    "动作": "暂停观察", "决策原因": "AI已完成分析，当前等待最新行情确认", "信心度": 0.7, "ok": true, "none": null,
    "挂单计划": [{"方向": "做多", "状态": "long"}],
    "nested": {"预计路径": "市价", "note": "kept"}
  })");
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(ai2_display_payload(Json("LONG")), Json("LONG")) << "only maps are rebuilt";
  EXPECT_EQ(ai_tab_text(Json{{"状态", "尚无AI1分析"}}), "{\n  \"状态\": \"尚无AI1分析\"\n}");
}

TEST(AiViews, ModeLabelsAgesAndTheDayForecast) {
  EXPECT_EQ(mode_cn("HYBRID_AI2_REVIEWING"), "AI2决策复核中");
  // A mode without a label is still shown, with its underscores turned into spaces.
  EXPECT_EQ(mode_cn("NEW_STATE_X"), "NEW STATE X");

  // Fixes the process time zone, because the last age below carries no offset and its result must
  // not depend on the machine.
  setenv("TZ", "UTC", 1);
  const double now = 1773115509.0;  // 2026-03-10 04:05:09 UTC
  struct Age {
    Json value;
    std::string expected;
  };
  // Ages are rounded down: 61 minutes reads as 1 hour, and 12:04:00+08:00 is 69 seconds ago, so 1
  // minute. A time 51 seconds ahead counts as just now. At exactly 24 hours the text changes from
  // an age to a date.
  for (const Age& c :
       {Age{"", "尚无时间"}, Age{Json(), "尚无时间"}, Age{"not a time", "时间未知"},
        Age{"2026-03-10T04:05:00Z", "刚刚"}, Age{"2026-03-10T04:06:00Z", "刚刚"},
        Age{"2026-03-10T03:06:09Z", "59分钟前"}, Age{"2026-03-10T03:04:09Z", "1小时前"},
        Age{"2026-03-10T12:04:00+08:00", "1分钟前"}, Age{"2026-03-09T05:05:09Z", "23小时前"},
        Age{"2026-03-09T04:05:09", "03-09 04:05"}})
    EXPECT_EQ(ai_time_text(c.value, now), c.expected) << c.value;

  struct Forecast {
    Json ai1;
    std::string text, colour;
  };
  // The rows walk down the fallbacks: a forecast object, the same as JSON text, then regime, a
  // bare direction, and scenario probabilities. Probabilities may be fractions or percentages,
  // even as text: 0.5 against "45" is 50 to 45, too close to lean, so it is neutral and shows the
  // larger 50%. With 0.7 alone the result is bullish at 70%.
  const std::vector<Forecast> cases{
      {Json(), "等待AI1完成本轮多周期预测", "#8297b3"},
      {Json{
           {"remaining_day_forecast",
            Json{{"direction", "bullish"}, {"reason", "Support is: holds"}, {"confidence", 72.4}}}},
       "看涨（72%）｜Support: holds", "#4ade80"},
      {Json{{"remaining_day_forecast", R"({"direction": "先跌后涨", "reason": ""})"}},
       "先跌后涨｜已完成本轮分析，等待最新行情确认", "#f1c66d"},
      {Json{{"remaining_day_forecast", "plain words"}, {"regime", "range"}},
       "震荡｜已完成状态判断，等待最新结构更新", "#b8c7da"},
      {Json{{"remaining_day_direction", "SHORT"}}, "看跌｜多周期结构偏向下行，等待关键区确认",
       "#fb7185"},
      {Json{{"scenario_probabilities", Json{{"bullish_continuation_probability", 0.5},
                                            {"bearish_continuation_probability", "45"}}}},
       "中性（50%）｜基于当前多周期结构与情景概率，等待下一轮更新", "#b8c7da"},
      {Json{{"scenario_probabilities", Json{{"bullish_continuation_probability", 0.7}}},
            {"summary", "上行"}},
       "看涨（70%）｜上行", "#4ade80"},
  };
  for (const auto& c : cases) {
    const auto [text, colour] = day_forecast_text(c.ai1);
    EXPECT_EQ(text, c.text) << c.ai1;
    EXPECT_EQ(colour, c.colour) << c.ai1;
  }
}

// A fetch the test releases by hand, to hold workers running.
class GatedFetch {
 public:
  // The returned function holds a pointer to this gate, so the gate must outlive the translator.
  // The tests declare the gate first, which makes it the last of the two to be destroyed.
  DisplayTranslator::Fetch fetch() {
    return [this](const std::string& role, const std::string& text) -> std::optional<std::string> {
      std::unique_lock lock(mutex_);
      // The call is recorded before the wait, so wait_calls can see a worker that has started but
      // is still held.
      calls_.push_back(role + "|" + text);
      changed_.notify_all();
      // Waiting gives up the mutex, which lets a second worker enter and be recorded while the
      // first is held.
      changed_.wait(lock, [this] { return open_; });
      if (fail_) throw foundation::Error("provider down");
      return answer_.empty() ? "译文：" + text : answer_;
    };
  }
  // Opening is permanent: later fetches pass straight through, so a test that calls this first
  // never holds a worker.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Returns once n fetches have started, which does not mean they have finished.
  void wait_calls(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return calls_.size() >= n; });
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Both settings are written without the mutex, so set them before the first fetch starts. With
  // an empty answer_, the reply is the asked text behind a fixed prefix.
  bool fail_ = false;
  std::string answer_;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::vector<std::string> calls_;
};

// Holding two fetches at the gate makes the limit visible: a third text is shown as it is and its
// request dropped, so it has to be asked for again at a later refresh.
TEST(AiViews, AtMostTwoWorkersAndEachKeyOnce) {
  foundation::ManualClock clock;
  GatedFetch gate;
  std::atomic<int> arrived{0};
  DisplayTranslator translator(
      gate.fetch(), [&] { ++arrived; }, clock);

  EXPECT_EQ(translator.display_text("AI1:reason", kEnglish), kEnglish) << "shown at once";
  EXPECT_EQ(translator.display_text("AI1:reason", kEnglish), kEnglish)
      << "pending: not asked twice";
  EXPECT_EQ(translator.display_text("AI2:reason", kEnglish), kEnglish)
      << "another role is its own key";
  // Both workers must be inside the fetch before active() is read; otherwise the next call would
  // not surely meet a full limit.
  gate.wait_calls(2);
  EXPECT_EQ(translator.active(), 2);
  EXPECT_EQ(translator.display_text("AI1:summary", kOther), kOther) << "third: over the limit";
  // At 10 characters this text is too short to translate, so it is returned unchanged whatever the
  // workers are doing.
  EXPECT_EQ(translator.display_text("AI1:card", "short text"), "short text");
  gate.open();
  translator.wait_idle();
  EXPECT_EQ(arrived.load(), 2);
  EXPECT_EQ(gate.calls().size(), 2u) << "the third was not queued";
  EXPECT_EQ(translator.display_text("AI1:reason", kEnglish), "译文：" + kEnglish);
  EXPECT_EQ(translator.display_text("AI2:reason", kEnglish), "译文：" + kEnglish);
  // The next refresh starts the third.
  EXPECT_EQ(translator.display_text("AI1:summary", kOther), kOther);
  translator.wait_idle();
  EXPECT_EQ(translator.display_text("AI1:summary", kOther), "译文：" + kOther);
  EXPECT_EQ(gate.calls().size(), 3u);
}

// An exception, an answer equal to the question and an answer too short after trimming are handled
// alike: nothing is cached, the key goes into the retry table and the English text stays on show.
TEST(AiViews, FailuresAndUselessAnswersWaitTwoMinutes) {
  struct Case {
    const char* name;
    bool fail;
    std::string answer;
  };
  for (const Case& c : {Case{"exception", true, ""}, Case{"identical", false, kEnglish},
                        Case{"too short", false, " x "}}) {
    foundation::ManualClock clock;
    GatedFetch gate;
    gate.fail_ = c.fail;
    gate.answer_ = c.answer;
    gate.open();
    DisplayTranslator translator(gate.fetch(), {}, clock);
    translator.display_text("AI1:reason", kEnglish);
    translator.wait_idle();
    EXPECT_EQ(translator.cache_size(), 0u) << c.name;
    EXPECT_EQ(translator.retry_size(), 1u) << c.name;
    EXPECT_EQ(translator.display_text("AI1:reason", kEnglish), kEnglish) << c.name;
    // 119 seconds and then 1 more test both sides of the limit: the retry is allowed at exactly
    // 120 seconds, not after it.
    clock.advance(119);
    translator.display_text("AI1:reason", kEnglish);
    translator.wait_idle();
    EXPECT_EQ(gate.calls().size(), 1u) << c.name << ": no retry before 120 s";
    clock.advance(1);
    translator.display_text("AI1:reason", kEnglish);
    translator.wait_idle();
    EXPECT_EQ(gate.calls().size(), 2u) << c.name << ": retried after 120 s";
  }
}

TEST(AiViews, CacheKeepsTheNewest240) {
  foundation::ManualClock clock;
  GatedFetch gate;
  gate.open();
  DisplayTranslator translator(gate.fetch(), {}, clock);
  auto text = [](int i) { return "English explanation number " + std::to_string(i); };
  // 241 texts are one more than the cache holds. Waiting on each pass keeps the order of arrival
  // fixed and stops requests from being dropped at the two-worker limit.
  for (int i = 0; i < 241; ++i) {
    translator.display_text("forecast", text(i));
    translator.wait_idle();
  }
  EXPECT_EQ(translator.cache_size(), 240u);
  EXPECT_EQ(translator.display_text("forecast", text(240)), "译文：" + text(240));
  EXPECT_EQ(translator.display_text("forecast", text(1)), "译文：" + text(1));
  // The first was pushed out: it is shown untranslated and fetched again.
  EXPECT_EQ(translator.display_text("forecast", text(0)), text(0));
  translator.wait_idle();
  // 241 first fetches and one repeat for text(0) make 242; the lookups of text(240) and text(1)
  // were cache hits and added none.
  EXPECT_EQ(gate.calls().size(), 242u);
}

TEST(AiViews, ProseFieldsOfATabAreShownTranslatedAndTheRecordIsUntouched) {
  foundation::ManualClock clock;
  GatedFetch gate;
  gate.open();
  DisplayTranslator translator(gate.fetch(), {}, clock);
  // The record is relabelled first, so the translator meets "reason" under its Chinese key, while
  // "summary" keeps its English one.
  const Json record = ai2_display_payload(Json{{"action", "ALLOW_EA"},
                                               {"reason", kEnglish},
                                               {"decision_evidence", kOther},
                                               {"summary", Json::array({kOther})}});
  const Json before = record;
  // The first pass only starts the fetches. Just two texts qualify, so both fit within the worker
  // limit and the second pass finds both in the cache.
  translator.translate_payload_fields("AI2", record);
  translator.wait_idle();
  const Json shown = translator.translate_payload_fields("AI2", record);
  EXPECT_EQ(record, before);
  EXPECT_EQ(shown["决策原因"], "译文：" + kEnglish);
  EXPECT_EQ(shown["决策依据"], kOther) << "relabelled evidence stays as written";
  EXPECT_EQ(shown["summary"][0], "译文：" + kOther) << "list elements carry the list's field";
  EXPECT_EQ(shown["动作"], "允许运行");
  auto calls = gate.calls();  // two workers: in either order
  std::sort(calls.begin(), calls.end());
  // The list is sorted by bytes, and ASCII "summary" comes before the UTF-8 bytes of the Chinese
  // key.
  EXPECT_EQ(calls, (std::vector<std::string>{"AI2:summary|" + kOther, "AI2:决策原因|" + kEnglish}));
}

// Gives each test its own folder for the provider file and a fake server whose address goes into
// that file.
class ProviderTranslation : public ::testing::Test {
 protected:
  void write_provider(const Json& provider) {
    qv::testing::write_text(dir / "private/provider.json",
                            foundation::to_json_text(Json{{"provider", provider}}));
  }
  // max_tokens is set to 5000, well above what a translation may use, so the test below can see it
  // lowered to 900.
  Json provider(const std::string& key = "sk-test-key") {
    return {{"base_url", fake.base_url() + "/v1"},
            {"model", "m"},
            {"api_key", key},
            {"api_format", "openai_chat"},
            {"max_tokens", 5000}};
  }
  qv::testing::TempDir dir;
  FakeAiProvider fake;
};

TEST_F(ProviderTranslation, AsksTheRoleProviderOnceWithTheTranslatorPrompt) {
  Json settings = provider();
  // The ai2 entry has its own model, so the model name in the request shows which provider
  // settings the role "AI2:card" picked.
  settings["advanced"] = Json{{"ai2", Json{{"base_url", fake.base_url() + "/v1"},
                                           {"model", "ai2-model"},
                                           {"api_key", "sk-ai2"},
                                           {"api_format", "anthropic_messages"}}}};
  write_provider(settings);
  fake.set_default_answer(R"({"translation": "  价格守在支撑位上方，动能减弱  "})");
  foundation::ManualClock clock;
  std::atomic<int> arrived{0};
  DisplayTranslator translator(
      provider_display_translation(dir / "private/provider.json"), [&] { ++arrived; }, clock);
  // The text is 2051 characters long, 51 of kEnglish and 2000 x's, so it has to be cut before
  // sending.
  const std::string long_text = kEnglish + std::string(2000, 'x');
  translator.display_text("AI2:card", long_text);
  translator.wait_idle();
  EXPECT_EQ(translator.display_text("AI2:card", long_text), "价格守在支撑位上方，动能减弱");
  EXPECT_EQ(arrived.load(), 1);
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].model, "ai2-model");
  EXPECT_NE(requests[0].system_prompt.find("\"translation\""), std::string::npos);
  EXPECT_EQ(requests[0].body.value("max_tokens", 0), 900);
  const std::string sent = requests[0].raw_body;
  EXPECT_NE(sent.find("AI2:card"), std::string::npos);
  // Of 1800 characters, 51 are kEnglish, which leaves room for 1749 x's. A run of 1750 in the body
  // would mean that the cut came too late.
  EXPECT_EQ(sent.find(std::string(1800 - kEnglish.size() + 1, 'x')), std::string::npos)
      << "at most 1800 characters sent";
}

TEST_F(ProviderTranslation, IncompleteProviderOrBadReplyLeavesTheText) {
  foundation::ManualClock clock;
  write_provider(provider(""));
  {
    // This translator ends with the block. The next one starts with an empty retry table, so the
    // 120-second wait from this failure does not hold back its request, although the clock has not
    // moved.
    DisplayTranslator translator(provider_display_translation(dir / "private/provider.json"), {},
                                 clock);
    translator.display_text("AI1:reason", kEnglish);
    translator.wait_idle();
    EXPECT_EQ(fake.request_count(), 0u) << "no key: not asked";
    EXPECT_EQ(translator.retry_size(), 1u);
  }
  write_provider(provider());
  // A reply that is valid JSON but has no "translation" field counts as a failure: the English
  // text stays and the key waits for a retry.
  fake.set_default_answer(R"({"other": "x"})");
  DisplayTranslator translator(provider_display_translation(dir / "private/provider.json"), {},
                               clock);
  translator.display_text("AI1:reason", kEnglish);
  translator.wait_idle();
  EXPECT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(translator.display_text("AI1:reason", kEnglish), kEnglish);
  EXPECT_EQ(translator.retry_size(), 1u);
}

}  // namespace
}  // namespace qv::operator_views
