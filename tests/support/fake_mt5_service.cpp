/*
 * Plays the terminal side of a file mailbox for tests: it reads commands, keeps an in-memory book
 * of orders and positions priced from a quote path, and writes back acknowledgement, status and
 * market files. A book pass handles the waiting command, then lets the quote fill or close what it
 * touches, then publishes the status. A separate market pass writes the quote, bars and symbol
 * rules, so building bars does not hold up an answer. Both passes run on two polling threads after
 * start(), or on the caller's thread through step(). One mutex guards the book, the test knobs and
 * the histories, and simulated time comes from the injected clock while the threads poll in real
 * time.
 */
#include "support/fake_mt5_service.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "foundation/atomic_file.h"
#include "foundation/numbers.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "venues/bridge.h"

namespace qv::testing {
namespace fs = std::filesystem;
namespace cmd = venues::bridge_command;
using venues::BridgeAck;
using venues::BridgeCommand;

namespace {

// Decides which commands may touch an entry: trader and ladder commands each match their own
// family, while manual entries are reached by close-all and remove_manual. The separate hybrid
// flag splits the trader and ladder families again by strategy origin.
enum class Family { kTrader, kLadder, kManual };

// An open position. A stop or target of 0 means none is set, and the ticket is that of the order
// that opened it, so the two histories can be joined on it.
struct Position {
  long long ticket = 0;
  long long identifier = 0;
  Family family = Family::kTrader;
  bool hybrid = false;
  std::string side;  // LONG / SHORT
  double volume = 0.0, entry = 0.0, sl = 0.0, tp = 0.0;
  double open_utc = 0.0;
  // Clock time from which the trader view reports this position. The account totals and the ladder
  // view ignore it, so a hidden position already counts there.
  double visible_at = 0.0;
  std::string plan_id;
};

// A pending order, waiting in the book until it is touched, expires or is deleted. A market order
// also uses this type briefly, but goes straight to a fill and never enters the pending list.
struct Order {
  long long ticket = 0;
  Family family = Family::kTrader;
  bool hybrid = false;
  std::string side;
  std::string type;  // LIMIT / STOP
  double price = 0.0, volume = 0.0, sl = 0.0, tp = 0.0;
  double placed_utc = 0.0;
  // Clock time at which simulate() drops the order; empty means it waits without limit.
  std::optional<double> expiry;
  std::string plan_id;
};

// Two sine waves around 2650 with amplitudes 8 and 3, so the mid stays between 2639 and 2661 and
// depends on the time alone. At t = 0 it is exactly 2650.
double default_path(double t) {
  return 2650.0 + 8.0 * std::sin(t / 900.0) + 3.0 * std::sin(t / 97.0);
}

// Stamps a file with simulated time, because writing it leaves the real time of the write. Taking
// the floor keeps the nanoseconds non-negative: 12.25 becomes 12 s and 250000000 ns.
void set_mtime(const fs::path& path, double epoch) {
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(std::floor(epoch));
  times[0].tv_nsec = static_cast<long>((epoch - std::floor(epoch)) * 1e9);
  times[1] = times[0];
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Turns a price difference into a gain for the side: +1 for LONG, -1 for anything else, so callers
// check the side first where it comes from a command.
double sign(const std::string& side) { return side == "LONG" ? 1.0 : -1.0; }

bool valid_side(const std::string& side) { return side == "LONG" || side == "SHORT"; }

const char* family_name(Family family) {
  return family == Family::kTrader ? "trader" : family == Family::kLadder ? "ladder" : "manual";
}

// The broker's volume grid, as market.json publishes it.
constexpr double kVolumeMin = 0.01, kVolumeMax = 100.0, kVolumeStep = 0.01;

// A whole number of steps (within float noise).
bool on_grid(double value, double step) {
  // Division leaves noise around the whole number, so the quotient is compared with its nearest
  // integer instead of being tested for equality. Zero is on every grid, which lets an absent stop
  // or target through.
  const double steps = value / step;
  return std::fabs(steps - std::round(steps)) < 1e-6;
}

// A missing key and a non-object both read as empty text, so the callers' own checks turn them
// into a refusal such as invalid_side instead of an exception.
std::string arg_text(const Json& args, const char* key) {
  return args.is_object() && args.contains(key) ? foundation::to_trimmed_text(args.at(key)) : "";
}
// Missing or non-finite values read as 0, which the callers treat as "not given" for stops and
// targets and refuse for volumes.
double arg_number(const Json& args, const char* key) {
  return args.is_object() && args.contains(key) ? foundation::finite_or(args.at(key), 0.0) : 0.0;
}

// The quote at a time, from the options and the price knobs; a copy is enough to
// build a market without holding the book's lock.
struct Pricing {
  // Borrowed, not copied, so the options must outlive the Pricing. Reading them without the lock
  // works because login is the one option changed after construction, and pricing does not use it.
  const FakeMt5Options* options;
  std::optional<double> fixed_mid;
  std::optional<std::pair<double, double>> fixed_quote;

  // The number of decimals follows from the point size: 0.01 gives -log10 = 2 digits, 0.001 gives
  // 3. Rounding the logarithm absorbs its float noise.
  double digits_round(double price) const {
    const int digits = static_cast<int>(std::lround(-std::log10(options->point)));
    return foundation::py_round(price, digits);
  }
  // A pinned quote does not come in here, so bars keep following the path or the pinned mid even
  // while bid and ask are fixed.
  double mid(double t) const { return fixed_mid ? *fixed_mid : options->price_path(t); }
  // A pinned quote is returned as given, without spread or rounding. Otherwise half the spread is
  // taken off the mid: a mid of 2650.00 with a spread of 0.20 gives a bid of 2649.90 and an ask of
  // 2650.10.
  double bid(double now) const {
    return fixed_quote ? fixed_quote->first : digits_round(mid(now) - options->spread / 2.0);
  }
  double ask(double now) const {
    return fixed_quote ? fixed_quote->second : digits_round(mid(now) + options->spread / 2.0);
  }
};

// The clock time of the last finished pass of each of the service's threads,
// shared with the pacer the service sets on a manual clock; the pacer may
// outlive the service for the length of one wait.
struct PassTimes {
  std::mutex mutex;
  std::condition_variable cv;
  // Starts below zero so that no pass counts as finished until a thread has really marked one,
  // unless the clock itself is still within a second of zero.
  double status = -1.0;
  double market = -1.0;
  bool running = false;

  // The reference names which of the two times to raise. Taking the maximum keeps a time from
  // moving backwards, and the notification comes after the lock is released so the waiter can take
  // it at once.
  void mark(double& which, double now) {
    {
      std::lock_guard lock(mutex);
      which = std::max(which, now);
    }
    cv.notify_all();
  }
  // Turning this off also wakes a waiter, which then returns without waiting for passes that will
  // not come.
  void set_running(bool on) {
    {
      std::lock_guard lock(mutex);
      running = on;
    }
    cv.notify_all();
  }
  // Until both threads have passed within a second of the clock's time (at
  // most five real seconds, so a wedged service fails its test instead of
  // hanging it).
  void catch_up(const foundation::Clock& clock) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(5), [&] {
      // The due time is read again on each wake, so the wait follows the clock if it moves
      // meanwhile. At clock time 100, both threads must have finished a pass that began at 99 or
      // later.
      const double due = clock.now() - 1.0;
      return !running || (status >= due && market >= due);
    });
  }
};

}  // namespace

struct FakeMt5Service::Impl {
  // The path default is filled in before the first pass can ask for a price. The clock is kept by
  // reference and must outlive the service.
  Impl(fs::path root, foundation::Clock& c, FakeMt5Options o)
      : paths(std::move(root)), clock(c), options(std::move(o)) {
    if (!options.price_path) options.price_path = default_path;
    balance = options.balance;
    new_session();
  }

  // The mailbox file locations, all derived from the root directory given at construction.
  venues::MailboxPaths paths;
  foundation::Clock& clock;
  FakeMt5Options options;

  // Where both are needed, market_mutex is taken first and this one second. Taking them the other
  // way round could deadlock with publish_market().
  mutable std::mutex mutex;  // the book, the knobs and the mailbox bookkeeping
  std::mutex market_mutex;   // market.json and its bookkeeping
  std::condition_variable cv;
  // Counts finished passes, failed ones included, so that sync() can wait for later passes without
  // caring whether their writes worked.
  int pass_count = 0;
  int market_pass_count = 0;
  std::shared_ptr<PassTimes> pass_times = std::make_shared<PassTimes>();

