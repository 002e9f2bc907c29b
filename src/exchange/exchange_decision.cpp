// The analysis cycle, plan execution, pending supervision and AI4 position
// management of the exchange trader engine.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "exchange/exchange_engine.h"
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

namespace {

constexpr double kAi4Timeout = 90.0;

std::string upper_text(const Json& row, const char* key) {
  return fd::ascii_upper(fd::to_trimmed_text(fd::field(row, key)));
}

bool trigger_set(const Json& row, const char* key) {
  const std::string t = fd::to_trimmed_text(fd::field(row, key));
  return !t.empty() && t != "0" && t != "-1";
}

// The protection now on the venue: our reduce-only target and our stop;
// unfilled entry layers never count as the target.
std::optional<Decimal> current_take_profit(const Json& orders) {
  if (!orders.is_array()) return std::nullopt;
  for (const Json& row : orders) {
    if (!row.is_object()) continue;
    if (trigger_set(row, "tpTriggerPx")) return venues::first_decimal(row, {"tpTriggerPx"});
    const std::string type = upper_text(row, "type");
    if ((type == "LIMIT" || type == "TAKE_PROFIT" || type == "TAKE_PROFIT_MARKET") && is_reduce_only(row)) {
      if (auto p = venues::first_decimal(row, {"price", "stopPrice"}); p && !p->is_zero()) return p;
    }
  }
  return std::nullopt;
}

std::optional<Decimal> current_stop(const Json& orders) {
  if (!orders.is_array()) return std::nullopt;
  for (const Json& row : orders) {
    if (!row.is_object()) continue;
    if (upper_text(row, "type") == "STOP_MARKET" || trigger_set(row, "slTriggerPx")) {
      if (auto d = venues::first_decimal(row, {"stopPrice"}); d && !d->is_zero()) return d;
      return venues::first_decimal(row, {"slTriggerPx", "triggerPrice"});
    }
  }
  return std::nullopt;
}



// The side, mark and entry of a held position as the reviews read them: the
// side follows the amount's sign, a missing mark falls back to the bid.
struct HeldPrices {
  std::string side;
  Decimal mark;
  Decimal entry;
};

HeldPrices held_prices(const Json& position_row, const Json& market) {
  const venues::VenuePosition position = venues::read_position(position_row).value_or(venues::VenuePosition{});
  HeldPrices held;
  held.side = (!position.amount.is_zero() && !position.amount.is_negative()) ? "LONG" : "SHORT";
  held.mark = position.mark.value_or(venues::first_decimal(market, {"bid"}).value_or(Decimal(0)));
  held.entry = position.entry.value_or(held.mark);
  return held;
}

std::string iso_local(double now) { return fd::iso_time(now, fd::local_utc_offset(now)); }

}  // namespace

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

// ---------------------------------------------------------------- plan execution

void ExchangeEngine::reject_plan(const Json& cycle, const std::string& error) {
  const Json& raw = cycle["raw"];
  const Json& profile = cycle["profile"];
  const bool scalp = fd::is_json_true(cycle["scalp"]);
  _log("orders", Json{{"event", "plan_validation_rejected"}, {"plan", raw}, {"error", error}});
  const double now = clock_.now();
  if (settings()->analysis_only) {
    set_mode(mode::ANALYSIS_ONLY, "只看分析：本轮计划仅供预览，未执行交易；" + error, now + 60.0);
  } else {
    long long retry = fd::whole_or(fd::field(profile, "rejected_retry_minutes"), 5);
    if (scalp) {
      Json probe = raw;
      if (probe.is_object()) probe["validation_error"] = error;
      retry = _is_stop_distance_wait(probe) ? 5 : 1;
    }
    set_mode(mode::PLAN_REJECTED,
             std::string(scalp ? "短线AI1" : "AI2") + "计划格式或结构监控信息无效，程序未下单，" +
                 std::to_string(retry) + "分钟后重新分析：" + error,
             now + retry * 60.0);
  }
  _save();
  _review_async(cycle["compact"]);
}

void ExchangeEngine::mandatory_execution_blocked(const std::string& category, const std::string& error,
                                                 const Json& plan, const Json& market) {
  std::string detail = fd::cp_cut(fd::trim(scrub_venue_text(error)), 900);
  if (detail.empty()) detail = "ExchangeAPIError";
  set_mode(mode::PLAN_REJECTED,
           "每次分析必下单被交易所硬规则阻止：" + category + "；" + detail + "。30秒后使用最新行情重试",
           clock_.now() + 30.0);
  Json stored = plan.is_object() ? plan : Json::object();
  stored["_execution_status"] = "mandatory_exchange_blocked";
  stored["_execution_blocker_category"] = category;
  stored["_execution_reason"] = detail;
  with_state([&](ExchangeState& x) { x.last_plan = stored; });
  const std::string venue = venue_name();
  _log("orders", Json{{"event", "mandatory_exchange_execution_blocked"},
                      {"blocker_category", category},
                      {"error", detail},
                      {"plan", plan},
                      {"market_symbol", symbol()},
                      {"venue", venue.empty() ? "exchange" : venue}});
  _save();
  _review_async(market);
}

// The state the steps of one plan's execution share.
struct ExchangeEngine::PlanRun {
  explicit PlanRun(const Json& cycle_in) : cycle(cycle_in), raw(cycle["raw"]), profile(cycle["profile"]) {}
  PlanRun(const PlanRun&) = delete;
  PlanRun& operator=(const PlanRun&) = delete;

  Json cycle;
  Json& raw;  // the answer, rewritten as its prices snap to the venue
  const Json& profile;
  std::string key;
  bool scalp = false;
  bool mandatory = false;
  std::shared_ptr<const fd::Config> s;
  std::shared_ptr<ExchangeExecutor> executor;
  std::shared_ptr<venues::ExchangeAPI> venue;
  Json compact;
  Decimal decision_price, guard_floor, spacing;
  std::string source;
  Decimal maker, taker;
  rules::ExecutionGates gates;
  rules::TradePlan plan;
  std::vector<rules::TradePlan> layers;
  Json pending_guard = nullptr;
  double now = 0.0;
  venues::Balance balance;
  std::vector<std::pair<rules::TradePlan, Decimal>> sized;
  std::shared_ptr<rules::TradeLifecycleJournal> journal;
  long long pending_minutes = 0;
  Json submissions = Json::array();
};

