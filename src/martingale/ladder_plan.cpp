/*
 * Turns a two-sided martingale ladder plan into JSON and back, and builds the lifecycle events,
 * failure feedback and account verdicts used around it. Loading goes through one reader that notes
 * the keys asked for; top-level keys nobody asked for land in extra, and saving merges them back
 * after the known fields, so they survive a round trip. The plan delegates each side to the side
 * type's own load and save. The free functions below return fresh values, except the event append,
 * which edits the list it is given.
 */
#include "martingale/ladder_plan.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "foundation/clock.h"
#include "foundation/errors.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "martingale/runtime_state.h"

namespace qv::martingale {

namespace fnd = qv::foundation;

namespace {

const char* const kSides[] = {"LONG", "SHORT"};

// Reading a stored record: a key of the wrong type is refused by name.
struct Reader {
  const Json& object;
  // Held by reference so that the const read methods can still add to it. The set and the object
  // must both outlive the reader.
  std::set<std::string>& known;

  // The key is noted even when it is absent. The returned pointer refers into the object itself,
  // and null means the key is missing; a stored JSON null is still a present value.
  const Json* get(const char* key) const {
    known.insert(key);
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  }
  [[noreturn]] static void refuse(const char* key) {
    throw fnd::ValueError(std::string("马丁计划字段类型无效：") + key);
  }
  // A missing key leaves out untouched, so the plan's default stands; the other typed readers
  // follow the same rule. Integers are accepted, while booleans, strings, NaN and infinity are
  // refused.
  void number(const char* key, double& out) const {
    if (const Json* v = get(key)) {
      if (!v->is_number() || !std::isfinite(v->get<double>())) refuse(key);
      out = v->get<double>();
    }
  }
  void whole(const char* key, long long& out) const {
    if (const Json* v = get(key)) {
      // Booleans are turned away before the conversion, so a stored true can never be taken for a
      // count.
      const auto n = v->is_boolean() ? std::nullopt : fnd::read_whole(*v);
      if (!n) refuse(key);
      out = *n;
    }
  }
  void boolean(const char* key, bool& out) const {
    if (const Json* v = get(key)) {
      if (!v->is_boolean()) refuse(key);
      out = v->get<bool>();
    }
  }
  void text(const char* key, std::string& out) const {
    if (const Json* v = get(key)) {
      if (!v->is_string()) refuse(key);
      out = v->get<std::string>();
    }
  }
  void object_value(const char* key, Json& out) const {
    if (const Json* v = get(key)) {
      if (!v->is_object()) refuse(key);
      out = *v;
    }
  }
  void list(const char* key, Json& out) const {
    if (const Json* v = get(key)) {
      if (!v->is_array()) refuse(key);
      out = *v;
    }
  }
  // Copies the value with no type check, for fields that may hold more than one shape.
  void any(const char* key, Json& out) const {
    if (const Json* v = get(key)) out = *v;
  }
  void counts(const char* key, std::map<std::string, long long>& out) const {
    if (const Json* v = get(key)) {
      if (!v->is_object()) refuse(key);
      // The old content is dropped only once the key is known to be present and an object. A bad
      // entry throws halfway through the fill, and the error names the outer key, not the entry.
      out.clear();
      for (auto it = v->begin(); it != v->end(); ++it) {
        const auto n = it->is_boolean() ? std::nullopt : fnd::read_whole(*it);
        if (!n) refuse(key);
        out[it.key()] = *n;
      }
    }
  }
  // Must run after the last read. A key read later would sit both in its own field and in the
  // leftovers.
  Json rest() const {
    Json out = Json::object();
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (!known.count(it.key())) out[it.key()] = *it;
    }
    return out;
  }
};

Json counts_json(const std::map<std::string, long long>& counts) {
  Json out = Json::object();
  for (const char* side : kSides) {
    if (auto it = counts.find(side); it != counts.end()) out[side] = it->second;
  }
  // Names other than the two sides are written as well, because loading accepts any name in these
  // maps. Skipping LONG and SHORT here avoids writing them twice.
  for (const auto& [side, n] : counts) {
    if (side != "LONG" && side != "SHORT") out[side] = n;
  }
  return out;
}

// Keys already in out win, so a leftover can't overwrite a typed field: an extra entry called
// symbol is ignored once symbol has been written.
void merge_extra(Json& out, const Json& extra) {
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    if (!out.contains(it.key())) out[it.key()] = *it;
  }
}

