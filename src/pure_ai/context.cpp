/*
 * Builds what the AI roles are given from a market snapshot, plus the order-flow and account
 * readings that go with it. make_market_context checks the snapshot and pairs its raw bars with a
 * JSON object of derived members, from which the forecast and decision views cut windows sized by
 * the profile key. Order flow has its own steps: market_for_delta trims the snapshot, safe_delta
 * queries the feed, compact_delta shortens the reply and flow_issue words what is absent. Several
 * functions come in two forms, one reading a context already in JSON and one reading a
 * MarketContext, and the profile rules must stay the same in both.
 */
#include "pure_ai/context.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "foundation/bar_table.h"
#include "foundation/errors.h"
#include "foundation/numbers.h"
#include "foundation/scope.h"
#include "foundation/stop_token.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "venues/delta.h"
#include "venues/market_features.h"

namespace qv::pure_ai {

using foundation::field;

namespace {

// The position in this array is the index into each Row, into kContextBars and into
// MarketContext::frame(). Slot 0 must stay m1, because the m1 cap in view() and the bars in
// floor_view() address it by number.
constexpr std::array<const char*, 6> kFrames = {"m1", "m5", "m15", "h1", "h4", "d1"};
using Row = std::array<int, 6>;

// Upper bound on what frame() hands out. A larger number in kViewRows would have no effect on the
// MarketContext views; the "position" forecast row already reaches the bound for h1, with 120.
constexpr Row kContextBars = {240, 180, 160, 120, 90, 45};

struct ProfileRows {
  const char* key;
  Row forecast;
  Row decision;
};
// The order matters: view_rows falls back to index 1, so "short" has to stay second.
constexpr ProfileRows kViewRows[] = {
    {"scalp", {100, 60, 32, 12, 6, 3}, {75, 45, 24, 10, 6, 3}},
    {"short", {120, 90, 60, 30, 12, 6}, {60, 52, 30, 15, 8, 4}},
    {"swing", {50, 90, 120, 90, 45, 18}, {25, 45, 60, 45, 24, 9}},
    {"position", {25, 45, 90, 120, 90, 36}, {15, 24, 45, 60, 45, 18}},
};

using Window = std::vector<std::pair<const char*, int>>;
// feed is the number of bars per frame left in the snapshot sent to the feed, kept the number left
// of its reply, and required the frames that must have bars for flow_issue to be satisfied. In the
// keyed rows, kept is smaller than feed for each frame.
struct FlowRows {
  const char* key;
  Window feed;
  Window kept;
  std::vector<const char*> required;
};
// The table is built on the first call and lives until the program ends, which is why flow_row can
// return references into it.
const std::vector<FlowRows>& flow_rows() {
  static const std::vector<FlowRows> rows = {
      {"scalp", {{"m1", 100}, {"m5", 60}, {"m15", 32}}, {{"m1", 72}, {"m5", 36}, {"m15", 20}}, {"m1", "m5"}},
      {"short",
       {{"m1", 100}, {"m5", 90}, {"m15", 60}, {"h1", 15}},
       {{"m1", 65}, {"m5", 52}, {"m15", 30}, {"h1", 10}},
       {"m5", "m15"}},
      {"swing",
       {{"m5", 90}, {"m15", 120}, {"h1", 75}, {"h4", 30}},
       {{"m5", 45}, {"m15", 60}, {"h1", 40}, {"h4", 18}},
       {"m15", "h1"}},
      {"position",
       {{"m15", 90}, {"h1", 120}, {"h4", 75}, {"d1", 30}},
       {{"m15", 45}, {"h1", 60}, {"h4", 36}, {"d1", 18}},
       {"h1"}},
  };
  return rows;
}
const FlowRows& flow_row(const std::string& key) {
  // A key without a row gets these windows, not those of "short" as in view_rows.
  static const FlowRows other{"", {{"m1", 80}, {"m5", 72}, {"m15", 48}, {"h1", 12}}, {}, {"m5"}};
  for (const auto& row : flow_rows()) {
    if (key == row.key) return row;
  }
  return other;
}

std::string key_of(const Json& profile) { return foundation::to_text(field(profile, "key")); }

const ProfileRows& view_rows(const std::string& key) {
  for (const auto& row : kViewRows) {
    if (key == row.key) return row;
  }
  return kViewRows[1];
}

// Keeps the end of the array, so bars must be ordered oldest first. With 240 bars and a limit of
// 60 the copy starts at index 180. The size test also stops the unsigned subtraction from wrapping
// when there are fewer bars than the limit, and anything but an array gives an empty array.
Json newest(const Json& bars, std::size_t limit) {
  Json out = Json::array();
  if (!bars.is_array()) return out;
  const std::size_t start = bars.size() > limit ? bars.size() - limit : 0;
  out.get_ref<Json::array_t&>().reserve(bars.size() - start);
  for (std::size_t i = start; i < bars.size(); ++i) out.push_back(bars[i]);
  return out;
}

// PriceBar::to_json for the common bar of six keys, in one exact allocation
// (a cycle makes several hundred of these).
bool plain_bar(const venues::PriceBar& bar) {
  // An empty extra object, or an extra that is not an object, still counts as plain.
  return !bar.time_source && !bar.time_utc && !(bar.extra.is_object() && !bar.extra.empty());
}

Json bar_json(const venues::PriceBar& bar) {
  if (!plain_bar(bar)) return bar.to_json();
  // emplace_back appends without looking for an existing key, so these names must be distinct and
  // be added in the order in which they should be written.
  static const std::string kTime = "time", kOpen = "open", kHigh = "high", kLow = "low", kClose = "close",
                           kVolume = "volume";
  Json out(Json::value_t::object);
  auto& keys = out.get_ref<Json::object_t&>();
  keys.reserve(6);
  keys.emplace_back(kTime, bar.time);
  keys.emplace_back(kOpen, bar.open);
  keys.emplace_back(kHigh, bar.high);
  keys.emplace_back(kLow, bar.low);
  keys.emplace_back(kClose, bar.close);
  keys.emplace_back(kVolume, bar.volume);
  return out;
}

Json bars_json(std::span<const venues::PriceBar> bars, std::size_t limit) {
  Json out = Json::array();
  const std::size_t start = bars.size() > limit ? bars.size() - limit : 0;
  auto& items = out.get_ref<Json::array_t&>();
  items.reserve(bars.size() - start);
  for (std::size_t i = start; i < bars.size(); ++i) items.push_back(bar_json(bars[i]));
  return out;
}

// A window sent to the AI roles: a bar table when every bar has only the six
// common keys (the usual read), else the bar objects. The views of a kept
// context are only written out (request and role log), and a table is written
// as the same text; with_bar_lists gives readers the nodes.
Json window_json(std::span<const venues::PriceBar> bars, std::size_t limit) {
  // The cut comes before the plain_bar test, so an older bar with additional keys outside the
  // window does not force the longer object form.
  if (bars.size() > limit) bars = bars.last(limit);
  if (!std::all_of(bars.begin(), bars.end(), plain_bar)) return bars_json(bars, limit);
  std::vector<foundation::BarRow> rows;
  rows.reserve(bars.size());
  // The values are matched to BarRow by position, so this order must follow its field order.
  for (const auto& b : bars) rows.push_back({b.time, b.open, b.high, b.low, b.close, b.volume});
  return foundation::bar_table(rows);
}

// Copies the other members in their order and adds the timeframes last. All six frames appear in
// the result, with an empty array for one the context does not hold as an array.
Json view(const Json& context, const Row& row) {
  Json out = Json::object();
  if (context.is_object()) {
    for (auto it = context.begin(); it != context.end(); ++it) {
      if (it.key() != "timeframes") out[it.key()] = it.value();
    }
  }
  const Json& frames = field(context, "timeframes");
  Json timeframes = Json::object();
  for (std::size_t i = 0; i < kFrames.size(); ++i) {
    timeframes[kFrames[i]] = newest(field(frames, kFrames[i]), static_cast<std::size_t>(row[i]));
  }
  out["timeframes"] = std::move(timeframes);
  return out;
}

// The view of a kept context: its members, then the windows made JSON. The
// m1 window is at most `m1_cap` bars.
Json view(const MarketContext& context, const Row& row, std::size_t m1_cap = static_cast<std::size_t>(-1)) {
  Json out = context.members;
  if (out.is_object()) out.erase("timeframes");
  Json timeframes = Json::object();
  for (std::size_t i = 0; i < kFrames.size(); ++i) {
    std::size_t limit = static_cast<std::size_t>(row[i]);
    // The cap can only lower the row's number: a cap of 12 turns the 75 of a "scalp" decision into
    // 12. The default argument is the largest size_t, which leaves the row as it is.
    if (i == 0) limit = std::min(limit, m1_cap);
    timeframes[kFrames[i]] = window_json(context.frame(i), limit);
  }
  out["timeframes"] = std::move(timeframes);
  return out;
}

double number_or_zero(const Json& value) { return foundation::finite_or(value, 0.0); }

// Spaces around the value and its letter case do not matter, so " m5 " counts as M5.
bool m5_floor(const Json& profile) {
  const std::string floor = foundation::to_text(field(profile, "minimum_decision_timeframe"));
  return foundation::ascii_upper(foundation::trim(floor)) == "M5";
}

// A non-blank instruction in the profile wins. Otherwise a sentence is built around the key, and
// an empty key is called "short" to agree with the row view_rows picks for it.
void add_focus_instruction(Json& out, const Json& profile) {
  const std::string key = key_of(profile);
  const std::string instruction = foundation::to_trimmed_text(field(profile, "decision_floor_instruction"));
  out["focus_instruction"] =
      !instruction.empty()
          ? instruction
          : "Profile " + (key.empty() ? std::string("short") : key) +
                ": executable timing still needs fresh lower-timeframe confirmation, while the "
                "profile's higher timeframes set the thesis and the horizon.";
}

}  // namespace

// Takes the snapshot by value and moves it into the result, so a caller that no longer needs its
// own can move it in and save copying the bars.
MarketContext make_market_context(venues::MarketSnapshot market) {
  if (foundation::trim(market.symbol).empty()) throw foundation::Error("行情数据缺少品种");
  double bid = market.bid, ask = market.ask;
  // Written as !(x > 0) so that NaN is treated like a zero or negative quote.
  if (!(bid > 0) || !(ask > 0)) {
    if (market.m1.empty()) throw foundation::Error("行情数据缺少报价和M1K线");
    // Each side is replaced on its own: with bid 0, ask 2400.5 and a last M1 close of 2400.1, the
    // bid becomes 2400.1 and the ask stays. Only the members get these values; the stored snapshot
    // keeps the quotes it came with.
    const double close = market.m1.back().close;
    if (!(bid > 0)) bid = close;
    if (!(ask > 0)) ask = close;
  }
  Json summary = venues::summarize_market_without_recent_bars(market);
  MarketContext out;
  Json& m = out.members;
  m["source"] = "MT5 Broker";
  m["symbol"] = market.symbol;
  m["bid"] = bid;
  m["ask"] = ask;
  m["latest_bar_age_seconds"] =
      market.latest_bar_age_seconds ? Json(*market.latest_bar_age_seconds) : Json(nullptr);
  // The summary is ours: its parts are moved, not copied.
  auto take = [&](const char* key, Json fallback) {
    // An absent or null part gives the fallback. Since the part is moved out, each key can be
    // taken only once.
    auto it = summary.find(key);
    return it == summary.end() || it->is_null() ? fallback : std::move(*it);
  };
  m["market_evolution"] = take("fixed_horizon_history", Json::object());
  m["consolidated_key_zones"] = take("consolidated_key_zones", Json::array());
  Json features = Json::object();
  Json frames = take("timeframes", Json::object());
  if (frames.is_object()) {
    for (auto it = frames.begin(); it != frames.end(); ++it) {
      Json f = std::move(it.value());
      // Bars are kept once, in the stored snapshot, so a frame's features must not carry a second
      // list.
      if (f.is_object()) f.erase("recent_bars");
      features[it.key()] = std::move(f);
    }
  }
  m["timeframe_features"] = std::move(features);
  // This move has to stay last, because the symbol, the bar age and the summary are all read from
  // market above.
  out.market = std::move(market);
  return out;
}

// The span points into this object's own market, so it is valid only while the MarketContext lives
// and its bars are not changed. An index past the last frame gives an empty span.
std::span<const venues::PriceBar> MarketContext::frame(std::size_t index) const {
  if (index >= kFrames.size()) return {};
  const auto& bars = market.bars(kFrames[index]);
  // span::last requires a count no greater than the size, hence the minimum.
  const std::size_t keep = std::min(bars.size(), static_cast<std::size_t>(kContextBars[index]));
  return std::span<const venues::PriceBar>(bars).last(keep);
}

// The name must match exactly, in lower case; an unknown one gives an empty span.
std::span<const venues::PriceBar> MarketContext::frame(std::string_view timeframe) const {
  for (std::size_t i = 0; i < kFrames.size(); ++i) {
    if (timeframe == kFrames[i]) return frame(i);
  }
  return {};
}

// Writes the timeframes directly after latest_bar_age_seconds to keep a fixed key order. If that
// member is absent they go at the end, and placed prevents a second write from the value already
// moved away.
Json MarketContext::to_json() const {
  Json timeframes = Json::object();
  for (std::size_t i = 0; i < kFrames.size(); ++i) timeframes[kFrames[i]] = bars_json(frame(i), kContextBars[i]);
  Json out = Json::object();
  bool placed = false;
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (it.key() == "timeframes") continue;
    out[it.key()] = it.value();
    if (it.key() == "latest_bar_age_seconds") {
      out["timeframes"] = std::move(timeframes);
      placed = true;
    }
  }
  if (!placed) out["timeframes"] = std::move(timeframes);
  return out;
}

