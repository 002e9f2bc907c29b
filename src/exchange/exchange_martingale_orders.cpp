#include "exchange/exchange_martingale_bridge.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

#include "exchange/exchange_execution.h"
#include "exchange/exchange_martingale_bridge_parts.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "rules/martingale_ai_pending.h"

namespace qv::exchange {

namespace fd = qv::foundation;
using venues::BridgeAck;

using namespace bridge_parts;

namespace {

BridgeAck failure(const std::string& error) {
  BridgeAck ack;
  ack.success = false;
  ack.error = error;
  ack.raw = {{"success", false}, {"error", error}};
  return ack;
}

BridgeAck success(Json extra = Json::object()) {
  BridgeAck ack;
  ack.success = true;
  ack.extra = extra;
  ack.raw = extra;
  ack.raw["success"] = true;
  return ack;
}

BridgeAck dry_run_success(Json extra = Json::object()) {
  extra["dry_run"] = true;
  return success(std::move(extra));
}

// The shortest decimal text of a number, never in exponent form.
std::string amount_text(double value, std::string_view what) {
  return venues::venue_amount_text(fd::Decimal::from_double(value), what);
}

bool near(double a, double b, double relative) {
  return std::fabs(a - b) <= std::max(std::fabs(b) * relative, 1e-12);
}

// Sums of venue sizes in doubles pick up noise (0.01 + 0.02 + 0.04); sizes have
// far fewer than 12 decimals, so the noise is cut there.
double tidy(double value) { return std::round(value * 1e12) / 1e12; }

double finite_or_zero(const Json& value) { return fd::read_finite(value).value_or(0.0); }

// A stop of ours the venue told us stands (looked up by client id) that the
// order listing does not show yet: the listing predates it.
bool listing_lags_stops(const std::vector<OwnOrder>& ledger, const std::string& side, const Json& owned) {
  for (const OwnOrder& o : ledger) {
    if (!o.conditional || ladder_side_of(o.client_id) != side || !o.looked_up() || o.finished()) continue;
    if (o.role != OwnRole::protection && o.role != OwnRole::stop) continue;
    const bool listed = std::any_of(owned.begin(), owned.end(), [&](const Json& row) {
      return std::any_of(kIdFields.begin(), kIdFields.end(), [&](const char* key) { return text_of(row, key) == o.client_id; });
    });
    if (!listed) return true;
  }
  return false;
}

// A Binance exit of ours: on its side in hedge mode, else reduce-only, so it
// never opens or extends a position.
void exits_our_side(Json& p, bool hedge, const std::string& side) {
  if (hedge) {
    p["positionSide"] = side;
  } else {
    p["reduceOnly"] = "true";
  }
}

}  // namespace

// ---------------------------------------------------------------- order plumbing

std::string ExchangeMartingaleBridge::protection_id_of(const std::string& entry_id) {
  std::string id = entry_id;
  return ladder_kind_of(id) == LadderOrderKind::kEntry ? ladder_id_as(id, LadderOrderKind::kProtect) : id;
}

Json ExchangeMartingaleBridge::place_own(const Binding& b, const Json& params, const std::string& client_id,
                                         const std::string& side, bool conditional,
                                         const std::vector<OwnOrder>& riders) {
  try {
    return exchange::place_own(*b.api, b.symbol, ledger_, new_own_order(b, client_id, side, conditional), params,
                               riders);
  } catch (const ExchangeAPIError&) {
    throw;
  } catch (const std::exception& e) {
    throw ExchangeAPIError(std::string("马丁订单记录写入失败，未发送订单：") + e.what());
  }
}

void ExchangeMartingaleBridge::cancel_reconciled(const Binding& b,
                                                 const std::string& order_id) const {
  try {
    b.api->cancel(b.symbol, order_id);
  } catch (const ExchangeAPIError&) {
    // A lost answer, or an order already gone (filled, or cancelled by another
    // pass of ours): gone from the open orders means the cancel's end is met.
    // The clients read the listing afresh after a failed cancel.
    for (const Json& row : list_of(b.api->orders(b.symbol), "交易所挂单")) {
      if (order_id_of(row) == order_id) throw;
    }
  }
}

Json ExchangeMartingaleBridge::entry_params(const Binding& b,
                                            const venues::MartingalePlaceArgs& order,
                                            const std::string& client_id) const {
  const std::string side = ladder_side(order.side);
  const bool is_long = side == "LONG";
  if (b.exchange == "okx") {
    Json p = {{"instId", b.symbol},
              {"tdMode", "cross"},
              {"side", is_long ? "buy" : "sell"},
              {"posSide", b.hedge ? (is_long ? "long" : "short") : "net"},
              {"ordType", "limit"},
              {"sz", amount_text(order.volume, "马丁挂单数量")},
              {"px", amount_text(order.price, "马丁挂单价格")},
              {"clOrdId", client_id}};
    if (order.stop_loss > 0) {
      p["attachAlgoOrds"] = Json::array(
          {{{"attachAlgoClOrdId", protection_id_of(client_id)},
            {"slTriggerPx", amount_text(order.stop_loss, "马丁止损价格")},
            {"slOrdPx", "-1"},
            {"slTriggerPxType", "mark"}}});
    }
    return p;
  }
  Json p = {{"symbol", b.symbol},
            {"side", is_long ? "BUY" : "SELL"},
            {"type", "LIMIT"},
            {"timeInForce", "GTC"},
            {"quantity", amount_text(order.volume, "马丁挂单数量")},
            {"price", amount_text(order.price, "马丁挂单价格")},
            {"newClientOrderId", client_id},
            {"newOrderRespType", "RESULT"}};
  if (b.hedge) p["positionSide"] = side;
  return p;
}

Json ExchangeMartingaleBridge::take_profit_params(const Binding& b, const std::string& side,
                                                  double volume, double price,
                                                  const std::string& client_id) const {
  const bool is_long = side == "LONG";
  if (b.exchange == "okx") {
    Json p = {{"instId", b.symbol},
              {"tdMode", "cross"},
              {"side", is_long ? "sell" : "buy"},
              {"posSide", b.hedge ? (is_long ? "long" : "short") : "net"},
              {"ordType", "limit"},
              {"sz", amount_text(volume, "止盈数量")},
              {"px", amount_text(price, "止盈价格")},
              {"clOrdId", client_id}};
    if (!b.hedge) p["reduceOnly"] = true;
    return p;
  }
  Json p = {{"symbol", b.symbol},
            {"side", is_long ? "SELL" : "BUY"},
            {"type", "LIMIT"},
            {"timeInForce", "GTC"},
            {"quantity", amount_text(volume, "止盈数量")},
            {"price", amount_text(price, "止盈价格")},
            {"newClientOrderId", client_id},
            {"newOrderRespType", "RESULT"}};
  exits_our_side(p, b.hedge, side);
  return p;
}

// The side's stop closes our volume only: reduce-only (one-way) or on the
// side (hedge mode) with our quantity, never the whole position.
Json ExchangeMartingaleBridge::stop_params(const Binding& b, const std::string& side, double stop, double volume,
                                           const std::string& client_id) const {
  if (b.exchange == "okx") {
    Json p = {{"instId", b.symbol},
              {"tdMode", "cross"},
              {"side", side == "LONG" ? "sell" : "buy"},
              {"posSide", b.hedge ? (side == "LONG" ? "long" : "short") : "net"},
              {"ordType", "conditional"},
              {"sz", amount_text(volume, "远端止损数量")},
              {"slTriggerPx", amount_text(stop, "远端止损价格")},
              {"slOrdPx", "-1"},
              {"slTriggerPxType", "mark"},
              {"algoClOrdId", client_id}};
    if (!b.hedge) p["reduceOnly"] = true;
    return p;
  }
  Json p = {{"symbol", b.symbol},
            {"side", side == "LONG" ? "SELL" : "BUY"},
            {"type", "STOP_MARKET"},
            {"stopPrice", amount_text(stop, "远端止损价格")},
            {"quantity", amount_text(volume, "远端止损数量")},
            {"workingType", "MARK_PRICE"},
            {"newClientOrderId", client_id}};
  exits_our_side(p, b.hedge, side);
  return p;
}

Json ExchangeMartingaleBridge::close_params(const Binding& b, const std::string& side,
                                            const Json& row, double volume,
                                            const std::string& client_id) const {
  const bool sell = position_amount(row) > 0 || (b.hedge && side == "LONG");
  if (b.exchange == "okx") {
    Json p = {{"instId", b.symbol},
              {"tdMode", text_of(row, "mgnMode").empty() ? "cross" : text_of(row, "mgnMode")},
              {"side", sell ? "sell" : "buy"},
              {"posSide", b.hedge ? (side == "LONG" ? "long" : "short") : "net"},
              {"ordType", "market"},
              {"sz", amount_text(volume, "平仓数量")},
              {"clOrdId", client_id}};
    if (!b.hedge) p["reduceOnly"] = true;
    return p;
  }
  Json p = {{"symbol", b.symbol},
            {"side", sell ? "SELL" : "BUY"},
            {"type", "MARKET"},
            {"quantity", amount_text(volume, "平仓数量")},
            {"newClientOrderId", client_id},
            {"newOrderRespType", "RESULT"}};
  exits_our_side(p, b.hedge, side);
  return p;
}

// ---------------------------------------------------------------- ladder orders

BridgeAck ExchangeMartingaleBridge::place_martingale_pending(
    const std::string& bridge_session, const venues::MartingalePlaceArgs& order) {
  std::lock_guard order_lock(order_mutex_);
  const Binding b = binding();
  const std::string side = ladder_side(order.side);
  if (!b.ok() || bridge_session != b.session ||
      fd::ascii_upper(fd::trim(order.symbol)) != b.symbol) {
    return failure("session_mismatch_or_symbol_mismatch");
  }
  if (order.dry_run) return dry_run_success({{"order", {{"clientOrderId", b.session}}}});
  if (side.empty()) return failure("invalid_side");
  if (!(order.volume > 0) || !(order.price > 0) || !std::isfinite(order.volume) ||
      !std::isfinite(order.price)) {
    return failure("马丁挂单数量或价格无效");
  }
  const std::string id = make_client_id(b.session, LadderOrderKind::kEntry, side);
  const Json params = entry_params(b, order, id);
  // OKX makes the stop attached to an entry once it fills: it is ours too.
  std::vector<OwnOrder> riders;
  if (params.contains("attachAlgoOrds")) {
    OwnOrder rider = new_own_order(b, protection_id_of(id), side, true);
    rider.parent = id;
    riders.push_back(rider);
  }
  BridgeAck ack;
  try {
    Json answer = place_own(b, params, id, side, false, riders);
    ack = success({{"order", answer}, {"client_order_id", id}});
  } catch (const std::exception& e) {
    ack = failure(e.what());  // possibly at the venue all the same: the ledger looks it up
  }
  refresh_after_change();
  return ack;
}

BridgeAck ExchangeMartingaleBridge::cancel_martingale_pending(
    const std::string& bridge_session, const venues::MartingaleSideArgs& args) {
  std::lock_guard order_lock(order_mutex_);
  return cancel_pending_locked(bridge_session, args, false);
}

BridgeAck ExchangeMartingaleBridge::cancel_pending_locked(const std::string& bridge_session,
                                                          const venues::MartingaleSideArgs& args,
                                                          bool protection_too) {
  if (args.dry_run) return dry_run_success();
  const Binding b = binding();
  if (!b.ok() || bridge_session != b.session) return failure("session_mismatch");
  const std::string side = ladder_side(args.side);
  if (!fd::trim(args.side).empty() && side.empty()) return failure("invalid_side");
  long long canceled = 0;
  BridgeAck ack;
  try {
    const std::string deferred = cancel_own_orders(b, side, protection_too, canceled);
    ack = deferred.empty() ? success({{"canceled", canceled}})
                           : failure(deferred + "方向有本策略订单结果尚未确认，止盈止损暂留，下一轮核对后重试");
  } catch (const std::exception& e) {
    ack = failure(e.what());
  }
  if (canceled > 0) refresh_after_change();
  return ack;
}

std::string ExchangeMartingaleBridge::cancel_own_orders(const Binding& b, const std::string& side,
                                                        bool protection_too, long long& canceled) {
  constexpr int kRounds = 4;
  std::string deferred;
  for (int round = 0; round < kRounds; ++round) {
    const Json rows = list_of(b.api->orders(b.symbol), "交易所挂单");
    std::optional<OwnHoldings> held;
    std::vector<std::string> ids;
    for (const Json& row : rows) {
      if (!_is_owned(row) || (!side.empty() && _side_of(row) != side)) continue;
      if (!protection_too && (_is_take_profit(row) || _is_stop(row))) {
        // Taking back the resting levels leaves the take profit and stop of
        // what we hold standing; while the venue has not told what our orders
        // did they stay too, and the cancel is not done yet.
        if (!held) held = settle(b, position_rows(b), rows);
        const LedgerView& mine = held->side(_side_of(row));
        if (!mine.ours.is_zero()) continue;
        if (mine.undecided()) {
          deferred = _side_of(row);
          continue;
        }
      }
      ids.push_back(order_id_of(row));
    }
    if (ids.empty()) return deferred;
    for (const std::string& id : ids) {
      canceled += 1;  // counted before it is sent: a failed cancel may have gone through
      cancel_reconciled(b, id);
    }
  }
  throw std::runtime_error((side.empty() ? std::string("交易所") : side + "方向") +
                           "仍有本策略挂单未撤销，下一轮继续撤单");
}

BridgeAck ExchangeMartingaleBridge::confirm_martingale_side_flat(const std::string& bridge_session,
                                                                 const std::string& side_in) {
  const Binding b = binding();
  if (!b.ok() || bridge_session != b.session) return failure("session_mismatch");
  const std::string side = ladder_side(side_in);
  if (side.empty()) return failure("invalid_side");
  // Nothing to forget by hand: what is ours is read from our fills, and the
  // side's finished orders leave the ledger once the venue shows it quiet.
  return success({{"side", side}});
}

BridgeAck ExchangeMartingaleBridge::close_martingale_side(const std::string& bridge_session,
                                                          const venues::MartingaleSideArgs& args) {
  if (args.dry_run) return dry_run_success();
  const std::string side = ladder_side(args.side);
  if (side.empty()) {
    const Binding b = binding();
    if (!b.ok() || bridge_session != b.session) return failure("session_mismatch");
    return failure("invalid_side");
  }
  std::lock_guard order_lock(order_mutex_);
  const auto side_held = [&](const Binding& b, const Json& positions) {
    return settle(b, positions, list_of(b.api->orders(b.symbol), "交易所挂单")).side(side);
  };
  // An order of ours may have changed the side: sized on a guess, a close
  // could take the user's part, so the side keeps its protection and the next
  // pass asks again.
  const std::string not_yet = side + "方向有本策略订单结果尚未确认，暂不平仓，下一轮核对后重试";
  if (const Binding b = binding(); b.ok() && bridge_session == b.session) {
    try {
      if (side_held(b, position_rows(b)).undecided()) return failure(not_yet);
    } catch (const std::exception& e) {
      return failure(e.what());
    }
  }
  const BridgeAck canceled = cancel_pending_locked(bridge_session, args, true);
  if (!canceled.success) return canceled;
  const Binding b = binding();
  if (!b.ok() || bridge_session != b.session) return failure("session_mismatch");
  bool sent = false;
  BridgeAck ack;
  try {
    const Json positions = position_rows(b);
    const LedgerView held = side_held(b, positions);
    if (held.undecided()) {
      ack = failure(not_yet);
    } else {
      double ours = held.ours.to_double();
      for (const Json& row : positions) {
        if (position_side(row) != side || ours <= 1e-12) continue;
        const double close = std::min(std::fabs(position_amount(row)), ours);
        const std::string id = make_client_id(b.session, LadderOrderKind::kClose, side);
        sent = true;
        place_own(b, close_params(b, side, row, close, id), id, side, false);
        ours = tidy(ours - close);
      }
      const double users = held.users().to_double();
      if (users > 0) {
        logger_->warn("Exchange martingale side close left volume that is not ours side={} ours={} users={}", side,
                      held.ours.to_string(), held.users().to_string());
      }
      // The close dropped the clients' caches: a stop the venue attached at a
      // fill since the first listing shows now, and goes with the side.
      long long canceled_after = 0;
      if (sent) cancel_own_orders(b, side, true, canceled_after);
      ack = success({{"closed", true}, {"closed_volume", held.ours.to_double()}, {"users_volume", users}});
    }
  } catch (const std::exception& e) {
    ack = failure(e.what());
  }
  if (sent) refresh_after_change();
  return ack;
}

BridgeAck ExchangeMartingaleBridge::ensure_martingale_take_profits(const std::string& bridge_session,
                                                                   const Json& plan, bool dry_run) {
  std::lock_guard order_lock(order_mutex_);
  const Binding b = binding();
  if (!b.ok() || bridge_session != b.session || !plan.is_object()) {
    return failure("session_mismatch");
  }
  if (dry_run) return dry_run_success();
  Json changed = Json::array();
  Json not_ours = Json::array();
  try {
    const Json positions = position_rows(b);
    const Json order_rows = list_of(b.api->orders(b.symbol), "交易所挂单");
    Json owned = Json::array();
    for (const Json& row : order_rows) {
      if (_is_owned(row)) owned.push_back(row);
    }
    const OwnHoldings holdings = settle(b, positions, order_rows);
    const Json sides = plan.value("sides", Json::object());
    if (!sides.is_object()) return success({{"changed", changed}, {"not_ours", not_ours}});
    for (auto it = sides.begin(); it != sides.end(); ++it) {
      const std::string side = ladder_side(it.key());
      const Json& sp = *it;
      if (side.empty() || !sp.is_object()) continue;
      const LedgerView& mine = holdings.side(side);
      if (mine.undecided()) continue;  // decided once the venue has told what our orders did
      const SideHolding held = owned_holding(positions, holdings, side);
      if (held.users > 0) {
        not_ours.push_back({{"side", side}, {"ours", held.volume}, {"users", held.users}});
        logger_->warn("Exchange martingale side holds volume that is not ours side={} ours={} users={}", side,
                      mine.ours.to_string(), mine.users().to_string());
      }
      if (held.volume <= 0) {
        // Our volume is gone (our fills, or the user's hand): a target or
        // stop left of ours would act on what is not ours.
        retire_protection(b, side, owned, changed);
        continue;
      }
      if (!keep_remote_stop(b, side, sp, owned, held, changed)) {
        if (!changed.empty()) refresh_after_change();
        BridgeAck refused = failure(side + "已成交但计划缺少有效远端止损");
        refused.extra["not_ours"] = not_ours;
        return refused;
      }
      const std::optional<double> target = side_target(side, sp, held);
      if (!target) continue;
      replace_take_profit(b, side, owned, held.volume, *target, changed);
    }
    if (!changed.empty()) refresh_after_change();
    return success({{"changed", changed}, {"not_ours", not_ours}});
  } catch (const std::exception& e) {
    // A send may have failed half way: the venue is read again either way.
    refresh_after_change();
    BridgeAck ack = failure(e.what());
    ack.extra["changed"] = changed;
    return ack;
  }
}

// Our volume of the side and our entry's notional, and what the side holds
// beside it that is not ours.
ExchangeMartingaleBridge::SideHolding ExchangeMartingaleBridge::owned_holding(const Json& positions,
                                                                              const OwnHoldings& holdings,
                                                                              const std::string& side) const {
  SideHolding held;
  const LedgerView& mine = holdings.side(side);
  held.volume = mine.ours.to_double();
  held.users = mine.users().to_double();
  if (held.volume <= 0) return held;
  double entry = mine.our_entry ? mine.our_entry->to_double() : 0.0;
  if (!(entry > 0)) {
    double volume = 0.0, notional = 0.0;
    for (const Json& row : positions) {
      if (position_side(row) != side) continue;
      const double v = std::fabs(position_amount(row));
      volume += v;
      notional += number_of(row, {"entryPrice", "avgPx"}) * v;
    }
    entry = volume > 0 ? notional / volume : 0.0;
  }
  held.notional = entry * held.volume;
  return held;
}

// The ladder's stop of a side is an order of ours sized to our volume. On OKX
// the stops attached to our filled entries stand instead while together they
// cover our volume (and, beside the user's volume, no more than it); once they
// do not (cancelled, or gone while the program was down) one of ours replaces
// them. False when a Binance plan has no valid stop; an OKX plan without one
// keeps what its entries carry.
bool ExchangeMartingaleBridge::keep_remote_stop(const Binding& b, const std::string& side, const Json& sp,
                                                const Json& owned, const SideHolding& held, Json& changed) {
  const bool okx = b.exchange == "okx";
  const double stop = finite_or_zero(sp.value("remote_stop", Json()));
  if (!(stop > 0)) return okx;
  Json earlier = Json::array();
  bool in_place = false;
  double covered = 0.0;
  for (const Json& row : owned) {
    if (fd::ascii_upper(text_of(row, "type")) != "STOP_MARKET" || _side_of(row) != side) continue;
    // A stop that closes the whole position (an older ladder's) is never kept.
    const bool whole = fd::truthy_text(row.value("closePosition", Json(false)));
    const double quantity = number_of(row, {"quantity", "origQty", "sz"});
    if (!whole) covered = tidy(covered + quantity);
    if (!whole && near(number_of(row, {"stopPrice", "triggerPrice", "slTriggerPx"}), stop, 1e-10) &&
        std::fabs(quantity - held.volume) <= 1e-12) {
      in_place = true;
    } else {
      earlier.push_back(row);
    }
  }
  if (in_place && earlier.empty()) return true;
  if (okx && !in_place && covered + 1e-12 >= held.volume && (held.users <= 0 || covered <= held.volume + 1e-12)) {
    return true;
  }
  // A stop placed beside one the listing does not show yet could close more
  // than is ours: decided at the next pass.
  if (okx && listing_lags_stops(ledger_.orders(), side, owned)) return true;
  if (in_place) {
    for (const Json& row : earlier) cancel_reconciled(b, order_id_of(row));
    return true;
  }
  const std::string id = make_client_id(b.session, LadderOrderKind::kStop, side);
  const Json params = stop_params(b, side, stop, held.volume, id);
  Json placed;
  if (held.users > 0) {
    // Beside the user's volume two stops of ours must never stand at once:
    // together they could close more than is ours.
    for (const Json& row : earlier) cancel_reconciled(b, order_id_of(row));
    placed = place_own(b, params, id, side, true);
  } else {
    // The new stop first, then the old ones: the side is never without one.
    placed = place_own(b, params, id, side, true);
    for (const Json& row : earlier) cancel_reconciled(b, order_id_of(row));
  }
  changed.push_back({{"side", side}, {"stop", stop}, {"volume", held.volume}, {"order", placed}});
  return true;
}

// The target of the filled level count, or the price that makes the plan's
// profit at the weighted entry; none without targets or when it sits on the
// wrong side of the entry.
std::optional<double> ExchangeMartingaleBridge::side_target(const std::string& side, const Json& sp,
                                                            const SideHolding& held) const {
  const double volume = held.volume;
  const Json levels = sp.value("levels", Json::array());
  const Json targets = sp.value("target_prices_by_filled_count", Json::array());
  long long filled = 0;
  double running = 0.0;
  const double tolerance = std::max(volume * 1e-8, 1e-12);
  if (levels.is_array()) {
    for (const Json& level : levels) {
      running += finite_or_zero(level.is_object() ? level.value("volume", Json()) : Json());
      if (running <= volume + tolerance) filled += 1;
      else break;
    }
  }
  filled = std::max<long long>(filled, 1);
  if (!targets.is_array() || targets.empty()) return std::nullopt;
  const std::size_t index = std::min<std::size_t>(static_cast<std::size_t>(filled), targets.size()) - 1;
  double target = finite_or_zero(targets[index]);
  const double weighted = held.notional / volume;
  const double tick_size = finite_or_zero(sp.value("tick_size", Json()));
  const double tick_value = finite_or_zero(sp.value("tick_value", Json()));
  const double profit = finite_or_zero(sp.value("profit_target", Json()));
  if (tick_size > 0 && tick_value > 0 && profit > 0 && weighted > 0) {
    try {
      const double computed = rules::target_price_for_profit(
          side, {rules::LadderPosition{side, weighted, volume}}, profit, weighted, tick_size, tick_value);
      if (std::isfinite(computed) && computed > 0) target = computed;
    } catch (const std::exception&) {
    }
  }
  if ((side == "LONG" && target <= weighted) || (side == "SHORT" && target >= weighted)) {
    logger_->warn("Skip invalid exchange martingale TP side={} target={} weighted={}", side, target, weighted);
    return std::nullopt;
  }
  return target;
}

// One take profit of our volume of the side at the target; one already in
// place stays, any other of ours is replaced.
void ExchangeMartingaleBridge::replace_take_profit(const Binding& b, const std::string& side, const Json& owned,
                                                   double volume, double target, Json& changed) {
  Json current = Json::array();
  bool unchanged = false;
  for (const Json& row : owned) {
    if (!_is_take_profit(row) || _side_of(row) != side) continue;
    current.push_back(row);
    // Each venue's own quantity field: Binance origQty, OKX sz.
    const double qty = number_of(row, {"origQty", "sz", "quantity"});
    if (near(number_of(row, {"price", "px"}), target, 1e-10) && std::fabs(qty - volume) <= 1e-12) {
      unchanged = true;
    }
  }
  if (unchanged && current.size() == 1) return;
  for (const Json& row : current) cancel_reconciled(b, order_id_of(row));
  const std::string id = make_client_id(b.session, LadderOrderKind::kTakeProfit, side);
  place_own(b, take_profit_params(b, side, volume, target, id), id, side, false);
  changed.push_back({{"side", side}, {"target", target}, {"volume", volume}});
}

// Nothing of the side is ours any more: our take profits, stops and attached
// stops of it are cancelled (resting entries stay for the ladder to decide).
void ExchangeMartingaleBridge::retire_protection(const Binding& b, const std::string& side, const Json& owned,
                                                 Json& changed) {
  for (const Json& row : owned) {
    if (_side_of(row) != side || !(_is_take_profit(row) || _is_stop(row))) continue;
    cancel_reconciled(b, order_id_of(row));
    changed.push_back({{"side", side}, {"canceled", text_of(row, "clientOrderId").empty()
                                                        ? venues::first_text(row, {"clientAlgoId", "clOrdId", "algoClOrdId"})
                                                        : text_of(row, "clientOrderId")}});
  }
}

}  // namespace qv::exchange
