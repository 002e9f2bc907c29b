/*
 * Checks the AI assistant from question to saved setting, against a fake AI server, a temporary
 * folder and a host that records what it is asked to do. A question is sent with a context built
 * from the host's snapshot, the log files and the shared settings, and the reply may carry a
 * setting proposal. Applying a confirmed proposal is a separate call, which compares it with the
 * current settings, then writes the file, publishes the new settings and informs the host. The
 * remaining tests cover repairs, stored preferences and how the context differs between trading
 * modes. Much of what is allowed depends on the host's mode, so tests set it before they act.
 */
#include "operator/assistant_ai.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "foundation/text.h"
#include "operator/assistant_test_host.h"

namespace qv::operator_ui {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using qv::testing::write_text;
using test::AssistantWorld;
using test::RecordingAssistantHost;

class AssistantTest : public ::testing::Test {
 protected:
  // The assistant is built from the world and the host, so those members must stay declared before
  // it. Tests start in pure_ai mode unless they set another.
  AssistantTest() : assistant(world.dir.path(), world.shared, host, world.options()) {
    host.set_mode("pure_ai", "pure_ai");
  }
  // The text of an AI answer as the fake sends it.
  void answer_with(const Json& reply) { world.fake.set_default_answer(reply.dump()); }
  // Turns a refusal into its text, so that it can be compared like a result. Only
  // foundation::Error is caught; another exception leaves the function and fails the test.
  std::string refusal_of(const std::function<void()>& call) {
    try {
      call();
    } catch (const foundation::Error& e) {
      return e.what();
    }
    return "(no refusal)";
  }
  // Wraps the changes in the form apply_setting_proposal takes, the same "changes" list that
  // ask_result returns in a proposal.
  Json proposal_for(const Json& changes) {
    Json list = Json::array();
    for (const Json& c : changes) list.push_back(c);
    return Json{{"changes", list}};
  }

