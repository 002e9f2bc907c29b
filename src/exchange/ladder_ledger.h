#pragma once
// The exchange ladder's own-ledger: every order the ladder sends (entry, take
// profit, stop, close, and OKX's stop attached to an entry), written to a small
// file of the ladder's scope before the request goes out, and what of each side
// is ours, read only from those orders and their fills at the venue.
//
// - Write-ahead: record() writes the file before the caller sends. A kill
//   between a request and its answer leaves the order on file; the next settle
//   looks it up by client id (Binance fill rows carry only the venue's order
//   id), so a fill made while the program was down still counts as ours.
// - A side's own volume is our entry fills minus our take-profit, stop, close
//   and protection fills, never more than the venue holds on the side (one-way:
//   the net position, and only while it points our way). A resting level counts
//   nothing until it fills. What the venue holds beyond it is the user's.
// - settle() asks the venue (lookups by client id, the fill history) only when
//   the ledger can have changed since the last settle: the positions or our
//   open orders differ, an order of ours is unsettled, or it is asked to.
// - An episode ends once nothing of a side has been ours for a while and its
//   orders have finished: they move to a short settled list, kept for the exit
//   figures, and count no more. While our fills still net to a holding the
//   venue does not show, it waits much longer: a position read a moment old
//   must not make our fills forgotten.
// Thread-safe: the state read, the take-profit upkeep and the order operations
// settle it from their own threads; no lock is held across a venue call.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "exchange/own_ledger.h"
#include "foundation/clock.h"
#include "venues/exchange_api.h"

namespace spdlog {
class logger;
}

namespace qv::exchange {

// The kinds of ladder order, as the letter after the session tag. An attached
// protection shares the random part of its entry's id.
enum class LadderOrderKind : char {
  kEntry = 'E',
  kTakeProfit = 'T',
  kStop = 'S',     // Binance stop of a side, sized to our volume
  kProtect = 'P',  // OKX stop attached to an entry
  kClose = 'C',    // market close of our volume of a side
};

// Ladder ids: session + kind + L/S + random (client_ids.h; the older session
// tag is kLadderTagLength long).
inline constexpr std::size_t kLadderTagLength = 9;
std::optional<LadderOrderKind> ladder_kind_of(const std::string& client_id);
// "LONG" or "SHORT" from the side letter; "" for an id of another layout.
std::string ladder_side_of(const std::string& client_id);
OwnRole ladder_role(LadderOrderKind kind);
// The entry an attached protection rides on; "" for any other id.
std::string ladder_parent_entry(const std::string& protection_id);
// The same ladder id with another kind letter (an entry's attached protection).
std::string ladder_id_as(const std::string& id, LadderOrderKind kind);

// Our part of one side as the venue shows it.
struct LadderSide {
  Decimal position;  // what the venue holds on the side
  Decimal ours;      // 0 <= ours <= position
  Decimal own_net;   // what our orders' fills hold on the side, before the venue's position caps it
  std::optional<Decimal> our_entry;  // average price of our entry fills on the side
  // An order of ours may have changed the side and the venue has not told yet
  // (an answer or lookup outstanding, a fired stop whose fill is not listed yet).
  bool unsettled = false;
  // Our fills hold more than the venue shows on the side: its position list
  // lags a fill of ours, or the user closed ours by hand.
  bool fills_unshown = false;
  // Nothing is decided on the side while either holds.
  bool undecided() const { return unsettled || fills_unshown; }
  Decimal users() const { return position - ours; }
};

struct LadderHoldings {
  LadderSide long_side;
  LadderSide short_side;
  const LadderSide& side(const std::string& side) const { return side == "SHORT" ? short_side : long_side; }
  bool unsettled() const { return long_side.unsettled || short_side.unsettled; }
  bool has_users() const { return !long_side.users().is_zero() || !short_side.users().is_zero(); }
};

// Pure: our part of each side. Hedge mode reads each side apart; one-way mode
// the net position, which is one side or none.
LadderHoldings ladder_holdings(const std::vector<OwnOrder>& orders, const std::vector<venues::VenueFill>& fills,
                               const std::vector<venues::VenuePosition>& positions, bool hedge);

// What our fills since a moment did: the venue's realised result and fees.
struct LadderExitFigures {
  std::optional<Decimal> realized;
  std::optional<Decimal> fees;  // a cost is positive
  std::size_t fills = 0;
};

class LadderLedger {
 public:
  static constexpr double kQuietBeforeSettled = 5.0;  // seconds a finished side stays on the books
  // Our fills still hold volume the venue does not show (a position listing
  // that lags a fill, or the user closed ours by hand): the episode ends only
  // once the venue has shown that for this long, far past any listing's lag
  // and short enough that a position the user opens next is soon the user's.
  static constexpr double kGoneBeforeSettled = 30.0;
  static constexpr std::size_t kSettledKept = 200;
  static constexpr double kFillLookback = 120.0;      // seconds before the first order sent

