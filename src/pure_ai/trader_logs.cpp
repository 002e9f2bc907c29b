#include "pure_ai/trader_logs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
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

std::optional<Json> read_record(const fs::path& path) {
  try {
    return foundation::parse_json(foundation::read_file_bytes(path));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool ends_with(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

void keep_keys(const Json& from, Json& into, std::initializer_list<const char*> keys,
               std::size_t text_limit) {
  for (const char* key : keys) {
    auto it = from.find(key);
    if (it == from.end()) continue;
    into[key] = it->is_string() && text_limit > 0
                    ? Json(foundation::cp_cut(it->get<std::string>(), text_limit))
                    : *it;
  }
}

}  // namespace

namespace {

using TimedFile = std::pair<fs::file_time_type, fs::path>;

bool newer_first(const TimedFile& a, const TimedFile& b) {
  return a.first != b.first ? a.first > b.first : a.second > b.second;
}

// The records of one folder, newest first: every readable record file with its
// modification time.
std::vector<TimedFile> list_records(const fs::path& folder) {
  std::vector<TimedFile> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (!entry.is_regular_file(ec) || entry.path().extension() != ".txt") continue;
    const std::string name = entry.path().filename().string();
    if (!name.empty() && name[0] == '.') continue;  // a record still being written
    const auto mtime = entry.last_write_time(ec);
    if (ec) continue;
    files.emplace_back(mtime, entry.path());
  }
  std::sort(files.begin(), files.end(), newer_first);
  return files;
}

// The listings of the record folders, kept while the folder's own stamp stays
// the same: adding, renaming or removing a file changes it. A listing taken
// less than a second after the folder changed is not kept, since a change in
// the same tick of the file system's clock may leave the stamp as it was. The
// role-log writer adds its own files to a kept listing.
struct KeptListing {
  FileStamp folder;
  std::vector<TimedFile> files;  // newest first
};
std::mutex kept_mutex;
std::atomic<std::size_t> listings_made{0};
std::map<fs::path, KeptListing>& kept_listings() {
  static std::map<fs::path, KeptListing> listings;
  return listings;
}

std::vector<TimedFile> newest_records(const fs::path& folder, std::size_t limit) {
  std::lock_guard lock(kept_mutex);
  auto& kept = kept_listings();
  const auto before = file_stamp(folder);
  auto found = kept.find(folder);
  if (!before || found == kept.end() || !(found->second.folder == *before)) {
    if (found != kept.end()) kept.erase(found);
    std::vector<TimedFile> files = list_records(folder);
    ++listings_made;
    const auto after = file_stamp(folder);
    const bool keep = before && after && *before == *after && stamp_settled(*after);
    if (!keep) {
      if (files.size() > limit) files.resize(limit);
      return files;
    }
    found = kept.insert_or_assign(folder, KeptListing{*after, std::move(files)}).first;
  }
  const auto& files = found->second.files;
  return std::vector<TimedFile>(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(std::min(limit, files.size())));
}

}  // namespace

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
  const fs::path folder = log_root / std::string(category);
  std::optional<FileStamp> before;
  {
    std::lock_guard lock(kept_mutex);
    if (kept_listings().count(folder) > 0) before = file_stamp(folder);
  }
  const fs::path written =
      foundation::write_record_json(folder, foundation::beijing_record_stem(now), record);
  std::lock_guard lock(kept_mutex);
  auto& kept = kept_listings();
  auto found = kept.find(folder);
  if (found == kept.end()) return written;
  // Kept only when nothing but this record changed the folder since it was listed.
  std::error_code ec;
  const auto mtime = fs::last_write_time(written, ec);
  const auto after = file_stamp(folder);
  if (!before || !(found->second.folder == *before) || !after || ec) {
    kept.erase(found);
    return written;
  }
  auto& files = found->second.files;
  const TimedFile entry{mtime, written};
  files.insert(std::lower_bound(files.begin(), files.end(), entry, newer_first), entry);
  found->second.folder = *after;
  return written;
}

std::size_t record_folder_listings() { return listings_made.load(); }

std::vector<Json> recent_records(const fs::path& folder, std::size_t limit, bool compact) {
  const std::vector<TimedFile> files = newest_records(folder, limit);
  std::vector<Json> out;
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    if (auto record = read_record(it->second)) {
      out.push_back(compact ? compact_review_record(*record) : std::move(*record));
    }
  }
  return out;
}

