/*
 * Serves canned market and calendar data over a loopback HTTP server and keeps a record of the
 * requests it gets. Each GET or POST is copied into a plain record and handed to answer(), which
 * logs it, looks for a matching scripted reply and otherwise builds the normal answer from the
 * data the test has set. Setters run on the test's thread and requests on the server's, so the
 * data, script and log share one mutex. That mutex is not recursive, which decides where each step
 * locks and unlocks.
 */
#include "support/fake_feeds.h"

#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <httplib.h>

namespace qv::testing {
namespace {

// Folds ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Prices and volumes go out as JSON strings, as the exchange sends them; fmt picks the shortest
// text that reads back to the same double.
std::string number_text(double x) { return fmt::format("{}", x); }

// The order of the fields is the contract, as clients read a row by index. With no explicit close
// time, a 1m row opening at 0 closes at 59999, one millisecond before the next row opens. Quote
// volumes are approximated as volume times the closing price.
Json kline_row(const FakeKline& k, long long interval) {
  const long long close = k.close_time_ms >= 0 ? k.close_time_ms : k.open_time_ms + interval - 1;
  return Json::array({k.open_time_ms, number_text(k.open), number_text(k.high), number_text(k.low),
                      number_text(k.close), number_text(k.volume), close,
                      number_text(k.volume * k.close), 100, number_text(k.taker_buy_volume),
                      number_text(k.taker_buy_volume * k.close), "0"});
}

}  // namespace

// Header names are compared without regard to case, as HTTP requires. The first match wins, and a
// missing header reads the same as an empty one.
std::string FeedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(name)) return value;
  }
  return {};
}

std::string FeedRequest::param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

// The catch-all patterns bring unknown paths here too, so they are recorded and get their 404 from
// normal_answer(). The server is created in the body, once the fields the handler uses through
// this are constructed.
FakeFeeds::FakeFeeds() {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    FeedRequest record;
    record.method = req.method;
    record.path = req.path;
    // The map keeps one value per name, so a repeated query parameter leaves its last value;
    // headers are a list and keep repeats.
    for (const auto& [name, value] : req.params) record.params[name] = value;
    for (const auto& [name, value] : req.headers) record.headers.emplace_back(name, value);
    record.body = req.body;
    Outcome outcome = answer(record);
    // The wait happens after answer() has released the mutex, so a slow reply does not block the
    // test's setters or other requests.
    if (outcome.delay > 0) {
      std::this_thread::sleep_for(std::chrono::duration<double>(outcome.delay));
    }
    res.status = outcome.status;
    res.set_content(outcome.body, "application/json");
  };
  server_ = std::make_unique<LoopbackServer>([&](httplib::Server& server) {
    server.Get(R"(.*)", handler);
    server.Post(R"(.*)", handler);
  });
}

// server_ is declared first and so is destroyed last. Stopping it here comes before the maps and
// the log that the handler uses are destroyed.
FakeFeeds::~FakeFeeds() { server_->stop(); }

std::string FakeFeeds::base_url() const { return server_->base_url(); }

void FakeFeeds::set_klines(const std::string& symbol, const std::string& interval,
                           std::vector<FakeKline> klines) {
  std::lock_guard<std::mutex> lock(mutex_);
  klines_[{symbol, interval}] = std::move(klines);
}

void FakeFeeds::set_server_time_ms(long long ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  server_time_ms_ = ms;
}

void FakeFeeds::set_trades(const std::string& coin, Json trades) {
  std::lock_guard<std::mutex> lock(mutex_);
  trades_[coin] = std::move(trades);
}

void FakeFeeds::set_calendar(Json events) {
  std::lock_guard<std::mutex> lock(mutex_);
  calendar_ = std::move(events);
}

void FakeFeeds::script(FeedReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.push_back(std::move(reply));
}

// Returns a copy, so the test can walk it while further requests arrive.
std::vector<FeedRequest> FakeFeeds::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::size_t FakeFeeds::request_count(std::string_view path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t n = 0;
  // An empty path counts every request; otherwise the match is exact, without the query string.
  for (const auto& r : requests_) n += path.empty() || r.path == path;
  return n;
}

// Any other text gives 0, so klines stored under such an interval need their own close_time_ms.
long long FakeFeeds::interval_ms(std::string_view interval) {
  if (interval == "1m") return 60'000;
  if (interval == "5m") return 300'000;
  if (interval == "15m") return 900'000;
  if (interval == "1h") return 3'600'000;
  if (interval == "4h") return 14'400'000;
  if (interval == "1d") return 86'400'000;
  return 0;
}

