#include "foundation/worker_registry.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qv::foundation {
namespace {

TEST(WorkerRegistry, StopJoinsEveryThreadAndRefusesNewOnes) {
  WorkerRegistry registry;
  std::atomic<bool> release{false};
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(registry.start("worker", [&] {
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      finished.fetch_add(1);
    }));
  }
  EXPECT_EQ(registry.running(), 3u);
  release.store(true);
  registry.stop();
  EXPECT_EQ(finished.load(), 3);  // joined, not detached
  EXPECT_FALSE(registry.start("late", [] {}));
  EXPECT_EQ(registry.running(), 0u);
}

TEST(WorkerRegistry, EscapingExceptionIsLoggedNotFatal) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  auto logger = std::make_shared<spdlog::logger>("registry-test", sink);
  WorkerRegistry registry(logger);
  ASSERT_TRUE(registry.start("thrower", [] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(registry.start("odd", [] { throw 42; }));
  registry.stop();
  logger->flush();
  EXPECT_NE(out.str().find("Thread thrower failed: boom"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("Thread odd failed with an unknown exception"), std::string::npos);
}

// The claim of a one-of-a-kind worker is given back however its body ends,
// and at once when the registry refuses to start it.
TEST(WorkerRegistry, AHeldClaimIsReleasedHoweverTheWorkerEnds) {
  struct Case {
    const char* name;
    std::function<void()> body;
  };
  const Case cases[] = {
      {"returns", [] {}},
      {"throws", [] { throw std::runtime_error("boom"); }},
  };
  for (const Case& c : cases) {
    WorkerRegistry registry(std::make_shared<spdlog::logger>("held-test"));
    std::atomic<bool> busy{true};
    ASSERT_TRUE(registry.start_holding(busy, "held", c.body)) << c.name;
    registry.stop();
    EXPECT_FALSE(busy.load()) << c.name;
  }
  WorkerRegistry stopped;
  stopped.stop();
  std::atomic<bool> busy{true};
  EXPECT_FALSE(stopped.start_holding(busy, "late", [] {}));
  EXPECT_FALSE(busy.load());
}

TEST(WorkerRegistry, FinishedThreadsAreReapedAtTheNextStart) {
  WorkerRegistry registry;
  ASSERT_TRUE(registry.start("quick", [] {}));
  for (int i = 0; i < 1000 && registry.running() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(registry.running(), 0u);
  ASSERT_TRUE(registry.start("next", [] {}));
  registry.stop();
}

}  // namespace
}  // namespace qv::foundation
