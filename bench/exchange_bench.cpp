// Symbol search over a venue-sized catalog and the position summary, both run on
// every keystroke or status refresh of the main window; the readers of the
// venues' candle answers, which every market read runs six times; and the
// exchange engine's idle loop pass against its I/O floor.
//
// BM_ExchangeIdlePass: one loop pass of an engine bound to the fake Binance,
// smart trading on, flat, no order and its next analysis a year away, so the
// pass only reads: active_mode.json, the positions and the open (plain and
// algo) orders of the symbol. The floor makes the same three signed requests
// over the same transport and reads active_mode.json and the runtime file. The
// manual clock moves 5 s before each iteration: past every short cache of the
// venue client, so each pass reads the venue afresh, and never into the
// balance refresh second. Its target is on `ratio`.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "exchange_desk.h"
#include "foundation/atomic_file.h"
#include "foundation/json.h"
#include "foundation/trading_clock.h"
#include "paired.h"
#include "venues/binance_http.h"
#include "venues/binance_parse.h"
#include "venues/exchange_catalog.h"
#include "venues/exchange_display.h"
#include "venues/okx_parse.h"

namespace {

std::vector<std::string> catalog() {
  std::vector<std::string> out;
  for (int i = 0; i < 1500; ++i)
    out.push_back("COIN" + std::to_string(i) + (i % 3 ? "USDT" : "-USDT-SWAP"));
  out.push_back("BTCUSDT");
  return out;
}

void BM_FilterSymbols(benchmark::State& state) {
  const auto symbols = catalog();
  for (auto _ : state) benchmark::DoNotOptimize(qv::venues::filter_symbols(symbols, "比特币"));
}
BENCHMARK(BM_FilterSymbols);

void BM_ResolveSymbol(benchmark::State& state) {
  const auto symbols = catalog();
  for (auto _ : state) benchmark::DoNotOptimize(qv::venues::resolve_symbol(symbols, "coin12"));
}
BENCHMARK(BM_ResolveSymbol);

void BM_FormatPositions(benchmark::State& state) {
  qv::Json positions = qv::Json::array();
  for (int i = 0; i < 7; ++i)
    positions.push_back({{"positionAmt", "-0.010"},
                         {"entryPrice", "50000.00"},
                         {"markPrice", "49500.5"},
                         {"unRealizedProfit", "4.50"},
                         {"leverage", "20"}});
  qv::Json orders =
      qv::Json::array({{{"type", "STOP_MARKET"}, {"stopPrice", "51000"}},
                       {{"type", "LIMIT"}, {"reduceOnly", true}, {"price", "48000.00"}}});
  for (auto _ : state)
    benchmark::DoNotOptimize(
        qv::venues::format_exchange_positions(positions, orders, "BTCUSDT", "USDT"));
}
BENCHMARK(BM_FormatPositions);

// 1000 rows of /fapi/v1/klines (the external candles' size) read into bars.
void BM_BinanceKlines1000(benchmark::State& state) {
  qv::Json rows = qv::Json::array();
  for (long long i = 0; i < 1000; ++i) {
    const long long t = 1767225600000LL + i * 60000;
    rows.push_back(qv::Json::array({t, "93850.10", "93910.00", "93820.40", "93890.70", "152.318",
                                    t + 59999, "14300812.55", 2114, "91.391", "8580487.53", "0"}));
  }
  for (auto _ : state) {
    auto klines = qv::venues::parse_klines(rows, "1m");
    qv::venues::check_klines_rising(klines, "1m");
    benchmark::DoNotOptimize(qv::venues::market_bars(klines));
  }
}
BENCHMARK(BM_BinanceKlines1000);

// 240 candles of /api/v5/market/candles (one M1 read), newest first.
void BM_OkxCandles240(benchmark::State& state) {
  qv::Json data = qv::Json::array();
  for (long long i = 239; i >= 0; --i)
    data.push_back(
        qv::Json::array({std::to_string(1767225600000LL + i * 60000), "3341.00", "3344.20",
                         "3340.70", "3343.90", "1502.7", "150.27", "502310.9", "1"}));
  for (auto _ : state) benchmark::DoNotOptimize(qv::venues::okx_candles(data, "1m"));
}
BENCHMARK(BM_OkxCandles240);

// The identity of a file's current bytes: an atomic rewrite gives a new inode.
struct FileStamp {
  ino_t inode = 0;
  long long mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

void BM_ExchangeIdlePass(benchmark::State& state) {
  qv::bench::ExchangeDesk desk;
  auto engine = desk.new_engine();
  try {
    engine->enable();
  } catch (const std::exception& e) {
    state.SkipWithError((std::string("the engine did not start: ") + e.what()).c_str());
    return;
  }
  const double far = desk.clock.now() + 365.0 * 86400.0;
  engine->update_state([&](qv::exchange::ExchangeState& st) { st.next_analysis_at = far; });
  // The first passes cache the balance and start the day's review; the timed
  // ones are the steady idle passes.
  for (int i = 0; i < 3; ++i) {
    desk.clock.advance(5.0);
    engine->_loop_pass();
  }
  for (int i = 0; i < 3000 && engine->running_workers() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto before = engine->status();
  if (engine->running_workers() > 0 || !before.enabled || before.next_analysis_at != far ||
      !engine->cached_positions().empty() || !engine->cached_orders().empty()) {
    state.SkipWithError(("the engine is not on and idle: " + before.mode + " " + before.message).c_str());
    return;
  }

  const std::filesystem::path mode = desk.root / "data" / "active_mode.json";
  const std::filesystem::path runtime = engine->runtime_path();
  const FileStamp runtime_before = stamp_of(runtime);
  qv::venues::BinanceRest rest(qv::bench::kExchangeKey, qv::bench::kExchangeSecret,
                               desk.venue.base_urls(), desk.http, desk.clock);
  const qv::Json symbol{{"symbol", qv::bench::kExchangeSymbol}};
  rest.request("GET", "/fapi/v1/openOrders", symbol, true);  // its first request syncs the clock
  desk.venue.clear_journal();
  // Past the next 06:00 Beijing a pass would start another day's review.
  const double next_day = qv::foundation::trading_day_start(desk.clock.now()) + 86400.0;

  qv::bench::paired(
      state, [&] { benchmark::DoNotOptimize(engine->_loop_pass()); },
      [&] {
        benchmark::DoNotOptimize(qv::foundation::read_json_file(mode));
        benchmark::DoNotOptimize(qv::foundation::read_json_file(runtime));
        benchmark::DoNotOptimize(rest.request("GET", "/fapi/v2/positionRisk", symbol, true));
        benchmark::DoNotOptimize(rest.request("GET", "/fapi/v1/openOrders", symbol, true));
        benchmark::DoNotOptimize(rest.request("GET", "/fapi/v1/openAlgoOrders", symbol, true));
      },
      [&] { desk.clock.advance(5.0); });
  qv::bench::at_most(state, "ratio", 2.0);

  if (desk.clock.now() >= next_day) {
    state.SkipWithError("the run reached the next trading day: too many iterations for one idle day");
    return;
  }
  // Both sides made the same reads, and nothing else reached the venue but the
  // time requests that keep each side's signing clock fresh (every 5 minutes).
  const auto reads = static_cast<std::size_t>(state.iterations()) * 2;
  std::string extra;
  for (const auto& r : desk.venue.journal()) {
    if (r.path == "/fapi/v2/positionRisk" || r.path == "/fapi/v1/openOrders" ||
        r.path == "/fapi/v1/openAlgoOrders" || r.path == "/fapi/v1/time")
      continue;
    if (extra.find(r.path) == std::string::npos) extra += " " + r.method + " " + r.path;
  }
  if (!extra.empty()) {
    state.SkipWithError(("an idle pass made venue requests beyond its reads:" + extra).c_str());
    return;
  }
  for (const char* path : {"/fapi/v2/positionRisk", "/fapi/v1/openOrders", "/fapi/v1/openAlgoOrders"}) {
    if (desk.venue.requests(path, "GET").size() != reads) {
      state.SkipWithError((std::string("the passes did not read ") + path + " once each").c_str());
      return;
    }
  }
  const auto after = engine->status();
  if (after.mode != before.mode || after.message != before.message || stamp_of(runtime) != runtime_before)
    state.SkipWithError("an idle pass changed or rewrote the runtime state");
}
BENCHMARK(BM_ExchangeIdlePass)->Unit(benchmark::kMicrosecond);

}  // namespace
