#include "shell/hybrid_adapters.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "foundation/trading_clock.h"
#include "foundation/values.h"
#include "hybrid/hybrid_engine.h"
#include "martingale/ai_controller.h"
#include "martingale/controller.h"
#include "martingale/runtime_state.h"
#include "pure_ai/engine.h"
#include "rules/trade_lifecycle.h"

namespace qv::shell {

namespace fs = std::filesystem;

namespace {

// The newest modification time of the .json files of a folder, epoch seconds;
// 0 when there is none or the folder cannot be read.
double newest_json_time(const fs::path& folder) {
  std::error_code ec;
  std::optional<fs::file_time_type> newest;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (it->path().extension() != ".json" || !it->is_regular_file(entry_ec)) continue;
    const fs::file_time_type time = it->last_write_time(entry_ec);
    if (entry_ec) continue;
    if (!newest || time > *newest) newest = time;
  }
  if (!newest) return 0.0;
  const auto system = std::chrono::file_clock::to_sys(*newest);
  return std::max(0.0, std::chrono::duration<double>(system.time_since_epoch()).count());
}

}  // namespace

// ---- trader executor ----

TraderHybridExecutor::TraderHybridExecutor(pure_ai::PureAIEngine& engine)
    : engine_(engine), config_(engine.config()) {}

// The engine answers its own failures in its state; the engine's tick only logs.
void TraderHybridExecutor::refresh_hybrid() { engine_.refresh_hybrid(); }

void TraderHybridExecutor::disable() { engine_.disable(); }

void TraderHybridExecutor::open_mt5() { engine_._open_mt5(); }

venues::AccountState TraderHybridExecutor::wait_bridge() { return engine_._wait_bridge(); }

Json TraderHybridExecutor::execute_hybrid_plan(const Json& plan, const venues::MarketSnapshot& market,
                                               const venues::AccountState& account) {
  return engine_.execute_hybrid_plan(plan, market, account);
}

std::optional<hybrid::ExecutorAi4> TraderHybridExecutor::last_ai4() {
  const pure_ai::PureAIState st = engine_.status();
  const Json& answer = foundation::field(st.last_ai, "ai4");
  if (!answer.is_object() || answer.empty()) return std::nullopt;
  hybrid::ExecutorAi4 out;
  out.answer = answer;
  const Json& time = foundation::field(st.last_ai_times, "ai4");
  if (time.is_string()) out.time_text = time.get<std::string>();
  return out;
}

std::shared_ptr<venues::DeltaFeed> TraderHybridExecutor::order_flow_feed() { return engine_.delta(); }

// ---- martingale executor ----

hybrid::HybridExecutorResult hybrid_result_of(const martingale::HybridExecution& execution) {
  hybrid::HybridExecutorResult out;
  out.mode = execution.mode;
  out.message = execution.message;
  out.managing_existing = execution.managing_existing;
  out.success = execution.success && !execution.managing_existing && execution.mode == hybrid::kLadderPlacedMode;
  out.plan = execution.plan.is_object() ? execution.plan : Json::object();
  out.execution_feedback = execution.execution_feedback.is_array() ? execution.execution_feedback : Json::array();
  return out;
}

ControllerHybridExecutor::ControllerHybridExecutor(martingale::Controller& controller,
                                                   std::shared_ptr<foundation::SharedConfig> config,
                                                   std::shared_ptr<martingale::AiController> ai)
    : controller_(controller), config_(std::move(config)), ai_(std::move(ai)) {}

void ControllerHybridExecutor::refresh() { controller_.refresh(); }

void ControllerHybridExecutor::disable_smart() { controller_.disable_smart(); }

bool ControllerHybridExecutor::needs_upkeep() {
  const auto snapshot = controller_.snapshot();
  if (snapshot->exit_active()) return true;
  if (snapshot->martingale_plan && martingale::plan_shape_fault(*snapshot->martingale_plan).empty()) return true;
  if (snapshot->account) {
    for (const char* side : {"long", "short"}) {
      const auto view = snapshot->account->martingale_ai.hybrid_side(side);
      if (view && (view->positions > 0 || view->orders > 0)) return true;
    }
  }
  return false;
}

