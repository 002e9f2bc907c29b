#pragma once
// AI provider settings and protocols: what the AI call is given and how it
// speaks to a provider.
//
// ProviderSettings is a JSON object: name, base_url, model, api_key,
// api_format, optional max_tokens and request_attempts. The settings file
// (private/provider.json, a protected envelope) holds `provider`, the common
// settings, with `advanced` inside it (or, in older files, at the top level)
// mapping ai1..ai4 to complete entries of their own.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/http_client.h"
#include "foundation/json.h"

namespace qv::foundation {

struct ApiFormat {
  std::string_view key;
  std::string_view label;
};

// The protocol vocabulary, in its fixed order (auto first).
const std::vector<ApiFormat>& api_formats();
// The label of a key ("OpenAI Chat Completions"); the key itself when unknown.
std::string api_format_label(std::string_view key);

// Removes byte-order marks and zero-width spaces, trims, and drops one pair of
// matching surrounding quotation marks.
std::string normalize_provider_value(const Json& value);
// As above, without trailing "/", with "https://" in front when no scheme is given.
std::string normalize_base_url(const Json& value);

// The settings of one role: the common provider, overlaid by the role's entry
// of the advanced table only when that entry is complete. `advanced` removed.
Json provider_for_role(const Json& settings, std::optional<std::string_view> role = std::nullopt);

// A key of api_formats() for a key, a label (any case) or an alias; else "auto".
std::string api_format_key(const Json& value);

// The protocols to try, in order. `explicit_format` is set when the settings
// name one protocol (then the list holds only it).
struct ProtocolCandidates {
  std::vector<std::string> protocols;
  bool explicit_format = false;
};
ProtocolCandidates candidate_protocols(const Json& provider);
// Stores the protocol that answered for an automatic configuration.
void remember_protocol(const Json& provider, std::string_view protocol);

// The pieces of an absolute URL that endpoint building and the address check need.
struct UrlParts {
  std::string scheme;     // lower case
  std::string authority;  // everything between "//" and the path
  std::string userinfo;   // before "@", when any
  bool has_userinfo = false;
  std::string host;  // lower case, without brackets or port
  std::string path;
  std::string rest;  // "?query#fragment", kept unchanged
  bool valid = false;
};
UrlParts parse_url(std::string_view url);

// The endpoint of `suffix` over a base address. A base that already ends in a
// known endpoint is cut back to its root first, so a path is never doubled.
std::string build_endpoint(std::string_view base_url, std::string_view suffix);

// One request in one protocol, before the call's own headers are added.
struct ProtocolRequest {
  std::string url;
  HttpHeaders headers;
  Json body;
};
// `user_text` is the user content as JSON text. Throws ValueError when
// max_tokens is not a whole number.
ProtocolRequest build_protocol_request(std::string_view protocol, const Json& provider,
                                       std::string_view prompt, std::string_view user_text);
// The user content as the providers receive it: ", " and ": ", non-ASCII kept.
std::string user_text_of(const Json& content);

// The answer of a reply in one protocol: the answer object itself when the
// protocol already carries one, else its text (possibly empty).
Json answer_of(std::string_view protocol, const Json& reply);

}  // namespace qv::foundation
