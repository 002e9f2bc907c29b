#include "rules/martingale_ai_pending.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "foundation/decimal.h"
#include "foundation/errors.h"
#include "foundation/numbers.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "venues/market_features.h"

namespace qv::rules {
namespace {

using foundation::ValueError;

constexpr const char* kInstructionAdaptive =
    "按该品种自身M1/M5 ATR、tick、最小挂单距离与真实反转结构选择每一层；不得套用XAU的1-5 "
    "USD，也不得机械等距；第一层必须保留动态报价漂移余量。";
constexpr const char* kInstructionXauAdaptive =
    "黄金层间距由AI根据M1/M5真实回撤、流动性和反应结构决定；规则程序仅按ATR和平均K线长度平滑"
    "提高过近下限并限制极端远距。波动增大时余量逐步增加，不使用固定的1美元或5美元跳变，第一层保"
    "留适度报价漂移余量，不得机械等距。";
constexpr const char* kInstructionXauLegacy =
    "保持低波动黄金原有路径：相邻层通常约1-5 "
    "USD，并以真实M1/M5反转结构为准；波动增加时只允许按结构和ATR平滑放宽，不机械固定间隔；第一层"
    "还必须离当前可成交报价至少first_entry_minimum_distance，给AI思考期间的价格漂移留出余量。";

constexpr const char* kInvalidSide = "挂单方向无效";
constexpr const char* kInvalidPositivePrice = "挂单价格必须是有效正数";

[[noreturn]] void refuse(const std::string& message) { throw ValueError(message); }

// Distances in messages: short general notation, up to 6 significant digits.
std::string short_number(double value) { return fmt::format("{:g}", value); }

std::string upper_side(std::string_view side) { return foundation::ascii_upper(side); }

bool is_long_or_short(const std::string& side) { return side == "LONG" || side == "SHORT"; }

bool finite(double x) { return std::isfinite(x); }

struct Bar {
  double high, low, close;
};

// Readable bar objects of a list, oldest first.
std::optional<Bar> read_bar(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto high = foundation::read_number(entry.value("high", Json()));
  auto low = foundation::read_number(entry.value("low", Json()));
  auto close = foundation::read_number(entry.value("close", Json()));
  if (!high || !low || !close) return std::nullopt;
  return Bar{*high, *low, *close};
}

// The last `count` entries of a list (all of them when shorter).
std::vector<const Json*> tail(const Json& list, std::size_t count) {
  std::vector<const Json*> out;
  if (!list.is_array()) return out;
  std::size_t start = list.size() > count ? list.size() - count : 0;
  for (std::size_t i = start; i < list.size(); ++i) out.push_back(&list[i]);
  return out;
}

double mean(const std::vector<double>& values, std::size_t from, std::size_t to) {
  double sum = 0.0;
  for (std::size_t i = from; i < to; ++i) sum += values[i];
  return to > from ? sum / static_cast<double>(to - from) : 0.0;
}

double positive_or_zero(const Json& market, const char* key) {
  if (!market.is_object()) return 0.0;
  auto value = foundation::read_finite(market.value(key, Json()));
  return value && *value > 0.0 ? *value : 0.0;  // a negative quote is no reference
}

enum class Snap { Down, Up, Nearest };

// A whole multiple of `tick`, as the double nearest the exact decimal multiple.
// A value already on the grid but for binary rounding (2048.01 read as
// 2048.0099999999998) stays where it is instead of moving one tick.
double snap_to_grid(double x, double tick, Snap snap) {
  const double q = x / tick;
  const double nearest = std::nearbyint(q);
  double n;
  if (std::fabs(q - nearest) <= std::max(1e-9, 1e-12 * std::fabs(q))) {
    n = nearest;
  } else {
    n = snap == Snap::Down ? std::floor(q) : snap == Snap::Up ? std::ceil(q) : nearest;
  }
  if (!std::isfinite(n)) return n;
  return (foundation::Decimal::from_double(n) * foundation::Decimal::from_double(tick)).to_double();
}

double floor_to_tick(double x, double tick) { return snap_to_grid(x, tick, Snap::Down); }
double ceil_to_tick(double x, double tick) { return snap_to_grid(x, tick, Snap::Up); }

std::vector<double> gaps_of(const std::vector<double>& prices) {
  std::vector<double> gaps;
  for (std::size_t i = 0; i + 1 < prices.size(); ++i) gaps.push_back(std::fabs(prices[i + 1] - prices[i]));
  return gaps;
}

}  // namespace

bool is_gold_symbol(std::string_view symbol) {
  std::string clean;
  for (char c : foundation::ascii_upper(symbol)) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) clean.push_back(c);
  }
  return std::string_view(clean).starts_with("XAU") || clean.find("GOLD") != std::string::npos;
}

double _atr(const Json& bars, int period) {
  return venues::atr(venues::read_feature_bars(bars, "", venues::UnreadableBar::skip), period);
}

