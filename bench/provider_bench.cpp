// The AI call's own work outside the network: building the request body of a
// large user content and reading the answer out of a reply, each timed in the
// same iterations as one JSON parse of the same text, its yardstick. The
// call's own work outside the network stays under one such parse.
#include <algorithm>
#include <string>

#include <benchmark/benchmark.h>

#include "foundation/json.h"
#include "foundation/provider_client.h"
#include "foundation/provider_settings.h"
#include "paired.h"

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

// The whole body of one request (the user text in its Python form, then the
// request around it as the HTTP body) over one parse of that user text.
void BM_BuildRequestBodyOverParse200KB(benchmark::State& state) {
  const Json content = user_content(200 * 1024);
  const std::string text = to_json_text(content, kPythonJson);
  qv::bench::paired(
      state,
      [&] {
        ProtocolRequest request =
            build_protocol_request("openai_chat", kProvider, "SYSTEM", user_text_of(content));
        benchmark::DoNotOptimize(to_json_text(request.body, ascii_escaped(kPythonJson)));
      },
      [&] { benchmark::DoNotOptimize(parse_json(text)); });
  qv::bench::at_most(state, "ratio", 1.0);
}
BENCHMARK(BM_BuildRequestBodyOverParse200KB)->Unit(benchmark::kMillisecond);

// The call's own share of that: the request and its body around a ready user
// text, over one parse of the user text.
void BM_RequestAroundUserTextOverParse200KB(benchmark::State& state) {
  const Json content = user_content(200 * 1024);
  const std::string text = to_json_text(content, kPythonJson);
  const std::string user_text = user_text_of(content);
  qv::bench::paired(
      state,
      [&] {
        ProtocolRequest request =
            build_protocol_request("openai_chat", kProvider, "SYSTEM", user_text);
        benchmark::DoNotOptimize(to_json_text(request.body, ascii_escaped(kPythonJson)));
      },
      [&] { benchmark::DoNotOptimize(parse_json(text)); });
  qv::bench::at_most(state, "ratio", 1.0);
}
BENCHMARK(BM_RequestAroundUserTextOverParse200KB)->Unit(benchmark::kMillisecond);

// A 20 KB chat reply whose answer is a JSON object in a code fence.
std::string answer_text_20kb() { return to_json_text(user_content(20 * 1024 - 200), kPythonJson); }

std::string chat_reply_20kb() {
  std::string answer = "```json\n" + answer_text_20kb() + "\n```";
  return Json({{"choices", {{{"message", {{"role", "assistant"}, {"content", answer}}}}}}}).dump();
}

// Answer extraction is the work beyond the parse of the reply: reading a reply
// to its answer object, less the parse of the reply alone, in the same
// iterations. "ratio" is that extraction over one parse of the answer object's
// own text, the least work that yields the object.
void BM_ExtractAnswerOverParse20KB(benchmark::State& state) {
  const std::string reply = chat_reply_20kb();
  const std::string answer_text = answer_text_20kb();
  auto [whole, reply_parse, answer_parse] = qv::bench::time_sides(
      state,
      [&] {
        Json answer = answer_of("openai_chat", parse_json(reply));
        auto object = extract_json_object(answer.get_ref<const std::string&>());
        if (!object) state.SkipWithError("no answer object");
        benchmark::DoNotOptimize(object);
      },
      [&] { benchmark::DoNotOptimize(parse_json(reply)); },
      [&] { benchmark::DoNotOptimize(parse_json(answer_text)); });
  const double extraction = std::max(0.0, whole - reply_parse);
  qv::bench::mean_us(state, "extract_us", extraction);
  qv::bench::mean_us(state, "reply_parse_us", reply_parse);
  qv::bench::mean_us(state, "answer_parse_us", answer_parse);
  qv::bench::ratio(state, "ratio", extraction, answer_parse);
  // The floor itself yields the object: beyond it, less than one more parse.
  qv::bench::at_most(state, "ratio", 2.0);
}
BENCHMARK(BM_ExtractAnswerOverParse20KB)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv::foundation
