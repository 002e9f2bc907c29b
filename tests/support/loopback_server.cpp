/*
 * Binds the port on the caller's thread, hands the blocking listen call to a worker thread, then
 * polls until the server reports that it runs. `ended_` is the worker's signal that listening has
 * returned, which lets the constructor give up before its deadline.
 */
#include "support/loopback_server.h"

#include <chrono>
#include <stdexcept>

#include <httplib.h>

namespace qv::testing {

namespace {
constexpr auto kStartLimit = std::chrono::seconds(10);
}

LoopbackServer::LoopbackServer(const std::function<void(httplib::Server&)>& routes,
                               const std::string& address)
    : server_(std::make_unique<httplib::Server>()), address_(address) {
  if (routes) routes(*server_);
  port_ = server_->bind_to_any_port(address_);
  if (port_ <= 0) throw std::runtime_error("loopback server: cannot bind a port on " + address_);
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    ended_ = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (!server_->is_running()) {
    if (ended_ || std::chrono::steady_clock::now() > deadline) {
      // A listener that is still starting ignores one stop: repeat until it ends.
      while (!ended_) {
        server_->stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // A constructor that throws gets no destructor call, and destroying a joinable std::thread
      // terminates the process, so the join has to happen here.
      thread_.join();
      throw std::runtime_error("loopback server: the listener did not start on port " +
                               std::to_string(port_));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

LoopbackServer::~LoopbackServer() { stop(); }

std::string LoopbackServer::base_url() const {
  return "http://" + address_ + ":" + std::to_string(port_);
}

void LoopbackServer::stop() {
  server_->stop();
  // joinable() turns false after the join, so the destructor can follow an explicit stop().
  if (thread_.joinable()) thread_.join();
}

}  // namespace qv::testing
