#include "shell/app.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDialog>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QScrollArea>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "foundation/error_details.h"
#include "foundation/errors.h"
#include "foundation/http_client.h"
#include "foundation/logging_setup.h"
#include "foundation/platform.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "operator/chart.h"
#include "hybrid/hybrid_frequency.h"
#include "operator/assistant_window.h"
#include "shell/app_assistant.h"
#include "shell/app_files.h"
#include "shell/app_wiring.h"
#include "shell/dialogs.h"
#include "shell/onboarding.h"
#include "shell/single_instance.h"
#include "shell/theme.h"
#include "shell/updater.h"
#include "shell/widgets.h"
#include "venues/exchange_accounts.h"
#include "venues/mt5_bridge.h"

namespace qv::shell {

namespace fs = std::filesystem;
using foundation::explain_error;
using foundation::field;

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

QLabel* label(const QString& text, const QString& css = {}) {
  auto* out = new QLabel(text);
  if (!css.isEmpty()) out->setStyleSheet(css);
  return out;
}

// A wrapped text whose row grows to the lines it needs at its own width.
QLabel* wrapped_label(const QString& css = {}) {
  auto* out = new WrappedLabel("-");
  if (!css.isEmpty()) out->setStyleSheet(css);
  return out;
}

// The update dot: one circle whose colour the updater changes.
class Dot : public QWidget {
 public:
  explicit Dot(QWidget* parent) : QWidget(parent) { setFixedSize(12, 12); }
  void set_colours(const QString& fill, const QString& outline) {
    fill_ = fill;
    outline_ = outline;
    update();
  }
  QString fill() const { return fill_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), QColor(theme::kBackground));
    painter.setPen(QColor(outline_));
    painter.setBrush(QColor(fill_));
    painter.drawEllipse(QRectF(2, 2, 8, 8));
  }

 private:
  QString fill_ = "#52657d";
  QString outline_ = "#52657d";
};

class MailboxReader : public AccountReader {
 public:
  explicit MailboxReader(venues::Mt5Bridge& bridge) : bridge_(bridge) {}
  venues::AccountState read_fresh_state() override { return bridge_.read_fresh_state(); }
  venues::AccountState read_state() override { return bridge_.read_state(); }

 private:
  venues::Mt5Bridge& bridge_;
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

// The refusal's own text.
std::string what_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "未知错误";
  }
}

bool engine_on(const Json& state) {
  return foundation::is_json_true(field(state, "smart_enabled")) || foundation::is_json_true(field(state, "enabled"));
}

}  // namespace

struct App::Worker {
  std::thread thread;
  std::atomic<bool> done{false};
};

App::App(AppOptions options)
    : options_(std::move(options)), clock_(options_.clock ? options_.clock : &foundation::system_clock()) {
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
    // From a worker: post to the event loop, which arms the timer there.
    QMetaObject::invokeMethod(
        this,
        [this, delay_ms, guarded] {
          if (!closing_) QTimer::singleShot(delay_ms, this, guarded);
        },
        Qt::QueuedConnection);
  }
  return id;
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
      QCoreApplication::processEvents();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// ---- Layout ----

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
  auto it = labels_.find("message");
  if (page_scroll_ && it != labels_.end()) page_scroll_->ensureWidgetVisible(it->second, 0, 40);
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
  if (it != labels_.end()) it->second->setText(q(value));
}

std::string App::var(const std::string& key) const {
  auto it = vars_.find(key);
  return it != vars_.end() ? it->second : "";
}

void App::build() {
  auto* scroll = new QScrollArea(this);
  page_scroll_ = scroll;
  scroll->setWidgetResizable(true);  // the page always takes the view's width
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  auto* page = new QWidget;
  theme::set_style(page, "TFrame");
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(0);
  layout->addWidget(build_top_bar());
  layout->addSpacing(2);
  const auto cfg = config_->snapshot();
  std::string subtitle = "四AI协同智能交易 | 分析 · 控制 · 复盘 · 安全退出";
  if (cfg->demo_curve_enabled) subtitle += " | 当前使用演示曲线";
  auto* sub = label(q(subtitle));
  sub->setObjectName("subtitle");
  theme::set_style(sub, "Muted.TLabel");
  layout->addWidget(sub);
  layout->addSpacing(14);
  layout->addWidget(build_controls());
  layout->addSpacing(12);
  layout->addWidget(build_card());
  layout->addSpacing(12);
  layout->addWidget(build_status());
  layout->addSpacing(14);
  layout->addWidget(build_curve(), 1);
  layout->addSpacing(10);
  layout->addWidget(build_ai_cards());
  layout->addSpacing(12);
  layout->addWidget(build_messages());
  scroll->setWidget(page);
  setCentralWidget(scroll);
}

QWidget* App::build_top_bar() {
  auto* bar = new QWidget;
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  auto* name = label("Quorvantis", "color: #5b9cff;");
  theme::set_style(name, "Title.TLabel");
  row->addWidget(name);
  row->addSpacing(28);
  mode_switch_ = new TradingModeSwitch(bar, router_->active_mode(),
                                       [this](const std::string& mode) { toggle_trading_mode(mode); }, theme::kBackground);
  row->addWidget(mode_switch_);
  row->addStretch(1);
  update_dot_ = new Dot(bar);
  row->addWidget(update_dot_);
  version_button_ = new RoundedButton(bar, q("v" + current_app_version_), [this] { open_update(false); }, "#172a43",
                                      "#234566", "#eef5ff", theme::kBackground, 116);
  row->addSpacing(4);
  row->addWidget(version_button_);
  row->addSpacing(8);
  assistant_button_ = new AnimatedAssistantButton(bar, [this] { chat_->open(this); },
                                                  theme::kBackground);
  row->addWidget(assistant_button_);
  row->addSpacing(14);
  const ButtonLook look = analysis_only_button_look(config_->snapshot()->analysis_only);
  analysis_only_button_ = new RoundedButton(bar, q(look.text), [this] { toggle_analysis_only(); }, q(look.normal),
                                            "#159486", "#eef5ff", theme::kBackground, 132);
  analysis_only_button_->set_colours(q(look.normal), q(look.hover));
  row->addWidget(analysis_only_button_);
  row->addSpacing(8);
  row->addWidget(new RoundedButton(bar, "设置", [this] { open_settings(); }, "#172a43",
                                   "#234566", "#eef5ff", theme::kBackground, 92));
  row->addSpacing(8);
  row->addWidget(new RoundedButton(bar, "帮助", [this] { open_guide(false); }, "#172a43", "#234566", "#eef5ff",
                                   theme::kBackground, 92));
  return bar;
}

