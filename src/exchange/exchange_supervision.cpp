// Pending supervision and AI4 position management of the exchange trader
// engine, with AI4 answering on its own worker.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "exchange/exchange_decision_parts.h"
#include "exchange/exchange_engine.h"
#include "exchange/exchange_inputs.h"
#include "exchange/exchange_prompts.h"
#include "exchange/exchange_records.h"
#include "foundation/ai_client.h"
#include "foundation/error_details.h"
#include "foundation/errors.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "rules/pending_guard.h"
#include "rules/trade_lifecycle.h"
#include "venues/venue_rows.h"

namespace qv::exchange {
namespace fd = qv::foundation;
using fd::Decimal;

using namespace decision_parts;

namespace {

// The one limit both kinds of AI4 request get, pending review and position review alike.
constexpr double kAi4Timeout = 90.0;

// A trigger field counts as set unless its trimmed text is empty, "0" or "-1". The comparison is
// on the text, so "64000" is set and "-1" is not.
bool trigger_set(const Json& row, const char* key) {
  const std::string t = fd::to_trimmed_text(fd::field(row, key));
  return !t.empty() && t != "0" && t != "-1";
}

// The protection now on the venue: our reduce-only target and our stop;
// unfilled entry layers never count as the target.
std::optional<Decimal> current_take_profit(const Json& orders) {
  // Rows are searched in the order given and the first usable one wins. An attached target trigger
  // is taken at once; a plain order must also be reduce-only, so a resting LIMIT entry is skipped.
  if (!orders.is_array()) return std::nullopt;
  for (const Json& row : orders) {
    if (!row.is_object()) continue;
    if (trigger_set(row, "tpTriggerPx")) return venues::first_decimal(row, {"tpTriggerPx"});
    const std::string type = upper_text(row, "type");
    if ((type == "LIMIT" || type == "TAKE_PROFIT" || type == "TAKE_PROFIT_MARKET") && is_reduce_only(row)) {
      // A zero or unreadable price does not end the search; the next row is tried.
      if (auto p = venues::first_decimal(row, {"price", "stopPrice"}); p && !p->is_zero()) return p;
    }
  }
  return std::nullopt;
}

std::optional<Decimal> current_stop(const Json& orders) {
  if (!orders.is_array()) return std::nullopt;
  for (const Json& row : orders) {
    if (!row.is_object()) continue;
    // Here the first stop row decides. If its stopPrice is missing or zero, the attached trigger
    // fields of the same row are read, and their result is returned even when it is empty.
    if (upper_text(row, "type") == "STOP_MARKET" || trigger_set(row, "slTriggerPx")) {
      if (auto d = venues::first_decimal(row, {"stopPrice"}); d && !d->is_zero()) return d;
      return venues::first_decimal(row, {"slTriggerPx", "triggerPrice"});
    }
  }
  return std::nullopt;
}

// The side, mark and entry of a held position as the reviews read them: the
// side follows the amount's sign, a missing mark falls back to the bid.
struct HeldPrices {
  std::string side;
  Decimal mark;
  Decimal entry;
};

HeldPrices held_prices(const Json& position_row, const Json& market) {
  const venues::VenuePosition position = venues::read_position(position_row).value_or(venues::VenuePosition{});
  HeldPrices held;
  held.side = (!position.amount.is_zero() && !position.amount.is_negative()) ? "LONG" : "SHORT";
  // The fallbacks chain: a row's own mark, then the market's bid, then zero. A missing entry takes
  // the mark, so with mark 100 and no entry both read 100 and the position shows no gain or loss.
  held.mark = position.mark.value_or(venues::first_decimal(market, {"bid"}).value_or(Decimal(0)));
  held.entry = position.entry.value_or(held.mark);
  return held;
}

}  // namespace

// ---------------------------------------------------------------- AI4 on its own worker

bool ExchangeEngine::start_ai4(const std::string& kind, const Json& input, const Json& record_input,
                               double token) {
  bool expected = false;
  // The exchange lets one caller through, so a single AI4 request runs at a time, whichever kind
  // it is. A caller that gets false has started nothing and has not touched the slot.
  if (!ai4_busy_.compare_exchange_strong(expected, true)) return false;
  // The slot is reset before the worker starts, so the worker finds its own kind and token there
  // when it comes to store the answer. An older answer nobody took is dropped here.
  with_state([&](ExchangeState&) { ai4_slot_ = Ai4Slot{kind, token, nullptr, "", false, nullptr}; });
  // Kind, inputs and token are captured by value because this call returns long before the worker
  // has finished with them.
  const bool started = workers_.start("exchange-ai4", [this, kind, input, record_input, token] {
    Json answer = nullptr;
    std::string error;
    try {
      answer = ai_->request(kind == "pending" ? EXCHANGE_PENDING_PROMPT : EXCHANGE_AI4_PROMPT, input, kAi4Timeout,
                            std::string("ai4"));
      // Recording sits inside the try, so a failure here also ends up as the slot's error and no
      // exception leaves the worker's body.
      _record_ai("ai4", answer, record_input);
    } catch (const std::exception& e) {
      error = scrub_venue_text(fd::explain_error(e, "交易所AI4"));
    }
    with_state([&](ExchangeState&) {
      // The result is stored only if the slot still belongs to this request; otherwise it is
      // dropped.
      if (ai4_slot_.kind == kind && ai4_slot_.token == token) {
        ai4_slot_.answer = answer;
        ai4_slot_.error = error;
        ai4_slot_.done = true;
      }
    });
    // The flag falls only after the slot is filled. In the other order a new review could reset
    // the slot before this answer was written to it.
    ai4_busy_.store(false);
    {
      // Passing through the mutex before notifying closes the gap in which a waiter has checked
      // its condition under the lock but is not yet asleep, and would miss the wake-up.
      std::lock_guard guard(wake_mutex_);
    }
    wake_.notify_all();
  });
  if (!started) ai4_busy_.store(false);
  return started;
}

// Hands over a finished answer once. Nothing comes back while a request is running or when the
// finished one has another kind or token; a failed request of the caller's own is thrown as
// ProviderError.
std::optional<Json> ExchangeEngine::take_ai4_answer(const std::string& kind, double token) {
  std::string error;
  std::optional<Json> answer = with_state([&](ExchangeState&) -> std::optional<Json> {
    if (!ai4_slot_.done) return std::nullopt;
    const bool mine = ai4_slot_.kind == kind && ai4_slot_.token == token;
    // The slot is emptied before the match is judged, so an answer for an ended order or position
    // is used up here and cannot turn up again in a later pass.
    Ai4Slot slot = std::move(ai4_slot_);
    ai4_slot_ = Ai4Slot{};
    if (!mine) return std::nullopt;  // an answer about a state that has ended
    if (!slot.error.empty()) {
      error = slot.error;
      return std::nullopt;
    }
    return slot.answer;
  });
  if (!error.empty()) throw fd::ProviderError(error);
  return answer;
}

// ---------------------------------------------------------------- pending supervision

bool ExchangeEngine::secure_fill(const std::string& event, const Json& extra) {
  auto executor = this->executor();
  if (!executor) return false;
  venues::VenueBook book = read_book();
  Ownership own = settle_ownership(book, true);
  if (!own.view.has_ours()) return false;
  JournalOrders ledger(lifecycle());
  try {
    // Protection comes before any state change. If this throws something other than a refusal, the
    // pending record is still there and a later pass can try again.
    executor->ensure_protection(protection_plan(own, book), ledger, own.view.ours);
  } catch (const ProtectionRefusedError& e) {
    pause_after_protection_refusal(e.what(), "late_fill_protection_refused_emergency_close");
    return true;
  }
  const double now = clock_.now();
  with_state([&](ExchangeState& x) {
    x.pending.reset();
    // This time is also the token of the position's AI4 reviews, so an answer to a pending review
    // no longer matches once the fill is recorded.
    x.position_opened_at = now;
    x.next_analysis_at = 0.0;
  });
  record_fill(own, book);
  // An empty event name means the fill is handled in the same way but no entry goes to the orders
  // log from here.
  if (!event.empty()) {
    Json record = Json{{"event", event}};
    if (extra.is_object()) {
      for (auto it = extra.begin(); it != extra.end(); ++it) record[it.key()] = it.value();
    }
    _log("orders", record);
  }
  _save();
  return true;
}

// One supervision pass over the waiting entries. The steps run in the order cancel line, vanished
// orders, expiry, AI4, and each one that settles the pass returns, so the later steps cannot act
// on a record that has just been ended.
void ExchangeEngine::_monitor_pending(const Ownership& own, bool allow_ai_in) {
  ExchangeState st = status();
  if (!st.pending) return;
  auto venue = api();
  if (!venue) return;
  const bool allow_ai = allow_ai_in && _in_trading_session();
  const double now = clock_.now();
  // This refers to the copy taken at the top of the pass. Changes the steps make through
  // with_state do not show in it.
  const ExchangePendingEntry& pending = *st.pending;
  // Cancel lines first: a crossed line blocks expiry and AI4 in this pass.
  if (pending_line_crossed(pending, *venue, now)) return;
  if (!own.resting_entry && settle_vanished_pending(pending, now)) return;
  if (now >= pending.expires_at) {
    settle_expired_pending();
    return;
  }
  if (review_pending_by_ai4(pending, now, allow_ai)) return;
  with_state([](ExchangeState& x) {
    // SESSION_WAIT is kept because review_pending_by_ai4 sets it when a review is put off to the
    // next session; overwriting it would hide that on the following passes.
    if (x.mode != mode::SESSION_WAIT) x.mode = mode::ENTRY_PENDING;
  });
  _save();
}

bool ExchangeEngine::pending_line_crossed(const ExchangePendingEntry& pending, venues::ExchangeAPI& venue,
                                          double now) {
  if (!pending.pending_guard.is_object() || now < pending.next_rule_price_check_at) return false;
  with_state([&](ExchangeState& x) {
    // The next check is booked before the quote is asked for, which spaces the checks at least 5 s
    // apart; a failed check moves it to 15 s. A failure returns false, so expiry and AI4 still get
    // their turn.
    if (x.pending) x.pending->next_rule_price_check_at = now + 5.0;
  });
  std::optional<Json> trigger;
  try {
    trigger = rules::pending_guard_trigger(pending.pending_guard, venue.quote(symbol()));
  } catch (const std::exception& e) {
    with_state([&](ExchangeState& x) {
      if (x.pending) x.pending->next_rule_price_check_at = now + 15.0;
    });
    logger_->warn("Exchange pending rule-price check skipped: {}",
                  scrub_venue_text(fd::explain_error(e, "交易所挂单结构线监测")));
  }
  if (!trigger) return false;
  // A crossed line ends the pass even while a cancel retry is waiting. If a cancel fails at 100 s,
  // the retry is due at 115 s; checks at 105 s and 110 s return true without sending another
  // cancel.
  if (now >= pending.rule_cancel_retry_at) _cancel_pending_by_rule(*trigger);
  return true;
}

// None of our entries is listed open any more (and none filled: the loop
// manages a fill). Within 15 s of the submission the venue may not list it
// yet; after that the ledger decides: an entry the venue settled unfilled
// ends the record, one it has not told about yet is looked up again. True
// when the pass ends.
bool ExchangeEngine::settle_vanished_pending(const ExchangePendingEntry& pending, double now) {
  if (secure_fill("", nullptr)) return true;
  // With a submission at 1000 s, a pass at 1015 s still returns false and leaves the record alone;
  // only after that is the ledger asked.
  if (now - pending.submitted_at <= 15.0) return false;
  const Ownership own = settle_ownership(read_book(), true);
  if (own.unsettled || own.live) return true;  // still to be told; never call it unfilled without knowing
  const Json closed = _finish_lifecycle("pending_disappeared_unfilled");
  with_state([](ExchangeState& x) {
    x.pending.reset();
    x.next_analysis_at = 0.0;
    x.mode = mode::ANALYZING;
    x.message = "本软件挂单已不在交易所，挂单记录已结束，准备重新分析";
  });
  _log("orders", Json{{"event", "pending_disappeared"}, {"lifecycle", closed}});
  _save();
  return true;
}

// Expiry: a fill of ours is protected; otherwise our entries are cancelled
// and the record ends only once no order of ours is left.
void ExchangeEngine::settle_expired_pending() {
  // Fills are looked for both before and after the cancel, because an entry can fill while the
  // cancel is under way. Without the second look such a position would be taken for an unfilled
  // order and left without protection from here.
  if (secure_fill("filled_during_expiry_protection_confirmed", nullptr)) return;
  _cancel_pending_entries();
  if (secure_fill("filled_during_expiry_cancel_protection_confirmed", nullptr)) return;
  const Ownership own = settle_ownership(read_book(), true);
  // The record keeps its past expiry, so a later pass that reaches the expiry check comes back
  // here and repeats the cancel and both fill checks.
  if (own.live || own.unsettled) {
    with_state([&](ExchangeState& x) {
      x.next_analysis_at = clock_.now() + 15.0;
      x.message = "挂单到期但撤单尚未确认，15秒后重试";
    });
    _save();
    return;
  }
  _finish_lifecycle("pending_expired_unfilled");
  _log("orders", Json{{"event", "pending_expired_cancel_verified"}});
  with_state([](ExchangeState& x) {
    x.pending.reset();
    x.next_analysis_at = 0.0;
    x.mode = mode::ANALYZING;
    x.message = "挂单到期已确认撤销，立即重新调用AI1/AI2分析";
  });
  _save();
}

// AI4: the answer of a finished review, or a new review when due. True when
// the pass ends here.
bool ExchangeEngine::review_pending_by_ai4(const ExchangePendingEntry& pending, double now, bool allow_ai) {
  // The submission time names the order under review, so an answer about an earlier submission is
  // not applied to this one.
  const double token = pending.submitted_at;
  if (auto review = take_ai4_answer("pending", token)) {
    apply_pending_review(*review, nullptr);
    return true;
  }
  if (now < pending.next_review_at || ai4_busy_.load()) return false;
  // Only a new AI4 call is held back here. An answer that had already arrived was applied above,
  // whatever the value of allow_ai.
  if (!allow_ai) {
    const double next = _next_session_start();
    with_state([&](ExchangeState& x) {
      if (x.pending) x.pending->next_review_at = next;
      x.next_analysis_at = next;
      x.mode = mode::SESSION_WAIT;
      x.message = "时间过滤期间不调用AI4，保留规则失效线和到期撤单；交易时段恢复复核";
    });
    _save();
    return true;
  }
  _review_pending_async();
  // Starting a review does not end the pass, so the caller still sets the mode and saves; the
  // answer is picked up in a later pass.
  return false;
}

void ExchangeEngine::_review_pending_async() {
  const ExchangeState st = status();
  if (!st.pending) return;
  auto venue = api();
  const Json profile = _profile();
  const Json compact = compact_market(venue->market(symbol()), profile);
  // Kept because apply_pending_review hands this same market view to _review_async once the answer
  // has arrived.
  with_state([&](ExchangeState&) { last_market_compact_ = compact; });
  const double now = clock_.now();
  // Rounds to one decimal: 754 s are 12.566 minutes and become 12.6.
  auto round1 = [](double v) { return std::round(v * 10.0) / 10.0; };
  const Json lifecycle_info = Json{{"age_minutes", round1((now - st.pending->submitted_at) / 60.0)},
                                   {"remaining_minutes", round1(std::max(0.0, (st.pending->expires_at - now) / 60.0))},
                                   {"pending_guard", st.pending->pending_guard}};
  Json input = Json::object();
  input["exchange_market"] = compact;
  input["timeframe_profile"] = profile;
  input["original_ai2_plan"] = st.pending->plan;
  input["pending_lifecycle"] = lifecycle_info;
  input["intraday_focus_fallback"] = with_state([&](ExchangeState&) { return intraday_fallback_; });
  start_ai4("pending", input, Json{{"review_type", "pending_reachability"}, {"lifecycle", lifecycle_info}},
            st.pending->submitted_at);
}

void ExchangeEngine::apply_pending_review(const Json& review, const Json&) {
  auto venue = api();
  if (!venue || !status().pending) return;
  const double now = clock_.now();
  const std::string reason = fd::to_text(fd::field(review, "reason"));
  bool cancel = false;
  try {
    cancel = rules::pending_ai4_requests_cancel(review);
  } catch (const std::exception&) {
    cancel = false;  // an unreadable confidence never cancels
  }
  // A cancel request follows the same path as expiry: cancel, look for a fill, then end the record
  // only when no order of ours is live or unsettled.
  if (cancel) {
    _cancel_pending_entries();
    if (secure_fill("filled_during_ai4_cancel_protection_confirmed", Json{{"review", review}})) return;
    const Ownership own = settle_ownership(read_book(), true);
    if (own.live || own.unsettled) {
      with_state([&](ExchangeState& x) {
        if (!x.pending) return;
        // Setting the expiry to now moves the order onto the expiry path. Later passes then repeat
        // the cancel through settle_expired_pending and do not ask AI4 again.
        x.pending->expires_at = now;
        x.pending->next_review_at = now + 15.0;
        x.next_analysis_at = now + 15.0;
        x.message = "AI4要求撤单但交易所尚未确认，15秒后重试";
      });
      _save();
      return;
    }
    _finish_lifecycle("pending_canceled_by_ai4", Json{{"review", review}});
    _log("orders", Json{{"event", "pending_canceled_by_ai4_verified"}, {"review", review}});
    with_state([&](ExchangeState& x) {
      x.pending.reset();
      x.next_analysis_at = 0.0;
      x.mode = mode::ANALYZING;
      x.message = "AI4确认剩余时间内难以成交，挂单已撤销，立即调用AI1/AI2：" + reason;
    });
  } else {
    with_state([&](ExchangeState& x) {
      if (!x.pending) return;
      // The next review is 900 s away at most and not later than the expiry. With 600 s left it
      // falls on the expiry itself, where _monitor_pending handles the expiry first.
      x.pending->next_review_at = std::min(x.pending->expires_at, now + 900.0);
      x.next_analysis_at = x.pending->next_review_at;
      x.mode = mode::ENTRY_PENDING;
      x.message = "AI4认为剩余时间仍可能成交，继续挂单：" + reason;
    });
  }
  _save();
  // Reached after a confirmed cancel and after a decision to keep waiting; the returns for a fill
  // and for an unconfirmed cancel skip it.
  _review_async(with_state([&](ExchangeState&) { return last_market_compact_; }));
}

void ExchangeEngine::_cancel_pending_by_rule(const Json& trigger) {
  auto venue = api();
  if (!venue) return;
  const double now = clock_.now();
  // Keeps the pending record and moves the cancel retry, the AI4 review and the next analysis 15 s
  // on together, so no new AI4 review comes due before the cancel can be tried again.
  auto retry = [&](const std::string& text) {
    with_state([&](ExchangeState& x) {
      if (!x.pending) return;
      x.pending->rule_cancel_retry_at = now + 15.0;
      x.pending->next_review_at = now + 15.0;
      x.next_analysis_at = now + 15.0;
      x.message = text;
    });
    _save();
  };
  bool still_ours = false;
  try {
    _cancel_pending_entries();
    if (secure_fill("filled_during_rule_cancel_protection_confirmed", Json{{"trigger", trigger}})) return;
    // A second look, so a fill that lands right after the cancel is seen.
    const Ownership own = settle_ownership(read_book(), true);
    // secure_fill reads the book again for itself, so it can still return false here; the live and
    // unsettled check below then decides.
    if (own.view.has_ours() &&
        secure_fill("filled_during_rule_cancel_second_check", Json{{"trigger", trigger}})) {
      return;
    }
    still_ours = own.live || own.unsettled;
  } catch (const std::exception& e) {
    // If the record is already gone, the failure came after a fill had been taken over. There is
    // nothing left to retry, so the error goes on to the caller.
    if (!status().pending) throw;
    retry("AI2结构失效线已触发，但交易所撤单未确认，15秒后重试：" +
          scrub_venue_text(fd::explain_error(e, "交易所规则撤单")));
    return;
  }
  if (still_ours) {
    retry("AI2结构失效线已触发，但交易所仍报告挂单，15秒后重试");
    return;
  }
  with_state([&](ExchangeState& x) {
    // last_plan outlives the pending record cleared below, so the outcome and its trigger are kept
    // there. A plan that is null stays null.
    if (x.last_plan.is_object()) {
      x.last_plan["_pending_outcome"] = "canceled_by_rule_guard";
      x.last_plan["_pending_rule_trigger"] = trigger;
    }
  });
  _finish_lifecycle("pending_canceled_by_rule_guard", Json{{"trigger", trigger}});
  _log("orders", Json{{"event", "pending_canceled_by_rule_guard_verified"}, {"trigger", trigger}});
  with_state([&](ExchangeState& x) {
    x.pending.reset();
    x.next_analysis_at = 0.0;
    x.mode = mode::ANALYZING;
    x.message = "价格" + fd::to_text(fd::field(trigger, "boundary")) + "触发AI2结构失效线" +
                fd::to_text(fd::field(trigger, "threshold")) + "，挂单已撤销并立即重新分析：" +
                fd::to_text(fd::field(trigger, "reason"));
  });
  _save();
}

// ---------------------------------------------------------------- position management

void ExchangeEngine::_manage(const Json& position, const Json& orders) {
  const double token = status().position_opened_at.value_or(0.0);
  if (auto answer = take_ai4_answer("position", token)) {
    apply_position_review(position, orders, *answer);
    return;
  }
  if (ai4_busy_.load()) return;  // the review is still running; the guards keep running meanwhile
  auto venue = api();
  if (!venue) return;
  const Json profile = _profile();
  const Json market = venue->market(symbol());
  const Json compact = compact_market(market, profile);
  with_state([&](ExchangeState&) { last_market_compact_ = compact; });
  const auto [side, mark, entry] = held_prices(position, market);
  // With no target or stop found, the entry price stands in so that the progress figures can be
  // worked out. apply_position_review passes the missing value on to validate_ai4 as missing.
  const Decimal tp = current_take_profit(orders).value_or(entry);
  const Decimal sl = current_stop(orders).value_or(entry);
  const auto journal = lifecycle();
  const Json active = journal ? journal->active() : Json(nullptr);
  Json input = Json::object();
  input["exchange_market"] = compact;
  input["timeframe_profile"] = profile;
  input["intraday_focus_fallback"] = with_state([&](ExchangeState&) { return intraday_fallback_; });
  input["position"] = position;
  input["position_target_progress"] = rules::position_target_progress(side, entry, mark, tp, sl);
  input["protective_orders"] = orders;
  input["original_ai2_plan"] = status().last_plan;
  input["active_trade_lifecycle"] = active.is_object() && !active.empty() ? active : Json(nullptr);
  input["imported_ai_experience"] = imported_experience("ai4");
  input["relevant_shared_knowledge"] = knowledge_excerpts(
      "ai4", symbol() + " position management structural invalidation target reversal profit protection", 2, 1800);
  // Mode and message change only if the review really started; otherwise the state stays as it
  // was.
  if (start_ai4("position", input, input, token)) {
    with_state([](ExchangeState& x) {
      x.mode = mode::POSITION_OPEN;
      x.message = "AI4正在复核持仓；交易所止损止盈与成交检查照常进行";
    });
    _save();
  }
}

void ExchangeEngine::apply_position_review(const Json& position, const Json& orders, const Json& output) {
  auto executor = this->executor();
  if (!executor) return;
  const Json profile = _profile();
  // The stored market view serves only as the source of a bid when the position row has no mark.
  // Position and orders come from the pass that applies the answer, so the answer is checked
  // against them and not against what AI4 was shown.
  const Json compact = with_state([&](ExchangeState&) { return last_market_compact_; });
  const auto [side, mark, entry] = held_prices(position, compact);
  const auto tp = current_take_profit(orders);
  const auto sl = current_stop(orders);
  const Json progress = rules::position_target_progress(side, entry, mark, tp.value_or(entry), sl.value_or(entry));
  Json action;
  try {
    action = rules::validate_ai4(output, side, entry, mark, sl, tp);
  } catch (const std::exception& e) {
    // A rejected answer becomes HOLD with a review in 2 minutes. Its other fields are kept, but
    // the verb that failed the check can no longer reach the close or move branches below.
    action = output.is_object() ? output : Json::object();
    action["action"] = "HOLD";
    action["confidence"] = 0;
    action["next_review_minutes"] = 2;
    action["reason"] = std::string("AI4返回的管理动作未通过安全校验，保持交易所保护并尽快复核：") + e.what();
  }
  std::string verb = upper_text(action, "action");
  if (verb.empty()) verb = "HOLD";
  if (verb == "MARKET_CLOSE") {
    // The close path returns at once: no next review is booked and no state is saved from here.
    safe_close(false);
    return;
  }
  if (verb == "MOVE_STOP" || verb == "MOVE_TAKE_PROFIT") {
    // The verb picks the field, so a new target price given along with MOVE_STOP is ignored. An
    // unreadable price throws before anything is sent to the venue.
    const auto price = venues::first_decimal(action, {verb == "MOVE_STOP" ? "new_stop_price" : "new_take_profit_price"});
    if (!price) throw fd::ValueError("AI4新保护价无法读取");
    const Ownership own = settle_ownership(venues::book_of(cached_positions(), cached_orders()));
    JournalOrders ledger(lifecycle());
    const Json result = executor->modify_protection(position, orders, verb, *price, ledger, own.view.ours);
    if (auto journal = lifecycle()) journal->ai4_action_observed(Json{{"action", verb}, {"result", result}});
    _log("orders", Json{{"event", fd::ascii_lower(verb)}, {"result", result}});
  }
  // The answer's own interval comes first, and the profile's normal interval fills in when it
  // gives none. A result of 30 minutes puts the next analysis 1800 s after now.
  Json requested = fd::field(action, "next_review_minutes");
  if (requested.is_null()) requested = fd::field(profile, "normal_review_minutes");
  const int minutes = rules::cap_position_review_minutes(requested, progress, 120);
  const double now = clock_.now();
  with_state([&](ExchangeState& x) {
    x.mode = mode::POSITION_OPEN;
    x.message = "AI4 " + verb + "，" + std::to_string(minutes) + "分钟后复核：" + fd::to_text(fd::field(action, "reason"));
    x.next_analysis_at = now + minutes * 60.0;
  });
  _save();
}

}  // namespace qv::exchange
