#include "shell/runtime_security.h"

#include <openssl/evp.h>

#include <cctype>
#include <memory>

namespace qv::shell {

Json signed_manifest_fields(const Json& manifest) {
  Json fields = Json::object();
  if (!manifest.is_object()) return fields;
  for (std::string_view key : kSignedManifestKeys) {
    auto it = manifest.find(std::string(key));
    if (it != manifest.end()) fields[std::string(key)] = *it;
  }
  return fields;
}

std::string canonical_payload(const Json& fields) {
  return foundation::to_json_text(
      fields, foundation::sorted_keys(foundation::ascii_escaped(foundation::kCompactJson)));
}

bool decode_urlsafe_base64(std::string_view text, std::string& out) {
  out.clear();
  if (text.empty() || text.size() % 4 != 0) return false;
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/') return false;  // the standard alphabet is not URL-safe
  }
  std::size_t padding = 0;
  if (standard.back() == '=') ++padding;
  if (padding && standard[standard.size() - 2] == '=') ++padding;
  for (std::size_t i = 0; i + padding < standard.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(standard[i]);
    if (!std::isalnum(c) && c != '+' && c != '/') return false;
  }
  std::string decoded(standard.size() / 4 * 3, '\0');
  // EVP_DecodeBlock refuses characters outside the alphabet and returns -1.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                          reinterpret_cast<const unsigned char*>(standard.data()),
                          static_cast<int>(standard.size()));
  if (n < 0) return false;
  decoded.resize(static_cast<std::size_t>(n) - padding);
  out = std::move(decoded);
  return true;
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
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

bool verify_manifest_signature(const Json& fields, const Json& signature,
                               std::string_view public_key) {
  if (!fields.is_object() || !signature.is_string()) return false;
  const std::string& text = signature.get_ref<const std::string&>();
  std::string raw_signature, raw_key;
  if (text.empty() || !decode_urlsafe_base64(text, raw_signature)) return false;
  if (raw_signature.size() != 64) return false;
  if (!decode_urlsafe_base64(public_key, raw_key) || raw_key.size() != 32) return false;

  return ed25519_verify(raw_key, canonical_payload(fields), raw_signature);
}

}  // namespace qv::shell
