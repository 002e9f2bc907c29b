/*
 * Builds scope folders on disk with fixed contents and fixed modification times, and reads and
 * writes ZIP archives for the package tests. Each public scope maker resolves its paths and target
 * through make_scope, then fills the folders with the shared writers for runtime, AI3 and role
 * records. Times are offsets from one base: runtime files at 0, AI3 files up to 12, closed trades
 * from 100, and role logs from 200 on a counter that rises with each file. That makes the order by
 * age independent of how fast the files are written.
 */
#include "support/experience_fixtures.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <zip.h>

#include "foundation/atomic_file.h"
#include "support/temp_dir.h"

namespace qv::testing {

namespace fs = std::filesystem;
using foundation::ExperienceTarget;
using foundation::ScopePaths;

namespace {

// 2026-03-10 04:05:09 UTC; every fixture file is stamped after it.
constexpr double kBase = 1773115509.0;

// Sets access and modification time alike and drops a fraction of a second, so stamps must differ
// by whole seconds to be told apart. A failure throws, since a file with the current time would
// upset the order by age.
void set_mtime(const fs::path& path, double epoch) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(epoch);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    throw std::runtime_error("cannot stamp " + path.string());
  }
}

// Counts from zero: day(0) is 2026-03-01 and day(2) is 2026-03-03.
std::string day(int index) { return fmt::format("2026-03-{:02d}", 1 + index); }

// A role record as an engine logs it, with the account fields the export removes.
Json role_record(const std::string& role, int index, const ExperienceScope& scope) {
  Json account = {{"login", scope.login}, {"server", scope.server}, {"balance", 1000.0}};
  // The index sets the date, the minute and the action: 1 gives 2026-03-02T10:01:00+08:00 and
  // PLAN_LONG, while even values give WAIT. Identifiers and secrets sit at the top level and
  // inside nested objects, one of them under a capitalised key, so a filter that checks just the
  // top level or exact lower case would leave some behind.
  return Json{{"time", fmt::format("{}T10:{:02d}:00+08:00", day(index), index)},
              {"role", role},
              {"account", account},
              {"api_key", "sk-live-secret"},
              {"request", {{"Password", "hunter2"}, {"login_hint", "demo"}, {"step", index}}},
              {"broker_login", scope.login},
              {"answer",
               {{"action", index % 2 ? "PLAN_LONG" : "WAIT"},
                {"reason", fmt::format("{} lesson {}", role, index)}}}};
}

// Idle means no pending order, no open position and no safety lock, yet the last plan, AI answer
// and entry time remain as history. The next analysis is due 91 seconds after the file's own
// stamp.
void write_idle_trader_runtime(const fs::path& path) {
  write_json_at(path,
                Json{{"enabled", false},
                     {"mode", "IDLE"},
                     {"message", "空闲"},
                     {"next_analysis_at", 1773115600.0},
                     {"last_plan", {{"action", "PLAN_LONG"}}},
                     {"last_ai", {{"ai1", {{"summary", "old"}}}}},
                     {"last_ai_times", {{"ai1", "2026-03-10T12:00:00+08:00"}}},
                     {"pending", nullptr},
                     {"position_opened_at", nullptr},
                     {"safety_locked", false},
                     {"price_alert", nullptr},
                     {"scalp_trigger", nullptr},
                     {"entry_times", {1773115000.0}},
                     {"recent_pending_lifecycle", Json::array()},
                     {"last_filter_ai3_key", "2026-03-10:am"}},
                kBase);
}

// observation_until is infinite, a value standard JSON has no number for, so this record also
// exercises how the writer and readers treat it.
void write_idle_martingale_runtime(const fs::path& path) {
  write_json_at(path,
                Json{{"smart_enabled", false},
                     {"mode", "IDLE"},
                     {"martingale_plan", nullptr},
                     {"large_trend_probability", 0.4},
                     {"observation_until", std::numeric_limits<double>::infinity()},
                     {"last_ai", {{"ai2", {{"plan", "ladder"}}}}}},
                kBase);
}

