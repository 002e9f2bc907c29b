#include "foundation/provider_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "foundation/errors.h"
#include "foundation/stop_token.h"
#include "support/fake_ai_provider.h"
#include "support/fake_proxy.h"

// Scripted replies name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::foundation {
namespace {

using qv::testing::FakeAiProvider;
using qv::testing::FakeReply;

constexpr const char* kKey = "sk-live-0123456789abcdef";

class ProviderClientTest : public ::testing::Test {
 protected:
  // Every test has its own fake (own port), so the process-wide format cache
  // and breaker never carry state from one test into another.
  Json provider(const std::string& format = "auto", const std::string& model = "test-model") {
    return {{"name", "自动识别"},
            {"base_url", fake.base_url() + "/v1"},
            {"model", model},
            {"api_key", kKey},
            {"api_format", format}};
  }
  Json call(const Json& settings, bool display_only = false, double timeout = 5) {
    return request_json(settings, "SYSTEM PROMPT", content, timeout, display_only, false, env);
  }
  std::string failure(const Json& settings, bool display_only = false, double timeout = 5) {
    try {
      call(settings, display_only, timeout);
    } catch (const ProviderError& e) {
      std::string text = e.what();
      EXPECT_EQ(text.find(kKey), std::string::npos) << text;
      return text;
    }
    return "no error";
  }
  double waited() const { return clock.monotonic() - start; }

  FakeAiProvider fake;
  ManualClock clock;
  double start = clock.monotonic();
  ProviderEnv env{nullptr, &clock};
  Json content = {{"symbol", "XAUUSD"}, {"note", "金价"}};
};

TEST_F(ProviderClientTest, ConfigurationRefusalsSendNothing) {
  struct Case {
    std::string base_url, model, key, message;
  };
  const std::string incomplete = "[AI配置错误] AI供应商、模型、API地址或API Key尚未完整配置";
  const std::string invalid = "[AI配置错误] AI API地址必须是有效的HTTP或HTTPS地址";
  const std::string https = "[AI配置错误] 公网AI API必须使用HTTPS，避免API Key和交易分析明文传输";
  for (const Case& c : {
           Case{fake.base_url(), "", kKey, incomplete},
           Case{fake.base_url(), "m", " \xEF\xBB\xBF ", incomplete},
           Case{"", "m", kKey, incomplete},
           Case{"https://", "m", kKey, invalid},
           Case{"ftp://files.example/v1", "m", kKey, invalid},
           Case{"http://api.example.com/v1", "m", kKey, https},
           Case{"http://localhost.example/v1", "m", kKey, https},
           Case{"http://127.0.0.2/v1", "m", kKey, https},
           Case{"https://user:pass@api.example.com", "m", kKey,
                "[AI配置错误] AI API地址不能内嵌用户名、密码或密钥"},
           Case{fake.base_url(), "text-embedding-3-large", kKey,
                "[AI模型类型错误] "
                "当前模型属于图片、Embedding、语音或审核模型；Quorvantis只接受能够生成文本的语言模"
                "型"},
           Case{fake.base_url(), "Whisper-1", kKey,
                "[AI模型类型错误] "
                "当前模型属于图片、Embedding、语音或审核模型；Quorvantis只接受能够生成文本的语言模"
                "型"},
       }) {
    Json p = {{"base_url", c.base_url}, {"model", c.model}, {"api_key", c.key}};
    EXPECT_EQ(failure(p), c.message) << c.base_url << " " << c.model;
  }
  Json bad_tokens = provider("openai_chat");
  bad_tokens["max_tokens"] = "lots";
  EXPECT_EQ(failure(bad_tokens), "[AI配置错误] max_tokens必须是有效整数");
  EXPECT_EQ(fake.request_count(), 0u);

  // Plain http is fine for the local host names.
  Json local = provider();
  local["base_url"] = "http://localhost:" + std::to_string(fake.port()) + "/v1";
  EXPECT_EQ(call(local), Json({{"decision", "wait"}}));
}

TEST_F(ProviderClientTest, ChatRequestCarriesTheIdentityTheKeyOnlyInItsHeaderAndEscapedBody) {
  fake.set_default_answer(R"({"action": "hold", "reason": "盘整"})");
  EXPECT_EQ(call(provider()), Json({{"action", "hold"}, {"reason", "盘整"}}));
  ASSERT_EQ(fake.request_count(), 1u);
  qv::testing::RecordedRequest r = fake.requests()[0];
  EXPECT_EQ(r.path, "/v1/chat/completions");
  EXPECT_EQ(r.header("User-Agent"), "Quorvantis/1.10.14-beta");
  EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.raw_body.find(kKey), std::string::npos);
  EXPECT_EQ(r.path.find(kKey), std::string::npos);
  for (unsigned char c : r.raw_body) ASSERT_LT(c, 0x80) << "non-ASCII goes as escapes";
  EXPECT_EQ(r.body["messages"][0]["content"], "SYSTEM PROMPT");
  EXPECT_EQ(r.body["messages"][1]["content"], R"({"symbol": "XAUUSD", "note": "金价"})");
  EXPECT_EQ(r.body["response_format"]["type"], "json_object");
  EXPECT_EQ(r.body["temperature"], 0);
}

