/*
 * Keeps one curve store per file or engine key, created on first request and reused afterwards,
 * and tracks which one is on display. A selector turns mode, account and symbol into a scoped
 * path, copies an older curve there when it may claim one, then loads the store. Selecting does
 * not change the display: the caller passes the store to show(), which also publishes a copy for
 * other threads. New points or a clear reach those readers only after another publish(). The free
 * functions above the class handle date ranges, calendar layout and status texts.
 */
#include "operator/curve_views.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "foundation/scope.h"
#include "foundation/text.h"
#include "foundation/trading_clock.h"
#include "foundation/values.h"
#include "operator/status_text.h"

namespace qv::operator_views {

namespace fs = std::filesystem;
namespace chr = std::chrono;
using foundation::CurveStore;

std::string curve_date_range(int year, int month, int day) {
  return fmt::format("date:{:04d}-{:02d}-{:02d}", year, month, day);
}

// The length test rejects unpadded days such as "date:2026-3-5". The trailing %c must stay
// unmatched: "2026-3-5xx" has ten characters but yields a fourth conversion, so it is refused too.
std::optional<std::array<int, 3>> curve_range_day(std::string_view range) {
  if (!range.starts_with("date:")) return std::nullopt;
  const std::string day(range.substr(5));
  int y = 0, m = 0, d = 0;
  char tail = 0;
  if (day.size() != 10 || std::sscanf(day.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3)
    return std::nullopt;
  const chr::year_month_day ymd{chr::year{y}, chr::month{static_cast<unsigned>(m)},
                                chr::day{static_cast<unsigned>(d)}};
  // Rejects well-formed days that do not exist, such as 2026-02-30.
  if (!ymd.ok()) return std::nullopt;
  return std::array<int, 3>{y, m, d};
}

// March 2026 begins on a Sunday, so lead is 6: the first week holds only day 1 in its last cell,
// and days 30 and 31 open a sixth week. The month must be 1..12.
MonthGrid month_grid(int year, int month) {
  MonthGrid grid{year, month, {}};
  const chr::year_month ym{chr::year{year}, chr::month{static_cast<unsigned>(month)}};
  const chr::weekday first{chr::sys_days{ym / 1}};
  const int lead = static_cast<int>(first.iso_encoding()) - 1;  // Monday 0
  const int days = static_cast<int>(static_cast<unsigned>((ym / chr::last).day()));
  std::array<int, 7> week{};
  int column = lead;
  for (int day = 1; day <= days; ++day) {
    week[static_cast<std::size_t>(column)] = day;
    if (++column == 7) {
      grid.weeks.push_back(week);
      week = {};
      column = 0;
    }
  }
  // Pushes a partly filled last week. A 28-day month that starts on Monday ends with column 0, so
  // no blank row is added.
  if (column > 0) grid.weeks.push_back(week);
  return grid;
}

// Counts months from year 0. January 2026 with delta -1 gives 24311, which splits into year 2025
// and month 12. Subtracting 11 first makes division round down for negative indexes, where C++
// would round towards zero.
std::pair<int, int> step_month(int year, int month, int delta) {
  const int index = year * 12 + (month - 1) + delta;
  const int y = index >= 0 ? index / 12 : (index - 11) / 12;
  return {y, index - y * 12 + 1};
}

std::pair<int, int> calendar_start_month(std::string_view range, double now) {
  if (const auto day = curve_range_day(range)) return {(*day)[0], (*day)[1]};
  const std::string today = foundation::trading_day_key(now);
  // Relies on the key having its year in characters 0-3 and its month in characters 5-6; stoi
  // throws if they are not digits.
  return {std::stoi(today.substr(0, 4)), std::stoi(today.substr(5, 2))};
}

std::string month_caption(int year, int month) { return fmt::format("{}年 {}月", year, month); }

CurveFigures curve_figures(const CurveStore& store, std::string_view range,
                           std::string_view currency) {
  const std::string suffix = currency.empty() ? std::string() : " " + std::string(currency);
  return {shell::money_text(store.range_pnl(range)) + suffix, shell::money_text(store.max_gap(range)) + suffix};
}

// Shows only the backup's file name, or "无数据" when clear() returns no backup. The published
// snapshot is untouched, so the caller must publish after clearing the shown store.
std::string clear_curve(CurveStore& store, const fs::path& root) {
  const auto backup =
      store.clear(root / (store.demo_mode() ? "demo_curve_backups" : "curve_backups"));
  return "曲线已清除，备份：" + (backup ? backup->filename().string() : std::string("无数据"));
}

std::string curve_mode_name(std::string_view mode) {
  if (mode == "martingale") return "马丁";
  if (mode == "pure_mt5") return "交易员模式 · MT5";
  if (mode == "hybrid") return "混合模式 · MT5";
  return "MT5";
}

// Publishing here means snapshot() is never null once construction is done.
CurveViews::CurveViews(fs::path root, const foundation::Clock& clock, CurveLimits limits,
                       fs::path startup_path, bool startup_demo)
    : root_(std::move(root)), clock_(clock), limits_(limits) {
  startup_ = &make(startup_path, startup_demo, "");
  shown_ = startup_;
  publish();
}

// Stores are held by pointer and never removed, so the references given out and the raw pointers
// in the maps stay valid while the vector grows.
CurveStore& CurveViews::make(const fs::path& path, bool demo, std::string_view identity) {
  owned_.push_back(
      std::make_unique<CurveStore>(limits_.max_display_points, path, demo, identity, clock_));
  CurveStore& store = *owned_.back();
  store.refresh();
  return store;
}

std::optional<foundation::RememberedMt5Account> CurveViews::remembered_account() {
  const fs::path path = root_ / "data" / "last_mt5_account.json";
  struct stat info {};
  std::optional<FileStamp> stamp;
  if (::stat(path.c_str(), &info) == 0) {
    stamp = FileStamp{static_cast<std::uintmax_t>(info.st_ino), static_cast<std::uintmax_t>(info.st_size),
                      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec};
  }
  if (!stamp) {
    remembered_stamp_.reset();
    remembered_.reset();
    return std::nullopt;
  }
  // The stamp is taken before the file is read, so a change in between shows up as a mismatch next
  // time. An empty result is cached as well and is not retried until the file changes.
  if (remembered_stamp_ && *remembered_stamp_ == *stamp) return remembered_;
  remembered_ = foundation::remembered_mt5_account(root_);
  remembered_stamp_ = stamp;
  return remembered_;
}

bool CurveViews::show(CurveStore& store) {
  if (shown_ == &store) return false;
  shown_ = &store;
  publish();
  return true;
}

CurveStore* CurveViews::select_mt5(std::string_view mode, const Json& account,
                                   std::string_view symbol, bool demo_curve,
                                   std::string_view profile) {
  if (demo_curve) return nullptr;
  std::string login, server;
  if (account.is_object()) {
    login = foundation::to_trimmed_text(foundation::field(account, "login"));
    server = foundation::to_trimmed_text(foundation::field(account, "server"));
  }
  // Login and server are replaced together, so a remembered login is never paired with the server
  // of the given account.
  if (login.empty()) {
    const auto remembered = remembered_account();
    if (!remembered) return nullptr;
    login = remembered->login;
    server = remembered->server;
  }
  const std::string account_key = foundation::mt5_account_key(login, server);
  // Only hybrid separates stores by profile; other modes ignore the argument and share one store.
  const std::string profile_key = mode == "hybrid" ? std::string(profile) : std::string();
  const foundation::ScopePaths scope(root_, std::string(mode), std::string(symbol), account_key,
                                     profile_key);
  scope.ensure();
  const auto key = std::make_tuple(std::string(mode), scope.symbol_key(), profile_key, account_key);
  if (const auto it = mt5_.find(key); it != mt5_.end()) return it->second;
  // This must come before make(), which loads the file. The existence test keeps a curve already
  // at the new path from being replaced by the legacy one.
  if (foundation::base_asset(symbol) == "XAU") {
    const fs::path legacy = root_ / "data" / "mt5_account_curve.csv";
    if (foundation::claim_legacy_scope(root_, "curve_" + std::string(mode),
                                       scope.symbol_key() + "|" + account_key, clock_) &&
        fs::exists(legacy) && !fs::exists(scope.curve_path()))
      foundation::copy_legacy_file_once(legacy, scope.curve_path());
  }
  CurveStore& store =
      make(scope.curve_path(), false, foundation::curve_account_identity(server, login));
  mt5_[key] = &store;
  return &store;
}

CurveStore& CurveViews::exchange_trader(std::string_view account_id, std::string_view symbol,
                                        std::string_view currency_in) {
  // Normalising first makes "", " usdt " and "USDT" reach the same store and file.
  std::string currency = foundation::ascii_upper(foundation::trim(currency_in));
  if (currency.empty()) currency = "USDT";
  const auto key = std::make_tuple(std::string(account_id), std::string(symbol), currency);
  if (const auto it = exchange_.find(key); it != exchange_.end()) return *it->second;
  const foundation::ScopePaths scope(root_, "exchange", std::string(symbol),
                                     foundation::exchange_account_key(account_id));
  scope.ensure();
  const fs::path folder = scope.curve_path().parent_path();
  fs::create_directories(folder);
  const fs::path path = folder / ("account_curve_" + foundation::ascii_lower(currency) + ".csv");
  // The legacy folder is named by the id itself: only an id that is one plain
  // folder name may reach it.
  const fs::path id_path(account_id);
  // "a/b" fails because its filename is "b"; "." and ".." equal their own filenames, so they need
  // separate tests.
  const bool plain_id = !account_id.empty() && id_path == id_path.filename() && id_path != "." &&
                        id_path != ".." && account_id.find('\\') == std::string_view::npos;
  if (currency == "USDT" && plain_id) {
    const fs::path legacy =
        root_ / "data" / "exchange_accounts" / std::string(account_id) / "account_curve.csv";
    if (foundation::claim_legacy_scope(
            root_, "exchange_curve_" + std::string(account_id),
            scope.symbol_key() + "|" + foundation::exchange_account_key(account_id), clock_) &&
        fs::exists(legacy) && !fs::exists(path))
      foundation::copy_legacy_file_once(legacy, path);
  }
  CurveStore& store = make(path, false, "");
  exchange_[key] = &store;
  return store;
}

CurveStore& CurveViews::exchange_martingale(std::string_view account_id, std::string_view symbol) {
  const foundation::ScopePaths scope(root_, "martingale_exchange", std::string(symbol),
                                     foundation::exchange_account_key(account_id));
  const fs::path path = scope.curve_path();
  if (const auto it = martingale_exchange_.find(path); it != martingale_exchange_.end())
    return *it->second;
  scope.ensure();
  CurveStore& store = make(path, false, "");
  martingale_exchange_[path] = &store;
  return store;
}

bool CurveViews::compact_if_large(CurveStore& store) {
  // A limit of 0 turns compaction off, and a store exactly at the limit is left alone: with 50000,
  // the 50001st point triggers it.
  if (limits_.max_raw_points == 0 || store.points().size() <= limits_.max_raw_points) return false;
  const bool rewrote = store.compact(limits_.max_raw_points, limits_.retention_days);
  if (rewrote && &store == shown_) publish();
  return rewrote;
}

// The copy is made before locking, so readers wait only for the pointer swap. A reader still
// holding the previous snapshot keeps it alive.
void CurveViews::publish() {
  auto copy = std::make_shared<const CurveStore>(*shown_);
  std::lock_guard lock(snapshot_mutex_);
  snapshot_ = std::move(copy);
}

std::shared_ptr<const CurveStore> CurveViews::snapshot() const {
  std::lock_guard lock(snapshot_mutex_);
  return snapshot_;
}

std::size_t CurveViews::store_count() const { return owned_.size(); }

}  // namespace qv::operator_views
