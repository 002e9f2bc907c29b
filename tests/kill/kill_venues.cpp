#include "kill/kill_venues.h"

#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "foundation/json.h"
#include "foundation/text.h"
#include "foundation/values.h"

namespace qv::testing::kill {

namespace {

std::string text(const Json& row, const char* key) {
  if (!row.is_object() || !row.contains(key)) return {};
  return foundation::to_trimmed_text(row[key]);
}

double number(const Json& row, const char* key) { return std::atof(text(row, key).c_str()); }

bool truthy(const Json& row, const char* key) {
  if (!row.is_object() || !row.contains(key)) return false;
  const Json& v = row[key];
  return v.is_boolean() ? v.get<bool>() : text(row, key) == "true";
}

// The trader holds one trade at a time (the harness turns its multiple
// positions off), so its entries share one plan key; the ladder's are its
// levels.
void key_entry(Order& o, bool ladder) {
  if (o.role != "entry") return;
  if (ladder) {
    o.level_key = level_key(o.side, o.price);
  } else {
    o.plan_key = "trade";
  }
}

std::string request_line(const ExchangeRequest& r) {
  std::string line = r.method + " " + r.path;
  const std::string& args = r.query.empty() ? r.body : r.query;
  std::string shown;
  for (const auto& [key, value] : parse_form(args)) {
    if (key == "signature" || key == "timestamp" || key == "recvWindow") continue;
    shown += (shown.empty() ? "" : "&") + key + "=" + value;
  }
  if (r.method == "POST" && r.body.rfind("{", 0) == 0) shown = r.body;
  if (r.method == "POST" && r.body.rfind("[", 0) == 0) shown = r.body;
  return shown.empty() ? line : line + " " + shown;
}

// What the two fake exchanges share: the user's cancels and closes, and the
// engine's order requests from the venue's journal.
template <class Fake>
class FakeExchangeVenue : public Venue {
 public:
  FakeExchangeVenue(Fake& fake, std::string symbol, bool ladder)
      : fake_(fake), symbol_(std::move(symbol)), ladder_(ladder) {}

  bool user_cancel(const std::string& id) override {
    if (!fake_.cancel_user_order(id)) return false;
    user_cancelled_.insert(id);
    return true;
  }

  bool user_close(const std::string& id, const std::string& side, const std::string& quantity) override {
    (void)id;
    return !user_order(side == "BUY" ? "SELL" : "BUY", quantity, "").empty();
  }

  std::size_t journal_size() const override { return fake_.journal().size(); }

  void lag_position_listing(int reads) override { fake_.lag_position_listing(reads); }
  void lag_fill_history(int reads) override { fake_.lag_fill_history(reads); }

  std::vector<std::string> order_requests(std::size_t from) const override {
    std::vector<std::string> out;
    const auto journal = fake_.journal();
    for (std::size_t i = from; i < journal.size(); ++i) {
      if (journal[i].method != "GET") out.push_back(request_line(journal[i]));
    }
    return out;
  }

 protected:
  // An order row of the venue under its ids; the user's are those the harness placed.
  Order order_of(const Json& row, const char* id_key, const char* client_key) const {
    Order o;
    o.id = text(row, id_key);
    o.client_id = text(row, client_key);
    o.ours = !user_ids_.count(o.id);
    o.canceled_by_user = user_cancelled_.count(o.id) > 0;
    o.hand_close = hand_close_ids_.count(o.id) > 0;
    return o;
  }

  Fake& fake_;
  std::string symbol_;
  bool ladder_;
};

class BinanceVenue : public FakeExchangeVenue<FakeBinance> {
 public:
  using FakeExchangeVenue::FakeExchangeVenue;

