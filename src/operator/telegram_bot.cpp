#include "operator/telegram_bot.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "foundation/atomic_file.h"
#include "foundation/errors.h"
#include "foundation/experience_package.h"  // random_uuid_hex
#include "foundation/redaction.h"
#include "foundation/text.h"

namespace qv::operator_ui {

namespace fs = std::filesystem;
using foundation::Error;

namespace {

constexpr std::size_t kMessageLimit = 4000;
constexpr std::size_t kChunkLimit = 3800;
constexpr double kErrorLogInterval = 300.0;

// A Bot API id or setting as text: numbers as their digits, strings as they are.
std::string id_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return value.dump();
  return {};
}

std::string member_text(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it == object.end() ? std::string() : id_text(*it);
}

const Json& member(const Json& object, const char* key) {
  static const Json kNone;
  if (!object.is_object()) return kNone;
  auto it = object.find(key);
  return it == object.end() ? kNone : *it;
}

std::string clean_username(std::string_view name) {
  std::string text = foundation::trim(name);
  std::size_t start = text.find_first_not_of('@');
  return foundation::to_lower(start == std::string::npos ? std::string() : text.substr(start));
}

Json button(const std::string& text, const char* code) {
  return Json{{"text", text}, {"callback_data", code}};
}

bool is_control(const std::string& action) {
  return action == "mt5_open" || action == "smart_on" || action == "mt5_close" ||
         action == "smart_off" || action == "mode_switch";
}

bool is_curve(const std::string& action) {
  return action == "curve_day" || action == "curve_week" || action == "curve_all";
}

}  // namespace

TelegramSettings read_telegram_settings(const fs::path& path,
                                        const foundation::SecretProtector& protector) {
  Json data;
  try {
    data = foundation::load_secret_json(path, Json::object(), protector);
  } catch (const std::exception&) {
    return {};
  }
  TelegramSettings settings;
  settings.token = foundation::trim(member_text(data, "BotToken"));
  settings.allowed_username = clean_username(member_text(data, "AllowedUsername"));
  settings.allowed_chat_id = foundation::trim(member_text(data, "AllowedChatId"));
  settings.allowed_user_id = foundation::trim(member_text(data, "AllowedUserId"));
  return settings;
}

Json telegram_keyboard(const TelegramView& view) {
  std::string mode_caption = "当前：交易员模式 · MT5";
  std::string open = "打开 MT5";
  std::string close = "安全关闭 MT5";
  if (view.mode == "martingale") {
    mode_caption = "当前：马丁模式";
  } else if (view.mode == "hybrid") {
    mode_caption = "当前：混合模式";
    open = "混合模式连接MT5";
    close = "混合模式安全退出";
  } else if (view.exchange_view) {
    mode_caption = "当前：交易员模式 · 交易所";
    open = "连接交易所";
    close = "安全退出交易所";
  }
  Json rows = Json::array();
  rows.push_back({button(mode_caption, "mode_status"), button("切换模式", "mode_switch")});
  rows.push_back({button(view.smart_on ? "智能交易：已开启" : "开启智能交易", "smart_on"),
                  button(view.smart_on ? "关闭智能交易" : "智能交易：已关闭", "smart_off")});
  rows.push_back({button(open, "mt5_open"), button(close, "mt5_close")});
  rows.push_back({button("当前状态", "status"), button("最近 AI 分析", "analysis")});
  rows.push_back({button("今日曲线", "curve_day"), button("7日曲线", "curve_week"),
                  button("全部曲线", "curve_all")});
  return Json{{"inline_keyboard", rows}};
}

