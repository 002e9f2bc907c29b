/*
 * Runs the reviewer against a temporary directory, a hand-set clock and a fake AI provider, so the
 * review paths need no real model. Tests append decision records to the journal, trigger a rolling
 * or end-of-day review, then check both the JSON sent to the provider and the file written back.
 * The fixture shares one clock and one controller between these steps, and the records, market
 * snapshot and account curve are timed from the same newest bar, which makes window lengths and
 * point counts exact.
 */
#include "martingale/daily_reviewer.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "foundation/atomic_file.h"
#include "foundation/clock.h"
#include "foundation/secret_store.h"
#include "foundation/trading_clock.h"
#include "martingale/ai_controller.h"
#include "martingale/prompts.h"
#include "support/fake_ai_provider.h"
#include "support/market_fixtures.h"
#include "support/temp_dir.h"

namespace qv::martingale {
namespace {

namespace fs = std::filesystem;
constexpr long long kNewestBar = 1767225540;  // 2026-01-01 07:59 Beijing

class DailyReviewerTest : public ::testing::Test {
 protected:
  DailyReviewerTest() {
    // One minute past the newest bar's opening, so it is 08:00 Beijing and the 07:59 bar has just
    // closed.
    clock.set(kNewestBar + 60.0);
    foundation::save_secret_json(root / "private" / "provider.json",
                                 Json{{"provider", {{"base_url", fake.base_url()},
                                                    {"model", "ai3"},
                                                    {"api_key", "k"},
                                                    {"api_format", "openai_chat"}}}},
                                 protector);
    AiControllerOptions o;
    o.provider_config = root / "private" / "provider.json";
    o.clock = &clock;
    o.protector = &protector;
    o.provider_env.clock = &clock;
    // A loopback address keeps event requests on this machine.
    o.event_options.base_url = "http://127.0.0.1:1";
    ai = std::make_shared<AiController>(o);
    reviewer = std::make_unique<DailyReviewer>(root, ai, nullptr);
    reviewer->set_scope(root / "logs", root / "scope", root / "journal", "XAUUSDc", root / "curve.csv");
    // The reply deliberately names a wrong source and symbol and pairs a neutral calibration with
    // strength 60, so the rolling test can tell corrected fields from copied ones.
    fake.answer_for_prompt(std::string(ROLLING_REVIEW_ROLE_MARKER),
                           R"({"data_source": "model says", "data_symbol": "BTC", "calibration_direction": "neutral",
                               "next_cycle_frequency_adjustment": {"direction": "more_active", "strength": 60}})");
    fake.answer_for_prompt(std::string(END_OF_DAY_ROLE_MARKER),
                           R"({"trading_day": "x", "overall_grade": "B",
                               "calibration_topics": [{"topic_key": "v_leg_early", "label": "V", "status": "candidate",
                                                        "daily_evidence_count": 2}]})");
  }

  venues::MarketSnapshot market() {
    qv::testing::MarketFixtureOptions options;
    options.symbol = "XAUUSDc";
    options.newest_m1_time = kNewestBar;
    Json snapshot = qv::testing::make_market_snapshot(options);
    // Must equal the default source in record(), because records from another source are not
    // audited.
    snapshot["source"] = "MT5 Broker";
    return venues::MarketSnapshot::from_json(snapshot);
  }

  // Builds a decision made the given number of minutes before the newest bar: 120 gives 05:59
  // Beijing. The symbol is lower case on purpose, so matching it to XAUUSDc has to ignore case.
  Json record(double minutes_before, const std::string& source = "MT5 Broker") {
    return Json{{"time_beijing", foundation::iso_beijing(kNewestBar - minutes_before * 60)},
                {"market_source", source},
                {"market_symbol", "xauusdc"},
                {"ai1", {{"summary", "s"}, {"scenario_probabilities", {{"expected_range_width_usd_15m", 3}}}}},
                {"ai2", {{"action", "ALLOW_EA"}}},
                {"final_decision", {{"action", "ALLOW_EA"}, {"duration_minutes", 240}}}};
  }

  // Writes one row per second, the last one second before the newest bar. With 50000 rows the
  // curve starts at 18:05:40 the previous evening and covers every decision window used here. The
  // byte order mark and the closing malformed row are input the reader has to tolerate.
  void write_curve(std::size_t rows) {
    std::ofstream out(root / "curve.csv");
    out << "\xEF\xBB\xBFtime,currency,balance,equity\n";
    const double first = kNewestBar - static_cast<double>(rows);
    for (std::size_t i = 0; i < rows; ++i) {
      const double t = first + static_cast<double>(i);
      out << foundation::format_time(t, foundation::BEIJING, "%Y.%m.%d %H:%M:%S") << ",usc,"
          << 1000 + static_cast<double>(i % 7) << "," << 990 + static_cast<double>(i % 5) << "\n";
    }
    out << "garbage,row\n";
  }

  // Appends an incomplete JSON record to the journal of the clock's trading day. The newline still
  // ends it, so the next appended record starts on its own line and stays readable.
  void torn_line() {
    std::ofstream out(reviewer->journal_dir() / (foundation::trading_day_key(clock.now()) + ".jsonl"), std::ios::app);
    out << "{\"time_beijing\": \"2026-01-01T08:\n";
  }

