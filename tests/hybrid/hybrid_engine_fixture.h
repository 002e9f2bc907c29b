#pragma once
// The hybrid engine over an in-memory bridge, the two recording executors, the
// fake AI provider and a temporary data root, on a manual clock. The market is
// the recorded MT5 read of the rules' path test and the AI answers are the
// ones that carry it to a two-way ladder with a pullback add-on.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/provider_client.h"

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/json.h"
#include "foundation/secret_store.h"
#include "hybrid/hybrid_engine.h"
#include "hybrid/hybrid_prompts.h"
#include "support/fake_ai_provider.h"
#include "support/fake_ladder_bridge.h"
#include "support/fixtures.h"
#include "support/hybrid_executor_doubles.h"
#include "support/mode_answers.h"
#include "support/temp_dir.h"

namespace qv::hybrid::test {

// Thursday 2026-01-01 08:00 Beijing, 20 s after the newest bar of the recording.
inline constexpr double kNow = 1767225600.0;

inline Json level(const char* side, double price) { return testing::hybrid_level(side, price); }
inline Json range_ai1() { return testing::hybrid_range_ai1(); }
inline Json pullback_add_on() { return testing::hybrid_pullback_add_on(); }
inline Json ladder_ai2() { return testing::hybrid_ladder_ai2(); }

// Whether a system prompt is the one of a role.
inline bool is_role(std::string_view prompt, std::string_view marker) {
  return prompt.find(marker) != std::string_view::npos;
}

inline Json allow_ai3(double size_factor = 0.8, double max_loss = 15) {
  return testing::hybrid_allow_ai3(size_factor, max_loss);
}

class HybridEngineFixture : public ::testing::Test {
 protected:
  HybridEngineFixture() {
    clock.set(kNow);
    foundation::Config c;
    c.provider_config = dir / "private" / "provider.json";
    c.trading_symbol = "XAUUSD";
    config = std::make_shared<foundation::SharedConfig>(c);
    save_provider("key-1");
    bridge->set_state(hybrid_account());
    market_json = testing::read_fixture("hybrid/fixtures/mt5_xauusd.snapshot.json");
    bridge->set_market(venues::MarketSnapshot::from_json(market_json));
  }

  void save_provider(const std::string& key) {
    foundation::save_secret_json(config->snapshot()->provider_config,
                                 Json{{"provider", {{"base_url", fake.base_url()}, {"model", "hy-model"},
                                                    {"api_key", key}, {"api_format", "openai_chat"}}}},
                                 protector);
  }

  // An online account whose views carry the hybrid ownership report.
  static venues::AccountState hybrid_account(long long long_orders = 0, long long short_orders = 0) {
    venues::AccountState a = testing::FakeLadderBridge::account();
    a.balance = 10000.0;
    a.equity = 10000.0;
    for (const char* side : {"long", "short"}) {
      const std::string s(side);
      for (const char* key : {"_positions", "_orders", "_profit", "_volume", "_weighted_open_price"})
        a.martingale_ai.raw["hybrid_" + s + key] = 0;
    }
    a.martingale_ai.raw["hybrid_long_orders"] = long_orders;
    a.martingale_ai.raw["hybrid_short_orders"] = short_orders;
    a.pure_ai.raw = Json{{"positions", 0}, {"orders", 0}, {"hybrid", {{"positions", 0}, {"orders", 0}}}};
    return a;
  }

  void answer(const Json& ai1, const Json& ai2, const Json& ai3) {
    fake.clear_prompt_answers();
    fake.answer_for_prompt(std::string(HYBRID_AI1_MARKER), ai1.dump());
    fake.answer_for_prompt(std::string(HYBRID_AI2_MARKER), ai2.dump());
    fake.answer_for_prompt(std::string(HYBRID_AI3_MARKER), ai3.dump());
  }

  HybridEngine& build(bool executors = true) {
    HybridEngineOptions o;
    o.config = config;
    o.bridge = bridge;
    o.root = dir.path();
    o.clock = &clock;
    o.protector = &protector;
    o.provider_env.clock = &clock;
    o.event_options.base_url = "http://127.0.0.1:1";  // the calendar stays unavailable
    o.event_options.timeout_seconds = 1;
    // The real provider call, after a hook that lets a test act while a role
    // is being asked (switch the engine off, move the clock, change the bridge).
    o.requester = [this](const Json& provider, std::string_view prompt, const Json& content, double timeout,
                         bool display_only) {
      requested_timeouts.push_back(timeout);
      requested_providers.push_back(provider);
      if (before_request) before_request(prompt);
      foundation::ProviderEnv env;
      env.clock = &clock;
      return foundation::request_json(provider, prompt, content, timeout, display_only, false, env);
    };
    o.logger = logger;
    if (executors) {
      o.martingale_executor = martingale;
      o.trader_executor = trader;
    }
    engine = std::make_unique<HybridEngine>(o);
    return *engine;
  }

  // Requests the fake provider saw for one role, by its marker.
  std::vector<testing::RecordedRequest> requests_for(std::string_view marker) const {
    std::vector<testing::RecordedRequest> out;
    for (auto& r : fake.requests())
      if (r.system_prompt.find(marker) != std::string::npos) out.push_back(r);
    return out;
  }
  static Json user_content(const testing::RecordedRequest& request) {
    for (const auto& m : request.body["messages"])
      if (m["role"] == "user") return Json::parse(m["content"].get<std::string>());
    return Json();
  }

  std::filesystem::path role_log(const std::string& role, const std::string& cycle_id) const {
    return engine->scope()->log_root() / role / (cycle_id + ".json");
  }

  void set_config(const std::function<void(foundation::Config&)>& fn) { config->update(fn); }

  testing::TempDir dir;
  foundation::ManualClock clock;
  testing::FakeAiProvider fake;
  foundation::SecretProtector protector{dir / "key", {"machine", "user", "/home/user", "host"}};
  std::shared_ptr<foundation::SharedConfig> config;
  std::shared_ptr<testing::FakeLadderBridge> bridge = std::make_shared<testing::FakeLadderBridge>();
  std::shared_ptr<testing::CallJournal> journal = std::make_shared<testing::CallJournal>();
  std::shared_ptr<testing::RecordingMartingaleExecutor> martingale =
      std::make_shared<testing::RecordingMartingaleExecutor>(journal);
  std::shared_ptr<testing::RecordingTraderExecutor> trader = std::make_shared<testing::RecordingTraderExecutor>(journal);
  Json market_json;
  std::function<void(std::string_view prompt)> before_request;
  std::vector<double> requested_timeouts;
  std::vector<Json> requested_providers;
  std::shared_ptr<spdlog::logger> logger;  // none: the engine stays silent
  std::unique_ptr<HybridEngine> engine;
};

}  // namespace qv::hybrid::test
