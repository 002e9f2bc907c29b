#pragma once
// The kill harness's view of a fake exchange: one read of its orders (open
// and done, conditional ones included), fills, position and request journal
// as a kill::Book, the price moves that fill and close, and the user's own
// orders placed by hand.
#include <memory>
#include <set>
#include <string>

#include "kill/kill_checks.h"
#include "support/fake_binance.h"
#include "support/fake_okx.h"

namespace qv::testing::kill {

class Venue {
 public:
  virtual ~Venue() = default;
  virtual Book read() const = 0;
  virtual void set_price(const std::string& price) = 0;
  // The user's order by hand; "BUY"/"SELL", LIMIT with a price or MARKET.
  // Returns the venue's order id, empty when the venue refused it.
  virtual std::string user_order(const std::string& side, const std::string& quantity,
                                 const std::string& price = "") = 0;
  // The user cancels the resting order `id` by hand (theirs, or a stop or
  // target of ours); false when it no longer rests.
  virtual bool user_cancel(const std::string& id) = 0;
  // The user closes `quantity` of our holding by hand with a market order of
  // `side`; its fills reduce ours (kill::Order::hand_close). Returns the
  // venue's order id, empty when the venue refused it.
  std::string user_close_ours(const std::string& side, const std::string& quantity) {
    const std::string id = user_order(side, quantity);
    if (!id.empty()) hand_close_ids_.insert(id);
    return id;
  }
  // The venue's lists a few reads late: the position list shows the
  // positions as they are now for its next `reads` listings, and fills from
  // now on stay out of the fill history for `reads` listings.
  virtual void lag_position_listing(int reads) { (void)reads; }
  virtual void lag_fill_history(int reads) { (void)reads; }
  // The user closes the manual position their market order `id` opened (of
  // that side and quantity) by hand; false when the venue refused.
  virtual bool user_close(const std::string& id, const std::string& side, const std::string& quantity) = 0;
  // A price just past `price` upwards (or downwards), so that an order or a
  // trigger at `price` fires once the market moves there.
  virtual std::string past(const std::string& price, bool up) const {
    (void)up;
    return price;
  }
  virtual std::size_t journal_size() const = 0;
  // The engine's order-changing requests of the journal from `from` on, one
  // line each (for the evidence of a failure).
  virtual std::vector<std::string> order_requests(std::size_t from) const = 0;

 protected:
  std::set<std::string> user_ids_;        // the orders the user placed
  std::set<std::string> user_cancelled_;  // and those the user cancelled by hand
  std::set<std::string> hand_close_ids_;  // the user's hand closes of ours
};

// `ladder`: plan keys are levels (side and price), else the trader's plans.
std::unique_ptr<Venue> binance_venue(FakeBinance& fake, std::string symbol, bool ladder);
std::unique_ptr<Venue> okx_venue(FakeOkx& fake, std::string symbol, bool ladder);

}  // namespace qv::testing::kill
