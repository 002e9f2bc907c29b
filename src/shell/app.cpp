#include "shell/app.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDialog>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QProcess>
#include <QScrollArea>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "foundation/error_details.h"
#include "foundation/logging_setup.h"
#include "foundation/stop_token.h"
#include "foundation/text.h"
#include "operator/assistant_window.h"
#include "shell/app_assistant.h"
#include "shell/app_files.h"
#include "shell/app_parts.h"
#include "shell/app_wiring.h"
#include "shell/dialogs.h"
#include "shell/onboarding.h"
#include "shell/single_instance.h"
#include "venues/exchange_accounts.h"
#include "venues/mt5_bridge.h"

namespace qv::shell {

namespace fs = std::filesystem;
using foundation::explain_error;
using foundation::field;

namespace {
class MailboxReader : public AccountReader {
 public:
  explicit MailboxReader(venues::Mt5Bridge& bridge) : bridge_(bridge) {}
  venues::AccountState read_fresh_state() override { return bridge_.read_fresh_state(); }
  venues::AccountState read_state() override { return bridge_.read_state(); }

 private:
  venues::Mt5Bridge& bridge_;
};

// Calls `moved` whenever the watched widget moves within its parent or
// changes its size.
class GeometryWatch : public QObject {
 public:
  GeometryWatch(QWidget* watched, std::function<void()> moved) : QObject(watched), moved_(std::move(moved)) {
    watched->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Move || event->type() == QEvent::Resize) moved_();
    return false;
  }

 private:
  std::function<void()> moved_;
};

// Logs the first paint of the window once, for the start-up measurement.
class FirstPaint : public QObject {
 public:
  FirstPaint(QObject* parent, std::shared_ptr<spdlog::logger> logger) : QObject(parent), logger_(std::move(logger)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !seen_) {
      seen_ = true;
      const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      logger_->info("Main window first painted at epoch {:.3f}", now);
      watched->removeEventFilter(this);
    }
    return false;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  bool seen_ = false;
};
}  // namespace

using namespace app_parts;

struct App::Worker {
  std::thread thread;
  std::atomic<bool> done{false};
};

// The receiver of the workers' wake-up events: any event it gets arms what
// waits in the window's queue. It never reads the event, which Qt made.
class App::PostBox : public QObject {
 public:
  explicit PostBox(App& app) : QObject(&app), app_(app) {}
  bool event(QEvent*) override {
    app_.arm_posted();
    return true;
  }

 private:
  App& app_;
};

void App::arm_posted() {
  if (engines_stopped_) finish_exit();
  std::deque<std::pair<int, std::function<void()>>> ready;
  {
    std::lock_guard lock(posted_mutex_);
    ready.swap(posted_);
  }
  for (auto& [delay_ms, work] : ready) {
    if (!closing_) QTimer::singleShot(delay_ms, this, std::move(work));
  }
}

