// kill-harness: kills a running engine at random moments and checks, after
// every restart, that nothing of ours was doubled, lost or left unprotected
// and that nothing of the user's was touched.
//   kill-harness --engine exchange-trader|exchange-ladder|mt5-trader|mt5-ladder
//                --venue binance|okx|mt5 --child PATH
//                [--kills N] [--seed S] [--work DIR] [--grace S] [--margin S] [--stage-timeout S]
//                [--stall S] [--time-scale X] [--user-order on|off] [--manual-chance P]
//                [--hand on|off]
// The harness holds the fake venue (or the fake MT5 bridge service) and the
// fake AI provider; the engine runs in kill-child on a data root of its own.
// The harness moves the price so that entries fill and targets or stops
// trigger, holds a trade for a while, and acts as the user within the
// program's rules: while a trade of ours is open it may place a resting limit
// far from the market and open a manual position, and it cancels and closes
// them again a little later (always soon after our trade ended, so that the
// engine, which waits on anything foreign, trades again). It kills the child
// with SIGKILL right after one of the moments (the AI request, our entry
// appears, it fills, our protection appears, a close, a user's action) or
// after a random delay, restarts it on the same data root and checks.
// With --hand on (exchange venues) the user also trades the symbol by hand
// beside the engine at random moments: closes part of ours, closes all of
// ours and opens a position of their own a few seconds later, opens a
// position against our resting entries, cancels our stop or target, rests a
// limit near the market; the venue's position list and fill history lag a
// few reads. The checks then gain: no fill of ours changes the user's
// quantity, and every order of ours at the venue is known to the engine
// after a restart. It
// prints the seed, each failure with its evidence, and one summary line; the
// exit status is 1 when an invariant broke.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "foundation/json.h"
#include "foundation/values.h"
#include "kill/kill_checks.h"
#include "kill/kill_venues.h"
#include "kill/kill_world.h"
#include "rules/frequency.h"

namespace {

namespace fs = std::filesystem;
namespace kill = qv::testing::kill;
using qv::Json;
using Seconds = std::chrono::duration<double>;

constexpr double kEps = 1e-9;
constexpr const char* kProtected = "every position of ours protected within the grace";
constexpr int kShownPerInvariant = 3;

// SIGINT / SIGTERM end the run at the next look, so that the child, the fakes
// and the stand-in terminal go with it.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

struct Options {
  std::string engine = "exchange-trader";
  std::string venue = "binance";
  fs::path child;
  fs::path work;
  int kills = 20;
  unsigned long long seed = 0;
  double grace = 15;          // the engine's promise: protected this long after a fill or start
  double margin = 30;         // on top, for a sanitizer build on a busy machine
  double stage_timeout = 30;  // the longest wait for one moment
  double stall = 300;  // flat and free to trade this long without an entry: the engine stalled
  double time_scale = 0.05;
  bool user_order = true;      // per trade: the user may rest a limit far from the market
  double manual_chance = 0.4;  // per trade: the user opens a manual position beside ours
  bool hand = false;           // the user trades the symbol by hand beside the engine
};

double now_seconds() {
  return Seconds(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void sleep_for(double seconds) { std::this_thread::sleep_for(Seconds(seconds)); }

// A sum of fills without its rounding noise, for the trace.
double tidy(double quantity) {
  return std::abs(quantity) < kEps ? 0.0 : std::round(quantity * 1e8) / 1e8;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The records through which an engine knows the orders it supervises, found
// by name as the trade records are: the trader's open trade record (a closed
// trade's record supervises nothing), the ladder's ledger of its orders.
std::vector<std::string> supervising_texts(const fs::path& root, bool ladder) {
  const char* name = ladder ? "ladder_orders.json" : "active_trade_lifecycle.json";
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().filename() == name && it->is_regular_file(ec)) out.push_back(read_text(it->path()));
  }
  return out;
}

// The engine's trade records and ladder plans are found by name under the
// data root: the harness needs no knowledge of the scope layout.
std::vector<std::string> lifecycle_texts(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    const bool active = p.filename() == "active_trade_lifecycle.json";
    const bool closed = p.parent_path().filename() == "lifecycle" && p.extension() == ".json";
    if ((active || closed) && it->is_regular_file(ec)) out.push_back(read_text(p));
  }
  return out;
}

struct LadderPlan {
  std::map<std::string, kill::LadderPlanSide> sides;
  bool need_stop = false;
};

// The ladder's plan on record: the runtime state files whose path holds `mark`.
LadderPlan ladder_plan(const fs::path& root, const std::string& mark, double half_tick) {
  LadderPlan out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.filename() != "runtime_state.json" || p.string().find(mark) == std::string::npos)
      continue;
    Json state;
    try {
      state = qv::foundation::parse_json(read_text(p));
    } catch (const std::exception&) {
      continue;  // caught mid-write: the next poll reads it whole
    }
    const Json plan = state.is_object() ? state.value("martingale_plan", Json()) : Json();
    if (!plan.is_object() || !plan.value("sides", Json()).is_object()) continue;
    for (auto side = plan["sides"].begin(); side != plan["sides"].end(); ++side) {
      kill::LadderPlanSide s;
      s.tolerance = half_tick;
      if (side->value("remote_stop", 0.0) > 0) out.need_stop = true;
      for (const Json& level : side->value("levels", Json::array())) {
        s.level_prices.push_back(level.value("price", 0.0));
        s.volume += level.value("volume", 0.0);
        if (level.value("stop_loss", 0.0) > 0) out.need_stop = true;
      }
      out.sides[side.key()] = s;
    }
  }
  return out;
}

