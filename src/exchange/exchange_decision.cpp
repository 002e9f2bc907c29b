// The inputs and the analysis cycle of the exchange trader engine.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "exchange/exchange_engine.h"
#include "exchange/exchange_decision_parts.h"
#include "exchange/exchange_inputs.h"
#include "exchange/exchange_prompts.h"
#include "exchange/exchange_records.h"
#include "foundation/ai_client.h"
#include "foundation/atomic_file.h"
#include "foundation/error_details.h"
#include "foundation/errors.h"
#include "foundation/experience_import.h"
#include "foundation/knowledge_base.h"
#include "foundation/scope.h"
#include "foundation/text.h"
#include "foundation/topic_memory.h"
#include "foundation/values.h"
#include "rules/execution_feedback.h"
#include "rules/frequency.h"
#include "rules/lifecycle_risk.h"
#include "rules/pending_guard.h"
#include "rules/plan_gates.h"
#include "rules/position_sizing.h"
#include "rules/scalp_execution.h"
#include "rules/trade_lifecycle.h"
#include "rules/validation.h"
#include "venues/direction_context.h"
#include "venues/event_context.h"
#include "venues/intraday_focus.h"
#include "venues/market_structure.h"
#include "venues/venue_rows.h"

namespace qv::exchange {
namespace fs = std::filesystem;
namespace fd = qv::foundation;
using fd::Decimal;

namespace decision_parts {

std::string upper_text(const Json& row, const char* key) {
  return fd::ascii_upper(fd::to_trimmed_text(fd::field(row, key)));
}

std::string iso_local(double now) { return fd::iso_time(now, fd::local_utc_offset(now)); }

}  // namespace decision_parts

using namespace decision_parts;

// ---------------------------------------------------------------- inputs

Json ExchangeEngine::_profile() const { return exchange_timeframe_profile(*settings(), symbol()); }

Json ExchangeEngine::_user_trading_settings(const Json& profile) const {
  return exchange_user_trading_settings(*settings(), profile, venue_name(), symbol(), settlement_currency());
}

Decimal ExchangeEngine::market_mid(const Json& market) {
  const auto bid = venues::first_decimal(market, {"bid"});
  const auto ask = venues::first_decimal(market, {"ask"});
  if (!bid || !ask) throw fd::ValueError("交易所行情缺少买卖价");
  return (*bid + *ask) / Decimal(2);
}

Json ExchangeEngine::_position_sizing_context(const Json& compact, const venues::Balance& balance,
                                              const Json& profile) const {
  const auto s = settings();
  const std::string key = fd::to_text(fd::field(profile, "key"));
  const double risk = std::min(s->pure_ai_max_risk_pct, 50.0);
  const Decimal mid = market_mid(compact);
  const Decimal spread = (*venues::first_decimal(compact, {"ask"}) - *venues::first_decimal(compact, {"bid"})).abs();
  const Decimal minimum = rules::pending_guard_noise_floor(compact, key);
  const rules::DistanceFloors floors = rules::adaptive_distance_floors(
      compact, key, mid, spread, minimum, Decimal::from_double(s->pure_ai_exchange_maker_fee_pct),
      Decimal::from_double(s->pure_ai_exchange_taker_fee_pct));
  auto executor = this->executor();
  const Decimal step = executor ? executor->quantity_step() : Decimal(0);
  const Decimal typical_loss = floors.stop_floor + mid.abs() * Decimal::from_string("0.001");
  rules::ReferenceSizeArgs ref;
  ref.balance = balance.balance;
  ref.configured_risk_pct = risk;
  ref.typical_loss_per_unit = typical_loss;
  ref.step = step;
  const Decimal reference = rules::reference_position_size(ref);
  rules::SizingContextArgs args;
  args.venue = venue_name();
  args.symbol = symbol();
  args.current_balance = balance.balance;
  args.configured_risk_pct = risk;
  args.reference_volume = reference;
  args.typical_stop_distance = floors.stop_floor;
  args.sizing_mode = s->pure_ai_sizing_mode;
  args.fixed_volume = s->pure_ai_fixed_volume;
  const auto journal = lifecycle();
  return rules::sizing_context(journal ? journal->recent(20) : std::vector<Json>{}, args);
}

Json ExchangeEngine::_feedback() {
  const fs::path path = with_state([&](ExchangeState&) { return feedback_path_; });
  if (path.empty()) return nullptr;
  Json doc;
  try {
    doc = fd::read_json_file(path);
  } catch (const std::exception&) {
    return nullptr;
  }
  if (!doc.is_object()) return nullptr;
  const std::string stamp = fd::to_trimmed_text(fd::field(doc, "review_time_utc"));
  const auto at = fd::parse_iso_time(stamp, 0);
  if (!at) return nullptr;
  const double age = (clock_.now() - *at) / 60.0;
  const bool fresh = with_state([&](ExchangeState&) {
    if (age < 0 || age > 180 || stamp == last_feedback_time_) return false;
    last_feedback_time_ = stamp;
    return true;
  });
  if (!fresh) return nullptr;
  Json out = Json::object();
  for (const char* key : {"review_time_utc", "feedback_scope", "latest_review", "aggregate",
                          "repeated_loss_pattern", "direction_audit", "ai1_score", "ai2_score",
                          "execution_score", "outcome_score", "calibration_direction",
                          "calibration_confidence", "suggestions", "attribution_limits", "frequency_review",
                          "next_cycle_frequency_adjustment", "execution_failure_feedback",
                          "temporary_constraint"}) {
    const Json& v = fd::field(doc, key);
    if (v.is_null()) continue;
    Json kept = v;
    const std::string name = key;
    if (v.is_object() && (name == "latest_review" || name == "aggregate" || name == "repeated_loss_pattern" ||
                          name == "direction_audit")) {
      kept = Json::object();
      int n = 0;
      for (auto it = v.begin(); it != v.end() && n < 12; ++it, ++n) {
        Json item = it.value();
        if (item.is_string()) item = fd::cp_cut(item.get<std::string>(), 900);
        kept[it.key()] = item;
      }
    } else if (v.is_string() && (name == "suggestions" || name == "attribution_limits")) {
      kept = fd::cp_cut(v.get<std::string>(), 1200);
    }
    out[key] = kept;
  }
  out["feedback_age_minutes"] = std::round(age * 10.0) / 10.0;
  out["usage_rule"] = "Advisory only, current same-exchange market evidence dominates; do not compound feedback.";
  return out;
}

Json ExchangeEngine::_daily_history(int limit) const {
  Json out = Json::array();
  const fs::path folder = account_log() / "ai3" / "daily";
  std::error_code ec;
  if (account_log().empty() || !fs::is_directory(folder, ec)) return out;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() > b.filename().string();
  });
  static const double kWeights[] = {1.0, 0.6, 0.35, 0.2, 0.1};
  const std::size_t n = std::min<std::size_t>(files.size(), static_cast<std::size_t>(std::max(1, limit)));
  for (std::size_t i = 0; i < n && i < 5; ++i) {
    try {
      const Json doc = fd::read_json_file(files[i]);
      if (!doc.is_object()) continue;
      Json row = Json::object();
      const Json& day = fd::field(doc, "trading_day");
      row["trading_day"] = day.is_null() ? Json(files[i].stem().string()) : day;
      for (const char* key : {"grade", "serious_problems", "next_day_reference", "next_day_frequency_reference"}) {
        row[key] = fd::field(doc, key);
      }
      row["recency_weight"] = kWeights[i];
      out.push_back(std::move(row));
    } catch (const std::exception&) {
    }
  }
  return out;
}

