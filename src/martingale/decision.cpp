/*
 * Turns an AI2 answer into a bounded Decision and works out when the resulting authorisation ends.
 * normalize_ai_decision reads the action, duration, confidence and reason in that order; each
 * falls back to a harmless value when missing, but a malformed duration throws and no Decision is
 * returned. The readers keep no state, so the result depends on the JSON alone.
 */
#include "martingale/decision.h"

#include <algorithm>
#include <cmath>

#include "foundation/errors.h"
#include "foundation/numbers.h"
#include "foundation/text.h"
#include "foundation/values.h"

namespace qv::martingale {
namespace {

constexpr std::size_t kReasonLimit = 1000;

// "30", " -7 ", "1_000": an optional sign and digits, "_" only between digits.
std::optional<long long> whole_literal(const std::string& raw) {
  const std::string text = foundation::trim(raw);
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Blank text or a lone sign ends here, before std::stoll is given a string without digits.
  if (i == text.size()) return std::nullopt;
  std::string digits(text.substr(0, i));
  bool last_digit = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
      last_digit = true;
    } else if (c == '_' && last_digit && i + 1 < text.size() && text[i + 1] >= '0' &&
               text[i + 1] <= '9') {
      last_digit = false;
    } else {
      return std::nullopt;
    }
  }
  // std::stoll throws when the digits overflow long long; the empty result then makes
  // read_duration reject the text.
  try {
    return std::stoll(digits);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Null and false read as 0 and true as 1; the range is not checked here, normalize_ai_decision
// clamps it.
long long read_duration(const Json& value) {
  if (value.is_null() || value.is_boolean()) return value.is_boolean() && value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number()) {
    const double v = value.get<double>();
    if (!std::isfinite(v)) throw foundation::ValueError("AI2持续时间不是有限数字");
    if (v >= 9.2e18 || v <= -9.2e18) return v > 0 ? 1000000 : -1000000;
    // Fractions are dropped toward zero, so 12.9 gives 12; the text "12.9" is rejected instead.
    return static_cast<long long>(std::trunc(v));
  }
  if (value.is_string()) {
    if (foundation::trim(value.get<std::string>()).empty()) return 0;
    if (auto whole = whole_literal(value.get<std::string>())) return *whole;
    throw foundation::ValueError("AI2持续时间不是整数：" + value.get<std::string>());
  }
  throw foundation::ValueError("AI2持续时间格式无效");
}

int read_confidence(const Json& value) {
  std::optional<double> number;
  if (value.is_string()) {
    std::string text = foundation::to_lower(foundation::trim(value.get<std::string>()));
    while (!text.empty() && text.back() == '%') text.pop_back();
    if (text == "high") {
      number = 80;
    } else if (text == "medium" || text == "moderate") {
      number = 60;
    } else if (text == "low") {
      number = 35;
    } else {
      number = foundation::read_finite(Json(text));
    }
  } else if (value.is_number()) {  // a boolean is never a confidence
    number = foundation::read_finite(value);
  }
  if (!number) return 0;
  double v = *number;
  // Values from 0 to 1 inclusive are read as fractions: 0.72 becomes 72 and 1 becomes 100, while
  // 72 stays 72.
  if (v >= 0.0 && v <= 1.0) v *= 100.0;
  v = foundation::round_half_even(v);
  if (v < 0) v = 0;
  if (v > 100) v = 100;
  return static_cast<int>(v);
}

}  // namespace

Json Decision::to_json() const {
  Json out = Json::object();
  out["action"] = action;
  out["duration_minutes"] = duration_minutes;
  out["reason"] = reason;
  out["confidence"] = confidence;
  return out;
}

Decision normalize_ai_decision(const Json& raw) {
  const Json& action_value = foundation::field(raw, "action");
  std::string action = action_value.is_null() ? std::string(kPauseEa)
                                              : foundation::to_upper(foundation::to_text(action_value));
  if (action != kAllowEa && action != kPauseEa && action != kSafeExit) action = kPauseEa;

  long long duration = read_duration(foundation::field(raw, "duration_minutes"));
  duration = std::clamp<long long>(duration, 0, 180);
  // This runs after the clamp, so ALLOW_EA with -5 goes to 0 and then 10, while PAUSE_EA with 5
  // keeps 5.
  if (action == kAllowEa && duration < 10) duration = 10;

  const int confidence = read_confidence(foundation::field(raw, "confidence"));

  const Json& reason_value = foundation::field(raw, "reason");
  std::string reason = reason_value.is_null() ? std::string("AI did not provide a reason")
                                              : foundation::to_text(reason_value);
  reason = foundation::cp_cut(reason, kReasonLimit);
  return Decision(action, duration, reason, confidence);
}

std::optional<double> expiry_for(const Decision& decision, const foundation::Clock& clock) {
  if (!decision.allow_trading()) return std::nullopt;
  return clock.now() + static_cast<double>(decision.duration_minutes) * 60.0;
}

}  // namespace qv::martingale