App::App(AppOptions options)
    : options_(std::move(options)), clock_(options_.clock ? options_.clock : &foundation::system_clock()) {
  post_box_ = new PostBox(*this);
  if (options_.update_public_key.empty()) options_.update_public_key = std::string(kManifestPublicKey);
  if (!options_.start_installer) {
    // The installer is a Windows setup program: elsewhere the start refuses and
    // the program keeps running (installer_start_for_platform).
    options_.start_installer = installer_start_for_platform([](const fs::path& installer) {
      if (!QProcess::startDetached(q(installer.string()), {}, q(installer.parent_path().string()))) {
        throw foundation::Error("更新安装程序不可用");
      }
    });
  }
  if (!options_.open_folder) {
    options_.open_folder = [](const fs::path& folder) {
      QDesktopServices::openUrl(QUrl::fromLocalFile(q(folder.string())));
    };
  }
  // Settings and log.
  foundation::Config loaded = foundation::Config::load(options_.root);
  config_ = std::make_shared<foundation::SharedConfig>(loaded);
  logger_ = foundation::configure_logging(options_.root, loaded.log_max_bytes, static_cast<int>(loaded.log_backup_count));
  // The shipped bridge service, then the one MT5 bridge every engine shares.
  const fs::path programs = mt5_programs_folder(options_.install_root);
  bridge_update_staged_ = sync_bundled_bridge(loaded, *logger_, programs);
  for (const char* program : {kBridgeProgram, kExpertProgram}) {
    if (!fs::is_regular_file(programs / program)) {
      logger_->warn("Compiled MT5 program {} is not shipped in {}", program, programs.string());
    }
  }
  bridge_ = options_.bridge;
  if (!bridge_) {
    own_bridge_ = std::make_shared<venues::Mt5Bridge>(*clock_);
    own_reader_ = std::make_unique<MailboxReader>(*own_bridge_);
    bridge_ = own_reader_.get();
  }
  // The engines in their fixed order, then the router, which switches off the
  // engines of the inactive modes.
  // One exchange-account store for the exchange engines, the settings dialog
  // and the account manager alike.
  account_store_ = make_account_store(options_.root, &protector_of(options_));
  EngineContext context{options_.root, config_, logger_, bridge_, own_bridge_, clock_, options_.process};
  context.accounts = account_store_;
  context.protector = options_.protector;
  context.venue_http = options_.venue_http;
  context.venue_base_urls = options_.venue_base_urls;
  context.calendar_base_url = options_.calendar_base_url;
  context.exchange_time_scale = options_.exchange_time_scale;
  engines_ = options_.factory(context);
  wired_ = engines_->wiring(bridge_);
  router_ = std::make_unique<ModeRouter>(options_.root, config_, wired_);
  assistant_host_ = std::make_unique<AppAssistantHost>(*router_, *engines_, wired_, config_);
  chat_ = std::make_unique<operator_ui::AssistantChat>(
      options_.root, config_, *assistant_host_,
      operator_ui::AssistantOptions{.protector = options_.protector, .clock = clock_},
      operator_ui::AssistantWindowOptions{.system_message = [this](const std::string& text) { set_message(text); },
                                          .post = [this](std::function<void()> work) { safe_after(0, std::move(work)); },
                                          .clock = clock_});
  // The start-up curve.
  fs::path common = options_.mt5_common_files;
  if (common.empty()) common = foundation::platform().app_data() / "MetaQuotes" / "Terminal" / "Common" / "Files";
  operator_views::CurveLimits limits;
  limits.max_display_points = static_cast<int>(loaded.curve_max_display_points);
  limits.max_raw_points = static_cast<std::size_t>(std::max<long long>(0, loaded.curve_max_raw_points));
  limits.retention_days = static_cast<int>(loaded.curve_retention_days);
  curves_ = std::make_unique<operator_views::CurveViews>(options_.root, *clock_, limits,
                                                         startup_curve_path(loaded, options_.root, common),
                                                         loaded.demo_curve_enabled);
  curves_->publish();
  current_app_version_ = current_version(options_.install_root);
  ai_views_ = std::make_unique<operator_ui::AiViews>(operator_ui::AiViewsServices{
      .outputs = [this] { return ai_outputs(); },
      .snapshot_plan = [this] { return ai_snapshot_plan(); },
      .fetch = operator_views::provider_display_translation(loaded.provider_config),
      .clock = clock_,
      .closing = [this] { return closing_.load(); },
  });

  setWindowTitle("Quorvantis");
  const fs::path icon = options_.install_root / "quorvantis.ico";
  if (fs::is_regular_file(icon)) setWindowIcon(QIcon(q(icon.string())));
  resize(1280, 820);
  setMinimumSize(1100, 720);
  for (const char* key : {"smart", "mt5", "bridge", "mode", "pnl", "day_pnl", "max_gap", "counts", "decision",
                          "until", "next", "trend30", "profile", "day_direction", "message", "trade_detail",
                          "trade_reason", "expected_direction", "expected_confidence", "expected_entry",
                          "expected_tp", "expected_sl", "expected_rr", "expected_validity", "expected_forecast"}) {
    vars_[key] = "-";
  }
  build();
  // The bot comes after the widgets: its controls reach them through the queue.
  start_telegram();
  installEventFilter(new FirstPaint(this, logger_));
  if (options_.maximize) {
    QTimer::singleShot(0, this, [this] {
      showMaximized();
      if (!isMaximized() && screen()) {
        const QRect area = screen()->availableGeometry();
        setGeometry(20, 20, std::max(1100, area.width() - 40), std::max(720, area.height() - 80));
      }
    });
  }
  safe_after(100, [this] { process_remote_commands(); });
  safe_after(300, [this] { refresh_pass(); });
  safe_after(500, [this] { poll_show_event(); });
  if (bridge_update_staged_) safe_after(650, [this] { notify_staged_bridge_update(); });
  if (!onboarding_completed(options_.root)) safe_after(800, [this] { open_guide(true); });
  safe_after(1200, [this] { check_update_once(); });
}

