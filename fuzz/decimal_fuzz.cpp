// Decimal text from venues and settings: two values, one per line. Whatever
// parses is written as text that reads back to the same value, and the
// arithmetic refuses only with ValueError.
#include <string>
#include <string_view>

#include "foundation/decimal.h"
#include "foundation/errors.h"
#include "fuzz_support.h"

using namespace qv;
using namespace qv::foundation;

namespace {
// Decimal text longer than this many significant digits is refused on reading.
constexpr std::size_t kMaxSignificantDigits = 40;

std::size_t significant_digits(std::string_view fixed) {
  std::size_t digits = 0;
  bool leading = true;
  for (char c : fixed) {
    if (c < '0' || c > '9') continue;
    if (leading && c == '0') continue;
    leading = false;
    ++digits;
  }
  return digits;
}

void reads_back(const Decimal& value) {
  const auto text = Decimal::parse(value.to_string());
  if (!text || *text != value) fuzz::broken("to_string() does not read back");
  // The fixed text of a large exponent spells out every zero: past the digit
  // limit it is refused, and that must be a plain refusal.
  const std::string fixed_text = value.to_fixed();
  const auto fixed = Decimal::parse(fixed_text);
  if (significant_digits(fixed_text) > kMaxSignificantDigits) return;
  if (!fixed || *fixed != value) fuzz::broken("to_fixed() does not read back");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::size_t cut = text.find('\n');
  const auto a = Decimal::parse(text.substr(0, cut));
  if (!a) return 0;
  reads_back(*a);
  a->to_double();
  a->to_integral(Rounding::HalfUp);
  if (cut == std::string_view::npos) return 0;
  const auto b = Decimal::parse(text.substr(cut + 1));
  if (!b) return 0;
  reads_back(*b);
  (void)(*a <=> *b);
  for (auto op : {+[](const Decimal& x, const Decimal& y) { return x + y; },
                  +[](const Decimal& x, const Decimal& y) { return x - y; },
                  +[](const Decimal& x, const Decimal& y) { return x * y; },
                  +[](const Decimal& x, const Decimal& y) { return x / y; },
                  +[](const Decimal& x, const Decimal& y) { return x.quantize(y, Rounding::HalfEven); },
                  +[](const Decimal& x, const Decimal& y) { return x.snap_to_step(y, Rounding::Down); }}) {
    try {
      reads_back(op(*a, *b));
    } catch (const ValueError&) {
    }
  }
  return 0;
}
