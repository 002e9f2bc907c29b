#include "venues/venue_clock.h"

#include <cmath>

#include "foundation/errors.h"

namespace qv::venues {

namespace {
constexpr double kSyncMaxAge = 300.0;
}  // namespace

long long VenueClock::local_ms() const {
  return static_cast<long long>(std::floor(clock_.now() * 1000.0));
}

long long VenueClock::offset_ms() const {
  std::lock_guard lock(state_mutex_);
  return offset_;
}

void VenueClock::sync(const std::function<std::optional<long long>()>& server_ms,
                      std::string_view unavailable) {
  std::lock_guard lock(sync_mutex_);
  const long long before = local_ms();
  const std::optional<long long> server = server_ms();
  const long long after = local_ms();
  if (!server) throw foundation::ExchangeAPIError(std::string(unavailable));
  const long long mid = static_cast<long long>(std::floor((before + after) / 2.0));
  std::lock_guard state(state_mutex_);
  offset_ = *server - mid;
  last_sync_ = clock_.monotonic();
}

void VenueClock::sync_if_stale(const std::function<std::optional<long long>()>& server_ms,
                               std::string_view unavailable) {
  bool stale;
  {
    std::lock_guard lock(state_mutex_);
    stale = !last_sync_ || clock_.monotonic() - *last_sync_ > kSyncMaxAge;
  }
  if (stale) sync(server_ms, unavailable);
}

}  // namespace qv::venues