  Book read() const override {
    Book book;
    long long seq = 0;
    for (const Json& row : fake_.all_orders()) {
      if (text(row, "symbol") != symbol_) continue;
      Order o = order_of(row, "orderId", "clientOrderId");
      const bool reduce = truthy(row, "reduceOnly");
      o.role = !reduce ? "entry" : text(row, "type") == "LIMIT" ? "target" : "close";
      o.side = text(row, "side");
      o.price = text(row, "type") == "LIMIT" ? text(row, "price") : "";
      o.quantity = number(row, "origQty");
      o.status = status(text(row, "status"));
      o.placed_seq = ++seq;
      key_entry(o, ladder_);
      book.orders.push_back(o);
    }
    for (const Json& row : fake_.all_algo_orders()) {
      if (text(row, "symbol") != symbol_) continue;
      Order o = order_of(row, "algoId", "clientAlgoId");
      o.role = text(row, "orderType") == "STOP_MARKET" ? "stop" : "target";
      o.side = text(row, "side");
      o.price = text(row, "triggerPrice");
      o.whole_position = truthy(row, "closePosition");
      o.quantity = o.whole_position ? 0 : number(row, "quantity");
      o.status = status(text(row, "algoStatus"));
      o.placed_seq = ++seq;
      book.orders.push_back(o);
    }
    // A fired algo order fills through an order of its own (its
    // actualOrderId), which is not among the listed orders: the fill is the
    // algo order's.
    std::map<std::string, std::string> fired;
    for (const Json& row : fake_.all_algo_orders()) {
      if (text(row, "symbol") == symbol_ && !text(row, "actualOrderId").empty()) {
        fired[text(row, "actualOrderId")] = text(row, "algoId");
      }
    }
    for (const Json& row : fake_.trades()) {
      if (text(row, "symbol") != symbol_) continue;
      const double qty = number(row, "qty");
      const auto algo = fired.find(text(row, "orderId"));
      const std::string order_id = algo == fired.end() ? text(row, "orderId") : algo->second;
      book.fills.push_back({order_id, text(row, "side") == "BUY" ? qty : -qty, text(row, "price")});
    }
    book.position = std::atof(fake_.position_amount(symbol_).c_str());
    book.user_requests = user_requests(book);
    return book;
  }

  void set_price(const std::string& price) override { fake_.set_price(symbol_, price); }

  std::string user_order(const std::string& side, const std::string& quantity, const std::string& price) override {
    const Json row = fake_.place_user_order(symbol_, side, price.empty() ? "MARKET" : "LIMIT", quantity, price);
    const std::string id = text(row, "orderId");
    if (!id.empty()) user_ids_.insert(id);
    return id;
  }

 private:
  static std::string status(const std::string& venue) {
    if (venue == "NEW" || venue == "PARTIALLY_FILLED") return "open";
    if (venue == "FILLED" || venue == "FINISHED") return "filled";
    return "canceled";
  }

  // Cancels and amends that name an order of the user's, and every request
  // that cancels all of the symbol's orders (the user always has one).
  std::vector<std::string> user_requests(const Book& book) const {
    std::set<std::string> user_client_ids;
    for (const Order& o : book.orders) {
      if (!o.ours) user_client_ids.insert(o.client_id);
    }
    std::vector<std::string> out;
    for (const ExchangeRequest& r : fake_.journal()) {
      if (r.method == "GET" || r.method == "POST") continue;
      const bool all = r.path == "/fapi/v1/allOpenOrders" || r.path == "/fapi/v1/batchOrders";
      const bool named = user_ids_.count(r.field("orderId")) || user_ids_.count(r.field("algoId")) ||
                         (!r.field("origClientOrderId").empty() && user_client_ids.count(r.field("origClientOrderId")));
      if (all || named) out.push_back("a request that cancels or changes the user's order: " + request_line(r));
    }
    return out;
  }

};

class OkxVenue : public FakeExchangeVenue<FakeOkx> {
 public:
  using FakeExchangeVenue::FakeExchangeVenue;