TEST_F(ProviderClientTest, EveryProtocolAnswersThroughItsOwnShape) {
  struct Case {
    std::string format, path, key_header;
  };
  for (const Case& c : {
           Case{"openai_chat", "/v1/chat/completions", "Authorization"},
           Case{"openai_responses", "/v1/responses", "Authorization"},
           Case{"openai_completions", "/v1/completions", "Authorization"},
           Case{"anthropic_messages", "/v1/messages", "x-api-key"},
           Case{"google_generate_content", "/v1/models/gemini-2.5-flash:generateContent",
                "x-goog-api-key"},
       }) {
    fake.script({.protocol = c.format, .answer = "{\"via\": \"" + c.format + "\"}"});
    EXPECT_EQ(call(provider(c.format, "gemini-2.5-flash")), Json({{"via", c.format}}));
    qv::testing::RecordedRequest r = fake.requests().back();
    EXPECT_EQ(r.path, c.path);
    EXPECT_NE(r.header(c.key_header).find(kKey), std::string::npos) << c.format;
    EXPECT_EQ(r.system_prompt.find("SYSTEM PROMPT"), 0u) << c.format;
  }
  EXPECT_EQ(fake.request_count(), 5u);
}

TEST_F(ProviderClientTest, AutoDetectionMovesOnAfterAMismatchAndRemembersTheWinner) {
  fake.serve_only({"openai_responses"});
  EXPECT_EQ(call(provider()), Json({{"decision", "wait"}}));
  EXPECT_EQ(fake.protocols_seen(), (std::vector<std::string>{"openai_chat", "openai_responses"}));
  EXPECT_EQ(waited(), 0.0);
  EXPECT_EQ(call(provider()), Json({{"decision", "wait"}}));
  EXPECT_EQ(fake.protocols_seen().back(), "openai_responses");
  EXPECT_EQ(fake.request_count(), 3u) << "the second call starts with the remembered protocol";
}

