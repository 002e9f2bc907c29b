// The AI call's own work outside the network: building the request body of a
// large user content and reading the answer out of a reply, next to one JSON
// parse of the same text as the yardstick.
#include <string>

#include <benchmark/benchmark.h>

#include "foundation/json.h"
#include "foundation/provider_client.h"
#include "foundation/provider_settings.h"

namespace qv::foundation {
namespace {

// A market-like user content of about `bytes` bytes, with some Chinese text.
Json user_content(std::size_t bytes) {
  Json bars = Json::array();
  Json content = {{"symbol", "XAUUSD"}, {"note", "金价震荡，等待确认"}, {"bars", Json::array()}};
  for (int i = 0; to_json_text(content, kPythonJson).size() < bytes; ++i) {
    for (int k = 0; k < 50; ++k, ++i) {
      content["bars"].push_back({{"t", 1773115509 + i * 60},
                                 {"o", 2650.25 + i * 0.01},
                                 {"h", 2651.5},
                                 {"l", 2649.75},
                                 {"c", 2650.5},
                                 {"v", 1200 + i},
                                 {"tag", "区间"}});
    }
  }
  return content;
}

const Json kProvider = {{"base_url", "https://api.example.com/v1"},
                        {"model", "bench-model"},
                        {"api_key", "sk-bench-0123456789"}};

void BM_ParseUserContent200KB(benchmark::State& state) {
  std::string text = to_json_text(user_content(200 * 1024), kPythonJson);
  for (auto _ : state) benchmark::DoNotOptimize(parse_json(text));
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_ParseUserContent200KB);

// The whole body of one request: the user text in its Python form, then the
// request around it as the HTTP body.
void BM_BuildRequestBody200KB(benchmark::State& state) {
  Json content = user_content(200 * 1024);
  for (auto _ : state) {
    ProtocolRequest request =
        build_protocol_request("openai_chat", kProvider, "SYSTEM", user_text_of(content));
    benchmark::DoNotOptimize(to_json_text(request.body, ascii_escaped(kPythonJson)));
  }
  state.SetBytesProcessed(state.iterations() * to_json_text(content, kPythonJson).size());
}
BENCHMARK(BM_BuildRequestBody200KB);

// The call's own share of that: the request and its body around a ready user text.
void BM_RequestAroundUserText200KB(benchmark::State& state) {
  std::string user_text = user_text_of(user_content(200 * 1024));
  for (auto _ : state) {
    ProtocolRequest request = build_protocol_request("openai_chat", kProvider, "SYSTEM", user_text);
    benchmark::DoNotOptimize(to_json_text(request.body, ascii_escaped(kPythonJson)));
  }
  state.SetBytesProcessed(state.iterations() * user_text.size());
}
BENCHMARK(BM_RequestAroundUserText200KB);

// A 20 KB chat reply whose answer is a JSON object in a code fence.
std::string chat_reply_20kb() {
  std::string answer =
      "```json\n" + to_json_text(user_content(20 * 1024 - 200), kPythonJson) + "\n```";
  return Json({{"choices", {{{"message", {{"role", "assistant"}, {"content", answer}}}}}}}).dump();
}

void BM_ParseReply20KB(benchmark::State& state) {
  std::string reply = chat_reply_20kb();
  for (auto _ : state) benchmark::DoNotOptimize(parse_json(reply));
  state.SetBytesProcessed(state.iterations() * reply.size());
}
BENCHMARK(BM_ParseReply20KB);

// Everything after the parse of the reply: the answer text and its object.
void BM_ExtractAnswerFromParsedReply20KB(benchmark::State& state) {
  Json reply = parse_json(chat_reply_20kb());
  for (auto _ : state) {
    Json answer = answer_of("openai_chat", reply);
    benchmark::DoNotOptimize(extract_json_object(answer.get<std::string>()));
  }
}
BENCHMARK(BM_ExtractAnswerFromParsedReply20KB);

// The yardstick of the answer: one parse of the answer object's own text.
void BM_ParseAnswerText20KB(benchmark::State& state) {
  std::string text = to_json_text(user_content(20 * 1024 - 200), kPythonJson);
  for (auto _ : state) benchmark::DoNotOptimize(parse_json(text));
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_ParseAnswerText20KB);

}  // namespace
}  // namespace qv::foundation
