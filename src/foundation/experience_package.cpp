/*
 * Moves trading experience between installations as a zip of JSON documents. On export, candidate
 * source files are listed, account identifiers are gathered from them, and the sanitised documents
 * are written with a manifest and SHA-256 hashes. Inspection works in the other direction: it vets
 * archive structure and names before decompressing, then checks manifest, listing and digests, and
 * returns the parsed content. Both directions share one member-name whitelist and one set of size
 * limits, so a change to either affects what export writes and what inspection accepts. Targets
 * come from a scan of the scope folders, and the compatibility check compares a manifest with one
 * of them.
 */
#include "foundation/experience_package.h"
#include "foundation/digest.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zip.h>

#include "foundation/atomic_file.h"
#include "foundation/errors.h"
#include "foundation/files.h"
#include "foundation/scope.h"
#include "foundation/text.h"
#include "foundation/values.h"

namespace qv::foundation {

namespace fs = std::filesystem;

namespace {

// Written into each manifest and compared exactly by inspect_experience, so changing it makes
// packages exported earlier unreadable.
constexpr std::string_view kFormat = "quorvantis-experience";
constexpr std::string_view kContentVersion = "all-ai-roles-v1";
constexpr std::string_view kUsageRule =
    "Imported experience is advisory. Current market evidence, user settings and deterministic "
    "safety rules always override it.";
constexpr std::string_view kSeparator = " · ";

// Fixed files taken from the target's data root. They go into the package first and are exempt
// from the content file count that limits role records.
constexpr std::array<std::string_view, 3> kDataFiles{"latest_ai3.json", "ai3_topic_memory.json",
                                                     "imported_ai_experience.json"};
// Each name is both a folder under the log root and a folder under experience/ in the package. The
// order sets priority on export, since earlier roles use up the shared size budget first.
constexpr std::array<std::string_view, 8> kLogRoles{
    "ai1", "ai2", "ai3", "ai4", "orders", "intraday_focus", "lifecycle", "errors"};
// The log roles plus "journal", which is read from the target's journal root instead of the log
// root. A role added to kLogRoles but not here would have its members refused by
// whitelisted_member.
constexpr std::array<std::string_view, 9> kPackageRoles{
    "ai1", "ai2", "ai3", "ai4", "orders", "intraday_focus", "lifecycle", "errors", "journal"};

// Keys whose values never leave the computer, compared case-folded.
const std::set<std::string, std::less<>> kPrivateKeys{
    "login",         "apikey",     "secret",     "server",     "account",      "api_key",
    "password",      "device_id",  "account_id", "machine_id", "access_token", "refresh_token",
    "session_token", "passphrase", "api_secret", "secret_key", "private_key",  "token",
    "bot_token",     "chat_id",    "username"};
// Keys whose scalar values identify the source account ("account" is left out: its
// scalar values are often venue names, which must survive).
const std::set<std::string, std::less<>> kIdentityKeys{"login", "server", "account_id"};

// Room kept below the package limit for the manifest and the hashes.
constexpr std::uintmax_t kManifestReserve = 512 * 1024;
// Levels of nesting kept as structure. The document itself is depth 0, so a value reached through
// nine keys or array positions is flattened to text.
constexpr int kSanitizeDepth = 9;

const char* const kMissingOrLarge = "经验包不存在或超过20MB安全限制。";
const char* const kTooManyFiles = "经验包文件数量超过安全限制。";
// Used for duplicate names, for a declared total over the package limit, and for a total that
// passes the limit while members are being decompressed.
const char* const kDuplicateOrLarge = "经验包包含重复文件名或解压后体积超过安全限制。";
const char* const kNoManifest = "经验包缺少清单或哈希校验文件。";
const char* const kUnsafeMember = "经验包包含不安全路径、目录或超大文件。";
// Covers failures at three stages: opening the archive, reading an entry's metadata, and
// decompressing a member, where a CRC mismatch ends up.
const char* const kNotZip = "经验包不是有效的ZIP文件或已损坏。";
const char* const kBadManifest = "经验包清单格式错误。";
const char* const kUnsupported = "不是受支持的Quorvantis AI经验包。";
const char* const kBadModeProfile = "经验包的模式或交易频率不受支持。";
const char* const kContentMismatch = "经验包内容与清单不一致。";
const char* const kManifestDigest = "经验包清单SHA256校验失败，文件可能已损坏或被修改。";
const char* const kEmptyScope =
    "当前范围还没有可导出的AI/订单生命周期经验，请先运行并产生有效日志。";

// The noreturn mark lets functions with a return value end in a call to this, as
// read_experience_json does in its catch block, and lets code after a failed check rely on the
// condition.
[[noreturn]] void refuse(const std::string& text) { throw ExperiencePackageError(text); }

// ---- member names -------------------------------------------------------------------------

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// Checks one path component. Slashes are outside name_char, and "." and ".." need their own test
// because dots are permitted characters.
bool name_part(std::string_view part) {
  if (part.empty() || part.size() > 120 || part == "." || part == "..") return false;
  return std::all_of(part.begin(), part.end(), name_char);
}

// Decides which names may exist in a package. Export uses it to mark candidates as refused and
// inspection to reject an archive, so both sides follow the same rule.
bool whitelisted_member(std::string_view name) {
  if (name == "hashes.json" || name == "manifest.json") return true;
  for (std::string_view file : kDataFiles) {
    if (name == "experience/" + std::string(file)) return true;
  }
  constexpr std::string_view daily = "experience/daily/";
  if (name.starts_with(daily)) {
    std::string_view rest = name.substr(daily.size());
    if (!rest.ends_with(".json")) return false;
    std::string_view stem = rest.substr(0, rest.size() - 5);
    // Daily files sit directly in their folder: a slash in the stem fails name_char, so
    // "experience/daily/a/b.json" is refused. The 120 limit here leaves out the ".json" suffix.
    return !stem.empty() && stem.size() <= 120 && std::all_of(stem.begin(), stem.end(), name_char);
  }
  for (std::string_view role : kPackageRoles) {
    std::string prefix = "experience/" + std::string(role) + "/";
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    if (!rest.ends_with(".json") && !rest.ends_with(".jsonl")) return false;
    // Role members may be nested, and each component is checked by itself, with the extension
    // counted in the last one. "experience/ai1/2024/a.json" passes, while
    // "experience/ai1/../a.json" fails on its "..".
    for (const std::string& part : split(rest, "/")) {
      if (!name_part(part)) return false;
    }
    return true;
  }
  return false;
}

// Catches names that could resolve outside an extraction folder, in Unix or Windows form. "/a",
// "\a", "C:a", "x/../a" and "x\..\a" all return true, and so does an empty name.
bool absolute_or_escaping(std::string_view name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return true;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
    return true;
  }
  // Backslashes are unified first so that "x\..\a" splits into components just as "x/../a" does.
  std::string unified = replace_all(name, "\\", "/");
  for (const std::string& part : split(unified, "/")) {
    if (part == ".." || part == ".") return true;
  }
  return false;
}

// ---- sanitising ---------------------------------------------------------------------------

class Redaction {
 public:
  // Takes strings and integers, the forms an account number appears in. Objects, arrays, floats,
  // booleans and null are ignored.
  void add(const Json& value) {
    if (value.is_string() || value.is_number_integer()) add_text(trim(to_text(value)));
  }
  void add_text(const std::string& text) {
    // Very short values (a login of "1") would blank unrelated numbers.
    if (cp_length(text) >= 3) ids_.insert(text);
  }
  // Compares the entire trimmed value with the collected identifiers, so a login stored as the
  // number 12345678 also blanks the string "12345678". Integers and strings go through the same
  // text form as in add, which is what makes them match.
  bool hit(const Json& value) const {
    if (ids_.empty()) return false;
    if (!value.is_string() && !value.is_number_integer()) return false;
    return ids_.count(trim(to_text(value))) > 0;
  }
  bool hit_text(const std::string& text) const { return ids_.count(trim(text)) > 0; }

