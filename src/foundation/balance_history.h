#pragma once
// The last balance seen on each trading day of one scope, and the comparison of
// the current balance with the end balance of the previous recorded day. The
// record goes to the AI roles as account-outcome context only.
//
// The file is a JSON object keyed by trading-day key ("2026-03-10"), each value
// {"last_balance", "currency", "updated_at_beijing"}; the 40 latest days stay.
// One writer per file (the scope's controller), so no lock.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/clock.h"
#include "foundation/json.h"

namespace qv::foundation {

inline constexpr std::string_view kBalanceUsageRule =
    "Account outcome context only. It must not by itself make the market forecast more "
    "conservative or aggressive.";

struct BalanceChangeRecord {
  std::string current_trading_day;
  double current_balance = 0.0;  // rounded to 8 decimals
  std::string currency;
  std::optional<std::string> previous_trading_day;
  std::optional<double> previous_end_balance;  // none when missing or 0
  std::optional<double> change_amount;         // 8 decimals
  std::optional<double> change_percent;        // 4 decimals
  std::string direction;  // "increased", "decreased", "unchanged" or "unavailable"
  std::string usage_rule{kBalanceUsageRule};

  // The JSON object in the record's key order, nulls where a value is missing.
  Json to_json() const;
};

class BalanceHistory {
 public:
  // Binds the file and creates its folder. rollover_hour is kept for callers
  // (they pass 6); the day always follows the trading clock.
  explicit BalanceHistory(std::filesystem::path path, int rollover_hour = 6,
                          const Clock& clock = system_clock());

  // Records the balance for the current trading day and compares it with the
  // previous recorded day. A missing file is an empty history; a file that
  // cannot be read or parsed is moved aside (".corrupt-<time>") first, never
  // overwritten. Throws OsError when the file cannot be written or moved aside.
  BalanceChangeRecord update_and_compare(double balance, std::string_view currency);

  const std::filesystem::path& path() const { return path_; }
  int rollover_hour() const { return rollover_hour_; }

 private:
  std::filesystem::path path_;
  int rollover_hour_;
  const Clock& clock_;
};

}  // namespace qv::foundation
