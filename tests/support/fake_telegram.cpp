#include "support/fake_telegram.h"

#include <httplib.h>

#include <chrono>

namespace qv::testing {

namespace {

std::string form_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::map<std::string, std::string> form_fields(const std::string& body) {
  std::map<std::string, std::string> fields;
  std::size_t start = 0;
  while (start <= body.size() && !body.empty()) {
    std::size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string pair = body.substr(start, end - start);
    const std::size_t eq = pair.find('=');
    if (!pair.empty()) {
      fields[form_decode(pair.substr(0, eq))] =
          eq == std::string::npos ? std::string() : form_decode(pair.substr(eq + 1));
    }
    start = end + 1;
  }
  return fields;
}

}  // namespace

FakeTelegram::FakeTelegram(double long_poll_cap) : long_poll_cap_(long_poll_cap) {
  server_ = std::make_unique<LoopbackServer>([this](httplib::Server& server) {
    server.Post(R"(/bot([^/]*)/(\w+))", [this](const httplib::Request& request,
                                               httplib::Response& response,
                                               const httplib::ContentReader& reader) {
      // Read through the content reader: the raw parts in their order, and form
      // bodies beyond the library's small form limit.
      TelegramCall call;
      call.token = request.matches[1];
      call.method = request.matches[2];
      call.content_type = request.get_header_value("Content-Type");
      if (request.is_multipart_form_data()) {
        reader(
            [&](const httplib::MultipartFormData& file) {
              call.parts.push_back({file.name, file.filename, file.content_type, {}});
              return true;
            },
            [&](const char* data, std::size_t size) {
              call.parts.back().content.append(data, size);
              return true;
            });
        for (const TelegramPart& part : call.parts) {
          if (part.filename.empty()) call.fields[part.name] = part.content;
        }
      } else {
        reader([&](const char* data, std::size_t size) {
          call.body.append(data, size);
          return true;
        });
        call.fields = form_fields(call.body);
      }

      std::unique_lock lock(mutex_);
      calls_.push_back(call);
      changed_.notify_all();
      for (auto it = scripted_.begin(); it != scripted_.end(); ++it) {
        if (it->first.empty() || it->first == call.method) {
          response.status = it->second.status;
          response.set_content(it->second.body, "application/json");
          scripted_.erase(it);
          return;
        }
      }
      if (call.method != "getUpdates") {
        response.set_content(R"({"ok":true,"result":true})", "application/json");
        return;
      }
      const std::int64_t offset =
          std::stoll(call.fields.count("offset") ? call.fields["offset"] : "0");
      Json result = Json::array();
      if (offset < 0) {
        const std::size_t last = static_cast<std::size_t>(-offset);
        for (std::size_t i = updates_.size() > last ? updates_.size() - last : 0;
             i < updates_.size(); ++i) {
          result.push_back(updates_[i]);
        }
      } else {
        // Asking from an offset confirms every update before it.
        auto confirmed = [&] {
          while (!updates_.empty() && updates_.front()["update_id"].get<std::int64_t>() < offset) {
            updates_.pop_front();
          }
        };
        confirmed();
        double timeout = call.fields.count("timeout") ? std::stod(call.fields["timeout"]) : 0.0;
        timeout = std::min(timeout, long_poll_cap_);
        changed_.wait_for(lock, std::chrono::duration<double>(timeout), [&] {
          confirmed();
          return !updates_.empty();
        });
        for (const Json& update : updates_) result.push_back(update);
      }
      response.set_content(Json{{"ok", true}, {"result", result}}.dump(), "application/json");
    });
  });
}

FakeTelegram::~FakeTelegram() {
  {
    std::lock_guard lock(mutex_);
    long_poll_cap_ = 0.0;
    changed_.notify_all();
  }
  server_->stop();
}

std::string FakeTelegram::base_url() const { return server_->base_url(); }

std::int64_t FakeTelegram::push(Json update) {
  std::lock_guard lock(mutex_);
  const std::int64_t id = next_id_++;
  update["update_id"] = id;
  updates_.push_back(std::move(update));
  changed_.notify_all();
  return id;
}

void FakeTelegram::reply_next(const std::string& method, TelegramReply reply) {
  std::lock_guard lock(mutex_);
  scripted_.emplace_back(method, std::move(reply));
}

std::vector<TelegramCall> FakeTelegram::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<TelegramCall> FakeTelegram::calls(const std::string& method) const {
  std::vector<TelegramCall> out;
  for (const TelegramCall& call : calls()) {
    if (call.method == method) out.push_back(call);
  }
  return out;
}

bool FakeTelegram::wait_for(const std::string& method, std::size_t count, double seconds) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
    std::size_t seen = 0;
    for (const TelegramCall& call : calls_) seen += call.method == method;
    return seen >= count;
  });
}

Json FakeTelegram::message(std::int64_t chat_id, const std::string& chat_type, std::int64_t user_id,
                           const std::string& username, const std::string& text, double date) {
  return Json{{"message",
               {{"message_id", 1},
                {"date", static_cast<std::int64_t>(date)},
                {"chat", {{"id", chat_id}, {"type", chat_type}}},
                {"from", {{"id", user_id}, {"is_bot", false}, {"username", username}}},
                {"text", text}}}};
}

Json FakeTelegram::callback(std::int64_t chat_id, const std::string& chat_type,
                            std::int64_t user_id, const std::string& username,
                            const std::string& data) {
  return Json{{"callback_query",
               {{"id", "cb" + std::to_string(user_id) + data},
                {"from", {{"id", user_id}, {"is_bot", false}, {"username", username}}},
                {"message",
                 {{"message_id", 2},
                  {"date", 1},
                  {"chat", {{"id", chat_id}, {"type", chat_type}}},
                  {"text", "Pelloravine"}}},
                {"data", data}}}};
}

}  // namespace qv::testing