Json ExchangeEngine::_preferences() const {
  std::vector<Json> all;
  for (const char* role : {"ai1", "ai2", "ai3", "ai4"}) {
    for (const auto& p : knowledge_->active_scoped_preferences(role, "pure_ai")) all.push_back(p.to_json());
  }
  Json out = Json::array();
  const std::size_t from = all.size() > 8 ? all.size() - 8 : 0;
  for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i]);
  return out;
}

// ---------------------------------------------------------------- the analysis cycle

// The state the steps of one analysis cycle share.
struct ExchangeEngine::AnalysisRun {
  std::shared_ptr<const fd::Config> s;
  Json profile;
  std::string key;
  bool scalp = false;
  bool mandatory = false;
  std::string signature;
  std::shared_ptr<venues::ExchangeAPI> venue;
  Json market;
  Json compact;
  double now = 0.0;
  std::shared_ptr<venues::IntradayFocus> focus;
  std::string issue;  // the order flow the venue did not deliver
  Json focus_fallback = nullptr;
  venues::Balance balance;
  Json feedback;
  std::filesystem::path log;  // the account's log folder at the start
  Json execution_feedback;
  Json user_settings;
  Json sizing;
  Json guards = Json::object();
  Json observation;
  Json instrument;
  Json ai1_input = Json::object();
  Json ai1;
  Decimal mid, guard_floor, spread, spacing;
  Json plan;
};

