#pragma once
// Intraday focus zones: each engine scope remembers the key price zones of the
// current Beijing trading day (06:00 to 06:00) in one file per day,
// <log_root>/intraday_focus/<trading day>.txt (one JSON object despite the
// extension). After every AI1 analysis the engine merges fresh zones into it;
// when live order flow is missing, the stored zones go to AI1 as a fallback,
// marked as history rather than live flow. Every price in it is a price of the
// execution venue.
//
// One IntradayFocus per engine scope, used from that engine's analysis thread
// (no lock). Unreadable, foreign-day or foreign-symbol files read as the empty
// day; write failures are ignored (the merged document is still returned). Only
// a failure to create the folder reaches the caller.
//
// The engines call, after each AI1 answer: update_session_vwap with the M1 bars
// and the current price; update with focus_zones(...) followed by
// previous_session_vwap_zone(...); then fallback again when it is active.
#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/clock.h"
#include "foundation/json.h"

namespace qv::venues {

class IntradayFocus {
 public:
  static constexpr std::size_t MAX_ZONES = 24;
  static constexpr std::array<std::string_view, 6> ALLOWED_KINDS = {
      "vwap", "liquidity", "structure", "large_delta", "important_zone", "previous_session_vwap"};
  static constexpr std::array<std::string_view, 6> ALLOWED_TIMEFRAMES = {"h1",  "m1",    "m5",
                                                                         "m15", "multi", "session"};

  // As set_scope. `clock` gives "now" where no time is passed.
  IntradayFocus(std::filesystem::path log_root, std::string symbol, std::string execution_source,
                const foundation::Clock& clock);

  // Binds <log_root>/intraday_focus (created with its parents; throws OsError
  // when that fails), the symbol and the source label (each cut to 64
  // characters); writes the empty document of the current day when that day
  // has no file yet.
  void set_scope(const std::filesystem::path& log_root, std::string_view symbol,
                 std::string_view execution_source);

  // The day file of the trading day of `now` (default: the clock's now).
  std::filesystem::path path(std::optional<double> now = std::nullopt) const;
  // The day document; never throws.
  Json load(std::optional<double> now = std::nullopt) const;
  // Merges candidate zones: {kind, timeframe, zone_low + zone_high or price,
  // side | aggressive_side, reason | event_interpretation, source,
  // observed_at | event_time}. A current price that is not a finite positive
  // number changes nothing.
  Json update(const Json& zones, const Json& current_price,
              std::optional<double> now = std::nullopt);
  // Stores the day's M1 VWAP samples and adds the previous day's VWAP zone.
  Json update_session_vwap(const Json& bars, const Json& current_price,
                           std::optional<double> now = std::nullopt);
  // The fallback record: the last 16 valid stored zones with the usage rule.
  Json fallback(std::string_view reason, std::optional<double> now = std::nullopt) const;

  const std::filesystem::path& folder() const { return folder_; }
  const std::string& symbol() const { return symbol_; }
  const std::string& execution_source() const { return execution_source_; }

 private:
  double at(std::optional<double> now) const;
  Json empty_document(double now) const;
  bool write(const Json& document, double now) const;

  const foundation::Clock& clock_;
  std::filesystem::path folder_;
  std::string symbol_;
  std::string execution_source_;
};

// Pure steps of the day document (no files, no clock); IntradayFocus loads the
// day, applies one and stores the result.
// Candidate zones merged at `current` (a finite positive price), stamped `stamp`.
Json with_focus_zones(Json document, const Json& zones, double current, const std::string& stamp);
// The day's M1 VWAP samples with those of `bars` inside the day from `day_start`.
Json with_session_vwap_samples(Json document, const Json& bars, double day_start);
// The VWAP zone candidate of a finished day's document (30 samples at least).
std::optional<Json> session_vwap_candidate(const Json& previous_day);
// The fallback record of a day document.
Json focus_fallback(const Json& document, std::string_view reason);

// The trading-day key "YYYY-MM-DD" of `now` (the trading clock's key).
std::string trading_day(double now);

// Candidate zones from the analysis: structure levels of h1, m15, m5 and the
// consolidated key zones of a market summary (or an engine context), the
// order-flow zones, and AI1's intraday_key_notes. Never throws on a missing key.
Json focus_zones(const Json& ai1, const Json& market, const Json& order_flow_zones = Json());

// One candidate for the previous trading day's VWAP from the M1 bars (30 at
// least), or an empty list. Never throws on a missing key.
Json previous_session_vwap_zone(const Json& market, double now);

// Up to `max_zones` large time-aligned delta events from the top-level m1, m5,
// m15 bars of an MT5 snapshot and an OrderFlowDelta record, largest first.
// Throws MarketDataError (a ValueError) on a malformed bar or evidence entry.
Json time_aligned_delta_zones(const Json& market, const Json& delta, std::size_t max_zones = 8);

}  // namespace qv::venues