// The folder and suffix are parameters because the layouts differ: a trader scope gets
// 2026-03-01.json, a martingale scope 2026-03-01_AI3_end_of_day_summary.json.
void write_ai3_files(const ExperienceScope& scope, const fs::path& daily_folder,
                     const std::string& daily_suffix) {
  const fs::path data = scope.paths.data_root();
  write_json_at(data / "latest_ai3.json",
                Json{{"grade", "B"}, {"summary", "保持确认纪律"}, {"login", scope.login}}, kBase);
  write_json_at(data / "ai3_topic_memory.json",
                Json{{"breakout_retest",
                      {{"topic_key", "breakout_retest"},
                       {"label", "突破回踩"},
                       {"days_mentioned", 3},
                       {"influence_weight", 0.3}}},
                     {"premature_short",
                      {{"topic_key", "premature_short"},
                       {"label", "过早做空"},
                       {"days_mentioned", 1},
                       {"influence_weight", 0.15}}}},
                kBase + 1);
  // Later trading days get later stamps, so the review of 2026-03-03 is the newest of the three.
  for (int i = 0; i < 3; ++i) {
    write_json_at(daily_folder / (day(i) + daily_suffix),
                  Json{{"trading_day", day(i)}, {"grade", "B"}, {"lessons", {"wait for M5 close"}}},
                  kBase + 10 + i);
  }
}

// Keep count at ten or below: the index fills a single digit of the time in the file name, so 1
// gives 010000 and 10 would make the field too long.
void write_lifecycle(const ExperienceScope& scope, int count) {
  for (int i = 0; i < count; ++i) {
    // Pads the number to 32 hex digits, so index 0 ends in abc0 and index 1 in abc1, and each
    // trade has its own id and file.
    std::string trade = fmt::format("{:032x}", 0xabc0 + i);
    write_json_at(scope.paths.log_root() / "lifecycle" /
                      fmt::format("20260310_0{}0000_000000_{}.json", i, trade),
                  Json{{"trade_id", trade},
                       {"side", "LONG"},
                       {"fill_price", 2650.5 + i},
                       {"realized_pnl", 12.5},
                       {"account_id", scope.login}},
                  kBase + 100 + i);
  }
}

// The folders are prepared before the target is taken, and the target comes from the same paths,
// so the two agree. For an exchange account, login holds the account id and server is empty.
ExperienceScope make_scope(const fs::path& root, const std::string& mode, const std::string& symbol,
                           const std::string& account, const std::string& profile,
                           const std::string& login, const std::string& server) {
  ScopePaths paths(root, mode, symbol, account, profile);
  paths.ensure();
  return ExperienceScope{paths, target_of(paths), login, server};
}

}  // namespace

// The stamp has to come after the write, because writing the file would set its time to now.
void write_json_at(const fs::path& path, const Json& value, double mtime_epoch) {
  foundation::write_json_atomic(path, value);
  set_mtime(path, mtime_epoch);
}

void write_text_at(const fs::path& path, const std::string& text, double mtime_epoch) {
  write_text(path, text);
  set_mtime(path, mtime_epoch);
}

// Loads each member whole, in archive order. The symlink flag is not read back and stays false, so
// a caller that rewrites a link must set it again.
std::vector<ZipMember> read_zip(const fs::path& path) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (archive == nullptr) throw std::runtime_error("cannot open " + path.string());
  std::vector<ZipMember> members;
  zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_index(archive, i, 0, &stat);
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    std::string bytes(stat.size, '\0');
    // The null check must come first, since zip_fread needs an open member. A short read counts as
    // a failure too, so a truncated member does not pass as a complete one.
    if (file == nullptr || zip_fread(file, bytes.data(), stat.size) != (zip_int64_t)stat.size) {
      zip_discard(archive);
      throw std::runtime_error("cannot read a member of " + path.string());
    }
    zip_fclose(file);
    members.push_back({stat.name, bytes});
  }
  // Nothing was changed, so the archive is released without writing it back.
  zip_discard(archive);
  return members;
}