App::~App() {
  closing_ = true;
  // Their workers end before the engines they read go.
  ai_views_.reset();
  // A settings test or key check still running holds the venue and AI clients.
  dialog_threads_->stop();
  telegram_commands_.close();
  if (bot_) {
    // A poller may sit in a long poll for half a minute: the window does not
    // wait for it. Host calls under way finish first, later ones are refused,
    // and the bot is joined off this thread with the host it still holds.
    bot_->stop();
    // The bot's assistant questions end before the chat they ask goes.
    bot_->set_assistant(nullptr);
    bot_->wait_assistant_idle();
    remote_->retire();
    std::thread([bot = bot_.release(), remote = remote_.release()] {
      delete bot;
      delete remote;
    }).detach();
  }
  // An exit under way: its engine stop ends before the engines go.
  if (exit_worker_.joinable()) exit_worker_.join();
  std::vector<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard lock(workers_mutex_);
    workers.swap(workers_);
  }
  for (auto& worker : workers) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

std::optional<int> App::safe_after(int delay_ms, std::function<void()> callback) {
  if (closing_) return std::nullopt;
  const int id = next_timer_id_++;
  auto guarded = [this, callback = std::move(callback)] {
    if (!closing_) callback();
  };
  if (QThread::currentThread() == thread()) {
    QTimer::singleShot(delay_ms, this, guarded);
  } else {
    // From a worker: the work waits in the window's own queue and an event
    // wakes the event loop, which arms the timer there. The queue's lock is
    // what orders the worker's writes before the loop's reads, visibly also
    // to a thread checker that cannot see inside Qt's own event queue.
    {
      std::lock_guard lock(posted_mutex_);
      posted_.emplace_back(delay_ms, std::move(guarded));
    }
    wake_loop();
  }
  return id;
}

void App::wake_loop() {
  QEvent* wake = nullptr;
  {
    std::lock_guard lock(posted_mutex_);
    wake = new QEvent(QEvent::User);  // made under the lock the loop takes before Qt deletes it
  }
  QCoreApplication::postEvent(post_box_, wake);
}

void App::start_worker(const char* name, std::function<void()> body) {
  std::lock_guard lock(workers_mutex_);
  // Reap the workers that ended.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  auto worker = std::make_unique<Worker>();
  Worker* raw = worker.get();
  std::string thread_name = name;
  auto logger = logger_;
  worker->thread = std::thread([raw, body = std::move(body), thread_name, logger] {
    pthread_setname_np(pthread_self(), thread_name.substr(0, 15).c_str());
    try {
      body();
    } catch (const foundation::StopRequested&) {
      // The engine it worked for stops: no failure.
    } catch (const std::exception& error) {
      logger->error("Worker {} failed: {}", thread_name, error.what());
    } catch (...) {
      logger->error("Worker {} failed", thread_name);
    }
    raw->done = true;
  });
  workers_.push_back(std::move(worker));
}