double _average_candle_length(const Json& bars, int period) {
  if (!bars.is_array()) return 0.0;
  std::vector<double> lengths;
  for (const Json* entry : tail(bars, static_cast<std::size_t>(std::max(1, period)))) {
    auto bar = read_bar(*entry);
    if (!bar) continue;
    double length = bar->high - bar->low;
    if (finite(length) && length > 0.0) lengths.push_back(length);
  }
  return mean(lengths, 0, lengths.size());
}

Json SpacingPolicy::to_json() const {
  Json out = Json::object();
  out["kind"] = kind;
  out["xau_legacy_unchanged"] = xau_legacy_unchanged;
  const bool legacy = kind == "xau_legacy";
  if (legacy && quote_aligned) out["quote_aligned"] = *quote_aligned;
  out["m1_atr"] = m1_atr;
  out["m1_average_candle_length"] = m1_average_candle_length;
  out["m5_atr"] = m5_atr;
  out["range_expansion_ratio"] = range_expansion_ratio;
  out["high_volatility"] = high_volatility;
  if (!legacy && quote_aligned) out["quote_aligned"] = *quote_aligned;
  out["volatility_multiplier"] = volatility_multiplier;
  out["first_entry_minimum_distance"] = first_entry_minimum_distance;
  out["minimum_spacing"] = minimum_spacing;
  out["normal_maximum_spacing"] = normal_maximum_spacing;
  if (hard_maximum_spacing) out["hard_maximum_spacing"] = *hard_maximum_spacing;
  out["instruction"] = instruction;
  return out;
}

SpacingPolicy SpacingPolicy::from_json(const Json& value) {
  SpacingPolicy p;
  if (!value.is_object()) return p;
  auto number = [&](const char* key) { return foundation::finite_or(value.value(key, Json()), 0.0); };
  p.kind = foundation::to_text(value.value("kind", Json()));
  p.xau_legacy_unchanged = foundation::is_json_true(value.value("xau_legacy_unchanged", Json()));
  if (value.contains("quote_aligned")) p.quote_aligned = foundation::truthy(value["quote_aligned"]);
  p.m1_atr = number("m1_atr");
  p.m1_average_candle_length = number("m1_average_candle_length");
  p.m5_atr = number("m5_atr");
  p.range_expansion_ratio = number("range_expansion_ratio");
  p.high_volatility = foundation::truthy(value.value("high_volatility", Json()));
  p.volatility_multiplier = number("volatility_multiplier");
  p.first_entry_minimum_distance = number("first_entry_minimum_distance");
  p.minimum_spacing = number("minimum_spacing");
  p.normal_maximum_spacing = number("normal_maximum_spacing");
  if (value.contains("hard_maximum_spacing")) p.hard_maximum_spacing = number("hard_maximum_spacing");
  p.instruction = foundation::to_text(value.value("instruction", Json()));
  return p;
}

