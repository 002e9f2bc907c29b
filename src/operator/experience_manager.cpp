/*
 * Guards, runs and words the export, import and reset of one AI experience scope. Each action
 * takes an index into the target list found at construction and passes precheck first; a
 * replacement or reset then compares the typed word before the package service is called. Standard
 * exceptions from that service become an ExperienceOutcome, so the caller has a single result to
 * show. The question builders supply text only and enforce nothing.
 */
#include "operator/experience_manager.h"

#include <utility>

#include <spdlog/spdlog.h>

#include "foundation/errors.h"

namespace qv::operator_ui {
namespace fs = std::filesystem;
using foundation::ExperienceTarget;

namespace {

// Gives two spellings of one folder a comparable form: absolute, links in the existing part
// followed, dots folded. If the file system reports an error, the clean-up is textual only:
// /a/b/../c becomes /a/c without following links.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(path), ec);
  return ec ? fs::absolute(path).lexically_normal() : out;
}

ExperienceOutcome warning(std::string title, std::string text) {
  return {.warning = true, .title = std::move(title), .text = std::move(text)};
}

}  // namespace

// The list is not refreshed later, so an index stays bound to the same scope for the life of the
// manager.
ExperienceManager::ExperienceManager(const fs::path& data_root, Services services)
    : services_(std::move(services)), targets_(foundation::discover_targets(data_root)) {}

std::string ExperienceManager::initial_status() const {
  return targets_.empty() ? "当前没有可迁移范围。请先让对应模式至少运行一次。"
                          : "默认建议使用“合并为参考”，不会删除本机经验。";
}

std::string ExperienceManager::proposed_file_name(const ExperienceTarget& t) {
  return "Quorvantis_经验_" + t.mode + "_" + t.symbol_key + "_" + t.profile + ".qvexp";
}

std::optional<ExperienceOutcome> ExperienceManager::precheck(std::optional<std::size_t> selected) const {
  // The bound counts as much as the null check: with 3 targets, index 3 is refused. The actions
  // rely on this when they index targets_ unchecked.
  if (!selected || *selected >= targets_.size()) return warning("AI经验迁移", "请先选择一个目标范围。");
  // Calling an empty std::function would throw, so without a callback this check is passed over.
  if (services_.engines_running && services_.engines_running()) {
    return warning("请先关闭智能交易",
                   "为避免分析或复盘文件正在写入，请先关闭所有模式的智能交易，再进行经验导入、导出或重置。"
                   "持仓和挂单不会因这个提示被处理。");
  }
  return std::nullopt;
}

ExperienceOutcome ExperienceManager::export_scope(std::optional<std::size_t> selected, const fs::path& destination) {
  if (auto stop = precheck(selected)) return *stop;
  const ExperienceTarget& target = targets_[*selected];
  try {
    foundation::export_experience(target, destination, services_.app_version);
  } catch (const std::exception& e) {
    // With ok and warning both false the window picks an error box; the empty status leaves its
    // status line as it was.
    return {.title = "导出失败", .text = e.what()};
  }
  return {.ok = true,
          .title = "导出完成",
          .text = "经验包已生成。\n\n范围：" + target.display() + "\n文件：" + destination.string() +
                  "\n\n包含AI1/AI2/AI3/AI4、订单生命周期和日内经验的受限历史摘要；不含账户号、API密钥、当前持仓、挂单和运行状态。",
          .status = "已导出：" + destination.string()};
}

std::optional<ExperienceOutcome> ExperienceManager::inspect(const fs::path& package) const {
  try {
    // The return value is not needed: a package passes when nothing is thrown.
    foundation::inspect_experience(package);
  } catch (const foundation::ExperiencePackageError& e) {
    return ExperienceOutcome{.title = "导入被拒绝", .text = e.what()};
  } catch (const std::exception& e) {
    return ExperienceOutcome{.title = "导入失败", .text = std::string("导入未完成，原经验已自动回滚：") + e.what()};
  }
  return std::nullopt;
}

std::string ExperienceManager::merge_question(std::size_t i) const {
  // Throws std::out_of_range for a bad index, as do the other two questions, whereas the actions
  // answer with a warning. Call it only after precheck has passed.
  return "将经验包作为受限参考合并到：\n\n" + targets_.at(i).display() +
         "\n\n不会删除现有经验，外部经验影响上限为35%，当前行情与风控始终优先。是否继续？";
}

