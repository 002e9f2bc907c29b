/*
 * Keeps the working state of an AI analysis controller and builds the compact JSON it feeds on.
 * Provider settings are loaded per role and sent with a prompt, and answers are logged as one JSON
 * file per analysis id, from which the latest usable one can be restored. The readers walk the log
 * folders for review and end-of-day records, drop stale or unreadable ones, and cut the rest down
 * to a chosen set of keys. Paths and per-scope stores change together under root_mutex_, while the
 * last answers, active stage and fallback are guarded separately by values_mutex_. A scope change
 * must swap the paths first and restore answers afterwards, because the restore reads from the
 * current log root.
 */
#include "martingale/ai_controller.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "foundation/atomic_file.h"
#include "foundation/errors.h"
#include "foundation/http_client.h"
#include "foundation/provider_settings.h"
#include "foundation/scope.h"
#include "foundation/text.h"
#include "foundation/trading_clock.h"
#include "foundation/values.h"
#include "martingale/ai_controller_parts.h"
#include "martingale/controller.h"

namespace qv::martingale {

namespace fs = std::filesystem;
using foundation::field;

namespace ai_controller_parts {

// Rounds to two decimals with halves going away from zero: 0.125 becomes 12.5, then 13, then 0.13.
double round2(double v) { return std::round(v * 100.0) / 100.0; }

}  // namespace ai_controller_parts

using namespace ai_controller_parts;

namespace {

// Carried as text in the rolling feedback. Nothing below compares an age with these 120 minutes;
// the limit is an instruction to whoever reads the JSON.
constexpr const char* kExitEventBoundary =
    "Exit events older than 120 minutes are retrospective evidence only. They cannot justify current "
    "cooldown, PAUSE_EA or extra conservatism; use only repeated forecast/decision calibration that "
    "remains relevant.";
// Attached to each day of the daily history, because the days come with weights that a reader
// might otherwise add up.
constexpr const char* kDailyUsageRule =
    "Advisory only; current market/exposure dominates. Do not sum weights or reconstruct expired exit "
    "cooldowns.";
// Stands in when a volatility profile has no reuse band. It says the figures are a loose reference
// and must not block a plan outright.
constexpr const char* kDefaultReuseBand = "仅作宽松参考，不得硬性阻止计划";
// Tells the reader to lower the inclination to open a new basket once, and only if volatility is
// clearly off and the order evidence is itself weak. The effect ends when volatility is back in
// the band, does not accumulate and cannot veto a valid plan.
constexpr const char* kVolatilityUsageRule =
    "仅在当前同品种波动明显偏离且新挂单证据本身偏弱时降低一次新篮子倾向；回到参考带立即取消，不能累积、不能否决有效计划";
constexpr const char* kAi4FeedbackRule =
    "Use only explicit evidence that an earlier exit was premature and price later recovered; advisory "
    "calibration only, never proof that the current book will recover.";

// The unsigned char parameter matters: toupper is undefined for negative values, which bytes of
// non-ASCII text can be where char is signed.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// The *.json files of a folder, newest modification time first. Nothing when
// the folder cannot be listed.
std::optional<std::vector<fs::path>> newest_first(const fs::path& folder, std::string_view suffix) {
  // The error_code overloads keep a missing folder from throwing. Callers can tell "no such
  // folder" (nullopt) from "folder without matches" (empty vector).
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A listing error midway ends the scan but keeps the files gathered so far.
    if (ec) break;
    const auto name = it->path().filename().string();
    if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    // A file can vanish between listing and this call, so one without a readable time is skipped
    // instead of failing the whole scan.
    std::error_code tec;
    auto t = fs::last_write_time(it->path(), tec);
    if (tec) continue;
    files.emplace_back(t, it->path());
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    // Files with equal times are ordered by name, descending. For names that begin with a
    // timestamp, this puts the later one first and keeps the order stable between runs.
    if (a.first != b.first) return a.first > b.first;
    return a.second.filename() > b.second.filename();
  });
  std::vector<fs::path> out;
  for (auto& f : files) out.push_back(std::move(f.second));
  return out;
}