 private:
  std::set<std::string> ids_;
};

// The key is case-folded before the lookup, so entries added to kPrivateKeys must be stored in
// folded form or they will not match.
bool private_key(const std::string& key) { return kPrivateKeys.count(casefold(key)) > 0; }

// Walks the document and records values under identity keys. It recurses into the value even after
// adding it, because an identity key may hold an object with further identity keys inside.
void collect_identifiers(const Json& value, Redaction& redaction, int depth = 0) {
  // Bounds the recursion on deeply nested input; identifiers below this depth are not collected.
  if (depth > 64) return;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (kIdentityKeys.count(casefold(it.key())) > 0) redaction.add(it.value());
      collect_identifiers(it.value(), redaction, depth + 1);
    }
  } else if (value.is_array()) {
    for (const Json& item : value) collect_identifiers(item, redaction, depth + 1);
  }
}

// Private keys removed and identifiers blanked at any depth, nothing cut: the form a
// deep value has before it is turned into text.
Json strip_private(const Json& value, const Redaction& redaction) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!private_key(it.key())) out[it.key()] = strip_private(it.value(), redaction);
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(strip_private(item, redaction));
    return out;
  }
  if (redaction.hit(value)) return "***";
  return value;
}

// Builds the exported form of a document: private keys dropped, identifiers replaced by "***",
// arrays cut to their first 100 items, strings cut at 4000. Numbers, booleans and null pass
// through unless they match an identifier.
Json sanitize(const Json& value, const Redaction& redaction, int depth = 0) {
  if (depth >= kSanitizeDepth) {
    // Private keys have to go before the value becomes text, since afterwards they would be
    // characters inside a string that no key check reaches. Even a plain number at this depth
    // comes out as a string.
    std::string text = cp_cut(to_text(strip_private(value, redaction)), 500);
    return redaction.hit_text(text) ? Json("***") : Json(text);
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!private_key(it.key())) out[it.key()] = sanitize(it.value(), redaction, depth + 1);
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    std::size_t count = std::min<std::size_t>(value.size(), 100);
    for (std::size_t i = 0; i < count; ++i) out.push_back(sanitize(value[i], redaction, depth + 1));
    return out;
  }
  // Tested on the full value before the string is cut, so cutting cannot hide a match.
  if (redaction.hit(value)) return "***";
  if (value.is_string()) return cp_cut(value.get_ref<const std::string&>(), 4000);
  return value;
}

