// The trader loop's supervision against its I/O floors.
//
// BM_TraderPositionPass: one loop pass with an open, protected position and no
// AI review due (status read, market read, adaptive exit with its sample of the
// trade record, the state writes) against the least I/O that does the same:
// reading status.json, market.json and active_mode.json once and one atomic
// write of the trade record. The target is on `ratio`.
//
// BM_NextEntryAllowed: the next allowed entry over 5,000 closed trade records
// and 5,000 orders-log records. Arg 0 asks again after the loop logged one new
// order event that is no entry (what happens between two cycles), against the
// reads that answer needs: a look at both folders and a parse of the new
// event. Arg 1 asks a newly built engine (nothing known yet) against reading
// and parsing each file once. The target is on `ratio`, for both.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "foundation/atomic_file.h"
#include "foundation/clock.h"
#include "foundation/record_log.h"
#include "foundation/config.h"
#include "foundation/json.h"
#include "paired.h"
#include "trader_desk.h"
#include "pure_ai/engine.h"
#include "pure_ai/trader_logs.h"
#include "rules/trade_lifecycle.h"
#include "support/fake_mt5_service.h"
#include "support/recording_process_control.h"
#include "support/temp_dir.h"
#include "venues/bridge.h"
#include "venues/mt5_bridge.h"

