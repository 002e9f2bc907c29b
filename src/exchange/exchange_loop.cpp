#include "exchange/exchange_engine.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "exchange/engine_readers.h"
#include "exchange/exchange_records.h"
#include "foundation/error_details.h"
#include "foundation/maintenance.h"
#include "foundation/trading_clock.h"
#include "rules/frequency.h"
#include "rules/pending_guard.h"
#include "rules/trade_lifecycle.h"

namespace qv::exchange {
namespace fs = std::filesystem;
namespace fd = qv::foundation;
using foundation::Error;

using namespace engine_readers;

// ---------------------------------------------------------------- the loop

void ExchangeEngine::loop() {
  while (running_.load()) {
    double delay = 3.0;
    try {
      delay = _loop_pass();
    } catch (const std::exception& e) {
      logger_->error("Exchange loop pass failed: {}", e.what());
    }
    if (!running_.load()) break;
    std::unique_lock wait(wake_mutex_);
    wake_.wait_for(wait, std::chrono::duration<double>(std::max(0.0, delay) * time_scale_),
                   [this] { return !running_.load(); });
  }
}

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
  const int n = std::clamp(failures, 1, 6);
  const double cap = lower(error_text).find("http 418") != std::string::npos ? 60.0 : 30.0;
  return std::min(cap, 3.0 * std::pow(2.0, n - 1));
}

double ExchangeEngine::_loop_pass() {
  constexpr double kWait = 3.0;
  if (!_active()) return kWait;
  if (!api()) return kWait;
  try {
    return run_loop_pass();
  } catch (const std::exception& e) {
    return after_failed_pass(e);
  }
}

// The balance about once every 30 s in session.
void ExchangeEngine::refresh_balance_when_due(bool in_session, double now) {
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
  if (st.safety_locked) {
    if (hold_safety_lock(st, has_position || has_orders, now)) return kWait;
    st = status();
  }
  if (has_position && !_has_managed_trade_context()) {
    set_mode(mode::EXTERNAL_POSITION_WAIT,
             "检测到非本软件管理的同品种持仓；AI不会平仓、修改保护或叠加仓位，持仓结束后自动恢复分析",
             now + 30.0);
    _save();
    return kWait;
  }
  refresh_balance_when_due(in_session, now);
  start_daily_review_when_due(now);

  if (has_position) return position_pass(book, in_session);
  if (st.position_opened_at) {
    finish_closed_position();
    return kWait;
  }
  if (st.pending) {
    _monitor_pending(book.order_rows, in_session);
    return kWait;
  }
  if (has_orders) {
    set_mode(mode::EXTERNAL_ORDER_WAIT,
             "检测到非本软件管理或无法可靠归属的挂单；不会撤单或接管，挂单结束后自动恢复分析",
             now + 30.0);
    _save();
    return kWait;
  }
  if (in_session && !st.scalp_trigger.is_null()) {
    _monitor_scalp_trigger();
    return kWait;
  }
  if (!in_session) {
    set_mode(mode::SESSION_WAIT, "当前处于设置的休市/时间过滤区间，不调用AI；交易时段自动恢复",
             _next_session_start());
    _save();
    return kWait;
  }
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
  if (log_root.empty() || now - last_maintenance_at_ < 3600.0) return;
  fd::prune_files(log_root, static_cast<int>(s.analysis_retention_days),
                  static_cast<int>(std::min<long long>(s.analysis_max_total_mb, 128)), *logger_, clock_);
  last_maintenance_at_ = now;
}

// Feed the journal's after-close movement while flat.
void ExchangeEngine::observe_after_close(double now) {
  const auto journal = lifecycle();
  if (!journal || !journal->needs_observation() || now - last_lifecycle_quote_at_ < 10.0) return;
  last_lifecycle_quote_at_ = now;
  try {
    journal->observe_price(api()->quote(symbol()).to_double());
  } catch (const std::exception& e) {
    logger_->debug("Lifecycle observation quote skipped: {}", e.what());
  }
}

