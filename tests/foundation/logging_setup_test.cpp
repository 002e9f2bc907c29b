/*
 * Exercises configure_logging against real files in a temporary folder, covering the line format,
 * lookup by name, rotation, appending, concurrent writers and a folder that cannot be made. A
 * typical test configures the logger, writes through it, then reads the files back while the
 * logger is still open, so a line must have reached the file by the time its log call returns.
 * Because the logger is shared by the whole process, a test's folder and limits hold only if no
 * earlier test in that process configured it.
 */
#include "foundation/logging_setup.h"

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "foundation/errors.h"
#include "support/temp_dir.h"

namespace qv::foundation {
namespace {

namespace fs = std::filesystem;
using qv::testing::read_text;
using qv::testing::TempDir;
using qv::testing::write_text;

// Text after the last newline fails the calling test but is not returned, so the result holds
// finished lines only; an empty file gives an empty vector.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::string text = read_text(path), line;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  EXPECT_TRUE(line.empty()) << "a partial line in " << path;
  return lines;
}

// The logger is one per process, as in the program; each test runs in its own process.
TEST(Logging, LineFormAndSecondCall) {
  TempDir dir;
  auto logger = configure_logging(dir.path(), 0, 3);
  EXPECT_EQ(logger->name(), "pelloravine");
  logger->info("Started {}", 1);
  logger->warn("Careful");
  logger->error("Broken");
  logger->debug("never written");
  // A second call must hand back the same logger without adding another output: "Once" would then
  // appear twice and the count of 4 below would be 5.
  auto again = configure_logging(dir.path(), 0, 3);
  EXPECT_EQ(again, logger);
  again->info("Once");

  auto lines = lines_of(dir / "logs/pelloravine.log");
  ASSERT_EQ(lines.size(), 4u);
  const std::regex form(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (INFO|WARNING|ERROR) .*)");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, form)) << line;
  EXPECT_TRUE(lines[0].ends_with(" INFO Started 1"));
  EXPECT_TRUE(lines[1].ends_with(" WARNING Careful"));
  EXPECT_TRUE(lines[2].ends_with(" ERROR Broken"));
  EXPECT_TRUE(lines[3].ends_with(" INFO Once"));
}

// Modules find the logger by its name (or as spdlog's default) instead of being
// handed it; their lines belong in the same file.
TEST(Logging, ModulesFindTheLoggerByName) {
  TempDir dir;
  auto logger = configure_logging(dir.path(), 0, 3);
  auto named = spdlog::get("pelloravine");
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(named, logger);
  EXPECT_EQ(spdlog::default_logger(), logger);
  named->info("from the knowledge base");
  spdlog::warn("from a module without a logger");
  auto lines = lines_of(dir / "logs/pelloravine.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" INFO from the knowledge base"));
  EXPECT_TRUE(lines[1].ends_with(" WARNING from a module without a logger"));
}

TEST(Logging, RotatesBeforeALineWouldReachTheLimit) {
  TempDir dir;
  // Every line is 24 (stamp) + 5 ("INFO ") + 10 + 1 = 40 bytes.
  const long long limit = 120;
  auto logger = configure_logging(dir.path(), limit, 3);
  // Fourteen messages fill seven files of two. The current file ends with 12 and 13, ".1" has 10
  // and 11, ".2" has 8 and 9, ".3" has 6 and 7, and 00 to 05 are dropped. The two-digit padding
  // keeps every line at 40 bytes.
  for (int i = 0; i < 14; ++i) logger->info("message_{:02d}", i);

  const fs::path log = dir / "logs/pelloravine.log";
  // Two lines make 80 bytes; a third would reach 120, so each file holds two.
  for (const fs::path& p : {log, fs::path(log.string() + ".1"), fs::path(log.string() + ".2"),
                            fs::path(log.string() + ".3")}) {
    ASSERT_TRUE(fs::exists(p)) << p;
    EXPECT_EQ(fs::file_size(p), 80u) << p;
  }
  EXPECT_FALSE(fs::exists(log.string() + ".4"));
  EXPECT_TRUE(lines_of(log)[1].ends_with("message_13"));
  EXPECT_TRUE(lines_of(log.string() + ".1")[1].ends_with("message_11"));
  EXPECT_TRUE(lines_of(log.string() + ".3")[0].ends_with("message_06"));
}

TEST(Logging, ZeroLimitNeverRotatesAndExistingFileIsAppended) {
  TempDir dir;
  // The old 501-byte line must survive, giving 1 + 50 = 51 lines.
  write_text(dir / "logs/pelloravine.log", std::string(500, 'x') + "\n");
  auto logger = configure_logging(dir.path(), 0, 3);
  for (int i = 0; i < 50; ++i) logger->info("line {}", i);
  EXPECT_FALSE(fs::exists(dir / "logs/pelloravine.log.1"));
  EXPECT_EQ(lines_of(dir / "logs/pelloravine.log").size(), 51u);
}

TEST(Logging, LinesFromManyThreadsStayWhole) {
  TempDir dir;
  // 800 lines of 76 to 78 bytes come to about 60 kB, so 4096 bytes forces many rotations while the
  // threads write. Most lines are rotated away, which is why only form and size are checked, not
  // the count.
  auto logger = configure_logging(dir.path(), 4096, 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is copied because the loop changes t while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        logger->info("thread {} line {} {}", t, i, std::string(30, 'z'));
    });
  }
  for (auto& t : threads) t.join();
  const std::regex form(R"(\S+ \S+ INFO thread \d line \d+ z{30})");
  for (const char* name : {"pelloravine.log", "pelloravine.log.1", "pelloravine.log.2"}) {
    for (const auto& line : lines_of(dir / "logs" / name)) {
      EXPECT_TRUE(std::regex_match(line, form)) << line;
    }
    EXPECT_LT(fs::file_size(dir / "logs" / name), 4096u);
  }
}

TEST(Logging, UnwritableFolderFails) {
  TempDir dir;
  // A plain file in the folder's place blocks its creation even for root, whom permission bits
  // would not stop.
  write_text(dir / "logs", "a file where the folder belongs");
  EXPECT_THROW(configure_logging(dir.path(), 0, 3), OsError);
}

}  // namespace
}  // namespace qv::foundation
