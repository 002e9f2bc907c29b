#pragma once
// Martingale AI roles answered by the fake AI provider, with the calendar
// unavailable: the pieces any fixture builds them from, the controller fixture
// that has them on its bridge and clock, and the AI-pending ladder fixture.
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/secret_store.h"
#include "martingale/ai_controller.h"
#include "martingale/controller_fixture.h"
#include "rules/martingale_ai_pending.h"
#include "support/fake_ai_provider.h"
#include "support/market_fixtures.h"
#include "venues/market_data.h"

namespace qv::martingale::test {

// The provider file naming the fake provider for every AI role.
inline void write_fake_provider(const std::filesystem::path& file, const qv::testing::FakeAiProvider& fake,
                                const foundation::SecretProtector& protector) {
  foundation::save_secret_json(file,
                               Json{{"provider",
                                     {{"base_url", fake.base_url()},
                                      {"model", "mg"},
                                      {"api_key", "k"},
                                      {"api_format", "openai_chat"}}}},
                               protector);
}

// The martingale AI roles over that file, on this bridge and clock, with the
// calendar unavailable.
inline std::shared_ptr<AiController> fake_provider_ai(const std::filesystem::path& file,
                                                      std::shared_ptr<venues::LadderBridge> bridge,
                                                      foundation::Clock& clock,
                                                      const foundation::SecretProtector& protector) {
  AiControllerOptions o;
  o.provider_config = file;
  o.bridge = std::move(bridge);
  o.clock = &clock;
  o.protector = &protector;
  o.provider_env.clock = &clock;
  o.event_options.base_url = "http://127.0.0.1:1";
  o.event_options.timeout_seconds = 1;
  return std::make_shared<AiController>(o);
}

class MartingaleAiTest : public ControllerTest {
 protected:
  void write_provider() { write_fake_provider(root / "private" / "provider.json", fake, protector); }
  // Writes the provider file and builds `ai` over it.
  void build_ai() {
    write_provider();
    ai = fake_provider_ai(root / "private" / "provider.json", bridge, clock, protector);
  }

  // Automation on and `plan` the active AI-pending ladder; no analysis falls due.
  void supervise(Controller& c, const Json& plan) {
    c.enable_smart();
    c.update_state([&](RuntimeState& s) {
      s.martingale_plan = plan;
      s.mode = mode::kAiPendingActive;
      s.next_analysis_at = clock.now() + 1e7;
    });
  }
  // A live controller supervising `plan`.
  Controller& running(const Json& plan) {
    Controller& c = live();
    supervise(c, plan);
    return c;
  }

  // A fresh XAUUSDc market as the broker publishes it.
  static venues::MarketSnapshot broker_market() {
    qv::testing::MarketFixtureOptions options;
    options.symbol = "XAUUSDc";
    Json snapshot = qv::testing::make_market_snapshot(options);
    snapshot["source"] = "MT5 Broker";
    auto m = venues::MarketSnapshot::from_json(snapshot);
    m.latest_bar_age_seconds = 5;
    m.quote_age_seconds = 1;
    return m;
  }
  // The same on a 0.01 price and volume grid, 0.10 spread.
  static venues::MarketSnapshot ladder_market() {
    auto m = broker_market();
    m.bid = std::round(m.m1.back().close * 100) / 100;
    m.ask = m.bid + 0.10;
    m.symbol_rules.tick_size = 0.01;
    m.symbol_rules.point = 0.01;
    m.symbol_rules.volume_min = 0.01;
    m.symbol_rules.volume_step = 0.01;
    m.symbol_rules.volume_max = 100.0;
    m.symbol_rules.tick_value = 1.0;
    m.symbol_rules.stops_level_points = 0;
    return m;
  }

  qv::testing::FakeAiProvider fake;
  foundation::SecretProtector protector{dir / "key", {"machine", "user", "/home/user", "host"}};
};

// The AI-pending ladder on the in-memory bridge: the ladder sizing, the AI
// roles over the fake provider, and the broker quote with its spacing policy.
class AiPendingLadderTest : public MartingaleAiTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    configure(ai_pending_ladder);
    build_ai();
    quote = ladder_market();
    bridge->set_market(quote);
    policy = rules::adaptive_spacing_policy("XAUUSDc", quote.to_json(), 0.01, 0.02);
  }
  // The controller's workers use the provider and its keys: they go first.
  void TearDown() override { controller.reset(); }

  // A new data root with the provider and the quote in place.
  void fresh() {
    fresh_root();
    write_provider();
    bridge->set_market(quote);
  }

  std::vector<double> long_prices(int n) const { return spaced_ladder(quote, policy, n); }

  // A kill while a placement sends its levels: `place` runs with the state
  // file copied as it stood after the second order, then the controller ends.
  // Gives the copy (empty when no second order went out), its plan and the
  // orders sent.
  struct CutPlacement {
    std::string at_kill;
    Json on_record;
    std::vector<venues::MartingalePlaceArgs> sent;
  };
  CutPlacement cut_after_the_second_order(Controller& c, const std::function<void()>& place) {
    CutPlacement cut;
    bridge->copy_file_after_orders(c.state_path().string(), 2, &cut.at_kill);
    place();
    bridge->after_place({});
    controller.reset();
    cut.sent = bridge->placed_orders();
    if (!cut.at_kill.empty()) cut.on_record = foundation::parse_json(cut.at_kill)["martingale_plan"];
    return cut;
  }
  // Every level sent stands on the record's LONG side, in order.
  static void expect_levels_on_record(CutPlacement cut) {
    const Json& levels = cut.on_record["sides"]["LONG"]["levels"];
    ASSERT_EQ(levels.size(), cut.sent.size());
    for (std::size_t i = 0; i < cut.sent.size(); ++i) {
      EXPECT_DOUBLE_EQ(levels[i]["price"].get<double>(), cut.sent[i].price);
      EXPECT_DOUBLE_EQ(levels[i]["volume"].get<double>(), cut.sent[i].volume);
    }
  }

  venues::MarketSnapshot quote;
  rules::SpacingPolicy policy;
};

}  // namespace qv::martingale::test
