#include "kill/kill_mt5.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "foundation/clock.h"
#include "foundation/json.h"
#include "foundation/process_control.h"
#include "foundation/secret_store.h"
#include "martingale/prompts.h"
#include "pure_ai/prompts.h"
#include "rules/martingale_ai_pending.h"
#include "support/fake_ai_provider.h"
#include "support/mode_answers.h"
#include "support/temp_dir.h"
#include "venues/market_data.h"

namespace qv::testing::kill {

namespace fs = std::filesystem;

double Mt5Price::wave(double t) {
  return 2650.0 + 8.0 * std::sin(t / 900.0) + 3.0 * std::sin(t / 97.0);
}

double Mt5Price::operator()(double t) const { return t < since_.load() ? wave(t) : mid_.load(); }

void Mt5Price::pin(double since, double mid) {
  mid_.store(mid);
  since_.store(since);
}

namespace {

constexpr double kSpread = 0.20;

std::string price_text(double price) { return fmt::format("{:.2f}", price); }

std::string buy_sell(const std::string& side) { return side == "LONG" ? "BUY" : "SELL"; }

class Mt5Venue : public Venue {
 public:
  Mt5Venue(FakeMt5Service& service, std::shared_ptr<Mt5Price> price, bool ladder)
      : service_(service),
        price_(std::move(price)),
        ladder_(ladder),
        family_(ladder ? "ladder" : "trader") {}

  Book read() const override {
    Book book;
    long long seq = 0;
    for (const auto& placed : service_.all_orders()) book.orders.push_back(order_of(placed, ++seq));
    for (const auto& deal : service_.deals()) add_deal(book, deal, ++seq);
    for (const auto& p : service_.positions()) {
      book.position += (p.side == "LONG" ? 1.0 : -1.0) * p.volume;
      if (p.family != "manual") add_protection(book, p, ++seq);
    }
    for (const Json& command : service_.commands()) {
      const std::string name = command.value("command", "");
      const bool hybrid = command.value("strategy_origin", "") == "hybrid";
      const bool own =
          name.rfind(ladder_ ? "martingale_ai_" : "pure_ai_", 0) == 0 || name == "close_all";
      if (!own || hybrid)
        book.untagged_requests.push_back("a command under another strategy's tag: " +
                                         line(command));
    }
    return book;
  }

  void set_price(const std::string& price) override { price_->set(std::atof(price.c_str())); }

  std::string user_order(const std::string& side, const std::string& quantity,
                         const std::string& price) override {
    const std::string mt5_side = side == "BUY" ? "LONG" : "SHORT";
    const double volume = std::atof(quantity.c_str());
    const long long ticket =
        price.empty()
            ? service_.add_manual_position(mt5_side, volume, price_->mid())
            : service_.add_manual_order(mt5_side, "LIMIT", std::atof(price.c_str()), volume);
    const std::string id = std::to_string(ticket);
    user_ids_.insert(id);
    return id;
  }

  bool user_cancel(const std::string& id) override {
    if (!service_.remove_manual(std::atoll(id.c_str()))) return false;
    user_cancelled_.insert(id);
    return true;
  }

  bool user_close(const std::string& id, const std::string& side,
                  const std::string& quantity) override {
    (void)side;
    (void)quantity;
    return service_.remove_manual(std::atoll(id.c_str()));
  }

  // Past the spread: a buy limit fills on the ask, a long's exits trigger on the bid.
  std::string past(const std::string& price, bool up) const override {
    return price_text(std::atof(price.c_str()) + (up ? 0.5 : -0.5));
  }

  std::size_t journal_size() const override { return service_.commands().size(); }

  std::vector<std::string> order_requests(std::size_t from) const override {
    std::vector<std::string> out;
    const auto commands = service_.commands();
    for (std::size_t i = from; i < commands.size(); ++i) out.push_back(line(commands[i]));
    return out;
  }

