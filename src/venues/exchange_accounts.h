#pragma once
// ExchangeAccountStore: the user's exchange accounts in
// <data root>/private/exchange_accounts.json. Descriptions are plain JSON; each
// account's API credentials are stored only sealed (compact JSON, sealed for
// the current user, Base64). No lock and no cache: every operation reads the
// file afresh and every write replaces the whole file atomically.
//
// A file that is missing reads as no accounts. A file that cannot be read or
// parsed is an error for every operation, so a save never replaces it and
// drops the other accounts; the user repairs or moves it first.
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.h"

namespace qv::venues {

inline constexpr std::array<std::string_view, 2> SUPPORTED_EXCHANGES = {"binance", "okx"};

struct ExchangeAccount {
  std::string account_id;  // 32 lowercase hex digits for accounts the store created
  std::string exchange;    // "binance" or "okx"
  std::string name;        // at most 40 characters
  bool testnet = false;    // Binance test network or OKX simulated trading
  Json to_json() const;    // the four keys in this order
};

class ExchangeAccountStore {
 public:
  // Seals or unseals bytes for the current user (the secret store's protect and
  // unprotect). Unsealing throws when the bytes cannot be opened.
  using SealFunction = std::function<std::string(const std::string&)>;

  // Creates `private` under the data root; credentials are sealed for the
  // current user by the secret store.
  explicit ExchangeAccountStore(const std::filesystem::path& data_root);
  // With other sealing (tests). Both functions are required: there is no way to
  // store credentials in the clear.
  ExchangeAccountStore(const std::filesystem::path& data_root, SealFunction protect,
                       SealFunction unprotect);

  const std::filesystem::path& path() const { return path_; }

  std::vector<ExchangeAccount> list() const;
  // The description with that id, with `credentials` (unsealed) when asked and
  // stored; nullopt when no account has the id. Unsealing failures propagate.
  std::optional<Json> get(const std::string& account_id, bool include_credentials = false) const;
  // Stores one account (a re-saved id moves to the end) and returns its id.
  // Refusals are ValueError with the Chinese text for the settings dialog.
  std::string save(const std::string& exchange, const std::string& name, const Json& credentials,
                   bool testnet = false, const std::string& account_id = "");
  // Removes the accounts and their credentials in one write; returns how many.
  std::size_t delete_many(const std::vector<std::string>& account_ids);

 private:
  Json read() const;
  void write(const Json& document) const;

  std::filesystem::path path_;
  SealFunction protect_;
  SealFunction unprotect_;
};

}  // namespace qv::venues
