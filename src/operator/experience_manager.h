#pragma once
// The experience manager below its dialog: export one scope's AI experience,
// import a package by merge or replacement, and reset a scope, each only while
// every mode's smart trading is off, with the typed confirmations, and with the
// engines' in-memory AI state of a reset scope cleared afterwards. The package
// services do the file work and roll back themselves; this layer decides what
// may run and what the dialog shows. Plain C++, on the event loop.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/experience_import.h"
#include "foundation/experience_package.h"

namespace qv::operator_ui {

inline constexpr std::string_view kReplaceWord = "删除并导入";
inline constexpr std::string_view kResetWord = "完全重置AI经验";

// An engine's AI memory as the manager sees it: the scope it works in, and the
// blanking of its in-memory AI state after that scope was reset.
class ExperienceMemory {
 public:
  virtual ~ExperienceMemory() = default;
  virtual std::filesystem::path scope_data_root() const = 0;
  virtual void clear_experience_memory() = 0;
};

// What the dialog shows after an action: a box (title and text) and, when set,
// the new status line.
struct ExperienceOutcome {
  bool ok = false;
  bool warning = false;  // a warning or information box rather than an error box
  std::string title;
  std::string text;
  std::string status;
  std::filesystem::path backup;
};

class ExperienceManager {
 public:
  struct Services {
    std::function<bool()> engines_running;  // any mode's smart trading on
    std::vector<ExperienceMemory*> memories;
    std::string app_version;
    foundation::ExperienceIo io;
  };
  // Lists the scopes under <data_root>/data/scopes once, as the dialog opens.
  ExperienceManager(const std::filesystem::path& data_root, Services services);

  const std::vector<foundation::ExperienceTarget>& targets() const { return targets_; }
  std::string initial_status() const;
  static std::string proposed_file_name(const foundation::ExperienceTarget& target);

  // The two checks every action starts with; nullopt when the action may go on.
  std::optional<ExperienceOutcome> precheck(std::optional<std::size_t> selected) const;

  ExperienceOutcome export_scope(std::optional<std::size_t> selected, const std::filesystem::path& destination);
  // The package is inspected before any question; nullopt when it passed.
  std::optional<ExperienceOutcome> inspect(const std::filesystem::path& package) const;
  std::string merge_question(std::size_t selected) const;
  std::string replace_question(std::size_t selected) const;
  std::string reset_question(std::size_t selected) const;
  // A replacement needs kReplaceWord typed exactly; a merge ignores `typed`.
  ExperienceOutcome import_package(std::optional<std::size_t> selected, const std::filesystem::path& package,
                                   bool replace, const std::optional<std::string>& typed = std::nullopt);
  // Needs kResetWord typed exactly (nullopt: the prompt was cancelled).
  ExperienceOutcome reset_scope(std::optional<std::size_t> selected, const std::optional<std::string>& typed);

 private:
  void clear_memory_of(const foundation::ExperienceTarget& target);
  Services services_;
  std::vector<foundation::ExperienceTarget> targets_;
};

}  // namespace qv::operator_ui
