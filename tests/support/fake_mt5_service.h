#pragma once
// A fake of the MT5 bridge service: plays the service side of the mailbox in a
// folder. Each pass it
//   - rewrites status.json as a heartbeat (modification time = the clock's now),
//   - publishes market.json for the symbol in market_symbol.json from a generated
//     (or fixed) price path: m1 ... d1 bars on the broker's clock,
//   - applies each new command of command.json once to a simulated book and answers
//     in ack.json (with the trader view after the command); a ladder order or
//     stop/target sync off the tick or volume grid, or with its stop or target on
//     the wrong side of the price, is refused as a terminal would refuse it,
//   - fills pending orders and closes positions whose stop or target is touched.
// Own trader orders, martingale ladder sides and hybrid-tagged orders are kept
// apart: a command touches only its own family, hybrid-tagged orders only with the
// origin "hybrid", and manual (foreign) positions only close_all.
//
// Time comes from the given Clock, so a test on a ManualClock never waits out a
// window. start() runs the passes on a thread; sync() returns once a full pass has
// run after the call. Knobs inject the faults the client must survive.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/json.h"

namespace qv::testing {

struct FakeMt5Options {
  std::string symbol = "XAUUSD";  // published until market_symbol.json names another
  std::string login = "51234567";
  std::string server = "Demo-Server";
  std::string currency = "USD";
  double balance = 10000.0;
  double contract_size = 100.0;
  double spread = 0.20;
  double point = 0.01;
  long long stops_level_points = 0;
  int bars = 240;                       // bars per timeframe
  long long broker_offset_seconds = 0;  // the broker clock's lead over UTC in bar times
  // What market.json declares; nullopt declares nothing.
  std::optional<long long> declared_offset_seconds;
  bool declare_in_time_normalization = false;
  bool times_in_milliseconds = false;
  double heartbeat_seconds = 1.0;         // clock seconds between unchanged rewrites
  double poll_interval_seconds = 0.0005;  // real pause between passes of the thread
  // The mid price at an epoch; the default is a slow deterministic wave around 2650.
  std::function<double(double)> price_path;
};

enum class SuccessForm { kBool, kOne, kTrueText };
// What befalls one command: refused without running ("Trade disabled", or for a
// ladder placement "Invalid price"), run but never answered, or lost (read, but
// neither run nor answered).
enum class CommandFault { kRefuse, kRunWithoutAck, kLost };
enum class MailboxFile { kStatus, kMarket, kAck };

class FakeMt5Service {
 public:
  FakeMt5Service(std::filesystem::path mailbox, foundation::Clock& clock,
                 FakeMt5Options options = {});
  ~FakeMt5Service();
  FakeMt5Service(const FakeMt5Service&) = delete;
  FakeMt5Service& operator=(const FakeMt5Service&) = delete;

  void start();
  void stop();
  // One pass on the caller's thread (for a test that drives the service itself).
  void step();
  // Waits (real time, at most ~5 s) until a full pass has run after this call.
  bool sync();
  // The passes run on the service's own threads (between start() and stop()).
  bool running() const { return running_.load(); }

  std::string session() const;
  // A new run of the service: a new bridge session, written at once.
  void restart();

