#include "venues/binance_futures.h"

#include <algorithm>
#include <set>
#include <cmath>

#include <fmt/format.h>

#include "foundation/text.h"
#include "foundation/values.h"
#include "venues/binance_parse.h"

namespace qv::venues {

namespace fd = qv::foundation;

namespace {

constexpr double kRulesTtl = 3600.0;
constexpr double kBalanceTtl = 3.0;
constexpr double kPositionsTtl = 1.5;
constexpr double kOrdersTtl = 4.0;

struct Timeframe {
  const char* key;
  const char* interval;
  int limit;
  double max_age;  // how old the newest remembered bar may be to stand in
};
constexpr Timeframe kTimeframes[] = {{"m1", "1m", 240, 180},    {"m5", "5m", 180, 900},
                                     {"m15", "15m", 160, 2700}, {"h1", "1h", 120, 10800},
                                     {"h4", "4h", 90, 43200},   {"d1", "1d", 45, 172800}};

const std::string& symbol_of(const Json& params) {
  static const std::string empty;
  for (const char* key : {"symbol", "instId"}) {
    auto it = params.find(key);
    if (it != params.end() && it->is_string()) return it->get_ref<const std::string&>();
  }
  return empty;
}

std::vector<std::string> hosts_for(bool testnet, const VenueConnection& connection) {
  if (!connection.base_urls.empty()) return connection.base_urls;
  return testnet ? kBinanceTestnetUrls : kBinanceProductionUrls;
}

}  // namespace

BinanceFuturesAPI::BinanceFuturesAPI(const std::string& api_key, const std::string& api_secret,
                                     bool testnet, const VenueConnection& connection)
    : rest_(check_credential("Binance", "API Key", api_key),
            check_credential("Binance", "Secret Key", api_secret), hosts_for(testnet, connection),
            connection.http ? connection.http : fd::make_http_client(), connection.clock),
      clock_(connection.clock) {}

Json BinanceFuturesAPI::request(const std::string& method, const std::string& path,
                                const Json& params, bool signed_request) {
  return guarded([&] { return rest_.request(method, path, params, signed_request); });
}

std::optional<Json> BinanceFuturesAPI::cache_get(const std::string& key, double max_age) {
  std::lock_guard lock(state_mutex_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  if (max_age >= 0 && clock_.monotonic() - it->second.first >= max_age) return std::nullopt;
  return it->second.second;
}

void BinanceFuturesAPI::cache_put(const std::string& key, const Json& value) {
  std::lock_guard lock(state_mutex_);
  cache_[key] = {clock_.monotonic(), value};
}

std::uint64_t BinanceFuturesAPI::trade_generation() const {
  std::lock_guard lock(state_mutex_);
  return trade_generation_;
}

void BinanceFuturesAPI::cache_put_read(const std::string& key, const Json& value,
                                       std::uint64_t generation) {
  std::lock_guard lock(state_mutex_);
  if (trade_generation_ == generation) cache_[key] = {clock_.monotonic(), value};
}

void BinanceFuturesAPI::drop_trade_caches(const std::string& symbol) {
  std::lock_guard lock(state_mutex_);
  ++trade_generation_;
  cache_.erase("orders:" + symbol);
  cache_.erase("positions:" + symbol);
  // A fill changes the balance too.
  std::erase_if(cache_, [](const auto& entry) { return entry.first.rfind("balance:", 0) == 0; });
}

Json BinanceFuturesAPI::validate_credentials() {
  return guarded([&] {
    const std::size_t assets =
        parse_account(request("GET", "/fapi/v2/account", Json::object(), true));
    std::string mode = "one_way";
    try {
      mode =
          parse_position_mode(request("GET", "/fapi/v1/positionSide/dual", Json::object(), true));
    } catch (const ExchangeAPIError&) {
    }
    Json result;
    result["ok"] = true;
    result["account_assets"] = assets;
    result["endpoint"] = base_url();
    result["position_mode"] = mode;
    return result;
  });
}

std::vector<std::string> BinanceFuturesAPI::symbols() {
  return guarded(
      [&] { return parse_symbols(request("GET", "/fapi/v1/exchangeInfo", Json::object(), false)); });
}

Json BinanceFuturesAPI::rules(const std::string& symbol) {
  return guarded([&] {
    const std::string key = "rules:" + symbol;
    if (auto hit = cache_get(key, kRulesTtl)) return *hit;
    Json result = parse_symbol_rules(
        request("GET", "/fapi/v1/exchangeInfo", Json::object(), false), symbol);
    cache_put(key, result);
    return result;
  });
}

std::string BinanceFuturesAPI::settlement_currency(const std::string& symbol) {
  return guarded([&] { return settlement_currency_of(rules(symbol)["raw"]); });
}

Balance BinanceFuturesAPI::balance(const std::string& currency_in) {
  return guarded([&] {
    const std::string currency = fd::to_upper(fd::trim(currency_in));
    const std::string key = "balance:" + currency;
    Json row;
    const std::uint64_t generation = trade_generation();
    if (auto hit = cache_get(key, kBalanceTtl)) {
      row = *hit;
    } else {
      row = find_balance_row(request("GET", "/fapi/v2/balance", Json::object(), true), currency);
      cache_put_read(key, row, generation);
    }
    return balance_of(row, currency);
  });
}

Json BinanceFuturesAPI::positions(const std::string& symbol) {
  return guarded([&] {
    const std::string key = "positions:" + symbol;
    const std::uint64_t generation = trade_generation();
    if (auto hit = cache_get(key, kPositionsTtl)) return *hit;
    Json out =
        parse_positions(request("GET", "/fapi/v2/positionRisk", {{"symbol", symbol}}, true));
    cache_put_read(key, out, generation);
    return out;
  });
}

Decimal BinanceFuturesAPI::quote(const std::string& symbol) {
  return guarded([&] {
    return parse_mark_price(request("GET", "/fapi/v1/premiumIndex", {{"symbol", symbol}}, false));
  });
}

BookQuote BinanceFuturesAPI::book_quote(const std::string& symbol) {
  return guarded([&] {
    return parse_book_ticker(
        request("GET", "/fapi/v1/ticker/bookTicker", {{"symbol", symbol}}, false));
  });
}

Json BinanceFuturesAPI::read_bars(const std::string& symbol, const std::string& interval, int limit,
                                  double max_age) {
  const std::string good_key = "bars:" + symbol + ":" + interval;
  try {
    Json rows = request("GET", "/fapi/v1/klines",
                        {{"symbol", symbol}, {"interval", interval}, {"limit", limit}}, false);
    const auto klines = parse_klines(rows, interval);
    check_klines_rising(klines, interval);
    Json bars = market_bars(klines);
    if (!bars.empty()) cache_put(good_key, bars);
    return bars;
  } catch (const ExchangeAPIError&) {
    auto good = cache_get(good_key, -1);
    if (good && !good->empty() && clock_.now() - good->back()["time"].get<double>() <= max_age)
      return *good;
    throw;
  }
}

Json BinanceFuturesAPI::market(const std::string& symbol) {
  return guarded([&] {
    Json timeframes = Json::object();
    for (const Timeframe& tf : kTimeframes)
      timeframes[tf.key] = read_bars(symbol, tf.interval, tf.limit, tf.max_age);
    const Json& m1 = timeframes["m1"];
    // Without an M1 bar the quote's freshness cannot be judged: no guess.
    if (m1.empty()) throw ExchangeAPIError("Binance 1m K线为空，无法判断行情新鲜度");
    double bid = 0, ask = 0;
    try {
      BookQuote q = book_quote(symbol);
      bid = q.bid.to_double();
      ask = q.ask.to_double();
    } catch (const ExchangeAPIError&) {
      bid = ask = m1.back()["close"].get<double>();
    }
    const double newest_m1 = m1.back()["time"].get<double>();  // m1 lives in timeframes
    return venue_market_snapshot("Binance Futures", symbol, std::move(timeframes), bid, ask,
                                 newest_m1, clock_.now());
  });
}

Json BinanceFuturesAPI::orders(const std::string& symbol) {
  return guarded([&] {
    const std::string key = "orders:" + symbol;
    const std::string good_key = "algo_good:" + symbol;
    const std::uint64_t generation = trade_generation();
    if (auto hit = cache_get(key, kOrdersTtl)) return *hit;
    Json result = _exchange_list(
        request("GET", "/fapi/v1/openOrders", {{"symbol", symbol}}, true), "Binance普通挂单");
    Json algo_rows = Json::array();
    try {
      std::set<std::string> seen;
      algo_rows = parse_algo_orders(
          request("GET", "/fapi/v1/openAlgoOrders", {{"symbol", symbol}}, true), seen);
      {
        std::lock_guard lock(state_mutex_);
        algo_ids_.insert(seen.begin(), seen.end());
      }
      // The stand-in for a failed algo read: never one older than an order change.
      cache_put_read(good_key, algo_rows, generation);
    } catch (const ExchangeAPIError&) {
      algo_rows = cache_get(good_key, -1).value_or(Json::array());
    }
    for (const Json& row : algo_rows) result.push_back(row);
    cache_put_read(key, result, generation);
    return result;
  });
}

Json BinanceFuturesAPI::send_order(const Json& params) {
  std::string type = fd::ascii_upper(fd::to_text(params.value("type", Json())));
  if (type != "STOP_MARKET") return request("POST", "/fapi/v1/order", params, true);

  Json answer = request("POST", "/fapi/v1/algoOrder", algo_order_params(params), true);
  if (auto id = adopt_algo_answer(answer)) {
    std::lock_guard lock(state_mutex_);
    algo_ids_.insert(*id);
  }
  return answer;
}

Json BinanceFuturesAPI::place(const Json& params) {
  return guarded([&] {
    if (!params.is_object()) throw ExchangeAPIError("Binance下单参数应为对象");
    // A fill changes the position too. Dropped once the venue has answered:
    // a read on the way until then may show the book without this order.
    Json answer;
    try {
      answer = send_order(params);
    } catch (...) {
      drop_trade_caches(symbol_of(params));
      throw;
    }
    drop_trade_caches(symbol_of(params));
    return answer;
  });
}

Json BinanceFuturesAPI::cancel(const std::string& symbol, const std::string& order_id) {
  return guarded([&] {
    bool algo = false;
    for (const Json& row : orders(symbol)) {
      if (row.is_object() && fd::to_text(row.value("orderId", Json())) == order_id) {
        algo = fd::is_json_true(row.value("_algo", Json()));
        break;
      }
    }
    {
      std::lock_guard lock(state_mutex_);
      algo = algo || algo_ids_.count(order_id) > 0;
    }
    // An order can fill while its cancel is on the way, and may be gone even
    // when the cancel failed: the caller then looks for the fill, and a cached
    // position or order list from before would hide it.
    Json answer;
    try {
      answer = algo ? request("DELETE", "/fapi/v1/algoOrder",
                              {{"symbol", symbol}, {"algoId", order_id}}, true)
                    : request("DELETE", "/fapi/v1/order",
                              {{"symbol", symbol}, {"orderId", order_id}}, true);
    } catch (...) {
      drop_trade_caches(symbol);
      throw;
    }
    {
      std::lock_guard lock(state_mutex_);
      algo_ids_.erase(order_id);
    }
    drop_trade_caches(symbol);
    return answer;
  });
}

Json BinanceFuturesAPI::close_market(const std::string& symbol, const Json& position) {
  return guarded([&] { return place(close_position_params(symbol, position)); });
}

Json BinanceFuturesAPI::trade_history(const std::string& symbol, long long start_ms) {
  return guarded([&] {
    // A call lists at most 1,000, oldest first: the next page goes on from
    // the trade after the last one, so that a busy account's newest fills
    // (ours among them) are never cut off.
    constexpr int kPage = 1000;
    constexpr int kMaxPages = 20;
    Json out = parse_trades(request(
        "GET", "/fapi/v1/userTrades", {{"symbol", symbol}, {"startTime", std::max(0LL, start_ms)}, {"limit", kPage}},
        true));
    std::size_t page = out.size();
    for (int pages = 1; page >= static_cast<std::size_t>(kPage) && pages < kMaxPages; ++pages) {
      const auto last = fd::read_whole(fd::field(out.back(), "id"));
      if (!last) break;
      const Json more =
          parse_trades(request("GET", "/fapi/v1/userTrades", {{"symbol", symbol}, {"fromId", *last + 1}, {"limit", kPage}}, true));
      for (const Json& row : more) out.push_back(row);
      page = more.size();
    }
    return out;
  });
}

namespace {
// allOrders answers one window of at most 7 days from its start, and drops a
// cancelled or expired order that never filled 3 days after it was made.
constexpr double kBinanceHistoryWindow = 7.0 * 86400.0;
constexpr double kBinanceHistoryReach = 3.0 * 86400.0;
}  // namespace

double BinanceFuturesAPI::order_history_reach_seconds() const { return kBinanceHistoryReach; }

Json BinanceFuturesAPI::order_history(const std::string& symbol, long long start_ms) {
  return guarded([&] {
    // A window that ends now: an older start would list a week long past.
    const long long now_ms = static_cast<long long>(clock_.now() * 1000.0);
    const long long earliest = now_ms - static_cast<long long>((kBinanceHistoryWindow - 60.0) * 1000.0);
    const long long start = std::max({0LL, start_ms, earliest});
    Json rows = _exchange_list(
        request("GET", "/fapi/v1/allOrders", {{"symbol", symbol}, {"startTime", start}, {"limit", 1000}}, true),
        "Binance历史订单");
    Json out = Json::array();
    for (const Json& row : rows)
      if (row.is_object()) out.push_back(row);
    std::set<std::string> seen;
    for (const Json& row : parse_algo_orders(
             request("GET", "/fapi/v1/allAlgoOrders", {{"symbol", symbol}, {"startTime", start}}, true), seen))
      out.push_back(row);
    std::lock_guard lock(state_mutex_);
    algo_ids_.insert(seen.begin(), seen.end());
    return out;
  });
}

Json BinanceFuturesAPI::find_order(const std::string& symbol, const std::string& client_id,
                                   bool conditional) {
  return guarded([&]() -> Json {
    if (client_id.empty()) throw ExchangeAPIError("Binance客户订单号为空，无法核对订单");
    try {
      if (!conditional)
        return _exchange_dict(
            request("GET", "/fapi/v1/order",
                    {{"symbol", symbol}, {"origClientOrderId", client_id}}, true),
            "Binance订单查询");
      Json row = _exchange_dict(
          request("GET", "/fapi/v1/algoOrder", {{"symbol", symbol}, {"clientAlgoId", client_id}},
                  true),
          "Binance条件单查询");
      adopt_algo_answer(row);
      row["_algo"] = true;
      return row;
    } catch (const ExchangeAPIError& e) {
      if (e.venue_code() == "-2013") return nullptr;  // the venue never took it
      throw;
    }
  });
}

}  // namespace qv::venues
