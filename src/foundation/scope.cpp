/*
 * Turns a mode, symbol, account and profile into folder paths, and a symbol into the description
 * of its instrument. Symbol, account and profile become folder names through safe_component or the
 * fixed keys of mt5_symbol_key, so a change to these rules makes existing scopes look for their
 * data elsewhere. The instrument side works on cleaned_symbol: base_asset feeds delta_symbol_for,
 * order_flow_context chooses a source, and instrument_context combines them. The remaining
 * functions copy older history and keep two small JSON files under data, whose writers each hold
 * their own process-wide lock.
 */
#include "foundation/scope.h"
#include "foundation/digest.h"

#include <openssl/evp.h>

#include <array>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "foundation/atomic_file.h"
#include "foundation/clock.h"
#include "foundation/errors.h"
#include "foundation/files.h"
#include "foundation/text.h"
#include "foundation/values.h"

namespace qv::foundation {

namespace fs = std::filesystem;

namespace {

// Searched by prefix, first match wins. No entry is a prefix of another, so the order has no
// effect; a new entry that breaks this would make it matter.
constexpr std::array<std::string_view, 22> kCryptoBases = {
    "BTC", "ETH", "SOL", "BNB", "XRP", "DOGE", "ADA", "AVAX", "LINK", "LTC",  "BCH",
    "DOT", "TRX", "TON", "SUI", "APT", "ARB",  "OP",  "ETC",  "FIL",  "NEAR", "ATOM"};

constexpr const char* kReasoningRule =
    "Use the supplied instrument's own volatility, tick size, ATR and market structure. "
    "Gold-specific fixed dollar distances apply only to XAU; never transfer them to crypto or "
    "another instrument.";

// Plain byte ranges, independent of the locale. Slashes are excluded, so a value cannot add a
// folder level, and the bytes of a non-ASCII character count as characters to replace.
bool allowed_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Expects lower case and compares the whole name: "com1" and "lpt9" match, "com0" and "com10" do
// not.
bool is_device_name(std::string_view name) {
  static constexpr std::string_view kPlain[] = {"aux", "con", "nul", "prn"};
  for (std::string_view d : kPlain) {
    if (name == d) return true;
  }
  if (name.size() == 4 && (name.substr(0, 3) == "com" || name.substr(0, 3) == "lpt")) {
    return name[3] >= '1' && name[3] <= '9';
  }
  return false;
}

// Upper case with every character other than A-Z and 0-9 removed.
std::string cleaned_symbol(std::string_view symbol) {
  std::string out;
  for (char c : ascii_upper(symbol)) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

bool is_crypto_base(std::string_view base) {
  for (std::string_view b : kCryptoBases) {
    if (b == base) return true;
  }
  return false;
}

// Null marks an unknown mode, which log_root turns into a KeyError.
const char* log_base(std::string_view mode) {
  if (mode == "martingale") return "log_mode1";
  if (mode == "martingale_ea") return "log_mode1/ea";
  if (mode == "martingale_ai") return "log_mode1/ai_pending";
  if (mode == "martingale_exchange") return "log_mode1/exchange";
  if (mode == "pure_mt5") return "log_mode2";
  if (mode == "exchange") return "log_exchange";
  if (mode == "hybrid") return "log_hybrid";
  return nullptr;
}

// Unlike log_base this has no unknown case: martingale, pure_mt5, exchange and any other text
// share the last folder.
const char* journal_base(std::string_view mode) {
  if (mode == "martingale_ea") return "analysis_journal_mode1/ea";
  if (mode == "martingale_ai") return "analysis_journal_mode1/ai_pending";
  if (mode == "martingale_exchange") return "analysis_journal_mode1/exchange";
  if (mode == "hybrid") return "analysis_journal_hybrid";
  return "analysis_journal_mode1";
}

// Compares whole path components, so "/a/bc" is not within "/a/b", while a folder is within
// itself. Nothing is resolved here; callers pass canonical paths.
bool is_within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

std::recursive_mutex& account_memory_lock() {
  static std::recursive_mutex lock;
  return lock;
}

std::mutex& legacy_marker_lock() {
  static std::mutex lock;
  return lock;
}

// Empty text stands for both a missing field and a value that is no object; the key builders turn
// it into "unknown", and remember_mt5_account then writes nothing.
std::string field_text(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it == object.end() ? "" : to_text(*it);
}

}  // namespace

// For example " BTC//USD. " is trimmed, becomes "BTC_USD." and ends as "btc_usd". Only replaced
// characters are merged: an underscore already in the text stays, so "a _b" gives "a__b".
std::string safe_component(std::string_view value, std::string_view fallback, std::size_t limit) {
  std::string text = trim(value);
  std::string replaced;
  bool in_run = false;
  for (char c : text) {
    if (allowed_char(c)) {
      replaced += c;
      in_run = false;
    } else if (!in_run) {
      replaced += '_';
      in_run = true;
    }
  }
  std::size_t first = replaced.find_first_not_of("._-");
  if (first == std::string::npos) return std::string(fallback);
  std::size_t last = replaced.find_last_not_of("._-");
  std::string name = ascii_lower(replaced.substr(first, last - first + 1));
  // Done after the stripping, which would otherwise take the underscore off again.
  if (is_device_name(name)) name = "_" + name;
  if (name.size() > limit) {
    // With the limit of 72, 61 characters + "_" + 10 digits fill it exactly. The hash covers the
    // whole name, so long names that differ only near the end still get different folders. A limit
    // below 11 still yields 11 characters.
    std::size_t keep = limit > 11 ? limit - 11 : 0;
    name = name.substr(0, keep) + "_" + sha256_hex(name).substr(0, 10);
  }
  return name;
}

std::string symbol_key(std::string_view symbol) { return safe_component(symbol, "xauusd"); }

std::string mt5_symbol_key(std::string_view symbol) {
  const std::string raw = trim(symbol);
  const std::string cleaned = cleaned_symbol(raw);
  auto check = [&](std::string_view base) -> std::optional<std::string> {
    std::string b(base);
    // USDT has to come before USD, because "BTCUSDT" also starts with "BTCUSD".
    if (cleaned.starts_with(b + "USDT")) return ascii_lower(b + "USDT");
    // The cleaned form is upper case, so the raw text decides: "BTCUSDC" is the USDC pair, but in
    // "BTCUSDc" the small c is a broker suffix and the key is "btcusd".
    if (cleaned == b + "USDC" && raw.ends_with('C')) return ascii_lower(b + "USDC");
    if (cleaned.starts_with(b + "USD")) return ascii_lower(b + "USD");
    return std::nullopt;
  };
  if (auto key = check("XAU")) return *key;
  for (std::string_view base : kCryptoBases) {
    if (auto key = check(base)) return *key;
  }
  // Other symbols keep their suffix: "EURUSD.m" becomes "eurusd.m".
  return symbol_key(symbol);
}

// At most 4 + 36 + 1 + 24 = 65 characters, below the default limit of 72, so the path methods do
// not shorten the key a second time.
std::string mt5_account_key(std::string_view login, std::string_view server) {
  std::string login_text = login.empty() ? std::string("unknown") : std::string(login);
  return "mt5_" + safe_component(server, "unknown", 36) + "_" +
         safe_component(login_text, "unknown", 24);
}

std::string mt5_account_key(const Json& account) {
  return mt5_account_key(field_text(account, "login"), field_text(account, "server"));
}

std::string mt5_account_key(const RememberedMt5Account& account) {
  return mt5_account_key(account.login, account.server);
}

std::string exchange_account_key(std::string_view account_id) {
  return "exchange_" + safe_component(account_id, "unknown", 48);
}

// Known bases match by prefix whatever follows, so "LINKEUR" gives "LINK" although mt5_symbol_key
// would not accept it as a known pair.
std::string base_asset(std::string_view symbol) {
  const std::string cleaned = cleaned_symbol(symbol);
  if (cleaned.starts_with("XAU") || cleaned.starts_with("GOLD")) return "XAU";
  for (std::string_view base : kCryptoBases) {
    if (cleaned.starts_with(base)) return std::string(base);
  }
  for (std::string_view quote : {"USDT", "USDC", "USD", "EUR", "BTC"}) {
    // At least two characters must remain as the base: "EURUSD" gives "EUR", but "AUSD" stays
    // whole, as does "USDJPY", which ends with none of these quotes.
    if (cleaned.ends_with(quote) && cleaned.size() >= quote.size() + 2) {
      return cleaned.substr(0, cleaned.size() - quote.size());
    }
  }
  return cleaned;
}

std::optional<std::string> delta_symbol_for(std::string_view symbol) {
  std::string base = base_asset(symbol);
  if (base == "XAU") return "XAUUSDT";
  if (is_crypto_base(base)) return base + "USDT";
  return std::nullopt;
}

std::optional<std::string> hyperliquid_coin_for(std::string_view symbol) {
  const std::string cleaned = cleaned_symbol(symbol);
  if (cleaned.starts_with("US100") || cleaned.starts_with("NAS100")) return "xyz:XYZ100";
  if (cleaned.starts_with("SP500") || cleaned.starts_with("US500")) return "xyz:SP500";
  return std::nullopt;
}

// Indices are tried first, then gold and crypto: "US500" leads to "xyz:SP500", "ETHUSD.m" to
// "ETHUSDT" and "EURUSD" to "none".
OrderFlowSource order_flow_context(std::string_view symbol) {
  if (auto coin = hyperliquid_coin_for(symbol)) {
    return {"hyperliquid", *coin, "Hyperliquid " + *coin};
  }
  if (auto delta = delta_symbol_for(symbol)) {
    return {"binance", *delta, "Binance Futures " + *delta};
  }
  return {"none", std::nullopt, "unavailable"};
}

Json OrderFlowSource::to_json() const {
  Json out = Json::object();
  out["provider"] = provider;
  out["symbol"] = symbol ? Json(*symbol) : Json(nullptr);
  out["source"] = source;
  if (provider != "none") out["price_usage"] = "time_aligned_order_flow_only_no_external_prices";
  return out;
}

InstrumentContext instrument_context(std::string_view symbol) {
  InstrumentContext ctx;
  ctx.execution_symbol = std::string(symbol);
  ctx.base_asset = base_asset(symbol);
  ctx.order_flow_source = order_flow_context(symbol);
  ctx.delta_symbol = delta_symbol_for(symbol);
  if (ctx.base_asset == "XAU") {
    ctx.asset_class = "precious_metal";
  } else if (is_crypto_base(ctx.base_asset)) {
    ctx.asset_class = "crypto";
  } else if (ctx.order_flow_source.provider == "hyperliquid") {
    ctx.asset_class = "equity_index";
  } else {
    ctx.asset_class = "other";
  }
  ctx.is_24x7_candidate = ctx.asset_class == "crypto";
  return ctx;
}

Json InstrumentContext::to_json() const {
  Json out = Json::object();
  out["execution_symbol"] = execution_symbol;
  out["base_asset"] = base_asset;
  out["asset_class"] = asset_class;
  out["delta_symbol"] = delta_symbol ? Json(*delta_symbol) : Json(nullptr);
  out["order_flow_source"] = order_flow_source.to_json();
  out["is_24x7_candidate"] = is_24x7_candidate;
  out["reasoning_rule"] = kReasoningRule;
  return out;
}

// The parts are kept as given and made into folder names only when a path is built, so the
// accessors return the original text.
ScopePaths::ScopePaths(fs::path root, std::string mode, std::string symbol, std::string account,
                       std::string profile)
    : root_(std::move(root)),
      mode_(std::move(mode)),
      symbol_(std::move(symbol)),
      account_(std::move(account)),
      profile_(std::move(profile)) {}

std::string ScopePaths::symbol_key() const {
  // Exchange symbols keep their spelling: "BTC-USDT" is "btc-usdt" there and "btcusdt" in the
  // other modes. The qualifier is needed because the method hides the free function of the same
  // name.
  return mode_ == "exchange" ? foundation::symbol_key(symbol_) : mt5_symbol_key(symbol_);
}

// For mode "hybrid", symbol "XAUUSDc" and profile "short" the result is
// root/log_hybrid/xauusd/profiles/short/<account>. Without a profile the two profile levels are
// absent.
fs::path ScopePaths::log_root() const {
  const char* base = log_base(mode_);
  if (base == nullptr) throw KeyError(fmt::format("未知的范围模式: {}", mode_));
  fs::path path = root_ / base / symbol_key();
  if (!profile_.empty()) path /= fs::path("profiles") / safe_component(profile_, "short", 20);
  return path / safe_component(account_);
}

fs::path ScopePaths::data_root() const {
  // The mode is itself the folder name here, with no table behind it, so an unknown mode does not
  // throw.
  fs::path path = root_ / "data" / "scopes" / mode_ / symbol_key();
  if (!profile_.empty()) path /= fs::path("profiles") / safe_component(profile_, "short", 20);
  return path / safe_component(account_);
}

// The profile counts only for hybrid; in other modes scopes that differ just by profile share one
// curve file.
fs::path ScopePaths::curve_path() const {
  fs::path path = root_ / "data" / "curves" / mode_ / symbol_key();
  if (mode_ == "hybrid" && !profile_.empty()) {
    path /= fs::path("profiles") / safe_component(profile_, "medium", 20);
  }
  return path / safe_component(account_) / "account_curve.csv";
}

// Modes that share a journal base also share the folder when symbol key and account agree.
fs::path ScopePaths::journal_root() const {
  fs::path path = root_ / journal_base(mode_) / symbol_key();
  if (mode_ == "hybrid" && !profile_.empty()) {
    path /= fs::path("profiles") / safe_component(profile_, "medium", 20);
  }
  return path / safe_component(account_);
}

void ScopePaths::ensure() const {
  // log_root comes first, so an unknown mode throws before any folder is created.
  make_dirs(log_root());
  make_dirs(data_root());
}

void copy_legacy_file_once(const fs::path& source, const fs::path& target) {
  if (fs::exists(target) || !fs::is_regular_file(source)) return;
  // Through the one atomic writer: the target appears only when the copy is whole.
  write_file_atomic(target, read_file_bytes(source));
  // The copy would otherwise carry the time of copying instead of the age of the history.
  fs::last_write_time(target, fs::last_write_time(source));
}

void copy_legacy_tree_once(const fs::path& source, const fs::path& target) {
  if (!fs::is_directory(source)) return;
  make_dirs(target);
  // The target may lie inside the source, as a scope folder does under its old log folder. Without
  // this check the walk would meet its own copies and copy them one level deeper.
  const fs::path resolved_target = fs::weakly_canonical(target);
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(source)) {
    if (!entry.is_regular_file()) continue;
    std::error_code ec;
    // Links are followed, so one that points into the target is skipped too. A file that cannot be
    // resolved is passed over without ending the walk.
    fs::path resolved = fs::canonical(entry.path(), ec);
    if (ec || is_within(resolved, resolved_target)) continue;
    // The relative path is kept: source/a/b.txt goes to target/a/b.txt.
    fs::path counterpart = target / entry.path().lexically_relative(source);
    if (fs::exists(counterpart)) continue;
    copy_legacy_file_once(entry.path(), counterpart);
  }
}

// Takes only the files directly in the source; subfolders are not entered.
void copy_legacy_root_files_once(const fs::path& source, const fs::path& target) {
  if (!fs::is_directory(source)) return;
  for (const fs::directory_entry& entry : fs::directory_iterator(source)) {
    if (entry.is_regular_file())
      copy_legacy_file_once(entry.path(), target / entry.path().filename());
  }
}

bool claim_legacy_scope(const fs::path& root, std::string_view legacy_group,
                        std::string_view identity, const Clock& clock) {
  // Groups whose names become the same safe component share one marker, and so one owner.
  const fs::path marker =
      root / "data" / "scope_migrations" / (safe_component(legacy_group) + ".json");
  // Threads of this process claiming the same group must not both win.
  std::lock_guard<std::mutex> lock(legacy_marker_lock());
  try {
    Json payload = read_json_file(marker);
    if (payload.is_object()) {
      // A marker that holds an object is final: without scope_identity, or with another identity,
      // the answer is false and the file stays as it is.
      auto it = payload.find("scope_identity");
      return it != payload.end() && to_text(*it) == identity;
    }
    // Valid JSON that is no object, such as a list, counts as unreadable.
    set_aside_unreadable(marker, clock.now());
  } catch (const JsonDecodeError&) {
    // Keep the broken marker for inspection instead of erasing it.
    set_aside_unreadable(marker, clock.now());
  } catch (const OsError& e) {
    // Only a missing marker is free to take; any other read failure is the caller's.
    if (!e.not_found()) throw;
  }
  // Reached when the marker was missing or has been set aside. The lock is still held, so no other
  // thread of this process can claim between the read and this write.
  Json payload = Json::object();
  payload["scope_identity"] = std::string(identity);
  write_json_atomic(marker, payload, kFileJson);
  return true;
}

void remember_mt5_account(const fs::path& root, std::string_view login, std::string_view server) {
  std::string login_text = trim(login);
  std::string server_text = trim(server);
  // An account with a missing part leaves the previously remembered one in place.
  if (login_text.empty() || server_text.empty()) return;
  Json payload = Json::object();
  payload["login"] = login_text;
  payload["server"] = server_text;
  std::lock_guard<std::recursive_mutex> lock(account_memory_lock());
  write_json_atomic(root / "data" / "last_mt5_account.json", payload, kFileJson);
}

void remember_mt5_account(const fs::path& root, const Json& account) {
  remember_mt5_account(root, field_text(account, "login"), field_text(account, "server"));
}

std::optional<RememberedMt5Account> remembered_mt5_account(const fs::path& root) {
  try {
    Json payload = read_json_file(root / "data" / "last_mt5_account.json");
    // Only login and server come from the file; the other fields keep their defaults, so `online`
    // is true without any connection having been checked.
    RememberedMt5Account account;
    account.login = trim(field_text(payload, "login"));
    account.server = trim(field_text(payload, "server"));
    if (account.login.empty() || account.server.empty()) return std::nullopt;
    return account;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace qv::foundation