// The whole name is compared without regard to case, so API_KEY matches. The name authorization
// counts only when the caller asks for it.
bool secret_key(const std::string& key, bool with_authorization) {
  const std::string k = fnd::ascii_lower(key);
  return k == "token" || k == "secret" || k == "api_key" || k == "password" ||
         (with_authorization && k == "authorization");
}

}  // namespace

// Exactly 32 characters from 0-9 and a-f. Uppercase digits and dashes fail, so the dashed
// 36-character form of a UUID does not pass.
bool valid_plan_id(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Json MartingaleSidePlan::to_json() const {
  Json out = Json::object();
  Json list = Json::array();
  for (const auto& level : levels) {
    list.push_back(Json{{"price", level.price},
                        {"volume", level.volume},
                        {"stop_loss", level.stop_loss},
                        {"reason", level.reason}});
  }
  out["levels"] = std::move(list);
  out["target_prices_by_filled_count"] = target_prices_by_filled_count;
  out["profit_target"] = profit_target;
  out["profit_target_source"] = profit_target_source;
  // Written as an empty object whatever was loaded.
  out["profit_target_policy"] = Json::object();
  out["tick_size"] = tick_size;
  out["tick_value"] = tick_value;
  out["remote_stop"] = remote_stop;
  out["minimum_stop_distance"] = minimum_stop_distance;
  out["total_stop_enabled"] = total_stop_enabled;
  out["total_stop_loss"] = total_stop_loss;
  out["total_stop_planned_loss"] = total_stop_planned_loss;
  out["total_stop_initial_attached_loss"] = total_stop_initial_attached_loss;
  out["structure_invalidation_below"] = structure_invalidation_below;
  out["structure_invalidation_above"] = structure_invalidation_above;
  out["ever_filled"] = ever_filled;
  out["last_observed_positions"] = last_observed_positions;
  out["first_fill_deadline"] = first_fill_deadline;
  out["pending_expiry_minutes"] = pending_expiry_minutes;
  out["expected_path"] = expected_path;
  out["cancel_if_below"] = cancel_if_below;
  out["cancel_if_above"] = cancel_if_above;
  // Has to stay last, since the merge skips only the keys that are already present.
  merge_extra(out, extra);
  return out;
}

// Only levels is mandatory, and it may be an empty array. A field with the wrong type throws, so
// the caller never receives a half-read side.
MartingaleSidePlan MartingaleSidePlan::from_json(const Json& value) {
  if (!value.is_object()) throw fnd::ValueError("马丁计划的一侧不是对象");
  std::set<std::string> known;
  const Reader r{value, known};
  MartingaleSidePlan out;
  const Json* levels = r.get("levels");
  if (!levels || !levels->is_array()) Reader::refuse("levels");
  for (const auto& level : *levels) {
    if (!level.is_object()) Reader::refuse("levels");
    rules::PendingLevel l;
    // Level fields are read leniently: a number that can't be used becomes 0.0 instead of refusing
    // the plan. Keys of a level other than these four are not carried into extra.
    l.price = fnd::finite_or(fnd::field(level, "price"), 0.0);
    l.volume = fnd::finite_or(fnd::field(level, "volume"), 0.0);
    l.stop_loss = fnd::finite_or(fnd::field(level, "stop_loss"), 0.0);
    l.reason = fnd::to_text(fnd::field(level, "reason"));
    out.levels.push_back(std::move(l));
  }
  if (const Json* targets = r.get("target_prices_by_filled_count")) {
    if (!targets->is_array()) Reader::refuse("target_prices_by_filled_count");
    for (const auto& t : *targets) {
      // Stricter than the levels above: one entry that is not a number refuses the whole side,
      // which keeps the index of each target in step with the stored list.
      if (!t.is_number()) Reader::refuse("target_prices_by_filled_count");
      out.target_prices_by_filled_count.push_back(t.get<double>());
    }
  }
  r.number("profit_target", out.profit_target);
  r.text("profit_target_source", out.profit_target_source);
  // Read only to mark the key as known, so that the stored value is dropped and does not turn up
  // in extra.
  r.get("profit_target_policy");
  r.number("tick_size", out.tick_size);
  r.number("tick_value", out.tick_value);
  r.number("remote_stop", out.remote_stop);
  r.number("minimum_stop_distance", out.minimum_stop_distance);
  r.boolean("total_stop_enabled", out.total_stop_enabled);
  r.number("total_stop_loss", out.total_stop_loss);
  r.number("total_stop_planned_loss", out.total_stop_planned_loss);
  r.number("total_stop_initial_attached_loss", out.total_stop_initial_attached_loss);
  r.number("structure_invalidation_below", out.structure_invalidation_below);
  r.number("structure_invalidation_above", out.structure_invalidation_above);
  r.boolean("ever_filled", out.ever_filled);
  r.whole("last_observed_positions", out.last_observed_positions);
  r.number("first_fill_deadline", out.first_fill_deadline);
  r.whole("pending_expiry_minutes", out.pending_expiry_minutes);
  r.text("expected_path", out.expected_path);
  r.number("cancel_if_below", out.cancel_if_below);
  r.number("cancel_if_above", out.cancel_if_above);
  out.extra = r.rest();
  return out;
}

Json MartingalePlan::to_json() const {
  Json out = Json::object();
  out["schema_version"] = kSchemaVersion;
  out["plan_id"] = plan_id;
  out["symbol"] = symbol;
  out["created_at"] = created_at;
  out["first_fill_deadline"] = first_fill_deadline;
  out["pending_expiry_minutes"] = pending_expiry_minutes;
  out["authorization_minutes"] = authorization_minutes;
  out["authorization_deadline"] = authorization_deadline;
  out["exit_requested"] = exit_requested;
  out["next_ai4_review_at"] = next_ai4_review_at;
  out["pending_review_minutes"] = pending_review_minutes;
  out["direction_mode"] = direction_mode;
  out["replenishing_sides"] = replenishing_sides;
  out["side_retry_at"] = side_retry_at;
  out["lifecycle_events"] = lifecycle_events;
  // Saved as an empty array each time; loading marks the key as known and discards its content.
  out["ai4_actions"] = Json::array();
  Json side_map = Json::object();
  // Only LONG and SHORT are written, the same two names that loading accepts.
  for (const char* side : kSides) {
    if (auto it = sides.find(side); it != sides.end()) side_map[side] = it->second.to_json();
  }
  out["sides"] = std::move(side_map);
  out["distance_policy"] = distance_policy;
  out["requested_levels_by_side"] = counts_json(requested_levels_by_side);
  out["ai_requested_levels_by_side"] = counts_json(ai_requested_levels_by_side);
  out["forward_risk_adjustment"] = forward_risk_adjustment;
  out["forward_risk_trimmed_levels_by_side"] = counts_json(forward_risk_trimmed_levels_by_side);
  out["submitted_levels_by_side"] = counts_json(submitted_levels_by_side);
  out["risk_trimmed_levels_by_side"] = counts_json(risk_trimmed_levels_by_side);
  out["risk_trimmed_total"] = risk_trimmed_total;
  out["risk_limit"] = risk_limit;
  out["risk_limit_source"] = risk_limit_source;
  out["hybrid_total_stop_enabled"] = hybrid_total_stop_enabled;
  out["hybrid_total_stop_requested"] = hybrid_total_stop_requested;
  out["hybrid_total_stop_effective"] = hybrid_total_stop_effective;
  out["submitted_total"] = submitted_total;
  out["expected_path"] = expected_path;
  out["cancel_if_below"] = cancel_if_below;
  out["cancel_if_above"] = cancel_if_above;
  out["profit_targets_by_side"] = profit_targets_by_side;
  out["hybrid_profit_target_policy"] = hybrid_profit_target_policy;
  out["breakout_exclusion_zone"] = breakout_exclusion_zone;
  out["planned_levels_per_side"] = planned_levels_per_side;
  out["layer_count_reason"] = layer_count_reason;
  out["hybrid_lineage"] = hybrid_lineage;
  out["one_way_risk_history"] = one_way_risk_history;
  out["one_way_rising_count"] = one_way_rising_count;
  out["boundary_breach_sides"] = boundary_breach_sides;
  merge_extra(out, extra);
  return out;
}

MartingalePlan MartingalePlan::from_json(const Json& value) {
  if (!value.is_object()) throw fnd::ValueError("马丁计划不是对象");
  std::set<std::string> known;
  const Reader r{value, known};
  MartingalePlan out;
  // A missing version stays 0 and goes through the same comparison as a stored one. The check
  // comes before the other fields so that they are not interpreted under a different schema.
  long long version = 0;
  r.whole("schema_version", version);
  if (version != kSchemaVersion) throw fnd::ValueError("马丁计划版本无效");
  r.text("plan_id", out.plan_id);
  // An absent id leaves the default in place, and that default must pass the same test.
  if (!valid_plan_id(out.plan_id)) throw fnd::ValueError("马丁计划编号必须是32位小写十六进制");
  r.text("symbol", out.symbol);
  r.number("created_at", out.created_at);
  r.number("first_fill_deadline", out.first_fill_deadline);
  r.whole("pending_expiry_minutes", out.pending_expiry_minutes);
  r.whole("authorization_minutes", out.authorization_minutes);
  r.number("authorization_deadline", out.authorization_deadline);
  r.boolean("exit_requested", out.exit_requested);
  r.number("next_ai4_review_at", out.next_ai4_review_at);
  r.number("pending_review_minutes", out.pending_review_minutes);
  r.text("direction_mode", out.direction_mode);
  // Entries must be strings, but their text is not compared with the two side names.
  if (const Json* v = r.get("replenishing_sides")) {
    if (!v->is_array()) Reader::refuse("replenishing_sides");
    for (const auto& s : *v) {
      if (!s.is_string()) Reader::refuse("replenishing_sides");
      out.replenishing_sides.push_back(s.get<std::string>());
    }
  }
  r.object_value("side_retry_at", out.side_retry_at);
  r.list("lifecycle_events", out.lifecycle_events);
  r.get("ai4_actions");
  const Json* sides = r.get("sides");
  // A plan needs at least one side; a missing key, a wrong type and an empty object give the same
  // error.
  if (!sides || !sides->is_object() || sides->empty()) throw fnd::ValueError("马丁计划没有任何一侧");
  for (auto it = sides->begin(); it != sides->end(); ++it) {
    // Side names are matched exactly, so lowercase long is refused. An error inside a side comes
    // from the side's own loader and names only the inner key.
    if (it.key() != "LONG" && it.key() != "SHORT") Reader::refuse("sides");
    out.sides[it.key()] = MartingaleSidePlan::from_json(*it);
  }
  r.object_value("distance_policy", out.distance_policy);
  r.counts("requested_levels_by_side", out.requested_levels_by_side);
  r.counts("ai_requested_levels_by_side", out.ai_requested_levels_by_side);
  r.object_value("forward_risk_adjustment", out.forward_risk_adjustment);
  r.counts("forward_risk_trimmed_levels_by_side", out.forward_risk_trimmed_levels_by_side);
  r.counts("submitted_levels_by_side", out.submitted_levels_by_side);
  r.counts("risk_trimmed_levels_by_side", out.risk_trimmed_levels_by_side);
  r.whole("risk_trimmed_total", out.risk_trimmed_total);
  r.number("risk_limit", out.risk_limit);
  r.text("risk_limit_source", out.risk_limit_source);
  r.boolean("hybrid_total_stop_enabled", out.hybrid_total_stop_enabled);
  r.number("hybrid_total_stop_requested", out.hybrid_total_stop_requested);
  r.number("hybrid_total_stop_effective", out.hybrid_total_stop_effective);
  r.whole("submitted_total", out.submitted_total);
  r.text("expected_path", out.expected_path);
  r.number("cancel_if_below", out.cancel_if_below);
  r.number("cancel_if_above", out.cancel_if_above);
  r.object_value("profit_targets_by_side", out.profit_targets_by_side);
  r.object_value("hybrid_profit_target_policy", out.hybrid_profit_target_policy);
  r.object_value("breakout_exclusion_zone", out.breakout_exclusion_zone);
  // Accepted in any shape and written back as it was read.
  r.any("planned_levels_per_side", out.planned_levels_per_side);
  r.text("layer_count_reason", out.layer_count_reason);
  r.any("hybrid_lineage", out.hybrid_lineage);
  r.list("one_way_risk_history", out.one_way_risk_history);
  r.whole("one_way_rising_count", out.one_way_rising_count);
  r.object_value("boundary_breach_sides", out.boundary_breach_sides);
  out.extra = r.rest();
  return out;
}

Json lifecycle_event(const std::string& stage, const std::string& action, const std::string& side,
                     const Json& detail, double now) {
  // Starts as a copy so that a detail that is not an object is stored unchanged. For an object it
  // is rebuilt without the secret names.
  Json clean = detail;
  if (detail.is_object()) {
    clean = Json::object();
    for (auto it = detail.begin(); it != detail.end(); ++it) {
      if (!secret_key(it.key(), false)) clean[it.key()] = *it;
    }
  }
  return Json{{"event_id", random_hex_id()},
              {"timestamp", fnd::iso_utc(now)},
              {"stage", stage},
              {"action", action},
              {"side", fnd::ascii_upper(side)},
              {"detail", std::move(clean)}};
}

// Appends and then trims from the front, so the newest events stay. A value that is not an array
// is replaced by an empty one first, which discards what it held.
void append_lifecycle_event(Json& events, Json event) {
  if (!events.is_array()) events = Json::array();
  events.push_back(std::move(event));
  // The size test also protects the iterator arithmetic: with fewer events than the limit, end
  // minus the limit would fall before begin.
  if (events.size() > MartingalePlan::kEventsKept) {
    events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(MartingalePlan::kEventsKept));
  }
}

