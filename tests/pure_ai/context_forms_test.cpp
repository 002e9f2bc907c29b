// The kept context (bars as read, JSON only for the windows sent) gives the
// same bytes as the JSON context did. The digests were taken from the JSON
// context path on these fixtures before the kept form replaced it in the
// engine; the second fixture's bars carry the broker time keys and delta
// extras, the third has no quote (the context falls back to the m1 close).
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "foundation/bar_table.h"
#include "foundation/config.h"
#include "foundation/digest.h"
#include "foundation/json.h"
#include "pure_ai/context.h"
#include "pure_ai/pricing.h"
#include "pure_ai/profiles.h"
#include "support/market_fixtures.h"

namespace qv::pure_ai {
namespace {

namespace fd = foundation;

// seed, item -> SHA-256 of the item's Python-form JSON text.
const std::map<std::string, std::string>& golden() {
  static const std::map<std::string, std::string> digests = {
#include "context_forms_golden.inc"
  };
  return digests;
}

std::string digest(const Json& value) { return fd::sha256_hex(fd::to_json_text(value, fd::kPythonJson)); }

TEST(TraderContextForms, KeptContextGivesTheBytesOfTheJsonContext) {
  struct Case {
    std::uint64_t seed;
    long long offset;
    bool with_delta;
    bool quote;
  };
  const Case cases[] = {{2026, 0, false, true}, {7, 7200, true, true}, {11, 0, false, false}};
  std::size_t checked = 0, zones_found = 0;
  for (const auto& c : cases) {
    qv::testing::MarketFixtureOptions o;
    o.seed = c.seed;
    o.counts = qv::testing::kDefaultWindows;
    o.broker_offset_seconds = c.offset;
    o.with_delta = c.with_delta;
    auto market = venues::MarketSnapshot::from_json(qv::testing::make_market_snapshot(o));
    if (c.quote) {
      market.bid = market.m1.back().close;
      market.ask = market.bid + 0.2;
    } else {
      market.bid = 0;
      market.ask = 0;
    }
    market.quote_age_seconds = 1.0;
    const double now = static_cast<double>(market.m1.back().time) + 30;
    const std::string seed = std::to_string(c.seed);
    auto expect = [&](const std::string& item, const Json& value) {
      SCOPED_TRACE(seed + " " + item);
      const auto it = golden().find(seed + " " + item);
      ASSERT_NE(it, golden().end());
      EXPECT_EQ(digest(value), it->second);
      ++checked;
    };
    const bool plain_bars = c.offset == 0 && !c.with_delta;
    const MarketContext kept = make_market_context(market);
    const Json context = kept.to_json();
    expect("context", context);
    EXPECT_EQ(context, market_context(market));
    struct P {
      const char* key;
      const char* symbol;
    };
    for (P p : {P{"scalp", "XAUUSD"}, P{"short", "XAUUSD"}, P{"swing", "XAUUSD"}, P{"position", "XAUUSD"},
                P{"short", "BTCUSDT"}}) {
      fd::Config cfg;
      cfg.pure_ai_timeframe_profile = p.key;
      cfg.trading_symbol = p.symbol;
      cfg.pure_ai_sizing_mode = "auto";
      const Json profile = timeframe_profile(cfg);
      Json frames = Json::object();
      const auto feed = market_for_delta(market, profile);
      for (const char* tf : {"m1", "m5", "m15", "h1", "h4", "d1"}) {
        Json bars = Json::array();
        double sign = 1;
        int i = 0;
        for (const auto& b : feed.bars(tf)) {
          sign = -sign;
          ++i;
          bars.push_back(Json{{"mt5_bar_time", b.time},
                              {"external_delta", sign * (b.volume + 3) * (i % 13 == 0 ? 9 : 1)},
                              {"delta_ratio", 0.01 * (i % 7)}});
        }
        frames[tf] = Json{{"requested_mt5_bars", feed.bars(tf).size()}, {"aligned_bars", bars.size()}, {"bars", bars}};
      }
      const Json delta = Json{{"source", "Binance Futures XAUUSDT"}, {"symbol", "XAUUSDT"}, {"timeframes", frames}};
      venues::SymbolRules rules;
      rules.tick_size = 0.01;
      rules.point = 0.01;
      rules.volume_min = 0.01;
      rules.volume_max = 100;
      rules.volume_step = 0.01;
      rules.calculated_tick_loss = 1.0;
      const std::string name = std::string(p.key) + "/" + p.symbol + "/";
      // Both forms of the context give the same views and zones.
      // The kept views send plain bars as bar tables; bars with other keys stay objects.
      const Json forecast = forecast_context(kept, profile);
      EXPECT_EQ(fd::with_bar_lists(forecast), forecast_context(context, profile));
      expect(name + "forecast", forecast);
      const Json decision = decision_context(kept, profile);
      EXPECT_EQ(fd::with_bar_lists(decision), decision_context(context, profile));
      expect(name + "decision", decision);
      for (const Json* v : {&forecast, &decision}) {
        EXPECT_EQ(fd::is_bar_table((*v)["timeframes"]["m5"]), plain_bars);
        EXPECT_EQ(fd::to_json_text(*v, fd::kFileJson), fd::to_json_text(fd::with_bar_lists(*v), fd::kFileJson));
      }
      const Json zones = significant_order_flow_zones(kept, delta, now);
      EXPECT_EQ(zones, significant_order_flow_zones(context, delta, now));
      expect(name + "zones", zones);
      zones_found += zones.size();
      // The floor view carries all the distance floors read.
      const Json sizing = _position_sizing_context(cfg, kept.floor_view(), rules, {fd::Decimal(10000), "USD"}, profile, {});
      EXPECT_EQ(sizing, _position_sizing_context(cfg, context, rules, {fd::Decimal(10000), "USD"}, profile, {}));
      expect(name + "sizing", sizing);
      expect(name + "delta", compact_delta(delta, profile));
    }
  }
  EXPECT_EQ(checked, golden().size());
  EXPECT_GT(zones_found, 0u);  // the zone comparison had zones to compare
}

}  // namespace
}  // namespace qv::pure_ai
