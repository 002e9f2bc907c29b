#pragma once
// What a venue's refusal of a request means to the user who set up the key,
// for both venues in one table: bad key, signature, passphrase, IP whitelist,
// permission, environment and clock. Binance codes are negative ("-2015"),
// OKX codes have five digits ("50111"), so a code names its venue. Pure.
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace qv::venues {

struct VenueCodeMeaning {
  std::string_view venue;    // "Binance" or "OKX"
  std::string_view meaning;  // one Chinese sentence without its closing "。"
};

// The meaning of a venue's error code, or nullopt for a code the table lacks.
std::optional<VenueCodeMeaning> venue_code_meaning(std::string_view venue_code);

// A failure as the account and catalogue checks show it. An ExchangeAPIError
// whose code the table knows reads "{venue}返回错误码 {code}：{meaning}。", the
// venue's own answer (English JSON) left out; anything else keeps its text.
// Never throws.
std::string explain_venue_failure(const std::exception& failure);

}  // namespace qv::venues
