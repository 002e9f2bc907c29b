#include "foundation/errors.h"

#include <cerrno>

namespace qv::foundation {

bool OsError::not_found() const noexcept { return errno_ == ENOENT; }
bool OsError::permission_denied() const noexcept { return errno_ == EACCES || errno_ == EPERM; }
bool OsError::timed_out() const noexcept { return errno_ == ETIMEDOUT; }

TimeoutError::TimeoutError(const std::string& message) : OsError(message, ETIMEDOUT) {}

}  // namespace qv::foundation
