/*
 * Keeps a per-thread linked list of live StopScope objects, newest first, which stop_requested
 * walks outward; scopes must end in reverse order of creation on their own thread.
 */
#include "foundation/stop_token.h"

namespace qv::foundation {
namespace {
thread_local const StopScope* innermost = nullptr;
}  // namespace

StopScope::StopScope(const StopToken& token) noexcept : token_(token), outer_(innermost) { innermost = this; }

StopScope::~StopScope() { innermost = outer_; }

bool stop_requested() noexcept {
  for (const StopScope* scope = innermost; scope; scope = scope->outer_) {
    if (scope->token_.requested()) return true;
  }
  return false;
}

void throw_if_stop_requested() {
  if (stop_requested()) throw StopRequested{};
}

}  // namespace qv::foundation
