// Plan execution of the exchange trader engine: a settled plan checked,
// priced at the live book, sized and sent, layer by layer.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "exchange/exchange_decision_parts.h"
#include "exchange/exchange_engine.h"
#include "exchange/exchange_inputs.h"
#include "exchange/exchange_records.h"
#include "foundation/errors.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "rules/pending_guard.h"
#include "rules/plan_gates.h"
#include "rules/position_sizing.h"
#include "rules/scalp_execution.h"
#include "rules/trade_lifecycle.h"
#include "rules/validation.h"
#include "venues/market_structure.h"
#include "venues/venue_rows.h"

namespace qv::exchange {
namespace fd = qv::foundation;
using fd::Decimal;

using namespace decision_parts;

// ---------------------------------------------------------------- plan execution

void ExchangeEngine::reject_plan(const Json& cycle, const std::string& error) {
  // Called by check_plan when parsing or a rule check throws. raw and profile are views into
  // cycle, so this only reads them; the plan is logged as it stood when the error came, with any
  // prices already snapped.
  const Json& raw = cycle["raw"];
  const Json& profile = cycle["profile"];
  const bool scalp = fd::is_json_true(cycle["scalp"]);
  _log("orders", Json{{"event", "plan_validation_rejected"}, {"plan", raw}, {"error", error}});
  const double now = clock_.now();
  // In analysis-only mode a rejected plan is shown as a preview, with a fixed 60 second wait
  // instead of the profile's retry time, since no order was going to be sent anyway.
  if (settings()->analysis_only) {
    set_mode(mode::ANALYSIS_ONLY, "只看分析：本轮计划仅供预览，未执行交易；" + error, now + 60.0);
  } else {
    // Minutes until the next analysis: the profile's value, or 5 when it has none. Scalp plans
    // ignore the profile and use 5 or 1. A 5 here becomes now + 300 seconds.
    long long retry = fd::whole_or(fd::field(profile, "rejected_retry_minutes"), 5);
    if (scalp) {
      // The stop-distance test takes a plan, so the error text is put into a copy of it. The copy
      // keeps validation_error out of the cycle's own plan; a match waits 5 minutes, other scalp
      // errors 1.
      Json probe = raw;
      if (probe.is_object()) probe["validation_error"] = error;
      retry = _is_stop_distance_wait(probe) ? 5 : 1;
    }
    set_mode(mode::PLAN_REJECTED,
             std::string(scalp ? "短线AI1" : "AI2") + "计划格式或结构监控信息无效，程序未下单，" +
                 std::to_string(retry) + "分钟后重新分析：" + error,
             now + retry * 60.0);
  }
  _save();
  _review_async(cycle["compact"]);
}

// Ends a mandatory plan that could not be executed. It is reached from the price check, the sizing
// and the submission, each with its own category. Callers must stop the plan afterwards, because
// this only records the refusal and sets a retry in 30 seconds.
void ExchangeEngine::mandatory_execution_blocked(const std::string& category, const std::string& error,
                                                 const Json& plan, const Json& market) {
  // The text is scrubbed before it is cut to 900, so the cut cannot split something the scrubbing
  // needs to see whole. An empty result gets a fixed word, so the message and the stored reason
  // are not blank.
  std::string detail = fd::cp_cut(fd::trim(scrub_venue_text(error)), 900);
  if (detail.empty()) detail = "ExchangeAPIError";
  set_mode(mode::PLAN_REJECTED,
           "每次分析必下单被交易所硬规则阻止：" + category + "；" + detail + "。30秒后使用最新行情重试",
           clock_.now() + 30.0);
  // The status fields go into a copy kept as last_plan, while the order log below gets the plan
  // without them. A plan that is not an object becomes an empty one, because the keyed writes need
  // an object.
  Json stored = plan.is_object() ? plan : Json::object();
  stored["_execution_status"] = "mandatory_exchange_blocked";
  stored["_execution_blocker_category"] = category;
  stored["_execution_reason"] = detail;
  with_state([&](ExchangeState& x) { x.last_plan = stored; });
  const std::string venue = venue_name();
  _log("orders", Json{{"event", "mandatory_exchange_execution_blocked"},
                      {"blocker_category", category},
                      {"error", detail},
                      {"plan", plan},
                      {"market_symbol", symbol()},
                      {"venue", venue.empty() ? "exchange" : venue}});
  _save();
  _review_async(market);
}

// The state the steps of one plan's execution share.
struct ExchangeEngine::PlanRun {
  // raw and profile are references into this object's own copy of the cycle. Members are
  // initialised in declaration order, so cycle must stay declared above them, or they would bind
  // into an object not yet built.
  explicit PlanRun(const Json& cycle_in) : cycle(cycle_in), raw(cycle["raw"]), profile(cycle["profile"]) {}
  // A copied run would keep its raw and profile pointing into the source's cycle, so copying is
  // ruled out and the steps pass the run by reference.
  PlanRun(const PlanRun&) = delete;
  PlanRun& operator=(const PlanRun&) = delete;

