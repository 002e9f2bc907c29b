/*
 * Turns the engine's runtime state into JSON and reads it back field by field. Writing starts at
 * exchange_runtime_json, which calls to_json of the nested records; reading starts at
 * apply_exchange_runtime_json, which changes a runtime in place and hands nested objects to their
 * from_json. Both directions share the same key strings, so a key renamed on one side alone would
 * lose its value on load. A value of the wrong type falls back to a default instead of stopping
 * the load, and most such cases add a message to the list the caller gets back.
 */
#include "exchange/exchange_state.h"

#include <cmath>

#include "foundation/values.h"

namespace qv::exchange {
namespace {

// The modes accepted on load. A mode that is saved but absent from this list comes back as the
// default mode, so a new mode has to be added here too.
const char* const kModes[] = {
    mode::IDLE,          mode::ANALYZING,    mode::MONITORING_POSITION, mode::MONITORING_ORDER,
    mode::EXTERNAL_POSITION_WAIT, mode::EXTERNAL_ORDER_WAIT, mode::SESSION_WAIT,
    mode::ANALYSIS_ONLY, mode::SAFETY_WAIT,  mode::ERROR_WAIT,          mode::FREQUENCY_WAIT,
    mode::PLAN_REJECTED, mode::WAITING,      mode::ENTRY_PENDING,       mode::ENTRY_SYNC,
    mode::POSITION_OPEN, mode::SCALP_CONFIRMATION_WAIT};

// Strict on type: a number stored as a JSON string does not pass, while integers and fractions
// both do.
bool finite_number(const Json& v) {
  return v.is_number() && std::isfinite(v.get<double>());
}

// Typed field readers: absent keeps, wrong type resets and reports.
class Reader {
 public:
  // Holds a reference to the JSON and the bare pointers, so all of them must outlive the reader.
  // `where` is put before the key in messages, as in "pending.order_id"; `refused` may be null,
  // which drops the reports.
  Reader(const Json& object, std::vector<std::string>* refused, const char* where)
      : object_(object), refused_(refused), where_(where) {}

  bool has(const char* key) const { return object_.contains(key); }
  // Throws when the key is missing, so callers ask has() first.
  const Json& at(const char* key) const { return object_.at(key); }

  // Only reports; resetting the value is left to the caller.
  void refuse(const char* key) {
    if (refused_) refused_->push_back(std::string(where_) + key + " 类型不符，已使用默认值");
  }
  void flag(const char* key, bool& out, bool fallback) {
    if (!has(key)) return;
    if (at(key).is_boolean()) {
      out = at(key).get<bool>();
    } else {
      out = fallback;
      refuse(key);
    }
  }
  void text(const char* key, std::string& out, const std::string& fallback) {
    if (!has(key)) return;
    if (at(key).is_string()) {
      out = at(key).get<std::string>();
    } else {
      out = fallback;
      refuse(key);
    }
  }
  void number(const char* key, double& out, double fallback) {
    if (!has(key)) return;
    if (finite_number(at(key))) {
      out = at(key).get<double>();
    } else {
      out = fallback;
      refuse(key);
    }
  }
  // Null is a valid stored value here, meaning nothing is set, and is copied without a report.
  void object_or_null(const char* key, Json& out) {
    if (!has(key)) return;
    if (at(key).is_object() || at(key).is_null()) {
      out = at(key);
    } else {
      out = nullptr;
      refuse(key);
    }
  }
  // Unlike object_or_null, a null is refused and replaced by an empty object, so the field stays
  // an object for its readers.
  void object(const char* key, Json& out) {
    if (!has(key)) return;
    if (at(key).is_object()) {
      out = at(key);
    } else {
      out = Json::object();
      refuse(key);
    }
  }

