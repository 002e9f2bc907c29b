#pragma once
// What the executor's two sources share: small readers of venue rows.
// Included by exchange_execution.cpp (which defines them) and
// exchange_protection.cpp only.
#include <string>

#include "foundation/json.h"

namespace qv::exchange::execution_parts {

// A field of a venue row as trimmed text; empty when the row is no object.
std::string text_of(const Json& row, const char* key);
// Trimmed ASCII upper case, for venue words like "LONG" and "STOP_MARKET".
std::string upper(const std::string& text);
// The value when it is a list, else an empty list.
Json list_of(const Json& value);

}  // namespace qv::exchange::execution_parts
