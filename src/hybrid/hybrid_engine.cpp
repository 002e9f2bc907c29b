/*
 * Holds the hybrid mode's engine state and drives it from a periodic tick, plus the services an
 * analysis cycle draws on: scope, scheduling, route stabilising, market compaction, AI calls and
 * role logs. A tick through refresh() first settles whether the mode is on and the session open,
 * then refreshes the executors, reads hybrid positions back from the bridge, and runs
 * analyze_once() when the schedule says it is due. The state shown to callers is guarded by
 * state_mutex_, and slow work such as bridge reads is done outside that lock. enable() and
 * disable() both advance generation_, which lets a running cycle find out through still_current()
 * that the mode was switched under it.
 */
#include "hybrid/hybrid_engine.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

#include "foundation/atomic_file.h"
#include "foundation/errors.h"
#include "foundation/experience_import.h"
#include "foundation/provider_settings.h"
#include "foundation/text.h"
#include "foundation/trading_clock.h"
#include "foundation/values.h"
#include "hybrid/hybrid_frequency.h"
#include "hybrid/hybrid_values.h"
#include "venues/market_features.h"

namespace qv::hybrid {

using foundation::contains;
using foundation::field;
using foundation::to_lower;
using foundation::to_text;
using foundation::trim;
using venues::AccountState;
using venues::MarketSnapshot;

namespace {

// Reads a negative count as zero so one bad figure cannot cancel real positions in a sum: 2 and -1
// add up to 2, not 1.
long long non_negative(long long value) { return value < 0 ? 0 : value; }

// Accepts exactly 32 lowercase hex digits. _write_role_log() turns the id into a file name, and an
// id of this form can hold no slash or dot that would change the path.
bool is_cycle_id(std::string_view id) {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "403" as a status word, not as digits inside a price such as 2403.5.
bool has_status_403(std::string_view lower) {
  // A rejected match does not end the search: in "price 2403.5, status 403" the first hit fails
  // because a 2 stands before it, and the second one counts.
  for (std::size_t at = lower.find("403"); at != std::string_view::npos; at = lower.find("403", at + 1)) {
    // A dot counts as part of a number on either side, so 403.5 and 1.403 are passed over as well.
    auto numeric = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
    const bool left = at > 0 && numeric(lower[at - 1]);
    const bool right = at + 3 < lower.size() && numeric(lower[at + 3]);
    if (!left && !right) return true;
  }
  return false;
}

// A symbol whose context cannot be read keeps the weekend lock.
bool trades_round_the_clock(const std::string& symbol) {
  try {
    return foundation::instrument_context(symbol).is_24x7_candidate;
  } catch (const std::exception&) {
    return false;
  }
}

// Case is the caller's concern: English words are looked up in lowered text, Chinese ones in the
// text as it came.
bool any_of_words(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words)
    if (contains(text, word)) return true;
  return false;
}

}  // namespace

// The totals are written as stored, not summed here; _bridge_hybrid_activity() computes them from
// the four per-strategy counts.
Json HybridActivity::to_json() const {
  return Json{{"available", available},
              {"positions", positions},
              {"orders", orders},
              {"martingale_positions", martingale_positions},
              {"martingale_orders", martingale_orders},
              {"trader_positions", trader_positions},
              {"trader_orders", trader_orders},
              {"reason", reason}};
}

// ---------------------------------------------------------------- construction

HybridEngine::HybridEngine(HybridEngineOptions options)
    : config_(std::move(options.config)),
      logger_(std::move(options.logger)),
      bridge_(std::move(options.bridge)),
      root_(std::move(options.root)),
      requester_(std::move(options.requester)),
      martingale_(std::move(options.martingale_executor)),
      trader_(std::move(options.trader_executor)),
      clock_(options.clock ? options.clock : &foundation::system_clock()),
      protector_(options.protector ? options.protector : &foundation::default_protector()),
      http_(std::move(options.http)),
      feed_factory_(std::move(options.feed_factory)),
      state_(clock_->now()) {
  // Settings are required. The logger, bridge and executors get no default and may stay null,
  // while the root, requester, HTTP client and feed factory are filled in below.
  if (!config_) throw foundation::ValueError("混合模式缺少设置");
  if (root_.empty()) root_ = settings()->provider_config.parent_path().parent_path();
  if (!requester_) {
    // Copied out of options because the stored function outlives the constructor's argument.
    foundation::ProviderEnv env = options.provider_env;
    requester_ = [env](const Json& provider, std::string_view prompt, const Json& content, double timeout,
                       bool display_only) {
      return foundation::request_json(provider, prompt, content, timeout, display_only, false, env);
    };
  }
  // Must come before the feed factory and the event context, as both take this client.
  if (!http_) http_ = foundation::make_http_client(*clock_);
  if (!feed_factory_) {
    // The factory captures copies instead of the engine itself. The clock is still a plain
    // pointer, so it has to outlive the factory.
    auto http = http_;
    foundation::Clock* clock = clock_;
    feed_factory_ = [http, clock](std::string_view symbol) {
      return std::shared_ptr<venues::DeltaFeed>(venues::delta_feed_for(symbol, http, *clock));
    };
  }
  // The event context is handed a cache path inside this folder, so the folder is created first.
  std::filesystem::create_directories(root_ / "data");
  events_ = std::make_unique<venues::EventContext>(root_ / "data" / "economic_calendar_cache.json", http_,
                                                   *clock_, options.event_options);
  // Settings alone cannot switch execution on: without available executors the engine stays
  // analysis-only. enable() and set_analysis_only() apply the same rule.
  state_.analysis_only = settings()->analysis_only || !execution_available();
}

// The text is passed as an argument to "{}", so braces inside an error message or JSON are not
// parsed as placeholders.
void HybridEngine::warn(std::string_view text) const {
  if (logger_) logger_->warn("{}", text);
}

void HybridEngine::info(std::string_view text) const {
  if (logger_) logger_->info("{}", text);
}

// Turns an exception from one executor into a warning so the steps after it still run. In
// disable(), for example, the trader is still shut down when the martingale executor throws.
void HybridEngine::run_executor_step(std::string_view failure, const std::function<void()>& step) const {
  try {
    step();
  } catch (const std::exception& error) {
    warn(fmt::format("{}: {}", failure, error.what()));
  }
}

// Compares what the runtime state holds before and after the update, not the arguments, so a call
// that leaves both fields unchanged logs nothing. Both readings and the update share one lock,
// which keeps another thread's change from slipping in between.
void HybridEngine::set_route(const std::string& regime, std::string_view regime_reason, const Json& execution,
                             std::string_view execution_reason, double now) {
  std::string before_regime, before_execution, after_regime, after_execution;
  {
    std::lock_guard lock(state_mutex_);
    before_regime = state_.runtime.regime;
    before_execution = state_.runtime.execution;
    state_.runtime.set_regime(regime, regime_reason, now);
    state_.runtime.set_execution(execution, execution_reason);
    after_regime = state_.runtime.regime;
    after_execution = state_.runtime.execution;
  }
  // Logged from the local copies after the lock is released, so a slow log sink does not hold up
  // readers of the state.
  if (before_regime != after_regime || before_execution != after_execution) {
    info(fmt::format("Hybrid mode changed: regime {} -> {}, execution {} -> {}", before_regime, after_regime,
                     before_execution, after_execution));
  }
}

bool HybridEngine::enabled() const {
  std::lock_guard lock(state_mutex_);
  return state_.enabled;
}

// Returns a separate copy taken under the lock. The current card lives in card_, not in state_,
// and is copied into last_result here; callers that need just the card avoid that copy with
// last_card().
HybridEngineState HybridEngine::state() const {
  std::lock_guard lock(state_mutex_);
  HybridEngineState copy = state_;
  if (card_) copy.last_result = *card_;
  return copy;
}

// Shares the published card without copying it. The card is immutable and publish_card() swaps the
// pointer, so a reader keeps a consistent card even when a newer one arrives.
std::shared_ptr<const Json> HybridEngine::last_card() const {
  std::lock_guard lock(state_mutex_);
  return card_;
}

// Roles count from 1 and slots from 0, so role 4 reads slot 3, the one
// _capture_adapter_ai4_status() fills. A role outside 1 to 4 gives a null value instead of reading
// past the array.
Json HybridEngine::last_ai(int role) const {
  if (role < 1 || role > 4) return nullptr;
  std::lock_guard lock(state_mutex_);
  return last_ai_[role - 1];
}

std::optional<foundation::ScopePaths> HybridEngine::scope() const {
  std::lock_guard lock(state_mutex_);
  return scope_;
}

std::optional<AccountState> HybridEngine::last_account() const {
  std::lock_guard lock(state_mutex_);
  return last_account_;
}

// The shared object is built before the lock is taken, so building a large card does not keep
// readers waiting.
void HybridEngine::publish_card(Json card) {
  auto snapshot = std::make_shared<const Json>(std::move(card));
  std::lock_guard lock(state_mutex_);
  card_ = std::move(snapshot);
}

// ---------------------------------------------------------------- scope and window

foundation::ScopePaths HybridEngine::set_scope(const AccountState* account,
                                               std::optional<std::string> account_key) {
  // An explicit key wins, then a key made from the account's login and server, then "unbound". An
  // explicit but empty key counts as not given, and so does a blank login.
  std::string key;
  if (account_key && !account_key->empty()) key = *account_key;
  else if (account && !trim(account->login).empty()) key = foundation::mt5_account_key(account->login, account->server);
  else key = "unbound";
  const auto config = settings();
  foundation::ScopePaths scope(root_, HYBRID_SCOPE_MODE, config->trading_symbol, key,
                               normalize_hybrid_frequency(config->hybrid_trade_frequency));
  // Runs before scope_ is replaced: if it throws, the earlier scope stays bound.
  scope.ensure();
  std::lock_guard lock(state_mutex_);
  scope_ = scope;
  return scope;
}

// With time constraints off the session is open at any time, weekends included, whatever the
// weekend filter says. With them on, a round-the-clock symbol skips just the weekend lock and
// still has to fall inside the hour window.
bool HybridEngine::_in_trading_session() const {
  const auto config = settings();
  if (!config->time_constraints_enabled) return true;
  const double moment = now();
  const bool round_the_clock = trades_round_the_clock(config->trading_symbol);
  if (config->weekend_filter_enabled && !round_the_clock && foundation::traditional_weekend_locked(moment))
    return false;
  return foundation::hour_window_open(moment, static_cast<int>(config->trading_start_hour_beijing),
                                      static_cast<int>(config->trading_end_hour_beijing));
}

// Uses the same settings and the same weekend exemption as _in_trading_session(). Keep the two in
// step, or the wait could end at a moment the session check still refuses.
double HybridEngine::_next_session_start() const {
  const auto config = settings();
  const double moment = now();
  if (!config->time_constraints_enabled) return moment;
  const bool round_the_clock = trades_round_the_clock(config->trading_symbol);
  return foundation::next_allowed_session_time(moment, static_cast<int>(config->trading_start_hour_beijing),
                                               static_cast<int>(config->trading_end_hour_beijing),
                                               config->weekend_filter_enabled && !round_the_clock);
}

// A next_analysis_at of 0 means due at once. enable(), clear_experience_memory() and a reached
// price alert use it to ask for an immediate analysis.
bool HybridEngine::is_analysis_due(std::optional<double> at) const {
  std::lock_guard lock(state_mutex_);
  if (!state_.enabled) return false;
  return at.value_or(now()) >= state_.next_analysis_at;
}

// Sets the next analysis from the trade frequency and regime, but in TRANSITION the configured
// wait replaces that delay altogether.
void HybridEngine::_schedule_next(std::string_view regime, std::optional<double> at) {
  const auto config = settings();
  double delay = static_cast<double>(next_hybrid_analysis_delay(config->hybrid_trade_frequency, regime));
  if (upper_text(std::string(regime)) == "TRANSITION") {
    // Zero stands for 5 minutes. Other values are bounded afterwards: -3 becomes 60 seconds, and
    // 2000 minutes (120000 seconds) becomes 86400, one day.
    long long minutes = config->hybrid_transition_wait_minutes;
    if (minutes == 0) minutes = 5;
    delay = std::clamp(static_cast<double>(minutes) * 60.0, 60.0, 86400.0);
  }
  // The 60-second floor holds for every regime: a delay of 30 at time 1000 schedules 1060, not
  // 1030.
  const double next = at.value_or(now()) + std::max(delay, 60.0);
  std::lock_guard lock(state_mutex_);
  state_.next_analysis_at = next;
}

void HybridEngine::_set_pipeline_status(std::string_view mode, std::string_view message) {
  std::lock_guard lock(state_mutex_);
  state_.mode = std::string(mode);
  state_.message = std::string(message);
  // The last execution failure is appended for as long as it is set, so a later status message
  // does not hide that the previous plan was not submitted.
  if (!state_.last_execution_failure.empty())
    state_.message += "；上一轮未提交：" + state_.last_execution_failure;
}

// Maps a raw error to one of a fixed set of sentences for the status display; no part of the raw
// text is passed on. The first matching row wins, so the order of the rows is part of the
// behaviour.
std::string HybridEngine::_safe_runtime_error(std::string_view raw, bool execution) {
  const std::string text = trim(raw);
  const std::string lower = to_lower(text);
  // Executor refusals carry prices and broker words: their rows come first, so
  // a price like 2403.5 or a "session" word never reads as an AI failure.
  auto execution_row = [&]() -> std::string {
    // Has to stand before the general stop-loss row: 理论止损 contains 止损, so in the other order a
    // ladder risk refusal would be reported as a failed stop check.
    if (any_of_words(text, {"理论止损", "高回撤安全线", "风险预算"})) return "完整阶梯风险超过当前账户保护线，未提交计划";
    if (contains(text, "层距")) return "挂单层距超过当前短线结构上限，未提交计划";
    if (any_of_words(lower, {"invalid price", "minimum distance", "below bid", "above ask"}))
      return "最新报价或经纪商最小挂单距离拒绝计划，等待重新校验";
    if (contains(text, "保证金") || contains(lower, "margin")) return "账户保证金不足以安全提交计划";
    if (contains(text, "止损") || contains(lower, "stop loss")) return "止损保护校验未通过，未提交计划";
    return "";
  };
  // An execution error that matches none of these rows still goes through the service and bridge
  // rows below, and ends in the execution fallback if they do not match either.
  if (execution) {
    if (std::string row = execution_row(); !row.empty()) return row;
  }
  if (has_status_403(lower) || any_of_words(lower, {"forbidden", "unauthorized"}))
    return "AI 服务拒绝请求：当前 API Key 或模型无权限";
  if (any_of_words(lower, {"timeout", "timed out", "read timed", "ssl eof", "connection reset"}))
    return "AI 服务网络超时，系统将在下一轮重试";
  if (any_of_words(lower, {"json", "html", "decode", "not a json"})) return "AI 服务返回格式无效，系统将在下一轮重试";
  if (contains(text, "桥接") || any_of_words(lower, {"bridge", "session_mismatch"}))
    return "MT5 桥接状态暂不可用，系统将在下一轮重试";
  if (execution) return "执行层拒绝本轮计划，系统将在下一轮重新分析";
  return "AI 服务暂不可用，系统将在下一轮重试";
}

// ---------------------------------------------------------------- controls

void HybridEngine::enable() {
  // Cycles begun under an earlier generation number stop being current from here on.
  generation_.fetch_add(1);
  const bool both = execution_available();
  {
    std::lock_guard lock(state_mutex_);
    // Set before the bridge is tried, so a bridge that is not ready leaves the mode on and waiting
    // instead of refusing to start.
    state_.enabled = true;
    state_.analysis_only = settings()->analysis_only || !both;
  }
  std::string failure;
  if (both) {
    // Runs without state_mutex_, so status readers are not blocked while the bridge is awaited.
    try {
      trader_->open_mt5();
      trader_->wait_bridge();
    } catch (const std::exception& error) {
      failure = error.what();
      if (failure.empty()) failure = "MT5桥接未上线";
    }
  }
  if (!failure.empty()) warn(fmt::format("Hybrid mode enabled; MT5 bridge not ready yet: {}", failure));
  else info(both ? "Hybrid mode enabled" : "Hybrid mode enabled for analysis only: executors unavailable");
  std::lock_guard lock(state_mutex_);
  state_.mode = modes::HYBRID_ANALYZING;
  if (!failure.empty()) state_.message = "混合模式已开启，正在等待MT5桥接就绪：" + failure;
  else if (both) state_.message = "混合模式已开启，正在识别趋势或震荡并准备受保护执行";
  else state_.message = "混合模式分析已开启（执行适配器不可用，仅显示分析）";
  // Makes the next tick inside the session analyse at once instead of waiting out a schedule left
  // from before.
  state_.next_analysis_at = 0.0;
}

void HybridEngine::disable() {
  // The generation and the enabled flag change before the executors are shut down, so a running
  // cycle that asks still_current() is already told no while the shutdown is under way.
  generation_.fetch_add(1);
  bool was_enabled = false;
  {
    std::lock_guard lock(state_mutex_);
    was_enabled = state_.enabled;
    state_.enabled = false;
  }
  if (was_enabled) info("Hybrid mode disabled");
  // Not tied to was_enabled: turning the mode off again repeats the shutdown request, which gives
  // an earlier failed attempt another chance.
  if (martingale_) run_executor_step("Hybrid executor shutdown deferred", [this] { martingale_->disable_smart(); });
  if (trader_) run_executor_step("Hybrid executor shutdown deferred", [this] { trader_->disable(); });
  std::lock_guard lock(state_mutex_);
  state_.mode = modes::IDLE;
  state_.message = "混合模式已关闭";
}

void HybridEngine::set_analysis_only(bool flag) {
  // Passing false cannot enable execution without executors. enable() works the flag out from the
  // settings again, so a choice made here lasts no longer than the next enable().
  const bool value = flag || !execution_available();
  std::lock_guard lock(state_mutex_);
  state_.analysis_only = value;
  if (value && state_.enabled) state_.message = "混合模式只看分析已开启，不会提交新订单";
}

void HybridEngine::clear_experience_memory() {
  std::lock_guard lock(state_mutex_);
  // Drops the AI outputs, the card, the price alert and the schedule in one locked step, so no
  // reader sees a mix of old and reset values.
  for (Json& output : last_ai_) output = nullptr;
  card_.reset();
  // Has to go together with card_: state() falls back to this field when there is no card, and an
  // old result would show up again.
  state_.last_result.reset();
  state_.price_alert.reset();
  state_.next_analysis_at = 0.0;
  state_.message = "AI经验已重置，等待从当前市场重新分析";
}

// ---------------------------------------------------------------- status tick

HybridEngineState HybridEngine::refresh() {
  // The tick runs on its caller's thread, for this engine.
  const foundation::StopScope bound(stop_token_);
  // A stop request that reaches this point ends the tick early without being an error, and the
  // caller still gets the current state.
  try {
    return refresh_tick();
  } catch (const foundation::StopRequested&) {
    return state();
  }
}

HybridEngineState HybridEngine::refresh_tick() {
  if (!enabled()) {
    // A hybrid ladder left behind (or its pending safe exit) keeps its stop and
    // target upkeep while the mode is off; the engine itself stays untouched.
    if (martingale_) {
      run_executor_step("Hybrid martingale lifecycle refresh failed", [this] {
        if (martingale_->needs_upkeep()) martingale_->refresh();
      });
    }
    return state();
  }
  if (!_in_trading_session()) {
    double next = 0.0;
    try {
      next = _next_session_start();
    } catch (const std::exception&) {
      // If the next opening cannot be worked out, look again in an hour.
      next = now() + 3600.0;
    }
    {
      std::lock_guard lock(state_mutex_);
      state_.next_analysis_at = next;
      state_.mode = modes::SESSION_WAIT;
      state_.message = "当前处于休市/时间过滤区间，不调用AI；已有保护单继续由执行层管理";
    }
    // A closed session stops analysis, not upkeep: the executors still get their refresh so open
    // positions and orders stay managed.
    _refresh_execution_adapters();
    return state();
  }
  bool alert_set = false;
  {
    std::lock_guard lock(state_mutex_);
    alert_set = state_.price_alert.has_value();
  }
  // _price_alert_reached() takes state_mutex_ itself and reads the bridge, so it is called after
  // the lock above has been released.
  if (alert_set && _price_alert_reached()) {
    std::lock_guard lock(state_mutex_);
    // The alert fires once. Clearing it together with the schedule makes analysis due later in
    // this same tick, and keeps the same price from triggering again on the next one.
    state_.price_alert.reset();
    state_.next_analysis_at = 0.0;
    state_.message = "AI等待提醒线已触发，立即重新分析最新行情";
  }
  const HybridActivity activity = _refresh_execution_adapters();
  // One reading of the clock serves both due checks and the retry time, so they cannot disagree
  // within a tick.
  const double moment = now();
  // Without confirmed ownership of positions a due analysis is put off by 15 seconds instead of
  // running on a guess. When nothing is due, the status is left alone.
  if (!activity.available && is_analysis_due(moment)) {
    std::lock_guard lock(state_mutex_);
    state_.mode = modes::HYBRID_SYNC_WAIT;
    state_.message = activity.reason;
    state_.next_analysis_at = moment + 15.0;
    return state_;
  }
  // The mode is checked again because the executor refresh above can take a while, and disable()
  // may have run in the meantime.
  if (enabled() && is_analysis_due(moment)) {
    try {
      analyze_once(std::nullopt, std::nullopt, std::nullopt, activity);
    } catch (const std::exception& error) {
      const std::string text = _safe_runtime_error(error.what());
      {
        std::lock_guard lock(state_mutex_);
        state_.mode = modes::HYBRID_AI_SERVICE_WAIT;
        state_.message = text;
      }
      // The empty regime avoids the TRANSITION wait and takes the ordinary delay, at least 60
      // seconds, so a failing analysis is not repeated on every tick.
      _schedule_next("");
    }
  }
  return state();
}

// Counts hybrid positions and orders from a fresh bridge reading. When the reading or its
// ownership data is incomplete it leaves available unset and gives a reason, so callers can tell
// "none open" from "not known".
HybridActivity HybridEngine::_bridge_hybrid_activity() {
  HybridActivity out;
  if (!execution_available()) {
    // Without executors the activity is reported as available with no counts filled in, so
    // analysis can go ahead without the bridge.
    out.available = true;
    return out;
  }
  std::optional<AccountState> account;
  if (bridge_) {
    try {
      account = bridge_->read_fresh_state();
    } catch (const std::exception&) {
      account.reset();
    }
  }
  {
    std::lock_guard lock(state_mutex_);
    // Stored even when the read failed, so last_account() gives nothing instead of an outdated
    // account.
    last_account_ = account;
  }
  if (!account || !account->online) {
    out.reason = "MT5桥接状态暂不可确认，未把本地历史误判为持仓；15秒后自动重试";
    return out;
  }
  const Json& trader_raw = account->pure_ai.raw;
  // The raw record is inspected because an absent hybrid section has to be told apart from one
  // that reports zero positions.
  const bool trader_hybrid = trader_raw.is_object() && trader_raw.contains("hybrid") && trader_raw["hybrid"].is_object();
  const auto long_side = account->martingale_ai.hybrid_side("long");
  const auto short_side = account->martingale_ai.hybrid_side("short");
  if (!long_side || !short_side || !trader_hybrid) {
    out.reason = "MT5桥接正在同步混合订单归属，未把其他模式或旧状态当作混合持仓；15秒后自动重试";
    return out;
  }
  const venues::OwnedTraderView hybrid = account->pure_ai.hybrid();
  out.available = true;
  // Counts are floored one by one before adding: long 2, short -1 and trader 1 give 2 martingale
  // positions and 3 in total.
  out.martingale_positions = non_negative(long_side->positions) + non_negative(short_side->positions);
  out.martingale_orders = non_negative(long_side->orders) + non_negative(short_side->orders);
  out.trader_positions = non_negative(hybrid.positions());
  out.trader_orders = non_negative(hybrid.orders());
  out.positions = out.martingale_positions + out.trader_positions;
  out.orders = out.martingale_orders + out.trader_orders;
  return out;
}

// Reads the bridge twice. The first reading decides whether the executors may be refreshed at all;
// the second is returned because the refresh may have changed positions or orders.
HybridActivity HybridEngine::_refresh_execution_adapters() {
  HybridActivity activity = _bridge_hybrid_activity();
  if (!activity.available || !execution_available()) return activity;
  run_executor_step("Hybrid martingale lifecycle refresh failed", [this] { martingale_->refresh(); });
  run_executor_step("Hybrid trader lifecycle refresh failed", [this] { trader_->refresh_hybrid(); });
  // Comes after both refreshes so that an answer they have just produced is picked up in this
  // tick.
  _capture_adapter_ai4_status();
  return _bridge_hybrid_activity();
}

// Keeps the newer of the two executors' position management answers as role 4's output. If neither
// has one, or reading them throws, the previous answer stays in place.
void HybridEngine::_capture_adapter_ai4_status() {
  std::optional<std::pair<double, Json>> best;
  auto consider = [&best](double time, Json answer) {
    // The trader is offered first, so on equal times it stays.
    if (!best || time > best->first) best = std::make_pair(time, std::move(answer));
  };
  try {
    if (trader_) {
      if (auto ai4 = trader_->last_ai4(); ai4 && ai4->answer.is_object() && !ai4->answer.empty()) {
        std::string text = ai4->time_text;
        if (text.empty()) text = to_text(field(ai4->answer, "_generated_at"));
        // An unreadable time counts as 0: the answer loses to one with a later time but is still
        // used when it is the sole candidate.
        const double time = foundation::parse_iso_time(text).value_or(0.0);
        Json answer = ai4->answer;
        answer["_generated_at"] = text;
        answer["_hybrid_source"] = "交易员持仓管理";
        consider(time, std::move(answer));
      }
    }
    if (martingale_) {
      if (auto ai4 = martingale_->last_ai4(); ai4 && ai4->answer.is_object() && !ai4->answer.empty()) {
        Json answer = ai4->answer;
        // Without a log time the answer keeps whatever _generated_at it already carries, though it
        // is ranked as time 0 below.
        if (ai4->log_time > 0) answer["_generated_at"] = foundation::iso_utc(ai4->log_time);
        answer["_hybrid_source"] = "马丁持仓管理";
        consider(ai4->log_time > 0 ? ai4->log_time : 0.0, std::move(answer));
      }
    }
  } catch (const std::exception& error) {
    warn(fmt::format("Hybrid AI4 capture failed: {}", error.what()));
    return;
  }
  if (best) {
    std::lock_guard lock(state_mutex_);
    last_ai_[3] = std::move(best->second);
  }
}

// ---------------------------------------------------------------- cycle services

HybridControls HybridEngine::_controls() const { return hybrid_controls(*settings()); }

double HybridEngine::_regime_hold_seconds() const {
  // Zero and negative settings both end up as 15 minutes, since the clamp turns -5 into 0 first.
  // The longest hold is 1440 minutes, or 86400 seconds.
  long long minutes = std::clamp<long long>(settings()->hybrid_regime_min_hold_minutes, 0, 1440);
  if (minutes == 0) minutes = 15;
  return static_cast<double>(minutes) * 60.0;
}

// Keeps the strategy state from flipping too quickly. The first route is taken as it is; later
// ones pass the martingale guard, then the same-state shortcut, then the minimum hold. Whatever is
// returned is also remembered in last_route_, so the next call compares against the adjusted route
// and not the classifier's raw one.
Json HybridEngine::_stabilize_strategy_route(const Json& route_value, double at, bool same_cycle) {
  Json route = route_value.is_object() ? route_value : Json::object();
  if (!last_route_) {
    last_route_ = route;
    return route;
  }
  // A reference into last_route_, so it must not be read after last_route_ is assigned.
  const Json& remembered = *last_route_;
  // A missing or empty state counts as WAIT_DATA, which makes two routes without a state equal.
  auto state_of = [](const Json& r) {
    const std::string s = upper_text(field(r, "state"));
    return s.empty() ? std::string("WAIT_DATA") : s;
  };
  const std::string old_state = state_of(remembered);
  const std::string new_state = state_of(route);
  const Json& allowed = field(route, "allowed_strategies");
  const bool allows_martingale =
      allowed.is_array() && std::any_of(allowed.begin(), allowed.end(), [](const Json& s) { return s == "MARTINGALE"; });
  // After a suppressed route, MARTINGALE comes back only with range_reentry_confirmed. The guarded
  // route is remembered with the flag set, so repeated MARTINGALE routes without that confirmation
  // go on being guarded.
  if (flag(field(remembered, "martingale_suppressed")) && allows_martingale &&
      !flag(field(route, "range_reentry_confirmed"))) {
    Json guarded = route;
    Json kept = Json::array();
    for (const Json& s : allowed)
      if (s != "MARTINGALE") kept.push_back(s);
    // A route that allowed MARTINGALE alone would be left with an empty list, so it becomes WAIT.
    if (kept.empty()) kept.push_back("WAIT");
    const std::string text = "单边压力刚解除，等待价格重叠/交替和Delta释放确认后才恢复马丁";
    guarded["allowed_strategies"] = kept;
    guarded["martingale_suppressed"] = true;
    guarded["state"] = "BOTTOM_CONFIRMATION";
    guarded["state_held"] = true;
    guarded["entry_conditions"] = Json::array({text});
    Json reasons = Json::array({text});
    const Json& own = field(route, "reasons");
    // The guard's own text comes first, followed by at most three of the route's reasons, four in
    // all.
    if (own.is_array())
      for (std::size_t i = 0; i < own.size() && i < 3; ++i) reasons.push_back(own[i]);
    guarded["reasons"] = reasons;
    last_route_ = guarded;
    return guarded;
  }
  if (old_state == new_state) {
    last_route_ = route;
    return route;
  }
  double since = 0.0;
  {
    std::lock_guard lock(state_mutex_);
    since = state_.runtime.strategy_state_since;
  }
  double elapsed = std::max(0.0, at - since);
  // The hold is 300 seconds unless the remembered route names another. A null or zero value keeps
  // 300; a value that cannot be read also resets elapsed to 0, so the hold applies in full.
  double hold = 300.0;
  const Json& hold_value = field(remembered, "minimum_hold_seconds");
  if (!hold_value.is_null()) {
    const auto read = foundation::read_finite(hold_value);
    if (!read) elapsed = 0.0;
    else if (*read != 0.0) hold = *read;
  }
  // Extreme risk, or a continuation risk of 85 or more, changes the state at once. A call within
  // the same cycle and a move to WAIT_DATA skip the hold too.
  const bool emergency = upper_text(field(route, "background_regime")) == "EXTREME_RISK" ||
                         num(field(route, "continuation_risk")) >= 85.0;
  if (elapsed < hold && !same_cycle && !emergency && new_state != "WAIT_DATA") {
    // Just the state name is carried over from the old route; the allowed strategies and scores
    // are the new ones. With the state set at 1000, a call at 1120 and a 300-second hold, 120
    // seconds have passed and the text reports 180 left.
    Json held = route;
    const long long left = std::max<long long>(0, static_cast<long long>(hold - elapsed));
    const std::string text = fmt::format("策略状态保持期剩余{}秒，保留受控候选并禁止重复提交", left);
    held["state"] = old_state;
    held["state_held"] = true;
    held["entry_conditions"] = Json::array({text});
    held["reasons"] = Json::array({text, "切换前执行层仍会复核旧挂单、风险和订单归属"});
    last_route_ = held;
    return held;
  }
  route["state_held"] = false;
  last_route_ = route;
  return route;
}

// Shrinks market data for an AI request. Raw bars are summarised first, while input without bar
// arrays is taken to be a summary already and is just trimmed.
Json HybridEngine::_compact_market(const Json& market) {
  Json summary;
  bool has_bars = false;
  for (std::string_view tf : MarketSnapshot::kTimeframes)
    if (field(market, tf).is_array()) has_bars = true;
  if (has_bars) {
    try {
      summary = venues::summarize_market(market);
    } catch (const std::exception&) {
      // If summarising fails the raw market is used, and the erase below still strips its bar
      // arrays.
      summary = market;
    }
  } else {
    summary = market;
  }
  if (!summary.is_object()) summary = Json::object();
  for (std::string_view key : {"d1", "h1", "h4", "m1", "m5", "m15", "recent_bars"}) summary.erase(std::string(key));
  if (summary.contains("timeframes") && summary["timeframes"].is_object()) {
    Json rebuilt = Json::object();
    for (auto& [name, record] : summary["timeframes"].items()) {
      if (!record.is_object()) {
        rebuilt[name] = record;
        continue;
      }
      Json kept = Json::object();
      for (auto& [key, value] : record.items())
        if (key != "recent_bars") kept[key] = value;
      const Json& bars = field(record, "recent_bars");
      if (bars.is_array()) {
        Json last = Json::array();
        // Keeps the newest 12 bars in their order: of 50 bars, indexes 38 to 49 remain. With 12 or
        // fewer, all stay.
        const std::size_t from = bars.size() > 12 ? bars.size() - 12 : 0;
        for (std::size_t i = from; i < bars.size(); ++i) last.push_back(bars[i]);
        kept["recent_bars"] = last;
      }
      rebuilt[name] = kept;
    }
    summary["timeframes"] = rebuilt;
  }
  return summary;
}

// Adds external order flow to the snapshot. A failing feed gives a record with available set to
// false instead of an exception, so the analysis can continue on price data alone.
Json HybridEngine::_enrich_order_flow(const MarketSnapshot& market) {
  auto unavailable = [](std::string source, std::string reason) {
    return Json{{"source", std::move(source)}, {"available", false}, {"reason", std::move(reason)}};
  };
  if (!bridge_) return unavailable("unavailable", "未连接行情桥接");
  std::shared_ptr<venues::DeltaFeed> feed;
  // The trader's feed is shared when there is a trader. Otherwise the engine keeps its own and
  // rebuilds it when the configured symbol changes.
  if (trader_) {
    feed = trader_->order_flow_feed();
  } else {
    const std::string symbol = settings()->trading_symbol;
    if (!own_feed_ || own_feed_symbol_ != symbol) {
      own_feed_ = feed_factory_(symbol);
      own_feed_symbol_ = symbol;
    }
    feed = own_feed_;
  }
  if (!feed || trim(feed->symbol()).empty() || foundation::to_upper(feed->symbol()) == "UNAVAILABLE")
    return unavailable("unavailable", "当前品种没有可映射的订单流市场");
  // Works on a copy because the bars are cut down below and the caller's snapshot must stay whole.
  MarketSnapshot trimmed = market;
  auto keep_last = [](std::vector<venues::PriceBar>& bars, std::size_t n) {
    // The size test also keeps end() - n inside the vector when fewer than n bars exist.
    if (bars.size() > n) bars.erase(bars.begin(), bars.end() - static_cast<std::ptrdiff_t>(n));
  };
  keep_last(trimmed.m1, 60);
  keep_last(trimmed.m5, 24);
  keep_last(trimmed.m15, 12);
  keep_last(trimmed.h1, 12);
  try {
    Json answer = feed->enrich(trimmed);
    if (!answer.is_object()) return unavailable(feed->symbol(), "订单流返回格式无效");
    // Sums aligned bars over the timeframes, with negative or unreadable counts as 0: 5, -1 and 3
    // give 8. The sum decides available only if the feed did not state it.
    long long aligned = 0;
    const Json& frames = field(answer, "timeframes");
    if (frames.is_object())
      for (auto& [name, record] : frames.items()) aligned += non_negative(foundation::whole_or(field(record, "aligned_bars"), 0));
    if (!answer.contains("available")) answer["available"] = aligned > 0;
    if (aligned == 0 && !answer.contains("reason"))
      answer["reason"] = "外部订单流响应正常，但没有与当前经纪商K线对齐的Delta柱";
    return answer;
  } catch (const std::exception& error) {
    return Json{{"source", feed->symbol()},
                {"available", false},
                {"error", cut(error.what(), 300)},
                {"usage", "MT5价格保持权威，Delta暂不可用时仅降低辅助证据权重"}};
  }
}

// Accepts a bare price or an object with a price and a direction. A missing, non-finite or
// non-positive price gives no alert, and a missing direction becomes EITHER.
std::optional<HybridPriceAlert> HybridEngine::_normalize_price_alert(const Json& value) {
  Json price;
  Json direction = "EITHER";
  if (value.is_object()) {
    price = first_set(value, {"price", "level", "value"});
    const Json& dir = first_set(value, {"direction", "when"});
    if (!dir.is_null()) direction = dir;
  } else {
    price = value;
  }
  const auto level = finite(price);
  if (!level || *level <= 0.0) return std::nullopt;
  HybridPriceAlert alert;
  alert.price = *level;
  alert.direction = cut(upper_text(direction), 12);
  return alert;
}

bool HybridEngine::_price_alert_reached() {
  std::optional<HybridPriceAlert> alert;
  {
    std::lock_guard lock(state_mutex_);
    // Copied so that the bridge can be read without holding the lock.
    alert = state_.price_alert;
  }
  if (!alert || !(alert->price > 0.0) || !bridge_) return false;
  try {
    const AccountState account = bridge_->read_fresh_state();
    double bid = account.current_symbol_bid, ask = account.current_symbol_ask;
    // Written as a negated comparison so NaN is caught too. Bid and ask fall back separately, so
    // one may come from the account and the other from the martingale record.
    if (!(bid > 0.0)) bid = account.martingale_ai.bid();
    if (!(ask > 0.0)) ask = account.martingale_ai.ask();
    double price = 0.0;
    // The midpoint is used when both sides are known, otherwise whichever side there is. Without
    // either, the alert does not fire.
    if (bid > 0.0 && ask > 0.0) price = (bid + ask) / 2.0;
    else if (bid > 0.0) price = bid;
    else if (ask > 0.0) price = ask;
    if (!(price > 0.0)) return false;
    const std::string& d = alert->direction;
    if (d == "UP" || d == "LONG" || d == "ABOVE") return price >= alert->price;
    if (d == "DOWN" || d == "BELOW" || d == "SHORT") return price <= alert->price;
    // EITHER and unknown directions need the price within 0.02% of the level: for 2000 that is
    // 1999.6 to 2000.4. The tiny floor keeps the tolerance above zero for very small prices.
    return std::fabs(price - alert->price) <= std::max(alert->price * 0.0002, 1e-9);
  } catch (const std::exception&) {
    return false;
  }
}

// Takes the first positive value in key order and bounds it to 1 to 1440 minutes, so 0.2 becomes
// 1. A zero or negative value is skipped and the next key is tried.
std::optional<double> HybridEngine::_ai_wait_minutes(const Json& ai2) {
  for (std::string_view key : {"wait_minutes", "review_minutes", "next_review_minutes"}) {
    const auto value = finite(field(ai2, key));
    if (value && *value > 0.0) return std::clamp(*value, 1.0, 1440.0);
  }
  return std::nullopt;
}

Json HybridEngine::_call(std::string_view role, std::string_view prompt, const Json& content) {
  const auto config = settings();
  const Json provider_settings = foundation::load_secret_json(config->provider_config, Json::object(), *protector_);
  Json provider = foundation::provider_for_role(provider_settings, role);
  // A blank field is reported here with the role's name, before any request is sent.
  for (std::string_view key : {"base_url", "model", "api_key"}) {
    if (trim(to_text(field(provider, key))).empty())
      throw foundation::ValueError(foundation::to_upper(role) + " API配置不完整");
  }
  // Set after the provider record is read, so it replaces any value stored there.
  provider["request_attempts"] = 1;
  // The content belongs to the caller, so the experience is added to a copy. With a scope bound
  // the key is present even when nothing was found, as null; without a scope it is not added.
  Json request = content;
  if (const auto bound = scope()) {
    const auto experience = foundation::load_effective_experience(bound->data_root(), "mt5", config->trading_symbol,
                                                                  bound->profile(), role);
    request["imported_ai_experience"] = experience ? experience->to_json() : Json(nullptr);
  }
  return requester_(provider, prompt, request, 90.0, false);
}

// Condenses both AI answers and the news into a record of what led to a plan. Its keys are the
// same for any input: missing values become null, non-object sections become {}, and long texts
// are cut.
Json HybridEngine::_hybrid_lineage(const Json& ai1, const Json& plan, const Json& news) {
  auto given = [](const Json& object, std::string_view key) -> Json {
    // The contains() test matters because at() throws on a missing key.
    return object.is_object() && object.contains(key) ? object.at(std::string(key)) : Json(nullptr);
  };
  auto record = [](const Json& value) { return value.is_object() ? value : Json::object(); };
  Json ai1_part = Json::object();
  for (std::string_view key : {"regime", "confidence", "one_way_risk", "trend_probability", "continuation_risk",
                               "reversal_risk", "breakout_probability", "mean_reversion_probability",
                               "preferred_execution", "martingale_max_levels"})
    ai1_part[std::string(key)] = given(ai1, key);
  ai1_part["summary"] = cut(to_text(field(ai1, "summary")), 600);
  ai1_part["invalidation"] = cut(to_text(field(ai1, "invalidation")), 400);
  ai1_part["news_trade_setup"] = record(field(ai1, "news_trade_setup"));
  ai1_part["range_edge_breakout"] = record(field(ai1, "range_edge_breakout"));
  Json ai2_part = Json{{"execution", given(plan, "execution")},
                       {"direction", given(plan, "direction")},
                       {"entry_type", given(plan, "entry_type")},
                       {"reason", cut(to_text(field(plan, "reason")), 600)},
                       {"expected_path", cut(to_text(field(plan, "expected_path")), 600)},
                       {"expires_minutes", given(plan, "expires_minutes")},
                       {"martingale_risk_adjustment", given(plan, "martingale_risk_adjustment")},
                       {"range_edge_breakout_handoff", record(field(plan, "range_edge_breakout_handoff"))}};
  Json events = Json::array();
  const Json& nearby = field(news, "nearby_usd_events");
  if (nearby.is_array())
    for (std::size_t i = 0; i < nearby.size() && i < 3; ++i) events.push_back(nearby[i]);
  return Json{{"strategy_origin", "hybrid"},
              {"cycle_id", cut(to_text(field(plan, "cycle_id")), 64)},
              {"strategy_route", record(field(ai1, "strategy_route"))},
              {"ai1", ai1_part},
              {"ai2", ai2_part},
              {"news",
               Json{{"calendar_freshness", given(news, "calendar_freshness")},
                    {"calendar_age_seconds", given(news, "calendar_age_seconds")},
                    {"nearby_usd_events", events}}}};
}

void HybridEngine::_write_role_log(std::string_view role, std::string_view cycle_id, const Json& record) {
  // Checked before anything touches the disk, because the id becomes part of two file names below.
  if (!is_cycle_id(cycle_id)) throw foundation::ValueError("混合模式周期编号无效");
  std::optional<foundation::ScopePaths> bound = scope();
  // With no scope yet, the log goes under the "unbound" account. This also binds that scope for
  // later callers.
  if (!bound) bound = set_scope(nullptr, std::nullopt);
  const std::filesystem::path folder = bound->log_root() / std::string(role);
  std::filesystem::create_directories(folder);
  foundation::AtomicWriteOptions options;
  // The temporary name carries the cycle id, so writes for different cycles do not share a
  // temporary file.
  options.temp_name = std::string(cycle_id) + ".tmp";
  foundation::write_json_atomic(folder / (std::string(cycle_id) + ".json"), record, foundation::kFileJson, options);
}

// The flag alone would miss a quick off and on: a cycle started at generation 5 finds the mode
// enabled again after disable() and enable(), but the counter now reads 7.
bool HybridEngine::still_current(long long generation) const {
  return enabled() && generation == generation_.load();
}

}  // namespace qv::hybrid
