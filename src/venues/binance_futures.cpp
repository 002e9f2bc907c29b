#include "venues/binance_futures.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "foundation/text.h"
#include "foundation/values.h"

namespace qv::venues {

namespace fd = qv::foundation;

const std::vector<std::string> kBinanceProductionUrls = {
    "https://fapi.binance.com", "https://fapi1.binance.com", "https://fapi2.binance.com",
    "https://fapi3.binance.com"};
const std::vector<std::string> kBinanceTestnetUrls = {"https://testnet.binancefuture.com"};

namespace {

using foundation::kUserAgent;
constexpr double kTimeoutSeconds = 12.0;
constexpr double kSyncMaxAge = 300.0;
constexpr double kRulesTtl = 3600.0;
constexpr double kBalanceTtl = 3.0;
constexpr double kPositionsTtl = 1.5;
constexpr double kOrdersTtl = 4.0;

struct Timeframe {
  const char* key;
  const char* interval;
  int limit;
  double max_age;  // how old the newest remembered bar may be to stand in
};
constexpr Timeframe kTimeframes[] = {{"m1", "1m", 240, 180},    {"m5", "5m", 180, 900},
                                     {"m15", "15m", 160, 2700}, {"h1", "1h", 120, 10800},
                                     {"h4", "4h", 90, 43200},   {"d1", "1d", 45, 172800}};

bool retry_status(int status) {
  switch (status) {
    case 403:
    case 408:
    case 451:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

std::string form_text(const Json& params) {
  std::vector<std::pair<std::string, std::string>> fields;
  for (auto it = params.begin(); it != params.end(); ++it) {
    if (it.value().is_null()) continue;
    fields.emplace_back(it.key(), venue_param_text(it.value()));
  }
  return fd::form_encode(fields);
}

Decimal field_decimal(const Json& row, const char* key, const char* group) {
  try {
    return venue_decimal_or_zero(row.is_object() ? row.value(key, Json()) : Json());
  } catch (const fd::Error& e) {
    throw ExchangeAPIError(fmt::format("{}字段无效：{}", group, e.what()));
  }
}

const std::string& symbol_of(const Json& params) {
  static const std::string empty;
  for (const char* key : {"symbol", "instId"}) {
    auto it = params.find(key);
    if (it != params.end() && it->is_string()) return it->get_ref<const std::string&>();
  }
  return empty;
}

}  // namespace

BinanceFuturesAPI::BinanceFuturesAPI(const std::string& api_key, const std::string& api_secret,
                                     bool testnet, const VenueConnection& connection)
    : api_key_(check_credential("Binance", "API Key", api_key)),
      secret_(check_credential("Binance", "Secret Key", api_secret)),
      base_urls_(!connection.base_urls.empty() ? connection.base_urls
                 : testnet                     ? kBinanceTestnetUrls
                                               : kBinanceProductionUrls),
      http_(connection.http ? connection.http : fd::make_http_client()),
      clock_(connection.clock ? connection.clock : &fd::system_clock()) {}

std::string BinanceFuturesAPI::base_url() const {
  std::lock_guard lock(state_mutex_);
  return base_urls_[base_index_];
}

long long BinanceFuturesAPI::offset_ms() const {
  std::lock_guard lock(state_mutex_);
  return offset_;
}

long long BinanceFuturesAPI::local_ms() const {
  return static_cast<long long>(std::floor(clock_->now() * 1000.0));
}

void BinanceFuturesAPI::rotate() {
  std::lock_guard lock(state_mutex_);
  if (base_urls_.size() > 1) base_index_ = (base_index_ + 1) % base_urls_.size();
}

std::optional<Json> BinanceFuturesAPI::cache_get(const std::string& key, double max_age) {
  std::lock_guard lock(state_mutex_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  if (max_age >= 0 && clock_->monotonic() - it->second.first >= max_age) return std::nullopt;
  return it->second.second;
}

void BinanceFuturesAPI::cache_put(const std::string& key, const Json& value) {
  std::lock_guard lock(state_mutex_);
  cache_[key] = {clock_->monotonic(), value};
}

void BinanceFuturesAPI::cache_drop(const std::string& key) {
  std::lock_guard lock(state_mutex_);
  cache_.erase(key);
}

Json BinanceFuturesAPI::transport(const std::string& method, const std::string& path,
                                  const std::string& query, bool held_back) {
  const bool is_get = method == "GET";
  if (is_get && held_back) {
    double left;
    {
      std::lock_guard lock(state_mutex_);
      left = backoff_until_ - clock_->monotonic();
    }
    if (left > 0) {
      long long wait = std::max<long long>(1, static_cast<long long>(left));
      throw ExchangeAPIError(fmt::format("Binance请求已临时退避，约{}秒后自动恢复", wait));
    }
  }
  const bool query_in_url = is_get || method == "DELETE";
  int attempts = 1;
  if (is_get) attempts = static_cast<int>(std::min<std::size_t>(2, base_urls_.size()));
  std::optional<ExchangeAPIError> last_error;

  for (int attempt = 1; attempt <= attempts; ++attempt) {
    const bool attempt_left = attempt < attempts;
    fd::HttpRequest req;
    req.method = method;
    req.url = base_url() + path + (query_in_url && !query.empty() ? "?" + query : "");
    if (!query_in_url) req.body = query;
    req.headers = {{"X-MBX-APIKEY", api_key_},
                   {"Content-Type", "application/x-www-form-urlencoded"},
                   {"Accept", "application/json"},
                   {"User-Agent", std::string(kUserAgent)},
                   {"Connection", "close"}};
    req.connect_timeout_seconds = kTimeoutSeconds;
    req.read_timeout_seconds = kTimeoutSeconds;

    fd::HttpResponse resp;
    try {
      gate_.acquire();
      struct Release {
        std::counting_semaphore<2>& gate;
        ~Release() { gate.release(); }
      } release{gate_};
      resp = http_->send(req);
    } catch (const fd::ConnectionError& e) {
      std::string text = fmt::format("Binance网络连接失败（已尝试官方线路 {}/{}）：{}", attempt,
                                     attempts, error_detail(e.what(), api_key_));
      if (!is_get && !surely_unsent(e))
        throw ExchangeOutcomeUnknownError(text + std::string(kOutcomeUnknownNote));
      last_error.emplace(text);
      if (attempt_left) {
        rotate();
        clock_->sleep(0.5 * attempt);
        continue;
      }
      throw *last_error;
    }

    if (resp.status >= 400) {
      std::string text =
          fmt::format("Binance HTTP {}: {}", resp.status, error_detail(resp.body, api_key_));
      if (resp.status == 418 || resp.status == 429) {
        long long seconds = 30;
        std::string header = fd::trim(find_header(resp.headers, "Retry-After"));
        if (!header.empty() &&
            std::all_of(header.begin(), header.end(),
                        [](char c) { return c >= '0' && c <= '9'; }) &&
            header.size() < 10)
          seconds = std::clamp<long long>(std::stoll(header), 10, 120);
        std::lock_guard lock(state_mutex_);
        backoff_until_ = std::max(backoff_until_, clock_->monotonic() + seconds);
        throw ExchangeAPIError(text);
      }
      if (is_get && attempt_left && retry_status(resp.status)) {
        last_error.emplace(text);
        rotate();
        clock_->sleep(0.5 * attempt);
        continue;
      }
      // A 5xx says nothing about whether an order went through.
      if (!is_get && resp.status >= 500)
        throw ExchangeOutcomeUnknownError(text + std::string(kOutcomeUnknownNote));
      throw ExchangeAPIError(text);
    }

    std::string reason;
    if (fd::trim(resp.body).empty()) {
      reason = "empty_response";
    } else {
      try {
        return fd::parse_json(resp.body);
      } catch (const fd::Error& e) {
        reason = error_detail(e.what(), api_key_, 8192, 200);
      }
    }
    std::string text = fmt::format(
        "Binance返回了空内容或非JSON响应（通常是代理节点、地区拦截或官方线路临时异常）：{}",
        reason);
    if (is_get && attempt_left) {
      last_error.emplace(text);
      rotate();
      clock_->sleep(0.5 * attempt);
      continue;
    }
    // The venue answered with success but the body is unreadable: the order may stand.
    if (!is_get) throw ExchangeOutcomeUnknownError(text + std::string(kOutcomeUnknownNote));
    throw ExchangeAPIError(text);
  }
  if (last_error) throw *last_error;
  throw ExchangeAPIError("Binance网络请求失败");
}

void BinanceFuturesAPI::sync_clock() {
  std::lock_guard lock(sync_mutex_);
  long long before = local_ms();
  // Not held back by a rate-limit pause: an order still needs the time.
  Json answer = transport("GET", "/fapi/v1/time", "", false);
  long long after = local_ms();
  auto server =
      answer.is_object() ? fd::read_whole(answer.value("serverTime", Json())) : std::nullopt;
  if (!server) throw ExchangeAPIError("Binance服务器时间不可用");
  long long mid = static_cast<long long>(std::floor((before + after) / 2.0));
  std::lock_guard state(state_mutex_);
  offset_ = *server - mid;
  last_sync_ = clock_->monotonic();
}

Json BinanceFuturesAPI::request(const std::string& method, const std::string& path,
                                const Json& params, bool signed_request) {
  if (signed_request) {
    bool stale;
    {
      std::lock_guard lock(state_mutex_);
      stale = !last_sync_ || clock_->monotonic() - *last_sync_ > kSyncMaxAge;
    }
    if (stale) sync_clock();
  }
  for (int attempt = 1;; ++attempt) {
    Json fields = params.is_object() ? params : Json::object();
    if (signed_request) {
      fields["timestamp"] = local_ms() + offset_ms();
      fields["recvWindow"] = 5000;
    }
    std::string query = form_text(fields);
    if (signed_request) query += "&signature=" + hmac_sha256_hex(secret_, query);
    try {
      return transport(method, path, query);
    } catch (const ExchangeOutcomeUnknownError&) {
      throw;
    } catch (const ExchangeAPIError& e) {
      std::string_view text = e.what();
      bool time_error = text.find("-1021") != std::string_view::npos ||
                        text.find("recvWindow") != std::string_view::npos;
      if (signed_request && attempt == 1 && time_error) {
        sync_clock();
        continue;
      }
      throw;
    }
  }
}

Json BinanceFuturesAPI::validate_credentials() {
  Json account = request("GET", "/fapi/v2/account", Json::object(), true);
  if (!account.is_object()) throw ExchangeAPIError("Binance账户鉴权响应格式异常");
  auto can_trade = account.find("canTrade");
  if (can_trade != account.end() && can_trade->is_boolean() && !can_trade->get<bool>())
    throw ExchangeAPIError("Binance API没有合约交易权限；请开启合约交易权限并保持提现权限关闭");
  std::string mode = "one_way";
  try {
    Json dual = request("GET", "/fapi/v1/positionSide/dual", Json::object(), true);
    if (dual.is_object() && fd::is_json_true(dual.value("dualSidePosition", Json())))
      mode = "hedge";
  } catch (const ExchangeAPIError&) {
  }
  Json assets = account.value("assets", Json::array());
  Json result;
  result["ok"] = true;
  result["account_assets"] = assets.is_array() ? assets.size() : 0;
  result["endpoint"] = base_url();
  result["position_mode"] = mode;
  return result;
}

std::vector<std::string> BinanceFuturesAPI::symbols() {
  Json info = request("GET", "/fapi/v1/exchangeInfo", Json::object(), false);
  const Json rows = _exchange_list(_exchange_dict(info, "Binance品种列表").value("symbols", Json()),
                                   "Binance品种列表");
  std::vector<std::string> out;
  for (const Json& row : rows) {
    if (!row.is_object()) continue;
    std::string symbol = fd::to_text(row.value("symbol", Json()));
    std::string contract = fd::to_text(row.value("contractType", Json()));
    bool perpetual = std::find(BINANCE_SUPPORTED_PERPETUAL_TYPES.begin(),
                               BINANCE_SUPPORTED_PERPETUAL_TYPES.end(),
                               contract) != BINANCE_SUPPORTED_PERPETUAL_TYPES.end();
    if (!symbol.empty() && fd::to_text(row.value("status", Json())) == "TRADING" && perpetual)
      out.push_back(symbol);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Json BinanceFuturesAPI::rules(const std::string& symbol) {
  const std::string key = "rules:" + symbol;
  if (auto hit = cache_get(key, kRulesTtl)) return *hit;
  Json info = request("GET", "/fapi/v1/exchangeInfo", Json::object(), false);
  const Json rows = _exchange_list(_exchange_dict(info, "Binance品种规则").value("symbols", Json()),
                                   "Binance品种规则");
  for (const Json& row : rows) {
    if (!row.is_object() || fd::to_text(row.value("symbol", Json())) != symbol) continue;
    Json filters = Json::object();
    const Json row_filters =
        _exchange_list(row.value("filters", Json::array()), "Binance品种规则filters");
    for (const Json& f : row_filters) {
      if (!f.is_object()) continue;
      std::string type = fd::to_text(f.value("filterType", Json()));
      if (!type.empty()) filters[type] = f;
    }
    Json result = {{"raw", row}, {"filters", filters}};
    cache_put(key, result);
    return result;
  }
  throw ExchangeAPIError("品种不可交易");
}

std::string BinanceFuturesAPI::settlement_currency(const std::string& symbol) {
  Json raw = rules(symbol)["raw"];
  for (const char* key : {"marginAsset", "quoteAsset"}) {
    std::string text = fd::trim(fd::to_text(raw.value(key, Json())));
    if (!text.empty()) return fd::to_upper(text);
  }
  return "USDT";
}

Balance BinanceFuturesAPI::balance(const std::string& currency_in) {
  const std::string currency = fd::to_upper(fd::trim(currency_in));
  const std::string key = "balance:" + currency;
  Json row;
  if (auto hit = cache_get(key, kBalanceTtl)) {
    row = *hit;
  } else {
    Json rows = request("GET", "/fapi/v2/balance", Json::object(), true);
    row = Json::object();
    for (const Json& r : _exchange_list(rows, "Binance余额")) {
      if (r.is_object() && fd::to_upper(fd::to_text(r.value("asset", Json()))) == currency) {
        row = r;
        break;
      }
    }
    cache_put(key, row);
  }
  Balance b;
  b.currency = currency;
  b.balance = field_decimal(row, "balance", "Binance余额");
  b.unrealized = field_decimal(row, "crossUnPnl", "Binance余额");
  b.available = field_decimal(row, "availableBalance", "Binance余额");
  b.equity = b.balance + b.unrealized;
  return b;
}

Json BinanceFuturesAPI::positions(const std::string& symbol) {
  const std::string key = "positions:" + symbol;
  if (auto hit = cache_get(key, kPositionsTtl)) return *hit;
  Json rows = request("GET", "/fapi/v2/positionRisk", {{"symbol", symbol}}, true);
  Json out = Json::array();
  for (const Json& row : _exchange_list(rows, "Binance持仓")) {
    if (!row.is_object()) continue;
    if (!field_decimal(row, "positionAmt", "Binance持仓").is_zero()) out.push_back(row);
  }
  cache_put(key, out);
  return out;
}

Decimal BinanceFuturesAPI::quote(const std::string& symbol) {
  Json row = request("GET", "/fapi/v1/premiumIndex", {{"symbol", symbol}}, false);
  _exchange_dict(row, "Binance标记价格");
  auto price = read_venue_decimal(row.value("markPrice", Json()));
  if (!price)
    throw ExchangeAPIError(
        fmt::format("Binance标记价格字段无效：{}",
                    fd::cp_cut(fd::to_text(row.value("markPrice", Json())), 40)));
  return *price;
}

BookQuote BinanceFuturesAPI::book_quote(const std::string& symbol) {
  Json row = request("GET", "/fapi/v1/ticker/bookTicker", {{"symbol", symbol}}, false);
  _exchange_dict(row, "Binance盘口");
  return {field_decimal(row, "bidPrice", "Binance盘口"),
          field_decimal(row, "askPrice", "Binance盘口")};
}

Json BinanceFuturesAPI::read_bars(const std::string& symbol, const std::string& interval, int limit,
                                  double max_age) {
  const std::string good_key = "bars:" + symbol + ":" + interval;
  try {
    Json rows = request("GET", "/fapi/v1/klines",
                        {{"symbol", symbol}, {"interval", interval}, {"limit", limit}}, false);
    const std::string label = fmt::format("Binance {} K线", interval);
    Json bars = Json::array();
    double last_time = -1;
    for (const Json& row : _exchange_list(rows, label)) {
      if (!row.is_array() || row.size() < 10)
        throw ExchangeAPIError(fmt::format("Binance {} K线字段数量不足", interval));
      auto field = [&](std::size_t i) {
        auto v = fd::read_finite(row[i]);
        if (!v)
          throw ExchangeAPIError(fmt::format("Binance {} K线字段无效：{}", interval,
                                             fd::cp_cut(fd::to_text(row[i]), 40)));
        return *v;
      };
      double time = std::floor(field(0) / 1000.0);
      double volume = field(5);
      double taker_buy = field(9);
      double delta = taker_buy - (volume - taker_buy);
      if (time <= last_time)
        throw ExchangeAPIError(fmt::format("Binance {} K线时间顺序或重复数据异常", interval));
      last_time = time;
      bars.push_back({{"time", static_cast<long long>(time)},
                      {"open", field(1)},
                      {"high", field(2)},
                      {"low", field(3)},
                      {"close", field(4)},
                      {"volume", volume},
                      {"delta", delta},
                      {"delta_ratio", volume == 0 ? 0.0 : delta / volume}});
    }
    if (!bars.empty()) cache_put(good_key, bars);
    return bars;
  } catch (const ExchangeAPIError&) {
    auto good = cache_get(good_key, -1);
    if (good && !good->empty() && clock_->now() - good->back()["time"].get<double>() <= max_age)
      return *good;
    throw;
  }
}

Json BinanceFuturesAPI::market(const std::string& symbol) {
  Json timeframes = Json::object();
  for (const Timeframe& tf : kTimeframes)
    timeframes[tf.key] = read_bars(symbol, tf.interval, tf.limit, tf.max_age);
  const Json& m1 = timeframes["m1"];
  // Without an M1 bar the quote's freshness cannot be judged: no guess.
  if (m1.empty()) throw ExchangeAPIError("Binance 1m K线为空，无法判断行情新鲜度");
  double bid = 0, ask = 0;
  try {
    BookQuote q = book_quote(symbol);
    bid = q.bid.to_double();
    ask = q.ask.to_double();
  } catch (const ExchangeAPIError&) {
    bid = ask = m1.back()["close"].get<double>();
  }
  const double newest_m1 = m1.back()["time"].get<double>();  // m1 lives in timeframes
  return venue_market_snapshot("Binance Futures", symbol, std::move(timeframes), bid, ask, newest_m1,
                               clock_->now());
}

Json BinanceFuturesAPI::orders(const std::string& symbol) {
  const std::string key = "orders:" + symbol;
  const std::string good_key = "algo_good:" + symbol;
  if (auto hit = cache_get(key, kOrdersTtl)) return *hit;
  Json ordinary = request("GET", "/fapi/v1/openOrders", {{"symbol", symbol}}, true);
  Json result = _exchange_list(ordinary, "Binance普通挂单");
  Json algo_rows = Json::array();
  try {
    Json answer = request("GET", "/fapi/v1/openAlgoOrders", {{"symbol", symbol}}, true);
    if (answer.is_object() && answer.contains("orders")) answer = answer["orders"];
    std::set<std::string> seen;
    for (const Json& row : _exchange_list(answer, "Binance算法挂单")) {
      if (!row.is_object()) throw ExchangeAPIError("Binance算法挂单字段格式异常");
      Json copy = row;
      Json id =
          !row.value("algoId", Json()).is_null() ? row["algoId"] : row.value("orderId", Json());
      copy["orderId"] = id;
      Json type = row.value("orderType", Json());
      if (type.is_null()) type = row.value("type", Json());
      copy["type"] = type.is_null() ? Json("STOP_MARKET") : type;
      copy["stopPrice"] = !row.value("triggerPrice", Json()).is_null()
                              ? row["triggerPrice"]
                              : row.value("stopPrice", Json());
      copy["_algo"] = true;
      if (!id.is_null()) seen.insert(fd::to_text(id));
      algo_rows.push_back(copy);
    }
    {
      std::lock_guard lock(state_mutex_);
      algo_ids_.insert(seen.begin(), seen.end());
    }
    cache_put(good_key, algo_rows);
  } catch (const ExchangeAPIError&) {
    algo_rows = cache_get(good_key, -1).value_or(Json::array());
  }
  for (const Json& row : algo_rows) result.push_back(row);
  cache_put(key, result);
  return result;
}

Json BinanceFuturesAPI::place(const Json& params_in) {
  if (!params_in.is_object()) throw ExchangeAPIError("Binance下单参数应为对象");
  Json params = params_in;
  cache_drop("orders:" + symbol_of(params));
  std::string type = fd::ascii_upper(fd::to_text(params.value("type", Json())));
  if (type != "STOP_MARKET") return request("POST", "/fapi/v1/order", params, true);

  Json algo = params;
  algo["algoType"] = "CONDITIONAL";
  Json trigger = algo.value("stopPrice", Json());
  algo.erase("stopPrice");
  algo["triggerPrice"] = trigger;
  algo.erase("newOrderRespType");
  Json client_id = algo.value("newClientOrderId", Json());
  algo.erase("newClientOrderId");
  if (!fd::to_text(client_id).empty()) algo["clientAlgoId"] = client_id;
  Json answer = request("POST", "/fapi/v1/algoOrder", algo, true);
  if (answer.is_object()) {
    Json id = !answer.value("algoId", Json()).is_null() ? answer["algoId"]
                                                        : answer.value("orderId", Json());
    answer["orderId"] = id;
    answer["type"] = "STOP_MARKET";
    if (!id.is_null()) {
      std::lock_guard lock(state_mutex_);
      algo_ids_.insert(fd::to_text(id));
    }
  }
  return answer;
}

Json BinanceFuturesAPI::cancel(const std::string& symbol, const std::string& order_id) {
  bool algo = false;
  for (const Json& row : orders(symbol)) {
    if (row.is_object() && fd::to_text(row.value("orderId", Json())) == order_id) {
      algo = fd::is_json_true(row.value("_algo", Json()));
      break;
    }
  }
  {
    std::lock_guard lock(state_mutex_);
    algo = algo || algo_ids_.count(order_id) > 0;
  }
  Json answer;
  try {
    answer = algo ? request("DELETE", "/fapi/v1/algoOrder",
                            {{"symbol", symbol}, {"algoId", order_id}}, true)
                  : request("DELETE", "/fapi/v1/order", {{"symbol", symbol}, {"orderId", order_id}},
                            true);
  } catch (const ExchangeAPIError&) {
    cache_drop("orders:" + symbol);  // the order may be gone all the same
    throw;
  }
  {
    std::lock_guard lock(state_mutex_);
    algo_ids_.erase(order_id);
  }
  cache_drop("orders:" + symbol);
  return answer;
}

Json BinanceFuturesAPI::close_market(const std::string& symbol, const Json& position) {
  if (!position.is_object()) throw ExchangeAPIError("Binance持仓响应格式异常：应为对象");
  std::string side = fd::ascii_upper(fd::to_trimmed_text(position.value("positionSide", Json())));
  if (side == "LONG" || side == "SHORT")
    throw ExchangeAPIError(
        "Binance账户为双向持仓模式，一键市价平仓只支持单向持仓；请在交易所手动平仓或改为单向持仓模"
        "式");
  Decimal amount = field_decimal(position, "positionAmt", "Binance持仓");
  if (amount.is_zero()) throw ExchangeAPIError("Binance持仓数量为0，无需平仓");
  Json params;
  params["symbol"] = symbol;
  params["side"] = amount > Decimal(0) ? "SELL" : "BUY";
  params["type"] = "MARKET";
  params["quantity"] = amount.abs().to_fixed();
  params["reduceOnly"] = "true";
  params["newOrderRespType"] = "RESULT";
  return place(params);
}

Json BinanceFuturesAPI::trade_history(const std::string& symbol, long long start_ms) {
  Json rows =
      request("GET", "/fapi/v1/userTrades",
              {{"symbol", symbol}, {"startTime", std::max(0LL, start_ms)}, {"limit", 1000}}, true);
  Json out = Json::array();
  for (const Json& row : _exchange_list(rows, "Binance成交记录"))
    if (row.is_object()) out.push_back(row);
  return out;
}

}  // namespace qv::venues
