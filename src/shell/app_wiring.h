#pragma once
// The main window's halves that the Telegram bot and the settings save see.
// Internal to the window: included by its own sources only.
#include <QLabel>

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/error_details.h"
#include "foundation/errors.h"
#include "foundation/values.h"
#include "operator/settings_dialog.h"
#include "operator/settings_save.h"
#include "operator/telegram_bot.h"
#include "operator/telegram_commands.h"
#include "shell/app.h"
#include "shell/widgets.h"

namespace qv::shell {

// The window's sealer of protected files: the options' or the process's own.
const foundation::SecretProtector& protector_of(const AppOptions& options);

// The bot's view of the window. view/status_text/curve_photo/command run on
// the bot thread; the TelegramControls half runs on the event loop (the queue
// drain). A control whose work waits on a bridge or a venue runs on a worker,
// and its outcome is handed back to the waiting bot thread here.
class App::Remote : public operator_ui::TelegramHost, public operator_ui::TelegramControls {
 public:
  struct Outcome {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::string error;  // explained; empty on success
    void finish(std::string text) {
      {
        std::lock_guard lock(mutex);
        done = true;
        error = std::move(text);
      }
      done_cv.notify_all();
    }
  };

  explicit Remote(App& app) : app_(app) {}

  // The window is going: host calls under way finish, later ones fail
  // without touching it. Waits for those under way.
  void retire() {
    std::unique_lock lock(gate_);
    gone_ = true;
    idle_.wait(lock, [this] { return active_ == 0; });
  }

  operator_ui::TelegramView view() override {
    const Entry entry(*this);
    operator_ui::TelegramView out;
    out.mode = app_.router_->active_mode();
    if (out.mode.empty()) out.mode = kModeMartingale;
    out.exchange_view = out.mode == kModeTrader && app_.router_->controller() == ActiveEngine::exchange;
    const Json state = app_.router_->state();
    out.smart_on = foundation::is_json_true(foundation::field(state, "smart_enabled")) ||
                   foundation::is_json_true(foundation::field(state, "enabled"));
    return out;
  }
  std::string status_text(const std::string& action) override {
    const Entry entry(*this);
    return app_.telegram_status(action);
  }
  operator_ui::TelegramPhoto curve_photo(const std::string& action) override {
    const Entry entry(*this);
    return app_.telegram_curve(action);
  }
  std::string command(const std::string& action) override {
    const Entry entry(*this);
    return app_.queue_telegram_command(action);
  }

  std::string active_mode() override { return app_.router_->active_mode(); }
  void enable_smart() override {
    hand_off([this](Failed failed, Done done) { return app_.enable_smart_then(std::move(failed), std::move(done)); });
  }
  void disable_smart() override {
    ModeRouter* router = app_.router_.get();
    hand_off([this, router](Failed failed, Done done) {
      return app_.run_control("smart-off", [router] { router->disable_smart(); }, std::move(failed), std::move(done));
    });
  }
  void switch_mode(const std::string& target) override {
    hand_off([this, &target](Failed failed, Done done) {
      return app_.switch_mode_then(target, std::move(failed), std::move(done));
    });
  }
  void open_venue() override {
    hand_off([this](Failed failed, Done done) { return app_.open_venue_then(std::move(failed), std::move(done)); });
  }
  void request_safe_exit(const std::string& reason) override {
    ModeRouter* router = app_.router_.get();
    hand_off([this, router, &reason](Failed failed, Done done) {
      return app_.run_control(
          "telegram-exit", [router, reason] { router->request_safe_exit(reason); }, std::move(failed), std::move(done));
    });
  }
  void show_message(const std::string& text) override { app_.set_message(text); }

  // Bot thread: before a control is queued, and after its reply came.
  void forget() {
    std::lock_guard lock(mutex_);
    last_.reset();
  }
  std::shared_ptr<Outcome> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(last_, nullptr);
  }

 private:
  using Failed = std::function<void(const std::exception_ptr&)>;
  using Done = std::function<void()>;
  // Starts a control whose outcome the waiting bot thread hears: its refusal
  // explained, or success; another control still running refuses it.
  template <class Start>
  void hand_off(Start start) {
    auto outcome = begin();
    const bool started = start(
        [outcome](const std::exception_ptr& failure) { outcome->finish(foundation::explain_error(failure, "Telegram 操作")); },
        [outcome] { outcome->finish(""); });
    if (!started) outcome->finish("上一个操作仍在进行，请稍候");
  }

  std::shared_ptr<Outcome> begin() {
    auto outcome = std::make_shared<Outcome>();
    std::lock_guard lock(mutex_);
    last_ = outcome;
    return outcome;
  }

  // One host call of the bot thread, refused once the window retired.
  class Entry {
   public:
    explicit Entry(Remote& remote) : remote_(remote) {
      std::lock_guard lock(remote_.gate_);
      if (remote_.gone_) throw foundation::Error("程序正在退出");
      ++remote_.active_;
    }
    ~Entry() {
      {
        std::lock_guard lock(remote_.gate_);
        --remote_.active_;
      }
      remote_.idle_.notify_all();
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    Remote& remote_;
  };

  App& app_;
  std::mutex mutex_;
  std::shared_ptr<Outcome> last_;  // the control run last by the drain
  std::mutex gate_;
  std::condition_variable idle_;
  bool gone_ = false;
  int active_ = 0;
};

// What the settings save asks of the window (event loop only).
class App::Targets : public operator_ui::SettingsTargets {
 public:
  explicit Targets(App& app) : app_(app) {}
  operator_ui::EngineFlags engine_flags() override {
    const RouterEngines e = app_.engines_->wiring(app_.bridge_);
    operator_ui::EngineFlags flags;
    flags.mt5_martingale_on = e.martingale->smart_enabled();
    flags.mt5_trader_on = e.pure_ai->enabled();
    flags.exchange_trader_on = e.exchange->enabled();
    flags.exchange_martingale_on = e.martingale_exchange->smart_enabled();
    flags.hybrid_on = e.hybrid->enabled();
    return flags;
  }
  operator_ui::BridgeView bridge_view() override {
    const venues::AccountState account = app_.bridge_->read_state();
    return {account.online, account.positions, account.orders};
  }
  std::vector<std::string> trader_catalog() override {
    auto* dialog = dynamic_cast<operator_ui::SettingsDialog*>(app_.settings_dialog_.data());
    return dialog ? dialog->trader_catalog() : std::vector<std::string>{};
  }
  std::vector<std::string> martingale_catalog() override {
    auto* dialog = dynamic_cast<operator_ui::SettingsDialog*>(app_.settings_dialog_.data());
    return dialog ? dialog->martingale_catalog() : std::vector<std::string>{};
  }
  // Runs on the save's worker: the engine reads its venue or the bridge.
  void switch_timeframe_profile(const std::string& venue, const std::string& profile) override {
    app_.engines_->switch_timeframe_profile(venue, profile);
  }
  std::string exchange_rebind_refusal(bool ladder, const std::string& account_id, const std::string& symbol) override {
    return app_.engines_->exchange_rebind_refusal(ladder, account_id, symbol);
  }
  void reconfigure(const foundation::Config& saved, const operator_ui::SettingsChanges& changes) override {
    app_.apply_saved_settings(saved, changes);
  }

 private:
  App& app_;
};

}  // namespace qv::shell