void ExchangeEngine::_analyze() {
  AnalysisRun run;
  run.s = settings();
  run.profile = _profile();
  run.key = fd::to_text(fd::field(run.profile, "key"));
  run.scalp = run.key == "scalp";
  run.mandatory =
      fd::is_json_true(fd::field(fd::field(run.profile, "trade_frequency"), "must_plan_each_valid_analysis")) &&
      !run.s->analysis_only;
  with_state([](ExchangeState& x) {
    if (!x.message.empty() && x.mode != mode::IDLE && x.mode != mode::ANALYZING) {
      x.last_result_message = x.message;
    }
  });
  run.signature = _analysis_policy_signature();
  set_mode(mode::ANALYZING, run.scalp ? "短线AI1正在独立分析交易所行情；短线不调用AI2" : "AI1/AI2正在分析交易所行情");
  _save();
  run.venue = api();
  if (!run.venue) return;
  read_analysis_market(run);
  run.now = clock_.now();
  if (hold_for_entry_pacing(run)) return;
  gather_analysis_inputs(run);
  build_ai1_input(run);
  if (stopped_by_session("分析准备期间进入时间过滤，已停止本轮AI请求；交易时段自动恢复")) return;
  if (!run_ai1(run)) return;
  if (run.focus) update_focus_memory(run);
  if (!run.scalp) refresh_market_after_ai1(run);
  set_distance_floors(run);
  if (!decide_plan(run)) return;
  if (!settle_plan(run)) return;
  if (run.s->analysis_only) preview_waiting_plan(run);
  if (watch_for_local_confirmation(run)) return;
  execute_plan(analysis_cycle(run));
}

Json ExchangeEngine::build_market_context(const Json& read, const Json& profile) {
  Json c = compact_market(read, profile);
  c["significant_order_flow_zones"] = significant_order_flow_zones(c);
  c["market_structure_map"] = venues::build_market_structure_map(c);
  with_state([&](ExchangeState&) { last_market_compact_ = c; });
  return c;
}

bool ExchangeEngine::stopped_by_session(const std::string& message) {
  if (_in_trading_session()) return false;
  set_mode(mode::SESSION_WAIT, message, _next_session_start());
  _save();
  return true;
}

void ExchangeEngine::read_analysis_market(AnalysisRun& run) {
  run.market = run.venue->market(symbol());
  if (clock_.now() - last_knowledge_scan_.load() >= 300.0) _distill_user_knowledge_async();
  if (fd::finite_or(fd::field(run.market, "latest_bar_age_seconds"), 999.0) > 120.0) {
    throw fd::ValueError("交易所行情过期");
  }
}

bool ExchangeEngine::hold_for_entry_pacing(AnalysisRun& run) {
  const double now = run.now;
  const double allowed = _next_entry_allowed();
  if (now >= allowed) return false;
  const long long left = std::max<long long>(1, static_cast<long long>(allowed - now));
  const std::string text = "本轮未分析：交易频率硬限制仍生效，距下一次允许入场约" + std::to_string(left) +
                           "秒；每次分析完必下单不会绕过账户风险、最小间隔或每小时上限";
  with_state([&](ExchangeState& x) {
    x.mode = mode::FREQUENCY_WAIT;
    x.message = text;
    x.last_result_message = text;
    x.next_analysis_at = allowed;
  });
  _save();
  return true;
}

void ExchangeEngine::gather_analysis_inputs(AnalysisRun& run) {
  run.compact = build_market_context(run.market, run.profile);
  // Focus memory stands in for order flow the venue did not deliver.
  run.focus = with_state([&](ExchangeState&) { return intraday_focus_; });
  run.issue = flow_issue(run.compact, run.key);
  run.focus_fallback = (run.focus && !run.issue.empty()) ? run.focus->fallback(run.issue, run.now) : Json(nullptr);
  with_state([&](ExchangeState&) { intraday_fallback_ = run.focus_fallback; });
  run.balance = run.venue->balance(settlement_currency());
  run.feedback = _feedback();
  run.log = account_log();
  run.execution_feedback = rules::build_execution_feedback(
      Json(newest_records(run.log / "orders", 40)), Json(newest_records(run.log / "ai1", 12)),
      rules::FeedbackScope{venue_name(), symbol(), run.key}, run.now);
  run.user_settings = _user_trading_settings(run.profile);
  run.sizing = _position_sizing_context(run.compact, run.balance, run.profile);
  if (run.scalp) {
    const auto journal = lifecycle();
    const std::vector<Json> closed = journal ? journal->recent(20) : std::vector<Json>{};
    const Decimal mid = market_mid(run.compact);
    for (const char* side : {"LONG", "SHORT"}) {
      run.guards[side] = rules::scalp_recent_failure_guard(
          Json(closed), run.compact, mid.to_double(), side, Json::object(), run.now);
    }
  }
}

