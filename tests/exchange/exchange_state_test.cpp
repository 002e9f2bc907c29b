/*
 * Checks how the exchange runtime is turned into JSON and restored from it, and when a price alert
 * fires or expires. Restoring works on an existing runtime and returns a list of refused entries,
 * empty when all went well. Three outcomes are kept apart: a good value is taken over, a present
 * but unusable value resets its field to the default, and an absent key leaves the field as it
 * was.
 */
#include "exchange/exchange_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::exchange {
namespace {

TEST(ExchangeRuntimeFile, WritesTheFifteenKeysInOrderThenTheBrakeAndReadsThemBack) {
  ExchangeRuntime runtime;
  runtime.state.enabled = true;
  runtime.state.mode = mode::SAFETY_WAIT;
  runtime.state.message = "安全暂停";
  runtime.state.next_analysis_at = 1773115509.5;
  runtime.state.last_plan = Json{{"action", "PLAN_LONG"}};
  runtime.state.last_ai["ai1"] = Json{{"summary", "x"}};
  ExchangePendingEntry pending;
  pending.order_id = "8389765";
  pending.plan = Json{{"side", "LONG"}, {"entry_price", "3000.10"}};
  // The order id stands here as a number but in order_id as text. Both forms have to come back
  // unchanged, as do the decimal strings with their trailing zeros.
  pending.layers = Json::array({Json{{"entry", {{"orderId", 8389765}}}, {"quantity", "0.010"}}});
  pending.expires_at = 1773116000;
  pending.first_fill_seen = true;
  pending.filled_layers = 1;
  runtime.state.pending = pending;
  runtime.state.position_opened_at = 1773115000;
  runtime.state.safety_locked = true;
  runtime.state.price_alert = ExchangePriceAlert{100.0, "ABOVE", "突破", 1773119999};
  // The entry times and the filter key belong to the runtime itself and not to its state, yet they
  // are written into the same flat object.
  runtime.entry_times = {1773114000, 1773115000};
  runtime.last_filter_ai3_key = "id|ETHUSDT|2026-03-11T08:00:00+08:00";
  runtime.state.protection_brake = ProtectionBrake{"2026-03-10", 2, true, "HTTP 500"};

  const Json written = exchange_runtime_json(runtime);
  std::vector<std::string> keys;
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  // Fields that this test never sets, such as scalp_trigger, are written too, so the set of keys
  // does not depend on the content. The order is part of the check.
  EXPECT_THAT(keys, ::testing::ElementsAre("enabled", "mode", "message", "last_result_message",
                                           "next_analysis_at", "last_plan", "last_ai",
                                           "last_ai_times", "pending", "position_opened_at",
                                           "safety_locked", "price_alert", "scalp_trigger",
                                           "entry_times", "last_filter_ai3_key", "protection_brake"));

  ExchangeRuntime read;
  // Going through dump and parse sends the values through real text, as a stored file would, so a
  // number or string that changes on the way is noticed.
  EXPECT_TRUE(apply_exchange_runtime_json(Json::parse(written.dump()), read).empty());
  EXPECT_EQ(exchange_runtime_json(read), written);
  // ASSERT is needed because the next lines dereference the optional.
  ASSERT_TRUE(read.state.pending);
  EXPECT_EQ(read.state.pending->order_id, "8389765");
  EXPECT_EQ(read.state.pending->filled_layers, 1);
  EXPECT_TRUE(read.state.protection_brake.held);
  EXPECT_EQ(read.state.protection_brake.refusals, 2);
}

TEST(ExchangeRuntimeFile, ValuesOfTheWrongTypeFallBackToDefaults) {
  struct Case {
    const char* stored;
    const char* what;
  };
  // Each row holds one bad key, and nothing is converted: the text "true" and the number 1 are
  // both refused for a boolean. An incomplete pending object is refused whole instead of being
  // read in part.
  const Case cases[] = {
      {R"({"enabled": "true"})", "enabled"},
      {R"({"enabled": 1})", "enabled"},
      {R"({"next_analysis_at": "soon"})", "next_analysis_at"},
      {R"({"position_opened_at": "2026-03-10"})", "position_opened_at"},
      {R"({"safety_locked": "false"})", "safety_locked"},
      {R"({"mode": "LAUNCH"})", "mode"},
      {R"({"pending": {"order_id": "1"}})", "pending"},
      {R"({"pending": "yes"})", "pending"},
      {R"({"price_alert": {"price": 1, "direction": "SIDEWAYS", "expires_at": 5}})", "price_alert"},
      {R"({"last_ai": []})", "last_ai"},
      {R"({"protection_brake": "held"})", "protection_brake"},
  };
  for (const auto& c : cases) {
    ExchangeRuntime runtime;
    // Most fields get a non-default value first, so that merely ignoring the bad entry would fail.
    // The mode and last_ai are left at their defaults, so their rows show only that the bad value
    // does not get in.
    runtime.state.enabled = true;  // a refused value must not keep a stale one either
    runtime.state.safety_locked = true;
    runtime.state.next_analysis_at = 42;
    runtime.state.position_opened_at = 7;
    runtime.state.pending = ExchangePendingEntry{};
    runtime.state.price_alert = ExchangePriceAlert{1, "ABOVE", "", 9};
    runtime.state.protection_brake.held = true;
    const auto refused = apply_exchange_runtime_json(Json::parse(c.stored), runtime);
    EXPECT_EQ(refused.size(), 1u) << c.stored;
    const ExchangeState defaults;
    // Made a std::string so that the comparisons below compare the text; on plain char pointers ==
    // would compare addresses.
    const std::string what = c.what;
    const ExchangeState& st = runtime.state;
    // Looks only at the field named in the row. A row whose name has no branch ends in false, so a
    // new case can't pass without its own check.
    const bool at_default =
        what == "enabled"              ? !st.enabled
        : what == "safety_locked"      ? !st.safety_locked
        : what == "next_analysis_at"   ? st.next_analysis_at == 0.0
        : what == "position_opened_at" ? !st.position_opened_at
        : what == "mode"               ? st.mode == defaults.mode
        : what == "pending"            ? !st.pending
        : what == "price_alert"        ? !st.price_alert
        : what == "last_ai"            ? st.last_ai == Json::object()
        : what == "protection_brake"   ? !st.protection_brake.held
                                       : false;
    EXPECT_TRUE(at_default) << c.stored;
  }
}

TEST(ExchangeRuntimeFile, AbsentKeysLeaveFieldsAndANonObjectChangesNothing) {
  ExchangeRuntime runtime;
  runtime.state.message = "kept";
  runtime.entry_times = {1.0};
  EXPECT_TRUE(apply_exchange_runtime_json(Json{{"enabled", true}}, runtime).empty());
  EXPECT_TRUE(runtime.state.enabled);
  EXPECT_EQ(runtime.state.message, "kept");
  EXPECT_EQ(runtime.entry_times, std::vector<double>{1.0});
  // An array counts as one refusal for the whole document, and the fields set before it keep their
  // values.
  EXPECT_EQ(apply_exchange_runtime_json(Json::array(), runtime).size(), 1u);
  EXPECT_TRUE(runtime.state.enabled);
}

// The level itself counts as reached in both directions: at 100 both ABOVE and BELOW fire, while
// 99.99 is too low for ABOVE and 100.01 too high for BELOW.
TEST(ExchangePriceAlert, FiresAtTheLevelInItsDirection) {
  struct Case {
    const char* direction;
    double price, quote;
    bool reached;
  };
  const Case cases[] = {{"ABOVE", 100, 100, true},  {"ABOVE", 100, 99.99, false},
                        {"ABOVE", 100, 101, true},  {"BELOW", 100, 100, true},
                        {"BELOW", 100, 100.01, false}, {"BELOW", 100, 50, true}};
  for (const auto& c : cases) {
    ExchangePriceAlert alert{c.price, c.direction, "", 10};
    EXPECT_EQ(alert.reached(c.quote), c.reached) << c.direction << " " << c.quote;
  }
  // Expiry includes the exact moment, so an alert with expiry 10 is over at 10 but not at 9.5. The
  // extra parentheses keep the macro from splitting its argument at the commas inside the braces.
  EXPECT_TRUE((ExchangePriceAlert{1, "ABOVE", "", 10}).expired(10));
  EXPECT_FALSE((ExchangePriceAlert{1, "ABOVE", "", 10}).expired(9.5));
}

}  // namespace
}  // namespace qv::exchange
