/*
 * Starts named threads, keeps them in a list and joins them. A thread shares a done flag with its
 * list entry and sets it as its last step; the next start joins and erases the entries whose flag
 * is set, and running() counts the others. The mutex guards the list, and stop() raises the
 * refusing flag under it, so a concurrent start either gets its thread into the list that stop()
 * joins or returns false.
 */
#include "foundation/worker_registry.h"

#include <pthread.h>

#include <exception>

#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

namespace qv::foundation {

WorkerRegistry::WorkerRegistry(std::shared_ptr<spdlog::logger> logger)
    : logger_(std::move(logger)) {}

WorkerRegistry::~WorkerRegistry() { stop(); }

bool WorkerRegistry::start(const std::string& name, std::function<void()> body) {
  std::lock_guard lock(mutex_);
  if (stopping_.load()) return false;
  reap_locked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto logger = logger_ ? logger_ : spdlog::get("pelloravine");
  std::thread thread([this, name, body = std::move(body), done, logger] {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    const StopScope bound(stop_token_);
    try {
      body();
    } catch (const StopRequested&) {
      // The owner stops: the body ended at the call it could not begin.
    } catch (const std::exception& e) {
      if (logger) logger->error("Thread {} failed: {}", name, e.what());
    } catch (...) {
      if (logger) logger->error("Thread {} failed with an unknown exception", name);
    }
    done->store(true);
  });
  workers_.push_back(Worker{std::move(thread), std::move(done)});
  return true;
}

bool WorkerRegistry::start_holding(std::atomic<bool>& busy, const std::string& name,
                                   std::function<void()> body) {
  const bool started = start(name, [&busy, body = std::move(body)] {
    struct Release {
      std::atomic<bool>& busy;
      ~Release() { busy.store(false); }
    } release{busy};
    body();
  });
  // The body was never called here, so no Release object will clear the claim.
  if (!started) busy.store(false);
  return started;
}

void WorkerRegistry::reap_locked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void WorkerRegistry::stop() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true);
    workers.swap(workers_);
  }
  // Joining happens after the lock is released, on a list swapped out, so running() and a refused
  // start() need not wait for long bodies to end.
  for (auto& worker : workers) {
    if (worker.thread.joinable()) worker.thread.join();
  }
}

std::size_t WorkerRegistry::running() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& worker : workers_) count += worker.done->load() ? 0 : 1;
  return count;
}

}  // namespace qv::foundation
