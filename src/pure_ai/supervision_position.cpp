// Supervision of the trader's own trades: the fill and the entry counter, the
// adaptive exit and the trade record's finish, and AI4's reviews of the open
// position with the stop or target moves it asks for.
//
// Every cancel or change sent to the bridge whose acknowledgement never came
// is read back from a fresh bridge state before anything is resent or given up:
// the command may still have run. Only the origin's own view is ever acted on.
#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "foundation/ai_client.h"
#include "foundation/clock.h"
#include "foundation/error_details.h"
#include "foundation/experience_import.h"
#include "foundation/record_log.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "pure_ai/context.h"
#include "pure_ai/engine.h"
#include "pure_ai/pricing.h"
#include "pure_ai/profiles.h"
#include "pure_ai/prompts.h"
#include "pure_ai/supervision.h"
#include "pure_ai/supervision_parts.h"
#include "rules/frequency.h"
#include "rules/lifecycle_record.h"
#include "rules/lifecycle_risk.h"
#include "rules/pending_guard.h"
#include "rules/trade_lifecycle.h"
#include "venues/market_features.h"
#include "venues/mt5_bridge.h"

namespace qv::pure_ai {
namespace fs = std::filesystem;
using foundation::Error;
using foundation::field;
using venues::AccountState;
using namespace supervision_parts;

// ---------------------------------------------------------------- fills and the entry counter

double PureAIEngine::_mt5_position_time(const Json& pure, std::optional<double> now) const {
  (void)now;
  // A missing, unreadable or non-positive position time falls back to the clock's current time, so
  // the caller gets a usable fill time even from a sparse view.
  const Json& raw = field(pure, "position_time");
  if (foundation::finite_or(raw, 0.0) <= 0.0) return clock_.now();
  // The view's own broker_time and utc_time go along with the raw stamp, as the material for
  // relating the broker's clock to ours.
  return rules::normalize_mt5_timestamp(
      raw, clock_, rules::Mt5TimestampOptions{field(pure, "broker_time"), field(pure, "utc_time")});
}

// Takes one of two paths. A trade whose journal record already has a fill time gets that time
// reconciled and nothing else, so seeing the same position again logs no second entry_filled
// event. Otherwise the fill is put together from the view and recorded.
void PureAIEngine::_record_fill(const Json& pure) {
  const double filled_at = _mt5_position_time(pure);
  const auto journal = lifecycle();
  const Json active = journal->active();
  if (active.is_object() && !field(active, "filled_timestamp").is_null()) {
    journal->reconcile_fill_timestamp(Json(filled_at));
  } else {
    // The position identifier is preferred and the ticket stands in when it is absent or 0. The
    // closing deal and the entry counter match trades on this id later.
    Json broker_id = field(pure, "position_identifier");
    if (foundation::finite_or(broker_id, 0.0) == 0.0) broker_id = field(pure, "position_ticket");
    const Json plan = status().last_plan;
    std::string side = text_of(pure, "side");
    // The last plan fills in a side or price the view does not give. An entry price of 0 or less
    // counts as not given.
    if (side.empty()) side = text_of(plan, "side");
    double price = number_of(pure, "entry_price", 0.0);
    if (price <= 0.0) price = number_of(plan, "entry_price", 0.0);
    const double volume = number_of(pure, "volume", 0.0);
    // Without an active trade there is no journal record to mark as filled, but the event below is
    // still logged, with a null trade_id.
    if (active.is_object()) {
      rules::LifecycleFill fill;
      fill.side = side;
      fill.fill_price = price;
      fill.filled_at = filled_at;
      fill.broker_id = broker_id;
      // A volume of 0 is stored as null, so an unknown quantity is not mistaken for a real one.
      fill.quantity = volume != 0.0 ? Json(volume) : Json(nullptr);
      journal->filled(fill);
    }
    _log("orders",
         Json{{"event", "entry_filled"},
              {"trade_id", active.is_object() ? field(active, "trade_id") : Json(nullptr)},
              {"broker_position_id", broker_id},
              {"filled_timestamp", filled_at},
              {"side", side},
              {"entry_price", price}});
  }
  // Comes after the journal and the order log are written, because the recount reads both; run
  // earlier, it would miss the fill just recorded.
  _reconcile_entry_times();
  _save();
}

// Compares the active trade's record with the events in the orders folder and writes the
// submission or fill event that is absent. Running it again adds nothing once the restored event
// can be read back, since that event carries the same trade_id and an event name the scan
// recognises.
void PureAIEngine::_restore_trade_events() {
  const Json active = lifecycle()->active();
  const std::string trade_id = text_of(active, "trade_id");
  if (trade_id.empty()) return;
  const bool submitted = !field(active, "submitted_at").is_null();
  const bool filled = rules::is_filled(active);
  if (!submitted && !filled) return;
  // The trade's events lie in the files named from its decision on.
  const double decided = foundation::finite_or(field(active, "decision_timestamp"), 0.0);
  // File names are compared as text against this stem, so older files are skipped unread. The
  // start lies 60 seconds before the decision to leave a margin; with no decision time the stem is
  // empty and no file is skipped.
  const std::string first = decided > 0 ? foundation::beijing_record_stem(decided - 60.0) : "";
  const fs::path folder = log_root() / "orders";
  bool has_submission = false, has_fill = false;
  FolderListing listing(folder);
  std::string name;
  FileStamp stamp;
  while (listing.next(".txt", name, stamp)) {
    if (name < first) continue;
    const auto bytes = listing.read(name);
    // A file that cannot be read or parsed is passed over and proves nothing, so an event held
    // only there counts as missing and is written again.
    if (!bytes) continue;
    Json record;
    try {
      record = foundation::parse_json(bytes->first);
    } catch (const std::exception&) {
      continue;
    }
    if (text_of(record, "trade_id") != trade_id) continue;
    const std::string event = text_of(record, "event");
    if (event == rules::events::ENTRY_SUBMITTED || event == rules::events::SCALP_CONFIRMATION_ENTERED ||
        event == "hybrid_entry_submitted") {
      has_submission = true;
    } else if (event == rules::events::ENTRY_FILLED) {
      has_fill = true;
    }
  }
  // A restored event carries the time of what it records, so the cadence
  // rules and the AI history place it where it happened.
  const double now = clock_.now();
  // The plan still pending is the closest match to what was submitted; the last plan is used when
  // nothing is pending. An unreadable submitted_at dates the event now.
  if (submitted && !has_submission) {
    const PureAIState current = status();
    const Json& pending_plan = field(current.pending, "plan");
    const auto at = foundation::parse_iso_time(text_of(active, "submitted_at"));
    write_role_log(log_root(), "orders",
                   Json{{"event", scope_mode_ == "hybrid" ? "hybrid_entry_submitted" : rules::events::ENTRY_SUBMITTED},
                        {"trade_id", trade_id},
                        {"plan", pending_plan.is_object() ? pending_plan : current.last_plan},
                        {"ack", field(active, "submission_result")},
                        {"restored_after_restart", true}},
                   at.value_or(now));
    logger_->warn("Pure AI restored the missing submission event of trade {}", trade_id);
  }
  // Rebuilt from the journal's own fill fields rather than from a bridge view, so it works even if
  // the position has closed in the meantime.
  if (filled && !has_fill) {
    write_role_log(log_root(), "orders",
                   Json{{"event", rules::events::ENTRY_FILLED},
                        {"trade_id", trade_id},
                        {"broker_position_id", field(active, "broker_position_id")},
                        {"filled_timestamp", field(active, "filled_timestamp")},
                        {"side", field(active, "filled_direction")},
                        {"entry_price", field(active, "fill_price")},
                        {"restored_after_restart", true}},
                   foundation::finite_or(field(active, "filled_timestamp"), now));
    logger_->warn("Pure AI restored the missing fill event of trade {}", trade_id);
  }
}

namespace {

// Finds when an order event happened, or none if no key holds a usable time. A number that is not
// positive and text that does not parse both fall through to the next key.
std::optional<double> event_time(const Json& record) {
  // The order matters: filled_timestamp is the time of the fill itself, while the later keys may
  // only tell when the record was written.
  for (const char* key : {"filled_timestamp", "time_beijing", "time", "timestamp"}) {
    const Json& value = field(record, key);
    if (value.is_number()) {
      if (auto v = foundation::read_finite(value); v && *v > 0) return *v;
    } else if (value.is_string() && !value.get<std::string>().empty()) {
      // Text times are parsed with an offset of 8 * 3600 = 28800 seconds, which is Beijing time.
      if (auto v = foundation::parse_iso_time(value.get<std::string>(), 8 * 3600)) return *v;
    }
  }
  return std::nullopt;
}

// Returns the first usable id in the order the caller lists the keys. Null, blank and "0" all mean
// no id. An empty result tells callers that the record cannot be matched by identity.
std::string identity_of(const Json& record, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const Json& value = field(record, key);
    if (value.is_null()) continue;
    const std::string text = foundation::to_trimmed_text(value);
    if (text.empty() || text == "0") continue;
    return text;
  }
  return "";
}

}  // namespace

