/*
 * Drives a trade lifecycle journal through its public calls on a temporary folder and a hand-moved
 * clock, then compares the returned records with the JSON files on disk. A trade goes from begin
 * to fills, samples and close; its record lives in one active file under data until close writes
 * it to logs/lifecycle. If a close comes before the 5 and 15 minute price movements are measured,
 * the trade joins a pending list that observe_price works off later. Most tests share one fixture,
 * whose journals use the same folders, so opening a second journal shows what a restart would
 * find. The remaining tests cover damaged files, failed writes, the readers' filtering and order,
 * and the codes that keep a record out of learning.
 */
#include "rules/trade_lifecycle.h"

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/atomic_file.h"
#include "foundation/clock.h"
#include "foundation/errors.h"
#include "support/temp_dir.h"
#include "support/json_keys.h"

namespace qv::rules {
namespace {

namespace fs = std::filesystem;

// Reads a time without an offset as Beijing time, so 10:00 becomes 02:00 UTC. The parse result is
// dereferenced unchecked, so pass only well-formed literals.
double beijing(const char* text) {
  return *foundation::parse_iso_time(text, foundation::kBeijingOffsetSeconds);
}

using qv::testing::keys_of;

// Supplies the folders, the clock and two ready-made trades. Journals are locals of the test
// bodies and so end before the clock and folders they were given.
class Lifecycle : public ::testing::Test {
 protected:
  // Must stay above data and logs: members are initialised in declaration order and both paths are
  // built from it.
  testing::TempDir dir;
  // Tests move this clock by hand, which is what makes exact results such as 300 elapsed seconds
  // possible.
  foundation::ManualClock clock{beijing("2026-01-07T10:00:00")};
  fs::path data = dir / "scope/data";
  fs::path logs = dir / "scope/logs";

  // Each call builds a new journal over the same two folders. A second call within a test
  // therefore sees only what the first journal had written to disk, as after a restart.
  std::unique_ptr<TradeLifecycleJournal> open() {
    return std::make_unique<TradeLifecycleJournal>(data, logs, clock);
  }

  // Several values are there to be converted or filtered: the side and entry type are lower case,
  // the balance is text, one ai2 quality is null, and extra carries a schema_version that collides
  // with the record's own. ai1 gives no first_leg_direction, just a forecast text, so its
  // direction has to be derived.
  static LifecycleBegin long_trade() {
    return {.venue = "mt5",
            .symbol = "XAUUSD",
            .profile = "short",
            .ai1 = {{"remaining_day_forecast", {{"direction", "先跌后涨"}}}},
            .ai2 = {{"first_leg_direction", "LONG"},
                    {"confidence", 82},
                    {"entry_location_quality", nullptr},
                    {"regime_alignment", "good"},
                    {"strategy_prototype", "pullback"},
                    {"trigger_confirmation", {{"state", "CONFIRMED"}}}},
            .decision_price = 2000.5,
            .planned_side = "long",
            .entry_type = "limit",
            .requested_entry = 2000.0,
            .stop_loss = 1990.0,
            .take_profit = 2020.0,
            .account_balance = "10000",
            .market_structure = {{"zones", Json::array({{{"low", 1995}, {"high", 1996}}})}},
            .strategy_origin = "hybrid",
            .extra = {{"hybrid_lineage", "cycle-7"}, {"schema_version", 99}}};
  }

  // The counterpart to long_trade: the stop lies above the entry and the target below it. ai2 is
  // left unset, which the record reports as NOT_CALLED_SCALP, and ai1 names its first leg
  // directly.
  static LifecycleBegin short_trade() {
    LifecycleBegin b{.venue = "okx",
                     .symbol = "XAUUSDT",
                     .profile = "scalp",
                     .ai1 = {{"first_leg_direction", "SHORT"}},
                     .decision_price = 2010.0,
                     .planned_side = "SHORT",
                     .entry_type = "MARKET",
                     .requested_entry = 2010.0,
                     .stop_loss = 2020.0,
                     .take_profit = 1990.0};
    return b;
  }

  // Directory iteration has no defined order, so the names are sorted. They start with a time
  // stamp, which puts the oldest close first. The folder must exist, and opening a journal creates
  // it.
  std::vector<std::string> closed_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(logs / "lifecycle"))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Present only while a trade is open, so tests use its existence as a sign of the open state.
  fs::path active_file() const { return data / "active_trade_lifecycle.json"; }
  fs::path observations_file() const { return data / "pending_lifecycle_observations.json"; }
};

// Follows two trades through one journal. The first stays open for 20 minutes and has both
// movements measured by its own samples; the second closes after 2 minutes and gets them from
// later price observations.
TEST_F(Lifecycle, EndToEnd) {
  auto journal = open();
  EXPECT_TRUE(fs::is_directory(logs / "lifecycle"));
  Json record = journal->begin(long_trade());
  const std::string id = record["trade_id"];
  EXPECT_TRUE(is_trade_id(id));
  EXPECT_EQ(record["plan_id"], id);
  EXPECT_EQ(record["schema_version"], 2);  // a carried key never replaces the record's own
  // The forecast says "falls first, then rises", so the first leg is down and the direction is
  // SHORT, although the trade itself is long.
  EXPECT_EQ(record["ai1_direction"], "SHORT");
  EXPECT_EQ(record["ai2_direction"], "LONG");
  EXPECT_EQ(record["ai1_forecast"], (Json{{"direction", "先跌后涨"}}));
  // Only the filled-in quality fields are gathered here; the null entry_location_quality is left
  // out rather than stored as null.
  EXPECT_EQ(record["decision_quality"], (Json{{"confidence", 82}, {"regime_alignment", "good"}}));
  EXPECT_EQ(record["strategy_prototype"], "pullback");
  EXPECT_EQ(record["planned_order_direction"], "LONG");
  EXPECT_EQ(record["entry_type"], "LIMIT");
  EXPECT_EQ(record["account_balance_at_entry"], 10000.0);
  EXPECT_EQ(record["decision_time_utc"], "2026-01-07T02:00:00+00:00");
  std::vector<std::string> keys = keys_of(record);
  // Pins the whole key set and its order: carried keys from extra go to the end, and the colliding
  // schema_version adds none. A new record field changes this count.
  ASSERT_EQ(keys.size(), 49u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4),
            (std::vector<std::string>{"schema_version", "trade_id", "venue", "symbol"}));
  EXPECT_EQ(std::vector<std::string>(keys.end() - 4, keys.end()),
            (std::vector<std::string>{"samples", "fills", "strategy_origin", "hybrid_lineage"}));
  EXPECT_TRUE(fs::exists(active_file()));

