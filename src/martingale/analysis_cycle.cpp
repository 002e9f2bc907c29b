// The analysis cycle of the martingale controller: market read, the two-role
// analysis, the deterministic gates (which only make a decision more
// cautious), the journal line, the next review and the dispatch.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "foundation/atomic_file.h"
#include "foundation/clock.h"
#include "foundation/errors.h"
#include "foundation/text.h"
#include "foundation/trading_clock.h"
#include "foundation/values.h"
#include "martingale/ai_controller.h"
#include "martingale/controller.h"
#include "martingale/daily_reviewer.h"
#include "rules/frequency.h"
#include "rules/martingale_ai_pending.h"
#include "foundation/scope.h"
#include "venues/delta.h"
#include "venues/external_market.h"
#include "venues/market_features.h"

namespace qv::martingale {

namespace fs = std::filesystem;
using foundation::field;

namespace {

// Labels compared with the lower-cased, trimmed regime text. An exact match is needed, so an
// answer with extra words around a label does not count as directional.
constexpr const char* kDirectionalLabels[] = {"spike", "extreme_tr", "trending_tr", "micro_channel"};

std::string lower_trim(const Json& value) { return foundation::to_lower(foundation::to_trimmed_text(value)); }

// The top-level cycle_position wins; the regime inside structure_assessment is read only when that
// one is empty. With neither, the result is empty text, which matches no directional label and so
// raises no regime veto.
std::string regime_of(const Json& ai1) {
  std::string regime = lower_trim(field(ai1, "cycle_position"));
  if (regime.empty()) regime = lower_trim(field(field(ai1, "structure_assessment"), "regime"));
  return regime;
}

bool directional(const std::string& regime) {
  return std::find(std::begin(kDirectionalLabels), std::end(kDirectionalLabels), regime) !=
         std::end(kDirectionalLabels);
}

// A warning flag from an AI answer: JSON true, a non-zero number or affirmative
// text. The text "false" (or "否", "0", "no") is no warning.
bool warning_flag(const Json& value) { return foundation::truthy_text(value); }

// Reads a whole number and forces it into lo..hi. Missing or unreadable input reads as 0, and 0 is
// then turned into 1 before the clamp, so an unset level count means one level and not none. With
// bounds 1 and 100: 0 gives 1, -4 gives 1, 7 gives 7, 250 gives 100.
long long whole_bounded(const Json& value, long long lo, long long hi) {
  long long n = foundation::whole_or(value, 0);
  if (n == 0) n = 1;
  return std::clamp(n, lo, hi);
}

// The enrichment looks at the recent bars only: 60 m1, 24 m5, 12 m15, 4 h1.
venues::MarketSnapshot recent_bars(const venues::MarketSnapshot& market) {
  // Works on a copy, so the trimmed bars reach only the order-flow call; the run's own snapshot
  // keeps its full history for the AI and the summary.
  venues::MarketSnapshot out = market;
  auto keep_last = [](std::vector<venues::PriceBar>& bars, std::size_t n) {
    // The size test comes first because with fewer than n bars the iterator arithmetic would step
    // before begin(). Bars are dropped from the front, which keeps the tail of each list.
    if (bars.size() > n) bars.erase(bars.begin(), bars.end() - static_cast<std::ptrdiff_t>(n));
  };
  keep_last(out.m1, 60);
  keep_last(out.m5, 24);
  keep_last(out.m15, 12);
  keep_last(out.h1, 4);
  return out;
}

// The spacing policy the planner is told about: on the symbol's tick, at least
// the broker's stop distance and two ticks from the quote.
Json analysis_distance_policy(const std::string& symbol, const venues::MarketSnapshot& market) {
  const auto& rules = market.symbol_rules;
  double tick = rules.tick_size.value_or(0.0);
  // The tick falls back to the point and then to 0.01. Writing the test as !(x > 0) also catches
  // NaN, which a plain x <= 0 would let through.
  if (!(tick > 0)) tick = rules.point.value_or(0.0);
  if (!(tick > 0)) tick = 0.01;
  double point = rules.point.value_or(0.0);
  if (!(point > 0)) point = 0.01;
  const double stops = static_cast<double>(rules.stops_level_points.value_or(0));
  // The stop distance is counted in points and has to be turned into a price distance before it is
  // compared with the two ticks. With 50 points of 0.01 and a tick of 0.01 this is max(0.50, 0.02)
  // = 0.50; with no stop level it is 0.02.
  const double minimum = std::max(stops * point, 2.0 * tick);
  return rules::adaptive_spacing_policy(symbol, market.to_json(), tick, minimum).to_json();
}

// Figures for the journal line. Missing readings become 0.0, but the expansion ratio becomes 1.0,
// the neutral value of a ratio, so an empty summary still gives a complete record that shows no
// expansion.
Json volatility_snapshot(const Json& summary) {
  const Json& frames = field(summary, "timeframes");
  Json out = Json::object();
  out["m1_atr14"] = foundation::finite_or(field(field(frames, "m1"), "atr14"), 0.0);
  out["m1_range_mean_100"] = foundation::finite_or(field(field(frames, "m1"), "range_mean_100"), 0.0);
  out["m5_atr14"] = foundation::finite_or(field(field(frames, "m5"), "atr14"), 0.0);
  out["range_expansion_ratio"] = foundation::finite_or(
      field(field(field(summary, "martingale_micro_regime"), "regime_30m"), "recent_range_expansion_ratio"), 1.0);
  return out;
}

// One whole line per record; the reader skips a torn last line.
void append_journal_line(const fs::path& path, const std::string& line) {
  // Opened in append mode for each record, so earlier lines are never rewritten and no handle
  // stays open between runs.
  std::ofstream out(path, std::ios::app | std::ios::binary);
  if (!out) throw foundation::OsError("cannot open " + path.string());
  out << line << '\n';
  // Flushing before the last check matters: the text may sit in the stream's buffer until then,
  // and a write error would otherwise surface only in the destructor, where it is lost.
  out.flush();
  if (!out) throw foundation::OsError("cannot write " + path.string());
}

}  // namespace

// Brings an AI probability to the 0 to 100 scale that the thresholds here use. Values from 0 to 1
// are taken as fractions: 0.62 becomes 62, and exactly 1 becomes 100. Anything above 1 is taken as
// percent, so 1.5 stays 1.5 and 62 stays 62. Negative numbers become 0, numbers over 100 become
// 100, and unreadable input counts as 0, which means no risk reported.
double Controller::_normalize_probability(const Json& value) {
  auto number = foundation::read_finite(value);  // booleans are never numbers
  if (!number) return 0.0;
  double v = *number;
  if (v >= 0.0 && v <= 1.0) return v * 100.0;
  return std::clamp(v, 0.0, 100.0);
}

// Counts rises of the trend probability, p being the new reading and q the one before. Both must
// reach 35 or the count restarts. A rise of 3 or more adds one, a rise under 3 keeps the count,
// and an equal or lower reading clears it. The readings 40, 44, 45, 50 give 1, then 1, then 2.
long long Controller::next_rising_count(double p, double q, long long count) {
  if (p < 35.0 || q < 35.0) return 0;
  if (p >= q + 3.0) return count + 1;
  if (p <= q) return 0;
  return count;
}

Controller::OneWayVeto Controller::_martingale_ai1_one_way_veto(const Json& ai1_raw) {
  // An answer that is not an object is treated as empty, so its probabilities read as 0 and no
  // veto follows from it.
  const Json ai1 = ai1_raw.is_object() ? ai1_raw : Json::object();
  const Json& scenarios = field(ai1, "scenario_probabilities");
  OneWayVeto out;
  const std::string regime = regime_of(ai1);
  const std::string environment = lower_trim(field(ai1, "martingale_environment"));
  out.trend_risk = _normalize_probability(field(ai1, "trend_risk"));
  out.sustained = _normalize_probability(field(scenarios, "sustained_trend_probability"));
  out.pretrend = warning_flag(field(ai1, "pretrend_warning"));
  const bool confirmed = out.trend_risk >= 65.0 || out.sustained >= 60.0;
  // Three separate routes lead to the veto. An "unsafe" environment is enough alone; a directional
  // regime needs one figure to confirm it (risk from 65 or sustained trend from 60); the early
  // warning needs both figures. A "spike" regime with a trend risk of 0.7 is vetoed, since 70
  // passes 65, while the same regime with 50 and 40 is not.
  out.explicit_one_way = environment == "unsafe" || (directional(regime) && confirmed) ||
                         (out.pretrend && out.trend_risk >= 65.0 && out.sustained >= 60.0);
  return out;
}

// Turns AI1's forecast into a smaller ladder and a smaller first volume. It changes nothing
// itself: it returns the figures with the inputs behind them, and the caller has to apply them.
Json Controller::_martingale_pending_forward_risk_adjustment(const Json& ai1, const Json& configured) {
  const long long maximum = whole_bounded(configured, 1, 100);
  const long long minimum = rules::minimum_pending_levels(static_cast<int>(maximum));
  const Json& scenarios = field(ai1, "scenario_probabilities");
  const double trend = _normalize_probability(field(ai1, "trend_risk"));
  const double sustained = _normalize_probability(field(scenarios, "sustained_trend_probability"));
  const double next30 = _normalize_probability(field(scenarios, "next_30m_large_trend_probability"));
  // The highest of the three figures decides, not their average, so one high forecast is enough to
  // shrink the plan even if the other two are missing and read as 0.
  const double probability = std::max({trend, sustained, next30});
  long long effective = maximum;
  double factor = 1.0;
  std::string reason = "AI1未来单边概率未触发额外缩减";
  // The higher band is tested first, as 55 would also pass the test for 40. A figure of 0.45
  // becomes 45 and takes the second band: one level fewer and a factor of 0.8. From 55 on, the
  // level count drops straight to the minimum and the factor to 0.6.
  if (probability >= 55.0) {
    effective = minimum;
    factor = 0.6;
    reason = "AI1预测未来单边概率较高，保留最少结构层并降低首层手数";
  } else if (probability >= 40.0) {
    // The minimum holds here too: when the configured maximum already equals it, the level count
    // stays and only the volume factor falls.
    effective = std::max(minimum, maximum - 1);
    factor = 0.8;
    reason = "AI1预测未来单边概率上升，减少最远追加层并降低首层手数";
  }
  Json out = Json::object();
  // True as well when only the volume factor changed, so a reader must not take it to mean that
  // levels were removed.
  out["applied"] = effective < maximum || factor < 1.0;
  out["one_way_probability"] = std::round(probability * 100.0) / 100.0;
  out["probability_components"] = Json{{"trend_risk", trend},
                                       {"sustained_trend_probability", sustained},
                                       {"next_30m_large_trend_probability", next30}};
  out["configured_max_pending_per_side"] = maximum;
  out["effective_max_pending_per_side"] = effective;
  out["minimum_pending_levels_per_side"] = minimum;
  out["start_volume_factor"] = factor;
  out["reason"] = reason;
  return out;
}

// Cuts each side to the cap independently and returns both sides, with an empty array for one that
// is missing or not a list. A side already within the cap is passed on in its given order; only a
// side that is cut comes back sorted.
Json Controller::_trim_pending_levels_for_forward_risk(const Json& grouped, const Json& effective_max) {
  const long long cap = whole_bounded(effective_max, 1, 100);
  Json out = {{"LONG", Json::array()}, {"SHORT", Json::array()}};
  for (const char* side : {"LONG", "SHORT"}) {
    const Json& levels = field(grouped, side);
    if (!levels.is_array()) continue;
    if (static_cast<long long>(levels.size()) <= cap) {
      out[side] = levels;
      continue;
    }
    std::vector<std::pair<double, Json>> priced;
    bool usable = true;
    for (const auto& level : levels) {
      double price = 0.0;
      // The price is looked up under three names in this order. A zero or unreadable value counts
      // as absent, so the search goes on to the next name.
      for (const char* key : {"entry_price", "price", "entry"}) {
        price = foundation::finite_or(field(level, key), 0.0);
        if (price != 0.0) break;
      }
      if (price == 0.0) {
        usable = false;
        break;
      }
      priced.emplace_back(price, level);
    }
    // Without a price on each level the order is unknown, and a cut could drop the wrong ones. The
    // whole side is then returned untrimmed, even though it exceeds the cap.
    if (!usable) {
      out[side] = levels;
      continue;
    }
    const bool is_long = std::string(side) == "LONG";
    // Longs are ranked from the highest price down and shorts from the lowest up, so the cut
    // removes the deepest add-on levels. Longs at 2000, 1990 and 1995 with a cap of 2 keep 2000
    // and 1995. The stable sort keeps levels of equal price in their given order.
    std::stable_sort(priced.begin(), priced.end(), [is_long](const auto& a, const auto& b) {
      return is_long ? a.first > b.first : a.first < b.first;
    });
    Json kept = Json::array();
    for (long long i = 0; i < cap; ++i) kept.push_back(priced[static_cast<std::size_t>(i)].second);
    out[side] = std::move(kept);
  }
  return out;
}

// One analysis run of the tick that started it. What the steps read and decide
// travels here; a step that ends the run has set the outcome and returns false.
struct Controller::AnalysisRun {
  AnalysisRun(Controller& controller, long long analysis_epoch)
      : c(controller),
        epoch(analysis_epoch),
        s(controller.settings()),
        symbol(s->trading_symbol),
        pending_mode(s->martingale_execution_mode == "ai_pending"),
        policy(rules::martingale_frequency_policy(Json(s->martingale_ai_trade_frequency))) {}

