#include "history_root.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "foundation/atomic_file.h"
#include "foundation/clock.h"
#include "foundation/curve.h"
#include "foundation/json.h"
#include "foundation/trading_clock.h"
#include "pure_ai/trader_logs.h"
#include "rules/trade_lifecycle.h"

namespace qv::bench {
namespace fs = std::filesystem;
namespace fd = qv::foundation;

namespace {

// The file's times become the moment its name carries.
void stamp(const fs::path& path, double epoch) {
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(std::floor(epoch));
  times[0].tv_nsec = static_cast<long>((epoch - std::floor(epoch)) * 1e9);
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    throw std::runtime_error("cannot set the time of " + path.string());
  }
}

// 32 lower-case hex digits, unique per n.
std::string hex_id(unsigned long long n) {
  return fmt::format("{:016x}{:016x}", n * 0x9E3779B97F4A7C15ULL, n + 1);
}

// A bar table like the ones AI inputs carry: n rows of time, OHLC and volume.
Json bar_rows(double t, int n, double base) {
  Json rows = Json::array();
  for (int i = 0; i < n; ++i) {
    const double close = base + std::sin(t / 900.0 + i) * 3.0;
    rows.push_back(Json::array({static_cast<long long>(t) - 300LL * (n - i), close - 0.4, close + 1.1, close - 1.3,
                                close, 120 + (i * 37) % 400}));
  }
  return rows;
}

double price_at(double t) { return 2650.0 + std::sin(t / 7200.0) * 12.0; }

Json ai1_record(double t) {
  Json input{{"mt5_market", {{"symbol", "XAUUSD"}, {"m5", bar_rows(t, 48, price_at(t))}, {"m15", bar_rows(t, 32, price_at(t))}}},
             {"order_flow_issue", ""}};
  Json output{{"summary", "价格在区间上沿受阻，等待回踩确认后的延续或失败突破。"},
              {"regime", "range"},
              {"direction", "neutral"},
              {"confidence", 0.55},
              {"market_map", {{"support", fmt::format("{:.2f}", price_at(t) - 8)}, {"resistance", fmt::format("{:.2f}", price_at(t) + 8)}}},
              {"remaining_day_forecast", "区间震荡，上破需放量确认"},
              {"supporting_evidence", Json::array({"M15高点未被突破", "Delta背离", "亚洲盘低波动"})}};
  return Json{{"input", input}, {"output", output}};
}

Json ai2_record(double t, bool trade) {
  Json input{{"market", {{"m5", bar_rows(t, 24, price_at(t))}}}, {"constraints", {{"minimum_reward_risk", 1.5}}}};
  Json output = trade ? Json{{"action", "LONG"},
                             {"entry_type", "LIMIT"},
                             {"entry_price", price_at(t) - 1.0},
                             {"stop_loss", price_at(t) - 9.0},
                             {"take_profit", price_at(t) + 14.0},
                             {"reason", "回踩支撑后做多，止损放在结构低点下方。"}}
                      : Json{{"action", "NO_TRADE"},
                             {"reason", "位置不佳，等待价格回到区间边缘。"},
                             {"observation_plan", {{"hypothesis", "守住支撑则看多"}}}};
  return Json{{"input", input}, {"output", output}};
}

Json ai4_record(double t) {
  return Json{{"input", {{"position", {{"side", "LONG"}, {"open_price", price_at(t) - 2.0}}}, {"m1", bar_rows(t, 16, price_at(t))}}},
              {"output", {{"action", "HOLD"}, {"reason", "结构未破坏，继续持有。"}, {"confidence", 0.6}}}};
}

Json ai3_rolling(double t) {
  return Json{{"kind", "rolling"},
              {"output", {{"summary", "最近的入场位置偏追价，建议等待回踩。"},
                          {"grade", "B"},
                          {"loss_attribution", Json::array({"entry_timing"})},
                          {"time", fd::iso_beijing(t)}}}};
}

Json ai3_daily(const std::string& day) {
  return Json{{"trading_day", day},
              {"grade", "B"},
              {"next_day_reference", "继续只在区间边缘入场。"},
              {"next_day_frequency_reference", {{"maximum_entries_per_hour", 2}}},
              {"serious_problems", Json::array({"追价入场"})},
              {"strengths", Json::array({"止损纪律"})}};
}

// One trade of the journal from the decision to its close, with its order events.
void write_trade(rules::TradeLifecycleJournal& journal, const rules::LifecycleFiles& files, fd::ManualClock& clock,
                 const fs::path& log_root, double t, long long broker_id, HistoryCounts& counts) {
  const double entry = price_at(t);
  const bool long_side = broker_id % 2 == 0;
  const std::string side = long_side ? "LONG" : "SHORT";
  const double sign = long_side ? 1.0 : -1.0;
  clock.set(t);
  rules::LifecycleBegin begin;
  begin.venue = "mt5";
  begin.symbol = "XAUUSD";
  begin.profile = "short";
  begin.decision_price = entry;
  begin.planned_side = side;
  begin.entry_type = "LIMIT";
  begin.requested_entry = entry;
  begin.stop_loss = entry - sign * 8.0;
  begin.take_profit = entry + sign * 12.0;
  const Json open = journal.begin(begin);
  const std::string trade_id = open.value("trade_id", std::string());
  stamp(pure_ai::write_role_log(log_root, "orders",
                                Json{{"event", "entry_submitted"},
                                     {"trade_id", trade_id},
                                     {"plan", {{"side", side}, {"entry_price", entry}, {"stop_loss", begin.stop_loss}}}},
                                t),
        t);
  const double filled = t + 60.0;
  clock.set(filled);
  rules::LifecycleFill fill;
  fill.side = side;
  fill.fill_price = entry;
  fill.filled_at = filled;
  fill.broker_id = broker_id;
  fill.quantity = 0.01;
  journal.filled(fill);
  stamp(pure_ai::write_role_log(log_root, "orders",
                                Json{{"event", "entry_filled"},
                                     {"trade_id", trade_id},
                                     {"broker_position_id", broker_id},
                                     {"filled_timestamp", filled},
                                     {"side", side},
                                     {"entry_price", entry}},
                                filled),
        filled);
  for (int k = 1; k <= 4; ++k) {
    clock.set(filled + 240.0 * k);
    journal.observe_price(entry + sign * 0.8 * k, filled + 240.0 * k);
  }
  const double closed = filled + 1200.0;
  clock.set(closed);
  rules::LifecycleClose close;
  close.reason = "TP";
  close.exit_price = entry + sign * 4.0;
  close.realized_pnl = 4.0;
  const Json finished = journal.close(close);
  clock.set(closed + 60.0);
  journal.observe_price(entry + sign * 4.5, closed + 60.0, false);
  stamp(pure_ai::write_role_log(log_root, "orders", Json{{"event", "position_finished"}, {"lifecycle", finished}},
                                closed),
        closed);
  counts.order_events += 3;
  if (const auto path = files.closed_file_of(trade_id)) {
    stamp(*path, closed + 60.0);
    ++counts.closed_trades;
  }
}

}  // namespace

