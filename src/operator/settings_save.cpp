#include "operator/settings_save.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "foundation/atomic_file.h"
#include "foundation/errors.h"
#include "foundation/files.h"
#include "foundation/numbers.h"
#include "foundation/provider_settings.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "operator/settings_address.h"
#include "operator/settings_mt5.h"
#include "venues/exchange_catalog.h"

namespace qv::operator_ui {
namespace fs = std::filesystem;

namespace {

// The message and the setting the user has to change, when one field is at fault.
struct Refusal {
  std::string message;
  std::string field;
};
[[noreturn]] void refuse(std::string message, std::string field = {}) {
  throw Refusal{std::move(message), std::move(field)};
}
[[noreturn]] void refuse_value(const std::string& reason, std::string field = {}) {
  refuse("数值设置无效：" + reason, std::move(field));
}

class FormReader {
 public:
  explicit FormReader(const Json& values) : values_(values) {}
  std::string text(const char* key) const {
    return foundation::to_trimmed_text(foundation::field(values_, key));
  }
  bool flag(const char* key) const { return foundation::is_json_true(foundation::field(values_, key)); }
  std::string code(const char* key, std::initializer_list<const char*> allowed,
                   const char* fallback) const {
    const std::string value = foundation::ascii_lower(text(key));
    for (const char* a : allowed) {
      if (value == a) return value;
    }
    return fallback;
  }
  // Any decimal number; nan and infinities are refused in every field.
  double number(const char* key) const {
    const std::string typed = text(key);
    const std::optional<double> value = foundation::read_number(Json(typed));
    if (!value) refuse_value(fmt::format("无法识别的数字：'{}'", typed), key);
    if (!std::isfinite(*value)) refuse_value(fmt::format("必须是有限数字：'{}'", typed), key);
    return *value;
  }
  // Only whole-number text: "5.0" is refused like any other non-integer.
  long long whole(const char* key) const {
    const std::string typed = text(key);
    std::size_t i = (!typed.empty() && (typed[0] == '+' || typed[0] == '-')) ? 1 : 0;
    bool digits = i < typed.size() && typed.size() - i <= 18;
    for (std::size_t j = i; j < typed.size(); ++j) digits = digits && typed[j] >= '0' && typed[j] <= '9';
    if (!digits) refuse_value(fmt::format("必须是整数：'{}'", typed), key);
    return std::stoll(typed);
  }

