#pragma once
// HttpClient: the one way the program speaks HTTP. TLS verification is always
// on, redirects are never followed (a 3xx comes back as a status: following one
// could send a key to another host), proxies come from the environment and one
// request may ask for the direct route. Every base address the program uses is
// injectable, so tests speak real HTTP to fakes on 127.0.0.1.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/clock.h"

namespace qv::foundation {

// The program's own User-Agent, sent to AI providers, venues and feeds.
inline constexpr std::string_view kUserAgent = "Quorvantis/1.10.14-beta";

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  double connect_timeout_seconds = 10.0;
  // Longest silence while reading the answer (not a limit on the whole call).
  double read_timeout_seconds = 30.0;
  // At most this many body bytes are read; a longer body ends the call with
  // ConnectionError::Kind::TooLarge.
  std::size_t max_body_bytes = 8 * 1024 * 1024 + 1;
  // Bypass any proxy of the environment for this request.
  bool direct = false;
  // An explicit proxy URL in place of the environment's (empty: the environment).
  std::string proxy;
  // A request with no effect at the far end (a read, an AI question): once the
  // calling thread's engine is stopping it ends early with StopRequested. An
  // order is never cut short: its answer is awaited.
  bool cut_short_on_stop = false;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
  // First header of that name, case ignored; empty when absent.
  std::string header(std::string_view name) const;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Returns any HTTP status (4xx and 5xx included) as a response. Throws
  // ConnectionError for failures below HTTP (time-out, DNS, refused, TLS, too large),
  // StopRequested (stop_token.h) when the calling thread's engine is stopping.
  // Error texts never carry the URL's query or any header value.
  virtual HttpResponse send(const HttpRequest& request) = 0;
};

// The libcurl client, safe to share between threads. `clock` times the longest
// silence while reading (its monotonic seconds); libcurl times the connecting.
std::shared_ptr<HttpClient> make_http_client(const Clock& clock = system_clock());

// Percent-encoding as application/x-www-form-urlencoded writes it (space as "+"
// when form is true, "%20" otherwise); unreserved characters stay.
std::string url_encode(std::string_view text, bool form = true);
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace qv::foundation
