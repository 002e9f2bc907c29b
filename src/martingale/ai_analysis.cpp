// The AI controller's analyses: one guarded AI1 then AI2 pass over the market
// and the account, and the single-role calls of the ladder (AI2's completion
// and refill, AI4's reviews and the closing assessment).
#include "martingale/ai_controller.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "foundation/errors.h"
#include "foundation/experience_import.h"
#include "foundation/scope.h"
#include "foundation/text.h"
#include "foundation/trading_clock.h"
#include "foundation/values.h"
#include "martingale/ai_controller_parts.h"
#include "martingale/prompts.h"
#include "venues/market_features.h"

namespace qv::martingale {

namespace fs = std::filesystem;
using foundation::field;
using namespace ai_controller_parts;

// ---------------------------------------------------------------------------
// Analysis.

namespace {

// Attached to AI1's answer in update_focus, before the log and AI2's input are built, so both
// carry it.
constexpr const char* kLocalFeaturesNote =
    "OHLCV与指标由本地确定性计算；structure_tests、reasoning_summary和最终风险评分由DeepSeek AI1研判。";

Json knowledge_json(const std::vector<foundation::KnowledgeExcerpt>& excerpts) {
  Json out = Json::array();
  for (const auto& e : excerpts) out.push_back(e.to_json());
  return out;
}

Json preferences_json(const std::vector<foundation::UserPreference>& prefs) {
  Json out = Json::array();
  for (const auto& p : prefs) out.push_back(p.to_json());
  return out;
}

// Gives null rather than an empty record when no excerpt is loaded for the role.
Json experience_json(const std::filesystem::path& folder, std::string_view role) {
  auto excerpt = foundation::load_imported_experience(folder, role);
  return excerpt ? excerpt->to_json() : Json();
}

Decision pause(std::string reason) { return Decision(kPauseEa, 0, std::move(reason)); }

}  // namespace

// Collects the context once, then hands it to analyze_guarded for the two AI calls. A missing
// market or AI1 key returns a pause before any request is made. The catch block covers the guarded
// pass; exceptions raised while the context is being gathered go to the caller.
Decision AiController::analyze(const std::optional<venues::MarketSnapshot>& given, bool mt5_open,
                               const std::optional<venues::AccountState>& account,
                               const Json& probability_context,
                               const std::function<void(const std::string&)>& progress,
                               const std::function<bool()>& request_allowed) {
  const Scope bound = scope();  // this analysis stays in the scope it starts in
  // A snapshot passed in has priority; the bridge is read when none was given.
  std::optional<venues::MarketSnapshot> market = given;
  if (!market && bridge_) market = bridge_->read_market();
  if (!market) return pause("行情数据不可用");
  Json ai1_provider = _provider("ai1");
  if (foundation::to_trimmed_text(field(ai1_provider, "api_key")).empty()) {
    return pause("DeepSeek API key未配置");
  }
  const Json summary = venues::summarize_market(*market);
  // A copy: the fields added and erased below leave summary as it was, and the focus update and
  // AI2's input still read the full version.
  Json ai1_input = summary;
  // A missing or malformed order flow becomes an empty record, so _flow_issue judges one shape of
  // input.
  Json order_flow = market->external_time_aligned_order_flow && market->external_time_aligned_order_flow->is_object()
                        ? *market->external_time_aligned_order_flow
                        : Json::object();
  const std::string issue = _flow_issue(order_flow);
  // An empty issue stores null, which clears the fallback left by an earlier analysis. With an
  // issue, this first fallback reflects the focus memory before this round's update and is
  // replaced in update_focus.
  set_fallback(issue.empty() ? Json() : bound.intraday_focus->fallback(issue));

  // The scope's execution symbol has priority over the market's, as the two may differ; feedback
  // below is still looked up by the market's own symbol.
  const std::string instrument_symbol = bound.execution_symbol.empty() ? market->symbol : bound.execution_symbol;
  const Json instrument = foundation::instrument_context(instrument_symbol).to_json();
  Json settings = field(probability_context, "martingale_ai_settings");
  if (!settings.is_object()) settings = Json::object();
  const std::string source = market->source;
  auto feedback = _latest_ai3_feedback(source, market->symbol);
  Json daily = _daily_summary_history(3);
  Json news = event_context_->snapshot();
  // This call updates the balance history as well as comparing with it, so it belongs here once
  // per analysis. Without an online account the history is left alone and the direction reads
  // unavailable.
  Json balance = account && account->online
                     ? bound.balance_history->update_and_compare(account->balance, account->currency).to_json()
                     : Json{{"direction", "unavailable"}};
  Json topics = bound.topic_memory->snapshot(6);

  ai1_input["intraday_focus_fallback"] = intraday_fallback();
  ai1_input["instrument_context"] = instrument;
  ai1_input["martingale_ai_settings"] = settings;
  // Absent feedback and an empty daily history are left out of AI1's input, whereas AI2 receives
  // the same keys with null or an empty value.
  if (feedback) ai1_input["ai3_calibration_feedback"] = *feedback;
  if (!daily.empty()) ai1_input["ai3_daily_summary_history"] = daily;
  ai1_input["time_and_news_context"] = news;
  ai1_input["balance_change_vs_previous_trading_day"] = balance;
  ai1_input["cumulative_ai3_topic_memory"] = topics;
  const fs::path& experience_folder = bound.data_root;
  ai1_input["imported_ai_experience"] = experience_json(experience_folder, "ai1");
  // The query sent to the knowledge base is itself compact JSON text. AI1's is built from the
  // market alone; AI2's later adds what AI1 concluded.
  const std::string ai1_query =
      foundation::to_json_text(Json{{"symbol", market->symbol}, {"source", source}, {"horizon", "market_regime"}},
                               foundation::kCompactJson);
  ai1_input["relevant_shared_knowledge"] = knowledge_json(knowledge_->retrieve("ai1", ai1_query, 2, 2400));
  ai1_input["ai5_user_preferences"] =
      preferences_json(knowledge_->active_scoped_preferences("ai1", "martingale"));
  const Json& exit_event = field(probability_context, "recent_exit_event");
  // Both a missing event and an empty record leave the key out, so its presence tells AI1 that
  // there is something to read.
  if (!foundation::is_missing(exit_event) && !(exit_event.is_object() && exit_event.empty())) {
    ai1_input["recent_exit_event"] = exit_event;
  }
  if (ai1_input.contains("timeframes") && ai1_input["timeframes"].is_object()) {
    // AI1 does not get the summary's own support, resistance and volume zones. Only this input
    // loses them; focus_zones later receives the untouched summary.
    for (auto& [name, feature] : ai1_input["timeframes"].items()) {
      if (!feature.is_object()) continue;
      feature.erase("nearest_support");
      feature.erase("nearest_resistance");
      feature.erase("significant_volume_zones");
    }
  }
  {
    std::lock_guard l(values_mutex_);
    // Set before the guarded pass because analyze_guarded, the error handler and the later
    // single-role calls read this id to tie their log records together. The mutex guards it
    // against readers on other threads.
    active_analysis_id_ = new_analysis_id();
  }
  // The values read once above go to AI2 through this record, so both AIs judge the same news,
  // balance and history even if these change during AI1's request. ai2_input reads six keys with
  // the const operator[], which cannot insert a missing one, so each must be set here.
  Json shared = Json::object();
  shared["instrument"] = instrument;
  shared["feedback"] = feedback ? *feedback : Json();
  shared["daily"] = daily;
  shared["news"] = news;
  shared["balance"] = balance;
  shared["topics"] = topics;
  try {
    return analyze_guarded(bound, *market, mt5_open, account, probability_context, std::move(ai1_input), summary,
                           order_flow, issue, shared, progress, request_allowed);
  } catch (const std::exception& e) {
    const std::string text = e.what();
    // The error replaces the last AI2 answer even when AI1 was the one that failed, so a reader of
    // last_ai2 does not take an older decision for the current one.
    set_last_ai2(Json{{"action", "ERROR"}, {"reason", foundation::cp_cut(text, 500)}});
    // The stage set by analyze_guarded decides where the record goes: "ai1" to the ai1 folder,
    // anything else, an empty stage included, to ai2.
    const std::string stage = active_stage();
    std::string id = active_analysis_id();
    if (id.empty()) id = new_analysis_id();
    // A failure to write the log is swallowed here, otherwise it would replace the decision that
    // the caller is waiting for.
    try {
      Json record = Json::object();
      record["time_beijing"] = foundation::iso_beijing(clock_.now());
      record["analysis_id"] = id;
      record["stage"] = stage.empty() ? "unknown" : stage;
      record["status"] = "ERROR";
      record["error"] = foundation::cp_cut(text, 1000);
      _write_analysis_log(bound.log_root / (stage == "ai1" ? "ai1" : "ai2"), id, record);
    } catch (const std::exception&) {
    }
    if (logger_) logger_->warn("Two-AI analysis failed: {}", text);
    // With mt5_open set a failed analysis asks for a safe exit, otherwise for a pause. The reason
    // carries the full error text, while the stored answer and the log cut it to 500 and 1000 code
    // points.
    return Decision(mt5_open ? kSafeExit : kPauseEa, 0, "AI分析失败：" + text, 0);
  }
}

// One guarded AI1 then AI2 analysis. What the steps read and answer travels here.
struct AiController::AnalysisPass {
  // The reference members point at the arguments of analyze_guarded, so a pass must not outlive
  // that call. The struct is filled by position there: changing the member order means changing
  // that initializer too.
  AiController& c;
  const Scope& bound;
  const venues::MarketSnapshot& market;
  const bool mt5_open;
  const std::optional<venues::AccountState>& account;
  const Json& probability_context;
  const Json& summary;
  const Json& order_flow;
  const std::string& issue;
  const Json& shared;
  const std::string id;
  const Json market_json;  // the market as the logs and the focus read it
  // Filled by ask_ai1 and extended by update_focus; the logs, AI2's input and the final reason
  // read it afterwards.
  Json ai1;
  Json ai2;

