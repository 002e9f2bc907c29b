#include "foundation/redaction.h"

#include <algorithm>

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

}  // namespace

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
