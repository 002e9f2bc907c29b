/*
 * Turns log folders and the wording of a question into JSON evidence for an AI request. The
 * role-log readers go through the newest files and skip what does not parse, while the scope
 * search matches the question against symbol folder names. The timeline merges decision records,
 * limited by a window in seconds such as requested_window_seconds returns, with lines of the
 * system log. Only the timeline applies a SecretScrubber here; the other readers return records as
 * parsed, so masking them is left to the caller. The scrubber's secret list is fixed at
 * construction, and nothing else is carried from one call to the next.
 */
#include "operator/assistant_evidence.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <regex>
#include <system_error>

#include "foundation/atomic_file.h"
#include "foundation/clock.h"
#include "foundation/provider_client.h"
#include "foundation/redaction.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "operator/log_folders.h"

namespace qv::operator_ui {
namespace fs = std::filesystem;
namespace fnd = qv::foundation;

namespace {

// Serve both as folder names below a log root and as member names in the results.
constexpr const char* kRoles[] = {"ai1", "ai2", "ai3", "ai4"};

std::string lower_extension(const fs::path& p) { return fnd::ascii_lower(p.extension().string()); }

bool record_suffix(const fs::path& p) {
  const std::string ext = lower_extension(p);
  return ext == ".txt" || ext == ".json";
}

// An empty optional means the file could not be read or parsed, which keeps that case apart from a
// file holding a JSON null.
std::optional<Json> parse_file(const fs::path& p) {
  try {
    return fnd::read_json_file(p);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string local_time_text(double epoch) {
  // The offset is looked up for the given moment rather than for now, so a file from the other
  // side of a clock change still shows its own local time.
  return fnd::iso_time(std::floor(epoch), fnd::local_utc_offset(epoch));
}

// Lower case with everything but a-z and 0-9 removed.
std::string reduced(std::string_view text) {
  std::string out;
  for (char c : fnd::ascii_lower(text)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

std::vector<fs::path> subfolders(const fs::path& folder) {
  std::vector<fs::path> out;
  // A missing or unreadable folder ends the loop through ec instead of throwing, and what was
  // collected so far is returned.
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code e;
    if (it->is_directory(e)) out.push_back(it->path());
  }
  // Directory iteration has no defined order. Sorting makes the choice repeatable when
  // requested_scope_logs stops at its cap.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> file_lines(const fs::path& p) {
  std::string bytes;
  try {
    bytes = fnd::read_file_bytes(p);
  } catch (const std::exception&) {
    return {};
  }
  // For "a\r\nb\n" the split gives "a\r", "b" and an empty tail; the steps below turn that into
  // "a" and "b". Without dropping the tail, the final newline would count as a line against the
  // callers' limits.
  std::vector<std::string> lines = fnd::split(fnd::sanitize_utf8(bytes), "\n");
  for (std::string& line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Picks the first value that is neither null nor an empty string; 0 and false count as present.
// The result refers to one of the caller's values or to the static null, so it must not outlive
// those values.
const Json& first_present(std::initializer_list<const Json*> values) {
  static const Json null_value = nullptr;
  for (const Json* v : values) {
    if (v && !v->is_null() && !(v->is_string() && v->get<std::string>().empty())) return *v;
  }
  return null_value;
}

}  // namespace

// ---- scrubbing ----

SecretScrubber::SecretScrubber(std::vector<std::string> secrets) {
  for (std::string& s : secrets) {
    s = fnd::trim(s);
    // Secrets are measured after trimming. Very short ones are dropped, since masking them would
    // blank out ordinary text wherever those few characters occur.
    if (s.size() >= 4) secrets_.push_back(std::move(s));
  }
  // Longest first: if one secret contains another, masking the shorter one first would break up
  // the longer one and leave its remainder readable.
  std::sort(secrets_.begin(), secrets_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

bool credential_member_name(std::string_view name) {
  // Reducing the name first makes spelling variants equal: "X-API-Key" becomes "xapikey", which
  // contains "apikey".
  const std::string n = reduced(name);
  if (n.find("tokens") != std::string::npos) return false;  // token counts of a model call
  for (std::string_view word : {"apikey", "secret", "token", "passphrase", "password", "passwd",
                                "signature", "authorization", "privatekey"}) {
    if (n.find(word) != std::string::npos) return true;
  }
  // These short words must match the whole name, because as substrings they would also hit
  // harmless names such as "signal" or "keyword".
  return n == "key" || n == "sign" || n == "pwd";
}

std::string SecretScrubber::text(std::string_view input, std::size_t max_code_points) const {
  // The known secrets are masked at full length first and the limit is applied only in the last
  // call. Cutting earlier could split a secret so that neither the list nor the patterns recognise
  // it.
  std::string out = fnd::redact_then_cut(input, secrets_, std::string::npos);
  out = fnd::redact(out, "");
  static const std::regex bot_token(R"(/bot[0-9]+:[A-Za-z0-9_-]+)");
  out = std::regex_replace(out, bot_token, "/bot***");
  // The query of a web address: keys and signatures travel there.
  static const std::regex query(R"((https?://[^\s?#"'<>]*)\?[^\s"'<>]*)", std::regex::icase);
  out = std::regex_replace(out, query, "$1?***");
  // The name, separator and opening quote are kept through $1 and only the value is replaced, up
  // to a blank, quote, comma, semicolon, ampersand or closing brace: "token=abc&x=1" becomes
  // "token=***&x=1".
  static const std::regex named(
      R"(((?:secret|token|passphrase|password|passwd|signature|sign|private[_-]?key)["']?\s*[=:]\s*["']?)[^\s"',;&}]+)",
      std::regex::icase);
  out = std::regex_replace(out, named, "$1***");
  return fnd::redact_then_cut(out, secrets_, max_code_points);
}

Json SecretScrubber::value(const Json& v) const {
  if (v.is_string()) return text(v.get<std::string>());
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& item : v) out.push_back(value(item));
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Booleans and nulls stay visible so that presence flags survive: "api_key": true is kept,
      // while a string or number there becomes "***". Objects and arrays are not hidden as a whole
      // but descended into, where each member is judged by its own name.
      const bool hide = credential_member_name(it.key()) && !it.value().is_boolean() &&
                        !it.value().is_null() && !it.value().is_object() && !it.value().is_array();
      out[it.key()] = hide ? Json("***") : value(it.value());
    }
    return out;
  }
  return v;
}

// ---- role logs ----

Json newest_record_below(const fs::path& folder, bool with_name) {
  // The limit bounds the work when files are broken. If none of these five parses, the result is
  // null even when an older file would be readable.
  const std::vector<LoggedFile> files = newest_files(folder, true, record_suffix, 5).files;
  for (const LoggedFile& file : files) {
    std::optional<Json> parsed = parse_file(file.path);
    if (!parsed) continue;
    // The time comes from the file's modification stamp, not from anything inside the record.
    Json out = {{"file_time_local", local_time_text(file.modified())}};
    if (with_name) out["file_name"] = file.path.filename().string();
    out["record"] = std::move(*parsed);
    return out;
  }
  return nullptr;
}

Json latest_ai3_review(const fs::path& ai3_root) {
  // An empty root means the scope has no such folder. Unlike newest_record_below, this function
  // returns the bare review without a file time around it.
  if (ai3_root.empty()) return nullptr;
  const std::vector<LoggedFile> files =
      newest_files(ai3_root, true, [](const fs::path& p) { return lower_extension(p) == ".json"; }, 5).files;
  for (const LoggedFile& file : files) {
    if (std::optional<Json> parsed = parse_file(file.path)) return *parsed;
  }
  return nullptr;
}

Json latest_mode_logs(const fs::path& role_log_root) {
  Json out = Json::object();
  if (role_log_root.empty()) return out;
  for (const char* role : kRoles) {
    Json record = newest_record_below(role_log_root / role);
    // A role without a readable record is left out rather than stored as null.
    if (!record.is_null()) out[role] = std::move(record);
  }
  return out;
}

// ---- requested scopes ----

namespace {

Json reduced_record(const Json& parsed) {
  const Json& output = fnd::field(parsed, "output");
  // Some records wrap the role's answer in "output" and others are the answer itself; both end up
  // in the same flat form. {"output": {"action": "wait", "x": 1}} is reduced to {"action":
  // "wait"}.
  const Json& record = output.is_object() ? output : parsed;
  if (!record.is_object()) return record;
  Json out = Json::object();
  for (const char* key : {"action", "confidence", "reason", "summary", "wait_minutes",
                          "duration_minutes", "entry_price", "stop_price", "take_profit_price",
                          "grade", "next_day_reference"}) {
    if (record.contains(key)) out[key] = record[key];
  }
  return out;
}

// Role -> reduced newest record of one account folder (one file per role).
Json account_records(const fs::path& account) {
  Json roles = Json::object();
  for (const char* role : kRoles) {
    // Only the single newest file is tried. If it does not parse, the role is skipped with no
    // fallback to an older one.
    const std::vector<LoggedFile> files = newest_files(account / role, true, record_suffix, 1).files;
    if (files.empty()) continue;
    std::optional<Json> parsed = parse_file(files.front().path);
    if (!parsed) continue;
    roles[role] = {{"file_time_local", local_time_text(files.front().modified())},
                   {"record", reduced_record(*parsed)}};
  }
  return roles;
}

}  // namespace

Json requested_scope_logs(const fs::path& data_root, std::string_view question) {
  Json out = Json::object();
  // Reduction drops every non-ASCII character along with blanks and punctuation, so "XAU/USD"
  // finds a folder XAUUSD. A question written only in Chinese becomes empty and names no scope.
  const std::string query = reduced(question);
  if (query.empty()) return out;
  // The order matters: roots are searched from top to bottom and the search stops at three scopes,
  // so earlier entries win when many folders match.
  static const std::pair<const char*, const char*> roots[] = {
      {"martingale_mt5_ea", "log_mode1/ea"},
      {"martingale_mt5_ai", "log_mode1/ai_pending"},
      {"martingale_exchange", "log_mode1/exchange"},
      {"pure_mt5", "log_mode2"},
      {"pure_exchange", "log_exchange"},
  };
  static const char* bases[] = {"xau", "btc", "eth", "sol", "bnb", "xrp"};
  for (const auto& [mode, relative] : roots) {
    for (const fs::path& symbol : subfolders(data_root / relative)) {
      const std::string token = reduced(symbol.filename().string());
      if (token.empty()) continue;
      // A folder matches when its whole name occurs in the question, or when the question names a
      // base symbol the folder starts with. "BTC" alone therefore finds BTCUSDT, but not a folder
      // that has btc further inside its name.
      bool match = query.find(token) != std::string::npos;
      for (const char* base : bases) {
        match = match || (query.find(base) != std::string::npos && token.starts_with(base));
      }
      if (!match) continue;
      // Trader scopes of the current layout sit one level deeper:
      // <symbol>/profiles/<profile>/<account>.
      std::vector<std::pair<std::string, fs::path>> scopes;
      for (const fs::path& account : subfolders(symbol)) {
        if (account.filename() != "profiles") {
          scopes.emplace_back(account.filename().string(), account);
          continue;
        }
        for (const fs::path& profile : subfolders(account)) {
          for (const fs::path& inner : subfolders(profile)) {
            scopes.emplace_back("profiles/" + profile.filename().string() + "/" +
                                    inner.filename().string(),
                                inner);
          }
        }
      }
      for (const auto& [account_key, folder] : scopes) {
        Json records = account_records(folder);
        // Accounts without a readable record are passed over before the cap is checked, so they
        // take none of the three places.
        if (records.empty()) continue;
        out[std::string(mode) + "/" + symbol.filename().string() + "/" + account_key] =
            std::move(records);
        if (out.size() >= 3) return out;
      }
    }
  }
  return out;
}

// ---- time window ----

double requested_window_seconds(std::string_view question) {
  const std::u32string u = fnd::to_u32(question);
  const std::wstring text(u.begin(), u.end());
  // A number, optional blanks, then 分钟 / 小时 / 天.
  static const std::wregex amount(L"(?:\u8fc7\u53bb|\u6700\u8fd1)?\\s*([0-9]+(?:\\.[0-9]+)?)\\s*(\u5206\u949f|\u5c0f\u65f6|\u5929)");
  std::wsmatch m;
  // The first number with a unit wins, even if the question also says today. "最近30分钟" gives 30 *
  // 60 = 1800 seconds and "1.5小时" gives 5400.
  if (std::regex_search(text, m, amount)) {
    double n = 1;
    try {
      const std::wstring digits = m[1].str();
      n = std::stod(fnd::from_u32(std::u32string(digits.begin(), digits.end())));
    } catch (const std::exception&) {
      // A run of digits too large for a double makes stod throw; it is treated as the upper limit.
      n = 43200;
    }
    // The clamp applies to the count before the unit is multiplied in, so "0天" becomes one full
    // day instead of an empty window.
    n = std::clamp(n, 1.0, 43200.0);
    const std::wstring unit = m[2].str();
    const double scale = unit == L"\u5206\u949f" ? 60.0 : unit == L"\u5c0f\u65f6" ? 3600.0 : 86400.0;
    return n * scale;
  }
  if (question.find("今天") != std::string_view::npos || question.find("今日") != std::string_view::npos) {
    // Today means the last 24 hours counted back from now, not the time since midnight.
    return 24 * 3600.0;
  }
  return 6 * 3600.0;
}

// ---- timeline ----

Json evidence_timeline(const TimelineSources& sources, double now, double window_seconds,
                       const SecretScrubber& scrubber) {
  struct Event {
    std::string sort;
    Json value;
  };
  std::vector<Event> events;
  const double start = now - window_seconds;
  const std::string wanted = fnd::ascii_lower(sources.suffix);

  const std::vector<LoggedFile> files =
      sources.evidence_dir.empty()
          ? std::vector<LoggedFile>{}
          : newest_files(
                sources.evidence_dir, false, [&](const fs::path& p) { return lower_extension(p) == wanted; }, 6)
                .files;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::vector<Json> records;
    // A .txt file holds one JSON document, whereas other suffixes are read as one document per
    // line.
    if (lower_extension(files[i].path) == ".txt") {
      if (std::optional<Json> parsed = parse_file(files[i].path)) records.push_back(std::move(*parsed));
    } else {
      std::vector<std::string> lines = file_lines(files[i].path);
      // Of 250 lines the first 50 are skipped, so a long journal contributes only its newest
      // entries.
      const std::size_t from = lines.size() > 200 ? lines.size() - 200 : 0;
      for (std::size_t k = from; k < lines.size(); ++k) {
        // Each line is parsed on its own, so a damaged or half-written line costs only that one
        // record.
        try {
          records.push_back(fnd::parse_json(lines[k]));
        } catch (const std::exception&) {
        }
      }
    }
    for (const Json& record : records) {
      if (!record.is_object()) continue;
      const Json& out_map = fnd::field(record, "output").is_object() ? record["output"] : Json::object();
      const Json& final_decision = fnd::field(record, "final_decision");
      const Json& ai1 = fnd::field(record, "ai1");
      const Json& stamp = first_present({&fnd::field(record, "time_beijing"), &fnd::field(record, "time_utc"),
                                         &fnd::field(record, "time")});
      // A record without a textual time cannot be placed in the window and is dropped.
      if (!stamp.is_string()) continue;
      const std::optional<double> t = fnd::parse_iso_time(stamp.get<std::string>(), fnd::kBeijingOffsetSeconds);
      if (!t || *t < start) continue;
      // Every decision time is rewritten in one format and zone, so that comparing the strings in
      // the sort below also compares the moments.
      const std::string time_text = fnd::iso_beijing(std::floor(*t));
      Json event = {{"time", time_text}, {"type", "decision"}};
      // Record layouts differ, so each value is looked up in a fixed order: the flat decision_
      // member, then the "output" object, then "final_decision". The fields below follow the same
      // pattern.
      event["action"] = first_present({&fnd::field(record, "decision_action"), &fnd::field(out_map, "action"),
                                       &fnd::field(final_decision, "action")});
      event["duration_minutes"] =
          first_present({&fnd::field(record, "decision_duration_minutes"), &fnd::field(out_map, "wait_minutes"),
                         &fnd::field(final_decision, "duration_minutes")});
      event["reason"] = fnd::cp_cut(
          fnd::to_text(first_present({&fnd::field(record, "decision_reason"), &fnd::field(out_map, "reason"),
                                      &fnd::field(final_decision, "reason")})),
          500);
      event["ai1_summary"] = fnd::cp_cut(
          fnd::to_text(first_present({&fnd::field(record, "ai1_summary"), &fnd::field(out_map, "summary"),
                                      &fnd::field(ai1, "summary")})),
          350);
      event["recent_exit_event"] = fnd::field(record, "recent_exit_event");
      events.push_back({time_text, scrubber.value(event)});
    }
  }

  if (!sources.main_log.empty()) {
    std::vector<std::string> lines = file_lines(sources.main_log);
    const std::size_t from = lines.size() > 500 ? lines.size() - 500 : 0;
    // Compared with the lowercased line, so new entries must be lower case. The trailing blank in
    // "ai1 " keeps names such as ai1_summary from matching.
    static const char* keywords[] = {"ai1 ", "ai2 ", "ai3 ", "ai4 ", "failed", "error",
                                     "safe exit", "close-all", "smart trading", "mt5 ", "bridge"};
    // The time window is not applied to these lines; the 500-line tail alone limits how far back
    // they reach.
    for (std::size_t k = from; k < lines.size(); ++k) {
      const std::string lower = fnd::ascii_lower(lines[k]);
      bool hit = false;
      for (const char* word : keywords) hit = hit || lower.find(word) != std::string::npos;
      if (!hit) continue;
      // Scrubbed before the cut, so a cut never leaves half a secret behind.
      std::string line = scrubber.text(lines[k], 700);
      events.push_back({line, Json{{"type", "system_log"}, {"line", line}}});
    }
  }

  // The comparison is textual: decisions sort by their time text, system lines by their own
  // beginning. Equal keys keep the order in which they were added.
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.sort < b.sort; });
  Json out = Json::array();
  // The cut comes after sorting, so it removes the entries that sort lowest: with 95 events the
  // first 15 are dropped.
  const std::size_t from = events.size() > 80 ? events.size() - 80 : 0;
  for (std::size_t i = from; i < events.size(); ++i) out.push_back(std::move(events[i].value));
  return out;
}

}  // namespace qv::operator_ui
