// The trader's analysis cycle: the market and account checks, the evidence for
// AI1 and AI2, the decision, and what becomes of it: a preview, a wait, a
// refusal with its retry, a local-confirmation watch, or a protected entry of up
// to five layers that is rolled back when a later layer fails.
//
// Every order path treats a missing or unreadable acknowledgement as an unknown
// outcome: the bridge's view is read afresh before anything is closed, resent or
// rolled back, and only the engine's own orders and positions are touched.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "foundation/ai_client.h"
#include "foundation/error_details.h"
#include "foundation/errors.h"
#include "foundation/experience_import.h"
#include "foundation/knowledge_base.h"
#include "foundation/scope.h"
#include "foundation/text.h"
#include "foundation/topic_memory.h"
#include "foundation/trading_clock.h"
#include "foundation/values.h"
#include "pure_ai/context.h"
#include "pure_ai/engine.h"
#include "pure_ai/memory.h"
#include "pure_ai/pricing.h"
#include "pure_ai/profiles.h"
#include "pure_ai/prompts.h"
#include "rules/execution_feedback.h"
#include "rules/frequency.h"
#include "rules/lifecycle_risk.h"
#include "foundation/numbers.h"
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
#include "venues/mt5_bridge.h"

namespace qv::pure_ai {
using foundation::Decimal;
using foundation::Error;
using foundation::field;
using venues::AccountState;

namespace {

std::string text_of(const Json& obj, const char* key) { return foundation::to_text(field(obj, key)); }

std::string upper(const std::string& s) { return foundation::ascii_upper(foundation::trim(s)); }

Json knowledge_json(const std::vector<foundation::KnowledgeExcerpt>& excerpts) {
  Json out = Json::array();
  for (const auto& e : excerpts) out.push_back(e.to_json());
  return out;
}

Json experience_json(const std::filesystem::path& data_root, const std::string& symbol,
                     const std::string& profile, const char* role) {
  try {
    auto excerpt = foundation::load_effective_experience(data_root, "mt5", symbol, profile, role);
    return excerpt ? excerpt->to_json() : Json(nullptr);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::string local_iso(double t) { return foundation::iso_time(t, foundation::local_utc_offset(t)); }

Decimal mid_of(const Json& context) {
  const auto bid = foundation::read_finite(field(context, "bid")).value_or(0.0);
  const auto ask = foundation::read_finite(field(context, "ask")).value_or(0.0);
  return (Decimal::from_double(bid) + Decimal::from_double(ask)) / Decimal(2);
}

Decimal decimal_of(const Json& value) {
  if (auto d = foundation::read_finite(value)) return Decimal::from_double(*d);
  if (value.is_string()) {
    if (auto d = Decimal::parse(foundation::trim(value.get<std::string>()))) return *d;
  }
  return Decimal();
}

std::string side_word(const std::string& side) { return side == "LONG" ? "做多" : "做空"; }

std::string type_word(const std::string& type) {
  if (type == "LIMIT") return "限价挂单";
  if (type == "STOP_MARKET") return "突破Stop挂单";
  return "市价立即入场";
}

// The unknown-outcome failures of a bridge command: no acknowledgement in time,
// or one that could not be read.
bool outcome_unknown(const std::exception& e) {
  return dynamic_cast<const venues::BridgeTimeoutError*>(&e) != nullptr;
}

int whole_clamped(const Json& value, int fallback, int lo, int hi) {
  const auto v = foundation::read_finite(value);
  if (!v) return fallback;
  return static_cast<int>(std::clamp(std::floor(*v), static_cast<double>(lo), static_cast<double>(hi)));
}

}  // namespace

std::optional<venues::BridgeAck> PureAIEngine::placement_seen(long long had, const std::string& origin,
                                                              const std::string& why,
                                                              const venues::BridgeAck* answered) {
  const AccountState fresh = bridge_->read_fresh_state();
  if (!fresh.online) return std::nullopt;
  const auto after = own_counts(_state_for_origin(fresh, origin));
  if (after.first + after.second <= had) return std::nullopt;
  venues::BridgeAck ack = answered ? *answered : venues::BridgeAck{};
  ack.success = true;
  ack.pure_ai = fresh.pure_ai;
  ack.extra["reconciled_after_unknown_outcome"] = why;
  if (answered) ack.extra["unclear_ack"] = answered->raw;
  ack.raw = ack.to_json();
  return ack;
}

// What the first half of a cycle hands to the second.
struct PureAIEngine::Decision {
  Json ai1;
  Json decision;
  MarketContext context;
  Json rules_context;  // the JSON form of the context, for rules that read bars
  Json structure;
  Json profile;
  std::string key;
  bool scalp = false;
  Decimal decision_price;
  Decimal guard_floor;
  Decimal layer_spacing;
  Json sizing;
  Json feedback;
  AccountState account;
  std::string symbol;
  PolicySignature signature;
  std::optional<rules::PendingGuard> guard;
};

// ---------------------------------------------------------------- market and settings checks

venues::MarketSnapshot PureAIEngine::_execution_market(double wait_seconds, double max_age_seconds) {
  const std::string symbol = foundation::trim(settings()->trading_symbol);
  auto market = bridge_->read_market(symbol, wait_seconds);
  if (!market) throw Error(fmt::format("未读取到{}的MT5行情", symbol));
  const std::string actual = foundation::trim(market->symbol);
  if (foundation::to_lower(actual) != foundation::to_lower(symbol)) {
    throw Error(fmt::format("MT5桥接品种不一致：设置为{}，实际读取{}；已阻止使用错误品种数据", symbol,
                            actual.empty() ? "未知" : actual));
  }
  const long long age = market->latest_bar_age_seconds.value_or(999999);
  if (static_cast<double>(age) > max_age_seconds) {
    throw Error(fmt::format("{}行情未更新，最新K线距今{}秒", symbol, age));
  }
  return *market;
}

PureAIEngine::PolicySignature PureAIEngine::_analysis_policy_signature() const {
  const auto s = settings();
  const Json profile = timeframe_profile(*s);
  return PolicySignature{profile_key(*s),
                         text_of(field(profile, "trade_frequency"), "mode"),
                         foundation::to_lower(foundation::trim(s->trading_symbol))};
}

bool PureAIEngine::_discard_stale_analysis(const PolicySignature& signature) {
  if (_analysis_policy_signature() == signature) return false;
  with_state([](PureAIState& st) {
    st.last_plan = nullptr;
    st.price_alert = nullptr;
    st.scalp_trigger = nullptr;
    st.mode = mode::ANALYZING;
    st.next_analysis_at = 0.0;
    st.message = "分析期间设置已改变，旧计划已丢弃，正在按新时间框架和交易频率重新分析";
  });
  _save();
  return true;
}

void PureAIEngine::start_rolling_review() { _review_async(); }

// ---------------------------------------------------------------- first half: up to the decision

// What the first half of a cycle keeps between its steps: the settings and the
// account it started on, and the evidence the AI roles are given.
struct PureAIEngine::AnalysisRun {
  std::shared_ptr<const foundation::Config> s;
  AccountState account;
  Json profile;
  std::string key;
  bool scalp = false;
  Json decision_profile;
  PolicySignature signature;
  double now = 0.0;
  std::string symbol;
  Json delta;
  Json preferences;
  Json feedback_input;
  Json topics;
  Json calendar;
  Json daily;
  Json zones;
  std::string issue;
  std::shared_ptr<venues::IntradayFocus> focus;
  Json focus_fallback;
  Json instrument;
  Json user_settings;
  Json readiness;
  SizingAccount sizing_account;
  std::vector<Json> lifecycle_records;
  Decimal mid;

  // The memory AI1 and AI2 are both given, in the same order.
  void add_shared_memory(Json& input, const Json& feedback, const std::filesystem::path& data_root,
                         const char* role) const {
    input["time_and_news_context"] = calendar;
    input["ai3_feedback"] = _compact_feedback(feedback);
    input["cumulative_ai3_topic_memory"] = topics;
    input["imported_ai_experience"] = experience_json(data_root, symbol, key, role);
    input["prior_daily_summaries_with_decay"] = daily;
    input["assistant_preferences"] = preferences;
  }
};

void PureAIEngine::_analyze(const AccountState& given) {
  AnalysisRun run;
  run.account = given;
  if (AccountState fresh = bridge_->read_fresh_state(); fresh.online) {
    run.account = fresh;
    with_state([&](PureAIState&) { last_account_ = fresh; });
  }
  _activate_scope(ScopeAccount::of(run.account));
  run.s = settings();
  run.profile = timeframe_profile(*run.s);
  run.key = profile_key(*run.s);
  run.scalp = run.key == "scalp";
  run.decision_profile = rules::decision_profile(run.profile);
  run.signature = _analysis_policy_signature();
  if (!analysis_account_ready(run)) return;
  const std::optional<venues::MarketSnapshot> read = analysis_market(run);
  if (!read) return;

  // ---- evidence
  Decision d;
  gather_evidence(run, d, *read);
  const Json ai1_input = ai1_request_input(run, d);
  if (outside_session("分析准备期间进入时间过滤，已停止本轮AI请求；交易时段自动恢复")) return;
  const std::string ai1_time = request_ai1(run, d, ai1_input);
  if (_discard_stale_analysis(run.signature)) return;
  if (run.scalp) record_scalp_without_ai2(d, ai1_time);
  update_focus_memory(run, d);
  if (!run.scalp) refresh_for_decision(run, d, _execution_market(0.0));
  carry_distance_floors(run, d);

  if (run.scalp) {
    d.decision = d.ai1;
    if (d.decision.is_object()) d.decision["_decision_role"] = "AI1_SCALP_DIRECT";
  } else {
    const Json ai2_input = ai2_request_input(run, d);
    if (outside_session("AI1完成后进入时间过滤，已跳过AI2；交易时段自动恢复")) return;
    request_role(AI2_PROMPT, "ai2", ai2_input, d.decision);
  }
  calibrate_plan_confidence(d.decision);
  if (_discard_stale_analysis(run.signature)) return;
  adopt_decision(run, d);
  decide(d);
}

// The cycle's start shown and saved, then the account gates: online, a balance,
// and no trade of another origin. False when the cycle waits (state saved).
bool PureAIEngine::analysis_account_ready(AnalysisRun& run) {
  with_state([&](PureAIState& st) {
    st.mode = mode::ANALYZING;
    st.message = run.scalp ? "短线AI1正在独立分析MT5行情；短线不调用AI2" : "AI1/AI2正在分析MT5行情";
  });
  _save();
  if (!run.account.online) throw Error("MT5桥接离线");
  run.now = clock_.now();
  const double now = run.now;
  if (!(run.account.balance > 0)) {
    with_state([&](PureAIState& st) {
      st.mode = mode::ACCOUNT_SYNC_WAIT;
      st.message = "账户余额快照尚未同步，系统将在1分钟后重试";
      st.next_analysis_at = now + 60;
    });
    _save();
    return false;
  }
  const Json pure = _pure_state(run.account);
  const auto own = own_counts(pure);
  if (run.account.positions != own.first || run.account.orders != own.second) {
    with_state([&](PureAIState& st) {
      st.mode = mode::ACCOUNT_SYNC_WAIT;
      st.message = "MT5账户快照显示存在非交易员模式仓位或挂单，等待账户状态确认；不会生成新计划";
      st.next_analysis_at = now + 5;
    });
    _save();
    return false;
  }
  return true;
}

// The configured symbol's market (a broker's suffixed gold adopted), fresh
// enough to analyse, then the entry-frequency gate. Nullopt when the cycle waits.
std::optional<venues::MarketSnapshot> PureAIEngine::analysis_market(AnalysisRun& run) {
  const std::string configured = foundation::trim(run.s->trading_symbol);
  auto read = bridge_->read_market(configured, 3.0);
  if (!read) throw Error(fmt::format("未读取到{}的MT5行情；请确认经纪商提供该品种且桥接服务正在运行", configured));
  const std::string actual = foundation::trim(read->symbol);
  if (foundation::to_lower(actual) != foundation::to_lower(configured)) {
    if (upper(configured) == "XAUUSD" && upper(actual).rfind("XAUUSD", 0) == 0 && run.account.positions == 0 &&
        run.account.orders == 0) {
      _adopt_broker_symbol(actual);
    } else {
      throw Error(fmt::format(
          "MT5桥接当前品种与设置不一致：设置为 {0}，桥接读取到 {1}。新版桥接会自动读取设置品种；若仍出现此提示，请重新安装并重启桥接服务，或只保留 {0} 图表。",
          configured, actual));
    }
  }
  run.symbol = actual;
  const long long bar_age = read->latest_bar_age_seconds.value_or(999);
  if (bar_age > 120) {
    throw Error(fmt::format(
        "{}的MT5最新K线已超过120秒未更新；若该品种此时应交易，请检查经纪商是否周末开放、品种是否已订阅以及桥接服务是否已刷新",
        run.symbol));
  }
  if (const double allowed = _next_entry_allowed(); run.now < allowed) {
    with_state([&](PureAIState& st) {
      st.next_analysis_at = allowed;
      st.mode = mode::FREQUENCY_WAIT;
      st.message = "真实成交频率限制，等待下一次允许入场";
    });
    _save();
    return std::nullopt;
  }
  return read;
}

void PureAIEngine::gather_evidence(AnalysisRun& run, Decision& d, const venues::MarketSnapshot& market) {
  const double now = run.now;
  run.delta = _safe_delta(market);
  d.context = make_market_context(market);
  d.feedback = _latest_feedback();
  run.preferences = _preferences();
  d.rules_context = d.context.to_json();
  d.structure = venues::build_market_structure_map(d.rules_context);
  d.context.members["market_structure_map"] = d.structure;
  const rules::FeedbackScope scope{"mt5", run.symbol, run.key};
  run.feedback_input = rules::build_execution_feedback(Json(_recent("orders", 12)),
                                                       Json(_recent("ai1", 6, true)), scope, now);
  const std::size_t topic_limit = run.scalp ? 4 : 6;
  run.topics = topic_memory()->snapshot(topic_limit);
  run.calendar = event_context().snapshot();
  run.daily = _daily_history(run.scalp ? 2 : 3);
  run.zones = significant_order_flow_zones(d.context, run.delta, now);
  d.context.members["significant_order_flow_zones"] = run.zones;
  run.issue = flow_issue(run.delta, run.profile);
  run.focus = intraday_focus();
  run.focus_fallback = run.issue.empty() ? Json(nullptr) : run.focus->fallback(run.issue, now);
  run.instrument = foundation::instrument_context(run.symbol).to_json();
  run.user_settings = user_trading_settings(*run.s, run.profile);
  run.readiness = execution_readiness(run.account, _state_for_origin(run.account), market, now);
  run.sizing_account = SizingAccount::of(run.account);
  run.lifecycle_records = lifecycle()->recent(20);
  d.sizing = _position_sizing_context(*run.s, d.context.floor_view(), market.symbol_rules, run.sizing_account,
                                      run.profile, run.lifecycle_records);
  run.mid = mid_of(d.context.members);
}

Json PureAIEngine::ai1_request_input(AnalysisRun& run, const Decision& d) {
  Json guards = Json::object();
  if (run.scalp) {
    for (const char* side : {"LONG", "SHORT"}) {
      guards[side] = rules::scalp_recent_failure_guard(Json(run.lifecycle_records), d.rules_context,
                                                       run.mid.to_double(), side, nullptr, run.now);
    }
  }
  const std::string base = foundation::base_asset(run.symbol);
  Json ai1_input = Json::object();
  ai1_input["instrument_context"] = run.instrument;
  ai1_input["timeframe_profile"] = run.decision_profile;
  ai1_input["user_trading_settings"] = run.user_settings;
  ai1_input["position_sizing_context"] = d.sizing;
  ai1_input["deterministic_execution_feedback"] = run.feedback_input;
  ai1_input["recent_failed_location_guards"] = guards;
  ai1_input["mt5_market"] = forecast_context(d.context, run.profile);
  ai1_input["mt5_execution_readiness"] = run.readiness;
  // Scalp cycles need the delta no more; the others count its zones again on the refreshed read.
  ai1_input["external_time_aligned_order_flow"] =
      compact_delta(run.scalp ? std::move(run.delta) : Json(run.delta), run.profile);
  ai1_input["intraday_focus_fallback"] = run.focus_fallback;
  ai1_input["previous_observation_to_verify"] = _observation_memory();
  run.add_shared_memory(ai1_input, d.feedback, data_root(), "ai1");
  const std::string ai1_query = base + " " + profile_name(run.key) +
                                " 行情演化 结构 流动性 订单流 显著区 delta 趋势延续 回撤 震荡 突破 假突破 反转";
  ai1_input["relevant_shared_knowledge"] =
      knowledge_json(preferences_->retrieve("ai1", ai1_query, run.scalp ? 2 : 3, run.scalp ? 2200 : 2600));
  return ai1_input;
}

// True (the session wait set and saved) when the time filter closed meanwhile.
bool PureAIEngine::outside_session(const char* message) {
  if (_in_trading_session()) return false;
  const double next = _next_session_start();
  with_state([&](PureAIState& st) {
    st.mode = mode::SESSION_WAIT;
    st.next_analysis_at = next;
    st.message = message;
  });
  _save();
  return true;
}

// A role's answer shown with its time and logged with its input; the time it came.
std::string PureAIEngine::request_role(std::string_view prompt, const char* role, const Json& input, Json& answer) {
  answer = ai_->request(prompt, input, 120, std::string(role));
  const std::string time = local_iso(clock_.now());
  with_state([&](PureAIState& st) {
    st.last_ai[role] = answer;
    st.last_ai_times[role] = time;
  });
  _log(role, Json{{"input", input}, {"output", answer}});
  return time;
}

std::string PureAIEngine::request_ai1(const AnalysisRun& run, Decision& d, const Json& ai1_input) {
  return request_role(run.scalp ? SCALP_AI1_EXECUTION_PROMPT : AI1_PROMPT, "ai1", ai1_input, d.ai1);
}

void PureAIEngine::record_scalp_without_ai2(const Decision& d, const std::string& ai1_time) {
  with_state([&](PureAIState& st) {
    st.last_ai["ai2"] = Json{{"状态", "短线模式不调用AI2，AI1直接负责预测与入场决策"},
                             {"_decision_role", "NOT_CALLED_SCALP"},
                             {"_decision_time", ai1_time}};
    st.last_ai_times["ai2"] = ai1_time;
    st.message = rules::scalp_analysis_status(d.ai1);
  });
  _save();
}

// Focus memory: the session VWAP of the m1 bars, then this analysis' zones.
void PureAIEngine::update_focus_memory(AnalysisRun& run, const Decision& d) {
  const Json mid_json = run.mid.to_double();
  run.focus->update_session_vwap(d.context.frame_json("m1"), mid_json, run.now);
  Json candidates = venues::focus_zones(d.ai1, d.rules_context, run.issue.empty() ? run.zones : Json::array());
  for (const Json& z : venues::previous_session_vwap_zone(d.rules_context, run.now)) candidates.push_back(z);
  run.focus->update(candidates, mid_json, run.now);
  if (!run.focus_fallback.is_null()) run.focus_fallback = run.focus->fallback(run.issue, run.now);
}

// AI2 decides on a market read after AI1's answer, when it is still the symbol's.
void PureAIEngine::refresh_for_decision(const AnalysisRun& run, Decision& d, const venues::MarketSnapshot& fresh) {
  MarketContext refreshed = make_market_context(fresh);
  if (foundation::to_lower(text_of(refreshed.members, "symbol")) != foundation::to_lower(run.symbol)) return;
  d.context = std::move(refreshed);
  d.rules_context = d.context.to_json();
  d.structure = venues::build_market_structure_map(d.rules_context);
  d.context.members["market_structure_map"] = d.structure;
  d.context.members["significant_order_flow_zones"] = significant_order_flow_zones(d.context, run.delta, run.now);
  d.sizing = _position_sizing_context(*run.s, d.context.floor_view(), fresh.symbol_rules, run.sizing_account,
                                      run.profile, run.lifecycle_records);
}

// The guard noise floor and the layer spacing carried into the second half.
void PureAIEngine::carry_distance_floors(const AnalysisRun& run, Decision& d) {
  d.guard_floor = rules::pending_guard_noise_floor(d.rules_context, run.key);
  const Decimal live_mid = mid_of(d.context.members);
  const Decimal spread = (decimal_of(field(d.context.members, "ask")) - decimal_of(field(d.context.members, "bid"))).abs();
  d.layer_spacing = rules::adaptive_distance_floors(d.context.floor_view(), run.key, live_mid, spread, d.guard_floor)
                        .stop_floor /
                    Decimal(2);
}

Json PureAIEngine::ai2_constraints(const AnalysisRun& run, const Decision& d) const {
  const Json& profile = run.profile;
  Json constraints = run.user_settings.is_object() ? run.user_settings : Json::object();
  constraints["fee_policy"] =
      "MT5 broker costs/spread are reflected by current spread and structural buffers; no exchange fee override applies";
  constraints["timeframe_profile"] = run.decision_profile;
  for (const char* k : {"timeframe_weights", "minimum_entry_quality", "price_horizon_instruction"}) {
    constraints[k] = field(profile, k);
  }
  constraints["maximum_holding_minutes"] = field(profile, "max_holding_minutes");
  constraints["minimum_pending_minutes"] = 1;
  constraints["maximum_pending_minutes"] = field(profile, "max_pending_minutes");
  constraints["maximum_wait_minutes"] = field(profile, "max_wait_minutes");
  const Json min_review = field(profile, "min_no_trade_review_minutes");
  constraints["minimum_no_trade_review_minutes"] = min_review.is_null() ? Json(1) : min_review;
  constraints["maximum_no_trade_review_minutes"] = field(profile, "max_no_trade_review_minutes");
  constraints["pending_guard_minimum_boundary_distance"] = d.guard_floor.to_string();
  constraints["pending_guard_distance_timeframe"] = run.key == "scalp"      ? "M1"
                                                    : run.key == "swing"    ? "M15"
                                                    : run.key == "position" ? "H1"
                                                                            : "M5";
  constraints["pending_guard_rule"] =
      "Both cancellation boundaries must be farther than this live spread/ATR noise distance from current price "
      "and must contain current and entry prices.";
  return constraints;
}

Json PureAIEngine::ai2_request_input(const AnalysisRun& run, const Decision& d) {
  Json account_json = Json::object();
  account_json["balance"] = run.account.balance;
  account_json["equity"] = run.account.equity;
  account_json["currency"] = run.account.currency;
  account_json["mt5_execution_readiness"] = run.readiness;
  account_json["position_sizing_context"] = d.sizing;
  Json constraints = ai2_constraints(run, d);
  const Json direction =
      venues::build_direction_context(Json(_recent("ai2", 6, true)), Json(_recent("orders", 12)));
  const Json query_doc{{"symbol", run.symbol},
                       {"profile", run.key},
                       {"ai1_summary", field(d.ai1, "summary")},
                       {"regime", field(d.ai1, "regime")},
                       {"forecast", field(d.ai1, "remaining_day_forecast")},
                       {"bullish", field(d.ai1, "bullish_scenario")},
                       {"bearish", field(d.ai1, "bearish_scenario")},
                       {"concepts", "入场 LIMIT STOP 确认 失效 止损 止盈 趋势 回撤 突破 假突破 显著区"}};
  Json ai2_input = Json::object();
  ai2_input["instrument_context"] = run.instrument;
  ai2_input["market"] = decision_context(d.context, run.profile);
  ai2_input["ai1"] = _compact_ai1_for_execution(d.ai1);
  ai2_input["account"] = std::move(account_json);
  ai2_input["deterministic_execution_feedback"] = run.feedback_input;
  ai2_input["constraints"] = std::move(constraints);
  ai2_input["intraday_focus_fallback"] = run.focus_fallback;
  ai2_input["previous_ai2_decision_memory"] = _decision_memory();
  ai2_input["recent_direction_context"] = direction;
  run.add_shared_memory(ai2_input, d.feedback, data_root(), "ai2");
  Json pending_history = Json::array();
  with_state([&](PureAIState&) {
    const auto& list = recent_pending_lifecycle_;
    const std::size_t from = list.size() > 3 ? list.size() - 3 : 0;
    for (std::size_t i = from; i < list.size(); ++i) pending_history.push_back(list[i]);
  });
  ai2_input["recent_pending_lifecycle"] = pending_history;
  ai2_input["relevant_shared_knowledge"] =
      knowledge_json(preferences_->retrieve("ai2", foundation::to_json_text(query_doc, foundation::kPythonJson), 3, 2600));
  return ai2_input;
}


// The decision stamped and shown; the cycle's settings and account handed on.
void PureAIEngine::adopt_decision(const AnalysisRun& run, Decision& d) {
  if (!d.decision.is_object()) throw foundation::ValueError("AI决策不是JSON对象");
  d.decision["_decision_time"] = local_iso(clock_.now());
  d.decision["_timeframe_profile"] = run.key;
  with_state([&](PureAIState& st) {
    st.last_plan = d.decision;
    cycle_failure_count_ = 0;
    session_has_analysis_ = true;
  });
  d.decision_price = mid_of(d.context.members);
  d.profile = run.profile;
  d.key = run.key;
  d.scalp = run.scalp;
  d.account = run.account;
  d.symbol = run.symbol;
  d.signature = run.signature;
}


// ---------------------------------------------------------------- second half: from the decision

namespace {

void order_event(PureAIEngine& engine, const char* event, Json extra) {
  Json payload = Json{{"event", event}};
  foundation::add_missing_members(payload, extra);
  engine._log("orders", payload);
}

PureAIEngine::PlanThresholds user_thresholds(const foundation::Config& s) {
  PureAIEngine::PlanThresholds t;
  t.market_min_confidence = s.pure_ai_market_min_confidence;
  t.pending_min_confidence = s.pure_ai_pending_min_confidence;
  t.stop_min_confidence = s.pure_ai_stop_min_confidence;
  t.profile_min_confidence = 0.0;
  t.minimum_reward_risk = s.pure_ai_min_reward_risk;
  return t;
}

// Whole minutes between the profile's limits; `fallback_min` when the profile
// has no lower limit.
int wait_minutes(const rules::TradePlan& plan, const Json& profile, int fallback_min) {
  double wait = plan.expires_minutes;
  for (const char* k : {"max_wait_minutes", "max_no_trade_review_minutes"}) {
    if (auto v = foundation::read_finite(field(profile, k))) wait = std::min(wait, *v);
  }
  const auto lower = foundation::read_finite(field(profile, "min_no_trade_review_minutes"));
  wait = std::max(wait, lower ? *lower : static_cast<double>(fallback_min));
  return static_cast<int>(std::floor(wait));
}

void write_prices(Json& decision, rules::TradePlan& plan, const Prices& p) {
  plan.entry_price = p.entry;
  plan.stop_price = p.stop;
  plan.take_profit_price = p.take;
  decision["entry_price"] = p.entry.to_string();
  decision["stop_price"] = p.stop.to_string();
  decision["take_profit_price"] = p.take.to_string();
  if (plan.entry_type == "STOP_MARKET") {
    plan.trigger_price = p.entry;
    decision["trigger_price"] = p.entry.to_string();
  }
}

bool is_wait_for_confirmation(const Json& decision) {
  return upper(text_of(decision, "execution_mode")) == "WAIT_FOR_LOCAL_CONFIRMATION";
}

bool lacks_prices(const Json& decision) {
  for (const char* k : {"entry_price", "stop_price", "take_profit_price"}) {
    const Json& v = field(decision, k);
    if (v.is_null() || (v.is_string() && foundation::trim(v.get<std::string>()).empty())) return true;
  }
  return false;
}

}  // namespace

bool PureAIEngine::retry_later(Decision& d, const std::string& error) {
  const auto s = settings();
  log_plan_refusal(rules::events::PLAN_VALIDATION_REJECTED, error);
  order_event(*this, rules::events::PLAN_VALIDATION_REJECTED, Json{{"plan", d.decision}, {"error", error}});
  const double now = clock_.now();
  if (s->analysis_only) {
    with_state([&](PureAIState& st) {
      st.mode = mode::ANALYSIS_ONLY;
      st.message = "只看分析：本轮计划仅供预览，未执行交易；" + error;
      st.next_analysis_at = now + 60;
    });
  } else {
    int minutes = whole_clamped(d.decision.contains("wait_minutes") ? d.decision["wait_minutes"] : Json(10), 10, 5, 30);
    if (d.scalp) {
      Json probe = d.decision;
      probe["validation_error"] = error;
      minutes = _is_stop_distance_wait(probe) ? 5 : 1;
    }
    if (text_of(field(d.profile, "trade_frequency"), "mode") == "high") {
      const double normal = foundation::finite_or(field(d.profile, "normal_review_minutes"), 10);
      minutes = std::min(minutes, std::max(1, static_cast<int>(std::ceil(normal / 2.0))));
    }
    const std::string source = d.scalp ? "短线AI1" : "AI2";
    std::string action = text_of(d.decision, "action");
    if (action.empty()) action = "计划";
    with_state([&](PureAIState& st) {
      st.mode = mode::PLAN_REJECTED;
      st.message = source + "提出" + action + "，但程序未下单：" + error;
      st.next_analysis_at = now + minutes * 60.0;
    });
  }
  _save();
  start_rolling_review();
  return true;
}

// A plan that passed its checks: its layers and, for a pending entry, its guard.
struct PureAIEngine::CheckedPlan {
  rules::TradePlan plan;
  std::vector<rules::TradePlan> layers;
  std::optional<rules::PendingGuard> guard;
};

void PureAIEngine::decide(Decision& d) {
  const auto s = settings();
  const double now = clock_.now();
  const std::string name = profile_name(d.key);
  const venues::SymbolRules market_rules = rules_or_default(d.context.market.symbol_rules);
  // 1. Analysis-only previews of a decision without a tradable plan.
  if (s->analysis_only && (text_of(d.decision, "action") == "NO_TRADE" || is_wait_for_confirmation(d.decision) ||
                           lacks_prices(d.decision))) {
    preview_without_plan(d, *s, market_rules);
  }
  // 2. A frequency that needs a plan on every analysis.
  if (foundation::is_json_true(field(field(d.profile, "trade_frequency"), "must_plan_each_valid_analysis")) &&
      !s->analysis_only && (text_of(d.decision, "action") == "NO_TRADE" || is_wait_for_confirmation(d.decision))) {
    if (auto fallback = mandatory_market_fallback(*s, d.decision, d.ai1, d.rules_context,
                                                  d.decision_price.to_double(), d.profile,
                                                  tick_of(market_rules).to_double())) {
      (*fallback)["_execution_status"] = "mandatory_frequency_fallback";
      d.decision = std::move(*fallback);
    }
  }
  with_state([&](PureAIState& st) { st.last_plan = d.decision; });
  // 4. Local confirmation.
  if (is_wait_for_confirmation(d.decision)) {
    await_local_confirmation(d, *s, name, now);
    return;
  }
  // 5.-7. Parse, layer, check; a refusal is retried later.
  std::optional<CheckedPlan> checked = check_decision_plan(d, *s);
  if (!checked) return;
  const rules::TradePlan& plan = checked->plan;
  with_state([&](PureAIState& st) { st.last_plan = d.decision; });
  const std::string source = d.scalp ? "短线AI1" : "AI2";
  // 9. No plan while the user takes every limit.
  if (!plan.is_trade() && !d.scalp && s->pure_ai_pending_min_confidence <= 0) {
    with_state([&](PureAIState& st) {
      st.mode = mode::PLAN_REJECTED;
      st.message = "用户将Limit挂单置信度设为0%，但AI2未返回可执行计划；保持止损与价格安全校验，15秒后重新分析";
      st.next_analysis_at = now + 15;
    });
    _save();
    start_rolling_review();
    return;
  }
  // 10. A wait, with its optional price alert.
  if (!plan.is_trade()) {
    wait_with_alert(d, *s, plan, source, now);
    return;
  }
  // 11. Analysis-only: the protected plan is shown, nothing is sent.
  if (s->analysis_only) {
    const int minutes = wait_minutes(plan, d.profile, 5);
    with_state([&](PureAIState& st) {
      st.mode = mode::ANALYSIS_ONLY;
      st.message = fmt::format("只看分析｜{}计划{} {}：入场{}，止损{}，止盈{}；不会下单。原因：{}", source, plan.side,
                               plan.entry_type, plan.entry_price->to_string(), plan.stop_price->to_string(),
                               plan.take_profit_price->to_string(), plan.reason);
      st.next_analysis_at = now + minutes * 60.0;
    });
    _save();
    start_rolling_review();
    return;
  }
  d.guard = checked->guard;
  enter_layers(d, std::move(checked->layers));
}

// The preview shown in analysis-only mode: the protective prices of the current
// direction, else a neutral reference around the price.
void PureAIEngine::preview_without_plan(Decision& d, const foundation::Config& s,
                                        const venues::SymbolRules& market_rules) {
  auto fallback = mandatory_market_fallback(s, d.decision, d.ai1, d.rules_context, d.decision_price.to_double(),
                                            d.profile, tick_of(market_rules).to_double());
  if (fallback) {
    (*fallback)["_preview_only"] = true;
    const std::string reason = text_of(d.decision, "reason");
    (*fallback)["reason"] = "只看分析预览：" + (reason.empty() ? std::string("AI选择等待，展示当前方向的保护价格") : reason);
    d.decision = std::move(*fallback);
    return;
  }
  static const char* kAtrFrame[] = {"m1", "m5", "m15", "h1"};
  const char* frame = d.key == "scalp"      ? kAtrFrame[0]
                      : d.key == "swing"    ? kAtrFrame[2]
                      : d.key == "position" ? kAtrFrame[3]
                                            : kAtrFrame[1];
  const double atr =
      foundation::finite_or(field(field(field(d.context.members, "timeframe_features"), frame), "atr14"), 0.0);
  const Decimal spread =
      (decimal_of(field(d.context.members, "ask")) - decimal_of(field(d.context.members, "bid"))).abs();
  const Decimal base = std::max(Decimal::from_double(atr), Decimal(4) * spread);
  if (!(base > Decimal())) return;
  Json preview = d.decision;
  preview["action"] = "NO_TRADE";
  preview["side"] = "NEUTRAL";
  preview["entry_type"] = "PREVIEW";
  preview["entry_price"] = d.decision_price.to_string();
  preview["stop_price"] = (d.decision_price - base).to_string();
  preview["take_profit_price"] = (d.decision_price + base).to_string();
  preview["confidence"] = d.decision.contains("confidence") ? d.decision["confidence"] : Json(0);
  preview["_preview_only"] = true;
  preview["reason"] = "只看分析预览：本轮未形成方向，价格仅作中性参考，不会下单";
  d.decision = std::move(preview);
}

// A decision to wait for local confirmation: shown only in analysis-only mode,
// else the watch is armed on a live read; a refused zone is analysed again.
void PureAIEngine::await_local_confirmation(Decision& d, const foundation::Config& s, const std::string& name,
                                            double now) {
  const int normal = static_cast<int>(foundation::finite_or(field(d.profile, "normal_review_minutes"), 10));
  if (s.analysis_only) {
    const Json requested = d.decision.contains("wait_minutes") ? d.decision["wait_minutes"] : Json(normal);
    const int minutes = whole_clamped(requested, normal, 1, std::max(1, normal));
    std::string zones = rules::scalp_candidate_zone_text(d.decision);
    if (zones.empty()) zones = "未形成有效区间";
    with_state([&](PureAIState& st) {
      st.mode = mode::ANALYSIS_ONLY;
      st.scalp_trigger = nullptr;
      st.message = "只看分析｜" + name + "候选反应区：" + zones + "；不会监测触发或下单";
      st.next_analysis_at = now + minutes * 60.0;
    });
    _save();
    start_rolling_review();
    return;
  }
  try {
    const venues::MarketSnapshot live = _execution_market(0.0);
    MarketContext live_context = make_market_context(live);
    const Decimal live_mid = mid_of(live_context.members);
    _arm_scalp_trigger(d.decision, live_context, live_mid);
  } catch (const foundation::PlanValidationError& e) {
    const int retry = d.scalp ? 60 : std::min(120, std::max(60, normal * 30));
    const std::string error = e.what();
    with_state([&](PureAIState& st) {
      st.mode = mode::PLAN_REJECTED;
      st.message = name + "候选区校验未通过，按最新行情重新分析，不强制追价：" + error;
      st.next_analysis_at = now + retry;
    });
    log_plan_refusal(rules::events::SCALP_CONFIRMATION_PLAN_REJECTED, error);
    order_event(*this, rules::events::SCALP_CONFIRMATION_PLAN_REJECTED,
                Json{{"plan", d.decision}, {"error", error}, {"retry_seconds", retry}});
    _save();
    start_rolling_review();
  }
}

// The plan parsed and layered, then checked; nullopt when it was refused (the
// retry is set).
std::optional<PureAIEngine::CheckedPlan> PureAIEngine::check_decision_plan(Decision& d, const foundation::Config& s) {
  CheckedPlan checked;
  try {
    checked.plan = rules::parse_trade_plan(d.decision, d.decision_price);
    checked.layers = layers_of(d, s, checked.plan);
    checked.plan = checked.layers.front();
    if (checked.plan.is_trade()) check_trade_plan(d, s, checked);
  } catch (const foundation::PlanValidationError& e) {
    retry_later(d, e.what());
    return std::nullopt;
  } catch (const foundation::ValueError& e) {
    retry_later(d, e.what());
    return std::nullopt;
  } catch (const foundation::TypeError& e) {
    retry_later(d, e.what());
    return std::nullopt;
  }
  return checked;
}

// The plan's layers; in auto sizing, layers without a risk share the neutral one.
std::vector<rules::TradePlan> PureAIEngine::layers_of(const Decision& d, const foundation::Config& s,
                                                      const rules::TradePlan& plan) const {
  const bool layering = multi_enabled(s) && !d.scalp;
  std::vector<rules::TradePlan> layers =
      rules::build_trade_layers(plan, d.decision_price, layering, max_positions(s), d.layer_spacing);
  if (s.pure_ai_sizing_mode == "auto" && layers.size() > 1) {
    Decimal sum;
    for (const auto& l : layers) sum += l.recommended_risk_pct;
    if (sum <= Decimal()) {
      const Decimal share =
          rules::neutral_reference_risk_pct(configured_risk_cap(s)) / Decimal(static_cast<long long>(layers.size()));
      for (auto& l : layers) l.recommended_risk_pct = share;
    }
  }
  return layers;
}

void PureAIEngine::check_trade_plan(Decision& d, const foundation::Config& s, CheckedPlan& checked) {
  rules::TradePlan& plan = checked.plan;
  if (d.scalp && plan.entry_type != "MARKET" && plan.entry_type != "STOP_MARKET") {
    throw foundation::PlanValidationError("短线独立模式只允许受保护的市价立即入场");
  }
  if (d.key == "short") rules::enforce_short_first_leg(d.ai1, plan, 0.0);
  rules::enforce_profile_direction_consistency(d.ai1, d.decision, plan, d.key);
  const venues::SymbolRules fresh_rules = rules_or_default(_execution_market(0.0).symbol_rules);
  Prices p = _snap_prices(plan.side, plan.entry_type, *plan.entry_price, *plan.stop_price, *plan.take_profit_price,
                          fresh_rules);
  const Decimal bid = decimal_of(field(d.context.members, "bid"));
  const Decimal ask = decimal_of(field(d.context.members, "ask"));
  const auto repaired = _repair_limit_entry(s, plan.side, plan.entry_type, p.entry, p.stop, p.take, bid, ask,
                                            fresh_rules, d.context.floor_view());
  if (repaired.second) {
    logger_->info("Adjusted trader pending entry away from live quote: {} -> {}", p.entry.to_string(),
                  repaired.first.to_string());
    p.entry = repaired.first;
  }
  write_prices(d.decision, plan, p);
  checked.layers.front() = plan;
  _validate_plan_rules(plan, user_thresholds(s));
  const Json block = venues::ai3_temporary_block(d.feedback, d.structure, plan.side, Json(p.entry.to_string()));
  if (!block.is_null()) {
    throw foundation::PlanValidationError(
        "AI3最近两笔独立生命周期在同一区域发现重复" + plan.side + "失效，本轮暂缓同侧入场；解除条件：" +
        foundation::to_text(field(block, "required_evidence")));
  }
  // The breakout gate is for breakout (STOP) entries only.
  if (plan.entry_type == "STOP_MARKET") {
    if (const std::string gate = breakout_rejection(s, d.decision); !gate.empty()) {
      throw foundation::PlanValidationError("突破Stop质量确认不足：" + gate);
    }
  }
  if (_rules_protection_enabled() && plan.entry_type != "MARKET") {
    checked.guard = rules::normalize_pending_guard(d.decision, d.decision_price, *plan.entry_price, d.guard_floor, true);
    const Json g = checked.guard->to_json();
    d.decision["pending_expected_path"] = checked.guard->expected_path;
    d.decision["pending_invalidation"] = Json{{"cancel_if_below", field(g, "cancel_if_below")},
                                              {"cancel_if_above", field(g, "cancel_if_above")},
                                              {"lower_reason", checked.guard->lower_reason},
                                              {"upper_reason", checked.guard->upper_reason}};
  }
}

// A wait of the plan's minutes, with a price alert that wakes the analysis early.
void PureAIEngine::wait_with_alert(Decision& d, const foundation::Config& s, const rules::TradePlan& plan,
                                   const std::string& source, double now) {
  int minutes = wait_minutes(plan, d.profile, 1);
  if (d.scalp && _is_stop_distance_wait(d.decision)) {
    minutes = std::min(minutes, 5);
    d.decision["_scalp_stop_distance_retry_minutes"] = minutes;
  }
  Json alert = nullptr;
  if (plan.alert_price && !plan.alert_direction.empty()) {
    alert = Json{{"price", plan.alert_price->to_double()},
                 {"direction", plan.alert_direction},
                 {"reason", plan.alert_reason.empty() ? plan.reason : plan.alert_reason},
                 {"created_at", now},
                 {"expires_at", now + minutes * 60.0},
                 {"decision", d.decision}};
  }
  const std::string prefix = s.analysis_only ? "只看分析｜" : "";
  const std::string suffix =
      alert.is_null() ? "" : "；价格到达" + foundation::py_float_text(plan.alert_price->to_double()) + "时提前唤醒";
  with_state([&](PureAIState& st) {
    if (!alert.is_null()) st.price_alert = alert;
    st.last_plan = d.decision;
    st.mode = s.analysis_only ? mode::ANALYSIS_ONLY : mode::WAITING;
    st.message = fmt::format("{}{}决定最多等待{}分钟{}：{}", prefix, source, minutes, suffix, plan.reason);
    st.next_analysis_at = now + minutes * 60.0;
  });
  _save();
  start_rolling_review();
}

// ---------------------------------------------------------------- the protected entry

// What the protected entry carries from its checks to its submission.
struct PureAIEngine::EntryRun {
  std::shared_ptr<const foundation::Config> s;
  double now = 0.0;
  std::vector<rules::TradePlan> layers;
  std::pair<long long, long long> before;  // own positions and orders before the entry
  venues::SymbolRules rules;
  SizingAccount sizing_account;
  Decimal guard_reference;
  PlanThresholds thresholds;
  Decimal bid, ask;
  Json floor_view;
  std::vector<Decimal> volumes;
  std::shared_ptr<rules::TradeLifecycleJournal> journal;
  std::string trade_id;
  Json submissions = Json::array();
  std::vector<venues::BridgeAck> acks;
  std::size_t placed = 0;

  rules::TradePlan& plan() { return layers.front(); }
};

void PureAIEngine::enter_layers(Decision& d, std::vector<rules::TradePlan> layers) {
  EntryRun run;
  run.s = settings();
  run.layers = std::move(layers);
  run.now = clock_.now();
  // 12a. The account once more: the engine's own trades block a new entry unless layering is on.
  run.before = own_trades_before_entry(*run.s);
  run.rules = rules_or_default(d.context.market.symbol_rules);
  run.sizing_account = SizingAccount::of(d.account);
  run.guard_reference = d.decision_price;
  run.thresholds = user_thresholds(*run.s);
  if (run.plan().entry_type == "MARKET") {
    if (!reprice_market_entry(d, run)) return;
  } else if (run.plan().entry_type == "STOP_MARKET") {
    reprice_stop_entry(d, run);
  }
  check_entry_prices(d, run);
  // 12g. Each layer snapped, repaired, checked and sized.
  size_layers(d, run);
  if (_discard_stale_analysis(d.signature)) return;

  // 13. The trade record, then the layers in order.
  begin_entry_record(d, run);
  try {
    submit_layers(d, run);
  } catch (const std::exception& e) {
    if (roll_back_entry(d, run, e)) return;
    throw;
  }
  // 16.-18. Success.
  record_entry_success(d, run);
}

std::pair<long long, long long> PureAIEngine::own_trades_before_entry(const foundation::Config& s) {
  const AccountState recheck = bridge_->read_state();
  const auto before = own_counts(_state_for_origin(recheck));
  if ((before.first > 0 || before.second > 0) && !multi_enabled(s)) {
    throw Error("下单前复核发现交易员模式仓位或挂单");
  }
  return before;
}

void PureAIEngine::adopt_live_market(Decision& d, EntryRun& run, const venues::MarketSnapshot& live) {
  d.context = make_market_context(live);
  d.rules_context = d.context.to_json();
  d.structure = venues::build_market_structure_map(d.rules_context);
  run.rules = rules_or_default(live.symbol_rules);
}

bool PureAIEngine::reprice_market_entry(Decision& d, EntryRun& run) {
  rules::TradePlan& plan = run.plan();
  const venues::MarketSnapshot live = _execution_market(0.0);
  MarketContext live_context = make_market_context(live);
  const Decimal live_entry = mid_of(live_context.members);
  const Json live_json = live_context.to_json();
  if (d.scalp && scalp_market_entry_refused(d, plan, live_json, live_entry, run.now)) return false;
  if (market_entry_stale(d, plan, live_entry, run.now)) return false;
  // Re-priced on the live quote.
  rules::TradePlan repriced = rules::parse_trade_plan(d.decision, live_entry);
  const venues::SymbolRules live_rules = rules_or_default(live.symbol_rules);
  Prices p = _snap_prices(repriced.side, repriced.entry_type, *repriced.entry_price, *repriced.stop_price,
                          *repriced.take_profit_price, live_rules);
  const auto repaired =
      _repair_limit_entry(*run.s, repriced.side, repriced.entry_type, p.entry, p.stop, p.take, decimal_of(field(live_context.members, "bid")),
                          decimal_of(field(live_context.members, "ask")), live_rules, live_context.floor_view());
  if (repaired.second) {
    logger_->info("Adjusted scalp pending entry away from live quote: {} -> {}", p.entry.to_string(),
                  repaired.first.to_string());
    p.entry = repaired.first;
  }
  repriced.recommended_risk_pct = plan.recommended_risk_pct;
  write_prices(d.decision, repriced, p);
  _validate_plan_rules(repriced, run.thresholds);
  d.decision["execution_repriced_at"] = local_iso(clock_.now());
  plan = repriced;
  adopt_live_market(d, run, live);
  return true;
}

bool PureAIEngine::scalp_market_entry_refused(const Decision& d, const rules::TradePlan& plan, const Json& live_json,
                                              const Decimal& live_entry, double now) {
  const rules::ScalpEntryQuality quality = rules::scalp_market_entry_quality(
      d.decision, Json(lifecycle()->recent(20)), live_json, live_entry.to_double(), plan.side, now);
  if (quality.refusal.empty()) return false;
  const std::string& why = quality.refusal;
  with_state([&](PureAIState& st) {
    st.mode = mode::PLAN_REJECTED;
    st.message = "短线市价入场发现明确反证，本轮不提交；30秒后重新分析：" + why;
    st.next_analysis_at = now + 30;
  });
  log_plan_refusal("scalp_market_quality_rejected", why);
  order_event(*this, "scalp_market_quality_rejected",
              Json{{"side", plan.side}, {"reason", why}, {"failure_guard", quality.failure_guard}});
  _save();
  start_rolling_review();
  return true;
}

// The move consumed towards the target while the AI answered.
bool PureAIEngine::market_entry_stale(const Decision& d, const rules::TradePlan& plan, const Decimal& live_entry,
                                      double now) {
  const Decimal target = *plan.take_profit_price;
  const auto share = rules::chased_target_share(plan, d.decision_price, live_entry);
  if (!share) return false;
  with_state([&](PureAIState& st) {
    st.mode = mode::PLAN_REJECTED;
    st.message = "AI分析期间价格已向原止盈方向推进超过22%，本轮不追价，60秒后重新分析";
    st.next_analysis_at = now + 60;
  });
  log_plan_refusal(rules::events::MARKET_ENTRY_STALE_REJECTED,
                   "price moved " + share->to_string() + " of the way to the target");
  order_event(*this, rules::events::MARKET_ENTRY_STALE_REJECTED,
              Json{{"side", plan.side},
                   {"decision_price", d.decision_price.to_string()},
                   {"live_price", live_entry.to_string()},
                   {"target", target.to_string()},
                   {"consumed_target_ratio", share->to_string()}});
  _save();
  start_rolling_review();
  return true;
}

void PureAIEngine::reprice_stop_entry(Decision& d, EntryRun& run) {
  rules::TradePlan& plan = run.plan();
  const venues::MarketSnapshot live = _execution_market(0.0);
  MarketContext live_context = make_market_context(live);
  const Decimal live_mid = mid_of(live_context.members);
  rules::TradePlan repriced = rules::parse_trade_plan(d.decision, live_mid);
  Prices p = _snap_prices(repriced.side, repriced.entry_type, *repriced.entry_price, *repriced.stop_price,
                          *repriced.take_profit_price, rules_or_default(live.symbol_rules));
  write_prices(d.decision, repriced, p);
  if (const std::string gate = breakout_rejection(*run.s, d.decision); !gate.empty()) {
    throw foundation::PlanValidationError("scalp STOP_MARKET confirmation rejected: " + gate);
  }
  _validate_plan_rules(repriced, run.thresholds);
  d.decision["execution_repriced_at"] = local_iso(clock_.now());
  repriced.recommended_risk_pct = plan.recommended_risk_pct;
  plan = repriced;
  run.guard_reference = live_mid;
  adopt_live_market(d, run, live);
}

void PureAIEngine::check_entry_prices(Decision& d, EntryRun& run) {
  const rules::TradePlan& plan = run.plan();
  if (_rules_protection_enabled() && d.guard) {
    d.guard = rules::normalize_pending_guard(d.decision, run.guard_reference, *plan.entry_price, d.guard_floor, false);
  }
  run.bid = decimal_of(field(d.context.members, "bid"));
  run.ask = decimal_of(field(d.context.members, "ask"));
  run.floor_view = d.context.floor_view();
  _validate_prices(*run.s, plan.side, plan.entry_type, *plan.entry_price, *plan.stop_price, *plan.take_profit_price,
                   run.bid, run.ask, run.rules, run.floor_view);
}

void PureAIEngine::size_layers(const Decision& d, EntryRun& run) {
  const foundation::Config& s = *run.s;
  const bool capped = s.pure_ai_sizing_mode == "auto" && run.layers.size() > 1;
  std::vector<LayerRisk> risks;
  for (std::size_t i = 0; i < run.layers.size(); ++i) {
    rules::TradePlan& layer = run.layers[i];
    if (i > 0) {
      Prices p = _snap_prices(layer.side, layer.entry_type, *layer.entry_price, *layer.stop_price,
                              *layer.take_profit_price, run.rules);
      const auto repaired = _repair_limit_entry(s, layer.side, layer.entry_type, p.entry, p.stop, p.take, run.bid,
                                                run.ask, run.rules, run.floor_view);
      if (repaired.second) {
        logger_->info("Adjusted trader additional pending entry away from live quote: {} -> {}", p.entry.to_string(),
                      repaired.first.to_string());
        p.entry = repaired.first;
      }
      layer.entry_price = p.entry;
      layer.stop_price = p.stop;
      layer.take_profit_price = p.take;
      _validate_prices(s, layer.side, layer.entry_type, p.entry, p.stop, p.take, run.bid, run.ask, run.rules,
                       run.floor_view);
    }
    Decimal volume = _volume(s, layer, run.sizing_account, run.rules);
    if (capped) {
      volume = rules::cap_multi_position_size(volume, field(d.sizing, "neutral_reference_volume"),
                                              Decimal::from_double(run.rules.volume_step.value_or(0.01)));
    }
    if (i == 0) _validate_account_risk(s, *layer.entry_price, *layer.stop_price, volume, run.sizing_account, run.rules);
    run.volumes.push_back(volume);
    risks.push_back(LayerRisk{*layer.entry_price, *layer.stop_price, volume});
  }
  _validate_total_account_risk(s, risks, run.sizing_account, run.rules);
}

void PureAIEngine::begin_entry_record(const Decision& d, EntryRun& run) {
  const rules::TradePlan& plan = run.plan();
  run.journal = lifecycle();
  const Json record =
      run.journal->begin(rules::lifecycle_begin({.venue = "mt5",
                                                 .symbol = run.s->trading_symbol,
                                                 .profile = d.key,
                                                 .ai1 = d.ai1,
                                                 .ai2 = d.scalp ? Json(nullptr) : d.decision,
                                                 .decision_price = d.decision_price.to_double(),
                                                 .account_balance = d.account.balance,
                                                 .market_structure = d.structure},
                                                rules::planned_order(plan)));
  run.trade_id = text_of(record, "trade_id");
}

void PureAIEngine::submit_layers(const Decision& d, EntryRun& run) {
  const int maximum = max_positions(*run.s);
  for (std::size_t i = 0; i < run.layers.size(); ++i) submit_layer(d, run, i, maximum);
}

void PureAIEngine::submit_layer(const Decision& d, EntryRun& run, std::size_t i, int maximum) {
  const rules::TradePlan& layer = run.layers[i];
  const std::string request_id = run.journal->bridge_request(
      "entry_submission", Json{{"layer_index", i + 1},
                               {"side", layer.side},
                               {"entry_type", layer.entry_type},
                               {"volume", run.volumes[i].to_string()},
                               {"strategy_origin", "pure_ai"}});
  const Json arguments{{"symbol", run.s->trading_symbol},
                       {"side", layer.side},
                       {"entry_type", layer.entry_type},
                       {"volume", run.volumes[i].to_double()},
                       {"price", layer.entry_price->to_double()},
                       {"stop_loss", layer.stop_price->to_double()},
                       {"take_profit", layer.take_profit_price->to_double()},
                       {"allow_existing", i > 0},
                       {"maximum_entries", maximum}};
  const long long had = run.before.first + run.before.second + static_cast<long long>(run.placed);
  venues::BridgeAck ack;
  try {
    ack = _command(venues::bridge_command::kTraderPlace, d.account, arguments);
  } catch (const std::exception& e) {
    if (!outcome_unknown(e)) throw;
    // No answer: the bridge's own view tells whether the layer went in.
    auto seen = placement_seen(had, "", e.what());
    if (!seen) throw;
    ack = std::move(*seen);
  }
  if (_ack_unclear(ack)) {
    if (auto seen = placement_seen(had, "", "unclear acknowledgement", &ack)) ack = std::move(*seen);
  }
  if (field(ack.extra, "reconciled_after_unknown_outcome").is_string()) {
    logger_->warn("Pure AI entry layer {} adopted from the bridge view after: {}", i + 1,
                  text_of(ack.extra, "reconciled_after_unknown_outcome"));
  }
  run.journal->bridge_ack("entry_submission", ack.raw.empty() ? ack.to_json() : ack.raw, request_id);
  if (!ack.succeeded()) throw Error(_ack_error(ack));
  ++run.placed;
  run.acks.push_back(ack);
  run.submissions.push_back(Json{{"index", i + 1},
                                 {"volume", run.volumes[i].to_string()},
                                 {"plan",
                                  {{"entry_price", layer.entry_price->to_string()},
                                   {"stop_price", layer.stop_price->to_string()},
                                   {"take_profit_price", layer.take_profit_price->to_string()}}},
                                 {"ack", ack.raw.empty() ? ack.to_json() : ack.raw}});
}

// The layers already in are cancelled and closed; true when the bridge still
// shows them (the engine waits in safety), false when the caller rethrows.
bool PureAIEngine::roll_back_entry(const Decision& d, EntryRun& run, const std::exception& e) {
  const std::string error = e.what();
  // An unanswered first layer that the bridge does show went through: keep the record open.
  if (run.placed == 0) {
    const AccountState view_state = bridge_->read_fresh_state();
    const auto after = own_counts(_state_for_origin(view_state));
    if (view_state.online && after.first + after.second > run.before.first + run.before.second && outcome_unknown(e)) {
      run.placed = 1;  // handled by the rollback below like any placed layer
    }
  }
  Json rollback{{"attempted", run.placed > 0}, {"cancel", nullptr}, {"close", nullptr}};
  bool rollback_failed = false;
  if (run.placed > 0) rollback_failed = send_rollback(d.account, rollback);
  // What the bridge shows after the rollback decides whether the record may close.
  const AccountState final_state = bridge_->read_fresh_state();
  const auto left = own_counts(_state_for_origin(final_state));
  // A rollback command without a clear answer counts as done only when the view shows it done.
  const bool still_live = !final_state.online || left.first > run.before.first || left.second > run.before.second;
  if (rollback_failed && !still_live) rollback["confirmed_by_bridge_view"] = true;
  if (run.placed > 0 && still_live) {
    with_state([&](PureAIState& st) {
      st.safety_locked = true;
      st.mode = mode::SAFETY_WAIT;
      st.next_analysis_at = run.now + _safety_retry_minutes() * 60.0;
      st.message = "多层入场回滚未能确认全部撤销或平仓；不会再下新单，安全自检会继续复核：" + error;
    });
    _save();
    order_event(*this, "multi_layer_rollback_unconfirmed",
                Json{{"trade_id", run.trade_id}, {"error", error}, {"submissions", run.submissions}, {"rollback", rollback}});
    // The safety state is the outcome shown; the loop's back-off must not replace it.
    logger_->error("Pure AI layered entry failed and its rollback is unconfirmed: {}", error);
    return true;
  }
  rules::LifecycleClose close;
  close.reason = run.placed > 0 ? "multi_layer_submission_rolled_back" : "entry_submission_rejected";
  close.broker = Json{{"error", error}, {"submissions", run.submissions}, {"rollback", rollback}};
  run.journal->close(close);
  return false;
}

// The cancel and the close of the engine's own trades, each answer in its slot;
// true when either failed.
bool PureAIEngine::send_rollback(const AccountState& account, Json& rollback) {
  bool failed = false;
  for (const char* command : {venues::bridge_command::kTraderCancel, venues::bridge_command::kTraderClose}) {
    const char* slot = std::string_view(command) == venues::bridge_command::kTraderCancel ? "cancel" : "close";
    try {
      const venues::BridgeAck ack = _command(command, account);
      rollback[slot] = ack.raw.empty() ? ack.to_json() : ack.raw;
      if (!ack.succeeded()) failed = true;
    } catch (const std::exception& r) {
      rollback[slot] = Json{{"success", false}, {"error", r.what()}};
      failed = true;
    }
  }
  return failed;
}

void PureAIEngine::record_entry_success(const Decision& d, EntryRun& run) {
  const rules::TradePlan& plan = run.plan();
  const double now = run.now;
  const venues::BridgeAck& first = run.acks.front();
  run.journal->submitted(first.raw.empty() ? first.to_json() : first.raw);
  const Json view = first.pure_ai ? _ack_state_for_origin(first) : Json::object();
  const bool filled = foundation::whole_or(field(view, "positions"), 0) > 0;
  if (filled) record_entry_fill(view);
  int pending_minutes = plan.expires_minutes;
  const double max_pending = foundation::finite_or(field(d.profile, "max_pending_minutes"), 60);
  pending_minutes = d.scalp && plan.entry_type == "STOP_MARKET" ? std::min(pending_minutes, 5)
                                                                : std::min<int>(pending_minutes, static_cast<int>(max_pending));
  Json pending = nullptr;
  if (!filled) {
    pending = Json{{"submitted_at", now},
                   {"expires_at", now + pending_minutes * 60.0},
                   {"hard_expires_at", now + max_pending * 60.0},
                   {"next_review_at", now + std::min(15, pending_minutes) * 60.0},
                   {"ticket", first.broker_order_ticket ? Json(*first.broker_order_ticket) : Json(nullptr)},
                   {"plan", d.decision},
                   {"layers", run.submissions},
                   {"pending_guard", d.guard ? d.guard->to_json() : Json(nullptr)}};
  }
  const std::string message = fmt::format("{}·{} 入场{} 止损{} 止盈{}；原因：{}", side_word(plan.side),
                                          type_word(plan.entry_type), plan.entry_price->to_string(),
                                          plan.stop_price->to_string(), plan.take_profit_price->to_string(), plan.reason);
  const double sync_until = clock_.now() + 12.0;
  with_state([&](PureAIState& st) {
    st.price_alert = nullptr;
    st.pending = pending;
    st.last_plan = d.decision;
    execution_sync_until_ = sync_until;
    flat_confirmations_ = 0;
    st.mode = filled ? mode::POSITION_OPEN : mode::ENTRY_PENDING;
    st.message = message;
    st.next_analysis_at = filled ? 0.0 : foundation::finite_or(field(pending, "next_review_at"), 0.0);
  });
  // The event is written before the state is saved; what a kill still loses is
  // restored from the trade record at the next start.
  order_event(*this, rules::events::ENTRY_SUBMITTED,
              Json{{"trade_id", run.trade_id}, {"plan", d.decision}, {"ack", first.raw.empty() ? first.to_json() : first.raw}});
  _save();
  start_rolling_review();
}

void PureAIEngine::log_plan_refusal(std::string_view event, const std::string& reason) {
  logger_->info("Pure AI plan refused ({}): {}", event, reason);
}

void PureAIEngine::record_entry_fill(const Json& view) {
  _record_fill(view);
  const double filled_at = _mt5_position_time(view);
  with_state([&](PureAIState& st) { st.position_opened_at = filled_at; });
}


// ---------------------------------------------------------------- local confirmation

void PureAIEngine::_arm_scalp_trigger(const Json& ai1, const MarketContext& context, const Decimal& decision_price) {
  const std::string key = profile_key(*settings());
  const Json watch = rules::build_scalp_trigger_watch(ai1, decision_price.to_double(), context.to_json(), clock_.now(), key);
  const std::string message = rules::scalp_watch_armed_message(watch, profile_name(key));
  const double expires = foundation::finite_or(field(watch, "expires_at"), clock_.now());
  with_state([&](PureAIState& st) {
    st.scalp_trigger = watch;
    st.mode = mode::SCALP_CONFIRMATION_WAIT;
    st.message = message;
    st.next_analysis_at = expires;
  });
  order_event(*this, "scalp_confirmation_armed", Json{{"watch", watch}});
  _save();
}

// A watch step's live quote and what the watch made of it.
struct PureAIEngine::ScalpQuote {
  rules::WatchUpdate update;
  Json live_json;
  double live_price = 0.0;
};

// What a confirmed candidate's entry carries between its steps.
struct PureAIEngine::ScalpEntry {
  Json watch;
  Json candidate;
  Json plan_json;
  Json live_json;
  double live_price = 0.0;
  double now = 0.0;
  std::shared_ptr<const foundation::Config> s;
  std::shared_ptr<rules::TradeLifecycleJournal> journal;
  bool begun = false;
  long long existing = 0, existing_total = 0;
  std::string trade_id;
  Decimal volume;
  rules::TradePlan plan;
  Prices p;
  venues::SymbolRules rules;
  AccountState account;
};

void PureAIEngine::_monitor_scalp_trigger(const AccountState&) {
  Json watch = status().scalp_trigger;
  if (!watch.is_object()) return;
  const double now = clock_.now();
  if (const auto end = rules::scalp_watch_end_before_quote(watch, now)) {
    end_scalp_watch(*end);
    return;
  }
  ScalpQuote quote;
  if (!quote_scalp_watch(watch, now, quote)) return;
  if (quote.update.end_reason) {
    end_scalp_watch(rules::scalp_watch_end_of_update(watch, *quote.update.end_reason));
    return;
  }
  if (!quote.update.confirmed) {
    _save();
    return;
  }
  ScalpEntry run;
  run.watch = std::move(watch);
  run.candidate = *quote.update.confirmed;
  run.plan_json = rules::market_plan_from_candidate(run.watch, run.candidate, quote.live_price);
  run.live_json = std::move(quote.live_json);
  run.live_price = quote.live_price;
  run.now = now;
  if (scalp_failed_location_blocked(run)) return;
  run.s = settings();
  run.journal = lifecycle();
  try {
    price_scalp_entry(run);
    check_scalp_account(run);
    size_scalp_entry(run);
    begin_scalp_record(run);
    const venues::BridgeAck ack = place_scalp_entry(run);
    record_scalp_entry(run, ack);
  } catch (const std::exception& e) {
    scalp_entry_failed(run, e);
  }
}

void PureAIEngine::end_scalp_watch(const rules::WatchEnd& end) {
  order_event(*this, end.event.c_str(), end.fields);
  with_state([&](PureAIState& st) {
    st.scalp_trigger = nullptr;
    st.mode = mode::ANALYZING;
    st.message = end.message;
    st.next_analysis_at = end.next_analysis_at;
  });
  _save();
}

// The watch stepped on a live quote and kept; false when the quote failed.
bool PureAIEngine::quote_scalp_watch(Json& watch, double now, ScalpQuote& quote) {
  try {
    const venues::MarketSnapshot live = _execution_market(0.0);
    const MarketContext context = make_market_context(live);
    quote.live_json = context.to_json();
    quote.live_price = mid_of(context.members).to_double();
    quote.update = rules::update_scalp_trigger_watch(watch, quote.live_price, rules::scalp_market_metrics(quote.live_json), now);
    with_state([&](PureAIState& st) { st.scalp_trigger = watch; });
  } catch (const std::exception& e) {
    logger_->debug("Scalp confirmation quote skipped: {}", foundation::explain_error(e, "短线确认行情"));
    return false;
  }
  return true;
}

bool PureAIEngine::scalp_failed_location_blocked(const ScalpEntry& run) {
  const auto end =
      rules::scalp_failed_location_end(Json(lifecycle()->recent(20)), run.live_json, run.live_price,
                                       run.plan_json, run.candidate, run.now);
  if (!end) return false;
  end_scalp_watch(*end);
  return true;
}

void PureAIEngine::price_scalp_entry(ScalpEntry& run) {
  const foundation::Config& s = *run.s;
  run.plan = rules::parse_trade_plan(run.plan_json, Decimal::from_double(run.live_price));
  rules::TradePlan& plan = run.plan;
  const venues::SymbolRules rules = rules_or_default(_execution_market(0.0).symbol_rules);
  run.rules = rules;
  Prices p = _snap_prices(plan.side, "MARKET", *plan.entry_price, *plan.stop_price, *plan.take_profit_price, rules);
  const Decimal bid = decimal_of(field(run.live_json, "bid")), ask = decimal_of(field(run.live_json, "ask"));
  const auto repaired = _repair_limit_entry(s, plan.side, "MARKET", p.entry, p.stop, p.take, bid, ask, rules, run.live_json);
  if (repaired.second) {
    logger_->info("Adjusted trader pending entry away from live quote: {} -> {}", p.entry.to_string(),
                  repaired.first.to_string());
    p.entry = repaired.first;
  }
  write_prices(run.plan_json, plan, p);
  _validate_plan_rules(plan, user_thresholds(s));
  _validate_prices(s, plan.side, plan.entry_type, p.entry, p.stop, p.take, bid, ask, rules, run.live_json);
  run.p = p;
}

// Another layer only on the same side, with layering on and room left.
void PureAIEngine::check_scalp_account(ScalpEntry& run) {
  const foundation::Config& s = *run.s;
  run.account = bridge_->read_state();
  const Json view = _state_for_origin(run.account);
  const auto counts = own_counts(view);
  run.existing = counts.first;
  run.existing_total = counts.first + counts.second;
  if (counts.first > 0 || counts.second > 0) {
    const bool allowed =
        multi_enabled(s) && counts.first < max_positions(s) && upper(text_of(view, "side")) == run.plan.side;
    if (!allowed) throw Error("短线确认入场前检测到账户已有交易员模式仓位或挂单");
  }
}

void PureAIEngine::size_scalp_entry(ScalpEntry& run) {
  const foundation::Config& s = *run.s;
  rules::TradePlan& plan = run.plan;
  const bool auto_multi = s.pure_ai_sizing_mode == "auto" && multi_enabled(s);
  if (auto_multi) {
    const Decimal n(static_cast<long long>(max_positions(s)));
    plan.recommended_risk_pct = plan.recommended_risk_pct > Decimal()
                                    ? plan.recommended_risk_pct / n
                                    : rules::neutral_reference_risk_pct(configured_risk_cap(s)) / n;
  }
  const SizingAccount sizing_account = SizingAccount::of(run.account);
  run.volume = _volume(s, plan, sizing_account, run.rules);
  if (auto_multi) {
    const Json sizing = _position_sizing_context(s, run.live_json, run.rules, sizing_account, timeframe_profile(s), {});
    run.volume = rules::cap_multi_position_size(run.volume, field(sizing, "neutral_reference_volume"),
                                                Decimal::from_double(run.rules.volume_step.value_or(0.01)));
  }
  _validate_account_risk(s, run.p.entry, run.p.stop, run.volume, sizing_account, run.rules);
}

// A new trade record, or the open one an added layer belongs to.
void PureAIEngine::begin_scalp_record(ScalpEntry& run) {
  if (run.journal->active().is_object()) {
    run.trade_id = text_of(run.journal->active(), "trade_id");
    return;
  }
  const rules::LifecycleBegin begin =
      rules::scalp_entry_lifecycle_begin(run.watch,
                                         {.venue = "mt5",
                                          .symbol = run.s->trading_symbol,
                                          .decision_price = run.live_price,
                                          .account_balance = run.account.balance},
                                         {.side = run.plan.side,
                                          .entry_type = "MARKET",
                                          .requested_entry = run.p.entry.to_double(),
                                          .stop_loss = run.p.stop.to_double(),
                                          .take_profit = run.p.take.to_double()});
  run.trade_id = text_of(run.journal->begin(begin), "trade_id");
  run.begun = true;
}

// The market order; a refusal closes a record this entry began and raises.
venues::BridgeAck PureAIEngine::place_scalp_entry(ScalpEntry& run) {
  const foundation::Config& s = *run.s;
  venues::BridgeAck ack =
      _command(venues::bridge_command::kTraderPlace, run.account,
               Json{{"symbol", s.trading_symbol},
                    {"side", run.plan.side},
                    {"entry_type", "MARKET"},
                    {"volume", run.volume.to_double()},
                    {"price", run.p.entry.to_double()},
                    {"stop_loss", run.p.stop.to_double()},
                    {"take_profit", run.p.take.to_double()},
                    {"allow_existing", run.existing > 0},
                    {"maximum_entries", max_positions(s)}});
  if (_ack_unclear(ack)) {
    if (auto seen = placement_seen(run.existing_total, "", "unclear acknowledgement", &ack)) ack = std::move(*seen);
  }
  if (!ack.succeeded()) {
    if (run.begun) {
      rules::LifecycleClose close;
      close.reason = "entry_submission_rejected";
      close.broker = ack.raw;
      run.journal->close(close);
      run.begun = false;
    }
    throw Error(_ack_error(ack));
  }
  return ack;
}

void PureAIEngine::record_scalp_entry(ScalpEntry& run, const venues::BridgeAck& ack) {
  const double now = run.now;
  Json& watch = run.watch;
  run.journal->submitted(ack.raw);
  const Json after = _ack_state_for_origin(ack);
  const int filled_count = static_cast<int>(foundation::whole_or(field(watch, "filled_count"), 0)) + 1;
  bool waiting = false;
  for (auto& c : watch["candidates"]) {
    if (field(c, "index") == field(run.candidate, "index")) c["status"] = "FILLED";
    else if (text_of(c, "status") == "WAITING") waiting = true;
  }
  watch["filled_count"] = filled_count;
  const bool keep = waiting && filled_count < max_positions(*run.s);
  run.plan_json["_decision_role"] = "SCALP_LOCAL_CONFIRMATION";
  const bool has_position = foundation::whole_or(field(after, "positions"), 0) > 0;
  if (has_position) record_scalp_fill(run, after, filled_count);
  const double sync_until = clock_.now() + 12.0;
  with_state([&](PureAIState& st) {
    st.scalp_trigger = keep ? watch : Json(nullptr);
    st.last_plan = run.plan_json;
    if (!has_position) {
      st.position_opened_at.reset();
      st.pending = Json{{"submitted_at", now},
                        {"expires_at", now + 30},
                        {"hard_expires_at", now + 60},
                        {"next_review_at", now + 5},
                        {"ticket", ack.broker_order_ticket ? Json(*ack.broker_order_ticket) : Json(nullptr)},
                        {"plan", run.plan_json},
                        {"pending_guard", nullptr},
                        {"submission_status", "ACKNOWLEDGED_MARKET_SYNC"}};
    } else {
      st.pending = nullptr;
    }
    execution_sync_until_ = sync_until;
    flat_confirmations_ = 0;
    st.mode = has_position ? mode::POSITION_OPEN : mode::ENTRY_SYNC;
    st.message = fmt::format("短线候选区{}已确认，市价{}入场，保护单已提交", text_of(run.candidate, "index"), run.plan.side);
    st.next_analysis_at = 0.0;
  });
  order_event(*this, rules::events::SCALP_CONFIRMATION_ENTERED,
              Json{{"candidate", run.candidate}, {"plan", run.plan_json}, {"ack", ack.raw}, {"trade_id", run.trade_id}});
  _save();
}

// An added layer's fill joins the open record at the price the new aggregate implies.
void PureAIEngine::record_scalp_fill(const ScalpEntry& run, const Json& after, int filled_count) {
  if (!(run.existing > 0 && run.journal->active().is_object())) {
    record_entry_fill(after);
    return;
  }
  const Json active = run.journal->active();
  const double aggregate = foundation::finite_or(field(after, "entry_price"), run.p.entry.to_double());
  const double old_q = foundation::finite_or(field(active, "filled_quantity"), 0.0);
  const double total = foundation::finite_or(field(after, "volume"), old_q + run.volume.to_double());
  const double old_p = foundation::finite_or(field(active, "fill_price"), aggregate);
  const double added = run.volume.to_double();
  rules::LifecycleFill fill;
  fill.side = run.plan.side;
  fill.quantity = added;
  fill.broker_id = field(after, "position_identifier").is_null() ? field(after, "position_ticket")
                                                                  : field(after, "position_identifier");
  fill.layer_index = filled_count;
  fill.fill_price = old_q > 0 && total > old_q ? (aggregate * total - old_p * old_q) / added : run.p.entry.to_double();
  run.journal->add_fill(fill);
}

void PureAIEngine::scalp_entry_failed(ScalpEntry& run, const std::exception& e) {
  const std::string error = e.what();
  if (run.existing > 0) {
    if (outcome_unknown(e)) adopt_unanswered_scalp_layer(run);
    with_state([&](PureAIState& st) {
      st.mode = mode::POSITION_OPEN;
      st.message = fmt::format("短线第{}层提交未确认，保留现有仓位和剩余候选，稍后复核", text_of(run.candidate, "index"));
      st.next_analysis_at = run.now + 5;
    });
    _save();
    return;
  }
  if (run.begun && run.journal->active().is_object()) {
    if (scalp_entry_shown_filled()) return;
    rules::LifecycleClose close;
    close.reason = "entry_submission_rejected";
    close.broker = Json{{"error", error}};
    run.journal->close(close);
  }
  end_scalp_watch(rules::scalp_entry_refused_end(run.candidate, error, 0.0));
}

// An added layer without an answer: the bridge's view tells whether it went in,
// so the same candidate is never placed twice.
void PureAIEngine::adopt_unanswered_scalp_layer(ScalpEntry& run) {
  Json& watch = run.watch;
  try {
    const auto counts = own_counts(_state_for_origin(bridge_->read_fresh_state()));
    if (counts.first > run.existing) {
      for (auto& c : watch["candidates"]) {
        if (field(c, "index") == field(run.candidate, "index")) c["status"] = "FILLED";
      }
      watch["filled_count"] = foundation::whole_or(field(watch, "filled_count"), 0) + 1;
      with_state([&](PureAIState& st) { st.scalp_trigger = watch; });
    }
  } catch (const std::exception&) {
    // Unknown stays unknown: the candidate is dropped rather than sent again.
    with_state([](PureAIState& st) { st.scalp_trigger = nullptr; });
  }
}

// The outcome may be unknown: the bridge's view decides. True when it shows the
// position (recorded and shown as open).
bool PureAIEngine::scalp_entry_shown_filled() {
  Json view = Json::object();
  try {
    view = _state_for_origin(bridge_->read_fresh_state());
  } catch (const std::exception&) {
  }
  if (foundation::whole_or(field(view, "positions"), 0) <= 0) return false;
  with_state([](PureAIState& st) { st.scalp_trigger = nullptr; });
  record_entry_fill(view);
  with_state([](PureAIState& st) {
    st.mode = mode::POSITION_OPEN;
    st.message = "短线入场回执异常，但MT5已确认持仓，继续由保护单和AI4管理";
    st.next_analysis_at = 0.0;
  });
  _save();
  return true;
}

// ---------------------------------------------------------------- loop failures

}  // namespace qv::pure_ai

namespace qv::pure_ai {

// The flat branch of a loop pass inside the trading window: the watch, the
// price alert, the post-entry sync, vanished trades, then a due analysis.
}  // namespace qv::pure_ai
