/*
 * Prepares AI outputs for display: it names codes and keys in Chinese, words ages and the day
 * forecast, and translates longer English prose in the background.
 * `DisplayTranslator::display_text` answers at once with the cached translation or the source
 * text, and starts a worker when a translation is due. The worker calls the fetch function, stores
 * the outcome and signals `arrived_`, so a later call for the same role and text finds the
 * translation. Cache, pending keys, retry times and counters share one mutex, which is not held
 * during the fetch or the callback.
 */
#include "operator/ai_views.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <regex>

#include <spdlog/spdlog.h>

#include "foundation/digest.h"
#include "foundation/provider_settings.h"
#include "foundation/secret_store.h"
#include "foundation/text.h"
#include "foundation/values.h"

namespace qv::operator_views {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kLabels{{
    {"action", "动作"},
    {"direction", "方向"},
    {"confidence", "信心度"},
    {"duration_minutes", "有效分钟"},
    {"pending_expiry_minutes", "挂单有效分钟"},
    {"reason", "决策原因"},
    {"expected_path", "预计路径"},
    {"cancel_if_below", "下破失效价"},
    {"cancel_if_above", "上破失效价"},
    {"decision_evidence", "决策依据"},
    {"analysis_source", "分析来源"},
    {"pending_orders", "挂单计划"},
    {"status", "状态"},
}};

// Matched against a whole trimmed string in `ai2_display_payload`, so a code inside a sentence
// stays as it is.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kCodes{{
    {"ALLOW_EA", "允许运行"},
    {"PAUSE_EA", "暂停观察"},
    {"SAFE_EXIT", "安全退出"},
    {"KEEP_PENDING", "保留挂单"},
    {"CANCEL_PENDING", "撤销挂单"},
    {"LONG", "做多"},
    {"SHORT", "做空"},
    {"BOTH", "双向"},
    {"NEUTRAL", "中性"},
    {"MARKET", "市价"},
    {"LIMIT", "限价"},
}};

// Strings under these keys may be translated; others pass through `walk` unchanged. The two
// Chinese names are the labels `kLabels` gives to "reason" and "expected_path", so those fields
// are still recognised after relabelling.
constexpr std::array<std::string_view, 14> kProseFields{"reason",
                                                        "summary",
                                                        "evidence",
                                                        "expected_path",
                                                        "analysis_source",
                                                        "counter_evidence",
                                                        "contrary_evidence",
                                                        "decision_evidence",
                                                        "reasoning_summary",
                                                        "supporting_evidence",
                                                        "integrated_reasoning",
                                                        "invalidation_signals",
                                                        "决策原因",
                                                        "预计路径"};

template <std::size_t N>
std::optional<std::string_view> lookup(
    const std::array<std::pair<std::string_view, std::string_view>, N>& table,
    std::string_view key) {
  for (const auto& [from, to] : table)
    if (from == key) return to;
  return std::nullopt;
}

