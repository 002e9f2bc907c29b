// The hybrid trader executor: the second engine instance runs one approved
// hybrid plan with the trader's safeguards and then reconciles the hybrid-owned
// order or position on every hybrid refresh. Every command carries the origin
// "hybrid" and only the hybrid sub-view is read, so no other trade is touched.
// Both calls hold the engine lock, which serialises them with the controls.
#include <algorithm>
#include <cmath>
#include <functional>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "foundation/errors.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "pure_ai/engine.h"
#include "pure_ai/pricing.h"
#include "pure_ai/profiles.h"
#include "pure_ai/supervision.h"
#include "rules/trade_lifecycle.h"
#include "rules/validation.h"
#include "venues/market_structure.h"
#include "venues/mt5_bridge.h"

namespace qv::pure_ai {
using foundation::Decimal;
using foundation::Error;
using foundation::field;
using venues::AccountState;

namespace {

constexpr const char* kHybrid = "hybrid";

// A count that cannot be read as a whole number falls back to 0 and a negative one is raised to 0,
// so callers can add and compare the two counts without further checks. The pair is positions
// first, orders second.
std::pair<long long, long long> hybrid_counts(const Json& view) {
  return {std::max<long long>(0, foundation::whole_or(field(view, "positions"), 0)),
          std::max<long long>(0, foundation::whole_or(field(view, "orders"), 0))};
}

// size_factor clamped to 0..1: missing is 1; null, 0 or unreadable is 0.
double size_factor_of(const Json& plan) {
  if (!plan.contains("size_factor")) return 1.0;
  // A key that is present but holds no finite number is not treated like a missing key: it yields
  // 0, which size_volume refuses, while a plan without the key keeps its full size.
  const auto value = foundation::read_finite(plan.at("size_factor"));
  if (!value) return 0.0;
  return std::clamp(*value, 0.0, 1.0);
}

}  // namespace

Decimal hybrid_sized_volume(const Decimal& volume, double factor, const venues::SymbolRules& rules) {
  if (factor >= 1.0) return volume;
  // Missing, zero and negative rule values all count as absent, which keeps a zero step out of the
  // snapping below.
  const auto positive = [](std::optional<double> v) { return v && *v > 0 ? v : std::nullopt; };
  // The step falls back to the minimum lot and then to 0.01; the minimum in turn falls back to
  // whichever step was chosen here.
  const Decimal step = Decimal::from_double(
      positive(rules.volume_step).value_or(positive(rules.volume_min).value_or(0.01)));
  const Decimal minimum = positive(rules.volume_min) ? Decimal::from_double(*rules.volume_min) : step;
  // Rounding goes down so that the grid never adds size beyond the approved share; only the
  // minimum lot on the return line can lift the result.
  const Decimal scaled = (volume * Decimal::from_double(factor)).snap_to_step(step, foundation::Rounding::Floor);
  return std::max(minimum, scaled);
}

namespace {

// The plan as it will be sent: parsed at the live mid, on the broker's grid.
struct PricedPlan {
  // Its entry, stop and take profit are overwritten with the values in `prices`, so sizing from
  // the plan and checks on the prices work from the same numbers.
  rules::TradePlan plan;
  Prices prices;
  // Midpoint of the bid and ask; it is the reference for parsing the plan and is recorded as the
  // decision price.
  Decimal mid;
  Json context;
  venues::SymbolRules symbol_rules;
};

// What the plan's strategy kind allows at the broker.
struct KindRules {
  std::string kind;
  // Set only for HEDGE_STOP, in whole seconds on the engine clock's scale; empty means no expiry
  // is passed with the order.
  std::optional<long long> broker_expiry;
  long long hedge_minutes = 0;
  // True only for ANTI_MARTINGALE, where maximum_entries rises to 2 along with it. Both are handed
  // to the bridge in the placement arguments.
  bool allow_existing = false;
  long long maximum_entries = 1;
};

// Result of a placement that went through or was confirmed by a fresh read; a rejected or
// unconfirmed one leaves submit_entry as an exception instead.
struct Submission {
  venues::BridgeAck ack;
  Json view;  // the hybrid view after the placement
};

// The record is stored as the engine's `pending`, and first_review becomes next_analysis_at, so
// the two must come from the same clock reading.
struct PendingEntry {
  Json record;
  double first_review = 0.0;
};

// Runs before any broker read or state change, so a refusal here has no side effects. The market
// argument is only checked for being an object; the prices used later come from live_market.
void refuse_unusable_request(const foundation::Config& s, const Json& raw_plan, const Json& market_in,
                             const AccountState& given) {
  if (s.analysis_only) throw Error("混合模式执行器处于只看分析状态");
  if (!raw_plan.is_object() || !market_in.is_object()) throw foundation::ValueError("混合模式交易员计划不可用");
  if (!given.online || given.bridge_session.empty()) throw Error("混合模式执行前桥接账户不可用");
}

// A fresh read of the broker, which must still be the session the plan was made for.
AccountState confirm_broker(venues::Mt5Bridge& bridge, const AccountState& given) {
  // The read must succeed, be online and report the same bridge session as the caller's account. A
  // read error is rethrown with its cause added, and a changed session stops the plan because it
  // was made for another connection state.
  AccountState broker;
  try {
    broker = bridge.read_fresh_state();
  } catch (const std::exception& e) {
    throw Error(std::string("混合模式执行前无法确认MT5最新仓位：") + e.what());
  }
  if (!broker.online || broker.bridge_session != given.bridge_session) {
    throw Error("混合模式执行前MT5账户状态已变化，请等待同步后重试");
  }
  return broker;
}

PricedPlan price_plan(const PureAIEngine& engine, const foundation::Config& s, const Json& raw_plan,
                      const venues::MarketSnapshot& market, const std::shared_ptr<spdlog::logger>& logger) {
  PricedPlan out;
  out.context = engine._context(market);
  const Decimal bid = Decimal::from_double(market.bid), ask = Decimal::from_double(market.ask);
  // With bid 2400.10 and ask 2400.50 the mid is 2400.30.
  out.mid = (bid + ask) / Decimal(2);

  rules::TradePlan& plan = out.plan;
  plan = rules::parse_trade_plan(raw_plan, out.mid);
  if (!plan.is_trade()) throw foundation::PlanValidationError("混合模式交易员计划没有可执行方向");
  out.symbol_rules = rules_or_default(market.symbol_rules);
  // A STOP_MARKET plan is priced from its trigger when it has one. Other types, and a stop plan
  // without a trigger, use the entry price, and a plan with neither uses the live mid.
  const Decimal raw_entry = plan.entry_type == "STOP_MARKET" && plan.trigger_price ? *plan.trigger_price
                                                                                   : plan.entry_price.value_or(out.mid);
  Prices& prices = out.prices;
  prices = _snap_prices(plan.side, plan.entry_type, raw_entry, plan.stop_price.value_or(Decimal()),
                        plan.take_profit_price.value_or(Decimal()), out.symbol_rules);
  // The repair sees prices already snapped to the grid. Only the entry is replaced when it reports
  // a change; stop and take profit stay as they were, so the distances between them shift and
  // check_plan_rules has to run afterwards.
  const auto repaired = _repair_limit_entry(s, plan.side, plan.entry_type, prices.entry, prices.stop, prices.take,
                                            bid, ask, out.symbol_rules, out.context);
  if (repaired.second) {
    prices.entry = repaired.first;
    logger->info("Adjusted hybrid LIMIT entry away from live quote: {}", prices.entry.to_string());
  }
  // The final prices are written back because _volume and the rule check read the plan, while the
  // risk check and the placement read `prices`. For a stop entry the trigger must move together
  // with the entry.
  plan.entry_price = prices.entry;
  if (plan.entry_type == "STOP_MARKET") plan.trigger_price = prices.entry;
  plan.stop_price = prices.stop;
  plan.take_profit_price = prices.take;
  return out;
}

// Two separate checks, both throwing on failure: the plan against the configured confidence and
// reward-to-risk thresholds, then the final prices against the live bid and ask. Both need the
// output of price_plan, not the raw plan.
void check_plan_rules(const PureAIEngine& engine, const foundation::Config& s, const PricedPlan& priced,
                      const venues::MarketSnapshot& market) {
  PureAIEngine::PlanThresholds thresholds;
  thresholds.market_min_confidence = s.pure_ai_market_min_confidence;
  thresholds.pending_min_confidence = s.pure_ai_pending_min_confidence;
  thresholds.stop_min_confidence = s.pure_ai_stop_min_confidence;
  thresholds.profile_min_confidence = 0.0;
  thresholds.minimum_reward_risk = s.pure_ai_min_reward_risk;
  engine._validate_plan_rules(priced.plan, thresholds);
  const Prices& prices = priced.prices;
  _validate_prices(s, priced.plan.side, priced.plan.entry_type, prices.entry, prices.stop, prices.take,
                   Decimal::from_double(market.bid), Decimal::from_double(market.ask), priced.symbol_rules,
                   priced.context);
}

// The kind rules, against the hybrid trades the broker shows now (positions, orders).
KindRules check_kind_rules(const Json& raw_plan, const PricedPlan& priced, const Json& hybrid_view,
                           std::pair<long long, long long> existing, foundation::Clock& clock) {
  const rules::TradePlan& plan = priced.plan;
  KindRules out;
  // Trimmed and upper-cased, so the two special kinds match in any letter case. A missing or
  // unknown kind takes the last branch, which demands that no hybrid position or order exists.
  out.kind = foundation::ascii_upper(foundation::to_trimmed_text(field(raw_plan, "strategy_kind")));
  if (out.kind == "HEDGE_STOP") {
    out.hedge_minutes = foundation::whole_or(field(raw_plan, "expires_minutes"), 0);
    // All three conditions must hold: stop entry, a true hedge_stop flag, and a lifetime of 5 to
    // 15 minutes with both ends allowed. A missing lifetime reads as 0 and is refused.
    if (plan.entry_type != "STOP_MARKET" || !foundation::is_json_true(field(raw_plan, "hedge_stop")) ||
        out.hedge_minutes < 5 || out.hedge_minutes > 15) {
      throw foundation::PlanValidationError("突破保险单必须是带完整保护的5至15分钟STOP计划");
    }
    if (existing.first > 0 || existing.second > 0) {
      throw foundation::PlanValidationError("已有混合交易员订单时不重复提交突破保险单");
    }
    // Fractions of a second are dropped before adding the lifetime: a clock at 1000.7 with 10
    // minutes gives 1000 + 600 = 1600.
    out.broker_expiry = static_cast<long long>(std::floor(clock.now())) + out.hedge_minutes * 60;
  } else if (out.kind == "ANTI_MARTINGALE") {
    if (plan.entry_type != "STOP_MARKET" || field(raw_plan, "anti_martingale_add_on_authorized") != Json(true)) {
      throw foundation::PlanValidationError("反马丁只能提交已授权的顺势STOP加仓");
    }
    // Exactly one filled position and no waiting order. After the add-on fills there are two
    // positions or a larger one to protect, and a second waiting order would already be a second
    // add-on.
    if (existing.first != 1 || existing.second != 0) {
      throw foundation::PlanValidationError("反马丁仅允许在一笔已成交的混合交易员仓位上加仓一次");
    }
    if (foundation::ascii_upper(foundation::to_text(field(hybrid_view, "side"))) != plan.side) {
      throw foundation::PlanValidationError("反马丁方向必须与MT5已确认的混合持仓一致");
    }
    const auto profit = foundation::read_finite(field(hybrid_view, "floating_profit"));
    // Profit and stop come from the broker's view, not from the plan. If either cannot be read the
    // add-on is refused, since neither the gain nor the existing protection could then be shown.
    const auto stop = rules::read_decimal(field(hybrid_view, "stop_loss"));
    if (!profit || !stop) throw foundation::PlanValidationError("反马丁缺少可验证的MT5浮盈或保护价格");
    if (!(*profit > 0.0) || !(*stop > Decimal())) {
      throw foundation::PlanValidationError("反马丁只允许对MT5确认的顺势浮盈仓位加仓");
    }
    // For a long position stopped at 2390, a new stop of 2385 is looser and refused, while 2390 or
    // 2395 passes. For a short the comparison is reversed.
    const bool looser = plan.is_long() ? priced.prices.stop < *stop : priced.prices.stop > *stop;
    if (looser) throw foundation::PlanValidationError("反马丁加仓不得放宽已有混合仓位止损");
    out.allow_existing = true;
    out.maximum_entries = 2;
  } else if (existing.first > 0 || existing.second > 0) {
    throw foundation::PlanValidationError("已有混合交易员订单时不重复提交新计划");
  }
  return out;
}

// The trader's sizing cut by the share AI3 approved, then the order's risk check.
Decimal size_volume(const foundation::Config& s, const PricedPlan& priced, const Json& raw_plan,
                    const AccountState& broker) {
  // The order matters: full size first, then the approved share, then the risk check on the volume
  // that will really be sent, which the minimum lot may have raised above the plain share.
  Decimal volume = _volume(s, priced.plan, SizingAccount::of(broker), priced.symbol_rules);
  const double factor = size_factor_of(raw_plan);
  // This must come before hybrid_sized_volume, which would otherwise turn a factor of 0 into the
  // broker's minimum lot and send a trade that was given no size.
  if (factor <= 0.0) throw foundation::PlanValidationError("混合模式AI3未批准有效下单手数");
  volume = hybrid_sized_volume(volume, factor, priced.symbol_rules);
  _validate_account_risk(s, priced.prices.entry, priced.prices.stop, volume, SizingAccount::of(broker),
                         priced.symbol_rules);
  return volume;
}

// Works on a copy and replaces the three prices with those sent to the broker, written as decimal
// text. This copy becomes last_plan, the plan in the pending record and the one returned to the
// caller.
Json stored_plan(const Json& raw_plan, const Prices& prices) {
  Json stored = raw_plan;
  stored["strategy_origin"] = kHybrid;
  stored["entry_price"] = prices.entry.to_string();
  stored["stop_price"] = prices.stop.to_string();
  stored["take_profit_price"] = prices.take.to_string();
  return stored;
}

std::string plan_cycle_id(const Json& raw_plan) {
  // The shortened id goes into the journal request and the order log; the stored plan keeps the id
  // as it came.
  std::string cycle_id = foundation::to_trimmed_text(field(raw_plan, "cycle_id"));
  if (cycle_id.size() > 64) cycle_id = foundation::cp_cut(cycle_id, 64);
  return cycle_id;
}

// Records the adjusted prices and the balance from the fresh broker read, with the live mid as
// decision price. An ai1 value that is not an object is recorded as an empty one.
rules::LifecycleBegin entry_record(const foundation::Config& s, const Json& raw_plan, const PricedPlan& priced,
                                   const AccountState& broker) {
  rules::LifecycleBegin begin = rules::lifecycle_begin(
      {.venue = "mt5",
       .symbol = s.trading_symbol,
       .profile = profile_key(s),
       .ai1 = field(raw_plan, "ai1").is_object() ? field(raw_plan, "ai1") : Json::object(),
       .ai2 = raw_plan,
       .decision_price = priced.mid.to_double(),
       .account_balance = broker.balance,
       .market_structure = venues::build_market_structure_map(priced.context)},
      {.side = priced.plan.side,
       .entry_type = priced.plan.entry_type,
       .requested_entry = priced.prices.entry.to_double(),
       .stop_loss = priced.prices.stop.to_double(),
       .take_profit = priced.prices.take.to_double()});
  begin.strategy_origin = kHybrid;  // the tag the window's hybrid result sum reads
  return begin;
}

// Decimals become doubles only here, after snapping, sizing and risk checks were done.
venues::TraderPlaceArgs place_args(const foundation::Config& s, const PricedPlan& priced, const Decimal& volume,
                                   const KindRules& kind) {
  venues::TraderPlaceArgs args;
  args.symbol = s.trading_symbol;
  args.side = priced.plan.side;
  args.entry_type = priced.plan.entry_type;
  args.volume = volume.to_double();
  args.price = priced.prices.entry.to_double();
  args.stop_loss = priced.prices.stop.to_double();
  args.take_profit = priced.prices.take.to_double();
  args.allow_existing = kind.allow_existing;
  args.maximum_entries = kind.maximum_entries;
  args.strategy_origin = kHybrid;
  args.pending_expiry_at = kind.broker_expiry;
  return args;
}

// Sends the placement. An unclear answer or a timeout is settled by a fresh
// read (`seen_after_unclear` for the former) before anything else happens.
Submission submit_entry(PureAIEngine& engine, const AccountState& broker, const venues::TraderPlaceArgs& args,
                        rules::TradeLifecycleJournal& journal, const std::string& request_id, long long had,
                        const std::function<std::optional<venues::BridgeAck>(const venues::BridgeAck&)>&
                            seen_after_unclear) {
  Submission out;
  venues::BridgeAck& ack = out.ack;
  try {
    // From here there are three ways out: an accepted answer, a rejection that closes the journal
    // record and throws, or a timeout settled below by counting trades.
    ack = engine._command_for_origin(venues::bridge_command::kTraderPlace, broker, kHybrid, args.arguments());
    if (PureAIEngine::_ack_unclear(ack)) {
      // If the follow-up read finds the order, its acknowledgement replaces the unclear one. If
      // not, the unclear one stays and is judged by succeeded() like any other.
      if (auto seen = seen_after_unclear(ack)) ack = std::move(*seen);
    }
    // Written before the success test so that a rejected placement also leaves its answer in the
    // journal.
    journal.bridge_ack("entry_submission", ack.raw, request_id);
    if (!ack.succeeded()) {
      rules::LifecycleClose close{"entry_submission_rejected"};
      close.broker = ack.raw;
      journal.close(close);
      throw Error(_ack_error(ack));
    }
    // The state carried by the acknowledgement is used when present, which saves a read; otherwise
    // the broker is asked again, because the caller needs counts from after the placement.
    out.view = ack.pure_ai ? PureAIEngine::_ack_state_for_origin(ack, kHybrid)
                           : PureAIEngine::_hybrid_pure_state(engine.bridge()->read_fresh_state());
  } catch (const venues::BridgeTimeoutError&) {
    // The order may have been placed: look before anything else happens.
    const AccountState fresh = engine.bridge()->read_fresh_state();
    const Json fresh_view = PureAIEngine::_hybrid_pure_state(fresh);
    const auto after = hybrid_counts(fresh_view);
    journal.bridge_ack("entry_submission", Json{{"unknown_outcome", true}}, request_id);
    // `had` is the number of hybrid positions and orders before sending. For an add-on it is 1, so
    // one position plus one new order makes 2 and confirms the placement, while a total still at 1
    // does not.
    if (!fresh.online || after.first + after.second <= had) {
      // The record stays open: the next refresh recovers an order that appears late.
      throw Error("混合模式下单回执超时，复核未见新订单；不会重复提交");
    }
    out.view = fresh_view;
    ack.success = true;
    ack.raw = Json{{"unknown_outcome", true}, {"confirmed_by_fresh_read", true}};
  }
  return out;
}

// The pending record of an entry the broker has not filled yet, and its first review.
PendingEntry pending_entry(double now, const Json& raw_plan, const KindRules& kind, const Submission& sent,
                           const Json& stored) {
  // Ordinary entries live 30 minutes when the plan gives no usable number, and otherwise within 15
  // to 180: 5 becomes 15 and 600 becomes 180. A HEDGE_STOP keeps its own checked minutes.
  const long long lifetime =
      kind.kind == "HEDGE_STOP"
          ? kind.hedge_minutes
          : std::clamp<long long>(foundation::whole_or(field(raw_plan, "expires_minutes"), 30), 15, 180);
  const std::optional<long long>& broker_expiry = kind.broker_expiry;
  // When the broker has an expiry, the record uses that same moment, so the engine and the broker
  // agree on when the order ends.
  const double expires = broker_expiry ? static_cast<double>(*broker_expiry) : now + lifetime * 60.0;
  PendingEntry out;
  // The first review comes after 60 seconds for a HEDGE_STOP and 900 for others, or at expiry if
  // that is sooner, but at least 1 second ahead. A 30-minute order has 1800 seconds left and is
  // reviewed after 900.
  out.first_review = now + std::max(1.0, std::min(expires - now, kind.kind == "HEDGE_STOP" ? 60.0 : 900.0));
  Json& pending = out.record;
  pending = Json::object();
  pending["submitted_at"] = now;
  pending["expires_at"] = expires;
  pending["hard_expires_at"] = expires;
  pending["next_review_at"] = out.first_review;
  // The ticket from the acknowledgement wins; an entry confirmed only by a fresh read can still
  // get it from the hybrid view.
  pending["ticket"] =
      sent.ack.broker_order_ticket ? Json(*sent.ack.broker_order_ticket) : field(sent.view, "order_ticket");
  pending["plan"] = stored;
  pending["pending_guard"] = nullptr;
  pending["hybrid"] = true;
  pending["broker_expiry_at"] = broker_expiry ? Json(*broker_expiry) : Json(nullptr);
  return out;
}

}  // namespace

// Steps run from checks to record to sending to state. Anything thrown before journal->begin
// leaves no trade record, and a placement that throws leaves last_plan, pending and mode as they
// were.
Json PureAIEngine::execute_hybrid_plan(const Json& raw_plan, const Json& market_in, const AccountState& given) {
  std::lock_guard engine(lock_);
  const auto s = settings();
  refuse_unusable_request(*s, raw_plan, market_in, given);
  const AccountState broker = confirm_broker(*bridge_, given);
  _activate_scope(given);
  // Pricing uses this market and not the caller's copy, which may have aged while the plan was
  // being decided.
  const auto market = live_market(0.0, 120.0);
  const PricedPlan priced = price_plan(*this, *s, raw_plan, *market, logger_);
  check_plan_rules(*this, *s, priced, *market);

  // Built from the broker state just confirmed, so the counts are the baseline for the kind rules,
  // for `had` and for the fill test below.
  const Json hybrid_view = _hybrid_pure_state(broker);
  const auto existing = hybrid_counts(hybrid_view);
  const KindRules kind = check_kind_rules(raw_plan, priced, hybrid_view, existing, clock_);
  const Decimal volume = size_volume(*s, priced, raw_plan, broker);

  // Every check has passed: only now is the trade recorded and sent.
  const Json stored = stored_plan(raw_plan, priced.prices);
  const std::string cycle_id = plan_cycle_id(raw_plan);
  const auto journal = lifecycle();
  const Json record = journal->begin(entry_record(*s, raw_plan, priced, broker));
  const std::string request_id = journal->bridge_request(
      "entry_submission", Json{{"side", priced.plan.side},
                               {"entry_type", priced.plan.entry_type},
                               {"volume", volume.to_fixed()},
                               {"strategy_origin", kHybrid},
                               {"strategy_kind", kind.kind},
                               {"cycle_id", cycle_id}});
  const long long had = existing.first + existing.second;
  const Submission sent =
      submit_entry(*this, broker, place_args(*s, priced, volume, kind), *journal, request_id, had,
                   [&](const venues::BridgeAck& ack) {
                     // Receives the same baseline count as the timeout path, so both ways of
                     // settling an unknown outcome look for growth over the same number.
                     return placement_seen(had, kHybrid, "unclear acknowledgement", &ack);
                   });
  journal->submitted(sent.ack.raw);

  const double now = clock_.now();
  const auto counts = hybrid_counts(sent.view);
  with_state([&](PureAIState& st) {
    st.last_plan = stored;
    session_has_analysis_ = true;
  });
  // More positions than before means the entry filled at once. For an add-on the existing position
  // alone is not enough: the count has to go from 1 to 2.
  if (counts.first > existing.first) {
    const double opened = _mt5_position_time(sent.view);
    with_state([&](PureAIState& st) {
      // Setting the opening time also tells refresh_hybrid that the fill is recorded, since it
      // calls _record_fill only while this field is empty.
      st.position_opened_at = opened;
      st.pending = nullptr;
      st.mode = mode::POSITION_OPEN;
      st.next_analysis_at = now + 60.0;
    });
    _record_fill(sent.view);
  } else {
    // No new position yet, so the entry is tracked as waiting until a later refresh sees it filled
    // or gone.
    const PendingEntry pending = pending_entry(now, raw_plan, kind, sent, stored);
    with_state([&](PureAIState& st) {
      st.pending = pending.record;
      st.mode = mode::ENTRY_PENDING;
      st.next_analysis_at = pending.first_review;
    });
  }
  const Prices& prices = priced.prices;
  with_state([&](PureAIState& st) {
    st.message = fmt::format("混合模式交易员已提交{} {}：入场{}，止损{}，止盈{}", priced.plan.entry_type,
                             priced.plan.side, prices.entry.to_string(), prices.stop.to_string(),
                             prices.take.to_string());
  });
  _log("orders", Json{{"event", "hybrid_entry_submitted"},
                      {"trade_id", field(record, "trade_id")},
                      {"plan_id", cycle_id},
                      {"plan", stored},
                      {"ack", sent.ack.raw}});
  return Json{{"success", true}, {"ack", sent.ack.raw}, {"mode", status().mode}, {"plan", stored}};
}

// The bars are left out because the main overload only checks that the market is an object.
Json PureAIEngine::execute_hybrid_plan(const Json& raw_plan, const venues::MarketSnapshot& market,
                                       const AccountState& account) {
  return execute_hybrid_plan(raw_plan, market.to_json_without_bars(), account);
}

// Compares what the broker shows with what the engine remembers, in this order: open position,
// waiting order, remembered trade that is gone, nothing at all. An error during the sync becomes a
// waiting state with a retry time and is not passed on to the caller.
PureAIState PureAIEngine::refresh_hybrid() {
  std::lock_guard engine(lock_);
  try {
    AccountState account = bridge_->read_fresh_state();
    // An offline fresh read gets a second chance through read_state; only when both say offline
    // does the sync give up.
    if (!account.online) account = bridge_->read_state();
    if (!account.online) throw BridgeOfflineError("MT5桥接离线，无法同步混合模式交易状态");
    with_state([&](PureAIState&) { last_account_ = account; });
    _activate_scope(account);
    const Json view = _hybrid_pure_state(account);
    const auto counts = hybrid_counts(view);
    // A copy from before this refresh changes anything. Later branches need it to tell what was
    // being tracked, even after the live state has been cleared.
    const PureAIState current = status();
    const double now = clock_.now();
    if (counts.first > 0) {
      with_state([](PureAIState& st) { st.pending = nullptr; });
      // First refresh that sees this position: the opening time is set and the fill recorded, once
      // per trade.
      if (!current.position_opened_at) {
        const double opened = _mt5_position_time(view);
        with_state([&](PureAIState& st) { st.position_opened_at = opened; });
        _record_fill(view);
      }
      const double stop = foundation::finite_or(field(view, "stop_loss"), 0.0);
      const double take = foundation::finite_or(field(view, "take_profit"), 0.0);
      // A missing or unreadable level reads as 0 and lands here, so _manage_position is not called
      // for a position without both protections.
      if (stop <= 0.0 || take <= 0.0) {
        with_state([&](PureAIState& st) {
          st.safety_locked = true;
          st.mode = mode::SAFETY_WAIT;
          st.next_analysis_at = now + 60.0;
          st.message = "混合模式持仓缺少止损或止盈，暂不追加操作；60秒后自动复核";
        });
      } else if (status().next_analysis_at <= now) {
        // Runs only when the review time has come. After an immediate fill that is 60 seconds
        // later; refreshes in between just restate the mode and message.
        _manage_position(account, view, kHybrid);
      } else {
        with_state([](PureAIState& st) {
          st.mode = mode::POSITION_OPEN;
          st.message = "混合模式持仓保护中，等待下一次AI4结构复核";
        });
      }
    } else if (counts.second > 0) {
      if (!current.pending.is_object()) {
        // The broker shows an order the engine has no record of, for example one that appeared
        // after its placement timed out, so the record is rebuilt from the broker's view.
        _recover_pending_from_mt5(view, true, kHybrid);
      } else {
        _monitor_pending(account, view, true, kHybrid);
      }
    } else if (current.pending.is_object() || current.position_opened_at) {
      // The trade has ended at the broker.
      if (current.position_opened_at) {
        // An opening time means the trade was filled and has an exit to record; without one, the
        // order vanished before filling and its journal record is closed as such.
        _finish_lifecycle(view, "broker_side_exit");
      } else {
        lifecycle()->close(rules::LifecycleClose{"pending_disappeared_unfilled"});
      }
      // Both the order and the position traces go, along with alerts tied to the old trade;
      // otherwise the next refresh would report the same ending again. A next_analysis_at of 0
      // makes analysis due at once.
      with_state([](PureAIState& st) {
        st.pending = nullptr;
        st.position_opened_at.reset();
        st.price_alert = nullptr;
        st.scalp_trigger = nullptr;
        st.next_analysis_at = 0.0;
        st.mode = mode::IDLE;
        st.message = "混合模式上一笔交易已由MT5确认结束，等待下一次策略分析";
      });
      if (current.pending.is_object()) {
        // Uses the earlier copy because st.pending has just been set to null.
        _log("orders", Json{{"event", "hybrid_pending_finished"}, {"pending", current.pending}});
      }
    } else if (current.mode != mode::IDLE && current.mode != mode::ENTRY_PENDING) {
      // Nothing at the broker and nothing remembered, yet the mode is a leftover, such as the
      // waiting mode set after a failed sync. IDLE keeps its message this way, so the text about a
      // finished trade is not overwritten on the next refresh.
      with_state([](PureAIState& st) {
        st.mode = mode::IDLE;
        st.message = "混合模式已连接，等待趋势或震荡机会";
      });
    }
    _save();
  } catch (const std::exception& e) {
    const double next = clock_.now() + 60.0;
    with_state([&](PureAIState& st) {
      // Only mode, time and message change here; the pending record and opening time survive, so
      // the next successful refresh can still match them to the broker.
      st.mode = mode::HYBRID_MONITOR_WAIT;
      st.next_analysis_at = next;
      st.message = std::string("混合模式正在等待交易状态同步，60秒后重试：") + e.what();
    });
    // A failed save must not hide the sync error already placed in the state, so it is swallowed
    // and the status is still returned.
    try {
      _save();
    } catch (const std::exception&) {
    }
  }
  return status();
}

}  // namespace qv::pure_ai
