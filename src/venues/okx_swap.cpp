/*
 * Carries out account, market and order calls for OKX swaps by sending requests through OkxRest
 * and passing the answers to the okx_parse readers. Balance, positions, quotes and open orders go
 * through cached_read, which can serve a recent entry or let an older one stand in when the venue
 * fails; the other reads go out each time. Placing, cancelling and amending drop the entries they
 * make stale and raise trade_generation_, so that a read already under way cannot put old data
 * back. The cache, the generation and the position mode are shared between threads under
 * state_mutex_, which is not held during a request.
 */
#include "venues/okx_swap.h"

#include <algorithm>

#include <fmt/format.h>

#include "foundation/text.h"
#include "foundation/values.h"
#include "venues/okx_parse.h"

namespace qv::venues {

namespace fd = qv::foundation;

namespace {

struct Timeframe {
  const char* key;
  const char* bar;
  int limit;
};
// Each entry holds the name in the snapshot, the bar name sent to the venue and the number of
// candles asked for. Every entry costs market() one request.
constexpr Timeframe kTimeframes[] = {{"m1", "1m", 240}, {"m5", "5m", 180}, {"m15", "15m", 160},
                                     {"h1", "1H", 120}, {"h4", "4H", 90},  {"d1", "1D", 45}};

// The reads an order change makes stale: dropped by place and cancel.
bool is_trade_key(std::string_view key) {
  // "last:" is left out on purpose of the key scheme: entries of quote() outlive an order change,
  // while those of book_quote() under "quote:" do not.
  return key.starts_with("positions:") || key.starts_with("orders:") ||
         key.starts_with("balance:") || key.starts_with("quote:");
}

OkxCredentials checked(const std::string& api_key, const std::string& api_secret,
                       const std::string& passphrase) {
  return {check_credential("OKX", "API Key", api_key),
          check_credential("OKX", "Secret Key", api_secret),
          check_credential("OKX", "Passphrase", passphrase)};
}

}  // namespace

// An empty host list means the standard hosts, and a null client means one of our own. OkxRest
// keeps the clock by reference, so the connection's clock must outlive this object.
OKXSwapAPI::OKXSwapAPI(const std::string& api_key, const std::string& api_secret,
                       const std::string& passphrase, bool testnet,
                       const VenueConnection& connection)
    : rest_(checked(api_key, api_secret, passphrase), testnet,
            connection.base_urls.empty() ? kOkxUrls : connection.base_urls,
            connection.http ? connection.http : fd::make_http_client(), connection.clock),
      clock_(connection.clock) {}

std::string OKXSwapAPI::position_mode() const {
  std::lock_guard lock(state_mutex_);
  // Returns a copy taken under the lock. Empty means that the mode is not known yet.
  return position_mode_;
}

Json OKXSwapAPI::request(const std::string& method, const std::string& path, const Json& params,
                         bool signed_request) {
  return guarded([&] { return rest_.request(method, path, params, signed_request); });
}

// Ignores the entry's age; the caller must accept data that cached_read would call too old.
std::optional<Json> OKXSwapAPI::cache_peek(const std::string& key) const {
  std::lock_guard lock(state_mutex_);
  auto it = read_cache_.find(key);
  if (it == read_cache_.end()) return std::nullopt;
  return it->second.second;
}

// Serves an entry up to `fresh` seconds old, otherwise calls read. If that fails with an
// ExchangeAPIError, an entry up to `stale` seconds old stands in. With 2 and 30 as for positions,
// an entry 20 s old leads to a new read and is used only if that fails; at 31 s the error goes to
// the caller.
Json OKXSwapAPI::cached_read(const std::string& key, double fresh, double stale,
                             const std::function<Json()>& read) {
  const double now = clock_.monotonic();
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state_mutex_);
    // Noted before the read starts, so that an order change during it can be recognised
    // afterwards.
    generation = trade_generation_;
    auto it = read_cache_.find(key);
    if (it != read_cache_.end() && now - it->second.first <= fresh) return it->second.second;
  }
  try {
    // Runs without the lock: a slow venue must not block other callers, and read_orders takes the
    // same mutex through cache_peek. Two callers that both miss will therefore both read.
    Json value = read();
    std::lock_guard lock(state_mutex_);
    // A read that began before an order change may show the state before it. Its caller still gets
    // the value, but later callers must not. The entry's age counts from the end of the read.
    if (!is_trade_key(key) || trade_generation_ == generation)
      read_cache_[key] = {clock_.monotonic(), value};
    return value;
  } catch (const ExchangeAPIError&) {
    // The entry as it is now: one that an order change dropped meanwhile
    // never stands in.
    std::lock_guard lock(state_mutex_);
    auto it = read_cache_.find(key);
    // `now` dates from before the read, so the time spent on the failed attempt does not count
    // toward the age.
    if (it != read_cache_.end() && now - it->second.first <= stale) return it->second.second;
    throw;
  }
}

