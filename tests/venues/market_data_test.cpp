/*
 * Checks how market JSON becomes typed records and is written back. from_json() reads the keys it
 * names into fields and keeps the others in extra, and to_json() writes the named ones first,
 * followed by those extras. Unreadable optional values are tolerated, while a bar without a usable
 * time or price throws and takes the whole snapshot with it. Reading from a const value and from a
 * movable one must give equal records.
 */
#include "venues/market_data.h"

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "foundation/json.h"

namespace qv::venues {
namespace {

using foundation::parse_json;

// A market.json as the service writes it, with keys the records do not name.
constexpr const char* kServiceMarket = R"({
  "symbol": "XAUUSD", "bid": 2650.1, "ask": 2650.3, "timestamp": 1773115509000,
  "broker_utc_offset_seconds": "7200", "server_note": "kept",
  "m1": [{"time": 1773122700, "open": 2650, "high": 2651.5, "low": 2649.5, "close": 2650.2,
          "volume": 120, "delta": -3.5},
         {"time": "1773122760", "open": 2650.2, "high": 2650.9, "low": 2650.0, "close": 2650.4}],
  "m5": [], "m15": [], "h1": [], "h4": "not a list",
  "symbol_rules": {"tick_size": 0.01, "point": 0.01, "digits": 2, "stops_level_points": 30,
                   "volume_min": 0.01, "volume_step": "0.01", "tick_value": "n/a",
                   "calculated_tick_loss": 1.0, "contract_size": 100, "filling": 3}
})";

TEST(MarketData, ReadsTheServiceRecordAndKeepsUnnamedKeys) {
  MarketSnapshot snapshot = MarketSnapshot::from_json(parse_json(kServiceMarket));
  EXPECT_EQ(snapshot.symbol, "XAUUSD");
  EXPECT_DOUBLE_EQ(snapshot.bid, 2650.1);
  EXPECT_DOUBLE_EQ(snapshot.ask, 2650.3);
  // The millisecond value is kept as it came; reading does not convert units.
  EXPECT_EQ(snapshot.timestamp, 1773115509000.0);
  // The offset was given as text and still counts as a number.
  EXPECT_EQ(snapshot.broker_utc_offset_seconds, 7200.0);
  EXPECT_EQ(snapshot.source, "");
  ASSERT_EQ(snapshot.m1.size(), 2u);
  EXPECT_EQ(snapshot.m1[1].time, 1773122760);  // numeric text reads as a number
  EXPECT_DOUBLE_EQ(snapshot.m1[0].volume, 120.0);
  // The second bar has no volume, which reads as 0, whereas its missing delta below stays absent.
  EXPECT_DOUBLE_EQ(snapshot.m1[1].volume, 0.0);
  EXPECT_EQ(snapshot.m1[0].number("delta"), -3.5);
  EXPECT_EQ(snapshot.m1[1].number("delta"), std::nullopt);
  // A value that is not a list gives an empty series here, while a bad bar inside a list throws.
  EXPECT_TRUE(snapshot.h4.empty());
  EXPECT_EQ(snapshot.symbol_rules.digits, 2);
  EXPECT_EQ(snapshot.symbol_rules.stops_level_points, 30);
  EXPECT_EQ(snapshot.symbol_rules.volume_step, 0.01);
  EXPECT_EQ(snapshot.symbol_rules.tick_value, std::nullopt);  // unreadable is absent
  EXPECT_EQ(snapshot.symbol_rules.volume_max, std::nullopt);
  EXPECT_EQ(snapshot.symbol_rules.extra.at("filling"), 3);
  EXPECT_EQ(snapshot.extra.at("server_note"), "kept");
}

