/*
 * Turns the active mode and the chosen venue into one engine and passes the user's commands to it.
 * controller() makes that choice from the mode text, copied under the lock, and a new settings
 * snapshot, so a changed venue counts from the next call; state, refresh, disabling and the safe
 * exit all go through it. enable_smart() and open_mt5() repeat the test by hand because some of
 * their branches first need a working MT5 setup. A mode switch runs in a fixed order: engines off,
 * nothing left open in the mode being left, the file, then memory. Refusals travel as exceptions
 * with the text for the user.
 */
#include "shell/mode_router.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "foundation/atomic_file.h"
#include "foundation/errors.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "operator/status_text.h"

namespace qv::shell {

namespace fs = std::filesystem;
using foundation::Error;
using foundation::ValueError;

namespace {

// Guards both the text from the file and the caller's argument. The match is exact, so "Hybrid" is
// unknown.
bool known_mode(const std::string& mode) {
  return mode == kModeMartingale || mode == kModeTrader || mode == kModeHybrid;
}

// The error_code form makes a missing or unreadable path answer false instead of throwing.
bool is_dir(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// Gives a failed half of the hybrid exit the form of a result, so that it can stand in the same
// array as the other half.
Json error_record(const std::exception& error) {
  return Json{{"success", false}, {"error", error.what()}};
}

}  // namespace

// Looks at the disk at every call, so a folder removed while the program runs changes the answer.
// The data folder is tested for emptiness before the join, since an empty path joined with "MQL5"
// would be looked up in the working directory.
bool mt5_configuration_available(const foundation::Config& config) {
  try {
    std::error_code error;
    if (config.mt5_executable.empty() || !fs::is_regular_file(config.mt5_executable, error)) {
      return false;
    }
    return !config.mt5_data_dir.empty() && is_dir(config.mt5_data_dir / "MQL5") &&
           is_dir(config.mt5_data_dir / "config");
  } catch (const std::exception&) {
    return false;
  }
}

// An empty venue counts as "mt5", and "mt5" without a usable setup becomes "exchange"; other text
// passes unchanged. The config is not altered, and trader_on_exchange() goes by the stored text,
// so this answer does not decide which engine runs.
std::string settings_venue_for(const foundation::Config& config) {
  std::string venue = config.pure_ai_venue.empty() ? "mt5" : config.pure_ai_venue;
  if (venue == "mt5" && !mt5_configuration_available(config)) return "exchange";
  return venue;
}

// pure_ai wins when both flags are set. Zeros from an offline account mean that nothing was seen,
// not that nothing is open, which is why switch_mode() also asks the saved ladder.
OwnedCounts owned_mt5_activity(const venues::AccountState& account, bool pure_ai,
                               bool martingale_ai_pending) {
  if (!account.online) return {};
  // The service counts hybrid-tagged trades inside both own views; they belong
  // to hybrid mode. A ladder view that cannot separate them keeps them counted.
  auto without = [](long long all, long long tagged) { return std::max<long long>(0, all - std::max<long long>(0, tagged)); };
  // With 5 own positions of which 2 are hybrid, 3 are counted. The clamps cover views that
  // disagree: 2 own less 5 tagged gives 0, and a negative tagged count is taken as 0.
  if (pure_ai) {
    const venues::OwnedTraderView hybrid = account.pure_ai.hybrid();
    return {without(account.pure_ai.positions(), hybrid.positions()),
            without(account.pure_ai.orders(), hybrid.orders())};
  }
  if (martingale_ai_pending) {
    long long positions = 0, orders = 0, tagged_positions = 0, tagged_orders = 0;
    // Both sides are summed before the tagged share comes off, so the clamp works on totals: long
    // 1 own and 2 tagged, short 3 own and 0 tagged, gives 4 - 2 = 2, where clamping each side
    // would give 3.
    for (const char* side : {"long", "short"}) {
      const auto own = account.martingale_ai.side(side);
      positions += own.positions;
      orders += own.orders;
      if (const auto tagged = account.martingale_ai.hybrid_side(side)) {
        tagged_positions += tagged->positions;
        tagged_orders += tagged->orders;
      }
    }
    return {without(positions, tagged_positions), without(orders, tagged_orders)};
  }
  return {account.positions, account.orders};
}

// The mode must be settled before the engines are touched, because it decides which of them are
// switched off. The engine pointers are used without a null test, here and in the methods below,
// so each must be set and must outlive the router.
ModeRouter::ModeRouter(fs::path root, std::shared_ptr<foundation::SharedConfig> config,
                       RouterEngines engines)
    : root_(std::move(root)),
      path_(root_ / "data" / "active_mode.json"),
      config_(std::move(config)),
      engines_(engines) {
  Json stored;
  bool readable = true;
  try {
    stored = foundation::read_json_file(path_);
  } catch (const std::exception&) {
    readable = false;
  }
  // A file that cannot be read or is not an object is replaced at once. An object with a missing
  // or unknown active_mode stays on disk as it is; memory then keeps the member's initial value,
  // also the trader mode, until the next switch writes the file.
  if (!readable || !stored.is_object()) {
    write_mode(kModeTrader);
  } else if (auto it = stored.find("active_mode");
             it != stored.end() && it->is_string() && known_mode(it->get<std::string>())) {
    active_mode_ = it->get<std::string>();
  }

  const std::string mode = active_mode();
  // Both venues of an inactive mode are switched off, whichever is configured now, because the
  // venue can change later without a mode switch. The hybrid interface has no flag-only call, so
  // its ordinary disable() is used.
  if (mode != kModeTrader) {
    engines_.pure_ai->force_off();
    engines_.exchange->force_off();
  }
  if (mode != kModeMartingale) {
    engines_.martingale->force_smart_off();
    engines_.martingale_exchange->force_smart_off();
  }
  if (mode != kModeHybrid) engines_.hybrid->disable();
}

// The copy is made under the lock, so the refresh worker does not hold a reference to text that
// write_mode() is replacing.
std::string ModeRouter::active_mode() const {
  std::lock_guard lock(mode_mutex_);
  return active_mode_;
}

// Only the exact text "exchange" selects the exchange; an empty or unknown venue means MT5. The
// same holds for the trader below.
bool ModeRouter::martingale_on_exchange() const {
  return settings()->martingale_venue == "exchange";
}
bool ModeRouter::trader_on_exchange() const { return settings()->pure_ai_venue == "exchange"; }
bool ModeRouter::mt5_available() const { return mt5_configuration_available(*settings()); }

// Hybrid has one engine and ignores both venue settings. A mode that is neither martingale nor
// hybrid is served as trader: "pure_ai" with the venue "exchange" gives ActiveEngine::exchange.
ActiveEngine ModeRouter::controller() const {
  const std::string mode = active_mode();
  if (mode == kModeMartingale) {
    return martingale_on_exchange() ? ActiveEngine::martingale_exchange : ActiveEngine::martingale;
  }
  if (mode == kModeHybrid) return ActiveEngine::hybrid;
  return trader_on_exchange() ? ActiveEngine::exchange : ActiveEngine::pure_ai;
}

// pure_ai leaves the switch for the last return, so each path has a value without a default label,
// and a compiler can still warn when a new engine is not listed. The same form is used in the
// other commands that switch on controller().
Json ModeRouter::state() const {
  switch (controller()) {
    case ActiveEngine::martingale:
      return engines_.martingale->state();
    case ActiveEngine::martingale_exchange:
      return engines_.martingale_exchange->state();
    case ActiveEngine::hybrid:
      return engines_.hybrid->state();
    case ActiveEngine::exchange:
      return engines_.exchange->status();
    case ActiveEngine::pure_ai:
      break;
  }
  return engines_.pure_ai->status();
}

// An exception from the second read is not caught here: active_owned_activity() turns it into its
// unknown answer, and in switch_mode() it ends the switch before anything is written.
venues::AccountState ModeRouter::fresh_state() {
  try {
    return engines_.bridge->read_fresh_state();
  } catch (const std::exception&) {
    return engines_.bridge->read_state();
  }
}

void ModeRouter::write_mode(const std::string& mode) {
  foundation::AtomicWriteOptions options;
  options.temp_name = "active_mode.tmp";
  foundation::write_json_atomic(path_, Json{{"active_mode", mode}}, foundation::kFileJson, options);
  // Locked only after the disk work, so readers of the mode do not wait for the file.
  std::lock_guard lock(mode_mutex_);
  active_mode_ = mode;
}

// The unknown answer is one position and one order rather than zero, so a caller that tests for
// zero takes an unreadable account as busy.
OwnedCounts ModeRouter::active_owned_activity() {
  const OwnedCounts unknown{1, 1};
  switch (controller()) {
    case ActiveEngine::hybrid: {
      try {
        venues::AccountState account = fresh_state();
        const Json& ladder = account.martingale_ai.raw;
        const Json& trader = account.pure_ai.raw;
        // The raw keys are tested first because the counts below rely on them. A bridge that does
        // not report hybrid trades separately gives the unknown answer, not a zero that looks like
        // an empty book.
        for (const char* key : {"hybrid_long_positions", "hybrid_short_positions",
                                "hybrid_long_orders", "hybrid_short_orders"}) {
          if (!ladder.is_object() || !ladder.contains(key)) return unknown;
        }
        if (!trader.is_object() || !trader.contains("hybrid") || !trader["hybrid"].is_object()) {
          return unknown;
        }
        venues::OwnedTraderView hybrid = account.pure_ai.hybrid();
        auto count = [&](const char* key) { return foundation::whole_or(ladder[key], 0); };
        // The hybrid mode trades through both a ladder and a trader, so the two are added: 2 long
        // and 1 short ladder positions with 1 trader position give 4.
        return {
            count("hybrid_long_positions") + count("hybrid_short_positions") + hybrid.positions(),
            count("hybrid_long_orders") + count("hybrid_short_orders") + hybrid.orders()};
      } catch (const std::exception&) {
        return unknown;
      }
    }
    case ActiveEngine::martingale_exchange: {
      try {
        ExchangeLadderRead read = engines_.martingale_exchange->fresh_exchange_read();
        return {read.positions, read.orders};
      } catch (const std::exception&) {
        return unknown;
      }
    }
    case ActiveEngine::martingale: {
      try {
        bool ladder = engines_.martingale->execution_mode() == "ai_pending";
        return owned_mt5_activity(fresh_state(), false, ladder);
      } catch (const std::exception&) {
        return unknown;
      }
    }
    case ActiveEngine::exchange:
      if (engines_.exchange->has_client()) {
        try {
          return engines_.exchange->symbol_activity();
        } catch (const std::exception&) {
          return unknown;
        }
      }
      [[fallthrough]];
    case ActiveEngine::pure_ai:
      try {
        return owned_mt5_activity(fresh_state(), true, false);
      } catch (const std::exception&) {
        return unknown;
      }
  }
  return unknown;
}

// Each refusal throws before write_mode(), so the mode stays as it was. Choosing the current mode
// returns before the checks and is therefore accepted even while its engine is on.
void ModeRouter::switch_mode(const std::string& mode) {
  if (!known_mode(mode)) throw ValueError("未知交易模式");
  const std::string current = active_mode();
  if (mode == current) return;
  // Engines of every mode and venue are asked, not just the active one, since controller() goes by
  // the settings of the moment and not by what is running.
  if (engines_.martingale->smart_enabled() || engines_.martingale_exchange->smart_enabled() ||
      engines_.pure_ai->enabled() || engines_.hybrid->enabled()) {
    throw Error("请先关闭当前模式的智能交易，再切换模式");
  }
  if (engines_.exchange->enabled()) throw Error("请先关闭交易员模式 · 交易所智能交易，再切换模式");

  const venues::AccountState account = fresh_state();
  if (current == kModeMartingale && !martingale_on_exchange()) {
    const bool ladder = engines_.martingale->execution_mode() == "ai_pending";
    const char* label = ladder ? "AI马丁" : "马丁EA";
    // In EA mode the account's totals count, whatever opened the trades; in "ai_pending" mode just
    // the ladder's own, less the hybrid ones. No position and 3 ladder orders are enough to
    // refuse.
    OwnedCounts owned = owned_mt5_activity(account, false, ladder);
    if (owned.positions > 0 || owned.orders > 0) {
      throw Error(fmt::format("{}仍有{}个持仓、{}个挂单，不能从马丁模式切换", label,
                              owned.positions, owned.orders));
    }
    // An offline read shows nothing, so the saved ladder decides.
    if (ladder && engines_.martingale->has_live_ladder_sides()) {
      throw Error(
          fmt::format("{}仍有未结束的挂单梯队（MT5当前无法确认），不能从马丁模式切换", label));
    }
  }
  if (current == kModeTrader && !trader_on_exchange()) {
    OwnedCounts owned = owned_mt5_activity(account, true, false);
    if (owned.positions > 0 || owned.orders > 0) {
      throw Error(fmt::format("交易员模式仍有{}个持仓、{}个挂单，不能切换模式", owned.positions,
                              owned.orders));
    }
  }
  // A missing client alone is no reason to refuse, or a user who has set up no exchange account
  // could not leave the mode. The refusal is for a chosen account that could not be reached.
  if (current == kModeTrader && trader_on_exchange() && !engines_.exchange->has_client() &&
      engines_.exchange->venue_unverified()) {
    throw Error("无法确认交易所持仓，暂不能切换模式");
  }
  if (current == kModeTrader && trader_on_exchange() && engines_.exchange->has_client()) {
    OwnedCounts owned;
    // There is no saved ladder to fall back on for the trader, so a failed read ends the switch
    // and hands on the venue's reason.
    try {
      owned = engines_.exchange->symbol_activity();
    } catch (const std::exception& error) {
      throw Error(fmt::format("交易所状态暂时无法确认，不能切换模式：{}", error.what()));
    }
    if (owned.positions > 0 || owned.orders > 0) {
      // The symbol from the settings serves the message only: " btcusdt " is shown as "BTCUSDT".
      throw Error(mode_switch_refusal("交易员模式 · 交易所", foundation::ascii_upper(foundation::trim(
                                                                  settings()->pure_ai_exchange_symbol)),
                                      owned.positions, owned.orders));
    }
  }
  if (current == kModeMartingale && martingale_on_exchange()) {
    ExchangeLadderRead read;
    try {
      read = engines_.martingale_exchange->fresh_exchange_read();
    } catch (const std::exception&) {
      // A throw is treated like an offline record, with zero counts, and leaves the decision to
      // the saved ladder.
      read = {};
    }
    const std::string symbol = foundation::ascii_upper(foundation::trim(settings()->martingale_exchange_symbol));
    if (read.online && (read.positions > 0 || read.orders > 0)) {
      throw Error(mode_switch_refusal("马丁模式 · 交易所", symbol, read.positions, read.orders));
    }
    // The saved ladder decides what an unreadable venue cannot show.
    if (engines_.martingale_exchange->has_live_ladder_sides()) {
      throw Error(mode_switch_ladder_refusal("马丁模式 · 交易所", symbol, !read.online));
    }
  }
  write_mode(mode);  // memory changes only after the file is written
}

Json ModeRouter::enable_smart() {
  const std::string mode = active_mode();
  if (mode == kModeHybrid) return engines_.hybrid->enable();
  if (mode == kModeMartingale && martingale_on_exchange()) {
    return engines_.martingale_exchange->enable_smart();
  }
  // Martingale on an exchange has already returned, so martingale here means MT5. A trader on an
  // exchange skips the test and can start with no terminal installed.
  const bool needs_mt5 = mode == kModeMartingale || !trader_on_exchange();
  if (needs_mt5 && !mt5_available()) {
    throw Error("当前未配置MT5。请选择交易员模式的币圈交易所，或先在设置中配置MT5。");
  }
  if (mode == kModeMartingale) return engines_.martingale->enable_smart();
  return trader_on_exchange() ? engines_.exchange->enable() : engines_.pure_ai->enable();
}

// Unlike enabling, this has no MT5 test, so trading can be switched off after the terminal or its
// folders are gone.
Json ModeRouter::disable_smart() {
  switch (controller()) {
    case ActiveEngine::hybrid:
      return engines_.hybrid->disable();
    case ActiveEngine::martingale_exchange:
      return engines_.martingale_exchange->disable_smart();
    case ActiveEngine::martingale:
      return engines_.martingale->disable_smart();
    case ActiveEngine::exchange:
      return engines_.exchange->disable();
    case ActiveEngine::pure_ai:
      break;
  }
  return engines_.pure_ai->disable();
}

Json ModeRouter::open_mt5() {
  const std::string mode = active_mode();
  if (mode == kModeHybrid) {
    if (!engines_.hybrid->execution_available()) throw Error("混合模式执行器未就绪，请检查MT5配置");
    // The account is read straight after the start request, so it may still show the terminal as
    // offline.
    engines_.hybrid->trader_executor().open_mt5_program();
    return fresh_state().to_json();
  }
  if (mode == kModeMartingale && martingale_on_exchange()) {
    return engines_.martingale_exchange->open_mt5();
  }
  if (mode == kModeTrader && trader_on_exchange()) return engines_.exchange->connect();
  if (!mt5_available()) {
    throw Error("当前未配置MT5，因此无法打开MT5交易端；币圈交易所连接不受影响。");
  }
  // Serves martingale and the trader on MT5 alike: the trader's own open_mt5_program() returns
  // nothing, while this call gives the JSON to hand back.
  return engines_.martingale->open_mt5();
}

// reason, adaptive and immediate reach the martingale engines only. The trader engines get
// safe_close() with true, which also disables the engine, and no close reason.
Json ModeRouter::request_safe_exit(const std::string& reason, bool adaptive, bool immediate) {
  switch (controller()) {
    case ActiveEngine::hybrid: {
      Json results = Json::array();
      // Each half has its own try, so a failed ladder exit does not keep the trader's trades from
      // being closed. The results stay in this order, ladder first, and a failed half appears as a
      // record with success false.
      try {
        results.push_back(
            engines_.hybrid->martingale_executor().request_safe_exit(reason, adaptive, immediate));
      } catch (const std::exception& error) {
        results.push_back(error_record(error));
      }
      try {
        results.push_back(
            engines_.hybrid->trader_executor().safe_close(true, std::nullopt, "hybrid"));
      } catch (const std::exception& error) {
        results.push_back(error_record(error));
      }
      return Json{{"action", "SAFE_EXIT"}, {"reason", reason}, {"results", results}};
    }
    case ActiveEngine::martingale_exchange:
      return engines_.martingale_exchange->request_safe_exit(reason, adaptive, immediate);
    case ActiveEngine::martingale:
      return engines_.martingale->request_safe_exit(reason, adaptive, immediate);
    case ActiveEngine::exchange:
      return engines_.exchange->safe_close(true, std::nullopt, "");
    case ActiveEngine::pure_ai:
      break;
  }
  return engines_.pure_ai->safe_close(true, std::nullopt, "");
}

// The trader interface has no refresh(), so status() stands in for it.
Json ModeRouter::refresh() {
  switch (controller()) {
    case ActiveEngine::hybrid:
      return engines_.hybrid->refresh();
    case ActiveEngine::martingale_exchange:
      return engines_.martingale_exchange->refresh();
    case ActiveEngine::martingale:
      return engines_.martingale->refresh();
    case ActiveEngine::exchange:
      return engines_.exchange->status();
    case ActiveEngine::pure_ai:
      break;
  }
  return engines_.pure_ai->status();
}

// Sent to the inactive engines too, so that a later change of mode or venue finds the same
// setting.
void ModeRouter::set_analysis_only(bool enabled) {
  engines_.martingale->set_analysis_only(enabled);
  engines_.pure_ai->set_analysis_only(enabled);
  engines_.exchange->set_analysis_only(enabled);
  engines_.martingale_exchange->set_analysis_only(enabled);
  engines_.hybrid->set_analysis_only(enabled);
}

}  // namespace qv::shell
