#pragma once
// Fake public feeds on 127.0.0.1 (a port chosen by the OS), all on one server:
// - Binance USD-M futures: GET /fapi/v1/klines (rows of 12 fields, taker-buy
//   volume at index 9, filtered by startTime/endTime and cut to limit, as the
//   exchange does) and GET /fapi/v1/time;
// - Hyperliquid: POST /info {"type": "recentTrades", "coin": ...};
// - the weekly economic calendar: GET /ff_calendar_thisweek.json.
// Scripted replies (status, raw body, a real delay past a client's time-out)
// take precedence for the requests they match. Every request is recorded.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/http_client.h"
#include "foundation/json.h"
#include "support/loopback_server.h"

namespace qv::testing {

struct FakeKline {
  long long open_time_ms = 0;
  double open = 0, high = 0, low = 0, close = 0;
  double volume = 0;
  double taker_buy_volume = 0;
  long long close_time_ms = -1;  // < 0: open time + interval - 1 ms
};

struct FeedReply {
  std::string path;  // serve only requests of this path ("" any)
  int status = 200;
  std::optional<std::string> body;  // raw body; unset: the normal answer
  double delay_seconds = 0;         // real seconds before answering
  int times = 1;
};

struct FeedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> params;
  foundation::HttpHeaders headers;
  std::string body;
  std::string header(std::string_view name) const;
  std::string param(std::string_view name) const;
};

class FakeFeeds {
 public:
  FakeFeeds();
  ~FakeFeeds();
  FakeFeeds(const FakeFeeds&) = delete;
  FakeFeeds& operator=(const FakeFeeds&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:<port>"

  void set_klines(const std::string& symbol, const std::string& interval,
                  std::vector<FakeKline> klines);
  void set_server_time_ms(long long ms);
  void set_trades(const std::string& coin, Json trades);
  void set_calendar(Json events);
  void script(FeedReply reply);

  std::vector<FeedRequest> requests() const;
  std::size_t request_count(std::string_view path = "") const;

  // `count` klines of `step_seconds` from `first_open_seconds`: a gentle price
  // walk around `price`, volume `volume`, of which `taker_share` is taker buying.
  static std::vector<FakeKline> series(long long first_open_seconds, long long step_seconds,
                                       int count, double price = 2000.0, double volume = 10.0,
                                       double taker_share = 0.6);
  static long long interval_ms(std::string_view interval);

 private:
  struct Outcome {
    int status = 200;
    std::string body;
    double delay = 0;
  };
  Outcome answer(const FeedRequest& request);
  Outcome normal_answer(const FeedRequest& request);  // takes mutex_ itself
  Outcome klines(const FeedRequest& request);         // under mutex_

  std::unique_ptr<LoopbackServer> server_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::vector<FakeKline>> klines_;
  long long server_time_ms_ = 0;
  std::map<std::string, Json> trades_;
  Json calendar_ = Json::array();
  std::deque<FeedReply> script_;
  std::vector<FeedRequest> requests_;
};

}  // namespace qv::testing
