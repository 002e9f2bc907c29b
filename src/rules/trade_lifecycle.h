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
// at the same time. Changes are the pure steps of lifecycle_record.h; one writer
// at a time stores the result, and readers take a short lock only to copy the
// record, never across a file write and its fsync.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/json.h"
#include "foundation/record_log.h"
#include "rules/adaptive_exit.h"
#include "rules/lifecycle_record.h"

namespace spdlog {
class logger;
}

namespace qv::rules {

struct JournalOptions {
  std::shared_ptr<spdlog::logger> logger = nullptr;  // none: the "pelloravine" logger when present
};

// The journal's files under one scope, written whole through the atomic writer.
struct LifecycleFiles {
  std::filesystem::path data_root;
  std::filesystem::path log_root;

  std::filesystem::path active() const;
  std::filesystem::path observations() const;
  std::filesystem::path folder() const;  // the closed records
  void write_active(const Json& record) const;
  void remove_active() const;
  void write_observations(const Json& observations) const;  // an empty list removes the file
  void write_closed(const std::filesystem::path& path, const Json& record) const;
  std::filesystem::path new_closed_path(double t, const std::string& trade_id) const;
  // The oldest closed file of the trade, if any.
  std::optional<std::filesystem::path> closed_file_of(const std::string& trade_id) const;
  // Whether a closed file names a trade whose id starts with `prefix`.
  bool has_closed_with_prefix(const std::string& prefix) const;
};

class TradeLifecycleJournal {
 public:
  TradeLifecycleJournal(std::filesystem::path data_root, std::filesystem::path log_root,
                        foundation::Clock& clock, JournalOptions options = {});

  // Switches to another scope's folders; the old scope's files stay.
  void rebind(std::filesystem::path data_root, std::filesystem::path log_root);

  // Starts the open record and returns a copy. A filled trade still open is
  // first closed with SUPERSEDED_BY_NEW_BEGIN; an unfilled one is replaced.
  // An open record that holds orders of ours (holds_own_orders) is never
  // replaced: the engine settles it at the venue and closes it first, so
  // begin throws ValueError and keeps it. Throws ValueError for a price that
  // is not finite or a side other than LONG/SHORT, before anything is stored;
  // OsError when a write fails.
  Json begin(const LifecycleBegin& args);

  // The open trade's own-ledger (with_own_order, with_own_fills), written
  // before the call returns: an order is noted before its request goes out.
  // Throw ValueError without an open trade (an order must never go out
  // without a record to hold it), OsError when the write fails.
  void note_order(const Json& order);
  void note_fills(const Json& fills);

  // Venue events; without an open trade they do nothing (request gives "").
  std::string bridge_request(const std::string& action, const Json& request = Json::object());
  void bridge_ack(const std::string& action, const Json& ack = nullptr,
                  const std::string& request_id = "");
  void ai4_action_observed(const Json& result);
  void submitted(const Json& result = nullptr);

  void filled(const LifecycleFill& fill);
  void add_fill(const LifecycleFill& fill);
  void sample(double price, std::optional<double> timestamp = std::nullopt);
  // sample() in memory only: the record's next write carries it, else flush().
  // A pass that samples and then writes the record again pays for one write.
  void sample_unwritten(double price, std::optional<double> timestamp = std::nullopt);
  // Writes the open record when a sample_unwritten() has not reached its file
  // yet; nothing otherwise. Throws OsError (the sample stays unwritten).
  void flush();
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
  // trading day `day` ("YYYY-MM-DD", days from 06:00 Beijing). Files named
  // (by their first close) over a day before the day starts are not read.
  std::vector<Json> for_trading_day(const std::string& day, std::size_t limit = 200) const;

  // Whether a trade whose id starts with `key` (a client id's trade key) was
  // closed on record already: its orders are not claimed again.
  bool has_closed_trade(const std::string& key) const;

  // Copies: the open record (null when none) and the waiting observations.
  Json active() const;
  Json pending_observations() const;

  std::filesystem::path data_root() const;
  std::filesystem::path log_root() const;
  std::filesystem::path lifecycle_dir() const;

 private:
  double now() const { return clock_.now(); }
  // Each change holds write_mutex_ from reading the record to storing it; the
  // state (active_, observations_, files_) changes only while both locks are
  // held, so the writer reads it without mutex_.
  void publish(Json active);
  Json close_open(const LifecycleClose& args);
  bool valid_observation(const Json& entry) const;

  // What a reader made of one closed file, kept while its listed stamp stays.
  struct ClosedNote {
    foundation::FileStamp stamp;
    bool usable = false;  // readable, its own trade's and learning-eligible
    std::string trade_id;
    std::string day;      // the trading day of its close (else decision) time
    Json record;
  };
  // Walks the usable closed records newest first by name, one per trade, down
  // to the names from `from` on, until take(note) returns false.
  void walk_closed(const std::string& from, const std::function<bool(const ClosedNote&)>& take) const;

  foundation::Clock& clock_;
  JournalOptions options_;
  std::mutex write_mutex_;
  mutable std::mutex mutex_;
  LifecycleFiles files_;
  Json active_ = nullptr;  // the open record, or null
  Json observations_ = Json::array();
  // The closed file already written for the open trade by a close whose
  // follow-up write failed; a retried close rewrites it.
  std::optional<std::filesystem::path> closed_path_;
  // The open record in memory holds a sample its file lacks (under write_mutex_).
  bool unwritten_ = false;
  // The closed files read so far, by name, for the folder closed_folder_ (closed_mutex_).
  mutable std::mutex closed_mutex_;
  mutable std::filesystem::path closed_folder_;
  mutable std::map<std::string, ClosedNote> closed_notes_;
};

// True for 32 lower-case hexadecimal digits.
bool is_trade_id(const std::string& text);

}  // namespace qv::rules
