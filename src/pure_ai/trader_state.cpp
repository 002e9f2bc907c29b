/*
 * Converts the trader's runtime record to JSON and back. Writing lays the state's fields out first
 * and appends the engine fields; reading goes key by key, so one bad value costs only its own
 * field and adds a line to the returned list. The state keys are handled by small callbacks that
 * both set the field and report whether the value was accepted, while the engine fields are
 * emptied first and then filled. Both directions cut the pending lifecycle list to the same
 * length.
 */
#include "pure_ai/trader_state.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "foundation/values.h"

namespace qv::pure_ai {
namespace {

// Gives the word used in refusal messages. Integers, unsigned integers and floating-point values
// all reach the default and read as "number".
const char* kind_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "text";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "object";
    default: return "number";
  }
}

// JSON booleans do not count as numbers here, so true is refused and not read as 1.
bool is_plain_number(const Json& value) {
  return value.is_number() && std::isfinite(value.get<double>());
}

// Keeps the last `keep` items in order: 7 items with keep 5 start at index 2. A shorter list is
// copied whole, and a value that is not a list gives an empty one; the comparison also stops the
// unsigned subtraction from wrapping.
Json tail(const Json& list, std::size_t keep) {
  Json out = Json::array();
  if (!list.is_array()) return out;
  const std::size_t start = list.size() > keep ? list.size() - keep : 0;
  for (std::size_t i = start; i < list.size(); ++i) out.push_back(list[i]);
  return out;
}

}  // namespace

bool is_mode_code(std::string_view code) {
  return std::find(MODE_CODES.begin(), MODE_CODES.end(), code) != MODE_CODES.end();
}

Json PureAIState::to_json() const {
  Json out = Json::object();
  out["enabled"] = enabled;
  out["mode"] = mode;
  out["message"] = message;
  out["next_analysis_at"] = next_analysis_at;
  out["last_plan"] = last_plan;
  out["last_ai"] = last_ai;
  out["last_ai_times"] = last_ai_times;
  out["pending"] = pending;
  out["position_opened_at"] = position_opened_at ? Json(*position_opened_at) : Json(nullptr);
  out["safety_locked"] = safety_locked;
  out["price_alert"] = price_alert;
  out["scalp_trigger"] = scalp_trigger;
  return out;
}

Json runtime_json(const RuntimeRecord& record) {
  Json out = record.state.to_json();
  out["entry_times"] = record.entry_times;
  out["recent_pending_lifecycle"] = tail(record.recent_pending_lifecycle, kRecentPendingKept);
  out["last_filter_ai3_key"] = record.last_filter_ai3_key;
  return out;
}

// The check for an object comes before any field is touched, so a refused document leaves the
// record as it was. The callers' record may already hold values, and state keys absent from
// `stored` keep them.
std::vector<std::string> apply_runtime_json(const Json& stored, RuntimeRecord& record) {
  std::vector<std::string> refused;
  if (!stored.is_object()) {
    refused.push_back(fmt::format("runtime state is a {}, not an object", kind_of(stored)));
    return refused;
  }
  const PureAIState defaults;
  PureAIState& s = record.state;
  auto refuse = [&](const char* key, const Json& value) {
    refused.push_back(fmt::format("runtime key {} holds a {}; default used", key, kind_of(value)));
  };
  // The callback must set the field in both cases, to the value or to the default, because a false
  // result only adds the message.
  auto each = [&](const char* key, auto&& apply) {
    if (auto it = stored.find(key); it != stored.end()) {
      if (!apply(*it)) refuse(key, *it);
    }
  };
  each("enabled", [&](const Json& v) {
    s.enabled = v.is_boolean() ? v.get<bool>() : defaults.enabled;
    return v.is_boolean();
  });
  each("mode", [&](const Json& v) {
    // The type is tested first because get<std::string>() throws on anything but a string. The
    // code must match a listed one exactly, including case.
    const bool ok = v.is_string() && is_mode_code(v.get<std::string>());
    s.mode = ok ? v.get<std::string>() : defaults.mode;
    return ok;
  });
  each("message", [&](const Json& v) {
    s.message = v.is_string() ? v.get<std::string>() : defaults.message;
    return v.is_string();
  });
  each("next_analysis_at", [&](const Json& v) {
    const bool ok = is_plain_number(v);
    s.next_analysis_at = ok ? v.get<double>() : defaults.next_analysis_at;
    return ok;
  });
  // Returns a callback bound to one field by reference, so the same rule serves several keys; the
  // field belongs to `record` and outlives the callback.
  auto object_or_null = [&](Json& field) {
    return [&field](const Json& v) {
      const bool ok = v.is_object() || v.is_null();
      field = ok ? v : Json(nullptr);
      return ok;
    };
  };
  auto object_only = [&](Json& field) {
    return [&field](const Json& v) {
      const bool ok = v.is_object();
      field = ok ? v : Json::object();
      return ok;
    };
  };
  each("last_plan", object_or_null(s.last_plan));
  each("last_ai", object_only(s.last_ai));
  each("last_ai_times", object_only(s.last_ai_times));
  each("pending", object_or_null(s.pending));
  each("position_opened_at", [&](const Json& v) {
    // Null is an accepted value meaning no time, so it clears the field without a message, unlike
    // text or a boolean.
    const bool ok = v.is_null() || is_plain_number(v);
    s.position_opened_at = ok && !v.is_null() ? std::optional<double>(v.get<double>()) : std::nullopt;
    return ok;
  });
  each("safety_locked", [&](const Json& v) {
    s.safety_locked = v.is_boolean() ? v.get<bool>() : defaults.safety_locked;
    return v.is_boolean();
  });
  each("price_alert", object_or_null(s.price_alert));
  each("scalp_trigger", object_or_null(s.scalp_trigger));

  // The engine fields: absent means empty.
  record.entry_times.clear();
  // An explicit null is treated like an absent key for these three fields: the field stays empty
  // and nothing is reported.
  if (auto it = stored.find("entry_times"); it != stored.end() && !it->is_null()) {
    if (!it->is_array()) {
      refuse("entry_times", *it);
    } else {
      std::size_t dropped = 0;
      for (const auto& item : *it) {
        // Booleans are dropped even where read_finite gives a value for them. For [100.5, true]
        // the list becomes [100.5], and one message reports 1 dropped entry instead of one line
        // per item.
        if (auto t = foundation::read_finite(item); t && !item.is_boolean()) {
          record.entry_times.push_back(*t);
        } else {
          ++dropped;
        }
      }
      if (dropped > 0) {
        refused.push_back(fmt::format("runtime key entry_times: {} unreadable entries dropped", dropped));
      }
    }
  }
  record.recent_pending_lifecycle = Json::array();
  if (auto it = stored.find("recent_pending_lifecycle"); it != stored.end() && !it->is_null()) {
    if (it->is_array()) {
      // Cut on reading as well, so a stored list longer than the limit does not enter the record.
      record.recent_pending_lifecycle = tail(*it, kRecentPendingKept);
    } else {
      refuse("recent_pending_lifecycle", *it);
    }
  }
  record.last_filter_ai3_key.clear();
  if (auto it = stored.find("last_filter_ai3_key"); it != stored.end() && !it->is_null()) {
    if (it->is_string()) {
      record.last_filter_ai3_key = it->get<std::string>();
    } else {
      refuse("last_filter_ai3_key", *it);
    }
  }
  return refused;
}

}  // namespace qv::pure_ai