void ExchangeEngine::build_ai1_input(AnalysisRun& run) {
  const bool scalp = run.scalp;
  const auto topic = topic_memory();
  run.observation = observation_memory(status().last_plan);
  run.instrument = fd::instrument_context(symbol()).to_json();
  Json& ai1_input = run.ai1_input;
  ai1_input["exchange_market"] = run.compact;
  ai1_input["timeframe_profile"] = rules::decision_profile(run.profile);
  ai1_input["user_trading_settings"] = run.user_settings;
  ai1_input["previous_observation_to_verify"] = run.observation;
  ai1_input["relevant_shared_knowledge"] = knowledge_excerpts(
      "ai1", symbol() + " " + run.key + " 行情演化 结构 流动性 订单流 显著区 趋势 回撤 震荡 突破 假突破 反转",
      scalp ? 2 : 3, scalp ? 2200 : 3000);
  ai1_input["instrument_context"] = run.instrument;
  ai1_input["position_sizing_context"] = run.sizing;
  ai1_input["deterministic_execution_feedback"] = run.execution_feedback;
  ai1_input["recent_failed_location_guards"] = run.guards;
  ai1_input["time_and_news_context"] = events_->snapshot();
  ai1_input["prior_daily_summaries_with_decay"] = _daily_history(scalp ? 2 : 5);
  ai1_input["cumulative_ai3_topic_memory"] = topic ? topic->snapshot(scalp ? 4 : 6) : Json::object();
  ai1_input["imported_ai_experience"] = imported_experience("ai1");
  ai1_input["assistant_preferences"] = _preferences();
  ai1_input["intraday_focus_fallback"] = run.focus_fallback;
  ai1_input["ai3_feedback"] = run.feedback;
}

// False: a settings change during the request dropped the analysis.
bool ExchangeEngine::run_ai1(AnalysisRun& run) {
  run.ai1 = ai_->request(run.scalp ? EXCHANGE_SCALP_AI1_EXECUTION_PROMPT : EXCHANGE_AI1_PROMPT, run.ai1_input, 120,
                         std::string("ai1"));
  _record_ai("ai1", run.ai1, run.ai1_input);
  if (_discard_stale_analysis(run.signature)) return false;
  if (run.scalp) {
    with_state([&](ExchangeState& x) {
      x.last_ai["ai2"] = Json{{"状态", "短线模式不调用AI2，AI1直接负责预测与入场决策"},
                              {"_decision_role", "NOT_CALLED_SCALP"},
                              {"_decision_time", fd::field(x.last_ai_times, "ai1")}};
      x.message = rules::scalp_analysis_status(run.ai1);
    });
    _save();
  }
  return true;
}

// This analysis' zones join the day's memory at the mid.
void ExchangeEngine::update_focus_memory(AnalysisRun& run) {
  const Json& compact = run.compact;
  const double now = run.now;
  const Json mid_json = market_mid(compact).to_double();
  run.focus->update_session_vwap(fd::field(fd::field(compact, "timeframes"), "m1"), mid_json, now);
  Json candidates = venues::focus_zones(
      run.ai1, compact, run.issue.empty() ? fd::field(compact, "significant_order_flow_zones") : Json::array());
  if (!candidates.is_array()) candidates = Json::array();
  for (const Json& z : venues::previous_session_vwap_zone(compact, now)) candidates.push_back(z);
  run.focus->update(candidates, mid_json, now);
  if (!run.focus_fallback.is_null()) {
    run.focus_fallback = run.focus->fallback(run.issue, now);
    with_state([&](ExchangeState&) { intraday_fallback_ = run.focus_fallback; });
  }
}