// ---- source files -------------------------------------------------------------------------

struct Candidate {
  // The file on disk that load_source reads, once to collect identifiers and once more to export
  // the content.
  fs::path source;
  std::string member;  // the package member name
  std::string local;   // the name relative to the scope, for the skip list
  // Set for files from role and journal folders. Those are subject to MAX_CONTENT_FILES; the fixed
  // data files and daily files are not.
  bool role = false;
  bool refused = false;  // the member name breaks the package's name rules
};

// The modification time is captured once during listing, so the sort compares fixed values even if
// a log is written to meanwhile.
struct Found {
  fs::path path;
  fs::file_time_type mtime;
};

// Newest first; the name breaks ties so the order is the same on every run.
void sort_newest_first(std::vector<Found>& files) {
  // Callers keep the front of the list when they apply a limit, so this order decides which files
  // are exported.
  std::sort(files.begin(), files.end(), [](const Found& a, const Found& b) {
    if (a.mtime != b.mtime) return a.mtime > b.mtime;
    return a.path > b.path;
  });
}

// Uses symlink_status so that a link is judged as a link and left out, instead of being followed
// to a file elsewhere.
bool regular_file(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.symlink_status(ec).type() == fs::file_type::regular;
}

// Lists one folder without descending, to match the flat daily layout in the package. A missing or
// unreadable folder sets the error code and gives an empty list, and a file whose time cannot be
// read is passed over.
std::vector<Found> list_daily(const fs::path& folder) {
  std::vector<Found> files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!regular_file(*it) || it->path().extension() != ".json") continue;
    std::error_code time_ec;
    auto mtime = it->last_write_time(time_ec);
    if (!time_ec) files.push_back({it->path(), mtime});
  }
  sort_newest_first(files);
  return files;
}

// Role records: JSON documents (.json), JSON lines (.jsonl), and the one-document
// .txt files the trader engines and the intraday focus memory write.
bool role_record_name(const fs::path& path) {
  std::string name = path.filename().string();
  return name.ends_with(".json") || name.ends_with(".jsonl") || name.ends_with(".txt");
}

// Descends into subfolders, unlike list_daily, because role members may be nested. Iteration
// errors end the walk and keep what was found so far.
std::vector<Found> list_records(const fs::path& folder) {
  std::vector<Found> files;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return files;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec),
      end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!regular_file(*it) || !role_record_name(it->path())) continue;
    std::error_code time_ec;
    auto mtime = it->last_write_time(time_ec);
    if (!time_ec) files.push_back({it->path(), mtime});
  }
  sort_newest_first(files);
  return files;
}

// A .txt record travels as the .json document it holds.
std::string member_path(const fs::path& relative) {
  // generic_string gives forward slashes on every platform, as the whitelist and the zip names
  // expect.
  std::string text = relative.generic_string();
  if (text.ends_with(".txt")) text = text.substr(0, text.size() - 4) + ".json";
  return text;
}

