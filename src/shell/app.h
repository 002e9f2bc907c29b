#pragma once
// The main window: it loads the settings, stages the shipped bridge service,
// builds the engines (through a factory) and the mode router, lays out the
// page, runs the status refresh that drives the active engine, and closes,
// hides to the background or exits.
//
// Threads: every widget and field here belongs to the event loop, except the
// busy flags (atomics, cleared by the worker that set them) and the one
// background error text (under its mutex). Workers hand results back only
// through safe_after(), which drops them once closing has begun.
#include <QDialog>
#include <QMainWindow>
#include <QPointer>

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/logger.h>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/curve.h"
#include "foundation/http_client.h"
#include "foundation/secret_store.h"
#include "foundation/worker_registry.h"
#include "operator/ai_log_window.h"
#include "operator/curve_views.h"
#include "operator/settings_save.h"
#include "operator/status_text.h"
#include "operator/steady_text.h"
#include "operator/telegram_bot.h"
#include "operator/telegram_commands.h"
#include "shell/app_engines.h"
#include "shell/program_engines.h"
#include "shell/updater.h"
#include "shell/widgets.h"
#include "shell/mode_router.h"

class QLabel;
class QDialog;
class QWidget;
class QGridLayout;
class QScrollArea;

namespace qv::venues {
class Mt5Bridge;
class ExchangeAccountStore;
}

namespace qv::operator_views {
class CurveChart;
}
namespace qv::operator_ui {
class AssistantChat;
}

namespace qv::shell {

class RoundedButton;
class AnimatedAssistantButton;
class SmartTradingIndicator;
class TradingModeSwitch;
class GuideWindow;
class AppAssistantHost;

struct AppOptions {
  std::filesystem::path root;          // the data root
  std::filesystem::path install_root;  // product.json, the icon, the mql5 programs
  EngineFactory factory = make_program_engines;
  foundation::Clock* clock = nullptr;  // the system clock when null
  // The MT5 bridge; when null the application's own Mt5Bridge is built.
  AccountReader* bridge = nullptr;
  std::filesystem::path mt5_common_files;  // for the pre-scope curve; default from APPDATA
  // A second start asked for the window.
  std::function<bool()> show_request;
  // Opens a folder in the file browser.
  std::function<void(const std::filesystem::path&)> open_folder;
  bool maximize = true;
  // The update manifest's key and the installer start; tests give their own.
  std::string update_public_key;
  std::function<void(const std::filesystem::path&)> start_installer;
  // The Telegram Bot API: its address, the client the bot talks through (the
  // default client when null) and the poll timings.
  std::string telegram_api_base = std::string(operator_ui::kTelegramApiBase);
  std::shared_ptr<foundation::HttpClient> telegram_http;
  operator_ui::TelegramBotOptions telegram_options;
  // Seals the protected settings files; the process's own when null.
  const foundation::SecretProtector* protector = nullptr;
  // Starts and watches the MT5 terminal for the engines; the system's when null.
  std::shared_ptr<foundation::ProcessControl> process;
  // Shows the settings dialog; tests drive it instead of running it.
  std::function<void(QDialog&)> show_settings;
  // The exchange venues' connection, for the engines and the account
  // manager's checks alike: its client (the program's when null) and its hosts
  // (the venue's own when empty). Tests only: no setting changes them.
  std::shared_ptr<foundation::HttpClient> venue_http;
  std::vector<std::string> venue_base_urls;
  // The economic calendar's address (the calendar's own when empty) and the
  // exchange trader loop's real seconds per second; tests shorten both.
  std::string calendar_base_url;
  double exchange_time_scale = 1.0;
};

class App : public QMainWindow {
 public:
  explicit App(AppOptions options);
  ~App() override;

  // Schedules `callback` on the event loop unless closing has begun; callable
  // from any thread. Returns an id, or nothing when closing.
  std::optional<int> safe_after(int delay_ms, std::function<void()> callback);

