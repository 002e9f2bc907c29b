// The MT5 mailbox as the bridge service leaves it: one input is written as
// status.json, ack.json and market.json and read by the bridge client, and its
// JSON goes through the record readers directly. Readers of the files never
// throw; the record readers refuse only with the program's own errors.
#include <optional>

#include "foundation/errors.h"
#include "foundation/json.h"
#include "fuzz_support.h"
#include "venues/bridge.h"
#include "venues/market_data.h"
#include "venues/mt5_bridge.h"

using namespace qv;
using namespace qv::foundation;
using namespace qv::venues;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz::as_text(data, size);
  static fuzz::FastClock clock;
  static const auto root = fuzz::scratch() / "mailbox";
  static Mt5Bridge* const probe = new Mt5Bridge(root, clock);  // creates the folder once
  const MailboxPaths& paths = probe->paths();
  fuzz::write_file(paths.status, bytes);
  fuzz::write_file(paths.ack, bytes);
  fuzz::write_file(paths.market, bytes);

  Mt5Bridge bridge(root, clock);  // fresh, so no earlier state is served
  bridge.read_state();
  bridge.acknowledged("0b1e7c58-3f7a-4d2e-9a51-2c4b1d7e8f90");
  bridge.read_market_once();

  Json value;
  try {
    value = parse_json(bytes);
  } catch (const JsonDecodeError&) {
    return 0;
  }
  try {
    const AccountState state = AccountState::from_status(value);
    state.to_status_json();
    state.pure_ai.hybrid().last_closed();
    state.martingale_ai.side("long");
    state.martingale_ai.hybrid_side("short");
    state.martingale_ai.hybrid_realized_pnl_today();
  } catch (const Error&) {
  }
  const BridgeAck ack = BridgeAck::from_json(value);
  ack.detail();
  ack.to_json();
  bridge_ack_succeeded(value);
  try {
    MarketSnapshot::from_json(value).to_json();
  } catch (const Error&) {
  }
  return 0;
}
