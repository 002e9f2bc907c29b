#pragma once
// The own book: the one stateful ledger of what is ours that both exchange
// engines hold (the trader over its trade record, the ladder over its
// ladder_orders.json), around the pure core of own_ledger.h.
//
// What is ours, the user's, shared or unknown:
// - Ours is what our own orders executed at the venue: replayed over the
//   account's fills in their order, our fills add to or take from ours, and a
//   fill of the user's that reduces the side takes from the user's part first
//   and then from ours. Ours never grows but by a fill of ours: a position the
//   user opens after closing ours by hand is the user's, at once. In one-way
//   mode ours counts only while it points the way the venue's position does,
//   and never more than the venue holds.
// - The user's is the rest of the side. Shared is a side holding both.
// - Unknown: an order of ours that may have changed the side and the venue has
//   not told (sent and unanswered, in flight, a stop or target that fired whose
//   fill the history does not list yet, up to kFillWaitSeconds). Nothing of
//   such a side is decided on.
// - A lag: the account's fills say the side holds other than the position
//   list shows; the list is a few reads late, nothing is decided until it
//   agrees or kLagWaitSeconds pass (then the list counts). Where the fills and
//   the list agree, our fills beyond the list are a reduction by the user:
//   ours is the rest, and decisions go on at once.
// Records: every order is written through the sink before its request goes
// out (a failure to write keeps it from being sent), with our client id; its
// answer and every lookup are written back. A state never goes backwards: a
// finished order stays finished and its executed quantity never shrinks.
// Settlement: settle() asks the venue (lookups by client id, the fill
// history) whenever the position, our listed orders, or our own records
// changed since the last settle, or an order of ours is unsettled; otherwise
// it answers from the last one. At a restart nothing is cached: the first
// settle reads everything and looks up every order not known finished.
// Episodes (the ladder): a side's finished orders leave the book once nothing
// of the side is ours, nothing is unknown and the list agrees with the fills:
// at the fill that closed ours.
// Thread-safe; no lock is held across a venue call or a sink write.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "exchange/own_ledger.h"
#include "foundation/clock.h"
#include "venues/exchange_api.h"

namespace spdlog {
class logger;
}

namespace qv::exchange {

// The store behind the book: the trader's trade record, the ladder's file.
struct OwnRecords {
  std::vector<OwnOrder> orders;   // of the episode
  std::vector<OwnOrder> settled;  // of ended episodes (exit figures)
  // The user's holding of a side ("" one-way, LONG, SHORT) when its episode began.
  std::map<std::string, Decimal> base;
  // When that base was read (ms since the epoch): every fill of the account
  // after it moves the side. None for a base of an older record.
  std::map<std::string, double> base_at;
};

// The bases and their times as both stores keep them: {"base": {key: "0.05"},
// "base_at": {key: ms}}, the one-way key written "net". A store of an older
// version without them (or without their times) reads as none.
Json bases_json(const OwnRecords& records);
void read_bases(const Json& doc, OwnRecords& records);

class OwnRecordSink {
 public:
  virtual ~OwnRecordSink() = default;
  // Letters and digits that name what the records belong to (the trade).
  virtual std::string key() const = 0;
  virtual OwnRecords load() const = 0;
  // Before a request goes out: throws when it cannot store, and then nothing is sent.
  virtual void store(const OwnRecords& records, const std::vector<OwnOrder>& changed) = 0;
  // The sink ends episodes itself (the trader closes its record).
  virtual bool ends_episodes() const { return true; }
};

// Our orders as a ledger the order layer writes into.
class TradeOrders {
 public:
  virtual ~TradeOrders() = default;
  virtual std::string trade_key() const = 0;
  virtual std::vector<OwnOrder> orders() const = 0;
  // Stores one order (its client id tells which), merged so that its state
  // never goes backwards. The first record of an order is made before its
  // request goes out; the next one is its answer.
  virtual void record(const OwnOrder& order) = 0;
};

// What one settle found.
struct OwnHoldings {
  LedgerView long_side, short_side;
  LedgerView net;  // one-way: the net position (own_net signed); hedge: unused
  std::vector<venues::VenueFill> fills;          // ours
  std::vector<venues::VenueFill> account_fills;  // the account's, of the window read
  bool answered = true;                          // every lookup asked was answered
  const LedgerView& side(const std::string& side) const { return side == "SHORT" ? short_side : long_side; }
  bool unsettled() const { return long_side.outcome_unknown || short_side.outcome_unknown; }
  bool has_users() const { return !long_side.users().is_zero() || !short_side.users().is_zero(); }
};

// Pure: our part of each side from our orders, the account's fills and the
// venue's positions. `wait` says whether a fired order of ours without its
// fill listed is still waited for (false: taken as executed); `lag_waits`
// whether a lag of the list is still waited for (false: the list counts).
struct HoldingsRules {
  std::function<bool(const OwnOrder&)> wait_for_fill = [](const OwnOrder&) { return true; };
  std::function<bool(const std::string& key, const Decimal& gap)> wait_for_list = [](const std::string&, const Decimal&) {
    return true;
  };
  std::map<std::string, Decimal> base;
  std::map<std::string, double> base_at;
};
OwnHoldings own_holdings(const std::vector<OwnOrder>& orders, const std::vector<venues::VenueFill>& account_fills,
                         const std::vector<venues::VenuePosition>& positions, bool hedge,
                         const HoldingsRules& rules = {});

// The store that holds the orders in memory only.
class MemoryOrders final : public TradeOrders {
 public:
  explicit MemoryOrders(std::string key) : key_(std::move(key)) {}
  std::string trade_key() const override { return key_; }
  std::vector<OwnOrder> orders() const override { return orders_; }
  void record(const OwnOrder& order) override;

