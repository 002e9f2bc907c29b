#include "venues/exchange_api.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "foundation/redaction.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "venues/binance_futures.h"
#include "venues/okx_http.h"
#include "venues/okx_swap.h"

namespace qv::venues {

namespace fd = qv::foundation;

namespace {

constexpr std::array<std::string_view, 7> kClientIdFields = {
    "clientOrderId", "origClientOrderId", "clientAlgoId",     "cAlgoId",
    "clOrdId",       "algoClOrdId",       "attachAlgoClOrdId"};

// The client as the rest of the program sees it. The clients blank their own
// error texts; this layer blanks every failure text once more, so an
// operation that a client does not guard still cannot carry a key out.
class RedactingExchangeAPI final : public ExchangeAPI {
 public:
  RedactingExchangeAPI(std::unique_ptr<ExchangeAPI> inner, std::vector<std::string> secrets)
      : inner_(std::move(inner)), secrets_(std::move(secrets)) {}

  std::string name() const override { return inner_->name(); }
  Json validate_credentials() override {
    return guarded([&] { return inner_->validate_credentials(); });
  }
  std::vector<std::string> symbols() override { return guarded([&] { return inner_->symbols(); }); }
  Json rules(const std::string& symbol) override { return guarded([&] { return inner_->rules(symbol); }); }
  Json market(const std::string& symbol) override { return guarded([&] { return inner_->market(symbol); }); }
  std::string settlement_currency(const std::string& symbol) override {
    return guarded([&] { return inner_->settlement_currency(symbol); });
  }
  Balance balance(const std::string& currency) override {
    return guarded([&] { return inner_->balance(currency); });
  }
  Json positions(const std::string& symbol) override {
    return guarded([&] { return inner_->positions(symbol); });
  }
  Decimal quote(const std::string& symbol) override { return guarded([&] { return inner_->quote(symbol); }); }
  BookQuote book_quote(const std::string& symbol) override {
    return guarded([&] { return inner_->book_quote(symbol); });
  }
  Json orders(const std::string& symbol) override { return guarded([&] { return inner_->orders(symbol); }); }
  Json place(const Json& params) override { return guarded([&] { return inner_->place(params); }); }
  Json cancel(const std::string& symbol, const std::string& order_id) override {
    return guarded([&] { return inner_->cancel(symbol, order_id); });
  }
  Json close_market(const std::string& symbol, const Json& position) override {
    return guarded([&] { return inner_->close_market(symbol, position); });
  }
  Json trade_history(const std::string& symbol, long long start_ms) override {
    return guarded([&] { return inner_->trade_history(symbol, start_ms); });
  }
  Json order_history(const std::string& symbol, long long start_ms) override {
    return guarded([&] { return inner_->order_history(symbol, start_ms); });
  }
  double order_history_reach_seconds() const override { return inner_->order_history_reach_seconds(); }
  void forget_reads(const std::string& symbol) override { inner_->forget_reads(symbol); }
  Json find_order(const std::string& symbol, const std::string& client_id, bool conditional) override {
    return guarded([&] { return inner_->find_order(symbol, client_id, conditional); });
  }
  std::string order_position_side(const std::string& side) override {
    return guarded([&] { return inner_->order_position_side(side); });
  }
  Json amend_protection(const std::string& symbol, const Json& order, const std::string& action,
                        const Decimal& new_price) override {
    return guarded([&] { return inner_->amend_protection(symbol, order, action, new_price); });
  }

 private:
  template <typename F>
  auto guarded(F&& call) -> decltype(call()) {
    return redacting_errors(secrets_, std::forward<F>(call));
  }