QWidget* App::build_controls() {
  auto* box = new QWidget;
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  auto panel = [](const QString& title, QHBoxLayout*& buttons) {
    auto* frame = new QFrame;
    theme::set_style(frame, "Panel.TFrame");
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(14, 14, 14, 14);
    column->addWidget(label(title, "color: #d8e6f7; font-size: 11pt; font-weight: bold; background: #0d1b2e;"));
    column->addSpacing(10);
    buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    column->addLayout(buttons);
    return frame;
  };
  QHBoxLayout* trade = nullptr;
  QHBoxLayout* view = nullptr;
  QFrame* left = panel("交易控制", trade);
  QFrame* right = panel("查看与资料", view);
  const char* panel_bg = theme::kPanel;
  smart_trade_button_ = new RoundedButton(left, "开启智能交易", [this] { toggle_smart_trading(); }, "#2563eb",
                                          "#3b82f6", "#eef5ff", panel_bg, 150);
  trade->addWidget(smart_trade_button_);
  trade->addWidget(new RoundedButton(left, "连接 / 打开交易端", [this] { open_current_venue(); }, "#172a43",
                                     "#234566", "#eef5ff", panel_bg, 148));
  trade->addWidget(new RoundedButton(left, "安全退出交易端", [this] { request_safe_exit(); }, "#172a43", "#234566",
                                     "#eef5ff", panel_bg, 138));
  trade->addWidget(new RoundedButton(left, "清除界面状态", [this] { clear_runtime_display(); }, "#172a43",
                                     "#234566", "#eef5ff", panel_bg, 126));
  trade->addStretch(1);
  view->addWidget(new RoundedButton(right, "四AI日志", [this] { ai_views_->toggle_log_window(); },
                                    "#13263d", "#1e3a58", "#eef5ff", panel_bg, 122));
  view->addWidget(new RoundedButton(right, "共享知识库", [this] {
    const fs::path folder = options_.root / "shared_knowledge";
    std::error_code error;
    fs::create_directories(folder, error);
    options_.open_folder(folder);
  }, "#13263d", "#1e3a58", "#eef5ff", panel_bg, 122));
  view->addWidget(new RoundedButton(right, "每日优化建议", [this] { open_daily_reviews(); }, "#13263d", "#1e3a58",
                                    "#eef5ff", panel_bg, 122));
  row->addWidget(left, 1);
  row->addWidget(right, 0);
  return box;
}

QWidget* App::build_card() {
  auto* group = new QGroupBox("预计决策");
  auto* column = new QVBoxLayout(group);
  column->setContentsMargins(12, 12, 12, 12);
  auto* header = new QHBoxLayout;
  header->addWidget(label("当前周期预计", "color: #8297b3; font-size: 9pt;"));
  header->addSpacing(12);
  expected_direction_label_ = bind("expected_direction", label("-", "color: #b8c7da; font-size: 16pt; font-weight: bold;"));
  header->addWidget(expected_direction_label_);
  header->addSpacing(24);
  header->addWidget(bind("expected_confidence", label("-", "color: #f4f8ff; font-size: 11pt; font-weight: bold;")));
  header->addSpacing(20);
  header->addStretch(1);
  header->addWidget(bind("expected_validity", label("-", "color: #8ca5c4; font-size: 9pt;")));
  column->addLayout(header);
  column->addSpacing(10);
  auto* cells = new QGridLayout;
  cells->setHorizontalSpacing(4);
  const char* titles[] = {"入场", "止盈", "止损", "盈亏比"};
  const char* keys[] = {"expected_entry", "expected_tp", "expected_sl", "expected_rr"};
  for (int i = 0; i < 4; ++i) {
    auto* cell = new QFrame;
    theme::set_style(cell, "Card.TFrame");
    auto* inner = new QVBoxLayout(cell);
    inner->setContentsMargins(10, 7, 10, 7);
    inner->setSpacing(3);
    auto* title = label(titles[i], "color: #8297b3; font-size: 9pt;");
    expected_value_title_labels_.push_back(title);
    inner->addWidget(title);
    inner->addWidget(bind(keys[i], label("-", "color: #f4f8ff; font-family: Consolas, 'DejaVu Sans Mono', 'Noto Sans Mono CJK SC'; font-size: 11pt; font-weight: bold;")));
    cells->addWidget(cell, 0, i);
    cells->setColumnStretch(i, 1);
  }
  column->addLayout(cells);
  column->addSpacing(8);
  expected_forecast_label_ = bind("expected_forecast", label("-", "color: #dbe8f8; font-size: 10pt; font-weight: bold;"));
  expected_forecast_label_->setWordWrap(true);
  expected_forecast_label_->setMaximumWidth(1080);
  column->addWidget(expected_forecast_label_);
  return group;
}