  std::string session_id;
  int session_serial = 0;
  double balance = 0.0;
  // One counter serves orders and manual positions alike, so a ticket is unique across the whole
  // book and its histories.
  long long next_ticket = 700001;
  std::vector<Position> positions;
  std::vector<Order> orders;
  Json trader_last_closed = Json::object();
  Json trader_hybrid_last_closed = Json::object();
  Json ladder_hybrid_last_closed = Json::object();
  double hybrid_realized_today = 0.0;

  // knobs
  bool no_ack = false;
  bool ignore_commands = false;
  std::set<std::string> refused_commands;
  // Number of trader placements accepted before further ones are refused; empty means no limit.
  // Counting starts again when the knob is set.
  std::optional<int> place_refusal_after;
  int places_done = 0;
  double ack_delay = 0.0;
  SuccessForm success_form = SuccessForm::kBool;
  bool restart_next = false;
  double heartbeat_age = 0.0;
  double market_age = 0.0;
  // Indexed by the MailboxFile value, one flag for each mailbox file the service writes.
  bool torn[3] = {false, false, false};
  std::optional<std::string> symbol_override;
  std::optional<std::pair<double, double>> fixed_quote;
  std::optional<double> fixed_mid;
  double hidden_seconds = 0.0;
  bool drop_take_profit = false;
  bool fill_on_cancel = false;
  bool hybrid_keys = true;
  // A planned failure for one command name. The remaining count includes the arrival that meets
  // the fault, so 1 means the next one.
  struct PendingFault {
    std::string command;
    int remaining = 1;
    CommandFault fault = CommandFault::kRefuse;
  };
  std::vector<PendingFault> faults;

  // mailbox bookkeeping
  std::string last_seen_id;
  // An acknowledgement already decided but not yet written. There is a single slot, so a new
  // command arriving first displaces it.
  std::optional<Json> delayed_ack;
  double delayed_ready_at = 0.0;
  std::vector<Json> seen_commands;
  // history
  std::vector<FakeMt5Service::PlacedOrder> placed;
  std::vector<FakeMt5Service::Deal> deal_log;
  std::string running_command;  // the command being run, for the orders it deletes
  std::vector<std::string> seen_texts;
  int overwritten = 0;
  std::string last_status_text;
  // Far in the past, so the first comparison with the heartbeat period cannot hold the first write
  // back.
  double last_status_write = -1e18;
  std::string last_market_key;  // under market_mutex, with last_market_write
  bool market_dirty = false;    // a knob changed the market
  double last_market_write = -1e18;

  // ---- prices ----

  Pricing pricing() const { return Pricing{&options, fixed_mid, fixed_quote}; }
  double digits_round(double price) const { return pricing().digits_round(price); }
  double bid(double now) const { return pricing().bid(now); }
  double ask(double now) const { return pricing().ask(now); }

  // ---- files ----

  void write(MailboxFile file, const fs::path& path, const Json& value) {
    // A torn file is the first half of the JSON text, put in place with an atomic write. The
    // damage is thus repeatable: the reader meets cut-off content rather than depending on a race
    // with the writer.
    if (torn[static_cast<int>(file)]) {
      std::string text = foundation::to_json_text(value, foundation::kCompactJson);
      foundation::write_file_atomic(path, text.substr(0, text.size() / 2));
    } else {
      venues::publish_mailbox_file(path, value);
    }
  }

  // Changes the identity that commands must quote, and nothing in the book. The serial tells
  // sessions of one service apart, the random part those of different services. Clearing the last
  // text makes the next status go out without waiting for the heartbeat.
  void new_session() {
    session_id = "fake-session-" + std::to_string(++session_serial) + "-" +
                 venues::random_uuid_text().substr(0, 8);
    last_status_text.clear();
  }

  // ---- views ----

  bool visible(const Position& p, double now) const { return now >= p.visible_at; }

  // Values a long at the bid and a short at the ask, the prices at which they could be closed.
  // With a contract size of 100, a long of 0.10 from 2650.00 at a bid of 2651.50 floats (1.50) *
  // 0.10 * 100 = 15.00.
  double floating(const Position& p, double now) const {
    const double exit = p.side == "LONG" ? bid(now) : ask(now);
    return (exit - p.entry) * sign(p.side) * p.volume * options.contract_size;
  }

  // Builds the trader section of the status, either for the whole family or for its hybrid part.
  // The pointers it gathers refer into the book's vectors, so the caller must hold the lock and
  // the book must not change during the call.
  Json trader_view(double now, bool hybrid_only) const {
    std::vector<const Position*> own;
    for (const auto& p : positions) {
      if (p.family == Family::kTrader && visible(p, now) && (!hybrid_only || p.hybrid)) {
        own.push_back(&p);
      }
    }
    std::vector<const Order*> pending;
    for (const auto& o : orders) {
      if (o.family == Family::kTrader && (!hybrid_only || o.hybrid)) pending.push_back(&o);
    }
    Json view = Json::object();
    view["positions"] = own.size();
    view["orders"] = pending.size();
    double volume = 0.0, weighted = 0.0, profit = 0.0;
    for (const auto* p : own) {
      volume += p->volume;
      weighted += p->entry * p->volume;
      profit += floating(*p, now);
    }
    // Positions are appended as they open, so the last is the newest and supplies side, stop and
    // ticket. For pending orders the front one, the oldest, is shown instead.
    const Position* newest = own.empty() ? nullptr : own.back();
    const Order* order = pending.empty() ? nullptr : pending.front();
    // An open position decides the side; the pending order is asked only when there is none. With
    // neither, the side stays empty and the current price is reported as 0.
    const std::string side = newest ? newest->side : (order ? order->side : "");
    view["side"] = side;
    // Average entry weighted by volume: 0.10 at 2650 and 0.30 at 2654 give 1061.2 / 0.40 = 2653.
    // The volume test avoids dividing by zero on an empty book.
    view["entry_price"] = volume > 0 ? digits_round(weighted / volume) : 0.0;
    view["current_price"] = side.empty() ? 0.0 : (side == "LONG" ? bid(now) : ask(now));
    view["stop_loss"] = newest ? newest->sl : 0.0;
    view["take_profit"] = newest ? newest->tp : 0.0;
    view["floating_profit"] = foundation::py_round(profit, 2);
    view["volume"] = foundation::py_round(volume, 2);
    view["position_ticket"] = newest ? newest->ticket : 0;
    view["position_identifier"] = newest ? newest->identifier : 0;
    view["order_ticket"] = order ? order->ticket : 0;
    // Joins direction and type into one name: a SHORT order of type STOP becomes
    // ORDER_TYPE_SELL_STOP.
    view["order_type"] =
        order ? "ORDER_TYPE_" + std::string(order->side == "LONG" ? "BUY_" : "SELL_") + order->type
              : "";
    view["order_price"] = order ? order->price : 0.0;
    view["position_time"] =
        newest ? static_cast<long long>(newest->open_utc) + options.broker_offset_seconds : 0;
    view["order_time"] = order ? static_cast<long long>(order->placed_utc) : 0;
    view["broker_time"] = static_cast<long long>(now) + options.broker_offset_seconds;
    view["utc_time"] = static_cast<long long>(now);
    view["last_closed"] = hybrid_only ? trader_hybrid_last_closed : trader_last_closed;
    // Nests the hybrid subset in the full view. The inner call passes true and so does not nest
    // again, which ends the recursion after one level.
    if (!hybrid_only) view["hybrid"] = trader_view(now, true);
    return view;
  }

