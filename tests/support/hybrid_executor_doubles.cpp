/*
 * Answers executor calls from values a test has set, and keeps a record of those calls. An action
 * call notes itself in the executor's own list under that executor's mutex, copies out the answer
 * or error text, releases the mutex, and then writes to the journal that both executors may share.
 * Only after that does it throw or return, so a failed call is on record as well. Queries for
 * upkeep, AI4 and the feed leave no trace, and the feedback query reaches only the executor's own
 * list.
 */
#include "support/hybrid_executor_doubles.h"

#include <algorithm>
#include <stdexcept>

#include "foundation/errors.h"

namespace qv::testing {

// The journal has its own mutex. The executors call this after releasing theirs, so the two locks
// are never held together and no lock order has to be kept.
void CallJournal::add(std::string entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

// Returns a copy, so a test can walk through it while other threads go on adding entries.
std::vector<std::string> CallJournal::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

void CallJournal::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

// ---------------------------------------------------------------- martingale

RecordingMartingaleExecutor::RecordingMartingaleExecutor(std::shared_ptr<CallJournal> journal,
                                                         foundation::Config settings)
    : journal_(journal ? std::move(journal) : std::make_shared<CallJournal>()), settings_(std::move(settings)) {}

// The error text stays set after it is thrown: each later refresh throws again until
// set_refresh_error is given an empty text.
void RecordingMartingaleExecutor::refresh() {
  std::string error;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("refresh");
    error = refresh_error_;
  }
  journal_->add("martingale.refresh");
  if (!error.empty()) throw foundation::Error(error);
}

void RecordingMartingaleExecutor::disable_smart() {
  std::string error;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("disable_smart");
    error = disable_error_;
  }
  journal_->add("martingale.disable_smart");
  if (!error.empty()) throw foundation::Error(error);
}

bool RecordingMartingaleExecutor::needs_upkeep() {
  std::lock_guard lock(mutex_);
  return upkeep_;
}

// The market snapshot is ignored and is not part of the recorded submission.
hybrid::HybridExecutorResult RecordingMartingaleExecutor::execute_hybrid_pending_plan(
    const Json& plan, const venues::MarketSnapshot&, const venues::AccountState& account) {
  std::variant<hybrid::HybridExecutorResult, std::string> answer;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("execute");
    // The settings are stored by value at this moment, so a later change to the executor's
    // settings does not alter what was recorded.
    submissions_.push_back(ExecutorSubmission{plan, account, *settings_.snapshot()});
    if (script_.empty()) {
      hybrid::HybridExecutorResult placed;
      placed.success = true;
      placed.mode = hybrid::kLadderPlacedMode;
      placed.message = "混合马丁阶梯已提交";
      placed.plan = plan;
      answer = placed;
    } else {
      // Each queued entry serves one submission. With one refusal queued, the first call throws it
      // and the second finds the script empty and gets the placed ladder.
      answer = script_.front();
      script_.pop_front();
    }
  }
  journal_->add("martingale.execute");
  if (auto* refusal = std::get_if<std::string>(&answer)) throw foundation::Error(*refusal);
  auto result = std::get<hybrid::HybridExecutorResult>(answer);
  // The hook runs without the mutex, which is not recursive, so it may call submissions() or
  // queue() on this executor without deadlock. Refused or unsuccessful submissions do not reach
  // it.
  if (result.success && on_submit) on_submit(plan);
  return result;
}

// The hook runs before the lock is taken, so it may call set_feedback, and this same call then
// returns the new rows. The limit is ignored: the rows come back as they were set.
std::optional<Json> RecordingMartingaleExecutor::recent_execution_feedback(int) {
  if (on_feedback) on_feedback();
  std::lock_guard lock(mutex_);
  calls_.push_back("recent_execution_feedback");
  if (!feedback_error_.empty()) {
    if (feedback_unexpected_) throw std::logic_error(feedback_error_);
    throw foundation::ValueError(feedback_error_);
  }
  return feedback_;
}

std::optional<hybrid::ExecutorAi4> RecordingMartingaleExecutor::last_ai4() {
  std::lock_guard lock(mutex_);
  return ai4_;
}

void RecordingMartingaleExecutor::queue(hybrid::HybridExecutorResult result) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(result));
}

// The text alternative of the variant is what marks a refusal, not its content, so even an empty
// text is thrown. This differs from the set_..._error methods, where empty means no error.
void RecordingMartingaleExecutor::queue_refusal(std::string text) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(text));
}

void RecordingMartingaleExecutor::set_upkeep(bool needed) {
  std::lock_guard lock(mutex_);
  upkeep_ = needed;
}

void RecordingMartingaleExecutor::set_refresh_error(std::string text) {
  std::lock_guard lock(mutex_);
  refresh_error_ = std::move(text);
}

void RecordingMartingaleExecutor::set_disable_error(std::string text) {
  std::lock_guard lock(mutex_);
  disable_error_ = std::move(text);
}

