#pragma once
// The equity curve of one scope: a CSV file of balance and equity samples.
//
// Rows are "time,login,server,currency,balance,equity,change_source,
// attribution_status,source_detail", times in Beijing local time with
// four-digit years ("2026.03.10 14:05:09"), lines ending in "\r\n", minimal quoting. Files of an
// older release with six columns are migrated before the first append.
//
// The store has no lock: a curve file has one writer (the status refresh of its
// scope); every rewrite goes through a temporary file moved into place.
// Appending, refreshing and compacting report failures only through their
// results; clear() throws OsError.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/clock.h"
#include "foundation/json.h"

namespace qv::foundation {

// One text column of a curve row, shared rather than copied: the rows of a
// file repeat the same few texts, and a 50,000-row load must not allocate each.
// One word: a text kept for the life of the process (copies touch no count),
// or a counted text of its own; a point stays small, which a load feels.
class CurveText {
 public:
  CurveText() = default;
  CurveText(std::string_view text);  // NOLINT: used as a text
  CurveText(const std::string& text) : CurveText(std::string_view(text)) {}
  CurveText(const char* text) : CurveText(std::string_view(text)) {}
  CurveText(const CurveText& other) noexcept : rep_(other.rep_) {
    if (rep_ & kCounted) add_ref();
  }
  CurveText(CurveText&& other) noexcept : rep_(std::exchange(other.rep_, 0)) {}
  CurveText& operator=(const CurveText& other) noexcept {
    CurveText copy(other);
    std::swap(rep_, copy.rep_);
    return *this;
  }
  CurveText& operator=(CurveText&& other) noexcept {
    std::swap(rep_, other.rep_);
    return *this;
  }
  ~CurveText() {
    if (rep_ & kCounted) drop_ref();
  }

  const std::string& str() const;
  operator const std::string&() const { return str(); }  // NOLINT
  bool empty() const { return str().empty(); }
  friend bool operator==(const CurveText& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const CurveText& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const CurveText& a, const char* b) { return a.str() == b; }
  friend bool operator==(const CurveText& a, const CurveText& b) { return a.str() == b.str(); }
  friend std::ostream& operator<<(std::ostream& out, const CurveText& text) {
    return out << text.str();
  }

 private:
  struct Counted;
  static constexpr std::uintptr_t kCounted = 1;  // low bit: rep_ points to a Counted
  void add_ref() const noexcept;
  void drop_ref() noexcept;

  std::uintptr_t rep_ = 0;  // 0: the empty text
};

struct CurvePoint {
  double time = 0.0;  // epoch seconds; the file holds it as Beijing local time
  double balance = 0.0;
  double equity = 0.0;
  CurveText change_source = "account_snapshot";
  CurveText attribution_status = "unattributed";
  CurveText source_detail;
  CurveText login;
  CurveText server;
  CurveText currency;

  double gap() const;
};

// The canonical account identity "server|login", both trimmed and case-folded.
// A login holding "|" with no server is split at its first "|"; both empty
// gives the empty identity (no filter).
std::string curve_account_identity(std::string_view server, std::string_view login);

inline constexpr std::string_view kMt5CurveDetail = "需要MT5成交/余额流水回执归因";
inline constexpr std::string_view kExchangeCurveDetail = "需要交易所成交/资金流水回执归因";

// Keeps, per bucket of ceil(n / limit) consecutive points, the one with the
// largest gap (the first on a tie), then the last point when it was not kept.
std::vector<CurvePoint> thin_curve_points(const std::vector<CurvePoint>& points, std::size_t limit);

class CurveStore {
 public:
  // An empty path means mt5_account_curve.csv in MT5's common files folder.
  // account_identity is canonicalised (a "server|login" text is accepted).
  // The clock stamps samples and places the ranges; it must outlive the store.
  CurveStore(int max_display_points, std::filesystem::path path, bool demo_mode,
             std::string_view account_identity, const Clock& clock);
  CurveStore(int, std::filesystem::path, bool, std::string_view, const Clock&&) = delete;