HistoryCounts write_history(const HistoryScope& scope, int days, double end, const HistoryDay& per_day) {
  HistoryCounts counts;
  for (std::string_view category : pure_ai::ROLE_LOG_CATEGORIES) fs::create_directories(scope.log_root / std::string(category));
  fs::create_directories(scope.log_root / "ai3" / "daily");
  fs::create_directories(scope.data_root);
  fs::create_directories(scope.curve_path.parent_path());
  fd::ManualClock clock(end - days * 86400.0);
  rules::TradeLifecycleJournal journal(scope.data_root, scope.log_root, clock);
  const rules::LifecycleFiles files{scope.data_root, scope.log_root};
  fd::CurveStore curve(500, scope.curve_path, true, "Demo-Server|51234567", clock);
  long long broker_id = 700000;
  unsigned long long cycle = 1;

  // Oldest day first, so every writer sees time move forward.
  for (int d = days - 1; d >= 0; --d) {
    const double start = end - (d + 1) * 86400.0;
    auto at = [&](int i, int n, double offset) { return start + (i + offset) * 86400.0 / n; };
    for (int i = 0; i < per_day.analyses; ++i) {
      const double t = at(i, per_day.analyses, 0.1);
      stamp(pure_ai::write_role_log(scope.log_root, "ai1", ai1_record(t), t), t);
      stamp(pure_ai::write_role_log(scope.log_root, "ai2", ai2_record(t + 20.0, i % 8 == 0), t + 20.0), t + 20.0);
      counts.role_logs += 2;
    }
    for (int i = 0; i < per_day.position_reviews; ++i) {
      const double t = at(i, per_day.position_reviews, 0.3);
      stamp(pure_ai::write_role_log(scope.log_root, "ai4", ai4_record(t), t), t);
      ++counts.role_logs;
    }
    for (int i = 0; i < per_day.rolling_reviews; ++i) {
      const double t = at(i, per_day.rolling_reviews, 0.7);
      stamp(pure_ai::write_role_log(scope.log_root, "ai3", ai3_rolling(t), t), t);
      ++counts.role_logs;
    }
    // Late in each slot, so the newest trade was filled within the last hour.
    for (int i = 0; i < per_day.trades; ++i) {
      write_trade(journal, files, clock, scope.log_root, at(i, per_day.trades, 0.75), broker_id++, counts);
    }
    for (int i = 0; i < per_day.curve_samples; ++i) {
      const double t = at(i, per_day.curve_samples, 0.5);
      clock.set(t);
      const double equity = 10000.0 + std::sin(t / 5000.0) * 40.0;
      if (curve.append_account(Json{{"online", true},
                                    {"balance", 10000.0 + (i / 24) * 4.0},
                                    {"equity", equity},
                                    {"login", "51234567"},
                                    {"server", "Demo-Server"},
                                    {"currency", "USD"}})) {
        ++counts.curve_rows;
      }
    }
    // The day's review is written at its end (the next day's first minutes).
    const double review_time = start + 86400.0 - 600.0;
    const std::string day = fd::trading_day_key(review_time);
    const fs::path daily = scope.log_root / "ai3" / "daily" / (day + ".json");
    fd::write_file_atomic(daily, fd::to_json_text(ai3_daily(day), fd::kFileJson));
    stamp(daily, review_time);
    stamp(pure_ai::write_role_log(scope.log_root, "ai3", Json{{"kind", "daily"}, {"output", ai3_daily(day)}}, review_time),
          review_time);
    ++counts.role_logs;
    ++counts.daily_reviews;

    if (!scope.hybrid_log_root.empty()) {
      for (int i = 0; i < per_day.hybrid_cycles; ++i) {
        const double t = at(i, per_day.hybrid_cycles, 0.4);
        const std::string id = hex_id(cycle++);
        for (const char* role : {"ai1", "ai2", "ai3", "ai4"}) {
          if (std::string(role) == "ai4" && i % 2 != 0) continue;
          const fs::path folder = scope.hybrid_log_root / role;
          fs::create_directories(folder);
          fd::AtomicWriteOptions options;
          options.temp_name = id + ".tmp";
          const fs::path path = folder / (id + ".json");
          const Json record = std::string(role) == "ai4" ? ai4_record(t) : ai1_record(t);
          fd::write_json_atomic(path, Json{{"cycle_id", id}, {"role", role}, {"record", record}}, fd::kFileJson,
                                options);
          stamp(path, t);
          ++counts.hybrid_logs;
        }
      }
    }
  }
  return counts;
}

}  // namespace qv::bench
