/*
 * Turns a free-form cadence choice into a fixed policy record, and measures how the fills of a
 * trading day compare with the profile's target. A policy call first maps the text to a mode code
 * through an alias table, then copies the matching row of a constant table into JSON. The review
 * fixes the day's bounds, gathers the fills and closes inside them, and derives intervals, a
 * projection and a status. The feedback step reads that status to decide whether a suggested
 * adjustment may stand, so the review has to be built first. No state is kept between calls, and
 * the measuring time comes in as an argument.
 */
#include "rules/frequency.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "foundation/clock.h"
#include "foundation/numbers.h"
#include "foundation/text.h"
#include "foundation/trading_clock.h"
#include "foundation/values.h"

namespace qv::rules {
namespace {

using foundation::py_round;

// Both members are views, so a row must point at text that outlives it, as the string literals in
// the tables do.
struct Alias {
  std::string_view spelling;
  std::string_view mode;
};

// Spellings must stay in lower case, because lookup compares them with the text as given and with
// its lowered form. A mode named here needs a row in kTradeRows, otherwise row_for silently
// answers with the medium row.
constexpr Alias kTradeAliases[] = {
    {"low", "low"},       {"低频", "low"},   {"medium", "medium"},
    {"中频", "medium"},   {"normal", "medium"}, {"high", "high"},
    {"高频", "high"},     {"every_analysis", "every_analysis"},
    {"每次分析完必下单", "every_analysis"},
};

// "every_analysis" is not a spelling here, just as "continuous" is not one in the trade table. A
// value carried from one setting to the other therefore ends as "medium".
constexpr Alias kMartingaleAliases[] = {
    {"low", "low"},           {"低频", "low"},          {"medium", "medium"},
    {"中频", "medium"},       {"normal", "medium"},     {"high", "high"},
    {"高频", "high"},         {"continuous", "continuous"}, {"持续运行", "continuous"},
    {"持续", "continuous"},
};

// Works in two passes over the table. " HIGH " is trimmed to "HIGH", misses the exact pass, is
// lowered to "high" and then matches.
template <std::size_t N>
std::string lookup(const Json& value, const Alias (&aliases)[N]) {
  const std::string trimmed = foundation::to_trimmed_text(value);
  // Every spelling is its own lower case, so a text that is one needs no lowering.
  for (const Alias& alias : aliases) {
    if (alias.spelling == trimmed) return std::string(alias.mode);
  }
  const std::string lower = foundation::to_lower(trimmed);
  for (const std::string& key : {lower, trimmed}) {
    for (const Alias& alias : aliases) {
      if (alias.spelling == key) return std::string(alias.mode);
    }
  }
  // Unrecognised text gets the middle cadence instead of an error, so a typing mistake cannot
  // select the fastest mode.
  return "medium";
}

// The position in floors and targets is the index returned by profile_index. The order scalp,
// short, swing, position must therefore stay the same here, in the rows and in kProfiles.
struct TradeRow {
  std::string_view mode, label;
  int entries_per_hour;
  // Only copied into the policy as wait_review_multiplier; no wait is scaled by it here.
  double wait_multiplier;
  int floors[4];                  // scalp, short, swing, position
  std::string_view targets[4];
  std::string_view instruction;
};

// The medium row must stay second, because row_for falls back to index 1. The empty targets of the
// last row are reported as an empty string, which means that mode carries no daily range.
constexpr TradeRow kTradeRows[] = {
    {"low", "低频", 3, 1.0, {62, 64, 73, 80}, {"8-16", "4-8", "1-2", "0-1"},
     "只接受更清晰的结构位置和更强的先到TP证据；提高质量门槛，但不靠延长等待冒充质量。"},
    {"medium", "中频", 5, 1.0, {0, 0, 0, 0}, {"20-40", "10-20", "1-5", "1"},
     "保持原有质量与节奏，当前证据达到所选时间框架标准就执行。"},
    {"high", "高频", 10, 0.5, {0, 0, 0, 0}, {"30-50", "15-25", "2-7", "1-3"},
     "更积极采纳普通但因果完整的有效机会，降低等待权重并缩短必要复核，不要求多周期完美一致，硬风控不变。"},
    {"every_analysis", "每次分析完必下单", 12, 0.25, {0, 0, 0, 0}, {"", "", "", ""},
     "每次分析完必下单：交易时段内每一轮完整分析都必须给出方向、价格路径和预期决策；只要数据、价格、"
     "保护和风控规则全部通过，就提交一笔带止损止盈保护的订单。此模式用于执行测试和高风险用户。"
     "硬规则仍可阻止下单：止损或止盈过近、行情过期、价格无效、保护单失败、风险超限、交易所或经纪商拒单、"
     "时间过滤。高频只缩短复核，低频只提高质量门槛。"},
};

// An empty key counts as "short" and gives 1. An unknown key gives -1, which the caller must test
// before using the result as an array index.
int profile_index(std::string_view profile_key) {
  const std::string_view key = profile_key.empty() ? "short" : profile_key;
  constexpr std::string_view kProfiles[] = {"scalp", "short", "swing", "position"};
  for (int i = 0; i < 4; ++i) {
    if (kProfiles[i] == key) return i;
  }
  return -1;
}

// The rows are filled by position and many neighbouring fields are plain int. Moving a field
// without moving its column in the rows would still compile and would silently swap limits.
struct MartingaleRow {
  std::string_view mode, label;
  int normal_review, pending_review, pending_min, pending_max, rejected_retry, pause_min, pause_max;
  std::string_view quality_bias;
  int minimum_range_30m, maximum_large_trend_30m, maximum_one_way_over_8_30m,
      minimum_two_sided_reversion;
  bool allow_soft_pause_promotion;
  double target_activation_rate;
  bool continuous;
  std::string_view instruction;
};

// From low to continuous the activation limits loosen step by step: the minimum range falls 66,
// 58, 53, 48, while the maximum large trend rises 18, 22, 27, 30. Medium stays second for the
// fallback in row_for.
constexpr MartingaleRow kMartingaleRows[] = {
    {"low", "低频", 20, 20, 1, 20, 5, 5, 20, "higher", 66, 18, 28, 58, false, 0.3, false,
     "低频：只在区间风险和可执行空间更清晰时授权，保持硬风控不变。"},
    {"medium", "中频", 10, 10, 1, 10, 2, 3, 10, "normal", 58, 22, 34, 52, true, 0.5, false,
     "中频：正常可承受震荡且有合法挂单空间即可授权，不要求教科书式M5确认。"},
    {"high", "高频", 4, 4, 1, 6, 1, 2, 6, "slightly_relaxed", 53, 27, 40, 47, true, 0.7, false,
     "高频：缩短复核，接受普通但因果完整的可承受震荡，不在明确单边时追单。"},
    {"continuous", "持续运行", 2, 2, 1, 4, 1, 1, 3, "cadence_first", 48, 30, 45, 42, true, 0.85,
     true, "持续运行：持续复核可承受震荡；仅超级单边、流动性失效或连续三次真实止损时暂停。"},
};

// Returns a reference into the constant table, so it remains valid after the call. A table passed
// here needs at least two rows.
template <typename Row, std::size_t N>
const Row& row_for(const Row (&rows)[N], std::string_view mode) {
  for (const Row& row : rows) {
    if (row.mode == mode) return row;
  }
  return rows[1];  // medium
}

// Whole numbers in a text such as "10-20".
std::vector<long long> whole_numbers(std::string_view text) {
  std::vector<long long> out;
  long long current = 0;
  bool in_number = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      // The cap is applied after each digit, so a very long run of digits stays at one billion and
      // the next multiplication by ten still fits in the type.
      current = std::min<long long>(current * 10 + (c - '0'), 1'000'000'000);
      in_number = true;
    } else if (in_number) {
      // A character that is not a digit ends the number, including a sign or a decimal point. In
      // "10-20" the hyphen stores 10, and "1.5" would give 1 and 5.
      out.push_back(current);
      current = 0;
      in_number = false;
    }
  }
  // A number that ends the text has no separator after it to store it, such as the 20 in "10-20".
  if (in_number) out.push_back(current);
  return out;
}

// Keeps "not measured" as null, so a reader can tell it from a measured zero.
Json nullable(std::optional<double> value) { return value ? Json(*value) : Json(nullptr); }

// Truncates toward zero and clamps while the value is still a double, so a huge number never
// reaches the integer conversion. With the range 0 to 20, 2.9 gives 2, 1e30 gives 20 and an
// unreadable value gives 0.
long long clamped_whole(const Json& value, long long low, long long high) {
  auto number = foundation::read_finite(value);
  if (!number) return 0;
  const double truncated = std::trunc(*number);
  return static_cast<long long>(std::clamp(truncated, static_cast<double>(low), static_cast<double>(high)));
}

// Bounds how much of a list from the AI answer is stored. Anything but an array becomes an empty
// array, so readers can iterate without a type check; the items themselves are not converted.
Json first_four(const Json& value) {
  Json out = Json::array();
  if (!value.is_array()) return out;
  for (std::size_t i = 0; i < value.size() && i < 4; ++i) out.push_back(value[i]);
  return out;
}

}  // namespace