  // ---- knobs ----
  void set_no_ack(bool on);
  // Commands are read but neither run nor answered (a lost command).
  void set_ignore_commands(bool on);
  // Trader placements after this many successful ones are refused ("Trade
  // disabled"); nullopt: none. Counting starts at the call.
  void set_place_refusal_after(std::optional<int> placements);
  // Commands of these names are refused without running.
  void set_refused_commands(std::set<std::string> commands);
  // Answer only once the clock has moved this far past the command's arrival.
  void set_ack_delay(double seconds);
  void set_success_form(SuccessForm form);
  // The next command arrives after a restart: it is answered "session_mismatch".
  void restart_before_next_command();
  // status.json modification time back-dated by this many seconds (0: fresh).
  void set_heartbeat_age(double seconds);
  void set_market_age(double seconds);
  // While on, every write of that file leaves half a JSON text.
  void set_torn(MailboxFile file, bool on);
  // Publish this symbol whatever is asked (nullopt: the asked one).
  void set_market_symbol_override(std::optional<std::string> symbol);
  // Fixed quote (bid, ask) instead of the path; may be crossed.
  void set_quote(std::optional<std::pair<double, double>> bid_ask);
  void set_mid_price(std::optional<double> mid);
  // A new own position stays out of the own views for this many clock seconds.
  void set_hidden_position_seconds(double seconds);
  // Placements drop their take profit.
  void set_drop_take_profit(bool on);
  // The next pure_ai_cancel finds its own orders filled: they become positions.
  void fill_on_next_cancel();
  // Returns the position's ticket.
  long long add_manual_position(const std::string& side, double volume, double price);
  // The user's own pending order in the terminal ("LIMIT" or "STOP"); returns its ticket.
  long long add_manual_order(const std::string& side, const std::string& type, double price,
                             double volume);
  // The user deletes a manual order or closes a manual position (at the market)
  // by hand; false when the ticket is no manual order or position of the book.
  bool remove_manual(long long ticket);
  // Leave the hybrid_* keys out of the martingale view.
  void set_hybrid_keys(bool present);
  // The nth command of this name from now on (1: the next one) meets the fault,
  // once; several faults may wait at the same time.
  void fault_command(const std::string& command, int nth, CommandFault fault);
  // The terminal logs into another account: a new login and a new session.
  void switch_account(const std::string& login);

  // ---- observation ----
  struct Counts {
    int trader_positions = 0, trader_orders = 0;
    int ladder_long_positions = 0, ladder_long_orders = 0;
    int ladder_short_positions = 0, ladder_short_orders = 0;
    int hybrid_ladder_orders = 0, manual_positions = 0;
  };
  Counts counts() const;
  // One pending order or open position of the book.
  struct BookEntry {
    long long ticket = 0;
    std::string family;  // "trader", "ladder" or "manual"
    bool hybrid = false;
    std::string side;    // LONG / SHORT
    std::string type;    // LIMIT / STOP for orders, empty for positions
    double price = 0.0;  // order price or entry price
    double volume = 0.0, sl = 0.0, tp = 0.0;
    std::string plan_id;
  };
  // Pending orders in placement order; open positions in fill order.
  std::vector<BookEntry> orders() const;
  std::vector<BookEntry> positions() const;
  double balance() const;
  // Every order ever placed (market orders too), with what became of it.
  struct PlacedOrder {
    BookEntry order;            // as placed; type "MARKET" for a market order
    std::string status;         // "open", "filled", "canceled" or "expired"
    std::string canceled_by;    // the command that deleted it, or "user"
  };
  std::vector<PlacedOrder> all_orders() const;
  // Every position opened (a deal in) and closed (a deal out), in order.
  struct Deal {
    long long ticket = 0;  // the position's ticket (its order's ticket)
    std::string family;
    bool hybrid = false;
    std::string side;      // the position's side
    bool entry = true;     // in: opened; out: closed
    double volume = 0.0, price = 0.0;
    std::string reason;    // out: "SL", "TP", "CLOSE", "CLOSE_SIDE", "CLOSE_ALL" or "USER"
  };
  std::vector<Deal> deals() const;
  // The text of every command.json read, as the client wrote it, in arrival order.
  std::vector<std::string> command_texts() const;
  // Every command read from command.json, in arrival order.
  std::vector<Json> commands() const;
  // A command replaced in command.json before it was answered: the client broke
  // the one-command-in-flight rule.
  int overwritten_unanswered() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;         // commands, book, status.json
  std::thread market_thread_;  // market.json
  std::atomic<bool> running_{false};
};

}  // namespace qv::testing
