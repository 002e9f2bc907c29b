#pragma once
// Protected secrets: API keys, passphrases and bot tokens never reach the disk
// in the clear.
//
// Protected bytes come in three forms, told apart by their first five bytes:
//   "QVU1\0" + nonce + AES-256-GCM cipher text + tag: sealed with the random
//            per-user key ($XDG_CONFIG_HOME/quorvantis/user.key, 0600), the
//            platform's data protection for the current user;
//   "QVF3\0" + Fernet token: sealed with the identity-derived fallback key, used
//            only when the user key cannot be used;
//   "QVF2\0" + Fernet token: the older fallback, read only.
// The identity-derived key can be rebuilt by anyone on the machine, which is why
// it is only a fallback.
//
// A protected settings file is a SecretEnvelope, compact JSON:
//   {"_secret_format":"quorvantis-dpapi-json-v1","blob":"<standard Base64>"}
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/clock.h"
#include "foundation/digest.h"  // Base64 of the sealed formats
#include "foundation/errors.h"
#include "foundation/json.h"
#include "foundation/platform.h"

namespace qv::foundation {

inline constexpr std::string_view kSecretFormat = "quorvantis-dpapi-json-v1";
// The message of every failure to unseal.
inline constexpr std::string_view kDecryptionFailed = "Windows authorization decryption failed";

// Seals for one user. The free functions below use the process's protector,
// built from platform(); tests build their own over a temporary folder.
class SecretProtector {
 public:
  // key_dir holds the per-user key file (created 0700 with the file 0600 on
  // first use); identity feeds the fallback keys; clock stamps fallback tokens.
  SecretProtector(std::filesystem::path key_dir, MachineIdentity identity,
                  Clock& clock = system_clock());

  // Never fails: when the user key cannot be used, the fallback form is written.
  std::string protect(std::string_view data) const;
  // Throws OsError kDecryptionFailed for data that cannot be unsealed.
  std::string unprotect(std::string_view data) const;

  // The fallback form ("QVF3\0" + token), exposed so tests can make such data.
  std::string seal_with_fallback(std::string_view data) const;
  // The Fernet keys (URL-safe Base64 of 32 bytes) of the two fallback versions.
  std::string fallback_key_v3() const;
  std::string fallback_key_v2() const;

  const std::filesystem::path& key_file() const { return key_file_; }

 private:
  // The 32-byte user key, created once; nullopt when it cannot be made or read.
  std::optional<std::string> user_key() const;

  std::filesystem::path key_dir_;
  std::filesystem::path key_file_;
  MachineIdentity identity_;
  Clock* clock_;
  mutable std::mutex mutex_;
  mutable std::optional<std::string> cached_key_;
};

// The protector of this process (user key under platform().user_config_dir()).
const SecretProtector& default_protector();

// The byte-level seal and unseal of the process's protector.
std::string protect_bytes(std::string_view data);
std::string unprotect_bytes(std::string_view data);

// Reads a protected settings file. A missing file gives a copy of
// default_value; a clear-text object of an older release is sealed in place and
// returned. Throws SecretStoreError for anything unreadable, so a bad file is
// never mistaken for empty settings.
Json load_secret_json(const std::filesystem::path& path, const Json& default_value = Json::object(),
                      const SecretProtector& protector = default_protector());

// Writes a settings object as an envelope, atomically, the file 0600 and a
// newly created folder 0700. Throws SecretStoreError.
void save_secret_json(const std::filesystem::path& path, const Json& value,
                      const SecretProtector& protector = default_protector());

// Fernet as published (version 0x80, time, IV, AES-128-CBC, HMAC-SHA256,
// URL-safe Base64 with padding). `key` is the 44-character key text; the token
// is stamped with now_epoch (whole seconds).
std::string fernet_encrypt(std::string_view key, std::string_view data, double now_epoch);
// No age limit. Throws OsError kDecryptionFailed for a bad key or token.
std::string fernet_decrypt(std::string_view key, std::string_view token);

}  // namespace qv::foundation