// The match is exact and case-sensitive. A name missing from the array makes a real fill invisible
// to the daily count.
bool is_fill_event(std::string_view event) {
  return std::find(_FILL_EVENTS.begin(), _FILL_EVENTS.end(), event) != _FILL_EVENTS.end();
}

// This set shares no name with the fill events, so the order in which span_events tests the two
// does not matter.
bool is_close_event(std::string_view event) {
  return std::find(_CLOSE_EVENTS.begin(), _CLOSE_EVENTS.end(), event) != _CLOSE_EVENTS.end();
}

std::string normalize_trade_frequency(const Json& value) { return lookup(value, kTradeAliases); }

std::string normalize_martingale_frequency(const Json& value) {
  return lookup(value, kMartingaleAliases);
}

// Accepts the raw setting, since it is normalised first. For "low" and "swing" the index is 2,
// which gives a quality floor of 73 and a target of "1-2".
Json trade_frequency_policy(const Json& value, std::string_view profile_key) {
  const std::string mode = normalize_trade_frequency(value);
  const TradeRow& row = row_for(kTradeRows, mode);
  const int index = profile_index(profile_key);
  Json policy = Json::object();
  policy["mode"] = row.mode;
  policy["label"] = row.label;
  // An unknown profile gets a floor of 0 and an empty target, not the numbers of some other
  // profile.
  policy["quality_floor"] = index >= 0 ? row.floors[index] : 0;
  policy["maximum_entries_per_hour"] = row.entries_per_hour;
  policy["target_trades_per_day"] = index >= 0 ? std::string(row.targets[index]) : std::string();
  // Compares the normalised code, so the Chinese spelling sets the flag as well.
  policy["must_plan_each_valid_analysis"] = mode == "every_analysis";
  policy["wait_review_multiplier"] = row.wait_multiplier;
  policy["instruction"] = row.instruction;
  policy["hard_safety_unchanged"] = true;
  return policy;
}