  // One status pass (the timer's callback).
  void refresh_pass();
  // Controls.
  void toggle_smart_trading();
  void enable_smart_trading();
  void toggle_analysis_only();
  void toggle_trading_mode(const std::string& target = "");
  void open_current_venue();
  void request_safe_exit();
  void clear_runtime_display();
  void open_daily_reviews();
  // Close handling.
  void confirm_window_close();
  void exit_application();
  void minimize_to_background();
  void poll_show_event();
  void check_update_once();
  // Offers the available update: its gate reads the active mode's venue on a
  // worker (the version button says so), then asks (unless skipped) and
  // downloads. False when nothing started (no update, busy, or refused at
  // once); `refused` runs when the gate refuses later.
  bool open_update(bool skip_confirmation, std::function<void()> refused = {});
  // Why an update may not be installed now; empty when it may. Reads the
  // venue: not for the window's thread.
  std::string update_refusal();
  // Whether any engine has its smart trading on.
  bool any_engine_on() const;
  void sync_hybrid_executor_configs();

  // Read by tests and the remote control.
  std::string var(const std::string& key) const;
  // The curve box: "day", "week", "all" or "date:YYYY-MM-DD"; clearing backs the shown curve up first.
  void set_curve_range(const std::string& range);
  void clear_curve();
  // Hides or shows the curve box; a shown box is drawn again at once.
  void toggle_curve();
  bool curve_visible() const { return curve_visible_; }
  const operator_views::CurveChart* curve_chart() const { return curve_chart_; }
  const std::string& curve_range() const { return curve_range_; }
  QString curve_status() const;
  QString curve_date_caption() const;
  // The day calendar of the curve box; choosing a day selects that trading day.
  void open_curve_calendar();
  QDialog* curve_calendar() const;
  operator_views::CurveViews& curve_views() { return *curves_; }

  // The Telegram bot and what it asks of the window. The first three run on
  // the bot thread; the queue is drained on the event loop every 100 ms.
  std::string telegram_status(const std::string& action);
  operator_ui::TelegramPhoto telegram_curve(const std::string& action);
  std::string queue_telegram_command(const std::string& action);
  operator_ui::TelegramBot* telegram_bot() const { return bot_.get(); }
  operator_ui::TelegramCommandQueue& telegram_commands() { return telegram_commands_; }