  // Adds one side's ladder totals to the view. Without hybrid_only the totals cover the whole
  // ladder family, hybrid entries included, so the two sets of keys overlap and must not be
  // summed.
  void ladder_side(Json& view, double now, const std::string& side, bool hybrid_only) const {
    long long count = 0, pending = 0, missing_tp = 0, orders_missing_tp = 0;
    double profit = 0.0, volume = 0.0, weighted = 0.0, oldest = 0.0;
    for (const auto& p : positions) {
      if (p.family != Family::kLadder || p.side != side || (hybrid_only && !p.hybrid)) continue;
      ++count;
      profit += floating(p, now);
      volume += p.volume;
      weighted += p.entry * p.volume;
      // 0 stands for "none seen yet", and stays as the reported time when the side has no
      // positions.
      if (oldest == 0.0 || p.open_utc < oldest) oldest = p.open_utc;
      if (p.tp <= 0.0) ++missing_tp;
    }
    for (const auto& o : orders) {
      if (o.family != Family::kLadder || o.side != side || (hybrid_only && !o.hybrid)) continue;
      ++pending;
      if (o.tp <= 0.0) ++orders_missing_tp;
    }
    // The prefix keeps the four possible calls from overwriting each other, for example
    // long_positions beside hybrid_long_positions.
    const std::string p = (hybrid_only ? "hybrid_" : "") + foundation::ascii_lower(side) + "_";
    view[p + "positions"] = count;
    view[p + "orders"] = pending;
    view[p + "profit"] = foundation::py_round(profit, 2);
    view[p + "volume"] = foundation::py_round(volume, 2);
    view[p + "weighted_open_price"] = volume > 0 ? digits_round(weighted / volume) : 0.0;
    view[p + "oldest_position_time"] = static_cast<long long>(oldest);
    if (!hybrid_only) {
      view[p + "missing_tp"] = missing_tp;
      view[p + "orders_missing_tp"] = orders_missing_tp;
    }
  }

  Json martingale_view(double now) const {
    Json view = Json::object();
    for (const char* side : {"LONG", "SHORT"}) ladder_side(view, now, side, false);
    // With the knob off these keys are left out entirely rather than set to zero, so a client
    // meets a service that does not report them.
    if (hybrid_keys) {
      for (const char* side : {"LONG", "SHORT"}) ladder_side(view, now, side, true);
    }
    view["bid"] = bid(now);
    view["ask"] = ask(now);
    view["hybrid_last_closed"] = ladder_hybrid_last_closed;
    if (hybrid_keys) {
      view["hybrid_realized_history_available"] = true;
      view["hybrid_realized_pnl_today"] = foundation::py_round(hybrid_realized_today, 2);
    }
    return view;
  }

  // Takes the whole book, manual and hidden positions included, and values it at one moment so the
  // totals and the nested views agree. Sums stay unrounded until they are stored, which keeps
  // cents from drifting as positions are added.
  Json status(double now) const {
    venues::AccountState state;
    state.timestamp = static_cast<long long>(now);
    state.login = options.login;
    state.server = options.server;
    state.currency = options.currency;
    state.balance = foundation::py_round(balance, 2);
    double profit = 0.0, buy_weighted = 0.0, sell_weighted = 0.0;
    for (const auto& p : positions) {
      const double f = floating(p, now);
      profit += f;
      state.total_position_volume += p.volume;
      state.largest_position_volume = std::max(state.largest_position_volume, p.volume);
      if (p.side == "LONG") {
        ++state.buy_positions;
        state.buy_volume += p.volume;
        buy_weighted += p.entry * p.volume;
        state.buy_floating_profit += f;
      } else {
        ++state.sell_positions;
        state.sell_volume += p.volume;
        sell_weighted += p.entry * p.volume;
        state.sell_floating_profit += f;
      }
    }
    state.floating_profit = foundation::py_round(profit, 2);
    state.equity = foundation::py_round(balance + profit, 2);
    state.positions = static_cast<long long>(positions.size());
    state.orders = static_cast<long long>(orders.size());
    state.net_volume = foundation::py_round(state.buy_volume - state.sell_volume, 2);
    // The small margin treats float noise around zero as balanced. An empty book has a net volume
    // of 0 as well and therefore also reports HEDGED.
    state.net_direction =
        state.net_volume > 1e-9 ? "LONG" : (state.net_volume < -1e-9 ? "SHORT" : "HEDGED");
    if (state.buy_volume > 0)
      state.buy_weighted_open_price = digits_round(buy_weighted / state.buy_volume);
    if (state.sell_volume > 0) {
      state.sell_weighted_open_price = digits_round(sell_weighted / state.sell_volume);
    }
    state.current_symbol_bid = bid(now);
    state.current_symbol_ask = ask(now);
    if (std::fabs(state.net_volume) > 1e-9) {
      // How far price must move against the net exposure for the float to reach -60.
      const double per_unit = std::fabs(state.net_volume) * options.contract_size;
      // A net long of 0.10 with contract size 100 gains or loses 10 per unit of price. At a float
      // of 15 the move is (15 + 60) / 10 = 7.5, so from a bid of 2651.50 the target is 2644.00. A
      // float already at or below -60 gives a move of 0.
      const double move = std::max(0.0, (profit + 60.0) / per_unit);
      const bool long_net = state.net_volume > 0;
      state.required_move_direction_to_minus_60 = long_net ? "DOWN" : "UP";
      state.required_price_move_to_minus_60 = digits_round(move);
      state.recovery_reference_price_to_minus_60 = long_net ? bid(now) : ask(now);
      state.target_price_to_minus_60 =
          digits_round(state.recovery_reference_price_to_minus_60 + (long_net ? -move : move));
    }
    state.bridge_session = session_id;
    state.pure_ai.raw = trader_view(now, false);
    state.martingale_ai.raw = martingale_view(now);
    return state.to_status_json();
  }

  // Rebuilds the list from the price path on each call and keeps no bar history. It uses only its
  // arguments and the options, so it can run without the book's lock.
  Json bars(double now, long long period, const Pricing& price) const {
    Json list = Json::array();
    // Start of the bar still forming. At time 1000 with a period of 300 that is 900, and the list
    // runs back from there, oldest first.
    const long long newest = static_cast<long long>(std::floor(now / period)) * period;
    for (int i = 0; i < options.bars; ++i) {
      const long long open_time = newest - static_cast<long long>(options.bars - 1 - i) * period;
      // Times past now are clamped to now, so a forming bar does not reveal future prices. For the
      // bar from 900 at time 1000, the close sampled at 1200 becomes the mid at 1000.
      auto at = [&](double t) { return price.mid(std::min(t, now)); };
      const double prices[4] = {at(open_time), at(open_time + period / 3.0),
                                at(open_time + 2.0 * period / 3.0), at(open_time + period)};
      // High and low come from the same four samples as open and close, so they enclose both, but
      // a swing between two samples does not show.
      const double high = *std::max_element(prices, prices + 4);
      const double low = *std::min_element(prices, prices + 4);
      const long long broker_time = open_time + options.broker_offset_seconds;
      Json bar = Json::object();
      bar["time"] = options.times_in_milliseconds ? broker_time * 1000 : broker_time;
      bar["open"] = price.digits_round(prices[0]);
      bar["high"] = price.digits_round(high);
      bar["low"] = price.digits_round(low);
      bar["close"] = price.digits_round(prices[3]);
      // A repeatable filler between 100 and 149 that depends on the place in the list, not on the
      // bar's time, so a bar's volume changes as the window moves on.
      bar["volume"] = 100 + (i * 37) % 50;
      list.push_back(std::move(bar));
    }
    return list;
  }

  // The test's override wins, then the symbol the client asked for in its request file, then the
  // configured one. A missing, unreadable or empty request falls through to the default instead of
  // failing the market pass.
  std::string wanted_symbol() const {
    if (symbol_override) return *symbol_override;
    try {
      Json asked = foundation::read_json_file(paths.market_symbol);
      std::string symbol = foundation::to_trimmed_text(asked.value("symbol", Json()));
      if (!symbol.empty()) return symbol;
    } catch (const std::exception&) {
    }
    return options.symbol;
  }