  AssistantWorld world;
  RecordingAssistantHost host;
  AssistantAI assistant;
};

// Follows one question through all its sources: live snapshot, log files of the current scope, log
// files of another symbol named in the question, the software log and the bridge.
TEST_F(AssistantTest, AnswersWithEvidenceFromTheScopeTree) {
  const fs::path root = world.dir.path();
  const fs::path scope = root / "log_mode2/xauusd/mt5_srv_1";
  write_text(scope / "ai1/a.json", R"({"output": {"summary": "区间震荡"}})");
  write_text(scope / "ai2/b.txt", R"({"time_beijing": "2026-03-10 11:30:00", "output": {"action": "WAIT", "reason": "等待回踩"}})");
  // This record belongs to another mode and symbol. The question mentions btc, and the record is
  // expected under requested_scope_log_records, apart from the current scope's own.
  write_text(root / "log_mode1/ai_pending/btcusdt/acc/ai2/x.json", R"({"output": {"action": "BUY"}})");
  write_text(root / "logs/pelloravine.log", "2026-03-10 11:00:00,000 WARNING MT5 bridge offline\n");
  {
    // The snapshot is filled under the host's mutex, the lock that guards it against readers on
    // other threads.
    std::lock_guard lock(host.mutex);
    host.snap.state = {{"mode", "WAITING"}, {"message", "等待"}, {"enabled", true}, {"next_analysis_at", 1773117000},
                       {"last_plan", {{"action", "WAIT"}}}, {"last_ai_times", {{"ai2", "11:30"}}}};
    // The live reason differs from the one in b.txt, so the checks below can tell which source was
    // used: latest_ai_outputs takes the live one, the timeline takes the file's.
    host.snap.ai_outputs = {{"ai2", {{"execution", "WAIT"}, {"reason", "内存结果"}}}};
    host.snap.scope = {scope, scope / "ai2", ".txt", {}};
    host.engine_bridge = {true, 1, 2, "XAUUSDc"};
  }
  // The padding around the answer must be trimmed off, and an empty list of changes must give a
  // null proposal, not an empty one.
  answer_with({{"answer", "  最近没有交易，因为AI2在等待回踩。  "}, {"setting_changes", Json::array()}});

  const Json history = Json::array({{{"role", "user"}, {"content", "为什么没有交易 btc 也看看"}}});
  const AssistantResult result = assistant.ask_result("为什么没有交易 btc 也看看", history);
  EXPECT_EQ(result.answer, "最近没有交易，因为AI2在等待回踩。");
  EXPECT_TRUE(result.setting_proposal.is_null());

  const auto requests = world.fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].model, "assistant-model");
  EXPECT_THAT(requests[0].system_prompt, HasSubstr("AI5"));
  const Json context = world.last_context();
  std::vector<std::string> keys;
  for (auto it = context.begin(); it != context.end(); ++it) keys.push_back(it.key());
  // ElementsAre checks both the set of keys and their order, so a section that is added, removed
  // or moved in the context has to be changed here too.
  EXPECT_THAT(keys, ElementsAre("question", "response_style", "recent_conversation", "software_paths",
                                "latest_ai_outputs", "latest_log_records", "requested_scope_log_records",
                                "runtime_state", "evidence_timeline", "sanitized_settings",
                                "editable_setting_schema", "software_diagnostics", "relevant_shared_knowledge",
                                "active_trading_mode", "active_user_preferences"));
  EXPECT_EQ(context["response_style"], "standard");
  EXPECT_EQ(context["latest_ai_outputs"]["ai2"]["reason"], "内存结果");
  EXPECT_EQ(context["latest_log_records"]["ai1"]["record"]["output"]["summary"], "区间震荡");
  // Records of the requested scope are flattened, with "action" directly under "record", while the
  // current scope's records above keep their "output" level.
  EXPECT_EQ(context["requested_scope_log_records"]["martingale_mt5_ai/btcusdt/acc"]["ai2"]["record"]["action"], "BUY");
  // The state calls these "enabled" and "last_plan"; the context gives them one common name each,
  // smart_enabled and latest_decision.
  EXPECT_EQ(context["runtime_state"]["smart_enabled"], true);
  EXPECT_EQ(context["runtime_state"]["latest_decision"]["action"], "WAIT");
  // Two entries come from four files: the software log line and the ai2 record, which both carry a
  // time. The ai1 and btc records have none and do not appear.
  ASSERT_EQ(context["evidence_timeline"].size(), 2u);
  EXPECT_EQ(context["evidence_timeline"][0]["type"], "system_log");  // "2026-03-10 11:00" sorts first
  EXPECT_EQ(context["evidence_timeline"][1]["reason"], "等待回踩");
  EXPECT_EQ(context["software_diagnostics"]["bridge_online"], true);
  EXPECT_EQ(context["software_diagnostics"]["orders"], 2);
  EXPECT_EQ(context["software_diagnostics"]["configured_symbol"], "XAUUSDc");
  // The schema follows the mode: in pure_ai it offers that mode's own settings and leaves out
  // ai4_enabled, which the martingale mode offers.
  EXPECT_TRUE(context["editable_setting_schema"].contains("pure_ai_min_reward_risk"));
  EXPECT_FALSE(context["editable_setting_schema"].contains("ai4_enabled"));
  EXPECT_EQ(context["sanitized_settings"]["pure_ai_venue"], "mt5");
  EXPECT_TRUE(context["sanitized_settings"]["martingale_ai_settings"].is_null());
  EXPECT_EQ(context["active_user_preferences"].size(), 4u);
}

