#pragma once
// What the market feature source files share: the timeframe table, the
// readers of JSON numbers and keys, the checked numbers of a record, the small
// measures of a bar window and the fast-move record of bars already read.
// Included by market_features.cpp (which defines all but the last),
// market_fast_move.cpp (which defines micro_shock_of) and market_summary.cpp.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "foundation/json.h"
#include "venues/market_features.h"

namespace qv::venues::market_features_parts {

constexpr std::array<std::string_view, 6> kTimeframes{"m1", "m5", "m15", "h1", "h4", "d1"};
constexpr std::size_t kM1 = 0, kM5 = 1, kM15 = 2;
constexpr std::string_view kPriceNames[4] = {"open", "high", "low", "close"};

// The index of a timeframe's name in kTimeframes; -1 for none.
int timeframe_index(std::string_view name);

// A finite number from a JSON number or numeric text.
std::optional<double> finite_number(const Json& v);

// An object with room for the given number of keys.
Json object_of(std::size_t keys);

// x when finite, else a MarketDataError; rounded gives it as a JSON number.
double checked(double x);
Json rounded(double x, int decimals);

const Json* find_key(const Json& object, std::string_view key);
double record_number(const Json& record, std::string_view key, double fallback);
double mean_of(double sum, std::size_t count);
// Sign of a move: +1, -1 or 0.
int sign_of(double x);
std::string_view direction_of(double x);
BarSpan last_bars(BarSpan bars, std::size_t n);

struct Extremes {
  double high, low;
};
Extremes extremes(BarSpan bars);

// The fast-move record of bars already read: only a high below the low is unusable.
Json micro_shock_of(BarSpan m1);

}  // namespace qv::venues::market_features_parts