  // The settings dialog from the settings button, and its save.
  void open_settings();
  QDialog* settings_dialog() const;
  operator_ui::SaveResult save_settings(const operator_ui::SettingsForm& form);
  bool closing() const { return closing_; }
  // The full exit stopped every engine and closed the window.
  bool exited() const { return exited_; }
  bool refresh_busy() const { return controller_refresh_busy_; }
  bool bridge_update_staged() const { return bridge_update_staged_; }
  ModeRouter& router() { return *router_; }
  const foundation::Config& settings() const { return *config_->snapshot(); }
  TradingModeSwitch* mode_switch() const { return mode_switch_; }
  SmartTradingIndicator* smart_indicator() const { return smart_indicator_; }
  RoundedButton* smart_trade_button() const { return smart_trade_button_; }
  RoundedButton* analysis_only_button() const { return analysis_only_button_; }
  RoundedButton* version_button() const { return version_button_; }
  QScrollArea* page_scroll() const { return page_scroll_; }
  const std::shared_ptr<spdlog::logger>& logger() const { return logger_; }
  QWidget* update_dot() const { return update_dot_; }
  QString update_dot_colour() const;
  // The AI5 assistant: its chat (the assistant button opens its window).
  operator_ui::AssistantChat* assistant_chat() const { return chat_.get(); }
  // The AI cards, the "四AI日志" window and the day forecast.
  operator_ui::AiViews* ai_views() const { return ai_views_.get(); }
  QLabel* direction_label() const { return expected_direction_label_; }
  QLabel* forecast_label() const { return expected_forecast_label_; }
  QStringList card_titles() const;
  bool profile_visible() const;
  QDialog* close_dialog() const;
  GuideWindow* guide() const;
  const std::string& last_ai3_day() const { return last_ai3_day_; }
  bool ai3_busy() const { return ai3_daily_busy_; }
  double next_ai3_retry_at() const { return next_ai3_daily_retry_at_; }
  int last_rearm_ms() const { return last_rearm_ms_; }
  // The notice about missing compiled MT5 programs; empty when both are shipped.
  QString programs_notice() const;
  void set_available_update(const Json& manifest);
  void set_update_busy(bool busy) { update_busy_ = busy; }
  // Waits (running the event loop) until no worker of this window runs, the
  // workers that results of others start included.
  void wait_for_workers(int timeout_ms = 5000);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  struct Worker;
  class PostBox;
  class Remote;
  class Targets;
  friend class Remote;
  friend class Targets;
  void build();
  QWidget* build_top_bar();
  QWidget* build_controls();
  QWidget* build_card();
  QWidget* build_status();
  QWidget* build_curve();
  QWidget* build_ai_cards();
  QWidget* build_messages();
  QLabel* bind(const std::string& key, QLabel* label);
  void set_var(const std::string& key, const std::string& value);
  void show_pass(const PassView& view);
  operator_ui::AiRoleOutputs ai_outputs() const;
  operator_ui::AiSnapshotPlan ai_snapshot_plan();
  void show_ai_views();
  void set_expected_layout(bool martingale);
  void sync_smart_trade_button(bool enabled);
  // The message line: an ordinary status text, or a control's error, which
  // status texts do not replace for a while (MessageLine).
  void set_message(const std::string& text) { set_var("message", text); }
  void set_error_message(const std::string& text);
  // The message box on the laid-out page, brought into view.
  void reveal_message_box();
  void keep_message_box_in_view(QWidget* box);
  // A control failed: explained as a one-off, logged with its area (under
  // `log_line` where the control names its own), held on the message line.
  std::string control_failed(const char* area, const std::exception_ptr& failure, const char* log_line = nullptr);
  // The user started another control: a held error gives way.
  void user_acted();
  void show_var(const std::string& key, const std::string& value);
  void start_worker(const char* name, std::function<void()> body);
  // No control, venue connection or settings apply of this window runs.
  bool controls_idle() const;
  // The next status pass runs now (a control changed an engine), drawing
  // only; the pass armed before is dropped and its successor armed.
  void pass_now();
  // The settings save's later steps: the publish with the message line, the
  // outcome handed back to the dialog, the engines taking the new settings.
  operator_ui::SaveResult publish_settings(operator_ui::SettingsSaver& saver, const operator_ui::StagedSave& staged);
  void complete_settings_save(const operator_ui::SaveResult& result);
  void apply_saved_settings(const foundation::Config& saved, const operator_ui::SettingsChanges& changes);
  // The active engine's background step; with `read_bridge` it also reads
  // the bridge's account for the next pass, off the window's thread.
  void schedule_controller_refresh(bool read_bridge);
  void schedule_exchange_martingale_refresh();
  // One refresh of the router on a worker; its failure (in `what`'s words) is
  // kept for the next status pass and logged after `log_text`.
  void refresh_router_keeping_failure(ModeRouter& router, const char* what, const char* log_text);
  void run_pass();
  void draw_curve();
  void maybe_run_ai3(const Json& state);
  void run_ai3_daily(const std::string& day, const Json& summary, const std::string& key, DailyReviewer* reviewer);
  bool run_control(const char* name, std::function<void()> work, std::function<void(const std::exception_ptr&)> failed,
                   std::function<void()> done, RoundedButton* button = nullptr, const char* working = nullptr);
  bool switch_mode_then(const std::string& target, std::function<void(const std::exception_ptr&)> failed,
                        std::function<void()> done);
  // The buttons' paths with the outcome handed to the caller (the chat);
  // false when another control still runs.
  bool enable_smart_then(std::function<void(const std::exception_ptr&)> failed, std::function<void()> done);
  bool open_venue_then(std::function<void(const std::exception_ptr&)> failed, std::function<void()> done);
  void show_curve_store(foundation::CurveStore& store, const std::string& status);
  void set_curve_status(const std::string& status);
  void curve_changed();
  foundation::CurveStore* select_mt5_curve(const char* mode, const Json& account);
  void mt5_curve_step(const char* mode, const Json& account, const std::string& currency, bool martingale);
  void hybrid_curve_step(const Json& account, const std::string& currency);
  void exchange_trader_curve_step(const Json& state);
  void exchange_martingale_curve_step(const Json& account);
  void start_telegram();
  void action(const std::function<void()>& callback, const std::string& feedback, RoundedButton* button = nullptr,
              const char* working = nullptr);
  // A button whose control runs reads what it does and takes no second click
  // until the control's result is back.
  void show_working(RoundedButton* button, const char* text);
  void end_working(RoundedButton* button);
  bool working(RoundedButton* button) const { return button && working_.count(button) > 0; }
  // A control's result: on the message line and in the log.
  void control_done(const char* area, const std::string& text);
  // The exit's second half: the engines stop on a worker while the window
  // says it is closing and keeps answering; it closes once they have.
  void stop_engines_then_close();
  void finish_exit();
  // Wakes the event loop from a worker (see safe_after).
  void wake_loop();
  void arm_refresh(int delay_ms);
  void notify_staged_bridge_update();
  // The part of the update gate the engines know without a venue read.
  std::string update_refusal_known();
  void start_update_download(bool skip_confirmation);
  void show_close_dialog();
  void open_guide(bool first_run);
  void process_remote_commands();
  double now() const { return clock_->now(); }
  // The bridge's account as the last background step read it.
  Json bridge_account() const;