QWidget* App::build_status() {
  auto* group = new QGroupBox("当前状态");
  auto* grid = new QGridLayout(group);
  grid->setContentsMargins(14, 14, 14, 14);
  grid->setColumnMinimumWidth(0, 160);
  grid->setColumnMinimumWidth(2, 160);
  grid->setColumnMinimumWidth(1, 280);
  grid->setColumnMinimumWidth(3, 280);
  grid->setColumnStretch(1, 1);
  grid->setColumnStretch(3, 1);
  const QString label_css = "color: #8297b3; padding: 9px 8px 1px 16px;";
  const QString value_css = "color: #f4f8ff; font-size: 11pt; font-weight: bold; padding: 9px 32px 1px 0;";
  grid->addWidget(label("智能交易", label_css), 0, 0);
  smart_indicator_ = new SmartTradingIndicator(group, theme::kPanel);
  grid->addWidget(smart_indicator_, 0, 1);
  struct Field {
    const char* title;
    const char* key;
  };
  const Field fields[] = {{"执行场所", "mt5"},       {"连接状态", "bridge"},  {"交易频率", "profile"},
                          {"运行状态", "mode"},      {"当前浮盈亏", "pnl"},   {"已实现盈亏", "day_pnl"},
                          {"最大 Balance/Equity 差值", "max_gap"}, {"持仓 / 挂单", "counts"},
                          {"最近 AI 决策", "decision"}, {"授权截止", "until"}, {"下次分析", "next"}};
  int cell = 1;  // row 0 right half
  for (const Field& f : fields) {
    const int row = cell / 2, col = (cell % 2) * 2;
    auto* title = label(f.title, label_css);
    auto* value = bind(f.key, label("-", value_css));
    grid->addWidget(title, row, col);
    grid->addWidget(value, row, col + 1);
    status_field_widgets_[f.key] = {title, value};
    ++cell;
  }
  grid->setRowMinimumHeight(6, 4);
  auto* detail_title = label("交易计划 / 持仓详情", label_css);
  auto* detail = bind("trade_detail", wrapped_label("color: #f4f8ff; font-size: 10pt; font-weight: bold; padding-top: 12px;"));
  detail->setWordWrap(true);
  detail->setMaximumWidth(760);
  grid->addWidget(detail_title, 7, 0, Qt::AlignTop | Qt::AlignLeft);
  grid->addWidget(detail, 7, 1, 1, 3);
  auto* reason_title = label("当前原因", label_css);
  auto* reason = bind("trade_reason", wrapped_label("color: #dbe8f8; font-size: 10pt; padding-top: 7px; padding-bottom: 10px;"));
  reason->setWordWrap(true);
  reason->setMaximumWidth(760);
  grid->addWidget(reason_title, 8, 0, Qt::AlignTop | Qt::AlignLeft);
  grid->addWidget(reason, 8, 1, 1, 3);
  return group;
}

QWidget* App::build_curve() {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  auto* header = new QHBoxLayout;
  header->addWidget(label("Balance / Equity 曲线", "color: #b9c9df; font-size: 10pt; font-weight: bold;"));
  header->addStretch(1);
  curve_toggle_button_ = new RoundedButton(box, "收起曲线", [this] { toggle_curve(); }, "#172a43", "#234566",
                                           "#eef5ff", "#07111f", 96, 30);
  header->addWidget(curve_toggle_button_);
  column->addLayout(header);
  column->addSpacing(14);
  auto* frame = new QFrame;
  curve_frame_ = frame;
  theme::set_style(frame, "Panel.TFrame");
  auto* inner = new QVBoxLayout(frame);
  inner->setContentsMargins(10, 10, 10, 10);
  auto* tools = new QHBoxLayout;
  auto button = [&](const char* text, std::function<void()> command) {
    tools->addWidget(new RoundedButton(frame, text, std::move(command), "#172a43", "#234566", "#eef5ff", "#0d1b2e", 76, 30));
  };
  button("今日", [this] { set_curve_range("day"); });
  button("7日", [this] { set_curve_range("week"); });
  button("全部", [this] { set_curve_range("all"); });
  curve_date_button_ = new RoundedButton(frame, q(curve_date_caption_), [this] { open_curve_calendar(); }, "#172a43",
                                         "#234566", "#eef5ff", "#0d1b2e", 112, 30);
  tools->addWidget(curve_date_button_);
  button("清除历史", [this] { clear_curve(); });
  tools->addWidget(label("  蓝色 Balance   红色 Equity   鼠标悬停查看详细数据", "color: #91a4bf; background: #0d1b2e;"));
  tools->addStretch(1);
  inner->addLayout(tools);
  curve_status_label_ = label("等待账户数据", "color: #8297b3; background: #0d1b2e;");
  inner->addWidget(curve_status_label_);
  inner->addSpacing(5);
  curve_chart_ = new operator_views::CurveChart(frame);
  curve_chart_->setFixedHeight(300);
  inner->addWidget(curve_chart_);
  column->addWidget(frame, 1);
  mt5_curves_ = &curves_->startup();
  draw_curve();
  return box;
}

void App::draw_curve() { curve_chart_->set_points(curves_->shown().display_points(curve_range_)); }

void App::curve_changed() { curves_->publish(); }

void App::set_curve_status(const std::string& status) {
  if (curve_status_label_->text() != q(status)) curve_status_label_->setText(q(status));
}

QString App::curve_status() const { return curve_status_label_->text(); }
QString App::curve_date_caption() const { return q(curve_date_caption_); }
QDialog* App::curve_calendar() const { return curve_calendar_.data(); }

void App::show_curve_store(foundation::CurveStore& store, const std::string& status) {
  if (!curves_->show(store)) return;
  draw_curve();
  set_curve_status(status);
}

void App::set_curve_range(const std::string& range) {
  curve_range_ = range;
  if (!range.starts_with("date:")) curve_date_caption_ = "选择日期";
  if (curve_date_button_) curve_date_button_->set_text(q(curve_date_caption_));
  draw_curve();
  const foundation::CurveStore& store = curves_->shown();
  set_var("max_gap", fmt::format("{:.2f}", store.max_gap(curve_range_)));
  set_var("day_pnl", fmt::format("{:.2f}", store.range_pnl(curve_range_)));
}