bool is_prose_field(std::string_view field) {
  return std::find(kProseFields.begin(), kProseFields.end(), field) != kProseFields.end();
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kModes{{
    {"IDLE", "等待操作"},
    {"ANALYZING", "分析中"},
    {"ANALYSIS_ONLY", "只看分析"},
    {"TRADING", "交易运行中"},
    {"WAITING", "等待机会"},
    {"ENTRY_PENDING", "等待挂单成交"},
    {"ENTRY_SYNC", "同步挂单中"},
    {"POSITION_OPEN", "持仓管理中"},
    {"MONITORING_POSITION", "监控已有持仓"},
    {"WAITING_EXIT", "等待安全退出"},
    {"CLOSING", "正在平仓撤单"},
    {"EXITING", "正在退出"},
    {"SAFETY_LOCK", "安全锁定"},
    {"BRIDGE_WAIT", "等待桥接"},
    {"CONFIG_WAIT", "等待修正设置"},
    {"PLAN_VALIDATING", "校验并提交挂单"},
    {"HYBRID_AI1_ANALYZING", "AI1市场分析中"},
    {"HYBRID_AI2_REVIEWING", "AI2决策复核中"},
    {"HYBRID_AI3_REVIEWING", "AI3风险审核中"},
    {"HYBRID_SUBMITTING", "正在校验并提交计划"},
    {"HYBRID_EXECUTING", "混合计划执行中"},
    {"HYBRID_EXECUTION_FAILED", "计划提交失败，等待重试"},
    {"HYBRID_AI_SERVICE_WAIT", "AI服务等待重试"},
    {"HYBRID_ANALYSIS_ONLY", "混合模式只看分析"},
    {"SCALP_CONFIRMATION_WAIT", "候选区确认中"},
    {"FREQUENCY_WAIT", "交易频率等待"},
    {"ACCOUNT_SYNC_WAIT", "等待账户同步"},
    {"SESSION_WAIT", "时间过滤等待"},
    {"OUT_OF_SESSION", "交易时段外"},
    {"WEEKEND_LOCK", "周末休市"},
}};

// The labels on the right are also keys of `kDefaultReasons` and are searched for colour words in
// `day_forecast_text`; change them together.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kForecastDirections{{
    {"BULLISH", "看涨"},
    {"BEARISH", "看跌"},
    {"LONG", "看涨"},
    {"SHORT", "看跌"},
    {"NEUTRAL", "中性"},
    {"PAUSE_EA", "暂停观察"},
    {"ALLOW_EA", "允许运行"},
    {"SAFE_EXIT", "安全退出"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kRegimes{{
    {"TREND", "趋势"},
    {"RANGE", "震荡"},
    {"TRANSITION", "转换观察"},
    {"EXTREME_RISK", "暂停观察"},
}};

// Keyed by the Chinese direction, not by the protocol code. Directions without an entry, such as
// "允许运行", get a general sentence instead.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kDefaultReasons{{
    {"看涨", "多周期结构偏向上行，等待关键区确认"},
    {"看跌", "多周期结构偏向下行，等待关键区确认"},
    {"中性", "多周期结构暂以区间震荡为主，等待边界确认"},
    {"暂停观察", "当前先暂停新挂单，等待最新行情复核"},
    {"安全退出", "当前保持安全退出，等待数据与结构重新确认"},
}};

std::string text_of(const Json& value) {
  return value.is_null() ? std::string() : foundation::to_trimmed_text(value);
}

// Accepts a JSON number or a text that is a number to its last character: "62.5" gives 62.5, while
// "62%", blank text and "inf" give nothing.
std::optional<double> number_of(const Json& value) {
  if (value.is_number()) return value.get<double>();
  const std::string text = text_of(value);
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  if (!end || *end != '\0' || !std::isfinite(number)) return std::nullopt;
  return number;
}

// Drops an "is" that stands just before a colon or semicolon (with blanks
// around it), keeping the punctuation.
std::string drop_dangling_is(const std::string& text) {
  // The full-width marks take several bytes in UTF-8 and the regex works on bytes, so they are
  // alternatives in a group and not members of a bracket set. "Trend is : up" becomes "Trend: up".
  // The pattern is static because building a regex is costly.
  static const std::regex pattern(R"([ \t]*\b[iI][sS][ \t]*(;|：|；|:))");
  return std::regex_replace(text, pattern, "$1");
}

}  // namespace

