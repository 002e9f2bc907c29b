// An AI answer: the JSON object is cut out of free text, then read as a trade
// plan. Refusals are the program's own errors; nothing else may escape.
#include <string>

#include "foundation/decimal.h"
#include "foundation/errors.h"
#include "foundation/provider_client.h"
#include "fuzz_support.h"
#include "rules/validation.h"

using namespace qv;
using namespace qv::foundation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The last byte picks the price the plan is checked against and the rebuild flag.
  static const Decimal kPrices[] = {Decimal::from_string("2650.00"), Decimal::from_string("100"),
                                    Decimal::from_string("0.00012345"), Decimal(0)};
  const std::uint8_t pick = data[size - 1];
  const std::optional<Json> plan = extract_json_object(fuzz::as_text(data, size - 1));
  if (!plan) return 0;
  try {
    rules::parse_trade_plan(*plan, kPrices[pick % 4], (pick & 4) != 0);
  } catch (const Error&) {
  }
  try {
    rules::_composite_sizing_confidence(*plan, 50.0);
  } catch (const Error&) {
  }
  return 0;
}
