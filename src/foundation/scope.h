#pragma once
// Scopes: the folders of one (mode, symbol, account, profile) combination, the
// folder-name rules every scope path uses, the instrument descriptor given to the
// AI roles, the one-time copy of history of older scope-less installs, and the
// remembered last MT5 account (so engines can bind a scope before the bridge is up).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/clock.h"
#include "foundation/json.h"

namespace qv::foundation {

// A folder-safe name: trimmed; runs of characters other than ASCII letters,
// digits, ".", "_" and "-" become one "_"; ".", "_", "-" stripped at both ends;
// lower case; empty gives `fallback` unchanged; a Windows device name gets a
// leading "_"; longer than `limit` keeps limit-11 characters, "_" and 10 hex
// digits of the SHA-256 of the whole name (exactly `limit` characters).
std::string safe_component(std::string_view value, std::string_view fallback = "unknown",
                           std::size_t limit = 72);

// safe_component(symbol, "xauusd").
std::string symbol_key(std::string_view symbol);
// The folder key of an MT5 symbol: broker suffixes vanish for gold and the known
// crypto bases ("XAUUSDc" and "XAUUSD" are both "xauusd"); otherwise symbol_key.
std::string mt5_symbol_key(std::string_view symbol);
// "mt5_" + safe(server, limit 36) + "_" + safe(login, limit 24), "unknown" for empty parts.
std::string mt5_account_key(std::string_view login, std::string_view server);
// Any account-like object with `login` and `server` (numbers are taken as their text).
std::string mt5_account_key(const Json& account);
// "exchange_" + safe_component(account_id, "unknown", 48).
std::string exchange_account_key(std::string_view account_id);

// Instrument description. Symbols are matched on their cleaned form (upper case,
// only A-Z and 0-9).
std::string base_asset(std::string_view symbol);
std::optional<std::string> delta_symbol_for(std::string_view symbol);
std::optional<std::string> hyperliquid_coin_for(std::string_view symbol);

struct OrderFlowSource {
  std::string provider;               // "hyperliquid", "binance" or "none"
  std::optional<std::string> symbol;  // null for "none"
  std::string source;    // "Hyperliquid xyz:XYZ100", "Binance Futures XAUUSDT", "unavailable"
  Json to_json() const;  // price_usage only when a provider is named
};
OrderFlowSource order_flow_context(std::string_view symbol);

struct InstrumentContext {
  std::string execution_symbol;
  std::string base_asset;
  std::string asset_class;  // "precious_metal", "crypto", "equity_index" or "other"
  std::optional<std::string> delta_symbol;
  OrderFlowSource order_flow_source;
  bool is_24x7_candidate = false;  // crypto: the weekend lock does not apply
  Json to_json() const;            // the payload under `instrument_context`
};
InstrumentContext instrument_context(std::string_view symbol);

// The folders of one scope. Immutable.
class ScopePaths {
 public:
  ScopePaths(std::filesystem::path root, std::string mode, std::string symbol, std::string account,
             std::string profile = "");

  const std::filesystem::path& root() const { return root_; }
  const std::string& mode() const { return mode_; }
  const std::string& symbol() const { return symbol_; }
  const std::string& account() const { return account_; }
  const std::string& profile() const { return profile_; }

  // symbol_key for mode "exchange", mt5_symbol_key for every other mode.
  std::string symbol_key() const;
  // Throws KeyError for a mode outside martingale, martingale_ea, martingale_ai,
  // martingale_exchange, pure_mt5, exchange and hybrid.
  std::filesystem::path log_root() const;
  std::filesystem::path data_root() const;
  std::filesystem::path curve_path() const;
  std::filesystem::path journal_root() const;
  // Creates log_root and data_root with their parents.
  void ensure() const;

 private:
  std::filesystem::path root_;
  std::string mode_, symbol_, account_, profile_;
};

// History of older installs, copied once: existing targets are never touched, and
// a target appears only as a finished file (written aside, then renamed), so these
// may run on every start. File-system errors go to the caller.
void copy_legacy_file_once(const std::filesystem::path& source,
                           const std::filesystem::path& target);
void copy_legacy_tree_once(const std::filesystem::path& source,
                           const std::filesystem::path& target);
void copy_legacy_root_files_once(const std::filesystem::path& source,
                                 const std::filesystem::path& target);

// Gives the scope-less history of `legacy_group` to the first scope that asks:
// the marker root/data/scope_migrations/<safe group>.json names that scope.
// True when the marker names `identity` or was just written for it. An
// unreadable marker is set aside with the time of `clock`.
bool claim_legacy_scope(const std::filesystem::path& root, std::string_view legacy_group,
                        std::string_view identity, const Clock& clock = system_clock());

// The offline account record built from data/last_mt5_account.json: the fields of
// an account state that scope selection reads.
struct RememberedMt5Account {
  bool online = true;
  std::string login;
  std::string server;
  std::string currency;
  double floating_profit = 0.0;
  int positions = 0;
  int orders = 0;
  std::string bridge_session;
  Json pure_ai = Json::object();
  Json martingale_ai = Json::object();
};

// Writes {login, server} (trimmed) to root/data/last_mt5_account.json; nothing
// unless both are non-empty. Writers in this process are serialised.
void remember_mt5_account(const std::filesystem::path& root, std::string_view login,
                          std::string_view server);
void remember_mt5_account(const std::filesystem::path& root, const Json& account);
// The remembered account, or nothing (missing, unreadable or incomplete file). Never throws.
std::optional<RememberedMt5Account> remembered_mt5_account(const std::filesystem::path& root);
std::string mt5_account_key(const RememberedMt5Account& account);

}  // namespace qv::foundation