TEST_F(ProviderClientTest, MissingModelIsShownAtOnceNotProbedAway) {
  fake.script(
      {.status = 404,
       .body = R"({"error":{"code":"model_not_found","message":"The model does not exist"}})"});
  std::string text = failure(provider());
  EXPECT_TRUE(
      text.starts_with("[AI HTTP错误] HTTP 404；协议=OpenAI Chat Completions；"
                       "API地址、接口路径或模型不存在；服务返回："))
      << text;
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(ProviderClientTest, ProtocolMismatchesMoveOnAndOtherRefusalsDoNot) {
  struct Case {
    int status;
    std::string body;
    std::vector<std::string> seen;  // protocols asked, in order; empty: the call fails
  };
  const std::vector<std::string> next_protocol = {"openai_chat", "openai_responses"};
  const std::vector<std::string> next_variant = {"openai_chat", "openai_chat"};
  int n = 0;
  for (const Case& c : {
           Case{405, "", next_protocol},
           Case{415, "unsupported media", next_protocol},
           Case{422, R"({"error":"messages is required"})", next_protocol},
           Case{400, R"({"error":"This model is not a chat model"})", next_protocol},
           Case{400, R"(Unknown parameter "messages".)", next_protocol},
           Case{400, "Please use the Responses API", next_protocol},
           Case{422, R"({"error":"temperature out of range"})", next_variant},
           Case{400, "context too long", next_variant},
           Case{404, "model gpt-x not found", {}},
           Case{401, "bad key", {}},
       }) {
    FakeAiProvider own;
    own.script({.protocol = "openai_chat", .status = c.status, .body = c.body});
    Json p = {{"base_url", own.base_url() + "/v1"},
              {"model", "mismatch-" + std::to_string(++n)},
              {"api_key", kKey},
              {"request_attempts", 1}};
    if (c.seen.empty()) {
      std::string text;
      try {
        request_json(p, "S", content, 5, false, false, env);
      } catch (const ProviderError& e) {
        text = e.what();
      }
      EXPECT_TRUE(text.starts_with("[AI HTTP错误] HTTP " + std::to_string(c.status))) << text;
      EXPECT_EQ(own.request_count(), 1u) << c.body;
    } else {
      EXPECT_EQ(request_json(p, "S", content, 5, false, false, env), Json({{"decision", "wait"}}));
      EXPECT_EQ(own.protocols_seen(), c.seen) << c.status << " " << c.body;
    }
  }
}

TEST_F(ProviderClientTest, ProxySignsFromTheProviderAddressTakeTheDirectRoute) {
  // A gateway in front of the provider answers 401 with a proxy header: one
  // direct retry, which reaches the provider itself.
  fake.script({.status = 401, .body = "auth", .headers = {{"Proxy-Authenticate", "Basic"}}});
  EXPECT_EQ(call(provider("openai_chat")), Json({{"decision", "wait"}}));
  EXPECT_EQ(fake.request_count(), 2u);
  fake.script({.status = 403, .body = "upstream connect error or disconnect"});
  EXPECT_EQ(call(provider("openai_chat", "gateway-text")), Json({{"decision", "wait"}}));
  EXPECT_EQ(fake.request_count(), 4u);
}

TEST_F(ProviderClientTest, ChatVariantsDropResponseFormatThenTemperature) {
  fake.script(
      {.protocol = "openai_chat", .status = 400, .body = R"({"error":"bad request"})", .times = 2});
  EXPECT_EQ(call(provider("openai_chat")), Json({{"decision", "wait"}}));
  std::vector<qv::testing::RecordedRequest> r = fake.requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_TRUE(r[0].body.contains("response_format"));
  EXPECT_FALSE(r[1].body.contains("response_format"));
  EXPECT_TRUE(r[1].body.contains("temperature"));
  EXPECT_FALSE(r[2].body.contains("response_format"));
  EXPECT_FALSE(r[2].body.contains("temperature"));
  EXPECT_EQ(waited(), 0.0);
}

TEST_F(ProviderClientTest, RateLimitsAndServerErrorsAreRetriedWithBackOff) {
  fake.script({.status = 429, .body = "slow down", .times = 3});
  std::string text = failure(provider("openai_chat"));
  EXPECT_EQ(text,
            "[AI HTTP错误] HTTP 429；协议=OpenAI Chat "
            "Completions；调用过于频繁或额度受限；服务返回：slow down");
  EXPECT_EQ(fake.request_count(), 3u);
  EXPECT_DOUBLE_EQ(waited(), 4.5);  // 1.5 s, then 3 s

  Json once = provider("openai_chat", "single-attempt");
  once["request_attempts"] = 1;
  fake.script({.status = 429, .body = "slow down"});
  failure(once);
  EXPECT_EQ(fake.request_count(), 4u);

  fake.script({.status = 500, .body = "oops"});
  EXPECT_EQ(call(provider("openai_responses", "recovering")), Json({{"decision", "wait"}}));
  EXPECT_EQ(fake.request_count(), 6u);
  EXPECT_DOUBLE_EQ(waited(), 6.0);
}

TEST_F(ProviderClientTest, BreakerOpensAfterRepeatedFailuresAndClosesOnSuccess) {
  Json p = provider("openai_chat", "breaker-model");
  p["request_attempts"] = 1;
  auto fail_next_call = [&] {
    fake.script({.status = 401, .body = "invalid key"});
    return failure(p);
  };
  auto refusal = [](int seconds) {
    return "[AI请求熔断] 上游连续失败，暂停重试" + std::to_string(seconds) + "秒，避免请求风暴";
  };
  EXPECT_TRUE(fail_next_call().starts_with("[AI HTTP错误] HTTP 401"));
  EXPECT_TRUE(fail_next_call().starts_with("[AI HTTP错误] HTTP 401")) << "the first pause is 0 s";
  std::size_t sent = fake.request_count();
  EXPECT_EQ(failure(p), refusal(10));
  EXPECT_EQ(fake.request_count(), sent) << "a refusal sends nothing";

  // Cosmetic calls neither consult nor change the table.
  EXPECT_EQ(call(p, /*display_only=*/true), Json({{"decision", "wait"}}));
  clock.advance(4.5);
  EXPECT_EQ(failure(p), refusal(5));
  clock.advance(5.4);
  EXPECT_EQ(failure(p), refusal(1)) << "never 0 while still closed";

  // The steps grow 10, 20, 40, 40 s, refusals not counted.
  clock.advance(0.2);
  EXPECT_TRUE(fail_next_call().starts_with("[AI HTTP错误]"));
  EXPECT_EQ(failure(p), refusal(20));
  clock.advance(20);
  fail_next_call();
  EXPECT_EQ(failure(p), refusal(40));
  clock.advance(40);
  fail_next_call();
  EXPECT_EQ(failure(p), refusal(40));

  // A success clears the count: the next failure pauses nothing.
  clock.advance(40);
  EXPECT_EQ(call(p), Json({{"decision", "wait"}}));
  fail_next_call();
  EXPECT_TRUE(fail_next_call().starts_with("[AI HTTP错误]"));
  EXPECT_EQ(failure(p), refusal(10));
}

// An engine that stops while its question is out: the question ends at once
// (the held answer never comes back), nothing more is asked, on no other
// route, and the breaker counts nothing; a question begun after the stop
// sends nothing.
TEST_F(ProviderClientTest, AStopEndsTheQuestionUnderWayAndTheBreakerCountsNothing) {
  Json p = provider("openai_chat", "stop-model");
  p["request_attempts"] = 1;
  fake.script({.answer = R"({"decision": "late"})", .delay_seconds = 3});
  StopToken token;
  auto asked = std::async(std::launch::async, [&] {
    const StopScope bound(token);
    try {
      return call(p).dump();
    } catch (const StopRequested&) {
      return std::string("stopped");
    }
  });
  while (fake.request_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  token.request();
  EXPECT_EQ(asked.get(), "stopped");
  EXPECT_EQ(fake.request_count(), 1u);
  {
    const StopScope bound(token);
    EXPECT_THROW(call(p), StopRequested);
  }
  EXPECT_EQ(fake.request_count(), 1u) << "nothing sent after the stop";

  // Two real failures before the breaker's first pause, as if the stops never were.
  auto fail_next_call = [&] {
    fake.script({.status = 401, .body = "invalid key"});
    return failure(p);
  };
  EXPECT_TRUE(fail_next_call().starts_with("[AI HTTP错误] HTTP 401"));
  EXPECT_TRUE(fail_next_call().starts_with("[AI HTTP错误] HTTP 401"));
  EXPECT_EQ(failure(p), "[AI请求熔断] 上游连续失败，暂停重试10秒，避免请求风暴");
}

TEST_F(ProviderClientTest, ProxyFailureIsFollowedByOneDirectRequest) {
  qv::testing::FakeProxy proxy;
  proxy.fail_with(502);
  qv::testing::ScopedProxyEnvironment environment(proxy.url());
  fake.set_default_answer(R"({"route": "direct"})");
  EXPECT_EQ(call(provider("openai_chat", "proxied")), Json({{"route", "direct"}}));
  EXPECT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(fake.request_count(), 1u);

  // A proxy refusal whose direct retry also fails shows both; the breaker counts
  // one failure per call.
  proxy.fail_with(407);
  fake.script({.status = 401, .body = "no", .times = 4});
  Json once = provider("openai_chat", "proxied");
  once["request_attempts"] = 1;
  std::string text = failure(once);
  EXPECT_TRUE(text.starts_with("[AI HTTP错误] HTTP 407")) << text;
  EXPECT_NE(text.find("；直连备用路径也失败：[AI HTTP错误] HTTP 401"), std::string::npos) << text;
  EXPECT_TRUE(failure(once).starts_with("[AI HTTP错误] HTTP 407"));
  EXPECT_TRUE(failure(once).starts_with("[AI请求熔断]"));
}

TEST_F(ProviderClientTest, NetworkFailureTakesTheDirectRouteOnce) {
  // A proxy that nobody listens on: every proxied request is refused.
  std::string dead_proxy;
  {
    qv::testing::FakeProxy gone;
    dead_proxy = gone.url();
  }
  qv::testing::ScopedProxyEnvironment environment(dead_proxy);
  EXPECT_EQ(call(provider("openai_chat", "dead-proxy")), Json({{"decision", "wait"}}));
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(ProviderClientTest, ARealProvidersRefusalNeverSwitchesTheRoute) {
  fake.script({.status = 403, .body = "forbidden"});
  Json p = provider("openai_chat");
  p["request_attempts"] = 1;
  EXPECT_EQ(failure(p),
            "[AI HTTP错误] HTTP 403；协议=OpenAI Chat Completions；API "
            "Key没有模型权限；服务返回：forbidden");
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(ProviderClientTest, SlowProviderTimesOutAndTheDirectRetryIsReported) {
  fake.script({.delay_seconds = 0.5, .times = 2});
  Json p = provider("openai_chat");
  p["request_attempts"] = 1;
  std::string text = failure(p, false, 0.15);
  EXPECT_TRUE(text.starts_with("[AI网络超时] ")) << text;
  EXPECT_NE(
      text.find("；请检查系统代理/"
                "TUN、网络质量、中转站稳定性及服务商响应速度；直连备用路径也失败：[AI网络超时]"),
      std::string::npos)
      << text;
}

TEST_F(ProviderClientTest, RefusedConnectionIsCategorised) {
  std::string url;
  {
    FakeAiProvider gone;
    url = gone.base_url();
  }
  Json p = {{"base_url", url},
            {"model", "m"},
            {"api_key", kKey},
            {"api_format", "chat"},
            {"request_attempts", 2}};
  std::string text = failure(p);
  EXPECT_TRUE(text.starts_with("[AI连接被拒绝] ")) << text;
  EXPECT_DOUBLE_EQ(waited(), 1.5);
}

TEST_F(ProviderClientTest, OversizedRepliesAreCutOff) {
  fake.script({.body = std::string(kMaxResponseBytes + 100, ' '), .times = 5});
  Json p = provider("openai_responses");
  p["request_attempts"] = 1;
  EXPECT_EQ(failure(p),
            "[AI请求失败] [AI响应过大] AI服务返回内容超过8MB，已停止读取以保护程序稳定性");
}

TEST_F(ProviderClientTest, AnswerTextsAndTheirFailures) {
  struct Case {
    std::string format;
    std::string body;
    std::string expect;  // the object's JSON, or the start of the error
  };
  const std::string no_object =
      "[AI请求失败] [AI响应格式错误] "
      "AI返回内容不是有效JSON对象；当前模型可能不是文本生成模型，或服务商没有按要求返回文本JSON";
  auto chat = [](const Json& message) {
    return Json({{"choices", {{{"message", message}}}}}).dump();
  };
  int n = 0;
  for (
      const Case& c : {
          Case{"openai_chat", chat({{"content", "```json\n{\"a\": 1}\n```"}}), R"({"a":1})"},
          Case{"openai_chat", chat({{"content", "```JSON {\"a\": 2}```"}}), R"({"a":2})"},
          Case{"openai_chat",
               chat({{"content", "Sure! Here it is: {\"a\": {\"b\": \"}\"}} Hope it helps."}}),
               R"({"a":{"b":"}"}})"},
          Case{"openai_chat", chat({{"content", ""}, {"reasoning_content", "{\"r\": 1}"}}),
               R"({"r":1})"},
          Case{"openai_chat",
               chat({{"content", nullptr},
                     {"tool_calls", {{{"function", {{"arguments", "{\"t\": 1}"}}}}}}}),
               R"({"t":1})"},
          Case{"openai_chat", chat({{"content", {{"already", true}}}}), R"({"already":true})"},
          Case{"openai_chat", chat({{"content", "[1, 2, 3]"}}), no_object},
          Case{"openai_chat", chat({{"content", "[{\"inner\": 1}]"}}), R"({"inner":1})"},
          Case{"openai_chat", chat({{"content", "no json here"}}), no_object},
          Case{"openai_chat", chat({{"content", "   "}}),
               "[AI请求失败] [AI空响应] AI服务未返回文本内容；"},
          Case{"openai_chat", "", "[AI请求失败] [AI空响应] AI服务返回了空内容；"},
          Case{"openai_chat", "  \n", "[AI请求失败] [AI空响应] AI服务返回了空内容；"},
          Case{"openai_chat", "<html>busy</html>",
               "[AI请求失败] [AI响应格式错误] AI服务返回的内容不是有效JSON："},
          Case{"openai_chat", "[1]",
               "[AI请求失败] [AI响应格式错误] AI服务返回的顶层内容不是JSON对象"},
          Case{"openai_responses", R"({"output_text": "{\"o\": 1}"})", R"({"o":1})"},
          Case{"openai_completions", R"({"choices": [{"text": " {\"c\": 1} "}]})", R"({"c":1})"},
          Case{
              "anthropic_messages",
              R"({"content": [{"type": "text", "text": "{\"m\":"}, {"type": "text", "text": "1}"}]})",
              R"({"m":1})"},
          Case{"google_generate_content",
               R"({"candidates": [{"content": {"parts": [{"text": "{\"g\": 1}"}]}}]})",
               R"({"g":1})"},
          Case{"google_generate_content", R"({"candidates": []})",
               "[AI请求失败] [AI空响应] AI服务未返回文本内容；"},
      }) {
    // Chat fails through its three variants; the rest is dropped after the case.
    fake.script({.protocol = c.format, .body = c.body, .times = 3});
    // A model per case, so the failures of one case never open the breaker of the next.
    Json p = provider(c.format, "case-" + std::to_string(++n));
    p["request_attempts"] = 1;
    try {
      EXPECT_EQ(call(p).dump(), c.expect) << c.body;
    } catch (const ProviderError& e) {
      EXPECT_TRUE(std::string_view(e.what()).starts_with(c.expect)) << c.body << "\n" << e.what();
    }
    fake.clear_script();
  }
}

