/*
 * Computes risk percents and volumes in decimal arithmetic and packs the figures given to the AI
 * into a context record. In the sizing functions, caps, balances and steps first pass through
 * positive(), which treats unreadable, zero and negative values alike as absent; the answer is
 * then 0, or the volume handed back unchanged. Confidence is normalised once and then looked up in
 * a table of anchors that yields a share of the cap. Nothing is kept between calls, and past
 * trades feed the context record, not a size.
 */
#include "rules/position_sizing.h"

#include <algorithm>
#include <array>
#include <utility>

#include "foundation/errors.h"
#include "foundation/text.h"
#include "foundation/values.h"

namespace qv::rules {

const Decimal REFERENCE_RISK_FRACTION = Decimal::from_string("0.25");

namespace {

using foundation::field;

using foundation::Rounding;

struct Anchor {
  Decimal confidence;
  Decimal share;
};

// Anchors must stay in ascending order of confidence, from 0 to 100: confidence_risk_scale takes
// the first one not below its input and interpolates from the anchor before it, so an unsorted
// table would select the wrong segment.
const std::array<Anchor, 6>& envelope() {
  static const std::array<Anchor, 6> anchors = {{
      {Decimal(0), Decimal::from_string("0.12")},
      {Decimal(55), Decimal::from_string("0.25")},
      {Decimal(65), Decimal::from_string("0.38")},
      {Decimal(75), Decimal::from_string("0.58")},
      {Decimal(85), Decimal::from_string("0.78")},
      {Decimal(100), Decimal::from_string("1.00")},
  }};
  return anchors;
}

std::optional<Decimal> positive(const DecimalInput& value) {
  const auto& x = value.finite();
  if (!x || *x <= Decimal()) return std::nullopt;
  return x;
}

void refuse_text(const DecimalInput& value) {
  if (value.non_numeric_text()) throw foundation::ValueError("风险参数不是有效数字");
}

// A number of a lifecycle record where a missing value counts as 0; nullopt
// when it is given but cannot be read.
std::optional<Decimal> record_number(const Json& record, const char* key) {
  const Json& value = field(record, key);
  if (value.is_null()) return Decimal();
  // Blank text counts as missing, so it gives 0 and does not disqualify the record as unreadable
  // text would.
  if (value.is_string() && foundation::trim(value.get_ref<const std::string&>()).empty()) {
    return Decimal();
  }
  return read_decimal(value);
}

// An empty wanted text matches every record; otherwise both sides are trimmed and case-folded
// before they are compared.
bool same_code(const Json& value, const std::string& wanted) {
  if (wanted.empty()) return true;
  return foundation::casefold(foundation::trim(foundation::to_text(value))) ==
         foundation::casefold(foundation::trim(wanted));
}

// Numbers travel as strings so that their decimal digits do not pass through a double; an
// unreadable input becomes zero.
Json number_text(const DecimalInput& value) { return value.or_zero().to_string(); }

}  // namespace

Decimal neutral_reference_risk_pct(const DecimalInput& configured_risk_pct) {
  const auto cap = positive(configured_risk_pct);
  return cap ? *cap * REFERENCE_RISK_FRACTION : Decimal();
}

Decimal normalized_confidence(const DecimalInput& confidence) {
  const auto& x = confidence.finite();
  if (!x) return Decimal();
  Decimal value = *x;
  // The boundary is sharp: 0.7 becomes 70 and 1 becomes 100, but 1.5 is already a percentage and
  // stays 1.5.
  if (value >= Decimal() && value <= Decimal(1)) value *= Decimal(100);
  return std::clamp(value, Decimal(), Decimal(100));
}

Decimal confidence_risk_scale(const DecimalInput& confidence) {
  const Decimal c = normalized_confidence(confidence);
  const auto& anchors = envelope();
  for (std::size_t i = 0; i < anchors.size(); ++i) {
    // For confidence 70 the first anchor not below it is 75, so the share is 0.38 + 0.20 * 5 / 10
    // = 0.48. An input that equals an anchor gets exactly that anchor's share.
    if (anchors[i].confidence < c) continue;
    if (i == 0) return anchors[0].share;
    const Anchor& low = anchors[i - 1];
    const Anchor& high = anchors[i];
    return low.share +
           (high.share - low.share) * (c - low.confidence) / (high.confidence - low.confidence);
  }
  return anchors.back().share;
}

Decimal effective_auto_risk_pct(const DecimalInput& recommended_risk_pct,
                                const DecimalInput& configured_risk_pct,
                                const DecimalInput& confidence) {
  // Text is refused before the cap is examined, so a bad argument throws even when the cap is 0.
  refuse_text(recommended_risk_pct);
  refuse_text(configured_risk_pct);
  refuse_text(confidence);
  const auto cap = positive(configured_risk_pct);
  if (!cap) return Decimal();
  const auto recommended = positive(recommended_risk_pct);
  const Decimal requested = recommended ? *recommended : *cap * REFERENCE_RISK_FRACTION;
  // With a cap of 2 and confidence 70, the envelope allows 0.96. A recommendation of 1.5 is cut to
  // 0.96, while a missing one asks for 0.5 and keeps it.
  const Decimal result = std::min({requested, *cap, *cap * confidence_risk_scale(confidence)});
  return std::max(result, Decimal());
}

Decimal reference_position_size(const ReferenceSizeArgs& args) {
  const auto balance = positive(args.balance);
  const auto risk = positive(args.configured_risk_pct);
  const auto loss = positive(args.typical_loss_per_unit);
  const auto step = positive(args.step);
  if (!balance || !risk || !loss || !step) return Decimal();
  // A balance of 10000 at 2 percent gives 200, of which a quarter, 50, is the budget. At a loss of
  // 30 per unit and a step of 0.1 the volume is 1.6.
  const Decimal budget = *balance * *risk / Decimal(100) * REFERENCE_RISK_FRACTION;
  Decimal volume = (budget / *loss).snap_to_step(*step, Rounding::Floor);
  // The quotient is rounded to 28 digits; never let that round up past the budget.
  while (volume > Decimal() && volume * *loss > budget) volume -= *step;
  if (const auto maximum = positive(args.maximum)) {
    // The venue's maximum need not lie on the step grid; the capped size must.
    volume = std::min(volume, maximum->snap_to_step(*step, Rounding::Floor));
  }
  const auto& minimum = args.minimum.finite();
  // A volume below the minimum becomes 0 and is not raised to it, since raising it would spend
  // more than the budget.
  if (volume <= Decimal() || (minimum && volume < *minimum)) return Decimal();
  return volume;
}

Decimal cap_multi_position_size(const Decimal& volume, const DecimalInput& reference_volume,
                                const DecimalInput& step) {
  const auto reference = positive(reference_volume);
  const auto grid = positive(step);
  if (!reference || !grid) return volume;
  // With a step of 0.1, a reference of 1.0 gives a limit of 1.1. A reference of 0.05 floors to 0,
  // so one step is used as the limit.
  const Decimal limit = std::max(
      *grid, (*reference * Decimal::from_string("1.15")).snap_to_step(*grid, Rounding::Floor));
  return std::min(volume, limit);
}

SuccessfulReference latest_successful_reference(const std::vector<Json>& records,
                                                const std::string& venue,
                                                const std::string& symbol) {
  // Records are appended oldest first, so walking backwards lets the newest qualifying trade win.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const Json& record = *it;
    if (!record.is_object()) continue;
    if (!same_code(field(record, "venue"), venue) || !same_code(field(record, "symbol"), symbol)) {
      continue;
    }
    // The profit is read without the zero default used for the other three numbers, so a record
    // needs a readable result of its own.
    const auto realized = read_decimal(field(record, "realized_pnl"));
    const auto fees = record_number(record, "fees");
    const auto filled = record_number(record, "filled_quantity");
    const auto balance = record_number(record, "account_balance_at_entry");
    if (!realized || !fees || !filled || !balance) continue;
    // Profit is judged after fees: a gain of 5 with fees of 5 does not qualify.
    if (*realized - *fees > Decimal() && *filled > Decimal()) {
      return {*filled, *balance > Decimal() ? *balance : Decimal()};
    }
  }
  return {};
}