  std::unique_ptr<ExchangeAPI> inner_;
  std::vector<std::string> secrets_;
};

}  // namespace

bool is_quorvantis_order(const Json& order) {
  if (!order.is_object()) return false;
  for (std::string_view field : kClientIdFields) {
    auto it = order.find(std::string(field));
    if (it == order.end()) continue;
    if (std::string_view(fd::to_lower(fd::to_text(*it))).starts_with(QUORVANTIS_ORDER_PREFIX))
      return true;
  }
  return false;
}

const Json& _exchange_list(const Json& value, std::string_view label) {
  if (!value.is_array()) throw ExchangeAPIError(fmt::format("{}响应格式异常：应为数组", label));
  return value;
}

const Json& _exchange_dict(const Json& value, std::string_view label) {
  if (!value.is_object()) throw ExchangeAPIError(fmt::format("{}响应格式异常：应为对象", label));
  return value;
}

std::optional<Decimal> read_venue_decimal(const Json& value) {
  std::optional<Decimal> out;
  if (value.is_string()) {
    const std::string text = fd::trim(value.get<std::string>());
    // A sane amount never needs this many characters; parsing one costs time.
    if (text.size() > 64) return std::nullopt;
    out = Decimal::parse(text);
  } else if (value.is_number_integer()) {
    out = Decimal(value.get<long long>());
  } else if (value.is_number_unsigned()) {
    out = Decimal::parse(std::to_string(value.get<unsigned long long>()));
  } else if (value.is_number_float()) {
    double x = value.get<double>();
    if (!std::isfinite(x)) return std::nullopt;
    out = Decimal::from_double(x);
  }
  if (out && !is_sane_venue_amount(*out)) return std::nullopt;
  return out;
}

bool is_sane_venue_amount(const Decimal& value) {
  static const Decimal kLimit(1000000000000LL);
  if (value.scale() > 40 || value >= kLimit || value <= -kLimit) return false;
  const std::string plain = value.to_fixed();  // short now: under 10^12, 40 decimals at most
  return std::count_if(plain.begin(), plain.end(), [](char c) { return c >= '0' && c <= '9'; }) <=
         40;
}

std::string venue_amount_text(const Decimal& value, std::string_view what) {
  if (!is_sane_venue_amount(value))
    throw ExchangeAPIError(fmt::format("{}无效：{}", what, fd::cp_cut(value.to_string(), 40)));
  return value.to_fixed();
}

Decimal venue_decimal_or_zero(const Json& value) {
  if (value.is_null()) return Decimal(0);
  if (value.is_string() && fd::trim(value.get<std::string>()).empty()) return Decimal(0);
  auto d = read_venue_decimal(value);
  if (!d) throw fd::ValueError(fmt::format("无法读取数值：{}", fd::cp_cut(fd::to_text(value), 40)));
  return *d;
}

std::string ExchangeAPI::order_position_side(const std::string&) {
  throw ExchangeAPIError(fmt::format("{}不支持按持仓方向下单", name()));
}

Json ExchangeAPI::find_order(const std::string&, const std::string&, bool) {
  throw ExchangeAPIError(fmt::format("{}不支持按客户订单号查询", name()));
}

Json ExchangeAPI::order_history(const std::string&, long long) {
  throw ExchangeAPIError(fmt::format("{}不支持读取订单历史", name()));
}

Json ExchangeAPI::amend_protection(const std::string&, const Json&, const std::string&,
                                   const Decimal&) {
  throw ExchangeAPIError(fmt::format("{}不支持修改保护单", name()));
}

std::vector<VenuePosition> ExchangeAPI::position_records(const std::string& symbol) {
  return read_positions(positions(symbol));
}

std::vector<VenueOrder> ExchangeAPI::order_records(const std::string& symbol) {
  return read_orders(orders(symbol));
}

VenueBook ExchangeAPI::book(const std::string& symbol) {
  Json position_rows = positions(symbol);
  Json order_rows = orders(symbol);
  return book_of(std::move(position_rows), std::move(order_rows));
}

std::unique_ptr<ExchangeAPI> create_exchange_api(const Json& account,
                                                 const VenueConnection& connection) {
  std::string exchange = fd::to_lower(
      fd::trim(fd::to_text(account.is_object() ? account.value("exchange", Json()) : Json())));
  if (exchange != "binance" && exchange != "okx") throw ExchangeAPIError("不支持的交易所");
  auto found = account.find("credentials");
  if (found == account.end() || !found->is_object())
    throw fd::KeyError("缺少交易所密钥字段：credentials");
  const Json& credentials = *found;
  auto field = [&](const char* key) -> std::string {
    auto it = credentials.find(key);
    if (it == credentials.end() || it->is_null())
      throw fd::KeyError(fmt::format("缺少交易所密钥字段：{}", key));
    return fd::to_text(*it);
  };
  bool testnet = fd::truthy(account.value("testnet", Json(false)));
  // The trimmed forms are what a venue could echo back.
  std::vector<std::string> secrets = {fd::trim(field("api_key")), fd::trim(field("api_secret"))};
  std::unique_ptr<ExchangeAPI> inner;
  if (exchange == "binance") {
    inner = std::make_unique<BinanceFuturesAPI>(field("api_key"), field("api_secret"), testnet,
                                                connection);
  } else {
    secrets.push_back(fd::trim(field("passphrase")));
    inner = std::make_unique<OKXSwapAPI>(field("api_key"), field("api_secret"),
                                         field("passphrase"), testnet, connection);
  }
  return std::make_unique<RedactingExchangeAPI>(std::move(inner), std::move(secrets));
}

std::string check_credential(std::string_view venue, std::string_view field,
                             std::string_view value) {
  std::string text = fd::trim(value);
  if (text.empty()) throw ExchangeAPIError(fmt::format("{} {}不能为空", venue, field));
  for (unsigned char c : text) {
    if (c > 127)
      throw ExchangeAPIError(
          fmt::format("{0} {1}含中文、全角符号或不可见的非英文字符；请从{0} "
                      "API管理页重新复制，不要手动输入或复制字段名称",
                      venue, field));
  }
  for (unsigned char c : text) {
    if (c < 33 || c > 126)
      throw ExchangeAPIError(
          fmt::format("{0} {1}含空格或不可见字符；请从{0} API管理页重新复制", venue, field));
  }
  return text;
}

std::string venue_param_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number_integer()) return std::to_string(value.get<long long>());
  if (value.is_number_unsigned()) return std::to_string(value.get<unsigned long long>());
  if (value.is_number_float()) {
    double x = value.get<double>();
    if (!std::isfinite(x)) throw ExchangeAPIError("下单参数含无效数值");
    return Decimal::from_double(x).to_fixed();
  }
  return fd::to_json_text(value, fd::kCompactJson);
}