TEST_F(ProviderClientTest, ProseOnAutoTriesEveryProtocolAndVariantTwiceThenFailsOnce) {
  fake.set_default_answer("The market looks calm today.");
  Json p = provider();
  p["base_url"] = fake.base_url();
  std::string text = failure(p);
  EXPECT_TRUE(text.starts_with("[AI请求失败] [AI响应格式错误] AI返回内容不是有效JSON对象")) << text;
  std::vector<std::string> expected = {
      "openai_chat",        "openai_chat",       "openai_chat",      "openai_chat",
      "openai_chat",        "openai_chat",       "openai_responses", "openai_responses",
      "openai_completions", "openai_completions"};
  EXPECT_EQ(fake.protocols_seen(), expected);
  std::vector<qv::testing::RecordedRequest> r = fake.requests();
  EXPECT_TRUE(r[1].body.contains("response_format"));
  EXPECT_FALSE(r[2].body.contains("response_format"));
  EXPECT_FALSE(r[5].body.contains("temperature"));
  EXPECT_EQ(r[8].path, "/completions");
  EXPECT_DOUBLE_EQ(waited(), 5.0);
  // One failure: the next call is sent (the first pause is 0 s).
  fake.set_default_answer("{\"ok\": 1}");
  EXPECT_EQ(call(p), Json({{"ok", 1}}));
}