// Replaces an archive that already exists at path. Names must be unique: libzip refuses a second
// member with the same name when no overwrite flag is given, and that ends in the "cannot add"
// exception.
void write_zip(const fs::path& path, const std::vector<ZipMember>& members) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) throw std::runtime_error("cannot create " + path.string());
  for (const ZipMember& member : members) {
    // The last argument of 0 means libzip neither copies nor frees the bytes. It reads them during
    // zip_close, so members must stay alive and unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, member.bytes.data(), member.bytes.size(), 0);
    zip_int64_t index = zip_file_add(archive, member.name.c_str(), source, 0);
    if (index < 0) {
      // The archive takes over the source only when the add succeeds; after a failure it must be
      // freed here.
      zip_source_free(source);
      zip_discard(archive);
      throw std::runtime_error("cannot add " + member.name);
    }
    if (member.symlink) {
      // ZIP keeps the Unix mode in the upper 16 bits of the external attributes: octal 120777, a
      // link with full permissions, becomes 0xA1FF0000. For such a member the bytes are the path
      // the link points to.
      zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
    }
  }
  // libzip does the actual writing here, so a full disk or an unwritable folder shows up at this
  // call rather than at the adds.
  if (zip_close(archive) != 0) throw std::runtime_error("cannot write " + path.string());
}

// The mode must be one that find_mode knows, as its result is used without a check. A mode without
// profiles is reported as "scalp", whatever profile the paths carry.
ExperienceTarget target_of(const ScopePaths& paths) {
  const foundation::ModeInfo* info = foundation::find_mode(paths.mode());
  ExperienceTarget target{paths.mode(),
                          std::string(info->venue),
                          std::string(info->strategy),
                          paths.symbol_key(),
                          info->profiled ? paths.profile() : "scalp",
                          paths.log_root(),
                          paths.data_root(),
                          paths.data_root().filename().string(),
                          std::nullopt};
  // Stays empty for modes without a journal; the martingale and hybrid makers dereference it, so
  // their modes must have one.
  if (info->journal) target.journal_root = paths.journal_root();
  return target;
}

// Role logs take offsets 200 to 214 and the focus file 215, which makes it the newest file in the
// scope.
ExperienceScope make_trader_scope(const fs::path& root, const std::string& login,
                                  const std::string& server, const std::string& profile,
                                  const std::string& symbol) {
  ExperienceScope scope = make_scope(
      root, "pure_mt5", symbol, foundation::mt5_account_key(login, server), profile, login, server);
  const fs::path data = scope.paths.data_root();
  const fs::path logs = scope.paths.log_root();
  write_idle_trader_runtime(data / "runtime.json");
  write_ai3_files(scope, logs / "ai3" / "daily", ".json");
  write_json_at(data / "active_trade_lifecycle.json", Json{{"trade_id", "open"}}, kBase);
  write_json_at(data / "pending_lifecycle_observations.json", Json::array(), kBase);
  write_text_at(scope.paths.curve_path(), "time,equity\n1773115509,1000.0\n", kBase);
  int stamp = 200;
  for (const char* role : {"ai1", "ai2", "ai3", "ai4", "orders"}) {
    for (int i = 0; i < 3; ++i) {
      // The name repeats the record's date and minute, so index 2 gives
      // 20260303_100200_000000.txt. The content is JSON despite the extension.
      write_json_at(logs / role / fmt::format("202603{:02d}_10{:02d}00_000000.txt", 1 + i, i),
                    role_record(role, i, scope), kBase + stamp++);
    }
  }
  // Written after the role logs but stamped 100 to 102, so these records still count as older.
  write_lifecycle(scope, 3);
  write_json_at(
      logs / "intraday_focus" / (day(2) + ".txt"),
      Json{{"trading_day", day(2)}, {"execution_symbol", symbol}, {"zones", Json::array()}},
      kBase + stamp++);
  return scope;
}

