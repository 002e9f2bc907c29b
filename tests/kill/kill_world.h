#pragma once
// One combination of engine and venue as the kill harness drives it: the
// settings it writes into the child's data root, the fake venue (or the fake
// MT5 bridge service) and the fake AI provider with their standing answers.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kill/kill_venues.h"

namespace qv::testing::kill {

class World {
 public:
  virtual ~World() = default;
  // Writes the settings under the data root and starts the fakes; false, with
  // the reason on stderr, when a fake could not be brought up.
  virtual bool prepare(const std::filesystem::path& root) = 0;
  // kill-child's options that point the engine at the fakes.
  virtual std::vector<std::string> child_args() const = 0;
  virtual Venue& venue() = 0;
  virtual std::size_t ai_requests() const = 0;
  // The market at the start, where the harness brings it back after a trade.
  virtual std::string start_price() const = 0;
  // The quantity of the user's own orders, and a resting price far from the
  // market for the user's limit on `side`.
  virtual std::string user_quantity() const = 0;
  virtual std::string far_price(const std::string& side) const = 0;
  // A quantity as the venue takes it, rounded down to its step ("" when
  // nothing is left).
  virtual std::string quantity_text(double quantity) const = 0;
  // After each price move; answers drawn around the market follow it.
  virtual void market_moved(const std::string& price) { (void)price; }
  // A part of the path of the ladder's runtime state file, and the half tick
  // within which a plan price names a venue price.
  virtual std::string ladder_state_mark() const = 0;
  virtual double half_tick() const = 0;
};

// "exchange-trader" / "exchange-ladder" on "binance" / "okx", or
// "mt5-trader" / "mt5-ladder" on "mt5"; null for another combination.
bool known_combination(const std::string& engine, const std::string& venue);
std::unique_ptr<World> make_world(const std::string& engine, const std::string& venue);

}  // namespace qv::testing::kill