namespace {

std::string structure_refusal(const Json& structure, const rules::TradePlan& p) {
  const Json block = venues::entry_structure_block(structure, p.side);
  if (block.is_object()) {
    return "关键区接触尚未确认，暂不延续" + p.side + "：" + fd::to_text(fd::field(block, "state")) + " @ " +
           fd::to_text(fd::field(block, "price")) + "；需要" + fd::to_text(fd::field(block, "required_evidence"));
  }
  return "";
}

Json live_context(const Json& compact, const venues::BookQuote& q) {
  Json live = compact;
  live["bid"] = q.bid.to_fixed();
  live["ask"] = q.ask.to_fixed();
  return live;
}

}  // namespace

void ExchangeEngine::execute_plan(const Json& cycle_in) {
  PlanRun run(cycle_in);
  run.key = fd::to_text(fd::field(run.profile, "key"));
  run.scalp = fd::is_json_true(run.cycle["scalp"]);
  run.mandatory = fd::is_json_true(run.cycle["mandatory"]);
  run.s = settings();
  run.executor = this->executor();
  run.venue = api();
  if (!run.executor || !run.venue) return;
  run.compact = run.cycle["compact"];
  run.decision_price = Decimal::from_string(run.cycle["decision_price"].get<std::string>());
  run.guard_floor = Decimal::from_string(run.cycle["guard_floor"].get<std::string>());
  run.spacing = Decimal::from_string(run.cycle["spacing"].get<std::string>());
  run.source = run.scalp ? "短线AI1" : "AI2";
  run.maker = Decimal::from_double(run.s->pure_ai_exchange_maker_fee_pct);
  run.taker = Decimal::from_double(run.s->pure_ai_exchange_taker_fee_pct);
  run.gates = _execution_gates(*run.s, run.s->pure_ai_market_min_confidence);

  if (!check_plan(run)) return;
  run.now = clock_.now();
  if (refuse_guessed_price(run)) return;
  if (hold_waiting_plan(run)) return;
  if (show_analysis_only_plan(run)) return;
  if (reprice_at_live_book(run)) return;
  if (refuse_weak_breakout(run)) return;
  if (!check_venue_prices(run)) return;
  with_state([](ExchangeState& x) { x.price_alert.reset(); });
  if (!size_layers(run)) return;
  // A settings change during the work above drops it.
  if (_discard_stale_analysis(fd::to_text(run.cycle["signature"]))) return;
  begin_lifecycle(run);
  const long long max_pending = fd::whole_or(fd::field(run.profile, "max_pending_minutes"), 240);
  run.pending_minutes = std::min<long long>(
      run.plan.expires_minutes, (run.scalp && run.plan.entry_type == "STOP_MARKET") ? 5 : max_pending);
  if (!submit_layers(run)) return;
  await_entries(run);
}

void ExchangeEngine::snap_plan_prices(PlanRun& run) {
  rules::TradePlan& p = run.plan;
  run.executor->normalize_prices(p);
  if (p.entry_price) run.raw["entry_price"] = p.entry_price->to_fixed();
  if (p.stop_price) run.raw["stop_price"] = p.stop_price->to_fixed();
  if (p.take_profit_price) run.raw["take_profit_price"] = p.take_profit_price->to_fixed();
  if (p.entry_type == "STOP_MARKET" && p.entry_price) run.raw["trigger_price"] = p.entry_price->to_fixed();
}

bool ExchangeEngine::check_plan(PlanRun& run) {
  try {
    parse_plan_layers(run);
    if (run.plan.is_trade()) check_trade_rules(run);
  } catch (const fd::ValueError& e) {
    reject_plan(run.cycle, e.what());
    return false;
  } catch (const fd::KeyError& e) {
    reject_plan(run.cycle, e.what());
    return false;
  }
  return true;
}

void ExchangeEngine::parse_plan_layers(PlanRun& run) {
  run.plan = rules::parse_trade_plan(run.raw, run.decision_price);
  run.layers = rules::build_trade_layers(run.plan, run.decision_price, _multi_enabled() && !run.scalp,
                                         _max_positions(), run.spacing);
  run.plan = run.layers.front();
  if (run.plan.is_trade()) {
    const Json& types = fd::field(run.cycle["user_settings"], "supported_entry_types");
    bool supported = false;
    std::vector<std::string> names;
    if (types.is_array()) {
      for (const Json& t : types) {
        names.push_back(fd::to_text(t));
        supported = supported || fd::to_text(t) == run.plan.entry_type;
      }
    }
    if (!supported) {
      throw fd::PlanValidationError("当前交易场所不支持" + run.plan.entry_type + "入场；本场所仅支持" +
                                    fd::join(names, ","));
    }
  }
  if (run.key == "short") rules::enforce_short_first_leg(run.cycle["ai1"], run.plan, 0.0);
  rules::enforce_profile_direction_consistency(run.cycle["ai1"], run.raw, run.plan, run.key);
}

void ExchangeEngine::check_trade_rules(PlanRun& run) {
  rules::TradePlan& plan = run.plan;
  snap_plan_prices(run);
  _validate_plan_rules(plan, run.gates);
  if (plan.entry_type != "LIMIT") {
    const std::string refusal = structure_refusal(fd::field(run.compact, "market_structure_map"), plan);
    if (!refusal.empty()) throw fd::PlanValidationError(refusal);
  }
  const Json ai3 = venues::ai3_temporary_block(run.cycle["feedback"], fd::field(run.compact, "market_structure_map"),
                                               plan.side, Json(plan.entry_price->to_fixed()));
  if (ai3.is_object()) {
    throw fd::PlanValidationError("AI3最近两笔独立生命周期在同一区域发现重复" + plan.side +
                                  "失效，本轮暂缓同侧入场；解除条件：" +
                                  fd::to_text(fd::field(ai3, "required_evidence")));
  }
  if (_rules_protection_enabled() && plan.entry_type != "MARKET") {
    const rules::PendingGuard guard =
        rules::normalize_pending_guard(run.raw, run.decision_price, *plan.entry_price, run.guard_floor, true);
    run.pending_guard = guard.to_json();
    const Json& pending_guard = run.pending_guard;
    run.raw["pending_expected_path"] = fd::field(pending_guard, "expected_path");
    run.raw["pending_invalidation"] = Json{{"cancel_if_below", fd::field(pending_guard, "cancel_if_below")},
                                           {"cancel_if_above", fd::field(pending_guard, "cancel_if_above")},
                                           {"lower_reason", fd::field(pending_guard, "lower_reason")},
                                           {"upper_reason", fd::field(pending_guard, "upper_reason")}};
  }
}

