// The equity curve file: whatever it holds, loading keeps what reads and never
// throws, and the ranges and compaction work on what was loaded.
#include "foundation/curve.h"
#include "fuzz_support.h"

using namespace qv;
using namespace qv::foundation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::FastClock clock;
  static const auto path = fuzz::scratch() / "curve.csv";
  fuzz::write_file(path, fuzz::as_text(data, size));
  CurveStore store(200, path, false, "", clock);
  store.refresh("day");
  store.display_points("all");
  store.max_gap("week");
  store.range_pnl("date:2026-03-10");
  store.compact(50, 30);
  return 0;
}
