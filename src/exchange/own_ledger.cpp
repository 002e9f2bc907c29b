#include "exchange/own_ledger.h"

#include <algorithm>
#include <set>

#include "foundation/text.h"
#include "foundation/values.h"

namespace qv::exchange {

namespace fd = qv::foundation;
using venues::VenueFill;
using venues::VenueOrder;
using venues::VenuePosition;
using Status = venues::VenueOrderState::Status;

namespace {

struct RoleName {
  OwnRole role;
  const char* name;
};
constexpr RoleName kRoles[] = {{OwnRole::entry, "entry"},
                               {OwnRole::stop, "stop"},
                               {OwnRole::take_profit, "take_profit"},
                               {OwnRole::protection, "protection"},
                               {OwnRole::close, "close"}};

struct StatusName {
  Status status;
  const char* name;
};
constexpr StatusName kStatuses[] = {{Status::open, "open"},
                                    {Status::partially_filled, "partially_filled"},
                                    {Status::filled, "filled"},
                                    {Status::canceled, "canceled"},
                                    {Status::triggered, "triggered"},
                                    {Status::unknown, "unknown"}};

std::string status_name(Status status) {
  for (const auto& s : kStatuses) {
    if (s.status == status) return s.name;
  }
  return "unknown";
}

std::optional<Status> status_of_name(const std::string& name) {
  for (const auto& s : kStatuses) {
    if (name == s.name) return s.status;
  }
  return std::nullopt;
}

std::optional<Decimal> decimal_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return Decimal::parse(value.get<std::string>());
}

bool matches(const OwnOrder& order, const VenueFill& fill) {
  if (!fill.order_id.empty()) {
    if (fill.order_id == order.order_id) return true;
    if (std::find(order.child_order_ids.begin(), order.child_order_ids.end(), fill.order_id) !=
        order.child_order_ids.end()) {
      return true;
    }
  }
  return !fill.client_id.empty() && fill.client_id == order.client_id;
}

// A fill without an id of its own is told apart by its row.
std::string fill_key(const VenueFill& fill) {
  if (!fill.fill_id.empty()) return "#" + fill.fill_id;
  return fd::to_json_text(fill.row, fd::kCompactJson);
}

// The venue's position on the side: signed in one-way mode, a size in hedge mode.
Decimal held_on(const std::vector<VenuePosition>& positions, const std::string& position_side) {
  Decimal held(0);
  for (const VenuePosition& p : positions) {
    const std::string explicit_side = fd::ascii_upper(venues::first_text(p.row, {"positionSide", "posSide"}));
    const bool hedge_row = explicit_side == "LONG" || explicit_side == "SHORT";
    if (position_side.empty()) {
      if (!hedge_row) held = held + p.amount;
    } else if (explicit_side == position_side) {
      held = held + p.amount.abs();
    }
  }
  return held;
}

}  // namespace

std::string role_name(OwnRole role) {
  for (const auto& r : kRoles) {
    if (r.role == role) return r.name;
  }
  return "entry";
}

std::optional<OwnRole> role_of_name(const std::string& name) {
  for (const auto& r : kRoles) {
    if (name == r.name) return r.role;
  }
  return std::nullopt;
}

bool reduces(OwnRole role) { return role != OwnRole::entry; }

bool OwnOrder::finished() const {
  return status && (*status == Status::filled || *status == Status::canceled || *status == Status::triggered);
}

void OwnOrder::take(const venues::VenueOrderState& state) {
  if (order_id.empty()) order_id = state.order_id;
  if (!finished() || state.finished()) status = state.status;
  if (state.executed && (!executed || *executed < *state.executed)) executed = state.executed;
  for (const std::string& id : state.child_order_ids) {
    if (std::find(child_order_ids.begin(), child_order_ids.end(), id) == child_order_ids.end()) {
      child_order_ids.push_back(id);
    }
  }
}

void OwnOrder::merge(const OwnOrder& later) {
  const bool was_finished = finished();
  const std::optional<venues::VenueOrderState::Status> kept_status = status;
  const std::optional<Decimal> kept_executed = executed;
  std::vector<std::string> children = child_order_ids;
  const std::string kept_id = order_id;
  *this = later;
  if (order_id.empty()) order_id = kept_id;
  if (was_finished && !finished()) status = kept_status;
  if (!status) status = kept_status;
  if (kept_executed && (!executed || *executed < *kept_executed)) executed = kept_executed;
  for (const std::string& id : children) {
    if (std::find(child_order_ids.begin(), child_order_ids.end(), id) == child_order_ids.end()) {
      child_order_ids.push_back(id);
    }
  }
}