// A user who accepts any confidence still never gets a guessed price.
bool ExchangeEngine::refuse_guessed_price(PlanRun& run) {
  if (run.scalp || run.plan.is_trade() || run.s->pure_ai_pending_min_confidence > 0.0) return false;
  set_mode(mode::PLAN_REJECTED, "用户将Limit挂单置信度设为0%，但AI2未返回可执行计划；保持安全不猜价格，15秒后重新分析",
           run.now + 15.0);
  _save();
  _review_async(run.compact);
  return true;
}

long long ExchangeEngine::plan_wait_minutes(const PlanRun& run, bool scalp_rule) const {
  long long wait = std::min<long long>({static_cast<long long>(run.plan.expires_minutes),
                                        fd::whole_or(fd::field(run.profile, "max_wait_minutes"), 10),
                                        fd::whole_or(fd::field(run.profile, "max_no_trade_review_minutes"), 10)});
  wait = std::max<long long>(wait, fd::whole_or(fd::field(run.profile, "min_no_trade_review_minutes"), 1));
  if (scalp_rule && run.scalp && _is_stop_distance_wait(run.raw)) wait = std::min<long long>(wait, 5);
  return wait;
}

bool ExchangeEngine::hold_waiting_plan(PlanRun& run) {
  const rules::TradePlan& plan = run.plan;
  if (plan.is_trade()) return false;
  const long long wait = plan_wait_minutes(run, true);
  std::string alert;
  if (plan.alert_price && (plan.alert_direction == "ABOVE" || plan.alert_direction == "BELOW")) {
    ExchangePriceAlert a;
    a.price = plan.alert_price->to_double();
    a.direction = plan.alert_direction;
    a.reason = plan.alert_reason;
    a.expires_at = run.now + wait * 60.0;
    with_state([&](ExchangeState& x) { x.price_alert = a; });
    alert = "，价格到" + plan.alert_price->to_fixed() + "提前复核";
  }
  set_mode(mode::WAITING, run.source + "等待" + std::to_string(wait) + "分钟" + alert + "：" + plan.reason,
           run.now + wait * 60.0);
  _save();
  _review_async(run.compact);
  return true;
}

// Analysis-only: show, never send.
bool ExchangeEngine::show_analysis_only_plan(PlanRun& run) {
  if (!run.s->analysis_only) return false;
  const rules::TradePlan& plan = run.plan;
  const long long minutes = plan_wait_minutes(run, false);
  set_mode(mode::ANALYSIS_ONLY,
           "只看分析：" + run.source + "计划" + plan.side + " " + plan.entry_type + " 入场" +
               plan.entry_price->to_fixed() + " SL" + plan.stop_price->to_fixed() + " TP" +
               plan.take_profit_price->to_fixed(),
           run.now + minutes * 60.0);
  _save();
  _review_async(run.compact);
  return true;
}

bool ExchangeEngine::refuse_live_structure(PlanRun& run, const Json& live, const char* lead) {
  const rules::TradePlan& p = run.plan;
  const Json structure = venues::build_market_structure_map(live);
  const Json block = venues::entry_structure_block(structure, p.side);
  if (!block.is_object()) return false;
  const int retry = run.scalp ? 30 : 60;
  refuse_with_review(std::string(lead) + fd::to_text(fd::field(block, "state")) + "，暂不追" + p.side + "；" +
                         std::to_string(retry) + (p.entry_type == "MARKET" ? "秒后按最新行情重析" : "秒后重析"),
                     clock_.now() + retry,
                     Json{{"event", "live_structure_contact_rejected"},
                          {"side", p.side},
                          {"structure", structure},
                          {"retry_seconds", retry}},
                     live);
  return true;
}

// A refusal of this plan: shown with its retry time, its order event logged,
// and the market it met handed to the review.
void ExchangeEngine::refuse_with_review(const std::string& message, double retry_at, const Json& event,
                                        const Json& market) {
  set_mode(mode::PLAN_REJECTED, message, retry_at);
  _log("orders", event);
  _save();
  _review_async(market);
}

// Market and stop entries are repriced at the live book.
bool ExchangeEngine::reprice_at_live_book(PlanRun& run) {
  rules::TradePlan& plan = run.plan;
  if (plan.entry_type != "MARKET" && plan.entry_type != "STOP_MARKET") return false;
  const venues::BookQuote q = run.venue->book_quote(symbol());
  const Decimal live_entry = (q.bid + q.ask) / Decimal(2);
  const Json live = live_context(run.compact, q);
  if (plan.entry_type == "MARKET") {
    if (run.scalp && refuse_scalp_market_quality(run, live, live_entry)) return true;
    if (refuse_stale_market_entry(run, live, live_entry)) return true;
    plan = rules::parse_trade_plan(run.raw, live_entry);
    snap_plan_prices(run);
    _validate_plan_rules(plan, run.gates);
    if (refuse_live_structure(run, live, "提交前结构已变化：关键区")) return true;
  } else {
    plan = rules::parse_trade_plan(run.raw, live_entry);
    snap_plan_prices(run);
    if (refuse_live_structure(run, live, "提交前突破条件已变化：关键区")) return true;
    run.pending_guard = nullptr;
    if (_rules_protection_enabled()) {
      run.pending_guard =
          rules::normalize_pending_guard(run.raw, live_entry, *plan.entry_price, run.guard_floor).to_json();
    }
  }
  run.raw["execution_repriced_at"] = iso_local(clock_.now());
  run.layers = {plan};
  run.compact = live;
  return false;
}

