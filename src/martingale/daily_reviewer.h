#pragma once
// DailyReviewer: AI3 of a martingale scope. It owns the analysis journal (one
// line per analysis cycle), runs the rolling validation of the last calls
// against what the market and the account did afterwards, and writes one
// end-of-day summary per trading day. AI3 answers are advisory files read back
// into later AI1, AI2 and AI4 inputs.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.h"
#include "foundation/topic_memory.h"
#include "venues/market_data.h"

namespace spdlog {
class logger;
}

namespace qv::martingale {

class AiController;

struct CurvePoint {
  double time = 0.0;  // epoch seconds
  std::string currency;
  double balance = 0.0;
  double equity = 0.0;
};

class DailyReviewer {
 public:
  // `ai` is the request path for AI3 (its provider file and call).
  DailyReviewer(std::filesystem::path root, std::shared_ptr<AiController> ai,
                std::shared_ptr<spdlog::logger> logger, std::string scope_mode = "");

  void set_scope(const std::filesystem::path& log_root, const std::filesystem::path& data_root,
                 const std::filesystem::path& journal_root, const std::string& symbol = "XAUUSD",
                 const std::optional<std::filesystem::path>& curve_path = std::nullopt);

  void append_decision(const Json& record);

  std::optional<std::filesystem::path> run_rolling(const venues::MarketSnapshot& market,
                                                   const std::string& current_analysis_id,
                                                   const std::function<bool()>& request_allowed = {});
  std::optional<std::filesystem::path> run(const std::string& day, const Json& curve_summary,
                                           const std::function<bool()>& request_allowed = {});

  // The newest `limit` journal records, oldest first; unreadable lines skipped.
  std::vector<Json> recent_records(std::size_t limit) const;
  std::vector<CurvePoint> read_curve() const;
  std::optional<Json> forecast_audit(const Json& record, const Json& successor, const Json& market,
                                     const std::vector<CurvePoint>& curve,
                                     const std::vector<Json>& exit_events) const;
  Json account_outcome(const Json& record, double start, const Json& successor,
                       const std::vector<CurvePoint>& curve, const std::vector<Json>& exit_events) const;
  Json prior_digests(const std::string& before_day, int limit) const;

  // Copies: the scope can move while the window reads them.
  std::filesystem::path journal_dir() const {
    std::lock_guard lock(paths_mutex_);
    return journal_dir_;
  }
  std::filesystem::path review_dir() const {
    std::lock_guard lock(paths_mutex_);
    return review_dir_;
  }
  std::filesystem::path rolling_dir() const { return review_dir() / "rolling_validation"; }
  std::filesystem::path daily_dir() const { return review_dir() / "end_of_day_summary"; }
  void set_strategy_context(std::string context) { strategy_context_ = std::move(context); }

 private:
  // What both reviews hand AI3 besides their own records, read in the same order by both.
  struct ReviewInputs {
    double now = 0.0;
    Json frequency_review;
    Json preferences;
    Json excerpts;
    Json experience;
    Json content;  // opened with the instrument and strategy context
  };
  // Nothing when the caller's request gate closes after the frequency review.
  std::optional<ReviewInputs> review_inputs(std::size_t record_count,
                                            const std::function<bool()>& request_allowed,
                                            std::string_view knowledge_query, int knowledge_chars) const;

  std::filesystem::path root_;
  std::shared_ptr<AiController> ai_;
  std::shared_ptr<spdlog::logger> logger_;
  std::string scope_mode_;
  std::filesystem::path journal_dir_;
  std::filesystem::path review_dir_;
  mutable std::mutex paths_mutex_;  // guards journal_dir_ and review_dir_ against the readers above
  std::filesystem::path curve_path_;
  std::unique_ptr<foundation::TopicMemory> topic_memory_;
  std::filesystem::path data_root_;
  std::string execution_symbol_ = "XAUUSD";
  std::string strategy_context_ = "martingale";
  std::mutex rolling_lock_;
  std::mutex journal_lock_;
};

}  // namespace qv::martingale
