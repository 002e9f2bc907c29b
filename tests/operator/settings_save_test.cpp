#include "operator/settings_save.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "foundation/atomic_file.h"
#include "foundation/errors.h"
#include "foundation/secret_store.h"
#include "support/temp_dir.h"

namespace qv::operator_ui {
namespace {
namespace fs = std::filesystem;

class FakeTargets : public SettingsTargets {
 public:
  EngineFlags flags;
  BridgeView bridge{.online = true};
  std::vector<std::string> catalog;
  std::vector<std::string> ladder_catalog;
  int bridge_reads = 0;
  std::string switch_refusal;
  std::vector<std::string> switches;
  int reconfigured = 0;
  foundation::Config last_saved;
  SettingsChanges last_changes;
  std::string trader_refusal, ladder_refusal;
  std::vector<std::string> rebind_asks;

  EngineFlags engine_flags() override { return flags; }
  BridgeView bridge_view() override {
    ++bridge_reads;
    return bridge;
  }
  std::vector<std::string> trader_catalog() override { return catalog; }
  std::vector<std::string> martingale_catalog() override { return ladder_catalog; }
  void switch_timeframe_profile(const std::string& venue, const std::string& profile) override {
    if (!switch_refusal.empty()) throw std::runtime_error(switch_refusal);
    switches.push_back(venue + "/" + profile);
  }
  std::string exchange_rebind_refusal(bool ladder, const std::string& account, const std::string& symbol) override {
    rebind_asks.push_back((ladder ? "ladder/" : "trader/") + account + "/" + symbol);
    return ladder ? ladder_refusal : trader_refusal;
  }
  void reconfigure(const foundation::Config& saved, const SettingsChanges& changes) override {
    ++reconfigured;
    last_saved = saved;
    last_changes = changes;
  }
};

class SettingsSaveTest : public ::testing::Test {
 protected:
  SettingsSaveTest()
      : protector_(temp_ / "keys", foundation::MachineIdentity{"id", "user", "/home/u", "host"}) {
    testing::write_text(temp_ / "mt5" / "terminal64.exe", "");
    fs::create_directories(temp_ / "data" / "config");
    foundation::Config c;
    c.mt5_executable = temp_ / "mt5" / "terminal64.exe";
    c.mt5_data_dir = temp_ / "data";
    c.trading_end_hour_beijing = 23;
    shared_ = std::make_unique<foundation::SharedConfig>(c);
    testing::write_text(config_path(), "{\n  \"keep_me\": 7,\n  \"trading_symbol\": \"XAUUSDc\"\n}\n");
    form_ = form_of(c);
  }

  fs::path config_path() const { return temp_ / "config.json"; }
  fs::path provider_path() const { return temp_ / "private" / "provider.json"; }
  fs::path telegram_path() const { return temp_ / "private" / "telegram.json"; }

  // The dialog's values for a record, as the fields show them.
  static SettingsForm form_of(const foundation::Config& c) {
    SettingsForm form;
    const Json all = c.to_json();
    for (auto it = all.begin(); it != all.end(); ++it) {
      const Json& v = it.value();
      form.values[it.key()] = v.is_boolean() ? v : Json(v.is_string() ? v.get<std::string>() : v.dump());
    }
    form.api_key = "sk-test";
    form.model = "m1";
    form.base_url = "https://api.example.com/v1/";
    return form;
  }

  SettingsFiles files() {
    return {.config = config_path(), .provider = provider_path(), .telegram = telegram_path(),
            .protector = &protector_};
  }
  SaveResult save(SettingsFiles f) { return SettingsSaver(*shared_, targets_, std::move(f)).save(form_); }
  SaveResult save() { return save(files()); }

