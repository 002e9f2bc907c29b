/*
 * Plays a trading bridge in memory: commands are logged, answered from knobs or scripts, and,
 * where they take effect, applied to one stored account that later reads return. Accepted side
 * commands and landed orders change that account only when applying is on and the session matches.
 * One non-recursive mutex guards everything, so public methods that lock must not call each other
 * while holding it. Two hooks, the one after a place and the one for flat confirmation, are copied
 * out and run unlocked, while the on_place hook runs under the lock. Scripts are used up from the
 * front, one entry per command.
 */
#include "support/fake_ladder_bridge.h"

#include <cerrno>

#include "foundation/atomic_file.h"
#include "foundation/errors.h"
#include "foundation/text.h"
#include "foundation/values.h"

namespace qv::testing {
namespace {

// Takes one side out of the account, keeping totals and the per-side view in step. The caller
// holds the lock.
void zero_side(venues::AccountState& state, const std::string& side, bool positions, bool orders) {
  Json& view = state.martingale_ai.raw;
  // Read before the keys are overwritten, because the totals must drop by the old counts.
  const auto current = state.martingale_ai.side(side);
  if (positions) {
    // With 5 positions on the account and 3 on this side, 2 remain. The floor at zero covers tests
    // whose totals are smaller than the side's own count. Balance and equity stay as they were.
    state.positions = std::max<long long>(0, state.positions - current.positions);
    state.floating_profit -= current.profit;
    view[side + "_positions"] = 0;
    view[side + "_profit"] = 0.0;
  }
  if (orders) {
    state.orders = std::max<long long>(0, state.orders - current.orders);
    view[side + "_orders"] = 0;
  }
  // The hybrid-tagged counts go with them (the fake holds only own orders).
  if (view.contains("hybrid_" + side + "_orders")) {
    if (positions) view["hybrid_" + side + "_positions"] = 0;
    if (orders) view["hybrid_" + side + "_orders"] = 0;
  }
}

}  // namespace

// The positions and orders given here are account totals only; both sides start at zero until
// set_side() fills them. Equity follows the profit: -25 gives 975. Commands must carry session
// "s1" to change this account's side counts.
venues::AccountState FakeLadderBridge::account(double floating_profit, long long positions,
                                               long long orders) {
  venues::AccountState a;
  a.online = true;
  a.login = "51234567";
  a.server = "Demo-Server";
  a.currency = "USC";
  a.balance = 1000.0;
  a.equity = 1000.0 + floating_profit;
  a.floating_profit = floating_profit;
  a.positions = positions;
  a.orders = orders;
  a.bridge_session = "s1";
  a.martingale_ai.raw = Json::object();
  for (const char* side : {"long", "short"}) {
    a.martingale_ai.raw[std::string(side) + "_positions"] = 0;
    a.martingale_ai.raw[std::string(side) + "_orders"] = 0;
    a.martingale_ai.raw[std::string(side) + "_profit"] = 0.0;
  }
  return a;
}

// Writes the side's view only. The account totals are left alone, so the test has to pass matching
// totals to account().
void FakeLadderBridge::set_side(venues::AccountState& a, const std::string& side, long long positions,
                                long long orders, double profit) {
  a.martingale_ai.raw[side + "_positions"] = positions;
  a.martingale_ai.raw[side + "_orders"] = orders;
  a.martingale_ai.raw[side + "_profit"] = profit;
}

void FakeLadderBridge::set_hybrid_side(venues::AccountState& a, const std::string& side, long long positions,
                                       long long orders, double profit) {
  auto& raw = a.martingale_ai.raw;
  for (const char* s : {"long", "short"}) {
    for (const char* item : {"positions", "orders", "profit", "volume", "weighted_open_price"}) {
      const std::string key = std::string("hybrid_") + s + "_" + item;
      // Fills only missing keys, so calling this for "long" and then "short" keeps the long
      // values.
      if (!raw.contains(key)) raw[key] = 0;
    }
  }
  raw["hybrid_" + side + "_positions"] = positions;
  raw["hybrid_" + side + "_orders"] = orders;
  raw["hybrid_" + side + "_profit"] = profit;
}

// Replaces the whole account; recorded calls, scripts and the id counter carry on.
void FakeLadderBridge::set_state(const venues::AccountState& state) {
  std::lock_guard lock(mutex_);
  state_ = state;
}

venues::AccountState FakeLadderBridge::current() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void FakeLadderBridge::set_market(std::optional<venues::MarketSnapshot> market) {
  std::lock_guard lock(mutex_);
  market_ = std::move(market);
}

void FakeLadderBridge::set_side_result(bool success) {
  std::lock_guard lock(mutex_);
  side_result_ = success;
}

void FakeLadderBridge::set_side_error(bool throw_os_error) {
  std::lock_guard lock(mutex_);
  side_error_ = throw_os_error;
}

void FakeLadderBridge::set_side_answer_lost(bool lost) {
  std::lock_guard lock(mutex_);
  side_answer_lost_ = lost;
}

void FakeLadderBridge::set_close_all_error(bool throw_os_error) {
  std::lock_guard lock(mutex_);
  close_all_error_ = throw_os_error;
}

void FakeLadderBridge::set_acknowledge(bool acknowledge_close_all) {
  std::lock_guard lock(mutex_);
  acknowledge_ = acknowledge_close_all;
}

void FakeLadderBridge::set_apply_commands(bool apply) {
  std::lock_guard lock(mutex_);
  apply_ = apply;
}

// A copy in the order the commands were recorded, which lets a test check sequence as well as
// number.
std::vector<FakeLadderBridge::Call> FakeLadderBridge::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

int FakeLadderBridge::count(const std::string& command) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& c : calls_) n += c.command == command;
  return n;
}