  AppOptions options_;
  foundation::Clock* clock_;
  MessageLine message_line_{*clock_};
  QScrollArea* page_scroll_ = nullptr;
  // A held error's box is kept in view while the panels above it change size,
  // until the user scrolls the page or the error gives way.
  bool error_in_view_ = false;
  bool reveal_queued_ = false;
  UpdateCheck update_check_ = UpdateCheck::NotConfigured;
  std::atomic<bool> closing_{false};
  std::shared_ptr<foundation::SharedConfig> config_;
  std::shared_ptr<spdlog::logger> logger_;
  bool bridge_update_staged_ = false;
  std::shared_ptr<venues::Mt5Bridge> own_bridge_;
  std::unique_ptr<AccountReader> own_reader_;
  AccountReader* bridge_ = nullptr;
  std::unique_ptr<EngineSet> engines_;
  std::unique_ptr<ModeRouter> router_;
  RouterEngines wired_;  // the engines as the router reaches them
  std::shared_ptr<venues::ExchangeAccountStore> account_store_;  // shared with the engines
  std::unique_ptr<AppAssistantHost> assistant_host_;
  std::unique_ptr<operator_ui::AssistantChat> chat_;
  std::unique_ptr<operator_views::CurveViews> curves_;
  std::unique_ptr<operator_ui::AiViews> ai_views_;
  Json last_state_ = Json::object();  // the active engine's state of the last pass
  foundation::CurveStore* mt5_curves_ = nullptr;     // the MT5 store selected last
  foundation::CurveStore* hybrid_curves_ = nullptr;  // the hybrid store selected last
  std::string hybrid_curve_key_;
  double hybrid_curve_refresh_at_ = 0;
  std::string hybrid_curve_refresh_path_;
  std::string curve_range_ = "day";
  std::string curve_date_caption_ = "选择日期";
  double last_curve_refresh_ = 0;
  double last_curve_compact_ = 0;
  std::string current_app_version_;
  Json available_update_;
  std::atomic<bool> update_busy_{false};
  bool update_checking_ = false;  // the update gate's venue check runs

