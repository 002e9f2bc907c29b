#pragma once
// A fake AI provider on 127.0.0.1 (a port chosen by the OS) that speaks every
// protocol shape: OpenAI chat, responses and completions, Anthropic messages
// and Gemini generate-content. The protocol is told by the request path.
//
// Replies come from the script (served in order, each `times` times, when its
// filters match), else from standing answers per system-prompt marker (a role)
// or per model, else from the default answer. Every request is recorded.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/http_client.h"
#include "foundation/json.h"
#include "support/loopback_server.h"

namespace qv::testing {

struct FakeReply {
  std::string protocol;  // serve only requests of this protocol ("" any)
  std::string model;     // serve only requests for this model ("" any)
  int status = 200;
  // The answer text, wrapped in the protocol's reply shape.
  std::optional<std::string> answer;
  // A raw body instead, sent as it is; "{key}" is replaced by the request's key
  // (a body that echoes the key).
  std::optional<std::string> body;
  foundation::HttpHeaders headers;
  double delay_seconds = 0;  // real seconds before answering (past a client's time-out)
  int times = 1;
};

struct RecordedRequest {
  std::string protocol;  // "" when the path names none
  std::string path;
  std::string model;
  std::string api_key;  // from whichever key header the request carried
  std::string system_prompt;
  foundation::HttpHeaders headers;
  std::string raw_body;
  Json body;  // null when the body is not JSON
  std::string header(std::string_view name) const;
};

class FakeAiProvider {
 public:
  FakeAiProvider();
  ~FakeAiProvider();
  FakeAiProvider(const FakeAiProvider&) = delete;
  FakeAiProvider& operator=(const FakeAiProvider&) = delete;

  int port() const { return server_->port(); }
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  void script(FakeReply reply);
  void clear_script();
  void answer_for_model(std::string model, std::string answer);
  // A standing answer for requests whose system prompt contains the marker.
  void answer_for_prompt(std::string marker, std::string answer);
  // Drops the standing answers per marker (to change a role's answer).
  void clear_prompt_answers();
  // Replaces every standing answer per marker at once, so that no request
  // meets the gap between a clear and the new answers.
  void set_prompt_answers(std::vector<std::pair<std::string, std::string>> answers);
  void set_default_answer(std::string answer);
  // Only these protocols answer; the others get 404 "Unknown endpoint".
  void serve_only(std::set<std::string> protocols);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // The protocols of the recorded requests, in order.
  std::vector<std::string> protocols_seen() const;

  // The reply body of a protocol carrying the answer text.
  static std::string shape(std::string_view protocol, std::string_view answer);
  static std::string protocol_of_path(std::string_view path);

 private:
  struct Outcome {
    int status = 200;
    std::string body;
    foundation::HttpHeaders headers;
    double delay = 0;
  };
  Outcome decide(const RecordedRequest& request);

  std::unique_ptr<LoopbackServer> server_;
  mutable std::mutex mutex_;
  std::deque<FakeReply> script_;
  std::vector<std::pair<std::string, std::string>> prompt_answers_;
  std::map<std::string, std::string> model_answers_;
  std::string default_answer_ = "{\"decision\": \"wait\"}";
  std::optional<std::set<std::string>> served_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace qv::testing