  Controller& c;
  const long long epoch;
  // One settings object is held for the whole run, so a change made while the AI is working takes
  // effect in the next run. It must stay declared before symbol, pending_mode and policy: members
  // are initialised in declaration order, and those three read it.
  const std::shared_ptr<const foundation::Config> s;
  const std::string symbol;
  const bool pending_mode;
  const Json policy;

  bool mt5_open = false;
  std::optional<venues::AccountState> account;
  std::optional<venues::MarketSnapshot> market;
  bool external = false;
  // The reading from before this run, taken in build_context. read_trend overwrites the stored
  // value, so the comparison needs this copy.
  double previous_probability = 0.0;
  Json context = Json::object();
  Decision decision;
  Json summary = Json::object();
  Json outlook;
  double probability = 0.0;  // AI1's next-30-minute large-trend probability
  OneWayVeto veto;
  std::optional<std::string> cycle_id;
  double minutes = 10.0;  // until the next review

  // Under c.lock_: still the run of the tick that started it, automation on.
  bool current_locked() const { return c.state_.smart_enabled && c.state_.analysis_epoch == epoch; }

  // Ends a run that cannot go on: releases the busy flag, sets a retry after delay seconds and
  // saves. If another run has taken over or automation is off, it writes nothing, because the
  // state then belongs to someone else. It takes the lock itself.
  void finish_early(const char* mode_code, double delay, const std::string& message) {
    std::lock_guard guard(c.lock_);
    if (!current_locked()) return;
    c.state_.analysis_busy = false;
    c.state_.mode = mode_code;
    c.state_.next_analysis_at = c.clock_.now() + delay;
    c.state_.message = message;
    c.save_locked();
  }