// An unknown code stays readable: "NEW_STATE" becomes "NEW STATE".
std::string mode_cn(std::string_view code) {
  if (const auto label = lookup(kModes, code)) return std::string(*label);
  std::string out(code);
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

// Null or blank gives "尚无时间" and unparsable text "时间未知". Ages are cut down, not rounded: 150 s is
// "2分钟前" and 7199 s is "1小时前". From one day on the local date and time are shown.
std::string ai_time_text(const Json& value, double now) {
  const std::string text = text_of(value);
  if (text.empty()) return "尚无时间";
  const auto moment = foundation::parse_iso_time(text, foundation::local_utc_offset(now));
  if (!moment) return "时间未知";
  // A time slightly in the future, for instance from clock differences, counts as just now.
  const double seconds = std::max(0.0, now - *moment);
  if (seconds < 60) return "刚刚";
  if (seconds < 3600) return std::to_string(static_cast<long long>(seconds / 60)) + "分钟前";
  if (seconds < 86400) return std::to_string(static_cast<long long>(seconds / 3600)) + "小时前";
  return foundation::format_time(*moment, foundation::local_utc_offset(*moment), "%m-%d %H:%M");
}

// Returns the forecast line and its colour. The direction comes from the first source that yields
// one: the day forecast, the scenario probabilities, then the market regime. Each later step runs
// only while `direction` is still empty. If nothing yields a direction, a waiting text is
// returned.
std::pair<std::string, std::string> day_forecast_text(const Json& ai1) {
  // The conditional yields a temporary copy whose life the reference extends, so references taken
  // from `record` below stay valid to the end of the function.
  const Json& record = ai1.is_object() ? ai1 : Json::object();
  std::string direction, reason;
  Json confidence;
  const Json& forecast = foundation::field(record, "remaining_day_forecast");
  auto from_map = [&](const Json& map) {
    direction = text_of(foundation::field(map, "direction"));
    reason = text_of(foundation::field(map, "reason"));
    confidence = foundation::field(map, "confidence");
  };
  if (forecast.is_object()) {
    from_map(forecast);
  } else if (forecast.is_string() && !text_of(forecast).empty()) {
    // The forecast may arrive as JSON inside a string. Text that does not parse, or parses to
    // something other than an object, leaves the direction empty for the sources below.
    try {
      const Json parsed = foundation::parse_json(forecast.get<std::string>());
      if (parsed.is_object()) from_map(parsed);
    } catch (const std::exception&) {
      // Plain text is no forecast of its own.
    }
  } else {
    direction = text_of(foundation::field(record, "remaining_day_direction"));
  }
  // A direction outside the table, such as one already in Chinese, is kept as written.
  if (const auto label = lookup(kForecastDirections, foundation::ascii_upper(direction)))
    direction = *label;
  if (direction.empty()) {
    const Json& scenarios = foundation::field(record, "scenario_probabilities");
    auto percent = [&](const char* key) {
      double v = number_of(foundation::field(scenarios, key)).value_or(0.0);
      // Values from 0 to 1 are taken as fractions and larger ones as percentages, so 0.55 and 55
      // both mean 55%. Exactly 1 becomes 100%.
      return v >= 0 && v <= 1 ? v * 100 : v;
    };
    const double bullish = percent("bullish_continuation_probability");
    const double bearish = percent("bearish_continuation_probability");
    if (std::max(bullish, bearish) > 0) {
      // A side must lead by at least 8 points. 55 against 30 gives "看涨"; 48 against 44 gives "中性"
      // with confidence 48, the larger of the two.
      direction = bullish >= bearish + 8 ? "看涨" : bearish >= bullish + 8 ? "看跌" : "中性";
      confidence = std::max(bullish, bearish);
      reason = text_of(foundation::field(record, "summary"));
      if (reason.empty()) reason = "基于当前多周期结构与情景概率，等待下一轮更新";
    }
  }
  if (direction.empty()) {
    const auto regime =
        lookup(kRegimes, foundation::ascii_upper(text_of(foundation::field(record, "regime"))));
    // A regime sets no confidence, so the percentage is missing from the line unless an earlier
    // source left one.
    if (regime) {
      direction = *regime;
      reason = text_of(foundation::field(record, "summary"));
      if (reason.empty()) reason = text_of(foundation::field(record, "reason"));
      if (reason.empty()) reason = "已完成状态判断，等待最新结构更新";
    }
  }
  if (direction.empty()) return {"等待AI1完成本轮多周期预测", "#8297b3"};
  std::string confidence_text;
  if (const auto number = number_of(confidence))
    confidence_text =
        "（" + std::to_string(static_cast<long long>(std::nearbyint(*number))) + "%）";
  constexpr std::string_view kReasonFallback = "等待下一轮补充路径理由";
  reason = visible_cn_text(reason, kReasonFallback);
  // Still the fallback only when the direction came from the day forecast without a reason, since
  // the scenario and regime steps fill in their own. The direction then selects a standard
  // sentence.
  if (reason == kReasonFallback) {
    const auto fallback = lookup(kDefaultReasons, direction);
    reason = fallback ? std::string(*fallback) : std::string("已完成本轮分析，等待最新行情确认");
  }
  reason = drop_dangling_is(reason);
  std::string text = foundation::cp_cut(
      direction + confidence_text + "｜" + (reason.empty() ? std::string(kReasonFallback) : reason),
      360);
  std::string colour = "#b8c7da";
  auto has = [&](std::string_view part) { return direction.find(part) != std::string::npos; };
  // The turning directions contain "涨" and "跌" themselves, so they must be tested before the
  // single characters.
  if (has("先跌后涨") || has("先涨后跌"))
    colour = "#f1c66d";
  else if (has("涨") || has("多"))
    colour = "#4ade80";
  else if (has("跌") || has("空"))
    colour = "#fb7185";
  return {text, colour};
}

// The names used here are a contract with `provider_display_translation`, which sends the source
// under "text" and reads the answer from "translation".
const std::string_view kDisplayTranslatorPrompt =
    "You only translate interface text of a desktop program. Give no market analysis, no trading "
    "judgement and no "
    "risk advice.\n"
    "Translate the field `text` of the user content into Simplified Chinese faithfully: do not "
    "summarise, rewrite, "
    "add, guess or leave out anything.\n"
    "Keep numbers, prices, percentages, instrument names, times, English protocol codes and "
    "technical abbreviations "
    "exactly as they are.\n"
    "Answer with one JSON object and nothing else: {\"translation\": \"<the translated text>\"}.";

// Returns the trimmed text unchanged in whatever language it is; despite its name it neither
// translates nor filters. Blank input gives the trimmed fallback, and a blank fallback gives a
// fixed notice.
std::string visible_cn_text(const Json& value, std::string_view fallback) {
  std::string text = value.is_null() ? std::string() : foundation::to_trimmed_text(value);
  if (!text.empty()) return text;
  std::string back = foundation::trim(fallback);
  return back.empty() ? std::string("暂无最新AI输出") : back;
}

// Chooses texts that are mainly English prose. Short texts, anything with a "[" and anything
// mentioning HTTP are left alone.
bool needs_display_translation(const Json& value) {
  const std::string text = value.is_null() ? std::string() : foundation::to_trimmed_text(value);
  if (text.empty() || foundation::cp_length(text) < 12) return false;
  if (text.find('[') != std::string::npos) return false;
  if (foundation::ascii_upper(text).find("HTTP") != std::string::npos) return false;
  std::size_t latin = 0, cjk = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto unit = foundation::decode_utf8(text, pos);
    const char32_t cp = unit.cp;
    if ((cp >= U'A' && cp <= U'Z') || (cp >= U'a' && cp <= U'z'))
      ++latin;
    else if (unit.valid && cp >= 0x3400 && cp <= 0x9FFF)
      ++cjk;
    pos += unit.size;
  }
  // Digits, blanks and punctuation count for neither side. With 10 Chinese characters, 20 letters
  // are not enough but 21 are, so Chinese sentences with a few English terms stay as they are.
  return latin >= 12 && latin > 2 * cjk;
}

