/*
 * Covers the way from a provider's stored settings to a request and back to the answer text.
 * Pasted values are cleaned, the entry for a role is chosen, and the protocols worth trying are
 * listed with the likeliest first. For a chosen protocol, the address, headers and body are built,
 * and the text is later taken out of a reply in that protocol's shape. No network is used:
 * requests are only built, and replies are written out as JSON. Remembered protocols are shared
 * state that lives across calls, which is why the cases use different host names.
 */
#include "foundation/provider_settings.h"

#include <gtest/gtest.h>

#include "foundation/errors.h"

namespace qv::foundation {
namespace {

// Cleaning goes from the outside in. In the second case the outer blank goes first, then the
// matching quotes, then the zero-width space (E2 80 8B) and the blank that were inside them.
// Quotes that do not match stay, and so does a lone quote, since a pair needs two characters. Null
// becomes empty text and a number becomes its digits.
TEST(ProviderSettings, NormalizesPastedValues) {
  struct Case {
    Json in;
    std::string out;
  };
  for (const Case& c : {
           Case{"\xEF\xBB\xBF  \"sk-abc\"  ", "sk-abc"},
           Case{"'\xE2\x80\x8Bkey ' ", "key"},
           Case{"\"mixed'", "\"mixed'"},
           Case{"\"", "\""},
           Case{Json(), ""},
           Case{Json(42), "42"},
       }) {
    EXPECT_EQ(normalize_provider_value(c.in), c.out) << c.in.dump();
  }
  EXPECT_EQ(normalize_base_url(" api.example.com/v1/ "), "https://api.example.com/v1");
  EXPECT_EQ(normalize_base_url("http://127.0.0.1:8080//"), "http://127.0.0.1:8080");
  EXPECT_EQ(normalize_base_url(""), "");
}

TEST(ProviderSettings, RoleEntriesApplyOnlyWhenComplete) {
  // The ai2 entry has an address and a model, but its key is only a blank, which makes it
  // incomplete. The ai3 entry is complete.
  Json file = {
      {"provider",
       {{"name", "自动识别"},
        {"base_url", "https://common.example/v1"},
        {"model", "common-model"},
        {"api_key", "common-key"},
        {"advanced",
         {{"ai2", {{"base_url", "https://ai2.example"}, {"model", "m2"}, {"api_key", " "}}},
          {"ai3",
           {{"name", "自动识别"},
            {"base_url", "https://ai3.example"},
            {"model", "m3"},
            {"api_key", "k3"},
            {"api_format", "auto"}}}}}}}};
  // An incomplete entry is ignored as a whole: the common model is used and not "m2", so one role
  // never mixes its own address with the common key.
  Json ai2 = provider_for_role(file, "ai2");
  EXPECT_EQ(ai2["model"], "common-model");
  // The result describes a single provider, so the table with the other roles and their keys must
  // not travel along.
  EXPECT_FALSE(ai2.contains("advanced"));
  // The table's key is "ai3"; the role name is matched without regard to case.
  Json ai3 = provider_for_role(file, "AI3");
  EXPECT_EQ(ai3["base_url"], "https://ai3.example");
  EXPECT_EQ(ai3["api_key"], "k3");
  EXPECT_EQ(ai3["api_format"], "auto");
  EXPECT_FALSE(ai3.contains("advanced"));
  EXPECT_EQ(provider_for_role(file)["model"], "common-model");

  // Older files keep the table at the top level.
  Json older = {{"provider", {{"model", "c"}}},
                {"advanced", {{"ai1", {{"base_url", "u"}, {"model", "m1"}, {"api_key", "k"}}}}}};
  EXPECT_EQ(provider_for_role(older, "ai1")["model"], "m1");
  // Settings that are not a JSON object give an empty object, not an exception.
  EXPECT_EQ(provider_for_role(Json::array(), "ai1"), Json::object());
}

// Keys, display labels and short aliases all lead to the same key, after trimming and ignoring
// case. Null and unknown text fall back to "auto", so a misspelt format leads to detection and not
// to an error.
TEST(ProviderSettings, FormatKeysFromKeysLabelsAndAliases) {
  struct Case {
    Json in;
    std::string key;
  };
  for (const Case& c : {
           Case{"anthropic messages", "anthropic_messages"},
           Case{"ANTHROPIC MESSAGES", "anthropic_messages"},
           Case{"gemini", "google_generate_content"},
           Case{" Chat ", "openai_chat"},
           Case{"chat_completions", "openai_chat"},
           Case{"response", "openai_responses"},
           Case{"completion", "openai_completions"},
           Case{"messages", "anthropic_messages"},
           Case{"openai_completions", "openai_completions"},
           Case{"自动识别（推荐）", "auto"},
           Case{"whatever", "auto"},
           Case{Json(), "auto"},
       }) {
    EXPECT_EQ(api_format_key(c.in), c.key) << c.in.dump();
  }
  EXPECT_EQ(api_format_label("openai_chat"), "OpenAI Chat Completions");
}

TEST(ProviderSettings, CandidateProtocolsPreferTheLikelyOneAndRememberTheWinner) {
  struct Case {
    Json provider;
    std::string first;
  };
  // One hint is enough to decide the first protocol: an endpoint path in the address, a provider
  // name such as "My Claude", or a model name such as "gemini-2.5-flash". In the fourth case the
  // model "m" says nothing, and the ":generateContent" ending decides.
  for (const Case& c : {
           Case{{{"base_url", "https://relay-a.example/v1/messages"}, {"model", "x"}},
                "anthropic_messages"},
           Case{{{"name", "My Claude"}, {"base_url", "https://relay-b.example"}, {"model", "x"}},
                "anthropic_messages"},
           Case{{{"base_url", "https://relay-c.example/v1"}, {"model", "gemini-2.5-flash"}},
                "google_generate_content"},
           Case{{{"base_url", "https://relay-d.example/v1/models/m:generateContent"},
                 {"model", "m"}},
                "google_generate_content"},
           Case{{{"base_url", "https://relay-e.example/v1/responses"}, {"model", "x"}},
                "openai_responses"},
           Case{{{"base_url", "https://relay-f.example/v1/completions"}, {"model", "x"}},
                "openai_completions"},
           Case{{{"base_url", "https://relay-g.example/v1/chat/completions"}, {"model", "x"}},
                "openai_chat"},
       }) {
    ProtocolCandidates got = candidate_protocols(c.provider);
    EXPECT_FALSE(got.explicit_format);
    // Ends the test on an empty list, because the next line reads its first element.
    ASSERT_FALSE(got.protocols.empty());
    EXPECT_EQ(got.protocols[0], c.first) << c.provider.dump();
  }

  Json anthropic = {{"base_url", "https://cache-test.example/v1/messages/"},
                    {"model", "Cache-Model"},
                    {"api_format", "auto"}};
  // The address ends in /v1/messages, so Anthropic leads; the OpenAI protocols follow as further
  // attempts.
  EXPECT_EQ(candidate_protocols(anthropic).protocols,
            (std::vector<std::string>{"anthropic_messages", "openai_chat", "openai_responses",
                                      "openai_completions"}));
  // Remembering moves the winner to the front and keeps the others in their order, so they can
  // still be tried.
  remember_protocol(anthropic, "openai_chat");
  // The memory is looked up by address and model. Case, the trailing slash and a missing
  // api_format make no difference, so this provider shares the entry stored above.
  Json same_pair = {{"base_url", "HTTPS://CACHE-TEST.EXAMPLE/v1/messages"},
                    {"model", "cache-model"}};
  EXPECT_EQ(candidate_protocols(same_pair).protocols,
            (std::vector<std::string>{"openai_chat", "anthropic_messages", "openai_responses",
                                      "openai_completions"}));

  // "responses" is an alias here. A format set by hand leaves exactly one candidate and marks the
  // result as explicit.
  Json fixed = {{"base_url", "https://fixed.example"}, {"model", "m"}, {"api_format", "responses"}};
  ProtocolCandidates got = candidate_protocols(fixed);
  EXPECT_TRUE(got.explicit_format);
  EXPECT_EQ(got.protocols, std::vector<std::string>{"openai_responses"});
  remember_protocol(fixed, "openai_chat");  // explicit settings store nothing
  fixed["api_format"] = "auto";
  EXPECT_EQ(candidate_protocols(fixed).protocols[0], "openai_chat");
  // This address and model give three candidates, against four for the address that ends in
  // /v1/messages.
  EXPECT_EQ(candidate_protocols(fixed).protocols.size(), 3u);
}

// An endpoint path already in the base address is removed before the suffix is added. For
// "/completions" on a base ending in "/chat/completions", a plain check of the ending would leave
// the address as it is, but the result must be "/v1/completions". A query string stays last, so
// the path is inserted before the question mark.
TEST(ProviderSettings, EndpointsNeverDoubleAPath) {
  struct Case {
    std::string base, suffix, url;
  };
  for (const Case& c : {
           Case{"https://h/v1", "/chat/completions", "https://h/v1/chat/completions"},
           Case{"https://h/v1/chat/completions", "/chat/completions",
                "https://h/v1/chat/completions"},
           Case{"https://h/v1/responses", "/chat/completions", "https://h/v1/chat/completions"},
           Case{"https://h/v1/chat/completions", "/completions", "https://h/v1/completions"},
           Case{"https://h/v1/messages", "/responses", "https://h/v1/responses"},
           Case{"https://h/v1beta/models/gemini-x:generateContent", "/chat/completions",
                "https://h/v1beta/chat/completions"},
           Case{"https://h", "/responses", "https://h/responses"},
           Case{"https://r.openai.azure.com/openai/deployments/d?api-version=2024-10-21",
                "/chat/completions",
                "https://r.openai.azure.com/openai/deployments/d/chat/completions"
                "?api-version=2024-10-21"},
       }) {
    EXPECT_EQ(build_endpoint(c.base, c.suffix), c.url) << c.base << " + " << c.suffix;
  }
}

TEST(ProviderSettings, RequestsOfEveryProtocol) {
  // The values are chosen to need work: the address already names the chat endpoint, the model
  // holds a slash and a blank, the key has blanks around it, and max_tokens is above the upper
  // limit.
  Json provider = {{"base_url", "https://relay.example/v1/chat/completions"},
                   {"model", "gemini/2.5 flash"},
                   {"api_key", " key-1 "},
                   {"max_tokens", 99999}};
  const std::string user = R"({"price": 2650.5, "note": "金"})";
  struct Case {
    std::string protocol, url, key_header, key_value;
  };
  // In the Gemini address the model is part of the path, so its slash becomes %2F and its blank
  // %20; a bare slash would split the name into two path segments.
  for (const Case& c : {
           Case{"openai_chat", "https://relay.example/v1/chat/completions", "Authorization",
                "Bearer key-1"},
           Case{"openai_responses", "https://relay.example/v1/responses", "Authorization",
                "Bearer key-1"},
           Case{"openai_completions", "https://relay.example/v1/completions", "Authorization",
                "Bearer key-1"},
           Case{"anthropic_messages", "https://relay.example/v1/messages", "x-api-key", "key-1"},
           Case{"google_generate_content",
                "https://relay.example/v1/models/gemini%2F2.5%20flash:generateContent",
                "x-goog-api-key", "key-1"},
       }) {
    ProtocolRequest r = build_protocol_request(c.protocol, provider, "SYSTEM", user);
    EXPECT_EQ(r.url, c.url) << c.protocol;
    // The header may stand at any position, so the whole list is searched for the exact name and
    // value.
    bool found = false;
    for (const auto& [name, value] : r.headers)
      found = found || (name == c.key_header && value == c.key_value);
    EXPECT_TRUE(found) << c.protocol;
  }

  Json chat = build_protocol_request("openai_chat", provider, "SYSTEM", user).body;
  // Comparing the dumped text also fixes the order of the keys. The user's JSON is sent as one
  // string, hence the escaped quotes, and the Chinese character stays as it is. This body carries
  // no token limit, although the provider sets one.
  EXPECT_EQ(
      chat.dump(),
      R"({"model":"gemini/2.5 flash","temperature":0,"messages":[{"role":"system","content":"SYSTEM"},)"
      R"({"role":"user","content":"{\"price\": 2650.5, \"note\": \"金\"}"}],"response_format":{"type":"json_object"}})");
  Json responses = build_protocol_request("openai_responses", provider, "S", user).body;
  // The provider asks for 99999, which is cut to 32768.
  EXPECT_EQ(responses["max_output_tokens"], 32768);
  EXPECT_EQ(responses["instructions"], "S");
  Json completions = build_protocol_request("openai_completions", provider, "S", "{}").body;
  // This protocol takes a single prompt and has no roles, so the system text, the user text and
  // the closing request for JSON are joined with blank lines.
  EXPECT_EQ(completions["prompt"], "S\n\n用户输入：\n{}\n\n只返回JSON对象：");
  Json anthropic = build_protocol_request("anthropic_messages", provider, "S", user).body;
  // The system text goes into a field of its own, so the first message is already the user's.
  EXPECT_EQ(anthropic["system"], "S");
  EXPECT_EQ(anthropic["messages"][0]["content"], user);
  Json gemini = build_protocol_request("google_generate_content", provider, "S", user).body;
  EXPECT_EQ(gemini["generationConfig"]["responseMimeType"], "application/json");
  EXPECT_EQ(gemini["contents"][0]["parts"][0]["text"], user);