  testing::TempDir temp_;
  foundation::SecretProtector protector_;
  std::unique_ptr<foundation::SharedConfig> shared_;
  FakeTargets targets_;
  SettingsForm form_;
};

TEST_F(SettingsSaveTest, EachRefusalLeavesFilesAndSettingsAlone) {
  struct Case {
    const char* name;
    std::function<void(SettingsForm&, FakeTargets&)> change;
    std::string refusal;
    std::string field;  // the setting the refusal sends the user to
  };
  const std::string prefix = "数值设置无效：";
  const std::vector<Case> cases = {
      {"martingale exchange without account",
       [](SettingsForm& f, FakeTargets&) { f.values["martingale_venue"] = "exchange"; },
       "马丁执行场所选择交易所时，必须选择交易所账户并填写交易所品种", "martingale_exchange_account_id"},
      {"martingale exchange in EA mode",
       [](SettingsForm& f, FakeTargets& t) {
         t.ladder_catalog = {"BTCUSDT"};
         f.values["martingale_venue"] = "exchange";
         f.values["martingale_exchange_account_id"] = "acc1";
         f.values["martingale_exchange_symbol"] = "btcusdt";
         f.values["martingale_execution_mode"] = "ea";
       },
       "币圈交易所仅支持 AI挂单模式，不能保存 EA挂单模式；请改为 AI挂单模式后再保存", "martingale_execution_mode"},
      {"martingale mode change while the exchange martingale engine trades",
       [](SettingsForm& f, FakeTargets& t) {
         f.values["martingale_execution_mode"] = "ea";
         t.flags.exchange_martingale_on = true;
       },
       "马丁交易所智能交易运行中，关闭后才能修改场所或品种", ""},
      {"trader venue change while the MT5 martingale engine trades",
       [](SettingsForm& f, FakeTargets& t) {
         f.values["pure_ai_venue"] = "exchange";
         t.flags.mt5_martingale_on = true;
       },
       "请先关闭交易员模式智能交易，再切换执行场所、账户或品种", ""},
      {"MT5 symbol change while the hybrid engine trades",
       [](SettingsForm& f, FakeTargets& t) {
         f.values["trading_symbol"] = "EURUSD";
         t.flags.hybrid_on = true;
       },
       "请先关闭马丁、交易员和混合模式智能交易，再切换MT5品种", ""},
      {"MT5 symbol change with an open order",
       [](SettingsForm& f, FakeTargets& t) {
         f.values["trading_symbol"] = "EURUSD";
         t.bridge.orders = 1;
       },
       "MT5仍有仓位或挂单，必须全部结束后才能切换品种", ""},
      {"MT5 symbol change with a slash",
       [](SettingsForm& f, FakeTargets&) { f.values["trading_symbol"] = "EUR/USD"; },
       "交易品种名称不合法；请填写MT5市场报价中显示的完整品种名", "trading_symbol"},
      {"exchange account without a loaded catalogue",
       [](SettingsForm& f, FakeTargets&) {
         f.values["pure_ai_venue"] = "exchange";
         f.values["pure_ai_exchange_account_id"] = "acc1";
         f.values["pure_ai_exchange_symbol"] = "sol";
       },
       "交易所品种目录尚未加载，请先点击“刷新品种”；刷新会在后台完成，完成后再保存设置", "pure_ai_exchange_symbol"},
      {"symbol outside the catalogue",
       [](SettingsForm& f, FakeTargets& t) {
         t.catalog = {"BTCUSDT", "SOLUSDT"};
         f.values["pure_ai_venue"] = "exchange";
         f.values["pure_ai_exchange_account_id"] = "acc1";
         f.values["pure_ai_exchange_symbol"] = "doge";
       },
       "交易品种不存在或不属于当前永续合约目录：DOGE。可输入 SOL、SAND 等简称后从列表选择。", "pure_ai_exchange_symbol"},
      {"trader account change while the engine holds our trade on the bound one",
       [](SettingsForm& f, FakeTargets& t) {
         t.catalog = {"BTCUSDT", "SOLUSDT"};
         t.trader_refusal = "交易员模式 · 交易所在 BINANCE 账户 acc0 的 ETHUSDT 上仍有本软件的持仓，请先结束这笔交易再切换账户或品种";
         f.values["pure_ai_venue"] = "exchange";
         f.values["pure_ai_exchange_account_id"] = "acc1";
         f.values["pure_ai_exchange_symbol"] = "sol";
       },
       "交易员模式 · 交易所在 BINANCE 账户 acc0 的 ETHUSDT 上仍有本软件的持仓，请先结束这笔交易再切换账户或品种",
       "pure_ai_exchange_account_id"},
      {"ladder symbol change while its plan lives on the bound one",
       [](SettingsForm& f, FakeTargets& t) {
         t.ladder_refusal = "马丁模式 · 交易所在账户 acc1 的 ETHUSDT 上仍有本软件的挂单梯队（LONG 3层）";
         t.ladder_catalog = {"BTCUSDT", "ETHUSDT"};
         f.values["martingale_venue"] = "exchange";
         f.values["martingale_exchange_account_id"] = "acc1";
         f.values["martingale_exchange_symbol"] = "btcusdt";
       },
       "马丁模式 · 交易所在账户 acc1 的 ETHUSDT 上仍有本软件的挂单梯队（LONG 3层）", "martingale_exchange_account_id"},
      {"trader symbol left empty",
       [](SettingsForm& f, FakeTargets& t) {
         t.catalog = {"BTCUSDT", "SOLUSDT"};
         f.values["pure_ai_venue"] = "exchange";
         f.values["pure_ai_exchange_account_id"] = "acc1";
         f.values["pure_ai_exchange_symbol"] = " ";
       },
       "请输入交易品种", "pure_ai_exchange_symbol"},
      {"ladder symbol outside its catalogue",
       [](SettingsForm& f, FakeTargets& t) {
         t.catalog = {"NOSUCHUSDT"};  // the trader's catalogue does not count for the ladder
         t.ladder_catalog = {"BTCUSDT", "ETHUSDT"};
         f.values["martingale_venue"] = "exchange";
         f.values["martingale_exchange_account_id"] = "acc1";
         f.values["martingale_exchange_symbol"] = "nosuchusdt";
       },
       "交易品种不存在或不属于当前永续合约目录：NOSUCHUSDT。可输入 SOL、SAND 等简称后从列表选择。",
       "martingale_exchange_symbol"},
      {"ladder account without a loaded catalogue",
       [](SettingsForm& f, FakeTargets&) {
         f.values["martingale_venue"] = "exchange";
         f.values["martingale_exchange_account_id"] = "acc1";
         f.values["martingale_exchange_symbol"] = "btcusdt";
       },
       "交易所品种目录尚未加载，请先点击“刷新品种”；刷新会在后台完成，完成后再保存设置", "martingale_exchange_symbol"},
      {"exchange venue without an account",
       [](SettingsForm& f, FakeTargets&) {
         f.values["pure_ai_venue"] = "exchange";
         f.values["pure_ai_exchange_symbol"] = "BTCUSDT";
       },
       prefix + "选择币圈交易所时必须选择账户和交易品种", "pure_ai_exchange_account_id"},
      {"a decimal in a whole-number field",
       [](SettingsForm& f, FakeTargets&) { f.values["martingale_ai_max_pending_per_side"] = "5.0"; },
       prefix + "必须是整数：'5.0'", "martingale_ai_max_pending_per_side"},
      {"text that is no number",
       [](SettingsForm& f, FakeTargets&) { f.values["pure_ai_fixed_volume"] = "abc"; },
       prefix + "无法识别的数字：'abc'", "pure_ai_fixed_volume"},
      {"nan in a volume",
       [](SettingsForm& f, FakeTargets&) { f.values["pure_ai_fixed_volume"] = "nan"; },
       prefix + "必须是有限数字：'nan'", "pure_ai_fixed_volume"},
      {"infinity in a risk line",
       [](SettingsForm& f, FakeTargets&) { f.values["high_drawdown_safe_exit"] = "inf"; },
       prefix + "必须是有限数字：'inf'", "high_drawdown_safe_exit"},
      {"equal hours",
       [](SettingsForm& f, FakeTargets&) {
         f.values["trading_start_hour_beijing"] = "8";
         f.values["trading_end_hour_beijing"] = "8";
       },
       prefix + "交易开始和结束小时必须为0到23，且不能相同", "trading_end_hour_beijing"},
      {"AI4 probabilities not falling",
       [](SettingsForm& f, FakeTargets&) { f.values["ai4_expand_1_probability"] = "50"; },
       prefix + "AI4概率必须逐级降低，二级浮亏必须不小于一级", "ai4_recovery_probability"},
      {"AI4 level-2 loss below level 1",
       [](SettingsForm& f, FakeTargets&) { f.values["ai4_expand_2_loss"] = "40"; },
       prefix + "AI4概率必须逐级降低，二级浮亏必须不小于一级", "ai4_expand_2_loss"},
      {"hybrid hold beyond a day",
       [](SettingsForm& f, FakeTargets&) { f.values["hybrid_regime_min_hold_minutes"] = "1441"; },
       prefix + "混合模式状态保持和转换等待必须在0到1440分钟之间", "hybrid_regime_min_hold_minutes"},
      {"fee above 5 %",
       [](SettingsForm& f, FakeTargets&) { f.values["pure_ai_exchange_taker_fee_pct"] = "5.1"; },
       prefix + "交易所手续费必须为0%-5%", "pure_ai_exchange_taker_fee_pct"},
      {"missing fields",
       [](SettingsForm& f, FakeTargets&) {
         f.values["account_currency"] = " ";
         f.api_key = "";
       },
       "请填写：账户货币、AI API Key", "account_currency"},
      {"program path that does not exist",
       [](SettingsForm& f, FakeTargets&) { f.values["mt5_executable"] = "\"/no/such/terminal64.exe\""; },
       "MT5程序路径不存在，请选择 terminal64.exe", "mt5_executable"},
      {"plain http to a remote host",
       [](SettingsForm& f, FakeTargets&) { f.base_url = "http://api.example.com"; },
       "AI API地址必须使用 HTTPS（本机接口除外）", "base_url"},
      {"a host that only starts with localhost",
       [](SettingsForm& f, FakeTargets&) { f.base_url = "http://localhost.evil.example/v1"; },
       "AI API地址必须使用 HTTPS（本机接口除外）", "base_url"},
      {"a per-role address over plain http",
       [](SettingsForm& f, FakeTargets&) {
         f.per_role_enabled = true;
         f.per_role_providers["ai2"] = {{"model", "m"}, {"base_url", "http://10.0.0.2:8000"}, {"api_key", "k"}};
       },
       "AI2：AI API地址必须使用 HTTPS（本机接口除外）", ""},
      {"a chat id without a token",
       [](SettingsForm& f, FakeTargets&) { f.telegram_chat_id = "42"; },
       "已填写 Telegram 用户信息，请同时填写 Bot Token；不使用时请全部留空", "BotToken"},
  };
  const std::string config_before = foundation::read_file_bytes(config_path());
  const auto settings_before = shared_->snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsForm saved_form = form_;
    FakeTargets saved_targets = targets_;
    c.change(form_, targets_);
    const SaveResult result = save();
    EXPECT_FALSE(result.saved);
    EXPECT_EQ(result.refusal, c.refusal);
    EXPECT_EQ(result.field, c.field);
    EXPECT_EQ(foundation::read_file_bytes(config_path()), config_before);
    EXPECT_FALSE(fs::exists(provider_path()));
    EXPECT_EQ(shared_->snapshot(), settings_before);
    EXPECT_EQ(targets_.reconfigured, 0);
    form_ = saved_form;
    targets_ = saved_targets;
  }
}

TEST_F(SettingsSaveTest, ValuesAreNormalisedAndCorrected) {
  struct Case {
    const char* key;
    const char* typed;
    Json saved;
    const char* detail;
  };
  const std::vector<Case> cases = {
      {"pure_ai_min_reward_risk", "2:1", 2.0, ""},
      {"pure_ai_min_reward_risk", "1：3", 1.0, ""},
      {"pure_ai_min_reward_risk", "many", 1.0, "自动纠正：最低盈亏比格式无法识别，已使用1:1"},
      {"pure_ai_min_reward_risk", "20", 1.0, "自动纠正：最低盈亏比明显不合理，已使用1:1"},
      {"high_drawdown_safe_exit", "-100", 100.0, ""},
      {"exit_max_floating_loss", "5", 5.0, ""},
      {"hybrid_regime_min_hold_minutes", "2.5", 2, ""},
      {"hybrid_regime_min_hold_minutes", "3.5", 4, ""},
      {"account_currency", " usd ", "USD", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.typed);
    SettingsForm form = form_;
    form.values[c.key] = c.typed;
    const auto current = shared_->snapshot();
    const Validation v = validate_settings(form, {.current = current.get()});
    ASSERT_TRUE(v.settings) << v.refusal;
    EXPECT_EQ(v.settings->config_keys[c.key], c.saved);
    const std::string detail =
        v.settings->notes.empty() ? "" : "自动纠正：" + v.settings->notes.front();
    EXPECT_EQ(detail, c.detail);
  }
  SettingsForm form = form_;
  form.values["pure_ai_trade_frequency"] = "high";
  form.values["pure_ai_timeframe_profile"] = "swing";
  form.telegram_token = " t0k ";
  form.telegram_username = "@@bob";
  const auto current = shared_->snapshot();
  const Validation v = validate_settings(form, {.current = current.get()});
  ASSERT_TRUE(v.settings) << v.refusal;
  EXPECT_EQ(v.settings->config_keys["pure_ai_maximum_entries_per_hour"], 10);
  EXPECT_EQ(v.settings->config_keys["pure_ai_maximum_holding_minutes"], 1440);
  EXPECT_EQ(v.settings->config_keys.size(), 63u);
  EXPECT_EQ(v.settings->telegram, (Json{{"BotToken", "t0k"}, {"AllowedUsername", "bob"}, {"AllowedChatId", ""}}));
  EXPECT_EQ(v.settings->provider_common["base_url"], "https://api.example.com/v1");
}

TEST_F(SettingsSaveTest, SuccessWritesThreeFilesPublishesThenReconfigures) {
  form_.values["trading_symbol"] = "xauusdc";  // only the case: no symbol checks, new form kept
  form_.values["pure_ai_timeframe_profile"] = "swing";
  form_.values["martingale_ai_start_volume"] = "0.02";
  form_.base_url = "http://127.0.0.1:9000/";
  form_.telegram_token = "tok";
  foundation::save_secret_json(provider_path(), Json{{"extra", 1}, {"provider", "not an object"}}, protector_);

  const SaveResult result = save();
  ASSERT_TRUE(result.saved) << result.refusal;
  EXPECT_EQ(result.message_line, "设置已保存：xauusdc / USC / 安全退出目标 -10");
  EXPECT_EQ(result.success_text, "设置已经保存。新的市场参数将在下一次分析时使用。");
  EXPECT_EQ(targets_.bridge_reads, 0);

  const Json config = foundation::read_json_file(config_path());
  EXPECT_EQ(config["keep_me"], 7);
  EXPECT_EQ(config["trading_symbol"], "xauusdc");
  EXPECT_EQ(config["pure_ai_maximum_holding_minutes"], 1440);
  const Json provider = foundation::load_secret_json(provider_path(), Json::object(), protector_);
  EXPECT_EQ(provider["extra"], 1);
  EXPECT_EQ(provider["provider"], (Json{{"model", "m1"}, {"base_url", "http://127.0.0.1:9000"},
                                        {"api_key", "sk-test"}, {"name", "自动识别"},
                                        {"api_format", "auto"}, {"advanced", Json::object()}}));
  EXPECT_EQ(foundation::load_secret_json(telegram_path(), Json::object(), protector_)["BotToken"], "tok");

  const auto now = shared_->snapshot();
  EXPECT_EQ(now->martingale_ai_start_volume, 0.02);
  EXPECT_EQ(now->pure_ai_timeframe_profile, "swing");
  EXPECT_EQ(targets_.switches, std::vector<std::string>{"mt5/swing"});
  ASSERT_EQ(targets_.reconfigured, 1);
  EXPECT_EQ(targets_.last_saved, *now);
  EXPECT_TRUE(targets_.last_changes.timeframe_profile);
  EXPECT_FALSE(targets_.last_changes.mt5_symbol);
}

TEST_F(SettingsSaveTest, ExchangeOnlySaveNeedsNoMt5) {
  targets_.catalog = {"BTCUSDT", "SOLUSDT"};
  for (const char* key : {"mt5_executable", "mt5_data_dir", "trading_symbol", "account_currency"}) {
    form_.values[key] = "";
  }
  form_.values["pure_ai_venue"] = "exchange";
  form_.values["pure_ai_exchange_account_id"] = "acc1";
  form_.values["pure_ai_exchange_symbol"] = "sol";
  const SaveResult result = save();
  ASSERT_TRUE(result.saved) << result.refusal;
  EXPECT_EQ(result.message_line, "设置已保存：币圈交易所 / SOLUSDT；MT5未配置时相关功能保持不可用");
  EXPECT_EQ(shared_->snapshot()->pure_ai_exchange_symbol, "SOLUSDT");
  EXPECT_TRUE(targets_.last_changes.trader_binding);
}

// With the ladder on an exchange, the exchange-only text names the venues and
// leaves only the MT5 trader waiting for MT5.
TEST(SettingsSaveText, TheExchangeOnlySuccessNamesTheLaddersVenue) {
  struct Case {
    std::string trader, ladder;
    bool ladder_on_exchange;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"binance", "binance", false,
       "交易所设置已经保存。无需安装MT5即可使用交易员模式的币圈交易；马丁模式和交易员模式-MT5会保持不可用，直到以后配置MT5。"},
      {"binance", "okx", true,
       "交易所设置已经保存。无需安装MT5即可使用交易员模式（BINANCE）和马丁模式（OKX）的币圈交易；交易员模式-MT5会保持不可用，直到以后配置MT5。"},
      {"", "", true,
       "交易所设置已经保存。无需安装MT5即可使用交易员模式和马丁模式的币圈交易；交易员模式-MT5会保持不可用，直到以后配置MT5。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trader + "/" + c.ladder);
    EXPECT_EQ(exchange_only_success_text(c.trader, c.ladder, c.ladder_on_exchange), c.text);
  }
}

// The saved account and symbol were checked against the catalogue when they
// were saved: a save that keeps them (a Telegram change, offline) needs no
// catalogue and asks no engine about a rebind. The trader's section and the
// ladder's are checked alike, each against its own catalogue.
TEST_F(SettingsSaveTest, AnUnchangedExchangeChoiceNeedsNoCatalogue) {
  struct Section {
    const char* name;
    const char* venue;
    const char* account;
    const char* symbol;
    std::vector<std::string> FakeTargets::*catalog;
    const char* rebind;
  };
  const std::vector<Section> sections = {
      {"trader", "pure_ai_venue", "pure_ai_exchange_account_id", "pure_ai_exchange_symbol", &FakeTargets::catalog,
       "trader/acc1/BTCUSDT"},
      {"ladder", "martingale_venue", "martingale_exchange_account_id", "martingale_exchange_symbol",
       &FakeTargets::ladder_catalog, "ladder/acc1/BTCUSDT"},
  };
  const auto before = shared_->snapshot();
  for (const Section& section : sections) {
    SCOPED_TRACE(section.name);
    shared_ = std::make_unique<foundation::SharedConfig>(*before);
    targets_ = FakeTargets{};
    shared_->update([&](foundation::Config& c) {
      c.set(section.venue, "exchange");
      c.set(section.account, "acc1");
      c.set(section.symbol, "SOLUSDT");
    });
    form_ = form_of(*shared_->snapshot());
    form_.values[section.symbol] = "solusdt";
    form_.telegram_token = "tok";
    const SaveResult result = save();
    ASSERT_TRUE(result.saved) << result.refusal;
    EXPECT_EQ(shared_->snapshot()->to_json()[section.symbol], "SOLUSDT");
    EXPECT_FALSE(targets_.last_changes.trader_exchange);
    EXPECT_FALSE(targets_.last_changes.ladder_exchange);
    EXPECT_TRUE(targets_.rebind_asks.empty());

    // A changed symbol still needs the catalogue, and asks the engine first;
    // the typed short name becomes the catalogue's instrument.
    form_.values[section.symbol] = "btc";
    const SaveResult unloaded = save();
    EXPECT_EQ(unloaded.refusal, "交易所品种目录尚未加载，请先点击“刷新品种”；刷新会在后台完成，完成后再保存设置");
    EXPECT_EQ(unloaded.field, section.symbol);
    targets_.*section.catalog = {"BTCUSDC", "BTCUSDT", "SOLUSDT"};
    ASSERT_TRUE(save().saved);
    EXPECT_EQ(shared_->snapshot()->to_json()[section.symbol], "BTCUSDT");
    EXPECT_EQ(targets_.rebind_asks, std::vector<std::string>{section.rebind});
  }
}

// The window runs the profile switch on a worker between the writes and the
// publish: until then the files hold the new values and the settings in use
// the old ones; a refusal puts the files back.
TEST_F(SettingsSaveTest, TheEngineStepRunsBetweenTheWritesAndThePublish) {
  const std::string config_before = foundation::read_file_bytes(config_path());
  form_.values["pure_ai_timeframe_profile"] = "swing";
  SettingsSaver saver(*shared_, targets_, files());
  auto staged = saver.stage(form_);
  ASSERT_TRUE(std::holds_alternative<StagedSave>(staged));
  const StagedSave& ready = std::get<StagedSave>(staged);
  EXPECT_TRUE(SettingsSaver::needs_engine_step(ready));
  EXPECT_EQ(foundation::read_json_file(config_path())["pure_ai_timeframe_profile"], "swing");
  EXPECT_EQ(shared_->snapshot()->pure_ai_timeframe_profile, "short");
  EXPECT_EQ(targets_.reconfigured, 0);

  targets_.switch_refusal = "交易所仍有持仓或挂单，请先结束该笔交易再切换时间框架";
  const std::optional<SaveResult> refused = saver.engine_step(ready);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->refusal, targets_.switch_refusal);
  EXPECT_EQ(foundation::read_file_bytes(config_path()), config_before);
  EXPECT_FALSE(fs::exists(provider_path()));