// On auto, a chat answer that cannot be read is the call's real cause: the
// protocols tried after it that only say their address is unknown do not
// hide it behind their 404.
TEST_F(ProviderClientTest, AnUnreadableChatAnswerOnAutoIsReportedWithItsOwnCause) {
  struct Case {
    FakeReply chat;
    std::string expect;
  };
  int n = 0;
  for (const Case& c : {
           Case{{.protocol = "openai_chat", .answer = "The market looks calm today.", .times = 6},
                "[AI请求失败] [AI响应格式错误] AI返回内容不是有效JSON对象"},
           Case{{.protocol = "openai_chat", .body = "<html>busy</html>", .times = 6},
                "[AI请求失败] [AI响应格式错误] AI服务返回的内容不是有效JSON："},
       }) {
    FakeAiProvider own;
    own.script(c.chat);
    for (const char* protocol : {"openai_responses", "openai_completions"}) {
      own.script({.protocol = protocol,
                  .status = 404,
                  .body = R"js({"error":{"message":"Invalid URL (POST /v1/completions)"}})js"});
    }
    Json p = {{"base_url", own.base_url() + "/v1"},
              {"model", "unreadable-" + std::to_string(++n)},
              {"api_key", kKey}};
    std::string text;
    try {
      request_json(p, "S", content, 5, false, false, env);
    } catch (const ProviderError& e) {
      text = e.what();
    }
    EXPECT_TRUE(text.starts_with(c.expect)) << text;
    EXPECT_EQ(text.find("Invalid URL"), std::string::npos) << text;
    const std::vector<std::string> expected = {
        "openai_chat", "openai_chat", "openai_chat",      "openai_chat",
        "openai_chat", "openai_chat", "openai_responses", "openai_completions"};
    EXPECT_EQ(own.protocols_seen(), expected);
  }
}

