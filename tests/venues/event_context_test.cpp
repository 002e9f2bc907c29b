/*
 * Drives the economic calendar context against a local fake feed and a manual clock, then checks
 * the pure helpers for comparing figures, New York time and half-hour marks. A context fetches
 * inside snapshot() once its refresh interval has passed, mirrors the list to a cache file and
 * falls back to loaded or cached events when the fetch fails. Time moves only when a test advances
 * the clock, so request counts show exactly when a refresh happened. The helper tests need no
 * fixture and work from fixed instants.
 */
#include "venues/event_context.h"

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/clock.h"
#include "foundation/http_client.h"
#include "foundation/json.h"
#include "support/fake_feeds.h"
#include "support/temp_dir.h"
#include "support/json_keys.h"

namespace qv::venues {
namespace {

namespace fs = std::filesystem;
using foundation::ManualClock;
using testing::FakeFeeds;
using testing::TempDir;

// Dereferences the parse result unchecked, so the text passed in must be a valid ISO time.
double at(const char* iso) { return *foundation::parse_iso_time(iso); }

using qv::testing::keys_of;

// 2026-03-10 10:00 UTC, 18:00 Beijing, 06:00 in New York (EDT since March 8).
const double kNow = at("2026-03-10T10:00:00Z");

// The date is written with a fixed -04:00 offset, so the context has to convert it before
// comparing with UTC or printing Beijing time. Empty figures stand for values not given.
Json event(const char* title, const char* country, double epoch, const char* impact = "High",
           const char* actual = "", const char* forecast = "", const char* previous = "") {
  return {
      {"title", title},   {"country", country},   {"date", foundation::iso_time(epoch, -4 * 3600)},
      {"impact", impact}, {"forecast", forecast}, {"previous", previous},
      {"actual", actual}};
}

// The file clock may count from a different epoch than the system clock, hence from_sys. The
// explicit cast is needed because a duration in double seconds does not convert implicitly to
// integer ticks.
void set_mtime(const fs::path& path, double epoch) {
  const auto system = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(epoch)));
  fs::last_write_time(path, std::chrono::file_clock::from_sys(system));
}

// Contexts built here follow the fixture's clock: advancing it after construction changes what the
// next snapshot() does.
class EventContextTest : public ::testing::Test {
 protected:
  EventContext context(FakeFeeds& fake) {
    return EventContext(cache, http, clock, {fake.base_url(), 12.0});
  }
  EventContext offline() {
    // A port nobody listens on any more.
    std::string url;
    {
      // The inner scope destroys the server before the context is built; only its address survives
      // in url, so each fetch finds the port closed.
      FakeFeeds gone;
      url = gone.base_url();
    }
    return EventContext(cache, http, clock, {url, 12.0});
  }

  // Must stay declared before cache, whose initializer uses it, since members are initialised in
  // declaration order.
  TempDir tmp;
  fs::path cache = tmp / "data" / "economic_calendar_cache.json";
  std::shared_ptr<foundation::HttpClient> http = foundation::make_http_client();
  ManualClock clock{kNow};
  FakeFeeds feeds;
};

