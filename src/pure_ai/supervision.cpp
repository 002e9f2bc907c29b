// Supervision of the trader's own trades: the waiting entry order, the open
// position with its adaptive exit and AI4 reviews, the fill and entry counter,
// the trade record's finish, the safety lock and the loop's branches.
//
// Every cancel or change sent to the bridge whose acknowledgement never came
// is read back from a fresh bridge state before anything is resent or given up:
// the command may still have run. Only the origin's own view is ever acted on.
#include "pure_ai/supervision.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "foundation/ai_client.h"
#include "foundation/clock.h"
#include "foundation/error_details.h"
#include "foundation/experience_import.h"
#include "foundation/knowledge_base.h"
#include "foundation/maintenance.h"
#include "foundation/record_log.h"
#include "foundation/text.h"
#include "foundation/trading_clock.h"
#include "foundation/values.h"
#include "pure_ai/context.h"
#include "pure_ai/engine.h"
#include "pure_ai/memory.h"
#include "pure_ai/pricing.h"
#include "pure_ai/profiles.h"
#include "pure_ai/prompts.h"
#include "rules/frequency.h"
#include "rules/lifecycle_record.h"
#include "rules/lifecycle_risk.h"
#include "rules/models.h"
#include "rules/pending_guard.h"
#include "rules/trade_lifecycle.h"
#include "venues/market_features.h"
#include "venues/mt5_bridge.h"