// The role is part of the key, so the same sentence is translated separately for each role. The
// digest keeps keys short for long texts.
std::pair<std::string, std::string> translation_cache_key(std::string_view role,
                                                          std::string_view text) {
  return {std::string(role), foundation::sha256_hex(text)};
}

// Looks at the first three characters only, so "AI2:reason" uses the ai2 provider. Any role other
// than AI2 and AI4, including AI3, uses ai1.
std::string translation_provider_role(std::string_view role) {
  const std::string head = foundation::ascii_upper(role.substr(0, 3));
  if (head == "AI2") return "ai2";
  if (head == "AI4") return "ai4";
  return "ai1";
}

// Builds a relabelled copy at every depth and leaves the input untouched. {"action": "LONG"}
// becomes {"动作": "做多"}; unknown keys and codes keep their spelling, and numbers, booleans and
// nulls pass through.
Json ai2_display_payload(const Json& value) {
  if (!value.is_object()) return value;
  std::function<Json(const Json&)> rebuild = [&](const Json& item) -> Json {
    if (item.is_object()) {
      Json out = Json::object();
      for (auto it = item.begin(); it != item.end(); ++it) {
        const auto label = lookup(kLabels, it.key());
        out[label ? std::string(*label) : it.key()] = rebuild(it.value());
      }
      return out;
    }
    if (item.is_array()) {
      Json out = Json::array();
      for (const auto& element : item) out.push_back(rebuild(element));
      return out;
    }
    if (item.is_string()) {
      std::string text = foundation::trim(item.get<std::string>());
      if (const auto code = lookup(kCodes, text)) text = *code;
      return visible_cn_text(text);
    }
    return item;
  };
  return rebuild(value);
}

