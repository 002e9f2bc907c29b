#pragma once
// The texts and colours of the main window's status passes, as pure functions
// of the engines' state snapshots and the settings: no widget, no lock, no file.
// The window copies the result into its labels; tests read it as a table.
//
// Keys the passes read from a state snapshot (anything absent reads as empty):
// - martingale engines: smart_enabled, mode, message, mt5_open, analysis_busy,
//   analysis_completed_at, next_analysis_at, trading_until (ISO text),
//   large_trend_probability, latest_decision {action, duration_minutes,
//   confidence}, martingale_plan, account (the AccountState form of
//   status.json plus `online`), last_ai1, in_trading_session, exchange_symbol
//   (the exchange ladder's bridge symbol).
// - MT5 trader engine: enabled, mode, message, next_analysis_at, last_plan,
//   last_account, display_status {kind, entry_type, side, entry_price,
//   current_price, stop_loss, take_profit, remaining_seconds, next_seconds,
//   reason}, in_trading_session.
// - exchange trader engine: enabled, mode, message, next_analysis_at,
//   last_plan, last_result_message, pending {expires_at}, cached_balance,
//   cached_positions, cached_orders, settlement_currency, symbol, account_id,
//   has_client, in_trading_session.
// - hybrid engine: enabled, mode, message, next_analysis_at, last_result,
//   runtime {regime, execution, strategy_state}, last_account,
//   executor_martingale_plan (the martingale executor's live plan),
//   trader_journal_today (the trader executor's journal rows of the current
//   trading day; absent when the journal cannot be read).
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "foundation/config.h"
#include "foundation/json.h"

namespace qv::shell {

// "{h}小时{m}分", "{m}分{s}秒" or "{s}秒"; negative or missing is 0.
std::string duration_text(std::optional<double> seconds);
// "等待触发" without a time, else "{duration}后（HH:MM:SS）" on the local clock.
std::string next_action_text(double timestamp, double now);

// An amount with two decimals; a value that rounds to zero shows 0.00, never -0.00.
std::string money_text(double value);

// A mode switch refused beside a trade on the engine's symbol: the engine,
// the symbol and what is still there.
std::string mode_switch_refusal(const std::string& engine, const std::string& symbol, long long positions,
                                long long orders);

// A mode switch refused while a ladder of the engine is not over; `unconfirmed`:
// the venue cannot be read to tell what is left of it.
std::string mode_switch_ladder_refusal(const std::string& engine, const std::string& symbol, bool unconfirmed);

// Engine mode code -> label: one table for every engine's codes; a code not in
// it (none of ours) with "_" shown as blanks.
std::string mode_label(const std::string& code);
// The exchange ladder's label: it waits for the venue's data, not a bridge.
std::string exchange_ladder_mode_label(const std::string& code);

// An exchange code as the texts name it: "Binance", "OKX" (any case); another
// code upper-cased; empty stays empty.
std::string venue_display_name(const std::string& exchange);
// The exchange ladder's venue as its state tells it: the venue of its read
// (empty before the first one), the read's currency, and whether the venue is
// reached: "API在线", "读取中" (the first read), "暂时无法读取" (reads fail or
// outlast their bound), "连接中" (smart trading connects) or "未连接".
struct ExchangeLadderVenue {
  std::string venue;
  std::string currency;
  std::string reach;
};
ExchangeLadderVenue exchange_ladder_venue(const Json& state);

// The close dialog's note on what a full exit leaves alone: MT5 and its
// positions (venue empty), else the venue's positions and orders.
std::string close_dialog_note(const std::string& venue);
// The exchange ladder shares the MT5 ladder's texts: their terminal, bridge,
// broker and account-currency words, said of the venue as shown ("Binance",
// "OKX"; empty: "交易所") and its currency (empty: left as it is).
std::string exchange_ladder_wording(const std::string& text, const std::string& venue,
                                    const std::string& currency);
// Provider text as shown: trimmed, else the fallback, else "暂无最新AI输出".
std::string visible_text(const Json& value,
                         const std::string& fallback = "AI已完成分析，当前等待最新行情确认");
// The day forecast of an AI1 record: text and colour.
std::pair<std::string, std::string> day_forecast_text(const Json& ai1);

// "martingale" -> "马丁模式" and so on; the code itself when unknown.
std::string trading_mode_label(const std::string& mode);
// The mode after `mode` in the cycle martingale -> pure_ai -> hybrid.
std::string next_trading_mode(const std::string& mode);

// The trading-frequency field of trader mode: "{profile} · {frequency}".
std::string trader_profile_text(const foundation::Config& config);

struct ButtonLook {
  std::string text;
  std::string normal;
  std::string hover;
};
ButtonLook smart_trade_button_look(bool enabled);
ButtonLook analysis_only_button_look(bool enabled);

// The expected-decision card.
struct CardView {
  bool martingale_layout = false;
  std::string direction = "-";
  std::string direction_colour = "#b8c7da";
  std::string confidence = "-";
  std::string entry = "-", tp = "-", sl = "-", rr = "-";
  std::string validity = "-";
  std::string forecast = "-";
  std::string forecast_colour = "#dbe8f8";
};
// in_session: the active engine's session answer, nothing when it has none.
CardView expected_decision(const Json& plan, const Json& forecast, double next_at, double now,
                           const foundation::Config& config, std::optional<bool> in_session,
                           bool martingale = false, const Json* martingale_state = nullptr,
                           const Json& martingale_ai1 = Json());

// What one pass shows.
struct PassView {
  std::map<std::string, std::string> vars;  // status variables the pass sets
  bool smart_on = false;
  CardView card;
  std::optional<std::string> dry_line;  // only the MT5 martingale pass writes it
  bool profile_visible = false;
};

struct PassInput {
  const foundation::Config* config = nullptr;
  double now = 0;
  Json state;
  Json bridge_account;  // the MT5 bridge's cached read, for passes without an account
};

PassView mt5_martingale_pass(const PassInput& in);
PassView exchange_martingale_pass(const PassInput& in);
PassView mt5_trader_pass(const PassInput& in);
PassView exchange_trader_pass(const PassInput& in);
PassView hybrid_pass(const PassInput& in);

// The hybrid figures of the executors' own activity.
double hybrid_owned_floating_profit(const Json& account);
std::pair<double, bool> hybrid_trader_realized_pnl(const Json& journal_rows);
std::pair<double, bool> hybrid_martingale_realized_pnl(const Json& account);
std::string hybrid_pending_entry_text(const std::string& label, long long ai_plan_count,
                                      const Json& submitted_plan);

// Delay before the next pass: 250 ms while the engine closes or waits for a
// safe exit (MT5 martingale and failed passes only), else the setting in s (at least 1).
int rearm_delay_ms(bool fast_when_closing, const std::string& router_mode,
                   const foundation::Config& config);

// The daily review trigger's conditions, on the Beijing clock; the review day
// when a review of the previous trading day is due, else nothing.
struct Ai3Inputs {
  std::string active_mode;
  bool smart_enabled = false;
  bool analysis_busy = false;
  double analysis_completed_at = 0;
  double next_analysis_at = 0;
  double now = 0;
};
std::optional<std::string> ai3_review_day(const Ai3Inputs& in);

}  // namespace qv::shell
