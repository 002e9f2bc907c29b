/*
 * Turns role records into short card texts and gathers role log data on a background thread. An
 * `AiSnapshotPlan` factory names the folders for one mode, `build_ai_snapshot` reads file times
 * and the newest AI3 record from them, and `AiSummarySnapshot` runs that build on a worker and
 * swaps the result in under its mutex. Readers take a shared pointer to an immutable value, so a
 * build in progress never changes what they hold. The text functions work on the record passed in
 * and touch no shared state.
 */
#include "operator/ai_summary.h"

#include <array>
#include <cmath>
#include <utility>

#include <spdlog/spdlog.h>

#include "foundation/text.h"
#include "foundation/values.h"
#include "operator/ai_views.h"
#include "operator/log_folders.h"

namespace qv::operator_ui {
namespace fs = std::filesystem;

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// Replaced wherever they occur inside a text, unlike the tables below, which must match a whole
// value. No label contains one of the codes, so a later replacement leaves earlier labels alone.
constexpr std::array<Pair, 8> kSummaryCodes{{
    {"ALLOW_EA", "允许EA运行"},
    {"PAUSE_EA", "暂停EA"},
    {"SAFE_EXIT", "安全退出"},
    {"PLAN_LONG", "计划做多"},
    {"PLAN_SHORT", "计划做空"},
    {"NO_TRADE", "等待机会"},
    {"MARKET_CLOSE", "市价退出"},
    {"HOLD", "维持原计划"},
}};
constexpr std::array<Pair, 6> kActionLabels{{
    {"ALLOW_EA", "允许运行"},
    {"PAUSE_EA", "暂停观察"},
    {"SAFE_EXIT", "安全退出"},
    {"PLAN_LONG", "计划做多"},
    {"PLAN_SHORT", "计划做空"},
    {"NO_TRADE", "等待机会"},
}};
constexpr std::array<Pair, 3> kSideLabels{{
    {"LONG", "看涨/做多"},
    {"SHORT", "看跌/做空"},
    {"NEUTRAL", "中性"},
}};
// `HOLD` is also what `ai4_summary_text` assumes for a record without an action, so that entry has
// to stay.
constexpr std::array<Pair, 10> kAi4Labels{{
    {"HOLD", "维持保护并继续监控"},
    {"MOVE_STOP", "收紧止损保护"},
    {"MOVE_TAKE_PROFIT", "调整止盈保护"},
    {"TAKE_PROFIT", "建议提前止盈"},
    {"CLOSE_INVALIDATED", "结构失效，建议退出"},
    {"MARKET_CLOSE", "建议立即平仓保护"},
    {"SAFE_EXIT", "正在安全退出"},
    {"HOLD_STOP", "维持止损保护"},
    {"KEEP_PENDING", "继续监控挂单成交条件"},
    {"CANCEL_PENDING", "建议撤销失效挂单"},
}};

// Exact, case-sensitive match; callers upper-case the code first. An empty view means "no label",
// so a table must not hold an empty label.
template <std::size_t N>
std::string_view label_of(const std::array<Pair, N>& table, std::string_view code) {
  for (const auto& [key, label] : table)
    if (key == code) return label;
  return {};
}

// A record's member as text: nothing for null, else its trimmed text form.
std::string text_at(const Json& record, std::string_view key) {
  const Json& value = foundation::field(record, key);
  return value.is_null() ? std::string() : foundation::to_trimmed_text(value);
}

// Present and neither empty, zero nor false.
bool filled(const Json& value) {
  // Settles null and booleans together: null and false give false, true gives true.
  if (value.is_null() || value.is_boolean()) return value.is_boolean() && value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) return !foundation::trim(value.get<std::string>()).empty();
  return !value.empty();
}

// "状态" is one of the keys `summary_text` looks for, so a placeholder record shows its own message
// on a card.
Json status_record(std::string_view text) { return Json{{"状态", std::string(text)}}; }

}  // namespace

