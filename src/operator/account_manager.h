#pragma once
// The account manager under the settings dialog: exchange accounts are stored
// only after their keys passed a live check against the venue, and deleted in
// bulk unless the settings in use still name them. Also the per-section symbol
// catalogue with its request generation. Plain C++: the dialog runs the live
// check on a worker and hands the outcome back to the event loop.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "foundation/json.h"
#include "venues/exchange_accounts.h"
#include "venues/exchange_api.h"

namespace qv::operator_ui {

// "name · BINANCE"; the manager's row adds " · 测试网" or " · 正式环境".
std::string account_label(const venues::ExchangeAccount& account);
std::string account_row(const venues::ExchangeAccount& account);

struct NewAccount {
  std::string exchange = "binance";  // "binance" or "okx"
  std::string name;
  std::string api_key, api_secret, passphrase;  // the passphrase only for OKX
  bool testnet = false;
};

// What a live check of a candidate read from the venue.
struct LiveCheck {
  bool ok = false;
  std::string failure;  // the venue's message
  std::string endpoint;
  std::vector<std::string> symbols;  // upper case, distinct, sorted
};

// An exchange engine bound to a stored account now, and the trade of ours it
// holds there ("" when none), as the engine itself knows it.
struct AccountBinding {
  std::string engine;  // "交易员模式 · 交易所", "马丁模式 · 交易所"
  std::string account_id;
  std::string symbol;
  std::string own_trade;
};

struct AccountOutcome {
  bool ok = false;
  std::string message;  // the manager's result text
  std::optional<venues::ExchangeAccount> account;
  std::vector<std::string> symbols;
  std::size_t removed = 0;
};

class AccountManager {
 public:
  // Builds the venue client of {exchange, testnet, credentials}.
  using ClientFactory = std::function<std::unique_ptr<venues::ExchangeAPI>(const Json& account)>;

  AccountManager(venues::ExchangeAccountStore& store, ClientFactory factory);

  // The store's accounts as listed when the manager opened, with the manager's
  // own additions and removals since.
  const std::vector<venues::ExchangeAccount>& accounts() const { return accounts_; }

  // The form's refusal ("保存/连接失败：..."), or empty when the candidate may be tried.
  std::string form_refusal(const NewAccount& candidate) const;
  // The live check: validate_credentials, then symbols (none is a failure).
  // Touches no manager state, so a worker may run it.
  static LiveCheck check_live(const NewAccount& candidate, const ClientFactory& factory);
  // Stores a candidate whose live check succeeded (on the event loop).
  AccountOutcome store_checked(const NewAccount& candidate, const LiveCheck& check);
  // form_refusal, check_live and store_checked in one go.
  AccountOutcome create(const NewAccount& candidate);

  // The confirmation asked before deleting these accounts.
  std::string delete_question(const std::vector<std::string>& account_ids) const;
  // Why these accounts may not be deleted (nothing chosen, an engine is bound
  // to one of them, or the settings in use name one for the trader or the
  // martingale engine); empty when they may. Asked before the confirmation.
  std::string delete_refusal(const std::vector<std::string>& account_ids, const foundation::Config& in_use,
                             const std::vector<AccountBinding>& bindings = {}) const;
  // Refused as delete_refusal says; else removes them in one write.
  AccountOutcome delete_accounts(const std::vector<std::string>& account_ids, const foundation::Config& in_use,
                                 const std::vector<AccountBinding>& bindings = {});

 private:
  venues::ExchangeAccountStore& store_;
  ClientFactory factory_;
  std::vector<venues::ExchangeAccount> accounts_;
};

// Upper case, distinct, sorted, no empty entries.
std::vector<std::string> normalize_catalog(const std::vector<std::string>& symbols);

// One section's catalogue loads: every request raises the generation, and a
// result is used only while its generation is still the latest.
class CatalogLoads {
 public:
  std::uint64_t begin() { return ++generation_; }
  bool is_current(std::uint64_t generation) const { return generation == generation_.load(); }

 private:
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace qv::operator_ui
