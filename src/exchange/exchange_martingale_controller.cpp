/*
 * Runs the martingale engine against one exchange connection, replacing the base controller's
 * terminal, session and scope hooks. The constructor gives the base and the bridge one shared copy
 * of the settings, so a later settings update reaches both. A start connects the bridge first,
 * then binds the scope paths from what the bridge reports, then loads the saved state and
 * publishes it. Reconfiguring swaps the settings, drops the connection and repeats that start on a
 * worker. Engine state is changed under lock_, while connecting and joining workers happen outside
 * it.
 */
#include "exchange/exchange_martingale_controller.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <stdexcept>

#include "foundation/clock.h"
#include "foundation/scope.h"
#include "foundation/trading_clock.h"
#include "foundation/values.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "martingale/ai_controller.h"
#include "martingale/daily_reviewer.h"

namespace qv::exchange {

namespace fd = qv::foundation;
namespace fs = std::filesystem;
using martingale::RuntimeState;
namespace mode = martingale::mode;

namespace {

// Moves the assessor, analysis cycle, AI and reviewer out of `o`, so the caller must not use those
// members afterwards. The bridge and the engine receive the same own_config object, not two
// copies.
martingale::ControllerOptions base_options(ExchangeMartingaleControllerOptions& o,
                                           std::shared_ptr<fd::SharedConfig> own_config) {
  // The constructor substitutes a default Config when this pointer is null, because its argument
  // is evaluated before this check runs; without that the null would be dereferenced instead of
  // reported here.
  if (!o.config) throw fd::ValueError("交易所马丁控制器缺少设置对象");
  ExchangeMartingaleBridgeOptions b;
  b.root = o.root.empty() ? fd::ROOT() : o.root;
  b.config = own_config;
  b.accounts = o.accounts;
  b.logger = o.logger;
  b.clock = o.clock;
  b.venue_http = o.venue_http;
  b.venue_base_urls = o.venue_base_urls;
  martingale::ControllerOptions c;
  c.config = own_config;
  c.logger = o.logger;
  c.bridge = std::make_shared<ExchangeMartingaleBridge>(std::move(b));
  c.runtime_mode = "martingale";
  c.process = o.process;
  c.clock = o.clock;
  c.root = o.root;
  c.closing_assessor = std::move(o.closing_assessor);
  c.analysis_cycle = std::move(o.analysis_cycle);
  c.ai = std::move(o.ai);
  c.reviewer = std::move(o.reviewer);
  c.bind_remembered_account = false;  // the scope comes from the exchange connection
  c.unscoped_state_file = false;      // the data root's file is the MT5 ladder's
  return c;
}

}  // namespace

// Works on a copy, so the caller's settings stay as they are. An exchange symbol of " btcusdt "
// gives the trading symbol "BTCUSDT"; a blank one keeps the source's trading symbol.
fd::Config exchange_martingale_settings(const fd::Config& source) {
  fd::Config copy = source;
  copy.martingale_execution_mode = "ai_pending";
  copy.martingale_venue = "exchange";
  const std::string symbol = fd::ascii_upper(fd::trim(source.martingale_exchange_symbol));
  if (!symbol.empty()) copy.trading_symbol = symbol;
  return copy;
}

ExchangeMartingaleController::ExchangeMartingaleController(ExchangeMartingaleControllerOptions options)
    : Controller(base_options(options, std::make_shared<fd::SharedConfig>(exchange_martingale_settings(
                                           *(options.config ? options.config->snapshot()
                                                            : std::make_shared<const fd::Config>()))))) {
  // The static cast holds because base_options creates the bridge as exactly this type.
  exchange_bridge_ = std::static_pointer_cast<ExchangeMartingaleBridge>(bridge_);
}

// Workers must end here, not in the base destructor: the connect worker captures `this` and uses
// exchange_bridge_, which is destroyed before the base part.
ExchangeMartingaleController::~ExchangeMartingaleController() { workers_.stop(); }

bool ExchangeMartingaleController::scope_bound() const {
  std::lock_guard guard(lock_);
  return scope_bound_;
}

// The caller holds lock_. The paths are set again on each call, but only a changed symbol and
// account pair returns true. The first bind counts as a change, since an identity holds at least
// the "|" and so differs from the empty initial one.
bool ExchangeMartingaleController::bind_scope_locked() {
  const std::string symbol = exchange_bridge_->symbol();
  const std::string account = fd::exchange_account_key(exchange_bridge_->account_id());
  const fd::ScopePaths paths(root_, "martingale_exchange", symbol, account);
  paths.ensure();
  const std::string identity = paths.symbol_key() + "|" + account;
  const bool changed = identity != scope_identity_;
  state_path_ = paths.data_root() / "runtime_state.json";
  scope_identity_ = identity;
  log_root_ = paths.log_root();
  scope_data_root_ = paths.data_root();
  journal_root_ = paths.journal_root();
  curve_path_ = paths.curve_path();
  scope_bound_ = true;
  // Every status pass comes here: rebinding the AI to the same scope would drop
  // its fallback and last answers and swap its stores under a running analysis.
  if (changed && ai_) {
    ai_->set_execution_symbol(symbol);
    ai_->set_scope(log_root_, scope_data_root_);
  }
  return changed;
}

// The scope follows the bridge's connection, not the account state passed in. While the bridge is
// unavailable the earlier binding stays in place.
void ExchangeMartingaleController::_activate_scope(const venues::AccountState&) {
  if (!exchange_bridge_->available()) return;
  std::lock_guard guard(lock_);
  bind_scope_locked();
}

void ExchangeMartingaleController::open_mt5() {
  // Connects before lock_ is taken, so readers of the state don't wait for the venue. A throw here
  // leaves the scope and the state untouched.
  const Json opened = exchange_bridge_->connect();  // a refusal passes to the caller
  // The ladder's amounts are in the venue's margin currency, whatever the MT5
  // account currency setting says: its texts name that one.
  const std::string currency = exchange_bridge_->settlement_currency();
  if (!currency.empty() && settings()->account_currency != currency) {
    config_->update([&](fd::Config& c) { c.account_currency = currency; });
  }
  std::lock_guard guard(lock_);
  if (bind_scope_locked()) {
    // Another account or symbol: nothing of the earlier scope may carry over.
    const long long next_epoch = state_.analysis_epoch + 1;
    const bool smart = state_.smart_enabled;
    // Only the smart switch and the analysis epoch outlive the reset. The epoch moves on, say from
    // 7 to 8, so the new scope doesn't reuse the number of the earlier one.
    state_ = RuntimeState{};
    state_.closing_loss_limit = settings()->exit_max_floating_loss;
    state_.analysis_epoch = next_epoch;
    state_.smart_enabled = smart;
    last_filter_ai3_key_.clear();
  }
  // Unlike the AI, the reviewer is pointed at the scope on every open, changed or not.
  if (reviewer_) {
    reviewer_->set_scope(log_root_, scope_data_root_, journal_root_, exchange_bridge_->symbol(),
                         curve_path_);
    reviewer_->set_strategy_context("martingale_exchange_ai_pending");
  }
  // Must follow the bind: state_path_ then already names the connected scope's file.
  _load_runtime_state();
  state_.mt5_open = true;
  // This read comes from the bridge's cache and doesn't wait for the venue, so it can be made
  // under lock_.
  state_.account = exchange_bridge_->read_state();
  // A ledger rebuilt at this connect is said on the message line as the
  // trader says it; the start that follows says it beside its own text.
  connect_note_ = fd::to_trimmed_text(fd::field(opened, "ledger_rebuilt"));
  if (!connect_note_.empty()) state_.message = connect_note_;
  publish_locked();
}

std::string ExchangeMartingaleController::with_connect_note(const std::string& text) const {
  return connect_note_.empty() ? text : connect_note_ + "；" + text;
}

void ExchangeMartingaleController::enable_smart() {
  try {
    open_mt5();  // also for analysis only; a refusal leaves smart trading off
  } catch (const LadderStartWaits&) {
    // Not a refusal: automation stays on and the ticks retry the start, which
    // then supervises what of ours rests at the venue.
    std::lock_guard guard(lock_);
    state_.smart_enabled = true;
    state_.mode = mode::kBridgeWait;
    state_.next_analysis_at = clock_.now() + kBridgeWaitRetry;
    save_locked();
    // Rethrown so the caller still learns that the start is not done, although the retry is
    // already scheduled.
    throw;
  }
  std::lock_guard guard(lock_);
  const auto s = settings();
  if (ai_) ai_->set_execution_symbol(s->trading_symbol);
  state_.smart_enabled = true;
  if (_in_trading_session()) {
    state_.mode = mode::kAnalyzing;
    // Zero lies before any current time, so the analysis is due at once.
    state_.next_analysis_at = 0.0;
    state_.message = with_connect_note(s->analysis_only ? "只看分析已开启，立即分析但不会执行交易"
                                                        : "智能交易已开启，立即使用" + s->trading_symbol + "行情启动AI分析");
  } else {
    state_.mode = mode::kOutOfSession;
    try {
      state_.next_analysis_at = _next_session_start();
    } catch (const std::exception&) {
      // With no next session start to be had, the time is set one hour ahead, so automation keeps
      // a next analysis time.
      state_.next_analysis_at = clock_.now() + 3600.0;
    }
    state_.message = with_connect_note("智能交易已开启，当前在交易时段外，到时自动分析");
  }
  logger_->info("Exchange martingale smart trading enabled");
  save_locked();
}

// A null source means reconnecting with the present settings. The refusal check must come before
// the update, because it compares the new account and symbol with the ones still in use.
void ExchangeMartingaleController::reconfigure(const fd::Config* source) {
  const fd::Config next = exchange_martingale_settings(source ? *source : *settings());
  {
    std::lock_guard guard(lock_);
    // Reads the live switch under lock_, since rebind_refusal judges by the published snapshot,
    // which may lag behind.
    const std::string why = state_.smart_enabled
                                ? std::string("马丁交易所智能交易运行中，关闭后才能修改场所或品种")
                                : rebind_refusal(next.martingale_exchange_account_id, next.martingale_exchange_symbol);
    if (!why.empty()) throw std::runtime_error(why);
  }
  config_->update([&](fd::Config& c) { c = next; });
  exchange_bridge_->disconnect();
  // The settings are already swapped, so this connect uses the new account and symbol. Every
  // standard exception ends as a status message, a start that must wait included, and nothing
  // leaves the worker.
  workers_.start("exchange-martingale-connect", [this] {
    std::string message;
    bool connected = false;
    try {
      open_mt5();
      message = "交易所API在线，马丁模式已准备（AI挂单模式）";
      connected = true;
    } catch (const std::exception& e) {
      message = std::string("交易所连接失败：") + e.what();
    }
    std::lock_guard guard(lock_);
    // A failure shows its own text alone: connect_note_ may then still belong to an earlier
    // connect, and a refusal carries its own rebuild message.
    state_.message = connected ? with_connect_note(message) : message;
    publish_locked();
  });
}

void ExchangeMartingaleController::request_stop() {
  Controller::request_stop();
  exchange_bridge_->request_stop();
}

void ExchangeMartingaleController::stop() {
  {
    std::lock_guard guard(lock_);
    state_.smart_enabled = false;
    save_locked();
  }
  // Called after lock_ is released, because the workers being joined may need that lock to finish.
  Controller::stop();
  exchange_bridge_->join_workers();
}

bool ExchangeMartingaleController::_mt5_running() { return exchange_bridge_->available(); }

void ExchangeMartingaleController::_stop_mt5(bool) {}

// There is no terminal process to wait for, so the close counts as done at once.
bool ExchangeMartingaleController::_wait_mt5_closed(double) { return true; }

martingale::Controller::ExitCompletion ExchangeMartingaleController::_exit_completion(const Json& event) {
  ExitCompletion done;
  const std::string began = fd::to_trimmed_text(fd::field(event, "trigger_time_beijing"));
  const double since = fd::parse_iso_time(began, fd::BEIJING).value_or(0.0);
  const auto result = exchange_bridge_->exit_result(since);
  if (!result) {
    // Without a venue read the balance and loss keep their defaults, and result_source marks them
    // as unknown.
    logger_->warn("Exchange martingale exit completed without a fresh venue read; its result stays unknown");
    done.extra["result_source"] = "venue_unreadable";
    return done;
  }
  done.balance = result->fresh.balance;
  if (result->fills_read) {
    // Fees are positive costs: realised -120 with fees 5 nets -125, a loss of 125, while +40 with
    // fees 5 nets 35, a loss of 0.
    const double net = result->realized.value_or(0.0) - result->fees.value_or(0.0);
    done.loss = std::max(0.0, -net);
    // Null keeps a figure the venue did not give apart from a real zero, though the net above
    // counts both as 0.
    done.extra["realized_pnl"] = result->realized ? Json(*result->realized) : Json(nullptr);
    done.extra["fees"] = result->fees ? Json(*result->fees) : Json(nullptr);
    done.extra["result_source"] = "venue_fills";
    return done;
  }
  // The fill history did not answer: the balances of two reads tell it.
  const double trigger_balance = fd::finite_or(fd::field(event, "trigger_balance"), 0.0);
  // Both balances must be known, as zero stands for a missing one. A fall from 1000 to 940 gives a
  // loss of 60; a rise gives 0.
  if (trigger_balance != 0.0 && done.balance != 0.0) done.loss = std::max(0.0, trigger_balance - done.balance);
  done.extra["result_source"] = "venue_balance";
  return done;
}

bool ExchangeMartingaleController::_in_trading_session() const {
  // Judged by the exchange symbol: a round-the-clock instrument skips the base's session hours,
  // and the weekend lock below likewise.
  if (fd::instrument_context(settings()->martingale_exchange_symbol).is_24x7_candidate) return true;
  return Controller::_in_trading_session();
}

bool ExchangeMartingaleController::_weekend_locked() const {
  if (fd::instrument_context(settings()->martingale_exchange_symbol).is_24x7_candidate) return false;
  return Controller::_weekend_locked();
}

// ---------------------------------------------------------------- rebind checks

std::string ExchangeMartingaleController::own_trade_text() const {
  const auto state = snapshot();
  std::vector<std::string> held;
  if (state->martingale_plan) {
    const Json& sides = fd::field(*state->martingale_plan, "sides");
    if (sides.is_object()) {
      for (auto it = sides.begin(); it != sides.end(); ++it) {
        const Json& levels = fd::field(it.value(), "levels");
        if (levels.is_array() && !levels.empty()) held.push_back(fmt::format("{} {}层", it.key(), levels.size()));
      }
    }
  }
  // The last account read is asked only when the plan shows no levels, so a side is not listed
  // twice.
  if (held.empty() && state->account) {
    for (const char* side : {"LONG", "SHORT"}) {
      const venues::MartingaleSideView view = state->account->martingale_ai.side(side);
      if (view.volume > 0 || view.positions > 0) held.push_back(fmt::format("{} 持仓", side));
    }
  }
  if (held.empty()) return "";
  const auto s = settings();
  return fmt::format("马丁模式 · 交易所在账户 {} 的 {} 上仍有本软件的挂单梯队（{}）",
                     fd::trim(s->martingale_exchange_account_id).substr(0, 8),
                     fd::ascii_upper(fd::trim(s->martingale_exchange_symbol)), fd::join(held, "、"));
}

// Smart trading refuses even an unchanged target. Otherwise the same account and symbol pass
// although a ladder is live; symbols compare without case, so "btcusdt" equals "BTCUSDT", but
// account ids compare exactly after trimming.
std::string ExchangeMartingaleController::rebind_refusal(const std::string& account_id,
                                                         const std::string& symbol) const {
  if (snapshot()->smart_enabled) return "马丁交易所智能交易运行中，关闭后才能修改场所或品种";
  const auto s = settings();
  if (fd::trim(account_id) == fd::trim(s->martingale_exchange_account_id) &&
      fd::ascii_upper(fd::trim(symbol)) == fd::ascii_upper(fd::trim(s->martingale_exchange_symbol))) {
    return "";
  }
  const std::string own = own_trade_text();
  return own.empty() ? "" : own + "，请先安全退出该梯队再切换账户或品种";
}

}  // namespace qv::exchange
