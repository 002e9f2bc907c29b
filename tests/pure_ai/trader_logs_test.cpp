#include "pure_ai/trader_logs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>
#include <optional>
#include <functional>
#include <cmath>
#include <fcntl.h>
#include <thread>

#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include "foundation/atomic_file.h"
#include "foundation/clock.h"
#include "foundation/errors.h"
#include "foundation/json.h"
#include "foundation/maintenance.h"
#include "support/temp_dir.h"

namespace qv::pure_ai {
namespace {
namespace fs = std::filesystem;
using qv::testing::TempDir;
using qv::testing::write_text;

double beijing(int y, unsigned m, unsigned d, int hour, int minute = 0, double second = 0) {
  const auto day = std::chrono::sys_days{std::chrono::year{y} / m / d};
  return static_cast<double>(day.time_since_epoch().count()) * 86400.0 + hour * 3600.0 +
         minute * 60.0 + second - foundation::kBeijingOffsetSeconds;
}

void set_mtime(const fs::path& path, double epoch) {
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(epoch);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

TEST(RoleLog, RecordStartsWithBeijingTimeAndKeepsPayloadOrder) {
  TempDir dir;
  fs::create_directories(dir / "ai1");
  const double now = beijing(2026, 3, 10, 14, 5, 9.5);
  const fs::path path = write_role_log(dir.path(), "ai1", Json{{"input", 1}, {"output", 2}}, now);
  EXPECT_EQ(path.filename(), "20260310_140509_500000.txt");
  const Json record = foundation::read_json_file(path);
  EXPECT_EQ(record.dump(), R"({"time_beijing":"2026-03-10T14:05:09.500000+08:00","input":1,"output":2})");
  EXPECT_THROW(write_role_log(dir.path(), "../x", Json::object(), now), foundation::ValueError);
}

TEST(RoleLog, RecentSkipsUnreadableFilesOldestFirst) {
  TempDir dir;
  const fs::path folder = dir / "orders";
  for (int i = 0; i < 15; ++i) {
    const fs::path file = folder / ("20260310_1200" + std::to_string(10 + i) + "_000000.txt");
    write_text(file, i == 14 ? "{broken" : "{\"n\": " + std::to_string(i) + "}");
    set_mtime(file, 1773115000 + i);
  }
  write_text(folder / "sub" / "x.txt", "{}");
  const auto records = recent_records(folder, 12);
  ASSERT_EQ(records.size(), 11u);
  EXPECT_EQ(records.front().at("n"), 3);
  EXPECT_EQ(records.back().at("n"), 13);
  EXPECT_TRUE(recent_records(dir / "absent", 5).empty());
}

// The newest records as a fresh listing of the folder gives them: by
// modification time, then name, newest first; returned oldest first.
std::vector<Json> freshly_listed(const fs::path& folder, std::size_t limit) {
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.path().extension() == ".txt") files.emplace_back(entry.last_write_time(), entry.path());
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second > b.second;
  });
  if (files.size() > limit) files.resize(limit);
  std::vector<Json> out;
  for (auto it = files.rbegin(); it != files.rend(); ++it) out.push_back(foundation::read_json_file(it->second));
  return out;
}

