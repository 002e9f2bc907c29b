// AI3 rolling and daily reviews and the distillation of the user's documents,
// each on a worker of its own and at most one of a kind at a time. A review
// never touches an order: it reads the scope's records and leaves a file that
// later cycles read. A failing review logs and leaves the previous files.
#include <fmt/format.h>
#include <spdlog/logger.h>

#include "foundation/ai_client.h"
#include "foundation/atomic_file.h"
#include "foundation/error_details.h"
#include "foundation/experience_import.h"
#include "foundation/knowledge_base.h"
#include "foundation/topic_memory.h"
#include "foundation/trading_clock.h"
#include "foundation/values.h"
#include "pure_ai/context.h"
#include "pure_ai/engine.h"
#include "pure_ai/profiles.h"
#include "pure_ai/prompts.h"
#include "pure_ai/trader_logs.h"
#include "rules/execution_feedback.h"
#include "rules/frequency.h"
#include "rules/trade_lifecycle.h"
#include "venues/direction_context.h"
#include "venues/mt5_bridge.h"

namespace qv::pure_ai {
namespace fs = std::filesystem;

namespace {

std::string file_json(const Json& value) {
  // Indented by 2 with non-ASCII kept, as the other review files.
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

void PureAIEngine::_review_async() {
  if (rolling_running_.exchange(true)) return;  // one at a time; a second request is dropped
  workers_.start_holding(rolling_running_, "pure-ai3", [this] { _rolling_review(); });
}

void PureAIEngine::_daily_review_async(const std::string& trading_day) {
  if (daily_running_.exchange(true)) return;
  workers_.start_holding(daily_running_, "pure-ai3-daily", [this, trading_day] { _daily_review(trading_day); });
}

void PureAIEngine::_distill_user_knowledge_async() {
  if (!_in_trading_session() || knowledge_scan_running_.load()) return;
  with_state([&](PureAIState&) { last_knowledge_scan_ = clock_.now(); });
  knowledge_scan_running_.store(true);
  workers_.start_holding(knowledge_scan_running_, "knowledge-distiller", [this] {
        try {
          const auto done = preferences_->distill_new_user_documents(*ai_);
          if (!done.empty()) {
            std::string list;
            for (const auto& d : done) list += (list.empty() ? "" : ", ") + d;
            logger_->info("Distilled new user knowledge: {}", list);
          }
        } catch (const std::exception& e) {
          logger_->warn("User knowledge distillation failed: {}", foundation::explain_error(e, "知识蒸馏"));
        }
      });
}

void PureAIEngine::_rolling_review() {
  try {
    const auto s = settings();
    const Json profile = timeframe_profile(*s);
    const std::string key = profile_key(*s);
    const auto journal = lifecycle();
    const double now = clock_.now();
    Json evidence = Json::object();
    evidence["ai1"] = Json(_recent("ai1", 12, true));
    evidence["ai2"] = Json(_recent("ai2", 12, true));
    evidence["ai4"] = Json(_recent("ai4", 30, true));
    evidence["orders"] = Json(_recent("orders", 30, true));
    evidence["completed_trade_lifecycles"] = Json(journal->recent(20));
    evidence["active_trade_lifecycle"] = journal->active();
    evidence["recent_direction_context"] = venues::build_direction_context(
        Json(_recent("ai2", 6, true)), Json(_recent("orders", 12, false)));
    evidence["deterministic_execution_feedback"] = rules::build_execution_feedback(
        Json(_recent("orders", 40, false)), Json(_recent("ai1", 12, false)),
        rules::FeedbackScope{"mt5", s->trading_symbol, key}, now);
    const Json fallback = with_state([&](PureAIState&) { return intraday_fallback_; });
    if (!fallback.is_null()) evidence["intraday_focus_fallback"] = fallback;
    evidence["relevant_shared_knowledge"] =
        knowledge_excerpts("ai3", "rolling review loss attribution prediction decision execution", 2, 2000);
    const auto market = live_market(1.0, 120.0);
    evidence["current_subsequent_mt5_market"] = review_market(_context(*market));
    const std::string day = foundation::trading_day_key(now);
    const PureAIState current = status();
    rules::FrequencyReviewOptions options;
    options.now = now;
    options.entry_times = entry_times();
    options.position_opened_at = current.position_opened_at;
    options.mode = "pure_ai_mt5";
    options.trading_day = day;
    const Json frequency = rules::build_frequency_review(Json(_day_records("orders", day, false)),
                                                         profile, options);
    evidence["frequency_review"] = frequency;
    evidence["timeframe_profile"] = profile;
    const auto experience = foundation::load_effective_experience(data_root(), "mt5", s->trading_symbol, key, "ai3");
    evidence["imported_ai_experience"] = experience ? experience->to_json() : Json(nullptr);

    if (!_claim_filter_ai3_review()) return;
    Json answer = ai_->request(AI3_ROLLING_PROMPT, evidence, 120, std::string("ai3"));
    answer = rules::normalize_frequency_feedback(std::move(answer), frequency);
    answer["review_time"] = foundation::iso_utc(clock_.now());
    answer["feedback_scope"] = "completed_ai1_ai2_cycle_for_next_decision";
    const fs::path path = with_state([&](PureAIState&) { return feedback_path_; });
    foundation::write_file_atomic(path, file_json(answer));
    _log("ai3", Json{{"kind", "rolling"}, {"output", answer}});
    with_state([&](PureAIState& st) {
      st.last_ai["ai3"] = answer;
      st.last_ai_times["ai3"] = ai_time_now();
    });
    _save();
  } catch (const std::exception& e) {
    logger_->warn("Pure AI3 review failed: {}", foundation::explain_error(e, "AI3滚动复盘"));
  }
}

void PureAIEngine::_daily_review(const std::string& trading_day) {
  try {
    // Once per trading day: a restart or a new binding finds the day's file
    // and does not ask again.
    std::error_code exists_ec;
    if (fs::exists(log_root() / "ai3" / "daily" / (trading_day + ".json"), exists_ec)) return;
    const auto s = settings();
    const Json profile = timeframe_profile(*s);
    const std::string key = profile_key(*s);
    const auto journal = lifecycle();
    const PureAIState current = status();
    rules::FrequencyReviewOptions options;
    options.now = clock_.now();
    options.entry_times = entry_times();
    options.position_opened_at = current.position_opened_at;
    options.mode = "pure_ai_mt5";
    options.trading_day = trading_day;
    const Json frequency = rules::build_frequency_review(
        Json(_day_records("orders", trading_day, false)), profile, options);
    Json evidence = Json::object();
    for (const char* category : {"ai1", "ai2", "ai4", "orders"}) {
      evidence[category] = Json(_day_records(category, trading_day, true));
    }
    evidence["completed_trade_lifecycles"] = Json(journal->for_trading_day(trading_day));
    evidence["frequency_review"] = frequency;
    const fs::path folder = log_root() / "ai3" / "daily";
    fs::create_directories(folder);
    // The newest five daily files in full, newest first; unreadable ones skipped.
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".json") files.push_back(it->path());
    }
    std::sort(files.rbegin(), files.rend());
    Json priors = Json::array();
    for (const auto& file : files) {
      if (priors.size() >= 5) break;
      try {
        priors.push_back(foundation::read_json_file(file));
      } catch (const std::exception&) {
      }
    }
    const auto memory = topic_memory();
    Json input = Json::object();
    input["trading_day"] = trading_day;
    input["timeframe_profile"] = profile;
    input["evidence"] = evidence;
    input["frequency_review"] = frequency;
    const Json fallback = with_state([&](PureAIState&) { return intraday_fallback_; });
    input["intraday_focus_fallback"] = fallback;
    input["prior_daily_summaries_with_decay"] = priors;
    input["existing_topic_memory"] = memory->snapshot();
    const auto experience = foundation::load_effective_experience(data_root(), "mt5", s->trading_symbol, key, "ai3");
    input["imported_ai_experience"] = experience ? experience->to_json() : Json(nullptr);
    input["relevant_shared_knowledge"] =
        knowledge_excerpts("ai3", "daily review errors successes calibration", 2, 2200);

    if (!_claim_filter_ai3_review()) return;
    Json answer = ai_->request(AI3_DAILY_PROMPT, input, 180, std::string("ai3"));
    answer = rules::normalize_frequency_feedback(std::move(answer), frequency);
    if (!answer.contains("next_day_frequency_reference")) {
      answer["next_day_frequency_reference"] = rules::daily_frequency_reference(
          frequency, answer.value("next_cycle_frequency_adjustment", Json(nullptr)));
    }
    answer["cumulative_topic_memory"] =
        memory->update(trading_day, answer.value("calibration_topics", Json::array()));
    foundation::write_file_atomic(folder / (trading_day + ".json"), file_json(answer));
    _log("ai3", Json{{"kind", "daily"}, {"output", answer}});
  } catch (const std::exception& e) {
    logger_->warn("Pure AI3 daily review failed: {}", foundation::explain_error(e, "AI3日终复盘"));
  }
}

}  // namespace qv::pure_ai