Json sizing_context(const std::vector<Json>& records, const SizingContextArgs& args) {
  const bool fixed = foundation::casefold(foundation::trim(args.sizing_mode)) == "fixed";
  const SuccessfulReference latest = latest_successful_reference(records, args.venue, args.symbol);
  // A named Json null gives both branches of the conditionals below the same type.
  const Json null;
  return Json{
      {"sizing_mode", fixed ? "fixed" : "auto"},
      {"user_fixed_volume", fixed ? number_text(args.fixed_volume) : null},
      {"neutral_reference_volume", fixed ? null : number_text(args.reference_volume)},
      {"reference_typical_stop_distance", fixed ? null : number_text(args.typical_stop_distance)},
      {"configured_max_risk_pct", number_text(args.configured_risk_pct)},
      {"neutral_reference_risk_pct",
       fixed ? null : Json(neutral_reference_risk_pct(args.configured_risk_pct).to_string())},
      {"current_balance", number_text(args.current_balance)},
      {"latest_profitable_trade_for_review_only",
       Json{{"volume", latest.volume.to_string()}, {"entry_balance", latest.balance.to_string()}}},
      {"confidence_risk_policy",
       "参考手数由当前资金、自动风险、品种常见止损距离和合约规格生成。低置信度可明显低于参考，中等"
       "置信度通常接近参考，较高置信度在证据充分时可明显高于参考；这是判断框架而非倍数配额。"},
      {"stop_distance_policy",
       "实际数量必须按本单真实SL重新反算；SL越远，同一风险预算下数量必须越小，禁止同时扩大止损和数"
       "量来放大总风险。"},
      {"multi_position_policy",
       "自动模式的多仓位每层保持中等、接近或略低于参考手数，不允许每层都按高置信度显著放大；组合仍"
       "共享总风险。"},
      {"authority",
       "固定模式每层只使用用户固定手数，忽略AI风险建议和参考手数；自动模式由AI建议风险，规则程序按"
       "实际止损、合约规格和用户风险上限计算。上一笔订单仅供复盘，不限制本单。"}};
}

}  // namespace qv::rules
