#pragma once
// The martingale controller over the real mailbox client (Mt5Bridge) and the
// fake MT5 bridge service, with the AI roles answered by the fake AI provider,
// on a manual clock (Wednesday 10:00 Beijing, trading all day).
//
// The service's mid price follows its slow wave (so the bars have a shape) until
// the fixture pins it at the start; from then on it is a step path the test
// moves with set_price(). The service fills LIMIT levels and closes positions at
// their stop or target on its own passes; settle() waits for two of them.
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/secret_store.h"
#include "martingale/ai_controller.h"
#include "martingale/ai_fixture.h"
#include "martingale/controller.h"
#include "martingale/controller_fixture.h"
#include "rules/martingale_ai_pending.h"
#include "support/fake_ai_provider.h"
#include "support/fake_mt5_service.h"
#include "support/recording_process_control.h"
#include "support/temp_dir.h"
#include "venues/bridge.h"
#include "venues/mt5_bridge.h"

namespace qv::martingale::test {

// The service's mid price: the wave before the first pinned time, then the last
// pinned value. Read by the service's threads, set by the test.
class ScriptedPrice {
 public:
  static double wave(double t) { return 2650.0 + 8.0 * std::sin(t / 900.0) + 3.0 * std::sin(t / 97.0); }
  double operator()(double t) const {
    std::lock_guard lock(mutex_);
    if (points_.empty() || t < points_.front().first) return wave(t);
    double mid = points_.front().second;
    for (const auto& [from, value] : points_) {
      if (from <= t) mid = value;
    }
    return mid;
  }
  void pin(double from, double mid) {
    std::lock_guard lock(mutex_);
    points_.emplace_back(from, mid);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<double, double>> points_;
};

class Mt5LadderTest : public ::testing::Test {
 public:
  static constexpr double kSpread = 0.20;

 protected:

  void SetUp() override {
    root = dir.path() / "root";
    terminal = dir.path() / "MT5" / "terminal64.exe";
    foundation::Config c = live_config(root, terminal);
    ai_pending_ladder(c);
    config = std::make_shared<foundation::SharedConfig>(c);

    // Pinned to the cent at the start, so the quote stays put until a test moves it.
    price->pin(clock.now(), std::round(ScriptedPrice::wave(clock.now()) * 100) / 100);
    qv::testing::FakeMt5Options options;
    options.symbol = "XAUUSDc";
    options.spread = kSpread;
    options.price_path = [p = price](double t) { return (*p)(t); };
    service = std::make_unique<qv::testing::FakeMt5Service>(dir.path() / "mailbox", clock, options);
    bridge = std::make_shared<venues::Mt5Bridge>(dir.path() / "mailbox", clock);
    service->start();
    ASSERT_TRUE(service->sync());

    sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(2000);
    logger = std::make_shared<spdlog::logger>("mt5-ladder", sink);
    logger->set_level(spdlog::level::info);

    write_fake_provider(root / "private" / "provider.json", fake, protector);
    ai = fake_provider_ai(root / "private" / "provider.json", bridge, clock, protector);
  }

  // The controller's workers first, then the service they talk to.
  void TearDown() override {
    controller.reset();
    if (service) service->stop();
  }

  Controller& make(const std::string& runtime_mode = "martingale") {
    controller.reset();
    ControllerOptions options;
    options.config = config;
    options.logger = logger;
    options.bridge = bridge;
    options.process = process;
    options.clock = &clock;
    options.root = root;
    options.runtime_mode = runtime_mode;
    options.ai = ai;
    options.feed_hosts = {"http://127.0.0.1:1", "http://127.0.0.1:1"};
    controller = std::make_unique<Controller>(std::move(options));
    return *controller;
  }

  // The terminal runs and the scope is bound.
  Controller& live(const std::string& runtime_mode = "martingale") {
    process->start(terminal);
    Controller& c = make(runtime_mode);
    c.refresh();
    c.refresh();
    EXPECT_FALSE(c.scope_identity().empty());
    return c;
  }

