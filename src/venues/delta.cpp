/*
 * Matches exchange order flow to the bars of a market snapshot and reports volume, signed delta
 * and their ratio per bar. delta_feed_for picks one of two feeds, and a caller then drives it
 * through enrich. Both feeds subtract broker_time_offset_seconds from the bar times, because the
 * exchanges count in UTC while the bars carry the broker's clock. The Binance feed requests klines
 * for each timeframe and pairs every bar with the nearest one, while the Hyperliquid feed collects
 * single trades across calls and sums them per bar window. Each keeps its last result and the time
 * of it, which answers calls that follow closely.
 */
#include "venues/delta.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "foundation/errors.h"
#include "foundation/numbers.h"
#include "foundation/scope.h"
#include "foundation/values.h"
#include "venues/binance_parse.h"

namespace qv::venues {
namespace {

using foundation::HttpRequest;
using foundation::HttpResponse;

using foundation::kUserAgent;
// Below 45 s the last result is returned without a request; from there up to 300 s it is used only
// after a network failure.
constexpr double kBinanceCacheSeconds = 45.0;
constexpr double kBinanceStaleSeconds = 300.0;
constexpr double kHyperliquidCacheSeconds = 20.0;
// Four hours, the length of one h4 bar. A d1 bar therefore sums only the trades still remembered,
// not its whole day.
constexpr long long kTradeMemorySeconds = 14400;
// Below this much time left, a request could not finish anyway.
constexpr double kLeastRequestSeconds = 0.05;

// `name` selects the snapshot's bars and labels the result, `interval` is the spelling Binance
// expects, and `seconds` is the bar length.
struct TimeframeInfo {
  std::string_view name;
  std::string_view interval;
  long long seconds;
};
constexpr TimeframeInfo kTimeframeInfo[] = {{"m1", "1m", 60},    {"m5", "5m", 300},
                                            {"m15", "15m", 900}, {"h1", "1h", 3600},
                                            {"h4", "4h", 14400}, {"d1", "1d", 86400}};

// Request paths are appended with their own leading slash, so a base ending in one would give
// "//info".
std::string without_trailing_slash(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

// Floor division, as the feeds' millisecond times are read.
long long floor_div(long long a, long long b) {
  // C++ division truncates toward zero, so a negative inexact quotient needs one step down: -1500
  // / 1000 gives -1 with remainder -500, corrected to -2.
  long long q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

double cache_age(double now, double then) { return foundation::py_round(now - then, 1); }

// A negative age, after the clock was set back, counts as not fresh, and so does an age equal to
// the window.
bool fresh(double now, double then, double window) {
  const double age = now - then;
  return age >= 0.0 && age < window;
}

// Network failures (no connection, an HTTP error status, a time-out, an OS
// error) let the Binance feed fall back to its recent result.
bool is_network_failure(const std::exception_ptr& error) {
  // An exception_ptr cannot be inspected directly; rethrowing it lets the handlers sort it by
  // type.
  try {
    std::rethrow_exception(error);
  } catch (const foundation::ConnectionError&) {
    return true;
  } catch (const foundation::HttpStatusError&) {
    return true;
  } catch (const foundation::OsError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// A bar without volume gets 0, since the division would give NaN or infinity, which JSON cannot
// hold.
double ratio(double delta, double volume) { return volume == 0.0 ? 0.0 : delta / volume; }

// The size has to be read before `bars` is moved away. The gap between requested and aligned bars
// tells how many found no exchange data.
Json timeframe_record(std::size_t requested, Json bars) {
  Json record = Json::object();
  record["requested_mt5_bars"] = requested;
  record["aligned_bars"] = bars.size();
  record["bars"] = std::move(bars);
  return record;
}

}  // namespace

// Gives 0 for an unknown name; the match is case-sensitive.
long long timeframe_seconds(std::string_view timeframe) {
  for (const auto& info : kTimeframeInfo) {
    if (info.name == timeframe) return info.seconds;
  }
  return 0;
}

// Estimates how far the broker's clock runs ahead of UTC from the newest bar's open time. A bar
// that opened 40 s ago on a UTC+3 clock lies 10760 s ahead of now, 2.99 hours, which rounds to 3
// and gives 10800. Taking the newest bar over several timeframes keeps the lag small enough for
// the rounding to absorb.
long long broker_time_offset_seconds(const MarketSnapshot& market, double now) {
  std::optional<long long> newest;
  for (std::string_view tf : {"m1", "m5", "m15", "h1"}) {
    const auto& bars = market.bars(tf);
    if (bars.empty()) continue;
    newest = std::max(newest.value_or(bars.back().time), bars.back().time);
  }
  if (!newest) return 0;
  const double d = static_cast<double>(*newest - static_cast<long long>(std::floor(now)));
  const double hours = foundation::round_half_even(d / 3600.0);
  // A larger gap cannot be a time zone. Bars last updated 48 hours ago at UTC+3 give -45, and the
  // times are then used unshifted.
  if (hours < -14.0 || hours > 14.0) return 0;
  return static_cast<long long>(hours) * 3600;
}

// ---- BinanceDelta ----

BinanceDelta::BinanceDelta(std::shared_ptr<foundation::HttpClient> http,
                           const foundation::Clock& clock, std::string symbol, std::string base_url,
                           BinanceDeltaOptions options)
    : http_(std::move(http)),
      clock_(clock),
      symbol_(std::move(symbol)),
      options_(std::move(options)),
      hosts_(binance_hosts_from(base_url, options_.alternate_urls)) {}

// The cache depends on time alone: within the window a caller gets the result for the earlier
// snapshot, whatever `market` holds now.
Json BinanceDelta::enrich(const MarketSnapshot& market) {
  // The placeholder of a symbol without order flow is never sent to the exchange.
  if (symbol_ == kUnavailableDeltaSymbol) {
    throw foundation::ValueError("该品种没有可用的订单流数据源");
  }
  const double now = clock_.now();
  if (last_ && fresh(now, last_time_, kBinanceCacheSeconds)) {
    // A copy is marked, so the age never enters the stored result.
    Json cached = *last_;
    cached["cache_age_seconds"] = cache_age(now, last_time_);
    return cached;
  }
  // Failed requests of one refresh may cost one time-out in all.
  double failure_budget = options_.timeout_seconds;
  try {
    // The cache is replaced only after every timeframe succeeded; a failure halfway leaves the
    // previous result whole for the fallback below.
    Json result = compute(market, now, failure_budget);
    last_ = result;
    last_time_ = now;
    return result;
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    const double age = now - last_time_;
    if (last_ && is_network_failure(error) && age >= 0.0 && age <= kBinanceStaleSeconds) {
      // last_time_ stays as it was, so the next call tries the network again and the reported age
      // keeps growing until the 300 s limit ends the fallback.
      Json stale = *last_;
      stale["cache_age_seconds"] = cache_age(now, last_time_);
      stale["degraded"] = true;
      stale["degraded_reason"] =
          "Binance temporary network failure; using recent time-aligned Delta cache";
      return stale;
    }
    // Reached for malformed replies, for a first call with nothing cached, and for a cache that is
    // too old.
    std::rethrow_exception(error);
  }
}

Json BinanceDelta::compute(const MarketSnapshot& market, double now, double& failure_budget) {
  const long long offset = broker_time_offset_seconds(market, now);
  Json timeframes = Json::object();
  for (const auto& info : kTimeframeInfo) {
    const auto& bars = market.bars(info.name);
    // Leaves the timeframe out of the result altogether; front() and back() below need at least
    // one bar.
    if (bars.empty()) continue;
    // Broker seconds become UTC milliseconds: bar time 36000 with offset 10800 gives 25200000.
    const long long start_ms = (bars.front().time - offset) * 1000;
    // Adds one bar length so the range reaches the close of the last bar, not just its open.
    const long long end_ms = (bars.back().time - offset + info.seconds) * 1000;
    // Five spare rows beyond the bar count, capped at 1000: 200 bars ask for 205.
    const std::size_t limit = std::min<std::size_t>(bars.size() + 5, 1000);
    const auto klines = fetch_klines(info.interval, start_ms, end_ms, limit, failure_budget);
    // Half a bar either way, 30 s for m1 and 7200 s for h4. The floor of 5 s would matter only for
    // bars shorter than 10 s.
    const double tolerance = std::max<double>(5.0, static_cast<double>(info.seconds) / 2.0);
    Json aligned = Json::array();
    for (const auto& bar : bars) {
      const long long target = bar.time - offset;
      // end() stands for "no match" until a kline within the tolerance is found.
      auto match = klines.end();
      // The first kline at or after the target; unless it is exact, only it and its predecessor
      // can be nearest. For an h4 bar at 03:00 with klines at 00:00 and 04:00, the first is 10800
      // s away and too far, the second 3600 s and taken.
      auto after = klines.lower_bound(target);
      if (after != klines.end() && after->first == target) {
        match = after;
      } else {
        double best = tolerance;
        bool found = false;
        if (after != klines.begin()) {
          auto before = std::prev(after);
          const double distance = static_cast<double>(target - before->first);
          // The commas keep all three assignments under the one condition.
          if (distance <= best) match = before, best = distance, found = true;
        }
        if (after != klines.end()) {
          const double distance = static_cast<double>(after->first - target);
          // On equal distance the earlier kline stays.
          if (distance <= tolerance && (!found || distance < best)) match = after;
        }
      }
      // The bar is left out instead of being reported with zero flow, which would look like a real
      // measurement.
      if (match == klines.end()) continue;
      Json record = Json::object();
      // The unshifted broker time, so the record can be matched to the snapshot's bar.
      record["mt5_bar_time"] = bar.time;
      record["binance_volume"] = match->second.volume;
      record["binance_delta"] = match->second.delta;
      record["delta_ratio"] = ratio(match->second.delta, match->second.volume);
      aligned.push_back(std::move(record));
    }
    timeframes[std::string(info.name)] = timeframe_record(bars.size(), std::move(aligned));
  }
  Json result = Json::object();
  result["source"] = "Binance Futures";
  result["symbol"] = symbol_;
  result["usage"] = "time_aligned_delta_only_no_binance_prices";
  result["broker_time_offset_seconds"] = offset;
  result["timeframes"] = std::move(timeframes);
  result["generated_at"] = static_cast<long long>(std::floor(now));
  return result;
}

// Returns klines keyed by open time in UTC seconds, in the order lower_bound needs. The budget is
// passed by reference, so failures in one timeframe shorten what is left for the next.
std::map<long long, BinanceDelta::Kline> BinanceDelta::fetch_klines(std::string_view interval,
                                                                    long long start_ms,
                                                                    long long end_ms,
                                                                    std::size_t limit,
                                                                    double& failure_budget) {
  const std::string query = foundation::form_encode({{"symbol", symbol_},
                                                     {"interval", std::string(interval)},
                                                     {"startTime", std::to_string(start_ms)},
                                                     {"endTime", std::to_string(end_ms)},
                                                     {"limit", std::to_string(limit)}});
  // Every host is tried once at most, from the one in use; any failure moves on.
  std::exception_ptr last_error;
  auto attempt = [&](const std::string& base, int) -> HostRotation::Attempt {
    const double left = failure_budget;
    if (left < kLeastRequestSeconds) {
      // Out of time; a failed host has already handed the next refresh to the next one.
      if (last_error) std::rethrow_exception(last_error);
      // No request has failed in this call, so the budget went to failures in earlier timeframes.
      throw foundation::TimeoutError("Binance order-flow request time budget spent");
    }
    HttpRequest request;
    request.method = "GET";
    request.url = base + "/fapi/v1/klines?" + query;
    request.headers = {{"Accept", "application/json"},
                       {"User-Agent", std::string(kUserAgent)},
                       {"Connection", "close"}};
    request.connect_timeout_seconds = std::min(options_.timeout_seconds, left);
    request.read_timeout_seconds = request.connect_timeout_seconds;
    request.cut_short_on_stop = true;  // a public feed: nothing changes at the far end
    // The monotonic clock keeps a change of wall time out of the budget.
    const double started = clock_.monotonic();
    try {
      HttpResponse response = http_->send(request);
      if (response.status < 200 || response.status >= 300) {
        // Thrown inside the try, so a bad status, an empty body or unusable JSON counts as a
        // failed attempt just like a lost connection.
        throw foundation::HttpStatusError(response.status,
                                          fmt::format("Binance HTTP {}", response.status));
      }
      if (response.body.empty()) {
        throw foundation::ValueError("Binance returned an empty response");
      }
      Json parsed = foundation::parse_json(response.body);
      if (!parsed.is_array()) {
        throw foundation::ValueError("Binance returned a non-list kline response");
      }
      return {std::move(parsed), nullptr};
    } catch (...) {
      last_error = std::current_exception();
      // Only failures are charged; slow but successful requests cost nothing. The budget may drop
      // below zero, which the check at the top treats as spent.
      failure_budget -= std::max(0.0, clock_.monotonic() - started);
      return {std::nullopt, last_error};
    }
  };
  const Json rows = hosts_.run(static_cast<int>(hosts_.hosts().size()), attempt);

  std::map<long long, Kline> klines;
  // Taker sells are volume minus taker buys, so buys minus sells is twice the buys minus the
  // volume: volume 10 with 7 bought gives 4. A repeated open time keeps the later row.
  for (const BinanceKline& k : parse_klines(rows, interval))
    klines[k.open_time_s] = Kline{k.volume, 2.0 * k.taker_buy - k.volume};
  return klines;
}

// ---- HyperliquidDelta ----

HyperliquidDelta::HyperliquidDelta(std::shared_ptr<foundation::HttpClient> http,
                                   const foundation::Clock& clock, std::string coin,
                                   std::string base_url, HyperliquidDeltaOptions options)
    : http_(std::move(http)),
      clock_(clock),
      coin_(std::move(coin)),
      base_url_(without_trailing_slash(std::move(base_url))),
      options_(options) {}

// Unlike the Binance feed, a failed request goes straight to the caller, even when an older result
// exists. The remembered trades survive it and count in the next refresh.
Json HyperliquidDelta::enrich(const MarketSnapshot& market) {
  const double now = clock_.now();
  if (last_ && fresh(now, last_time_, kHyperliquidCacheSeconds)) {
    Json cached = *last_;
    cached["cache_age_seconds"] = cache_age(now, last_time_);
    return cached;
  }
  HttpRequest request;
  request.method = "POST";
  request.url = base_url_ + "/info";
  request.headers = {{"Content-Type", "application/json"}, {"User-Agent", std::string(kUserAgent)}};
  request.body = foundation::to_json_text(Json{{"type", "recentTrades"}, {"coin", coin_}},
                                          foundation::kPythonJson);
  request.connect_timeout_seconds = options_.timeout_seconds;
  request.read_timeout_seconds = options_.timeout_seconds;
  // Although a POST, the request only reads recent trades, so abandoning it changes nothing at the
  // exchange.
  request.cut_short_on_stop = true;
  HttpResponse response = http_->send(request);
  if (response.status < 200 || response.status >= 300) {
    throw foundation::HttpStatusError(response.status,
                                      fmt::format("Hyperliquid HTTP {}", response.status));
  }
  Json trades = foundation::parse_json(response.body);
  if (!trades.is_array()) throw foundation::ValueError("invalid Hyperliquid recentTrades response");
  const long long now_second = static_cast<long long>(std::floor(now));
  // Must come before the copy below, so that new trades are summed and expired ones are gone.
  remember(trades, now_second);

  // One sorted pass: each bar sums the trades of its window [t - offset, + length),
  // found by binary search, so hours of trades are never scanned per bar.
  std::vector<Trade> ordered;
  ordered.reserve(trades_.size());
  for (const auto& [tid, trade] : trades_) ordered.push_back(trade);
  // The trades are stored by id, while the binary searches need them by time.
  std::sort(ordered.begin(), ordered.end(),
            [](const Trade& a, const Trade& b) { return a.time < b.time; });
  const auto by_time = [](const Trade& trade, long long t) { return trade.time < t; };

  const long long offset = broker_time_offset_seconds(market, now);
  Json timeframes = Json::object();
  for (const auto& info : kTimeframeInfo) {
    const auto& bars = market.bars(info.name);
    Json aligned = Json::array();
    for (const auto& bar : bars) {
      const long long from = bar.time - offset;
      auto first = std::lower_bound(ordered.begin(), ordered.end(), from, by_time);
      // The end is exclusive: for an m1 bar starting at 25200 UTC, a trade at 25260 belongs to the
      // next bar and is never counted twice.
      auto end = std::lower_bound(first, ordered.end(), from + info.seconds, by_time);
      // No observed trades means no record, so bars older than the trade memory are missing rather
      // than zero.
      if (first == end) continue;
      double volume = 0.0, delta = 0.0;
      for (auto it = first; it != end; ++it) volume += it->volume, delta += it->delta;
      Json record = Json::object();
      record["mt5_bar_time"] = bar.time;
      record["external_volume"] = volume;
      record["external_delta"] = delta;
      record["delta_ratio"] = ratio(delta, volume);
      record["trade_count"] = end - first;
      aligned.push_back(std::move(record));
    }
    timeframes[std::string(info.name)] = timeframe_record(bars.size(), std::move(aligned));
  }
  Json result = Json::object();
  result["source"] = "Hyperliquid";
  result["symbol"] = coin_;
  result["usage"] = "time_aligned_recent_taker_delta_only_no_hyperliquid_prices";
  result["limitations"] =
      "Delta uses observed recentTrades only; candle volume is not converted into synthetic Delta.";
  result["broker_time_offset_seconds"] = offset;
  result["timeframes"] = std::move(timeframes);
  result["generated_at"] = now_second;
  // Counts all trades held in memory, not just those of the latest reply.
  result["observed_unique_trades"] = trades_.size();
  last_ = result;
  last_time_ = now;
  return result;
}

// Merges one reply into the trade memory. Successive replies can overlap, and keying by trade id
// makes a repeated trade overwrite itself instead of adding to the sums.
void HyperliquidDelta::remember(const Json& trades, long long now_second) {
  for (const Json& trade : trades) {
    if (!trade.is_object()) continue;
    const double time_ms = foundation::finite_or(trade.value("time", Json()), 0.0);
    const long long tid = foundation::whole_or(trade.value("tid", Json()), 0);
    // Zero is also what an unreadable time or id turns into. The upper bound keeps the cast to
    // long long below in range, as an overflowing cast is undefined.
    if (time_ms == 0.0 || tid == 0 || std::fabs(time_ms) >= 9.0e18) continue;
    double size = 0.0;
    // A missing or null size counts as 0, but one that is present and unreadable fails the whole
    // refresh.
    if (auto it = trade.find("sz"); it != trade.end() && !it->is_null()) {
      auto value = foundation::read_finite(*it);
      if (!value) throw foundation::ValueError("invalid Hyperliquid trade size");
      size = *value;
    }
    const Json side = trade.value("side", Json());
    double delta = 0.0;
    // "B" adds the size and "A" subtracts it. Any other side leaves the delta at 0 while the size
    // still counts as volume, pulling the ratio toward 0.
    if (side == "B") delta = size;
    if (side == "A") delta = -size;
    const long long seconds = floor_div(static_cast<long long>(std::floor(time_ms)), 1000);
    trades_.insert_or_assign(tid, Trade{seconds, size, delta});
  }
  // Runs after the inserts, so trades that arrive already too old are dropped at once. An age of
  // exactly 14400 s is kept.
  std::erase_if(trades_, [&](const auto& entry) {
    return now_second - entry.second.time > kTradeMemorySeconds;
  });
}

// ---- delta_feed_for ----

std::unique_ptr<DeltaFeed> delta_feed_for(std::string_view trading_symbol,
                                          std::shared_ptr<foundation::HttpClient> http,
                                          const foundation::Clock& clock,
                                          const DeltaFeedHosts& hosts) {
  // Hyperliquid takes precedence when the symbol maps to one of its coins.
  if (auto coin = foundation::hyperliquid_coin_for(trading_symbol)) {
    return std::make_unique<HyperliquidDelta>(std::move(http), clock, *coin, hosts.hyperliquid);
  }
  // A symbol with no mapping still gets a feed object, never null; its enrich then throws
  // ValueError because of the placeholder.
  std::string symbol =
      foundation::delta_symbol_for(trading_symbol).value_or(std::string(kUnavailableDeltaSymbol));
  return std::make_unique<BinanceDelta>(std::move(http), clock, std::move(symbol), hosts.binance);
}

}  // namespace qv::venues
