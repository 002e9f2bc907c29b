// fake-ai-provider: the fake AI provider on a localhost port (printed) with
// standing answers per role that make each MT5 mode trade on the fake bridge
// service, for manual runs of the whole program. Stops on SIGINT / SIGTERM.
#include <csignal>
#include <cstdio>
#include <chrono>
#include <cmath>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "foundation/json.h"
#include "foundation/secret_store.h"
#include "hybrid/hybrid_prompts.h"
#include "martingale/prompts.h"
#include "pure_ai/prompts.h"
#include "rules/martingale_ai_pending.h"
#include "support/fake_ai_provider.h"
#include "support/mode_answers.h"
#include "venues/market_data.h"

namespace fs = std::filesystem;
using qv::Json;

namespace {
// The signal handler does nothing but set this flag, and the loop in main polls it; volatile
// sig_atomic_t is a type that a handler may portably write.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

constexpr const char* kUsage =
    "usage: fake-ai-provider [--mailbox <folder>] [--provider-file <path>]\n"
    "\n"
    "Serves OpenAI-compatible (and the other protocol shapes of the test fake) AI answers on\n"
    "127.0.0.1 at a port the system chooses, printed on the first line:\n"
    "  fake AI provider on http://127.0.0.1:<port>\n"
    "Standing answers by role, drawn around the quote of <folder>/market.json (the fake bridge\n"
    "service's mailbox; 2650 without one) and redrawn when it moves:\n"
    "  trader:     AI1 a trend reading, AI2 a protected LONG market entry (stop 8 below,\n"
    "              target 16 above), AI4 HOLD / KEEP_PENDING, AI3 neutral reviews;\n"
    "  martingale: AI1 a mature range, AI2 ALLOW_EA with a 5-level ladder on the side the\n"
    "              price moved to over the last minute (LONG below the bid, SHORT above\n"
    "              the ask), AI4 KEEP_PENDING, AI3 neutral reviews;\n"
    "  hybrid:     AI1 a range with a LONG zone, AI2 a two-way ladder with a pullback add-on,\n"
    "              AI3 allow.\n"
    "Any other request gets {\"decision\": \"wait\"}.\n"
    "--provider-file writes a provider settings file (sealed like the program's own) that\n"
    "points at this provider, e.g. <data root>/private/provider.json.\n";

// The quote the fake service publishes; nullopt while it has none.
std::optional<qv::venues::MarketSnapshot> read_quote(const fs::path& mailbox, Json& raw) {
  // With an error_code, exists reports a folder that cannot be read as absent instead of throwing.
  // Without --mailbox the path is empty and the function ends here too, so the fallback answers
  // stay in place.
  std::error_code ec;
  if (mailbox.empty() || !fs::exists(mailbox / "market.json", ec)) return std::nullopt;
  try {
    // The caller's raw is filled before the snapshot is checked, so it belongs to a usable quote
    // only when a value is returned.
    raw = qv::foundation::read_json_file(mailbox / "market.json");
    auto m = qv::venues::MarketSnapshot::from_json(raw);
    // A side at zero or below counts as no quote, which leaves the last drawn answers standing
    // instead of building a ladder around it.
    if (m.bid <= 0 || m.ask <= 0) return std::nullopt;
    return m;
  } catch (const std::exception&) {
    return std::nullopt;  // caught mid-write: the next look reads it whole
  }
}

std::string text(const Json& value) { return qv::foundation::to_json_text(value, qv::foundation::kCompactJson); }

// `ladder_side` is where the martingale ladder waits: "LONG" below the bid, "SHORT" above the ask.
void answer_around(qv::testing::FakeAiProvider& ai, const qv::venues::MarketSnapshot& m, const Json& raw,
                   const char* ladder_side) {
  namespace pa = qv::pure_ai;
  namespace mg = qv::martingale;
  namespace hy = qv::hybrid;
  // The trader's entry is drawn around the mid, 2650.1 for a quote of 2650.0 / 2650.2, while the
  // hybrid answers below follow the bid.
  const double mid = (m.bid + m.ask) / 2;
  // The policy reads the market file itself when there is one. The fallback quote comes with a
  // null Json, so the snapshot is turned back into Json for it, and an empty symbol becomes
  // XAUUSD.
  const auto policy = qv::rules::adaptive_spacing_policy(m.symbol.empty() ? "XAUUSD" : m.symbol,
                                                         raw.is_object() ? raw : m.to_json(), 0.01, 0.0);
  // The side is given twice, for the prices of the five levels and for the plan that names it; the
  // two must agree.
  const std::string ladder = text(qv::testing::ai2_plan(qv::testing::spaced_ladder(m, policy, 5, ladder_side), ladder_side));
  // The hybrid answers were made for a fixed bid, so they are moved by the distance to today's: a
  // bid 10 above the recorded one shifts them by 10.
  const double shift = m.bid - qv::testing::kHybridRecordedBid;
  const auto s = [](std::string_view marker) { return std::string(marker); };

  // The old answers go first, so that a redraw replaces them. That is also why the fixed answers
  // below, which do not depend on the quote, are set again on each call.
  ai.clear_prompt_answers();
  ai.answer_for_prompt(s(hy::HYBRID_AI1_MARKER), text(qv::testing::hybrid_range_ai1(shift)));
  ai.answer_for_prompt(s(hy::HYBRID_AI2_MARKER), text(qv::testing::hybrid_ladder_ai2(shift)));
  ai.answer_for_prompt(s(hy::HYBRID_AI3_MARKER), text(qv::testing::hybrid_allow_ai3()));

  ai.answer_for_prompt(s(pa::AI1_ROLE_MARKER), text(qv::testing::trader_ai1_reading()));
  ai.answer_for_prompt(s(pa::AI2_ROLE_MARKER), text(qv::testing::trader_market_long(mid)));
  ai.answer_for_prompt(s(pa::AI4_ROLE_MARKER),
                       R"({"action": "HOLD", "confidence": 80, "next_review_minutes": 10, "reason": "结构完好"})");
  ai.answer_for_prompt(s(pa::AI4_PENDING_ROLE_MARKER),
                       R"({"action": "KEEP_PENDING", "confidence": 90, "reason": "结构仍在"})");
  ai.answer_for_prompt(s(pa::AI3_ROLLING_ROLE_MARKER), R"({"summary": "复盘", "calibration_direction": "neutral"})");
  ai.answer_for_prompt(s(pa::AI3_DAILY_ROLE_MARKER), R"({"grade": "B", "calibration_topics": []})");

  ai.answer_for_prompt(s(mg::MARKET_ROLE_MARKER), qv::testing::kLadderAi1Range);
  // Three roles get the same ladder text, so a plan, a pending plan and a replenishment asked for
  // between two redraws name the same levels.
  ai.answer_for_prompt(s(mg::CONTROL_ROLE_MARKER), ladder);
  ai.answer_for_prompt(s(mg::PENDING_PLAN_ROLE_MARKER), ladder);
  ai.answer_for_prompt(s(mg::SIDE_REPLENISH_ROLE_MARKER), ladder);
  ai.answer_for_prompt(s(mg::PENDING_REVIEW_ROLE_MARKER), R"({"action": "KEEP_PENDING"})");
  ai.answer_for_prompt(s(mg::POSITION_PROTECTION_ROLE_MARKER), R"({"action": "HOLD", "reason": "结构完好"})");
  ai.answer_for_prompt(s(mg::CLOSING_ROLE_MARKER), R"({"recovery_to_minus_60_probability": "high"})");
  ai.answer_for_prompt(s(mg::ROLLING_REVIEW_ROLE_MARKER), R"({"calibration_direction": "neutral"})");
  ai.answer_for_prompt(s(mg::END_OF_DAY_ROLE_MARKER), R"({"overall_grade": "B", "calibration_topics": []})");
}
}  // namespace

