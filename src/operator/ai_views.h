#pragma once
// What the window shows of the AI roles' outputs: the display form of a record
// (Chinese labels and code names) and the display-only translation of English
// prose. Translation is cosmetic: the role logs and records are never changed,
// nothing here feeds analysis or orders, and a failed or slow translation
// leaves the original text on screen.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/clock.h"
#include "foundation/json.h"
#include "foundation/provider_client.h"

namespace qv::operator_views {

inline constexpr std::string_view kAiDefaultFallback = "AI已完成分析，当前等待最新行情确认";

// The value as trimmed text; the fallback when empty; "暂无最新AI输出" when both are.
std::string visible_cn_text(const Json& value, std::string_view fallback = kAiDefaultFallback);
// Whether prose is worth translating: at least 12 characters, no "[" and no
// "HTTP" (any case), at least 12 Latin letters and more than twice as many as
// CJK characters.
bool needs_display_translation(const Json& value);
// The role text and the lower-case hex SHA-256 of the text.
std::pair<std::string, std::string> translation_cache_key(std::string_view role,
                                                          std::string_view text);
// "ai2" for roles starting with AI2, "ai4" for AI4, else "ai1" (any case).
std::string translation_provider_role(std::string_view role);
// A map rebuilt with Chinese key labels, the protocol codes named and every
// text shown through visible_cn_text; any other value unchanged.
Json ai2_display_payload(const Json& value);
// The JSON text of a tab: indented by 2, non-ASCII kept.
std::string ai_tab_text(const Json& value);

// The label of an engine mode code; an unknown code with its "_" as blanks.
std::string mode_cn(std::string_view code);
// The age of an ISO time ("Z" is UTC, no offset is local time) at `now`:
// "刚刚", "N分钟前", "N小时前", else the local "%m-%d %H:%M"; "尚无时间" for
// an empty value, "时间未知" for one that does not parse.
std::string ai_time_text(const Json& value, double now);
// AI1's remaining-day forecast as one line and its colour ("#rrggbb").
std::pair<std::string, std::string> day_forecast_text(const Json& ai1);

// The system prompt of the translator.
extern const std::string_view kDisplayTranslatorPrompt;

class DisplayTranslator {
 public:
  // Fetches one translation (role text, text); nothing when there is none.
  // Runs on a worker thread; may throw (counted as no translation).
  using Fetch =
      std::function<std::optional<std::string>(const std::string& role, const std::string& text)>;
  // Called on the worker thread after a translation was stored; the window
  // posts its refresh to the event loop from there.
  using Arrived = std::function<void()>;

  static constexpr std::size_t kCacheLimit = 240;
  static constexpr double kRetrySeconds = 120;
  static constexpr int kMaxActive = 2;

  DisplayTranslator(Fetch fetch, Arrived arrived, const foundation::Clock& clock);
  // Waits for the running workers (each bounded by its fetch's time-out).
  ~DisplayTranslator();
  DisplayTranslator(const DisplayTranslator&) = delete;
  DisplayTranslator& operator=(const DisplayTranslator&) = delete;

  // The text to show now; starts a translation in the background when the
  // text needs one and none is cached, pending, waiting for retry or over the
  // worker limit. Never blocks on the network, never throws.
  std::string display_text(std::string_view role, const Json& value,
                           std::string_view fallback = kAiDefaultFallback);
  // A copy of the value whose prose fields (by the name of the enclosing key)
  // show their display text under the role "<tab>:<field>".
  Json translate_payload_fields(std::string_view tab, const Json& value);

  // For tests and shutdown: blocks until every worker has ended.
  void wait_idle();
  std::size_t cache_size() const;
  std::size_t retry_size() const;
  int active() const;

 private:
  using Key = std::pair<std::string, std::string>;
  void run(Key key, std::string role, std::string text, std::shared_ptr<std::atomic<bool>> done);
  Json walk(std::string_view tab, const Json& value, std::string_view field);

  Fetch fetch_;
  Arrived arrived_;
  const foundation::Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::map<Key, std::string> cache_;
  std::deque<Key> cache_order_;
  std::set<Key> pending_;
  std::map<Key, double> retry_at_;
  std::deque<Key> retry_order_;
  int active_ = 0;   // workers that count against the limit
  int running_ = 0;  // threads not yet at their end (their arrival call included)
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
};

// The fetch of the window: the provider of the role's provider role from the
// protected provider settings, one attempt, a 20 s time-out, display-only (the
// breaker neither consulted nor changed). Nothing when the provider is incomplete.
DisplayTranslator::Fetch provider_display_translation(std::filesystem::path provider_config,
                                                      foundation::ProviderEnv env = {});

}  // namespace qv::operator_views
