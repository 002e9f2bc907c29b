/*
 * Builds the main window's page from top to bottom and holds the handlers that keep its curve,
 * calendar, titles and AI views current. build() calls one builder per section, and these store
 * the widgets that later methods change. Value labels are bound under string keys, and set_var
 * writes to such keys. The curve methods share curve_range_ and the store curves_ currently shows:
 * a new range or store ends in draw_curve(). Methods that use stored widgets without a null check
 * need build() to have run.
 */
#include "shell/app.h"

#include <QDialog>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <system_error>

#include <fmt/format.h>

#include "foundation/error_details.h"
#include "foundation/text.h"
#include "operator/assistant_window.h"
#include "operator/chart.h"
#include "shell/app_files.h"
#include "shell/app_parts.h"
#include "shell/onboarding.h"

namespace qv::shell {

namespace fs = std::filesystem;
using foundation::explain_error;
using foundation::field;
using namespace app_parts;

// ---- Layout ----
void App::build() {
  // The order of the calls below is the order on the page. The sections are created without a
  // parent; adding them to the layout and handing the page to the scroll area gives them their
  // owner.
  auto* scroll = new QScrollArea(this);
  page_scroll_ = scroll;
  // The user scrolled: a held error no longer pulls the page back to it.
  connect(scroll->verticalScrollBar(), &QScrollBar::actionTriggered, this, [this] { error_in_view_ = false; });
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
  // The curve section alone has a stretch factor, so it takes the height left over when the page
  // is shorter than the view.
  layout->addWidget(build_curve(), 1);
  layout->addSpacing(10);
  layout->addWidget(build_ai_cards());
  layout->addSpacing(12);
  layout->addWidget(build_messages());
  scroll->setWidget(page);
  setCentralWidget(scroll);
  // Each field's label is found by its field's name (tests, screenshots).
  for (const auto& [key, field_label] : labels_) field_label->setObjectName(q(key));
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
  // Stored for update_dot_colour(), which casts the pointer back to Dot; another widget type here
  // would break that cast.
  update_dot_ = new Dot(bar);
  row->addWidget(update_dot_);
  version_button_ = new RoundedButton(bar, q("v" + current_app_version_), [this] { open_update(false); }, "#172a43",
                                      "#234566", "#eef5ff", theme::kBackground, 116);
  row->addSpacing(4);
  row->addWidget(version_button_);
  row->addSpacing(8);
  // chat_ is looked up at the click, not while the bar is built.
  assistant_button_ = new AnimatedAssistantButton(bar, [this] { chat_->open(this); },
                                                  theme::kBackground);
  row->addWidget(assistant_button_);
  row->addSpacing(14);
  const ButtonLook look = analysis_only_button_look(config_->snapshot()->analysis_only);
  analysis_only_button_ = new RoundedButton(bar, q(look.text), [this] { toggle_analysis_only(); }, q(look.normal),
                                            "#159486", "#eef5ff", theme::kBackground, 132);
  // The constructor was given a fixed hover colour; this call replaces it with the one belonging
  // to the current state, so button text and both colours come from the same look.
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
  // Makes a titled frame and hands its empty button row back through the reference. The caller can
  // then add buttons after the frame exists, which they need as their parent.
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
  venue_button_ = new RoundedButton(left, "连接 / 打开交易端", [this] { open_current_venue(); }, "#172a43",
                                    "#234566", "#eef5ff", panel_bg, 148);
  trade->addWidget(venue_button_);
  safe_exit_button_ = new RoundedButton(left, "安全退出交易端", [this] { request_safe_exit(); }, "#172a43", "#234566",
                                        "#eef5ff", panel_bg, 138);
  trade->addWidget(safe_exit_button_);
  trade->addWidget(new RoundedButton(left, "清除界面状态", [this] { clear_runtime_display(); }, "#172a43",
                                     "#234566", "#eef5ff", panel_bg, 126));
  // The stretch after the last button keeps the row packed to the left when the panel grows.
  trade->addStretch(1);
  view->addWidget(new RoundedButton(right, "四AI日志", [this] { ai_views_->toggle_log_window(); },
                                    "#13263d", "#1e3a58", "#eef5ff", panel_bg, 122));
  // The folder is created on demand. The error-code overload keeps a failed creation from throwing
  // out of the click handler, and open_folder is called with the path in either case.
  view->addWidget(new RoundedButton(right, "共享知识库", [this] {
    const fs::path folder = options_.root / "shared_knowledge";
    std::error_code error;
    fs::create_directories(folder, error);
    options_.open_folder(folder);
  }, "#13263d", "#1e3a58", "#eef5ff", panel_bg, 122));
  view->addWidget(new RoundedButton(right, "每日优化建议", [this] { open_daily_reviews(); }, "#13263d", "#1e3a58",
                                    "#eef5ff", panel_bg, 122));
  // The trade panel takes the spare width; the right panel stays at the width its buttons ask for.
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
  header->addWidget(slot(bind("expected_validity", label("-", "color: #8ca5c4; font-size: 9pt;")), theme::kPanel, kValidityRoom));
  column->addLayout(header);
  column->addSpacing(10);
  auto* cells = new QGridLayout;
  cells->setHorizontalSpacing(4);
  // titles and keys run in parallel: index 1 pairs 止盈 with expected_tp. A new cell needs an entry
  // in both, a higher loop bound, and an entry in both title lists of set_expected_layout().
  const char* titles[] = {"入场", "止盈", "止损", "盈亏比"};
  const char* keys[] = {"expected_entry", "expected_tp", "expected_sl", "expected_rr"};
  for (int i = 0; i < 4; ++i) {
    auto* cell = new QFrame;
    theme::set_style(cell, "Card.TFrame");
    auto* inner = new QVBoxLayout(cell);
    inner->setContentsMargins(10, 7, 10, 7);
    inner->setSpacing(3);
    auto* title = label(titles[i], "color: #8297b3; font-size: 9pt;");
    // Kept in cell order, because set_expected_layout() picks the replacement titles by index.
    expected_value_title_labels_.push_back(title);
    inner->addWidget(title);
    // The ladder's review countdown stands in one of the cells.
    inner->addWidget(slot(bind(keys[i], label("-", "color: #f4f8ff; font-family: Consolas, 'DejaVu Sans Mono', 'Noto Sans Mono CJK SC'; font-size: 11pt; font-weight: bold;")), theme::kCard, kCountdownRoom));
    cells->addWidget(cell, 0, i);
    cells->setColumnStretch(i, 1);
  }
  column->addLayout(cells);
  column->addSpacing(8);
  expected_forecast_label_ = bind("expected_forecast", label("-", "color: #dbe8f8; font-size: 10pt; font-weight: bold;"));
  expected_forecast_label_->setWordWrap(true);
  // With word wrap on, the width limit makes a long forecast grow downwards instead of widening
  // the page.
  expected_forecast_label_->setMaximumWidth(1080);
  column->addWidget(expected_forecast_label_);
  return group;
}

// The grid has four columns, two pairs of title and value. Short fields fill rows 0 to 5, row 6 is
// a small gap, and the two long texts take rows 7 and 8 across the remaining columns.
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
  // The count starts at 1 because the smart trading indicator already holds the left half of row
  // 0.
  int cell = 1;  // row 0 right half
  for (const Field& f : fields) {
    // Two cells make a row, and an odd cell goes to the right pair. Cell 1 gives row 0, column 2;
    // cell 2 gives row 1, column 0; the eleventh field, cell 11, gives row 5, column 2. Three more
    // fields would reach cell 14, row 7, and collide with the trade detail.
    const int row = cell / 2, col = (cell % 2) * 2;
    auto* title = label(f.title, label_css);
    auto* value = bind(f.key, label("-", value_css));
    grid->addWidget(title, row, col);
    // The profile row hides with its title; the other values (a countdown, a
    // floating figure) change in place.
    grid->addWidget(std::string_view(f.key) == "profile" ? static_cast<QWidget*>(value) : slot(value, theme::kPanel, kCountdownRoom),
                    row, col + 1);
    // Title and value are kept together so that a field can be hidden as a pair; profile_visible()
    // reads the title of this entry.
    status_field_widgets_[f.key] = {title, value};
    ++cell;
  }
  grid->setRowMinimumHeight(6, 4);
  auto* detail_title = label("交易计划 / 持仓详情", label_css);
  auto* detail = bind("trade_detail", wrapped_label("color: #f4f8ff; font-size: 10pt; font-weight: bold; padding-top: 12px;"));
  detail->setWordWrap(true);
  detail->setMaximumWidth(760);
  // Top alignment holds the title beside the first line when the detail wraps over several lines.
  grid->addWidget(detail_title, 7, 0, Qt::AlignTop | Qt::AlignLeft);
  grid->addWidget(slot(detail, theme::kPanel), 7, 1, 1, 3);  // a trade's time left counts down in it
  auto* reason_title = label("当前原因", label_css);
  auto* reason = bind("trade_reason", wrapped_label("color: #dbe8f8; font-size: 10pt; padding-top: 7px; padding-bottom: 10px;"));
  reason->setWordWrap(true);
  reason->setMaximumWidth(760);
  grid->addWidget(reason_title, 8, 0, Qt::AlignTop | Qt::AlignLeft);
  grid->addWidget(reason, 8, 1, 1, 3);
  return group;
}

