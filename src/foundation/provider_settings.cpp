/*
 * Turns a provider's JSON settings into HTTP requests for five AI protocols and reads the answer
 * out of each protocol's reply. provider_for_role merges the settings; from the result,
 * candidate_protocols orders the protocols to try, build_protocol_request makes URL, headers and
 * body for one of them, and answer_of unpacks its reply. remember_protocol closes the loop: what
 * it stores heads the next candidate list for the same URL and model. That cache, one map behind
 * one mutex, is the only state here that changes between calls. JSON is read through lookups that
 * yield null instead of failing, so an odd reply shape ends as empty text, not an exception.
 */
#include "foundation/provider_settings.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>

#include "foundation/errors.h"
#include "foundation/text.h"
#include "foundation/values.h"

namespace qv::foundation {
namespace {

// This and kGeminiHost are searched for inside a lower-cased base URL, so they must stay
// lower-case.
constexpr std::string_view kAnthropicDomain = "api.anthropic.com";
constexpr std::string_view kGeminiHost = "generativelanguage.googleapis.com";
// The leading dot makes the suffix match whole labels: "x.openai.azure.com" matches,
// "xopenai.azure.com" does not.
constexpr std::string_view kAzureHostSuffix = ".openai.azure.com";

// A path of "/" becomes empty, so a suffix such as "/responses" can be appended without a double
// slash.
std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// A value as text; null (missing) is empty.
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return to_text(value);
}

// Missing keys and non-objects yield a shared static null, which lets lookups be chained without
// checks. The result refers into object, so object must outlive it; do not pass a temporary.
const Json& member(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

const Json& first_item(const Json& list) {
  static const Json null_value;
  // An empty list is treated like a missing one, because front() on an empty array is undefined.
  if (!list.is_array() || list.empty()) return null_value;
  return list.front();
}

// The format cache: (base URL, model, "auto") -> the protocol that last answered.
using CacheKey = std::tuple<std::string, std::string, std::string>;
// The function-local static is built on first use, so callers do not depend on the order in which
// globals are initialised.
std::mutex& format_cache_lock() {
  static std::mutex lock;
  return lock;
}
// Hold format_cache_lock() for every access, including while reading through an iterator.
std::map<CacheKey, std::string>& format_cache() {
  static std::map<CacheKey, std::string> cache;
  return cache;
}

CacheKey cache_key(const Json& provider) {
  return {ascii_lower(strip_trailing_slashes(normalize_base_url(member(provider, "base_url")))),
          to_lower(normalize_provider_value(member(provider, "model"))), "auto"};
}

// "/models/<one segment>" at the end of a path: where it starts, or npos.
std::size_t models_segment(std::string_view path) {
  // For "/v1beta/models/abc" this gives 7, the start of "/models/". A further slash, as in
  // "/models/a/b", or nothing after "/models/" counts as no model segment.
  std::size_t at = path.rfind("/models/");
  if (at == std::string_view::npos) return at;
  std::string_view segment = path.substr(at + 8);
  if (segment.empty() || segment.find('/') != std::string_view::npos) return std::string_view::npos;
  return at;
}

// Cuts one known endpoint (and a Gemini model segment) off the end of a path.
std::string cut_known_endpoint(std::string path) {
  // Order matters: "/chat/completions" must be tried before "/completions", or
  // "/v1/chat/completions" would be cut to "/v1/chat". The first match returns, so just one
  // endpoint is removed.
  for (std::string_view known : {"/chat/completions", "/responses", "/completions", "/messages"}) {
    if (path.ends_with(known)) return path.substr(0, path.size() - known.size());
  }
  // 16 is the length of ":generateContent". It goes first so that the model segment before it is
  // then cut as well: "/v1beta/models/abc:generateContent" ends as "/v1beta".
  if (path.ends_with(":generateContent")) path.resize(path.size() - 16);
  std::size_t models = models_segment(path);
  if (models != std::string::npos) path.resize(models);
  return path;
}

// Uses the authority as written, so port and user info survive, and puts the query and fragment
// back behind the new path.
std::string join_url(const UrlParts& parts, std::string_view path) {
  return parts.scheme + "://" + parts.authority + std::string(path) + parts.rest;
}

// A model already named in the URL wins over the model argument: a full endpoint is kept, and a
// path ending in "/models/abc" just gains the method name. Otherwise "/v1beta" with model "abc"
// becomes "/v1beta/models/abc:generateContent".
std::string gemini_endpoint(std::string_view base_url, std::string_view model) {
  UrlParts parts = parse_url(base_url);
  std::string path = strip_trailing_slashes(parts.path);
  if (path.ends_with(":generateContent")) return join_url(parts, path);
  if (models_segment(path) != std::string::npos) return join_url(parts, path + ":generateContent");
  path = cut_known_endpoint(path);
  return join_url(parts, path + "/models/" + url_encode(model, false) + ":generateContent");
}

std::string anthropic_endpoint(std::string_view base_url) {
  UrlParts parts = parse_url(base_url);
  std::string path = cut_known_endpoint(strip_trailing_slashes(parts.path));
  // Avoids a doubled version: "/v1" and "/v1/messages" both end as "/v1/messages", and so does an
  // empty path.
  return join_url(parts, path + (path.ends_with("/v1") ? "/messages" : "/v1/messages"));
}

int token_limit(const Json& provider) {
  const Json& value = member(provider, "max_tokens");
  // Missing, null and blank all mean "not set". Any other value that is not a whole number throws,
  // so a bad setting stops the request from being built.
  if (value.is_null() || (value.is_string() && trim(value.get<std::string>()).empty())) {
    return 4096;
  }
  std::optional<long long> whole = read_whole(value);
  if (!whole) throw ValueError("max_tokens must be a whole number");
  // Clamping happens in long long, before the narrowing cast, so a huge value cannot overflow int:
  // 5 gives 16 and 100000 gives 32768.
  return static_cast<int>(std::clamp<long long>(*whole, 16, 32768));
}

// Azure hosts take the key in their own header instead of a bearer token. The comparison is
// case-sensitive and relies on parse_url having lower-cased the host.
HttpHeaders usual_headers(const UrlParts& base, const std::string& key) {
  if (base.host.ends_with(kAzureHostSuffix)) {
    return {{"api-key", key}, {"Content-Type", "application/json"}};
  }
  return {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
}

std::string joined_lines(const std::vector<std::string>& parts) { return join(parts, "\n"); }

// Takes the first choice and tries content, then reasoning_content, then the arguments of the
// first tool call. An empty content therefore does not hide an answer placed elsewhere.
Json chat_answer(const Json& reply) {
  const Json& message = member(first_item(member(reply, "choices")), "message");
  Json value;
  if (truthy(member(message, "content"))) {
    value = member(message, "content");
  } else if (truthy(member(message, "reasoning_content"))) {
    value = member(message, "reasoning_content");
  } else if (message.is_object() && message.contains("tool_calls")) {
    value = member(member(first_item(member(message, "tool_calls")), "function"), "arguments");
  }
  // An answer that is already a JSON object is passed on unchanged; everything else becomes text,
  // with the parts of an array joined by newlines.
  if (value.is_object()) return value;
  if (value.is_array()) {
    std::vector<std::string> parts;
    for (const Json& item : value) {
      parts.push_back(item.is_object() ? text_of(member(item, "text")) : text_of(item));
    }
    return joined_lines(parts);
  }
  return text_of(value);
}

// A filled top-level output_text wins. Otherwise the text pieces of all output items are collected
// in order, and items without a content array are skipped.
Json responses_answer(const Json& reply) {
  const Json& output_text = member(reply, "output_text");
  if (truthy(output_text)) return text_of(output_text);
  std::vector<std::string> parts;
  const Json& output = member(reply, "output");
  if (!output.is_array()) return std::string();
  for (const Json& item : output) {
    const Json& content = member(item, "content");
    if (!content.is_array()) continue;
    for (const Json& piece : content) {
      std::string type = text_of(member(piece, "type"));
      if (!piece.is_object() || (type != "text" && type != "output_text")) continue;
      const Json& text = member(piece, "text");
      // The text of a piece may be a plain string or an object that holds it under "value".
      parts.push_back(text.is_object() ? text_of(member(text, "value")) : text_of(text));
    }
  }
  return joined_lines(parts);
}

// Keeps only blocks of type "text", so other kinds of block do not mix into the answer.
Json anthropic_answer(const Json& reply) {
  std::vector<std::string> parts;
  const Json& content = member(reply, "content");
  if (!content.is_array()) return std::string();
  for (const Json& item : content) {
    if (item.is_object() && text_of(member(item, "type")) == "text") {
      parts.push_back(text_of(member(item, "text")));
    }
  }
  return joined_lines(parts);
}

Json gemini_answer(const Json& reply) {
  std::vector<std::string> parts;
  const Json& list = member(member(first_item(member(reply, "candidates")), "content"), "parts");
  if (!list.is_array()) return std::string();
  for (const Json& part : list) {
    // Only the first candidate is read. A part without text still adds an empty string, which
    // shows up as a blank line between its neighbours.
    if (part.is_object()) parts.push_back(text_of(member(part, "text")));
  }
  return joined_lines(parts);
}

}  // namespace

const std::vector<ApiFormat>& api_formats() {
  // These keys are the strings build_protocol_request and answer_of compare against. A new key
  // needs a branch in both, since an unknown one is handled there as chat completions. "auto" is a
  // setting, not a protocol to send.
  static const std::vector<ApiFormat> formats = {
      {"auto", "自动识别（推荐）"},
      {"openai_chat", "OpenAI Chat Completions"},
      {"openai_responses", "OpenAI Responses"},
      {"openai_completions", "OpenAI Text Completions"},
      {"anthropic_messages", "Anthropic Messages"},
      {"google_generate_content", "Google Gemini GenerateContent"},
  };
  return formats;
}

std::string api_format_label(std::string_view key) {
  for (const ApiFormat& f : api_formats()) {
    if (f.key == key) return std::string(f.label);
  }
  // An unknown key is returned as its own label.
  return std::string(key);
}

// Cleans up pasted settings. The byte order mark and zero-width spaces are removed first, wherever
// they occur, because they could otherwise shield blanks or quotes at the ends from the steps
// below.
std::string normalize_provider_value(const Json& value) {
  std::string text = text_of(value);
  text = replace_all(text, "\xEF\xBB\xBF", "");
  text = replace_all(text, "\xE2\x80\x8B", "");
  text = trim(text);
  // Strips one pair of matching quotes, not nested ones. The size test keeps a lone quote, which
  // is front and back at once, from counting as a pair.
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
      text.back() == text.front()) {
    text = trim(std::string_view(text).substr(1, text.size() - 2));
  }
  return text;
}

std::string normalize_base_url(const Json& value) {
  std::string text = strip_trailing_slashes(normalize_provider_value(value));
  if (!text.empty() && text.find("://") == std::string::npos) text = "https://" + text;
  return text;
}

// Works on a copy, so settings stay untouched. A role table inside "provider" takes precedence
// over one at the top level; the two are not merged.
Json provider_for_role(const Json& settings, std::optional<std::string_view> role) {
  const Json& common = member(settings, "provider");
  Json result = common.is_object() ? common : Json::object();
  Json table = Json::object();
  if (member(common, "advanced").is_object()) {
    table = member(common, "advanced");
  } else if (member(settings, "advanced").is_object()) {
    table = member(settings, "advanced");
  }
  if (role) {
    const Json& entry = member(table, ascii_lower(*role));
    bool complete = entry.is_object();
    // A role entry counts only if all three fields are filled. With base_url and model but no
    // api_key the whole entry is ignored, so the common key is never paired with the role's URL.
    for (std::string_view key : {"base_url", "model", "api_key"}) {
      complete = complete && !normalize_provider_value(member(entry, key)).empty();
    }
    if (complete) {
      // Fields the entry lacks, such as max_tokens, keep their common value.
      for (const auto& [key, value] : entry.items()) result[key] = value;
    }
  }
  result.erase("advanced");
  return result;
}

// Accepts a display label, an alias or a key, in any case: "Chat" gives "openai_chat". Anything
// unknown gives "auto", so a misspelt format leads to detection, not an error.
std::string api_format_key(const Json& value) {
  std::string text = value.is_null() ? std::string("auto") : trim(text_of(value));
  std::string lower = to_lower(text);
  for (const ApiFormat& f : api_formats()) {
    if (to_lower(f.label) == lower) return std::string(f.key);
  }
  static const std::map<std::string, std::string, std::less<>> aliases = {
      {"chat", "openai_chat"},
      {"chat_completions", "openai_chat"},
      {"responses", "openai_responses"},
      {"response", "openai_responses"},
      {"completions", "openai_completions"},
      {"completion", "openai_completions"},
      {"anthropic", "anthropic_messages"},
      {"messages", "anthropic_messages"},
      {"gemini", "google_generate_content"},
      {"google", "google_generate_content"},
  };
  if (auto it = aliases.find(lower); it != aliases.end()) lower = it->second;
  for (const ApiFormat& f : api_formats()) {
    if (f.key == lower) return lower;
  }
  return "auto";
}

ProtocolCandidates candidate_protocols(const Json& provider) {
  std::string configured = api_format_key(member(provider, "api_format"));
  // An explicit format is the sole candidate, with neither detection nor cache; the true flag
  // tells the caller so.
  if (configured != "auto") return {{configured}, true};

  std::string base =
      ascii_lower(strip_trailing_slashes(normalize_base_url(member(provider, "base_url"))));
  // base is already lower-cased, which is why the path test below looks for ":generatecontent".
  std::string path = strip_trailing_slashes(parse_url(base).path);
  std::string name = to_lower(normalize_provider_value(member(provider, "name")));
  std::string model = to_lower(normalize_provider_value(member(provider, "model")));
  // The first matching rule decides, and name and host come before the OpenAI path endings: a
  // provider named "claude" is tried as Anthropic even if its URL ends in "/responses".
  std::string preferred = "openai_chat";
  if (contains(name, "claude") || contains(name, "anthropic") || contains(base, kAnthropicDomain) ||
      path.ends_with("/messages")) {
    preferred = "anthropic_messages";
  } else if (contains(name, "gemini") || contains(base, kGeminiHost) ||
             model.starts_with("gemini-") || path.ends_with(":generatecontent")) {
    preferred = "google_generate_content";
  } else if (path.ends_with("/responses")) {
    preferred = "openai_responses";
  } else if (path.ends_with("/completions") && !path.ends_with("/chat/completions")) {
    // "/chat/completions" also ends in "/completions"; the extra test leaves it to the openai_chat
    // default.
    preferred = "openai_completions";
  }

  std::vector<std::string> list;
  {
    // The lock lasts until the cached name has been copied into list, since remember_protocol may
    // overwrite that string from another thread.
    std::lock_guard<std::mutex> lock(format_cache_lock());
    auto it = format_cache().find(cache_key(provider));
    if (it != format_cache().end()) list.push_back(it->second);
  }
  // The cached protocol comes first, then the guess, then the OpenAI family, without repeats. With
  // "openai_responses" cached and "openai_chat" guessed, the order is responses, chat,
  // completions.
  for (std::string_view p :
       {std::string_view(preferred), std::string_view("openai_chat"),
        std::string_view("openai_responses"), std::string_view("openai_completions")}) {
    if (std::find(list.begin(), list.end(), p) == list.end()) list.emplace_back(p);
  }
  return {list, false};
}

void remember_protocol(const Json& provider, std::string_view protocol) {
  // With an explicit format candidate_protocols never looks at the cache, so there is nothing to
  // store.
  if (api_format_key(member(provider, "api_format")) != "auto") return;
  CacheKey key = cache_key(provider);
  std::lock_guard<std::mutex> lock(format_cache_lock());
  format_cache()[key] = std::string(protocol);
}

UrlParts parse_url(std::string_view url) {
  UrlParts parts;
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return parts;
  parts.scheme = ascii_lower(url.substr(0, sep));
  std::string_view after = url.substr(sep + 3);
  std::size_t end = after.find_first_of("/?#");
  parts.authority = std::string(after.substr(0, end));
  std::string_view tail = end == std::string_view::npos ? std::string_view() : after.substr(end);
  std::size_t rest = tail.find_first_of("?#");
  parts.path = std::string(tail.substr(0, rest));
  parts.rest = rest == std::string_view::npos ? std::string() : std::string(tail.substr(rest));

  std::string_view hostport = parts.authority;
  // Splits at the last "@", so one inside the user info does not become part of the host.
  std::size_t at = hostport.rfind('@');
  if (at != std::string_view::npos) {
    parts.has_userinfo = true;
    parts.userinfo = std::string(hostport.substr(0, at));
    hostport = hostport.substr(at + 1);
  }
  std::string_view port;
  if (!hostport.empty() && hostport.front() == '[') {
    // An IPv6 literal has colons of its own, so the port is looked for only after the bracket:
    // "[::1]:80" gives host "::1" and port "80".
    std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return parts;
    parts.host = std::string(hostport.substr(1, close - 1));
    std::string_view after_host = hostport.substr(close + 1);
    if (!after_host.empty() && after_host.front() != ':') return parts;
    if (!after_host.empty()) port = after_host.substr(1);
  } else {
    std::size_t colon = hostport.find(':');
    parts.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) port = hostport.substr(colon + 1);
  }
  parts.host = ascii_lower(parts.host);
  // The port must be all digits; an empty one passes. A second colon outside brackets fails here,
  // because it ends up in the port text.
  for (char c : port) {
    if (c < '0' || c > '9') return parts;
  }
  // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and be
  // refused as control characters.
  for (char c : parts.authority) {
    // Characters that parsers disagree on never pass.
    if (static_cast<unsigned char>(c) <= ' ' || c == '\\' || c == '"' || c == '<' || c == '>' ||
        c == '^' || c == '`' || c == '{' || c == '|' || c == '}') {
      return parts;
    }
  }
  parts.valid = true;
  return parts;
}

