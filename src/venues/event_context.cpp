/*
 * Keeps a weekly economic calendar in memory, backed by a cache file, and turns it into a JSON
 * context of nearby USD events and clock nodes. A snapshot reads the clock once, refreshes the
 * calendar if the interval has passed, then filters, sorts and formats the events it holds. A
 * failed refresh becomes a status text and the older events stay in use; the cache file is read
 * only when memory holds none. The event list, status and times of the last attempt and success
 * are shared by these steps without a lock here; just the cache write is guarded.
 */
#include "venues/event_context.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "foundation/atomic_file.h"
#include "foundation/errors.h"
#include "foundation/numbers.h"
#include "foundation/stop_token.h"
#include "foundation/text.h"
#include "foundation/trading_clock.h"
#include "foundation/values.h"

namespace qv::venues {
namespace {

namespace chr = std::chrono;

constexpr std::string_view kUserAgent = "Pelloravine/1.0";
constexpr std::string_view kFeedPath = "/ff_calendar_thisweek.json";
// Shortest wait between two attempts, in seconds: 30 minutes normally, 2 minutes while a
// high-impact USD event is near.
constexpr double kQuietRefreshSeconds = 1800.0;
constexpr double kBusyRefreshSeconds = 120.0;

// Several contexts share one cache file: one writer at a time in the process.
std::mutex& cache_write_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string text_of(const Json& value) { return foundation::to_trimmed_text(value); }

// Needs a JSON object, since value() throws on other types; callers test is_object() first. The
// same holds for is_high_impact().
bool is_usd(const Json& event) {
  return foundation::ascii_upper(text_of(event.value("country", Json()))) == "USD";
}

bool is_high_impact(const Json& event) {
  return foundation::ascii_upper(text_of(event.value("impact", Json()))) == "HIGH";
}

// ISO date-time with its offset; a time without one is the computer's local time.
std::optional<double> event_time(const Json& event) {
  auto date = event.find("date");
  if (date == event.end() || !date->is_string()) return std::nullopt;
  const std::string text = date->get<std::string>();
  auto at_utc = foundation::parse_iso_time(text, 0);
  if (!at_utc) return std::nullopt;
  // Parsing again with another default offset shows whether the text carries its own: equal
  // results mean the default was not used. Otherwise the first result is the wall time read as UTC
  // and still has to be shifted.
  if (foundation::parse_iso_time(text, 3600) == at_utc) return at_utc;
  std::time_t whole = static_cast<std::time_t>(std::floor(*at_utc));
  std::tm local{};
  if (localtime_r(&whole, &local) == nullptr) return at_utc;
  // tm_gmtoff is seconds east of UTC, hence the subtraction: 12:00 without an offset on a computer
  // at UTC+2 becomes 10:00 UTC.
  return *at_utc - static_cast<double>(local.tm_gmtoff);
}

// The short name of a failed refresh, for the status text.
std::string failure_kind(const std::exception_ptr& error) {
  using Kind = foundation::ConnectionError::Kind;
  try {
    // Rethrowing lets the handlers below sort the stored exception by type; the last one takes
    // whatever remains, so a name is returned for it too.
    std::rethrow_exception(error);
  } catch (const foundation::ConnectionError& e) {
    switch (e.kind()) {
      case Kind::Timeout:
        return "timeout";
      case Kind::Dns:
        return "dns_error";
      case Kind::Refused:
        return "connection_refused";
      case Kind::Tls:
        return "tls_error";
      case Kind::TooLarge:
        return "response_too_large";
      case Kind::Other:
        return "connection_error";
    }
    return "connection_error";
  } catch (const foundation::HttpStatusError& e) {
    return fmt::format("http_error_{}", e.status());
  } catch (const foundation::JsonDecodeError&) {
    return "malformed_json";
  } catch (const foundation::TimeoutError&) {
    return "timeout";
  } catch (const foundation::OsError&) {
    return "os_error";
  } catch (...) {
    return "unexpected_error";
  }
}

// Reads a release figure as a number: "1,250K" gives 1250000 and "3.2%" gives 3.2. The percent
// sign is dropped without scaling, so two figures compare sensibly only when they share a unit.
std::optional<double> comparable(const Json& value) {
  std::string text = foundation::to_text(value);
  text = foundation::replace_all(text, ",", "");
  text = foundation::replace_all(text, "%", "");
  text = foundation::ascii_upper(foundation::trim(text));
  double scale = 1.0;
  // back() on an empty string is undefined, so the suffix is looked at only when text is left.
  if (!text.empty()) {
    switch (text.back()) {
      case 'K':
        scale = 1e3;
        break;
      case 'M':
        scale = 1e6;
        break;
      case 'B':
        scale = 1e9;
        break;
      default:
        break;
    }
    if (scale != 1.0) text.pop_back();
  }
  // Tested again because a lone suffix such as "K" is empty once the letter is removed.
  if (text.empty()) return std::nullopt;
  auto number = foundation::read_finite(Json(text));
  if (!number) return std::nullopt;
  return *number * scale;
}

// A release text, null when empty.
Json release_text(const Json& event, const char* key) {
  const Json value = event.value(key, Json());
  if (value.is_null() || text_of(value).empty()) return nullptr;
  return value.is_string() ? value : Json(foundation::to_text(value));
}

// Returns the time of the last write in epoch seconds, not an age; load_cache() subtracts it from
// now. The conversion is needed because the file clock may have another epoch than the system
// clock. Throws when the file cannot be queried.
double file_age_epoch(const std::filesystem::path& path) {
  const auto written = std::filesystem::last_write_time(path);
  const auto system = chr::file_clock::to_sys(written);
  return chr::duration<double>(system.time_since_epoch()).count();
}

Json event_record(const Json& event, double minutes) {
  const Json actual = release_text(event, "actual");
  const Json forecast = release_text(event, "forecast");
  Json record = Json::object();
  record["title"] = event.value("title", Json());
  record["impact"] = event.value("impact", Json());
  record["time_beijing"] = nullptr;  // filled by the caller
  record["minutes_from_now"] = foundation::py_round(minutes, 1);
  record["actual"] = actual;
  record["forecast"] = forecast;
  record["previous"] = release_text(event, "previous");
  record["actual_vs_forecast"] = numeric_comparison(actual, forecast);
  // Upcoming events weigh 1.0; after the release the weight decays exponentially over 120 minutes.
  // Two hours after it is 0.368, and at the six-hour limit of snapshot() it is 0.05.
  record["post_release_recency_weight"] =
      minutes >= 0.0 ? 1.0 : foundation::py_round(std::exp(minutes / 120.0), 3);
  record["interpretation_rule"] =
      "AI must infer gold/USD direction from indicator meaning; higher-than-forecast is not "
      "universally bullish or bearish.";
  return record;
}

}  // namespace

EventContext::EventContext(std::filesystem::path cache_path,
                           std::shared_ptr<foundation::HttpClient> http,
                           const foundation::Clock& clock, EventContextOptions options)
    : cache_path_(std::move(cache_path)),
      http_(std::move(http)),
      clock_(clock),
      options_(std::move(options)) {
  // The feed path begins with a slash, so trailing ones are removed here to avoid a doubled slash
  // in the address.
  while (!options_.base_url.empty() && options_.base_url.back() == '/')
    options_.base_url.pop_back();
  // The error_code overload reports a failed directory creation without throwing, so the context
  // still works without a cache on disk.
  std::error_code ignored;
  if (cache_path_.has_parent_path())
    std::filesystem::create_directories(cache_path_.parent_path(), ignored);
}

double EventContext::refresh_interval_seconds() const { return interval_at(clock_.now()); }

// The window is one hour on both sides of the event, so polling stays quick after a release too,
// when actual figures may appear. It looks at the events now in memory; with none the quiet
// interval applies.
double EventContext::interval_at(double now) const {
  for (const Json& event : events_) {
    if (!event.is_object() || !is_usd(event) || !is_high_impact(event)) continue;
    auto at = event_time(event);
    if (at && std::fabs(*at - now) <= 3600.0) return kBusyRefreshSeconds;
  }
  return kQuietRefreshSeconds;
}

// Throws on a status outside 200 to 299, and passes on transport and parse failures. The type of
// the parsed body is left for refresh_if_needed() to check.
Json EventContext::fetch() {
  foundation::HttpRequest request;
  request.method = "GET";
  request.url = options_.base_url + std::string(kFeedPath);
  request.headers = {{"User-Agent", std::string(kUserAgent)}};
  request.connect_timeout_seconds = options_.timeout_seconds;
  request.read_timeout_seconds = options_.timeout_seconds;
  request.cut_short_on_stop = true;  // a public feed: nothing changes at the far end
  foundation::HttpResponse response = http_->send(request);
  if (response.status < 200 || response.status >= 300) {
    throw foundation::HttpStatusError(response.status,
                                      fmt::format("calendar HTTP {}", response.status));
  }
  return foundation::parse_json(response.body);
}

void EventContext::refresh_if_needed(double now) {
  if (now - last_attempt_ < interval_at(now)) return;
  // Set before the request, so a failed attempt also starts the waiting time and a dead network is
  // not asked again by every snapshot.
  last_attempt_ = now;
  bool fetched = false;
  try {
    Json feed = fetch();
    if (feed.is_array()) {
      events_ = std::move(feed);
      status_ = "fresh_network_data";
      last_success_ = now;
      fetched = true;
      // The data were fetched fine: a cache that cannot be written changes
      // nothing the AI is told about their freshness.
      try {
        std::lock_guard<std::mutex> lock(cache_write_mutex());
        foundation::write_json_atomic(cache_path_, events_, foundation::kCompactJson);
      } catch (const std::exception&) {
      }
    }
  } catch (const foundation::StopRequested&) {
    // This handler has to stand before the catch-all, which would otherwise turn the stop into a
    // status text.
    throw;  // the engine stops: no network failure to tell
  } catch (...) {
    // Only the status changes here. Events already in memory stay and last_success_ keeps its
    // value, so the reported age goes on growing.
    status_ = "network_unavailable_using_cache:" + failure_kind(std::current_exception());
  }
  // With nothing in memory the disk copy is tried, and load_cache() replaces the status set above.
  // A fetched empty list counts as a success and does not lead here.
  if (!fetched && events_.empty()) load_cache(now);
}

void EventContext::load_cache(double now) {
  try {
    Json cached = foundation::read_json_file(cache_path_);
    if (!cached.is_array()) throw foundation::ValueError("calendar cache is not a list");
    // Everything that can fail on a missing or unusable file comes before the assignment to
    // events_.
    const double written = file_age_epoch(cache_path_);
    events_ = std::move(cached);
    // max() keeps the age at zero when the file time lies ahead of the clock. An age of 5400
    // seconds is shown as 1.5 hours.
    status_ = fmt::format("cached_data_age_hours:{:.1f}", std::max(0.0, now - written) / 3600.0);
    // The write time stands in for the last success, so calendar_age_seconds gives the age of the
    // cached data and not the time since loading.
    last_success_ = written;
  } catch (const std::exception&) {
    events_ = Json::array();
    status_ = "unavailable_do_not_assume_no_news";
  }
}

Json EventContext::snapshot() {
  const double now = clock_.now();
  try {
    refresh_if_needed(now);
  } catch (const std::exception&) {
  }
  struct Listed {
    double minutes;
    double at;
    // Points into events_, which must not be changed between here and the building of the records.
    const Json* event;
  };
  std::vector<Listed> listed;
  for (const Json& event : events_) {
    if (!event.is_object() || !is_usd(event)) continue;
    auto at = event_time(event);
    if (!at) continue;
    const double minutes = (*at - now) / 60.0;
    // Keeps events from six hours ago up to 24 hours ahead, both limits included.
    if (minutes < -360.0 || minutes > 1440.0) continue;
    listed.push_back({minutes, *at, &event});
  }
  // Nearest first, whether past or future: 10 minutes ago comes before 15 minutes ahead. Equal
  // distances keep the feed order. The cut to 12 must follow the sort so that it drops the
  // farthest events.
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    return std::fabs(a.minutes) < std::fabs(b.minutes);
  });
  if (listed.size() > 12) listed.resize(12);
  Json nearby = Json::array();
  for (const Listed& item : listed) {
    Json record = event_record(*item.event, item.minutes);
    try {
      record["time_beijing"] = foundation::iso_beijing(item.at);
    } catch (const std::exception&) {
      // An event whose time cannot be written is dropped alone; the others are still listed.
      continue;
    }
    nearby.push_back(std::move(record));
  }

  Json context = Json::object();
  context["current_time_beijing"] = foundation::iso_beijing(now);
  context["economic_calendar_source"] = "Forex Factory public weekly calendar mirror";
  context["calendar_freshness"] = status_;
  // Null until a fetch or a cache load has succeeded, so an unknown age is not mistaken for a
  // fresh one.
  context["calendar_age_seconds"] =
      last_success_ > 0.0 ? Json(foundation::py_round(now - last_success_, 1)) : Json(nullptr);
  context["nearby_usd_events"] = std::move(nearby);
  context["time_nodes"] = time_nodes(now);
  context["decision_rule"] =
      "News and clock nodes are secondary context. Only an imminent/recent high-impact event "
      "with credible volatility risk may independently justify pause/exit; ordinary "
      "hour/half-hour nodes require supporting market evidence. Released-event influence "
      "decays with time.";
  return context;
}

