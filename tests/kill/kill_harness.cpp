// kill-harness: kills a running engine at random moments and checks, after
// every restart, that nothing of ours was doubled, lost or left unprotected
// and that nothing of the user's was touched.
//   kill-harness --engine exchange-trader|exchange-ladder --venue binance|okx --child PATH
//                [--kills N] [--seed S] [--work DIR] [--grace S] [--margin S] [--stage-timeout S]
//                [--time-scale X] [--user-order on|off] [--manual-chance P]
// The harness holds the fake venue and the fake AI provider; the engine runs
// in kill-child on a data root of its own. The harness moves the price so
// that entries fill and targets or stops trigger, and places the user's own
// orders by hand: a resting limit far from the market, and at times a manual
// position that the user later closes. It kills the child with SIGKILL right
// after one of the moments (the AI request, our entry appears, it fills, our
// protection appears, a close) or after a random delay, restarts it on the
// same data root and checks. It prints the seed, each failure with its
// evidence, and one summary line; the exit status is 1 when an invariant broke.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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
#include "kill/kill_checks.h"
#include "kill/kill_venues.h"
#include "support/exchange_window_fixture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace kill = qv::testing::kill;
using qv::Json;
using Seconds = std::chrono::duration<double>;

const std::vector<std::string> kMoments = {"ai-request", "entry", "fill", "protection", "close", "delay"};

struct Options {
  std::string engine = "exchange-trader";
  std::string venue = "binance";
  fs::path child;
  fs::path work;
  int kills = 20;
  unsigned long long seed = 0;
  double grace = 15;          // the engine's promise: protected this long after a fill or start
  double margin = 30;         // on top, for a sanitizer build on a busy machine
  double stage_timeout = 45;  // the longest wait for one moment
  double time_scale = 0.05;
  bool user_order = true;        // the user's resting limit far from the market
  double manual_chance = 0.15;   // per kill: the user opens a manual position while we are flat
};