// Exits with 0 after --help or a signal, 2 on bad arguments and 1 when something throws.
int main(int argc, char** argv) {
  fs::path mailbox, provider_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // An option that comes last has no value and falls through to the usage text. Given twice, the
    // later value wins.
    if ((arg == "--mailbox" || arg == "--provider-file") && i + 1 < argc) {
      (arg == "--mailbox" ? mailbox : provider_file) = argv[++i];
      continue;
    }
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Installed before the provider starts, so an early Ctrl-C also ends through the loop and the
  // provider's destructor runs.
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  try {
    qv::testing::FakeAiProvider ai;
    if (!provider_file.empty()) {
      // This needs the provider to exist already, since base_url carries the port chosen for this
      // run; a file kept from an earlier run may name another port.
      qv::foundation::save_secret_json(provider_file,
                                       Json{{"provider",
                                             {{"base_url", ai.base_url()},
                                              {"model", "fake-model"},
                                              {"api_key", "fake-key"},
                                              {"api_format", "openai_chat"}}}});
    }
    std::printf("fake AI provider on %s\n", ai.base_url().c_str());
    // Output to a pipe is held back in a buffer, so without the flush a script waiting for the
    // port would not see it while the loop runs.
    std::fflush(stdout);
    // Until the service publishes, the answers are drawn around 2650.
    qv::venues::MarketSnapshot fallback;
    fallback.symbol = "XAUUSD";
    fallback.bid = 2650.0;
    fallback.ask = 2650.2;
    // Drawn before the first look at the mailbox, so roles have answers even when no quote ever
    // arrives.
    answer_around(ai, fallback, Json(), "LONG");
    // Starting from zero makes the first real quote of 0.3 or more redraw the answers, however
    // close it is to the fallback.
    double drawn_at = 0;
    // The bid a minute ago: the ladder waits on the side the price is heading to,
    // so that a level fills within minutes.
    std::deque<std::pair<std::chrono::steady_clock::time_point, double>> bids;
    // A stop request is noticed when the loop comes round, so it can take about half a second.
    while (!g_stop) {
      Json raw;
      if (auto quote = read_quote(mailbox, raw)) {
        const auto now = std::chrono::steady_clock::now();
        // The front is dropped while the entry after it is already 60 s old, so the front ends as
        // the newest bid at least a minute old, or the oldest one known. With bids at 0, 30, 61
        // and 95 s, the look at 95 s drops the first and compares with the one from 30 s.
        bids.emplace_back(now, quote->bid);
        while (bids.size() > 1 && now - bids[1].first >= std::chrono::seconds(60)) bids.pop_front();
        // Measured from the last drawn bid and not from the last look, so a slow drift adds up:
        // after a draw at 2650.0, 2650.2 changes nothing and 2650.4 redraws.
        if (std::abs(quote->bid - drawn_at) >= 0.3) {
          // An unchanged bid gives LONG, as does the first quote, which is compared with itself. A
          // turn of the price changes the side only together with a redraw.
          answer_around(ai, *quote, raw, quote->bid > bids.front().second ? "SHORT" : "LONG");
          drawn_at = quote->bid;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "fake-ai-provider: %s\n", error.what());
    return 1;
  }
  return 0;
}
