/*
 * Runs a request through a callback on the current host and moves to the next host after a
 * retryable failure. The index is atomic and shared by all callers, so one caller's move changes
 * the host for the rest. The host list itself stays fixed after construction.
 */
#include "venues/host_rotation.h"

#include "foundation/errors.h"
#include "foundation/stop_token.h"

namespace qv::venues {

HostRotation::HostRotation(std::vector<std::string> hosts) : hosts_(std::move(hosts)) {
  if (hosts_.empty()) throw foundation::ValueError("venue host list is empty");
  for (auto& host : hosts_)
    while (!host.empty() && host.back() == '/') host.pop_back();
}

void HostRotation::advance() {
  if (hosts_.size() < 2) return;
  // With three hosts and index 2, (2 + 1) % 3 wraps to 0. If another thread has moved on since
  // this read, the exchange fails and no host is skipped.
  std::size_t seen = index_.load();
  // A concurrent move wins; both callers then use a host other than the failed one.
  index_.compare_exchange_strong(seen, (seen + 1) % hosts_.size());
}

Json HostRotation::run(int attempts,
                       const std::function<Attempt(const std::string& base_url, int n)>& attempt,
                       const std::function<void(int n)>& pause) {
  std::exception_ptr last;
  for (int n = 1; n <= attempts; ++n) {
    // A stopping engine begins no request, first or retry.
    foundation::throw_if_stop_requested();
    Attempt outcome = attempt(current(), n);
    if (outcome.value) return std::move(*outcome.value);
    if (outcome.again) {
      if (n == attempts) ++attempts;
      continue;
    }
    last = outcome.retry;
    if (!last) throw foundation::Error("venue attempt gave neither a value nor a failure");
    if (n < attempts) {
      advance();
      if (pause) pause(n);
    }
  }
  if (last) std::rethrow_exception(last);
  // Reached only when attempts is below 1.
  throw foundation::ValueError("no attempt was made");
}

}  // namespace qv::venues
