#pragma once
// An in-memory LadderBridge for controller tests: the account snapshot is set by
// the test, every ladder command and close-all is recorded, and the answers and
// failures are knobs. With apply_commands on (the default) a successful close or
// cancel takes the side's positions or orders out of the own view (and out of the
// account counts), and an acknowledged close-all empties the account, as the
// bridge service would. Of the parts only one venue has, it offers the MT5
// close-all unless switched off, and the MT5 protection sync and the exchange's
// flat confirmation when switched on; never the exchange's take-profit upkeep.
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "venues/mt5_bridge.h"

namespace qv::testing {

class FakeLadderBridge : public venues::LadderBridge,
                         public venues::Mt5CloseAll,
                         public venues::Mt5ProtectionSync,
                         public venues::LadderFlatConfirmation {
 public:
  struct Call {
    std::string command;  // "close_side", "cancel", "close_all", "place"
    std::string session;
    std::string side;
    std::string strategy_origin;
    bool dry_run = false;
  };

  // A online account on session "s1" with an own ladder view built from the sides.
  static venues::AccountState account(double floating_profit = 0.0, long long positions = 0,
                                      long long orders = 0);
  // Sets the own view of one side ("long" / "short"): positions, orders, profit.
  static void set_side(venues::AccountState& account, const std::string& side, long long positions,
                       long long orders, double profit);

  // Adds the hybrid-tagged view ("hybrid_<side>_..." keys, all ten) with the
  // given sides; a placed order tagged "hybrid" then counts there too.
  static void set_hybrid_side(venues::AccountState& account, const std::string& side, long long positions,
                              long long orders, double profit = 0.0);

  void set_state(const venues::AccountState& state);
  venues::AccountState current() const;
  void set_market(std::optional<venues::MarketSnapshot> market);
  void set_side_result(bool success);        // answers of close/cancel
  void set_side_error(bool throw_os_error);  // close/cancel raise an OsError
  // close/cancel take effect, then raise a time-out (the answer was lost).
  void set_side_answer_lost(bool lost);
  void set_close_all_error(bool throw_os_error);
  void set_acknowledge(bool acknowledge_close_all);
  void set_apply_commands(bool apply);
  void offer_close_all(bool offered);

  // Answers of the next place commands, in order; when none is left a place
  // answers as close/cancel do. kNoAckLanded: the order reaches the venue but no
  // acknowledgement comes back (a time-out); kNoAckLost: neither happens.
  enum class PlaceOutcome { kAccept, kRefuse, kNoAckLanded, kNoAckLost };
  void script_places(std::vector<PlaceOutcome> outcomes);
  // Runs after every order that reached the venue, on the account under the
  // fake's lock (for example to turn an order into a fill).
  void on_place(std::function<void(venues::AccountState&, const venues::MartingalePlaceArgs&)> hook);
  std::vector<venues::MartingalePlaceArgs> placed_orders() const;
  // Runs after every place command, answered or not, outside the fake's lock
  // (so it may call into the controller).
  void after_place(std::function<void(const venues::MartingalePlaceArgs&)> hook);
  // `file` as a kill right after the `orders`-th place would leave it, kept in
  // `*copy` (an after_place hook of its own).
  void copy_file_after_orders(const std::string& file, std::size_t orders, std::string* copy);

  // Take-profit sync: offered only when switched on; the next answers in order
  // (true: acknowledged), then success. Each sync is recorded as "sync_tp".
  void offer_protection_sync(bool offered);
  void script_syncs(std::vector<bool> results);
  std::vector<double> synced_take_profits() const;
  // Stop-loss syncs: each answer in turn from the script (true when it runs out);
  // a scripted throw raises a BridgeTimeoutError instead of answering.
  enum class StopSync { kAccept, kRefuse, kThrow };
  void script_stop_syncs(std::vector<StopSync> results);
  std::vector<double> synced_stop_losses() const;
  venues::BridgeAck sync_martingale_stop_loss(const std::string& bridge_session,
                                              const venues::MartingaleSyncArgs& args) override;
  venues::BridgeAck sync_martingale_take_profit(const std::string& bridge_session,
                                                const venues::MartingaleSyncArgs& args) override;

  // Flat confirmation of a side, as a venue with a per-side ledger offers it:
  // offered only when switched on; each is recorded as "confirm_flat" and then
  // runs `hook` with the side, outside the fake's lock.
  void offer_flat_confirmation(bool offered, std::function<void(const std::string&)> hook = {});
  venues::BridgeAck confirm_martingale_side_flat(const std::string& bridge_session,
                                                 const std::string& side) override;

  std::vector<Call> calls() const;
  int count(const std::string& command) const;

  venues::AccountState read_state() override;
  venues::AccountState read_fresh_state() override;
  std::string send_close_all(bool dry_run, const std::string& bridge_session) override;
  bool acknowledged(const std::string& command_id) override;
  venues::BridgeAck place_martingale_pending(const std::string& bridge_session,
                                             const venues::MartingalePlaceArgs& order) override;
  venues::BridgeAck cancel_martingale_pending(const std::string& bridge_session,
                                              const venues::MartingaleSideArgs& args) override;
  venues::BridgeAck close_martingale_side(const std::string& bridge_session,
                                          const venues::MartingaleSideArgs& args) override;
  std::optional<venues::MarketSnapshot> read_market(const std::string& expected_symbol = "",
                                                    double wait_seconds = 0.0) override;
  std::optional<venues::MarketSnapshot> read_trade_market(const std::string& expected_symbol,
                                                          double wait_seconds = 3.0) override;
  venues::Mt5CloseAll* close_all() override;
  venues::Mt5ProtectionSync* protection_sync() override;
  venues::LadderFlatConfirmation* flat_confirmation() override;

 private:
  venues::BridgeAck place_under_lock(const std::string& bridge_session, const venues::MartingalePlaceArgs& order);
  venues::BridgeAck side_command(const std::string& command, const std::string& session,
                                 const venues::MartingaleSideArgs& args);

  mutable std::mutex mutex_;
  venues::AccountState state_;
  std::optional<venues::MarketSnapshot> market_;
  bool side_result_ = true;
  bool side_error_ = false;
  bool side_answer_lost_ = false;
  bool close_all_error_ = false;
  bool acknowledge_ = true;
  bool apply_ = true;
  std::vector<Call> calls_;
  std::vector<PlaceOutcome> place_script_;
  bool offers_close_all_ = true;
  bool offers_sync_ = false;
  bool offers_flat_ = false;
  std::function<void(const std::string&)> flat_hook_;
  std::vector<bool> sync_script_;
  std::vector<double> synced_;
  std::vector<StopSync> stop_script_;
  std::vector<double> synced_stops_;
  std::function<void(venues::AccountState&, const venues::MartingalePlaceArgs&)> on_place_;
  std::function<void(const venues::MartingalePlaceArgs&)> after_place_;
  std::vector<venues::MartingalePlaceArgs> placed_;
  std::set<std::string> acknowledged_;
  int next_id_ = 0;
};

}  // namespace qv::testing