  targets_.switch_refusal.clear();
  auto again = saver.stage(form_);
  ASSERT_TRUE(std::holds_alternative<StagedSave>(again));
  EXPECT_FALSE(saver.engine_step(std::get<StagedSave>(again)).has_value());
  const SaveResult result = saver.publish(std::get<StagedSave>(again));
  ASSERT_TRUE(result.saved);
  EXPECT_EQ(shared_->snapshot()->pure_ai_timeframe_profile, "swing");
  EXPECT_EQ(targets_.reconfigured, 1);
}

TEST_F(SettingsSaveTest, ThirdWriteFailureRestoresEveryFileByteForByte) {
  foundation::save_secret_json(provider_path(), Json{{"provider", {{"model", "old"}}}}, protector_);
  const std::string config_before = foundation::read_file_bytes(config_path());
  const std::string provider_before = foundation::read_file_bytes(provider_path());
  const auto settings_before = shared_->snapshot();
  form_.values["martingale_ai_start_volume"] = "0.05";
  form_.values["pure_ai_timeframe_profile"] = "swing";

  SettingsFiles f = files();
  int writes = 0;
  f.write_secret = [&](const fs::path& path, const Json& value) {
    if (++writes == 2) throw foundation::SecretStoreError("磁盘已满");
    foundation::save_secret_json(path, value, protector_);
  };
  const SaveResult result = save(std::move(f));
  EXPECT_FALSE(result.saved);
  EXPECT_EQ(result.refusal.rfind("保存失败：", 0), 0u) << result.refusal;
  EXPECT_EQ(foundation::read_file_bytes(config_path()), config_before);
  EXPECT_EQ(foundation::read_file_bytes(provider_path()), provider_before);
  EXPECT_FALSE(fs::exists(telegram_path()));
  EXPECT_EQ(shared_->snapshot(), settings_before);
  EXPECT_TRUE(targets_.switches.empty());
  EXPECT_EQ(targets_.reconfigured, 0);
}

