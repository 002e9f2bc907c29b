#pragma once
// The assistant's read-only evidence: the newest role logs of the active scope,
// the newest records of scopes the question names by symbol, and a timeline of
// decisions and system-log lines for the window the question asks about. The
// readers never write and never fail on a bad file; every log line is scrubbed
// of credentials before it is quoted.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.h"

namespace qv::operator_ui {

// Blanks credentials out of text bound for the model: the known secrets, values
// after credential names (api key, token, secret, passphrase, password,
// signature, authorization), bot tokens in Telegram addresses, "sk-" keys and
// the query of every web address.
class SecretScrubber {
 public:
  SecretScrubber() = default;
  explicit SecretScrubber(std::vector<std::string> secrets);
  std::string text(std::string_view text, std::size_t max_code_points = 100000) const;
  // Every string of a value scrubbed; members named like credentials become "***".
  Json value(const Json& value) const;

 private:
  std::vector<std::string> secrets_;
};

// Whether a member name reads as a credential (api_key, token, secret, ...).
bool credential_member_name(std::string_view name);

// {file_time_local, file_name, record} of the newest of at most five files
// below `folder` (any depth) with a .txt or .json suffix that parse; null when none.
Json newest_record_below(const std::filesystem::path& folder, bool with_name = true);

// The newest AI3 review below `ai3_root` (the first of the five newest *.json
// that parses), or null.
Json latest_ai3_review(const std::filesystem::path& ai3_root);

// Role -> newest record for ai1..ai4 under the role log root.
Json latest_mode_logs(const std::filesystem::path& role_log_root);

// Scope key ("mode/symbol/account") -> role -> reduced record of at most 3
// scopes whose symbol folder the question names.
Json requested_scope_logs(const std::filesystem::path& data_root, std::string_view question);

// The time window the question asks about, in seconds (6 hours by default).
double requested_window_seconds(std::string_view question);

struct TimelineSources {
  std::filesystem::path evidence_dir;  // the active scope's journals or AI2 records
  std::string suffix;                  // ".jsonl" or ".txt"
  std::filesystem::path main_log;      // logs/pelloravine.log
};
// Decision events in the window and system-log lines, sorted, the last 80.
Json evidence_timeline(const TimelineSources& sources, double now, double window_seconds,
                       const SecretScrubber& scrubber);

}  // namespace qv::operator_ui
