// The trader's protected entry: the plan's prices checked again on a live
// read, the layers sized and submitted one by one, and the layers already in
// rolled back when a later one fails.
//
// Every order path treats a missing or unreadable acknowledgement as an unknown
// outcome: the bridge's view is read afresh before anything is closed, resent or
// rolled back, and only the engine's own orders and positions are touched.
#include <algorithm>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "foundation/errors.h"
#include "foundation/values.h"
#include "pure_ai/analysis_cycle_parts.h"
#include "pure_ai/context.h"
#include "pure_ai/engine.h"
#include "pure_ai/pricing.h"
#include "pure_ai/profiles.h"
#include "rules/frequency.h"
#include "rules/pending_guard.h"
#include "rules/plan_gates.h"
#include "rules/position_sizing.h"
#include "rules/scalp_execution.h"
#include "rules/trade_lifecycle.h"
#include "rules/validation.h"
#include "venues/market_structure.h"
#include "venues/mt5_bridge.h"

namespace qv::pure_ai {
using foundation::Decimal;
using foundation::Error;
using foundation::field;
using venues::AccountState;
using namespace analysis_cycle_parts;

namespace {

// Any side other than LONG is worded as a short; type_word likewise words any unlisted type as a
// market entry.
std::string side_word(const std::string& side) { return side == "LONG" ? "做多" : "做空"; }

std::string type_word(const std::string& type) {
  if (type == "LIMIT") return "限价挂单";
  if (type == "STOP_MARKET") return "突破Stop挂单";
  return "市价立即入场";
}

}  // namespace

// ---------------------------------------------------------------- the protected entry

// What the protected entry carries from its checks to its submission.
struct PureAIEngine::EntryRun {
  // One settings snapshot for the whole entry, so a change by the user cannot mix two
  // configurations between sizing and submission.
  std::shared_ptr<const foundation::Config> s;
  double now = 0.0;
  std::vector<rules::TradePlan> layers;
  // The baseline for every later comparison: whether a layer went in, and whether a rollback has
  // removed everything this entry added.
  std::pair<long long, long long> before;  // own positions and orders before the entry
  venues::SymbolRules rules;
  SizingAccount sizing_account;
  // The price the pending guard is measured from: the decision price, or the live mid after a stop
  // entry was repriced.
  Decimal guard_reference;
  PlanThresholds thresholds;
  Decimal bid, ask;
  Json floor_view;
  // Runs parallel to `layers`: volumes[i] belongs to layers[i].
  std::vector<Decimal> volumes;
  std::shared_ptr<rules::TradeLifecycleJournal> journal;
  std::string trade_id;
  Json submissions = Json::array();
  std::vector<venues::BridgeAck> acks;
  // Counts layers known to be in. It rises only after a successful acknowledgement, and the
  // rollback sets it to 1 when the bridge shows an unanswered first layer.
  std::size_t placed = 0;

