// The hybrid trader executor: the second engine instance runs one approved
// hybrid plan with the trader's safeguards and then reconciles the hybrid-owned
// order or position on every hybrid refresh. Every command carries the origin
// "hybrid" and only the hybrid sub-view is read, so no other trade is touched.
// Both calls hold the engine lock, which serialises them with the controls.
#include <algorithm>
#include <cmath>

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

std::pair<long long, long long> hybrid_counts(const Json& view) {
  return {std::max<long long>(0, foundation::whole_or(field(view, "positions"), 0)),
          std::max<long long>(0, foundation::whole_or(field(view, "orders"), 0))};
}

// size_factor clamped to 0..1: missing is 1; null, 0 or unreadable is 0.
double size_factor_of(const Json& plan) {
  if (!plan.contains("size_factor")) return 1.0;
  const auto value = foundation::read_finite(plan.at("size_factor"));
  if (!value) return 0.0;
  return std::clamp(*value, 0.0, 1.0);
}

}  // namespace

Decimal hybrid_sized_volume(const Decimal& volume, double factor, const venues::SymbolRules& rules) {
  if (factor >= 1.0) return volume;
  const auto positive = [](std::optional<double> v) { return v && *v > 0 ? v : std::nullopt; };
  const Decimal step = Decimal::from_double(
      positive(rules.volume_step).value_or(positive(rules.volume_min).value_or(0.01)));
  const Decimal minimum = positive(rules.volume_min) ? Decimal::from_double(*rules.volume_min) : step;
  const Decimal scaled = (volume * Decimal::from_double(factor)).snap_to_step(step, foundation::Rounding::Floor);
  return std::max(minimum, scaled);
}

