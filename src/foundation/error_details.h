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

// What follows the failure, so the message promises a retry only where one comes:
// a loop that tries again by its state (the engines, the background refresh), or
// a one-off control of the user that nothing repeats (a button, a start-up step).
enum class ErrorFollowUp { kRetriedByState, kOneOff };

// `area` names the activity that failed ("AI连接", "交易员模式循环"); it appears
// only in the message of a failure no other category covers. The failure's own
// text is one sentence of the message: it gets a closing "。" unless it has one.
std::string explain_error(const std::exception& exc, std::string_view area = "系统",
                          ErrorFollowUp follow_up = ErrorFollowUp::kRetriedByState);
// As above for a captured failure; a non-standard exception counts as "Exception".
std::string explain_error(const std::exception_ptr& exc, std::string_view area = "系统",
                          ErrorFollowUp follow_up = ErrorFollowUp::kRetriedByState);

}  // namespace qv::foundation