// Private values are planted along each route into the context: prose and fields of a record, a
// URL query, the software log, live AI output and the settings themselves.
TEST_F(AssistantTest, NoSecretPlantedInSettingsOrLogsReachesTheProvider) {
  const fs::path scope = world.dir / "log_mode2/xauusd/acc";
  write_text(scope / "ai1/a.json",
             Json{{"output", {{"summary", "used key " + test::kApiKey}}}, {"api_key", "sk-record-key-99999999"},
                  {"request_url", "https://api.example/v1?signature=abc123sig&ts=1"}}
                 .dump());
  // The three lines carry values in different shapes: a key in running text, a token inside a URL
  // path, and name=value beside "name: value" pairs.
  write_text(world.dir / "logs/pelloravine.log",
             "2026-03-10 11:00:00,000 ERROR AI1 failed with key " + test::kApiKey + "\n"
             "2026-03-10 11:00:01,000 ERROR bridge Telegram failed https://api.telegram.org/bot" + test::kBotToken + "/getUpdates\n"
             "2026-03-10 11:00:02,000 ERROR OKX error passphrase=okx-pass-phrase-1 secret: okx-secret-777\n");
  {
    std::lock_guard lock(host.mutex);
    host.snap.scope = {scope, scope / "ai2", ".txt", {}};
    host.snap.ai_outputs = {{"ai1", {{"note", "token " + test::kBotToken}}}};
    // The whole settings object is handed over as the mode's catalogue entry, so the assistant has
    // to remove the private fields itself.
    host.snap.mode_settings = {{"pure_ai", world.shared->snapshot()->to_json()}};
  }
  answer_with({{"answer", "好的"}});
  assistant.ask_result("我的 API key 和 telegram 配置好了吗", Json::array());
  const auto requests = world.fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The raw request body is searched, not the parsed context, so a value that slipped into the
  // prompt or the conversation would be found as well.
  const std::string sent = requests[0].raw_body;
  for (const std::string& secret : {test::kApiKey, test::kBotToken, std::string("planted-bot-token-value"),
                                    std::string("sk-record-key-99999999"), std::string("abc123sig"),
                                    std::string("okx-pass-phrase-1"), std::string("okx-secret-777"),
                                    std::string("owner_name"), std::string("55501"),
                                    (world.dir / "terminal64.exe").string(), std::string("C:/MT5")}) {
    EXPECT_THAT(sent, Not(HasSubstr(secret))) << secret;
  }
  const Json settings = world.last_context()["sanitized_settings"];
  // In place of the values, the model gets yes or no flags, enough to answer whether something is
  // configured.
  EXPECT_EQ(settings["ai_api_configured"], true);
  EXPECT_EQ(settings["telegram_bot_configured"], true);
  EXPECT_EQ(settings["telegram_identity_configured"], true);
  EXPECT_EQ(settings["telegram_chat_bound"], true);
  EXPECT_EQ(settings["mt5_executable_exists"], true);
  EXPECT_EQ(settings["mt5_data_dir_exists"], false);
  EXPECT_EQ(settings["ai_model"], "assistant-model");
  EXPECT_FALSE(settings["mode_settings_catalog"]["pure_ai"].contains("mt5_executable"));
  EXPECT_FALSE(settings["mode_settings_catalog"]["pure_ai"].contains("provider_config"));
  // A mode for which the host supplied no settings is still listed, with an empty object.
  EXPECT_EQ(settings["mode_settings_catalog"]["martingale"], Json::object());
}

TEST_F(AssistantTest, WithoutAnApiKeyNothingIsSent) {
  // The provider file is rewritten after the assistant was built, so this also shows that the key
  // is looked up when a question is asked.
  world.write_provider("");
  EXPECT_EQ(refusal_of([&] { assistant.ask_result("你好", Json::array()); }), "请先在设置中填写并测试AI API");
  EXPECT_EQ(world.fake.request_count(), 0u);
}

// The reply text comes from "answer", then from "message"; if the answer is blank, a fixed
// sentence is used, so the user does not get an empty reply.
TEST_F(AssistantTest, AnswerFallbacksAndTelegramStyle) {
  answer_with({{"message", "来自message"}});
  EXPECT_EQ(assistant.ask("问", Json::array()), "来自message");
  answer_with({{"answer", "  "}});
  EXPECT_EQ(assistant.ask("问", Json::array()), "已完成分析。");
  answer_with({{"answer", "短答"}});
  // answer() differs from ask() in the response style it puts into the context, here
  // telegram_direct in place of standard.
  EXPECT_EQ(assistant.answer("问", Json::array()), "短答");
  EXPECT_EQ(world.last_context()["response_style"], "telegram_direct");
  // Only the last 8 history entries travel.
  Json history = Json::array();
  // Of the entries m0 to m11 the last eight are m4 to m11, so the first one sent must be m4.
  for (int i = 0; i < 12; ++i) history.push_back({{"role", "user"}, {"content", "m" + std::to_string(i)}});
  assistant.ask("问", history);
  const Json recent = world.last_context()["recent_conversation"];
  ASSERT_EQ(recent.size(), 8u);
  EXPECT_EQ(recent[0]["content"], "m4");
}

