/*
 * Sends the HTTP requests of one Binance futures account and sorts failures into those that are
 * certain and those that leave an order's fate open. BinanceRest::request stamps and signs the
 * parameters, then passes the text to transport, which builds the HTTP request and lets hosts_.run
 * try it on one or two hosts. Clock syncing re-enters through transport, not through request, so
 * it cannot recurse. Concurrent callers share the rate-limit deadline, guarded by state_mutex_,
 * and the two slots of gate_.
 */
#include "venues/binance_http.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "foundation/digest.h"
#include "foundation/text.h"
#include "venues/binance_parse.h"
#include "venues/exchange_api.h"

namespace qv::venues {

namespace fd = qv::foundation;

// The base host has to stay first, because binance_hosts_from replaces its whole list with this
// one when the base URL matches.
const std::vector<std::string> kBinanceProductionUrls = {
    std::string(kBinanceFuturesBaseUrl), "https://fapi1.binance.com", "https://fapi2.binance.com",
    "https://fapi3.binance.com"};
const std::vector<std::string> kBinanceTestnetUrls = {"https://testnet.binancefuture.com"};

namespace {

using foundation::kUserAgent;
constexpr double kTimeoutSeconds = 12.0;

// Statuses on which a read may be tried on another host. 418 and 429 never get this far, as
// transport handles them earlier; a 400 or 401 takes the default and is final.
bool retry_status(int status) {
  switch (status) {
    case 403:
    case 408:
    case 451:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

std::string without_trailing_slash(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// Retry-After in whole seconds clamped to 10..120; 30 when missing or not whole.
long long backoff_seconds(const fd::HttpHeaders& headers) {
  std::string header = fd::trim(find_header(headers, "Retry-After"));
  // At most nine digits reach std::stoll, so it cannot overflow. "5" gives 10, "600" gives 120,
  // and "1.5" or an HTTP date gives 30.
  if (header.empty() || header.size() >= 10 ||
      !std::all_of(header.begin(), header.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 30;
  return std::clamp<long long>(std::stoll(header), 10, 120);
}

}  // namespace

std::vector<std::string> binance_hosts_from(
    std::string_view base_url, const std::optional<std::vector<std::string>>& alternates) {
  std::vector<std::string> hosts = {without_trailing_slash(base_url)};
  // A given but empty list still counts as given: the base host then stands alone, even if it is
  // the production host.
  if (alternates) {
    for (const auto& url : *alternates) hosts.push_back(without_trailing_slash(url));
  } else if (hosts[0] == kBinanceFuturesBaseUrl) {
    hosts = kBinanceProductionUrls;
  }
  return hosts;
}

std::string binance_query(const Json& params) {
  std::vector<std::pair<std::string, std::string>> fields;
  for (auto it = params.begin(); it != params.end(); ++it) {
    // A null means "not set" and must not be sent as text: symbol=BTCUSDT, price=null, side=BUY
    // gives "symbol=BTCUSDT&side=BUY".
    if (it.value().is_null()) continue;
    fields.emplace_back(it.key(), venue_param_text(it.value()));
  }
  return fd::form_encode(fields);
}

// The signature covers the query byte for byte and goes last, so nothing may be added, reordered
// or encoded again afterwards.
std::string binance_signed_query(std::string_view query, std::string_view secret) {
  return std::string(query) + "&signature=" + fd::hmac_sha256_hex(secret, query);
}

// The clock is kept by reference and must outlive this object. venue_clock_ is built from clock_,
// so clock_ has to stay declared before it.
BinanceRest::BinanceRest(std::string api_key, std::string secret, std::vector<std::string> hosts,
                         std::shared_ptr<fd::HttpClient> http, fd::Clock& clock)
    : api_key_(std::move(api_key)),
      secret_(std::move(secret)),
      hosts_(std::move(hosts)),
      http_(std::move(http)),
      clock_(clock) {}

long long BinanceRest::offset_ms() const { return venue_clock_.offset_ms(); }

// Reply bodies, connection errors and JSON errors pass through here before they enter a message,
// together with the key and secret that must not appear in it.
std::string BinanceRest::detail(std::string_view text, std::size_t max_chars) const {
  return error_detail(text, secrets(), 8192, max_chars);
}

Json BinanceRest::transport(const std::string& method, const std::string& path,
                            const std::string& query, bool held_back) {
  const bool is_get = method == "GET";
  if (is_get && held_back) {
    double left;
    {
      // The lock covers only the read of the deadline, so other threads are not held up by what
      // follows.
      std::lock_guard lock(state_mutex_);
      left = backoff_until_ - clock_.monotonic();
    }
    if (left > 0) {
      // The fraction is dropped but at least one second is shown: 12.7 gives 12 and 0.4 gives 1.
      long long wait = std::max<long long>(1, static_cast<long long>(left));
      throw ExchangeAPIError(fmt::format("Binance请求已临时退避，约{}秒后自动恢复", wait));
    }
  }
  const bool query_in_url = is_get || method == "DELETE";
  // Only reads get a second host, since repeating an order could execute it twice. Four hosts give
  // two attempts, a single host gives one.
  const int attempts =
      is_get ? static_cast<int>(std::min<std::size_t>(2, hosts_.hosts().size())) : 1;
  // An error that another host might cure is returned inside the Attempt; a final one is thrown.
  auto retry = [](ExchangeAPIError error) {
    return HostRotation::Attempt{std::nullopt, std::make_exception_ptr(std::move(error))};
  };

  auto attempt = [&](const std::string& base, int n) -> HostRotation::Attempt {
    fd::HttpRequest req;
    req.method = method;
    req.url = base + path + (query_in_url && !query.empty() ? "?" + query : "");
    if (!query_in_url) req.body = query;
    req.headers = {{"X-MBX-APIKEY", api_key_},
                   {"Content-Type", "application/x-www-form-urlencoded"},
                   {"Accept", "application/json"},
                   {"User-Agent", std::string(kUserAgent)},
                   {"Connection", "close"}};
    req.connect_timeout_seconds = kTimeoutSeconds;
    req.read_timeout_seconds = kTimeoutSeconds;
    req.cut_short_on_stop = is_get;  // an order's answer is awaited

    fd::HttpResponse resp;
    try {
      // The slot is taken before the guard exists, so only an acquired slot is released. The guard
      // ends with the try block, which frees the slot before the reply is parsed or a retry waits.
      gate_.acquire();
      struct Release {
        std::counting_semaphore<2>& gate;
        ~Release() { gate.release(); }
      } release{gate_};
      resp = http_->send(req);
    } catch (const fd::ConnectionError& e) {
      std::string text = fmt::format("Binance网络连接失败（已尝试官方线路 {}/{}）：{}", n, attempts,
                                     detail(e.what()));
      // A failed order counts as a plain error only if the request surely never left; otherwise
      // the caller must treat it as possibly executed.
      if (!is_get && !surely_unsent(e))
        throw ExchangeOutcomeUnknownError(text + std::string(kOutcomeUnknownNote));
      return retry(ExchangeAPIError(text));
    }

    if (resp.status >= 400) {
      const std::string code = parse_error_body(resp.body).code;
      std::string text = fmt::format("Binance HTTP {}: {}", resp.status, detail(resp.body));
      if (resp.status == 418 || resp.status == 429) {
        const long long seconds = backoff_seconds(resp.headers);
        std::lock_guard lock(state_mutex_);
        // Taking the maximum keeps a shorter pause from cutting a longer one: with a deadline of
        // 200, a new 10 second pause at 150 leaves 200. Orders set the pause too, although only
        // reads obey it.
        backoff_until_ = std::max(backoff_until_, clock_.monotonic() + seconds);
        throw ExchangeAPIError(text, code, resp.status);
      }
      if (is_get && retry_status(resp.status))
        return retry(ExchangeAPIError(text, code, resp.status));
      // A 5xx says nothing about whether an order went through.
      if (!is_get && resp.status >= 500)
        throw ExchangeOutcomeUnknownError(text + std::string(kOutcomeUnknownNote), code,
                                          resp.status);
      throw ExchangeAPIError(text, code, resp.status);
    }

    std::string reason;
    if (fd::trim(resp.body).empty()) {
      reason = "empty_response";
    } else {
      try {
        return {fd::parse_json(resp.body), nullptr};
      } catch (const fd::Error& e) {
        reason = detail(e.what(), 200);
      }
    }
    std::string text = fmt::format(
        "Binance返回了空内容或非JSON响应（通常是代理节点、地区拦截或官方线路临时异常）：{}",
        reason);
    // The venue answered with success but the body is unreadable: the order may stand.
    if (!is_get)
      throw ExchangeOutcomeUnknownError(text + std::string(kOutcomeUnknownNote), "", resp.status);
    return retry(ExchangeAPIError(text, "", resp.status));
  };
  return hosts_.run(attempts, attempt, [this](int n) { clock_.sleep(0.5 * n); });
}

std::optional<long long> BinanceRest::server_time() {
  // Not held back by a rate-limit pause: an order still needs the time.
  return parse_server_time(transport("GET", "/fapi/v1/time", "", false));
}

// Syncs unconditionally, unlike sync_if_stale, because a time error shows that the present offset
// is wrong however fresh it is.
void BinanceRest::sync_clock() {
  venue_clock_.sync([this] { return server_time(); }, "Binance服务器时间不可用");
}

Json BinanceRest::request(const std::string& method, const std::string& path, const Json& params,
                          bool signed_request) {
  if (signed_request) {
    venue_clock_.sync_if_stale([this] { return server_time(); }, "Binance服务器时间不可用");
  }
  for (int attempt = 1;; ++attempt) {
    // Works on a copy, so the caller's params stay untouched and the second pass starts from them
    // again. The timestamp and signature must be made anew on each pass.
    Json fields = params.is_object() ? params : Json::object();
    if (signed_request) {
      fields["timestamp"] = venue_clock_.venue_ms();
      fields["recvWindow"] = 5000;
    }
    std::string query = binance_query(fields);
    if (signed_request) query = binance_signed_query(query, secret_);
    try {
      return transport(method, path, query);
    } catch (const ExchangeOutcomeUnknownError&) {
      // Handled apart from ExchangeAPIError so that an order that may stand can never reach the
      // resend below.
      throw;
    } catch (const ExchangeAPIError& e) {
      const bool time_error =
          e.venue_code() == "-1021" ||
          std::string_view(e.what()).find("recvWindow") != std::string_view::npos;
      // A rejected timestamp means the request was not carried out, so orders may be resent as
      // well. The attempt check limits this to one resend; a second time error goes to the caller.
      if (signed_request && attempt == 1 && time_error) {
        sync_clock();
        continue;
      }
      throw;
    }
  }
}

}  // namespace qv::venues
