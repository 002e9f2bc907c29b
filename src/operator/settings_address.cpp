/*
 * Decides whether an AI address may be used by parsing the trimmed text as a URL and comparing its
 * whole scheme and host, and words the refusal for the user.
 */
#include "operator/settings_address.h"

#include "foundation/provider_settings.h"
#include "foundation/text.h"

namespace qv::operator_ui {

bool is_allowed_ai_address(std::string_view address) {
  const foundation::UrlParts url = foundation::parse_url(foundation::trim(address));
  if (!url.valid || url.host.empty()) return false;
  if (url.scheme == "https") return true;
  if (url.scheme != "http") return false;
  // Credentials in the address would go in clear even to a local port.
  if (url.has_userinfo) return false;
  return url.host == "localhost" || url.host == "127.0.0.1" || url.host == "::1";
}

std::optional<std::string> ai_address_refusal(std::string_view address, std::string_view role) {
  if (foundation::trim(address).empty() || is_allowed_ai_address(address)) return std::nullopt;
  std::string message(kAddressRefusal);
  // For role "AI2" the message starts with "AI2：", so the user knows which group to correct.
  if (!role.empty()) message = std::string(role) + "：" + message;
  return message;
}

}  // namespace qv::operator_ui