  std::string request = journal->bridge_request("entry_submission", {{"side", "LONG"}});
  // The request returns an id of 32 characters, which the acknowledgement below hands back so that
  // the two events can be matched.
  EXPECT_EQ(request.size(), 32u);
  journal->bridge_ack("entry_submission", {{"success", true}}, request);
  journal->submitted({{"ticket", 77}});

  // First fill, then a second layer ten seconds later.
  const double filled_at = clock.now();
  // The side is given in lower case and the broker id as a number; the record keeps the id as the
  // text "12345".
  journal->filled({.side = "long", .fill_price = 2000.0, .broker_id = 12345, .quantity = 1.0});
  clock.advance(10);
  journal->add_fill({.side = "LONG", .fill_price = 2002.0, .quantity = 1.0, .layer_index = 1});
  Json active = journal->active();
  // The average is weighted by quantity: (2000 x 1 + 2002 x 1) / 2 = 2001. Excursions and
  // movements are measured from this average, while initial_fill_price stays at 2000.
  EXPECT_EQ(active["fill_price"], 2001.0);
  EXPECT_EQ(active["filled_quantity"], 2.0);
  EXPECT_EQ(active["initial_fill_price"], 2000.0);
  EXPECT_EQ(active["broker_position_id"], "12345");
  // Slippage compares the first fill of 2000 with the requested 2000. Taken from the new average
  // of 2001 it would be 1.
  EXPECT_EQ(active["entry_slippage"], 0.0);
  // The second layer moved the average, so samples and excursions taken against the old price are
  // thrown away and start again.
  EXPECT_TRUE(active["samples"].empty());
  EXPECT_EQ(active["maximum_favorable_excursion"], 0.0);
  // filled() adds nothing to the fills list; the single entry comes from add_fill.
  EXPECT_EQ(active["fills"].size(), 1u);
  EXPECT_EQ(active["fills"][0]["layer_index"], 1);
  // The second layer does not move the fill time, so the 5 and 15 minute marks still count from
  // the first fill.
  EXPECT_EQ(active["filled_timestamp"], filled_at);

  // Twenty minutes of samples, 2 s apart: up to 2007, back to 2004.
  for (int k = 1; k <= 600; ++k) {
    clock.advance(2);
    journal->sample(2001.0 + std::min(k, 300) * 0.02 - std::max(0, k - 300) * 0.01);
  }
  active = journal->active();
  // Samples are 2 s apart and both ends of the 960 s window count, which gives 960 / 2 + 1 = 481.
  ASSERT_EQ(active["samples"].size(), 481u);  // the last 960 s
  EXPECT_GE(active["samples"][0]["timestamp"].get<double>(), clock.now() - 960);
  // The peak of 2007 less the average of 2001 is 6. It came 600 s before the end, and the
  // excursion is kept as a running value. The lowest sample, 2001.02, is still above the average,
  // so the adverse side stays 0.
  EXPECT_NEAR(active["maximum_favorable_excursion"].get<double>(), 6.0, 1e-9);
  EXPECT_EQ(active["maximum_adverse_excursion"], 0.0);
  Json five = active["movement_after_5m"];
  // The first fill was 10 s before the loop, so 300 s is reached at k = 145: 10 + 2 x 145 = 300.
  // The price there is 2001 + 145 x 0.02 = 2003.9, which is 2.9 above the average.
  EXPECT_EQ(five["elapsed_seconds"], 300);
  EXPECT_NEAR(five["price"].get<double>(), 2003.9, 1e-9);
  EXPECT_NEAR(five["raw_price_change"].get<double>(), 2.9, 1e-9);
  EXPECT_EQ(five["direction"], "FAVORABLE");
  // 900 s is reached at k = 445, on the way down: 2007 - 145 x 0.01 = 2005.55.
  EXPECT_EQ(active["movement_after_15m"]["elapsed_seconds"], 900);
  EXPECT_NEAR(active["movement_after_15m"]["price"].get<double>(), 2005.55, 1e-9);

  // A stop move, then a market close.
  journal->bridge_request("modify_protection", {{"stop_loss", 2003.0}});
  journal->profit_lock_applied(2003.0, 15.0);
  journal->bridge_request("cancel_pending");
  std::string close_id = journal->bridge_request(
      "close", {{"reason", "ai4_market_close"}, {"strategy_origin", "hybrid"}});
  EXPECT_EQ(journal->active()["close_state"], "REQUESTED");
  journal->bridge_ack("close", {{"success", true}}, close_id);
  EXPECT_EQ(journal->active()["close_state"], "ACKNOWLEDGED");
  // The profit arrives as text and is stored as the number 6.0, while the broker's details are
  // kept as given.
  Json closed = journal->close({.reason = "ai4_market_close",
                                .exit_price = 2004.0,
                                .realized_pnl = "6.0",
                                .fees = 0.4,
                                .broker = {{"deal", 9}}});
  EXPECT_EQ(closed["close_state"], "CONFIRMED");
  EXPECT_EQ(closed["realized_pnl"], 6.0);
  EXPECT_EQ(closed["terminal_pnl"], 6.0);
  EXPECT_EQ(closed["slippage_scope"], "entry_only");
  EXPECT_EQ(closed["close_requested_reason"], "ai4_market_close");
  EXPECT_EQ(closed["broker_close_details"], (Json{{"deal", 9}}));
  EXPECT_EQ(closed["profit_lock_stop"], 2003.0);
  EXPECT_EQ(closed["learning_eligible"], true);
  // The samples serve the open trade; the closed record drops them and keeps the excursions and
  // movements derived from them.
  EXPECT_FALSE(closed.contains("samples"));
  // Six events: entry request and acknowledgement, protection change, cancel, close request and
  // acknowledgement. submitted() and profit_lock_applied() add none.
  EXPECT_EQ(closed["bridge_events"].size(), 6u);
  EXPECT_TRUE(journal->active().is_null());
  EXPECT_FALSE(fs::exists(active_file()));
  EXPECT_FALSE(journal->needs_observation());  // both movements were measured while open
  ASSERT_EQ(closed_files().size(), 1u);
  Json on_disk = foundation::read_json_file(logs / "lifecycle" / closed_files()[0]);
  EXPECT_EQ(on_disk, closed);
  // The file name ends in the trade id and its extension: 32 + 5 = 37 characters.
  EXPECT_EQ(closed_files()[0].substr(closed_files()[0].size() - 37), id + ".json");

