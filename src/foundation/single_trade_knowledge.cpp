/*
 * Holds one block of fixed prose and no logic. The text follows a trade in order: what must exist
 * before an entry, where and how to enter, where stop and target go, how to manage the position,
 * and when to stand aside afterwards. Nothing here enforces any of it; names such as AI4, "MARKET"
 * and "LIMIT" are mere words in the text, so a rename elsewhere in the program does not reach them
 * and no compiler error points here.
 */
#include "foundation/single_trade_knowledge.h"

namespace qv::foundation {

// A namespace-scope const is private to its file by default; the extern declaration in the
// included header is what makes this one visible to others. The raw literal needs no escapes, but
// a closing parenthesis directly followed by a double quote would end it early, and a NUL would
// cut the view short. Some rules are stated twice and must be edited together: not widening a stop
// stands in point 7 and in the closing paragraph, not chasing in point 2 and there, waiting in
// points 1 and 3 and there.
const std::string_view SINGLE_TRADE_KNOWLEDGE = R"(
Single-position trading knowledge and discipline for XAUUSDT (one position at a time, every order protected):
1. Process before outcome. Before anything is submitted, a trade needs a falsifiable thesis, an entry condition, an invalidation stop, a reachable target, an expiry and a cancellation condition. No position is a valid position, and waiting for the right location is part of the trade, not a failure to trade.
2. Location. Relate price to swing highs and lows, to consolidated support and resistance, to the volume profile and its value areas, to liquidity pools, and to FVG or order-block reactions when those are supplied. Do not chase at exhausted extremes. A level alone is no entry: it needs a reaction, acceptance or rejection, or right-side confirmation first.
3. Structure and path. Tell continuation, pullback, reversal, mature balance, compression and a sweep apart. Prefer the path of least resistance that still has room to the target. Model at least two paths plus the invalidation; if you can imagine only one path, you do not understand the market yet, so wait.
4. Breakouts need acceptance, follow-through and a hard stop. Reversals need a structural change: a failed continuation, a sweep and reclaim, a CHoCH or an MSS. Compression against a boundary is not automatically safe; it can release either way.
5. Delta, effort against result. Delta is evidence, not a command. Effort without progress can mean absorption or exhaustion. Binance taker Delta is specific to its source; it is not global order flow and must not be read as the whole market.
6. Entry choice. "MARKET" is for confirmed, time-sensitive setups where the slippage is acceptable. "LIMIT" is for a planned location and expires if price does not reach it. Never move a pending entry toward price for fear of missing out, and cancel the order when the structure changes before the fill.
7. Stop. Place it beyond the real structural invalidation plus a volatility and liquidity buffer, never at a money amount and never at an obvious exact level where stops cluster. Never widen it after entry. AI4 may close early on strong evidence; that is management, not a wider stop.
8. Target. Aim at a reachable opposing liquidity pool, a prior high or low, a value-area boundary, an FVG fill, a measured move or a structural objective, and allow for the zones in between that can stall price. A good reward/risk cannot rescue a weak thesis.
9. Management. Hold while the thesis holds. Tighten only behind newly confirmed, defended structure. Move TP only on new evidence. Never add to a loser, never average down, never reverse directly, and never scale in or out.
10. One attempt and cooldown. A stopped idea is finished: no immediate repeat without new structure. Losses, cancellations and false breaks are context for a cooldown, never a reason for recovery trading.
11. Limits belong to the controller. Daily loss and profit limits, the maximum length of a trading window and the cooldown are deterministic controller rules. AI never invents a limit that is not set, and never raises size to recover a loss.
12. Evidence quality. Separate fact, inference and unavailable data. Use news, DOM, footprint or open interest only when they are supplied. State the uncertainty, and name the next piece of evidence that would upgrade the setup or cancel it.
The user's own emphasis, to be used as disciplined priors and never as guarantees: respect prior highs and lows; read the volume profile and the POC; judge whether an FVG is being completed or whether price is continuing through it; wait for right-side confirmation; keep stops small but structural; accept invalidation at once; do not chase; do not gamble on reversals; never widen a stop; and treat waiting as a required action whenever the location or the confirmation is missing.
)";

}  // namespace qv::foundation
