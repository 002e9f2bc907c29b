/*
 * Plays an exchange's REST API from an in-memory book, so a client can be tested against signed
 * requests, orders, fills and protection orders. Routes registered in the constructor check the
 * signature, take state_mutex_, then read or change the shared orders, algo orders, positions,
 * fills and prices. A placement or a price change runs match(), which fills crossing limit orders
 * and fires stops and targets through fill(), the step that moves positions and records trades.
 * Private helpers expect state_mutex_ to be held already, while the public knobs and views lock it
 * themselves. Counters set by the knobs delay listings or split fills.
 */
#include "support/fake_okx.h"

#include <cmath>

#include "foundation/clock.h"
#include "foundation/digest.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "venues/exchange_api.h"

namespace qv::testing {

namespace fd = qv::foundation;
using fd::Decimal;

namespace {

// Refusals by the book travel with HTTP status 200 and a non-zero code in the body, so a client
// must read the code. Only check_signed() passes another status.
ExchangeReply answer(const std::string& code, const std::string& msg, const Json& data,
                     int status = 200) {
  return {status,
          fd::to_json_text(Json{{"code", code}, {"msg", msg}, {"data", data}}, fd::kCompactJson),
          {}};
}
ExchangeReply ok(const Json& data) { return answer("0", "", data); }

// Meant for text known to be a number, such as literals and values the book wrote itself. Fields
// sent by a client go through Decimal::parse instead, whose empty result becomes a refusal.
Decimal dec(const std::string& text) { return Decimal::from_string(text); }
std::string fixed(const Decimal& d) { return d.to_fixed(); }

// The underlying and the contract currency are cut out of the id: ETH-USDT-SWAP gives ETH-USDT up
// to the last dash and ETH up to the first. A new id must therefore keep the dashed three-part
// form.
Json instrument(const std::string& id, const std::string& state, const std::string& settle,
                const std::string& ct_val) {
  return {{"instType", "SWAP"},  {"instId", id},    {"uly", id.substr(0, id.rfind('-'))},
          {"settleCcy", settle}, {"ctVal", ct_val}, {"ctValCcy", id.substr(0, id.find('-'))},
          {"tickSz", "0.1"},     {"lotSz", "0.01"}, {"minSz", "0.01"},
          {"state", state},      {"lever", "100"}};
}

// An unknown or missing bar name counts as one minute, so the candle route never divides by zero.
long long bar_seconds(const std::string& bar) {
  static const std::map<std::string, long long> table = {
      {"1m", 60}, {"5m", 300}, {"15m", 900}, {"1H", 3600}, {"4H", 14400}, {"1D", 86400}};
  auto it = table.find(bar);
  return it == table.end() ? 60 : it->second;
}

// Gives empty text when the body is no JSON object, so a malformed request ends in an ordinary
// parameter refusal rather than an exception from value().
std::string text_of(const Json& body, const char* key) {
  return body.is_object() ? fd::to_trimmed_text(body.value(key, Json())) : std::string();
}

// The data row of a refused order: the reason sits in sCode and sMsg of the row, while the outer
// reply carries the general code "1". The client's clOrdId is echoed so it can match the refusal
// to its request.
Json refused(const std::string& code, const std::string& msg, const Json& body) {
  return Json::array(
      {{{"clOrdId", text_of(body, "clOrdId")}, {"ordId", ""}, {"sCode", code}, {"sMsg", msg}}});
}

}  // namespace

FakeOkx::FakeOkx(std::string api_key, std::string secret, std::string passphrase, fd::Clock& clock,
                 bool demo, int hosts)
    : FakeExchangeServer(hosts, clock),
      api_key_(std::move(api_key)),
      secret_(std::move(secret)),
      passphrase_(std::move(passphrase)),
      demo_(demo) {
  // The set covers two USDT-settled contracts, one settled in its coin, and a suspended one.
  // OLD-USDT-SWAP has no entry in prices_, so ticker and placement refuse it with 51001 although
  // the instrument list shows it.
  instruments_ = Json::array({instrument("BTC-USDT-SWAP", "live", "USDT", "0.01"),
                              instrument("ETH-USDT-SWAP", "live", "USDT", "0.1"),
                              instrument("ETH-USD-SWAP", "live", "ETH", "10"),
                              instrument("OLD-USDT-SWAP", "suspend", "USDT", "1")});
  prices_ = {{"BTC-USDT-SWAP", dec("50000.0")},
             {"ETH-USDT-SWAP", dec("3000.0")},
             {"ETH-USD-SWAP", dec("3000.0")}};

  route("GET", "/api/v5/public/time", [this](const ExchangeRequest&) {
    return ok(Json::array({{{"ts", std::to_string(server_ms())}}}));
  });
  route("GET", "/api/v5/public/instruments", [this](const ExchangeRequest& r) {
    std::lock_guard lock(state_mutex_);
    if (r.field("instType") != "SWAP")
      return answer("51000", "Parameter instType error", Json::array());
    if (!r.has_field("instId")) return ok(instruments_);
    for (const Json& row : instruments_)
      if (row["instId"] == r.field("instId")) return ok(Json::array({row}));
    return answer("51001", "Instrument ID does not exist", Json::array());
  });
  route("GET", "/api/v5/market/ticker", [this](const ExchangeRequest& r) {
    std::lock_guard lock(state_mutex_);
    std::string id = r.field("instId");
    if (!prices_.count(id)) return answer("51001", "Instrument ID does not exist", Json::array());
    Decimal last = prices_[id];
    return ok(Json::array({{{"instType", "SWAP"},
                            {"instId", id},
                            {"last", fixed(last)},
                            {"bidPx", fixed(last)},
                            {"askPx", fixed(last + dec("0.1"))},
                            {"ts", std::to_string(server_ms())}}}));
  });
  route("GET", "/api/v5/market/candles", [this](const ExchangeRequest& r) {
    std::lock_guard lock(state_mutex_);
    const long long step = bar_seconds(r.field("bar"));
    const int limit = r.field("limit").empty() ? 100 : std::stoi(r.field("limit"));
    // Integer division floors the time to the start of the running bar: at second 125 with a step
    // of 60, 125 / 60 * 60 gives 120, and the rows then open at 120, 60, 0 and so on.
    const long long last_open = server_ms() / 1000 / step * step;
    const double price = last_of(r.field("instId")).to_double();
    auto text = [](double x) { return Decimal::from_double(x).to_fixed(); };
    Json rows = Json::array();
    for (int i = 0; i < limit; ++i) {  // newest first
      long long open = last_open - i * step;
      // The last column marks a closed bar. Only the newest row, still running, carries "0", so a
      // client that drops unfinished bars has one to drop.
      rows.push_back(
          Json::array({std::to_string(open * 1000), text(price), text(price + 1), text(price - 1),
                       text(price), "12", "0.12", text(price * 0.12), i == 0 ? "0" : "1"}));
    }
    return ok(rows);
  });
  route("GET", "/api/v5/account/config", [this](const ExchangeRequest& r) {
    if (auto bad = check_signed(r)) return *bad;
    std::lock_guard lock(state_mutex_);
    return ok(
        Json::array({{{"uid", "42"}, {"acctLv", "2"}, {"posMode", pos_mode_}, {"perm", perm_}}}));
  });
  route("GET", "/api/v5/account/balance", [this](const ExchangeRequest& r) {
    if (auto bad = check_signed(r)) return *bad;
    std::lock_guard lock(state_mutex_);
    Json details = Json::array({{{"ccy", "USDT"},
                                 {"eq", "1005.5"},
                                 {"cashBal", "1000"},
                                 {"availEq", "800.25"},
                                 {"upl", "5.5"}}});
    return ok(Json::array({{{"totalEq", "1005.5"}, {"details", details}}}));
  });
  route("GET", "/api/v5/account/positions", [this](const ExchangeRequest& r) {
    if (auto bad = check_signed(r)) return *bad;
    std::lock_guard lock(state_mutex_);
    Json rows = Json::array();
    // The counter drops by one per listing, whatever instrument is asked for, and until it reaches
    // zero the rows come from the snapshot taken in lag_position_listing(). The true positions_
    // keep moving meanwhile.
    const bool lagging = position_lag_reads_ > 0;
    if (lagging) --position_lag_reads_;
    for (const auto& [key, p] : lagging ? lagged_positions_ : positions_) {
      std::string id = key.substr(0, key.find('|'));
      std::string side = key.substr(key.find('|') + 1);
      // A closed position stays in positions_ with size zero, because fill() does not erase its
      // entry, so it has to be skipped here.
      if ((!r.field("instId").empty() && id != r.field("instId")) || p.pos.is_zero()) continue;
      Decimal last = last_of(id);
      // Sizes under "short" are stored as positive numbers and need the sign flipped for profit; a
      // net position carries its own sign. A short of 2 from 50000 with the last price 49900 gives
      // -100 * 2 * -1 * 0.01 = 2.
      Decimal direction = side == "short" ? Decimal(-1) : Decimal(1);
      rows.push_back({{"instType", "SWAP"},
                      {"instId", id},
                      {"mgnMode", "cross"},
                      {"posSide", side},
                      {"pos", fixed(p.pos)},
                      {"avgPx", fixed(p.avg)},
                      {"markPx", fixed(last)},
                      {"upl", fixed((last - p.avg) * p.pos * direction * dec("0.01"))},
                      {"lever", "10"},
                      {"posId", "pos-" + key},
                      {"notionalUsd", fixed(last * p.pos.abs() * dec("0.01"))},
                      {"cTime", std::to_string(server_ms())},
                      {"uTime", std::to_string(server_ms())}});
    }
    return ok(rows);
  });
  route("GET", "/api/v5/trade/orders-pending", [this](const ExchangeRequest& r) {
    if (auto bad = check_signed(r)) return *bad;
    std::lock_guard lock(state_mutex_);
    Json rows = Json::array();
    for (const Json& o : orders_) {
      if (o["instId"] != r.field("instId") || !resting(o)) continue;
      // The delay counts down only on a listing that would have shown this order, so listings of
      // another instrument do not use it up. With a delay of 2 the order appears on the third
      // matching read.
      auto hidden = hidden_reads_.find(o["ordId"].get<std::string>());
      if (hidden != hidden_reads_.end() && hidden->second > 0) {
        --hidden->second;
        continue;
      }
      rows.push_back(o);
    }
    return ok(rows);
  });
  route("GET", "/api/v5/trade/orders-algo-pending", [this](const ExchangeRequest& r) {
    if (auto bad = check_signed(r)) return *bad;
    std::lock_guard lock(state_mutex_);
    std::string kind = r.field("ordType");
    // Algo orders are listed one kind at a time, so a client that wants both "conditional" and
    // "oco" orders has to ask twice.
    if (kind.empty()) return answer("51000", "Parameter ordType error", Json::array());
    Json rows = Json::array();
    for (const Json& a : algos_)
      if (a["state"] == "live" && a["ordType"] == kind && a["instId"] == r.field("instId"))
        rows.push_back(a);
    return ok(rows);
  });
  // Both paths share one handler and the same hidden-fill counters, so a read of either one brings
  // a lagging fill closer to being visible.
  for (const char* path : {"/api/v5/trade/fills-history", "/api/v5/trade/fills"}) {
    route("GET", path, [this](const ExchangeRequest& r) {
      if (auto bad = check_signed(r)) return *bad;
      std::lock_guard lock(state_mutex_);
      return ok(listed_fills(r));
    });
  }
  route("POST", "/api/v5/trade/order", [this](const ExchangeRequest& r) {
    if (auto bad = check_signed(r)) return *bad;
    std::lock_guard lock(state_mutex_);
    return place_order(fd::parse_json(r.body));
  });
  route("POST", "/api/v5/trade/order-algo", [this](const ExchangeRequest& r) {
    if (auto bad = check_signed(r)) return *bad;
    std::lock_guard lock(state_mutex_);
    return place_algo(fd::parse_json(r.body));
  });
  route("GET", "/api/v5/trade/order", [this](const ExchangeRequest& r) {
    if (auto bad = check_signed(r)) return *bad;
    std::lock_guard lock(state_mutex_);
    // An id counts only when the request gives it. Without that test an empty clOrdId would match
    // the orders fired by match(), which carry an empty one.
    for (const Json& o : orders_)
      if (o["instId"] == r.field("instId") &&
          ((!r.field("clOrdId").empty() && o["clOrdId"] == r.field("clOrdId")) ||
           (!r.field("ordId").empty() && o["ordId"] == r.field("ordId"))))
        return ok(Json::array({o}));
    return answer("51603", "Order does not exist", Json::array());
  });
  route("GET", "/api/v5/trade/order-algo", [this](const ExchangeRequest& r) {
    if (auto bad = check_signed(r)) return *bad;
    std::lock_guard lock(state_mutex_);
    for (const Json& a : algos_)
      if ((!r.field("algoClOrdId").empty() && a.value("algoClOrdId", Json("")) == r.field("algoClOrdId")) ||
          (!r.field("algoId").empty() && a["algoId"] == r.field("algoId")))
        return ok(Json::array({a}));
    return answer("51603", "Order does not exist", Json::array());
  });
  route("POST", "/api/v5/trade/cancel-order", [this](const ExchangeRequest& r) {
    if (auto bad = check_signed(r)) return *bad;
    std::lock_guard lock(state_mutex_);
    Json body = fd::parse_json(r.body);
    for (Json& o : orders_) {
      // Plays the race in which an order fills just before its cancel arrives. The fill takes
      // everything still open at the limit price, the order is then no longer resting, the next
      // test fails, and the client gets the 51400 refusal below.
      if (o["ordId"] == text_of(body, "ordId") && resting(o) && o["ordType"] == "limit" &&
          fill_on_cancel_ > 0) {
        --fill_on_cancel_;
        o = fill(o, dec(o["px"]));
      }
      if (o["ordId"] == text_of(body, "ordId") && resting(o)) {
        cancel_order(o);
        return ok(Json::array(
            {{{"ordId", o["ordId"]}, {"clOrdId", o["clOrdId"]}, {"sCode", "0"}, {"sMsg", ""}}}));
      }
    }
    return answer("1", "All operations failed",
                  Json::array({{{"ordId", text_of(body, "ordId")},
                                {"clOrdId", ""},
                                {"sCode", "51400"},
                                {"sMsg",
                                 "Order cancellation failed as the order has been filled, canceled "
                                 "or does not exist."}}}));
  });
  route("POST", "/api/v5/trade/cancel-algos", [this](const ExchangeRequest& r) {
    if (auto bad = check_signed(r)) return *bad;
    std::lock_guard lock(state_mutex_);
    Json body = fd::parse_json(r.body);
    // Unlike cancel-order, this call takes an array, and each item gets its own row. The outer
    // code stays "0" even when an item was not found, so the client must check sCode per row.
    if (!body.is_array()) return answer("50014", "Parameter must be an array", Json::array());
    Json rows = Json::array();
    for (const Json& item : body) {
      bool done = false;
      for (Json& a : algos_)
        if (a["algoId"] == text_of(item, "algoId") && a["state"] == "live") {
          a["state"] = "canceled";
          done = true;
        }
      rows.push_back({{"algoId", text_of(item, "algoId")},
                      {"sCode", done ? "0" : "51000"},
                      {"sMsg", done ? "" : "Algo order does not exist"}});
    }
    return ok(rows);
  });
  route("POST", "/api/v5/trade/amend-algos", [this](const ExchangeRequest& r) {
    if (auto bad = check_signed(r)) return *bad;
    std::lock_guard lock(state_mutex_);
    Json body = fd::parse_json(r.body);
    // Takes either a plain object or an array holding one. Any other array has no algoId to read,
    // matches nothing and falls through to the refusal.
    Json item = body.is_array() && body.size() == 1 ? body[0] : body;
    for (Json& a : algos_) {
      if (a["algoId"] != text_of(item, "algoId") || a["state"] != "live") continue;
      // Only the fields present in the request are copied, so moving the stop leaves the target as
      // it was. The new trigger is not tested here but at the next match() for the instrument.
      for (const auto& [from, to] :
           std::vector<std::pair<std::string, std::string>>{{"newSlTriggerPx", "slTriggerPx"},
                                                            {"newSlOrdPx", "slOrdPx"},
                                                            {"newTpTriggerPx", "tpTriggerPx"},
                                                            {"newTpOrdPx", "tpOrdPx"}})
        if (item.contains(from)) a[to] = item[from];
      return ok(Json::array({{{"algoId", a["algoId"]},
                              {"algoClOrdId", a["algoClOrdId"]},
                              {"reqId", ""},
                              {"sCode", "0"},
                              {"sMsg", ""}}}));
    }
    return answer(
        "1", "Operation failed",
        Json::array({{{"algoId", text_of(item, "algoId")},
                      {"sCode", "51503"},
                      {"sMsg", "Order modification failed as the order does not exist."}}}));
  });
  // The routes are all registered before the server starts, so no request can arrive while the
  // table is still being filled.
  add_history_routes();
  start();
}

// Returns the refusal to send, or nothing when the request may go on. Routes call it before
// locking state_mutex_. The checks run from key to signature, so a test that breaks one thing gets
// the code for that thing.
std::optional<ExchangeReply> FakeOkx::check_signed(const ExchangeRequest& r) {
  if (r.header("OK-ACCESS-KEY") != api_key_)
    return answer("50111", "Invalid OK-ACCESS-KEY", Json::array(), 401);
  if (r.header("OK-ACCESS-PASSPHRASE") != passphrase_)
    return answer("50105", "Your OK-ACCESS-PASSPHRASE is incorrect", Json::array(), 401);
  // A missing header counts as live trading, so the header must be present for a demo fake and
  // absent, or not "1", for a live one.
  bool demo_header = r.header("x-simulated-trading") == "1";
  if (demo_header != demo_)
    return answer("50101", "APIKey does not match current environment.", Json::array(), 401);
  const std::string ts = r.header("OK-ACCESS-TIMESTAMP");
  auto when = fd::parse_iso_time(ts);
  // The length test demands milliseconds and a UTC mark: YYYY-MM-DDThh:mm:ss.sssZ has exactly 24
  // characters. A time without the fraction is refused even though it may parse.
  if (!when || ts.size() != 24 || ts.back() != 'Z')
    return answer("50112", "Invalid OK-ACCESS-TIMESTAMP", Json::array(), 401);
  // Rounded rather than cut off, since a fraction such as .678 held in a double can come out
  // slightly low and lose a millisecond.
  long long sent_ms = static_cast<long long>(std::llround(*when * 1000.0));
  // The window is 30 seconds either way, with exactly 30000 ms still accepted. The HTTP status of
  // this refusal is set by set_expired_status(), so both ways of reporting it can be tested.
  if (std::llabs(server_ms() - sent_ms) > 30000)
    return answer("50102", "Timestamp request expired", Json::array(), expired_status_.load());
  // The signature covers timestamp, method, path with query, and body, joined without separators.
  // The query is signed in the form it arrived in, so a client that orders or escapes it
  // differently when signing fails here.
  std::string target = r.path + (r.query.empty() ? "" : "?" + r.query);
  if (foundation::hmac_sha256_base64(secret_, ts + r.method + target + r.body) !=
      r.header("OK-ACCESS-SIGN"))
    return answer("50113", "Invalid Sign", Json::array(), 401);
  return std::nullopt;
}

// Gives zero for an instrument without a price. Placement tests prices_ first, because a zero
// would count as a price that any buy limit crosses.
Decimal FakeOkx::last_of(const std::string& inst_id) const {
  auto it = prices_.find(inst_id);
  return it == prices_.end() ? Decimal(0) : it->second;
}

// Tells why an order may not reduce, or nothing if it may. It compares with the position held now
// and does not subtract other resting closing orders, so two closes of the full size can both be
// accepted.
std::optional<std::pair<std::string, std::string>> FakeOkx::reduce_refusal(
    const std::string& inst_id, const std::string& side, const std::string& pos_side,
    const Decimal& sz) {
  const std::pair<std::string, std::string> refusal = {
      "51169",
      "Order failed because you don't have any positions in this direction for this "
      "contract to reduce or close."};
  auto it = positions_.find(inst_id + "|" + pos_side);
  Decimal pos = it == positions_.end() ? Decimal(0) : it->second.pos;
  if (pos_side == "net") {
    // Net positions are signed, so a sell reduces only a positive one and a buy only a negative
    // one, at most to zero. With a position of 3, selling 2 passes, while selling 4 or buying 1 is
    // refused.
    bool reduces = side == "sell" ? pos > Decimal(0) && sz <= pos : pos < Decimal(0) && sz <= -pos;
    if (!reduces) return refusal;
  } else if (sz > pos) {
    return refusal;
  }
  return std::nullopt;
}

// Expects state_mutex_ to be held. All checks come before an id is taken and the order stored, so
// a refused order leaves no trace in the book or its history.
ExchangeReply FakeOkx::place_order(const Json& body) {
  const std::string id = text_of(body, "instId");
  if (!prices_.count(id))
    return answer("1", "All operations failed",
                  refused("51001", "Instrument ID does not exist", body));
  const std::string side = text_of(body, "side");
  const std::string type = text_of(body, "ordType");
  const std::string td_mode = text_of(body, "tdMode");
  if (side != "buy" && side != "sell")
    return answer("1", "All operations failed", refused("51000", "Parameter side error", body));
  if (type != "market" && type != "limit")
    return answer("1", "All operations failed", refused("51000", "Parameter ordType error", body));
  if (td_mode != "cross" && td_mode != "isolated")
    return answer("1", "All operations failed", refused("51000", "Parameter tdMode error", body));
  auto sz = Decimal::parse(text_of(body, "sz"));
  if (!sz || *sz <= Decimal(0))
    return answer("1", "All operations failed", refused("51000", "Parameter sz error", body));
  std::string pos_side = text_of(body, "posSide");
  if (pos_mode_ == "long_short_mode") {
    if (pos_side != "long" && pos_side != "short")
      return answer("1", "All operations failed",
                    refused("51000", "Parameter posSide error", body));
  } else {
    if (!pos_side.empty() && pos_side != "net")
      return answer("1", "All operations failed",
                    refused("51000", "Parameter posSide error", body));
    pos_side = "net";
  }
  bool reduce_only = fd::truthy_text(body.value("reduceOnly", Json(false)));
  // In long/short mode the side and posSide together decide whether an order closes, so selling
  // "long" is held to the position size even without reduceOnly. In net mode only reduceOnly asks
  // for that check.
  bool closing = pos_side == "long" ? side == "sell" : pos_side == "short" ? side == "buy" : false;
  if (reduce_only || closing)
    if (auto refusal = reduce_refusal(id, side, pos_side, *sz))
      return answer("1", "All operations failed", refused(refusal->first, refusal->second, body));
  std::optional<Decimal> px;
  if (type == "limit") {
    px = Decimal::parse(text_of(body, "px"));
    if (!px || *px <= Decimal(0))
      return answer("1", "All operations failed", refused("51000", "Parameter px error", body));
  }
  const std::string ord_id = std::to_string(next_id_++);
  Json order = {{"instType", "SWAP"},
                {"instId", id},
                {"ordId", ord_id},
                {"clOrdId", text_of(body, "clOrdId")},
                {"side", side},
                {"posSide", pos_side},
                {"ordType", type},
                {"px", px ? fixed(*px) : ""},
                {"sz", fixed(*sz)},
                {"tdMode", td_mode},
                {"reduceOnly", reduce_only ? "true" : "false"},
                {"state", "live"},
                {"accFillSz", "0"},
                {"avgPx", ""},
                {"attachAlgoOrds", body.value("attachAlgoOrds", Json::array())},
                {"cTime", std::to_string(server_ms())}};
  orders_.push_back(order);
  if (type == "market") {
    // fill() works on a copy and returns it, so the result has to be written back; otherwise the
    // stored order would stay "live" after its trade.
    orders_.back() = fill(orders_.back(), last_of(id));
  } else {
    // The delay and the part plan must be in place before match(), which may fill the order at
    // once and looks its plan up by order id.
    if (listing_delay_ > 0) hidden_reads_[ord_id] = listing_delay_;
    if (!limit_parts_.empty()) part_plans_[ord_id] = limit_parts_;
    match(id);
  }
  // The reply reports acceptance only. A limit order that crossed, or a market order, may already
  // be filled, and the client learns that from a later query.
  return ok(Json::array({{{"clOrdId", order["clOrdId"]},
                          {"ordId", ord_id},
                          {"tag", ""},
                          {"ts", std::to_string(server_ms())},
                          {"sCode", "0"},
                          {"sMsg", "Order placed"}}}));
}

// A conditional stop (or, as "oco", a stop and a target) of its own: reduce-only, fired by match() as the
// attached ones are.
ExchangeReply FakeOkx::place_algo(const Json& body) {
  const std::string id = text_of(body, "instId");
  auto failed = [&](const std::string& code, const std::string& msg) {
    return answer("1", "All operations failed",
                  Json::array({{{"algoId", ""},
                                {"algoClOrdId", text_of(body, "algoClOrdId")},
                                {"sCode", code},
                                {"sMsg", msg}}}));
  };
  if (!prices_.count(id)) return failed("51001", "Instrument ID does not exist");
  const std::string side = text_of(body, "side");
  if (side != "buy" && side != "sell") return failed("51000", "Parameter side error");
  const std::string kind = text_of(body, "ordType");
  if (kind != "conditional" && kind != "oco") return failed("51000", "Parameter ordType error");
  // The size is checked for being positive but not against the position. It is cut to what can be
  // reduced when the order fires, so a stop may be placed before or beyond the position it
  // protects.
  auto sz = Decimal::parse(text_of(body, "sz"));
  if (!sz || *sz <= Decimal(0)) return failed("51000", "Parameter sz error");
  auto sl = Decimal::parse(text_of(body, "slTriggerPx"));
  if (!sl || *sl <= Decimal(0)) return failed("51000", "Parameter slTriggerPx error");
  // An OCO order carries a target beside its stop.
  const auto tp = kind == "oco" ? Decimal::parse(text_of(body, "tpTriggerPx")) : std::nullopt;
  if (kind == "oco" && (!tp || *tp <= Decimal(0))) return failed("51000", "Parameter tpTriggerPx error");
  std::string pos_side = text_of(body, "posSide");
  // Long/short mode demands an explicit side, whereas net mode accepts an empty posSide or "net",
  // and the empty one is stored as "net" so it matches the position key.
  if (pos_mode_ == "long_short_mode" ? pos_side != "long" && pos_side != "short"
                                     : !pos_side.empty() && pos_side != "net")
    return failed("51000", "Parameter posSide error");
  if (pos_side.empty()) pos_side = "net";
  const std::string algo_id = std::to_string(next_id_++);
  algos_.push_back({{"instType", "SWAP"},
                    {"instId", id},
                    {"algoId", algo_id},
                    {"algoClOrdId", text_of(body, "algoClOrdId")},
                    {"ordType", kind},
                    {"side", side},
                    {"posSide", pos_side},
                    {"sz", fixed(*sz)},
                    {"tdMode", text_of(body, "tdMode")},
                    {"tpTriggerPx", tp ? fixed(*tp) : std::string()},
                    {"tpOrdPx", tp ? "-1" : ""},
                    {"slTriggerPx", fixed(*sl)},
                    {"slOrdPx", "-1"},
                    {"reduceOnly", "true"},
                    {"state", "live"},
                    {"cTime", std::to_string(server_ms())}});
  // A trigger already reached fires during placement. The reply still names the accepted algo
  // order, whose state may by then be "effective" or "canceled".
  match(id);
  return ok(Json::array({{{"algoId", algo_id},
                          {"algoClOrdId", text_of(body, "algoClOrdId")},
                          {"sCode", "0"},
                          {"sMsg", "Order placed"}}}));
}

// Books one trade on a copy of the order and returns it, which the caller must store. Without a
// part it takes all that is open: size 5 with 2 filled trades 3. It changes the position, adds a
// fill row and, on the last part, creates the attached protection.
Json FakeOkx::fill(const Json& order_in, const Decimal& price, std::optional<Decimal> part) {
  Json order = order_in;
  const std::string id = order["instId"];
  const std::string side = order["side"];
  const std::string pos_side = order["posSide"];
  const Decimal total = dec(order["sz"]);
  // An order fired by match() has no accFillSz yet, and that counts as nothing filled.
  const auto done = Decimal::parse(text_of(order, "accFillSz"));
  const Decimal before = done ? *done : Decimal(0);
  Decimal sz = part ? *part : total - before;
  Position& p = positions_[id + "|" + pos_side];
  Decimal pnl;
  bool adds;
  Decimal delta;
  if (pos_side == "net") {
    delta = side == "buy" ? sz : -sz;
    // A net trade adds when the position is flat or has the same sign as the trade. In long/short
    // mode a buy adds to "long" and a sell adds to "short", whose size grows as a positive number.
    adds = p.pos.is_zero() || (p.pos > Decimal(0)) == (delta > Decimal(0));
  } else {
    adds = (pos_side == "long") == (side == "buy");
    delta = adds ? sz : -sz;
  }
  if (adds) {
    Decimal size = p.pos.abs();
    // Size-weighted entry price: 2 contracts at 100 plus 1 at 130 give (200 + 130) / 3 = 110. A
    // reducing trade leaves the average alone.
    p.avg = (size * p.avg + sz * price) / (size + sz);
    p.pos += delta;
  } else {
    // Profit is counted on the contracts actually held, even if the trade is larger. Closing a
    // long of 2 from 50000 at 50100 gives 100 * 2 * 0.01 = 2; for a short the sign turns.
    Decimal closing = std::min(sz, p.pos.abs());
    bool was_long = pos_side == "long" || (pos_side == "net" && p.pos > Decimal(0));
    pnl = (price - p.avg) * closing * dec("0.01") * (was_long ? Decimal(1) : Decimal(-1));
    p.pos += delta;
    if (p.pos.is_zero()) p.avg = Decimal(0);
  }
  const bool whole = before + sz == total;
  order["state"] = whole ? "filled" : "partially_filled";
  order["accFillSz"] = fixed(whole ? total : before + sz);
  order["avgPx"] = fixed(price);  // parts of a limit order all fill at its price
  // Trade ids come from the rising counter shared with orders, so a later fill has a larger
  // billId. The paging in listed_fills() depends on this.
  const std::string trade_id = std::to_string(next_id_++);
  if (fill_history_lag_ > 0) hidden_fills_[trade_id] = fill_history_lag_;
  fills_.push_back({{"instType", "SWAP"},
                    {"instId", id},
                    {"tradeId", trade_id},
                    {"billId", trade_id},
                    {"ordId", order["ordId"]},
                    {"clOrdId", order["clOrdId"]},
                    {"side", side},
                    {"posSide", pos_side},
                    {"fillPx", fixed(price)},
                    {"fillSz", fixed(sz)},
                    {"fillPnl", fixed(pnl)},
                    {"fee", fixed(-(price * sz * dec("0.0000005")))},
                    {"ts", std::to_string(server_ms())}});
  // A partial fill creates no protection yet. If the rest is cancelled later, cancel_order()
  // attaches it for the filled size.
  if (whole) attach_protection(order, total);
  return order;
}

// The attached stop and target come to life once their entry is done: whole
// at its fill, or at the filled size when a partly filled entry is cancelled.
void FakeOkx::attach_protection(const Json& order, const Decimal& sz) {
  const std::string id = order["instId"];
  const std::string side = order["side"];
  const std::string pos_side = order["posSide"];
  for (const Json& attach : order.value("attachAlgoOrds", Json::array())) {
    // A trigger counts only if it reads as a number. Both together make one "oco" order, a single
    // one a "conditional" order, and the order price "-1" goes only with a trigger that exists.
    bool tp = venues::read_venue_decimal(attach.value("tpTriggerPx", Json())).has_value();
    bool sl = venues::read_venue_decimal(attach.value("slTriggerPx", Json())).has_value();
    // The exit takes the side opposite to the entry but keeps its posSide, so a buy opening "long"
    // is protected by a sell on "long".
    algos_.push_back({{"instType", "SWAP"},
                      {"instId", id},
                      {"algoId", std::to_string(next_id_++)},
                      {"algoClOrdId", text_of(attach, "attachAlgoClOrdId")},
                      {"ordType", tp && sl ? "oco" : "conditional"},
                      {"side", side == "buy" ? "sell" : "buy"},
                      {"posSide", pos_side},
                      {"sz", fixed(sz)},
                      {"tdMode", order["tdMode"]},
                      {"tpTriggerPx", text_of(attach, "tpTriggerPx")},
                      {"tpOrdPx", tp ? "-1" : ""},
                      {"slTriggerPx", text_of(attach, "slTriggerPx")},
                      {"slOrdPx", sl ? "-1" : ""},
                      {"reduceOnly", "true"},
                      {"state", "live"},
                      {"cTime", std::to_string(server_ms())}});
  }
}

// Limit orders go first, so protection created by an entry filling in this pass is tested against
// the same price below. Filling appends to algos_ and not to orders_, which keeps the first loop's
// iteration valid.
void FakeOkx::match(const std::string& inst_id) {
  const Decimal last = last_of(inst_id);
  for (Json& o : orders_) {
    if (o["instId"] != inst_id || !resting(o) || o["ordType"] != "limit") continue;
    Decimal px = dec(o["px"]);
    // A buy fills at or below its limit and a sell at or above it. The trade is booked at the
    // limit price even when the last price is better.
    if (o["side"] == "buy" ? last <= px : last >= px) fill_limit(o);
  }
  for (std::size_t i = 0; i < algos_.size(); ++i) {
    Json& a = algos_[i];
    if (a["instId"] != inst_id || a["state"] != "live") continue;
    bool sell = a["side"] == "sell";
    auto sl = venues::read_venue_decimal(a["slTriggerPx"]);
    auto tp = venues::read_venue_decimal(a["tpTriggerPx"]);
    // For a selling exit the stop fires at or below its trigger and the target at or above. With a
    // stop of 49000 and a target of 52000, a last price of 48900 fires the stop and 52000 the
    // target; a buying exit mirrors this.
    bool fires =
        (sl && (sell ? last <= *sl : last >= *sl)) || (tp && (sell ? last >= *tp : last <= *tp));
    if (!fires) continue;
    // A protection order only reduces: it closes at most the position on its
    // exit side, and with nothing there it is cancelled, never opening one.
    const Decimal room = reducible(inst_id, a["side"], a["posSide"]);
    if (room.is_zero()) {
      a["state"] = "canceled";
      continue;
    }
    // Leaving "live" keeps the order from firing again on the next price, and moves it from the
    // pending list to the algo history.
    a["state"] = "effective";
    Json close = {{"instType", "SWAP"},
                  {"instId", inst_id},
                  {"ordId", std::to_string(next_id_++)},
                  {"clOrdId", ""},
                  {"algoId", a["algoId"]},
                  {"algoClOrdId", a.value("algoClOrdId", Json(""))},
                  {"side", a["side"]},
                  {"posSide", a["posSide"]},
                  {"ordType", "market"},
                  {"sz", a["sz"]},
                  {"tdMode", a["tdMode"]},
                  {"reduceOnly", "true"},
                  {"attachAlgoOrds", Json::array()},
                  {"cTime", std::to_string(server_ms())}};
    // Cuts the exit to what is left: a stop for 5 on a position of 3 closes 3. Without the cut,
    // fill() would carry the position past zero.
    if (dec(close["sz"]) > room) close["sz"] = fixed(room);
    // The fired order stays in the order history, as at the venue, and the
    // algo order names the order it made and how much it filled.
    close["instType"] = "SWAP";
    close["ordType"] = "market";
    close["px"] = "";
    close["reduceOnly"] = "true";
    close["algoId"] = a["algoId"];
    close["algoClOrdId"] = a.value("algoClOrdId", "");
    close["cTime"] = std::to_string(server_ms());
    a["ordIdList"] = Json::array({close["ordId"]});
    a["actualSz"] = close["sz"];
    // The exit trades at the last price, not at its trigger, so a jump shows as slippage: a stop
    // at 49000 met by 48900 fills at 48900. The position shrinks at once, and the next algo order
    // in the loop sees the smaller one.
    orders_.push_back(fill(close, last));
  }
}

// Matches at the new price only. A jump from 50000 to 48000 does not visit the levels between, so
// a test that needs a certain path has to set each price in turn.
void FakeOkx::set_price(const std::string& inst_id, const std::string& price) {
  std::lock_guard lock(state_mutex_);
  prices_[inst_id] = dec(price);
  match(inst_id);
}

// The snapshot is taken at this call, so call it before the trade whose effect should show up
// late. The next `reads` listings then still show the old positions.
void FakeOkx::lag_position_listing(int reads) {
  std::lock_guard lock(state_mutex_);
  position_lag_reads_ = reads;
  lagged_positions_ = positions_;
}

bool FakeOkx::resting(const Json& order) {
  return order["state"] == "live" || order["state"] == "partially_filled";
}

// The largest size an order on this side can close, never negative. For a net position of -4 a buy
// can reduce 4 and a sell 0.
Decimal FakeOkx::reducible(const std::string& inst_id, const std::string& side,
                           const std::string& pos_side) const {
  auto it = positions_.find(inst_id + "|" + pos_side);
  const Decimal pos = it == positions_.end() ? Decimal(0) : it->second.pos;
  if (pos_side != "net") return pos.abs();  // long/short: the side's own position
  if (side == "sell") return pos > Decimal(0) ? pos : Decimal(0);
  return pos < Decimal(0) ? -pos : Decimal(0);
}

// The state must be read before it is overwritten: only a partly filled entry still needs its
// protection, sized to what was filled. An order of 5 with 2 filled leaves a stop for 2.
void FakeOkx::cancel_order(Json& order) {
  if (order["state"] == "partially_filled") {
    auto filled = Decimal::parse(text_of(order, "accFillSz"));
    if (filled && *filled > Decimal(0)) attach_protection(order, *filled);
  }
  order["state"] = "canceled";
}

// Fills the next part of a crossing limit order at its price. A net-mode
// reduce-only order fills only what reduces and the rest is cancelled.
void FakeOkx::fill_limit(Json& o) {
  const Decimal total = dec(o["sz"]);
  const auto done = Decimal::parse(text_of(o, "accFillSz"));
  const Decimal rest = total - (done ? *done : Decimal(0));
  Decimal part = rest;
  auto plan = part_plans_.find(o["ordId"].get<std::string>());
  // Each match() pass uses up one planned part, and once the plan is empty the remainder fills
  // whole. An order of 10 with parts 3 and 4 fills 3, then 4, then 3. A part larger than the
  // remainder is cut to it.
  if (plan != part_plans_.end() && !plan->second.empty()) {
    part = std::min(plan->second.front(), rest);
    plan->second.erase(plan->second.begin());
  }
  bool cut = false;
  if (o["posSide"] == "net" && fd::truthy_text(o.value("reduceOnly", Json("false")))) {
    // The position may have shrunk since placement, so the room is measured again at each fill. A
    // part of 5 with room for 3 trades 3 and gives up the rest; with no room nothing trades.
    const Decimal room = reducible(o["instId"], o["side"], "net");
    cut = part > room;
    part = std::min(part, room);
  }
  // The guard keeps zero-size trades out of the fill list, so a planned part of "0" makes a pass
  // in which the order crosses but does not fill.
  if (part > Decimal(0)) o = fill(o, dec(o["px"]), part);
  // Has to follow the fill, which would otherwise set the state back to "partially_filled" and
  // leave the order resting.
  if (cut) o["state"] = "canceled";
}

// Applies to limit orders placed after the call, since each one copies the plan when placed. An
// empty list brings back whole fills.
void FakeOkx::fill_limit_in_parts(std::vector<std::string> parts) {
  std::lock_guard lock(state_mutex_);
  limit_parts_.clear();
  for (const std::string& part : parts) limit_parts_.push_back(dec(part));
}

// Each fill booked after the call is held back for this many listings of its own; fills already
// booked keep the count they had.
void FakeOkx::lag_fill_history(int reads) {
  std::lock_guard lock(state_mutex_);
  fill_history_lag_ = reads;
}

// A fill still hidden counts down only on listings that would have shown it.
// As OKX lists them: newest first, at most `limit` (100) a page, `after` a
// billId for the page of older ones.
Json FakeOkx::listed_fills(const ExchangeRequest& r) {
  long long begin = r.field("begin").empty() ? 0 : std::stoll(r.field("begin"));
  // The page size is capped at 100 whatever is asked, so a client expecting more fills has to page
  // with `after`.
  std::size_t limit = std::min<std::size_t>(100, r.field("limit").empty() ? 100 : std::stoul(r.field("limit")));
  const long long after = r.field("after").empty() ? 0 : std::stoll(r.field("after"));
  Json rows = Json::array();
  for (auto it = fills_.rbegin(); it != fills_.rend(); ++it) {
    const Json& f = *it;
    // Both bounds are exclusive: a fill stamped exactly `begin`, or the one named by `after`, is
    // left out. The page size is tested before the hidden count, so a fill beyond a full page does
    // not count down.
    if (f["instId"] != r.field("instId") || std::stoll(f["ts"].get<std::string>()) <= begin ||
        (after > 0 && std::stoll(f["billId"].get<std::string>()) >= after) || rows.size() >= limit)
      continue;
    auto hidden = hidden_fills_.find(f["tradeId"].get<std::string>());
    if (hidden != hidden_fills_.end() && hidden->second > 0) {
      --hidden->second;
      continue;
    }
    rows.push_back(f);
  }
  return rows;
}

// The count is shared by all orders: each cancel of a resting limit order uses one, until none is
// left.
void FakeOkx::fill_on_cancel(int times) {
  std::lock_guard lock(state_mutex_);
  fill_on_cancel_ = times;
}

// Later placements are checked under the new mode. Positions keep the key they were opened under,
// so set the mode before trading.
void FakeOkx::set_position_mode(const std::string& mode) {
  std::lock_guard lock(state_mutex_);
  pos_mode_ = mode;
}

void FakeOkx::set_perm(const std::string& perm) {
  std::lock_guard lock(state_mutex_);
  perm_ = perm;
}

// Needs no lock, as check_signed() reads the value with load() before state_mutex_ is taken.
void FakeOkx::set_expired_status(int status) { expired_status_ = status; }

void FakeOkx::delay_new_order_listing(int reads) {
  std::lock_guard lock(state_mutex_);
  listing_delay_ = reads;
}

// Puts a row in unchecked, filling in only a missing id and state. The row should bring its own
// instId and ordType, which the listings compare without a default. Its triggers are first tested
// at the next match().
void FakeOkx::add_algo_order(Json row) {
  std::lock_guard lock(state_mutex_);
  if (!row.contains("algoId")) row["algoId"] = std::to_string(next_id_++);
  if (!row.contains("state")) row["state"] = "live";
  algos_.push_back(std::move(row));
}

// Shows the true book: orders still held back from the pending route by a listing delay are
// included, and reading here does not count the delay down.
Json FakeOkx::pending_orders(const std::string& inst_id) const {
  std::lock_guard lock(state_mutex_);
  Json rows = Json::array();
  for (const Json& o : orders_)
    if (o["instId"] == inst_id && resting(o)) rows.push_back(o);
  return rows;
}

Json FakeOkx::algo_orders(const std::string& inst_id) const {
  std::lock_guard lock(state_mutex_);
  Json rows = Json::array();
  for (const Json& a : algos_)
    if (a["instId"] == inst_id && a["state"] == "live") rows.push_back(a);
  return rows;
}

// A net position comes back signed, a "short" one as a positive size. Both a position never opened
// and a closed one give zero.
std::string FakeOkx::position_size(const std::string& inst_id, const std::string& pos_side) const {
  std::lock_guard lock(state_mutex_);
  auto it = positions_.find(inst_id + "|" + pos_side);
  return it == positions_.end() ? "0" : fixed(it->second.pos);
}

// Lists every trade in booking order, including those the history routes still hide.
Json FakeOkx::fills() const {
  std::lock_guard lock(state_mutex_);
  return Json(fills_);
}

Json FakeOkx::all_orders() const {
  std::lock_guard lock(state_mutex_);
  return Json(orders_);
}

Json FakeOkx::all_algo_orders() const {
  std::lock_guard lock(state_mutex_);
  return Json(algos_);
}

// Acts as the account's owner, without signature or HTTP, through the same checks as a client
// order. No posSide is sent, so the account must be in net mode. The result is the order's row
// with its sCode, so a refusal shows there.
Json FakeOkx::place_user_order(const std::string& inst_id, const std::string& side, const std::string& ord_type,
                               const std::string& size, const std::string& price) {
  Json body{{"instId", inst_id}, {"tdMode", "cross"}, {"side", side}, {"ordType", ord_type}, {"sz", size}};
  if (!price.empty()) body["px"] = price;
  std::lock_guard lock(state_mutex_);
  const Json answer = fd::parse_json(place_order(body).body);
  const Json data = answer.value("data", Json::array());
  return data.is_array() && !data.empty() ? data[0] : answer;
}

// Order and algo ids come from one counter, so one id can be looked up in both lists. A partly
// filled order still gets its protection through cancel_order(). False means nothing with this id
// was open.
bool FakeOkx::cancel_user_order(const std::string& ord_id) {
  std::lock_guard lock(state_mutex_);
  for (Json& o : orders_) {
    if (o["ordId"] == ord_id && resting(o)) {
      cancel_order(o);
      return true;
    }
  }
  for (Json& a : algos_) {
    if (a["algoId"] == ord_id && a["state"] == "live") {
      a["state"] = "canceled";
      return true;
    }
  }
  return false;
}

// The finished orders since `begin`, and the algo orders of one kind and
// state, as the venue's histories list them (newest first).
void FakeOkx::add_history_routes() {
  route("GET", "/api/v5/trade/orders-history", [this](const ExchangeRequest& r) {
    if (auto bad = check_signed(r)) return *bad;
    std::lock_guard lock(state_mutex_);
    const long long begin = r.field("begin").empty() ? 0 : std::stoll(r.field("begin"));
    Json rows = Json::array();
    for (auto it = orders_.rbegin(); it != orders_.rend(); ++it) {
      const Json& o = *it;
      if (o["instId"] != r.field("instId") || o["state"] == "live") continue;
      // The start time is inclusive and is compared with the order's creation time, not with when
      // it finished, so an old order cancelled just now falls outside a recent `begin`.
      if (std::stoll(o.value("cTime", std::string("0"))) >= begin) rows.push_back(o);
    }
    return ok(rows);
  });
  route("GET", "/api/v5/trade/orders-algo-history", [this](const ExchangeRequest& r) {
    if (auto bad = check_signed(r)) return *bad;
    std::lock_guard lock(state_mutex_);
    // The kind is required, and with it a state or an algo id; a request with neither is refused
    // rather than answered with everything.
    if (r.field("ordType").empty() || (r.field("state").empty() && r.field("algoId").empty()))
      return answer("51000", "Parameter ordType or state error", Json::array());
    Json rows = Json::array();
    for (auto it = algos_.rbegin(); it != algos_.rend(); ++it) {
      const Json& a = *it;
      if (a["instId"] != r.field("instId") || a["ordType"] != r.field("ordType") || a["state"] == "live") continue;
      if (!r.field("state").empty() && a["state"] != r.field("state")) continue;
      rows.push_back(a);
    }
    return ok(rows);
  });
}

}  // namespace qv::testing