TEST_F(AssistantTest, ProposalFromTheModelOrFromTheQuestion) {
  // Every model change refused: the question's own words give the change.
  answer_with({{"answer", "请确认"},
               {"setting_changes", Json::array({{{"key", "mt5_executable"}, {"value", "/tmp/evil"}},
                                                {{"key", "ai4_enabled"}, {"value", false}},
                                                {{"key", "trading_symbol"}, {"value", "EURUSD"}}})}});
  // None of the three changes can be edited in this mode, so the question is read instead: it asks
  // for a reward-to-risk ratio of 2, which gives a change from 1.0 to 2.0.
  AssistantResult r = assistant.ask_result("把盈亏比改成2", Json::array());
  ASSERT_TRUE(r.setting_proposal.is_object());
  ASSERT_EQ(r.setting_proposal["changes"].size(), 1u);
  EXPECT_EQ(r.setting_proposal["changes"][0]["key"], "pure_ai_min_reward_risk");
  EXPECT_EQ(r.setting_proposal["changes"][0]["value"], 2.0);
  // The current value travels with the proposal, so that applying it later can notice that the
  // setting has changed in the meantime.
  EXPECT_EQ(r.setting_proposal["changes"][0]["old_value"], 1.0);
  EXPECT_EQ(r.setting_proposal["changes"][0]["label"], "最低盈亏比");

  // A valid model change wins over the question.
  answer_with({{"answer", "请确认"},
               {"setting_changes", Json::array({{{"key", "pure_ai_max_risk_pct"}, {"value", 3}, {"reason", "AI3多次提示"}}})}});
  // The question is the same as before, but the result holds just the model's change: the two
  // sources are not merged.
  r = assistant.ask_result("把盈亏比改成2", Json::array());
  ASSERT_EQ(r.setting_proposal["changes"].size(), 1u);
  EXPECT_EQ(r.setting_proposal["changes"][0]["key"], "pure_ai_max_risk_pct");

  // The same value as now is no proposal.
  answer_with({{"answer", "x"}, {"setting_changes", Json::array({{{"key", "analysis_only"}, {"value", false}}})}});
  EXPECT_TRUE(assistant.ask_result("x", Json::array()).setting_proposal.is_null());
}

TEST_F(AssistantTest, ConfirmedProposalIsWrittenPublishedAndMirrored) {
  // One number, one switch and one text value are changed together. The integer 2 is stored and
  // reported as 2.0, because the setting is a decimal.
  const Json proposal = proposal_for({{{"key", "pure_ai_min_reward_risk"}, {"value", 2}, {"old_value", 1.0}},
                                      {{"key", "analysis_only"}, {"value", true}, {"old_value", false}},
                                      {{"key", "pure_ai_timeframe_profile"}, {"value", "swing"}, {"old_value", "short"}}});
  const std::string text = assistant.apply_setting_proposal(proposal);
  EXPECT_EQ(text, "已确认并保存：最低盈亏比=2.0、只看分析=True、交易员模式时间框架=swing。新设置从下一次相关分析或调度开始生效。");
  const Json file = foundation::read_json_file(world.dir / "config.json");
  EXPECT_EQ(file["pure_ai_min_reward_risk"], 2.0);
  EXPECT_EQ(file["analysis_only"], true);
  EXPECT_EQ(file["pure_ai_timeframe_profile"], "swing");
  EXPECT_EQ(file["mt5_executable"], "C:/MT5/terminal64.exe") << "other keys stay";
  EXPECT_EQ(file["trading_symbol"], "XAUUSDc");
  const auto now = world.shared->snapshot();
  EXPECT_EQ(now->pure_ai_min_reward_risk, 2.0);
  EXPECT_TRUE(now->analysis_only);
  // The order matters: the host can refuse a profile switch, so it is asked first, and the mirror
  // comes last, when the settings are final. The ratio needs no call of its own.
  EXPECT_THAT(host.recorded(), ElementsAre("profile mt5 swing", "analysis_only on", "mirror"));
  ASSERT_EQ(host.mirrored.size(), 1u);
  EXPECT_EQ(host.mirrored[0].pure_ai_timeframe_profile, "swing");
  for (const auto& entry : fs::directory_iterator(world.dir.path())) {
    EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr(".tmp"))) << "no temporary left behind";
  }
}

