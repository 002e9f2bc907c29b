#include "exchange/exchange_execution.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "exchange/client_ids.h"
#include "exchange/exchange_execution_parts.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "rules/plan_gates.h"

namespace qv::exchange {

namespace fd = qv::foundation;
using venues::ExchangeOutcomeUnknownError;
using venues::venue_decimal_or_zero;

namespace execution_parts {

std::string text_of(const Json& row, const char* key) {
  return row.is_object() ? fd::to_trimmed_text(row.value(key, Json())) : std::string();
}

std::string upper(const std::string& text) { return fd::ascii_upper(fd::trim(text)); }

Json list_of(const Json& value) { return value.is_array() ? value : Json::array(); }

}  // namespace execution_parts

using namespace execution_parts;

namespace {

// Buffer for fees and slippage on every loss estimate: 0.1 % of the entry.
const Decimal kFeeBuffer = Decimal::from_string("0.001");
const Decimal kTinyDistance = Decimal::from_string("0.00000001");
const Decimal kRoundNudgeTicks(7);
constexpr double kFlatWaitSeconds = 10.0;
constexpr double kFlatPollSeconds = 0.25;

// Distinguishes ids made within one clock reading.
std::atomic<unsigned> g_id_counter{0};

Decimal field_or_zero(const Json& row, const char* key) {
  return row.is_object() ? venue_decimal_or_zero(row.value(key, Json())) : Decimal(0);
}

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

std::string ExchangeExecutor::own_client_id(const std::string& trade_key, OwnRole role,
                                            std::size_t index) const {
  if (trade_id_part(trade_key).empty()) throw ExchangeAPIError("交易记录缺少编号，订单不能发出");
  const char letter = role == OwnRole::entry        ? 'e'
                      : role == OwnRole::stop       ? 's'
                      : role == OwnRole::take_profit ? 't'
                      : role == OwnRole::protection ? 'p'
                                                     : 'c';
  const long long ms = std::llround(clock_.now() * 1000.0);
  const unsigned n = g_id_counter.fetch_add(1);
  return trader_client_id(installation_tag_, trade_key, letter, index, ms + n);
}

OwnOrder ExchangeExecutor::new_order(TradeOrders& ledger, OwnRole role, const std::string& side,
                                     std::optional<Decimal> quantity, bool conditional) const {
  OwnOrder o;
  const std::vector<OwnOrder> known = ledger.orders();
  do {
    o.client_id = own_client_id(ledger.trade_key(), role, known.size());
  } while (std::any_of(known.begin(), known.end(),
                       [&](const OwnOrder& k) { return k.client_id == o.client_id; }));
  o.role = role;
  o.side = upper(side);
  o.conditional = conditional;
  o.sent_at = clock_.now();
  o.quantity = std::move(quantity);
  return o;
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

namespace {

// What a placement answer says of the order: the venue's row, or OKX's
// acknowledgement (an order id and no state: the order rests).
std::optional<venues::VenueOrderState> state_of_answer(const Json& answer) {
  auto state = venues::read_order_state(answer);
  if (!state) return std::nullopt;
  if (state->order_id.empty()) state->order_id = order_id_of(answer);
  if (state->status == venues::VenueOrderState::Status::unknown && !state->order_id.empty()) {
    state->status = venues::VenueOrderState::Status::open;
  }
  return state;
}

}  // namespace

Json place_reconciled(venues::ExchangeAPI& api, const std::string& symbol, const Json& params,
                      const std::string& client_id, bool conditional) {
  try {
    return api.place(params);
  } catch (const ExchangeOutcomeUnknownError& lost) {
    Json found;
    try {
      found = api.find_order(symbol, client_id, conditional);
    } catch (const ExchangeAPIError&) {
      throw lost;  // still unknown: the caller must not resend
    }
    if (found.is_null() || !found.is_object())
      throw ExchangeAPIError(std::string(lost.what()) + "；已按客户订单号核对，交易所无此订单",
                             lost.venue_code(), lost.http_status());
    if (found.contains("ordId") || found.contains("algoId") || found.contains("clOrdId") ||
        found.contains("algoClOrdId")) {
      if (!found.contains("orderId") && !found.contains("algoStatus")) {
        // OKX: the same shape as a placement answer row.
        Json row = found;
        row["sCode"] = "0";
        return row;
      }
    }
    return found;
  }
}

Json place_own(venues::ExchangeAPI& api, const std::string& symbol, TradeOrders& ledger, OwnOrder order,
               const Json& params, const std::vector<OwnOrder>& riders) {
  // The record holds the order (and what rides on it) before the venue can.
  ledger.record(order);
  for (const OwnOrder& r : riders) ledger.record(r);
  auto settle_riders = [&](bool gone) {
    for (OwnOrder r : riders) {
      if (gone) {
        r.status = venues::VenueOrderState::Status::canceled;  // it never came to be
        r.executed = Decimal(0);
      }
      ledger.record(r);
    }
  };
  Json answer;
  try {
    answer = place_reconciled(api, symbol, params, order.client_id, order.conditional);
  } catch (const ExchangeOutcomeUnknownError&) {
    ledger.record(order);  // it may stand: looked up by client id at the next settle
    settle_riders(false);
    throw;
  } catch (const ExchangeAPIError&) {
    order.status = venues::VenueOrderState::Status::canceled;  // the venue did not take it
    order.executed = Decimal(0);
    ledger.record(order);
    settle_riders(true);
    throw;
  } catch (...) {
    ledger.record(order);
    settle_riders(false);
    throw;
  }
  order.order_id = order_id_of(answer);
  if (auto state = state_of_answer(answer)) order.take(*state);
  ledger.record(order);
  settle_riders(false);
  return answer;
}

Json ExchangeExecutor::place_protection(TradeOrders& ledger, OwnOrder order, const Json& params) {
  ledger.record(order);
  std::string unsettled;
  try {
    const Json answer = api_.place(params);
    if (answer_shows_resting(answer, order.conditional)) {
      order.order_id = order_id_of(answer);
      order.status = venues::VenueOrderState::Status::open;
      ledger.record(order);
      return answer;
    }
    unsettled = "交易所保护单回执无法确认挂单状态";
  } catch (const ExchangeOutcomeUnknownError& lost) {
    unsettled = lost.what();
  } catch (const ExchangeAPIError&) {
    order.status = venues::VenueOrderState::Status::canceled;
    ledger.record(order);
    throw;
  }
  Json listed;
  try {
    listed = list_of(api_.orders(symbol_));
  } catch (const ExchangeAPIError& e) {
    throw ExchangeOutcomeUnknownError(unsettled + "；复核挂单列表失败：" + e.what());
  }
  for (const Json& row : listed) {
    if (!has_client_id(row, order.client_id)) continue;
    order.order_id = order_id_of(row);
    order.status = venues::VenueOrderState::Status::open;
    ledger.record(order);
    return row;
  }
  order.status = venues::VenueOrderState::Status::canceled;
  ledger.record(order);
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

Json ExchangeExecutor::cancel_own(TradeOrders& ledger, const venues::VenueOrder& order) {
  Json answer;
  try {
    answer = cancel_reconciled(order.order_id);
  } catch (const ExchangeOutcomeUnknownError&) {
    throw;
  } catch (const ExchangeAPIError& refused) {
    // A refusal for an order that filled meanwhile is no failure of the
    // cancel: a fresh listing decides, and a lookup tells what became of it.
    if (listed_open(order.order_id)) throw;
    return Json{{"order_id", order.order_id}, {"no_longer_open", true}, {"error", refused.what()}};
  }
  for (OwnOrder o : ledger.orders()) {
    if (o.client_id != order.client_id && (o.order_id.empty() || o.order_id != order.order_id)) continue;
    if (o.order_id.empty()) o.order_id = order.order_id;
    o.status = venues::VenueOrderState::Status::canceled;
    ledger.record(o);
    break;
  }
  return answer;
}

Json ExchangeExecutor::protection_stop(const std::string& exit_side, const Decimal& price,
                                       const Decimal& amount, const std::string& client_id) const {
  Json p;
  p["symbol"] = symbol_;
  p["side"] = exit_side;
  p["type"] = "STOP_MARKET";
  p["stopPrice"] = price_text(price);
  p["quantity"] = quantity_text(amount);
  p["reduceOnly"] = "true";
  p["workingType"] = "MARK_PRICE";
  p["newClientOrderId"] = client_id;
  return p;
}

Json ExchangeExecutor::protection_take_profit(const std::string& exit_side, const Decimal& price,
                                              const Decimal& amount,
                                              const std::string& client_id) const {
  Json p;
  p["symbol"] = symbol_;
  p["side"] = exit_side;
  p["type"] = "LIMIT";
  p["price"] = price_text(price);
  p["quantity"] = quantity_text(amount);
  p["timeInForce"] = "GTC";
  p["reduceOnly"] = "true";
  p["newClientOrderId"] = client_id;
  return p;
}

Json ExchangeExecutor::close_params(const std::string& exit_side, const Decimal& amount,
                                    const std::string& client_id) {
  Json p;
  if (is_binance()) {
    p["symbol"] = symbol_;
    p["side"] = exit_side;
    p["type"] = "MARKET";
    p["quantity"] = quantity_text(amount);
    p["reduceOnly"] = "true";
    p["newOrderRespType"] = "RESULT";
    p["newClientOrderId"] = client_id;
    return p;
  }
  const std::string side = fd::to_lower(exit_side);
  p["instId"] = symbol_;
  p["tdMode"] = "cross";
  p["side"] = side;
  p["posSide"] = api_.order_position_side(side);
  p["ordType"] = "market";
  p["sz"] = quantity_text(amount);
  p["clOrdId"] = client_id;
  if (p["posSide"] == "net") p["reduceOnly"] = true;
  return p;
}

ExchangeSubmission ExchangeExecutor::submit(TradePlan plan, const Decimal& quantity,
                                            TradeOrders& ledger, bool allow_existing,
                                            int maximum_entries) {
  assert_flat(allow_existing, plan.side, maximum_entries);
  normalize_prices(plan);
  const bool is_long = upper(plan.side) == "LONG";
  const std::string type = upper(plan.entry_type);
  const std::string qty = quantity_text(quantity);
  auto need = [](const std::optional<Decimal>& p, const char* what) {
    if (!p) throw ExchangeAPIError(fmt::format("计划缺少{}", what));
    return *p;
  };
  if (!is_binance() && type == "STOP_MARKET")
    throw ExchangeAPIError("OKX突破Stop入场尚未通过保护单原子性验证，已安全拒绝");
  const Decimal sent = Decimal::from_string(qty);
  OwnOrder entry = new_order(ledger, OwnRole::entry, is_long ? "BUY" : "SELL", sent,
                             is_binance() && type == "STOP_MARKET");
  Json answer;
  if (is_binance()) {
    Json p;
    p["symbol"] = symbol_;
    p["side"] = entry.side;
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
    p["newClientOrderId"] = entry.client_id;
    try {
      answer = place_own(api_, symbol_, ledger, entry, p);
    } catch (const ExchangeOutcomeUnknownError& lost) {
      throw EntryOutcomeUnknownError(lost, entry.client_id);
    }
    if (upper(text_of(answer, "status")) == "FILLED") ensure_protection(plan, ledger);
    return {answer, qty, plan, entry.client_id};
  }
  const bool limit = type == "LIMIT";
  // The stop and target ride on the entry as an algo order of ours: the
  // ledger holds its id too before the request goes out.
  OwnOrder attached = new_order(ledger, OwnRole::protection, is_long ? "SELL" : "BUY", sent, true);
  attached.parent = entry.client_id;
  Json p;
  p["instId"] = symbol_;
  p["tdMode"] = "cross";
  p["side"] = is_long ? "buy" : "sell";
  p["posSide"] = api_.order_position_side(is_long ? "buy" : "sell");
  p["ordType"] = limit ? "limit" : "market";
  p["sz"] = qty;
  p["px"] = limit ? Json(price_text(need(plan.entry_price, "入场价"))) : Json();
  p["clOrdId"] = entry.client_id;
  p["attachAlgoOrds"] =
      Json::array({{{"attachAlgoClOrdId", attached.client_id},
                    {"tpTriggerPx", price_text(need(plan.take_profit_price, "止盈价"))},
                    {"tpOrdPx", "-1"},
                    {"slTriggerPx", price_text(need(plan.stop_price, "止损价"))},
                    {"slOrdPx", "-1"},
                    {"tpTriggerPxType", "mark"},
                    {"slTriggerPxType", "mark"}}});
  try {
    answer = place_own(api_, symbol_, ledger, entry, p, {attached});
  } catch (const ExchangeOutcomeUnknownError& lost) {
    throw EntryOutcomeUnknownError(lost, entry.client_id);
  }
  return {answer, qty, plan, entry.client_id};
}

CloseAllResult ExchangeExecutor::close_ours(const std::string& reason, TradeOrders& ledger,
                                            const Decimal& ours, bool cancel_own_orders_after) {
  CloseAllResult out;
  out.reason = reason;
  const Json positions = list_of(api_.positions(symbol_));
  if (ours > Decimal(0) && !positions.empty()) {
    const Json position = _single_position(positions);
    const Decimal held = position_amount(position).abs();
    const Decimal amount = std::min(ours, held);
    const std::string exit_side = exit_side_of(position);
    const OwnOrder order = new_order(ledger, OwnRole::close, exit_side, amount, false);
    const Json answer = place_own(api_, symbol_, ledger, order, close_params(exit_side, amount, order.client_id));
    const Decimal left = held - amount;
    const double deadline = clock_.monotonic() + kFlatWaitSeconds;
    bool gone = false;
    while (!gone) {
      const Json now = list_of(api_.positions(symbol_));
      gone = now.empty() || position_amount(_single_position(now)).abs() <= left ||
             exit_side_of(_single_position(now)) != exit_side;
      if (gone || clock_.monotonic() >= deadline) break;
      clock_.sleep(kFlatPollSeconds);
    }
    if (!gone) throw ExchangeAPIError("市价平仓已提交但10秒内未确认空仓，保护单继续保留");
    out.closed = true;
    out.verified_flat = true;
    out.result = answer;
  }
  if (cancel_own_orders_after) {
    cancel_own_orders(ledger);
    out.orders_canceled = true;
  }
  return out;
}

Json ExchangeExecutor::cancel_own_orders(TradeOrders& ledger) {
  Json answers = Json::array();
  for (const venues::VenueOrder& order : own_open_orders(ledger.orders(), api_.order_records(symbol_))) {
    if (!order.order_id.empty()) answers.push_back(cancel_own(ledger, order));
  }
  return answers;
}

Json ExchangeExecutor::cancel_pending_entries(TradeOrders& ledger) {
  const std::vector<OwnOrder> known = ledger.orders();
  Json answers = Json::array();
  for (const venues::VenueOrder& order : own_open_orders(known, api_.order_records(symbol_))) {
    if (order.order_id.empty() || order.reduce_only) continue;
    const bool entry = std::any_of(known.begin(), known.end(), [&](const OwnOrder& o) {
      return o.role == OwnRole::entry &&
             (o.client_id == order.client_id || (!o.order_id.empty() && o.order_id == order.order_id));
    });
    if (entry) answers.push_back(cancel_own(ledger, order));
  }
  return answers;
}

bool ExchangeExecutor::look_up(TradeOrders& ledger, const std::vector<std::size_t>& which) {
  return look_up_orders(api_, symbol_, ledger, which, clock_.now());
}

}  // namespace qv::exchange
