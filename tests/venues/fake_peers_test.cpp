// The fakes together in one program: the exchange and AI fakes each keep their
// own request records, and a loopback server that cannot listen says so at once.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "foundation/clock.h"
#include "support/fake_ai_provider.h"
#include "support/fake_binance.h"
#include "support/httplib_client.h"
#include "support/loopback_server.h"

namespace qv::testing {
namespace {

TEST(FakePeers, ExchangeAndAiFakesRecordTheirOwnRequestsInOneProgram) {
  foundation::ManualClock clock;
  FakeBinance binance("key-one", "secret-one", clock, 1);
  FakeAiProvider ai;
  auto http = make_test_http_client();

  foundation::HttpRequest to_venue;
  to_venue.url = binance.base_urls()[0] + "/fapi/v1/time";
  to_venue.headers = {{"X-MBX-APIKEY", "key-one"}};
  EXPECT_EQ(http->send(to_venue).status, 200);

  foundation::HttpRequest to_ai;
  to_ai.method = "POST";
  to_ai.url = ai.base_url() + "/v1/chat/completions";
  to_ai.headers = {{"Authorization", "Bearer ai-key"}, {"Content-Type", "application/json"}};
  to_ai.body = R"({"model":"m1","messages":[{"role":"system","content":"S"}]})";
  EXPECT_EQ(http->send(to_ai).status, 200);

  const std::vector<ExchangeRequest> venue = binance.journal();
  ASSERT_EQ(venue.size(), 1u);
  EXPECT_EQ(venue[0].path, "/fapi/v1/time");
  EXPECT_EQ(venue[0].header("x-mbx-apikey"), "key-one");
  const std::vector<RecordedRequest> calls = ai.requests();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].api_key, "ai-key");
  EXPECT_EQ(calls[0].model, "m1");
}

TEST(FakePeers, AServerThatCannotBindFailsAtOnce) {
  const auto started = std::chrono::steady_clock::now();
  // A documentation address that no machine holds: the bind is refused.
  EXPECT_THROW(LoopbackServer(nullptr, "192.0.2.1"), std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  LoopbackServer server(nullptr);
  EXPECT_GT(server.port(), 0);
  server.stop();
  server.stop();  // stopping twice is harmless
}

}  // namespace
}  // namespace qv::testing