std::vector<Json> day_records(const fs::path& folder, std::string_view day, bool compact) {
  const auto [first, second] = foundation::trading_day_filename_prefixes(day);
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!ends_with(name, ".txt")) continue;
    if (name.rfind(first + "_", 0) == 0 || name.rfind(second + "_", 0) == 0) names.insert(name);
  }
  std::vector<Json> kept;
  for (const auto& name : names) {
    auto record = read_record(folder / name);
    if (!record) continue;
    bool belongs = false;
    try {
      belongs = foundation::record_belongs_to_trading_day(*record, day);
    } catch (const foundation::ValueError&) {
      belongs = false;
    }
    if (!belongs) continue;
    kept.push_back(compact ? compact_review_record(*record) : std::move(*record));
  }
  if (kept.size() > 80) kept.erase(kept.begin(), kept.end() - 80);
  return kept;
}

namespace {

FileStamp stamp_of(const struct stat& info) {
  FileStamp stamp;
  stamp.inode = static_cast<std::uintmax_t>(info.st_ino);
  stamp.size = static_cast<std::uintmax_t>(info.st_size);
  stamp.modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
  return stamp;
}

}  // namespace

bool stamp_settled(const FileStamp& folder) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return folder.modified_ns < now_ns - 1000000000LL;
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return stamp_of(info);
}

FolderListing::FolderListing(const fs::path& folder) : dir_(::opendir(folder.c_str())) {}

FolderListing::~FolderListing() {
  if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
}

bool FolderListing::next(std::string_view extension, std::string& name, FileStamp& stamp) {
  if (dir_ == nullptr) return false;
  DIR* dir = static_cast<DIR*>(dir_);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view candidate(entry->d_name);
    if (candidate.size() <= extension.size() || !candidate.ends_with(extension)) continue;
    struct stat info {};
    if (::fstatat(::dirfd(dir), entry->d_name, &info, 0) != 0) continue;
    name.assign(candidate);
    stamp = stamp_of(info);
    return true;
  }
  return false;
}

std::optional<std::pair<std::string, FileStamp>> FolderListing::read(const std::string& name) const {
  if (dir_ == nullptr) return std::nullopt;
  const int fd = ::openat(::dirfd(static_cast<DIR*>(dir_)), name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::pair<std::string, FileStamp>> out;
  struct stat info {};
  if (::fstat(fd, &info) == 0) {
    std::string bytes;
    if (S_ISREG(info.st_mode) && info.st_size > 0) bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    bool failed = false;
    while (true) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      if (got == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
    if (!failed) out.emplace(std::move(bytes), stamp_of(info));
  }
  ::close(fd);
  return out;
}

Json compact_review_record(const Json& record) {
  Json out = Json::object();
  if (!record.is_object()) return out;
  keep_keys(record, out, {"time_beijing", "event", "kind", "review_type"}, 0);
  if (auto it = record.find("output"); it != record.end() && it->is_object()) {
    Json output = Json::object();
    keep_keys(*it, output,
              {"action", "side", "confidence", "summary", "reason", "thesis", "evidence",
               "counter_evidence", "entry_type", "entry_price", "trigger_price", "stop_price",
               "take_profit_price", "wait_minutes", "expires_minutes",
               "estimated_fill_probability", "estimated_target_before_stop_probability",
               "expected_path_alignment", "path_divergence_signals"},
              1200);
    out["output"] = output;
  }
  if (auto it = record.find("plan"); it != record.end() && it->is_object()) {
    Json plan = Json::object();
    keep_keys(*it, plan,
              {"action", "side", "entry_type", "entry_price", "trigger_price", "stop_price",
               "take_profit_price", "expires_minutes", "wait_minutes", "confidence", "reason",
               "thesis"},
              900);
    out["plan"] = plan;
  }
  if (auto it = record.find("ack"); it != record.end() && it->is_object()) {
    Json ack = Json::object();
    keep_keys(*it, ack, {"success", "error", "retcode", "retcode_description", "pure_ai"}, 0);
    out["ack"] = ack;
  }
  if (auto it = record.find("input"); it != record.end() && it->is_object()) {
    const Json* market = nullptr;
    if (auto m = it->find("market"); m != it->end() && !m->is_null() && !(m->is_object() && m->empty())) {
      market = &*m;
    } else if (auto mt = it->find("mt5_market"); mt != it->end()) {
      market = &*mt;
    }
    if (market && market->is_object()) {
      Json snapshot = Json::object();
      for (const char* key : {"source", "symbol", "bid", "ask", "latest_bar_age_seconds"}) {
        auto v = market->find(key);
        snapshot[key] = v != market->end() ? *v : Json(nullptr);
      }
      out["market_snapshot"] = snapshot;
    }
  }
  return out;
}

}  // namespace qv::pure_ai
