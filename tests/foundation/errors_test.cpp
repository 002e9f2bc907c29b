/*
 * Checks how OsError sorts an errno into not-found, permission and timeout, and that refusals can
 * be caught as their base class while type_name() still names the thrown type.
 */
#include "foundation/errors.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace qv::foundation {
namespace {

TEST(Errors, KindsFollowErrno) {
  struct Case {
    int err;
    bool not_found, permission, timed_out;
  };
  // EACCES and EPERM both count as permission. EIO sets none of the three flags, so a plain I/O
  // error must not pass for any of them.
  for (const Case& c : {Case{ENOENT, true, false, false}, Case{EACCES, false, true, false},
                        Case{EPERM, false, true, false}, Case{ETIMEDOUT, false, false, true},
                        Case{EIO, false, false, false}}) {
    OsError e("x", c.err);
    EXPECT_EQ(e.not_found(), c.not_found) << c.err;
    EXPECT_EQ(e.permission_denied(), c.permission) << c.err;
    EXPECT_EQ(e.timed_out(), c.timed_out) << c.err;
  }
  EXPECT_TRUE(TimeoutError("late").timed_out());
}

TEST(Errors, RefusalsAreValueErrors) {
  try {
    throw PlanValidationError("计划无效");
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "计划无效");
    EXPECT_STREQ(e.type_name(), "PlanValidationError");
  }
  try {
    throw SecretStoreError("sealed", 0);
  } catch (const OsError& e) {
    EXPECT_STREQ(e.type_name(), "SecretStoreError");
  }
}

}  // namespace
}  // namespace qv::foundation