bool ExchangeEngine::refuse_scalp_market_quality(PlanRun& run, const Json& live, const Decimal& live_entry) {
  const rules::TradePlan& plan = run.plan;
  const auto journal = lifecycle();
  const rules::ScalpEntryQuality quality = rules::scalp_market_entry_quality(
      run.raw, Json(journal ? journal->recent(20) : std::vector<Json>{}), live,
      live_entry.to_double(), plan.side, run.now);
  if (quality.refusal.empty()) return false;
  refuse_with_review("短线市价入场发现明确反证，本轮不提交；30秒后重新分析：" + quality.refusal,
                     run.now + 30.0,
                     Json{{"event", "scalp_market_quality_rejected"},
                          {"side", plan.side},
                          {"reason", quality.refusal},
                          {"failure_guard", quality.failure_guard}},
                     live);
  return true;
}

// The price ran towards the target while the AI thought: no chase.
bool ExchangeEngine::refuse_stale_market_entry(PlanRun& run, const Json& live, const Decimal& live_entry) {
  const rules::TradePlan& plan = run.plan;
  const Decimal& decision_price = run.decision_price;
  const auto share = rules::chased_target_share(plan, decision_price, live_entry);
  if (!share) return false;
  refuse_with_review("AI分析期间价格已向原止盈方向推进超过22%，本轮不追价，30秒后重新分析",
                     run.now + 30.0,
                     Json{{"event", "market_entry_stale_rejected"},
                          {"side", plan.side},
                          {"decision_price", decision_price.to_fixed()},
                          {"live_price", live_entry.to_fixed()},
                          {"target", plan.take_profit_price->to_fixed()},
                          {"consumed_target_ratio", share->to_fixed()}},
                     live);
  return true;
}

// Breakout gate for stop entries.
bool ExchangeEngine::refuse_weak_breakout(PlanRun& run) {
  const std::string failures = breakout_rejection(*run.s, run.key, run.raw, run.plan.entry_type);
  if (failures.empty()) return false;
  const long long retry = fd::whole_or(fd::field(run.profile, "rejected_retry_minutes"), 5);
  set_mode(mode::PLAN_REJECTED,
           "突破单未达到高置信度门槛，未下单；" + std::to_string(retry) + "分钟后重新分析：" + failures,
           run.now + retry * 60.0);
  _save();
  _review_async(run.compact);
  return true;
}

// The venue's price rules, after the balance read the sizing uses.
bool ExchangeEngine::check_venue_prices(PlanRun& run) {
  run.balance = run.venue->balance(settlement_currency());
  try {
    run.executor->validate_prices(run.plan, run.compact, run.key, run.maker, run.taker);
  } catch (const fd::ExchangeAPIError& e) {
    if (!run.mandatory) throw;
    mandatory_execution_blocked("price_legality", e.what(), run.raw, run.compact);
    return false;
  }
  return true;
}

bool ExchangeEngine::size_layers(PlanRun& run) {
  const auto& s = run.s;
  ExchangeExecutor& executor = *run.executor;
  const std::vector<rules::TradePlan>& layers = run.layers;
  try {
    const Decimal cap = Decimal::from_double(std::min(s->pure_ai_max_risk_pct, 50.0));
    const bool automatic = fd::ascii_lower(s->pure_ai_sizing_mode) == "auto";
    Decimal total(0);
    for (const auto& layer : layers) {
      if (!layer.recommended_risk_pct.is_negative()) total += layer.recommended_risk_pct;
    }
    const Decimal count(static_cast<long long>(layers.size()));
    for (std::size_t i = 0; i < layers.size(); ++i) {
      rules::TradePlan layer = layers[i];
      if (automatic && total > cap) {
        layer.recommended_risk_pct =
            (layer.recommended_risk_pct.is_negative() ? Decimal(0) : layer.recommended_risk_pct) * cap / total;
      }
      if (i > 0) {
        executor.normalize_prices(layer);
        executor.validate_prices(layer, run.compact, run.key, run.maker, run.taker);
      }
      Decimal recommended = layer.recommended_risk_pct;
      if (recommended.is_zero() || recommended.is_negative()) {
        recommended = rules::neutral_reference_risk_pct(cap) / count;
      }
      const double confidence = layer.sizing_confidence > 0 ? layer.sizing_confidence : layer.confidence;
      const Decimal risk = automatic ? rules::effective_auto_risk_pct(recommended, cap, confidence) : cap;
      Decimal quantity = executor.quantity(layer, run.balance, s->pure_ai_sizing_mode,
                                           Decimal::from_double(s->pure_ai_fixed_volume), risk);
      if (automatic && layers.size() > 1) {
        const Json& reference = fd::field(run.cycle["sizing"], "neutral_reference_volume");
        if (auto ref = venues::read_venue_decimal(reference)) {
          quantity = executor.snap_quantity(rules::cap_multi_position_size(quantity, *ref, executor.quantity_step()));
        }
      }
      run.sized.emplace_back(layer, quantity);
    }
    executor.validate_total_risk(run.sized, run.balance, cap);
  } catch (const fd::ExchangeAPIError& e) {
    if (!run.mandatory) throw;
    mandatory_execution_blocked("minimum_quantity_or_risk", e.what(), run.raw, run.compact);
    return false;
  }
  return true;
}

// The trade is journalled once an order is about to go out: a plan refused
// by sizing or dropped by the fence leaves no record behind that could make
// a later position look like ours.
void ExchangeEngine::begin_lifecycle(PlanRun& run) {
  run.journal = lifecycle();
  if (!run.journal) return;
  run.journal->begin(
      rules::lifecycle_begin({.venue = venue_name(),
                              .symbol = symbol(),
                              .profile = run.key,
                              .ai1 = run.cycle["ai1"],
                              .ai2 = run.scalp ? Json(nullptr) : run.raw,
                              .decision_price = run.decision_price.to_double(),
                              .account_balance = run.balance.balance.to_double(),
                              .market_structure = fd::field(run.compact, "market_structure_map")},
                             rules::planned_order(run.plan)));
}