  // Out of session no AI is asked; the next session starts the next run.
  bool in_session() {
    if (c._in_trading_session()) return true;
    std::lock_guard guard(c.lock_);
    if (!current_locked()) return false;
    c.state_.analysis_busy = false;
    c.state_.mode = c._weekend_locked() ? mode::kWeekendLock : mode::kOutOfSession;
    c.state_.next_analysis_at = c._next_session_start();
    c.state_.message = "时间过滤已生效，跳过本轮AI请求；到达下一交易时段后自动恢复";
    c.save_locked();
    return false;
  }

  // The broker's market while the terminal is open and online: the symbol
  // asked for and fresh bars, else nothing (the external market may stand in).
  bool read_broker_market() {
    {
      // The flag and the account are copied together under the lock, which is then released, so
      // the slow market read below does not block other threads.
      std::lock_guard guard(c.lock_);
      mt5_open = c.state_.mt5_open;
      account = c.state_.account;
    }
    const auto started = std::chrono::steady_clock::now();
    if (mt5_open && account && account->online) {
      try {
        // Pending mode uses the trade-market read, since its plan is later submitted as orders. An
        // exception ends the run with a retry in 15 seconds and does not move on to the external
        // market.
        market = pending_mode ? c.bridge_->read_trade_market(symbol, 3.0) : c.bridge_->read_market(symbol, 3.0);
      } catch (const std::exception& e) {
        c.logger_->warn("Broker market read failed before AI analysis: {}", e.what());
        finish_early(mode::kBridgeWait, 15.0, std::string("读取经纪商行情暂时失败，15秒后自动重试：") + e.what());
        return false;
      }
    }
    c.logger_->info("Martingale analysis market-read completed symbol={} elapsed={:.2f}s available={}", symbol,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                    market.has_value());
    // Pending mode stops here when nothing was read and tries again in 5 seconds. The other mode
    // carries on with an empty market, which complete_market may fill from the external feed.
    if (pending_mode && !market) {
      finish_early(mode::kBridgeWait, 5.0, "正在同步 " + symbol + " 经纪商实时Bid/Ask；MT5保持开启，就绪后自动分析");
      return false;
    }
    // Names are compared without regard to case. A different symbol ends the run, as analysing one
    // instrument under the settings of another would give levels at meaningless prices.
    if (market && foundation::to_lower(market->symbol) != foundation::to_lower(symbol)) {
      finish_early(mode::kDataStale, 60.0,
                   "MT5桥接当前读取 " + (market->symbol.empty() ? std::string("未知") : market->symbol) +
                       "，但设置为 " + symbol + "；已阻止混用品种分析。请重启新版桥接服务，或只保留目标品种图表。");
      return false;
    }
    // An unknown bar age is replaced by a huge number, so it counts as stale. Bars up to 600
    // seconds old are accepted; older ones are dropped here, and the run continues without a
    // market.
    if (market && market->latest_bar_age_seconds.value_or(999999) > 600) {
      c.logger_->warn("Broker market data is stale; trying mapped external market");
      market.reset();
    }
    return true;
  }