  // Works from copied prices and symbol, which is what lets publish_market() call it after giving
  // up the book's lock.
  Json market(double now, const std::string& symbol, const Pricing& price) const {
    Json m = Json::object();
    m["symbol"] = symbol;
    m["bid"] = price.bid(now);
    m["ask"] = price.ask(now);
    m["timestamp"] = options.times_in_milliseconds ? static_cast<long long>(now * 1000)
                                                   : static_cast<long long>(now);
    // A declared offset is written either here at the top level or under time_normalization
    // further down, never in both, so a test can exercise either place.
    if (options.declared_offset_seconds && !options.declare_in_time_normalization) {
      m["broker_utc_offset_seconds"] = *options.declared_offset_seconds;
    }
    static constexpr std::pair<const char*, long long> kFrames[] = {
        {"m1", 60}, {"m5", 300}, {"m15", 900}, {"h1", 3600}, {"h4", 14400}, {"d1", 86400}};
    for (const auto& [key, period] : kFrames) m[key] = bars(now, period, price);
    // Rounded before it is made whole, because a spread of 0.20 over a point of 0.01 may come out
    // a hair under 20 and would be cut to 19. It uses the configured spread even while a quote is
    // pinned.
    const double spread_points = std::round(options.spread / options.point);
    m["symbol_rules"] = Json{{"tick_size", options.point},
                             {"point", options.point},
                             {"digits", std::lround(-std::log10(options.point))},
                             {"stops_level_points", options.stops_level_points},
                             {"freeze_level_points", 0},
                             {"spread_points", static_cast<long long>(spread_points)},
                             {"volume_min", kVolumeMin},
                             {"volume_max", kVolumeMax},
                             {"volume_step", kVolumeStep},
                             {"tick_value", options.contract_size * options.point},
                             {"tick_value_profit", options.contract_size * options.point},
                             {"tick_value_loss", options.contract_size * options.point},
                             {"calculated_tick_loss", options.contract_size * options.point},
                             {"contract_size", options.contract_size}};
    if (options.declared_offset_seconds && options.declare_in_time_normalization) {
      m["time_normalization"] =
          Json{{"broker_utc_offset_seconds", *options.declared_offset_seconds}};
    }
    return m;
  }

  // Skips the write when the content is unchanged and the heartbeat period has not passed. The
  // caller must hold the book's lock.
  void publish_status(double now) {
    Json value = status(now);
    std::string text = foundation::to_json_text(value, foundation::kCompactJson);
    if (text == last_status_text && now - last_status_write < options.heartbeat_seconds) return;
    write(MailboxFile::kStatus, paths.status, value);
    // Must follow the write, which would otherwise replace the stamp with the real time. An age of
    // 30 makes a fresh file look 30 seconds old to the client.
    set_mtime(paths.status, now - heartbeat_age);
    // Remembered only after the write succeeded, so when a write throws, the next pass still sees
    // a difference and tries again.
    last_status_text = text;
    last_status_write = now;
  }

  // Builds and writes market.json outside the book's lock, so a slow market never
  // delays an acknowledgement.
  void publish_market() {
    // Held for the whole build, so two market passes cannot write the file at once or disagree
    // about the last write.
    std::lock_guard market_lock(market_mutex);
    std::unique_lock lock(mutex);
    const double now = clock.now();
    const std::string symbol = wanted_symbol();
    // The quote and the forming bars move with the clock; a heartbeat period apart is enough.
    if (symbol == last_market_key && !market_dirty &&
        now - last_market_write < options.heartbeat_seconds) {
      return;
    }
    // Cleared while the book's lock is still held. A knob turned during the slow build sets it
    // again, and the next pass then publishes with the new value.
    market_dirty = false;
    const Pricing price = pricing();
    const double age = market_age;
    const bool tear = torn[static_cast<int>(MailboxFile::kMarket)];
    // What follows uses only the copies above and the market bookkeeping, so the book thread can
    // answer commands while the bars are being computed.
    lock.unlock();
    Json value = market(now, symbol, price);
    if (tear) {
      std::string text = foundation::to_json_text(value, foundation::kCompactJson);
      foundation::write_file_atomic(paths.market, text.substr(0, text.size() / 2));
    } else {
      venues::publish_mailbox_file(paths.market, value);
    }
    set_mtime(paths.market, now - age);
    last_market_key = symbol;
    last_market_write = now;
  }

  void market_step() {
    // Read before the work starts, so the mark made at the end does not claim a later time than
    // the pass can have looked at.
    const double started = clock.now();
    try {
      publish_market();
    } catch (const std::exception&) {
    }
    {
      std::lock_guard lock(mutex);
      // Counted after failures too, or one failed write would leave sync() a pass short.
      ++market_pass_count;
      cv.notify_all();
    }
    pass_times->mark(pass_times->market, started);
  }

  // ---- book ----

  FakeMt5Service::BookEntry entry_of(const Order& o) const {
    return {o.ticket, family_name(o.family), o.hybrid, o.side, o.type,
            o.price, o.volume, o.sl, o.tp, o.plan_id};
  }
  // Adds the order to the permanent history with status open. The type is passed separately
  // because a market order carries STOP in its own field but should be listed as MARKET.
  void log_placed(const Order& o, const std::string& type) {
    FakeMt5Service::PlacedOrder row{entry_of(o), "open", ""};
    row.order.type = type;
    placed.push_back(row);
  }
  // Ends only a row that is still open, so the first outcome stands: an order already marked
  // filled is not turned into a canceled one by a later deletion.
  void log_order_end(long long ticket, const std::string& status, const std::string& by) {
    for (auto& row : placed) {
      if (row.order.ticket == ticket && row.status == "open") {
        row.status = status;
        row.canceled_by = by;
      }
    }
  }
  // Records one side of a trade. A position that opens and closes leaves two rows under one
  // ticket, with entry true and then false.
  void log_deal(const Position& p, bool entry, double price, const std::string& reason) {
    deal_log.push_back(
        {p.ticket, family_name(p.family), p.hybrid, p.side, entry, p.volume, price, reason});
  }

  // Settles a position at the given price but leaves it in the vector; the caller erases it
  // afterwards, since the reference would dangle if it went first.
  void close_position(const Position& p, double price, const std::string& reason, double now) {
    log_deal(p, false, price, reason);
    // The balance takes the exact amount and only the reported value is rounded. A short of 0.10
    // from 2650 to 2648 with contract size 100 earns (-2) * -1 * 0.10 * 100 = 20.
    const double pnl = (price - p.entry) * sign(p.side) * p.volume * options.contract_size;
    balance += pnl;
    Json closed = Json{{"position_identifier", p.identifier},
                       {"deal_reason", reason},
                       {"exit_price", price},
                       {"realized_pnl", foundation::py_round(pnl, 2)},
                       {"commission", 0.0},
                       {"fee", 0.0}};
    // The trader record holds the last close of either origin, and a hybrid close also updates the
    // hybrid record. Closing a manual or a non-hybrid ladder position changes only the balance and
    // the deal log.
    if (p.family == Family::kTrader) {
      trader_last_closed = closed;
      if (p.hybrid) trader_hybrid_last_closed = closed;
    } else if (p.family == Family::kLadder && p.hybrid) {
      hybrid_realized_today += pnl;
      ladder_hybrid_last_closed = Json{{"plan_tag", foundation::cp_cut(p.plan_id, 12)},
                                       {"position_identifier", p.identifier},
                                       {"side", p.side},
                                       {"realized_pnl", foundation::py_round(pnl, 2)},
                                       {"commission", 0.0},
                                       {"swap", 0.0},
                                       {"fee", 0.0},
                                       {"close_time", static_cast<long long>(now)}};
    }
  }

  double market_exit(const Position& p, double now) const {
    return p.side == "LONG" ? bid(now) : ask(now);
  }

  // Closes what the predicate selects at the current quote. Each position is settled before it is
  // erased, and the iterator continues from the one erase() returns, because erasing invalidates
  // the old one.
  template <typename Pred>
  int close_positions(Pred pred, double now, const std::string& reason) {
    int closed = 0;
    for (auto it = positions.begin(); it != positions.end();) {
      if (pred(*it)) {
        close_position(*it, market_exit(*it, now), reason, now);
        it = positions.erase(it);
        ++closed;
      } else {
        ++it;
      }
    }
    return closed;
  }

  template <typename Pred>
  int delete_orders(Pred pred) {
    const auto before = orders.size();
    // The history is updated in a pass of its own, because remove_if moves elements about and the
    // tail it leaves no longer holds the removed orders.
    for (const auto& o : orders) {
      if (pred(o)) log_order_end(o.ticket, "canceled", running_command);
    }
    orders.erase(std::remove_if(orders.begin(), orders.end(), pred), orders.end());
    return static_cast<int>(before - orders.size());
  }