std::string ExperienceManager::replace_question(std::size_t i) const {
  return "将删除并替换以下范围的本地AI经验与复盘数据：\n\n" + targets_.at(i).display() +
         "\n\n程序会先自动备份，但导入后AI将主要继承经验包内容。不会覆盖当前持仓或挂单。是否继续？";
}

std::string ExperienceManager::reset_question(std::size_t i) const {
  return "将完全清零所选范围的 AI1、AI2、AI3、AI4、orders、intraday_focus 日志，以及AI3长期记忆、滚动/日终复盘和导入经验。\n\n目标：" +
         targets_.at(i).display() +
         "\n\n不会删除曲线、账户配置、API密钥，也不会操作真实持仓或挂单。程序会先自动备份。是否继续？";
}

ExperienceOutcome ExperienceManager::import_package(std::optional<std::size_t> selected, const fs::path& package,
                                                    bool replace, const std::optional<std::string>& typed) {
  if (auto stop = precheck(selected)) return *stop;
  // Checked here even if the caller has already inspected the package, since the file can change
  // while questions are open.
  if (auto refused = inspect(package)) return *refused;
  // An empty optional never equals the word, so a cancelled prompt ends here just like a mistyped
  // one. A single trailing space is enough to cancel.
  if (replace && typed != kReplaceWord) return warning("已取消", "确认文字不匹配，未修改任何经验。");
  const ExperienceTarget& target = targets_[*selected];
  fs::path backup;
  try {
    backup = foundation::import_experience(package, target, replace, services_.io);
  } catch (const foundation::ExperiencePackageError& e) {
    return {.title = "导入被拒绝", .text = e.what()};
  } catch (const std::exception& e) {
    // Only this branch is logged; a refused package is reported to the user alone.
    spdlog::error("AI experience import failed: {}", e.what());
    return {.title = "导入失败", .text = std::string("导入未完成，原经验已自动回滚：") + e.what()};
  }
  const std::string word = replace ? "替换" : "合并";
  return {.ok = true,
          .title = "导入完成",
          .text = "经验已" + word + "到：\n" + target.display() +
                  "\n\n下次AI1/AI2分析和AI3复盘会读取该经验。\n原经验备份：" + backup.string(),
          .status = "经验已" + word + "；原经验备份：" + backup.string(),
          .backup = backup};
}

ExperienceOutcome ExperienceManager::reset_scope(std::optional<std::size_t> selected,
                                                 const std::optional<std::string>& typed) {
  if (auto stop = precheck(selected)) return *stop;
  if (typed != kResetWord) return warning("已取消", "确认文字不匹配，未修改任何文件。");
  const ExperienceTarget& target = targets_[*selected];
  fs::path backup;
  try {
    backup = foundation::reset_experience(target, services_.io);
  } catch (const foundation::ExperiencePackageError& e) {
    return {.title = "重置被拒绝", .text = e.what()};
  } catch (const std::exception& e) {
    spdlog::error("AI experience reset failed: {}", e.what());
    return {.title = "重置失败", .text = std::string("重置未完成，原经验已自动回滚：") + e.what()};
  }
  // Runs only once the files are reset. The failure branches return earlier and leave the engines'
  // memory as it was.
  clear_memory_of(target);
  return {.ok = true,
          .title = "重置完成",
          .text = "所选范围已从零开始。\n\n" + target.display() +
                  "\n\n下一轮将使用当前市场重新分析；重置不能保证交易结果更好。\n原数据备份：" + backup.string(),
          .status = "AI经验已重置；原数据备份：" + backup.string(),
          .backup = backup};
}

// Engines are matched by folder, not by name: several working in the same root are all cleared,
// and those elsewhere keep their state.
void ExperienceManager::clear_memory_of(const ExperienceTarget& target) {
  const fs::path root = resolved(target.data_root);
  for (ExperienceMemory* memory : services_.memories) {
    if (memory == nullptr) continue;
    // An engine bound to no scope yet remembers nowhere (an empty path would resolve to the working folder).
    const fs::path folder = memory->scope_data_root();
    if (!folder.empty() && resolved(folder) == root) memory->clear_experience_memory();
  }
}

}  // namespace qv::operator_ui