  // A live controller with automation on, AI1's range reading in place and no tick run yet.
  Controller& ready(const char* ai1) {
    Controller& c = live();
    c.enable_smart();
    ai->set_last_ai1(Json::parse(ai1));
    return c;
  }

  void configure(const std::function<void(foundation::Config&)>& change) { config->update(change); }

  // Two full service passes after now.
  void settle() { ASSERT_TRUE(service->sync()); }
  void advance(double seconds) {
    clock.advance(seconds);
    settle();
  }
  // From now on the mid price is `mid` (bid = mid - spread / 2).
  void set_price(double mid) {
    price->pin(clock.now(), mid);
    settle();
  }
  double bid() const { return std::round((current_mid() - kSpread / 2) * 100) / 100; }
  double ask() const { return std::round((current_mid() + kSpread / 2) * 100) / 100; }
  double current_mid() const { return (*price)(clock.now()); }

  // A supervising tick: no analysis falls due in it.
  RuntimeState tick_without_analysis(Controller& c) {
    c.update_state([&](RuntimeState& s) { s.next_analysis_at = clock.now() + 3600; });
    return c.refresh();
  }
  // Waits (real time, at most 30 s) until the analysis and its submission have ended.
  bool wait_idle(Controller& c) {
    return wait_until([&] { return !c.state().analysis_busy; }, 30);
  }

  venues::MarketSnapshot market() {
    auto m = bridge->read_trade_market("XAUUSDc", 3.0);
    EXPECT_TRUE(m.has_value());
    return m ? *m : venues::MarketSnapshot{};
  }
  rules::SpacingPolicy policy_of(const venues::MarketSnapshot& m) const {
    return rules::adaptive_spacing_policy("XAUUSDc", m.to_json(), 0.01, 0.02);
  }

  // A ladder's prices on the service's current quote (see spaced_ladder).
  std::vector<double> ladder_prices(int n, const char* side = "LONG") {
    const auto m = market();
    return spaced_ladder(m, policy_of(m), n, side);
  }

  // One submission on the test's thread, as the analysis would start it.
  void submit(Controller& c, const Json& plan, const Decision& decision = Decision(kAllowEa, 30, "区间", 80)) {
    ai->set_last_ai2(plan);
    c._run_ai_pending_submission(market(), decision, std::nullopt, std::nullopt);
  }

  // The commands of one name the service read, in order.
  std::vector<Json> commands(const char* name) const {
    std::vector<Json> out;
    for (const auto& command : service->commands()) {
      if (command.value("command", "") == name) out.push_back(command);
    }
    return out;
  }
  std::vector<qv::testing::FakeMt5Service::BookEntry> ladder_orders() const {
    std::vector<qv::testing::FakeMt5Service::BookEntry> out;
    for (auto& o : service->orders()) {
      if (o.family == "ladder") out.push_back(o);
    }
    return out;
  }
  std::vector<qv::testing::FakeMt5Service::BookEntry> ladder_positions() const {
    std::vector<qv::testing::FakeMt5Service::BookEntry> out;
    for (auto& p : service->positions()) {
      if (p.family == "ladder") out.push_back(p);
    }
    return out;
  }
  // True when a logged line contains the text.
  bool logged(const std::string& text) const {
    for (const auto& line : sink->last_formatted()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  qv::testing::TempDir dir;
  std::filesystem::path root, terminal;
  foundation::ManualClock clock{beijing(2026, 3, 11, 10)};
  std::shared_ptr<ScriptedPrice> price = std::make_shared<ScriptedPrice>();
  std::shared_ptr<foundation::SharedConfig> config;
  std::unique_ptr<qv::testing::FakeMt5Service> service;
  std::shared_ptr<venues::Mt5Bridge> bridge;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<qv::testing::RecordingProcessControl> process =
      std::make_shared<qv::testing::RecordingProcessControl>();
  qv::testing::FakeAiProvider fake;
  foundation::SecretProtector protector{dir / "key", {"machine", "user", "/home/user", "host"}};
  std::shared_ptr<AiController> ai;
  std::unique_ptr<Controller> controller;
};

}  // namespace qv::martingale::test