venues::AccountState FakeLadderBridge::read_state() {
  std::lock_guard lock(mutex_);
  return state_;
}

// Must not lock here, as read_state() takes the mutex itself.
venues::AccountState FakeLadderBridge::read_fresh_state() { return read_state(); }

// The configured error is thrown before the command is recorded, so a failed send leaves no call
// and uses no id. Without acknowledgement the id is still returned, but the account stays
// unchanged.
std::string FakeLadderBridge::send_close_all(bool dry_run, const std::string& bridge_session) {
  std::lock_guard lock(mutex_);
  if (close_all_error_) throw foundation::OsError("mailbox not writable", EACCES);
  // The counter is shared with the time-out ids of place and stop-loss commands, so numbers in
  // "cmd-" ids can skip.
  const std::string id = "cmd-" + std::to_string(++next_id_);
  calls_.push_back({"close_all", bridge_session, "", "", dry_run});
  if (acknowledge_) {
    acknowledged_.insert(id);
    // A dry run is acknowledged like a real one but moves nothing.
    if (apply_ && !dry_run) {
      zero_side(state_, "long", true, true);
      zero_side(state_, "short", true, true);
      // Totals may include positions that belong to neither side: 5 on the account with 2 long and
      // 1 short would leave 2 after the two calls above. A close-all clears those too.
      state_.positions = 0;
      state_.orders = 0;
      state_.floating_profit = 0.0;
    }
  }
  return id;
}

// Acknowledgement is fixed when the command is sent; changing the knob afterwards does not affect
// earlier ids.
bool FakeLadderBridge::acknowledged(const std::string& command_id) {
  std::lock_guard lock(mutex_);
  return acknowledged_.count(command_id) > 0;
}

// Shared by cancel and close. The call is recorded first, so an attempt that then times out still
// shows up in calls().
venues::BridgeAck FakeLadderBridge::side_command(const std::string& command, const std::string& session,
                                                 const venues::MartingaleSideArgs& args) {
  std::lock_guard lock(mutex_);
  calls_.push_back({command, session, args.side, args.strategy_origin, args.dry_run});
  // Thrown before any change, so here the command never took effect; the lost-answer case below
  // throws after the change instead.
  if (side_error_) throw foundation::TimeoutError("MT5桥接命令超时：fake");
  venues::BridgeAck ack;
  ack.success = side_result_;
  if (!side_result_) ack.error = "rejected";
  // A command for another session still gets the configured answer but leaves the account alone.
  if (side_result_ && apply_ && session == state_.bridge_session) {
    const std::string side = foundation::ascii_lower(args.side);
    // An empty side means both sides.
    const std::vector<std::string> sides = side.empty() ? std::vector<std::string>{"long", "short"}
                                                        : std::vector<std::string>{side};
    // Closing a side removes its positions and its pending orders; cancelling removes only the
    // orders.
    for (const auto& s : sides) zero_side(state_, s, command == "close_side", true);
  }
  if (side_answer_lost_) throw foundation::TimeoutError("MT5桥接命令超时：fake");
  return ack;
}

// Replaces what is left of an earlier script instead of adding to it.
void FakeLadderBridge::script_places(std::vector<PlaceOutcome> outcomes) {
  std::lock_guard lock(mutex_);
  place_script_ = std::move(outcomes);
}

// The hook gets the stored account by reference while the mutex is held. It must change that
// argument directly; calling a locking method of this fake from it would deadlock.
void FakeLadderBridge::on_place(
    std::function<void(venues::AccountState&, const venues::MartingalePlaceArgs&)> hook) {
  std::lock_guard lock(mutex_);
  on_place_ = std::move(hook);
}

