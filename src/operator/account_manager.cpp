#include "operator/account_manager.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "foundation/text.h"
#include "foundation/values.h"
#include "venues/venue_errors.h"

namespace qv::operator_ui {

namespace {
const std::string kConnectFailed = "保存/连接失败：";
}

std::string account_label(const venues::ExchangeAccount& account) {
  return account.name + " · " + foundation::ascii_upper(account.exchange);
}

std::string account_row(const venues::ExchangeAccount& account) {
  return account_label(account) + " · " + (account.testnet ? "测试网" : "正式环境");
}

std::vector<std::string> normalize_catalog(const std::vector<std::string>& symbols) {
  std::set<std::string> distinct;
  for (const std::string& s : symbols) {
    std::string upper = foundation::to_upper(foundation::trim(s));
    if (!upper.empty()) distinct.insert(std::move(upper));
  }
  return {distinct.begin(), distinct.end()};
}

AccountManager::AccountManager(venues::ExchangeAccountStore& store, ClientFactory factory)
    : store_(store), factory_(std::move(factory)), accounts_(store.list()) {}

std::string AccountManager::form_refusal(const NewAccount& c) const {
  const std::string name = foundation::trim(c.name);
  if (name.empty()) return kConnectFailed + "账户名称不能为空";
  const std::string folded = foundation::casefold(name);
  for (const venues::ExchangeAccount& a : accounts_) {
    if (a.exchange == c.exchange && a.testnet == c.testnet && foundation::casefold(a.name) == folded) {
      return kConnectFailed + "同一交易所和环境下已存在同名账户，请更换账户名称或删除旧账户";
    }
  }
  const bool okx = c.exchange == "okx";
  if (foundation::trim(c.api_key).empty() || foundation::trim(c.api_secret).empty() ||
      (okx && foundation::trim(c.passphrase).empty())) {
    return kConnectFailed + "请完整填写交易所API凭据";
  }
  return {};
}

namespace {
Json credentials_of(const NewAccount& c) {
  Json creds = {{"api_key", foundation::trim(c.api_key)}, {"api_secret", foundation::trim(c.api_secret)}};
  creds["passphrase"] = c.exchange == "okx" ? foundation::trim(c.passphrase) : std::string();
  return creds;
}
}  // namespace

LiveCheck AccountManager::check_live(const NewAccount& c, const ClientFactory& factory) {
  LiveCheck check;
  try {
    const Json account = {{"exchange", c.exchange}, {"testnet", c.testnet}, {"credentials", credentials_of(c)}};
    std::unique_ptr<venues::ExchangeAPI> client = factory(account);
    const Json validated = client->validate_credentials();
    check.endpoint = foundation::to_text(foundation::field(validated, "endpoint"));
    check.symbols = normalize_catalog(client->symbols());
    if (check.symbols.empty()) {
      check.failure = "未读取到可交易品种";
      return check;
    }
    check.ok = true;
  } catch (const std::exception& e) {
    check.failure = venues::explain_venue_failure(e);  // the venue's code in a sentence, not its JSON
  }
  return check;
}

AccountOutcome AccountManager::store_checked(const NewAccount& c, const LiveCheck& check) {
  if (!check.ok) return {.message = kConnectFailed + check.failure};
  std::string id;
  try {
    id = store_.save(c.exchange, foundation::trim(c.name), credentials_of(c), c.testnet);
  } catch (const std::exception& e) {
    return {.message = std::string("保存失败：") + e.what()};
  }
  AccountOutcome out{.ok = true, .symbols = check.symbols};
  for (const venues::ExchangeAccount& a : store_.list()) {
    if (a.account_id == id) out.account = a;
  }
  if (!out.account) return {.message = "保存失败：账户未能写入"};
  accounts_.push_back(*out.account);
  out.message = fmt::format(
      "API鉴权和账户读取成功，读取到{}个永续品种（{}）。该账户已自动选中，请选择交易品种后保存。",
      check.symbols.size(), check.endpoint);
  return out;
}

AccountOutcome AccountManager::create(const NewAccount& candidate) {
  if (std::string refusal = form_refusal(candidate); !refusal.empty()) return {.message = refusal};
  return store_checked(candidate, check_live(candidate, factory_));
}

std::string AccountManager::delete_question(const std::vector<std::string>& ids) const {
  std::vector<std::string> names;
  for (const std::string& id : ids) {
    for (const venues::ExchangeAccount& a : accounts_) {
      if (a.account_id == id && names.size() < 5) names.push_back(a.name);
    }
  }
  return fmt::format("确认删除 {} 个账户（{}{}）？本机加密凭据将一并删除。", ids.size(),
                     foundation::join(names, "、"), ids.size() > 5 ? "等" : "");
}

std::string AccountManager::delete_refusal(const std::vector<std::string>& ids, const foundation::Config& in_use,
                                           const std::vector<AccountBinding>& bindings) const {
  if (ids.empty()) return "请先选择一个或多个账户。可按住 Ctrl/Shift 多选。";
  // An engine still bound to the account comes first: its trade would stay at
  // the venue with nothing left that may manage it. One with a live trade
  // there is named before one merely bound to it.
  std::vector<AccountBinding> ordered = bindings;
  std::stable_partition(ordered.begin(), ordered.end(), [](const AccountBinding& b) { return !b.own_trade.empty(); });
  for (const std::string& id : ids) {
    for (const AccountBinding& bound : ordered) {
      if (id.empty() || bound.account_id != id) continue;
      std::string name = id.substr(0, 8);
      for (const venues::ExchangeAccount& a : accounts_) {
        if (a.account_id == id) name = a.name;
      }
      const std::string use = fmt::format("账户“{}”正被{}用于交易 {}", name, bound.engine, bound.symbol);
      if (!bound.own_trade.empty()) {
        return use + "；" + bound.own_trade + "。请先结束这笔交易，再在设置中切换该引擎的账户并保存后删除";
      }
      return use + "，请先在设置中切换该引擎的账户并保存后再删除";
    }
  }
  for (const std::string& id : ids) {
    // The martingale engine trades on its saved account as much as the trader does.
    if (!id.empty() && (id == in_use.pure_ai_exchange_account_id || id == in_use.martingale_exchange_account_id)) {
      return "所选账户中包含当前设置正在使用的账户，请先切换并保存后再删除";
    }
  }
  return {};
}

AccountOutcome AccountManager::delete_accounts(const std::vector<std::string>& ids, const foundation::Config& in_use,
                                               const std::vector<AccountBinding>& bindings) {
  if (std::string refusal = delete_refusal(ids, in_use, bindings); !refusal.empty()) return {.message = refusal};
  const std::size_t removed = store_.delete_many(ids);
  std::erase_if(accounts_, [&](const venues::ExchangeAccount& a) {
    return std::find(ids.begin(), ids.end(), a.account_id) != ids.end();
  });
  return {.ok = true, .message = fmt::format("已删除 {} 个账户。", removed), .removed = removed};
}

}  // namespace qv::operator_ui
