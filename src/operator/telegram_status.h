#pragma once
// The plain texts the Telegram bot sends for "当前状态" and "最近 AI 分析", one
// builder per mode branch. The main window gathers the values (engine states,
// bridge read, curve store) on the bot thread and these only lay them out, so
// every line is checked without engines.
#include <optional>
#include <string>
#include <vector>

#include "foundation/json.h"

namespace qv::operator_ui {

// A bridge read as the texts need it; none when the read failed.
struct TelegramAccount {
  bool online = false;
  double floating_profit = 0.0;
  std::string currency;
};

struct HybridTelegramStatus {
  bool enabled = false;
  std::optional<TelegramAccount> account;
  long long positions = 0;  // the hybrid-owned ladder and trader counts
  long long orders = 0;
  Json result;   // the engine state's last_result (a map or nothing)
  Json display;  // the display state (result's display, else derived)
  std::string runtime_regime;
  std::string runtime_execution;
  bool has_ai1 = false;
  std::string forecast;  // day forecast text of the AI1 output
  std::optional<double> next_seconds;
  std::string mode;
  std::string message;
};

struct ExchangeTraderTelegramStatus {
  std::string account_id;
  std::string symbol;
  std::string currency;  // balance currency, else settlement, else "-" (upper-cased here)
  bool enabled = false;
  bool has_client = false;
  long long positions = 0;
  long long orders = 0;
  std::optional<double> balance;
  double unrealized = 0.0;
  std::string forecast;
  std::optional<double> next_seconds;
  std::string mode;
  std::string message;
};

// The trader engine's display detail for the account.
struct TraderDetail {
  std::string kind;  // pending, position, anything else: waiting
  std::string side, entry_type, entry_price, current_price, stop_loss, take_profit;
  std::optional<double> remaining_seconds;
};

struct Mt5TraderTelegramStatus {
  bool enabled = false;
  bool online = false;
  long long positions = 0;  // the trader view's own counts
  long long orders = 0;
  double floating_profit = 0.0;
  std::string currency;
  std::string forecast;
  TraderDetail detail;
  std::string mode;
  std::string message;
};

// The exchange ladder's venue line in place of MT5 and its bridge: the venue
// as the texts name it (empty before its first read), the symbol and whether
// the venue is reached, in the window's words.
struct ExchangeLadderTelegramVenue {
  std::string venue;
  std::string symbol;
  std::string reach;
};

struct MartingaleTelegramStatus {
  bool smart_enabled = false;
  bool mt5_open = false;
  std::optional<ExchangeLadderTelegramVenue> exchange;  // none: the ladder runs on MT5
  std::optional<TelegramAccount> account;
  std::optional<double> last_balance;  // none: the curve store has no points
  double day_change = 0.0;
  double day_gap = 0.0;
  std::string forecast;
  std::string mode;
  std::string message;
};

std::string hybrid_status_text(const HybridTelegramStatus& in);
std::string exchange_trader_status_text(const ExchangeTraderTelegramStatus& in);
std::string mt5_trader_status_text(const Mt5TraderTelegramStatus& in);
std::string martingale_status_text(const MartingaleTelegramStatus& in);

// Analysis texts. `ai` holds the four hybrid outputs in role order; `last_ai`
// the trader's outputs by role key.
std::string hybrid_analysis_text(const std::vector<Json>& ai);
std::string exchange_trader_analysis_text(const std::string& account_id, const std::string& symbol,
                                          const Json& last_ai);
std::string mt5_trader_analysis_text(const Json& last_ai);
std::string martingale_analysis_text(const Json& ai1, const Json& ai2,
                                     double large_trend_probability, long long rising_count);

// The curve photo's caption.
std::string telegram_curve_caption(double gap, std::size_t points);

std::string regime_label(const std::string& code);
std::string execution_label(const std::string& code);

}  // namespace qv::operator_ui