// Works recursively, so secret names, authorization among them, are dropped at every depth.
// Objects are not shortened, and plain values come back as they are.
Json clean_lifecycle_payload(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!secret_key(it.key(), true)) out[it.key()] = clean_lifecycle_payload(*it);
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    // Each array keeps its last 100 entries: with 250 entries the copy starts at index 150, and
    // with 40 it starts at 0.
    const std::size_t from = value.size() > 100 ? value.size() - 100 : 0;
    for (std::size_t i = from; i < value.size(); ++i) out.push_back(clean_lifecycle_payload(value[i]));
    return out;
  }
  return value;
}

// Sorts an error text into one of five codes. The first matching group wins, so the order of the
// tests matters: a text with both 层距 and timeout is reported as a spacing rejection. The result
// carries a fixed message and not the original error.
Json submission_failure_feedback(const std::string& error, const std::string& side) {
  const std::string lower = fnd::ascii_lower(error);
  auto any_of = [](const std::string& text, std::initializer_list<const char*> words) {
    return std::any_of(words.begin(), words.end(), [&](const char* w) { return fnd::contains(text, w); });
  };
  std::string code;
  std::string message;
  if (any_of(error, {"理论止损", "高回撤安全线", "风险预算"})) {
    code = "ladder_risk_budget_rejected";
    message = "完整阶梯理论止损超过当前账户马丁风险预算；下一轮应减少远端无独立依据层或缩小计划风险，不能放宽预算";
  } else if (any_of(error, {"层距"})) {
    code = "ladder_spacing_rejected";
    message = "挂单层距超过当前短线结构上限；下一轮应按最新报价从近端到远端重构层级";
  } else if (any_of(lower, {"invalid price", "minimum distance", "below bid", "above ask", "报价"})) {
    code = "broker_price_rejected";
    message = "最新报价或经纪商最小挂单距离拒绝该计划；下一轮必须基于最新报价重构，不能移动保护价绕过规则";
  } else if (any_of(lower, {"timeout", "timed out", "permission denied", "session_mismatch", "桥接"})) {
    code = "bridge_submission_unavailable";
    message = "MT5桥接提交暂不可用；保留硬风控，下一轮先同步账户和报价后重试";
  } else {
    // Fallback for an error that matched no group, so the result always has a code and a message.
    code = "plan_validation_rejected";
    message = "执行层未接受本轮计划；下一轮必须基于最新账户、报价和结构重新生成受保护计划";
  }
  // Cuts the side to at most 8 bytes; LONG and SHORT pass through whole, and an empty side stays
  // empty.
  return Json{{"code", code}, {"side", side.substr(0, 8)}, {"message", message}};
}