// Takes the same alias and row path as trade_frequency_policy, so the two cannot disagree about
// the limit.
int maximum_entries_per_hour(const Json& value) {
  return row_for(kTradeRows, normalize_trade_frequency(value)).entries_per_hour;
}

// The thresholds that gate activation are grouped in an object of their own, while the review
// times stay at the top level.
Json martingale_frequency_policy(const Json& value) {
  const MartingaleRow& row = row_for(kMartingaleRows, normalize_martingale_frequency(value));
  Json activation = Json::object();
  activation["minimum_range_30m"] = row.minimum_range_30m;
  activation["maximum_large_trend_30m"] = row.maximum_large_trend_30m;
  activation["maximum_one_way_over_8_30m"] = row.maximum_one_way_over_8_30m;
  activation["minimum_two_sided_reversion"] = row.minimum_two_sided_reversion;
  activation["allow_soft_pause_promotion"] = row.allow_soft_pause_promotion;
  // Present but null for all cadences: the cadence puts no number on the initial levels.
  activation["maximum_initial_levels_per_side"] = nullptr;
  activation["target_activation_rate"] = row.target_activation_rate;
  Json policy = Json::object();
  policy["mode"] = row.mode;
  policy["label"] = row.label;
  policy["normal_review_minutes"] = row.normal_review;
  policy["pending_review_minutes"] = row.pending_review;
  policy["pending_review_min_minutes"] = row.pending_min;
  policy["pending_review_max_minutes"] = row.pending_max;
  policy["rejected_plan_retry_minutes"] = row.rejected_retry;
  policy["pause_review_min_minutes"] = row.pause_min;
  policy["pause_review_max_minutes"] = row.pause_max;
  policy["quality_bias"] = row.quality_bias;
  policy["activation"] = std::move(activation);
  policy["continuous_mode"] = row.continuous;
  policy["instruction"] = row.instruction;
  policy["hard_safety_unchanged"] = true;
  return policy;
}

