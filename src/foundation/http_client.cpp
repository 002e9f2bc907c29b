/*
 * Performs one blocking HTTP exchange per send() call on libcurl's multi interface and turns the
 * outcome into a response or a typed exception. Each call builds its own curl handles and its own
 * record of the transfer, which the libcurl callbacks fill while the send loop watches for stop
 * requests and silence. When the loop ends, a failure is sorted into an error kind and its text is
 * scrubbed before it is thrown. The client holds just a clock reference between calls, so
 * concurrent sends share no curl handle and no connection is reused. The URL and form encoders at
 * the end are independent of the transfer code.
 */
#include "foundation/http_client.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "foundation/errors.h"
#include "foundation/stop_token.h"

namespace qv::foundation {
namespace {

using Kind = ConnectionError::Kind;

// Folds A-Z only and ignores the locale, which suits header names and methods; bytes outside ASCII
// must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Besides padding, this removes the CR LF that libcurl leaves at the end of each header line: "
// text/html\r\n" becomes "text/html". Input of nothing but whitespace gives an empty string.
std::string trim_ascii(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
    --e;
  return std::string(s.substr(b, e - b));
}

// libcurl's global setup must come before any handle is made. call_once makes threads that arrive
// together wait until the first has finished it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Everything one transfer collects; the callbacks write here.
struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse response;
  // Set by on_body when it aborts, because libcurl itself reports such an abort as a plain write
  // error.
  bool too_large = false;
  const Clock* clock = nullptr;
  double last_activity = 0;  // clock->monotonic() of the last byte either way
  // Byte totals from the previous progress call, kept so that on_progress can tell movement from a
  // mere repeat call.
  curl_off_t seen_down = 0;
  curl_off_t seen_up = 0;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  t->last_activity = t->clock->monotonic();
  // The check comes before the append, so the stored body never exceeds the limit. With a limit of
  // 10 and 6 bytes held, a chunk of 4 is kept (10 > 10 is false) and a chunk of 5 aborts.
  if (t->response.body.size() + n > t->request->max_body_bytes) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->response.body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  t->last_activity = t->clock->monotonic();
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response (after 100 Continue or a proxy's CONNECT): start over.
    t->response.headers.clear();
    return n;
  }
  std::size_t colon = line.find(':');
  // The blank line that ends the headers has no colon and is skipped. Repeated names are kept as
  // separate entries in order of arrival.
  if (colon != std::string_view::npos && colon > 0) {
    t->response.headers.emplace_back(trim_ascii(line.substr(0, colon)),
                                     trim_ascii(line.substr(colon + 1)));
  }
  return n;
}

// Upload progress counts as activity, so a slow upload of a large body is not a stall.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  // libcurl also calls this when nothing has moved, so only a changed total may refresh
  // last_activity; otherwise a stall would never be noticed.
  if (dlnow != t->seen_down || ulnow != t->seen_up) {
    t->seen_down = dlnow;
    t->seen_up = ulnow;
    t->last_activity = t->clock->monotonic();
  }
  return 0;
}

Kind classify(CURLcode code, long os_errno, bool too_large) {
  // Must come before the switch: the code for an aborted body callback would otherwise fall
  // through to Other.
  if (too_large) return Kind::TooLarge;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return Kind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Kind::Dns;
    case CURLE_COULDNT_CONNECT:
      return os_errno == ECONNREFUSED ? Kind::Refused : Kind::Other;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      return Kind::Tls;
    default:
      return Kind::Other;
  }
}

// The URL as it may appear in a message: scheme, host and path, never the
// query or fragment (a key may ride there).
std::string url_without_query(std::string_view url) {
  std::size_t cut = url.find_first_of("?#");
  // Without a query or fragment, cut is npos and substr keeps the whole URL.
  return std::string(url.substr(0, cut));
}

// Removes anything a message must not carry: the query of the URL and the
// values of the request's headers.
std::string scrub(std::string text, const HttpRequest& request) {
  auto erase_all = [&text](std::string_view secret, std::string_view with) {
    if (secret.size() < 3) return;
    // The search resumes after the replacement, so inserted text is not scanned again and the loop
    // ends even if the replacement contains the secret.
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + with.size())) {
      text.replace(at, secret.size(), with);
    }
  };
  std::size_t q = request.url.find_first_of("?#");
  if (q != std::string::npos) {
    erase_all(request.url, url_without_query(request.url));
    // Catches messages that quote the query without the full URL in front of it.
    erase_all(std::string_view(request.url).substr(q), "");
  }
  for (const auto& [name, value] : request.headers) {
    erase_all(value, "***");
    // A bearer value may be shown without its scheme word.
    std::size_t space = value.find(' ');
    // For "Bearer abc123" the space is at 6, so "abc123" is masked on its own as well.
    if (space != std::string::npos) erase_all(std::string_view(value).substr(space + 1), "***");
  }
  return text;
}

// Owns the curl objects of one send(), on every way out including exceptions. The easy handle is
// detached from the multi handle before either is freed, and the header list goes last because
// libcurl uses it without copying it.
struct CurlHandles {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  curl_slist* headers = nullptr;
  ~CurlHandles() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }
};

// At least 1 ms, because libcurl reads 0 as "use the default connect timeout": 0.0004 s gives 1,
// 2.5 s gives 2500.
long to_ms(double seconds) { return std::max(1L, static_cast<long>(seconds * 1000.0)); }

class CurlHttpClient : public HttpClient {
 public:
  // Keeps a reference, so the clock must outlive the client.
  explicit CurlHttpClient(const Clock& clock) : clock_(clock) {}

