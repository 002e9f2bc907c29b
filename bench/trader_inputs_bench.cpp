// The deterministic part of the trader's AI1 and AI2 inputs against the market
// summary of the same read. The context keeps the read's bars as they came and
// the views carry the profile's windows as bar tables, written straight into
// the sent and logged text. The inputs start from the summary (the context
// holds its features) and add bounded views, order flow, zones, readiness,
// sizing and memory; the target is on `ratio` of arg 0, the inputs against
// the summary alone. The AI calls themselves are not timed. Arg 1 also writes both
// inputs as the JSON text that is sent, for information.
#include <string>

#include <benchmark/benchmark.h>

#include "foundation/config.h"
#include "foundation/json.h"
#include "paired.h"
#include "pure_ai/context.h"
#include "pure_ai/memory.h"
#include "pure_ai/pricing.h"
#include "pure_ai/profiles.h"
#include "support/market_fixtures.h"
#include "venues/market_data.h"
#include "venues/market_features.h"

namespace {
using qv::Json;
namespace fd = qv::foundation;
namespace pa = qv::pure_ai;

struct Inputs {
  qv::venues::MarketSnapshot market;
  qv::venues::AccountState account;
  fd::Config config;
  Json profile, delta, last_ai1, last_plan;
  qv::venues::SymbolRules rules;
};

const Inputs& inputs() {
  static const Inputs in = [] {
    Inputs i;
    qv::testing::MarketFixtureOptions o;
    o.seed = 2026;
    o.counts = qv::testing::kDefaultWindows;
    i.market = qv::venues::MarketSnapshot::from_json(qv::testing::make_market_snapshot(o));
    i.market.bid = i.market.m1.back().close;
    i.market.ask = i.market.bid + 0.2;
    i.market.quote_age_seconds = 1.0;
    i.config.pure_ai_timeframe_profile = "short";
    i.config.pure_ai_sizing_mode = "auto";
    i.profile = pa::timeframe_profile(i.config);
    // The feed's answer as the analysis receives it: every bar of the feed windows aligned.
    Json frames = Json::object();
    const auto feed = pa::market_for_delta(i.market, i.profile);
    for (const char* tf : {"m1", "m5", "m15", "h1"}) {
      Json bars = Json::array();
      double sign = 1;
      for (const auto& b : feed.bars(tf)) {
        sign = -sign;
        bars.push_back(Json{{"mt5_bar_time", b.time}, {"external_delta", sign * (b.volume + 3)}, {"delta_ratio", 0.1}});
      }
      frames[tf] = Json{{"requested_mt5_bars", feed.bars(tf).size()}, {"aligned_bars", bars.size()}, {"bars", bars}};
    }
    i.delta = Json{{"source", "Binance Futures XAUUSDT"}, {"symbol", "XAUUSDT"}, {"timeframes", frames}};
    i.account.online = true;
    i.account.bridge_session = "s";
    i.account.balance = 10000;
    i.account.currency = "USD";
    i.rules.tick_size = 0.01;
    i.rules.point = 0.01;
    i.rules.volume_min = 0.01;
    i.rules.volume_max = 100;
    i.rules.volume_step = 0.01;
    i.rules.calculated_tick_loss = 1.0;
    i.last_ai1 = Json{{"summary", std::string(3000, 's')},
                      {"regime", "trend"},
                      {"market_map", {{"support", "2640"}, {"resistance", "2660"}}},
                      {"supporting_evidence", Json::array({"a", "b", "c", "d", "e", "f", "g", "h"})}};
    i.last_plan = Json{{"action", "NO_TRADE"},
                       {"reason", std::string(900, 'r')},
                       {"observation_plan", {{"hypothesis", "hold above 2640"}}}};
    return i;
  }();
  return in;
}

// What one cycle receives fresh and owns: the bridge's market read and the
// order-flow feed's answer. Copied from the fixture outside the timed sides.
struct Fresh {
  qv::venues::MarketSnapshot market;
  Json delta;
};

Json build(const Inputs& in, Fresh fresh, bool as_text) {
  const double now = static_cast<double>(in.market.m1.back().time);
  const pa::MarketContext context = pa::make_market_context(std::move(fresh.market));
  Json ai1 = Json::object();
  Json forecast = pa::forecast_context(context, in.profile);
  forecast["significant_order_flow_zones"] = pa::significant_order_flow_zones(context, fresh.delta, now);
  ai1["mt5_market"] = std::move(forecast);
  const std::string issue = pa::flow_issue(fresh.delta, in.profile);
  ai1["external_time_aligned_order_flow"] = pa::compact_delta(std::move(fresh.delta), in.profile);
  ai1["order_flow_issue"] = issue;
  ai1["mt5_execution_readiness"] = pa::execution_readiness(in.account, Json{{"positions", 0}, {"orders", 0}},
                                                           context.market, 0.0);
  ai1["previous_observation_to_verify"] = pa::observation_memory(in.last_plan);
  Json ai2 = Json::object();
  ai2["market"] = pa::decision_context(context, in.profile);
  ai2["ai1"] = pa::_compact_ai1_for_execution(in.last_ai1);
  ai2["position_sizing_context"] = pa::_position_sizing_context(in.config, context.floor_view(), in.rules,
                                                                {fd::Decimal(10000), "USD"}, in.profile, {});
  ai2["previous_ai2_decision_memory"] = pa::decision_memory(in.last_plan);
  Json both = Json::array();  // an initializer list would copy both inputs
  if (as_text) {
    both.push_back(fd::to_json_text(ai1, fd::kCompactJson));
    both.push_back(fd::to_json_text(ai2, fd::kCompactJson));
  } else {
    both.push_back(std::move(ai1));
    both.push_back(std::move(ai2));
  }
  return both;
}

void BM_TraderInputsVsSummary(benchmark::State& state) {
  const Inputs& in = inputs();
  const bool as_text = state.range(0) == 1;
  Fresh fresh;
  qv::bench::paired(
      state, [&] { benchmark::DoNotOptimize(build(in, std::move(fresh), as_text)); },
      [&] { benchmark::DoNotOptimize(qv::venues::summarize_market(in.market)); },
      [&] { fresh = Fresh{in.market, in.delta}; });
  if (!as_text) qv::bench::at_most(state, "ratio", 3.0);
  state.SetLabel(as_text ? "inputs as sent text" : "inputs as objects");
}
BENCHMARK(BM_TraderInputsVsSummary)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