SpacingPolicy adaptive_spacing_policy(std::string_view symbol, const Json& market,
                                      double tick_size, double minimum_limit_distance) {
  const bool gold = is_gold_symbol(symbol);
  if (!gold && !(tick_size > 0.0 && minimum_limit_distance >= 0.0)) {
    refuse("品种层距规则缺少有效tick或最小挂单距离");
  }
  const Json& m1 = venues::frame_bars(market, "m1");
  const Json& m5 = venues::frame_bars(market, "m5");
  const double acl = _average_candle_length(m1);
  const double m1_atr = _atr(m1);
  const double m5_atr = _atr(m5);

  std::vector<double> ranges;
  for (const Json* entry : tail(m1, 30)) {
    auto bar = read_bar(*entry);
    if (!bar) continue;
    double range = bar->high - bar->low;
    if (finite(range) && range > 0.0) ranges.push_back(range);
  }
  const std::size_t n = std::min<std::size_t>(5, ranges.size());
  double expansion = 1.0;
  if (ranges.size() > n) {
    const std::size_t split = ranges.size() - n;
    double before = 0.0;
    for (std::size_t i = 0; i < split; ++i) before += ranges[i];
    if (before > 0.0) expansion = mean(ranges, split, ranges.size()) / mean(ranges, 0, split);
  }
  const bool high_volatility =
      expansion >= 1.8 || (m5_atr > 0.0 && m1_atr > 0.0 && m1_atr >= 0.45 * m5_atr);
  double multiplier = high_volatility ? 1.5 : 1.0;
  double reference = positive_or_zero(market, "bid");
  if (reference == 0.0) reference = positive_or_zero(market, "ask");

  SpacingPolicy p;
  p.m1_atr = m1_atr;
  p.m1_average_candle_length = acl;
  p.m5_atr = m5_atr;
  p.range_expansion_ratio = foundation::py_round(expansion, 4);
  p.high_volatility = high_volatility;

  if (gold) {
    double latest_close = 0.0;
    if (m1.is_array()) {
      for (auto it = m1.rbegin(); it != m1.rend(); ++it) {
        if (!it->is_object()) continue;
        auto close = foundation::read_finite(it->value("close", Json()));
        if (close && *close > 0.0) {
          latest_close = *close;
          break;
        }
      }
    }
    const bool aligned = reference > 0.0 && latest_close > 0.0 &&
                         std::fabs(reference - latest_close) <=
                             std::max({0.02 * reference, 3.0 * m1_atr, 1.0});
    const double base = std::max({3.0 * minimum_limit_distance, 8.0 * tick_size, 0.12 * m1_atr,
                                  0.04 * m5_atr, 0.00001 * reference, 0.2});
    double first = base, minimum = 1.0, maximum = 5.0;
    if (aligned) {
      first = std::max({base, 0.14 * m1_atr, 0.18 * acl, 0.05 * m5_atr});
      minimum = std::max({1.0, 0.12 * m1_atr, 0.16 * acl, 0.04 * m5_atr});
      maximum = std::max({5.0, 2.5 * minimum, 0.65 * m1_atr, 0.22 * m5_atr});
    }
    const bool adaptive = aligned && (minimum > 1.000000001 || first > 1.05 * base ||
                                      maximum > 5.000000001);
    p.quote_aligned = aligned;
    p.first_entry_minimum_distance = first;
    p.minimum_spacing = minimum;
    if (adaptive) {
      const double scale = std::max({m1_atr, acl, 0.2 * m5_atr, 0.0});
      p.kind = "xau_adaptive_structure";
      p.volatility_multiplier = std::min(1.5, std::max(1.0, 1.0 + 0.04 * std::max(0.0, scale - 2.0)));
      p.normal_maximum_spacing = maximum;
      p.hard_maximum_spacing = 2.0 * maximum;
      p.instruction = kInstructionXauAdaptive;
    } else {
      p.kind = "xau_legacy";
      p.xau_legacy_unchanged = true;
      p.volatility_multiplier = multiplier;
      p.normal_maximum_spacing = 5.0;
      p.instruction = kInstructionXauLegacy;
    }
    return p;
  }

  const double first = std::max({minimum_limit_distance, 8.0 * tick_size, (2.0 / 3.0) * acl,
                                 0.00001 * reference}) * multiplier;
  const double noise = std::max({4.0 * tick_size, 1.25 * minimum_limit_distance, 0.25 * acl,
                                 0.00002 * reference}) * multiplier;
  const double normal = std::max({2.5 * noise, 1.5 * m1_atr, 0.55 * m5_atr, 0.0001 * reference}) *
                        multiplier;
  p.kind = "adaptive_structure";
  p.volatility_multiplier = multiplier;
  p.first_entry_minimum_distance = first;
  p.minimum_spacing = noise;
  p.normal_maximum_spacing = normal;
  p.hard_maximum_spacing = 2.0 * normal;
  p.instruction = kInstructionAdaptive;
  return p;
}

void validate_limit_price(std::string_view side_text, double price, double bid, double ask,
                          double minimum_distance) {
  if (!(bid > 0.0) || !(ask > 0.0) || ask < bid || !(minimum_distance >= 0.0)) {
    refuse("经纪商实时报价或最小挂单距离无效");
  }
  const std::string side = upper_side(side_text);
  if (side == "LONG") {
    if (!(price <= bid - minimum_distance)) {
      refuse("多单Limit必须低于Bid至少" + short_number(minimum_distance));
    }
    return;
  }
  if (side == "SHORT") {
    if (!(price >= ask + minimum_distance)) {
      refuse("空单Limit必须高于Ask至少" + short_number(minimum_distance));
    }
    return;
  }
  refuse(kInvalidSide);
}

void validate_first_entry_buffer(std::string_view side, double price, double bid, double ask,
                                 const SpacingPolicy& policy) {
  validate_limit_price(side, price, bid, ask, policy.first_entry_minimum_distance);
}

void validate_adaptive_spacing(std::string_view /*symbol*/, const std::vector<double>& prices,
                               const SpacingPolicy& policy) {
  if (policy.xau_legacy_unchanged || prices.size() < 2) return;
  const std::vector<double> gaps = gaps_of(prices);
  const double minimum = policy.minimum_spacing;
  if (minimum > 0.0) {
    for (double gap : gaps) {
      if (gap + 1e-12 < minimum) refuse("挂单层距过密，低于当前噪声下限 " + short_number(minimum));
    }
  }
  const double maximum = policy.hard_maximum_spacing.value_or(0.0);
  if (maximum > 0.0) {
    for (double gap : gaps) {
      if (gap > maximum + 1e-12) refuse("挂单层距过远，超过当前短线结构上限 " + short_number(maximum));
    }
  }
}