// Passes an empty profile. The mode is the caller's choice but must be one with a journal, because
// the journal path is dereferenced below.
ExperienceScope make_martingale_scope(const fs::path& root, const std::string& login,
                                      const std::string& server, const std::string& mode,
                                      const std::string& symbol) {
  ExperienceScope scope =
      make_scope(root, mode, symbol, foundation::mt5_account_key(login, server), "", login, server);
  const fs::path data = scope.paths.data_root();
  const fs::path logs = scope.paths.log_root();
  write_idle_martingale_runtime(data / "runtime_state.json");
  write_ai3_files(scope, logs / "ai3" / "end_of_day_summary", "_AI3_end_of_day_summary.json");
  int stamp = 200;
  for (const char* role : {"ai1", "ai2", "ai4"}) {
    for (int i = 0; i < 3; ++i) {
      write_json_at(logs / role / fmt::format("analysis_{}.json", i), role_record(role, i, scope),
                    kBase + stamp++);
    }
  }
  write_json_at(logs / "ai3" / "rolling_validation" / "rolling_1.json",
                Json{{"verdict", "ladder spacing too tight"}}, kBase + stamp++);
  // One JSON object per line, three of them complete. The fragment that follows has no closing
  // quote, brace or newline, so a reader should get three records and meet a fourth line that does
  // not parse.
  std::string journal;
  for (int i = 0; i < 3; ++i) {
    journal += Json{{"analysis", i}, {"login", login}, {"bias", "range"}}.dump() + "\n";
  }
  journal += "{\"analysis\": 3, \"bias\": \"ra";  // torn by a crash mid-write
  write_text_at(*scope.target.journal_root / (day(2) + ".jsonl"), journal, kBase + stamp++);
  return scope;
}

// The account id doubles as the login, so role_record puts it into the account object and
// broker_login, and the loop adds it once more as account_id. A sanitiser has to find it in all
// three places.
ExperienceScope make_exchange_scope(const fs::path& root, const std::string& account_id,
                                    const std::string& profile, const std::string& symbol) {
  ExperienceScope scope =
      make_scope(root, "exchange", symbol, foundation::exchange_account_key(account_id), profile,
                 account_id, "");
  const fs::path data = scope.paths.data_root();
  const fs::path logs = scope.paths.log_root();
  write_idle_trader_runtime(data / "runtime.json");
  write_ai3_files(scope, logs / "ai3" / "daily", ".json");
  int stamp = 200;
  for (const char* role : {"ai1", "ai2", "ai4", "orders"}) {
    for (int i = 0; i < 2; ++i) {
      Json record = role_record(role, i, scope);
      record["account_id"] = account_id;
      write_json_at(logs / role / fmt::format("202603{:02d}_10{:02d}00_000000.txt", 1 + i, i),
                    record, kBase + stamp++);
    }
  }
  return scope;
}

// The frequency takes the place of the profile in the paths. Both executors' runtime files share
// one data folder with the hybrid's own, which works because their names differ.
ExperienceScope make_hybrid_scope(const fs::path& root, const std::string& login,
                                  const std::string& server, const std::string& frequency,
                                  const std::string& symbol) {
  ExperienceScope scope = make_scope(
      root, "hybrid", symbol, foundation::mt5_account_key(login, server), frequency, login, server);
  const fs::path data = scope.paths.data_root();
  const fs::path logs = scope.paths.log_root();
  write_json_at(data / "hybrid_runtime.json", Json{{"last_filter_ai3_key", "2026-03-10:pm"}},
                kBase);
  write_idle_martingale_runtime(data / "runtime_state.json");
  write_idle_trader_runtime(data / "runtime.json");
  write_ai3_files(scope, logs / "ai3" / "daily", ".json");
  int stamp = 200;
  for (const char* role : {"ai1", "ai2", "ai3", "errors"}) {
    for (int i = 0; i < 2; ++i) {
      write_json_at(logs / role / fmt::format("cycle_{:04d}.json", i), role_record(role, i, scope),
                    kBase + stamp++);
    }
  }
  // Shares the lifecycle folder with the closed trades written next, whose names start with a
  // date, so they do not collide. At offset 208 it is newer than those trades, at 100 and 101.
  write_json_at(logs / "lifecycle" / "martingale_plan01.json",
                Json{{"schema_version", 1},
                     {"mode", "hybrid"},
                     {"strategy_origin", "hybrid"},
                     {"plan_id", "plan01"},
                     {"sides", Json::object()},
                     {"lifecycle_events", Json::array()}},
                kBase + stamp++);
  write_lifecycle(scope, 2);
  // A single complete line ending in a newline, in contrast to the torn journal of the martingale
  // scope. It takes the last offset, 209, and so is the newest file here.
  write_text_at(*scope.target.journal_root / (day(1) + ".jsonl"),
                Json{{"cycle", 1}, {"regime", "trend"}}.dump() + "\n", kBase + stamp++);
  return scope;
}

}  // namespace qv::testing
