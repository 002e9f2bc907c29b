#pragma once
// How the current price stands against the nearest significant support and
// resistance, and the two entry blocks that read it.
//
// The map describes contact with a level; it never predicts a direction and
// never asks for an opposite trade. Pure: no files, clock or shared state.
// Missing or non-numeric values never make these fail: they read as 0 (or the
// stated default) and lead to no level, "AWAY" or a null result.
#include <string_view>
#include <vector>

#include "foundation/json.h"

namespace qv::venues {

// Contact map of a compact market context: `bid`, `ask`, `timeframes` with the
// bar lists `m1`, `m5`, `m15` (oldest first) and `consolidated_key_zones`.
Json build_market_structure_map(const Json& context);

// The hard block of a same-side continuation through a confirmed adverse
// reaction: a SHORT at a reclaimed low, a LONG at a rejected high. Null otherwise
// (an unresolved contact is an observation, not a veto). `side` in any case.
Json entry_structure_block(const Json& structure, std::string_view side);

// The narrow one-cycle zone block that the latest AI3 review may request through
// its `temporary_constraint`; null unless every condition holds. `entry_price`
// is the planned entry in any numeric form, or null for the map's price.
Json ai3_temporary_block(const Json& feedback, const Json& structure, std::string_view side,
                         const Json& entry_price = Json());

// Swing prices of a bar list with a window of 2 bars either side; a high or low
// that is missing or 0 never qualifies. Exposed for tests.
struct StructureSwings {
  std::vector<double> highs;
  std::vector<double> lows;
};
StructureSwings structure_pivots(const Json& bars, int window = 2);

}  // namespace qv::venues
