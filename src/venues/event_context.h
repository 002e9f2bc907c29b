#pragma once
// Economic calendar and time context. Every AI analysis receives the current
// Beijing time, the US-dollar events from six hours ago to one day ahead with
// their release results, and the clock nodes (the nearest hour or half hour,
// the New York cash open). It is secondary evidence for the AI.
//
// The weekly feed is fetched over HTTPS, kept in memory and mirrored into a
// cache file that several contexts (one per engine) share; it is refreshed every
// 30 minutes, every 2 minutes around a high-impact US release. When the network
// fails the events loaded before stay in use, and with none loaded the cache
// file is read; the status says which, so an empty list is never read as a day
// without news.
//
// One instance per engine, called from its analysis thread; no lock inside an
// instance. Writes of the shared cache file are serialised process-wide and go
// through a unique temporary file.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/clock.h"
#include "foundation/http_client.h"
#include "foundation/json.h"

namespace qv::venues {

inline constexpr std::string_view kCalendarBaseUrl = "https://nfs.faireconomy.media";

struct EventContextOptions {
  std::string base_url = std::string(kCalendarBaseUrl);  // the feed's host; a setting of ours
  double timeout_seconds = 12.0;
};

class EventContext {
 public:
  // Creates the cache file's folder; loads nothing yet.
  EventContext(std::filesystem::path cache_path, std::shared_ptr<foundation::HttpClient> http,
               const foundation::Clock& clock, EventContextOptions options = {});

  // The TimeAndNewsContext record, keys in order: current_time_beijing,
  // economic_calendar_source, calendar_freshness, calendar_age_seconds,
  // nearby_usd_events (at most 12, nearest first), time_nodes, decision_rule.
  // Refreshes the feed first when due. Never throws.
  Json snapshot();

  // 120 when a loaded high-impact USD event lies within 60 minutes of now, else 1800.
  double refresh_interval_seconds() const;
  // "not_loaded", "fresh_network_data", "network_unavailable_using_cache:{failure}",
  // "cached_data_age_hours:{hours}" or "unavailable_do_not_assume_no_news".
  const std::string& source_status() const { return status_; }
  const Json& events() const { return events_; }

 private:
  double interval_at(double now) const;
  void refresh_if_needed(double now);
  Json fetch();
  void load_cache(double now);

  std::filesystem::path cache_path_;
  std::shared_ptr<foundation::HttpClient> http_;
  const foundation::Clock& clock_;
  EventContextOptions options_;
  Json events_ = Json::array();
  double last_attempt_ = 0.0;
  double last_success_ = 0.0;
  std::string status_ = "not_loaded";
};

// "above_forecast", "below_forecast", "in_line", or "unavailable" when either
// text does not read as a number (commas and "%" dropped, K/M/B multiply).
std::string numeric_comparison(const Json& actual, const Json& forecast);

// The clock-node record at `now` (epoch seconds): nearest_hour_or_half_hour_minutes,
// new_york_cash_open_beijing, minutes_to_new_york_cash_open, note.
Json time_nodes(double now);

// New York's offset from UTC in hours: -4 from the second Sunday of March 07:00
// UTC to the first Sunday of November 06:00 UTC of that UTC year, else -5.
int eastern_utc_offset(double utc_now);

}  // namespace qv::venues
