#include "exchange/client_ids.h"

#include <cctype>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "foundation/atomic_file.h"
#include "foundation/clock.h"
#include "foundation/errors.h"
#include "foundation/json.h"
#include "foundation/text.h"

namespace qv::exchange {

namespace fd = qv::foundation;

namespace {

constexpr char kTaggedPrefix[] = "qv";
constexpr char kOlderTraderPrefix[] = "qvx";
constexpr char kOlderLadderPrefix[] = "QVM";
constexpr char kTraderLetter = 'x';
constexpr char kLadderLetter = 'm';
constexpr const char* kTraderRoles = "estpc";
constexpr const char* kLadderKinds = "ETSPC";

bool is_lower_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

template <typename Test>
bool all_of(const std::string& text, std::size_t from, std::size_t count, Test test) {
  if (from + count > text.size()) return false;
  for (std::size_t i = from; i < from + count; ++i) {
    if (!test(text[i])) return false;
  }
  return true;
}

bool is_one_of(char c, const char* letters) { return c != 0 && std::string_view(letters).find(c) != std::string_view::npos; }

// The trader's part from `at`: key (10) + role + 2 + 4 digits, to the end.
std::optional<ClientIdParts> trader_part(const std::string& id, std::size_t at, std::string installation) {
  if (id.size() != at + kTradeKeyLength + 1 + 2 + 4) return std::nullopt;
  if (!all_of(id, at, kTradeKeyLength, is_alnum)) return std::nullopt;
  const char role = id[at + kTradeKeyLength];
  if (!is_one_of(role, kTraderRoles)) return std::nullopt;
  if (!all_of(id, at + kTradeKeyLength + 1, 6, is_digit)) return std::nullopt;
  ClientIdParts p;
  p.engine = IdEngine::trader;
  p.installation = std::move(installation);
  p.trade = id.substr(at, kTradeKeyLength);
  p.kind = role;
  p.rest = id.substr(at + kTradeKeyLength + 1);
  return p;
}

// The ladder's part from `at`: scope (6 hex) + kind + side + 12 random, to the end.
// An older id keeps the older reader's leniency on its random part.
std::optional<ClientIdParts> ladder_part(const std::string& id, std::size_t at, std::string installation) {
  const std::size_t head = at + kLadderScopeLength + 2;
  const bool older = installation.empty();
  if (older ? id.size() < head || id.size() > 36 : id.size() != head + kLadderRandomLength) return std::nullopt;
  if (!all_of(id, at, kLadderScopeLength, older ? is_alnum : is_hex)) return std::nullopt;
  const char kind = id[at + kLadderScopeLength];
  const char side = id[at + kLadderScopeLength + 1];
  if (!is_one_of(kind, kLadderKinds) || (side != 'L' && side != 'S')) return std::nullopt;
  if (!all_of(id, head, id.size() - head, older ? is_alnum : is_lower_alnum)) return std::nullopt;
  ClientIdParts p;
  p.engine = IdEngine::ladder;
  p.installation = std::move(installation);
  p.trade = id.substr(at, kLadderScopeLength);
  p.kind = kind;
  p.side = side;
  p.rest = id.substr(at + kLadderScopeLength + 2);
  return p;
}

std::string random_tag() {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device device;
  std::uniform_int_distribution<int> pick(0, 35);
  std::string tag;
  for (std::size_t i = 0; i < kInstallationTagLength; ++i) tag.push_back(kAlphabet[pick(device)]);
  return tag;
}

}  // namespace

bool valid_installation_tag(const std::string& tag) {
  return tag.size() == kInstallationTagLength && all_of(tag, 0, tag.size(), is_lower_alnum);
}

std::string installation_tag(const std::filesystem::path& root) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const std::filesystem::path file = root / "data" / "installation_tag.json";
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    try {
      const Json value = fd::read_json_file(file);
      const Json& tag = value.is_object() ? value.value("installation_tag", Json()) : Json();
      if (tag.is_string() && valid_installation_tag(tag.get<std::string>())) return tag.get<std::string>();
    } catch (const fd::OsError&) {
      throw;  // there but unreadable: never replaced on a guess
    } catch (const std::exception&) {
    }
    fd::set_aside_unreadable(file, fd::system_clock().now());
  }
  const std::string tag = random_tag();
  fd::write_json_atomic(file, Json{{"installation_tag", tag}});
  return tag;
}