  // Without a broker market the mapped external one stands in, only while its
  // lag is known and within bounds; then the broker's bars get the order flow.
  bool complete_market() {
    std::shared_ptr<venues::ExternalGoldMarket> external_feed;
    std::shared_ptr<venues::DeltaFeed> order_flow;
    {
      // Taking shared pointers under the lock keeps both feeds alive for this run, even if the
      // controller replaces them while they are being read.
      std::lock_guard guard(c.lock_);
      external_feed = c.external_market_;
      order_flow = c.order_flow_;
    }
    if (!fall_back_to_external(external_feed)) return false;
    // Only broker bars are enriched. The check runs after the fallback because the external flag
    // is set there.
    if (!external && order_flow && order_flow->symbol() != venues::kUnavailableDeltaSymbol) {
      enrich_with_order_flow(*order_flow);
    }
    return true;
  }

  bool fall_back_to_external(const std::shared_ptr<venues::ExternalGoldMarket>& external_feed) {
    std::optional<long long> external_lag;
    if (!market && external_feed) {
      if (auto raw = external_feed->snapshot()) {
        try {
          market = venues::MarketSnapshot::from_json(*raw);
          // Set before the lag is read on purpose. If that read throws, the snapshot is already in
          // market, and this flag makes the check below reject it for its unknown lag. If the
          // parse itself throws, market stays empty and the run ends as having no data.
          external = true;
          external_lag = venues::lag_seconds(*raw);
        } catch (const std::exception& e) {
          c.logger_->warn("External market snapshot unreadable: {}", e.what());
        }
      }
    }
    if (!market) {
      finish_early(mode::kAnalyzing, 60.0, symbol + "行情暂不可用，60秒后重试；MT5保持当前状态");
      return false;
    }
    // A snapshot whose lag cannot be measured never passes for a fresh one.
    if (external && (!external_lag || static_cast<double>(*external_lag) > s->external_market_max_lag_seconds)) {
      const std::string lag = external_lag ? std::to_string(*external_lag) : std::string("未知");
      c.logger_->warn("External gold data stale lag_seconds={}", lag);
      finish_early(mode::kDataStale, 60.0,
                   "外部" + symbol + "行情延迟 " + lag + " 秒，超过允许值，禁止打开MT5；60秒后重试");
      return false;
    }
    return true;
  }