// Holds only orders that landed and were applied, so refused, lost, dry-run and wrong-session
// places are in calls() but not here.
std::vector<venues::MartingalePlaceArgs> FakeLadderBridge::placed_orders() const {
  std::lock_guard lock(mutex_);
  return placed_;
}

void FakeLadderBridge::after_place(std::function<void(const venues::MartingalePlaceArgs&)> hook) {
  std::lock_guard lock(mutex_);
  after_place_ = std::move(hook);
}

// Takes the single after_place slot, replacing a hook set before. The string behind copy must stay
// alive for as long as places can run.
void FakeLadderBridge::copy_file_after_orders(const std::string& file, std::size_t orders, std::string* copy) {
  after_place([this, file, orders, copy](const venues::MartingalePlaceArgs&) {
    // With orders 2, the hook returns after the first landed order and reads the file after the
    // second. A refused place after that leaves the count at 2, and the check for a filled copy
    // keeps it from overwriting the earlier contents.
    if (placed_orders().size() != orders || !copy->empty()) return;
    try {
      *copy = foundation::read_file_bytes(file);
    } catch (const std::exception&) {
      // no file yet: the copy stays empty and the test says so
    }
  });
}

// Splits the place from its hook so that the hook runs with the mutex free and may call back into
// this fake, as copy_file_after_orders() does.
venues::BridgeAck FakeLadderBridge::place_martingale_pending(const std::string& bridge_session,
                                                             const venues::MartingalePlaceArgs& order) {
  std::function<void(const venues::MartingalePlaceArgs&)> after;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock, so replacing the hook during the command affects only later places.
    after = after_place_;
  }
  venues::BridgeAck ack;
  try {
    ack = place_under_lock(bridge_session, order);
  } catch (...) {
    // The hook also runs when the place times out, before the caller sees the exception.
    if (after) after(order);
    throw;
  }
  if (after) after(order);
  return ack;
}

// Records the command, picks its outcome, applies it and only then answers or throws.
venues::BridgeAck FakeLadderBridge::place_under_lock(const std::string& bridge_session,
                                                     const venues::MartingalePlaceArgs& order) {
  std::lock_guard lock(mutex_);
  calls_.push_back({"place", bridge_session, order.side, order.strategy_origin, order.dry_run});
  // Default when the script is empty: the same knob that decides close and cancel.
  PlaceOutcome outcome = side_result_ ? PlaceOutcome::kAccept : PlaceOutcome::kRefuse;
  if (!place_script_.empty()) {
    outcome = place_script_.front();
    // The entry is used up even by a dry run or a place with the wrong session.
    place_script_.erase(place_script_.begin());
  }
  // Landing and being acknowledged are separate: kNoAckLanded changes the account and still ends
  // in a time-out, so the caller has to find the order by reading the state.
  const bool lands = outcome == PlaceOutcome::kAccept || outcome == PlaceOutcome::kNoAckLanded;
  if (lands && apply_ && bridge_session == state_.bridge_session && !order.dry_run) {
    placed_.push_back(order);
    const std::string side = foundation::ascii_lower(order.side);
    auto& raw = state_.martingale_ai.raw;
    // A missing key counts as 0, so the first order on a side makes it 1.
    raw[side + "_orders"] = foundation::whole_or(raw.value(side + "_orders", Json(0)), 0) + 1;
    // Hybrid orders count twice in the view, in the side's own count and in the tagged one, but
    // once in the account total. The tagged count is kept only if set_hybrid_side() has created
    // its keys.
    if (order.strategy_origin == "hybrid" && raw.contains("hybrid_" + side + "_orders")) {
      raw["hybrid_" + side + "_orders"] = foundation::whole_or(raw["hybrid_" + side + "_orders"], 0) + 1;
    }
    state_.orders += 1;
    if (on_place_) on_place_(state_, order);
  }
  // Thrown after the account is updated, so a landed order is already visible when the caller
  // handles the time-out.
  if (outcome == PlaceOutcome::kNoAckLanded || outcome == PlaceOutcome::kNoAckLost) {
    throw venues::BridgeTimeoutError("fake-place-" + std::to_string(++next_id_));
  }
  venues::BridgeAck ack;
  ack.success = outcome == PlaceOutcome::kAccept;
  if (!ack.success) ack.error = "invalid price";
  return ack;
}

void FakeLadderBridge::offer_protection_sync(bool offered) {
  std::lock_guard lock(mutex_);
  offers_sync_ = offered;
}

// Also replaces any answers left from before; an empty list means every following sync succeeds.
void FakeLadderBridge::script_syncs(std::vector<bool> results) {
  std::lock_guard lock(mutex_);
  sync_script_ = std::move(results);
}