void ExchangeEngine::refresh_market_after_ai1(AnalysisRun& run) {
  run.market = run.venue->market(symbol());
  if (fd::finite_or(fd::field(run.market, "latest_bar_age_seconds"), 999.0) > 120.0) {
    throw fd::ValueError("AI1完成后交易所行情已过期");
  }
  run.compact = build_market_context(run.market, run.profile);
  run.sizing = _position_sizing_context(run.compact, run.balance, run.profile);
}

void ExchangeEngine::set_distance_floors(AnalysisRun& run) {
  const Json& compact = run.compact;
  run.mid = market_mid(compact);
  run.guard_floor = rules::pending_guard_noise_floor(compact, run.key);
  run.spread = (*venues::first_decimal(compact, {"ask"}) - *venues::first_decimal(compact, {"bid"})).abs();
  run.spacing = rules::adaptive_distance_floors(compact, run.key, run.mid, run.spread, run.guard_floor,
                                                Decimal::from_double(run.s->pure_ai_exchange_maker_fee_pct),
                                                Decimal::from_double(run.s->pure_ai_exchange_taker_fee_pct))
                    .stop_floor /
                Decimal(2);
}

// The scalp AI1 decides alone; otherwise AI2 plans. False: the session ended.
bool ExchangeEngine::decide_plan(AnalysisRun& run) {
  const Json previous_plan = status().last_plan;
  if (run.scalp) {
    run.plan = run.ai1;
    if (run.plan.is_object()) run.plan["_decision_role"] = "AI1_SCALP_DIRECT";
    return true;
  }
  if (stopped_by_session("AI1完成后进入时间过滤，已跳过AI2；交易时段自动恢复")) return false;
  const Json ai2_input = build_ai2_input(run, previous_plan);
  run.plan = ai_->request(EXCHANGE_AI2_PROMPT, ai2_input, 120, std::string("ai2"));
  _record_ai("ai2", run.plan, ai2_input);
  return true;
}

Json ExchangeEngine::ai2_constraints(const AnalysisRun& run) const {
  const Json& profile = run.profile;
  const Json& user_settings = run.user_settings;
  Json constraints = Json::object();
  for (auto it = user_settings.begin(); it != user_settings.end(); ++it) constraints[it.key()] = it.value();
  constraints["reward_risk_policy"] =
      "First derive market-based entry/TP/SL; afterward calculate fee-adjusted reward/risk and reject if below "
      "the user minimum. Never shape levels to fit the ratio.";
  for (const char* k : {"timeframe_weights", "minimum_entry_quality", "price_horizon_instruction"}) {
    constraints[k] = fd::field(profile, k);
  }
  constraints["minimum_pending_minutes"] = 1;
  constraints["maximum_pending_minutes"] = fd::field(profile, "max_pending_minutes");
  constraints["maximum_holding_minutes"] = fd::field(profile, "max_holding_minutes");
  constraints["minimum_no_trade_review_minutes"] =
      fd::field(profile, "min_no_trade_review_minutes").is_null() ? Json(1)
                                                                  : fd::field(profile, "min_no_trade_review_minutes");
  constraints["maximum_no_trade_review_minutes"] = fd::field(profile, "max_no_trade_review_minutes");
  constraints["pending_guard_minimum_boundary_distance"] = run.guard_floor.to_string();
  constraints["pending_guard_distance_timeframe"] = fd::ascii_upper(decision_frame(run.key));
  constraints["pending_guard_rule"] =
      "Both cancellation boundaries must be farther than this live spread/ATR noise distance from current price "
      "and must contain current and entry prices.";
  constraints["supported_entry_types"] = supported_entry_types(venue_name());
  constraints["stop_market_minimum_confidence"] = fd::field(user_settings, "stop_min_confidence");
  constraints["zero_confidence_execution_required"] = run.s->pure_ai_pending_min_confidence <= 0.0;
  return constraints;
}

