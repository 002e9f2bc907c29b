#pragma once
// The worker threads of one dialog (connection tests, key checks, symbol
// loads). A worker hands its result to the dialog through the event loop; once
// the dialog goes, later results are dropped. The threads run in a registry
// that outlives the dialog (the main window's), so closing a dialog while a
// 15 s test still runs never waits for it: the window joins such threads when
// it goes. Without a shared registry the dialog keeps its own and waits for its
// workers when it goes. Bodies must capture values and shared state only, never
// the dialog.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/worker_registry.h"

class QObject;

namespace qv::operator_ui {

class DialogWorkers {
 public:
  // Hands `work` to the dialog on its event loop; dropped once the dialog went.
  using Post = std::function<void(std::function<void()> work)>;

  explicit DialogWorkers(QObject* owner, std::shared_ptr<foundation::WorkerRegistry> threads = nullptr);
  ~DialogWorkers();
  DialogWorkers(const DialogWorkers&) = delete;
  DialogWorkers& operator=(const DialogWorkers&) = delete;

  // Runs `body` on a thread named `name`; false when nothing started (the
  // dialog or the registry is going).
  bool start(const std::string& name, std::function<void(const Post& post)> body);
  // The dialog goes: nothing reaches it from now on. Its own registry is
  // joined here; a shared one keeps the threads running.
  void release();
  // Waits until every worker started here has ended (tests); their results
  // still wait in the event loop.
  void join();
  std::size_t running() const;

 private:
  struct Gate {
    mutable std::mutex mutex;
    std::condition_variable idle;
    QObject* owner = nullptr;
    std::size_t running = 0;
  };
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<foundation::WorkerRegistry> threads_;
  bool own_threads_ = false;
};

}  // namespace qv::operator_ui
