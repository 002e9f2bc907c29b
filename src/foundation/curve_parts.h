#pragma once
// What the curve store's source files share: the rows of its CSV file, the
// byte-order mark it skips and the rewrite of an older file's layout.
// Included by curve.cpp (which defines them), curve_load.cpp and curve_store.cpp.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv::foundation::curve_parts {

void append_csv_row(std::string& out, const std::vector<std::string_view>& fields);

// The header row of the nine-column layout.
std::string header_row();

std::string_view strip_bom(std::string_view text);

// Rewrites an older six-column file in the nine-column layout. False when the
// file cannot be read, parsed or written, or lacks one of the six columns.
bool migrate_curve_file(const std::filesystem::path& path);

}  // namespace qv::foundation::curve_parts