TEST(MarketData, WritesNamedKeysInRecordOrderThenTheRest) {
  MarketSnapshot snapshot = MarketSnapshot::from_json(parse_json(kServiceMarket));
  // The service text has none of these fields, so they are set by hand to see where each one lands
  // in the output.
  snapshot.source = "MT5 Broker";
  snapshot.quote_age_seconds = 1.25;
  snapshot.latest_bar_time_utc = 1773115500;
  snapshot.time_normalization = TimeNormalization{"broker_server_epoch", 7200.0, 1773115509, {}};
  snapshot.external_time_aligned_order_flow = Json{{"source", "binance"}};
  Json out = snapshot.to_json();

  std::vector<std::string> keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  // d1 is written although the input had none, and server_note, the only unnamed key, comes last.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "symbol", "bid", "ask", "timestamp", "broker_utc_offset_seconds", "source",
                      "m1", "m5", "m15", "h1", "h4", "d1", "symbol_rules", "quote_age_seconds",
                      "latest_bar_time_utc", "time_normalization",
                      "external_time_aligned_order_flow", "server_note"}));
  // The field is a double, but a whole value is written as an integer.
  EXPECT_TRUE(out.at("timestamp").is_number_integer());
  EXPECT_EQ(out.at("broker_utc_offset_seconds"), 7200);
  // The text is compared because JSON values 7200 and 7200.0 count as equal, so only the text
  // shows which form was written.
  EXPECT_EQ(foundation::to_json_text(out.at("time_normalization"), foundation::kCompactJson),
            R"({"source":"broker_server_epoch","broker_utc_offset_seconds":7200,)"
            R"("heartbeat_utc":1773115509})");
  // Prices and volume keep a decimal point even when whole, as in 2650.0, while the time does not.
  // The unnamed delta follows the named keys.
  EXPECT_EQ(foundation::to_json_text(out.at("m1")[0], foundation::kCompactJson),
            R"({"time":1773122700,"open":2650.0,"high":2651.5,"low":2649.5,"close":2650.2,)"
            R"("volume":120.0,"delta":-3.5})");

  // Reading the written form gives the same record back.
  MarketSnapshot again = MarketSnapshot::from_json(out);
  // The written forms are compared, not the first input, because writing has already settled what
  // the input left open, such as the h4 text.
  EXPECT_EQ(again.to_json(), out);
}

TEST(MarketData, BarTimesAfterTheRewriteRoundTrip) {
  Json bar = parse_json(
      R"({"time": 1773115500, "open": 1, "high": 2, "low": 0.5, "close": 1.5, "volume": 3,)"
      R"( "time_source": 1773122700000, "time_utc": 1773115500})");
  PriceBar read = PriceBar::from_json(bar);
  // The original time is kept as raw JSON in its own unit. 1773122700000 ms less the 7200 s offset
  // is 1773115500, the value in time and time_utc.
  EXPECT_EQ(read.time_source, Json(1773122700000LL));
  EXPECT_EQ(read.time_utc, 1773115500);
  EXPECT_EQ(read.to_json(), bar);
}

// Each text breaks one requirement: not an object, time missing, time as words, time as a boolean,
// close missing, a price as text, a price that is not finite.
TEST(MarketData, RefusesBarsThatCannotBeAnalysed) {
  const char* cases[] = {
      R"([1, 2])",
      R"({"open": 1, "high": 1, "low": 1, "close": 1})",
      R"({"time": "soon", "open": 1, "high": 1, "low": 1, "close": 1})",
      R"({"time": true, "open": 1, "high": 1, "low": 1, "close": 1})",
      R"({"time": 1773115500, "open": 1, "high": 1, "low": 1})",
      R"({"time": 1773115500, "open": 1, "high": "x", "low": 1, "close": 1})",
      R"({"time": 1773115500, "open": 1, "high": NaN, "low": 1, "close": 1})",
  };
  for (const char* text : cases) {
    EXPECT_THROW(PriceBar::from_json(parse_json(text)), foundation::ValueError) << text;
    // This parse stands outside the expectation, so every text, the one with NaN included, must
    // get through the parser. The refusal comes from the record.
    Json market = {{"symbol", "XAUUSD"}, {"m1", Json::array({parse_json(text)})}};
    // One bad bar refuses the whole snapshot; it is not dropped from the series.
    EXPECT_THROW(MarketSnapshot::from_json(market), foundation::ValueError) << text;
  }
  EXPECT_THROW(MarketSnapshot::from_json(Json::array()), foundation::ValueError);
}