 private:
  // A command as evidence: its name and arguments, without the mailbox's bookkeeping.
  static std::string line(const Json& command) {
    Json shown = command;
    for (const char* key : {"id", "created_at", "bridge_session", "expires_at"}) shown.erase(key);
    const std::string name = shown.value("command", "?");
    shown.erase("command");
    return name + " " + foundation::to_json_text(shown, foundation::kCompactJson);
  }

  std::string tag_of(const std::string& family, bool hybrid) const {
    if (family == "manual") return "";
    return hybrid ? "hybrid-" + family : family == family_ ? "qv-" + family : family;
  }

  Order order_of(const FakeMt5Service::PlacedOrder& placed, long long seq) const {
    const auto& e = placed.order;
    Order o;
    o.id = std::to_string(e.ticket);
    o.ours = e.family != "manual";
    o.client_id = tag_of(e.family, e.hybrid);
    o.role = "entry";
    o.side = buy_sell(e.side);
    o.price = price_text(e.price);
    o.quantity = e.volume;
    o.status = placed.status == "open" || placed.status == "filled" ? placed.status : "canceled";
    o.canceled_by_user = placed.canceled_by == "user" && user_cancelled_.count(o.id) > 0;
    o.placed_seq = seq;
    if (ladder_) {
      o.level_key = level_key(o.side, o.price);
    } else {
      o.plan_key = "trade";
      o.record_key = o.id;
    }
    return o;
  }

  // A position's opening deal fills its order; its closing deal fills the
  // stop, the target or a close of the position's owner.
  void add_deal(Book& book, const FakeMt5Service::Deal& deal, long long seq) const {
    const double sign = deal.side == "LONG" ? 1.0 : -1.0;
    const std::string ticket = std::to_string(deal.ticket);
    if (deal.entry) {
      book.fills.push_back({ticket, sign * deal.volume, price_text(deal.price)});
      return;
    }
    Order out;
    out.id = "x" + ticket;
    out.ours = deal.family != "manual";
    out.client_id = tag_of(deal.family, deal.hybrid);
    out.role = deal.reason == "SL" ? "stop" : deal.reason == "TP" ? "target" : "close";
    out.side = buy_sell(deal.side == "LONG" ? "SHORT" : "LONG");
    out.price = price_text(deal.price);
    out.quantity = deal.volume;
    out.status = "filled";
    out.placed_seq = seq;
    book.orders.push_back(out);
    book.fills.push_back({out.id, -sign * deal.volume, out.price});
    if (deal.family == "manual" && deal.reason != "USER") {
      book.user_requests.push_back(
          fmt::format("the user's manual {} position {} ({:g}) was closed by {}", deal.side, ticket,
                      deal.volume, deal.reason));
    }
  }

  // An open position's stop and target, as the orders that close it.
  static void add_protection(Book& book, const FakeMt5Service::BookEntry& p, long long seq) {
    const std::string ticket = std::to_string(p.ticket);
    for (const auto& [role, price] : {std::pair{"stop", p.sl}, std::pair{"target", p.tp}}) {
      if (price <= 0) continue;
      Order o;
      o.id = std::string(role == std::string("stop") ? "sl" : "tp") + ticket;
      o.ours = true;
      o.client_id = "qv-" + p.family;
      o.role = role;
      o.side = buy_sell(p.side == "LONG" ? "SHORT" : "LONG");
      o.price = price_text(price);
      o.quantity = p.volume;
      o.status = "open";
      o.placed_seq = seq;
      book.orders.push_back(o);
    }
  }

