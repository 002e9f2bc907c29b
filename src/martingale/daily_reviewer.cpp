/*
 * Journals trading decisions as one JSON object per line, then asks an AI provider to judge them,
 * on a rolling basis against fresh one-minute bars and once per trading day. Both reviews read the
 * journal, gather evidence through review_inputs, send one request, normalise the frequency
 * feedback and write the answer to disk. The rolling review measures forecasts with
 * forecast_audit, which uses account_outcome to tie a decision to the account curve. The daily
 * review reads back the saved rolling answers, earlier daily summaries and the topic memory. File
 * names and the journal's append order carry the chronology, so much of the code depends on sorted
 * names and oldest-first records.
 */
#include "martingale/daily_reviewer.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "foundation/atomic_file.h"
#include "foundation/clock.h"
#include "foundation/errors.h"
#include "foundation/experience_import.h"
#include "foundation/knowledge_base.h"
#include "foundation/scope.h"
#include "foundation/text.h"
#include "foundation/trading_clock.h"
#include "foundation/values.h"
#include "martingale/ai_controller.h"
#include "martingale/prompts.h"
#include "rules/frequency.h"

namespace qv::martingale {

namespace fs = std::filesystem;
using foundation::field;

namespace {

// Scales, rounds to the nearest whole number and scales back: 12.346 with 2 places becomes 1234.6,
// then 1235, then 12.35.
double round_to(double v, int places) {
  const double f = std::pow(10.0, places);
  return std::round(v * f) / f;
}

// Gives no value for anything but a string, so a null, absent or numeric field reads as "no time"
// instead of throwing.
std::optional<double> beijing_time(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return foundation::parse_iso_time(value.get<std::string>(), foundation::BEIJING);
}

std::string upper(std::string text) {
  // The lambda takes unsigned char because std::toupper is undefined for negative values, which
  // plain char can hold for non-ASCII bytes.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Returns bare file names in plain string order, which the callers treat as date order because the
// names begin with a day or timestamp. A folder that cannot be opened gives an empty list, not an
// exception.
std::vector<std::string> sorted_names(const fs::path& folder, std::string_view suffix) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto name = it->path().filename().string();
    // The size test comes first because the subtraction is unsigned and would wrap for a name
    // shorter than the suffix.
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Quotes only switch comma splitting off and on and are not copied to the cell, so the text
// "a,b",c gives the two cells a,b and c.
std::vector<std::string> split_csv_line(const std::string& line) {
  std::vector<std::string> out;
  std::string cell;
  bool quoted = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      out.push_back(cell);
      cell.clear();
    } else if (c != '\r') {
      // Carriage returns are dropped because the curve file is read in binary mode, where a CRLF
      // line ending would otherwise stick to the last cell or header name.
      cell += c;
    }
  }
  // The last cell has no comma after it and is added here. An empty line therefore yields one
  // empty cell, never zero cells.
  out.push_back(cell);
  return out;
}

// Anything but an array becomes an empty array, so a stored answer with the wrong shape still
// gives a well-formed digest.
Json first_items(const Json& value, std::size_t n) {
  Json out = Json::array();
  if (!value.is_array()) return out;
  for (std::size_t i = 0; i < value.size() && i < n; ++i) out.push_back(value[i]);
  return out;
}

Json last_items(const std::vector<Json>& values, std::size_t n) {
  Json out = Json::array();
  // Compares before subtracting because sizes are unsigned. With 100 values and n of 80 the copy
  // starts at index 20; with 50 values it starts at 0.
  const std::size_t from = values.size() > n ? values.size() - n : 0;
  for (std::size_t i = from; i < values.size(); ++i) out.push_back(values[i]);
  return out;
}

void write_review_file(const fs::path& target, const Json& value) {
  foundation::write_json_atomic(target, value);
}

}  // namespace

