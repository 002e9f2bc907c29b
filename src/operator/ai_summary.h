#pragma once
// The AI cards' texts and the background snapshot of what the cards and the
// log window read from the role logs: the newest AI3 record of the active mode
// and the newest log time of each role. Folder scans run on the snapshot
// worker only, never on the event loop. Plain C++ (no Qt).
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "foundation/clock.h"
#include "foundation/json.h"

namespace qv::operator_ui {

// A card text: the first filled key of the record (summary, reason, ...) with
// the protocol codes named, else a side/action label pair, else the fallback;
// at most 220 characters.
std::string summary_text(const Json& record, std::string_view fallback);
// The AI4 card: the action's label, the hybrid source in front, the reason and
// the confidence after it; at most 220 characters.
std::string ai4_summary_text(const Json& record, std::string_view fallback);
// The newest file anywhere below the folder as local ISO time with offset;
// null for no folder, a missing one, no file or a file that cannot be read.
Json latest_file_time(const std::optional<std::filesystem::path>& folder);

// Where the snapshot of the active mode reads. The window builds it on the event
// loop from the router's active mode and engine; the worker only reads files.
struct AiSnapshotPlan {
  std::string mode;  // "pure_ai", "hybrid" or "martingale"
  // Folders whose newest file time is each role's time (ai1..ai4); a role
  // without an entry gets no time, an entry without a folder a null one.
  std::map<std::string, std::optional<std::filesystem::path>> time_folders;
  std::optional<std::filesystem::path> ai3_folder;  // files taken from this folder only
  std::string ai3_extension;                        // ".txt" or ".json"
  std::string no_ai3 = "尚无AI3复盘";
  std::string unreadable_ai3 = "AI3日志读取失败";

  // The trader engine's ai3 folder (its log root's, or the exchange account's).
  static AiSnapshotPlan trader(std::optional<std::filesystem::path> ai3_folder);
  // The hybrid scope's log root (none without a scope): ai1..ai4 below it.
  static AiSnapshotPlan hybrid(std::optional<std::filesystem::path> log_root);
  // The martingale engine's role folders and its AI3 reviewer's rolling folder.
  static AiSnapshotPlan martingale(std::filesystem::path ai1_dir, std::filesystem::path ai2_dir,
                                   std::filesystem::path ai4_dir, std::filesystem::path rolling_dir);
};

// The newest AI3 record of the plan's folder (by modification time), or the
// plan's placeholder record {"状态": ...}.
Json read_latest_ai3_log(const AiSnapshotPlan& plan);
// {"times": {...}, "ai3": {...}}; "times" only when the plan names folders.
Json build_ai_snapshot(const AiSnapshotPlan& plan);

// Runs build_ai_snapshot on its own thread at most once at a time and no
// sooner than 5 s after the previous run finished, and publishes the result
// as one whole value.
class AiSummarySnapshot {
 public:
  static constexpr double kMinimumGap = 5.0;
  using Build = std::function<Json(const AiSnapshotPlan&)>;
  // Called on the worker after a snapshot was published (the window posts its
  // refresh from there).
  using Published = std::function<void()>;

  explicit AiSummarySnapshot(const foundation::Clock& clock, Build build = build_ai_snapshot,
                             Published published = {});
  ~AiSummarySnapshot();  // waits for a running worker
  AiSummarySnapshot(const AiSummarySnapshot&) = delete;
  AiSummarySnapshot& operator=(const AiSummarySnapshot&) = delete;

  // Starts a worker on the plan when one is due; the plan function is called
  // only then (on the caller's thread). Returns whether a worker started.
  bool schedule(const std::function<AiSnapshotPlan()>& plan);
  // The last published snapshot (an empty object before the first one).
  std::shared_ptr<const Json> current() const;
  // The snapshot's AI3 record when it is a map, else {"状态": "尚无AI3复盘"}.
  Json latest_ai3() const;
  bool busy() const { return busy_.load(); }
  // Tests and shutdown: waits for a running worker; no new one starts afterwards when `stop`.
  void wait_idle(bool stop = false);

 private:
  const foundation::Clock& clock_;
  Build build_;
  Published published_;
  mutable std::mutex mutex_;
  std::shared_ptr<const Json> snapshot_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> stopped_{false};
  double finished_at_ = -1e18;  // under mutex_
  std::thread worker_;
};

}  // namespace qv::operator_ui
