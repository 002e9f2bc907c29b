#pragma once
// Recording doubles of the two hybrid executors. Each keeps its own settings
// record (as the real executors do), records every call in a journal shared by
// both (so tests can check the order of calls across them), records each
// submitted plan with the account it was given and the executor's settings at
// that moment, and answers from a script. They place nothing themselves; a test
// that needs the broker to show a placed order does it in `on_submit`.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "foundation/config.h"
#include "hybrid/hybrid_executors.h"

namespace qv::testing {

class CallJournal {
 public:
  void add(std::string entry);
  std::vector<std::string> entries() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

struct ExecutorSubmission {
  Json plan;
  venues::AccountState account;
  foundation::Config settings;  // the executor's settings when it was called
};

class RecordingMartingaleExecutor : public hybrid::HybridMartingaleExecutor {
 public:
  explicit RecordingMartingaleExecutor(std::shared_ptr<CallJournal> journal = nullptr,
                                       foundation::Config settings = foundation::Config());

  foundation::SharedConfig& settings() override { return settings_; }
  void refresh() override;
  void disable_smart() override;
  bool needs_upkeep() override;
  hybrid::HybridExecutorResult execute_hybrid_pending_plan(const Json& plan,
                                                           const venues::MarketSnapshot& market,
                                                           const venues::AccountState& account) override;
  std::optional<Json> recent_execution_feedback(int limit) override;
  std::optional<hybrid::ExecutorAi4> last_ai4() override;

  // Answers of the next submissions, in order; when none is queued a placed
  // ladder (success, AI_PENDING_ACTIVE). A text entry is thrown as the refusal.
  void queue(hybrid::HybridExecutorResult result);
  void queue_refusal(std::string text);
  std::function<void(const Json& plan)> on_submit;

  void set_upkeep(bool needed);
  void set_refresh_error(std::string text);  // empty: none
  void set_disable_error(std::string text);
  // nullopt: the executor offers no feedback. An error text makes the call throw
  // (ValueError, or std::logic_error when `unexpected`).
  void set_feedback(std::optional<Json> rows, std::string error = "", bool unexpected = false);
  void set_ai4(std::optional<hybrid::ExecutorAi4> ai4);
  // Runs whenever the engine asks for the feedback (at the end of its input stage).
  std::function<void()> on_feedback;

  std::vector<ExecutorSubmission> submissions() const;
  int count(const std::string& call) const;

 private:
  std::shared_ptr<CallJournal> journal_;
  foundation::SharedConfig settings_;
  mutable std::mutex mutex_;
  std::deque<std::variant<hybrid::HybridExecutorResult, std::string>> script_;
  std::vector<ExecutorSubmission> submissions_;
  std::vector<std::string> calls_;
  bool upkeep_ = false;
  std::string refresh_error_, disable_error_;
  std::optional<Json> feedback_;
  std::string feedback_error_;
  bool feedback_unexpected_ = false;
  std::optional<hybrid::ExecutorAi4> ai4_;
};

class RecordingTraderExecutor : public hybrid::HybridTraderExecutor {
 public:
  explicit RecordingTraderExecutor(std::shared_ptr<CallJournal> journal = nullptr,
                                   foundation::Config settings = foundation::Config());

  foundation::SharedConfig& settings() override { return settings_; }
  void refresh_hybrid() override;
  void disable() override;
  void open_mt5() override;
  venues::AccountState wait_bridge() override;
  Json execute_hybrid_plan(const Json& plan, const venues::MarketSnapshot& market,
                           const venues::AccountState& account) override;
  std::optional<hybrid::ExecutorAi4> last_ai4() override;
  std::shared_ptr<venues::DeltaFeed> order_flow_feed() override;

  // Answers of the next submissions; none queued: {success true, ack, mode
  // HYBRID_PENDING, plan}. A text entry is thrown as the refusal.
  void queue(Json answer);
  void queue_refusal(std::string text);
  std::function<void(const Json& plan)> on_submit;

  void set_open_error(std::string text);
  void set_bridge_error(std::string text);
  void set_refresh_error(std::string text);
  void set_ai4(std::optional<hybrid::ExecutorAi4> ai4);
  void set_feed(std::shared_ptr<venues::DeltaFeed> feed);

  std::vector<ExecutorSubmission> submissions() const;
  int count(const std::string& call) const;

 private:
  std::shared_ptr<CallJournal> journal_;
  foundation::SharedConfig settings_;
  mutable std::mutex mutex_;
  std::deque<std::variant<Json, std::string>> script_;
  std::vector<ExecutorSubmission> submissions_;
  std::vector<std::string> calls_;
  std::string open_error_, bridge_error_, refresh_error_;
  std::optional<hybrid::ExecutorAi4> ai4_;
  std::shared_ptr<venues::DeltaFeed> feed_;
};

}  // namespace qv::testing
