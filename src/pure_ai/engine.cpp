/*
 * Runs one trader engine from construction to shutdown and ties its files to the MT5 account in
 * use. The loop thread rests, checks that its mode owns the account, reads the bridge, binds the
 * scope and hands the account state to supervision. A scope is the symbol, account and profile
 * together: binding a new one saves the old state, swaps folders and helper objects, then loads
 * the new runtime.json. Shared fields are read and written under a short state mutex, while the
 * engine lock serialises bindings and the runtime write lock orders saves. The rest are helpers
 * for these steps: origin views of the bridge's counts, the trading window, plan thresholds and
 * the price alert.
 */
#include "pure_ai/engine.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <thread>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include "foundation/ai_client.h"
#include "foundation/atomic_file.h"
#include "foundation/errors.h"
#include "foundation/http_client.h"
#include "foundation/knowledge_base.h"
#include "foundation/scope.h"
#include "foundation/text.h"
#include "foundation/topic_memory.h"
#include "foundation/trading_clock.h"
#include "foundation/values.h"
#include "hybrid/hybrid_frequency.h"
#include "pure_ai/profiles.h"
#include "pure_ai/trader_logs.h"
#include "rules/plan_gates.h"
#include "rules/trade_lifecycle.h"
#include "venues/delta.h"
#include "venues/event_context.h"
#include "venues/intraday_focus.h"
#include "venues/mt5_bridge.h"