// Gives nullopt alike for a file that cannot be read, does not parse, or holds something other
// than an object, so callers just move on to the next candidate.
std::optional<Json> read_object(const fs::path& path) {
  try {
    Json value = foundation::read_json_file(path);
    if (value.is_object()) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// A value that is not an array gives an empty array, so the output keeps its shape whatever the
// record held.
Json first_items(const Json& value, std::size_t n) {
  if (!value.is_array()) return Json::array();
  Json out = Json::array();
  for (std::size_t i = 0; i < value.size() && i < n; ++i) out.push_back(value[i]);
  return out;
}

// Keys the source lacks are left out rather than set to null. The contains check is also needed
// because operator[] on a const object must not be used with an absent key.
Json keep_keys(const Json& object, std::initializer_list<const char*> keys) {
  Json out = Json::object();
  for (const char* key : keys) {
    if (object.contains(key)) out[key] = object[key];
  }
  return out;
}

Json value_or_null(const Json& object, const char* key) {
  const Json& v = field(object, key);
  return v;
}

std::string cut(std::string_view text, std::size_t n) { return foundation::cp_cut(text, n); }

}  // namespace

// The root is two levels above the provider file: /app/config/p.json gives /app. Members
// initialise in the order the class declares them, so provider_config_ has to be declared before
// root_. Any scope mode other than "hybrid", ignoring case and outer spaces, becomes "martingale".
// The protector is held as a plain pointer and must outlive this object.
AiController::AiController(AiControllerOptions options)
    : provider_config_(std::move(options.provider_config)),
      root_(provider_config_.parent_path().parent_path()),
      bridge_(std::move(options.bridge)),
      logger_(std::move(options.logger)),
      execution_symbol_(std::move(options.execution_symbol)),
      scope_mode_(foundation::to_lower(foundation::trim(options.scope_mode)) == "hybrid" ? "hybrid"
                                                                                       : "martingale"),
      clock_(options.clock ? *options.clock : foundation::system_clock()),
      protector_(options.protector ? options.protector : &foundation::default_protector()),
      provider_env_(options.provider_env) {
  fs::path data_root;
  if (scope_mode_ == "hybrid") {
    foundation::ScopePaths scope(root_, "hybrid", execution_symbol_, "unbound", "medium");
    scope.ensure();
    log_root_ = scope.log_root();
    data_root = scope.data_root();
  } else {
    log_root_ = root_ / "log_mode1";
    data_root = root_ / "data";
  }
  // Existing folders are fine here, but a folder that cannot be created throws and the
  // construction fails. The ai3 folder is not made, and its readers accept that it may be absent.
  for (const char* role : {"ai1", "ai2", "ai4"}) fs::create_directories(log_root_ / role);
  // The event cache and the knowledge base hang off root_, not off the scope's folders, so
  // set_scope leaves them in place.
  event_context_ = std::make_unique<venues::EventContext>(
      root_ / "data" / "economic_calendar_cache.json",
      options.http ? options.http : foundation::make_http_client(clock_), clock_, options.event_options);
  knowledge_ = std::make_unique<foundation::KnowledgeBase>(root_, clock_);
  fs::create_directories(data_root);
  data_root_ = data_root;
  balance_history_ =
      std::make_shared<foundation::BalanceHistory>(data_root_ / "daily_balance_history.json", 6);
  topic_memory_ = std::make_shared<foundation::TopicMemory>(
      data_root_ / (scope_mode_ == "martingale" ? "mode1_ai3_topic_memory.json" : "ai3_topic_memory.json"));
  intraday_focus_ =
      std::make_shared<venues::IntradayFocus>(log_root_, execution_symbol_, kExecutionSource, clock_);
}

// Everything that can fail on disk happens before the lock is taken. If creating a folder or a
// store throws, the members still describe the old scope, and other threads do not wait on file
// work.
void AiController::set_scope(const fs::path& log_root, const fs::path& data_root) {
  for (const char* role : {"ai1", "ai2", "ai4"}) fs::create_directories(log_root / role);
  fs::create_directories(data_root);
  // New stores rather than rebinding the old: a running analysis keeps its own.
  auto balance = std::make_shared<foundation::BalanceHistory>(data_root / "daily_balance_history.json", 6);
  auto topics = std::make_shared<foundation::TopicMemory>(data_root / "ai3_topic_memory.json");
  auto focus = std::make_shared<venues::IntradayFocus>(log_root, execution_symbol(), kExecutionSource, clock_);
  {
    // All five members change under one lock, so scope() returns either the old set or the new set
    // and never a mixture.
    std::lock_guard lock(root_mutex_);
    log_root_ = log_root;
    data_root_ = data_root;
    balance_history_ = std::move(balance);
    topic_memory_ = std::move(topics);
    intraday_focus_ = std::move(focus);
  }
  // The fallback was set under the previous scope, so it is dropped before answers are loaded from
  // the new log root.
  set_fallback(nullptr);
  _restore_latest_outputs();
}

// Takes paths, symbol and stores in one locked copy. The shared pointers keep those stores alive
// for the holder even after set_scope has replaced them, so an analysis should take one Scope and
// use it throughout.
AiController::Scope AiController::scope() const {
  std::lock_guard lock(root_mutex_);
  return Scope{log_root_, data_root_, execution_symbol_, balance_history_, topic_memory_, intraday_focus_};
}

// ---------------------------------------------------------------------------
// Call path and logs.

Json AiController::_provider(std::string_view role) const {
  // The file is read again on each call, so edited provider settings apply from the next request
  // without a restart.
  Json settings = foundation::load_secret_json(provider_config_, Json::object(), *protector_);
  return foundation::provider_for_role(settings, role);
}

Json AiController::_request(const Json& provider, const std::string& api_key, std::string_view prompt,
                            const Json& content, double timeout) const {
  // The key goes into a local copy, which leaves the caller's provider object without it.
  Json settings = provider;
  settings["api_key"] = api_key;
  return foundation::request_json(settings, prompt, content, timeout, false, false, provider_env_);
}

void AiController::_write_analysis_log(const fs::path& directory, const std::string& id,
                                       const Json& record) const {
  // The atomic writer keeps its temporary next to the target, so writers of
  // different ids never collide.
  foundation::write_json_atomic(directory / (id + ".json"), record);
}

// Fills each role's slot from its newest usable log record. Records with status ERROR in any
// letter case, unreadable files and empty answers are passed over in favour of the next older
// file.
void AiController::_restore_latest_outputs() {
  struct Role {
    const char* folder;
    // A pointer to member lets a single loop fill three different fields.
    Json AiController::*slot;
  };
  for (const Role role : {Role{"ai1", &AiController::last_ai1_}, Role{"ai2", &AiController::last_ai2_},
                          Role{"ai4", &AiController::last_ai4_}}) {
    auto files = newest_first(log_root() / role.folder, ".json");
    if (!files) continue;
    for (const auto& file : *files) {
      auto record = read_object(file);
      if (!record) continue;
      if (upper(foundation::to_trimmed_text(field(*record, "status"))) == "ERROR") continue;
      const Json& output = field(*record, "output");
      // A record whose "output" is not an object is itself taken as the answer.
      Json answer = output.is_object() ? output : *record;
      if (answer.empty()) continue;
      // Locked only for the assignment, so getters do not wait while log files are read.
      std::lock_guard lock(values_mutex_);
      this->*role.slot = std::move(answer);
      break;
    }
  }
}

// Builds an id from Beijing time that sorts by time as text and serves as the log file name. A
// clock value of 1700000000.25 gives 20231115_061320_250000.
std::string AiController::new_analysis_id() const {
  const double now = clock_.now();
  const double whole = std::floor(now);
  // A fraction such as 0.9999997 rounds up to 1000000 microseconds; the modulo turns that into 0
  // so the field stays six digits wide.
  const auto micros = static_cast<long long>(std::llround((now - whole) * 1e6)) % 1000000;
  return foundation::format_time(whole, foundation::BEIJING, "%Y%m%d_%H%M%S") +
         fmt::format("_{:06d}", micros);
}

// ---------------------------------------------------------------------------
// Readers.

std::optional<Json> AiController::_latest_ai3_feedback(const std::string& source,
                                                       const std::string& symbol) const {
  // Picks the newest review for this source and symbol, then checks its age. The search stops at
  // the first match: if that one is stale or has no usable time, the result is nullopt, and older
  // reviews are not tried.
  auto files = newest_first(log_root() / "ai3" / "rolling_validation", "_AI3_rolling_validation.json");
  if (!files) return std::nullopt;
  std::optional<Json> match;
  for (const auto& file : *files) {
    auto record = read_object(file);
    if (!record) continue;
    const Json& src = field(*record, "data_source");
    // A record without a text source compares as empty. The source must match exactly, whereas the
    // symbol below is compared without regard to case.
    const std::string file_source = src.is_string() ? src.get<std::string>() : "";
    if (file_source != source) continue;
    if (upper(foundation::to_text(field(*record, "data_symbol"))) != upper(symbol)) continue;
    match = std::move(record);
    break;
  }
  if (!match) return std::nullopt;
  const Json& stamp = field(*match, "review_time_beijing");
  if (!stamp.is_string()) return std::nullopt;
  auto at = foundation::parse_iso_time(stamp.get<std::string>(), foundation::BEIJING);
  if (!at) return std::nullopt;
  // Age comes from the time inside the record, not the file's modification time, so copying a file
  // does not make it fresh. A review stamped in the future has a negative age and is refused.
  const double age = (clock_.now() - *at) / 60.0;
  if (age < 0 || age > kFeedbackMaxAgeMinutes) return std::nullopt;
  const Json& m = *match;
  Json out = Json::object();
  // Direct access on a const object is allowed here only because the stamp was already found to be
  // a string.
  out["review_time_beijing"] = m["review_time_beijing"];
  out["feedback_age_minutes"] = std::round(age * 10.0) / 10.0;
  // Written as a literal while the check above uses kFeedbackMaxAgeMinutes, so change both
  // together or the reader is told a different limit.
  out["maximum_feedback_age_minutes"] = 180;
  for (const char* key : {"analyses_reviewed", "accurate_forecasts", "inaccurate_forecasts", "missed_risks",
                          "overly_conservative_calls", "ai1_prediction_score", "ai2_decision_score",
                          "account_outcome_score"}) {
    // These keys are written in any case, so the reader can see that a figure is null instead of
    // finding no key.
    out[key] = value_or_null(m, key);
  }
  Json latest = value_or_null(m, "latest_decision_review");
  // Only an object is narrowed to the listed keys; any other value passes through as it is.
  if (latest.is_object()) {
    latest = keep_keys(latest, {"analysis_time_beijing", "ai1_prediction_score", "ai2_decision_score",
                                "account_outcome_score", "causal_attribution_confidence",
                                "forecast_vs_market", "action_vs_outcome", "account_result",
                                "attribution_limits"});
  }
  out["latest_decision_review"] = latest;
  Json aggregate = value_or_null(m, "six_call_aggregate");
  if (aggregate.is_object()) {
    aggregate = keep_keys(aggregate, {"analyses_reviewed", "repeated_strengths", "repeated_errors",
                                      "account_outcomes", "causal_limits"});
  }
  out["six_call_aggregate"] = aggregate;
  out["calibration_direction"] = value_or_null(m, "calibration_direction");
  out["calibration_confidence"] = value_or_null(m, "calibration_confidence");
  // Free text is capped so that a long review cannot swell the feedback. The cut applies to each
  // of the two texts separately.
  out["calibration_observations"] = cut(foundation::to_text(field(m, "calibration_observations")), 1200);
  out["modification_suggestions"] = cut(foundation::to_text(field(m, "modification_suggestions")), 1200);
  out["frequency_review"] = value_or_null(m, "frequency_review");
  out["next_cycle_frequency_adjustment"] = value_or_null(m, "next_cycle_frequency_adjustment");
  out["exit_event_boundary"] = kExitEventBoundary;
  out["advisory_only"] = true;
  return out;
}

std::optional<Json> AiController::_compact_ai3_feedback(const Json& feedback) {
  // A smaller selection from the feedback above. Keys absent from the input stay absent, and input
  // that is not an object gives nullopt.
  if (!feedback.is_object()) return std::nullopt;
  return keep_keys(feedback, {"review_time_beijing", "latest_decision_review", "six_call_aggregate",
                              "ai1_prediction_score", "ai2_decision_score", "account_outcome_score",
                              "overly_conservative_calls", "calibration_direction",
                              "calibration_confidence", "modification_suggestions"});
}

Json AiController::_daily_summary_history(int limit) const {
  static constexpr double kWeights[] = {1.0, 0.6, 0.35, 0.2, 0.1};
  // The clamp keeps the count within the five entries of kWeights, which is indexed by rank below.
  // A limit of 0 still gives one day and 9 gives five; raising the cap needs more weights.
  const int keep = std::clamp(limit, 1, 5);
  Json out = Json::array();
  const std::string today = foundation::trading_day_key(clock_.now());
  const fs::path folder = log_root() / "ai3" / "end_of_day_summary";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  const std::string suffix = "_AI3_end_of_day_summary.json";
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto name = it->path().filename().string();
    // The strict comparison demands some text before the suffix, since that prefix is used as the
    // trading day.
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      names.push_back(name);
  }
  // Days are ordered by name rather than file time, so rewriting an old summary does not make it
  // recent. This relies on the day prefix sorting as text in date order.
  std::sort(names.begin(), names.end(), std::greater<>());
  for (const auto& name : names) {
    if (static_cast<int>(out.size()) >= keep) break;
    const std::string day = name.substr(0, name.find("_AI3_"));
    // Today's summary, and any with a later day, is left out: the history covers finished earlier
    // days only. The prefix must have the same format as trading_day_key for this text comparison
    // to hold.
    if (day >= today) continue;
    auto record = read_object(folder / name);
    if (!record) continue;
    const Json& r = *record;
    // Rank counts accepted summaries, not files or calendar days. If the newest file is
    // unreadable, the next one gets rank 1 and weight 1.0, and the one after it rank 2 and 0.6.
    const std::size_t rank = out.size() + 1;
    const Json& calibration = field(r, "next_day_calibration");
    Json item = Json::object();
    item["source_trading_day"] = day;
    item["recency_rank"] = rank;
    item["recency_weight"] = kWeights[rank - 1];
    item["overall_grade"] = value_or_null(r, "overall_grade");
    item["main_strengths"] = first_items(field(r, "main_strengths"), 3);
    item["main_problems"] = first_items(field(r, "main_problems"), 5);
    item["repeated_vs_resolved"] = value_or_null(r, "repeated_vs_resolved");
    const Json& bias = field(calibration, "risk_bias");
    // Without a stated bias the day counts as neutral, so missing data does not push the reader
    // either way.
    item["risk_bias"] = foundation::is_missing(bias) ? Json("neutral") : bias;
    item["focus_points"] = first_items(field(calibration, "focus_points"), 5);
    item["bounded_adjustments"] = first_items(field(calibration, "bounded_adjustments"), 3);
    item["frequency_review"] = value_or_null(r, "frequency_review");
    item["next_day_frequency_reference"] = value_or_null(r, "next_day_frequency_reference");
    item["usage_rule"] = kDailyUsageRule;
    const Json& profile = field(r, "volatility_profile");
    // Volatility figures are passed on only for a day explicitly marked profitable, as a day
    // without profit is no reference to reuse.
    if (foundation::is_json_true(field(profile, "profitable_day"))) {
      auto samples = foundation::read_finite(field(profile, "sample_count"));
      auto m1 = foundation::read_finite(field(profile, "m1_atr14"));
      auto m5 = foundation::read_finite(field(profile, "m5_atr14"));
      auto range = foundation::read_finite(field(profile, "m1_range_mean"));
      // Needs at least three samples and positive values for all three measures. If one fails, the
      // whole profile is omitted instead of being sent in part.
      if (samples && *samples >= 3 && m1 && *m1 > 0 && m5 && *m5 > 0 && range && *range > 0) {
        const Json& band = field(profile, "reuse_band");
        Json v = Json::object();
        v["m1_atr14"] = *m1;
        v["m5_atr14"] = *m5;
        v["m1_range_mean"] = *range;
        // A ratio of 1.0 means no expansion, the neutral value when none can be read.
        v["range_expansion_ratio"] = foundation::finite_or(field(profile, "range_expansion_ratio"), 1.0);
        v["sample_count"] = *samples;
        v["reuse_band"] = foundation::is_missing(band) ? Json(kDefaultReuseBand) : band;
        v["usage_rule"] = kVolatilityUsageRule;
        item["volatility_profile"] = std::move(v);
      }
    }
    out.push_back(std::move(item));
  }
  return out;
}