// Refusals must come before the first effect: no file change, no new settings and no call to the
// host.
TEST_F(AssistantTest, RefusedProposalsChangeNothing) {
  struct Case {
    const char* mode;
    Json changes;
    std::string refusal;
  };
  // The first four keys cannot be edited in the given mode. The next two have an old_value that is
  // wrong (1.7 where 1.0 is set) or absent, and both count as changed elsewhere. In the last three
  // each value may be fine alone but clashes with another: both hours are 23, or one AI4 threshold
  // breaks the order of its neighbours.
  const Case cases[] = {
      {"pure_ai", Json::array({{{"key", "mt5_executable"}, {"value", "/tmp/x"}, {"old_value", ""}}}), "没有可执行的设置变更"},
      {"pure_ai", Json::array({{{"key", "trading_symbol"}, {"value", "EURUSD"}, {"old_value", "XAUUSDc"}}}), "没有可执行的设置变更"},
      {"hybrid", Json::array({{{"key", "pure_ai_max_risk_pct"}, {"value", 2}, {"old_value", 5.0}}}), "没有可执行的设置变更"},
      {"pure_ai", Json::array({{{"key", "ai4_enabled"}, {"value", false}, {"old_value", true}}}), "没有可执行的设置变更"},
      {"pure_ai", Json::array({{{"key", "pure_ai_min_reward_risk"}, {"value", 2}, {"old_value", 1.7}}}),
       "最低盈亏比已在其他窗口改变，请重新提出调整"},
      {"pure_ai", Json::array({{{"key", "pure_ai_min_reward_risk"}, {"value", 2}}}), "最低盈亏比已在其他窗口改变，请重新提出调整"},
      {"pure_ai", Json::array({{{"key", "trading_start_hour_beijing"}, {"value", 23}, {"old_value", 8}},
                               {{"key", "trading_end_hour_beijing"}, {"value", 23}, {"old_value", 24}}}),
       "交易开始与结束小时不能相同"},
      {"martingale", Json::array({{{"key", "ai4_recovery_probability"}, {"value", 25}, {"old_value", 50.0}}}),
       "AI4三个概率门槛必须逐级降低"},
      {"martingale", Json::array({{{"key", "ai4_expand_2_loss"}, {"value", 10}, {"old_value", 100.0}}}),
       "AI4二级扩大浮亏不能小于一级"},
  };
  const std::string before = qv::testing::read_text(world.dir / "config.json");
  // A copy of the settings is kept, not the shared pointer, so the later comparison is by value.
  const foundation::Config config_before = *world.shared->snapshot();
  for (const Case& c : cases) {
    host.set_mode(c.mode, c.mode);
    EXPECT_EQ(refusal_of([&] { assistant.apply_setting_proposal(proposal_for(c.changes)); }), c.refusal)
        << c.changes.dump();
  }
  // Checked once after the loop, because a write by an earlier case would still show here.
  EXPECT_EQ(qv::testing::read_text(world.dir / "config.json"), before);
  EXPECT_EQ(*world.shared->snapshot(), config_before);
  EXPECT_TRUE(host.recorded().empty());
}

TEST_F(AssistantTest, ProfileRefusalOrFailedWriteStopsTheChange) {
  // The host's own refusal text must reach the user unchanged, and the published profile must stay
  // "short".
  host.refuse_profile = "当前有持仓，不能切换时间框架";
  const Json profile = proposal_for({{{"key", "pure_ai_timeframe_profile"}, {"value", "swing"}, {"old_value", "short"}}});
  EXPECT_EQ(refusal_of([&] { assistant.apply_setting_proposal(profile); }), "当前有持仓，不能切换时间框架");
  EXPECT_EQ(world.shared->snapshot()->pure_ai_timeframe_profile, "short");

  fs::remove(world.dir / "config.json");  // the guarded writer never starts a missing file
  const Json risk = proposal_for({{{"key", "pure_ai_max_risk_pct"}, {"value", 2}, {"old_value", 5.0}}});
  EXPECT_THAT(refusal_of([&] { assistant.apply_setting_proposal(risk); }), HasSubstr("写入设置失败："));
  // Settings are published after the file is written, so a failed write leaves the old value in
  // use and nothing is mirrored to the host.
  EXPECT_EQ(world.shared->snapshot()->pure_ai_max_risk_pct, 5.0);
  EXPECT_TRUE(host.mirrored.empty());
}

