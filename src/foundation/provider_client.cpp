/*
 * Sends a question to a text model and returns the JSON object found in its answer. request_json()
 * checks the settings, asks the breaker whether calls may go, then walks through protocols, chat
 * variants and attempts. Call sends each request and sorts what comes back into an Attempt, whose
 * outcome decides between a retry, the next variant, the next protocol and giving up. The
 * breaker's failure table is shared by the whole process, guarded by one mutex and keyed by
 * address and model.
 */
#include "foundation/provider_client.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "foundation/errors.h"
#include "foundation/provider_settings.h"
#include "foundation/redaction.h"
#include "foundation/stop_token.h"
#include "foundation/text.h"
#include "foundation/values.h"

namespace qv::foundation {
namespace {

constexpr std::string_view kConfigIncomplete =
    "[AI配置错误] AI供应商、模型、API地址或API Key尚未完整配置";
constexpr std::string_view kInvalidAddress = "[AI配置错误] AI API地址必须是有效的HTTP或HTTPS地址";
constexpr std::string_view kAddressCredentials =
    "[AI配置错误] AI API地址不能内嵌用户名、密码或密钥";
constexpr std::string_view kHttpsRequired =
    "[AI配置错误] 公网AI API必须使用HTTPS，避免API Key和交易分析明文传输";
constexpr std::string_view kModelKind =
    "[AI模型类型错误] "
    "当前模型属于图片、Embedding、语音或审核模型；Quorvantis只接受能够生成文本的语言模型";
constexpr std::string_view kMaxTokensInvalid = "[AI配置错误] max_tokens必须是有效整数";
constexpr std::string_view kTooLarge =
    "[AI响应过大] AI服务返回内容超过8MB，已停止读取以保护程序稳定性";
constexpr std::string_view kEmptyBody =
    "[AI空响应] "
    "AI服务返回了空内容；可能是Gemini服务暂时掉线、代理中断或上游限流，程序将重试，不会执行交易";
constexpr std::string_view kNotObject = "[AI响应格式错误] AI服务返回的顶层内容不是JSON对象";
constexpr std::string_view kEmptyText =
    "[AI空响应] "
    "AI服务未返回文本内容；可能是Gemini候选结果为空、代理中断或上游限流，程序将重试，不会执行交易";
constexpr std::string_view kNoObject =
    "[AI响应格式错误] "
    "AI返回内容不是有效JSON对象；当前模型可能不是文本生成模型，或服务商没有按要求返回文本JSON";

// ---- The failure table ----

struct FailureEntry {
  // Failures since the last success; clear_failures() drops the whole entry.
  int count = 0;
  double next_call = 0.0;  // monotonic seconds
};

std::mutex& failure_lock() {
  static std::mutex lock;
  return lock;
}
std::map<std::string, FailureEntry>& failure_table() {
  static std::map<std::string, FailureEntry> table;
  return table;
}

// The first failure brings no pause, the second 10 seconds, the third 20, and the fourth and later
// ones 40. The time runs from `now`, which must come from the same monotonic clock that
// breaker_remaining() is given.
void record_failure(const std::string& key, double now) {
  std::lock_guard<std::mutex> lock(failure_lock());
  FailureEntry& entry = failure_table()[key];
  entry.count += 1;
  double pause = entry.count == 1 ? 0.0 : 5.0 * std::pow(2.0, std::min(entry.count - 1, 3));
  entry.next_call = now + std::min(pause, 60.0);
}

void clear_failures(const std::string& key) {
  std::lock_guard<std::mutex> lock(failure_lock());
  failure_table().erase(key);
}

// Seconds the breaker still holds the key closed; 0 when calls may go.
double breaker_remaining(const std::string& key, double now) {
  std::lock_guard<std::mutex> lock(failure_lock());
  auto it = failure_table().find(key);
  if (it == failure_table().end() || it->second.next_call <= now) return 0.0;
  return it->second.next_call - now;
}

// ---- Checks ----

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

void check_base_url(const Json& raw_base_url) {
  // The value before trailing slashes are cut, so "https://" keeps its empty host.
  std::string raw = normalize_provider_value(raw_base_url);
  // An address without a scheme is judged as https, so "api.example.com/v1" passes.
  if (raw.find("://") == std::string::npos) raw = "https://" + raw;
  UrlParts url = parse_url(raw);
  if (!url.valid || (url.scheme != "http" && url.scheme != "https") || url.host.empty() ||
      url.authority.ends_with(":")) {
    throw ProviderError(std::string(kInvalidAddress));
  }
  if (url.has_userinfo) throw ProviderError(std::string(kAddressCredentials));
  if (url.scheme == "http" && url.host != "localhost" && url.host != "::1" &&
      url.host != "127.0.0.1") {
    throw ProviderError(std::string(kHttpsRequired));
  }
}

// Matches parts of the name in any case, so "Vendor/TTS-1" is refused for its "tts-".
void check_model(std::string_view model) {
  std::string lower = to_lower(model);
  if (contains_any(lower, {"embedding", "text-embedding", "dall-e", "gpt-image", "image-generation",
                           "whisper", "tts-", "moderation"})) {
    throw ProviderError(std::string(kModelKind));
  }
}

// ---- Error texts ----

std::string http_reason(int status) {
  switch (status) {
    case 400:
      return "请求参数、模型类型、上下文长度或接口协议不兼容";
    case 401:
      return "API Key无效";
    case 402:
      return "账户余额或额度不足";
    case 403:
      return "API Key没有模型权限";
    case 404:
      return "API地址、接口路径或模型不存在";
    case 413:
      return "请求上下文过长";
    case 415:
      return "接口不接受当前请求格式";
    case 422:
      return "请求格式不兼容";
    case 429:
      return "调用过于频繁或额度受限";
    default:
      return status >= 500 ? "上游服务暂时异常" : "服务商拒绝请求";
  }
}

// Tells whether a failure may come from something between us and the provider, which makes a
// direct attempt worthwhile. `lower_details` must be in lower case already, since the signs are.
bool looks_like_proxy(int status, const HttpHeaders& headers, std::string_view lower_details) {
  if (status == 407 || status == 502 || status == 503 || status == 504) return true;
  // Headers are joined as "name:value", which is why the sign "via:" can match a header's name.
  std::string header_text;
  for (const auto& [name, value] : headers) {
    if (!header_text.empty()) header_text += ' ';
    header_text += name + ":" + value;
  }
  header_text = to_lower(header_text);
  for (std::string_view sign :
       {"proxy-authenticate", "proxy-agent", "via:", "x-cache", "squid", "connect tunnel",
        "proxy error", "upstream connect error", "bad gateway", "gateway timeout"}) {
    if (contains(header_text, sign) || contains(lower_details, sign)) return true;
  }
  return false;
}

// True when the address seems not to speak this protocol, so that another one is worth trying.
bool protocol_mismatch(int status, std::string_view lower_details) {
  // A 404 about the model is a real answer: "model x does not exist" gives false here, while a
  // bare "page not found" goes on to count as a mismatch.
  if (status == 404 &&
      (contains(lower_details, "model_not_found") || contains(lower_details, "no such model") ||
       (contains(lower_details, "model") &&
        (contains(lower_details, "not found") || contains(lower_details, "does not exist"))))) {
    return false;
  }
  if (status == 404 || status == 405 || status == 415) return true;
  // A 400 or 422 has many causes, so it counts only when the text names the endpoint or the
  // message format.
  if (status != 400 && status != 422) return false;
  return contains_any(
      lower_details,
      {"not a chat model", "not supported in the v1/chat/completions", "use /v1/completions",
       "use the responses api", "unsupported endpoint", "unknown endpoint", "method not allowed",
       "messages is required", "unknown parameter: 'messages'", "unknown parameter \"messages\""});
}

// Turns a transport failure into a message with advice. Each branch accepts either the exception's
// kind or telltale words in its text, and the first match wins, so the order matters: "tls
// handshake timeout" is reported as a TLS error, not as a timeout.
std::string network_error(const Error& error, std::string_view key) {
  std::string cause = redact(error.what(), key);
  std::string lower = to_lower(cause);
  // An error of another type has no kind and is sorted by its words alone.
  const auto* connection = dynamic_cast<const ConnectionError*>(&error);
  auto kind = connection ? connection->kind() : ConnectionError::Kind::Other;
  using Kind = ConnectionError::Kind;
  std::string_view category, guidance;
  if (kind == Kind::Dns || contains_any(lower, {"getaddrinfo", "name or service not known",
                                                "nodename nor servname", "dns"})) {
    category = "AI DNS解析错误";
    guidance = "请检查DNS、代理的DNS接管或API域名；可用浏览器访问该服务商官网确认网络出口";
  } else if (kind == Kind::Tls ||
             contains_any(lower, {"certificate", "ssl", "tls", "wrong version number"})) {
    category = "AI TLS证书错误";
    guidance = "请检查系统时间、代理的HTTPS解密/证书、企业安全软件或API地址是否为HTTPS";
  } else if (kind == Kind::Refused || contains(lower, "connection refused")) {
    category = "AI连接被拒绝";
    guidance = "目标地址或本地代理端口拒绝连接；请检查中转站地址、端口及代理是否正在运行";
  } else if (kind == Kind::Timeout || contains_any(lower, {"timed out", "timeout"})) {
    category = "AI网络超时";
    guidance = "请检查系统代理/TUN、网络质量、中转站稳定性及服务商响应速度";
  } else {
    category = "AI网络连接错误";
    guidance = "请检查系统代理、DNS、TLS证书、API地址和中转站是否可从当前网络访问";
  }
  return fmt::format("[{}] {}；{}", category, cause, guidance);
}

// ---- Extracting the answer object ----

// trim() for long model texts. The shared helper walks the whole text to find
// its right end, so ASCII white space is cut here first and the helper runs only
// when what is left could still end in other white space.
std::string trim_long(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || (text.back() >= '\t' && text.back() <= '\r'))) {
    text.remove_suffix(1);
  }
  std::string left = trim_left(text);
  if (!left.empty()) {
    // A visible ASCII character at the end proves that nothing is left to trim. A higher byte may
    // be the tail of a wide space such as U+3000, which only the helper recognises.
    unsigned char last = static_cast<unsigned char>(left.back());
    if (last > 0x20 && last < 0x7F) return left;
  }
  return trim_right(left);
}