  void enrich_with_order_flow(venues::DeltaFeed& order_flow) {
    c._set_analysis_progress(epoch, "正在整理经纪商行情、结构与订单流");
    const auto flow_started = std::chrono::steady_clock::now();
    try {
      market->external_time_aligned_order_flow = order_flow.enrich(recent_bars(*market));
    } catch (const std::exception& e) {
      // A failed enrichment does not end the run. The record says that the order flow is
      // unavailable and why, so the AI sees a stated gap and still works from the broker's prices.
      market->external_time_aligned_order_flow =
          Json{{"source", foundation::order_flow_context(symbol).source},
               {"available", false},
               {"error", e.what()},
               {"usage", "MT5_prices_remain_authoritative_order_flow_temporarily_unavailable"}};
    }
    c.logger_->info("Martingale analysis order-flow enrichment completed symbol={} elapsed={:.2f}s", symbol,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - flow_started).count());
  }

  // What the AI is told besides the market: the previous reading, the recent
  // exit, the losses in a row and the user's settings.
  bool build_context() {
    // The counters, exit event and frequency snapshot are read under one lock, so they describe
    // the same moment. The run check comes first, as the data steps before it may have taken long
    // enough for the run to be replaced.
    std::lock_guard guard(c.lock_);
    if (!current_locked()) return false;
    previous_probability = c.state_.large_trend_probability;
    const auto exit_context = c._recent_exit_context();
    const long long max_pending = s->martingale_ai_max_pending_per_side;
    context["previous_next_30m_large_trend_probability"] = previous_probability;
    context["previous_rising_count"] = c.state_.large_trend_rising_count;
    context["minutes_since_last_review_expected"] = field(policy, "normal_review_minutes");
    context["market_source"] = market->source;
    context["recent_exit_event"] = exit_context ? *exit_context : Json();
    context["consecutive_stop_losses"] = c.state_.consecutive_stop_losses;
    context["martingale_ai_settings"] =
        Json{{"trade_frequency", s->martingale_ai_trade_frequency},
             {"frequency_policy", policy},
             {"frequency_observability", c._martingale_frequency_snapshot(policy)},
             {"execution_mode", s->martingale_execution_mode},
             {"direction_mode", s->martingale_ai_direction_mode},
             {"max_pending_per_side", max_pending},
             {"minimum_pending_levels_per_side", rules::minimum_pending_levels(static_cast<int>(max_pending))},
             {"start_volume", s->martingale_ai_start_volume},
             {"volume_multiplier", s->martingale_ai_volume_multiplier},
             {"single_side_profit_target", s->martingale_ai_single_side_profit_target},
             {"remote_stop_enabled", s->martingale_ai_stop_enabled},
             {"distance_policy", analysis_distance_policy(symbol, *market)}};
    return true;
  }