// Submission, layer by layer; a partial set is rolled back.
bool ExchangeEngine::submit_layers(PlanRun& run) {
  const auto& sized = run.sized;
  std::size_t placed = 0;
  JournalOrders ledger(run.journal);
  try {
    for (std::size_t i = 0; i < sized.size(); ++i) {
      logger_->info("Exchange entry sent: layer {}/{} {} {} {} quantity {}", i + 1, sized.size(), sized[i].first.side,
                    sized[i].first.entry_type, symbol(), sized[i].second.to_fixed());
      const ExchangeSubmission sub =
          run.executor->submit(sized[i].first, sized[i].second, ledger, i > 0, _max_positions());
      const Json& status = fd::field(sub.entry, "status");
      logger_->info("Exchange entry accepted: layer {} order {} status {}", i + 1, order_id_of(sub.entry),
                    fd::to_text(fd::is_missing(status) ? fd::field(sub.entry, "sCode") : status));
      run.submissions.push_back(Json{{"entry", sub.entry},
                                     {"quantity", sub.quantity},
                                     {"plan", sub.plan.to_json()},
                                     {"client_id", sub.client_id}});
      ++placed;
    }
  } catch (const ProtectionRefusedError& e) {
    // The entry filled, its stop or target was refused and our part is
    // closed again. A later layer never went out; an earlier one went with
    // the close of everything ours.
    pause_after_protection_refusal(e.what(), "entry_protection_refused_emergency_close");
    return false;
  } catch (const std::exception& e) {
    if (settle_failed_submission(run, e, placed)) return false;
    throw;
  }
  return true;
}

// True when the failure is settled; false: the caller rethrows it.
bool ExchangeEngine::settle_failed_submission(PlanRun& run, const std::exception& e, std::size_t placed) {
  const std::string error = scrub_venue_text(e.what());
  logger_->warn("Exchange entry failed after {} of {} layers: {}", placed, run.sized.size(), error);
  if (const auto* unknown = dynamic_cast<const EntryOutcomeUnknownError*>(&e); unknown && placed == 0) {
    supervise_unknown_entry(run, *unknown, error);
    return true;
  }
  Json rollback = nullptr;
  if (placed > 0) {
    // What went out of this plan is taken back: our resting layers are
    // cancelled and what of them filled is closed, by the ledger.
    try {
      JournalOrders ledger(run.journal);
      run.executor->cancel_own_orders(ledger);
      const Ownership own = settle_ownership(read_book(), true);
      const CloseAllResult r = run.executor->close_ours("多层提交不完整，已回滚", ledger, own.view.ours, true);
      rollback = Json{{"success", !own.view.has_ours() || r.verified_flat}, {"result", r.result}};
    } catch (const std::exception& re) {
      logger_->error("multi-layer rollback failed: {}", scrub_venue_text(re.what()));
      rollback = Json{{"success", false}, {"error", scrub_venue_text(re.what())}};
    }
  }
  const Ownership left = settle_ownership(read_book(), true);
  if (left.live || left.view.has_ours()) {
    // Something of ours may still stand (an answer that never came): it is
    // supervised by its client id and cancelled or closed once it shows.
    supervise_leftover_submission(run, error);
  } else if (run.journal) {
    _finish_lifecycle(placed > 0 ? "multi_layer_submission_rolled_back" : "entry_submission_rejected",
                      Json{{"error", error},
                           {"completed_layers", placed},
                           {"rollback", {{"attempted", placed > 0}, {"result", rollback}}}});
  }
  if (run.mandatory && dynamic_cast<const fd::ExchangeAPIError*>(&e)) {
    mandatory_execution_blocked("venue_submission", e.what(), run.raw, run.compact);
    return true;
  }
  return false;
}

// A rolled-back plan with an order whose outcome is still open: pending
// supervision ends it at once (expired), cancelling or closing what shows.
void ExchangeEngine::supervise_leftover_submission(PlanRun& run, const std::string& error) {
  ExchangePendingEntry pending;
  pending.plan = run.raw;
  pending.layers = run.submissions;
  pending.submitted_at = clock_.now();
  pending.expires_at = pending.submitted_at;
  pending.next_review_at = pending.submitted_at + 60.0;
  pending.pending_guard = nullptr;
  pending.submission_status = "UNKNOWN";
  with_state([&](ExchangeState& x) { x.pending = pending; });
  _log("orders", Json{{"event", "multi_layer_rollback_unsettled"}, {"error", error}});
  _save();
}

// The entry may stand: supervise it by its client id (protect a fill,
// cancel a resting order) and never send it again meanwhile.
void ExchangeEngine::supervise_unknown_entry(PlanRun& run, const EntryOutcomeUnknownError& unknown,
                                             const std::string& error) {
  const std::string id_key = run.venue->name() == "binance" ? "clientOrderId" : "clOrdId";
  ExchangePendingEntry pending;
  pending.plan = run.raw;
  pending.layers = Json::array({Json{{"entry", Json{{id_key, unknown.client_id()}}},
                                     {"quantity", run.sized.front().second.to_fixed()},
                                     {"plan", run.sized.front().first.to_json()}}});
  pending.submitted_at = clock_.now();
  pending.expires_at = pending.submitted_at + run.pending_minutes * 60.0;
  pending.next_review_at = pending.submitted_at + std::min<long long>(15, run.pending_minutes) * 60.0;
  pending.pending_guard = run.pending_guard;
  pending.submission_status = "UNKNOWN";
  if (run.journal) run.journal->submitted(Json{{"outcome", "unknown"}, {"client_id", unknown.client_id()}});
  with_state([&](ExchangeState& x) {
    x.pending = pending;
    x.last_plan = run.raw;
    x.mode = mode::ENTRY_SYNC;
    x.message = "入场回执未知，正在按客户订单号复核交易所订单与持仓，期间不会重复下单";
    x.next_analysis_at = pending.next_review_at;
  });
  _log("orders", Json{{"event", "entry_submission_unknown"}, {"error", error}, {"client_id", unknown.client_id()}});
  _save();
}

// The entries wait.
void ExchangeEngine::await_entries(PlanRun& run) {
  Json& submissions = run.submissions;
  if (run.journal) run.journal->submitted(submissions.front());
  const Json& first = submissions.front()["entry"];
  std::string order_id = fd::to_trimmed_text(fd::field(first, "orderId"));
  if (order_id.empty()) order_id = fd::to_trimmed_text(fd::field(first, "ordId"));
  ExchangePendingEntry pending;
  pending.order_id = order_id;
  pending.plan = run.raw;
  pending.layers = submissions;
  pending.submitted_at = clock_.now();
  pending.expires_at = pending.submitted_at + run.pending_minutes * 60.0;
  pending.next_review_at = pending.submitted_at + std::min<long long>(15, run.pending_minutes) * 60.0;
  pending.pending_guard = run.pending_guard;
  with_state([&](ExchangeState& x) {
    x.pending = pending;
    x.last_plan = run.raw;
    x.mode = mode::ENTRY_PENDING;
    x.message = "已提交" + std::to_string(submissions.size()) + "层" + run.plan.side + " " + run.plan.entry_type +
                "，等待成交";
    x.next_analysis_at = pending.next_review_at;
  });
  const Json active = run.journal ? run.journal->active() : Json(nullptr);
  _log("orders", Json{{"event", "entry_submitted"},
                      {"trade_id", fd::field(active, "trade_id")},
                      {"result", {{"layers", submissions}}}});
  _save();
  _review_async(run.compact);
}

