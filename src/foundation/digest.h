#pragma once
// SHA-256 digests as lower-case hex: folder-name suffixes, package digests,
// knowledge document fingerprints.
#include <string>
#include <string_view>

namespace qv::foundation {

// Throws Error when the digest cannot be computed.
std::string sha256_hex(std::string_view bytes);

}  // namespace qv::foundation