  Book read() const override {
    Book book;
    long long seq = 0;
    for (const Json& row : fake_.all_orders()) {
      if (text(row, "instId") != symbol_) continue;
      Order o = order_of(row, "ordId", "clOrdId");
      const bool fired = !text(row, "algoId").empty();
      if (fired) o.client_id = text(row, "algoClOrdId");  // the venue's own order for our protection
      const bool reduce = fired || truthy(row, "reduceOnly");
      o.role = !reduce ? "entry" : fired ? "close" : text(row, "ordType") == "limit" ? "target" : "close";
      o.side = foundation::ascii_upper(text(row, "side"));
      o.price = text(row, "px");
      o.quantity = number(row, "sz");
      o.status = status(text(row, "state"));
      o.placed_seq = ++seq;
      key_entry(o, ladder_);
      book.orders.push_back(o);
    }
    for (const Json& row : fake_.all_algo_orders()) {
      if (text(row, "instId") != symbol_) continue;
      Order o = order_of(row, "algoId", "algoClOrdId");
      const std::string sl = text(row, "slTriggerPx"), tp = text(row, "tpTriggerPx");
      o.role = !sl.empty() && !tp.empty() ? "protection" : !sl.empty() ? "stop" : "target";
      o.price = !sl.empty() ? sl : tp;
      o.target = !sl.empty() ? tp : "";
      o.side = foundation::ascii_upper(text(row, "side"));
      o.quantity = number(row, "sz");
      o.status = status(text(row, "state"));
      o.placed_seq = ++seq;
      book.orders.push_back(o);
    }
    for (const Json& row : fake_.fills()) {
      if (text(row, "instId") != symbol_) continue;
      const double qty = number(row, "fillSz");
      book.fills.push_back({text(row, "ordId"), text(row, "side") == "buy" ? qty : -qty, text(row, "fillPx")});
    }
    book.position = std::atof(fake_.position_size(symbol_).c_str());
    book.user_requests = user_requests();
    return book;
  }

  void set_price(const std::string& price) override { fake_.set_price(symbol_, price); }

  std::string user_order(const std::string& side, const std::string& quantity, const std::string& price) override {
    const Json row = fake_.place_user_order(symbol_, foundation::ascii_lower(side), price.empty() ? "market" : "limit",
                                            quantity, price);
    const std::string id = text(row, "sCode") == "0" ? text(row, "ordId") : "";
    if (!id.empty()) user_ids_.insert(id);
    return id;
  }

 private:
  static std::string status(const std::string& venue) {
    if (venue == "live" || venue == "partially_filled") return "open";
    if (venue == "filled" || venue == "effective") return "filled";
    return "canceled";
  }

  // Cancels, amends and whole-position closes that can reach the user's.
  std::vector<std::string> user_requests() const {
    std::vector<std::string> out;
    for (const ExchangeRequest& r : fake_.journal()) {
      if (r.method != "POST") continue;
      const bool cancel = r.path == "/api/v5/trade/cancel-order" || r.path == "/api/v5/trade/amend-order";
      const bool batch = r.path == "/api/v5/trade/cancel-batch-orders" || r.path == "/api/v5/trade/amend-batch-orders";
      const bool close_all = r.path == "/api/v5/trade/close-position";
      Json body;
      try {
        body = foundation::parse_json(r.body);
      } catch (const std::exception&) {
        continue;
      }
      bool named = false;
      const Json items = body.is_array() ? body : Json::array({body});
      for (const Json& item : items) named = named || user_ids_.count(text(item, "ordId"));
      if ((cancel || batch) && named) {
        out.push_back("a request that cancels or changes the user's order: " + request_line(r));
      }
      if (close_all) out.push_back("a whole-position close (it takes the user's quantity too): " + request_line(r));
    }
    return out;
  }

};

}  // namespace

std::unique_ptr<Venue> binance_venue(FakeBinance& fake, std::string symbol, bool ladder) {
  return std::make_unique<BinanceVenue>(fake, std::move(symbol), ladder);
}

std::unique_ptr<Venue> okx_venue(FakeOkx& fake, std::string symbol, bool ladder) {
  return std::make_unique<OkxVenue>(fake, std::move(symbol), ladder);
}

}  // namespace qv::testing::kill
