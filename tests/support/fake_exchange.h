#pragma once
// The common ground of the fake exchanges: one or more loopback hosts (ports
// chosen by the OS), a request journal, and scripted faults per endpoint and
// host. Venue state is kept by the derived fakes under one mutex.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/http_client.h"
#include "foundation/json.h"
#include "support/loopback_server.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace qv::testing {

// The names differ from the AI fake's request and reply records on purpose: one
// test program links every fake, and one name with two layouts breaks it.
struct ExchangeRequest {
  int host = 0;
  std::string method;
  std::string path;
  std::string query;  // raw, without "?"
  std::string body;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string header(const std::string& name) const;
  // Decoded form fields of the query (GET, DELETE) or the form body.
  std::vector<std::pair<std::string, std::string>> form() const;
  std::string field(const std::string& name) const;  // empty when absent
  bool has_field(const std::string& name) const;
};

// A gate that holds the answers of requests until the test opens it. The
// venue handles a held request on arrival, so its answer shows the book as it
// was then, however the book changes before the gate opens.
class RequestHold {
 public:
  // Waits (real time) until a request is held; false after `seconds`.
  bool wait_until_held(double seconds = 60.0);
  void open();

 private:
  friend class FakeExchangeServer;
  // The server's side: waits until the gate opens, at most `seconds`, so a
  // test that fails before opening it cannot hang the server's shutdown.
  void hold(double seconds = 60.0);

  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  bool open_ = false;
};

// A scripted answer for the next `times` requests of one path.
struct Fault {
  int status = 503;
  std::string body;
  foundation::HttpHeaders headers;
  int host = -1;  // -1: every host
  int times = 1;
  std::string method;  // empty: every method
  // The venue handles the request first (an order stands), then the fault is
  // what the client sees: a lost answer after the order went through.
  bool after_handling = false;
  // Matching requests let through before the fault fires.
  int skip = 0;
  // Set: the fault holds instead of answering with status and body; the
  // venue's own answer, made on arrival, goes out once the gate opens.
  std::shared_ptr<RequestHold> hold;
};

struct ExchangeReply {
  int status = 200;
  std::string body;
  foundation::HttpHeaders headers;
};

class FakeExchangeServer {
 public:
  FakeExchangeServer(int hosts, foundation::Clock& clock);
  virtual ~FakeExchangeServer();
  FakeExchangeServer(const FakeExchangeServer&) = delete;
  FakeExchangeServer& operator=(const FakeExchangeServer&) = delete;

  std::vector<std::string> base_urls() const;
  // Stops every host; derived destructors call it before their state goes.
  void stop();
  void inject(const std::string& path, Fault fault);
  // Drops the faults of one path that have not fired yet.
  void clear_faults(const std::string& path);
  // The host stops listening: later connections are refused.
  void stop_host(int host);

  std::vector<ExchangeRequest> journal() const;
  std::vector<ExchangeRequest> requests(const std::string& path,
                                        const std::string& method = "") const;
  void clear_journal();

  // Every answer (of any path, after any fault) is held this long in real
  // time before it goes out; 0 answers at once.
  void set_answer_delay(double seconds);
  double answer_delay() const;

  // Exchange time in milliseconds: the clock plus the skew.
  long long server_ms() const;
  void set_skew_ms(long long skew);

 protected:
  using Handler = std::function<ExchangeReply(const ExchangeRequest&)>;
  // Derived constructors register routes, then call start().
  void route(const std::string& method, const std::string& path, Handler handler);
  void start();
  mutable std::mutex state_mutex_;  // venue state of the derived fake

 private:
  void serve(int host, const httplib::Request& req, httplib::Response& res);

  foundation::Clock& clock_;
  int host_count_;
  std::vector<std::unique_ptr<LoopbackServer>> servers_;
  std::map<std::string, Handler> routes_;
  mutable std::mutex meta_mutex_;  // journal, faults, skew
  std::vector<ExchangeRequest> journal_;
  std::map<std::string, std::vector<Fault>> faults_;
  long long skew_ms_ = 0;
  double answer_delay_seconds_ = 0.0;
};

// `read` starts with the venue's answer to GET `path` held, `act` runs while
// it is held, then the answer goes: what `read` returned. An exception of
// either is thrown once the read is back.
Json read_held_across(FakeExchangeServer& fake, const std::string& path,
                                  const std::function<Json()>& read, const std::function<void()>& act);

std::string url_decode(const std::string& text);
std::vector<std::pair<std::string, std::string>> parse_form(const std::string& text);

}  // namespace qv::testing
