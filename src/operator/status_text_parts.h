#pragma once
// Small readers and formatters that the status passes share between
// status_text.cpp and status_text_hybrid.cpp; not for use elsewhere.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/clock.h"
#include "foundation/text.h"
#include "foundation/trading_clock.h"
#include "foundation/values.h"
#include "operator/status_text.h"

namespace qv::shell::status_parts {

using foundation::field;
using foundation::to_trimmed_text;

inline std::string money(double value) { return money_text(value); }

// Non-empty text of a value, else nothing.
inline std::optional<std::string> present(const Json& value) {
  if (value.is_null()) return std::nullopt;
  std::string text = to_trimmed_text(value);
  if (text.empty()) return std::nullopt;
  return text;
}

inline std::string text_or(const Json& value, const std::string& fallback) {
  return present(value).value_or(fallback);
}

inline const Json& first_present(const Json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const Json& value = field(object, key);
    if (present(value)) return value;
  }
  static const Json none;
  return none;
}

inline Json as_map(const Json& value) { return value.is_object() ? value : Json::object(); }

inline long long whole0(const Json& value) { return foundation::whole_or(value, 0); }

inline bool contains(const std::string& text, std::string_view part) { return foundation::contains(text, part); }

inline std::string upper(const Json& value) { return foundation::to_upper(to_trimmed_text(value)); }

// "HH:MM:SS" of a moment on the computer's local clock: every time of day the
// panel shows reads on one clock, whatever zone a record was stamped in.
inline std::string local_clock(double epoch) { return foundation::format_local_time(epoch, "%H:%M:%S"); }

// An ISO time (Beijing when it carries no offset, as the engines stamp it) on
// the local clock; "-" when unreadable.
inline std::string local_clock_of(const Json& value) {
  const auto epoch = foundation::parse_iso_time(to_trimmed_text(value), 8 * 3600);
  return epoch ? local_clock(*epoch) : "-";
}

inline std::string plan_action_text(const Json& plan) {
  std::string action = to_trimmed_text(field(plan, "action"));
  if (action.empty()) return "尚未分析";
  if (action == "PLAN_LONG") return "计划做多";
  if (action == "PLAN_SHORT") return "计划做空";
  if (action == "NO_TRADE") return "等待";
  return action;
}

inline std::string confidence_or_dash(const Json& plan) { return text_or(field(plan, "confidence"), "-"); }

inline std::optional<bool> session_of(const Json& state) {
  const Json& value = field(state, "in_trading_session");
  if (value.is_boolean()) return value.get<bool>();
  return std::nullopt;
}

inline void set_card(PassView& view, const CardView& card) {
  view.card = card;
  view.vars["expected_direction"] = card.direction;
  view.vars["expected_confidence"] = card.confidence;
  view.vars["expected_entry"] = card.entry;
  view.vars["expected_tp"] = card.tp;
  view.vars["expected_sl"] = card.sl;
  view.vars["expected_rr"] = card.rr;
  view.vars["expected_validity"] = card.validity;
  view.vars["expected_forecast"] = card.forecast;
}

inline bool online(const Json& account) { return account.is_object() && foundation::is_json_true(field(account, "online")); }

}  // namespace qv::shell::status_parts