Json MarketContext::frame_json(std::string_view timeframe) const {
  const auto bars = frame(timeframe);
  // frame() has already applied the kContextBars bound, so passing the full size means no further
  // cut.
  return bars_json(bars, bars.size());
}

// A small extract: the quotes, one ATR value per frame and the last five m1 bars. It keeps the
// nesting of the full context, so code that looks up these paths works on either.
Json MarketContext::floor_view() const {
  Json out = Json::object();
  out["bid"] = field(members, "bid");
  out["ask"] = field(members, "ask");
  Json atr = Json::object();
  const Json& features = field(members, "timeframe_features");
  if (features.is_object()) {
    for (auto it = features.begin(); it != features.end(); ++it) {
      atr[it.key()] = Json{{"atr14", field(it.value(), "atr14")}};
    }
  }
  out["timeframe_features"] = std::move(atr);
  out["timeframes"] = Json{{"m1", bars_json(frame(0), 5)}};
  return out;
}

// The snapshot is copied here, and the errors for a missing symbol or missing prices reach the
// caller.
Json market_context(const venues::MarketSnapshot& market) { return make_market_context(market).to_json(); }

Json forecast_context(const Json& context, const Json& profile) {
  return view(context, view_rows(key_of(profile)).forecast);
}

Json decision_context(const Json& context, const Json& profile) {
  Json out = view(context, view_rows(key_of(profile)).decision);
  // A profile with an M5 floor sees at most 12 m1 bars, whatever its row says; "short" drops from
  // 60 to 12.
  if (m5_floor(profile)) out["timeframes"]["m1"] = newest(out["timeframes"]["m1"], 12);
  add_focus_instruction(out, profile);
  return out;
}