// Collects sources in priority order: fixed data files, daily files, log roles, then the journal.
// Refused candidates stay in the list so that export can report them as skipped.
std::vector<Candidate> gather_candidates(const ExperienceTarget& target, int daily_limit) {
  std::vector<Candidate> out;
  std::set<std::string> members;
  for (std::string_view name : kDataFiles) {
    fs::path path = target.data_root / name;
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() != fs::file_type::regular) continue;
    out.push_back({path, "experience/" + std::string(name), "data/" + std::string(name)});
  }
  auto add_checked = [&](Candidate candidate) {
    // The insert comes last, so a name enters the set only after passing the length and whitelist
    // tests. With "a.txt" and "a.json" in one folder, both map to "a.json"; the newer is listed
    // first and keeps the name, and the older is refused.
    candidate.refused = cp_length(candidate.member) > MAX_MEMBER_NAME_LENGTH ||
                        !whitelisted_member(candidate.member) ||
                        !members.insert(candidate.member).second;
    out.push_back(std::move(candidate));
  };
  fs::path daily = target.daily_folder();
  std::vector<Found> daily_files = list_daily(daily);
  // Relies on export_experience having clamped the limit to at least 1. A negative value would
  // turn into a huge unsigned number in the comparison and leave the list uncut.
  if (daily_files.size() > static_cast<std::size_t>(daily_limit)) daily_files.resize(daily_limit);
  for (const Found& file : daily_files) {
    std::string name = file.path.filename().string();
    add_checked({file.path, "experience/daily/" + name,
                 "logs/" + fs::relative(file.path, target.log_root).generic_string()});
  }
  auto add_role = [&](std::string_view role, const fs::path& folder, const std::string& local) {
    // A role without an entry in ROLE_FILE_LIMITS keeps a limit of 0 and contributes no files.
    int limit = 0;
    for (const RoleFileLimit& entry : ROLE_FILE_LIMITS) {
      if (entry.role == role) limit = entry.limit;
    }
    std::vector<Found> files = list_records(folder);
    if (files.size() > static_cast<std::size_t>(limit)) files.resize(limit);
    for (const Found& file : files) {
      fs::path relative = file.path.lexically_relative(folder);
      // The two names differ on purpose. For role "ai1" and a file "2024/a.txt" below its folder,
      // the member is "experience/ai1/2024/a.json" and the local name is "logs/ai1/2024/a.txt".
      Candidate candidate{file.path,
                          "experience/" + std::string(role) + "/" + member_path(relative),
                          local + relative.generic_string(), true};
      add_checked(std::move(candidate));
    }
  };
  for (std::string_view role : kLogRoles) {
    add_role(role, target.log_root / role, "logs/" + std::string(role) + "/");
  }
  if (target.journal_root) add_role("journal", *target.journal_root, "analysis_journal/");
  return out;
}

bool jsonl_name(const fs::path& path) { return ascii_lower(path.extension().string()) == ".jsonl"; }

// The parsed source, or nothing when it is too large, unreadable or unparsable.
std::optional<Json> load_source(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // The size is checked before reading, so an oversized log is never loaded into memory.
  if (ec || size > MAX_FILE_BYTES) return std::nullopt;
  std::string bytes;
  try {
    bytes = read_file_bytes(path);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (jsonl_name(path)) {
    // JSON lines are gathered into one array. The member keeps its .jsonl name but holds a single
    // JSON document, which is how inspect_experience parses it.
    Json records = Json::array();
    for (const std::string& line : split(bytes, "\n")) {
      if (trim(line).empty()) continue;
      // A line that fails to parse, such as a half-written last record, is dropped while the
      // others are kept.
      try {
        records.push_back(parse_json(line));
      } catch (const Error&) {
      }
    }
    if (records.empty()) return std::nullopt;
    return records;
  }
  try {
    return parse_json(bytes);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The values that name the source account: the scope's account folder, and the
// account fields of its records and runtime files.
Redaction source_identifiers(const ExperienceTarget& target,
                             const std::vector<Candidate>& candidates) {
  Redaction redaction;
  // The data root is the account folder that discover_targets found, so its name identifies the
  // account.
  redaction.add_text(target.data_root.filename().string());
  // The excluded label is a generic "current account" text, not an identifier, and blanking it
  // would hit unrelated values.
  if (target.account_label != "当前账户") redaction.add_text(target.account_label);
  // These runtime files are read for their identifiers and are not candidates, so their content
  // does not enter the package.
  for (std::string_view name : {"runtime.json", "runtime_state.json", "hybrid_runtime.json"}) {
    if (auto runtime = load_source(target.data_root / name))
      collect_identifiers(*runtime, redaction);
  }
  // Runs over the candidates before any of them is sanitised, so a login found in one file is
  // blanked in the others too. Refused candidates are passed over because they are not exported.
  for (const Candidate& candidate : candidates) {
    if (candidate.refused) continue;
    if (auto value = load_source(candidate.source)) collect_identifiers(*value, redaction);
  }
  return redaction;
}

// ---- the archive --------------------------------------------------------------------------

struct Member {
  std::string name;
  std::string bytes;
};

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Writes the members in the given order. The strings must stay alive and unchanged until zip_close
// returns, because libzip reads from them at that point.
void write_archive(const fs::path& path, const std::vector<Member>& members) {
  int code = 0;
  // ZIP_TRUNCATE discards the contents of a temporary file left by an interrupted export.
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) throw OsError("无法创建经验包：" + zip_error_text(code));
  auto fail = [&](const std::string& what) {
    // The message is copied before zip_discard, which frees the archive that owns the error text.
    std::string text = what + "：" + zip_strerror(archive);
    zip_discard(archive);
    throw OsError(text);
  };
  for (const Member& member : members) {
    // The final 0 leaves ownership of the buffer with the Member, so libzip does not free it.
    zip_source_t* source = zip_source_buffer(archive, member.bytes.data(), member.bytes.size(), 0);
    if (source == nullptr) fail("无法写入经验包");
    zip_int64_t index = zip_file_add(archive, member.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // zip_file_add takes over the source only on success; after a failure it is still ours to
      // free.
      zip_source_free(source);
      fail("无法写入经验包");
    }
    if (zip_set_file_compression(archive, index, ZIP_CM_DEFLATE, 9) != 0) fail("无法压缩经验包");
  }
  // Compression and disk writes happen here, so errors such as a full disk show up at this call. A
  // failed close leaves the archive open, and fail then discards it.
  if (zip_close(archive) != 0) fail("无法完成经验包");
}

struct ArchiveCloser {
  // Discarding closes the handle without writing anything, which suits archives opened read-only.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

Archive open_archive(const fs::path& path, int flags) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | flags, &code);
  if (archive == nullptr) refuse(kNotZip);
  return Archive(archive);
}

struct Entry {
  std::string name;
  zip_uint64_t size = 0;
  bool directory = false;
  bool symlink = false;
};

// Collects what inspection needs to judge an entry without decompressing it.
Entry read_entry(zip_t* archive, zip_uint64_t index) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME)) {
    refuse(kNotZip);
  }
  Entry entry;
  entry.name = stat.name;
  // A missing size counts as 0 in the declared checks; read_member still limits the bytes actually
  // produced.
  entry.size = (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
  entry.directory = entry.name.ends_with("/");
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) == 0) {
    if (opsys == ZIP_OPSYS_UNIX) {
      // Unix archives keep the file mode in the upper 16 bits. Attributes 0xA1FF0000 shift to
      // 0xA1FF, and masking with S_IFMT leaves 0xA000, a symbolic link.
      unsigned type = (attributes >> 16) & S_IFMT;
      entry.symlink = type == S_IFLNK;
      entry.directory = entry.directory || type == S_IFDIR;
    }
    if (opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_UNIX) {
      entry.directory = entry.directory || (attributes & 0x10) != 0;
    }
  }
  return entry;
}