hybrid::HybridExecutorResult ControllerHybridExecutor::execute_hybrid_pending_plan(
    const Json& plan, const venues::MarketSnapshot& market, const venues::AccountState& account) {
  return hybrid_result_of(controller_.execute_hybrid_pending_plan(plan, market, account));
}

std::optional<Json> ControllerHybridExecutor::recent_execution_feedback(int limit) {
  Json rows = Json::array();
  for (auto& row : controller_.recent_execution_feedback(Json(std::clamp(limit, 1, 3)))) rows.push_back(std::move(row));
  return rows;
}

std::optional<hybrid::ExecutorAi4> ControllerHybridExecutor::last_ai4() {
  if (!ai_) return std::nullopt;
  Json answer = ai_->last_ai4();
  if (!answer.is_object() || answer.empty()) return std::nullopt;
  hybrid::ExecutorAi4 out;
  out.answer = std::move(answer);
  out.log_time = newest_json_time(ai_->ai4_log_dir());
  return out;
}

// ---- the day's closed trades ----

std::vector<Json> TradingDayRecords::get(const rules::TradeLifecycleJournal& journal, const std::string& day) {
  const fs::path folder = journal.lifecycle_dir();
  std::error_code ec;
  const fs::file_time_type stamp = fs::last_write_time(folder, ec);
  std::lock_guard lock(mutex_);
  if (!ec && valid_ && folder == folder_ && day == day_ && stamp == stamp_) return rows_;
  valid_ = false;
  read_ = false;
  rows_ = journal.for_trading_day(day);  // may throw: then nothing is kept
  ++reads_;
  read_ = true;
  folder_ = folder;
  day_ = day;
  stamp_ = stamp;
  valid_ = !ec && fs::file_time_type::clock::now() - stamp > std::chrono::seconds(2);
  return rows_;
}

std::optional<std::vector<Json>> TradingDayRecords::kept(const std::string& day) const {
  std::lock_guard lock(mutex_);
  if (!read_ || day != day_) return std::nullopt;
  return rows_;
}

int TradingDayRecords::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

// ---- the hybrid engine ----

HybridModeAdapter::HybridModeAdapter(hybrid::HybridEngine& engine, pure_ai::PureAIEngine& trader,
                                     martingale::Controller& martingale,
                                     std::shared_ptr<martingale::AiController> martingale_ai, foundation::Clock& clock)
    : engine_(engine),
      trader_engine_(trader),
      controller_(martingale),
      clock_(clock),
      martingale_(martingale, std::move(martingale_ai)),
      trader_(trader) {}

bool HybridModeAdapter::enabled() const { return engine_.state().enabled; }

Json HybridModeAdapter::enable() {
  engine_.enable();
  return state();
}

Json HybridModeAdapter::disable() {
  engine_.disable();
  return state();
}

Json HybridModeAdapter::refresh() {
  engine_.refresh();
  read_day_records();
  return state();
}

// On the background step: the window's state() only shows what this read.
void HybridModeAdapter::read_day_records() {
  try {
    if (const auto journal = trader_engine_.lifecycle()) today_.get(*journal, foundation::trading_day_key(clock_.now()));
  } catch (const std::exception&) {
    // Unreadable now: the last kept rows stand, or none.
  }
}

Json HybridModeAdapter::state() const {
  Json out = engine_.state().to_json();
  const auto account = engine_.last_account();
  out["last_account"] = account ? account->to_json() : Json();
  out["ai"] = Json{{"ai1", engine_.last_ai(1)}, {"ai2", engine_.last_ai(2)}, {"ai3", engine_.last_ai(3)},
                   {"ai4", engine_.last_ai(4)}};
  const auto ladder = controller_.snapshot();
  out["executor_martingale_plan"] = ladder->martingale_plan ? *ladder->martingale_plan : Json();
  // The trader part of the day's realized profit; absent when the journal
  // cannot be read, which the window shows as not found.
  if (auto kept = today_.kept(foundation::trading_day_key(clock_.now()))) {
    Json rows = Json::array();
    for (auto& row : *kept) rows.push_back(std::move(row));
    out["trader_journal_today"] = std::move(rows);
  }
  return out;
}

void HybridModeAdapter::set_analysis_only(bool enabled) { engine_.set_analysis_only(enabled); }

bool HybridModeAdapter::execution_available() const { return engine_.execution_available(); }

}  // namespace qv::shell
