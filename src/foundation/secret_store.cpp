/*
 * Turns secret bytes into tagged sealed bytes and back, and keeps JSON settings objects on disk
 * inside such a seal. protect tries AES-256-GCM under a random key file and proves the result by
 * opening it again; failing that, it writes a Fernet token under a key hashed from the machine
 * identity. unprotect picks key and cipher from the five-byte tag alone. The settings functions
 * sit on top: they wrap the sealed bytes in Base64 and an envelope, and report failures as
 * SecretStoreError. Once read, the user key is cached in the protector and shared under a mutex.
 */
#include "foundation/secret_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "foundation/atomic_file.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/text.h"

namespace qv::foundation {
namespace fs = std::filesystem;

namespace {

// The length is given because each literal holds a NUL: built from a plain pointer, the view would
// stop there with 4 bytes instead of 5, and the tag would no longer match stored data.
constexpr std::string_view kUserTag{"QVU1\0", 5};
constexpr std::string_view kFallbackV3Tag{"QVF3\0", 5};
constexpr std::string_view kFallbackV2Tag{"QVF2\0", 5};
// Bound into every user-key seal, so data sealed under another entropy fails.
constexpr std::string_view kEntropy = "Kelvaron-sumbrite-q42";
// Version labels of the fallback keys (26 characters each; never change them,
// or files sealed by earlier builds become unreadable).
constexpr std::string_view kFallbackLabelV3 = "quorvantis-sealed-format-3";
constexpr std::string_view kFallbackLabelV2 = "quorvantis-sealed-format-2";
// AES-256 takes exactly this many key bytes. gcm_seal and gcm_open pass the key on without a
// length check, so user_key must reject any other size first.
constexpr std::size_t kUserKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

[[noreturn]] void fail_decrypt() { throw OsError(std::string(kDecryptionFailed)); }

// Owns one OpenSSL context, so that it is freed on the throwing paths too. A failed allocation
// leaves ctx null, which each user tests before its first EVP call.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

unsigned char* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // RAND_bytes reports success only with 1; anything else throws, so the zero-filled buffer never
  // passes for a key, nonce or IV.
  if (RAND_bytes(u8(out), static_cast<int>(n)) != 1) throw OsError("random source failed");
  return out;
}

// AES-256-GCM with the entropy as associated data: nonce + cipher text + tag.
std::string gcm_seal(std::string_view key, std::string_view data) {
  // Each seal needs a fresh nonce: GCM loses its protection when one key meets the same nonce
  // twice. The nonce is no secret and travels in front of the cipher text.
  std::string nonce = random_bytes(kNonceBytes);
  CipherCtx c;
  std::string out(data.size() + 16, '\0');
  int len = 0, total = 0;
  // The order matters: cipher first, then the nonce length, then key and nonce, then the
  // associated data (a null output buffer marks it), and the payload last. gcm_open must feed the
  // same associated data or its tag check fails.
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, u8(key), u8(nonce)) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, u8(kEntropy), kEntropy.size()) != 1 ||
      EVP_EncryptUpdate(c.ctx, u8(out), &len, u8(data), static_cast<int>(data.size())) != 1) {
    throw OsError("Windows authorization encryption failed");
  }
  total = len;
  if (EVP_EncryptFinal_ex(c.ctx, u8(out) + total, &len) != 1) {
    throw OsError("Windows authorization encryption failed");
  }
  total += len;
  out.resize(total);
  std::string tag(kTagBytes, '\0');
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, u8(tag)) != 1) {
    throw OsError("Windows authorization encryption failed");
  }
  // 12 nonce bytes, as many cipher bytes as data bytes, and 16 tag bytes: 5 bytes of data give 33
  // here, and 38 once protect has put its own tag in front.
  return nonce + out + tag;
}

std::string gcm_open(std::string_view key, std::string_view sealed) {
  // The shortest valid input is 28 bytes, a nonce and a tag around empty data. The check also
  // keeps the length subtraction below from wrapping around.
  if (sealed.size() < kNonceBytes + kTagBytes) fail_decrypt();
  std::string_view nonce = sealed.substr(0, kNonceBytes);
  std::string_view body = sealed.substr(kNonceBytes, sealed.size() - kNonceBytes - kTagBytes);
  std::string tag(sealed.substr(sealed.size() - kTagBytes));
  CipherCtx c;
  std::string out(body.size() + 16, '\0');
  int len = 0, total = 0;
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, u8(key), u8(nonce)) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &len, u8(kEntropy), kEntropy.size()) != 1 ||
      EVP_DecryptUpdate(c.ctx, u8(out), &len, u8(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, u8(tag)) != 1) {
    fail_decrypt();
  }
  total = len;
  // The tag is compared here, after the body has been decrypted into out; that text must not be
  // used or returned before this call succeeds.
  if (EVP_DecryptFinal_ex(c.ctx, u8(out) + total, &len) != 1) fail_decrypt();
  total += len;
  out.resize(total);
  return out;
}