std::vector<Json> recent_feedback_rows(const std::vector<Json>& ring, const Json& limit) {
  // Three rows unless a usable limit is given. Fractions are cut before the clamp: 2.9 gives 2, 0
  // gives 1 and 10 gives 3. A boolean limit is ignored.
  long long n = 3;
  if (!limit.is_boolean()) {
    if (const auto v = fnd::read_finite(limit)) n = static_cast<long long>(*v);
  }
  n = std::clamp<long long>(n, 1, 3);
  std::vector<Json> rows;
  for (const auto& row : ring) {
    // Entries that are not objects are removed before the cut, so they don't use up a place. With
    // five entries, one of them null, and a limit of 2, four rows remain and the last two are kept
    // in ring order.
    if (row.is_object()) rows.push_back(row);
  }
  if (static_cast<long long>(rows.size()) > n) rows.erase(rows.begin(), rows.end() - n);
  std::vector<Json> out;
  for (const auto& row : rows) {
    Json r = normalize_execution_feedback(row);
    // Set after normalizing and taken from the source row, so it replaces whatever time the
    // normalized row holds. Fractions are dropped, and an unusable time becomes 0.
    r["time"] = static_cast<long long>(std::trunc(fnd::finite_or(fnd::field(row, "time"), 0.0)));
    out.push_back(std::move(r));
  }
  return out;
}

