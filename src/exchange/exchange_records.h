#pragma once
// The exchange trader's record log: one JSON file per AI call or order event
// (<log root>/<ai1|ai2|ai3|ai4|orders>/<Beijing YYYYmmdd_HHMMSS_ffffff>.txt,
// keys time, account_id, symbol, then the record's own), its readers, and
// the clean-up of venue error texts before they reach logs, AI3 and Telegram.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.h"

namespace qv::exchange {

inline constexpr std::array<std::string_view, 5> RECORD_FOLDERS = {"ai1", "ai2", "ai3", "ai4",
                                                                    "orders"};

// "2026-03-10T12:05:09.000123+08:00": the writing time in Beijing time.
std::string beijing_micro_iso(double epoch);

// Writes one record through the shared record writer (two records of one
// microsecond keep both files); returns its path. Throws ValueError for a
// folder outside RECORD_FOLDERS, OsError when the write fails.
std::filesystem::path write_exchange_record(const std::filesystem::path& log_root,
                                            std::string_view folder, const std::string& account_id,
                                            const std::string& symbol, const Json& payload,
                                            double now);

// The newest `limit` readable records of a folder (by name, which is the
// writing time), oldest first. A missing folder gives none.
std::vector<Json> newest_records(const std::filesystem::path& folder, std::size_t limit,
                                 bool compact = false);
// The records of one trading day ("YYYY-MM-DD"), oldest first, at most `limit`
// (the newest kept). Throws ValueError for a day that is not a date.
std::vector<Json> trading_day_records(const std::filesystem::path& folder, std::string_view day,
                                      std::size_t limit = 100);

// A record cut down for AI3 evidence: time, event or output summary fields.
Json compact_record(const Json& record);

// A venue error text without addresses or query strings: every http(s)
// address becomes "<url>", and anything after a "?" in a word goes.
std::string scrub_venue_text(std::string_view text);

// An exchange account id as the store makes it: 32 lowercase hex digits.
bool is_account_id(std::string_view id);

}  // namespace qv::exchange
