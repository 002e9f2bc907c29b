/*
 * Builds a watch over price zones where an entry may be taken, then advances it quote by quote
 * until a zone confirms or the watch ends. All state lives in the Json watch record, so the
 * functions keep nothing between calls. A candidate starts as WAITING, collects samples inside its
 * zone, gains pause fields once those samples are narrow, and becomes CONFIRMED when price leaves
 * the pause in the planned direction; running through the zone marks it as passed. The record
 * should go through scalp_watch_end_before_quote before each update, because the update itself
 * checks little of its shape.
 */
#include "rules/scalp_execution.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

#include "foundation/numbers.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "rules/frequency.h"
#include "rules/scalp_execution_parts.h"

namespace qv::rules {

using foundation::field;

using namespace scalp_parts;

namespace {

using foundation::PlanValidationError;
using foundation::ValueError;

// ---- local-confirmation watch ----

struct ConfirmationPolicy {
  const char* key;
  // Multiplies the base dwell of 14, 10 or 6 seconds that candidate_dwell picks from the
  // confidence.
  double dwell_scale;
  int dwell_max;
  int expiry_min;
  int expiry_default;
  int expiry_max;
  // Seconds of samples to keep. In each row it exceeds dwell_max, so the samples can span the
  // longest dwell before the oldest ones are dropped.
  int sample_window;
  int minimum_samples;
};

constexpr std::array<ConfirmationPolicy, 4> kConfirmationPolicies{{
    {"scalp", 1.0, 30, 60, 180, 300, 35, 3},
    {"short", 2.5, 90, 180, 600, 900, 110, 4},
    {"swing", 5.0, 180, 300, 1200, 1800, 210, 4},
    {"position", 8.0, 300, 600, 1800, 3600, 330, 4},
}};

// Any other profile key behaves as "short".
const ConfirmationPolicy& policy_for(const std::string& profile_key) {
  for (const auto& policy : kConfirmationPolicies) {
    if (profile_key == policy.key) return policy;
  }
  // Index 1 is the "short" row, so reordering the table would change this fallback.
  return kConfirmationPolicies[1];
}

constexpr const char* kEntrySemantics = "REACTION_MARKET_AFTER_CONFIRMATION";
constexpr const char* kInvalidationReason =
    "价格未先到达候选反应区便已消耗约22%的目标路径，原入场优势失效";
constexpr const char* kRangeBasis = "max(1.35x实时噪声, min(1.5x候选半径, 0.12x M1 ATR))";
constexpr const char* kReactionRule =
    "窄幅停顿只进入待确认状态；随后必须向计划方向离开停顿边界并短暂保持，静止吸收不能单独成交";

// A confidence on the 0..100 scale (a fraction is not scaled). nullopt when
// not given; text that is no number throws.
std::optional<double> confidence_value(const Json& value) {
  if (value.is_null()) return std::nullopt;
  // Blank text counts as not given, which lets the caller fall back to another source instead of
  // failing.
  if (value.is_string() && foundation::trim(value.get_ref<const std::string&>()).empty())
    return std::nullopt;
  const auto x = foundation::read_finite(value);
  if (!x)
    throw ValueError("短线候选置信度不是有效数字：" +
                     foundation::cp_cut(foundation::to_text(value), 40));
  return *x;
}

// A confidence given on the candidate wins even when it is 0; the answer's own value is used when
// the candidate has none. Unreadable text throws and so ends the whole build, unlike a bad price,
// which drops just the one candidate.
double candidate_confidence(const Json& candidate, const Json& answer) {
  auto own = confidence_value(field(candidate, "confidence"));
  if (!own) own = confidence_value(field(answer, "confidence"));
  return std::clamp(own.value_or(0.0), 0.0, 100.0);
}

std::string watch_side(const Json& answer, const Json& candidates) {
  std::string side = code_text(field(answer, "side"));
  // The first-leg direction is consulted only when `side` is empty. A `side` with some other text
  // skips it and leaves the choice to the candidates.
  if (side.empty()) side = code_text(field(answer, "first_leg_direction"));
  if (is_side(side)) return side;
  std::string best;
  // Starting below zero lets a candidate with confidence 0 still supply the direction. The strict
  // comparison below means that the earlier candidate wins a tie.
  double best_confidence = -1.0;
  const std::size_t count = std::min<std::size_t>(candidates.size(), 5);
  for (std::size_t i = 0; i < count; ++i) {
    const Json& candidate = candidates[i];
    if (!candidate.is_object()) continue;
    const std::string own =
        code_text(first_given({&field(candidate, "side"), &field(candidate, "direction"),
                               &field(candidate, "first_leg_direction")}));
    if (!is_side(own)) continue;
    const double confidence = candidate_confidence(candidate, answer);
    if (confidence > best_confidence) {
      best = own;
      best_confidence = confidence;
    }
  }
  if (best.empty()) throw PlanValidationError("短线观察计划缺少明确的第一段方向");
  return best;
}

// Distances in price units, measured once per build so that each candidate, the shared stop and
// the escape line are judged against the same noise.
struct BuildMeasures {
  double spread = 0.0;
  double atr = 0.0;
  double tick = 0.0;
  double minimum_distance = 0.0;
  double base_noise = 0.0;
};

int candidate_dwell(const Json& candidate, double confidence, const ConfirmationPolicy& policy,
                    bool scalp) {
  const int base = confidence <= 55.0 ? 14 : (confidence <= 65.0 ? 10 : 6);
  const long long profile_dwell =
      static_cast<long long>(foundation::round_half_even(base * policy.dwell_scale));
  const long long asked = foundation::whole_or(field(candidate, "dwell_seconds"), 0);
  long long dwell = profile_dwell;
  // A scalp candidate may shorten its dwell, while the other profiles can only lengthen it. For
  // "short" at confidence 60 the profile dwell is 10 * 2.5 = 25 s: asking for 20 gives 25, asking
  // for 40 gives 40. A request of 0 means the profile's value.
  if (asked != 0) dwell = scalp ? asked : std::max(asked, profile_dwell);
  return static_cast<int>(std::clamp<long long>(dwell, 6, policy.dwell_max));
}

// The candidate record when it lies on the price's path, else nullopt.
std::optional<Json> retained_candidate(const Json& candidate, int index, const Json& answer,
                                       bool is_long, double price, const BuildMeasures& m,
                                       const ConfirmationPolicy& policy, bool scalp) {
  if (!candidate.is_object()) return std::nullopt;
  const double entry = num(candidate, "entry_price");
  const double stop = foundation::finite_or(
      first_given({&field(candidate, "stop_price"), &field(answer, "stop_price")}), 0.0);
  const double take = foundation::finite_or(
      first_given({&field(candidate, "take_profit_price"), &field(answer, "take_profit_price")}),
      0.0);
  if (!(entry > 0.0 && stop > 0.0 && take > 0.0)) return std::nullopt;
  // Stop, entry and target must be strictly ordered for the direction; equal prices drop the
  // candidate.
  if (is_long ? !(stop < entry && entry < take) : !(take < entry && entry < stop))
    return std::nullopt;
  // The target must still lie ahead of the current price by more than the noise, otherwise the
  // move has already been used up.
  if (is_long ? !(take > price + m.base_noise) : !(take < price - m.base_noise))
    return std::nullopt;
  std::string style = code_text(
      first_given({&field(candidate, "confirmation_style"), &field(answer, "confirmation_style")}));
  if (style.empty()) style = "REACTION";
  if (style != "REACTION") return std::nullopt;
  // The radius is at least the noise and, when an ATR is known, at most 0.35 ATR unless the noise
  // is larger. With noise 0.4 and ATR 2, an asked radius of 1.5 becomes 0.7.
  double radius = std::max(m.base_noise, std::fabs(num(candidate, "zone_radius")));
  if (m.atr > 0.0) radius = std::min(radius, std::max(m.base_noise, 0.35 * m.atr));
  // The near edge of the zone must be at least one noise away on the pullback side, so price has
  // to travel to it. For a long at price 100 with noise 0.4 and radius 0.7, the entry may be at
  // most 98.9.
  if (is_long ? !(entry + radius <= price - m.base_noise)
              : !(entry - radius >= price + m.base_noise)) {
    return std::nullopt;
  }
  const double confidence = candidate_confidence(candidate, answer);
  std::string reason = foundation::to_trimmed_text(field(candidate, "reason"));
  if (reason.empty()) reason = "短线结构反应候选区";
  // `index` is the one-based position in the AI's answer and survives the later sorting. The stop
  // stored here is provisional: share_structural_stop replaces it.
  return Json{{"index", index},
              {"entry_price", entry},
              {"zone_radius", radius},
              {"stop_price", stop},
              {"take_profit_price", take},
              {"dwell_seconds", candidate_dwell(candidate, confidence, policy, scalp)},
              {"confidence", confidence},
              {"confirmation_style", "REACTION"},
              {"reason", reason},
              {"samples", Json::array()},
              {"post_pause_samples", Json::array()},
              {"status", "WAITING"},
              {"shared_structural_stop", true}};
}

// Nearest first; a further candidate needs a clearly higher confidence and its own location.
std::vector<Json> select_candidates(std::vector<Json> retained, bool is_long,
                                    double minimum_distance, bool scalp) {
  // For a long each entry lies below the price, so the highest is the nearest; a short mirrors
  // this. The stable sort keeps the answer's order for equal entries.
  std::stable_sort(retained.begin(), retained.end(), [&](const Json& a, const Json& b) {
    const double ea = a["entry_price"].get<double>();
    const double eb = b["entry_price"].get<double>();
    return is_long ? ea > eb : ea < eb;
  });
  std::vector<Json> kept;
  if (retained.empty()) return kept;
  kept.push_back(retained.front());
  if (!scalp) return kept;
  // The bar is set once from the nearest candidate and does not rise as more are kept: a nearest
  // confidence of 58 requires 65, and 63 requires 68.
  const double required = std::max(65.0, retained.front()["confidence"].get<double>() + 5.0);
  for (std::size_t i = 1; i < retained.size(); ++i) {
    const double entry = retained[i]["entry_price"].get<double>();
    if (retained[i]["confidence"].get<double>() < required) continue;
    const bool apart = std::all_of(kept.begin(), kept.end(), [&](const Json& k) {
      return std::fabs(entry - k["entry_price"].get<double>()) >= minimum_distance;
    });
    if (apart) kept.push_back(retained[i]);
  }
  return kept;
}

// Needs a non-empty list in the order left by select_candidates, because the last element is taken
// as the deepest zone. The farthest stop is applied to all candidates, and a stop too close to
// that zone refuses the whole plan.
void share_structural_stop(std::vector<Json>& kept, bool is_long, const BuildMeasures& m) {
  double stop = kept.front()["stop_price"].get<double>();
  for (const Json& c : kept) {
    const double s = c["stop_price"].get<double>();
    stop = is_long ? std::min(stop, s) : std::max(stop, s);
  }
  const Json& deepest = kept.back();
  const double centre = deepest["entry_price"].get<double>();
  const double radius = deepest["zone_radius"].get<double>();
  const double buffer = std::max(m.base_noise, 0.25 * m.minimum_distance);
  // For a long with centre 98, radius 0.7 and buffer 0.4, the shared stop must be at 96.9 or
  // lower. A nearer one could be hit by ordinary movement while the zone is still being watched.
  const bool beyond = is_long ? stop <= centre - radius - buffer : stop >= centre + radius + buffer;
  if (!beyond) throw PlanValidationError("短线止损必须位于最深候选观察区和正常波动缓冲之外");
  for (Json& c : kept) {
    c["stop_price"] = stop;
    c["shared_structural_stop"] = true;
  }
}

// Finds the price at which the move has gone without an entry, measured towards the nearest target
// of the kept candidates. The AI's own line is used when it lies inside the allowed band, and a
// derived one otherwise.
double escape_line(const Json& answer, const std::vector<Json>& kept, bool is_long, double price,
                   const BuildMeasures& m) {
  double nearest = kept.front()["take_profit_price"].get<double>();
  for (const Json& c : kept) {
    const double take = c["take_profit_price"].get<double>();
    nearest = is_long ? std::min(nearest, take) : std::max(nearest, take);
  }
  const double invalidation = 2.0 * m.minimum_distance;
  // With price 100, target 110, noise 0.4, minimum distance 1 and ATR 2, the terms are 1.2, 2, 0.5
  // and 2.2, so the derived line of a long is 102.2. An asked line of 105 would be accepted, while
  // 101 is too near and is ignored.
  const double derived =
      largest({3.0 * m.base_noise, invalidation, 0.25 * m.atr, 0.22 * std::fabs(nearest - price)});
  const auto asked = foundation::read_finite(field(answer, "cancel_if_price_reaches"));
  double line;
  if (is_long) {
    const double low = price + invalidation;  // excluded
    const double high = nearest - m.base_noise;
    line = (asked && *asked > low && *asked <= high)
               ? *asked
               : std::min(std::max(price + derived, low), high);
    if (line <= price) throw PlanValidationError("短线候选计划的顺势走掉失效线无有效空间");
  } else {
    const double low = nearest + m.base_noise;
    const double high = price - invalidation;  // excluded
    line = (asked && *asked >= low && *asked < high)
               ? *asked
               : std::max(std::min(price - derived, high), low);
    if (line >= price) throw PlanValidationError("短线候选计划的顺势走掉失效线无有效空间");
  }
  return line;
}

int expiry_seconds(const Json& answer, const ConfirmationPolicy& policy) {
  const Json& value = field(answer, "confirmation_expires_seconds");
  long long seconds = policy.expiry_default;
  if (!foundation::is_missing(value)) seconds = foundation::whole_or(value, policy.expiry_default);
  // A request outside the profile's range is moved to its nearest end: 20 s for scalp becomes 60
  // s.
  return static_cast<int>(std::clamp<long long>(seconds, policy.expiry_min, policy.expiry_max));
}

// Creates the array when the key is missing or holds something else. Adding another key to the
// object may invalidate the returned reference.
Json& array_field(Json& object, const char* key) {
  Json& value = object[key];
  if (!value.is_array()) value = Json::array();
  return value;
}

Json sample(double now, double price) { return Json{{"timestamp", now}, {"price", price}}; }

double sample_time(const Json& s) { return num(s, "timestamp"); }
double sample_price(const Json& s) { return num(s, "price"); }

// The values of one quote, merged with what the watch recorded at its creation; rebuilt on each
// update and not stored.
struct LiveState {
  bool is_long = true;
  double price = 0.0;
  double now = 0.0;
  double spread = 0.0;
  double atr = 0.0;
  double tick = 0.0;
  double noise = 0.0;
  double sample_window = 35.0;
  std::size_t minimum_samples = 4;
  double dwell_max = 30.0;
};

// Sends a candidate back to the sampling stage. The absence of `pause_ready_at` is what the update
// reads as "no pause yet", so that key must be among those erased. The status and the first touch
// time stay as they were.
void clear_pause(Json& candidate) {
  for (const char* key :
       {"pause_ready_at", "pause_low", "pause_high", "release_buffer", "pause_observation"}) {
    candidate.erase(key);
  }
  candidate["samples"] = Json::array();
  candidate["post_pause_samples"] = Json::array();
}

// Sampling inside the zone and the check for a narrow pause.
void sample_and_check_pause(Json& c, const LiveState& s, double lower, double upper,
                            double radius) {
  // Keys are added before references into the record are taken: an insert
  // moves the record's members.
  const bool inside = s.price >= lower && s.price <= upper;
  if (inside && !c.contains("touched_at")) c["touched_at"] = s.now;
  Json& samples = array_field(c, "samples");
  const double dwell_asked = num(c, "dwell_seconds", 10.0);
  if (inside) {
    samples.push_back(sample(s.now, s.price));
    // The horizon reaches at least 8 s beyond the asked dwell: with a 35 s window and a dwell of
    // 30 it is 38 s. Otherwise old samples could be dropped before they span the dwell.
    const double horizon = s.now - std::max(s.sample_window, dwell_asked + 8.0);
    Json kept = Json::array();
    for (const Json& item : samples) {
      if (sample_time(item) >= horizon) kept.push_back(item);
    }
    while (kept.size() > 400) kept.erase(kept.begin());
    samples = std::move(kept);
  } else if (!samples.empty() && s.now - sample_time(samples.back()) > 8.0) {
    // An excursion out of the zone of up to 8 s is tolerated: its prices are not sampled, but its
    // time still counts towards the dwell. A longer one starts the pause afresh.
    samples = Json::array();
  }
  const double dwell = std::clamp(dwell_asked, 6.0, s.dwell_max);
  // The count is tested first, and the update sets it to at least 3, so front() is not called on
  // an empty array.
  if (samples.size() < s.minimum_samples || s.now - sample_time(samples.front()) < dwell) return;
  // Copied out now because the keys added below can move the record's members and leave `samples`
  // dangling.
  const double first_time = sample_time(samples.front());
  double low = sample_price(samples.front());
  double high = low;
  for (const Json& item : samples) {
    low = std::min(low, sample_price(item));
    high = std::max(high, sample_price(item));
  }
  const double observed = high - low;
  // With noise 0.2, ATR 2 and radius 0.7 the limit is the larger of 0.27 and 0.24, so a range up
  // to 0.27 counts as a pause.
  const double narrow =
      std::max(1.35 * s.noise, s.atr > 0.0 ? std::min(1.5 * radius, 0.12 * s.atr) : 1.5 * radius);
  // A range that is too wide discards nothing; the candidate keeps sampling, and early extremes
  // can age out of the window.
  if (observed > narrow) return;
  // This key moves the candidate to the release stage, which begins with the next quote. The pause
  // bounds are frozen here and do not follow later prices.
  c["pause_ready_at"] = s.now;
  c["pause_low"] = low;
  c["pause_high"] = high;
  c["release_buffer"] = largest({2.0 * s.tick, 0.5 * s.spread, 0.35 * s.noise, 0.02 * s.atr});
  c["post_pause_samples"] = Json::array();
  c["pause_observation"] = Json{{"dwell_seconds", foundation::py_round(s.now - first_time, 2)},
                                {"observed_range", observed},
                                {"narrow_limit", narrow}};
}

// After a ready pause: an adverse break cancels it; a directional release that
// holds confirms the candidate. True when confirmed.
bool check_release(Json& c, const LiveState& s) {
  // The stored buffer is a lower limit: it grows if the spread or noise has risen since the pause,
  // but does not shrink when they fall.
  const double buffer =
      std::max(num(c, "release_buffer"),
               largest({2.0 * s.tick, 0.5 * s.spread, 0.35 * s.noise, 0.02 * s.atr}));
  const double pause_low = num(c, "pause_low");
  const double pause_high = num(c, "pause_high");
  const double adverse = std::max(s.noise, buffer);
  // With a pause of 98.0 to 98.2, noise 0.2 and buffer 0.1, a long is reset below 97.8. It is not
  // discarded and may form a new pause later.
  if (s.is_long ? s.price < pause_low - adverse : s.price > pause_high + adverse) {
    clear_pause(c);
    return false;
  }
  Json& post = array_field(c, "post_pause_samples");
  post.push_back(sample(s.now, s.price));
  while (post.size() > 8) post.erase(post.begin());
  // In the same example a sample counts as accepted from 98.3, and a single price from 98.375
  // counts as a strong release. Accepted samples need not be consecutive, but they must be among
  // the last eight.
  const double release_level = s.is_long ? pause_high + buffer : pause_low - buffer;
  int accepted = 0;
  for (const Json& item : post) {
    const double p = sample_price(item);
    if (s.is_long ? p >= release_level : p <= release_level) ++accepted;
  }
  const bool strong =
      s.is_long ? s.price >= pause_high + 1.75 * buffer : s.price <= pause_low - 1.75 * buffer;
  std::vector<double> recent;
  // Direction is judged on the last four samples at most, so older movement cannot support a
  // release that has stalled.
  for (std::size_t i = post.size() > 4 ? post.size() - 4 : 0; i < post.size(); ++i) {
    recent.push_back(sample_price(post[i]));
  }
  int steps = 0;
  for (std::size_t i = 1; i < recent.size(); ++i) {
    if (s.is_long ? recent[i] > recent[i - 1] : recent[i] < recent[i - 1]) ++steps;
  }
  double net = 0.0;
  if (recent.size() >= 2)
    net = s.is_long ? recent.back() - recent.front() : recent.front() - recent.back();
  // Level alone is not enough: the recent samples also need a favourable step and a net gain. A
  // step takes two samples, so the first quote after the pause cannot confirm, however far it has
  // gone.
  if (!((accepted >= 2 || strong) && steps >= 1 && net > 0.0)) return false;

  const Json& observation = field(c, "pause_observation");
  const double observed = num(observation, "observed_range");
  const double pause_dwell = num(observation, "dwell_seconds");
  const double narrow = num(observation, "narrow_limit");
  const double favorable = s.is_long ? s.price - pause_low : pause_high - s.price;
  // Travel beyond the pause's own range is measured against three buffers, which gives a boost of
  // 1 to 2 points. At 98.5 with a pause low of 98.0, range 0.2 and buffer 0.1, the excess 0.3
  // fills the ratio and the boost is 2. The tiny divisor guards against a zero buffer.
  const double ratio =
      std::min(1.0, std::max(0.0, favorable - observed) / std::max(3.0 * buffer, 1e-12));
  const double boost = 1.0 + ratio;
  const double confirmed = std::min(100.0, num(c, "confidence") + boost);
  c["status"] = "CONFIRMED";
  c["confirmed_at"] = s.now;
  // The raised confidence is stored inside this record; the candidate's own `confidence` keeps its
  // original value.
  c["confirmation"] = Json{{"dwell_seconds", pause_dwell},
                           {"observed_range", observed},
                           {"narrow_limit", narrow},
                           {"favorable_turn", favorable},
                           {"favorable_steps", steps},
                           {"recent_net_turn", net},
                           {"stable_absorption", false},
                           {"pause_low", pause_low},
                           {"pause_high", pause_high},
                           {"release_level", release_level},
                           {"release_buffer", buffer},
                           {"accepted_release_samples", accepted},
                           {"strong_release", strong},
                           {"confirmed_price", s.price},
                           {"confirmation_boost", foundation::py_round(boost, 2)},
                           {"confirmed_confidence", foundation::py_round(confirmed, 2)},
                           {"confirmation_style", "REACTION"}};
  return true;
}

// Numbers held as text fail here, as do NaN and infinity.
bool finite_number(const Json& value) {
  return value.is_number() && std::isfinite(value.get<double>());
}

bool numbers_sound(const Json& object, std::initializer_list<const char*> required,
                   std::initializer_list<const char*> optional) {
  for (const char* key : required) {
    if (!finite_number(field(object, key))) return false;
  }
  for (const char* key : optional) {
    // An optional key may be absent, but once present it must hold a finite number; even null
    // fails.
    if (object.contains(key) && !finite_number(object[key])) return false;
  }
  return true;
}

bool samples_sound(const Json& candidate, const char* key) {
  // A missing sample list passes, since the update creates it on demand.
  if (!candidate.contains(key)) return true;
  const Json& list = candidate[key];
  if (!list.is_array()) return false;
  return std::all_of(list.begin(), list.end(), [](const Json& s) {
    return numbers_sound(s, {"timestamp", "price"}, {});
  });
}

}  // namespace

ScalpTriggerWatch build_scalp_trigger_watch(const Json& answer, double current_price,
                                            const Json& market, double now,
                                            std::string_view profile_key) {
  std::string profile = foundation::to_lower(foundation::trim(profile_key));
  if (profile.empty()) profile = "scalp";
  // A blank profile has become "scalp" by now, but an unknown one takes the "short" policy and is
  // not treated as scalp, so it keeps a single candidate.
  const ConfirmationPolicy& policy = policy_for(profile);
  const bool scalp = profile == "scalp";
  const Json& candidates = field(answer, "entry_candidates");
  if (!candidates.is_array()) throw PlanValidationError("短线等待确认需要返回entry_candidates");
  const std::string side = watch_side(answer, candidates);
  const bool is_long = side == "LONG";

  const ScalpMarketMetrics metrics = scalp_market_metrics(market);
  BuildMeasures m;
  m.spread = metrics.spread;
  m.atr = metrics.atr_m1;
  m.tick = metrics.tick_size;
  m.minimum_distance = scalp_minimum_price_distance(market, current_price, m.atr, m.tick);
  // The minimum distance has to be known first because it feeds the noise. For tick 0.01, spread
  // 0.1, ATR 2 and minimum distance 1 the terms are 0.08, 0.25, 0.07 and 0.35, so the noise is
  // 0.35.
  m.base_noise = largest({8.0 * m.tick, 2.5 * m.spread, 0.035 * m.atr, 0.35 * m.minimum_distance});

  std::vector<Json> retained;
  const std::size_t count = std::min<std::size_t>(candidates.size(), 5);
  for (std::size_t i = 0; i < count; ++i) {
    if (auto c = retained_candidate(candidates[i], static_cast<int>(i) + 1, answer, is_long,
                                    current_price, m, policy, scalp)) {
      retained.push_back(std::move(*c));
    }
  }
  // The order of these steps matters: selection sorts nearest first, and the shared stop depends
  // on that. An empty result must be refused before the calls that read the first element.
  std::vector<Json> kept =
      select_candidates(std::move(retained), is_long, m.minimum_distance, scalp);
  if (kept.empty()) throw PlanValidationError("AI未返回位于当前价格路径上的有效短线候选入场区");
  share_structural_stop(kept, is_long, m);
  const double line = escape_line(answer, kept, is_long, current_price, m);
  const double decision_confidence =
      std::clamp(confidence_value(field(answer, "confidence")).value_or(0.0), 0.0, 100.0);

  Json list = Json::array();
  for (Json& c : kept) list.push_back(std::move(c));
  // The measures and policy are stored with the plan because later updates see just the record and
  // the live metrics.
  return Json{
      {"side", side},
      {"profile_key", profile},
      {"entry_semantics", kEntrySemantics},
      {"created_at", now},
      {"expires_at", now + expiry_seconds(answer, policy)},
      {"decision_price", current_price},
      {"decision_confidence", decision_confidence},
      {"analysis", answer},
      {"candidates", std::move(list)},
      {"base_noise", m.base_noise},
      {"minimum_price_distance", m.minimum_distance},
      {"invalidation_distance", 2.0 * m.minimum_distance},
      {"initial_spread", m.spread},
      {"atr_m1", m.atr},
      {"tick_size", m.tick},
      {"cancel_if_price_reaches", line},
      {"invalidation_reason", kInvalidationReason},
      {"confirmation_policy", Json{{"minimum_samples", policy.minimum_samples},
                                   {"dwell_seconds_range", Json::array({6, policy.dwell_max})},
                                   {"sample_window_seconds", policy.sample_window},
                                   {"range_basis", kRangeBasis},
                                   {"reaction_rule", kReactionRule}}}};
}

// Advances the watch by one quote and changes its candidates in place. A confirmed candidate or an
// end reason finishes the watch; a result with neither means keep waiting. Expiry is tested before
// the price, so an unusable price cannot keep an expired watch alive.
WatchUpdate update_scalp_trigger_watch(ScalpTriggerWatch& watch, double price,
                                       const ScalpMarketMetrics& live, double now) {
  WatchUpdate result;
  if (!watch.is_object()) {
    result.end_reason = "invalid_confirmation_state";
    return result;
  }
  if (now >= num(watch, "expires_at")) {
    result.end_reason = "confirmation_expired";
    return result;
  }
  const std::string side = code_text(field(watch, "side"));
  if (!is_side(side) || !(price > 0.0)) {
    result.end_reason = "invalid_confirmation_state";
    return result;
  }
  LiveState s;
  s.is_long = side == "LONG";
  s.price = price;
  s.now = now;
  const double escape = num(watch, "cancel_if_price_reaches");
  // Tested before any candidate, so once price reaches the line no entry is confirmed on that
  // quote. A value of 0 switches the test off.
  if (escape != 0.0 && (s.is_long ? price >= escape : price <= escape)) {
    result.end_reason = "price_moved_to_target_without_entry";
    return result;
  }
  s.spread = std::max(0.0, live.spread);
  // The larger of the live and recorded values is used, so a live reading of 0 falls back to the
  // recorded one.
  s.atr = std::max(live.atr_m1, num(watch, "atr_m1"));
  s.tick = std::max(live.tick_size, num(watch, "tick_size"));
  s.noise = live_noise(s.tick, s.spread, s.atr, price);
  // With an initial spread of 0.1, ATR 2 and tick 0.01 the limit is 0.25. A wider quote is not
  // sampled, yet expiry and the escape line have already been applied to it.
  if (s.spread > 0.0 &&
      s.spread > largest({2.5 * num(watch, "initial_spread"), 0.12 * s.atr, 20.0 * s.tick})) {
    return result;  // a wide spread says nothing about the zone: wait it out
  }
  const Json& policy = field(watch, "confirmation_policy");
  const std::string profile =
      foundation::to_lower(foundation::to_trimmed_text(field(watch, "profile_key")));
  const ConfirmationPolicy& table = policy_for(profile);
  s.sample_window = num(policy, "sample_window_seconds", table.sample_window);
  const long long policy_minimum = foundation::whole_or(field(policy, "minimum_samples"), 4);
  // The recorded minimum can raise the sample count but not lower it below 3 for scalp or 4 for
  // the other profiles.
  s.minimum_samples =
      static_cast<std::size_t>(std::max<long long>(policy_minimum, profile == "scalp" ? 3 : 4));
  const Json& range = field(policy, "dwell_seconds_range");
  s.dwell_max =
      (range.is_array() && range.size() >= 2) ? foundation::finite_or(range[1], 30.0) : 30.0;

  Json& candidates = watch["candidates"];
  if (!candidates.is_array()) candidates = Json::array();
  bool waiting = false;
  for (Json& c : candidates) {
    if (!c.is_object() || field(c, "status") != "WAITING") continue;
    const double centre = num(c, "entry_price");
    const double radius = num(c, "zone_radius");
    // The zone is widened to the live noise when that exceeds the recorded radius, so a noisier
    // market does not make it too thin to sample.
    const double half = std::max(radius, s.noise);
    const double lower = centre - half;
    const double upper = centre + half;
    const double pass_buffer = std::max(s.noise, 0.35 * radius);
    // For a long with centre 98, radius 0.7 and noise 0.2, the zone ends at 97.3 and the candidate
    // is given up below 97.055. This applies in both stages and is final, since other statuses are
    // skipped above.
    if (s.is_long ? price < lower - pass_buffer : price > upper + pass_buffer) {
      c["status"] = "PASSED_WITHOUT_CONFIRMATION";
      c["samples"] = Json::array();
      continue;
    }
    waiting = true;
    if (!c.contains("pause_ready_at")) {
      sample_and_check_pause(c, s, lower, upper, radius);
      // A pause found on this quote is not tested for release until the next one.
      continue;
    }
    // Candidates keep their nearest-first order, so the nearest confirmed one is returned and the
    // deeper ones are not examined on this quote.
    if (check_release(c, s)) {
      result.confirmed = c;
      return result;
    }
  }
  if (!waiting) result.end_reason = "all_candidates_passed_without_confirmation";
  return result;
}

// Returns an empty text when the record can be used, otherwise the reason to replace it. Shape is
// checked before numbers, so the later loops can rely on each candidate being an object.
std::string scalp_trigger_watch_compatibility_reason(const Json& watch) {
  if (!watch.is_object()) return "候选区观察状态格式无效";
  if (field(watch, "entry_semantics") != kEntrySemantics)
    return "候选区观察计划来自旧版本，需要按最新报价重新分析";
  const Json& candidates = field(watch, "candidates");
  if (!candidates.is_array() || candidates.empty()) return "候选区观察计划缺少有效候选区";
  for (const Json& c : candidates) {
    if (!c.is_object()) return "候选区观察计划包含无效候选区";
  }
  for (const Json& c : candidates) {
    std::string style = code_text(field(c, "confirmation_style"));
    // A candidate without a style is accepted; just a different, explicit style is refused.
    if (!style.empty() && style != "REACTION") return "候选区观察计划使用了已废弃的突破确认语义";
  }
  // A damaged number would silently steer the zone, pause and release tests.
  bool sound = numbers_sound(
      watch,
      {"created_at", "expires_at", "decision_price", "base_noise", "minimum_price_distance",
       "invalidation_distance", "initial_spread", "atr_m1", "tick_size", "cancel_if_price_reaches"},
      {"decision_confidence"});
  for (const Json& c : candidates) {
    sound = sound &&
            numbers_sound(c,
                          {"entry_price", "zone_radius", "stop_price", "take_profit_price",
                           "dwell_seconds", "confidence"},
                          {"index", "touched_at", "pause_ready_at", "pause_low", "pause_high",
                           "release_buffer", "confirmed_at"}) &&
            samples_sound(c, "samples") && samples_sound(c, "post_pause_samples");
    // The pause values are optional until a pause is ready. From then on they are required,
    // because check_release derives its levels from them.
    if (sound && c.contains("pause_ready_at")) {
      sound = numbers_sound(c, {"pause_low", "pause_high", "release_buffer"}, {});
    }
  }
  if (!sound) return "候选区观察计划包含无效数值，需要按最新报价重新分析";
  return "";
}

std::optional<WatchEnd> scalp_watch_end_before_quote(const ScalpTriggerWatch& watch, double now) {
  // Checked before expiry, so a damaged `expires_at` is reported as an unusable record and is not
  // mistaken for an elapsed time.
  if (const std::string reason = scalp_trigger_watch_compatibility_reason(watch); !reason.empty()) {
    return WatchEnd{"scalp_confirmation_replaced", Json{{"reason", reason}, {"watch", watch}},
                    reason + "，立即按最新行情重新分析"};
  }
  if (now >= foundation::finite_or(field(watch, "expires_at"), 0.0)) {
    return WatchEnd{events::SCALP_CONFIRMATION_ENDED,
                    Json{{"reason", "confirmation_expired_without_entry"}, {"watch", watch}},
                    "短线候选观察已到期，立即重新分析"};
  }
  return std::nullopt;
}

// Only the escape reason has its own message; any other reason gets the general text, while the
// event data keeps the exact one.
WatchEnd scalp_watch_end_of_update(const ScalpTriggerWatch& watch, const std::string& end_reason) {
  return WatchEnd{events::SCALP_CONFIRMATION_ENDED, Json{{"reason", end_reason}, {"watch", watch}},
                  end_reason == "price_moved_to_target_without_entry"
                      ? "价格未回踩便已向目标走掉，短线计划失效并立即重新分析，不追价"
                      : "短线候选区未形成有效停顿确认，立即重新分析，不追价"};
}

}  // namespace qv::rules
