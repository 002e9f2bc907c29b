/*
 * Exercises folder creation, removal and descriptor ownership on a real temporary folder,
 * comparing the errno carried by OsError, or the descriptor state the kernel reports, with what is
 * expected.
 */
#include "foundation/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "support/temp_dir.h"

namespace qv::foundation {
namespace {
namespace fs = std::filesystem;
using qv::testing::TempDir;
using qv::testing::write_text;

// Returns the errno of the OsError that the step throws, or 0 if it throws nothing; any other
// exception passes through.
int error_of(void (*step)(const fs::path&), const fs::path& path) {
  try {
    step(path);
  } catch (const OsError& e) {
    return e.error_number();
  }
  return 0;
}

TEST(Files, FoldersAndRemovalReportTheirErrno) {
  TempDir dir;
  make_dirs(dir / "a/b/c");
  make_dirs(dir / "a/b/c");  // already there
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));

  write_text(dir / "file", "x");
  EXPECT_EQ(error_of(make_dirs, dir / "file"), ENOTDIR);
  EXPECT_EQ(error_of(make_dirs, dir / "file/below"), ENOTDIR);

  EXPECT_TRUE(remove_if_present(dir / "file"));
  EXPECT_FALSE(remove_if_present(dir / "file"));
  // The lambda drops the bool result to fit the void function pointer.
  EXPECT_EQ(error_of([](const fs::path& p) { remove_if_present(p); }, dir / "a"), ENOTEMPTY);
  EXPECT_TRUE(fs::exists(dir / "a/b/c"));
}

TEST(Files, UniqueFdClosesOnceAndMovesOwnership) {
  TempDir dir;
  write_text(dir / "f", "x");
  int raw = -1;
  {
    UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    // The plain number outlives both owners, so the kernel can be asked about it after the block.
    raw = fd.get();
    UniqueFd moved(std::move(fd));
    EXPECT_FALSE(fd.valid());
    EXPECT_EQ(moved.get(), raw);
    EXPECT_EQ(::fcntl(raw, F_GETFD), FD_CLOEXEC);
  }
  // Nothing is opened in between, so the number cannot have been reused.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed with its last owner
  UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(fd.release_and_close(), 0);
  EXPECT_FALSE(fd.valid());
  EXPECT_EQ(fd.release_and_close(), 0);  // nothing left to close
}

}  // namespace
}  // namespace qv::foundation
