/*
 * Runs a trading engine's background loop: each pass reads the venue's book, settles which orders
 * and what part of the position are the engine's own, and then takes one branch, such as waiting,
 * protecting, reviewing, cleaning up or analysing. A pass returns the seconds until the next one,
 * and a failed pass is turned into a delay as well. Settling comes before any decision to trade,
 * because the branches rely on the ownership it yields. Shared state is changed through with_state
 * and written by _save, and next_analysis_at is the time that paces analyses, reviews and pauses.
 * The last methods count recent entries to space new ones and build the input for the rule-based
 * exit.
 */
#include "exchange/exchange_engine.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "exchange/client_ids.h"
#include "exchange/engine_readers.h"
#include "exchange/own_rebuild.h"
#include "exchange/exchange_records.h"
#include "foundation/error_details.h"
#include "foundation/maintenance.h"
#include "foundation/trading_clock.h"
#include "rules/frequency.h"
#include "rules/pending_guard.h"
#include "rules/trade_lifecycle.h"
#include "venues/market_features.h"

namespace qv::exchange {
namespace fs = std::filesystem;
namespace fd = qv::foundation;
using foundation::Error;

using namespace engine_readers;

namespace {

// The position as far as it is ours: its amount, notional and unrealized
// result scaled to our part, so exits and reviews weigh only what is ours.
venues::VenuePosition our_share(venues::VenuePosition p, const LedgerView& view) {
  // A flat position, or one that is wholly ours, comes back unchanged; the zero test also keeps
  // the division below from dividing by zero. Otherwise a position of 0.5 with 0.2 ours gives a
  // share of 0.4, so a notional of 1000 becomes 400.
  if (view.position.is_zero() || view.ours == view.position) return p;
  const fd::Decimal share = view.ours / view.position;
  const fd::Decimal signed_ours = p.amount.is_negative() ? -view.ours : view.ours;
  p.amount = signed_ours;
  if (p.notional) p.notional = *p.notional * share;
  if (p.unrealized) p.unrealized = *p.unrealized * share;
  // The raw row is scaled along with the typed fields because position_pass hands the row itself
  // to _manage. Field names differ between venues, so only keys already present are replaced and
  // no new amount or profit field appears.
  for (const char* key : {"positionAmt", "pos"}) {
    if (p.row.contains(key)) p.row[key] = signed_ours.to_string();
  }
  for (const char* key : {"unRealizedProfit", "unrealizedProfit", "upl"}) {
    if (p.row.contains(key) && p.unrealized) p.row[key] = p.unrealized->to_string();
  }
  p.row["_not_ours_quantity"] = view.users().to_string();
  return p;
}

}  // namespace

// ---------------------------------------------------------------- the loop

void ExchangeEngine::loop() {
  while (running_.load()) {
    // A pass that throws leaves this default in place, so the thread survives and tries again
    // after 3 seconds.
    double delay = 3.0;
    try {
      delay = _loop_pass();
    } catch (const std::exception& e) {
      logger_->error("Exchange loop pass failed: {}", e.what());
    }
    if (!running_.load()) break;
    std::unique_lock wait(wake_mutex_);
    // The predicate looks only at running_, so a notification that leaves the engine running does
    // not shorten the wait. A delay of 0 starts the next pass at once, which the position branch
    // uses to decide again on a fresh book.
    wake_.wait_for(wait, std::chrono::duration<double>(std::max(0.0, delay) * time_scale_),
                   [this] { return !running_.load(); });
  }
}

// Only an ExchangeAPIError can count as transient, and then only by its lower-cased text. The
// answer decides between a growing backoff and the five-minute error wait, so a new wording for a
// temporary failure has to be added to the marks.
bool ExchangeEngine::_is_transient_network_error(const std::exception& error) {
  if (!dynamic_cast<const ExchangeAPIError*>(&error)) return false;
  const std::string text = lower(error.what());
  static const char* const kMarks[] = {"网络", "timeout", "timed out", "temporarily", "connection",
                                       "remote end closed", "http 408", "http 418", "http 429",
                                       "http 500", "http 502", "http 503", "http 504"};
  for (const char* mark : kMarks) {
    if (text.find(mark) != std::string::npos) return true;
  }
  return false;
}

double ExchangeEngine::network_backoff_seconds(int failures, const std::string& error_text) {
  // The wait doubles from 3 seconds: 3, 6, 12, 24, then 30 for the fifth and sixth failure, where
  // 48 and 96 are capped. With HTTP 418 in the text the cap is 60, giving 48 and then 60. The
  // clamp keeps a count of zero or less at 3 seconds.
  const int n = std::clamp(failures, 1, 6);
  const double cap = lower(error_text).find("http 418") != std::string::npos ? 60.0 : 30.0;
  return std::min(cap, 3.0 * std::pow(2.0, n - 1));
}

double ExchangeEngine::_loop_pass() {
  constexpr double kWait = 3.0;
  if (!_active()) return kWait;
  if (!api()) return kWait;
  // Whatever the pass throws is handled here, so that a network failure can return its own longer
  // delay instead of the loop's default.
  try {
    return run_loop_pass();
  } catch (const std::exception& e) {
    return after_failed_pass(e);
  }
}

// The balance about once every 30 s in session.
void ExchangeEngine::refresh_balance_when_due(bool in_session, double now) {
  // With a balance cached, a read happens only in the first three seconds of each 30-second block:
  // at 61.4 the remainder is 1 and the venue is asked, at 64.5 it is 4 and the call returns.
  // Passes about 3 seconds apart therefore hit each block roughly once. Without a cached balance
  // every call in session reads.
  if (!in_session || (cached_balance() && std::fmod(std::floor(now), 30.0) >= 3.0)) return;
  const auto venue = api();
  if (!venue) return;
  const venues::Balance balance = venue->balance(settlement_currency());
  with_state([&](ExchangeState&) { cached_balance_ = balance; });
}

double ExchangeEngine::run_loop_pass() {
  constexpr double kWait = 3.0;
  const bool in_session = _in_trading_session();
  const auto s = settings();
  const double now = clock_.now();
  maintain_logs(*s, now);
  const venues::VenueBook book = read_book();
  const bool has_position = book.has_positions();
  const bool has_orders = book.has_orders();
  if (!has_position) observe_after_close(now);
  // Reaching this line means the book could be read, so the failure streak is over and the next
  // network failure starts again at the shortest delay.
  network_failure_count_ = 0;

  ExchangeState st = status();
  if (!st.enabled) {
    // The window keeps showing the balance and its unrealized result: a
    // switched-off engine still reads them at the same pace, or they freeze
    // at what they were when it was switched off.
    refresh_balance_when_due(in_session, now);
    set_mode(has_position ? mode::MONITORING_POSITION
             : has_orders ? mode::MONITORING_ORDER
                          : mode::IDLE,
             "智能交易已关闭：仅显示仓位和挂单，不会平仓或撤单");
    _save();
    return kWait;
  }
  if (s->analysis_only) {
    analysis_only_pass(st, now);
    return kWait;
  }
  // The ledger is settled at the venue before anything is decided; after a
  // bind, every order of ours is looked up first.
  const bool first_after_bind = settle_due_.load();
  // --- record rebuild: a record lost at a bind is rebuilt before it is settled.
  if (first_after_bind) rebuild_lost_record(book, now);
  const Ownership own = settle_ownership(book, first_after_bind);
  // The flag is cleared only after both the rebuild and the settling have returned. If either
  // throws, the next pass still counts as the first after the bind and repeats them.
  settle_due_.store(false);
  if (st.safety_locked) {
    if (hold_safety_lock(st, own, has_position || has_orders, now)) return kWait;
    st = status();
  }
  return dispatch_pass(book, own, in_session, now);
}

// Exactly one branch, decided by what of the book is ours.
double ExchangeEngine::dispatch_pass(const venues::VenueBook& book, const Ownership& own, bool in_session,
                                     double now) {
  constexpr double kWait = 3.0;
  const ExchangeState st = status();
  // This test stands first because the branches below cancel orders, close trades or start
  // analyses on the strength of the ownership view, which is not settled yet here.
  if (own.unsettled || own.lagging) {
    wait_for_venue_sync(own);
    return kWait;
  }
  if (book.has_positions() && !own.view.has_ours()) {
    // None of the position is ours: a resting entry of ours would merge
    // into it, and a trade of ours whose part is gone is over.
    if (own.resting_entry) {
      step_aside_for_user_position(own, now);
      return kWait;
    }
    if (own.entry_filled) finish_our_trade(own);
    if (own.has_orders && !own.entry_filled) close_unfilled_record(own, "pending_disappeared_unfilled");
    wait_for_foreign_position(now);
    return kWait;
  }
  // From here on the venue shows no position, or part of it is ours. Waiting on someone else's
  // position has already returned, so neither the balance nor the daily review is refreshed from
  // this method in that state.
  refresh_balance_when_due(in_session, now);
  start_daily_review_when_due(now);
  if (own.view.has_ours()) return position_pass(own, in_session);
  // A filled entry with nothing of it left in the position means the trade has ended, so it is
  // finished before any new one can be considered.
  if (own.entry_filled) {
    finish_our_trade(own);
    return kWait;
  }
  if (!own.has_orders && st.position_opened_at) {
    // A trade without a ledger that the venue no longer shows.
    const Json closed = _finish_lifecycle("exchange_protective_or_manual_exit");
    with_state([](ExchangeState& x) {
      x.position_opened_at.reset();
      x.pending.reset();
      x.next_analysis_at = 0.0;
    });
    _log("orders", Json{{"event", "position_finished"}, {"lifecycle", closed}});
    _save();
    return kWait;
  }
  if (own.has_orders && !st.pending) {
    // A record of ours that lost its pending record: a resting entry is
    // supervised again; leftovers of a trade that never filled go.
    if (own.resting_entry) {
      restore_pending_from_record(own);
      return kWait;
    }
    cancel_leftovers_of_unfilled_record(own);
    return kWait;
  }
  // Our pending entry is supervised before foreign orders are looked at, so an order of the user's
  // on the same symbol does not leave ours unattended.
  if (st.pending) {
    _monitor_pending(own, in_session);
    return kWait;
  }
  if (!own.foreign_open.empty()) {
    set_mode(mode::EXTERNAL_ORDER_WAIT,
             "检测到非本软件管理或无法可靠归属的挂单；不会撤单或接管，挂单结束后自动恢复分析", now + 30.0);
    _save();
    return kWait;
  }
  // The steps that can lead to a new entry, the scalp trigger and the analysis, come after this
  // check; supervision of existing trades and orders came before it and is not held up.
  if (hold_for_protection_brake()) return kWait;
  if (in_session && !st.scalp_trigger.is_null()) {
    _monitor_scalp_trigger();
    return kWait;
  }
  if (!in_session) {
    set_mode(mode::SESSION_WAIT, "当前处于设置的休市/时间过滤区间，不调用AI；交易时段自动恢复", _next_session_start());
    _save();
    return kWait;
  }
  // The venue is asked for the alert at most every 5 seconds. A reached alert sets
  // next_analysis_at to 0, and because the line after this block reads the status again rather
  // than using st, the analysis runs in this same pass.
  if (st.price_alert && now - last_alert_check_ >= 5.0) {
    last_alert_check_ = now;
    check_price_alert(*st.price_alert, now);
  }
  if (status().next_analysis_at <= clock_.now()) _analyze();
  return kWait;
}

// Maintenance of the scope's logs, once an hour.
void ExchangeEngine::maintain_logs(const fd::Config& s, double now) {
  const fs::path log_root = account_log();
  // The time is stored after pruning, so a prune that throws is tried again on the next pass
  // instead of an hour later. The configured size limit is honoured only up to 128.
  if (log_root.empty() || now - last_maintenance_at_ < 3600.0) return;
  fd::prune_files(log_root, static_cast<int>(s.analysis_retention_days),
                  static_cast<int>(std::min<long long>(s.analysis_max_total_mb, 128)), *logger_, clock_);
  last_maintenance_at_ = now;
}

// Feed the journal's after-close movement while flat.
void ExchangeEngine::observe_after_close(double now) {
  const auto journal = lifecycle();
  if (!journal || !journal->needs_observation() || now - last_lifecycle_quote_at_ < 10.0) return;
  // The time is noted before the quote is fetched, so a failing quote is also retried only after
  // 10 seconds. The failure stays inside this method because the observation only feeds the
  // journal and must not cost the engine its pass.
  last_lifecycle_quote_at_ = now;
  try {
    journal->observe_price(api()->quote(symbol()).to_double());
  } catch (const std::exception& e) {
    logger_->debug("Lifecycle observation quote skipped: {}", e.what());
  }
}

void ExchangeEngine::analysis_only_pass(const ExchangeState& st, double now) {
  // This mode is handled before the ledger is settled, so the pass ends without touching
  // ownership, protection or pending orders. The session test comes first, which keeps an overdue
  // next_analysis_at from starting an analysis outside trading hours.
  if (!_in_trading_session()) {
    set_mode(mode::SESSION_WAIT, "只看分析：当前处于时间过滤区间，不调用AI；到交易时段自动恢复分析",
             _next_session_start());
    _save();
    return;
  }
  if (st.next_analysis_at <= now) {
    _analyze();
  } else {
    set_mode(mode::ANALYSIS_ONLY, "只看分析：等待下一轮预计决策刷新，不会下单、撤单或平仓");
    _save();
  }
}

// The safety pause: lifted by something foreign on the symbol or by a clean
// self-check once it is over; true while the pass waits.
bool ExchangeEngine::hold_safety_lock(const ExchangeState& st, const Ownership& own, bool has_trade, double now) {
  // has_trade covers everything on the book, while ours covers only what belongs to the engine.
  // When the book holds something but none of it is ours, the pause ends early and the pass
  // continues, so the foreign-position and foreign-order branches can deal with it.
  const int retry_minutes = _safety_retry_minutes();
  const bool ours = own.live || own.view.has_ours();
  if (!ours && has_trade) {
    with_state([](ExchangeState& x) {
      x.safety_locked = false;
      x.next_analysis_at = 0.0;
    });
    _save();
    return false;
  }
  // During a pause next_analysis_at holds its end. A value of 0 counts as already over and goes
  // straight to the self-check below.
  if (st.next_analysis_at > 0 && st.next_analysis_at > now) {
    with_state([](ExchangeState& x) { x.mode = mode::SAFETY_WAIT; });
    _save();
    return true;
  }
  // The pause is over but something of ours is still open, so it is extended from now: with 30
  // retry minutes the next check is due 1800 seconds later.
  if (has_trade) {
    set_mode(mode::SAFETY_WAIT,
             fmt::format("安全自检仍发现本软件交易状态未结束；{}分钟后再次自动自检，智能交易保持开启",
                         retry_minutes),
             now + retry_minutes * 60.0);
    _save();
    return true;
  }
  with_state([&](ExchangeState& x) {
    x.safety_locked = false;
    x.mode = mode::ANALYZING;
    x.next_analysis_at = 0.0;
    x.message = fmt::format("{}分钟安全暂停结束，自检确认账户可交易，正在自动重新分析", retry_minutes);
  });
  _save();
  return false;
}

// The end-of-day review of the previous trading day, once per day.
void ExchangeEngine::start_daily_review_when_due(double now) {
  const double beijing = now + fd::kBeijingOffsetSeconds;
  const int hour = static_cast<int>(std::fmod(std::floor(beijing / 3600.0), 24.0));
  const std::string day = fd::trading_day_key(now);
  // The day is compared and marked within one with_state call, before the review starts, so the
  // review is not started a second time for the same day. Before the rollover hour, Beijing time,
  // nothing is due.
  const bool due = with_state([&](ExchangeState&) {
    if (hour < fd::TRADING_DAY_ROLLOVER_HOUR || day == last_daily_day_) return false;
    last_daily_day_ = day;
    return true;
  });
  // One hour before the start of the current trading day always falls in the previous one, and
  // that gives the key of the finished day to review.
  if (due) _daily_review_async(fd::trading_day_key(fd::trading_day_start(now) - 3600.0));
}


void ExchangeEngine::check_price_alert(const ExchangePriceAlert& alert, double now) {
  // An expired alert is dropped without asking for a quote and without bringing the analysis
  // forward. One that is neither expired nor reached stays as it is for the next check.
  if (alert.expired(now)) {
    with_state([](ExchangeState& x) { x.price_alert.reset(); });
    _save();
    return;
  }
  const fd::Decimal quote = api()->quote(symbol());
  if (!alert.reached(quote.to_double())) return;
  with_state([&](ExchangeState& x) {
    x.price_alert.reset();
    x.next_analysis_at = 0.0;
    x.message = "价格到达提醒线" + quote.to_string() + "，立即重新分析";
  });
  _save();
}

// A failed pass: a network failure backs off and retries; anything else
// waits five minutes with the reason shown.
double ExchangeEngine::after_failed_pass(const std::exception& e) {
  constexpr double kWait = 3.0;
  // A Binance reply that is empty or not JSON lacks the usual network wording, so it is recognised
  // separately here and gets the same backoff as a network failure.
  const bool binance_body = dynamic_cast<const ExchangeAPIError*>(&e) &&
                            std::string(e.what()).find("Binance") != std::string::npos &&
                            (std::string(e.what()).find("非JSON") != std::string::npos ||
                             std::string(e.what()).find("空内容") != std::string::npos);
  if (_is_transient_network_error(e) || binance_body) {
    network_failure_count_ = std::min(network_failure_count_ + 1, 6);
    const double delay = network_backoff_seconds(network_failure_count_, e.what());
    const std::string explained = scrub_venue_text(fd::explain_error(e, "交易所网络"));
    logger_->warn("Exchange temporary network failure; retrying in {}s: {}", delay, explained);
    with_state([&](ExchangeState& x) {
      x.message = fmt::format("交易所网络临时中断，{}秒后自动重连；已有交易所挂单和止盈止损不受影响。{}",
                              delay, explained);
    });
    save_after_failure();
    return delay;
  }
  const std::string explained = scrub_venue_text(fd::explain_error(e, "交易所循环"));
  logger_->error("Exchange engine cycle failed: {}", explained);
  // The loop still comes back after the normal 3 seconds; the five minutes are only the time given
  // to set_mode. Passes therefore keep running meanwhile and can go on supervising a position or
  // an order.
  set_mode(mode::ERROR_WAIT, "本轮未下单，5分钟后自动重试。" + explained, clock_.now() + 300.0);
  save_after_failure();
  return kWait;
}

void ExchangeEngine::save_after_failure() {
  // This runs while another failure is being handled. An exception from the save would replace the
  // delay already worked out, so it is only logged.
  try {
    _save();
  } catch (const std::exception& save) {
    logger_->warn("Exchange runtime state not saved: {}", save.what());
  }
}

// Works on its own copy of the ownership, because the scalp step and the protection step can
// change the book and both are followed by a new settling. Protection comes before the holding
// limit, the rule exit and the AI review, so none of those acts on a part that lacks its stop or
// target.
double ExchangeEngine::position_pass(Ownership own, bool in_session) {
  constexpr double kWait = 3.0;
  constexpr double kAtOnce = 0.0;
  const std::string key = profile_key();
  auto executor = this->executor();
  if (!executor) return kWait;
  ExchangeState st = status();
  if (in_session && key == "scalp" && !st.scalp_trigger.is_null() && _multi_enabled()) {
    _monitor_scalp_trigger();
    st = status();
  }
  // The book again, after the scalp layer had its chance.
  venues::VenueBook latest = read_book();
  own = settle_ownership(latest);
  if (!own.view.has_ours()) return kAtOnce;  // it changed under us: decide again at once
  const double now = clock_.now();
  note_first_fill();
  record_fill(own, latest);
  // An empty result means our part is completely protected and the pass may go on. The call can
  // replace own and latest, so what follows uses the book as read after any protection was placed.
  if (auto wait = protect_ours(*executor, own, latest, now)) return *wait;
  // The opening time is set on the first pass that finds our part protected, and the holding limit
  // counts from it. Setting next_analysis_at to 0 makes the first review due without waiting for
  // an old schedule.
  if (!status().position_opened_at) {
    with_state([&](ExchangeState& x) {
      x.position_opened_at = now;
      x.next_analysis_at = 0.0;
    });
    _save();
  }
  const Json profile = exchange_profile(*settings());
  const double opened = status().position_opened_at.value_or(now);
  // Without a readable limit, 720 minutes apply, that is 43200 seconds. The close does not depend
  // on the session, so the limit also holds outside trading hours.
  if (now - opened >= fd::finite_or(fd::field(profile, "max_holding_minutes"), 720) * 60.0) {
    safe_close(false);
    return kAtOnce;
  }
  const venues::VenuePosition position = our_share(_position_for_side(latest.positions), own.view);
  const std::vector<venues::VenueOrder> protection = own.own_open;
  // Missing values fall back in a chain: no mark gives 0, no entry gives the mark, and no target
  // or stop gives the entry. The journal is fed only a mark above 0, so the fallback never reaches
  // it as a price.
  const fd::Decimal mark = position.mark.value_or(fd::Decimal(0));
  const fd::Decimal& amount = position.amount;
  const std::string side = (!amount.is_zero() && !amount.is_negative()) ? "LONG" : "SHORT";
  const fd::Decimal entry = position.entry.value_or(mark);
  const fd::Decimal take_profit = venues::take_profit_of(protection).value_or(entry);
  const fd::Decimal stop = venues::stop_of(protection).value_or(entry);
  if (auto journal = lifecycle(); journal && (!mark.is_zero() && !mark.is_negative())) {
    journal->observe_price(mark.to_double(), std::nullopt, false);
  }
  if (apply_adaptive_exit(*executor, position, latest, own, key, profile)) return kAtOnce;
  const Json progress = rules::position_target_progress(side, entry, mark, take_profit, stop);
  // The review time is recalculated from the progress between stop and target before it is tested
  // below, so a change made here takes effect in this same pass.
  with_state([&](ExchangeState& x) {
    x.next_analysis_at = rules::expedite_position_review_at(x.next_analysis_at, progress, now);
  });
  if (status().next_analysis_at <= now) {
    if (in_session) {
      // The review receives only our own protection rows, next to a position already scaled to our
      // part, so the user's orders do not enter its decision.
      Json own_rows = Json::array();
      for (const venues::VenueOrder& o : protection) own_rows.push_back(o.row);
      _manage(position.row, own_rows);
    } else {
      set_mode(mode::SESSION_WAIT, "时间过滤期间仅保留交易所止损、止盈和确定性保护，AI4将在交易时段恢复",
               _next_session_start());
    }
  }
  note_user_part(own);
  _save();
  return kWait;
}

// Our part without complete protection of ours: the missing stop or target is
// placed, then looked at again; before the grace ends the pass looks again in
// a second, after it our part is closed. Nothing when it is complete.
std::optional<double> ExchangeEngine::protect_ours(ExchangeExecutor& executor, Ownership& own,
                                                   venues::VenueBook& latest, double now) {
  if (executor.has_complete_protection(latest.order_rows, own.orders, own.view.ours)) {
    protection_grace_until_ = 0.0;
    return std::nullopt;
  }
  // Zero means no grace is running. If the gap is first seen at 1000, the grace ends at 1015;
  // passes before then try to place what is missing, and the first pass at or after 1015 closes
  // our part.
  if (protection_grace_until_ <= 0.0) protection_grace_until_ = now + 15.0;
  if (now >= protection_grace_until_) {
    close_unprotected_position(executor, own, now);
    return 0.0;
  }
  JournalOrders ledger(lifecycle());
  try {
    executor.ensure_protection(protection_plan(own, latest), ledger, own.view.ours);
  } catch (const ProtectionRefusedError& e) {
    // Our part is closed at market already: the trade ends and new entries wait.
    pause_after_protection_refusal(e.what(), "entry_filled_protection_refused_emergency_close");
    return 0.0;
  } catch (const std::exception& e) {
    // A network failure goes up to the pass handler and its backoff. Other errors are logged and
    // the book is read again below, since an order may have arrived even though its confirmation
    // failed.
    if (_is_transient_network_error(e)) throw;
    const std::string text = scrub_venue_text(fd::explain_error(e, "交易所保护单"));
    logger_->warn("Exchange protection of our position not confirmed: {}", text);
    _log("orders", Json{{"event", "entry_filled_protection_failed"}, {"error", text}});
  }
  latest = read_book();
  own = settle_ownership(latest);
  if (!own.view.has_ours()) return 0.0;
  if (executor.has_complete_protection(latest.order_rows, own.orders, own.view.ours)) {
    protection_grace_until_ = 0.0;
    return std::nullopt;
  }
  return 1.0;
}

// The record of our trade is gone (deleted, emptied, or set aside as
// damaged) while the venue may hold what is ours. Our tag rebuilds it from the
// venue's order history: a trade of ours that still holds a part of the
// position or a resting entry gets its record again (the settle then protects
// and supervises it); what of ours nothing will supervise is taken back.
void ExchangeEngine::rebuild_lost_record(const venues::VenueBook& book, double now) {
  const auto journal = lifecycle();
  const auto venue = api();
  const auto executor = this->executor();
  // Without an installation tag the engine's orders cannot be told from others in the history, so
  // nothing is rebuilt or cancelled.
  if (!journal || !venue || !executor || executor->installation_tag().empty()) return;
  if (rules::holds_own_orders(journal->active())) return;  // the record stands
  const std::string tag = executor->installation_tag();
  const bool tagged = std::any_of(book.orders.begin(), book.orders.end(), [&](const venues::VenueOrder& o) {
    const auto parts = parse_client_id(o.client_id);
    return parts && parts->engine == IdEngine::trader;
  });
  const double reach = venue->order_history_reach_seconds();
  // The history is read only when there may be something to recover: a position, or an open order
  // whose client id parses as the trader's. A venue with no history reach is skipped too.
  if ((!book.has_positions() && !tagged) || reach <= 0.0) return;
  Json history;
  Json fills;
  try {
    history = venue->order_history(symbol(), static_cast<long long>((now - reach) * 1000.0));
    fills = venue->trade_history(symbol(), static_cast<long long>((now - reach) * 1000.0));
  } catch (const ExchangeAPIError& e) {
    // Rethrowing leaves settle_due_ set, so the rebuild is tried again on the next pass. After any
    // other venue error the method gives up and the pass continues with the settling.
    if (_is_transient_network_error(e)) throw;
    logger_->warn("Exchange order history unavailable for the record rebuild: {}", scrub_venue_text(e.what()));
    return;
  }
  const RebuiltOrders out = rebuild_own_orders({tag, IdEngine::trader, "", now, reach}, history, book.order_rows);
  const LedgerView view = read_ledger(out.orders, venues::read_fills(fills), book.positions);
  const std::vector<venues::VenueOrder> listed_ours = own_open_orders(out.orders, book.orders);
  // A trade whose close is on record is over: what of it still rests goes,
  // and nothing of the position is claimed again (it is the user's now).
  const bool closed = !out.trade.empty() && journal->has_closed_trade(out.trade);
  // A record is recreated only if the history was reached, the trade is not already closed in the
  // journal, and there is something to supervise: a part of the position or a resting order that
  // is neither reduce-only, stop nor target. Otherwise our open orders join the list to cancel.
  const bool adopt = out.reached && !closed && (view.has_ours() || std::any_of(listed_ours.begin(), listed_ours.end(),
                                                                    [](const venues::VenueOrder& o) { return !o.reduce_only && !o.is_stop() && !o.is_take_profit(); }));
  std::vector<venues::VenueOrder> take_back = out.take_back;
  if (!adopt) take_back.insert(take_back.end(), listed_ours.begin(), listed_ours.end());
  if (closed && take_back.empty()) return;
  if (adopt) {
    // The levels the trade was protected at, from our stop and target rows.
    std::optional<fd::Decimal> stop, target;
    const std::vector<venues::VenueOrder> rows = venues::read_orders(history);
    // Each order's client id is matched to its history rows, and later matches overwrite earlier
    // ones. For an order in the take-profit role the limit price is assigned last and so wins over
    // the trigger price. A level not found is stored as 0.
    for (const OwnOrder& o : out.orders) {
      for (const venues::VenueOrder& v : rows) {
        if (v.client_id != o.client_id) continue;
        if (v.is_stop() && v.stop_price) stop = v.stop_price;
        if (v.is_take_profit() && v.take_profit_price) target = v.take_profit_price;
        if (o.role == OwnRole::take_profit && v.price) target = v.price;
      }
    }
    const venues::VenuePosition held = _position_for_side(book.positions);
    rules::LifecycleBegin b;
    b.venue = executor->exchange();
    b.symbol = symbol();
    b.profile = profile_key();
    b.planned_side = view.own_net.is_negative() ? "SHORT" : "LONG";
    b.entry_type = "MARKET";
    b.requested_entry = held.entry ? held.entry->to_double() : 0.0;
    b.decision_price = b.requested_entry;
    b.stop_loss = stop ? stop->to_double() : 0.0;
    b.take_profit = target ? target->to_double() : 0.0;
    b.extra = Json{{"rebuilt_from_venue", out.message()}};
    b.trade_id_prefix = out.trade;
    // The record must be begun first, so that the orders noted next belong to the rebuilt trade.
    journal->begin(b);
    for (const OwnOrder& o : out.orders) journal->note_order(o.to_json());
  }
  for (const venues::VenueOrder& o : take_back) {
    // Each cancel stands alone: one refused by the venue is logged and the remaining orders are
    // still tried.
    if (o.order_id.empty()) continue;
    try {
      venue->cancel(symbol(), o.order_id);
    } catch (const ExchangeAPIError& e) {
      logger_->warn("Exchange order of ours not taken back after the record rebuild: {}", scrub_venue_text(e.what()));
    }
  }
  const std::string text = adopt ? out.message() : out.message() + (take_back.empty() ? "" : "，已撤销无人监管的本软件挂单");
  logger_->warn("Exchange trade record rebuilt from the venue's order history: {} orders claimed, {} taken back",
                adopt ? out.orders.size() : 0, take_back.size());
  Json taken = Json::array();
  for (const venues::VenueOrder& o : take_back) taken.push_back(o.client_id);
  _log("orders", Json{{"event", adopt ? "record_rebuilt_from_venue" : "record_lost_orders_taken_back"},
                      {"message", text}, {"claimed", static_cast<long long>(adopt ? out.orders.size() : 0)},
                      {"taken_back", taken}, {"history_rows", static_cast<long long>(out.history_rows)}});
  with_state([&](ExchangeState& x) { x.message = text; });
  _save();
}

// The first fill of a pending entry: the record stays beside the position so
// further layers can fill and the rest can still be cancelled.
void ExchangeEngine::note_first_fill() {
  long long layers = 0;
  const bool first = with_state([&](ExchangeState& x) {
    // first_fill_seen makes this a one-time step per pending entry, however many passes see the
    // position. The layer count rises by one but is at least 1, so 0 becomes 1 and 2 becomes 3.
    if (!x.pending || x.pending->first_fill_seen) return false;
    x.pending->filled_layers = std::max<long long>(1, x.pending->filled_layers + 1);
    x.pending->first_fill_seen = true;
    layers = x.pending->filled_layers;
    return true;
  });
  if (!first) return;
  _log("orders", Json{{"event", "entry_filled_protection_submitted"}, {"filled_layers", layers}});
  _save();
}


void ExchangeEngine::close_unprotected_position(ExchangeExecutor& executor, const Ownership& own, double now) {
  const int r = _safety_retry_minutes();
  JournalOrders ledger(lifecycle());
  // The venue close comes before any bookkeeping. If it throws, the state and the expired grace
  // stay as they are, and the next pass that still finds protection incomplete tries the close
  // again.
  executor.close_ours("持仓缺少完整交易所止损止盈保护", ledger, own.view.ours);
  const Json closed = _finish_lifecycle("protection_failed_emergency_close",
                                        Json{{"error", "持仓缺少完整交易所止损止盈保护"}});
  const bool held = count_protection_refusal("持仓缺少完整交易所止损止盈保护");
  with_state([&](ExchangeState& x) {
    x.pending.reset();
    x.position_opened_at.reset();
    x.scalp_trigger = nullptr;
    x.safety_locked = true;
    x.mode = mode::SAFETY_WAIT;
    x.next_analysis_at = now + r * 60.0;
    x.message = fmt::format("检测到持仓缺少完整保护，已紧急退出；安全暂停{}分钟后自动自检并重新分析，智能交易保持开启", r);
  });
  // This follows the state change so that the brake's message replaces the ordinary pause message.
  if (held) set_mode(mode::SAFETY_WAIT, brake_message());
  protection_grace_until_ = 0.0;
  _log("orders", Json{{"event", "missing_protection_emergency_close"}, {"lifecycle", closed}});
  _save();
}

// The profile's rule exit: a stop moved into profit or a close; true when it
// acted and the pass ends.
bool ExchangeEngine::apply_adaptive_exit(ExchangeExecutor& executor, const venues::VenuePosition& position,
                                         const venues::VenueBook& book, const Ownership& own, const std::string& key,
                                         const Json& profile) {
  const Json signal = _adaptive_exit_signal(position, own.own_open, key);
  if (!signal.is_object() || signal.empty()) return false;
  const std::string action = fd::ascii_upper(text_of(signal, {"action"}));
  auto journal = lifecycle();
  // A move without a readable price counts as no action, so the pass goes on to the normal review
  // instead of ending.
  if (action == "MOVE_STOP") {
    const auto new_stop = decimal_of(signal, {"new_stop_price"});
    if (!new_stop) return false;
    JournalOrders ledger(journal);
    // The venue is changed first and the journal is told afterwards, so a failed change is not
    // recorded as a locked profit.
    const Json result =
        executor.modify_protection(position.row, book.order_rows, "MOVE_STOP", *new_stop, ledger, own.view.ours);
    if (journal) {
      journal->profit_lock_applied(new_stop->to_double(), fd::finite_or(fd::field(signal, "progress_pct"), 0.0));
    }
    _log("orders", Json{{"event", "adaptive_profit_stop_moved"}, {"signal", signal}, {"result", result}});
    set_mode(status().mode,
             "已按" + std::string(fd::to_text(fd::field(profile, "name"))) + "持仓进度将止损移入盈利区 " +
                 new_stop->to_string() + "，原止盈保持不变");
    _save();
    return true;
  }
  // Every action other than MOVE_STOP ends here as a close of our part. The signal goes into the
  // journal before safe_close, while the trade is still active.
  _log("orders", Json{{"event", "adaptive_rule_exit"}, {"signal", signal}});
  if (journal) journal->exit_signal_observed(signal);
  std::string reason = text_of(signal, {"reason"});
  if (reason.empty()) reason = "adaptive_rule_exit";
  safe_close(false, reason);
  return true;
}

// ---------------------------------------------------------------- pacing, fills, lifecycle

std::vector<double> ExchangeEngine::_reconcile_entry_times(std::optional<double> now) {
  const double current = now.value_or(clock_.now());
  const double cutoff = current - 3600.0;
  // Entries from the last hour count, and so do those stamped up to 60 seconds ahead of the clock;
  // anything later is ignored.
  auto counts = [&](double t) { return t >= cutoff && t <= current + 60.0; };
  fs::path root = account_log();
  if (root.empty()) root = legacy_log_base_;
  std::vector<double> taken;
  std::set<std::string> identities;
  auto take_lifecycle = [&](const Json& record) {
    const auto t = evidence_time(fd::field(record, "filled_timestamp"));
    if (!t || !counts(*t)) return;
    const std::string id = identity_of(record);
    // A trade already counted under its identity is skipped. Records without an identity are still
    // counted here, as they cannot be compared.
    if (!id.empty() && identities.count(id)) return;
    if (!id.empty()) identities.insert(id);
    taken.push_back(*t);
  };
  std::error_code ec;
  std::vector<fs::path> closed;
  // The error code keeps a missing lifecycle folder from throwing; the loop then simply has no
  // closed trades to read.
  for (const auto& entry : fs::directory_iterator(root / "lifecycle", ec)) {
    if (entry.path().extension() == ".json") closed.push_back(entry.path());
  }
  std::sort(closed.begin(), closed.end());
  for (const auto& path : closed) {
    try {
      take_lifecycle(fd::parse_json(fd::read_file_bytes(path)));
    } catch (const std::exception&) {
    }
  }
  if (auto journal = lifecycle()) {
    const Json open = journal->active();
    if (open.is_object()) take_lifecycle(open);
  }
  for (const Json& record : newest_records(root / "orders", 100000)) {
    // The order log comes after the lifecycle records and only fills gaps, because its entries
    // give way to times and identities already taken.
    if (lower(fd::to_text(fd::field(record, "event"))) != "entry_filled") continue;
    std::optional<double> t;
    for (const char* key : {"filled_timestamp", "time_beijing", "time", "timestamp"}) {
      const Json& v = fd::field(record, key);
      if (fd::is_missing(v)) continue;
      t = evidence_time(v);
      // The first time field that is present decides, even if it cannot be read; the record is
      // then dropped rather than dated by a later field.
      break;
    }
    if (!t || !counts(*t)) continue;
    const std::string id = identity_of(record);
    if (!id.empty() && identities.count(id)) continue;
    // A logged fill within 2 seconds of a counted one is taken as the same entry, even if their
    // identities differ: 1000.0 and 1001.5 are one entry, 1003.0 is another.
    const bool near = std::any_of(taken.begin(), taken.end(),
                                  [&](double other) { return std::fabs(other - *t) <= 2.0; });
    if (near) continue;
    if (!id.empty()) identities.insert(id);
    taken.push_back(*t);
  }
  // The ascending order is required by _next_entry_allowed, which takes the last element as the
  // newest and counts back from the end.
  std::sort(taken.begin(), taken.end());
  with_state([&](ExchangeState&) { entry_times_ = taken; });
  return taken;
}

// Returns the later of two bounds, or 0 when there was no recent entry and no hourly limit
// applies. The first is the minimum interval after the newest entry, the second the hourly limit.
double ExchangeEngine::_next_entry_allowed() {
  const std::vector<double> recent = _reconcile_entry_times();
  const auto s = settings();
  double next = 0.0;
  if (!recent.empty()) {
    next = recent.back() + static_cast<double>(s->pure_ai_minimum_entry_interval_minutes) * 60.0;
  }
  const Json policy = rules::trade_frequency_policy(Json(s->pure_ai_trade_frequency), key_of(*s));
  const long long limit = fd::whole_or(fd::field(policy, "maximum_entries_per_hour"), 0);
  // With a limit of 3 and entries at 100, 900, 1500 and 2000, index 4 - 3 = 1 selects 900, so the
  // bound is 4500. A 10-minute interval alone would give 2600. A limit of 0 sets no hourly bound.
  if (limit > 0 && static_cast<long long>(recent.size()) >= limit) {
    next = std::max(next, recent[recent.size() - static_cast<std::size_t>(limit)] + 3600.0);
  }
  return next;
}


Json ExchangeEngine::_adaptive_exit_signal(const venues::VenuePosition& position,
                                           const std::vector<venues::VenueOrder>& orders,
                                           const std::string& profile_key) {
  try {
    const auto journal = lifecycle();
    auto executor = this->executor();
    if (!journal || !executor) return nullptr;
    const Json open = journal->active();
    // The profile stored with the open trade takes precedence over the current setting, so
    // changing the setting does not change the exit rules of a running trade.
    std::string profile = text_of(open, {"profile"});
    if (profile.empty()) profile = profile_key;
    const fd::Decimal& amount = position.amount;
    const std::string side = amount.is_negative() ? "SHORT" : "LONG";
    const double mark = double_or(position.mark_or_last(), 0.0);
    const auto take_profit = venues::take_profit_of(orders);
    // Without a target there is no distance to measure progress against, so no signal is given.
    if (!take_profit) return nullptr;
    const double entry = double_or(position.entry, mark);
    double spread = 0.0, price = mark;
    // Scalp asks for a live quote and uses the side an exit would trade at: the bid for a long,
    // the ask for a short. Other profiles approximate that by moving the mark half a spread, using
    // the cached market context.
    if (profile == "scalp") {
      const venues::BookQuote quote = api()->book_quote(symbol());
      spread = std::fabs((quote.ask - quote.bid).to_double());
      price = side == "LONG" ? quote.bid.to_double() : quote.ask.to_double();
    } else {
      const Json compact = with_state([&](ExchangeState&) { return last_market_compact_; });
      spread = std::max(0.0, fd::finite_or(fd::field(compact, "ask"), 0.0) -
                                 fd::finite_or(fd::field(compact, "bid"), 0.0));
      // If the context yields no positive spread, one millionth of the mark is used: 0.06 at a
      // mark of 60000. The tiny floor keeps it above zero even when the mark is 0.
      if (!(spread > 0)) spread = std::max(std::fabs(mark) * 1e-6, 1e-12);
      price = side == "LONG" ? mark - spread / 2 : mark + spread / 2;
    }
    const double tick = executor->price_tick().to_double();
    const char* frame = profile == "scalp" ? "m1" : profile == "swing" ? "m15"
                        : profile == "position" ? "h1" : "m5";
    const Json market_compact = with_state([&](ExchangeState&) { return last_market_compact_; });
    const auto bars = venues::read_feature_bars(venues::frame_bars(market_compact, frame), frame,
                                                venues::UnreadableBar::skip);
    double atr = venues::atr(bars);
    // Without a usable range from the bars, 15% of the distance from entry to target stands in: an
    // entry of 100 and a target of 110 give 1.5.
    if (!(atr > 0)) atr = 0.15 * std::fabs(take_profit->to_double() - entry);
    const double qty = amount.abs().to_double();
    double notional = std::fabs(double_or(position.notional, 0.0));
    if (notional == 0) notional = std::max(std::fabs(entry * qty), std::fabs(mark * qty));
    const double taker = settings()->pure_ai_exchange_taker_fee_pct;
    rules::AdaptiveExitInput input;
    input.profile = profile;
    input.current_price = price;
    input.take_profit = take_profit->to_double();
    input.atr = atr;
    input.spread = spread;
    input.tick_size = tick;
    input.recent_ranges = venues::true_ranges(bars, 10);
    const auto stop = venues::stop_of(orders);
    input.current_stop = stop ? stop->to_double() : 0.0;
    // The distance respects both price step and spread: a tick of 0.1 and a spread of 0.3 give the
    // larger of 0.4 and 0.6, so 0.6.
    input.minimum_stop_distance = std::max(4 * tick, 2 * spread);
    // Binance spells it unRealizedProfit.
    if (position.unrealized) input.net_profit = position.unrealized->to_double();
    // The fee is a percentage and is counted twice: at 0.05, a notional of 1000 costs 1.0 in
    // money, and an entry of 60000 corresponds to 60 in price. The first figure is an amount, the
    // second a price distance.
    input.estimated_exit_cost = notional * taker / 100.0 * 2.0;
    input.estimated_cost_price_distance = entry * taker / 100.0 * 2.0;
    const Json signal = journal->adaptive_exit_signal(input);
    return signal.is_object() && !signal.empty() ? signal : Json(nullptr);
  } catch (const std::exception& e) {
    // A failed check yields no signal instead of failing the pass, so the review in position_pass
    // can still follow.
    logger_->debug("Exchange adaptive exit check skipped: {}",
                   scrub_venue_text(fd::explain_error(e, "交易所盈利保护")));
    return nullptr;
  }
}

// Needs a word for the stop and a word for being too tight, but they may come from different
// fields, since all four are joined before the search. The space put before each field lets the
// mark " stop " match at a field's beginning too.
bool ExchangeEngine::_is_stop_distance_wait(const Json& plan) {
  if (!plan.is_object()) return false;
  std::string text;
  for (const char* key : {"reason", "thesis", "cancellation_condition", "validation_error"}) {
    text += " " + fd::to_text(fd::field(plan, key));
  }
  text = fd::casefold(text);
  auto any = [&](std::initializer_list<const char*> marks) {
    for (const char* m : marks) {
      if (text.find(m) != std::string::npos) return true;
    }
    return false;
  };
  return any({"止损", "stop loss", "stop-loss", " stop ", "sl "}) &&
         any({"过紧", "太近", "距离不足", "噪声", "inside noise", "too tight", "too close",
              "normal volatility"});
}


}  // namespace qv::exchange