std::vector<std::string> telegram_chunks(const std::string& content, const std::string& prefix) {
  std::vector<std::u32string> chunks;
  std::u32string rest = foundation::to_u32(content);
  while (!rest.empty()) {
    if (rest.size() <= kChunkLimit) {
      chunks.push_back(rest);
      break;
    }
    // A line break in the second half keeps lines whole; an earlier one would
    // make a needlessly short chunk.
    std::size_t cut = rest.rfind(U'\n', kChunkLimit - 1);
    if (cut == std::u32string::npos || cut < kChunkLimit / 2) cut = kChunkLimit;
    chunks.push_back(rest.substr(0, cut));
    std::size_t next = rest.find_first_not_of(U'\n', cut);
    rest = next == std::u32string::npos ? std::u32string() : rest.substr(next);
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    std::string text = foundation::from_u32(chunks[i]);
    if (chunks.size() > 1) {
      text =
          prefix + " " + std::to_string(i + 1) + "/" + std::to_string(chunks.size()) + "\n" + text;
    }
    out.push_back(std::move(text));
  }
  return out;
}

std::string telegram_photo_body(const std::string& boundary, const std::string& chat_id,
                                const std::string& caption, const std::string& png) {
  std::string body;
  for (const auto& [name, value] :
       {std::pair<std::string, const std::string&>{"chat_id", chat_id},
        std::pair<std::string, const std::string&>{"caption", caption}}) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
    body += value + "\r\n";
  }
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"photo\"; filename=\"curve.png\"\r\n";
  body += "Content-Type: image/png\r\n\r\n";
  body += png;
  body += "\r\n--" + boundary + "--\r\n";
  return body;
}

TelegramBot::TelegramBot(fs::path settings_path, std::string api_base,
                         std::shared_ptr<foundation::HttpClient> http, TelegramHost& host,
                         std::shared_ptr<spdlog::logger> logger, foundation::Clock& clock,
                         const foundation::SecretProtector& protector, TelegramBotOptions options)
    : settings_path_(std::move(settings_path)),
      api_base_(std::move(api_base)),
      http_(std::move(http)),
      host_(host),
      logger_(std::move(logger)),
      clock_(clock),
      protector_(protector),
      options_(options) {
  while (!api_base_.empty() && api_base_.back() == '/') api_base_.pop_back();
  history_path_ = telegram_history_path(settings_path_);
  reload_config();
}