// A folder of many records is listed once: once the role-log writer changed
// it, the kernel's reports bring a change by anyone else too. Every answer
// equals a fresh listing.
TEST(RoleLog, RecentRecordsListAFolderTheyWriteOnce) {
  TempDir dir;
  const fs::path folder = dir / "orders";
  const double base = 1773115000;
  for (int i = 0; i < 400; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "20260310_1100%02d_%06d.txt", i % 60, i);
    write_text(folder / name, "{\"n\": " + std::to_string(i) + "}");
    set_mtime(folder / name, base + (i * 7) % 400);  // modification order differs from name order
  }
  int settles = 0;
  // The folder's last change lies in the past, as between two passes of the loop.
  auto settle = [&] { set_mtime(folder, std::time(nullptr) - 100 + ++settles); };
  spdlog::logger quiet("quiet", std::make_shared<spdlog::sinks::null_sink_mt>());
  auto own = [&](int n) { write_role_log(dir.path(), "orders", Json{{"n", n}}, base + 500 + n); };
  struct Step {
    const char* name;
    std::function<void()> change;
    bool listed;
  };
  const Step steps[] = {
      {"first read", [] {}, true},
      {"unchanged", [] {}, false},
      {"own records", [&] { own(1); own(2); }, false},
      {"a record of someone else", [&] { write_text(folder / "20260310_120000_000000.txt", R"({"n": -1})"); settle(); },
       false},
      {"own record again", [&] { own(3); }, false},
      {"a removal", [&] { fs::remove(folder / "20260310_110001_000001.txt"); settle(); }, false},
      {"the pruner's removals", [&] {
         // A week past the retention: the files whose time lies before base + 5 go.
         foundation::ManualClock clock(base + 14 * 86400.0 + 5.0);
         foundation::prune_files(folder, 14, 1000, quiet, clock);
         ASSERT_FALSE(fs::exists(folder / "20260310_110000_000000.txt"));
       }, false},
      {"a re-dated file", [&] {
         fs::remove(folder / "20260310_110002_000002.txt");
         write_text(folder / "20260310_110002_000002.txt", R"({"n": -2})");
         set_mtime(folder / "20260310_110002_000002.txt", base + 200);
         settle();
       }, false},
  };
  settle();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const std::size_t before = record_folder_listings();
    for (std::size_t limit : {30, 1000}) {
      EXPECT_EQ(recent_records(folder, limit), freshly_listed(folder, limit));
    }
    EXPECT_EQ(record_folder_listings() - before, step.listed ? 1u : 0u);
  }
}

// A change the folder's stamp does not show (within one tick of the file
// system's clock after our own record) is seen once that stamp is a second old.
TEST(RoleLog, RecentRecordsSeeAChangeHiddenBehindTheirOwnRecord) {
  TempDir dir;
  const fs::path folder = dir / "orders";
  for (int i = 0; i < 5; ++i) write_text(folder / ("20260310_1100" + std::to_string(10 + i) + "_000000.txt"), "{}");
  set_mtime(folder, std::time(nullptr) - 100);
  ASSERT_EQ(recent_records(folder, 100).size(), 5u);
  write_role_log(dir.path(), "orders", Json{{"n", 1}}, beijing(2026, 3, 10, 12));
  const auto own = file_stamp(folder);
  ASSERT_TRUE(own);
  write_text(folder / "20260310_130000_000000.txt", R"({"n": 2})");
  // The folder shows the stamp our record left.
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(own->modified_ns / 1000000000LL);
  times[0].tv_nsec = static_cast<long>(own->modified_ns % 1000000000LL);
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
  if (!(file_stamp(folder) == own)) GTEST_SKIP() << "this file system's folder size shows every file added";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (recent_records(folder, 100).size() != 7u && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(recent_records(folder, 100), freshly_listed(folder, 100));
}

TEST(RoleLog, TradingDayRunsFromSixToSix) {
  TempDir dir;
  const fs::path folder = dir / "ai3";
  auto put = [&](const std::string& name, const std::string& time) {
    write_text(folder / name, "{\"time_beijing\": \"" + time + "\", \"kind\": \"rolling\"}");
  };
  put("20250107_055900_000000.txt", "2025-01-07T05:59:00+08:00");
  put("20250107_060000_000000.txt", "2025-01-07T06:00:00+08:00");
  put("20250106_060000_000000.txt", "2025-01-06T06:00:00+08:00");
  put("20250106_055959_000000.txt", "2025-01-06T05:59:59");  // no offset: Beijing
  const auto day6 = day_records(folder, "2025-01-06");
  ASSERT_EQ(day6.size(), 2u);
  EXPECT_EQ(day6[0].at("time_beijing"), "2025-01-06T06:00:00+08:00");
  EXPECT_EQ(day6[1].at("time_beijing"), "2025-01-07T05:59:00+08:00");
  ASSERT_EQ(day_records(folder, "2025-01-07").size(), 1u);
  for (int i = 0; i < 90; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "20250108_100000_%06d.txt", i);
    put(name, "2025-01-08T10:00:00+08:00");
  }
  EXPECT_EQ(day_records(folder, "2025-01-08").size(), 80u);
}