  FakeMt5Service& service_;
  std::shared_ptr<Mt5Price> price_;
  bool ladder_;
  std::string family_;
};

// The AI roles' standing answers around a quote: the trader's protected long
// market entry, the ladder's levels below the bid.
std::vector<std::pair<std::string, std::string>> answers_around(double mid, const Json& market) {
  namespace pa = qv::pure_ai;
  namespace mg = qv::martingale;
  const auto text = [](const Json& value) {
    return foundation::to_json_text(value, foundation::kCompactJson);
  };
  venues::MarketSnapshot m;
  m.symbol = "XAUUSD";
  m.bid = std::round((mid - kSpread / 2) * 100) / 100;
  m.ask = std::round((mid + kSpread / 2) * 100) / 100;
  const auto policy = rules::adaptive_spacing_policy(
      "XAUUSD", market.is_object() ? market : m.to_json(), 0.01, 0.0);
  const std::string ladder = text(ai2_plan(spaced_ladder(m, policy, 5, "LONG"), "LONG"));
  const auto s = [](std::string_view marker) { return std::string(marker); };
  return {
      {s(pa::AI1_ROLE_MARKER), text(trader_ai1_reading())},
      {s(pa::AI2_ROLE_MARKER), text(trader_market_long(std::round(mid * 100) / 100))},
      {s(pa::AI4_ROLE_MARKER),
       R"({"action": "HOLD", "confidence": 80, "next_review_minutes": 1, "reason": "结构完好"})"},
      {s(pa::AI4_PENDING_ROLE_MARKER),
       R"({"action": "KEEP_PENDING", "confidence": 90, "reason": "结构仍在"})"},
      {s(pa::AI3_ROLLING_ROLE_MARKER),
       R"({"summary": "复盘", "calibration_direction": "neutral"})"},
      {s(pa::AI3_DAILY_ROLE_MARKER), R"({"grade": "B", "calibration_topics": []})"},
      {s(mg::MARKET_ROLE_MARKER), kLadderAi1Range},
      {s(mg::CONTROL_ROLE_MARKER), ladder},
      {s(mg::PENDING_PLAN_ROLE_MARKER), ladder},
      {s(mg::SIDE_REPLENISH_ROLE_MARKER), ladder},
      {s(mg::PENDING_REVIEW_ROLE_MARKER), R"({"action": "KEEP_PENDING"})"},
      {s(mg::POSITION_PROTECTION_ROLE_MARKER), R"({"action": "HOLD", "reason": "结构完好"})"},
      {s(mg::CLOSING_ROLE_MARKER), R"({"recovery_to_minus_60_probability": "high"})"},
      {s(mg::ROLLING_REVIEW_ROLE_MARKER), R"({"calibration_direction": "neutral"})"},
      {s(mg::END_OF_DAY_ROLE_MARKER), R"({"overall_grade": "B", "calibration_topics": []})"},
  };
}

class Mt5World : public World {
 public:
  explicit Mt5World(bool ladder) : ladder_(ladder) {}
  ~Mt5World() override {
    if (!terminal_.empty()) process_.stop(terminal_);
    if (service_) service_->stop();
  }

  bool prepare(const fs::path& root) override {
    root_ = root;
    write_settings();
    price_->pin(foundation::system_clock().now(), start_);
    FakeMt5Options options;
    options.spread = kSpread;
    options.poll_interval_seconds = 0.01;
    options.price_path = [price = price_](double t) { return (*price)(t); };
    service_ = std::make_unique<FakeMt5Service>(
        root / "appdata/MetaQuotes/Terminal/Common/Files/PelloravineBridge",
        foundation::system_clock(), options);
    service_->start();
    if (!service_->sync()) {
      std::fprintf(stderr, "the fake MT5 bridge service did not start\n");
      return false;
    }
    venue_ = mt5_venue(*service_, price_, ladder_);
    market_moved(start_price());
    // The user opens the terminal; the engine may close and reopen it itself.
    process_.start(terminal_);
    return true;
  }