// Reads one member, never more than the member limit plus one byte, whatever its
// header declares; CRC faults surface as read errors.
std::string read_member(zip_t* archive, zip_uint64_t index, std::uintmax_t& total) {
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (file == nullptr) refuse(kNotZip);
  std::string bytes;
  char buffer[65536];
  while (true) {
    zip_int64_t count = zip_fread(file, buffer, sizeof buffer);
    if (count < 0) {
      zip_fclose(file);
      refuse(kNotZip);
    }
    if (count == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(count));
    // The caller passes the same counter for each member, so the package limit applies to the sum
    // of decompressed bytes and not to one member.
    total += static_cast<std::uintmax_t>(count);
    if (bytes.size() > MAX_FILE_BYTES) {
      zip_fclose(file);
      refuse(kUnsafeMember);
    }
    if (total > MAX_PACKAGE_BYTES) {
      zip_fclose(file);
      refuse(kDuplicateOrLarge);
    }
  }
  if (zip_fclose(file) != 0) refuse(kNotZip);
  return bytes;
}

// Package text must be valid UTF-8 as well as valid JSON; either failure gives nullopt and the
// caller chooses the message.
std::optional<Json> parse_utf8_json(const std::string& bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  try {
    return parse_json(bytes);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Turns a null field into an empty string, so manifest values can be compared and displayed
// without type checks.
std::string text_field(const Json& object, std::string_view key) {
  const Json& value = field(object, key);
  return value.is_null() ? "" : to_text(value);
}

bool known_profile(std::string_view profile) {
  return std::any_of(PROFILE_LABELS.begin(), PROFILE_LABELS.end(),
                     [&](const ProfileLabel& entry) { return entry.profile == profile; });
}

// Sorted because directory iteration order is unspecified, and discover_targets relies on a
// repeatable order.
std::vector<fs::path> subfolders(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// ---- labels and targets -------------------------------------------------------------------

const ModeInfo* find_mode(std::string_view mode) {
  for (const ModeInfo& info : MODE_LABELS) {
    if (info.mode == mode) return &info;
  }
  return nullptr;
}

// An unknown mode is shown as its raw text, so messages can name a mode that has no label.
std::string mode_label(std::string_view mode) {
  const ModeInfo* info = find_mode(mode);
  return std::string(info ? info->label : mode);
}

std::string profile_label(std::string_view profile) {
  for (const ProfileLabel& entry : PROFILE_LABELS) {
    if (entry.profile == profile) return std::string(entry.label);
  }
  return std::string(profile);
}

// The order of these five values is a contract: ensure_compatible builds the package's array in
// the same order and compares by index. The symbol is lowercased so that case differences do not
// separate two targets.
std::array<std::string, 5> ExperienceTarget::identity() const {
  return {mode, venue, strategy, to_lower(symbol_key), profile};
}

std::string ExperienceTarget::display() const {
  return join({mode_label(mode), account_label, to_upper(symbol_key), profile_label(profile)},
              kSeparator);
}

// Modes whose name starts with "martingale" keep their daily files in a different folder under
// ai3.
fs::path ExperienceTarget::daily_folder() const {
  bool martingale = mode.starts_with("martingale");
  return log_root / "ai3" / (martingale ? "end_of_day_summary" : "daily");
}

// Expects data/scopes/mode/symbol/account, or data/scopes/mode/symbol/profiles/profile/account
// when the mode is profiled. Modes without a folder are passed over.
std::vector<ExperienceTarget> discover_targets(const fs::path& root) {
  std::vector<ExperienceTarget> targets;
  std::set<std::tuple<std::array<std::string, 5>, std::string>> seen;
  auto add = [&](const ModeInfo& info, const fs::path& symbol, const fs::path& account,
                 const std::string& profile) {
    // An unprofiled mode gives ScopePaths an empty profile, while the target itself carries
    // "scalp". That field goes into the manifest, where inspect_experience requires a known
    // profile.
    ScopePaths paths(root, std::string(info.mode), symbol.filename().string(),
                     account.filename().string(), info.profiled ? profile : "");
    ExperienceTarget target{std::string(info.mode),
                            std::string(info.venue),
                            std::string(info.strategy),
                            symbol.filename().string(),
                            info.profiled ? profile : "scalp",
                            paths.log_root(),
                            account,
                            account.filename().string(),
                            std::nullopt};
    if (info.journal) target.journal_root = paths.journal_root();
    // The account path is part of the key because identity leaves the account out; two accounts
    // trading the same symbol remain separate targets.
    if (seen.insert({target.identity(), account.string()}).second) {
      targets.push_back(std::move(target));
    }
  };
  for (const ModeInfo& info : MODE_LABELS) {
    fs::path base = root / "data" / "scopes" / info.mode;
    std::error_code ec;
    if (!fs::is_directory(base, ec)) continue;
    for (const fs::path& symbol : subfolders(base)) {
      if (!info.profiled) {
        for (const fs::path& account : subfolders(symbol)) add(info, symbol, account, "");
        continue;
      }
      for (const fs::path& profile : subfolders(symbol / "profiles")) {
        for (const fs::path& account : subfolders(profile)) {
          add(info, symbol, account, profile.filename().string());
        }
      }
    }
  }
  // The sort is stable, so targets with equal display text keep their discovery order: mode table
  // order, then sorted folders.
  std::stable_sort(targets.begin(), targets.end(),
                   [](const ExperienceTarget& a, const ExperienceTarget& b) {
                     return a.display() < b.display();
                   });
  return targets;
}

// ---- helpers ------------------------------------------------------------------------------

std::string package_json_text(const Json& value) {
  return to_json_text(value, sorted_keys(kFileJson));
}

Json read_experience_json(const fs::path& path) {
  try {
    return read_json_file(path);
  } catch (const Error&) {
    refuse("经验文件不是有效JSON：" + path.filename().string());
  }
}

// Returns 32 lowercase hex digits without hyphens and throws if the random source fails.
std::string random_uuid_hex() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw Error("random bytes unavailable");
  // Sets the version and variant bits of a version 4 UUID. A byte 6 of 0xab becomes 0x4b, and a
  // byte 8 of 0xff becomes 0xbf.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  std::string out;
  for (unsigned char byte : bytes) out += fmt::format("{:02x}", byte);
  return out;
}

// ---- export -------------------------------------------------------------------------------

Json export_experience(const ExperienceTarget& target, const fs::path& destination,
                       std::string_view app_version, int daily_limit, const Clock& clock) {
  // Brings zero and negative requests up to 1, which gather_candidates depends on.
  daily_limit = std::clamp(daily_limit, 1, MAX_DAILY_FILES);
  std::vector<Candidate> candidates = gather_candidates(target, daily_limit);
  // Needs the full candidate list, and must be finished before the loop below sanitises the first
  // document.
  Redaction redaction = source_identifiers(target, candidates);

  std::vector<Member> content;
  std::vector<std::string> skipped;
  std::uintmax_t total = 0;
  for (const Candidate& candidate : candidates) {
    if (candidate.role && content.size() >= MAX_CONTENT_FILES) {
      skipped.push_back(candidate.member);
      continue;
    }
    std::optional<Json> value = candidate.refused ? std::nullopt : load_source(candidate.source);
    if (!value) {
      skipped.push_back(candidate.local);
      continue;
    }
    std::string bytes = package_json_text(sanitize(*value, redaction));
    // Reindented records can outgrow the limits a reader enforces; such a member
    // would make the whole package unreadable.
    if (bytes.size() > MAX_FILE_BYTES ||
        total + bytes.size() > MAX_PACKAGE_BYTES - kManifestReserve) {
      skipped.push_back(candidate.local);
      continue;
    }
    total += bytes.size();
    content.push_back({candidate.member, std::move(bytes)});
  }
  if (content.empty()) refuse(kEmptyScope);

  std::vector<std::string> names;
  // Names are copied here because the members themselves are moved into the archive list further
  // down.
  for (const Member& member : content) names.push_back(member.name);
  std::sort(names.begin(), names.end());
  Json counts = Json::object();
  for (const RoleFileLimit& entry : ROLE_FILE_LIMITS) {
    std::string prefix = "experience/" + std::string(entry.role) + "/";
    // Counts members that made it into the package, not files found on disk; a role with none is
    // listed with 0.
    counts[std::string(entry.role)] =
        std::count_if(names.begin(), names.end(),
                      [&](const std::string& name) { return name.starts_with(prefix); });
  }
  if (skipped.size() > MAX_SKIPPED_LISTED) skipped.resize(MAX_SKIPPED_LISTED);

  Json manifest = Json::object();
  manifest["format"] = kFormat;
  // Version 2 is what lets ensure_compatible fall back to matching by symbol_family.
  manifest["schema_version"] = 2;
  manifest["content_version"] = kContentVersion;
  manifest["created_at_utc"] = iso_utc(clock.now());
  manifest["package_id"] = random_uuid_hex();
  manifest["app_version"] = app_version;
  manifest["mode"] = target.mode;
  manifest["venue"] = target.venue;
  manifest["strategy"] = target.strategy;
  manifest["symbol_key"] = to_lower(target.symbol_key);
  manifest["symbol_family"] = base_asset(target.symbol_key);
  manifest["profile"] = target.profile;
  manifest["profile_label"] = profile_label(target.profile);
  manifest["source_account_redacted"] = true;
  manifest["content"] = names;
  manifest["skipped_files"] = skipped;
  manifest["role_file_counts"] = counts;
  manifest["usage_rule"] = kUsageRule;

  std::string manifest_bytes = package_json_text(manifest);
  Json hashes = Json::object();
  // Hashed before manifest_bytes is moved away below. The manifest cannot list its own digest, so
  // it goes into hashes.json, which has no digest itself.
  hashes["manifest.json"] = sha256_hex(manifest_bytes);
  for (const Member& member : content) hashes[member.name] = sha256_hex(member.bytes);

  std::vector<Member> members;
  members.push_back({"manifest.json", std::move(manifest_bytes)});
  members.push_back({"hashes.json", package_json_text(hashes)});
  for (Member& member : content) members.push_back(std::move(member));

  fs::path temporary = destination;
  // The temporary file sits beside the destination, so the rename stays on one file system and a
  // failed write leaves an existing package untouched.
  temporary += ".tmp";
  try {
    if (destination.has_parent_path()) make_dirs(destination.parent_path());
    write_archive(temporary, members);
    fs::rename(temporary, destination);
  } catch (...) {
    std::error_code ec;
    // The error_code overload does not throw, so the original exception is the one that reaches
    // the caller.
    fs::remove(temporary, ec);
    throw;
  }
  return manifest;
}

// ---- inspection ---------------------------------------------------------------------------

InspectedPackage inspect_experience(const fs::path& package) {
  std::error_code ec;
  if (!fs::is_regular_file(package, ec)) refuse(kMissingOrLarge);
  auto size = fs::file_size(package, ec);
  if (ec || size > MAX_PACKAGE_BYTES) refuse(kMissingOrLarge);

  // Opened without the consistency check first, so that duplicate names reach
  // their own message instead of a generic open failure.
  Archive archive = open_archive(package, 0);
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) refuse(kNotZip);
  if (static_cast<std::uint64_t>(count) > MAX_FILES) refuse(kTooManyFiles);

  std::vector<Entry> entries;
  std::set<std::string> names;
  std::uintmax_t declared = 0;
  bool duplicate = false;
  for (zip_int64_t i = 0; i < count; ++i) {
    entries.push_back(read_entry(archive.get(), static_cast<zip_uint64_t>(i)));
    // The flag is accumulated and acted on after the loop, together with the declared total.
    duplicate = duplicate || !names.insert(entries.back().name).second;
    declared += entries.back().size;
  }
  if (duplicate || declared > MAX_PACKAGE_BYTES) refuse(kDuplicateOrLarge);
  if (!names.count("manifest.json") || !names.count("hashes.json")) refuse(kNoManifest);
  for (const Entry& entry : entries) {
    if (absolute_or_escaping(entry.name) || entry.directory || entry.symlink ||
        entry.size > MAX_FILE_BYTES) {
      refuse(kUnsafeMember);
    }
    if (!whitelisted_member(entry.name)) refuse("经验包包含非白名单文件：" + entry.name);
  }
  // The second open asks libzip to compare local headers with the central directory. It is the
  // same file, so the indexes in entries apply to this handle too.
  Archive checked = open_archive(package, ZIP_CHECKCONS);

  std::vector<std::string> bytes;
  std::uintmax_t total = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    bytes.push_back(read_member(checked.get(), i, total));
  }
  std::optional<Json> manifest, hashes;
  std::string manifest_bytes;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].name == "manifest.json") {
      manifest = parse_utf8_json(bytes[i]);
      manifest_bytes = bytes[i];
      if (!manifest) refuse(kBadManifest);
    } else if (entries[i].name == "hashes.json") {
      hashes = parse_utf8_json(bytes[i]);
      if (!hashes) refuse(kBadManifest);
    }
  }

  // Both optionals are filled by now: the name check above guarantees the two files exist, and a
  // parse failure has already been refused.
  const Json& head = *manifest;
  const Json& version = field(head, "schema_version");
  bool version_ok = version.is_number_integer() && (version == 1 || version == 2);
  if (!head.is_object() || !field(head, "format").is_string() || field(head, "format") != kFormat ||
      !version_ok) {
    refuse(kUnsupported);
  }
  const Json& mode = field(head, "mode");
  const Json& profile = field(head, "profile");
  if (!mode.is_string() || !find_mode(mode.get<std::string>()) || !profile.is_string() ||
      !known_profile(profile.get<std::string>())) {
    refuse(kBadModeProfile);
  }

  std::set<std::string> content_names;
  for (const std::string& name : names) {
    if (name != "manifest.json" && name != "hashes.json") content_names.insert(name);
  }
  const Json& listed = field(head, "content");
  std::set<std::string> listed_names;
  bool listed_ok = listed.is_array();
  if (listed_ok) {
    for (const Json& name : listed) {
      if (!name.is_string()) {
        listed_ok = false;
        break;
      }
      listed_names.insert(name.get<std::string>());
    }
  }
  // Compared as sets, so order and repeats in the manifest list do not matter, but a member
  // missing on either side is refused.
  if (!listed_ok || listed_names != content_names) refuse(kContentMismatch);

  const Json& digests = *hashes;
  if (!digests.is_object() || field(digests, "manifest.json") != sha256_hex(manifest_bytes)) {
    refuse(kManifestDigest);
  }

  InspectedPackage result{*manifest, {}};
  // Walks the archive's members, so extra entries in hashes.json that name no member are ignored.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& name = entries[i].name;
    if (name == "manifest.json" || name == "hashes.json") continue;
    if (field(digests, name) != sha256_hex(bytes[i])) {
      refuse("经验文件SHA256校验失败：" + name);
    }
    std::optional<Json> value = parse_utf8_json(bytes[i]);
    if (!value) refuse("经验文件JSON格式错误：" + name);
    // Content must be an object or an array at the top; a bare string or number is refused even
    // with a matching digest.
    if (!value->is_object() && !value->is_array()) refuse("经验文件顶层结构错误：" + name);
    result.content.emplace(name, std::move(*value));
  }
  return result;
}

