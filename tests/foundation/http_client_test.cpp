/*
 * Runs the HTTP client against a real server on the loopback interface and checks what comes back
 * or which ConnectionError kind is thrown. Each test gets its own server and client from the
 * fixture, so the hit counters start at zero and show which requests really arrived. The timing
 * tests rest on the server's delays: a limit must end the read well before a late answer could
 * arrive. The last test covers the encoding helpers and needs no server.
 */
#include "foundation/http_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "foundation/errors.h"
#include "support/fake_proxy.h"

namespace qv::foundation {
namespace {

using Kind = ConnectionError::Kind;
using Seconds = std::chrono::duration<double>;

// A small peer on 127.0.0.1 with a few routes for the client's behaviour.
class Peer {
 public:
  // Routes are registered before the listening thread starts, and the constructor returns only
  // once the server runs, so a test may send at once.
  Peer() {
    server_.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits_;
      // Differs from the usual 200, so a matching status must have come from this handler.
      res.status = 201;
      res.set_header("X-Seen-Token", req.get_header_value("X-Token"));
      res.set_content(req.method + " " + req.body, "text/plain");
    });
    server_.Get("/status/(\\d+)", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits_;
      res.status = std::stoi(req.matches[1]);
      res.set_content("{\"error\":\"x\"}", "application/json");
    });
    server_.Get("/redirect", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      res.set_redirect("/landing");
    });
    server_.Get("/landing", [this](const httplib::Request&, httplib::Response& res) {
      ++landing_hits_;
      res.set_content("landed", "text/plain");
    });
    server_.Get("/bytes/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'b'), "text/plain");
    });
    server_.Get("/silent", [](const httplib::Request&, httplib::Response& res) {
      // Longer than the 0.7 s bound in the tests, so a read that ends within the bound cannot have
      // waited for this answer.
      std::this_thread::sleep_for(std::chrono::milliseconds(900));
      res.set_content("late", "text/plain");
    });
    // Six chunks 100 ms apart: slower in total than the read limit of the test,
    // never silent for long.
    server_.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
        for (int i = 0; i < 6; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          sink.write("x", 1);
        }
        sink.done();
        return true;
      });
    });
    // Binding here, before the thread exists, means the port is known when url() is first called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Peer() {
    // Stopping makes the listen call return; without it the join would wait forever, and
    // destroying a thread not yet joined would end the process.
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int hits() const { return hits_; }
  int landing_hits() const { return landing_hits_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Written by the server's handler threads and read by the test thread, hence atomic.
  std::atomic<int> hits_{0}, landing_hits_{0};
};

// A loopback port that nobody listens on.
int closed_port() {
  // The port is left at zero, so the kernel picks a free one; getsockname reads it back before the
  // socket is closed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A call that succeeds yields Kind::Other, so a test expecting a specific kind fails instead of
// passing unnoticed.
ConnectionError failure_of(HttpClient& client, const HttpRequest& request) {
  try {
    client.send(request);
  } catch (const ConnectionError& e) {
    return e;
  }
  return ConnectionError(Kind::Other, "no failure");
}

class HttpClientTest : public ::testing::Test {
 protected:
  Peer peer;
  // Declared after the peer and so destroyed before it.
  std::shared_ptr<HttpClient> client = make_http_client();
};

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAndReturnsStatusHeadersBody) {
  HttpRequest request;
  request.method = "POST";
  request.url = peer.url("/echo");
  request.headers = {{"X-Token", "abc"}, {"Content-Type", "text/plain"}};
  request.body = "hello 你好";
  HttpResponse response = client->send(request);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, "POST hello 你好");
  // Header names are looked up without regard to case, and a missing header reads as an empty
  // string.
  EXPECT_EQ(response.header("x-seen-token"), "abc");
  EXPECT_EQ(response.header("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(response.header("missing"), "");
}

TEST_F(HttpClientTest, ErrorStatusesAreResponsesAndRedirectsAreNotFollowed) {
  for (int status : {400, 404, 429, 500, 503}) {
    HttpRequest request;
    // The method is left at its default, which has to reach a GET route.
    request.url = peer.url("/status/" + std::to_string(status));
    HttpResponse response = client->send(request);
    EXPECT_EQ(response.status, status);
    EXPECT_EQ(response.body, "{\"error\":\"x\"}");
  }
  HttpRequest request;
  request.url = peer.url("/redirect");
  HttpResponse response = client->send(request);
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.header("Location"), "/landing");
  // The Location header alone would not show that the client stayed put; the untouched counter
  // does.
  EXPECT_EQ(peer.landing_hits(), 0);
}

TEST_F(HttpClientTest, BodyCapEndsTheReadPastTheLimit) {
  HttpRequest request;
  request.url = peer.url("/bytes/200000");
  // The cap is inclusive: a body of exactly 200000 bytes passes, and one byte less of allowance
  // turns the same answer into TooLarge.
  request.max_body_bytes = 200000;
  EXPECT_EQ(client->send(request).body.size(), 200000u);
  request.max_body_bytes = 199999;
  EXPECT_EQ(failure_of(*client, request).kind(), Kind::TooLarge);
}

