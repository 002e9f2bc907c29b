#pragma once
// The AI log window ("四AI日志": the newest AI1..AI4 outputs of the active mode
// as indented JSON), the four AI cards with the latest AI3 review and the day
// forecast, and the display-only translation and log snapshot behind both.
// One `AiViews` per main window: it owns the translator, the snapshot worker,
// the log window and the cards panel. Everything here runs on the event loop;
// workers post their results back and the role outputs are never changed.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <QObject>
#include <QPointer>
#include <QWidget>

#include "foundation/clock.h"
#include "foundation/json.h"
#include "operator/ai_summary.h"
#include "operator/ai_views.h"

class QLabel;
class QPlainTextEdit;
class QTabWidget;

namespace qv::operator_ui {

// What the engines show at this moment: the router's active mode and copies of
// its engine's newest AI1, AI2 and AI4 outputs (null when there is none).
struct AiRoleOutputs {
  std::string mode;  // "pure_ai", "hybrid" or "martingale"
  Json ai1, ai2, ai4;
  // Trader mode: the engine's own role times (ai1..ai4, ISO text); the other
  // modes take their times from the log snapshot.
  Json times = Json::object();
};

struct AiViewsServices {
  std::function<AiRoleOutputs()> outputs;          // called on the event loop
  std::function<AiSnapshotPlan()> snapshot_plan;   // called on the event loop
  operator_views::DisplayTranslator::Fetch fetch;  // runs on translation workers
  const foundation::Clock* clock = &foundation::system_clock();
  std::function<bool()> closing;  // true once the application is closing
};

// The AI1..AI4 tabs ("AI1 市场分析" ...). Closing it only hides it.
class AiLogWindow : public QWidget {
 public:
  explicit AiLogWindow(std::function<void()> on_hidden);
  QPlainTextEdit* tab(std::string_view key) const;  // "AI1".."AI4"
  QTabWidget* tabs() const { return tabs_; }
  // Replaces a tab's text when it changed, keeping the reader's scroll position.
  // Returns whether the tab was rewritten.
  bool set_content(std::string_view key, const std::string& content);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::function<void()> on_hidden_;
  QTabWidget* tabs_ = nullptr;
  QPlainTextEdit* areas_[4] = {};
  std::string contents_[4];
};

// "四AI最近状态": one card per role (text and age), then the day forecast line.
class AiCardsPanel : public QWidget {
 public:
  explicit AiCardsPanel(QWidget* parent = nullptr);
  QLabel* card(std::string_view key) const;  // "AI1".."AI4"
  QLabel* age(std::string_view key) const;
  QLabel* forecast() const { return forecast_; }

 private:
  QLabel* cards_[4] = {};
  QLabel* ages_[4] = {};
  QLabel* forecast_ = nullptr;
};

class AiViews : public QObject {
 public:
  // `cards_parent` receives the cards panel (place it in a layout with cards()).
  AiViews(AiViewsServices services, QWidget* cards_parent = nullptr);
  ~AiViews() override;

  // The "四AI日志" button: builds and shows the window, then hides and shows it in turn.
  void toggle_log_window();
  void hide_log_window();
  bool log_window_visible() const { return visible_; }
  AiLogWindow* log_window() const { return window_; }
  AiCardsPanel* cards() const { return cards_; }

  // Every status pass: the cards and the forecast; the tabs while the window shows.
  void refresh();
  void refresh_cards();
  void refresh_tabs();

  // The forecast as the status panel and the expected-decision card show it.
  const std::string& day_direction() const { return day_direction_; }
  const std::string& expected_forecast() const { return expected_forecast_; }
  const std::string& forecast_colour() const { return forecast_colour_; }
  // The translation layer for other places (the expected-decision card's forecast).
  std::string display_text(std::string_view role, const Json& value, std::string_view fallback);

  operator_views::DisplayTranslator& translator() { return *translator_; }
  AiSummarySnapshot& snapshot() { return *snapshot_; }

 private:
  bool closing() const { return services_.closing && services_.closing(); }
  void schedule_snapshot();
  void translation_arrived();
  AiRoleOutputs outputs() const;

  AiViewsServices services_;
  std::unique_ptr<operator_views::DisplayTranslator> translator_;
  std::unique_ptr<AiSummarySnapshot> snapshot_;
  QPointer<AiLogWindow> window_;
  QPointer<AiCardsPanel> cards_;
  bool visible_ = false;
  std::string day_direction_, expected_forecast_, forecast_colour_ = "#b8c7da";
};

}  // namespace qv::operator_ui
