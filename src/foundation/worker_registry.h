#pragma once
// The threads of one owner (an engine): its loop and its workers. Every thread
// body runs inside a catch-all that logs the failure, so no exception ends the
// process; stop() (also run by the destructor) refuses new threads and joins all
// of them, so no thread outlives its owner. Finished threads are joined when the
// next one starts. Threads are named (at most 15 characters show in /proc).
// Every thread runs with the registry's stop token bound (stop_token.h): once
// request_stop() asked it, the calls those threads begin fail at once, so a loop
// in the middle of a long run of venue or AI calls ends within the call in
// flight. stop() alone lets the threads finish what they do.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/stop_token.h"

namespace spdlog {
class logger;
}

namespace qv::foundation {

class WorkerRegistry {
 public:
  explicit WorkerRegistry(std::shared_ptr<spdlog::logger> logger = nullptr);
  ~WorkerRegistry();
  WorkerRegistry(const WorkerRegistry&) = delete;
  WorkerRegistry& operator=(const WorkerRegistry&) = delete;

  // Runs `body` on a new thread named `name`; false (nothing started) once
  // stop() has begun.
  bool start(const std::string& name, std::function<void()> body);
  // As start(), for a caller that has just set `busy` to claim the only worker
  // of its kind: `busy` is cleared once the body ends, however it ends, or at
  // once when nothing was started.
  bool start_holding(std::atomic<bool>& busy, const std::string& name, std::function<void()> body);
  // Asks the threads to stop without waiting for them: the calls they begin from
  // now on fail with StopRequested. For good; threads may still be started.
  void request_stop() noexcept { stop_token_.request(); }
  // Refuses new threads and joins every thread started. Must not be called from
  // one of them.
  void stop();
  bool stopping() const { return stopping_.load(); }
  // The token the registry's threads run with; an owner binds it where its code
  // runs on a thread of someone else (a status tick).
  const StopToken& stop_token() const { return stop_token_; }
  // Threads started and not yet finished.
  std::size_t running() const;

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_locked();

  std::shared_ptr<spdlog::logger> logger_;
  mutable std::mutex mutex_;
  std::list<Worker> workers_;
  std::atomic<bool> stopping_{false};
  StopToken stop_token_;
};

}  // namespace qv::foundation
