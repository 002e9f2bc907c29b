#pragma once
// explain_error: any failure as a categorised Chinese message for the user, with
// advice on what to check. The category follows the failure's type first (see
// foundation/errors.h) and only then words in its text. Never throws.
#include <exception>
#include <string>
#include <string_view>

namespace qv::foundation {

// `area` names the activity that failed ("AI连接", "交易员模式循环"); it appears
// only in the message of a failure no other category covers.
std::string explain_error(const std::exception& exc, std::string_view area = "系统");
// As above for a captured failure; a non-standard exception counts as "Exception".
std::string explain_error(const std::exception_ptr& exc, std::string_view area = "系统");

}  // namespace qv::foundation