  // Returns the user message of one captured request, parsed as JSON, or null when the request has
  // none.
  Json sent_content(std::size_t index) {
    const auto r = fake.requests().at(index);
    for (const auto& m : r.body["messages"]) {
      if (m["role"] == "user") return Json::parse(m["content"].get<std::string>());
    }
    return Json();
  }

  // Order matters: root and protector are built from dir, and the controller holds pointers to
  // clock and protector, so those are declared earlier and destroyed later.
  qv::testing::TempDir dir;
  fs::path root = dir.path() / "root";
  foundation::ManualClock clock;
  qv::testing::FakeAiProvider fake;
  foundation::SecretProtector protector{dir / "key", {"machine", "user", "/home/user", "host"}};
  std::shared_ptr<AiController> ai;
  std::unique_ptr<DailyReviewer> reviewer;
};

TEST_F(DailyReviewerTest, RollingValidationAuditsPriorCallsAgainstTheMarketAndTheCurve) {
  write_curve(50000);
  reviewer->append_decision(record(120));
  torn_line();
  reviewer->append_decision(record(100, "Binance"));  // another source: never audited
  reviewer->append_decision(record(60));
  reviewer->append_decision(record(10));
  auto path = reviewer->run_rolling(market(), "id-1");
  ASSERT_TRUE(path.has_value());
  Json file = foundation::read_json_file(*path);
  EXPECT_EQ(file["data_source"], "MT5 Broker");
  EXPECT_EQ(file["data_symbol"], "XAUUSDc");
  // The model answered 60, but a neutral calibration leaves no adjustment to apply.
  EXPECT_EQ(file["next_cycle_frequency_adjustment"]["strength"], 0);
  ASSERT_EQ(fake.request_count(), 1u);
  Json content = sent_content(0);
  // Three records match the source, yet only two are audited.
  ASSERT_EQ(content["forecast_audits"].size(), 2u);
  const Json& first = content["forecast_audits"][0];
  // The call was made at 05:59, so its 60 minutes ended at 06:59, well before the newest bar.
  EXPECT_TRUE(first["realized"]["60m"]["complete"].get<bool>());
  // A 240-minute decision is reviewed over 180 minutes but ends at the next record.
  EXPECT_EQ(first["account_outcome"]["planned_duration_minutes"], 180);
  // The next record is the Binance one at 06:19: it is not audited itself, but it still closes
  // this window.
  EXPECT_EQ(first["account_outcome"]["window_end_beijing"], foundation::iso_beijing(kNewestBar - 100 * 60));
  EXPECT_EQ(first["account_outcome"]["curve_evidence_status"], "available");
  // 05:59 to 06:19 is 1200 seconds, and both end points count, giving 1201 rows.
  EXPECT_EQ(first["account_outcome"]["curve_points"], 20 * 60 + 1);
  EXPECT_EQ(first["account_outcome"]["currency"], "USC");
  // The fresh file feeds the next AI1/AI2 input.
  ai->set_scope(root / "logs", root / "scope");
  EXPECT_TRUE(ai->_latest_ai3_feedback("MT5 Broker", "XAUUSDc").has_value());
}

TEST_F(DailyReviewerTest, OneRecordGivesNoRollingRequest) {
  reviewer->append_decision(record(60));
  EXPECT_FALSE(reviewer->run_rolling(market(), "id").has_value());
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(DailyReviewerTest, EndOfDaySkipsATornLineAndIsWrittenOnce) {
  write_curve(50000);
  const std::string day = foundation::trading_day_key(clock.now());
  reviewer->append_decision(record(150));  // 05:29, still the day before
  reviewer->append_decision(record(100));
  torn_line();
  reviewer->append_decision(record(60));
  auto path = reviewer->run(day, Json{{"points", 50000}});
  ASSERT_TRUE(path.has_value());
  Json file = foundation::read_json_file(*path);
  EXPECT_TRUE(file.contains("next_day_frequency_reference"));
  EXPECT_TRUE(file.contains("cumulative_topic_memory"));
  // Only the 06:19 and 06:59 records belong to this day.
  EXPECT_EQ(sent_content(0)["decisions"].size(), 2u);
  // A repeated run returns the existing path without asking the provider again, even though the
  // curve summary differs.
  EXPECT_EQ(reviewer->run(day, Json::object()), path);
  EXPECT_EQ(fake.request_count(), 1u);
  // A day without decisions yields no file.
  EXPECT_FALSE(reviewer->run("2025-12-01", Json::object()).has_value());
}

TEST_F(DailyReviewerTest, PriorDigestsAreWeightedNewestFirstAndSkipTheSameDay) {
  for (const char* d : {"2025-12-29", "2025-12-30", "2026-01-01"}) {
    foundation::write_json_atomic(reviewer->daily_dir() / (std::string(d) + "_AI3_end_of_day_summary.json"),
                                  Json{{"overall_grade", d}});
  }
  Json digests = reviewer->prior_digests("2026-01-01", 3);
  // Three are allowed, but the file for 2026-01-01 itself is left out.
  ASSERT_EQ(digests.size(), 2u);
  EXPECT_EQ(digests[0]["source_trading_day"], "2025-12-30");
  EXPECT_DOUBLE_EQ(digests[0]["recency_weight"].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(digests[1]["recency_weight"].get<double>(), 0.6);
  // The stored files hold only a grade, so this value has to come from a default.
  EXPECT_EQ(digests[0]["next_day_calibration"]["risk_bias"], "neutral");
}

}  // namespace
}  // namespace qv::martingale
