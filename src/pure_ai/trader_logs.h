#pragma once
// Role logs of a trader scope: one JSON document per AI call or order event
// (<log_root>/<category>/<Beijing YYYYMMDD_HHMMSS_ffffff>.txt, first key
// time_beijing), their two readers and the compact form in which logged records
// reach later AI inputs and AI3 evidence.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.h"

namespace qv::pure_ai {

inline constexpr std::array<std::string_view, 5> ROLE_LOG_CATEGORIES = {"ai1", "ai2", "ai3", "ai4",
                                                                         "orders"};

// Writes one record into <log_root>/<category> (the folder must exist) through
// the shared record writer; returns its path. Throws OsError; ValueError for a
// category outside ROLE_LOG_CATEGORIES.
std::filesystem::path write_role_log(const std::filesystem::path& log_root,
                                     std::string_view category, const Json& payload, double now);

// The newest `limit` readable records of a folder by modification time, oldest
// first; unreadable files are skipped, a missing folder gives none.
std::vector<Json> recent_records(const std::filesystem::path& folder, std::size_t limit,
                                 bool compact = false);

// The records of trading day `day` ("YYYY-MM-DD"), in file-name order, at most
// the last 80. Throws ValueError for a day that is not an ISO date.
std::vector<Json> day_records(const std::filesystem::path& folder, std::string_view day,
                              bool compact = false);

// The compact form of one logged record.
Json compact_review_record(const Json& record);

}  // namespace qv::pure_ai