  // A reference, so a change made through it changes the order that is sent. It needs at least one
  // layer.
  rules::TradePlan& plan() { return layers.front(); }
};

// Everything up to the stale-analysis test sends no order, so an exception or an early return
// there needs no rollback. Once the trade record is open, a failed submission must pass through
// roll_back_entry, which either closes the record or locks trading.
void PureAIEngine::enter_layers(Decision& d, std::vector<rules::TradePlan> layers) {
  EntryRun run;
  run.s = settings();
  run.layers = std::move(layers);
  run.now = clock_.now();
  // 12a. The account once more: the engine's own trades block a new entry unless layering is on.
  run.before = own_trades_before_entry(*run.s);
  run.rules = rules_or_default(d.context.market.symbol_rules);
  run.sizing_account = SizingAccount::of(d.account);
  run.guard_reference = d.decision_price;
  run.thresholds = user_thresholds(*run.s);
  if (run.plan().entry_type == "MARKET") {
    // False means the entry was refused and the retry is already set in the state, so there is
    // nothing left to do.
    if (!reprice_market_entry(d, run)) return;
  } else if (run.plan().entry_type == "STOP_MARKET") {
    reprice_stop_entry(d, run);
  }
  check_entry_prices(d, run);
  // 12g. Each layer snapped, repaired, checked and sized.
  size_layers(d, run);
  // The last gate before the record is opened: the repricing above took time, and the analysis may
  // no longer apply.
  if (_discard_stale_analysis(d.signature)) return;

  // 13. The trade record, then the layers in order.
  begin_entry_record(d, run);
  try {
    // When the rollback is unconfirmed, the method ends normally so that the safety state stays
    // visible. Otherwise the bare throw passes on the original exception with its own type.
    submit_layers(d, run);
  } catch (const std::exception& e) {
    if (roll_back_entry(d, run, e)) return;
    throw;
  }
  // 16.-18. Success.
  record_entry_success(d, run);
}

std::pair<long long, long long> PureAIEngine::own_trades_before_entry(const foundation::Config& s) {
  // Only trades of the engine's own origin are counted; others on the account do not block an
  // entry. With layering on, existing trades are allowed and the counts become the baseline.
  const AccountState recheck = bridge_->read_state();
  const auto before = own_counts(_state_for_origin(recheck));
  if ((before.first > 0 || before.second > 0) && !multi_enabled(s)) {
    throw Error("下单前复核发现交易员模式仓位或挂单");
  }
  return before;
}

// Context, JSON form, structure map and symbol rules are replaced together so that later checks do
// not mix two quotes. d.decision_price is left alone: the trade record keeps the price the
// decision was made on.
void PureAIEngine::adopt_live_market(Decision& d, EntryRun& run, const venues::MarketSnapshot& live) {
  d.context = make_market_context(live);
  d.rules_context = d.context.to_json();
  d.structure = venues::build_market_structure_map(d.rules_context);
  run.rules = rules_or_default(live.symbol_rules);
}

// Both refusal tests come before any change, because they compare the live price with the plan as
// the AI made it. After that the plan is parsed, snapped, repaired and validated anew on the live
// quote.
bool PureAIEngine::reprice_market_entry(Decision& d, EntryRun& run) {
  rules::TradePlan& plan = run.plan();
  const venues::MarketSnapshot live = _execution_market(0.0);
  MarketContext live_context = make_market_context(live);
  const Decimal live_entry = mid_of(live_context.members);
  const Json live_json = live_context.to_json();
  if (d.scalp && scalp_market_entry_refused(d, plan, live_json, live_entry, run.now)) return false;
  // Needs the original target and decision price, so it must run before the plan is replaced.
  if (market_entry_stale(d, plan, live_entry, run.now)) return false;
  // Re-priced on the live quote.
  rules::TradePlan repriced = rules::parse_trade_plan(d.decision, live_entry);
  const venues::SymbolRules live_rules = rules_or_default(live.symbol_rules);
  Prices p = _snap_prices(repriced.side, repriced.entry_type, *repriced.entry_price, *repriced.stop_price,
                          *repriced.take_profit_price, live_rules);
  const auto repaired =
      _repair_limit_entry(*run.s, repriced.side, repriced.entry_type, p.entry, p.stop, p.take, decimal_of(field(live_context.members, "bid")),
                          decimal_of(field(live_context.members, "ask")), live_rules, live_context.floor_view());
  if (repaired.second) {
    logger_->info("Adjusted scalp pending entry away from live quote: {} -> {}", p.entry.to_string(),
                  repaired.first.to_string());
    p.entry = repaired.first;
  }
  // Parsing starts from the decision JSON, which does not hold the risk share layers_of may have
  // assigned. Without this line the layer would lose that share and be sized differently.
  repriced.recommended_risk_pct = plan.recommended_risk_pct;
  write_prices(d.decision, repriced, p);
  _validate_plan_rules(repriced, run.thresholds);
  d.decision["execution_repriced_at"] = local_iso(clock_.now());
  // `plan` refers to the first layer, so this assignment replaces the order to be sent. Further
  // layers keep their prices until size_layers snaps them.
  plan = repriced;
  adopt_live_market(d, run, live);
  return true;
}

bool PureAIEngine::scalp_market_entry_refused(const Decision& d, const rules::TradePlan& plan, const Json& live_json,
                                              const Decimal& live_entry, double now) {
  // The quality test weighs the decision against the last 20 trade records and the live market. An
  // empty refusal text means the entry may go on.
  const rules::ScalpEntryQuality quality = rules::scalp_market_entry_quality(
      d.decision, Json(lifecycle()->recent(20)), live_json, live_entry.to_double(), plan.side, now);
  if (quality.refusal.empty()) return false;
  const std::string& why = quality.refusal;
  with_state([&](PureAIState& st) {
    st.mode = mode::PLAN_REJECTED;
    st.message = "短线市价入场发现明确反证，本轮不提交；30秒后重新分析：" + why;
    // Counted from the start of the entry, not from the end of the live read.
    st.next_analysis_at = now + 30;
  });
  log_plan_refusal("scalp_market_quality_rejected", why);
  order_event(*this, "scalp_market_quality_rejected",
              Json{{"side", plan.side}, {"reason", why}, {"failure_guard", quality.failure_guard}});
  _save();
  start_rolling_review();
  return true;
}

// The move consumed towards the target while the AI answered.
bool PureAIEngine::market_entry_stale(const Decision& d, const rules::TradePlan& plan, const Decimal& live_entry,
                                      double now) {
  const Decimal target = *plan.take_profit_price;
  // A value means that too much of the way to the target is already used up; no value means the
  // entry may proceed. From 100 with a target of 110, a live price of 103 has used 30%, beyond the
  // 22% the message names.
  const auto share = rules::chased_target_share(plan, d.decision_price, live_entry);
  if (!share) return false;
  with_state([&](PureAIState& st) {
    st.mode = mode::PLAN_REJECTED;
    st.message = "AI分析期间价格已向原止盈方向推进超过22%，本轮不追价，60秒后重新分析";
    st.next_analysis_at = now + 60;
  });
  log_plan_refusal(rules::events::MARKET_ENTRY_STALE_REJECTED,
                   "price moved " + share->to_string() + " of the way to the target");
  order_event(*this, rules::events::MARKET_ENTRY_STALE_REJECTED,
              Json{{"side", plan.side},
                   {"decision_price", d.decision_price.to_string()},
                   {"live_price", live_entry.to_string()},
                   {"target", target.to_string()},
                   {"consumed_target_ratio", share->to_string()}});
  _save();
  start_rolling_review();
  return true;
}

// Like the market repricing, but without the chase test and the limit repair. A failed rule throws
// instead of returning false; no order has been sent and no record opened at that point.
void PureAIEngine::reprice_stop_entry(Decision& d, EntryRun& run) {
  rules::TradePlan& plan = run.plan();
  const venues::MarketSnapshot live = _execution_market(0.0);
  MarketContext live_context = make_market_context(live);
  const Decimal live_mid = mid_of(live_context.members);
  rules::TradePlan repriced = rules::parse_trade_plan(d.decision, live_mid);
  Prices p = _snap_prices(repriced.side, repriced.entry_type, *repriced.entry_price, *repriced.stop_price,
                          *repriced.take_profit_price, rules_or_default(live.symbol_rules));
  write_prices(d.decision, repriced, p);
  // The gate reads the decision, so it has to run after write_prices has put the live-snapped
  // prices there.
  if (const std::string gate = breakout_rejection(*run.s, d.decision); !gate.empty()) {
    throw foundation::PlanValidationError("scalp STOP_MARKET confirmation rejected: " + gate);
  }
  _validate_plan_rules(repriced, run.thresholds);
  d.decision["execution_repriced_at"] = local_iso(clock_.now());
  // Carries over the risk share, which the newly parsed plan does not have.
  repriced.recommended_risk_pct = plan.recommended_risk_pct;
  plan = repriced;
  // The price has moved since the decision, so the guard's limits are measured from the live mid.
  run.guard_reference = live_mid;
  adopt_live_market(d, run, live);
}

void PureAIEngine::check_entry_prices(Decision& d, EntryRun& run) {
  const rules::TradePlan& plan = run.plan();
  if (_rules_protection_enabled() && d.guard) {
    // Built again because repricing may have moved the entry. A market entry has no guard and
    // skips this.
    d.guard = rules::normalize_pending_guard(d.decision, run.guard_reference, *plan.entry_price, d.guard_floor, false);
  }
  run.bid = decimal_of(field(d.context.members, "bid"));
  run.ask = decimal_of(field(d.context.members, "ask"));
  run.floor_view = d.context.floor_view();
  // Covers the first layer only; the others go through the same check in size_layers, with the
  // bid, ask and floor view saved here.
  _validate_prices(*run.s, plan.side, plan.entry_type, *plan.entry_price, *plan.stop_price, *plan.take_profit_price,
                   run.bid, run.ask, run.rules, run.floor_view);
}

void PureAIEngine::size_layers(const Decision& d, EntryRun& run) {
  const foundation::Config& s = *run.s;
  // The cap against the neutral volume applies only to automatic sizing with more than one layer.
  const bool capped = s.pure_ai_sizing_mode == "auto" && run.layers.size() > 1;
  std::vector<LayerRisk> risks;
  for (std::size_t i = 0; i < run.layers.size(); ++i) {
    rules::TradePlan& layer = run.layers[i];
    // The first layer was snapped, repaired and checked before, so only the later ones are handled
    // here. Their final prices must be set before the volume is computed from them.
    if (i > 0) {
      Prices p = _snap_prices(layer.side, layer.entry_type, *layer.entry_price, *layer.stop_price,
                              *layer.take_profit_price, run.rules);
      const auto repaired = _repair_limit_entry(s, layer.side, layer.entry_type, p.entry, p.stop, p.take, run.bid,
                                                run.ask, run.rules, run.floor_view);
      if (repaired.second) {
        logger_->info("Adjusted trader additional pending entry away from live quote: {} -> {}", p.entry.to_string(),
                      repaired.first.to_string());
        p.entry = repaired.first;
      }
      layer.entry_price = p.entry;
      layer.stop_price = p.stop;
      layer.take_profit_price = p.take;
      _validate_prices(s, layer.side, layer.entry_type, p.entry, p.stop, p.take, run.bid, run.ask, run.rules,
                       run.floor_view);
    }
    Decimal volume = _volume(s, layer, run.sizing_account, run.rules);
    if (capped) {
      // When the symbol reports no volume step, 0.01 is used for the cap.
      volume = rules::cap_multi_position_size(volume, field(d.sizing, "neutral_reference_volume"),
                                              Decimal::from_double(run.rules.volume_step.value_or(0.01)));
    }
    // The first layer must pass the account limit alone. The joint risk can only be tested after
    // the loop, when all volumes are known.
    if (i == 0) _validate_account_risk(s, *layer.entry_price, *layer.stop_price, volume, run.sizing_account, run.rules);
    run.volumes.push_back(volume);
    risks.push_back(LayerRisk{*layer.entry_price, *layer.stop_price, volume});
  }
  _validate_total_account_risk(s, risks, run.sizing_account, run.rules);
}

void PureAIEngine::begin_entry_record(const Decision& d, EntryRun& run) {
  const rules::TradePlan& plan = run.plan();
  run.journal = lifecycle();
  // Opened before the first order so that every submission belongs to a record. For a scalp the
  // decision comes from the first AI, so the second one's slot is null.
  const Json record =
      run.journal->begin(rules::lifecycle_begin({.venue = "mt5",
                                                 .symbol = run.s->trading_symbol,
                                                 .profile = d.key,
                                                 .ai1 = d.ai1,
                                                 .ai2 = d.scalp ? Json(nullptr) : d.decision,
                                                 .decision_price = d.decision_price.to_double(),
                                                 .account_balance = d.account.balance,
                                                 .market_structure = d.structure},
                                                rules::planned_order(plan)));
  run.trade_id = text_of(record, "trade_id");
}

void PureAIEngine::submit_layers(const Decision& d, EntryRun& run) {
  const int maximum = max_positions(*run.s);
  // Strictly one after another: an exception from one layer stops the rest, and run.placed then
  // tells the rollback how many are in.
  for (std::size_t i = 0; i < run.layers.size(); ++i) submit_layer(d, run, i, maximum);
}

void PureAIEngine::submit_layer(const Decision& d, EntryRun& run, std::size_t i, int maximum) {
  const rules::TradePlan& layer = run.layers[i];
  // The request is written to the record before the command is sent, and its id later ties the
  // answer to it. The layer index counts from 1.
  const std::string request_id = run.journal->bridge_request(
      "entry_submission", Json{{"layer_index", i + 1},
                               {"side", layer.side},
                               {"entry_type", layer.entry_type},
                               {"volume", run.volumes[i].to_string()},
                               {"strategy_origin", "pure_ai"}});
  // Prices and volume go to the bridge as doubles, while the record keeps the volume as exact
  // text. allow_existing is false for the first layer and true for later ones, which meet the
  // layers placed just before them.
  const Json arguments{{"symbol", run.s->trading_symbol},
                       {"side", layer.side},
                       {"entry_type", layer.entry_type},
                       {"volume", run.volumes[i].to_double()},
                       {"price", layer.entry_price->to_double()},
                       {"stop_loss", layer.stop_price->to_double()},
                       {"take_profit", layer.take_profit_price->to_double()},
                       {"allow_existing", i > 0},
                       {"maximum_entries", maximum}};
  // The number of own trades expected before this layer. With one from before the entry and one
  // layer already placed it is 2, so the new layer shows as a third.
  const long long had = run.before.first + run.before.second + static_cast<long long>(run.placed);
  venues::BridgeAck ack;
  try {
    ack = _command(venues::bridge_command::kTraderPlace, d.account, arguments);
  } catch (const std::exception& e) {
    // A definite failure is passed on at once. Only a command with an unknown outcome is looked
    // up, because sending it again could place the order twice.
    if (!outcome_unknown(e)) throw;
    // No answer: the bridge's own view tells whether the layer went in.
    auto seen = placement_seen(had, "", e.what());
    // The bridge does not show the layer, so the original exception goes on to the rollback.
    if (!seen) throw;
    ack = std::move(*seen);
  }
  // An answer came but does not say clearly what happened. If the bridge view does not settle it,
  // the answer stays as it is and is judged by succeeded() below.
  if (_ack_unclear(ack)) {
    if (auto seen = placement_seen(had, "", "unclear acknowledgement", &ack)) ack = std::move(*seen);
  }
  if (field(ack.extra, "reconciled_after_unknown_outcome").is_string()) {
    logger_->warn("Pure AI entry layer {} adopted from the bridge view after: {}", i + 1,
                  text_of(ack.extra, "reconciled_after_unknown_outcome"));
  }
  // Recorded before the success test, so refused orders keep their answer too.
  run.journal->bridge_ack("entry_submission", ack.raw.empty() ? ack.to_json() : ack.raw, request_id);
  if (!ack.succeeded()) throw Error(_ack_error(ack));
  ++run.placed;
  run.acks.push_back(ack);
  // Keeps what was accepted, for the pending state and for the report of a failed rollback.
  run.submissions.push_back(Json{{"index", i + 1},
                                 {"volume", run.volumes[i].to_string()},
                                 {"plan",
                                  {{"entry_price", layer.entry_price->to_string()},
                                   {"stop_price", layer.stop_price->to_string()},
                                   {"take_profit_price", layer.take_profit_price->to_string()}}},
                                 {"ack", ack.raw.empty() ? ack.to_json() : ack.raw}});
}

// The layers already in are cancelled and closed; true when the bridge still
// shows them (the engine waits in safety), false when the caller rethrows.
bool PureAIEngine::roll_back_entry(const Decision& d, EntryRun& run, const std::exception& e) {
  const std::string error = e.what();
  // An unanswered first layer that the bridge does show went through: keep the record open.
  if (run.placed == 0) {
    // With no layer counted as placed, a lost answer may still hide a live order. It is taken as
    // placed only if the bridge is online, shows more own trades than before and the error left
    // the outcome open; a definite refusal does not qualify.
    const AccountState view_state = bridge_->read_fresh_state();
    const auto after = own_counts(_state_for_origin(view_state));
    if (view_state.online && after.first + after.second > run.before.first + run.before.second && outcome_unknown(e)) {
      run.placed = 1;  // handled by the rollback below like any placed layer
    }
  }
  Json rollback{{"attempted", run.placed > 0}, {"cancel", nullptr}, {"close", nullptr}};
  bool rollback_failed = false;
  // The commands act on the engine's own trades as a whole, so a later layer whose answer was lost
  // is covered as well.
  if (run.placed > 0) rollback_failed = send_rollback(d.account, rollback);
  // What the bridge shows after the rollback decides whether the record may close.
  const AccountState final_state = bridge_->read_fresh_state();
  // Positions and orders are compared separately with the baseline. With one position before and
  // one after, nothing is left over; one extra order counts as live, and so does a bridge that is
  // offline.
  const auto left = own_counts(_state_for_origin(final_state));
  // A rollback command without a clear answer counts as done only when the view shows it done.
  const bool still_live = !final_state.online || left.first > run.before.first || left.second > run.before.second;
  if (rollback_failed && !still_live) rollback["confirmed_by_bridge_view"] = true;
  if (run.placed > 0 && still_live) {
    with_state([&](PureAIState& st) {
      // The lock and the retry time are set together. The record is left open because the trades
      // may still exist.
      st.safety_locked = true;
      st.mode = mode::SAFETY_WAIT;
      st.next_analysis_at = run.now + _safety_retry_minutes() * 60.0;
      st.message = "多层入场回滚未能确认全部撤销或平仓；不会再下新单，安全自检会继续复核：" + error;
    });
    _save();
    order_event(*this, "multi_layer_rollback_unconfirmed",
                Json{{"trade_id", run.trade_id}, {"error", error}, {"submissions", run.submissions}, {"rollback", rollback}});
    // The safety state is the outcome shown; the loop's back-off must not replace it.
    logger_->error("Pure AI layered entry failed and its rollback is unconfirmed: {}", error);
    return true;
  }
  // Reached when nothing was placed or the bridge confirms the rollback. The close reason tells
  // these two cases apart, and the caller then rethrows the original error.
  rules::LifecycleClose close;
  close.reason = run.placed > 0 ? "multi_layer_submission_rolled_back" : "entry_submission_rejected";
  close.broker = Json{{"error", error}, {"submissions", run.submissions}, {"rollback", rollback}};
  run.journal->close(close);
  return false;
}

// The cancel and the close of the engine's own trades, each answer in its slot;
// true when either failed.
bool PureAIEngine::send_rollback(const AccountState& account, Json& rollback) {
  bool failed = false;
  // Cancel goes first: an order that fills before the cancel arrives has become a position, which
  // the close then catches. In the other order it could slip between the two.
  for (const char* command : {venues::bridge_command::kTraderCancel, venues::bridge_command::kTraderClose}) {
    // The string_view compares the text of the command, not the two pointers.
    const char* slot = std::string_view(command) == venues::bridge_command::kTraderCancel ? "cancel" : "close";
    try {
      const venues::BridgeAck ack = _command(command, account);
      rollback[slot] = ack.raw.empty() ? ack.to_json() : ack.raw;
      // A failed cancel does not stop the loop; the close is still sent.
      if (!ack.succeeded()) failed = true;
    } catch (const std::exception& r) {
      rollback[slot] = Json{{"success", false}, {"error", r.what()}};
      failed = true;
    }
  }
  return failed;
}

void PureAIEngine::record_entry_success(const Decision& d, EntryRun& run) {
  const rules::TradePlan& plan = run.plan();
  const double now = run.now;
  // Safe to take because submit_layers either added an answer for each layer or threw. The first
  // one stands for the whole entry; the others are kept in run.submissions.
  const venues::BridgeAck& first = run.acks.front();
  run.journal->submitted(first.raw.empty() ? first.to_json() : first.raw);
  // Without the engine's state in the answer the view is empty, so the entry counts as not filled
  // and is followed as pending.
  const Json view = first.pure_ai ? _ack_state_for_origin(first) : Json::object();
  const bool filled = foundation::whole_or(field(view, "positions"), 0) > 0;
  if (filled) record_entry_fill(view);
  int pending_minutes = plan.expires_minutes;
  const double max_pending = foundation::finite_or(field(d.profile, "max_pending_minutes"), 60);
  // A scalp's stop order lives at most 5 minutes; others are capped by the profile, or by 60
  // minutes when it sets none. A plan of 45 minutes under a profile limit of 30 becomes 30.
  pending_minutes = d.scalp && plan.entry_type == "STOP_MARKET" ? std::min(pending_minutes, 5)
                                                                : std::min<int>(pending_minutes, static_cast<int>(max_pending));
  Json pending = nullptr;
  if (!filled) {
    // Three times from one start. With 30 pending minutes and a profile limit of 60, the review
    // comes after 15 minutes, the expiry after 30 and the hard expiry after 60.
    pending = Json{{"submitted_at", now},
                   {"expires_at", now + pending_minutes * 60.0},
                   {"hard_expires_at", now + max_pending * 60.0},
                   {"next_review_at", now + std::min(15, pending_minutes) * 60.0},
                   {"ticket", first.broker_order_ticket ? Json(*first.broker_order_ticket) : Json(nullptr)},
                   {"plan", d.decision},
                   {"layers", run.submissions},
                   {"pending_guard", d.guard ? d.guard->to_json() : Json(nullptr)}};
  }
  const std::string message = fmt::format("{}·{} 入场{} 止损{} 止盈{}；原因：{}", side_word(plan.side),
                                          type_word(plan.entry_type), plan.entry_price->to_string(),
                                          plan.stop_price->to_string(), plan.take_profit_price->to_string(), plan.reason);
  // Read from the clock again, since the submissions took time after run.now; counted from there,
  // part of the 12 seconds would already be gone.
  const double sync_until = clock_.now() + 12.0;
  with_state([&](PureAIState& st) {
    st.price_alert = nullptr;
    st.pending = pending;
    st.last_plan = d.decision;
    // Set in the same step as the state, so the new mode goes with a new sync window and a count
    // of flat readings that starts from zero.
    execution_sync_until_ = sync_until;
    flat_confirmations_ = 0;
    st.mode = filled ? mode::POSITION_OPEN : mode::ENTRY_PENDING;
    st.message = message;
    // A filled entry sets no time here; a pending one wakes at its first review.
    st.next_analysis_at = filled ? 0.0 : foundation::finite_or(field(pending, "next_review_at"), 0.0);
  });
  // The event is written before the state is saved; what a kill still loses is
  // restored from the trade record at the next start.
  order_event(*this, rules::events::ENTRY_SUBMITTED,
              Json{{"trade_id", run.trade_id}, {"plan", d.decision}, {"ack", first.raw.empty() ? first.to_json() : first.raw}});
  _save();
  start_rolling_review();
}

// Writes only the log line. Callers send the order event themselves, with details that differ by
// refusal.
void PureAIEngine::log_plan_refusal(std::string_view event, const std::string& reason) {
  logger_->info("Pure AI plan refused ({}): {}", event, reason);
}

// Runs before the mode is set to an open position; the state update that follows does not touch
// the opening time stored here.
void PureAIEngine::record_entry_fill(const Json& view) {
  _record_fill(view);
  const double filled_at = _mt5_position_time(view);
  with_state([&](PureAIState& st) { st.position_opened_at = filled_at; });
}

}  // namespace qv::pure_ai
