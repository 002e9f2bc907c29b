/*
 * Turns the router's calls into calls on the MT5 trader engine, a martingale controller and a
 * daily reviewer, and gives their state back as Json. The trader's safe close answers with the
 * engine's status record. A martingale control that returns Json runs its action first and then
 * answers through state(), which rebuilds the record from the controller's snapshot and adds the
 * last AI answers.
 */
#include "shell/engine_adapters.h"

#include <spdlog/logger.h>

#include "foundation/http_client.h"
#include "hybrid/hybrid_engine.h"
#include "martingale/ai_controller.h"
#include "martingale/controller.h"
#include "martingale/daily_reviewer.h"
#include "martingale/runtime_state.h"
#include "pure_ai/engine.h"
#include "pure_ai/trader_state.h"
#include "shell/engine_wiring.h"
#include "shell/experience_memories.h"
#include "shell/hybrid_adapters.h"
#include "venues/mt5_bridge.h"

namespace qv::shell {

namespace fs = std::filesystem;

// ---- MT5 trader ----

// The engine has no flag-only switch; its disable saves the flag and leaves
// trades and orders to their protection, which is what the router asks.
void Mt5TraderAdapter::force_off() {
  // An engine that is already off is left alone, so a repeated call does not run disable again.
  if (engine_.status().enabled) engine_.disable();
}

Json Mt5TraderAdapter::safe_close(bool disable_engine, const std::optional<std::string>& close_reason,
                                  const std::string& strategy_origin) {
  engine_.safe_close(disable_engine, close_reason, strategy_origin);
  return control_answer();
}

Json Mt5TraderAdapter::control_answer() { return engine_.status().to_json(); }

Json Mt5TraderAdapter::status() {
  Json out = engine_.status().to_json();
  // Read once and used twice, so the record and the display detail describe the same account;
  // without one the key is null.
  const auto account = engine_.last_account();
  out["last_account"] = account ? account->to_json() : Json();
  // Only the display detail is guarded: if it throws, the status and last account above still
  // reach the caller.
  try {
    out["display_status"] = engine_.display_status(account);
  } catch (const std::exception&) {
    out["display_status"] = Json::object();  // the detail waits for a readable account
  }
  return out;
}

void Mt5TraderAdapter::open_mt5_program() { engine_._open_mt5(); }

// ---- MT5 martingale ----

template <class Mode>
bool MartingaleControls<Mode>::smart_enabled() const { return controller_.snapshot()->smart_enabled; }

template <class Mode>
void MartingaleControls<Mode>::force_smart_off() {
  // Clears just the flag through a state update, whereas disable_smart() goes through the
  // controller's own switch-off.
  controller_.update_state([](martingale::RuntimeState& state) { state.smart_enabled = false; });
}

template <class Mode>
Json MartingaleControls<Mode>::enable_smart() {
  // Lives to the end of the method, so the controller's stop token covers the state() read as well
  // as the action.
  const foundation::StopScope bound(controller_.stop_token());
  controller_.enable_smart();
  return state();
}

template <class Mode>
Json MartingaleControls<Mode>::disable_smart() {
  const foundation::StopScope bound(controller_.stop_token());
  controller_.disable_smart();
  return state();
}

template <class Mode>
Json MartingaleControls<Mode>::open_mt5() {
  const foundation::StopScope bound(controller_.stop_token());
  controller_.open_mt5();
  return state();
}

template <class Mode>
Json MartingaleControls<Mode>::request_safe_exit(const std::string& reason, bool adaptive, bool immediate) {
  const foundation::StopScope bound(controller_.stop_token());
  controller_.request_safe_exit(reason, adaptive, immediate);
  return state();
}

template <class Mode>
Json MartingaleControls<Mode>::refresh() {
  controller_.refresh();
  return state();
}

template <class Mode>
Json MartingaleControls<Mode>::state() const {
  // The stored fields and those added from it below come from this one snapshot; the session flag
  // and the AI answers are asked for separately.
  const auto snapshot = controller_.snapshot();
  Json out = martingale::runtime_state_to_json(*snapshot, "");
  out["mt5_open"] = snapshot->mt5_open;
  out["account"] = snapshot->account ? snapshot->account->to_json() : Json();
  out["analysis_busy"] = snapshot->analysis_busy;
  out["analysis_completed_at"] = snapshot->analysis_completed_at;
  out["message"] = snapshot->message;
  // The panel's decision line and card name the decision in force and the
  // time filter, which the stored form does not carry.
  out["latest_decision"] = snapshot->latest_decision ? snapshot->latest_decision->to_json() : Json();
  out["in_trading_session"] = controller_._in_trading_session();
  // Without AI roles, "ai" and "last_ai1" are not added here. With them, the AI1 answer is read
  // once and placed under both, so the two copies match.
  if (ai_) {
    const Json ai1 = ai_->last_ai1();
    out["ai"] = Json{{"ai1", ai1}, {"ai2", ai_->last_ai2()}, {"ai4", ai_->last_ai4()}};
    out["last_ai1"] = ai1;
  }
  return out;
}

template <class Mode>
void MartingaleControls<Mode>::set_analysis_only(bool enabled) { controller_.set_analysis_only(enabled); }

template <class Mode>
std::string MartingaleControls<Mode>::execution_mode() const {
  // Just the exact text "ea" selects that mode; an empty value, or "EA" in capitals, gives
  // "ai_pending".
  return controller_.settings()->martingale_execution_mode == "ea" ? "ea" : "ai_pending";
}

// The controller drops its ladder plan once both sides ended, so a plan of the
// usable shape means sides that may still be open.
template <class Mode>
bool MartingaleControls<Mode>::has_live_ladder_sides() const {
  const auto snapshot = controller_.snapshot();
  // The plan is tested before it is dereferenced. An empty fault text means a usable shape, so a
  // missing or misshapen plan gives false.
  return snapshot->martingale_plan && martingale::plan_shape_fault(*snapshot->martingale_plan).empty();
}

// The member bodies exist only in this file, so a further Mode needs its own line here and an
// extern declaration in the header, or it will not link.
template class MartingaleControls<MartingaleModeEngine>;
template class MartingaleControls<ExchangeMartingaleModeEngine>;

fs::path ReviewerAdapter::daily_dir() const { return reviewer_.daily_dir(); }
std::optional<fs::path> ReviewerAdapter::run(const std::string& day, const Json& summary,
                                             const std::function<bool()>& request_allowed) {
  return reviewer_.run(day, summary, request_allowed);
}
std::optional<bool> ReviewerAdapter::in_trading_session() { return controller_._in_trading_session(); }
std::optional<bool> ReviewerAdapter::claim_filter_review() { return controller_._claim_filter_ai3_review(); }

}  // namespace qv::shell
