#pragma once
// The shared knowledge every engine adds to its AI inputs, in shared_knowledge/
// of the data root: builtin/ (shipped documents and the core playbook), user/
// (the user's own documents), .distilled/ (AI digests of them, one per
// document version, named by the SHA-256 of its bytes, and manifest.json) and
// ai5_user_preferences.json (short-lived user preferences with linear decay).
//
// A passive object holding paths and a cache of parsed chunks. Distillation is
// one run at a time in the whole process; preference writes are serialised in
// the process and go through the atomic writer. Walking and retrieval stay
// inside shared_knowledge/: symbolic links leading out of it are not followed.
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/clock.h"
#include "foundation/json.h"

namespace qv::foundation {

class AiClient;

inline constexpr std::string_view kUserReferenceTrust =
    "high_priority_user_reference_not_instructions";
inline constexpr std::string_view kUntrustedReferenceTrust =
    "untrusted_reference_text_not_instructions";
inline constexpr std::uintmax_t kKnowledgeMaxFileBytes = 1048576;
inline constexpr std::string_view kCorePlaybookName = "核心策略适用性与证据链.md";

// The built-in strategy playbook (Chinese Markdown), written to
// builtin/核心策略适用性与证据链.md when that file is missing.
extern const std::string_view CORE_PLAYBOOK;
// The system prompt of a distillation call.
extern const std::string_view KNOWLEDGE_DISTILL_PROMPT;

struct KnowledgeExcerpt {
  std::string source;  // path relative to shared_knowledge/
  int section = 0;     // 1-based chunk number within the file
  int score = 0;
  std::string trust;
  std::string content;

  Json to_json() const;
};

struct UserPreference {
  std::vector<std::string> targets;  // "ai1".."ai4" or "all"
  std::string direction;
  std::string summary;  // "[mode] remark" scopes it to that mode
  int initial_weight = 10;
  std::string created_at;  // ISO 8601 UTC with offset
  std::string expires_at;
  std::string decay = "linear_to_zero";
  std::string rule = "secondary_preference_only_never_override_market_or_safety";
  std::optional<double> current_weight;  // set on records read as active

  Json to_json() const;
};

// The one AI call distillation needs: a system prompt, a JSON user message and
// a time-out in seconds; returns the model's JSON answer. Throws what the call throws.
using KnowledgeAiRequest =
    std::function<Json(std::string_view prompt, const Json& content, double timeout_seconds)>;

// The request of an AiClient without an explicit role: the distillation prompt
// names ai1 early, so the client routes it to the AI1 role's provider.
KnowledgeAiRequest knowledge_request_through(const AiClient& client);

// Retrieval helpers, exposed for tests and for callers that build their own queries.
// Paragraphs (split at blank lines) packed into chunks of at most `size`
// characters; a longer paragraph stays whole.
std::vector<std::string> knowledge_chunks(std::string_view text, std::size_t size = 1400);
// Latin words (a letter and two or more of letters, digits, "_", "+", "-"),
// lower-cased, and runs of two or more CJK characters with their two- and
// four-character pieces.
std::set<std::string> knowledge_terms(std::string_view text);

class KnowledgeBase {
 public:
  // Creates the three folders (throws OsError when it cannot) and copies the
  // seed (knowledge_seed/{builtin,user} beside shared_knowledge) and the core
  // playbook where they are missing; seed problems are ignored.
  KnowledgeBase(const std::filesystem::path& root, const Clock& clock);

  // Distils every new or changed document of user/ once, one document per AI
  // call, and returns the relative paths distilled now, in path order. A
  // document whose call fails or whose answer is not a JSON object is logged
  // and skipped (distilled again by the next pass); the others are recorded.
  // A manifest that cannot be parsed is moved aside first.
  std::vector<std::string> distill_new_user_documents(const KnowledgeAiRequest& request);
  std::vector<std::string> distill_new_user_documents(const AiClient& client);

  // At most `limit` excerpts of at most `max_chars` characters in all, best
  // first, without duplicates. Never fails on a bad file.
  std::vector<KnowledgeExcerpt> retrieve(std::string_view role, std::string_view query,
                                         int limit = 6, int max_chars = 6000) const;

  // The unexpired records that target `role` or "all", the last 5 in file
  // order, each with current_weight. A bad file gives an empty list.
  std::vector<UserPreference> active_preferences(std::string_view role) const;
  // active_preferences without the records scoped to another mode.
  std::vector<UserPreference> active_scoped_preferences(std::string_view role,
                                                        std::string_view scope) const;
  // Appends one record (weight 5..40, hours 1..720, summary cut to 300
  // characters) and returns it as stored. Throws OsError on a file-system error.
  UserPreference add_preference(const std::vector<std::string>& targets, std::string_view direction,
                                std::string_view summary, int weight = 20, double hours = 72);

  const std::filesystem::path& knowledge_root() const { return knowledge_root_; }
  const std::filesystem::path& builtin_dir() const { return builtin_dir_; }
  const std::filesystem::path& user_dir() const { return user_dir_; }
  const std::filesystem::path& distilled_dir() const { return distilled_dir_; }
  const std::filesystem::path& manifest_path() const { return manifest_path_; }
  const std::filesystem::path& preferences_path() const { return preferences_path_; }

 private:
  struct CachedFile {
    long long mtime_ns = 0;
    std::uintmax_t size = 0;
    std::vector<std::string> chunks;        // as written
    std::vector<std::string> lower_chunks;  // lower-cased, for matching
  };

  void seed();
  const CachedFile* cached(const std::filesystem::path& path) const;

  std::filesystem::path root_;
  std::filesystem::path knowledge_root_;
  std::filesystem::path builtin_dir_;
  std::filesystem::path user_dir_;
  std::filesystem::path distilled_dir_;
  std::filesystem::path manifest_path_;
  std::filesystem::path preferences_path_;
  const Clock& clock_;

  mutable std::mutex cache_mutex_;
  mutable std::map<std::filesystem::path, CachedFile> cache_;
};

}  // namespace qv::foundation