  // A second trade closes after two minutes and is observed later.
  clock.advance(60);
  journal->begin(short_trade());
  const double second_fill = clock.now();
  journal->filled({.side = "SHORT", .fill_price = 2009.5});
  // A short filled at 2009.5 instead of 2010 sold 0.5 too low, which counts as +0.5. A plain fill
  // minus request would give -0.5.
  EXPECT_EQ(journal->active()["entry_slippage"], 0.5);
  EXPECT_EQ(journal->active()["ai2_direction"], "NOT_CALLED_SCALP");
  clock.advance(120);
  journal->sample(2008.0);
  Json second =
      journal->close({.reason = "broker_side_exit", .exit_price = 2008.0, .realized_pnl = 1.5});
  // The trade closed 120 s after its fill, before either mark, so both movements are still open
  // and it goes on the pending list.
  ASSERT_TRUE(journal->needs_observation());
  Json waiting = journal->pending_observations();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0]["trade_id"], second["trade_id"]);
  EXPECT_TRUE(fs::exists(observations_file()));
  const fs::path second_path = waiting[0]["path"].get<std::string>();

  // One second short of the mark changes nothing; exactly 300 s is enough. The time counts from
  // the fill, not from the close.
  journal->observe_price(2007.0, second_fill + 299);
  EXPECT_TRUE(foundation::read_json_file(second_path)["movement_after_5m"].is_null());
  journal->observe_price(2007.0, second_fill + 300);
  Json observed = foundation::read_json_file(second_path);
  // For a short a falling price is favorable: 2009.5 - 2007 = 2.5. At 2011 the same sum gives
  // -1.5, which is ADVERSE.
  EXPECT_EQ(observed["movement_after_5m"]["favorable_price_change"], 2.5);
  EXPECT_EQ(observed["movement_after_5m"]["direction"], "FAVORABLE");
  EXPECT_TRUE(journal->needs_observation());
  journal->observe_price(2011.0, second_fill + 900);
  observed = foundation::read_json_file(second_path);
  EXPECT_EQ(observed["movement_after_15m"]["favorable_price_change"], -1.5);
  EXPECT_EQ(observed["movement_after_15m"]["direction"], "ADVERSE");
  EXPECT_EQ(observed["movement_after_5m"]["elapsed_seconds"], 300);
  // With the second movement stored the trade leaves the list, and an empty list is shown by
  // having no file at all.
  EXPECT_FALSE(journal->needs_observation());
  EXPECT_FALSE(fs::exists(observations_file()));

  // Records come back oldest first, but a limit keeps the newest ones: recent(1) returns the
  // second trade.
  std::vector<Json> recent = journal->recent();
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0]["trade_id"], id);
  EXPECT_EQ(recent[1]["trade_id"], second["trade_id"]);
  EXPECT_EQ(journal->recent(1).size(), 1u);
  EXPECT_EQ(journal->recent(1)[0]["trade_id"], second["trade_id"]);
  std::vector<Json> today = journal->for_trading_day("2026-01-07");
  ASSERT_EQ(today.size(), 2u);
  EXPECT_EQ(today[0]["strategy_origin"], "hybrid");
  EXPECT_TRUE(journal->for_trading_day("2026-01-06").empty());
  // Text that is no date is an error and not an empty day, so a caller can tell a bad argument
  // from a day without trades.
  EXPECT_THROW(journal->for_trading_day("yesterday"), foundation::ValueError);
}

// A close at 05:59 on January 7 belongs to January 6, and one at 06:00 to January 7. The clock
// stands still within each trade, so begin, fill and close all fall on the same side of the
// boundary.
TEST_F(Lifecycle, TradingDayStartsAtSixBeijing) {
  auto journal = open();
  std::vector<std::string> ids;
  for (const char* moment : {"2026-01-07T05:59:00", "2026-01-07T06:00:00"}) {
    clock.set(beijing(moment));
    ids.push_back(journal->begin(long_trade())["trade_id"]);
    journal->filled({.side = "LONG", .fill_price = 2000.0});
    journal->close({.reason = "manual_safe_close", .exit_price = 2001.0, .realized_pnl = 1.0});
  }
  auto before = journal->for_trading_day("2026-01-06");
  auto after = journal->for_trading_day("2026-01-07");
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(before[0]["trade_id"], ids[0]);
  EXPECT_EQ(after[0]["trade_id"], ids[1]);
}

// A new begin must not lose a trade that was really in the market. If the open record has a fill
// it is closed first, under its own reason, and only then replaced.
TEST_F(Lifecycle, BeginSupersedesAFilledTradeByClosingIt) {
  auto journal = open();
  journal->begin(long_trade());  // never filled: replaced without a closed file
  std::string first = journal->begin(long_trade())["trade_id"];
  EXPECT_TRUE(closed_files().empty());
  journal->filled({.side = "LONG", .fill_price = 2000.0});
  clock.advance(30);
  std::string second = journal->begin(short_trade())["trade_id"];
  EXPECT_NE(first, second);
  ASSERT_EQ(closed_files().size(), 1u);
  Json old = foundation::read_json_file(logs / "lifecycle" / closed_files()[0]);
  EXPECT_EQ(old["trade_id"], first);
  EXPECT_EQ(old["close_reason"], SUPERSEDED_BY_NEW_BEGIN);
  EXPECT_EQ(journal->active()["trade_id"], second);
  // The old trade was closed 30 s after its fill, so neither the 5 nor the 15 minute mark had been
  // reached.
  EXPECT_EQ(journal->pending_observations().size(), 1u);  // its movements are still measured
}