// Takes just two fields from the rolling review, both null when no recent one matches, and adds up
// to five earlier days.
Json AiController::_ai4_retrospective_feedback() const {
  auto rolling = _latest_ai3_feedback(kExecutionSource, execution_symbol());
  Json out = Json::object();
  out["rolling_overly_conservative_calls"] = rolling ? (*rolling)["overly_conservative_calls"] : Json();
  out["rolling_modification_suggestions"] = rolling ? (*rolling)["modification_suggestions"] : Json();
  out["daily_summary_history"] = _daily_summary_history(5);
  out["usage_rule"] = kAi4FeedbackRule;
  return out;
}

// Copies the summary but rebuilds its timeframes with m1, m5 and m15 alone. Each of the three is
// present with a recent_bars array, even if the source has none, so readers need no checks for
// absence.
Json AiController::_closing_market_context(const Json& summary) {
  Json out = summary.is_object() ? foundation::members_except(summary, {"timeframes"}) : Json::object();
  Json frames = Json::object();
  const Json& source = field(summary, "timeframes");
  for (const char* name : {"m1", "m5", "m15"}) {
    Json feature = field(source, name);
    if (!feature.is_object()) feature = Json::object();
    const Json& bars = field(feature, "recent_bars");
    Json kept = Json::array();
    if (bars.is_array()) {
      // Keeps the last 30 bars in their original order: with 45 bars, indexes 15 to 44 remain. The
      // guard avoids unsigned wraparound when there are fewer than 30.
      const std::size_t from = bars.size() > 30 ? bars.size() - 30 : 0;
      for (std::size_t i = from; i < bars.size(); ++i) kept.push_back(bars[i]);
    }
    feature["recent_bars"] = std::move(kept);
    frames[name] = std::move(feature);
  }
  out["timeframes"] = std::move(frames);
  return out;
}