std::vector<double> FakeLadderBridge::synced_take_profits() const {
  std::lock_guard lock(mutex_);
  return synced_;
}

void FakeLadderBridge::offer_flat_confirmation(bool offered, std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mutex_);
  offers_flat_ = offered;
  flat_hook_ = std::move(hook);
}

// The returned pointer is this same object, so the caller does not own it. The switch is read at
// each call, so a test can turn the offer on or off midway.
venues::LadderFlatConfirmation* FakeLadderBridge::flat_confirmation() {
  std::lock_guard lock(mutex_);
  return offers_flat_ ? this : nullptr;
}

// Always succeeds and changes no counts itself; whatever else should happen is up to the hook.
venues::BridgeAck FakeLadderBridge::confirm_martingale_side_flat(const std::string& bridge_session,
                                                                 const std::string& side) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back({"confirm_flat", bridge_session, side, "", false});
    hook = flat_hook_;
  }
  // Run after the lock is released, so the hook may call set_state() or read calls().
  if (hook) hook(side);
  venues::BridgeAck ack;
  ack.success = true;
  return ack;
}

void FakeLadderBridge::offer_close_all(bool offered) {
  std::lock_guard lock(mutex_);
  offers_close_all_ = offered;
}

venues::Mt5CloseAll* FakeLadderBridge::close_all() {
  std::lock_guard lock(mutex_);
  return offers_close_all_ ? this : nullptr;
}

venues::Mt5ProtectionSync* FakeLadderBridge::protection_sync() {
  std::lock_guard lock(mutex_);
  return offers_sync_ ? this : nullptr;
}

// The price is recorded even when the sync is refused, so the list shows what was asked for, not
// what was accepted. The account itself is not changed.
venues::BridgeAck FakeLadderBridge::sync_martingale_take_profit(const std::string& bridge_session,
                                                                const venues::MartingaleSyncArgs& args) {
  std::lock_guard lock(mutex_);
  calls_.push_back({"sync_tp", bridge_session, args.side, args.strategy_origin, args.dry_run});
  synced_.push_back(args.price);
  bool ok = true;
  if (!sync_script_.empty()) {
    ok = sync_script_.front();
    sync_script_.erase(sync_script_.begin());
  }
  venues::BridgeAck ack;
  ack.success = ok;
  if (!ok) ack.error = "rejected";
  return ack;
}

void FakeLadderBridge::script_stop_syncs(std::vector<StopSync> results) {
  std::lock_guard lock(mutex_);
  stop_script_ = std::move(results);
}

std::vector<double> FakeLadderBridge::synced_stop_losses() const {
  std::lock_guard lock(mutex_);
  return synced_stops_;
}

// Works like the take-profit sync, with its own script and price list, and can also time out.
venues::BridgeAck FakeLadderBridge::sync_martingale_stop_loss(const std::string& bridge_session,
                                                              const venues::MartingaleSyncArgs& args) {
  std::lock_guard lock(mutex_);
  calls_.push_back({"sync_sl", bridge_session, args.side, args.strategy_origin, args.dry_run});
  synced_stops_.push_back(args.price);
  StopSync result = StopSync::kAccept;
  if (!stop_script_.empty()) {
    result = stop_script_.front();
    stop_script_.erase(stop_script_.begin());
  }
  // Both the call and the price are already recorded at this point, so a timed-out attempt can
  // still be checked.
  if (result == StopSync::kThrow) throw venues::BridgeTimeoutError("fake-sl-" + std::to_string(++next_id_));
  venues::BridgeAck ack;
  ack.success = result == StopSync::kAccept;
  if (!ack.success) ack.error = "rejected";
  return ack;
}

venues::BridgeAck FakeLadderBridge::cancel_martingale_pending(const std::string& bridge_session,
                                                              const venues::MartingaleSideArgs& args) {
  return side_command("cancel", bridge_session, args);
}

venues::BridgeAck FakeLadderBridge::close_martingale_side(const std::string& bridge_session,
                                                          const venues::MartingaleSideArgs& args) {
  return side_command("close_side", bridge_session, args);
}

// Ignores the symbol and the wait and returns at once whatever set_market() stored, or nothing if
// it was never set or was cleared.
std::optional<venues::MarketSnapshot> FakeLadderBridge::read_market(const std::string&, double) {
  std::lock_guard lock(mutex_);
  return market_;
}

std::optional<venues::MarketSnapshot> FakeLadderBridge::read_trade_market(const std::string&, double) {
  std::lock_guard lock(mutex_);
  return market_;
}

}  // namespace qv::testing