TelegramBot::~TelegramBot() {
  stop();
  // An open question ends with its AI call (bounded by the call's time-out).
  assistant_workers_.stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

void TelegramBot::reload_config() {
  TelegramSettings settings = read_telegram_settings(settings_path_, protector_);
  std::lock_guard lock(mutex_);
  settings_ = std::move(settings);
}

bool TelegramBot::configured() const {
  std::lock_guard lock(mutex_);
  return !settings_.token.empty();
}

void TelegramBot::start() {
  if (!configured() || running_) return;
  running_ = true;
  const std::uint64_t generation = ++generation_;
  std::lock_guard lock(mutex_);
  threads_.emplace_back([this, generation] {
    pthread_setname_np(pthread_self(), "telegram-bot");
    poll(generation);
  });
}

void TelegramBot::reconfigure() {
  stop();
  reload_config();
  start();
}

void TelegramBot::stop() {
  running_ = false;
  ++generation_;
  // Through the lock, so a poller between its check and its wait still wakes.
  { std::lock_guard lock(mutex_); }
  wake_.notify_all();
}

Json TelegramBot::keyboard() const { return telegram_keyboard(host_.view()); }

bool TelegramBot::current(std::uint64_t generation) const {
  return running_ && generation_ == generation;
}

std::optional<double> TelegramBot::clock_now(std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  if (!current(generation)) return std::nullopt;
  return clock_.now();
}

std::optional<double> TelegramBot::clock_monotonic(std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  if (!current(generation)) return std::nullopt;
  return clock_.monotonic();
}

std::string TelegramBot::url(const std::string& method) const {
  std::lock_guard lock(mutex_);
  return api_base_ + "/bot" + settings_.token + "/" + method;
}

// The token travels in the request path: nothing that leaves this class may
// carry it, nor the address it is part of.
std::string TelegramBot::scrub(std::string text) const {
  std::string token;
  {
    std::lock_guard lock(mutex_);
    token = settings_.token;
  }
  std::vector<std::string> secrets;
  if (!token.empty()) secrets = {api_base_ + "/bot" + token, token};
  return foundation::redact_then_cut(text, secrets, 2000);
}

void TelegramBot::warn(const std::string& text) {
  if (logger_) logger_->warn(scrub(text));
}

foundation::HttpResponse TelegramBot::post(foundation::HttpRequest request) {
  request.method = "POST";
  foundation::HttpResponse response;
  try {
    response = http_->send(request);
  } catch (const foundation::ConnectionError& error) {
    throw foundation::ConnectionError(error.kind(), scrub(error.what()));
  } catch (const std::exception& error) {
    throw foundation::ConnectionError(foundation::ConnectionError::Kind::Other,
                                      scrub(error.what()));
  }
  if (response.status >= 400) {
    throw foundation::HttpStatusError(response.status,
                                      "HTTP Error " + std::to_string(response.status));
  }
  return response;
}

Json TelegramBot::call(const std::string& method,
                       const std::vector<std::pair<std::string, std::string>>& fields,
                       double timeout) {
  foundation::HttpRequest request;
  request.url = url(method);
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  request.body = foundation::form_encode(fields);
  request.read_timeout_seconds = timeout;
  foundation::HttpResponse response = post(std::move(request));
  Json reply;
  try {
    reply = foundation::parse_json(response.body);
  } catch (const std::exception&) {
  }
  if (!reply.is_object()) throw Error(std::string(kInvalidReply));
  if (member(reply, "ok") != Json(true)) {
    std::string description = member_text(reply, "description");
    throw Error(description.empty() ? std::string(kRequestRefused) : scrub(description));
  }
  return member(reply, "result");
}

void TelegramBot::send(const std::string& chat_id, const std::string& text) {
  call("sendMessage",
       {{"chat_id", chat_id},
        {"text", foundation::cp_cut(text, kMessageLimit)},
        {"reply_markup", foundation::to_json_text(keyboard(), foundation::kCompactJson)}},
       30.0);
}

void TelegramBot::send_long(const std::string& chat_id, const std::string& content,
                            const std::string& prefix) {
  for (const std::string& chunk : telegram_chunks(content, prefix)) send(chat_id, chunk);
}

void TelegramBot::send_photo(const std::string& chat_id, const std::string& png,
                             const std::string& caption) {
  const std::string boundary = "----Pelloravine" + foundation::random_uuid_hex();
  foundation::HttpRequest request;
  request.url = url("sendPhoto");
  request.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
  request.body = telegram_photo_body(boundary, chat_id, caption, png);
  request.read_timeout_seconds = 40.0;
  foundation::HttpResponse response = post(std::move(request));
  Json reply;
  try {
    reply = foundation::parse_json(response.body);
  } catch (const std::exception&) {
  }
  if (!reply.is_object()) throw Error("Telegram 图片发送失败：无效响应");
  if (member(reply, "ok") != Json(true)) {
    throw Error("Telegram 图片发送失败：" + scrub(member_text(reply, "description")));
  }
}

void TelegramBot::answer_callback(const std::string& callback_id, const std::string& text) {
  try {
    call("answerCallbackQuery", {{"callback_query_id", callback_id}, {"text", text}}, 30.0);
  } catch (const std::exception&) {
    // The button's spinner stops on its own; the reply message is what counts.
  }
}

void TelegramBot::bind(const std::string& chat_id, const std::string& user_id) {
  {
    std::lock_guard lock(mutex_);
    settings_.allowed_chat_id = chat_id;
    settings_.allowed_user_id = user_id;
  }
  try {
    Json data = foundation::load_secret_json(settings_path_, Json::object(), protector_);
    if (!data.is_object()) data = Json::object();
    data["AllowedChatId"] = chat_id;
    data["AllowedUserId"] = user_id;
    foundation::save_secret_json(settings_path_, data, protector_);
  } catch (const std::exception&) {
    warn("Could not persist Telegram chat id");
  }
  if (logger_) logger_->info("Telegram fixed chat id bound");
}

// Only a private chat is ever served, and only its one user: in a group any
// member could otherwise press the trading buttons.
bool TelegramBot::allowed(const Json& chat, const Json& sender) {
  const std::string chat_id = member_text(chat, "id");
  const std::string user_id = member_text(sender, "id");
  if (chat_id.empty() || user_id.empty() || member_text(chat, "type") != "private") return false;
  TelegramSettings settings;
  {
    std::lock_guard lock(mutex_);
    settings = settings_;
  }
  if (!settings.allowed_chat_id.empty()) {
    // A private chat's id is its user's id, so an older binding without the
    // user id still names exactly one user.
    const std::string& user =
        settings.allowed_user_id.empty() ? settings.allowed_chat_id : settings.allowed_user_id;
    return chat_id == settings.allowed_chat_id && user_id == user;
  }
  if (!settings.allowed_username.empty() &&
      clean_username(member_text(sender, "username")) == settings.allowed_username) {
    bind(chat_id, user_id);
    return true;
  }
  return false;
}

void TelegramBot::handle_update(const Json& update) { handle_update(update, std::nullopt); }

void TelegramBot::handle_update(const Json& update, std::optional<std::uint64_t> poller) {
  const Json& callback = member(update, "callback_query");
  const Json& message = member(update, "message").is_object() ? member(update, "message")
                                                              : member(callback, "message");
  const Json& sender = callback.is_object() ? member(callback, "from") : member(message, "from");
  const Json& chat = member(message, "chat");
  if (!allowed(chat, sender)) return;
  const std::string chat_id = member_text(chat, "id");
  const std::string action = member_text(callback, "data");
  const std::string callback_id = member_text(callback, "id");
  const std::string text = foundation::trim(member_text(message, "text"));

  if (action.empty()) {
    // A message that waited in the queue (the program was down) is not acted
    // on: its sender may no longer want it.
    const Json& date = member(message, "date");
    if (date.is_number()) {
      const auto now = poller ? clock_now(*poller) : std::optional<double>(clock_.now());
      if (!now) return;
      if (*now - date.get<double>() > options_.max_age_seconds) {
        if (!text.empty()) send(chat_id, "消息已过期，未执行；请重新发送。");
        return;
      }
    }
    if (text.starts_with("/start")) {
      send(chat_id, "Pelloravine 已连接");
    } else if (text == "/new") {
      forget_history(chat_id);
      send(chat_id, "已开始新的 AI 助手对话。直接发送问题即可。");
    } else if (!text.empty() && !text.starts_with("/")) {
      ask_assistant(chat_id, text);
    }
    return;
  }

  if (is_control(action)) {
    std::string reply;
    try {
      reply = host_.command(action);
    } catch (const std::exception& error) {
      warn("Telegram command failed action=" + action + " error=" + error.what());
      send(chat_id, scrub(std::string("操作未执行：") + error.what()));
      return;
    }
    send(chat_id, reply.empty() ? "已收到操作请求，请查看当前状态确认结果。" : reply);
    if (!callback_id.empty()) answer_callback(callback_id, "已处理");
    return;
  }
  if (is_curve(action)) {
    if (!callback_id.empty()) answer_callback(callback_id, "正在生成曲线图片");
    try {
      TelegramPhoto photo = host_.curve_photo(action);
      send_photo(chat_id, photo.png, photo.caption);
      if (logger_) {
        logger_->info("Telegram curve sent action=" + action + " chat=" + chat_id +
                      " bytes=" + std::to_string(photo.png.size()));
      }
    } catch (const std::exception& error) {
      warn("Telegram curve send failed action=" + action + " error=" + error.what());
      try {
        send(chat_id, scrub(std::string("曲线图片发送失败：") + error.what()));
      } catch (const std::exception&) {
      }
    }
    return;
  }
  if (action == "analysis") {
    try {
      send_long(chat_id, host_.status_text("analysis"), "AI分析");
    } catch (const std::exception& error) {
      warn(std::string("Telegram analysis send failed: ") + error.what());
    }
    if (!callback_id.empty()) answer_callback(callback_id, "已发送最新AI分析");
    return;
  }
  if (action == "status" || action == "mode_status") {
    try {
      send(chat_id, host_.status_text(action));
    } catch (const std::exception& error) {
      warn("Telegram status send failed action=" + action + " error=" + error.what());
      return;
    }
    if (!callback_id.empty()) answer_callback(callback_id, "已处理");
  }
}

std::filesystem::path telegram_history_path(const fs::path& settings_path) {
  return settings_path.parent_path().parent_path() / "data" / "telegram_assistant_conversations.json";
}

Json read_telegram_history(const fs::path& path) {
  try {
    Json value = foundation::read_json_file(path);
    if (value.is_object()) return value;
  } catch (const std::exception&) {
  }
  return Json::object();
}

void TelegramBot::set_assistant(TelegramAssistant* assistant) {
  std::lock_guard lock(assistant_mutex_);
  assistant_ = assistant;
}

void TelegramBot::wait_assistant_idle() {
  std::unique_lock lock(assistant_mutex_);
  assistant_idle_.wait(lock, [this] { return assistant_busy_.empty(); });
}

namespace {
Json last_turns(const Json& turns, std::size_t limit) {
  Json out = Json::array();
  if (!turns.is_array()) return out;
  const std::size_t from = turns.size() > limit ? turns.size() - limit : 0;
  for (std::size_t i = from; i < turns.size(); ++i) out.push_back(turns[i]);
  return out;
}
}  // namespace

void TelegramBot::store_history(const std::string& chat_id, Json turns) {
  std::lock_guard lock(assistant_mutex_);
  Json all = read_telegram_history(history_path_);
  all[chat_id] = last_turns(turns, 40);
  foundation::write_json_atomic(history_path_, all, foundation::kFileJson,
                                {.temp_name = "telegram_assistant_conversations.tmp"});
}

void TelegramBot::forget_history(const std::string& chat_id) {
  std::lock_guard lock(assistant_mutex_);
  Json all = read_telegram_history(history_path_);
  all.erase(chat_id);
  try {
    foundation::write_json_atomic(history_path_, all, foundation::kFileJson,
                                  {.temp_name = "telegram_assistant_conversations.tmp"});
  } catch (const std::exception& error) {
    if (logger_) logger_->warn(std::string("Telegram assistant history not written: ") + error.what());
  }
}

// One question per chat at a time, answered on its own thread; the reply goes
// out from there. The lock covers the busy set and the history file only.
void TelegramBot::ask_assistant(const std::string& chat_id, const std::string& question) {
  TelegramAssistant* assistant = nullptr;
  Json turns;
  {
    std::lock_guard lock(assistant_mutex_);
    if (!assistant_) return;
    if (assistant_busy_.contains(chat_id)) {
      send(chat_id, "AI 助手正在回答上一条问题，请稍候。");
      return;
    }
    assistant_busy_.insert(chat_id);
    assistant = assistant_;
    turns = last_turns(member(read_telegram_history(history_path_), chat_id.c_str()), 20);
  }
  auto done = [this, chat_id] {
    std::lock_guard lock(assistant_mutex_);
    assistant_busy_.erase(chat_id);
    assistant_idle_.notify_all();
  };
  const bool started = assistant_workers_.start(
      "telegram-ai-assistant", [this, assistant, chat_id, question, turns, done]() mutable {
        try {
          turns.push_back({{"role", "user"}, {"content", question}});
          assistant->remember_preference(question);
          const std::string reply = assistant->answer(question, turns);
          turns.push_back({{"role", "assistant"}, {"content", reply}});
          store_history(chat_id, turns);
          send_long(chat_id, reply, "AI 助手");
        } catch (const std::exception& error) {
          warn(std::string("Telegram AI assistant failed: ") + error.what());
          try {
            send(chat_id, "AI 助手回答失败，请检查 AI 接口设置或稍后重试。");
          } catch (const std::exception&) {
          }
        }
        done();
      });
  if (!started) done();
}

// A fresh program confirms what waited while it was down without acting on
// it: a button pressed an hour ago must not trade now.
void TelegramBot::skip_backlog() {
  Json result = call(
      "getUpdates",
      {{"offset", "-1"}, {"timeout", "0"}, {"allowed_updates", R"(["message","callback_query"])"}},
      30.0);
  std::lock_guard lock(mutex_);
  if (result.is_array() && !result.empty()) {
    const Json& last = result.back();
    const Json& id = member(last, "update_id");
    if (id.is_number_integer()) offset_ = std::max(offset_, id.get<std::int64_t>() + 1);
  }
  backlog_skipped_ = true;
}

void TelegramBot::wait_retry(std::uint64_t generation) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, std::chrono::duration<double>(options_.retry_seconds),
                 [&] { return !current(generation); });
}

