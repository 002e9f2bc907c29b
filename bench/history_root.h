#pragma once
// A data root holding weeks of a trader scope's history, written by the
// program's own writers: role logs (ai1, ai2, ai3, ai4, orders), closed trade
// records through the lifecycle journal, the AI3 daily files, account curve
// samples, and the hybrid scope's role logs. Every file's modification time is
// set to the moment its name carries, as if a user had run the program for
// that many days. Pruning keeps 14 days, so 14 is the longest steady history.
#include <cstddef>
#include <filesystem>

namespace qv::bench {

// One trading day's worth of records (a busy day of the short profile).
struct HistoryDay {
  int analyses = 96;        // AI1 and AI2 each, one every 15 minutes
  int position_reviews = 48;  // AI4
  int rolling_reviews = 24;   // AI3 rolling, one an hour (plus one daily review)
  int trades = 12;            // each: submitted, filled and finished order events and one closed record
  int curve_samples = 288;    // one every 5 minutes
  int hybrid_cycles = 48;     // hybrid AI1/AI2/AI3 cycle files (and an AI4 review each second cycle)
};

// Where one scope's history goes.
struct HistoryScope {
  std::filesystem::path log_root, data_root, curve_path;
  std::filesystem::path hybrid_log_root;  // empty: no hybrid history
};

struct HistoryCounts {
  std::size_t role_logs = 0, order_events = 0, closed_trades = 0, daily_reviews = 0, curve_rows = 0,
              hybrid_logs = 0;
};

// Writes `days` trading days of history that end just before `end` (epoch
// seconds): day d covers [end - (d + 1) * 86400, end - d * 86400). The journal
// is left with no open trade.
HistoryCounts write_history(const HistoryScope& scope, int days, double end, const HistoryDay& per_day = {});

}  // namespace qv::bench
