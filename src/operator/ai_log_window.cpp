#include "operator/ai_log_window.h"

#include <QCloseEvent>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include "foundation/text.h"
#include "foundation/values.h"
#include "operator/steady_text.h"

namespace qv::operator_ui {
namespace {

QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

constexpr std::string_view kKeys[4] = {"AI1", "AI2", "AI3", "AI4"};
constexpr std::string_view kCaptions[4] = {"AI1 市场分析", "AI2 控制决策", "AI3 复盘学习", "AI4 退出评级"};

int index_of(std::string_view key) {
  for (int i = 0; i < 4; ++i)
    if (kKeys[i] == key) return i;
  return -1;
}

struct Placeholders {
  std::string_view ai1, ai2, ai4;
};

Placeholders placeholders_of(std::string_view mode) {
  if (mode == "pure_ai") return {"尚无交易员模式AI1分析", "尚无交易员模式AI2判断", "尚无交易员模式AI4判断"};
  if (mode == "hybrid") return {"尚无混合模式AI1分析", "尚无混合模式AI2判断", "尚无混合模式AI4判断"};
  return {"尚无AI1分析", "尚无AI2判断", "尚无AI4判断"};
}

// A missing or empty output shows as a one-entry status record.
Json or_placeholder(const Json& output, std::string_view placeholder) {
  const bool empty = output.is_null() || ((output.is_object() || output.is_array()) && output.empty()) ||
                     (output.is_string() && foundation::trim(output.get<std::string>()).empty());
  if (empty)
    return Json{{"状态", std::string(placeholder)}};
  return output;
}

// The first present, non-blank time text among the record's keys.
Json own_time(const Json& record, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const Json& value = foundation::field(record, key);
    if (!value.is_null() && !foundation::to_trimmed_text(value).empty()) return value;
  }
  return nullptr;
}

}  // namespace

AiLogWindow::AiLogWindow(std::function<void()> on_hidden) : QWidget(nullptr), on_hidden_(std::move(on_hidden)) {
  setWindowTitle(q("Quorvantis - AI分析过程"));
  resize(900, 650);
  setMinimumSize(600, 400);
  setStyleSheet(
      "QWidget { background: #07111f; }"
      "QPlainTextEdit { background: #0b1728; color: #dce8f7; border: 1px solid #263b57; }"
      "QTabBar::tab { background: #0f1d31; color: #9fb2ca; padding: 6px 14px; }"
      "QTabBar::tab:selected { background: #16304f; color: #dce8f7; }");
  auto* layout = new QVBoxLayout(this);
  tabs_ = new QTabWidget(this);
  layout->addWidget(tabs_);
  for (int i = 0; i < 4; ++i) {
    auto* area = new QPlainTextEdit;
    area->setObjectName(q(kKeys[i]));
    area->setReadOnly(true);
    area->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    area->setFont(QFont("Microsoft YaHei UI", 10));
    tabs_->addTab(area, q(kCaptions[i]));
    areas_[i] = area;
  }
}

QPlainTextEdit* AiLogWindow::tab(std::string_view key) const {
  const int i = index_of(key);
  return i < 0 ? nullptr : areas_[i];
}

bool AiLogWindow::set_content(std::string_view key, const std::string& content) {
  const int i = index_of(key);
  if (i < 0 || contents_[i] == content) return false;
  QPlainTextEdit* area = areas_[i];
  QScrollBar* bar = area->verticalScrollBar();
  const double fraction = bar->maximum() > 0 ? static_cast<double>(bar->value()) / bar->maximum() : 0.0;
  area->setPlainText(q(content));
  contents_[i] = content;
  bar->setValue(static_cast<int>(fraction * bar->maximum() + 0.5));
  return true;
}

void AiLogWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  hide();
  if (on_hidden_) on_hidden_();
}

AiCardsPanel::AiCardsPanel(QWidget* parent) : QWidget(parent) {
  setObjectName("ai_cards");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* heading = new QLabel(q("四AI最近状态"));
  heading->setStyleSheet("color: #70a7ff; font-weight: bold;");
  layout->addWidget(heading);
  auto* grid = new QGridLayout;
  layout->addLayout(grid);
  for (int i = 0; i < 4; ++i) {
    auto* frame = new QFrame;
    frame->setStyleSheet("QFrame { background: #0b1728; border: 1px solid #263b57; }");
    auto* inner = new QVBoxLayout(frame);
    auto* title = new QLabel(q(kCaptions[i]));
    title->setStyleSheet("color: #70a7ff; border: none;");
    cards_[i] = new QLabel(q("尚无记录"));
    cards_[i]->setObjectName(q("ai_card_") + q(kKeys[i]));
    cards_[i]->setWordWrap(true);
    cards_[i]->setStyleSheet("color: #dce8f7; border: none;");
    ages_[i] = new QLabel(q("尚无时间"));
    ages_[i]->setObjectName(q("ai_age_") + q(kKeys[i]));
    ages_[i]->setStyleSheet("color: #8297b3; border: none;");
    inner->addWidget(title);
    inner->addWidget(cards_[i], 1);
    inner->addWidget(ages_[i]);
    grid->addWidget(frame, i / 2, i % 2);
  }
  forecast_ = new QLabel;
  forecast_->setObjectName("day_forecast");
  forecast_->setWordWrap(true);
  forecast_->setStyleSheet("color: #b8c7da;");
  layout->addWidget(forecast_);
}

QLabel* AiCardsPanel::card(std::string_view key) const {
  const int i = index_of(key);
  return i < 0 ? nullptr : cards_[i];
}