// Because a known endpoint is cut first, a pasted full URL serves other protocols too:
// "/v1/chat/completions?x=1" with "/responses" becomes "/v1/responses?x=1".
std::string build_endpoint(std::string_view base_url, std::string_view suffix) {
  UrlParts parts = parse_url(base_url);
  std::string path = cut_known_endpoint(strip_trailing_slashes(parts.path));
  return join_url(parts, path + std::string(suffix));
}

std::string user_text_of(const Json& content) { return to_json_text(content, kPythonJson); }

// Each branch pairs a URL, a body and the header that carries the key, and the output limit has a
// different field name in several of them. An unrecognised protocol is built as chat completions.
// Throws ValueError through token_limit.
ProtocolRequest build_protocol_request(std::string_view protocol, const Json& provider,
                                       std::string_view prompt, std::string_view user_text) {
  std::string base = strip_trailing_slashes(normalize_base_url(member(provider, "base_url")));
  std::string model = normalize_provider_value(member(provider, "model"));
  std::string key = normalize_provider_value(member(provider, "api_key"));
  int limit = token_limit(provider);
  // Parsed only so that usual_headers can choose the key header by host.
  UrlParts base_parts = parse_url(base);

  ProtocolRequest request;
  Json& body = request.body;
  body = Json::object();
  if (protocol == "anthropic_messages") {
    request.url = anthropic_endpoint(base);
    body["model"] = model;
    body["max_tokens"] = limit;
    body["temperature"] = 0;
    body["system"] = prompt;
    body["messages"] = Json::array({{{"role", "user"}, {"content", user_text}}});
    request.headers = {{"x-api-key", key},
                       {"anthropic-version", "2023-06-01"},
                       {"content-type", "application/json"}};
  } else if (protocol == "openai_responses") {
    request.url = build_endpoint(base, "/responses");
    body["model"] = model;
    body["instructions"] = prompt;
    body["input"] = user_text;
    body["max_output_tokens"] = limit;
    request.headers = usual_headers(base_parts, key);
  } else if (protocol == "openai_completions") {
    request.url = build_endpoint(base, "/completions");
    body["model"] = model;
    // This protocol has no roles, so instructions, user text and a closing request for nothing but
    // a JSON object go into one prompt.
    std::string text(prompt);
    text += "\n\n用户输入：\n";
    text += user_text;
    text += "\n\n只返回JSON对象：";
    body["prompt"] = std::move(text);
    body["temperature"] = 0;
    body["max_tokens"] = limit;
    request.headers = usual_headers(base_parts, key);
  } else if (protocol == "google_generate_content") {
    // The model travels in the URL here, not in the body.
    request.url = gemini_endpoint(base, model);
    body["systemInstruction"] = {{"parts", Json::array({{{"text", prompt}}})}};
    body["contents"] =
        Json::array({{{"role", "user"}, {"parts", Json::array({{{"text", user_text}}})}}});
    body["generationConfig"] = {
        {"temperature", 0}, {"maxOutputTokens", limit}, {"responseMimeType", "application/json"}};
    request.headers = {{"x-goog-api-key", key}, {"Content-Type", "application/json"}};
  } else {
    request.url = build_endpoint(base, "/chat/completions");
    body["model"] = model;
    body["temperature"] = 0;
    body["messages"] = Json::array(
        {{{"role", "system"}, {"content", prompt}}, {{"role", "user"}, {"content", user_text}}});
    body["response_format"] = {{"type", "json_object"}};
    request.headers = usual_headers(base_parts, key);
  }
  return request;
}

// protocol must be the one the request was built with, as each reply shape differs. The result is
// a string, except that chat completions may give a ready JSON object; text that was not found
// comes back as an empty string.
Json answer_of(std::string_view protocol, const Json& reply) {
  if (protocol == "anthropic_messages") return anthropic_answer(reply);
  if (protocol == "openai_responses") return responses_answer(reply);
  if (protocol == "openai_completions") {
    return text_of(member(first_item(member(reply, "choices")), "text"));
  }
  if (protocol == "google_generate_content") return gemini_answer(reply);
  return chat_answer(reply);
}

}  // namespace qv::foundation
