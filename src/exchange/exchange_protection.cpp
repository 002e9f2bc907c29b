#include "exchange/exchange_execution.h"

#include <algorithm>

#include <fmt/format.h>

#include "exchange/exchange_execution_parts.h"
#include "foundation/text.h"
#include "foundation/values.h"

namespace qv::exchange {

namespace fd = qv::foundation;
using venues::ExchangeOutcomeUnknownError;

using namespace execution_parts;

namespace {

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

// What a listed order of ours covers: the rest of its size, or none for one
// that closes the whole position (a stop of an older version).
std::optional<Decimal> open_size(const venues::VenueOrder& o) {
  if (fd::to_lower(fd::to_trimmed_text(fd::field(o.row, "closePosition"))) == "true") return std::nullopt;
  if (auto q = venues::first_decimal(o.row, {"origQty"})) {
    return *q - venues::first_decimal(o.row, {"executedQty"}).value_or(Decimal(0));
  }
  return venues::first_decimal(o.row, {"quantity", "sz"}).value_or(Decimal(0));
}

// The listed orders of ours of one kind on the exit side.
std::vector<venues::VenueOrder> own_of_kind(const std::vector<venues::VenueOrder>& own, bool stops,
                                            const std::string& exit_side) {
  std::vector<venues::VenueOrder> out;
  for (const venues::VenueOrder& o : own) {
    if (o.side != exit_side) continue;
    if (stops ? is_binance_stop(o.row) : is_binance_take_profit(o.row)) out.push_back(o);
  }
  return out;
}

// One of `kind` covers exactly `ours` (a whole-position stop always does).
bool sized_to(const std::vector<venues::VenueOrder>& kind, const Decimal& ours) {
  return std::any_of(kind.begin(), kind.end(), [&](const venues::VenueOrder& o) {
    const auto size = open_size(o);
    return !size || *size == ours;
  });
}

// Our stop or target that went out and rests but is not listed yet.
bool resting_unlisted(const std::vector<OwnOrder>& ledger, const std::vector<venues::VenueOrder>& listing,
                      OwnRole role, const Decimal& ours) {
  return std::any_of(ledger.begin(), ledger.end(), [&](const OwnOrder& o) {
    if (o.role != role || o.status != venues::VenueOrderState::Status::open || o.quantity != ours) return false;
    return !is_listed(o, listing);
  });
}

}  // namespace

void ExchangeExecutor::ensure_protection(const TradePlan& plan, TradeOrders& ledger,
                                         std::optional<Decimal> ours_given) {
  const Json positions = list_of(api_.positions(symbol_));
  if (positions.empty()) return;
  const Json position = _single_position(positions, plan.side);
  const std::vector<OwnOrder> known = ledger.orders();
  const Decimal ours = ours_given ? *ours_given
                                  : read_ledger(known, {}, venues::read_positions(positions)).ours;
  if (ours <= Decimal(0)) return;
  if (!is_binance()) {
    // Ours is covered exactly: a protection larger than ours is replaced by
    // one sized to it, and a part no protection covers gets one of its own.
    resize_okx_protection(plan, ledger, position, ours);
    ensure_okx_protection(plan, ledger, position, ours);
    return;
  }
  const std::string exit_side = exit_side_of(position);
  const std::vector<venues::VenueOrder> listing = api_.order_records(symbol_);
  const std::vector<venues::VenueOrder> own = own_open_orders(known, listing);
  const auto stops = own_of_kind(own, true, exit_side);
  const auto targets = own_of_kind(own, false, exit_side);
  const bool stop_ok = sized_to(stops, ours) || resting_unlisted(known, listing, OwnRole::stop, ours);
  const bool target_ok =
      sized_to(targets, ours) || resting_unlisted(known, listing, OwnRole::take_profit, ours);
  // A stop or target that was moved keeps its price when it is resized.
  auto price_of = [](const std::vector<venues::VenueOrder>& kind, bool stop) {
    std::optional<Decimal> p;
    if (!kind.empty()) p = stop ? kind.front().stop_price : kind.front().price;
    return p;
  };
  try {
    if (!stop_ok) {
      const auto price = stops.empty() ? plan.stop_price : price_of(stops, true);
      if (!price) throw ExchangeAPIError("计划缺少止损价");
      replace_binance_protection(ledger, OwnRole::stop, exit_side, *price, ours, stops);
    }
    if (!target_ok) {
      const auto price = targets.empty() ? plan.take_profit_price : price_of(targets, false);
      if (!price) throw ExchangeAPIError("计划缺少止盈价");
      replace_binance_protection(ledger, OwnRole::take_profit, exit_side, *price, ours, targets);
    }
  } catch (const ExchangeOutcomeUnknownError&) {
    throw;  // it may rest: the next look settles it
  } catch (const ExchangeAPIError& refused) {
    if ((!stop_ok && !stops.empty()) || (!target_ok && !targets.empty())) {
      throw;  // a resize that failed: the protection of the old size stays
    }
    close_ours("保护单提交失败", ledger, ours);
    throw ProtectionRefusedError(refused.what(), refused.venue_code(), refused.http_status());
  }
}

namespace {

// A trigger price of a listed OKX protection row, when it is set.
std::optional<Decimal> okx_trigger(const venues::VenueOrder& o, const char* key) {
  if (!trigger_set(o.row, key)) return std::nullopt;
  return Decimal::parse(text_of(o.row, key));
}

}  // namespace

// The protection riding on our entry is gone while our part stands (the user
// cancelled it, or a layer of ours went in without it): a stop and target of
// our own for the part not covered, as one reduce-only OCO algo order.
void ExchangeExecutor::ensure_okx_protection(const TradePlan& plan, TradeOrders& ledger,
                                             const Json& position, const Decimal& ours) {
  const std::vector<OwnOrder> known = ledger.orders();
  const std::vector<venues::VenueOrder> listing = api_.order_records(symbol_);
  Decimal covered(0);
  std::optional<Decimal> stop_price, target_price;
  for (const venues::VenueOrder& o : own_open_orders(known, listing)) {
    if (!is_okx_protection(o.row, true)) continue;
    covered += open_size(o).value_or(ours);
    if (!stop_price) stop_price = okx_trigger(o, "slTriggerPx");  // a moved stop keeps its price
    if (!target_price) target_price = okx_trigger(o, "tpTriggerPx");
  }
  // One of ours that went out and may rest but is not listed (yet) counts:
  // placing another beside it could leave two closing our part.
  for (const OwnOrder& o : known) {
    if (o.role != OwnRole::protection || o.finished() || !o.quantity) continue;
    if (o.looked_up() && o.status != venues::VenueOrderState::Status::open) continue;
    // One riding on an entry that still rests unfilled does not exist yet.
    const OwnOrder* parent = nullptr;
    for (const OwnOrder& e : known) {
      if (!o.parent.empty() && e.client_id == o.parent) parent = &e;
    }
    if (parent && parent->finished() && parent->executed.value_or(Decimal(0)).is_zero()) continue;
    const bool unborn = parent && !parent->finished() && parent->executed.value_or(Decimal(0)).is_zero() && std::any_of(listing.begin(), listing.end(), [&](const venues::VenueOrder& v) {
      const bool same = v.client_id == parent->client_id || (!parent->order_id.empty() && v.order_id == parent->order_id);
      return same && venues::first_decimal(v.row, {"accFillSz"}).value_or(Decimal(0)).is_zero();
    });
    if (unborn) continue;
    const bool shown = std::any_of(listing.begin(), listing.end(), [&](const venues::VenueOrder& v) {
      return v.client_id == o.client_id || (!o.order_id.empty() && v.order_id == o.order_id);
    });
    if (!shown) covered += *o.quantity;
  }
  if (covered >= ours) return;
  if (!stop_price) stop_price = plan.stop_price;
  if (!target_price) target_price = plan.take_profit_price;
  const Decimal size = ours - covered;
  OwnOrder order = new_order(ledger, OwnRole::protection, exit_side_of(position), size, true);
  ledger.record(order);
  Json answer;
  try {
    if (!stop_price) throw ExchangeAPIError("计划缺少止损价");
    if (!target_price) throw ExchangeAPIError("计划缺少止盈价");
    const Json p = okx_oco_protection(position, size, *target_price, *stop_price, order.client_id);
    answer = place_reconciled(api_, symbol_, p, order.client_id, true);
  } catch (const ExchangeOutcomeUnknownError&) {
    throw;  // it may rest: looked up by its client id next
  } catch (const ExchangeAPIError& refused) {
    order.status = venues::VenueOrderState::Status::canceled;
    ledger.record(order);
    close_ours("保护单提交失败", ledger, ours);
    throw ProtectionRefusedError(refused.what(), refused.venue_code(), refused.http_status());
  }
  // The venue's sCode "0" with an algo id is its word that the order stands.
  order.order_id = order_id_of(answer);
  if (!order.order_id.empty()) order.status = venues::VenueOrderState::Status::open;
  ledger.record(order);
}

void ExchangeExecutor::replace_binance_protection(TradeOrders& ledger, OwnRole role,
                                                  const std::string& exit_side, const Decimal& price,
                                                  const Decimal& ours,
                                                  const std::vector<venues::VenueOrder>& old) {
  const bool stop = role == OwnRole::stop;
  const OwnOrder order = new_order(ledger, role, exit_side, ours, stop);
  const Json params = stop ? protection_stop(exit_side, price, ours, order.client_id)
                           : protection_take_profit(exit_side, price, ours, order.client_id);
  const Json replacement = place_protection(ledger, order, params);
  try {
    for (const venues::VenueOrder& row : old) cancel_own(ledger, row);
  } catch (const ExchangeOutcomeUnknownError&) {
    throw;  // the old one may be gone: the replacement stays
  } catch (const ExchangeAPIError& e) {
    if (auto taken_back = venues::read_order(replacement)) {
      taken_back->client_id = order.client_id;
      cancel_own(ledger, *taken_back);
    }
    throw ExchangeAPIError(fmt::format("原保护单撤销失败，替代单已回滚：{}", e.what()), e.venue_code(),
                           e.http_status());
  }
}

void ExchangeExecutor::resize_okx_protection(const TradePlan& plan, TradeOrders& ledger, const Json& position,
                                             const Decimal& ours) {
  // OKX protection rides on each entry at the entry's size. Only once it
  // covers more than ours (the user closed part of ours by hand) is one of
  // ours sized to ours put in its place: fired, it must not close the user's.
  const std::vector<venues::VenueOrder> own = own_open_orders(ledger.orders(), api_.order_records(symbol_));
  std::vector<venues::VenueOrder> old;
  Decimal covered(0);
  for (const venues::VenueOrder& o : own) {
    if (!is_okx_protection(o.row, false)) continue;
    old.push_back(o);
    covered += open_size(o).value_or(ours);
  }
  if (old.empty() || covered <= ours) return;
  auto level = [&](const char* key, const std::optional<Decimal>& planned) -> std::optional<Decimal> {
    for (const venues::VenueOrder& o : old) {
      if (trigger_set(o.row, key)) return Decimal::parse(text_of(o.row, key));
    }
    return planned;
  };
  const auto stop = level("slTriggerPx", plan.stop_price);
  const auto target = level("tpTriggerPx", plan.take_profit_price);
  if (!stop || !target) throw ExchangeAPIError("计划缺少止损或止盈价，原保护保持不变");
  OwnOrder order = new_order(ledger, OwnRole::protection, exit_side_of(position), ours, true);
  place_own(api_, symbol_, ledger, order, okx_oco_protection(position, ours, *target, *stop, order.client_id));
  for (const venues::VenueOrder& o : old) cancel_own(ledger, o);
}

Json ExchangeExecutor::okx_oco_protection(const Json& position, const Decimal& size, const Decimal& target,
                                          const Decimal& stop, const std::string& client_id) const {
  const std::string side = fd::to_lower(exit_side_of(position));
  const std::string margin = text_of(position, "mgnMode");
  Json p;
  p["instId"] = symbol_;
  p["tdMode"] = margin.empty() ? "cross" : margin;
  p["side"] = side;
  p["posSide"] = api_.order_position_side(side);
  p["ordType"] = "oco";
  p["sz"] = quantity_text(size);
  p["tpTriggerPx"] = price_text(target);
  p["tpOrdPx"] = "-1";
  p["slTriggerPx"] = price_text(stop);
  p["slOrdPx"] = "-1";
  p["tpTriggerPxType"] = "mark";
  p["slTriggerPxType"] = "mark";
  p["algoClOrdId"] = client_id;
  if (p["posSide"] == "net") p["reduceOnly"] = true;
  return p;
}

bool ExchangeExecutor::has_complete_protection(const Json& orders, const std::vector<OwnOrder>& ledger,
                                               const Decimal& ours) const {
  if (ours <= Decimal(0)) return true;
  const std::vector<venues::VenueOrder> own = own_open_orders(ledger, venues::read_orders(list_of(orders)));
  Decimal stop(0), target(0), both(0);
  for (const venues::VenueOrder& o : own) {
    const auto size = open_size(o);
    const Decimal covers = size ? *size : ours;
    if (is_binance()) {
      if (is_binance_stop(o.row)) stop += covers;
      if (is_binance_take_profit(o.row)) target += covers;
    } else if (is_okx_protection(o.row, true)) {
      both += covers;
    }
  }
  // Exactly ours: an order larger than ours would close the user's part too.
  if (is_binance()) return stop == ours && target == ours;
  return both == ours;
}

Json ExchangeExecutor::modify_protection(const Json& position, const Json& orders,
                                         const std::string& action, const Decimal& new_price,
                                         TradeOrders& ledger, const Decimal& ours) {
  const bool move_stop = upper(action) == "MOVE_STOP";
  const std::vector<venues::VenueOrder> own =
      own_open_orders(ledger.orders(), venues::read_orders(list_of(orders)));
  if (!is_binance()) {
    Json first;
    int amended = 0;
    for (const venues::VenueOrder& o : own) {
      if (!is_okx_protection(o.row, false)) continue;
      Json record = api_.amend_protection(symbol_, o.row, move_stop ? "MOVE_STOP" : action,
                                          new_price.snap_to_step(price_tick(), fd::Rounding::HalfUp));
      if (first.is_null()) first = std::move(record);
      ++amended;
    }
    if (first.is_null()) throw ExchangeAPIError("未找到OKX原保护单，原保护保持不变");
    if (amended > 1) first["amended_orders"] = amended;
    return first;
  }

  const std::string exit_side = exit_side_of(position);
  const auto targets = own_of_kind(own, move_stop, exit_side);
  const OwnOrder order = new_order(ledger, move_stop ? OwnRole::stop : OwnRole::take_profit, exit_side, ours,
                                   move_stop);
  const Json params = move_stop ? protection_stop(exit_side, new_price, ours, order.client_id)
                                : protection_take_profit(exit_side, new_price, ours, order.client_id);
  const Json replacement = place_protection(ledger, order, params);
  auto roll_back = [&] {
    if (auto taken_back = venues::read_order(replacement); taken_back && !taken_back->order_id.empty()) {
      taken_back->client_id = order.client_id;
      cancel_own(ledger, *taken_back);
    }
  };
  if (targets.empty()) {
    roll_back();
    throw ExchangeAPIError("未找到原保护单，已撤销替代单");
  }
  try {
    for (const venues::VenueOrder& old : targets) cancel_reconciled(old.order_id);
  } catch (const ExchangeOutcomeUnknownError&) {
    throw;  // the old one may be gone: the replacement stays, two never hurt, none would
  } catch (const ExchangeAPIError& e) {
    roll_back();
    throw ExchangeAPIError(fmt::format("原保护单撤销失败，替代单已回滚：{}", e.what()), e.venue_code(),
                           e.http_status());
  }
  for (const venues::VenueOrder& old : targets) {
    for (OwnOrder o : ledger.orders()) {
      if (o.client_id != old.client_id) continue;
      o.status = venues::VenueOrderState::Status::canceled;
      ledger.record(o);
    }
  }
  return {{"old", targets.front().row}, {"new", replacement}};
}

}  // namespace qv::exchange
