#include "shell/app_remote.h"

#include <cmath>

#include "foundation/atomic_file.h"
#include "foundation/errors.h"
#include "foundation/values.h"
#include "hybrid/hybrid_mode.h"
#include "operator/png_chart.h"
#include "operator/status_text.h"
#include "operator/telegram_status.h"

namespace qv::shell {

namespace fs = std::filesystem;
using foundation::field;
using foundation::finite_or;
using foundation::is_json_true;
using foundation::to_trimmed_text;
namespace ui = operator_ui;

namespace {

Json as_map(const Json& value) { return value.is_object() ? value : Json::object(); }


long long count(const Json& value) { return std::max(0LL, foundation::whole_or(value, 0)); }

std::string forecast_of(const Json& ai1) {
  if (!ai1.is_object() || ai1.empty()) return {};
  return day_forecast_text(ai1).first;
}

std::optional<double> until(const Json& at, double now) {
  const auto value = foundation::read_finite(at);
  if (!value || *value <= 0) return std::nullopt;
  return std::max(0.0, *value - now);
}

ui::TelegramAccount account_of(const Json& account) {
  ui::TelegramAccount out;
  out.online = is_json_true(field(account, "online"));
  out.floating_profit = finite_or(field(account, "floating_profit"), 0);
  out.currency = to_trimmed_text(field(account, "currency"));
  return out;
}

std::optional<Json> read_bridge(const RemoteInputs& in) {
  if (!in.bridge) return std::nullopt;
  try {
    return in.bridge();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The hybrid engine's last output of a role: the cycle's own first, else the
// engine's last of that role.
Json hybrid_output(const Json& state, const Json& result, int role) {
  const std::string key = "ai" + std::to_string(role);
  if (field(result, key).is_object()) return field(result, key);
  const Json& last = field(field(state, "last_ai"), key);
  if (last.is_object()) return last;
  const Json& flat = field(state, "last_" + key);
  return flat.is_object() ? flat : Json::object();
}

std::string hybrid_text(const std::string& action, const RemoteInputs& in) {
  const Json& state = in.state;
  const Json result = as_map(field(state, "last_result"));
  if (action == "analysis") {
    std::vector<Json> ai;
    for (int role = 1; role <= 4; ++role) ai.push_back(hybrid_output(state, result, role));
    return ui::hybrid_analysis_text(ai);
  }
  ui::HybridTelegramStatus s;
  s.enabled = is_json_true(field(state, "enabled"));
  if (const auto account = read_bridge(in); account && account->is_object()) {
    s.account = account_of(*account);
    const Json& ladder = field(*account, "martingale_ai");
    const Json& trader = field(field(*account, "pure_ai"), "hybrid");
    s.positions = count(field(ladder, "hybrid_long_positions")) + count(field(ladder, "hybrid_short_positions")) +
                  count(field(trader, "positions"));
    s.orders = count(field(ladder, "hybrid_long_orders")) + count(field(ladder, "hybrid_short_orders")) +
               count(field(trader, "orders"));
  }
  s.result = result;
  const Json& runtime = field(state, "runtime");
  s.runtime_regime = to_trimmed_text(field(runtime, "regime"));
  s.runtime_execution = to_trimmed_text(field(runtime, "execution"));
  const Json ai1 = hybrid_output(state, result, 1);
  // The cycle's own display, else the one the latest AI1 answer and classifier give.
  s.display = field(result, "display").is_object()
                  ? field(result, "display")
                  : hybrid::hybrid_display_state(ai1, field(result, "classifier"), s.runtime_regime).to_json();
  s.has_ai1 = !ai1.empty();
  s.forecast = forecast_of(ai1);
  s.next_seconds = until(field(state, "next_analysis_at"), in.now);
  s.mode = to_trimmed_text(field(state, "mode"));
  s.message = to_trimmed_text(field(state, "message"));
  return ui::hybrid_status_text(s);
}

std::string exchange_trader_text(const std::string& action, const RemoteInputs& in) {
  const Json& state = in.state;
  const std::string account_id = to_trimmed_text(field(state, "account_id"));
  std::string symbol = to_trimmed_text(field(state, "symbol"));
  if (symbol.empty()) symbol = to_trimmed_text(field(state, "exchange_symbol"));
  const Json last_ai = as_map(field(state, "last_ai"));
  if (action == "analysis") return ui::exchange_trader_analysis_text(account_id, symbol, last_ai);
  ui::ExchangeTraderTelegramStatus s;
  s.account_id = account_id;
  s.symbol = symbol;
  const Json& balance = field(state, "cached_balance");
  s.currency = to_trimmed_text(field(balance, "currency"));
  if (s.currency.empty()) s.currency = to_trimmed_text(field(state, "settlement_currency"));
  if (s.currency.empty()) s.currency = "-";
  s.enabled = is_json_true(field(state, "enabled"));
  s.has_client = is_json_true(field(state, "has_client"));
  const Json& positions = field(state, "cached_positions");
  const Json& orders = field(state, "cached_orders");
  s.positions = positions.is_array() ? static_cast<long long>(positions.size()) : 0;
  s.orders = orders.is_array() ? static_cast<long long>(orders.size()) : 0;
  s.balance = foundation::read_finite(field(balance, "balance"));
  s.unrealized = finite_or(field(balance, "unrealized"), 0);
  s.forecast = forecast_of(as_map(field(last_ai, "ai1")));
  s.next_seconds = until(field(state, "next_analysis_at"), in.now);
  s.mode = to_trimmed_text(field(state, "mode"));
  s.message = to_trimmed_text(field(state, "message"));
  return ui::exchange_trader_status_text(s);
}

std::string mt5_trader_text(const std::string& action, const RemoteInputs& in) {
  const Json& state = in.state;
  const Json last_ai = as_map(field(state, "last_ai"));
  if (action == "analysis") return ui::mt5_trader_analysis_text(last_ai);
  ui::Mt5TraderTelegramStatus s;
  s.enabled = is_json_true(field(state, "enabled"));
  Json account = field(state, "last_account");
  if (!is_json_true(field(account, "online"))) account = read_bridge(in).value_or(Json());
  s.online = is_json_true(field(account, "online"));
  const Json& trader = field(account, "pure_ai");
  s.positions = count(field(trader, "positions"));
  s.orders = count(field(trader, "orders"));
  s.floating_profit = finite_or(field(trader, "floating_profit"), 0);
  s.currency = to_trimmed_text(field(account, "currency"));
  s.forecast = forecast_of(as_map(field(last_ai, "ai1")));
  const Json& detail = field(state, "display_status");
  auto text = [&](const char* key) { return foundation::to_text(field(detail, key)); };
  s.detail.kind = to_trimmed_text(field(detail, "kind"));
  s.detail.side = text("side");
  s.detail.entry_type = text("entry_type");
  s.detail.entry_price = text("entry_price");
  s.detail.current_price = text("current_price");
  s.detail.stop_loss = text("stop_loss");
  s.detail.take_profit = text("take_profit");
  s.detail.remaining_seconds = foundation::read_finite(field(detail, "remaining_seconds"));
  if (!s.detail.remaining_seconds) s.detail.remaining_seconds = foundation::read_finite(field(detail, "next_seconds"));
  s.mode = to_trimmed_text(field(state, "mode"));
  s.message = to_trimmed_text(field(state, "message"));
  return ui::mt5_trader_status_text(s);
}

// The martingale engines keep their last AI1 and AI2 answers under "ai".
Json martingale_output(const Json& state, const char* role) {
  const Json& held = field(field(state, "ai"), role);
  if (held.is_object()) return held;
  const Json& flat = field(state, std::string("last_") + role);
  return flat.is_object() ? flat : Json::object();
}

std::string martingale_text(const std::string& action, const RemoteInputs& in) {
  const Json& state = in.state;
  const Json ai1 = martingale_output(state, "ai1");
  if (action == "analysis") {
    return ui::martingale_analysis_text(ai1, martingale_output(state, "ai2"),
                                        finite_or(field(state, "large_trend_probability"), 0),
                                        count(field(state, "large_trend_rising_count")));
  }
  ui::MartingaleTelegramStatus s;
  s.smart_enabled = is_json_true(field(state, "smart_enabled"));
  s.mt5_open = is_json_true(field(state, "mt5_open"));
  const Json& account = field(state, "account");
  if (account.is_object() && !account.empty()) s.account = account_of(account);
  if (in.curve && !in.curve->points().empty()) {
    s.last_balance = in.curve->points().back().balance;
    s.day_change = in.curve->range_pnl("day");
    s.day_gap = in.curve->max_gap("day");
  }
  s.forecast = forecast_of(ai1);
  s.mode = to_trimmed_text(field(state, "mode"));
  s.message = to_trimmed_text(field(state, "message"));
  if (in.kind == ActiveEngine::martingale_exchange) {
    // The venue and its reach as the window shows them; the ladder's shared
    // texts said of the venue, never of MT5 or a bridge.
    const ExchangeLadderVenue at = exchange_ladder_venue(state);
    s.exchange = ui::ExchangeLadderTelegramVenue{at.venue, to_trimmed_text(field(state, "exchange_symbol")), at.reach};
    s.message = exchange_ladder_wording(s.message, at.venue, at.currency);
  }
  return ui::martingale_status_text(s);
}

}  // namespace

std::string remote_status_text(const std::string& action, const RemoteInputs& in) {
  if (in.mode == kModeHybrid) return hybrid_text(action, in);
  if (in.mode == kModeTrader) {
    return in.kind == ActiveEngine::exchange ? exchange_trader_text(action, in) : mt5_trader_text(action, in);
  }
  return martingale_text(action, in);
}

ui::TelegramPhoto remote_curve_photo(const std::string& action, const foundation::CurveStore* curve,
                                     const fs::path& output) {
  std::string range;
  if (action == "curve_day") {
    range = "day";
  } else if (action == "curve_week") {
    range = "week";
  } else if (action == "curve_all") {
    range = "all";
  } else {
    throw foundation::Error("不支持的曲线范围");
  }
  std::vector<foundation::CurvePoint> shown, selected;
  double gap = 0;
  if (curve) {
    shown = curve->display_points(range);
    selected = curve->selected(range);
    gap = curve->max_gap(range);
  }
  operator_views::render_curve_png(shown, output);
  return {foundation::read_file_bytes(output), ui::telegram_curve_caption(gap, selected.size())};
}

}  // namespace qv::shell
