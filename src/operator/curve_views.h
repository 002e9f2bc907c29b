#pragma once
// The curve box's model: which curve store each engine kind shows, the range
// figures, the Monday-first day calendar, clearing with a backup, compaction of
// every store that grew past its limit, and the snapshot other threads read.
// Everything but snapshot() runs on the event-loop thread.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "foundation/clock.h"
#include "foundation/curve.h"
#include "foundation/json.h"
#include "foundation/scope.h"

namespace qv::operator_views {

struct CurveLimits {
  int max_display_points = 1200;
  std::size_t max_raw_points = 50000;
  int retention_days = 90;
};

// "今日" day, "7日" week, "全部" all, a calendar day "date:YYYY-MM-DD".
std::string curve_date_range(int year, int month, int day);
// The day of a date range when it names a real day, else nothing.
std::optional<std::array<int, 3>> curve_range_day(std::string_view range);

// One calendar month, Monday first: each week holds seven day numbers, 0 for
// the cells outside the month.
struct MonthGrid {
  int year = 0;
  int month = 0;  // 1..12
  std::vector<std::array<int, 7>> weeks;
};
MonthGrid month_grid(int year, int month);
// Months carry into the year both ways; returns {year, month}.
std::pair<int, int> step_month(int year, int month, int delta);
// The month the calendar opens on: the chosen day's for a valid date range,
// else the current trading day's.
std::pair<int, int> calendar_start_month(std::string_view range, double now);
// "2026年 3月".
std::string month_caption(int year, int month);

// The two status figures of a range: "已实现盈亏" (balance change) and "最大
// Balance/Equity 差值" (largest gap), 2 decimals, " " + currency when given.
struct CurveFigures {
  std::string realized;
  std::string max_gap;
};
CurveFigures curve_figures(const foundation::CurveStore& store, std::string_view range,
                           std::string_view currency = {});

// Backs the store's file up under root/curve_backups (root/demo_curve_backups
// for a demo store), empties it and returns the message of the status panel.
// Throws OsError as CurveStore::clear.
std::string clear_curve(foundation::CurveStore& store, const std::filesystem::path& root);

// Status-line name of an MT5 curve mode.
std::string curve_mode_name(std::string_view mode);

class CurveViews {
 public:
  // The start-up store is shown first; the clock must outlive the views.
  CurveViews(std::filesystem::path root, const foundation::Clock& clock, CurveLimits limits,
             std::filesystem::path startup_path, bool startup_demo);

  // The MT5 store of mode martingale, pure_mt5 or hybrid (profile for hybrid)
  // for the account (the remembered one when it has no login); nothing when
  // demo_curve is on or no account is known. Creating it claims the legacy
  // curve once for XAU symbols.
  foundation::CurveStore* select_mt5(std::string_view mode, const Json& account,
                                     std::string_view symbol, bool demo_curve,
                                     std::string_view profile = {});
  // The exchange trader store of (account id, symbol, currency); USDT stores
  // claim the account's legacy curve once.
  foundation::CurveStore& exchange_trader(std::string_view account_id, std::string_view symbol,
                                          std::string_view currency);
  // The exchange martingale store. Its file holds every currency of one
  // account and symbol, so the store is kept per file: two currencies share one
  // store rather than two stores appending to one file.
  foundation::CurveStore& exchange_martingale(std::string_view account_id, std::string_view symbol);

  foundation::CurveStore& shown() { return *shown_; }
  const foundation::CurveStore& shown() const { return *shown_; }
  foundation::CurveStore& startup() { return *startup_; }
  // Makes the store current; true when it was not.
  bool show(foundation::CurveStore& store);

  // Compacts the store once it holds more than max_raw_points; compaction
  // thins to that limit, so a store is rewritten once per doubling, not per sample.
  bool compact_if_large(foundation::CurveStore& store);

  // Publishes a copy of the shown store for readers on other threads (the
  // Telegram bot): call after every change of the shown store or its points.
  void publish();
  // The last published copy; never the store the event loop appends to.
  std::shared_ptr<const foundation::CurveStore> snapshot() const;

  std::size_t store_count() const;

 private:
  foundation::CurveStore& make(const std::filesystem::path& path, bool demo,
                               std::string_view identity);
  // The remembered MT5 account, read again only when its file changed: the
  // status pass asks for it on every pass while the bridge names no login.
  std::optional<foundation::RememberedMt5Account> remembered_account();

  struct FileStamp {
    std::uintmax_t inode = 0, size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };
  std::optional<FileStamp> remembered_stamp_;  // of the file last read; none before the first read
  std::optional<foundation::RememberedMt5Account> remembered_;

  std::filesystem::path root_;
  const foundation::Clock& clock_;
  CurveLimits limits_;
  std::vector<std::unique_ptr<foundation::CurveStore>> owned_;
  foundation::CurveStore* startup_ = nullptr;
  foundation::CurveStore* shown_ = nullptr;
  std::map<std::tuple<std::string, std::string, std::string, std::string>, foundation::CurveStore*>
      mt5_;
  std::map<std::tuple<std::string, std::string, std::string>, foundation::CurveStore*> exchange_;
  std::map<std::filesystem::path, foundation::CurveStore*> martingale_exchange_;
  mutable std::mutex snapshot_mutex_;
  std::shared_ptr<const foundation::CurveStore> snapshot_;
};

}  // namespace qv::operator_views