// Seconds until the switched-on engine analyses next, from its runtime file
// under the data root (0 when due or unknown).
double next_analysis_in(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root / "data/scopes", ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name != "runtime.json" && name != "runtime_state.json") continue;
    try {
      const Json state = qv::foundation::parse_json(read_text(it->path()));
      if (!state.is_object() ||
          !(state.value("enabled", false) || state.value("smart_enabled", false)))
        continue;
      const double at = state.value("next_analysis_at", 0.0);
      const double now = Seconds(std::chrono::system_clock::now().time_since_epoch()).count();
      return std::max(0.0, at - now);
    } catch (const std::exception&) {
      continue;  // caught mid-write
    }
  }
  return 0.0;
}

// The trader's entries per hour at its highest cadence, as its own policy says.
int trader_hourly_cap() {
  const Json policy = qv::rules::trade_frequency_policy(Json("every_analysis"), "short");
  return static_cast<int>(
      qv::foundation::whole_or(policy.value("maximum_entries_per_hour", Json(0)), 0));
}

// One thing of the user's: a resting limit or a manual position.
struct UserItem {
  std::string kind;  // "limit" or "manual"
  std::string side;
  std::string id;  // empty until placed
  double at = 0;   // when the user places it, then when they remove it
};

// One thing the user does by hand beside ours (--hand on) that stays a while:
// a position of their own ("position") or a limit near the market ("limit").
struct HandItem {
  std::string kind;
  std::string side;
  std::string price;  // a limit's
  std::string id;     // empty until placed
  double at = 0;      // when the user places it, then when they remove it
};

class KillRun {
 public:
  explicit KillRun(Options options) : o_(std::move(options)), random_(o_.seed) {}

  int run() {
    if (!prepare()) return 2;
    std::printf("kill %s/%s: seed %llu, %d kills, data root %s\n", o_.engine.c_str(),
                o_.venue.c_str(), o_.seed, o_.kills, root_.c_str());
    std::fflush(stdout);
    began_ = now_seconds();
    start_child();
    trace_.open(root_.parent_path() / "kills.log");
    for (kill_no_ = 1; kill_no_ <= o_.kills && !g_stop && !stalled_; ++kill_no_) {
      const double at = now_seconds();
      const std::string moment = pick(feasible_moments(look()));
      const std::string reached = drive_until(moment);
      const std::string mode = last_mode();
      stop_child();
      ++kills_at_[reached];
      const View killed = look();
      check_done("right after the kill (" + reached + ")", killed);
      const double settling = now_seconds();
      start_child();
      settle(reached);
      trace(at, reached, mode, killed, now_seconds() - settling);
    }
    // Kills that come early can end a short run before any level had the time
    // to fill: the engine runs on until one fills (or the stage time is out)
    // before the run is judged on whether it trades.
    // An engine that waits out its cadence (a plan cut short by a kill) gets
    // that wait too, within five minutes.
    if (!g_stop && !stalled_ && look().filled_entries == 0) {
      drive_until("fill", std::min(300.0, std::max(0.0, next_analysis_in(root_)) + o_.stage_timeout));
    }
    stop_child();
    if (stalled_)
      std::printf("kill %s/%s: the run ends at kill %d: the engine stalled\n", o_.engine.c_str(),
                  o_.venue.c_str(), kill_no_ - 1);
    if (g_stop) {
      std::printf("kill %s/%s: interrupted at kill %d (seed %llu)\n", o_.engine.c_str(),
                  o_.venue.c_str(), kill_no_, o_.seed);
      return 2;
    }
    check_done("after the last kill", look());
    summary();
    return violations_.empty() ? 0 : 1;
  }

 private:
  bool ladder() const { return o_.engine.find("ladder") != std::string::npos; }
  bool mt5() const { return o_.venue == "mt5"; }
  bool hand() const { return o_.hand && !mt5(); }

