// What the history readers cost as the days kept grow. Each benchmark holds two
// data roots written by the program's own writers (history_root.h), one of
// range(0) days and one of range(1) days, and times in every iteration the
// reader on both and one parse of the fixture market.json as the unit. Counters:
//   base_parses / long_parses  the reader on each root, in market.json parses
//   growth                     long over base (the days kept cost this much more)
// The target is on growth from 1 to 14 days (pruning keeps 14), set in over_history.
//
// Between iterations (untimed) the churn step writes a fresh record into the
// folders a reader lists and removes the one of the iteration before, as the
// engine's cycles do between two reads, so a reader that keeps what it found
// must notice the change rather than answer from a stale copy. Both go through
// the program's own paths, as in the program: the record writer adds, and the
// removal is the pruner's (remove_record_file), which keep the folders' kept
// listings up to date. A bare removal would be a change by someone else, which
// a reader must notice by listing the folder again (the tests cover that).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "foundation/atomic_file.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/json.h"
#include "foundation/record_log.h"
#include "foundation/scope.h"
#include "foundation/trading_clock.h"
#include "history_root.h"
#include "operator/ai_summary.h"
#include "operator/assistant_evidence.h"
#include "paired.h"
#include "trader_desk.h"
#include "pure_ai/engine.h"
#include "pure_ai/trader_logs.h"
#include "rules/trade_lifecycle.h"
#include "support/fake_mt5_service.h"
#include "support/market_fixtures.h"
#include "support/temp_dir.h"
#include "venues/mt5_bridge.h"

namespace {
namespace fs = std::filesystem;
namespace fd = qv::foundation;
using qv::Json;

constexpr double kNow = qv::bench::kTraderNoon;

// A trader engine on a temporary root holding `days` days of history.
struct HistoryDesk : qv::bench::TraderDesk {
  std::unique_ptr<qv::pure_ai::PureAIEngine> engine;
  qv::bench::HistoryScope scope;
  qv::bench::HistoryCounts counts;
  double churn_time = kNow - 50.0;
  std::vector<fs::path> churned;
  std::unique_ptr<qv::pure_ai::PureAIEngine> started;  // the engine start benchmark's

  explicit HistoryDesk(int days) {
    {
      qv::testing::FakeMt5Service service(mailbox, clock);
      service.step();
    }
    engine = new_engine();
    engine->_activate_scope(qv::pure_ai::ScopeAccount::of(bridge->read_fresh_state()));
    scope.log_root = engine->log_root();
    scope.data_root = engine->data_root();
    const std::string account = scope.log_root.filename().string();
    const fd::ScopePaths pure(root, "pure_mt5", "XAUUSD", account);
    scope.curve_path = pure.curve_path();
    scope.hybrid_log_root = fd::ScopePaths(root, "hybrid", "XAUUSD", account).log_root();
    counts = qv::bench::write_history(scope, days, kNow - 60.0);
  }