// Edits a copy, so the caller's profile keeps the targets that target_range needs for the review.
// A profile that is no object yields an object holding just an empty trade_frequency.
Json decision_profile(const Json& profile) {
  Json copy = profile.is_object() ? profile : Json::object();
  copy.erase("target_trades_per_day");
  copy.erase("target_completed_trades_per_day");
  Json frequency = Json::object();
  // The contains test comes first because indexing a missing key of a mutable object would insert
  // it. Apart from its daily target, the nested policy is kept, including the hourly limit.
  if (copy.contains("trade_frequency") && copy["trade_frequency"].is_object()) {
    frequency = copy["trade_frequency"];
    frequency.erase("target_trades_per_day");
  }
  copy["trade_frequency"] = std::move(frequency);
  return copy;
}

namespace {

// The fills and closes of the span, oldest first: explicit fill events once
// each, then the engine's own entry times that no fill event already shows.
struct SpanEvents {
  std::vector<double> fills, closes;
};

// Log events are gathered before the entry times, because an entry time counts only if no fill
// already collected lies close to it.
template <typename InSpan>
SpanEvents span_events(const Json& orders_records, const std::vector<double>& entry_times, InSpan&& in_span) {
  SpanEvents out;
  // The key is the raw time text with the event name, so a fill logged twice under the same stamp
  // and event counts once.
  std::set<std::pair<std::string, std::string>> seen_fills;
  if (orders_records.is_array()) {
    for (const Json& record : orders_records) {
      if (!record.is_object()) continue;
      // A record without a readable time, or outside the span, is dropped before its event name is
      // looked at.
      auto time = foundation::record_time_beijing(record);
      if (!time || !in_span(*time)) continue;
      const std::string event = foundation::to_text(record.value("event", Json()));
      if (is_fill_event(event)) {
        std::string stamp;
        for (const char* key : {"time_beijing", "time", "timestamp"}) {
          stamp = foundation::to_text(record.value(key, Json()));
          if (!stamp.empty()) break;
        }
        if (seen_fills.emplace(stamp, event).second) out.fills.push_back(*time);
      } else if (is_close_event(event)) {
        out.closes.push_back(*time);
      }
    }
  }
  std::sort(out.fills.begin(), out.fills.end());
  for (double t : entry_times) {
    if (!std::isfinite(t) || !in_span(t)) continue;
    // Two seconds of tolerance join the engine's time and the log's time of one entry: 1000.0 and
    // 1001.5 are the same fill, 1000.0 and 1003.0 are two. Entry times added earlier in this loop
    // are compared too, so near duplicates among them also merge.
    const bool known = std::any_of(out.fills.begin(), out.fills.end(), [&](double f) { return std::fabs(f - t) <= 2.0; });
    if (!known) out.fills.push_back(t);
  }
  // The added entry times went to the end, and fill_intervals compares neighbours only, so the
  // list must be ascending again.
  std::sort(out.fills.begin(), out.fills.end());
  return out;
}

// Whole minutes between successive fills.
std::vector<double> fill_intervals(const std::vector<double>& fills) {
  std::vector<double> intervals;
  for (std::size_t i = 1; i < fills.size(); ++i) {
    // Fills with equal times give no interval, so there may be fewer intervals than gaps. Seconds
    // are dropped: 150 seconds count as 2 minutes and 59 seconds as 0.
    if (fills[i] > fills[i - 1]) intervals.push_back(std::floor((fills[i] - fills[i - 1]) / 60.0));
  }
  return intervals;
}

// The mean minutes from each fill to the close paired with it.
std::optional<double> average_holding_minutes(const SpanEvents& events) {
  double sum = 0;
  int count = 0;
  // Pairs by position, the first fill with the first close and so on, and stops at the shorter
  // list. A pair whose close is not later than its fill enters neither the sum nor the count.
  for (std::size_t i = 0; i < events.fills.size() && i < events.closes.size(); ++i) {
    if (events.closes[i] > events.fills[i]) {
      sum += (events.closes[i] - events.fills[i]) / 60.0;
      ++count;
    }
  }
  if (count > 0) return py_round(sum / count, 1);
  return std::nullopt;
}

// The profile's target of trades per day: one number, or the two ends of a range.
std::pair<std::optional<long long>, std::optional<long long>> target_range(const Json& profile) {
  if (!profile.is_object()) return {};
  Json target = profile.value("target_trades_per_day", Json());
  // The second key is read only when the first one has no text.
  if (foundation::to_text(target).empty()) target = profile.value("target_completed_trades_per_day", Json());
  const std::vector<long long> numbers = whole_numbers(foundation::to_text(target));
  if (numbers.size() == 1) return {numbers[0], numbers[0]};
  // The ends are put in order, so "20-10" reads as 10 to 20. Numbers after the second are ignored.
  if (numbers.size() >= 2) return {std::min(numbers[0], numbers[1]), std::max(numbers[0], numbers[1])};
  return {};
}

// Allows a quarter of slack on both sides. For a target of 10 to 20, a projection under 7.5 is
// below, one over 25 is above, and 7.5 and 25 themselves are on track. The two targets are either
// both set or both empty, so testing the minimum is enough.
std::string frequency_status(std::optional<long long> target_min, std::optional<long long> target_max,
                             bool sufficient, std::optional<double> projection) {
  if (!target_min) return sufficient ? "unconfigured" : "insufficient_evidence";
  if (!sufficient || !projection) return "insufficient_evidence";
  if (*projection < 0.75 * static_cast<double>(*target_min)) return "below_target";
  if (*projection > 1.25 * static_cast<double>(*target_max)) return "above_target";
  return "on_track";
}

}  // namespace