QLabel* AiCardsPanel::age(std::string_view key) const {
  const int i = index_of(key);
  return i < 0 ? nullptr : ages_[i];
}

AiViews::AiViews(AiViewsServices services, QWidget* cards_parent) : services_(std::move(services)) {
  // Both workers hand over through the event loop; a post to a views object
  // that is gone is dropped by Qt, and the destructor waits for the workers.
  translator_ = std::make_unique<operator_views::DisplayTranslator>(
      services_.fetch ? services_.fetch
                      : operator_views::DisplayTranslator::Fetch(
                            [](const std::string&, const std::string&) { return std::optional<std::string>(); }),
      [this] { QMetaObject::invokeMethod(this, [this] { translation_arrived(); }, Qt::QueuedConnection); },
      *services_.clock);
  snapshot_ = std::make_unique<AiSummarySnapshot>(*services_.clock);
  cards_ = new AiCardsPanel(cards_parent);
}

AiViews::~AiViews() {
  translator_.reset();
  snapshot_.reset();
  delete window_.data();
  if (cards_ && !cards_->parent()) delete cards_.data();
}

AiRoleOutputs AiViews::outputs() const {
  if (!services_.outputs) return {};
  try {
    return services_.outputs();
  } catch (const std::exception&) {
    return {};
  }
}

void AiViews::schedule_snapshot() {
  if (closing() || !services_.snapshot_plan) return;
  snapshot_->schedule(services_.snapshot_plan);
}

void AiViews::toggle_log_window() {
  if (window_) {
    if (window_->isHidden()) {
      window_->show();
      window_->raise();
      visible_ = true;
      refresh_tabs();
    } else {
      hide_log_window();
    }
    return;
  }
  window_ = new AiLogWindow([this] { visible_ = false; });
  window_->show();
  visible_ = true;
  refresh_tabs();
}

void AiViews::hide_log_window() {
  if (window_) window_->hide();
  visible_ = false;
}

void AiViews::refresh() {
  refresh_cards();
  if (visible_) refresh_tabs();
}

void AiViews::refresh_tabs() {
  if (!window_) return;
  const AiRoleOutputs out = outputs();
  const Placeholders names = placeholders_of(out.mode);
  schedule_snapshot();
  const Json ai3 = snapshot_->latest_ai3();
  const Json shown[4] = {
      translator_->translate_payload_fields("AI1", operator_views::ai2_display_payload(or_placeholder(out.ai1, names.ai1))),
      translator_->translate_payload_fields("AI2", operator_views::ai2_display_payload(or_placeholder(out.ai2, names.ai2))),
      ai3,
      or_placeholder(out.ai4, names.ai4),
  };
  for (int i = 0; i < 4; ++i) window_->set_content(kKeys[i], operator_views::ai_tab_text(shown[i]));
}

std::string AiViews::display_text(std::string_view role, const Json& value, std::string_view fallback) {
  return translator_->display_text(role, value, fallback);
}

void AiViews::refresh_cards() {
  if (!cards_) return;
  schedule_snapshot();
  const std::shared_ptr<const Json> snapshot = snapshot_->current();
  const AiRoleOutputs out = outputs();
  const bool trader = out.mode == "pure_ai";
  const Json& times = trader ? out.times : foundation::field(*snapshot, "times");

  // The day forecast from AI1.
  const auto [forecast, colour] = operator_views::day_forecast_text(out.ai1.is_object() ? out.ai1 : Json::object());
  day_direction_ = display_text("forecast", Json(forecast), "当前等待AI1确认下一段走势");
  expected_forecast_ = "今日剩余走势：" + day_direction_;
  if (!day_direction_.empty()) {
    forecast_colour_ = colour;
    show_style(cards_->forecast(), q("color: " + colour + ";"));
  }
  show_text(cards_->forecast(), q(expected_forecast_));

  const Json ai3_record = foundation::field(*snapshot, "ai3").is_object()
                              ? foundation::field(*snapshot, "ai3")
                              : Json{{"状态", "尚无AI3复盘"}};
  const std::string ai4_fallback = trader ? "等待交易员模式持仓管理评估" : "等待仓位管理评估";
  const std::string texts[4] = {
      foundation::cp_cut(display_text("AI1:card", Json(summary_text(out.ai1, "等待首次市场分析")), "等待首次市场分析"), 220),
      foundation::cp_cut(display_text("AI2:card", Json(summary_text(operator_views::ai2_display_payload(out.ai2), "等待首次控制决策")),
                                      "等待首次控制决策"),
                         220),
      summary_text(ai3_record, "等待首次滚动复盘"),
      foundation::cp_cut(display_text("AI4:card", Json(ai4_summary_text(out.ai4, ai4_fallback)), "等待仓位管理评估"), 220),
  };
  const Json own[4] = {
      own_time(out.ai1, {"_generated_at"}),
      own_time(out.ai2, {"_decision_time", "_generated_at"}),
      own_time(ai3_record, {"review_time_beijing", "review_time_utc", "_generated_at"}),
      own_time(out.ai4, {"_generated_at"}),
  };
  const char* roles[4] = {"ai1", "ai2", "ai3", "ai4"};
  const double now = services_.clock->now();
  for (int i = 0; i < 4; ++i) {
    show_text(cards_->card(kKeys[i]), q(texts[i]));
    const Json time = own[i].is_null() ? foundation::field(times, roles[i]) : own[i];
    show_text(cards_->age(kKeys[i]), q(operator_views::ai_time_text(time, now)));
  }
}

void AiViews::translation_arrived() {
  if (closing()) return;
  refresh_cards();
  if (visible_) refresh_tabs();
}

}  // namespace qv::operator_ui