std::string trader_client_id(const std::string& tag, const std::string& trade_key, char role,
                             std::size_t place, long long time_digits) {
  std::string key;
  for (char c : trade_key) {
    if (is_alnum(c)) key += c;
  }
  if (key.empty()) throw fd::ValueError("trade key without letters or digits");
  key = key.substr(0, kTradeKeyLength);
  const long long digits = ((time_digits % 10000) + 10000) % 10000;
  if (tag.empty()) return fmt::format("{}{}{}{:02d}{:04d}", kOlderTraderPrefix, key, role, place % 100, digits);
  return fmt::format("{}{}{}{}{}{:02d}{:04d}", kTaggedPrefix, tag, kTraderLetter, trade_id_part(key), role,
                     place % 100, digits);
}

std::string trade_id_part(const std::string& trade_key) {
  std::string key;
  for (char c : trade_key) {
    if (is_alnum(c)) key += c;
  }
  key = key.substr(0, kTradeKeyLength);
  // A short key keeps the layout's length: the parse reads fixed places.
  while (!key.empty() && key.size() < kTradeKeyLength) key.push_back('0');
  return key;
}

std::string ladder_session(const std::string& tag, const std::string& scope) {
  return std::string(kTaggedPrefix) + tag + kLadderLetter + scope;
}

std::string older_ladder_session(const std::string& scope) { return kOlderLadderPrefix + scope; }

std::string ladder_client_id(const std::string& session, char kind, char side, const std::string& random) {
  return session + kind + side + random;
}

std::optional<ClientIdParts> parse_client_id(const std::string& id) {
  if (id.rfind(kOlderLadderPrefix, 0) == 0) return ladder_part(id, 3, "");
  if (id.rfind(kOlderTraderPrefix, 0) == 0 && id.size() >= 3 + 1 + 7 && id.size() <= 3 + kTradeKeyLength + 7) {
    // The older trader cut its key to 10 but never filled a short one.
    const std::size_t key = id.size() - 3 - 7;
    if (auto older = trader_part(id.substr(0, 3) + std::string(kTradeKeyLength - key, '0') + id.substr(3), 3, "")) {
      older->trade = id.substr(3, key);
      return older;
    }
  }
  if (id.rfind(kTaggedPrefix, 0) != 0) return std::nullopt;
  const std::size_t at = 2 + kInstallationTagLength;
  if (id.size() <= at || !all_of(id, 2, kInstallationTagLength, is_lower_alnum)) return std::nullopt;
  const std::string installation = id.substr(2, kInstallationTagLength);
  if (id[at] == kTraderLetter) return trader_part(id, at + 1, installation);
  if (id[at] == kLadderLetter) return ladder_part(id, at + 1, installation);
  return std::nullopt;
}

std::string ladder_id_with_kind(const std::string& id, char kind) {
  const auto parts = parse_client_id(id);
  if (!parts || parts->engine != IdEngine::ladder) return id;
  // The kind letter stands just before the side letter and the random part.
  std::string out = id;
  out[id.size() - parts->rest.size() - 2] = kind;
  return out;
}

bool is_own_client_id(const std::string& id, const std::string& tag) {
  const auto parts = parse_client_id(id);
  return parts && (parts->older() || parts->installation == tag);
}

bool is_ladder_id_of(const std::string& id, const std::string& session) {
  const auto mine = parse_client_id(ladder_client_id(session, 'E', 'L', std::string(kLadderRandomLength, '0')));
  const auto parts = parse_client_id(id);
  if (!mine || !parts || parts->engine != IdEngine::ladder || parts->trade != mine->trade) return false;
  return parts->older() || parts->installation == mine->installation;
}

}  // namespace qv::exchange
