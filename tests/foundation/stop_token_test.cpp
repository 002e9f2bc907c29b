#include "foundation/stop_token.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include "foundation/errors.h"
#include "foundation/http_client.h"
#include "foundation/worker_registry.h"
#include "support/loopback_server.h"

namespace qv::foundation {
namespace {

using namespace std::chrono_literals;

TEST(StopToken, AScopeBindsItsTokenToItsOwnThreadAndScopesNest) {
  StopToken outer, inner;
  EXPECT_FALSE(stop_requested());
  {
    const StopScope a(outer);
    {
      const StopScope b(inner);
      EXPECT_FALSE(stop_requested());
      outer.request();
      EXPECT_TRUE(stop_requested()) << "an outer token counts inside an inner scope";
      EXPECT_THROW(throw_if_stop_requested(), StopRequested);
      bool elsewhere = true;
      std::thread([&] { elsewhere = stop_requested(); }).join();
      EXPECT_FALSE(elsewhere) << "a thread that bound nothing is never stopped";
    }
    EXPECT_TRUE(stop_requested());
  }
  EXPECT_FALSE(stop_requested()) << "nothing bound once the scopes end";
  EXPECT_NO_THROW(throw_if_stop_requested());
}

// A registry's threads run with its token: a stop ends a body at its next
// call, and the registry takes that end quietly, as no failure.
TEST(StopToken, ARegistrysThreadsHearItsStopAndEndWithoutAFailure) {
  std::ostringstream lines;
  auto logger = std::make_shared<spdlog::logger>("stop-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
  WorkerRegistry workers(logger);
  std::atomic<bool> started{false}, stopped_at_start{true}, past_the_call{false};
  ASSERT_TRUE(workers.start("stop-probe", [&] {
    stopped_at_start = stop_requested();
    started = true;
    while (!stop_requested()) std::this_thread::sleep_for(1ms);
    throw_if_stop_requested();  // the call a stopping engine cannot begin
    past_the_call = true;
  }));
  while (!started) std::this_thread::sleep_for(1ms);
  workers.request_stop();
  workers.stop();
  EXPECT_FALSE(stopped_at_start);
  EXPECT_FALSE(past_the_call);
  EXPECT_EQ(workers.running(), 0u);
  logger->flush();
  EXPECT_EQ(lines.str(), "") << "a stop is no thread failure";
}

// A peer whose answers wait at a gate the test opens; it counts arrivals.
class GatedPeer {
 public:
  GatedPeer()
      : server_([this](httplib::Server& s) {
          s.Get("/read", [this](const httplib::Request&, httplib::Response& res) { answer(res); });
          s.Post("/order", [this](const httplib::Request&, httplib::Response& res) { answer(res); });
        }) {}
  ~GatedPeer() {
    open();
    server_.stop();
  }
  std::string url(const std::string& path) const { return server_.base_url() + path; }
  bool wait_arrived(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return arrived_ >= n; });
  }
  int arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  void answer(httplib::Response& res) {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait_for(lock, 60s, [&] { return open_; });
    res.set_content("answer", "text/plain");
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
  qv::testing::LoopbackServer server_;
};

// What one request on a thread bound to `token` came to: the body, or "stopped".
std::future<std::string> send_bound(HttpClient& client, HttpRequest request, StopToken& token) {
  return std::async(std::launch::async, [&client, request, &token] {
    const StopScope bound(token);
    try {
      return client.send(request).body;
    } catch (const StopRequested&) {
      return std::string("stopped");
    }
  });
}

// A stop asked while the answer is held: a read ends at once, an order keeps
// waiting for its answer, which comes back as any other.
TEST(StopToken, AReadUnderWayEndsAtTheStopAndAnOrderWaitsForItsAnswer) {
  struct Case {
    const char* method;
    const char* path;
    bool cut_short;
    const char* result;
  };
  for (const Case& c : {Case{"GET", "/read", true, "stopped"}, Case{"POST", "/order", false, "answer"}}) {
    SCOPED_TRACE(c.path);
    GatedPeer peer;
    auto client = make_http_client();
    StopToken token;
    HttpRequest request;
    request.method = c.method;
    request.url = peer.url(c.path);
    request.cut_short_on_stop = c.cut_short;
    auto result = send_bound(*client, request, token);
    ASSERT_TRUE(peer.wait_arrived(1));
    token.request();
    if (c.cut_short) {
      // Ends while the gate is still closed.
      ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    } else {
      peer.open();
    }
    EXPECT_EQ(result.get(), c.result);
    EXPECT_EQ(peer.arrived(), 1);
  }
}

TEST(StopToken, NothingGoesOutOnceTheStopIsAskedAndOtherThreadsAreUntouched) {
  GatedPeer peer;
  peer.open();
  auto client = make_http_client();
  StopToken token;
  token.request();
  HttpRequest request;
  request.method = "POST";
  request.url = peer.url("/order");
  EXPECT_EQ(send_bound(*client, request, token).get(), "stopped");
  EXPECT_EQ(peer.arrived(), 0);
  EXPECT_EQ(client->send(request).body, "answer") << "a thread that bound no token";
  EXPECT_EQ(peer.arrived(), 1);
}

}  // namespace
}  // namespace qv::foundation