TEST(RoleLog, CompactFormKeepsOnlyTheReviewKeys) {
  const Json record = {
      {"time_beijing", "2026-03-10T14:05:09+08:00"},
      {"event", "entry_submitted"},
      {"trade_id", "abc"},
      {"output", {{"reason", std::string(1500, 'r')}, {"raw", 1}, {"action", "PLAN_LONG"}}},
      {"plan", {{"thesis", std::string(1000, 't')}, {"confidence", 80}, {"extra", true}}},
      {"ack", {{"success", true}, {"retcode", 10009}, {"id", "x"}}},
      {"input", {{"market", Json::object()}, {"mt5_market", {{"symbol", "XAUUSD"}, {"bid", 2650.1}}}}}};
  const Json c = compact_review_record(record);
  EXPECT_FALSE(c.contains("trade_id"));
  EXPECT_EQ(c.at("output").dump().find("raw"), std::string::npos);
  EXPECT_EQ(c.at("output").at("reason").get<std::string>().size(), 1200u);
  EXPECT_EQ(c.at("output").begin().key(), "action") << "kept in the fixed order";
  EXPECT_EQ(c.at("plan").at("thesis").get<std::string>().size(), 900u);
  EXPECT_FALSE(c.at("plan").contains("extra"));
  EXPECT_EQ(c.at("ack").dump(), R"({"success":true,"retcode":10009})");
  EXPECT_EQ(c.at("market_snapshot").dump(),
            R"({"source":null,"symbol":"XAUUSD","bid":2650.1,"ask":null,"latest_bar_age_seconds":null})");
  EXPECT_EQ(compact_review_record(Json::array()), Json::object());
}

// The index reads a file again exactly when it changed, forgets removed files
// and never keeps a file it could not make sense of.
TEST(FolderIndex, ReadsOnlyNewOrChangedFiles) {
  TempDir dir;
  const fs::path folder = dir / "lifecycle";
  write_text(folder / "a.json", R"({"n": 1})");
  write_text(folder / "b.json", R"({"n": 2})");
  write_text(folder / "bad.json", "{broken");
  write_text(folder / "c.txt", R"({"n": 9})");
  write_text(folder / ".json", R"({"n": 9})");
  FolderIndex<int> index;
  int reads = 0;
  auto scan = [&](const fs::path& where) {
    std::multiset<int> seen;
    index.scan(
        where, ".json",
        [&](const std::string& bytes) -> std::optional<int> {
          ++reads;
          try {
            return foundation::parse_json(bytes).at("n").get<int>();
          } catch (const std::exception&) {
            return std::nullopt;
          }
        },
        [&](int n) { seen.insert(n); });
    return seen;
  };
  struct Step {
    const char* name;
    std::function<void()> change;
    std::multiset<int> seen;
    int reads;  // files read by this scan
  };
  const Step steps[] = {
      {"first scan reads every file", [] {}, {1, 2}, 3},
      {"unchanged: only the unreadable one again", [] {}, {1, 2}, 1},
      {"replaced through a rename", [&] { foundation::write_json_atomic(folder / "a.json", Json{{"n", 10}}); },
       {10, 2}, 2},
      {"rewritten in place", [&] { write_text(folder / "b.json", R"({"n": 200})"); }, {10, 200}, 2},
      {"removed", [&] { fs::remove(folder / "b.json"); }, {10}, 1},
      {"mended", [&] { write_text(folder / "bad.json", R"({"n": 3})"); }, {10, 3}, 1},
      {"nothing left to read", [] {}, {10, 3}, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    reads = 0;
    EXPECT_EQ(scan(folder), step.seen);
    EXPECT_EQ(reads, step.reads);
  }
  // Another folder starts afresh; a missing one lists nothing.
  write_text(dir / "other" / "x.json", R"({"n": 5})");
  reads = 0;
  EXPECT_EQ(scan(dir / "other"), std::multiset<int>{5});
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(scan(dir / "absent").empty());
  reads = 0;
  EXPECT_EQ(scan(folder), (std::multiset<int>{10, 3}));
  EXPECT_EQ(reads, 2);
  // Names before the bound are neither read nor visited, and forgotten.
  std::multiset<int> from_b;
  auto read_n = [&](const std::string& bytes) -> std::optional<int> {
    ++reads;
    return foundation::parse_json(bytes).at("n").get<int>();
  };
  reads = 0;
  index.scan(folder, ".json", read_n, [&](int n) { from_b.insert(n); }, "b");
  EXPECT_EQ(from_b, std::multiset<int>{3});
  EXPECT_EQ(reads, 0);
  reads = 0;
  EXPECT_EQ(scan(folder), (std::multiset<int>{10, 3}));
  EXPECT_EQ(reads, 1) << "the file before the bound was forgotten";
}

// A folder whose last change lies in the past is listed again only once a file
// was added, renamed or removed; the kept summaries stand for it meanwhile.
TEST(FolderIndex, ListsASettledFolderAgainOnlyAfterItChanged) {
  TempDir dir;
  const fs::path folder = dir / "orders";
  for (int i = 0; i < 300; ++i) write_text(folder / (std::to_string(i) + ".txt"), std::to_string(i));
  int settles = 0;
  auto settle = [&] { set_mtime(folder, std::time(nullptr) - 100 + ++settles); };
  FolderIndex<int> index;
  auto scan = [&] {
    long long sum = 0;
    int files = 0;
    index.scan(
        folder, ".txt", [](const std::string& bytes) -> std::optional<int> { return std::stoi(bytes); },
        [&](int n) {
          sum += n;
          ++files;
        });
    return std::make_pair(files, sum);
  };
  struct Step {
    const char* name;
    std::function<void()> change;
    int files;
    long long sum;
    std::size_t listings;  // by this scan
  };
  const Step steps[] = {
      {"first scan", [] {}, 300, 44850, 1},
      {"unchanged", [] {}, 300, 44850, 0},
      {"a new file", [&] { write_text(folder / "1000.txt", "1000"); settle(); }, 301, 45850, 1},
      {"unchanged again", [] {}, 301, 45850, 0},
      {"replaced through a rename", [&] { foundation::write_file_atomic(folder / "0.txt", "7"); settle(); }, 301,
       45857, 1},
      {"a removal", [&] { fs::remove(folder / "1000.txt"); settle(); }, 300, 44857, 1},
  };
  settle();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const std::size_t before = index.listings();
    EXPECT_EQ(scan(), std::make_pair(step.files, step.sum));
    EXPECT_EQ(index.listings() - before, step.listings);
  }
}

