// The main window's remote control and settings: the Telegram bot's host and
// controls, the command hand-off and the settings dialog with its save.
#include <QDialog>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "foundation/error_details.h"
#include "foundation/errors.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "operator/assistant_window.h"
#include "operator/experience_window.h"
#include "operator/settings_dialog.h"
#include "shell/app.h"
#include "shell/app_wiring.h"
#include "shell/commercial_setup.h"
#include "foundation/platform.h"
#include "shell/app_remote.h"
#include "shell/dialogs.h"
#include "shell/widgets.h"
#include "venues/exchange_accounts.h"
#include "venues/exchange_api.h"

namespace qv::shell {

namespace fs = std::filesystem;
namespace ui = operator_ui;
using foundation::explain_error;
using foundation::field;

namespace {

constexpr auto kRemoteWait = std::chrono::milliseconds(2000);

}  // namespace

const foundation::SecretProtector& protector_of(const AppOptions& options) {
  return options.protector ? *options.protector : foundation::default_protector();
}

void App::start_telegram() {
  remote_ = std::make_unique<Remote>(*this);
  targets_ = std::make_unique<Targets>(*this);
  auto http = options_.telegram_http ? options_.telegram_http : foundation::make_http_client();
  bot_ = std::make_unique<ui::TelegramBot>(config_->snapshot()->telegram_config, options_.telegram_api_base,
                                           std::move(http), *remote_, logger_, *clock_, protector_of(options_),
                                           options_.telegram_options);
  bot_->set_assistant(chat_->telegram());
  bot_->start();
}

void App::process_remote_commands() {
  if (closing_) return;
  try {
    telegram_commands_.drain(*remote_, logger_.get());
  } catch (const std::exception& error) {
    logger_->error("Telegram command drain failed: {}", error.what());
  }
  safe_after(100, [this] { process_remote_commands(); });
}

std::string App::queue_telegram_command(const std::string& action) {
  const auto started = std::chrono::steady_clock::now();
  remote_->forget();
  const std::string reply = telegram_commands_.submit(action);  // throws the explained refusal
  if (reply == ui::kInterimReply) return reply;
  const auto outcome = remote_->take();
  if (!outcome) return reply;
  std::unique_lock lock(outcome->mutex);
  if (!outcome->done_cv.wait_until(lock, started + kRemoteWait, [&] { return outcome->done; })) {
    return std::string(ui::kInterimReply);  // the worker still runs; its outcome shows in the status
  }
  if (!outcome->error.empty()) throw foundation::Error(outcome->error);
  return reply;
}

std::string App::telegram_status(const std::string& action) {
  RemoteInputs in;
  in.mode = router_->active_mode();
  in.kind = router_->controller();
  in.state = router_->state();
  in.bridge = [this]() -> std::optional<Json> { return bridge_->read_state().to_json(); };
  in.curve = curves_->snapshot();
  in.now = now();
  return remote_status_text(action, in);
}

ui::TelegramPhoto App::telegram_curve(const std::string& action) {
  const auto curve = curves_->snapshot();
  return remote_curve_photo(action, curve.get(), options_.root / "work" / "telegram_curve.png");
}

// ---- Settings ----

QDialog* App::settings_dialog() const { return settings_dialog_.data(); }

ui::SaveResult App::save_settings(const ui::SettingsForm& form) {
  // A control under way may be moving an engine the save would move too.
  if (!controls_idle()) return {.refusal = "上一个操作仍在进行，请稍候再保存设置"};
  const auto cfg = config_->snapshot();
  ui::SettingsFiles files;
  files.config = options_.root / "config.json";
  files.provider = cfg->provider_config;
  files.telegram = cfg->telegram_config;
  files.protector = &protector_of(options_);
  const fs::path telegram = files.telegram;
  const foundation::SecretProtector* protector = files.protector;
  // The form carries no AllowedUserId: the bound user stays bound while the
  // chat is the same one, so a save never reopens the chat to anyone.
  files.write_secret = [telegram, protector](const fs::path& path, const Json& value) {
    Json out = value;
    if (path == telegram && out.is_object()) {
      Json before;
      try {
        before = foundation::load_secret_json(path, Json::object(), *protector);
      } catch (const std::exception&) {
      }
      const std::string user = foundation::to_trimmed_text(field(before, "AllowedUserId"));
      if (!user.empty() && foundation::to_trimmed_text(field(before, "AllowedChatId")) ==
                               foundation::to_trimmed_text(field(out, "AllowedChatId"))) {
        out["AllowedUserId"] = user;
      }
    }
    foundation::save_secret_json(path, out, *protector);
  };
  auto saver = std::make_shared<ui::SettingsSaver>(*config_, *targets_, std::move(files));
  std::variant<ui::SaveResult, ui::StagedSave> staged = saver->stage(form);
  if (auto* refused = std::get_if<ui::SaveResult>(&staged)) return *refused;
  auto ready = std::make_shared<const ui::StagedSave>(std::get<ui::StagedSave>(std::move(staged)));
  if (!ui::SettingsSaver::needs_engine_step(*ready)) return publish_settings(*saver, *ready);

  // The timeframe switch reads the trader engine's venue or the bridge: it
  // runs on a worker, and the dialog waits for its answer.
  control_busy_ = true;
  const std::string checking = "设置文件已写入，正在核对交易员持仓后切换时间框架…";
  set_message(checking);
  start_worker("settings-profile", [this, saver, ready] {
    std::optional<ui::SaveResult> refused = saver->engine_step(*ready);
    if (!safe_after(0, [this, saver, ready, refused] {
          control_busy_ = false;
          complete_settings_save(refused ? *refused : publish_settings(*saver, *ready));
        })) {
      control_busy_ = false;
    }
  });
  return {.message_line = checking, .pending = true};
}

ui::SaveResult App::publish_settings(ui::SettingsSaver& saver, const ui::StagedSave& staged) {
  settings_line_.clear();
  ui::SaveResult result = saver.publish(staged);
  if (!result.saved) return result;
  settings_line_ = result.message_line;
  const ui::SettingsChanges& changes = staged.settings.changes;
  set_message(changes.trader_exchange || changes.ladder_exchange ? result.message_line + "；正在核对交易所持仓…"
                                                                   : result.message_line);
  logger_->info("Settings saved from the settings dialog");
  return result;
}

void App::complete_settings_save(const ui::SaveResult& result) {
  if (auto* dialog = dynamic_cast<ui::SettingsDialog*>(settings_dialog_.data())) {
    dialog->complete_save(result);
  } else if (!result.saved) {
    set_error_message("设置未保存：" + result.refusal);
  }
}

// The engines take the saved settings on a worker: an exchange rebind reads its
// venue. Controls wait meanwhile; the message line then names what the exchange
// engines trade now.
void App::apply_saved_settings(const foundation::Config& saved, const ui::SettingsChanges& changes) {
  control_busy_ = true;
  EngineSet* engines = engines_.get();
  ModeRouter* router = router_.get();
  AccountReader* bridge = bridge_;
  auto logger = logger_;
  start_worker("settings-apply", [this, engines, router, bridge, logger, saved, changes] {
    std::vector<std::string> lines;
    try {
      lines = engines->apply_settings(saved, changes);
    } catch (const std::exception& error) {
      // The files and the settings are saved; the line says the engines did not follow.
      logger->warn("Engines not reconfigured after settings save: {}", error.what());
      lines.push_back(std::string("引擎未能应用新设置：") + error.what());
    }
    try {
      engines->sync_hybrid_executor_configs(saved);
    } catch (const std::exception& error) {
      logger->warn("Hybrid executors not synced after settings save: {}", error.what());
    }
    // The MT5 engines move to the new symbol's scope now when the bridge shows
    // an account; offline, each moves when it next reads one.
    if (changes.mt5_symbol) {
      try {
        const venues::AccountState account = bridge->read_state();
        if (account.online) engines->activate_mt5_scope(account);
      } catch (const std::exception& error) {
        logger->warn("MT5 engines not moved to the new symbol's scope: {}", error.what());
      }
    }
    try {
      router->set_analysis_only(saved.analysis_only);
    } catch (const std::exception& error) {
      logger->warn("Analysis-only not applied after settings save: {}", error.what());
    }
    if (!safe_after(0, [this, lines] {
          control_busy_ = false;
          pass_now();
          set_message(lines.empty() ? settings_line_ : settings_line_ + "；" + foundation::join(lines, "；"));
        })) {
      control_busy_ = false;
    }
  });
  const ButtonLook look = analysis_only_button_look(saved.analysis_only);
  analysis_only_button_->set_text(QString::fromStdString(look.text));
  analysis_only_button_->set_colours(QString::fromStdString(look.normal), QString::fromStdString(look.hover));
  if (bot_) bot_->reconfigure();
}

bool App::any_engine_on() const {
  return (wired_.martingale && wired_.martingale->smart_enabled()) ||
         (wired_.martingale_exchange && wired_.martingale_exchange->smart_enabled()) ||
         (wired_.pure_ai && wired_.pure_ai->enabled()) || (wired_.exchange && wired_.exchange->enabled()) ||
         (wired_.hybrid && wired_.hybrid->enabled());
}

void App::open_settings() {
  if (settings_dialog_) {
    settings_dialog_->raise();
    return;
  }
  const auto cfg = config_->snapshot();
  const foundation::SecretProtector& protector = protector_of(options_);
  ui::SettingsDialogInput input;
  input.config = *cfg;
  try {
    const Json provider = foundation::load_secret_json(cfg->provider_config, Json::object(), protector);
    if (field(provider, "provider").is_object()) input.provider = field(provider, "provider");
  } catch (const std::exception& error) {
    logger_->warn("Provider settings unreadable for the settings dialog: {}", error.what());
  }
  try {
    input.telegram = foundation::load_secret_json(cfg->telegram_config, Json::object(), protector);
    if (!input.telegram.is_object()) input.telegram = Json::object();
  } catch (const std::exception& error) {
    logger_->warn("Telegram settings unreadable for the settings dialog: {}", error.what());
  }
  try {
    input.accounts = account_store_->list();
  } catch (const std::exception& error) {
    logger_->warn("Exchange accounts unreadable for the settings dialog: {}", error.what());
  }
  input.mt5_configured = mt5_configuration_available(*cfg);
  input.services.install_root = options_.install_root;
  input.services.detect_mt5 = [] {
    const Mt5Installation found = detect_mt5_installation(mt5_locations(foundation::platform()));
    return std::make_pair(found.terminal, found.data_folder);
  };
  input.services.account_store = account_store_.get();
  // "刷新品种": the catalogue of a stored account, read from its venue on the dialog's worker.
  input.services.load_symbols = [this, store = account_store_.get()](const std::string& id) {
    const std::optional<Json> account = store->get(id, true);
    if (!account) throw foundation::Error("交易所账户不存在或已删除");
    return venues::create_exchange_api(*account, {*clock_, options_.venue_http, options_.venue_base_urls})->symbols();
  };
  input.services.account_client = [this](const Json& account) {
    return venues::create_exchange_api(account, {*clock_, options_.venue_http, options_.venue_base_urls});
  };
  input.services.settings_in_use = [this] { return *config_->snapshot(); };
  input.services.account_bindings = [this] { return engines_->exchange_bindings(); };
  input.services.threads = dialog_threads_;
  input.services.open_experience_manager = [this](QWidget* parent) {
    ui::open_experience_window(parent, options_.root,
                               {.engines_running = [this] { return any_engine_on(); },
                                .memories = engines_->experience_memories(),
                                .app_version = current_app_version_});
  };
  auto* dialog = new ui::SettingsDialog(input, [this](const ui::SettingsForm& form) { return save_settings(form); }, this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->set_box_function([this](const QString& title, const QString& text, bool error) {
    show_box(error ? BoxKind::error : BoxKind::information, this, title.toStdString(), text.toStdString());
  });
  settings_dialog_ = dialog;
  if (options_.show_settings) {
    options_.show_settings(*dialog);
  } else {
    dialog->open();
  }
}

}  // namespace qv::shell
