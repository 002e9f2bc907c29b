#include "rules/models.h"

#include <cmath>
#include <string>

#include "foundation/text.h"
#include "foundation/values.h"

namespace qv::rules {
namespace {

Json decimal_or_null(const std::optional<Decimal>& value) {
  return value ? Json(value->to_string()) : Json(nullptr);
}

void put_text(Json& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

}  // namespace

std::optional<Decimal> read_decimal_text(const std::string& text) {
  return Decimal::parse_amount(foundation::trim(text));
}

bool is_non_finite_text(const std::string& text) {
  const auto x = foundation::read_number(Json(text));
  return x && !std::isfinite(*x);
}

std::optional<Decimal> read_decimal(const Json& value) {
  if (value.is_string()) return read_decimal_text(value.get_ref<const std::string&>());
  std::optional<Decimal> number;
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    number = Decimal(value.get<long long>());
  } else if (value.is_number_unsigned()) {
    number = Decimal::parse(std::to_string(value.get<unsigned long long>()));
  } else if (value.is_number_float() && std::isfinite(value.get<double>())) {
    number = Decimal::from_double(value.get<double>());
  }
  if (number && !number->is_plausible_amount()) return std::nullopt;
  return number;
}

DecimalInput::DecimalInput(const Decimal& value) : value_(value) {}

DecimalInput::DecimalInput(double value) {
  if (std::isfinite(value)) value_ = Decimal::from_double(value);
}

DecimalInput::DecimalInput(int value) : value_(Decimal(static_cast<long long>(value))) {}

DecimalInput::DecimalInput(long long value) : value_(Decimal(value)) {}

DecimalInput::DecimalInput(const char* text) : DecimalInput(Json(std::string(text))) {}

DecimalInput::DecimalInput(const Json& value) : value_(read_decimal(value)) {
  if (!value_ && value.is_string()) {
    non_numeric_text_ = !foundation::read_number(value).has_value();
  }
}

Json AdditionalEntry::to_json() const {
  Json out = Json::object();
  out["entry_type"] = entry_type;
  put_text(out, "entry_price", entry_price);
  put_text(out, "trigger_price", trigger_price);
  put_text(out, "stop_price", stop_price);
  put_text(out, "take_profit_price", take_profit_price);
  put_text(out, "thesis", thesis);
  put_text(out, "confirmation", confirmation);
  out["confidence"] = confidence;
  return out;
}

Json TradePlan::to_json() const {
  Json entries = Json::array();
  for (const auto& entry : additional_entries) entries.push_back(entry.to_json());
  return Json{{"action", action},
              {"side", side},
              {"entry_type", entry_type},
              {"entry_price", decimal_or_null(entry_price)},
              {"stop_price", decimal_or_null(stop_price)},
              {"take_profit_price", decimal_or_null(take_profit_price)},
              {"trigger_price", decimal_or_null(trigger_price)},
              {"expires_minutes", expires_minutes},
              {"confidence", confidence},
              {"sizing_confidence", sizing_confidence},
              {"recommended_risk_pct", recommended_risk_pct.to_string()},
              {"expected_holding_minutes", expected_holding_minutes},
              {"reason", reason},
              {"alert_price", decimal_or_null(alert_price)},
              {"alert_direction", alert_direction},
              {"alert_reason", alert_reason},
              {"additional_entries", entries}};
}

}  // namespace qv::rules
