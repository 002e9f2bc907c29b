#include "kill/kill_world.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "foundation/json.h"
#include "kill/kill_mt5.h"
#include "support/exchange_window_fixture.h"
#include "support/temp_dir.h"

namespace qv::testing::kill {

namespace {

namespace fs = std::filesystem;

// The exchange engines over the window's fake Binance or OKX venue.
class ExchangeWorld : public World {
 public:
  ExchangeWorld(bool ladder, bool okx) : ladder_(ladder), okx_(okx) {}

  bool prepare(const fs::path& root) override {
    setup_ = std::make_unique<ExchangeWindowSetup>(root, okx_ ? kWindowOkx : kWindowBinance);
    setup_->prepare(5);
    const std::string account = setup_->store_account();
    if (ladder_) {
      setup_->write_martingale_config(account);
      setup_->set_mode("martingale");
      start_ = okx_ ? "50000.0" : "50000.00";
      if (setup_->binance) setup_->binance->set_price(symbol(), start_);
      if (setup_->okx) setup_->okx->set_price(symbol(), start_);
      if (!setup_->answer_ladder(4, 5)) {
        std::fprintf(stderr, "the fake venue gave no market for the ladder\n");
        return false;
      }
    } else {
      setup_->write_config(account);
      setup_->set_mode("pure_ai");
      start_ = setup_->venue.price;
    }
    // A user who lets the engines trade as often as their settings allow:
    // no shortest time between entries, the highest cadences, one trade at a time.
    Json config = foundation::read_json_file(root / "config.json");
    config["pure_ai_trade_frequency"] = "every_analysis";
    config["pure_ai_minimum_entry_interval_minutes"] = 0;
    config["pure_ai_multi_position_enabled"] = false;
    config["martingale_ai_trade_frequency"] = "continuous";
    write_text(root / "config.json", foundation::to_json_text(config));
    venue_ = setup_->binance ? binance_venue(*setup_->binance, symbol(), ladder_)
                             : okx_venue(*setup_->okx, symbol(), ladder_);
    return true;
  }

  std::vector<std::string> child_args() const override {
    std::vector<std::string> out;
    for (const std::string& url : setup_->base_urls()) {
      out.push_back("--venue-url");
      out.push_back(url);
    }
    return out;
  }
  Venue& venue() override { return *venue_; }
  std::size_t ai_requests() const override { return setup_->ai.request_count(); }
  std::string start_price() const override { return start_; }
  std::string user_quantity() const override { return okx_ ? "1" : (ladder_ ? "0.002" : "0.05"); }
  std::string far_price(const std::string& side) const override {
    // Beyond every target a ladder plan can hold: OKX's small contract puts
    // the target of one filled level near 150000, and a user's sell below it
    // would fill on the way there and net our long away.
    if (ladder_) return side == "BUY" ? "20000" : "900000";
    // A sell well above the market whatever the symbol's price (a fixed one
    // would cross a BTC market and fill at once).
    return side == "BUY" ? setup_->venue.far : fmt::format("{:g}", std::atof(setup_->venue.price) * 3);
  }
  std::string quantity_text(double quantity) const override {
    const double step = okx_ ? 0.01 : 0.001;
    const double steps = std::floor(quantity / step + 1e-6);
    if (steps < 1) return "";
    return okx_ ? fmt::format("{:.2f}", steps * step) : fmt::format("{:.3f}", steps * step);
  }
  std::string ladder_state_mark() const override { return "martingale_exchange"; }
  double half_tick() const override { return 0.05; }

 private:
  std::string symbol() const {
    return ladder_ ? setup_->venue.ladder_symbol : setup_->venue.symbol;
  }

  bool ladder_, okx_;
  std::unique_ptr<ExchangeWindowSetup> setup_;
  std::unique_ptr<Venue> venue_;
  std::string start_;
};

}  // namespace

bool known_combination(const std::string& engine, const std::string& venue) {
  if (engine == "exchange-trader" || engine == "exchange-ladder")
    return venue == "binance" || venue == "okx";
  return (engine == "mt5-trader" || engine == "mt5-ladder") && venue == "mt5";
}

std::unique_ptr<World> make_world(const std::string& engine, const std::string& venue) {
  if (!known_combination(engine, venue)) return nullptr;
  if (venue == "mt5") return mt5_world(engine);
  return std::make_unique<ExchangeWorld>(engine == "exchange-ladder", venue == "okx");
}

}  // namespace qv::testing::kill