  // Turns an order into a position at the order's own price, even if the quote has gone beyond it.
  // It does not remove the order, so the caller must erase it or never have listed it.
  void fill(const Order& o, double now) {
    Position p;
    p.ticket = o.ticket;
    p.identifier = o.ticket;
    p.family = o.family;
    p.hybrid = o.hybrid;
    p.side = o.side;
    p.volume = o.volume;
    p.entry = o.price;
    p.sl = o.sl;
    p.tp = o.tp;
    p.open_utc = now;
    // The delay in force at the time of the fill is fixed into the position; changing the knob
    // later does not move it.
    p.visible_at = now + hidden_seconds;
    p.plan_id = o.plan_id;
    positions.push_back(p);
    log_order_end(o.ticket, "filled", "");
    log_deal(p, true, p.entry, "");
  }

  // A buy is judged by the ask and a sell by the bid. A LONG LIMIT at 2645.00 fills once the ask
  // is 2645.00 or lower, while a LONG order of another type waits for the ask to rise to its
  // price.
  bool touched(const Order& o, double now) const {
    const double a = ask(now), b = bid(now);
    if (o.type == "LIMIT") return o.side == "LONG" ? a <= o.price : b >= o.price;
    return o.side == "LONG" ? a >= o.price : b <= o.price;
  }

  void simulate(double now) {
    for (auto it = orders.begin(); it != orders.end();) {
      // Expiry is tested before the touch, so an order that is both due and touched in the same
      // pass expires without a fill.
      if (it->expiry && now >= *it->expiry) {
        log_order_end(it->ticket, "expired", "");
        it = orders.erase(it);
      } else if (touched(*it, now)) {
        fill(*it, now);
        it = orders.erase(it);
      } else {
        ++it;
      }
    }
    // Runs after the fills, so a position opened just above can already meet its stop or target in
    // the same pass.
    for (auto it = positions.begin(); it != positions.end();) {
      // Manual positions are left for the test to close through remove_manual, although a manual
      // pending order does fill in the loop above.
      if (it->family == Family::kManual) {
        ++it;
        continue;
      }
      const double exit = market_exit(*it, now);
      const bool is_long = it->side == "LONG";
      const bool stop = it->sl > 0 && (is_long ? exit <= it->sl : exit >= it->sl);
      const bool target = it->tp > 0 && (is_long ? exit >= it->tp : exit <= it->tp);
      if (stop || target) {
        // If both levels are reached in one pass the stop wins, giving the worse of the two
        // results. The exit is booked at the level itself, not at the quote.
        close_position(*it, stop ? it->sl : it->tp, stop ? "SL" : "TP", now);
        it = positions.erase(it);
      } else {
        ++it;
      }
    }
  }

  // ---- commands ----

  static Json failure(const std::string& error, const std::string& description = "") {
    return Json{{"success", false}, {"error", error}, {"retcode_description", description}};
  }
  static Json ok() {
    return Json{{"success", true}, {"error", ""}, {"retcode_description", "done"}};
  }

  long long ticket() { return next_ticket++; }

  // Checks run in a fixed order and the first failure names the error, so a request with several
  // mistakes reports just one. A dry run goes through the same checks and stops before a ticket is
  // used.
  Json martingale_place(const Json& a, bool dry, double now) {
    const std::string side = arg_text(a, "side");
    const double volume = arg_number(a, "volume"), price = arg_number(a, "price");
    if (!valid_side(side)) return failure("invalid_side");
    if (arg_text(a, "entry_type") != "LIMIT") return failure("invalid_entry_type");
    if (volume <= 0 || price <= 0) return failure("invalid_volume_or_price");
    // A limit must lie away from the market: a buy below the ask, a sell above the bid. Equal
    // prices are refused too, as they would fill at once.
    if (side == "LONG" ? price >= ask(now) : price <= bid(now)) {
      return failure("invalid_price", "Invalid price");
    }
    // As a terminal checks an order: prices on the tick grid, the volume on the
    // volume grid, the stop and the target on their own sides of the price.
    const double sl = arg_number(a, "stop_loss"), tp = arg_number(a, "take_profit");
    if (!on_grid(price, options.point)) return failure("invalid_price", "Invalid price");
    if (!on_grid(sl, options.point) || !on_grid(tp, options.point)) return failure("invalid_stops", "Invalid stops");
    // The grid is counted from the minimum volume, as steps above it. The small tolerance keeps
    // 0.01 and 100 themselves acceptable despite float noise.
    if (volume < kVolumeMin - 1e-9 || volume > kVolumeMax + 1e-9 || !on_grid(volume - kVolumeMin, kVolumeStep)) {
      return failure("invalid_volume", "Invalid volume");
    }
    const double s = sign(side);
    // Multiplying by the side's sign lets one test serve both. For a SHORT at 2655 with a stop at
    // 2660, (2655 - 2660) * -1 = 5, which is above 0 and passes.
    if ((sl > 0 && (price - sl) * s <= 0) || (tp > 0 && (tp - price) * s <= 0)) {
      return failure("invalid_stops", "Invalid stops");
    }
    Json result = ok();
    if (dry) return result;
    Order o;
    o.ticket = ticket();
    o.family = Family::kLadder;
    // Only the exact text hybrid marks the order; a missing or different origin puts it in the
    // plain ladder.
    o.hybrid = arg_text(a, "strategy_origin") == "hybrid";
    o.side = side;
    o.type = "LIMIT";
    o.price = price;
    o.volume = volume;
    o.sl = sl;
    // The target was checked above and is dropped only here, so the client gets a success while
    // the book holds an order that the ladder view counts as missing its target.
    o.tp = drop_take_profit ? 0.0 : tp;
    o.placed_utc = now;
    o.plan_id = arg_text(a, "plan_id");
    orders.push_back(o);
    log_placed(o, o.type);
    result["broker_order_ticket"] = o.ticket;
    return result;
  }

  Json martingale_side(const std::string& command, const Json& a, bool dry, double now) {
    const std::string side = arg_text(a, "side");
    // Cancel without a side means both sides. Closing insists on a side, so a forgotten argument
    // is refused and does not close the whole ladder.
    const bool both = side.empty() && command == cmd::kMartingaleCancel;
    if (!both && !valid_side(side)) return failure("invalid_side");
    const bool origin_hybrid = arg_text(a, "strategy_origin") == "hybrid";
    auto mine = [&](Family family, bool hybrid, const std::string& s) {
      return family == Family::kLadder && hybrid == origin_hybrid && (both || s == side);
    };
    if (dry) return ok();
    // Closing a side also deletes its pending orders through the shared call below, so nothing is
    // left to reopen it. Finding nothing to close or delete is still a success.
    if (command == cmd::kMartingaleCloseSide) {
      close_positions([&](const Position& p) { return mine(p.family, p.hybrid, p.side); }, now,
                      "CLOSE_SIDE");
    }
    delete_orders([&](const Order& o) { return mine(o.family, o.hybrid, o.side); });
    return ok();
  }

  Json martingale_sync(const std::string& command, const Json& a, bool dry, double now) {
    const std::string side = arg_text(a, "side");
    if (!valid_side(side)) return failure("invalid_side");
    const bool origin_hybrid = arg_text(a, "strategy_origin") == "hybrid";
    if (dry) return ok();
    if (command == cmd::kMartingaleSyncTp) {
      const double tp = arg_number(a, "take_profit");
      if (tp < 0) return failure("invalid_take_profit");
      if (!on_grid(tp, options.point)) return failure("invalid_stops", "Invalid stops");
      // The target is set on positions and pending orders alike, so orders that fill later carry
      // the same one. A value of 0 passes the checks and clears it.
      for (auto& p : positions) {
        if (p.family == Family::kLadder && p.hybrid == origin_hybrid && p.side == side) p.tp = tp;
      }
      for (auto& o : orders) {
        if (o.family == Family::kLadder && o.hybrid == origin_hybrid && o.side == side) o.tp = tp;
      }
      return ok();
    }
    // The stop only ever tightens, and keeps the broker's minimum distance.
    const double sl = arg_number(a, "stop_loss");
    if (!on_grid(sl, options.point)) return failure("invalid_stops", "Invalid stops");
    // With 20 points of 0.01 the distance is 0.20, so at a bid of 2650.00 a long stop must be
    // below 2649.80.
    const double distance = static_cast<double>(options.stops_level_points) * options.point;
    int moved = 0;
    for (auto& p : positions) {
      if (p.family != Family::kLadder || p.hybrid != origin_hybrid || p.side != side || sl <= 0) {
        continue;
      }
      const bool is_long = side == "LONG";
      const bool tighter = p.sl <= 0 || (is_long ? sl > p.sl : sl < p.sl);
      const bool allowed = is_long ? sl < bid(now) - distance : sl > ask(now) + distance;
      // Positions that fail either test keep their stop and the command still succeeds; the
      // modified count is how the client learns how many moved.
      if (tighter && allowed) {
        p.sl = sl;
        ++moved;
      }
    }
    Json result = ok();
    result["modified"] = moved;
    return result;
  }

