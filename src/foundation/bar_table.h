#pragma once
// Price bars held flat inside a JSON value, without one node per bar.
#include <span>
#include <vector>

#include "foundation/json.h"

namespace qv::foundation {

// A bar table stands for the list of bar objects {"time", "open", "high",
// "low", "close", "volume"} (time an integer, the rest floats); to_json_text
// writes it as that list, byte for byte, in every form. Other readers see an opaque value:
// with_bar_lists() gives the node form. A cycle sends several hundred bars to
// each AI role, and their nodes cost more than all the rest of its input.
struct BarRow {
  long long time = 0;
  double open = 0.0, high = 0.0, low = 0.0, close = 0.0, volume = 0.0;
};
Json bar_table(std::span<const BarRow> rows);
bool is_bar_table(const Json& value);
// The rows of a bar table; empty for any other value.
std::vector<BarRow> bar_rows(const Json& value);
// `value` with every bar table in it replaced by the list of bar objects.
Json with_bar_lists(Json value);

}  // namespace qv::foundation