double now_seconds() {
  return Seconds(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void sleep_for(double seconds) { std::this_thread::sleep_for(Seconds(seconds)); }

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The engine's trade records and ladder plans are found by name under the
// data root: the harness needs no knowledge of the scope layout.
std::vector<std::string> lifecycle_texts(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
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

LadderPlan ladder_plan(const fs::path& root) {
  LadderPlan out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.filename() != "runtime_state.json" || p.string().find("martingale_exchange") == std::string::npos) continue;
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
      s.tolerance = 0.05;  // half of the fakes' 0.1 tick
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

class KillRun {
 public:
  explicit KillRun(Options options) : o_(std::move(options)), random_(o_.seed) {}

  int run() {
    if (!prepare()) return 2;
    std::printf("kill %s/%s: seed %llu, %d kills, data root %s\n", o_.engine.c_str(), o_.venue.c_str(), o_.seed,
                o_.kills, root_.c_str());
    std::fflush(stdout);
    start_child();
    for (kill_no_ = 1; kill_no_ <= o_.kills; ++kill_no_) {
      const std::string moment = pick(kMoments);
      manual_wanted_ = chance(o_.manual_chance);
      const std::string reached = drive_until(moment);
      stop_child();
      ++kills_at_[reached];
      check_all("right after the kill (" + reached + ")", false);
      start_child();
      settle(reached);
    }
    stop_child();
    check_all("after the last kill", false);
    summary();
    return violations_.empty() ? 0 : 1;
  }

 private:
  bool ladder() const { return o_.engine == "exchange-ladder"; }
  std::string symbol() const { return ladder() ? setup_->venue.ladder_symbol : setup_->venue.symbol; }

  template <class T>
  const T& pick(const std::vector<T>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random_)];
  }
  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random_); }
  bool chance(double p) { return uniform(0, 1) < p; }

  // ---- setup ----

  bool prepare() {
    root_ = fs::absolute(o_.work / fmt::format("{}-{}-{}", o_.engine, o_.venue, o_.seed));
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::create_directories(root_ / "root");
    root_ /= "root";
    setup_ = std::make_unique<qv::testing::ExchangeWindowSetup>(
        root_, o_.venue == "okx" ? qv::testing::kWindowOkx : qv::testing::kWindowBinance);
    setup_->prepare(5);
    const std::string account = setup_->store_account();
    if (ladder()) {
      setup_->write_martingale_config(account);
      setup_->set_mode("martingale");
      start_price_ = o_.venue == "okx" ? "50000.0" : "50000.00";
      if (setup_->binance) setup_->binance->set_price(symbol(), start_price_);
      if (setup_->okx) setup_->okx->set_price(symbol(), start_price_);
      if (!setup_->answer_ladder(4, 5)) {
        std::fprintf(stderr, "the fake venue gave no market for the ladder\n");
        return false;
      }
    } else {
      setup_->write_config(account);
      setup_->set_mode("pure_ai");
      start_price_ = setup_->venue.price;
    }
    // A user who lets the trader trade as often as the market offers.
    Json config = qv::foundation::parse_json(read_text(root_ / "config.json"));
    config["pure_ai_frequency_limit_enabled"] = false;
    config["pure_ai_trade_frequency"] = "high";
    qv::testing::write_text(root_ / "config.json", qv::foundation::to_json_text(config));
    venue_ = setup_->binance ? kill::binance_venue(*setup_->binance, symbol(), ladder())
                             : kill::okx_venue(*setup_->okx, symbol(), ladder());
    // The user's own resting order, far from the market, before the engine starts.
    user_quantity_ = o_.venue == "okx" ? "1" : (ladder() ? "0.002" : "0.05");
    const std::string far = ladder() ? "20000" : setup_->venue.far;
    if (o_.user_order && venue_->user_order("BUY", user_quantity_, far).empty()) {
      std::fprintf(stderr, "the fake venue refused the user's resting order\n");
      return false;
    }
    return true;
  }

  // ---- the child ----

  void start_child() {
    ++starts_;
    const fs::path log = root_.parent_path() / fmt::format("child-{:03d}.log", starts_);
    std::vector<std::string> args = {o_.child.string(), "--root", root_.string(), "--engine", o_.engine,
                                     "--time-scale", fmt::format("{}", o_.time_scale)};
    for (const std::string& url : setup_->base_urls()) {
      args.push_back("--venue-url");
      args.push_back(url);
    }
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
    ai_at_start_ = setup_->ai.request_count();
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
    report("the engine keeps running", fmt::format("kill-child ended by itself (status {}), see {}", status,
                                                   (root_.parent_path() / fmt::format("child-{:03d}.log", starts_)).string()));
    return true;
  }

  // ---- one observation ----

  struct View {
    kill::Book book;
    kill::Holdings held;
    int open_entries = 0;
    bool protected_ = true;
    const kill::Order* target = nullptr;  // our open target (or combined protection)
    const kill::Order* stop = nullptr;
    const kill::Order* entry = nullptr;   // our open entry nearest the market
  };

  View look() {
    View v;
    v.book = venue_->read();
    v.held = kill::holdings(v.book);
    v.protected_ = !kill::missing_protection(v.book, v.held, !ladder() || ladder_plan(root_).need_stop);
    const std::string exit_side = v.held.ours > 0 ? "SELL" : "BUY";
    for (const kill::Order& o : v.book.orders) {
      if (!o.ours || o.status != "open") continue;
      if (o.role == "entry") {
        ++v.open_entries;
        const bool nearer = !v.entry || std::abs(std::atof(o.price.c_str()) - std::atof(start_price_.c_str())) <
                                            std::abs(std::atof(v.entry->price.c_str()) - std::atof(start_price_.c_str()));
        if (!o.price.empty() && nearer) v.entry = &o;
      }
      if (o.side != exit_side) continue;
      if (o.role == "target" || (o.role == "protection" && !o.target.empty())) v.target = &o;
      if (o.role == "stop" || o.role == "protection") v.stop = &o;
    }
    return v;
  }

  // ---- driving the market and the user ----

  // One step of the scenario: fill our entry, then close at the target or the
  // stop once protected, then bring the market back; the user opens and
  // closes a manual position now and then while we are flat.
  void drive(const View& v) {
    const double t = now_seconds();
    if (t < next_move_at_) return;
    next_move_at_ = t + uniform(0.2, 2.0);
    const bool flat = std::abs(v.held.ours) < 1e-9;
    if (flat && v.entry) {
      move_price(v.entry->price);
    } else if (!flat && v.protected_ && (v.target || v.stop)) {
      const kill::Order* exit = (v.stop && (!v.target || chance(0.3))) ? v.stop : v.target;
      move_price(exit == v.target && !v.target->target.empty() ? v.target->target : exit->price);
    } else if (flat && !v.entry && price_ != start_price_) {
      move_price(start_price_);
    }
    if (flat && manual_open_.empty() && manual_wanted_) {
      manual_wanted_ = false;
      manual_open_ = venue_->user_order("BUY", user_quantity_);
      if (!manual_open_.empty()) ++manual_positions_;
      manual_until_ = t + uniform(3, 15);
    } else if (!manual_open_.empty() && t > manual_until_) {
      venue_->user_order("SELL", user_quantity_);  // the user closes it by hand
      manual_open_.clear();
    }
  }

  void move_price(const std::string& price) {
    if (price.empty() || price == price_) return;
    venue_->set_price(price);
    price_ = price;
  }

  // Runs the scenario until the moment comes (or the stage time runs out) and
  // returns what was reached, e.g. "fill" or "timeout waiting for fill".
  std::string drive_until(const std::string& moment) {
    const double began = now_seconds();
    const double delay = uniform(0.5, 10.0);
    View before = look();
    while (now_seconds() - began < o_.stage_timeout) {
      if (child_died()) start_child();
      drive(before);
      sleep_for(0.05);
      View after = look();
      check_running(after);
      if (happened(moment, before, after, began, delay)) {
        sleep_for(uniform(0, 0.3));  // sometimes mid-step rather than at its very start
        return moment;
      }
      before = std::move(after);
    }
    return "timeout waiting for " + moment;
  }

  bool happened(const std::string& moment, const View& before, const View& after, double began, double delay) {
    if (moment == "ai-request") return setup_->ai.request_count() > ai_at_start_ && now_seconds() - began > 0.05;
    if (moment == "entry") return after.open_entries > before.open_entries;
    if (moment == "fill") return std::abs(after.held.ours) > std::abs(before.held.ours) + 1e-9;
    if (moment == "protection") return std::abs(after.held.ours) > 1e-9 && after.protected_ && !before.protected_;
    if (moment == "close") return std::abs(after.held.ours) + 1e-9 < std::abs(before.held.ours);
    return now_seconds() - began > delay;
  }

  // ---- checks ----

  // While the engine runs: a holding of ours unprotected past the grace.
  void check_running(const View& v) {
    const bool holding = std::abs(v.held.ours) > 1e-9;
    if (!holding || v.protected_) {
      unprotected_since_.reset();
      return;
    }
    const double t = now_seconds();
    if (!unprotected_since_) unprotected_since_ = std::max(t, started_at_);
    if (t - *unprotected_since_ > o_.grace + o_.margin) {
      when_ = fmt::format("while the engine ran, {:.0f} s after its start", t - started_at_);
      const auto missing = kill::missing_protection(v.book, v.held, !ladder() || ladder_plan(root_).need_stop);
      report("every position of ours protected within the grace",
             fmt::format("unprotected for {:.0f} s with the engine running: {}", t - *unprotected_since_,
                         missing.value_or("?")));
      unprotected_since_ = t;  // once per grace, not at every poll
    }
  }

  std::vector<kill::Violation> record_violations(const View& v) {
    if (ladder()) return kill::check_ladder_records(v.book, v.held, ladder_plan(root_).sides);
    return kill::check_trader_records(v.book, lifecycle_texts(root_));
  }

  // The checks that hold at any moment, engine running or not; the records
  // only once the engine had time to write them.
  void check_all(const std::string& when, bool with_records) {
    when_ = when;
    const View v = look();
    for (const auto& violation : kill::check_user_untouched(v.book, v.held)) report(violation);
    for (const auto& violation : kill::check_single_entries(v.book, v.held, ladder())) report(violation);
    for (const auto& violation : kill::check_tagged(v.book)) report(violation);
    if (with_records) {
      for (const auto& violation : record_violations(v)) report(violation);
    }
  }

  // After a restart: protected (or flat) and the records complete, polled up
  // to the grace and the margin.
  void settle(const std::string& reached) {
    const double began = now_seconds();
    std::vector<kill::Violation> records;
    std::optional<std::string> missing;
    while (true) {
      if (child_died()) start_child();
      const View v = look();
      missing = kill::missing_protection(v.book, v.held, !ladder() || ladder_plan(root_).need_stop);
      records = record_violations(v);
      if (!missing && records.empty()) break;
      if (now_seconds() - began > o_.grace + o_.margin) break;
      sleep_for(0.2);
    }
    when_ = fmt::format("{:.1f} s after the restart that followed a kill at '{}'", now_seconds() - began, reached);
    if (missing) report("every position of ours protected within the grace", *missing);
    for (const auto& violation : records) report(violation);
    check_all(when_, false);
  }

  void report(const kill::Violation& v) { report(v.invariant, v.evidence); }

  void report(const std::string& invariant, const std::string& evidence) {
    const std::string key = invariant + "|" + evidence;
    if (!seen_.insert(key).second) return;
    violations_.push_back({invariant, evidence});
    std::printf("FAIL %s/%s kill %d (seed %llu), %s\n  invariant: %s\n  evidence: %s\n", o_.engine.c_str(),
                o_.venue.c_str(), kill_no_, o_.seed, when_.c_str(), invariant.c_str(), evidence.c_str());
    const auto requests = venue_->order_requests(journal_shown_);
    journal_shown_ = venue_->journal_size();
    if (!requests.empty()) {
      std::printf("  the engine's order requests since the last failure shown (%zu):\n", requests.size());
      const std::size_t from = requests.size() > 12 ? requests.size() - 12 : 0;
      for (std::size_t i = from; i < requests.size(); ++i) std::printf("    %s\n", requests[i].c_str());
    }
    std::fflush(stdout);
  }

  std::string last_mode() const {
    const std::string log = read_text(root_.parent_path() / fmt::format("child-{:03d}.log", starts_));
    auto at = log.rfind("engine mode ");
    if (at == std::string::npos) at = log.rfind("kill-child: ", log.size() > 1 ? log.size() - 2 : 0);
    return at == std::string::npos ? "unknown" : log.substr(at, log.find('\n', at) - at);
  }

  void summary() {
    std::string moments;
    for (const auto& [moment, count] : kills_at_) moments += fmt::format(" {}={}", moment, count);
    const View v = look();
    int entries = 0;
    for (const kill::Order& o : v.book.orders) entries += o.ours && o.role == "entry" && o.status == "filled";
    if (entries == 0) {
      when_ = "over the whole run";
      report("the engine trades", "no entry of ours filled in " + std::to_string(o_.kills) +
                                      " kills; the engine's last mode: " + last_mode());
    }
    std::map<std::string, int> by_invariant;
    for (const auto& violation : violations_) ++by_invariant[violation.invariant];
    std::string broken;
    for (const auto& [invariant, count] : by_invariant) broken += fmt::format("; {} x{}", invariant, count);
    std::printf("kill %s/%s: %d kills (seed %llu), %d filled entries of ours, %d manual positions; kills at:%s; %s%s\n",
                o_.engine.c_str(), o_.venue.c_str(), o_.kills, o_.seed, entries, manual_positions_, moments.c_str(),
                violations_.empty() ? "all invariants held" : fmt::format("{} failures", violations_.size()).c_str(),
                broken.c_str());
    std::fflush(stdout);
  }

  Options o_;
  std::mt19937_64 random_;
  fs::path root_;
  std::unique_ptr<qv::testing::ExchangeWindowSetup> setup_;
  std::unique_ptr<kill::Venue> venue_;
  std::string start_price_, price_, user_quantity_;
  std::string manual_open_;
  bool manual_wanted_ = false;
  double manual_until_ = 0;
  int manual_positions_ = 0;
  pid_t child_ = -1;
  int starts_ = 0;
  double started_at_ = 0;
  std::size_t ai_at_start_ = 0;
  double next_move_at_ = 0;
  std::optional<double> unprotected_since_;
  int kill_no_ = 0;
  std::string when_;
  std::map<std::string, int> kills_at_;
  std::set<std::string> seen_;
  std::vector<kill::Violation> violations_;
  std::size_t journal_shown_ = 0;
};

int usage(const std::string& why) {
  std::fprintf(stderr,
               "%s\nusage: kill-harness --engine exchange-trader|exchange-ladder --venue binance|okx --child PATH\n"
               "                    [--kills N] [--seed S] [--work DIR] [--grace S] [--margin S]\n"
               "                    [--stage-timeout S] [--time-scale X] [--user-order on|off]\n"
               "                    [--manual-chance P]\n",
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
    } else if (name == "--time-scale") {
      o.time_scale = std::atof(value.c_str());
    } else if (name == "--user-order") {
      if (value != "on" && value != "off") return "--user-order is on or off";
      o.user_order = value == "on";
    } else if (name == "--manual-chance") {
      o.manual_chance = std::atof(value.c_str());
    } else {
      return "unknown option " + name;
    }
  }
  if (o.engine != "exchange-trader" && o.engine != "exchange-ladder") return "--engine is exchange-trader or exchange-ladder";
  if (o.venue != "binance" && o.venue != "okx") return "--venue is binance or okx";
  if (o.child.empty() || !fs::is_regular_file(o.child)) return "--child names the kill-child program";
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
  KillRun run(std::move(options));
  return run.run();
}