// Compares the account seen at the start with the one seen last. The flag is the verdict and the
// text its reason. The tests run from no connection, to no identity, to a different identity; a
// new session alone is still usable.
std::pair<bool, std::string> final_account_is_usable(const venues::AccountState& initial,
                                                     const venues::AccountState& final_account) {
  if (!final_account.online || fnd::trim(final_account.bridge_session).empty()) {
    return {false, "bridge_unavailable"};
  }
  const std::string final_login = fnd::trim(final_account.login);
  if (final_login.empty()) return {false, "account_identity_missing"};
  const std::string initial_login = fnd::trim(initial.login);
  // An empty initial login gives nothing to compare with, so any final login is accepted. With
  // initial login 7, final login 7 and the session going from a to b, the result is true with
  // session_refreshed.
  if (!initial_login.empty() && initial_login != final_login) return {false, "account_changed"};
  const std::string initial_session = fnd::trim(initial.bridge_session);
  if (!initial_session.empty() && initial_session != fnd::trim(final_account.bridge_session)) {
    return {true, "session_refreshed"};
  }
  return {true, "unchanged"};
}

std::string ladder_pause_reason(const std::string& reason) {
  std::string text = reason.empty() ? std::string("暂不提交新挂单") : reason;
  // Longer phrases must come before the shorter ones they contain: replacing close MT5 first would
  // leave PAUSE_EA will standing in front of the new text. The replacement contains none of the
  // listed phrases, so later passes do not rewrite it.
  for (const char* phrase : {"PAUSE_EA will close MT5", "PAUSE_EA closes MT5", "pause ea will close mt5",
                             "pause ea closes mt5", "close MT5", "关闭 MT5", "关闭MT5", "停止EA", "stop EA"}) {
    text = fnd::replace_all(text, phrase, "暂停新挂单，MT5保持开启");
  }
  return text;
}

}  // namespace qv::martingale
