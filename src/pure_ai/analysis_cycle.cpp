// The trader's analysis cycle, first half: the market and account checks, the
// evidence for AI1 and AI2 and the decision, with the readers the cycle's
// parts share. What becomes of the decision is in analysis_decision.cpp, the
// protected entry in analysis_entry.cpp and the local-confirmation watch in
// analysis_confirmation.cpp.
//
// Every order path treats a missing or unreadable acknowledgement as an unknown
// outcome: the bridge's view is read afresh before anything is closed, resent or
// rolled back, and only the engine's own orders and positions are touched.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "foundation/ai_client.h"
#include "foundation/errors.h"
#include "foundation/experience_import.h"
#include "foundation/knowledge_base.h"
#include "foundation/scope.h"
#include "foundation/text.h"
#include "foundation/topic_memory.h"
#include "foundation/trading_clock.h"
#include "foundation/values.h"
#include "pure_ai/analysis_cycle_parts.h"
#include "pure_ai/context.h"
#include "pure_ai/engine.h"
#include "pure_ai/memory.h"
#include "pure_ai/pricing.h"
#include "pure_ai/profiles.h"
#include "pure_ai/prompts.h"
#include "rules/execution_feedback.h"
#include "rules/frequency.h"
#include "rules/lifecycle_risk.h"
#include "rules/pending_guard.h"
#include "rules/plan_gates.h"
#include "rules/scalp_execution.h"
#include "rules/trade_lifecycle.h"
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
using namespace analysis_cycle_parts;

