/*
 * Condenses the AI2 log and the orders log into one JSON object. A first pass over the recent AI2
 * records fills the counters and an oldest-first sequence of plans; the streak is then read
 * backwards from that sequence. A second pass collects the orders that carry a realized result.
 * Both lists are cut to the reported length only at the end, so counts and streak cover the whole
 * window while the lists show just its newest part.
 */
#include "venues/direction_context.h"

#include <string>
#include <string_view>

#include "foundation/text.h"
#include "foundation/values.h"

namespace qv::venues {
namespace {

constexpr std::size_t kAi2Window = 20;
constexpr std::size_t kOrderWindow = 40;
constexpr std::size_t kReported = 12;

// A missing key and a non-object both give a reference to one shared null, so lookups can be
// nested without checks, as for the side inside "plan".
const Json& member(const Json& object, std::string_view key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::string upper_text(const Json& value) {
  return foundation::to_upper(foundation::to_trimmed_text(value));
}

// `time_beijing`, else `time`, as the record holds it.
Json record_time(const Json& record) {
  const Json& beijing = member(record, "time_beijing");
  return foundation::truthy(beijing) ? beijing : member(record, "time");
}

// The last `n` entries of a list (all of a shorter one); nothing for a non-list.
std::pair<std::size_t, std::size_t> tail(const Json& list, std::size_t n) {
  if (!list.is_array()) return {0, 0};
  // Gives a half-open index range: 50 entries with n = 20 give {30, 50}, 7 entries give {0, 7}.
  // Comparing first keeps the unsigned subtraction from wrapping.
  return {list.size() > n ? list.size() - n : 0, list.size()};
}

Json last_entries(const Json& list, std::size_t n) {
  Json out = Json::array();
  for (auto [k, end] = tail(list, n); k < end; ++k) out.push_back(list[k]);
  return out;
}

}  // namespace

Json build_direction_context(const Json& ai2_records, const Json& order_records) {
  std::size_t longs = 0, shorts = 0, no_trade = 0, market = 0, limit = 0, stop_market = 0;
  Json sequence = Json::array();
  for (auto [k, end] = tail(ai2_records, kAi2Window); k < end; ++k) {
    const Json& record = ai2_records[k];
    if (!record.is_object()) continue;
    const Json& output = member(record, "output");  // member() reads a non-object as empty
    const std::string action = upper_text(member(output, "action"));
    std::string side = upper_text(member(output, "side"));
    // An explicit side wins; the action only fills the gap. PLAN_LONG without a usable side
    // becomes LONG, while NO_TRADE leaves the side empty.
    if (side != "LONG" && side != "SHORT") {
      side = action == "PLAN_LONG" ? "LONG" : (action == "PLAN_SHORT" ? "SHORT" : "");
    }
    const std::string entry_type = upper_text(member(output, "entry_type"));
    // The side is tested before the action, so a record counts as no-trade only when it names no
    // direction.
    if (side == "LONG")
      ++longs;
    else if (side == "SHORT")
      ++shorts;
    else if (action == "NO_TRADE")
      ++no_trade;
    if (entry_type == "MARKET")
      ++market;
    else if (entry_type == "LIMIT")
      ++limit;
    else if (entry_type == "STOP_MARKET")
      ++stop_market;
    if (action.empty()) continue;
    Json entry = Json::object();
    entry["time"] = record_time(record);
    entry["action"] = action;
    // An empty side is stored as null, which the streak loop relies on to skip the entry.
    entry["side"] = side.empty() ? Json(nullptr) : Json(side);
    entry["entry_type"] = entry_type.empty() ? Json(nullptr) : Json(entry_type);
    sequence.push_back(std::move(entry));
  }

  Json streak_side = nullptr;
  std::size_t streak = 0;
  for (auto it = sequence.rbegin(); it != sequence.rend(); ++it) {
    const Json& side = (*it)["side"];
    // Entries without a side neither count nor end the run: LONG, SHORT, null, SHORT gives SHORT
    // with a count of 2.
    if (side.is_null()) continue;
    if (streak_side.is_null()) streak_side = side;
    if (side != streak_side) break;
    ++streak;
  }

  Json outcomes = Json::array();
  for (auto [k, end] = tail(order_records, kOrderWindow); k < end; ++k) {
    const Json& record = order_records[k];
    if (!record.is_object()) continue;
    const Json* result = nullptr;
    // The first key that is not null wins, in this order. Only null is passed over, so a result of
    // zero still counts as an outcome.
    for (std::string_view key : {"realized_pnl", "realized_profit", "pnl"}) {
      const Json& v = member(record, key);
      if (!v.is_null()) {
        result = &v;
        break;
      }
    }
    if (result == nullptr) continue;
    const Json& own_side = member(record, "side");
    Json outcome = Json::object();
    outcome["time"] = record_time(record);
    outcome["side"] =
        foundation::truthy(own_side) ? own_side : member(member(record, "plan"), "side");
    outcome["realized_pnl"] = *result;
    outcome["event"] = member(record, "event");
    outcomes.push_back(std::move(outcome));
  }

  Json out = Json::object();
  // Counts the entries that have an action, which can be fewer than the records read.
  out["sample_size"] = sequence.size();
  out["plan_direction_counts"] = {{"LONG", longs}, {"SHORT", shorts}};
  out["no_trade_count"] = no_trade;
  out["entry_type_counts"] = {{"MARKET", market}, {"LIMIT", limit}, {"STOP_MARKET", stop_market}};
  out["same_direction_plan_streak"] = {{"side", streak_side}, {"count", streak}};
  out["recent_plan_sequence"] = last_entries(sequence, kReported);
  out["explicit_trade_outcomes"] = last_entries(outcomes, kReported);
  out["outcome_evidence_limit"] =
      "Only explicit realized PnL is classified as a win/loss. Plans, cancellations, later price "
      "movement and position_finished without PnL are not trade outcomes. Use direction "
      "concentration to trigger a fresh neutral review, never to force the opposite side.";
  return out;
}

}  // namespace qv::venues
