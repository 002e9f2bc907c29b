#pragma once
// explain_error: any failure as a categorised Chinese message for the user, with
// advice on what to check. A failure of a known kind (see foundation/errors.h:
// plan refusal, JSON decode, HTTP status, time-out, connection, OS errors) takes
// its category from its type alone; words in the text sort only the others.
// Never throws.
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
