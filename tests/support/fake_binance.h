#pragma once
// A fake Binance USD-M futures REST venue on 127.0.0.1. It checks the key and
// signature of every signed request and the timestamp against recvWindow, keeps
// orders, conditional (algo) orders, positions and fills, fills MARKET orders at
// once at the mark price and LIMIT and STOP_MARKET orders when a scripted price
// crosses, honours reduce-only and one-way or hedge position mode, and answers in
// Binance's error shape {"code": -n, "msg": ...}. Faults are injected per path.
#include <string>
#include <vector>

#include "foundation/decimal.h"
#include "foundation/json.h"
#include "support/fake_exchange.h"

namespace qv::testing {

class FakeBinance : public FakeExchangeServer {
 public:
  FakeBinance(std::string api_key, std::string secret, foundation::Clock& clock, int hosts = 2);
  ~FakeBinance() override { stop(); }

  // Mark (and book) price; crossing LIMIT and STOP_MARKET orders fill.
  void set_price(const std::string& symbol, const std::string& price);
  void set_hedge_mode(bool hedge);
  void set_can_trade(bool can_trade);
  void set_balance(const std::string& asset, const std::string& balance,
                   const std::string& available);
  // The kline rows of one symbol and interval (Binance arrays), replacing the
  // generated ones.
  void set_klines(const std::string& symbol, const std::string& interval, Json rows);
  // New orders stay out of openOrders for the next `reads` listings.
  void delay_new_order_listing(int reads);
  // openAlgoOrders answers {"orders": [...]} instead of a bare list.
  void wrap_algo_orders(bool wrap);
  // The next `times` cancels of a resting LIMIT order lose the race: the order
  // fills at its price first and the cancel finds it gone.
  void fill_on_cancel(int times = 1);
  // The next `reads` position listings show the positions as they are now,
  // whatever fills meanwhile (a venue whose position list lags its fills).
  void lag_position_listing(int reads);
  // Fills made from now on stay out of the fill history (userTrades) for the
  // next `reads` listings that would show them, whatever the position list
  // shows meanwhile; 0 lists new fills at once again.
  void lag_fill_history(int reads);
  // LIMIT orders placed from now on fill in these parts, one part each time
  // the price crosses them (a price set, or an order placed on the symbol
  // while it crosses), then the rest whole; the order shows PARTIALLY_FILLED
  // and stays open between parts. Empty: whole fills again.
  void fill_limit_in_parts(std::vector<std::string> parts);

  Json open_orders(const std::string& symbol) const;
  Json open_algo_orders(const std::string& symbol) const;
  // Position amount of one side ("BOTH", "LONG", "SHORT"), as text.
  std::string position_amount(const std::string& symbol, const std::string& side = "BOTH") const;
  Json trades() const;
  // Every order and conditional order ever placed (open, filled, cancelled).
  Json all_orders() const;
  Json all_algo_orders() const;
  // An order the user places by hand in the venue's app (no client id of
  // ours, "web_<id>"): LIMIT rests or fills on the price, MARKET fills at
  // once. Returns the order row, or the venue's error answer.
  Json place_user_order(const std::string& symbol, const std::string& side, const std::string& type,
                        const std::string& quantity, const std::string& price = "");
  // The user cancels a resting order or conditional order by hand (any order
  // or algo id); false when no such order rests.
  bool cancel_user_order(const std::string& order_id);

 private:
  struct Position {
    foundation::Decimal amount;
    foundation::Decimal entry;
  };
  // The account's order history (allOrders, allAlgoOrders), kept apart.
  void add_history_routes();
  std::optional<ExchangeReply> check_signed(const ExchangeRequest& r);
  ExchangeReply place_order(const ExchangeRequest& r);
  ExchangeReply place_algo(const ExchangeRequest& r);
  // Returns an error reply when the order breaks reduce-only or position-mode rules.
  std::optional<ExchangeReply> check_position_rules(const std::string& symbol,
                                                    const std::string& side,
                                                    const std::string& position_side,
                                                    bool reduce_only,
                                                    const foundation::Decimal& qty);
  void fill(const std::string& symbol, const std::string& side, const std::string& position_side,
            const foundation::Decimal& qty, const foundation::Decimal& price, long long order_id);
  void match(const std::string& symbol);
  Json position_rows(const std::string& symbol) const;
  Json kline_rows(const std::string& symbol, const std::string& interval, int limit) const;
  foundation::Decimal price_of(const std::string& symbol) const;

  std::string api_key_;
  std::string secret_;
  bool hedge_ = false;
  bool can_trade_ = true;
  bool wrap_algo_ = false;
  int listing_delay_ = 0;
  int fill_on_cancel_ = 0;
  long long next_id_ = 1000;
  Json symbols_;
  std::map<std::string, foundation::Decimal> prices_;
  std::map<std::string, Json> klines_;
  std::map<std::string, std::pair<std::string, std::string>> balances_;
  std::map<std::string, Position> positions_;  // symbol|side
  std::vector<Json> orders_;                   // open and closed
  std::vector<Json> algos_;
  std::vector<Json> trades_;
  std::map<long long, int> hidden_reads_;  // order id -> listings left hidden
  int position_lag_reads_ = 0;
  std::map<std::string, Json> lagged_positions_;  // symbol -> rows shown while lagging
  Json listed_trades(const ExchangeRequest& r);
  static bool resting(const Json& order);  // NEW or PARTIALLY_FILLED
  // What an order of `side` can reduce of the one-way position (0: nothing).
  foundation::Decimal reducible(const std::string& symbol, const std::string& side) const;
  void fill_limit(Json& order, bool whole);
  void expire_reduce_only(const std::string& symbol);
  std::vector<foundation::Decimal> limit_parts_;
  std::map<long long, std::vector<foundation::Decimal>> part_plans_;  // order id -> parts left
  int fill_history_lag_ = 0;
  std::map<long long, int> hidden_trades_;  // trade id -> listings left hidden
};

}  // namespace qv::testing
