// The exchange ladder in the window over a fake venue whose every answer is
// held for seconds: what its panels say while the venue is slow, offscreen.
#include <gtest/gtest.h>

#include <QApplication>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "shell/app.h"
#include "shell/dialogs.h"
#include "support/exchange_window_fixture.h"
#include "support/temp_dir.h"

namespace qv::shell {
namespace {

using Venue = testing::WindowVenue;

struct ScratchRoot {
  testing::TempDir dir;
};

class SlowLadderWindow : public ::testing::TestWithParam<Venue>,
                         protected ScratchRoot,
                         protected testing::ExchangeWindowSetup {
 protected:
  SlowLadderWindow() : ExchangeWindowSetup(dir.path(), GetParam()) {}

  void SetUp() override {
    setenv("TZ", "UTC", 1);
    setenv("APPDATA", (dir / "appdata").c_str(), 1);
    prepare();
    set_box_handler([](BoxKind, const std::string&, const std::string&) { return false; });
  }
  void TearDown() override {
    set_answer_delay(0);
    if (app) app->exit_application();
    app.reset();
    set_box_handler({});
  }
  void make() {
    AppOptions options = app_options();
    options.maximize = false;
    options.exchange_time_scale = 0.02;
    options.show_settings = [](QDialog&) {};
    app = std::make_unique<App>(std::move(options));
  }
  // The ladder laid at the venue with smart trading on.
  void start_ladder(int levels) {
    write_martingale_config(store_account());
    set_mode("martingale");
    ASSERT_EQ(answer_ladder(levels).value_or(0), static_cast<std::size_t>(levels));
    make();
    app->enable_smart_trading();
    app->wait_for_workers();
    ASSERT_TRUE(ladder_passes_until([&] { return mode() == "AI_PENDING_ACTIVE"; })) << app->router().state().dump();
  }
  std::string mode() { return foundation::to_trimmed_text(app->router().state()["mode"]); }
  // Real time, at most 60 s, with a pass every 50 ms that waits for its
  // background step; none starts while the ladder's analysis runs.
  bool ladder_passes_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      for (int i = 0; i < 800 && foundation::truthy(app->router().state()["analysis_busy"]); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      app->refresh_pass();
      app->wait_for_workers();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }
  // Real time with the event loop running: the window's own passes as their
  // timer fires, `look` after every turn.
  bool events_until(const std::function<bool()>& done, int seconds, const std::function<void()>& look = {}) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      if (look) look();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }
  // Neither a position nor an order of any kind on the ladder's symbol.
  bool venue_flat() {
    if (binance) {
      for (const char* side : {"BOTH", "LONG", "SHORT"}) {
        const auto amount = foundation::read_finite(Json(binance->position_amount(venue.ladder_symbol, side)));
        if (amount && *amount != 0) return false;
      }
      return binance->open_orders(venue.ladder_symbol).empty() && binance->open_algo_orders(venue.ladder_symbol).empty();
    }
    for (const char* side : {"net", "long", "short"}) {
      const auto size = foundation::read_finite(Json(okx->position_size(venue.ladder_symbol, side)));
      if (size && *size != 0) return false;
    }
    return okx->pending_orders(venue.ladder_symbol).empty() && okx->algo_orders(venue.ladder_symbol).empty();
  }
  std::map<std::string, std::string> panels() {
    std::map<std::string, std::string> out;
    for (const char* key : {"mode", "bridge", "counts", "pnl", "trade_detail", "message", "next", "until", "mt5", "decision"}) {
      out[key] = app->var(key);
    }
    return out;
  }