Json OwnOrder::to_json() const {
  Json out = Json::object();
  out["client_id"] = client_id;
  out["role"] = role_name(role);
  out["side"] = side;
  out["position_side"] = position_side;
  out["conditional"] = conditional;
  out["order_id"] = order_id;
  out["sent_at"] = sent_at;
  out["quantity"] = quantity ? Json(quantity->to_string()) : Json(nullptr);
  out["parent"] = parent;
  out["status"] = status ? Json(status_name(*status)) : Json(nullptr);
  out["executed"] = executed ? Json(executed->to_string()) : Json(nullptr);
  out["child_order_ids"] = Json(child_order_ids);
  return out;
}

std::optional<OwnOrder> OwnOrder::from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  OwnOrder o;
  o.client_id = fd::to_trimmed_text(fd::field(value, "client_id"));
  const auto role = role_of_name(fd::to_trimmed_text(fd::field(value, "role")));
  if (o.client_id.empty() || !role) return std::nullopt;
  o.role = *role;
  o.side = fd::ascii_upper(fd::to_trimmed_text(fd::field(value, "side")));
  o.position_side = fd::ascii_upper(fd::to_trimmed_text(fd::field(value, "position_side")));
  o.conditional = fd::is_json_true(fd::field(value, "conditional"));
  o.order_id = fd::to_trimmed_text(fd::field(value, "order_id"));
  o.sent_at = fd::finite_or(fd::field(value, "sent_at"), 0.0);
  o.quantity = decimal_text(fd::field(value, "quantity"));
  o.parent = fd::to_trimmed_text(fd::field(value, "parent"));
  if (const Json& s = fd::field(value, "status"); s.is_string()) o.status = status_of_name(s.get<std::string>());
  o.executed = decimal_text(fd::field(value, "executed"));
  if (const Json& ids = fd::field(value, "child_order_ids"); ids.is_array()) {
    for (const Json& id : ids) {
      const std::string text = fd::to_trimmed_text(id);
      if (!text.empty()) o.child_order_ids.push_back(text);
    }
  }
  return o;
}

std::vector<OwnOrder> own_orders_from_json(const Json& list) {
  std::vector<OwnOrder> out;
  if (!list.is_array()) return out;
  for (const Json& item : list) {
    if (auto order = OwnOrder::from_json(item)) out.push_back(std::move(*order));
  }
  return out;
}

Json to_json(const std::vector<OwnOrder>& orders) {
  Json out = Json::array();
  for (const OwnOrder& o : orders) out.push_back(o.to_json());
  return out;
}

std::vector<OwnFill> own_fills(const std::vector<OwnOrder>& orders, const std::vector<VenueFill>& fills) {
  std::vector<OwnFill> out;
  std::set<std::string> seen;
  for (const VenueFill& fill : fills) {
    for (std::size_t i = 0; i < orders.size(); ++i) {
      if (!matches(orders[i], fill)) continue;
      if (seen.insert(fill_key(fill)).second) out.push_back({fill, i, orders[i].role});
      break;
    }
  }
  return out;
}

Decimal executed_quantity(const OwnOrder& order, std::size_t index, const std::vector<OwnFill>& fills) {
  Decimal filled(0);
  for (const OwnFill& f : fills) {
    if (f.order == index) filled = filled + f.fill.quantity;
  }
  if (order.executed && order.executed->abs() > filled) return order.executed->abs();
  return filled;
}

int holding_sign(const std::string& order_side, const std::string& position_side) {
  const std::string side = fd::ascii_upper(order_side);
  if (side != "BUY" && side != "SELL") return 0;
  const bool buy = side == "BUY";
  if (position_side == "SHORT") return buy ? -1 : 1;
  return buy ? 1 : -1;
}

Decimal own_net_quantity(const std::vector<OwnOrder>& orders, const std::vector<OwnFill>& fills,
                         const std::string& position_side) {
  Decimal net(0);
  for (std::size_t i = 0; i < orders.size(); ++i) {
    const OwnOrder& o = orders[i];
    if (!position_side.empty() && o.position_side != position_side) continue;
    const int sign = holding_sign(o.side, position_side);
    if (sign == 0) continue;
    const Decimal done = executed_quantity(o, i, fills);
    net = sign > 0 ? net + done : net - done;
  }
  return net;
}

std::string holding_name(Holding holding) {
  switch (holding) {
    case Holding::flat: return "flat";
    case Holding::ours: return "ours";
    case Holding::users: return "users";
    case Holding::shared: return "shared";
    case Holding::unknown: return "unknown";
  }
  return "unknown";
}

