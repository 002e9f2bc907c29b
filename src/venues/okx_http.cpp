/*
 * Sends REST requests to OKX and turns each answer into its data array or an exception that tells
 * the caller what is known about the outcome. A request is serialised once, then signed anew for
 * each attempt with venue time, which is synchronised beforehand when stale. Reads may be
 * attempted up to three times through the host rotation. Other methods get one attempt, and
 * failures that leave their effect open are reported as outcome unknown, because repeating an
 * order could place it twice.
 */
#include "venues/okx_http.h"

#include <cmath>

#include <fmt/format.h>

#include "foundation/digest.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "venues/okx_parse.h"

namespace qv::venues {

namespace fd = qv::foundation;

const std::vector<std::string> kOkxUrls = {"https://www.okx.com", "https://aws.okx.com"};

namespace {

constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Quorvantis/1.10.14-beta";
constexpr double kTimeoutSeconds = 20.0;

// Consulted only for GET requests; the same statuses on an order are never a reason to send it
// again.
bool retry_status(int status) {
  switch (status) {
    case 403:
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string okx_timestamp_text(long long ms) {
  // Rounds down for negative values too, so the millisecond part stays between 0 and 999: -1 gives
  // second -1 and ".999Z". Plain division would give second 0 and a negative fraction.
  long long seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  return fd::format_time(static_cast<double>(seconds), 0, "%Y-%m-%dT%H:%M:%S") +
         fmt::format(".{:03d}Z", ms - seconds * 1000);
}

// The parts are joined without separators in exactly this order, and target must include the query
// string. The signature matches only if these are the same bytes that are sent.
std::string okx_signature(std::string_view secret, std::string_view timestamp,
                          std::string_view method, std::string_view target, std::string_view body) {
  std::string text;
  text.reserve(timestamp.size() + method.size() + target.size() + body.size());
  text.append(timestamp).append(method).append(target).append(body);
  return fd::hmac_sha256_base64(secret, text);
}

OkxRest::OkxRest(OkxCredentials credentials, bool demo, std::vector<std::string> hosts,
                 std::shared_ptr<fd::HttpClient> http, fd::Clock& clock)
    : credentials_(std::move(credentials)),
      demo_(demo),
      hosts_(std::move(hosts)),
      http_(std::move(http)),
      clock_(clock) {}

long long OkxRest::offset_ms() const { return venue_clock_.offset_ms(); }

// Network errors, response bodies and parse errors pass through here with the client's secrets
// before they enter an exception text.
std::string OkxRest::scrub(std::string_view text, std::size_t max_chars) const {
  return error_detail(text, secrets(), 8192, max_chars);
}

std::optional<long long> OkxRest::server_time() {
  // Must stay unsigned: a signed request would first ask for a clock sync, which calls this method
  // again.
  return okx_server_ts(request("GET", "/api/v5/public/time", Json::object(), false));
}

void OkxRest::sync_clock() {
  venue_clock_.sync([this] { return server_time(); }, "OKX服务器时间不可用");
}

Json OkxRest::request(const std::string& method, const std::string& path, const Json& params,
                      bool signed_request) {
  if (signed_request) {
    venue_clock_.sync_if_stale([this] { return server_time(); }, "OKX服务器时间不可用");
  }
  const bool is_get = method == "GET";
  std::string target = path;
  std::string body;
  if (is_get) {
    std::vector<std::pair<std::string, std::string>> fields;
    // Null parameters are left out of the query. The finished target serves both the URL and the
    // signature, so the two cannot differ in order or encoding.
    if (params.is_object())
      for (auto it = params.begin(); it != params.end(); ++it)
        if (!it.value().is_null()) fields.emplace_back(it.key(), venue_param_text(it.value()));
    if (!fields.empty()) target += "?" + fd::form_encode(fields);
  } else {
    body = fd::to_json_text(params, fd::ascii_escaped(fd::kCompactJson));
  }

  // Only a GET can be repeated without side effects.
  const int attempts = is_get ? 3 : 1;
  // Lives outside the attempt lambda, so the whole request gets one resync however many attempts
  // it makes.
  bool resynced = false;
  // Hands the error back as a value instead of throwing it, which leaves the decision about
  // another attempt to hosts_.run.
  auto retry = [](ExchangeAPIError error) {
    return HostRotation::Attempt{std::nullopt, std::make_exception_ptr(std::move(error))};
  };
  auto attempt = [&](const std::string& base, int n) -> HostRotation::Attempt {
    fd::HttpRequest req;
    req.method = method;
    req.url = base + target;
    req.body = body;
    req.headers = {{"Content-Type", "application/json"},
                   {"Accept", "application/json"},
                   {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"},
                   {"User-Agent", kUserAgent},
                   {"Connection", "close"}};
    if (signed_request) {
      // Taken inside the attempt, so a retry after a pause or a resync carries a current timestamp
      // and a signature that matches it.
      std::string ts = okx_timestamp_text(venue_clock_.venue_ms());
      req.headers.emplace_back("OK-ACCESS-KEY", credentials_.api_key);
      req.headers.emplace_back("OK-ACCESS-SIGN",
                               okx_signature(credentials_.secret, ts, method, target, body));
      req.headers.emplace_back("OK-ACCESS-TIMESTAMP", ts);
      req.headers.emplace_back("OK-ACCESS-PASSPHRASE", credentials_.passphrase);
      if (demo_) req.headers.emplace_back("x-simulated-trading", "1");
    }
    req.connect_timeout_seconds = kTimeoutSeconds;
    req.read_timeout_seconds = kTimeoutSeconds;
    req.cut_short_on_stop = is_get;  // an order's answer is awaited

    fd::HttpResponse resp;
    try {
      resp = http_->send(req);
    } catch (const fd::ConnectionError& e) {
      std::string text =
          fmt::format("OKX网络连接失败（已尝试官方线路 {}/{}）：{}", n, attempts, scrub(e.what()));
      // If the connection broke after the order may have left, nobody here knows whether it was
      // accepted. Only an error that surely came before sending is returned as an ordinary
      // failure.
      if (!is_get && !surely_unsent(e))
        throw ExchangeOutcomeUnknownError(text + std::string(kOutcomeUnknownNote));
      return retry(ExchangeAPIError(text));
    }

    // The body is parsed before the status is looked at, because an HTTP error can still carry a
    // venue code such as 50102. A parse failure is only noted here and judged further down.
    std::optional<Json> parsed;
    std::string parse_error;
    try {
      parsed = fd::parse_json(resp.body);
    } catch (const fd::Error& e) {
      parse_error = e.what();
    }
    const std::string code =
        parsed && parsed->is_object() ? fd::to_trimmed_text(parsed->value("code", Json())) : "";
    // Repeating is possible even for an order, since the venue refused the request for its
    // timestamp. A second 50102 falls through to the normal error handling.
    if (code == "50102" && signed_request && !resynced) {
      // The timestamp expired: resync and sign anew, once, whatever the method.
      resynced = true;
      sync_clock();
      return {std::nullopt, nullptr, true};
    }

    if (resp.status >= 400) {
      std::string detail = scrub(resp.body);
      std::string text = fmt::format("OKX HTTP {}: {}", resp.status, detail);
      // For a GET, a listed status or a body containing 1010 leads to another attempt; a plain 404
      // is thrown at once.
      if (is_get && (retry_status(resp.status) || detail.find("1010") != std::string::npos))
        return retry(ExchangeAPIError(text, code, resp.status));
      // A 5xx says nothing about whether an order went through.
      if (!is_get && resp.status >= 500)
        throw ExchangeOutcomeUnknownError(text + std::string(kOutcomeUnknownNote), code,
                                          resp.status);
      throw ExchangeAPIError(text, code, resp.status);
    }
    if (!parsed) {
      std::string text = fmt::format("OKX响应格式错误：{}", scrub(parse_error, 200));
      // The status was below 400 but the answer is unreadable, so an order may well have been
      // accepted.
      if (!is_get)
        throw ExchangeOutcomeUnknownError(text + std::string(kOutcomeUnknownNote), "", resp.status);
      throw ExchangeAPIError(text, "", resp.status);
    }
    if (!parsed->is_object())
      throw ExchangeAPIError("OKX response is empty or not JSON object", "", resp.status);
    // A missing or null data field becomes an empty array, so callers need not handle null.
    Json data = parsed->value("data", Json::array());
    if (data.is_null()) data = Json::array();
    // The venue can refuse a request under a successful HTTP status, so the code decides. A
    // missing code is an empty string here and counts as a failure too.
    if (code != "0") {
      std::string text =
          fmt::format("OKX {}: {}", code, scrub(fd::to_text(parsed->value("msg", Json()))));
      // The top-level message may not say which row failed, so the row's own code and message are
      // added. The exception also carries data for callers that check row by row.
      if (auto refusal = okx_row_refusal(data))
        text += fmt::format("（{}: {}）", scrub(refusal->first, 40), scrub(refusal->second));
      throw OkxCodeError(text, code, resp.status, data);
    }
    return {std::move(data), nullptr};
  };
  // The pause grows with the number passed in: 0.5 s for 1 and 1 s for 2.
  return hosts_.run(attempts, attempt, [this](int n) { clock_.sleep(0.5 * n); });
}

}  // namespace qv::venues
