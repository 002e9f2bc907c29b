#pragma once
// What the analysis cycle's source files share (analysis_cycle.cpp,
// analysis_decision.cpp, analysis_entry.cpp, analysis_confirmation.cpp): the
// record the first half of a cycle hands to the second, and small readers and
// writers of answers, plans and order events. The readers are defined in
// analysis_cycle.cpp, the order event, thresholds and prices in
// analysis_decision.cpp.
#include <exception>
#include <optional>
#include <string>

#include "foundation/config.h"
#include "foundation/decimal.h"
#include "foundation/json.h"
#include "pure_ai/context.h"
#include "pure_ai/engine.h"
#include "pure_ai/pricing.h"
#include "rules/models.h"
#include "rules/pending_guard.h"
#include "venues/bridge.h"

namespace qv::pure_ai {

// What the first half of a cycle hands to the second.
struct PureAIEngine::Decision {
  Json ai1;
  Json decision;
  MarketContext context;
  Json rules_context;  // the JSON form of the context, for rules that read bars
  Json structure;
  Json profile;
  std::string key;
  bool scalp = false;
  Decimal decision_price;
  Decimal guard_floor;
  Decimal layer_spacing;
  Json sizing;
  Json feedback;
  venues::AccountState account;
  std::string symbol;
  PolicySignature signature;
  std::optional<rules::PendingGuard> guard;
};

namespace analysis_cycle_parts {

std::string text_of(const Json& obj, const char* key);
// Trimmed and in ASCII capitals.
std::string upper(const std::string& s);
// ISO text in the machine's local offset.
std::string local_iso(double t);
// The mid of a context's bid and ask.
Decimal mid_of(const Json& context);
// A number or numeric text as a Decimal; 0 when unreadable.
Decimal decimal_of(const Json& value);
// No acknowledgement of a bridge command in time: its outcome is unknown.
bool outcome_unknown(const std::exception& e);

// An event in the orders log: `event` with the members of `extra`.
void order_event(PureAIEngine& engine, const char* event, Json extra);
// The confidence and reward-risk floors the user set.
PureAIEngine::PlanThresholds user_thresholds(const foundation::Config& s);
// The snapped prices written into the plan and its decision text.
void write_prices(Json& decision, rules::TradePlan& plan, const Prices& p);

}  // namespace analysis_cycle_parts
}  // namespace qv::pure_ai
