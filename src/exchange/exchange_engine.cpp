/*
 * Binds one exchange account and symbol to the engine, offers the user's controls over it, and
 * keeps its runtime state on disk. Binding runs from _load_selected() through bind_profile_scope()
 * to _load(): venue connection and executor first, then the folders, journal and memories for the
 * symbol, account and time frame, then the stored state. Controls that trade, rebind or switch
 * hold lock_ for their whole run, while the shared fields are read and changed in short
 * with_state() calls, with venue calls kept outside them. A control typically reads the book,
 * settles which part of it is ours, changes the state and ends with _save(). Smaller helpers
 * supply the rule thresholds, the session hours and locked copies of the fields.
 */
#include "exchange/exchange_engine.h"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "exchange/client_ids.h"
#include "exchange/engine_readers.h"
#include "exchange/exchange_inputs.h"
#include "exchange/exchange_records.h"
#include "foundation/ai_client.h"
#include "foundation/error_details.h"
#include "foundation/knowledge_base.h"
#include "foundation/scope.h"
#include "foundation/topic_memory.h"
#include "foundation/trading_clock.h"
#include "rules/frequency.h"
#include "rules/trade_lifecycle.h"
#include "rules/validation.h"
#include "venues/event_context.h"
#include "venues/exchange_accounts.h"
#include "venues/intraday_focus.h"