Json PureAIEngine::execute_hybrid_plan(const Json& raw_plan, const Json& market_in, const AccountState& given) {
  std::lock_guard engine(lock_);
  const auto s = settings();
  if (s->analysis_only) throw Error("混合模式执行器处于只看分析状态");
  if (!raw_plan.is_object() || !market_in.is_object()) throw foundation::ValueError("混合模式交易员计划不可用");
  if (!given.online || given.bridge_session.empty()) throw Error("混合模式执行前桥接账户不可用");
  AccountState broker;
  try {
    broker = bridge_->read_fresh_state();
  } catch (const std::exception& e) {
    throw Error(std::string("混合模式执行前无法确认MT5最新仓位：") + e.what());
  }
  if (!broker.online || broker.bridge_session != given.bridge_session) {
    throw Error("混合模式执行前MT5账户状态已变化，请等待同步后重试");
  }
  _activate_scope(given);
  const auto market = live_market(0.0, 120.0);
  const Json context = _context(*market);
  const Decimal bid = Decimal::from_double(market->bid), ask = Decimal::from_double(market->ask);
  const Decimal mid = (bid + ask) / Decimal(2);

  rules::TradePlan plan = rules::parse_trade_plan(raw_plan, mid);
  if (!plan.is_trade()) throw foundation::PlanValidationError("混合模式交易员计划没有可执行方向");
  const venues::SymbolRules symbol_rules = rules_or_default(market->symbol_rules);
  const Decimal raw_entry = plan.entry_type == "STOP_MARKET" && plan.trigger_price ? *plan.trigger_price
                                                                                   : plan.entry_price.value_or(mid);
  Prices prices = _snap_prices(plan.side, plan.entry_type, raw_entry, plan.stop_price.value_or(Decimal()),
                               plan.take_profit_price.value_or(Decimal()), symbol_rules);
  const auto repaired = _repair_limit_entry(*s, plan.side, plan.entry_type, prices.entry, prices.stop,
                                            prices.take, bid, ask, symbol_rules, context);
  if (repaired.second) {
    prices.entry = repaired.first;
    logger_->info("Adjusted hybrid LIMIT entry away from live quote: {}", prices.entry.to_string());
  }
  plan.entry_price = prices.entry;
  if (plan.entry_type == "STOP_MARKET") plan.trigger_price = prices.entry;
  plan.stop_price = prices.stop;
  plan.take_profit_price = prices.take;
  PlanThresholds thresholds;
  thresholds.market_min_confidence = s->pure_ai_market_min_confidence;
  thresholds.pending_min_confidence = s->pure_ai_pending_min_confidence;
  thresholds.stop_min_confidence = s->pure_ai_stop_min_confidence;
  thresholds.profile_min_confidence = 0.0;
  thresholds.minimum_reward_risk = s->pure_ai_min_reward_risk;
  _validate_plan_rules(plan, thresholds);
  _validate_prices(*s, plan.side, plan.entry_type, prices.entry, prices.stop, prices.take, bid, ask,
                   symbol_rules, context);

  // The kind rules, against the hybrid trades the broker shows now.
  const Json hybrid_view = _hybrid_pure_state(broker);
  const auto existing = hybrid_counts(hybrid_view);
  const std::string kind = foundation::ascii_upper(foundation::to_trimmed_text(field(raw_plan, "strategy_kind")));
  std::optional<long long> broker_expiry;
  long long hedge_minutes = 0;
  bool allow_existing = false;
  long long maximum_entries = 1;
  if (kind == "HEDGE_STOP") {
    hedge_minutes = foundation::whole_or(field(raw_plan, "expires_minutes"), 0);
    if (plan.entry_type != "STOP_MARKET" || !foundation::is_json_true(field(raw_plan, "hedge_stop")) ||
        hedge_minutes < 5 || hedge_minutes > 15) {
      throw foundation::PlanValidationError("突破保险单必须是带完整保护的5至15分钟STOP计划");
    }
    if (existing.first > 0 || existing.second > 0) {
      throw foundation::PlanValidationError("已有混合交易员订单时不重复提交突破保险单");
    }
    broker_expiry = static_cast<long long>(std::floor(clock_.now())) + hedge_minutes * 60;
  } else if (kind == "ANTI_MARTINGALE") {
    if (plan.entry_type != "STOP_MARKET" || field(raw_plan, "anti_martingale_add_on_authorized") != Json(true)) {
      throw foundation::PlanValidationError("反马丁只能提交已授权的顺势STOP加仓");
    }
    if (existing.first != 1 || existing.second != 0) {
      throw foundation::PlanValidationError("反马丁仅允许在一笔已成交的混合交易员仓位上加仓一次");
    }
    if (foundation::ascii_upper(foundation::to_text(field(hybrid_view, "side"))) != plan.side) {
      throw foundation::PlanValidationError("反马丁方向必须与MT5已确认的混合持仓一致");
    }
    const auto profit = foundation::read_finite(field(hybrid_view, "floating_profit"));
    const auto stop = rules::read_decimal(field(hybrid_view, "stop_loss"));
    if (!profit || !stop) throw foundation::PlanValidationError("反马丁缺少可验证的MT5浮盈或保护价格");
    if (!(*profit > 0.0) || !(*stop > Decimal())) {
      throw foundation::PlanValidationError("反马丁只允许对MT5确认的顺势浮盈仓位加仓");
    }
    const bool looser = plan.is_long() ? prices.stop < *stop : prices.stop > *stop;
    if (looser) throw foundation::PlanValidationError("反马丁加仓不得放宽已有混合仓位止损");
    allow_existing = true;
    maximum_entries = 2;
  } else if (existing.first > 0 || existing.second > 0) {
    throw foundation::PlanValidationError("已有混合交易员订单时不重复提交新计划");
  }

  Decimal volume = _volume(*s, plan, SizingAccount::of(broker), symbol_rules);
  const double factor = size_factor_of(raw_plan);
  if (factor <= 0.0) throw foundation::PlanValidationError("混合模式AI3未批准有效下单手数");
  volume = hybrid_sized_volume(volume, factor, symbol_rules);
  _validate_account_risk(*s, prices.entry, prices.stop, volume, SizingAccount::of(broker), symbol_rules);

  // Every check has passed: only now is the trade recorded and sent.
  Json stored = raw_plan;
  stored["strategy_origin"] = kHybrid;
  stored["entry_price"] = prices.entry.to_string();
  stored["stop_price"] = prices.stop.to_string();
  stored["take_profit_price"] = prices.take.to_string();
  std::string cycle_id = foundation::to_trimmed_text(field(raw_plan, "cycle_id"));
  if (cycle_id.size() > 64) cycle_id = foundation::cp_cut(cycle_id, 64);
  const auto journal = lifecycle();
  rules::LifecycleBegin begin;
  begin.venue = "mt5";
  begin.symbol = s->trading_symbol;
  begin.profile = profile_key(*s);
  begin.ai1 = field(raw_plan, "ai1").is_object() ? field(raw_plan, "ai1") : Json::object();
  begin.ai2 = raw_plan;
  begin.decision_price = mid.to_double();
  begin.planned_side = plan.side;
  begin.entry_type = plan.entry_type;
  begin.requested_entry = prices.entry.to_double();
  begin.stop_loss = prices.stop.to_double();
  begin.take_profit = prices.take.to_double();
  begin.account_balance = broker.balance;
  begin.market_structure = venues::build_market_structure_map(context);
  begin.strategy_origin = kHybrid;  // the tag the window's hybrid result sum reads
  const Json record = journal->begin(begin);
  const std::string request_id = journal->bridge_request(
      "entry_submission", Json{{"side", plan.side},
                               {"entry_type", plan.entry_type},
                               {"volume", volume.to_fixed()},
                               {"strategy_origin", kHybrid},
                               {"strategy_kind", kind},
                               {"cycle_id", cycle_id}});
  venues::TraderPlaceArgs args;
  args.symbol = s->trading_symbol;
  args.side = plan.side;
  args.entry_type = plan.entry_type;
  args.volume = volume.to_double();
  args.price = prices.entry.to_double();
  args.stop_loss = prices.stop.to_double();
  args.take_profit = prices.take.to_double();
  args.allow_existing = allow_existing;
  args.maximum_entries = maximum_entries;
  args.strategy_origin = kHybrid;
  args.pending_expiry_at = broker_expiry;
  venues::BridgeAck ack;
  Json view;
  try {
    ack = _command_for_origin(venues::bridge_command::kTraderPlace, broker, kHybrid, args.arguments());
    if (_ack_unclear(ack)) {
      if (auto seen = placement_seen(existing.first + existing.second, kHybrid, "unclear acknowledgement", &ack)) {
        ack = std::move(*seen);
      }
    }
    journal->bridge_ack("entry_submission", ack.raw, request_id);
    if (!ack.succeeded()) {
      rules::LifecycleClose close{"entry_submission_rejected"};
      close.broker = ack.raw;
      journal->close(close);
      throw Error(_ack_error(ack));
    }
    view = ack.pure_ai ? _ack_state_for_origin(ack, kHybrid) : _hybrid_pure_state(bridge_->read_fresh_state());
  } catch (const venues::BridgeTimeoutError&) {
    // The order may have been placed: look before anything else happens.
    const AccountState fresh = bridge_->read_fresh_state();
    const Json fresh_view = _hybrid_pure_state(fresh);
    const auto after = hybrid_counts(fresh_view);
    journal->bridge_ack("entry_submission", Json{{"unknown_outcome", true}}, request_id);
    if (!fresh.online || after.first + after.second <= existing.first + existing.second) {
      // The record stays open: the next refresh recovers an order that appears late.
      throw Error("混合模式下单回执超时，复核未见新订单；不会重复提交");
    }
    view = fresh_view;
    ack.success = true;
    ack.raw = Json{{"unknown_outcome", true}, {"confirmed_by_fresh_read", true}};
  }
  journal->submitted(ack.raw);
  const double now = clock_.now();
  const auto counts = hybrid_counts(view);
  with_state([&](PureAIState& st) {
    st.last_plan = stored;
    session_has_analysis_ = true;
  });
  if (counts.first > existing.first) {
    const double opened = _mt5_position_time(view);
    with_state([&](PureAIState& st) {
      st.position_opened_at = opened;
      st.pending = nullptr;
      st.mode = mode::POSITION_OPEN;
      st.next_analysis_at = now + 60.0;
    });
    _record_fill(view);
  } else {
    const long long lifetime =
        kind == "HEDGE_STOP"
            ? hedge_minutes
            : std::clamp<long long>(foundation::whole_or(field(raw_plan, "expires_minutes"), 30), 15, 180);
    const double expires = broker_expiry ? static_cast<double>(*broker_expiry) : now + lifetime * 60.0;
    const double first_review =
        now + std::max(1.0, std::min(expires - now, kind == "HEDGE_STOP" ? 60.0 : 900.0));
    Json pending = Json::object();
    pending["submitted_at"] = now;
    pending["expires_at"] = expires;
    pending["hard_expires_at"] = expires;
    pending["next_review_at"] = first_review;
    pending["ticket"] = ack.broker_order_ticket ? Json(*ack.broker_order_ticket) : field(view, "order_ticket");
    pending["plan"] = stored;
    pending["pending_guard"] = nullptr;
    pending["hybrid"] = true;
    pending["broker_expiry_at"] = broker_expiry ? Json(*broker_expiry) : Json(nullptr);
    with_state([&](PureAIState& st) {
      st.pending = pending;
      st.mode = mode::ENTRY_PENDING;
      st.next_analysis_at = first_review;
    });
  }
  with_state([&](PureAIState& st) {
    st.message = fmt::format("混合模式交易员已提交{} {}：入场{}，止损{}，止盈{}", plan.entry_type, plan.side,
                             prices.entry.to_string(), prices.stop.to_string(), prices.take.to_string());
  });
  _log("orders", Json{{"event", "hybrid_entry_submitted"},
                      {"trade_id", field(record, "trade_id")},
                      {"plan_id", cycle_id},
                      {"plan", stored},
                      {"ack", ack.raw}});
  return Json{{"success", true}, {"ack", ack.raw}, {"mode", status().mode}, {"plan", stored}};
}