// Takes a trimmed text; the result is trimmed too.
std::string strip_code_fence(std::string text) {
  // The two fences are cut independently, so an answer that broke off before its closing fence
  // still loses the opening one. A tag other than "json" stays in the text, and the search for the
  // first brace in extract_json_object() passes over it.
  if (text.starts_with("```")) {
    std::size_t at = 3;
    if (ascii_lower(std::string_view(text).substr(at, 4)) == "json") at += 4;
    text = trim_left(std::string_view(text).substr(at));
  }
  if (text.ends_with("```")) {
    text = trim_long(std::string_view(text).substr(0, text.size() - 3));
  }
  return text;
}

// End (one past the closing brace) of the JSON object starting at `start`, by
// brace matching outside strings; npos when it never closes.
std::size_t object_end(std::string_view text, std::size_t start) {
  // Braces and brackets share one counter, and a mismatched pair is left for the parser to reject.
  // Those inside strings do not count: for `{"a":"}"} tail` from 0 the result is 9, just past the
  // second closing brace.
  int depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (escaped) {
        // The character after a backslash is skipped whatever it is, so an escaped quote does not
        // end the string.
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

// Text that does not parse and JSON that is not an object both come back empty, so callers need a
// single check.
std::optional<Json> parse_object(std::string_view text) {
  try {
    Json value = parse_json(text);
    if (value.is_object()) return value;
  } catch (const Error&) {
  }
  return std::nullopt;
}

}  // namespace

// Tries the whole text first, then the span from the first '{' to its matching brace, which drops
// prose around the object. An array fails the first try, but `[{"a":1}]` still yields its first
// object by the second. Later braces are not tried when that span does not parse.
std::optional<Json> extract_json_object(std::string_view answer) {
  std::string text = strip_code_fence(trim_long(answer));
  if (!text.empty() && (text.front() == '{' || text.front() == '[')) {
    if (std::optional<Json> whole = parse_object(text)) return whole;
  }
  std::size_t start = text.find('{');
  if (start == std::string::npos) return std::nullopt;
  std::size_t end = object_end(text, start);
  if (end == std::string::npos) return std::nullopt;
  return parse_object(std::string_view(text).substr(start, end - start));
}

namespace {

// ---- One call ----

enum class Outcome { Success, Http, Network, Reply };

// What one request came to. `result` is filled only on Success and `error` only otherwise;
// `status`, `proxy_sign` and `mismatch` carry meaning only for Http.
struct Attempt {
  Outcome outcome = Outcome::Reply;
  Json result;
  std::string error;
  int status = 0;
  bool proxy_sign = false;
  bool mismatch = false;
};

// Made on first use and kept for the life of the process; it serves calls whose environment brings
// no client of its own.
HttpClient& shared_http_client() {
  static std::shared_ptr<HttpClient> client = make_http_client();
  return *client;
}

// Holds references to the client and the clock, so both must outlive it. The constructor
// dereferences env.clock, which request_json() therefore tests beforehand.
class Call {
 public:
  Call(Json provider, std::string key, double timeout, const ProviderEnv& env)
      : provider_(std::move(provider)),
        key_(std::move(key)),
        timeout_(timeout),
        http_(env.http ? *env.http : shared_http_client()),
        clock_(*env.clock) {}

  Clock& clock() { return clock_; }

  // Client errors and statuses outside 200 to 299 become an Attempt instead of an exception. The
  // stop check stands outside the try block, so a stop leaves this method as an exception and is
  // not mistaken for a network failure.
  Attempt send(const ProtocolRequest& protocol_request, std::string_view protocol, bool direct) {
    // A stopping engine asks nothing more; the breaker never hears of it.
    throw_if_stop_requested();
    HttpRequest request;
    request.method = "POST";
    request.url = protocol_request.url;
    request.headers = protocol_request.headers;
    request.headers.emplace_back("User-Agent", std::string(kUserAgent));
    request.body = to_json_text(protocol_request.body, ascii_escaped(kPythonJson));
    request.connect_timeout_seconds = timeout_;
    request.read_timeout_seconds = timeout_;
    // The one extra byte lets read_reply() tell a body of exactly the limit, which is accepted,
    // from a longer one.
    request.max_body_bytes = kMaxResponseBytes + 1;
    request.direct = direct;
    request.cut_short_on_stop = true;  // a question changes nothing at the provider

    HttpResponse response;
    try {
      response = http_.send(request);
    } catch (const ConnectionError& e) {
      // An oversized answer proves that the network works, so it is a Reply failure and sets off
      // neither the direct path nor the network waits.
      if (e.kind() == ConnectionError::Kind::TooLarge) return reply_failure(std::string(kTooLarge));
      return {Outcome::Network, {}, network_error(e, key_)};
    } catch (const Error& e) {
      return {Outcome::Network, {}, network_error(e, key_)};
    }
    if (response.status < 200 || response.status > 299) return http_failure(response, protocol);
    return read_reply(response.body, protocol);
  }

 private:
  static Attempt reply_failure(std::string error) { return {Outcome::Reply, {}, std::move(error)}; }

  // Reads at most the first 8192 bytes of the body. Repairing the UTF-8 comes after that cut
  // because the cut may split a character. The proxy and mismatch signs are then looked for in the
  // redacted, shortened text, in lower case.
  Attempt http_failure(const HttpResponse& response, std::string_view protocol) {
    std::string_view raw(response.body);
    // Redacted before the cut, so a key across the cut leaves no prefix behind.
    std::string details = redact_then_cut(
        redact(sanitize_utf8(raw.substr(0, std::min<std::size_t>(raw.size(), 8192))), key_), {key_},
        1000);
    std::string lower = to_lower(details);
    Attempt a;
    a.outcome = Outcome::Http;
    a.status = response.status;
    a.error = fmt::format("[AI HTTP错误] HTTP {}；协议={}；{}；服务返回：{}", response.status,
                          api_format_label(protocol), http_reason(response.status), details);
    a.proxy_sign = looks_like_proxy(response.status, response.headers, lower);
    a.mismatch = protocol_mismatch(response.status, lower);
    return a;
  }

  // The checks run from cheap to specific: size, blank body, encoding and JSON, top-level object,
  // then the protocol's own answer. Each failure becomes a Reply outcome with its own message.
  Attempt read_reply(const std::string& body, std::string_view protocol) {
    if (body.size() > kMaxResponseBytes) return reply_failure(std::string(kTooLarge));
    if (trim_left(body).empty()) return reply_failure(std::string(kEmptyBody));
    Json data;
    try {
      if (!is_valid_utf8(body)) throw JsonDecodeError("invalid UTF-8 in the reply");
      data = parse_json(body);
    } catch (const Error& e) {
      return reply_failure(
          fmt::format("[AI响应格式错误] AI服务返回的内容不是有效JSON：{}", redact(e.what(), key_)));
    }
    if (!data.is_object()) return reply_failure(std::string(kNotObject));
    Json answer = answer_of(protocol, data);
    // Some answers arrive as a finished object and need no search. Past this line the answer must
    // be a string, since get_ref throws on another type.
    if (answer.is_object()) return {Outcome::Success, std::move(answer), {}};
    const std::string& text = answer.get_ref<const std::string&>();
    if (trim_left(text).empty()) return reply_failure(std::string(kEmptyText));
    std::optional<Json> object = extract_json_object(text);
    if (!object) return reply_failure(std::string(kNoObject));
    return {Outcome::Success, std::move(*object), {}};
  }

  Json provider_;
  std::string key_;
  double timeout_;
  HttpClient& http_;
  Clock& clock_;
};

}  // namespace

std::string redact(std::string_view text, std::string_view api_key) {
  return redact_credentials(text, {std::string(api_key)});
}

std::string provider_key(const Json& provider) {
  const Json& base =
      provider.is_object() && provider.contains("base_url") ? provider["base_url"] : Json();
  const Json& model =
      provider.is_object() && provider.contains("model") ? provider["model"] : Json();
  std::string url = normalize_base_url(base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "|" + normalize_provider_value(model);
}

namespace {

// The provider's settings as a request sends them: key, model and address
// trimmed and checked.
Json checked_provider(const Json& provider_in) {
  Json provider = provider_in.is_object() ? provider_in : Json::object();
  const Json raw_base = provider.contains("base_url") ? provider["base_url"] : Json();
  std::string key = normalize_provider_value(provider.value("api_key", Json()));
  std::string model = normalize_provider_value(provider.value("model", Json()));
  std::string base = normalize_base_url(raw_base);
  // Tested before the address check, so a blank field is reported as incomplete settings and not
  // as a bad address.
  if (key.empty() || model.empty() || base.empty()) {
    throw ProviderError(std::string(kConfigIncomplete));
  }
  // Checks the address as it was entered, while the request uses the normalised one stored below.
  check_base_url(raw_base);
  check_model(model);
  provider["api_key"] = key;
  provider["model"] = model;
  provider["base_url"] = base;
  return provider;
}

// Refuses while the provider's breaker holds its retries back.
void refuse_while_paused(const std::string& breaker_key, Clock& clock) {
  // The refusal is not recorded as a failure, so asking during a pause does not lengthen it. The
  // message shows whole seconds rounded down, but at least 1: 9.7 reads as 9 and 0.4 as 1.
  const double remaining = breaker_remaining(breaker_key, clock.monotonic());
  if (remaining <= 0) return;
  // The small slack keeps a pause of exactly 20 s from reading as 19 after
  // floating-point subtraction.
  const long seconds = std::max(1L, static_cast<long>(std::floor(remaining + 1e-6)));
  throw ProviderError(fmt::format("[AI请求熔断] 上游连续失败，暂停重试{}秒，避免请求风暴", seconds));
}

}  // namespace

Json request_json(const Json& provider_in, std::string_view prompt, const Json& content,
                  double timeout, bool display_only, bool direct_connection,
                  const ProviderEnv& env) {
  const Json provider = checked_provider(provider_in);
  const std::string key = provider["api_key"].get<std::string>();
  if (env.clock == nullptr) throw ValueError("request_json needs a clock");
  Call call(provider, key, timeout, env);
  Clock& clock = call.clock();
  const std::string breaker_key = provider_key(provider);
  // Calls made only for display pass by the breaker altogether: they are not held back here, and
  // they neither add failures nor clear them below.
  if (!display_only) refuse_while_paused(breaker_key, clock);

  ProtocolCandidates candidates = candidate_protocols(provider);
  std::optional<long long> wanted = read_whole(provider.value("request_attempts", Json()));
  // Clamped before the cast, so a huge setting cannot overflow int: 0 becomes 1, 9 becomes 3, and
  // a missing value means 3.
  const int attempts = wanted ? static_cast<int>(std::clamp<long long>(*wanted, 1, 3)) : 3;
  const std::string user_text = user_text_of(content);

  // Always throws, so nothing after a call to it runs. One request_json() call adds at most one
  // failure to the breaker, however many attempts it made.
  auto fail = [&](const std::string& error) {
    if (!display_only) record_failure(breaker_key, clock.monotonic());
    throw ProviderError(redact(error, key));
  };
  // Remembers the protocol that worked and ends the provider's run of failures.
  auto succeed = [&](Json result, std::string_view protocol) {
    remember_protocol(provider, protocol);
    if (!display_only) clear_failures(breaker_key);
    return result;
  };

  // The direct path is tried at most once per call, across all protocols and variants; a call that
  // is direct from the start has no such fallback.
  bool direct_done = direct_connection;
  std::string last_error;
  // A later protocol that only says its address is unknown (a mismatch) does
  // not hide what an earlier one really answered.
  bool real_error = false;
  // If the first protocol answered with prose and the second with a bare 404, the prose error is
  // the one reported. When there are only mismatches, the latest is kept.
  auto keep_error = [&](const std::string& error, bool mismatch) {
    if (mismatch && real_error) return;
    last_error = error;
    real_error = real_error || !mismatch;
  };
  for (const std::string& protocol : candidates.protocols) {
    // The chat variants: structured, then without response_format, then also
    // without temperature.
    const int variants = protocol == "openai_chat" ? 3 : 1;
    // Leaving the attempt loop with this unset moves on to the next variant; with it set, the
    // remaining variants are skipped too.
    bool next_protocol = false;
    for (int variant = 0; variant < variants && !next_protocol; ++variant) {
      for (int attempt = 1; attempt <= attempts; ++attempt) {
        ProtocolRequest request;
        try {
          // Built anew for each attempt, so the fields erased below are missing only from this
          // request.
          request = build_protocol_request(protocol, provider, prompt, user_text);
        } catch (const ValueError&) {
          // Thrown directly and not through fail(), because a bad setting is no failure of the
          // provider and must not count towards a pause.
          throw ProviderError(std::string(kMaxTokensInvalid));
        }
        if (variant >= 1) request.body.erase("response_format");
        if (variant >= 2) request.body.erase("temperature");

        Attempt a = call.send(request, protocol, direct_connection);
        if (a.outcome == Outcome::Success) return succeed(std::move(a.result), protocol);
        // An unusable answer on the first attempt is asked for once more after a second; on a
        // later attempt it leads to the next variant or protocol. With a single attempt allowed,
        // the `continue` ends the loop, so the same request is not repeated.
        if (a.outcome == Outcome::Reply) {
          keep_error(a.error, false);
          if (attempt == 1) {
            clock.sleep(1.0);
            continue;
          }
          break;
        }

        std::string error = a.error;
        // A network error or a sign of a proxy suggests that the route is at fault, so the same
        // request goes out once around the proxy.
        bool take_direct = !direct_done && (a.outcome == Outcome::Network || a.proxy_sign);
        if (take_direct) {
          direct_done = true;
          Attempt d = call.send(request, protocol, true);
          if (d.outcome == Outcome::Success) return succeed(std::move(d.result), protocol);
          // The direct try only adds its text to the message. What happens next is still decided
          // by the outcome of the first send.
          error += "；直连备用路径也失败：" + d.error;
        }
        keep_error(error, a.mismatch);

        // With three attempts the waits are 1.5 and 3 seconds. After the last one the whole call
        // fails, without a turn for the other protocols.
        if (a.outcome == Outcome::Network) {
          if (attempt < attempts) {
            clock.sleep(1.5 * attempt);
            continue;
          }
          fail(error);
        }
        // A chat request refused with 400 or 422 may have met a server that does not know one of
        // the optional fields, so the next variant asks again with fewer of them. A mismatch is
        // excluded, since dropping fields would not change the address.
        bool chat_variant_left = protocol == "openai_chat" && variant < 2;
        if (chat_variant_left && (a.status == 400 || a.status == 415 || a.status == 422) &&
            !a.mismatch) {
          break;  // next variant
        }
        // Only a guessed protocol gives way to the next one. When the settings name the format, a
        // mismatch runs on to fail() below.
        if (a.mismatch && !candidates.explicit_format) {
          next_protocol = true;
          break;
        }
        // Rate limits and server errors may pass with time and are retried after a growing wait.
        // Others, such as 401, fail at once because the same request would meet the same answer.
        if ((a.status == 429 || (a.status >= 500 && a.status <= 599)) && attempt < attempts) {
          clock.sleep(1.5 * attempt);
          continue;
        }
        fail(error);
      }
    }
  }
  // Reached when each protocol ended in an unusable answer or a mismatch; the other endings have
  // thrown or returned inside the loops.
  fail("[AI请求失败] " + last_error);
  return Json();  // not reached
}

}  // namespace qv::foundation
