#pragma once
// Mt5Bridge: the application side of the MT5 bridge mailbox (bridge.h), and the
// ladder's venue on the MT5 terminal: it implements the common LadderBridge
// (ladder_bridge.h) and the two MT5-only parts declared here, Mt5CloseAll (the
// EA mode's whole-account close) and Mt5ProtectionSync (per-order take profit
// and stop of the ladder).
//
// - read_state() debounces restarts of the service: a new bridge session is
//   accepted on its second sighting in a row, or at once when the accepted state is
//   older than 8 s; after a failed read the last good state serves for 3 s.
// - execute() sends one command and waits for its acknowledgement. A re-entrant
//   command lock is held over write, wait and one resend, so one command is in
//   flight in the whole application (one client is shared). An unacknowledged
//   close_all keeps every other command waiting for up to 15 s.
// - read_market() names the wanted symbol to the service and reads market.json with
//   the bar times brought to UTC (the broker offset is inferred and repaired).
//
// Reads never throw a failure. Writing a mailbox file throws foundation::OsError; a missing
// acknowledgement throws BridgeTimeoutError. On a thread whose engine is stopping
// (foundation/stop_token.h) no command is written and a wait for the market ends
// at once, with foundation::StopRequested; a command already written waits for
// its acknowledgement. Times come from the injected Clock;
// file ages from modification times. The client owns no thread.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/clock.h"
#include "foundation/json.h"
#include "venues/bridge.h"
#include "venues/ladder_bridge.h"
#include "venues/market_data.h"

namespace qv::venues {

// MT5 only: the bridge service's close of the whole account (EA mode) and the
// acknowledgement of that command.
class Mt5CloseAll {
 public:
  virtual ~Mt5CloseAll() = default;
  virtual std::string send_close_all(bool dry_run, const std::string& bridge_session) = 0;
  virtual bool acknowledged(const std::string& command_id) = 0;
};

// MT5 only: the take profit and stop of the ladder's orders and positions on a
// side, set by the service order by order.
class Mt5ProtectionSync {
 public:
  virtual ~Mt5ProtectionSync() = default;
  virtual BridgeAck sync_martingale_take_profit(const std::string& bridge_session,
                                                const MartingaleSyncArgs& args) = 0;
  virtual BridgeAck sync_martingale_stop_loss(const std::string& bridge_session,
                                              const MartingaleSyncArgs& args) = 0;
};

class Mt5Bridge : public LadderBridge, public Mt5CloseAll, public Mt5ProtectionSync {
 public:
  static constexpr double kHeartbeatWindow = 8.0;
  static constexpr double kReadErrorGrace = 3.0;
  static constexpr double kAckWait = 12.0;
  static constexpr double kAckPoll = 0.1;
  static constexpr double kReservationSeconds = 15.0;
  static constexpr double kReservationPoll = 0.05;
  static constexpr double kMarketFreshness = 10.0;
  static constexpr double kMarketMaxWait = 5.0;
  static constexpr double kTradeMarketMaxWait = 8.0;
  static constexpr double kTradeQuoteMaxAge = 5.0;
  static constexpr double kMarketPoll = 0.1;

  // The mailbox of this user's MT5 terminals (default_mailbox_root()).
  explicit Mt5Bridge(foundation::Clock& clock);
  // Creates `root` (user-only) when missing. Throws foundation::OsError.
  Mt5Bridge(std::filesystem::path root, foundation::Clock& clock);

  const MailboxPaths& paths() const { return paths_; }

  AccountState read_state() override;
  AccountState read_fresh_state() override;

  // Writes command.json without waiting; returns the new id.
  std::string send_command(const std::string& command, const std::string& bridge_session,
                           const Json& arguments = Json::object());
  // Writes close_all and holds the command mailbox until it is acknowledged or 15 s pass.
  std::string send_close_all(bool dry_run, const std::string& bridge_session) override;
  // True only when ack.json carries this id with `success` JSON true.
  bool acknowledged(const std::string& command_id) override;
  // The raw ack.json object carrying this id. Throws BridgeTimeoutError at the deadline.
  Json wait_ack(const std::string& command_id, double timeout_seconds = kAckWait);

  // Sends one command and returns its acknowledgement. With allow_session_retry
  // (trader commands) the command goes to the current session and is re-sent once
  // when the service answers "session_mismatch" from a newer session; without it
  // (ladder operations) nothing is sent unless the fresh status is online on
  // `bridge_session`, and the result is unsent_session_mismatch().
  BridgeAck execute(const std::string& command, const std::string& bridge_session,
                    const Json& arguments = Json::object(), bool allow_session_retry = true);

  BridgeAck place_martingale_pending(const std::string& bridge_session,
                                     const MartingalePlaceArgs& order) override;
  BridgeAck cancel_martingale_pending(const std::string& bridge_session,
                                      const MartingaleSideArgs& args) override;
  BridgeAck close_martingale_side(const std::string& bridge_session,
                                  const MartingaleSideArgs& args) override;
  BridgeAck sync_martingale_take_profit(const std::string& bridge_session,
                                        const MartingaleSyncArgs& args) override;
  BridgeAck sync_martingale_stop_loss(const std::string& bridge_session,
                                      const MartingaleSyncArgs& args) override;

  // Publishes {"symbol": ...} unless the trimmed symbol is empty, longer than 64
  // characters or holds a control character (then nothing is written).
  void request_market_symbol(const std::string& symbol);
  // A fresh snapshot, preferring the expected symbol (case folded) for up to
  // min(wait, 5) s; at the deadline the last usable one, whatever its symbol.
  std::optional<MarketSnapshot> read_market(const std::string& expected_symbol = "",
                                            double wait_seconds = 0.0) override;
  // A snapshot of the expected symbol with bid > 0, ask >= bid and a quote at
  // most 5 s old, waiting up to min(wait, 8) s; else nothing.
  std::optional<MarketSnapshot> read_trade_market(const std::string& expected_symbol,
                                                  double wait_seconds = 3.0) override;

  // One pass over market.json: nullopt when it is unreadable, older than 10 s or
  // lacks the symbol or an m1, m5, m15 or h1 bar.
  std::optional<MarketSnapshot> read_market_once();

  Mt5CloseAll* close_all() override { return this; }
  Mt5ProtectionSync* protection_sync() override { return this; }

 private:
  AccountState read_status_file();
  bool close_reservation_holds();

  MailboxPaths paths_;
  foundation::Clock& clock_;

  std::recursive_mutex read_mutex_;
  AccountState last_good_state_;
  double last_good_state_at_ = 0.0;
  std::string candidate_session_;
  int candidate_session_count_ = 0;

  std::recursive_mutex command_mutex_;
  std::mutex reservation_mutex_;
  std::string close_reservation_id_;
  double close_reservation_until_ = 0.0;
};

// The offset (seconds) to subtract from the service's bar times of a market.json
// object, as declared and repaired against the newest M1 bar; `now` in epoch seconds.
long long broker_utc_offset(const Json& market, double now_epoch);

// Brings the bar times of a snapshot read from `delivered` (the market.json object
// it was read from, for the times as delivered) to UTC with `offset`, and adds
// quote_age_seconds, the bar ages, time_normalization and the default source.
void normalize_market_times(MarketSnapshot& snapshot, const Json& delivered, long long offset,
                            double quote_age_seconds, double now_epoch);

}  // namespace qv::venues
