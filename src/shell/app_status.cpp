#include "shell/app.h"

#include <system_error>

#include <fmt/format.h>

#include "foundation/error_details.h"
#include "foundation/text.h"
#include "hybrid/hybrid_frequency.h"
#include "operator/chart.h"
#include "shell/app_files.h"
#include "shell/app_parts.h"
#include "shell/exchange_adapters.h"

namespace qv::shell {

namespace fs = std::filesystem;
using foundation::explain_error;
using foundation::field;
using namespace app_parts;

// ---- Status refresh ----

void App::show_pass(const PassView& view) {
  smart_indicator_->set_enabled(view.smart_on);
  // The button of a control under way reads what it does until its result.
  if (!working(smart_trade_button_)) sync_smart_trade_button(view.smart_on);
  for (const auto& [key, value] : view.vars) {
    // A control under way keeps its line until its result replaces it.
    if (key == "message" && (pass_keeps_message_ || !controls_idle())) continue;
    set_var(key, value);
  }
  set_expected_layout(view.card.martingale_layout);
  const QString direction_css = q(fmt::format("color: {}; font-size: 16pt; font-weight: bold;", view.card.direction_colour));
  writes_.style(expected_direction_label_, direction_css);
  const QString forecast_css = q(fmt::format("color: {}; font-size: 10pt; font-weight: bold;", view.card.forecast_colour));
  writes_.style(expected_forecast_label_, forecast_css);
  if (view.dry_line) writes_.text(dry_label_, q(*view.dry_line));
}

Json App::bridge_account() const {
  std::lock_guard lock(background_mutex_);
  return bridge_account_;
}

void App::schedule_controller_refresh(bool read_bridge) {
  if (closing_ || controller_refresh_busy_.exchange(true)) return;
  ModeRouter* router = router_.get();
  AccountReader* bridge = bridge_;
  start_worker("controller-background-refresh", [this, router, bridge, read_bridge] {
    refresh_router_keeping_failure(*router, "后台状态刷新", "Controller background refresh failed");
    if (read_bridge) {
      Json account;
      try {
        account = bridge->read_state().to_json();
      } catch (const std::exception&) {
        account = Json();  // unreadable: the pass shows the bridge offline
      }
      std::lock_guard lock(background_mutex_);
      bridge_account_ = std::move(account);
    }
    controller_refresh_busy_ = false;
  });
}

// A step that moves the ladder on (a safe exit that closed it, a plan laid)
// read the venue before it acted: the account is read again and the panels
// are drawn at once, so they never contradict the reason line.
void App::schedule_exchange_martingale_refresh() {
  if (closing_ || exchange_martingale_refresh_busy_.exchange(true)) return;
  ModeRouter* router = router_.get();
  ExchangeMartingaleModeEngine* ladder = wired_.martingale_exchange;
  start_worker("exchange-martingale-refresh", [this, router, ladder] {
    const std::string before = foundation::to_trimmed_text(field(ladder->state(), "mode"));
    refresh_router_keeping_failure(*router, "交易所马丁后台刷新", "Exchange martingale refresh failed");
    const std::string after = foundation::to_trimmed_text(field(ladder->state(), "mode"));
    if (after != before) {
      try {
        ladder->refresh_account();
      } catch (const std::exception& error) {
        logger_->warn("Exchange martingale account not read again: {}", error.what());
      }
    }
    exchange_martingale_refresh_busy_ = false;
    if (after != before) safe_after(0, [this] { pass_now(); });
  });
}

void App::refresh_router_keeping_failure(ModeRouter& router, const char* what, const char* log_text) {
  try {
    router.refresh();
    std::lock_guard lock(background_mutex_);
    background_error_.reset();
  } catch (const std::exception& error) {
    const std::string text = explain_error(error, what);
    logger_->error("{}: {}", log_text, text);
    std::lock_guard lock(background_mutex_);
    background_error_ = text;
  }
}

foundation::CurveStore* App::select_mt5_curve(const char* mode, const Json& account) {
  const auto cfg = config_->snapshot();
  const std::string profile =
      std::string_view(mode) == "hybrid" ? hybrid::normalize_hybrid_frequency(Json(cfg->hybrid_trade_frequency)) : "";
  return curves_->select_mt5(mode, account, cfg->trading_symbol, cfg->demo_curve_enabled, profile);
}

static std::string mt5_curve_status(const foundation::Config& cfg, const char* mode, const foundation::CurveStore& store) {
  std::string login = store.account_identity();
  if (const auto bar = login.find('|'); bar != std::string::npos) login = login.substr(bar + 1);
  if (store.demo_mode() || login.empty()) return operator_views::curve_mode_name(mode) + "曲线 · " + cfg.trading_symbol;
  return operator_views::curve_mode_name(mode) + "独立曲线 · " + cfg.trading_symbol + " · " + login;
}

void App::mt5_curve_step(const char* mode, const Json& account, const std::string& currency, bool martingale) {
  const auto cfg = config_->snapshot();
  if (foundation::CurveStore* selected = select_mt5_curve(mode, account)) mt5_curves_ = selected;
  if (cfg->demo_curve_enabled) mt5_curves_ = &curves_->startup();
  show_curve_store(*mt5_curves_, mt5_curve_status(*cfg, mode, *mt5_curves_));
  if (now() - last_curve_refresh_ < static_cast<double>(cfg->curve_refresh_seconds)) return;
  foundation::CurveStore& store = curves_->shown();
  bool changed = account.is_object() && store.append_account(account);
  changed = store.refresh(curve_range_) || changed;
  if (changed || !curve_chart_->has_points()) draw_curve();
  if (changed) {
    curves_->compact_if_large(store);
    curve_changed();
  }
  set_var("day_pnl", money_text(store.range_pnl(curve_range_)) + " " + currency);
  set_var("max_gap", money_text(store.max_gap(curve_range_)) + " " + currency);
  if (martingale) {
    const auto points = store.selected(curve_range_);
    std::string status;
    if (!points.empty()) {
      status = fmt::format("数据点 {} · 最后更新 {} · 本机账户记录", points.size(),
                           foundation::format_local_time(points.back().time, "%Y-%m-%d %H:%M:%S"));
    } else if (account.is_object() && foundation::is_json_true(field(account, "online"))) {
      status = "桥接在线，正在建立首个曲线数据点";
    } else {
      status = "等待桥接上线后记录 Balance / Equity";
    }
    set_curve_status(status);
  }
  last_curve_refresh_ = now();
}

void App::hybrid_curve_step(const Json& account, const std::string& currency_in) {
  const auto cfg = config_->snapshot();
  foundation::CurveStore* store = select_mt5_curve("hybrid", account);
  if (store) {
    hybrid_curves_ = store;
    hybrid_curve_key_ = store->account_identity();
  }
  if (!store && cfg->demo_curve_enabled) store = mt5_curves_ ? mt5_curves_ : &curves_->startup();
  if (!store && hybrid_curves_) {
    // A remembered store of another account is not shown for this one.
    const std::string identity = account.is_object()
                                     ? foundation::curve_account_identity(foundation::to_trimmed_text(field(account, "server")),
                                                                          foundation::to_trimmed_text(field(account, "login")))
                                     : "";
    if (identity.empty() || hybrid_curve_key_.empty() || identity == hybrid_curve_key_) store = hybrid_curves_;
  }
  if (!store) {
    set_var("max_gap", "等待MT5账户曲线");
    set_curve_status("混合模式账户曲线等待MT5账户身份同步");
    return;
  }
  const bool made_current = curves_->show(*store);
  if (made_current) draw_curve();
  const bool due = made_current || store->path().string() != hybrid_curve_refresh_path_ ||
                   now() - hybrid_curve_refresh_at_ >= std::max<double>(1, static_cast<double>(cfg->curve_refresh_seconds));
  if (!due) return;
  const bool online = account.is_object() && foundation::is_json_true(field(account, "online"));
  bool changed = online && store->append_account(account);
  changed = store->refresh(curve_range_) || changed;
  if (changed || !curve_chart_->has_points()) draw_curve();
  if (changed) {
    curves_->compact_if_large(*store);
    curve_changed();
  }
  hybrid_curve_refresh_at_ = now();
  hybrid_curve_refresh_path_ = store->path().string();
  std::string currency = currency_in.empty() ? cfg->account_currency : currency_in;
  if (currency.empty()) currency = "-";
  set_var("max_gap", money_text(store->max_gap(curve_range_)) + " " + currency + "（账户）");
  const auto points = store->selected(curve_range_);
  if (!points.empty()) {
    std::string login = foundation::to_trimmed_text(field(account, "login"));
    if (login.empty()) login = "已保存账户";
    bool unattributed = false;
    for (const auto& point : points) {
      unattributed = unattributed || point.attribution_status.empty() || point.attribution_status == "unattributed";
    }
    set_curve_status(fmt::format("混合模式账户曲线 · {} · {} · 数据点 {} · Balance/Equity为MT5账户数据；{}", cfg->trading_symbol,
                                 login, points.size(),
                                 unattributed ? "当前变化来源未归因（MT5尚未提供成交/入金/费用流水）；不等同于混合策略收益"
                                              : "余额变化已按MT5流水归因"));
  } else if (online) {
    set_curve_status("混合模式账户曲线正在建立首个MT5 Balance / Equity数据点");
  } else {
    set_curve_status("混合模式账户曲线已保留本机历史；等待MT5桥接上线");
  }
}

void App::exchange_trader_curve_step(const Json& state) {
  const std::string id = foundation::to_trimmed_text(field(state, "account_id"));
  if (id.empty()) return;
  const auto cfg = config_->snapshot();
  std::string symbol = foundation::to_trimmed_text(field(state, "symbol"));
  if (symbol.empty()) symbol = cfg->pure_ai_exchange_symbol;
  std::string currency = foundation::ascii_upper(foundation::to_trimmed_text(field(state, "settlement_currency")));
  if (currency.empty()) currency = "USDT";
  foundation::CurveStore& store = curves_->exchange_trader(id, symbol, currency);
  show_curve_store(store, "交易所独立曲线 · " + id.substr(0, 8) + " · " + currency + " · " + symbol);
  const Json& cached = field(state, "cached_balance");
  const auto balance = foundation::read_finite(field(cached, "balance"));
  const auto equity = foundation::read_finite(field(cached, "equity"));
  std::string sample_currency = foundation::ascii_upper(foundation::to_trimmed_text(field(cached, "currency")));
  if (sample_currency.empty()) sample_currency = currency;
  bool changed = balance && store.append_values(*balance, equity.value_or(*balance), id, sample_currency);
  changed = store.refresh(curve_range_) || changed;
  draw_curve();
  if (changed) {
    curves_->compact_if_large(store);
    curve_changed();
  }
  set_var("day_pnl", money_text(store.range_pnl(curve_range_)) + " " + currency);
  set_var("max_gap", money_text(store.max_gap(curve_range_)) + " " + currency);
}

void App::exchange_martingale_curve_step(const Json& account) {
  const auto cfg = config_->snapshot();
  std::string id = foundation::trim(cfg->martingale_exchange_account_id);
  if (id.empty()) id = "martingale";
  std::string symbol = foundation::trim(cfg->martingale_exchange_symbol);
  if (symbol.empty()) symbol = "unknown";
  std::string currency = foundation::ascii_upper(foundation::to_trimmed_text(field(account, "currency")));
  if (currency.empty()) currency = "USDT";
  foundation::CurveStore& store = curves_->exchange_martingale(id, symbol);
  curves_->show(store);
  const auto balance = foundation::read_finite(field(account, "balance"));
  const auto equity = foundation::read_finite(field(account, "equity"));
  bool changed = balance && store.append_values(*balance, equity.value_or(*balance), id, currency);
  changed = store.refresh(curve_range_) || changed;
  draw_curve();
  if (changed) {
    curves_->compact_if_large(store);
    curve_changed();
  }
  set_curve_status("马丁交易所独立曲线 · " + id.substr(0, 8) + " · " + currency + " · " + symbol);
  set_var("day_pnl", money_text(store.range_pnl(curve_range_)) + " " + currency);
  set_var("max_gap", money_text(store.max_gap(curve_range_)) + " " + currency);
}

void App::refresh_pass() {
  if (closing_) return;
  operator_ui::PassWrites::Scope writes(writes_);  // each label drawn once, with the pass's last text
  bool fast = true;  // a failed pass re-arms like the MT5 martingale pass
  try {
    const auto cfg = config_->snapshot();
    const std::string mode = router_->active_mode();
    const ActiveEngine kind = router_->controller();
    const bool trader = mode == kModeTrader;
    set_var("profile", trader ? trader_profile_text(*cfg) : "");
    if (auto it = status_field_widgets_.find("profile"); it != status_field_widgets_.end()) {
      it->second.first->setVisible(trader);
      it->second.second->setVisible(trader);
    }
    Json state;
    if (kind == ActiveEngine::martingale_exchange) {
      state = router_->state();  // taken before the step starts
      if (!pass_keeps_message_) schedule_exchange_martingale_refresh();
    } else {
      // The trader and hybrid passes show the bridge's own account.
      if (!pass_keeps_message_) {
        schedule_controller_refresh((trader && kind != ActiveEngine::exchange) || mode == kModeHybrid);
      }
      state = router_->state();
    }
    {
      std::lock_guard lock(background_mutex_);
      if (background_error_ && state.is_object()) state["message"] = *background_error_;
    }
    last_state_ = state.is_object() ? state : Json::object();
    PassInput in{cfg.get(), now(), state, Json()};
    PassView view;
    fast = false;
    auto online_currency = [](const Json& account) {
      return foundation::is_json_true(field(account, "online")) ? foundation::to_trimmed_text(field(account, "currency"))
                                                                 : std::string();
    };
    if (trader && kind == ActiveEngine::exchange) {
      in.state = exchange_trader_panel_state(std::move(in.state));
      view = exchange_trader_pass(in);
      show_pass(view);
      exchange_trader_curve_step(state);
    } else if (trader) {
      const Json& own = field(state, "last_account");
      in.bridge_account = bridge_account();
      view = mt5_trader_pass(in);
      show_pass(view);
      const Json& account = own.is_object() && !own.empty() ? own : in.bridge_account;
      mt5_curve_step("pure_mt5", account, online_currency(account), false);
    } else if (mode == kModeHybrid) {
      in.bridge_account = bridge_account();
      view = hybrid_pass(in);
      show_pass(view);
      const Json& own = field(state, "last_account");
      const Json& account = own.is_object() && !own.empty() ? own : in.bridge_account;
      hybrid_curve_step(account, online_currency(account));
    } else if (kind == ActiveEngine::martingale_exchange) {
      view = exchange_martingale_pass(in);
      show_pass(view);
      exchange_martingale_curve_step(field(state, "account"));
    } else {
      fast = true;
      view = mt5_martingale_pass(in);
      const Json& account = field(state, "account");
      show_pass(view);
      mt5_curve_step("martingale", account, online_currency(account), true);
      if (!foundation::truthy(field(state, "mt5_open")) && now() - last_curve_compact_ >= 3600) {
        if (curves_->shown().compact(static_cast<std::size_t>(std::max<long long>(0, cfg->curve_max_raw_points)),
                                     static_cast<int>(cfg->curve_retention_days))) {
          curve_changed();
        }
        last_curve_compact_ = now();
      }
      maybe_run_ai3(state);
    }
    show_ai_views();
  } catch (const std::exception& error) {
    fast = true;
    logger_->error("UI refresh failed: {}", error.what());
    if (!closing_) set_message(fmt::format("刷新异常：{}", error.what()));
  }
  std::string router_mode;
  try {
    router_mode = foundation::to_trimmed_text(field(router_->state(), "mode"));
  } catch (const std::exception&) {
  }
  arm_refresh(rearm_delay_ms(fast, router_mode, *config_->snapshot()));
}

void App::arm_refresh(int delay_ms) {
  last_rearm_ms_ = delay_ms;
  const int generation = ++refresh_generation_;
  safe_after(delay_ms, [this, generation] {
    if (generation == refresh_generation_) refresh_pass();
  });
}

// A drawing of what the engines hold now: the control's own text on the
// message line stays, and the background step waits for the armed pass.
void App::pass_now() {
  if (closing_) return;
  pass_keeps_message_ = true;
  refresh_pass();  // its own re-arm drops the pass armed before
  pass_keeps_message_ = false;
}

// ---- AI3 daily review ----

void App::maybe_run_ai3(const Json& state) {
  DailyReviewer* reviewer = engines_->daily_reviewer(false);
  if (!reviewer) return;
  Ai3Inputs in;
  in.active_mode = router_->active_mode();
  in.smart_enabled = foundation::is_json_true(field(state, "smart_enabled"));
  in.analysis_busy = foundation::truthy(field(state, "analysis_busy"));
  in.analysis_completed_at = foundation::finite_or(field(state, "analysis_completed_at"), 0);
  in.next_analysis_at = foundation::finite_or(field(state, "next_analysis_at"), 0);
  in.now = now();
  const auto day = ai3_review_day(in);
  if (!day) return;
  const std::string key = reviewer->daily_dir().string() + "|" + *day;
  if (key == last_ai3_day_ || ai3_daily_busy_) return;
  if (now() < next_ai3_daily_retry_at_) return;
  const Json summary = curve_summary(curves_->shown());
  ai3_daily_busy_ = true;
  start_worker("ai3-daily-review", [this, day = *day, summary, key, reviewer] { run_ai3_daily(day, summary, key, reviewer); });
}

void App::run_ai3_daily(const std::string& day, const Json& summary, const std::string& key, DailyReviewer* reviewer) {
  // Results go to the event loop, which alone writes the trigger's fields.
  auto finish = [this](std::function<void()> apply) {
    if (!safe_after(0, [this, apply] {
          apply();
          ai3_daily_busy_ = false;
        })) {
      ai3_daily_busy_ = false;
    }
  };
  try {
    auto allowed = [this, reviewer, key] {
      try {
        const auto in_session = reviewer->in_trading_session();
        if (in_session && !*in_session) {
          // Out of session one attempt per day and run.
          safe_after(0, [this, key] { last_ai3_day_ = key; });
          return reviewer->claim_filter_review().value_or(false);
        }
        return reviewer->claim_filter_review().value_or(true);
      } catch (const std::exception&) {
        return false;
      }
    };
    const auto path = reviewer->run(day, summary, allowed);
    std::error_code error;
    if (path && fs::exists(*path, error)) {
      finish([this, key] {
        last_ai3_day_ = key;
        next_ai3_daily_retry_at_ = 0;
      });
    } else {
      logger_->warn("AI3 daily review not generated for {}; retrying after 10 minutes", day);
      const double retry = now() + 600;
      finish([this, retry] { next_ai3_daily_retry_at_ = retry; });
    }
  } catch (const std::exception& error) {
    logger_->warn("AI3 daily review failed for {}; retrying after 10 minutes: {}", day, error.what());
    const double retry = now() + 600;
    finish([this, retry] { next_ai3_daily_retry_at_ = retry; });
  }
}

}  // namespace qv::shell