std::string ai_tab_text(const Json& value) {
  return foundation::to_json_text(value, foundation::kFileJson);
}

DisplayTranslator::DisplayTranslator(Fetch fetch, Arrived arrived, const foundation::Clock& clock)
    : fetch_(std::move(fetch)), arrived_(std::move(arrived)), clock_(clock) {}

DisplayTranslator::~DisplayTranslator() {
  // `running_` reaches zero just before a thread stores `done` and returns, so the threads must
  // still be joined afterwards. They use members of this object through `this`.
  wait_idle();
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& worker : workers)
    if (worker.thread.joinable()) worker.thread.join();
}

// Does not wait for a translation: until one is cached the caller gets the source text. One lock
// covers the checks and the reservation, so two calls for the same key cannot both start a worker.
std::string DisplayTranslator::display_text(std::string_view role, const Json& value,
                                            std::string_view fallback) {
  std::string text = visible_cn_text(value, fallback);
  if (!needs_display_translation(text)) return text;
  Key key = translation_cache_key(role, text);
  try {
    std::lock_guard lock(mutex_);
    if (const auto it = cache_.find(key); it != cache_.end()) return it->second;
    if (pending_.count(key)) return text;
    if (const auto it = retry_at_.find(key);
        it != retry_at_.end() && it->second > clock_.monotonic())
      return text;
    // Nothing is queued when all slots are taken; a later call for the same text tries again.
    if (active_ >= kMaxActive) return text;
    // The reservation is made before the thread starts, because the worker undoes it when it
    // finishes.
    pending_.insert(key);
    ++active_;
    ++running_;
    // Threads that have finished are joined here (they set done after their
    // last lock), so the list stays as short as the work.
    std::erase_if(workers_, [](Worker& worker) {
      if (!worker.done->load()) return false;
      worker.thread.join();
      return true;
    });
    // Shared by pointer because `workers_` entries move as the vector grows or is swept, while the
    // thread has to set the same flag.
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([this, key, role = std::string(role), text, done] {
                          run(key, role, text, done);
                        }),
                        done});
  } catch (const std::exception& error) {
    spdlog::debug("Display translation skipped for {}: {}", std::string(role), error.what());
    // Unwinding has already released the lock taken in the try block, so taking it again cannot
    // deadlock. The key is found only if the failure came after the reservation, and only then are
    // the counters put back.
    std::lock_guard lock(mutex_);
    if (pending_.erase(key)) {
      active_ = std::max(0, active_ - 1);
      --running_;
    }
  }
  return text;
}