  Json cycle;
  Json& raw;  // the answer, rewritten as its prices snap to the venue
  const Json& profile;
  std::string key;
  bool scalp = false;
  bool mandatory = false;
  std::shared_ptr<const fd::Config> s;
  std::shared_ptr<ExchangeExecutor> executor;
  std::shared_ptr<venues::ExchangeAPI> venue;
  // Starts as the market context the analysis used. reprice_at_live_book replaces it with one that
  // has the live bid and ask, so later checks and the review see the newer quote.
  Json compact;
  Decimal decision_price, guard_floor, spacing;
  std::string source;
  Decimal maker, taker;
  rules::ExecutionGates gates;
  // plan is the first entry of layers once parsing is done. A step that changes plan has to
  // rebuild layers too, because size_layers reads only layers.
  rules::TradePlan plan;
  std::vector<rules::TradePlan> layers;
  // Stays null unless the protection rules are on and the entry is one that waits; it is copied
  // into the pending entry when the orders are out.
  Json pending_guard = nullptr;
  // Taken once after the plan check and used for most retry times. Submission times read the clock
  // again, since venue calls lie between.
  double now = 0.0;
  venues::Balance balance;
  // Layer and quantity pairs in the order they will be sent; the first is the main plan.
  std::vector<std::pair<rules::TradePlan, Decimal>> sized;
  std::shared_ptr<rules::TradeLifecycleJournal> journal;
  long long pending_minutes = 0;
  // Holds only layers the venue accepted, so after a failure it can be shorter than sized.
  Json submissions = Json::array();
};

namespace {

// Gives the reason the structure map blocks this side, or an empty string when it does not.
// Callers treat empty as permission to go on.
std::string structure_refusal(const Json& structure, const rules::TradePlan& p) {
  const Json block = venues::entry_structure_block(structure, p.side);
  if (block.is_object()) {
    return "关键区接触尚未确认，暂不延续" + p.side + "：" + fd::to_text(fd::field(block, "state")) + " @ " +
           fd::to_text(fd::field(block, "price")) + "；需要" + fd::to_text(fd::field(block, "required_evidence"));
  }
  return "";
}

// Only bid and ask are replaced; everything else in the copy is still the analysis-time context.
// The prices are written as fixed-point text.
Json live_context(const Json& compact, const venues::BookQuote& q) {
  Json live = compact;
  live["bid"] = q.bid.to_fixed();
  live["ask"] = q.ask.to_fixed();
  return live;
}

}  // namespace

// Runs the steps in a fixed order on one shared PlanRun. Mind the return values: the check, size
// and submit steps return true to go on, while the refuse, hold, show and reprice steps return
// true when they have ended the plan. A step that ends it has already set the mode and its retry
// time, apart from the stale-analysis fence, whose effects are its own.
void ExchangeEngine::execute_plan(const Json& cycle_in) {
  PlanRun run(cycle_in);
  run.key = fd::to_text(fd::field(run.profile, "key"));
  run.scalp = fd::is_json_true(run.cycle["scalp"]);
  run.mandatory = fd::is_json_true(run.cycle["mandatory"]);
  run.s = settings();
  run.executor = this->executor();
  run.venue = api();
  if (!run.executor || !run.venue) return;
  run.compact = run.cycle["compact"];
  // The decimals travel through the cycle as JSON strings and are parsed from text, so they never
  // pass through a double. A value of another JSON type makes get throw, and nothing here catches
  // it.
  run.decision_price = Decimal::from_string(run.cycle["decision_price"].get<std::string>());
  run.guard_floor = Decimal::from_string(run.cycle["guard_floor"].get<std::string>());
  run.spacing = Decimal::from_string(run.cycle["spacing"].get<std::string>());
  run.source = run.scalp ? "短线AI1" : "AI2";
  run.maker = Decimal::from_double(run.s->pure_ai_exchange_maker_fee_pct);
  run.taker = Decimal::from_double(run.s->pure_ai_exchange_taker_fee_pct);
  run.gates = _execution_gates(*run.s, run.s->pure_ai_market_min_confidence);

  if (!check_plan(run)) return;
  run.now = clock_.now();
  // This must come before hold_waiting_plan: both take plans that are not trades, and the general
  // wait would otherwise claim the case meant for the short 15 second retry. Past the second step
  // the plan is a trade.
  if (refuse_guessed_price(run)) return;
  if (hold_waiting_plan(run)) return;
  // Stands before the first step that asks the venue for a quote or balance, so a preview ends
  // without either and without reaching the submission.
  if (show_analysis_only_plan(run)) return;
  if (reprice_at_live_book(run)) return;
  if (refuse_weak_breakout(run)) return;
  if (!check_venue_prices(run)) return;
  // An alert left by an earlier waiting plan is dropped once a tradable plan has passed the price
  // checks, so it no longer calls for an early re-analysis.
  with_state([](ExchangeState& x) { x.price_alert.reset(); });
  if (!size_layers(run)) return;
  // A settings change during the work above drops it.
  if (_discard_stale_analysis(fd::to_text(run.cycle["signature"]))) return;
  begin_lifecycle(run);
  const long long max_pending = fd::whole_or(fd::field(run.profile, "max_pending_minutes"), 240);
  // The orders wait for the plan's own expiry or the cap, whichever is shorter. With an expiry of
  // 60 minutes and the default cap of 240 that is 60; a scalp stop entry with the same expiry gets
  // 5.
  run.pending_minutes = std::min<long long>(
      run.plan.expires_minutes, (run.scalp && run.plan.entry_type == "STOP_MARKET") ? 5 : max_pending);
  if (!submit_layers(run)) return;
  await_entries(run);
}

// Writes the snapped prices back into raw as well as the plan. raw is parsed again when an entry
// is repriced and is stored as the pending and last plan, so both must carry the same prices. A
// price the plan lacks leaves its raw field alone.
void ExchangeEngine::snap_plan_prices(PlanRun& run) {
  rules::TradePlan& p = run.plan;
  run.executor->normalize_prices(p);
  if (p.entry_price) run.raw["entry_price"] = p.entry_price->to_fixed();
  if (p.stop_price) run.raw["stop_price"] = p.stop_price->to_fixed();
  if (p.take_profit_price) run.raw["take_profit_price"] = p.take_profit_price->to_fixed();
  if (p.entry_type == "STOP_MARKET" && p.entry_price) run.raw["trigger_price"] = p.entry_price->to_fixed();
}

// Turns a value or key error from parsing or the rules into a rejected plan with a retry; other
// exception types pass to the caller. Plans that are not trades skip the trade rules and are
// handled by the steps that follow.
bool ExchangeEngine::check_plan(PlanRun& run) {
  try {
    parse_plan_layers(run);
    if (run.plan.is_trade()) check_trade_rules(run);
  } catch (const fd::ValueError& e) {
    reject_plan(run.cycle, e.what());
    return false;
  } catch (const fd::KeyError& e) {
    reject_plan(run.cycle, e.what());
    return false;
  }
  return true;
}

void ExchangeEngine::parse_plan_layers(PlanRun& run) {
  run.plan = rules::parse_trade_plan(run.raw, run.decision_price);
  // Several layers are asked for only when multi-entry is enabled and the plan is not a scalp. The
  // result must hold at least one layer, since front() below has no meaning on an empty vector.
  run.layers = rules::build_trade_layers(run.plan, run.decision_price, _multi_enabled() && !run.scalp,
                                         _max_positions(), run.spacing);
  run.plan = run.layers.front();
  if (run.plan.is_trade()) {
    // The entry type must be named in the user settings. If the list is absent or not an array,
    // supported stays false and the trade is refused, with an empty list in the message.
    const Json& types = fd::field(run.cycle["user_settings"], "supported_entry_types");
    bool supported = false;
    std::vector<std::string> names;
    if (types.is_array()) {
      for (const Json& t : types) {
        names.push_back(fd::to_text(t));
        supported = supported || fd::to_text(t) == run.plan.entry_type;
      }
    }
    if (!supported) {
      throw fd::PlanValidationError("当前交易场所不支持" + run.plan.entry_type + "入场；本场所仅支持" +
                                    fd::join(names, ","));
    }
  }
  if (run.key == "short") rules::enforce_short_first_leg(run.cycle["ai1"], run.plan, 0.0);
  rules::enforce_profile_direction_consistency(run.cycle["ai1"], run.raw, run.plan, run.key);
}

// Snapping comes first so that the rules judge the prices that would be sent, not the ones the AI
// wrote. Refusals are thrown and become a rejected plan in check_plan.
void ExchangeEngine::check_trade_rules(PlanRun& run) {
  rules::TradePlan& plan = run.plan;
  snap_plan_prices(run);
  _validate_plan_rules(plan, run.gates);
  // A limit entry is exempt from the structure contact check; market and other triggered entries
  // are not. The AI3 block below has no such exemption and applies to limit entries too.
  if (plan.entry_type != "LIMIT") {
    const std::string refusal = structure_refusal(fd::field(run.compact, "market_structure_map"), plan);
    if (!refusal.empty()) throw fd::PlanValidationError(refusal);
  }
  const Json ai3 = venues::ai3_temporary_block(run.cycle["feedback"], fd::field(run.compact, "market_structure_map"),
                                               plan.side, Json(plan.entry_price->to_fixed()));
  if (ai3.is_object()) {
    throw fd::PlanValidationError("AI3最近两笔独立生命周期在同一区域发现重复" + plan.side +
                                  "失效，本轮暂缓同侧入场；解除条件：" +
                                  fd::to_text(fd::field(ai3, "required_evidence")));
  }
  // A market entry does not rest, so it gets no guard. For the others the normalised bounds are
  // copied back into raw, which makes the stored plan show the limits the guard holds rather than
  // the ones first proposed.
  if (_rules_protection_enabled() && plan.entry_type != "MARKET") {
    const rules::PendingGuard guard =
        rules::normalize_pending_guard(run.raw, run.decision_price, *plan.entry_price, run.guard_floor, true);
    run.pending_guard = guard.to_json();
    const Json& pending_guard = run.pending_guard;
    run.raw["pending_expected_path"] = fd::field(pending_guard, "expected_path");
    run.raw["pending_invalidation"] = Json{{"cancel_if_below", fd::field(pending_guard, "cancel_if_below")},
                                           {"cancel_if_above", fd::field(pending_guard, "cancel_if_above")},
                                           {"lower_reason", fd::field(pending_guard, "lower_reason")},
                                           {"upper_reason", fd::field(pending_guard, "upper_reason")}};
  }
}

// A user who accepts any confidence still never gets a guessed price.
bool ExchangeEngine::refuse_guessed_price(PlanRun& run) {
  // Applies only to a non-scalp answer without a trade while the pending confidence threshold is 0
  // or less. Any higher threshold leaves the plan to the ordinary wait.
  if (run.scalp || run.plan.is_trade() || run.s->pure_ai_pending_min_confidence > 0.0) return false;
  set_mode(mode::PLAN_REJECTED, "用户将Limit挂单置信度设为0%，但AI2未返回可执行计划；保持安全不猜价格，15秒后重新分析",
           run.now + 15.0);
  _save();
  _review_async(run.compact);
  return true;
}

// Takes the shortest of the plan's expiry and two profile limits, then raises it to the profile's
// minimum. An expiry of 30 with limits of 10 and 10 gives 10; an expiry of 0 with a minimum of 1
// gives 1. The minimum is applied after the limits and wins over them.
long long ExchangeEngine::plan_wait_minutes(const PlanRun& run, bool scalp_rule) const {
  long long wait = std::min<long long>({static_cast<long long>(run.plan.expires_minutes),
                                        fd::whole_or(fd::field(run.profile, "max_wait_minutes"), 10),
                                        fd::whole_or(fd::field(run.profile, "max_no_trade_review_minutes"), 10)});
  wait = std::max<long long>(wait, fd::whole_or(fd::field(run.profile, "min_no_trade_review_minutes"), 1));
  // Applied last, so the 5 minute ceiling for a scalp's stop-distance wait holds even where the
  // profile's minimum is larger: a minimum of 8 still ends as 5.
  if (scalp_rule && run.scalp && _is_stop_distance_wait(run.raw)) wait = std::min<long long>(wait, 5);
  return wait;
}

bool ExchangeEngine::hold_waiting_plan(PlanRun& run) {
  const rules::TradePlan& plan = run.plan;
  if (plan.is_trade()) return false;
  const long long wait = plan_wait_minutes(run, true);
  std::string alert;
  // An alert needs both a price and one of the two known directions; otherwise the plan simply
  // waits. It expires together with the wait, when the next analysis is due anyway.
  if (plan.alert_price && (plan.alert_direction == "ABOVE" || plan.alert_direction == "BELOW")) {
    ExchangePriceAlert a;
    a.price = plan.alert_price->to_double();
    a.direction = plan.alert_direction;
    a.reason = plan.alert_reason;
    a.expires_at = run.now + wait * 60.0;
    with_state([&](ExchangeState& x) { x.price_alert = a; });
    alert = "，价格到" + plan.alert_price->to_fixed() + "提前复核";
  }
  set_mode(mode::WAITING, run.source + "等待" + std::to_string(wait) + "分钟" + alert + "：" + plan.reason,
           run.now + wait * 60.0);
  _save();
  _review_async(run.compact);
  return true;
}

// Analysis-only: show, never send.
bool ExchangeEngine::show_analysis_only_plan(PlanRun& run) {
  if (!run.s->analysis_only) return false;
  const rules::TradePlan& plan = run.plan;
  // Passes false so that the scalp ceiling is left out: the preview keeps the wait that the plan
  // and profile give.
  const long long minutes = plan_wait_minutes(run, false);
  set_mode(mode::ANALYSIS_ONLY,
           "只看分析：" + run.source + "计划" + plan.side + " " + plan.entry_type + " 入场" +
               plan.entry_price->to_fixed() + " SL" + plan.stop_price->to_fixed() + " TP" +
               plan.take_profit_price->to_fixed(),
           run.now + minutes * 60.0);
  _save();
  _review_async(run.compact);
  return true;
}

// Builds the structure map afresh from the live context instead of using the map stored at
// analysis time, so a contact made since then can still stop the entry. The retry is 30 seconds
// for a scalp and 60 otherwise, counted from the current clock.
bool ExchangeEngine::refuse_live_structure(PlanRun& run, const Json& live, const char* lead) {
  const rules::TradePlan& p = run.plan;
  const Json structure = venues::build_market_structure_map(live);
  const Json block = venues::entry_structure_block(structure, p.side);
  if (!block.is_object()) return false;
  const int retry = run.scalp ? 30 : 60;
  refuse_with_review(std::string(lead) + fd::to_text(fd::field(block, "state")) + "，暂不追" + p.side + "；" +
                         std::to_string(retry) + (p.entry_type == "MARKET" ? "秒后按最新行情重析" : "秒后重析"),
                     clock_.now() + retry,
                     Json{{"event", "live_structure_contact_rejected"},
                          {"side", p.side},
                          {"structure", structure},
                          {"retry_seconds", retry}},
                     live);
  return true;
}

// A refusal of this plan: shown with its retry time, its order event logged,
// and the market it met handed to the review.
void ExchangeEngine::refuse_with_review(const std::string& message, double retry_at, const Json& event,
                                        const Json& market) {
  set_mode(mode::PLAN_REJECTED, message, retry_at);
  _log("orders", event);
  _save();
  _review_async(market);
}

// Market and stop entries are repriced at the live book.
bool ExchangeEngine::reprice_at_live_book(PlanRun& run) {
  rules::TradePlan& plan = run.plan;
  // Other entry types keep their analysis-time prices, layers and guard; false here means carry
  // on, not that something failed.
  if (plan.entry_type != "MARKET" && plan.entry_type != "STOP_MARKET") return false;
  const venues::BookQuote q = run.venue->book_quote(symbol());
  // The reference is the middle of the book: a bid of 100 and an ask of 102 give 101.
  const Decimal live_entry = (q.bid + q.ask) / Decimal(2);
  const Json live = live_context(run.compact, q);
  // The quality and chase checks run before the plan is parsed again, because they judge the
  // original plan against the live price. Only then are its prices rebuilt, snapped and validated
  // once more.
  if (plan.entry_type == "MARKET") {
    if (run.scalp && refuse_scalp_market_quality(run, live, live_entry)) return true;
    if (refuse_stale_market_entry(run, live, live_entry)) return true;
    plan = rules::parse_trade_plan(run.raw, live_entry);
    snap_plan_prices(run);
    _validate_plan_rules(plan, run.gates);
    if (refuse_live_structure(run, live, "提交前结构已变化：关键区")) return true;
  } else {
    // The live middle price is now the reference for parsing the stop entry. The first guard was
    // measured from the decision price, so it is cleared and, with the protection rules on, made
    // again from the live price.
    plan = rules::parse_trade_plan(run.raw, live_entry);
    snap_plan_prices(run);
    if (refuse_live_structure(run, live, "提交前突破条件已变化：关键区")) return true;
    run.pending_guard = nullptr;
    if (_rules_protection_enabled()) {
      run.pending_guard =
          rules::normalize_pending_guard(run.raw, live_entry, *plan.entry_price, run.guard_floor).to_json();
    }
  }
  run.raw["execution_repriced_at"] = iso_local(clock_.now());
  // The other layers were built around the old decision price, so only the repriced plan is kept.
  // Market and stop-market entries therefore go out as a single layer, whatever the multi-entry
  // setting.
  run.layers = {plan};
  run.compact = live;
  return false;
}

bool ExchangeEngine::refuse_scalp_market_quality(PlanRun& run, const Json& live, const Decimal& live_entry) {
  const rules::TradePlan& plan = run.plan;
  const auto journal = lifecycle();
  // Weighs the entry against up to 20 recent journal records. Without a journal an empty list is
  // passed, so the check still runs on the live context alone.
  const rules::ScalpEntryQuality quality = rules::scalp_market_entry_quality(
      run.raw, Json(journal ? journal->recent(20) : std::vector<Json>{}), live,
      live_entry.to_double(), plan.side, run.now);
  if (quality.refusal.empty()) return false;
  refuse_with_review("短线市价入场发现明确反证，本轮不提交；30秒后重新分析：" + quality.refusal,
                     run.now + 30.0,
                     Json{{"event", "scalp_market_quality_rejected"},
                          {"side", plan.side},
                          {"reason", quality.refusal},
                          {"failure_guard", quality.failure_guard}},
                     live);
  return true;
}

// The price ran towards the target while the AI thought: no chase.
bool ExchangeEngine::refuse_stale_market_entry(PlanRun& run, const Json& live, const Decimal& live_entry) {
  const rules::TradePlan& plan = run.plan;
  const Decimal& decision_price = run.decision_price;
  // An empty result means the price has not run far enough to matter. Otherwise the share of the
  // target already used up refuses the entry and is logged beside the three prices it concerns.
  const auto share = rules::chased_target_share(plan, decision_price, live_entry);
  if (!share) return false;
  refuse_with_review("AI分析期间价格已向原止盈方向推进超过22%，本轮不追价，30秒后重新分析",
                     run.now + 30.0,
                     Json{{"event", "market_entry_stale_rejected"},
                          {"side", plan.side},
                          {"decision_price", decision_price.to_fixed()},
                          {"live_price", live_entry.to_fixed()},
                          {"target", plan.take_profit_price->to_fixed()},
                          {"consumed_target_ratio", share->to_fixed()}},
                     live);
  return true;
}

// Breakout gate for stop entries.
bool ExchangeEngine::refuse_weak_breakout(PlanRun& run) {
  // Runs after repricing, so it sees the refreshed raw plan. An empty string lets the plan pass;
  // other text lists what failed and is shown with the retry time.
  const std::string failures = breakout_rejection(*run.s, run.key, run.raw, run.plan.entry_type);
  if (failures.empty()) return false;
  const long long retry = fd::whole_or(fd::field(run.profile, "rejected_retry_minutes"), 5);
  set_mode(mode::PLAN_REJECTED,
           "突破单未达到高置信度门槛，未下单；" + std::to_string(retry) + "分钟后重新分析：" + failures,
           run.now + retry * 60.0);
  _save();
  _review_async(run.compact);
  return true;
}

// The venue's price rules, after the balance read the sizing uses.
bool ExchangeEngine::check_venue_prices(PlanRun& run) {
  // Read outside the try block, so a failed balance read goes to the caller even for a mandatory
  // plan. Only the price check below can be turned into a mandatory block.
  run.balance = run.venue->balance(settlement_currency());
  try {
    // Covers the main plan only; size_layers snaps and checks each further layer before it is
    // sized.
    run.executor->validate_prices(run.plan, run.compact, run.key, run.maker, run.taker);
  } catch (const fd::ExchangeAPIError& e) {
    // A venue error on an ordinary plan is passed up unchanged. Only a mandatory plan records it
    // here and schedules its own quick retry.
    if (!run.mandatory) throw;
    mandatory_execution_blocked("price_legality", e.what(), run.raw, run.compact);
    return false;
  }
  return true;
}

bool ExchangeEngine::size_layers(PlanRun& run) {
  const auto& s = run.s;
  ExchangeExecutor& executor = *run.executor;
  const std::vector<rules::TradePlan>& layers = run.layers;
  try {
    // The user's risk limit, itself held to 50 percent: a setting of 80 counts as 50, a setting of
    // 2 stays 2.
    const Decimal cap = Decimal::from_double(std::min(s->pure_ai_max_risk_pct, 50.0));
    const bool automatic = fd::ascii_lower(s->pure_ai_sizing_mode) == "auto";
    Decimal total(0);
    for (const auto& layer : layers) {
      if (!layer.recommended_risk_pct.is_negative()) total += layer.recommended_risk_pct;
    }
    const Decimal count(static_cast<long long>(layers.size()));
    for (std::size_t i = 0; i < layers.size(); ++i) {
      rules::TradePlan layer = layers[i];
      // In automatic mode, layers that together ask for more than the cap are shrunk in
      // proportion. With a cap of 2 and two layers of 2 each, the total is 4 and each becomes 2 *
      // 2 / 4 = 1. Negative requests count as 0 in both the sum and the share.
      if (automatic && total > cap) {
        layer.recommended_risk_pct =
            (layer.recommended_risk_pct.is_negative() ? Decimal(0) : layer.recommended_risk_pct) * cap / total;
      }
      if (i > 0) {
        executor.normalize_prices(layer);
        executor.validate_prices(layer, run.compact, run.key, run.maker, run.taker);
      }
      Decimal recommended = layer.recommended_risk_pct;
      // A layer without a usable recommendation gets an equal part of the neutral reference risk:
      // with two layers, half each. Dividing by the count keeps the fallback from growing with the
      // number of layers.
      if (recommended.is_zero() || recommended.is_negative()) {
        recommended = rules::neutral_reference_risk_pct(cap) / count;
      }
      const double confidence = layer.sizing_confidence > 0 ? layer.sizing_confidence : layer.confidence;
      // Outside automatic mode each layer is given the full cap here; the check after the loop is
      // what judges the layers together.
      const Decimal risk = automatic ? rules::effective_auto_risk_pct(recommended, cap, confidence) : cap;
      Decimal quantity = executor.quantity(layer, run.balance, s->pure_ai_sizing_mode,
                                           Decimal::from_double(s->pure_ai_fixed_volume), risk);
      // Several automatic layers are also limited by the neutral reference volume. The result is
      // snapped again because capping can leave a quantity off the venue's step. If the reference
      // cannot be read, the quantity stays as sized.
      if (automatic && layers.size() > 1) {
        const Json& reference = fd::field(run.cycle["sizing"], "neutral_reference_volume");
        if (auto ref = venues::read_venue_decimal(reference)) {
          quantity = executor.snap_quantity(rules::cap_multi_position_size(quantity, *ref, executor.quantity_step()));
        }
      }
      run.sized.emplace_back(layer, quantity);
    }
    // Needs the whole set, so it comes after the loop: layers that each pass alone can still be
    // too much together. Nothing has been sent yet, so a refusal here leaves no order to undo.
    executor.validate_total_risk(run.sized, run.balance, cap);
  } catch (const fd::ExchangeAPIError& e) {
    if (!run.mandatory) throw;
    mandatory_execution_blocked("minimum_quantity_or_risk", e.what(), run.raw, run.compact);
    return false;
  }
  return true;
}

// The trade is journalled once an order is about to go out: a plan refused
// by sizing or dropped by the fence leaves no record behind that could make
// a later position look like ours.
void ExchangeEngine::begin_lifecycle(PlanRun& run) {
  // Trading goes on without a journal; the later steps test the pointer before they write to it.
  run.journal = lifecycle();
  if (!run.journal) return;
  run.journal->begin(
      rules::lifecycle_begin({.venue = venue_name(),
                              .symbol = symbol(),
                              .profile = run.key,
                              .ai1 = run.cycle["ai1"],
                              .ai2 = run.scalp ? Json(nullptr) : run.raw,
                              .decision_price = run.decision_price.to_double(),
                              .account_balance = run.balance.balance.to_double(),
                              .market_structure = fd::field(run.compact, "market_structure_map")},
                             rules::planned_order(run.plan)));
}

// Submission, layer by layer; a partial set is rolled back.
bool ExchangeEngine::submit_layers(PlanRun& run) {
  // Sends the layers one after another and records each only once submit has returned. placed
  // therefore counts accepted layers, and tells the failure handling whether there is anything to
  // roll back.
  const auto& sized = run.sized;
  std::size_t placed = 0;
  JournalOrders ledger(run.journal);
  try {
    for (std::size_t i = 0; i < sized.size(); ++i) {
      logger_->info("Exchange entry sent: layer {}/{} {} {} {} quantity {}", i + 1, sized.size(), sized[i].first.side,
                    sized[i].first.entry_type, symbol(), sized[i].second.to_fixed());
      const ExchangeSubmission sub =
          run.executor->submit(sized[i].first, sized[i].second, ledger, i > 0, _max_positions());
      const Json& status = fd::field(sub.entry, "status");
      logger_->info("Exchange entry accepted: layer {} order {} status {}", i + 1, order_id_of(sub.entry),
                    fd::to_text(fd::is_missing(status) ? fd::field(sub.entry, "sCode") : status));
      run.submissions.push_back(Json{{"entry", sub.entry},
                                     {"quantity", sub.quantity},
                                     {"plan", sub.plan.to_json()},
                                     {"client_id", sub.client_id}});
      ++placed;
    }
  } catch (const ProtectionRefusedError& e) {
    // The entry filled, its stop or target was refused and our part is
    // closed again. A later layer never went out; an earlier one went with
    // the close of everything ours.
    pause_after_protection_refusal(e.what(), "entry_protection_refused_emergency_close");
    // Returning false keeps execute_plan from calling await_entries, which would register a
    // pending entry for a position that was just closed.
    return false;
  } catch (const std::exception& e) {
    // A settled failure ends the plan quietly. Otherwise the bare throw below passes on the
    // original exception with its own type, so the caller can still tell the kinds apart.
    if (settle_failed_submission(run, e, placed)) return false;
    throw;
  }
  return true;
}

// True when the failure is settled; false: the caller rethrows it.
bool ExchangeEngine::settle_failed_submission(PlanRun& run, const std::exception& e, std::size_t placed) {
  const std::string error = scrub_venue_text(e.what());
  logger_->warn("Exchange entry failed after {} of {} layers: {}", placed, run.sized.size(), error);
  // An unknown outcome is supervised on its own only when it hit the first layer. With earlier
  // layers already out, the plan is incomplete and goes through the rollback instead.
  if (const auto* unknown = dynamic_cast<const EntryOutcomeUnknownError*>(&e); unknown && placed == 0) {
    supervise_unknown_entry(run, *unknown, error);
    return true;
  }
  Json rollback = nullptr;
  if (placed > 0) {
    // What went out of this plan is taken back: our resting layers are
    // cancelled and what of them filled is closed, by the ledger.
    try {
      JournalOrders ledger(run.journal);
      // The resting layers are cancelled before the book is read, so that they do not go on
      // filling while the amount to close is worked out. Closing first could leave a late fill
      // behind.
      run.executor->cancel_own_orders(ledger);
      const Ownership own = settle_ownership(read_book(), true);
      const CloseAllResult r = run.executor->close_ours("多层提交不完整，已回滚", ledger, own.view.ours, true);
      // Counts as success when nothing of ours was left to close or the close was verified flat.
      rollback = Json{{"success", !own.view.has_ours() || r.verified_flat}, {"result", r.result}};
    } catch (const std::exception& re) {
      logger_->error("multi-layer rollback failed: {}", scrub_venue_text(re.what()));
      rollback = Json{{"success", false}, {"error", scrub_venue_text(re.what())}};
    }
  }
  // Ownership is read again whatever the rollback reported, and this reading decides between
  // supervision and closing the journal record. A lifecycle is finished only when no order or
  // holding of ours remains.
  const Ownership left = settle_ownership(read_book(), true);
  if (left.live || left.view.has_ours()) {
    // Something of ours may still stand (an answer that never came): it is
    // supervised by its client id and cancelled or closed once it shows.
    supervise_leftover_submission(run, error);
  } else if (run.journal) {
    _finish_lifecycle(placed > 0 ? "multi_layer_submission_rolled_back" : "entry_submission_rejected",
                      Json{{"error", error},
                           {"completed_layers", placed},
                           {"rollback", {{"attempted", placed > 0}, {"result", rollback}}}});
  }
  // True here means the mandatory block has been recorded with its retry. Other errors return
  // false, so the caller rethrows them even though the rollback and journal are already dealt
  // with.
  if (run.mandatory && dynamic_cast<const fd::ExchangeAPIError*>(&e)) {
    mandatory_execution_blocked("venue_submission", e.what(), run.raw, run.compact);
    return true;
  }
  return false;
}

// A rolled-back plan with an order whose outcome is still open: pending
// supervision ends it at once (expired), cancelling or closing what shows.
void ExchangeEngine::supervise_leftover_submission(PlanRun& run, const std::string& error) {
  ExchangePendingEntry pending;
  pending.plan = run.raw;
  pending.layers = run.submissions;
  pending.submitted_at = clock_.now();
  pending.expires_at = pending.submitted_at;
  pending.next_review_at = pending.submitted_at + 60.0;
  pending.pending_guard = nullptr;
  pending.submission_status = "UNKNOWN";
  with_state([&](ExchangeState& x) { x.pending = pending; });
  _log("orders", Json{{"event", "multi_layer_rollback_unsettled"}, {"error", error}});
  _save();
}

// The entry may stand: supervise it by its client id (protect a fill,
// cancel a resting order) and never send it again meanwhile.
void ExchangeEngine::supervise_unknown_entry(PlanRun& run, const EntryOutcomeUnknownError& unknown,
                                             const std::string& error) {
  // The venues name the client id differently, and the entry built below must carry the name its
  // venue uses.
  const std::string id_key = run.venue->name() == "binance" ? "clientOrderId" : "clOrdId";
  ExchangePendingEntry pending;
  pending.plan = run.raw;
  // Has the same shape as the records submit_layers makes, but with only the client id in the
  // entry, as no receipt came. The front layer is the right one because this path is taken only
  // when no layer was placed.
  pending.layers = Json::array({Json{{"entry", Json{{id_key, unknown.client_id()}}},
                                     {"quantity", run.sized.front().second.to_fixed()},
                                     {"plan", run.sized.front().first.to_json()}}});
  pending.submitted_at = clock_.now();
  pending.expires_at = pending.submitted_at + run.pending_minutes * 60.0;
  pending.next_review_at = pending.submitted_at + std::min<long long>(15, run.pending_minutes) * 60.0;
  pending.pending_guard = run.pending_guard;
  pending.submission_status = "UNKNOWN";
  if (run.journal) run.journal->submitted(Json{{"outcome", "unknown"}, {"client_id", unknown.client_id()}});
  with_state([&](ExchangeState& x) {
    x.pending = pending;
    x.last_plan = run.raw;
    x.mode = mode::ENTRY_SYNC;
    x.message = "入场回执未知，正在按客户订单号复核交易所订单与持仓，期间不会重复下单";
    x.next_analysis_at = pending.next_review_at;
  });
  _log("orders", Json{{"event", "entry_submission_unknown"}, {"error", error}, {"client_id", unknown.client_id()}});
  _save();
}

// The entries wait.
void ExchangeEngine::await_entries(PlanRun& run) {
  Json& submissions = run.submissions;
  // All layers were accepted by now, so the list is not empty. The journal is given the first
  // layer's submission; the pending entry below keeps them all.
  if (run.journal) run.journal->submitted(submissions.front());
  const Json& first = submissions.front()["entry"];
  // The two field names cover the venues' different receipts; the second is read only when the
  // first is empty.
  std::string order_id = fd::to_trimmed_text(fd::field(first, "orderId"));
  if (order_id.empty()) order_id = fd::to_trimmed_text(fd::field(first, "ordId"));
  ExchangePendingEntry pending;
  pending.order_id = order_id;
  pending.plan = run.raw;
  pending.layers = submissions;
  // Read anew rather than taken from run.now, so the waiting time starts after the orders went out
  // and is not shortened by the calls before.
  pending.submitted_at = clock_.now();
  pending.expires_at = pending.submitted_at + run.pending_minutes * 60.0;
  // The first review comes after 15 minutes, or at the end of a shorter window: 240 pending
  // minutes give 15, 5 give 5. The same moment becomes the next analysis time.
  pending.next_review_at = pending.submitted_at + std::min<long long>(15, run.pending_minutes) * 60.0;
  pending.pending_guard = run.pending_guard;
  with_state([&](ExchangeState& x) {
    x.pending = pending;
    x.last_plan = run.raw;
    x.mode = mode::ENTRY_PENDING;
    x.message = "已提交" + std::to_string(submissions.size()) + "层" + run.plan.side + " " + run.plan.entry_type +
                "，等待成交";
    x.next_analysis_at = pending.next_review_at;
  });
  const Json active = run.journal ? run.journal->active() : Json(nullptr);
  _log("orders", Json{{"event", "entry_submitted"},
                      {"trade_id", fd::field(active, "trade_id")},
                      {"result", {{"layers", submissions}}}});
  _save();
  _review_async(run.compact);
}

}  // namespace qv::exchange