// Replaces all three values together, so a call with rows alone also clears an earlier error. The
// unexpected flag has no effect while the error text is empty.
void RecordingMartingaleExecutor::set_feedback(std::optional<Json> rows, std::string error, bool unexpected) {
  std::lock_guard lock(mutex_);
  feedback_ = std::move(rows);
  feedback_error_ = std::move(error);
  feedback_unexpected_ = unexpected;
}

void RecordingMartingaleExecutor::set_ai4(std::optional<hybrid::ExecutorAi4> ai4) {
  std::lock_guard lock(mutex_);
  ai4_ = std::move(ai4);
}

std::vector<ExecutorSubmission> RecordingMartingaleExecutor::submissions() const {
  std::lock_guard lock(mutex_);
  return submissions_;
}

// Matches the executor's own names, which lack the journal's prefix: after two submissions
// count("execute") is 2 and count("martingale.execute") is 0.
int RecordingMartingaleExecutor::count(const std::string& call) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
}

// ---------------------------------------------------------------- trader

RecordingTraderExecutor::RecordingTraderExecutor(std::shared_ptr<CallJournal> journal, foundation::Config settings)
    : journal_(journal ? std::move(journal) : std::make_shared<CallJournal>()), settings_(std::move(settings)) {}

void RecordingTraderExecutor::refresh_hybrid() {
  std::string error;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("refresh_hybrid");
    error = refresh_error_;
  }
  journal_->add("trader.refresh_hybrid");
  if (!error.empty()) throw foundation::Error(error);
}

void RecordingTraderExecutor::disable() {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("disable");
  }
  journal_->add("trader.disable");
}

// Throws OsError, unlike the other scripted failures of this executor, which throw
// foundation::Error.
void RecordingTraderExecutor::open_mt5() {
  std::string error;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("open_mt5");
    error = open_error_;
  }
  journal_->add("trader.open_mt5");
  if (!error.empty()) throw foundation::OsError(error);
}

// Returns at once without waiting; apart from the online flag, the account state holds its
// defaults.
venues::AccountState RecordingTraderExecutor::wait_bridge() {
  std::string error;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("wait_bridge");
    error = bridge_error_;
  }
  journal_->add("trader.wait_bridge");
  if (!error.empty()) throw foundation::Error(error);
  venues::AccountState online;
  online.online = true;
  return online;
}

Json RecordingTraderExecutor::execute_hybrid_plan(const Json& plan, const venues::MarketSnapshot&,
                                                  const venues::AccountState& account) {
  std::variant<Json, std::string> answer;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("execute");
    submissions_.push_back(ExecutorSubmission{plan, account, *settings_.snapshot()});
    if (script_.empty()) {
      answer = Json{{"success", true}, {"ack", {{"success", true}}}, {"mode", "HYBRID_PENDING"}, {"plan", plan}};
    } else {
      answer = script_.front();
      script_.pop_front();
    }
  }
  journal_->add("trader.execute");
  if (auto* refusal = std::get_if<std::string>(&answer)) throw foundation::Error(*refusal);
  Json result = std::get<Json>(answer);
  // An answer without a success field counts as unsuccessful: it is still returned to the caller,
  // but the hook does not run.
  if (result.value("success", false) == true && on_submit) on_submit(plan);
  return result;
}

std::optional<hybrid::ExecutorAi4> RecordingTraderExecutor::last_ai4() {
  std::lock_guard lock(mutex_);
  return ai4_;
}

// Null until set_feed is called; after that the caller shares ownership of the feed with this
// executor.
std::shared_ptr<venues::DeltaFeed> RecordingTraderExecutor::order_flow_feed() {
  std::lock_guard lock(mutex_);
  return feed_;
}

void RecordingTraderExecutor::queue(Json answer) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(answer));
}

void RecordingTraderExecutor::queue_refusal(std::string text) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(text));
}

void RecordingTraderExecutor::set_open_error(std::string text) {
  std::lock_guard lock(mutex_);
  open_error_ = std::move(text);
}

void RecordingTraderExecutor::set_bridge_error(std::string text) {
  std::lock_guard lock(mutex_);
  bridge_error_ = std::move(text);
}

void RecordingTraderExecutor::set_refresh_error(std::string text) {
  std::lock_guard lock(mutex_);
  refresh_error_ = std::move(text);
}

void RecordingTraderExecutor::set_ai4(std::optional<hybrid::ExecutorAi4> ai4) {
  std::lock_guard lock(mutex_);
  ai4_ = std::move(ai4);
}

void RecordingTraderExecutor::set_feed(std::shared_ptr<venues::DeltaFeed> feed) {
  std::lock_guard lock(mutex_);
  feed_ = std::move(feed);
}

std::vector<ExecutorSubmission> RecordingTraderExecutor::submissions() const {
  std::lock_guard lock(mutex_);
  return submissions_;
}

int RecordingTraderExecutor::count(const std::string& call) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
}

}  // namespace qv::testing
