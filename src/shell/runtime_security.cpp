/*
 * Checks an update manifest against an Ed25519 key. The covered fields are picked out, turned into
 * one fixed byte form and verified with the decoded key and signature. Wrong types, bad Base64 and
 * OpenSSL failures all give false.
 */
#include "shell/runtime_security.h"

#include <openssl/evp.h>

#include <memory>
#include <optional>

#include "foundation/secret_store.h"

namespace qv::shell {

Json signed_manifest_fields(const Json& manifest) {
  Json fields = Json::object();
  if (!manifest.is_object()) return fields;
  for (std::string_view key : kSignedManifestKeys) {
    auto it = manifest.find(std::string(key));
    // An absent key is left out and not added as null, since that would change the signed bytes:
    // {"size":5} differs from {"product":null,"size":5}.
    if (it != manifest.end()) fields[std::string(key)] = *it;
  }
  return fields;
}

std::string canonical_payload(const Json& fields) {
  return foundation::to_json_text(
      fields, foundation::sorted_keys(foundation::ascii_escaped(foundation::kCompactJson)));
}

bool ed25519_verify(std::string_view public_key, std::string_view message,
                    std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      &EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 does its own hashing; OpenSSL therefore takes the
  // whole message in one call.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // Only 1 means a match. Errors may be negative, so a plain truth test would accept them.
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

bool verify_manifest_signature(const Json& fields, const Json& signature,
                               std::string_view public_key) {
  if (!fields.is_object() || !signature.is_string()) return false;
  const std::string& text = signature.get_ref<const std::string&>();
  if (text.empty()) return false;
  std::optional<std::string> raw_signature = foundation::base64_decode(text, true);
  std::optional<std::string> raw_key = foundation::base64_decode(public_key, true);
  if (!raw_signature || !raw_key) return false;
  // The fields are serialised as given, so pass the result of signed_manifest_fields; one extra
  // key changes the payload and the check fails.
  return ed25519_verify(*raw_key, canonical_payload(fields), *raw_signature);
}

}  // namespace qv::shell