  // Anthropic and Gemini addresses from roots and endpoints of other protocols.
  struct UrlCase {
    std::string protocol, base, url;
  };
  // A "/v1" that is already there is not added again. A model named in a Gemini address wins over
  // the configured "m-1", as "named" and "x" show; "m-1" is used where the address names none.
  for (const UrlCase& c : {
           UrlCase{"anthropic_messages", "https://a.example", "https://a.example/v1/messages"},
           UrlCase{"anthropic_messages", "https://a.example/v1", "https://a.example/v1/messages"},
           UrlCase{"anthropic_messages", "https://a.example/v1/chat/completions",
                   "https://a.example/v1/messages"},
           UrlCase{"google_generate_content", "https://g.example/v1beta",
                   "https://g.example/v1beta/models/m-1:generateContent"},
           UrlCase{"google_generate_content", "https://g.example/v1beta/models/named",
                   "https://g.example/v1beta/models/named:generateContent"},
           UrlCase{"google_generate_content", "https://g.example/v1beta/models/x:generateContent",
                   "https://g.example/v1beta/models/x:generateContent"},
           UrlCase{"google_generate_content", "https://g.example/v1beta/chat/completions",
                   "https://g.example/v1beta/models/m-1:generateContent"},
       }) {
    Json p = {{"base_url", c.base}, {"model", "m-1"}, {"api_key", "k"}};
    EXPECT_EQ(build_protocol_request(c.protocol, p, "S", "{}").url, c.url) << c.base;
  }