  // The two AI roles, without the lock; then the local outlook of the market.
  bool ask_ai() {
    c._set_analysis_progress(epoch, "行情已就绪，正在启动 AI1 市场分析");
    const auto analysis_started = std::chrono::steady_clock::now();
    decision = c.ai_->analyze(
        market, mt5_open, account, context, [&](const std::string& text) { c._set_analysis_progress(epoch, text); },
        [&] { return c._analysis_epoch_is_current(epoch) && c._in_trading_session(); });
    c.logger_->info("Martingale two-AI analysis completed symbol={} elapsed={:.2f}s action={}", symbol,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - analysis_started).count(),
                    decision.action);
    // A replaced run leaves here without touching the state, because its successor now owns the
    // busy flag and the schedule.
    if (!c._analysis_epoch_is_current(epoch)) return false;
    try {
      // If the summary fails it stays an empty object. The outlook is then empty too, so the local
      // one-way check does not fire and the journal gets the default volatility figures; the AI's
      // decision still goes through.
      summary = venues::summarize_market(*market);
    } catch (const std::exception&) {
    }
    const Json& outlook_ref = field(summary, "forward_market_outlook");
    outlook = outlook_ref.is_object() ? outlook_ref : Json::object();
    return true;
  }

  // Under c.lock_: AI1's trend reading joins the rising count.
  Json read_trend() {
    Json ai1 = c.ai_->last_ai1();
    probability =
        _normalize_probability(field(field(ai1, "scenario_probabilities"), "next_30m_large_trend_probability"));
    // The new reading is compared with the saved copy of the previous one, then stored as the base
    // for the next run.
    c.state_.large_trend_rising_count =
        next_rising_count(probability, previous_probability, c.state_.large_trend_rising_count);
    c.state_.large_trend_probability = probability;
    return ai1;
  }

  // Under c.lock_: AI1's one-way veto and the stop-loss streak may pause an allowed run.
  void apply_vetoes(const Json& ai1) {
    veto = _martingale_ai1_one_way_veto(ai1);
    // Outside pending mode the veto is recomputed more strictly: a directional regime is enough
    // alone, without a confirming figure. In pending mode the shared result stands.
    if (!pending_mode) {
      const std::string environment = lower_trim(field(ai1, "martingale_environment"));
      veto.explicit_one_way = directional(regime_of(ai1)) || environment == "unsafe" ||
                              (veto.pretrend && veto.trend_risk >= 65.0 && veto.sustained >= 60.0);
    }
    // Only a permission to run is turned into a pause. A decision that already pauses or exits
    // keeps its own reason and duration.
    if (veto.explicit_one_way && decision.action == kAllowEa) {
      decision = Decision(kPauseEa, 0, "AI1已确认单边/趋势风险，拒绝启动马丁；等待结构重新形成双向区间", 100);
    }
    // Applies only under a continuous-mode policy, and from the third stop loss in a row. It
    // follows the veto, so when both apply the one-way reason is the one recorded.
    if (foundation::is_json_true(field(policy, "continuous_mode")) && c.state_.consecutive_stop_losses >= 3 &&
        decision.action == kAllowEa) {
      decision = Decision(kPauseEa, 0, "连续三次真实止损，持续运行模式进入短暂观察；行情重新形成可承受震荡后恢复", 100);
    }
    decision = c._promote_frequency_eligible_pending_pause(decision, *market, policy, veto.explicit_one_way,
                                                          veto.trend_risk, veto.sustained, veto.pretrend);
  }

  // Under c.lock_: a confirmed one-way market, or a one-way risk rising three
  // times with evidence, exits what runs or pauses new plans.
  void apply_one_way_escalation() {
    bool exposure = false;
    if (c.state_.account) {
      // In pending mode only the positions and orders found to be this controller's own count as
      // exposure. In the other mode everything on the account counts.
      if (pending_mode) {
        const auto [own_positions, own_orders] = c._ai_pending_owned_activity(*c.state_.account);
        exposure = own_positions > 0 || own_orders > 0;
      } else {
        exposure = c.state_.account->positions > 0 || c.state_.account->orders > 0;
      }
    }
    const bool ea_runs = !pending_mode && c.state_.mt5_open;
    // The local evidence overrides only a permission to run. With exposure or a running EA the
    // result is an exit; otherwise it is a pause asking for a review in 2 minutes.
    if (decision.action == kAllowEa && foundation::is_json_true(field(outlook, "confirmed_one_way"))) {
      const std::string strength = foundation::to_text(field(outlook, "one_way_risk_strength"));
      decision = (exposure || ea_runs)
                     ? Decision(kSafeExit, 0, "本地多周期证据已确认单边扩张（风险强度" + strength + "），提前进入安全退出", 100)
                     : Decision(kPauseEa, 2, "本地多周期证据已确认单边扩张（风险强度" + strength + "），暂停新马丁计划并快速复核", 100);
    }
    const bool corroborated =
        veto.explicit_one_way || veto.trend_risk >= 65.0 || veto.sustained >= 60.0 || veto.pretrend;
    // Unlike the check above, this one replaces whatever decision stands, so a pause can become an
    // exit. Starting from 58, the readings 61, 64 and 67 bring the count to 3 with 67 above 60;
    // one supporting sign from the veto figures is still required, so rising numbers alone are not
    // enough.
    if (probability >= 60.0 && c.state_.large_trend_rising_count >= 3 && corroborated) {
      const std::string pct = fmt::format("{:.0f}", probability);
      decision = (exposure || ea_runs)
                     ? Decision(kSafeExit, 0, "未来30分钟单边风险已连续显著上升至" + pct + "%，并得到结构或趋势证据确认，提前进入安全退出", 100)
                     : Decision(kPauseEa, 2, "未来30分钟单边风险已连续显著上升至" + pct + "%，当前无持仓，暂停新挂单并在2分钟后复核", 100);
    }
  }

  // Under c.lock_: the frequency cycle of the decision, and the decision itself.
  void record_decision() {
    const auto [cycle_eligible, cycle_reason] =
        c._martingale_frequency_cycle_eligibility(*market, veto.explicit_one_way, veto.trend_risk, veto.sustained);
    // The cycle id is kept so that the background submission can report against the same frequency
    // cycle. This runs after the gates, so the recorded decision is the final one.
    cycle_id = c._record_martingale_frequency_cycle(decision, policy, cycle_eligible, cycle_reason);
    c.state_.latest_decision = decision;
  }

  // Under c.lock_: the journal line; a file error never stops the cycle.
  void write_journal(const Json& ai1) {
    // Both AI answers are stored beside the final decision, which lets a reader see where the
    // gates changed the outcome.
    try {
      Json record = Json::object();
      record["time_beijing"] = foundation::iso_beijing(c.clock_.now());
      record["market_source"] = market->source;
      record["market_symbol"] = market->symbol;
      record["mt5_open_before_decision"] = c.state_.mt5_open;
      record["ai1"] = ai1;
      record["ai2"] = c.ai_->last_ai2();
      record["intraday_focus_fallback"] = c.ai_->intraday_fallback();
      record["final_decision"] = decision.to_json();
      record["account"] = c.state_.account ? Json{{"balance", c.state_.account->balance},
                                                  {"equity", c.state_.account->equity},
                                                  {"floating_profit", c.state_.account->floating_profit}}
                                           : Json();
      record["recent_exit_event"] = context["recent_exit_event"];
      record["volatility_snapshot"] = volatility_snapshot(summary);
      // With a reviewer the record goes through it; without one the line is written directly to a
      // file named after the trading day. Either way there is one record per concluded run.
      if (c.reviewer_) {
        c.reviewer_->append_decision(record);
      } else {
        fs::create_directories(c.journal_root_);
        append_journal_line(c.journal_root_ / (foundation::trading_day_key(c.clock_.now()) + ".jsonl"),
                            foundation::to_json_text(record, foundation::kPythonJson));
      }
    } catch (const std::exception& e) {
      c.logger_->warn("Could not append analysis journal: {}", e.what());
    }
  }

  // Under c.lock_: the normal cadence; a pause sets its own delay within bounds.
  void schedule_next_review() {
    minutes = foundation::finite_or(field(policy, "normal_review_minutes"), 10.0);
    if (decision.action == kPauseEa) {
      const double lo = foundation::finite_or(field(policy, "pause_review_min_minutes"), 1.0);
      const double hi = foundation::finite_or(field(policy, "pause_review_max_minutes"), minutes);
      const double wanted = decision.duration_minutes > 0 ? static_cast<double>(decision.duration_minutes) : minutes;
      // The upper bound is raised to lo if the policy gives it lower, because std::clamp with
      // reversed bounds is undefined. A pause asking for 2 minutes with bounds 1 and 10 gives 2;
      // one asking for 30 gives 10; a duration of 0 uses the normal cadence, still clamped.
      minutes = std::clamp(wanted, lo, std::max(lo, hi));
    }
    const double now = c.clock_.now();
    c.state_.next_analysis_at = now + minutes * 60.0;
    c.state_.analysis_busy = false;
    c.state_.analysis_completed_at = now;
  }

  // Under c.lock_: what the decision does in the current state. False when the
  // background submission took over (it starts the AI3 review when it ends).
  bool apply_outcome() {
    RuntimeState& st = c.state_;
    const std::string mins = std::to_string(decision.duration_minutes);
    // The order of these cases is the rule of precedence. Analysis-only mode comes first and
    // clears any trading window; the session, a running exit and the observation period all block
    // the decision before either trading mode can act on it.
    if (s->analysis_only) {
      st.trading_until.reset();
      st.mode = mode::kAnalysisOnly;
      st.message = "只看分析｜AI2决策：" + decision.action + "，" + mins + "分钟，置信度" +
                   std::to_string(decision.confidence) + "%｜" + decision.reason;
    } else if (!st.smart_enabled) {
      st.message = "AI：" + decision.reason;
    } else if (!c._in_trading_session()) {
      st.trading_until.reset();
      st.mode = c._weekend_locked() ? mode::kWeekendLock : mode::kOutOfSession;
      // Replaces the time set by schedule_next_review, so the next run waits for the session to
      // open instead of the normal cadence.
      st.next_analysis_at = c._next_session_start();
      st.message = "AI分析完成时已超出允许时段，忽略本次授权且不打开MT5";
    } else if (st.exit_active()) {
      st.message = "退出流程进行中，忽略新的AI授权结果";
    } else if (st.observation_until) {
      st.mode = mode::kObserving;
      st.message = "高浮亏退出后观察中，AI继续分析但MT5保持关闭，截止 " +
                   foundation::format_time(*st.observation_until, foundation::BEIJING, "%H:%M:%S");
    } else if (pending_mode) {
      start_submission();
      return false;
    } else if (decision.action == kAllowEa) {
      start_ea(mins);
    } else if (c._mt5_running()) {
      c.request_safe_exit(decision.reason, false, true);
    } else {
      st.mode = mode::kPaused;
      st.trading_until.reset();
      st.message = "当前不适合运行EA，MT5保持关闭；" + fmt::format("{:.0f}", minutes) + "分钟后复查：" + decision.reason;
    }
    return true;
  }

  // Under c.lock_: the plan is validated and submitted on a worker.
  void start_submission() {
    // Sets the busy flag again after schedule_next_review cleared it, as the run is not over until
    // the plan has been handled. State and message are saved before the worker starts.
    c.state_.analysis_busy = true;
    c.state_.mode = mode::kPlanValidating;
    c.state_.message = "AI2决策完成，正在后台校验并提交可执行挂单计划";
    c.save_locked();
    // The worker gets its own copies of market, decision, cycle id and epoch, because this run
    // object is destroyed as soon as _run_analysis returns. The epoch travels along so the
    // submission can be matched to its run.
    const venues::MarketSnapshot analysed = *market;
    Controller* controller = &c;
    const Decision submitted = decision;
    const auto cycle = cycle_id;
    const long long run_epoch = epoch;
    const bool started = c.workers_.start("martingale-ai-pending-submit", [controller, analysed, submitted, cycle,
                                                                           run_epoch] {
      controller->_run_ai_pending_submission(analysed, submitted, cycle, run_epoch);
    });
    if (!started) c.state_.analysis_busy = false;
  }

  // Under c.lock_: the EA runs for the decision's minutes.
  void start_ea(const std::string& mins) {
    try {
      // The terminal is opened before the window is set, so a failed start grants no new trading
      // time; it ends in the paused state with the error in the message.
      c.open_mt5();
      c.state_.trading_until = expiry_for(decision, c.clock_);
      c.state_.mode = mode::kTrading;
      c.state_.message = "允许 EA 运行 " + mins + " 分钟：" + decision.reason;
    } catch (const std::exception& e) {
      c.state_.mode = mode::kPaused;
      c.state_.message = std::string("MT5启动失败：") + e.what();
    }
  }

  // The decision under the lock, from AI1's reading to the state it leaves.
  void conclude() {
    // The lock is held from the run check to the save, so no other thread sees a half-applied
    // decision. The steps build on each other: the trend count and veto feed the escalation, the
    // journal needs the final decision, the schedule needs its duration, and the outcome may
    // overwrite the schedule.
    std::lock_guard guard(c.lock_);
    if (!current_locked()) return;
    const Json ai1 = read_trend();
    apply_vetoes(ai1);
    apply_one_way_escalation();
    record_decision();
    write_journal(ai1);
    schedule_next_review();
    if (!apply_outcome()) return;
    c.save_locked();
    c.start_ai3_rolling(*market, epoch);
  }
};