// ---------------------------------------------------------------- AI4 on its own worker

bool ExchangeEngine::start_ai4(const std::string& kind, const Json& input, const Json& record_input,
                               double token) {
  bool expected = false;
  if (!ai4_busy_.compare_exchange_strong(expected, true)) return false;
  with_state([&](ExchangeState&) { ai4_slot_ = Ai4Slot{kind, token, nullptr, "", false, nullptr}; });
  const bool started = workers_.start("exchange-ai4", [this, kind, input, record_input, token] {
    Json answer = nullptr;
    std::string error;
    try {
      answer = ai_->request(kind == "pending" ? EXCHANGE_PENDING_PROMPT : EXCHANGE_AI4_PROMPT, input, kAi4Timeout,
                            std::string("ai4"));
      _record_ai("ai4", answer, record_input);
    } catch (const std::exception& e) {
      error = scrub_venue_text(fd::explain_error(e, "交易所AI4"));
    }
    with_state([&](ExchangeState&) {
      if (ai4_slot_.kind == kind && ai4_slot_.token == token) {
        ai4_slot_.answer = answer;
        ai4_slot_.error = error;
        ai4_slot_.done = true;
      }
    });
    ai4_busy_.store(false);
    {
      std::lock_guard guard(wake_mutex_);
    }
    wake_.notify_all();
  });
  if (!started) ai4_busy_.store(false);
  return started;
}

std::optional<Json> ExchangeEngine::take_ai4_answer(const std::string& kind, double token) {
  std::string error;
  std::optional<Json> answer = with_state([&](ExchangeState&) -> std::optional<Json> {
    if (!ai4_slot_.done) return std::nullopt;
    const bool mine = ai4_slot_.kind == kind && ai4_slot_.token == token;
    Ai4Slot slot = std::move(ai4_slot_);
    ai4_slot_ = Ai4Slot{};
    if (!mine) return std::nullopt;  // an answer about a state that has ended
    if (!slot.error.empty()) {
      error = slot.error;
      return std::nullopt;
    }
    return slot.answer;
  });
  if (!error.empty()) throw fd::ProviderError(error);
  return answer;
}

// ---------------------------------------------------------------- pending supervision

bool ExchangeEngine::secure_fill(const std::string& event, const Json& extra) {
  auto executor = this->executor();
  if (!executor) return false;
  venues::VenueBook book = read_book();
  Ownership own = settle_ownership(book, true);
  if (!own.view.has_ours()) return false;
  JournalOrders ledger(lifecycle());
  try {
    executor->ensure_protection(protection_plan(own, book), ledger, own.view.ours);
  } catch (const ProtectionRefusedError& e) {
    pause_after_protection_refusal(e.what(), "late_fill_protection_refused_emergency_close");
    return true;
  }
  const double now = clock_.now();
  with_state([&](ExchangeState& x) {
    x.pending.reset();
    x.position_opened_at = now;
    x.next_analysis_at = 0.0;
  });
  record_fill(own, book);
  if (!event.empty()) {
    Json record = Json{{"event", event}};
    if (extra.is_object()) {
      for (auto it = extra.begin(); it != extra.end(); ++it) record[it.key()] = it.value();
    }
    _log("orders", record);
  }
  _save();
  return true;
}

void ExchangeEngine::_monitor_pending(const Ownership& own, bool allow_ai_in) {
  ExchangeState st = status();
  if (!st.pending) return;
  auto venue = api();
  if (!venue) return;
  const bool allow_ai = allow_ai_in && _in_trading_session();
  const double now = clock_.now();
  const ExchangePendingEntry& pending = *st.pending;
  // Cancel lines first: a crossed line blocks expiry and AI4 in this pass.
  if (pending_line_crossed(pending, *venue, now)) return;
  if (!own.resting_entry && settle_vanished_pending(pending, now)) return;
  if (now >= pending.expires_at) {
    settle_expired_pending();
    return;
  }
  if (review_pending_by_ai4(pending, now, allow_ai)) return;
  with_state([](ExchangeState& x) {
    if (x.mode != mode::SESSION_WAIT) x.mode = mode::ENTRY_PENDING;
  });
  _save();
}

bool ExchangeEngine::pending_line_crossed(const ExchangePendingEntry& pending, venues::ExchangeAPI& venue,
                                          double now) {
  if (!pending.pending_guard.is_object() || now < pending.next_rule_price_check_at) return false;
  with_state([&](ExchangeState& x) {
    if (x.pending) x.pending->next_rule_price_check_at = now + 5.0;
  });
  std::optional<Json> trigger;
  try {
    trigger = rules::pending_guard_trigger(pending.pending_guard, venue.quote(symbol()));
  } catch (const std::exception& e) {
    with_state([&](ExchangeState& x) {
      if (x.pending) x.pending->next_rule_price_check_at = now + 15.0;
    });
    logger_->warn("Exchange pending rule-price check skipped: {}",
                  scrub_venue_text(fd::explain_error(e, "交易所挂单结构线监测")));
  }
  if (!trigger) return false;
  if (now >= pending.rule_cancel_retry_at) _cancel_pending_by_rule(*trigger);
  return true;
}

