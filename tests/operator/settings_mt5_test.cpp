#include "operator/settings_mt5.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qv::operator_ui {
namespace {
namespace fs = std::filesystem;

TEST(SettingsMt5, DetectionFillsWhatWasFound) {
  Mt5Fields fields{"typed.exe", "typed-folder"};
  Mt5Box partial = apply_detection(fields, fs::path("/wine/terminal64.exe"), std::nullopt);
  EXPECT_FALSE(partial.ok);
  EXPECT_EQ(partial.title, "未能完整识别");
  EXPECT_EQ(fields.program, "/wine/terminal64.exe");
  EXPECT_EQ(fields.data_folder, "typed-folder");
  Mt5Box both = apply_detection(fields, fs::path("/t.exe"), fs::path("/data"));
  EXPECT_TRUE(both.ok);
  EXPECT_EQ(both.text, "MT5程序：\n/t.exe\n\n数据目录：\n/data");
}

TEST(SettingsMt5, ProgramsAreCopiedOnlyWhenShippedAndIntoARealDataFolder) {
  testing::TempDir temp;
  const fs::path install = temp / "install";
  const fs::path data = temp / "data";
  fs::create_directories(data / "MQL5");
  fs::create_directories(install / "mql5");

  Mt5Box missing = install_mt5_program(data.string(), install, kTradingEa);
  EXPECT_EQ(missing.text, "安装包中缺少 EA.ex5，请重新安装最新版。");
  EXPECT_FALSE(fs::exists(data / "MQL5" / "Experts"));

  testing::write_text(install / "mql5" / "PelloravineBridge.ex5", "new bridge");
  testing::write_text(data / "MQL5" / "Services" / "PelloravineBridge.ex5", "old bridge");
  Mt5Box done = install_mt5_program(" \"" + data.string() + "\" ", install, kBridgeService);
  ASSERT_TRUE(done.ok) << done.text;
  EXPECT_EQ(testing::read_text(data / "MQL5" / "Services" / "PelloravineBridge.ex5"), "new bridge");
  EXPECT_EQ(fs::last_write_time(data / "MQL5" / "Services" / "PelloravineBridge.ex5"),
            fs::last_write_time(install / "mql5" / "PelloravineBridge.ex5"));
  EXPECT_EQ(done.text.rfind("桥接程序 已复制到：\n" + (data / "MQL5" / "Services").string(), 0), 0u);

  for (const std::string& folder : {std::string(), (temp / "none").string(), install.string()}) {
    EXPECT_EQ(install_mt5_program(folder, install, kBridgeService).text, "请先自动识别或选择正确的MT5数据目录。")
        << folder;
  }
}

}  // namespace
}  // namespace qv::operator_ui
