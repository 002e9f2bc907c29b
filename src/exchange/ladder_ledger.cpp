#include "exchange/ladder_ledger.h"

#include "exchange/client_ids.h"
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

#include "foundation/atomic_file.h"
#include "foundation/errors.h"
#include "foundation/text.h"

namespace qv::exchange {

namespace fd = qv::foundation;
namespace fs = std::filesystem;
using venues::VenueFill;
using venues::VenueOrder;
using venues::VenueOrderState;
using venues::VenuePosition;
using Status = VenueOrderState::Status;

namespace {

// A fired stop whose fill the history does not list yet keeps its side
// unsettled for this long at most (a venue that never lists it must not block
// the side for good).
constexpr double kFillWaitSeconds = 120.0;

bool holds_key(const OwnOrder& o, bool hedge, const std::string& key) { return !hedge || o.position_side == key; }

// A ladder side of an order in one-way mode: its side letter, else the way it trades.
std::string side_of_order(const OwnOrder& o) {
  const std::string by_id = ladder_side_of(o.client_id);
  if (!by_id.empty()) return by_id;
  const bool buy = o.side == "BUY";
  return o.role == OwnRole::entry ? (buy ? "LONG" : "SHORT") : (buy ? "SHORT" : "LONG");
}

std::string positions_signature(const std::vector<VenuePosition>& positions) {
  std::vector<std::string> parts;
  for (const VenuePosition& p : positions) parts.push_back(p.side + "=" + p.amount.to_string());
  std::sort(parts.begin(), parts.end());
  return fd::join(parts, ",");
}

std::string orders_signature(const std::vector<VenueOrder>& own_open) {
  std::vector<std::string> ids;
  for (const VenueOrder& o : own_open) ids.push_back(o.client_id + "#" + o.order_id);
  std::sort(ids.begin(), ids.end());
  return fd::join(ids, ",");
}

// Two settles may ask about one order at once and merge in either order: what
// the venue said later never goes back to an earlier state (an order seen
// finished stays finished, its executed quantity never shrinks).
void take_newer(OwnOrder& o, const VenueOrderState& state) {
  if (o.finished() && !state.finished()) return;
  const std::optional<Decimal> before = o.executed;
  o.take(state);
  if (before && (!o.executed || *o.executed < *before)) o.executed = before;
}

long long epoch_ms(double seconds) { return static_cast<long long>(std::floor(std::max(0.0, seconds) * 1000.0)); }

}  // namespace

// The layouts (tagged and older) are read in client_ids.
std::optional<LadderOrderKind> ladder_kind_of(const std::string& id) {
  const auto parts = parse_client_id(id);
  if (!parts || parts->engine != IdEngine::ladder) return std::nullopt;
  return static_cast<LadderOrderKind>(parts->kind);
}

std::string ladder_side_of(const std::string& id) {
  const auto parts = parse_client_id(id);
  if (!parts || parts->engine != IdEngine::ladder) return {};
  return parts->side == 'S' ? "SHORT" : "LONG";
}

OwnRole ladder_role(LadderOrderKind kind) {
  switch (kind) {
    case LadderOrderKind::kEntry: return OwnRole::entry;
    case LadderOrderKind::kTakeProfit: return OwnRole::take_profit;
    case LadderOrderKind::kStop: return OwnRole::stop;
    case LadderOrderKind::kProtect: return OwnRole::protection;
    case LadderOrderKind::kClose: return OwnRole::close;
  }
  return OwnRole::entry;
}

std::string ladder_parent_entry(const std::string& id) {
  if (ladder_kind_of(id) != LadderOrderKind::kProtect) return {};
  return ladder_id_as(id, LadderOrderKind::kEntry);
}

std::string ladder_id_as(const std::string& id, LadderOrderKind kind) {
  return ladder_id_with_kind(id, static_cast<char>(kind));
}

// ---------------------------------------------------------------- holdings

namespace {

using WaitForFill = std::function<bool(const OwnOrder&)>;

LadderHoldings holdings_of(const std::vector<OwnOrder>& orders, const std::vector<VenueFill>& fills,
                           const std::vector<VenuePosition>& positions, bool hedge, const WaitForFill& wait) {
  LadderHoldings h;
  const auto shows_less = [](const LedgerView& v, bool hedge) {
    if (v.own_net.is_zero() || (hedge && v.own_net.is_negative())) return false;
    const std::string own_side = hedge ? v.side : v.own_net.is_negative() ? "SHORT" : "LONG";
    return (v.position.is_zero() || v.side == own_side) && v.ours < v.own_net.abs();
  };
  if (hedge) {
    for (const char* side : {"LONG", "SHORT"}) {
      const LedgerView v = read_ledger(orders, fills, positions, side);
      LadderSide& s = std::string(side) == "SHORT" ? h.short_side : h.long_side;
      s.position = v.position;
      s.ours = v.ours;
      if (!v.own_net.is_negative()) s.own_net = v.own_net;
      s.fills_unshown = shows_less(v, true);
    }
  } else {
    const LedgerView v = read_ledger(orders, fills, positions, "");
    if (!v.side.empty() && !v.position.is_zero()) {
      LadderSide& s = v.side == "SHORT" ? h.short_side : h.long_side;
      s.position = v.position;
      s.ours = v.ours;
    }
    (v.own_net.is_negative() ? h.short_side : h.long_side).own_net = v.own_net.abs();
    h.long_side.fills_unshown = h.short_side.fills_unshown = shows_less(v, false);
  }
  const std::vector<OwnFill> matched = own_fills(orders, fills);
  for (const char* name : {"LONG", "SHORT"}) {
    const std::string side = name;
    LadderSide& s = side == "SHORT" ? h.short_side : h.long_side;
    Decimal value(0), quantity(0);
    for (const OwnFill& f : matched) {
      const OwnOrder& o = orders[f.order];
      if (o.role != OwnRole::entry || !f.fill.price) continue;
      if (hedge ? o.position_side != side : side_of_order(o) != side) continue;
      value = value + *f.fill.price * f.fill.quantity;
      quantity = quantity + f.fill.quantity;
    }
    if (!quantity.is_zero()) s.our_entry = value / quantity;
  }
  for (std::size_t i = 0; i < orders.size(); ++i) {
    const OwnOrder& o = orders[i];
    // Sent and never answered nor looked up: it may have filled. A protection
    // the venue has not made yet (its entry rests) is no such order.
    bool pending = o.role != OwnRole::protection && o.order_id.empty() && !o.looked_up();
    // A fired stop whose fill the history does not show yet.
    if (o.conditional && o.status == Status::triggered && executed_quantity(o, i, matched).is_zero() && wait(o)) {
      pending = true;
    }
    if (!pending) continue;
    if (!hedge || o.position_side != "SHORT") h.long_side.unsettled = true;
    if (!hedge || o.position_side == "SHORT") h.short_side.unsettled = true;
  }
  return h;
}

}  // namespace

LadderHoldings ladder_holdings(const std::vector<OwnOrder>& orders, const std::vector<VenueFill>& fills,
                               const std::vector<VenuePosition>& positions, bool hedge) {
  return holdings_of(orders, fills, positions, hedge, [](const OwnOrder&) { return true; });
}

// ---------------------------------------------------------------- the store

LadderLedger::LadderLedger(fd::Clock& clock, std::shared_ptr<spdlog::logger> logger)
    : clock_(clock), logger_(std::move(logger)) {
  if (!logger_) logger_ = std::make_shared<spdlog::logger>("ladder-ledger-silent");
}

fs::path LadderLedger::file() const {
  std::lock_guard lock(mutex_);
  return file_;
}

void LadderLedger::bind(const fs::path& file) {
  std::lock_guard write(write_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (file == file_) return;
  }
  std::vector<OwnOrder> orders, settled;
  if (!file.empty() && fs::exists(file)) {
    try {
      const Json doc = fd::parse_json(fd::read_file_bytes(file));
      if (!doc.is_object()) throw fd::ValueError("马丁订单台账格式无效");
      orders = own_orders_from_json(doc.value("orders", Json::array()));
      settled = own_orders_from_json(doc.value("settled", Json::array()));
    } catch (const std::exception& e) {
      // Never overwritten on a bad read: set aside, and what is listed at the
      // venue under our tag is taken in again at the next settle.
      logger_->error("Exchange martingale order ledger unreadable, set aside: {}", e.what());
      try {
        fd::set_aside_unreadable(file, clock_.now());
      } catch (const std::exception& moved) {
        logger_->error("Exchange martingale order ledger could not be set aside: {}", moved.what());
        throw;
      }
      orders.clear();
      settled.clear();
    }
  }
  std::lock_guard lock(mutex_);
  file_ = file;
  orders_ = std::move(orders);
  settled_ = std::move(settled);
  in_flight_.clear();
  last_positions_.clear();
  last_orders_.clear();
  last_ = LadderHoldings{};
  settled_once_ = false;
  quiet_since_.clear();
  fill_wait_since_.clear();
  written_ = fd::to_json_text(to_json_locked(), fd::kFileJson);
}

Json LadderLedger::to_json_locked() const {
  return Json{{"orders", to_json(orders_)}, {"settled", to_json(settled_)}};
}

OwnOrder* LadderLedger::find_locked(const std::string& client_id) {
  for (OwnOrder& o : orders_) {
    if (o.client_id == client_id) return &o;
  }
  return nullptr;
}

void LadderLedger::record(const std::vector<OwnOrder>& orders) {
  std::lock_guard write(write_mutex_);
  fs::path file;
  std::string bytes;
  {
    std::lock_guard lock(mutex_);
    if (file_.empty()) throw fd::ValueError("马丁订单台账尚未绑定交易所账户和品种");
    for (const OwnOrder& o : orders) {
      orders_.push_back(o);
      in_flight_.insert(o.client_id);
    }
    file = file_;
    bytes = fd::to_json_text(to_json_locked(), fd::kFileJson);
  }
  try {
    fd::write_file_atomic(file, bytes);
    written_ = bytes;
  } catch (...) {
    std::lock_guard lock(mutex_);
    for (const OwnOrder& o : orders) {
      in_flight_.erase(o.client_id);
      std::erase_if(orders_, [&](const OwnOrder& kept) { return kept.client_id == o.client_id; });
    }
    throw;
  }
}

void LadderLedger::persist() {
  std::lock_guard write(write_mutex_);
  fs::path file;
  std::string bytes;
  {
    std::lock_guard lock(mutex_);
    if (file_.empty()) return;
    file = file_;
    bytes = fd::to_json_text(to_json_locked(), fd::kFileJson);
  }
  if (bytes == written_) return;
  try {
    fd::write_file_atomic(file, bytes);
    written_ = bytes;
  } catch (const std::exception& e) {
    logger_->warn("Exchange martingale order ledger not written: {}", e.what());
  }
}

void LadderLedger::answered(const std::string& client_id, const std::optional<VenueOrderState>& state, bool gone) {
  {
    std::lock_guard lock(mutex_);
    in_flight_.erase(client_id);
    OwnOrder* o = find_locked(client_id);
    if (!o) return;
    if (state) {
      take_newer(*o, *state);
    } else if (gone) {
      o->status = Status::canceled;
      o->executed = Decimal(0);
    }
  }
  persist();
}

void LadderLedger::adopt_locked(const std::vector<VenueOrder>& own_open, const OwnOf& own_of) {
  for (const VenueOrder& v : own_open) {
    if (v.client_id.empty() || find_locked(v.client_id)) continue;
    if (std::any_of(settled_.begin(), settled_.end(), [&](const OwnOrder& o) { return o.client_id == v.client_id; })) {
      continue;
    }
    auto adopted = own_of(v);
    if (!adopted) continue;
    adopted->order_id = v.order_id;
    adopted->status = Status::open;
    logger_->warn("Exchange martingale order of ours listed at the venue, taken into the ledger id={}",
                  v.client_id);
    orders_.push_back(std::move(*adopted));
  }
}

std::vector<LadderLedger::Lookup> LadderLedger::lookups_locked(const std::vector<VenueOrder>& open,
                                                               bool every_open_order) {
  std::vector<std::size_t> candidates = orders_to_look_up(orders_, open);
  if (every_open_order) {
    // The venue's position moved: an order listing read a moment earlier (the
    // venue clients keep it a few seconds) may still show an order that has
    // filled, so each order of ours that can still fill is asked about.
    candidates.clear();
    for (std::size_t i = 0; i < orders_.size(); ++i) {
      if (!orders_[i].finished()) candidates.push_back(i);
    }
  }
  std::vector<Lookup> out;
  for (std::size_t i : candidates) {
    OwnOrder& o = orders_[i];
    if (in_flight_.count(o.client_id)) continue;  // its answer is on the way
    if (o.role == OwnRole::protection) {
      // The venue makes an attached stop once its entry fills: asked about only then.
      const OwnOrder* parent = find_locked(ladder_parent_entry(o.client_id));
      if (parent) {
        const bool filled = parent->executed && !parent->executed->is_zero();
        if (!filled) {
          if (parent->finished()) {
            o.status = Status::canceled;
            o.executed = Decimal(0);
          }
          continue;
        }
      }
    }
    out.push_back({o.client_id, o.conditional});
  }
  return out;
}

LadderHoldings LadderLedger::settle(venues::ExchangeAPI& api, const std::string& symbol, bool hedge,
                                    const Json& position_rows, const Json& order_rows, const OwnOf& own_of,
                                    bool force) {
  const std::vector<VenuePosition> positions = venues::read_positions(position_rows);
  const std::vector<VenueOrder> open = venues::read_orders(order_rows);
  std::vector<VenueOrder> own_open;
  for (const VenueOrder& v : open) {
    if (own_of(v)) own_open.push_back(v);
  }
  const std::string held = positions_signature(positions);
  const std::string listed = orders_signature(own_open);
  std::vector<Lookup> lookups;
  double since = 0.0;
  bool any_order = false;
  std::optional<LadderHoldings> unchanged;
  {
    std::lock_guard lock(mutex_);
    adopt_locked(own_open, own_of);
    const bool moved = force || !settled_once_ || held != last_positions_;
    lookups = lookups_locked(open, moved);
    const bool needed = moved || listed != last_orders_ || !lookups.empty() || last_.unsettled() || !in_flight_.empty();
    if (!needed) {
      settle_quiet_sides_locked(last_, hedge);
      unchanged = last_;
    } else {
      any_order = !orders_.empty();
      since = clock_.now();
      for (const OwnOrder& o : orders_) {
        if (o.sent_at > 0) since = std::min(since, o.sent_at);
      }
      since -= kFillLookback;
    }
  }
  if (unchanged) {
    persist();
    return *unchanged;
  }
  // Two rounds at most: an entry found filled in the first makes the stop
  // attached to it one to ask about in the second.
  for (int round = 0; round < 2 && !lookups.empty(); ++round) {
    std::vector<std::pair<std::string, std::optional<VenueOrderState>>> states;
    for (const Lookup& l : lookups) {
      states.emplace_back(l.client_id, venues::read_order_state(api.find_order(symbol, l.client_id, l.conditional)));
    }
    std::lock_guard lock(mutex_);
    merge_locked(states);
    lookups.clear();
    for (const Lookup& l : lookups_locked(open, false)) {
      const OwnOrder* o = find_locked(l.client_id);
      if (o && o->role == OwnRole::protection) lookups.push_back(l);
    }
  }
  std::vector<VenueFill> fills;
  if (any_order) fills = venues::read_fills(api.trade_history(symbol, epoch_ms(since)));
  LadderHoldings h;
  {
    std::lock_guard lock(mutex_);
    const double now = clock_.now();
    h = holdings_of(orders_, fills, positions, hedge, [&](const OwnOrder& o) {
      const auto [it, fresh] = fill_wait_since_.try_emplace(o.client_id, now);
      (void)fresh;
      return now - it->second < kFillWaitSeconds;
    });
    for (const std::string& id : in_flight_) {
      const OwnOrder* o = find_locked(id);
      if (!o) continue;
      if (!hedge || o->position_side != "SHORT") h.long_side.unsettled = true;
      if (!hedge || o->position_side == "SHORT") h.short_side.unsettled = true;
    }
    last_positions_ = held;
    last_orders_ = listed;
    last_ = h;
    settled_once_ = true;
    settle_quiet_sides_locked(h, hedge);
  }
  persist();
  return h;
}

void LadderLedger::merge_locked(const std::vector<std::pair<std::string, std::optional<VenueOrderState>>>& states) {
  for (const auto& [client_id, state] : states) {
    if (in_flight_.count(client_id)) continue;  // sent again meanwhile: its own answer decides
    OwnOrder* o = find_locked(client_id);
    if (!o) continue;
    if (state) {
      take_newer(*o, *state);
    } else if (!o->finished()) {
      // Looked up by our client id and unknown to the venue: it never took it.
      o->status = Status::canceled;
      o->executed = Decimal(0);
    }
  }
}

void LadderLedger::settle_quiet_sides_locked(const LadderHoldings& h, bool hedge) {
  const double now = clock_.now();
  const std::vector<std::string> keys = hedge ? std::vector<std::string>{"LONG", "SHORT"} : std::vector<std::string>{""};
  for (const std::string& key : keys) {
    const bool nothing_ours = hedge ? h.side(key).ours.is_zero() : h.long_side.ours.is_zero() && h.short_side.ours.is_zero();
    const bool fills_net_out =
        hedge ? h.side(key).own_net.is_zero() : h.long_side.own_net.is_zero() && h.short_side.own_net.is_zero();
    const bool unsettled = hedge ? h.side(key).unsettled : h.unsettled();
    bool any_finished = false;
    for (const OwnOrder& o : orders_) {
      if (holds_key(o, hedge, key) && o.finished()) any_finished = true;
    }
    if (!nothing_ours || unsettled || !any_finished) {
      quiet_since_.erase(key);
      continue;
    }
    const auto [it, fresh] = quiet_since_.try_emplace(key, now);
    (void)fresh;
    if (now - it->second < (fills_net_out ? kQuietBeforeSettled : kGoneBeforeSettled)) continue;
    if (!fills_net_out) {
      logger_->warn("Exchange martingale side volume of our fills gone from the venue, episode ended side={}",
                    key.empty() ? "net" : key);
    }
    // Nothing of the side has been ours for a while: its finished orders end
    // their episode (orders still open stay, and count as they fill).
    std::vector<OwnOrder> kept;
    for (OwnOrder& o : orders_) {
      if (holds_key(o, hedge, key) && o.finished()) {
        settled_.push_back(std::move(o));
      } else {
        kept.push_back(std::move(o));
      }
    }
    orders_ = std::move(kept);
    if (settled_.size() > kSettledKept) settled_.erase(settled_.begin(), settled_.end() - kSettledKept);
    quiet_since_.erase(key);
  }
  std::erase_if(fill_wait_since_, [&](const auto& entry) {
    return std::none_of(orders_.begin(), orders_.end(), [&](const OwnOrder& o) { return o.client_id == entry.first; });
  });
}

LadderHoldings LadderLedger::last() const {
  std::lock_guard lock(mutex_);
  return last_;
}

std::vector<OwnOrder> LadderLedger::orders() const {
  std::lock_guard lock(mutex_);
  return orders_;
}

std::vector<OwnOrder> LadderLedger::settled() const {
  std::lock_guard lock(mutex_);
  return settled_;
}

LadderExitFigures LadderLedger::figures_since(venues::ExchangeAPI& api, const std::string& symbol,
                                              double since_epoch) {
  std::vector<OwnOrder> all;
  {
    std::lock_guard lock(mutex_);
    all = settled_;
    all.insert(all.end(), orders_.begin(), orders_.end());
  }
  const std::vector<VenueFill> fills = venues::read_fills(api.trade_history(symbol, epoch_ms(since_epoch)));
  LadderExitFigures out;
  const double since_ms = since_epoch * 1000.0;
  for (const OwnFill& f : own_fills(all, fills)) {
    if (f.fill.time_ms && *f.fill.time_ms < since_ms) continue;
    out.fills += 1;
    if (f.fill.realized) out.realized = out.realized.value_or(Decimal(0)) + *f.fill.realized;
    if (f.fill.fee_cost) out.fees = out.fees.value_or(Decimal(0)) + *f.fill.fee_cost;
  }
  return out;
}

}  // namespace qv::exchange