void Controller::_run_analysis(long long epoch) {
  // Each step below may end the run by returning false, and it has by then left the state as it
  // should be, so nothing is cleaned up here. The AI call is the long step and runs without the
  // lock.
  if (!ai_ || !_analysis_epoch_is_current(epoch)) return;
  AnalysisRun run(*this, epoch);
  if (!run.in_session()) return;
  _set_analysis_progress(epoch, "正在读取 " + run.symbol + " 经纪商实时行情");
  if (!run.read_broker_market()) return;
  if (!run.complete_market()) return;
  if (!run.build_context()) return;
  if (!run.ask_ai()) return;
  run.conclude();
}

void Controller::start_ai3_rolling(const venues::MarketSnapshot& market, std::optional<long long> epoch) {
  if (!reviewer_ || !ai_) return;
  // conclude() calls this while it already holds the lock, so the lock has to be recursive.
  // Without an epoch the run check is skipped, and the review may start outside an analysis.
  std::lock_guard guard(lock_);
  if (epoch && !_analysis_epoch_is_current(*epoch)) return;
  if (!state_.smart_enabled && !settings()->analysis_only) return;
  // Read now and not in the worker, since a later analysis could have replaced the active id by
  // the time the worker runs. The reviewer pointer and the market are copied for the same reason.
  const std::string id = ai_->active_analysis_id();
  auto reviewer = reviewer_;
  workers_.start("martingale-ai3-rolling", [this, reviewer, market, id] {
    try {
      reviewer->run_rolling(market, id, [this] { return _claim_filter_ai3_review(); });
    } catch (const std::exception& e) {
      logger_->warn("AI3 rolling validation failed: {}", e.what());
    }
  });
}