// None of our entries is listed open any more (and none filled: the loop
// manages a fill). Within 15 s of the submission the venue may not list it
// yet; after that the ledger decides: an entry the venue settled unfilled
// ends the record, one it has not told about yet is looked up again. True
// when the pass ends.
bool ExchangeEngine::settle_vanished_pending(const ExchangePendingEntry& pending, double now) {
  if (secure_fill("", nullptr)) return true;
  if (now - pending.submitted_at <= 15.0) return false;
  const Ownership own = settle_ownership(read_book(), true);
  if (own.unsettled || own.live) return true;  // still to be told; never call it unfilled without knowing
  const Json closed = _finish_lifecycle("pending_disappeared_unfilled");
  with_state([](ExchangeState& x) {
    x.pending.reset();
    x.next_analysis_at = 0.0;
    x.mode = mode::ANALYZING;
    x.message = "本软件挂单已不在交易所，挂单记录已结束，准备重新分析";
  });
  _log("orders", Json{{"event", "pending_disappeared"}, {"lifecycle", closed}});
  _save();
  return true;
}

// Expiry: a fill of ours is protected; otherwise our entries are cancelled
// and the record ends only once no order of ours is left.
void ExchangeEngine::settle_expired_pending() {
  if (secure_fill("filled_during_expiry_protection_confirmed", nullptr)) return;
  _cancel_pending_entries();
  if (secure_fill("filled_during_expiry_cancel_protection_confirmed", nullptr)) return;
  const Ownership own = settle_ownership(read_book(), true);
  if (own.live || own.unsettled) {
    with_state([&](ExchangeState& x) {
      x.next_analysis_at = clock_.now() + 15.0;
      x.message = "挂单到期但撤单尚未确认，15秒后重试";
    });
    _save();
    return;
  }
  _finish_lifecycle("pending_expired_unfilled");
  _log("orders", Json{{"event", "pending_expired_cancel_verified"}});
  with_state([](ExchangeState& x) {
    x.pending.reset();
    x.next_analysis_at = 0.0;
    x.mode = mode::ANALYZING;
    x.message = "挂单到期已确认撤销，立即重新调用AI1/AI2分析";
  });
  _save();
}

// AI4: the answer of a finished review, or a new review when due. True when
// the pass ends here.
bool ExchangeEngine::review_pending_by_ai4(const ExchangePendingEntry& pending, double now, bool allow_ai) {
  const double token = pending.submitted_at;
  if (auto review = take_ai4_answer("pending", token)) {
    apply_pending_review(*review, nullptr);
    return true;
  }
  if (now < pending.next_review_at || ai4_busy_.load()) return false;
  if (!allow_ai) {
    const double next = _next_session_start();
    with_state([&](ExchangeState& x) {
      if (x.pending) x.pending->next_review_at = next;
      x.next_analysis_at = next;
      x.mode = mode::SESSION_WAIT;
      x.message = "时间过滤期间不调用AI4，保留规则失效线和到期撤单；交易时段恢复复核";
    });
    _save();
    return true;
  }
  _review_pending_async();
  return false;
}

void ExchangeEngine::_review_pending_async() {
  const ExchangeState st = status();
  if (!st.pending) return;
  auto venue = api();
  const Json profile = _profile();
  const Json compact = compact_market(venue->market(symbol()), profile);
  with_state([&](ExchangeState&) { last_market_compact_ = compact; });
  const double now = clock_.now();
  auto round1 = [](double v) { return std::round(v * 10.0) / 10.0; };
  const Json lifecycle_info = Json{{"age_minutes", round1((now - st.pending->submitted_at) / 60.0)},
                                   {"remaining_minutes", round1(std::max(0.0, (st.pending->expires_at - now) / 60.0))},
                                   {"pending_guard", st.pending->pending_guard}};
  Json input = Json::object();
  input["exchange_market"] = compact;
  input["timeframe_profile"] = profile;
  input["original_ai2_plan"] = st.pending->plan;
  input["pending_lifecycle"] = lifecycle_info;
  input["intraday_focus_fallback"] = with_state([&](ExchangeState&) { return intraday_fallback_; });
  start_ai4("pending", input, Json{{"review_type", "pending_reachability"}, {"lifecycle", lifecycle_info}},
            st.pending->submitted_at);
}

void ExchangeEngine::apply_pending_review(const Json& review, const Json&) {
  auto venue = api();
  if (!venue || !status().pending) return;
  const double now = clock_.now();
  const std::string reason = fd::to_text(fd::field(review, "reason"));
  bool cancel = false;
  try {
    cancel = rules::pending_ai4_requests_cancel(review);
  } catch (const std::exception&) {
    cancel = false;  // an unreadable confidence never cancels
  }
  if (cancel) {
    _cancel_pending_entries();
    if (secure_fill("filled_during_ai4_cancel_protection_confirmed", Json{{"review", review}})) return;
    const Ownership own = settle_ownership(read_book(), true);
    if (own.live || own.unsettled) {
      with_state([&](ExchangeState& x) {
        if (!x.pending) return;
        x.pending->expires_at = now;
        x.pending->next_review_at = now + 15.0;
        x.next_analysis_at = now + 15.0;
        x.message = "AI4要求撤单但交易所尚未确认，15秒后重试";
      });
      _save();
      return;
    }
    _finish_lifecycle("pending_canceled_by_ai4", Json{{"review", review}});
    _log("orders", Json{{"event", "pending_canceled_by_ai4_verified"}, {"review", review}});
    with_state([&](ExchangeState& x) {
      x.pending.reset();
      x.next_analysis_at = 0.0;
      x.mode = mode::ANALYZING;
      x.message = "AI4确认剩余时间内难以成交，挂单已撤销，立即调用AI1/AI2：" + reason;
    });
  } else {
    with_state([&](ExchangeState& x) {
      if (!x.pending) return;
      x.pending->next_review_at = std::min(x.pending->expires_at, now + 900.0);
      x.next_analysis_at = x.pending->next_review_at;
      x.mode = mode::ENTRY_PENDING;
      x.message = "AI4认为剩余时间仍可能成交，继续挂单：" + reason;
    });
  }
  _save();
  _review_async(with_state([&](ExchangeState&) { return last_market_compact_; }));
}