  std::unique_ptr<App> app;
};

INSTANTIATE_TEST_SUITE_P(Venues, SlowLadderWindow, ::testing::Values(testing::kWindowBinance, testing::kWindowOkx),
                         [](const auto& info) { return info.param.exchange; });

// A filled level and the safe exit with every answer held: once the exit is
// done and the venue holds nothing of ours, the panels show it in the same
// pass, and never a result or countdown beside an empty book.
TEST_P(SlowLadderWindow, ASlowSafeExitLeavesNoPastOnThePanels) {
  start_ladder(3);
  if (HasFatalFailure()) return;
  set_price(venue.ladder_symbol, ladder_fill_price());
  ASSERT_TRUE(ladder_passes_until([&] { return app->var("counts").rfind("1 / ", 0) == 0; })) << app->var("counts");

  set_answer_delay(2.0);
  std::set<std::string> past;
  bool done_shown = false;
  auto look = [&] {
    const auto shown = panels();
    const std::string line = shown.at("counts") + " · " + shown.at("pnl") + " · " + shown.at("trade_detail") + " · " +
                             shown.at("message");
    const bool empty_book = shown.at("counts") == "0 / 0";
    if (empty_book && shown.at("pnl").rfind("0.00 ", 0) != 0) past.insert("result: " + line);
    if (empty_book && shown.at("message").find("当前浮盈亏") != std::string::npos) past.insert("message: " + line);
    for (const auto& [key, value] : shown) {
      if (empty_book && value.find("剩余") != std::string::npos) past.insert("countdown: " + key + " " + value);
    }
    // The exit's end on the panel: what it says of the book is what the
    // engine read to end it.
    if (shown.at("mode") == "等待操作") {
      done_shown = true;
      if (!empty_book || shown.at("trade_detail").rfind("当前无交易所马丁持仓和挂单", 0) != 0) past.insert("done: " + line);
    }
  };
  app->request_safe_exit();
  ASSERT_TRUE(events_until([&] { return done_shown && venue_flat(); }, 400, look))
      << app->var("mode") << " flat " << venue_flat();
  set_answer_delay(0);
  // A few passes more on the flat venue.
  for (int i = 0; i < 3; ++i) {
    app->refresh_pass();
    app->wait_for_workers();
    look();
  }
  EXPECT_TRUE(past.empty()) << foundation::join(std::vector<std::string>(past.begin(), past.end()), "\n");
  EXPECT_EQ(app->var("counts"), "0 / 0");
  EXPECT_EQ(app->var("pnl").rfind("0.00 ", 0), 0u) << app->var("pnl");
}

// Every venue answer held 5 s with the ladder resting and smart trading on:
// the ladder stays live and supervised on every tick through a whole slow
// read of the venue, and no panel says offline or names MT5.
TEST_P(SlowLadderWindow, AVenueHeldFiveSecondsNeverReadsAsOffline) {
  start_ladder(3);
  if (HasFatalFailure()) return;
  set_answer_delay(5.0);
  std::set<std::string> wrong;
  int supervised = 0;
  int reads = 0;
  std::string read_at = foundation::to_text(app->router().state()["account"]["timestamp"]);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  // The first read to land may have begun before the answers were held; the
  // second began after and took the whole slow time.
  while ((reads < 2 || supervised < 3) && std::chrono::steady_clock::now() < until) {
    app->refresh_pass();
    app->wait_for_workers();  // the tick this pass started has run
    const Json state = app->router().state();
    const Json& account = state["account"];
    // The tick supervises a live ladder when it is on, online and active.
    if (foundation::to_text(state["mode"]) == "AI_PENDING_ACTIVE" && foundation::is_json_true(state["smart_enabled"]) &&
        foundation::is_json_true(account["online"])) {
      ++supervised;
    } else {
      wrong.insert("tick: " + foundation::to_text(state["mode"]) + " " + foundation::to_text(state["message"]));
    }
    app->refresh_pass();  // the panels of that tick
    for (const auto& [key, value] : panels()) {
      if (value.find("离线") != std::string::npos || value.find("MT5") != std::string::npos) {
        wrong.insert(key + ": " + value);
      }
    }
    if (const std::string at = foundation::to_text(account["timestamp"]); at != read_at) {
      read_at = at;
      ++reads;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  set_answer_delay(0);
  EXPECT_GE(reads, 2);
  EXPECT_GE(supervised, 3);
  EXPECT_TRUE(wrong.empty()) << foundation::join(std::vector<std::string>(wrong.begin(), wrong.end()), "\n");
}

}  // namespace
}  // namespace qv::shell
