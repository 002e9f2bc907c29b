#pragma once
// A fake OKX v5 REST venue (perpetual swaps) on 127.0.0.1. It checks the key,
// passphrase, timestamp and Base64 signature of every signed request and the
// demo header of a simulated-trading account, keeps orders, attached and
// conditional protection orders, positions and fills, fills market orders at
// once at the last price and limit orders and protection triggers when a
// scripted price crosses, honours reduce-only and net or long/short position
// mode, and answers in OKX's shape {"code", "msg", "data"} with per-row sCode and
// sMsg. Faults are injected per path.
#include <atomic>
#include <string>
#include <vector>

#include "foundation/decimal.h"
#include "foundation/json.h"
#include "support/fake_exchange.h"

namespace qv::testing {

class FakeOkx : public FakeExchangeServer {
 public:
  FakeOkx(std::string api_key, std::string secret, std::string passphrase, foundation::Clock& clock,
          bool demo = false, int hosts = 2);
  ~FakeOkx() override { stop(); }

  // Last price (bid = price, ask = price + 0.1); crossing orders and triggers fill.
  void set_price(const std::string& inst_id, const std::string& price);
  void set_position_mode(const std::string& mode);  // "net_mode" or "long_short_mode"
  void set_perm(const std::string& perm);
  // HTTP status of a 50102 (expired timestamp) answer; OKX sends 401.
  void set_expired_status(int status);
  void delay_new_order_listing(int reads);
  // The next `times` cancels of a resting limit order lose the race: the order
  // fills at its price first and the cancel finds it gone.
  void fill_on_cancel(int times = 1);
  // The next `reads` position listings show the positions as they are now,
  // whatever fills meanwhile (a venue whose position list lags its fills).
  void lag_position_listing(int reads);
  // Fills made from now on stay out of the fill history (fills and
  // fills-history) for the next `reads` listings that would show them,
  // whatever the position list shows meanwhile; 0 lists new fills at once.
  void lag_fill_history(int reads);
  // Limit orders placed from now on fill in these parts (contracts), one part
  // each time the price crosses them (a price set, or an order placed on the
  // instrument while it crosses), then the rest whole; the order shows
  // partially_filled and stays pending between parts, and its attached stop
  // and target come once it is done. Empty: whole fills again.
  void fill_limit_in_parts(std::vector<std::string> parts);
  // A protection order placed elsewhere (for example by hand in the app).
  void add_algo_order(Json row);

  Json pending_orders(const std::string& inst_id) const;
  Json algo_orders(const std::string& inst_id) const;
  std::string position_size(const std::string& inst_id, const std::string& pos_side = "net") const;
  Json fills() const;
  // Every order ever placed (live, filled, cancelled; the market orders that
  // fired protection orders carry the algoId and algoClOrdId that fired them)
  // and every protection order.
  Json all_orders() const;
  Json all_algo_orders() const;
  // An order the user places by hand in the venue's app (no client id): a
  // limit rests or fills on the price, a market order fills at once. Returns
  // the answer's first data row (sCode "0" and the ordId when it stands).
  Json place_user_order(const std::string& inst_id, const std::string& side, const std::string& ord_type,
                        const std::string& size, const std::string& price = "");
  // The user cancels a live order or protection order by hand (any ordId or
  // algoId); false when no such order is live.
  bool cancel_user_order(const std::string& ord_id);

 private:
  struct Position {
    foundation::Decimal pos;  // signed in net mode, positive per side in long/short mode
    foundation::Decimal avg;
  };
  // The account's order history (orders-history, orders-algo-history), kept apart.
  void add_history_routes();
  std::optional<ExchangeReply> check_signed(const ExchangeRequest& r);
  ExchangeReply place_order(const Json& body);
  ExchangeReply place_algo(const Json& body);
  // Fills `part` of the order (its whole rest when absent).
  Json fill(const Json& order, const foundation::Decimal& price,
            std::optional<foundation::Decimal> part = std::nullopt);
  void match(const std::string& inst_id);
  std::optional<std::pair<std::string, std::string>> reduce_refusal(const std::string& inst_id,
                                                                    const std::string& side,
                                                                    const std::string& pos_side,
                                                                    const foundation::Decimal& sz);
  foundation::Decimal last_of(const std::string& inst_id) const;

  std::string api_key_;
  std::string secret_;
  std::string passphrase_;
  bool demo_;
  std::string pos_mode_ = "net_mode";
  std::string perm_ = "read_only,trade";
  std::atomic<int> expired_status_{401};  // set by the test while the server answers
  int listing_delay_ = 0;
  int fill_on_cancel_ = 0;
  long long next_id_ = 600000000;
  Json instruments_;
  std::map<std::string, foundation::Decimal> prices_;
  std::map<std::string, Position> positions_;  // instId|posSide
  std::vector<Json> orders_;
  std::vector<Json> algos_;
  std::vector<Json> fills_;
  std::map<std::string, int> hidden_reads_;
  int position_lag_reads_ = 0;
  std::map<std::string, Position> lagged_positions_;
  Json listed_fills(const ExchangeRequest& r);
  static bool resting(const Json& order);  // live or partially_filled
  // What an order of `side` can reduce of the position (0: nothing).
  foundation::Decimal reducible(const std::string& inst_id, const std::string& side,
                                const std::string& pos_side) const;
  void attach_protection(const Json& order, const foundation::Decimal& sz);
  void cancel_order(Json& order);
  void fill_limit(Json& order);
  std::vector<foundation::Decimal> limit_parts_;
  std::map<std::string, std::vector<foundation::Decimal>> part_plans_;  // ordId -> parts left
  int fill_history_lag_ = 0;
  std::map<std::string, int> hidden_fills_;  // trade id -> listings left hidden
};

}  // namespace qv::testing
