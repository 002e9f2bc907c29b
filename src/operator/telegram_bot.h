#pragma once
// TelegramBot: one private Telegram chat watches and commands the program
// through the Bot API. The bot long-polls on its own thread, answers only the
// bound chat and user, and asks the main window (TelegramHost) for status
// texts, curve photos and the five controls. Namespace qv::operator_ui
// (`operator` itself is a keyword).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "foundation/clock.h"
#include "foundation/http_client.h"
#include "foundation/json.h"
#include "foundation/secret_store.h"
#include "foundation/worker_registry.h"

namespace qv::operator_ui {

// The real endpoint; tests pass the fake's address to the constructor.
inline constexpr std::string_view kTelegramApiBase = "https://api.telegram.org";

inline constexpr std::string_view kInvalidReply = "Telegram 返回了无效响应";
inline constexpr std::string_view kRequestRefused = "Telegram 请求被拒绝";

// The protected settings file. AllowedUserId is written when a chat is bound,
// so a later update from anyone else in that chat is refused.
struct TelegramSettings {
  std::string token;
  std::string allowed_username;  // without leading at signs, lower case
  std::string allowed_chat_id;
  std::string allowed_user_id;
};
// An unreadable or missing file counts as empty (nothing runs, nobody allowed).
TelegramSettings read_telegram_settings(const std::filesystem::path& path,
                                        const foundation::SecretProtector& protector);

// What the keyboard captions depend on.
struct TelegramView {
  std::string mode = "martingale";  // active mode of the router
  bool exchange_view = false;       // pure_ai with the exchange engine active
  bool smart_on = false;
};
Json telegram_keyboard(const TelegramView& view);

// A long text as the messages that carry it: chunks of at most 3800 code
// points, cut at a line break in the second half of a chunk when there is one;
// more than one chunk gets a first line "<prefix> i/n". Empty content: none.
std::vector<std::string> telegram_chunks(const std::string& content,
                                         const std::string& prefix = "AI分析");

// The sendPhoto body for a boundary: chat_id, caption, then the photo part.
std::string telegram_photo_body(const std::string& boundary, const std::string& chat_id,
                                const std::string& caption, const std::string& png);

struct TelegramPhoto {
  std::string png;  // the image file's bytes
  std::string caption;
};

// The main window's side. status_text and curve_photo run on the bot thread
// and only read state; command hands a control to the event loop (see
// TelegramCommandQueue) and throws with the refusal text.
class TelegramHost {
 public:
  virtual ~TelegramHost() = default;
  virtual TelegramView view() = 0;
  virtual std::string status_text(const std::string& action) = 0;  // status, mode_status, analysis
  virtual TelegramPhoto curve_photo(const std::string& action) = 0;  // curve_day/_week/_all
  virtual std::string command(const std::string& action) = 0;        // the five controls
};

// The chat assistant as the bot asks it. Both calls run on the bot's
// assistant thread; answer throws on failure.
class TelegramAssistant {
 public:
  virtual ~TelegramAssistant() = default;
  // Stores a caution preference the question states, if any.
  virtual void remember_preference(const std::string& question) = 0;
  // The answer in the short direct style; history ends with the question.
  virtual std::string answer(const std::string& question, const Json& history) = 0;
};

// The per-chat assistant history: {chat id: [{role, content}, ...]}, at most
// 40 turns a chat, in data/telegram_assistant_conversations.json beside the
// settings file's folder. Unreadable or not an object reads as empty.
std::filesystem::path telegram_history_path(const std::filesystem::path& settings_path);
Json read_telegram_history(const std::filesystem::path& path);

struct TelegramBotOptions {
  double long_poll_seconds = 20.0;
  double retry_seconds = 5.0;
  // The least pause, by the clock, after a poll that came back empty before
  // its long-poll time: a server that answers at once is not asked in a loop.
  double empty_poll_pause_seconds = 1.0;
  // A message older than this (its Telegram date) is not acted on.
  double max_age_seconds = 60.0;
};

class TelegramBot {
 public:
  TelegramBot(std::filesystem::path settings_path, std::string api_base,
              std::shared_ptr<foundation::HttpClient> http, TelegramHost& host,
              std::shared_ptr<spdlog::logger> logger, foundation::Clock& clock,
              const foundation::SecretProtector& protector = foundation::default_protector(),
              TelegramBotOptions options = {});
  ~TelegramBot();  // stops and waits for the poller
  TelegramBot(const TelegramBot&) = delete;
  TelegramBot& operator=(const TelegramBot&) = delete;