void OKXSwapAPI::drop_trade_caches() {
  std::lock_guard lock(state_mutex_);
  // Raised under the same lock that erases the entries. Otherwise a read finishing between the two
  // steps could store its old value after the erase and still find its generation unchanged.
  ++trade_generation_;
  std::erase_if(read_cache_, [](const auto& entry) { return is_trade_key(entry.first); });
}

Json OKXSwapAPI::validate_credentials() {
  return guarded([&] {
    const std::string mode =
        okx_account_position_mode(request("GET", "/api/v5/account/config", Json::object(), true));
    {
      std::lock_guard lock(state_mutex_);
      // Reached only when the answer was well formed and trading is permitted; on an error the
      // earlier mode stays.
      position_mode_ = mode;
    }
    Json result;
    result["ok"] = true;
    result["position_mode"] = mode;
    result["endpoint"] = base_url();
    return result;
  });
}

std::string OKXSwapAPI::order_position_side(const std::string& side) {
  return guarded([&]() -> std::string {
    // The first call may cost a request; later ones use the stored mode, so a mode changed at the
    // venue is not noticed until validate_credentials runs again.
    if (position_mode().empty()) validate_credentials();
    if (position_mode() != "long_short_mode") return "net";
    std::string s = fd::ascii_upper(fd::trim(side));
    // Any text other than BUY or LONG gives "short"; no side is refused.
    return s == "BUY" || s == "LONG" ? "long" : "short";
  });
}

std::vector<std::string> OKXSwapAPI::symbols() {
  return guarded([&] {
    return okx_symbols(
        request("GET", "/api/v5/public/instruments", {{"instType", "SWAP"}}, false));
  });
}

Json OKXSwapAPI::rules(const std::string& symbol) {
  return guarded([&] {
    return okx_rules(request("GET", "/api/v5/public/instruments",
                             {{"instType", "SWAP"}, {"instId", symbol}}, false));
  });
}

std::string OKXSwapAPI::settlement_currency(const std::string& symbol) {
  // Asks for the rules anew on each call. An unknown instrument fails in okx_rules, so the USDT
  // fallback applies only to a row that names no currency.
  return guarded([&] { return okx_settlement_currency(rules(symbol)["raw"]); });
}

Balance OKXSwapAPI::balance(const std::string& currency_in) {
  return guarded([&] {
    // One spelling serves the cache key, the query and the comparison in okx_balance_detail, so "
    // usdt" and "USDT" share an entry.
    const std::string currency = fd::to_upper(fd::trim(currency_in));
    Json detail = cached_read("balance:" + currency, 8.0, 45.0, [&] {
      return okx_balance_detail(
          request("GET", "/api/v5/account/balance", {{"ccy", currency}}, true), currency);
    });
    return okx_balance_of(detail, currency);
  });
}

Json OKXSwapAPI::positions(const std::string& symbol) {
  return guarded([&] {
    return cached_read("positions:" + symbol, 2.0, 30.0, [&] {
      return okx_positions(
          request("GET", "/api/v5/account/positions", {{"instId", symbol}}, true));
    });
  });
}

Decimal OKXSwapAPI::quote(const std::string& symbol) {
  return guarded([&] {
    Json value = cached_read("last:" + symbol, 1.0, 10.0, [&] {
      Json row =
          okx_first_ticker(request("GET", "/api/v5/market/ticker", {{"instId", symbol}}, false));
      // Kept as text, because a JSON number would pass through a double and could lose digits.
      return Json(okx_last_price(row).to_string());
    });
    return Decimal::from_string(value.get<std::string>());
  });
}

BookQuote OKXSwapAPI::book_quote(const std::string& symbol) {
  return guarded([&] {
    Json value = cached_read("quote:" + symbol, 1.0, 10.0, [&] {
      BookQuote q = okx_book_quote(
          okx_first_ticker(request("GET", "/api/v5/market/ticker", {{"instId", symbol}}, false)));
      return Json{{"bid", q.bid.to_string()}, {"ask", q.ask.to_string()}};
    });
    return BookQuote{Decimal::from_string(value["bid"].get<std::string>()),
                     Decimal::from_string(value["ask"].get<std::string>())};
  });
}