// ---- compatibility ------------------------------------------------------------------------

void ensure_compatible(const Json& manifest, const ExperienceTarget& target) {
  std::array<std::string, 5> package{
      text_field(manifest, "mode"), text_field(manifest, "venue"), text_field(manifest, "strategy"),
      to_lower(text_field(manifest, "symbol_key")), text_field(manifest, "profile")};
  std::array<std::string, 5> wanted = target.identity();
  if (package == wanted) return;
  const Json& version = field(manifest, "schema_version");
  bool same_family =
      version.is_number_integer() && version == 2 &&
      to_upper(text_field(manifest, "symbol_family")) == to_upper(base_asset(target.symbol_key));
  // Index 3, the symbol key, is left out on purpose: with schema 2, symbols that share a base
  // asset are accepted as long as mode, venue, strategy and profile agree.
  if (same_family && package[0] == wanted[0] && package[1] == wanted[1] &&
      package[2] == wanted[2] && package[4] == wanted[4]) {
    return;
  }
  refuse(fmt::format("经验包与目标范围不一致，已拒绝导入。\n经验包：{} / {} / {}\n当前目标：{}",
                     mode_label(package[0]), to_upper(text_field(manifest, "symbol_key")),
                     profile_label(package[4]), target.display()));
}

}  // namespace qv::foundation
