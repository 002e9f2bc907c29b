#pragma once
// Digests and byte encodings: SHA-256, HMAC-SHA256, lower-case hex and Base64.
// Used for folder-name suffixes, package digests, knowledge fingerprints, the
// venues' request signatures and the sealed settings files.
#include <optional>
#include <string>
#include <string_view>

namespace qv::foundation {

// The raw 32-byte digests. Throw Error when OpenSSL cannot compute them.
std::string sha256(std::string_view bytes);
std::string hmac_sha256(std::string_view key, std::string_view data);

// Lower-case hex of any bytes.
std::string hex_lower(std::string_view bytes);

std::string sha256_hex(std::string_view bytes);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);
// Standard Base64 of the HMAC (the OKX signature form).
std::string hmac_sha256_base64(std::string_view key, std::string_view data);

// Base64 with padding, standard ("+/") or URL-safe ("-_") alphabet. Decoding is
// strict: a length that is not a multiple of 4, a character outside the
// alphabet or misplaced padding gives nullopt.
std::string base64_encode(std::string_view bytes, bool url_safe = false);
std::optional<std::string> base64_decode(std::string_view text, bool url_safe = false);

}  // namespace qv::foundation