// A record whose orders went out is kept until the engine settles and closes
// it: the next begin refuses instead of replacing it, also after a restart.
TEST_F(Lifecycle, ARecordHoldingOurOrdersIsNeverReplaced) {
  auto journal = open();
  // With no open trade an order has nowhere to be recorded, so this throws, whereas bridge_request
  // and filled quietly do nothing in that state.
  EXPECT_THROW(journal->note_order(Json{{"client_id", "qvx1"}, {"role", "entry"}}), foundation::ValueError);
  const std::string id = journal->begin(short_trade())["trade_id"];
  journal->note_order(Json{{"client_id", "qvx1"}, {"role", "entry"}});
  journal->note_order(Json{{"client_id", "qvx2"}, {"role", "stop"}});
  // client_id is the key: the second note for qvx1 updates the first entry and keeps its position,
  // so two orders remain. A note without client_id is refused below.
  journal->note_order(Json{{"client_id", "qvx1"}, {"role", "entry"}, {"order_id", "77"}});
  EXPECT_THROW(journal->note_order(Json{{"role", "entry"}}), foundation::ValueError);
  journal->note_fills(Json::array({Json{{"id", 5}, {"orderId", "77"}}}));
  // The same checks run on the live journal and on one read from disk, which shows that each note
  // was written when it was made.
  const auto reopened_journal = open();
  for (const Json& active : {journal->active(), reopened_journal->active()}) {
    EXPECT_EQ(active["trade_id"], id);
    ASSERT_EQ(active["own_orders"].size(), 2u);
    EXPECT_EQ(active["own_orders"][0]["order_id"], "77");  // noted again in its place
    EXPECT_EQ(active["own_fills"].size(), 1u);
  }
  // No fill was reported through filled(), so without the noted orders this begin would simply
  // replace the record. The orders alone are enough to refuse.
  EXPECT_THROW(journal->begin(long_trade()), foundation::ValueError);
  EXPECT_EQ(open()->active()["trade_id"], id);
  EXPECT_TRUE(closed_files().empty());

  // Once closed, the orders stay in the closed record and the next trade begins.
  journal->filled({.side = "SHORT", .fill_price = 2010.0, .quantity = 1});
  const Json closed = journal->close({.reason = "exchange_protective_or_manual_exit",
                                      .realized_pnl = -0.4,
                                      .fees = 0.6,
                                      .fees_basis = "cost_positive"});
  EXPECT_EQ(closed["own_orders"].size(), 2u);
  // fees_basis is appended after all other keys when the close supplies it.
  EXPECT_EQ(keys_of(closed).back(), "fees_basis");
  EXPECT_EQ(closed["fees_basis"], "cost_positive");
  EXPECT_NE(journal->begin(long_trade())["trade_id"], id);
}

// The values must be checked before the open record is touched, because a valid begin would
// replace this unfilled trade. Both the live journal and a reopened one must still hold the first
// id.
TEST_F(Lifecycle, BeginRefusesBadValuesAndStoresNothing) {
  auto journal = open();
  std::string kept = journal->begin(long_trade())["trade_id"];
  LifecycleBegin bad = long_trade();
  // NaN cannot be caught by ordinary comparisons, as each of them is false, so it needs its own
  // check.
  bad.stop_loss = NAN;
  EXPECT_THROW(journal->begin(bad), foundation::ValueError);
  bad = long_trade();
  // Sides are LONG or SHORT, in either case; BUY is refused and not translated.
  bad.planned_side = "BUY";
  EXPECT_THROW(journal->begin(bad), foundation::ValueError);
  EXPECT_EQ(journal->active()["trade_id"], kept);
  EXPECT_EQ(open()->active()["trade_id"], kept);
}

// Closing a trade that never filled still writes a closed file, but recent() leaves it out and no
// movement is awaited, since there is no fill price to measure from. An empty reason is stored as
// "unknown".
TEST_F(Lifecycle, UnfilledCloseIsNotLearningEvidence) {
  auto journal = open();
  journal->begin(long_trade());
  Json closed = journal->close({.reason = ""});
  EXPECT_EQ(closed["close_reason"], "unknown");
  EXPECT_EQ(closed["learning_eligible"], false);
  EXPECT_EQ(closed["learning_exclusion_reasons"], Json::array({"missing_or_invalid_fill_price"}));
  EXPECT_EQ(closed["slippage_scope"], "unavailable");
  EXPECT_EQ(closed_files().size(), 1u);
  EXPECT_FALSE(journal->needs_observation());
  EXPECT_TRUE(journal->recent().empty());
  // The first close emptied the journal, so a second one returns null and writes no further file.
  EXPECT_TRUE(journal->close({.reason = "again"}).is_null());
  // Without an open trade every change is a no-op.
  EXPECT_EQ(journal->bridge_request("close"), "");
  journal->filled({.side = "LONG", .fill_price = 1.0});
  EXPECT_TRUE(journal->active().is_null());
}

// Shows the order of writes in a close: the closed file, then the observations, and the active
// file is removed last. A failure in the middle leaves the trade open, so the close can be
// repeated.
TEST_F(Lifecycle, FailedWriteDuringCloseThenRetryLeavesOneClosedFile) {
  auto journal = open();
  std::string id = journal->begin(long_trade())["trade_id"];
  journal->filled({.side = "LONG", .fill_price = 2000.0});
  clock.advance(30);
  journal->sample(2001.0);
  // The observations file cannot be replaced: a folder with content stands there.
  fs::create_directories(observations_file() / "blocker");
  EXPECT_THROW(
      journal->close({.reason = "manual_safe_close", .exit_price = 2001.0, .realized_pnl = 1.0}),
      foundation::OsError);
  // The failed close leaves its reason on the open record, and the closed file is already there
  // even though the call threw.
  Json still = journal->active();
  ASSERT_FALSE(still.is_null());
  EXPECT_EQ(still["close_reason"], "manual_safe_close");
  EXPECT_TRUE(fs::exists(active_file()));
  ASSERT_EQ(closed_files().size(), 1u);
  const std::string first_name = closed_files()[0];

  fs::remove_all(observations_file());
  // The clock moves on so that a name made afresh would carry another time. The retry has to reuse
  // the first name, or the trade would end up with two closed files.
  clock.advance(5);
  Json closed =
      journal->close({.reason = "manual_safe_close", .exit_price = 2001.5, .realized_pnl = 1.5});
  // The retry's own figures win: the 1.0 written by the first attempt is overwritten with 1.5 in
  // the same file.
  EXPECT_EQ(closed["realized_pnl"], 1.5);
  EXPECT_EQ(closed_files(), std::vector<std::string>{first_name});
  EXPECT_EQ(foundation::read_json_file(logs / "lifecycle" / first_name)["realized_pnl"], 1.5);
  EXPECT_EQ(journal->pending_observations().size(), 1u);
  EXPECT_TRUE(journal->active().is_null());
  EXPECT_FALSE(fs::exists(active_file()));
  ASSERT_EQ(journal->recent().size(), 1u);
}

