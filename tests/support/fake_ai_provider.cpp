/*
 * Stands in for several AI services over local HTTP so that a test can choose replies and look at
 * what was sent. One handler takes POST and GET requests on whatever path, turns each into a
 * RecordedRequest, asks decide() for an Outcome, stores the record and then sends the outcome. The
 * path decides the protocol, and the protocol decides where the model and system prompt are read
 * from and how shape() wraps the answer text. Tests set scripts and standing answers from their
 * own thread while handlers run on the server's, so both sides share that state under mutex_.
 */
#include "support/fake_ai_provider.h"

#include <chrono>

#include <httplib.h>

namespace qv::testing {
namespace {

// Changes ASCII letters alone and leaves other bytes as they are, so the result doesn't depend on
// the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A value of another type, null included, gives an empty string instead of the exception that get
// would throw.
std::string string_at(const Json& value) {
  return value.is_string() ? value.get<std::string>() : "";
}

std::string system_prompt_of(const std::string& protocol, const Json& body) {
  if (!body.is_object()) return {};
  if (protocol == "openai_chat") {
    // value() returns a temporary, and binding it to a const reference keeps it alive to the end
    // of this block. The first message counts as the system prompt whatever its role says.
    const Json& messages = body.value("messages", Json::array());
    return messages.is_array() && !messages.empty()
               ? string_at(messages[0].value("content", Json()))
               : "";
  }
  if (protocol == "openai_responses") return string_at(body.value("instructions", Json()));
  if (protocol == "openai_completions") return string_at(body.value("prompt", Json()));
  if (protocol == "anthropic_messages") return string_at(body.value("system", Json()));
  if (protocol == "google_generate_content") {
    // at() throws when a level is missing or has another type, so one catch covers each step of
    // the nested path and gives an empty prompt.
    try {
      return string_at(body.at("systemInstruction").at("parts").at(0).at("text"));
    } catch (const std::exception&) {
      return {};
    }
  }
  return {};
}

// The search goes on behind the inserted text, so a replacement that itself contains `from` is not
// replaced again. `from` must not be empty.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  // Header names match without regard to case, and the first match wins when a name is repeated.
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(name)) return value;
  }
  return {};
}

FakeAiProvider::FakeAiProvider() {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest record;
    record.path = req.path;
    record.protocol = protocol_of_path(req.path);
    record.raw_body = req.body;
    for (const auto& [name, value] : req.headers) record.headers.emplace_back(name, value);
    // A body that doesn't parse is still recorded: body becomes null, while raw_body keeps the
    // bytes as they came.
    try {
      record.body = Json::parse(req.body);
    } catch (const std::exception&) {
      record.body = Json();
    }
    if (record.body.is_object()) record.model = string_at(record.body.value("model", Json()));
    // This protocol carries the model in the path, so the path overrides a model from the body. In
    // "/v1/models/m1:generateContent" the marker starts at 3 and the colon is at 13, so substr(11,
    // 2) gives "m1"; the 8 is the length of "/models/".
    if (record.protocol == "google_generate_content") {
      std::size_t at = req.path.rfind("/models/");
      std::size_t end = req.path.rfind(':');
      if (at != std::string::npos && end != std::string::npos && end > at) {
        record.model = req.path.substr(at + 8, end - at - 8);
      }
    }
    // A bearer token wins; the other key headers are tried in this order and just while no key has
    // been found.
    std::string bearer = record.header("Authorization");
    if (bearer.starts_with("Bearer ")) record.api_key = bearer.substr(7);
    for (std::string_view name : {"x-api-key", "x-goog-api-key", "api-key"}) {
      if (record.api_key.empty()) record.api_key = record.header(name);
    }
    record.system_prompt = system_prompt_of(record.protocol, record.body);

    // decide() locks mutex_ itself, so it must run before the block below takes the same
    // non-recursive mutex.
    Outcome outcome = decide(record);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(record);
    }
    // The wait comes after recording and outside the lock: a client that gives up early has still
    // been counted, and other requests go on meanwhile.
    if (outcome.delay > 0) {
      std::this_thread::sleep_for(std::chrono::duration<double>(outcome.delay));
    }
    res.status = outcome.status;
    for (const auto& [name, value] : outcome.headers) res.set_header(name, value);
    res.set_content(outcome.body, "application/json");
  };
  server_ = std::make_unique<LoopbackServer>([&](httplib::Server& server) {
    server.Post(R"(.*)", handler);
    server.Get(R"(.*)", handler);
  });
}

// Members are destroyed in reverse order, so server_, declared first, would outlive the mutex and
// the lists its handlers use. It therefore has to be stopped here, before they go.
FakeAiProvider::~FakeAiProvider() { server_->stop(); }

std::string FakeAiProvider::base_url() const { return server_->base_url(); }

void FakeAiProvider::script(FakeReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.push_back(std::move(reply));
}

void FakeAiProvider::clear_script() {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.clear();
}

void FakeAiProvider::answer_for_model(std::string model, std::string answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second answer for the same model replaces the first, unlike marker answers, which are
  // appended and where the earliest match wins.
  model_answers_[std::move(model)] = std::move(answer);
}