 private:
  const Json& object_;
  std::vector<std::string>* refused_;
  const char* where_;
};

// Writes an explicit null rather than leaving the key out: on load a null clears the value, while
// an absent key would keep the old one.
Json optional_number(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

bool is_exchange_mode_code(const std::string& code) {
  for (const char* m : kModes) {
    if (code == m) return true;
  }
  return false;
}

Json ExchangePendingEntry::to_json() const {
  Json out = Json::object();
  out["order_id"] = order_id;
  out["plan"] = plan;
  // Left out when unset; from_json then keeps the default of its fresh record.
  if (!layers.is_null()) out["layers"] = layers;
  out["submitted_at"] = submitted_at;
  out["expires_at"] = expires_at;
  out["next_review_at"] = next_review_at;
  out["pending_guard"] = pending_guard;
  if (!submission_status.empty()) out["submission_status"] = submission_status;
  out["first_fill_seen"] = first_fill_seen;
  out["filled_layers"] = filled_layers;
  out["next_rule_price_check_at"] = next_rule_price_check_at;
  out["rule_cancel_retry_at"] = rule_cancel_retry_at;
  return out;
}

// Only a plan object is required; without it the whole entry is dropped. A null means no pending
// entry and is not reported, and the other fields fall back one by one.
std::optional<ExchangePendingEntry> ExchangePendingEntry::from_json(const Json& value,
                                                                    std::vector<std::string>* refused) {
  if (!value.is_object() || !foundation::field(value, "plan").is_object()) {
    if (refused && !value.is_null()) refused->push_back("pending 记录无效，已忽略");
    return std::nullopt;
  }
  ExchangePendingEntry p;
  Reader r(value, refused, "pending.");
  // Venues answer ids as numbers too (Binance orderId).
  if (r.has("order_id")) {
    const Json& id = r.at("order_id");
    // An integer id is turned into text, a fractional number is refused, and a null leaves the id
    // at its default without a report.
    if (id.is_string() || id.is_number_integer()) {
      p.order_id = foundation::to_text(id);
    } else if (!id.is_null()) {
      r.refuse("order_id");
    }
  }
  p.plan = value.at("plan");
  if (r.has("layers")) {
    if (r.at("layers").is_array() || r.at("layers").is_null()) {
      p.layers = r.at("layers");
    } else {
      r.refuse("layers");
    }
  }
  r.number("submitted_at", p.submitted_at, 0.0);
  r.number("expires_at", p.expires_at, 0.0);
  r.number("next_review_at", p.next_review_at, 0.0);
  r.object_or_null("pending_guard", p.pending_guard);
  r.text("submission_status", p.submission_status, "");
  r.flag("first_fill_seen", p.first_fill_seen, false);
  if (r.has("filled_layers")) {
    // Integers only: a stored 2 is taken, while 2.0 parses as a floating-point number and is
    // refused.
    if (r.at("filled_layers").is_number_integer()) {
      p.filled_layers = r.at("filled_layers").get<long long>();
    } else {
      r.refuse("filled_layers");
    }
  }
  r.number("next_rule_price_check_at", p.next_rule_price_check_at, 0.0);
  r.number("rule_cancel_retry_at", p.rule_cancel_retry_at, 0.0);
  return p;
}

Json ExchangePriceAlert::to_json() const {
  return Json{{"price", price}, {"direction", direction}, {"reason", reason}, {"expires_at", expires_at}};
}

// All or nothing: a bad price, expiry or direction discards the alert. There is no message list
// here, so the caller does the reporting.
std::optional<ExchangePriceAlert> ExchangePriceAlert::from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  ExchangePriceAlert a;
  const auto price = foundation::read_finite(foundation::field(value, "price"));
  const Json& expires = foundation::field(value, "expires_at");
  const std::string direction = foundation::to_trimmed_text(foundation::field(value, "direction"));
  // The direction must match in upper case, so "above" is rejected. reached() relies on this,
  // since it treats whatever is not ABOVE as BELOW.
  if (!price || !finite_number(expires) || (direction != "ABOVE" && direction != "BELOW")) {
    return std::nullopt;
  }
  a.price = *price;
  a.direction = direction;
  a.reason = foundation::to_text(foundation::field(value, "reason"));
  a.expires_at = expires.get<double>();
  return a;
}

// The limit itself counts: with ABOVE and a price of 100, a quote of 100 triggers and 99.9 does
// not. Expiry is not looked at here.
bool ExchangePriceAlert::reached(double quote) const {
  return direction == "ABOVE" ? quote >= price : quote <= price;
}

Json ProtectionBrake::to_json() const {
  return Json{{"trading_day", trading_day}, {"refusals", refusals}, {"held", held}, {"reason", reason}};
}

// Each field falls back on its own, so one bad value does not discard the others, and none of this
// is reported.
ProtectionBrake ProtectionBrake::from_json(const Json& value) {
  ProtectionBrake b;
  if (!value.is_object()) return b;
  const Json& day = foundation::field(value, "trading_day");
  const Json& count = foundation::field(value, "refusals");
  const Json& held = foundation::field(value, "held");
  const Json& reason = foundation::field(value, "reason");
  if (day.is_string()) b.trading_day = day.get<std::string>();
  // Zero, negative and fractional counts are ignored and leave the default.
  if (count.is_number_integer() && count.get<long long>() > 0) b.refusals = count.get<long long>();
  b.held = held.is_boolean() && held.get<bool>();
  if (reason.is_string()) b.reason = reason.get<std::string>();
  return b;
}

Json exchange_runtime_json(const ExchangeRuntime& runtime) {
  const ExchangeState& s = runtime.state;
  Json out = Json::object();
  out["enabled"] = s.enabled;
  out["mode"] = s.mode;
  out["message"] = s.message;
  out["last_result_message"] = s.last_result_message;
  out["next_analysis_at"] = s.next_analysis_at;
  out["last_plan"] = s.last_plan;
  out["last_ai"] = s.last_ai;
  out["last_ai_times"] = s.last_ai_times;
  out["pending"] = s.pending ? s.pending->to_json() : Json(nullptr);
  out["position_opened_at"] = optional_number(s.position_opened_at);
  out["safety_locked"] = s.safety_locked;
  out["price_alert"] = s.price_alert ? s.price_alert->to_json() : Json(nullptr);
  out["scalp_trigger"] = s.scalp_trigger;
  out["entry_times"] = runtime.entry_times;
  out["last_filter_ai3_key"] = runtime.last_filter_ai3_key;
  out["protection_brake"] = s.protection_brake.to_json();
  return out;
}

// Keys that are absent keep what the runtime already holds, and a non-object leaves it untouched.
// The returned messages name what was refused.
std::vector<std::string> apply_exchange_runtime_json(const Json& stored, ExchangeRuntime& runtime) {
  std::vector<std::string> refused;
  if (!stored.is_object()) {
    refused.push_back("runtime.json 不是对象，已忽略");
    return refused;
  }
  ExchangeState& s = runtime.state;
  const ExchangeState defaults;
  Reader r(stored, &refused, "");
  r.flag("enabled", s.enabled, false);
  r.text("mode", s.mode, defaults.mode);
  // Runs even when the key was absent, so the mode already in the runtime is checked as well.
  if (!is_exchange_mode_code(s.mode)) {
    refused.push_back("mode 不是已知状态，已使用默认值");
    s.mode = defaults.mode;
  }
  r.text("message", s.message, defaults.message);
  r.text("last_result_message", s.last_result_message, "");
  r.number("next_analysis_at", s.next_analysis_at, 0.0);
  r.object_or_null("last_plan", s.last_plan);
  r.object("last_ai", s.last_ai);
  r.object("last_ai_times", s.last_ai_times);
  // An invalid or null record clears a pending entry already held. from_json adds its own message,
  // so none is added here.
  if (r.has("pending")) s.pending = ExchangePendingEntry::from_json(r.at("pending"), &refused);
  if (r.has("position_opened_at")) {
    const Json& v = r.at("position_opened_at");
    if (finite_number(v)) {
      s.position_opened_at = v.get<double>();
    } else {
      s.position_opened_at.reset();
      if (!v.is_null()) r.refuse("position_opened_at");
    }
  }
  r.flag("safety_locked", s.safety_locked, false);
  if (r.has("price_alert")) {
    s.price_alert = ExchangePriceAlert::from_json(r.at("price_alert"));
    // A stored null simply means no alert; only a non-null value that failed to parse is reported.
    if (!s.price_alert && !r.at("price_alert").is_null()) r.refuse("price_alert");
  }
  r.object_or_null("scalp_trigger", s.scalp_trigger);
  if (r.has("entry_times")) {
    // Cleared only when the key is present, so stored times replace the old ones instead of adding
    // to them; a value that is not an array leaves the list empty.
    runtime.entry_times.clear();
    const Json& times = r.at("entry_times");
    if (times.is_array()) {
      for (const Json& t : times) {
        // Entries that do not read as finite numbers are skipped without a message, so the list
        // can end up shorter than the stored one.
        if (auto v = foundation::read_finite(t)) runtime.entry_times.push_back(*v);
      }
    } else {
      r.refuse("entry_times");
    }
  }
  r.text("last_filter_ai3_key", runtime.last_filter_ai3_key, "");
  if (r.has("protection_brake")) {
    // Reported here because from_json answers a non-object with a default brake and no message;
    // that default then replaces the current brake.
    if (!r.at("protection_brake").is_object()) r.refuse("protection_brake");
    s.protection_brake = ProtectionBrake::from_json(r.at("protection_brake"));
  }
  return refused;
}

}  // namespace qv::exchange