// Compares after scaling, so "250K" against "0.2M" is 250000 against 200000 and gives
// above_forecast. If either side is not a number the answer is "unavailable".
std::string numeric_comparison(const Json& actual, const Json& forecast) {
  auto a = comparable(actual);
  auto f = comparable(forecast);
  if (!a || !f) return "unavailable";
  if (*a > *f) return "above_forecast";
  if (*a < *f) return "below_forecast";
  return "in_line";
}

int eastern_utc_offset(double utc_now) { return foundation::new_york_utc_offset(utc_now) / 3600; }

Json time_nodes(double now) {
  const long long beijing = static_cast<long long>(std::floor(now)) + 8 * 3600;
  // The remainder of a negative number is negative in C++; adding 60 and reducing again keeps the
  // minute within 0 to 59.
  const long long minute = ((beijing / 60) % 60 + 60) % 60;
  // Distance to the nearer boundary, past or coming, from 0 to 15: minute 47 is 17 past the half
  // hour and 13 before the hour, so 13.
  const long long node = std::min(minute % 30, 30 - minute % 30);

  // The open takes the offset of its own date, which differs from today's on
  // the weekend before a daylight-saving switch.
  const double open = foundation::new_york_cash_open(now);

  Json nodes = Json::object();
  nodes["nearest_hour_or_half_hour_minutes"] = node;
  nodes["new_york_cash_open_beijing"] = foundation::iso_beijing(open);
  // Positive while the open lies ahead of now, negative once it lies behind.
  nodes["minutes_to_new_york_cash_open"] = foundation::py_round((open - now) / 60.0, 1);
  nodes["note"] =
      "Hour/half-hour boundaries and New York open are possible volatility windows, not "
      "standalone trade signals.";
  return nodes;
}

}  // namespace qv::venues