  HttpResponse send(const HttpRequest& request) override {
    throw_if_stop_requested();  // nothing has gone out yet
    global_init();
    CurlHandles h;
    if (!h.easy || !h.multi) throw ConnectionError(Kind::Other, "HTTP client unavailable");
    Transfer t;
    t.request = &request;
    t.clock = &clock_;
    t.last_activity = clock_.monotonic();
    char error_buffer[CURL_ERROR_SIZE] = {0};
    configure(h, request, t, error_buffer);

    curl_multi_add_handle(h.multi, h.easy);
    bool stalled = false, cut = false;
    const double read_limit = request.read_timeout_seconds;
    int running = 1;
    while (running) {
      if (curl_multi_perform(h.multi, &running) != CURLM_OK) break;
      // A finished transfer leaves before the stop check, so a complete answer is not thrown away
      // by a stop that arrives at the same moment.
      if (!running) break;
      if (request.cut_short_on_stop && stop_requested()) {
        cut = true;  // the handles' cleanup drops the connection
        break;
      }
      // The inactivity limit starts once the connection stands; connecting has
      // its own limit inside libcurl.
      curl_off_t pretransfer = 0;
      long request_size = 0;
      curl_easy_getinfo(h.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      curl_easy_getinfo(h.easy, CURLINFO_REQUEST_SIZE, &request_size);
      const double now = clock_.monotonic();
      if (pretransfer == 0 && request_size == 0) {
        // Moves the start of the silence forward while connecting. With a 30 s limit and 8 s spent
        // connecting, the count begins at about 8 s, not at 0.
        t.last_activity = now;
      } else if (now - t.last_activity > read_limit) {
        stalled = true;
        break;
      }
      // Returns early on socket activity and after 20 ms at the latest, which bounds how long a
      // stop or a stall goes unnoticed on a silent connection.
      curl_multi_poll(h.multi, nullptr, 0, 20, nullptr);
    }

    if (cut) throw StopRequested{};
    if (stalled) {
      throw ConnectionError(Kind::Timeout, fmt::format("read timed out: no data for {:g} s",
                                                       request.read_timeout_seconds));
    }
    // The multi interface delivers the transfer's own result through this message queue;
    // curl_multi_perform reports only on the multi handle.
    CURLcode code = CURLE_OK;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(h.multi, &left)) {
      if (msg->msg == CURLMSG_DONE) code = msg->data.result;
    }
    if (code != CURLE_OK) {
      long os_errno = 0;
      curl_easy_getinfo(h.easy, CURLINFO_OS_ERRNO, &os_errno);
      Kind kind = classify(code, os_errno, t.too_large);
      std::string text = kind == Kind::TooLarge
                             ? fmt::format("response body over {} bytes", request.max_body_bytes)
                             : std::string(curl_easy_strerror(code));
      // libcurl's detail is added to the general text, except for TooLarge, where it would
      // describe the aborted write instead of the limit.
      if (kind != Kind::TooLarge && error_buffer[0] != '\0') {
        text += ": ";
        text += error_buffer;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      }
      throw ConnectionError(kind, scrub(text, request));
    }
    long status = 0;
    // A 404 or 500 arrives here as well, since libcurl treats those as success unless
    // CURLOPT_FAILONERROR is set.
    curl_easy_getinfo(h.easy, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<int>(status);
    return std::move(t.response);
  }

 private:
  static void configure(CurlHandles& h, const HttpRequest& request, Transfer& t,
                        char* error_buffer) {
    CURL* e = h.easy;
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals for its time-outs, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, to_ms(request.connect_timeout_seconds));
    // "*" matches every host, so the direct route wins even if a proxy is also given below.
    if (request.direct) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    // Set only when non-empty: an empty string would tell libcurl to use no proxy and so hide the
    // environment's.
    if (!request.proxy.empty()) curl_easy_setopt(e, CURLOPT_PROXY, request.proxy.c_str());

    if (iequals(request.method, "GET")) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (iequals(request.method, "HEAD")) {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      // CURLOPT_POSTFIELDS already makes the request a POST, so other methods only replace the
      // verb, spelled as the caller wrote it.
      if (!iequals(request.method, "POST")) {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      }
      // The explicit size lets a body contain zero bytes; libcurl would otherwise measure it with
      // strlen.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      // libcurl keeps this pointer without copying, so the request's body must stay unchanged
      // until send() returns.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    }

    for (const auto& [name, value] : request.headers) {
      // libcurl takes "Name:" as an order to drop that header; "Name;" is its notation for sending
      // one with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      h.headers = curl_slist_append(h.headers, line.c_str());
    }
    // No "Expect: 100-continue" pause before large bodies.
    h.headers = curl_slist_append(h.headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);

    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    // Progress calls are off by default; without this on_progress would never run and a long
    // upload would count as silence.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  }

  const Clock& clock_;
};

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The first match wins; later headers of the same name can be reached only through the headers
    // list.
    if (iequals(key, name)) return value;
  }
  return {};
}

std::shared_ptr<HttpClient> make_http_client(const Clock& clock) {
  global_init();
  return std::make_shared<CurlHttpClient>(clock);
}

std::string url_encode(std::string_view text, bool form) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // Works byte by byte, so a UTF-8 "é" becomes "%C3%A9". The unsigned type keeps c >> 4 within 0
  // to 15 for bytes from 0x80 on.
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else if (c == ' ' && form) {
      out += '+';
    } else {
      out += '%';
      // High half first: '/' is 0x2F, giving '2' and then 'F'.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Each pair adds at least its '=', so out is empty only before the first one, even if names
    // are empty. {"a b", "1&2"} and {"c", ""} give "a+b=1%262&c=".
    if (!out.empty()) out += '&';
    out += url_encode(name);
    out += '=';
    out += url_encode(value);
  }
  return out;
}

}  // namespace qv::foundation
