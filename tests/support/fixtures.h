#pragma once
// Recorded answers and snapshots under tests/<folder>/fixtures, found from the
// source tree whatever folder a test runs in.
#include <filesystem>
#include <string_view>

#include "foundation/json.h"

namespace qv::testing {

// `relative` below tests/, e.g. "venues/fixtures/binance/klines_1m.json".
inline std::filesystem::path fixture_path(std::string_view relative) {
  return std::filesystem::path(QV_TEST_SOURCE_DIR) / relative;
}

inline Json read_fixture(std::string_view relative) {
  return foundation::read_json_file(fixture_path(relative));
}

}  // namespace qv::testing