TrimmedLadder trim_excessive_spacing(std::string_view side_text, const std::vector<double>& prices,
                                     const SpacingPolicy& policy, int minimum_levels) {
  const std::string side = upper_side(side_text);
  if (!is_long_or_short(side)) refuse(kInvalidSide);
  const double maximum = policy.hard_maximum_spacing.value_or(0.0);
  if (std::isnan(maximum)) refuse("挂单层距参数无效");
  if (minimum_levels < 1 || prices.size() < static_cast<std::size_t>(minimum_levels)) {
    refuse("挂单层数低于最小结构要求");
  }
  for (double price : prices) {
    if (!finite(price) || price <= 0.0) refuse(kInvalidPositivePrice);
  }
  if (!(maximum > 0.0) || prices.size() < 2) return {prices, std::nullopt};
  const std::vector<double> gaps = gaps_of(prices);
  auto offending = std::find_if(gaps.begin(), gaps.end(),
                                [&](double gap) { return gap > maximum + 1e-12; });
  if (offending == gaps.end()) return {prices, std::nullopt};
  const std::size_t kept = static_cast<std::size_t>(offending - gaps.begin()) + 1;
  if (kept < static_cast<std::size_t>(minimum_levels)) {
    refuse(fmt::format("挂单层距过远，最近可用结构仅{}层，低于最少{}层", kept, minimum_levels));
  }
  Json feedback = Json::object();
  feedback["code"] = "ladder_spacing_trimmed";
  feedback["side"] = side;
  feedback["requested_levels"] = prices.size();
  feedback["kept_levels"] = kept;
  feedback["hard_maximum_spacing"] = maximum;
  feedback["offending_gap"] = *offending;
  feedback["message"] = fmt::format("{}第{}层与近端结构相距{}，超过当前上限{}；保留最近{}层", side,
                                    kept + 1, short_number(*offending), short_number(maximum), kept);
  return {std::vector<double>(prices.begin(), prices.begin() + static_cast<long>(kept)),
          std::move(feedback)};
}

void validate_structure_spacing(const std::vector<double>& prices, double tick_size) {
  if (prices.size() < 3) return;
  const std::vector<double> gaps = gaps_of(prices);
  for (double gap : gaps) {
    if (!finite(gap) || gap <= 0.0) refuse("AI挂单层级间距无效");
  }
  const auto [smallest, largest] = std::minmax_element(gaps.begin(), gaps.end());
  const double tolerance = std::max(2.0 * std::fabs(tick_size), 0.015 * *largest);
  if (*largest - *smallest <= tolerance) {
    refuse("AI挂单层级形成等距网格，未体现各自的短线结构；本轮不下单并重新分析");
  }
}

NormalizedLadder normalize_ladder_spacing(std::string_view side_text,
                                          const std::vector<double>& prices, double tick_size,
                                          double minimum_spacing) {
  const std::string side = upper_side(side_text);
  if (!is_long_or_short(side)) refuse(kInvalidSide);
  if (!finite(tick_size) || tick_size <= 0.0 || !finite(minimum_spacing)) {
    refuse("层距修正参数无效");
  }
  const double minimum = std::max(0.0, minimum_spacing);
  for (double price : prices) {
    if (!finite(price) || price <= 0.0) refuse(kInvalidPositivePrice);
  }
  NormalizedLadder out{prices, false};
  for (std::size_t i = 1; i < out.prices.size(); ++i) {
    const double previous = out.prices[i - 1];
    double level = out.prices[i];
    if (side == "LONG") {
      if (level > previous - minimum) {
        level = previous - minimum;
        out.changed = true;
      }
      level = floor_to_tick(level, tick_size);
      if (level >= previous) {
        level = previous - tick_size;
        out.changed = true;
      }
    } else {
      if (level < previous + minimum) {
        level = previous + minimum;
        out.changed = true;
      }
      level = ceil_to_tick(level, tick_size);
      if (level <= previous) {
        level = previous + tick_size;
        out.changed = true;
      }
    }
    if (!finite(level) || level <= 0.0) refuse("层距修正后价格超出有效范围");
    out.prices[i] = level;
  }
  return out;
}

Json PendingLevel::to_json() const {
  Json out = Json::object();
  out["side"] = side;
  out["price"] = price;
  out["volume"] = volume;
  out["stop_loss"] = stop_loss;
  out["reason"] = reason;
  return out;
}

int minimum_pending_levels(int levels_per_side) {
  if (levels_per_side < 1 || levels_per_side > 100) refuse("用户设置的挂单数量无效");
  return std::max(1, (levels_per_side + 1) / 2);
}

