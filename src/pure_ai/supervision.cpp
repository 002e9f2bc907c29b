// Supervision of the trader's own trades: the loop's back-off table, the
// readers and the cancel the supervision's parts share, and the waiting entry
// order. The fill, the entry counter, the trade record's finish and the open
// position's reviews are in supervision_position.cpp; the safety lock and the
// loop's branches in supervision_loop.cpp.
//
// Every cancel or change sent to the bridge whose acknowledgement never came
// is read back from a fresh bridge state before anything is resent or given up:
// the command may still have run. Only the origin's own view is ever acted on.
#include "pure_ai/supervision.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "foundation/ai_client.h"
#include "foundation/clock.h"
#include "foundation/error_details.h"
#include "foundation/knowledge_base.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "pure_ai/context.h"
#include "pure_ai/engine.h"
#include "pure_ai/pricing.h"
#include "pure_ai/profiles.h"
#include "pure_ai/prompts.h"
#include "pure_ai/supervision_parts.h"
#include "rules/lifecycle_record.h"
#include "rules/models.h"
#include "rules/pending_guard.h"
#include "rules/trade_lifecycle.h"
#include "venues/mt5_bridge.h"

namespace qv::pure_ai {
using foundation::Error;
using foundation::field;
using venues::AccountState;
using namespace supervision_parts;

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

std::optional<foundation::Decimal> decimal_of(const Json& object, const char* key) {
  return rules::read_decimal(field(object, key));
}

double round_to(double value, int digits) {
  const double scale = std::pow(10.0, digits);
  return std::round(value * scale) / scale;
}

}  // namespace

namespace supervision_parts {

std::string text_of(const Json& object, const char* key) {
  return foundation::to_text(field(object, key));
}

double number_of(const Json& object, const char* key, double fallback) {
  return foundation::finite_or(field(object, key), fallback);
}

std::pair<long long, long long> counts_of(const Json& view) {
  return {std::max<long long>(0, foundation::whole_or(field(view, "positions"), 0)),
          std::max<long long>(0, foundation::whole_or(field(view, "orders"), 0))};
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

}  // namespace supervision_parts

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

namespace supervision_parts {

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

}  // namespace supervision_parts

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

}  // namespace qv::pure_ai