// Any scope mode other than "hybrid", after trimming and lowercasing, is stored as "martingale".
// The mode decides the journal, review and topic memory locations, while the account curve starts
// at the same path in both modes.
DailyReviewer::DailyReviewer(fs::path root, std::shared_ptr<AiController> ai, std::shared_ptr<spdlog::logger> logger,
                             std::string scope_mode)
    : root_(std::move(root)),
      ai_(std::move(ai)),
      logger_(std::move(logger)),
      scope_mode_(foundation::to_lower(foundation::trim(scope_mode)) == "hybrid" ? "hybrid" : "martingale") {
  fs::path data_root;
  if (scope_mode_ == "hybrid") {
    foundation::ScopePaths scope(root_, "hybrid", "XAUUSD", "unbound", "medium");
    scope.ensure();
    journal_dir_ = scope.journal_root();
    review_dir_ = scope.log_root() / "ai3";
    data_root = scope.data_root();
    topic_memory_ = std::make_unique<foundation::TopicMemory>(data_root / "ai3_topic_memory.json");
  } else {
    journal_dir_ = root_ / "analysis_journal_mode1";
    review_dir_ = root_ / "log_mode1" / "ai3";
    data_root = root_ / "data";
    topic_memory_ = std::make_unique<foundation::TopicMemory>(data_root / "mode1_ai3_topic_memory.json");
  }
  data_root_ = data_root;
  curve_path_ = root_ / "data" / "mt5_account_curve.csv";
  // Existing folders are left alone. A folder that cannot be created makes this overload throw, so
  // construction fails instead of leaving a reviewer that cannot write.
  for (const auto& folder : {journal_dir_, review_dir_, rolling_dir(), daily_dir(), data_root_})
    fs::create_directories(folder);
}

// Redirects later reads and writes to another scope. Leaving out curve_path keeps the current
// curve file, and symbol feeds the instrument context sent with each review.
void DailyReviewer::set_scope(const fs::path& log_root, const fs::path& data_root, const fs::path& journal_root,
                              const std::string& symbol, const std::optional<fs::path>& curve_path) {
  execution_symbol_ = symbol;
  if (curve_path) curve_path_ = *curve_path;
  {
    // The inner braces release the mutex before the folders are created, so no disk work happens
    // while it is held.
    std::lock_guard lock(paths_mutex_);
    journal_dir_ = journal_root;
    review_dir_ = log_root / "ai3";
  }
  data_root_ = data_root;
  for (const auto& folder : {journal_root, log_root / "ai3", rolling_dir(), daily_dir(), data_root_})
    fs::create_directories(folder);
  // The old topic memory object is destroyed here, so no pointer to it may be kept across this
  // call. The file name lacks the mode1_ prefix that the constructor uses outside hybrid mode.
  topic_memory_ = std::make_unique<foundation::TopicMemory>(data_root_ / "ai3_topic_memory.json");
}

// The file is chosen by the clock's current trading day, not by the record's own time. The daily
// review later filters on time_beijing, so a record stamped outside that day's bounds is stored
// but not reviewed with it.
void DailyReviewer::append_decision(const Json& record) {
  const fs::path path =
      journal_dir_ / (foundation::trading_day_key(ai_->clock().now()) + ".jsonl");
  // Serialises appends made through this object, so two threads cannot mix their text within one
  // line.
  std::lock_guard guard(journal_lock_);
  std::ofstream out(path, std::ios::app | std::ios::binary);
  if (!out) throw foundation::OsError("cannot open " + path.string());
  out << foundation::to_json_text(record, foundation::kPythonJson) << '\n';
  // Output is buffered, so a full disk may show only on flush. Checking the stream afterwards
  // turns that into an exception; the destructor would swallow it.
  out.flush();
  if (!out) throw foundation::OsError("cannot write " + path.string());
}

// Walks files and lines from newest to oldest until limit is reached, then flips the result to
// oldest first. With a limit of 7, three usable lines in the newest file and ten in the one
// before, it takes those three and the last four of the older file.
std::vector<Json> DailyReviewer::recent_records(std::size_t limit) const {
  std::vector<Json> newest_first;
  auto names = sorted_names(journal_dir_, ".jsonl");
  for (auto it = names.rbegin(); it != names.rend() && newest_first.size() < limit; ++it) {
    std::ifstream in(journal_dir_ / *it, std::ios::binary);
    if (!in) continue;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      if (!foundation::trim(line).empty()) lines.push_back(line);
    }
    for (auto l = lines.rbegin(); l != lines.rend() && newest_first.size() < limit; ++l) {
      try {
        Json value = foundation::parse_json(*l);
        // Valid JSON that is not an object is passed over and does not count toward the limit.
        if (value.is_object()) newest_first.push_back(std::move(value));
      } catch (const std::exception&) {
        // A torn line from a concurrent append: skip it.
      }
    }
  }
  // Oldest-first order is part of the contract: run_rolling treats the element after a record as
  // the decision that followed it.
  return {newest_first.rbegin(), newest_first.rend()};
}