// The pause runs on the clock; the poller looks at it in short real slices so
// that a stop ends it at once. In real time it never lasts longer than the
// long poll would have held, so a clock that stands still delays no more.
void TelegramBot::pause_after_empty_poll(std::uint64_t generation) {
  const auto real_until = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(options_.long_poll_seconds));
  std::unique_lock lock(mutex_);
  if (!current(generation)) return;
  const double until = clock_.monotonic() + options_.empty_poll_pause_seconds;
  while (current(generation) && std::chrono::steady_clock::now() < real_until) {
    const double left = until - clock_.monotonic();
    if (left <= 0) return;
    wake_.wait_for(lock, std::chrono::duration<double>(std::min(left, 0.05)),
                   [&] { return !current(generation); });
  }
}

void TelegramBot::poll(std::uint64_t generation) {
  while (current(generation)) {
    try {
      bool skipped;
      {
        std::lock_guard lock(mutex_);
        skipped = backlog_skipped_;
      }
      if (!skipped) skip_backlog();
      std::int64_t offset;
      {
        std::lock_guard lock(mutex_);
        offset = offset_;
      }
      const double poll_seconds = options_.long_poll_seconds;
      const auto asked = clock_monotonic(generation);
      if (!asked) return;
      Json result = call("getUpdates",
                         {{"offset", std::to_string(offset)},
                          {"timeout", std::to_string(static_cast<long long>(poll_seconds))},
                          {"allowed_updates", R"(["message","callback_query"])"}},
                         poll_seconds + 10.0);
      if (!result.is_array() || result.empty()) {
        const auto back = clock_monotonic(generation);
        if (!back) return;
        if (*back - *asked < poll_seconds) pause_after_empty_poll(generation);
        continue;
      }
      for (const Json& update : result) {
        if (!current(generation)) return;
        const Json& id = member(update, "update_id");
        if (id.is_number_integer()) {
          std::lock_guard lock(mutex_);
          offset_ = id.get<std::int64_t>() + 1;
        }
        handle_update(update, generation);
      }
    } catch (const std::exception& error) {
      const auto now = clock_now(generation);
      if (!now) return;
      bool log;
      {
        std::lock_guard lock(mutex_);
        log = last_error_log_ == 0.0 || *now - last_error_log_ >= kErrorLogInterval;
        if (log) last_error_log_ = *now;
      }
      if (log)
        warn(std::string("Telegram connection unavailable; retrying in background: ") +
             error.what());
      wait_retry(generation);
    }
  }
}

}  // namespace qv::operator_ui