 private:
  std::string key_;
  std::vector<OwnOrder> orders_;
};

// Asks the venue by client id what became of `which` of `orders`, and stores
// what it says. An order the venue does not know is settled as never placed
// once it went out kUnknownAfterSeconds ago. False when a lookup failed.
bool look_up_orders(venues::ExchangeAPI& api, const std::string& symbol, TradeOrders& ledger,
                    const std::vector<std::size_t>& which, double now);

class OwnBook final : public TradeOrders {
 public:
  static constexpr double kFillLookback = 120.0;      // seconds before the first order sent
  static constexpr double kFillWaitSeconds = 120.0;   // a fired order's fill not listed
  static constexpr double kLagWaitSeconds = 300.0;    // the list disagreeing with the fills
  static constexpr double kUnknownAfterSeconds = 10.0;
  static constexpr std::size_t kSettledKept = 200;

  OwnBook(foundation::Clock& clock, std::shared_ptr<spdlog::logger> logger);

  // Loads the sink's records (nothing cached from before).
  void bind(std::shared_ptr<OwnRecordSink> sink);
  // The sink may have been written by another hand (the trader's record):
  // reads it again when it holds other orders than the book.
  void reload();
  bool bound() const;

  std::string trade_key() const override;
  std::vector<OwnOrder> orders() const override;
  std::vector<OwnOrder> settled() const;
  void record(const OwnOrder& order) override;
  // Several at once (an entry and the protection riding on it).
  void record(const std::vector<OwnOrder>& orders);
  // Orders whose state the venue already told (a rebuild from its history):
  // recorded, and none of them in flight.
  void take_in(const std::vector<OwnOrder>& orders);

  // Our listed orders and what they are: an order of ours missing from the
  // book is taken in (none: nothing is).
  using OwnOf = std::function<std::optional<OwnOrder>(const venues::VenueOrder&)>;
  struct Read {
    bool hedge = false;
    std::vector<venues::VenuePosition> positions;
    std::vector<venues::VenueOrder> open;  // every listed order of the symbol
    OwnOf own_of;
    bool force = false;
  };
  // Throws when the fill history cannot be read; a lookup that fails leaves
  // `answered` false and the side unknown.
  OwnHoldings settle(venues::ExchangeAPI& api, const std::string& symbol, const Read& read);
  OwnHoldings last() const;
  // A fresh settle is due (the venue's state changed under the book).
  void invalidate();

 private:
  OwnHoldings holdings_locked(const std::vector<venues::VenueFill>& fills,
                              const std::vector<venues::VenuePosition>& positions, bool hedge);
  void end_episodes_locked(const OwnHoldings& h, const std::vector<venues::VenuePosition>& positions, bool hedge);
  void merge_locked(const OwnOrder& order);
  std::vector<std::size_t> due_locked(const std::vector<venues::VenueOrder>& open, bool every_open_order);
  void adopt_locked(const std::vector<venues::VenueOrder>& own_open, const OwnOf& own_of);
  // Writes what a settle changed (lookups, episodes, base); a failure is
  // logged and the next change writes again.
  void persist();

  foundation::Clock& clock_;
  std::shared_ptr<spdlog::logger> logger_;
  std::mutex write_mutex_;  // one writer of the sink at a time; before mutex_
  mutable std::mutex mutex_;
  std::shared_ptr<OwnRecordSink> sink_;
  OwnRecords records_;
  std::set<std::string> in_flight_;
  long long generation_ = 0;  // moves on with every record of ours
  long long settled_generation_ = -1;
  std::string last_positions_, last_open_;
  OwnHoldings last_;
  std::map<std::string, double> fill_wait_since_;  // client id -> first seen fired without its fill
  std::map<std::string, std::pair<std::string, double>> lag_since_;  // side key -> (gap, first seen)
};

}  // namespace qv::exchange