Json build_frequency_review(const Json& orders_records, const Json& profile,
                            const FrequencyReviewOptions& options) {
  constexpr double kDay = 86400.0;
  const double now = options.now;
  // The current trading day is the default and stays in force when the requested key is empty or
  // cannot be read.
  double start = foundation::trading_day_start(now);
  if (!options.trading_day.empty()) {
    try {
      start = foundation::trading_day_bounds(options.trading_day).start;
    } catch (const std::exception&) {
      // An unreadable key falls back to the current trading day.
    }
  }
  const double end = start + kDay;
  // For a past day the measuring time becomes the end of that day, so elapsed time is the full
  // 1440 minutes and nothing remains to project.
  const double effective = std::min(now, end);
  const SpanEvents events =
      span_events(orders_records, options.entry_times, [&](double t) { return t >= start && t <= effective; });
  const std::vector<double>& fills = events.fills;

  const std::vector<double> intervals = fill_intervals(fills);
  std::optional<double> average_interval;
  if (!intervals.empty()) {
    double sum = 0;
    for (double v : intervals) sum += v;
    average_interval = py_round(sum / static_cast<double>(intervals.size()), 1);
  }
  // A requested day that has not begun would give negative minutes; the clamp turns them into 0.
  const double elapsed = std::clamp((effective - start) / 60.0, 0.0, 1440.0);
  const double remaining = std::max(0.0, (end - effective) / 60.0);
  std::optional<double> current_holding;
  if (options.position_opened_at) {
    // Measured to the effective time, so for a past day the holding time stops at the day's end.
    // An opening time after that gives 0.
    current_holding = py_round(std::max(0.0, (effective - *options.position_opened_at) / 60.0), 1);
  }
  const auto [target_min, target_max] = target_range(profile);

  const double count = static_cast<double>(fills.size());
  // Half an hour of the day or two fills are needed first; otherwise one early fill would be
  // stretched over the whole day.
  const bool sufficient = elapsed >= 30.0 || fills.size() >= 2;
  std::optional<double> projection;
  // Carries the rate so far over the rest of the day. Three fills in 360 minutes with 1080 left
  // give 3 + 3 / 360 * 1080 = 12. The test on elapsed guards the division.
  if (sufficient && elapsed > 0.0) projection = py_round(count + count / elapsed * remaining, 1);
  // Counts of both fills and intervals matter: four fills with one identical time have no interval
  // and rate only medium.
  const std::string quality = fills.size() >= 4 && intervals.size() >= 2 ? "high"
                              : fills.size() >= 2                      ? "medium"
                                                                        : "low";

  Json review = Json::object();
  review["mode"] = options.mode;
  review["profile"] = profile.is_object() ? profile.value("key", Json()) : Json();
  review["target_min"] = target_min ? Json(*target_min) : Json(nullptr);
  review["target_max"] = target_max ? Json(*target_max) : Json(nullptr);
  review["trading_day_start"] = foundation::iso_beijing(start);
  review["current_time"] = foundation::iso_beijing(effective);
  review["elapsed_hours"] = py_round(elapsed / 60.0, 2);
  review["remaining_hours"] = py_round(remaining / 60.0, 2);
  review["actual_completed_entries"] = fills.size();
  review["average_minutes_between_entries"] = nullable(average_interval);
  review["average_holding_minutes"] = nullable(average_holding_minutes(events));
  review["current_holding_minutes"] = nullable(current_holding);
  review["projected_entries_by_day_end"] = nullable(projection);
  review["status"] = frequency_status(target_min, target_max, sufficient, projection);
  review["evidence_quality"] = quality;
  review["measurement_rule"] =
      "Only explicit scoped fill events count; submissions, cancellations and AI intentions do not.";
  return review;
}

