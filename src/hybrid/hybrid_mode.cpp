/*
 * Turns loosely typed JSON into the fixed codes of hybrid mode and derives the regime, confidence
 * and risk shown to the user. Text goes through one matching helper that falls back to a neutral
 * code, and the runtime state's setters use that same path, so a setter cannot store a code
 * outside the vocabulary. The display builder weighs the AI1 record against the classifier record,
 * then caps and rounds the result. The to_json methods flatten the state records for readers.
 */
#include "hybrid/hybrid_mode.h"

#include <algorithm>

#include "foundation/numbers.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "hybrid/hybrid_values.h"

namespace qv::hybrid {

using foundation::field;

namespace {

// The whole code must match: "trend" yields TREND, while "TRENDING" yields the fallback.
template <std::size_t N>
std::string member_or(const Json& value, const std::array<std::string_view, N>& members,
                      std::string_view fallback) {
  const std::string code = upper_text(value);
  for (std::string_view member : members) {
    if (code == member) return code;
  }
  return std::string(fallback);
}

const Json& record(const Json& value) { return as_record(value); }

}  // namespace

std::string normalize_hybrid_regime(const Json& value) {
  return member_or(value, HYBRID_REGIMES, "TRANSITION");
}

std::string normalize_hybrid_execution(const Json& value) {
  return member_or(value, HYBRID_EXECUTIONS, "WAIT");
}

std::optional<double> read_hybrid_percent(const Json& value) { return read_percent(value); }

namespace {
// Up to 70 nothing changes; 80 becomes 70 + 10 * 0.55 = 75.5 and 100 becomes 86.5. The cap at 90
// therefore bites only for inputs above about 106.
double compress(double percent) {
  double value = percent;
  if (value > 70.0) value = 70.0 + (value - 70.0) * 0.55;
  return std::min(value, 90.0);
}
}  // namespace

double hybrid_display_confidence(const Json& value) {
  return compress(read_percent(value).value_or(0.0));
}

Json HybridDisplayState::to_json() const {
  return Json{{"regime", regime},
              {"confidence", confidence},
              {"one_way_risk", one_way_risk},
              {"source", source}};
}

HybridDisplayState hybrid_display_state(const Json& ai1_value, const Json& classifier_value,
                                        std::string_view runtime_regime) {
  const Json& ai1 = record(ai1_value);
  const Json& classifier = record(classifier_value);
  const bool ai1_present = !ai1.empty();
  const bool blocked = normalize_hybrid_regime(field(classifier, "regime")) == "EXTREME_RISK";
  const std::string ai1_regime =
      ai1_present ? normalize_hybrid_regime(field(ai1, "regime")) : std::string("TRANSITION");

  // The first readable source wins even when it reads 0, so an AI1 risk of 0 is not replaced by a
  // higher classifier figure.
  double risk = 0.0;
  if (auto v = read_percent(field(ai1, "one_way_risk"))) risk = *v;
  else if (auto t = read_percent(field(ai1, "trend_probability"))) risk = *t;
  else if (auto c = read_percent(field(classifier, "one_way_risk"))) risk = *c;

  HybridDisplayState out;
  double confidence = 0.0;
  // The classifier's block is tested first because the later branches would relabel it from AI1
  // data. Its confidence is not compressed and counts as 100 when unreadable.
  if (blocked) {
    out.regime = "EXTREME_RISK";
    confidence = read_percent(field(classifier, "confidence")).value_or(100.0);
    out.source = "数据保护";
  } else if (ai1_present && (ai1_regime == "EXTREME_RISK" || risk >= 80.0)) {
    out.regime = DIRECTIONAL_RISK;
    // With AI1 confidence 60 and risk 85, the compressed risk 78.25 wins and is shown as 78.
    confidence = std::max(hybrid_display_confidence(field(ai1, "confidence")), compress(risk));
    out.source = "AI1单边风险";
  } else if (ai1_present && (ai1_regime == "TREND" || risk >= 65.0)) {
    out.regime = DIRECTIONAL_RISK;
    confidence = std::max(hybrid_display_confidence(field(ai1, "confidence")), compress(risk));
    out.source = "AI1趋势风险";
  } else if (ai1_present) {
    out.regime = ai1_regime;
    if (auto v = read_percent(field(ai1, "confidence"))) {
      confidence = compress(*v);
    } else {
      confidence = compress(hybrid_display_confidence(field(classifier, "confidence")));
    }
    out.source = "AI1";
  } else {
    const Json& regime = field(classifier, "regime");
    // The runtime regime is used only when the classifier has none set. A set but unknown regime
    // becomes TRANSITION instead.
    out.regime = is_unset(regime) ? normalize_hybrid_regime(std::string(runtime_regime))
                                  : normalize_hybrid_regime(regime);
    confidence = read_percent(field(classifier, "confidence")).value_or(0.0);
    out.source = "分类器";
  }
  // The classifier branch above takes its percentage uncompressed, so the cap is applied here for
  // it too; only EXTREME_RISK may show more than 90.
  if (out.regime != "EXTREME_RISK") confidence = std::min(confidence, 90.0);
  out.confidence = static_cast<long long>(foundation::round_half_even(confidence));
  out.one_way_risk = static_cast<long long>(foundation::round_half_even(risk));
  return out;
}

void HybridRuntimeState::set_regime(const Json& value, std::string_view reason, double now) {
  const std::string next = normalize_hybrid_regime(value);
  // Compare before assigning, or a change would never be seen and the timestamp would stay put.
  if (next != regime) regime_since = now;
  regime = next;
  if (!reason.empty()) last_reason = cut(reason, 500);
}

void HybridRuntimeState::set_execution(const Json& value, std::string_view reason) {
  execution = normalize_hybrid_execution(value);
  if (!reason.empty()) last_reason = cut(reason, 500);
}

void HybridRuntimeState::set_strategy_route(const Json& route, double now) {
  const std::string next =
      member_or(field(record(route), "state"), HYBRID_STRATEGY_STATES, "WAIT_DATA");
  if (next != strategy_state) strategy_state_since = now;
  strategy_state = next;
}

Json HybridRuntimeState::to_json() const {
  return Json{{"regime", regime},
              {"execution", execution},
              {"regime_since", regime_since},
              {"strategy_state", strategy_state},
              {"strategy_state_since", strategy_state_since},
              {"strategy_next_wakeup", strategy_next_wakeup},
              {"last_reason", last_reason}};
}

Json HybridEngineState::to_json() const {
  Json out = Json::object();
  out["enabled"] = enabled;
  out["analysis_only"] = analysis_only;
  out["mode"] = mode;
  out["message"] = message;
  out["next_analysis_at"] = next_analysis_at;
  // An absent optional is written as JSON null, so the key is present in every output.
  out["last_result"] = last_result ? *last_result : Json();
  out["price_alert"] = price_alert ? Json{{"price", price_alert->price},
                                          {"direction", price_alert->direction}}
                                   : Json();
  out["last_execution_failure"] = last_execution_failure;
  out["last_execution_failure_at"] = last_execution_failure_at;
  out["runtime"] = runtime.to_json();
  return out;
}

}  // namespace qv::hybrid