  LadderLedger(foundation::Clock& clock, std::shared_ptr<spdlog::logger> logger);

  // The scope's file (empty: none, nothing is kept). Loads it when it is another
  // file than the one bound; an unreadable file is set aside, never overwritten.
  void bind(const std::filesystem::path& file);
  std::filesystem::path file() const;

  // Write-ahead: adds the orders, marks them in flight and writes the file.
  // Throws OsError when the file cannot be written; nothing is recorded then.
  void record(const std::vector<OwnOrder>& orders);
  // The answer of a request we sent: the venue's state of the order (its order
  // id at least), or `gone` when the venue surely does not hold it, or neither
  // when the outcome is still unknown (the next settle looks it up).
  void answered(const std::string& client_id, const std::optional<venues::VenueOrderState>& state, bool gone);

  // Our part of each side against this read of the venue's positions and
  // orders. `own_of` tells our listed orders and what they are (an order of
  // ours missing from the ledger is taken in). Throws when a lookup or the
  // fill history is needed and the venue does not answer: nothing is decided
  // on a guess.
  using OwnOf = std::function<std::optional<OwnOrder>(const venues::VenueOrder&)>;
  LadderHoldings settle(venues::ExchangeAPI& api, const std::string& symbol, bool hedge, const Json& position_rows,
                        const Json& order_rows, const OwnOf& own_of, bool force = false);
  // What the last settle found (nothing settled yet: all zero).
  LadderHoldings last() const;

  // Our fills since `since_epoch` (the ledger's and the settled orders'), read
  // from the venue now. Throws when the fill history cannot be read.
  LadderExitFigures figures_since(venues::ExchangeAPI& api, const std::string& symbol, double since_epoch);

  std::vector<OwnOrder> orders() const;
  std::vector<OwnOrder> settled() const;

 private:
  struct Lookup {
    std::string client_id;
    bool conditional = false;
  };
  std::vector<Lookup> lookups_locked(const std::vector<venues::VenueOrder>& open, bool every_open_order);
  void merge_locked(const std::vector<std::pair<std::string, std::optional<venues::VenueOrderState>>>& states);
  void adopt_locked(const std::vector<venues::VenueOrder>& own_open, const OwnOf& own_of);
  void settle_quiet_sides_locked(const LadderHoldings& holdings, bool hedge);
  OwnOrder* find_locked(const std::string& client_id);
  Json to_json_locked() const;
  // Writes the file when its bytes changed; a failure is logged (the next change writes again).
  void persist();

  foundation::Clock& clock_;
  std::shared_ptr<spdlog::logger> logger_;

  std::mutex write_mutex_;  // one writer of the file, in order; before mutex_
  mutable std::mutex mutex_;
  std::filesystem::path file_;
  std::vector<OwnOrder> orders_;
  std::vector<OwnOrder> settled_;
  std::set<std::string> in_flight_;
  std::string last_positions_;  // what the last settle read, to tell when to ask again
  std::string last_orders_;
  LadderHoldings last_;
  bool settled_once_ = false;
  std::map<std::string, double> quiet_since_;      // holding key -> first seen finished with nothing ours
  std::map<std::string, double> fill_wait_since_;  // client id of a fired stop -> first seen without its fill
  std::string written_;                            // the bytes last written; under write_mutex_
};

}  // namespace qv::exchange
