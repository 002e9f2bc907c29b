#pragma once
// What the hybrid cycle's two source files share: the classifier's strategy
// route, an empty record when it has none. Included by hybrid_cycle.cpp (which
// defines it) and hybrid_handoff.cpp.
#include "foundation/json.h"

namespace qv::hybrid::cycle_parts {

Json route_of(const Json& classifier);

}  // namespace qv::hybrid::cycle_parts