  Json trader_place(const Json& a, double now) {
    // With a limit of 2, two placements succeed and the third is refused. Refused requests do not
    // raise the counter, and a limit of 0 refuses from the start.
    if (place_refusal_after && places_done >= *place_refusal_after) {
      return failure("trade_refused", "Trade disabled");
    }
    const std::string side = arg_text(a, "side");
    const std::string type = arg_text(a, "entry_type");
    const bool origin_hybrid = arg_text(a, "strategy_origin") == "hybrid";
    const double volume = arg_number(a, "volume");
    double price = arg_number(a, "price");
    const double sl = arg_number(a, "stop_loss");
    // Dropped before validation here, so while the knob is on a target on the wrong side of the
    // price is not refused.
    const double tp = drop_take_profit ? 0.0 : arg_number(a, "take_profit");
    if (!valid_side(side)) return failure("invalid_side");
    if (type != "MARKET" && type != "LIMIT" && type != "STOP_MARKET") {
      return failure("invalid_entry_type");
    }
    if (volume <= 0) return failure("invalid_volume");
    // Counts open positions of the same origin only. Pending orders do not count, but positions
    // still hidden from the trader view do.
    long long own = 0;
    for (const auto& p : positions) {
      if (p.family == Family::kTrader && p.hybrid == origin_hybrid) ++own;
    }
    const bool allow_existing = foundation::is_json_true(a.value("allow_existing", Json(false)));
    const long long maximum = foundation::whole_or(a.value("maximum_entries", Json(1)), 1);
    if (own > 0 && !allow_existing) return failure("position_exists");
    // The limit applies even when existing positions are allowed: with a maximum of 3, a request
    // is taken at 2 open positions and refused at 3. Left out, the maximum is 1.
    if (own >= maximum) return failure("maximum_entries");
    const double a_now = ask(now), b_now = bid(now);
    // The requested price is ignored for a market order and replaced by the current quote, which
    // then serves the stop and target checks and becomes the entry price.
    if (type == "MARKET") price = side == "LONG" ? a_now : b_now;
    if (price <= 0) return failure("invalid_price");
    if (type == "LIMIT" && (side == "LONG" ? price >= a_now : price <= b_now)) {
      return failure("invalid_price", "Invalid price");
    }
    // The reverse of the limit rule: a buy stop must be above the ask and a sell stop below the
    // bid, or it would trigger at once.
    if (type == "STOP_MARKET" && (side == "LONG" ? price <= a_now : price >= b_now)) {
      return failure("invalid_price", "Invalid price");
    }
    const double s = sign(side);
    if ((sl > 0 && (price - sl) * s <= 0) || (tp > 0 && (tp - price) * s <= 0)) {
      return failure("invalid_stops", "Invalid stops");
    }
    Order o;
    o.ticket = ticket();
    o.family = Family::kTrader;
    o.hybrid = origin_hybrid;
    o.side = side;
    o.type = type == "LIMIT" ? "LIMIT" : "STOP";
    o.price = price;
    o.volume = volume;
    o.sl = sl;
    o.tp = tp;
    o.placed_utc = now;
    if (a.contains("pending_expiry_at")) {
      if (auto expiry = foundation::read_finite(a.at("pending_expiry_at"))) o.expiry = *expiry;
    }
    Json result = ok();
    ++places_done;
    result["broker_order_ticket"] = o.ticket;
    // Must come before the fill, which looks for the open history row of this ticket to mark it
    // filled.
    log_placed(o, type == "MARKET" ? "MARKET" : o.type);
    if (type == "MARKET") {
      fill(o, now);
      result["broker_deal_ticket"] = o.ticket + 500000;
    } else {
      orders.push_back(o);
    }
    return result;
  }

  // Sets both levels on one ticket or, for the modify-all command, on each trader position of the
  // origin. A level left out reads as 0 and is removed. Pending orders are not changed.
  Json trader_modify(const std::string& command, const Json& a) {
    const bool origin_hybrid = arg_text(a, "strategy_origin") == "hybrid";
    const long long target = foundation::whole_or(a.value("ticket", Json(0)), 0);
    int changed = 0;
    for (auto& p : positions) {
      if (p.family != Family::kTrader || p.hybrid != origin_hybrid) continue;
      if (command == cmd::kTraderModify && p.ticket != target) continue;
      p.sl = arg_number(a, "stop_loss");
      p.tp = arg_number(a, "take_profit");
      ++changed;
    }
    return changed > 0 ? ok() : failure("position_not_found");
  }

  Json run(const BridgeCommand& c, double now) {
    const Json& a = c.arguments;
    const bool dry = foundation::is_json_true(a.value("dry_run", Json(false)));
    const bool origin_hybrid = arg_text(a, "strategy_origin") == "hybrid";
    // Generic so that one predicate serves both the position and the order vectors.
    auto trader = [&](const auto& x) {
      return x.family == Family::kTrader && x.hybrid == origin_hybrid;
    };
    // The only command that crosses families: it also takes manual entries, whatever the origin.
    if (c.command == cmd::kCloseAll) {
      if (!dry) {
        close_positions([](const Position&) { return true; }, now, "CLOSE_ALL");
        delete_orders([](const Order&) { return true; });
      }
      return ok();
    }
    if (c.command == cmd::kMartingalePlace) return martingale_place(a, dry, now);
    if (c.command == cmd::kMartingaleCancel || c.command == cmd::kMartingaleCloseSide) {
      return martingale_side(c.command, a, dry, now);
    }
    if (c.command == cmd::kMartingaleSyncTp || c.command == cmd::kMartingaleSyncSl) {
      return martingale_sync(c.command, a, dry, now);
    }
    if (c.command == cmd::kTraderPlace) return trader_place(a, now);
    if (c.command == cmd::kTraderCancel) {
      if (fill_on_cancel) {
        // The order fills in the moment the cancel arrives.
        fill_on_cancel = false;
        // fill() appends to positions and leaves the orders alone, so this loop stays valid. The
        // delete that follows finds the history rows already marked filled and does not relabel
        // them as canceled.
        for (const auto& o : orders) {
          if (trader(o)) fill(o, now);
        }
      }
      delete_orders(trader);
      return ok();
    }
    if (c.command == cmd::kTraderClose) {
      close_positions(trader, now, "CLOSE");
      delete_orders(trader);
      return ok();
    }
    if (c.command == cmd::kTraderModify || c.command == cmd::kTraderModifyAll) {
      return trader_modify(c.command, a);
    }
    return failure("unknown_command");
  }

  Json answer(const BridgeCommand& c, double now) {
    Json result;
    // A command quoting an old session is refused before anything else is considered, so one
    // written before a restart does not run after it.
    if (c.bridge_session != session_id) {
      result = failure(venues::kSessionMismatch, "bridge session mismatch");
    } else if (c.expires_at > 0 && now > static_cast<double>(c.expires_at)) {
      result = failure("expired", "command expired");
    } else if (refused_commands.count(c.command) > 0) {
      result = failure("trade_refused", "Trade disabled");
    } else {
      result = run(c, now);
    }
    Json ack = Json::object();
    ack["id"] = c.id;
    for (auto it = result.begin(); it != result.end(); ++it) ack[it.key()] = it.value();
    // Taken after the command has run, so the view shows its effect. Refusals made in this method
    // carry it as well.
    if (c.command.rfind("pure_ai", 0) == 0) ack["pure_ai"] = trader_view(now, false);
    // Only a true result is rewritten as 1 or as text. Failures keep the plain false whatever form
    // the test chose.
    if (ack.value("success", false)) {
      if (success_form == SuccessForm::kOne) ack["success"] = 1;
      if (success_form == SuccessForm::kTrueText) ack["success"] = "true";
    }
    return ack;
  }

