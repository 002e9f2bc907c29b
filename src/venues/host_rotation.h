#pragma once
// The hosts of one venue and the one in use, and the one loop that tries a
// request on them in turn. The host in use stays where the last move left it,
// so a host that failed is not asked first again by the next request.
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json.h"

namespace qv::venues {

class HostRotation {
 public:
  // At least one host; trailing slashes are dropped.
  explicit HostRotation(std::vector<std::string> hosts);

  const std::vector<std::string>& hosts() const { return hosts_; }
  std::size_t index() const { return index_.load(); }
  const std::string& current() const { return hosts_[index_.load()]; }
  // The next host, cyclic; nothing with a single host.
  void advance();

  // What one attempt came to: its value, or a failure worth trying again on
  // the next host. A failure that must not be retried is thrown instead.
  // `again` sends once more on the same host without a pause (after a clock
  // resync): it takes the next attempt, or one extra when none is left.
  struct Attempt {
    std::optional<Json> value;
    std::exception_ptr retry;
    bool again = false;
  };
  // Up to `attempts` attempts, each on the host in use. After a retryable
  // failure with an attempt left, the rotation moves on and `pause(n)` runs
  // (n = the attempt that failed); with none left that failure is raised.
  // No attempt begins once the calling thread's engine is stopping
  // (foundation::StopRequested).
  Json run(int attempts, const std::function<Attempt(const std::string& base_url, int n)>& attempt,
           const std::function<void(int n)>& pause = {});

 private:
  std::vector<std::string> hosts_;
  std::atomic<std::size_t> index_{0};
};

}  // namespace qv::venues
