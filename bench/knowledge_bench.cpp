// Retrieval over a 1 MiB knowledge folder: from cached chunks, and cold (every file read).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "foundation/atomic_file.h"
#include "foundation/clock.h"
#include "foundation/knowledge_base.h"
#include "support/temp_dir.h"

namespace {

using qv::foundation::KnowledgeBase;

// 40 mixed Chinese and English documents of about 26 KiB each.
struct KnowledgeFixture {
  qv::testing::TempDir root;
  qv::foundation::ManualClock clock;
  KnowledgeFixture() {
    const std::string paragraphs[] = {
        "突破之后等待回踩确认，观察 Delta 与成交量是否配合，假突破时不要追单。",
        "Liquidity sweep below the equal lows, then a reclaim with displacement: a reversal "
        "candidate, not a signal until structure shifts.",
        "震荡区间的中部不开仓，边缘扫盘后收复再考虑向中轴交易，止损放在扫盘极值之外。",
        "Absorption shows as heavy aggressive selling without downside progress near support; "
        "wait for the follow-through before acting.",
        "持仓期间只在新的结构确认后收紧止损，浮亏时不加仓、不摊平、不反手。",
    };
    std::size_t total = 0;
    for (int file = 0; total < 1024 * 1024; ++file) {
      std::string text;
      for (int p = 0; text.size() < 26 * 1024; ++p) {
        text += fmt::format("{} ({}-{})\n\n", paragraphs[(file + p) % 5], file, p);
      }
      total += text.size();
      auto folder = file % 2 ? "user" : "builtin";
      qv::foundation::write_file_atomic(
          root / "shared_knowledge" / folder / fmt::format("doc{:02d}.md", file), text);
    }
  }
};

KnowledgeFixture& fixture() {
  static KnowledgeFixture instance;
  return instance;
}

void BM_KnowledgeRetrieveCached(benchmark::State& state) {
  auto& f = fixture();
  KnowledgeBase kb(f.root.path(), f.clock);
  kb.retrieve("ai1", "假突破 回踩确认 absorption", 3, 2600);  // fills the cache
  for (auto _ : state) {
    auto excerpts = kb.retrieve("ai1", "假突破 回踩确认 absorption", 3, 2600);
    if (excerpts.empty()) state.SkipWithError("nothing retrieved");
    benchmark::DoNotOptimize(excerpts);
  }
}
BENCHMARK(BM_KnowledgeRetrieveCached)->Unit(benchmark::kMillisecond);

void BM_KnowledgeRetrieveCold(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    KnowledgeBase kb(f.root.path(), f.clock);
    benchmark::DoNotOptimize(kb.retrieve("ai1", "假突破 回踩确认 absorption", 3, 2600));
  }
}
BENCHMARK(BM_KnowledgeRetrieveCold)->Unit(benchmark::kMillisecond);

}  // namespace