void App::wait_for_workers(int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    bool running = false;
    {
      std::lock_guard lock(workers_mutex_);
      for (auto& worker : workers_) running = running || !worker->done;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (!running) {
      // The last results may start a worker of their own (an update gate's
      // download, a save's apply); then the wait goes on.
      QCoreApplication::processEvents();
      std::lock_guard lock(workers_mutex_);
      for (auto& worker : workers_) running = running || !worker->done;
      if (!running) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

QLabel* App::bind(const std::string& key, QLabel* out) {
  labels_[key] = out;
  auto it = vars_.find(key);
  out->setText(q(it != vars_.end() ? it->second : "-"));
  return out;
}

void App::set_var(const std::string& key, const std::string& value) {
  show_var(key, key == "message" ? message_line_.status(value) : value);
}

// The message box sits at the foot of the page: a control's error is brought
// into view so it is read without scrolling.
void App::set_error_message(const std::string& text) {
  show_var("message", message_line_.error(text));
  // The whole box, so the lines under the error are read too.
  error_in_view_ = true;
  reveal_message_box();
}

void App::reveal_message_box() {
  auto it = labels_.find("message");
  if (!page_scroll_ || it == labels_.end()) return;
  QWidget* box = it->second->parentWidget() ? it->second->parentWidget() : it->second;
  // The box grows with the new text only once the page is laid out again.
  if (QWidget* page = page_scroll_->widget(); page && page->layout()) page->layout()->activate();
  page_scroll_->ensureWidgetVisible(box, 0, 10);
}

void App::keep_message_box_in_view(QWidget* box) {
  // Panels above the box change height as passes arrive (another layout of the
  // decision card, a longer line): a held error's box follows once the page
  // has settled, until the user scrolls or the error gives way.
  new GeometryWatch(box, [this] {
    if (!error_in_view_ || reveal_queued_) return;
    reveal_queued_ = true;
    safe_after(0, [this] {
      reveal_queued_ = false;
      error_in_view_ = error_in_view_ && message_line_.holding_error();
      if (error_in_view_) reveal_message_box();
    });
  });
}

std::string App::control_failed(const char* area, const std::exception_ptr& failure, const char* log_line) {
  const std::string text = explain_error(failure, area, foundation::ErrorFollowUp::kOneOff);
  if (log_line) {
    logger_->error("{}: {}", log_line, text);
  } else {
    logger_->error("Control failed area={} error={}", area, text);
  }
  set_error_message(text);
  return text;
}

void App::user_acted() { show_var("message", message_line_.user_action()); }

void App::show_var(const std::string& key, const std::string& value) {
  auto& slot = vars_[key];
  if (slot == value) return;  // an unchanged text costs no relayout
  slot = value;
  auto it = labels_.find(key);
  if (it != labels_.end()) writes_.text(it->second, q(value));
}

std::string App::var(const std::string& key) const {
  auto it = vars_.find(key);
  return it != vars_.end() ? it->second : "";
}

// ---- Close, hide, show ----

void App::closeEvent(QCloseEvent* event) {
  if (exited_) {
    event->accept();
    return;
  }
  event->ignore();
  confirm_window_close();
}

void App::confirm_window_close() {
  if (closing_) return;  // the exit under way closes the window itself
  if (update_busy_) {
    show_box(BoxKind::information, this, "正在更新", "新版本正在下载或安装，请等待完成后再关闭软件。");
    return;
  }
  if (!available_update_.is_null()) {
    const std::string version = foundation::to_text(field(available_update_, "version"));
    if (show_box(BoxKind::question, this, "发现新版本",
                 fmt::format("发现新版本 {}，是否现在下载并安装？\n\n选择“否”将继续显示关闭选项。", version))) {
      // A refused update goes on to the close choices once its check answered.
      if (open_update(true, [this] { show_close_dialog(); })) return;
    }
  }
  show_close_dialog();
}

namespace {

// The exchange the active engine trades on as the texts name it; empty on MT5.
std::string active_venue_name(const ModeRouter& router, const foundation::Config& cfg,
                              const venues::ExchangeAccountStore& accounts, spdlog::logger& logger) {
  const ActiveEngine kind = router.controller();
  if (kind != ActiveEngine::exchange && kind != ActiveEngine::martingale_exchange) return "";
  const std::string id = foundation::trim(kind == ActiveEngine::exchange ? cfg.pure_ai_exchange_account_id
                                                                         : cfg.martingale_exchange_account_id);
  try {
    for (const venues::ExchangeAccount& account : accounts.list()) {
      if (account.account_id == id) return venue_display_name(account.exchange);
    }
  } catch (const std::exception& error) {
    logger.warn("Exchange accounts unreadable for the close dialog: {}", error.what());
  }
  return "交易所";
}

}  // namespace

void App::show_close_dialog() {
  if (closing_) return;
  if (close_dialog_) {
    close_dialog_->raise();
    return;
  }
  auto* dialog = new QDialog(this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle("关闭 Quorvantis");
  dialog->setModal(true);
  dialog->setStyleSheet("QDialog { background: #07111f; }");
  auto* column = new QVBoxLayout(dialog);
  column->setContentsMargins(20, 20, 20, 20);
  column->addWidget(label("请选择关闭窗口后的操作：", "color: #edf4ff; font-size: 11pt; font-weight: bold;"));
  column->addWidget(label(q(close_dialog_note(active_venue_name(*router_, *config_->snapshot(), *account_store_, *logger_))),
                          "color: #b45309;"));
  column->addSpacing(12);
  auto* row = new QHBoxLayout;
  auto* exit_button = new RoundedButton(dialog, "完全退出", [this] { exit_application(); }, "#b83b52", "#cf4b63",
                                        "#eef5ff", theme::kBackground, 110);
  auto* hide_button = new RoundedButton(dialog, "最小化到后台", [this] { minimize_to_background(); }, "#172a43",
                                        "#234566", "#eef5ff", theme::kBackground, 128);
  auto* cancel = new RoundedButton(dialog, "取消", [dialog] { dialog->reject(); }, "#172a43", "#234566", "#eef5ff",
                                   theme::kBackground, 92);
  row->addWidget(exit_button);
  row->addSpacing(8);
  row->addWidget(hide_button);
  row->addStretch(1);
  row->addWidget(cancel);
  column->addLayout(row);
  dialog->adjustSize();
  dialog->setFixedSize(dialog->sizeHint());
  dialog->move(geometry().topLeft() + QPoint(std::max(0, (width() - dialog->width()) / 2),
                                             std::max(0, (height() - dialog->height()) / 2)));
  close_dialog_ = dialog;
  dialog->open();
}

void App::exit_application() {
  if (closing_) return;
  closing_ = true;
  if (close_dialog_) close_dialog_->close();
  logger_->info("Quorvantis application exited from window close dialog");
  stop_engines_then_close();
}

// An engine's loop may sit in a venue call for the length of its time-out:
// the engines stop on a worker, and the window answers meanwhile, saying that
// it is closing. Nothing else runs on it any more (closing_).
void App::stop_engines_then_close() {
  telegram_commands_.close();
  if (bot_) bot_->stop();
  if (exit_worker_.joinable() || exited_) return;
  setWindowTitle("Quorvantis - 正在退出…");
  show_var("message", "正在退出：正在停止各模式引擎，请稍候…");
  EngineSet* engines = engines_.get();
  auto logger = logger_;
  // `this` is safe here: the window's destructor joins this thread first.
  exit_worker_ = std::thread([this, engines, logger] {
    pthread_setname_np(pthread_self(), "exit-stop");
    try {
      engines->stop_all();
      logger->info("Engines stopped for exit");
    } catch (const std::exception& error) {
      logger->error("Stopping the engines failed: {}", error.what());
    }
    engines_stopped_ = true;
    wake_loop();
  });
}

void App::finish_exit() {
  if (exited_) return;
  if (exit_worker_.joinable()) exit_worker_.join();  // at its end: it raised the flag last
  exited_ = true;
  close();
}

void App::minimize_to_background() {
  if (close_dialog_) close_dialog_->close();
  hide();  // engines, timers and workers keep running
}

void App::poll_show_event() {
  if (closing_) return;
  if (options_.show_request && options_.show_request()) {
    if (isHidden()) show();
    if (isMinimized()) showNormal();
    raise();
    activateWindow();
  }
  safe_after(500, [this] { poll_show_event(); });
}

void App::notify_staged_bridge_update() {
  const auto cfg = config_->snapshot();
  bool online = false;
  try {
    online = bridge_->read_state().online;
  } catch (const std::exception&) {
  }
  std::string text = "Quorvantis已自动把新版桥接文件安装到：\n" + (cfg->mt5_data_dir / "MQL5" / "Services").string() + "\n\n";
  if (online) {
    text += "检测到旧桥接服务仍在运行，因此磁盘上的新版文件需要重启服务后才会生效。\n\n"
            "请先确认账户空仓且无挂单，再在MT5导航器的“服务”中停止并重新启动 PelloravineBridge；也可以安全关闭后重新打开MT5。";
  } else {
    text += "当前桥接服务未运行。打开MT5后，请在导航器的“服务”中启动 PelloravineBridge；无需再次点击“安装桥接程序”。";
  }
  show_box(BoxKind::information, this, "新版桥接程序已自动安装", text);
}

void App::open_guide(bool first_run) {
  if (guide_) {
    guide_->raise();
    return;
  }
  auto* guide = new GuideWindow(this, options_.root, first_run, mt5_programs_folder(options_.install_root));
  guide->setAttribute(Qt::WA_DeleteOnClose);
  guide_ = guide;
  guide->open();
}

// ---- Updates ----

void App::set_available_update(const Json& manifest) {
  available_update_ = manifest;
  static_cast<Dot*>(update_dot_)->set_colours("#ef5268", "#ff8a9a");
  version_button_->set_text(q("v" + current_app_version_ + " · 新版"));
}

void App::check_update_once() {
  if (update_busy_) return;
  const std::string server = config_->snapshot()->update_base_url;
  if (server.empty()) return;
  update_busy_ = true;
  update_check_ = UpdateCheck::Unanswered;
  start_worker("update-check", [this, server] {
    Json manifest;
    try {
      UpdaterEnv env{foundation::make_http_client(), clock_, fs::temp_directory_path(), options_.update_public_key};
      manifest = fetch_manifest(env, server);
    } catch (const std::exception& error) {
      logger_->info("Update check unavailable: {}", error.what());
    }
    if (!safe_after(0, [this, manifest] {
          update_busy_ = false;
          if (manifest.is_object()) update_check_ = UpdateCheck::Answered;
          if (manifest.is_object() &&
              version_key(foundation::to_text(field(manifest, "version"))) > version_key(current_app_version_)) {
            set_available_update(manifest);
          }
        })) {
      update_busy_ = false;
    }
  });
}

namespace {
constexpr const char* kUpdateRefusal = "请先关闭智能交易，并确认当前交易端的仓位和挂单都已处理，再安装更新。";
}  // namespace

// What the engines and their last reads say, without asking a venue.
std::string App::update_refusal_known() {
  const RouterEngines e = engines_->wiring(bridge_);
  if (e.martingale->smart_enabled() || e.martingale_exchange->smart_enabled() || e.pure_ai->enabled() ||
      e.exchange->enabled() || e.hybrid->enabled()) {
    return kUpdateRefusal;
  }
  if (e.exchange->has_client()) {
    const Json status = e.exchange->status();
    const Json& positions = field(status, "cached_positions");
    const Json& orders = field(status, "cached_orders");
    if ((positions.is_array() && !positions.empty()) || (orders.is_array() && !orders.empty())) return kUpdateRefusal;
  }
  return "";
}

// The active mode's own positions and orders by a fresh read: a worker's call.
std::string App::update_refusal() {
  if (std::string known = update_refusal_known(); !known.empty()) return known;
  try {
    const OwnedCounts owned = router_->active_owned_activity();
    if (owned.positions > 0 || owned.orders > 0) return kUpdateRefusal;
  } catch (const std::exception&) {
    const venues::AccountState cached = bridge_->read_state();
    if (cached.online && (cached.positions > 0 || cached.orders > 0)) return kUpdateRefusal;
  }
  return "";
}

bool App::open_update(bool skip_confirmation, std::function<void()> refused) {
  if (available_update_.is_null()) {
    show_box(BoxKind::information, this, "版本信息", version_info_text(current_app_version_, update_check_));
    return false;
  }
  if (update_busy_ || update_checking_) return false;
  if (const std::string refusal = update_refusal_known(); !refusal.empty()) {
    show_box(BoxKind::warning, this, "暂不能更新", refusal);
    return false;
  }
  // The venue's answer comes on a worker; the button says it is checking.
  update_checking_ = true;
  version_button_->set_text("正在核对交易所持仓…");
  start_worker("update-gate", [this, skip_confirmation, refused = std::move(refused)] {
    std::string refusal;
    try {
      refusal = update_refusal();
    } catch (const std::exception& error) {
      refusal = error.what();
    }
    if (!safe_after(0, [this, skip_confirmation, refused, refusal] {
          update_checking_ = false;
          version_button_->set_text(q("v" + current_app_version_ + " · 新版"));
          if (!refusal.empty()) {
            show_box(BoxKind::warning, this, "暂不能更新", refusal);
            if (refused) refused();
            return;
          }
          start_update_download(skip_confirmation);
        })) {
      update_checking_ = false;
    }
  });
  return true;
}

void App::start_update_download(bool skip_confirmation) {
  if (available_update_.is_null() || update_busy_) return;
  const std::string version = foundation::to_text(field(available_update_, "version"));
  if (!skip_confirmation &&
      !show_box(BoxKind::question, this, "发现新版本",
                fmt::format("当前版本：{}\n最新版本：{}\n\n是否下载并安装更新？", current_app_version_, version))) {
    return;
  }
  version_button_->set_text("正在下载…");
  update_busy_ = true;
  const Json manifest = available_update_;
  start_worker("update-download", [this, manifest, version] {
    std::optional<fs::path> path;
    std::string failure;
    try {
      UpdaterEnv env{foundation::make_http_client(), clock_, fs::temp_directory_path(), options_.update_public_key};
      path = download_verified(env, manifest);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    safe_after(0, [this, path, failure, version] {
      auto fail = [this](const std::string& text) {
        update_busy_ = false;
        version_button_->set_text(q("v" + current_app_version_ + " · 新版"));
        show_box(BoxKind::error, this, "更新失败", text);
      };
      if (!path) return fail(failure);
      try {
        launch_installer(*path, options_.start_installer);
      } catch (const std::exception& error) {
        return fail(error.what());
      }
      logger_->info("Verified update installer launched version={}", version);
      closing_ = true;
      stop_engines_then_close();
    });
  });
}

int run_app() {
  auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!application) {
    // Without a display the start checks its settings and says why no window opened.
    foundation::Config config;
    try {
      config = foundation::Config::load();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s\n", explain_error(error, "启动", foundation::ErrorFollowUp::kOneOff).c_str());
      return 1;
    }
    std::printf("%s\n", fmt::format("已加载设置: {} (交易品种 {}, 交易员平台 {}, 马丁平台 {}, 仅分析 {})",
                                    (foundation::ROOT() / "config.json").string(), config.trading_symbol,
                                    config.pure_ai_venue, config.martingale_venue, config.analysis_only ? "是" : "否")
                            .c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "未检测到图形显示（DISPLAY），窗口未打开\n");
    return 0;
  }
  theme::apply(*application);
  AppOptions options;
  options.root = foundation::ROOT();
  options.install_root = foundation::INSTALL_ROOT();
  options.show_request = take_show_request;
  App window(std::move(options));
  window.show();
  return application->exec();
}

}  // namespace qv::shell