  // One fresh record in each category (an order event that is no entry), and
  // the previous fresh ones removed; the folders keep their size.
  void churn(std::initializer_list<const char*> categories) {
    std::error_code ec;
    for (const fs::path& p : churned) fd::remove_record_file(p, ec);
    churned.clear();
    churn_time += 0.001;
    for (const char* category : categories) {
      const Json payload = std::string(category) == "orders"
                               ? Json{{"event", "pending_no_longer_present"}, {"pending", {{"side", "LONG"}}}}
                               : Json{{"output", {{"summary", "新一轮"}, {"action", "NO_TRADE"}}}};
      churned.push_back(qv::pure_ai::write_role_log(scope.log_root, category, payload, churn_time));
    }
  }
};

// One desk per number of days and set for the whole run: writing the roots is
// slow. A benchmark that changes the history it reads (the first pass prunes)
// uses a set of its own.
HistoryDesk& desk(int days, int set) {
  static std::map<std::pair<int, int>, std::unique_ptr<HistoryDesk>> desks;
  auto& slot = desks[{days, set}];
  if (!slot) slot = std::make_unique<HistoryDesk>(days);
  return *slot;
}

// The fixture market.json, written once; one parse of it is the unit.
const fs::path& market_file() {
  static qv::testing::TempDir dir;
  static const fs::path path = [] {
    qv::testing::MarketFixtureOptions o;
    o.seed = 2026;
    o.with_delta = true;
    o.counts = qv::testing::kDefaultWindows;
    const fs::path p = dir / "market.json";
    qv::testing::write_text(p, fd::to_json_text(qv::testing::make_market_snapshot(o), fd::kCompactJson));
    return p;
  }();
  return path;
}

// Times `read` on both desks and the unit, and sets the counters. `read` gives
// what it found (records, or 1 for an answer); a reader that finds nothing on
// either root measures nothing, and the benchmark says so.
template <typename Read, typename Churn>
void over_history(benchmark::State& state, Read&& read, Churn&& churn, int set = 0) {
  HistoryDesk& base = desk(static_cast<int>(state.range(0)), set);
  HistoryDesk& longer = desk(static_cast<int>(state.range(1)), set);
  const fs::path& market = market_file();
  // A first call may build what later calls keep.
  const std::size_t base_found = read(base), long_found = read(longer);
  if (base_found == 0 || long_found == 0) {
    state.SkipWithError("the reader found nothing in the history");
    return;
  }
  auto [base_s, long_s, parse_s] = qv::bench::time_sides_after(
      state,
      [&] {
        churn(base);
        churn(longer);
      },
      [&] { read(base); }, [&] { read(longer); }, [&] { benchmark::DoNotOptimize(fd::read_json_file(market)); });
  qv::bench::mean_us(state, "base_us", base_s);
  qv::bench::mean_us(state, "long_us", long_s);
  qv::bench::mean_us(state, "parse_us", parse_s);
  qv::bench::ratio(state, "base_parses", base_s, parse_s);
  qv::bench::ratio(state, "long_parses", long_s, parse_s);
  qv::bench::ratio(state, "growth", long_s, base_s);
  if (state.range(0) == 1 && state.range(1) == 14) qv::bench::at_most(state, "growth", 1.3);
  state.counters["base_found"] = static_cast<double>(base_found);
  state.counters["long_found"] = static_cast<double>(long_found);
  state.SetLabel(fmt::format("{} -> {} days ({} -> {} role logs)", state.range(0), state.range(1),
                             base.counts.role_logs, longer.counts.role_logs));
}

template <typename T>
std::size_t count(const std::vector<T>& items) {
  benchmark::DoNotOptimize(items.data());
  return items.size();
}

// The rolling review's history evidence: its eight role-log reads with the
// engine's limits, the closed trades and the day's order events.
void BM_HistoryReviewReaders(benchmark::State& state) {
  over_history(
      state,
      [](HistoryDesk& d) {
        auto& e = *d.engine;
        std::size_t n = count(e._recent("ai1", 12, true)) + count(e._recent("ai2", 12, true)) +
                        count(e._recent("ai4", 30, true)) + count(e._recent("orders", 30, true)) +
                        count(e._recent("ai2", 6, true)) + count(e._recent("orders", 12, false)) +
                        count(e._recent("orders", 40, false)) + count(e._recent("ai1", 12, false));
        n += count(e.lifecycle()->recent(20));
        n += count(e._day_records("orders", fd::trading_day_key(kNow), false));
        return n;
      },
      [](HistoryDesk& d) { d.churn({"ai1", "ai2", "ai4", "orders"}); });
}
// 14 -> 30: a backlog the prune has not cleared yet (a first start after weeks
// of a stopped program); for information, no target.
BENCHMARK(BM_HistoryReviewReaders)->Args({1, 14})->Args({14, 30})->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The analysis cycle's history reads: its four role-log reads and the daily reviews.
void BM_HistoryAnalysisReaders(benchmark::State& state) {
  over_history(
      state,
      [](HistoryDesk& d) {
        auto& e = *d.engine;
        std::size_t n = count(e._recent("orders", 12)) + count(e._recent("ai1", 6, true)) +
                        count(e._recent("ai2", 6, true)) + count(e._recent("orders", 12));
        n += e._daily_history(3).size();
        return n;
      },
      [](HistoryDesk& d) { d.churn({"ai1", "ai2", "orders"}); });
}
BENCHMARK(BM_HistoryAnalysisReaders)->Args({1, 14})->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The next allowed entry (closed trades and order events), asked each cycle.
void BM_HistoryNextEntry(benchmark::State& state) {
  over_history(
      state, [](HistoryDesk& d) { return std::size_t{d.engine->_next_entry_allowed() > 0.0}; },
      [](HistoryDesk& d) { d.churn({"orders"}); });
}
BENCHMARK(BM_HistoryNextEntry)->Args({1, 14})->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The hybrid status pass's read of the day's closed trades (limit 200).
void BM_HistoryDayTrades(benchmark::State& state) {
  over_history(
      state,
      [](HistoryDesk& d) {
        return count(d.engine->lifecycle()->for_trading_day(fd::trading_day_key(kNow)));
      },
      [](HistoryDesk&) {});
}
BENCHMARK(BM_HistoryDayTrades)->Args({1, 14})->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The AI cards' snapshot (every 5 s): the hybrid scope's four role folders and
// the trader's AI3 folder.
void BM_HistoryAiSnapshot(benchmark::State& state) {
  over_history(
      state,
      [](HistoryDesk& d) {
        const Json hybrid =
            qv::operator_ui::build_ai_snapshot(qv::operator_ui::AiSnapshotPlan::hybrid(d.scope.hybrid_log_root));
        const Json trader =
            qv::operator_ui::build_ai_snapshot(qv::operator_ui::AiSnapshotPlan::trader(d.scope.log_root / "ai3"));
        // Found: the role times the hybrid snapshot carries.
        std::size_t n = 0;
        if (const auto times = hybrid.find("times"); times != hybrid.end() && times->is_object()) {
          for (const auto& [role, time] : times->items()) n += time.is_string();
        }
        benchmark::DoNotOptimize(trader);
        return n;
      },
      [](HistoryDesk&) {});
}
BENCHMARK(BM_HistoryAiSnapshot)->Args({1, 14})->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The assistant's evidence for one question: the newest role logs, the scopes
// the question names and the six-hour timeline of AI2 records.
void BM_HistoryAssistantEvidence(benchmark::State& state) {
  const qv::operator_ui::SecretScrubber scrubber;
  over_history(
      state,
      [&](HistoryDesk& d) {
        const std::string question = "XAUUSD 最近6小时为什么没有开仓？";
        const Json latest = qv::operator_ui::latest_mode_logs(d.scope.log_root);
        const Json scopes = qv::operator_ui::requested_scope_logs(d.root, question);
        const Json timeline = qv::operator_ui::evidence_timeline(
            {d.scope.log_root / "ai2", ".txt", d.root / "logs" / "pelloravine.log"}, kNow,
            qv::operator_ui::requested_window_seconds(question), scrubber);
        return latest.size() + scopes.size() + timeline.size();
      },
      [](HistoryDesk& d) { d.churn({"ai1", "ai2"}); });
}
BENCHMARK(BM_HistoryAssistantEvidence)->Args({1, 14})->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// A program start on the history: a new engine binds the scope of the
// service's account (enabled, its next analysis an hour away) and runs its
// first pass, which also prunes the logs (the hourly prune's listing).
void BM_HistoryEngineStart(benchmark::State& state) {
  auto restart = [](HistoryDesk& d) {
    d.started.reset();
    fd::write_json_atomic(d.scope.data_root / "runtime.json",
                          Json{{"enabled", true}, {"mode", "WAITING"}, {"next_analysis_at", kNow + 3600.0}});
  };
  for (int days : {static_cast<int>(state.range(0)), static_cast<int>(state.range(1))}) restart(desk(days, 1));
  over_history(
      state,
      [](HistoryDesk& d) {
        d.started = d.new_engine();
        d.started->_activate_scope(qv::pure_ai::ScopeAccount::of(d.bridge->read_fresh_state()));
        d.started->_loop_pass();
        return std::size_t{d.started->status().enabled};
      },
      restart, 1);
  for (int days : {static_cast<int>(state.range(0)), static_cast<int>(state.range(1))}) {
    HistoryDesk& d = desk(days, 1);
    if (d.started && !d.started->status().enabled) {
      state.SkipWithError(("the started engine is not enabled: " + d.started->status().message).c_str());
    }
    d.started.reset();
  }
}
BENCHMARK(BM_HistoryEngineStart)->Args({1, 14})->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