// Treats the AI's wish as a request that the measured status must back. Other keys of the answer
// are left as they are.
Json normalize_frequency_feedback(Json answer, const Json& review) {
  if (!answer.is_object()) answer = Json::object();
  const Json raw = answer.contains("next_cycle_frequency_adjustment") &&
                           answer["next_cycle_frequency_adjustment"].is_object()
                       ? answer["next_cycle_frequency_adjustment"]
                       : Json::object();
  std::string direction = foundation::to_lower(foundation::to_trimmed_text(raw.value("direction", Json())));
  if (direction.empty()) direction = "neutral";
  if (direction == "more_active") direction = "slightly_more_active";
  if (direction == "less_active" || direction == "more_conservative") direction = "slightly_less_active";
  // After the synonyms are mapped, text outside the two accepted directions is neutral, so a new
  // wording cannot cause a change.
  if (direction != "slightly_more_active" && direction != "slightly_less_active") direction = "neutral";

  const long long missed = clamped_whole(raw.value("missed_valid_opportunities", Json()), 0, 20);
  const long long repeated = clamped_whole(raw.value("repeated_bad_order_count", Json()), 0, 20);
  // A review that is no object supplies no usable status. A more active direction then always
  // falls to neutral, and a less active one stands only on two or more repeated bad orders.
  const std::string status = foundation::to_text(review.is_object() ? review.value("status", Json()) : Json());
  if (status == "on_track" || status == "unconfigured" || status == "insufficient_evidence") {
    direction = "neutral";
  } else if (direction == "slightly_more_active" && !(status == "below_target" && missed >= 2)) {
    // Becoming more active needs both signs together: a projection below target and at least two
    // missed opportunities.
    direction = "neutral";
  } else if (direction == "slightly_less_active" && !(status == "above_target" || repeated >= 2)) {
    // Becoming less active needs just one sign, an above-target status or two repeated bad orders.
    // With status "below_target" and a count of 2 the direction stands.
    direction = "neutral";
  }
  // Computed after the direction is final, so a neutral result never carries a strength. A
  // requested 40 becomes 15.
  const long long strength =
      direction == "neutral" ? 0 : clamped_whole(raw.value("strength", Json()), 0, 15);

  Json adjustment = Json::object();
  adjustment["direction"] = direction;
  adjustment["strength"] = strength;
  adjustment["applies_to"] = first_four(raw.value("applies_to", Json()));
  adjustment["avoid_patterns"] = first_four(raw.value("avoid_patterns", Json()));
  adjustment["missed_valid_opportunities"] = missed;
  adjustment["repeated_bad_order_count"] = repeated;
  adjustment["expires_after_cycles"] = 1;
  adjustment["reason"] = foundation::cp_cut(foundation::to_text(raw.value("reason", Json())), 600);
  adjustment["hard_rules_unchanged"] = true;
  answer["frequency_review"] = review;
  answer["next_cycle_frequency_adjustment"] = std::move(adjustment);
  return answer;
}

