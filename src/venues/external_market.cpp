/*
 * Collects candles of six timeframes and the server time into one snapshot, with seven requests
 * sent one after another. snapshot() fixes a single deadline and passes it through read_klines()
 * to get(), which sends nothing once the deadline has passed. The inner steps report trouble by
 * throwing and snapshot() alone catches, so a caller receives a complete set of timeframes or
 * nothing. lag_seconds() later tells from such a snapshot how old its newest one-minute bar is.
 */
#include "venues/external_market.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "foundation/errors.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "venues/binance_parse.h"

namespace qv::venues {
namespace {

constexpr std::string_view kUserAgent = "Pelloravine/1.0";

struct Frame {
  const char* key;
  const char* interval;
  int limit;
};
// The first name is the snapshot key, the second the interval asked of the venue. Requests run in
// this order, so a spent budget is met on the later entries.
constexpr Frame kFrames[] = {{"m1", "1m", 1000}, {"m5", "5m", 1000}, {"m15", "15m", 1000},
                             {"h1", "1h", 1000}, {"h4", "4h", 600},  {"d1", "1d", 365}};

// C++ division rounds toward zero, which would put negative times one step late: -1500 / 1000
// gives -1 with remainder -500, and the correction makes it -2. The divisor must not be zero.
long long floor_div(long long a, long long b) {
  long long q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

Json bar_of(const BinanceKline& k) {
  if (!k.close_time_s) throw foundation::ValueError("kline close time does not convert");
  // Selling is what is left of the volume, held at zero if the taker part exceeds it. Volume 10
  // with taker buys of 7 gives sells of 3, a delta of 4 and a ratio of 0.4.
  const double taker_sell = std::max(0.0, k.volume - k.taker_buy);
  const double delta = k.taker_buy - taker_sell;
  Json bar = Json::object();
  bar["time"] = k.open_time_s;
  bar["close_time"] = *k.close_time_s;
  bar["open"] = k.open;
  bar["high"] = k.high;
  bar["low"] = k.low;
  bar["close"] = k.close;
  bar["volume"] = k.volume;
  bar["taker_buy_volume"] = k.taker_buy;
  bar["taker_sell_volume"] = taker_sell;
  bar["delta"] = delta;
  // A bar without trades would otherwise divide by zero and put a value into the snapshot that is
  // not finite.
  bar["delta_ratio"] = k.volume == 0.0 ? 0.0 : delta / k.volume;
  return bar;
}

}  // namespace

// The clock is kept by reference and must outlive this object. Trailing slashes go because the
// paths given to get() begin with one.
ExternalGoldMarket::ExternalGoldMarket(std::shared_ptr<foundation::HttpClient> http,
                                       const foundation::Clock& clock, std::string symbol,
                                       std::string base_url, ExternalGoldMarketOptions options)
    : http_(std::move(http)),
      clock_(clock),
      symbol_(foundation::ascii_upper(symbol)),
      base_url_(std::move(base_url)),
      options_(options) {
  while (base_url_.ends_with('/')) base_url_.pop_back();
}

std::optional<Json> ExternalGoldMarket::snapshot() {
  try {
    // The monotonic clock keeps the budget right when the system time is changed during the
    // requests.
    const double deadline = clock_.monotonic() + options_.timeout_seconds;
    const Json time = get("/fapi/v1/time", deadline);
    if (!time.is_object() || !time.contains("serverTime")) {
      throw foundation::KeyError("serverTime");
    }
    auto server_ms = foundation::read_finite(time.at("serverTime"));
    // The bound lies below the largest long long, about 9.22e18, so the cast that follows is
    // defined.
    if (!server_ms || std::fabs(*server_ms) >= 9.0e18) {
      throw foundation::ValueError("serverTime does not convert");
    }
    const long long server_time_ms = static_cast<long long>(std::floor(*server_ms));
    Json out = Json::object();
    out["timestamp"] = floor_div(server_time_ms, 1000);
    out["server_time_ms"] = server_time_ms;
    out["symbol"] = symbol_;
    out["source"] = fmt::format("Binance Futures {} Perpetual", symbol_);
    out["price_usage"] = "market_regime_only_not_order_price";
    for (const Frame& frame : kFrames) {
      out[frame.key] = read_klines(frame.interval, frame.limit, deadline);
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json ExternalGoldMarket::get(const std::string& path_and_query, double deadline) {
  const double left = deadline - clock_.monotonic();
  if (left <= 0.0) throw foundation::TimeoutError("external market time budget spent");
  foundation::HttpRequest request;
  request.method = "GET";
  request.url = base_url_ + path_and_query;
  request.headers = {{"User-Agent", std::string(kUserAgent)}};
  // Each request gets no more than what is left: with a 20 second budget and 12.5 already used,
  // both time-outs become 7.5.
  request.connect_timeout_seconds = std::min(options_.timeout_seconds, left);
  request.read_timeout_seconds = request.connect_timeout_seconds;
  request.cut_short_on_stop = true;  // a public feed: nothing changes at the far end
  foundation::HttpResponse response = http_->send(request);
  if (response.status < 200 || response.status >= 300) {
    throw foundation::HttpStatusError(response.status,
                                      fmt::format("Binance HTTP {}", response.status));
  }
  return foundation::parse_json(response.body);
}

Json ExternalGoldMarket::read_klines(const std::string& interval, int limit, double deadline) {
  const std::string query = foundation::form_encode(
      {{"symbol", symbol_}, {"interval", interval}, {"limit", std::to_string(limit)}});
  const Json rows = get("/fapi/v1/klines?" + query, deadline);
  Json bars = Json::array();
  for (const BinanceKline& k : parse_klines(rows, interval)) bars.push_back(bar_of(k));
  // All the limits in kFrames are above 50, so 50 bars are enough in each timeframe even though
  // more were asked for.
  if (bars.size() < static_cast<std::size_t>(std::min(limit, 50))) {
    throw foundation::ValueError(fmt::format("insufficient {} {} candles", interval, symbol_));
  }
  return bars;
}

std::optional<long long> lag_seconds(const Json& snapshot) {
  if (!snapshot.is_object()) return std::nullopt;
  auto server_ms = foundation::read_whole(snapshot.value("server_time_ms", Json()));
  auto m1 = snapshot.find("m1");
  // The order of these tests matters: the iterator is read only after the end check, and back()
  // needs a list that is not empty.
  if (!server_ms || m1 == snapshot.end() || !m1->is_array() || m1->empty() ||
      !m1->back().is_object()) {
    return std::nullopt;
  }
  auto close_time = foundation::read_whole(m1->back().value("close_time", Json()));
  if (!close_time) return std::nullopt;
  return std::max(0LL, floor_div(*server_ms, 1000) - *close_time);
}

}  // namespace qv::venues