Json ExchangeEngine::build_ai2_input(AnalysisRun& run, const Json& previous_plan) {
  const Json& ai1 = run.ai1;
  const Json constraints = ai2_constraints(run);
  Json knowledge_query = Json{{"symbol", symbol()},
                              {"profile", run.key},
                              {"ai1_summary", fd::field(ai1, "summary")},
                              {"regime", fd::field(ai1, "regime")},
                              {"forecast", fd::field(ai1, "remaining_day_forecast")},
                              {"bullish", fd::field(ai1, "bullish_scenario")},
                              {"bearish", fd::field(ai1, "bearish_scenario")},
                              {"concepts", "入场 LIMIT STOP 确认 失效 止损 止盈 手续费 趋势 回撤 突破 假突破 显著区"}};
  const fs::path& log = run.log;
  const venues::Balance& balance = run.balance;
  Json& ai1_input = run.ai1_input;
  Json ai2_input = Json::object();
  ai2_input["exchange_market"] = run.compact;
  ai2_input["timeframe_profile"] = rules::decision_profile(run.profile);
  ai2_input["account"] = Json{{"currency", balance.currency},
                              {"balance", balance.balance.to_string()},
                              {"equity", balance.equity.to_string()},
                              {"available", balance.available.to_string()}};
  ai2_input["constraints"] = constraints;
  ai2_input["current_ai1"] = ai1;
  ai2_input["ai3_feedback"] = run.feedback;
  ai2_input["recent_direction_context"] = venues::build_direction_context(
      Json(newest_records(log / "ai2", 20, true)), Json(newest_records(log / "orders", 40)));
  ai2_input["previous_ai2_decision"] = previous_plan;
  ai2_input["previous_observation_to_verify"] = run.observation;
  ai2_input["relevant_shared_knowledge"] = knowledge_excerpts("ai2", knowledge_query.dump(-1, ' ', false), 4, 3400);
  ai2_input["instrument_context"] = run.instrument;
  ai2_input["position_sizing_context"] = run.sizing;
  ai2_input["deterministic_execution_feedback"] = run.execution_feedback;
  ai2_input["recent_failed_location_guards"] = run.guards;
  ai2_input["time_and_news_context"] = ai1_input["time_and_news_context"];
  ai2_input["prior_daily_summaries_with_decay"] = ai1_input["prior_daily_summaries_with_decay"];
  ai2_input["cumulative_ai3_topic_memory"] = ai1_input["cumulative_ai3_topic_memory"];
  ai2_input["imported_ai_experience"] = imported_experience("ai2");
  ai2_input["assistant_preferences"] = ai1_input["assistant_preferences"];
  ai2_input["intraday_focus_fallback"] = run.focus_fallback;
  return ai2_input;
}

// Calibration, the mandatory fallback and the decision stamps; false: a
// settings change dropped the analysis.
bool ExchangeEngine::settle_plan(AnalysisRun& run) {
  Json& plan = run.plan;
  calibrate_plan_confidence(plan);
  const std::string execution_mode = plan.is_object() ? upper_text(plan, "execution_mode") : "";
  if (run.mandatory && plan.is_object() &&
      (upper_text(plan, "action") == "NO_TRADE" || execution_mode == "WAIT_FOR_LOCAL_CONFIRMATION")) {
    Json fallback = mandatory_market_fallback(plan, run.ai1, run.compact, run.mid, run.key);
    if (fallback.is_object()) {
      fallback["_execution_status"] = "mandatory_frequency_fallback";
      plan = std::move(fallback);
    }
  }
  if (_discard_stale_analysis(run.signature)) return false;
  if (!plan.is_object()) plan = Json{{"action", "NO_TRADE"}, {"reason", "AI未返回计划对象"}};
  plan["_decision_time"] = iso_local(clock_.now());
  plan["_timeframe_profile"] = run.key;
  with_state([&](ExchangeState& x) { x.last_plan = plan; });
  return true;
}