// A folder whose stamp is young is followed by the kernel's reports instead of
// being listed on every scan until its stamp settles; whatever someone else
// adds, rewrites in place or removes meanwhile is still seen, and read again.
TEST(FolderIndex, AYoungFolderIsFollowedAndStillSeesEveryChange) {
  // The keeper's clock stands still, so the folder's stamp stays young.
  foundation::ManualClock clock(static_cast<double>(std::time(nullptr)));
  foundation::set_folder_listings_test_options({&clock, true});
  TempDir dir;
  const fs::path folder = dir / "orders";
  for (int i = 0; i < 5; ++i) write_text(folder / (std::to_string(i) + ".txt"), std::to_string(i));
  FolderIndex<int> index;
  int reads = 0;
  auto scan = [&] {
    long long sum = 0;
    index.scan(
        folder, ".txt",
        [&](const std::string& bytes) -> std::optional<int> {
          ++reads;
          return std::stoi(bytes);
        },
        [&](int n) { sum += n; });
    return sum;
  };
  struct Step {
    const char* name;
    std::function<void()> change;
    long long sum;
    int reads;
    std::size_t listings;
  };
  const Step steps[] = {
      {"first scan", [] {}, 10, 5, 1},
      {"unchanged and young", [] {}, 10, 0, 0},
      {"a new file of someone else", [&] { write_text(folder / "7.txt", "7"); }, 17, 1, 0},
      {"rewritten in place", [&] { write_text(folder / "7.txt", "70"); }, 80, 1, 0},
      {"removed", [&] { fs::remove(folder / "0.txt"); }, 80, 0, 0},
      {"our record", [&] { foundation::write_record_file(folder, "9", "9"); }, 89, 1, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    reads = 0;
    const std::size_t before = index.listings();
    EXPECT_EQ(scan(), step.sum);
    EXPECT_EQ(reads, step.reads);
    EXPECT_EQ(index.listings() - before, step.listings);
  }
  foundation::set_folder_listings_test_options({});
}

}  // namespace
}  // namespace qv::pure_ai
