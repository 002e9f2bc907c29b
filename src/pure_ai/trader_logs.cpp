/*
 * Stores trader records as JSON files, one folder per category, and reads them back by recency or
 * by trading day. Both readers first pick file names from the folder's kept listing and open the
 * files only after that callback has returned; either can then reduce each record to a compact
 * form with a fixed choice of keys. The remaining helpers return a file's bytes with a stamp taken
 * from the same open descriptor, so the two describe one file even if the path is replaced
 * meanwhile.
 */
#include "pure_ai/trader_logs.h"

#include <algorithm>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/atomic_file.h"
#include "foundation/clock.h"
#include "foundation/errors.h"
#include "foundation/record_log.h"
#include "foundation/text.h"
#include "foundation/trading_clock.h"

namespace qv::pure_ai {
namespace fs = std::filesystem;
namespace {

bool ends_with(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

namespace {

// The newest `limit` record files of a folder, newest first: by modification
// time, then name.
std::vector<fs::path> newest_records(const fs::path& folder, std::size_t limit) {
  std::vector<fs::path> files;
  foundation::with_folder_entries(folder, [&](const foundation::FolderEntries& entries) {
    // by_time is walked backwards to meet the newest entries first. Only accepted names count
    // towards the limit, so skipped ones do not use up a place.
    for (auto it = entries.by_time.rbegin(); it != entries.by_time.rend() && files.size() < limit; ++it) {
      const std::string& name = it->second;
      // A name starting with a dot is a record still being written.
      if (name.empty() || name[0] == '.' || !ends_with(name, ".txt")) continue;
      files.push_back(folder / name);
    }
  });
  return files;
}

}  // namespace

// The time goes in first and the payload's members after it, so a payload with its own
// time_beijing replaces the value. A payload that is not an object leaves a record holding the
// time alone. The category is checked before anything is written because it becomes a folder name.
fs::path write_role_log(const fs::path& log_root, std::string_view category, const Json& payload,
                        double now) {
  if (std::find(ROLE_LOG_CATEGORIES.begin(), ROLE_LOG_CATEGORIES.end(), category) ==
      ROLE_LOG_CATEGORIES.end()) {
    throw foundation::ValueError("未知的日志类别: " + std::string(category));
  }
  Json record = Json::object();
  record["time_beijing"] = foundation::iso_beijing(now);
  if (payload.is_object()) {
    for (const auto& [key, value] : payload.items()) record[key] = value;
  }
  // The record writer keeps the folder's listing up to date with this record.
  return foundation::write_record_json(log_root / std::string(category), foundation::beijing_record_stem(now),
                                       record);
}

std::size_t record_folder_listings() { return foundation::folder_listings_made(); }

// The limit is applied to names before any file is read: with a limit of 5 and one unreadable file
// among them, 4 records come back. Walking the newest-first list backwards puts the oldest first.
std::vector<Json> recent_records(const fs::path& folder, std::size_t limit, bool compact) {
  const std::vector<fs::path> files = newest_records(folder, limit);
  std::vector<Json> out;
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    if (auto record = foundation::read_record_file(*it)) {
      out.push_back(compact ? compact_review_record(*record) : std::move(*record));
    }
  }
  return out;
}

std::vector<Json> day_records(const fs::path& folder, std::string_view day, bool compact) {
  // Plain names: clang 14 cannot capture structured bindings in lambdas.
  const auto prefixes = foundation::trading_day_filename_prefixes(day);
  const std::string first = prefixes.first + "_", second = prefixes.second + "_";
  // The set joins the names found under both prefixes in name order and without repeats.
  std::set<std::string> names;
  foundation::with_folder_entries(folder, [&](const foundation::FolderEntries& entries) {
    for (const std::string& prefix : {first, second}) {
      // The names are sorted, so those sharing a prefix stand together: lower_bound finds the
      // first, and the loop ends at the first name without the prefix instead of walking the whole
      // listing.
      for (auto it = entries.files.lower_bound(prefix); it != entries.files.end() && it->first.starts_with(prefix);
           ++it) {
        if (ends_with(it->first, ".txt")) names.insert(it->first);
      }
    }
  });
  std::vector<Json> kept;
  for (const auto& name : names) {
    // Two calendar dates can hold more than the one trading day, so the day is passed on and a
    // file that gives no record for it is left out.
    auto record = foundation::read_day_record(folder / name, day);
    if (!record) continue;
    kept.push_back(compact ? compact_review_record(*record) : std::move(*record));
  }
  // The cut comes after the reading, so files left out above do not count towards the 80. With 95
  // records kept, the first 15 by name are dropped.
  if (kept.size() > 80) kept.erase(kept.begin(), kept.end() - 80);
  return kept;
}

namespace {

// The whole of an open file with the stamp of what was read; closes it.
std::optional<std::pair<std::string, FileStamp>> read_open_file(int fd) {
  if (fd < 0) return std::nullopt;
  std::optional<std::pair<std::string, FileStamp>> out;
  struct stat info {};
  if (::fstat(fd, &info) == 0) {
    std::string bytes;
    // The size is only a hint for the reservation; the loop reads to the end of the file, whatever
    // its length has become.
    if (S_ISREG(info.st_mode) && info.st_size > 0) bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    bool failed = false;
    while (true) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0) {
        // A read interrupted by a signal is repeated; any other error discards the bytes gathered
        // so far, so a partial file is never returned.
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      if (got == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
    if (!failed) out.emplace(std::move(bytes), foundation::stamp_of(info));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::optional<std::pair<std::string, FileStamp>> read_stamped(const fs::path& path) {
  return read_open_file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

FolderListing::FolderListing(const fs::path& folder) : dir_(::opendir(folder.c_str())) {}

FolderListing::~FolderListing() {
  if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
}

// Writes name and stamp only when it returns true. A file that cannot be examined, for instance
// because it was removed after being listed, is passed over and does not end the pass.
bool FolderListing::next(std::string_view extension, std::string& name, FileStamp& stamp) {
  if (dir_ == nullptr) return false;
  DIR* dir = static_cast<DIR*>(dir_);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view candidate(entry->d_name);
    if (candidate.size() <= extension.size() || !candidate.ends_with(extension)) continue;
    struct stat info {};
    if (::fstatat(::dirfd(dir), entry->d_name, &info, 0) != 0) continue;
    name.assign(candidate);
    stamp = foundation::stamp_of(info);
    return true;
  }
  return false;
}

std::optional<std::pair<std::string, FileStamp>> FolderListing::read(const std::string& name) const {
  if (dir_ == nullptr) return std::nullopt;
  // Opening relative to the directory handle keeps reading from the folder that was listed, even
  // if its path is renamed meanwhile.
  return read_open_file(::openat(::dirfd(static_cast<DIR*>(dir_)), name.c_str(), O_RDONLY | O_CLOEXEC));
}

// Sections that are missing or not objects are left out, and a record that is not an object gives
// an empty object.
Json compact_review_record(const Json& record) {
  Json out = Json::object();
  if (!record.is_object()) return out;
  foundation::copy_members(record, out, {"time_beijing", "event", "kind", "review_type"}, 0);
  if (auto it = record.find("output"); it != record.end() && it->is_object()) {
    Json output = Json::object();
    foundation::copy_members(
        *it, output,
        {"action", "side", "confidence", "summary", "reason", "thesis", "evidence",
         "counter_evidence", "entry_type", "entry_price", "trigger_price", "stop_price",
         "take_profit_price", "wait_minutes", "expires_minutes", "estimated_fill_probability",
         "estimated_target_before_stop_probability", "expected_path_alignment",
         "path_divergence_signals"},
        1200);
    out["output"] = output;
  }
  if (auto it = record.find("plan"); it != record.end() && it->is_object()) {
    Json plan = Json::object();
    foundation::copy_members(
        *it, plan,
        {"action", "side", "entry_type", "entry_price", "trigger_price", "stop_price",
         "take_profit_price", "expires_minutes", "wait_minutes", "confidence", "reason", "thesis"},
        900);
    out["plan"] = plan;
  }
  if (auto it = record.find("ack"); it != record.end() && it->is_object()) {
    Json ack = Json::object();
    foundation::copy_members(*it, ack,
                             {"success", "error", "retcode", "retcode_description", "pure_ai"}, 0);
    out["ack"] = ack;
  }
  if (auto it = record.find("input"); it != record.end() && it->is_object()) {
    const Json* market = nullptr;
    // mt5_market is consulted only when market is absent, null or an empty object. Any other
    // market value is taken, and if it is not an object no snapshot is written.
    if (auto m = it->find("market"); m != it->end() && !m->is_null() && !(m->is_object() && m->empty())) {
      market = &*m;
    } else if (auto mt = it->find("mt5_market"); mt != it->end()) {
      market = &*mt;
    }
    if (market && market->is_object()) {
      Json snapshot = Json::object();
      for (const char* key : {"source", "symbol", "bid", "ask", "latest_bar_age_seconds"}) {
        auto v = market->find(key);
        // A missing key is stored as null, so a snapshot has the same five keys whatever the
        // source held.
        snapshot[key] = v != market->end() ? *v : Json(nullptr);
      }
      out["market_snapshot"] = snapshot;
    }
  }
  return out;
}

}  // namespace qv::pure_ai