  Json azure = {
      {"base_url", "https://res.openai.azure.com/openai/v1"}, {"model", "m"}, {"api_key", "k"}};
  HttpHeaders headers = build_protocol_request("openai_chat", azure, "S", "{}").headers;
  // For an Azure host the bare key goes first under "api-key", without the word Bearer.
  EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"api-key", "k"}));

  for (const Json& limit : {Json(5), Json("300"), Json(1000.7)}) {
    Json p = provider;
    p["max_tokens"] = limit;
    // 5 is raised to the minimum of 16, the text "300" is read as a number, and 1000.7 is cut to
    // 1000 where rounding would give 1001.
    int expected = limit == Json(5) ? 16 : limit == Json("300") ? 300 : 1000;
    EXPECT_EQ(build_protocol_request("openai_responses", p, "S", "{}").body["max_output_tokens"],
              expected);
  }
  Json bad = provider;
  bad["max_tokens"] = "many";
  // A limit that is not a number is refused even for the chat protocol, whose body above carries
  // no limit.
  EXPECT_THROW(build_protocol_request("openai_chat", bad, "S", "{}"), ValueError);
}

// Parts of an answer are joined with line breaks, and parts of type "reasoning" or "thinking" are
// left out. For chat replies, empty content falls back to reasoning_content, and null content to
// the arguments of a tool call. Of several completion choices only the first counts. A reply
// without choices or candidates gives empty text, not an error.
TEST(ProviderSettings, AnswerTextOfEveryProtocol) {
  struct Case {
    std::string protocol;
    Json reply;
    Json answer;
  };
  Json object = {{"action", "buy"}};
  // In these nested braces a list of name and value pairs becomes an object and other lists become
  // arrays, so the extra pair of braces around a choice or part is what makes the array.
  for (const Case& c : {
           Case{"openai_chat", {{"choices", {{{"message", {{"content", "A"}}}}}}}, "A"},
           Case{"openai_chat",
                {{"choices",
                  {{{"message", {{"content", ""}, {"reasoning_content", "{\"r\":1}"}}}}}}},
                "{\"r\":1}"},
           Case{"openai_chat",
                {{"choices",
                  {{{"message",
                     {{"content", nullptr},
                      {"tool_calls", {{{"function", {{"arguments", "{\"t\":1}"}}}}}}}}}}}},
                "{\"t\":1}"},
           Case{"openai_chat", {{"choices", {{{"message", {{"content", object}}}}}}}, object},
           Case{"openai_chat",
                {{"choices", {{{"message", {{"content", {{{"text", "a"}}, "b", 3}}}}}}}},
                "a\nb\n3"},
           Case{"openai_chat", {{"choices", Json::array()}}, ""},
           Case{"openai_responses",
                {{"output_text", "direct"}, {"output", Json::array()}},
                "direct"},
           Case{"openai_responses",
                {{"output",
                  {{{"content",
                     {{{"type", "output_text"}, {"text", "x"}},
                      {{"type", "reasoning"}, {"text", "hidden"}},
                      {{"type", "text"}, {"text", {{"value", "y"}}}}}}}}}},
                "x\ny"},
           Case{"openai_completions", {{"choices", {{{"text", "c"}}, {{"text", "d"}}}}}, "c"},
           Case{"anthropic_messages",
                {{"content",
                  {{{"type", "thinking"}, {"text", "no"}},
                   {{"type", "text"}, {"text", "p"}},
                   {{"type", "text"}, {"text", "q"}}}}},
                "p\nq"},
           Case{
               "google_generate_content",
               {{"candidates", {{{"content", {{"parts", {{{"text", "g1"}}, {{"text", "g2"}}}}}}}}}},
               "g1\ng2"},
           Case{"google_generate_content", {{"candidates", Json::array()}}, ""},
       }) {
    // The comparison is between JSON values, so content that is already an object must come back
    // as that object and not as its text.
    EXPECT_EQ(answer_of(c.protocol, c.reply), c.answer) << c.protocol << " " << c.reply.dump();
  }
}