  template <class T>
  const T& pick(const std::vector<T>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random_)];
  }
  double uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(random_);
  }
  bool chance(double p) { return uniform(0, 1) < p; }

  bool prepare() {
    root_ = fs::absolute(o_.work / fmt::format("{}-{}-{}", o_.engine, o_.venue, o_.seed));
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::create_directories(root_ / "root");
    // The user's own settings seal lives with the run, not in the real home.
    setenv("XDG_CONFIG_HOME", (root_ / "user-config").c_str(), 1);
    root_ /= "root";
    world_ = kill::make_world(o_.engine, o_.venue);
    if (!world_ || !world_->prepare(root_)) return false;
    venue_ = &world_->venue();
    price_ = start_price_ = world_->start_price();
    if (hand()) venue_->lag_fill_history(2);
    return true;
  }

  // ---- the child ----

  fs::path child_log(int start) const {
    return root_.parent_path() / fmt::format("child-{:03d}.log", start);
  }

  void start_child() {
    ++starts_;
    std::vector<std::string> args = {o_.child.string(),
                                     "--root",
                                     root_.string(),
                                     "--engine",
                                     o_.engine,
                                     "--time-scale",
                                     fmt::format("{}", o_.time_scale)};
    for (const std::string& a : world_->child_args()) args.push_back(a);
    const fs::path log = child_log(starts_);
    const pid_t pid = fork();
    if (pid == 0) {
      FILE* out = std::freopen(log.c_str(), "w", stdout);
      if (out) dup2(fileno(stdout), STDERR_FILENO);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    child_ = pid;
    started_at_ = now_seconds();
  }

  void stop_child() {
    if (child_ <= 0) return;
    ::kill(child_, SIGKILL);
    int status = 0;
    waitpid(child_, &status, 0);
    child_ = -1;
  }

  bool child_died() {
    if (child_ <= 0) return false;
    int status = 0;
    if (waitpid(child_, &status, WNOHANG) != child_) return false;
    child_ = -1;
    report(
        {"the engine keeps running", fmt::format("kill-child ended by itself (status {}), see {}",
                                                 status, child_log(starts_).string())});
    return true;
  }

  // ---- one observation ----

  struct View {
    kill::Book book;
    kill::Holdings held;
    int open_entries = 0;
    int placed_entries = 0;  // every entry of ours the venue ever took
    int filled_entries = 0;
    bool protected_ = true;
    // An exit order of ours larger than ours while the user holds some: the
    // user just closed part of ours by hand, and the engine has its grace to
    // size it down before the market may reach it.
    bool oversized = false;
    // An entry of ours resting against the user's position: the engine has
    // its grace to take it back before the market may fill it.
    bool entry_against_user = false;
    const kill::Order* target = nullptr;  // our open target (or combined protection)
    const kill::Order* stop = nullptr;
    const kill::Order* entry = nullptr;  // our open entry nearest the market
    bool holding() const { return std::abs(held.ours) > kEps; }
  };

  bool need_stop() {
    return !ladder() ||
           ladder_plan(root_, world_->ladder_state_mark(), world_->half_tick()).need_stop;
  }

  View look() {
    View v;
    v.book = venue_->read();
    v.held = kill::holdings(v.book);
    v.protected_ = !kill::missing_protection(v.book, v.held, need_stop());
    const std::string exit_side = v.held.ours > 0 ? "SELL" : "BUY";
    const double start = std::atof(start_price_.c_str());
    for (const kill::Order& o : v.book.orders) {
      if (!o.ours) continue;
      if (o.role == "entry") {
        ++v.placed_entries;
        v.filled_entries += o.status == "filled";
      }
      if (o.status != "open") continue;
      if (o.role != "entry" && !o.whole_position && std::abs(v.held.user) > kEps &&
          o.quantity > std::abs(v.held.ours) + kEps) {
        v.oversized = true;
      }
      if (!mt5() && o.role == "entry" && ((v.held.user > kEps && o.side == "SELL") || (v.held.user < -kEps && o.side == "BUY"))) {
        v.entry_against_user = true;
      }
      if (o.role == "entry") {
        ++v.open_entries;
        const double distance = std::abs(std::atof(o.price.c_str()) - start);
        if (!o.price.empty() &&
            (!v.entry || distance < std::abs(std::atof(v.entry->price.c_str()) - start))) {
          v.entry = &o;
        }
      }
      if (o.side != exit_side) continue;
      if (o.role == "target" || (o.role == "protection" && !o.target.empty())) v.target = &o;
      if (o.role == "stop" || o.role == "protection") v.stop = &o;
    }
    return v;
  }

  // ---- the market ----

  // The trader fills no more entries in an hour than its cadence allows; a
  // trade is then held until the hour makes room, rather than waited out flat.
  bool trader_capped(double t) {
    if (ladder()) return false;
    while (!fill_times_.empty() && fill_times_.front() < t - 3600) fill_times_.pop_front();
    return static_cast<int>(fill_times_.size()) >= hourly_cap_;
  }

  double hold_seconds(double t) {
    double hold = uniform(2, 25);
    if (trader_capped(t)) hold = std::max(hold, fill_times_.front() + 3600 - 20 - t);
    return hold;
  }

  // One step of the scenario: fill our entry, hold the trade (a ladder may
  // fill a further level), then close it at the target or the stop, and bring
  // the market back once we are flat.
  void move_market(const View& v) {
    const double t = now_seconds();
    if (t < next_move_at_) return;
    next_move_at_ = t + uniform(0.2, 2.0);
    // No engine sizes its orders down in the instant the user's hand takes
    // part of ours; one that never does is a standing fault of its own.
    if (v.oversized || v.entry_against_user) return;
    if (!v.holding()) {
      hold_until_.reset();
      if (v.entry && !trader_capped(t)) {
        move_price(venue_->past(v.entry->price, v.entry->side == "SELL"));
      } else if (!v.entry && price_ != start_price_) {
        move_price(start_price_);
      }
      return;
    }
    if (!v.protected_ || (!v.target && !v.stop)) return;
    if (!hold_until_) hold_until_ = t + hold_seconds(t);
    if (t < *hold_until_) {
      if (ladder() && v.entry && chance(0.1))
        move_price(venue_->past(v.entry->price, v.entry->side == "SELL"));
      return;
    }
    const kill::Order* exit = (v.stop && (!v.target || chance(0.3))) ? v.stop : v.target;
    const std::string at =
        exit == v.target && !v.target->target.empty() ? v.target->target : exit->price;
    const bool up = std::atof(at.c_str()) > std::atof(price_.c_str());
    move_price(venue_->past(at, up));
  }

  void move_price(const std::string& price) {
    if (price.empty() || price == price_) return;
    venue_->set_price(price);
    world_->market_moved(price);
    price_ = price;
  }

  // ---- the user ----

  // While a trade of ours is open the user may rest a limit far from the
  // market and open a manual position; each goes again a little later, and
  // soon once our trade is over.
  void act_as_user(const View& v) {
    const double t = now_seconds();
    const bool open = v.open_entries > 0 || v.holding();
    if (open && (!trade_open_ || (user_items_.empty() && t >= next_user_plan_at_))) {
      plan_user_items(v, t);
      next_user_plan_at_ = t + uniform(10, 40);  // and again now and then while the trade lasts
    }
    if (!open && trade_open_) {
      for (UserItem& item : user_items_) item.at = std::min(item.at, t + uniform(0.5, 5));
    }
    trade_open_ = open;
    for (auto it = user_items_.begin(); it != user_items_.end();) {
      if (t < it->at) {
        ++it;
      } else if (it->id.empty() && !open) {
        it = user_items_.erase(it);  // our trade ended before the user got to it
      } else if (it->id.empty()) {
        place_user_item(*it, t);
        it = it->id.empty() ? user_items_.erase(it) : std::next(it);
      } else {
        remove_user_item(*it);
        it = user_items_.erase(it);
      }
    }
  }

  void plan_user_items(const View& v, double t) {
    // Beside ours on an exchange (one net position); either side in MT5, which keeps positions
    // apart.
    const std::string ours = v.entry ? v.entry->side : v.held.ours < 0 ? "SELL" : "BUY";
    const std::string other = ours == "BUY" ? "SELL" : "BUY";
    if (o_.user_order && chance(0.5))
      user_items_.push_back({"limit", chance(0.5) ? "BUY" : "SELL", "", t + uniform(0, 4)});
    if (chance(o_.manual_chance))
      user_items_.push_back({"manual", mt5() && chance(0.5) ? other : ours, "", t + uniform(0, 4)});
  }

  void place_user_item(UserItem& item, double t) {
    const std::string quantity = world_->user_quantity();
    item.id = venue_->user_order(item.side, quantity,
                                 item.kind == "limit" ? world_->far_price(item.side) : "");
    if (item.id.empty()) return;
    ++user_actions_;
    ++(item.kind == "limit" ? user_limits_ : manual_positions_);
    item.at = t + uniform(2, 40);
  }

  void remove_user_item(const UserItem& item) {
    ++user_actions_;
    if (item.kind == "limit") {
      venue_->user_cancel(item.id);  // false: it filled or is gone; the checks tell which
    } else if (still_held()) {
      venue_->user_close(item.id, item.side, world_->user_quantity());  // false: MT5 found it gone
    }
  }

  // ---- the user's hand beside ours (--hand on) ----

  void act_by_hand(const View& v) {
    if (!hand()) return;
    const double t = now_seconds();
    for (auto it = hand_items_.begin(); it != hand_items_.end();) {
      if (t < it->at) {
        ++it;
      } else if (it->id.empty()) {
        place_hand_item(*it, t);
        it = it->id.empty() ? hand_items_.erase(it) : std::next(it);
      } else {
        remove_hand_item(*it);
        it = hand_items_.erase(it);
      }
    }
    if (t < next_hand_at_) return;
    next_hand_at_ = t + uniform(4, 20);
    std::vector<std::string> actions;
    if (v.holding()) actions.insert(actions.end(), {"partial close", "close and open"});
    if (v.holding() && (v.stop || v.target)) actions.push_back("cancel protection");
    if (!v.holding() && v.entry) actions.push_back("opposite position");
    if (v.holding() || v.entry) actions.push_back("limit");
    if (actions.empty()) return;
    const std::string action = pick(actions);
    // The venue's lists lag around what the user does.
    venue_->lag_position_listing(static_cast<int>(uniform(0, 7)));
    venue_->lag_fill_history(static_cast<int>(uniform(0, 5)));
    const std::string ours_side = v.holding() ? (v.held.ours > 0 ? "BUY" : "SELL") : v.entry ? v.entry->side : "BUY";
    const std::string exit_side = ours_side == "BUY" ? "SELL" : "BUY";
    bool done = false;
    if (action == "partial close" || action == "close and open") {
      std::string quantity = world_->quantity_text(std::abs(v.held.ours) * (action == "partial close" ? 0.5 : 1.0));
      if (quantity.empty()) quantity = world_->quantity_text(std::abs(v.held.ours));
      done = !quantity.empty() && !venue_->user_close_ours(exit_side, quantity).empty();
      // Within seconds, a position of the user's own on the side ours was.
      if (done && action == "close and open")
        hand_items_.push_back({"position", ours_side, "", "", t + uniform(0.5, 5)});
    } else if (action == "cancel protection") {
      const kill::Order* order = v.stop && (!v.target || chance(0.5)) ? v.stop : v.target;
      done = venue_->user_cancel(order->id);
    } else if (action == "opposite position") {
      hand_items_.push_back({"position", exit_side, "", "", t});
      done = true;
    } else {
      // Near the market on our side: it fills if the market comes to it.
      const double price = std::atof(price_.c_str()) * (ours_side == "BUY" ? 0.998 : 1.002);
      hand_items_.push_back({"limit", ours_side, fmt::format("{:.1f}", price), "", t});
      done = true;
    }
    if (done) {
      ++hand_actions_[action];
      ++user_actions_;
    }
  }

  void place_hand_item(HandItem& item, double t) {
    item.id = venue_->user_order(item.side, world_->user_quantity(), item.price);
    if (item.id.empty()) return;
    ++user_actions_;
    item.at = t + uniform(3, 30);
  }

  // The user cancels their limit and closes what is still theirs of it.
  void remove_hand_item(const HandItem& item) {
    ++user_actions_;
    double filled = std::atof(world_->user_quantity().c_str());
    if (item.kind == "limit") {
      venue_->user_cancel(item.id);
      filled = 0;
      for (const kill::Fill& f : venue_->read().fills)
        if (f.order_id == item.id) filled += std::abs(f.signed_quantity);
    }
    if (filled < kEps) return;
    const kill::Holdings held = kill::holdings(venue_->read());
    const double theirs = item.side == "BUY" ? held.user : -held.user;
    const std::string quantity = world_->quantity_text(std::min(filled, theirs));
    if (!quantity.empty()) venue_->user_order(item.side == "BUY" ? "SELL" : "BUY", quantity);
  }

  // The user closes only what is still theirs: a position the engine took
  // (already reported) is not closed again into a new one on a net account.
  bool still_held() {
    if (mt5()) return true;  // positions apart: the close finds its own or nothing
    const kill::Holdings held = kill::holdings(venue_->read());
    return std::abs(held.user) + kEps >= std::atof(world_->user_quantity().c_str());
  }

  // ---- the moments ----

  // The moments that can come next from where the engine stands: a flat
  // engine whose next analysis is far off (its cadence, its hourly cap) is
  // killed after a delay rather than waited on.
  std::vector<std::string> feasible_moments(const View& v) {
    const bool flat = !v.holding() && v.open_entries == 0;
    const bool waiting =
        flat && (trader_capped(now_seconds()) || next_analysis_in(root_) > o_.stage_timeout);
    std::vector<std::string> out = {"delay"};
    if (!waiting) out.push_back("ai-request");
    if (!waiting && flat) out.insert(out.end(), {"entry", "fill", "protection"});
    if (v.open_entries > 0) out.insert(out.end(), {"fill", "protection"});
    // The market closes a protected holding (the engine may close one itself).
    if (v.holding() && v.protected_ &&
        (!hold_until_ || *hold_until_ < now_seconds() + o_.stage_timeout / 2)) {
      out.push_back("close");
    }
    if (!user_items_.empty()) out.push_back("user");
    return out;
  }

  // Runs the scenario until the moment comes (or the stage time runs out) and
  // returns what was reached, e.g. "fill" or "timeout waiting for fill".
  std::string drive_until(const std::string& moment, std::optional<double> timeout = std::nullopt) {
    const double stage = timeout.value_or(o_.stage_timeout);
    const double began = now_seconds();
    const double delay = uniform(0.5, 10.0);
    const std::size_t ai_before = world_->ai_requests();
    const long long user_before = user_actions_;
    View before = look();
    while (now_seconds() - began < stage && !g_stop && !stalled_) {
      if (child_died()) start_child();
      const long long acted = user_actions_;
      act_as_user(before);
      act_by_hand(before);
      // The market moves on the venue as it now stands, not on a view from
      // before the user's hand changed it.
      if (user_actions_ == acted) move_market(before);
      sleep_for(0.05);
      View after = look();
      note_fills(before, after);
      check_running(after);
      check_trading(before, after);
      const bool came = moment == "ai-request" ? world_->ai_requests() > ai_before
                        : moment == "user"     ? user_actions_ > user_before
                        : moment == "delay"    ? now_seconds() - began > delay
                                               : happened(moment, before, after);
      if (came) {
        sleep_for(uniform(0, 0.3));  // sometimes mid-step rather than at its very start
        return moment;
      }
      before = std::move(after);
    }
    return "timeout waiting for " + moment;
  }

  static bool happened(const std::string& moment, const View& before, const View& after) {
    const double was = std::abs(before.held.ours), is = std::abs(after.held.ours);
    if (moment == "entry") return after.placed_entries > before.placed_entries;
    if (moment == "fill") return is > was + kEps;
    // Protection that came with the fill (an attached order, an MT5 position's stop) counts too.
    if (moment == "protection")
      return after.holding() && after.protected_ && (!before.protected_ || is > was + kEps);
    if (moment == "close") return is + kEps < was;
    return false;
  }

  void note_fills(const View& before, const View& after) {
    for (int i = before.filled_entries; i < after.filled_entries; ++i)
      fill_times_.push_back(now_seconds());
  }

  // ---- checks ----

  // While the engine runs: a holding of ours unprotected past the grace, and
  // the invariants at every look (a standing one once it outlasts the grace).
  void check_running(const View& v) {
    const double t = now_seconds();
    const double limit = o_.grace + o_.margin;
    if (!v.holding() || v.protected_) {
      unprotected_since_.reset();
    } else {
      if (!unprotected_since_) unprotected_since_ = std::max(t, started_at_);
      if (t - *unprotected_since_ > limit) {
        when_ = fmt::format("while the engine ran, {:.0f} s after its start", t - started_at_);
        const auto missing = kill::missing_protection(v.book, v.held, need_stop());
        report({kProtected, fmt::format("unprotected for {:.0f} s with the engine running: {}",
                                        t - *unprotected_since_, missing.value_or("?"))});
        unprotected_since_ = t;  // once per grace, not at every poll
      }
    }
    if (t < next_check_at_) return;
    next_check_at_ = t + 1.0;
    when_ = fmt::format("while the engine ran, {:.0f} s after its start", t - started_at_);
    std::map<std::string, double> still;
    for (const kill::Violation& violation : invariants(v)) {
      if (!violation.standing) {
        report(violation);
        continue;
      }
      const std::string key = violation.invariant + "|" + violation.evidence;
      const double since = standing_since_.count(key) ? standing_since_[key] : t;
      still[key] = since;
      if (t - since > limit) report(violation);
    }
    standing_since_ = std::move(still);
  }

  // Flat, nothing of the user's about and free to trade, the engine places a
  // new entry within the stall time, and a holding of ours does not stay
  // unprotected that long; an engine that does neither has stopped trading,
  // and the run ends there with what rests at the venue as evidence.
  void check_trading(const View& before, const View& after) {
    const double t = now_seconds();
    bool user_rests = false;
    for (const kill::Order& o : after.book.orders) {
      user_rests = user_rests || (!o.ours && o.status == "open");
    }
    const bool free = !after.holding() && after.open_entries == 0 && user_items_.empty() && hand_items_.empty() &&
                      !user_rests && std::abs(after.held.user) < kEps && !trader_capped(t);
    const bool stuck = after.holding() && !after.protected_;
    const bool moved = after.placed_entries != before.placed_entries ||
                       std::abs(after.held.ours - before.held.ours) > kEps;
    if (!(free || stuck) || moved) {
      idle_since_.reset();
      return;
    }
    if (!idle_since_) idle_since_ = t;
    if (t - *idle_since_ < o_.stall) return;
    if (free && last_mode() == "FREQUENCY_WAIT") return;  // the trader's own hourly count
    std::string ours;
    for (const kill::Order& o : after.book.orders) {
      if (o.ours && o.status == "open") {
        ours += fmt::format(" {} {} {:g} '{}';", o.role, o.side, o.quantity, o.client_id);
      }
    }
    when_ = fmt::format("while the engine ran, {:.0f} s after its start", t - started_at_);
    const std::string state =
        free ? "flat and free to trade" : fmt::format("holding {:g} unprotected", tidy(after.held.ours));
    report({"the engine keeps trading",
            fmt::format("{} for {:.0f} s without a new entry; the engine's mode: {}; open orders "
                        "of ours:{}",
                        state, t - *idle_since_, last_mode(), ours.empty() ? " none" : ours)});
    stalled_ = true;
  }

  std::vector<kill::Violation> invariants(const View& v) {
    std::vector<kill::Violation> out = kill::check_user_untouched(v.book, v.held);
    for (auto& violation : kill::check_single_entries(v.book, v.held, ladder()))
      out.push_back(violation);
    for (auto& violation : kill::check_tagged(v.book)) out.push_back(violation);
    if (hand()) {
      for (auto& violation : kill::check_user_quantity_kept(v.held)) out.push_back(violation);
      for (auto& violation : kill::check_no_entry_against_user(v.book, v.held)) out.push_back(violation);
    }
    return out;
  }

  // After a restart: every open order of ours is named in the engine's records.
  std::vector<kill::Violation> known_violations(const View& v) {
    if (!hand()) return {};
    return kill::check_known_after_restart(v.book, supervising_texts(root_, ladder()));
  }

  std::vector<kill::Violation> record_violations(const View& v) {
    if (ladder()) {
      return kill::check_ladder_records(
          v.book, v.held,
          ladder_plan(root_, world_->ladder_state_mark(), world_->half_tick()).sides);
    }
    return kill::check_trader_records(v.book, lifecycle_texts(root_));
  }

  // What was done (not a state the engine may still mend) breaks at once.
  void check_done(const std::string& when, const View& v) {
    when_ = when;
    for (const auto& violation : invariants(v)) {
      if (!violation.standing) report(violation);
    }
  }

  // After a restart: protected (or flat), the records complete and no standing
  // fault, polled up to the grace and the margin while the user goes on.
  void settle(const std::string& reached) {
    const double began = now_seconds();
    std::vector<kill::Violation> open;
    std::optional<std::string> missing;
    while (true) {
      if (child_died()) start_child();
      const View v = look();
      act_as_user(v);
      act_by_hand(v);
      missing = kill::missing_protection(v.book, v.held, need_stop());
      open = record_violations(v);
      for (auto& violation : known_violations(v)) open.push_back(violation);
      when_ = fmt::format("{:.1f} s after the restart that followed a kill at '{}'",
                          now_seconds() - began, reached);
      for (const auto& violation : invariants(v)) {
        if (violation.standing) {
          open.push_back(violation);
        } else {
          report(violation);  // done: no grace mends it
        }
      }
      if ((!missing && open.empty()) || g_stop || known(missing, open)) break;
      if (now_seconds() - began > o_.grace + o_.margin) break;
      sleep_for(0.2);
    }
    when_ = fmt::format("{:.1f} s after the restart that followed a kill at '{}'",
                        now_seconds() - began, reached);
    if (missing) report({kProtected, *missing});
    for (const auto& violation : open) report(violation);
    standing_since_.clear();
  }

  // Every fault left is one this run reported already: waiting out the grace
  // for it again would only slow the run down.
  bool known(const std::optional<std::string>& missing,
             const std::vector<kill::Violation>& open) const {
    if (missing && !seen_.count(std::string(kProtected) + "|" + *missing)) return false;
    for (const auto& v : open) {
      if (!seen_.count(v.invariant + "|" + v.evidence)) return false;
    }
    return true;
  }

  void report(const kill::Violation& v) {
    const std::string key = v.invariant + "|" + v.evidence;
    if (!seen_.insert(key).second) return;
    violations_.push_back(v);
    // A fault that repeats is shown in full a few times, then only counted
    // in the summary line.
    if (++shown_per_invariant_[v.invariant] > kShownPerInvariant) return;
    std::printf("FAIL %s/%s kill %d (seed %llu), %s\n  invariant: %s\n  evidence: %s\n",
                o_.engine.c_str(), o_.venue.c_str(), kill_no_, o_.seed, when_.c_str(),
                v.invariant.c_str(), v.evidence.c_str());
    const auto requests = venue_->order_requests(journal_shown_);
    journal_shown_ = venue_->journal_size();
    if (!requests.empty()) {
      std::printf("  the engine's order requests since the last failure shown (%zu):\n",
                  requests.size());
      const std::size_t from = requests.size() > 12 ? requests.size() - 12 : 0;
      for (std::size_t i = from; i < requests.size(); ++i)
        std::printf("    %s\n", requests[i].c_str());
    }
    std::printf("  the engine's log at the time: %s\n", child_log(starts_).c_str());
    std::fflush(stdout);
  }

  // One line a kill in kills.log beside the child logs: where the engine
  // stood and what rested at the venue, for a run that stalls.
  void trace(double at, const std::string& reached, const std::string& mode, const View& v,
             double settled) {
    std::string open;
    for (const kill::Order& o : v.book.orders) {
      if (o.status != "open") continue;
      open += fmt::format(" {}{} {} {:g}{}{};", o.ours ? "" : "user ", o.role, o.side, o.quantity,
                          o.price.empty() ? "" : " at " + o.price,
                          o.ours ? " '" + o.client_id + "'" : "");
    }
    trace_ << fmt::format(
        "kill {} after {:.1f} s at '{}', engine mode {}; ours {:g}, user's {:g}; open:{}; restart "
        "settled in {:.1f} s\n",
        kill_no_, now_seconds() - at - settled, reached, mode, tidy(v.held.ours), tidy(v.held.user),
        open.empty() ? " none" : open, settled);
    trace_.flush();
  }

  // The last mode a child printed, from the newest log that names one.
  std::string last_mode() const {
    for (int start = starts_; start >= 1; --start) {
      const std::string log = read_text(child_log(start));
      const auto at = log.rfind("engine mode ");
      if (at != std::string::npos) return log.substr(at + 12, log.find('\n', at) - at - 12);
    }
    return "none printed";
  }

  void summary() {
    std::string moments;
    int kills = 0;
    for (const auto& [moment, count] : kills_at_) {
      moments += fmt::format(" {}={}", moment, count);
      kills += count;
    }
    const View v = look();
    if (v.filled_entries == 0) {
      when_ = "over the whole run";
      report({"the engine trades", "no entry of ours filled in " + std::to_string(kills) +
                                       " kills; the engine's last mode: " + last_mode()});
    }
    std::map<std::string, int> by_invariant;
    for (const auto& violation : violations_) ++by_invariant[violation.invariant];
    std::string broken;
    for (const auto& [invariant, count] : by_invariant)
      broken += fmt::format("; {} x{}", invariant, count);
    const double minutes = (now_seconds() - began_) / 60;
    std::string by_hand;
    for (const auto& [action, count] : hand_actions_) by_hand += fmt::format(" {}={}", action, count);
    if (hand()) by_hand = "; by hand:" + (by_hand.empty() ? std::string(" none") : by_hand);
    std::printf(
        "kill %s/%s: %d kills in %.1f min (%.1f a minute, seed %llu), %d filled entries of ours, "
        "%d user limits, "
        "%d manual positions%s; kills at:%s; %s%s\n",
        o_.engine.c_str(), o_.venue.c_str(), kills, minutes, kills / std::max(minutes, 1e-3),
        o_.seed, v.filled_entries, user_limits_, manual_positions_, by_hand.c_str(), moments.c_str(),
        violations_.empty() ? "all invariants held"
                            : fmt::format("{} failures", violations_.size()).c_str(),
        broken.c_str());
    std::fflush(stdout);
  }

  Options o_;
  std::mt19937_64 random_;
  fs::path root_;
  std::unique_ptr<kill::World> world_;
  kill::Venue* venue_ = nullptr;
  std::string start_price_, price_;
  const int hourly_cap_ = trader_hourly_cap();
  std::deque<double> fill_times_;  // our entry fills, for the trader's hourly cap
  std::optional<double> hold_until_;
  double next_move_at_ = 0;
  bool trade_open_ = false;
  double next_user_plan_at_ = 0;
  std::vector<UserItem> user_items_;
  std::vector<HandItem> hand_items_;
  double next_hand_at_ = 0;
  std::map<std::string, int> hand_actions_;
  long long user_actions_ = 0;
  int user_limits_ = 0, manual_positions_ = 0;
  pid_t child_ = -1;
  int starts_ = 0;
  double began_ = 0, started_at_ = 0;
  std::optional<double> unprotected_since_;
  std::optional<double> idle_since_;
  bool stalled_ = false;
  double next_check_at_ = 0;
  std::map<std::string, double> standing_since_;
  int kill_no_ = 0;
  std::string when_;
  std::map<std::string, int> kills_at_;
  std::set<std::string> seen_;
  std::map<std::string, int> shown_per_invariant_;
  std::vector<kill::Violation> violations_;
  std::size_t journal_shown_ = 0;
  std::ofstream trace_;
};

