#pragma once
// The check every AI address passes before it is saved or a connection test
// sends a key to it. Plain C++ (no Qt).
#include <optional>
#include <string>
#include <string_view>

namespace qv::operator_ui {

// The refusal shown for an address that may not carry a key.
inline constexpr std::string_view kAddressRefusal = "AI API地址必须使用 HTTPS（本机接口除外）";

// True for an absolute https address, or an http address whose host is exactly
// localhost, 127.0.0.1 or ::1. The address is parsed as a URL, so a host that
// merely starts with "localhost" (http://localhost.evil.example) or hides the
// real host behind user information is refused.
bool is_allowed_ai_address(std::string_view address);

// nullopt when the address is allowed or empty (an empty address means "not
// set"), else kAddressRefusal, naming the role when one is given.
std::optional<std::string> ai_address_refusal(std::string_view address,
                                              std::string_view role = {});

}  // namespace qv::operator_ui