TEST_F(HttpClientTest, InactivityLimitAppliesPerReadNotToTheWholeCall) {
  HttpRequest request;
  request.url = peer.url("/silent");
  request.read_timeout_seconds = 0.2;
  auto start = std::chrono::steady_clock::now();
  ConnectionError error = failure_of(*client, request);
  EXPECT_EQ(error.kind(), Kind::Timeout);
  EXPECT_NE(std::string(error.what()).find("timed out"), std::string::npos) << error.what();
  // The limit is 0.2 s and the answer comes after 0.9 s, so finishing below 0.7 s shows that the
  // limit ended the read.
  EXPECT_LT(Seconds(std::chrono::steady_clock::now() - start).count(), 0.7);

  request.url = peer.url("/trickle");
  // The chunks take about 0.6 s in total, over this limit, but each gap is about 0.1 s, so the
  // whole body must arrive.
  request.read_timeout_seconds = 0.35;
  EXPECT_EQ(client->send(request).body, "xxxxxx");
}

// The silence is measured on the client's clock: a clock that stands still
// sees none, and one moved past the limit ends the read.
TEST_F(HttpClientTest, InactivityIsMeasuredOnTheInjectedClock) {
  ManualClock still;
  HttpRequest request;
  request.url = peer.url("/silent");
  request.read_timeout_seconds = 0.2;
  // The peer stays silent for 0.9 s of real time, far over 0.2 s, yet no time passes on this clock
  // and the late answer is accepted.
  EXPECT_EQ(make_http_client(still)->send(request).body, "late");

  ManualClock moving;
  std::atomic<bool> done{false};
  std::thread mover([&] {
    while (!done) {
      // At 0.05 s a step, the 5 s limit takes 100 steps of at least a millisecond each.
      moving.advance(0.05);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  request.read_timeout_seconds = 5;  // about 0.1 s of real time on this clock
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of(*make_http_client(moving), request).kind(), Kind::Timeout);
  EXPECT_LT(Seconds(std::chrono::steady_clock::now() - start).count(), 0.7);
  // Must come before the join, as the mover loops until it sees the flag.
  done = true;
  mover.join();
}

TEST_F(HttpClientTest, FailuresBelowHttpAreClassifiedAndCarryNoSecrets) {
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1?key=QUERYSECRET1";
  request.headers = {{"Authorization", "Bearer HEADERSECRET2"}};
  ConnectionError refused = failure_of(*client, request);
  EXPECT_EQ(refused.kind(), Kind::Refused) << refused.what();

  // TLS spoken to a plain-http peer.
  request.url = peer.url("/echo?key=QUERYSECRET1");
  // Replaces the four characters "http", leaving host, port and query as they were.
  request.url.replace(0, 4, "https");
  ConnectionError tls = failure_of(*client, request);
  EXPECT_EQ(tls.kind(), Kind::Tls) << tls.what();

  // Both failures had the key in the URL and the token in a header, so neither may show up in
  // either message.
  for (const ConnectionError& e : {refused, tls}) {
    std::string text = e.what();
    EXPECT_EQ(text.find("QUERYSECRET1"), std::string::npos) << text;
    EXPECT_EQ(text.find("HEADERSECRET2"), std::string::npos) << text;
  }
}

TEST_F(HttpClientTest, ProxyComesFromTheEnvironmentAndDirectBypassesIt) {
  qv::testing::FakeProxy proxy;
  // The fixture has already made the client by now, so the proxy settings must be picked up after
  // its construction.
  qv::testing::ScopedProxyEnvironment environment(proxy.url());
  HttpRequest request;
  request.method = "POST";
  request.url = peer.url("/echo");
  request.body = "via proxy";
  EXPECT_EQ(client->send(request).body, "POST via proxy");
  ASSERT_EQ(proxy.request_count(), 1u);
  // The proxy is given the absolute URL as its target, not just the path.
  EXPECT_EQ(proxy.targets()[0], peer.url("/echo"));

  request.direct = true;
  EXPECT_EQ(client->send(request).status, 201);
  // The proxy's count stays at 1 while the peer's reaches 2: the first request was passed on by
  // the proxy, the second went straight to the peer.
  EXPECT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(peer.hits(), 2);
}

TEST_F(HttpClientTest, OneClientServesManyThreads) {
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        HttpRequest request;
        request.method = "POST";
        request.url = peer.url("/echo");
        // Unique per request, from 0 to 704, so an answer handed to the wrong thread would not
        // match.
        request.body = std::to_string(t * 100 + i);
        if (client->send(request).body == "POST " + request.body) ++ok;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
}

TEST(UrlEncode, FormAndPathForms) {
  // The default form writes a space as a plus sign and é as its two UTF-8 bytes, C3 and A9;
  // passing false gives %20 instead, while the slash is escaped in both.
  EXPECT_EQ(url_encode("a b/c?d=é~-_."), "a+b%2Fc%3Fd%3D%C3%A9~-_.");
  EXPECT_EQ(url_encode("a b/c", false), "a%20b%2Fc");
  // The ampersand inside a value becomes %26, so it cannot be taken for the separator between
  // pairs.
  EXPECT_EQ(form_encode({{"symbol", "BTC USDT"}, {"side", "BUY&SELL"}}),
            "symbol=BTC+USDT&side=BUY%26SELL");
}

}  // namespace
}  // namespace qv::foundation