TEST_F(SettingsSaveTest, EngineRefusingTheProfileRollsTheFilesBack) {
  const std::string config_before = foundation::read_file_bytes(config_path());
  targets_.switch_refusal = "交易员模式仍有持仓或挂单，请先结束该笔交易再切换时间框架";
  form_.values["pure_ai_timeframe_profile"] = "scalp";
  const SaveResult result = save();
  EXPECT_FALSE(result.saved);
  EXPECT_EQ(result.refusal, targets_.switch_refusal);
  EXPECT_EQ(foundation::read_file_bytes(config_path()), config_before);
  EXPECT_FALSE(fs::exists(provider_path()));
  EXPECT_FALSE(fs::exists(telegram_path()));
  EXPECT_EQ(shared_->snapshot()->pure_ai_timeframe_profile, "short");
  EXPECT_EQ(targets_.reconfigured, 0);
}

TEST_F(SettingsSaveTest, UnreadableProviderFileRefusesBeforeWriting) {
  testing::write_text(provider_path(), "{not json");
  const std::string config_before = foundation::read_file_bytes(config_path());
  const SaveResult result = save();
  EXPECT_FALSE(result.saved);
  EXPECT_EQ(result.refusal.rfind("无法读取现有配置：", 0), 0u) << result.refusal;
  EXPECT_EQ(foundation::read_file_bytes(config_path()), config_before);
}

}  // namespace
}  // namespace qv::operator_ui