Json PureAIEngine::execute_hybrid_plan(const Json& raw_plan, const venues::MarketSnapshot& market,
                                       const AccountState& account) {
  return execute_hybrid_plan(raw_plan, market.to_json_without_bars(), account);
}

PureAIState PureAIEngine::refresh_hybrid() {
  std::lock_guard engine(lock_);
  try {
    AccountState account = bridge_->read_fresh_state();
    if (!account.online) account = bridge_->read_state();
    if (!account.online) throw BridgeOfflineError("MT5桥接离线，无法同步混合模式交易状态");
    with_state([&](PureAIState&) { last_account_ = account; });
    _activate_scope(account);
    const Json view = _hybrid_pure_state(account);
    const auto counts = hybrid_counts(view);
    const PureAIState current = status();
    const double now = clock_.now();
    if (counts.first > 0) {
      with_state([](PureAIState& st) { st.pending = nullptr; });
      if (!current.position_opened_at) {
        const double opened = _mt5_position_time(view);
        with_state([&](PureAIState& st) { st.position_opened_at = opened; });
        _record_fill(view);
      }
      const double stop = foundation::finite_or(field(view, "stop_loss"), 0.0);
      const double take = foundation::finite_or(field(view, "take_profit"), 0.0);
      if (stop <= 0.0 || take <= 0.0) {
        with_state([&](PureAIState& st) {
          st.safety_locked = true;
          st.mode = mode::SAFETY_WAIT;
          st.next_analysis_at = now + 60.0;
          st.message = "混合模式持仓缺少止损或止盈，暂不追加操作；60秒后自动复核";
        });
      } else if (status().next_analysis_at <= now) {
        _manage_position(account, view, kHybrid);
      } else {
        with_state([](PureAIState& st) {
          st.mode = mode::POSITION_OPEN;
          st.message = "混合模式持仓保护中，等待下一次AI4结构复核";
        });
      }
    } else if (counts.second > 0) {
      if (!current.pending.is_object()) {
        _recover_pending_from_mt5(view, true, kHybrid);
      } else {
        _monitor_pending(account, view, true, kHybrid);
      }
    } else if (current.pending.is_object() || current.position_opened_at) {
      // The trade has ended at the broker.
      if (current.position_opened_at) {
        _finish_lifecycle(view, "broker_side_exit");
      } else {
        lifecycle()->close(rules::LifecycleClose{"pending_disappeared_unfilled"});
      }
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
        _log("orders", Json{{"event", "hybrid_pending_finished"}, {"pending", current.pending}});
      }
    } else if (current.mode != mode::IDLE && current.mode != mode::ENTRY_PENDING) {
      with_state([](PureAIState& st) {
        st.mode = mode::IDLE;
        st.message = "混合模式已连接，等待趋势或震荡机会";
      });
    }
    _save();
  } catch (const std::exception& e) {
    const double next = clock_.now() + 60.0;
    with_state([&](PureAIState& st) {
      st.mode = mode::HYBRID_MONITOR_WAIT;
      st.next_analysis_at = next;
      st.message = std::string("混合模式正在等待交易状态同步，60秒后重试：") + e.what();
    });
    try {
      _save();
    } catch (const std::exception&) {
    }
  }
  return status();
}

}  // namespace qv::pure_ai
