#include "martingale/ai_controller.h"

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/atomic_file.h"
#include "foundation/clock.h"
#include "foundation/errors.h"
#include "foundation/secret_store.h"
#include "martingale/prompts.h"
#include "support/fake_ai_provider.h"
#include "support/market_fixtures.h"
#include "support/temp_dir.h"

namespace qv::martingale {
namespace {

namespace fs = std::filesystem;
using qv::testing::FakeAiProvider;
using qv::testing::FakeReply;
using qv::testing::TempDir;

constexpr const char* kAi1Answer = R"({
  "summary": "震荡结构完整",
  "trend_risk": 0.7, "range_score": 70, "spike_risk": 1, "breakout_risk": 1.5,
  "pretrend_warning": "false",
  "structure_assessment": {"regime": "mature range"},
  "scenario_probabilities": {"range_30m_probability": 0.35, "next_30m_large_trend_probability": 22,
                             "expected_max_one_way_move_usd_30m": 0.5},
  "intraday_key_notes": []
})";
constexpr const char* kAi2Allow =
    R"({"action": "ALLOW_EA", "duration_minutes": 20, "confidence": 0.8, "reason": "双向轮动"})";

class AiControllerTest : public ::testing::Test {
 protected:
  AiControllerTest() {
    clock.set(1767225600.0);  // just after the newest fixture bar
    save_provider("key-1");
    fake.answer_for_prompt(std::string(MARKET_ROLE_MARKER), kAi1Answer);
    fake.answer_for_prompt(std::string(CONTROL_ROLE_MARKER), kAi2Allow);
  }

  void answer_ai2(const std::string& answer) {
    fake.clear_prompt_answers();
    fake.answer_for_prompt(std::string(MARKET_ROLE_MARKER), kAi1Answer);
    fake.answer_for_prompt(std::string(CONTROL_ROLE_MARKER), answer);
  }

  void save_provider(const std::string& key) {
    foundation::save_secret_json(provider_path, Json{{"provider", {{"base_url", fake.base_url()},
                                                                  {"model", "mg-model"},
                                                                  {"api_key", key},
                                                                  {"api_format", "openai_chat"}}}},
                                 protector);
  }

  std::unique_ptr<AiController> make() {
    AiControllerOptions o;
    o.provider_config = provider_path;
    o.clock = &clock;
    o.protector = &protector;
    o.provider_env.clock = &clock;
    o.event_options.base_url = "http://127.0.0.1:1";  // the calendar stays unavailable
    o.event_options.timeout_seconds = 1;
    return std::make_unique<AiController>(o);
  }

  venues::MarketSnapshot market(bool with_flow = false) {
    qv::testing::MarketFixtureOptions options;
    options.symbol = "XAUUSDc";
    Json snapshot = qv::testing::make_market_snapshot(options);
    snapshot["source"] = "MT5 Broker";
    if (with_flow) {
      snapshot["external_time_aligned_order_flow"] =
          qv::testing::make_external_order_flow(snapshot, 7, {"m1", "m5", "m15"});
    }
    return venues::MarketSnapshot::from_json(snapshot);
  }

  Json last_content() {
    const auto requests = fake.requests();
    for (const auto& m : requests.back().body["messages"]) {
      if (m["role"] == "user") return Json::parse(m["content"].get<std::string>());
    }
    return Json();
  }

  static std::size_t count_files(const fs::path& folder) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(folder)) n += e.path().extension() == ".json";
    return n;
  }

  TempDir dir;
  foundation::ManualClock clock;
  FakeAiProvider fake;
  foundation::SecretProtector protector{dir / "key", {"machine", "user", "/home/user", "host"}};
  fs::path provider_path = dir / "private" / "provider.json";
};

