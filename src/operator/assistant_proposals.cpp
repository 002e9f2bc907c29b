/*
 * Decides which setting changes and repairs the assistant may put before the user, working from
 * one static table of keys, types and ranges. Model JSON enters through validated_setting_changes
 * and the user's own wording through explicit_setting_changes; both test the mode first and then
 * normalise the value. build_setting_proposal compares the survivors with the current
 * configuration, drops those that change nothing and adds the old value and label. The result
 * travels as JSON, and prospective_settings_refusal judges rules that span several keys. Nothing
 * here saves a setting.
 */
#include "operator/assistant_proposals.h"

#include <cmath>
#include <regex>

#include <fmt/format.h>

#include "foundation/text.h"
#include "foundation/values.h"

namespace qv::operator_ui {
namespace fnd = qv::foundation;

namespace {

using T = SettingType;

// substr limits the count to the text's length, so a key shorter than the prefix simply compares
// unequal and does not throw.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Code points as wide characters: the phrasing rules match whole characters,
// never the bytes of one.
std::wstring wide(std::string_view text) {
  std::u32string u = fnd::to_u32(text);
  return std::wstring(u.begin(), u.end());
}
std::string narrow(const std::wstring& text) {
  return fnd::from_u32(std::u32string(text.begin(), text.end()));
}

// Each pattern must keep the number in capture group 1, because explicit_setting_changes reads
// match[1] whichever rule matched.
struct PhrasingRule {
  std::string_view key;
  std::wregex pattern;
};

// The patterns are compiled once, on the first call, and shared afterwards. For "限价单置信度调到65%" the
// limit rule takes 限价, skips one character, finds 置信度, skips two more and captures "65".
const std::vector<PhrasingRule>& phrasing_rules() {
  static const std::vector<PhrasingRule> rules = [] {
    const auto icase = std::regex::ECMAScript | std::regex::icase;
    // Between the subject and the confidence word: at most 12 characters of
    // the same sentence; then at most 8 non-digits before the number.
    const std::wstring confidence =
        L"[^\u3002\uff1b\r\n]{0,12}(?:\u7f6e\u4fe1\u5ea6|\u4fe1\u5fc3)[^0-9]{0,8}([0-9]+(?:\\.[0-9]+)?)\\s*%?";
    std::vector<PhrasingRule> out;
    // 盈亏比 / 盈虧比
    out.push_back({"pure_ai_min_reward_risk",
                   std::wregex(L"(?:\u76c8\u4e8f\u6bd4|\u76c8\u8667\u6bd4)[^0-9]{0,12}([0-9]+(?:\\.[0-9]+)?)", icase)});
    // limit / 限价 / 限價
    out.push_back({"pure_ai_pending_min_confidence",
                   std::wregex(L"(?:limit|\u9650\u4ef7|\u9650\u50f9)" + confidence, icase)});
    // stop / 突破
    out.push_back({"pure_ai_stop_min_confidence",
                   std::wregex(L"(?:stop|\u7a81\u7834)" + confidence, icase)});
    // 市价 / 市價
    out.push_back({"pure_ai_market_min_confidence",
                   std::wregex(L"(?:\u5e02\u4ef7|\u5e02\u50f9)" + confidence, icase)});
    // 单笔 / 單筆 / 自动风险 / 自動風險, a percent sign required
    out.push_back({"pure_ai_max_risk_pct",
                   std::wregex(L"(?:\u5355\u7b14|\u55ae\u7b46|\u81ea\u52a8\u98ce\u9669|\u81ea\u52d5\u98a8\u96aa)"
                               L"[^0-9]{0,12}([0-9]+(?:\\.[0-9]+)?)\\s*%",
                               icase)});
    return out;
  }();
  return rules;
}

std::string cut(std::string_view text, std::size_t n) { return fnd::cp_cut(text, n); }

}  // namespace

// Built on first use and never changed, so references and pointers into it stay valid for the rest
// of the program. The row order is the order of the schema sent to the model. A new key also needs
// a look at setting_allowed_in_mode: without a known prefix or an explicit test there, it is
// allowed in all modes.
const std::vector<EditableSetting>& editable_settings() {
  static const std::vector<EditableSetting> table = {
      {"analysis_only", T::Bool, 0, 0, {}, "只看分析"},
      {"time_constraints_enabled", T::Bool, 0, 0, {}, "交易时间过滤"},
      {"weekend_filter_enabled", T::Bool, 0, 0, {}, "周末时间过滤"},
      {"trading_start_hour_beijing", T::Int, 0, 23, {}, "交易开始小时（北京时间）"},
      {"trading_end_hour_beijing", T::Int, 0, 23, {}, "交易结束小时（北京时间）"},
      {"exit_max_floating_loss", T::Float, -1000000, 1000000, {}, "马丁安全退出盈亏目标"},
      {"high_drawdown_safe_exit", T::Float, 0.01, 1000000, {}, "马丁高回撤观察线"},
      {"max_single_position_volume_safe_exit", T::Float, 0.001, 1000, {}, "马丁最大单笔手数"},
      {"ai4_enabled", T::Bool, 0, 0, {}, "马丁AI4"},
      {"ai4_recovery_probability", T::Float, 0, 100, {}, "AI4恢复概率门槛"},
      {"ai4_expand_1_probability", T::Float, 0, 100, {}, "AI4一级扩大概率"},
      {"ai4_expand_1_loss", T::Float, 0, 1000000, {}, "AI4一级扩大浮亏"},
      {"ai4_expand_2_probability", T::Float, 0, 100, {}, "AI4二级扩大概率"},
      {"ai4_expand_2_loss", T::Float, 0, 1000000, {}, "AI4二级扩大浮亏"},
      {"pure_ai_timeframe_profile", T::Choice, 0, 0, {"scalp", "short", "swing", "position"},
       "交易员模式时间框架"},
      {"pure_ai_trade_frequency", T::Choice, 0, 0, {"low", "medium", "high", "every_analysis"},
       "交易员模式交易频率"},
      {"pure_ai_sizing_mode", T::Choice, 0, 0, {"fixed", "auto"}, "交易员模式仓位方式"},
      {"pure_ai_fixed_volume", T::Float, 0.000001, 1000000, {}, "交易员模式固定数量/手数"},
      {"pure_ai_max_risk_pct", T::Float, 0.1, 50, {}, "交易员模式单笔最大风险"},
      {"pure_ai_market_min_confidence", T::Float, 0, 100, {}, "市价入场最低置信度"},
      {"pure_ai_pending_min_confidence", T::Float, 0, 100, {}, "候选区 / Limit最低置信度"},
      {"pure_ai_stop_min_confidence", T::Float, 0, 100, {}, "Stop突破挂单最低置信度"},
      {"pure_ai_min_reward_risk", T::Float, 0.5, 10, {}, "最低盈亏比"},
      {"pure_ai_exchange_maker_fee_pct", T::Float, 0, 5, {}, "交易所挂单手续费率"},
      {"pure_ai_exchange_taker_fee_pct", T::Float, 0, 5, {}, "交易所市价手续费率"},
  };
  return table;
}

// The pointer refers to the static table, so the caller must not free it. A null result means the
// key is not whitelisted.
const EditableSetting* find_editable_setting(std::string_view key) {
  for (const EditableSetting& s : editable_settings()) {
    if (s.key == key) return &s;
  }
  return nullptr;
}

// The whitelist test comes first, so a made-up key such as "pure_ai_foo" is refused even though
// its prefix fits. A mode that is neither "pure_ai" nor "martingale" is left with the five shared
// keys: analysis_only, the two time filters and the two trading hours.
bool setting_allowed_in_mode(std::string_view key, std::string_view active_mode) {
  if (!find_editable_setting(key)) return false;
  if (starts_with(key, "pure_ai_")) return active_mode == "pure_ai";
  if (starts_with(key, "ai4_") || key == "exit_max_floating_loss" ||
      key == "high_drawdown_safe_exit" || key == "max_single_position_volume_safe_exit") {
    return active_mode == "martingale";
  }
  return true;
}

Json setting_rule(const EditableSetting& s) {
  Json rule = Json::object();
  switch (s.type) {
    case T::Bool:
      rule["type"] = "bool";
      break;
    case T::Int:
      rule["type"] = "int";
      // The table stores limits as doubles; the cast makes the schema show an hour range as 0 to
      // 23, not 0.0 to 23.0.
      rule["min"] = static_cast<long long>(s.min);
      rule["max"] = static_cast<long long>(s.max);
      break;
    case T::Float:
      rule["type"] = "float";
      rule["min"] = s.min;
      rule["max"] = s.max;
      break;
    case T::Choice: {
      rule["type"] = "choice";
      Json choices = Json::array();
      for (std::string_view c : s.choices) choices.push_back(std::string(c));
      rule["choices"] = std::move(choices);
      break;
    }
  }
  rule["label"] = std::string(s.label);
  return rule;
}

Json editable_setting_schema(std::string_view active_mode) {
  Json out = Json::object();
  for (const EditableSetting& s : editable_settings()) {
    if (setting_allowed_in_mode(s.key, active_mode)) out[std::string(s.key)] = setting_rule(s);
  }
  return out;
}

std::optional<Json> normalize_setting_value(std::string_view key, const Json& raw) {
  const EditableSetting* s = find_editable_setting(key);
  if (!s) return std::nullopt;
  switch (s->type) {
    // A real JSON boolean passes unchanged. Anything else is compared as trimmed lower-case text
    // with the listed words, so " ON " gives true, and an unlisted word is refused, not read as
    // false.
    case T::Bool: {
      if (raw.is_boolean()) return raw;
      const std::string text = fnd::to_lower(fnd::to_trimmed_text(raw));
      for (std::string_view yes : {"1", "on", "yes", "true", "启用", "开启", "打开"}) {
        if (text == yes) return Json(true);
      }
      for (std::string_view no : {"0", "no", "off", "false", "关闭", "禁用"}) {
        if (text == no) return Json(false);
      }
      return std::nullopt;
    }
    // Chinese names are first turned into the stored code, then the code is checked against this
    // key's own choices. "自动" becomes "auto", which pure_ai_sizing_mode accepts but
    // pure_ai_trade_frequency refuses.
    case T::Choice: {
      std::string text = fnd::to_lower(fnd::to_trimmed_text(raw));
      static const std::vector<std::pair<std::string_view, std::string_view>> aliases = {
          {"短线", "scalp"}, {"中短线", "short"}, {"中线", "swing"},
          {"长线", "position"}, {"固定", "fixed"}, {"自动", "auto"}};
      for (const auto& [alias, code] : aliases) {
        if (text == alias) text = std::string(code);
      }
      for (std::string_view c : s->choices) {
        if (text == c) return Json(text);
      }
      return std::nullopt;
    }
    case T::Int:
    case T::Float: {
      const std::optional<double> v = fnd::read_finite(raw);
      // The limits are inclusive and a value outside them is refused, never clamped. The test runs
      // before the fraction is cut off, so for an hour 9.7 becomes 9 while 23.5 is refused,
      // although it would truncate to 23.
      if (!v || *v < s->min || *v > s->max) return std::nullopt;
      if (s->type == T::Int) return Json(static_cast<long long>(std::trunc(*v)));
      return Json(*v);
    }
  }
  return std::nullopt;
}

// Entries that fail are skipped without a report, so one bad item does not lose the rest. A key
// counts as seen once a change for it was accepted: the first usable entry wins, and a refused
// value leaves room for a later entry with the same key.
std::vector<SettingChange> validated_setting_changes(const Json& raw, std::string_view active_mode) {
  std::vector<SettingChange> out;
  if (!raw.is_array()) return out;
  std::size_t looked = 0;
  for (const Json& entry : raw) {
    // The limit counts entries looked at, refused ones included, so a valid thirteenth entry is
    // ignored even when the first twelve all failed.
    if (looked++ >= 12) break;
    if (!entry.is_object()) continue;
    const std::string key = fnd::to_text(fnd::field(entry, "key"));
    bool seen = false;
    for (const SettingChange& c : out) seen = seen || c.key == key;
    if (seen || !setting_allowed_in_mode(key, active_mode)) continue;
    std::optional<Json> value = normalize_setting_value(key, fnd::field(entry, "value"));
    if (!value) continue;
    std::string reason = fnd::to_text(fnd::field(entry, "reason"));
    if (reason.empty()) reason = "用户请求调整";
    out.push_back({key, std::move(*value), cut(reason, 300),
                   cut(fnd::to_text(fnd::field(entry, "evidence")), 300)});
  }
  return out;
}

// All the phrasing rules name pure_ai_ keys, so the result is empty outside trader mode. Each rule
// takes its first match in the question: "市价置信度60，限价置信度70" yields a capture for the market key and
// another for the pending key.
std::vector<SettingChange> explicit_setting_changes(std::string_view question,
                                                    std::string_view active_mode) {
  std::vector<SettingChange> out;
  const std::wstring text = wide(fnd::replace_all(question, "：", ":"));
  for (const PhrasingRule& rule : phrasing_rules()) {
    if (!setting_allowed_in_mode(rule.key, active_mode)) continue;
    std::wsmatch match;
    if (!std::regex_search(text, match, rule.pattern)) continue;
    // The captured digits go through the same check as a model's value, so a request for 盈亏比 20 is
    // dropped because the limit is 10.
    std::optional<Json> value = normalize_setting_value(rule.key, Json(narrow(match[1].str())));
    if (!value) continue;
    out.push_back({std::string(rule.key), std::move(*value), "用户在对话中明确要求", "用户原话"});
  }
  return out;
}

Json whitelist_values(const fnd::Config& config) {
  Json out = Json::object();
  for (const EditableSetting& s : editable_settings()) {
    Json v = config.get(s.key);
    // Filling in "medium" lets build_setting_proposal see a request for "medium" as no change when
    // the record holds an empty frequency.
    if (s.key == "pure_ai_trade_frequency" && fnd::to_trimmed_text(v).empty()) v = "medium";
    out[std::string(s.key)] = std::move(v);
  }
  return out;
}

namespace {
// Whether two setting values are the same setting: numbers by value (9 and
// 9.0 alike), everything else exactly.
bool same_value(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  return a == b;
}
}  // namespace

// The mode is tested again here, so changes collected under another mode are dropped. That test
// also refuses unknown keys, which is why values.at cannot miss and the label lookup cannot return
// null below.
std::optional<std::vector<SettingChange>> build_setting_proposal(
    const std::vector<SettingChange>& changes, std::string_view active_mode,
    const fnd::Config& current) {
  const Json values = whitelist_values(current);
  std::vector<SettingChange> kept;
  for (const SettingChange& c : changes) {
    if (!setting_allowed_in_mode(c.key, active_mode)) continue;
    const Json& old = values.at(c.key);
    if (same_value(old, c.value)) continue;
    SettingChange k = c;
    k.old_value = old;
    k.label = std::string(find_editable_setting(c.key)->label);
    kept.push_back(std::move(k));
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

// Carries the old value and the label along with the change, because the confirmation text in the
// window is built from this JSON alone.
Json proposal_to_json(const std::vector<SettingChange>& changes) {
  Json list = Json::array();
  for (const SettingChange& c : changes) {
    list.push_back({{"key", c.key},
                    {"value", c.value},
                    {"reason", c.reason},
                    {"evidence", c.evidence},
                    {"old_value", c.old_value},
                    {"label", c.label}});
  }
  return Json{{"changes", std::move(list)}};
}

Json changes_of_proposal(const Json& proposal) { return fnd::field(proposal, "changes"); }

// Takes the full set of values after the change, not just the changed keys: missing probabilities
// read as 0 and fail the strictly falling test. 70, 60, 50 passes, while 70, 60, 60 is refused.
// The two losses may be equal.
std::string prospective_settings_refusal(const Json& p) {
  auto num = [&](const char* key) { return fnd::finite_or(fnd::field(p, key), 0.0); };
  // The differing fallbacks, -1 and -2, keep two missing hours from looking equal.
  if (fnd::whole_or(fnd::field(p, "trading_start_hour_beijing"), -1) ==
      fnd::whole_or(fnd::field(p, "trading_end_hour_beijing"), -2)) {
    return "交易开始与结束小时不能相同";
  }
  if (!(num("ai4_recovery_probability") > num("ai4_expand_1_probability") &&
        num("ai4_expand_1_probability") > num("ai4_expand_2_probability"))) {
    return "AI4三个概率门槛必须逐级降低";
  }
  if (num("ai4_expand_2_loss") < num("ai4_expand_1_loss")) return "AI4二级扩大浮亏不能小于一级";
  return "";
}

std::string setting_value_text(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number_float()) {
    std::string text = fmt::format("{}", value.get<double>());
    // The formatter writes 2.0 as "2", so ".0" is added to show it as a float. Text with a point
    // or an exponent is left alone, and the "n" test does the same for inf and nan.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
  }
  return fnd::to_text(value);
}

std::string setting_confirmation_text(const std::vector<SettingChange>& changes) {
  std::vector<std::string> parts;
  for (const SettingChange& c : changes) {
    const EditableSetting* s = find_editable_setting(c.key);
    // The label comes from the table, so the text also works for changes whose own label was never
    // set; an unlisted key is shown as it is.
    parts.push_back(std::string(s ? s->label : std::string_view(c.key)) + "=" +
                    setting_value_text(c.value));
  }
  return "已确认并保存：" + fnd::join(parts, "、") + "。新设置从下一次相关分析或调度开始生效。";
}

// A repair verb must appear before any topic is considered. Topics run from narrow to broad and
// the first hit wins: "修复 Pure AI 循环" gets the reset, although its "ai" would also satisfy the
// last test. Moving the "ai" test up would hide the reset for such questions.
std::optional<RepairOffer> safe_repair_offer(std::string_view question, std::string_view active_mode) {
  if (active_mode != "pure_ai") return std::nullopt;
  const std::string text = fnd::to_lower(fnd::trim(question));
  auto any = [&](std::initializer_list<std::string_view> words) {
    for (std::string_view w : words) {
      if (text.find(w) != std::string::npos) return true;
    }
    return false;
  };
  if (!any({"修复", "自动处理", "帮我处理", "立即重试", "重新调用"})) return std::nullopt;
  if (any({"品种", "图表", "symbol"})) {
    return RepairOffer{"sync_mt5_symbol", "同步MT5黄金品种",
                       "仅在账户无仓位、无挂单时，把桥接当前黄金品种同步到软件设置。"};
  }
  if (any({"循环", "pure ai", "纯ai", "纯 ai", "交易员模式", "交易员"})) {
    return RepairOffer{"reset_pure_ai_retry", "重置交易员模式临时状态并重试",
                       "仅在账户完全空仓时清理本地临时等待/挂单缓存，并立即重新分析；不会清除安全锁或操作仓位。"};
  }
  if (any({"ai", "模型", "接口", "调用", "请求"})) {
    return RepairOffer{"retry_ai", "立即重试AI分析", "保留所有安全规则和交易状态，只把下一次分析调度到现在。"};
  }
  return std::nullopt;
}

}  // namespace qv::operator_ui
