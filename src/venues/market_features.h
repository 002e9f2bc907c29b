#pragma once
// Deterministic market evidence: the measurements of one timeframe's bar list and
// the market summary every engine hands to its AI roles and guards.
//
// Pure functions: no files, clock, network or shared state; safe on any thread.
// They never decide a trade and never invent a price: every price in a result is
// a bar price or computed from bar prices. Bar lists are oldest first; the last
// bar is the newest and may still be forming. No result ever holds NaN or an
// infinity: such a value is refused as invalid data instead.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "foundation/errors.h"
#include "foundation/json.h"
#include "venues/market_data.h"

namespace qv::venues {

// The invalid-data error of the market analysis: a malformed bar (no numeric,
// finite open/high/low/close, a non-numeric volume or delta, a pivot bar without
// a time), or a zero price where a measurement divides by it. No partial result.
class MarketDataError : public foundation::ValueError {
 public:
  using foundation::ValueError::ValueError;
  const char* type_name() const noexcept override { return "MarketDataError"; }
};

// One bar as the measurements read it. Read from JSON: `source` is the bar object
// itself (copied into `recent_bars`), `time` its `time` value or null when absent.
// Read from a MarketSnapshot: `record` is the bar and both pointers are null.
struct FeatureBar {
  double open = 0, high = 0, low = 0, close = 0;
  double volume = 0;       // missing, null: 0
  double delta = 0;        // missing, null: 0
  bool has_delta = false;  // the `delta` key is present, even when null
  const Json* time = nullptr;
  const Json* source = nullptr;
  const PriceBar* record = nullptr;
};

// What a reader does with an unreadable entry: an entry that is not an object,
// an open/high/low/close that is missing, not a number or not finite, or a
// volume/delta that is not a finite number. The measurements of the summary
// refuse the whole list (MarketDataError naming the timeframe); the guards that
// only want a volatility figure skip the entry and go on with the rest.
enum class UnreadableBar { refuse, skip };

// Reads a bar list for measurement (no list: no bars). The one reader of bars
// from the market JSON: every ATR and true range is taken over what it gives.
std::vector<FeatureBar> read_feature_bars(const Json& bars, std::string_view timeframe = "",
                                          UnreadableBar unreadable = UnreadableBar::refuse);
// The same for the bars of a record, read as their JSON form would be.
std::vector<FeatureBar> read_feature_bars(const std::vector<PriceBar>& bars,
                                          std::string_view timeframe = "",
                                          UnreadableBar unreadable = UnreadableBar::refuse);
// The bar list of one timeframe in a market JSON: `timeframes`.<tf> when that is
// a list, else the record's own <tf> list (a `timeframes` object itself also
// serves); an empty list when neither is.
const Json& frame_bars(const Json& market, std::string_view timeframe);

using BarSpan = std::span<const FeatureBar>;

// The ATR of every engine and guard: the simple mean (not smoothed) of the
// true ranges of the newest period + 1 bars, each bar's high - low widened to
// the previous bar's close; the first bar of the window gives only its close.
// 0.0 with fewer than 2 bars.
double atr(BarSpan bars, int period = 14);
// Those true ranges themselves for the newest `count` bars that have a bar
// before them, oldest first: atr(bars, n) is the mean of true_ranges(bars, n).
std::vector<double> true_ranges(BarSpan bars, std::size_t count);

// Swing pivots: bars whose high (low) is the extreme of the 2w + 1 bars around
// them; the first and last w bars are never pivots. Oldest first.
struct Pivot {
  std::size_t index;
  double price;
};
struct SwingPivots {
  std::vector<Pivot> highs;
  std::vector<Pivot> lows;
};
// Throws MarketDataError (naming the timeframe) when a pivot bar has no numeric time.
SwingPivots pivots(BarSpan bars, int window = 3, std::string_view timeframe = "");

// Volume profile over the newest 500 bars, `bins` equal bins; the bins that
// overlap current ± max_distance, largest volume first, at most 6.
struct VolumeZone {
  double zone_low;
  double zone_high;
  double volume_share;
  int touch_count;
};
std::vector<VolumeZone> volume_zones(BarSpan bars, double current, double max_distance,
                                     int bins = 40);

// Window summary of the last n bars; an empty object for no bars.
Json window_summary(BarSpan bars, std::size_t n);

// Regime metrics of the last n bars, ratios rounded to 4 decimals; an empty
// object when the window holds fewer than 6 bars.
Json regime_metrics(BarSpan bars, std::size_t n);

// Pressure of the newest max(2, bar_count) `recent_bars` of a feature record.
// Never fails: anything unusable gives the unavailable form.
Json frame_pressure(const Json& record, int bar_count = 3);

// The per-timeframe feature record of a non-empty bar list read by
// read_feature_bars (the bars they point to are copied into `recent_bars`).
// `recent_limit` caps the `recent_bars` list below the timeframe's own count.
Json timeframe_features(BarSpan bars, std::string_view timeframe,
                        std::size_t recent_limit = static_cast<std::size_t>(-1));

// Fast-move record of an M1 bar list; bars that are not objects with finite
// prices and high >= low are skipped. Never fails.
Json micro_shock(const Json& m1_bars);

// Parts of the summary, exposed for tests and for callers holding the pieces.
// The pressure of a summary under construction: its `timeframes` feature records
// and its `micro_shock`.
Json short_term_pressure(const Json& timeframes, const Json& micro_shock);
// Support, resistance and volume levels of m5, m15, h1 and h4 merged into at
// most `limit` key zones around `current` (the newest M1 close), lowest first.
Json consolidated_key_zones(const Json& timeframes, double current, std::size_t limit = 8);
// The 30-minute outlook from the feature records, the short-horizon windows, the
// 30-bar M1 regime metrics and the M5 and M15 bars.
Json forward_market_outlook(const Json& timeframes, const Json& short_horizon,
                            const Json& regime_30m, BarSpan m5, BarSpan m15);

// The market summary of a snapshot, in either layout: bar lists at the top level
// (`m1` ... `d1`) or under `timeframes`; both give the same result for the same
// bars. Time-aligned external order flow is merged into bars without their own
// delta. The snapshot is not changed. Throws MarketDataError on malformed bars.
Json summarize_market(const Json& snapshot);
// The same for the record, byte for byte what its JSON form gives, read from the
// record itself: only the recent bars are turned into JSON.
Json summarize_market(const MarketSnapshot& snapshot);
// The same summary without the timeframes' `recent_bars` lists, for callers that
// drop them: only the few recent bars the summary's own evidence reads are built.
Json summarize_market_without_recent_bars(const MarketSnapshot& snapshot);

}  // namespace qv::venues