Json group_exact_pending_orders(const Json& orders, std::string_view direction_mode,
                                int levels_per_side, bool allow_partial,
                                const Json& minimum_levels_per_side) {
  if (!orders.is_array() || levels_per_side < 1 || levels_per_side > 100) {
    refuse("AI挂单数组或用户设置的挂单数量无效");
  }
  auto read_minimum = [&](const Json& value) {
    auto whole = foundation::read_whole(value);
    if (!whole) refuse("AI挂单最少层数无效");
    if (*whole < 1 || *whole > levels_per_side) refuse("AI挂单最少层数超出用户设置范围");
    return static_cast<int>(*whole);
  };
  int minimum_long = 1, minimum_short = 1;
  if (minimum_levels_per_side.is_object()) {
    minimum_long = read_minimum(minimum_levels_per_side.value("LONG", Json(1)));
    minimum_short = read_minimum(minimum_levels_per_side.value("SHORT", Json(1)));
  } else if (!minimum_levels_per_side.is_null()) {
    minimum_long = minimum_short = read_minimum(minimum_levels_per_side);
  }

  Json groups = Json::object();
  groups["LONG"] = Json::array();
  groups["SHORT"] = Json::array();
  for (const Json& order : orders) {
    if (!order.is_object()) refuse("AI挂单层级格式无效");
    const std::string upper = foundation::ascii_upper(foundation::to_trimmed_text(order.value("side", Json())));
    if (!is_long_or_short(upper)) refuse("AI挂单层级缺少有效方向");
    if (foundation::to_trimmed_text(order.value("reason", Json())).empty()) {
      refuse("每一层挂单都必须说明对应的短线结构理由");
    }
    groups[upper].push_back(order);
  }

  std::vector<std::string> expected;
  if (direction_mode == "two_way") {
    expected = {"LONG", "SHORT"};
  } else {
    const bool has_long = !groups["LONG"].empty();
    const bool has_short = !groups["SHORT"].empty();
    if (has_long == has_short) refuse("单向模式必须且只能返回一个方向的完整挂单");
    expected = {has_long ? "LONG" : "SHORT"};
  }
  for (const std::string& side : expected) {
    const Json& group = groups[side];
    const int count = static_cast<int>(group.size());
    const int minimum = side == "LONG" ? minimum_long : minimum_short;
    const bool wrong = count > levels_per_side || (!allow_partial && count != levels_per_side) ||
                       (allow_partial && count < minimum);
    if (wrong) {
      const std::string range = allow_partial ? fmt::format("{}-{}", minimum, levels_per_side)
                                              : fmt::format("{}", levels_per_side);
      refuse(fmt::format("{}允许层数为{}层，实际为{}层", side, range, count));
    }
    std::vector<std::string> seen;
    for (const Json& order : group) {
      std::string reason = foundation::casefold(foundation::to_trimmed_text(order["reason"]));
      if (std::find(seen.begin(), seen.end(), reason) != seen.end()) {
        refuse(side + "每一层必须给出各自不同的短线结构依据，不能复制同一理由");
      }
      seen.push_back(std::move(reason));
    }
  }
  return groups;
}

PrefillPlan validate_prefill_plan(const Json& plan, double bid, double ask,
                                  int minimum_expiry_minutes) {
  constexpr const char* kMissing = "AI必须给出挂单时效和上下失效线";
  auto field = [&](const char* key) { return plan.is_object() ? plan.value(key, Json()) : Json(); };
  Json lifetime_value = 0;
  for (const char* key : {"pending_expiry_minutes", "expires_minutes", "duration_minutes"}) {
    Json value = field(key);
    // 0 and "0" alike mean "not given", so the next key is read.
    if (foundation::truthy(value) && !foundation::is_missing(value)) {
      lifetime_value = value;
      break;
    }
  }
  auto lifetime = foundation::read_number(lifetime_value);
  auto below = foundation::read_number(field("cancel_if_below"));
  auto above = foundation::read_number(field("cancel_if_above"));
  if (!lifetime || !finite(*lifetime) || !below || !above) refuse(kMissing);
  PrefillPlan out;
  out.lifetime_minutes = static_cast<int>(std::trunc(std::clamp(*lifetime, -1e9, 1e9)));
  out.cancel_below = *below;
  out.cancel_above = *above;
  out.expected_path = foundation::to_trimmed_text(field("expected_path"));

  const int minimum = std::max(15, minimum_expiry_minutes);
  if (minimum > 120) refuse("AI挂单最低时效必须在15到120分钟之间");
  if (out.lifetime_minutes < minimum || out.lifetime_minutes > 120) {
    refuse(fmt::format("AI挂单时效必须在{}到120分钟之间", minimum));
  }
  if (out.expected_path.empty()) refuse("AI必须说明挂单成交前希望价格走出的路径");
  for (double v : {bid, ask, out.cancel_below, out.cancel_above}) {
    if (!finite(v) || v <= 0.0) refuse("实时报价或AI失效线无效");
  }
  if (ask < bid) refuse("实时报价或AI失效线无效");
  if (!(out.cancel_below < bid && bid <= ask && ask < out.cancel_above)) {
    refuse("AI上下失效线必须包围当前Bid/Ask，且当前价格尚未触发失效");
  }
  return out;
}

double normalize_volume(double volume, double minimum, double step, double maximum) {
  if (!finite(volume) || !finite(minimum) || !finite(step) || !finite(maximum) || volume <= 0.0 ||
      step <= 0.0) {
    refuse("手数参数无效");
  }
  // On the grid that starts at the minimum, computed in decimal so that the
  // result is an exact multiple of the step (0.03, not 0.030000000000000002).
  const double steps = std::floor((volume - minimum) / step + 1e-9);
  double result = minimum;
  if (steps > 0.0) {
    using foundation::Decimal;
    result = (Decimal::from_double(minimum) + Decimal::from_double(steps) * Decimal::from_double(step))
                 .to_double();
  }
  if (result > maximum + 1e-9) refuse("计算后的手数超过经纪商上限");
  return result;
}

