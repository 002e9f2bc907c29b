#pragma once
// The first-run guide: nine steps about modes, settings, the MT5 bridge
// service, the expert advisor and a first safe-exit test. Finishing it in
// first-run mode writes private/onboarding.json, which ends the automatic
// showing until the guide version is raised. Its two buttons copy the compiled
// MT5 programs that ship in the install folder's mql5 folder (they are not
// built from this source tree) into the MT5 data folder of config.json.
#include <QDialog>

#include <array>
#include <filesystem>
#include <string>

class QLabel;
class QPushButton;

namespace qv::shell {

inline constexpr int GUIDE_VERSION = 6;

struct GuideStep {
  const char* heading;
  const char* text;
};
extern const std::array<GuideStep, 9> GUIDE_STEPS;
// The three lines shown in red under step 7.
extern const char* const GUIDE_RISK_WARNING;

// The marker says completed (JSON true) at GUIDE_VERSION or later.
bool onboarding_completed(const std::filesystem::path& root);
// {"completed": true, "guide_version": 6}, written directly. Throws OsError.
void write_onboarding_marker(const std::filesystem::path& root);

// Copies a shipped MT5 program into <mt5_data_dir>/MQL5/<sub_folder> of the
// data root's config.json, keeping its timestamps; returns the target folder.
// Throws with the reason (missing program, no MT5 folder, file error).
std::filesystem::path install_mt5_program(const std::filesystem::path& root,
                                          const std::filesystem::path& source,
                                          const std::string& sub_folder);

class GuideWindow : public QDialog {
 public:
  GuideWindow(QWidget* parent, std::filesystem::path root, bool first_run,
              std::filesystem::path programs_folder);

  int index() const { return index_; }
  QString heading() const;
  QString body() const;
  QString progress() const;
  QString warning() const;
  QPushButton* back_button() const { return back_; }
  QPushButton* next_button() const { return next_; }
  void back();
  void next();
  void install_bridge();
  void install_ea();

 private:
  void render();
  void copy(const std::string& file, const QString& label, const std::string& sub_folder);

  std::filesystem::path root_;
  bool first_run_;
  std::filesystem::path programs_;
  int index_ = 0;
  QLabel* heading_ = nullptr;
  QLabel* text_ = nullptr;
  QLabel* warning_ = nullptr;
  QLabel* progress_ = nullptr;
  QPushButton* back_ = nullptr;
  QPushButton* next_ = nullptr;
};

}  // namespace qv::shell
