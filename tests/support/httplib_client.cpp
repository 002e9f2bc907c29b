#include "support/httplib_client.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "foundation/errors.h"

namespace qv::testing {

namespace fd = qv::foundation;

namespace {

// cpp-httplib builds the pattern of a response's status line on its first
// read, behind a static guard inside the library. The library is not
// instrumented and its calls are ignored by ThreadSanitizer, so a first read
// on a worker thread and a later one on another thread look like a race.
// One read here, before any client sends, orders that build before them all.
void read_one_response_first() {
  static std::once_flag once;
  std::call_once(once, [] {
    httplib::Server server;
    server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return;
    std::thread serving([&] { server.listen_after_bind(); });
    // stop() ends only a server that runs: wait until it does.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    client.set_read_timeout(5);
    (void)client.Get("/");
    server.stop();
    serving.join();
  });
}

}  // namespace

fd::HttpResponse HttplibClient::send(const fd::HttpRequest& request) {
  read_one_response_first();
  const std::string prefix = "http://";
  if (request.url.rfind(prefix, 0) != 0)
    throw fd::ConnectionError(fd::ConnectionError::Kind::Other,
                              "test client speaks plain HTTP only");
  std::string rest = request.url.substr(prefix.size());
  std::size_t slash = rest.find('/');
  std::string host_port = slash == std::string::npos ? rest : rest.substr(0, slash);
  std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
  std::size_t colon = host_port.rfind(':');
  std::string host = host_port.substr(0, colon);
  int port = colon == std::string::npos ? 80 : std::stoi(host_port.substr(colon + 1));

  httplib::Client client(host, port);
  client.set_url_encode(false);
  auto seconds = [](double s) { return static_cast<time_t>(std::ceil(s)); };
  client.set_connection_timeout(seconds(request.connect_timeout_seconds));
  client.set_read_timeout(seconds(request.read_timeout_seconds));
  client.set_write_timeout(seconds(request.read_timeout_seconds));

  httplib::Request req;
  req.method = request.method;
  req.path = target;
  for (const auto& [name, value] : request.headers) req.headers.emplace(name, value);
  req.body = request.body;
  if (!request.body.empty() && !req.has_header("Content-Length"))
    req.headers.emplace("Content-Length", std::to_string(request.body.size()));

  httplib::Result result = client.send(req);
  if (!result) {
    auto kind = fd::ConnectionError::Kind::Other;
    switch (result.error()) {
      case httplib::Error::Connection:
        kind = fd::ConnectionError::Kind::Refused;
        break;
      case httplib::Error::ConnectionTimeout:
      case httplib::Error::Read:
        kind = fd::ConnectionError::Kind::Timeout;
        break;
      default:
        break;
    }
    throw fd::ConnectionError(kind, "connection failed: " + httplib::to_string(result.error()));
  }
  fd::HttpResponse response;
  response.status = result->status;
  for (const auto& [name, value] : result->headers) response.headers.emplace_back(name, value);
  response.body = result->body;
  return response;
}

std::shared_ptr<fd::HttpClient> make_test_http_client() {
  return std::make_shared<HttplibClient>();
}

fd::HttpResponse FaultyHttpClient::send(const fd::HttpRequest& request) {
  if (before_) before_(request);
  return inner_->send(request);
}

std::shared_ptr<fd::HttpClient> make_loopback_only_http_client() {
  auto client = std::make_shared<FaultyHttpClient>(make_test_http_client());
  client->set_hook([](const fd::HttpRequest& r) {
    if (r.url.rfind("http://127.0.0.1", 0) != 0) {
      throw fd::ConnectionError(fd::ConnectionError::Kind::Refused, "offline in tests");
    }
  });
  return client;
}

}  // namespace qv::testing