Json AiController::_account_exposure(const std::optional<venues::AccountState>& account) {
  Json out = Json::object();
  // No account and an offline account look the same: zero layers and no money fields, so old
  // figures are not mistaken for current ones.
  if (!account || !account->online) {
    out["online"] = false;
    out["position_layers"] = 0;
    return out;
  }
  const auto& a = *account;
  out["online"] = true;
  out["position_layers"] = a.positions;
  out["pending_orders"] = a.orders;
  out["total_position_volume"] = a.total_position_volume;
  out["largest_position_volume"] = a.largest_position_volume;
  out["buy_positions"] = a.buy_positions;
  out["sell_positions"] = a.sell_positions;
  out["buy_volume"] = a.buy_volume;
  out["sell_volume"] = a.sell_volume;
  out["net_volume"] = a.net_volume;
  // An empty direction is reported as HEDGED, so that label alone does not prove that positions
  // are open; read it with position_layers.
  out["net_direction"] = a.net_direction.empty() ? "HEDGED" : a.net_direction;
  out["buy_weighted_open_price"] = a.buy_weighted_open_price;
  out["sell_weighted_open_price"] = a.sell_weighted_open_price;
  out["buy_floating_profit"] = a.buy_floating_profit;
  out["sell_floating_profit"] = a.sell_floating_profit;
  out["required_move_direction_to_minus_60"] = a.required_move_direction_to_minus_60.empty()
                                                   ? "UNAVAILABLE"
                                                   : a.required_move_direction_to_minus_60;
  out["required_price_move_to_minus_60"] = a.required_price_move_to_minus_60;
  out["current_symbol_bid"] = a.current_symbol_bid;
  out["current_symbol_ask"] = a.current_symbol_ask;
  out["recovery_reference_price_to_minus_60"] = a.recovery_reference_price_to_minus_60;
  out["target_price_to_minus_60"] = a.target_price_to_minus_60;
  out["floating_profit"] = a.floating_profit;
  out["balance"] = a.balance;
  out["equity"] = a.equity;
  // Positive when equity is below balance: 1000 against 950 gives 50.
  out["balance_equity_gap"] = a.balance - a.equity;
  // Dividing needs a positive balance; otherwise the percentage is null, not a misleading 0. A
  // floating result of -50 on a balance of 1000 gives 5.0, and a floating profit gives 0.
  if (a.balance > 0) {
    const double loss = a.floating_profit < 0 ? -a.floating_profit : 0.0;
    out["floating_loss_pct_of_balance"] = loss / a.balance * 100.0;
  } else {
    out["floating_loss_pct_of_balance"] = nullptr;
  }
  out["currency"] = a.currency;
  return out;
}