// Each kline opens at the previous close, so the series has no gaps. With price 2000, row 0 opens
// and closes at 2000 (high 2000.5, low 1999.5); row 1 opens at 2000 and closes near 2000.71. The
// sine keeps closes within 5 of price, and the same arguments give the same rows.
std::vector<FakeKline> FakeFeeds::series(long long first_open_seconds, long long step_seconds,
                                         int count, double price, double volume,
                                         double taker_share) {
  std::vector<FakeKline> out;
  out.reserve(count);
  double close = price;
  for (int i = 0; i < count; ++i) {
    FakeKline k;
    k.open_time_ms = (first_open_seconds + i * step_seconds) * 1000;
    k.open = close;
    close = price + 5.0 * std::sin(i / 7.0);
    k.close = close;
    k.high = std::max(k.open, k.close) + 0.5;
    k.low = std::min(k.open, k.close) - 0.5;
    k.volume = volume;
    k.taker_buy_volume = volume * taker_share;
    out.push_back(k);
  }
  return out;
}

// Logs the request first, so scripted failures are counted as well. The earliest scripted entry
// whose path fits is used; entries for other paths stay in place for later requests.
FakeFeeds::Outcome FakeFeeds::answer(const FeedRequest& request) {
  std::unique_lock<std::mutex> lock(mutex_);
  requests_.push_back(request);
  for (auto it = script_.begin(); it != script_.end(); ++it) {
    if (!it->path.empty() && it->path != request.path) continue;
    // Copied before the entry can be erased below, since it is invalid after that.
    Outcome scripted{it->status, it->body.value_or(""), it->delay_seconds};
    const bool raw = it->body.has_value();
    // An entry with times 2 answers two matching requests and is then removed; 0 or less still
    // answers once.
    if (--it->times <= 0) script_.erase(it);
    // An entry with status 200 and no body only adds its delay to the normal answer. An error
    // status without a body gets a generic error in the exchange's format.
    if (raw || scripted.status != 200) {
      if (!raw) scripted.body = R"({"code":-1000,"msg":"An unknown error occurred."})";
      return scripted;
    }
    // normal_answer() takes the same mutex, so holding it across the call would deadlock.
    lock.unlock();
    Outcome normal = normal_answer(request);
    normal.delay = scripted.delay;
    return normal;
  }
  lock.unlock();
  return normal_answer(request);
}

FakeFeeds::Outcome FakeFeeds::normal_answer(const FeedRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (request.path == "/fapi/v1/time") {
    return {200, Json{{"serverTime", server_time_ms_}}.dump(), 0};
  }
  if (request.path == "/fapi/v1/klines") return klines(request);
  if (request.path == "/info" && request.method == "POST") {
    // Parsing without exceptions turns malformed JSON into a discarded value, which fails
    // is_object() and ends in the 422.
    Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || body.value("type", "") != "recentTrades") {
      return {422, R"({"error":"Failed to deserialize the JSON body"})", 0};
    }
    auto it = trades_.find(body.value("coin", ""));
    // A coin with no trades set answers an empty list, not an error.
    return {200, it == trades_.end() ? "[]" : it->second.dump(), 0};
  }
  if (request.path == "/ff_calendar_thisweek.json") return {200, calendar_.dump(), 0};
  return {404, R"({"error":"not found"})", 0};
}

// Runs under the caller's lock, which keeps the pointers in chosen valid. Rows keep the order the
// test gave them; nothing is sorted here.
FakeFeeds::Outcome FakeFeeds::klines(const FeedRequest& request) {
  auto it = klines_.find({request.param("symbol"), request.param("interval")});
  if (it == klines_.end()) return {400, R"({"code":-1121,"msg":"Invalid symbol."})", 0};
  const long long interval = interval_ms(request.param("interval"));
  const std::string start = request.param("startTime");
  const std::string end = request.param("endTime");
  const std::string limit_text = request.param("limit");
  const std::size_t limit = limit_text.empty() ? 500 : std::stoul(limit_text);
  std::vector<const FakeKline*> chosen;
  for (const FakeKline& k : it->second) {
    // Both bounds are inclusive and compare the open time, not the close time.
    if (!start.empty() && k.open_time_ms < std::stoll(start)) continue;
    if (!end.empty() && k.open_time_ms > std::stoll(end)) continue;
    chosen.push_back(&k);
  }
  // With a start time the exchange answers from it; otherwise the newest rows.
  if (chosen.size() > limit) {
    // With ten matching rows and limit 3, a request without startTime gets rows 8 to 10, and one
    // with it gets rows 1 to 3, so a client can page forward.
    if (start.empty()) {
      chosen.erase(chosen.begin(), chosen.end() - static_cast<long>(limit));
    } else {
      chosen.resize(limit);
    }
  }
  Json rows = Json::array();
  for (const FakeKline* k : chosen) rows.push_back(kline_row(*k, interval));
  return {200, rows.dump(), 0};
}

}  // namespace qv::testing
