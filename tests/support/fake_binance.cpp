/*
 * Plays a Binance USD-M futures venue in memory, so that client code can trade against it over
 * HTTP without a real exchange. The constructor seeds symbols, prices and a balance, and registers
 * the routes; signed routes first pass check_signed. Orders go through place_order or place_algo,
 * then match() compares them with the symbol's price, fill() books the trade and the position, and
 * expire_reduce_only() sweeps up orders left without a position. set_price() runs the same
 * matching, so a test moves the market by calling it. Handlers and public methods that touch this
 * state hold state_mutex_, while the inner methods take no lock and count on their caller to hold
 * it.
 */
#include "support/fake_binance.h"

#include <cmath>

#include "foundation/digest.h"
#include "foundation/text.h"
#include "venues/exchange_api.h"

namespace qv::testing {

namespace fd = qv::foundation;
using fd::Decimal;

namespace {

ExchangeReply ok(const Json& value) { return {200, fd::to_json_text(value, fd::kCompactJson), {}}; }

// Errors carry the numeric code and the text in the body next to the HTTP status, so a client can
// tell apart refusals that share status 400.
ExchangeReply error(int status, int code, const std::string& msg) {
  return {status, fd::to_json_text(Json{{"code", code}, {"msg", msg}}, fd::kCompactJson), {}};
}

// For text that is known to be a number. Numbers in order requests go through Decimal::parse
// instead, whose empty result becomes an error reply.
Decimal dec(const std::string& text) { return Decimal::from_string(text); }
std::string fixed(const Decimal& d) { return d.to_fixed(); }

long long interval_seconds(const std::string& interval) {
  static const std::map<std::string, long long> table = {
      {"1m", 60}, {"5m", 300}, {"15m", 900}, {"1h", 3600}, {"4h", 14400}, {"1d", 86400}};
  auto it = table.find(interval);
  // An interval outside the table is treated as one minute.
  return it == table.end() ? 60 : it->second;
}

// Builds one exchangeInfo entry. The base asset is cut from the first three letters, so BTCUSDT
// gives BTC. The last filter has no filterType on purpose of the data's shape: a reader of the
// list meets an entry it can't classify.
Json symbol_info(const std::string& symbol, const std::string& contract, const std::string& status,
                 const std::string& margin) {
  return {
      {"symbol", symbol},
      {"pair", symbol},
      {"contractType", contract},
      {"status", status},
      {"baseAsset", symbol.substr(0, 3)},
      {"quoteAsset", margin},
      {"marginAsset", margin},
      {"pricePrecision", 2},
      {"quantityPrecision", 3},
      {"filters",
       Json::array({{{"filterType", "PRICE_FILTER"}, {"tickSize", "0.10"}, {"minPrice", "0.10"}},
                    {{"filterType", "LOT_SIZE"},
                     {"stepSize", "0.001"},
                     {"minQty", "0.001"},
                     {"maxQty", "1000"}},
                    {{"filterType", "MIN_NOTIONAL"}, {"notional", "100"}},
                    {{"note", "no filter type"}}})}};
}

}  // namespace

FakeBinance::FakeBinance(std::string api_key, std::string secret, fd::Clock& clock, int hosts)
    : FakeExchangeServer(hosts, clock), api_key_(std::move(api_key)), secret_(std::move(secret)) {
  // The list mixes perpetuals with a dated contract, a symbol that is settling and one margined in
  // USDC, so filtering by contract type, status or margin has something to drop. BTCUSDT_260327
  // and LUNAUSDT get no price below, so orders for them are refused as an invalid symbol until
  // set_price() gives them one.
  symbols_ = Json::array({symbol_info("BTCUSDT", "PERPETUAL", "TRADING", "USDT"),
                          symbol_info("ETHUSDT", "PERPETUAL", "TRADING", "USDT"),
                          symbol_info("XAUUSDT", "TRADIFI_PERPETUAL", "TRADING", "USDT"),
                          symbol_info("BTCUSDC", "PERPETUAL", "TRADING", "USDC"),
                          symbol_info("BTCUSDT_260327", "CURRENT_QUARTER", "TRADING", "USDT"),
                          symbol_info("LUNAUSDT", "PERPETUAL", "SETTLING", "USDT")});
  prices_ = {{"BTCUSDT", dec("50000.00")},
             {"ETHUSDT", dec("3000.00")},
             {"XAUUSDT", dec("2650.00")},
             {"BTCUSDC", dec("50000.00")}};
  // The pair holds the wallet balance first and the available balance second, both as text.
  balances_["USDT"] = {"1000.00000000", "900.00000000"};

  route("GET", "/fapi/v1/time", [this](const ExchangeRequest&) {
    return ok({{"serverTime", server_ms()}});
  });
  route("GET", "/fapi/v1/exchangeInfo", [this](const ExchangeRequest&) {
    std::lock_guard lock(state_mutex_);
    return ok({{"timezone", "UTC"}, {"serverTime", server_ms()}, {"symbols", symbols_}});
  });
  route("GET", "/fapi/v1/premiumIndex", [this](const ExchangeRequest& r) {
    std::lock_guard lock(state_mutex_);
    std::string s = r.field("symbol");
    if (!prices_.count(s)) return error(400, -1121, "Invalid symbol.");
    return ok({{"symbol", s},
               {"markPrice", fixed(prices_[s])},
               {"indexPrice", fixed(prices_[s])},
               {"lastFundingRate", "0.00010000"},
               {"time", server_ms()}});
  });
  route("GET", "/fapi/v1/ticker/bookTicker", [this](const ExchangeRequest& r) {
    std::lock_guard lock(state_mutex_);
    std::string s = r.field("symbol");
    if (!prices_.count(s)) return error(400, -1121, "Invalid symbol.");
    // The ask lies one tick above the bid: a price of 50000.00 gives 50000.00 and 50000.10.
    return ok({{"symbol", s},
               {"bidPrice", fixed(prices_[s])},
               {"bidQty", "5"},
               {"askPrice", fixed(prices_[s] + dec("0.10"))},
               {"askQty", "5"},
               {"time", server_ms()}});
  });
  route("GET", "/fapi/v1/klines", [this](const ExchangeRequest& r) {
    std::lock_guard lock(state_mutex_);
    std::string limit = r.field("limit");
    return ok(
        kline_rows(r.field("symbol"), r.field("interval"), limit.empty() ? 500 : std::stoi(limit)));
  });
  route("GET", "/fapi/v2/account", [this](const ExchangeRequest& r) {
    // An empty result means the request passed; otherwise the reply to send is already built. The
    // signed routes share this pattern.
    if (auto bad = check_signed(r)) return *bad;
    std::lock_guard lock(state_mutex_);
    Json assets = Json::array();
    for (const auto& [asset, b] : balances_)
      assets.push_back(
          {{"asset", asset}, {"walletBalance", b.first}, {"availableBalance", b.second}});
    // Positions are left empty in this reply; they are served by the positionRisk route.
    return ok({{"canTrade", can_trade_},
               {"canWithdraw", false},
               {"assets", assets},
               {"positions", Json::array()}});
  });
  route("GET", "/fapi/v1/positionSide/dual", [this](const ExchangeRequest& r) {
    if (auto bad = check_signed(r)) return *bad;
    std::lock_guard lock(state_mutex_);
    return ok({{"dualSidePosition", hedge_}});
  });
  route("GET", "/fapi/v2/balance", [this](const ExchangeRequest& r) {
    if (auto bad = check_signed(r)) return *bad;
    std::lock_guard lock(state_mutex_);
    // Adds up the open profit over all positions. A long of 0.002 from 50000 at a price of 51000
    // adds 2; a short has a negative amount, so the same move subtracts. The sum is shown on the
    // USDT row alone.
    Decimal upl;
    for (const auto& [key, p] : positions_) {
      // Position keys are "symbol|side", so the part before the bar is the symbol.
      std::string symbol = key.substr(0, key.find('|'));
      upl += (price_of(symbol) - p.entry) * p.amount;
    }
    Json rows = Json::array();
    for (const auto& [asset, b] : balances_)
      rows.push_back({{"accountAlias", "fake"},
                      {"asset", asset},
                      {"balance", b.first},
                      {"crossWalletBalance", b.first},
                      {"crossUnPnl", asset == "USDT" ? fixed(upl) : "0.00000000"},
                      {"availableBalance", b.second},
                      {"maxWithdrawAmount", b.second},
                      {"updateTime", server_ms()}});
    return ok(rows);
  });
  route("GET", "/fapi/v2/positionRisk", [this](const ExchangeRequest& r) {
    if (auto bad = check_signed(r)) return *bad;
    std::lock_guard lock(state_mutex_);
    // Each read uses up one lagged reply, whichever symbol it asks for. A symbol without a
    // snapshot gets its live rows even while the lag lasts.
    if (position_lag_reads_ > 0) {
      --position_lag_reads_;
      auto lagged = lagged_positions_.find(r.field("symbol"));
      if (lagged != lagged_positions_.end()) return ok(lagged->second);
    }
    return ok(position_rows(r.field("symbol")));
  });
  route("GET", "/fapi/v1/openOrders", [this](const ExchangeRequest& r) {
    if (auto bad = check_signed(r)) return *bad;
    std::lock_guard lock(state_mutex_);
    Json rows = Json::array();
    for (const Json& o : orders_) {
      if (o["symbol"] != r.field("symbol") || !resting(o)) continue;
      // A newly placed order can stay out of this list for some reads. The count drops just on a
      // read that would have shown the order, so asking for another symbol doesn't use it up.
      auto hidden = hidden_reads_.find(o["orderId"].get<long long>());
      if (hidden != hidden_reads_.end() && hidden->second > 0) {
        --hidden->second;
        continue;
      }
      rows.push_back(o);
    }
    return ok(rows);
  });
  route("GET", "/fapi/v1/openAlgoOrders", [this](const ExchangeRequest& r) {
    if (auto bad = check_signed(r)) return *bad;
    std::lock_guard lock(state_mutex_);
    Json rows = Json::array();
    for (const Json& a : algos_)
      if (a["algoStatus"] == "NEW" &&
          (r.field("symbol").empty() || a["symbol"] == r.field("symbol")))
        rows.push_back(a);
    // The same rows can come bare or inside an object with a total, so a test can present the
    // client with both forms.
    return ok(wrap_algo_ ? Json{{"orders", rows}, {"total", rows.size()}} : rows);
  });
  route("POST", "/fapi/v1/order", [this](const ExchangeRequest& r) {
    if (auto bad = check_signed(r)) return *bad;
    std::lock_guard lock(state_mutex_);
    return place_order(r);
  });
  route("POST", "/fapi/v1/algoOrder", [this](const ExchangeRequest& r) {
    if (auto bad = check_signed(r)) return *bad;
    std::lock_guard lock(state_mutex_);
    return place_algo(r);
  });
  route("GET", "/fapi/v1/order", [this](const ExchangeRequest& r) {
    if (auto bad = check_signed(r)) return *bad;
    std::lock_guard lock(state_mutex_);
    // Finds orders in whatever state, including those still hidden from openOrders. place_order
    // gives each order a non-empty client id, so a lookup by orderId alone doesn't match on an
    // empty one.
    for (const Json& o : orders_)
      if (o["symbol"] == r.field("symbol") &&
          (o["clientOrderId"] == r.field("origClientOrderId") ||
           std::to_string(o["orderId"].get<long long>()) == r.field("orderId")))
        return ok(o);
    return error(400, -2013, "Order does not exist.");
  });
  route("GET", "/fapi/v1/algoOrder", [this](const ExchangeRequest& r) {
    if (auto bad = check_signed(r)) return *bad;
    std::lock_guard lock(state_mutex_);
    // Here the ids are enough; the symbol is not compared.
    for (const Json& a : algos_)
      if (a["clientAlgoId"] == r.field("clientAlgoId") ||
          std::to_string(a["algoId"].get<long long>()) == r.field("algoId"))
        return ok(a);
    return error(400, -2013, "Order does not exist.");
  });
  route("DELETE", "/fapi/v1/order", [this](const ExchangeRequest& r) {
    if (auto bad = check_signed(r)) return *bad;
    std::lock_guard lock(state_mutex_);
    for (Json& o : orders_) {
      // Plays the race in which an order fills just before its cancel arrives. fill_limit() leaves
      // the order filled or expired, so the next test no longer finds it resting and the client
      // gets "Unknown order sent." although the order did trade.
      if (std::to_string(o["orderId"].get<long long>()) == r.field("orderId") && resting(o) &&
          o["type"] == "LIMIT" && fill_on_cancel_ > 0) {
        --fill_on_cancel_;
        fill_limit(o, true);
      }
      if (std::to_string(o["orderId"].get<long long>()) == r.field("orderId") && resting(o)) {
        o["status"] = "CANCELED";
        return ok(o);
      }
    }
    return error(400, -2011, "Unknown order sent.");
  });
  route("DELETE", "/fapi/v1/algoOrder", [this](const ExchangeRequest& r) {
    if (auto bad = check_signed(r)) return *bad;
    std::lock_guard lock(state_mutex_);
    // Just an algo order still in NEW can be canceled; one that has fired, expired or been
    // canceled gives the same error as an unknown id.
    for (Json& a : algos_) {
      if (std::to_string(a["algoId"].get<long long>()) == r.field("algoId") &&
          a["algoStatus"] == "NEW") {
        a["algoStatus"] = "CANCELED";
        return ok({{"algoId", a["algoId"]},
                   {"clientAlgoId", a["clientAlgoId"]},
                   {"code", "200"},
                   {"msg", "success"}});
      }
    }
    return error(400, -2011, "Unknown order sent.");
  });
  route("GET", "/fapi/v1/userTrades", [this](const ExchangeRequest& r) {
    if (auto bad = check_signed(r)) return *bad;
    std::lock_guard lock(state_mutex_);
    return ok(listed_trades(r));
  });
  // start() comes last, once the routes and the state they read are in place.
  add_history_routes();
  start();
}

// Checks key, signature and time in that order, so a wrong key is reported even when the signature
// is wrong too. Returns the error reply, or nothing when the request may go on.
std::optional<ExchangeReply> FakeBinance::check_signed(const ExchangeRequest& r) {
  if (r.header("X-MBX-APIKEY") != api_key_)
    return error(401, -2015, "Invalid API-key, IP, or permissions for action.");
  // The signature covers the raw text as sent, not the parsed fields, so a client must sign
  // exactly the bytes it sends: the query for GET and DELETE, the body otherwise.
  const std::string& raw = r.method == "GET" || r.method == "DELETE" ? r.query : r.body;
  // All that follows the last "&signature=" is compared as the signature, so it must be the final
  // parameter. The 11 used below is the length of that marker.
  std::size_t at = raw.rfind("&signature=");
  if (at == std::string::npos)
    return error(400, -1102,
                 "Mandatory parameter 'signature' was not sent, was empty/null, or malformed.");
  if (foundation::hmac_sha256_hex(secret_, raw.substr(0, at)) != raw.substr(at + 11))
    return error(400, -1022, "Signature for this request is not valid.");
  // The leading "0" lets a missing timestamp parse as 0, which ends in the time error below
  // instead of an exception from stoll.
  long long timestamp = std::stoll("0" + r.field("timestamp"));
  long long window = r.field("recvWindow").empty() ? 5000 : std::stoll(r.field("recvWindow"));
  long long now = server_ms();
  // A request may be up to 1000 ms ahead and up to recvWindow behind. With now = 10000 and the
  // default window of 5000, timestamps from 5000 to 11000 pass.
  if (timestamp > now + 1000 || now - timestamp > window)
    return error(400, -1021, "Timestamp for this request is outside of the recvWindow.");
  return std::nullopt;
}

// A symbol without a price gives 0. The order routes refuse such symbols first, so they don't
// trade at that 0.
Decimal FakeBinance::price_of(const std::string& symbol) const {
  auto it = prices_.find(symbol);
  return it == prices_.end() ? Decimal(0) : it->second;
}

// Checks an order against the position mode. Hedge mode wants LONG or SHORT and refuses
// reduceOnly; one-way mode wants BOTH or no side at all.
std::optional<ExchangeReply> FakeBinance::check_position_rules(const std::string& symbol,
                                                               const std::string& side,
                                                               const std::string& position_side,
                                                               bool reduce_only,
                                                               const Decimal& qty) {
  if (hedge_) {
    if (position_side != "LONG" && position_side != "SHORT")
      return error(400, -4061, "Order's position side does not match user's setting.");
    if (reduce_only) return error(400, -1106, "Parameter 'reduceOnly' sent when not required.");
    return std::nullopt;
  }
  if (!position_side.empty() && position_side != "BOTH")
    return error(400, -4061, "Order's position side does not match user's setting.");
  if (reduce_only) {
    // The count() test keeps operator[] from creating an empty position during a mere check.
    Decimal amount =
        positions_.count(symbol + "|BOTH") ? positions_[symbol + "|BOTH"].amount : Decimal(0);
    // A reduce-only order must be on the exit side and no larger than the position. With a long of
    // 0.005, SELL 0.005 passes, while SELL 0.006 and a BUY of whatever size are rejected.
    bool reduces = side == "SELL" ? amount > Decimal(0) && qty <= amount
                                  : amount < Decimal(0) && qty <= -amount;
    if (!reduces) return error(400, -2022, "ReduceOnly Order is rejected.");
  }
  return std::nullopt;
}

// Validates everything before taking an id, so a refused order leaves no trace in the state. The
// caller holds state_mutex_ and has done its own signature check, if one is wanted.
ExchangeReply FakeBinance::place_order(const ExchangeRequest& r) {
  const std::string symbol = r.field("symbol");
  if (!prices_.count(symbol)) return error(400, -1121, "Invalid symbol.");
  const std::string type = r.field("type");
  const std::string side = r.field("side");
  // Stop and take-profit types are refused here, so a client has to send them to the algo route.
  if (type != "MARKET" && type != "LIMIT")
    return error(400, -4120,
                 "Order type not supported for this endpoint. Please use the Algo Order API "
                 "endpoints instead.");
  if (side != "BUY" && side != "SELL") return error(400, -1117, "Invalid side.");
  auto qty = Decimal::parse(r.field("quantity"));
  if (!qty || *qty <= Decimal(0))
    return error(400, -1102,
                 "Mandatory parameter 'quantity' was not sent, was empty/null, or malformed.");
  const bool reduce_only = r.field("reduceOnly") == "true";
  // When reduceOnly is sent it must be spelled exactly "true" or "false"; other text is an error,
  // not a silent false.
  if (r.has_field("reduceOnly") && r.field("reduceOnly") != "true" &&
      r.field("reduceOnly") != "false")
    return error(400, -1130, "Data sent for parameter 'reduceOnly' is not valid.");
  const std::string position_side = r.field("positionSide");
  if (auto bad = check_position_rules(symbol, side, position_side, reduce_only, *qty)) return *bad;
  std::optional<Decimal> price;
  if (type == "LIMIT") {
    price = Decimal::parse(r.field("price"));
    if (!price || *price <= Decimal(0))
      return error(400, -1102,
                   "Mandatory parameter 'price' was not sent, was empty/null, or malformed.");
  }
  // Orders, algo orders and trades draw from one counter, so an id names one thing across all
  // three lists. cancel_user_order() relies on this when it searches two lists for one id.
  long long id = next_id_++;
  std::string client_id = r.field("newClientOrderId");
  Json order = {{"orderId", id},
                {"symbol", symbol},
                {"status", "NEW"},
                {"clientOrderId", client_id.empty() ? "web_" + std::to_string(id) : client_id},
                {"price", price ? fixed(*price) : "0"},
                {"avgPrice", "0"},
                {"origQty", fixed(*qty)},
                {"executedQty", "0"},
                {"type", type},
                {"origType", type},
                {"side", side},
                {"positionSide", position_side.empty() ? "BOTH" : position_side},
                {"reduceOnly", reduce_only},
                {"timeInForce", type == "LIMIT" ? r.field("timeInForce") : "GTC"},
                {"stopPrice", "0"},
                {"updateTime", server_ms()}};
  // A market order fills in full at the current price. It joins orders_ after the fill, because
  // the sweep at the end of fill() would otherwise see a reduce-only order still in NEW with its
  // position gone and expire it.
  if (type == "MARKET") {
    Decimal at = price_of(symbol);
    fill(symbol, side, order["positionSide"], *qty, at, id);
    order["status"] = "FILLED";
    order["executedQty"] = fixed(*qty);
    order["avgPrice"] = fixed(at);
    orders_.push_back(order);
    return ok(order);
  }
  // The listing delay and the fill plan are copied under the order's id at placement, so changing
  // the settings later affects new orders and not this one.
  if (listing_delay_ > 0) hidden_reads_[id] = listing_delay_;
  if (!limit_parts_.empty()) part_plans_[id] = limit_parts_;
  orders_.push_back(order);
  match(symbol);
  // match() may have filled the stored copy at once, which leaves the local `order` out of date.
  // Matching adds nothing to orders_, so back() is still this order.
  return ok(orders_.back());
}

// Accepts conditional orders that wait for a trigger price. Field names that belong to the plain
// order route are refused, so a client that mixes up the two formats gets an error.
ExchangeReply FakeBinance::place_algo(const ExchangeRequest& r) {
  const std::string symbol = r.field("symbol");
  if (!prices_.count(symbol)) return error(400, -1121, "Invalid symbol.");
  if (r.field("algoType") != "CONDITIONAL") return error(400, -1102, "Invalid algoType.");
  if (r.has_field("stopPrice") || r.has_field("newClientOrderId") ||
      r.has_field("newOrderRespType"))
    return error(400, -1104, "Not all sent parameters were read.");
  const std::string type = r.field("type");
  if (type != "STOP_MARKET" && type != "TAKE_PROFIT_MARKET")
    return error(400, -1116, "Invalid orderType.");
  auto trigger = Decimal::parse(r.field("triggerPrice"));
  if (!trigger || *trigger <= Decimal(0))
    return error(400, -1102,
                 "Mandatory parameter 'triggerPrice' was not sent, was empty/null, or malformed.");
  const bool close_position = r.field("closePosition") == "true";
  if (close_position && (r.has_field("quantity") || r.has_field("reduceOnly")))
    return error(400, -1106, "Parameter 'quantity' sent when not required.");
  // A closePosition order has no size of its own; it is stored as 0 and match() takes the size
  // from the position when the order fires.
  auto qty = close_position ? std::optional<Decimal>(Decimal(0)) : Decimal::parse(r.field("quantity"));
  if (!close_position && (!qty || *qty <= Decimal(0)))
    return error(400, -1102,
                 "Mandatory parameter 'quantity' was not sent, was empty/null, or malformed.");
  const std::string side = r.field("side");
  const bool reduce_only = r.field("reduceOnly") == "true";
  const std::string position_side = r.field("positionSide");
  if (hedge_ && reduce_only)
    return error(400, -1106, "Parameter 'reduceOnly' sent when not required.");
  // Passes false for reduce_only, so just the position side is checked. A reduce-only trigger may
  // thus be placed before a position exists; its size is checked when it fires.
  if (auto bad = check_position_rules(symbol, side, position_side, false, *qty)) return *bad;
  long long id = next_id_++;
  std::string client_id = r.field("clientAlgoId");
  Json algo = {{"algoId", id},
               {"clientAlgoId", client_id.empty() ? "web_algo_" + std::to_string(id) : client_id},
               {"algoType", "CONDITIONAL"},
               {"orderType", type},
               {"symbol", symbol},
               {"side", side},
               {"positionSide", position_side.empty() ? "BOTH" : position_side},
               {"quantity", fixed(*qty)},
               {"triggerPrice", fixed(*trigger)},
               {"price", "0"},
               {"algoStatus", "NEW"},
               {"reduceOnly", reduce_only},
               {"closePosition", close_position},
               {"workingType", r.has_field("workingType") ? r.field("workingType") : "CONTRACT_PRICE"},
               {"createTime", server_ms()},
               {"updateTime", server_ms()}};
  algos_.push_back(algo);
  // A trigger the price has already reached fires right here. The reply below is the order as it
  // was placed, with status NEW, and later reads show what became of it.
  match(symbol);
  return ok(algo);
}

// Books one execution: updates the position, realizes profit on the part that closes, records the
// trade and expires orders the new position no longer supports. The amount is signed, positive for
// long and negative for short.
void FakeBinance::fill(const std::string& symbol, const std::string& side,
                       const std::string& position_side, const Decimal& qty, const Decimal& price,
                       long long order_id) {
  Position& p = positions_[symbol + "|" + position_side];
  Decimal delta = side == "BUY" ? qty : -qty;
  Decimal realized;
  // A fill adds when the position is flat or already points the same way; otherwise it closes, and
  // may turn, the position.
  bool adds = p.amount.is_zero() || (p.amount > Decimal(0)) == (delta > Decimal(0));
  if (adds) {
    Decimal size = p.amount.abs();
    // The entry is the average weighted by size: 0.001 at 50000 plus 0.003 at 52000 gives (50 +
    // 156) / 0.004 = 51500. This must run before the amount changes.
    p.entry = (size * p.entry + qty * price) / (size + qty);
    p.amount += delta;
  } else {
    // Profit arises just on the part that closes. Buying 0.003 at 49000 against a short of 0.002
    // from 50000 closes 0.002, so (49000 - 50000) * 0.002 * -1 = 2. The other 0.001 becomes a long
    // with entry 49000.
    Decimal closing = std::min(qty, p.amount.abs());
    realized = (price - p.entry) * closing * (p.amount > Decimal(0) ? Decimal(1) : Decimal(-1));
    p.amount += delta;
    // A flat position drops its entry and a turned one starts at the fill price, while one that
    // merely shrank keeps the old entry.
    if (p.amount.is_zero())
      p.entry = Decimal(0);
    else if ((p.amount > Decimal(0)) == (delta > Decimal(0)))
      p.entry = price;
  }
  // Realized profit goes to the USDT wallet balance. The available balance stays as set, and the
  // commission is shown in the trade without being taken off here.
  auto& balance = balances_["USDT"];
  balance.first = fixed(dec(balance.first) + realized);
  const long long trade_id = next_id_++;
  // The trade is booked at once, but its listing is held back for this many reads, so a position
  // can change before the history shows why.
  if (fill_history_lag_ > 0) hidden_trades_[trade_id] = fill_history_lag_;
  // The commission is 0.04% of the value, rounded to eight places: 0.002 at 50000 is worth 100 and
  // costs 0.04.
  trades_.push_back(
      {{"symbol", symbol},
       {"id", trade_id},
       {"orderId", order_id},
       {"side", side},
       {"price", fixed(price)},
       {"qty", fixed(qty)},
       {"realizedPnl", fixed(realized)},
       {"marginAsset", "USDT"},
       {"quoteQty", fixed(price * qty)},
       {"commission", fixed((price * qty * dec("0.0004")).quantize(dec("0.00000001")))},
       {"commissionAsset", "USDT"},
       {"time", server_ms()},
       {"positionSide", position_side},
       {"buyer", side == "BUY"},
       {"maker", false}});
  // Comes last, since it judges the resting orders by the position as this fill leaves it.
  expire_reduce_only(symbol);
}

// Tries resting limit orders first and then waiting algo orders, each in the order they were
// placed. The price is read once, as fills don't move it.
void FakeBinance::match(const std::string& symbol) {
  const Decimal mark = price_of(symbol);
  for (Json& o : orders_) {
    if (o["symbol"] != symbol || !resting(o) || o["type"] != "LIMIT") continue;
    Decimal limit = dec(o["price"]);
    // A BUY at 50000 fills once the price is 50000 or lower, a SELL once it is 50000 or higher.
    // The fill happens at the limit, not at the better market price.
    bool crosses = o["side"] == "BUY" ? mark <= limit : mark >= limit;
    if (!crosses) continue;
    fill_limit(o, false);
  }
  for (Json& a : algos_) {
    if (a["symbol"] != symbol || a["algoStatus"] != "NEW") continue;
    Decimal trigger = dec(a["triggerPrice"]);
    bool stop = a["orderType"] == "STOP_MARKET";
    bool sell = a["side"] == "SELL";
    // A stop fires on a move against the position it protects, a take-profit on a move in its
    // favor. For SELL, a stop at 49000 fires at 49000 or below and a take-profit at 51000 fires at
    // 51000 or above; BUY is the mirror image.
    bool fires = stop ? (sell ? mark <= trigger : mark >= trigger)
                      : (sell ? mark >= trigger : mark <= trigger);
    if (!fires) continue;
    Decimal qty = dec(a["quantity"]);
    // A fired algo order places an order of its own: its fills carry that
    // order's id, which the algo order then names as actualOrderId.
    const long long actual = next_id_++;
    if (a["closePosition"].get<bool>()) {
      // Closes whatever the position holds at that moment, on its exit side only.
      auto held = positions_.find(symbol + "|" + a["positionSide"].get<std::string>());
      Decimal amount = held == positions_.end() ? Decimal(0) : held->second.amount;
      bool exits = sell ? amount > Decimal(0) : amount < Decimal(0);
      // The order is finished even when there is nothing to close on its side; then no trade is
      // booked under the id it names.
      a["algoStatus"] = "FINISHED";
      a["actualOrderId"] = std::to_string(actual);
      if (exits) fill(symbol, a["side"], a["positionSide"], amount.abs(), mark, actual);
      continue;
    }
    // The room is looked up in the one-way position, so this limit applies outside hedge mode.
    if (a["reduceOnly"].get<bool>() && !hedge_) {
      // A triggered reduce-only order closes at most the position, and with
      // nothing on its exit side it expires.
      const Decimal room = reducible(symbol, a["side"]);
      if (room.is_zero()) {
        a["algoStatus"] = "EXPIRED";
        continue;
      }
      qty = std::min(qty, room);
    }
    // A fired order trades at the current price, not at its trigger, so a price that jumps past
    // the trigger shows up as slippage.
    fill(symbol, a["side"], a["positionSide"], qty, mark, actual);
    a["algoStatus"] = "FINISHED";
    a["actualOrderId"] = std::to_string(actual);
  }
}

// Gives one row in one-way mode and two, LONG and SHORT, in hedge mode. A side that holds nothing
// still gets a row, with amount 0, so an empty reply doesn't stand for a flat position.
Json FakeBinance::position_rows(const std::string& symbol) const {
  Json rows = Json::array();
  std::vector<std::string> sides =
      hedge_ ? std::vector<std::string>{"LONG", "SHORT"} : std::vector<std::string>{"BOTH"};
  const Decimal mark = price_of(symbol);
  for (const std::string& side : sides) {
    auto it = positions_.find(symbol + "|" + side);
    Position p = it == positions_.end() ? Position{} : it->second;
    rows.push_back({{"symbol", symbol},
                    {"positionAmt", fixed(p.amount.quantize(dec("0.001")))},
                    {"entryPrice", fixed(p.entry)},
                    {"markPrice", fixed(mark)},
                    {"unRealizedProfit", fixed((mark - p.entry) * p.amount)},
                    {"liquidationPrice", "0"},
                    {"leverage", "10"},
                    {"marginType", "cross"},
                    {"positionSide", side},
                    {"notional", fixed(mark * p.amount)},
                    {"updateTime", server_ms()}});
  }
  return rows;
}

// Rows stored by set_klines() are returned whole, whatever the limit. Otherwise flat candles are
// made up around the current price, oldest first.
Json FakeBinance::kline_rows(const std::string& symbol, const std::string& interval,
                             int limit) const {
  auto set = klines_.find(symbol + "|" + interval);
  if (set != klines_.end()) return set->second;
  const long long step = interval_seconds(interval);
  const long long now = server_ms() / 1000;
  // Integer division rounds down to the start of the running candle. At 7300 s with a 3600 s step
  // the last one opens at 7200, and a limit of 2 gives opens at 3600 and 7200.
  const long long last_open = now / step * step;
  const double price = price_of(symbol).to_double();
  Json rows = Json::array();
  for (int i = limit - 1; i >= 0; --i) {
    long long open = last_open - i * step;
    auto text = [](double x) { return fd::Decimal::from_double(x).to_fixed(); };
    // Times are in milliseconds, and a candle closes 1 ms before the next one opens: the one from
    // 7200 s with a 3600 s step ends at 10799999.
    rows.push_back(
        Json::array({open * 1000, text(price), text(price + 1), text(price - 1), text(price), "10",
                     (open + step) * 1000 - 1, text(price * 10), 100, "6", text(price * 6), "0"}));
  }
  return rows;
}

// The new price and the fills it causes happen under one lock, so no request sees the price moved
// with the orders still untouched.
void FakeBinance::set_price(const std::string& symbol, const std::string& price) {
  std::lock_guard lock(state_mutex_);
  prices_[symbol] = dec(price);
  match(symbol);
}

void FakeBinance::lag_position_listing(int reads) {
  std::lock_guard lock(state_mutex_);
  position_lag_reads_ = reads;
  lagged_positions_.clear();
  // Snapshots the rows as they are now, for each symbol with a price. Trades made afterwards stay
  // out of sight until the given number of reads is used up.
  for (const auto& [symbol, price] : prices_) lagged_positions_[symbol] = position_rows(symbol);
}

bool FakeBinance::resting(const Json& order) {
  return order["status"] == "NEW" || order["status"] == "PARTIALLY_FILLED";
}

// Tells how much an order on this side can take off the one-way position. A long of 0.005 gives
// 0.005 for SELL and 0 for BUY; a short gives its size, as a positive number, for BUY.
Decimal FakeBinance::reducible(const std::string& symbol, const std::string& side) const {
  auto it = positions_.find(symbol + "|BOTH");
  const Decimal amount = it == positions_.end() ? Decimal(0) : it->second.amount;
  if (side == "SELL") return amount > Decimal(0) ? amount : Decimal(0);
  return amount < Decimal(0) ? -amount : Decimal(0);
}

// Fills the next part of a resting LIMIT order at its price (`whole`: all of
// its rest). A reduce-only order fills only what reduces the position and
// expires with the rest, as the venue never lets it open or extend one.
void FakeBinance::fill_limit(Json& o, bool whole) {
  const long long id = o["orderId"];
  const Decimal orig = dec(o["origQty"]);
  Decimal executed = dec(o["executedQty"]);
  const Decimal rest = orig - executed;
  Decimal part = rest;
  auto plan = part_plans_.find(id);
  // Each match uses up one planned part, and once the plan is empty the whole rest goes. An order
  // of 0.010 with the single part 0.004 fills 0.004 on the first match and 0.006 on the next.
  if (!whole && plan != part_plans_.end() && !plan->second.empty()) {
    part = std::min(plan->second.front(), rest);
    plan->second.erase(plan->second.begin());
  }
  bool expires = false;
  if (o["reduceOnly"].get<bool>() && !hedge_) {
    const Decimal room = reducible(o["symbol"], o["side"]);
    // With room for 0.003, a part of 0.005 is cut to 0.003 and the order expires. A part that fits
    // the room exactly fills without expiring, and with no room nothing trades and the last branch
    // sets the status.
    if (part >= room) {
      expires = part > room;
      part = room;
    }
  }
  if (part > Decimal(0)) {
    // Set before the fill: the sweep after it must not expire this order.
    executed += part;
    // On a full fill the text of origQty is reused, so both fields read the same even if the sum
    // is written with other digits.
    o["executedQty"] = executed == orig ? o["origQty"].get<std::string>() : fixed(executed);
    o["avgPrice"] = o["price"];
    o["status"] = executed == orig ? "FILLED" : "PARTIALLY_FILLED";
    if (expires) o["status"] = "EXPIRED";
    o["updateTime"] = server_ms();
    fill(o["symbol"], o["side"], o["positionSide"], part, dec(o["price"]), id);
  } else if (expires) {
    o["status"] = "EXPIRED";
  }
}

// A resting reduce-only order whose position is closed or turned expires.
void FakeBinance::expire_reduce_only(const std::string& symbol) {
  // New hedge-mode orders can't be reduce-only, and reducible() looks at the one-way position
  // alone.
  if (hedge_) return;
  for (Json& o : orders_) {
    if (o["symbol"] != symbol || !resting(o) || !o["reduceOnly"].get<bool>()) continue;
    // A position that merely shrank doesn't expire the order, even if the order is now too large;
    // fill_limit() cuts it down when it fills.
    if (reducible(symbol, o["side"]).is_zero()) {
      o["status"] = "EXPIRED";
      o["updateTime"] = server_ms();
    }
  }
}

void FakeBinance::fill_limit_in_parts(std::vector<std::string> parts) {
  std::lock_guard lock(state_mutex_);
  // The new list replaces the old one, and an empty list brings back fills in one go. Orders
  // already resting keep the plan they got when placed.
  limit_parts_.clear();
  for (const std::string& part : parts) limit_parts_.push_back(dec(part));
}

void FakeBinance::lag_fill_history(int reads) {
  std::lock_guard lock(state_mutex_);
  // Applies to trades booked from now on; those already hidden keep their own count.
  fill_history_lag_ = reads;
}

// A fill still hidden counts down only on listings that would have shown it.
// As Binance lists them: oldest first from `startTime` or from the trade
// `fromId`, at most `limit` (500 unless asked, 1000 at most) a call.
Json FakeBinance::listed_trades(const ExchangeRequest& r) {
  long long start = r.field("startTime").empty() ? 0 : std::stoll(r.field("startTime"));
  const long long from_id = r.field("fromId").empty() ? 0 : std::stoll(r.field("fromId"));
  // A larger limit is cut to 1000 without an error.
  std::size_t limit = std::min<std::size_t>(1000, r.field("limit").empty() ? 500 : std::stoul(r.field("limit")));
  Json rows = Json::array();
  for (const Json& t : trades_) {
    // The page limit is tested before the hidden count below, so a trade beyond the end of the
    // page doesn't use up one of its hidden reads.
    if (t["symbol"] != r.field("symbol") || t["time"].get<long long>() < start ||
        t["id"].get<long long>() < from_id || rows.size() >= limit)
      continue;
    auto hidden = hidden_trades_.find(t["id"].get<long long>());
    if (hidden != hidden_trades_.end() && hidden->second > 0) {
      --hidden->second;
      continue;
    }
    rows.push_back(t);
  }
  return rows;
}

void FakeBinance::fill_on_cancel(int times) {
  std::lock_guard lock(state_mutex_);
  // Counts cancels, not orders: each cancel request that hits a resting limit order uses up one.
  fill_on_cancel_ = times;
}

void FakeBinance::set_hedge_mode(bool hedge) {
  std::lock_guard lock(state_mutex_);
  // Positions are stored per side and are not converted. One opened as BOTH drops out of
  // positionRisk while hedge mode is on and shows again when it is switched off.
  hedge_ = hedge;
}

void FakeBinance::set_can_trade(bool can_trade) {
  std::lock_guard lock(state_mutex_);
  can_trade_ = can_trade;
}

void FakeBinance::set_balance(const std::string& asset, const std::string& balance,
                              const std::string& available) {
  std::lock_guard lock(state_mutex_);
  // The text is served back as given. For USDT the balance must be a number, since fill() adds
  // profit to it.
  balances_[asset] = {balance, available};
}

void FakeBinance::set_klines(const std::string& symbol, const std::string& interval, Json rows) {
  std::lock_guard lock(state_mutex_);
  // The key must be built just as in kline_rows(), or the stored rows won't be found.
  klines_[symbol + "|" + interval] = std::move(rows);
}

void FakeBinance::delay_new_order_listing(int reads) {
  std::lock_guard lock(state_mutex_);
  // Concerns limit orders placed from now on. Market orders are filled at once and don't appear
  // among the open ones anyway.
  listing_delay_ = reads;
}

void FakeBinance::wrap_algo_orders(bool wrap) {
  std::lock_guard lock(state_mutex_);
  wrap_algo_ = wrap;
}

// Shows the true state to a test: orders still hidden from the HTTP listing are included, and
// reading them here doesn't use up their hidden reads.
Json FakeBinance::open_orders(const std::string& symbol) const {
  std::lock_guard lock(state_mutex_);
  Json rows = Json::array();
  for (const Json& o : orders_)
    if (o["symbol"] == symbol && resting(o)) rows.push_back(o);
  return rows;
}

Json FakeBinance::open_algo_orders(const std::string& symbol) const {
  std::lock_guard lock(state_mutex_);
  Json rows = Json::array();
  for (const Json& a : algos_)
    if (a["symbol"] == symbol && a["algoStatus"] == "NEW") rows.push_back(a);
  return rows;
}

// The side is the one used in the position key: BOTH in one-way mode, LONG or SHORT in hedge mode.
// A position that was not opened reads as "0".
std::string FakeBinance::position_amount(const std::string& symbol, const std::string& side) const {
  std::lock_guard lock(state_mutex_);
  auto it = positions_.find(symbol + "|" + side);
  return it == positions_.end() ? "0" : fixed(it->second.amount);
}

// Includes trades that the HTTP history still holds back.
Json FakeBinance::trades() const {
  std::lock_guard lock(state_mutex_);
  return Json(trades_);
}

Json FakeBinance::all_orders() const {
  std::lock_guard lock(state_mutex_);
  return Json(orders_);
}

Json FakeBinance::all_algo_orders() const {
  std::lock_guard lock(state_mutex_);
  return Json(algos_);
}

// Places an order as if the account's owner had done so elsewhere. It builds the form body a
// client would send and calls place_order() directly, so no signature is needed but the order
// rules still hold. A refusal comes back as the parsed error body. No position side is sent, so
// hedge mode refuses the order.
Json FakeBinance::place_user_order(const std::string& symbol, const std::string& side, const std::string& type,
                                   const std::string& quantity, const std::string& price) {
  ExchangeRequest request;
  request.method = "POST";
  request.path = "/fapi/v1/order";
  request.body = "symbol=" + symbol + "&side=" + side + "&type=" + type + "&quantity=" + quantity;
  if (!price.empty()) request.body += "&price=" + price + "&timeInForce=GTC";
  std::lock_guard lock(state_mutex_);
  return fd::parse_json(place_order(request).body);
}

// Cancels behind the client's back and skips the fill-on-cancel race of the HTTP route. Returns
// false when neither list has the id open.
bool FakeBinance::cancel_user_order(const std::string& order_id) {
  std::lock_guard lock(state_mutex_);
  for (Json& o : orders_) {
    if (std::to_string(o["orderId"].get<long long>()) == order_id && resting(o)) {
      o["status"] = "CANCELED";
      return true;
    }
  }
  for (Json& a : algos_) {
    if (std::to_string(a["algoId"].get<long long>()) == order_id && a["algoStatus"] == "NEW") {
      a["algoStatus"] = "CANCELED";
      return true;
    }
  }
  return false;
}

// Every order of the symbol made since startTime, open and done, as the
// venue's history lists it.
void FakeBinance::add_history_routes() {
  // Handlers outlive this call, so they hold `since` by copy. Without a startTime it gives 0,
  // which lets every order of the symbol through.
  auto since = [](const ExchangeRequest& r) {
    return r.field("startTime").empty() ? 0LL : std::stoll(r.field("startTime"));
  };
  route("GET", "/fapi/v1/allOrders", [this, since](const ExchangeRequest& r) {
    if (auto bad = check_signed(r)) return *bad;
    std::lock_guard lock(state_mutex_);
    Json rows = Json::array();
    for (const Json& o : orders_) {
      // Orders placed here carry updateTime and no time field, so the fallback is what gets
      // compared.
      const long long made = o.value("time", o.value("updateTime", Json(0))).get<long long>();
      if (o["symbol"] == r.field("symbol") && made >= since(r)) rows.push_back(o);
    }
    return ok(rows);
  });
  route("GET", "/fapi/v1/allAlgoOrders", [this, since](const ExchangeRequest& r) {
    if (auto bad = check_signed(r)) return *bad;
    std::lock_guard lock(state_mutex_);
    Json rows = Json::array();
    for (const Json& a : algos_) {
      // createTime is set once at placement, so firing or canceling an algo order doesn't move it
      // in this filter.
      const long long made = a.value("createTime", Json(0)).get<long long>();
      if (a["symbol"] == r.field("symbol") && made >= since(r)) rows.push_back(a);
    }
    return ok(rows);
  });
}

}  // namespace qv::testing
