// The local-confirmation watch of the exchange trader: arming it from a
// waiting plan, feeding it the book quote (read at most every 2 s), and the
// market entry once a candidate has paused and released in the planned
// direction. The watch rules themselves are shared with the MT5 trader
// (rules/scalp_execution); this file is what the exchange engine does around
// them. Loop thread only; every transition is saved.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "exchange/exchange_engine.h"
#include "exchange/exchange_records.h"
#include "foundation/error_details.h"
#include "foundation/errors.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "rules/position_sizing.h"
#include "rules/scalp_execution.h"
#include "rules/trade_lifecycle.h"
#include "rules/validation.h"

namespace qv::exchange {
namespace fd = qv::foundation;
using fd::Decimal;

namespace {

constexpr double kQuoteMaxAge = 2.0;

// Kept on the raw answers where a typed read would differ: a junk order row
// still blocks an entry, and a null position answer counts as a failed read.
bool has_rows(const Json& rows) { return rows.is_array() && !rows.empty(); }

// Marks one candidate of the watch (matched by index) with `status`; true
// when another candidate still waits.
bool mark_candidate(Json& watch, const Json& candidate, const char* status) {
  bool waiting = false;
  if (!watch["candidates"].is_array()) return false;
  for (Json& c : watch["candidates"]) {
    if (!c.is_object()) continue;
    if (fd::field(c, "index") == fd::field(candidate, "index")) {
      c["status"] = status;
    } else if (fd::field(c, "status") == "WAITING") {
      waiting = true;
    }
  }
  return waiting;
}

}  // namespace

Json ExchangeEngine::scalp_watch_market(const Json& compact) const {
  Json market = compact.is_object() ? compact : Json::object();
  auto executor = this->executor();
  Json rules = Json::object();
  if (executor) {
    if (executor->rules().is_object()) rules = executor->rules();
    // Binance keeps the tick inside its PRICE_FILTER; the watch reads `tick_size`.
    const Decimal tick = executor->price_tick();
    if (!tick.is_zero() && !tick.is_negative()) rules["tick_size"] = tick.to_double();
  }
  market["symbol_rules"] = rules;
  return market;
}

void ExchangeEngine::_arm_scalp_trigger(const Json& plan_answer, const Json& compact,
                                        const Decimal& decision_price) {
  const Json profile = _profile();
  const std::string key = fd::to_text(fd::field(profile, "key"));
  const Json watch = rules::build_scalp_trigger_watch(
      plan_answer, decision_price.to_double(), scalp_watch_market(compact), clock_.now(), key);
  const std::string message =
      rules::scalp_watch_armed_message(watch, fd::to_text(fd::field(profile, "name")));
  const double expires = fd::finite_or(fd::field(watch, "expires_at"), clock_.now());
  with_state([&](ExchangeState& x) {
    x.scalp_trigger = watch;
    x.mode = mode::SCALP_CONFIRMATION_WAIT;
    x.message = message;
    x.next_analysis_at = expires;
  });
  _log("orders", Json{{"event", "scalp_confirmation_armed"}, {"watch", watch}});
  _save();
}

void ExchangeEngine::seed_scalp_quote(const venues::BookQuote& quote) {
  scalp_quote_ = quote;
  scalp_quote_at_ = clock_.now();
}

// The state the steps of one confirmed scalp entry share.
struct ExchangeEngine::ScalpEntryRun {
  Json watch;
  std::shared_ptr<venues::ExchangeAPI> venue;
  std::shared_ptr<ExchangeExecutor> executor;
  double now = 0.0;
  Json market;
  double live_price = 0.0;
  Json candidate;
  Json plan_json;
  std::shared_ptr<rules::TradeLifecycleJournal> journal;
  std::shared_ptr<const fd::Config> s;
  std::string profile_key;  // of the watch
  int maximum = 0;
  bool layer = false;  // an open position of ours takes this entry as an added layer
  bool begun = false;  // this attempt opened the journal's trade
  rules::TradePlan plan;
  std::string trade_id;
  venues::Balance balance;
};

void ExchangeEngine::_monitor_scalp_trigger() {
  ScalpEntryRun run;
  run.watch = status().scalp_trigger;
  run.venue = api();
  run.executor = this->executor();
  if (!run.watch.is_object() || !run.venue || !run.executor) return;
  // An entry still being confirmed blocks every further entry.
  if (status().pending) return;
  run.now = clock_.now();
  if (const auto end = rules::scalp_watch_end_before_quote(run.watch, run.now)) {
    end_scalp_watch(*end);
    return;
  }
  rules::WatchUpdate update;
  if (!advance_scalp_watch(run, update)) return;
  if (update.end_reason) {
    end_scalp_watch(rules::scalp_watch_end_of_update(run.watch, *update.end_reason));
    return;
  }
  if (!update.confirmed) {
    set_mode(mode::SCALP_CONFIRMATION_WAIT, "短线正在观察候选区停顿后的方向释放，穿透的层级已跳过");
    _save();
    return;
  }
  run.candidate = *update.confirmed;
  run.plan_json = rules::market_plan_from_candidate(run.watch, run.candidate, run.live_price);
  run.journal = lifecycle();
  if (refuse_repeated_failed_location(run)) return;
  run.s = settings();
  run.profile_key = rules::scalp_watch_profile(run.watch);
  run.maximum = _max_positions();
  try {
    check_scalp_entry(run);
    const Decimal quantity = scalp_entry_quantity(run);
    begin_scalp_record(run);
    JournalOrders ledger(run.journal);
    const ExchangeSubmission sub = run.executor->submit(run.plan, quantity, ledger, run.layer, run.maximum);
    if (run.journal) run.journal->submitted(sub.entry);
    accept_scalp_entry(run, sub);
  } catch (const ProtectionRefusedError& e) {
    // The venue refused the stop or target and everything of ours is closed:
    // the trade ends here and new entries wait out the safety pause.
    pause_after_protection_refusal(e.what(), "scalp_entry_protection_refused_emergency_close");
  } catch (const std::exception& e) {
    settle_failed_scalp_entry(run, e);
  }
}

void ExchangeEngine::end_scalp_watch(const rules::WatchEnd& end) {
  Json event = Json{{"event", end.event}};
  fd::add_missing_members(event, end.fields);
  _log("orders", event);
  with_state([&](ExchangeState& x) {
    x.scalp_trigger = nullptr;
    x.mode = mode::ANALYZING;
    x.message = end.message;
    x.next_analysis_at = end.next_analysis_at;
  });
  _save();
}

// The quote, at most once every 2 s, moves the watch on; false when the
// quote failed and the pass ends.
bool ExchangeEngine::advance_scalp_watch(ScalpEntryRun& run, rules::WatchUpdate& update) {
  const double now = run.now;
  try {
    if (!scalp_quote_ || now - scalp_quote_at_ >= kQuoteMaxAge || now < scalp_quote_at_) {
      seed_scalp_quote(run.venue->book_quote(symbol()));
    }
    const double bid = scalp_quote_->bid.to_double();
    const double ask = scalp_quote_->ask.to_double();
    run.live_price = (bid + ask) / 2.0;
    run.market = scalp_watch_market(with_state([&](ExchangeState&) { return last_market_compact_; }));
    run.market["bid"] = bid;
    run.market["ask"] = ask;
    Json advanced = run.watch;
    update = rules::update_scalp_trigger_watch(advanced, run.live_price, rules::scalp_market_metrics(run.market), now);
    run.watch = std::move(advanced);
    with_state([&](ExchangeState& x) { x.scalp_trigger = run.watch; });
  } catch (const std::exception& e) {
    logger_->debug("Exchange scalp confirmation quote skipped: {}",
                   scrub_venue_text(fd::explain_error(e, "交易所短线确认行情")));
    return false;
  }
  return true;
}

bool ExchangeEngine::refuse_repeated_failed_location(ScalpEntryRun& run) {
  const auto end = rules::scalp_failed_location_end(
      Json(run.journal ? run.journal->recent(20) : std::vector<Json>{}), run.market, run.live_price,
      run.plan_json, run.candidate, run.now);
  if (!end) return false;
  end_scalp_watch(*end);
  return true;
}

// The plan's rules and prices, then the account: a position wholly ours on
// the same side takes the entry as a layer; anything else refuses it.
void ExchangeEngine::check_scalp_entry(ScalpEntryRun& run) {
  const auto& s = run.s;
  rules::TradePlan& plan = run.plan;
  plan = rules::parse_trade_plan(run.plan_json, Decimal::from_double(run.live_price));
  run.executor->normalize_prices(plan);
  const rules::ExecutionGates gates = _execution_gates(*s, s->pure_ai_pending_min_confidence);
  _validate_plan_rules(plan, gates);
  run.executor->validate_prices(plan, run.market, run.profile_key,
                                Decimal::from_double(s->pure_ai_exchange_maker_fee_pct),
                                Decimal::from_double(s->pure_ai_exchange_taker_fee_pct));
  const venues::VenueBook book = read_book();
  if (book.has_positions()) {
    if (book.position_rows.size() > 1)
      throw fd::PlanValidationError("账户返回多个同品种持仓，归属无法唯一确认；本轮不叠加仓位");
    // A layer joins only a position that is all ours: none goes onto the user's.
    const Ownership own = settle_ownership(book);
    const bool allowed = _multi_enabled() && static_cast<int>(book.position_rows.size()) < run.maximum &&
                         own.view.holding == Holding::ours && own.view.side == plan.side;
    if (!allowed) throw fd::PlanValidationError("确认入场前检测到账户已有仓位或挂单");
    run.layer = true;
  } else if (has_rows(book.order_rows)) {
    throw fd::PlanValidationError("确认入场前检测到账户已有仓位或挂单");
  }
}

Decimal ExchangeEngine::scalp_entry_quantity(ScalpEntryRun& run) {
  const auto& s = run.s;
  const rules::TradePlan& plan = run.plan;
  ExchangeExecutor& executor = *run.executor;
  run.balance = run.venue->balance(settlement_currency());
  const Decimal cap = Decimal::from_double(std::min(s->pure_ai_max_risk_pct, 50.0));
  const bool automatic = fd::ascii_lower(s->pure_ai_sizing_mode) == "auto";
  const double confidence = plan.sizing_confidence > 0 ? plan.sizing_confidence : plan.confidence;
  Decimal risk = cap;
  if (automatic) {
    risk = rules::effective_auto_risk_pct(plan.recommended_risk_pct, cap, confidence);
    if (_multi_enabled()) risk = risk / Decimal(static_cast<long long>(std::max(1, run.maximum)));
  }
  Decimal quantity = executor.quantity(plan, run.balance, s->pure_ai_sizing_mode,
                                       Decimal::from_double(s->pure_ai_fixed_volume), risk);
  if (automatic) {
    if (_multi_enabled()) {
      const Json sizing = _position_sizing_context(with_state([&](ExchangeState&) { return last_market_compact_; }),
                                                   run.balance, _profile());
      if (auto ref = venues::read_venue_decimal(fd::field(sizing, "neutral_reference_volume"))) {
        quantity = rules::cap_multi_position_size(quantity, *ref, executor.quantity_step());
      }
    }
    quantity = executor.snap_quantity(quantity);
  }
  return quantity;
}

// The journal's trade opens here unless an open one takes this entry as a layer.
void ExchangeEngine::begin_scalp_record(ScalpEntryRun& run) {
  if (!run.journal) return;
  const Json active = run.journal->active();
  if (active.is_object() && !active.empty()) {
    run.trade_id = fd::to_text(fd::field(active, "trade_id"));
    return;
  }
  const rules::LifecycleBegin begin =
      rules::scalp_entry_lifecycle_begin(run.watch,
                                         {.venue = venue_name(),
                                          .symbol = symbol(),
                                          .decision_price = run.live_price,
                                          .account_balance = run.balance.balance.to_double()},
                                         {.side = run.plan.side,
                                          .entry_type = "MARKET",
                                          .requested_entry = run.live_price,
                                          .stop_loss = run.plan.stop_price->to_double(),
                                          .take_profit = run.plan.take_profit_price->to_double()});
  run.trade_id = fd::to_text(fd::field(run.journal->begin(begin), "trade_id"));
  run.begun = true;
}

// Accepted by the venue: the entry waits in pending supervision until the
// fill and its protection show.
void ExchangeEngine::accept_scalp_entry(ScalpEntryRun& run, const ExchangeSubmission& sub) {
  Json& watch = run.watch;
  const double now = run.now;
  const bool keep = mark_candidate(watch, run.candidate, "FILLED") &&
                    fd::whole_or(fd::field(watch, "filled_count"), 0) + 1 < run.maximum;
  watch["filled_count"] = fd::whole_or(fd::field(watch, "filled_count"), 0) + 1;
  Json reported = run.candidate;
  reported["status"] = "FILLED";
  Json last_plan = run.plan_json;
  last_plan["entry_price"] = sub.plan.entry_price ? sub.plan.entry_price->to_fixed() : std::string();
  last_plan["stop_price"] = sub.plan.stop_price ? sub.plan.stop_price->to_fixed() : std::string();
  last_plan["take_profit_price"] = sub.plan.take_profit_price ? sub.plan.take_profit_price->to_fixed() : std::string();
  last_plan["_decision_role"] = "SCALP_LOCAL_CONFIRMATION";
  std::string order_id = fd::to_trimmed_text(fd::field(sub.entry, "orderId"));
  if (order_id.empty()) order_id = fd::to_trimmed_text(fd::field(sub.entry, "ordId"));
  ExchangePendingEntry pending;
  pending.order_id = order_id;
  pending.plan = last_plan;
  pending.submitted_at = now;
  pending.expires_at = now + 60.0;
  pending.next_review_at = now + 5.0;
  pending.submission_status = "ACKNOWLEDGED_MARKET_SYNC";
  const std::optional<double> opened_before = status().position_opened_at;
  with_state([&](ExchangeState& x) {
    x.scalp_trigger = keep ? watch : Json(nullptr);
    x.last_plan = last_plan;
    x.pending = pending;
    // An added layer keeps the holding time of the position it joins.
    if (!run.layer) x.position_opened_at.reset();
    x.mode = mode::ENTRY_SYNC;
    x.next_analysis_at = pending.next_review_at;
    x.message = "短线市价入场已被交易所接收，正在确认成交与服务器保护单，期间不会重复下单";
  });
  _save();
  sync_scalp_fill(run, sub, reported, last_plan, opened_before);
}

// A look at once protects the fill; when it fails, pending supervision and
// the ledger settle the fill and its protection.
void ExchangeEngine::sync_scalp_fill(ScalpEntryRun& run, const ExchangeSubmission& sub, const Json& reported,
                                     const Json& last_plan, std::optional<double> opened_before) {
  const double now = run.now;
  const Json result = Json{{"entry", sub.entry}, {"quantity", sub.quantity}};
  venues::VenueBook after;
  Ownership own;
  try {
    after = read_book();
    own = settle_ownership(after, true);
    JournalOrders ledger(run.journal);
    if (own.view.has_ours()) run.executor->ensure_protection(sub.plan, ledger, own.view.ours);
  } catch (const ProtectionRefusedError&) {
    throw;  // closed at market: the caller pauses
  } catch (const std::exception& e) {
    const std::string text = scrub_venue_text(fd::explain_error(e, "交易所短线成交同步"));
    logger_->warn("Exchange scalp entry acknowledged; position sync deferred: {}", text);
    _log("orders", Json{{"event", "scalp_confirmation_entered_sync_pending"},
                        {"candidate", reported},
                        {"plan", last_plan},
                        {"result", result},
                        {"error", text},
                        {"trade_id", run.trade_id}});
    return;
  }
  if (own.view.has_ours()) {
    with_state([&](ExchangeState& x) { x.position_opened_at = opened_before && run.layer ? *opened_before : now; });
    record_fill(own, after);
    with_state([&](ExchangeState& x) {
      x.pending.reset();
      x.mode = mode::POSITION_OPEN;
      x.next_analysis_at = 0.0;
      x.message = "短线候选区" + fd::to_text(fd::field(run.candidate, "index")) + "已确认，交易所市价" + run.plan.side +
                  "成交，服务器保护单已提交";
    });
  }
  _log("orders", Json{{"event", "scalp_confirmation_entered"},
                      {"candidate", reported},
                      {"plan", last_plan},
                      {"result", result},
                      {"trade_id", run.trade_id}});
  _save();
}

void ExchangeEngine::settle_failed_scalp_entry(ScalpEntryRun& run, const std::exception& e) {
  const std::string error = scrub_venue_text(e.what());
  const bool unknown = dynamic_cast<const venues::ExchangeOutcomeUnknownError*>(&e) != nullptr;
  if (run.layer) {
    keep_position_after_failed_layer(run, error, unknown);
    return;
  }
  if (run.begun && settle_begun_scalp_entry(run, error, unknown)) return;
  end_scalp_watch(rules::scalp_entry_refused_end(run.candidate, error, run.now + 15.0));
}

// The open position and the other candidates stay; this candidate is spent,
// so an answer that never came can never send it twice.
void ExchangeEngine::keep_position_after_failed_layer(ScalpEntryRun& run, const std::string& error, bool unknown) {
  Json kept = run.watch;
  const bool waiting = mark_candidate(kept, run.candidate, unknown ? "SUBMISSION_UNKNOWN" : "SUBMISSION_FAILED");
  _log("orders", Json{{"event", "scalp_confirmation_layer_failed"},
                      {"candidate", run.candidate},
                      {"error", error},
                      {"outcome_unknown", unknown}});
  with_state([&](ExchangeState& x) {
    x.scalp_trigger = waiting ? kept : Json(nullptr);
    x.mode = mode::POSITION_OPEN;
    x.message = "短线附加层提交未确认，保留现有仓位和剩余候选，稍后复核";
    x.next_analysis_at = run.now + 5.0;
  });
  _save();
}

// A failed first entry that opened the journal's trade: the ledger, looked up
// at the venue by our client id, decides whether it stands (protected, or
// closed when protection fails), is still unknown (pending supervision) or
// never happened (the record closes and the caller ends the watch; false).
bool ExchangeEngine::settle_begun_scalp_entry(ScalpEntryRun& run, const std::string& error, bool unknown) {
  const double now = run.now;
  std::optional<Ownership> own;
  venues::VenueBook book;
  try {
    book = read_book();
    own = settle_ownership(book, true);
  } catch (const std::exception&) {
  }
  if (own && own->view.has_ours()) {
    try {
      JournalOrders ledger(run.journal);
      run.executor->ensure_protection(run.plan, ledger, own->view.ours);
    } catch (const std::exception& pe) {
      close_unprotected_scalp_entry(run, pe.what());
      return true;
    }
    with_state([&](ExchangeState& x) {
      x.scalp_trigger = nullptr;
      x.position_opened_at = now;
    });
    record_fill(*own, book);
    with_state([&](ExchangeState& x) {
      x.pending.reset();
      x.mode = mode::POSITION_OPEN;
      x.message = "短线入场回执异常，但交易所已确认持仓和保护单，继续管理";
      x.next_analysis_at = 0.0;
    });
    _save();
    return true;
  }
  if (!own || unknown || own->unsettled || own->live || own->lagging) {
    // Neither the venue nor the order lookup could settle it: wait for
    // pending supervision instead of risking a second entry.
    ExchangePendingEntry pending;
    pending.plan = run.plan_json;
    pending.submitted_at = now;
    pending.expires_at = now + 30.0;
    pending.next_review_at = now + 5.0;
    pending.submission_status = "UNKNOWN";
    with_state([&](ExchangeState& x) {
      x.scalp_trigger = nullptr;
      x.pending = pending;
      x.mode = mode::ENTRY_SYNC;
      x.message = "短线入场回执暂时未知，正在复核交易所仓位，期间不会重复下单";
      x.next_analysis_at = now + 5.0;
    });
    _log("orders", Json{{"event", "scalp_confirmation_entry_unknown"}, {"candidate", run.candidate}, {"error", error}});
    _save();
    return true;
  }
  _finish_lifecycle("entry_submission_rejected", Json{{"error", error}});
  return false;
}

void ExchangeEngine::close_unprotected_scalp_entry(ScalpEntryRun& run, const std::string& protection_error) {
  const std::string why = scrub_venue_text(protection_error);
  const int r = _safety_retry_minutes();
  try {
    JournalOrders ledger(run.journal);
    const Ownership own = settle_ownership(read_book(), true);
    run.executor->close_ours("短线成交回执异常且无法确认保护单", ledger, own.view.ours);
  } catch (const std::exception& ce) {
    logger_->error("Exchange scalp emergency close failed: {}", scrub_venue_text(ce.what()));
  }
  _finish_lifecycle("protection_failed_emergency_close", Json{{"error", why}});
  const bool held = count_protection_refusal(why);
  with_state([&](ExchangeState& x) {
    x.scalp_trigger = nullptr;
    x.safety_locked = true;
    x.mode = mode::SAFETY_WAIT;
    x.next_analysis_at = run.now + r * 60.0;
    x.message = fmt::format("短线订单可能成交但保护单确认失败，已紧急平仓并暂停{}分钟；智能交易保持开启", r);
  });
  if (held) set_mode(mode::SAFETY_WAIT, brake_message());
  _log("orders", Json{{"event", "scalp_entry_protection_failed_emergency_close"}, {"error", why}});
  _save();
}

}  // namespace qv::exchange
