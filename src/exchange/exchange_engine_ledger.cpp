// What of the symbol is the exchange trader's own: the active trade record's
// own-ledger settled against the venue, and the steps that follow from it
// (journalling our fills, closing the record with our figures, stepping aside
// for the user's position, the brake after repeated refused protection).
#include <algorithm>
#include <cmath>
#include <regex>
#include <set>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "exchange/engine_readers.h"
#include "exchange/exchange_engine.h"
#include "exchange/exchange_records.h"
#include "foundation/error_details.h"
#include "foundation/trading_clock.h"
#include "rules/trade_lifecycle.h"

namespace qv::exchange {
namespace fd = qv::foundation;
using fd::Decimal;
using Status = venues::VenueOrderState::Status;

using namespace engine_readers;

namespace {

constexpr const char* kUserPositionMessage =
    "检测到非本软件开立的同品种持仓，已撤销本软件未成交的入场挂单；不会平仓、修改保护或叠加仓位，"
    "持仓结束后自动恢复分析";
constexpr const char* kForeignPositionMessage =
    "检测到非本软件管理的同品种持仓；AI不会平仓、修改保护或叠加仓位，持仓结束后自动恢复分析";

// How much of each of our orders executed, by its lookup and its fills.
std::vector<Decimal> executed_of(const std::vector<OwnOrder>& orders, const std::vector<venues::VenueFill>& fills) {
  const std::vector<OwnFill> matched = own_fills(orders, fills);
  std::vector<Decimal> out;
  for (std::size_t i = 0; i < orders.size(); ++i) out.push_back(executed_quantity(orders[i], i, matched));
  return out;
}

const OwnOrder* parent_of(const OwnOrder& o, const std::vector<OwnOrder>& orders, std::size_t* index) {
  if (o.parent.empty()) return nullptr;
  for (std::size_t i = 0; i < orders.size(); ++i) {
    if (orders[i].client_id == o.parent) {
      if (index) *index = i;
      return &orders[i];
    }
  }
  return nullptr;
}

// A protection riding on an entry that never executed does not exist at the venue.
bool unborn(const OwnOrder& o, const std::vector<OwnOrder>& orders, const std::vector<Decimal>& executed) {
  std::size_t at = 0;
  const OwnOrder* parent = parent_of(o, orders, &at);
  return parent && executed[at].is_zero();
}

}  // namespace

// ---------------------------------------------------------------- the ledger in the record

std::string JournalOrders::trade_key() const {
  return journal_ ? fd::to_trimmed_text(fd::field(journal_->active(), "trade_id")) : std::string();
}

std::vector<OwnOrder> JournalOrders::orders() const {
  return journal_ ? own_orders_from_json(fd::field(journal_->active(), "own_orders")) : std::vector<OwnOrder>{};
}

void JournalOrders::record(const OwnOrder& order) {
  if (!journal_) throw ExchangeAPIError("交易记录不可用，订单不能发出");
  OwnOrder next = order;
  for (const OwnOrder& kept : orders()) {
    if (kept.client_id != order.client_id) continue;
    next = kept;
    next.merge(order);  // a state never goes backwards
  }
  journal_->note_order(next.to_json());
}

OwnRecords JournalOrders::load() const { return OwnRecords{.orders = orders()}; }

void JournalOrders::store(const OwnRecords& records, const std::vector<OwnOrder>& changed) {
  if (!journal_) throw ExchangeAPIError("交易记录不可用，订单不能发出");
  const std::vector<OwnOrder> kept = orders();
  // The book's corrections after a settle name no order: what differs is written.
  const std::vector<OwnOrder>& candidates = changed.empty() ? records.orders : changed;
  for (const OwnOrder& o : candidates) {
    const auto same = std::find_if(kept.begin(), kept.end(), [&](const OwnOrder& k) { return k.client_id == o.client_id; });
    if (same != kept.end() && same->to_json() == o.to_json()) continue;
    journal_->note_order(o.to_json());
  }
}

// ---------------------------------------------------------------- settling

ExchangeEngine::Ownership ExchangeEngine::settle_ownership(const venues::VenueBook& book, bool force) {
  Ownership own;
  const auto journal = lifecycle();
  auto executor = this->executor();
  auto venue = api();
  Json active = journal ? journal->active() : Json(nullptr);
  if (journal && executor && adopt_legacy_orders(active, book)) active = journal->active();
  own.trade_id = fd::to_trimmed_text(fd::field(active, "trade_id"));
  own.orders = own_orders_from_json(fd::field(active, "own_orders"));
  own.has_orders = !own.orders.empty();
  if (!own.has_orders || !executor || !venue) {
    own.view = read_ledger({}, {}, book.positions);
    own.foreign_open = book.orders;
    publish_own_summary(own);
    return own;
  }
  // The book follows the journal's open trade; what another hand noted into
  // the record since (the executor's writes) is read again.
  const bool rebind = with_state([&](ExchangeState&) {
    if (own_book_journal_ == journal && own_book_trade_ == own.trade_id) return false;
    own_book_journal_ = journal;
    own_book_trade_ = own.trade_id;
    return true;
  });
  if (rebind) {
    own_book_.bind(std::make_shared<JournalOrders>(journal));
  } else {
    own_book_.reload();
  }
  OwnBook::Read read;
  read.positions = book.positions;
  read.open = book.orders;
  read.force = force;
  OwnHoldings held;
  try {
    held = own_book_.settle(*venue, symbol(), read);
  } catch (const ExchangeAPIError& e) {
    if (_is_transient_network_error(e)) throw;
    logger_->warn("Exchange fill history unavailable: {}", scrub_venue_text(fd::explain_error(e, "成交历史")));
    held = own_book_.last();
    held.answered = false;
  }
  own.orders = own_book_.orders();
  own.fills = held.fills;
  if (held.answered) {
    Json kept = Json::array();
    for (const venues::VenueFill& f : held.fills) kept.push_back(f.row);
    if (kept != fd::field(journal->active(), "own_fills")) journal->note_fills(kept);
  }
  const std::vector<Decimal> executed = executed_of(own.orders, own.fills);
  own.view = held.net;
  own.own_open = own_open_orders(own.orders, book.orders);
  for (std::size_t i = 0; i < own.orders.size(); ++i) {
    const OwnOrder& o = own.orders[i];
    if (o.role == OwnRole::entry && !executed[i].is_zero()) own.entry_filled = true;
    if (o.role == OwnRole::entry && is_listed(o, own.own_open)) own.resting_entry = true;
    if (is_listed(o, own.own_open) || (!o.finished() && !unborn(o, own.orders, executed))) own.live = true;
  }
  // A lookup that did not answer may hide a fill of ours (an entry, or a
  // stop that fired): nothing is decided on the position until it does.
  own.unsettled = !held.answered || own.view.outcome_unknown;
  own.lagging = own.view.lagging;
  for (const venues::VenueOrder& v : book.orders) {
    if (!is_listed(OwnOrder{.client_id = v.client_id, .order_id = v.order_id}, own.own_open)) {
      own.foreign_open.push_back(v);
    }
  }
  publish_own_summary(own);
  return own;
}

void ExchangeEngine::publish_own_summary(const Ownership& own) {
  with_state([&](ExchangeState&) {
    own_summary_.settled = true;
    own_summary_.live = own.live;
    own_summary_.ours = own.view.ours;
    own_summary_.users = own.view.has_ours() ? own.view.users() : Decimal(0);
    own_summary_.side = own.view.side;
  });
}

bool ExchangeEngine::_has_managed_trade_context() const {
  const OwnSummary summary = with_state([&](const ExchangeState&) { return own_summary_; });
  if (summary.settled && (summary.live || !summary.ours.is_zero())) return true;
  // An order sent since the last settle is in the record (written ahead)
  // before the venue has been asked about it.
  const auto journal = lifecycle();
  if (!journal) return false;
  const auto orders = own_orders_from_json(fd::field(journal->active(), "own_orders"));
  return std::any_of(orders.begin(), orders.end(), [](const OwnOrder& o) { return !o.finished(); });
}

std::string ExchangeEngine::own_trade_text() const {
  struct Bound {
    OwnSummary summary;
    std::string id, symbol, exchange;
  };
  const Bound b = with_state([&](const ExchangeState&) { return Bound{own_summary_, account_id_, symbol_, exchange_}; });
  std::string what;
  if (!b.summary.settled) {
    // Before the first settle the saved flags and the record are all we have;
    // a rebind is held back on them until the venue has been asked.
    const ExchangeState st = status();
    std::vector<std::string> held;
    if (st.pending) held.emplace_back("入场挂单");
    if (st.position_opened_at) held.emplace_back("持仓");
    if (held.empty() && _has_managed_trade_context()) held.emplace_back("订单（待与交易所核对）");
    what = fd::join(held, "和");
  } else if (!b.summary.ours.is_zero()) {
    what = fmt::format("持仓（{}单{}", b.summary.side == "SHORT" ? "空" : "多", b.summary.ours.to_string());
    if (!b.summary.users.is_zero()) {
      what += fmt::format("；持仓中另有{}不属于本软件，不会平仓、修改保护或叠加", b.summary.users.to_string());
    }
    what += "）";
  } else if (b.summary.live || _has_managed_trade_context()) {
    what = "入场挂单";
  }
  if (what.empty()) return "";
  return fmt::format("交易员模式 · 交易所在 {} 账户 {} 的 {} 上仍有本软件的{}", fd::ascii_upper(b.exchange),
                     b.id.substr(0, 8), b.symbol, what);
}

std::string ExchangeEngine::rebind_refusal(const std::string& account_id, const std::string& symbol) const {
  const bool same = with_state([&](const ExchangeState&) {
    return fd::trim(account_id) == account_id_ && fd::to_upper(fd::trim(symbol)) == fd::to_upper(symbol_);
  });
  if (same) return "";
  if (status().enabled) return "交易员模式 · 交易所智能交易运行中，关闭后才能切换账户或品种";
  const std::string own = own_trade_text();
  return own.empty() ? "" : own + "，请先结束这笔交易再切换账户或品种";
}

// ---------------------------------------------------------------- the record

void ExchangeEngine::record_fill(const Ownership& own, const venues::VenueBook& book) {
  const auto journal = lifecycle();
  if (!journal || !own.has_orders) return;
  const Json open = journal->active();
  if (!open.is_object() || open.empty()) return;
  const std::vector<Decimal> executed = executed_of(own.orders, own.fills);
  Decimal entered(0);
  for (std::size_t i = 0; i < own.orders.size(); ++i) {
    if (own.orders[i].role == OwnRole::entry) entered = entered + executed[i];
  }
  if (entered.is_zero()) return;
  const TradeFigures figures = trade_figures(own.orders, own_fills(own.orders, own.fills));
  std::optional<venues::VenuePosition> position;
  if (book.positions.size() == 1) position = book.positions.front();
  std::string side = own.view.own_net.is_negative() ? "SHORT" : "LONG";
  if (own.view.own_net.is_zero()) side = fd::ascii_upper(text_of(open, {"planned_order_direction"}));
  double price = fd::finite_or(fd::field(open, "requested_entry_price"), 0.0);
  if (figures.entry_price) {
    price = figures.entry_price->to_double();
  } else if (position && position->entry && own.view.holding == Holding::ours) {
    price = position->entry->to_double();
  }
  const Json broker_id = position ? position->position_id : Json(nullptr);
  if (fd::field(open, "filled_timestamp").is_null()) {
    double filled_at = clock_.now();
    if (figures.first_entry_ms) {
      filled_at = *figures.first_entry_ms / 1000.0;
    } else if (position && position->updated_ms) {
      filled_at = *position->updated_ms / 1000.0;
    }
    rules::LifecycleFill fill;
    fill.side = side;
    fill.fill_price = price;
    fill.filled_at = filled_at;
    fill.broker_id = broker_id;
    fill.quantity = entered.to_double();
    journal->filled(fill);
    _log("orders", Json{{"event", "entry_filled"},
                        {"trade_id", fd::field(open, "trade_id")},
                        {"broker_position_id", broker_id},
                        {"filled_timestamp", filled_at},
                        {"side", side},
                        {"entry_price", price}});
  } else {
    const double quantity = entered.to_double();
    const double old_quantity = fd::finite_or(fd::field(open, "filled_quantity"), 0.0);
    if (quantity <= old_quantity + 1e-12) return;
    const double old_price = fd::finite_or(fd::field(open, "fill_price"), price);
    const double added = quantity - old_quantity;
    const double layer_price = (price * quantity - old_price * old_quantity) / added;
    rules::LifecycleFill fill;
    fill.side = side;
    fill.fill_price = layer_price;
    fill.broker_id = broker_id;
    fill.quantity = added;
    const ExchangeState st = status();
    fill.layer_index = st.pending ? st.pending->filled_layers : 0;
    journal->add_fill(fill);
    _log("orders", Json{{"event", "additional_entry_filled"}, {"added_quantity", added}, {"aggregate_entry_price", price}});
  }
  _reconcile_entry_times();
  _save();
}

void ExchangeEngine::_record_fill() {
  const venues::VenueBook book = venues::book_of(cached_positions(), cached_orders());
  record_fill(settle_ownership(book), book);
}

rules::TradePlan ExchangeEngine::protection_plan(const Ownership& own, const venues::VenueBook& book) const {
  const ExchangeState st = status();
  if (st.pending && st.pending->plan.is_object() && !fd::is_json_true(fd::field(st.pending->plan, "_restored_from_record"))) {
    return _pending_plan_from_position(book.positions);
  }
  // No plan survived (a restart lost it): the levels the trade was begun with.
  const Json open = lifecycle() ? lifecycle()->active() : Json(nullptr);
  rules::TradePlan plan;
  plan.side = own.view.own_net.is_negative() ? "SHORT" : "LONG";
  plan.action = plan.side == "LONG" ? "PLAN_LONG" : "PLAN_SHORT";
  plan.entry_type = "MARKET";
  auto level = [&](std::initializer_list<const char*> keys) -> std::optional<Decimal> {
    for (const char* key : keys) {
      if (auto v = fd::read_finite(fd::field(open, key)); v && *v > 0) return Decimal::from_double(*v);
    }
    return std::nullopt;
  };
  plan.entry_price = level({"fill_price", "requested_entry_price"});
  plan.stop_price = level({"profit_lock_stop", "initial_stop_loss"});
  plan.take_profit_price = level({"initial_take_profit"});
  return plan;
}

Json ExchangeEngine::_finish_lifecycle(const std::string& reason, const Json& broker) {
  const auto journal = lifecycle();
  if (!journal) return nullptr;
  const Json open = journal->active();
  if (!open.is_object() || open.empty()) return nullptr;
  rules::LifecycleClose close;
  close.reason = reason;
  Json details = Json::object();
  if (rules::holds_own_orders(open)) {
    const venues::VenueBook book = read_book();
    const Ownership own = settle_ownership(book, true);
    record_fill(own, book);
    const TradeFigures figures = trade_figures(own.orders, own_fills(own.orders, own.fills));
    if (figures.exit_price) close.exit_price = figures.exit_price->to_double();
    if (figures.realized) close.realized_pnl = figures.realized->to_double();
    if (figures.fees) close.fees = figures.fees->to_double();
    close.fees_basis = "cost_positive";
    if (!figures.fills.empty()) details["fills"] = figures.fills;
  }
  if (broker.is_object()) fd::add_missing_members(details, broker);
  if (!details.empty()) close.broker = details;
  const Json closed = journal->close(close);
  own_book_.invalidate();
  return closed;
}

// ---------------------------------------------------------------- steps of the pass

void ExchangeEngine::finish_our_trade(const Ownership& own) {
  auto executor = this->executor();
  if (!executor) return;
  JournalOrders ledger(lifecycle());
  Json canceled = Json::array();
  try {
    canceled = executor->cancel_own_orders(ledger);
  } catch (const ExchangeAPIError& e) {
    if (_is_transient_network_error(e)) throw;
    logger_->warn("Exchange leftover orders not cancelled: {}", scrub_venue_text(e.what()));
    set_mode(status().mode, "本软件上一笔交易的剩余挂单撤销未确认，稍后自动重试：" + scrub_venue_text(e.what()));
    _save();
    return;
  }
  const venues::VenueBook book = read_book();
  const Ownership after = settle_ownership(book, true);
  if (after.view.has_ours()) return;  // filled meanwhile: the next pass manages it
  if (after.live) {
    set_mode(status().mode, "本软件上一笔交易的剩余挂单尚未确认撤销，稍后自动重试");
    _save();
    return;
  }
  const ExchangeState st = status();
  const bool never_managed = st.pending && !st.pending->first_fill_seen && !st.position_opened_at;
  const Json closed = _finish_lifecycle("exchange_protective_or_manual_exit", Json{{"canceled", canceled}});
  with_state([&](ExchangeState& x) {
    x.position_opened_at.reset();
    x.pending.reset();
    x.scalp_trigger = nullptr;
    x.next_analysis_at = 0.0;
    if (never_managed) {
      x.mode = mode::ANALYZING;
      x.message = "本软件挂单已不在交易所，挂单记录已结束，准备重新分析";
    }
  });
  _log("orders", Json{{"event", never_managed ? "pending_filled_and_closed_between_passes" : "position_finished"},
                      {"lifecycle", closed},
                      {"canceled", canceled},
                      {"own_trade", own.trade_id}});
  _save();
  _review_async(Json{{"source", venue_name()}, {"symbol", symbol()}, {"event", "position_finished"}});
}

bool ExchangeEngine::close_unfilled_record(const Ownership& own, const std::string& reason) {
  if (own.live || own.view.has_ours()) return false;
  const Json closed = _finish_lifecycle(reason);
  with_state([](ExchangeState& x) {
    x.pending.reset();
    x.next_analysis_at = 0.0;
  });
  _log("orders", Json{{"event", "own_orders_settled_unfilled"}, {"reason", reason}, {"lifecycle", closed}});
  _save();
  return true;
}

void ExchangeEngine::cancel_leftovers_of_unfilled_record(const Ownership& own) {
  if (!own.own_open.empty()) {
    if (auto executor = this->executor()) {
      JournalOrders ledger(lifecycle());
      executor->cancel_own_orders(ledger);
      _log("orders", Json{{"event", "leftover_own_orders_canceled"}, {"trade_id", own.trade_id}});
    }
    close_unfilled_record(settle_ownership(read_book(), true), "pending_disappeared_unfilled");
    return;
  }
  close_unfilled_record(own, "pending_disappeared_unfilled");
}

void ExchangeEngine::step_aside_for_user_position(const Ownership&, double now) {
  auto executor = this->executor();
  if (!executor) return;
  JournalOrders ledger(lifecycle());
  Json canceled;
  try {
    canceled = executor->cancel_pending_entries(ledger);
  } catch (const ExchangeAPIError& e) {
    if (_is_transient_network_error(e)) throw;
    set_mode(mode::EXTERNAL_POSITION_WAIT,
             "检测到非本软件开立的同品种持仓，本软件未成交入场挂单撤销未确认，稍后重试：" + scrub_venue_text(e.what()),
             now + 5.0);
    _save();
    return;
  }
  const venues::VenueBook book = read_book();
  const Ownership after = settle_ownership(book, true);
  if (after.view.has_ours() || after.unsettled) return;  // ours filled after all: managed from the next pass
  if (after.resting_entry) {
    set_mode(mode::EXTERNAL_POSITION_WAIT, "检测到非本软件开立的同品种持仓，本软件入场挂单撤销尚未确认，稍后重试",
             now + 5.0);
    _save();
    return;
  }
  if (!after.live) _finish_lifecycle("pending_canceled_for_user_position", Json{{"canceled", canceled}});
  with_state([&](ExchangeState& x) {
    x.pending.reset();
    x.position_opened_at.reset();
    x.scalp_trigger = nullptr;
    x.price_alert.reset();
    x.mode = mode::EXTERNAL_POSITION_WAIT;
    x.message = kUserPositionMessage;
    x.next_analysis_at = now + 30.0;
  });
  _log("orders", Json{{"event", "pending_canceled_for_user_position"}, {"canceled", canceled}});
  _save();
}

void ExchangeEngine::wait_for_foreign_position(double now) {
  with_state([&](ExchangeState& x) {
    // The reason first shown for this wait stays while the position does.
    if (x.mode != mode::EXTERNAL_POSITION_WAIT) x.message = kForeignPositionMessage;
    x.mode = mode::EXTERNAL_POSITION_WAIT;
    x.next_analysis_at = now + 30.0;
  });
  _save();
}

void ExchangeEngine::wait_for_venue_sync(const Ownership& own) {
  set_mode(mode::ENTRY_SYNC, own.lagging
                                 ? "交易所持仓列表尚未显示本软件已成交的数量，按成交记录继续核对，期间不会重复下单或平仓"
                                 : "本软件订单结果尚未从交易所确认，正在按客户订单号复核，期间不会重复下单");
  _save();
}

void ExchangeEngine::restore_pending_from_record(const Ownership& own) {
  const auto journal = lifecycle();
  const Json open = journal ? journal->active() : Json(nullptr);
  if (!open.is_object() || status().pending) return;
  double sent = clock_.now();
  for (const OwnOrder& o : own.orders) {
    if (o.role == OwnRole::entry && o.sent_at > 0) sent = std::min(sent, o.sent_at);
  }
  const std::string side = fd::ascii_upper(text_of(open, {"planned_order_direction"}));
  ExchangePendingEntry pending;
  pending.plan = Json{{"action", side == "SHORT" ? "PLAN_SHORT" : "PLAN_LONG"},
                      {"side", side},
                      {"entry_type", fd::field(open, "entry_type")},
                      {"entry_price", fd::field(open, "requested_entry_price")},
                      {"stop_price", fd::field(open, "initial_stop_loss")},
                      {"take_profit_price", fd::field(open, "initial_take_profit")},
                      {"_restored_from_record", true}};
  pending.submitted_at = sent;
  const double minutes = fd::finite_or(fd::field(exchange_profile(*settings()), "max_pending_minutes"), 240.0);
  pending.expires_at = sent + minutes * 60.0;
  pending.next_review_at = clock_.now();
  with_state([&](ExchangeState& x) {
    x.pending = pending;
    x.mode = mode::ENTRY_PENDING;
    x.message = "已按交易记录找回本软件未成交的入场挂单，继续监控";
  });
  _log("orders", Json{{"event", "pending_restored_from_record"}, {"trade_id", own.trade_id}});
  _save();
}

// An older version's trade kept no ledger: its entries are in the pending
// record and the journal's submission, its protection carries the old ids.
bool ExchangeEngine::adopt_legacy_orders(const Json& open, const venues::VenueBook& book) {
  if (!open.is_object() || open.empty() || rules::holds_own_orders(open)) return false;
  const ExchangeState st = status();
  if (!st.pending && !st.position_opened_at) return false;
  const auto journal = lifecycle();
  std::vector<Json> answers;
  if (st.pending && st.pending->layers.is_array()) {
    for (const Json& layer : st.pending->layers) answers.push_back(fd::field(layer, "entry"));
  }
  answers.push_back(fd::field(fd::field(open, "submission_result"), "entry"));
  const std::string side = fd::ascii_upper(text_of(open, {"planned_order_direction"}));
  std::vector<OwnOrder> adopted;
  for (const Json& answer : answers) {
    OwnOrder o;
    o.client_id = text_of(answer, {"clientOrderId", "clOrdId", "clientAlgoId"});
    if (o.client_id.empty() || std::any_of(adopted.begin(), adopted.end(),
                                           [&](const OwnOrder& a) { return a.client_id == o.client_id; })) {
      continue;
    }
    o.role = OwnRole::entry;
    o.side = side == "SHORT" ? "SELL" : "BUY";
    o.order_id = order_id_of(answer);
    o.sent_at = fd::finite_or(fd::field(open, "decision_timestamp"), clock_.now());
    o.conditional = fd::ascii_upper(text_of(answer, {"type"})) == "STOP_MARKET";
    adopted.push_back(o);
  }
  if (adopted.empty()) return false;
  static const std::regex kOldProtection("qv[st][0-9]{16}");
  for (const venues::VenueOrder& v : book.orders) {
    OwnOrder o;
    o.client_id = v.client_id;
    o.order_id = v.order_id;
    o.side = v.side;
    o.status = Status::open;
    o.conditional = v.conditional;
    if (std::regex_match(v.client_id, kOldProtection)) {
      o.role = v.client_id[2] == 's' ? OwnRole::stop : OwnRole::take_profit;
    } else if (std::any_of(adopted.begin(), adopted.end(),
                           [&](const OwnOrder& a) { return v.client_id == a.client_id + "p"; })) {
      o.role = OwnRole::protection;
    } else {
      continue;
    }
    adopted.push_back(o);
  }
  for (const OwnOrder& o : adopted) journal->note_order(o.to_json());
  logger_->info("Exchange trade of an older version adopted into the ledger: {} orders", adopted.size());
  return true;
}

// ---------------------------------------------------------------- the brake

bool ExchangeEngine::count_protection_refusal(const std::string& why) {
  const std::string day = fd::trading_day_key(clock_.now());
  return with_state([&](ExchangeState& x) {
    ProtectionBrake& b = x.protection_brake;
    if (b.trading_day != day) {
      b.trading_day = day;
      b.refusals = 0;
    }
    ++b.refusals;
    b.reason = why;
    if (b.refusals >= 2) b.held = true;
    return b.held;
  });
}

std::string ExchangeEngine::brake_message() const {
  const ProtectionBrake b = status().protection_brake;
  return fmt::format(
      "交易所今日已{}次未接受本软件的止损止盈保护，已紧急平仓并停止新开仓；请检查交易所账户与网络后，"
      "关闭再开启智能交易或保存设置以恢复。最近原因：{}",
      b.refusals, b.reason);
}

bool ExchangeEngine::hold_for_protection_brake() {
  if (!status().protection_brake.held) return false;
  set_mode(mode::SAFETY_WAIT, brake_message());
  _save();
  return true;
}

void ExchangeEngine::release_protection_brake() {
  std::lock_guard engine(lock_);
  with_state([](ExchangeState& x) {
    if (!x.protection_brake.held && x.protection_brake.refusals == 0) return;
    const bool waited = x.protection_brake.held && x.mode == mode::SAFETY_WAIT && !x.safety_locked;
    x.protection_brake = ProtectionBrake{};
    if (waited && x.enabled) {
      x.mode = mode::ANALYZING;
      x.next_analysis_at = 0.0;
      x.message = "已恢复新开仓，正在重新分析";
    }
  });
  _save();
}

void ExchangeEngine::note_user_part(const Ownership& own) {
  if (own.view.holding != Holding::shared) return;
  const std::string note = fmt::format("；持仓中另有{}不属于本软件，不会平仓、修改保护或叠加", own.view.users().to_string());
  with_state([&](ExchangeState& x) {
    if (x.message.find("不属于本软件") == std::string::npos) x.message += note;
  });
}

}  // namespace qv::exchange
