#include "venues/exchange_accounts.h"

#include <openssl/rand.h>

#include <algorithm>

#include <fmt/format.h>

#include "foundation/atomic_file.h"
#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/secret_store.h"
#include "foundation/text.h"
#include "foundation/values.h"

namespace qv::venues {

namespace fd = qv::foundation;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxNameLength = 40;

std::string new_account_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw fd::OsError("无法生成账户编号");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // a version 4 UUID
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  return fd::hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string clean_name(const std::string& name) {
  std::string text = fd::trim(name);
  for (char& c : text)
    if (std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = '_';
  text = fd::cp_cut(text, kMaxNameLength);
  if (fd::trim(text).empty()) throw fd::ValueError("账户名称不能为空");
  return text;
}

Json description(const Json& row) {
  return ExchangeAccount{
      fd::to_text(row.value("account_id", Json())), fd::to_text(row.value("exchange", Json())),
      fd::to_text(row.value("name", Json())), fd::truthy(row.value("testnet", Json(false)))}
      .to_json();
}

}  // namespace

Json ExchangeAccount::to_json() const {
  Json row;
  row["account_id"] = account_id;
  row["exchange"] = exchange;
  row["name"] = name;
  row["testnet"] = testnet;
  return row;
}

ExchangeAccountStore::ExchangeAccountStore(const fs::path& data_root)
    : ExchangeAccountStore(
          data_root, [](const std::string& data) { return fd::protect_bytes(data); },
          [](const std::string& data) { return fd::unprotect_bytes(data); }) {}

ExchangeAccountStore::ExchangeAccountStore(const fs::path& data_root, SealFunction protect,
                                           SealFunction unprotect)
    : path_(data_root / "private" / "exchange_accounts.json"),
      protect_(std::move(protect)),
      unprotect_(std::move(unprotect)) {
  if (!protect_ || !unprotect_) throw fd::ValueError("交易所账户存储缺少密钥保护功能");
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  if (ec) throw fd::OsError("无法创建私有目录：" + path_.parent_path().string(), ec.value());
  fs::permissions(path_.parent_path(), fs::perms::owner_all, ec);
}

Json ExchangeAccountStore::read() const {
  Json empty = {{"accounts", Json::array()}, {"credentials", Json::object()}};
  std::error_code ec;
  if (!fs::exists(path_, ec) && !ec) return empty;
  const std::string unreadable = fmt::format("交易所账户文件无法读取：{}；请修复或移走该文件后重试",
                                             path_.filename().string());
  Json document;
  try {
    document = fd::read_json_file(path_);
  } catch (const fd::OsError& e) {
    throw fd::OsError(unreadable, e.error_number());
  } catch (const fd::Error&) {
    throw fd::ValueError(unreadable);
  }
  if (!document.is_object()) throw fd::ValueError(unreadable);
  Json accounts = document.value("accounts", Json::array());
  Json credentials = document.value("credentials", Json::object());
  if (!accounts.is_array() || !credentials.is_object()) throw fd::ValueError(unreadable);
  Json out = empty;
  for (const Json& row : accounts)
    if (row.is_object()) out["accounts"].push_back(description(row));
  out["credentials"] = credentials;
  return out;
}

void ExchangeAccountStore::write(const Json& document) const {
  fd::AtomicWriteOptions options;
  options.mode = fs::perms::owner_read | fs::perms::owner_write;
  options.temp_name = "exchange_accounts.tmp";
  fd::write_json_atomic(path_, document, fd::kFileJson, options);
}

std::vector<ExchangeAccount> ExchangeAccountStore::list() const {
  std::vector<ExchangeAccount> out;
  const Json document = read();
  for (const Json& row : document["accounts"])
    out.push_back({row["account_id"], row["exchange"], row["name"], row["testnet"].get<bool>()});
  return out;
}

std::optional<Json> ExchangeAccountStore::get(const std::string& account_id,
                                              bool include_credentials) const {
  Json document = read();
  for (const Json& row : document["accounts"]) {
    if (row["account_id"] != account_id) continue;
    Json result = row;
    if (include_credentials && document["credentials"].contains(account_id)) {
      const Json& blob = document["credentials"][account_id];
      if (!blob.is_string()) throw fd::ValueError("交易所账户密钥无法解码");
      auto sealed = fd::base64_decode(blob.get<std::string>());
      if (!sealed) throw fd::ValueError("交易所账户密钥无法解码");
      result["credentials"] = fd::parse_json(unprotect_(*sealed));
    }
    return result;
  }
  return std::nullopt;
}

std::string ExchangeAccountStore::save(const std::string& exchange_in, const std::string& name,
                                       const Json& credentials, bool testnet,
                                       const std::string& account_id) {
  const std::string exchange = fd::to_lower(fd::trim(exchange_in));
  if (std::find(SUPPORTED_EXCHANGES.begin(), SUPPORTED_EXCHANGES.end(), exchange) ==
      SUPPORTED_EXCHANGES.end())
    throw fd::ValueError("暂不支持该交易所");
  const std::string clean = clean_name(name);

  std::vector<std::string> required = {"api_key", "api_secret"};
  if (exchange == "okx") required.push_back("passphrase");
  std::vector<std::string> missing;
  Json stored = Json::object();
  for (const std::string& field : required) {
    Json value = credentials.is_object() ? credentials.value(field, Json()) : Json();
    if (value.is_null() || fd::to_trimmed_text(value).empty())
      missing.push_back(field);
    else
      stored[field] = value;
  }
  if (!missing.empty()) throw fd::ValueError("缺少交易所密钥字段：" + fd::join(missing, "、"));

  Json document = read();
  const std::string id = account_id.empty() ? new_account_id() : account_id;
  Json accounts = Json::array();
  for (const Json& row : document["accounts"])
    if (row["account_id"] != id) accounts.push_back(row);
  accounts.push_back(ExchangeAccount{id, exchange, clean, testnet}.to_json());
  document["accounts"] = accounts;
  document["credentials"][id] =
      fd::base64_encode(protect_(fd::to_json_text(stored, fd::kCompactJson)));
  write(document);
  return id;
}

std::size_t ExchangeAccountStore::delete_many(const std::vector<std::string>& account_ids) {
  std::vector<std::string> ids;
  for (const std::string& id : account_ids)
    if (!id.empty()) ids.push_back(id);
  if (ids.empty()) return 0;
  Json document = read();
  auto selected = [&](const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  Json accounts = Json::array();
  std::size_t removed = 0;
  for (const Json& row : document["accounts"]) {
    if (selected(row["account_id"])) {
      ++removed;
      document["credentials"].erase(row["account_id"].get<std::string>());
    } else {
      accounts.push_back(row);
    }
  }
  if (removed == 0) return 0;
  document["accounts"] = accounts;
  write(document);
  return removed;
}

}  // namespace qv::venues
