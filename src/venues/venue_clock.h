#pragma once
// A venue's clock as signed requests need it: the offset from ours, measured at
// the middle of one time request's round trip, measured again once it is older
// than five minutes or whenever the venue refuses our time.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/clock.h"

namespace qv::venues {

class VenueClock {
 public:
  explicit VenueClock(foundation::Clock& clock) : clock_(clock) {}

  long long local_ms() const;
  long long offset_ms() const;
  long long venue_ms() const { return local_ms() + offset_ms(); }

  // Asks `server_ms` for the venue's time (nullopt: it gave none) and keeps the
  // offset. One measurement at a time, its request included. Throws
  // ExchangeAPIError with `unavailable` when the venue gave no time.
  void sync(const std::function<std::optional<long long>()>& server_ms,
            std::string_view unavailable);
  // The same, only when no fresh offset is kept.
  void sync_if_stale(const std::function<std::optional<long long>()>& server_ms,
                     std::string_view unavailable);

 private:
  foundation::Clock& clock_;
  mutable std::mutex state_mutex_;  // guards the two fields; never held across a request
  long long offset_ = 0;
  std::optional<double> last_sync_;
  std::mutex sync_mutex_;
};

}  // namespace qv::venues
