#include "operator/settings_mt5.h"

#include <system_error>

#include "foundation/text.h"

namespace qv::operator_ui {
namespace fs = std::filesystem;

Mt5Box apply_detection(Mt5Fields& fields, const std::optional<fs::path>& terminal,
                       const std::optional<fs::path>& data_folder) {
  if (terminal) fields.program = terminal->string();
  if (data_folder) fields.data_folder = data_folder->string();
  if (terminal && data_folder) {
    return {.ok = true,
            .title = "自动识别完成",
            .text = "MT5程序：\n" + terminal->string() + "\n\n数据目录：\n" + data_folder->string()};
  }
  return {.title = "未能完整识别",
          .text = "没有找到可唯一匹配的MT5程序和数据目录，请使用浏览按钮手动选择。"};
}

std::string path_field_text(const std::string& field) {
  std::string text = foundation::trim(field);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    text = foundation::trim(text.substr(1, text.size() - 2));
  }
  return text;
}

bool mt5_setup_complete(const Mt5Fields& fields) {
  const std::string program = path_field_text(fields.program);
  const std::string folder = path_field_text(fields.data_folder);
  if (program.empty() || folder.empty()) return false;
  std::error_code ec;
  return fs::is_regular_file(program, ec) && fs::is_directory(fs::path(folder) / "MQL5", ec) &&
         fs::is_directory(fs::path(folder) / "config", ec);
}

Mt5Box install_mt5_program(const std::string& data_folder_field, const fs::path& install_root,
                           const Mt5Program& program) {
  const std::string folder = path_field_text(data_folder_field);
  std::error_code ec;
  const fs::path mql5 = fs::path(folder) / "MQL5";
  if (folder.empty() || !fs::is_directory(folder, ec) || !fs::is_directory(mql5, ec)) {
    return {.title = "安装失败", .text = "请先自动识别或选择正确的MT5数据目录。"};
  }
  // Only a program that ships with this install is copied; nothing is made up.
  const fs::path source = install_root / "mql5" / program.file;
  if (!fs::is_regular_file(source, ec)) {
    return {.title = "安装失败", .text = std::string("安装包中缺少 ") + program.file + "，请重新安装最新版。"};
  }
  const fs::path target_folder = mql5 / program.subfolder;
  try {
    fs::create_directories(target_folder);
    fs::copy_file(source, target_folder / program.file, fs::copy_options::overwrite_existing);
    fs::last_write_time(target_folder / program.file, fs::last_write_time(source));
  } catch (const fs::filesystem_error& e) {
    return {.title = "安装失败", .text = e.what()};
  }
  return {.ok = true,
          .title = "安装完成",
          .text = std::string(program.label) + " 已复制到：\n" + target_folder.string() +
                  "\n\n请打开MT5，在导航器中右键刷新。\n"
                  "桥接程序：在导航器“服务”中找到 PelloravineBridge，右键启动并保持运行。\n"
                  "交易EA：拖到交易品种图表，按EA自身说明设置参数，并允许算法交易。"};
}

}  // namespace qv::operator_ui