Json forecast_context(const MarketContext& context, const Json& profile) {
  return view(context, view_rows(key_of(profile)).forecast);
}

// Same result rules as the JSON form, but the m1 cap is passed into view() so that bars beyond it
// are never converted. The windows may be bar tables here instead of arrays of bar objects.
Json decision_context(const MarketContext& context, const Json& profile) {
  Json out = view(context, view_rows(key_of(profile)).decision, m5_floor(profile) ? 12 : static_cast<std::size_t>(-1));
  add_focus_instruction(out, profile);
  return out;
}

// Uses the "short" decision row of 60, 52, 30, 15, 8 and 4 bars and then caps each window at 20,
// which leaves 20, 20, 20, 15, 8 and 4. The profile passed in has no floor, so the 12-bar m1 limit
// does not apply.
Json review_market(const Json& context) {
  Json out = decision_context(context, Json{{"key", "short"}});
  for (auto& [name, bars] : out["timeframes"].items()) bars = newest(bars, 20);
  return out;
}

// Works on a copy, leaving the caller's snapshot whole for the context views.
venues::MarketSnapshot market_for_delta(const venues::MarketSnapshot& market, const Json& profile) {
  venues::MarketSnapshot out = market;
  const FlowRows& row = flow_row(key_of(profile));
  for (const char* tf : kFrames) {
    auto& bars = out.bars(tf);
    // A frame that the row does not name keeps limit 0 and is emptied below; for "scalp" that
    // happens to h1, h4 and d1.
    int limit = 0;
    for (const auto& [name, n] : row.feed) {
      if (std::string_view(name) == tf) limit = n;
    }
    // The test keeps end() - limit inside the vector when there are fewer bars than the limit.
    if (bars.size() > static_cast<std::size_t>(limit)) {
      bars.erase(bars.begin(), bars.end() - limit);
    }
  }
  return out;
}