void ExchangeEngine::analysis_only_pass(const ExchangeState& st, double now) {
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
bool ExchangeEngine::hold_safety_lock(const ExchangeState& st, bool has_trade, double now) {
  const int retry_minutes = _safety_retry_minutes();
  if (!_has_managed_trade_context() && has_trade) {
    with_state([](ExchangeState& x) {
      x.safety_locked = false;
      x.next_analysis_at = 0.0;
    });
    _save();
    return false;
  }
  if (st.next_analysis_at > 0 && st.next_analysis_at > now) {
    with_state([](ExchangeState& x) { x.mode = mode::SAFETY_WAIT; });
    _save();
    return true;
  }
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
  const bool due = with_state([&](ExchangeState&) {
    if (hour < fd::TRADING_DAY_ROLLOVER_HOUR || day == last_daily_day_) return false;
    last_daily_day_ = day;
    return true;
  });
  if (due) _daily_review_async(fd::trading_day_key(fd::trading_day_start(now) - 3600.0));
}

// The venue closed our position (stop, target or by hand): close the books,
// and clear what is left of our own orders so no stale entry or target waits
// on a position that is gone.
void ExchangeEngine::finish_closed_position() {
  const Json closed = _finish_lifecycle("exchange_protective_or_manual_exit");
  Json canceled = Json::array();
  if (auto executor = this->executor()) {
    try {
      canceled = executor->cancel_quorvantis_orders();
    } catch (const ExchangeAPIError& e) {
      logger_->warn("Exchange leftover orders not cancelled: {}", scrub_venue_text(e.what()));
      canceled = Json{{"error", scrub_venue_text(e.what())}};
    }
  }
  with_state([](ExchangeState& x) {
    x.position_opened_at.reset();
    x.pending.reset();
    x.scalp_trigger = nullptr;
    x.next_analysis_at = 0.0;
  });
  _log("orders", Json{{"event", "position_finished"}, {"lifecycle", closed}, {"canceled", canceled}});
  _save();
  _review_async(Json{{"source", venue_name()}, {"symbol", symbol()}, {"event", "position_finished"}});
}

void ExchangeEngine::check_price_alert(const ExchangePriceAlert& alert, double now) {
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
  set_mode(mode::ERROR_WAIT, "本轮未下单，5分钟后自动重试。" + explained, clock_.now() + 300.0);
  save_after_failure();
  return kWait;
}

void ExchangeEngine::save_after_failure() {
  try {
    _save();
  } catch (const std::exception& save) {
    logger_->warn("Exchange runtime state not saved: {}", save.what());
  }
}

double ExchangeEngine::position_pass(const venues::VenueBook& first_book, bool in_session) {
  constexpr double kWait = 3.0;
  constexpr double kAtOnce = 0.0;
  std::vector<venues::VenuePosition> positions = first_book.positions;
  const std::string key = profile_key();
  auto executor = this->executor();
  if (!executor) return kWait;
  ExchangeState st = status();
  if (in_session && key == "scalp" && !st.scalp_trigger.is_null() && _multi_enabled()) {
    _monitor_scalp_trigger();
    positions = read_book().positions;
    st = status();
  }
  if (st.pending && !st.pending->first_fill_seen && !protect_first_fill(*executor, positions)) return kAtOnce;
  const venues::VenueBook latest = read_book();
  const Json& orders = latest.order_rows;
  const double now = clock_.now();
  if (!executor->has_complete_protection(orders)) {
    if (now < protection_grace_until_) return 1.0;
    close_unprotected_position(*executor, now);
    return kAtOnce;
  }
  protection_grace_until_ = 0.0;
  if (!status().position_opened_at) {
    with_state([&](ExchangeState& x) {
      x.position_opened_at = now;
      x.next_analysis_at = 0.0;
    });
    _record_fill();
    _save();
  } else {
    _record_fill();
  }
  const Json profile = exchange_profile(*settings());
  const double opened = status().position_opened_at.value_or(now);
  if (now - opened >= fd::finite_or(fd::field(profile, "max_holding_minutes"), 720) * 60.0) {
    safe_close(false);
    return kAtOnce;
  }
  const venues::VenuePosition position = _position_for_side(positions);
  const fd::Decimal mark = position.mark.value_or(fd::Decimal(0));
  const fd::Decimal& amount = position.amount;
  const std::string side = (!amount.is_zero() && !amount.is_negative()) ? "LONG" : "SHORT";
  const fd::Decimal entry = position.entry.value_or(mark);
  const fd::Decimal take_profit = venues::take_profit_of(latest.orders).value_or(entry);
  const fd::Decimal stop = venues::stop_of(latest.orders).value_or(entry);
  if (auto journal = lifecycle(); journal && (!mark.is_zero() && !mark.is_negative())) {
    journal->observe_price(mark.to_double(), std::nullopt, false);
  }
  if (apply_adaptive_exit(*executor, position, latest, key, profile)) return kAtOnce;
  const Json progress = rules::position_target_progress(side, entry, mark, take_profit, stop);
  with_state([&](ExchangeState& x) {
    x.next_analysis_at = rules::expedite_position_review_at(x.next_analysis_at, progress, now);
  });
  if (status().next_analysis_at <= now) {
    if (in_session) {
      _manage(position.row, orders);
    } else {
      set_mode(mode::SESSION_WAIT, "时间过滤期间仅保留交易所止损、止盈和确定性保护，AI4将在交易时段恢复",
               _next_session_start());
      _save();
    }
  }
  return kWait;
}

// The first fill of a pending entry: protect it and start the grace. A plan
// that no longer reads, or protection the venue refuses, must not keep the
// pass failing before the protection check: the grace starts either way, and
// an unprotected position is closed when it ends. False: the venue refused
// the protection, the position is closed and the pass ends.
bool ExchangeEngine::protect_first_fill(ExchangeExecutor& executor,
                                        const std::vector<venues::VenuePosition>& positions) {
  try {
    executor.ensure_protection(_pending_plan_from_position(positions));
  } catch (const ProtectionRefusedError& e) {
    // Closed at market already: end the trade and hold new entries back.
    pause_after_protection_refusal(e.what(), "entry_filled_protection_refused_emergency_close");
    return false;
  } catch (const std::exception& e) {
    if (_is_transient_network_error(e)) throw;
    const std::string text = scrub_venue_text(fd::explain_error(e, "交易所保护单"));
    logger_->warn("Exchange protection after the first fill not confirmed: {}", text);
    _log("orders", Json{{"event", "entry_filled_protection_failed"}, {"error", text}});
  }
  long long layers = 0;
  with_state([&](ExchangeState& x) {
    if (!x.pending) return;
    x.pending->filled_layers = std::max<long long>(1, x.pending->filled_layers + 1);
    x.pending->first_fill_seen = true;
    layers = x.pending->filled_layers;
  });
  protection_grace_until_ = clock_.now() + 15.0;
  _record_fill();
  _log("orders", Json{{"event", "entry_filled_protection_submitted"}, {"filled_layers", layers}});
  _save();
  return true;
}

void ExchangeEngine::close_unprotected_position(ExchangeExecutor& executor, double now) {
  const int r = _safety_retry_minutes();
  executor.close_all("持仓缺少完整交易所止损止盈保护");
  with_state([&](ExchangeState& x) {
    x.safety_locked = true;
    x.mode = mode::SAFETY_WAIT;
    x.next_analysis_at = now + r * 60.0;
    x.message = fmt::format("检测到持仓缺少完整保护，已紧急退出；安全暂停{}分钟后自动自检并重新分析，智能交易保持开启", r);
  });
  _log("orders", Json{{"event", "missing_protection_emergency_close"}});
  _save();
}

// The profile's rule exit: a stop moved into profit or a close; true when it
// acted and the pass ends.
bool ExchangeEngine::apply_adaptive_exit(ExchangeExecutor& executor, const venues::VenuePosition& position,
                                         const venues::VenueBook& book, const std::string& key,
                                         const Json& profile) {
  const Json signal = _adaptive_exit_signal(position, book.orders, key);
  if (!signal.is_object() || signal.empty()) return false;
  const std::string action = fd::ascii_upper(text_of(signal, {"action"}));
  auto journal = lifecycle();
  if (action == "MOVE_STOP") {
    const auto new_stop = decimal_of(signal, {"new_stop_price"});
    if (!new_stop) return false;
    const Json result = executor.modify_protection(position.row, book.order_rows, "MOVE_STOP", *new_stop);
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
  auto counts = [&](double t) { return t >= cutoff && t <= current + 60.0; };
  fs::path root = account_log();
  if (root.empty()) root = legacy_log_base_;
  std::vector<double> taken;
  std::set<std::string> identities;
  auto take_lifecycle = [&](const Json& record) {
    const auto t = evidence_time(fd::field(record, "filled_timestamp"));
    if (!t || !counts(*t)) return;
    const std::string id = identity_of(record);
    if (!id.empty() && identities.count(id)) return;
    if (!id.empty()) identities.insert(id);
    taken.push_back(*t);
  };
  std::error_code ec;
  std::vector<fs::path> closed;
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
    if (lower(fd::to_text(fd::field(record, "event"))) != "entry_filled") continue;
    std::optional<double> t;
    for (const char* key : {"filled_timestamp", "time_beijing", "time", "timestamp"}) {
      const Json& v = fd::field(record, key);
      if (fd::is_missing(v)) continue;
      t = evidence_time(v);
      break;
    }
    if (!t || !counts(*t)) continue;
    const std::string id = identity_of(record);
    if (!id.empty() && identities.count(id)) continue;
    const bool near = std::any_of(taken.begin(), taken.end(),
                                  [&](double other) { return std::fabs(other - *t) <= 2.0; });
    if (near) continue;
    if (!id.empty()) identities.insert(id);
    taken.push_back(*t);
  }
  std::sort(taken.begin(), taken.end());
  with_state([&](ExchangeState&) { entry_times_ = taken; });
  return taken;
}

double ExchangeEngine::_next_entry_allowed() {
  const std::vector<double> recent = _reconcile_entry_times();
  const auto s = settings();
  double next = 0.0;
  if (!recent.empty()) {
    next = recent.back() + static_cast<double>(s->pure_ai_minimum_entry_interval_minutes) * 60.0;
  }
  const Json policy = rules::trade_frequency_policy(Json(s->pure_ai_trade_frequency), key_of(*s));
  const long long limit = fd::whole_or(fd::field(policy, "maximum_entries_per_hour"), 0);
  if (limit > 0 && static_cast<long long>(recent.size()) >= limit) {
    next = std::max(next, recent[recent.size() - static_cast<std::size_t>(limit)] + 3600.0);
  }
  return next;
}

void ExchangeEngine::_record_fill() {
  const auto journal = lifecycle();
  if (!journal) return;
  Json positions = cached_positions();
  if (!has_rows(positions) && api()) positions = api()->positions(symbol());
  if (!has_rows(positions)) return;
  const std::vector<venues::VenuePosition> records = venues::read_positions(positions);
  const Json open = journal->active();
  const bool has_open = open.is_object() && !open.empty();
  const std::string planned = has_open ? fd::ascii_upper(text_of(open, {"planned_order_direction"})) : "";
  venues::VenuePosition position;
  try {
    position = _position_for_side(records, planned);
  } catch (const ExchangeAPIError& e) {
    logger_->warn("Exchange fill attribution deferred: {}", e.what());
    _log("orders", Json{{"event", "fill_attribution_deferred"},
                        {"position_count", positions.size()},
                        {"planned_side", planned}});
    return;
  }
  const double quantity = position.amount.abs().to_double();
  const std::string side = position.amount.is_negative() ? "SHORT" : "LONG";
  const Json& broker_id = position.position_id;
  if (!has_open || fd::field(open, "filled_timestamp").is_null()) {
    const double price = double_or(position.entry ? position.entry : position.mark, 0.0);
    const double filled_at = position.updated_ms ? *position.updated_ms / 1000.0 : clock_.now();
    rules::LifecycleFill fill;
    fill.side = side;
    fill.fill_price = price;
    fill.filled_at = filled_at;
    fill.broker_id = broker_id;
    fill.quantity = quantity;
    journal->filled(fill);
    _log("orders", Json{{"event", "entry_filled"},
                        {"trade_id", has_open ? fd::field(open, "trade_id") : Json(nullptr)},
                        {"broker_position_id", broker_id},
                        {"filled_timestamp", filled_at},
                        {"side", side},
                        {"entry_price", price}});
  } else {
    const double old_quantity = fd::finite_or(fd::field(open, "filled_quantity"), 0.0);
    if (quantity > old_quantity + 1e-12) {
      const double aggregate = double_or(position.entry, 0.0);
      const double old_price = fd::finite_or(fd::field(open, "fill_price"), aggregate);
      const double added = quantity - old_quantity;
      const double layer_price = (aggregate * quantity - old_price * old_quantity) / added;
      const ExchangeState st = status();
      rules::LifecycleFill fill;
      fill.side = side;
      fill.fill_price = layer_price;
      fill.broker_id = broker_id;
      fill.quantity = added;
      fill.layer_index = st.pending ? st.pending->filled_layers : 0;
      journal->add_fill(fill);
      _log("orders", Json{{"event", "additional_entry_filled"},
                          {"added_quantity", added},
                          {"aggregate_entry_price", aggregate}});
    }
  }
  _reconcile_entry_times();
  _save();
}

Json ExchangeEngine::_adaptive_exit_signal(const venues::VenuePosition& position,
                                           const std::vector<venues::VenueOrder>& orders,
                                           const std::string& profile_key) {
  try {
    const auto journal = lifecycle();
    auto executor = this->executor();
    if (!journal || !executor) return nullptr;
    const Json open = journal->active();
    std::string profile = text_of(open, {"profile"});
    if (profile.empty()) profile = profile_key;
    const fd::Decimal& amount = position.amount;
    const std::string side = amount.is_negative() ? "SHORT" : "LONG";
    const double mark = double_or(position.mark_or_last(), 0.0);
    const auto take_profit = venues::take_profit_of(orders);
    if (!take_profit) return nullptr;
    const double entry = double_or(position.entry, mark);
    double spread = 0.0, price = mark;
    if (profile == "scalp") {
      const venues::BookQuote quote = api()->book_quote(symbol());
      spread = std::fabs((quote.ask - quote.bid).to_double());
      price = side == "LONG" ? quote.bid.to_double() : quote.ask.to_double();
    } else {
      const Json compact = with_state([&](ExchangeState&) { return last_market_compact_; });
      spread = std::max(0.0, fd::finite_or(fd::field(compact, "ask"), 0.0) -
                                 fd::finite_or(fd::field(compact, "bid"), 0.0));
      if (!(spread > 0)) spread = std::max(std::fabs(mark) * 1e-6, 1e-12);
      price = side == "LONG" ? mark - spread / 2 : mark + spread / 2;
    }
    const double tick = executor->price_tick().to_double();
    const char* frame = profile == "scalp" ? "m1" : profile == "swing" ? "m15"
                        : profile == "position" ? "h1" : "m5";
    std::vector<double> ranges;
    {
      const Json compact = with_state([&](ExchangeState&) { return last_market_compact_; });
      const Json& bars = fd::field(fd::field(compact, "timeframes"), frame);
      if (bars.is_array()) {
        const std::size_t from = bars.size() > 16 ? bars.size() - 16 : 0;
        std::optional<double> previous_close;
        for (std::size_t i = from; i < bars.size(); ++i) {
          const auto high = fd::read_finite(fd::field(bars[i], "high"));
          const auto low = fd::read_finite(fd::field(bars[i], "low"));
          const auto close = fd::read_finite(fd::field(bars[i], "close"));
          if (!high || !low || !close) continue;
          double range = *high - *low;
          if (previous_close) {
            range = std::max({range, std::fabs(*high - *previous_close), std::fabs(*low - *previous_close)});
          }
          ranges.push_back(range);
          previous_close = close;
        }
      }
    }
    double atr = 0.0;
    if (!ranges.empty()) {
      const std::size_t n = std::min<std::size_t>(14, ranges.size());
      for (std::size_t i = ranges.size() - n; i < ranges.size(); ++i) atr += ranges[i];
      atr /= static_cast<double>(n);
    }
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
    input.recent_ranges.assign(ranges.size() > 10 ? ranges.end() - 10 : ranges.begin(), ranges.end());
    const auto stop = venues::stop_of(orders);
    input.current_stop = stop ? stop->to_double() : 0.0;
    input.minimum_stop_distance = std::max(4 * tick, 2 * spread);
    // Binance spells it unRealizedProfit.
    if (position.unrealized) input.net_profit = position.unrealized->to_double();
    input.estimated_exit_cost = notional * taker / 100.0 * 2.0;
    input.estimated_cost_price_distance = entry * taker / 100.0 * 2.0;
    const Json signal = journal->adaptive_exit_signal(input);
    return signal.is_object() && !signal.empty() ? signal : Json(nullptr);
  } catch (const std::exception& e) {
    logger_->debug("Exchange adaptive exit check skipped: {}",
                   scrub_venue_text(fd::explain_error(e, "交易所盈利保护")));
    return nullptr;
  }
}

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

Json ExchangeEngine::_finish_lifecycle(const std::string& reason) {
  const auto journal = lifecycle();
  if (!journal) return nullptr;
  const Json open = journal->active();
  if (!open.is_object() || open.empty()) return nullptr;
  double start = clock_.now() - 86400.0;
  // A second early: a venue that lists fills strictly after the start must
  // still return a fill made in the decision's own second.
  if (auto t = evidence_time(fd::field(open, "decision_timestamp"))) start = *t - 1.0;
  Json trades = Json::array();
  try {
    if (auto venue = api()) trades = venue->trade_history(symbol(), static_cast<long long>(start * 1000.0));
  } catch (const std::exception& e) {
    logger_->warn("Exchange lifecycle history unavailable: {}",
                  scrub_venue_text(fd::explain_error(e, "成交历史")));
  }
  std::optional<fd::Decimal> realized, fees;
  std::optional<fd::Decimal> exit_price;
  fd::Decimal last_price(0);
  bool any_price = false;
  if (trades.is_array()) {
    for (const Json& fill : trades) {
      if (auto pnl = decimal_of(fill, {"realizedPnl", "fillPnl"})) {
        realized = realized ? *realized + *pnl : *pnl;
        if (!pnl->is_zero()) {
          if (auto p = decimal_of(fill, {"price", "fillPx"})) {
            last_price = *p;
            any_price = true;
          }
          exit_price = any_price ? last_price : fd::Decimal(0);
        }
      }
      if (auto fee = decimal_of(fill, {"commission", "fee"})) fees = fees ? *fees + *fee : *fee;
    }
  }
  rules::LifecycleClose close;
  close.reason = reason;
  if (exit_price) close.exit_price = exit_price->to_double();
  if (realized) close.realized_pnl = realized->to_double();
  if (fees) close.fees = fees->to_double();
  if (trades.is_array() && !trades.empty()) {
    Json last = Json::array();
    const std::size_t from = trades.size() > 20 ? trades.size() - 20 : 0;
    for (std::size_t i = from; i < trades.size(); ++i) last.push_back(trades[i]);
    close.broker = Json{{"fills", last}};
  }
  return journal->close(close);
}

}  // namespace qv::exchange