  void handle_commands(double now) {
    // Checked before the command file is read, so an answer that is due goes out even if the next
    // command has already arrived.
    if (delayed_ack && now >= delayed_ready_at) {
      write(MailboxFile::kAck, paths.ack, *delayed_ack);
      delayed_ack.reset();
    }
    Json raw;
    std::string text;
    BridgeCommand c;
    try {
      // The service does not remove the command file. A missing or half-written one throws here
      // and is simply read again on the next pass.
      text = foundation::read_file_bytes(paths.command);
      raw = foundation::parse_json(text);
      c = BridgeCommand::from_json(raw);
    } catch (const std::exception&) {
      return;
    }
    // The same file is seen on each pass, and the id alone tells whether it is new. Without this
    // check an order would be placed again at each poll.
    if (c.id == last_seen_id) return;
    // The client moved on before the waiting answer was due. The answer is discarded and counted,
    // and its command has already taken effect.
    if (delayed_ack) {
      ++overwritten;
      delayed_ack.reset();
    }
    // Set before the early returns below, so a command that is ignored or lost does not come back
    // on the next pass. The records are also made first, so tests see those commands too.
    last_seen_id = c.id;
    seen_commands.push_back(raw);
    seen_texts.push_back(text);
    if (ignore_commands) return;
    if (restart_next) {
      restart_next = false;
      // The session changes between the client's write and the answer, so a command quoting the
      // old session is refused with a mismatch.
      new_session();
      publish_status(now);
    }
    const std::optional<CommandFault> fault = take_fault(c.command);
    // Lost means the command was recorded but neither run nor answered.
    if (fault == CommandFault::kLost) return;
    Json ack;
    // Refused without reaching answer(), so the book is unchanged and the session and expiry are
    // not looked at.
    if (fault == CommandFault::kRefuse) {
      ack = c.command == cmd::kMartingalePlace ? failure("invalid_price", "Invalid price")
                                               : failure("trade_refused", "Trade disabled");
      ack["id"] = c.id;
    } else {
      // Lets delete_orders() note which command canceled an order. It is cleared afterwards so
      // that later deletions are not credited to it.
      running_command = c.command;
      ack = answer(c, now);
      running_command.clear();
    }
    // The command has run by now and only the answer is withheld; its effect still shows in the
    // status written at the end of the pass.
    if (no_ack || fault == CommandFault::kRunWithoutAck) return;
    if (ack_delay > 0) {
      delayed_ack = ack;
      delayed_ready_at = now + ack_delay;
      return;
    }
    // The status shows the book after the command by the time its ack appears,
    // so a client that re-reads after an ack sees the result.
    publish_status(now);
    write(MailboxFile::kAck, paths.ack, ack);
  }

  // The fault this arrival of the command meets, counting every waiting fault down.
  std::optional<CommandFault> take_fault(const std::string& command) {
    std::optional<CommandFault> hit;
    for (auto it = faults.begin(); it != faults.end();) {
      // The name is compared first, so only arrivals of the same command count down. If two faults
      // reach zero together, the one added first applies and both are removed.
      if (it->command == command && --it->remaining <= 0) {
        if (!hit) hit = it->fault;
        it = faults.erase(it);
      } else {
        ++it;
      }
    }
    return hit;
  }

  // One pass under the lock, so accessors on other threads see the book before or after it, not
  // halfway. An order placed now can fill in the same pass, but its acknowledgement went out while
  // it was still pending.
  void step() {
    std::lock_guard lock(mutex);
    const double now = clock.now();
    try {
      handle_commands(now);
      simulate(now);
      publish_status(now);
    } catch (const std::exception&) {
      // A failed write is retried on the next pass, as the real service would.
    }
    ++pass_count;
    cv.notify_all();
    // Takes the pass-time mutex while the book's lock is held. Code holding the pass-time mutex
    // must therefore not reach for the book.
    pass_times->mark(pass_times->status, now);
  }
};

FakeMt5Service::FakeMt5Service(fs::path mailbox, foundation::Clock& clock, FakeMt5Options options)
    : impl_(std::make_unique<Impl>(std::move(mailbox), clock, std::move(options))) {
  // Made before the first pass, so the writers find the mailbox directory in place.
  fs::create_directories(impl_->paths.root);
}

// The threads use the implementation through this object, so they must be joined before it is
// destroyed.
FakeMt5Service::~FakeMt5Service() { stop(); }

void FakeMt5Service::start() {
  // A second start() returns here; without it, assigning to a thread that is still joinable would
  // end the program.
  if (running_.exchange(true)) return;
  auto loop = [this](auto pass) {
    return [this, pass] {
      while (running_.load()) {
        // An exception leaving a thread function would terminate the whole test program, so
        // whatever a pass lets out is swallowed and the loop goes on.
        try {
          pass();
        } catch (...) {
        }
        std::this_thread::sleep_for(
            std::chrono::duration<double>(impl_->options.poll_interval_seconds));
      }
    };
  };
  thread_ = std::thread(loop([this] { impl_->step(); }));
  market_thread_ = std::thread(loop([this] { impl_->market_step(); }));
  // On a manual clock, no sleeper runs the time past the service's last pass.
  impl_->pass_times->set_running(true);
  if (auto* manual = dynamic_cast<foundation::ManualClock*>(&impl_->clock)) {
    // The closure holds the pass times by shared pointer and not the service, so a wait in
    // progress does not depend on the service's lifetime.
    manual->set_pacer(this, [times = impl_->pass_times, manual] { times->catch_up(*manual); });
  }
}

// The order matters: the pacer is removed so that no new waits begin, waiters are released, and
// then the threads are joined. Each thread leaves after its current pass and sleep.
void FakeMt5Service::stop() {
  if (!running_.exchange(false)) return;
  if (auto* manual = dynamic_cast<foundation::ManualClock*>(&impl_->clock)) manual->clear_pacer(this);
  impl_->pass_times->set_running(false);
  if (thread_.joinable()) thread_.join();
  if (market_thread_.joinable()) market_thread_.join();
}

void FakeMt5Service::step() {
  impl_->step();
  impl_->market_step();
}

// Waits until changes made before the call have been through complete passes. While stopped it
// runs one pass itself and returns true.
bool FakeMt5Service::sync() {
  if (!running_.load()) {
    step();
    return true;
  }
  std::unique_lock lock(impl_->mutex);
  // Two passes, because one under way may already have read the old state and would count as the
  // first. False means they did not finish within five real seconds.
  const int target = impl_->pass_count + 2;
  const int market_target = impl_->market_pass_count + 2;
  return impl_->cv.wait_for(lock, std::chrono::seconds(5), [&] {
    return impl_->pass_count >= target && impl_->market_pass_count >= market_target;
  });
}

// The guard lasts to the end of the enclosing method. The mutex is not recursive, so a method
// using it must not call another public method that locks.
#define QV_LOCKED std::lock_guard lock(impl_->mutex)