// Turns a failing feed into a reply with available set to false, so a cycle can go on with prices
// alone. The two fallback replies differ: only a failed call carries an error text, which
// flow_issue then shows.
Json safe_delta(venues::DeltaFeed* feed, const venues::MarketSnapshot& market,
                const std::string& trading_symbol) {
  if (feed == nullptr || feed->symbol() == venues::kUnavailableDeltaSymbol) {
    return Json{{"source", "External order flow"},
                {"available", false},
                {"symbol", nullptr},
                {"usage", "no_compatible_delta_symbol_mt5_prices_only"}};
  }
  std::string error;
  try {
    return feed->enrich(market);
  } catch (const std::exception& e) {
    error = e.what();
  } catch (const foundation::StopRequested&) {
    // A stop request must reach the caller and not be reported as a feed failure. Handlers are
    // tried in order, so this one depends on StopRequested not deriving from std::exception.
    throw;
  } catch (...) {
    error = "unknown order-flow failure";
  }
  return Json{{"source", foundation::order_flow_context(trading_symbol).source},
              {"available", false},
              {"error", error},
              {"usage", "no_delta_fallback_mt5_prices_only"}};
}

namespace {
// `available` false only when it is exactly JSON false; a missing flag counts as available.
bool unavailable(const Json& delta) {
  const Json& flag = field(delta, "available");
  return flag.is_boolean() && !flag.get<bool>();
}
}  // namespace

