#pragma once
// Blanking secrets out of text that leaves the process (error messages, logs).
// Secrets are replaced before the text is cut, so a secret that straddles the
// cut never survives as a prefix.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv::foundation {

// Every occurrence of each non-empty secret becomes "***"; then the text is cut
// to max_code_points code points. A kept end that reads as the first 6 or more
// characters of a secret (the secret went on past the cut, or the text itself
// was cut earlier) becomes "***" as well.
std::string redact_then_cut(std::string_view text, const std::vector<std::string>& secrets,
                            std::size_t max_code_points);

// Hides the credentials in a text while keeping the words around them: every
// occurrence of each non-empty secret, the value written after a credential
// name and a ":" or "=" ("api_key=v", "\"x-api-key\": \"v\"", "Authorization:
// Bearer v", "?key=v"; the scheme word stays) and every "sk-" key, also one a
// provider shows in part ("sk-abc...xyz"). A credential name followed by
// ordinary words ("API key provided: ...", "your API key at https://...") is
// no value and stays as written.
std::string redact_credentials(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace qv::foundation
