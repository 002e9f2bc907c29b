#pragma once
// A test-only HttpClient over cpp-httplib, for plain HTTP to fakes on 127.0.0.1,
// and a wrapper that lets a test fail chosen requests below HTTP.
#include <functional>
#include <memory>

#include "foundation/http_client.h"

namespace qv::testing {

class HttplibClient : public foundation::HttpClient {
 public:
  foundation::HttpResponse send(const foundation::HttpRequest& request) override;
};

std::shared_ptr<foundation::HttpClient> make_test_http_client();

// Calls `before` with every request first (it may throw ConnectionError to play
// a time-out or a refused connection), then the inner client.
class FaultyHttpClient : public foundation::HttpClient {
 public:
  using Hook = std::function<void(const foundation::HttpRequest&)>;
  explicit FaultyHttpClient(std::shared_ptr<foundation::HttpClient> inner)
      : inner_(std::move(inner)) {}
  void set_hook(Hook hook) { before_ = std::move(hook); }
  foundation::HttpResponse send(const foundation::HttpRequest& request) override;

 private:
  std::shared_ptr<foundation::HttpClient> inner_;
  Hook before_;
};

// The test client for the fakes on 127.0.0.1; anything else (order-flow feeds,
// the calendar) is refused at once.
std::shared_ptr<foundation::HttpClient> make_loopback_only_http_client();

}  // namespace qv::testing
