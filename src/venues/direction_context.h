#pragma once
// Recent direction context for AI2 and the AI3 rolling review: how the latest AI2
// plans spread over LONG, SHORT and entry types, the current same-direction run,
// and the trades with an explicit realized result. Plans, cancellations and later
// price moves are never counted as wins or losses. Pure; never fails on missing
// keys, and entries that are not objects are skipped.
#include "foundation/json.h"

namespace qv::venues {

// ai2_records: compact AI2 log records, oldest first ({`output`, `time_beijing` or
// `time`}); order_records: orders-log records, oldest first, or null. Only the
// last 20 AI2 records and the last 40 order records are read.
Json build_direction_context(const Json& ai2_records, const Json& order_records = Json());

}  // namespace qv::venues
