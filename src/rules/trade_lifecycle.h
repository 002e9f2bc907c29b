#pragma once
// The trade lifecycle journal of one trader engine and its bound scope: a
// durable record of the one automated trade in progress, from the decision to
// well after the close (the decision and its AI grades, venue requests and
// acknowledgements, AI4 actions, fills, price samples with the best and worst
// excursion, profit locks, rule exits, the close, and the price movement 5 and
// 15 minutes after the fill, measured even when the trade closed earlier).
//
// Files (data_root and log_root are the scope's folders):
//   <data_root>/active_trade_lifecycle.json          the open record, with samples
//   <data_root>/pending_lifecycle_observations.json  closed trades still waiting for a movement
//   <log_root>/lifecycle/<UTC %Y%m%d_%H%M%S_%f>_<trade_id>.json   one closed record
// All are written whole through the atomic writer. A damaged active or
// observations file is moved aside and treated as absent; damaged closed
// files are skipped by every reader.
//
// Threads: the owning engine's loop thread makes every change; review threads
// may call recent(), for_trading_day(), active() and pending_observations()
// at the same time. The open record sits behind the journal's lock and readers
// get a copy.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/json.h"
#include "rules/adaptive_exit.h"

namespace spdlog {
class logger;
}

namespace qv::rules {

// Close reason given to a filled trade that a new begin() supersedes.
inline constexpr const char* SUPERSEDED_BY_NEW_BEGIN = "superseded_by_new_begin";

struct LifecycleBegin {
  std::string venue = {};    // "mt5", "binance", "okx"
  std::string symbol = {};   // the execution symbol
  std::string profile = {};  // "scalp", "short", "swing", "position"
  Json ai1 = nullptr;
  Json ai2 = nullptr;  // null when AI2 was not called
  double decision_price = 0.0;
  std::string planned_side = {};  // "LONG" or "SHORT" in any case
  std::string entry_type = {};    // "MARKET", "LIMIT", "STOP_MARKET" in any case
  double requested_entry = 0.0;
  double stop_loss = 0.0;
  double take_profit = 0.0;
  Json account_balance = nullptr;    // number check; null when unknown
  Json market_structure = nullptr;   // MarketStructureMap as JSON; null for none
  std::string strategy_origin = {};  // kept at the top level when not empty ("hybrid")
  Json extra = Json::object();       // further keys carried unchanged (names of the record win)
};

struct LifecycleFill {
  std::string side = {};
  double fill_price = 0.0;
  std::optional<double> filled_at = std::nullopt;  // epoch seconds; none or 0: now
  Json broker_id = nullptr;
  Json quantity = nullptr;     // number check
  Json layer_index = nullptr;  // add_fill only
};

struct LifecycleClose {
  std::string reason = {};
  Json exit_price = nullptr;
  Json realized_pnl = nullptr;
  Json fees = nullptr;
  Json slippage = nullptr;
  Json broker = nullptr;  // close details; stored when not empty
};

struct JournalOptions {
  foundation::Clock* clock = nullptr;                // none: the system clock
  std::shared_ptr<spdlog::logger> logger = nullptr;  // none: the "pelloravine" logger when present
};

class TradeLifecycleJournal {
 public:
  TradeLifecycleJournal(std::filesystem::path data_root, std::filesystem::path log_root,
                        JournalOptions options);

  // Switches to another scope's folders; the old scope's files stay.
  void rebind(std::filesystem::path data_root, std::filesystem::path log_root);

  // Starts the open record and returns a copy. A filled trade still open is
  // first closed with SUPERSEDED_BY_NEW_BEGIN; an unfilled one is replaced.
  // Throws ValueError for a price that is not finite or a side other than
  // LONG/SHORT, before anything is stored; OsError when a write fails.
  Json begin(const LifecycleBegin& args);

  // Venue events; without an open trade they do nothing (request gives "").
  std::string bridge_request(const std::string& action, const Json& request = Json::object());
  void bridge_ack(const std::string& action, const Json& ack = nullptr,
                  const std::string& request_id = "");
  void ai4_action_observed(const Json& result);
  void submitted(const Json& result = nullptr);

  void filled(const LifecycleFill& fill);
  void add_fill(const LifecycleFill& fill);
  void sample(double price, std::optional<double> timestamp = std::nullopt);
  bool needs_observation() const;
  void profit_lock_applied(double stop_price, double progress_pct);
  bool reconcile_fill_timestamp(const Json& timestamp);
  void exit_signal_observed(const Json& signal);
  void observe_price(double price, std::optional<double> timestamp = std::nullopt,
                     bool sample_active = true);

  // The adaptive exit rules on the open record; also samples current_price.
  Json adaptive_exit_signal(const AdaptiveExitInput& input);

  // Ends the trade; returns the closed record, or null without an open trade.
  // A failed write leaves the record open in memory; a later close completes
  // it and rewrites the same closed file.
  Json close(const LifecycleClose& args);

  // Learning-eligible closed records, one per trade, oldest first.
  std::vector<Json> recent(std::size_t limit = 20) const;
  // Those of recent(limit) whose close (else decision) time lies in the
  // trading day `day` ("YYYY-MM-DD", days from 06:00 Beijing).
  std::vector<Json> for_trading_day(const std::string& day, std::size_t limit = 200) const;

  // Copies: the open record (null when none) and the waiting observations.
  Json active() const;
  Json pending_observations() const;

  std::filesystem::path data_root() const;
  std::filesystem::path log_root() const;
  std::filesystem::path lifecycle_dir() const;

 private:
  double now() const;
  void load();
  void save_active();
  void store_observations(const Json& observations);
  void sample_locked(double price, double timestamp);
  void fill_locked(const LifecycleFill& fill);
  Json close_open_locked(const LifecycleClose& args);
  std::optional<std::filesystem::path> existing_closed_file(const std::string& trade_id) const;
  bool valid_observation(const Json& entry) const;

  mutable std::mutex mutex_;
  std::filesystem::path data_root_;
  std::filesystem::path log_root_;
  JournalOptions options_;
  Json active_ = nullptr;  // the open record, or null
  Json observations_ = Json::array();
  // The closed file already written for the open trade by a close whose
  // follow-up write failed; a retried close rewrites it.
  std::optional<std::filesystem::path> closed_path_;
};

// Codes of a record that must not teach the reviews, in order (empty: eligible).
std::vector<std::string> _learning_invalid_reasons(const Json& record);

// True for 32 lower-case hexadecimal digits.
bool is_trade_id(const std::string& text);

}  // namespace qv::rules
