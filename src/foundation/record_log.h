#pragma once
// The one writer of role and record logs: one JSON document per file, named by
// the writer's time. Two records of the same microsecond never overwrite each
// other and a reader never sees half a record: the text goes to a unique
// temporary file first, which is then linked to the first free name (the stem,
// then stem_1, stem_2, ...) and removed. Linking fails when the name exists, so
// the claim of a name and the appearance of the whole file are one step.
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "foundation/folder_listings.h"
#include "foundation/json.h"

namespace qv::foundation {

// "YYYYMMDD_HHMMSS_ffffff" of an instant in Beijing time.
std::string beijing_record_stem(double epoch);

// Writes `text` as <folder>/<stem><ending>, or <stem>_<n><ending> for the first
// free n >= 1 when that name is taken. The folder must exist. Returns the path
// written. Throws OsError (errno kept) when a step fails; nothing is left behind.
std::filesystem::path write_record_file(const std::filesystem::path& folder,
                                        std::string_view stem, std::string_view text,
                                        std::string_view ending = ".txt");

// The record in the file form (indent 2, non-ASCII kept).
std::filesystem::path write_record_json(const std::filesystem::path& folder,
                                        std::string_view stem, const Json& record,
                                        std::string_view ending = ".txt");

// Removes one file, as std::filesystem::remove does (false when it was not
// there), and keeps the listing of its folder up to date.
bool remove_record_file(const std::filesystem::path& path, std::error_code& ec);

// One record read back: nothing when the file cannot be read or is not JSON.
std::optional<Json> read_record_file(const std::filesystem::path& path);

// The record of a file when it belongs to trading day `day` ("YYYY-MM-DD");
// nothing when it cannot be read, is of another day or its time is unreadable.
std::optional<Json> read_day_record(const std::filesystem::path& path, std::string_view day);

// Copies the members of `from` named in `keys` that it has into `into`; text
// is cut to `cut` code points when `cut` > 0.
void copy_members(const Json& from, Json& into, std::initializer_list<const char*> keys,
                  std::size_t cut);

}  // namespace qv::foundation