void FakeAiProvider::answer_for_prompt(std::string marker, std::string answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  prompt_answers_.emplace_back(std::move(marker), std::move(answer));
}

void FakeAiProvider::clear_prompt_answers() {
  std::lock_guard<std::mutex> lock(mutex_);
  prompt_answers_.clear();
}

void FakeAiProvider::set_prompt_answers(std::vector<std::pair<std::string, std::string>> answers) {
  std::lock_guard<std::mutex> lock(mutex_);
  prompt_answers_ = std::move(answers);
}

void FakeAiProvider::set_default_answer(std::string answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_answer_ = std::move(answer);
}

void FakeAiProvider::serve_only(std::set<std::string> protocols) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty set is not the same as no set: it turns away each protocol, while a provider on which
  // this was not called serves them all.
  served_ = std::move(protocols);
}

std::vector<RecordedRequest> FakeAiProvider::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::size_t FakeAiProvider::request_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

std::vector<std::string> FakeAiProvider::protocols_seen() const {
  std::vector<std::string> out;
  // requests() takes the lock and returns a copy, so this method must not hold mutex_ itself.
  for (const RecordedRequest& r : requests()) out.push_back(r.protocol);
  return out;
}

// Picks the reply in a fixed order: first matching script entry, 404 for a protocol not served,
// prompt marker, model, default answer. As the script comes first, it can answer even a path or
// protocol that would otherwise get the 404.
FakeAiProvider::Outcome FakeAiProvider::decide(const RecordedRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = script_.begin(); it != script_.end(); ++it) {
    if (!it->protocol.empty() && it->protocol != request.protocol) continue;
    if (!it->model.empty() && it->model != request.model) continue;
    Outcome outcome;
    outcome.status = it->status;
    outcome.headers = it->headers;
    outcome.delay = it->delay_seconds;
    if (it->body) {
      outcome.body = replace_all(*it->body, "{key}", request.api_key);
    } else {
      // A scripted entry with neither body nor answer falls back to the default answer, passing
      // over the marker and model answers.
      outcome.body = shape(request.protocol, it->answer.value_or(default_answer_));
    }
    // With times = 2 the entry serves two requests and is then dropped; 0 or less still serves
    // one. Erasing invalidates `it`, so everything needed was copied into outcome beforehand.
    if (--it->times <= 0) script_.erase(it);
    return outcome;
  }
  if (request.protocol.empty() || (served_ && !served_->count(request.protocol))) {
    return {404, R"({"error":{"message":"Unknown endpoint"}})", {}, 0};
  }
  for (const auto& [marker, answer] : prompt_answers_) {
    if (request.system_prompt.find(marker) != std::string::npos) {
      return {200, shape(request.protocol, answer), {}, 0};
    }
  }
  if (auto it = model_answers_.find(request.model); it != model_answers_.end()) {
    return {200, shape(request.protocol, it->second), {}, 0};
  }
  return {200, shape(request.protocol, default_answer_), {}, 0};
}

std::string FakeAiProvider::protocol_of_path(std::string_view path) {
  std::size_t query = path.find('?');
  if (query != std::string_view::npos) path = path.substr(0, query);
  // Must come before the "/completions" test, which a chat path would satisfy too.
  if (path.ends_with("/chat/completions")) return "openai_chat";
  if (path.ends_with("/responses")) return "openai_responses";
  if (path.ends_with("/completions")) return "openai_completions";
  if (path.ends_with("/messages")) return "anthropic_messages";
  if (path.ends_with(":generateContent")) return "google_generate_content";
  return "";
}

// A protocol not named here, the empty one included, gets the chat completion shape. Building the
// reply as JSON lets dump() escape quotes and line breaks in the answer.
std::string FakeAiProvider::shape(std::string_view protocol, std::string_view answer) {
  std::string text(answer);
  Json reply;
  if (protocol == "openai_responses") {
    reply = {
        {"id", "resp_1"},
        {"output",
         Json::array({{{"type", "message"},
                       {"content", Json::array({{{"type", "output_text"}, {"text", text}}})}}})}};
  } else if (protocol == "openai_completions") {
    reply = {{"id", "cmpl-1"}, {"choices", Json::array({{{"index", 0}, {"text", text}}})}};
  } else if (protocol == "anthropic_messages") {
    reply = {{"id", "msg_1"},
             {"type", "message"},
             {"content", Json::array({{{"type", "text"}, {"text", text}}})}};
  } else if (protocol == "google_generate_content") {
    reply = {{"candidates",
              Json::array({{{"content",
                             {{"role", "model"}, {"parts", Json::array({{{"text", text}}})}}}}})}};
  } else {
    reply = {{"id", "chatcmpl-1"},
             {"choices", Json::array({{{"index", 0},
                                       {"message", {{"role", "assistant"}, {"content", text}}},
                                       {"finish_reason", "stop"}}})}};
  }
  return reply.dump();
}

}  // namespace qv::testing