// Columns are found by header name, so their order is free. Time, balance and equity are required,
// and without any of them the curve is empty; currency is optional.
std::vector<CurvePoint> DailyReviewer::read_curve() const {
  std::vector<CurvePoint> points;
  std::ifstream in(curve_path_, std::ios::binary);
  if (!in) return points;
  std::string line;
  if (!std::getline(in, line)) return points;
  // A UTF-8 byte order mark would become part of the first header name and stop that column from
  // being found.
  if (line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
  const auto header = split_csv_line(line);
  auto column = [&](const char* name) -> long {
    for (std::size_t i = 0; i < header.size(); ++i)
      if (foundation::trim(header[i]) == name) return static_cast<long>(i);
    return -1;
  };
  const long t = column("time"), c = column("currency"), b = column("balance"), e = column("equity");
  if (t < 0 || b < 0 || e < 0) return points;
  while (std::getline(in, line)) {
    const auto cells = split_csv_line(line);
    // Rows too short to hold all the required columns are skipped, which keeps the indexing below
    // in range. A missing currency cell does not drop the row.
    const auto max_index = static_cast<std::size_t>(std::max({t, b, e}));
    if (cells.size() <= max_index) continue;
    std::string stamp = foundation::trim(cells[static_cast<std::size_t>(t)]);
    // "2026.01.05 09:30:00" in Beijing time.
    std::replace(stamp.begin(), stamp.end(), '.', '-');
    // Index 10 is the character just after a ten-character date, so "2026-01-05 09:30:00" becomes
    // "2026-01-05T09:30:00" for the ISO parser.
    if (stamp.size() > 10 && stamp[10] == ' ') stamp[10] = 'T';
    auto when = foundation::parse_iso_time(stamp, foundation::BEIJING);
    auto balance = foundation::read_finite(Json(cells[static_cast<std::size_t>(b)]));
    auto equity = foundation::read_finite(Json(cells[static_cast<std::size_t>(e)]));
    // One unreadable value drops the whole row, so a partial row cannot enter the curve as zero
    // and distort the minimum or the drawdown.
    if (!when || !balance || !equity) continue;
    CurvePoint p;
    p.time = *when;
    p.balance = *balance;
    p.equity = *equity;
    if (c >= 0 && static_cast<std::size_t>(c) < cells.size()) p.currency = upper(foundation::trim(cells[static_cast<std::size_t>(c)]));
    points.push_back(std::move(p));
  }
  // account_outcome runs a binary search on time and needs this order. The stable sort keeps file
  // order for equal stamps, so the later row still counts as the later state.
  std::stable_sort(points.begin(), points.end(), [](const auto& x, const auto& y) { return x.time < y.time; });
  return points;
}

namespace {

// Completion time wins over trigger time, so a finished exit is placed where it ended, not where
// it began.
std::optional<double> event_time(const Json& event) {
  if (auto t = beijing_time(field(event, "completion_time_beijing"))) return t;
  return beijing_time(field(event, "trigger_time_beijing"));
}

// Several records can carry the same exit event. Events are keyed by the completion text, or the
// trigger text if that is empty; an event with neither is dropped because it cannot be placed in
// time.
std::vector<Json> distinct_exit_events(const std::vector<Json>& records) {
  std::vector<Json> events;
  std::map<std::string, std::size_t> at;
  for (const auto& r : records) {
    const Json& e = field(r, "recent_exit_event");
    if (!e.is_object()) continue;
    std::string key = foundation::to_text(field(e, "completion_time_beijing"));
    if (key.empty()) key = foundation::to_text(field(e, "trigger_time_beijing"));
    if (key.empty()) continue;
    auto found = at.find(key);
    if (found != at.end()) {
      // A repeat overwrites the earlier copy in place, so the content from the latest record wins
      // while the first-seen order stays.
      events[found->second] = e;
    } else {
      at[key] = events.size();
      events.push_back(e);
    }
  }
  return events;
}

}  // namespace

// Describes what the account did while one decision was in force. The window opens at start and
// can be shortened twice, by the next decision and by a completed exit, before curve points are
// picked. Without points the status is "missing" and the money fields are left out instead of
// reported as zero.
Json DailyReviewer::account_outcome(const Json& record, double start, const Json& successor,
                                    const std::vector<CurvePoint>& curve, const std::vector<Json>& exit_events) const {
  Json decision = field(record, "final_decision");
  if (!decision.is_object()) decision = field(record, "ai2");
  long long duration = 10;
  // The planned time is held between 10 and 180 minutes, and 10 applies when none can be read: 300
  // becomes 180 and 0 becomes 10.
  if (auto d = foundation::read_whole(field(decision, "duration_minutes"))) duration = std::clamp(*d, 10LL, 180LL);
  double end = start + static_cast<double>(duration) * 60.0;
  // A decision stops counting once the next one takes over. Starting at 10:00 with 60 planned
  // minutes and a successor at 10:25, the window ends at 10:25. A successor time that is missing
  // or not later than start is ignored.
  if (auto next = beijing_time(field(successor, "time_beijing")); next && *next > start) end = std::min(end, *next);
  std::optional<Json> event;
  for (const auto& e : exit_events) {
    auto t = event_time(e);
    if (t && *t >= start && *t <= end) {
      event = e;
      break;
    }
  }
  // If no event falls in the window, the record's own exit event is still reported as background.
  if (!event && field(record, "recent_exit_event").is_object()) event = field(record, "recent_exit_event");
  bool in_window = false;
  if (event) {
    auto done = beijing_time(field(*event, "completion_time_beijing"));
    // Only a completion time inside the window marks the exit as belonging to this decision and
    // moves the end back to it. An event matched by its trigger time alone stays context.
    if (done && *done >= start && *done <= end) {
      in_window = true;
      end = *done;
    }
  }
  std::vector<const CurvePoint*> sample;
  // Both window ends are inclusive. The sample holds pointers into curve, so the curve must stay
  // unchanged while they are used.
  auto lo = std::lower_bound(curve.begin(), curve.end(), start, [](const CurvePoint& p, double v) { return p.time < v; });
  for (auto it = lo; it != curve.end() && it->time <= end; ++it) sample.push_back(&*it);
  Json out = Json::object();
  out["window_start_beijing"] = foundation::iso_beijing(start);
  out["window_end_beijing"] = foundation::iso_beijing(end);
  out["planned_duration_minutes"] = duration;
  out["curve_points"] = sample.size();
  out["curve_evidence_status"] = sample.empty() ? "missing" : "available";
  out["exit_event_occurred_in_window"] = in_window;
  std::string currency = "UNKNOWN";
  if (!sample.empty()) {
    currency = !sample.back()->currency.empty() ? sample.back()->currency
               : !sample.front()->currency.empty() ? sample.front()->currency : "UNKNOWN";
    double peak = sample.front()->balance, drawdown = 0.0, min_equity = sample.front()->equity, gap = 0.0;
    for (const auto* p : sample) {
      // Drawdown compares equity with the highest balance so far, the gap with the balance of the
      // same point. For balances 1000, 1050, 1030 and equities 990, 1020, 1010, the drawdown is
      // 1050 - 1010 = 40 and the gap is 1050 - 1020 = 30.
      peak = std::max(peak, p->balance);
      drawdown = std::max(drawdown, peak - p->equity);
      min_equity = std::min(min_equity, p->equity);
      gap = std::max(gap, p->balance - p->equity);
    }
    out["currency"] = currency;
    out["balance_start"] = round_to(sample.front()->balance, 2);
    out["balance_end"] = round_to(sample.back()->balance, 2);
    out["realized_balance_change"] = round_to(sample.back()->balance - sample.front()->balance, 2);
    out["minimum_equity"] = round_to(min_equity, 2);
    out["maximum_balance_equity_gap"] = round_to(gap, 2);
    out["maximum_drawdown_from_peak_balance"] = round_to(drawdown, 2);
  }
  if (event) {
    const Json& e = *event;
    // The relationship text tells the model whether the loss may be attributed to this decision or
    // is mere background. The currency falls back to USC when the curve supplied none.
    out["recent_exit_context"] = Json{
        {"relationship", in_window ? "occurred_in_this_decision_window" : "context_only_not_attributable_to_this_decision"},
        {"trigger_time_beijing", field(e, "trigger_time_beijing")},
        {"completion_time_beijing", field(e, "completion_time_beijing")},
        {"trigger_reason", field(e, "trigger_reason")},
        {"trigger_floating_profit", field(e, "trigger_floating_profit")},
        {"trigger_position_layers", field(e, "trigger_position_layers")},
        {"trigger_largest_position_volume", field(e, "trigger_largest_position_volume")},
        {"trigger_total_position_volume", field(e, "trigger_total_position_volume")},
        {"actual_realized_loss", field(e, "actual_realized_loss")},
        {"currency", currency == "UNKNOWN" ? "USC" : currency}};
  }
  return out;
}

// Compares one forecast with the bars that followed it over 15, 30 and 60 minutes. It gives no
// audit when the record cannot be matched to this market, has no usable time, or has no fully
// elapsed horizon.
std::optional<Json> DailyReviewer::forecast_audit(const Json& record, const Json& successor, const Json& market,
                                                  const std::vector<CurvePoint>& curve,
                                                  const std::vector<Json>& exit_events) const {
  const std::string source = foundation::to_text(field(record, "market_source"));
  const std::string symbol = upper(foundation::to_text(field(record, "market_symbol")));
  if (source.empty() || symbol.empty()) return std::nullopt;
  // Bars from another source or symbol would give meaningless errors, so both must match. The
  // symbol comparison ignores case; the source comparison does not.
  if (source != foundation::to_text(field(market, "source")) || symbol != upper(foundation::to_text(field(market, "symbol"))))
    return std::nullopt;
  auto start = beijing_time(field(record, "time_beijing"));
  if (!start) return std::nullopt;
  const Json& bars = field(market, "m1");
  if (!bars.is_array() || bars.empty()) return std::nullopt;
  // The huge negative value stands for "no time": a bar without one cannot raise the latest time
  // and cannot fall inside a window.
  double latest = -1e18;
  for (const auto& b : bars) latest = std::max(latest, foundation::finite_or(field(b, "time"), -1e18));
  const Json& ai1 = field(record, "ai1");
  const Json& probs = field(ai1, "scenario_probabilities");
  Json realized = Json::object();
  bool any_complete = false;
  for (int minutes : {15, 30, 60}) {
    const double end = *start + minutes * 60.0;
    std::vector<const Json*> sample;
    for (const auto& b : bars) {
      const double t = foundation::finite_or(field(b, "time"), -1e18);
      if (t >= *start && t <= std::min(end, latest)) sample.push_back(&b);
    }
    // A single bar is too little to measure a move, so that horizon is left out of the result.
    if (sample.size() < 2) continue;
    // The reference price is the first bar's open, then its close if the open is unusable. Missing
    // highs and lows below use the final close, so they cannot stretch the range.
    const double initial = foundation::finite_or(field(*sample.front(), "open"), foundation::finite_or(field(*sample.front(), "close"), 0.0));
    const double final_close = foundation::finite_or(field(*sample.back(), "close"), initial);
    double high = -1e18, low = 1e18;
    for (const auto* b : sample) {
      high = std::max(high, foundation::finite_or(field(*b, "high"), final_close));
      low = std::min(low, foundation::finite_or(field(*b, "low"), final_close));
    }
    // A horizon is complete once the newest bar reaches its end. For a decision at 10:00 and a
    // newest bar at 10:31, the 15 and 30 minute entries are complete and the 60 minute one is
    // reported as partial.
    const bool complete = latest >= end;
    any_complete = any_complete || complete;
    const std::string n = std::to_string(minutes);
    // With an initial price of 2000, high 2006, low 1997 and final close 2003, the range is 9, the
    // one-way move is max(6, 3) = 6 and the net displacement is 3. The matching predictions sit
    // beside them for direct comparison.
    realized[n + "m"] = Json{{"complete", complete},
                             {"bars_observed", sample.size()},
                             {"actual_range_width_usd", round_to(high - low, 4)},
                             {"actual_max_one_way_move_usd", round_to(std::max(std::fabs(high - initial), std::fabs(low - initial)), 4)},
                             {"actual_net_displacement_usd", round_to(final_close - initial, 4)},
                             {"predicted_range_width_usd", field(probs, "expected_range_width_usd_" + n + "m")},
                             {"predicted_max_one_way_move_usd", field(probs, "expected_max_one_way_move_usd_" + n + "m")}};
  }
  // A decision too recent for even the shortest horizon is left for a later run.
  if (!any_complete) return std::nullopt;
  Json audit = Json::object();
  audit["analysis_time_beijing"] = field(record, "time_beijing");
  audit["market_source"] = field(record, "market_source");
  audit["market_symbol"] = field(record, "market_symbol");
  audit["realized_data_source"] = field(market, "source");
  audit["realized_data_symbol"] = upper(foundation::to_text(field(market, "symbol")));
  audit["ai1_summary"] = field(ai1, "summary");
  audit["ai1_forward_risk"] = field(ai1, "forward_risk_assessment");
  audit["ai1_probabilities"] = probs.is_object() ? probs : Json::object();
  audit["ai2_decision"] = field(record, "ai2");
  audit["final_decision"] = field(record, "final_decision");
  audit["realized"] = realized;
  audit["account_outcome"] = account_outcome(record, *start, successor, curve, exit_events);
  return audit;
}

// Collects what both reviews share, and takes the time once so that one review uses a single
// "now". The returned content holds only the instrument and strategy context; the callers add the
// other parts to it.
std::optional<DailyReviewer::ReviewInputs> DailyReviewer::review_inputs(
    std::size_t record_count, const std::function<bool()>& request_allowed,
    std::string_view knowledge_query, int knowledge_chars) const {
  ReviewInputs inputs;
  inputs.now = ai_->clock().now();
  inputs.frequency_review =
      rules::limited_frequency_review(inputs.now, "martingale", static_cast<long long>(record_count));
  // The caller's last chance to veto, placed before the knowledge lookups and the request. An
  // empty function means no veto; a refusal makes both reviews return without a file.
  if (request_allowed && !request_allowed()) return std::nullopt;
  foundation::KnowledgeBase knowledge(root_, ai_->clock());
  inputs.preferences = Json::array();
  for (const auto& p : knowledge.active_scoped_preferences("ai3", "martingale")) inputs.preferences.push_back(p.to_json());
  inputs.excerpts = Json::array();
  for (const auto& e : knowledge.retrieve("ai3", knowledge_query, 2, knowledge_chars)) inputs.excerpts.push_back(e.to_json());
  auto experience = foundation::load_imported_experience(data_root_, "ai3");
  // Without imported experience this is a JSON null, so the key still appears in the request.
  inputs.experience = experience ? experience->to_json() : Json();
  inputs.content = Json::object();
  inputs.content["instrument_context"] = foundation::instrument_context(execution_symbol_).to_json();
  inputs.content["strategy_context"] = strategy_context_;
  return inputs;
}

// Returns the path of the saved answer, or no value when there is nothing to audit, no key, a veto
// or another run in progress. The cheap checks come first, so a request is sent only when at least
// one audit exists.
std::optional<fs::path> DailyReviewer::run_rolling(const venues::MarketSnapshot& market_snapshot,
                                                   const std::string& current_analysis_id,
                                                   const std::function<bool()>& request_allowed) {
  // An overlapping call gives up instead of queueing. The lock is held through the request and the
  // write, so a slow provider makes later calls skip.
  std::unique_lock lock(rolling_lock_, std::try_to_lock);
  if (!lock.owns_lock()) {
    if (logger_) logger_->info("AI3 rolling validation skipped because a previous run is still active");
    return std::nullopt;
  }
  Json provider = ai_->_provider("ai3");
  const std::string key = foundation::to_trimmed_text(field(provider, "api_key"));
  if (key.empty()) return std::nullopt;
  const auto records = recent_records(7);
  if (records.size() < 2) return std::nullopt;
  const std::size_t newest = records.size() - 1;
  // The newest record serves only as the successor of the one before it and is not audited. With 7
  // records newest is 6 and first is 2, so records 2 to 5 are audited; with 3 records it is 0 and
  // 1.
  const std::size_t first = newest > 4 ? newest - 4 : 0;
  const auto curve = read_curve();
  // Exit events come from all the loaded records, so one noted in a later record can still be
  // matched to an earlier decision.
  const auto exits = distinct_exit_events(records);
  const Json market = market_snapshot.to_json();
  Json audits = Json::array();
  for (std::size_t i = first; i < newest; ++i) {
    if (auto audit = forecast_audit(records[i], records[i + 1], market, curve, exits)) audits.push_back(*audit);
  }
  if (audits.empty()) return std::nullopt;
  auto inputs = review_inputs(records.size(), request_allowed, "滚动复盘 AI1 AI2 预测 决策 实盘结果", 2000);
  if (!inputs) return std::nullopt;
  const double now = inputs->now;
  const Json& review = inputs->frequency_review;
  Json& content = inputs->content;
  content["review_time_beijing"] = foundation::iso_beijing(now);
  content["current_analysis_id"] = current_analysis_id;
  content["current_market_symbol"] = market_snapshot.symbol;
  content["forecast_audits"] = audits;
  content["frequency_review"] = review;
  content["imported_ai_experience"] = inputs->experience;
  content["relevant_shared_knowledge"] = inputs->excerpts;
  content["ai5_user_preferences"] = inputs->preferences;
  Json answer = ai_->_request(provider, key, ROLLING_REVIEW_PROMPT, content, 120);
  answer = rules::normalize_frequency_feedback(std::move(answer), review);
  // The daily review selects rolling answers by this field, so one without it would not be found.
  // A time supplied by the model is kept.
  if (foundation::is_missing(field(answer, "review_time_beijing"))) answer["review_time_beijing"] = foundation::iso_beijing(now);
  // Source and symbol are overwritten with the snapshot's own values, whatever the model answered.
  answer["data_source"] = market_snapshot.source;
  answer["data_symbol"] = market_snapshot.symbol;
  // The leading timestamp makes string order equal time order, and the suffix is the one the daily
  // review searches for.
  const fs::path path =
      rolling_dir() / (foundation::format_time(now, foundation::BEIJING, "%Y%m%d_%H%M%S") + "_AI3_rolling_validation.json");
  write_review_file(path, answer);
  if (logger_) logger_->info("AI3 rolling validation generated analyses={} path={}", audits.size(), path.string());
  return path;
}

// Condenses earlier daily summaries, newest first, into short digests whose weight falls with
// rank. Rank counts usable summaries, not calendar days: if the newest is unreadable, the next one
// gets rank 1 and weight 1.0.
Json DailyReviewer::prior_digests(const std::string& before_day, int limit) const {
  static constexpr double kWeights[] = {1.0, 0.6, 0.35, 0.2, 0.1};
  // The upper bound of 5 equals the number of weights, which keeps kWeights[rank - 1] inside the
  // table.
  const std::size_t keep = static_cast<std::size_t>(std::clamp(limit, 1, 5));
  Json out = Json::array();
  auto names = sorted_names(daily_dir(), "_AI3_end_of_day_summary.json");
  for (auto it = names.rbegin(); it != names.rend() && out.size() < keep; ++it) {
    const std::string day = it->substr(0, it->find("_AI3_"));
    // Compares days as strings and leaves out the reviewed day and anything later, so a review
    // cannot draw on its own result or on later ones.
    if (day >= before_day) continue;
    Json r;
    try {
      r = foundation::read_json_file(daily_dir() / *it);
    } catch (const std::exception&) {
      continue;
    }
    if (!r.is_object()) continue;
    const std::size_t rank = out.size() + 1;
    const Json& cal = field(r, "next_day_calibration");
    const Json& bias = field(cal, "risk_bias");
    out.push_back(Json{{"source_trading_day", day},
                       {"recency_rank", rank},
                       {"recency_weight", kWeights[rank - 1]},
                       {"overall_grade", field(r, "overall_grade")},
                       {"main_strengths", first_items(field(r, "main_strengths"), 3)},
                       {"main_problems", first_items(field(r, "main_problems"), 5)},
                       {"repeated_vs_resolved", field(r, "repeated_vs_resolved")},
                       {"next_day_calibration",
                        {{"risk_bias", foundation::is_missing(bias) ? Json("neutral") : bias},
                         {"focus_points", first_items(field(cal, "focus_points"), 5)},
                         {"bounded_adjustments", first_items(field(cal, "bounded_adjustments"), 3)}}}});
  }
  return out;
}

// Produces at most one summary per day. An existing one is returned as it is, without a request,
// so a new review of that day needs the old file removed first.
std::optional<fs::path> DailyReviewer::run(const std::string& day, const Json& curve_summary,
                                           const std::function<bool()>& request_allowed) {
  const fs::path target = daily_dir() / (day + "_AI3_end_of_day_summary.json");
  if (fs::exists(target)) return target;
  const fs::path journal = journal_dir_ / (day + ".jsonl");
  if (!fs::exists(journal)) return std::nullopt;
  Json provider = ai_->_provider("ai3");
  const std::string key = foundation::to_trimmed_text(field(provider, "api_key"));
  if (key.empty()) return std::nullopt;
  const auto bounds = foundation::trading_day_bounds(day);
  std::vector<Json> records;
  std::size_t skipped = 0;
  {
    std::ifstream in(journal, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      if (foundation::trim(line).empty()) continue;
      Json value;
      try {
        value = foundation::parse_json(line);
      } catch (const std::exception&) {
        ++skipped;  // one torn line must not cost the whole day
        continue;
      }
      auto t = beijing_time(field(value, "time_beijing"));
      // The day is half-open: a record exactly at the start belongs to it, one exactly at the end
      // does not. Records without a readable time are dropped here and are not in the skipped
      // count.
      if (!t || *t < bounds.start || *t >= bounds.end) continue;
      records.push_back(std::move(value));
    }
  }
  if (skipped > 0 && logger_) logger_->warn("AI3 daily review skipped {} unreadable journal lines date={}", skipped, day);
  std::vector<Json> rolling;
  for (const auto& name : sorted_names(rolling_dir(), "_AI3_rolling_validation.json")) {
    try {
      Json r = foundation::read_json_file(rolling_dir() / name);
      auto t = beijing_time(field(r, "review_time_beijing"));
      // Rolling answers are assigned to the day by their review time, with the same half-open
      // bounds. Unreadable files are passed over, since they are only supporting evidence.
      if (t && *t >= bounds.start && *t < bounds.end) rolling.push_back(std::move(r));
    } catch (const std::exception&) {
    }
  }
  auto inputs = review_inputs(records.size(), request_allowed, "日终复盘 预测 决策 实盘 差距 经验", 2400);
  if (!inputs) return std::nullopt;
  const Json& review = inputs->frequency_review;
  Json& content = inputs->content;
  content["imported_ai_experience"] = inputs->experience;
  content["trading_day"] = day;
  // The model sees at most the last 80 decisions and 30 rolling answers, while the frequency
  // review above was given the full record count.
  content["decisions"] = last_items(records, 80);
  content["rolling_validations"] = last_items(rolling, 30);
  content["curve_summary"] = curve_summary;
  content["prior_daily_summaries_with_decay"] = prior_digests(day, 3);
  content["frequency_review"] = review;
  content["relevant_shared_knowledge"] = inputs->excerpts;
  content["ai5_user_preferences"] = inputs->preferences;
  Json answer = ai_->_request(provider, key, END_OF_DAY_PROMPT, content, 120);
  answer = rules::normalize_frequency_feedback(std::move(answer), review);
  // A reference supplied by the model is kept; otherwise one is derived from the frequency review
  // and the model's adjustment, so the saved summary has this key either way.
  if (!answer.contains("next_day_frequency_reference")) {
    answer["next_day_frequency_reference"] =
        rules::daily_frequency_reference(review, field(answer, "next_cycle_frequency_adjustment"));
  }
  const Json& topics = field(answer, "calibration_topics");
  // A topics field that is not an array counts as no topics. The updated memory goes into the
  // answer before it is saved, so the summary file carries it too.
  answer["cumulative_topic_memory"] = topic_memory_->update(day, topics.is_array() ? topics : Json::array());
  // Writing the target comes last because its existence marks the day as done. If the request
  // throws, no file is left and the day can be tried again.
  write_review_file(target, answer);
  if (logger_) logger_->info("AI3 daily review generated date={} path={}", day, target.string());
  return target;
}

}  // namespace qv::martingale