std::string summary_text(const Json& record, std::string_view fallback) {
  if (!record.is_object() || record.empty()) return std::string(fallback);
  const Json* picked = nullptr;
  // The order is the priority. With a blank "summary" and a filled "reason", the reason is shown.
  for (std::string_view key : {"summary", "reason", "calibration_direction", "action", "状态", "决策原因", "动作"}) {
    const Json& value = foundation::field(record, key);
    if (filled(value)) {
      picked = &value;
      break;
    }
  }
  // The record holds something, but under none of these keys, so the card points to the log window
  // instead of claiming there is no output.
  if (!picked) return "已有记录，点击“四AI日志”查看";
  std::string text = foundation::to_text(*picked);
  for (const auto& [code, label] : kSummaryCodes) text = foundation::replace_all(text, code, label);
  text = operator_views::visible_cn_text(Json(text), fallback);
  // Reached when the picked text was blank or equals the fallback itself. A label pair says more:
  // side "long" with action "plan_long" gives "看涨/做多；计划做多". If neither value has a label, the
  // fallback stays.
  if (text == fallback) {
    std::string action = text_at(record, "action");
    if (action.empty()) action = text_at(record, "动作");
    std::string side = text_at(record, "side");
    if (side.empty()) side = text_at(record, "direction");
    if (side.empty()) side = text_at(record, "方向");
    const std::string_view action_label = label_of(kActionLabels, foundation::to_upper(action));
    const std::string_view side_label = label_of(kSideLabels, foundation::to_upper(side));
    if (!action_label.empty() && !side_label.empty()) {
      text = std::string(side_label) + "；" + std::string(action_label);
    } else if (!action_label.empty() || !side_label.empty()) {
      text = std::string(action_label.empty() ? side_label : action_label);
    }
  }
  return foundation::cp_cut(text, 220);
}

// Builds the line from the inside out: label, source in front, then reason and confidence. Action
// "move_stop", reason "R" and confidence 72.4 give "收紧止损保护：R（信心72%）". A missing action counts as
// HOLD, while an unknown one gets the waiting text.
std::string ai4_summary_text(const Json& record, std::string_view fallback) {
  if (!record.is_object() || record.empty()) return std::string(fallback);
  std::string action = text_at(record, "action");
  if (action.empty()) action = text_at(record, "动作");
  if (action.empty()) action = "HOLD";
  const std::string_view label = label_of(kAi4Labels, foundation::to_upper(action));
  std::string text = label.empty() ? "等待仓位管理复核" : std::string(label);
  if (const std::string source = text_at(record, "_hybrid_source"); !source.empty()) text = source + "：" + text;
  std::string reason = text_at(record, "reason");
  if (reason.empty()) reason = text_at(record, "决策原因");
  if (!reason.empty()) text += "：" + reason;
  // Read on a 0 to 100 scale: 250 shows as 100%, and zero, negative or non-finite values show
  // nothing.
  if (const auto confidence = foundation::read_finite(foundation::field(record, "confidence"));
      confidence && *confidence > 0) {
    text += "（信心" + std::to_string(std::lround(std::clamp(*confidence, 0.0, 100.0))) + "%）";
  }
  return foundation::cp_cut(text, 220);
}

Json latest_file_time(const std::optional<fs::path>& folder) {
  if (!folder) return nullptr;
  const NewestFiles newest = newest_files(*folder, true, [](const fs::path&) { return true; }, 1);
  // An incomplete scan may have missed a newer file, so it yields null rather than a time that
  // could be too old.
  if (!newest.found || !newest.complete || newest.files.empty()) return nullptr;
  const double epoch = newest.files.front().modified();
  // The offset is the one in force at the file's own time, so a file written before a clock change
  // keeps its correct local time.
  return foundation::iso_time(epoch, foundation::local_utc_offset(epoch));
}

// Leaves `time_folders` empty, so the snapshot built from this plan has no "times" member.
AiSnapshotPlan AiSnapshotPlan::trader(std::optional<fs::path> ai3_folder) {
  AiSnapshotPlan plan{.mode = "pure_ai", .ai3_folder = std::move(ai3_folder), .ai3_extension = ".txt"};
  // The trader shows one placeholder whether the file is missing or unreadable.
  plan.no_ai3 = plan.unreadable_ai3 = "尚无交易员模式AI3复盘";
  return plan;
}

AiSnapshotPlan AiSnapshotPlan::hybrid(std::optional<fs::path> log_root) {
  AiSnapshotPlan plan{.mode = "hybrid", .ai3_extension = ".json"};
  // Without a log root the four roles still get entries, which makes their times null instead of
  // absent.
  for (const char* role : {"ai1", "ai2", "ai3", "ai4"})
    plan.time_folders[role] = log_root ? std::optional<fs::path>(*log_root / role) : std::nullopt;
  if (log_root) plan.ai3_folder = *log_root / "ai3";
  return plan;
}

AiSnapshotPlan AiSnapshotPlan::martingale(fs::path ai1_dir, fs::path ai2_dir, fs::path ai4_dir,
                                          fs::path rolling_dir) {
  AiSnapshotPlan plan{.mode = "martingale", .ai3_extension = ".json"};
  // The rolling folder serves both as the ai3 time source and as the record folder. It is copied
  // here before the next statement moves it away.
  plan.time_folders = {{"ai1", ai1_dir}, {"ai2", ai2_dir}, {"ai3", rolling_dir}, {"ai4", ai4_dir}};
  plan.ai3_folder = std::move(rolling_dir);
  return plan;
}

