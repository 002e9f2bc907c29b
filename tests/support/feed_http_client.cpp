#include "support/feed_http_client.h"

#include <cmath>
#include <string>

#include <httplib.h>

#include "foundation/errors.h"

namespace qv::testing {
namespace {

using Kind = foundation::ConnectionError::Kind;

struct Target {
  std::string origin;  // "http://127.0.0.1:1234"
  std::string path;    // "/fapi/v1/klines?symbol=..."
};

Target split(const std::string& url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) throw foundation::ConnectionError(Kind::Other, "bad URL");
  const std::size_t slash = url.find('/', scheme + 3);
  if (slash == std::string::npos) return {url, "/"};
  return {url.substr(0, slash), url.substr(slash)};
}

void set_timeout(httplib::Client& client, double seconds, bool read) {
  const double whole = std::floor(seconds);
  const auto s = static_cast<time_t>(whole);
  const auto us = static_cast<time_t>((seconds - whole) * 1e6);
  if (read) {
    client.set_read_timeout(s, us);
  } else {
    client.set_connection_timeout(s, us);
  }
}

}  // namespace

foundation::HttpResponse FeedHttpClient::send(const foundation::HttpRequest& request) {
  const Target target = split(request.url);
  httplib::Client client(target.origin);
  set_timeout(client, request.connect_timeout_seconds, false);
  set_timeout(client, request.read_timeout_seconds, true);
  httplib::Headers headers;
  std::string content_type = "text/plain";
  for (const auto& [name, value] : request.headers) {
    if (name == "Content-Type") {
      content_type = value;
    } else {
      headers.emplace(name, value);
    }
  }
  httplib::Result result = request.method == "POST"
                               ? client.Post(target.path, headers, request.body, content_type)
                               : client.Get(target.path, headers);
  if (!result) {
    switch (result.error()) {
      case httplib::Error::ConnectionTimeout:
      case httplib::Error::Read:
        throw foundation::ConnectionError(Kind::Timeout, "timed out");
      case httplib::Error::Connection:
        throw foundation::ConnectionError(Kind::Refused, "connection refused");
      default:
        throw foundation::ConnectionError(Kind::Other, httplib::to_string(result.error()));
    }
  }
  foundation::HttpResponse response;
  response.status = result->status;
  for (const auto& [name, value] : result->headers) response.headers.emplace_back(name, value);
  if (result->body.size() > request.max_body_bytes) {
    throw foundation::ConnectionError(Kind::TooLarge, "body too large");
  }
  response.body = result->body;
  return response;
}

std::shared_ptr<foundation::HttpClient> make_feed_http_client() {
  return std::make_shared<FeedHttpClient>();
}

}  // namespace qv::testing
