#pragma once
// The engine fixture with a fake AI provider behind the settings' provider file,
// a fixed quote and helpers to seed the engine's stored state and an open trade.
#include <filesystem>
#include <string>
#include <vector>

#include "pure_ai/engine_fixture.h"
#include "support/fake_ai_provider.h"

namespace qv::pure_ai::test {

class SupervisionTest : public EngineTest {
 public:
  SupervisionTest();

  // Binds the fake account's scope, writes runtime.json there and builds the
  // engine again so that it loads it.
  // A fresh fake service, bridge client and quote at 2650; the engine is dropped.
  void new_case();
  void seed(const Json& runtime, const std::string& scope_mode = "");
  // Closed lifecycle records of the bound scope, in file order.
  std::vector<Json> closed_records();
  // Orders-log events of the bound scope named `event`.
  std::vector<Json> order_events(const std::string& event);
  // Requests the fake provider saw whose system prompt holds `marker`.
  std::size_t ai_calls(std::string_view marker) const;
  // The own view of the current account.
  Json own_view();
  void set_mid(double mid);
  // Moves the clock and lets the fake service publish at the new time.
  void advance(double seconds);

  testing::FakeAiProvider ai_;
};

// A waiting LONG LIMIT entry at 2640 (stop 2630, target 2670) due for review at `review_at`.
Json pending_record(double now, double review_at, double expires_at, const Json& guard = nullptr);
// The band 2645..2700 as a stored pending guard.
Json band_2645_2700();

}  // namespace qv::pure_ai::test