  // One AI call of the cycle, its duration logged under the role's name.
  Json timed_request(const char* role, const Json& provider, const std::string& key, std::string_view prompt,
                     const Json& input) {
    // The steady clock keeps the duration right when the system time is adjusted during the
    // request. If the request throws, no duration is logged.
    const auto started = std::chrono::steady_clock::now();
    Json answer = c._request(provider, key, prompt, input, 120);
    if (c.logger_) {
      c.logger_->info("{} request completed symbol={} analysis_id={} elapsed={:.2f}s", role, market.symbol, id,
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    return answer;
  }

  // The fields every analysis log record of the cycle opens with.
  Json log_record() const {
    Json record = Json::object();
    // The time is taken when the record is built, so the AI1 and AI2 records of one cycle differ
    // in time but share the id.
    record["time_beijing"] = foundation::iso_beijing(c.clock_.now());
    record["analysis_id"] = id;
    record["market_source"] = market.source;
    record["market_symbol"] = market.symbol;
    record["mt5_open"] = mt5_open;
    return record;
  }

  // AI1 on the market; its fractions of one read as percentages.
  void ask_ai1(const Json& ai1_input) {
    Json ai1_provider = c._provider("ai1");
    ai1 = timed_request("AI1", ai1_provider, foundation::to_trimmed_text(field(ai1_provider, "api_key")),
                        MARKET_PROMPT, ai1_input);
    // Throwing here ends the pass before the focus memory is touched and leads to the error
    // decision in analyze.
    if (!ai1.is_object()) throw foundation::ValueError("AI1 answer is not an object");
    if (ai1.contains("scenario_probabilities")) _normalize_probability_fields(ai1["scenario_probabilities"]);
    for (const char* key : {"diagnosis_confidence", "range_score", "trend_risk", "breakout_risk", "spike_risk",
                            "liquidity_risk"}) {
      if (!ai1.contains(key)) continue;
      auto number = foundation::read_finite(ai1[key]);
      // 0.62 becomes 62 and 1 becomes 100, while 62 or 1.5 stay as they are. A missing or
      // unreadable field is left untouched instead of being given a default.
      if (number && *number >= 0.0 && *number <= 1.0) ai1[key] = round2(*number * 100.0);
    }
    // Stored before the focus update, so the answer is kept even if that update throws.
    c.set_last_ai1(ai1);
  }

  // Intraday focus memory: the session VWAP, AI1's and the order flow's zones,
  // the previous session's VWAP; a fallback when the order flow had an issue.
  void update_focus() {
    // The bid comes first, then the ask, then the last M1 close. With none of them the price stays
    // 0 and is passed on as such.
    double price = market.bid > 0 ? market.bid : (market.ask > 0 ? market.ask : 0.0);
    if (price <= 0 && !market.m1.empty()) price = market.m1.back().close;
    Json flow_zones = Json::array();
    // An order flow with an issue contributes no zones; the array stays empty and the focus is
    // updated from AI1 and the summary.
    if (issue.empty()) flow_zones = venues::time_aligned_delta_zones(market_json, order_flow);
    venues::IntradayFocus& focus = *bound.intraday_focus;
    focus.update_session_vwap(field(market_json, "m1"), price);
    focus.update(venues::focus_zones(ai1, summary, flow_zones), price);
    focus.update(venues::previous_session_vwap_zone(market_json, c.clock_.now()), price);
    // Has to follow the updates so the fallback includes this round's zones. AI2's input reads it
    // back through intraday_fallback().
    if (!issue.empty()) c.set_fallback(focus.fallback(issue));
    ai1["_local_features_note"] = kLocalFeaturesNote;
    // Stored a second time because the note was added after ask_ai1 had stored the answer.
    c.set_last_ai1(ai1);
  }

  void log_ai1() {
    Json record = log_record();
    // Keeps the time and zone context needed to read the answer later, not AI1's whole input.
    record["input_context"] = Json{{"fixed_horizon_history", field(summary, "fixed_horizon_history")},
                                   {"consolidated_key_zones", field(summary, "consolidated_key_zones")},
                                   {"market_time_normalization", field(summary, "market_time_normalization")},
                                   {"latest_bar_time_utc", field(market_json, "latest_bar_time_utc")},
                                   {"latest_bar_time_beijing", field(market_json, "latest_bar_time_beijing")},
                                   {"latest_bar_age_seconds", field(market_json, "latest_bar_age_seconds")},
                                   {"quote_age_seconds", field(market_json, "quote_age_seconds")}};
    record["output"] = ai1;
    c._write_analysis_log(bound.log_root / "ai1", id, record);
    // The analysis log above is written with or without a logger; this skips just the summary
    // line.
    if (!c.logger_) return;
    c.logger_->info(
        "AI1 symbol={} cycle={} env={} confidence={} range={} trend={} breakout={} spike={} liquidity={} pretrend={} summary={}",
        market.symbol, foundation::to_text(field(ai1, "cycle_position")),
        foundation::to_text(field(ai1, "martingale_environment")),
        foundation::to_text(field(ai1, "diagnosis_confidence")), foundation::to_text(field(ai1, "range_score")),
        foundation::to_text(field(ai1, "trend_risk")), foundation::to_text(field(ai1, "breakout_risk")),
        foundation::to_text(field(ai1, "spike_risk")), foundation::to_text(field(ai1, "liquidity_risk")),
        foundation::to_text(field(ai1, "pretrend_warning")),
        foundation::cp_cut(foundation::to_text(field(ai1, "summary")), 300));
  }

  // What AI2 reads: the execution quote, AI1's analysis, the exposure, the
  // shared context and what the knowledge base holds for it.
  Json ai2_input() const {
    // AI2 gets kExecutionSource when the snapshot names no source, while the log records keep the
    // empty text.
    const std::string source = market.source.empty() ? kExecutionSource : market.source;
    const Json exposure = _account_exposure(account);
    Json input = Json::object();
    input["instrument_context"] = shared["instrument"];
    input["analysis_source"] = source;
    input["analysis_symbol"] = market.symbol;
    input["execution_symbol"] = bound.execution_symbol;
    input["mt5_open"] = mt5_open;
    input["prices_are_not_interchangeable"] = true;
    input["broker_execution_quote"] =
        Json{{"available", market.bid > 0 && market.ask >= market.bid}, {"source", source},
             {"symbol", market.symbol}, {"bid", market.bid}, {"ask", market.ask},
             {"quote_age_seconds", field(market_json, "quote_age_seconds")},
             {"symbol_rules", field(market_json, "symbol_rules").is_object() ? field(market_json, "symbol_rules")
                                                                              : Json::object()}};
    // This is AI1's answer after its fractions were turned into percentages, so AI2 sees one scale
    // for those fields. It requires ask_ai1 and update_focus to have run.
    input["market_analysis"] = ai1;
    input["intraday_focus_fallback"] = c.intraday_fallback();
    // The whole context is passed, including the settings and the exit event that also have uses
    // of their own.
    input["probability_trajectory"] = probability_context.is_object() ? probability_context : Json::object();
    input["recent_exit_event"] = field(probability_context, "recent_exit_event");
    input["account_exposure"] = exposure;
    const Json& recent = field(field(summary, "fixed_horizon_history"), "past_15_minutes");
    input["recent_15m_context"] = recent.is_object() ? recent : Json::object();
    const Json& outlook = field(summary, "forward_market_outlook");
    input["deterministic_forward_outlook"] = outlook.is_object() ? outlook : Json::object();
    // AI2 reads a compacted form of the feedback that AI1 received in full; null stands for none.
    auto compact = _compact_ai3_feedback(shared["feedback"]);
    input["ai3_calibration_feedback"] = compact ? *compact : Json();
    input["ai3_daily_summary_history"] = shared["daily"];
    input["time_and_news_context"] = shared["news"];
    input["balance_change_vs_previous_trading_day"] = shared["balance"];
    input["cumulative_ai3_topic_memory"] = shared["topics"];
    input["imported_ai_experience"] = experience_json(bound.data_root, "ai2");
    // The search text contains AI1's summary and the account exposure, so the excerpts chosen for
    // AI2 depend on what AI1 just said.
    const std::string ai2_query = foundation::to_json_text(
        Json{{"ai1_summary", field(ai1, "summary")}, {"exposure", exposure}}, foundation::kCompactJson);
    input["relevant_shared_knowledge"] = knowledge_json(c.knowledge_->retrieve("ai2", ai2_query, 2, 2400));
    input["ai5_user_preferences"] = preferences_json(c.knowledge_->active_scoped_preferences("ai2", "martingale"));
    return input;
  }

  void ask_ai2(const Json& ai2_provider, const std::string& ai2_key, const Json& input) {
    ai2 = timed_request("AI2", ai2_provider, ai2_key, CONTROL_PROMPT, input);
    // The raw answer is stored before it is normalized, so it can still be inspected if
    // normalization throws.
    c.set_last_ai2(ai2);
  }

  void log_ai2() {
    Json record = log_record();
    record["ai1_summary"] = field(ai1, "summary");
    record["market_time_normalization"] = field(summary, "market_time_normalization");
    record["latest_bar_time_utc"] = field(market_json, "latest_bar_time_utc");
    record["latest_bar_time_beijing"] = field(market_json, "latest_bar_time_beijing");
    record["latest_bar_age_seconds"] = field(market_json, "latest_bar_age_seconds");
    // Records AI2's answer itself rather than the Decision derived from it, which makes the two
    // comparable afterwards.
    record["output"] = ai2;
    c._write_analysis_log(bound.log_root / "ai2", id, record);
  }

  // AI2's decision, its reason prefixed with AI1's summary.
  Decision explained(Decision decision) const {
    // An empty AI1 summary is replaced by a short completion text, so the combined reason does not
    // show a blank part.
    std::string ai1_summary = foundation::to_trimmed_text(field(ai1, "summary"));
    if (ai1_summary.empty()) ai1_summary = "分析完成";
    decision.reason = "AI1：" + ai1_summary + "；AI2：" + decision.reason;
    if (c.logger_) {
      c.logger_->info("AI2 control decision symbol={} action={} duration={} reason={}", market.symbol,
                      decision.action, decision.duration_minutes, decision.reason);
    }
    return decision;
  }
};

// Runs the fixed sequence of AI1, focus update, AI1 log, AI2 input, AI2, normalization and AI2
// log. Each step uses results of the ones before it. Failures are thrown to analyze, which turns
// them into a decision.
Decision AiController::analyze_guarded(const Scope& bound, const venues::MarketSnapshot& market, bool mt5_open,
                                       const std::optional<venues::AccountState>& account,
                                       const Json& probability_context, Json ai1_input, const Json& summary,
                                       const Json& order_flow, const std::string& issue, const Json& shared,
                                       const std::function<void(const std::string&)>& progress,
                                       const std::function<bool()>& request_allowed) {
  const std::string id = active_analysis_id();
  // An empty callback means allowed. The question is asked again before AI2, because AI1's request
  // takes time and the permission may have ended meanwhile.
  if (request_allowed && !request_allowed()) return pause("时间过滤已生效，跳过本轮AI请求");
  // Set before the first step that can fail, so the error handler files the failure under the
  // right role.
  set_stage("ai1");
  if (progress) progress("正在请求 AI1 研判市场结构、震荡与单边风险");
  // The last two null values are the places for AI1's and AI2's answers; the market is converted
  // to JSON once for the whole pass.
  AnalysisPass pass{*this, bound, market, mt5_open, account, probability_context, summary, order_flow, issue,
                    shared, id, market.to_json(), Json(), Json()};
  pass.ask_ai1(ai1_input);
  pass.update_focus();
  pass.log_ai1();
  // Built while the stage is still ai1, so a failure in assembling AI2's input is logged on AI1's
  // side.
  const Json ai2_input = pass.ai2_input();

  set_stage("ai2");
  Json ai2_provider = _provider("ai2");
  const std::string ai2_key = foundation::to_trimmed_text(field(ai2_provider, "api_key"));
  // Checked after AI1 has answered, so AI1's result and log exist even when AI2 has no key. The
  // exception becomes the error decision, not a plain pause.
  if (ai2_key.empty()) throw foundation::ValueError("AI2 API Key未配置");
  if (progress) progress("AI1 已完成，正在请求 AI2 制定本轮执行决策");
  // Stopping here keeps AI1's stored answer, its log and the updated focus memory; just the
  // decision is a pause.
  if (request_allowed && !request_allowed()) return pause("时间过滤已生效，已跳过AI2请求");
  pass.ask_ai2(ai2_provider, ai2_key, ai2_input);
  // Comes before the AI2 log: if normalization throws, the normal record is not written and the
  // error handler writes one instead.
  Decision decision = normalize_ai_decision(pass.ai2);
  pass.log_ai2();
  return pass.explained(std::move(decision));
}

// ---------------------------------------------------------------------------
// Single-role calls.

namespace {

// Sent with the AI2 ladder calls and AI4's pending review; the position protection call names a
// scope of its own.
constexpr const char* kSettingScope = "martingale_ai_pending_only; pure_ai settings are not applicable";

Json last_bars(const Json& bars, int n) {
  Json out = Json::array();
  if (!bars.is_array()) return out;
  const std::size_t count = static_cast<std::size_t>(n);
  // With 100 bars and n = 80 copying starts at index 20; with 50 bars it starts at 0. The
  // comparison comes first because the sizes are unsigned and would wrap. n must not be negative,
  // as it is cast to unsigned.
  const std::size_t from = bars.size() > count ? bars.size() - count : 0;
  for (std::size_t i = from; i < bars.size(); ++i) out.push_back(bars[i]);
  return out;
}

// Rounds to one decimal: 95 seconds give 1.6. Negative spans, such as a deadline already past,
// give 0.
double minutes1(double seconds) { return std::round(std::max(0.0, seconds) / 60.0 * 10.0) / 10.0; }

}  // namespace

// Returns the provider and hands the trimmed key back through the parameter. It throws on a blank
// key before the caller builds or sends anything. The single-role calls do not catch this, so it
// reaches their caller.
Json AiController::role_key_provider(std::string_view role, const char* missing_text, std::string& key) const {
  Json provider = _provider(role);
  key = foundation::to_trimmed_text(field(provider, "api_key"));
  if (key.empty()) throw foundation::ValueError(missing_text);
  return provider;
}

// The bar counts limit each timeframe to its newest bars, which bounds the request size.
Json AiController::broker_market(const venues::MarketSnapshot& market, int m1, int m5, int m15,
                                 bool rules_null_when_absent) const {
  const Json m = market.to_json();
  Json rules = field(m, "symbol_rules");
  // An empty rules record is treated like a missing one. The plan completion asks for null in that
  // case, the other callers for an empty record.
  if (!rules.is_object() || rules.empty()) rules = rules_null_when_absent ? Json() : Json::object();
  return Json{{"source", market.source}, {"symbol", market.symbol}, {"bid", market.bid}, {"ask", market.ask},
              {"symbol_rules", rules},   {"m1", last_bars(field(m, "m1"), m1)},
              {"m5", last_bars(field(m, "m5"), m5)}, {"m15", last_bars(field(m, "m15"), m15)}};
}

Json AiController::instrument_json(const std::string& market_symbol) const {
  const std::string symbol = execution_symbol();
  return foundation::instrument_context(symbol.empty() ? market_symbol : symbol).to_json();
}

// Reuses the current analysis id so a follow-up call can be matched with the analysis before it; a
// new id is made when there is none.
std::string AiController::role_log_id() const {
  const std::string id = active_analysis_id();
  return id.empty() ? new_analysis_id() : id;
}

// The name selects the log entry while the id is stored inside it, so several records can share
// one analysis id under different names.
void AiController::write_role_log(const fs::path& folder, const std::string& name, const std::string& id,
                                  Json fields, const Json& output) const {
  Json record = Json::object();
  record["time_beijing"] = foundation::iso_beijing(clock_.now());
  record["analysis_id"] = id;
  // Copied after the time and id and before the output: a field with the name of the first two
  // would replace them, and the output would replace a field of its own name.
  for (auto& [k, v] : fields.items()) record[k] = v;
  record["output"] = output;
  _write_analysis_log(folder, name, record);
}

// Adds what the plan completion and the side refill have in common, then sends the request. The
// answer becomes the last AI2 answer, so a caller that needs the previous one has to read it
// first.
Json AiController::request_ladder_ai2(const Json& provider, const std::string& key, std::string_view prompt,
                                     Json content, const Json& market_json) {
  const Json& distance = field(market_json, "distance_policy");
  content["distance_policy"] = distance.is_object() ? distance : Json::object();
  content["setting_scope"] = kSettingScope;
  Json answer = _request(provider, key, prompt, content, 120);
  set_last_ai2(answer);
  return answer;
}

Json AiController::complete_martingale_pending_plan(const venues::MarketSnapshot& market, const Json& settings) {
  std::string key;
  Json provider = role_key_provider("ai2", "AI2 API Key未配置", key);
  const Json m = market.to_json();
  Json content = Json::object();
  content["instrument_context"] = instrument_json(market.symbol);
  content["broker_market"] = broker_market(market, 80, 48, 24, true);
  content["current_ai1"] = last_ai1();
  // The last AI2 answer serves as the authorization for this plan. It must be read before the
  // request, since request_ladder_ai2 replaces it with the new plan.
  content["authorization"] = last_ai2();
  content["martingale_ai_settings"] = settings;
  Json answer = request_ladder_ai2(provider, key, MARTINGALE_PENDING_PLAN_PROMPT, std::move(content), m);
  const std::string id = role_log_id();
  write_role_log(ai2_log_dir(), id + "_pending_plan", id, Json{{"stage", "ai2_pending_plan_completion"}}, answer);
  return answer;
}

Json AiController::replenish_martingale_side(const venues::MarketSnapshot& market, const std::string& side_in,
                                             const Json& current_plan, const Json& settings) {
  std::string key;
  Json provider = role_key_provider("ai2", "AI2 API Key未配置", key);
  std::string side = foundation::trim(side_in);
  // The cast to unsigned char is required: toupper is undefined for negative char values, which
  // bytes of non-ASCII text can have.
  std::transform(side.begin(), side.end(), side.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // Checked after trimming and upper-casing, so " long " passes as LONG. Other texts throw before
  // a request is sent.
  if (side != "LONG" && side != "SHORT") throw foundation::ValueError("补单方向无效");
  const Json m = market.to_json();
  Json content = Json::object();
  content["instrument_context"] = instrument_json(market.symbol);
  content["target_side"] = side;
  content["broker_market"] = broker_market(market, 80, 48, 24, false);
  content["surviving_plan"] = current_plan;
  content["martingale_ai_settings"] = settings;
  Json answer = request_ladder_ai2(provider, key, MARTINGALE_SIDE_REPLENISH_PROMPT, std::move(content), m);
  const std::string id = role_log_id();
  const std::string lower = foundation::to_lower(side);
  // The time in seconds is part of the name because one analysis can be followed by several
  // refills of the same side.
  write_role_log(ai2_log_dir(),
                 id + "_replenish_" + lower + "_" + std::to_string(static_cast<long long>(clock_.now())), id,
                 Json{{"stage", "ai2_single_side_replenishment"}, {"target_side", side}}, answer);
  return answer;
}

Json AiController::review_martingale_pending_plan(const venues::MarketSnapshot& market, const Json& plan) {
  std::string key;
  Json provider = role_key_provider("ai4", "AI4 API Key未配置", key);
  // Read once, so the age, the remaining time and the log name refer to the same moment even
  // though the request takes a while.
  const double now = clock_.now();
  Json history = field(plan, "one_way_risk_history");
  const Json& lineage = field(plan, "hybrid_lineage");
  const Json& breach = field(plan, "boundary_breach_sides");
  // Selected plan fields are copied instead of the whole plan, with the risk history limited to
  // its last six items.
  Json original = Json::object();
  original["expected_path"] = field(plan, "expected_path");
  original["cancel_if_below"] = field(plan, "cancel_if_below");
  original["cancel_if_above"] = field(plan, "cancel_if_above");
  original["sides"] = field(plan, "sides");
  original["one_way_risk_history"] = last_bars(history, 6);
  original["one_way_rising_count"] = foundation::whole_or(field(plan, "one_way_rising_count"), 0);
  original["boundary_breach_sides"] = breach.is_object() ? breach : Json::object();
  // A missing lineage is sent as null, whereas missing breach sides become an empty record.
  original["hybrid_lineage"] = lineage.is_object() ? lineage : Json();
  double created = foundation::finite_or(field(plan, "created_at"), 0.0);
  // Without a creation time the plan counts as created now, giving an age of 0 rather than the
  // time since the epoch.
  if (created == 0.0) created = now;
  // A missing deadline reads as 0, which lies in the past, so the remaining time is reported as 0
  // minutes.
  const double deadline = foundation::finite_or(field(plan, "first_fill_deadline"), 0.0);
  Json content = Json::object();
  content["setting_scope"] = kSettingScope;
  content["instrument_context"] = instrument_json(market.symbol);
  content["broker_market"] = broker_market(market, 60, 36, 16, false);
  content["original_ai2_plan"] = original;
  content["pending_lifecycle"] = Json{{"age_minutes", minutes1(now - created)},
                                      {"remaining_first_fill_minutes", minutes1(deadline - now)}};
  Json answer = _request(provider, key, MARTINGALE_PENDING_REVIEW_PROMPT, content, 90);
  set_last_ai4(answer);
  const std::string id = role_log_id();
  write_role_log(ai4_log_dir(), id + "_pending_review_" + std::to_string(static_cast<long long>(now)), id,
                 Json{{"stage", "ai4_martingale_pending_review"}}, answer);
  return answer;
}

Json AiController::review_martingale_position_protection(const venues::MarketSnapshot& market,
                                                         const Json& position_context) {
  std::string key;
  Json provider = role_key_provider("ai4", "AI4 API Key未配置", key);
  Json content = Json::object();
  content["setting_scope"] = "martingale_ai_position_protection_only_risk_reduction";
  content["instrument_context"] = instrument_json(market.symbol);
  content["broker_market"] = broker_market(market, 80, 48, 24, false);
  content["position_context"] = position_context;
  Json answer = _request(provider, key, MARTINGALE_POSITION_PROTECTION_PROMPT, content, 75);
  // Stamped before storing and logging so both copies carry the time. A non-object answer cannot
  // take the key and is passed on unchanged.
  if (answer.is_object()) answer["_generated_at"] = foundation::iso_utc(clock_.now());
  set_last_ai4(answer);
  const std::string id = role_log_id();
  write_role_log(ai4_log_dir(),
                 id + "_position_protection_" + std::to_string(static_cast<long long>(clock_.now())), id,
                 Json{{"stage", "ai4_martingale_position_protection"}}, answer);
  return answer;
}

// Asks AI4 how likely the account is to recover to the target, then bounds and completes the
// answer before it is stored. A missing key or an unusable probability throws, and last_ai4 then
// keeps its earlier value.
Json AiController::analyze_closing(const venues::MarketSnapshot& market, const venues::AccountState& account,
                                   double timeout_seconds, double target) {
  std::string key;
  Json provider = role_key_provider("ai4", "DeepSeek API key未配置", key);
  // A fresh id rather than the active one: this assessment is logged apart from the AI1 and AI2
  // cycle.
  const std::string id = new_analysis_id();
  const Json exposure = _account_exposure(account);
  Json summary = venues::summarize_market(market);
  Json content = Json::object();
  content["instrument_context"] = instrument_json(market.symbol);
  content["analysis_source"] = market.source;
  content["analysis_symbol"] = market.symbol;
  content["market"] = _closing_market_context(summary);
  content["intraday_focus_fallback"] = intraday_fallback();
  content["account_exposure"] = exposure;
  content["configured_recovery_target"] = target;
  // The base prompt and the broker fields are written for -60, so the actual target has to be
  // stated in the input. A target of -45 appears in the text as -45.
  content["important_commercial_override"] =
      "The user's configured recovery target is " + fmt::format("{:.6g}", target) +
      " account-currency units. Use this target everywhere the base prompt says -60. Broker fields named "
      "*_minus_60 are legacy reference fields only and must not replace the configured target when it differs.";
  content["ai4_retrospective_feedback"] = _ai4_retrospective_feedback();
  content["relevant_shared_knowledge"] = knowledge_json(
      knowledge_->retrieve("ai4", foundation::to_json_text(exposure, foundation::kCompactJson), 2, 1800));
  content["ai5_user_preferences"] = preferences_json(knowledge_->active_scoped_preferences("ai4", "martingale"));
  // Whole seconds, at least one: 12.9 gives 12 and 0.4 gives 1.
  const double limit = std::max(1.0, std::floor(timeout_seconds));
  Json answer = _request(provider, key, CLOSING_PROMPT, content, limit);
  if (!answer.is_object()) throw foundation::ValueError("AI4未返回有效恢复概率");
  auto probability = foundation::read_finite(field(answer, "recovery_to_minus_60_probability"));
  // The probability has no default: the call fails rather than report an invented chance of
  // recovery.
  if (!probability) throw foundation::ValueError("AI4未返回有效恢复概率");
  double p = *probability;
  // 0.35 becomes 35 and 1 becomes 100. The clamp then limits the rest, so 130 gives 100 and -5
  // gives 0. The key keeps its minus_60 name whatever the target is.
  if (p >= 0.0 && p <= 1.0) p *= 100.0;
  answer["recovery_to_minus_60_probability"] = std::clamp(p, 0.0, 100.0);
  answer["target_floating_profit"] = target;
  double exit_profit = foundation::finite_or(field(answer, "recommended_exit_floating_profit"), target);
  // With target -60 an answer of 150 becomes 100 and -80 becomes -60; a missing one is the target
  // itself. The max comes last, so a target above 100 wins over the upper bound.
  exit_profit = std::max(std::min(exit_profit, 100.0), target);
  answer["recommended_exit_floating_profit"] = exit_profit;
  double price = foundation::finite_or(field(answer, "configured_target_price"), 0.0);
  // The account's price belongs to a floating result of -60, so it fills in for a missing answer
  // just when the target is -60 within the tolerance. For another target it would be the wrong
  // price.
  if (price <= 0.0 && std::fabs(target + 60.0) < 1e-4) price = account.target_price_to_minus_60;
  if (price > 0.0) {
    answer["configured_target_price"] = price;
    // AI4's own estimate is kept if present; the target price stands in when the key is absent.
    if (!answer.contains("most_likely_recovery_price")) answer["most_likely_recovery_price"] = price;
  }
  answer["source"] = market.source;
  answer["symbol"] = market.symbol;
  // Stored after the corrections above, so readers of last_ai4 get the bounded values and not the
  // raw answer.
  set_last_ai4(answer);
  write_role_log(ai4_log_dir(), id, id, Json::object(), answer);
  if (logger_) {
    logger_->info("AI4 closing assessment source={} symbol={} target={} recovery_probability={:.1f}", market.source,
                  market.symbol, target, answer["recovery_to_minus_60_probability"].get<double>());
  }
  return answer;
}

}  // namespace qv::martingale