// The same retry, but with the first journal gone. What links the second close to the existing
// file can only come from disk, since nothing is left in memory.
TEST_F(Lifecycle, CloseAfterARestartReusesTheClosedFile) {
  {
    auto journal = open();
    journal->begin(long_trade());
    journal->filled({.side = "LONG", .fill_price = 2000.0});
    fs::create_directories(observations_file() / "blocker");
    EXPECT_THROW(journal->close({.reason = "manual_safe_close"}), foundation::OsError);
    fs::remove_all(observations_file());
  }
  // An hour later a fresh name would differ, so a single closed file at the end means that the
  // earlier one was found and rewritten.
  clock.advance(3600);
  auto restarted = open();
  ASSERT_FALSE(restarted->active().is_null());  // the active file kept its last saved state
  restarted->close({.reason = "manual_safe_close", .exit_price = 2000.0, .realized_pnl = 0.0});
  EXPECT_EQ(closed_files().size(), 1u);
  EXPECT_EQ(restarted->pending_observations().size(), 1u);
}

// One file is cut-off JSON, the other is valid JSON of the wrong type, an object where a list
// belongs. Both are renamed with a ".corrupt-" mark, so their content is kept and the journal
// starts empty.
TEST_F(Lifecycle, DamagedStateFilesAreSetAsideAndAbsent) {
  testing::write_text(active_file(), "{\"trade_id\": ");
  testing::write_text(observations_file(), "{\"not\": \"a list\"}");
  auto journal = open();
  EXPECT_TRUE(journal->active().is_null());
  EXPECT_FALSE(journal->needs_observation());
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(data))
    aside += entry.path().filename().string().find(".corrupt-") != std::string::npos;
  EXPECT_EQ(aside, 2);
  EXPECT_FALSE(fs::exists(active_file()));
  // Setting the damaged file aside frees its name, so a new trade can be stored there at once.
  journal->begin(long_trade());
  EXPECT_TRUE(fs::exists(active_file()));

  // A record whose trade id could steer a file name is no open trade.
  testing::write_text(active_file(), R"({"trade_id": "../../../etc/passwd", "fill_price": 1})");
  EXPECT_TRUE(open()->active().is_null());
}

// The paths in the list are later read and rewritten, so each entry must name a file directly in
// the lifecycle folder whose name ends in the entry's own trade id. Of the eight entries only the
// first does.
TEST_F(Lifecycle, ObservationPathsAreChecked) {
  // A trade id is 32 lower-case hex digits, which is why "ABC" below is refused.
  const std::string good_id(32, 'a');
  const std::string name = "20260107_020000_000000_" + good_id + ".json";
  const fs::path inside = logs / "lifecycle" / name;
  testing::write_text(inside, "{damaged");
  Json observations = Json::array({
      {{"trade_id", good_id}, {"path", inside.string()}},
      {{"trade_id", good_id}, {"path", (data / name).string()}},                    // elsewhere
      {{"trade_id", good_id}, {"path", (logs / "lifecycle/../" / name).string()}},  // escapes
      {{"trade_id", "ABC"}, {"path", inside.string()}},                             // not hex
      {{"trade_id", std::string(32, 'b')}, {"path", inside.string()}},              // other trade
      {{"trade_id", good_id}, {"path", (logs / "lifecycle/x.json").string()}},      // bad name
      {{"trade_id", good_id}},                                                      // no path
      "junk",
  });
  foundation::write_json_atomic(observations_file(), observations);
  auto journal = open();
  Json kept = journal->pending_observations();
  // Entries are judged by their form when the list is loaded. The first one passes although its
  // file is unreadable; that shows only when observe_price opens it.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["path"], inside.string());
  // Its file is damaged: dropped without a failure, and the list file goes.
  EXPECT_NO_THROW(journal->observe_price(2000.0, clock.now()));
  EXPECT_FALSE(journal->needs_observation());
  EXPECT_FALSE(fs::exists(observations_file()));
  // Dropping the entry leaves the damaged file as it was.
  EXPECT_EQ(testing::read_text(inside), "{damaged");
}

// The readers go by file name and content, not by modification time, and return one record per
// trade id.
TEST_F(Lifecycle, RecentSkipsForeignAndDamagedFilesAndKeepsOneRecordPerTrade) {
  auto journal = open();
  std::string first = journal->begin(long_trade())["trade_id"];
  journal->filled({.side = "LONG", .fill_price = 2000.0});
  clock.advance(60);
  journal->close({.reason = "manual_safe_close", .exit_price = 2001.0, .realized_pnl = 1.0});
  clock.advance(60);
  std::string second = journal->begin(long_trade())["trade_id"];
  journal->filled({.side = "LONG", .fill_price = 2000.0});
  clock.advance(60);
  journal->close({.reason = "manual_safe_close", .exit_price = 2002.0, .realized_pnl = 2.0});
  std::vector<std::string> names = closed_files();
  ASSERT_EQ(names.size(), 2u);

  const fs::path folder = logs / "lifecycle";
  // A late rewrite makes the older file newest by modification time only.
  fs::last_write_time(folder / names[0], fs::file_time_type::clock::now() + std::chrono::hours(1));
  // A stale earlier copy of the second trade, foreign and damaged files.
  Json stale = foundation::read_json_file(folder / names[1]);
  stale["realized_pnl"] = 999.0;
  foundation::write_json_atomic(folder / ("20260101_000000_000000_" + second + ".json"), stale);
  // This and the next four writes are each skipped for a different reason: a foreign name, a list
  // instead of an object, broken JSON, and a record whose trade id differs from the one in its
  // name.
  testing::write_text(folder / "martingale_plan1.json", R"({"schema_version": 1, "sides": {}})");
  testing::write_text(folder / ("20260107_030000_000000_" + std::string(32, 'c') + ".json"), "[1]");
  testing::write_text(folder / ("20260107_030001_000000_" + std::string(32, 'd') + ".json"), "{x");
  Json mismatched = stale;
  mismatched["trade_id"] = std::string(32, 'e');
  foundation::write_json_atomic(
      folder / ("20260107_030002_000000_" + std::string(32, 'f') + ".json"), mismatched);

  std::vector<Json> recent = journal->recent();
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0]["trade_id"], first);
  EXPECT_EQ(recent[1]["trade_id"], second);
  EXPECT_EQ(recent[1]["realized_pnl"], 2.0);
  EXPECT_EQ(journal->for_trading_day("2026-01-07").size(), 2u);
}

