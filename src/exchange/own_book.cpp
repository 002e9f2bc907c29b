#include "exchange/own_book.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

#include "foundation/text.h"
#include "foundation/values.h"

namespace qv::exchange {

namespace fd = qv::foundation;
using venues::VenueFill;
using venues::VenueOrder;
using venues::VenueOrderState;
using venues::VenuePosition;
using Status = VenueOrderState::Status;
using foundation::ExchangeAPIError;

namespace {

// The key of a side: "" for the one-way net position, else LONG or SHORT.
std::vector<std::string> keys_of(bool hedge) {
  return hedge ? std::vector<std::string>{"LONG", "SHORT"} : std::vector<std::string>{""};
}

bool of_key(const OwnOrder& o, const std::string& key) { return key.empty() || o.position_side == key; }

// A ladder or trader order's side in one-way mode: the way it trades.
std::string side_of(const OwnOrder& o) {
  const bool buy = o.side == "BUY";
  return o.role == OwnRole::entry ? (buy ? "LONG" : "SHORT") : (buy ? "SHORT" : "LONG");
}

// Whether a position row is the key's: the one-way row for "", else the hedge side.
bool of_key(const VenuePosition& p, const std::string& key) {
  const std::string explicit_side = fd::ascii_upper(venues::first_text(p.row, {"positionSide", "posSide"}));
  const bool hedge_row = explicit_side == "LONG" || explicit_side == "SHORT";
  return key.empty() ? !hedge_row : explicit_side == key;
}

// The venue's average entry of a key's position, when it lists one.
std::optional<Decimal> entry_of(const std::vector<VenuePosition>& positions, const std::string& key) {
  for (const VenuePosition& p : positions) {
    if (of_key(p, key) && !p.amount.is_zero() && p.entry && !p.entry->is_zero()) return p.entry;
  }
  return std::nullopt;
}

// The venue's position of a key: signed in one-way mode, a size in hedge mode.
Decimal listed_of(const std::vector<VenuePosition>& positions, const std::string& key) {
  Decimal held(0);
  for (const VenuePosition& p : positions) {
    if (of_key(p, key)) held = held + (key.empty() ? p.amount : p.amount.abs());
  }
  return held;
}

// Trade ids as the venues write them: digits that grow; by length, then text.
bool trade_id_before(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

std::string fill_key(const VenueFill& fill) {
  if (!fill.fill_id.empty()) return "#" + fill.fill_id;
  return fd::to_json_text(fill.row, fd::kCompactJson);
}

// Moves `part` toward zero by what `q` of the other sign brings, and `q` by as much.
void absorb(Decimal& part, Decimal& q) {
  if (part.is_zero() || q.is_zero() || part.is_negative() == q.is_negative()) return;
  const Decimal take = std::min(part.abs(), q.abs());
  part = part.is_negative() ? part + take : part - take;
  q = q.is_negative() ? q + take : q - take;
}

// A reducing order of ours that fired (or filled) at the venue.
bool fired(const OwnOrder& o) {
  return reduces(o.role) && o.status && (*o.status == Status::triggered || *o.status == Status::filled);
}

struct Replayed {
  Decimal ours, expected;
  bool any = false;  // a fill of ours on the key
  bool waiting = false;  // a fired order of ours whose fill is not listed, still waited for
  // Every fill on the key since our first is a listed fill of ours, with its
  // price: `entry` is then the position's average entry as the venue keeps
  // it (an addition averages in, a reduction keeps it, flat starts again).
  bool only_ours = true;
  std::optional<Decimal> entry;
};

// Our part of one key, replayed over the account's fills from our first fill.
Replayed replay(const std::vector<OwnOrder>& orders, const std::vector<OwnFill>& ours,
                const std::vector<VenueFill>& account, const std::string& key, const Decimal& base,
                std::optional<double> base_at, const HoldingsRules& rules) {
  Replayed r;
  std::set<std::string> own_keys;
  std::optional<double> first;
  std::map<std::size_t, Decimal> listed_of_order;
  for (const OwnFill& f : ours) {
    if (!of_key(orders[f.order], key)) continue;
    own_keys.insert(fill_key(f.fill));
    listed_of_order[f.order] = listed_of_order[f.order] + f.fill.quantity;
    r.any = true;
    if (f.fill.time_ms) first = std::min(first.value_or(*f.fill.time_ms), *f.fill.time_ms);
  }
  // The user's fills after the base's read and before our first fill moved
  // the side as well (the user traded while nothing of ours had filled yet);
  // what filled by the read is in the base.
  const bool from_base = first && base_at && *base_at < *first;
  Decimal users = base;
  Decimal& mine = r.ours;
  r.expected = base;
  if (!base.is_zero()) r.only_ours = false;
  Decimal entry(0);
  auto average_in = [&](const Decimal& held, const Decimal& q, const Decimal& price) {
    const Decimal after = held + q;
    if (held.is_zero() || held.is_negative() == q.is_negative()) {
      entry = (held.abs() * entry + q.abs() * price) / after.abs();
    } else if (after.is_zero()) {
      entry = Decimal(0);
    } else if (after.is_negative() != held.is_negative()) {
      entry = price;  // through flat: the rest opened at this price
    }
  };
  auto ours_fill = [&](Decimal q) {
    r.expected = r.expected + q;
    absorb(mine, q);
    absorb(users, q);
    mine = mine + q;
  };
  // What a lookup says executed beyond the fills listed: an entry counts from
  // the start, a reducing order at the end (once no longer waited for).
  std::vector<std::pair<std::size_t, Decimal>> late;
  for (std::size_t i = 0; i < orders.size(); ++i) {
    const OwnOrder& o = orders[i];
    if (!of_key(o, key)) continue;
    const int sign = holding_sign(o.side, key);
    if (sign == 0) continue;
    const Decimal listed = listed_of_order.count(i) ? listed_of_order[i] : Decimal(0);
    Decimal extra(0);
    if (o.executed && o.executed->abs() > listed) extra = o.executed->abs() - listed;
    if (fired(o) && listed.is_zero() && extra.is_zero()) {
      // Fired, and neither its fills nor its lookup tell how much.
      if (rules.wait_for_fill(o)) {
        r.waiting = true;
        continue;
      }
      if (o.quantity) extra = o.quantity->abs();
      else extra = Decimal(-1);  // a whole-position order: ours is gone
    }
    if (extra.is_zero()) continue;
    r.any = true;
    late.emplace_back(i, extra);
  }
  if (!late.empty()) r.only_ours = false;
  for (const auto& [i, extra] : late) {
    if (orders[i].role == OwnRole::entry) ours_fill(extra * Decimal(holding_sign(orders[i].side, key)));
  }
  std::vector<const VenueFill*> sorted;
  for (const VenueFill& f : account) {
    if (!key.empty() && f.position_side != key) continue;
    if (key.empty() && !f.position_side.empty()) continue;
    sorted.push_back(&f);
  }
  // In the venue's order: by time, and within one millisecond by the venue's
  // trade id, which grows (OKX lists its fills newest first).
  std::stable_sort(sorted.begin(), sorted.end(), [](const VenueFill* a, const VenueFill* b) {
    const double ta = a->time_ms.value_or(0.0), tb = b->time_ms.value_or(0.0);
    if (ta != tb) return ta < tb;
    if (!a->time_ms || !b->time_ms) return false;  // untimed rows keep the listing's order
    return trade_id_before(a->fill_id, b->fill_id);
  });
  for (const VenueFill* f : sorted) {
    if (from_base ? f->time_ms && *f->time_ms <= *base_at : first && f->time_ms && *f->time_ms < *first) continue;
    const int sign = holding_sign(f->side, key);
    if (sign == 0) continue;
    Decimal q = sign > 0 ? f->quantity : Decimal(0) - f->quantity;
    if (own_keys.count(fill_key(*f))) {
      if (f->price) average_in(r.expected, q, *f->price);
      else r.only_ours = false;
      ours_fill(q);
      continue;
    }
    r.only_ours = false;
    r.expected = r.expected + q;
    absorb(users, q);
    absorb(mine, q);
    users = users + q;
  }
  for (const auto& [i, extra] : late) {
    if (orders[i].role == OwnRole::entry) continue;
    if (extra.is_negative()) {
      r.expected = r.expected - mine;
      mine = Decimal(0);
      continue;
    }
    ours_fill(extra * Decimal(holding_sign(orders[i].side, key)));
  }
  if (r.only_ours && r.any && !r.expected.is_zero()) r.entry = entry;
  return r;
}

std::string positions_signature(const std::vector<VenuePosition>& positions) {
  std::vector<std::string> parts;
  for (const VenuePosition& p : positions) {
    // The entry too: the user's close of ours and a buy of as much again
    // leave the amount as it was.
    parts.push_back(venues::first_text(p.row, {"positionSide", "posSide"}) + ":" + p.side + "=" + p.amount.to_string() +
                    "@" + (p.entry ? p.entry->to_string() : std::string()));
  }
  std::sort(parts.begin(), parts.end());
  return fd::join(parts, ",");
}

std::string open_signature(const std::vector<VenueOrder>& own_open) {
  std::vector<std::string> ids;
  for (const VenueOrder& o : own_open) ids.push_back(o.client_id + "#" + o.order_id);
  std::sort(ids.begin(), ids.end());
  return fd::join(ids, ",");
}

long long epoch_ms(double seconds) { return static_cast<long long>(std::floor(std::max(0.0, seconds) * 1000.0)); }

void merge_into(std::vector<OwnOrder>& orders, const OwnOrder& order) {
  for (OwnOrder& kept : orders) {
    if (kept.client_id == order.client_id) {
      kept.merge(order);
      return;
    }
  }
  orders.push_back(order);
}

}  // namespace

// ---------------------------------------------------------------- bases on file

Json bases_json(const OwnRecords& records) {
  Json base = Json::object();
  for (const auto& [key, value] : records.base) base[key.empty() ? "net" : key] = value.to_string();
  Json base_at = Json::object();
  for (const auto& [key, ms] : records.base_at) base_at[key.empty() ? "net" : key] = ms;
  return Json{{"base", base}, {"base_at", base_at}};
}

void read_bases(const Json& doc, OwnRecords& records) {
  if (const Json& base = fd::field(doc, "base"); base.is_object()) {
    for (auto it = base.begin(); it != base.end(); ++it) {
      const auto value = it->is_string() ? Decimal::parse(it->get<std::string>()) : std::nullopt;
      if (value) records.base[it.key() == "net" ? "" : it.key()] = *value;
    }
  }
  if (const Json& at = fd::field(doc, "base_at"); at.is_object()) {
    for (auto it = at.begin(); it != at.end(); ++it) {
      if (it->is_number()) records.base_at[it.key() == "net" ? "" : it.key()] = it->get<double>();
    }
  }
}

// ---------------------------------------------------------------- holdings

OwnHoldings own_holdings(const std::vector<OwnOrder>& orders, const std::vector<VenueFill>& account_fills,
                         const std::vector<VenuePosition>& positions, bool hedge, const HoldingsRules& rules) {
  OwnHoldings h;
  const std::vector<OwnFill> matched = own_fills(orders, account_fills);
  for (const OwnFill& f : matched) h.fills.push_back(f.fill);
  h.account_fills = account_fills;
  for (const std::string& key : keys_of(hedge)) {
    const auto base_it = rules.base.find(key);
    const Decimal base = base_it == rules.base.end() ? Decimal(0) : base_it->second;
    const auto at_it = rules.base_at.find(key);
    const std::optional<double> base_at =
        at_it == rules.base_at.end() ? std::nullopt : std::optional<double>(at_it->second);
    const Replayed r = replay(orders, matched, account_fills, key, base, base_at, rules);
    const Decimal listed = listed_of(positions, key);
    LedgerView v;
    v.own_net = own_net_quantity(orders, matched, key);
    v.position = listed.abs();
    v.side = key.empty() ? (listed.is_zero() ? "" : listed.is_negative() ? "SHORT" : "LONG") : key;
    const bool same_way = key.empty() ? (!r.ours.is_zero() && !listed.is_zero() && r.ours.is_negative() == listed.is_negative())
                                      : !r.ours.is_negative() && !r.ours.is_zero();
    v.ours = same_way ? std::min(r.ours.abs(), v.position) : Decimal(0);
    v.outcome_unknown = r.waiting;
    for (const OwnOrder& o : orders) {
      if (!of_key(o, key)) continue;
      // Sent and never answered nor looked up: it may have filled. A
      // protection the venue has not made yet (its entry rests) is no such order.
      if (o.role != OwnRole::protection && o.order_id.empty() && !o.looked_up()) v.outcome_unknown = true;
    }
    const Decimal gap = r.expected - (key.empty() ? listed : listed.abs());
    if (r.any && !gap.is_zero() && rules.wait_for_list(key, gap)) v.lagging = true;
    // The list holds what our fills alone hold, at another average entry:
    // fills not listed yet moved the position (the user closed ours and
    // opened as much again). Nothing of it is decided until they are listed.
    if (gap.is_zero() && r.entry && !v.position.is_zero()) {
      const std::optional<Decimal> held_at = entry_of(positions, key);
      const Decimal off = held_at ? (*held_at - *r.entry).abs() : Decimal(0);
      static const Decimal kEntryTolerance = Decimal::from_string("0.00001");  // of the price: the venue's rounding
      if (off > r.entry->abs() * kEntryTolerance && rules.wait_for_list(key + "@entry", off)) {
        v.lagging = true;
      }
    }
    if (v.position.is_zero()) {
      v.holding = Holding::flat;
    } else if (v.undecided()) {
      v.holding = Holding::unknown;
    } else if (v.ours.is_zero()) {
      v.holding = Holding::users;
    } else {
      v.holding = v.ours == v.position ? Holding::ours : Holding::shared;
    }
    if (key.empty()) {
      h.net = v;
      LedgerView& held = v.side == "SHORT" ? h.short_side : h.long_side;
      LedgerView& other = v.side == "SHORT" ? h.long_side : h.short_side;
      held = v;
      held.own_net = v.own_net.abs();
      other = LedgerView{};
      other.side = v.side == "SHORT" ? "LONG" : "SHORT";
      other.outcome_unknown = v.outcome_unknown;
      other.lagging = v.lagging;
      if (v.side.empty()) {
        h.long_side.side = "LONG";
        h.short_side.side = "SHORT";
      }
      // What our fills hold shows on the side they point to.
      h.long_side.own_net = v.own_net.is_negative() ? Decimal(0) : v.own_net;
      h.short_side.own_net = v.own_net.is_negative() ? v.own_net.abs() : Decimal(0);
    } else {
      if (v.own_net.is_negative()) v.own_net = Decimal(0);
      (key == "SHORT" ? h.short_side : h.long_side) = v;
    }
  }
  for (const char* name : {"LONG", "SHORT"}) {
    const std::string side = name;
    Decimal value(0), quantity(0);
    for (const OwnFill& f : matched) {
      const OwnOrder& o = orders[f.order];
      if (o.role != OwnRole::entry || !f.fill.price) continue;
      if (hedge ? o.position_side != side : side_of(o) != side) continue;
      value = value + *f.fill.price * f.fill.quantity;
      quantity = quantity + f.fill.quantity;
    }
    LedgerView& s = side == "SHORT" ? h.short_side : h.long_side;
    if (!quantity.is_zero()) s.our_entry = value / quantity;
    if (!hedge && !h.net.side.empty() && h.net.side == side) h.net.our_entry = s.our_entry;
  }
  return h;
}

// ---------------------------------------------------------------- the stores

void MemoryOrders::record(const OwnOrder& order) { merge_into(orders_, order); }

bool look_up_orders(venues::ExchangeAPI& api, const std::string& symbol, TradeOrders& ledger,
                    const std::vector<std::size_t>& which, double now) {
  bool answered = true;
  const std::vector<OwnOrder> known = ledger.orders();
  for (std::size_t i : which) {
    if (i >= known.size()) continue;
    OwnOrder o = known[i];
    Json row;
    try {
      row = api.find_order(symbol, o.client_id, o.conditional);
    } catch (const ExchangeAPIError&) {
      answered = false;  // still to be looked up
      continue;
    }
    if (row.is_null()) {
      // The venue knows no such order: it never took it (or, for a protection
      // riding on an entry, its entry never filled).
      if (now - o.sent_at < OwnBook::kUnknownAfterSeconds || o.finished()) continue;
      o.status = Status::canceled;
      o.executed = o.executed.value_or(Decimal(0));
    } else if (auto state = venues::read_order_state(row)) {
      o.take(*state);
    } else {
      continue;
    }
    ledger.record(o);
  }
  return answered;
}

// ---------------------------------------------------------------- the book

OwnBook::OwnBook(fd::Clock& clock, std::shared_ptr<spdlog::logger> logger)
    : clock_(clock), logger_(std::move(logger)) {
  if (!logger_) logger_ = std::make_shared<spdlog::logger>("own-book-silent");
}

void OwnBook::bind(std::shared_ptr<OwnRecordSink> sink) {
  std::lock_guard write(write_mutex_);
  OwnRecords loaded = sink ? sink->load() : OwnRecords{};
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
  records_ = std::move(loaded);
  in_flight_.clear();
  ++generation_;
  settled_generation_ = -1;
  last_positions_.clear();
  last_open_.clear();
  last_ = OwnHoldings{};
  fill_wait_since_.clear();
  lag_since_.clear();
}

void OwnBook::reload() {
  std::shared_ptr<OwnRecordSink> sink;
  {
    std::lock_guard lock(mutex_);
    sink = sink_;
  }
  if (!sink) return;
  std::lock_guard write(write_mutex_);
  OwnRecords loaded = sink->load();
  std::lock_guard lock(mutex_);
  if (to_json(loaded.orders) == to_json(records_.orders)) return;
  records_.orders = std::move(loaded.orders);
  ++generation_;
}

bool OwnBook::bound() const {
  std::lock_guard lock(mutex_);
  return sink_ != nullptr;
}

std::string OwnBook::trade_key() const {
  std::lock_guard lock(mutex_);
  return sink_ ? sink_->key() : std::string();
}

std::vector<OwnOrder> OwnBook::orders() const {
  std::lock_guard lock(mutex_);
  return records_.orders;
}

std::vector<OwnOrder> OwnBook::settled() const {
  std::lock_guard lock(mutex_);
  return records_.settled;
}

OwnHoldings OwnBook::last() const {
  std::lock_guard lock(mutex_);
  return last_;
}

void OwnBook::invalidate() {
  std::lock_guard lock(mutex_);
  ++generation_;
}

void OwnBook::record(const OwnOrder& order) { record(std::vector<OwnOrder>{order}); }

void OwnBook::take_in(const std::vector<OwnOrder>& orders) {
  record(orders);
  std::lock_guard lock(mutex_);
  for (const OwnOrder& o : orders) in_flight_.erase(o.client_id);
}

void OwnBook::merge_locked(const OwnOrder& order) {
  const bool known = std::any_of(records_.orders.begin(), records_.orders.end(),
                                 [&](const OwnOrder& o) { return o.client_id == order.client_id; });
  merge_into(records_.orders, order);
  // The first record of an order goes before its request: in flight until the next.
  if (known) {
    in_flight_.erase(order.client_id);
  } else {
    in_flight_.insert(order.client_id);
  }
  ++generation_;
}

void OwnBook::record(const std::vector<OwnOrder>& orders) {
  std::lock_guard write(write_mutex_);
  std::shared_ptr<OwnRecordSink> sink;
  OwnRecords before, after;
  std::set<std::string> flight_before;
  {
    std::lock_guard lock(mutex_);
    if (!sink_) throw ExchangeAPIError("订单台账不可用，订单不能发出");
    sink = sink_;
    before = records_;
    flight_before = in_flight_;
    for (const OwnOrder& o : orders) merge_locked(o);
    after = records_;
  }
  std::vector<OwnOrder> changed;
  for (const OwnOrder& o : orders) {
    for (const OwnOrder& kept : after.orders) {
      if (kept.client_id == o.client_id) changed.push_back(kept);
    }
  }
  try {
    sink->store(after, changed);
  } catch (...) {
    std::lock_guard lock(mutex_);
    records_ = std::move(before);
    in_flight_ = std::move(flight_before);
    throw;
  }
}

void OwnBook::persist() {
  std::lock_guard write(write_mutex_);
  std::shared_ptr<OwnRecordSink> sink;
  OwnRecords now;
  {
    std::lock_guard lock(mutex_);
    sink = sink_;
    now = records_;
  }
  if (!sink) return;
  try {
    sink->store(now, {});
  } catch (const std::exception& e) {
    // Kept in memory; the next change writes again.
    logger_->warn("Own order records not written: {}", e.what());
  }
}

void OwnBook::adopt_locked(const std::vector<VenueOrder>& own_open, const OwnOf& own_of) {
  if (!own_of) return;
  for (const VenueOrder& v : own_open) {
    if (v.client_id.empty()) continue;
    const auto is_it = [&](const OwnOrder& o) { return o.client_id == v.client_id; };
    if (std::any_of(records_.orders.begin(), records_.orders.end(), is_it) ||
        std::any_of(records_.settled.begin(), records_.settled.end(), is_it)) {
      continue;
    }
    auto adopted = own_of(v);
    if (!adopted) continue;
    adopted->order_id = v.order_id;
    adopted->status = Status::open;
    logger_->warn("Order of ours listed at the venue, taken into the own book id={}", v.client_id);
    records_.orders.push_back(std::move(*adopted));
    ++generation_;
  }
}

std::vector<std::size_t> OwnBook::due_locked(const std::vector<VenueOrder>& open, bool every_open_order) {
  std::vector<std::size_t> candidates = orders_to_look_up(records_.orders, open);
  if (every_open_order) {
    // The position moved: a listing read a moment earlier (the clients keep
    // it a few seconds) may still show an order that has filled.
    candidates.clear();
    for (std::size_t i = 0; i < records_.orders.size(); ++i) {
      if (!records_.orders[i].finished()) candidates.push_back(i);
    }
  }
  std::vector<std::size_t> out;
  for (std::size_t i : candidates) {
    OwnOrder& o = records_.orders[i];
    if (in_flight_.count(o.client_id)) continue;  // its answer is on the way
    if (!o.parent.empty()) {
      // The venue makes an attached protection once its entry fills: asked about only then.
      const auto parent = std::find_if(records_.orders.begin(), records_.orders.end(),
                                       [&](const OwnOrder& p) { return p.client_id == o.parent; });
      if (parent != records_.orders.end()) {
        const bool filled = parent->executed && !parent->executed->is_zero();
        if (!filled) {
          if (parent->finished() && !is_listed(o, open)) {
            o.status = Status::canceled;
            o.executed = Decimal(0);
            ++generation_;
          }
          continue;
        }
      }
    }
    out.push_back(i);
  }
  return out;
}

OwnHoldings OwnBook::holdings_locked(const std::vector<VenueFill>& fills, const std::vector<VenuePosition>& positions,
                                     bool hedge) {
  const double now = clock_.now();
  HoldingsRules rules;
  rules.base = records_.base;
  rules.base_at = records_.base_at;
  rules.wait_for_fill = [&](const OwnOrder& o) {
    const auto [it, fresh] = fill_wait_since_.try_emplace(o.client_id, now);
    (void)fresh;
    return now - it->second < kFillWaitSeconds;
  };
  std::set<std::string> lag_keys;
  rules.wait_for_list = [&](const std::string& key, const Decimal& gap) {
    lag_keys.insert(key);
    auto it = lag_since_.find(key);
    // Another gap is another lag: its wait starts again.
    if (it == lag_since_.end() || it->second.first != gap.to_string()) {
      lag_since_[key] = {gap.to_string(), now};
      return true;
    }
    if (now - it->second.second < kLagWaitSeconds) return true;
    return false;
  };
  // A side whose episode began before this book was bound (a restart, a
  // file of an older version) has no base on record: what the user held
  // then is what the list holds beyond the account's fills since our first
  // fill. A base that would make part of our own fill the user's is our fill
  // not listed yet, and counts as none.
  const std::vector<OwnFill> matched = own_fills(records_.orders, fills);
  for (const std::string& key : keys_of(hedge)) {
    if (records_.base.count(key)) continue;
    std::optional<double> first;
    Decimal own(0);
    for (const OwnFill& f : matched) {
      if (!of_key(records_.orders[f.order], key)) continue;
      if (f.fill.time_ms) first = std::min(first.value_or(*f.fill.time_ms), *f.fill.time_ms);
      const int sign = holding_sign(f.fill.side, key);
      own = sign > 0 ? own + f.fill.quantity : own - f.fill.quantity;
    }
    if (own.is_zero()) continue;  // nothing of ours yet: set once the side is read quiet
    Decimal since(0);
    for (const VenueFill& f : fills) {
      if (key.empty() ? !f.position_side.empty() : f.position_side != key) continue;
      if (first && f.time_ms && *f.time_ms < *first) continue;
      const int sign = holding_sign(f.side, key);
      since = sign > 0 ? since + f.quantity : since - f.quantity;
    }
    Decimal base = (key.empty() ? listed_of(positions, key) : listed_of(positions, key).abs()) - since;
    if (!base.is_zero() && base.is_negative() != own.is_negative() && base.abs() <= own.abs()) base = Decimal(0);
    records_.base[key] = base;
    rules.base[key] = base;
  }
  OwnHoldings h = own_holdings(records_.orders, fills, positions, hedge, rules);
  std::erase_if(lag_since_, [&](const auto& entry) { return !lag_keys.count(entry.first); });
  for (const std::string& id : in_flight_) {
    const auto o = std::find_if(records_.orders.begin(), records_.orders.end(),
                                [&](const OwnOrder& k) { return k.client_id == id; });
    if (o == records_.orders.end()) continue;
    if (!hedge || o->position_side != "SHORT") h.long_side.outcome_unknown = true;
    if (!hedge || o->position_side == "SHORT") h.short_side.outcome_unknown = true;
    if (!hedge) h.net.outcome_unknown = true;
  }
  for (LedgerView* v : {&h.long_side, &h.short_side, &h.net}) {
    if (v->undecided() && !v->position.is_zero()) v->holding = Holding::unknown;
  }
  return h;
}

void OwnBook::end_episodes_locked(const OwnHoldings& h, const std::vector<VenuePosition>& positions, bool hedge) {
  const bool ends = !sink_ || sink_->ends_episodes();
  const double now_ms = clock_.now() * 1000.0;
  for (const std::string& key : keys_of(hedge)) {
    const LedgerView& v = key.empty() ? h.net : h.side(key);
    const bool any_own_fill = std::any_of(h.fills.begin(), h.fills.end(), [&](const VenueFill& f) {
      return key.empty() ? f.position_side.empty() : f.position_side == key;
    });
    bool all_finished = true, any = false;
    for (const OwnOrder& o : records_.orders) {
      if (!of_key(o, key)) continue;
      any = true;
      if (!o.finished()) all_finished = false;
    }
    if (v.undecided()) continue;
    // Before anything of ours filled on the side, the user's holding is the
    // side's base: what the account's fills start from.
    const Decimal listed = listed_of(positions, key);
    const bool nothing_ours = v.ours.is_zero();
    if (!any_own_fill && !std::any_of(records_.orders.begin(), records_.orders.end(), [&](const OwnOrder& o) {
          return of_key(o, key) && o.executed && !o.executed->is_zero();
        })) {
      // Its time moves only with it: the fills since an unchanged base net to nothing.
      const Decimal base = key.empty() ? listed : listed.abs();
      const auto was = records_.base.find(key);
      if (was == records_.base.end() || was->second != base || !records_.base_at.count(key)) {
        records_.base[key] = base;
        records_.base_at[key] = now_ms;
      }
    }
    if (!ends || !any || !all_finished || !nothing_ours) continue;
    // The fill that closed ours ends the episode: its orders count no more.
    std::vector<OwnOrder> kept;
    for (OwnOrder& o : records_.orders) {
      if (of_key(o, key)) {
        records_.settled.push_back(std::move(o));
      } else {
        kept.push_back(std::move(o));
      }
    }
    records_.orders = std::move(kept);
    if (records_.settled.size() > kSettledKept) {
      records_.settled.erase(records_.settled.begin(), records_.settled.end() - kSettledKept);
    }
    records_.base[key] = key.empty() ? listed : listed.abs();
    records_.base_at[key] = now_ms;
    ++generation_;
  }
  std::erase_if(fill_wait_since_, [&](const auto& entry) {
    return std::none_of(records_.orders.begin(), records_.orders.end(),
                        [&](const OwnOrder& o) { return o.client_id == entry.first; });
  });
}

OwnHoldings OwnBook::settle(venues::ExchangeAPI& api, const std::string& symbol, const Read& read) {
  std::vector<VenueOrder> own_open;
  std::vector<std::size_t> due;
  double since = 0.0;
  bool any_order = false;
  std::optional<OwnHoldings> unchanged;
  const std::string held = positions_signature(read.positions);
  {
    std::lock_guard lock(mutex_);
    adopt_locked(read.own_of ? [&] {
      std::vector<VenueOrder> mine;
      for (const VenueOrder& v : read.open) {
        if (read.own_of(v)) mine.push_back(v);
      }
      return mine;
    }() : std::vector<VenueOrder>{}, read.own_of);
    own_open = own_open_orders(records_.orders, read.open);
    const bool moved = read.force || settled_generation_ < 0 || held != last_positions_;
    due = due_locked(read.open, moved);
    const std::string open_now = open_signature(own_open);
    // The last settle stands only while nothing of ours was recorded since:
    // our own order or answer makes it stale whatever the venue's rows say.
    const bool needed = moved || open_now != last_open_ || !due.empty() || last_.unsettled() ||
                        last_.long_side.lagging || last_.short_side.lagging || !in_flight_.empty() ||
                        generation_ != settled_generation_;
    if (!needed) {
      unchanged = last_;
    } else {
      any_order = !records_.orders.empty();
      since = clock_.now();
      for (const OwnOrder& o : records_.orders) {
        if (o.sent_at > 0) since = std::min(since, o.sent_at);
      }
      since -= kFillLookback;
    }
  }
  if (unchanged) return *unchanged;
  bool answered = true;
  // Two rounds at most: an entry found filled in the first makes the
  // protection attached to it one to ask about in the second.
  for (int round = 0; round < 2 && !due.empty(); ++round) {
    if (!look_up_orders(api, symbol, *this, due, clock_.now())) answered = false;
    std::lock_guard lock(mutex_);
    due.clear();
    for (std::size_t i : due_locked(read.open, false)) {
      if (!records_.orders[i].parent.empty()) due.push_back(i);
    }
  }
  long long read_generation = 0;
  {
    std::lock_guard lock(mutex_);
    read_generation = generation_;
  }
  std::vector<VenueFill> fills;
  if (any_order) fills = venues::read_fills(api.trade_history(symbol, epoch_ms(since)));
  OwnHoldings h;
  {
    std::lock_guard lock(mutex_);
    // An order of ours recorded while the venue was read is not in this read:
    // the next settle reads again.
    const bool raced = generation_ != read_generation;
    const std::size_t before = records_.orders.size();
    h = holdings_locked(fills, read.positions, read.hedge);
    h.answered = answered;
    if (!answered) {
      h.long_side.outcome_unknown = h.short_side.outcome_unknown = h.net.outcome_unknown = true;
    }
    end_episodes_locked(h, read.positions, read.hedge);
    if (records_.orders.size() != before) h = holdings_locked(fills, read.positions, read.hedge);
    h.answered = answered;
    if (!answered) h.long_side.outcome_unknown = h.short_side.outcome_unknown = h.net.outcome_unknown = true;
    last_positions_ = held;
    last_open_ = open_signature(own_open_orders(records_.orders, read.open));
    last_ = h;
    settled_generation_ = raced ? -1 : generation_;
  }
  persist();
  return h;
}

}  // namespace qv::exchange