Json OKXSwapAPI::market(const std::string& symbol) {
  return guarded([&] {
    Json timeframes = Json::object();
    for (const Timeframe& tf : kTimeframes) {
      // A failure of any timeframe fails the whole snapshot; only the ticker below has a
      // substitute.
      timeframes[tf.key] =
          okx_candles(request("GET", "/api/v5/market/candles",
                              {{"instId", symbol}, {"bar", tf.bar}, {"limit", tf.limit}}, false),
                      tf.bar);
    }
    const Json& m1 = timeframes["m1"];
    double bid = 0, ask = 0;
    try {
      Json row =
          okx_first_ticker(request("GET", "/api/v5/market/ticker", {{"instId", symbol}}, false));
      if (row.is_null()) throw ExchangeAPIError("OKX行情报价为空");
      BookQuote q = okx_book_quote(row);
      bid = q.bid.to_double();
      ask = q.ask.to_double();
    } catch (const ExchangeAPIError&) {
      if (m1.empty()) throw ExchangeAPIError("OKX行情报价和M1 K线均为空");
      // Without a usable ticker the close of the newest M1 bar serves as both prices, so the
      // snapshot shows a spread of 0.
      bid = ask = m1.back()["close"].get<double>();
    }
    // Has to be read before timeframes is moved from on the next line, since m1 is a reference
    // into it.
    const double newest_m1 = m1.back()["time"].get<double>();  // m1 lives in timeframes
    return venue_market_snapshot("OKX Swap", symbol, std::move(timeframes), bid, ask, newest_m1,
                                 clock_.now());
  });
}

Json OKXSwapAPI::read_orders(const std::string& symbol) {
  Json ordinary = request("GET", "/api/v5/trade/orders-pending", {{"instId", symbol}}, true);
  // Called only for its check: a malformed list throws here, before the algo requests are sent.
  okx_pending_orders(ordinary);
  Json algo_rows = Json::array();
  bool failed = false;
  for (const char* kind : {"conditional", "oco", "trigger"}) {
    // Each kind is caught by itself, so one failed query does not lose the rows of the others.
    try {
      Json rows = okx_algo_orders(
          request("GET", "/api/v5/trade/orders-algo-pending",
                  {{"instType", "SWAP"}, {"instId", symbol}, {"ordType", kind}}, true));
      for (Json& row : rows) algo_rows.push_back(std::move(row));
    } catch (const ExchangeAPIError&) {
      failed = true;
    }
  }
  if (failed) {
    auto cached = cache_peek("orders:" + symbol);
    // Without this error an unanswered query would look like a position that has no stop. Order
    // changes drop the cached list, so a failure right after one ends here.
    if (!cached)
      throw ExchangeAPIError("OKX网络临时中断，策略保护单暂时无法查询，状态未知，稍后自动重试");
    for (const Json& row : *cached)
      if (row.is_object() && fd::is_json_true(row.value("_algo", Json()))) algo_rows.push_back(row);
  }
  return okx_merge_orders(ordinary, algo_rows);
}

Json OKXSwapAPI::orders(const std::string& symbol) {
  return guarded([&] {
    return cached_read("orders:" + symbol, 6.0, 45.0, [&] { return read_orders(symbol); });
  });
}

Json OKXSwapAPI::place(const Json& params) {
  return guarded([&] {
    if (!params.is_object()) throw ExchangeAPIError("OKX下单参数应为对象");
    Json body = Json::object();  // absent (null) values are not sent
    for (auto it = params.begin(); it != params.end(); ++it)
      if (!it.value().is_null()) body[it.key()] = it.value();
    // The row's texts come from the venue, which may echo the key or passphrase.
    auto refused = [&](const std::pair<std::string, std::string>& refusal, int status) {
      return ExchangeAPIError(fmt::format("OKX下单失败 {}: {}", rest_.scrub(refusal.first, 40),
                                          rest_.scrub(refusal.second)),
                              refusal.first, status);
    };
    // A stop of its own (not attached to an entry) is an algo order.
    const std::string kind = fd::to_trimmed_text(body.value("ordType", Json()));
    // The kind alone picks the endpoint; an entry that carries an attached stop keeps its own
    // ordType and goes out as an ordinary order.
    const bool algo = kind == "conditional" || kind == "oco" || kind == "trigger";
    Json data;
    try {
      data = request("POST", algo ? "/api/v5/trade/order-algo" : "/api/v5/trade/order", body, true);
    } catch (const OkxCodeError& e) {
      // Dropped on failure too: an error, such as a lost answer, does not prove that the venue did
      // not take the order.
      drop_trade_caches();
      // The row's code says more than the outer one, so it wins when present. This handler must
      // stand before the one for the base class, which would otherwise catch OkxCodeError as well.
      if (auto refusal = okx_row_refusal(e.data())) throw refused(*refusal, e.http_status());
      throw;
    } catch (const ExchangeAPIError&) {
      drop_trade_caches();
      throw;
    }
    drop_trade_caches();
    if (!data.is_array() || data.empty() || !data[0].is_object())
      throw ExchangeAPIError("OKX下单响应缺少订单结果");
    // The outer code can be "0" while the row itself refuses the order, hence a second look after
    // a successful request.
    if (auto refusal = okx_row_refusal(data)) throw refused(*refusal, 200);
    return data[0];
  });
}

