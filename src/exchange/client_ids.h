#pragma once
// Our client order ids at an exchange, composed and read in this one place for
// both exchange engines. Every id carries this installation's tag (random, made
// once, kept in the data root), the engine and the trade, so a lost record can
// be rebuilt from the venue's order history by the tag, and an order of the
// user or of another program is never taken for ours: the tag is matched
// exactly, never as the start of an id.
//
// Layout, letters and digits only (OKX's clOrdId takes at most 32 of them;
// Binance's newClientOrderId at most 36):
//   "qv" + tag (8 of [0-9a-z]) + engine + the engine's part
//   trader 'x': trade key (10) + role letter (e s t p c) + 2 digits of its place
//               in the record + 4 digits of the time              -> 28 characters
//   ladder 'm': scope (6 hex of account and symbol) + kind (E T S P C) + side
//               (L S) + 12 random                                  -> 31 characters
// The ids of the older version carry no tag and stay readable:
//   trader "qvx" + trade key (10) + role + 2 + 4                  -> 20 characters
//   ladder "QVM" + scope (6) + kind + side + 12                   -> 23 characters
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace qv::exchange {

inline constexpr std::size_t kInstallationTagLength = 8;
inline constexpr std::size_t kTradeKeyLength = 10;
inline constexpr std::size_t kLadderScopeLength = 6;
inline constexpr std::size_t kLadderRandomLength = 12;

enum class IdEngine { trader, ladder };

// What an id of ours says.
struct ClientIdParts {
  IdEngine engine = IdEngine::trader;
  std::string installation;  // "" for an id of the older version
  std::string trade;         // the trader's trade key, or the ladder's scope
  char kind = 0;             // trader: role letter; ladder: kind letter
  char side = 0;             // ladder: 'L' or 'S'; trader: 0
  std::string rest;          // trader: place and time digits; ladder: random part

  bool older() const { return installation.empty(); }
};

// 8 characters of [0-9a-z].
bool valid_installation_tag(const std::string& tag);

// The installation's tag from "data/installation_tag.json" under the data
// root, made (random) and written through the atomic writer the first time.
// A file that cannot be read as a tag is set aside and a new tag made: orders
// under the lost tag are then no longer claimed, never the other way round.
// Serialised within the process. Throws OsError when the file cannot be written.
std::string installation_tag(const std::filesystem::path& root);

// A trader id. `trade_key` keeps its letters and digits, cut to 10 (empty:
// ValueError); `place` and `time_digits` are taken modulo 100 and 10000.
// With an empty tag the older layout is made (an executor without a data root).
std::string trader_client_id(const std::string& tag, const std::string& trade_key, char role,
                             std::size_t place, long long time_digits);
// The trade as a tagged trader id names it: its letters and digits, cut to 10
// and filled with '0' to 10 ("" for none).
std::string trade_id_part(const std::string& trade_key);
// The ladder's session: the part every id of one account and symbol starts with.
std::string ladder_session(const std::string& tag, const std::string& scope);
// The older session of the same account and symbol ("QVM" + scope).
std::string older_ladder_session(const std::string& scope);
// A ladder id of a session (either layout): session + kind + side + random.
std::string ladder_client_id(const std::string& session, char kind, char side, const std::string& random);

// The same ladder id with another kind letter (an entry and the protection
// riding on it share the rest); any other text comes back as it is.
std::string ladder_id_with_kind(const std::string& id, char kind);

// The parts of an id of either layout of either engine; nothing for any other
// text (another length, another letter, a character out of place).
std::optional<ClientIdParts> parse_client_id(const std::string& id);
// Ours: an id with exactly this installation's tag, or one of the older version.
bool is_own_client_id(const std::string& id, const std::string& tag);
// One of the ladder's ids of `session` (made by ladder_session): under that
// session or under the older session of the same scope.
bool is_ladder_id_of(const std::string& id, const std::string& session);

}  // namespace qv::exchange
