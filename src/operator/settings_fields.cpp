/*
 * Builds the one table that describes the settings window's fields and the maps that turn the
 * labels shown in its choice boxes into stored codes and back. Four builders each return the rows
 * of one tab; settings_fields() joins them once, on its first call, and later calls return the
 * same vector. find_settings_field() searches that vector by key, and refusal_place() uses the row
 * it finds to tell the user which tab and field to check. Rows with fixed choices point at the
 * maps defined here, so label, code and fallback are kept in one place.
 */
#include "operator/settings_fields.h"

namespace qv::operator_ui {

// Looks a stored code up by exact, case-sensitive match; the first matching entry wins. An unknown
// or empty code gives the fallback label instead of an error, so the original value is no longer
// visible in the result: "foo" in the martingale frequency map gives "中频", which code_of() then
// turns into "medium".
std::string_view ChoiceMap::label_of(std::string_view code) const {
  for (const auto& [label, c] : entries) {
    if (c == code) return label;
  }
  return fallback_label;
}

// Works in two passes: first the exact label, then the entry whose label equals fallback_label.
// Text that matches no entry therefore yields the fallback's code, not an empty string.
std::string_view ChoiceMap::code_of(std::string_view label) const {
  for (const auto& [l, code] : entries) {
    if (l == label) return code;
  }
  // The fallback is held as a label, so its code has to be searched for. For "abc" in
  // kVenueChoicesTrader the first pass finds nothing, then "币圈交易所" matches here and "exchange" is
  // returned.
  for (const auto& [l, code] : entries) {
    if (l == fallback_label) return code;
  }
  // Reached only when fallback_label is not itself one of the labels. Each map below repeats one
  // of its labels character for character, full-width brackets included, to stay clear of this;
  // renaming a label means changing the fallback with it.
  return {};
}

const ChoiceMap kMartingaleModeChoices{{{"AI挂单模式", "ai_pending"}, {"EA挂单模式", "ea"}}, "AI挂单模式"};
// The two venue maps hold the same entries and differ only in the fallback: an unknown venue
// becomes "mt5" for the martingale tab and "exchange" for the trader tab. Merging them would
// change one of the two.
const ChoiceMap kVenueChoicesMartingale{{{"MT5经纪商", "mt5"}, {"币圈交易所", "exchange"}}, "MT5经纪商"};
const ChoiceMap kVenueChoicesTrader{{{"MT5经纪商", "mt5"}, {"币圈交易所", "exchange"}}, "币圈交易所"};
// Shares its codes with kHybridFrequencyChoices, but "continuous" is labelled "持续运行" here and
// "持续开单" there. Labels must be read back through the map that produced them: "持续开单" looked up here
// matches nothing and ends as "medium".
const ChoiceMap kMartingaleFrequencyChoices{
    {{"低频", "low"}, {"中频", "medium"}, {"高频", "high"}, {"持续运行", "continuous"}}, "中频"};
const ChoiceMap kDirectionChoices{
    {{"单向（AI选择方向）", "one_way"}, {"双向（震荡上下挂单）", "two_way"}}, "单向（AI选择方向）"};
const ChoiceMap kHybridFrequencyChoices{
    {{"低频", "low"}, {"中频", "medium"}, {"高频", "high"}, {"持续开单", "continuous"}}, "中频"};
const ChoiceMap kProfileChoices{
    {{"短线", "scalp"}, {"中短线", "short"}, {"中线", "swing"}, {"长线", "position"}}, "中短线"};
// The fourth code is "every_analysis", not "continuous" as in the other two frequency maps, so a
// "continuous" passed to this map shows as "中频".
const ChoiceMap kTradeFrequencyChoices{
    {{"低频", "low"}, {"中频", "medium"}, {"高频", "high"}, {"每次分析完必下单", "every_analysis"}}, "中频"};
// Labels and codes are identical, so the box shows the stored words themselves; the map still
// supplies "fixed" for an unknown value.
const ChoiceMap kSizingChoices{{{"fixed", "fixed"}, {"auto", "auto"}}, "fixed"};

// The switch has no default label, which lets a compiler warn when a new tab is added without a
// title. The return after it covers a value outside the four enumerators.
std::string_view tab_title(SettingsTab tab) {
  switch (tab) {
    case SettingsTab::General: return "通用";
    case SettingsTab::Martingale: return "马丁模式";
    case SettingsTab::Trader: return "交易员模式";
    case SettingsTab::Hybrid: return "混合模式";
  }
  return "";
}

std::string_view advanced_status_text(bool advanced_on) {
  return advanced_on ? "已启用高级接口：通用接口仅作为备用配置" : "使用通用接口：AI1-4共用以上配置";
}

// Builds the hint that points at the field behind a refused value. A key without a row gives an
// empty string, so the result can be appended to a message without a check. For "mt5_executable"
// it gives "（请检查：通用 → MT5程序路径）".
std::string refusal_place(std::string_view key) {
  const SettingsField* f = find_settings_field(key);
  if (!f) return "";
  std::string label(f->label);
  const std::size_t optional = label.find("（可选）");
  // Cuts from the marker to the end of the label, so text placed after "（可选）" would be lost as
  // well.
  if (optional != std::string::npos) label.erase(optional);
  return "（请检查：" + std::string(tab_title(f->tab)) + " → " + label + "）";
}

namespace {

using T = SettingsTab;
using K = FieldKind;
using S = FieldStore;
using X = FieldSection;

// The rows of the general tab: MT5, AI provider, Telegram, in the order the dialog lays them out.
std::vector<SettingsField> general_fields() {
  // The values are positional: tab, key, label, kind, help, choice map, store, section, check box
  // text. A row that needs a later value must spell out those before it, which is why the provider
  // and Telegram rows pass nullptr for the map and the check boxes name S::Config and X::Always
  // just to reach their text.
  return {
    {T::General, "mt5_executable", "MT5程序路径（可选）", K::Entry,
     "仅使用币圈交易所时可以留空。使用马丁模式或交易员模式-MT5时，选择 terminal64.exe。"},
    {T::General, "mt5_data_dir", "MT5数据目录（可选）", K::Entry,
     "仅使用币圈交易所时可以留空。使用MT5时，在MT5内点击 文件 → 打开数据文件夹，并选择打开后的根目录。"},
    {T::General, "trading_symbol", "MT5品种名称", K::Entry,
     "填写经纪商里的完整品种名，例如 XAUUSD、XAUUSDc、BTCUSDm。大小写和后缀必须与MT5一致。切换时软件要求桥接在线且完全空仓，并自动切换到该账户与品种的独立日志、AI记忆和曲线。"},
    {T::General, "account_currency", "账户货币", K::Entry,
     "填写 MT5 账户显示的货币单位，例如 USD、USC。所有浮亏阈值都按此单位理解。"},
    {T::General, "model", "AI模型", K::Entry,
     "供应商提供的文本生成模型标识。仅支持文本模型，不支持图片生成或Embedding模型。", nullptr, S::Provider},
    {T::General, "base_url", "AI API地址", K::Entry,
     "填写服务商提供的接口根地址或完整接口地址。程序会自动识别兼容协议；公网地址必须使用 HTTPS。", nullptr,
     S::Provider},
    {T::General, "api_key", "AI API Key", K::Masked,
     "从 AI 服务商后台创建的密钥，只保存在本机 private 目录，不写入日志。", nullptr, S::Provider},
    {T::General, "time_constraints_enabled", "时间过滤", K::Check,
     "曲线、日内统计和AI3复盘统一按北京时间06:00到次日06:00归为一个交易日。默认允许交易时段仍为08:00到次日03:00；黄金等传统品种周末锁定，BTC/ETH等24×7品种不套用黄金周末锁定。",
     nullptr, S::Config, X::Always, "开启"},
    {T::General, "trading_start_hour_beijing", "北京时间开始（时）", K::Spin, ""},
    {T::General, "trading_end_hour_beijing", "至次日/当日（时）", K::Spin, ""},
    {T::General, "weekend_filter_enabled", "周末过滤", K::Check,
     "默认开启，用于黄金等周末休市品种。关闭后周末不锁定；BTC、ETH等已识别的24×7加密品种即使开启此项也会自动忽略周末过滤。",
     nullptr, S::Config, X::Always, "周末休市过滤"},
    {T::General, "BotToken", "Telegram Bot Token", K::Masked,
     "可留空。需要手机控制时，在 Telegram 搜索 BotFather，使用 /newbot 创建机器人并复制 Token。", nullptr,
     S::Telegram},
    {T::General, "AllowedUsername", "Telegram用户名", K::Entry,
     "可留空。填写你自己的 Telegram 用户名，不含 @。首次向机器人发送 /start 后可自动绑定 Chat ID。", nullptr,
     S::Telegram},
    {T::General, "AllowedChatId", "Telegram Chat ID", K::Entry,
     "可留空。它是你的 Telegram 数字会话编号。最简单的方法是填写用户名后保存，再给机器人发送 /start，程序会自动识别并保存，无需手动查找。",
     nullptr, S::Telegram},
  };
}

// The rows of the martingale tab and its exchange section, in the order the dialog lays them out.
std::vector<SettingsField> martingale_fields() {
  // The account and symbol rows carry no choice map because their entries are not fixed: the
  // dialog fills them from the accounts and the loaded symbols. Their section ties them to the
  // venue chosen in "martingale_venue".
  return {
    {T::Martingale, "martingale_execution_mode", "挂单执行模式", K::Choice,
     "AI挂单模式由规则程序执行止盈、远端止损和撤单；EA模式保持旧逻辑。", &kMartingaleModeChoices},
    {T::Martingale, "martingale_venue", "执行场所", K::Choice,
     "默认 MT5；选择交易所后使用通用设置中保存的交易所账户。双向马丁要求交易所对冲持仓模式。",
     &kVenueChoicesMartingale},
    {T::Martingale, "martingale_exchange_account_id", "交易所账户", K::Choice, "", nullptr, S::Config,
     X::MartingaleExchange},
    {T::Martingale, "martingale_exchange_symbol", "交易所品种", K::EditableChoice,
     "可输入搜索或从下拉选择；必须与交易所返回的永续品种一致。", nullptr, S::Config, X::MartingaleExchange},
    {T::Martingale, "exit_max_floating_loss", "安全退出盈亏目标", K::Entry,
     "默认-10表示浮亏缩小到10以内即可退出；填写5表示必须浮盈达到5后才退出。"},
    {T::Martingale, "high_drawdown_safe_exit", "高回撤观察线", K::Entry, "达到后进入安全退出观察流程。"},
    {T::Martingale, "max_single_position_volume_safe_exit", "最大单笔手数", K::Entry,
     "达到后进入安全退出观察流程。"},
    {T::Martingale, "ai4_enabled", "AI4 安全退出评级", K::Check,
     "AI4 只在安全退出阶段评估回到小亏损区域的概率，并调整等待浮亏范围；关闭后固定按安全关闭浮亏线执行。"},
    {T::Martingale, "ai4_recovery_probability", "恢复目标概率下限 %", K::Entry,
     "达到此概率时，AI4 可继续等待回到接近安全区域。"},
    {T::Martingale, "ai4_expand_1_probability", "扩大一级概率下限 %", K::Entry,
     "低于恢复概率但达到此值时，允许把退出浮亏范围扩大到一级。"},
    {T::Martingale, "ai4_expand_1_loss", "扩大一级浮亏", K::Entry, "AI4 一级扩大后的最大等待浮亏，单位是账户货币。"},
    {T::Martingale, "ai4_expand_2_probability", "扩大二级概率下限 %", K::Entry,
     "达到此值时允许使用二级浮亏范围；再低则倾向立即退出。"},
    {T::Martingale, "ai4_expand_2_loss", "扩大二级浮亏", K::Entry, "AI4 二级扩大后的最大等待浮亏，单位是账户货币。"},
    {T::Martingale, "martingale_ai_start_volume", "起始数量/手数", K::Entry,
     "MT5使用手数；交易所使用该品种的基础数量或合约张数。规则程序按交易所最小数量和步长向下截断。"},
    {T::Martingale, "martingale_ai_volume_multiplier", "数量/手数乘数", K::Entry,
     "每层数量=起始数量×乘数^(层数-1)，随后按当前场所的最小步长向下截断，不会把0.011强行放大成0.02。"},
    {T::Martingale, "martingale_ai_max_pending_per_side", "单边最大挂单数", K::Entry,
     "规则程序硬限制，防止AI返回过多挂单。"},
    {T::Martingale, "martingale_ai_single_side_profit_target", "单边盈利目标", K::Entry,
     "按实际tick value、手数和开仓均价计算达到目标的价格，单位账户货币。"},
    {T::Martingale, "martingale_ai_trade_frequency", "马丁运行频率", K::Choice,
     "低频质量要求更高；中频为默认；高频更快复核；持续运行持续复核震荡，仅在超级/明确单边、流动性失效或连续三次真实止损时暂停。报价、止损、层距和时间过滤等硬规则始终有效。",
     &kMartingaleFrequencyChoices},
    {T::Martingale, "martingale_ai_direction_mode", "挂单方向", K::Choice, "", &kDirectionChoices},
    {T::Martingale, "martingale_ai_stop_enabled", "每单自带远端止损", K::Check, "", nullptr, S::Config, X::Always,
     "开启（止损位必须位于最后一层挂单之外）"},
    {T::Martingale, "martingale_ai_trailing_stop_enabled", "盈利移动止损", K::Check, "", nullptr, S::Config,
     X::Always, "启用（规则 + AI4 协同移动止损）"},
  };
}

// The rows of the trader tab and its exchange section, in the order the dialog lays them out.
std::vector<SettingsField> trader_fields() {
  // The account, symbol and both fee rows belong to X::TraderExchange, while the venue row itself
  // stays outside that section so that it can still be changed when the section does not apply.
  return {
    {T::Trader, "pure_ai_venue", "执行场所", K::Choice, "", &kVenueChoicesTrader},
    {T::Trader, "pure_ai_exchange_account_id", "交易所账户", K::Choice, "", nullptr, S::Config, X::TraderExchange},
    {T::Trader, "pure_ai_exchange_symbol", "交易品种搜索", K::EditableChoice, "", nullptr, S::Config,
     X::TraderExchange},
    {T::Trader, "pure_ai_exchange_maker_fee_pct", "挂单手续费 %", K::Entry,
     "默认0.02%，对应 Binance/OKX 常见普通等级挂单费率；实际费率随VIP等级变化，请按交易所账户费率修改。", nullptr,
     S::Config, X::TraderExchange},
    {T::Trader, "pure_ai_exchange_taker_fee_pct", "市价手续费 %", K::Entry,
     "默认0.05%，用于市价/突破入场及保守估算退出费用；实际费率不同可自行修改。", nullptr, S::Config,
     X::TraderExchange},
    {T::Trader, "pure_ai_timeframe_profile", "交易时间框架", K::Choice,
     "时间框架决定分析结构、TP/SL距离和持仓周期，不再与每日笔数绑定。", &kProfileChoices},
    {T::Trader, "pure_ai_trade_frequency", "交易频率", K::Choice,
     "低频提高入场质量门槛；中频保持当前节奏；高频更积极采纳普通但结构完整的机会；每次分析完必下单要求每次有效分析给出最佳受保护计划。任何频率都不能绕过数据、交易时段、价格、风险和保护单校验。",
     &kTradeFrequencyChoices},
    {T::Trader, "pure_ai_sizing_mode", "交易员模式仓位方式", K::Choice, "", &kSizingChoices},
    {T::Trader, "pure_ai_multi_position_enabled", "多仓位", K::Check, "", nullptr, S::Config, X::Always,
     "允许多仓位模式（默认开启）"},
    {T::Trader, "pure_ai_max_positions", "最大仓位数（1-5）", K::Entry, ""},
    {T::Trader, "pure_ai_rule_protection_enabled", "规则保护", K::Check,
     "开启时执行盈亏比、结构止损/止盈距离和候选区等待确认；关闭时直接采用AI计划，但仍保留经纪商硬性价格顺序、报价合法性、账户风险上限和保护单要求。",
     nullptr, S::Config, X::Always, "开启规则保护（默认开启）"},
    {T::Trader, "pure_ai_fixed_volume", "固定数量/手数", K::Entry,
     "MT5时表示手数；交易所时表示币数量或合约张数。不同交易所和品种的单位不同，请先确认合约规格。"},
    {T::Trader, "pure_ai_max_risk_pct", "交易员模式自动风险 %", K::Entry,
     "auto模式默认5%。每笔交易在止损位置的预计最大亏损占Balance比例，允许0.1%-50%。高风险可能造成显著损失。"},
    {T::Trader, "pure_ai_market_min_confidence", "市价入场最低置信度 %", K::Entry,
     "MARKET入场专用门槛，默认88%。数值越低越容易市价立刻入场，但仍需通过方向、结构、风险和止损保护检查。"},
    {T::Trader, "pure_ai_pending_min_confidence", "候选区 / Limit最低置信度 %", K::Entry,
     "候选区确认后入场与LIMIT限价挂单使用的门槛，默认50%。候选区仍必须完成停顿后的方向释放、价格、结构、止损止盈和风险校验；不会影响直接市价或突破Stop门槛。中线/长线仍分别保留65%/72%的时间框架质量底线。"},
    {T::Trader, "pure_ai_stop_min_confidence", "Stop突破挂单最低置信度 %", K::Entry,
     "STOP突破挂单专用门槛，默认55%。它可以接近Limit门槛，但有效突破、结构接受、假突破风险、止损保护等质量检查始终保留；中线/长线仍分别保留65%/72%的质量底线。"},
    {T::Trader, "pure_ai_min_reward_risk", "最低盈亏比（奖励:风险）", K::Entry,
     "默认1.0，表示至少1:1。允许0.5-10；交易所会按填写的挂单/市价手续费做保守净盈亏比复核。"},
  };
}

// The rows of the hybrid tab, in the order the dialog lays them out.
std::vector<SettingsField> hybrid_fields() {
  // A switch and the amount it governs are separate rows: "hybrid_martingale_total_stop_enabled"
  // stands at the end among the check boxes, its amount further up. Moving a row here moves it in
  // the window.
  return {
    {T::Hybrid, "hybrid_trade_frequency", "运行频率", K::Choice,
     "低频质量要求最高；中频为默认并可经常复核；高频更快寻找合法机会；持续开单使用最短安全间隔。时间过滤、行情新鲜度、止损和风险预算等硬规则始终有效。",
     &kHybridFrequencyChoices},
    {T::Hybrid, "hybrid_base_volume", "基础手数/数量", K::Entry,
     "每个混合计划的基础数量，默认0.01；最终仍按经纪商最小步长和AI3风险预算校验。"},
    {T::Hybrid, "hybrid_max_pending_per_side", "每侧最大挂单层数", K::Entry,
     "仅用于混合模式的震荡马丁。双边时多单和空单各自最多该层数；实际数量仍受结构、风险预算和MT5回执约束。"},
    {T::Hybrid, "hybrid_regime_min_hold_minutes", "状态最短保持（分钟）", K::Entry, "防止趋势和震荡频繁抖动，必须为非负数。"},
    {T::Hybrid, "hybrid_transition_wait_minutes", "转换阶段等待（分钟）", K::Entry,
     "趋势/震荡切换时的复核间隔，避免在不确定阶段追单。"},
    {T::Hybrid, "hybrid_max_risk_pct", "单计划最大风险 %", K::Entry, "AI3审核完整计划最坏损失的账户权益比例。"},
    {T::Hybrid, "hybrid_martingale_total_stop_loss", "马丁每侧总止损金额", K::Entry,
     "单位为当前MT5账户货币；勾选后仅用于混合模式马丁每个方向的全部持仓，忽略AI给出的止损价格，但仍遵守经纪商最小距离、账户风险预算和桥接保护。"},
    {T::Hybrid, "hybrid_martingale_single_side_profit_target", "马丁单边止盈", K::Entry,
     "单位为当前MT5账户货币；混合模式马丁每个方向的全部持仓按同一个集体盈利目标计算TP。不同持仓数量会得到不同价格，但达到的目标金额一致；AI4仍可在风险升高时临时收紧TP。"},
    {T::Hybrid, "hybrid_allow_two_way_martingale", "震荡双边", K::Check, "", nullptr, S::Config, X::Always,
     "震荡时允许双边马丁"},
    {T::Hybrid, "hybrid_prefer_breakout_in_trend", "趋势突破", K::Check, "", nullptr, S::Config, X::Always,
     "趋势时优先使用突破单"},
    {T::Hybrid, "hybrid_martingale_total_stop_enabled", "马丁总止损", K::Check, "", nullptr, S::Config, X::Always,
     "启用混合模式马丁总止损"},
  };
}

}  // namespace

// The function-local static is built on first use, and C++ guarantees that concurrent first calls
// build it only once. Nothing changes the vector afterwards, so pointers to its rows stay valid
// while the program runs.
const std::vector<SettingsField>& settings_fields() {
  static const std::vector<SettingsField> fields = [] {
    std::vector<SettingsField> all;
    // The order of the builders sets the order of the tabs' rows in the joined table: general,
    // martingale, trader, hybrid. A new builder has to be listed here for its rows to be found.
    for (auto tab : {general_fields, martingale_fields, trader_fields, hybrid_fields}) {
      // Each builder returns a fresh temporary vector that lives until the loop ends, so its rows
      // can be moved out rather than copied.
      for (SettingsField& f : tab()) all.push_back(std::move(f));
    }
    return all;
  }();
  return fields;
}

// Scans the whole table without regard to the tab, so a key must be unique across all four: of two
// rows with the same key, only the earlier would be found. Returns nullptr for an unknown key,
// which callers must check.
const SettingsField* find_settings_field(std::string_view key) {
  for (const SettingsField& f : settings_fields()) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

}  // namespace qv::operator_ui
