#include "exchange/own_rebuild.h"

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "foundation/text.h"
#include "foundation/values.h"

namespace qv::exchange {

namespace fd = qv::foundation;
using venues::VenueOrderState;

namespace {

std::optional<OwnRole> role_of(const ClientIdParts& parts) {
  if (parts.engine == IdEngine::trader) {
    switch (parts.kind) {
      case 'e': return OwnRole::entry;
      case 's': return OwnRole::stop;
      case 't': return OwnRole::take_profit;
      case 'p': return OwnRole::protection;
      case 'c': return OwnRole::close;
      default: return std::nullopt;
    }
  }
  switch (parts.kind) {
    case 'E': return OwnRole::entry;
    case 'T': return OwnRole::take_profit;
    case 'S': return OwnRole::stop;
    case 'P': return OwnRole::protection;
    case 'C': return OwnRole::close;
    default: return std::nullopt;
  }
}

double made_at(const Json& row) {
  for (const char* key : {"time", "createTime", "cTime", "updateTime"}) {
    if (auto ms = fd::read_whole(fd::field(row, key)); ms && *ms > 0) return static_cast<double>(*ms) / 1000.0;
  }
  return 0.0;
}

std::string upper_text(const Json& row, const char* key) { return fd::ascii_upper(fd::to_trimmed_text(fd::field(row, key))); }

// One order of ours as a row of the venue shows it.
struct Candidate {
  ClientIdParts parts;
  OwnOrder order;
  bool open = false;  // on the open-order listing now
};

std::optional<Candidate> candidate_of(const Json& row, const std::string& client_id, const RebuildRequest& r,
                                      bool open) {
  const auto parts = parse_client_id(client_id);
  if (!parts || parts->engine != r.engine) return std::nullopt;
  const auto role = role_of(*parts);
  if (!role) return std::nullopt;
  Candidate c;
  c.parts = *parts;
  c.open = open;
  OwnOrder& o = c.order;
  o.client_id = client_id;
  o.role = *role;
  o.side = upper_text(row, "side");
  for (const char* key : {"positionSide", "posSide"}) {
    const std::string side = upper_text(row, key);
    if (side == "LONG" || side == "SHORT") o.position_side = side;
  }
  o.conditional = fd::is_json_true(fd::field(row, "_algo"));
  o.sent_at = made_at(row);
  if (upper_text(row, "closePosition") != "TRUE") {
    o.quantity = venues::first_decimal(row, {"origQty", "sz", "quantity"});
  }
  if (auto state = venues::read_order_state(row)) o.take(*state);
  if (open && (!o.status || o.status == VenueOrderState::Status::unknown)) o.status = VenueOrderState::Status::open;
  return c;
}

// Ours by the tag: exactly this installation's, or (the ladder's ids name
// their account and symbol) an older id of the same scope.
bool claimable(const ClientIdParts& parts, const RebuildRequest& r) {
  if (parts.engine == IdEngine::ladder && parts.trade != r.scope) return false;
  if (parts.older()) return parts.engine == IdEngine::ladder;
  return parts.installation == r.tag;
}

// The side of the holding an order adds to or takes from.
std::string holding_side(const OwnOrder& o) {
  if (!o.position_side.empty()) return o.position_side;
  const bool buy = o.side == "BUY";
  return o.role == OwnRole::entry ? (buy ? "LONG" : "SHORT") : (buy ? "SHORT" : "LONG");
}

// Every side's reductions within what its entries executed: a history that
// begins after an entry of ours would show its exit alone.
bool sides_whole(const std::vector<OwnOrder>& orders) {
  std::map<std::string, Decimal> net;
  for (const OwnOrder& o : orders) {
    const Decimal done = o.executed.value_or(Decimal(0));
    Decimal& side = net[holding_side(o)];
    side = reduces(o.role) ? side - done : side + done;
    if (side.is_negative()) return false;
  }
  return true;
}

}  // namespace

RebuiltOrders rebuild_own_orders(const RebuildRequest& r, const Json& history, const Json& open_orders) {
  RebuiltOrders out;
  out.trade = r.engine == IdEngine::ladder ? r.scope : std::string();
  std::map<std::string, Candidate> found;
  std::vector<std::string> order;  // client ids as first seen
  auto take = [&](const Json& row, bool open) {
    auto state = venues::read_order_state(row);
    std::vector<std::pair<std::string, Json>> ids;
    if (state && !state->client_id.empty()) ids.emplace_back(state->client_id, row);
    // A protection riding on an entry: listed on the entry until it fills.
    const Json& attached = fd::field(row, "attachAlgoOrds");
    if (attached.is_array()) {
      for (const Json& a : attached) {
        const std::string id = fd::to_trimmed_text(fd::field(a, "attachAlgoClOrdId"));
        if (id.empty()) continue;
        Json rider = {{"side", fd::to_lower(upper_text(row, "side")) == "buy" ? "sell" : "buy"},
                      {"posSide", fd::field(row, "posSide")},
                      {"sz", fd::field(row, "sz")},
                      {"cTime", fd::field(row, "cTime")},
                      {"_algo", true},
                      {"_parent", state ? state->client_id : std::string()}};
        ids.emplace_back(id, rider);
      }
    }
    for (const auto& [id, source] : ids) {
      auto c = candidate_of(source, id, r, open && source == row);
      if (!c) continue;
      if (!claimable(c->parts, r)) {
        if (c->parts.older() && open && source == row) out.may_remain.push_back(id);
        continue;
      }
      const std::string parent = fd::to_trimmed_text(fd::field(source, "_parent"));
      if (!parent.empty()) {
        c->order.parent = parent;
        c->order.status.reset();  // it exists at the venue only once its entry filled
      } else if (c->parts.engine == IdEngine::ladder && c->order.role == OwnRole::protection) {
        c->order.parent = ladder_id_with_kind(id, 'E');
      }
      auto it = found.find(id);
      if (it != found.end() && it->second.order.parent.empty()) it->second.order.parent = c->order.parent;
      if (it == found.end()) {
        order.push_back(id);
        found.emplace(id, std::move(*c));
      } else if (!it->second.open && (c->open || !it->second.order.looked_up())) {
        // The open listing is the freshest word, and a row of its own beats
        // the one riding on its entry.
        const std::string kept_parent = it->second.order.parent;
        it->second = std::move(*c);
        if (it->second.order.parent.empty()) it->second.order.parent = kept_parent;
      }
    }
  };
  if (open_orders.is_array()) {
    for (const Json& row : open_orders) {
      if (row.is_object()) ++out.open_rows, take(row, true);
    }
  }
  if (history.is_array()) {
    for (const Json& row : history) {
      if (row.is_object()) ++out.history_rows, take(row, false);
    }
  }

  std::vector<Candidate> ours;
  for (const std::string& id : order) ours.push_back(found.at(id));
  // The trader keeps one trade at a time: the newest one its ids name.
  if (r.engine == IdEngine::trader && !ours.empty()) {
    const auto newest = std::max_element(ours.begin(), ours.end(), [](const Candidate& a, const Candidate& b) {
      return a.order.sent_at < b.order.sent_at;
    });
    out.trade = newest->parts.trade;
  }
  std::vector<OwnOrder> claimed;
  for (const Candidate& c : ours) {
    if (c.parts.trade == out.trade) claimed.push_back(c.order);
  }
  // Oldest first; an entry before what was made with it in the same instant.
  std::stable_sort(claimed.begin(), claimed.end(), [](const OwnOrder& a, const OwnOrder& b) {
    if (a.sent_at != b.sent_at) return a.sent_at < b.sent_at;
    return a.role == OwnRole::entry && b.role != OwnRole::entry;
  });
  const double reach_start = r.now - r.reach_seconds;
  // The beginning of what is ours must lie within the history: the trader's
  // first order is its entry at place 00 of the record; the ladder's oldest
  // order an entry. Either way no side may show more taken out than put in.
  bool begins = !claimed.empty() && claimed.front().role == OwnRole::entry;
  if (r.engine == IdEngine::trader) {
    begins = std::any_of(claimed.begin(), claimed.end(), [](const OwnOrder& o) {
      const auto parts = parse_client_id(o.client_id);
      return o.role == OwnRole::entry && parts && parts->rest.rfind("00", 0) == 0;
    });
  }
  out.reached = begins && claimed.front().sent_at >= reach_start && sides_whole(claimed);

  // What stays open of ours and will not be supervised is taken back.
  auto supervised = [&](const std::string& id) {
    return out.reached && std::any_of(claimed.begin(), claimed.end(), [&](const OwnOrder& o) { return o.client_id == id; });
  };
  if (open_orders.is_array()) {
    for (const Json& row : open_orders) {
      auto v = venues::read_order(row);
      if (!v) continue;
      const auto parts = parse_client_id(v->client_id);
      if (!parts || parts->engine != r.engine || !claimable(*parts, r) || supervised(v->client_id)) continue;
      out.take_back.push_back(*v);
    }
  }
  if (out.reached) out.orders = std::move(claimed);
  return out;
}

RebuiltOrders rebuild_from_venue(venues::ExchangeAPI& api, const std::string& symbol, RebuildRequest request) {
  request.reach_seconds = api.order_history_reach_seconds();
  if (request.reach_seconds <= 0.0) return {};
  const Json history = api.order_history(symbol, static_cast<long long>((request.now - request.reach_seconds) * 1000.0));
  return rebuild_own_orders(request, history, api.orders(symbol));
}

std::string RebuiltOrders::message() const {
  if (reached) {
    std::string text = fmt::format("本软件订单记录已按本机标识从交易所订单历史重建：认领{}笔本软件订单（订单历史{}条、当前挂单{}条）",
                                   orders.size(), history_rows, open_rows);
    if (!take_back.empty()) text += fmt::format("，{}笔无人监管的本软件挂单将撤销", take_back.size());
    return text;
  }
  std::vector<std::string> ids = may_remain;
  for (const venues::VenueOrder& o : take_back) ids.push_back(o.client_id);
  if (ids.empty()) return "交易所订单历史中没有可认领的本软件订单，未认领任何持仓或挂单";
  return "交易所订单历史已无法覆盖本软件此前的订单，未认领任何持仓或挂单；可能仍有本软件订单：" + fd::join(ids, "、");
}

}  // namespace qv::exchange