// Needs curves_ to be in place already, since the section takes its start-up store and draws at
// once.
QWidget* App::build_curve() {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  auto* header = new QHBoxLayout;
  header->addWidget(label("Balance / Equity 曲线", "color: #b9c9df; font-size: 10pt; font-weight: bold;"));
  header->addStretch(1);
  // The toggle sits in the header, outside the frame it hides, so it stays reachable while the
  // curve is collapsed.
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
  // Captures by reference, which holds because the helper is called only inside this function; the
  // command itself is moved into the button.
  auto button = [&](const char* text, std::function<void()> command) {
    tools->addWidget(new RoundedButton(frame, text, std::move(command), "#172a43", "#234566", "#eef5ff", "#0d1b2e", 76, 30));
  };
  button("今日", [this] { set_curve_range("day"); });
  button("7日", [this] { set_curve_range("week"); });
  button("全部", [this] { set_curve_range("all"); });
  // Built without the helper because its caption changes later, so the pointer must be kept, and
  // because it is wider than the others.
  curve_date_button_ = new RoundedButton(frame, q(curve_date_caption_), [this] { open_curve_calendar(); }, "#172a43",
                                         "#234566", "#eef5ff", "#0d1b2e", 112, 30);
  tools->addWidget(curve_date_button_);
  button("清除历史", [this] { clear_curve(); });
  tools->addWidget(label("  蓝色 Balance   红色 Equity   鼠标悬停查看详细数据", "color: #91a4bf; background: #0d1b2e;"));
  tools->addStretch(1);
  inner->addLayout(tools);
  curve_status_label_ = label("等待账户数据", "color: #8297b3; background: #0d1b2e;");
  inner->addWidget(slot(curve_status_label_, theme::kPanel));  // it names the time of the last point
  inner->addSpacing(5);
  curve_chart_ = new operator_views::CurveChart(frame);
  curve_chart_->setFixedHeight(300);
  inner->addWidget(curve_chart_);
  column->addWidget(frame, 1);
  // Holds the address of the start-up store, not a copy, so the pointer depends on curves_ keeping
  // that store in place.
  mt5_curves_ = &curves_->startup();
  // Comes last: draw_curve() reads the points of curve_chart_, which must exist by now.
  draw_curve();
  return box;
}

