/*
 * Matches typed text against a list of instrument names by comparing keys that hold letters and
 * digits alone. Both lookups translate a listed coin name first, then work on a cleaned copy of
 * the list that prepare() builds anew on each call, so the result does not depend on the order or
 * case of the input. Sorted order also settles ties.
 */
#include "venues/exchange_catalog.h"

#include <algorithm>

#include <utf8proc.h>

#include "foundation/text.h"

namespace qv::venues {

namespace fd = qv::foundation;

const std::vector<std::pair<std::string, std::string>> SYMBOL_ALIASES = {
    {"比特币", "BTC"}, {"以太坊", "ETH"}, {"狗狗币", "DOGE"},
    {"索尔", "SOL"},   {"沙盒", "SAND"},  {"闪迪", "SAND"}};

namespace {

bool letter_or_digit(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// The name must equal the whole trimmed text; anything longer, such as a name with a quote
// currency behind it, passes through untranslated.
std::string unalias(std::string_view text) {
  std::string trimmed = fd::trim(text);
  for (const auto& [name, base] : SYMBOL_ALIASES)
    if (trimmed == name) return base;
  return trimmed;
}

std::vector<std::string> prepare(const std::vector<std::string>& catalog) {
  std::vector<std::string> out;
  for (const std::string& entry : catalog)
    if (!entry.empty()) out.push_back(fd::to_upper(entry));
  // std::unique drops only neighbours, so sorting must come first; upper-casing before that makes
  // "btcusdt" and "BTCUSDT" one entry.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

std::string symbol_match_key(std::string_view text) {
  std::u32string kept;
  for (char32_t cp : fd::to_u32(fd::to_upper(text)))
    if (letter_or_digit(cp)) kept.push_back(cp);
  return fd::from_u32(kept);
}

std::vector<std::string> filter_symbols(const std::vector<std::string>& catalog,
                                        std::string_view query, std::size_t limit) {
  const std::string key = symbol_match_key(unalias(query));
  std::vector<std::string> out;
  for (const std::string& entry : prepare(catalog)) {
    if (out.size() >= limit) break;
    if (key.empty() || symbol_match_key(entry).find(key) != std::string::npos) out.push_back(entry);
  }
  return out;
}

std::string resolve_symbol(const std::vector<std::string>& catalog, std::string_view text) {
  const std::string typed = fd::to_upper(unalias(text));
  const std::string key = symbol_match_key(typed);
  const std::vector<std::string> entries = prepare(catalog);
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const std::string& entry : entries) keys.push_back(symbol_match_key(entry));
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (keys[i] == key) return entries[i];
  std::vector<std::size_t> starting;
  // Every string starts with an empty one, so without the check a text of punctuation alone would
  // pick the entry of a one-entry list.
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!key.empty() && keys[i].starts_with(key)) starting.push_back(i);
  // For "BTC" with "BTC-USDC-SWAP" and "BTC-USDT-SWAP" the keys are BTCUSDCSWAP and BTCUSDTSWAP,
  // and the second entry is returned.
  for (std::size_t i : starting)
    if (keys[i] == key + "USDT" || keys[i] == key + "USDTSWAP") return entries[i];
  if (starting.size() == 1) return entries[starting.front()];
  return typed;
}

}  // namespace qv::venues
