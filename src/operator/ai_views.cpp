#include "operator/ai_views.h"

#include <algorithm>
#include <array>
#include <cstdlib>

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

constexpr std::array<std::string_view, 14> kProseFields{
    "reason",           "summary",           "evidence",           "expected_path",        "analysis_source",
    "counter_evidence", "contrary_evidence", "decision_evidence",  "reasoning_summary",    "supporting_evidence",
    "integrated_reasoning", "invalidation_signals", "决策原因", "预计路径"};

template <std::size_t N>
std::optional<std::string_view> lookup(const std::array<std::pair<std::string_view, std::string_view>, N>& table,
                                       std::string_view key) {
  for (const auto& [from, to] : table)
    if (from == key) return to;
  return std::nullopt;
}

bool is_prose_field(std::string_view field) {
  return std::find(kProseFields.begin(), kProseFields.end(), field) != kProseFields.end();
}

}  // namespace

const std::string_view kDisplayTranslatorPrompt =
    "You only translate interface text of a desktop program. Give no market analysis, no trading judgement and no "
    "risk advice.\n"
    "Translate the field `text` of the user content into Simplified Chinese faithfully: do not summarise, rewrite, "
    "add, guess or leave out anything.\n"
    "Keep numbers, prices, percentages, instrument names, times, English protocol codes and technical abbreviations "
    "exactly as they are.\n"
    "Answer with one JSON object and nothing else: {\"translation\": \"<the translated text>\"}.";

std::string visible_cn_text(const Json& value, std::string_view fallback) {
  std::string text = value.is_null() ? std::string() : foundation::to_trimmed_text(value);
  if (!text.empty()) return text;
  std::string back = foundation::trim(fallback);
  return back.empty() ? std::string("暂无最新AI输出") : back;
}

bool needs_display_translation(const Json& value) {
  const std::string text = value.is_null() ? std::string() : foundation::to_trimmed_text(value);
  if (text.empty() || foundation::cp_length(text) < 12) return false;
  if (text.find('[') != std::string::npos) return false;
  if (foundation::ascii_upper(text).find("HTTP") != std::string::npos) return false;
  std::size_t latin = 0, cjk = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto unit = foundation::decode_utf8(text, pos);
    const char32_t cp = unit.cp;
    if ((cp >= U'A' && cp <= U'Z') || (cp >= U'a' && cp <= U'z')) ++latin;
    else if (unit.valid && cp >= 0x3400 && cp <= 0x9FFF) ++cjk;
    pos += unit.size;
  }
  return latin >= 12 && latin > 2 * cjk;
}

std::pair<std::string, std::string> translation_cache_key(std::string_view role, std::string_view text) {
  return {std::string(role), foundation::sha256_hex(text)};
}

std::string translation_provider_role(std::string_view role) {
  const std::string head = foundation::ascii_upper(role.substr(0, 3));
  if (head == "AI2") return "ai2";
  if (head == "AI4") return "ai4";
  return "ai1";
}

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

std::string ai_tab_text(const Json& value) { return foundation::to_json_text(value, foundation::kFileJson); }

DisplayTranslator::DisplayTranslator(Fetch fetch, Arrived arrived, const foundation::Clock& clock)
    : fetch_(std::move(fetch)), arrived_(std::move(arrived)), clock_(clock) {}

DisplayTranslator::~DisplayTranslator() {
  wait_idle();
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& worker : workers)
    if (worker.thread.joinable()) worker.thread.join();
}

std::string DisplayTranslator::display_text(std::string_view role, const Json& value, std::string_view fallback) {
  std::string text = visible_cn_text(value, fallback);
  if (!needs_display_translation(text)) return text;
  Key key = translation_cache_key(role, text);
  try {
    std::lock_guard lock(mutex_);
    if (const auto it = cache_.find(key); it != cache_.end()) return it->second;
    if (pending_.count(key)) return text;
    if (const auto it = retry_at_.find(key); it != retry_at_.end() && it->second > clock_.monotonic()) return text;
    if (active_ >= kMaxActive) return text;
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
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([this, key, role = std::string(role), text, done] { run(key, role, text, done); }),
                        done});
  } catch (const std::exception& error) {
    spdlog::debug("Display translation skipped for {}: {}", std::string(role), error.what());
    std::lock_guard lock(mutex_);
    if (pending_.erase(key)) {
      active_ = std::max(0, active_ - 1);
      --running_;
    }
  }
  return text;
}

void DisplayTranslator::run(Key key, std::string role, std::string text, std::shared_ptr<std::atomic<bool>> done) {
  std::optional<std::string> translation;
  try {
    translation = fetch_(role, text);
    if (translation) {
      std::string cut = foundation::trim(*translation);
      if (foundation::cp_length(cut) < 2 || cut == text) translation.reset();
      else translation = foundation::cp_cut(cut, 2200);
    }
  } catch (const std::exception& error) {
    spdlog::debug("Display translation skipped for {}: {}", role, error.what());
    translation.reset();
  }
  {
    std::lock_guard lock(mutex_);
    pending_.erase(key);
    active_ = std::max(0, active_ - 1);
    if (translation) {
      while (cache_.size() >= kCacheLimit && !cache_order_.empty()) {
        cache_.erase(cache_order_.front());
        cache_order_.pop_front();
      }
      if (cache_.emplace(key, *translation).second) cache_order_.push_back(key);
      if (retry_at_.erase(key)) std::erase(retry_order_, key);
    } else {
      if (retry_at_.count(key)) std::erase(retry_order_, key);
      retry_at_[key] = clock_.monotonic() + kRetrySeconds;
      retry_order_.push_back(key);
      while (retry_at_.size() > kCacheLimit && !retry_order_.empty()) {
        retry_at_.erase(retry_order_.front());
        retry_order_.pop_front();
      }
    }
  }
  if (translation && arrived_) {
    try {
      arrived_();
    } catch (...) {
      // The window is going away; the translation stays cached.
    }
  }
  {
    std::lock_guard lock(mutex_);
    --running_;
    idle_.notify_all();
  }
  done->store(true);
}

Json DisplayTranslator::walk(std::string_view tab, const Json& value, std::string_view field) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = walk(tab, it.value(), it.key());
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
  return [path = std::move(provider_config), env](const std::string& role,
                                                  const std::string& text) -> std::optional<std::string> {
    Json provider = foundation::provider_for_role(foundation::load_secret_json(path), translation_provider_role(role));
    for (const char* name : {"base_url", "model", "api_key"})
      if (foundation::normalize_provider_value(foundation::field(provider, name)).empty()) return std::nullopt;
    // Unset, zero or unreadable: the most a display text may take.
    long long tokens = 900;
    const std::string wanted = foundation::to_trimmed_text(foundation::field(provider, "max_tokens"));
    char* end = nullptr;
    const long long asked = wanted.empty() ? 0 : std::strtoll(wanted.c_str(), &end, 10);
    if (asked != 0 && end && *end == '\0') tokens = std::clamp<long long>(asked, 160, 900);
    provider["request_attempts"] = 1;
    provider["max_tokens"] = tokens;
    const Json reply = foundation::request_json(provider, kDisplayTranslatorPrompt,
                                                Json{{"role", role}, {"text", foundation::cp_cut(text, 1800)}}, 20,
                                                /*display_only=*/true, false, env);
    if (!reply.is_object()) return std::nullopt;
    const Json& translation = foundation::field(reply, "translation");
    if (translation.is_null()) return std::nullopt;
    return foundation::to_trimmed_text(translation);
  };
}

}  // namespace qv::operator_views