// One routine for both directions, told apart by the flag. key and iv must hold 16 bytes each, as
// OpenSSL reads that many without being given a length. PKCS#7 padding is on by default, so
// encryption adds 1 to 16 bytes (5 bytes become 16, 16 become 32), and the 16 spare bytes of out
// leave room for it.
std::string aes128_cbc(bool encrypt, std::string_view key, std::string_view iv,
                       std::string_view data) {
  CipherCtx c;
  std::string out(data.size() + 16, '\0');
  int len = 0, total = 0;
  bool ok =
      c.ctx &&
      EVP_CipherInit_ex(c.ctx, EVP_aes_128_cbc(), nullptr, u8(key), u8(iv), encrypt ? 1 : 0) == 1 &&
      EVP_CipherUpdate(c.ctx, u8(out), &len, u8(data), static_cast<int>(data.size())) == 1;
  total = len;
  ok = ok && EVP_CipherFinal_ex(c.ctx, u8(out) + total, &len) == 1;
  if (!ok) {
    if (encrypt) throw OsError("Windows authorization encryption failed");
    fail_decrypt();
  }
  total += len;
  out.resize(total);
  return out;
}

struct FernetKey {
  std::string signing;
  std::string encryption;
};

// The decoded 32 bytes split into halves: the first 16 sign, the last 16 encrypt. Encryption goes
// through here as well, so a malformed key raises the decryption message in both directions.
FernetKey split_fernet_key(std::string_view key) {
  std::optional<std::string> raw = base64_decode(key, true);
  if (!raw || raw->size() != 32) fail_decrypt();
  return {raw->substr(0, 16), raw->substr(16)};
}

// Joins the label and the pieces with '|' and hashes the result, so the same identity rebuilds the
// same key and none has to be stored. Order and number of the pieces count: label L with pieces a
// and b hashes "L|a|b".
std::string fallback_key(std::string_view label, const std::vector<std::string>& pieces) {
  std::string text(label);
  for (const std::string& piece : pieces) {
    text += '|';
    text += piece;
  }
  return base64_encode(sha256(text), true);
}

