#pragma once
// request_json: the one synchronous AI call. It sends a system prompt and a
// JSON user message to a provider and returns one JSON object, trying the
// candidate protocols and their request variants, retrying with back-off,
// taking one direct route around a misbehaving proxy, and refusing calls while
// the provider's circuit breaker is open. Every failure is a ProviderError whose
// text starts with a bracketed category and never holds the API key.
// On a thread whose engine is stopping no request goes out and one under way
// ends early: foundation::StopRequested, never a ProviderError, and the breaker
// counts nothing.
//
// Process-wide state: the format cache (provider_settings.h) and the failure
// table keyed by "<base url>|<model>", each behind its own lock.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/clock.h"
#include "foundation/http_client.h"
#include "foundation/json.h"

namespace qv::foundation {

inline constexpr std::size_t kMaxResponseBytes = 8 * 1024 * 1024;

// What the call reaches the world through; tests inject a fake clock (so the
// back-off and the breaker need no waiting) and may inject the HTTP client.
struct ProviderEnv {
  std::shared_ptr<HttpClient> http;  // null: the shared libcurl client
  Clock* clock = &system_clock();    // back-off waits and the breaker's times
};

// timeout: seconds for connecting and for each read of one request.
// display_only: cosmetic work that neither consults nor changes the breaker.
// direct_connection: send every request without any proxy.
Json request_json(const Json& provider, std::string_view prompt, const Json& content,
                  double timeout = 120, bool display_only = false, bool direct_connection = false,
                  const ProviderEnv& env = {});

// The JSON object in a model's answer text: the whole text (a code fence
// around it removed), else the first object from the first "{" on, whatever
// follows it; nullopt when there is none.
std::optional<Json> extract_json_object(std::string_view text);

// Hides the call's key, values after credential names (the credential after an
// authorisation scheme word too) and "sk-" keys.
std::string redact(std::string_view text, std::string_view api_key);

// "<normalised base url>|<model>", the breaker's key.
std::string provider_key(const Json& provider);

}  // namespace qv::foundation