// Reading a bar out of a value it may take apart gives what reading a copy gives.
TEST(MarketData, BarsTakenOutOfTheValueReadAsCopies) {
  // The texts put unnamed keys before, between and after the named ones and include null, text and
  // fractional forms, since taking a value apart could depend on any of these.
  const char* cases[] = {
      R"({"time": 1773115500, "open": 1, "high": 2, "low": 0.5, "close": 1.5})",
      R"({"time": 1773115500, "open": 1, "high": 2, "low": 0.5, "close": 1.5, "volume": 9, "delta": -3, "delta_ratio": -0.3})",
      R"({"delta": 4, "time": 1773115500, "open": 1, "high": 2, "low": 0.5, "close": 1.5})",
      R"({"time": 1773115500, "open": 1, "spread": 20, "high": 2, "low": 0.5, "close": 1.5, "delta": 1})",
      R"({"time": "1773115500", "open": 1, "high": 2, "low": 0.5, "close": 1.5, "time_source": "x", "time_utc": 1773108300, "close_time": 1773115559})",
      R"({"time": 1773115500.0, "open": 1, "high": 2, "low": 0.5, "close": 1.5, "volume": null, "delta": null})",
  };
  for (const char* text : cases) {
    const Json value = parse_json(text);
    const PriceBar copied = PriceBar::from_json(value);
    // A separate copy is given away, so `value` stays whole for the reading it is compared with.
    Json taken_from = value;
    const PriceBar taken = PriceBar::from_json(std::move(taken_from));
    EXPECT_EQ(taken.to_json(), copied.to_json()) << text;
    // The extras are compared directly as well as through the written form, so a difference in how
    // they are held is seen too.
    EXPECT_EQ(taken.extra, copied.extra) << text;
    EXPECT_EQ(taken.time_source, copied.time_source) << text;
    EXPECT_EQ(taken.time_utc, copied.time_utc) << text;
  }
  // The close is missing while an unnamed delta is present, and the temporary goes through the
  // reading that may take it apart. That path must refuse the bar too.
  const char* bad = R"({"time": 1773115500, "open": 1, "high": 1, "low": 1, "delta": 2})";
  EXPECT_THROW(PriceBar::from_json(parse_json(bad)), foundation::ValueError);

  const Json market = parse_json(kServiceMarket);
  Json taken_from = market;
  // The same equality for a whole snapshot, with its bar lists, symbol rules and unnamed keys.
  EXPECT_EQ(MarketSnapshot::from_json(std::move(taken_from)).to_json(), MarketSnapshot::from_json(market).to_json());
}

TEST(MarketData, TimestampUtcAndDeclaredOffsetForms) {
  MarketSnapshot only_utc =
      MarketSnapshot::from_json(parse_json(R"({"timestamp_utc": 1773115509, "bid": "abc"})"));
  // Alone, timestamp_utc fills the timestamp and is used up, so it is not written again under its
  // old name.
  EXPECT_EQ(only_utc.timestamp, 1773115509.0);
  // An unreadable bid counts as 0 and does not refuse the snapshot, unlike an unreadable price in
  // a bar.
  EXPECT_EQ(only_utc.bid, 0.0);
  EXPECT_FALSE(only_utc.to_json().contains("timestamp_utc"));

  MarketSnapshot both =
      MarketSnapshot::from_json(parse_json(R"({"timestamp": 1, "timestamp_utc": 2})"));
  // With both present, timestamp wins and timestamp_utc is kept as an unnamed key, so nothing is
  // lost on writing.
  EXPECT_EQ(both.timestamp, 1.0);
  EXPECT_EQ(both.to_json().at("timestamp_utc"), 2);

  // A declared offset that is present but unreadable counts 0; an absent one is absent.
  MarketSnapshot garbage = MarketSnapshot::from_json(parse_json(
      R"({"broker_utc_offset_seconds": "", "time_normalization": {"broker_utc_offset_seconds": 3600}})"));
  // The 3600 in the nested record does not fill in for the unreadable value; the two offsets are
  // read independently.
  EXPECT_EQ(garbage.broker_utc_offset_seconds, 0.0);
  ASSERT_TRUE(garbage.time_normalization);
  EXPECT_EQ(garbage.time_normalization->broker_utc_offset_seconds, 3600.0);
  EXPECT_EQ(garbage.time_normalization->source, "");
  EXPECT_EQ(MarketSnapshot::from_json(Json::object()).broker_utc_offset_seconds, std::nullopt);
}

}  // namespace
}  // namespace qv::venues
