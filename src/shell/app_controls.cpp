#include "shell/app.h"

#include <system_error>

#include <fmt/format.h>

#include "foundation/error_details.h"
#include "shell/app_parts.h"
#include "shell/dialogs.h"

namespace qv::shell {

namespace fs = std::filesystem;
using foundation::explain_error;
using foundation::field;
using namespace app_parts;

// ---- Controls ----

bool App::run_control(const char* name, std::function<void()> work, std::function<void(const std::exception_ptr&)> failed,
                      std::function<void()> done, RoundedButton* button, const char* working_text) {
  if (closing_) return false;  // the engines are stopping: nothing starts on them any more
  if (control_busy_.exchange(true)) {
    set_message("上一个操作仍在进行，请稍候");
    return false;
  }
  show_working(button, working_text);
  // The panels follow a control that went through at once, not at the next
  // armed pass; a refusal changed nothing they show.
  start_worker(name, [this, area = std::string(name), button, work = std::move(work), failed = std::move(failed),
                      done = std::move(done)] {
    try {
      work();
      safe_after(0, [this, area, button, done] {
        end_working(button);
        pass_now();
        done();  // the control's own texts stand until the next pass
        logger_->info("Control done area={} result={}", area, var("message"));
      });
    } catch (...) {
      auto captured = std::current_exception();
      safe_after(0, [this, button, failed, captured] {
        end_working(button);
        failed(captured);
      });
    }
    control_busy_ = false;
  });
  return true;
}

void App::show_working(RoundedButton* button, const char* text) {
  if (!button || !text) return;
  working_.emplace(button, button->text());
  button->set_text(q(text));
}

void App::end_working(RoundedButton* button) {
  auto it = working_.find(button);
  if (it == working_.end()) return;
  it->first->set_text(it->second);
  working_.erase(it);
}

void App::control_done(const char* area, const std::string& text) {
  set_message(text);
  logger_->info("Control done area={} result={}", area, text);
}

bool App::controls_idle() const {
  return !control_busy_ && !exchange_martingale_enable_busy_ && !exchange_open_busy_;
}

void App::action(const std::function<void()>& callback, const std::string& feedback, RoundedButton* button,
                 const char* working_text) {
  user_acted();
  // Runs on a worker; the outcome comes back to the message line.
  const bool started = run_control(
      "ui-action", callback,
      [this](const std::exception_ptr& failure) {
        show_box(BoxKind::error, this, "操作失败", control_failed("界面操作", failure, "UI action failed"));
      },
      [this, feedback] {
        if (!feedback.empty()) set_message(feedback);
      },
      button, working_text);
  if (started && working_text) set_message(working_text);
}

void App::toggle_smart_trading() {
  // A click while the button's own control runs does nothing: it would undo
  // what just started.
  if (working(smart_trade_button_)) return;
  user_acted();
  const bool on = engine_on(router_->state());
  if (on) {
    ModeRouter* router = router_.get();
    if (run_control(
            "smart-off", [router] { router->disable_smart(); },
            [this](const std::exception_ptr& failure) { control_failed("关闭智能交易", failure); },
            [this] { set_message("已提交：关闭智能交易；已有持仓继续由保护机制管理"); }, smart_trade_button_,
            "正在关闭智能交易…")) {
      set_message("正在关闭智能交易…");
    }
    return;
  }
  enable_smart_trading();
}

void App::enable_smart_trading() {
  enable_smart_then([this](const std::exception_ptr& failure) { control_failed("启动智能交易", failure); },
                    [this] {
                      // The exchange ladder's start says on its own when it is on.
                      if (router_->controller() != ActiveEngine::martingale_exchange) set_message("智能交易已开启");
                    });
}

// The exchange martingale start reports on its own in the message line; the
// caller hears at once that it began.
bool App::enable_smart_then(std::function<void(const std::exception_ptr&)> failed, std::function<void()> done) {
  user_acted();
  ModeRouter* router = router_.get();
  if (closing_) return false;
  if (router_->controller() == ActiveEngine::martingale_exchange) {
    if (control_busy_) {
      set_message("上一个操作仍在进行，请稍候");
      return false;
    }
    if (exchange_martingale_enable_busy_.exchange(true)) {
      set_message("正在连接交易所并校验账户，请稍候");
      done();
      return true;
    }
    set_message("正在后台连接交易所、校验账户与品种；界面可继续使用");
    show_working(smart_trade_button_, "正在开启智能交易…");
    start_worker("exchange-martingale-enable", [this, router] {
      try {
        router->enable_smart();
        safe_after(0, [this] {
          end_working(smart_trade_button_);
          pass_now();
          control_done("交易所马丁启动", "交易所马丁智能交易已开启，正在准备首次分析");
        });
      } catch (const std::exception& error) {
        const std::string text = explain_error(error, "交易所马丁启动", foundation::ErrorFollowUp::kOneOff);
        logger_->error("Exchange martingale enable failed: {}", text);
        safe_after(0, [this, text] {
          end_working(smart_trade_button_);
          set_error_message(text);
        });
      }
      exchange_martingale_enable_busy_ = false;
    });
    done();
    return true;
  }
  const bool started = run_control("smart-on", [router] { router->enable_smart(); }, std::move(failed), std::move(done),
                                   smart_trade_button_, "正在开启智能交易…");
  if (started) set_message("正在开启智能交易…");
  return started;
}

void App::toggle_analysis_only() {
  user_acted();
  const bool next = !config_->snapshot()->analysis_only;
  // The file first: memory and the engines change only after it is written.
  try {
    config_->commit(options_.root / "config.json", Json{{"analysis_only", next}});
  } catch (const std::exception& error) {
    const std::string text = explain_error(error, "只看分析", foundation::ErrorFollowUp::kOneOff);
    logger_->error("Analysis-only switch not saved: {}", text);
    show_box(BoxKind::error, this, "只看分析未切换", "config.json 写入失败，设置未改变。\n\n" + text);
    return;
  }
  try {
    router_->set_analysis_only(next);
  } catch (...) {
    control_failed("只看分析", std::current_exception());
  }
  const ButtonLook look = analysis_only_button_look(next);
  analysis_only_button_->set_text(q(look.text));
  analysis_only_button_->set_colours(q(look.normal), q(look.hover));
  set_message(next ? "只看分析已开启：AI继续分析，但不会执行真实交易" : "只看分析已关闭：恢复正常交易执行");
}

void App::toggle_trading_mode(const std::string& requested) {
  if (mode_switch_busy_) return;  // the switch under way answers first
  std::string target = requested;
  if (target != kModeHybrid && target != kModeTrader && target != kModeMartingale) {
    target = next_trading_mode(router_->active_mode());
  }
  // The window's own switch: its refusal replaces the line's "checking" and
  // goes to the log too.
  switch_mode_then(
      target,
      [this](const std::exception_ptr& failure) {
        const std::string text = what_of(failure);
        logger_->warn("Mode switch refused: {}", text);
        set_error_message(text);
        show_box(BoxKind::warning, this, "无法切换模式", text);
      },
      [] {});
}

bool App::switch_mode_then(const std::string& target, std::function<void(const std::exception_ptr&)> failed,
                           std::function<void()> done) {
  user_acted();
  ModeRouter* router = router_.get();
  MartingaleModeEngine* martingale = engines_->wiring(bridge_).martingale;
  // The switch reads the venue of the mode it leaves, on the control's worker.
  const ActiveEngine leaving = router_->controller();
  const bool exchange = leaving == ActiveEngine::exchange || leaving == ActiveEngine::martingale_exchange;
  const std::string checking = exchange ? "正在核对交易所持仓…" : "正在核对持仓…";
  const std::string before = var("message");
  // A refusal is the caller's to show; the line goes back to what it said.
  auto refused = [this, checking, before, failed = std::move(failed)](const std::exception_ptr& failure) {
    mode_switch_busy_ = false;
    if (var("message") == checking) set_message(before);
    failed(failure);
  };
  const bool started = run_control(
      "mode-switch", [router, target] { router->switch_mode(target); }, std::move(refused),
      [this, target, martingale, done = std::move(done)] {
        mode_switch_busy_ = false;
        const std::string label = trading_mode_label(target);
        mode_switch_->set_mode(target);
        if (target == kModeHybrid) {
          set_var("mode", "混合模式待启动");
          set_var("decision", "尚未分析");
          set_var("trade_detail", "混合模式将按趋势或震荡策略执行受保护订单");
        } else if (target == kModeTrader) {
          set_var("mode", "IDLE");
          set_var("decision", "尚未分析");
          set_var("trade_detail", "当前无交易员模式持仓和挂单");
        } else {
          set_var("mode", foundation::to_trimmed_text(field(martingale->state(), "mode")));
          set_var("trade_detail", "马丁模式由EA管理具体订单");
        }
        set_var("trade_reason", fmt::format("已切换到{}，尚未开启智能交易", label));
        set_message(fmt::format("已切换到{}；其他模式不会同时运行", label));
        done();
      });
  if (started) mode_switch_busy_ = true;
  if (started && target != router_->active_mode()) set_message(checking);
  return started;
}

void App::open_current_venue() {
  if (working(venue_button_)) return;
  open_venue_then(
      [this](const std::exception_ptr& failure) { control_failed("打开MT5", failure, "Open MT5 failed"); },
      [] {});
}

bool App::open_venue_then(std::function<void(const std::exception_ptr&)> failed, std::function<void()> done) {
  user_acted();
  ModeRouter* router = router_.get();
  const ActiveEngine kind = router_->controller();
  if (kind != ActiveEngine::exchange && kind != ActiveEngine::martingale_exchange) {
    return run_control(
        "open-mt5", [router] { router->open_mt5(); }, std::move(failed),
        [this, done = std::move(done)] {
          set_message("已提交：正在打开当前交易端");
          done();
        },
        venue_button_, "正在打开交易端…");
  }
  if (closing_) return false;
  if (control_busy_) {
    set_message("上一个操作仍在进行，请稍候");
    return false;
  }
  if (exchange_open_busy_.exchange(true)) {
    set_message("正在后台连接交易所，请稍候");
    done();
    return true;
  }
  set_message("正在后台连接交易所；界面可继续使用");
  show_working(venue_button_, "正在连接交易所…");
  start_worker("exchange-open", [this, router] {
    try {
      router->open_mt5();
      safe_after(0, [this] {
        end_working(venue_button_);
        pass_now();
        control_done("连接交易所", "交易所连接成功");
      });
    } catch (const std::exception& error) {
      const std::string text = explain_error(error, "连接交易所", foundation::ErrorFollowUp::kOneOff);
      logger_->error("Open exchange failed: {}", text);
      safe_after(0, [this, text] {
        end_working(venue_button_);
        set_error_message(text);
      });
    }
    exchange_open_busy_ = false;
  });
  done();
  return true;
}

void App::request_safe_exit() {
  if (working(safe_exit_button_)) return;
  ModeRouter* router = router_.get();
  action([router] { router->request_safe_exit("电脑端手动请求"); }, "已提交：进入安全退出流程", safe_exit_button_,
         "正在安全退出…");
}

void App::clear_runtime_display() {
  user_acted();
  if (router_->active_mode() != kModeTrader) {
    set_message("清除界面状态仅用于交易员模式");
    return;
  }
  EngineSet* engines = engines_.get();
  run_control(
      "ui-action", [engines] { engines->clear_trader_display(); },
      [this](const std::exception_ptr& failure) {
        show_box(BoxKind::error, this, "操作失败", control_failed("界面操作", failure, "UI action failed"));
      },
      [this] {
        set_var("decision", "尚未分析");
        set_var("trade_detail", "当前无交易员模式持仓和挂单");
        set_var("trade_reason", "等待下一次分析");
        for (int i = 1; i <= 4; ++i) set_var(fmt::format("ai_summary_{}", i), "尚无本次会话记录");
        set_message("界面历史状态已清除");
      });
}

void App::open_daily_reviews() {
  fs::path folder;
  const std::string mode = router_->active_mode();
  const ActiveEngine kind = router_->controller();
  if (mode == kModeMartingale) {
    DailyReviewer* reviewer = engines_->daily_reviewer(kind == ActiveEngine::martingale_exchange);
    folder = reviewer ? reviewer->daily_dir() : options_.root / "log_mode1" / "ai3" / "end_of_day_summary";
  } else {
    folder = engines_->trader_daily_dir(mode == kModeTrader && kind == ActiveEngine::exchange);
  }
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    set_message(fmt::format("无法创建每日优化建议文件夹：{}", error.message()));
    return;
  }
  options_.open_folder(folder);
}

void App::sync_hybrid_executor_configs() { engines_->sync_hybrid_executor_configs(*config_->snapshot()); }

}  // namespace qv::shell
