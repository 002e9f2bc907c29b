/*
 * Turns a raw plan answer into a checked TradePlan in one pass, throwing on the first rule that
 * fails. The action is settled first: a refusal to trade takes a short path that keeps only an
 * alert, a wait time, a confidence and a reason. A trade settles its entry price from the entry
 * type, then passes the price order, the reward/risk floor and the comparison with the current
 * price before the remaining fields are filled in. Malformed parts are treated by weight: prices
 * that define the trade throw, while extra entries and quality scores are skipped.
 */
#include "rules/validation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "foundation/text.h"
#include "foundation/values.h"

namespace qv::rules {
namespace {

using foundation::field;

using foundation::ValueError;

constexpr const char* kAlertPriceInvalid = "价格提醒字段不是有效数字";
constexpr const char* kInvalidEntryType = "invalid entry type";
// Also thrown for a MARKET plan when the current price itself is not above zero, since that price
// becomes the entry.
constexpr const char* kPriceFieldsInvalid = "入场、止损或止盈价格字段不是有效数字";
constexpr const char* kLongOrder = "long requires stop < entry < take profit";
constexpr const char* kShortOrder = "short requires take profit < entry < stop";
constexpr const char* kRewardRisk = "reward/risk must be at least 0.5";
constexpr const char* kLongTrigger = "long STOP_MARKET trigger must be above current price";
constexpr const char* kShortTrigger = "short STOP_MARKET trigger must be below current price";
constexpr const char* kLongLimit = "long maker LIMIT entry must be below current price";
constexpr const char* kShortLimit = "short maker LIMIT entry must be above current price";
constexpr const char* kRiskInvalid = "推荐风险比例字段不是有效数字";

constexpr std::size_t kMaxAdditionalEntries = 5;

// "Present and not null or empty".
bool given(const Json& value) {
  // Only null and blank text count as absent. A number 0 or a false is given, so a price of 0
  // reaches the range checks instead of passing for a missing field.
  if (value.is_null()) return false;
  if (value.is_string()) return !foundation::trim(value.get_ref<const std::string&>()).empty();
  return true;
}

// Upper-case code text, or the default when the value is missing or falsy.
std::string code_text(const Json& value, const std::string& default_value = "") {
  if (!foundation::truthy(value)) return default_value;
  const std::string text = foundation::to_upper(foundation::to_trimmed_text(value));
  // Text of spaces alone trims to nothing and takes the default too; " long " becomes "LONG".
  return text.empty() ? default_value : text;
}

// A plan price: a finite decimal above zero, else the numeric-field refusal.
Decimal plan_price(const Json& value) {
  const auto price = read_decimal(value);
  if (!price || *price <= Decimal()) throw PlanValidationError(kPriceFieldsInvalid);
  return *price;
}

// The price alert of a "NO_TRADE" answer. An alert without a usable price or
// direction, or one not beyond the current price, is dropped whole.
void read_price_alert(const Json& raw, const Decimal& current_price, TradePlan& plan) {
  const Json& alert = field(raw, "price_alert");
  if (!alert.is_object()) return;
  std::string direction = code_text(field(alert, "direction"));
  if (direction != "ABOVE" && direction != "BELOW") return;
  const Json& price_value = field(alert, "price");
  if (!given(price_value)) return;
  const auto price = read_decimal(price_value);
  // A price that is given but unreadable refuses the whole answer, unlike the other alert
  // problems, which return quietly and leave the plan without an alert.
  if (!price) throw PlanValidationError(kAlertPriceInvalid);
  if (*price <= Decimal()) return;
  // Equality is dropped as well: with the current price at 100, an ABOVE alert at 100 is ignored
  // and one at 100.5 is kept.
  if (direction == "ABOVE" && *price <= current_price) return;
  if (direction == "BELOW" && *price >= current_price) return;
  plan.alert_price = *price;
  plan.alert_direction = direction;
  plan.alert_reason = foundation::to_text(field(alert, "reason"));
}

bool is_entry_type(const std::string& type) {
  return type == "LIMIT" || type == "MARKET" || type == "STOP_MARKET";
}

std::optional<std::string> given_text(const Json& entry, const char* key) {
  const Json& value = field(entry, key);
  if (!given(value)) return std::nullopt;
  return foundation::to_text(value);
}

std::vector<AdditionalEntry> read_additional_entries(const Json& raw) {
  std::vector<AdditionalEntry> kept;
  const Json& list = field(raw, "additional_entries");
  if (!list.is_array()) return kept;
  // The cap applies to list positions, not to kept entries. With seven items of which the first
  // two are malformed, at most the third to fifth are kept and the last two are never looked at.
  const std::size_t count = std::min(list.size(), kMaxAdditionalEntries);
  for (std::size_t i = 0; i < count; ++i) {
    const Json& item = list[i];
    if (!item.is_object()) continue;
    AdditionalEntry entry;
    entry.entry_type = code_text(field(item, "entry_type"));
    if (!is_entry_type(entry.entry_type)) continue;
    // Stop and take profit must be present, but their content is not parsed here: they travel on
    // as text, and no price order is checked for extra entries.
    if (!given(field(item, "stop_price")) || !given(field(item, "take_profit_price"))) continue;
    entry.entry_price = given_text(item, "entry_price");
    entry.trigger_price = given_text(item, "trigger_price");
    entry.stop_price = given_text(item, "stop_price");
    entry.take_profit_price = given_text(item, "take_profit_price");
    entry.thesis = given_text(item, "thesis");
    entry.confirmation = given_text(item, "confirmation");
    // Not scaled from a fraction here: the layer rules read it by the probability rule.
    entry.confidence =
        std::clamp(foundation::finite_or(field(item, "confidence"), 0.0), 0.0, 100.0);
    kept.push_back(std::move(entry));
  }
  return kept;
}

// Reduces the answer to PLAN_LONG, PLAN_SHORT or NO_TRADE. The generic words need a side to pick a
// direction; an unknown action or side ends as NO_TRADE, so an unrecognised answer never opens a
// trade.
std::string plan_action(const Json& raw) {
  const std::string action = code_text(field(raw, "action"), "NO_TRADE");
  if (action == "PLAN" || action == "ENTRY" || action == "TRADE") {
    const std::string side = code_text(field(raw, "side"));
    if (side == "LONG") return "PLAN_LONG";
    if (side == "SHORT") return "PLAN_SHORT";
    return "NO_TRADE";
  }
  if (action == "PLAN_LONG" || action == "PLAN_SHORT") return action;
  return "NO_TRADE";
}

TradePlan no_trade_plan(const Json& raw, const Decimal& current_price) {
  TradePlan plan;
  plan.action = "NO_TRADE";
  read_price_alert(raw, current_price, plan);
  // The wait time of a refusal is stored in the same field as the lifetime of a trade plan, with
  // the same default of 10 and range of 1 to 1440 minutes.
  plan.expires_minutes = static_cast<int>(_bounded_int(field(raw, "wait_minutes"), 10, 1, 1440));
  plan.confidence = _probability(field(raw, "confidence"));
  plan.reason = foundation::to_text(field(raw, "reason"));
  return plan;
}

// Requires strict order, then a reward of at least half the risk. A long at 100 with stop 98 and
// target 101 risks 2 to gain 1, exactly 0.5, and passes; a target of 100.9 gives 0.45 and is
// refused.
void check_price_order(bool is_long, const Decimal& entry, const Decimal& stop,
                       const Decimal& take_profit) {
  if (is_long && !(stop < entry && entry < take_profit)) throw PlanValidationError(kLongOrder);
  if (!is_long && !(take_profit < entry && entry < stop)) throw PlanValidationError(kShortOrder);
  const Decimal risk = (entry - stop).abs();
  const Decimal reward = (take_profit - entry).abs();
  // The zero test comes first so that the division is never reached with a zero risk.
  if (risk <= Decimal() || reward / risk < Decimal::from_string("0.5")) {
    throw PlanValidationError(kRewardRisk);
  }
}

// An entry equal to the current price is refused for both types and sides. MARKET has no branch
// because its entry is the current price.
void check_against_current(bool is_long, const std::string& entry_type, const Decimal& entry,
                           const Decimal& current_price) {
  if (entry_type == "STOP_MARKET") {
    if (is_long && entry <= current_price) throw PlanValidationError(kLongTrigger);
    if (!is_long && entry >= current_price) throw PlanValidationError(kShortTrigger);
  } else if (entry_type == "LIMIT") {
    if (is_long && entry >= current_price) throw PlanValidationError(kLongLimit);
    if (!is_long && entry <= current_price) throw PlanValidationError(kShortLimit);
  }
}

Decimal recommended_risk(const Json& raw) {
  const Json& value = field(raw, "recommended_risk_pct_total_balance");
  if (!given(value)) return Decimal();
  const auto risk = read_decimal(value);
  // Absent means zero, but a given value that cannot be read refuses the plan, so a garbled figure
  // is not mistaken for no recommendation.
  if (!risk) throw PlanValidationError(kRiskInvalid);
  return *risk;
}

}  // namespace

double _probability(const Json& value, foundation::Probability kind) {
  if (value.is_null() || value.is_boolean()) return 0.0;
  if (value.is_array() || value.is_object()) {
    if (value.empty()) return 0.0;
    throw ValueError("概率字段不是有效数字");
  }
  if (value.is_string()) {
    std::string text = foundation::trim(value.get_ref<const std::string&>());
    if (text.empty()) return 0.0;
    // The sign is removed only for this readability check; the untouched value goes to
    // read_probability below, which applies the percent rule itself.
    if (text.ends_with('%')) text.pop_back();
    if (!foundation::read_number(Json(text))) {
      throw ValueError(fmt::format("概率字段不是有效数字：{}",
                                   foundation::cp_cut(value.get_ref<const std::string&>(), 40)));
    }
  }
  return foundation::read_probability(value, kind);
}

long long _bounded_int(const Json& value, long long default_value, long long minimum,
                       long long maximum) {
  const auto x = foundation::read_finite(value);
  double whole = x ? std::trunc(*x) : static_cast<double>(default_value);
  // Clamping happens while the value is still a double, so a huge number such as 1e30 is brought
  // into range before the integer cast. With a range of 1 to 1440, "12.9" gives 12, 0 gives 1 and
  // 5000 gives 1440.
  whole = std::clamp(whole, static_cast<double>(minimum), static_cast<double>(maximum));
  return static_cast<long long>(whole);
}

// Worked example: a fallback of 60 and a quality mean of 80 give 0.4 * 60 + 0.6 * 80 = 72; a
// penalty mean of 35 then scales by 1 - 35 / 140 = 0.75, leaving 54.
double _composite_sizing_confidence(const Json& raw, double fallback) {
  static constexpr std::array<const char*, 6> kQualities = {
      "directional_thesis_quality", "entry_location_quality",    "execution_confirmation_quality",
      "target_reachability",        "stop_invalidation_quality", "regime_alignment"};
  static constexpr std::array<const char*, 2> kPenalties = {"countertrend_risk",
                                                            "latency_staleness"};
  // Mean of the readable values among the keys; nullopt when none is readable.
  const auto mean_of = [&raw](const auto& keys,
                              foundation::Probability kind) -> std::optional<double> {
    double sum = 0.0;
    int count = 0;
    for (const char* key : keys) {
      const Json& value = field(raw, key);
      // _probability would turn these into 0, which would drag the mean down as if the key had
      // been scored at zero.
      if (!given(value) || value.is_boolean()) continue;
      try {
        sum += _probability(value, kind);
        // Counted only after the read succeeded, so a throwing value changes neither the sum nor
        // the divisor.
        ++count;
      } catch (const ValueError&) {
        // A malformed quality value is skipped, never a refusal.
      }
    }
    if (count == 0) return std::nullopt;
    return sum / count;
  };
  // A NaN would survive the blending and the final clamp, so a non-finite fallback starts from 0.
  double confidence = std::isfinite(fallback) ? fallback : 0.0;
  if (const auto quality = mean_of(kQualities, foundation::Probability::Confidence)) {
    confidence = 0.4 * confidence + 0.6 * *quality;
  }
  if (const auto penalty = mean_of(kPenalties, foundation::Probability::Risk)) {
    // The floor takes over at a penalty mean of 91, so even a mean of 100 leaves 35 % of the
    // blended confidence.
    confidence *= std::max(0.35, 1.0 - *penalty / 140.0);
  }
  return std::clamp(confidence, 0.0, 100.0);
}

TradePlan parse_trade_plan(const Json& raw, const Decimal& current_price, bool allow_filled_entry) {
  if (!raw.is_object()) throw ValueError("交易计划不是JSON对象");
  const std::string action = plan_action(raw);
  // Returns before any entry, stop or target is read, so leftover or broken price fields cannot
  // refuse a NO_TRADE answer.
  if (action == "NO_TRADE") return no_trade_plan(raw, current_price);

  const bool is_long = action == "PLAN_LONG";
  const std::string entry_type = code_text(field(raw, "entry_type"), "LIMIT");
  if (!is_entry_type(entry_type)) throw PlanValidationError(kInvalidEntryType);

  TradePlan plan;
  plan.action = action;
  plan.side = is_long ? "LONG" : "SHORT";
  plan.entry_type = entry_type;
  Decimal entry;
  // Each type has one source for the entry: the trigger for STOP_MARKET, the current price for
  // MARKET (a supplied entry_price is ignored) and entry_price for LIMIT. All later checks use
  // this one value.
  if (entry_type == "STOP_MARKET") {
    entry = plan_price(field(raw, "trigger_price"));
    plan.trigger_price = entry;
  } else if (entry_type == "MARKET") {
    if (current_price <= Decimal()) throw PlanValidationError(kPriceFieldsInvalid);
    entry = current_price;
  } else {
    entry = plan_price(field(raw, "entry_price"));
  }
  const Decimal stop = plan_price(field(raw, "stop_price"));
  const Decimal take_profit = plan_price(field(raw, "take_profit_price"));
  check_price_order(is_long, entry, stop, take_profit);
  // Once an order has filled, the market may be on the other side of its entry: a long LIMIT
  // filled at 100 with the price now at 99 would fail here, though the order was valid when
  // placed.
  if (!allow_filled_entry) check_against_current(is_long, entry_type, entry, current_price);

  plan.entry_price = entry;
  plan.stop_price = stop;
  plan.take_profit_price = take_profit;
  plan.additional_entries = read_additional_entries(raw);
  plan.confidence = _probability(field(raw, "confidence"));
  // Needs plan.confidence from the line above as its fallback. The two stay separate fields, so
  // the sizing blend does not alter the stated confidence.
  plan.sizing_confidence = _composite_sizing_confidence(raw, plan.confidence);
  plan.recommended_risk_pct = recommended_risk(raw);
  plan.expires_minutes = static_cast<int>(_bounded_int(field(raw, "expires_minutes"), 10, 1, 1440));
  plan.expected_holding_minutes =
      static_cast<int>(_bounded_int(field(raw, "expected_holding_minutes"), 30, 5, 4320));
  plan.reason = foundation::to_text(field(raw, "reason"));
  return plan;
}

}  // namespace qv::rules