// A pass draws the curve again only when its points changed: the redraw
// measures its texts and repaints the whole canvas.
void App::draw_curve() {
  // The points are taken for the current range from whichever store is shown, so callers change
  // the range or the store first and then call this.
  std::vector<foundation::CurvePoint> points = curves_->shown().display_points(curve_range_);
  const auto& drawn = curve_chart_->points();
  const bool same = points.size() == drawn.size() &&
                    std::equal(points.begin(), points.end(), drawn.begin(), [](const auto& a, const auto& b) {
                      // The values are compared exactly, so even a tiny change in balance or
                      // equity at an unchanged time causes a redraw.
                      return a.time == b.time && a.balance == b.balance && a.equity == b.equity;
                    });
  if (!same) curve_chart_->set_points(std::move(points));
}

void App::curve_changed() { curves_->publish(); }

void App::set_curve_status(const std::string& status) {
  writes_.text(curve_status_label_, q(status));
}

QString App::curve_status() const { return curve_status_label_->text(); }
QString App::curve_date_caption() const { return q(curve_date_caption_); }
QDialog* App::curve_calendar() const { return curve_calendar_.data(); }

void App::show_curve_store(foundation::CurveStore& store, const std::string& status) {
  // When show() returns false, the chart stays as it is and the caller's status text is dropped.
  if (!curves_->show(store)) return;
  draw_curve();
  set_curve_status(status);
}