// The host is what an address check depends on: it comes back in lower case, without user data,
// port or the brackets of an IPv6 address. "localhost.example" stays a different host from
// "localhost".
TEST(ProviderSettings, UrlPartsForTheAddressCheck) {
  UrlParts a = parse_url("http://user:pw@LocalHost:8080/v1?x=1#f");
  EXPECT_TRUE(a.valid);
  EXPECT_TRUE(a.has_userinfo);
  EXPECT_EQ(a.host, "localhost");
  EXPECT_EQ(a.path, "/v1");
  // The query and the fragment stay together, with their leading marks.
  EXPECT_EQ(a.rest, "?x=1#f");
  EXPECT_EQ(parse_url("http://[::1]:9/p").host, "::1");
  EXPECT_EQ(parse_url("http://localhost.example/").host, "localhost.example");
  EXPECT_EQ(parse_url("https://").host, "");
  EXPECT_FALSE(parse_url("http://h:port/").valid);
  // Read as a slash, the backslash would make evil.example the host; read as part of the user
  // data, it would leave localhost. Such an address is refused as invalid.
  EXPECT_FALSE(parse_url("http://evil.example\\@localhost/").valid);
  EXPECT_FALSE(parse_url("no scheme").valid);
}

}  // namespace
}  // namespace qv::foundation