// Analysis-only: a plan without levels is shown with protective levels
// around the decision price in its forecast direction.
void ExchangeEngine::preview_waiting_plan(AnalysisRun& run) {
  Json& plan = run.plan;
  const Decimal decision_price = run.mid;
  const bool waits = upper_text(plan, "execution_mode") == "WAIT_FOR_LOCAL_CONFIRMATION";
  bool missing = false;
  for (const char* k : {"entry_price", "stop_price", "take_profit_price"}) {
    missing = missing || fd::to_trimmed_text(fd::field(plan, k)).empty();
  }
  if (upper_text(plan, "action") != "NO_TRADE" && !waits && !missing) return;
  std::string direction = rules::forecast_direction(plan);
  if (direction != "LONG" && direction != "SHORT") direction = rules::forecast_direction(run.ai1);
  const double atr = fd::finite_or(
      fd::field(fd::field(fd::field(run.compact, "timeframe_features"), decision_frame(run.key)), "atr14"), 0.0);
  Decimal base = run.spread * Decimal(4);
  if (Decimal::from_double(atr) > base) base = Decimal::from_double(atr);
  if ((direction != "LONG" && direction != "SHORT") || base.is_zero() || base.is_negative()) return;
  const bool is_long = direction == "LONG";
  Json preview = plan;
  preview["action"] = is_long ? "PLAN_LONG" : "PLAN_SHORT";
  preview["side"] = direction;
  preview["entry_type"] = "PREVIEW";
  preview["entry_price"] = decision_price.to_string();
  preview["stop_price"] = (is_long ? decision_price - base : decision_price + base).to_string();
  preview["take_profit_price"] = (is_long ? decision_price + base : decision_price - base).to_string();
  preview["confidence"] = fd::field(plan, "confidence").is_null() ? Json(0) : plan["confidence"];
  preview["_preview_only"] = true;
  const std::string reason = fd::to_trimmed_text(fd::field(plan, "reason"));
  preview["reason"] = "只看分析预览：" + (reason.empty() ? std::string("AI选择等待，展示当前保护价格") : reason);
  plan = std::move(preview);
  with_state([&](ExchangeState& x) { x.last_plan = plan; });
}

// A plan that waits for local confirmation arms the watch instead of
// executing; true when it did (or was shown, or refused).
bool ExchangeEngine::watch_for_local_confirmation(AnalysisRun& run) {
  const Json& plan = run.plan;
  const Json& profile = run.profile;
  if (upper_text(plan, "execution_mode") != "WAIT_FOR_LOCAL_CONFIRMATION") return false;
  const long long normal = fd::whole_or(fd::field(profile, "normal_review_minutes"), 10);
  long long minutes = normal;
  if (auto w = fd::read_finite(fd::field(plan, "wait_minutes")); w && *w != 0.0) {
    minutes = static_cast<long long>(*w);
  }
  minutes = std::max<long long>(1, std::min<long long>(normal, minutes));
  std::string zone = rules::scalp_candidate_zone_text(plan);
  if (zone.empty()) zone = "未形成有效区间";
  const std::string name = fd::to_text(fd::field(profile, "name"));
  if (run.s->analysis_only) {
    with_state([&](ExchangeState& x) {
      x.mode = mode::ANALYSIS_ONLY;
      x.scalp_trigger = nullptr;
      x.message = "只看分析：" + name + "候选反应区：" + zone + "；不会监测触发或下单";
      x.next_analysis_at = clock_.now() + minutes * 60.0;
    });
    _save();
    _review_async(run.compact);
    return true;
  }
  // The watch starts from the live book quote, which also seeds its quote cache.
  const venues::BookQuote quote = run.venue->book_quote(symbol());
  Json live = run.compact;
  live["bid"] = quote.bid.to_double();
  live["ask"] = quote.ask.to_double();
  seed_scalp_quote(quote);
  with_state([&](ExchangeState&) { last_market_compact_ = live; });
  try {
    _arm_scalp_trigger(plan, live, (quote.bid + quote.ask) / Decimal(2));
  } catch (const fd::PlanValidationError& e) {
    const int retry = run.scalp ? 60 : 120;
    set_mode(mode::PLAN_REJECTED,
             name + "候选区校验未通过，按最新行情重新分析，不强制转为市价：" + e.what(), clock_.now() + retry);
    _log("orders", Json{{"event", "scalp_confirmation_plan_rejected"},
                        {"plan", plan},
                        {"error", e.what()},
                        {"retry_seconds", retry}});
    _save();
  }
  return true;
}

// What execute_plan reads of this analysis.
Json ExchangeEngine::analysis_cycle(const AnalysisRun& run) const {
  Json cycle = Json::object();
  cycle["raw"] = run.plan;
  cycle["ai1"] = run.ai1;
  cycle["profile"] = run.profile;
  cycle["scalp"] = run.scalp;
  cycle["mandatory"] = run.mandatory;
  cycle["signature"] = run.signature;
  cycle["compact"] = run.compact;
  cycle["decision_price"] = run.mid.to_string();
  cycle["guard_floor"] = run.guard_floor.to_string();
  cycle["spacing"] = run.spacing.to_string();
  cycle["user_settings"] = run.user_settings;
  cycle["sizing"] = run.sizing;
  cycle["feedback"] = run.feedback;
  cycle["balance"] = run.balance.balance.to_string();
  return cycle;
}

}  // namespace qv::exchange