Json OKXSwapAPI::cancel(const std::string& symbol, const std::string& order_id) {
  return guarded([&] {
    Json found;
    // The open orders tell whether the id belongs to an algo order, which has its own endpoint.
    // The list may come from the cache, and if it cannot be had at all, the error leaves before
    // anything is cancelled.
    for (const Json& row : orders(symbol)) {
      if (!row.is_object()) continue;
      for (const char* key : {"orderId", "ordId", "algoId"}) {
        if (fd::to_trimmed_text(row.value(key, Json())) == order_id) {
          found = row;
          break;
        }
      }
      if (!found.is_null()) break;
    }
    Json data;
    try {
      if (found.is_object() && fd::is_json_true(found.value("_algo", Json()))) {
        std::string algo_id = fd::to_trimmed_text(found.value("algoId", Json()));
        if (algo_id.empty()) algo_id = order_id;
        data = request("POST", "/api/v5/trade/cancel-algos",
                       Json::array({{{"instId", symbol}, {"algoId", algo_id}}}), true);
      } else {
        // An id not found in the list is also sent here, as an ordinary order.
        data = request("POST", "/api/v5/trade/cancel-order",
                       {{"instId", symbol}, {"ordId", order_id}}, true);
      }
    } catch (const ExchangeAPIError&) {
      drop_trade_caches();
      throw;
    }
    drop_trade_caches();
    return data;
  });
}

Json OKXSwapAPI::amend_protection(const std::string& symbol, const Json& order,
                                  const std::string& action, const Decimal& new_price) {
  return guarded([&]() -> Json {
    std::string algo_id =
        order.is_object() ? fd::to_trimmed_text(order.value("algoId", Json())) : "";
    // Rows made by okx_algo_orders carry the same id under both keys, so orderId is a valid second
    // source.
    if (algo_id.empty() && order.is_object())
      algo_id = fd::to_trimmed_text(order.value("orderId", Json()));
    if (algo_id.empty()) throw ExchangeAPIError("OKX保护单缺少Algo ID，原保护保持不变");
    // Turned into text before the request, so a price that cannot be written fails with the
    // protection untouched.
    const std::string price = venue_amount_text(new_price, "OKX保护单价格");
    // An amend changes our orders as a placement does: no read begun before
    // it may be served afterwards with the old trigger price.
    Json amended;
    try {
      amended = request("POST", "/api/v5/trade/amend-algos",
                        Json::array({okx_amend_item(symbol, algo_id, action, price)}), true);
    } catch (const ExchangeAPIError&) {
      drop_trade_caches();
      throw;
    }
    drop_trade_caches();
    return {{"old", order}, {"amended", amended}, {"new_price", price}, {"action", action}};
  });
}

Json OKXSwapAPI::close_market(const std::string& symbol, const Json& position) {
  // The size comes from the row passed in, not from a new read; a zero position throws before any
  // request. Cache dropping and refusals are left to place().
  return guarded([&] { return place(okx_close_position_params(symbol, position)); });
}

Json OKXSwapAPI::trade_history(const std::string& symbol, long long start_ms) {
  return guarded([&] {
    // A page holds the newest 100 since `begin`: older pages follow by the
    // last row's billId, so that the start of our trade on a busy account
    // is never cut off.
    constexpr std::size_t kPage = 100;
    // Bounds one call to 20 * 100 = 2000 fills.
    constexpr int kMaxPages = 20;
    Json out = Json::array();
    std::string after;
    for (int pages = 0; pages < kMaxPages; ++pages) {
      Json params = {{"instType", "SWAP"}, {"instId", symbol}, {"begin", std::max(0LL, start_ms)}, {"limit", "100"}};
      if (!after.empty()) params["after"] = after;
      const Json data = request("GET", "/api/v5/trade/fills-history", params, true);
      std::size_t rows = 0;
      if (data.is_array()) {
        for (const Json& row : data) {
          if (!row.is_object()) continue;
          out.push_back(row);
          ++rows;
        }
      }
      // A short page is the last: 250 fills take three requests (100, 100, 50), while exactly 200
      // take a third, empty one.
      if (rows < kPage) break;
      after = fd::to_trimmed_text(fd::field(out.back(), "billId"));
      // Without an id the next request would carry no `after` and fetch the newest page again,
      // adding duplicates.
      if (after.empty()) break;
    }
    return out;
  });
}

