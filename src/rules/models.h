#pragma once
// Records of the trader plan rules: the validated TradePlan and the small
// records the gates and the sizing return. Prices, risk and volumes are
// Decimals; their JSON forms write them as decimal text ("2650.50"), none as null.
#include <optional>
#include <string>
#include <vector>

#include "foundation/decimal.h"
#include "foundation/json.h"

namespace qv::rules {

using foundation::Decimal;

// A number handed to a rule that reads it "as a decimal": a Decimal, a double,
// an integer or an untrusted JSON value (number or numeric text). NaN,
// infinities, booleans, null and other text are not a finite decimal.
class DecimalInput {
 public:
  DecimalInput(const Decimal& value);  // NOLINT: implicit on purpose
  DecimalInput(double value);          // NOLINT
  DecimalInput(int value);             // NOLINT
  DecimalInput(long long value);       // NOLINT
  DecimalInput(const char* text);      // NOLINT
  DecimalInput(const Json& value);     // NOLINT

  // The finite value, or nullopt.
  const std::optional<Decimal>& finite() const { return value_; }
  Decimal or_zero() const { return value_.value_or(Decimal()); }
  // True when the input was text that holds no number at all (not "nan" or "inf").
  bool non_numeric_text() const { return non_numeric_text_; }

 private:
  std::optional<Decimal> value_;
  bool non_numeric_text_ = false;
};

// A finite decimal from a JSON number or numeric text (blanks and exponents
// allowed). Booleans, null, containers, NaN and infinities give nullopt, and so
// do amounts no price, size or balance can have (10^12 or more, or more than 40
// digits written out: Decimal::is_plausible_amount).
std::optional<Decimal> read_decimal(const Json& value);
// As read_decimal, for text already taken from a value.
std::optional<Decimal> read_decimal_text(const std::string& text);
// True when the text names a non-finite number ("nan", "inf", "-Infinity").
bool is_non_finite_text(const std::string& text);

// One kept additional entry layer of a raw plan, as the parse copies it: the
// price and text fields are the AI's values as text, each only when given;
// the confidence is clamped to 0..100 but not scaled from a fraction here.
struct AdditionalEntry {
  std::string entry_type;  // upper case
  std::optional<std::string> entry_price;
  std::optional<std::string> trigger_price;
  std::optional<std::string> stop_price;
  std::optional<std::string> take_profit_price;
  std::optional<std::string> thesis;
  std::optional<std::string> confirmation;
  double confidence = 0.0;

  // The record in the raw plan's form: given fields only, confidence last.
  Json to_json() const;
};

// The validated trader plan. Mutable: the engines overwrite prices after
// snapping them to the venue's tick and the risk share per layer.
struct TradePlan {
  std::string action;      // "NO_TRADE", "PLAN_LONG" or "PLAN_SHORT"
  std::string side;        // "LONG", "SHORT"; empty for "NO_TRADE"
  std::string entry_type;  // "LIMIT", "MARKET", "STOP_MARKET"; empty for "NO_TRADE"
  std::optional<Decimal> entry_price;
  std::optional<Decimal> stop_price;
  std::optional<Decimal> take_profit_price;
  std::optional<Decimal> trigger_price;  // STOP_MARKET only
  int expires_minutes = 10;  // pending lifetime; for "NO_TRADE" the wait before the next analysis
  double confidence = 0.0;   // directional, 0..100
  double sizing_confidence = 0.0;  // composite, for automatic sizing only, 0..100
  Decimal recommended_risk_pct;    // percent of the total balance; <= 0: no suggestion
  int expected_holding_minutes = 30;
  std::string reason;
  std::optional<Decimal> alert_price;
  std::string alert_direction;  // "ABOVE", "BELOW" or empty
  std::string alert_reason;
  std::vector<AdditionalEntry> additional_entries;

  bool is_long() const { return side == "LONG"; }
  bool is_trade() const { return action == "PLAN_LONG" || action == "PLAN_SHORT"; }
  // Fields in the order above; decimals as text, none as null.
  Json to_json() const;
};

// The three confidence gates of a profile, percent.
struct ProfileThresholds {
  double market = 0.0;
  double pending = 0.0;
  double stop = 0.0;
};

// Minimum stop and target distances in price units, and the timeframe whose
// ATR was found ("m1", "m5", "m15" or "h1"), shown in the callers' messages.
struct DistanceFloors {
  Decimal stop_floor;
  Decimal target_floor;
  std::string timeframe;
};

// The newest profitable trade: its filled volume and the balance at its entry.
struct SuccessfulReference {
  Decimal volume;
  Decimal balance;
};

}  // namespace qv::rules