namespace {

Json knowledge_json(const std::vector<foundation::KnowledgeExcerpt>& excerpts) {
  Json out = Json::array();
  for (const auto& e : excerpts) out.push_back(e.to_json());
  return out;
}

// A load that throws any std::exception gives the same null as having no imported experience, so a
// damaged import costs the role this one input and the cycle goes on.
Json experience_json(const std::filesystem::path& data_root, const std::string& symbol,
                     const std::string& profile, const char* role) {
  try {
    auto excerpt = foundation::load_effective_experience(data_root, "mt5", symbol, profile, role);
    return excerpt ? excerpt->to_json() : Json(nullptr);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

namespace analysis_cycle_parts {

std::string text_of(const Json& obj, const char* key) { return foundation::to_text(field(obj, key)); }

std::string upper(const std::string& s) { return foundation::ascii_upper(foundation::trim(s)); }

std::string local_iso(double t) { return foundation::iso_time(t, foundation::local_utc_offset(t)); }

// A side that is missing or not finite counts as 0.0 and raises no error: with neither side
// readable the mid is 0, so callers cannot tell that case from the result type.
Decimal mid_of(const Json& context) {
  const auto bid = foundation::read_finite(field(context, "bid")).value_or(0.0);
  const auto ask = foundation::read_finite(field(context, "ask")).value_or(0.0);
  return (Decimal::from_double(bid) + Decimal::from_double(ask)) / Decimal(2);
}

// A finite number is tried first and trimmed decimal text second. Everything else, null included,
// becomes a default Decimal instead of an error.
Decimal decimal_of(const Json& value) {
  if (auto d = foundation::read_finite(value)) return Decimal::from_double(*d);
  if (value.is_string()) {
    if (auto d = Decimal::parse(foundation::trim(value.get<std::string>()))) return *d;
  }
  return Decimal();
}

// The unknown-outcome failures of a bridge command: no acknowledgement in time,
// or one that could not be read.
bool outcome_unknown(const std::exception& e) {
  // The pointer form of dynamic_cast gives null for an unrelated type, so other exceptions return
  // false, while classes derived from BridgeTimeoutError count as unknown too.
  return dynamic_cast<const venues::BridgeTimeoutError*>(&e) != nullptr;
}

}  // namespace analysis_cycle_parts

// Settles an unknown placement by counting the origin's own positions and orders on a fresh read.
// The caller must take `had` before sending. An empty result means either that the bridge is
// offline or that the count did not rise, so it is not by itself proof that nothing was placed.
std::optional<venues::BridgeAck> PureAIEngine::placement_seen(long long had, const std::string& origin,
                                                              const std::string& why,
                                                              const venues::BridgeAck* answered) {
  const AccountState fresh = bridge_->read_fresh_state();
  if (!fresh.online) return std::nullopt;
  const auto after = own_counts(_state_for_origin(fresh, origin));
  // The sum is compared, not each count, because a pending order that fills only moves from one to
  // the other. With had = 1, one position and no order is still 1 and gives nothing; one position
  // and one order is 2 and counts as placed.
  if (after.first + after.second <= had) return std::nullopt;
  // Starting from a copy of the unclear answer keeps the fields it did carry; without an answer
  // the acknowledgement is built from the fresh state alone.
  venues::BridgeAck ack = answered ? *answered : venues::BridgeAck{};
  ack.success = true;
  ack.pure_ai = fresh.pure_ai;
  ack.extra["reconciled_after_unknown_outcome"] = why;
  if (answered) ack.extra["unclear_ack"] = answered->raw;
  // Rebuilt last, from the final field values. The unclear text was taken from `answered`, not
  // from this copy, so overwriting raw here does not lose it.
  ack.raw = ack.to_json();
  return ack;
}

// ---------------------------------------------------------------- market and settings checks

venues::MarketSnapshot PureAIEngine::_execution_market(double wait_seconds, double max_age_seconds) {
  // Throws when there is no market, another symbol or bars that are too old, so a caller that gets
  // a snapshot back need not repeat these checks.
  const std::string symbol = foundation::trim(settings()->trading_symbol);
  auto market = bridge_->read_market(symbol, wait_seconds);
  if (!market) throw Error(fmt::format("未读取到{}的MT5行情", symbol));
  const std::string actual = foundation::trim(market->symbol);
  // Only letter case is forgiven: "xauusd" matches "XAUUSD", but "XAUUSD.m" does not. The adoption
  // of a suffixed name happens in analysis_market alone, not here.
  if (foundation::to_lower(actual) != foundation::to_lower(symbol)) {
    throw Error(fmt::format("MT5桥接品种不一致：设置为{}，实际读取{}；已阻止使用错误品种数据", symbol,
                            actual.empty() ? "未知" : actual));
  }
  // An unknown bar age becomes 999999 seconds, so it is refused under any smaller limit instead of
  // passing as fresh.
  const long long age = market->latest_bar_age_seconds.value_or(999999);
  if (static_cast<double>(age) > max_age_seconds) {
    throw Error(fmt::format("{}行情未更新，最新K线距今{}秒", symbol, age));
  }
  return *market;
}

// Only these three values decide whether a running analysis still fits the settings; a change to
// any other setting leaves the signature equal. The symbol is trimmed and lowercased so that a
// change of spelling alone does not discard a plan.
PureAIEngine::PolicySignature PureAIEngine::_analysis_policy_signature() const {
  const auto s = settings();
  const Json profile = timeframe_profile(*s);
  return PolicySignature{profile_key(*s),
                         text_of(field(profile, "trade_frequency"), "mode"),
                         foundation::to_lower(foundation::trim(s->trading_symbol))};
}

// True means the plan, price alert and scalp trigger are already cleared and saved, and the caller
// must stop its cycle. The zero time drops the schedule the old analysis had set.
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
  // One settings object is held for the whole cycle, so steps before and after an AI request work
  // from the same values even if the engine's settings are replaced meanwhile.
  std::shared_ptr<const foundation::Config> s;
  AccountState account;
  Json profile;
  std::string key;
  bool scalp = false;
  Json decision_profile;
  PolicySignature signature;
  double now = 0.0;
  std::string symbol;
  // Moved out while AI1's input is built in a scalp cycle, so no later scalp step may read it. The
  // other profiles keep it for refresh_for_decision.
  Json delta;
  Json preferences;
  Json feedback_input;
  Json topics;
  Json calendar;
  Json daily;
  Json zones;
  // Empty means the order flow is usable. Any text switches on the focus fallback and keeps the
  // order-flow zones out of the focus memory.
  std::string issue;
  std::shared_ptr<venues::IntradayFocus> focus;
  Json focus_fallback;
  Json instrument;
  Json user_settings;
  Json readiness;
  // Kept so that sizing can be worked out again on the refreshed market with the same account
  // figures.
  SizingAccount sizing_account;
  std::vector<Json> lifecycle_records;
  // The mid of the first market read. It is not renewed by refresh_for_decision; the price a
  // decision was made at is taken separately in adopt_decision.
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

// Runs the steps in a fixed order, each one filling `run` or `d` for the next. Wherever a step
// ends the cycle with a plain return, it has already set and saved the waiting state; failures are
// thrown to the caller instead. The settings are compared again after the AI answers because they
// can change while a request is running.
void PureAIEngine::_analyze(const AccountState& given) {
  AnalysisRun run;
  run.account = given;
  // The caller's account is replaced only by an online read. If the read is offline the given one
  // stays, and its own online flag is tested in analysis_account_ready.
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
  // Gathering the evidence takes time, so the session is checked again right before the request is
  // sent.
  if (outside_session("分析准备期间进入时间过滤，已停止本轮AI请求；交易时段自动恢复")) return;
  const std::string ai1_time = request_ai1(run, d, ai1_input);
  // Checked before the focus memory is touched, so zones from an answer made under other settings
  // are not stored there.
  if (_discard_stale_analysis(run.signature)) return;
  if (run.scalp) record_scalp_without_ai2(d, ai1_time);
  update_focus_memory(run, d);
  // Only AI2 gets a second market read. It does not wait for data, and a missing, foreign or stale
  // market throws and ends the cycle before AI2 is asked.
  if (!run.scalp) refresh_for_decision(run, d, _execution_market(0.0));
  // Must follow the refresh: both distances are derived from the market the decision will be made
  // on.
  carry_distance_floors(run, d);

  if (run.scalp) {
    d.decision = d.ai1;
    // Writing a key into a null value would turn it into an object, and adopt_decision would then
    // accept an empty answer as a decision.
    if (d.decision.is_object()) d.decision["_decision_role"] = "AI1_SCALP_DIRECT";
  } else {
    const Json ai2_input = ai2_request_input(run, d);
    if (outside_session("AI1完成后进入时间过滤，已跳过AI2；交易时段自动恢复")) return;
    request_role(AI2_PROMPT, "ai2", ai2_input, d.decision);
  }
  // Both branches meet here, so a direct AI1 scalp decision and an AI2 decision get the same
  // calibration, stamp and hand-over.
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
  // Thrown after the analysing state was saved, so replacing that state is left to whoever catches
  // the error.
  if (!run.account.online) throw Error("MT5桥接离线");
  run.now = clock_.now();
  const double now = run.now;
  // A zero or negative balance is taken as a snapshot that has not arrived yet, and the next try
  // is set 60 seconds after the cycle's start.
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
  // The whole account must equal the engine's own share, positions and orders each on their own.
  // Two positions of which one is its own makes the cycle wait 5 seconds, and a surplus in one
  // count cannot cancel a shortfall in the other.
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
    // rfind from position 0 is a starts-with test, so "XAUUSD.m" is adopted for a configured
    // "XAUUSD". It needs an account with no position or order at all; otherwise the difference is
    // an error, as it is for other symbols.
    if (upper(configured) == "XAUUSD" && upper(actual).rfind("XAUUSD", 0) == 0 && run.account.positions == 0 &&
        run.account.orders == 0) {
      _adopt_broker_symbol(actual);
    } else {
      throw Error(fmt::format(
          "MT5桥接当前品种与设置不一致：设置为 {0}，桥接读取到 {1}。新版桥接会自动读取设置品种；若仍出现此提示，请重新安装并重启桥接服务，或只保留 {0} 图表。",
          configured, actual));
    }
  }
  // From here on the cycle uses the name the bridge reported, not the configured one, for
  // feedback, focus, base asset and AI input.
  run.symbol = actual;
  // An unknown age becomes 999 seconds, which is over the limit of 120 and therefore refused.
  const long long bar_age = read->latest_bar_age_seconds.value_or(999);
  if (bar_age > 120) {
    throw Error(fmt::format(
        "{}的MT5最新K线已超过120秒未更新；若该品种此时应交易，请检查经纪商是否周末开放、品种是否已订阅以及桥接服务是否已刷新",
        run.symbol));
  }
  // The gate opens at the exact moment: a cycle starting at the allowed time goes on, an earlier
  // one is put off until then.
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

// Fills the evidence in order of dependence: the delta before the zones and the flow issue, the
// context before the structure map, and sizing once the lifecycle records are read.
void PureAIEngine::gather_evidence(AnalysisRun& run, Decision& d, const venues::MarketSnapshot& market) {
  const double now = run.now;
  run.delta = _safe_delta(market);
  d.context = make_market_context(market);
  d.feedback = _latest_feedback();
  run.preferences = _preferences();
  // Taken before the structure map and the zones are added to the context, so the map is built
  // from plain market data and the rules do not see those additions.
  d.rules_context = d.context.to_json();
  d.structure = venues::build_market_structure_map(d.rules_context);
  d.context.members["market_structure_map"] = d.structure;
  const rules::FeedbackScope scope{"mt5", run.symbol, run.key};
  run.feedback_input = rules::build_execution_feedback(Json(_recent("orders", 12)),
                                                       Json(_recent("ai1", 6, true)), scope, now);
  // Scalp cycles carry less memory: 4 topics rather than 6 here, and 2 daily summaries rather than
  // 3 below.
  const std::size_t topic_limit = run.scalp ? 4 : 6;
  run.topics = topic_memory()->snapshot(topic_limit);
  run.calendar = event_context().snapshot();
  run.daily = _daily_history(run.scalp ? 2 : 3);
  run.zones = significant_order_flow_zones(d.context, run.delta, now);
  d.context.members["significant_order_flow_zones"] = run.zones;
  run.issue = flow_issue(run.delta, run.profile);
  run.focus = intraday_focus();
  // Without a flow issue this is null, and update_focus_memory relies on that null to leave it
  // alone.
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
  // The direction is not known before AI1 answers, so both sides are worked out. For the other
  // profiles the role gets an empty object.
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
  // The search text is fixed apart from the base asset and profile name, as there is no analysis
  // yet to search by; AI2's query uses AI1's conclusions instead.
  const std::string ai1_query = base + " " + profile_name(run.key) +
                                " 行情演化 结构 流动性 订单流 显著区 delta 趋势延续 回撤 震荡 突破 假突破 反转";
  ai1_input["relevant_shared_knowledge"] =
      knowledge_json(preferences_->retrieve("ai1", ai1_query, run.scalp ? 2 : 3, run.scalp ? 2200 : 2600));
  return ai1_input;
}

// True (the session wait set and saved) when the time filter closed meanwhile.
bool PureAIEngine::outside_session(const char* message) {
  // False lets the caller go on. On true the caller must return at once, since the wait until the
  // next session start is already saved.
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
  // If the request throws, nothing below runs: the previous answer and time stay shown and no log
  // entry is written. The answer's type is not checked here; adopt_decision rejects a decision
  // that is not an object.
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
    // Overwrites whatever AI2 answer an earlier cycle left, so it is not shown beside this AI1
    // result. AI1's time is used for both so that the pair belongs together.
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
  // Runs before the second market read, so bars, mid and rules context all come from the market
  // AI1 saw.
  const Json mid_json = run.mid.to_double();
  run.focus->update_session_vwap(d.context.frame_json("m1"), mid_json, run.now);
  // With a flow issue the zones are replaced by an empty array, leaving the candidates to come
  // from AI1's answer, the market and the previous session's VWAP.
  Json candidates = venues::focus_zones(d.ai1, d.rules_context, run.issue.empty() ? run.zones : Json::array());
  for (const Json& z : venues::previous_session_vwap_zone(d.rules_context, run.now)) candidates.push_back(z);
  run.focus->update(candidates, mid_json, run.now);
  // Read again after the update so that AI2 gets a fallback that includes the zones just stored;
  // AI1 was given the earlier one.
  if (!run.focus_fallback.is_null()) run.focus_fallback = run.focus->fallback(run.issue, run.now);
}

// AI2 decides on a market read after AI1's answer, when it is still the symbol's.
void PureAIEngine::refresh_for_decision(const AnalysisRun& run, Decision& d, const venues::MarketSnapshot& fresh) {
  MarketContext refreshed = make_market_context(fresh);
  // _execution_market compares with the current settings, this line with the symbol the cycle
  // started on, which catches a change in between. Nothing in `d` has been altered yet, so on a
  // mismatch it keeps the first read as a whole.
  if (foundation::to_lower(text_of(refreshed.members, "symbol")) != foundation::to_lower(run.symbol)) return;
  // Everything derived from the context has to be rebuilt with it, in the same order as in
  // gather_evidence; otherwise AI2 would get new prices beside old structure, zones or sizing.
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
  // The absolute value keeps the spread from going negative on a crossed quote: bid 10.2 and ask
  // 10.0 give 0.2.
  const Decimal spread = (decimal_of(field(d.context.members, "ask")) - decimal_of(field(d.context.members, "bid"))).abs();
  // Layers are spaced at half the adaptive stop floor, so a stop floor of 3.0 gives 1.5. The guard
  // floor goes into that calculation and must be set first.
  d.layer_spacing = rules::adaptive_distance_floors(d.context.floor_view(), run.key, live_mid, spread, d.guard_floor)
                        .stop_floor /
                    Decimal(2);
}

Json PureAIEngine::ai2_constraints(const AnalysisRun& run, const Decision& d) const {
  const Json& profile = run.profile;
  // Starts from a copy of the user's settings, so a key written below replaces a setting of the
  // same name.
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
  // A profile without this value gets one minute, while the other profile limits are passed on as
  // they are, null included.
  constraints["minimum_no_trade_review_minutes"] = min_review.is_null() ? Json(1) : min_review;
  constraints["maximum_no_trade_review_minutes"] = field(profile, "max_no_trade_review_minutes");
  // Sent as decimal text, which avoids a round trip through a binary floating-point number.
  constraints["pending_guard_minimum_boundary_distance"] = d.guard_floor.to_string();
  // Only a label for AI2; the distance itself was worked out in carry_distance_floors from the
  // same key. Any key not named here is labelled M5.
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
  // AI1's summary, regime and scenarios form the search text, so the knowledge AI2 receives
  // follows this cycle's reading of the market.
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
  // The list is shared engine state, so it is copied inside with_state.
  with_state([&](PureAIState&) {
    const auto& list = recent_pending_lifecycle_;
    // Takes the last three entries in their stored order: a size of 5 starts at index 2, a size of
    // 2 at 0. The comparison comes first because subtracting 3 from a smaller unsigned size would
    // wrap round.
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
  // Thrown before the shared state is written, so a malformed answer leaves the last plan in place
  // and does not reset the failure count.
  if (!d.decision.is_object()) throw foundation::ValueError("AI决策不是JSON对象");
  d.decision["_decision_time"] = local_iso(clock_.now());
  d.decision["_timeframe_profile"] = run.key;
  with_state([&](PureAIState& st) {
    st.last_plan = d.decision;
    cycle_failure_count_ = 0;
    session_has_analysis_ = true;
  });
  // Uses the decision's own context, which outside scalp cycles may be the second market read, so
  // it can differ from run.mid.
  d.decision_price = mid_of(d.context.members);
  // decide receives only `d`, so what it may need from the run is copied over here, with the
  // signature the cycle started under.
  d.profile = run.profile;
  d.key = run.key;
  d.scalp = run.scalp;
  d.account = run.account;
  d.symbol = run.symbol;
  d.signature = run.signature;
}

}  // namespace qv::pure_ai