// Accepts "day", "week", "all" or a text starting with "date:". Chart and figures are refreshed
// together so that they describe the same range.
void App::set_curve_range(const std::string& range) {
  curve_range_ = range;
  // Leaving a picked date restores the neutral caption. A "date:" range keeps the present caption
  // for the moment, and the calendar cell that made the call sets the new one right after.
  if (!range.starts_with("date:")) curve_date_caption_ = "选择日期";
  if (curve_date_button_) curve_date_button_->set_text(q(curve_date_caption_));
  draw_curve();
  const foundation::CurveStore& store = curves_->shown();
  set_var("max_gap", money_text(store.max_gap(curve_range_)));
  // Despite its key, day_pnl receives the result of the chosen range here: with "week" selected
  // the status panel shows the week's figure.
  set_var("day_pnl", money_text(store.range_pnl(curve_range_)));
}

// Opens a calendar that does not block the window. While one is open, a further click brings it to
// the front instead of making a second.
void App::open_curve_calendar() {
  if (curve_calendar_) {
    curve_calendar_->raise();
    return;
  }
  auto* dialog = new QDialog(this);
  // show() returns at once, so the dialog cannot live on the stack; it frees itself when closed,
  // and its buttons and their captured state go with it.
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
  // The month and the draw function outlive this method: the arrow buttons use them for as long as
  // the dialog is open. Shared ownership lets both arrows and the drawing code work on the same
  // month.
  auto month = std::make_shared<std::pair<int, int>>(operator_views::calendar_start_month(curve_range_, now()));
  auto draw = std::make_shared<std::function<void()>>();
  *draw = [this, dialog, grid, caption, month] {
    // takeAt() only detaches an item, so the layout item and its widget are both deleted by hand.
    // Without this, the old month's cells would stay under the new ones.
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
        // A zero marks a place in the week that belongs to no day of this month; its grid cell
        // stays empty.
        if (day == 0) continue;
        const std::string range = operator_views::curve_date_range(days.year, days.month, day);
        // The range is captured by value because the loop variable is gone by the time of the
        // click. The button has no parent until addWidget() gives it to the grid's host.
        auto* cell = new RoundedButton(nullptr, QString::number(day), [this, dialog, range] {
          set_curve_range(range);
          // "date:" has five characters, so substr(5) leaves just the date for the button.
          curve_date_caption_ = range.substr(5);
          curve_date_button_->set_text(q(curve_date_caption_));
          dialog->close();
        }, "#172a43", "#234566", "#eef5ff", "#07111f", 40, 28);
        cell->setObjectName(q(range));
        // Row 0 holds the weekday heads, so the first week, index 0, goes to row 1.
        grid->addWidget(cell, static_cast<int>(week) + 1, weekday);
      }
    }
  };
  // Changes the shared month first and then redraws from it. The lambda holds copies of the shared
  // pointers, not references to this method's locals.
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
  // Must follow the first draw, because the size hint is taken from the filled grid.
  dialog->setFixedSize(dialog->sizeHint());
  curve_calendar_ = dialog;
  dialog->show();
}

void App::toggle_curve() {
  curve_visible_ = !curve_visible_;
  curve_frame_->setVisible(curve_visible_);
  // Expanding redraws so that the chart matches the store again; if nothing changed, draw_curve()
  // leaves the canvas alone.
  if (curve_visible_) draw_curve();
  curve_toggle_button_->set_text(curve_visible_ ? "收起曲线" : "展开曲线");
}

// Clears the store that is shown now, which need not be the start-up one. The chart is emptied
// only after the store was cleared, so an OsError leaves the drawn points standing and the message
// tells the reason. Other exception types pass through.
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
  // The cards widget comes from ai_views_, which must therefore exist before the page is built;
  // the layout makes this frame its parent.
  row->addWidget(ai_views_->cards());
  return group;
}