TEST_F(ProviderClientTest, ErrorTextsHideTheKeyAndCredentials) {
  fake.script(
      {.status = 400,
       .body =
           R"({"error":"bad key {key}","headers":"Authorization: Bearer tok-123456 x-api-key: abc-789"})"});
  Json p = provider("anthropic_messages");
  p["request_attempts"] = 1;
  std::string text = failure(p);
  EXPECT_EQ(text.find("tok-123456"), std::string::npos) << text;
  EXPECT_EQ(text.find("abc-789"), std::string::npos) << text;
  EXPECT_NE(text.find("bad key ***"), std::string::npos) << text;
  EXPECT_NE(text.find("Authorization: Bearer ***"), std::string::npos) << text;
}

TEST_F(ProviderClientTest, AKeyAcrossTheCutOfTheShownBodyLeavesNoPrefix) {
  // The shown body is cut to 1,000 characters; the key starts just before the cut.
  fake.script({.status = 400, .body = std::string(990, 'x') + " " + kKey + " rejected"});
  Json p = provider("anthropic_messages");
  p["request_attempts"] = 1;
  std::string text = failure(p);
  EXPECT_EQ(text.find("sk-live"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string(990, 'x') + " ***"), std::string::npos) << text;
}

TEST(Redact, HidesKeysAndCredentialValues) {
  struct Case {
    std::string in, key, out;
  };
  for (const Case& c : {
           Case{"echo SECRETKEY and SECRETKEY", "SECRETKEY", "echo *** and ***"},
           Case{"Authorization: Bearer abc.def", "", "Authorization: Bearer ***"},
           Case{"authorization=Basic dXNlcjpwdw==, next", "", "authorization=Basic ***, next"},
           Case{R"({"api_key": "v1", "API-KEY":'v2', "apikey":v3})", "",
                R"({"api_key": "***", "API-KEY":'***', "apikey":***})"},
           Case{"x-goog-api-key: g-1 x-api-key:\tx-2}", "", "x-goog-api-key: *** x-api-key:\t***}"},
           Case{"api key = k9 trailing", "", "api key = *** trailing"},
           Case{"url ?alt=json&key=AIzaXYZ done", "", "url ?alt=json&key=*** done"},
           Case{"token sk-proj_ABCDEFGH12 and sk-short", "", "token sk-*** and sk-short"},
           Case{"Authorization: Bearer", "", "Authorization: ***"},
           Case{"无密钥的中文说明", "", "无密钥的中文说明"},
       }) {
    EXPECT_EQ(redact(c.in, c.key), c.out) << c.in;
  }
}

}  // namespace
}  // namespace qv::foundation