TEST_F(EventContextTest, ListsNearbyUsdEventsFromAFreshFetchAndMirrorsTheCache) {
  // The entries probe the window from both sides: -359 and +1440 minutes are listed, -361 and
  // +1441 are not. The EUR entry, the missing date and the unreadable date are skipped without
  // spoiling the rest, and lower-case "usd" still matches.
  const Json week = Json::array({
      event("Far ahead", "USD", kNow + 1441 * 60.0, "Low"),
      event("CPI m/m", "USD", kNow - 359 * 60.0, "High", "0.4%", "0.3%", "0.2%"),
      event("Too old", "USD", kNow - 361 * 60.0),
      event("ECB speech", "EUR", kNow + 60.0),
      event("Non-Farm Payrolls", "usd", kNow + 30 * 60.0, "HIGH", "", "200K", "180K"),
      event("Tomorrow", "USD", kNow + 1440 * 60.0, "Medium"),
      Json{{"title", "No date"}, {"country", "USD"}},
      Json{{"title", "Bad date"}, {"country", "USD"}, {"date", "soon"}},
  });
  feeds.set_calendar(week);
  EventContext calendar = context(feeds);
  EXPECT_EQ(calendar.source_status(), "not_loaded");
  // The constructor has already created the cache folder here, before anything is fetched.
  ASSERT_TRUE(fs::is_directory(cache.parent_path()));
  Json snapshot = calendar.snapshot();

  EXPECT_EQ(keys_of(snapshot),
            (std::vector<std::string>{"current_time_beijing", "economic_calendar_source",
                                      "calendar_freshness", "calendar_age_seconds",
                                      "nearby_usd_events", "time_nodes", "decision_rule"}));
  EXPECT_EQ(snapshot["current_time_beijing"], "2026-03-10T18:00:00+08:00");
  EXPECT_EQ(snapshot["economic_calendar_source"], "Forex Factory public weekly calendar mirror");
  EXPECT_EQ(snapshot["calendar_freshness"], "fresh_network_data");
  EXPECT_DOUBLE_EQ(snapshot["calendar_age_seconds"].get<double>(), 0.0);

  const Json& events = snapshot["nearby_usd_events"];
  std::vector<std::string> titles;
  for (const Json& e : events) titles.push_back(e["title"]);
  // Ordered by distance from now, past or future alike: 30, 359, then 1440 minutes.
  EXPECT_EQ(titles, (std::vector<std::string>{"Non-Farm Payrolls", "CPI m/m", "Tomorrow"}));
  const Json& nfp = events[0];
  EXPECT_EQ(keys_of(nfp),
            (std::vector<std::string>{"title", "impact", "time_beijing", "minutes_from_now",
                                      "actual", "forecast", "previous", "actual_vs_forecast",
                                      "post_release_recency_weight", "interpretation_rule"}));
  EXPECT_EQ(nfp["impact"], "HIGH");
  EXPECT_EQ(nfp["time_beijing"], "2026-03-10T18:30:00+08:00");
  EXPECT_DOUBLE_EQ(nfp["minutes_from_now"].get<double>(), 30.0);
  // The feed's empty text becomes null, and without an actual figure there is nothing to compare
  // with the forecast.
  EXPECT_TRUE(nfp["actual"].is_null());
  EXPECT_EQ(nfp["forecast"], "200K");
  EXPECT_EQ(nfp["actual_vs_forecast"], "unavailable");
  // An event still to come keeps full weight; decay starts only after the release.
  EXPECT_DOUBLE_EQ(nfp["post_release_recency_weight"].get<double>(), 1.0);
  const Json& cpi = events[1];
  EXPECT_DOUBLE_EQ(cpi["minutes_from_now"].get<double>(), -359.0);
  EXPECT_EQ(cpi["actual_vs_forecast"], "above_forecast");
  // The weight decays as exp(-minutes/120) and is rounded to three decimals: 359 minutes after the
  // release it is about 0.0502, stored as 0.05.
  EXPECT_DOUBLE_EQ(cpi["post_release_recency_weight"].get<double>(),
                   std::round(std::exp(-359.0 / 120.0) * 1000) / 1000);

  ASSERT_EQ(feeds.request_count("/ff_calendar_thisweek.json"), 1u);
  EXPECT_EQ(feeds.requests()[0].header("User-Agent"), "Pelloravine/1.0");
  // The cache holds the whole week as received, including entries that the snapshot filtered out.
  EXPECT_EQ(foundation::read_json_file(cache), week);
  // This check relies on no title or value in the test data containing a colon followed by a
  // space.
  EXPECT_EQ(testing::read_text(cache).find(": "), std::string::npos);  // compact
  for (const auto& entry : fs::directory_iterator(cache.parent_path())) {
    EXPECT_EQ(entry.path().filename(), "economic_calendar_cache.json");
  }
}