std::string read_small_file(const fs::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  // Asks for one byte more than the limit, so that an oversized file shows: with a limit of 32, a
  // longer file gives 33 bytes and fails the caller's size test.
  std::string out(limit + 1, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// Writes a fresh key file without ever replacing one: the key goes to a private
// temporary file that is then hard-linked to the final name, so two processes
// racing here agree on whichever key landed first.
bool create_key_file(const fs::path& dir, const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return false;
  }
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  // The temporary file lies in the same folder as the final name because a hard link cannot cross
  // file systems. mkstemp writes the chosen name into pattern, which link and unlink then use.
  std::string pattern = (dir / "user.key.XXXXXX").string();
  UniqueFd fd(::mkstemp(pattern.data()));
  if (!fd.valid()) return false;
  ::fchmod(fd.get(), 0600);
  std::string key = random_bytes(kUserKeyBytes);
  // The bytes are flushed before the link below, so the final name appears only for a completely
  // written key.
  bool ok = ::write(fd.get(), key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
            ::fsync(fd.get()) == 0;
  ok = fd.release_and_close() == 0 && ok;
  // EEXIST counts as success: another process linked its key first, and user_key then reads
  // whatever the final name holds.
  if (ok && ::link(pattern.c_str(), file.c_str()) != 0 && errno != EEXIST) ok = false;
  ::unlink(pattern.c_str());
  return ok;
}

// Error messages carry only the file name, not the folder.
std::string name_of(const fs::path& path) { return path.filename().string(); }

}  // namespace

// ---- Fernet ----

std::string fernet_encrypt(std::string_view key, std::string_view data, double now_epoch) {
  FernetKey k = split_fernet_key(key);
  std::string iv = random_bytes(16);
  std::string token;
  token += static_cast<char>(0x80);
  // Whole seconds; a time before 1970 (a broken clock) is stamped as 0.
  const std::uint64_t now =
      now_epoch > 0 ? static_cast<std::uint64_t>(std::floor(now_epoch)) : std::uint64_t{0};
  // Eight bytes, highest first: a time of 258 (0x0102) becomes six zeros followed by the bytes 1
  // and 2.
  for (int shift = 56; shift >= 0; shift -= 8) token += static_cast<char>((now >> shift) & 0xFF);
  token += iv;
  token += aes128_cbc(true, k.encryption, iv, data);
  // The HMAC covers everything so far: version, time, IV and cipher text. Five bytes of data give
  // 1 + 8 + 16 + 16 + 32 = 73 bytes, or 100 Base64 characters.
  token += hmac_sha256(k.signing, token);
  return base64_encode(token, true);
}

std::string fernet_decrypt(std::string_view key, std::string_view token) {
  FernetKey k = split_fernet_key(key);
  std::optional<std::string> raw = base64_decode(token, true);
  // version + time + IV + at least one cipher block + tag
  if (!raw || raw->size() < 1 + 8 + 16 + 16 + 32 || static_cast<unsigned char>((*raw)[0]) != 0x80 ||
      (raw->size() - (1 + 8 + 16 + 32)) % 16 != 0) {
    fail_decrypt();
  }
  std::string_view body(*raw);
  std::string_view signed_part = body.substr(0, body.size() - 32);
  std::string expected = hmac_sha256(k.signing, signed_part);
  // Checked before any decryption, so an altered token never gets as far as the padding check.
  // CRYPTO_memcmp takes equally long wherever the bytes differ.
  if (CRYPTO_memcmp(expected.data(), body.data() + signed_part.size(), 32) != 0) fail_decrypt();
  // The IV follows one version byte and eight time bytes, so it fills offsets 9 to 24 and the
  // cipher text starts at 25. The time itself is not read.
  std::string_view iv = body.substr(9, 16);
  return aes128_cbc(false, k.encryption, iv, signed_part.substr(25));
}

// ---- SecretProtector ----

SecretProtector::SecretProtector(fs::path key_dir, MachineIdentity identity, Clock& clock)
    : key_dir_(std::move(key_dir)),
      key_file_(key_dir_ / "user.key"),
      identity_(std::move(identity)),
      clock_(&clock) {}

// mutex_ covers the cache as well as creating and reading the file, so threads sharing a protector
// settle on one key. Only a good key is cached: after nullopt the next call tries again.
std::optional<std::string> SecretProtector::user_key() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cached_key_) return cached_key_;
  std::error_code ec;
  if (!fs::exists(key_file_, ec)) {
    if (ec || !create_key_file(key_dir_, key_file_)) return std::nullopt;
  }
  std::string key = read_small_file(key_file_, kUserKeyBytes);
  // A damaged key file is left alone: replacing it would orphan every secret
  // sealed under it. The fallback takes over instead.
  if (key.size() != kUserKeyBytes) return std::nullopt;
  cached_key_ = key;
  return cached_key_;
}

// The host is part of this version but not of fallback_key_v2, so a changed host makes QVF3 data
// unreadable while QVF2 data still open. The machine id is trimmed and lower-cased, so case and
// surrounding spaces do not alter the key.
std::string SecretProtector::fallback_key_v3() const {
  return fallback_key(kFallbackLabelV3, {to_lower(trim(identity_.machine_id)), "", identity_.user,
                                         identity_.home, identity_.host});
}

std::string SecretProtector::fallback_key_v2() const {
  return fallback_key(kFallbackLabelV2,
                      {to_lower(trim(identity_.machine_id)), "", identity_.user, identity_.home});
}

std::string SecretProtector::seal_with_fallback(std::string_view data) const {
  return std::string(kFallbackV3Tag) + fernet_encrypt(fallback_key_v3(), data, clock_->now());
}

std::string SecretProtector::protect(std::string_view data) const {
  if (std::optional<std::string> key = user_key()) {
    try {
      std::string sealed = std::string(kUserTag) + gcm_seal(*key, data);
      // Opens the fresh seal again before handing it out; a mismatch, like an Error thrown on the
      // way, leads to the fallback. unprotect takes the mutex itself, which works because user_key
      // released it on return.
      if (unprotect(sealed) == data) return sealed;
    } catch (const Error&) {
      // falls through to the fallback form
    }
  }
  return seal_with_fallback(data);
}