TEST(AiControllerHelpers, ProbabilityFieldsAreScaledAndClampedAndBooleansStayBooleans) {
  Json p = {{"a_probability", 0.42}, {"b_probability", 1},     {"c_probability", 140},
            {"d_probability", -3},   {"e_probability", "abc"}, {"f_probability", true},
            {"g_probability", "0.5"}, {"width_usd", 0.5}};
  AiController::_normalize_probability_fields(p);
  EXPECT_DOUBLE_EQ(p["a_probability"].get<double>(), 42.0);
  EXPECT_DOUBLE_EQ(p["b_probability"].get<double>(), 100.0);
  EXPECT_DOUBLE_EQ(p["c_probability"].get<double>(), 100.0);
  EXPECT_DOUBLE_EQ(p["d_probability"].get<double>(), 0.0);
  EXPECT_EQ(p["e_probability"], "abc");
  EXPECT_EQ(p["f_probability"], true);
  EXPECT_DOUBLE_EQ(p["g_probability"].get<double>(), 50.0);
  EXPECT_DOUBLE_EQ(p["width_usd"].get<double>(), 0.5);
}

TEST(AiControllerHelpers, FlowIssueNamesWhatIsMissing) {
  struct Case {
    Json flow;
    std::string expected;
  };
  const Json bars = Json::array({Json{{"t", 1}}});
  const std::vector<Case> cases = {
      {Json::object(), "实时订单流连接中断"},
      {{{"available", false}}, "实时订单流连接中断"},
      {{{"available", false}, {"error", "feed down"}}, "feed down"},
      {{{"available", true}, {"timeframes", {{"m5", {{"bars", bars}}}, {"m15", {{"bars", Json::array()}}}}}},
       "实时订单流缺少时间框架：m15"},
      {{{"available", true}}, "实时订单流缺少时间框架：m5,m15"},
      {{{"available", true}, {"timeframes", {{"m5", {{"bars", bars}}}, {"m15", {{"bars", bars}}}}}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AiController::_flow_issue(c.flow), c.expected) << c.flow.dump();
}

TEST(AiControllerHelpers, ExposureOfAnOfflineAccountIsMinimal) {
  EXPECT_EQ(AiController::_account_exposure(std::nullopt),
            (Json{{"online", false}, {"position_layers", 0}}));
  venues::AccountState a;
  a.online = true;
  a.balance = 1000;
  a.equity = 950;
  a.floating_profit = -50;
  a.positions = 3;
  Json e = AiController::_account_exposure(a);
  EXPECT_EQ(e["position_layers"], 3);
  EXPECT_DOUBLE_EQ(e["balance_equity_gap"].get<double>(), 50.0);
  EXPECT_DOUBLE_EQ(e["floating_loss_pct_of_balance"].get<double>(), 5.0);
  a.balance = 0;
  EXPECT_TRUE(AiController::_account_exposure(a)["floating_loss_pct_of_balance"].is_null());
}

TEST_F(AiControllerTest, AnalysisAsksAi1ThenAi2AndLogsBoth) {
  auto ai = make();
  std::vector<std::string> progress;
  Decision d = ai->analyze(market(), false, std::nullopt, Json{{"martingale_ai_settings", {{"execution_mode", "ea"}}}},
                           [&](const std::string& p) { progress.push_back(p); });
  EXPECT_EQ(d.action, kAllowEa);
  EXPECT_EQ(d.duration_minutes, 20);
  EXPECT_EQ(d.reason, "AI1：震荡结构完整；AI2：双向轮动");
  ASSERT_EQ(fake.request_count(), 2u);
  const auto requests = fake.requests();
  EXPECT_NE(requests[0].system_prompt.find(MARKET_ROLE_MARKER), std::string::npos);
  EXPECT_NE(requests[1].system_prompt.find(CONTROL_ROLE_MARKER), std::string::npos);
  EXPECT_NE(requests[1].raw_body.find("market_analysis"), std::string::npos);
  EXPECT_EQ(progress.size(), 2u);

  const Json ai1 = ai->last_ai1();
  EXPECT_DOUBLE_EQ(ai1["trend_risk"].get<double>(), 70.0);
  EXPECT_DOUBLE_EQ(ai1["range_score"].get<double>(), 70.0);
  EXPECT_DOUBLE_EQ(ai1["spike_risk"].get<double>(), 100.0);
  EXPECT_DOUBLE_EQ(ai1["breakout_risk"].get<double>(), 1.5);
  EXPECT_DOUBLE_EQ(ai1["scenario_probabilities"]["range_30m_probability"].get<double>(), 35.0);
  EXPECT_EQ(ai1["pretrend_warning"], "false");

  const std::string id = ai->active_analysis_id();
  ASSERT_EQ(id.size(), 22u);
  Json log1 = foundation::read_json_file(ai->ai1_log_dir() / (id + ".json"));
  Json log2 = foundation::read_json_file(ai->ai2_log_dir() / (id + ".json"));
  EXPECT_EQ(log1["analysis_id"], id);
  EXPECT_EQ(log1["output"]["summary"], "震荡结构完整");
  EXPECT_EQ(log2["ai1_summary"], "震荡结构完整");
  EXPECT_EQ(log2["output"]["action"], "ALLOW_EA");
}

TEST_F(AiControllerTest, MissingKeyStopsBeforeAnythingIsSentOrLogged) {
  save_provider("");
  auto ai = make();
  Decision d = ai->analyze(market());
  EXPECT_EQ(d.action, kPauseEa);
  EXPECT_EQ(d.reason, "DeepSeek API key未配置");
  EXPECT_EQ(fake.request_count(), 0u);
  EXPECT_EQ(count_files(ai->ai1_log_dir()), 0u);
}

TEST_F(AiControllerTest, TimeFilterSkipsTheCallsButTakesANewId) {
  auto ai = make();
  Decision d = ai->analyze(market(), false, std::nullopt, Json::object(), {}, [] { return false; });
  EXPECT_EQ(d.reason, "时间过滤已生效，跳过本轮AI请求");
  EXPECT_FALSE(ai->active_analysis_id().empty());
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(AiControllerTest, UnitWordDurationTakesTheFailurePath) {
  answer_ai2(R"({"action": "ALLOW_EA", "duration_minutes": "30分钟", "reason": "x"})");
  auto ai = make();
  Decision d = ai->analyze(market(), /*mt5_open=*/true);
  EXPECT_EQ(d.action, kSafeExit);
  EXPECT_EQ(d.duration_minutes, 0);
  EXPECT_EQ(d.reason.rfind("AI分析失败：", 0), 0u);
  EXPECT_EQ(ai->last_ai2()["action"], "ERROR");
  Json record = foundation::read_json_file(ai->ai2_log_dir() / (ai->active_analysis_id() + ".json"));
  EXPECT_EQ(record["status"], "ERROR");
  EXPECT_EQ(record["stage"], "ai2");
}

TEST_F(AiControllerTest, ProviderFailureOfAi1PausesAndLogsInTheAi1Folder) {
  FakeReply failure;
  failure.status = 500;
  failure.body = R"({"error": "boom"})";
  failure.times = 100;
  fake.script(failure);
  auto ai = make();
  Decision d = ai->analyze(market(), /*mt5_open=*/false);
  EXPECT_EQ(d.action, kPauseEa);
  EXPECT_EQ(d.reason.rfind("AI分析失败：", 0), 0u);
  Json record = foundation::read_json_file(ai->ai1_log_dir() / (ai->active_analysis_id() + ".json"));
  EXPECT_EQ(record["stage"], "ai1");
  EXPECT_EQ(record["status"], "ERROR");
  EXPECT_TRUE(ai->last_ai1().is_null());
}

TEST_F(AiControllerTest, RestartRestoresTheNewestNonErrorAnswers) {
  {
    auto ai = make();
    ai->analyze(market(), false);
    answer_ai2(R"({"duration_minutes": "x分钟"})");
    clock.advance(5);
    ai->analyze(market(), false);  // a newer error record in ai2
  }
  // Make the error the newest file whatever the file system's time grain.
  for (const auto& e : fs::directory_iterator(dir / "log_mode1" / "ai2")) {
    Json r = foundation::read_json_file(e.path());
    auto t = fs::file_time_type::clock::now() + std::chrono::seconds(r.contains("status") ? 60 : 0);
    fs::last_write_time(e.path(), t);
  }
  ASSERT_EQ(count_files(dir / "log_mode1" / "ai2"), 2u);
  auto restarted = make();
  EXPECT_TRUE(restarted->last_ai2().is_null());  // the constructor restores nothing
  restarted->set_scope(dir / "log_mode1", dir / "data");
  EXPECT_EQ(restarted->last_ai2()["action"], "ALLOW_EA");
  EXPECT_EQ(restarted->last_ai1()["summary"], "震荡结构完整");
}

TEST_F(AiControllerTest, RebindingDuringAnAnalysisLeavesItInTheScopeItStartedIn) {
  auto ai = make();
  const fs::path first = dir / "first";
  const fs::path second = dir / "second";
  ai->set_scope(first / "log", first / "data");
  FakeReply held;  // AI1 holds its answer while the scope moves
  held.answer = kAi1Answer;
  held.delay_seconds = 1.5;
  fake.script(held);
  venues::AccountState account;
  account.online = true;
  account.balance = 1000.0;
  account.currency = "USD";
  Decision decision(kPauseEa, 0, "not run");
  std::thread analysis([&] { decision = ai->analyze(market(), false, account); });
  for (int i = 0; i < 3000 && fake.request_count() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool held_mid_way = fake.request_count() == 1;
  for (int i = 0; i < 5; ++i) ai->set_scope(second / "log", second / "data");
  analysis.join();
  ASSERT_TRUE(held_mid_way);

  EXPECT_EQ(decision.action, kAllowEa) << decision.reason;
  const std::string id = ai->active_analysis_id();
  EXPECT_TRUE(fs::exists(first / "log" / "ai1" / (id + ".json")));
  EXPECT_TRUE(fs::exists(first / "log" / "ai2" / (id + ".json")));
  EXPECT_EQ(count_files(second / "log" / "ai1"), 0u);
  EXPECT_EQ(count_files(second / "log" / "ai2"), 0u);
  EXPECT_EQ(ai->log_root(), second / "log");
  EXPECT_EQ(ai->data_root(), second / "data");
}

TEST_F(AiControllerTest, RollingFeedbackMustMatchSourceSymbolAndAge) {
  auto ai = make();
  const fs::path folder = ai->log_root() / "ai3" / "rolling_validation";
  fs::create_directories(folder);
  auto write = [&](const std::string& name, const std::string& source, double minutes_ago) {
    foundation::write_json_atomic(
        folder / (name + "_AI3_rolling_validation.json"),
        Json{{"data_source", source},
             {"data_symbol", "xauusdc"},
             {"review_time_beijing", foundation::iso_beijing(clock.now() - minutes_ago * 60)},
             {"calibration_direction", "neutral"},
             {"latest_decision_review", {{"ai1_prediction_score", 60}, {"noise", 1}}}});
  };
  write("a", "MT5 Broker", 30);
  auto fb = ai->_latest_ai3_feedback("MT5 Broker", "XAUUSDc");
  ASSERT_TRUE(fb.has_value());
  EXPECT_DOUBLE_EQ((*fb)["feedback_age_minutes"].get<double>(), 30.0);
  EXPECT_EQ((*fb)["latest_decision_review"], (Json{{"ai1_prediction_score", 60}}));
  EXPECT_EQ((*fb)["advisory_only"], true);
  EXPECT_FALSE(ai->_latest_ai3_feedback("Binance", "XAUUSDc").has_value());
  clock.advance(200 * 60);
  EXPECT_FALSE(ai->_latest_ai3_feedback("MT5 Broker", "XAUUSDc").has_value());
}

TEST_F(AiControllerTest, ClosingAnswerIsNormalisedAgainstTheConfiguredTarget) {
  struct Case {
    std::string answer;
    double target;
    double probability;
    double exit_profit;
    double target_price;  // 0: absent
  };
  const std::vector<Case> cases = {
      {R"({"recovery_to_minus_60_probability": 0.35, "recommended_exit_floating_profit": -80})", -60, 35, -60, 2600},
      {R"({"recovery_to_minus_60_probability": 120, "recommended_exit_floating_profit": 150})", -60, 100, 100, 2600},
      {R"({"recovery_to_minus_60_probability": "40"})", -50, 40, -50, 0},
  };
  venues::AccountState account;
  account.online = true;
  account.target_price_to_minus_60 = 2600;
  for (const auto& c : cases) {
    fake.clear_prompt_answers();
    fake.answer_for_prompt(std::string(CLOSING_ROLE_MARKER), c.answer);
    auto ai = make();
    Json a = ai->analyze_closing(market(), account, 30, c.target);
    EXPECT_DOUBLE_EQ(a["recovery_to_minus_60_probability"].get<double>(), c.probability) << c.answer;
    EXPECT_DOUBLE_EQ(a["recommended_exit_floating_profit"].get<double>(), c.exit_profit) << c.answer;
    EXPECT_DOUBLE_EQ(a["target_floating_profit"].get<double>(), c.target);
    if (c.target_price > 0) {
      EXPECT_DOUBLE_EQ(a["configured_target_price"].get<double>(), c.target_price);
      EXPECT_DOUBLE_EQ(a["most_likely_recovery_price"].get<double>(), c.target_price);
    } else {
      EXPECT_FALSE(a.contains("configured_target_price"));
    }
    EXPECT_EQ(ai->last_ai4(), a);
  }
  EXPECT_NE(last_content()["important_commercial_override"].get<std::string>().find(
                "The user's configured recovery target is -50 account-currency units."),
            std::string::npos);
  fake.clear_prompt_answers();
  fake.answer_for_prompt(std::string(CLOSING_ROLE_MARKER), R"({"recovery_to_minus_60_probability": "high"})");
  auto ai = make();
  try {
    ai->analyze_closing(market(), account);
    FAIL() << "no usable probability must fail";
  } catch (const foundation::ValueError& e) {
    EXPECT_STREQ(e.what(), "AI4未返回有效恢复概率");
  }
}

TEST_F(AiControllerTest, ReplenishmentChecksTheSideAndNamesItsLog) {
  fake.answer_for_prompt(std::string(SIDE_REPLENISH_ROLE_MARKER), R"({"action": "PAUSE_EA", "pending_orders": []})");
  auto ai = make();
  EXPECT_THROW(ai->replenish_martingale_side(market(), "BOTH", Json::object(), Json::object()), foundation::ValueError);
  EXPECT_EQ(fake.request_count(), 0u);
  Json a = ai->replenish_martingale_side(market(), " long", Json::object(), Json::object());
  EXPECT_EQ(a["action"], "PAUSE_EA");
  EXPECT_EQ(ai->last_ai2(), a);
  bool named = false;
  for (const auto& e : fs::directory_iterator(ai->ai2_log_dir())) {
    named = named || e.path().filename().string().find("_replenish_long_") != std::string::npos;
  }
  EXPECT_TRUE(named);
  EXPECT_EQ(last_content()["target_side"], "LONG");
}

TEST_F(AiControllerTest, PendingReviewReportsTheLadderAge) {
  fake.answer_for_prompt(std::string(PENDING_REVIEW_ROLE_MARKER), R"({"action": "KEEP_PENDING"})");
  auto ai = make();
  Json plan = {{"first_fill_deadline", clock.now() - 60}, {"expected_path", "回踩"}};
  Json a = ai->review_martingale_pending_plan(market(), plan);
  EXPECT_EQ(a["action"], "KEEP_PENDING");
  const Json lifecycle = last_content()["pending_lifecycle"];
  EXPECT_DOUBLE_EQ(lifecycle["age_minutes"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(lifecycle["remaining_first_fill_minutes"].get<double>(), 0.0);
}

}  // namespace
}  // namespace qv::martingale
