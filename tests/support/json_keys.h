#pragma once
// Key order is part of most records; tests compare it as a list.
#include <string>
#include <vector>

#include "foundation/json.h"

namespace qv::testing {

inline std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace qv::testing