namespace {
namespace fs = std::filesystem;
namespace fd = qv::foundation;
using qv::Json;

constexpr double kNoon = qv::bench::kTraderNoon;
using Desk = qv::bench::TraderDesk;

void BM_TraderPositionPass(benchmark::State& state) {
  Desk desk;
  {
    // The service opens the engine's own LONG (stop 2630, target 2670) at 2650
    // and then stands still: the files it left stay fresh on the manual clock.
    qv::testing::FakeMt5Service service(desk.mailbox, desk.clock);
    service.start();
    service.sync();
    service.set_quote(std::make_pair(2649.9, 2650.1));
    service.sync();
    qv::venues::TraderPlaceArgs args;
    args.symbol = "XAUUSD";
    args.side = "LONG";
    args.entry_type = "MARKET";
    args.volume = 0.01;
    args.stop_loss = 2630.0;
    args.take_profit = 2670.0;
    args.maximum_entries = 5;
    const auto ack = desk.bridge->execute(qv::venues::bridge_command::kTraderPlace,
                                          desk.bridge->read_state().bridge_session, args.arguments());
    if (!ack.succeeded()) {
      state.SkipWithError("the fake service refused the position");
      return;
    }
    service.sync();
    service.sync();
    service.stop();
  }
  // Enabled, with the position known and its AI review an hour away.
  fs::path data_root;
  {
    auto first = desk.new_engine();
    first->_activate_scope(qv::pure_ai::ScopeAccount::of(desk.bridge->read_fresh_state()));
    data_root = first->data_root();
  }
  fd::write_json_atomic(data_root / "runtime.json", Json{{"enabled", true},
                                                         {"mode", "POSITION_OPEN"},
                                                         {"position_opened_at", kNoon},
                                                         {"next_analysis_at", kNoon + 3600.0}});
  auto engine = desk.new_engine();
  engine->_activate_scope(qv::pure_ai::ScopeAccount::of(desk.bridge->read_fresh_state()));
  qv::rules::LifecycleBegin begin;
  begin.venue = "mt5";
  begin.symbol = "XAUUSD";
  begin.profile = "short";
  begin.decision_price = 2650.0;
  begin.planned_side = "LONG";
  begin.entry_type = "MARKET";
  begin.requested_entry = 2650.0;
  begin.stop_loss = 2630.0;
  begin.take_profit = 2670.0;
  engine->lifecycle()->begin(begin);
  engine->_record_fill(qv::pure_ai::PureAIEngine::_state_for_origin(desk.bridge->read_fresh_state()));
  engine->_loop_pass();  // prunes once; later passes are the steady ones
  engine->_loop_pass();
  const Json active = engine->lifecycle()->active();
  if (!active.is_object() || active.value("filled_timestamp", Json()).is_null() ||
      engine->status().mode != qv::pure_ai::mode::POSITION_OPEN) {
    state.SkipWithError(("the pass did not supervise the open position: " + engine->status().message).c_str());
    return;
  }

  const fs::path status = desk.mailbox / "status.json";
  const fs::path market = desk.mailbox / "market.json";
  const fs::path mode = desk.root / "data" / "active_mode.json";
  const fs::path floor_record = data_root / "floor_trade_record.json";
  qv::bench::paired(
      state, [&] { engine->_loop_pass(); },
      [&] {
        for (const fs::path& p : {mode, status, market}) benchmark::DoNotOptimize(fd::read_json_file(p));
        fd::write_json_atomic(floor_record, engine->lifecycle()->active());
      });
  qv::bench::at_most(state, "ratio", 2.0);
  if (engine->status().mode != qv::pure_ai::mode::POSITION_OPEN) state.SkipWithError("the position was left");
}
BENCHMARK(BM_TraderPositionPass)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// 32 lower-case hex digits from a number.
std::string hex_id(int n) { return fmt::format("{:032x}", static_cast<unsigned long long>(n) * 2654435761ULL); }

void write_plain(const fs::path& path, const Json& record) {
  std::ofstream(path, std::ios::binary) << fd::to_json_text(record, fd::kFileJson);
}

void BM_NextEntryAllowed(benchmark::State& state) {
  Desk desk;
  {
    qv::testing::FakeMt5Service service(desk.mailbox, desk.clock);
    service.step();
  }
  auto engine = desk.new_engine();
  engine->_activate_scope(qv::pure_ai::ScopeAccount::of(desk.bridge->read_fresh_state()));
  const fs::path lifecycle = engine->lifecycle()->lifecycle_dir();
  const fs::path orders = engine->log_root() / "orders";
  // A long history: 5,000 closed trades and 5,000 order events, one every 10
  // minutes back from now (so the last hour holds a few), each trade's fill
  // also logged as an order event.
  std::vector<fs::path> files;
  constexpr int kTrades = 5000;
  for (int i = 0; i < kTrades; ++i) {
    const double filled = kNoon - 60.0 - 600.0 * i;
    const std::string id = hex_id(i + 1);
    const std::string stem = fd::format_time(filled + 300.0, 0, "%Y%m%d_%H%M%S_%f");
    Json trade{{"trade_id", id},        {"venue", "mt5"},           {"symbol", "XAUUSD"},
               {"profile", "short"},    {"status", "CLOSED"},       {"side", "LONG"},
               {"entry_type", "LIMIT"}, {"fill_price", 2650.0},     {"filled_timestamp", filled},
               {"broker_position_id", 100000 + i}, {"exit_price", 2660.0}, {"close_reason", "TP"},
               {"realized_pnl", 10.0}, {"samples", Json::array({{{"timestamp", filled}, {"price", 2650.0}}})}};
    files.push_back(lifecycle / (stem + "_" + id + ".json"));
    write_plain(files.back(), trade);
    const bool fill = i % 2 == 0;
    Json event = fill ? Json{{"time_beijing", fd::format_time(filled, 8 * 3600, "%Y-%m-%dT%H:%M:%S+08:00")},
                             {"event", "entry_filled"},
                             {"trade_id", id},
                             {"broker_position_id", 100000 + i},
                             {"filled_timestamp", filled},
                             {"side", "LONG"},
                             {"entry_price", 2650.0}}
                      : Json{{"time_beijing", fd::format_time(filled, 8 * 3600, "%Y-%m-%dT%H:%M:%S+08:00")},
                             {"event", "entry_submitted"},
                             {"trade_id", id},
                             {"plan", {{"side", "LONG"}, {"entry_price", 2650.0}}}};
    files.push_back(orders / (fd::format_time(filled, 8 * 3600, "%Y%m%d_%H%M%S_%f") + ".txt"));
    write_plain(files.back(), event);
  }
  const bool cold = state.range(0) == 1;
  const double expected = engine->_next_entry_allowed();
  if (!(expected > kNoon)) {
    state.SkipWithError("the history gave no wait");
    return;
  }
  double answer = 0.0;
  if (cold) {
    qv::bench::paired(
        state, [&] { answer = engine->_next_entry_allowed(); },
        [&] {
          for (const fs::path& p : files) benchmark::DoNotOptimize(fd::read_json_file(p));
        },
        [&] { engine = desk.new_engine(); });
  } else {
    // The event of the iteration before is removed, so the folder keeps its
    // size; through the pruner's removal, as the program removes records.
    std::optional<fs::path> fresh;
    double logged_at = kNoon - 30.0;
    qv::bench::paired(
        state, [&] { answer = engine->_next_entry_allowed(); },
        [&] {
          struct stat info {};
          benchmark::DoNotOptimize(::stat(lifecycle.c_str(), &info));
          benchmark::DoNotOptimize(::stat(orders.c_str(), &info));
          benchmark::DoNotOptimize(fd::read_json_file(*fresh));
        },
        [&] {
          std::error_code ec;
          if (fresh) fd::remove_record_file(*fresh, ec);
          logged_at += 0.001;
          fresh = qv::pure_ai::write_role_log(engine->log_root(), "orders",
                                              Json{{"event", "pending_no_longer_present"},
                                                   {"pending", {{"side", "LONG"}, {"entry_price", 2650.0}}}},
                                              logged_at);
        });
    if (fresh) fs::remove(*fresh);
  }
  qv::bench::at_most(state, "ratio", 1.5);
  if (answer != expected) state.SkipWithError("the answer changed between calls");
  state.SetLabel(cold ? "new engine" : "asked again after a new order event");
}
BENCHMARK(BM_NextEntryAllowed)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
