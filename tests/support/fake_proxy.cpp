#include "support/fake_proxy.h"

#include <chrono>
#include <cstdlib>

#include <httplib.h>

namespace qv::testing {

FakeProxy::FakeProxy() : server_(std::make_unique<httplib::Server>()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    // A proxy sees the absolute target: "http://host:port/path?query".
    std::string target = req.target;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      targets_.push_back(target);
    }
    res.set_header("Via", "1.1 fake-proxy");
    if (int status = fail_status_.load(); status != 0) {
      res.status = status;
      res.set_content("proxy could not reach the upstream", "text/plain");
      return;
    }
    std::size_t scheme = target.find("://");
    std::size_t path =
        scheme == std::string::npos ? std::string::npos : target.find('/', scheme + 3);
    if (scheme == std::string::npos || path == std::string::npos) {
      res.status = 400;
      return;
    }
    httplib::Client upstream(target.substr(0, path));
    httplib::Headers headers;
    for (const auto& [name, value] : req.headers) {
      if (name != "Host" && name != "Content-Length" && name != "Proxy-Connection") {
        headers.emplace(name, value);
      }
    }
    std::string content_type = req.get_header_value("Content-Type");
    auto result =
        req.method == "GET"
            ? upstream.Get(target.substr(path).c_str(), headers)
            : upstream.Post(target.substr(path).c_str(), headers, req.body,
                            content_type.empty() ? "application/json" : content_type.c_str());
    if (!result) {
      res.status = 502;
      res.set_content("bad gateway", "text/plain");
      return;
    }
    res.status = result->status;
    res.set_content(result->body, result->get_header_value("Content-Type").c_str());
  };
  server_->Post(R"(.*)", handler);
  server_->Get(R"(.*)", handler);
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeProxy::~FakeProxy() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::size_t FakeProxy::request_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return targets_.size();
}

std::vector<std::string> FakeProxy::targets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return targets_;
}

ScopedProxyEnvironment::ScopedProxyEnvironment(const std::string& proxy_url) {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    const char* value = std::getenv(name);
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    ::unsetenv(name);
  }
  ::setenv("http_proxy", proxy_url.c_str(), 1);
}

ScopedProxyEnvironment::~ScopedProxyEnvironment() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

}  // namespace qv::testing