// A reply that is unavailable or not an object passes through unchanged, so its error text
// survives for flow_issue.
Json compact_delta(Json delta, const Json& profile) {
  if (!delta.is_object() || unavailable(delta)) return delta;
  Json frames = nullptr;
  if (auto it = delta.find("timeframes"); it != delta.end()) {
    // The frames are taken out of delta first, then rebuilt from the kept list alone, so frames
    // not in that list disappear.
    frames = std::move(*it);
    delta.erase(it);
  }
  Json timeframes = Json::object();
  for (const auto& [name, limit] : flow_row(key_of(profile)).kept) {
    if (!frames.is_object()) break;
    auto entry = frames.find(name);
    if (entry == frames.end() || !entry->is_object()) continue;
    Json bars = Json::array();
    if (auto list = entry->find("bars"); list != entry->end() && list->is_array()) {
      auto& items = list->get_ref<Json::array_t&>();
      const std::size_t keep = std::min(items.size(), static_cast<std::size_t>(limit));
      // Moves the last keep bars out of the reply instead of copying them; for "scalp", 100 m1
      // bars become the newest 72.
      bars = Json::array_t(std::make_move_iterator(items.end() - static_cast<std::ptrdiff_t>(keep)),
                           std::make_move_iterator(items.end()));
    }
    // aligned_bars counts the bars kept here, not those received. Braced lists are evaluated left
    // to right, so the size is read before bars is moved; swapping the two entries would break the
    // count.
    timeframes[name] = Json{{"requested_mt5_bars", field(*entry, "requested_mt5_bars")},
                            {"aligned_bars", bars.size()},
                            {"bars", std::move(bars)}};
  }
  delta["timeframes"] = std::move(timeframes);
  return delta;
}

// An empty string means there is nothing to report. For the four keyed rows each required frame is
// also in the kept list, so the answer is the same before and after compact_delta.
std::string flow_issue(const Json& delta, const Json& profile) {
  if (!delta.is_object() || unavailable(delta)) {
    const std::string error = foundation::to_trimmed_text(field(delta, "error"));
    return error.empty() ? "实时订单流连接中断" : error;
  }
  std::vector<std::string> missing;
  const Json& frames = field(delta, "timeframes");
  for (const char* tf : flow_row(key_of(profile)).required) {
    const Json& bars = field(field(frames, tf), "bars");
    // A frame that is absent and one with an empty bar list are treated alike; the names are
    // joined with commas in the message.
    if (!bars.is_array() || bars.empty()) missing.emplace_back(tf);
  }
  if (missing.empty()) return "";
  return "实时订单流缺少时间框架：" + foundation::join(missing, ",");
}

