#include "venues/okx_swap.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "foundation/text.h"
#include "foundation/values.h"

namespace qv::venues {

namespace fd = qv::foundation;

const std::vector<std::string> kOkxUrls = {"https://www.okx.com", "https://aws.okx.com"};

namespace {

constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Quorvantis/1.10.14-beta";
constexpr double kTimeoutSeconds = 20.0;
constexpr double kSyncMaxAge = 300.0;

struct Timeframe {
  const char* key;
  const char* bar;
  int limit;
};
constexpr Timeframe kTimeframes[] = {{"m1", "1m", 240}, {"m5", "5m", 180}, {"m15", "15m", 160},
                                     {"h1", "1H", 120}, {"h4", "4H", 90},  {"d1", "1D", 45}};

bool retry_status(int status) {
  switch (status) {
    case 403:
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

// An answer with a code other than "0"; keeps `data`, whose rows may say more.
class OkxCodeError : public ExchangeAPIError {
 public:
  OkxCodeError(const std::string& message, Json data)
      : ExchangeAPIError(message), data_(std::move(data)) {}
  const Json& data() const { return data_; }

 private:
  Json data_;
};

// The first row's own refusal code, when it names one other than "0".
std::optional<std::pair<std::string, std::string>> row_refusal(const Json& data) {
  if (!data.is_array() || data.empty() || !data[0].is_object()) return std::nullopt;
  std::string code = fd::to_trimmed_text(data[0].value("sCode", Json()));
  if (code.empty() || code == "0") return std::nullopt;
  std::string msg = fd::to_trimmed_text(data[0].value("sMsg", Json()));
  return std::make_pair(code, msg.empty() ? std::string("未知错误") : msg);
}

bool is_set(const Json& value) {
  if (value.is_null()) return false;
  std::string text = fd::to_trimmed_text(value);
  return !text.empty() && text != "0" && text != "-1";
}

const Json& list_of_objects(const Json& value, const char* message) {
  if (!value.is_array()) throw ExchangeAPIError(message);
  for (const Json& row : value)
    if (!row.is_object()) throw ExchangeAPIError(message);
  return value;
}

Decimal okx_decimal(const Json& row, const char* key, const char* group) {
  try {
    return venue_decimal_or_zero(row.value(key, Json()));
  } catch (const fd::Error& e) {
    throw ExchangeAPIError(fmt::format("{}：{}", group, e.what()));
  }
}

std::string first_id(const Json& row) {
  for (const char* key : {"orderId", "ordId", "algoId"}) {
    std::string text = fd::to_trimmed_text(row.value(key, Json()));
    if (!text.empty()) return text;
  }
  return {};
}

}  // namespace

OKXSwapAPI::OKXSwapAPI(const std::string& api_key, const std::string& api_secret,
                       const std::string& passphrase, bool testnet,
                       const VenueConnection& connection)
    : api_key_(check_credential("OKX", "API Key", api_key)),
      secret_(check_credential("OKX", "Secret Key", api_secret)),
      passphrase_(check_credential("OKX", "Passphrase", passphrase)),
      testnet_(testnet),
      base_urls_(connection.base_urls.empty() ? kOkxUrls : connection.base_urls),
      http_(connection.http ? connection.http : fd::make_http_client()),
      clock_(connection.clock ? connection.clock : &fd::system_clock()) {}

std::string OKXSwapAPI::base_url() const {
  std::lock_guard lock(state_mutex_);
  return base_urls_[base_index_];
}

long long OKXSwapAPI::offset_ms() const {
  std::lock_guard lock(state_mutex_);
  return offset_;
}

std::string OKXSwapAPI::position_mode() const {
  std::lock_guard lock(state_mutex_);
  return position_mode_;
}

std::string OKXSwapAPI::scrub(std::string_view text, std::size_t max_chars) const {
  return error_detail(error_detail(text, api_key_, 8192, max_chars), passphrase_, 8192, max_chars);
}

long long OKXSwapAPI::local_ms() const {
  return static_cast<long long>(std::floor(clock_->now() * 1000.0));
}

std::string OKXSwapAPI::timestamp_text() const {
  long long ms = local_ms() + offset_ms();
  long long seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  return fd::format_time(static_cast<double>(seconds), 0, "%Y-%m-%dT%H:%M:%S") +
         fmt::format(".{:03d}Z", ms - seconds * 1000);
}

void OKXSwapAPI::rotate() {
  std::lock_guard lock(state_mutex_);
  if (base_urls_.size() > 1) base_index_ = (base_index_ + 1) % base_urls_.size();
}

void OKXSwapAPI::sync_clock() {
  std::lock_guard lock(sync_mutex_);
  long long before = local_ms();
  Json data = request("GET", "/api/v5/public/time", Json::object(), false);
  long long after = local_ms();
  std::optional<long long> ts;
  if (data.is_array() && !data.empty() && data[0].is_object())
    ts = fd::read_whole(data[0].value("ts", Json()));
  if (!ts) throw ExchangeAPIError("OKX服务器时间不可用");
  long long mid = static_cast<long long>(std::floor((before + after) / 2.0));
  std::lock_guard state(state_mutex_);
  offset_ = *ts - mid;
  last_sync_ = clock_->monotonic();
}

Json OKXSwapAPI::request(const std::string& method, const std::string& path, const Json& params,
                         bool signed_request) {
  if (signed_request) {
    bool stale;
    {
      std::lock_guard lock(state_mutex_);
      stale = !last_sync_ || clock_->monotonic() - *last_sync_ > kSyncMaxAge;
    }
    if (stale) sync_clock();
  }
  const bool is_get = method == "GET";
  std::string target = path;
  std::string body;
  if (is_get) {
    std::vector<std::pair<std::string, std::string>> fields;
    if (params.is_object())
      for (auto it = params.begin(); it != params.end(); ++it)
        if (!it.value().is_null()) fields.emplace_back(it.key(), venue_param_text(it.value()));
    if (!fields.empty()) target += "?" + fd::form_encode(fields);
  } else {
    body = fd::to_json_text(params, fd::ascii_escaped(fd::kCompactJson));
  }

  int attempts = is_get ? 3 : 1;
  bool resynced = false;
  std::optional<ExchangeAPIError> last_error;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    const bool attempt_left = attempt < attempts;
    fd::HttpRequest req;
    req.method = method;
    req.url = base_url() + target;
    req.body = body;
    req.headers = {{"Content-Type", "application/json"},
                   {"Accept", "application/json"},
                   {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"},
                   {"User-Agent", kUserAgent},
                   {"Connection", "close"}};
    if (signed_request) {
      std::string ts = timestamp_text();
      req.headers.emplace_back("OK-ACCESS-KEY", api_key_);
      req.headers.emplace_back("OK-ACCESS-SIGN",
                               hmac_sha256_base64(secret_, ts + method + target + body));
      req.headers.emplace_back("OK-ACCESS-TIMESTAMP", ts);
      req.headers.emplace_back("OK-ACCESS-PASSPHRASE", passphrase_);
      if (testnet_) req.headers.emplace_back("x-simulated-trading", "1");
    }
    req.connect_timeout_seconds = kTimeoutSeconds;
    req.read_timeout_seconds = kTimeoutSeconds;

    fd::HttpResponse resp;
    try {
      resp = http_->send(req);
    } catch (const fd::ConnectionError& e) {
      std::string text = fmt::format("OKX网络连接失败（已尝试官方线路 {}/{}）：{}", attempt,
                                     attempts, scrub(e.what()));
      if (!is_get && !surely_unsent(e))
        throw ExchangeOutcomeUnknownError(text + std::string(kOutcomeUnknownNote));
      last_error.emplace(text);
      if (is_get && attempt_left) {
        rotate();
        clock_->sleep(0.5 * attempt);
        continue;
      }
      throw *last_error;
    }

    std::optional<Json> parsed;
    std::string parse_error;
    try {
      parsed = fd::parse_json(resp.body);
    } catch (const fd::Error& e) {
      parse_error = e.what();
    }
    const std::string code =
        parsed && parsed->is_object() ? fd::to_trimmed_text(parsed->value("code", Json())) : "";
    if (code == "50102" && signed_request && !resynced) {
      // The timestamp expired: resync and sign anew, once, whatever the method.
      resynced = true;
      sync_clock();
      if (!attempt_left) ++attempts;
      continue;
    }

    if (resp.status >= 400) {
      std::string detail = scrub(resp.body);
      std::string text = fmt::format("OKX HTTP {}: {}", resp.status, detail);
      if (is_get && attempt_left &&
          (retry_status(resp.status) || detail.find("1010") != std::string::npos)) {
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
    if (!parsed) {
      std::string text = fmt::format("OKX响应格式错误：{}", scrub(parse_error, 200));
      if (!is_get) throw ExchangeOutcomeUnknownError(text + std::string(kOutcomeUnknownNote));
      throw ExchangeAPIError(text);
    }
    if (!parsed->is_object()) throw ExchangeAPIError("OKX response is empty or not JSON object");
    Json data = parsed->value("data", Json::array());
    if (data.is_null()) data = Json::array();
    if (code != "0") {
      std::string text =
          fmt::format("OKX {}: {}", code, scrub(fd::to_text(parsed->value("msg", Json()))));
      if (auto refusal = row_refusal(data))
        text += fmt::format("（{}: {}）", refusal->first, scrub(refusal->second));
      throw OkxCodeError(text, data);
    }
    return data;
  }
  if (last_error) throw *last_error;
  throw ExchangeAPIError("OKX网络请求失败");
}

std::optional<Json> OKXSwapAPI::cache_peek(const std::string& key) const {
  std::lock_guard lock(state_mutex_);
  auto it = read_cache_.find(key);
  if (it == read_cache_.end()) return std::nullopt;
  return it->second.second;
}

Json OKXSwapAPI::cached_read(const std::string& key, double fresh, double stale,
                             const std::function<Json()>& read) {
  const double now = clock_->monotonic();
  std::optional<std::pair<double, Json>> entry;
  {
    std::lock_guard lock(state_mutex_);
    auto it = read_cache_.find(key);
    if (it != read_cache_.end()) entry = it->second;
  }
  if (entry && now - entry->first <= fresh) return entry->second;
  try {
    Json value = read();
    std::lock_guard lock(state_mutex_);
    read_cache_[key] = {clock_->monotonic(), value};
    return value;
  } catch (const ExchangeAPIError&) {
    if (entry && now - entry->first <= stale) return entry->second;
    throw;
  }
}

void OKXSwapAPI::drop_trade_caches() {
  std::lock_guard lock(state_mutex_);
  for (auto it = read_cache_.begin(); it != read_cache_.end();) {
    const std::string& key = it->first;
    bool trade = key.rfind("positions:", 0) == 0 || key.rfind("orders:", 0) == 0 ||
                 key.rfind("balance:", 0) == 0 || key.rfind("quote:", 0) == 0;
    it = trade ? read_cache_.erase(it) : std::next(it);
  }
}

Json OKXSwapAPI::validate_credentials() {
  Json data = request("GET", "/api/v5/account/config", Json::object(), true);
  if (!data.is_array() || data.empty() || !data[0].is_object())
    throw ExchangeAPIError(
        "OKX账户配置响应格式异常，请确认API读取权限、Passphrase和正式/模拟盘选项");
  const Json& row = data[0];
  std::vector<std::string> perms;
  for (const std::string& part : fd::split(fd::to_text(row.value("perm", Json())), ",")) {
    std::string p = fd::to_lower(fd::trim(part));
    if (!p.empty()) perms.push_back(p);
  }
  if (!perms.empty() && std::find(perms.begin(), perms.end(), "trade") == perms.end())
    throw ExchangeAPIError("OKX API没有交易权限；请添加Trade权限并保持Withdraw权限关闭");
  std::string mode = fd::to_trimmed_text(row.value("posMode", Json()));
  if (mode.empty()) mode = "net_mode";
  {
    std::lock_guard lock(state_mutex_);
    position_mode_ = mode;
  }
  Json result;
  result["ok"] = true;
  result["position_mode"] = mode;
  result["endpoint"] = base_url();
  return result;
}

std::string OKXSwapAPI::order_position_side(const std::string& side) {
  if (position_mode().empty()) validate_credentials();
  if (position_mode() != "long_short_mode") return "net";
  std::string s = fd::ascii_upper(fd::trim(side));
  return s == "BUY" || s == "LONG" ? "long" : "short";
}

std::vector<std::string> OKXSwapAPI::symbols() {
  Json data = request("GET", "/api/v5/public/instruments", {{"instType", "SWAP"}}, false);
  std::vector<std::string> out;
  for (const Json& row : list_of_objects(data, "OKX品种列表响应格式异常")) {
    std::string id = fd::to_trimmed_text(row.value("instId", Json()));
    if (!id.empty() && fd::to_text(row.value("state", Json())) == "live") out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Json OKXSwapAPI::rules(const std::string& symbol) {
  Json data = request("GET", "/api/v5/public/instruments",
                      {{"instType", "SWAP"}, {"instId", symbol}}, false);
  if (!data.is_array() || data.empty() || !data[0].is_object())
    throw ExchangeAPIError("OKX品种规则响应格式异常或品种不可交易");
  const Json& row = data[0];
  auto text = [&](const char* key) { return fd::to_text(row.value(key, Json())); };
  return {{"raw", row},
          {"tick_size", text("tickSz")},
          {"lot_size", text("lotSz")},
          {"min_size", text("minSz")},
          {"contract_value", text("ctVal")}};
}

std::string OKXSwapAPI::settlement_currency(const std::string& symbol) {
  Json raw = rules(symbol)["raw"];
  for (const char* key : {"settleCcy", "quoteCcy"}) {
    std::string text = fd::to_trimmed_text(raw.value(key, Json()));
    if (!text.empty()) return fd::to_upper(text);
  }
  return "USDT";
}

Balance OKXSwapAPI::balance(const std::string& currency_in) {
  const std::string currency = fd::to_upper(fd::trim(currency_in));
  Json detail = cached_read("balance:" + currency, 8.0, 45.0, [&] {
    Json data = request("GET", "/api/v5/account/balance", {{"ccy", currency}}, true);
    if (!data.is_array() || (!data.empty() && !data[0].is_object()))
      throw ExchangeAPIError("OKX余额响应格式异常");
    Json found = Json::object();
    if (data.empty()) return found;
    Json details = data[0].value("details", Json::array());
    for (const Json& row : list_of_objects(details, "OKX余额明细响应格式异常")) {
      if (fd::to_upper(fd::to_text(row.value("ccy", Json()))) == currency) {
        found = row;
        break;
      }
    }
    return found;
  });
  Balance b;
  b.currency = currency;
  b.equity = okx_decimal(detail, "eq", "OKX余额字段无效");
  Json cash = detail.value("cashBal", Json());
  bool cash_missing =
      cash.is_null() || (cash.is_string() && fd::trim(cash.get<std::string>()).empty());
  b.balance = cash_missing ? b.equity : okx_decimal(detail, "cashBal", "OKX余额字段无效");
  b.available = okx_decimal(detail, "availEq", "OKX余额字段无效");
  b.unrealized = b.equity - b.balance;
  return b;
}

Json OKXSwapAPI::positions(const std::string& symbol) {
  return cached_read("positions:" + symbol, 2.0, 30.0, [&] {
    Json data = request("GET", "/api/v5/account/positions", {{"instId", symbol}}, true);
    Json out = Json::array();
    for (const Json& row : list_of_objects(data, "OKX持仓响应格式异常"))
      if (!okx_decimal(row, "pos", "OKX持仓数量字段无效").is_zero()) out.push_back(row);
    return out;
  });
}

Json OKXSwapAPI::first_ticker(const std::string& symbol) {
  Json data = request("GET", "/api/v5/market/ticker", {{"instId", symbol}}, false);
  if (!data.is_array() || data.empty() || !data[0].is_object()) return Json();
  return data[0];
}

Decimal OKXSwapAPI::quote(const std::string& symbol) {
  Json value = cached_read("last:" + symbol, 1.0, 10.0, [&] {
    Json row = first_ticker(symbol);
    if (row.is_null()) throw ExchangeAPIError("OKX行情报价为空");
    auto last = read_venue_decimal(row.value("last", Json()));
    if (!last) throw ExchangeAPIError("OKX行情报价为空");
    return Json(last->to_string());
  });
  return Decimal::from_string(value.get<std::string>());
}

BookQuote OKXSwapAPI::book_quote(const std::string& symbol) {
  Json value = cached_read("quote:" + symbol, 1.0, 10.0, [&] {
    Json row = first_ticker(symbol);
    if (row.is_null()) throw ExchangeAPIError("OKX order book quote is empty");
    return Json{{"bid", okx_decimal(row, "bidPx", "OKX盘口字段无效").to_string()},
                {"ask", okx_decimal(row, "askPx", "OKX盘口字段无效").to_string()}};
  });
  return {Decimal::from_string(value["bid"].get<std::string>()),
          Decimal::from_string(value["ask"].get<std::string>())};
}

Json OKXSwapAPI::market(const std::string& symbol) {
  Json timeframes = Json::object();
  for (const Timeframe& tf : kTimeframes) {
    Json data = request("GET", "/api/v5/market/candles",
                        {{"instId", symbol}, {"bar", tf.bar}, {"limit", tf.limit}}, false);
    const std::string shape = fmt::format("OKX {} K线响应格式异常", tf.bar);
    if (!data.is_array()) throw ExchangeAPIError(shape);
    Json bars = Json::array();
    for (auto it = data.rbegin(); it != data.rend(); ++it) {
      const Json& row = *it;
      if (!row.is_array() || row.size() < 9) throw ExchangeAPIError(shape);
      auto field = [&](std::size_t i) {
        auto v = fd::read_finite(row[i]);
        if (!v)
          throw ExchangeAPIError(
              fmt::format("OKX {} K线字段无效：{}", tf.bar, fd::cp_cut(fd::to_text(row[i]), 40)));
        return *v;
      };
      bars.push_back({{"time", static_cast<long long>(std::floor(field(0) / 1000.0))},
                      {"open", field(1)},
                      {"high", field(2)},
                      {"low", field(3)},
                      {"close", field(4)},
                      {"volume", field(5)},
                      {"volume_quote", field(7)},
                      {"confirmed", fd::to_text(row[8]) == "1"}});
    }
    if (bars.empty()) throw ExchangeAPIError(fmt::format("OKX {} K线为空", tf.bar));
    timeframes[tf.key] = bars;
  }
  const Json& m1 = timeframes["m1"];
  double bid = 0, ask = 0;
  try {
    Json row = first_ticker(symbol);
    if (row.is_null()) throw ExchangeAPIError("OKX行情报价为空");
    bid = okx_decimal(row, "bidPx", "OKX盘口字段无效").to_double();
    ask = okx_decimal(row, "askPx", "OKX盘口字段无效").to_double();
  } catch (const ExchangeAPIError&) {
    if (m1.empty()) throw ExchangeAPIError("OKX行情报价和M1 K线均为空");
    bid = ask = m1.back()["close"].get<double>();
  }
  const double newest_m1 = m1.back()["time"].get<double>();  // m1 lives in timeframes
  return venue_market_snapshot("OKX Swap", symbol, std::move(timeframes), bid, ask, newest_m1,
                               clock_->now());
}

Json OKXSwapAPI::read_orders(const std::string& symbol) {
  Json ordinary = request("GET", "/api/v5/trade/orders-pending", {{"instId", symbol}}, true);
  list_of_objects(ordinary, "OKX普通挂单响应格式异常");
  Json algo_rows = Json::array();
  bool failed = false;
  for (const char* kind : {"conditional", "oco", "trigger"}) {
    try {
      Json data = request("GET", "/api/v5/trade/orders-algo-pending",
                          {{"instType", "SWAP"}, {"instId", symbol}, {"ordType", kind}}, true);
      for (const Json& row : list_of_objects(data, "OKX保护单响应格式异常")) {
        Json copy = row;
        copy["orderId"] = row.value("algoId", Json());
        copy["type"] = is_set(row.value("slTriggerPx", Json())) ? "STOP_MARKET" : "TAKE_PROFIT";
        copy["_algo"] = true;
        algo_rows.push_back(copy);
      }
    } catch (const ExchangeAPIError&) {
      failed = true;
    }
  }
  if (failed) {
    auto cached = cache_peek("orders:" + symbol);
    if (!cached)
      throw ExchangeAPIError("OKX网络临时中断，策略保护单暂时无法查询，状态未知，稍后自动重试");
    for (const Json& row : *cached)
      if (row.is_object() && fd::is_json_true(row.value("_algo", Json()))) algo_rows.push_back(row);
  }
  Json merged = Json::array();
  std::map<std::string, std::size_t> place_of;
  auto add = [&](const Json& row) {
    std::string id = first_id(row);
    if (id.empty()) id = fmt::format("#{}", merged.size());
    auto it = place_of.find(id);
    if (it != place_of.end()) {
      merged[it->second] = row;
    } else {
      place_of[id] = merged.size();
      merged.push_back(row);
    }
  };
  for (const Json& row : ordinary) add(row);
  for (const Json& row : algo_rows) add(row);
  return merged;
}

Json OKXSwapAPI::orders(const std::string& symbol) {
  return cached_read("orders:" + symbol, 6.0, 45.0, [&] { return read_orders(symbol); });
}

Json OKXSwapAPI::place(const Json& params) {
  if (!params.is_object()) throw ExchangeAPIError("OKX下单参数应为对象");
  Json body = Json::object();  // absent (null) values are not sent
  for (auto it = params.begin(); it != params.end(); ++it)
    if (!it.value().is_null()) body[it.key()] = it.value();
  Json data;
  try {
    data = request("POST", "/api/v5/trade/order", body, true);
  } catch (const OkxCodeError& e) {
    drop_trade_caches();
    if (auto refusal = row_refusal(e.data()))
      throw ExchangeAPIError(fmt::format("OKX下单失败 {}: {}", refusal->first, refusal->second));
    throw;
  } catch (const ExchangeAPIError&) {
    drop_trade_caches();
    throw;
  }
  drop_trade_caches();
  if (!data.is_array() || data.empty() || !data[0].is_object())
    throw ExchangeAPIError("OKX下单响应缺少订单结果");
  if (auto refusal = row_refusal(data))
    throw ExchangeAPIError(fmt::format("OKX下单失败 {}: {}", refusal->first, refusal->second));
  return data[0];
}

Json OKXSwapAPI::cancel(const std::string& symbol, const std::string& order_id) {
  Json found;
  for (const Json& row : orders(symbol)) {
    if (!row.is_object()) continue;
    for (const char* key : {"orderId", "ordId", "algoId"}) {
      if (fd::to_trimmed_text(row.value(key, Json())) == order_id) {
        found = row;
        break;
      }
    }
    if (!found.is_null()) break;
  }
  Json data;
  try {
    if (found.is_object() && fd::is_json_true(found.value("_algo", Json()))) {
      std::string algo_id = fd::to_trimmed_text(found.value("algoId", Json()));
      if (algo_id.empty()) algo_id = order_id;
      data = request("POST", "/api/v5/trade/cancel-algos",
                     Json::array({{{"instId", symbol}, {"algoId", algo_id}}}), true);
    } else {
      data = request("POST", "/api/v5/trade/cancel-order",
                     {{"instId", symbol}, {"ordId", order_id}}, true);
    }
  } catch (const ExchangeAPIError&) {
    drop_trade_caches();
    throw;
  }
  drop_trade_caches();
  return data;
}

Json OKXSwapAPI::amend_protection(const std::string& symbol, const Json& order,
                                  const std::string& action, const Decimal& new_price) {
  std::string algo_id = order.is_object() ? fd::to_trimmed_text(order.value("algoId", Json())) : "";
  if (algo_id.empty() && order.is_object())
    algo_id = fd::to_trimmed_text(order.value("orderId", Json()));
  if (algo_id.empty()) throw ExchangeAPIError("OKX保护单缺少Algo ID，原保护保持不变");
  const std::string price = new_price.to_fixed();
  Json item = {{"instId", symbol}, {"algoId", algo_id}};
  if (action == "MOVE_STOP") {
    item["newSlTriggerPx"] = price;
    item["newSlOrdPx"] = "-1";
  } else {
    item["newTpTriggerPx"] = price;
    item["newTpOrdPx"] = "-1";
  }
  Json amended = request("POST", "/api/v5/trade/amend-algos", Json::array({item}), true);
  return {{"old", order}, {"amended", amended}, {"new_price", price}, {"action", action}};
}

Json OKXSwapAPI::close_market(const std::string& symbol, const Json& position) {
  if (!position.is_object()) throw ExchangeAPIError("OKX持仓响应格式异常");
  std::string mode = fd::to_trimmed_text(position.value("mgnMode", Json()));
  std::string pos_side = fd::to_trimmed_text(position.value("posSide", Json()));
  if (pos_side.empty()) pos_side = "net";
  Decimal size = okx_decimal(position, "pos", "OKX持仓数量字段无效");
  if (size.is_zero()) throw ExchangeAPIError("OKX持仓数量为0，无需平仓");
  bool sell = (pos_side == "net" || pos_side == "long") && size > Decimal(0);
  Json params;
  params["instId"] = symbol;
  params["tdMode"] = mode.empty() ? "cross" : mode;
  params["side"] = sell ? "sell" : "buy";
  params["posSide"] = pos_side;
  params["ordType"] = "market";
  params["sz"] = size.abs().to_fixed();
  if (pos_side == "net") params["reduceOnly"] = true;
  return place(params);
}

Json OKXSwapAPI::trade_history(const std::string& symbol, long long start_ms) {
  Json data = request("GET", "/api/v5/trade/fills-history",
                      {{"instType", "SWAP"},
                       {"instId", symbol},
                       {"begin", std::max(0LL, start_ms)},
                       {"limit", "100"}},
                      true);
  Json out = Json::array();
  if (data.is_array())
    for (const Json& row : data)
      if (row.is_object()) out.push_back(row);
  return out;
}

}  // namespace qv::venues