namespace qv::pure_ai {
namespace fs = std::filesystem;
using foundation::Error;
using venues::AccountState;

namespace {

constexpr const char* kFocusSource = "MT5 Broker";
// The state files carried over into a scope's own data folder when it is first claimed; role logs
// are copied separately, as trees.
constexpr const char* kLegacyFiles[] = {"runtime.json", "latest_ai3.json", "ai3_topic_memory.json"};

// The result is never null, so the engine logs without checking: the given logger wins, then the
// registered one, then one that drops every line.
std::shared_ptr<spdlog::logger> pick_logger(std::shared_ptr<spdlog::logger> given) {
  if (given) return given;
  if (auto shared = spdlog::get("pelloravine")) return shared;
  return std::make_shared<spdlog::logger>("pure-ai-silent");  // no sinks
}

// A temporary name of runtime.json per thread and call.
std::string runtime_temp_name(const fs::path& target) {
  std::string hex = venues::random_uuid_text();
  hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
  // For runtime.json this gives ".runtime.json.<thread hash>.<uuid without dashes>.tmp", so two
  // writers do not share a temporary file.
  return fmt::format(".{}.{}.{}.tmp", target.filename().string(),
                     std::hash<std::thread::id>{}(std::this_thread::get_id()), hex);
}

// `readable` tells a missing, broken or non-object file apart from one that names another mode.
// The callers differ on it: _load takes an unreadable file as "pure_ai", _is_active_mode takes it
// as not active.
std::string active_mode_of(const fs::path& root, bool& readable) {
  readable = false;
  try {
    const Json doc = foundation::read_json_file(root / "data" / "active_mode.json");
    if (!doc.is_object()) return "";
    readable = true;
    return foundation::to_text(foundation::field(doc, "active_mode"));
  } catch (const std::exception&) {
    return "";
  }
}

Json zero_view() { return Json{{"positions", 0}, {"orders", 0}}; }

// The trader's own view: the service counts hybrid-tagged trades inside pure_ai,
// so they are taken out of the counts; they belong to the hybrid executor.
Json own_view(const Json& pure) {
  Json view = pure.is_object() ? pure : Json::object();
  const Json& hybrid = foundation::field(view, "hybrid");
  if (hybrid.is_object()) {
    for (const char* key : {"positions", "orders"}) {
      const long long all = foundation::whole_or(foundation::field(view, key), 0);
      const long long tagged = foundation::whole_or(foundation::field(hybrid, key), 0);
      // Three positions with one tagged hybrid leave 2. If the tagged count is the larger, the
      // result stops at 0 instead of going negative.
      view[key] = std::max<long long>(0, all - tagged);
    }
  }
  return view;
}

}  // namespace

// Everything a binding needs, worked out from the settings and one account. `identity` is what
// bindings are compared by; `profileless` points at the pure_mt5 folders without a profile level,
// which serve only as a source for copies.
struct PureAIEngine::Scope {
  std::string symbol_key;
  std::string account_key;
  std::string profile;
  std::string identity;
  foundation::ScopePaths paths;
  foundation::ScopePaths profileless;
};

ScopeAccount ScopeAccount::of(const AccountState& account) {
  return ScopeAccount{account.online, account.login, account.server};
}

ScopeAccount ScopeAccount::of(const foundation::RememberedMt5Account& account) {
  return ScopeAccount{account.online, account.login, account.server};
}

// ---------------------------------------------------------------- construction

PureAIEngine::PureAIEngine(EngineOptions options)
    : config_(std::move(options.config)),
      logger_(pick_logger(std::move(options.logger))),
      clock_(options.clock ? *options.clock : foundation::system_clock()),
      pass_interval_seconds_(options.pass_interval_seconds),
      workers_(logger_) {
  // Must come first: settings() on the next line dereferences config_.
  if (!config_) throw foundation::ValueError("交易员引擎缺少设置对象");
  const auto s = settings();
  // The root is two levels above the provider settings file, so R/x/provider.json gives R. Every
  // data and log path of the engine hangs from it.
  root_ = s->provider_config.parent_path().parent_path();
  preferences_ = options.preferences ? std::move(options.preferences)
                                     : std::make_shared<foundation::KnowledgeBase>(root_, clock_);
  bridge_ = options.bridge ? std::move(options.bridge) : std::make_shared<venues::Mt5Bridge>(clock_);
  process_ = options.process ? std::move(options.process) : foundation::default_process_control();
  http_ = options.http ? std::move(options.http) : foundation::make_http_client();
  ai_ = std::make_unique<foundation::AiClient>(
      s->provider_config, options.protector ? *options.protector : foundation::default_protector(),
      options.provider_env);

  // Any value other than "hybrid", an empty one included, selects the MT5 trader; case and
  // surrounding spaces do not matter.
  scope_mode_ = foundation::ascii_lower(foundation::trim(options.scope_mode)) == "hybrid"
                    ? "hybrid"
                    : "pure_mt5";
  legacy_data_root_ = root_ / "data" / "pure_ai";
  legacy_log_root_ = root_ / "log_mode2";
  if (scope_mode_ == "hybrid") {
    // No account is known yet, so the hybrid executor starts in an "unbound" folder until
    // _activate_scope moves it to the account's own.
    const foundation::ScopePaths initial(
        root_, "hybrid", s->trading_symbol, "unbound",
        hybrid::normalize_hybrid_frequency(Json(s->hybrid_trade_frequency)));
    data_root_ = initial.data_root();
    log_root_ = initial.log_root();
  } else {
    data_root_ = legacy_data_root_;
    log_root_ = legacy_log_root_;
  }
  intraday_focus_ =
      std::make_shared<venues::IntradayFocus>(log_root_, s->trading_symbol, kFocusSource, clock_);
  delta_ = venues::delta_feed_for(s->trading_symbol, http_, clock_);
  fs::create_directories(data_root_);
  for (auto category : ROLE_LOG_CATEGORIES) fs::create_directories(log_root_ / category);
  runtime_path_ = data_root_ / "runtime.json";
  feedback_path_ = data_root_ / "latest_ai3.json";
  topic_memory_ = std::make_shared<foundation::TopicMemory>(data_root_ / "ai3_topic_memory.json");
  lifecycle_ = std::make_shared<rules::TradeLifecycleJournal>(
      data_root_, log_root_, clock_, rules::JournalOptions{logger_});
  event_context_ = std::make_unique<venues::EventContext>(
      root_ / "data" / "economic_calendar_cache.json", http_, clock_);

  // Show the last account's state before MT5 runs.
  if (auto remembered = foundation::remembered_mt5_account(root_)) {
    _activate_scope(ScopeAccount::of(*remembered));
  }
  // Started last, because the loop uses every member set up above. With start_loop false no pass
  // runs until someone calls _loop_pass.
  if (options.start_loop) workers_.start("pure-ai-engine", [this] { loop(); });
}

PureAIEngine::~PureAIEngine() { stop(); }

void PureAIEngine::stop() {
  running_.store(false);
  {
    // Taking the mutex after clearing the flag closes a gap: a loop that has just tested the flag
    // holds this mutex until it really sleeps, so the notify below reaches it. Without this,
    // stop() could wait out a whole pause.
    std::lock_guard guard(wake_mutex_);
  }
  wake_.notify_all();
  // Comes after the wake-up, since joining first would wait for a loop thread that is still
  // resting.
  workers_.stop();
}

// ---------------------------------------------------------------- loop

void PureAIEngine::loop() {
  // The pause comes before the pass, so the very first pass also waits. With an interval of 2.0
  // the pauses are 2 seconds for kNormal, 1 for kShort and none for kNone.
  while (running_.load()) {
    // After a stop move or a close the next pass starts at once; after a
    // safety lock it comes in half the usual pause.
    const double pause = last_pause_ == PassPause::kNone    ? 0.0
                         : last_pause_ == PassPause::kShort ? pass_interval_seconds_ / 2.0
                                                            : pass_interval_seconds_;
    if (pause > 0.0) {
      std::unique_lock wait(wake_mutex_);
      // Waits in real time, not on clock_, and the predicate sends a spurious wake-up back to
      // sleep.
      wake_.wait_for(wait, std::chrono::duration<double>(pause), [this] { return !running_.load(); });
    }
    if (!running_.load()) break;
    try {
      _loop_pass();
    } catch (const std::exception& e) {
      // Reached when the failure handling of a pass itself throws, or the mode check does.
      // Catching it here keeps the loop thread alive for the next pass.
      logger_->error("Pure AI loop pass failed: {}", e.what());
    }
  }
}

void PureAIEngine::_loop_pass() {
  // Reset before anything can return or throw. A kNone left from the previous pass would otherwise
  // make an inactive or failing engine spin without a pause.
  last_pause_ = PassPause::kNormal;
  if (!_is_active_mode()) return;  // another mode owns the account
  try {
    const AccountState account = bridge_->read_state();
    if (account.online) {
      // Only online reads are kept, so last_account() still gives the last good one while the
      // bridge is down.
      with_state([&](PureAIState&) { last_account_ = account; });
      _activate_scope(ScopeAccount::of(account));
    }
    // Runs for an offline account too; only the binding above is skipped then.
    last_pause_ = supervise_pass(account);
    lifecycle()->flush();
  } catch (const std::exception& e) {
    try {
      // Flushed on the failure path as well, so samples gathered before the error are not held
      // back. A failing flush is only logged, and the original error still reaches _pass_failure.
      lifecycle()->flush();
    } catch (const std::exception& flush_error) {
      logger_->warn("Pure AI trade record sample not written: {}", flush_error.what());
    }
    _pass_failure(e);
  }
}

// The due analysis of a flat engine (and of analysis-only); its failures go
// to the loop's back-off.
void PureAIEngine::flat_due_analysis(const AccountState& account, bool in_session) {
  if (!in_session) return;
  const PureAIState current = status();
  // A waiting engine leaves SESSION_WAIT only once its due time has come. The zero written below
  // makes the analysis due at once, but the check after it still requires the engine to be
  // enabled.
  if (current.mode == mode::SESSION_WAIT && current.next_analysis_at <= clock_.now()) {
    with_state([&](PureAIState& st) {
      st.mode = mode::ANALYZING;
      st.message = "交易时段已开始，准备分析";
      st.next_analysis_at = 0.0;
    });
  }
  // The status is read again because the step above may just have changed next_analysis_at.
  if (status().enabled && status().next_analysis_at <= clock_.now()) _analyze(account);
}

// ---------------------------------------------------------------- views

Json PureAIEngine::_pure_state(const AccountState& account) {
  return account.pure_ai.raw.is_object() ? account.pure_ai.raw : Json::object();
}

Json PureAIEngine::_hybrid_pure_state(const AccountState& account) {
  const Json& hybrid = foundation::field(account.pure_ai.raw, "hybrid");
  // A bridge that reports no hybrid part counts as holding no hybrid trades, rather than failing
  // the caller.
  return hybrid.is_object() ? hybrid : zero_view();
}

Json PureAIEngine::_state_for_origin(const AccountState& account, const std::string& origin) {
  if (origin == "hybrid") return _hybrid_pure_state(account);
  return own_view(_pure_state(account));
}

Json PureAIEngine::_ack_state_for_origin(const venues::BridgeAck& ack, const std::string& origin) {
  // An acknowledgement without a view reads as zero trades, so a zero here does not prove that the
  // account is flat.
  if (!ack.pure_ai || !ack.pure_ai->raw.is_object()) return zero_view();
  if (origin == "hybrid") {
    const Json& hybrid = foundation::field(ack.pure_ai->raw, "hybrid");
    return hybrid.is_object() ? hybrid : zero_view();
  }
  return own_view(ack.pure_ai->raw);
}

bool PureAIEngine::_ack_unclear(const venues::BridgeAck& ack) {
  return !foundation::field(ack.raw, "success").is_boolean();
}

std::pair<long long, long long> PureAIEngine::own_counts(const Json& view) {
  return {foundation::whole_or(foundation::field(view, "positions"), 0),
          foundation::whole_or(foundation::field(view, "orders"), 0)};
}

// Reads first and checks the time afterwards, so there is at least one read and one more at the
// limit. With a 30 second limit and 0.5 second polls that is about 61 reads if each returns at
// once. The monotonic clock keeps wall-clock changes out of the wait.
AccountState PureAIEngine::_wait_bridge() {
  const double start = clock_.monotonic();
  while (true) {
    AccountState state = bridge_->read_state();
    if (state.online) return state;
    if (clock_.monotonic() - start >= kBridgeWaitSeconds) throw Error("MT5桥接未上线");
    clock_.sleep(kBridgePollSeconds);
  }
}

void PureAIEngine::_open_mt5() {
  const foundation::StopScope bound(workers_.stop_token());
  const fs::path program = settings()->mt5_executable;
  std::error_code ec;
  // The error_code overload turns a failed lookup into "not a regular file", so the caller gets
  // the one Chinese error below instead of a filesystem exception.
  if (program.empty() || !fs::is_regular_file(program, ec)) {
    throw foundation::OsError(
        fmt::format("MT5终端程序不存在：{}", program.empty() ? "（未设置）" : program.string()),
        ENOENT);
  }
  // False means the terminal was started moments ago, which is no failure; the caller goes on to
  // wait for the bridge as usual.
  if (!process_->start(program)) {
    logger_->info("MT5 terminal start skipped: started moments ago ({})", program.string());
  }
}

// Falls back to the ordinary read when the fresh one is offline. The result can still be offline,
// so callers have to check it.
AccountState PureAIEngine::fresh_state() {
  AccountState fresh = bridge_->read_fresh_state();
  return fresh.online ? fresh : bridge_->read_state();
}

// ---------------------------------------------------------------- scope binding

PureAIEngine::Scope PureAIEngine::scope_for(const ScopeAccount& account) const {
  const auto s = settings();
  std::string profile;
  if (scope_mode_ == "hybrid") {
    // The hybrid executor has no timeframe profile; its trade frequency takes that place, so
    // changing the frequency changes the identity and the folders.
    profile = hybrid::normalize_hybrid_frequency(Json(s->hybrid_trade_frequency));
  } else {
    profile = foundation::trim(s->pure_ai_timeframe_profile);
    if (profile.empty()) profile = "short";
  }
  const std::string account_key = foundation::mt5_account_key(account.login, account.server);
  foundation::ScopePaths paths(root_, scope_mode_, s->trading_symbol, account_key, profile);
  // Always under "pure_mt5", whatever the scope mode; only the pure_mt5 branch of _activate_scope
  // reads from it.
  foundation::ScopePaths profileless(root_, "pure_mt5", s->trading_symbol, account_key);
  const std::string symbol_key = paths.symbol_key();
  return Scope{symbol_key, account_key, profile,
               symbol_key + "|" + account_key + "|" + profile, std::move(paths),
               std::move(profileless)};
}

void PureAIEngine::_activate_scope(const ScopeAccount& account) {
  // Without a login there is no account to name a folder after, so the present binding stays as it
  // is.
  if (!account.online || foundation::trim(account.login).empty()) return;
  // The remembered account is rewritten only when it changed or went missing:
  // every loop pass binds, and a second synced write per pass would double its cost.
  const std::string remembered = foundation::trim(account.login) + "\n" + foundation::trim(account.server);
  std::error_code ec;
  if (with_state([&](PureAIState&) { return remembered_account_; }) != remembered ||
      !fs::exists(root_ / "data" / "last_mt5_account.json", ec)) {
    foundation::remember_mt5_account(root_, account.login, account.server);
    // Noted only after the file was written: if that write throws, the next binding tries again.
    with_state([&](PureAIState&) { remembered_account_ = remembered; });
  }
  if (scope_identity() == scope_for(account).identity) return;  // the common case takes no lock

  std::lock_guard engine(lock_);
  // Computed again under the lock: a control may have changed the symbol or the
  // profile meanwhile, and a binding must follow the settings as they are now.
  const Scope scope = scope_for(account);
  // Another thread may have finished this same binding while this one waited for the lock.
  if (scope_identity() == scope.identity) return;
  // Has to run before bind_folders, which changes runtime_path_ and clears the state. On the first
  // binding the identity is empty and there is nothing to save.
  if (!scope_identity().empty()) _save();
  scope.paths.ensure();
  const fs::path data_root = scope.paths.data_root();
  const fs::path log_root = scope.paths.log_root();
  if (scope_mode_ == "pure_mt5") {
    // The claim is keyed by symbol and account with the profile as its holder, so the profileless
    // files go to the profile that obtains it and not to each one in turn.
    if (foundation::claim_legacy_scope(
            root_, "pure_mt5_profile_" + scope.symbol_key + "_" + scope.account_key,
            scope.profile)) {
      foundation::copy_legacy_tree_once(scope.profileless.log_root(), log_root);
      for (const char* name : kLegacyFiles) {
        foundation::copy_legacy_file_once(scope.profileless.data_root() / name, data_root / name);
      }
    }
    // The asset is tested first, so another symbol never even attempts the claim on the old shared
    // folders.
    if (foundation::base_asset(settings()->trading_symbol) == "XAU" &&
        foundation::claim_legacy_scope(root_, "pure_mt5", scope.identity)) {
      for (auto category : ROLE_LOG_CATEGORIES) {
        foundation::copy_legacy_tree_once(legacy_log_root_ / category, log_root / category);
      }
      for (const char* name : kLegacyFiles) {
        foundation::copy_legacy_file_once(legacy_data_root_ / name, data_root / name);
      }
    }
  }
  bind_folders(data_root, log_root);
  // Set only once the folders are bound. If anything above throws, the old identity stays and the
  // next call binds again.
  with_state([&](PureAIState& st) { scope_identity_ = scope.identity; (void)st; });
  // Reads from the runtime_path_ that bind_folders has just set, into the state it has just
  // emptied.
  _load();
  try {
    _restore_trade_events();
  } catch (const std::exception& e) {
    logger_->warn("Pure AI trade events not restored: {}", e.what());
  }
  // Applies the stricter mode test to the flag just loaded, so a binding never leaves an engine
  // enabled that does not own the account.
  if (!_is_active_mode()) with_state([](PureAIState& st) { st.enabled = false; });
  const auto source = foundation::order_flow_context(settings()->trading_symbol);
  logger_->info("Pure AI scope selected symbol={} account={} order_flow={}",
                settings()->trading_symbol, scope.account_key, source.source);
}

void PureAIEngine::bind_folders(const fs::path& data_root, const fs::path& log_root) {
  const auto s = settings();
  for (auto category : ROLE_LOG_CATEGORIES) fs::create_directories(log_root / category);
  // New objects are built first and swapped in whole, so a reader on another
  // thread holds either the old scope's object or the new one.
  auto topic_memory = std::make_shared<foundation::TopicMemory>(data_root / "ai3_topic_memory.json");
  auto focus = std::make_shared<venues::IntradayFocus>(log_root, s->trading_symbol, kFocusSource, clock_);
  std::shared_ptr<venues::DeltaFeed> delta = venues::delta_feed_for(s->trading_symbol, http_, clock_);
  // The journal is pointed at the new folders in place, unlike the objects swapped below, so
  // pointers handed out earlier stay valid and follow the new scope.
  lifecycle()->rebind(data_root, log_root);
  // Paths, objects and the emptied state change under one lock, so no reader can pair the new
  // folder with the old account's plan.
  with_state([&](PureAIState& st) {
    data_root_ = data_root;
    log_root_ = log_root;
    runtime_path_ = data_root / "runtime.json";
    feedback_path_ = data_root / "latest_ai3.json";
    topic_memory_ = std::move(topic_memory);
    intraday_focus_ = std::move(focus);
    intraday_fallback_ = nullptr;
    delta_ = std::move(delta);
    // Nothing of the previous account's plan, alert or lock may carry over; _load then fills in
    // what the new scope stored.
    st = PureAIState();
    entry_times_.clear();
    recent_pending_lifecycle_ = Json::array();
    last_feedback_used_.clear();
    session_has_analysis_ = false;
    last_daily_day_.clear();
  });
}

// ---------------------------------------------------------------- persistence

RuntimeRecord PureAIEngine::_runtime_record(fs::path& path) {
  RuntimeRecord record;
  with_state([&](PureAIState& st) {
    record.state = st;
    record.entry_times = entry_times_;
    record.recent_pending_lifecycle = recent_pending_lifecycle_;
    record.last_filter_ai3_key = last_filter_ai3_key_;
    // Copied together with the state, so a record cannot land in the folder of a scope bound a
    // moment later.
    path = runtime_path_;
  });
  return record;
}

void PureAIEngine::_save() {
  // Held from the copy to the write: saves land in the order their copies were
  // taken, so an older copy can never overwrite a newer state.
  std::lock_guard write(runtime_write_lock_);
  fs::path path;
  RuntimeRecord record = _runtime_record(path);
  const std::string text = foundation::to_json_text(runtime_json(record), foundation::kFileJson);
  foundation::AtomicWriteOptions options;
  options.temp_name = runtime_temp_name(path);
  runtime_writer_.write(path, text, options);  // an idle pass writes nothing
}

void PureAIEngine::_load() {
  fs::path path;
  // Starts from the state in memory, so when the file is missing or unreadable that state goes
  // through the enabled check below unchanged.
  RuntimeRecord record = _runtime_record(path);
  try {
    const Json stored = foundation::parse_json(foundation::read_file_bytes(path));
    const auto refused = apply_runtime_json(stored, record);
    for (const auto& line : refused) logger_->warn("{} ({})", line, path.string());
    // Text that parses but is no object holds no state. It is moved aside before a later save
    // writes to the same path.
    if (!stored.is_object()) foundation::set_aside_unreadable(path, clock_.now());
  } catch (const foundation::JsonDecodeError& e) {
    logger_->warn("Runtime state unreadable, moved aside: {} ({})", path.string(), e.what());
    try {
      foundation::set_aside_unreadable(path, clock_.now());
    } catch (const std::exception& aside) {
      logger_->warn("Runtime state could not be moved aside: {}", aside.what());
    }
  } catch (const foundation::OsError& e) {
    // A missing file is normal for a scope bound for the first time, so it gets no warning.
    if (!e.not_found()) logger_->warn("Runtime state not read: {}", e.what());
  } catch (const std::exception& e) {
    logger_->warn("Runtime state not read: {}", e.what());
  }
  bool readable = false;
  std::string active = active_mode_of(root_, readable);
  // With the mode file unreadable, the MT5 trader may keep its stored enabled flag here while the
  // hybrid executor loses it.
  if (!readable) active = "pure_ai";
  bool keep_enabled = active == expected_active_mode();
  // The MT5 trader never trades beside the exchange engine.
  if (scope_mode_ != "hybrid" && settings()->pure_ai_venue != "mt5") keep_enabled = false;
  // This can only switch the engine off; a stored false stays false even when the mode matches.
  if (!keep_enabled) record.state.enabled = false;
  with_state([&](PureAIState& st) {
    st = record.state;
    entry_times_ = record.entry_times;
    recent_pending_lifecycle_ = record.recent_pending_lifecycle;
    last_filter_ai3_key_ = record.last_filter_ai3_key;
  });
}

std::string PureAIEngine::expected_active_mode() const {
  return scope_mode_ == "hybrid" ? "hybrid" : "pure_ai";
}

bool PureAIEngine::_is_active_mode() const {
  bool readable = false;
  const std::string active = active_mode_of(root_, readable);
  // An unreadable mode file counts as not active, so the loop touches no account until the file
  // clearly names this engine's mode.
  if (!readable || active != expected_active_mode()) return false;
  return scope_mode_ == "hybrid" || settings()->pure_ai_venue == "mt5";
}

fs::path PureAIEngine::_log(const std::string& category, const Json& payload) {
  return write_role_log(log_root(), category, payload, clock_.now());
}

std::vector<Json> PureAIEngine::_recent(const std::string& category, std::size_t limit,
                                        bool compact) const {
  return recent_records(log_root() / category, limit, compact);
}

std::vector<Json> PureAIEngine::_day_records(const std::string& category, const std::string& day,
                                             bool compact) const {
  return day_records(log_root() / category, day, compact);
}

// ---------------------------------------------------------------- trading window

namespace {
// Instruments that trade around the clock are exempt even with the filter on. Both the session
// test and the next-start calculation use this, so they agree on weekends.
bool weekend_applies(const foundation::Config& s) {
  return s.weekend_filter_enabled && !foundation::instrument_context(s.trading_symbol).is_24x7_candidate;
}
}  // namespace

bool PureAIEngine::_in_trading_session() const {
  const auto s = settings();
  // With time constraints off the weekend filter is not consulted either.
  if (!s->time_constraints_enabled) return true;
  const double now = clock_.now();
  // Tested before the hours: a Saturday inside the daily window is still closed when the weekend
  // lock applies.
  if (weekend_applies(*s) && foundation::traditional_weekend_locked(now)) return false;
  return foundation::hour_window_open(now, static_cast<int>(s->trading_start_hour_beijing),
                                      static_cast<int>(s->trading_end_hour_beijing));
}

double PureAIEngine::_next_session_start() const {
  const auto s = settings();
  return foundation::next_allowed_session_time(
      clock_.now(), static_cast<int>(s->trading_start_hour_beijing),
      static_cast<int>(s->trading_end_hour_beijing), weekend_applies(*s));
}

// Inside the session the answer is always true. Outside it is true once per scope and next session
// start: if the next start is Monday 08:00, the first call stores that key and returns true, and
// later calls return false until the start or the scope changes.
bool PureAIEngine::_claim_filter_ai3_review() {
  if (_in_trading_session()) return true;
  std::string start;
  try {
    // Rounded down to whole seconds, so a fraction cannot turn the same start into a different
    // key.
    start = foundation::iso_beijing(std::floor(_next_session_start()));
  } catch (const std::exception&) {
    start = "unknown";
  }
  const std::string key = scope_identity() + "|" + start;
  std::lock_guard engine(lock_);
  const bool fresh = with_state([&](PureAIState&) {
    if (last_filter_ai3_key_ == key) return false;
    last_filter_ai3_key_ = key;
    return true;
  });
  // Saved at once, because the key is part of runtime.json and a restart would otherwise grant the
  // same review again.
  if (fresh) _save();
  return fresh;
}

// ---------------------------------------------------------------- rule helpers

bool PureAIEngine::_rules_protection_enabled() const {
  return settings()->pure_ai_rule_protection_enabled;
}

foundation::Decimal PureAIEngine::_validate_plan_rules(const rules::TradePlan& plan,
                                                       const PlanThresholds& t) const {
  // With protection off nothing is checked and no plan is refused here, so this 0 is not a
  // measured ratio.
  if (!_rules_protection_enabled()) return foundation::Decimal(0);
  const Json market = t.market_min_confidence.is_null() ? Json(0) : t.market_min_confidence;
  const Json pending = t.pending_min_confidence.is_null() ? Json(0) : t.pending_min_confidence;
  // Falls back to `pending` after its own default. Market 70, pending 65 and no stop give 70, 65
  // and 65; with pending absent as well, the stop becomes 0. The profile adjustment comes after
  // this.
  const Json stop = t.stop_min_confidence.is_null() ? pending : t.stop_min_confidence;
  std::string key = foundation::trim(settings()->pure_ai_timeframe_profile);
  if (key.empty()) key = "short";
  const rules::ProfileThresholds effective =
      rules::effective_profile_thresholds(key, market, pending, stop);
  rules::ExecutionGates gates;
  gates.market_min_confidence = effective.market;
  gates.pending_min_confidence = effective.pending;
  gates.stop_min_confidence = effective.stop;
  gates.profile_min_confidence = t.profile_min_confidence;
  gates.minimum_reward_risk = t.minimum_reward_risk;
  return rules::validate_execution_thresholds(plan, gates);
}

bool PureAIEngine::_price_alert_reached(const AccountState& account) {
  const Json alert = status().price_alert;
  if (!alert.is_object()) return false;
  // Checked before the market read, so an expired alert cannot raise the market error below.
  if (price_alert_expired(alert, clock_.now())) {
    with_state([](PureAIState& st) { st.price_alert = nullptr; });
    return false;
  }
  const auto market = bridge_->read_market(settings()->trading_symbol, 1.0);
  // A quote of exactly 120 seconds still passes, and so does one without a known age. Throwing
  // rather than returning false keeps an unreadable market apart from an alert not yet reached.
  if (!market || (market->quote_age_seconds && *market->quote_age_seconds > 120.0)) {
    throw Error("MT5实时行情不可用，无法检查价格提醒");
  }
  // A price of zero or below counts as absent: the bid is preferred, then the ask, then the bid in
  // the account state.
  const double price = market->bid > 0   ? market->bid
                       : market->ask > 0 ? market->ask
                                         : account.current_symbol_bid;
  return price_alert_hit(alert, price);
}

int PureAIEngine::_safety_retry_minutes() const {
  return safety_retry_minutes(timeframe_profile(*settings()));
}

// ---------------------------------------------------------------- accessors

namespace {
// A copy of a member the state lock guards, taken under that lock.
template <class T>
T guarded_copy(std::mutex& lock, const T& member) {
  // The return value is copied before the guard lets go. The mutex is not re-entrant, so calling
  // one of the accessors below from inside with_state would deadlock.
  std::lock_guard guard(lock);
  return member;
}
}  // namespace

std::shared_ptr<rules::TradeLifecycleJournal> PureAIEngine::lifecycle() const {
  return guarded_copy(state_mutex_, lifecycle_);
}
// The shared pointer keeps the object alive for its holder, so work begun before a rebinding
// finishes on the old scope's object.
std::shared_ptr<foundation::TopicMemory> PureAIEngine::topic_memory() const {
  return guarded_copy(state_mutex_, topic_memory_);
}
// Two separate calls can fall on either side of a rebinding and name two scopes; code that needs a
// matching pair should copy both under one lock, as _runtime_record does.
fs::path PureAIEngine::data_root() const { return guarded_copy(state_mutex_, data_root_); }
fs::path PureAIEngine::log_root() const { return guarded_copy(state_mutex_, log_root_); }
fs::path PureAIEngine::runtime_path() const { return guarded_copy(state_mutex_, runtime_path_); }
std::string PureAIEngine::scope_identity() const {
  return guarded_copy(state_mutex_, scope_identity_);
}
std::shared_ptr<venues::DeltaFeed> PureAIEngine::delta() const {
  return guarded_copy(state_mutex_, delta_);
}
std::shared_ptr<venues::IntradayFocus> PureAIEngine::intraday_focus() const {
  return guarded_copy(state_mutex_, intraday_focus_);
}
std::vector<double> PureAIEngine::entry_times() const {
  return guarded_copy(state_mutex_, entry_times_);
}
// Empty until a loop pass has read an online account.
std::optional<AccountState> PureAIEngine::last_account() const {
  return guarded_copy(state_mutex_, last_account_);
}

}  // namespace qv::pure_ai