  void reload_config();
  bool configured() const;
  void start();
  void reconfigure();
  void stop();

  Json keyboard() const;
  // sendMessage with the first 4000 code points and the current keyboard.
  void send(const std::string& chat_id, const std::string& text);
  void send_long(const std::string& chat_id, const std::string& content,
                 const std::string& prefix = "AI分析");
  void send_photo(const std::string& chat_id, const std::string& png, const std::string& caption);
  void answer_callback(const std::string& callback_id, const std::string& text);

  // Free text of the chat goes to the assistant; none set: it gets no answer.
  // The assistant must outlive the bot.
  void set_assistant(TelegramAssistant* assistant);
  // For tests and shutdown: blocks until no assistant question is open.
  void wait_assistant_idle();

  // One update, as the poller handles it (public so a test can feed one).
  void handle_update(const Json& update);

 private:
  // The poller's form: `poller` is its generation, and a stopped poller
  // reads no clock (see clock_now); nothing: the caller's own thread.
  void handle_update(const Json& update, std::optional<std::uint64_t> poller);
  Json call(const std::string& method,
            const std::vector<std::pair<std::string, std::string>>& fields, double timeout);
  foundation::HttpResponse post(foundation::HttpRequest request);
  std::string url(const std::string& method) const;
  std::string scrub(std::string text) const;
  void poll(std::uint64_t generation);
  bool current(std::uint64_t generation) const;
  // The clock's time while the poller is still current, else nothing. A
  // stopped bot may finish its long poll after its owner (and the clock the
  // owner lent it) is gone, so the poller reads the clock only under the lock
  // that stop() passes through, and only while current.
  std::optional<double> clock_now(std::uint64_t generation) const;
  std::optional<double> clock_monotonic(std::uint64_t generation) const;
  void skip_backlog();
  bool allowed(const Json& chat, const Json& sender);
  void bind(const std::string& chat_id, const std::string& user_id);
  void wait_retry(std::uint64_t generation);
  void pause_after_empty_poll(std::uint64_t generation);
  void warn(const std::string& text);
  void ask_assistant(const std::string& chat_id, const std::string& question);
  void store_history(const std::string& chat_id, Json turns);
  void forget_history(const std::string& chat_id);

  std::filesystem::path settings_path_;
  std::string api_base_;
  std::shared_ptr<foundation::HttpClient> http_;
  TelegramHost& host_;
  std::shared_ptr<spdlog::logger> logger_;
  foundation::Clock& clock_;
  const foundation::SecretProtector& protector_;
  TelegramBotOptions options_;

  mutable std::mutex mutex_;  // settings, offset, the threads
  TelegramSettings settings_;
  std::int64_t offset_ = 0;
  bool backlog_skipped_ = false;
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> generation_{0};
  double last_error_log_ = 0.0;
  std::condition_variable wake_;
  std::vector<std::thread> threads_;

  // The assistant chat: the busy chats and every read-modify-write of the
  // history file go under assistant_mutex_, never held while the assistant answers.
  std::filesystem::path history_path_;
  std::mutex assistant_mutex_;
  std::condition_variable assistant_idle_;
  TelegramAssistant* assistant_ = nullptr;
  std::set<std::string> assistant_busy_;
  // Last: its threads use everything above, so it is stopped and joined first.
  foundation::WorkerRegistry assistant_workers_;
};

}  // namespace qv::operator_ui