Json limited_frequency_review(double now, std::string_view mode, long long observed_cycles) {
  Json review = Json::object();
  review["mode"] = mode;
  review["profile"] = "martingale";
  review["current_time"] = foundation::iso_beijing(now);
  for (const char* key : {"actual_completed_entries", "average_minutes_between_entries",
                          "average_holding_minutes", "current_holding_minutes",
                          "projected_entries_by_day_end"}) {
    // Null, not 0, so that a reader does not take missing history for a day without trades.
    review[key] = nullptr;
  }
  review["status"] = "insufficient_evidence";
  review["evidence_quality"] = "low";
  review["observed_cycles"] = std::max<long long>(0, observed_cycles);
  review["frequency_observability"] = "limited_bridge_history";
  review["measurement_rule"] =
      "Martingale bridge journal does not expose authoritative completed-deal history; no trade "
      "count is fabricated.";
  return review;
}

Json daily_frequency_reference(const Json& review, const Json& adjustment) {
  auto get = [&](const char* key) { return review.is_object() ? review.value(key, Json()) : Json(); };
  Json reference = Json::object();
  reference["status"] = get("status");
  reference["target_range"] = Json::array({get("target_min"), get("target_max")});
  reference["completed_entries"] = get("actual_completed_entries");
  reference["projected_entries_by_day_end"] = get("projected_entries_by_day_end");
  reference["evidence_quality"] = get("evidence_quality");
  const std::string observability = foundation::to_text(get("frequency_observability"));
  // A review from build_frequency_review has no such key and was counted from fills, so that basis
  // is named by default. The limited review brings its own text.
  reference["frequency_observability"] = observability.empty() ? "explicit_fill_events" : observability;
  reference["next_day_usage"] = "Reference only; current market evidence and current-day cadence dominate.";
  // A null adjustment is accepted and reported as neutral.
  const std::string last =
      adjustment.is_object() ? foundation::to_text(adjustment.value("direction", Json())) : "";
  reference["last_adjustment"] = last.empty() ? "neutral" : last;
  return reference;
}

}  // namespace qv::rules