namespace qv::exchange {
namespace fs = std::filesystem;
namespace fd = qv::foundation;
using foundation::Error;

namespace {

// Tries the caller's logger, then the registered one, then a private one without sinks, so logger_
// is never null and is used without a check.
std::shared_ptr<spdlog::logger> pick_logger(std::shared_ptr<spdlog::logger> given) {
  if (given) return given;
  if (auto shared = spdlog::get("pelloravine")) return shared;
  return std::make_shared<spdlog::logger>("exchange-silent");  // no sinks
}

}  // namespace

using namespace engine_readers;

// Takes the symbol from the given settings, not the one currently bound, so it also works before
// an account is bound.
Json exchange_profile(const fd::Config& config) {
  return exchange_timeframe_profile(config, config.pure_ai_exchange_symbol);
}

// ---------------------------------------------------------------- construction

ExchangeEngine::ExchangeEngine(ExchangeEngineOptions options)
    : root_(std::move(options.root)),
      config_(std::move(options.config)),
      accounts_(std::move(options.accounts)),
      logger_(pick_logger(std::move(options.logger))),
      clock_(options.clock ? *options.clock : fd::system_clock()),
      venue_http_(std::move(options.venue_http)),
      venue_base_urls_(std::move(options.venue_base_urls)),
      time_scale_(options.time_scale),
      own_book_(clock_, logger_),
      workers_(logger_) {
  // Both objects are used without a null check from here on, so a missing one ends construction
  // before any folder or thread exists.
  if (!config_) throw fd::ValueError("交易所引擎缺少设置对象");
  if (!accounts_) throw fd::ValueError("交易所引擎缺少账户存储");
  const auto s = settings();
  // Without a given root, the folder two levels above the provider file is used:
  // /srv/app/config/providers.json gives /srv/app.
  if (root_.empty()) root_ = s->provider_config.parent_path().parent_path();
  knowledge_ = options.knowledge ? std::move(options.knowledge)
                                 : std::make_shared<fd::KnowledgeBase>(root_, clock_);
  // Protector and clock are optional in the options; when absent, the system defaults stand in, so
  // tests can pass their own.
  ai_ = std::make_unique<fd::AiClient>(
      s->provider_config, options.protector ? *options.protector : fd::default_protector(),
      options.provider_env);
  venues::EventContextOptions event_options;
  if (!options.calendar_base_url.empty()) event_options.base_url = options.calendar_base_url;
  events_ = std::make_unique<venues::EventContext>(root_ / "data" / "economic_calendar_cache.json",
                                                   venue_http_, clock_, event_options);
  legacy_log_base_ = root_ / "log_exchange";
  legacy_data_base_ = root_ / "data" / "exchange_accounts";
  {
    // _load_selected() expects lock_ to be held, as in reconfigure() and enable(). A failed venue
    // connection does not throw out of it, so the engine can still be built unbound.
    std::lock_guard engine(lock_);
    _load_selected();
  }
  // Started last, so the loop finds knowledge_, ai_, events_ and the first binding in place. With
  // start_loop false, no thread is started here.
  if (options.start_loop) workers_.start("exchange-engine", [this] { loop(); });
}

ExchangeEngine::~ExchangeEngine() { stop(); }

// The flag is cleared before the wake-up and the workers are stopped after it, so a woken thread
// sees false. The destructor calls this again after any explicit stop.
void ExchangeEngine::stop() {
  running_.store(false);
  {
    // Looks idle but closes a gap: a thread that tests running_ under this mutex before it waits
    // is either already waiting, and gets the notify, or has yet to test, and sees false. Without
    // it the notify could fall between the test and the wait.
    std::lock_guard guard(wake_mutex_);
  }
  wake_.notify_all();
  workers_.stop();
}

// ---------------------------------------------------------------- binding

void ExchangeEngine::unbind() {
  // Drops only the engine's own references; an operation that copied api_ or executor_ earlier
  // keeps its object alive. Emptying runtime_path_ also turns _save() into a no-op until the next
  // binding. lifecycle_ stays, because bind_profile_scope() points the same journal at the new
  // folders.
  with_state([&](ExchangeState&) {
    api_.reset();
    executor_.reset();
    account_id_.clear();
    symbol_.clear();
    exchange_.clear();
    account_log_.clear();
    account_data_.clear();
    runtime_path_.clear();
    feedback_path_.clear();
    intraday_focus_.reset();
    intraday_fallback_ = nullptr;
    topic_memory_.reset();
  });
}

// Call with lock_ held. An empty selection or an unknown account leaves the engine unbound without
// a word; an unreadable account or a failed connection also leaves it unbound, but stores the
// reason in bind_error_, which enable() later puts into its own error.
void ExchangeEngine::_load_selected() {
  const auto s = settings();
  const std::string id = fd::trim(s->pure_ai_exchange_account_id);
  const std::string symbol = fd::trim(s->pure_ai_exchange_symbol);
  with_state([](ExchangeState&) {});
  if (id.empty() || symbol.empty()) return;
  std::optional<Json> account;
  try {
    account = accounts_->get(id, true);
  } catch (const std::exception& e) {
    // The text goes to the log, to bind_error_ and to the message the user sees, so it is scrubbed
    // once here, before any of the three.
    const std::string text = scrub_venue_text(fd::explain_error(e, "交易所账户"));
    logger_->warn("Exchange account not readable: {}", text);
    with_state([&](ExchangeState& st) {
      bind_error_ = text;
      st.message = "交易所账户读取失败：" + text;
    });
    return;
  }
  if (!account) return;
  const std::string exchange = fd::ascii_lower(fd::to_text(fd::field(*account, "exchange")));
  try {
    // Everything that can fail is built in locals first. The fields are then set in one
    // with_state() call, so no reader sees the new api_ beside the old symbol_ or account_id_.
    std::shared_ptr<venues::ExchangeAPI> api = venues::create_exchange_api(
        *account, venues::VenueConnection{clock_, venue_http_, venue_base_urls_});
    auto executor = std::make_shared<ExchangeExecutor>(*api, exchange, symbol, clock_);
    executor->set_installation_tag(installation_tag(root_));
    const std::string currency = api->settlement_currency(symbol);
    with_state([&](ExchangeState&) {
      api_ = api;
      executor_ = executor;
      account_id_ = id;
      symbol_ = symbol;
      exchange_ = exchange;
      // A venue that names no settlement currency for the symbol is treated as settling in USDT;
      // connect() asks for the balance in this currency.
      settlement_currency_ = currency.empty() ? "USDT" : currency;
      bind_error_.clear();
    });
  } catch (const std::exception& e) {
    // An unreachable venue must not stop the program: stay unbound and try
    // again on enable or reconfigure.
    const std::string text = scrub_venue_text(fd::explain_error(e, "交易所连接"));
    logger_->warn("Exchange account could not be bound: {}", text);
    with_state([&](ExchangeState& st) {
      bind_error_ = text;
      st.message = "交易所账户暂时无法连接，开启智能交易或保存设置时将自动重试：" + text;
    });
    return;
  }
  bind_profile_scope(*account);
}

// Gives each combination of symbol, account and time frame its own log and data folders, so plans
// and records of one time frame do not mix with another's. Needs account_id_, symbol_ and
// exchange_ set already, since it reads them back from the state, and it ends by loading the state
// stored in the new folder.
void ExchangeEngine::bind_profile_scope(const Json& account) {
  const auto s = settings();
  const std::string profile = key_of(*s);
  std::string id, symbol, exchange;
  with_state([&](ExchangeState&) {
    id = account_id_;
    symbol = symbol_;
    exchange = exchange_;
  });
  (void)account;
  const std::string account_key = fd::exchange_account_key(id);
  const fd::ScopePaths scope(root_, "exchange", symbol, account_key, profile);
  // The same scope without the time frame is the older layout. Its folders are copied only if the
  // claim below grants the group to this profile.
  const fd::ScopePaths legacy(root_, "exchange", symbol, account_key);
  scope.ensure();
  const fs::path log_root = scope.log_root();
  const fs::path data_root = scope.data_root();
  const std::string group = "exchange_profile_" + scope.symbol_key() + "_" + account_key;
  const bool owns_profile_group = fd::claim_legacy_scope(root_, group, profile, clock_);
  if (owns_profile_group) fd::copy_legacy_tree_once(legacy.log_root(), log_root);
  for (auto folder : RECORD_FOLDERS) fs::create_directories(log_root / std::string(folder));
  {
    std::shared_ptr<rules::TradeLifecycleJournal> journal = lifecycle();
    if (journal) {
      // An existing journal is rebound, not replaced, so whoever holds the pointer from
      // lifecycle() follows to the new folders.
      journal->rebind(data_root, log_root);
    } else {
      journal = std::make_shared<rules::TradeLifecycleJournal>(data_root, log_root, clock_,
                                                               rules::JournalOptions{logger_});
      with_state([&](ExchangeState&) { lifecycle_ = journal; });
    }
  }
  auto focus = std::make_shared<venues::IntradayFocus>(log_root, symbol, exchange + " exchange", clock_);
  // The data copies here and below must come before _load() at the end, so that a runtime.json
  // they bring over can be read in this same call.
  if (owns_profile_group) fd::copy_legacy_tree_once(legacy.data_root(), data_root);
  // Older versions kept per-account folders named by the account id; only an
  // id of the store's own form may become a path.
  if (is_account_id(id)) {
    // The claim is made for symbol, account and profile together, because the older folder was
    // named by the account id alone and several bindings of that account could ask for it.
    const std::string identity = scope.symbol_key() + "|" + account_key + "|" + profile;
    if (fd::claim_legacy_scope(root_, "exchange_" + id, identity, clock_)) {
      fd::copy_legacy_tree_once(legacy_log_base_ / id, log_root);
      fd::copy_legacy_tree_once(legacy_data_base_ / id, data_root);
    }
  } else {
    logger_->warn("Exchange account id is not of the stored form; older files are not looked up");
  }
  fs::create_directories(data_root);
  auto topics = std::make_shared<fd::TopicMemory>(data_root / "ai3_topic_memory.json");
  // All paths and memories switch together; a save between two separate steps could otherwise pair
  // one scope's state with another scope's file.
  with_state([&](ExchangeState&) {
    account_log_ = log_root;
    account_data_ = data_root;
    runtime_path_ = data_root / "runtime.json";
    feedback_path_ = data_root / "latest_ai3.json";
    intraday_focus_ = focus;
    intraday_fallback_ = nullptr;
    topic_memory_ = topics;
    own_book_journal_.reset();  // the next settle binds the book afresh
    own_book_trade_.clear();
    own_summary_ = OwnSummary{};
  });
  settle_due_.store(true);  // the loop settles every record of ours before it decides
  _load();
}

// Overlays the stored runtime on a copy of the current state and puts the copy back only when the
// whole file was applied. An error halfway therefore leaves the live state untouched. A file that
// does not exist is normal for a new scope and is not logged; other failures are logged and the
// current state stays.
void ExchangeEngine::_load() {
  ExchangeRuntime runtime;
  fs::path path;
  with_state([&](ExchangeState& st) {
    runtime.state = st;
    runtime.entry_times = entry_times_;
    runtime.last_filter_ai3_key = last_filter_ai3_key_;
    path = runtime_path_;
  });
  if (path.empty()) return;
  try {
    const Json stored = fd::parse_json(fd::read_file_bytes(path));
    // Each returned line is a remark on the stored content and is logged; none of them stops the
    // load.
    for (const auto& line : apply_exchange_runtime_json(stored, runtime)) {
      logger_->warn("{} ({})", line, path.string());
    }
  } catch (const fd::OsError& e) {
    if (!e.not_found()) logger_->warn("Exchange runtime state not read: {}", e.what());
    return;
  } catch (const std::exception& e) {
    logger_->warn("Exchange runtime state unreadable, ignored: {}", e.what());
    return;
  }
  with_state([&](ExchangeState& st) {
    st = runtime.state;
    entry_times_ = runtime.entry_times;
    last_filter_ai3_key_ = runtime.last_filter_ai3_key;
  });
}

void ExchangeEngine::_save() {
  // Taken before the state is copied, not just before the write. Otherwise a thread with an older
  // copy could write after one with a newer copy and put stale state on disk. Callers need not
  // hold lock_.
  std::lock_guard write(runtime_write_lock_);
  ExchangeRuntime runtime;
  fs::path path;
  with_state([&](ExchangeState& st) {
    runtime.state = st;
    runtime.entry_times = entry_times_;
    runtime.last_filter_ai3_key = last_filter_ai3_key_;
    path = runtime_path_;
  });
  if (path.empty()) return;  // nothing is written while unbound
  std::string text = fd::to_json_text(exchange_runtime_json(runtime), fd::kFileJson);
  fd::AtomicWriteOptions options;
  // The stem drops the extension, so runtime.json is written by way of runtime.tmp.
  options.temp_name = path.stem().string() + ".tmp";
  runtime_writer_.write(path, text, options);  // an idle pass writes nothing
}

// The change runs inside with_state() and should stay short; the file write follows outside it.
void ExchangeEngine::update_state(const std::function<void(ExchangeState&)>& change) {
  with_state([&](ExchangeState& st) { change(st); });
  _save();
}

// Forgets plans, answers, the pending entry, alerts and entry times, but leaves enabled,
// position_opened_at and the safety fields alone. An engine that was on therefore stays on, with
// its next analysis due at once.
void ExchangeEngine::clear_experience_memory() {
  with_state([this](ExchangeState& st) {
    st.last_plan = nullptr;
    st.last_ai = Json::object();
    st.last_ai_times = Json::object();
    st.pending.reset();
    st.price_alert.reset();
    // An armed watch carries the answer that armed it.
    st.scalp_trigger = nullptr;
    st.next_analysis_at = 0.0;
    st.mode = mode::IDLE;
    st.message = "AI经验已重置，等待从当前市场重新分析";
    entry_times_.clear();
    intraday_fallback_ = nullptr;
  });
  _save();
}

void ExchangeEngine::retry_analysis_now() {
  std::lock_guard engine(lock_);
  with_state([](ExchangeState& st) {
    // Zero lies before any present clock time, so the analysis counts as due at once. The same
    // value is used for this throughout the controls.
    st.next_analysis_at = 0.0;
    if (st.enabled) st.mode = mode::ANALYZING;
  });
  _save();
}

// Changes memory only; the caller must follow with _save() if the mode is to survive a restart.
// Without next_analysis_at the existing schedule is kept, which pause_after_protection_refusal()
// relies on.
void ExchangeEngine::set_mode(const std::string& mode, const std::string& message,
                              std::optional<double> next_analysis_at) {
  with_state([&](ExchangeState& st) {
    st.mode = mode;
    st.message = message;
    if (next_analysis_at) st.next_analysis_at = *next_analysis_at;
  });
}

// ---------------------------------------------------------------- controls

venues::VenueBook ExchangeEngine::read_book() {
  // Pointer and symbol are copied together and the venue is asked outside with_state(), so a slow
  // reply does not hold up readers of the state.
  auto venue = with_state([&](ExchangeState&) { return std::make_pair(api_, symbol_); });
  // An unbound engine yields an empty book, which looks the same as a flat account. Callers for
  // whom that matters test api() first, as switch_timeframe_profile() does.
  if (!venue.first) return {};
  venues::VenueBook book = venue.first->book(venue.second);
  with_state([&](ExchangeState&) {
    cached_positions_ = book.position_rows;
    cached_orders_ = book.order_rows;
  });
  return book;
}

void ExchangeEngine::reconfigure() {
  std::lock_guard engine(lock_);
  // The user's own orders and positions on the old symbol never hold a rebind
  // back: the engine does not touch them on either binding.
  const auto selected = settings();
  // Asked before anything is torn down, so a refusal leaves the present binding and its state as
  // they were.
  if (const std::string why = rebind_refusal(selected->pure_ai_exchange_account_id, selected->pure_ai_exchange_symbol);
      !why.empty()) {
    throw Error(why);
  }
  unbind();
  // Reset before loading, because _load() overlays the stored file on whatever state is there.
  // unbind() has already emptied runtime_path_, so the blank state cannot be saved over the old
  // binding's file.
  with_state([&](ExchangeState& st) {
    st = ExchangeState();
    entry_times_.clear();
    last_daily_day_.clear();
    bind_error_.clear();
  });
  _load_selected();
}

// All checks come before enabled is set, so any throw on the way leaves the switch as it was. The
// order is: bind if needed, position mode, symbol rules, book, ownership, and only then the state
// change and the save.
void ExchangeEngine::enable() {
  const fd::StopScope bound(workers_.stop_token());  // a control runs on the caller's thread, for this engine
  std::lock_guard engine(lock_);
  if (!api()) _load_selected();  // the venue may be reachable again
  auto parts = with_state([&](ExchangeState&) { return std::make_pair(api_, executor_); });
  if (!parts.first || !parts.second) {
    const std::string why = bind_error();
    throw Error(why.empty() ? "请先在设置中选择并测试交易所账户和品种"
                            : "请先在设置中选择并测试交易所账户和品种（" + why + "）");
  }
  // Trader mode manages one net position; a hedge-mode account could hold a
  // second, opposite position the engine would not see as its own.
  const Json check = parts.first->validate_credentials();
  // Compared in lower case and by substring, since venues word it differently: both "hedge" and
  // "long_short_mode" are refused.
  const std::string position_mode = lower(fd::to_text(fd::field(check, "position_mode")));
  if (position_mode.find("hedge") != std::string::npos ||
      position_mode.find("long_short") != std::string::npos) {
    throw Error("交易所账户为双向持仓模式；交易员模式要求单向持仓，请在交易所改为单向模式后再开启");
  }
  parts.second->refresh_rules();
  const venues::VenueBook book = read_book();
  if (book.position_rows.size() > 1) throw Error("检测到多个方向持仓，要求单向单仓模式");
  const Ownership own = settle_ownership(book, true);
  // True as soon as any part of the position, a live order or an unsettled record is ours. A
  // position shared with the user therefore leads to normal analysis below, and only a purely
  // foreign one makes the engine wait.
  const bool ours = own.view.has_ours() || own.live || own.unsettled;
  with_state([&](ExchangeState& st) {
    st.safety_locked = false;
    // Switching on again is the user's answer to a held brake.
    st.protection_brake = ProtectionBrake{};
    st.enabled = true;
    st.next_analysis_at = 0.0;
    if (book.has_positions() && !ours) {
      st.mode = mode::EXTERNAL_POSITION_WAIT;
      // Foreign orders alone make the engine wait only when nothing is ours and no entry is
      // pending; with either, the engine goes on to analyse.
      st.message = "检测到非本软件管理的同品种持仓；不会平仓、改单或叠加仓位，持仓结束后自动恢复分析";
    } else if (!own.foreign_open.empty() && !ours && !st.pending) {
      st.mode = mode::EXTERNAL_ORDER_WAIT;
      st.message = "检测到非本软件管理或无法可靠归属的挂单；不会撤单或接管，挂单结束后自动恢复分析";
    } else {
      st.mode = mode::ANALYZING;
      st.message = "交易员模式 · 交易所已开启，立即分析";
    }
  });
  _save();
}

// Closes and cancels nothing. The switch goes off before the venue is asked, so a failed book read
// still leaves enabled false in memory.
void ExchangeEngine::disable() {
  std::lock_guard engine(lock_);
  with_state([](ExchangeState& st) {
    st.enabled = false;
    st.scalp_trigger = nullptr;
  });
  venues::VenueBook book;
  if (api()) book = read_book();
  with_state([&](ExchangeState& st) {
    // A position outranks orders: with both on the book the mode is MONITORING_POSITION.
    st.mode = book.has_positions() ? mode::MONITORING_POSITION
              : book.has_orders()  ? mode::MONITORING_ORDER
                                   : mode::IDLE;
    st.message = "智能交易已关闭：已有仓位和挂单保留，交易所服务器端止盈止损继续生效";
  });
  _save();
}

// Settles ownership, closes our share, then reads and settles again, since only the second reading
// shows whether anything of ours is left. The trade's journal entry is finished on that second
// result, not on the executor's answer.
CloseAllResult ExchangeEngine::safe_close(bool disable_engine, std::optional<std::string> close_reason) {
  const fd::StopScope bound(workers_.stop_token());
  std::lock_guard engine(lock_);
  std::shared_ptr<ExchangeExecutor> executor = with_state([&](ExchangeState&) { return executor_; });
  if (!executor) throw Error("交易所执行器未初始化");
  // Copied before enabled is cleared below; cycle_active and stay_on both need the value from
  // before the call.
  const ExchangeState before = status();
  const bool cycle_active = before.enabled || before.pending || before.position_opened_at;
  // An engine that was already off stays off even when disable_engine is false; it then ends in
  // IDLE rather than ANALYZING.
  const bool stay_on = before.enabled && !disable_engine;
  if (disable_engine) with_state([](ExchangeState& st) { st.enabled = false; });
  const std::string reason = close_reason ? *close_reason
                             : disable_engine ? "用户请求安全退出"
                                              : "AI或最长持仓规则结束本笔交易";
  // Only our part closes, by a reduce-only order of our quantity; the user's
  // part of the position and the user's orders stay as they are.
  const Ownership own = settle_ownership(read_book(), true);
  JournalOrders ledger(lifecycle());
  CloseAllResult result = executor->close_ours(reason, ledger, own.view.ours, cycle_active || own.has_orders);
  // Nothing of ours was there to begin with, so a position still on the book belongs to the user
  // and the result says so.
  if (!own.view.has_ours() && !own.has_orders) {
    result.result = Json{{"position_left", "not_ours"}};
  }
  const Ownership after = settle_ownership(read_book(), true);
  Json closed = nullptr;
  // While an order of ours is live or a share of ours remains, the trade is not over. closed then
  // stays null, and no review is started at the end.
  if (!after.live && !after.view.has_ours()) {
    closed = _finish_lifecycle(close_reason ? *close_reason
                               : disable_engine ? "manual_safe_close"
                                                : "ai_or_max_holding_close");
  }
  with_state([&](ExchangeState& st) {
    st.pending.reset();
    st.scalp_trigger = nullptr;
    st.position_opened_at.reset();
    st.next_analysis_at = 0.0;
    if (stay_on) {
      st.enabled = true;
      st.mode = mode::ANALYZING;
      st.message = "本笔交易已结束，智能交易保持开启，立即准备下一轮分析";
    } else {
      st.mode = mode::IDLE;
      st.message = "交易所仓位与挂单已清理，智能交易已人工关闭";
    }
  });
  Json result_json = Json{{"closed", result.closed},
                          {"verified_flat", result.verified_flat},
                          {"reason", result.reason},
                          {"result", result.result},
                          {"orders_canceled", result.orders_canceled}};
  _log("orders", Json{{"event", "safe_close"},
                      {"disable_engine", disable_engine},
                      {"result", result_json},
                      {"lifecycle", closed}});
  _save();
  // A review follows only when this call really finished a trade and the engine goes on trading; a
  // manual shutdown starts none.
  if (!closed.is_null() && stay_on) {
    _review_async(Json{{"source", venue_name()}, {"symbol", symbol()}, {"event", "position_finished"}});
  }
  return result;
}

// Returns a copy, so the caller can read it at leisure, but it may be out of date by the time it
// is used.
ExchangeState ExchangeEngine::status() const {
  return with_state([](const ExchangeState& st) { return st; });
}

// Reads the balance in the settlement currency and refreshes the cached rows through read_book().
// An error from the balance call leaves the cached balance and the message unchanged.
venues::Balance ExchangeEngine::connect() {
  const fd::StopScope bound(workers_.stop_token());
  auto venue = with_state([&](ExchangeState&) {
    return std::make_tuple(api_, symbol_, settlement_currency_);
  });
  const auto& api = std::get<0>(venue);
  if (!api) throw Error("请先配置交易所账户");
  const venues::Balance balance = api->balance(std::get<2>(venue));
  read_book();
  with_state([&](ExchangeState& st) {
    cached_balance_ = balance;
    st.message = "交易所API连接成功：" + std::get<1>(venue) + " / " + std::get<2>(venue);
  });
  return balance;
}

void ExchangeEngine::set_analysis_only(bool enabled) {
  config_->update([&](fd::Config& c) { c.analysis_only = enabled; });
  with_state([&](ExchangeState& st) {
    // An armed watch could still lead to an entry, so it is dropped when only analysis is wanted.
    if (enabled) st.scalp_trigger = nullptr;
    st.next_analysis_at = 0.0;
  });
  _save();
}

// Refuses while anything is on the book, the user's own orders and positions included, which is
// stricter than reconfigure(). The caller's on/off switch is carried over; plans, alerts and
// answers are not.
void ExchangeEngine::switch_timeframe_profile(const std::string& profile) {
  std::lock_guard engine(lock_);
  if (api()) {
    const venues::VenueBook book = read_book();
    if (book.has_positions() || book.has_orders() || status().pending) {
      throw Error("交易所仍有持仓或挂单，请先结束该笔交易再切换时间框架");
    }
  } else if (status().pending) {
    throw Error("交易所仍有持仓或挂单，请先结束该笔交易再切换时间框架");
  }
  const bool enabled = status().enabled;
  // Must run before the profile changes: runtime_path_ still names the old time frame's file, and
  // the state is wiped just below.
  _save();
  config_->update([&](fd::Config& c) { c.pure_ai_timeframe_profile = profile; });
  std::optional<Json> account;
  const std::string id = account_id();
  if (!id.empty()) account = accounts_->get(id, true);
  // Cleared first so that _load(), called through bind_profile_scope(), does not overlay the new
  // file on the old time frame's state.
  with_state([&](ExchangeState& st) {
    st = ExchangeState();
    st.enabled = enabled;
    entry_times_.clear();
    last_daily_day_.clear();
  });
  if (account) bind_profile_scope(*account);
  const std::string name = profile_row(key_of(*settings())).name;
  // Repeats part of the reset on purpose: the load may have brought back an old plan, a pending
  // entry or a different enabled value from the new time frame's file, and these must not win over
  // the switch.
  with_state([&](ExchangeState& st) {
    st.enabled = enabled;
    st.last_plan = nullptr;
    st.price_alert.reset();
    st.scalp_trigger = nullptr;
    st.pending.reset();
    st.last_ai = Json::object();
    st.last_ai_times = Json::object();
    st.next_analysis_at = 0.0;
    st.mode = enabled ? mode::ANALYZING : mode::IDLE;
    st.message = "已切换为" + name + "，上一时间框架策略已清除，将重新分析";
  });
  _save();
}

void ExchangeEngine::apply_frequency_change() {
  std::lock_guard engine(lock_);
  const ExchangeState current = status();
  // A frequency change must not disturb a trade in progress, so nothing happens while an entry is
  // pending, a watch is armed or a position is open. The new setting then applies from the next
  // analysis on.
  if (!current.enabled || current.pending || !current.scalp_trigger.is_null() ||
      current.position_opened_at) {
    return;
  }
  const std::string label =
      fd::to_text(fd::field(fd::field(exchange_profile(*settings()), "trade_frequency"), "label"));
  with_state([&](ExchangeState& st) {
    st.price_alert.reset();
    st.next_analysis_at = 0.0;
    st.mode = mode::ANALYZING;
    st.message = "交易频率已切换为" + label + "，正在按当前时间框架重新分析";
  });
  _save();
}

// ---------------------------------------------------------------- small operations

bool ExchangeEngine::_rules_protection_enabled() const {
  return settings()->pure_ai_rule_protection_enabled;
}

std::string ExchangeEngine::profile_key() const { return key_of(*settings()); }

// Collects the raw settings only; the time frame's own thresholds are worked in later by
// _validate_plan_rules().
rules::ExecutionGates ExchangeEngine::_execution_gates(const fd::Config& s, double market_min_confidence) {
  rules::ExecutionGates gates;
  gates.market_min_confidence = market_min_confidence;
  gates.pending_min_confidence = s.pure_ai_pending_min_confidence;
  gates.stop_min_confidence = s.pure_ai_stop_min_confidence;
  gates.profile_min_confidence = 0.0;
  gates.minimum_reward_risk = s.pure_ai_min_reward_risk;
  gates.maker_fee_pct = s.pure_ai_exchange_maker_fee_pct;
  gates.taker_fee_pct = s.pure_ai_exchange_taker_fee_pct;
  return gates;
}

fd::Decimal ExchangeEngine::_validate_plan_rules(const rules::TradePlan& plan,
                                                 const rules::ExecutionGates& gates) const {
  // With rule protection off, no threshold is checked and zero is returned, so a zero here is no
  // measure of the plan's quality.
  if (!_rules_protection_enabled()) return fd::Decimal(0);
  // A missing stop threshold falls back to the pending one: with pending 60 and no stop value, 60
  // is passed for both. The result replaces the three thresholds in a copy, and the caller's gates
  // stay unchanged.
  const rules::ProfileThresholds effective = rules::effective_profile_thresholds(
      profile_key(), Json(gates.market_min_confidence), Json(gates.pending_min_confidence),
      gates.stop_min_confidence ? Json(*gates.stop_min_confidence) : Json(gates.pending_min_confidence));
  rules::ExecutionGates adjusted = gates;
  adjusted.market_min_confidence = effective.market;
  adjusted.pending_min_confidence = effective.pending;
  adjusted.stop_min_confidence = effective.stop;
  return rules::validate_execution_thresholds(plan, adjusted);
}

// Joins time frame, frequency, account and symbol with bars, as in "short|...|...|BTCUSDT". Take
// it before an analysis starts and hand it to _discard_stale_analysis() when the answer arrives.
// Frequency is normalized and the symbol put in upper case, so spelling alone does not make an
// answer stale.
std::string ExchangeEngine::_analysis_policy_signature() const {
  const auto s = settings();
  return key_of(*s) + "|" + rules::normalize_trade_frequency(Json(s->pure_ai_trade_frequency)) + "|" +
         account_id() + "|" + fd::ascii_upper(symbol());
}

// On true the answer belongs to settings that no longer hold, and the caller must drop it; the
// state is already cleared and a new analysis is due.
bool ExchangeEngine::_discard_stale_analysis(const std::string& signature) {
  if (signature == _analysis_policy_signature()) return false;
  with_state([](ExchangeState& st) {
    st.last_plan = nullptr;
    st.price_alert.reset();
    st.scalp_trigger = nullptr;
    st.mode = mode::ANALYZING;
    st.next_analysis_at = 0.0;
    st.message = "分析期间设置已改变，旧计划已丢弃，正在按新时间框架和交易频率重新分析";
  });
  _save();
  return true;
}

int ExchangeEngine::_safety_retry_minutes() const { return profile_key() == "short" ? 10 : 30; }

bool ExchangeEngine::_multi_enabled() const { return settings()->pure_ai_multi_position_enabled; }

int ExchangeEngine::_max_positions() const {
  // Clamped as long long before the cast, so an oversized setting cannot wrap: 0 gives 1, 9 gives
  // 5.
  return static_cast<int>(std::clamp<long long>(settings()->pure_ai_max_positions, 1, 5));
}


// Finishes the journal entry, counts the refusal, then locks new entries for the retry time. On
// the short time frame that is 10 minutes, so next_analysis_at becomes now + 600 seconds. enabled
// is not touched, so the engine resumes by itself unless the brake holds.
void ExchangeEngine::pause_after_protection_refusal(const std::string& error, const std::string& event) {
  const int r = _safety_retry_minutes();
  const double now = clock_.now();
  const std::string why = scrub_venue_text(error);
  // The round trip is closed with its fills at the venue, so the entry cap
  // and the reviews count it.
  const Json closed = _finish_lifecycle("protection_failed_emergency_close", Json{{"error", why}});
  const bool held = count_protection_refusal(why);
  with_state([&](ExchangeState& x) {
    x.pending.reset();
    x.position_opened_at.reset();
    x.scalp_trigger = nullptr;
    x.safety_locked = true;
    x.mode = mode::SAFETY_WAIT;
    x.next_analysis_at = now + r * 60.0;
    x.message = fmt::format(
        "交易所未接受止损止盈保护单，已紧急平仓；安全暂停{}分钟，期间不新开仓，之后自动自检并重新分析，智能交易保持开启。原因：{}",
        r, why);
  });
  // Comes after the general message so that the brake's text replaces it; the schedule set above
  // is kept.
  if (held) set_mode(mode::SAFETY_WAIT, brake_message());
  logger_->warn("Exchange protection refused, position closed; new entries paused for {} minutes: {}", r, why);
  _log("orders", Json{{"event", event}, {"error", why}, {"pause_minutes", r}, {"lifecycle", closed},
                      {"entries_held", held}});
  _save();
}

Json ExchangeEngine::_position_for_side(const Json& positions, const std::string& side) const {
  return _position_for_side(venues::read_positions(positions), side).row;
}

// Exactly one row must match, else it throws rather than guess which position is meant. A given
// side skips empty rows and other sides; an empty side accepts every row. With one LONG and one
// SHORT row, "long" finds the first, while "" matches two and throws.
venues::VenuePosition ExchangeEngine::_position_for_side(const std::vector<venues::VenuePosition>& positions,
                                                         const std::string& side) const {
  const std::string wanted = fd::ascii_upper(fd::trim(side));
  const venues::VenuePosition* found = nullptr;
  std::size_t matches = 0;
  for (const venues::VenuePosition& position : positions) {
    if (!wanted.empty() && (position.amount.is_zero() || position.side != wanted)) continue;
    found = &position;
    ++matches;
  }
  if (matches != 1) {
    throw ExchangeAPIError("交易所持仓归属无法唯一确认，已暂停该操作以避免影响外部持仓");
  }
  return *found;
}

rules::TradePlan ExchangeEngine::_pending_plan_from_position(const Json& positions) const {
  return _pending_plan_from_position(venues::read_positions(positions));
}

// The plan is priced at the position's mark, else its last price, else zero. With no pending entry
// the side is empty, so the book must hold a single row.
rules::TradePlan ExchangeEngine::_pending_plan_from_position(
    const std::vector<venues::VenuePosition>& positions) const {
  const ExchangeState st = status();
  const Json plan = st.pending ? st.pending->plan : Json(nullptr);
  const std::string side = plan.is_object() ? fd::ascii_upper(text_of(plan, {"side"})) : "";
  const venues::VenuePosition position = _position_for_side(positions, side);
  return rules::parse_trade_plan(plan, position.mark_or_last().value_or(fd::Decimal(0)), true);
}

// An empty array means there was nothing to cancel. st.pending is left as it is; clearing it is up
// to the caller.
Json ExchangeEngine::_cancel_pending_entries() {
  auto executor = with_state([&](ExchangeState&) { return executor_; });
  if (!executor || !status().pending) return Json::array();
  JournalOrders ledger(lifecycle());
  return executor->cancel_pending_entries(ledger);
}

bool ExchangeEngine::_active() const {
  return active_mode_of(root_) == "pure_ai" && settings()->pure_ai_venue == "exchange";
}

bool ExchangeEngine::_in_trading_session() const {
  const auto s = settings();
  if (!s->time_constraints_enabled) return true;
  const double now = clock_.now();
  std::string symbol = this->symbol();
  if (symbol.empty()) symbol = s->trading_symbol;
  bool weekend = false;
  if (s->weekend_filter_enabled) {
    bool around_the_clock = false;
    // An instrument that cannot be classified counts as not trading around the clock, so the
    // weekend lock applies to it.
    try {
      around_the_clock = fd::instrument_context(symbol).is_24x7_candidate;
    } catch (const std::exception&) {
    }
    weekend = !around_the_clock;
  }
  if (weekend && fd::traditional_weekend_locked(now)) return false;
  const int start = static_cast<int>(s->trading_start_hour_beijing);
  const int end = static_cast<int>(s->trading_end_hour_beijing);
  if (start == end) return false;  // an empty window, not an always-open one
  return fd::hour_window_open(now, start, end);
}

// Uses the same symbol fallback and weekend rule as _in_trading_session(), and the two must stay
// in step, or the engine would wake at a time that is still closed. It does not look at
// time_constraints_enabled.
double ExchangeEngine::_next_session_start() const {
  const auto s = settings();
  std::string symbol = this->symbol();
  if (symbol.empty()) symbol = s->trading_symbol;
  bool weekend = false;
  if (s->weekend_filter_enabled) {
    try {
      weekend = !fd::instrument_context(symbol).is_24x7_candidate;
    } catch (const std::exception&) {
      weekend = true;
    }
  }
  return fd::next_allowed_session_time(clock_.now(), static_cast<int>(s->trading_start_hour_beijing),
                                       static_cast<int>(s->trading_end_hour_beijing), weekend);
}

// ---------------------------------------------------------------- accessors

#define QV_STATE_GETTER(type, name, member)        \
  type ExchangeEngine::name() const {              \
    std::lock_guard guard(state_mutex_);           \
    return member;                                 \
  }
// Each getter returns a copy made under state_mutex_, and a copied shared_ptr keeps its object
// alive through a rebind. Two getters called in turn may see two different bindings, so values
// that belong together should be read in one with_state() call, as enable() does with api_ and
// executor_.
QV_STATE_GETTER(bool, bound, api_ != nullptr)
QV_STATE_GETTER(std::string, symbol, symbol_)
QV_STATE_GETTER(std::string, account_id, account_id_)
QV_STATE_GETTER(std::string, settlement_currency, settlement_currency_)
QV_STATE_GETTER(fs::path, account_log, account_log_)
QV_STATE_GETTER(fs::path, account_data, account_data_)
QV_STATE_GETTER(fs::path, runtime_path, runtime_path_)
QV_STATE_GETTER(std::vector<double>, entry_times, entry_times_)
QV_STATE_GETTER(Json, cached_positions, cached_positions_)
QV_STATE_GETTER(Json, cached_orders, cached_orders_)
QV_STATE_GETTER(std::optional<venues::Balance>, cached_balance, cached_balance_)
QV_STATE_GETTER(std::string, bind_error, bind_error_)
QV_STATE_GETTER(std::shared_ptr<rules::TradeLifecycleJournal>, lifecycle, lifecycle_)
QV_STATE_GETTER(std::shared_ptr<fd::TopicMemory>, topic_memory, topic_memory_)
QV_STATE_GETTER(std::shared_ptr<ExchangeExecutor>, executor, executor_)
QV_STATE_GETTER(std::shared_ptr<venues::ExchangeAPI>, api, api_)
#undef QV_STATE_GETTER

}  // namespace qv::exchange
