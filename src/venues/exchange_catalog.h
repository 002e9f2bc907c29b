#pragma once
// Symbol search over a venue's instrument list (symbols() of an ExchangeAPI),
// also by a Chinese coin name, and turning typed text into one instrument name.
// Pure functions: no state, files or network.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::venues {

// Chinese names accepted in the search, mapped to base symbols.
extern const std::vector<std::pair<std::string, std::string>> SYMBOL_ALIASES;

// The text upper-cased with everything that is not a letter (any script) or a
// digit removed: "btc-usdt" and "BTCUSDT" share one key.
std::string symbol_match_key(std::string_view text);

// The distinct non-empty entries, upper-cased and sorted, whose key contains the
// query's key (every entry for an empty query); at most `limit`.
std::vector<std::string> filter_symbols(const std::vector<std::string>& catalog,
                                        std::string_view query, std::size_t limit = 300);

// The entry whose key equals the text's; else, among the entries starting with
// it, the one followed by USDT or USDTSWAP; else the only such entry; else the
// upper-cased text itself.
std::string resolve_symbol(const std::vector<std::string>& catalog, std::string_view text);

}  // namespace qv::venues
