#pragma once
// LadderBridge: what the martingale ladder needs of any venue it runs on, the
// MT5 terminal (mt5_bridge.h) or one exchange account and symbol
// (exchange/exchange_martingale_bridge.h). Both implement every member here.
//
// - The account state (cached and fresh), the market, and the three ladder
//   order operations: place one level, cancel a side's resting levels, close a
//   side. Each order operation names the bridge session it was decided on and
//   is refused on any other (the MT5 service's session, the exchange's tag).
// - What only one venue does lives in a narrower interface of its own, reached
//   through the accessors below (nullptr on a venue without it): the MT5
//   bridge service's whole-account close and per-order protection sync
//   (mt5_bridge.h), and the exchange's take-profit upkeep and flat
//   confirmation of a side (below). The ladder asks the accessor at the step
//   that needs the part; it never casts.
//
// Same threading and error rules as the implementing venue: reads never throw a
// failure, order operations answer with BridgeAck records.
#include <optional>
#include <string>

#include "foundation/json.h"
#include "venues/bridge.h"
#include "venues/market_data.h"

namespace qv::venues {

class Mt5CloseAll;
class Mt5ProtectionSync;
class LadderTakeProfitUpkeep;
class LadderFlatConfirmation;

class LadderBridge {
 public:
  virtual ~LadderBridge() = default;
  virtual AccountState read_state() = 0;
  virtual AccountState read_fresh_state() = 0;
  virtual BridgeAck place_martingale_pending(const std::string& bridge_session,
                                             const MartingalePlaceArgs& order) = 0;
  virtual BridgeAck cancel_martingale_pending(const std::string& bridge_session,
                                              const MartingaleSideArgs& args) = 0;
  virtual BridgeAck close_martingale_side(const std::string& bridge_session,
                                          const MartingaleSideArgs& args) = 0;
  virtual std::optional<MarketSnapshot> read_market(const std::string& expected_symbol = "",
                                                    double wait_seconds = 0.0) = 0;
  virtual std::optional<MarketSnapshot> read_trade_market(const std::string& expected_symbol,
                                                          double wait_seconds = 3.0) = 0;

  // The parts only one venue has; each lives as long as the bridge.
  virtual Mt5CloseAll* close_all() { return nullptr; }
  virtual Mt5ProtectionSync* protection_sync() { return nullptr; }
  virtual LadderTakeProfitUpkeep* take_profit_upkeep() { return nullptr; }
  virtual LadderFlatConfirmation* flat_confirmation() { return nullptr; }
};

// Exchange only: the take profits (and stops) of a live plan are kept in one
// pass over the plan, for the volume the venue's own ledger holds per side.
class LadderTakeProfitUpkeep {
 public:
  virtual ~LadderTakeProfitUpkeep() = default;
  virtual BridgeAck ensure_martingale_take_profits(const std::string& bridge_session, const Json& plan,
                                                   bool dry_run = false) = 0;
};

// Exchange only: a side that finished ends its episode in the venue's per-side
// ledger once the venue shows nothing of it ours.
class LadderFlatConfirmation {
 public:
  virtual ~LadderFlatConfirmation() = default;
  virtual BridgeAck confirm_martingale_side_flat(const std::string& bridge_session, const std::string& side) = 0;
};

}  // namespace qv::venues