// The value comes as a Chinese word for "off" and must be read as false. The engine is switched
// before the settings are mirrored.
TEST_F(AssistantTest, MartingaleAi4SwitchReachesTheEngine) {
  host.set_mode("martingale", "martingale");
  const Json off = proposal_for({{{"key", "ai4_enabled"}, {"value", "关闭"}, {"old_value", true}}});
  EXPECT_EQ(assistant.apply_setting_proposal(off), "已确认并保存：马丁AI4=False。新设置从下一次相关分析或调度开始生效。");
  EXPECT_THAT(host.recorded(), ElementsAre("ai4 off", "mirror"));
  EXPECT_FALSE(world.shared->snapshot()->ai4_enabled);
}

TEST_F(AssistantTest, Repairs) {
  // Mode and engine are separate fields because they can differ: pure_ai mode may run on the
  // exchange engine, where some repairs are allowed and others are not.
  struct Case {
    const char* mode;
    const char* engine;
    const char* action;
    AssistantBridgeRead bridge;
    std::string result;  // a refusal or the result text
    const char* call;    // what the engine was asked, or nullptr
  };
  // Syncing the symbol needs a bridge that is online, an account with no positions or orders, and
  // a gold symbol. A suffix such as "m" or ".pro" is accepted, but path characters or a
  // 66-character name are not. Resetting also needs the pure_ai engine, which syncing does not.
  const Case cases[] = {
      {"pure_ai", "exchange", "retry_ai", {}, "已安排立即重新分析；若AI供应商仍异常，系统会安全跳过下单并自动重试。", "retry"},
      {"pure_ai", "pure_ai", "sync_mt5_symbol", {true, 0, 0, "XAUUSDm"}, "已把交易员模式MT5品种同步为 XAUUSDm。", "adopt XAUUSDm"},
      {"pure_ai", "exchange", "sync_mt5_symbol", {true, 0, 0, "XAUUSD.pro"}, "已把交易员模式MT5品种同步为 XAUUSD.pro。", "adopt XAUUSD.pro"},
      {"pure_ai", "pure_ai", "sync_mt5_symbol", {false, 0, 0, "XAUUSD"}, "MT5桥接尚未在线，无法同步品种", nullptr},
      {"pure_ai", "pure_ai", "sync_mt5_symbol", {true, 1, 0, "XAUUSD"}, "账户仍有仓位或挂单，禁止自动修改品种", nullptr},
      {"pure_ai", "pure_ai", "sync_mt5_symbol", {true, 0, 0, "EURUSD"}, "桥接当前读取到 EURUSD，不是可确认的黄金品种", nullptr},
      {"pure_ai", "pure_ai", "sync_mt5_symbol", {true, 0, 0, ""}, "桥接当前读取到 空，不是可确认的黄金品种", nullptr},
      {"pure_ai", "pure_ai", "sync_mt5_symbol", {true, 0, 0, "XAUUSD/../../config"},
       "桥接当前读取到的品种名称含有不允许的字符或过长，未写入设置", nullptr},
      {"pure_ai", "pure_ai", "sync_mt5_symbol", {true, 0, 0, "XAUUSD" + std::string(60, 'c')},
       "桥接当前读取到的品种名称含有不允许的字符或过长，未写入设置", nullptr},
      {"pure_ai", "pure_ai", "reset_pure_ai_retry", {true, 0, 0, ""}, "已清理交易员模式本地临时等待状态并安排重新分析；安全锁未被绕过。", "reset"},
      {"pure_ai", "exchange", "reset_pure_ai_retry", {true, 0, 0, ""}, "当前不是交易员模式 · MT5", nullptr},
      {"pure_ai", "pure_ai", "reset_pure_ai_retry", {true, 0, 3, ""}, "只有桥接在线且账户完全空仓时才能重置临时状态", nullptr},
      {"pure_ai", "pure_ai", "reset_pure_ai_retry", {false, 0, 0, ""}, "只有桥接在线且账户完全空仓时才能重置临时状态", nullptr},
      {"pure_ai", "pure_ai", "close_all", {true, 0, 0, ""}, "该修复动作不在允许范围内", nullptr},
      {"martingale", "martingale", "retry_ai", {true, 0, 0, ""}, "当前模式仅支持解释和诊断，不能由AI助手执行运行修复", nullptr},
  };
  for (const Case& c : cases) {
    host.set_mode(c.mode, c.engine);
    {
      std::lock_guard lock(host.mutex);
      host.mt5_bridge = c.bridge;
      // Calls are cleared for each case, so a repair made by an earlier row cannot satisfy or
      // break the check for this one.
      host.calls.clear();
    }
    std::string got;
    try {
      got = assistant.apply_safe_repair({c.action, "t", "d"});
    } catch (const foundation::Error& e) {
      // Results and refusals go into the same variable, so one expected text serves both kinds of
      // row.
      got = e.what();
    }
    EXPECT_EQ(got, c.result) << c.action << " " << c.bridge.symbol;
    if (c.call) {
      EXPECT_THAT(host.recorded(), ElementsAre(c.call));
    } else {
      // A refused repair must not reach the engine at all; the right message alone is not enough.
      EXPECT_TRUE(host.recorded().empty()) << c.action;
    }
  }
  host.set_mode("pure_ai", "pure_ai");
  // The same words lead to a repair offer in pure_ai mode and to none in hybrid, so an offer
  // depends on the mode as well as on the text.
  ASSERT_TRUE(assistant.safe_repair_proposal("重新调用").has_value());
  host.set_mode("hybrid", "hybrid");
  EXPECT_FALSE(assistant.safe_repair_proposal("重新调用").has_value());
}