void App::open_curve_calendar() {
  if (curve_calendar_) {
    curve_calendar_->raise();
    return;
  }
  auto* dialog = new QDialog(this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle("选择曲线日期");
  dialog->setStyleSheet("QDialog { background: #07111f; }");
  auto* column = new QVBoxLayout(dialog);
  column->setContentsMargins(12, 12, 12, 12);
  auto* header = new QHBoxLayout;
  auto* caption = label("", "color: #edf4ff; font-size: 10pt; font-weight: bold;");
  caption->setAlignment(Qt::AlignCenter);
  auto* grid_host = new QWidget(dialog);
  auto* grid = new QGridLayout(grid_host);
  grid->setSpacing(3);
  auto month = std::make_shared<std::pair<int, int>>(operator_views::calendar_start_month(curve_range_, now()));
  auto draw = std::make_shared<std::function<void()>>();
  *draw = [this, dialog, grid, caption, month] {
    while (QLayoutItem* item = grid->takeAt(0)) {
      delete item->widget();
      delete item;
    }
    caption->setText(q(operator_views::month_caption(month->first, month->second)));
    const char* heads[] = {"一", "二", "三", "四", "五", "六", "日"};
    for (int i = 0; i < 7; ++i) grid->addWidget(label(heads[i], "color: #8297b3;"), 0, i, Qt::AlignCenter);
    const operator_views::MonthGrid days = operator_views::month_grid(month->first, month->second);
    for (std::size_t week = 0; week < days.weeks.size(); ++week) {
      for (int weekday = 0; weekday < 7; ++weekday) {
        const int day = days.weeks[week][weekday];
        if (day == 0) continue;
        const std::string range = operator_views::curve_date_range(days.year, days.month, day);
        auto* cell = new RoundedButton(nullptr, QString::number(day), [this, dialog, range] {
          set_curve_range(range);
          curve_date_caption_ = range.substr(5);
          curve_date_button_->set_text(q(curve_date_caption_));
          dialog->close();
        }, "#172a43", "#234566", "#eef5ff", "#07111f", 40, 28);
        cell->setObjectName(q(range));
        grid->addWidget(cell, static_cast<int>(week) + 1, weekday);
      }
    }
  };
  auto step = [month, draw](int delta) {
    *month = operator_views::step_month(month->first, month->second, delta);
    (*draw)();
  };
  auto* back = new RoundedButton(dialog, "<", [step] { step(-1); }, "#172a43", "#234566", "#eef5ff", "#07111f", 36, 28);
  back->setObjectName("previous_month");
  auto* on = new RoundedButton(dialog, ">", [step] { step(1); }, "#172a43", "#234566", "#eef5ff", "#07111f", 36, 28);
  on->setObjectName("next_month");
  header->addWidget(back);
  header->addWidget(caption, 1);
  header->addWidget(on);
  column->addLayout(header);
  column->addWidget(grid_host);
  (*draw)();
  dialog->adjustSize();
  dialog->setFixedSize(dialog->sizeHint());
  curve_calendar_ = dialog;
  dialog->show();
}

void App::toggle_curve() {
  curve_visible_ = !curve_visible_;
  curve_frame_->setVisible(curve_visible_);
  if (curve_visible_) draw_curve();
  curve_toggle_button_->set_text(curve_visible_ ? "收起曲线" : "展开曲线");
}

void App::clear_curve() {
  try {
    const std::string message = operator_views::clear_curve(curves_->shown(), options_.root);
    curve_chart_->set_points({});
    curve_changed();
    set_message(message);
  } catch (const foundation::OsError& error) {
    set_message(std::string("曲线清除失败：") + error.what());
  }
}

QWidget* App::build_ai_cards() {
  // The cards panel carries its own "四AI最近状态" heading.
  auto* group = new QFrame;
  theme::set_style(group, "Panel.TFrame");
  auto* row = new QHBoxLayout(group);
  row->setContentsMargins(8, 8, 8, 8);
  row->addWidget(ai_views_->cards());
  return group;
}

QWidget* App::build_messages() {
  auto* group = new QGroupBox("系统消息");
  auto* column = new QVBoxLayout(group);
  column->setContentsMargins(10, 10, 10, 10);
  auto* message = bind("message", wrapped_label());
  message->setWordWrap(true);
  message->setMaximumWidth(950);
  column->addWidget(message);
  column->addSpacing(6);
  dry_label_ = label("", "color: #b45309;");
  column->addWidget(dry_label_);
  // The compiled MT5 programs come with an installation, never from this build.
  std::vector<std::string> missing;
  const fs::path programs = mt5_programs_folder(options_.install_root);
  for (const char* program : {kBridgeProgram, kExpertProgram}) {
    if (!fs::is_regular_file(programs / program)) missing.push_back(program);
  }
  if (!missing.empty()) {
    programs_label_ = label(q(fmt::format("未找到随软件提供的已编译MT5程序：{}（位置 {}）；桥接服务与示例EA无法自动安装。",
                                          foundation::join(missing, "、"), programs.string())),
                            "color: #b45309;");
    programs_label_->setWordWrap(true);
    column->addWidget(programs_label_);
  }
  return group;
}

QStringList App::card_titles() const {
  QStringList out;
  for (QLabel* title : expected_value_title_labels_) out << title->text();
  return out;
}

bool App::profile_visible() const {
  auto it = status_field_widgets_.find("profile");
  return it != status_field_widgets_.end() && !it->second.first->isHidden();
}

QString App::programs_notice() const { return programs_label_ ? programs_label_->text() : QString(); }

QDialog* App::close_dialog() const { return close_dialog_.data(); }
GuideWindow* App::guide() const { return static_cast<GuideWindow*>(guide_.data()); }

QString App::update_dot_colour() const { return static_cast<Dot*>(update_dot_)->fill(); }

void App::set_expected_layout(bool martingale) {
  const char* trader[] = {"入场", "止盈", "止损", "盈亏比"};
  const char* ladder[] = {"行情状态", "单边风险", "失效时间", "运行建议"};
  for (std::size_t i = 0; i < expected_value_title_labels_.size(); ++i) {
    const QString text = martingale ? ladder[i] : trader[i];
    if (expected_value_title_labels_[i]->text() != text) expected_value_title_labels_[i]->setText(text);
  }
}

operator_ui::AiRoleOutputs App::ai_outputs() const {
  operator_ui::AiRoleOutputs out;
  out.mode = router_->active_mode();
  // Trader engines keep their answers and role times under "last_ai"; the
  // martingale and hybrid engines under "ai".
  const bool trader = out.mode == kModeTrader;
  const Json& ai = field(last_state_, trader ? "last_ai" : "ai");
  out.ai1 = field(ai, "ai1");
  out.ai2 = field(ai, "ai2");
  out.ai4 = field(ai, "ai4");
  if (trader && field(last_state_, "last_ai_times").is_object()) out.times = field(last_state_, "last_ai_times");
  return out;
}

operator_ui::AiSnapshotPlan App::ai_snapshot_plan() {
  const ActiveEngine engine = router_->controller();
  if (auto plan = engines_->ai_snapshot_plan(engine)) return *plan;
  switch (engine) {
    case ActiveEngine::pure_ai:
    case ActiveEngine::exchange:
      return operator_ui::AiSnapshotPlan::trader(engines_->trader_daily_dir(engine == ActiveEngine::exchange).parent_path());
    case ActiveEngine::hybrid:
      return operator_ui::AiSnapshotPlan::hybrid(std::nullopt);
    case ActiveEngine::martingale:
    case ActiveEngine::martingale_exchange:
      break;
  }
  operator_ui::AiSnapshotPlan plan;  // an engine without role folders: the cards show no time
  plan.mode = kModeMartingale;
  return plan;
}

// The cards, and the day forecast as the status panel and the decision card show it.
void App::show_ai_views() {
  ai_views_->refresh();
  if (!ai_views_->day_direction().empty()) set_var("day_direction", ai_views_->day_direction());
  if (!ai_views_->expected_forecast().empty()) {
    set_var("expected_forecast", ai_views_->expected_forecast());
    const QString css = q(fmt::format("color: {}; font-size: 10pt; font-weight: bold;", ai_views_->forecast_colour()));
    if (expected_forecast_label_->styleSheet() != css) expected_forecast_label_->setStyleSheet(css);
  }
}

void App::sync_smart_trade_button(bool enabled) {
  if (!smart_trade_button_) return;
  const ButtonLook look = smart_trade_button_look(enabled);
  smart_trade_button_->set_text(q(look.text));
  smart_trade_button_->set_colours(q(look.normal), q(look.hover));
}

// ---- Status refresh ----

void App::show_pass(const PassView& view) {
  smart_indicator_->set_enabled(view.smart_on);
  sync_smart_trade_button(view.smart_on);
  for (const auto& [key, value] : view.vars) set_var(key, value);
  set_expected_layout(view.card.martingale_layout);
  const QString direction_css = q(fmt::format("color: {}; font-size: 16pt; font-weight: bold;", view.card.direction_colour));
  if (expected_direction_label_->styleSheet() != direction_css) expected_direction_label_->setStyleSheet(direction_css);
  const QString forecast_css = q(fmt::format("color: {}; font-size: 10pt; font-weight: bold;", view.card.forecast_colour));
  if (expected_forecast_label_->styleSheet() != forecast_css) expected_forecast_label_->setStyleSheet(forecast_css);
  if (view.dry_line && dry_label_->text() != q(*view.dry_line)) dry_label_->setText(q(*view.dry_line));
}

Json App::bridge_account() {
  try {
    return bridge_->read_state().to_json();
  } catch (const std::exception&) {
    return Json();
  }
}

void App::schedule_controller_refresh() {
  if (closing_ || controller_refresh_busy_.exchange(true)) return;
  ModeRouter* router = router_.get();
  start_worker("controller-background-refresh", [this, router] {
    try {
      router->refresh();
      std::lock_guard lock(background_error_mutex_);
      background_error_.reset();
    } catch (const std::exception& error) {
      const std::string text = explain_error(error, "后台状态刷新");
      logger_->error("Controller background refresh failed: {}", text);
      std::lock_guard lock(background_error_mutex_);
      background_error_ = text;
    }
    controller_refresh_busy_ = false;
  });
}

void App::schedule_exchange_martingale_refresh() {
  if (closing_ || exchange_martingale_refresh_busy_.exchange(true)) return;
  ModeRouter* router = router_.get();
  start_worker("exchange-martingale-refresh", [this, router] {
    try {
      router->refresh();
      std::lock_guard lock(background_error_mutex_);
      background_error_.reset();
    } catch (const std::exception& error) {
      const std::string text = explain_error(error, "交易所马丁后台刷新");
      logger_->error("Exchange martingale refresh failed: {}", text);
      std::lock_guard lock(background_error_mutex_);
      background_error_ = text;
    }
    exchange_martingale_refresh_busy_ = false;
  });
}

foundation::CurveStore* App::select_mt5_curve(const char* mode, const Json& account) {
  const auto cfg = config_->snapshot();
  const std::string profile =
      std::string_view(mode) == "hybrid" ? hybrid::normalize_hybrid_frequency(Json(cfg->hybrid_trade_frequency)) : "";
  return curves_->select_mt5(mode, account, cfg->trading_symbol, cfg->demo_curve_enabled, profile);
}

static std::string mt5_curve_status(const foundation::Config& cfg, const char* mode, const foundation::CurveStore& store) {
  std::string login = store.account_identity();
  if (const auto bar = login.find('|'); bar != std::string::npos) login = login.substr(bar + 1);
  if (store.demo_mode() || login.empty()) return operator_views::curve_mode_name(mode) + "曲线 · " + cfg.trading_symbol;
  return operator_views::curve_mode_name(mode) + "独立曲线 · " + cfg.trading_symbol + " · " + login;
}

void App::mt5_curve_step(const char* mode, const Json& account, const std::string& currency, bool martingale) {
  const auto cfg = config_->snapshot();
  if (foundation::CurveStore* selected = select_mt5_curve(mode, account)) mt5_curves_ = selected;
  if (cfg->demo_curve_enabled) mt5_curves_ = &curves_->startup();
  show_curve_store(*mt5_curves_, mt5_curve_status(*cfg, mode, *mt5_curves_));
  if (now() - last_curve_refresh_ < static_cast<double>(cfg->curve_refresh_seconds)) return;
  foundation::CurveStore& store = curves_->shown();
  bool changed = account.is_object() && store.append_account(account);
  changed = store.refresh(curve_range_) || changed;
  if (changed || !curve_chart_->has_points()) draw_curve();
  if (changed) {
    curves_->compact_if_large(store);
    curve_changed();
  }
  set_var("day_pnl", fmt::format("{:.2f} {}", store.range_pnl(curve_range_), currency));
  set_var("max_gap", fmt::format("{:.2f} {}", store.max_gap(curve_range_), currency));
  if (martingale) {
    const auto points = store.selected(curve_range_);
    std::string status;
    if (!points.empty()) {
      status = fmt::format("数据点 {} · 最后更新 {} · 本机账户记录", points.size(),
                           foundation::format_local_time(points.back().time, "%Y-%m-%d %H:%M:%S"));
    } else if (account.is_object() && foundation::is_json_true(field(account, "online"))) {
      status = "桥接在线，正在建立首个曲线数据点";
    } else {
      status = "等待桥接上线后记录 Balance / Equity";
    }
    set_curve_status(status);
  }
  last_curve_refresh_ = now();
}

void App::hybrid_curve_step(const Json& account, const std::string& currency_in) {
  const auto cfg = config_->snapshot();
  foundation::CurveStore* store = select_mt5_curve("hybrid", account);
  if (store) {
    hybrid_curves_ = store;
    hybrid_curve_key_ = store->account_identity();
  }
  if (!store && cfg->demo_curve_enabled) store = mt5_curves_ ? mt5_curves_ : &curves_->startup();
  if (!store && hybrid_curves_) {
    // A remembered store of another account is not shown for this one.
    const std::string identity = account.is_object()
                                     ? foundation::curve_account_identity(foundation::to_trimmed_text(field(account, "server")),
                                                                          foundation::to_trimmed_text(field(account, "login")))
                                     : "";
    if (identity.empty() || hybrid_curve_key_.empty() || identity == hybrid_curve_key_) store = hybrid_curves_;
  }
  if (!store) {
    set_var("max_gap", "等待MT5账户曲线");
    set_curve_status("混合模式账户曲线等待MT5账户身份同步");
    return;
  }
  const bool made_current = curves_->show(*store);
  if (made_current) draw_curve();
  const bool due = made_current || store->path().string() != hybrid_curve_refresh_path_ ||
                   now() - hybrid_curve_refresh_at_ >= std::max<double>(1, static_cast<double>(cfg->curve_refresh_seconds));
  if (!due) return;
  const bool online = account.is_object() && foundation::is_json_true(field(account, "online"));
  bool changed = online && store->append_account(account);
  changed = store->refresh(curve_range_) || changed;
  if (changed || !curve_chart_->has_points()) draw_curve();
  if (changed) {
    curves_->compact_if_large(*store);
    curve_changed();
  }
  hybrid_curve_refresh_at_ = now();
  hybrid_curve_refresh_path_ = store->path().string();
  std::string currency = currency_in.empty() ? cfg->account_currency : currency_in;
  if (currency.empty()) currency = "-";
  set_var("max_gap", fmt::format("{:.2f} {}（账户）", store->max_gap(curve_range_), currency));
  const auto points = store->selected(curve_range_);
  if (!points.empty()) {
    std::string login = foundation::to_trimmed_text(field(account, "login"));
    if (login.empty()) login = "已保存账户";
    bool unattributed = false;
    for (const auto& point : points) {
      unattributed = unattributed || point.attribution_status.empty() || point.attribution_status == "unattributed";
    }
    set_curve_status(fmt::format("混合模式账户曲线 · {} · {} · 数据点 {} · Balance/Equity为MT5账户数据；{}", cfg->trading_symbol,
                                 login, points.size(),
                                 unattributed ? "当前变化来源未归因（MT5尚未提供成交/入金/费用流水）；不等同于混合策略收益"
                                              : "余额变化已按MT5流水归因"));
  } else if (online) {
    set_curve_status("混合模式账户曲线正在建立首个MT5 Balance / Equity数据点");
  } else {
    set_curve_status("混合模式账户曲线已保留本机历史；等待MT5桥接上线");
  }
}

void App::exchange_trader_curve_step(const Json& state) {
  const std::string id = foundation::to_trimmed_text(field(state, "account_id"));
  if (id.empty()) return;
  const auto cfg = config_->snapshot();
  std::string symbol = foundation::to_trimmed_text(field(state, "symbol"));
  if (symbol.empty()) symbol = cfg->pure_ai_exchange_symbol;
  std::string currency = foundation::ascii_upper(foundation::to_trimmed_text(field(state, "settlement_currency")));
  if (currency.empty()) currency = "USDT";
  foundation::CurveStore& store = curves_->exchange_trader(id, symbol, currency);
  show_curve_store(store, "交易所独立曲线 · " + id.substr(0, 8) + " · " + currency + " · " + symbol);
  const Json& cached = field(state, "cached_balance");
  const auto balance = foundation::read_finite(field(cached, "balance"));
  const auto equity = foundation::read_finite(field(cached, "equity"));
  std::string sample_currency = foundation::ascii_upper(foundation::to_trimmed_text(field(cached, "currency")));
  if (sample_currency.empty()) sample_currency = currency;
  bool changed = balance && store.append_values(*balance, equity.value_or(*balance), id, sample_currency);
  changed = store.refresh(curve_range_) || changed;
  draw_curve();
  if (changed) {
    curves_->compact_if_large(store);
    curve_changed();
  }
  set_var("day_pnl", fmt::format("{:.2f} {}", store.range_pnl(curve_range_), currency));
  set_var("max_gap", fmt::format("{:.2f} {}", store.max_gap(curve_range_), currency));
}

void App::exchange_martingale_curve_step(const Json& account) {
  const auto cfg = config_->snapshot();
  std::string id = foundation::trim(cfg->martingale_exchange_account_id);
  if (id.empty()) id = "martingale";
  std::string symbol = foundation::trim(cfg->martingale_exchange_symbol);
  if (symbol.empty()) symbol = "unknown";
  std::string currency = foundation::ascii_upper(foundation::to_trimmed_text(field(account, "currency")));
  if (currency.empty()) currency = "USDT";
  foundation::CurveStore& store = curves_->exchange_martingale(id, symbol);
  curves_->show(store);
  const auto balance = foundation::read_finite(field(account, "balance"));
  const auto equity = foundation::read_finite(field(account, "equity"));
  bool changed = balance && store.append_values(*balance, equity.value_or(*balance), id, currency);
  changed = store.refresh(curve_range_) || changed;
  draw_curve();
  if (changed) {
    curves_->compact_if_large(store);
    curve_changed();
  }
  set_curve_status("马丁交易所独立曲线 · " + id.substr(0, 8) + " · " + currency + " · " + symbol);
  set_var("day_pnl", fmt::format("{:.2f} {}", store.range_pnl(curve_range_), currency));
  set_var("max_gap", fmt::format("{:.2f} {}", store.max_gap(curve_range_), currency));
}

void App::refresh_pass() {
  if (closing_) return;
  bool fast = true;  // a failed pass re-arms like the MT5 martingale pass
  try {
    const auto cfg = config_->snapshot();
    const std::string mode = router_->active_mode();
    const ActiveEngine kind = router_->controller();
    const bool trader = mode == kModeTrader;
    set_var("profile", trader ? trader_profile_text(*cfg) : "");
    if (auto it = status_field_widgets_.find("profile"); it != status_field_widgets_.end()) {
      it->second.first->setVisible(trader);
      it->second.second->setVisible(trader);
    }
    Json state;
    if (kind == ActiveEngine::martingale_exchange) {
      state = router_->state();  // taken before the step starts
      schedule_exchange_martingale_refresh();
    } else {
      schedule_controller_refresh();
      state = router_->state();
    }
    {
      std::lock_guard lock(background_error_mutex_);
      if (background_error_ && state.is_object()) state["message"] = *background_error_;
    }
    last_state_ = state.is_object() ? state : Json::object();
    PassInput in{cfg.get(), now(), state, Json()};
    PassView view;
    fast = false;
    auto online_currency = [](const Json& account) {
      return foundation::is_json_true(field(account, "online")) ? foundation::to_trimmed_text(field(account, "currency"))
                                                                 : std::string();
    };
    if (trader && kind == ActiveEngine::exchange) {
      view = exchange_trader_pass(in);
      show_pass(view);
      exchange_trader_curve_step(state);
    } else if (trader) {
      const Json& own = field(state, "last_account");
      if (!(own.is_object() && foundation::is_json_true(field(own, "online")))) in.bridge_account = bridge_account();
      view = mt5_trader_pass(in);
      show_pass(view);
      const Json& account = own.is_object() && !own.empty() ? own : in.bridge_account;
      mt5_curve_step("pure_mt5", account, online_currency(account), false);
    } else if (mode == kModeHybrid) {
      in.bridge_account = bridge_account();
      view = hybrid_pass(in);
      show_pass(view);
      const Json& own = field(state, "last_account");
      const Json& account = own.is_object() && !own.empty() ? own : in.bridge_account;
      hybrid_curve_step(account, online_currency(account));
    } else if (kind == ActiveEngine::martingale_exchange) {
      view = exchange_martingale_pass(in);
      show_pass(view);
      exchange_martingale_curve_step(field(state, "account"));
    } else {
      fast = true;
      view = mt5_martingale_pass(in);
      const Json& account = field(state, "account");
      show_pass(view);
      mt5_curve_step("martingale", account, online_currency(account), true);
      if (!foundation::truthy(field(state, "mt5_open")) && now() - last_curve_compact_ >= 3600) {
        if (curves_->shown().compact(static_cast<std::size_t>(std::max<long long>(0, cfg->curve_max_raw_points)),
                                     static_cast<int>(cfg->curve_retention_days))) {
          curve_changed();
        }
        last_curve_compact_ = now();
      }
      maybe_run_ai3(state);
    }
    show_ai_views();
  } catch (const std::exception& error) {
    fast = true;
    logger_->error("UI refresh failed: {}", error.what());
    if (!closing_) set_message(fmt::format("刷新异常：{}", error.what()));
  }
  std::string router_mode;
  try {
    router_mode = foundation::to_trimmed_text(field(router_->state(), "mode"));
  } catch (const std::exception&) {
  }
  arm_refresh(rearm_delay_ms(fast, router_mode, *config_->snapshot()));
}

void App::arm_refresh(int delay_ms) {
  last_rearm_ms_ = delay_ms;
  safe_after(delay_ms, [this] { refresh_pass(); });
}

// ---- AI3 daily review ----

void App::maybe_run_ai3(const Json& state) {
  DailyReviewer* reviewer = engines_->daily_reviewer(false);
  if (!reviewer) return;
  Ai3Inputs in;
  in.active_mode = router_->active_mode();
  in.smart_enabled = foundation::is_json_true(field(state, "smart_enabled"));
  in.analysis_busy = foundation::truthy(field(state, "analysis_busy"));
  in.analysis_completed_at = foundation::finite_or(field(state, "analysis_completed_at"), 0);
  in.next_analysis_at = foundation::finite_or(field(state, "next_analysis_at"), 0);
  in.now = now();
  const auto day = ai3_review_day(in);
  if (!day) return;
  const std::string key = reviewer->daily_dir().string() + "|" + *day;
  if (key == last_ai3_day_ || ai3_daily_busy_) return;
  if (now() < next_ai3_daily_retry_at_) return;
  const Json summary = curve_summary(curves_->shown());
  ai3_daily_busy_ = true;
  start_worker("ai3-daily-review", [this, day = *day, summary, key, reviewer] { run_ai3_daily(day, summary, key, reviewer); });
}

void App::run_ai3_daily(const std::string& day, const Json& summary, const std::string& key, DailyReviewer* reviewer) {
  // Results go to the event loop, which alone writes the trigger's fields.
  auto finish = [this](std::function<void()> apply) {
    if (!safe_after(0, [this, apply] {
          apply();
          ai3_daily_busy_ = false;
        })) {
      ai3_daily_busy_ = false;
    }
  };
  try {
    auto allowed = [this, reviewer, key] {
      try {
        const auto in_session = reviewer->in_trading_session();
        if (in_session && !*in_session) {
          // Out of session one attempt per day and run.
          safe_after(0, [this, key] { last_ai3_day_ = key; });
          return reviewer->claim_filter_review().value_or(false);
        }
        return reviewer->claim_filter_review().value_or(true);
      } catch (const std::exception&) {
        return false;
      }
    };
    const auto path = reviewer->run(day, summary, allowed);
    std::error_code error;
    if (path && fs::exists(*path, error)) {
      finish([this, key] {
        last_ai3_day_ = key;
        next_ai3_daily_retry_at_ = 0;
      });
    } else {
      logger_->warn("AI3 daily review not generated for {}; retrying after 10 minutes", day);
      const double retry = now() + 600;
      finish([this, retry] { next_ai3_daily_retry_at_ = retry; });
    }
  } catch (const std::exception& error) {
    logger_->warn("AI3 daily review failed for {}; retrying after 10 minutes: {}", day, error.what());
    const double retry = now() + 600;
    finish([this, retry] { next_ai3_daily_retry_at_ = retry; });
  }
}

// ---- Controls ----

bool App::run_control(const char* name, std::function<void()> work, std::function<void(const std::exception_ptr&)> failed,
                      std::function<void()> done) {
  if (control_busy_.exchange(true)) {
    set_message("上一个操作仍在进行，请稍候");
    return false;
  }
  start_worker(name, [this, work = std::move(work), failed = std::move(failed), done = std::move(done)] {
    try {
      work();
      safe_after(0, done);
    } catch (...) {
      auto captured = std::current_exception();
      safe_after(0, [failed, captured] { failed(captured); });
    }
    control_busy_ = false;
  });
  return true;
}

void App::action(const std::function<void()>& callback, const std::string& feedback) {
  user_acted();
  // Runs on a worker; the outcome comes back to the message line.
  run_control(
      "ui-action", callback,
      [this](const std::exception_ptr& failure) {
        show_box(BoxKind::error, this, "操作失败", control_failed("界面操作", failure, "UI action failed"));
      },
      [this, feedback] {
        if (!feedback.empty()) set_message(feedback);
      });
}

void App::toggle_smart_trading() {
  user_acted();
  const bool on = engine_on(router_->state());
  if (on) {
    ModeRouter* router = router_.get();
    run_control(
        "smart-off", [router] { router->disable_smart(); },
        [this](const std::exception_ptr& failure) { control_failed("关闭智能交易", failure); },
        [this] { set_message("已提交：关闭智能交易；已有持仓继续由保护机制管理"); });
    return;
  }
  enable_smart_trading();
}

void App::enable_smart_trading() {
  enable_smart_then([this](const std::exception_ptr& failure) { control_failed("启动智能交易", failure); }, [] {});
}

// The exchange martingale start reports on its own in the message line; the
// caller hears at once that it began.
bool App::enable_smart_then(std::function<void(const std::exception_ptr&)> failed, std::function<void()> done) {
  user_acted();
  ModeRouter* router = router_.get();
  if (router_->controller() == ActiveEngine::martingale_exchange) {
    if (exchange_martingale_enable_busy_.exchange(true)) {
      set_message("正在连接交易所并校验账户，请稍候");
      done();
      return true;
    }
    set_message("正在后台连接交易所、校验账户与品种；界面可继续使用");
    start_worker("exchange-martingale-enable", [this, router] {
      try {
        router->enable_smart();
        safe_after(0, [this] { set_message("交易所马丁智能交易已开启，正在准备首次分析"); });
      } catch (const std::exception& error) {
        const std::string text = explain_error(error, "交易所马丁启动", foundation::ErrorFollowUp::kOneOff);
        logger_->error("Exchange martingale enable failed: {}", text);
        safe_after(0, [this, text] { set_error_message(text); });
      }
      exchange_martingale_enable_busy_ = false;
    });
    done();
    return true;
  }
  return run_control("smart-on", [router] { router->enable_smart(); }, std::move(failed), std::move(done));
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
  std::string target = requested;
  if (target != kModeHybrid && target != kModeTrader && target != kModeMartingale) {
    target = next_trading_mode(router_->active_mode());
  }
  switch_mode_then(
      target, [this](const std::exception_ptr& failure) { show_box(BoxKind::warning, this, "无法切换模式", what_of(failure)); },
      [] {});
}

bool App::switch_mode_then(const std::string& target, std::function<void(const std::exception_ptr&)> failed,
                           std::function<void()> done) {
  user_acted();
  ModeRouter* router = router_.get();
  MartingaleModeEngine* martingale = engines_->wiring(bridge_).martingale;
  return run_control(
      "mode-switch", [router, target] { router->switch_mode(target); }, std::move(failed),
      [this, target, martingale, done = std::move(done)] {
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
}

void App::open_current_venue() {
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
        });
  }
  if (exchange_open_busy_.exchange(true)) {
    set_message("正在后台连接交易所，请稍候");
    done();
    return true;
  }
  set_message("正在后台连接交易所；界面可继续使用");
  start_worker("exchange-open", [this, router] {
    try {
      router->open_mt5();
      safe_after(0, [this] { set_message("交易所连接成功"); });
    } catch (const std::exception& error) {
      const std::string text = explain_error(error, "连接交易所", foundation::ErrorFollowUp::kOneOff);
      logger_->error("Open exchange failed: {}", text);
      safe_after(0, [this, text] { set_error_message(text); });
    }
    exchange_open_busy_ = false;
  });
  done();
  return true;
}