void ExchangeEngine::_cancel_pending_by_rule(const Json& trigger) {
  auto venue = api();
  if (!venue) return;
  const double now = clock_.now();
  auto retry = [&](const std::string& text) {
    with_state([&](ExchangeState& x) {
      if (!x.pending) return;
      x.pending->rule_cancel_retry_at = now + 15.0;
      x.pending->next_review_at = now + 15.0;
      x.next_analysis_at = now + 15.0;
      x.message = text;
    });
    _save();
  };
  bool still_ours = false;
  try {
    _cancel_pending_entries();
    if (secure_fill("filled_during_rule_cancel_protection_confirmed", Json{{"trigger", trigger}})) return;
    // A second look, so a fill that lands right after the cancel is seen.
    const Ownership own = settle_ownership(read_book(), true);
    if (own.view.has_ours() &&
        secure_fill("filled_during_rule_cancel_second_check", Json{{"trigger", trigger}})) {
      return;
    }
    still_ours = own.live || own.unsettled;
  } catch (const std::exception& e) {
    if (!status().pending) throw;
    retry("AI2结构失效线已触发，但交易所撤单未确认，15秒后重试：" +
          scrub_venue_text(fd::explain_error(e, "交易所规则撤单")));
    return;
  }
  if (still_ours) {
    retry("AI2结构失效线已触发，但交易所仍报告挂单，15秒后重试");
    return;
  }
  with_state([&](ExchangeState& x) {
    if (x.last_plan.is_object()) {
      x.last_plan["_pending_outcome"] = "canceled_by_rule_guard";
      x.last_plan["_pending_rule_trigger"] = trigger;
    }
  });
  _finish_lifecycle("pending_canceled_by_rule_guard", Json{{"trigger", trigger}});
  _log("orders", Json{{"event", "pending_canceled_by_rule_guard_verified"}, {"trigger", trigger}});
  with_state([&](ExchangeState& x) {
    x.pending.reset();
    x.next_analysis_at = 0.0;
    x.mode = mode::ANALYZING;
    x.message = "价格" + fd::to_text(fd::field(trigger, "boundary")) + "触发AI2结构失效线" +
                fd::to_text(fd::field(trigger, "threshold")) + "，挂单已撤销并立即重新分析：" +
                fd::to_text(fd::field(trigger, "reason"));
  });
  _save();
}

// ---------------------------------------------------------------- position management

void ExchangeEngine::_manage(const Json& position, const Json& orders) {
  const double token = status().position_opened_at.value_or(0.0);
  if (auto answer = take_ai4_answer("position", token)) {
    apply_position_review(position, orders, *answer);
    return;
  }
  if (ai4_busy_.load()) return;  // the review is still running; the guards keep running meanwhile
  auto venue = api();
  if (!venue) return;
  const Json profile = _profile();
  const Json market = venue->market(symbol());
  const Json compact = compact_market(market, profile);
  with_state([&](ExchangeState&) { last_market_compact_ = compact; });
  const auto [side, mark, entry] = held_prices(position, market);
  const Decimal tp = current_take_profit(orders).value_or(entry);
  const Decimal sl = current_stop(orders).value_or(entry);
  const auto journal = lifecycle();
  const Json active = journal ? journal->active() : Json(nullptr);
  Json input = Json::object();
  input["exchange_market"] = compact;
  input["timeframe_profile"] = profile;
  input["intraday_focus_fallback"] = with_state([&](ExchangeState&) { return intraday_fallback_; });
  input["position"] = position;
  input["position_target_progress"] = rules::position_target_progress(side, entry, mark, tp, sl);
  input["protective_orders"] = orders;
  input["original_ai2_plan"] = status().last_plan;
  input["active_trade_lifecycle"] = active.is_object() && !active.empty() ? active : Json(nullptr);
  input["imported_ai_experience"] = imported_experience("ai4");
  input["relevant_shared_knowledge"] = knowledge_excerpts(
      "ai4", symbol() + " position management structural invalidation target reversal profit protection", 2, 1800);
  if (start_ai4("position", input, input, token)) {
    with_state([](ExchangeState& x) {
      x.mode = mode::POSITION_OPEN;
      x.message = "AI4正在复核持仓；交易所止损止盈与成交检查照常进行";
    });
    _save();
  }
}

void ExchangeEngine::apply_position_review(const Json& position, const Json& orders, const Json& output) {
  auto executor = this->executor();
  if (!executor) return;
  const Json profile = _profile();
  const Json compact = with_state([&](ExchangeState&) { return last_market_compact_; });
  const auto [side, mark, entry] = held_prices(position, compact);
  const auto tp = current_take_profit(orders);
  const auto sl = current_stop(orders);
  const Json progress = rules::position_target_progress(side, entry, mark, tp.value_or(entry), sl.value_or(entry));
  Json action;
  try {
    action = rules::validate_ai4(output, side, entry, mark, sl, tp);
  } catch (const std::exception& e) {
    action = output.is_object() ? output : Json::object();
    action["action"] = "HOLD";
    action["confidence"] = 0;
    action["next_review_minutes"] = 2;
    action["reason"] = std::string("AI4返回的管理动作未通过安全校验，保持交易所保护并尽快复核：") + e.what();
  }
  std::string verb = upper_text(action, "action");
  if (verb.empty()) verb = "HOLD";
  if (verb == "MARKET_CLOSE") {
    safe_close(false);
    return;
  }
  if (verb == "MOVE_STOP" || verb == "MOVE_TAKE_PROFIT") {
    const auto price = venues::first_decimal(action, {verb == "MOVE_STOP" ? "new_stop_price" : "new_take_profit_price"});
    if (!price) throw fd::ValueError("AI4新保护价无法读取");
    const Ownership own = settle_ownership(venues::book_of(cached_positions(), cached_orders()));
    JournalOrders ledger(lifecycle());
    const Json result = executor->modify_protection(position, orders, verb, *price, ledger, own.view.ours);
    if (auto journal = lifecycle()) journal->ai4_action_observed(Json{{"action", verb}, {"result", result}});
    _log("orders", Json{{"event", fd::ascii_lower(verb)}, {"result", result}});
  }
  Json requested = fd::field(action, "next_review_minutes");
  if (requested.is_null()) requested = fd::field(profile, "normal_review_minutes");
  const int minutes = rules::cap_position_review_minutes(requested, progress, 120);
  const double now = clock_.now();
  with_state([&](ExchangeState& x) {
    x.mode = mode::POSITION_OPEN;
    x.message = "AI4 " + verb + "，" + std::to_string(minutes) + "分钟后复核：" + fd::to_text(fd::field(action, "reason"));
    x.next_analysis_at = now + minutes * 60.0;
  });
  _save();
}

}  // namespace qv::exchange
