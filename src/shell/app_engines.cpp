/*
 * Derives the hybrid executors' settings: each function copies the main settings and overwrites a
 * few fields in the copy, leaving the caller's object unchanged.
 */
#include "shell/app_engines.h"

namespace qv::shell {

foundation::Config hybrid_martingale_settings(const foundation::Config& main) {
  foundation::Config copy = main;
  copy.analysis_only = false;
  copy.martingale_execution_mode = "ai_pending";
  copy.martingale_venue = "mt5";
  return copy;
}

foundation::Config hybrid_trader_settings(const foundation::Config& main) {
  foundation::Config copy = main;
  copy.analysis_only = false;
  copy.pure_ai_venue = "mt5";
  return copy;
}

}  // namespace qv::shell