void App::request_safe_exit() {
  ModeRouter* router = router_.get();
  action([router] { router->request_safe_exit("电脑端手动请求"); }, "已提交：进入安全退出流程");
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
  if (update_busy_) {
    show_box(BoxKind::information, this, "正在更新", "新版本正在下载或安装，请等待完成后再关闭软件。");
    return;
  }
  if (!available_update_.is_null()) {
    const std::string version = foundation::to_text(field(available_update_, "version"));
    if (show_box(BoxKind::question, this, "发现新版本",
                 fmt::format("发现新版本 {}，是否现在下载并安装？\n\n选择“否”将继续显示关闭选项。", version))) {
      if (open_update(true)) return;
    }
  }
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
  column->addWidget(label("完全退出只停止 Quorvantis 总控，不会自动关闭 MT5 或处理持仓。", "color: #b45309;"));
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
  telegram_commands_.close();
  if (bot_) bot_->stop();
  try {
    engines_->stop_all();
  } catch (const std::exception& error) {
    logger_->error("Stopping the engines failed: {}", error.what());
  }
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

std::string App::update_refusal() {
  const std::string refusal = "请先关闭智能交易，并确认当前交易端的仓位和挂单都已处理，再安装更新。";
  const RouterEngines e = engines_->wiring(bridge_);
  if (e.martingale->smart_enabled() || e.martingale_exchange->smart_enabled() || e.pure_ai->enabled() ||
      e.exchange->enabled() || e.hybrid->enabled()) {
    return refusal;
  }
  if (e.exchange->has_client()) {
    const Json status = e.exchange->status();
    const Json& positions = field(status, "cached_positions");
    const Json& orders = field(status, "cached_orders");
    if ((positions.is_array() && !positions.empty()) || (orders.is_array() && !orders.empty())) return refusal;
  }
  try {
    const OwnedCounts owned = router_->active_owned_activity();
    if (owned.positions > 0 || owned.orders > 0) return refusal;
  } catch (const std::exception&) {
    const venues::AccountState cached = bridge_->read_state();
    if (cached.online && (cached.positions > 0 || cached.orders > 0)) return refusal;
  }
  return "";
}

bool App::open_update(bool skip_confirmation) {
  if (available_update_.is_null()) {
    show_box(BoxKind::information, this, "版本信息", version_info_text(current_app_version_, update_check_));
    return false;
  }
  if (update_busy_) return false;
  if (const std::string refusal = update_refusal(); !refusal.empty()) {
    show_box(BoxKind::warning, this, "暂不能更新", refusal);
    return false;
  }
  const std::string version = foundation::to_text(field(available_update_, "version"));
  if (!skip_confirmation &&
      !show_box(BoxKind::question, this, "发现新版本",
                fmt::format("当前版本：{}\n最新版本：{}\n\n是否下载并安装更新？", current_app_version_, version))) {
    return false;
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
      telegram_commands_.close();
      if (bot_) bot_->stop();
      engines_->stop_all();
      exited_ = true;
      close();
    });
  });
  return true;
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
