/*
 * Runs a host rotation against lambdas that return prepared attempts, so no request leaves the
 * process. An attempt carries a value, an exception or a resend flag, and run() decides from it
 * whether to finish, move to the next host or ask the same one again. The rotation keeps its
 * position between runs, which is why the checks read current() or index() afterwards.
 */
#include "venues/host_rotation.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qv::venues {
namespace {

using Attempt = HostRotation::Attempt;

Attempt fail(const std::string& why) {
  return {std::nullopt, std::make_exception_ptr(std::runtime_error(why))};
}

TEST(HostRotationTest, ARetryableFailureMovesOnPausesAndTheHostStays) {
  HostRotation hosts({"https://a/", "https://b", "https://c"});
  std::vector<std::string> asked;
  std::vector<int> pauses;
  Json value = hosts.run(
      2,
      [&](const std::string& base, int n) -> Attempt {
        asked.push_back(base);
        return n == 1 ? fail("502") : Attempt{Json("ok"), nullptr};
      },
      [&](int n) { pauses.push_back(n); });
  EXPECT_EQ(value, "ok");
  // The first host was given with a trailing slash and is handed to the callback without one.
  EXPECT_EQ(asked, (std::vector<std::string>{"https://a", "https://b"}));
  EXPECT_EQ(pauses, std::vector<int>{1});
  EXPECT_EQ(hosts.current(), "https://b") << "the next request starts on the host that answered";
}

TEST(HostRotationTest, TheLastRetryableFailureIsRaisedAndNoMoveFollowsIt) {
  HostRotation hosts({"https://a", "https://b", "https://c"});
  int calls = 0;
  try {
    hosts.run(2, [&](const std::string&, int n) {
      ++calls;
      return fail("fail " + std::to_string(n));
    });
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "fail 2");
  }
  EXPECT_EQ(calls, 2);
  // Two attempts make one move, from 0 to 1: attempt 2 is the last, so its failure does not move
  // on to index 2.
  EXPECT_EQ(hosts.index(), 1u);

  // A thrown failure ends the run where it stands.
  EXPECT_THROW(
      hosts.run(3, [](const std::string&, int) -> Attempt { throw std::logic_error("no"); }),
      std::logic_error);
  EXPECT_EQ(hosts.index(), 1u);
}

TEST(HostRotationTest, AgainResendsOnTheSameHostWithAnExtraAttemptWhenNoneIsLeft) {
  HostRotation single({"https://only"});
  std::vector<std::string> asked;
  bool resent = false;
  Json value = single.run(1, [&](const std::string& base, int) -> Attempt {
    asked.push_back(base);
    if (!resent) {
      resent = true;
      return {std::nullopt, nullptr, true};
    }
    return {Json(1), nullptr};
  });
  EXPECT_EQ(value, 1);
  EXPECT_EQ(asked.size(), 2u);
  // With a single host the move wraps round to the same entry.
  single.advance();
  EXPECT_EQ(single.current(), "https://only");
  EXPECT_THROW(HostRotation({}), std::exception);
}

}  // namespace
}  // namespace qv::venues