std::string SecretProtector::unprotect(std::string_view data) const {
  if (data.starts_with(kFallbackV3Tag)) {
    return fernet_decrypt(fallback_key_v3(), data.substr(kFallbackV3Tag.size()));
  }
  if (data.starts_with(kFallbackV2Tag)) {
    return fernet_decrypt(fallback_key_v2(), data.substr(kFallbackV2Tag.size()));
  }
  // Unlike a system without data protection, unknown data are never returned
  // as they are: that would let a planted file pass for a sealed one.
  if (!data.starts_with(kUserTag)) fail_decrypt();
  std::optional<std::string> key = user_key();
  if (!key) fail_decrypt();
  return gcm_open(*key, data.substr(kUserTag.size()));
}

const SecretProtector& default_protector() {
  // A function-local static is initialised on the first call and only once, even when several
  // threads arrive together.
  static const SecretProtector protector(platform().user_config_dir(),
                                         platform().machine_identity(), system_clock());
  return protector;
}

std::string protect_bytes(std::string_view data) { return default_protector().protect(data); }
std::string unprotect_bytes(std::string_view data) { return default_protector().unprotect(data); }

// ---- Protected settings files ----

Json load_secret_json(const fs::path& path, const Json& default_value,
                      const SecretProtector& protector) {
  const std::string name = name_of(path);
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) return default_value;
  Json document;
  try {
    // Thrown inside the try so that a failed status call ends in the same SecretStoreError as a
    // failed read, with its error number kept.
    if (ec) throw OsError(ec.message(), ec.value());
    std::string bytes = read_file_bytes(path);
    std::string_view text(bytes);
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    if (!is_valid_utf8(text)) throw ValueError("not UTF-8");
    document = parse_json(text);
  } catch (const std::exception& e) {
    const OsError* os = dynamic_cast<const OsError*>(&e);
    throw SecretStoreError(fmt::format("sensitive configuration is unreadable: {}", name),
                           os ? os->error_number() : 0);
  }
  if (!document.is_object()) {
    throw SecretStoreError(fmt::format("sensitive configuration has an invalid format: {}", name));
  }
  auto format = document.find("_secret_format");
  if (format == document.end() || !format->is_string() ||
      format->get<std::string>() != kSecretFormat) {
    // Clear text of an older release: seal it at once.
    save_secret_json(path, document, protector);
    return document;
  }
  Json settings;
  try {
    auto blob = document.find("blob");
    if (blob == document.end() || !blob->is_string()) throw ValueError("no blob");
    std::optional<std::string> sealed = base64_decode(blob->get<std::string>());
    if (!sealed) throw ValueError("bad base64");
    std::string clear = protector.unprotect(*sealed);
    if (!is_valid_utf8(clear)) throw ValueError("not UTF-8");
    settings = parse_json(clear);
  } catch (const std::exception&) {
    // A missing blob, bad Base64, a failed unseal and bad JSON all end in this one message,
    // without the cause.
    throw SecretStoreError(fmt::format("sensitive configuration cannot be decrypted: {}", name));
  }
  if (!settings.is_object()) {
    throw SecretStoreError(fmt::format("sensitive configuration has an invalid payload: {}", name));
  }
  return settings;
}

void save_secret_json(const fs::path& path, const Json& value, const SecretProtector& protector) {
  if (!value.is_object()) throw SecretStoreError("sensitive configuration must be an object");
  try {
    std::string sealed = protector.protect(to_json_text(value, kCompactJson));
    Json envelope = Json::object();
    envelope["_secret_format"] = std::string(kSecretFormat);
    envelope["blob"] = base64_encode(sealed);
    fs::path folder = path.parent_path();
    if (!folder.empty() && !fs::exists(folder)) {
      make_dirs(folder);
      fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    }
    AtomicWriteOptions options;
    options.mode = fs::perms::owner_read | fs::perms::owner_write;
    write_file_atomic(path, to_json_text(envelope, kCompactJson), options);
  } catch (const std::exception& e) {
    const OsError* os = dynamic_cast<const OsError*>(&e);
    int err = os ? os->error_number() : 0;
    // The fs calls above that take no error_code throw filesystem_error, which keeps its number in
    // code() and is therefore read separately from OsError.
    if (const auto* fe = dynamic_cast<const fs::filesystem_error*>(&e)) err = fe->code().value();
    throw SecretStoreError(
        fmt::format("sensitive configuration could not be saved: {}", name_of(path)), err);
  }
}

}  // namespace qv::foundation