std::string FakeMt5Service::session() const {
  QV_LOCKED;
  return impl_->session_id;
}
// Starts a new session with the book and balance kept, and publishes at once instead of waiting
// for the next pass.
void FakeMt5Service::restart() {
  QV_LOCKED;
  impl_->new_session();
  impl_->publish_status(impl_->clock.now());
}
void FakeMt5Service::set_no_ack(bool on) {
  QV_LOCKED;
  impl_->no_ack = on;
}
void FakeMt5Service::set_ignore_commands(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->ignore_commands = on;
}
void FakeMt5Service::set_refused_commands(std::set<std::string> commands) {
  std::lock_guard lock(impl_->mutex);
  impl_->refused_commands = std::move(commands);
}
void FakeMt5Service::set_place_refusal_after(std::optional<int> placements) {
  std::lock_guard lock(impl_->mutex);
  // Setting the limit restarts the count, so it refers to placements from now on.
  impl_->place_refusal_after = placements;
  impl_->places_done = 0;
}
void FakeMt5Service::set_ack_delay(double seconds) {
  QV_LOCKED;
  impl_->ack_delay = seconds;
}
void FakeMt5Service::set_success_form(SuccessForm form) {
  QV_LOCKED;
  impl_->success_form = form;
}
void FakeMt5Service::restart_before_next_command() {
  QV_LOCKED;
  impl_->restart_next = true;
}
void FakeMt5Service::set_heartbeat_age(double seconds) {
  QV_LOCKED;
  impl_->heartbeat_age = seconds;
  // Forgetting the last text forces a write on the next pass, which is what puts the new age on
  // the file.
  impl_->last_status_text.clear();
}
void FakeMt5Service::set_market_age(double seconds) {
  QV_LOCKED;
  impl_->market_age = seconds;
  impl_->market_dirty = true;
}
void FakeMt5Service::set_torn(MailboxFile file, bool on) {
  QV_LOCKED;
  impl_->torn[static_cast<int>(file)] = on;
  // Both the status and the market file are made due, whichever was named, so the change shows
  // without waiting for a heartbeat. The acknowledgement picks the flag up at its next write.
  impl_->last_status_text.clear();
  impl_->market_dirty = true;
}
// Needs no dirty flag, since publish_market() compares the wanted symbol with the one last written
// and publishes when they differ.
void FakeMt5Service::set_market_symbol_override(std::optional<std::string> symbol) {
  QV_LOCKED;
  impl_->symbol_override = std::move(symbol);
}
// Pins bid and ask as a pair, and with them fills and valuations. Passing nothing returns to the
// pinned mid or the path.
void FakeMt5Service::set_quote(std::optional<std::pair<double, double>> bid_ask) {
  QV_LOCKED;
  impl_->fixed_quote = bid_ask;
  impl_->market_dirty = true;
}
// Moves bars and, through the spread, bid and ask. A quote pinned with set_quote() still takes
// precedence for bid and ask.
void FakeMt5Service::set_mid_price(std::optional<double> mid) {
  QV_LOCKED;
  impl_->fixed_mid = mid;
}
void FakeMt5Service::set_hidden_position_seconds(double seconds) {
  QV_LOCKED;
  impl_->hidden_seconds = seconds;
}
void FakeMt5Service::set_drop_take_profit(bool on) {
  QV_LOCKED;
  impl_->drop_take_profit = on;
}
// Good for one use: the next trader cancel turns the matching pending orders into positions and
// clears the flag. Ladder cancels do not consume it.
void FakeMt5Service::fill_on_next_cancel() {
  QV_LOCKED;
  impl_->fill_on_cancel = true;
}
long long FakeMt5Service::add_manual_position(const std::string& side, double volume,
                                              double price) {
  QV_LOCKED;
  Position p;
  p.ticket = impl_->ticket();
  p.identifier = p.ticket;
  p.family = Family::kManual;
  p.side = side;
  p.volume = volume;
  p.entry = price;
  p.open_utc = impl_->clock.now();
  impl_->positions.push_back(p);
  // No pending order ever existed, so one is made up for the history. It is logged as placed and
  // then filled, which gives the position the same trail as a market order.
  Order placed;
  placed.ticket = p.ticket;
  placed.family = Family::kManual;
  placed.side = side;
  placed.price = price;
  placed.volume = volume;
  impl_->log_placed(placed, "MARKET");
  impl_->log_order_end(p.ticket, "filled", "");
  impl_->log_deal(p, true, price, "");
  return p.ticket;
}
// The order fills like the others when touched and becomes a manual position under the same
// ticket. A type other than LIMIT is treated as a stop.
long long FakeMt5Service::add_manual_order(const std::string& side, const std::string& type,
                                           double price, double volume) {
  QV_LOCKED;
  Order o;
  o.ticket = impl_->ticket();
  o.family = Family::kManual;
  o.side = side;
  o.type = type;
  o.price = price;
  o.volume = volume;
  o.placed_utc = impl_->clock.now();
  impl_->orders.push_back(o);
  impl_->log_placed(o, type);
  return o.ticket;
}
// Acts for the user on a manual entry and returns false for unknown tickets or those of other
// families. Since a filled order passes its ticket on, the ticket from add_manual_order() also
// finds the resulting position.
bool FakeMt5Service::remove_manual(long long ticket) {
  QV_LOCKED;
  Impl& m = *impl_;
  const double now = m.clock.now();
  for (auto it = m.orders.begin(); it != m.orders.end(); ++it) {
    if (it->ticket == ticket && it->family == Family::kManual) {
      m.log_order_end(ticket, "canceled", "user");
      // The iterator is invalid after the erase, so the method returns at once instead of
      // continuing the loop.
      m.orders.erase(it);
      return true;
    }
  }
  for (auto it = m.positions.begin(); it != m.positions.end(); ++it) {
    if (it->ticket == ticket && it->family == Family::kManual) {
      m.close_position(*it, m.market_exit(*it, now), "USER", now);
      m.positions.erase(it);
      return true;
    }
  }
  return false;
}
void FakeMt5Service::set_hybrid_keys(bool present) {
  QV_LOCKED;
  impl_->hybrid_keys = present;
}

void FakeMt5Service::fault_command(const std::string& command, int nth, CommandFault fault) {
  QV_LOCKED;
  // Counts from 1, the next arrival of the command; 0 and negative values are treated as 1.
  impl_->faults.push_back({command, std::max(1, nth), fault});
}
// Changes the login and starts a new session so that commands quoting the old one are refused.
// Balance, orders and positions carry over.
void FakeMt5Service::switch_account(const std::string& login) {
  QV_LOCKED;
  impl_->options.login = login;
  impl_->new_session();
  impl_->publish_status(impl_->clock.now());
}

// Returns copies made under the lock, so a test can examine them while the threads go on changing
// the book.
std::vector<FakeMt5Service::BookEntry> FakeMt5Service::orders() const {
  QV_LOCKED;
  std::vector<BookEntry> out;
  for (const auto& o : impl_->orders) {
    out.push_back({o.ticket, family_name(o.family), o.hybrid, o.side, o.type, o.price, o.volume, o.sl, o.tp,
                   o.plan_id});
  }
  return out;
}
std::vector<FakeMt5Service::BookEntry> FakeMt5Service::positions() const {
  QV_LOCKED;
  std::vector<BookEntry> out;
  for (const auto& p : impl_->positions) {
    // The type is left empty, since a position does not remember which kind of order opened it.
    out.push_back({p.ticket, family_name(p.family), p.hybrid, p.side, "", p.entry, p.volume, p.sl, p.tp,
                   p.plan_id});
  }
  return out;
}
double FakeMt5Service::balance() const {
  QV_LOCKED;
  return impl_->balance;
}
// The full history including filled, canceled and expired orders, where orders() holds only those
// still pending.
std::vector<FakeMt5Service::PlacedOrder> FakeMt5Service::all_orders() const {
  QV_LOCKED;
  return impl_->placed;
}
std::vector<FakeMt5Service::Deal> FakeMt5Service::deals() const {
  QV_LOCKED;
  return impl_->deal_log;
}
std::vector<std::string> FakeMt5Service::command_texts() const {
  QV_LOCKED;
  return impl_->seen_texts;
}

// Tallies the current book in one locked pass, so the numbers belong to the same moment. Manual
// pending orders are not counted.
FakeMt5Service::Counts FakeMt5Service::counts() const {
  QV_LOCKED;
  Counts c;
  for (const auto& p : impl_->positions) {
    if (p.family == Family::kTrader) ++c.trader_positions;
    if (p.family == Family::kManual) ++c.manual_positions;
    if (p.family == Family::kLadder)
      ++(p.side == "LONG" ? c.ladder_long_positions : c.ladder_short_positions);
  }
  for (const auto& o : impl_->orders) {
    if (o.family == Family::kTrader) ++c.trader_orders;
    if (o.family == Family::kLadder) {
      ++(o.side == "LONG" ? c.ladder_long_orders : c.ladder_short_orders);
      // A subset of the ladder orders counted just above, so it must not be added to them.
      if (o.hybrid) ++c.hybrid_ladder_orders;
    }
  }
  return c;
}
std::vector<Json> FakeMt5Service::commands() const {
  QV_LOCKED;
  return impl_->seen_commands;
}
// Counts delayed acknowledgements displaced by a newer command; answers withheld by the no-ack
// knob or by a fault are not included.
int FakeMt5Service::overwritten_unanswered() const {
  QV_LOCKED;
  return impl_->overwritten;
}

#undef QV_LOCKED

}  // namespace qv::testing
