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
constexpr int kFixedLimit = 10000;

void reads_back(const Decimal& value) {
  const auto text = Decimal::parse(value.to_string());
  if (!text || *text != value) fuzz::broken("to_string() does not read back");
  // The fixed text of an extreme exponent runs to a million digits, and reading
  // that many back is slow (quadratic); the round trip is checked below that.
  if (value.exponent() < -kFixedLimit || value.exponent() > kFixedLimit) return;
  const auto fixed = Decimal::parse(value.to_fixed());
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
