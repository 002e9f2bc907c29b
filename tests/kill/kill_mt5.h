#pragma once
// The kill harness's view of the fake MT5 bridge service: one read of its
// book and history as a kill::Book, the price it quotes, and the user's own
// orders and positions placed and removed by hand in the terminal.
//
// MT5 orders carry no client id: the family the service files an order under
// (what the real bridge tells by its magic number and comment) stands in for
// it, "qv-trader" or "qv-ladder" for the engine's own, and the record key of a
// trader entry is its ticket (the position identifier the trade record names).
#include <atomic>
#include <memory>
#include <string>

#include "kill/kill_venues.h"
#include "kill/kill_world.h"
#include "support/fake_mt5_service.h"

namespace qv::testing::kill {

// The service's mid price: a slow wave before `since` (so that the bars have
// a shape), the harness's own value from then on.
class Mt5Price {
 public:
  double operator()(double t) const;
  void pin(double since, double mid);
  void set(double mid) { mid_.store(mid); }
  double mid() const { return mid_.load(); }
  static double wave(double t);

 private:
  std::atomic<double> since_{0.0};
  std::atomic<double> mid_{0.0};
};

// `ladder`: the engine is the martingale ladder, else the trader.
std::unique_ptr<Venue> mt5_venue(FakeMt5Service& service, std::shared_ptr<Mt5Price> price,
                                 bool ladder);

// "mt5-trader" or "mt5-ladder" over the fake bridge service in the child's mailbox.
std::unique_ptr<World> mt5_world(const std::string& engine);

}  // namespace qv::testing::kill
