#include "foundation/balance_history.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "foundation/atomic_file.h"
#include "foundation/errors.h"
#include "foundation/files.h"
#include "foundation/numbers.h"
#include "foundation/trading_clock.h"
#include "foundation/values.h"

namespace qv::foundation {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeptDays = 40;

Json nullable(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

// The stored history. Only a missing file is empty: one that cannot be read or
// parsed is moved aside, so the rewrite that follows never erases it.
Json load_history(const fs::path& path, double now) {
  std::error_code error;
  if (!fs::exists(path, error) && !error) return Json::object();
  try {
    Json data = read_json_file(path);
    if (data.is_object()) return data;
  } catch (const OsError& failure) {
    if (failure.not_found()) return Json::object();
  } catch (const Error&) {
  }
  set_aside_unreadable(path, now);
  return Json::object();
}

}  // namespace

Json BalanceChangeRecord::to_json() const {
  Json out = Json::object();
  out["current_trading_day"] = current_trading_day;
  out["current_balance"] = current_balance;
  out["currency"] = currency;
  out["previous_trading_day"] = previous_trading_day ? Json(*previous_trading_day) : Json(nullptr);
  out["previous_end_balance"] = nullable(previous_end_balance);
  out["change_amount"] = nullable(change_amount);
  out["change_percent"] = nullable(change_percent);
  out["direction"] = direction;
  out["usage_rule"] = usage_rule;
  return out;
}

BalanceHistory::BalanceHistory(fs::path path, int rollover_hour, const Clock& clock)
    : path_(std::move(path)), rollover_hour_(rollover_hour), clock_(clock) {
  if (path_.has_parent_path()) make_dirs(path_.parent_path());
}

BalanceChangeRecord BalanceHistory::update_and_compare(double balance, std::string_view currency) {
  const double now = clock_.now();
  const std::string today = trading_day_key(now);
  Json stored = load_history(path_, now);

  BalanceChangeRecord record;
  record.current_trading_day = today;
  record.current_balance = py_round(balance, 8);
  record.currency = currency;

  // The greatest stored day before today; today's own entry is never the previous one.
  for (const auto& [key, value] : stored.items()) {
    if (key < today && (!record.previous_trading_day || key > *record.previous_trading_day)) {
      record.previous_trading_day = key;
    }
  }
  if (record.previous_trading_day) {
    const Json& previous = stored[*record.previous_trading_day];
    if (previous.is_object() && previous.contains("last_balance")) {
      auto value = read_finite(previous["last_balance"]);
      if (value && *value != 0.0) record.previous_end_balance = value;
    }
  }

  Json entry = Json::object();
  entry["last_balance"] = record.current_balance;
  entry["currency"] = record.currency;
  entry["updated_at_beijing"] = iso_beijing(now);
  stored[today] = entry;

  std::vector<std::string> keys;
  for (const auto& [key, value] : stored.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  if (keys.size() > kKeptDays) keys.erase(keys.begin(), keys.end() - kKeptDays);
  Json kept = Json::object();
  for (const auto& key : keys) kept[key] = stored[key];
  AtomicWriteOptions options;
  options.temp_name = fs::path(path_.filename()).replace_extension(".tmp").string();
  write_json_atomic(path_, kept, kFileJson, options);

  if (record.previous_end_balance) {
    double previous = *record.previous_end_balance;
    double change = py_round(record.current_balance - previous, 8);
    record.change_amount = change;
    record.change_percent = py_round(change / previous * 100.0, 4);
    record.direction = change > 0 ? "increased" : change < 0 ? "decreased" : "unchanged";
  } else {
    record.direction = "unavailable";
  }
  return record;
}

}  // namespace qv::foundation