// Tells the rolling review whether it may run. In session the answer is yes each time; outside it,
// one claim is granted per scope, symbol and next session start, so repeated triggers during a
// closed period do not repeat the review.
bool Controller::_claim_filter_ai3_review() {
  if (_in_trading_session()) return true;
  const auto s = settings();
  std::string key;
  try {
    const double next = _next_session_start();
    // The start time is floored and its fraction removed so that the same session gives the same
    // key text: 09:30:00.000000+08:00 becomes 09:30:00+08:00. The offset is searched from the dot
    // on, because the date part also contains minus signs.
    std::string when = foundation::iso_beijing(std::floor(next));
    if (const auto dot = when.find('.'); dot != std::string::npos) {
      const auto offset = when.find_first_of("+-Z", dot);
      when.erase(dot, offset == std::string::npos ? std::string::npos : offset - dot);
    }
    std::lock_guard guard(lock_);
    key = scope_identity_ + "|" + s->trading_symbol + "|" + when;
  } catch (const std::exception&) {
    // If the session start cannot be worked out, a fixed key per symbol stands in. It is granted
    // once and then refused until a different key has been claimed.
    key = s->trading_symbol + "|filtered";
  }
  std::lock_guard guard(lock_);
  // The comparison and the update happen under one lock, so two threads cannot both claim the same
  // window. Only the last key is remembered, so a change of symbol or scope opens a new claim.
  if (key == last_filter_ai3_key_) return false;
  last_filter_ai3_key_ = key;
  save_locked();  // a restart must not grant the same window twice
  return true;
}

}  // namespace qv::martingale