Json venue_market_snapshot(std::string_view source, const std::string& symbol, Json timeframes,
                           double bid, double ask, double newest_m1_open_time, double now) {
  Json result;
  result["source"] = source;
  result["symbol"] = symbol;
  result["timeframes"] = std::move(timeframes);
  result["bid"] = bid;
  result["ask"] = ask;
  result["latest_bar_age_seconds"] = std::max(0.0, now - newest_m1_open_time - 60.0);
  return result;
}

bool surely_unsent(const fd::ConnectionError& error) {
  using Kind = fd::ConnectionError::Kind;
  return error.kind() == Kind::Dns || error.kind() == Kind::Refused || error.kind() == Kind::Tls;
}

std::string error_detail(std::string_view body, const std::vector<std::string>& secrets,
                         std::size_t max_bytes, std::size_t max_chars) {
  // A secret that straddles the byte limit is still whole in this head.
  std::size_t longest = 0;
  for (const std::string& secret : secrets) longest = std::max(longest, secret.size());
  const std::string head = fd::sanitize_utf8(body.substr(0, max_bytes + longest));
  return fd::redact_then_cut(head, secrets, max_chars);
}

void rethrow_redacted(const std::vector<std::string>& secrets) {
  // No cut: the whole text stays, only the secrets (and a secret's head at
  // the end, left by an earlier cut) become ***.
  auto clean = [&](std::string_view text) {
    return fd::redact_then_cut(text, secrets, text.size() + 1);
  };
  try {
    throw;
  } catch (const OkxCodeError& e) {
    const std::string text = clean(e.what());
    if (text == e.what()) throw;
    throw OkxCodeError(text, e.venue_code(), e.http_status(), e.data());
  } catch (const ExchangeOutcomeUnknownError& e) {
    const std::string text = clean(e.what());
    if (text == e.what()) throw;
    throw ExchangeOutcomeUnknownError(text, e.venue_code(), e.http_status());
  } catch (const ExchangeAPIError& e) {
    const std::string text = clean(e.what());
    if (text == e.what()) throw;
    throw ExchangeAPIError(text, e.venue_code(), e.http_status());
  }
}

std::string find_header(const fd::HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (fd::ascii_lower(key) == fd::ascii_lower(name)) return value;
  }
  return {};
}

}  // namespace qv::venues
