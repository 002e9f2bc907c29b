#pragma once
// Decision: the verdict of one martingale analysis (AI2, or a deterministic rule
// that overrides it). The three action codes keep their EA-mode names in every
// execution mode; what the engine does with them depends on that mode.
#include <optional>
#include <string>

#include "foundation/clock.h"
#include "foundation/json.h"

namespace qv::martingale {

inline constexpr const char* kAllowEa = "ALLOW_EA";
inline constexpr const char* kPauseEa = "PAUSE_EA";
inline constexpr const char* kSafeExit = "SAFE_EXIT";

struct Decision {
  std::string action = kPauseEa;
  long long duration_minutes = 0;
  std::string reason;
  int confidence = 0;

  // Deterministic rules build their decisions directly; no checks are made.
  Decision() = default;
  Decision(std::string action_code, long long minutes, std::string why, int confidence_pct = 0)
      : action(std::move(action_code)),
        duration_minutes(minutes),
        reason(std::move(why)),
        confidence(confidence_pct) {}

  bool allow_trading() const { return action == kAllowEa; }
  // action, duration_minutes, reason, confidence.
  Json to_json() const;
};

// An untrusted AI2 answer as a Decision: unknown actions pause, the duration is a
// whole number clamped to 0..180 (at least 10 to allow), the confidence follows the
// probability rule with the labels high/medium/moderate/low, the reason is cut to
// 1000 characters. Throws foundation::ValueError when the duration is text that is
// not a whole-number literal, or a number that is not finite.
Decision normalize_ai_decision(const Json& raw);

// End of an EA-mode authorisation: now plus the duration for ALLOW_EA, else nothing.
std::optional<double> expiry_for(const Decision& decision,
                                 const foundation::Clock& clock = foundation::system_clock());

}  // namespace qv::martingale