 private:
  const Json& values_;
};

bool in_range(double v, double lo, double hi) { return v >= lo && v <= hi; }

// The setting of the first check that fails, for a refusal that covers several.
const char* first_failing(std::initializer_list<std::pair<bool, const char*>> checks) {
  for (const auto& [ok, key] : checks) {
    if (!ok) return key;
  }
  return "";
}

long long holding_minutes(const std::string& profile) {
  if (profile == "scalp") return 360;
  if (profile == "swing") return 1440;
  if (profile == "position") return 4320;
  return 720;
}
long long entries_per_hour(const std::string& frequency) {
  if (frequency == "low") return 3;
  if (frequency == "high") return 10;
  if (frequency == "every_analysis") return 12;
  return 5;
}

// What the form chose: its texts and codes, before any number is read.
struct FormChoices {
  std::string mt5_executable, mt5_data_dir, mt5_symbol, currency, base_url;
  std::string sizing, profile, frequency;
  std::string trader_venue, trader_account, trader_symbol;
  std::string mg_mode, mg_venue, mg_account, mg_symbol, mg_direction, mg_frequency;
  std::string hybrid_frequency;
  bool exchange_only() const { return trader_venue == "exchange"; }
};

// The form's numbers, read in the order their refusals are reported.
struct FormNumbers {
  double exit_loss, high_drawdown, max_volume;
  long long start_hour, end_hour;
  double recovery, p1, loss1, p2, loss2;
  double fixed_volume, max_risk, market_conf, pending_conf, stop_conf, reward_risk, maker_fee, taker_fee;
  long long max_positions;
  double mg_start, mg_multiplier;
  long long mg_layers;
  double mg_target, hy_volume;
  long long hy_layers;
  double hy_hold, hy_wait, hy_risk, hy_stop, hy_target;
};

// The AI provider as the form gives it, checked.
struct ProviderChoice {
  std::string api_key, model, address;
  Json advanced = Json::object();
};

bool is_one_of(const std::string& v, std::initializer_list<const char*> set) {
  for (const char* s : set) {
    if (v == s) return true;
  }
  return false;
}

FormChoices read_choices(const SettingsForm& form, const FormReader& in) {
  FormChoices c;
  c.mt5_executable = path_field_text(in.text("mt5_executable"));
  c.mt5_data_dir = path_field_text(in.text("mt5_data_dir"));
  c.mt5_symbol = in.text("trading_symbol");
  c.currency = foundation::to_upper(in.text("account_currency"));
  c.base_url = foundation::trim(form.base_url);
  while (!c.base_url.empty() && c.base_url.back() == '/') c.base_url.pop_back();

  c.sizing = in.code("pure_ai_sizing_mode", {"fixed", "auto"}, "fixed");
  c.profile = in.code("pure_ai_timeframe_profile", {"scalp", "short", "swing", "position"}, "short");
  c.frequency = in.code("pure_ai_trade_frequency", {"low", "medium", "high", "every_analysis"}, "medium");
  c.trader_venue = in.code("pure_ai_venue", {"mt5", "exchange"}, "mt5");
  c.trader_account = in.text("pure_ai_exchange_account_id");
  c.trader_symbol = foundation::to_upper(in.text("pure_ai_exchange_symbol"));
  c.mg_mode = in.code("martingale_execution_mode", {"ai_pending", "ea"}, "ai_pending");
  c.mg_venue = in.code("martingale_venue", {"mt5", "exchange"}, "mt5");
  c.mg_account = in.text("martingale_exchange_account_id");
  c.mg_symbol = foundation::to_upper(in.text("martingale_exchange_symbol"));
  c.mg_direction = in.code("martingale_ai_direction_mode", {"one_way", "two_way"}, "one_way");
  c.mg_frequency = foundation::ascii_lower(in.text("martingale_ai_trade_frequency"));
  c.hybrid_frequency = foundation::ascii_lower(in.text("hybrid_trade_frequency"));
  return c;
}

// One exchange section's symbol checked against its catalogue and turned into
// the instrument it names. The catalogue is needed only for an account or a
// symbol that changes: the saved pair was checked when it was saved.
std::string resolved_exchange_symbol(const std::string& account, const std::string& symbol,
                                     const std::string& saved_account, const std::string& saved_symbol,
                                     const std::vector<std::string>& catalog, const char* field) {
  if (!account.empty() && foundation::trim(symbol).empty()) refuse("请输入交易品种", field);
  const bool unchanged = account == foundation::trim(saved_account) &&
                         foundation::to_upper(foundation::trim(symbol)) ==
                             foundation::to_upper(foundation::trim(saved_symbol));
  if (unchanged && catalog.empty()) return symbol;
  if (!account.empty() && catalog.empty()) {
    refuse("交易所品种目录尚未加载，请先点击“刷新品种”；刷新会在后台完成，完成后再保存设置", field);
  }
  const std::string resolved = venues::resolve_symbol(catalog, symbol);
  if (!catalog.empty() && std::find(catalog.begin(), catalog.end(), resolved) == catalog.end()) {
    refuse("交易品种不存在或不属于当前永续合约目录：" + resolved + "。可输入 SOL、SAND 等简称后从列表选择。", field);
  }
  return resolved;
}

// The exchange venues need an account and a symbol; each section's symbol is
// resolved against that section's catalogue, the ladder's as the trader's.
void resolve_exchange_symbols(FormChoices& c, const ValidationContext& ctx) {
  const foundation::Config& cur = *ctx.current;
  if (c.mg_venue == "exchange") {
    if (c.mg_account.empty() || c.mg_symbol.empty()) {
      refuse("马丁执行场所选择交易所时，必须选择交易所账户并填写交易所品种",
             c.mg_account.empty() ? "martingale_exchange_account_id" : "martingale_exchange_symbol");
    }
    c.mg_symbol = resolved_exchange_symbol(c.mg_account, c.mg_symbol, cur.martingale_exchange_account_id,
                                           cur.martingale_exchange_symbol, ctx.martingale_catalog,
                                           "martingale_exchange_symbol");
  }
  if (c.exchange_only()) {
    c.trader_symbol = resolved_exchange_symbol(c.trader_account, c.trader_symbol, cur.pure_ai_exchange_account_id,
                                               cur.pure_ai_exchange_symbol, ctx.trader_catalog,
                                               "pure_ai_exchange_symbol");
  }
}

SettingsChanges binding_changes(const FormChoices& c, const foundation::Config& cur) {
  SettingsChanges ch;
  ch.trader_binding = c.trader_venue != cur.pure_ai_venue || c.trader_account != cur.pure_ai_exchange_account_id ||
                      c.trader_symbol != foundation::to_upper(cur.pure_ai_exchange_symbol);
  ch.martingale_binding = c.mg_venue != cur.martingale_venue || c.mg_account != cur.martingale_exchange_account_id ||
                          c.mg_symbol != foundation::to_upper(cur.martingale_exchange_symbol) ||
                          c.mg_mode != cur.martingale_execution_mode;
  ch.timeframe_profile = c.profile != cur.pure_ai_timeframe_profile;
  ch.trade_frequency = c.frequency != cur.pure_ai_trade_frequency;
  ch.mt5_symbol = foundation::casefold(c.mt5_symbol) != foundation::casefold(cur.trading_symbol);
  ch.trader_exchange = c.trader_account != foundation::trim(cur.pure_ai_exchange_account_id) ||
                       foundation::trim(c.trader_symbol) != foundation::to_upper(foundation::trim(cur.pure_ai_exchange_symbol));
  ch.ladder_exchange = c.mg_account != foundation::trim(cur.martingale_exchange_account_id) ||
                       c.mg_symbol != foundation::to_upper(foundation::trim(cur.martingale_exchange_symbol));
  return ch;
}

// An exchange engine that holds a trade of ours on its bound account and
// symbol, or trades, does not move: refused before any file is written, with
// the engine's own reason and the field that moved it.
void check_exchange_rebinds(const SettingsChanges& ch, const FormChoices& c, const ValidationContext& ctx) {
  if (!ctx.rebind_refusal) return;
  const foundation::Config& cur = *ctx.current;
  if (ch.trader_exchange) {
    if (std::string why = ctx.rebind_refusal(false, c.trader_account, c.trader_symbol); !why.empty()) {
      refuse(std::move(why), c.trader_account != foundation::trim(cur.pure_ai_exchange_account_id)
                                 ? "pure_ai_exchange_account_id"
                                 : "pure_ai_exchange_symbol");
    }
  }
  if (ch.ladder_exchange) {
    if (std::string why = ctx.rebind_refusal(true, c.mg_account, c.mg_symbol); !why.empty()) {
      refuse(std::move(why), c.mg_account != foundation::trim(cur.martingale_exchange_account_id)
                                 ? "martingale_exchange_account_id"
                                 : "martingale_exchange_symbol");
    }
  }
}

// A venue, account or symbol moves only under engines that are off, and the
// MT5 symbol only on a flat account the bridge confirms.
void check_rebinds_allowed(const SettingsChanges& ch, const FormChoices& c, const ValidationContext& ctx) {
  const EngineFlags& e = ctx.engines;
  if (ch.trader_binding && (e.mt5_martingale_on || e.mt5_trader_on || e.exchange_trader_on)) {
    refuse("请先关闭交易员模式智能交易，再切换执行场所、账户或品种");
  }
  if (ch.martingale_binding && e.mt5_martingale_on) refuse("请先关闭马丁模式智能交易，再切换执行场所或挂单模式");
  // The running exchange ladder refuses in its own words, before any file is
  // written (its own reconfiguration would refuse only after the save).
  if (ch.martingale_binding && e.exchange_martingale_on) refuse("马丁交易所智能交易运行中，关闭后才能修改场所或品种");
  check_exchange_rebinds(ch, c, ctx);
  if (!ch.mt5_symbol || c.exchange_only()) return;
  const BridgeView bridge = ctx.bridge ? ctx.bridge() : BridgeView{};
  if (e.mt5_martingale_on || e.mt5_trader_on || e.hybrid_on) {
    refuse("请先关闭马丁、交易员和混合模式智能交易，再切换MT5品种");
  }
  if (bridge.online && (bridge.positions > 0 || bridge.orders > 0)) {
    refuse("MT5仍有仓位或挂单，必须全部结束后才能切换品种");
  }
  if (!bridge.online) {
    refuse("切换MT5品种时请先打开MT5和桥接服务，让软件确认当前账户；确认后仍需保持空仓、无挂单");
  }
  if (!c.mt5_symbol.empty() && !acceptable_symbol(c.mt5_symbol)) {
    refuse("交易品种名称不合法；请填写MT5市场报价中显示的完整品种名", "trading_symbol");
  }
}

FormNumbers read_numbers(const FormReader& in, std::vector<std::string>& notes) {
  FormNumbers n;
  n.exit_loss = in.number("exit_max_floating_loss");
  n.high_drawdown = std::fabs(in.number("high_drawdown_safe_exit"));
  n.max_volume = in.number("max_single_position_volume_safe_exit");
  n.start_hour = in.whole("trading_start_hour_beijing");
  n.end_hour = in.whole("trading_end_hour_beijing");
  n.recovery = in.number("ai4_recovery_probability");
  n.p1 = in.number("ai4_expand_1_probability");
  n.loss1 = std::fabs(in.number("ai4_expand_1_loss"));
  n.p2 = in.number("ai4_expand_2_probability");
  n.loss2 = std::fabs(in.number("ai4_expand_2_loss"));
  n.fixed_volume = in.number("pure_ai_fixed_volume");
  n.max_risk = in.number("pure_ai_max_risk_pct");
  n.market_conf = in.number("pure_ai_market_min_confidence");
  n.pending_conf = in.number("pure_ai_pending_min_confidence");
  n.stop_conf = in.number("pure_ai_stop_min_confidence");
  n.reward_risk = read_reward_risk(in.text("pure_ai_min_reward_risk"), notes);
  n.maker_fee = in.number("pure_ai_exchange_maker_fee_pct");
  n.taker_fee = in.number("pure_ai_exchange_taker_fee_pct");
  n.max_positions = in.whole("pure_ai_max_positions");
  n.mg_start = in.number("martingale_ai_start_volume");
  n.mg_multiplier = in.number("martingale_ai_volume_multiplier");
  n.mg_layers = in.whole("martingale_ai_max_pending_per_side");
  n.mg_target = in.number("martingale_ai_single_side_profit_target");
  n.hy_volume = in.number("hybrid_base_volume");
  n.hy_layers = in.whole("hybrid_max_pending_per_side");
  n.hy_hold = in.number("hybrid_regime_min_hold_minutes");
  n.hy_wait = in.number("hybrid_transition_wait_minutes");
  n.hy_risk = in.number("hybrid_max_risk_pct");
  n.hy_stop = in.number("hybrid_martingale_total_stop_loss");
  n.hy_target = in.number("hybrid_martingale_single_side_profit_target");
  return n;
}

void check_martingale_and_hybrid_ranges(const FormChoices& c, const FormNumbers& n) {
  if (!is_one_of(c.mg_frequency, {"low", "medium", "high", "continuous"})) {
    refuse_value("马丁运行频率无效", "martingale_ai_trade_frequency");
  }
  if (!is_one_of(c.hybrid_frequency, {"low", "medium", "high", "continuous"})) {
    refuse_value("混合模式运行频率无效", "hybrid_trade_frequency");
  }
  if (!(n.high_drawdown > 0 && n.max_volume > 0)) {
    refuse_value("风险数值必须大于0", first_failing({{n.high_drawdown > 0, "high_drawdown_safe_exit"},
                                                  {n.max_volume > 0, "max_single_position_volume_safe_exit"}}));
  }
  if (!(n.mg_start > 0 && n.mg_multiplier >= 1 && n.mg_layers >= 1 && n.mg_layers <= 50 && n.mg_target > 0)) {
    refuse_value("AI挂单参数无效：起始手数和盈利目标须大于0，乘数至少1，单边挂单数为1-50",
                 first_failing({{n.mg_start > 0, "martingale_ai_start_volume"},
                                {n.mg_multiplier >= 1, "martingale_ai_volume_multiplier"},
                                {n.mg_layers >= 1 && n.mg_layers <= 50, "martingale_ai_max_pending_per_side"},
                                {n.mg_target > 0, "martingale_ai_single_side_profit_target"}}));
  }
  if (!(n.hy_layers >= 1 && n.hy_layers <= 50)) {
    refuse_value("混合模式每侧最大挂单层数必须为1到50", "hybrid_max_pending_per_side");
  }
  if (!in_range(n.hy_volume, 0.000001, 1000)) {
    refuse_value("混合模式基础手数/数量必须在0.000001到1000之间", "hybrid_base_volume");
  }
  if (!(in_range(n.hy_hold, 0, 1440) && in_range(n.hy_wait, 0, 1440))) {
    refuse_value("混合模式状态保持和转换等待必须在0到1440分钟之间",
                 in_range(n.hy_hold, 0, 1440) ? "hybrid_transition_wait_minutes" : "hybrid_regime_min_hold_minutes");
  }
  if (!(n.hy_risk > 0 && n.hy_risk <= 50)) refuse_value("混合模式单计划最大风险必须在0到50%之间", "hybrid_max_risk_pct");
  if (!(n.hy_stop > 0 && n.hy_stop <= 1000000)) {
    refuse_value("混合模式马丁每侧总止损金额必须在0到1000000之间", "hybrid_martingale_total_stop_loss");
  }
  if (!(n.hy_target > 0 && n.hy_target <= 1000000)) {
    refuse_value("混合模式马丁单边止盈必须在0到1000000之间", "hybrid_martingale_single_side_profit_target");
  }
}

void check_session_and_trader_ranges(const FormChoices& c, const FormNumbers& n) {
  if (!(n.start_hour >= 0 && n.start_hour <= 23 && n.end_hour >= 0 && n.end_hour <= 23 &&
        n.start_hour != n.end_hour)) {
    refuse_value("交易开始和结束小时必须为0到23，且不能相同",
                 n.start_hour >= 0 && n.start_hour <= 23 ? "trading_end_hour_beijing" : "trading_start_hour_beijing");
  }
  if (!(100 >= n.recovery && n.recovery > n.p1 && n.p1 > n.p2 && n.p2 >= 0 && n.loss2 >= n.loss1)) {
    refuse_value("AI4概率必须逐级降低，二级浮亏必须不小于一级",
                 first_failing({{100 >= n.recovery && n.recovery > n.p1, "ai4_recovery_probability"},
                                {n.p1 > n.p2, "ai4_expand_1_probability"},
                                {n.p2 >= 0, "ai4_expand_2_probability"},
                                {n.loss2 >= n.loss1, "ai4_expand_2_loss"}}));
  }
  if (!is_one_of(c.profile, {"scalp", "short", "swing", "position"})) {
    refuse_value("交易员模式交易时间框架无效", "pure_ai_timeframe_profile");
  }
  if (!is_one_of(c.frequency, {"low", "medium", "high", "every_analysis"})) {
    refuse_value("交易员模式交易频率无效", "pure_ai_trade_frequency");
  }
  if (!(n.max_positions >= 1 && n.max_positions <= 5)) refuse_value("最大仓位数必须为1到5", "pure_ai_max_positions");
  if (c.exchange_only() && (c.trader_account.empty() || foundation::trim(c.trader_symbol).empty())) {
    refuse_value("选择币圈交易所时必须选择账户和交易品种",
                 c.trader_account.empty() ? "pure_ai_exchange_account_id" : "pure_ai_exchange_symbol");
  }
  if (!(n.fixed_volume > 0 && in_range(n.max_risk, 0.1, 50) && in_range(n.market_conf, 0, 100) &&
        in_range(n.pending_conf, 0, 100) && in_range(n.stop_conf, 0, 100))) {
    refuse_value("交易员模式固定手数>0、自动风险0.1%-50%、市价、Limit与Stop置信度均为0%-100%",
                 first_failing({{n.fixed_volume > 0, "pure_ai_fixed_volume"},
                                {in_range(n.max_risk, 0.1, 50), "pure_ai_max_risk_pct"},
                                {in_range(n.market_conf, 0, 100), "pure_ai_market_min_confidence"},
                                {in_range(n.pending_conf, 0, 100), "pure_ai_pending_min_confidence"},
                                {in_range(n.stop_conf, 0, 100), "pure_ai_stop_min_confidence"}}));
  }
  if (!(in_range(n.maker_fee, 0, 5) && in_range(n.taker_fee, 0, 5))) {
    refuse_value("交易所手续费必须为0%-5%",
                 in_range(n.maker_fee, 0, 5) ? "pure_ai_exchange_taker_fee_pct" : "pure_ai_exchange_maker_fee_pct");
  }
}

// The fields a save cannot do without, then the MT5 paths they name.
void check_required(const SettingsForm& form, const FormChoices& c, const ProviderChoice& p) {
  std::vector<std::string> missing;
  std::string first_missing;
  auto require = [&](bool filled, const char* name, const char* key) {
    if (filled) return;
    missing.emplace_back(name);
    if (first_missing.empty()) first_missing = key;
  };
  if (!c.exchange_only()) {
    require(!c.mt5_executable.empty(), "MT5程序路径", "mt5_executable");
    require(!c.mt5_data_dir.empty(), "MT5数据目录", "mt5_data_dir");
    require(!c.mt5_symbol.empty(), "交易品种", "trading_symbol");
    require(!c.currency.empty(), "账户货币", "account_currency");
  }
  if (!form.per_role_enabled) {
    require(!p.model.empty(), "AI模型", "model");
    require(!c.base_url.empty(), "AI API地址", "base_url");
    require(!p.api_key.empty(), "AI API Key", "api_key");
  }
  if (!missing.empty()) refuse("请填写：" + foundation::join(missing, "、"), first_missing);

  if (c.exchange_only()) return;
  std::error_code ec;
  if (!fs::is_regular_file(c.mt5_executable, ec)) refuse("MT5程序路径不存在，请选择 terminal64.exe", "mt5_executable");
  if (!fs::is_directory(c.mt5_data_dir, ec) || !fs::is_directory(fs::path(c.mt5_data_dir) / "config", ec)) {
    refuse("MT5数据目录无效，请在MT5中点击 文件→打开数据文件夹，并选择打开后的目录", "mt5_data_dir");
  }
}

// Addresses: parsed, https or a loopback host over http, the per-role ones too.
void check_provider_addresses(const SettingsForm& form, const FormChoices& c, ProviderChoice& p) {
  p.address = c.base_url.empty() ? std::string() : foundation::normalize_base_url(Json(c.base_url));
  if (auto r = ai_address_refusal(p.address)) refuse(*r, "base_url");
  if (!form.per_role_enabled || !form.per_role_providers.is_object()) return;
  for (const char* role : {"ai1", "ai2", "ai3", "ai4", "ai5"}) {
    const Json& entry = foundation::field(form.per_role_providers, role);
    if (!entry.is_object()) continue;
    const std::string role_model = foundation::normalize_provider_value(foundation::field(entry, "model"));
    const std::string role_url = foundation::normalize_base_url(foundation::field(entry, "base_url"));
    const std::string role_key = foundation::normalize_provider_value(foundation::field(entry, "api_key"));
    if (role_model.empty() || role_url.empty() || role_key.empty()) continue;
    if (auto r = ai_address_refusal(role_url, foundation::to_upper(role))) refuse(*r);
    p.advanced[role] = Json{{"model", role_model}, {"base_url", role_url}, {"api_key", role_key},
                            {"name", "自动识别"}, {"api_format", "auto"}};
  }
}

Json checked_telegram(const SettingsForm& form) {
  const std::string token = foundation::trim(form.telegram_token);
  std::string username = foundation::trim(form.telegram_username);
  while (!username.empty() && username.front() == '@') username.erase(0, 1);
  const std::string chat_id = foundation::trim(form.telegram_chat_id);
  if ((!username.empty() || !chat_id.empty()) && token.empty()) {
    refuse("已填写 Telegram 用户信息，请同时填写 Bot Token；不使用时请全部留空", "BotToken");
  }
  return Json{{"BotToken", token}, {"AllowedUsername", username}, {"AllowedChatId", chat_id}};
}

// The settings keys of a checked form, in the order they are stored.
void write_config_keys(Json& k, const FormChoices& c, const FormNumbers& n, const FormReader& in,
                       const foundation::Config& cur) {
  k["trading_symbol"] = c.mt5_symbol;
  k["mt5_executable"] = c.mt5_executable;
  k["mt5_data_dir"] = c.mt5_data_dir;
  k["account_currency"] = c.currency;
  k["exit_max_floating_loss"] = n.exit_loss;
  k["safe_exit_target_signed"] = true;
  k["high_drawdown_safe_exit"] = n.high_drawdown;
  k["max_single_position_volume_safe_exit"] = n.max_volume;
  k["time_constraints_enabled"] = in.flag("time_constraints_enabled");
  k["weekend_filter_enabled"] = in.flag("weekend_filter_enabled");
  k["trading_start_hour_beijing"] = n.start_hour;
  k["trading_end_hour_beijing"] = n.end_hour;
  k["ai4_enabled"] = in.flag("ai4_enabled");
  k["analysis_only"] = cur.analysis_only;
  k["ai4_recovery_probability"] = n.recovery;
  k["ai4_expand_1_probability"] = n.p1;
  k["ai4_expand_1_loss"] = n.loss1;
  k["ai4_expand_2_probability"] = n.p2;
  k["ai4_expand_2_loss"] = n.loss2;
  k["pure_ai_sizing_mode"] = c.sizing;
  k["pure_ai_timeframe_profile"] = c.profile;
  k["pure_ai_trade_frequency"] = c.frequency;
  k["pure_ai_fixed_volume"] = n.fixed_volume;
  k["pure_ai_max_risk_pct"] = n.max_risk;
  k["pure_ai_absolute_max_risk_pct"] = 50.0;
  k["pure_ai_market_min_confidence"] = n.market_conf;
  k["pure_ai_pending_min_confidence"] = n.pending_conf;
  k["pure_ai_stop_min_confidence"] = n.stop_conf;
  k["pure_ai_rule_protection_enabled"] = in.flag("pure_ai_rule_protection_enabled");
  k["pure_ai_min_reward_risk"] = n.reward_risk;
  k["pure_ai_exchange_maker_fee_pct"] = n.maker_fee;
  k["pure_ai_exchange_taker_fee_pct"] = n.taker_fee;
  k["pure_ai_maximum_holding_minutes"] = holding_minutes(c.profile);
  k["pure_ai_frequency_limit_enabled"] = true;
  k["pure_ai_maximum_entries_per_hour"] = entries_per_hour(c.frequency);
  k["pure_ai_multi_position_enabled"] = in.flag("pure_ai_multi_position_enabled");
  k["pure_ai_max_positions"] = n.max_positions;
  k["pure_ai_venue"] = c.trader_venue;
  k["pure_ai_exchange_account_id"] = c.trader_account;
  k["pure_ai_exchange_symbol"] = foundation::to_upper(foundation::trim(c.trader_symbol));
  k["martingale_execution_mode"] = c.mg_mode;
  k["martingale_venue"] = c.mg_venue;
  k["martingale_exchange_account_id"] = c.mg_account;
  k["martingale_exchange_symbol"] = c.mg_symbol;
  k["martingale_ai_start_volume"] = n.mg_start;
  k["martingale_ai_volume_multiplier"] = n.mg_multiplier;
  k["martingale_ai_max_pending_per_side"] = n.mg_layers;
  k["martingale_ai_direction_mode"] = c.mg_direction;
  k["martingale_ai_trade_frequency"] = c.mg_frequency;
  k["martingale_ai_single_side_profit_target"] = n.mg_target;
  k["martingale_ai_stop_enabled"] = in.flag("martingale_ai_stop_enabled");
  k["martingale_ai_trailing_stop_enabled"] = in.flag("martingale_ai_trailing_stop_enabled");
  k["hybrid_trade_frequency"] = c.hybrid_frequency;
  k["hybrid_base_volume"] = n.hy_volume;
  k["hybrid_max_pending_per_side"] = n.hy_layers;
  k["hybrid_regime_min_hold_minutes"] = static_cast<long long>(foundation::round_half_even(n.hy_hold));
  k["hybrid_transition_wait_minutes"] = static_cast<long long>(foundation::round_half_even(n.hy_wait));
  k["hybrid_max_risk_pct"] = n.hy_risk;
  k["hybrid_allow_two_way_martingale"] = in.flag("hybrid_allow_two_way_martingale");
  k["hybrid_prefer_breakout_in_trend"] = in.flag("hybrid_prefer_breakout_in_trend");
  k["hybrid_martingale_total_stop_enabled"] = in.flag("hybrid_martingale_total_stop_enabled");
  k["hybrid_martingale_total_stop_loss"] = n.hy_stop;
  k["hybrid_martingale_single_side_profit_target"] = n.hy_target;
}

// The checks run in the order their refusals are reported: the venues and
// rebinds, the numbers, the required fields, the addresses, Telegram.
ValidatedSettings validate_unguarded(const SettingsForm& form, const ValidationContext& ctx) {
  const foundation::Config& cur = *ctx.current;
  const FormReader in(form.values);
  ValidatedSettings out;
  FormChoices c = read_choices(form, in);
  resolve_exchange_symbols(c, ctx);
  out.changes = binding_changes(c, cur);
  check_rebinds_allowed(out.changes, c, ctx);
  if (c.mg_venue == "exchange" && c.mg_mode == "ea") {
    refuse("币圈交易所仅支持 AI挂单模式，不能保存 EA挂单模式；请改为 AI挂单模式后再保存",
           "martingale_execution_mode");
  }
  const FormNumbers n = read_numbers(in, out.notes);
  check_martingale_and_hybrid_ranges(c, n);
  check_session_and_trader_ranges(c, n);

  ProviderChoice provider;
  provider.api_key = foundation::normalize_provider_value(Json(form.api_key));
  provider.model = foundation::normalize_provider_value(Json(form.model));
  check_required(form, c, provider);
  check_provider_addresses(form, c, provider);
  out.telegram = checked_telegram(form);

  write_config_keys(out.config_keys, c, n, in, cur);
  out.provider_common = Json{{"model", provider.model}, {"base_url", provider.address}, {"api_key", provider.api_key}};
  out.advanced = form.per_role_enabled ? provider.advanced : Json::object();
  out.exchange_only = c.exchange_only();
  out.success_text = out.exchange_only ? exchange_only_success_text(form.trader_exchange, form.martingale_exchange,
                                                                    c.mg_venue == "exchange")
                                       : "设置已经保存。新的市场参数将在下一次分析时使用。";
  return out;
}

RememberedFile remember(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {path, std::nullopt};
  return {path, foundation::read_file_bytes(path)};
}

void restore(const std::vector<RememberedFile>& files) {
  for (const RememberedFile& file : files) {
    try {
      if (file.bytes) {
        foundation::write_file_atomic(file.path, *file.bytes);
      } else {
        std::error_code ec;
        fs::remove(file.path, ec);
        if (ec) throw std::runtime_error(ec.message());
      }
    } catch (const std::exception& e) {
      spdlog::error("Could not roll back settings file {}: {}", file.path.string(), e.what());
    }
  }
}

std::string shortest(double x) { return fmt::format("{:g}", x); }

}  // namespace

double read_reward_risk(const std::string& text, std::vector<std::string>& notes) {
  std::string typed = foundation::replace_all(foundation::trim(text), "：", ":");
  const std::size_t colon = typed.find(':');
  if (colon != std::string::npos) typed = typed.substr(0, colon);
  const std::optional<double> value = foundation::read_finite(Json(foundation::trim(typed)));
  if (!value) {
    notes.emplace_back("最低盈亏比格式无法识别，已使用1:1");
    return 1.0;
  }
  if (!in_range(*value, 0.5, 10)) {
    notes.emplace_back("最低盈亏比明显不合理，已使用1:1");
    return 1.0;
  }
  return *value;
}

Validation validate_settings(const SettingsForm& form, const ValidationContext& context) {
  try {
    return {validate_unguarded(form, context), {}};
  } catch (const Refusal& r) {
    return {std::nullopt, r.message, r.field};
  }
}

SettingsSaver::SettingsSaver(foundation::SharedConfig& shared, SettingsTargets& targets,
                             SettingsFiles files)
    : shared_(shared), targets_(targets), files_(std::move(files)) {
  const foundation::SecretProtector* protector = files_.protector;
  if (!files_.write_config) {
    files_.write_config = [](const fs::path& path, const Json& keys) {
      foundation::update_config_file(path, keys, /*create_if_missing=*/true);
    };
  }
  if (!files_.write_secret) {
    files_.write_secret = [protector](const fs::path& path, const Json& value) {
      if (protector) {
        foundation::save_secret_json(path, value, *protector);
      } else {
        foundation::save_secret_json(path, value);
      }
    };
  }
}

SaveResult SettingsSaver::save(const SettingsForm& form) {
  std::variant<SaveResult, StagedSave> staged = stage(form);
  if (auto* refused = std::get_if<SaveResult>(&staged)) return *refused;
  const StagedSave& ready = std::get<StagedSave>(staged);
  if (std::optional<SaveResult> refused = engine_step(ready)) return *refused;
  return publish(ready);
}

namespace {
SaveResult unexpected_failure(const std::exception& e) {
  spdlog::error("Unexpected settings save failure: {}", e.what());
  return {.refusal = std::string("保存时发生异常：") + e.what()};
}
}  // namespace

std::variant<SaveResult, StagedSave> SettingsSaver::stage(const SettingsForm& form) {
  try {
    return stage_unguarded(form);
  } catch (const std::exception& e) {
    return unexpected_failure(e);
  }
}

std::variant<SaveResult, StagedSave> SettingsSaver::stage_unguarded(const SettingsForm& form) {
  const std::shared_ptr<const foundation::Config> current = shared_.snapshot();
  ValidationContext context{.current = current.get(),
                            .engines = targets_.engine_flags(),
                            .bridge = [this] { return targets_.bridge_view(); },
                            .trader_catalog = targets_.trader_catalog(),
                            .martingale_catalog = targets_.martingale_catalog(),
                            .rebind_refusal = [this](bool ladder, const std::string& account, const std::string& symbol) {
                              return targets_.exchange_rebind_refusal(ladder, account, symbol);
                            }};
  Validation validation = validate_settings(form, context);
  if (!validation.settings) return SaveResult{.refusal = validation.refusal, .field = validation.field};
  StagedSave staged{.settings = std::move(*validation.settings)};
  const ValidatedSettings& v = staged.settings;

  // Read what is there before anything is written.
  Json provider_file;
  try {
    std::error_code ec;
    if (fs::exists(files_.config, ec)) {
      const Json existing = foundation::parse_json(foundation::read_file_bytes(files_.config));
      if (!existing.is_object()) throw foundation::ValueError("config.json必须是JSON对象");
    }
    provider_file = files_.protector ? foundation::load_secret_json(files_.provider, Json::object(), *files_.protector)
                                     : foundation::load_secret_json(files_.provider);
  } catch (const std::exception& e) {
    return SaveResult{.refusal = std::string("无法读取现有配置：") + e.what()};
  }
  if (!provider_file.is_object()) provider_file = Json::object();
  Json& provider = provider_file["provider"];
  if (!provider.is_object()) provider = Json::object();
  provider["model"] = v.provider_common["model"];
  provider["base_url"] = v.provider_common["base_url"];
  provider["api_key"] = v.provider_common["api_key"];
  provider["name"] = "自动识别";
  provider["api_format"] = "auto";
  provider["advanced"] = v.advanced;

  // Every value must fit its field before a file changes, so the publish after
  // the writes cannot fail half-way.
  try {
    foundation::Config trial = *current;
    for (auto it = v.config_keys.begin(); it != v.config_keys.end(); ++it) trial.set(it.key(), it.value());
  } catch (const std::exception& e) {
    return SaveResult{.refusal = std::string("数值设置无效：") + e.what()};
  }

  try {
    staged.before = {remember(files_.config), remember(files_.provider), remember(files_.telegram)};
  } catch (const std::exception& e) {
    return SaveResult{.refusal = std::string("无法读取现有配置：") + e.what()};
  }
  try {
    files_.write_config(files_.config, v.config_keys);
    files_.write_secret(files_.provider, provider_file);
    files_.write_secret(files_.telegram, v.telegram);
  } catch (const std::exception& e) {
    restore(staged.before);
    return SaveResult{.refusal = std::string("保存失败：") + e.what()};
  }
  return staged;
}

bool SettingsSaver::needs_engine_step(const StagedSave& staged) { return staged.settings.changes.timeframe_profile; }

// The engine moves only once every file holds the new settings; when it
// refuses, the files go back so memory and disk keep agreeing.
std::optional<SaveResult> SettingsSaver::engine_step(const StagedSave& staged) {
  if (!needs_engine_step(staged)) return std::nullopt;
  const Json& keys = staged.settings.config_keys;
  try {
    targets_.switch_timeframe_profile(keys["pure_ai_venue"].get<std::string>(),
                                      keys["pure_ai_timeframe_profile"].get<std::string>());
  } catch (const std::exception& e) {
    restore(staged.before);
    return SaveResult{.refusal = e.what()};
  }
  return std::nullopt;
}

SaveResult SettingsSaver::publish(const StagedSave& staged) {
  try {
    const ValidatedSettings& v = staged.settings;
    const std::shared_ptr<const foundation::Config> saved = shared_.update([&](foundation::Config& c) {
      for (auto it = v.config_keys.begin(); it != v.config_keys.end(); ++it) c.set(it.key(), it.value());
    });
    targets_.reconfigure(*saved, v.changes);

    SaveResult result{.saved = true};
    if (v.exchange_only) {
      result.message_line = "设置已保存：币圈交易所 / " + saved->pure_ai_exchange_symbol +
                            "；MT5未配置时相关功能保持不可用";
    } else {
      result.message_line = "设置已保存：" + saved->trading_symbol + " / " + saved->account_currency +
                            " / 安全退出目标 " + shortest(saved->exit_max_floating_loss);
    }
    result.success_text = v.success_text;
    if (!v.notes.empty()) result.detail = "自动纠正：" + foundation::join(v.notes, "；");
    return result;
  } catch (const std::exception& e) {
    return unexpected_failure(e);
  }
}

std::string exchange_only_success_text(const std::string& trader_exchange, const std::string& ladder_exchange,
                                       bool ladder_on_exchange) {
  if (!ladder_on_exchange) {
    return "交易所设置已经保存。无需安装MT5即可使用交易员模式的币圈交易；马丁模式和交易员模式-MT5会保持不可用，直到以后配置MT5。";
  }
  auto venue = [](const std::string& exchange) {
    const std::string name = foundation::to_upper(foundation::trim(exchange));
    return name.empty() ? std::string() : "（" + name + "）";
  };
  return "交易所设置已经保存。无需安装MT5即可使用交易员模式" + venue(trader_exchange) + "和马丁模式" +
         venue(ladder_exchange) + "的币圈交易；交易员模式-MT5会保持不可用，直到以后配置MT5。";
}

bool acceptable_symbol(std::string_view symbol) {
  if (symbol.empty() || foundation::cp_length(symbol) > 48) return false;
  for (unsigned char c : symbol) {
    if (c < 32 || c == 127) return false;
    if (std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  // C1 controls (U+0080..U+009F) are two bytes: C2 80..C2 9F.
  for (std::size_t i = 0; i + 1 < symbol.size(); ++i) {
    if (static_cast<unsigned char>(symbol[i]) == 0xC2 &&
        static_cast<unsigned char>(symbol[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(symbol[i + 1]) <= 0x9F) {
      return false;
    }
  }
  return true;
}

}  // namespace qv::operator_ui
