#pragma once
// The hand-over of Telegram controls to the main window's event loop. The bot
// thread queues a control and waits up to 2 s for its outcome; the window
// drains the queue every 100 ms and runs each control there, since only the
// event loop may touch widgets and engines' controls.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/logger.h>

namespace qv::operator_ui {

inline constexpr std::string_view kInterimReply =
    "已收到操作请求，正在由桌面端处理；请稍后点“当前状态”确认。";

// What the window does for each control (its own buttons' paths).
class TelegramControls {
 public:
  virtual ~TelegramControls() = default;
  virtual std::string active_mode() = 0;
  virtual void enable_smart() = 0;
  virtual void disable_smart() = 0;
  // Switches the router and updates the window as its own mode switch does;
  // throws with the refusal.
  virtual void switch_mode(const std::string& mode) = 0;
  virtual void open_venue() = 0;
  virtual void request_safe_exit(const std::string& reason) = 0;
  // The status panel's message field.
  virtual void show_message(const std::string& text) = 0;
};

// martingale -> pure_ai -> hybrid -> martingale; anything else -> martingale.
std::string next_telegram_mode(const std::string& mode);
// Runs one control and returns its reply; throws for a refusal or an unknown code.
std::string execute_telegram_command(const std::string& action, TelegramControls& controls);

class TelegramCommandQueue {
 public:
  explicit TelegramCommandQueue(double wait_seconds = 2.0) : wait_seconds_(wait_seconds) {}

  // Bot thread: queues the control and waits for it. Returns its reply, the
  // interim reply when the window did not get to it in time (it still runs
  // later), or throws with the explained refusal.
  std::string submit(const std::string& action);
  // Event loop: runs every control queued now, in order. Nothing after close().
  void drain(TelegramControls& controls, spdlog::logger* logger);
  // The window is closing: queued and later controls never run.
  void close();
  bool closed() const;
  std::size_t pending() const;  // controls queued and not yet taken

 private:
  struct Entry {
    std::string action;
    bool done = false;
    std::string message;
    std::string error;
    bool failed = false;
  };
  double wait_seconds_;
  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::deque<std::shared_ptr<Entry>> queue_;
  bool closed_ = false;
};

}  // namespace qv::operator_ui
