#pragma once
// The stop of an engine as its venue, bridge and AI calls see it. An engine owns
// a StopToken and binds it to every thread that runs its code (its loop, its
// workers, a status tick run for it). Once the stop is asked, a call begun on
// such a thread fails before it sends anything, with StopRequested, and a read
// under way may end early; an order already sent waits for its answer, which
// is recorded as any other. Threads the engine does not bind never see it.
#include <atomic>

namespace qv::foundation {

class StopToken {
 public:
  void request() noexcept { requested_.store(true); }
  bool requested() const noexcept { return requested_.load(); }

 private:
  std::atomic<bool> requested_{false};
};

// What a call raises when its engine is stopping: nothing was sent (or a read
// was cut short). Not a std::exception on purpose: no failure handler of an
// engine takes it for a venue failure, an unknown order outcome, a count toward
// a brake or a reason to retry or roll back; it unwinds the pass to its end,
// where the engine's loop or tick takes it.
class StopRequested {
 public:
  const char* what() const noexcept { return "engine stopping"; }
};

// Binds a token to the calling thread while it lives. Scopes nest: the thread
// is stopping when any token bound on it is asked.
class StopScope {
 public:
  explicit StopScope(const StopToken& token) noexcept;
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  friend bool stop_requested() noexcept;
  const StopToken& token_;
  const StopScope* outer_;
};

// True when a token bound to the calling thread has been asked to stop.
bool stop_requested() noexcept;
// Throws StopRequested when stop_requested(): the check before a request.
void throw_if_stop_requested();

}  // namespace qv::foundation