namespace {
// orders-history keeps the finished orders of the last 7 days; the algo
// history reaches 3 months, the shorter one decides.
constexpr double kOkxHistoryReach = 7.0 * 86400.0;
}  // namespace

// 7 * 86400 = 604800 seconds; absence from order_history proves nothing about an order older than
// that.
double OKXSwapAPI::order_history_reach_seconds() const { return kOkxHistoryReach; }

Json OKXSwapAPI::order_history(const std::string& symbol, long long start_ms) {
  return guarded([&] {
    const long long start = std::max(0LL, start_ms);
    auto rows_of = [](const Json& data, const char* what) {
      if (!data.is_array()) throw ExchangeAPIError(fmt::format("OKX{}响应格式异常", what));
      Json out = Json::array();
      for (const Json& row : data) {
        // One bad row fails the whole call, unlike in trade_history, which skips it: a gap here
        // could pass for an order that never existed.
        if (!row.is_object()) throw ExchangeAPIError(fmt::format("OKX{}响应格式异常", what));
        out.push_back(row);
      }
      return out;
    };
    // Milliseconds are beyond the sane-amount reader: read as a whole number.
    auto created_since = [&](const Json& row) {
      const auto t = fd::read_whole(row.value("cTime", Json()));
      // A row whose creation time cannot be read is kept, so that it is not silently lost.
      return !t || *t >= start;
    };
    Json ordinary = Json::array();
    // The finished ones from the history, the live ones from the pending list.
    for (const char* path : {"/api/v5/trade/orders-history", "/api/v5/trade/orders-pending"}) {
      Json params = {{"instType", "SWAP"}, {"instId", symbol}, {"limit", "100"}};
      // The pending list is asked without a start time; created_since filters its rows instead.
      if (std::string_view(path).find("history") != std::string_view::npos) params["begin"] = start;
      for (const Json& row : rows_of(request("GET", path, params, true), "历史订单"))
        if (created_since(row)) ordinary.push_back(row);
    }
    Json algo = Json::array();
    // The algo history is asked per kind and state; the live ones are pending.
    for (const char* kind : {"conditional", "oco"}) {
      // The empty state stands for the pending list, so two kinds with three states make six
      // requests. None is caught here, so any failure fails the call.
      for (const char* state : {"effective", "canceled", ""}) {
        Json params = {{"instType", "SWAP"}, {"instId", symbol}, {"ordType", kind}};
        if (*state) params["state"] = state;
        const char* path = *state ? "/api/v5/trade/orders-algo-history" : "/api/v5/trade/orders-algo-pending";
        for (Json row : rows_of(request("GET", path, params, true), "历史保护单")) {
          if (!created_since(row)) continue;
          // Gives algo rows the id key that okx_merge_orders looks at first.
          row["orderId"] = row.value("algoId", Json());
          row["_algo"] = true;
          algo.push_back(std::move(row));
        }
      }
    }
    return okx_merge_orders(ordinary, algo);
  });
}

Json OKXSwapAPI::find_order(const std::string& symbol, const std::string& client_id, bool conditional) {
  // Has three outcomes that callers must keep apart: the order's row, null when the venue does not
  // know the id, and an exception when the question stayed unanswered. Treating the last as null
  // could lead to a second placement.
  return guarded([&]() -> Json {
    if (client_id.empty()) throw ExchangeAPIError("OKX客户订单号为空，无法核对订单");
    Json data;
    try {
      // A conditional order (an attached stop once its entry filled) is an algo
      // order, asked for by its algo client id.
      data = conditional
                 ? request("GET", "/api/v5/trade/order-algo", {{"algoClOrdId", client_id}}, true)
                 : request("GET", "/api/v5/trade/order", {{"instId", symbol}, {"clOrdId", client_id}}, true);
    } catch (const ExchangeAPIError& e) {
      if (e.venue_code() == "51603") return nullptr;  // the venue never took it
      throw;
    }
    if (!data.is_array()) throw ExchangeAPIError("OKX订单查询响应格式异常");
    if (data.empty()) return nullptr;
    if (!data[0].is_object()) throw ExchangeAPIError("OKX订单查询响应格式异常");
    if (!conditional) return data[0];
    Json row = data[0];
    row["_algo"] = true;
    return row;
  });
}

}  // namespace qv::venues