Json read_latest_ai3_log(const AiSnapshotPlan& plan) {
  if (!plan.ai3_folder) return status_record(plan.no_ai3);
  const NewestFiles newest = newest_files(
      *plan.ai3_folder, false, [&](const fs::path& name) { return name.extension() == plan.ai3_extension; }, 1);
  // Only the newest matching file is tried. If it cannot be read, the placeholder is returned and
  // no older record stands in for it.
  if (newest.files.empty()) return status_record(plan.no_ai3);
  try {
    return foundation::read_json_file(newest.files.front().path);
  } catch (const std::exception&) {
    return status_record(plan.unreadable_ai3);
  }
}

Json build_ai_snapshot(const AiSnapshotPlan& plan) {
  Json out = Json::object();
  try {
    if (!plan.time_folders.empty()) {
      Json times = Json::object();
      for (const auto& [role, folder] : plan.time_folders) times[role] = latest_file_time(folder);
      out["times"] = std::move(times);
    }
    out["ai3"] = read_latest_ai3_log(plan);
  } catch (const std::exception& error) {
    // What was built so far still replaces the previous snapshot.
    spdlog::debug("AI summary snapshot refresh failed: {}", error.what());
  }
  return out;
}

// Starts with an empty object, so `current()` has a value to return before the first build.
AiSummarySnapshot::AiSummarySnapshot(const foundation::Clock& clock, Build build, Published published)
    : clock_(clock), build_(std::move(build)), published_(std::move(published)),
      snapshot_(std::make_shared<const Json>(Json::object())) {}

AiSummarySnapshot::~AiSummarySnapshot() { wait_idle(true); }

// Called from the owner's thread only, since it joins and replaces `worker_` without a lock. The
// mutex covers just `finished_at_`, whose very low start value lets the first call through.
bool AiSummarySnapshot::schedule(const std::function<AiSnapshotPlan()>& plan_of) {
  if (stopped_.load() || busy_.load()) return false;
  {
    std::lock_guard lock(mutex_);
    if (clock_.monotonic() - finished_at_ < kMinimumGap) return false;
  }
  AiSnapshotPlan plan;
  try {
    // Runs before `busy_` is set, so a plan that throws starts nothing and leaves the next call
    // free to try again.
    plan = plan_of();
  } catch (const std::exception& error) {
    spdlog::debug("AI summary snapshot refresh failed: {}", error.what());
    return false;
  }
  // The previous worker cleared busy as its last step; its thread is at its end.
  if (worker_.joinable()) worker_.join();
  // Set before the thread exists; otherwise a quick worker could clear it first and the flag would
  // then stay true for good.
  busy_ = true;
  worker_ = std::thread([this, plan = std::move(plan)] {
    Json built = Json::object();
    try {
      built = build_(plan);
    } catch (const std::exception& error) {
      spdlog::debug("AI summary snapshot refresh failed: {}", error.what());
    }
    // An empty or non-object result keeps the previous snapshot. The finish time is still
    // recorded, so failed builds are spaced by `kMinimumGap` too.
    const bool publish = built.is_object() && !built.empty();
    {
      std::lock_guard lock(mutex_);
      if (publish) snapshot_ = std::make_shared<const Json>(std::move(built));
      finished_at_ = clock_.monotonic();
    }
    // Called after the lock is released, because a callback that reads `current()` takes the same
    // mutex. `busy_` is still true here, so a `schedule` call made from the callback starts
    // nothing.
    if (publish && published_) {
      try {
        published_();
      } catch (...) {
        // The window is going away; the snapshot stays for the next reader.
      }
    }
    busy_ = false;
  });
  return true;
}

std::shared_ptr<const Json> AiSummarySnapshot::current() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

Json AiSummarySnapshot::latest_ai3() const {
  // The local pointer keeps this snapshot alive while `ai3` refers into it, even if the worker
  // publishes a new one meanwhile.
  const std::shared_ptr<const Json> snapshot = current();
  const Json& ai3 = foundation::field(*snapshot, "ai3");
  return ai3.is_object() ? ai3 : status_record("尚无AI3复盘");
}

void AiSummarySnapshot::wait_idle(bool stop) {
  if (stop) stopped_ = true;
  // Only the owner's thread starts or joins workers.
  if (worker_.joinable()) worker_.join();
}

}  // namespace qv::operator_ui
