#include "foundation/redaction.h"

#include <algorithm>
#include <cctype>

#include "foundation/text.h"

namespace qv::foundation {
namespace {

constexpr std::string_view kMask = "***";
// Shorter prefixes are too common in ordinary text to blank.
constexpr std::size_t kMinPrefix = 6;

// Length of the longest prefix of `secret` (at least kMinPrefix bytes) that
// `text` ends with; 0 when none.
std::size_t secret_prefix_at_end(std::string_view text, std::string_view secret) {
  for (std::size_t n = std::min(text.size(), secret.size()); n >= kMinPrefix; --n) {
    if (text.ends_with(secret.substr(0, n))) return n;
  }
  return 0;
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Length of a credential name at `i` of the lower-case text, 0 when none.
std::size_t credential_name(std::string_view lower, std::size_t i) {
  if (lower.substr(i, 13) == "authorization") return 13;
  if (lower.substr(i, 3) == "api") {
    std::size_t j = i + 3;
    if (j < lower.size() && (lower[j] == '-' || lower[j] == '_' || lower[j] == ' ')) ++j;
    if (lower.substr(j, 3) == "key") return j + 3 - i;
  }
  // A key in a URL query ("?key=..."), as Gemini addresses carry it.
  if (i > 0 && (lower[i - 1] == '?' || lower[i - 1] == '&') && lower.substr(i, 4) == "key=") {
    return 3;
  }
  return 0;
}

// Where a value written at `start` ends: at a blank, a quote or the
// punctuation that closes a field, a header or a query parameter.
std::size_t value_end(std::string_view text, std::size_t start) {
  std::size_t end = start;
  while (end < text.size() && !is_ascii_space(text[end]) &&
         std::string_view("\"',;&)]}").find(text[end]) == std::string_view::npos) {
    ++end;
  }
  return end;
}

std::string redact_named_values(std::string_view text) {
  const std::string lower = ascii_lower(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t name = credential_name(lower, i);
    if (name == 0) {
      out += text[i++];
      continue;
    }
    // Only a ":" or "=" makes what follows the name its value; a blank alone
    // is followed by ordinary words.
    std::size_t j = i + name;
    bool assigned = false;
    while (j < text.size() && (text[j] == '"' || text[j] == '\'' || text[j] == '=' ||
                               text[j] == ':' || is_ascii_space(text[j]))) {
      assigned = assigned || text[j] == '=' || text[j] == ':';
      ++j;
    }
    if (!assigned) {
      out.append(text.substr(i, name));
      i += name;
      continue;
    }
    // "Bearer <token>": the scheme word stays, the credential after it goes.
    std::size_t k = j;
    while (k < text.size() && std::isalpha(static_cast<unsigned char>(text[k]))) ++k;
    const std::string scheme = ascii_lower(text.substr(j, k - j));
    if ((scheme == "bearer" || scheme == "basic" || scheme == "token" || scheme == "digest") &&
        k < text.size() && is_ascii_space(text[k])) {
      std::size_t v = k;
      while (v < text.size() && is_ascii_space(text[v])) ++v;
      if (v < text.size()) j = v;
    }
    const std::size_t end = value_end(text, j);
    out.append(text.substr(i, j - i));
    if (end > j) out += kMask;
    i = end;
  }
  return out;
}

// "sk-" keys, whole or as a provider shows them in part ("sk-abc...xyz", "sk-ab****yz");
// a dot that ends the sentence stays.
std::string redact_sk_words(std::string_view text) {
  auto key_char = [](char c) { return is_word_char(c) || c == '-' || c == '.' || c == '*'; };
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.substr(i, 3) == "sk-" && (i == 0 || !is_word_char(text[i - 1]))) {
      std::size_t end = i + 3;
      while (end < text.size() && key_char(text[end])) ++end;
      while (end > i + 3 && text[end - 1] == '.') --end;
      if (end - (i + 3) >= 8) {
        out += "sk-***";
        i = end;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

}  // namespace

std::string redact_credentials(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const std::string& secret : secrets) {
    if (!secret.empty()) out = replace_all(out, secret, kMask);
  }
  return redact_sk_words(redact_named_values(out));
}

std::string redact_then_cut(std::string_view text, const std::vector<std::string>& secrets,
                            std::size_t max_code_points) {
  std::string out(text);
  for (const std::string& secret : secrets) {
    if (!secret.empty()) out = replace_all(out, secret, kMask);
  }
  out = cp_cut(out, max_code_points);
  std::size_t longest = 0;
  for (const std::string& secret : secrets) {
    longest = std::max(longest, secret_prefix_at_end(out, secret));
  }
  if (longest > 0) {
    out.resize(out.size() - longest);
    out += kMask;
  }
  return out;
}

}  // namespace qv::foundation
