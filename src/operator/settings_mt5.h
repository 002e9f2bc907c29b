#pragma once
// MT5 setup from the settings dialog: filling the two fields from detection and
// copying the two MT5 programs that ship in <install root>/mql5 into the
// terminal's MQL5 folder. Plain C++; the dialog shows the returned box.
#include <filesystem>
#include <optional>
#include <string>

namespace qv::operator_ui {

struct Mt5Box {
  bool ok = false;
  std::string title;
  std::string text;
};

struct Mt5Fields {
  std::string program;      // the "MT5程序路径" field
  std::string data_folder;  // the "MT5数据目录" field
};

// A found value replaces its field, a missing one leaves it; the box tells
// whether both were found.
Mt5Box apply_detection(Mt5Fields& fields, const std::optional<std::filesystem::path>& terminal,
                       const std::optional<std::filesystem::path>& data_folder);

// A path field as the save reads it: trimmed, one pair of surrounding quotes removed.
std::string path_field_text(const std::string& field);

// Whether the two fields as typed name a usable MT5: the program is an existing
// file and the data folder holds both MQL5 and config.
bool mt5_setup_complete(const Mt5Fields& fields);

struct Mt5Program {
  const char* file;       // "EA.ex5"
  const char* label;      // "交易EA"
  const char* subfolder;  // "Experts"
};
inline constexpr Mt5Program kTradingEa{"EA.ex5", "交易EA", "Experts"};
inline constexpr Mt5Program kBridgeService{"PelloravineBridge.ex5", "桥接程序", "Services"};

// Copies the program into <data folder>/MQL5/<subfolder>, keeping its times and
// replacing an older copy. The data folder is the field as typed (need not be saved).
Mt5Box install_mt5_program(const std::string& data_folder_field,
                           const std::filesystem::path& install_root, const Mt5Program& program);

}  // namespace qv::operator_ui
