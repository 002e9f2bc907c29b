#pragma once
// What the trader remembers for its AI roles, bounded: the previous decision
// as a continuity contract, the observation plan of a wait, the newest rolling
// AI3 feedback (handed out once, while fresh), the daily summaries with
// decaying weights, the user's preferences and a compact card of AI1's thesis
// for AI2. Every cut counts code points, never bytes.
#include <cstddef>
#include <filesystem>
#include <string>

#include "foundation/json.h"

namespace qv::foundation {
class KnowledgeBase;
}

namespace qv::pure_ai {

// The value's text, trimmed and cut to `limit` code points (at least 1); null
// and empty values give "".
std::string _brief_ai_text(const Json& value, std::size_t limit = 520);

// AI1's answer as the card AI2 reads; not an object gives {}.
Json _compact_ai1_for_execution(const Json& analysis);
// The stored plan of a NO_TRADE wait as AI1's observation to verify; else null.
Json observation_memory(const Json& last_plan);
// The stored plan as AI2's previous decision with its continuity contract; else null.
Json decision_memory(const Json& last_plan);
// The rolling feedback keys AI1 and AI2 read; null for anything but an object.
Json _compact_feedback(const Json& feedback);

// The newest rolling review at `path`, once per review time and only while at
// most 180 minutes old (a negative age is refused too). `handed_out` holds the
// review time already given; it is updated when a review is handed out.
Json latest_feedback(const std::filesystem::path& path, double now, std::string& handed_out);

// The newest `limit` (at most 5) daily reviews of `folder`, newest first, with
// recency weights by position; unreadable files are skipped.
Json daily_history(const std::filesystem::path& folder, std::size_t limit);

// The last 8 active "pure_ai" preferences of ai1..ai4; any failure gives [].
Json preferences_for_ai(const foundation::KnowledgeBase* knowledge);

}  // namespace qv::pure_ai
