#pragma once
// The exchange trader's readers of raw venue rows and settings, shared by its
// source files.
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/config.h"
#include "foundation/decimal.h"
#include "foundation/json.h"
#include "foundation/text.h"
#include "foundation/values.h"

namespace qv::exchange::engine_rows {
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

inline std::string text_of(const Json& row, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const Json& v = fd::field(row, key);
    if (!fd::is_missing(v) && !(v.is_string() && fd::trim(v.get<std::string>()).empty())) {
      return fd::to_text(v);
    }
  }
  return "";
}

// A venue decimal of the first key present, else nothing.
inline std::optional<fd::Decimal> decimal_of(const Json& row,
                                             std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const Json& v = fd::field(row, key);
    if (v.is_null() || (v.is_string() && v.get<std::string>().empty())) continue;
    if (auto d = venues::read_venue_decimal(v)) return d;
  }
  return std::nullopt;
}

inline double number_of(const Json& row, std::initializer_list<const char*> keys,
                        double fallback = 0.0) {
  if (auto d = decimal_of(row, keys)) return d->to_double();
  return fallback;
}

inline fd::Decimal amount_of(const Json& row) {
  return decimal_of(row, {"positionAmt", "pos"}).value_or(fd::Decimal(0));
}

// A trigger price field that is set: not absent, empty, "0" or "-1".
inline bool trigger_set(const Json& row, const char* key) {
  const std::string t = fd::trim(text_of(row, {key}));
  return !t.empty() && t != "0" && t != "-1";
}

inline bool is_take_profit_row(const Json& row) {
  if (trigger_set(row, "tpTriggerPx")) return true;
  const std::string type = fd::ascii_upper(text_of(row, {"type", "ordType"}));
  return (type == "LIMIT" || type == "TAKE_PROFIT") && is_reduce_only(row);
}

inline bool is_stop_row(const Json& row) {
  return fd::ascii_upper(text_of(row, {"type"})) == "STOP_MARKET" ||
         trigger_set(row, "slTriggerPx");
}

inline std::optional<fd::Decimal> take_profit_of(const Json& orders) {
  if (!orders.is_array()) return std::nullopt;
  for (const Json& row : orders) {
    if (!row.is_object() || !is_take_profit_row(row)) continue;
    if (trigger_set(row, "tpTriggerPx")) return decimal_of(row, {"tpTriggerPx"});
    return decimal_of(row, {"price"});
  }
  return std::nullopt;
}

inline std::optional<fd::Decimal> stop_of(const Json& orders) {
  if (!orders.is_array()) return std::nullopt;
  for (const Json& row : orders) {
    if (!row.is_object() || !is_stop_row(row)) continue;
    if (auto d = decimal_of(row, {"stopPrice"}); d && !d->is_zero()) return d;
    return decimal_of(row, {"slTriggerPx", "triggerPrice"});
  }
  return std::nullopt;
}

inline std::string row_side(const Json& row) {
  const std::string explicit_side = fd::ascii_upper(text_of(row, {"positionSide", "posSide"}));
  if (explicit_side == "LONG" || explicit_side == "SHORT") return explicit_side;
  return amount_of(row).is_negative() ? "SHORT" : "LONG";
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

}  // namespace qv::exchange::engine_rows
