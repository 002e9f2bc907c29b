#pragma once
// The worker threads of one dialog: started on the event loop, each ends by
// posting its result to the dialog, and the dialog waits for all of them when
// it goes (a result posted to a dialog that is gone is dropped by Qt).
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace qv::operator_ui {

class DialogWorkers {
 public:
  DialogWorkers() = default;
  DialogWorkers(const DialogWorkers&) = delete;
  DialogWorkers& operator=(const DialogWorkers&) = delete;
  ~DialogWorkers() { join(); }

  void start(std::function<void()> body) {
    std::lock_guard lock(mutex_);
    threads_.emplace_back([body = std::move(body)] {
      try {
        body();
      } catch (...) {
        // A worker reports through its own result; nothing escapes the thread.
      }
    });
  }
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (std::thread& t : threads)
      if (t.joinable()) t.join();
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

}  // namespace qv::operator_ui