std::vector<PendingLevel> build_levels(std::string_view side_text, const std::vector<double>& prices,
                                       double start_volume, double multiplier, double minimum,
                                       double step, double maximum, double stop_loss,
                                       const std::vector<std::string>& reasons) {
  const std::string side = upper_side(side_text);
  if (!is_long_or_short(side) || prices.empty() || !(multiplier >= 1.0) || prices.size() > 100) {
    refuse("马丁挂单计划参数无效");
  }
  for (std::size_t i = 0; i < prices.size(); ++i) {
    if (!finite(prices[i]) || prices[i] <= 0.0) refuse("挂单价格必须是唯一的正数");
    for (std::size_t j = 0; j < i; ++j) {
      if (prices[j] == prices[i]) refuse("挂单价格必须是唯一的正数");
    }
  }
  for (std::size_t i = 1; i < prices.size(); ++i) {
    if (side == "LONG" && !(prices[i] < prices[i - 1])) refuse("多单层级必须按由近到远递减排列");
    if (side == "SHORT" && !(prices[i] > prices[i - 1])) refuse("空单层级必须按由近到远递增排列");
  }
  if (stop_loss != 0.0) {
    const auto [low, high] = std::minmax_element(prices.begin(), prices.end());
    if (side == "LONG" && stop_loss >= *low) refuse("多单统一止损必须低于最后一个挂单");
    if (side == "SHORT" && stop_loss <= *high) refuse("空单统一止损必须高于最后一个挂单");
  }
  std::vector<PendingLevel> levels;
  for (std::size_t i = 0; i < prices.size(); ++i) {
    const double raw = start_volume * std::pow(multiplier, static_cast<double>(i));
    levels.push_back(PendingLevel{side, prices[i], normalize_volume(raw, minimum, step, maximum),
                                  stop_loss, i < reasons.size() ? reasons[i] : "AI计划层级"});
  }
  return levels;
}

double remote_stop_distance(std::string_view symbol, double minimum_limit_distance,
                            double configured_buffer, double tick_size) {
  for (double v : {minimum_limit_distance, configured_buffer, tick_size}) {
    if (!finite(v) || v < 0.0) refuse("AI马丁止损距离参数无效");
  }
  if (tick_size <= 0.0) refuse("AI马丁止损距离参数无效");
  return std::max({configured_buffer, 5.0 * minimum_limit_distance, 10.0 * tick_size,
                   is_gold_symbol(symbol) ? 5.0 : 0.0});
}

double stop_noise_distance(const SpacingPolicy& policy, double configured_distance,
                           double tick_size) {
  if (!finite(tick_size) || tick_size <= 0.0) refuse("止损噪声带tick参数无效");
  double result = 0.0;
  for (double v : {configured_distance, policy.m1_atr, 0.35 * policy.m5_atr,
                   policy.m1_average_candle_length, 10.0 * tick_size}) {
    if (finite(v) && v >= 0.0) result = std::max(result, v);
  }
  return result;
}

namespace {

// Swing lows (LONG) or highs (SHORT) of the last 48 bars: a bar extreme that
// no bar within two places on either side exceeds.
std::vector<double> swing_points(const Json& bars, bool long_side) {
  std::vector<Bar> readable;
  for (const Json* entry : tail(bars, 48)) {
    auto bar = read_bar(*entry);
    if (!bar || !finite(bar->high) || !finite(bar->low) || bar->high < bar->low) continue;
    readable.push_back(*bar);
  }
  std::vector<double> points;
  for (std::size_t i = 2; i + 2 < readable.size(); ++i) {
    bool swing = true;
    for (std::size_t j = i - 2; j <= i + 2 && swing; ++j) {
      swing = long_side ? readable[i].low <= readable[j].low : readable[i].high >= readable[j].high;
    }
    if (swing) points.push_back(long_side ? readable[i].low : readable[i].high);
  }
  return points;
}

}  // namespace

