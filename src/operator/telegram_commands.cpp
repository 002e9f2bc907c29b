/*
 * Turns a button code from the bot into calls on the main window and carries the reply or the
 * refusal back across threads. submit() queues a shared entry and sleeps on a condition variable;
 * drain() takes the whole queue, runs each entry through execute_telegram_command() and wakes the
 * waiters after each one. One mutex guards the queue, the closed flag and the entries' result
 * fields, but it is released while a command runs.
 */
#include "operator/telegram_commands.h"

#include <chrono>
#include <exception>
#include <vector>

#include "foundation/error_details.h"
#include "foundation/errors.h"
#include "operator/status_text.h"

namespace qv::operator_ui {

std::string next_telegram_mode(const std::string& mode) {
  if (mode == "martingale") return "pure_ai";
  if (mode == "pure_ai") return "hybrid";
  return "martingale";
}

std::string execute_telegram_command(const std::string& action, TelegramControls& controls) {
  if (action == "smart_on") {
    controls.enable_smart();
    return "正在启动智能交易；完成后请点“当前状态”确认。";
  }
  if (action == "smart_off") {
    controls.disable_smart();
    controls.show_message("已提交：关闭智能交易；已有持仓继续由保护机制管理");
    return "智能交易已关闭；已有持仓和挂单仍保留原有保护与安全退出能力。";
  }
  if (action == "mode_switch") {
    // A refusal leaves switch_mode() as an exception, so the success reply below is built only
    // after the switch went through.
    const std::string target = next_telegram_mode(controls.active_mode());
    controls.switch_mode(target);
    return "已切换到" + shell::trading_mode_label(target) + "。";
  }
  if (action == "mt5_open") {
    controls.open_venue();
    return "已提交连接当前交易端；请稍后点“当前状态”确认在线状态。";
  }
  if (action == "mt5_close") {
    controls.request_safe_exit("Telegram 手动请求");
    controls.show_message("已提交：Telegram 安全退出请求");
    return "已提交安全退出请求。";
  }
  throw foundation::Error("不支持的 Telegram 操作");
}

std::string TelegramCommandQueue::submit(const std::string& action) {
  // Shared ownership lets submit() give up and return while drain() still holds the entry and
  // writes its result.
  auto entry = std::make_shared<Entry>();
  entry->action = action;
  std::unique_lock lock(mutex_);
  queue_.push_back(entry);
  // The wait releases the mutex so drain() can take the entry. The predicate looks at this entry's
  // own flag, because notify_all() also wakes callers whose commands are not finished.
  const bool done = done_.wait_for(lock, std::chrono::duration<double>(wait_seconds_),
                                   [&] { return entry->done; });
  if (!done) return std::string(kInterimReply);
  if (entry->failed) throw foundation::Error(entry->error);
  return entry->message.empty() ? "已收到操作请求，请查看当前状态确认结果。" : entry->message;
}

void TelegramCommandQueue::drain(TelegramControls& controls, spdlog::logger* logger) {
  std::deque<std::shared_ptr<Entry>> taken;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Swapping the queue out keeps the lock short: commands submitted during the run land in the
    // emptied queue and wait for the next drain.
    taken.swap(queue_);
  }
  for (const auto& entry : taken) {
    std::string message;
    std::string error;
    bool failed = false;
    try {
      message = execute_telegram_command(entry->action, controls);
    } catch (const std::exception& exc) {
      failed = true;
      error = foundation::explain_error(exc, "Telegram 操作", foundation::ErrorFollowUp::kOneOff);
      if (logger) {
        logger->warn("Telegram command rejected action=" + entry->action + " error=" + exc.what());
      }
    }
    {
      // The result fields are filled before done is set, all under the lock, so a woken submit()
      // reads a complete outcome.
      std::lock_guard lock(mutex_);
      entry->message = std::move(message);
      entry->error = std::move(error);
      entry->failed = failed;
      entry->done = true;
    }
    done_.notify_all();
  }
}

void TelegramCommandQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

bool TelegramCommandQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace qv::operator_ui

namespace qv::operator_ui {

std::size_t TelegramCommandQueue::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace qv::operator_ui