// Brings top-level members with "probability" in their key to a 0 to 100 scale, in place. Other
// members and values that do not read as finite numbers stay untouched.
void AiController::_normalize_probability_fields(Json& probabilities) {
  if (!probabilities.is_object()) return;
  for (auto& [key, value] : probabilities.items()) {
    if (key.find("probability") == std::string::npos) continue;
    auto number = foundation::read_finite(value);  // booleans never read as numbers
    if (!number) continue;
    double v = *number;
    // Values from 0 to 1 are taken as fractions: 0.655 becomes 65.5 and 1 becomes 100, while 65.5
    // stays. Run this once per object, because 0.005 becomes 0.5 on the first pass and would
    // become 50 on a second.
    if (v >= 0.0 && v <= 1.0) v *= 100.0;
    // Out-of-range input is pulled to the nearest end, so -5 gives 0 and 130 gives 100.
    value = std::clamp(round2(v), 0.0, 100.0);
  }
}

// Returns an empty string when order flow is usable, otherwise a message saying why not.
std::string AiController::_flow_issue(const Json& delta) {
  // Only an explicit false in "available" counts as unavailable; data without that flag goes on to
  // the bar check.
  if (!delta.is_object() || delta.empty() || field(delta, "available") == Json(false)) {
    const std::string error = foundation::to_trimmed_text(field(delta, "error"));
    return error.empty() ? "实时订单流连接中断" : error;
  }
  std::vector<std::string> missing;
  for (const char* name : {"m5", "m15"}) {
    const Json& bars = field(field(field(delta, "timeframes"), name), "bars");
    const Json& direct = field(field(delta, name), "bars");
    // Two layouts are accepted, with frames under "timeframes" or directly at the top. The second
    // is consulted only when the first gives null, so an empty array under "timeframes" already
    // counts as missing.
    const Json& chosen = bars.is_null() ? direct : bars;
    if (!chosen.is_array() || chosen.empty()) missing.emplace_back(name);
  }
  if (missing.empty()) return "";
  // With both frames missing, the message ends in "m5,m15".
  std::string joined = missing.front();
  for (std::size_t i = 1; i < missing.size(); ++i) joined += "," + missing[i];
  return "实时订单流缺少时间框架：" + joined;
}