  std::atomic<bool> controller_refresh_busy_{false};
  std::atomic<bool> exchange_martingale_refresh_busy_{false};
  std::atomic<bool> exchange_martingale_enable_busy_{false};
  std::atomic<bool> exchange_open_busy_{false};
  std::atomic<bool> control_busy_{false};
  std::atomic<bool> ai3_daily_busy_{false};
  std::string last_ai3_day_;
  double next_ai3_daily_retry_at_ = 0;
  int last_rearm_ms_ = 0;
  int refresh_generation_ = 0;  // the armed pass runs only while it is the latest
  bool pass_keeps_message_ = false;  // pass_now(): the message line stays the control's, no background step
  std::string settings_line_;   // the last save's message line, before the engines' part
  bool exited_ = false;
  // The exit's engine stop: its worker, joined before the window goes, and
  // the flag it raises once every engine has stopped.
  std::thread exit_worker_;
  std::atomic<bool> engines_stopped_{false};
  // The buttons whose control runs, with the text they read otherwise.
  std::map<RoundedButton*, QString> working_;
  bool mode_switch_busy_ = false;

  // The explained failure of the last background step, shown in place of the
  // engine's message until a later step succeeds.
  // What the background step hands the next pass: its failure and the
  // bridge's account.
  mutable std::mutex background_mutex_;
  std::optional<std::string> background_error_;
  Json bridge_account_;

  operator_ui::TelegramCommandQueue telegram_commands_;
  std::unique_ptr<Remote> remote_;
  std::unique_ptr<operator_ui::TelegramBot> bot_;
  std::unique_ptr<Targets> targets_;
  QPointer<QDialog> settings_dialog_;
  // The settings windows' tests and key checks: they outlive a window closed
  // meanwhile (their results are dropped) and are joined when the window goes.
  std::shared_ptr<foundation::WorkerRegistry> dialog_threads_ = std::make_shared<foundation::WorkerRegistry>();
  QPointer<QDialog> curve_calendar_;
  RoundedButton* curve_date_button_ = nullptr;

  std::mutex workers_mutex_;
  std::vector<std::unique_ptr<Worker>> workers_;
  // What workers hand to the event loop (safe_after), woken by post_box_.
  void arm_posted();
  PostBox* post_box_ = nullptr;  // a child of the window
  std::mutex posted_mutex_;
  std::deque<std::pair<int, std::function<void()>>> posted_;
  std::atomic<int> next_timer_id_{1};

  std::map<std::string, std::string> vars_;
  std::map<std::string, QLabel*> labels_;
  // A pass's label writes, shown once when it ends.
  operator_ui::PassWrites writes_;
  std::map<std::string, std::pair<QWidget*, QWidget*>> status_field_widgets_;
  TradingModeSwitch* mode_switch_ = nullptr;
  RoundedButton* analysis_only_button_ = nullptr;
  RoundedButton* version_button_ = nullptr;
  QWidget* update_dot_ = nullptr;
  RoundedButton* smart_trade_button_ = nullptr;
  RoundedButton* venue_button_ = nullptr;      // "连接 / 打开交易端"
  RoundedButton* safe_exit_button_ = nullptr;  // "安全退出交易端"
  AnimatedAssistantButton* assistant_button_ = nullptr;
  QLabel* expected_direction_label_ = nullptr;
  std::vector<QLabel*> expected_value_title_labels_;
  QLabel* expected_forecast_label_ = nullptr;
  SmartTradingIndicator* smart_indicator_ = nullptr;
  QLabel* curve_status_label_ = nullptr;
  operator_views::CurveChart* curve_chart_ = nullptr;
  QWidget* curve_frame_ = nullptr;
  RoundedButton* curve_toggle_button_ = nullptr;
  bool curve_visible_ = true;
  QLabel* dry_label_ = nullptr;
  QLabel* programs_label_ = nullptr;
  QPointer<QDialog> close_dialog_;
  QPointer<QDialog> guide_;
};

// Builds the window with the shipped engines and runs the event loop; the
// launcher's application main.
int run_app();

}  // namespace qv::shell