double hybrid_nearer_structural_stop(std::string_view side_text, const std::vector<double>& prices,
                                     double old_stop, const Json& market, double tick_size,
                                     double minimum_distance, double bid, double ask,
                                     double invalidation_price) {
  const std::string side = upper_side(side_text);
  const bool long_side = side == "LONG";
  const double quote = long_side ? bid : ask;
  if (!is_long_or_short(side) || !(tick_size > 0.0) || !(old_stop > 0.0) || !(quote > 0.0) ||
      prices.empty() || !market.is_object()) {
    return old_stop;
  }
  const double minimum = std::max(minimum_distance, tick_size);
  const Json& m1 = venues::frame_bars(market, "m1");
  const Json& m5 = venues::frame_bars(market, "m5");
  const double edge = long_side ? *std::min_element(prices.begin(), prices.end())
                                : *std::max_element(prices.begin(), prices.end());
  auto nearest_beyond = [&](const Json& bars) -> std::optional<double> {
    std::optional<double> best;
    for (double p : swing_points(bars, long_side)) {
      if (long_side ? !(p < edge) : !(p > edge)) continue;
      if (!best || (long_side ? p > *best : p < *best)) best = p;
    }
    return best;
  };
  const auto s1 = nearest_beyond(m1);
  const auto s5 = nearest_beyond(m5);
  if (!s1 || !s5) return old_stop;
  const double m1_atr = _atr(m1);
  const double m5_atr = _atr(m5);
  if (std::fabs(*s1 - *s5) > std::max({12.0 * tick_size, 0.9 * m1_atr, 0.35 * m5_atr})) {
    return old_stop;
  }
  const double anchor = long_side ? std::min(*s1, *s5) : std::max(*s1, *s5);
  const double clearance = std::max(3.0 * tick_size, 0.3 * m1_atr);
  const double candidate = long_side ? floor_to_tick(anchor - clearance, tick_size)
                                     : ceil_to_tick(anchor + clearance, tick_size);
  const bool beyond_edge = long_side ? candidate < edge : candidate > edge;
  const bool clear_of_quote = (long_side ? quote - candidate : candidate - quote) >= minimum;
  const bool beyond_invalidation =
      invalidation_price <= 0.0 ||
      (long_side ? candidate < invalidation_price : candidate > invalidation_price);
  const bool closer = long_side ? candidate > old_stop : candidate < old_stop;
  return beyond_edge && clear_of_quote && beyond_invalidation && closer ? candidate : old_stop;
}

double effective_tick_value(double tick_size, double tick_value, double contract_size) {
  if (!finite(tick_size) || tick_size <= 0.0) refuse("tick size无效");
  const double value = finite(tick_value) && tick_value > 0.0 ? tick_value : 0.0;
  const double fallback =
      finite(contract_size) && contract_size > 0.0 ? tick_size * contract_size : 0.0;
  if (fallback > 0.0 && (value == 0.0 || value < fallback / 20.0 || value > fallback * 20.0)) {
    return fallback;
  }
  if (value == 0.0) refuse("经纪商未提供有效tick value");
  return value;
}

double target_price_for_profit(std::string_view side_text,
                               const std::vector<LadderPosition>& positions, double target_profit,
                               double /*current_price*/, double tick_size, double tick_value) {
  const std::string side = upper_side(side_text);
  if (!is_long_or_short(side) || !(target_profit >= 0.0) || !(tick_size > 0.0) ||
      !(tick_value > 0.0)) {
    refuse("目标盈利或合约规格无效");
  }
  double volume = 0.0, weighted_sum = 0.0;
  for (const LadderPosition& row : positions) {
    if (upper_side(row.side) != side || !(row.volume > 0.0)) continue;
    volume += row.volume;
    weighted_sum += row.price * row.volume;
  }
  if (volume <= 0.0) refuse("该方向没有持仓");
  const double weighted = weighted_sum / volume;
  const double move = target_profit * tick_size / (volume * tick_value);
  const double price = side == "LONG" ? weighted + move : weighted - move;
  if (!finite(price) || price <= 0.0) refuse("目标盈利价格计算失败");
  // The nearest price on the tick grid itself (with a tick of 0.25, 4500.08 is
  // not a price the venue takes). That can fall behind the average entry, a
  // take profit at a loss, or on it when a profit is asked for: then one tick
  // further in the profit direction. A zero target may sit on the entry; the
  // entry of lots on one grid price is that price up to binary rounding.
  const bool long_side = side == "LONG";
  double snapped = snap_to_grid(price, tick_size, Snap::Nearest);
  const double ticks_behind = (long_side ? weighted - snapped : snapped - weighted) / tick_size;
  const double rounding = std::max(1e-9, 1e-12 * std::fabs(weighted / tick_size));
  if (target_profit > 0.0 ? ticks_behind >= 0.0 : ticks_behind > rounding) {
    snapped = snap_to_grid(long_side ? snapped + tick_size : snapped - tick_size, tick_size,
                           Snap::Nearest);
  }
  if (!finite(snapped) || snapped <= 0.0) refuse("目标盈利价格计算失败");
  return snapped;
}

std::vector<double> target_prices_by_filled_count(std::string_view side,
                                                  const std::vector<PendingLevel>& levels,
                                                  double target_profit, double current_price,
                                                  double tick_size, double tick_value) {
  std::vector<double> targets;
  std::vector<LadderPosition> filled;
  for (const PendingLevel& level : levels) {
    filled.push_back({std::string(side), level.price, level.volume});
    targets.push_back(
        target_price_for_profit(side, filled, target_profit, current_price, tick_size, tick_value));
  }
  return targets;
}

