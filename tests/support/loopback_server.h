#pragma once
// One HTTP server on 127.0.0.1 at a port chosen by the OS, served by its own
// thread: the common ground of the fake peers. Construction either returns a
// listening server or throws std::runtime_error at once (no port, the listener
// ended, or it did not come up within a few seconds); it never waits forever.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace qv::testing {

class LoopbackServer {
 public:
  // `routes` registers the handlers before the server listens. `address` is
  // the loopback address except in the test of a failing bind.
  explicit LoopbackServer(const std::function<void(httplib::Server&)>& routes,
                          const std::string& address = "127.0.0.1");
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // "http://<address>:<port>"
  // Stops listening and joins the thread; later connections are refused. A
  // fake calls it before its own state goes, since handlers read that state.
  void stop();

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> ended_{false};
  std::string address_;
  int port_ = 0;
};

}  // namespace qv::testing
