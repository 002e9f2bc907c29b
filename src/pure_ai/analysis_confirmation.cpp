// The trader's local-confirmation watch: armed from AI1's candidates, stepped
// on live quotes, and the market entry of a confirmed candidate, a new trade
// or a layer added to the open one.
//
// Every order path treats a missing or unreadable acknowledgement as an unknown
// outcome: the bridge's view is read afresh before anything is closed, resent or
// rolled back, and only the engine's own orders and positions are touched.
#include <fmt/format.h>
#include <spdlog/logger.h>

#include "foundation/error_details.h"
#include "foundation/errors.h"
#include "foundation/values.h"
#include "pure_ai/analysis_cycle_parts.h"
#include "pure_ai/context.h"
#include "pure_ai/engine.h"
#include "pure_ai/pricing.h"
#include "pure_ai/profiles.h"
#include "rules/frequency.h"
#include "rules/position_sizing.h"
#include "rules/scalp_execution.h"
#include "rules/trade_lifecycle.h"
#include "rules/validation.h"
#include "venues/mt5_bridge.h"

namespace qv::pure_ai {
using foundation::Decimal;
using foundation::Error;
using foundation::field;
using venues::AccountState;
using namespace analysis_cycle_parts;

// ---------------------------------------------------------------- local confirmation

void PureAIEngine::_arm_scalp_trigger(const Json& ai1, const MarketContext& context, const Decimal& decision_price) {
  // The profile key chosen from the settings shapes both the watch and the message shown for it,
  // so the two describe the same profile.
  const std::string key = profile_key(*settings());
  const Json watch = rules::build_scalp_trigger_watch(ai1, decision_price.to_double(), context.to_json(), clock_.now(), key);
  const std::string message = rules::scalp_watch_armed_message(watch, profile_name(key));
  // The watch's expiry doubles as the time of the next analysis, so the two end together. An
  // unusable expiry falls back to the current time instead of holding the analysis back.
  const double expires = foundation::finite_or(field(watch, "expires_at"), clock_.now());
  // The watch, mode, message and timer change in one state update, so a reader does not see the
  // waiting mode without its watch. The event and the save follow once the state is complete.
  with_state([&](PureAIState& st) {
    st.scalp_trigger = watch;
    st.mode = mode::SCALP_CONFIRMATION_WAIT;
    st.message = message;
    st.next_analysis_at = expires;
  });
  order_event(*this, "scalp_confirmation_armed", Json{{"watch", watch}});
  _save();
}

// A watch step's live quote and what the watch made of it.
struct PureAIEngine::ScalpQuote {
  // The update carries one of three results: an end reason, a confirmed candidate, or neither,
  // which means keep waiting.
  rules::WatchUpdate update;
  Json live_json;
  double live_price = 0.0;
};

// What a confirmed candidate's entry carries between its steps.
struct PureAIEngine::ScalpEntry {
  Json watch;
  Json candidate;
  Json plan_json;
  Json live_json;
  double live_price = 0.0;
  // Time of the pass that confirmed the candidate; the deadlines of the pending record are counted
  // from it and not from the moment the order was answered.
  double now = 0.0;
  std::shared_ptr<const foundation::Config> s;
  std::shared_ptr<rules::TradeLifecycleJournal> journal;
  // True while a journal record opened by this entry is unresolved. It decides whether a failure
  // may close the record; a record that belongs to an earlier trade must stay open.
  bool begun = false;
  // The first number counts own positions only, the second adds own pending orders. Layering
  // depends on the first, while the search for an unanswered order compares against the second.
  long long existing = 0, existing_total = 0;
  std::string trade_id;
  Decimal volume;
  rules::TradePlan plan;
  // Entry, stop and take-profit after rounding and repair; these are the values that are sized,
  // recorded and sent.
  Prices p;
  venues::SymbolRules rules;
  AccountState account;
};

void PureAIEngine::_monitor_scalp_trigger(const AccountState&) {
  // Works on a copy of the watch; the stored one changes only when a step writes it back. The
  // account passed in is not used, because the entry reads its own just before sizing.
  Json watch = status().scalp_trigger;
  if (!watch.is_object()) return;
  const double now = clock_.now();
  // Ends that depend on the watch and the clock are settled first, which spares a market read.
  if (const auto end = rules::scalp_watch_end_before_quote(watch, now)) {
    end_scalp_watch(*end);
    return;
  }
  ScalpQuote quote;
  // A failed quote leaves the stored watch as it was, so one bad read does not end it and a later
  // pass can try again.
  if (!quote_scalp_watch(watch, now, quote)) return;
  if (quote.update.end_reason) {
    end_scalp_watch(rules::scalp_watch_end_of_update(watch, *quote.update.end_reason));
    return;
  }
  if (!quote.update.confirmed) {
    // An unconfirmed step is saved too, so the progress the watch made on this quote is kept.
    _save();
    return;
  }
  ScalpEntry run;
  run.watch = std::move(watch);
  run.candidate = *quote.update.confirmed;
  run.plan_json = rules::market_plan_from_candidate(run.watch, run.candidate, quote.live_price);
  run.live_json = std::move(quote.live_json);
  run.live_price = quote.live_price;
  run.now = now;
  // A blocked location ends the watch before any order work starts, so neither the bridge nor the
  // journal has been changed for it.
  if (scalp_failed_location_blocked(run)) return;
  // One settings snapshot serves every step below, so a change made meanwhile cannot size the
  // order under one limit and place it under another.
  run.s = settings();
  run.journal = lifecycle();
  // The order matters: sizing needs the final stop distance and the account, and the record needs
  // the final prices and must exist before the order goes out. An exception while recording an
  // accepted order also lands in the handler below, which therefore cannot take every failure for
  // a refusal.
  try {
    price_scalp_entry(run);
    check_scalp_account(run);
    size_scalp_entry(run);
    begin_scalp_record(run);
    const venues::BridgeAck ack = place_scalp_entry(run);
    record_scalp_entry(run, ack);
  } catch (const std::exception& e) {
    scalp_entry_failed(run, e);
  }
}

void PureAIEngine::end_scalp_watch(const rules::WatchEnd& end) {
  // The event is written before the watch is cleared. The engine then returns to analysing, at the
  // time the given end carries.
  order_event(*this, end.event.c_str(), end.fields);
  with_state([&](PureAIState& st) {
    st.scalp_trigger = nullptr;
    st.mode = mode::ANALYZING;
    st.message = end.message;
    st.next_analysis_at = end.next_analysis_at;
  });
  _save();
}

// The watch stepped on a live quote and kept; false when the quote failed.
bool PureAIEngine::quote_scalp_watch(Json& watch, double now, ScalpQuote& quote) {
  try {
    const venues::MarketSnapshot live = _execution_market(0.0);
    const MarketContext context = make_market_context(live);
    quote.live_json = context.to_json();
    quote.live_price = mid_of(context.members).to_double();
    // The step changes the caller's watch in place, and only a completed step is stored. An
    // exception anywhere in this block leaves the previous state standing.
    quote.update = rules::update_scalp_trigger_watch(watch, quote.live_price, rules::scalp_market_metrics(quote.live_json), now);
    with_state([&](PureAIState& st) { st.scalp_trigger = watch; });
  } catch (const std::exception& e) {
    logger_->debug("Scalp confirmation quote skipped: {}", foundation::explain_error(e, "短线确认行情"));
    return false;
  }
  return true;
}

bool PureAIEngine::scalp_failed_location_blocked(const ScalpEntry& run) {
  // The 20 most recent trade records are compared with the current market and the planned entry; a
  // match returns the end to apply, and no match lets the entry go on.
  const auto end =
      rules::scalp_failed_location_end(Json(lifecycle()->recent(20)), run.live_json, run.live_price,
                                       run.plan_json, run.candidate, run.now);
  if (!end) return false;
  end_scalp_watch(*end);
  return true;
}

void PureAIEngine::price_scalp_entry(ScalpEntry& run) {
  const foundation::Config& s = *run.s;
  // The live price is the reference for parsing the plan. The three prices are dereferenced below
  // without a check, so the parsed plan has to carry all of them.
  run.plan = rules::parse_trade_plan(run.plan_json, Decimal::from_double(run.live_price));
  rules::TradePlan& plan = run.plan;
  const venues::SymbolRules rules = rules_or_default(_execution_market(0.0).symbol_rules);
  run.rules = rules;
  Prices p = _snap_prices(plan.side, "MARKET", *plan.entry_price, *plan.stop_price, *plan.take_profit_price, rules);
  const Decimal bid = decimal_of(field(run.live_json, "bid")), ask = decimal_of(field(run.live_json, "ask"));
  // Bid and ask come from the quote that confirmed the candidate, so the repair and the validation
  // below judge the price against the same market.
  const auto repaired = _repair_limit_entry(s, plan.side, "MARKET", p.entry, p.stop, p.take, bid, ask, rules, run.live_json);
  if (repaired.second) {
    logger_->info("Adjusted trader pending entry away from live quote: {} -> {}", p.entry.to_string(),
                  repaired.first.to_string());
    p.entry = repaired.first;
  }
  // The adjusted prices go back into both the JSON and the parsed plan before validation.
  // Otherwise the checks would pass judgement on prices that differ from those sent.
  write_prices(run.plan_json, plan, p);
  _validate_plan_rules(plan, user_thresholds(s));
  _validate_prices(s, plan.side, plan.entry_type, p.entry, p.stop, p.take, bid, ask, rules, run.live_json);
  run.p = p;
}

// Another layer only on the same side, with layering on and room left.
void PureAIEngine::check_scalp_account(ScalpEntry& run) {
  const foundation::Config& s = *run.s;
  run.account = bridge_->read_state();
  const Json view = _state_for_origin(run.account);
  const auto counts = own_counts(view);
  // The counts are stored before the check can throw, because the failure handler uses them to
  // tell an added layer from a first entry.
  run.existing = counts.first;
  run.existing_total = counts.first + counts.second;
  if (counts.first > 0 || counts.second > 0) {
    // All three conditions must hold. With a limit of 3 and two BUY positions, a BUY plan is let
    // through; a third open position or a SELL plan stops it.
    const bool allowed =
        multi_enabled(s) && counts.first < max_positions(s) && upper(text_of(view, "side")) == run.plan.side;
    if (!allowed) throw Error("短线确认入场前检测到账户已有交易员模式仓位或挂单");
  }
}

void PureAIEngine::size_scalp_entry(ScalpEntry& run) {
  const foundation::Config& s = *run.s;
  rules::TradePlan& plan = run.plan;
  const bool auto_multi = s.pure_ai_sizing_mode == "auto" && multi_enabled(s);
  // Automatic sizing with layering splits the risk over the full number of layers, not over those
  // still free. A recommended 1.5% with a limit of 3 gives 0.5% for each layer; without a
  // recommendation the neutral reference is divided in the same way.
  if (auto_multi) {
    const Decimal n(static_cast<long long>(max_positions(s)));
    plan.recommended_risk_pct = plan.recommended_risk_pct > Decimal()
                                    ? plan.recommended_risk_pct / n
                                    : rules::neutral_reference_risk_pct(configured_risk_cap(s)) / n;
  }
  const SizingAccount sizing_account = SizingAccount::of(run.account);
  run.volume = _volume(s, plan, sizing_account, run.rules);
  // The split risk alone does not bound the lot size, so the volume is also capped against the
  // neutral reference volume, with 0.01 as the step when the symbol gives none.
  if (auto_multi) {
    const Json sizing = _position_sizing_context(s, run.live_json, run.rules, sizing_account, timeframe_profile(s), {});
    run.volume = rules::cap_multi_position_size(run.volume, field(sizing, "neutral_reference_volume"),
                                                Decimal::from_double(run.rules.volume_step.value_or(0.01)));
  }
  // The risk check comes last so that it sees the volume that will really be sent.
  _validate_account_risk(s, run.p.entry, run.p.stop, run.volume, sizing_account, run.rules);
}

// A new trade record, or the open one an added layer belongs to.
void PureAIEngine::begin_scalp_record(ScalpEntry& run) {
  // An open record means this order joins that trade. begun stays false, so a refusal of the layer
  // leaves the record alone.
  if (run.journal->active().is_object()) {
    run.trade_id = text_of(run.journal->active(), "trade_id");
    return;
  }
  const rules::LifecycleBegin begin =
      rules::scalp_entry_lifecycle_begin(run.watch,
                                         {.venue = "mt5",
                                          .symbol = run.s->trading_symbol,
                                          .decision_price = run.live_price,
                                          .account_balance = run.account.balance},
                                         {.side = run.plan.side,
                                          .entry_type = "MARKET",
                                          .requested_entry = run.p.entry.to_double(),
                                          .stop_loss = run.p.stop.to_double(),
                                          .take_profit = run.p.take.to_double()});
  run.trade_id = text_of(run.journal->begin(begin), "trade_id");
  run.begun = true;
}

// The market order; a refusal closes a record this entry began and raises.
venues::BridgeAck PureAIEngine::place_scalp_entry(ScalpEntry& run) {
  const foundation::Config& s = *run.s;
  venues::BridgeAck ack =
      _command(venues::bridge_command::kTraderPlace, run.account,
               Json{{"symbol", s.trading_symbol},
                    {"side", run.plan.side},
                    {"entry_type", "MARKET"},
                    {"volume", run.volume.to_double()},
                    {"price", run.p.entry.to_double()},
                    {"stop_loss", run.p.stop.to_double()},
                    {"take_profit", run.p.take.to_double()},
                    {"allow_existing", run.existing > 0},
                    {"maximum_entries", max_positions(s)}});
  // An unclear answer is checked against the number of positions and orders seen before sending.
  // If the order is found, the acknowledgement is replaced and the normal path continues; if not,
  // the original answer faces the success test below.
  if (_ack_unclear(ack)) {
    if (auto seen = placement_seen(run.existing_total, "", "unclear acknowledgement", &ack)) ack = std::move(*seen);
  }
  if (!ack.succeeded()) {
    // Clearing begun tells the failure handler, which receives the exception thrown below, that
    // the record is already closed.
    if (run.begun) {
      rules::LifecycleClose close;
      close.reason = "entry_submission_rejected";
      close.broker = ack.raw;
      run.journal->close(close);
      run.begun = false;
    }
    throw Error(_ack_error(ack));
  }
  return ack;
}

void PureAIEngine::record_scalp_entry(ScalpEntry& run, const venues::BridgeAck& ack) {
  const double now = run.now;
  Json& watch = run.watch;
  run.journal->submitted(ack.raw);
  const Json after = _ack_state_for_origin(ack);
  const int filled_count = static_cast<int>(foundation::whole_or(field(watch, "filled_count"), 0)) + 1;
  bool waiting = false;
  // Candidates are matched by index. The loop marks the filled one and also notes whether another
  // is still waiting.
  for (auto& c : watch["candidates"]) {
    if (field(c, "index") == field(run.candidate, "index")) c["status"] = "FILLED";
    else if (text_of(c, "status") == "WAITING") waiting = true;
  }
  watch["filled_count"] = filled_count;
  // The watch lives on only with a waiting candidate and a free layer. With a limit of 3, a second
  // fill keeps it if one candidate waits; a third fill ends it.
  const bool keep = waiting && filled_count < max_positions(*run.s);
  run.plan_json["_decision_role"] = "SCALP_LOCAL_CONFIRMATION";
  const bool has_position = foundation::whole_or(field(after, "positions"), 0) > 0;
  // The fill is recorded only if the acknowledgement already shows a position. Otherwise the order
  // is accepted but not yet visible, and the state below tracks it as pending.
  if (has_position) record_scalp_fill(run, after, filled_count);
  const double sync_until = clock_.now() + 12.0;
  with_state([&](PureAIState& st) {
    st.scalp_trigger = keep ? watch : Json(nullptr);
    st.last_plan = run.plan_json;
    if (!has_position) {
      st.position_opened_at.reset();
      // A market order should appear quickly, so its deadlines are short: review after 5 seconds,
      // expiry after 30 and the hard limit after 60. The ticket stays null if the answer did not
      // name one.
      st.pending = Json{{"submitted_at", now},
                        {"expires_at", now + 30},
                        {"hard_expires_at", now + 60},
                        {"next_review_at", now + 5},
                        {"ticket", ack.broker_order_ticket ? Json(*ack.broker_order_ticket) : Json(nullptr)},
                        {"plan", run.plan_json},
                        {"pending_guard", nullptr},
                        {"submission_status", "ACKNOWLEDGED_MARKET_SYNC"}};
    } else {
      st.pending = nullptr;
    }
    // The sync window runs 12 seconds from now, and the count of flat readings restarts so that
    // readings from before this order do not count against it.
    execution_sync_until_ = sync_until;
    flat_confirmations_ = 0;
    st.mode = has_position ? mode::POSITION_OPEN : mode::ENTRY_SYNC;
    st.message = fmt::format("短线候选区{}已确认，市价{}入场，保护单已提交", text_of(run.candidate, "index"), run.plan.side);
    st.next_analysis_at = 0.0;
  });
  order_event(*this, rules::events::SCALP_CONFIRMATION_ENTERED,
              Json{{"candidate", run.candidate}, {"plan", run.plan_json}, {"ack", ack.raw}, {"trade_id", run.trade_id}});
  _save();
}

// An added layer's fill joins the open record at the price the new aggregate implies.
void PureAIEngine::record_scalp_fill(const ScalpEntry& run, const Json& after, int filled_count) {
  // Without both an earlier position and an open record there is nothing to add to, so the
  // ordinary entry fill is recorded.
  if (!(run.existing > 0 && run.journal->active().is_object())) {
    record_entry_fill(after);
    return;
  }
  const Json active = run.journal->active();
  // The bridge reports one average price and one total volume for all layers, so this layer's own
  // price has to be worked out from the old and new totals. Missing values fall back to the
  // planned entry or to the journal's figures.
  const double aggregate = foundation::finite_or(field(after, "entry_price"), run.p.entry.to_double());
  const double old_q = foundation::finite_or(field(active, "filled_quantity"), 0.0);
  const double total = foundation::finite_or(field(after, "volume"), old_q + run.volume.to_double());
  const double old_p = foundation::finite_or(field(active, "fill_price"), aggregate);
  const double added = run.volume.to_double();
  rules::LifecycleFill fill;
  fill.side = run.plan.side;
  fill.quantity = added;
  // The position identifier is preferred, and the ticket stands in when it is null.
  fill.broker_id = field(after, "position_identifier").is_null() ? field(after, "position_ticket")
                                                                  : field(after, "position_identifier");
  fill.layer_index = filled_count;
  // Removes the old layers' value from the new total. With 0.10 at 2000 on record and a new
  // aggregate of 0.20 at 2005, the added 0.10 cost (401 - 200) / 0.10 = 2010. If there was no old
  // quantity or the total has not grown, the planned entry price is used.
  fill.fill_price = old_q > 0 && total > old_q ? (aggregate * total - old_p * old_q) / added : run.p.entry.to_double();
  run.journal->add_fill(fill);
}

void PureAIEngine::scalp_entry_failed(ScalpEntry& run, const std::exception& e) {
  const std::string error = e.what();
  // With positions already open, a failed layer must not close the shared record or end the trade.
  // The bridge is asked only when the outcome is unknown, and the next analysis is set 5 seconds
  // after this pass began.
  if (run.existing > 0) {
    if (outcome_unknown(e)) adopt_unanswered_scalp_layer(run);
    with_state([&](PureAIState& st) {
      st.mode = mode::POSITION_OPEN;
      st.message = fmt::format("短线第{}层提交未确认，保留现有仓位和剩余候选，稍后复核", text_of(run.candidate, "index"));
      st.next_analysis_at = run.now + 5;
    });
    _save();
    return;
  }
  if (run.begun && run.journal->active().is_object()) {
    // The position is looked for before the record is closed, since an exception can also follow
    // an order that went in. Closing first would mark a live trade as rejected.
    if (scalp_entry_shown_filled()) return;
    rules::LifecycleClose close;
    close.reason = "entry_submission_rejected";
    close.broker = Json{{"error", error}};
    run.journal->close(close);
  }
  end_scalp_watch(rules::scalp_entry_refused_end(run.candidate, error, 0.0));
}

// An added layer without an answer: the bridge's view tells whether it went in,
// so the same candidate is never placed twice.
void PureAIEngine::adopt_unanswered_scalp_layer(ScalpEntry& run) {
  Json& watch = run.watch;
  try {
    const auto counts = own_counts(_state_for_origin(bridge_->read_fresh_state()));
    // Only a position count above the one read before sending proves the fill. An unchanged count
    // leaves the stored watch as it is.
    if (counts.first > run.existing) {
      for (auto& c : watch["candidates"]) {
        if (field(c, "index") == field(run.candidate, "index")) c["status"] = "FILLED";
      }
      watch["filled_count"] = foundation::whole_or(field(watch, "filled_count"), 0) + 1;
      with_state([&](PureAIState& st) { st.scalp_trigger = watch; });
    }
  } catch (const std::exception&) {
    // Unknown stays unknown: the candidate is dropped rather than sent again.
    with_state([](PureAIState& st) { st.scalp_trigger = nullptr; });
  }
}

// The outcome may be unknown: the bridge's view decides. True when it shows the
// position (recorded and shown as open).
bool PureAIEngine::scalp_entry_shown_filled() {
  Json view = Json::object();
  try {
    view = _state_for_origin(bridge_->read_fresh_state());
  } catch (const std::exception&) {
  }
  // No position in the view returns false and leaves closing the record to the caller.
  if (foundation::whole_or(field(view, "positions"), 0) <= 0) return false;
  // The whole watch is dropped here, including candidates still waiting, and the position is then
  // recorded from the bridge's view because there is no usable acknowledgement.
  with_state([](PureAIState& st) { st.scalp_trigger = nullptr; });
  record_entry_fill(view);
  with_state([](PureAIState& st) {
    st.mode = mode::POSITION_OPEN;
    st.message = "短线入场回执异常，但MT5已确认持仓，继续由保护单和AI4管理";
    st.next_analysis_at = 0.0;
  });
  _save();
  return true;
}

// ---------------------------------------------------------------- loop failures

}  // namespace qv::pure_ai

namespace qv::pure_ai {

// The flat branch of a loop pass inside the trading window: the watch, the
// price alert, the post-entry sync, vanished trades, then a due analysis.
}  // namespace qv::pure_ai
