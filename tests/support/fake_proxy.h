#pragma once
// A small forward-proxy double on 127.0.0.1 for plain-http targets: it either
// forwards each request to the host named in the absolute request target, or
// fails it the way a broken proxy does (a status with a "Via" header).
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace qv::testing {

class FakeProxy {
 public:
  FakeProxy();
  ~FakeProxy();
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>"
  // 0 forwards; any other status fails every request with it, "Via: 1.1 fake-proxy"
  // and a short gateway text.
  void fail_with(int status) { fail_status_ = status; }
  std::size_t request_count() const;
  // The absolute targets the proxy was asked for.
  std::vector<std::string> targets() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> fail_status_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
};

// Points the process's proxy variables at a proxy for the lifetime of the
// object and restores them afterwards.
class ScopedProxyEnvironment {
 public:
  explicit ScopedProxyEnvironment(const std::string& proxy_url);
  ~ScopedProxyEnvironment();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace qv::testing