TEST_F(EventContextTest, AHighImpactUsReleaseWithinAnHourShortensTheRefresh) {
  struct Case {
    const char* name;
    Json week;
    double interval;
  };
  // Only a high-impact USD event near now, on either side, brings the interval down to 120
  // seconds. Each of the last three cases breaks one condition, distance, impact or currency, and
  // stays at 1800.
  std::vector<Case> cases = {
      {"high USD 45 min away", Json::array({event("FOMC", "USD", kNow + 45 * 60.0)}), 120.0},
      {"high USD 45 min ago", Json::array({event("FOMC", "USD", kNow - 45 * 60.0)}), 120.0},
      {"high USD 3 hours away", Json::array({event("FOMC", "USD", kNow + 3 * 3600.0)}), 1800.0},
      {"medium USD", Json::array({event("PMI", "USD", kNow + 600.0, "Medium")}), 1800.0},
      {"high EUR", Json::array({event("ECB", "EUR", kNow + 600.0)}), 1800.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFeeds fake;
    fake.set_calendar(c.week);
    ManualClock local{kNow};
    // Each case gets its own server, clock and cache folder, so neither request counts nor cached
    // events carry over.
    EventContext calendar(tmp / c.name / "cache.json", http, local, {fake.base_url(), 12.0});
    // The interval depends on the loaded events, so one fetch has to happen before it is read.
    calendar.snapshot();
    EXPECT_EQ(calendar.refresh_interval_seconds(), c.interval);
    // One second short of the interval makes no request; the next second, with the elapsed time
    // equal to the interval, does.
    local.advance(c.interval - 1);
    calendar.snapshot();
    EXPECT_EQ(fake.request_count(), 1u);
    local.advance(1);
    calendar.snapshot();
    EXPECT_EQ(fake.request_count(), 2u);
  }
}

TEST_F(EventContextTest, AFailedRefreshKeepsTheLoadedEventsAndWaitsAnInterval) {
  // A medium event keeps the interval at 1800 seconds, which the steps below count on.
  feeds.set_calendar(Json::array({event("GDP", "USD", kNow + 3 * 3600.0, "Medium")}));
  EventContext calendar = context(feeds);
  calendar.snapshot();

  struct Case {
    testing::FeedReply reply;
    const char* status;
  };
  std::vector<Case> cases = {
      {{"", 503, std::nullopt, 0, 1}, "network_unavailable_using_cache:http_error_503"},
      {{"", 200, std::string("[{\"title\":"), 0, 1},
       "network_unavailable_using_cache:malformed_json"},
  };
  for (const Case& c : cases) {
    feeds.script(c.reply);
    // Each step makes one refresh due, and it consumes the reply just scripted. The event stays
    // three hours from the starting time, so it remains inside the window throughout.
    clock.advance(1800);
    Json snapshot = calendar.snapshot();
    EXPECT_EQ(snapshot["calendar_freshness"], c.status);
    ASSERT_EQ(snapshot["nearby_usd_events"].size(), 1u);
    EXPECT_EQ(snapshot["nearby_usd_events"][0]["title"], "GDP");
  }
  // The age counts from the last successful fetch, not from the last attempt: two failed steps of
  // 1800 seconds give 3600.
  EXPECT_DOUBLE_EQ(calendar.snapshot()["calendar_age_seconds"].get<double>(), 3600.0);
  clock.advance(1799);  // the failure is retried only after the next interval
  calendar.snapshot();
  // One successful fetch and two failed ones; the two snapshots just above made no request.
  EXPECT_EQ(feeds.request_count(), 3u);

  // A JSON answer that is not a list changes nothing.
  feeds.script({"", 200, std::string("{\"error\":1}"), 0, 1});
  clock.advance(1);
  EXPECT_EQ(calendar.snapshot()["calendar_freshness"],
            "network_unavailable_using_cache:malformed_json");

  // A time-out names itself.
  EventContext slow(tmp / "slow" / "cache.json", http, clock, {feeds.base_url(), 0.2});
  // This first snapshot must succeed, so that the later failure has loaded events to fall back on.
  // The scripted reply then takes 1.0 second against a limit of 0.2.
  slow.snapshot();
  feeds.script({"", 200, std::nullopt, 1.0, 1});
  clock.advance(1800);
  EXPECT_EQ(slow.snapshot()["calendar_freshness"], "network_unavailable_using_cache:timeout");
}

TEST_F(EventContextTest, OfflineAtStartItReadsTheCacheFileOrSaysItKnowsNothing) {
  EventContext without = offline();
  Json nothing = without.snapshot();
  EXPECT_EQ(nothing["calendar_freshness"], "unavailable_do_not_assume_no_news");
  EXPECT_TRUE(nothing["calendar_age_seconds"].is_null());
  EXPECT_TRUE(nothing["nearby_usd_events"].empty());

  // The leading bytes are a UTF-8 byte order mark, which the cache reader has to tolerate.
  testing::write_text(
      cache, "\xEF\xBB\xBF" + Json::array({event("Retail Sales", "USD", kNow + 600.0)}).dump());
  // Has to follow the write, which would reset the modification time. The age comes from that
  // time: 7200 seconds is reported as 2.0 hours.
  set_mtime(cache, kNow - 7200);
  EventContext with = offline();
  Json cached = with.snapshot();
  EXPECT_EQ(cached["calendar_freshness"], "cached_data_age_hours:2.0");
  EXPECT_NEAR(cached["calendar_age_seconds"].get<double>(), 7200.0, 1.0);
  ASSERT_EQ(cached["nearby_usd_events"].size(), 1u);
  EXPECT_EQ(cached["nearby_usd_events"][0]["title"], "Retail Sales");

  // Valid JSON that is not a list counts as no cache at all.
  testing::write_text(cache, "{\"not\": \"a list\"}");
  EXPECT_EQ(offline().snapshot()["calendar_freshness"], "unavailable_do_not_assume_no_news");
}

TEST_F(EventContextTest, ACacheThatCannotBeWrittenDoesNotMakeFreshDataLookStale) {
  // A plain file takes the folder's name, so neither the folder nor the cache file can be created.
  // The constructor and snapshot() must both get past that without throwing.
  testing::write_text(tmp / "blocked", "a file where the cache folder should be");
  feeds.set_calendar(Json::array({event("ISM", "USD", kNow + 600.0)}));
  EventContext calendar(tmp / "blocked" / "cache.json", http, clock, {feeds.base_url(), 12.0});
  Json snapshot = calendar.snapshot();
  EXPECT_EQ(snapshot["calendar_freshness"], "fresh_network_data");
  EXPECT_EQ(snapshot["nearby_usd_events"].size(), 1u);
}

TEST_F(EventContextTest, ContextsSharingTheCacheFileNeverTearIt) {
  feeds.set_calendar(Json::array({event("Claims", "USD", kNow + 600.0, "Medium")}));
  auto run = [&] {
    // Each thread has its own clock and context; what they share is the cache path, the HTTP
    // client and the feed. Each step of 1800 seconds makes a refresh due, so 15 rounds in three
    // threads give 45 requests, each able to rewrite the file.
    ManualClock own{kNow};
    EventContext calendar(cache, http, own, {feeds.base_url(), 12.0});
    for (int i = 0; i < 15; ++i) {
      calendar.snapshot();
      own.advance(1800);
    }
  };
  std::thread a(run), b(run), c(run);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(feeds.request_count(), 45u);
  // A half-written or mixed file would not parse into the expected list.
  EXPECT_EQ(foundation::read_json_file(cache)[0]["title"], "Claims");
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(cache.parent_path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);  // no temporary file left behind
}

TEST(NumericComparisonTest, ReadsReleaseTexts) {
  struct Case {
    Json actual, forecast;
    const char* result;
  };
  // Suffixes scale the number before comparing, so 1.2M (1,200,000) is above 950K (950,000) and
  // 1,250K equals 1.25M. Commas, spaces and percent signs are ignored. A side without digits, such
  // as "K", "n/a", empty text or null, makes the result unavailable.
  for (const Case& c :
       {Case{"215K", "200K", "above_forecast"}, Case{"2.5%", "2.5%", "in_line"},
        Case{"", "2.5%", "unavailable"}, Case{nullptr, "1", "unavailable"},
        Case{"-0.3", "0.1", "below_forecast"}, Case{"1.2M", "950K", "above_forecast"},
        Case{"1,250K", "1.25M", "in_line"}, Case{"0.9B", "1B", "below_forecast"},
        Case{" 3.1 % ", "3", "above_forecast"}, Case{"n/a", "3", "unavailable"},
        Case{"K", "3", "unavailable"}}) {
    EXPECT_EQ(numeric_comparison(c.actual, c.forecast), c.result) << c.actual << " " << c.forecast;
  }
}

TEST(TimeNodesTest, NearestHalfHourAndTheNewYorkOpen) {
  // Seconds are dropped, not rounded: 10:14:59 is 14 minutes past the hour. At 10:16 the half hour
  // is nearer, again 14 minutes, and 15 at 10:45 is the largest possible value.
  EXPECT_EQ(time_nodes(at("2026-03-10T10:14:59+08:00"))["nearest_hour_or_half_hour_minutes"], 14);
  EXPECT_EQ(time_nodes(at("2026-03-10T10:16:00+08:00"))["nearest_hour_or_half_hour_minutes"], 14);
  EXPECT_EQ(time_nodes(at("2026-03-10T10:30:30+08:00"))["nearest_hour_or_half_hour_minutes"], 0);
  EXPECT_EQ(time_nodes(at("2026-03-10T10:45:00+08:00"))["nearest_hour_or_half_hour_minutes"], 15);

  Json summer = time_nodes(at("2026-07-15T14:00:00Z"));  // 10:00 in New York
  EXPECT_EQ(keys_of(summer), (std::vector<std::string>{"nearest_hour_or_half_hour_minutes",
                                                    "new_york_cash_open_beijing",
                                                    "minutes_to_new_york_cash_open", "note"}));
  EXPECT_DOUBLE_EQ(summer["minutes_to_new_york_cash_open"].get<double>(), -30.0);
  EXPECT_EQ(summer["new_york_cash_open_beijing"], "2026-07-15T21:30:00+08:00");
  Json evening = time_nodes(at("2026-07-15T20:00:00Z"));  // 16:00: tomorrow's open
  EXPECT_DOUBLE_EQ(evening["minutes_to_new_york_cash_open"].get<double>(), 1050.0);
  EXPECT_EQ(evening["new_york_cash_open_beijing"], "2026-07-16T21:30:00+08:00");
  // A past open is still reported 359 minutes later, as a negative number. Two minutes on, at 361,
  // the answer switches to the next day's open: 19:31Z to 13:30Z is 17 h 59 min, or 1079.
  EXPECT_DOUBLE_EQ(
      time_nodes(at("2026-07-15T19:29:00Z"))["minutes_to_new_york_cash_open"].get<double>(),
      -359.0);
  EXPECT_DOUBLE_EQ(
      time_nodes(at("2026-07-15T19:31:00Z"))["minutes_to_new_york_cash_open"].get<double>(),
      1079.0);

  // Saturday 23:00 in New York before the spring switch: Sunday's open is on daylight time.
  Json before_spring = time_nodes(at("2026-03-08T04:00:00Z"));
  EXPECT_EQ(before_spring["new_york_cash_open_beijing"], "2026-03-08T21:30:00+08:00");
  EXPECT_DOUBLE_EQ(before_spring["minutes_to_new_york_cash_open"].get<double>(), 570.0);
  // And before the autumn switch, Sunday's open is on standard time again.
  Json before_autumn = time_nodes(at("2026-11-01T03:00:00Z"));
  EXPECT_EQ(before_autumn["new_york_cash_open_beijing"], "2026-11-01T22:30:00+08:00");
}

TEST(TimeNodesTest, TheNewYorkOffsetFollowsBothDaylightSavingSwitchesOfEveryYear) {
  // Second Sunday of March and first Sunday of November.
  struct Year {
    const char* march;
    const char* november;
  };
  // The years include the earliest and latest possible dates for both switches: March 8 and 14,
  // November 1 and 7.
  for (Year y : {Year{"2024-03-10", "2024-11-03"}, Year{"2025-03-09", "2025-11-02"},
                 Year{"2026-03-08", "2026-11-01"}, Year{"2027-03-14", "2027-11-07"},
                 Year{"2028-03-12", "2028-11-05"}}) {
    SCOPED_TRACE(y.march);
    // Clocks change at 02:00 local time, which is 07:00Z while the offset is -5 and 06:00Z while
    // it is -4. The checks one second before and exactly at each instant pin the switch.
    const double spring = at((std::string(y.march) + "T07:00:00Z").c_str());
    const double autumn = at((std::string(y.november) + "T06:00:00Z").c_str());
    EXPECT_EQ(eastern_utc_offset(spring - 1), -5);
    EXPECT_EQ(eastern_utc_offset(spring), -4);
    EXPECT_EQ(eastern_utc_offset(autumn - 1), -4);
    EXPECT_EQ(eastern_utc_offset(autumn), -5);
    // The open seen from Beijing moves an hour earlier in summer.
    EXPECT_EQ(
        time_nodes(spring - 3 * 86400)["new_york_cash_open_beijing"].get<std::string>().substr(11),
        "22:30:00+08:00");
    EXPECT_EQ(
        time_nodes(spring + 86400)["new_york_cash_open_beijing"].get<std::string>().substr(11),
        "21:30:00+08:00");
    EXPECT_EQ(
        time_nodes(autumn - 3 * 86400)["new_york_cash_open_beijing"].get<std::string>().substr(11),
        "21:30:00+08:00");
    EXPECT_EQ(
        time_nodes(autumn + 86400)["new_york_cash_open_beijing"].get<std::string>().substr(11),
        "22:30:00+08:00");
  }
  // January and late December lie outside both switches and must give standard time.
  EXPECT_EQ(eastern_utc_offset(at("2026-01-15T12:00:00Z")), -5);
  EXPECT_EQ(eastern_utc_offset(at("2026-12-31T23:59:59Z")), -5);
}

}  // namespace
}  // namespace qv::venues