  // One MT5 sample from an account state object (online, balance, equity,
  // login, server, currency). True when a row was written.
  bool append_account(const Json& account, std::string_view change_source = "account_snapshot",
                      std::string_view attribution_status = "unattributed",
                      std::string_view source_detail = kMt5CurveDetail);
  // One exchange sample: identity as login, "exchange" as server.
  bool append_values(double balance, double equity, std::string_view identity = {},
                     std::string_view currency = "USDT",
                     std::string_view change_source = "account_snapshot",
                     std::string_view attribution_status = "unattributed",
                     std::string_view source_detail = kExchangeCurveDetail);

  // Reloads the file when its modification time or size changed; true when it
  // reloaded. A file that only grew since the last load (the same file, its
  // header and the bytes before its last complete row unchanged) is read from
  // that row on; any other change is read whole. A file that cannot be read or
  // parsed keeps the earlier points. The range name plays no part in loading.
  bool refresh(std::string_view range_name = "day");

  // Ranges: "day", "week" (from the trading day six days before today),
  // "date:YYYY-MM-DD" (that trading day), anything else is every point.
  std::vector<CurvePoint> selected(std::string_view range_name) const;
  std::vector<CurvePoint> display_points(std::string_view range_name) const;
  double max_gap(std::string_view range_name) const;
  double range_pnl(std::string_view range_name) const;
  double day_pnl() const { return range_pnl("day"); }

  // Copies the file to backup_dir/curve_<YYYYmmdd_HHMMSS>.csv ("-1", "-2", ...
  // added rather than replace an earlier backup) and leaves the header alone.
  // Nothing when there is no file. Throws OsError.
  std::optional<std::filesystem::path> clear(const std::filesystem::path& backup_dir);

  // Reloads the file first (rows appended since the last refresh are kept),
  // then keeps the points of the last retention_days thinned to max_points (or
  // the newest max_points when none is recent enough). True when it rewrote.
  bool compact(std::size_t max_points, int retention_days);

  const std::filesystem::path& path() const { return path_; }
  bool demo_mode() const { return demo_mode_; }
  const std::string& account_identity() const { return identity_; }
  std::size_t max_display_points() const { return max_display_points_; }
  const std::vector<CurvePoint>& points() const { return points_; }

 private:
  struct Signature {
    std::int64_t mtime_ns;
    std::uintmax_t size;
    std::uint64_t device;
    std::uint64_t inode;
    bool operator==(const Signature&) const = default;
  };
  // The header's columns, as read from the first non-empty row.
  struct Layout {
    bool known = false;
    std::array<std::size_t, 9> column{};  // field index per column name; npos: absent
    std::size_t repeat_from = std::string_view::npos;
    std::size_t header_end = 0;  // offset just after the header row
  };
  // The end of the last row whose end no later byte can move, with the number
  // of points read before it and their newest time.
  struct RowMark {
    std::size_t offset = 0;
    std::size_t points = 0;
    std::optional<double> newest;
  };
  // What the last load saw, so that a refresh after an append reads only the
  // bytes after the last complete row.
  struct Known {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;    // bytes read
    std::uint64_t offset = 0;  // end of the last complete row
    std::string head;          // the bytes up to the end of the header row
    std::string tail;          // the bytes just before offset
    Layout layout;
    std::size_t points = 0;  // points read from the bytes before offset
    std::optional<double> newest;
  };
  enum class Load { kUnchanged, kLoaded, kFailed };

  Load load_if_changed();
  Load load_all(int fd, const Signature& signature);
  Load load_appended(int fd, const Signature& signature);
  bool read_rows(std::string_view csv, Layout& layout, std::vector<CurvePoint>& points,
                 RowMark& mark) const;
  bool append_row(const CurvePoint& point);
  bool throttled(const CurvePoint& point) const;

  std::filesystem::path path_;
  bool demo_mode_;
  std::string identity_;
  std::size_t max_display_points_;
  const Clock& clock_;
  std::vector<CurvePoint> points_;
  std::optional<Signature> signature_;
  std::optional<Known> known_;
  // Newest sample time loaded or written, for the 8 s throttle.
  std::optional<double> newest_time_;
};

}  // namespace qv::foundation