LedgerView read_ledger(const std::vector<OwnOrder>& orders, const std::vector<VenueFill>& fills,
                       const std::vector<VenuePosition>& positions, const std::string& position_side) {
  LedgerView view;
  const std::vector<OwnFill> matched = own_fills(orders, fills);
  view.own_net = own_net_quantity(orders, matched, position_side);
  for (const OwnOrder& o : orders) {
    // An entry or close whose fate the venue has not told may have changed
    // what we hold; protection that fired shows in the position and its fills.
    if ((o.role == OwnRole::entry || o.role == OwnRole::close) && !o.looked_up() && o.order_id.empty()) {
      view.outcome_unknown = true;
    }
  }
  const Decimal held = held_on(positions, position_side);
  view.position = held.abs();
  if (view.position.is_zero()) {
    view.holding = Holding::flat;
    view.side = position_side;
    return view;
  }
  view.side = position_side.empty() ? (held.is_negative() ? "SHORT" : "LONG") : position_side;
  // In one-way mode our holding counts only while it points the way the
  // position does: an opposite position of the user's has netted ours away.
  const bool same_way = position_side.empty()
                            ? (!view.own_net.is_zero() && view.own_net.is_negative() == held.is_negative())
                            : !view.own_net.is_negative() && !view.own_net.is_zero();
  view.ours = same_way ? std::min(view.own_net.abs(), view.position) : Decimal(0);
  if (view.ours.is_zero()) {
    view.holding = view.outcome_unknown ? Holding::unknown : Holding::users;
  } else if (view.ours == view.position) {
    view.holding = Holding::ours;
  } else {
    view.holding = view.outcome_unknown ? Holding::unknown : Holding::shared;
  }
  return view;
}

bool is_listed(const OwnOrder& o, const std::vector<VenueOrder>& open_orders) {
  return std::any_of(open_orders.begin(), open_orders.end(), [&](const VenueOrder& v) {
    return (!v.client_id.empty() && v.client_id == o.client_id) || (!o.order_id.empty() && v.order_id == o.order_id);
  });
}

std::vector<std::size_t> orders_to_look_up(const std::vector<OwnOrder>& orders,
                                           const std::vector<VenueOrder>& open_orders) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < orders.size(); ++i) {
    const OwnOrder& o = orders[i];
    if (o.finished()) continue;
    if (!o.looked_up() || !is_listed(o, open_orders)) out.push_back(i);
  }
  return out;
}

std::vector<VenueOrder> own_open_orders(const std::vector<OwnOrder>& orders, const std::vector<VenueOrder>& open_orders) {
  std::vector<VenueOrder> out;
  for (const VenueOrder& v : open_orders) {
    const std::vector<VenueOrder> one{v};
    if (std::any_of(orders.begin(), orders.end(), [&](const OwnOrder& o) { return is_listed(o, one); })) {
      out.push_back(v);
    }
  }
  return out;
}

TradeFigures trade_figures(const std::vector<OwnOrder>& orders, const std::vector<OwnFill>& fills) {
  TradeFigures t;
  Decimal entry_value(0), exit_value(0), entry_priced(0), exit_priced(0);
  for (const OwnFill& f : fills) {
    const bool exit = f.order < orders.size() && reduces(orders[f.order].role);
    const Decimal& q = f.fill.quantity;
    if (exit) {
      t.exit_quantity = t.exit_quantity + q;
      if (f.fill.time_ms) t.last_exit_ms = std::max(t.last_exit_ms.value_or(0.0), *f.fill.time_ms);
    } else {
      t.entry_quantity = t.entry_quantity + q;
      if (f.fill.time_ms) t.first_entry_ms = std::min(t.first_entry_ms.value_or(*f.fill.time_ms), *f.fill.time_ms);
    }
    if (f.fill.price) {
      (exit ? exit_value : entry_value) = (exit ? exit_value : entry_value) + *f.fill.price * q;
      (exit ? exit_priced : entry_priced) = (exit ? exit_priced : entry_priced) + q;
    }
    if (f.fill.realized) t.realized = t.realized ? *t.realized + *f.fill.realized : *f.fill.realized;
    if (f.fill.fee_cost) t.fees = t.fees ? *t.fees + *f.fill.fee_cost : *f.fill.fee_cost;
    t.fills.push_back(f.fill.row);
  }
  if (!entry_priced.is_zero()) t.entry_price = entry_value / entry_priced;
  if (!exit_priced.is_zero()) t.exit_price = exit_value / exit_priced;
  return t;
}

}  // namespace qv::exchange
