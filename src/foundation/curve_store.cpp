// The curve's points and its store: the shared texts of a point, the thinning
// for display, appending a row, the ranges shown, and clearing and compacting
// the file.
#include "foundation/curve.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "foundation/atomic_file.h"
#include "foundation/curve_parts.h"
#include "foundation/errors.h"
#include "foundation/platform.h"
#include "foundation/text.h"
#include "foundation/trading_clock.h"
#include "foundation/values.h"

namespace qv::foundation {
namespace fs = std::filesystem;

using namespace curve_parts;

namespace {

// The comparison is strict and sample times are whole seconds, so a sample 7 s after the newest is
// held back and one 8 s after it is written.
constexpr double kThrottleSeconds = 8.0;

// "YYYY.MM.DD HH:MM:SS" in Beijing time, the year always in four digits as
// the reader wants them; nullopt outside the years 0 to 9999, which no row can hold.
std::optional<std::string> curve_time_text(double epoch) {
  // NaN and infinity survive the shift to local time, so the one finite check below covers the
  // input too.
  const double local = std::floor(epoch) + BEIJING;
  if (!std::isfinite(local)) return std::nullopt;
  const double day_number = std::floor(local / 86400.0);
  // Bounded before the cast, since converting a double that does not fit an int is undefined; 1e7
  // days is still far wider than the years accepted below.
  if (std::fabs(day_number) > 1e7) return std::nullopt;
  const std::chrono::sys_days day{std::chrono::days{static_cast<int>(day_number)}};
  const std::chrono::year_month_day date{day};
  const int year = static_cast<int>(date.year());
  if (year < 0 || year > 9999) return std::nullopt;
  // Flooring the day number keeps this within 0 to 86399 even before 1970: local -1 gives day -1
  // and second 86399, which prints as 23:59:59.
  const auto seconds = static_cast<int>(local - day_number * 86400.0);
  return fmt::format("{:04d}.{:02d}.{:02d} {:02d}:{:02d}:{:02d}", year,
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     seconds / 3600, seconds / 60 % 60, seconds % 60);
}

std::string number_text(double value) { return fmt::format("{:.8f}", value); }

// The row of a point; nullopt when its time cannot be written in the file's form.
std::optional<std::string> point_row(const CurvePoint& point) {
  std::optional<std::string> time = curve_time_text(point.time);
  if (!time) return std::nullopt;
  std::string balance = number_text(point.balance);
  std::string equity = number_text(point.equity);
  std::string out;
  // The field order must match the header's columns. The fields are views into the locals above
  // and the point's texts, which all outlive the call.
  append_csv_row(
      out, {*time, point.login.str(), point.server.str(), point.currency.str(), balance, equity,
            point.change_source.str(), point.attribution_status.str(), point.source_detail.str()});
  return out;
}

// Keeps the system error number next to the message, so a caller can still tell the cause.
OsError as_os_error(const fs::filesystem_error& error, std::string_view what) {
  return OsError(fmt::format("{}：{}", what, error.what()), error.code().value());
}

}  // namespace

namespace {

// Short texts repeat across rows, files and loads (sources, statuses, logins,
// servers, currencies), so they are kept once for the life of the process, up
// to a bound that no file can push the memory past. The texts of a default
// point are looked up without the lock. Nullptr: the caller owns a copy.
constexpr std::size_t kInternedTexts = 4096;
// Counted in bytes, not characters. The common texts are matched before this limit applies.
constexpr std::size_t kInternedLength = 64;

// A returned pointer stays valid for good: the entries of a std::set do not move when others are
// added, and neither container is ever freed. CurveText relies on this to hold a bare pointer with
// no count.
const std::string* interned(std::string_view text) {
  // Allocated and never deleted, so texts held by other static objects remain readable during
  // process exit.
  static const auto* const common = new std::array<std::string, 5>{
      "", "account_snapshot", "unattributed", std::string(kMt5CurveDetail),
      std::string(kExchangeCurveDetail)};
  for (const auto& entry : *common) {
    if (entry == text) return &entry;
  }
  if (text.size() > kInternedLength) return nullptr;
  static std::mutex mutex;
  static auto* const pool = new std::set<std::string, std::less<>>();
  std::lock_guard lock(mutex);
  auto found = pool->find(text);
  if (found == pool->end()) {
    // A full pool still serves the texts it holds; a new one makes the caller fall back to a
    // counted copy.
    if (pool->size() >= kInternedTexts) return nullptr;
    found = pool->emplace(text).first;
  }
  return &*found;
}

}  // namespace

// A text of its own, shared by the copies of one CurveText.
struct CurveText::Counted {
  // Starts at one for the CurveText that creates it.
  std::atomic<std::size_t> refs{1};
  std::string text;
};

// An interned text is stored as a plain pointer to std::string, whose alignment leaves the low bit
// clear; a text of its own is stored as a Counted pointer with that bit set. The copy constructor,
// the destructor and str() tell the two apart by that bit alone.
CurveText::CurveText(std::string_view text) {
  if (const std::string* kept = interned(text)) {
    rep_ = reinterpret_cast<std::uintptr_t>(kept);
  } else {
    static_assert(alignof(Counted) >= 2, "the low bit marks a counted text");
    auto* counted = new Counted;
    counted->text = text;
    rep_ = reinterpret_cast<std::uintptr_t>(counted) | kCounted;
  }
}

// Valid only when the low bit is set. Relaxed order is enough because the caller copies from a
// live CurveText, which already keeps the count above zero.
void CurveText::add_ref() const noexcept {
  reinterpret_cast<Counted*>(rep_ & ~kCounted)->refs.fetch_add(1, std::memory_order_relaxed);
}

// The release and acquire order makes other threads' use of the text finish before the last holder
// deletes it. rep_ is left as it was, so this suits only an object that is going away.
void CurveText::drop_ref() noexcept {
  auto* counted = reinterpret_cast<Counted*>(rep_ & ~kCounted);
  if (counted->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete counted;
}

// The reference to a counted text lasts only while some CurveText still shares it; the other two
// kinds last for the whole process.
const std::string& CurveText::str() const {
  static const std::string empty;
  if (rep_ == 0) return empty;
  if (rep_ & kCounted) return reinterpret_cast<const Counted*>(rep_ & ~kCounted)->text;
  return *reinterpret_cast<const std::string*>(rep_);
}

double CurvePoint::gap() const { return std::fabs(balance - equity); }

// A login alone, "123", gives "|123", which differs from "srv|123". Feeding a result back in
// returns the same text, so an identity that is already canonical can be passed as the login with
// no server.
std::string curve_account_identity(std::string_view server, std::string_view login) {
  std::string server_text = trim(server);
  std::string login_text = trim(login);
  if (server_text.empty()) {
    auto bar = login_text.find('|');
    if (bar != std::string::npos) {
      server_text = trim(std::string_view(login_text).substr(0, bar));
      login_text = trim(std::string_view(login_text).substr(bar + 1));
    }
  }
  if (server_text.empty() && login_text.empty()) return {};
  return casefold(server_text) + "|" + casefold(login_text);
}

// Ten points with limit 4 give buckets of (10 + 3) / 4 = 3, so four buckets, the last holding only
// the final point. Eight points with limit 4 give four buckets of 2, and the added last point can
// make five: the result may exceed the limit by one. A limit of zero returns every point and also
// keeps the division valid.
std::vector<CurvePoint> thin_curve_points(const std::vector<CurvePoint>& points,
                                          std::size_t limit) {
  if (limit == 0 || points.size() <= limit) return points;
  const std::size_t bucket = (points.size() + limit - 1) / limit;
  std::vector<CurvePoint> kept;
  kept.reserve(limit + 1);
  std::size_t last_kept = 0;
  for (std::size_t start = 0; start < points.size(); start += bucket) {
    std::size_t end = std::min(points.size(), start + bucket);
    std::size_t best = start;
    for (std::size_t i = start + 1; i < end; ++i) {
      if (points[i].gap() > points[best].gap()) best = i;
    }
    kept.push_back(points[best]);
    last_kept = best;
  }
  if (last_kept != points.size() - 1) kept.push_back(points.back());
  return kept;
}

// The display limit is raised to at least 100 before the cast, so a negative setting cannot become
// a huge unsigned value and zero cannot turn thinning off.
CurveStore::CurveStore(int max_display_points, fs::path path, bool demo_mode,
                       std::string_view account_identity, const Clock& clock)
    : path_(path.empty() ? platform().app_data() / "MetaQuotes" / "Terminal" / "Common" / "Files" /
                               "mt5_account_curve.csv"
                         : std::move(path)),
      demo_mode_(demo_mode),
      identity_(curve_account_identity({}, account_identity)),
      max_display_points_(static_cast<std::size_t>(std::max(100, max_display_points))),
      clock_(clock) {}

bool CurveStore::append_account(const Json& account, std::string_view change_source,
                                std::string_view attribution_status,
                                std::string_view source_detail) {
  if (!account.is_object()) return false;
  bool online = account.contains("online") && truthy(account["online"]);
  // A missing or null number reads as 0, which the positive check below then rejects; an
  // unreadable one gives nullopt and is rejected as well.
  auto number = [&](const char* key) -> std::optional<double> {
    if (!account.contains(key) || account[key].is_null()) return 0.0;
    return read_finite(account[key]);
  };
  auto balance = number("balance");
  auto equity = number("equity");
  if (!online || !balance || !equity || *balance <= 0 || *equity <= 0) return false;
  auto text = [&](const char* key) {
    return account.contains(key) ? to_trimmed_text(account[key]) : std::string();
  };
  CurvePoint point;
  point.login = text("login");
  point.server = text("server");
  point.currency = text("currency");
  // With no identity set, samples of every account are accepted. Otherwise both sides are compared
  // in canonical form, so case and outer spaces do not matter.
  if (!identity_.empty() &&
      curve_account_identity(point.server.str(), point.login.str()) != identity_) {
    return false;
  }
  point.time = std::floor(clock_.now());
  point.balance = *balance;
  point.equity = *equity;
  point.change_source = change_source;
  point.attribution_status = attribution_status;
  point.source_detail = source_detail;
  return append_row(point);
}

bool CurveStore::append_values(double balance, double equity, std::string_view identity,
                               std::string_view currency, std::string_view change_source,
                               std::string_view attribution_status,
                               std::string_view source_detail) {
  // The finite check is needed beside the sign check, because NaN compares false with <= 0 and
  // would pass.
  if (!std::isfinite(balance) || !std::isfinite(equity) || balance <= 0 || equity <= 0) {
    return false;
  }
  CurvePoint point;
  point.time = std::floor(clock_.now());
  point.balance = balance;
  point.equity = equity;
  point.login = identity;
  point.server = "exchange";
  point.currency = currency;
  point.change_source = change_source;
  point.attribution_status = attribution_status;
  point.source_detail = source_detail;
  return append_row(point);
}

// Samples with another source or status are always let through. So is one older than the newest,
// as after the clock is set back: with the newest at 1000, 999 and 1008 pass and 1007 does not.
bool CurveStore::throttled(const CurvePoint& point) const {
  if (point.change_source != "account_snapshot" || point.attribution_status != "unattributed") {
    return false;
  }
  if (!newest_time_) return false;
  double age = point.time - *newest_time_;
  return age >= 0 && age < kThrottleSeconds;
}

// The row is built before the disk is touched, so a point whose time cannot be written creates no
// folder or file. points_ is not changed here; the sample appears there after the next load.
bool CurveStore::append_row(const CurvePoint& point) {
  if (throttled(point)) return false;
  const std::optional<std::string> row = point_row(point);
  if (!row) return false;
  try {
    if (path_.has_parent_path()) fs::create_directories(path_.parent_path());
  } catch (const std::exception&) {
    return false;
  }
  // Must come before the append, or a nine-column row would land under a six-column header.
  if (!migrate_curve_file(path_)) return false;
  std::FILE* file = std::fopen(path_.c_str(), "ab");
  if (!file) return false;
  std::string out;
  if (std::ftell(file) == 0) out = header_row();
  out += *row;
  bool ok = std::fwrite(out.data(), 1, out.size(), file) == out.size();
  // Buffered bytes may reach the file only at the close, so its result counts too; it stands first
  // so that the file is closed even after a short write.
  ok = std::fclose(file) == 0 && ok;
  // Dropped even on failure, since part of the row may have been written. known_ stays, which lets
  // the next load read only the new rows.
  signature_.reset();
  if (ok) newest_time_ = newest_time_ ? std::max(*newest_time_, point.time) : point.time;
  return ok;
}

std::vector<CurvePoint> CurveStore::selected(std::string_view range_name) const {
  double low = -INFINITY, high = INFINITY;
  double now = clock_.now();
  if (range_name == "day") {
    low = trading_day_start(now);
  } else if (range_name == "week") {
    // Six days back from today's start makes seven trading days, today included.
    low = trading_day_start(now) - 6 * 86400.0;
  } else if (range_name.starts_with("date:")) {
    try {
      auto bounds = trading_day_bounds(range_name.substr(5));
      low = bounds.start;
      high = bounds.end;
    } catch (const std::exception&) {
      return {};
    }
  }
  std::vector<CurvePoint> out;
  for (const auto& point : points_) {
    if (point.time >= low && point.time < high) out.push_back(point);
  }
  return out;
}

std::vector<CurvePoint> CurveStore::display_points(std::string_view range_name) const {
  return thin_curve_points(selected(range_name), max_display_points_);
}

// Taken over the unthinned range. Thinning keeps the largest gap of each bucket, so the displayed
// points still contain this maximum.
double CurveStore::max_gap(std::string_view range_name) const {
  double best = 0.0;
  for (const auto& point : selected(range_name)) best = std::max(best, point.gap());
  return best;
}

// Uses the first and last points in file order and their balances, not equity: 1000 then 1050
// gives 50. Fewer than two points give 0.
double CurveStore::range_pnl(std::string_view range_name) const {
  auto points = selected(range_name);
  if (points.size() < 2) return 0.0;
  return points.back().balance - points.front().balance;
}

std::optional<fs::path> CurveStore::clear(const fs::path& backup_dir) {
  std::error_code exists_error;
  if (!fs::exists(path_, exists_error)) {
    if (exists_error)
      throw OsError("无法检查曲线文件：" + exists_error.message(), exists_error.value());
    return std::nullopt;
  }
  fs::path backup;
  try {
    fs::create_directories(backup_dir);
    std::string stamp = format_time(clock_.now(), BEIJING, "%Y%m%d_%H%M%S");
    backup = backup_dir / ("curve_" + stamp + ".csv");
    // Two clears in one second must not overwrite the first backup.
    for (int n = 1; fs::exists(backup); ++n) {
      backup = backup_dir / fmt::format("curve_{}-{}.csv", stamp, n);
    }
    fs::copy_file(path_, backup, fs::copy_options::none);
    fs::last_write_time(backup, fs::last_write_time(path_));
  } catch (const fs::filesystem_error& error) {
    throw as_os_error(error, "曲线备份失败");
  }
  // Reached only once the backup is complete. If this throws, the loaded points are still in place
  // and the backup remains.
  write_file_atomic(path_, header_row());
  points_.clear();
  signature_.reset();
  known_.reset();
  newest_time_.reset();
  return backup;
}

// Age alone does not trigger a rewrite: while the count is within max_points, old points stay in
// the file.
bool CurveStore::compact(std::size_t max_points, int retention_days) {
  // Rows appended since the last refresh must survive the rewrite.
  if (load_if_changed() == Load::kFailed) return false;
  if (points_.size() <= max_points) return false;
  double cutoff = clock_.now() - std::max(retention_days, 1) * 86400.0;
  std::vector<CurvePoint> kept;
  for (const auto& point : points_) {
    if (point.time >= cutoff) kept.push_back(point);
  }
  if (kept.size() > max_points) kept = thin_curve_points(kept, max_points);
  if (kept.empty()) {
    // In range because points_ holds more than max_points at this stage.
    kept.assign(points_.end() - static_cast<long>(max_points), points_.end());
  }
  std::string out = header_row();
  // Eight decimals, as appended: two would flatten the curves of coin-settled accounts.
  // Loaded points always have a writable time.
  for (const auto& point : kept) {
    if (auto row = point_row(point)) out += *row;
  }
  try {
    AtomicWriteOptions options;
    options.temp_name = fs::path(path_.filename()).replace_extension(".compact.tmp").string();
    write_file_atomic(path_, out, options);
  } catch (const std::exception&) {
    return false;
  }
  // Memory changes only after the file was replaced, so a failed write leaves the loaded points as
  // they were. The offsets in known_ describe the replaced file and must go, which makes the next
  // load a full one.
  points_ = std::move(kept);
  signature_.reset();
  known_.reset();
  newest_time_.reset();
  for (const auto& point : points_) {
    newest_time_ = newest_time_ ? std::max(*newest_time_, point.time) : point.time;
  }
  return true;
}

}  // namespace qv::foundation
