#pragma once
// The exchange trader's readers of settings, records and answers, shared by
// its source files; venue rows are read into typed records (venue_rows.h).
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/decimal.h"
#include "foundation/json.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "venues/venue_rows.h"

namespace qv::exchange::engine_readers {
namespace fs = std::filesystem;
namespace fd = qv::foundation;

struct ProfileRow {
  const char* key;
  const char* name;
  int max_pending_minutes;
  int max_holding_minutes;
};

// The limits of the four timeframe profiles the trader modes share.
inline const ProfileRow kProfiles[] = {
    {"scalp", "短线", 120, 360},
    {"short", "中短线", 240, 720},
    {"swing", "中线", 720, 1440},
    {"position", "长线", 1440, 4320},
};

inline const ProfileRow& profile_row(const std::string& key) {
  for (const auto& row : kProfiles) {
    if (key == row.key) return row;
  }
  return kProfiles[1];
}

inline std::string key_of(const fd::Config& c) {
  const std::string key = fd::ascii_lower(fd::trim(c.pure_ai_timeframe_profile));
  for (const auto& row : kProfiles) {
    if (key == row.key) return key;
  }
  return "short";
}

// The text of the first key present in a plan, signal or record.
inline std::string text_of(const Json& row, std::initializer_list<const char*> keys) {
  return venues::first_text(row, keys);
}

// A venue decimal of the first key present, else nothing.
inline std::optional<fd::Decimal> decimal_of(const Json& row,
                                             std::initializer_list<const char*> keys) {
  return venues::first_decimal(row, keys);
}

inline double double_or(const std::optional<fd::Decimal>& value, double fallback) {
  return value ? value->to_double() : fallback;
}

inline bool has_rows(const Json& rows) { return rows.is_array() && !rows.empty(); }

inline std::string lower(std::string_view text) { return fd::ascii_lower(std::string(text)); }

// A stored time as epoch seconds: numbers are epoch seconds, texts ISO times
// (a final Z is UTC, no zone is Beijing time).
inline std::optional<double> evidence_time(const Json& value) {
  if (value.is_number()) return fd::read_finite(value);
  if (value.is_string())
    return fd::parse_iso_time(value.get<std::string>(), fd::kBeijingOffsetSeconds);
  return std::nullopt;
}

inline std::string identity_of(const Json& record) {
  for (const char* key : {"trade_id", "broker_trade_id", "broker_position_id"}) {
    const Json& v = fd::field(record, key);
    if (fd::is_missing(v)) continue;
    const std::string t = fd::trim(fd::to_text(v));
    if (!t.empty() && t != "0") return t;
  }
  return "";
}

inline std::string active_mode_of(const fs::path& root) {
  try {
    const Json doc = fd::read_json_file(root / "data" / "active_mode.json");
    if (!doc.is_object()) return "";
    const Json& v = fd::field(doc, "active_mode");
    return v.is_string() ? v.get<std::string>() : "";
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace qv::exchange::engine_readers
