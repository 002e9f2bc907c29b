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
  virtual std::size_t journal_size() const = 0;
  // The engine's order-changing requests of the journal from `from` on, one
  // line each (for the evidence of a failure).
  virtual std::vector<std::string> order_requests(std::size_t from) const = 0;

 protected:
  std::set<std::string> user_ids_;  // the orders the user placed
};

// `ladder`: plan keys are levels (side and price), else the trader's plans.
std::unique_ptr<Venue> binance_venue(FakeBinance& fake, std::string symbol, bool ladder);
std::unique_ptr<Venue> okx_venue(FakeOkx& fake, std::string symbol, bool ladder);

}  // namespace qv::testing::kill