namespace {

// What the zone search reads of one bar, from either form of the context.
struct ZoneBar {
  std::optional<long long> time;  // the bar time as a whole number, if it reads as one
  // Used only for the zone's age; matching with flow bars goes through the whole-number time.
  double time_number = 0.0;
  double close = 0.0, high = 0.0, low = 0.0;
};

double finite_or_zero(double value) { return std::isfinite(value) ? value : 0.0; }

// A bar with unreadable values is kept with zeros and not skipped, because the search counts
// positions to find the bars that follow. Anything but an array of bars gives an empty list.
std::vector<ZoneBar> zone_bars(const Json& bars) {
  std::vector<ZoneBar> out;
  if (!bars.is_array()) return out;
  out.reserve(bars.size());
  for (const Json& bar : bars) {
    const Json& time = field(bar, "time");
    out.push_back(ZoneBar{foundation::read_whole(time), number_or_zero(time), number_or_zero(field(bar, "close")),
                          number_or_zero(field(bar, "high")), number_or_zero(field(bar, "low"))});
  }
  return out;
}

std::vector<ZoneBar> zone_bars(std::span<const venues::PriceBar> bars) {
  std::vector<ZoneBar> out;
  out.reserve(bars.size());
  for (const auto& b : bars) {
    out.push_back(ZoneBar{b.time, static_cast<double>(b.time), finite_or_zero(b.close), finite_or_zero(b.high),
                          finite_or_zero(b.low)});
  }
  return out;
}

// For each of three frames, pairs price bars with flow bars by time, picks the unusually large
// flows, and describes the price area and what price did next. Zones from all three frames are
// then ranked together. by_time and matched hold pointers into delta, which must stay unchanged
// during the call.
template <typename BarsOf>
Json order_flow_zones(BarsOf bars_of, const Json& features, const Json& delta, double now,
                      std::size_t max_zones) {
  const std::string source_name = [&] {
    const std::string s = foundation::to_trimmed_text(field(delta, "source"));
    return s.empty() ? std::string("external") : s;
  }();
  struct Zone {
    Json record;
    double magnitude;
    double age;
  };
  std::vector<Zone> zones;
  for (const char* tf : {"m1", "m5", "m15"}) {
    const std::vector<ZoneBar> bars = bars_of(tf);
    const Json& flow_bars = field(field(field(delta, "timeframes"), tf), "bars");
    // Also protects the unsigned size() - 2 below, which would wrap for a frame with no bars or
    // one.
    if (bars.size() < 3) continue;
    // The flow bar of each time; of equal times the last one counts.
    std::vector<std::pair<long long, const Json*>> by_time;
    if (flow_bars.is_array()) {
      by_time.reserve(flow_bars.size());
      for (const Json& b : flow_bars) {
        if (auto t = foundation::read_whole(field(b, "mt5_bar_time"))) by_time.emplace_back(*t, &b);
      }
      // The sort has to be stable: equal times keep their arrival order, and the lookup relies on
      // the last of them being the newest arrival.
      std::stable_sort(by_time.begin(), by_time.end(),
                       [](const auto& x, const auto& y) { return x.first < y.first; });
    }
    auto find_flow = [&](long long t) -> const Json* {
      // upper_bound lands one past the last entry at or before t, so the entry before it is the
      // candidate. With times 60, 120, 120, looking up 120 finds the second 120, while 90 leads to
      // 60, which differs and gives nullptr.
      auto it = std::upper_bound(by_time.begin(), by_time.end(), t,
                                 [](long long v, const auto& e) { return v < e.first; });
      if (it == by_time.begin() || std::prev(it)->first != t) return nullptr;
      return std::prev(it)->second;
    };
    // The last two bars are left out so that each event has at least two later bars to judge it
    // by.
    const std::size_t considered = bars.size() - 2;
    std::vector<std::pair<std::size_t, const Json*>> matched;
    std::vector<double> magnitudes;
    auto flow_of = [](const Json& b) {
      // The second key is read only when external_delta is absent; if that is present but not a
      // number, the flow counts as zero.
      const Json& v = b.contains("external_delta") ? b["external_delta"] : field(b, "binance_delta");
      return number_or_zero(v);
    };
    for (std::size_t i = 0; i < considered; ++i) {
      if (!bars[i].time) continue;
      const Json* flow_bar = find_flow(*bars[i].time);
      if (flow_bar == nullptr) continue;
      matched.emplace_back(i, flow_bar);
      magnitudes.push_back(std::fabs(flow_of(*flow_bar)));
    }
    // With fewer than ten matched bars there is too little to tell an unusual flow from a normal
    // one.
    if (magnitudes.size() < 10) continue;
    std::sort(magnitudes.begin(), magnitudes.end());
    const std::size_t n = magnitudes.size();
    const long long high_pos = std::max(0LL, static_cast<long long>(std::floor(n * 0.85)) - 1);
    // A flow must reach both a high rank and three times the middle value. For ten magnitudes the
    // positions are 7 and 5: with nine of 1 and one of 5 the threshold is max(1, 3) = 3, so only
    // the 5 passes.
    const double threshold = std::max(magnitudes[static_cast<std::size_t>(high_pos)], 3.0 * magnitudes[n / 2]);
    const double atr = number_or_zero(field(field(features, tf), "atr14"));
    for (const auto& [i, flow_bar] : matched) {
      const double flow = flow_of(*flow_bar);
      // When the threshold is zero because flow was mostly absent, the second test keeps zero-flow
      // bars from becoming zones.
      if (!(std::fabs(flow) >= threshold && std::fabs(flow) > 0)) continue;
      const ZoneBar& bar = bars[i];
      // Price is compared three bars later, or two for the last bar considered.
      const std::size_t last = std::min(i + 3, bars.size() - 1);
      const double follow = bars[last].close - bar.close;
      const bool aligned = (flow > 0 && follow > 0) || (flow < 0 && follow < 0);
      // Price must move in the direction of the flow by a fifth of the ATR. With an ATR of 2.0 a
      // buy followed by +0.5 qualifies and one followed by +0.3 does not. The 0.05 minimum takes
      // over when the ATR is missing and reads as zero.
      const bool initiative = aligned && std::fabs(follow) >= std::max(atr * 0.2, 0.05);
      const double centre = (bar.high + bar.low + bar.close) / 3.0;
      // The widest of the three sets half the zone. For an ATR of 2.0 and a bar with high 2400,
      // low 2398 and close 2399 they are 0.3, 0.7 and 0.05, giving a zone from 2398.3 to 2399.7.
      const double half = std::max({atr * 0.15, (bar.high - bar.low) * 0.35, 0.05});
      // now and the bar times are taken as seconds on the same clock; a bar stamped later than now
      // gets age 0.
      const double age = std::max(0.0, (now - bar.time_number) / 60.0);
      Json z = Json::object();
      z["zone_low"] = foundation::py_round(centre - half, 4);
      z["zone_high"] = foundation::py_round(centre + half, 4);
      z["event_time"] = bar.time.value_or(0);
      z["timeframe"] = tf;
      z["aggressive_side"] = flow > 0 ? "buy" : "sell";
      z["delta_magnitude"] = foundation::py_round(std::fabs(flow), 4);
      z["delta_ratio"] = foundation::py_round(number_or_zero(field(*flow_bar, "delta_ratio")), 4);
      z["subsequent_price_result"] = foundation::py_round(follow, 4);
      z["event_interpretation"] =
          initiative ? "initiative_follow_through" : "possible_absorption_or_trapped_aggression";
      z["source"] = "MT5 price + time-aligned " + source_name + " taker Delta";
      z["age_minutes"] = foundation::py_round(age, 1);
      zones.push_back(Zone{std::move(z), std::fabs(flow), age});
    }
  }
  // Larger flow first and, for equal flow, the more recent one. The unrounded values are compared,
  // not those in the record.
  std::stable_sort(zones.begin(), zones.end(), [](const Zone& a, const Zone& b) {
    if (a.magnitude != b.magnitude) return a.magnitude > b.magnitude;
    return a.age < b.age;
  });
  Json out = Json::array();
  for (std::size_t i = 0; i < zones.size() && i < max_zones; ++i) out.push_back(std::move(zones[i].record));
  return out;
}

}  // namespace