namespace qv::pure_ai {
namespace fs = std::filesystem;
using foundation::Error;
using foundation::field;
using venues::AccountState;

// ---------------------------------------------------------------- pure parts

int provider_http_status(const std::exception& error) {
  if (!dynamic_cast<const foundation::ProviderError*>(&error)) return 0;
  constexpr std::string_view kPrefix = "[AI HTTP错误] HTTP ";
  const std::string_view text = error.what();
  if (text.substr(0, kPrefix.size()) != kPrefix) return 0;
  int status = 0;
  std::size_t i = kPrefix.size();
  for (; i < text.size() && i < kPrefix.size() + 3 && text[i] >= '0' && text[i] <= '9'; ++i) {
    status = status * 10 + (text[i] - '0');
  }
  return i == kPrefix.size() + 3 ? status : 0;
}

namespace {

bool has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

Backoff backoff_for(const std::exception& error, const std::string& explained, int failures,
                    int safety_minutes, int plan_retry_seconds) {
  const double growing = std::min(60.0 * failures, 300.0);
  const bool provider = dynamic_cast<const foundation::ProviderError*>(&error) != nullptr;
  if (provider_http_status(error) == 402) {
    return Backoff{
        safety_minutes * 60.0, mode::AI_SERVICE_WAIT,
        fmt::format("AI接口余额或额度不足，{}分钟后重试；请检查AI服务商账户", safety_minutes),
        "Pure AI paused because provider returned payment/credit error", Backoff::Level::kWarn};
  }
  // Typed first; the service's own fixed phrases stand in for failures raised
  // without a type (they hold no digits a price could imitate).
  const bool untyped = !provider && !dynamic_cast<const foundation::PlanValidationError*>(&error);
  const std::string lower = foundation::ascii_lower(explained);
  const bool bridge =
      dynamic_cast<const BridgeOfflineError*>(&error) ||
      dynamic_cast<const venues::BridgeTimeoutError*>(&error) ||
      (untyped && (has(explained, "桥接离线") || (has(lower, "bridge") && has(lower, "offline"))));
  if (bridge) {
    return Backoff{60.0, mode::BRIDGE_WAIT, "MT5桥接离线，等待桥接恢复后重试",
                   "Pure AI waiting for MT5 bridge", Backoff::Level::kWarn};
  }
  const bool symbol =
      dynamic_cast<const SymbolMismatchError*>(&error) ||
      (untyped && (has(explained, "品种与设置不一致") || has(explained, "当前图表品种")));
  if (symbol) {
    return Backoff{120.0, mode::CONFIG_WAIT, explained,
                   "Pure AI waiting for MT5 symbol correction: " + explained,
                   Backoff::Level::kWarn};
  }
  bool ai = provider;
  if (untyped) {
    for (std::string_view phrase :
         {"AI服务", "AI请求", "AI网络", "AI HTTP", "AI响应", "AI配置", "JSON对象"}) {
      ai = ai || has(explained, phrase);
    }
  }
  if (ai) {
    return Backoff{growing, mode::AI_SERVICE_WAIT,
                   "本轮未下单，AI服务响应异常，程序将自动重试：" + explained,
                   "Pure AI provider request failed safely: " + explained, Backoff::Level::kWarn};
  }
  if (dynamic_cast<const foundation::PlanValidationError*>(&error)) {
    const bool noise = plan_retry_seconds == 300;
    return Backoff{
        static_cast<double>(plan_retry_seconds), mode::PLAN_REJECTED,
        noise ? "短线止损距离处于正常波动噪声内，5分钟后重新分析：" + explained : explained,
        "Pure AI plan rejected safely: " + explained, Backoff::Level::kInfo};
  }
  return Backoff{growing, mode::ERROR_WAIT, "本轮未下单，系统正在自动恢复：" + explained,
                 std::string("Pure AI cycle failed: ") + error.what(), Backoff::Level::kError};
}

namespace {

std::string text_of(const Json& object, const char* key) {
  return foundation::to_text(field(object, key));
}

double number_of(const Json& object, const char* key, double fallback = 0.0) {
  return foundation::finite_or(field(object, key), fallback);
}

std::pair<long long, long long> counts_of(const Json& view) {
  return {std::max<long long>(0, foundation::whole_or(field(view, "positions"), 0)),
          std::max<long long>(0, foundation::whole_or(field(view, "orders"), 0))};
}

std::optional<foundation::Decimal> decimal_of(const Json& object, const char* key) {
  return rules::read_decimal(field(object, key));
}

foundation::Decimal decimal_or_zero(const Json& object, const char* key) {
  return decimal_of(object, key).value_or(foundation::Decimal());
}

// A positive protective price, or none (absent, unreadable or 0 mean none).
std::optional<foundation::Decimal> protective(const Json& object, const char* key) {
  auto value = decimal_of(object, key);
  if (!value || *value <= foundation::Decimal()) return std::nullopt;
  return value;
}

double round_to(double value, int digits) {
  const double scale = std::pow(10.0, digits);
  return std::round(value * scale) / scale;
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::optional<venues::MarketSnapshot> PureAIEngine::live_market(double wait_seconds,
                                                                std::optional<double> max_age) {
  auto market = bridge_->read_market(settings()->trading_symbol, wait_seconds);
  if (!market) throw Error("MT5实时行情不可用：桥接未提供当前品种行情");
  if (max_age && market->quote_age_seconds && *market->quote_age_seconds > *max_age) {
    throw Error(fmt::format("MT5实时行情已过期：报价{}秒未更新",
                            static_cast<long long>(*market->quote_age_seconds)));
  }
  return market;
}

Json PureAIEngine::knowledge_excerpts(const std::string& role, const std::string& query, int limit,
                                      int max_chars) const {
  Json out = Json::array();
  if (!preferences_) return out;
  for (const auto& excerpt : preferences_->retrieve(role, query, limit, max_chars)) {
    out.push_back(excerpt.to_json());
  }
  return out;
}

std::string PureAIEngine::ai_time_now() const {
  const double now = clock_.now();
  return foundation::iso_time(now, foundation::local_utc_offset(now));
}

Json PureAIEngine::recent_pending_lifecycle() const {
  std::lock_guard guard(state_mutex_);
  return recent_pending_lifecycle_;
}

namespace {

// Sends the cancel of the origin's pending orders and reads what it came to.
// A lost acknowledgement is read back from a fresh state; an acknowledgement
// without a view is completed the same way, so a missing view never reads as
// "no order left".
CancelResult cancel_orders(PureAIEngine& engine, venues::Mt5Bridge& bridge,
                           const AccountState& account, const std::string& origin) {
  CancelResult result;
  auto read_back = [&](const std::string& unknown_text) {
    const AccountState fresh = bridge.read_fresh_state();
    if (!fresh.online) {
      result.sent = false;
      result.succeeded = false;
      result.error = unknown_text + "，且MT5桥接离线，无法确认撤单结果";
      return;
    }
    const auto counts = counts_of(PureAIEngine::_state_for_origin(fresh, origin));
    result.positions = counts.first;
    result.orders = counts.second;
    result.sent = true;
    result.succeeded = counts.second == 0;
    if (!result.succeeded) result.error = unknown_text + "，复核仍检测到挂单";
  };
  try {
    const venues::BridgeAck ack =
        engine._command_for_origin(venues::bridge_command::kTraderCancel, account, origin);
    result.ack = ack.raw;
    if (!ack.succeeded()) {
      result.sent = true;
      result.error = _ack_error(ack);
      if (ack.pure_ai) {
        const auto counts = counts_of(PureAIEngine::_ack_state_for_origin(ack, origin));
        result.positions = counts.first;
        result.orders = counts.second;
      }
      return result;
    }
    if (ack.pure_ai) {
      const auto counts = counts_of(PureAIEngine::_ack_state_for_origin(ack, origin));
      result.sent = true;
      result.succeeded = true;
      result.positions = counts.first;
      result.orders = counts.second;
      return result;
    }
    read_back("撤单已确认但回执缺少仓位视图");
    result.succeeded = result.succeeded || result.orders == 0;
    return result;
  } catch (const venues::BridgeTimeoutError&) {
    result.ack = Json{{"unknown_outcome", true}};
    read_back("撤单回执超时");
    return result;
  }
}

}  // namespace

// ---------------------------------------------------------------- pending supervision

void PureAIEngine::_remember_pending(const Json& pending, const Json& lifecycle, const Json& review,
                                     const std::string& outcome) {
  Json entry = Json::object();
  entry["outcome"] = outcome;
  entry["plan"] = field(pending, "plan");
  entry["lifecycle"] = lifecycle.is_null() ? Json::object() : lifecycle;
  entry["final_review"] = review;
  entry["ended_at"] = ai_time_now();
  with_state([&](PureAIState&) {
    if (!recent_pending_lifecycle_.is_array()) recent_pending_lifecycle_ = Json::array();
    recent_pending_lifecycle_.push_back(std::move(entry));
    while (recent_pending_lifecycle_.size() > kRecentPendingKept) {
      recent_pending_lifecycle_.erase(recent_pending_lifecycle_.begin());
    }
  });
}

// The pending order a supervision step works on, as the state last showed it.
struct PureAIEngine::PendingWatch {
  const AccountState& account;
  const std::string& origin;
  Json pending;
};

void PureAIEngine::_monitor_pending(const AccountState& account, const Json& pure, bool allow_ai,
                                    const std::string& origin) {
  (void)pure;
  PendingWatch run{account, origin, status().pending};
  if (!run.pending.is_object()) return;
  const bool ai_allowed = allow_ai && _in_trading_session();
  double now = clock_.now();
  with_state([&](PureAIState& st) {
    st.mode = mode::ENTRY_PENDING;
    st.next_analysis_at = number_of(run.pending, "next_review_at", now);
  });
  // 1. The structure line.
  if (pending_guard_triggered(run, now)) return;
  // 2. Expiry.
  now = clock_.now();
  if (pending_expired(run, now)) return;
  // 3. The AI4 review of whether the order can still fill in time.
  if (number_of(run.pending, "next_review_at", 0.0) > now) return;
  if (!ai_allowed) {
    pause_pending_review(run);
    return;
  }
  Json summary;
  const Json answer = review_pending_reachability(run, now, summary);
  apply_pending_review(run, answer, summary, now);
}

void PureAIEngine::update_pending(PendingWatch& run, const std::function<void(Json&)>& change) {
  with_state([&](PureAIState& st) {
    if (st.pending.is_object()) change(st.pending);
    run.pending = st.pending;
  });
}

void PureAIEngine::retry_pending_in(PendingWatch& run, double seconds, const std::string& message,
                                    bool force_expiry) {
  const double at = clock_.now() + seconds;
  update_pending(run, [&](Json& p) {
    p["next_review_at"] = at;
    if (force_expiry) p["expires_at"] = clock_.now();
  });
  with_state([&](PureAIState& st) {
    st.next_analysis_at = at;
    st.message = message;
  });
  _save();
}

// Cancels our order; false (with the retry set) unless the bridge's fresh view
// shows it gone and unfilled. A fill found on the way is handed on within 1 s.
bool PureAIEngine::pending_cancel_confirmed(PendingWatch& run, const std::string& failed, const std::string& filled,
                                            const std::string& still_shown, bool force_expiry) {
  const CancelResult cancel = cancel_orders(*this, *bridge_, run.account, run.origin);
  if (!cancel.succeeded && cancel.positions == 0) {
    retry_pending_in(run, 15.0, failed + cancel.error, force_expiry);
  } else if (cancel.positions > 0) {
    retry_pending_in(run, 1.0, filled, false);
  } else if (!cancel.succeeded || cancel.orders > 0) {
    retry_pending_in(run, 15.0, still_shown, force_expiry);
  } else {
    return true;
  }
  return false;
}

void PureAIEngine::end_pending(const std::string& message) {
  with_state([&](PureAIState& st) {
    st.pending = nullptr;
    st.mode = mode::ANALYZING;
    st.next_analysis_at = 0.0;
    st.message = message;
  });
}

// The structure line checked on a live quote every 5 s; true when it was
// crossed (the rule's cancel runs when its retry is due).
bool PureAIEngine::pending_guard_triggered(PendingWatch& run, double now) {
  const Json guard = field(run.pending, "pending_guard");
  if (!guard.is_object() || number_of(run.pending, "next_rule_price_check_at", 0.0) > now) return false;
  update_pending(run, [&](Json& p) { p["next_rule_price_check_at"] = now + 5.0; });
  std::optional<Json> trigger;
  try {
    const auto market = live_market(0.1, 180.0);
    if (market->bid <= 0 || market->ask <= 0) throw Error("MT5报价无效，无法检查结构失效线");
    const auto mid = (foundation::Decimal::from_double(market->bid) +
                      foundation::Decimal::from_double(market->ask)) /
                     foundation::Decimal(2);
    trigger = rules::pending_guard_trigger(guard, mid);
  } catch (const std::exception& e) {
    update_pending(run, [&](Json& p) { p["next_rule_price_check_at"] = clock_.now() + 15.0; });
    logger_->warn("Pending rule-price check skipped: {}",
                  foundation::explain_error(e, "挂单结构线监测"));
    trigger.reset();
  }
  if (!trigger) return false;
  if (number_of(run.pending, "rule_cancel_retry_at", 0.0) <= clock_.now()) {
    _cancel_pending_by_rule(run.account, run.pending, *trigger, run.origin);
  }
  return true;
}

// True when the order's time is up: cancelled and closed, or the cancel's retry set.
bool PureAIEngine::pending_expired(PendingWatch& run, double now) {
  if (number_of(run.pending, "expires_at", now) > now) return false;
  if (!pending_cancel_confirmed(run, "挂单到期但撤单失败，15秒后重试：",
                                "挂单到期撤单时订单已成交，将立即转入持仓保护与AI4管理",
                                "挂单到期但MT5仍报告挂单，15秒后重试", false)) {
    return true;
  }
  _remember_pending(run.pending, Json::object(), Json{{"reason", "AI2设定的挂单等待时长结束"}},
                    "expired_canceled");
  lifecycle()->close(rules::LifecycleClose{"pending_expired_unfilled"});
  end_pending("挂单到期已确认撤销，立即重新调用AI1/AI2分析");
  _save();
  return true;
}

void PureAIEngine::pause_pending_review(PendingWatch& run) {
  const double next = _next_session_start();
  update_pending(run, [&](Json& p) { p["next_review_at"] = next; });
  with_state([&](PureAIState& st) {
    st.next_analysis_at = next;
    st.mode = mode::SESSION_WAIT;
    st.message = "时间过滤期间不调用AI4，保留规则失效线和到期撤单；交易时段恢复复核";
  });
  _save();
}

// AI4's answer on whether the order can still fill in time; `summary` is the
// order's course it was shown.
Json PureAIEngine::review_pending_reachability(const PendingWatch& run, double now, Json& summary) {
  const Json& pending = run.pending;
  const auto market = live_market(1.0, 120.0);
  const Json context = _context(*market);
  const Json plan_in_record = field(pending, "plan");
  const Json last_plan = status().last_plan;
  const Json plan = plan_in_record.is_object() ? plan_in_record
                    : last_plan.is_object()    ? last_plan
                                               : Json::object();
  const double mid = (market->bid + market->ask) / 2.0;
  double entry = number_of(plan, "entry_price", 0.0);
  if (entry == 0.0) entry = number_of(plan, "trigger_price", 0.0);
  summary = Json::object();
  summary["age_minutes"] = round_to((now - number_of(pending, "submitted_at", now)) / 60.0, 1);
  summary["remaining_minutes"] =
      round_to(std::max(0.0, number_of(pending, "expires_at", now) - now) / 60.0, 1);
  summary["current_price"] = mid;
  summary["entry_price"] = entry;
  summary["distance_to_entry_usd"] = round_to(std::fabs(mid - entry), 4);
  summary["pending_guard"] = field(pending, "pending_guard");
  const Json profile = timeframe_profile(*settings());
  Json input = Json::object();
  input["market"] = decision_context(context, profile);
  input["original_ai2_plan"] = plan;
  input["pending_lifecycle"] = summary;
  input["timeframe_profile"] = profile;
  input["intraday_focus_fallback"] = with_state([&](PureAIState&) { return intraday_fallback_; });
  input["relevant_shared_knowledge"] =
      knowledge_excerpts("ai4", "pending order reachability setup invalidation", 2, 1800);
  const Json answer = ai_->request(AI4_PENDING_PROMPT, input, 90, std::string("ai4"));
  with_state([&](PureAIState& st) {
    st.last_ai["ai4"] = answer;
    st.last_ai_times["ai4"] = ai_time_now();
  });
  _log("ai4",
       Json{{"review_type", "pending_reachability"}, {"input", summary}, {"output", answer}});
  return answer;
}

// The cancel AI4 asked for, or the next review while the order stays.
void PureAIEngine::apply_pending_review(PendingWatch& run, const Json& answer, const Json& summary, double now) {
  bool cancel_asked = false;
  try {
    cancel_asked = rules::pending_ai4_requests_cancel(answer);
  } catch (const std::exception&) {
    cancel_asked = false;  // an unreadable confidence never cancels
  }
  const std::string reason = text_of(answer, "reason");
  if (cancel_asked) {
    if (!pending_cancel_confirmed(run, "AI4要求撤单但执行失败，15秒后重试：",
                                  "AI4撤单时订单已成交，将立即转入持仓保护与AI4持仓管理",
                                  "AI4要求撤单但MT5仍报告挂单，15秒后重试", true)) {
      return;
    }
    rules::LifecycleClose close{"pending_canceled_by_ai4"};
    close.broker = Json{{"review", answer}};
    lifecycle()->close(close);
    _remember_pending(run.pending, summary, answer, "canceled_by_ai4");
    end_pending("AI4确认剩余时间内难以成交，挂单已撤销，立即调用AI1/AI2：" + reason);
  } else {
    const double next =
        std::min(number_of(run.pending, "expires_at", now + 900.0), clock_.now() + 900.0);
    update_pending(run, [&](Json& p) { p["next_review_at"] = next; });
    with_state([&](PureAIState& st) {
      st.mode = mode::ENTRY_PENDING;
      st.message = "AI4认为剩余时间仍可能成交，继续挂单：" + reason;
      st.next_analysis_at = next;
    });
  }
  _save();
  _review_async();
}

void PureAIEngine::_cancel_pending_by_rule(const AccountState& account, const Json& pending,
                                           const Json& trigger, const std::string& origin) {
  auto retry = [&](const std::string& message) {
    const double at = clock_.now() + 15.0;
    with_state([&](PureAIState& st) {
      if (st.pending.is_object()) {
        st.pending["rule_cancel_retry_at"] = at;
        st.pending["next_review_at"] = at;
      }
      st.next_analysis_at = at;
      st.message = message;
    });
    _save();
  };
  // The order filled before the cancel took: position care takes over at once.
  auto filled_meanwhile = [&] {
    const double at = clock_.now() + 1.0;
    with_state([&](PureAIState& st) {
      if (st.pending.is_object()) st.pending["next_review_at"] = at;
      st.next_analysis_at = at;
      st.message = "结构失效线触发撤单时订单已成交，将立即转入持仓保护与AI4管理";
    });
    _save();
  };
  CancelResult cancel;
  try {
    cancel = cancel_orders(*this, *bridge_, account, origin);
  } catch (const std::exception& e) {
    retry("AI2结构失效线已触发，但撤单请求失败，15秒后重试：" +
          foundation::explain_error(e, "MT5规则撤单"));
    return;
  }
  if (cancel.positions > 0) {
    filled_meanwhile();
    return;
  }
  if (!cancel.succeeded || cancel.orders > 0) {
    retry("AI2结构失效线已触发，但撤单尚未确认，15秒后重试：" + cancel.error);
    return;
  }
  // Second check: the order is forgotten only once a fresh read shows none.
  AccountState fresh;
  try {
    fresh = bridge_->read_fresh_state();
    if (!fresh.online) throw BridgeOfflineError("MT5桥接离线");
  } catch (const std::exception& e) {
    retry("结构失效线已触发，但撤单结果尚未完成二次确认，15秒后重试：" +
          foundation::explain_error(e, "MT5撤单复核"));
    return;
  }
  const auto counts = counts_of(_state_for_origin(fresh, origin));
  if (counts.first > 0) {
    filled_meanwhile();
    return;
  }
  if (counts.second > 0) {
    retry("结构失效线已触发，但二次复核仍检测到挂单，15秒后重试");
    return;
  }
  Json rule_review = Json{{"action", "CANCEL_PENDING"},
                          {"confidence", 100},
                          {"reason", field(trigger, "reason")},
                          {"rule_trigger", trigger}};
  _remember_pending(pending, Json{{"pending_guard", field(pending, "pending_guard")}}, rule_review,
                    "canceled_by_rule_guard");
  rules::LifecycleClose close{"pending_canceled_by_rule_guard"};
  close.broker = Json{{"trigger", trigger}};
  lifecycle()->close(close);
  _log(
      "orders",
      Json{{"event", "pending_canceled_by_rule_guard"}, {"trigger", trigger}, {"ack", cancel.ack}});
  with_state([&](PureAIState& st) {
    st.pending = nullptr;
    st.mode = mode::ANALYZING;
    st.next_analysis_at = 0.0;
    st.message = fmt::format("价格{}触发AI2结构失效线{}，挂单已撤销并立即重新分析：{}",
                             text_of(trigger, "boundary"), text_of(trigger, "threshold"),
                             text_of(trigger, "reason"));
  });
  _save();
}

// ---------------------------------------------------------------- fills and the entry counter

double PureAIEngine::_mt5_position_time(const Json& pure, std::optional<double> now) const {
  (void)now;
  const Json& raw = field(pure, "position_time");
  if (foundation::finite_or(raw, 0.0) <= 0.0) return clock_.now();
  return rules::normalize_mt5_timestamp(
      raw, clock_, rules::Mt5TimestampOptions{field(pure, "broker_time"), field(pure, "utc_time")});
}

void PureAIEngine::_record_fill(const Json& pure) {
  const double filled_at = _mt5_position_time(pure);
  const auto journal = lifecycle();
  const Json active = journal->active();
  if (active.is_object() && !field(active, "filled_timestamp").is_null()) {
    journal->reconcile_fill_timestamp(Json(filled_at));
  } else {
    Json broker_id = field(pure, "position_identifier");
    if (foundation::finite_or(broker_id, 0.0) == 0.0) broker_id = field(pure, "position_ticket");
    const Json plan = status().last_plan;
    std::string side = text_of(pure, "side");
    if (side.empty()) side = text_of(plan, "side");
    double price = number_of(pure, "entry_price", 0.0);
    if (price <= 0.0) price = number_of(plan, "entry_price", 0.0);
    const double volume = number_of(pure, "volume", 0.0);
    if (active.is_object()) {
      rules::LifecycleFill fill;
      fill.side = side;
      fill.fill_price = price;
      fill.filled_at = filled_at;
      fill.broker_id = broker_id;
      fill.quantity = volume != 0.0 ? Json(volume) : Json(nullptr);
      journal->filled(fill);
    }
    _log("orders",
         Json{{"event", "entry_filled"},
              {"trade_id", active.is_object() ? field(active, "trade_id") : Json(nullptr)},
              {"broker_position_id", broker_id},
              {"filled_timestamp", filled_at},
              {"side", side},
              {"entry_price", price}});
  }
  _reconcile_entry_times();
  _save();
}

void PureAIEngine::_restore_trade_events() {
  const Json active = lifecycle()->active();
  const std::string trade_id = text_of(active, "trade_id");
  if (trade_id.empty()) return;
  const bool submitted = !field(active, "submitted_at").is_null();
  const bool filled = rules::is_filled(active);
  if (!submitted && !filled) return;
  // The trade's events lie in the files named from its decision on.
  const double decided = foundation::finite_or(field(active, "decision_timestamp"), 0.0);
  const std::string first = decided > 0 ? foundation::beijing_record_stem(decided - 60.0) : "";
  const fs::path folder = log_root() / "orders";
  bool has_submission = false, has_fill = false;
  FolderListing listing(folder);
  std::string name;
  FileStamp stamp;
  while (listing.next(".txt", name, stamp)) {
    if (name < first) continue;
    const auto bytes = listing.read(name);
    if (!bytes) continue;
    Json record;
    try {
      record = foundation::parse_json(bytes->first);
    } catch (const std::exception&) {
      continue;
    }
    if (text_of(record, "trade_id") != trade_id) continue;
    const std::string event = text_of(record, "event");
    if (event == rules::events::ENTRY_SUBMITTED || event == rules::events::SCALP_CONFIRMATION_ENTERED ||
        event == "hybrid_entry_submitted") {
      has_submission = true;
    } else if (event == rules::events::ENTRY_FILLED) {
      has_fill = true;
    }
  }
  // A restored event carries the time of what it records, so the cadence
  // rules and the AI history place it where it happened.
  const double now = clock_.now();
  if (submitted && !has_submission) {
    const PureAIState current = status();
    const Json& pending_plan = field(current.pending, "plan");
    const auto at = foundation::parse_iso_time(text_of(active, "submitted_at"));
    write_role_log(log_root(), "orders",
                   Json{{"event", scope_mode_ == "hybrid" ? "hybrid_entry_submitted" : rules::events::ENTRY_SUBMITTED},
                        {"trade_id", trade_id},
                        {"plan", pending_plan.is_object() ? pending_plan : current.last_plan},
                        {"ack", field(active, "submission_result")},
                        {"restored_after_restart", true}},
                   at.value_or(now));
    logger_->warn("Pure AI restored the missing submission event of trade {}", trade_id);
  }
  if (filled && !has_fill) {
    write_role_log(log_root(), "orders",
                   Json{{"event", rules::events::ENTRY_FILLED},
                        {"trade_id", trade_id},
                        {"broker_position_id", field(active, "broker_position_id")},
                        {"filled_timestamp", field(active, "filled_timestamp")},
                        {"side", field(active, "filled_direction")},
                        {"entry_price", field(active, "fill_price")},
                        {"restored_after_restart", true}},
                   foundation::finite_or(field(active, "filled_timestamp"), now));
    logger_->warn("Pure AI restored the missing fill event of trade {}", trade_id);
  }
}

namespace {

std::optional<double> event_time(const Json& record) {
  for (const char* key : {"filled_timestamp", "time_beijing", "time", "timestamp"}) {
    const Json& value = field(record, key);
    if (value.is_number()) {
      if (auto v = foundation::read_finite(value); v && *v > 0) return *v;
    } else if (value.is_string() && !value.get<std::string>().empty()) {
      if (auto v = foundation::parse_iso_time(value.get<std::string>(), 8 * 3600)) return *v;
    }
  }
  return std::nullopt;
}

std::string identity_of(const Json& record, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const Json& value = field(record, key);
    if (value.is_null()) continue;
    const std::string text = foundation::to_trimmed_text(value);
    if (text.empty() || text == "0") continue;
    return text;
  }
  return "";
}

}  // namespace

std::vector<double> PureAIEngine::_reconcile_entry_times(std::optional<double> at) {
  const double now = at ? *at : clock_.now();
  const double earliest = now - 3600.0, latest = now + 60.0;
  auto countable = [&](double t) { return t >= earliest && t <= latest; };
  std::vector<double> times;
  std::set<std::string> seen;
  auto take_trade = [&](const std::optional<double>& t, const std::string& id) {
    if (!t || !countable(*t)) return;
    if (!id.empty() && !seen.insert(id).second) return;
    times.push_back(*t);
  };
  auto trade_note = [](const Json& record) {
    return EntryRecordNote{true, foundation::read_finite(field(record, "filled_timestamp")),
                           identity_of(record, {"broker_position_id", "trade_id"})};
  };
  auto read_note = [](const std::string& bytes, auto&& note) -> std::optional<EntryRecordNote> {
    try {
      return note(foundation::parse_json(bytes));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  const auto journal = lifecycle();
  const fs::path logs = log_root();
  // Both folders name a file by when it was written (a closed trade by its
  // close, an order event by its writing or, restored, by the event), never
  // before the fill it records: a file named over a day before the hour
  // counted cannot hold a countable fill, and is neither read nor visited.
  // Taken from the whole minute before, which only widens it, so that the
  // bound's names are made once a minute.
  const double named_from = std::floor((earliest - 86400.0) / 60.0) * 60.0;
  {
    // Each file is read once and noted; later counts read only new or changed files.
    std::lock_guard index(entry_index_mutex_);
    if (named_from != entry_names_minute_) {
      entry_names_minute_ = named_from;
      entry_trade_names_from_ = foundation::format_time(named_from, 0, "%Y%m%d_%H%M%S_%f");
      entry_order_names_from_ = foundation::beijing_record_stem(named_from);
    }
    lifecycle_index_.scan(
        journal->lifecycle_dir(), ".json", [&](const std::string& bytes) { return read_note(bytes, trade_note); },
        [&](const EntryRecordNote& note) { take_trade(note.time, note.id); },
        entry_trade_names_from_);
    const Json active = journal->active();
    if (active.is_object()) {
      const EntryRecordNote note = trade_note(active);
      take_trade(note.time, note.id);
    }
    orders_index_.scan(
        logs / "orders", ".txt",
        [&](const std::string& bytes) {
          return read_note(bytes, [](const Json& record) {
            return EntryRecordNote{
                foundation::ascii_lower(text_of(record, "event")) == "entry_filled", event_time(record),
                identity_of(record, {"broker_position_id", "position_identifier", "position_ticket", "trade_id"})};
          });
        },
        [&](const EntryRecordNote& note) {
          if (!note.fill) return;
          const auto& t = note.time;
          if (!t || !countable(*t)) return;
          if (!note.id.empty() && seen.count(note.id)) return;
          const bool near =
              std::any_of(times.begin(), times.end(), [&](double other) { return std::fabs(other - *t) <= 2.0; });
          if (near) return;
          if (!note.id.empty()) seen.insert(note.id);
          times.push_back(*t);
        },
        entry_order_names_from_);
  }
  std::sort(times.begin(), times.end());
  with_state([&](PureAIState&) { entry_times_ = times; });
  return times;
}

double PureAIEngine::_next_entry_allowed() {
  const auto times = _reconcile_entry_times();
  const auto s = settings();
  double next = 0.0;
  if (!times.empty()) {
    next = times.back() + static_cast<double>(s->pure_ai_minimum_entry_interval_minutes) * 60.0;
  }
  const Json policy =
      rules::trade_frequency_policy(Json(s->pure_ai_trade_frequency), profile_key(*s));
  const long long maximum = foundation::whole_or(field(policy, "maximum_entries_per_hour"), 0);
  const double now = clock_.now();
  std::vector<double> last_hour;
  for (double t : times) {
    if (t >= now - 3600.0 && t <= now + 60.0) last_hour.push_back(t);
  }
  if (maximum > 0 && static_cast<long long>(last_hour.size()) >= maximum) {
    next = std::max(next, last_hour[last_hour.size() - static_cast<std::size_t>(maximum)] + 3600.0);
  }
  return next;
}

// ---------------------------------------------------------------- adaptive exit and the record's
// close

Json PureAIEngine::_adaptive_exit_signal(const Json& pure, const std::string& profile_key_given) {
  try {
    const auto journal = lifecycle();
    const Json active = journal->active();
    std::string key = text_of(active, "profile");
    if (key.empty()) key = profile_key_given;
    const char* frame = key == "scalp"      ? "m1"
                        : key == "swing"    ? "m15"
                        : key == "position" ? "h1"
                                            : "m5";
    const auto market = bridge_->read_market(settings()->trading_symbol, 0.0);
    if (!market) throw Error("MT5行情不可用");
    const auto bars = venues::read_feature_bars(market->bars(frame), frame, venues::UnreadableBar::skip);
    const double atr = venues::atr(bars);
    const std::string side = foundation::ascii_upper(text_of(pure, "side"));
    double price = side == "LONG" ? market->bid : market->ask;
    if (price <= 0.0) price = number_of(pure, "current_price", 0.0);
    const auto& rules_read = market->symbol_rules;
    const double point = rules_read.point.value_or(0.0);
    rules::AdaptiveExitInput input;
    input.profile = key;
    input.current_price = price;
    input.take_profit = number_of(pure, "take_profit", 0.0);
    input.atr = atr;
    input.spread = std::fabs(market->ask - market->bid);
    input.tick_size =
        rules_read.tick_size && *rules_read.tick_size > 0 ? *rules_read.tick_size : point;
    input.recent_ranges = venues::true_ranges(bars, 10);
    const double stop = number_of(pure, "stop_loss", 0.0);
    if (stop > 0) input.current_stop = stop;
    input.minimum_stop_distance =
        static_cast<double>(rules_read.stops_level_points.value_or(0)) * point;
    if (auto profit = foundation::read_finite(field(pure, "floating_profit")))
      input.net_profit = *profit;
    const Json signal = journal->adaptive_exit_signal(input);
    return signal.is_object() ? signal : Json(nullptr);
  } catch (const std::exception& e) {
    logger_->debug("Adaptive position exit check skipped: {}",
                   foundation::explain_error(e, "MT5盈利保护"));
    return nullptr;
  }
}

Json PureAIEngine::_finish_lifecycle(const Json& pure, const std::string& fallback_reason) {
  const auto journal = lifecycle();
  const Json active = journal->active();
  if (!active.is_object()) return nullptr;
  Json details = field(pure, "last_closed");
  if (!details.is_object() || details.empty()) details = nullptr;
  if (details.is_object()) {
    const std::string own = identity_of(active, {"broker_position_id"});
    const std::string theirs = identity_of(details, {"position_identifier"});
    if (!own.empty() && !theirs.empty() && own != theirs)
      details = nullptr;  // another position's deal
  }
  std::string reason = text_of(details, "deal_reason");
  if (reason.empty()) reason = text_of(active, "close_requested_reason");
  if (reason.empty()) reason = fallback_reason;
  rules::LifecycleClose close;
  close.reason = reason;
  close.exit_price = details.is_object() && !field(details, "exit_price").is_null()
                         ? field(details, "exit_price")
                         : field(pure, "current_price");
  if (details.is_object()) {
    close.realized_pnl = field(details, "realized_pnl");
    close.fees = number_of(details, "commission", 0.0) + number_of(details, "fee", 0.0);
    close.broker = details;
  }
  return journal->close(close);
}

// ---------------------------------------------------------------- AI4 position review

namespace {

std::optional<double> review_cap_minutes(const std::string& profile) {
  if (profile == "scalp") return 15;
  if (profile == "short") return 30;
  if (profile == "swing") return 60;
  if (profile == "position") return 120;
  return 30;
}

}  // namespace

// One AI4 review of a position: what it was shown and what it decided.
struct PureAIEngine::PositionReview {
  std::shared_ptr<const foundation::Config> s;
  std::optional<venues::MarketSnapshot> market;
  Json summary;
  Json progress;
  std::string side;
  foundation::Decimal entry, mark;
  std::optional<foundation::Decimal> stop, take;
  std::shared_ptr<rules::TradeLifecycleJournal> journal;
  PureAIState current;
  Json input;
  Json result;
  std::string action;
};

void PureAIEngine::_manage_position(const AccountState& account, const Json& pure,
                                    const std::string& origin) {
  PositionReview run;
  run.s = settings();
  run.input = position_review_input(run, pure);
  const Json answer = ai_->request(AI4_PROMPT, run.input, 120, std::string("ai4"));
  run.result = checked_ai4_answer(run, answer);
  escalate_tail_risk(run, pure);
  run.journal->ai4_action_observed(run.result);
  with_state([&](PureAIState& st) {
    st.last_ai["ai4"] = run.result;
    st.last_ai_times["ai4"] = ai_time_now();
  });
  _log("ai4", Json{{"input", run.input}, {"output", run.result}});

  const auto counts = counts_of(pure);
  if (run.action == "MARKET_CLOSE") {
    close_for_ai4(run, account, counts.second, origin);
    return;
  }
  if (run.action == "MOVE_STOP" || run.action == "MOVE_TAKE_PROFIT") {
    move_protection(run, account, pure, counts.first, origin);
  }
  schedule_position_review(run);
}

// The market, the position's progress and the memory AI4 reviews it with.
Json PureAIEngine::position_review_input(PositionReview& run, const Json& pure) {
  const foundation::Config& s = *run.s;
  run.market = live_market(1.0, 120.0);
  const auto& market = run.market;
  const Json context = _context(*market);
  const Json profile = timeframe_profile(s);
  run.summary = venues::summarize_market(*market);
  const Json flow = compact_delta(_safe_delta(*market), profile);
  run.side = foundation::ascii_upper(text_of(pure, "side"));
  run.entry = decimal_or_zero(pure, "entry_price");
  run.mark = decimal_or_zero(pure, "current_price");
  run.stop = protective(pure, "stop_loss");
  run.take = protective(pure, "take_profit");
  run.progress = rules::position_target_progress(run.side, run.entry, run.mark,
                                                 run.take.value_or(foundation::Decimal()), run.stop);
  run.journal = lifecycle();
  run.current = status();
  std::string symbol = market->symbol.empty() ? s.trading_symbol : market->symbol;

  Json input = Json::object();
  input["mt5_market"] = context;
  input["timeframe_profile"] = profile;
  input["external_time_aligned_order_flow"] = flow;
  input["intraday_focus_fallback"] = with_state([&](PureAIState&) { return intraday_fallback_; });
  input["position"] = pure;
  input["position_target_progress"] = run.progress;
  input["micro_shock"] = field(run.summary, "micro_shock");
  input["short_term_pressure"] = field(run.summary, "short_term_pressure");
  input["original_ai2_plan"] = run.current.last_plan;
  input["active_trade_lifecycle"] = run.journal->active();
  input["assistant_preferences"] = _preferences();
  const auto experience =
      foundation::load_effective_experience(data_root(), "mt5", symbol, profile_key(s), "ai4");
  input["imported_ai_experience"] = experience ? experience->to_json() : Json(nullptr);
  input["relevant_shared_knowledge"] = knowledge_excerpts(
      "ai4", "position management structural invalidation target stop reversal profit protection",
      2, 2000);
  return input;
}

// An answer that fails the safety checks holds the protection and reviews soon.
Json PureAIEngine::checked_ai4_answer(const PositionReview& run, const Json& answer) const {
  Json result;
  try {
    result = rules::validate_ai4(answer, run.side, run.entry, run.mark, run.stop, run.take);
  } catch (const std::exception& e) {
    result = answer.is_object() ? answer : Json::object();
    result["action"] = "HOLD";
    result["confidence"] = 0;
    result["next_review_minutes"] = 2;
    result["reason"] =
        std::string("AI4返回的管理动作未通过安全校验，保持原保护并尽快复核：") + e.what();
  }
  return result;
}

// Tail risk: a strong close case overrides a HOLD.
void PureAIEngine::escalate_tail_risk(PositionReview& run, const Json& pure) {
  const Json active = run.journal->active();
  double opened = run.current.position_opened_at ? *run.current.position_opened_at
                                                 : number_of(active, "filled_timestamp", clock_.now());
  rules::TailRiskOptions tail;
  tail.position_age_seconds = std::max(0.0, clock_.now() - opened);
  tail.floating_profit = number_of(pure, "floating_profit", 0.0);
  tail.pressure_state = text_of(field(run.summary, "short_term_pressure"), "state");
  tail.micro_shock = field(run.summary, "micro_shock");
  run.action = foundation::ascii_upper(text_of(run.result, "action"));
  if (run.action.empty()) run.action = "HOLD";
  if (run.action == "HOLD") {
    if (auto override_keys = rules::ai4_tail_risk_escalation(run.result, tail)) {
      for (auto it = override_keys->begin(); it != override_keys->end(); ++it)
        run.result[it.key()] = it.value();
      run.result["deterministic_override"] = true;
      run.action = foundation::ascii_upper(text_of(run.result, "action"));
    }
  }
}

// AI4's close: the pending orders first when it asks, then the safe close.
void PureAIEngine::close_for_ai4(const PositionReview& run, const AccountState& account, long long orders,
                                 const std::string& origin) {
  const Json& result = run.result;
  if (foundation::truthy(field(result, "cancel_pending_before_exit")) && orders > 0) {
    const std::string request_id = run.journal->bridge_request(
        "cancel_pending", Json{{"strategy_origin", origin}, {"reason", field(result, "reason")}});
    const CancelResult cancel = cancel_orders(*this, *bridge_, account, origin);
    run.journal->bridge_ack("cancel_pending", cancel.ack, request_id);
    if (!cancel.succeeded) {
      _log("orders", Json{{"event", "ai4_pending_cancel_failed_before_exit"},
                          {"ack", cancel.ack},
                          {"strategy_origin", origin}});
    }
  }
  std::string reason = text_of(result, "reason");
  if (reason.empty()) reason = "ai4_market_close";
  safe_close(false, reason, origin);
}

// The moved stop or target; an unanswered change counts only when a fresh read shows it.
void PureAIEngine::move_protection(const PositionReview& run, const AccountState& account, const Json& pure,
                                   long long positions, const std::string& origin) {
  const Json& result = run.result;
  const std::string& action = run.action;
  double new_stop = number_of(pure, "stop_loss", 0.0);
  double new_take = number_of(pure, "take_profit", 0.0);
  if (action == "MOVE_STOP") new_stop = number_of(result, "new_stop_price", new_stop);
  if (action == "MOVE_TAKE_PROFIT")
    new_take = number_of(result, "new_take_profit_price", new_take);
  const char* command = positions > 1 ? venues::bridge_command::kTraderModifyAll
                                      : venues::bridge_command::kTraderModify;
  const std::string request_id =
      run.journal->bridge_request("modify_protection", Json{{"action", action},
                                                            {"strategy_origin", origin},
                                                            {"stop_loss", new_stop},
                                                            {"take_profit", new_take}});
  venues::TraderModifyArgs args;
  args.ticket = foundation::whole_or(field(pure, "position_ticket"), 0);
  args.symbol = run.s->trading_symbol;
  args.stop_loss = new_stop;
  args.take_profit = new_take;
  venues::BridgeAck ack;
  try {
    ack = _command_for_origin(command, account, origin, args.arguments());
  } catch (const venues::BridgeTimeoutError&) {
    // The change may have run: read it back rather than send it twice.
    const AccountState fresh = bridge_->read_fresh_state();
    const Json view = _state_for_origin(fresh, origin);
    run.journal->bridge_ack("modify_protection", Json{{"unknown_outcome", true}}, request_id);
    const bool applied = fresh.online &&
                         std::fabs(number_of(view, "stop_loss") - new_stop) < 1e-9 &&
                         std::fabs(number_of(view, "take_profit") - new_take) < 1e-9;
    if (!applied) throw Error("AI4保护价修改回执超时，复核未见修改生效，原保护保持不变");
    ack.success = true;
  }
  if (!ack.raw.empty()) run.journal->bridge_ack("modify_protection", ack.raw, request_id);
  if (!ack.succeeded()) throw Error(_ack_error(ack));
}

// The next review within the profile's cap, sooner as the target nears.
void PureAIEngine::schedule_position_review(const PositionReview& run) {
  const foundation::Config& s = *run.s;
  const int cap = static_cast<int>(
      review_cap_minutes(foundation::trim(s.pure_ai_timeframe_profile)).value_or(30));
  Json requested = field(run.result, "next_review_minutes");
  if (foundation::finite_or(requested, 0.0) == 0.0) requested = 5;
  const int minutes = rules::cap_position_review_minutes(requested, run.progress, cap);
  std::string why = text_of(run.result, "next_review_reason");
  if (why.empty()) why = text_of(run.result, "reason");
  if (why.empty()) why = "根据当前持仓结构安排";
  const double next = clock_.now() + minutes * 60.0;
  with_state([&](PureAIState& st) {
    st.next_analysis_at = next;
    st.mode = mode::POSITION_OPEN;
    st.message = fmt::format("AI4 {}；约{}分钟后复核。调度原因：{}", run.action, minutes, why);
  });
  _save();
}

// ---------------------------------------------------------------- safety lock and recovery

std::pair<bool, std::string> PureAIEngine::_reconcile_safety_lock(const AccountState& account) {
  const PureAIState current = status();
  if (!current.safety_locked) return {false, "未锁定"};
  auto set_if_changed = [&](const std::string& message) {
    const bool changed = with_state([&](PureAIState& st) {
      if (st.mode == mode::SAFETY_LOCK && st.message == message) return false;
      st.mode = mode::SAFETY_LOCK;
      st.message = message;
      return true;
    });
    if (changed) _save();
  };
  if (!account.online) {
    set_if_changed("安全锁定：MT5桥接离线，无法确认仓位与挂单是否已清空");
    return {false, "MT5桥接离线，无法完成安全复核"};
  }
  // The trader-owned view for both instances: the lock guards the whole trader family.
  const Json view = _state_for_origin(account);
  const auto own = counts_of(view);
  const long long total_positions = std::max<long long>(0, account.positions);
  const long long total_orders = std::max<long long>(0, account.orders);
  if (total_positions == own.first && total_orders == own.second && own.first + own.second == 1) {
    if (own.second == 1) {
      _recover_pending_from_mt5(view, false);
    } else {
      const double opened = _mt5_position_time(view);
      with_state([&](PureAIState& st) {
        st.position_opened_at = opened;
        st.pending = nullptr;
        st.mode = mode::POSITION_OPEN;
        st.message = "已从MT5恢复交易员模式持仓管理";
        st.next_analysis_at = 0.0;
      });
    }
    with_state([](PureAIState& st) { st.safety_locked = false; });
    _save();
    logger_->warn("Recovered bridge-identified pure AI trade and cleared stale safety lock");
    return {true, "已恢复交易员模式交易状态"};
  }
  if (total_positions == 0 && total_orders == 0 && own.first == 0 && own.second == 0) {
    const int minutes = _safety_retry_minutes();
    with_state([&](PureAIState& st) {
      st.safety_locked = false;
      st.pending = nullptr;
      st.position_opened_at.reset();
      st.mode = st.enabled ? mode::ANALYZING : mode::IDLE;
      st.next_analysis_at = 0.0;
      st.message =
          st.enabled
              ? fmt::format("{}分钟安全暂停结束，自检确认MT5账户可交易，正在自动重新分析", minutes)
              : "安全自检通过：MT5仓位与挂单均为0";
    });
    logger_->info("Pure AI safety lock auto-cleared after flat-account verification");
    _save();
    return {true, "安全锁定已自动解除"};
  }
  std::vector<std::string> parts;
  if (total_positions) parts.push_back(fmt::format("MT5仍有{}个仓位", total_positions));
  if (total_orders) parts.push_back(fmt::format("MT5仍有{}个挂单", total_orders));
  if (own.first) parts.push_back(fmt::format("其中交易员模式仓位{}个", own.first));
  if (own.second) parts.push_back(fmt::format("其中交易员模式挂单{}个", own.second));
  std::string reason;
  for (const auto& part : parts) reason += (reason.empty() ? "" : "，") + part;
  if (reason.empty()) reason = "账户状态尚未确认";
  set_if_changed("安全锁定未解除：" + reason + "。清空后保持桥接在线，程序会自动复核");
  return {false, reason};
}

void PureAIEngine::_recover_pending_from_mt5(const Json& pure, bool save,
                                             const std::string& origin) {
  const auto s = settings();
  const Json profile = timeframe_profile(*s);
  const PureAIState current = status();
  Json plan = current.last_plan.is_object() ? current.last_plan : Json::object();
  const std::string order_type = text_of(pure, "order_type");
  std::string entry_type = foundation::contains(order_type, "LIMIT")  ? "LIMIT"
                           : foundation::contains(order_type, "STOP") ? "STOP_MARKET"
                                                                      : text_of(plan, "entry_type");
  if (entry_type.empty()) entry_type = "LIMIT";
  std::string side = text_of(pure, "side");
  if (side.empty()) side = text_of(plan, "side");
  double entry = number_of(pure, "order_price", 0.0);
  if (entry <= 0.0) entry = number_of(plan, "entry_price", 0.0);
  if (entry <= 0.0) entry = number_of(plan, "trigger_price", 0.0);
  plan["action"] = side == "LONG" ? "PLAN_LONG" : "PLAN_SHORT";
  plan["side"] = side;
  plan["entry_type"] = entry_type;
  plan["entry_price"] = entry;
  if (entry_type == "STOP_MARKET") plan["trigger_price"] = entry;
  for (auto [view_key, plan_key] :
       {std::pair{"stop_loss", "stop_price"}, std::pair{"take_profit", "take_profit_price"}}) {
    const double from_view = number_of(pure, view_key, 0.0);
    plan[plan_key] = from_view > 0 ? from_view : number_of(plan, plan_key, 0.0);
  }
  if (text_of(plan, "reason").empty()) plan["reason"] = "从MT5桥接恢复现有交易员模式挂单";
  const long long max_pending =
      std::max<long long>(1, foundation::whole_or(field(profile, "max_pending_minutes"), 1));
  long long waiting = foundation::whole_or(field(plan, "expires_minutes"), 0);
  if (waiting == 0) waiting = foundation::whole_or(field(plan, "wait_minutes"), 10);
  waiting = std::clamp<long long>(waiting, 1, max_pending);
  const long long review = std::min<long long>(15, waiting);
  Json guard = nullptr;
  const Json& band = field(plan, "pending_invalidation");
  if (band.is_object() && band.contains("cancel_if_below") && band.contains("cancel_if_above")) {
    try {
      const auto below = rules::read_decimal(band.at("cancel_if_below"));
      const auto above = rules::read_decimal(band.at("cancel_if_above"));
      if (below && above) {
        guard = rules::normalize_pending_guard(plan, (*below + *above) / foundation::Decimal(2),
                                               foundation::Decimal::from_double(entry))
                    .to_json();
      }
    } catch (const std::exception&) {
      guard = nullptr;
    }
  }
  if (!origin.empty()) plan["strategy_origin"] = origin;
  const double now = clock_.now();
  const double submitted =
      number_of(pure, "order_time", 0.0) > 0 ? number_of(pure, "order_time") : now;
  Json record = Json::object();
  record["submitted_at"] = submitted;
  record["expires_at"] = now + waiting * 60.0;
  record["hard_expires_at"] = now + max_pending * 60.0;
  record["next_review_at"] = now + review * 60.0;
  record["ticket"] = field(pure, "order_ticket");
  record["extension_count"] = 0;
  record["plan"] = plan;
  record["pending_guard"] = guard;
  record["recovered_from_mt5"] = true;
  record["hybrid"] = origin == "hybrid";
  with_state([&](PureAIState& st) {
    st.last_plan = plan;
    st.pending = record;
    st.safety_locked = false;
    st.mode = mode::ENTRY_PENDING;
    st.message = fmt::format("已从MT5恢复交易员模式挂单 #{}，继续按原计划管理",
                             text_of(pure, "order_ticket"));
    st.next_analysis_at = now + review * 60.0;
    flat_confirmations_ = 0;
    session_has_analysis_ = true;
  });
  _log("orders", Json{{"event", "pending_recovered_from_mt5"}, {"pure_ai", pure}, {"plan", plan}});
  if (save) _save();
}

// ---------------------------------------------------------------- the loop's failure handling

void PureAIEngine::_pass_failure(const std::exception& error) {
  const std::string explained = foundation::explain_error(error, "交易员模式循环");
  const int failures = with_state([&](PureAIState&) {
    cycle_failure_count_ = std::min(cycle_failure_count_ + 1, 5);
    return cycle_failure_count_;
  });
  const int plan_retry = _plan_validation_retry_seconds(*settings(), explained);
  const Backoff row = backoff_for(error, explained, failures, _safety_retry_minutes(), plan_retry);
  switch (row.level) {
    case Backoff::Level::kInfo:
      logger_->info("{}", row.log_line);
      break;
    case Backoff::Level::kWarn:
      logger_->warn("{}", row.log_line);
      break;
    case Backoff::Level::kError:
      logger_->error("{}", row.log_line);
      break;
  }
  const double next = clock_.now() + row.delay_seconds;
  with_state([&](PureAIState& st) {
    st.mode = row.mode;
    st.message = row.message;
    st.next_analysis_at = next;
  });
  try {
    _save();
  } catch (const std::exception& e) {
    logger_->warn("Pure AI state not saved after a failed pass: {}", e.what());
  }
}

// ---------------------------------------------------------------- the loop's branches

void PureAIEngine::loop_maintenance(const AccountState& account, bool in_session) {
  (void)account;
  const auto s = settings();
  const double now = clock_.now();
  if (!pruned_once_ || now - last_prune_at_ >= 3600.0) {
    pruned_once_ = true;
    last_prune_at_ = now;
    try {
      foundation::prune_files(log_root(), static_cast<int>(s->analysis_retention_days),
                              static_cast<int>(std::min<long long>(s->analysis_max_total_mb, 128)),
                              *logger_, clock_);
    } catch (const std::exception& e) {
      logger_->warn("Pure AI log pruning failed: {}", e.what());
    }
  }
  if (in_session && now - with_state([&](PureAIState&) { return last_knowledge_scan_; }) >= 300.0) {
    _distill_user_knowledge_async();
  }
  const double beijing_hour = std::fmod(std::floor((now + 8 * 3600.0) / 3600.0), 24.0);
  const std::string key = foundation::trading_day_key(now);
  const bool due = with_state([&](PureAIState&) {
    if (beijing_hour < 6 || last_daily_day_ == key) return false;
    last_daily_day_ = key;
    return true;
  });
  if (due) {
    // The previous trading day: the calendar day before the key.
    const auto parsed = foundation::parse_iso_time(key + "T12:00:00+08:00");
    if (parsed) {
      _daily_review_async(foundation::format_time(*parsed - 86400.0, 8 * 3600, "%Y-%m-%d"));
    }
  }
}

PureAIEngine::PassPause PureAIEngine::supervise_pass(const AccountState& account) {
  const auto s = settings();
  double now = clock_.now();
  {
    const PureAIState current = status();
    if (!current.safety_locked || current.next_analysis_at <= now) _reconcile_safety_lock(account);
  }
  const bool in_session = _in_trading_session();
  loop_maintenance(account, in_session);

  // Each instance's own trades: the hybrid executor's are the hybrid sub-view.
  Json view = _state_for_origin(account, scope_mode_ == "hybrid" ? "hybrid" : "");
  const auto counts = counts_of(view);
  // The lifecycle price: the view's, else the account's mid.
  double price = number_of(view, "current_price", 0.0);
  if (price <= 0.0 && account.current_symbol_bid > 0 && account.current_symbol_ask > 0) {
    price = (account.current_symbol_bid + account.current_symbol_ask) / 2.0;
  }
  if (price > 0.0) {
    if (counts.first > 0) {
      // The adaptive exit samples the record again later in this pass: this
      // sample rides along with that write (the loop flushes what is left).
      const double t = clock_.now();
      lifecycle()->sample_unwritten(price, t);
      lifecycle()->observe_price(price, t, false);
    } else {
      lifecycle()->observe_price(price);
    }
  }
  if (counts.first > 0 || counts.second > 0)
    with_state([&](PureAIState&) { flat_confirmations_ = 0; });
  const PureAIState current = status();
  now = clock_.now();

  if (!current.enabled) {
    with_state([&](PureAIState& st) {
      st.mode = counts.first > 0    ? mode::MONITORING_POSITION
                : counts.second > 0 ? mode::MONITORING_ORDER
                                    : mode::IDLE;
      st.message = "智能交易已关闭：仅显示仓位和挂单，不会平仓或撤单";
    });
    _save();
    return PassPause::kNormal;
  }
  if (s->analysis_only) {
    if (!in_session) {
      const double next = _next_session_start();
      with_state([&](PureAIState& st) {
        st.mode = mode::SESSION_WAIT;
        st.message = "只看分析：当前处于时间过滤区间，不调用AI；到交易时段自动恢复分析";
        st.next_analysis_at = next;
      });
    } else if (current.next_analysis_at > now) {
      with_state([&](PureAIState& st) {
        st.mode = mode::ANALYSIS_ONLY;
        st.message = "只看分析：等待下一轮预计决策刷新，不会下单、撤单或平仓";
      });
    } else {
      flat_due_analysis(account, in_session);
    }
    _save();
    return PassPause::kNormal;
  }
  if (current.safety_locked) {
    const int minutes = _safety_retry_minutes();
    with_state([&](PureAIState& st) {
      st.mode = mode::SAFETY_WAIT;
      if (st.next_analysis_at <= now) {
        st.next_analysis_at = now + minutes * 60.0;
        st.message = fmt::format(
            "安全自检仍未通过；不会操作未知或缺少保护的订单，{}"
            "分钟后再次自动自检，智能交易保持开启",
            minutes);
      } else if (st.message.empty()) {
        st.message = fmt::format(
            "安全暂停期间不会开启新交易；{}分钟后自动自检并恢复分析，智能交易保持开启", minutes);
      }
    });
    _save();
    return PassPause::kNormal;
  }
  if (counts.first > 0) return position_branch(account, view);
  if (counts.second > 0) return order_branch(account, view);
  return flat_branch(account, view);
}

PureAIEngine::PassPause PureAIEngine::position_branch(const AccountState& account_in, Json view) {
  const auto s = settings();
  AccountState account = account_in;
  watch_added_layers(*s, account, view);
  auto counts = counts_of(view);
  if (counts.first == 0)
    return PassPause::kNormal;  // ended meanwhile: the flat branch concludes it
  if (counts.second > 0 && !(status().pending.is_object() && multi_enabled(*s))) {
    cancel_orders_left_after_fill(account);
  }
  // A position without broker protection is never touched: lock and wait.
  if (number_of(view, "stop_loss", 0.0) <= 0.0 || number_of(view, "take_profit", 0.0) <= 0.0) {
    lock_unprotected_position();
    return PassPause::kShort;
  }
  note_position_open(view);
  const std::string key = profile_key(*s);
  const Json signal = _adaptive_exit_signal(view, key);
  if (signal.is_object()) {
    follow_exit_signal(*s, account, view, signal, counts.first, key);
    return PassPause::kNone;
  }
  const Json profile = timeframe_profile(*s);
  const double holding = number_of(profile, "max_holding_minutes", 0.0) * 60.0;
  const auto opened = status().position_opened_at;
  if (holding > 0 && opened && clock_.now() - *opened >= holding) {
    safe_close(false);
    return PassPause::kNone;
  }
  review_position_when_due(account, view);
  return PassPause::kNormal;
}

// With layering on, the scalp watch and the pending order may add to the
// position; each step is followed by a fresh read of the account.
void PureAIEngine::watch_added_layers(const foundation::Config& s, AccountState& account, Json& view) {
  const bool multi = multi_enabled(s);
  if (profile_key(s) == "scalp" && multi && status().scalp_trigger.is_object()) {
    // The watch may add a layer to the open position.
    _monitor_scalp_trigger(account);
    account = bridge_->read_state();
    if (!account.online) throw BridgeOfflineError("MT5桥接离线，无法复核持仓");
    view = _state_for_origin(account);
  }
  if (status().pending.is_object() && multi) {
    _monitor_pending(account, view, _in_trading_session());
    account = bridge_->read_state();
    if (!account.online) throw BridgeOfflineError("MT5桥接离线，无法复核持仓");
    view = _state_for_origin(account);
  }
}

void PureAIEngine::cancel_orders_left_after_fill(const AccountState& account) {
  const CancelResult cancel = cancel_orders(*this, *bridge_, account, "");
  if (!cancel.succeeded || cancel.orders > 0) {
    throw Error("入场成交后未能撤销剩余挂单：" +
                (cancel.error.empty() ? std::string("MT5仍报告挂单") : cancel.error));
  }
  with_state([](PureAIState& st) { st.message = "入场已成交，剩余合法同向层继续等待确认"; });
}

void PureAIEngine::lock_unprotected_position() {
  const int minutes = _safety_retry_minutes();
  const double next = clock_.now() + minutes * 60.0;
  with_state([&](PureAIState& st) {
    st.safety_locked = true;
    st.mode = mode::SAFETY_WAIT;
    st.next_analysis_at = next;
    st.message = fmt::format(
        "交易员模式仓位缺少止损或止盈；不会操作用户仓位，安全暂停{}"
        "分钟后自动自检，智能交易保持开启",
        minutes);
  });
  _save();
}

// The broker's open time adopted (and the fill recorded) when it differs by a
// minute or more; the mark sampled into the trade record.
void PureAIEngine::note_position_open(const Json& view) {
  const double broker_open = _mt5_position_time(view);
  const auto stored_open = status().position_opened_at;
  if (!stored_open || std::fabs(*stored_open - broker_open) >= 60.0) {
    with_state([&](PureAIState& st) {
      st.position_opened_at = broker_open;
      st.next_analysis_at = 0.0;
    });
    _record_fill(view);
  }
  double mark = number_of(view, "current_price", 0.0);
  if (mark <= 0.0) mark = number_of(view, "entry_price", 0.0);
  if (mark > 0.0) lifecycle()->observe_price(mark, std::nullopt, false);
}

// The journal's exit signal: a stop moved into profit, else a safe close.
void PureAIEngine::follow_exit_signal(const foundation::Config& s, const AccountState& account, const Json& view,
                                      const Json& signal, long long positions, const std::string& key) {
  std::string action = foundation::ascii_upper(text_of(signal, "action"));
  if (action.empty()) action = "MARKET_CLOSE";
  if (action == "MOVE_STOP") {
    move_stop_into_profit(s, account, view, signal, positions, key);
    return;
  }
  _log("orders", Json{{"event", "adaptive_rule_exit"}, {"signal", signal}});
  lifecycle()->exit_signal_observed(signal);
  std::string reason = text_of(signal, "reason");
  if (reason.empty()) reason = "adaptive_rule_exit";
  safe_close(false, reason);
}

void PureAIEngine::move_stop_into_profit(const foundation::Config& s, const AccountState& account, const Json& view,
                                         const Json& signal, long long positions, const std::string& key) {
  const double new_stop = number_of(signal, "new_stop_price", 0.0);
  venues::TraderModifyArgs args;
  args.ticket = foundation::whole_or(field(view, "position_ticket"), 0);
  args.symbol = s.trading_symbol;
  args.stop_loss = new_stop;
  args.take_profit = number_of(view, "take_profit", 0.0);
  const char* command = positions > 1 ? venues::bridge_command::kTraderModifyAll
                                      : venues::bridge_command::kTraderModify;
  venues::BridgeAck ack;
  try {
    ack = _command(command, account, args.arguments());
  } catch (const venues::BridgeTimeoutError&) {
    const AccountState fresh = bridge_->read_fresh_state();
    const bool applied =
        fresh.online &&
        std::fabs(number_of(_state_for_origin(fresh), "stop_loss") - new_stop) < 1e-9;
    if (!applied)
      throw Error("自适应盈利保护止损修改失败，原保护保持不变：回执超时且复核未见修改");
    ack.success = true;
    ack.raw = Json{{"unknown_outcome", true}, {"confirmed_by_fresh_read", true}};
  }
  if (!ack.succeeded())
    throw Error("自适应盈利保护止损修改失败，原保护保持不变：" + _ack_error(ack));
  lifecycle()->profit_lock_applied(new_stop, number_of(signal, "progress_pct", 0.0));
  _log("orders",
       Json{{"event", "adaptive_profit_stop_moved"}, {"signal", signal}, {"ack", ack.raw}});
  with_state([&](PureAIState& st) {
    st.message = fmt::format("已按{}持仓进度将止损移入盈利区 {}，原止盈保持不变",
                             profile_name(key), text_of(signal, "new_stop_price"));
  });
  _save();
}

// The review brought forward as the target nears; AI4 runs when it is due and
// the session is open.
void PureAIEngine::review_position_when_due(const AccountState& account, const Json& view) {
  const Json progress = rules::position_target_progress(
      foundation::ascii_upper(text_of(view, "side")), decimal_or_zero(view, "entry_price"),
      decimal_or_zero(view, "current_price"), decimal_or_zero(view, "take_profit"),
      protective(view, "stop_loss"));
  with_state([&](PureAIState& st) {
    st.next_analysis_at =
        rules::expedite_position_review_at(st.next_analysis_at, progress, clock_.now());
  });
  if (status().next_analysis_at > clock_.now()) return;
  if (_in_trading_session()) {
    _manage_position(account, view);
    return;
  }
  const double next = _next_session_start();
  with_state([&](PureAIState& st) {
    st.mode = mode::SESSION_WAIT;
    st.next_analysis_at = next;
    st.message = "时间过滤期间仅保留止损、止盈和确定性保护，AI4将在交易时段恢复";
  });
  _save();
}

PureAIEngine::PassPause PureAIEngine::order_branch(const AccountState& account, const Json& view) {
  if (!_in_trading_session()) {
    const CancelResult cancel = cancel_orders(*this, *bridge_, account, "");
    if (!cancel.succeeded || cancel.orders > 0) {
      throw Error("时间过滤开始，但未成交挂单撤销失败：" +
                  (cancel.error.empty() ? std::string("MT5仍报告挂单") : cancel.error));
    }
    if (cancel.positions > 0) return PassPause::kNone;  // it filled: the position branch takes over
    const double next = _next_session_start();
    with_state([&](PureAIState& st) {
      st.pending = nullptr;
      st.price_alert = nullptr;
      st.mode = mode::SESSION_WAIT;
      st.next_analysis_at = next;
      st.message = "时间过滤开始，未成交挂单已确认撤销；智能交易保持开启，届时自动恢复分析";
    });
    _save();
    return PassPause::kNormal;
  }
  if (!status().pending.is_object()) {
    _recover_pending_from_mt5(view);
    return PassPause::kNormal;
  }
  _monitor_pending(account, view, true);
  return PassPause::kNormal;
}

PureAIEngine::PassPause PureAIEngine::flat_branch(const AccountState& account, const Json& view) {
  const double now = clock_.now();
  PureAIState current = status();
  if (!_in_trading_session()) {
    if (current.scalp_trigger.is_object()) {
      _log("orders", Json{{"event", rules::events::SCALP_CONFIRMATION_ENDED},
                          {"reason", "trading_session_filter_started"},
                          {"watch", current.scalp_trigger}});
      with_state([](PureAIState& st) { st.scalp_trigger = nullptr; });
      _save();
    }
    const double next = _next_session_start();
    const bool settled =
        current.mode == mode::SESSION_WAIT && std::fabs(current.next_analysis_at - next) <= 60.0;
    if (!settled) {
      with_state([&](PureAIState& st) {
        st.mode = mode::SESSION_WAIT;
        st.message = "当前处于设置的休市/时间过滤区间，交易员模式不会下单";
        st.next_analysis_at = next;
      });
      _save();
    }
    return PassPause::kNormal;
  }
  if (current.scalp_trigger.is_object()) {
    _monitor_scalp_trigger(account);
    if (status().scalp_trigger.is_object()) return PassPause::kNormal;
    current = status();  // the watch ended (or entered): go on from what it left
  }
  if (current.price_alert.is_object() && _price_alert_reached(account)) {
    const std::string level = text_of(current.price_alert, "price");
    with_state([&](PureAIState& st) {
      st.price_alert = nullptr;
      st.next_analysis_at = 0.0;
      st.mode = mode::ANALYZING;
      st.message = "价格到达提醒线 " + level + "，立即重新分析原观察逻辑";
    });
    _save();
  }
  const bool has_pending = current.pending.is_object();
  const double sync_until = with_state([&](PureAIState&) { return execution_sync_until_; });
  if (has_pending && now < sync_until) {
    with_state([](PureAIState& st) {
      st.mode = mode::ENTRY_SYNC;
      st.message = "下单已确认，正在等待MT5桥接同步挂单状态";
    });
    return PassPause::kNormal;
  }
  if (has_pending || current.position_opened_at) {
    const int flat = with_state([&](PureAIState&) { return ++flat_confirmations_; });
    if (flat < 5) return PassPause::kNormal;
    if (!current.position_opened_at) {
      // An order that filled and closed between two passes left its deal in
      // last_closed: then the trade is finished with its fill and result.
      const Json closed = field(view, "last_closed");
      const std::string ticket = text_of(current.pending, "ticket");
      const bool own_deal =
          closed.is_object() && !closed.empty() && !ticket.empty() && ticket != "0" &&
          foundation::to_trimmed_text(field(closed, "position_identifier")) == ticket;
      if (own_deal) {
        Json filled_view = view;
        filled_view["position_identifier"] = field(closed, "position_identifier");
        filled_view["entry_price"] = field(field(current.pending, "plan"), "entry_price");
        filled_view["side"] = field(field(current.pending, "plan"), "side");
        filled_view["position_time"] = nullptr;
        _record_fill(filled_view);
        const Json finished = _finish_lifecycle(view, "broker_side_exit");
        with_state([this](PureAIState& st) {
          st.pending = nullptr;
          st.next_analysis_at = 0.0;
          flat_confirmations_ = 0;
        });
        _log("orders", Json{{"event", "position_finished"}, {"lifecycle", finished}});
        _save();
        _review_async();
      } else {
        lifecycle()->close(rules::LifecycleClose{"pending_disappeared_unfilled"});
        with_state([this](PureAIState& st) {
          st.pending = nullptr;
          st.next_analysis_at = 0.0;
          flat_confirmations_ = 0;
        });
        _log("orders", Json{{"event", "pending_no_longer_present"}, {"pending", current.pending}});
        _save();
      }
    } else {
      with_state([this](PureAIState& st) {
        st.position_opened_at.reset();
        st.pending = nullptr;
        st.next_analysis_at = 0.0;
        flat_confirmations_ = 0;
      });
      const Json finished = _finish_lifecycle(view, "broker_side_exit");
      _log("orders", Json{{"event", "position_finished"}, {"lifecycle", finished}});
      _save();
      _review_async();
    }
  }
  if (status().next_analysis_at <= clock_.now()) flat_due_analysis(account, true);
  _save();
  return PassPause::kNormal;
}

}  // namespace qv::pure_ai