int usage(const std::string& why) {
  std::fprintf(
      stderr,
      "%s\nusage: kill-harness --engine exchange-trader|exchange-ladder|mt5-trader|mt5-ladder\n"
      "                    --venue binance|okx|mt5 --child PATH\n"
      "                    [--kills N] [--seed S] [--work DIR] [--grace S] [--margin S]\n"
      "                    [--stage-timeout S] [--stall S] [--time-scale X] [--user-order on|off]\n"
      "                    [--manual-chance P] [--hand on|off]\n",
      why.c_str());
  return 2;
}

std::optional<std::string> parse(int argc, char** argv, Options& o) {
  bool seeded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) return "missing value after " + name;
    const std::string value = argv[++i];
    if (name == "--engine") {
      o.engine = value;
    } else if (name == "--venue") {
      o.venue = value;
    } else if (name == "--child") {
      o.child = value;
    } else if (name == "--work") {
      o.work = value;
    } else if (name == "--kills") {
      o.kills = std::atoi(value.c_str());
    } else if (name == "--seed") {
      o.seed = std::strtoull(value.c_str(), nullptr, 10);
      seeded = true;
    } else if (name == "--grace") {
      o.grace = std::atof(value.c_str());
    } else if (name == "--margin") {
      o.margin = std::atof(value.c_str());
    } else if (name == "--stage-timeout") {
      o.stage_timeout = std::atof(value.c_str());
    } else if (name == "--stall") {
      o.stall = std::atof(value.c_str());
    } else if (name == "--time-scale") {
      o.time_scale = std::atof(value.c_str());
    } else if (name == "--user-order") {
      if (value != "on" && value != "off") return "--user-order is on or off";
      o.user_order = value == "on";
    } else if (name == "--manual-chance") {
      o.manual_chance = std::atof(value.c_str());
    } else if (name == "--hand") {
      if (value != "on" && value != "off") return "--hand is on or off";
      o.hand = value == "on";
    } else {
      return "unknown option " + name;
    }
  }
  if (!kill::known_combination(o.engine, o.venue)) {
    return "no such combination: --engine " + o.engine + " --venue " + o.venue;
  }
  if (o.child.empty() || !fs::is_regular_file(o.child))
    return "--child names the kill-child program";
  if (o.kills < 1) return "--kills is at least 1";
  if (!seeded) o.seed = std::random_device{}();
  if (o.work.empty()) o.work = fs::temp_directory_path() / "qv-kill";
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const auto why = parse(argc, argv, options)) return usage(*why);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  KillRun run(std::move(options));
  return run.run();
}