void DisplayTranslator::run(Key key, std::string role, std::string text,
                            std::shared_ptr<std::atomic<bool>> done) {
  std::optional<std::string> translation;
  try {
    // Fetched without the lock, so `display_text` on the event loop does not wait for the network.
    translation = fetch_(role, text);
    if (translation) {
      std::string cut = foundation::trim(*translation);
      // An answer of fewer than two characters or one that repeats the source counts as a failure
      // and goes to the retry wait.
      if (foundation::cp_length(cut) < 2 || cut == text)
        translation.reset();
      else
        translation = foundation::cp_cut(cut, 2200);
    }
  } catch (const std::exception& error) {
    spdlog::debug("Display translation skipped for {}: {}", role, error.what());
    translation.reset();
  }
  {
    std::lock_guard lock(mutex_);
    pending_.erase(key);
    // The slot is freed before `arrived_` runs, so a refresh caused by the callback can already
    // start the next translation. `running_` drops only after the callback.
    active_ = std::max(0, active_ - 1);
    if (translation) {
      // Makes room before inserting, oldest insertion first; a cache hit does not renew an entry.
      while (cache_.size() >= kCacheLimit && !cache_order_.empty()) {
        cache_.erase(cache_order_.front());
        cache_order_.pop_front();
      }
      // The order list grows only when the key is new, so the list and the map keep the same keys.
      if (cache_.emplace(key, *translation).second) cache_order_.push_back(key);
      if (retry_at_.erase(key)) std::erase(retry_order_, key);
    } else {
      // Removes the old position first, so a repeated failure moves to the back and each key
      // stands once in the list.
      if (retry_at_.count(key)) std::erase(retry_order_, key);
      retry_at_[key] = clock_.monotonic() + kRetrySeconds;
      retry_order_.push_back(key);
      while (retry_at_.size() > kCacheLimit && !retry_order_.empty()) {
        retry_at_.erase(retry_order_.front());
        retry_order_.pop_front();
      }
    }
  }
  // Called without the lock, since the callback may lead back into `display_text`, which takes it.
  if (translation && arrived_) {
    try {
      arrived_();
    } catch (...) {
      // The window is going away; the translation stays cached.
    }
  }
  {
    std::lock_guard lock(mutex_);
    // Counted down after the callback, so `wait_idle` also waits for a running `arrived_`.
    --running_;
    idle_.notify_all();
  }
  // Must stay the last step: `display_text` joins finished threads while holding the mutex, and a
  // thread that still needed that mutex would deadlock with it.
  done->store(true);
}

// Array elements keep the field name of their array, so each string in "evidence": [...] is
// treated as prose. Object members use their own key instead. The role passed on is tab and field,
// for example "AI2:reason".
Json DisplayTranslator::walk(std::string_view tab, const Json& value, std::string_view field) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it)
      out[it.key()] = walk(tab, it.value(), it.key());
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(walk(tab, element, field));
    return out;
  }
  if (value.is_string() && is_prose_field(field))
    return display_text(std::string(tab) + ":" + std::string(field), value, "");
  return value;
}

Json DisplayTranslator::translate_payload_fields(std::string_view tab, const Json& value) {
  return walk(tab, value, "");
}

void DisplayTranslator::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

std::size_t DisplayTranslator::cache_size() const {
  std::lock_guard lock(mutex_);
  return cache_.size();
}

std::size_t DisplayTranslator::retry_size() const {
  std::lock_guard lock(mutex_);
  return retry_at_.size();
}

int DisplayTranslator::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

DisplayTranslator::Fetch provider_display_translation(std::filesystem::path provider_config,
                                                      foundation::ProviderEnv env) {
  // The configuration is loaded on each call, on the translation worker. An empty result means no
  // translation, and the translator then waits before it tries this text again.
  return [path = std::move(provider_config), env](
             const std::string& role, const std::string& text) -> std::optional<std::string> {
    Json provider = foundation::provider_for_role(foundation::load_secret_json(path),
                                                  translation_provider_role(role));
    for (const char* name : {"base_url", "model", "api_key"})
      if (foundation::normalize_provider_value(foundation::field(provider, name)).empty())
        return std::nullopt;
    // Unset, zero or unreadable: the most a display text may take.
    long long tokens = 900;
    const std::string wanted =
        foundation::to_trimmed_text(foundation::field(provider, "max_tokens"));
    char* end = nullptr;
    const long long asked = wanted.empty() ? 0 : std::strtoll(wanted.c_str(), &end, 10);
    // Kept between 160 and 900: "50" gives 160, "500" gives 500 and "4000" gives 900. Text with
    // trailing characters, such as "12x", keeps the default.
    if (asked != 0 && end && *end == '\0') tokens = std::clamp<long long>(asked, 160, 900);
    // One attempt per call, as the translator's own retry wait decides when to ask again.
    provider["request_attempts"] = 1;
    provider["max_tokens"] = tokens;
    const Json reply =
        foundation::request_json(provider, kDisplayTranslatorPrompt,
                                 Json{{"role", role}, {"text", foundation::cp_cut(text, 1800)}}, 20,
                                 /*display_only=*/true, false, env);
    if (!reply.is_object()) return std::nullopt;
    const Json& translation = foundation::field(reply, "translation");
    if (translation.is_null()) return std::nullopt;
    return foundation::to_trimmed_text(translation);
  };
}

}  // namespace qv::operator_views