// Rebuilds the list of recent entries from closed trades, then the active trade, then the order
// events. Trades go first because they are matched by id alone, while an order event is added only
// if no trade already accounts for it. The result replaces entry_times_ and is also returned.
std::vector<double> PureAIEngine::_reconcile_entry_times(std::optional<double> at) {
  const double now = at ? *at : clock_.now();
  // Counts one hour back and allows 60 seconds ahead for clocks that disagree. With now = 10000
  // the window runs from 6400 to 10060, both ends included.
  const double earliest = now - 3600.0, latest = now + 60.0;
  auto countable = [&](double t) { return t >= earliest && t <= latest; };
  std::vector<double> times;
  std::set<std::string> seen;
  // The window is tested before the id is noted, so a trade outside it leaves no trace in seen. A
  // trade without an id cannot be recognised as a duplicate and is counted each time it is met.
  auto take_trade = [&](const std::optional<double>& t, const std::string& id) {
    if (!t || !countable(*t)) return;
    if (!id.empty() && !seen.insert(id).second) return;
    times.push_back(*t);
  };
  // Trade records are marked as fills without looking at an event name. One that was never filled
  // has no readable filled_timestamp, and take_trade then drops it for lack of a time.
  auto trade_note = [](const Json& record) {
    return EntryRecordNote{true, foundation::read_finite(field(record, "filled_timestamp")),
                           identity_of(record, {"broker_position_id", "trade_id"})};
  };
  // One damaged file gives no note instead of ending the whole count with an exception.
  auto read_note = [](const std::string& bytes, auto&& note) -> std::optional<EntryRecordNote> {
    try {
      return note(foundation::parse_json(bytes));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  const auto journal = lifecycle();
  const fs::path logs = log_root();
  // Both folders name a file by when it was written (a closed trade by its
  // close, an order event by its writing or, restored, by the event), never
  // before the fill it records: a file named over a day before the hour
  // counted cannot hold a countable fill, and is neither read nor visited.
  // Taken from the whole minute before, which only widens it, so that the
  // bound's names are made once a minute.
  const double named_from = std::floor((earliest - 86400.0) / 60.0) * 60.0;
  {
    // Each file is read once and noted; later counts read only new or changed files.
    std::lock_guard index(entry_index_mutex_);
    // The bound names are shared by all callers and change under entry_index_mutex_, together with
    // the minute they belong to, so the three stay consistent.
    if (named_from != entry_names_minute_) {
      entry_names_minute_ = named_from;
      // The folders name their files differently: trade records with a zero-offset time, order
      // events with a Beijing stem. Each scan therefore needs its own bound, and swapping them
      // would shift the cut-off by hours.
      entry_trade_names_from_ = foundation::format_time(named_from, 0, "%Y%m%d_%H%M%S_%f");
      entry_order_names_from_ = foundation::beijing_record_stem(named_from);
    }
    lifecycle_index_.scan(
        journal->lifecycle_dir(), ".json", [&](const std::string& bytes) { return read_note(bytes, trade_note); },
        [&](const EntryRecordNote& note) { take_trade(note.time, note.id); },
        entry_trade_names_from_);
    // The open trade is taken from the journal itself. If a closed record with the same id was
    // just counted, take_trade refuses it.
    const Json active = journal->active();
    if (active.is_object()) {
      const EntryRecordNote note = trade_note(active);
      take_trade(note.time, note.id);
    }
    // Submissions and other order events are indexed too, but with fill false, so the visitor
    // skips them without the file being read again.
    orders_index_.scan(
        logs / "orders", ".txt",
        [&](const std::string& bytes) {
          return read_note(bytes, [](const Json& record) {
            return EntryRecordNote{
                foundation::ascii_lower(text_of(record, "event")) == "entry_filled", event_time(record),
                identity_of(record, {"broker_position_id", "position_identifier", "position_ticket", "trade_id"})};
          });
        },
        [&](const EntryRecordNote& note) {
          if (!note.fill) return;
          const auto& t = note.time;
          if (!t || !countable(*t)) return;
          // The same position is often recorded both as a trade and as an order event; a shared id
          // settles that here.
          if (!note.id.empty() && seen.count(note.id)) return;
          // Catches one fill recorded under two different ids or under none. With a trade at
          // 1000.0, an event at 1001.5 is taken as the same entry, while one at 1002.5 counts as
          // another. The price is that two real entries within 2 seconds count once if the second
          // is known only from the order log.
          const bool near =
              std::any_of(times.begin(), times.end(), [&](double other) { return std::fabs(other - *t) <= 2.0; });
          if (near) return;
          if (!note.id.empty()) seen.insert(note.id);
          times.push_back(*t);
        },
        entry_order_names_from_);
  }
  // The sources arrive in no common order, and _next_entry_allowed relies on the last element
  // being the newest entry.
  std::sort(times.begin(), times.end());
  // Done after the index lock is released, so the state lock is not taken while holding it here.
  with_state([&](PureAIState&) { entry_times_ = times; });
  return times;
}

// Gives the earliest time, in clock seconds, at which both the minimum interval and the hourly
// maximum permit another entry. A result of 0 or any past time means that neither is holding
// entries back. The times are recounted on each call, not taken from the stored list.
double PureAIEngine::_next_entry_allowed() {
  const auto times = _reconcile_entry_times();
  const auto s = settings();
  double next = 0.0;
  if (!times.empty()) {
    next = times.back() + static_cast<double>(s->pure_ai_minimum_entry_interval_minutes) * 60.0;
  }
  const long long maximum = rules::maximum_entries_per_hour(Json(s->pure_ai_trade_frequency));
  const double now = clock_.now();
  std::vector<double> last_hour;
  for (double t : times) {
    // The clock is read again after the recount, so an entry that aged out in between is dropped
    // here.
    if (t >= now - 3600.0 && t <= now + 60.0) last_hour.push_back(t);
  }
  // A maximum of 0 or less sets no hourly limit.
  if (maximum > 0 && static_cast<long long>(last_hour.size()) >= maximum) {
    // Waits for the entry whose ageing out brings the count below the maximum. With a maximum of 3
    // and entries at 100, 900, 2000 and 3000, the index is 4 - 3 = 1, so the wait ends at 900 +
    // 3600 = 4500, when just the last two remain. Using the oldest entry instead would release too
    // early.
    next = std::max(next, last_hour[last_hour.size() - static_cast<std::size_t>(maximum)] + 3600.0);
  }
  return next;
}

// ---------------------------------------------------------------- adaptive exit and the record's
// close

Json PureAIEngine::_adaptive_exit_signal(const Json& pure, const std::string& profile_key_given) {
  // Any failure, from an absent market to bars that cannot be used, ends as a null signal and a
  // debug line, so the caller sees it as no exit advice rather than as an error.
  try {
    const auto journal = lifecycle();
    const Json active = journal->active();
    // The profile stored with the trade wins over the one given, so a change of settings does not
    // alter how an open trade is judged.
    std::string key = text_of(active, "profile");
    if (key.empty()) key = profile_key_given;
    // The bars follow the profile's horizon; "short", an empty key and unknown names all use m5.
    const char* frame = key == "scalp"      ? "m1"
                        : key == "swing"    ? "m15"
                        : key == "position" ? "h1"
                                            : "m5";
    const auto market = bridge_->read_market(settings()->trading_symbol, 0.0);
    if (!market) throw Error("MT5行情不可用");
    const auto bars = venues::read_feature_bars(market->bars(frame), frame, venues::UnreadableBar::skip);
    const double atr = venues::atr(bars);
    const std::string side = foundation::ascii_upper(text_of(pure, "side"));
    // This is the price the position would close at: a long sells at the bid, a short buys back at
    // the ask. The view's current price stands in when the quote is not positive.
    double price = side == "LONG" ? market->bid : market->ask;
    if (price <= 0.0) price = number_of(pure, "current_price", 0.0);
    const auto& rules_read = market->symbol_rules;
    const double point = rules_read.point.value_or(0.0);
    rules::AdaptiveExitInput input;
    input.profile = key;
    input.current_price = price;
    input.take_profit = number_of(pure, "take_profit", 0.0);
    input.atr = atr;
    input.spread = std::fabs(market->ask - market->bid);
    // A missing or zero tick size falls back to the point, which may itself be 0 if the symbol's
    // rules are unknown.
    input.tick_size =
        rules_read.tick_size && *rules_read.tick_size > 0 ? *rules_read.tick_size : point;
    input.recent_ranges = venues::true_ranges(bars, 10);
    const double stop = number_of(pure, "stop_loss", 0.0);
    // A stop of 0 means there is none, so the field stays unset instead of looking like a stop at
    // price 0.
    if (stop > 0) input.current_stop = stop;
    // The broker states this level in points, so it is turned into a price distance: 20 points of
    // 0.01 make 0.2.
    input.minimum_stop_distance =
        static_cast<double>(rules_read.stops_level_points.value_or(0)) * point;
    // Left unset when the profit cannot be read, which keeps unknown apart from a profit of 0.
    if (auto profit = foundation::read_finite(field(pure, "floating_profit")))
      input.net_profit = *profit;
    const Json signal = journal->adaptive_exit_signal(input);
    return signal.is_object() ? signal : Json(nullptr);
  } catch (const std::exception& e) {
    logger_->debug("Adaptive position exit check skipped: {}",
                   foundation::explain_error(e, "MT5盈利保护"));
    return nullptr;
  }
}

// Closes the active trade's record from the view's last closed deal where that deal fits, and from
// what is otherwise known where it does not. Returns null if no trade is active, so a repeated
// call after the close has nothing to finish.
Json PureAIEngine::_finish_lifecycle(const Json& pure, const std::string& fallback_reason) {
  const auto journal = lifecycle();
  const Json active = journal->active();
  if (!active.is_object()) return nullptr;
  Json details = field(pure, "last_closed");
  if (!details.is_object() || details.empty()) details = nullptr;
  if (details.is_object()) {
    // The deal is rejected only when both ids are known and differ. If either is missing, it is
    // accepted as this trade's.
    const std::string own = identity_of(active, {"broker_position_id"});
    const std::string theirs = identity_of(details, {"position_identifier"});
    if (!own.empty() && !theirs.empty() && own != theirs)
      details = nullptr;  // another position's deal
  }
  // The broker's reason comes first, then the reason noted when the close was requested, then the
  // caller's.
  std::string reason = text_of(details, "deal_reason");
  if (reason.empty()) reason = text_of(active, "close_requested_reason");
  if (reason.empty()) reason = fallback_reason;
  rules::LifecycleClose close;
  close.reason = reason;
  // Without an exit price from the deal, the view's current price is the nearest available figure
  // and may differ from the real fill.
  close.exit_price = details.is_object() && !field(details, "exit_price").is_null()
                         ? field(details, "exit_price")
                         : field(pure, "current_price");
  // Profit and fees come from the deal alone. Without one they keep their defaults, so no result
  // is made up. Commission and fee are added with their signs: -3.5 and -0.5 give -4.
  if (details.is_object()) {
    close.realized_pnl = field(details, "realized_pnl");
    close.fees = number_of(details, "commission", 0.0) + number_of(details, "fee", 0.0);
    close.broker = details;
  }
  return journal->close(close);
}

// ---------------------------------------------------------------- AI4 position review

namespace {

// The longest wait between reviews grows with the profile's horizon. An unrecognised name gets the
// same 30 minutes as "short".
std::optional<double> review_cap_minutes(const std::string& profile) {
  if (profile == "scalp") return 15;
  if (profile == "short") return 30;
  if (profile == "swing") return 60;
  if (profile == "position") return 120;
  return 30;
}

}  // namespace

// One AI4 review of a position: what it was shown and what it decided.
struct PureAIEngine::PositionReview {
  // Taken once at the start, so a settings change in mid-review cannot mix two configurations.
  std::shared_ptr<const foundation::Config> s;
  std::optional<venues::MarketSnapshot> market;
  Json summary;
  Json progress;
  std::string side;
  foundation::Decimal entry, mark;
  // None means the position has no such protection, which is different from a price of 0.
  std::optional<foundation::Decimal> stop, take;
  std::shared_ptr<rules::TradeLifecycleJournal> journal;
  // A copy from when the input was built; later changes to the engine's state do not show here.
  PureAIState current;
  Json input;
  // AI4's answer after the checks, with any tail-risk override merged in.
  Json result;
  // Upper-cased and filled by escalate_tail_risk, so it is empty until that has run.
  std::string action;
};

// Runs one review from input to action. The steps depend on each other: building the input fills
// the fields that the answer is checked against, and the escalation sets the action the branches
// test. If a protection move fails, its exception leaves before the next review is scheduled.
void PureAIEngine::_manage_position(const AccountState& account, const Json& pure,
                                    const std::string& origin) {
  PositionReview run;
  run.s = settings();
  run.input = position_review_input(run, pure);
  const Json answer = ai_->request(AI4_PROMPT, run.input, 120, std::string("ai4"));
  run.result = checked_ai4_answer(run, answer);
  escalate_tail_risk(run, pure);
  // The journal, the state and the log receive the result after checks and override, so they show
  // what is acted on, not AI4's raw answer.
  run.journal->ai4_action_observed(run.result);
  with_state([&](PureAIState& st) {
    st.last_ai["ai4"] = run.result;
    st.last_ai_times["ai4"] = ai_time_now();
  });
  _log("ai4", Json{{"input", run.input}, {"output", run.result}});

  const auto counts = counts_of(pure);
  // A close returns without scheduling a review, as the position is meant to be gone.
  if (run.action == "MARKET_CLOSE") {
    close_for_ai4(run, account, counts.second, origin);
    return;
  }
  if (run.action == "MOVE_STOP" || run.action == "MOVE_TAKE_PROFIT") {
    move_protection(run, account, pure, counts.first, origin);
  }
  // Reached by a HOLD and by a protection move that succeeded.
  schedule_position_review(run);
}

// The market, the position's progress and the memory AI4 reviews it with.
Json PureAIEngine::position_review_input(PositionReview& run, const Json& pure) {
  const foundation::Config& s = *run.s;
  run.market = live_market(1.0, 120.0);
  const auto& market = run.market;
  const Json context = _context(*market);
  const Json profile = timeframe_profile(s);
  run.summary = venues::summarize_market(*market);
  const Json flow = compact_delta(_safe_delta(*market), profile);
  run.side = foundation::ascii_upper(text_of(pure, "side"));
  run.entry = decimal_or_zero(pure, "entry_price");
  run.mark = decimal_or_zero(pure, "current_price");
  run.stop = protective(pure, "stop_loss");
  run.take = protective(pure, "take_profit");
  // A missing target is passed as zero, while a missing stop stays none.
  run.progress = rules::position_target_progress(run.side, run.entry, run.mark,
                                                 run.take.value_or(foundation::Decimal()), run.stop);
  run.journal = lifecycle();
  run.current = status();
  std::string symbol = market->symbol.empty() ? s.trading_symbol : market->symbol;

  Json input = Json::object();
  input["mt5_market"] = context;
  input["timeframe_profile"] = profile;
  input["external_time_aligned_order_flow"] = flow;
  // Read under the state lock because other code may change it while the review runs.
  input["intraday_focus_fallback"] = with_state([&](PureAIState&) { return intraday_fallback_; });
  input["position"] = pure;
  input["position_target_progress"] = run.progress;
  input["micro_shock"] = field(run.summary, "micro_shock");
  input["short_term_pressure"] = field(run.summary, "short_term_pressure");
  input["original_ai2_plan"] = run.current.last_plan;
  input["active_trade_lifecycle"] = run.journal->active();
  input["assistant_preferences"] = _preferences();
  const auto experience =
      foundation::load_effective_experience(data_root(), "mt5", symbol, profile_key(s), "ai4");
  input["imported_ai_experience"] = experience ? experience->to_json() : Json(nullptr);
  input["relevant_shared_knowledge"] = knowledge_excerpts(
      "ai4", "position management structural invalidation target stop reversal profit protection",
      2, 2000);
  return input;
}

// An answer that fails the safety checks holds the protection and reviews soon.
Json PureAIEngine::checked_ai4_answer(const PositionReview& run, const Json& answer) const {
  Json result;
  try {
    // The answer is judged against the position's real side, prices and protection; a refusal
    // arrives as an exception.
    result = rules::validate_ai4(answer, run.side, run.entry, run.mark, run.stop, run.take);
  } catch (const std::exception& e) {
    // AI4's other fields are kept for the log and only the deciding ones are overwritten. A
    // leftover new_stop_price does no harm, since a HOLD does not reach move_protection.
    result = answer.is_object() ? answer : Json::object();
    result["action"] = "HOLD";
    result["confidence"] = 0;
    result["next_review_minutes"] = 2;
    result["reason"] =
        std::string("AI4返回的管理动作未通过安全校验，保持原保护并尽快复核：") + e.what();
  }
  return result;
}

// Tail risk: a strong close case overrides a HOLD.
void PureAIEngine::escalate_tail_risk(PositionReview& run, const Json& pure) {
  const Json active = run.journal->active();
  // The opening time comes from the state, then from the trade's fill time. If neither is known,
  // now is used and the age becomes 0, so the position is treated as new.
  double opened = run.current.position_opened_at ? *run.current.position_opened_at
                                                 : number_of(active, "filled_timestamp", clock_.now());
  rules::TailRiskOptions tail;
  // An opening time slightly ahead of the clock would give a negative age, hence the floor at 0.
  tail.position_age_seconds = std::max(0.0, clock_.now() - opened);
  tail.floating_profit = number_of(pure, "floating_profit", 0.0);
  tail.pressure_state = text_of(field(run.summary, "short_term_pressure"), "state");
  tail.micro_shock = field(run.summary, "micro_shock");
  run.action = foundation::ascii_upper(text_of(run.result, "action"));
  if (run.action.empty()) run.action = "HOLD";
  // Only a HOLD can be escalated, including one forced by a failed check; an action AI4 chose
  // itself is left alone.
  if (run.action == "HOLD") {
    if (auto override_keys = rules::ai4_tail_risk_escalation(run.result, tail)) {
      for (auto it = override_keys->begin(); it != override_keys->end(); ++it)
        run.result[it.key()] = it.value();
      run.result["deterministic_override"] = true;
      // The override may have replaced the action in the result, so it is read again; otherwise
      // the caller would still branch on HOLD.
      run.action = foundation::ascii_upper(text_of(run.result, "action"));
    }
  }
}

// AI4's close: the pending orders first when it asks, then the safe close.
void PureAIEngine::close_for_ai4(const PositionReview& run, const AccountState& account, long long orders,
                                 const std::string& origin) {
  const Json& result = run.result;
  if (foundation::truthy(field(result, "cancel_pending_before_exit")) && orders > 0) {
    // The request is journaled before the command goes out, and its id ties the acknowledgement to
    // it. If the process stops in between, the journal still shows that a cancel was begun.
    const std::string request_id = run.journal->bridge_request(
        "cancel_pending", Json{{"strategy_origin", origin}, {"reason", field(result, "reason")}});
    const CancelResult cancel = cancel_orders(*this, *bridge_, account, origin);
    run.journal->bridge_ack("cancel_pending", cancel.ack, request_id);
    // A failed cancel is logged but does not hold up the close: getting out of the position
    // matters more than the leftover orders.
    if (!cancel.succeeded) {
      _log("orders", Json{{"event", "ai4_pending_cancel_failed_before_exit"},
                          {"ack", cancel.ack},
                          {"strategy_origin", origin}});
    }
  }
  std::string reason = text_of(result, "reason");
  if (reason.empty()) reason = "ai4_market_close";
  safe_close(false, reason, origin);
}

// The moved stop or target; an unanswered change counts only when a fresh read shows it.
void PureAIEngine::move_protection(const PositionReview& run, const AccountState& account, const Json& pure,
                                   long long positions, const std::string& origin) {
  const Json& result = run.result;
  const std::string& action = run.action;
  // The command carries both prices, so both start from the current ones and just the one AI4
  // moves is replaced. With a stop of 1990 and a target of 2030, a MOVE_STOP to 2000 sends 2000
  // and 2030. Sending only the new stop would put the target at 0.
  double new_stop = number_of(pure, "stop_loss", 0.0);
  double new_take = number_of(pure, "take_profit", 0.0);
  if (action == "MOVE_STOP") new_stop = number_of(result, "new_stop_price", new_stop);
  if (action == "MOVE_TAKE_PROFIT")
    new_take = number_of(result, "new_take_profit_price", new_take);
  // With several positions the change goes to all of them, so that they keep the same protection.
  const char* command = positions > 1 ? venues::bridge_command::kTraderModifyAll
                                      : venues::bridge_command::kTraderModify;
  const std::string request_id =
      run.journal->bridge_request("modify_protection", Json{{"action", action},
                                                            {"strategy_origin", origin},
                                                            {"stop_loss", new_stop},
                                                            {"take_profit", new_take}});
  venues::TraderModifyArgs args;
  args.ticket = foundation::whole_or(field(pure, "position_ticket"), 0);
  args.symbol = run.s->trading_symbol;
  args.stop_loss = new_stop;
  args.take_profit = new_take;
  venues::BridgeAck ack;
  try {
    ack = _command_for_origin(command, account, origin, args.arguments());
  } catch (const venues::BridgeTimeoutError&) {
    // The change may have run: read it back rather than send it twice.
    const AccountState fresh = bridge_->read_fresh_state();
    const Json view = _state_for_origin(fresh, origin);
    // Journaled before the outcome is judged, so the timeout is on record whether the change turns
    // out applied or not.
    run.journal->bridge_ack("modify_protection", Json{{"unknown_outcome", true}}, request_id);
    // Both prices must match, not just the moved one, and the bridge must be online, since an
    // offline state proves nothing. The 1e-9 tolerance absorbs floating-point noise and is far
    // below any price step.
    const bool applied = fresh.online &&
                         std::fabs(number_of(view, "stop_loss") - new_stop) < 1e-9 &&
                         std::fabs(number_of(view, "take_profit") - new_take) < 1e-9;
    if (!applied) throw Error("AI4保护价修改回执超时，复核未见修改生效，原保护保持不变");
    // Lets the check at the end pass. The raw acknowledgement was never filled on this path, so no
    // second one is journaled for the same request.
    ack.success = true;
  }
  if (!ack.raw.empty()) run.journal->bridge_ack("modify_protection", ack.raw, request_id);
  // A refusal by the bridge is raised as an error, which also keeps _manage_position from
  // scheduling as if the move had worked.
  if (!ack.succeeded()) throw Error(_ack_error(ack));
}

// The next review within the profile's cap, sooner as the target nears.
void PureAIEngine::schedule_position_review(const PositionReview& run) {
  const foundation::Config& s = *run.s;
  const int cap = static_cast<int>(
      review_cap_minutes(foundation::trim(s.pure_ai_timeframe_profile)).value_or(30));
  Json requested = field(run.result, "next_review_minutes");
  // A missing, unreadable or zero request becomes 5 minutes, before the cap and the target's
  // progress are applied.
  if (foundation::finite_or(requested, 0.0) == 0.0) requested = 5;
  const int minutes = rules::cap_position_review_minutes(requested, run.progress, cap);
  std::string why = text_of(run.result, "next_review_reason");
  if (why.empty()) why = text_of(run.result, "reason");
  if (why.empty()) why = "根据当前持仓结构安排";
  // Minutes become seconds on the engine's clock: a review in 5 minutes is due 300 seconds from
  // now.
  const double next = clock_.now() + minutes * 60.0;
  with_state([&](PureAIState& st) {
    st.next_analysis_at = next;
    st.mode = mode::POSITION_OPEN;
    st.message = fmt::format("AI4 {}；约{}分钟后复核。调度原因：{}", run.action, minutes, why);
  });
  // Saved after the state is updated, so that the new review time is part of what is stored.
  _save();
}

}  // namespace qv::pure_ai