  std::vector<std::string> child_args() const override { return {}; }
  Venue& venue() override { return *venue_; }
  std::size_t ai_requests() const override { return ai_.request_count(); }
  std::string start_price() const override { return price_text(start_); }
  std::string user_quantity() const override { return "0.05"; }
  // No hand actions on MT5: its positions stand apart.
  std::string quantity_text(double quantity) const override { return fmt::format("{:.2f}", quantity); }
  std::string far_price(const std::string& side) const override {
    return price_text(side == "BUY" ? start_ - 200 : start_ + 200);
  }
  void market_moved(const std::string& price) override {
    Json market;
    try {
      market = foundation::read_json_file(
          root_ / "appdata/MetaQuotes/Terminal/Common/Files/PelloravineBridge/market.json");
    } catch (const std::exception&) {
      market = Json();  // caught mid-write: the policy reads the quote alone
    }
    ai_.set_prompt_answers(answers_around(std::atof(price.c_str()), market));
  }
  std::string ladder_state_mark() const override { return "/martingale_ai/"; }
  double half_tick() const override { return 0.005; }

 private:
  // A user of an MT5 terminal without time limits who lets the engine trade as
  // often as its settings allow; a stand-in terminal program.
  void write_settings() {
    start_ = std::round(Mt5Price::wave(foundation::system_clock().now()) * 100) / 100;
    terminal_ = root_ / "mt5/terminal";
    write_text(
        terminal_,
        "#!/bin/sh\n# A stand-in MT5 terminal: a process whose command line names this file.\n"
        "while :; do sleep 1; done\n");
    ::chmod(terminal_.c_str(), 0755);
    fs::create_directories(root_ / "mt5data/MQL5");
    fs::create_directories(root_ / "mt5data/config");
    const Json config = {{"trading_symbol", "XAUUSD"},
                         {"account_currency", "USD"},
                         {"mt5_executable", terminal_.string()},
                         {"mt5_data_dir", (root_ / "mt5data").string()},
                         {"time_constraints_enabled", false},
                         {"weekend_filter_enabled", false},
                         {"trading_start_hour_beijing", 0},
                         {"trading_end_hour_beijing", 24},
                         {"dry_run", false},
                         {"curve_refresh_seconds", 0},
                         {"pure_ai_trade_frequency", "every_analysis"},
                         {"pure_ai_minimum_entry_interval_minutes", 0},
                         {"pure_ai_multi_position_enabled", false},
                         {"martingale_execution_mode", "ai_pending"},
                         {"martingale_ai_trade_frequency", "continuous"},
                         {"martingale_ai_direction_mode", "one_way"},
                         {"high_drawdown_safe_exit", 1000.0},
                         {"max_single_position_volume_safe_exit", 10.0}};
    write_text(root_ / "config.json", foundation::to_json_text(config));
    write_text(root_ / "private/onboarding.json", R"({"completed": true, "guide_version": 6})");
    write_text(root_ / "data/active_mode.json",
               foundation::to_json_text(Json{{"active_mode", ladder_ ? "martingale" : "pure_ai"}}));
    // The MT5 engines unseal with the user's own protector (the harness gives
    // itself and the child a configuration folder of the run's own).
    foundation::save_secret_json(root_ / "private/provider.json",
                                 Json{{"provider",
                                       {{"base_url", ai_.base_url()},
                                        {"model", "m"},
                                        {"api_key", "k"},
                                        {"api_format", "openai_chat"}}}});
  }

  bool ladder_;
  fs::path root_, terminal_;
  double start_ = 0;
  std::shared_ptr<Mt5Price> price_ = std::make_shared<Mt5Price>();
  FakeAiProvider ai_;
  std::unique_ptr<FakeMt5Service> service_;
  std::unique_ptr<Venue> venue_;
  foundation::PosixProcessControl process_;
};

}  // namespace

std::unique_ptr<Venue> mt5_venue(FakeMt5Service& service, std::shared_ptr<Mt5Price> price,
                                 bool ladder) {
  return std::make_unique<Mt5Venue>(service, std::move(price), ladder);
}

std::unique_ptr<World> mt5_world(const std::string& engine) {
  return std::make_unique<Mt5World>(engine == "mt5-ladder");
}

}  // namespace qv::testing::kill