Json significant_order_flow_zones(const Json& context, const Json& delta, double now,
                                  std::size_t max_zones) {
  // This form sees only the windows the given context holds, so a shortened view leaves fewer bars
  // to match and may fall below the minimum of ten.
  return order_flow_zones([&](const char* tf) { return zone_bars(field(field(context, "timeframes"), tf)); },
                          field(context, "timeframe_features"), delta, now, max_zones);
}

Json significant_order_flow_zones(const MarketContext& context, const Json& delta, double now,
                                  std::size_t max_zones) {
  // Reads the bars directly through frame(), up to the kContextBars bound, without making JSON of
  // them.
  return order_flow_zones([&](const char* tf) { return zone_bars(context.frame(tf)); },
                          field(context.members, "timeframe_features"), delta, now, max_zones);
}

// Ready means all of three things: a bridge that is online with a session, no exposure, and a
// fresh quote. Each part is also written out, so a NOT_READY status can be traced to its cause.
Json execution_readiness(const venues::AccountState& account, const Json& pure,
                         const venues::MarketSnapshot& market, double now) {
  const long long own_positions = foundation::whole_or(field(pure, "positions"), 0);
  const long long own_orders = foundation::whole_or(field(pure, "orders"), 0);
  const bool session = !foundation::trim(account.bridge_session).empty();
  const bool bridge_ready = account.online && session;
  // Agreement between the two counts is not enough: one position known to both sides still blocks,
  // since both must be zero.
  const bool clean = account.positions == own_positions && account.orders == own_orders &&
                     account.positions == 0 && account.orders == 0;
  const double bid = std::isfinite(market.bid) ? market.bid : 0.0;
  const double ask = std::isfinite(market.ask) ? market.ask : 0.0;
  // An unknown quote age becomes 999 seconds and so fails the five-second limit below.
  const double age = market.quote_age_seconds.value_or(999.0);
  const bool quote = bid > 0 && ask >= bid && age <= 5.0;
  const bool ready = bridge_ready && clean && quote;
  Json out = Json::object();
  out["status"] = ready ? "VERIFIED_FLAT_READY" : "NOT_READY";
  out["verified_by"] = "MT5 bridge and deterministic controller";
  out["verified_at_epoch"] = static_cast<long long>(std::floor(now));
  out["bridge_online"] = account.online;
  out["bridge_session_present"] = session;
  out["account_snapshot_timestamp"] = account.timestamp;
  out["account_positions"] = account.positions;
  out["account_active_orders"] = account.orders;
  out["pure_ai_positions"] = own_positions;
  out["pure_ai_active_orders"] = own_orders;
  out["quote_ready"] = quote;
  out["bid"] = bid;
  out["ask"] = ask;
  // This flag and the two after it are constants that do not depend on the status computed above.
  out["controller_submits_broker_side_stop_and_take_profit"] = true;
  out["controller_rechecks_live_quote_account_exposure_and_broker_rules_before_submission"] = true;
  out["terminal_order_history_required_for_new_plan"] = false;
  out["instruction"] =
      "Runtime authority: this readiness comes from the MT5 bridge and the deterministic controller. "
      "While the status is VERIFIED_FLAT_READY, do not claim that account, order, protection or "
      "lifecycle data is missing. Analyse and return a plan; the controller owns final submission "
      "and the protection checks.";
  return out;
}

// Returns the trimmed symbol with its letter case unchanged, or throws. The name may carry a
// suffix after the XAUUSD prefix: "XAUUSD.m" and " xauusd# " pass, while "GOLD" or a name with an
// inner space does not.
std::string checked_broker_symbol(const std::string& symbol) {
  const std::string s = foundation::trim(symbol);
  bool ok = !s.empty() && s.size() <= 32 && foundation::ascii_upper(s).rfind("XAUUSD", 0) == 0;
  for (const char c : s) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                         c == '.' || c == '_' || c == '#' || c == '-';
    if (!allowed) ok = false;
  }
  if (!ok) throw foundation::Error("无法自动识别经纪商黄金品种");
  return s;
}

}  // namespace qv::pure_ai
