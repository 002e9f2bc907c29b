/*
 * Pins the rules for guarding a pending order and for accepting a review's action on an open
 * position. Raw plan JSON goes through normalize_pending_guard, which refuses it or yields a
 * guard; the guard's JSON form is then what pending_guard_trigger tests against a price. Review
 * JSON goes through validate_ai4, which throws, returns the action in upper case, or turns an
 * unproven one into HOLD. The progress record from position_target_progress feeds the two
 * functions that shorten the review schedule. Tables hold the boundary values, and two seeded
 * random tests check that bands never narrow and accepted stops never loosen.
 */
#include "rules/pending_guard.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "foundation/numbers.h"
#include "foundation/values.h"

namespace qv::rules {
namespace {

using foundation::KeyError;
using foundation::PlanValidationError;
using foundation::ValueError;

Decimal d(const char* text) { return Decimal::from_string(text); }
double py_two(double x) { return foundation::py_round(x, 2); }

// Builds a plan that is accepted at price 100 and entry 99.5, so each test changes just the part
// it is about. The padded lower_reason shows trimming, the missing upper_reason shows the fallback
// text, and failure_signals is a bare string that must come back as a list of one.
Json pending_plan(const Json& below = 99, const Json& above = 101) {
  return Json{
      {"entry_type", "LIMIT"},
      {"pending_expected_path",
       {{"summary", "回踩支撑后反弹"},
        {"stages", {"回踩", "企稳"}},
        {"failure_signals", "跌破支撑"}}},
      {"pre_entry_confirmation_state", "CONFIRMED"},
      {"pending_invalidation",
       {{"cancel_if_below", below}, {"cancel_if_above", above}, {"lower_reason", "  支撑失守 "}}}};
}

// Returns the refusal text, or an empty string when the plan is accepted. Only PlanValidationError
// is caught, so an error of another kind escapes and fails the test instead of passing as a
// refusal.
std::string guard_refusal(const Json& raw, const char* current = "100", const char* entry = "99.5",
                          const char* distance = "0", bool repair = false) {
  try {
    normalize_pending_guard(raw, d(current), d(entry), d(distance), repair);
  } catch (const PlanValidationError& e) {
    return e.what();
  }
  return "";
}

TEST(PendingGuardValidation, RefusalsInOrder) {
  struct Case {
    const char* name;
    Json raw;
    const char* current;
    const char* entry;
    const char* distance;
    std::string text;
  };
  // Replaces one top-level key and leaves the rest of the accepted plan in place. The
  // entry_confirmation_state case therefore still carries CONFIRMED under the usual key, and a
  // PENDING beside it does not block the order.
  auto with = [](const char* key, const Json& value) {
    Json raw = pending_plan();
    raw[key] = value;
    return raw;
  };
  auto band = [](const Json& below, const Json& above) { return pending_plan(below, above); };
  const std::string unresolved =
      "pre-entry confirmation is unresolved; use WAIT_FOR_LOCAL_CONFIRMATION before placing the "
      "pending order";
  // The state not_required does not satisfy a STOP_MARKET entry, which needs a confirmed one. Both
  // values are in lower case to show that case does not matter.
  Json stop_market = with("pre_entry_confirmation_state", "not_required");
  stop_market["entry_type"] = "stop_market";
  Json path_state = pending_plan();
  // The top-level state has to go, so that the one inside the path is the only state left to read.
  path_state.erase("pre_entry_confirmation_state");
  path_state["pending_expected_path"]["pre_entry_confirmation_state"] = "unconfirmed";
  const Case cases[] = {
      {"no path", with("pending_expected_path", nullptr), "100", "99.5", "0",
       "pending order requires pending_expected_path"},
      {"path is a list", with("pending_expected_path", Json::array({"a"})), "100", "99.5", "0",
       "pending order requires pending_expected_path"},
      {"blank summary", with("pending_expected_path", {{"summary", "  "}, {"stages", "x"}}), "100",
       "99.5", "0", "pending_expected_path requires summary and stages"},
      {"only blank stages",
       with("pending_expected_path", {{"summary", "s"}, {"stages", {" ", ""}}}), "100", "99.5", "0",
       "pending_expected_path requires summary and stages"},
      {"observe first, any case", with("pre_entry_confirmation_state", " observe_first "), "100",
       "99.5", "0", unresolved},
      {"state from the path", path_state, "100", "99.5", "0", unresolved},
      {"entry_confirmation_state", with("entry_confirmation_state", "PENDING"), "100", "99.5", "0",
       ""},
      {"breakout without acceptance", stop_market, "100", "99.5", "0",
       "breakout STOP_MARKET requires confirmed pre-entry acceptance"},
      {"no band", with("pending_invalidation", "99-101"), "100", "99.5", "0",
       "pending order requires pending_invalidation"},
      {"text line", band("low", 101), "100", "99.5", "0",
       "pending_invalidation requires numeric cancel_if_below/cancel_if_above"},
      {"boolean line", band(true, 101), "100", "99.5", "0",
       "pending_invalidation requires numeric cancel_if_below/cancel_if_above"},
      {"missing line", band(nullptr, 101), "100", "99.5", "0",
       "pending_invalidation requires numeric cancel_if_below/cancel_if_above"},
      {"infinite line", band(99, "inf"), "100", "99.5", "0",
       "pending invalidation requires finite lower < upper"},
      {"inverted band", band(101, 99), "100", "99.5", "0",
       "pending invalidation requires finite lower < upper"},
      {"equal lines", band(100, "100.0"), "100", "99.5", "0",
       "pending invalidation requires finite lower < upper"},
      {"price on a line", pending_plan(), "101", "99.5", "0",
       "current price must start inside pending invalidation band"},
      {"entry outside", pending_plan(), "100", "98", "0",
       "entry price must remain inside pending invalidation band"},
      {"inside the noise", pending_plan(), "100", "99.5", "1.5",
       "pending invalidation boundary is inside normal spread/volatility noise"},
      {"exactly the distance", pending_plan(), "100", "99.5", "1", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(guard_refusal(c.raw, c.current, c.entry, c.distance), c.text) << c.name;
  }
}

TEST(PendingGuardValidation, StoredRecord) {
  // Lines given as text are stored as plain decimals: 99.00 keeps its zeros, and 1.01e2 is written
  // out as 101.
  Json raw = pending_plan(" 99.00 ", "1.01e2");
  // Blanks are dropped before the list is cut to six. Cutting first would spend a place on the
  // empty item and end at "5", while the expected list ends at "6".
  raw["pending_expected_path"]["stages"] = Json::array({"1", " 2 ", "", "3", "4", "5", "6", "7"});
  // This list is cut at five, so "f" is lost, and the number 1 is stored as text.
  raw["pending_expected_path"]["required_confirmations"] =
      Json::array({1, "b", "c", "d", "e", "f"});
  raw["pre_entry_confirmation_state"] = "already_confirmed";
  const Json guard = normalize_pending_guard(raw, d("100"), d("99.5")).to_json();
  EXPECT_EQ(guard["expected_path"]["stages"], Json::array({"1", "2", "3", "4", "5", "6"}));
  EXPECT_EQ(guard["expected_path"]["required_confirmations"],
            Json::array({"1", "b", "c", "d", "e"}));
  EXPECT_EQ(guard["expected_path"]["failure_signals"], Json::array({"跌破支撑"}));
  EXPECT_EQ(guard["expected_path"]["pre_entry_confirmation_state"], "CONFIRMED");
  EXPECT_EQ(guard["cancel_if_below"], "99.00");
  EXPECT_EQ(guard["cancel_if_above"], "101");
  EXPECT_EQ(guard["lower_reason"], "支撑失守");
  EXPECT_EQ(guard["upper_reason"], "");
  EXPECT_EQ(guard["boundary_adjusted_for_noise"], false);
  EXPECT_EQ(guard["minimum_boundary_distance"], "0");

  // A plain-text path is the summary and the only stage; no state is a legacy plan.
  Json text_path = pending_plan();
  text_path["pending_expected_path"] = " 先回踩再突破 ";
  // Without this the plan's own CONFIRMED would be found and the fallback state would never show.
  text_path.erase("pre_entry_confirmation_state");
  const Json path =
      normalize_pending_guard(text_path, d("100"), d("99.5")).to_json()["expected_path"];
  EXPECT_EQ(path["summary"], "先回踩再突破");
  EXPECT_EQ(path["stages"], Json::array({"先回踩再突破"}));
  EXPECT_EQ(path["pre_entry_confirmation_state"], "LEGACY_UNSPECIFIED");
  // A negative minimum distance counts as none.
  EXPECT_EQ(normalize_pending_guard(pending_plan(), d("100"), d("99.5"), d("-3"))
                .minimum_boundary_distance,
            Decimal());
}

TEST(PendingGuardValidation, RepairWidensOnlyWhenAsked) {
  // The gap from 100 to either line is 1, less than the required 2, so repair moves both. The new
  // lower line is the entry 99.5 less 2, which is 97.5, and the upper is the price 100 plus 2,
  // which is 102. Starting from the outer one of price and entry keeps both clear of the lines.
  const PendingGuard guard =
      normalize_pending_guard(pending_plan(), d("100"), d("99.5"), d("2"), true);
  EXPECT_EQ(guard.cancel_if_below.to_string(), "97.5");
  EXPECT_EQ(guard.cancel_if_above.to_string(), "102");
  EXPECT_TRUE(guard.boundary_adjusted_for_noise);
  EXPECT_EQ(guard_refusal(pending_plan(), "100", "99.5", "2", false),
            "pending invalidation boundary is inside normal spread/volatility noise");
  // A wide band is left as it is.
  const PendingGuard wide =
      normalize_pending_guard(pending_plan(90, 110), d("100"), d("99.5"), d("2"), true);
  EXPECT_EQ(wide.cancel_if_below, d("90"));
  EXPECT_FALSE(wide.boundary_adjusted_for_noise);
  // A required lower line at or below zero is not used: the band stays inside the noise.
  EXPECT_EQ(guard_refusal(pending_plan("0.5", 3), "1", "1", "2", true),
            "pending invalidation boundary is inside normal spread/volatility noise");
}

// Whatever the random plan, an accepted guard must contain the band that was asked for, keep both
// lines the minimum distance from the price, and hold the entry strictly inside.
TEST(PendingGuardValidation, PropertyRepairNeverNarrows) {
  // A fixed seed gives the same plans on each run, so a failure can be repeated.
  std::mt19937 rng(20261221);
  // Cents from 1 to 40000 stand for prices from 0.01 to 400.00; dividing as Decimal keeps them
  // exact, which the inequalities below depend on.
  std::uniform_int_distribution<int> cents(1, 40000);
  int accepted = 0;
  for (int i = 0; i < 2000; ++i) {
    int a = cents(rng), b = cents(rng), c = cents(rng), e = cents(rng);
    const int lower = std::min(a, b), upper = std::max(a, b);
    const auto text = [](int v) { return (Decimal(v) / Decimal(100)).to_string(); };
    const Json raw = pending_plan(text(lower), text(upper));
    const Decimal current = Decimal(c) / Decimal(100);
    const Decimal entry = Decimal(e) / Decimal(100);
    // The remainder limits the distance to 0.00 through 4.99, small beside the price range, so
    // that a fair share of plans can be accepted.
    const Decimal distance = Decimal(cents(rng) % 500) / Decimal(100);
    // Many random plans break a rule, for instance with the price outside the band. Such a refusal
    // is a valid outcome and is skipped; only accepted guards are checked.
    try {
      const PendingGuard g = normalize_pending_guard(raw, current, entry, distance, true);
      ++accepted;
      ASSERT_LE(g.cancel_if_below, Decimal(lower) / Decimal(100));
      ASSERT_GE(g.cancel_if_above, Decimal(upper) / Decimal(100));
      ASSERT_GE(current - g.cancel_if_below, distance);
      ASSERT_GE(g.cancel_if_above - current, distance);
      ASSERT_LT(g.cancel_if_below, entry);
      ASSERT_GT(g.cancel_if_above, entry);
    } catch (const PlanValidationError&) {
    }
  }
  // Keeps the test from passing emptily if nearly all plans were refused.
  EXPECT_GT(accepted, 100);
}

TEST(PendingGuardTrigger, Lines) {
  // The trigger works on the guard's JSON form, the same shape that is stored, and not on the
  // struct.
  const Json guard = normalize_pending_guard(pending_plan(), d("100"), d("99.5")).to_json();
  // Touching a line is enough: the price 99 equals the lower line and triggers.
  const auto below = pending_guard_trigger(guard, d("99"));
  ASSERT_TRUE(below);
  EXPECT_EQ(*below, (Json{{"boundary", "BELOW"},
                          {"threshold", "99"},
                          {"current_price", "99"},
                          {"reason", "支撑失守"}}));
  const auto above = pending_guard_trigger(guard, d("101.5"));
  ASSERT_TRUE(above);
  EXPECT_EQ((*above)["boundary"], "ABOVE");
  // The plan gave no upper reason, so a fixed text takes its place; an empty lower reason gets its
  // own one further down.
  EXPECT_EQ((*above)["reason"], "AI2预期结构上限已失效");
  EXPECT_FALSE(pending_guard_trigger(guard, d("100.99")));
  Json broken = guard;
  broken["cancel_if_above"] = "n/a";
  EXPECT_FALSE(pending_guard_trigger(broken, d("50")));
  EXPECT_FALSE(pending_guard_trigger(Json(), d("50")));
  broken = guard;
  broken["lower_reason"] = "";
  EXPECT_EQ((*pending_guard_trigger(broken, d("1")))["reason"], "AI2预期结构下限已失效");
}

// The floor is the largest of several terms, and the cases let one term lead at a time. Three
// times the spread gives 0.5 * 3 = 1.50, five percent of the ATR gives 10 * 0.05 = 0.50, and eight
// ticks give 0.5 * 8 = 4.0.
TEST(PendingGuardNoiseFloor, LargestTerm) {
  struct Case {
    const char* name;
    Json market;
    const char* profile;
    const char* floor;
  };
  // Each timeframe has a different ATR, so the result shows which one a profile used: five percent
  // of them is 0.5, 2, 5 and 15. The last is text to show that numeric strings are read too.
  const Json features = {{"m1", {{"atr14", 10}}},
                         {"m5", {{"atr14", 40}}},
                         {"m15", {{"atr14", 100}}},
                         {"h1", {{"atr14", "300"}}}};
  // The tick size is taken from symbol_rules first, so 0.5 wins over the record's own 9, which
  // would give 72. A zero tick falls through to point, and rules that are not an object leave the
  // record's own value. With nothing readable the floor is 0, which asks for no distance.
  const Case cases[] = {
      {"spread", {{"bid", 2000.0}, {"ask", 2000.5}}, "scalp", "1.50"},
      {"scalp atr",
       {{"bid", 2000}, {"ask", 2000}, {"timeframe_features", features}},
       "SCALP",
       "0.50"},
      {"short atr", {{"timeframe_features", features}}, "short", "2.00"},
      {"swing atr", {{"timeframe_features", features}}, "swing", "5.00"},
      {"position atr", {{"timeframe_features", features}}, "position", "15.00"},
      {"other profile uses m5", {{"timeframe_features", features}}, "intraday", "2.00"},
      {"tick from rules",
       {{"symbol_rules", {{"tick_size", 0.5}}}, {"tick_size", 9}},
       "scalp",
       "4.0"},
      {"point when no tick",
       {{"symbol_rules", {{"tick_size", 0}, {"point", "0.25"}}}},
       "scalp",
       "2.00"},
      {"record's own tick", {{"symbol_rules", "?"}, {"tick_size", 1}}, "scalp", "8"},
      {"mid", {{"bid", 99999}, {"ask", 100001}}, "scalp", "6"},
      {"nothing readable",
       {{"bid", "x"}, {"timeframe_features", {{"m1", {{"atr14", "n/a"}}}}}},
       "scalp",
       "0"},
      // A one-sided quote is no quote: the ask alone is neither a spread nor a mid.
      {"bid missing", {{"ask", 2000.0}}, "scalp", "0"},
      {"bid zero",
       {{"bid", 0}, {"ask", 2000.0}, {"symbol_rules", {{"tick_size", 0.01}}}},
       "scalp",
       "0.08"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pending_guard_noise_floor(c.market, c.profile), d(c.floor)) << c.name;
  }
}

// Confidence may be a fraction, a percentage or text with a percent sign, all brought to one
// scale: 0.75 just meets the default threshold and 0.74 misses it. The last argument replaces that
// threshold, so 90 fails against 95.
TEST(PendingAi4Cancel, ActionAndConfidence) {
  EXPECT_FALSE(pending_ai4_requests_cancel({{"action", "CANCEL_PENDING"}, {"confidence", 0.74}}));
  EXPECT_TRUE(pending_ai4_requests_cancel({{"action", "CANCEL_PENDING"}, {"confidence", 0.75}}));
  EXPECT_TRUE(pending_ai4_requests_cancel({{"action", " cancel_pending "}, {"confidence", "80%"}}));
  EXPECT_FALSE(pending_ai4_requests_cancel({{"action", "CANCEL_PENDING"}, {"confidence", 90}}, 95));
  EXPECT_FALSE(pending_ai4_requests_cancel({{"confidence", 100}}));
  // The action is looked at first, so an unreadable confidence does no harm when no cancel is
  // asked for. With CANCEL_PENDING the same text throws, while a boolean confidence merely gives
  // false.
  EXPECT_FALSE(pending_ai4_requests_cancel({{"action", "KEEP_PENDING"}, {"confidence", "high"}}));
  EXPECT_FALSE(pending_ai4_requests_cancel(Json("CANCEL_PENDING")));
  EXPECT_FALSE(pending_ai4_requests_cancel({{"action", "CANCEL_PENDING"}, {"confidence", true}}));
  EXPECT_THROW(pending_ai4_requests_cancel({{"action", "CANCEL_PENDING"}, {"confidence", "high"}}),
               ValueError);
}

// A long position: entry 100, mark 106, stop 95, take 110.
Json ai4(const char* action, Json extra = Json::object()) {
  Json raw = {
      {"action", action}, {"confidence", 0.8}, {"reason", "理由"}, {"next_review_minutes", 10}};
  // Extra keys are written last, so they can override the defaults as well as add fields.
  for (auto& [key, value] : extra.items()) raw[key] = value;
  return raw;
}

// Runs the review with the entry fixed at 100 and returns the refusal text. An empty string means
// only that nothing was refused, which includes a move turned into HOLD; tests that care about the
// difference read the action from validate_ai4 itself.
std::string ai4_refusal(const Json& raw, const char* side = "LONG",
                        std::optional<Decimal> stop = d("95"),
                        std::optional<Decimal> take = d("110"), const char* mark = "106") {
  try {
    validate_ai4(raw, side, d("100"), d(mark), stop, take);
  } catch (const PlanValidationError& e) {
    return e.what();
  }
  return "";
}

TEST(ValidateAi4, StopMoves) {
  struct Case {
    const char* name;
    const char* side;
    Json new_stop;
    std::optional<Decimal> stop;
    const char* mark;
    std::string text;
  };
  // A new stop has to lie strictly between the current stop and the mark. For the long, 101 fits
  // between 95 and 106, while 95 and 106 themselves are refused. A missing long stop counts as 0,
  // so a new stop of 0 is no improvement; a short without a stop has no upper limit, so 500
  // passes.
  const Case cases[] = {
      {"long tighter", "LONG", 101, d("95"), "106", ""},
      {"long to the current stop", "LONG", 95, d("95"), "106", "long stop cannot move downward"},
      {"long looser", "LONG", "94.9", d("95"), "106", "long stop cannot move downward"},
      {"long at the mark", "LONG", 106, d("95"), "106",
       "long stop must remain below current mark price"},
      {"short tighter", "SHORT", 103, d("105"), "101", ""},
      {"short looser", "SHORT", 106, d("105"), "101", "short stop cannot move upward"},
      {"short at the mark", "SHORT", 101, d("105"), "101",
       "short stop must remain above current mark price"},
      // No stop yet (none, or 0): any stop on the protective side of the mark tightens.
      {"long without stop", "LONG", 50, std::nullopt, "106", ""},
      {"long with stop 0", "LONG", 50, d("0"), "106", ""},
      {"long without stop, zero stop", "LONG", 0, std::nullopt, "106",
       "long stop cannot move downward"},
      {"long without stop, above mark", "LONG", 107, std::nullopt, "106",
       "long stop must remain below current mark price"},
      {"short without stop", "SHORT", 500, std::nullopt, "101", ""},
      {"short with stop 0", "SHORT", 102, d("0"), "101", ""},
      {"short without stop, below mark", "SHORT", 100, std::nullopt, "101",
       "short stop must remain above current mark price"},
  };
  for (const Case& c : cases) {
    // The take profit of 90 is passed for both sides. For a long it lies below the mark, and the
    // move is still accepted, so a stop move is not measured against the target.
    EXPECT_EQ(ai4_refusal(ai4("MOVE_STOP", {{"new_stop_price", c.new_stop}}), c.side, c.stop,
                          d("90"), c.mark),
              c.text)
        << c.name;
  }
  // A missing price and an unreadable one raise different errors, and neither is quietly turned
  // into HOLD.
  EXPECT_THROW(validate_ai4(ai4("MOVE_STOP"), "LONG", d("100"), d("106"), d("95"), d("110")),
               KeyError);
  EXPECT_THROW(validate_ai4(ai4("MOVE_STOP", {{"new_stop_price", "soon"}}), "LONG", d("100"),
                            d("106"), d("95"), d("110")),
               ValueError);
}

TEST(ValidateAi4, ActionCodeAndReviewMinutes) {
  // The code is acted on as given: a lower-case accepted move must come back in upper case.
  const Json moved =
      validate_ai4(ai4(" move_stop ", {{"new_stop_price", 101}, {"next_review_minutes", 500}}),
                   "LONG", d("100"), d("106"), d("95"), d("110"));
  EXPECT_EQ(moved["action"], "MOVE_STOP");
  // The fraction 0.8 comes back as 80.0, on the percent scale.
  EXPECT_EQ(moved["confidence"], 80.0);
  // The requested 500 minutes are cut to the upper limit of 120.
  EXPECT_EQ(moved["next_review_minutes"], 120);
  EXPECT_EQ(moved["reason"], "理由");
  struct Case {
    Json minutes;
    int expected;
  };
  // Unreadable, null, boolean and zero values fall back to 5, while a negative number is raised to
  // 1. Numbers lose their fraction, so 7.9 gives 7, but text has to be a whole number: "12" is
  // read and "2.5" falls back to 5.
  for (const Case& c : {Case{"abc", 5}, Case{nullptr, 5}, Case{0, 5}, Case{7.9, 7}, Case{"12", 12},
                        Case{"2.5", 5}, Case{-4, 1}, Case{true, 5}}) {
    Json raw = ai4("hold");
    raw["next_review_minutes"] = c.minutes;
    const Json out = validate_ai4(raw, "LONG", d("100"), d("106"), d("95"), d("110"));
    EXPECT_EQ(out["action"], "HOLD");
    EXPECT_EQ(out["next_review_minutes"], c.expected) << c.minutes;
  }
  // An empty review is valid and means HOLD, with no need for a confidence.
  EXPECT_EQ(validate_ai4(Json::object(), "LONG", d("100"), d("106"), d("95"), d("110"))["action"],
            "HOLD");
  EXPECT_EQ(ai4_refusal(ai4("CLOSE_ALL")), "invalid AI4 action");
  // Confidence is read for HOLD as well, so bad text throws even though no change is asked for.
  EXPECT_THROW(validate_ai4(ai4("HOLD", {{"confidence", "sure"}}), "LONG", d("100"), d("106"),
                            d("95"), d("110")),
               ValueError);
}

// A market close needs a confirmed invalidation plus either urgency or adverse acceptance backed
// by two pieces of evidence. Anything less is turned into HOLD rather than refused, so the
// position keeps its protection.
TEST(ValidateAi4, MarketClose) {
  struct Case {
    const char* name;
    Json extra;
    bool allowed;
  };
  // Blank evidence does not count, so "a" and " " make one item and not two. Flags are read
  // strictly: the text "false" is not empty, but it must not pass as a confirmed invalidation.
  const Case cases[] = {
      {"invalidated with urgency",
       {{"original_thesis_status", "已失效"}, {"protective_urgency", "是"}},
       true},
      {"hard invalidation and adverse acceptance",
       {{"hard_invalidation_confirmed", true},
        {"adverse_acceptance_confirmed", "yes"},
        {"evidence", {"a", "b"}}},
       true},
      {"one evidence item, no urgency",
       {{"original_thesis_status", "Invalidated"},
        {"adverse_acceptance_confirmed", true},
        {"evidence", {"a", " "}}},
       false},
      {"urgency without invalidation",
       {{"protective_urgency", true}, {"original_thesis_status", "weakening"}},
       false},
      {"plain-true text is not strict truth",
       {{"hard_invalidation_confirmed", "false"}, {"protective_urgency", "on"}},
       false},
  };
  for (const Case& c : cases) {
    Json raw = ai4("MARKET_CLOSE", c.extra);
    raw["next_review_minutes"] = 30;
    const Json out = validate_ai4(raw, "LONG", d("100"), d("106"), d("95"), d("110"));
    EXPECT_EQ(out["action"], c.allowed ? "MARKET_CLOSE" : "HOLD") << c.name;
    if (!c.allowed) {
      // The explanation is put in front of the review's own reason, which is kept after the
      // semicolon. The requested 30 minutes also survive the change to HOLD.
      EXPECT_EQ(out["reason"],
                "MARKET_CLOSE缺少已确认结构失效与反向接受证据，保持保护并提前复核；理由")
          << c.name;
      EXPECT_EQ(out["next_review_minutes"], 30) << c.name;
    }
  }
}

TEST(ValidateAi4, TakeProfitMoves) {
  // These three fields are the proof needed to move a target further away. The evidence has to be
  // a text of some length, as the short one tried below is not enough.
  const Json proven = {{"structure_still_valid", true},
                       {"profit_lock_or_progress", "yes"},
                       {"new_target_evidence", "上方流动性池仍未被扫，结构保持"}};
  // The proof goes in first and the case's own keys last, so a case can take away one part of the
  // proof.
  auto with_target = [&](Json target, Json extra) {
    Json raw = ai4("MOVE_TAKE_PROFIT", proven);
    raw["new_take_profit_price"] = target;
    for (auto& [key, value] : extra.items()) raw[key] = value;
    return raw;
  };
  // Extension at 60 % progress with proof.
  EXPECT_EQ(
      validate_ai4(with_target(115, {}), "LONG", d("100"), d("106"), d("95"), d("110"))["action"],
      "MOVE_TAKE_PROFIT");
  // Extension below 50 % progress or without proof stays a HOLD.
  Json early = validate_ai4(with_target(115, {}), "LONG", d("100"), d("104"), d("95"), d("110"));
  // With the mark at 104 the progress is (104 - 100) / (110 - 100) = 40 percent, short of the 50
  // needed. The same request passes at 106, which is 60 percent.
  EXPECT_EQ(early["action"], "HOLD");
  EXPECT_EQ(early["reason"], "TP后移条件不足，保持原目标；理由");
  EXPECT_EQ(validate_ai4(with_target(115, {{"new_target_evidence", "短证据"}}), "LONG", d("100"),
                         d("106"), d("95"), d("110"))["action"],
            "HOLD");
  // The default confidence of 0.8 is enough for an extension, and 74 is not.
  EXPECT_EQ(validate_ai4(with_target(115, {{"confidence", 74}}), "LONG", d("100"), d("106"),
                         d("95"), d("110"))["action"],
            "HOLD");
  // Pulled in but still beyond the mark; at the mark it is refused.
  EXPECT_EQ(ai4_refusal(with_target(108, {})), "");
  EXPECT_EQ(ai4_refusal(with_target(106, {})),
            "long take profit must remain above current mark price");
  // For a short the target must be below the mark, so 99 against a mark of 98 is refused.
  EXPECT_EQ(ai4_refusal(with_target(99, {}), "SHORT", d("104"), d("90"), "98"),
            "short take profit must remain below current mark price");

  // Controlled-loss exit: long entry 100, mark 98, target moved to 99.
  const Json early_loss = {{"confidence", 79},
                           {"adverse_acceptance_confirmed", "yes"},
                           {"evidence", {"a", "b"}},
                           {"target_reach_probability", 40}};
  EXPECT_EQ(ai4_refusal(with_target(99, early_loss), "LONG", d("95"), d("110"), "98"), "");
  struct LossCase {
    const char* name;
    Json change;
    bool allowed;
  };
  // The last case takes the other route: a hard invalidation at confidence 80 is allowed although
  // the probability of 90 would block the first route.
  const LossCase loss_cases[] = {
      {"probability absent counts 100", {{"target_reach_probability", nullptr}}, false},
      {"probability above 45", {{"target_reach_probability", 46}}, false},
      {"probability unreadable", {{"target_reach_probability", "low"}}, false},
      {"one evidence item", {{"evidence", {"a"}}}, false},
      {"confidence 77", {{"confidence", 77}}, false},
      {"hard invalidation at 80",
       {{"confidence", 80},
        {"hard_invalidation_confirmed", true},
        {"target_reach_probability", 90}},
       true},
  };
  for (const LossCase& c : loss_cases) {
    Json raw = with_target(99, early_loss);
    for (auto& [key, value] : c.change.items()) {
      if (value.is_null()) {  // null here means: leave the key out
        raw.erase(key);
      } else {
        raw[key] = value;
      }
    }
    const Json out = validate_ai4(raw, "LONG", d("100"), d("98"), d("95"), d("110"));
    EXPECT_EQ(out["action"], c.allowed ? "MOVE_TAKE_PROFIT" : "HOLD") << c.name;
  }
  // An explicit null does not block the exit, unlike a missing key, which counts as 100. It needs
  // its own check because null in the table above means that the key is removed.
  Json null_probability = with_target(99, early_loss);
  null_probability["target_reach_probability"] = nullptr;
  EXPECT_EQ(validate_ai4(null_probability, "LONG", d("100"), d("98"), d("95"), d("110"))["action"],
            "MOVE_TAKE_PROFIT");
  // The proof for extending a target does not help on the losing side: at a mark of 98 the target
  // 99 is below the entry, so the loss rules decide and give their own reason.
  EXPECT_EQ(
      validate_ai4(with_target(99, {}), "LONG", d("100"), d("98"), d("95"), d("110"))["reason"],
      "受控亏损TP缺少已确认失效、反向接受或独立证据，保持原保护；理由");
  // Without a current target nothing is extended: a target beyond the mark stands.
  EXPECT_EQ(ai4_refusal(with_target(130, {{"structure_still_valid", false}}), "LONG", d("95"),
                        std::nullopt),
            "");
  // A current target of 0 counts as no target, so 130 is not an extension and passes even with the
  // structure marked invalid.
  EXPECT_EQ(
      ai4_refusal(with_target(130, {{"structure_still_valid", false}}), "LONG", d("95"), d("0")),
      "");
}

// Random reviews mix sides, prices, spellings and stop formats. Each MOVE_STOP that comes back
// must keep the stop on the protective side of the mark and tighter than the one before.
TEST(ValidateAi4, PropertyStopsNeverLoosenOrCross) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> price(50.0, 150.0);
  std::uniform_int_distribution<int> coin(0, 5);
  // There is one entry for each coin value from 0 to 5. Three of them are spellings of MOVE_STOP,
  // so that about half of the runs try a stop move.
  const char* actions[] = {"MOVE_STOP",    "move_stop",        "HOLD",
                           "MARKET_CLOSE", "MOVE_TAKE_PROFIT", "Move_Stop "};
  int moves = 0;
  for (int i = 0; i < 3000; ++i) {
    const bool is_long = coin(rng) % 2 == 0;
    const Decimal entry = Decimal::from_double(py_two(price(rng)));
    const Decimal mark = Decimal::from_double(py_two(price(rng)));
    std::optional<Decimal> stop;
    // A coin of 0 leaves the stop empty, which covers positions without one in about a sixth of
    // the runs.
    if (coin(rng) > 0) stop = Decimal::from_double(py_two(price(rng)));
    Json raw = {{"action", actions[coin(rng)]}, {"confidence", coin(rng) * 20}};
    // The stop comes as a number, as text with six decimals, as unreadable text, as zero, or as a
    // negative number. The default branch takes both 4 and 5, so negatives come up twice as often.
    switch (coin(rng)) {
      case 0:
        raw["new_stop_price"] = py_two(price(rng));
        break;
      case 1:
        raw["new_stop_price"] = std::to_string(py_two(price(rng)));
        break;
      case 2:
        raw["new_stop_price"] = "none";
        break;
      case 3:
        raw["new_stop_price"] = 0;
        break;
      default:
        raw["new_stop_price"] = -py_two(price(rng));
        break;
    }
    raw["new_take_profit_price"] = py_two(price(rng));
    // Refusals are expected and skipped. They arrive as PlanValidationError, so the ValueError
    // handler relies on that type deriving from ValueError.
    try {
      const Json out = validate_ai4(raw, is_long ? "LONG" : "SHORT", entry, mark, stop, d("100"));
      if (out["action"] != "MOVE_STOP") continue;
      ++moves;
      // The stop is read again from the request, so the checks do not depend on a price reported
      // by the function under test.
      const auto new_stop = Decimal::from_string(foundation::to_text(raw["new_stop_price"]));
      if (is_long) {
        ASSERT_LT(new_stop, mark);
        // A long without a stop is compared with zero, which also proves that no zero or negative
        // stop gets through.
        ASSERT_GT(new_stop, stop.value_or(Decimal()));
      } else {
        ASSERT_GT(new_stop, mark);
        // A short with no stop, or a stop of 0, has nothing to tighten against, so only the mark
        // limits it.
        if (stop && !stop->is_zero()) {
          ASSERT_LT(new_stop, *stop);
        }
      }
    } catch (const foundation::ValueError&) {
    } catch (const KeyError&) {
    }
  }
  // Without a minimum number of accepted moves, a function that refused everything would pass.
  EXPECT_GT(moves, 50);
}

TEST(PositionProgress, LongExample) {
  // The gain of 6 on a target distance of 10 is 60 percent, with 4 left to go. The mark is on the
  // winning side, so the progress towards the stop is 0 and not negative.
  const Json p = position_target_progress("LONG", d("100"), d("106"), d("110"), d("95"));
  EXPECT_EQ(p, (Json{{"favorable_progress_to_take_profit_pct", 60.0},
                     {"is_profitable", true},
                     {"near_take_profit", false},
                     {"remaining_distance_to_take_profit", "4"},
                     {"adverse_progress_to_stop_pct", 0.0},
                     {"near_structural_stop", false},
                     {"usage",
                      "Urgency context only; never close or modify protection without fresh "
                      "confirmed evidence."}}));
  // At 60 percent progress the requested 10 minutes drop to 2.
  EXPECT_EQ(cap_position_review_minutes(10, p, 30), 2);
  // The longest wait at this progress is 300 seconds. A review 301 seconds away is moved to now,
  // while one exactly 300 away keeps its time.
  EXPECT_EQ(expedite_position_review_at(1000 + 301, p, 1000), 1000);
  EXPECT_EQ(expedite_position_review_at(1000 + 300, p, 1000), 1300);
}

TEST(PositionProgress, ShortAndBounds) {
  // Short: entry 100, mark 103 against, stop 104: adverse 75 %.
  const Json adverse = position_target_progress("SHORT", d("100"), d("103"), d("90"), d("104"));
  EXPECT_EQ(adverse["adverse_progress_to_stop_pct"], 75.0);
  EXPECT_EQ(adverse["near_structural_stop"], true);
  EXPECT_EQ(adverse["is_profitable"], false);
  // Beyond twice the target distance the progress stays at 200 %.
  EXPECT_EQ(position_target_progress("SHORT", d("100"), d("70"),
                                     d("90"))["favorable_progress_to_take_profit_pct"],
            200.0);
  // A target on the wrong side and no stop measure 0.
  const Json none = position_target_progress("LONG", d("100"), d("90"), d("95"));
  // The target 95 is below a long entry of 100, so there is no distance to measure against, and
  // the result is 0 instead of a negative or misleading ratio.
  EXPECT_EQ(none["favorable_progress_to_take_profit_pct"], 0.0);
  EXPECT_EQ(none["adverse_progress_to_stop_pct"], 0.0);
  // Other sides are measured as short.
  EXPECT_EQ(position_target_progress("long", d("100"), d("95"),
                                     d("90"))["favorable_progress_to_take_profit_pct"],
            50.0);
  // A gain of 0.7 on a distance of 1 is 70 percent and counts as near, while the 60 percent in the
  // long example does not.
  EXPECT_EQ(position_target_progress("LONG", d("100"), d("100.7"), d("101"))["near_take_profit"],
            true);
}

TEST(ReviewCadence, MinutesAndWakeUp) {
  struct Case {
    double favorable;
    double adverse;
    int minutes;      // for a request of 10 with a cap of 30
    double max_wait;  // 0: unlimited
  };
  // Adverse progress is judged before favorable: 80/50 gives 3 minutes, although a favorable 70
  // alone gives 1. Both steps include their limit, so 30 is shortened to 3 minutes and 29.9 keeps
  // the requested 10.
  const Case cases[] = {
      {0, 70, 1, 60},   {80, 50, 3, 180},   {70, 0, 1, 180},
      {50, 10, 2, 300}, {30, 49.9, 3, 600}, {29.9, 0, 10, 0},
  };
  for (const Case& c : cases) {
    const Json p = {{"favorable_progress_to_take_profit_pct", c.favorable},
                    {"adverse_progress_to_stop_pct", c.adverse}};
    EXPECT_EQ(cap_position_review_minutes(10, p, 30), c.minutes) << c.favorable << "/" << c.adverse;
    const double now = 5000;
    if (c.max_wait > 0) {
      // A review past the longest wait is brought forward to now, not to the end of that wait. One
      // second decides between the two results.
      EXPECT_EQ(expedite_position_review_at(now + c.max_wait + 1, p, now), now);
      EXPECT_EQ(expedite_position_review_at(now + c.max_wait, p, now), now + c.max_wait);
    } else {
      EXPECT_EQ(expedite_position_review_at(now + 86400, p, now), now + 86400);
    }
    // A time of 0 is returned unchanged and is not treated as an overdue review.
    EXPECT_EQ(expedite_position_review_at(0, p, now), 0);
  }
  // Unreadable or missing progress counts as calm, so only the cap and the lower limit apply: 500
  // becomes 15 and -3 becomes 1.
  const Json calm = {{"favorable_progress_to_take_profit_pct", "n/a"}};
  EXPECT_EQ(cap_position_review_minutes(500, calm, 15), 15);
  EXPECT_EQ(cap_position_review_minutes(-3, calm, 15), 1);
  EXPECT_EQ(cap_position_review_minutes("x", calm, 60), 5);
  // The minimum of one minute wins even over a cap of 0, so the review interval does not become
  // zero.
  EXPECT_EQ(cap_position_review_minutes(2, Json(), 0), 1);
}

}  // namespace
}  // namespace qv::rules