// The readers keep what they made of each closed file; every change of the
// folder between two reads shows in the next one.
TEST_F(Lifecycle, ReadersFollowTheClosedFilesBetweenReads) {
  auto journal = open();
  // Opens, fills and closes one trade with the given profit and returns its id. The clock moves
  // two minutes per call, so the file names differ and sort in call order.
  auto trade = [&](double pnl) {
    std::string id = journal->begin(long_trade())["trade_id"];
    journal->filled({.side = "LONG", .fill_price = 2000.0});
    clock.advance(60);
    journal->close({.reason = "manual_safe_close", .exit_price = 2001.0, .realized_pnl = pnl});
    clock.advance(60);
    return id;
  };
  const std::string a = trade(1.0), b = trade(2.0);
  const fs::path folder = logs / "lifecycle";
  // Finds a trade's closed file by the id in its name; an empty path means there is none.
  auto file_of = [&](const std::string& id) {
    for (const std::string& name : closed_files())
      if (name.find(id) != std::string::npos) return folder / name;
    return fs::path();
  };
  const fs::path b_file = file_of(b);
  const Json b_record = foundation::read_json_file(b_file);
  // c stays empty until the step that closes the third trade runs. The table is built before that,
  // so it uses the text "c" as a placeholder.
  std::string c, foreign = std::string(31, 'a') + "b";
  struct Step {
    const char* name;
    std::function<void()> change;
    std::vector<std::pair<std::string, double>> recent;  // trade and profit, oldest first
  };
  // The steps build on each other and cannot be reordered: each expected list describes the folder
  // after all changes so far.
  const Step steps[] = {
      {"first read", [] {}, {{a, 1.0}, {b, 2.0}}},
      {"replaced through a rename",
       [&] {
         Json changed = b_record;
         changed["realized_pnl"] = 7.0;
         foundation::write_json_atomic(b_file, changed);
       },
       {{a, 1.0}, {b, 7.0}}},
      {"replaced by a damaged file", [&] { foundation::write_file_atomic(b_file, "{x"); }, {{a, 1.0}}},
      {"mended", [&] { foundation::write_json_atomic(b_file, b_record); }, {{a, 1.0}, {b, 2.0}}},
      {"removed", [&] { fs::remove(b_file); }, {{a, 1.0}}},
      {"a new close", [&] { c = trade(3.0); }, {{a, 1.0}, {"c", 3.0}}},
      {"added by someone else",
       [&] {
         // A copy of b's record under a new id. Its name carries 010000, earlier than the others,
         // so it is expected first although it was added last.
         Json other = b_record;
         other["trade_id"] = foreign;
         other["realized_pnl"] = 4.0;
         foundation::write_json_atomic(folder / ("20260107_010000_000000_" + foreign + ".json"), other);
       },
       {{foreign, 4.0}, {a, 1.0}, {"c", 3.0}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // Each state is read twice: the first read has to notice the change, the second has to give
    // the same answer when nothing has changed.
    for (int read = 0; read < 2; ++read) {
      std::vector<std::pair<std::string, double>> seen;
      for (const Json& r : journal->recent()) seen.emplace_back(r["trade_id"], r["realized_pnl"].get<double>());
      auto expected = step.recent;
      // Swaps the placeholder for the real id, which is known once the closing step has run.
      for (auto& [id, pnl] : expected)
        if (id == "c") id = c;
      EXPECT_EQ(seen, expected);
      EXPECT_EQ(journal->for_trading_day("2026-01-07").size(), expected.size());
    }
  }
  // The day's records count among the newest `limit` only.
  const auto newest = journal->for_trading_day("2026-01-07", 1);
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(newest[0]["trade_id"], c);
}

// Covers how add_fill changes the average, when it resets the samples, the length of the fills
// list, and fills that are reported late.
TEST_F(Lifecycle, FillsAndLateFills) {
  auto journal = open();
  // The first add_fill is the first fill.
  journal->begin(long_trade());
  // A broker id of "0" stands for no id and is stored as null.
  journal->add_fill({.side = "LONG", .fill_price = 100.0, .broker_id = "0", .quantity = 1.0});
  Json active = journal->active();
  EXPECT_EQ(active["fill_price"], 100.0);
  EXPECT_TRUE(active["broker_position_id"].is_null());
  EXPECT_EQ(active["fills"].size(), 1u);
  // A second lot at 110: average 105, samples and excursions restart.
  journal->sample(104.0);
  // (100 x 1 + 110 x 1) / 2 = 105. The sample at 104 was a gain against 100 but would be a loss
  // against 105, so it is dropped together with the excursions.
  journal->add_fill({.side = "LONG", .fill_price = 110.0, .quantity = 1.0});
  active = journal->active();
  EXPECT_EQ(active["fill_price"], 105.0);
  EXPECT_EQ(active["filled_quantity"], 2.0);
  EXPECT_EQ(active["initial_fill_price"], 100.0);
  EXPECT_TRUE(active["samples"].empty());
  EXPECT_EQ(active["maximum_adverse_excursion"], 0.0);
  EXPECT_TRUE(active.contains("last_scale_in_at"));
  // Without a quantity only the fill list grows.
  journal->sample(106.0);
  // With no quantity there is no weight to average with, so the price stays at 105 and the sample
  // at 106 survives.
  journal->add_fill({.side = "LONG", .fill_price = 120.0});
  active = journal->active();
  EXPECT_EQ(active["fill_price"], 105.0);
  EXPECT_EQ(active["samples"].size(), 1u);
  EXPECT_EQ(active["fills"].size(), 3u);
  // Four more make seven fills in all, of which the list keeps five.
  for (int i = 0; i < 4; ++i) journal->add_fill({.side = "LONG", .fill_price = 120.0});
  EXPECT_EQ(journal->active()["fills"].size(), 5u);

  // A fill reported 20 minutes late sets both movements at the next sample.
  journal->begin(long_trade());
  // The fill time is set 1200 s back, past both marks, so a single sample settles both movements.
  // Each stores the real 1200 s and not its nominal 300 or 900.
  journal->filled({.side = "LONG", .fill_price = 2000.0, .filled_at = clock.now() - 1200});
  journal->sample(2003.0);
  active = journal->active();
  EXPECT_EQ(active["movement_after_5m"]["elapsed_seconds"], 1200);
  EXPECT_EQ(active["movement_after_15m"]["price"], 2003.0);
  EXPECT_EQ(active["movement_after_5m"]["raw_price_change"], 3.0);
}

// Checks the close state step by step, then the caps on the two event lists.
TEST_F(Lifecycle, CloseStateFollowsRequestsAndAcknowledgements) {
  auto journal = open();
  journal->begin(long_trade());
  EXPECT_EQ(journal->active()["close_state"], "OPEN");
  journal->bridge_request("close", {{"reason", "manual_safe_close"}});
  EXPECT_EQ(journal->active()["close_state"], "REQUESTED");
  // An acknowledgement moves the state on even when it reports failure. Without a request id the
  // key is left out of the event instead of being stored empty.
  journal->bridge_ack("close", {{"success", false}});
  EXPECT_EQ(journal->active()["close_state"], "ACKNOWLEDGED");
  EXPECT_FALSE(journal->active()["bridge_events"][1].contains("request_id"));
  // A new request takes the state back to REQUESTED and replaces the earlier reason, here with an
  // empty one.
  journal->bridge_request("close");
  Json active = journal->active();
  EXPECT_EQ(active["close_state"], "REQUESTED");
  EXPECT_EQ(active["close_requested_reason"], "");
  // Of the actions numbered 0 to 39 the last 30 are kept, so the list runs from 10 to 39.
  for (int i = 0; i < 40; ++i) journal->ai4_action_observed({{"action", "HOLD"}, {"n", i}});
  active = journal->active();
  EXPECT_EQ(active["ai4_actions"].size(), 30u);
  EXPECT_EQ(active["ai4_actions"][29]["n"], 39);
  EXPECT_EQ(active["ai4_actions"][0]["event_id"].get<std::string>().size(), 32u);
  for (int i = 0; i < 40; ++i) journal->bridge_request("modify_protection");
  // Three events from above plus 40 make 43, again cut to 30.
  EXPECT_EQ(journal->active()["bridge_events"].size(), 30u);
}

// A newly reported fill time replaces the stored one only if the stored time lies in the future or
// the gap looks like a time zone shift. Values that are too close, in the future, zero or not
// numeric leave the record alone.
TEST_F(Lifecycle, ReconcileFillTimestamp) {
  const double now = clock.now();
  struct Case {
    double stored;
    Json fresh;
    bool replaced;
  };
  // A gap of 3 h 5 min still passes as an offset, while 2 h 30 min passes only when the stored
  // time is 2 h 30 min ahead of the clock.
  const Case cases[] = {
      {now, now - (3 * 3600 + 300), true},  // looks like a clock offset
      {now, now - 9000, false},             // 2 h 30 min is no offset
      {now + 9000, now, true},              // the stored time lies in the future
      {now, now - 30, false},               // too close
      {now + 9000, now + 8970, false},      // too close, even from the future
      {now, now + 3600, false},             // a new time in the future
      {now, 0, false},
      {now, "abc", false},
      {now, nullptr, false},
  };
  auto journal = open();
  EXPECT_FALSE(journal->reconcile_fill_timestamp(now));  // no open trade
  for (const Case& c : cases) {
    // Each case starts on a fresh trade; the one filled in the round before is closed by this
    // begin.
    journal->begin(long_trade());
    EXPECT_FALSE(journal->reconcile_fill_timestamp(now - 3 * 3600));  // not filled
    journal->filled({.side = "LONG", .fill_price = 2000.0, .filled_at = c.stored});
    EXPECT_EQ(journal->reconcile_fill_timestamp(c.fresh), c.replaced) << c.fresh.dump();
    Json active = journal->active();
    if (c.replaced) {
      EXPECT_EQ(active["filled_timestamp"], c.fresh);
      // The replaced time is kept beside the new one, and filled_at is rewritten so that text and
      // number agree.
      EXPECT_EQ(active["filled_timestamp_original"], c.stored);
      EXPECT_EQ(active["filled_time_reconciled"], true);
      EXPECT_EQ(active["filled_at"], foundation::iso_utc(c.fresh.get<double>()));
    } else {
      EXPECT_EQ(active["filled_timestamp"], c.stored);
      EXPECT_FALSE(active.contains("filled_time_reconciled"));
    }
  }
}

// The base record yields no codes: 1767751200 is 02:00:00 UTC on that day, 30 s before the close.
// Each case changes one field and expects exactly the listed codes.
TEST(LifecycleLearning, Codes) {
  Json good = {{"fill_price", 2000.0},
               {"requested_entry_price", 2000.0},
               {"initial_stop_loss", 1990.0},
               {"initial_take_profit", 2020.0},
               {"maximum_favorable_excursion", 5.0},
               {"maximum_adverse_excursion", 2.0},
               {"filled_timestamp", 1767751200.0},
               {"close_time_utc", "2026-01-07T02:00:30Z"}};
  EXPECT_TRUE(_learning_invalid_reasons(good).empty());
  struct Case {
    const char* key;
    Json value;
    std::vector<std::string> codes;
  };
  // Zero is a number but no valid price, so it gets a different code from "abc". A boolean does
  // not count as a number, and a null close time is simply unknown and gives no code.
  const Case cases[] = {
      {"fill_price", 0.0, {"missing_or_invalid_fill_price"}},
      {"fill_price", "abc", {"non_numeric_lifecycle_price"}},
      {"maximum_adverse_excursion", true, {"non_numeric_lifecycle_price"}},
      {"requested_entry_price", 1600.0, {"fill_price_far_from_requested_entry"}},
      {"maximum_favorable_excursion", 1001.0, {"excursion_inconsistent_with_trade_structure"}},
      {"close_time_utc", "2026-01-07T01:58:00+00:00", {"fill_time_after_close_time"}},
      {"close_time_utc", "not a time", {"invalid_lifecycle_time"}},
      {"filled_timestamp", "soon", {"invalid_lifecycle_time"}},
      {"close_time_utc", nullptr, {}},
  };
  for (const Case& c : cases) {
    Json record = good;
    record[c.key] = c.value;
    EXPECT_EQ(_learning_invalid_reasons(record), c.codes) << c.key << " " << c.value.dump();
  }
  // The gap is 600 on a request of 2400, a quarter, as in the 1600 case above. Stop and target
  // stay near 2000, yet no second code is reported.
  Json far = good;
  far["fill_price"] = 3000.0;
  far["requested_entry_price"] = 2400.0;
  EXPECT_EQ(_learning_invalid_reasons(far),
            std::vector<std::string>{"fill_price_far_from_requested_entry"});
}

// A sample kept in memory reaches the files with whatever writes the record
// next; the file then holds exactly what sample() would have written.
TEST_F(Lifecycle, UnwrittenSampleRidesWithTheNextWrite) {
  struct Case {
    const char* name;
    std::function<void(TradeLifecycleJournal&)> next;  // what follows the sample
    bool closed;                                       // the record ends in a closed file
  };
  // Each entry is a different way for the record to be written next. The rebind has to save to the
  // old folder before it switches, since that is where the file is read afterwards.
  const Case cases[] = {
      {"flush", [](TradeLifecycleJournal& j) { j.flush(); }, false},
      {"a written sample", [](TradeLifecycleJournal& j) { j.sample(2004.0); }, false},
      {"a profit lock", [](TradeLifecycleJournal& j) { j.profit_lock_applied(2001.0, 50.0); }, false},
      {"the close", [](TradeLifecycleJournal& j) { j.close({.reason = "TP", .exit_price = 2020.0}); }, true},
      {"a rebind", [this](TradeLifecycleJournal& j) { j.rebind(dir / "other/data", dir / "other/logs"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the folder so that a closed file from an earlier case cannot be counted in this one.
    fs::remove_all(dir / "scope");
    auto journal = open();
    journal->begin(long_trade());
    journal->filled({.side = "LONG", .fill_price = 2000.0, .filled_at = clock.now()});
    const fs::path file = data / "active_trade_lifecycle.json";
    const std::size_t written = foundation::read_json_file(file)["samples"].size();  // the fill's
    journal->sample_unwritten(2003.0);
    EXPECT_EQ(foundation::read_json_file(file)["samples"].size(), written);  // not written yet
    EXPECT_EQ(journal->active()["samples"].size(), written + 1);            // but known
    c.next(*journal);
    Json stored;
    if (c.closed) {
      ASSERT_EQ(closed_files().size(), 1u);
      stored = foundation::read_json_file(logs / "lifecycle" / closed_files()[0]);
    } else {
      stored = foundation::read_json_file(file);
    }
    // The excursion carries the sample into the closed record, which keeps no samples.
    EXPECT_GE(stored["maximum_favorable_excursion"].get<double>(), 3.0);
    if (c.closed) continue;
    ASSERT_GT(stored["samples"].size(), written);
    // Index written is the first place after the samples already on disk, so the held sample must
    // come before any newer one.
    EXPECT_EQ(stored["samples"][written]["price"], 2003.0);
  }
  // Without an unwritten sample flush writes nothing; without a fill nothing is sampled.
  fs::remove_all(dir / "scope");
  auto journal = open();
  journal->begin(long_trade());
  journal->sample_unwritten(2003.0);
  EXPECT_TRUE(journal->active()["samples"].empty());
  // With the file deleted, a flush that wrote anything would bring it back.
  fs::remove(data / "active_trade_lifecycle.json");
  journal->flush();
  EXPECT_FALSE(fs::exists(data / "active_trade_lifecycle.json"));
}

// The other folder pair has no trade, so the journal is empty after the switch. Returning reads
// the trade back from its file, which shows that a rebind does not close it.
TEST_F(Lifecycle, RebindSwitchesScopes) {
  auto journal = open();
  std::string id = journal->begin(long_trade())["trade_id"];
  journal->rebind(dir / "other/data", dir / "other/logs");
  EXPECT_TRUE(journal->active().is_null());
  EXPECT_TRUE(fs::is_directory(dir / "other/logs/lifecycle"));
  journal->rebind(data, logs);
  EXPECT_EQ(journal->active()["trade_id"], id);
}

// One thread reads while the test thread samples. Each active() call has to return a complete copy
// of its own; a view of the live record could change under the reader.
TEST_F(Lifecycle, ReadersGetCopiesWhileTheLoopSamples) {
  auto journal = open();
  journal->begin(long_trade());
  journal->filled({.side = "LONG", .fill_price = 2000.0});
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done) {
      Json copy = journal->active();
      // Only counted here and checked after the join, which keeps the assertions on the test
      // thread.
      if (!copy.is_object() || !copy["samples"].is_array()) ++bad;
      journal->recent();
    }
  });
  for (int i = 0; i < 200; ++i) {
    clock.advance(2);
    journal->sample(2000.0 + i * 0.01);
  }
  // The flag must be set before the join, or the reader would loop forever.
  done = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  // 200 samples plus the one stored with the fill. They span 400 s, well inside the 960 s window,
  // so none has been dropped.
  EXPECT_EQ(journal->active()["samples"].size(), 201u);
}

}  // namespace
}  // namespace qv::rules