// A preference is stored when the text names a role, or all of them, and also gives a direction.
// The last two rows lack one or the other and store nothing.
TEST_F(AssistantTest, CapturesCautionPreferences) {
  struct Case {
    const char* text;
    std::vector<std::string> targets;  // empty: nothing stored
    const char* direction;
    int weight;
    double hours;
  };
  // Neutral wording has a weight of 15, a mild request to be bolder 13, and the urgent one 40.
  // Stronger wording also lives for a shorter time: 24 hours for the urgent row against 168 for
  // the calm ones.
  const Case cases[] = {
      {"让ai2和AI4更谨慎一点！", {"ai2", "ai4"}, "slightly_more_conservative", 17, 72},
      {"所有AI积极一点", {"all"}, "slightly_less_conservative", 13, 168},
      {"AI1 保持中性", {"ai1"}, "neutral", 15, 168},
      {"ai3 紧急！立刻马上非常严重地更谨慎!!", {"ai3"}, "slightly_more_conservative", 40, 24},
      {"更谨慎一点", {}, "", 0, 0},
      {"ai1 你好", {}, "", 0, 0},
  };
  host.set_mode("martingale", "martingale");
  for (const Case& c : cases) {
    const auto stored = assistant.capture_preference(c.text);
    if (c.targets.empty()) {
      EXPECT_FALSE(stored.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(stored.has_value()) << c.text;
    EXPECT_EQ(stored->targets, c.targets) << c.text;
    EXPECT_EQ(stored->direction, c.direction) << c.text;
    EXPECT_EQ(stored->initial_weight, c.weight) << c.text;
    // The mode is written into the summary in front of the user's words, which are kept as typed.
    EXPECT_EQ(stored->summary, std::string("[martingale] ") + c.text);
    const auto created = foundation::parse_iso_time(stored->created_at);
    const auto expires = foundation::parse_iso_time(stored->expires_at);
    ASSERT_TRUE(created && expires);
    // The lifetime is compared in seconds, for example 72 hours as 259200, with one second of
    // tolerance.
    EXPECT_NEAR(*expires - *created, c.hours * 3600, 1.0) << c.text;
  }
  // Stored preferences reach the next context, for that mode's roles only.
  answer_with({{"answer", "ok"}});
  assistant.ask("x", Json::array());
  // Two entries apply to ai2: the one that names ai2 and AI4, and the one for all roles. Both were
  // stored in martingale mode, so the pure_ai context below shows none.
  EXPECT_EQ(world.last_context()["active_user_preferences"]["ai2"].size(), 2u);
  host.set_mode("pure_ai", "pure_ai");
  assistant.ask("x", Json::array());
  EXPECT_TRUE(world.last_context()["active_user_preferences"]["ai2"].empty());
}

TEST_F(AssistantTest, MartingaleAndHybridContexts) {
  const fs::path ai_root = world.dir / "log_mode1/ai_pending/xauusd/acc";
  // The record lies in a "daily" subfolder and has no "output" level, and its fields must still be
  // found.
  write_text(ai_root / "ai3/daily/r.json", R"({"grade": "C", "summary": "回撤偏大"})");
  write_text(ai_root / "journal/j.jsonl", "");
  {
    std::lock_guard lock(host.mutex);
    host.snap.active_mode = "martingale";
    host.snap.engine = "martingale_exchange";
    host.snap.state = {{"mode", "RUNNING"}, {"smart_enabled", true},
                       {"latest_decision", {{"action", "PAUSE_EA"}, {"duration_minutes", 30}, {"confidence", 70}, {"reason", "r"}, {"x", 1}}}};
    host.snap.ai_outputs = {{"ai1", {{"summary", "s"}}}};
    host.snap.scope = {ai_root, ai_root / "journal", ".jsonl", ai_root / "ai3"};
  }
  // Makes the bridge read fail. The question must still be answered, with the bridge reported as
  // offline.
  host.bridge_fails = true;
  answer_with({{"answer", "ok"}});
  assistant.ask("x", Json::array());
  Json c = world.last_context();
  // The live outputs hold just ai1, so ai3 is filled from its file, while ai2 has neither source
  // and becomes null.
  EXPECT_EQ(c["latest_ai_outputs"]["ai3"]["grade"], "C");
  EXPECT_TRUE(c["latest_ai_outputs"]["ai2"].is_null());
  // The decision is cut down to known fields: the extra "x" from the state must not be passed on.
  EXPECT_EQ(c["runtime_state"]["latest_decision"],
            (Json{{"action", "PAUSE_EA"}, {"duration_minutes", 30}, {"confidence", 70}, {"reason", "r"}}));
  EXPECT_EQ(c["software_diagnostics"]["bridge_online"], false) << "a failed read is offline";
  EXPECT_EQ(c["software_diagnostics"]["smart_enabled"], true);
  EXPECT_EQ(c["sanitized_settings"]["martingale_ai_settings"]["execution_mode"], "ai_pending");
  EXPECT_TRUE(c["editable_setting_schema"].contains("ai4_enabled"));

  {
    std::lock_guard lock(host.mutex);
    host.snap.active_mode = "hybrid";
    host.snap.engine = "hybrid";
    // Hybrid state has another shape: "enabled" is the number 1 and must become true, and the
    // decision lies under last_result. It has no reason, so its summary is used for that.
    host.snap.state = {{"enabled", 1}, {"last_result", {{"ai2", {{"execution", "LIMIT"}, {"direction", "LONG"}, {"summary", std::string(600, 's')}}}}}};
    host.snap.ai_outputs = Json::object();
  }
  assistant.ask("x", Json::array());
  c = world.last_context();
  EXPECT_EQ(c["runtime_state"]["smart_enabled"], true);
  // The state has no time for the next analysis, and the context says 0 instead of leaving the
  // field out.
  EXPECT_EQ(c["runtime_state"]["next_analysis_at"], 0);
  EXPECT_EQ(c["runtime_state"]["latest_decision"]["execution"], "LIMIT");
  // The 600-character summary is cut to 500, counted in code points and not in bytes, so Chinese
  // text gets the same length.
  EXPECT_EQ(foundation::cp_length(c["runtime_state"]["latest_decision"]["reason"].get<std::string>()), 500u);
  EXPECT_TRUE(c["latest_ai_outputs"]["ai1"].is_null());
  // Hybrid mode offers a small set of editable settings; a setting added to it must be counted
  // here.
  EXPECT_EQ(c["editable_setting_schema"].size(), 5u);
}

}  // namespace
}  // namespace qv::operator_ui