double theoretical_stop_loss(const std::vector<PendingLevel>& levels, double tick_size,
                             double tick_value) {
  if (levels.empty() || !(tick_size > 0.0) || !(tick_value > 0.0)) {
    refuse("挂单层级或合约价值无效，无法计算理论止损");
  }
  double total = 0.0;
  for (const PendingLevel& level : levels) {
    if (!(level.stop_loss > 0.0)) refuse("挂单未设置有效止损，无法计算理论止损");
    const double distance =
        level.side == "LONG" ? level.price - level.stop_loss : level.stop_loss - level.price;
    if (!(distance > 0.0)) refuse("挂单止损方向无效");
    total += distance / tick_size * tick_value * level.volume;
  }
  if (!finite(total)) refuse("理论止损计算结果无效");
  return total;
}

FirstLevelStop first_level_stop_and_trim(std::string_view side_text,
                                         const std::vector<PendingLevel>& levels,
                                         double loss_amount, double tick_size, double tick_value,
                                         double minimum_distance) {
  const std::string side = upper_side(side_text);
  if (!is_long_or_short(side) || levels.empty()) refuse("第一层总止损层级无效");
  for (double v : {loss_amount, tick_size, tick_value, minimum_distance}) {
    if (!finite(v)) refuse("第一层总止损参数不是有限数");
  }
  if (loss_amount <= 0.0 || tick_size <= 0.0 || tick_value <= 0.0 || minimum_distance < 0.0) {
    refuse("第一层总止损参数无效");
  }
  const PendingLevel& first = levels.front();
  if (upper_side(first.side) != side) refuse("第一层总止损方向不一致");
  if (!finite(first.price) || first.price <= 0.0 || !finite(first.volume) || first.volume <= 0.0) {
    refuse("第一层总止损价格或手数无效");
  }
  const double broker = std::max(minimum_distance, tick_size);
  const double move = loss_amount * tick_size / (first.volume * tick_value);
  double stop;
  if (side == "LONG") {
    const double candidate = std::min(first.price - move, first.price - broker);
    stop = std::min(ceil_to_tick(candidate, tick_size), floor_to_tick(first.price - broker, tick_size));
  } else {
    const double candidate = std::max(first.price + move, first.price + broker);
    stop = std::max(floor_to_tick(candidate, tick_size), ceil_to_tick(first.price + broker, tick_size));
  }
  if (!finite(stop) || stop <= 0.0) refuse("第一层总止损价格计算失败");
  FirstLevelStop out{{}, stop};
  for (const PendingLevel& level : levels) {
    if (upper_side(level.side) != side) refuse("第一层总止损层级方向不一致");
    const double distance = side == "LONG" ? level.price - stop : stop - level.price;
    if (distance < broker - 1e-9) break;
    PendingLevel kept = level;
    kept.stop_loss = stop;
    out.levels.push_back(std::move(kept));
  }
  if (out.levels.empty()) refuse("第一层无法在经纪商最小止损距离内设置总止损");
  return out;
}

ActiveLossStop shared_stop_price_for_active_loss(std::string_view side_text,
                                                 double weighted_open_price, double volume,
                                                 double loss_amount, double tick_size,
                                                 double tick_value, double current_bid,
                                                 double current_ask, double minimum_distance) {
  constexpr const char* kInvalid = "共同止损参数无效";
  const std::string side = upper_side(side_text);
  if (!is_long_or_short(side)) refuse(kInvalid);
  for (double v : {weighted_open_price, volume, loss_amount, tick_size, tick_value, current_bid,
                   current_ask, minimum_distance}) {
    if (!finite(v)) refuse(kInvalid);
  }
  if (weighted_open_price <= 0.0 || volume <= 0.0 || loss_amount <= 0.0 || tick_size <= 0.0 ||
      tick_value <= 0.0 || minimum_distance < 0.0) {
    refuse(kInvalid);
  }
  const double minimum = std::max(minimum_distance, tick_size);
  const double move = loss_amount * tick_size / (volume * tick_value);
  const double loss_stop = side == "LONG" ? weighted_open_price - move : weighted_open_price + move;
  ActiveLossStop out;
  if (side == "LONG") {
    if (current_bid > 0.0) {
      const double edge = current_bid - minimum;
      out.stop_price = std::min(ceil_to_tick(std::min(loss_stop, edge), tick_size),
                                floor_to_tick(edge, tick_size));
      out.loss_cap_breached = current_bid <= loss_stop;
    } else {
      out.stop_price = ceil_to_tick(loss_stop, tick_size);
    }
  } else {
    if (current_ask > 0.0) {
      const double edge = current_ask + minimum;
      out.stop_price = std::max(floor_to_tick(std::max(loss_stop, edge), tick_size),
                                ceil_to_tick(edge, tick_size));
      out.loss_cap_breached = current_ask >= loss_stop;
    } else {
      out.stop_price = floor_to_tick(loss_stop, tick_size);
    }
  }
  if (!finite(out.stop_price) || out.stop_price <= 0.0) refuse("共同止损价格计算失败");
  return out;
}

}  // namespace qv::rules
