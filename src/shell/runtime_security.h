#pragma once
// The update manifest's signature: Ed25519 over the canonical payload of the
// signed fields. The public key is built in; no setting can replace it.
#include <string>
#include <string_view>

#include "foundation/json.h"

namespace qv::shell {

// 32-byte Ed25519 key as 44 characters of URL-safe Base64.
inline constexpr std::string_view kManifestPublicKey =
    "hdPdYpOPFFDd15cHmOtFBNI5m_uHiiF06q-FZof_M1M=";

// The manifest keys covered by the signature, in the order they are looked up.
inline constexpr std::string_view kSignedManifestKeys[] = {"product", "version",      "sha256",
                                                           "size",    "download_url", "expires_at"};

// The signed fields of a manifest: those of kSignedManifestKeys it holds (null included).
Json signed_manifest_fields(const Json& manifest);

// Keys sorted by code point, "," and ":", ASCII with \u escapes: the bytes the server signs.
std::string canonical_payload(const Json& fields);

// Ed25519 over raw bytes: a 32-byte key, a 64-byte signature.
bool ed25519_verify(std::string_view public_key, std::string_view message,
                    std::string_view signature);

// False for a non-object, an empty or malformed signature, or a failed check.
// `public_key` is the built-in key; tests pass a key they made themselves.
bool verify_manifest_signature(const Json& fields, const Json& signature,
                               std::string_view public_key = kManifestPublicKey);

}  // namespace qv::shell