QWidget* App::build_messages() {
  auto* group = new QGroupBox("系统消息");
  keep_message_box_in_view(group);
  auto* column = new QVBoxLayout(group);
  column->setContentsMargins(10, 10, 10, 10);
  auto* message = bind("message", wrapped_label());
  message->setWordWrap(true);
  message->setMaximumWidth(950);
  column->addWidget(message);
  column->addSpacing(6);
  // Starts empty and is kept as a member so that its text can be set later.
  dry_label_ = label("", "color: #b45309;");
  column->addWidget(dry_label_);
  // The compiled MT5 programs come with an installation, never from this build.
  std::vector<std::string> missing;
  const fs::path programs = mt5_programs_folder(options_.install_root);
  for (const char* program : {kBridgeProgram, kExpertProgram}) {
    // Each program is checked separately, so the notice names just the absent ones; with both gone
    // the list reads "PelloravineBridge.ex5、EA.ex5".
    if (!fs::is_regular_file(programs / program)) missing.push_back(program);
  }
  // The label is created only when something is missing, which is why programs_notice() tests the
  // pointer and otherwise returns an empty text.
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
  // isHidden() tells whether the title itself was hidden, so the answer holds even while the
  // window is not on screen, where isVisible() would be false. A missing entry counts as not
  // visible.
  return it != status_field_widgets_.end() && !it->second.first->isHidden();
}

QString App::programs_notice() const { return programs_label_ ? programs_label_->text() : QString(); }

QDialog* App::close_dialog() const { return close_dialog_.data(); }
// The stored pointer has a more general type; when it is null, the cast gives null as well, so
// callers must test the result.
GuideWindow* App::guide() const { return static_cast<GuideWindow*>(guide_.data()); }

QString App::update_dot_colour() const { return static_cast<Dot*>(update_dot_)->fill(); }

// Swaps the titles alone; the values beneath keep their keys, so expected_tp stands under 止盈 for a
// trader and under 单边风险 for the ladder. Both lists have four entries, matching the labels
// build_card() stored. Before that the loop has nothing to do.
void App::set_expected_layout(bool martingale) {
  const char* trader[] = {"入场", "止盈", "止损", "盈亏比"};
  const char* ladder[] = {"行情状态", "单边风险", "失效时间", "运行建议"};
  for (std::size_t i = 0; i < expected_value_title_labels_.size(); ++i) {
    const QString text = martingale ? ladder[i] : trader[i];
    writes_.text(expected_value_title_labels_[i], text);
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
  // Role times are taken over for trader engines alone, and only when the state holds an object
  // there; otherwise out.times keeps its default.
  if (trader && field(last_state_, "last_ai_times").is_object()) out.times = field(last_state_, "last_ai_times");
  return out;
}

operator_ui::AiSnapshotPlan App::ai_snapshot_plan() {
  const ActiveEngine engine = router_->controller();
  // A plan supplied by the engine set wins; the switch below is the fallback for engines that give
  // none.
  if (auto plan = engines_->ai_snapshot_plan(engine)) return *plan;
  switch (engine) {
    case ActiveEngine::pure_ai:
    case ActiveEngine::exchange:
      // The trader plan wants the folder above the daily one: a daily folder "logs/daily" yields
      // "logs".
      return operator_ui::AiSnapshotPlan::trader(engines_->trader_daily_dir(engine == ActiveEngine::exchange).parent_path());
    case ActiveEngine::hybrid:
      return operator_ui::AiSnapshotPlan::hybrid(std::nullopt);
    // These cases are listed without a default label, so a compiler with switch warnings can point
    // out an engine added to the enum but not handled here.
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
  // Runs first because the direction, forecast and colour read below come from ai_views_. An empty
  // text is not written, so the value shown before stays in place.
  ai_views_->refresh();
  if (!ai_views_->day_direction().empty()) set_var("day_direction", ai_views_->day_direction());
  if (!ai_views_->expected_forecast().empty()) {
    set_var("expected_forecast", ai_views_->expected_forecast());
    // A style sheet is replaced as a whole, so size and weight are repeated from build_card();
    // leaving them out would drop them when the colour changes.
    const QString css = q(fmt::format("color: {}; font-size: 10pt; font-weight: bold;", ai_views_->forecast_colour()));
    writes_.style(expected_forecast_label_, css);
  }
}

void App::sync_smart_trade_button(bool enabled) {
  // Lets callers report the trading state before build_controls() has made the button; such a call
  // does nothing.
  if (!smart_trade_button_) return;
  const ButtonLook look = smart_trade_button_look(enabled);
  smart_trade_button_->set_text(q(look.text));
  smart_trade_button_->set_colours(q(look.normal), q(look.hover));
}

}  // namespace qv::shell