// ---------------------------------------------------------------------------
// Shared values.

Json AiController::last_ai1() const { std::lock_guard l(values_mutex_); return last_ai1_; }
// The getters return copies made under the lock, so callers can read them freely. Two getter calls
// are two separate locks and may straddle an update.
Json AiController::last_ai2() const { std::lock_guard l(values_mutex_); return last_ai2_; }
Json AiController::last_ai4() const { std::lock_guard l(values_mutex_); return last_ai4_; }
void AiController::set_last_ai1(Json v) { std::lock_guard l(values_mutex_); last_ai1_ = std::move(v); }
void AiController::set_last_ai2(Json v) { std::lock_guard l(values_mutex_); last_ai2_ = std::move(v); }
void AiController::set_last_ai4(Json v) { std::lock_guard l(values_mutex_); last_ai4_ = std::move(v); }
// The data root changes with the scope and so belongs to root_mutex_, not to the mutex used by the
// accessors around it.
fs::path AiController::memory_folder() const {
  std::lock_guard lock(root_mutex_);
  return data_root_;
}

// Clears memory only. The log files remain, so a later restore can bring the answers back.
void AiController::clear_last_answers() {
  std::lock_guard l(values_mutex_);
  last_ai1_ = last_ai2_ = last_ai4_ = nullptr;
}
std::string AiController::active_stage() const { std::lock_guard l(values_mutex_); return active_stage_; }
std::string AiController::active_analysis_id() const {
  std::lock_guard l(values_mutex_);
  return active_analysis_id_;
}
Json AiController::intraday_fallback() const { std::lock_guard l(values_mutex_); return intraday_fallback_; }
void AiController::set_stage(std::string stage) { std::lock_guard l(values_mutex_); active_stage_ = std::move(stage); }
void AiController::set_fallback(Json f) { std::lock_guard l(values_mutex_); intraday_fallback_ = std::move(f); }

// Resets both the remembered answers and the decision state derived from earlier analyses. The
// controller may have no AI attached, in which case only its runtime state is reset.
void clear_experience_memory(Controller& controller) {
  if (auto ai = controller.ai()) ai->clear_last_answers();
  controller.update_state([](RuntimeState& st) {
    st.latest_decision.reset();
    st.mode = mode::kIdle;
    st.recent_exit_event.reset();
    st.large_trend_probability = 0.0;
    st.large_trend_rising_count = 0;
    st.observation_until.reset();
    st.next_analysis_at = 0.0;
  });
  // Saving comes last so that what is stored is the reset state; saving earlier would keep the old
  // decision and trend counters.
  controller._save_runtime_state();
}

}  // namespace qv::martingale
