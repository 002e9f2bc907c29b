#include "operator/dialog_workers.h"

#include <QMetaObject>
#include <QObject>

namespace qv::operator_ui {

DialogWorkers::DialogWorkers(QObject* owner, std::shared_ptr<foundation::WorkerRegistry> threads)
    : gate_(std::make_shared<Gate>()), threads_(std::move(threads)) {
  gate_->owner = owner;
  if (!threads_) {
    threads_ = std::make_shared<foundation::WorkerRegistry>();
    own_threads_ = true;
  }
}

DialogWorkers::~DialogWorkers() { release(); }

bool DialogWorkers::start(const std::string& name, std::function<void(const Post& post)> body) {
  {
    std::lock_guard lock(gate_->mutex);
    if (gate_->owner == nullptr) return false;
    ++gate_->running;
  }
  auto gate = gate_;
  const bool started = threads_->start(name, [gate, body = std::move(body)] {
    const Post post = [gate](std::function<void()> work) {
      // Posted under the gate: either before release(), and then the event
      // goes with the dialog if it never runs, or not at all.
      std::lock_guard lock(gate->mutex);
      if (gate->owner != nullptr) QMetaObject::invokeMethod(gate->owner, std::move(work), Qt::QueuedConnection);
    };
    try {
      body(post);
    } catch (...) {
      // A worker reports through its own result; nothing escapes the thread.
    }
    {
      std::lock_guard lock(gate->mutex);
      --gate->running;
    }
    gate->idle.notify_all();
  });
  if (!started) {
    std::lock_guard lock(gate_->mutex);
    --gate_->running;
  }
  return started;
}

void DialogWorkers::release() {
  {
    std::lock_guard lock(gate_->mutex);
    gate_->owner = nullptr;
  }
  if (own_threads_) threads_->stop();
}

void DialogWorkers::join() {
  std::unique_lock lock(gate_->mutex);
  gate_->idle.wait(lock, [this] { return gate_->running == 0; });
}

std::size_t DialogWorkers::running() const {
  std::lock_guard lock(gate_->mutex);
  return gate_->running;
}

}  // namespace qv::operator_ui
