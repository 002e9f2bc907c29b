#include "exchange/exchange_execution.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "foundation/text.h"
#include "foundation/values.h"
#include "rules/plan_gates.h"

namespace qv::exchange {

namespace fd = qv::foundation;
using venues::ExchangeOutcomeUnknownError;
using venues::venue_decimal_or_zero;

namespace {

// Buffer for fees and slippage on every loss estimate: 0.1 % of the entry.
const Decimal kFeeBuffer = Decimal::from_string("0.001");
const Decimal kTinyDistance = Decimal::from_string("0.00000001");
const Decimal kRoundNudgeTicks(7);
constexpr double kFlatWaitSeconds = 10.0;
constexpr double kFlatPollSeconds = 0.25;

// Distinguishes ids made within one clock reading.
std::atomic<unsigned> g_id_counter{0};

std::string text_of(const Json& row, const char* key) {
  return row.is_object() ? fd::to_trimmed_text(row.value(key, Json())) : std::string();
}

Decimal field_or_zero(const Json& row, const char* key) {
  return row.is_object() ? venue_decimal_or_zero(row.value(key, Json())) : Decimal(0);
}

std::string upper(const std::string& text) { return fd::ascii_upper(fd::trim(text)); }

Decimal position_amount(const Json& row) {
  if (row.is_object() && row.contains("positionAmt")) return field_or_zero(row, "positionAmt");
  return field_or_zero(row, "pos");
}

std::string position_side(const Json& row) {
  std::string side = upper(text_of(row, "positionSide"));
  if (side.empty()) side = upper(text_of(row, "posSide"));
  if (side == "LONG" || side == "SHORT") return side;
  return position_amount(row) > Decimal(0) ? "LONG" : "SHORT";
}

std::string fixed4(const Decimal& value) {
  return value.quantize(Decimal::from_string("0.0001"), fd::Rounding::HalfEven).to_fixed();
}

std::string currency_of(const venues::Balance& balance) {
  std::string c = fd::trim(balance.currency);
  return c.empty() ? "USDT" : c;
}

// OKX protection triggers: absent, empty, 0 and -1 are "not set".
bool trigger_set(const Json& row, const char* key) {
  std::string text = text_of(row, key);
  if (text.empty()) return false;
  auto value = Decimal::parse(text);
  return value && !value->is_zero() && *value != Decimal(-1);
}

bool is_binance_stop(const Json& row) { return upper(text_of(row, "type")) == "STOP_MARKET"; }

bool is_binance_take_profit(const Json& row) {
  return upper(text_of(row, "type")) == "LIMIT" && is_reduce_only(row);
}

bool is_okx_protection(const Json& row, bool both) {
  if (!is_conditional(row)) return false;
  bool sl = trigger_set(row, "slTriggerPx");
  bool tp = trigger_set(row, "tpTriggerPx");
  return both ? sl && tp : sl || tp;
}

Json list_of(const Json& value) { return value.is_array() ? value : Json::array(); }

// A Binance answer that says a stop or target rests: an id and a status text
// of a working order. A number, a missing field or a finished order does not.
bool answer_shows_resting(const Json& answer, bool conditional) {
  if (!answer.is_object()) return false;
  const char* id_key = conditional ? "algoId" : "orderId";
  const Json& id = answer.value(id_key, Json());
  const bool id_ok = (id.is_number_integer() && id.get<long long>() > 0) ||
                     (id.is_string() && !fd::trim(id.get<std::string>()).empty());
  const Json& status = answer.value(conditional ? "algoStatus" : "status", Json());
  if (!id_ok || !status.is_string()) return false;
  const std::string s = upper(status.get<std::string>());
  return s == "NEW" || (!conditional && s == "PARTIALLY_FILLED");
}

bool has_client_id(const Json& row, const std::string& client_id) {
  for (const char* key : {"clientOrderId", "clientAlgoId", "origClientOrderId"}) {
    if (text_of(row, key) == client_id) return true;
  }
  return false;
}

}  // namespace

std::string exit_side_of(const Json& position) {
  return position_amount(position) > Decimal(0) ? "SELL" : "BUY";
}

ExchangeExecutor::ExchangeExecutor(venues::ExchangeAPI& api, std::string exchange,
                                   std::string symbol, foundation::Clock& clock)
    : api_(api),
      exchange_(fd::to_lower(fd::trim(exchange))),
      symbol_(std::move(symbol)),
      clock_(clock),
      rules_(api_.rules(symbol_)) {}

void ExchangeExecutor::refresh_rules() { rules_ = api_.rules(symbol_); }

// --- rules ---

Decimal ExchangeExecutor::price_tick() const {
  if (is_binance())
    return field_or_zero(rules_.value("filters", Json::object()).value("PRICE_FILTER", Json()),
                         "tickSize");
  return field_or_zero(rules_, "tick_size");
}

Decimal ExchangeExecutor::contract_value() const {
  return is_binance() ? Decimal(1) : field_or_zero(rules_, "contract_value");
}

Decimal ExchangeExecutor::quantity_step() const {
  if (is_binance())
    return field_or_zero(rules_.value("filters", Json::object()).value("LOT_SIZE", Json()),
                         "stepSize");
  Decimal step = field_or_zero(rules_, "lot_size");
  return text_of(rules_, "lot_size").empty() ? field_or_zero(rules_, "min_size") : step;
}

namespace {
struct Bounds {
  Decimal minimum;
  Decimal maximum;  // 0: none
};
}  // namespace

static Bounds bounds_of(const Json& rules, bool binance) {
  if (binance) {
    const Json lot = rules.value("filters", Json::object()).value("LOT_SIZE", Json());
    return {field_or_zero(lot, "minQty"), field_or_zero(lot, "maxQty")};
  }
  return {field_or_zero(rules, "min_size"), Decimal(0)};
}

Decimal ExchangeExecutor::snap_quantity(const Decimal& value) const {
  const Decimal step = quantity_step();
  if (step <= Decimal(0)) throw ExchangeAPIError("交易所数量步长不可用");
  const Bounds b = bounds_of(rules_, is_binance());
  Decimal q = value.snap_to_step(step, fd::Rounding::Floor);
  if (b.maximum > Decimal(0) && q > b.maximum) q = b.maximum;
  if (q < b.minimum)
    throw ExchangeAPIError(fmt::format("当前风险预算计算出的数量{}低于交易所最小数量{}",
                                       q.to_fixed(), b.minimum.to_fixed()));
  return q;
}

Json ExchangeExecutor::_single_position(const Json& positions, const std::string& side) const {
  std::vector<Json> rows;
  for (const Json& row : list_of(positions)) {
    if (!row.is_object()) continue;
    if (!side.empty() && (position_amount(row).is_zero() || position_side(row) != upper(side)))
      continue;
    rows.push_back(row);
  }
  if (rows.size() != 1)
    throw ExchangeAPIError("交易所持仓归属无法唯一确认，已暂停该操作以避免影响外部持仓");
  return rows.front();
}

void ExchangeExecutor::assert_flat(bool allow_existing, const std::string& side,
                                   int maximum_entries) {
  const Json positions = list_of(api_.positions(symbol_));
  const Json orders = list_of(api_.orders(symbol_));
  if (!allow_existing) {
    if (!positions.empty() || !orders.empty())
      throw ExchangeAPIError("账户已有该品种持仓或挂单，禁止重复入场");
    return;
  }
  long entries = std::count_if(orders.begin(), orders.end(), [](const Json& row) {
    return !is_conditional(row) && !is_reduce_only(row);
  });
  if (positions.size() > 1 || entries >= std::max(1, maximum_entries))
    throw ExchangeAPIError("已达到本计划允许的最大仓位/挂单层数");
  if (!positions.empty()) {
    const Json position = _single_position(positions, side);
    const std::string held = position_amount(position) > Decimal(0) ? "LONG" : "SHORT";
    if (held != upper(side)) throw ExchangeAPIError("附加层必须与现有交易员模式仓位同方向");
  }
}

Decimal ExchangeExecutor::quantity(const TradePlan& plan, const venues::Balance& balance,
                                   const std::string& sizing_mode, const Decimal& fixed,
                                   const Decimal& risk_pct) const {
  const Decimal entry = plan.entry_price.value_or(Decimal(0));
  const Decimal stop = plan.stop_price.value_or(Decimal(0));
  const Decimal risk_cash = balance.balance * risk_pct / Decimal(100);
  const bool fixed_mode = fd::to_lower(fd::trim(sizing_mode)) == "fixed";
  const Decimal multiplier = contract_value();
  if (!is_binance() && multiplier <= Decimal(0))
    throw ExchangeAPIError("OKX合约面值不可用，拒绝计算张数");
  const Decimal per_unit = (entry - stop).abs() + entry * kFeeBuffer;
  Decimal raw = fixed_mode ? fixed : risk_cash / std::max(per_unit * multiplier, kTinyDistance);

  // OKX sizes in lots only: no fall-back to the minimum size here.
  const Decimal step =
      is_binance() ? quantity_step() : field_or_zero(rules_, "lot_size");
  if (step <= Decimal(0)) throw ExchangeAPIError("交易所数量步长不可用");
  const Bounds b = bounds_of(rules_, is_binance());
  Decimal q = raw.snap_to_step(step, fd::Rounding::Floor);
  if (b.maximum > Decimal(0) && q > b.maximum) q = b.maximum;
  if (q < b.minimum)
    throw ExchangeAPIError(fmt::format("风险预算计算数量{}低于交易所最小数量{}", q.to_fixed(),
                                       b.minimum.to_fixed()));
  const Decimal loss = per_unit * q * multiplier;
  const Decimal limit = balance.balance * std::min(risk_pct, Decimal(50)) / Decimal(100);
  if (loss > limit)
    throw ExchangeAPIError(fmt::format("预计止损含费用缓冲{}超过风险上限{} {}", fixed4(loss),
                                       fixed4(limit), currency_of(balance)));
  return q;
}

void ExchangeExecutor::validate_total_risk(
    const std::vector<std::pair<TradePlan, Decimal>>& layers, const venues::Balance& balance,
    const Decimal& risk_pct) const {
  if (layers.size() <= 1) return;
  const Decimal multiplier = contract_value();
  if (multiplier <= Decimal(0)) throw ExchangeAPIError("组合风险无法确认：合约面值不可用");
  Decimal estimated;
  for (const auto& [plan, qty] : layers) {
    const Decimal entry = plan.entry_price.value_or(Decimal(0));
    const Decimal stop = plan.stop_price.value_or(Decimal(0));
    estimated += ((entry - stop).abs() + entry * kFeeBuffer) * qty * multiplier;
  }
  const Decimal maximum = balance.balance * std::min(risk_pct, Decimal(50)) / Decimal(100);
  if (estimated > maximum)
    throw ExchangeAPIError(fmt::format("多仓位组合预计止损{}超过总风险上限{} {}",
                                       fixed4(estimated), fixed4(maximum), currency_of(balance)));
}

TradePlan& ExchangeExecutor::normalize_prices(TradePlan& plan) const {
  const Decimal tick = price_tick();
  if (tick <= Decimal(0)) throw ExchangeAPIError("交易所价格步长不可用");
  auto snap = [&](std::optional<Decimal>& price) {
    if (price) price = price->snap_to_step(tick, fd::Rounding::HalfUp);
  };
  snap(plan.entry_price);
  snap(plan.stop_price);
  snap(plan.take_profit_price);
  snap(plan.trigger_price);
  if (tick >= Decimal(1) || upper(plan.action) == "NO_TRADE") return plan;

  const Decimal nudge = tick * kRoundNudgeTicks;
  const bool is_long = upper(plan.side) == "LONG";
  const std::string type = upper(plan.entry_type);
  auto on_round = [](const std::optional<Decimal>& p) {
    return p && *p == p->to_integral(fd::Rounding::Down);
  };
  if (type != "MARKET" && on_round(plan.entry_price)) {
    if (type == "LIMIT") *plan.entry_price += is_long ? -nudge : nudge;
    if (type == "STOP_MARKET") *plan.entry_price += is_long ? nudge : -nudge;
  }
  if (on_round(plan.stop_price)) *plan.stop_price += is_long ? -nudge : nudge;
  if (on_round(plan.take_profit_price)) *plan.take_profit_price += is_long ? nudge : -nudge;
  snap(plan.entry_price);
  snap(plan.stop_price);
  snap(plan.take_profit_price);
  if (type == "STOP_MARKET") plan.trigger_price = plan.entry_price;
  return plan;
}

void ExchangeExecutor::validate_prices(const TradePlan& plan, const Json& market,
                                       const std::string& profile_key,
                                       const Decimal& maker_fee_pct,
                                       const Decimal& taker_fee_pct) const {
  auto read = [&](const char* key) {
    auto v = venues::read_venue_decimal(market.is_object() ? market.value(key, Json()) : Json());
    return v.value_or(Decimal(0));
  };
  const Decimal bid = read("bid");
  const Decimal ask = read("ask");
  const Decimal spread = std::max(Decimal(0), ask - bid);
  const Decimal tick = price_tick();
  const Decimal entry = plan.entry_price.value_or(Decimal(0));
  const Decimal stop = plan.stop_price.value_or(Decimal(0));
  const Decimal target = plan.take_profit_price.value_or(Decimal(0));
  const std::string type = upper(plan.entry_type);
  const bool is_long = upper(plan.side) == "LONG";
  const Decimal entry_fee = type == "LIMIT" ? maker_fee_pct : taker_fee_pct;
  const rules::DistanceFloors floors = rules::adaptive_distance_floors(
      market, profile_key, entry, spread, tick, entry_fee, taker_fee_pct);
  const Decimal half_stop = floors.stop_floor / Decimal(2);

  if (type == "LIMIT") {
    const Decimal distance = is_long ? ask - entry : entry - bid;
    const Decimal floor = std::max({tick, spread * Decimal(3), half_stop});
    if (distance < floor)
      throw ExchangeAPIError(
          fmt::format("限价挂单距离现价过近（{} < {}），容易被普通波动立即成交",
                      distance.to_fixed(), floor.to_fixed()));
  } else if (type == "STOP_MARKET") {
    const Decimal distance = is_long ? entry - ask : bid - entry;
    const Decimal floor = std::max({tick * Decimal(2), spread * Decimal(4), half_stop});
    if (distance < floor)
      throw ExchangeAPIError(fmt::format(
          "突破触发位距离现价/结构噪声过近（{} < {}），容易形成假突破后打损",
          distance.to_fixed(), floor.to_fixed()));
  }
  const Decimal stop_distance = (entry - stop).abs();
  if (stop_distance < floors.stop_floor)
    throw ExchangeAPIError(fmt::format("止损距离小于正常波动缓冲（{} < {}）",
                                       stop_distance.to_fixed(), floors.stop_floor.to_fixed()));
  const Decimal target_distance = (target - entry).abs();
  if (target_distance < floors.target_floor)
    throw ExchangeAPIError(fmt::format("止盈距离小于{}正常波动与手续费缓冲（{} < {}）",
                                       fd::ascii_upper(floors.timeframe),
                                       target_distance.to_fixed(),
                                       floors.target_floor.to_fixed()));
}

// --- client ids and texts ---

std::string ExchangeExecutor::entry_client_id(const std::string& plan_id) const {
  std::string part;
  for (char c : plan_id)
    if (std::isalnum(static_cast<unsigned char>(c))) part += c;
  if (part.size() > 14) part = part.substr(part.size() - 14);
  if (part.empty()) part = "order";
  const long long ns = std::llround(std::fmod(clock_.now() * 1e9, 1e8));
  const unsigned n = g_id_counter.fetch_add(1) % 10000;
  std::string id = fmt::format("qv{}{:08d}{:04d}", part, ns % 100000000, n);
  return id.substr(0, 30);
}

std::string ExchangeExecutor::protection_digits() const {
  const long long ms = std::llround(clock_.now() * 1000.0);
  const unsigned n = g_id_counter.fetch_add(1) % 1000;
  return fmt::format("{:013d}{:03d}", ms % 10000000000000LL, n);
}

std::string ExchangeExecutor::price_text(const Decimal& price) const {
  const Decimal tick = price_tick();
  Decimal snapped = tick > Decimal(0) ? price.snap_to_step(tick, fd::Rounding::HalfUp) : price;
  return venues::venue_amount_text(snapped, "价格");
}

std::string ExchangeExecutor::quantity_text(const Decimal& quantity) const {
  const Decimal step = quantity_step();
  Decimal snapped = step > Decimal(0) ? quantity.snap_to_step(step, fd::Rounding::Floor) : quantity;
  return venues::venue_amount_text(snapped, "数量");
}

// --- orders ---

Json ExchangeExecutor::place_reconciled(const Json& params, const std::string& client_id,
                                        bool conditional) {
  try {
    return api_.place(params);
  } catch (const ExchangeOutcomeUnknownError& lost) {
    Json found;
    try {
      found = api_.find_order(symbol_, client_id, conditional);
    } catch (const ExchangeAPIError&) {
      throw lost;  // still unknown: the caller must not resend
    }
    if (found.is_null())
      throw ExchangeAPIError(std::string(lost.what()) + "；已按客户订单号核对，交易所无此订单",
                             lost.venue_code(), lost.http_status());
    if (!is_binance() && found.is_object()) {
      // Same shape as a placement answer row.
      Json row = found;
      row["sCode"] = "0";
      return row;
    }
    return found;
  }
}

Json ExchangeExecutor::place_protection(const Json& params) {
  const std::string client_id = text_of(params, "newClientOrderId");
  const bool conditional = is_binance_stop(params);
  std::string unsettled;
  try {
    const Json answer = api_.place(params);
    if (answer_shows_resting(answer, conditional)) return answer;
    unsettled = "交易所保护单回执无法确认挂单状态";
  } catch (const ExchangeOutcomeUnknownError& lost) {
    unsettled = lost.what();
  }
  Json listed;
  try {
    listed = list_of(api_.orders(symbol_));
  } catch (const ExchangeAPIError& e) {
    throw ExchangeOutcomeUnknownError(unsettled + "；复核挂单列表失败：" + e.what());
  }
  for (const Json& row : listed) {
    if (has_client_id(row, client_id)) return row;
  }
  throw ExchangeAPIError(unsettled + "；复核挂单列表未见该保护单，按未挂出处理");
}

bool ExchangeExecutor::listed_open(const std::string& order_id) {
  for (const Json& row : list_of(api_.orders(symbol_))) {
    if (order_id_of(row) == order_id) return true;
  }
  return false;
}

Json ExchangeExecutor::cancel_reconciled(const std::string& order_id) {
  try {
    return api_.cancel(symbol_, order_id);
  } catch (const ExchangeOutcomeUnknownError& lost) {
    bool open = true;
    try {
      open = listed_open(order_id);
    } catch (const ExchangeAPIError&) {
      throw lost;
    }
    if (open)
      throw ExchangeAPIError(std::string(lost.what()) + "；复核仍见该订单，撤单未生效", lost.venue_code(),
                             lost.http_status());
    return Json{{"order_id", order_id}, {"canceled_after_lost_answer", true}};
  }
}

Json ExchangeExecutor::protection_stop(const std::string& exit_side, const Decimal& price,
                                       const std::string& digits) const {
  Json p;
  p["symbol"] = symbol_;
  p["side"] = exit_side;
  p["type"] = "STOP_MARKET";
  p["stopPrice"] = price_text(price);
  p["closePosition"] = "true";
  p["workingType"] = "MARK_PRICE";
  p["newClientOrderId"] = "qvs" + digits;
  return p;
}

Json ExchangeExecutor::protection_take_profit(const std::string& exit_side, const Decimal& price,
                                              const Decimal& amount,
                                              const std::string& digits) const {
  Json p;
  p["symbol"] = symbol_;
  p["side"] = exit_side;
  p["type"] = "LIMIT";
  p["price"] = price_text(price);
  p["quantity"] = quantity_text(amount);
  p["timeInForce"] = "GTC";
  p["reduceOnly"] = "true";
  p["newClientOrderId"] = "qvt" + digits;
  return p;
}

ExchangeSubmission ExchangeExecutor::submit(TradePlan plan, const Decimal& quantity,
                                            bool allow_existing, int maximum_entries,
                                            const std::string& plan_id) {
  assert_flat(allow_existing, plan.side, maximum_entries);
  normalize_prices(plan);
  const bool is_long = upper(plan.side) == "LONG";
  const std::string type = upper(plan.entry_type);
  const std::string client_id = entry_client_id(plan_id);
  const std::string qty = quantity_text(quantity);
  auto need = [](const std::optional<Decimal>& p, const char* what) {
    if (!p) throw ExchangeAPIError(fmt::format("计划缺少{}", what));
    return *p;
  };
  Json entry;
  if (is_binance()) {
    Json p;
    p["symbol"] = symbol_;
    p["side"] = is_long ? "BUY" : "SELL";
    p["type"] = type;
    p["quantity"] = qty;
    if (type == "LIMIT") {
      p["timeInForce"] = "GTX";
      p["price"] = price_text(need(plan.entry_price, "入场价"));
    }
    if (type == "STOP_MARKET") {
      p["stopPrice"] = price_text(need(plan.trigger_price, "触发价"));
      p["workingType"] = "MARK_PRICE";
    }
    p["newOrderRespType"] = "RESULT";
    p["newClientOrderId"] = client_id;
    try {
      entry = place_reconciled(p, client_id, type == "STOP_MARKET");
    } catch (const ExchangeOutcomeUnknownError& lost) {
      throw EntryOutcomeUnknownError(lost, client_id);
    }
    if (upper(text_of(entry, "status")) == "FILLED") ensure_protection(plan);
  } else {
    if (type == "STOP_MARKET")
      throw ExchangeAPIError("OKX突破Stop入场尚未通过保护单原子性验证，已安全拒绝");
    const bool limit = type == "LIMIT";
    Json p;
    p["instId"] = symbol_;
    p["tdMode"] = "cross";
    p["side"] = is_long ? "buy" : "sell";
    p["posSide"] = api_.order_position_side(is_long ? "buy" : "sell");
    p["ordType"] = limit ? "limit" : "market";
    p["sz"] = qty;
    p["px"] = limit ? Json(price_text(need(plan.entry_price, "入场价"))) : Json();
    p["clOrdId"] = client_id;
    p["attachAlgoOrds"] =
        Json::array({{{"attachAlgoClOrdId", client_id + "p"},
                      {"tpTriggerPx", price_text(need(plan.take_profit_price, "止盈价"))},
                      {"tpOrdPx", "-1"},
                      {"slTriggerPx", price_text(need(plan.stop_price, "止损价"))},
                      {"slOrdPx", "-1"},
                      {"tpTriggerPxType", "mark"},
                      {"slTriggerPxType", "mark"}}});
    try {
      entry = place_reconciled(p, client_id, false);
    } catch (const ExchangeOutcomeUnknownError& lost) {
      throw EntryOutcomeUnknownError(lost, client_id);
    }
  }
  return {entry, qty, plan};
}

void ExchangeExecutor::ensure_protection(const TradePlan& plan) {
  const Json positions = list_of(api_.positions(symbol_));
  if (positions.empty()) return;
  const Json position = _single_position(positions, plan.side);
  if (!is_binance()) return;  // OKX protection rides on each entry

  const std::string exit_side = exit_side_of(position);
  const Decimal amount = position_amount(position).abs();
  bool has_stop = false;
  std::vector<Json> take_profits;
  Decimal covered;
  for (const Json& row : list_of(api_.orders(symbol_))) {
    if (!venues::is_quorvantis_order(row) || upper(text_of(row, "side")) != exit_side) continue;
    if (is_binance_stop(row)) has_stop = true;
    if (is_binance_take_profit(row)) {
      take_profits.push_back(row);
      covered += field_or_zero(row, "origQty") - field_or_zero(row, "executedQty");
    }
  }
  const std::string digits = protection_digits();
  try {
    if (!has_stop) {
      if (!plan.stop_price) throw ExchangeAPIError("计划缺少止损价");
      place_protection(protection_stop(exit_side, *plan.stop_price, digits));
    }
    if (take_profits.empty()) {
      if (!plan.take_profit_price) throw ExchangeAPIError("计划缺少止盈价");
      place_protection(protection_take_profit(exit_side, *plan.take_profit_price, amount, digits));
    }
  } catch (const ExchangeAPIError& refused) {
    close_all("保护单提交失败");
    throw ProtectionRefusedError(refused.what(), refused.venue_code(), refused.http_status());
  }
  // An added layer grew the position: one take profit for the whole of it, so
  // the rest is not left unprotected once the first target fills.
  if (!take_profits.empty() && covered != amount) {
    const Json& old = take_profits.front();
    const Decimal price = field_or_zero(old, "price");
    const Json replacement = place_protection(protection_take_profit(exit_side, price, amount, digits));
    try {
      for (const Json& row : take_profits) cancel_reconciled(order_id_of(row));
    } catch (const ExchangeOutcomeUnknownError&) {
      throw;  // the old one may be gone: the replacement stays
    } catch (const ExchangeAPIError& e) {
      const std::string new_id = order_id_of(replacement);
      if (!new_id.empty()) api_.cancel(symbol_, new_id);
      throw ExchangeAPIError(fmt::format("原止盈单撤销失败，替代单已回滚：{}", e.what()),
                             e.venue_code(), e.http_status());
    }
  }
}

bool ExchangeExecutor::has_complete_protection(const Json& orders) const {
  bool stop = false, take_profit = false;
  for (const Json& row : list_of(orders)) {
    if (!venues::is_quorvantis_order(row)) continue;  // the user's own orders do not count
    if (is_binance()) {
      stop = stop || is_binance_stop(row);
      take_profit = take_profit || is_binance_take_profit(row);
    } else if (is_okx_protection(row, true)) {
      return true;
    }
  }
  return is_binance() && stop && take_profit;
}

CloseAllResult ExchangeExecutor::close_all(const std::string& reason,
                                           std::optional<bool> cancel_orphan_orders) {
  const bool cancel = cancel_orphan_orders.value_or(true);
  CloseAllResult out;
  out.reason = reason;
  const Json positions = list_of(api_.positions(symbol_));
  if (positions.empty()) {
    if (cancel) cancel_quorvantis_orders();
    out.orders_canceled = cancel;
    return out;
  }
  const Json position = _single_position(positions);
  const Json answer = api_.close_market(symbol_, position);
  const double deadline = clock_.monotonic() + kFlatWaitSeconds;
  while (true) {
    if (list_of(api_.positions(symbol_)).empty()) {
      if (cancel) cancel_quorvantis_orders();
      out.closed = true;
      out.verified_flat = true;
      out.result = answer;
      out.orders_canceled = cancel;
      return out;
    }
    if (clock_.monotonic() >= deadline) break;
    clock_.sleep(kFlatPollSeconds);
  }
  throw ExchangeAPIError("市价平仓已提交但10秒内未确认空仓，保护单继续保留");
}

Json ExchangeExecutor::cancel_quorvantis_orders() {
  Json answers = Json::array();
  for (const venues::VenueOrder& order : api_.order_records(symbol_)) {
    if (order.ours && !order.order_id.empty()) answers.push_back(api_.cancel(symbol_, order.order_id));
  }
  return answers;
}

Json ExchangeExecutor::cancel_pending_entries(const Json& pending) {
  std::set<std::string> ids, client_ids;
  if (pending.is_object()) {
    std::string id = text_of(pending, "order_id");
    if (!id.empty()) ids.insert(id);
    for (const Json& layer : list_of(pending.value("layers", Json()))) {
      const Json entry = layer.is_object() ? layer.value("entry", Json()) : Json();
      for (const char* key : {"orderId", "ordId", "algoId"}) {
        std::string value = text_of(entry, key);
        if (!value.empty()) ids.insert(value);
      }
      // Only our own ids: a foreign order is never matched this way.
      for (const char* key : {"clientOrderId", "clientAlgoId", "clOrdId"}) {
        std::string value = text_of(entry, key);
        if (venues::is_quorvantis_order(Json{{key, value}})) client_ids.insert(value);
      }
    }
  }
  Json answers = Json::array();
  if (ids.empty() && client_ids.empty()) return answers;
  for (const Json& row : list_of(api_.orders(symbol_))) {
    if (is_reduce_only(row)) continue;
    const std::string id = order_id_of(row);
    bool by_client = false;
    for (const char* key : {"clientOrderId", "clientAlgoId", "clOrdId"}) {
      by_client = by_client || (!text_of(row, key).empty() && client_ids.count(text_of(row, key)));
    }
    if (id.empty() || (!ids.count(id) && !by_client)) continue;
    try {
      answers.push_back(api_.cancel(symbol_, id));
    } catch (const venues::ExchangeOutcomeUnknownError&) {
      throw;
    } catch (const ExchangeAPIError& refused) {
      // A refusal for an order that filled meanwhile is no failure of the
      // cancel: a fresh listing decides, and the caller looks for the fill.
      if (listed_open(id)) throw;
      answers.push_back(Json{{"order_id", id}, {"no_longer_open", true}, {"error", refused.what()}});
    }
  }
  return answers;
}

Json ExchangeExecutor::modify_protection(const Json& position, const Json& orders,
                                         const std::string& action, const Decimal& new_price) {
  const bool move_stop = upper(action) == "MOVE_STOP";
  if (!is_binance()) {
    for (const Json& row : list_of(orders)) {
      if (venues::is_quorvantis_order(row) && is_okx_protection(row, false))
        return api_.amend_protection(symbol_, row, move_stop ? "MOVE_STOP" : action,
                                     new_price.snap_to_step(price_tick(), fd::Rounding::HalfUp));
    }
    throw ExchangeAPIError("未找到OKX原保护单，原保护保持不变");
  }

  const std::string exit_side = exit_side_of(position);
  const Decimal amount = position_amount(position).abs();
  const std::string digits = protection_digits();
  Json target;
  for (const Json& row : list_of(orders)) {
    if (!venues::is_quorvantis_order(row)) continue;  // never the user's own stop or limit
    if (move_stop ? is_binance_stop(row) : is_binance_take_profit(row)) {
      target = row;
      break;
    }
  }
  const Json params = move_stop ? protection_stop(exit_side, new_price, digits)
                                : protection_take_profit(exit_side, new_price, amount, digits);
  const Json replacement = place_protection(params);
  auto roll_back = [&] {
    const std::string id = order_id_of(replacement);
    if (!id.empty()) api_.cancel(symbol_, id);
  };
  if (target.is_null()) {
    roll_back();
    throw ExchangeAPIError("未找到原保护单，已撤销替代单");
  }
  try {
    cancel_reconciled(order_id_of(target));
  } catch (const ExchangeOutcomeUnknownError&) {
    throw;  // the old one may be gone: the replacement stays, two never hurt, none would
  } catch (const ExchangeAPIError& e) {
    roll_back();
    throw ExchangeAPIError(fmt::format("原保护单撤销失败，替代单已回滚：{}", e.what()),
                           e.venue_code(), e.http_status());
  }
  return {{"old", target}, {"new", replacement}};
}

}  // namespace qv::exchange
