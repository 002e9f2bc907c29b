#pragma once
// Runs the window's event loop from a test while a worker or the bot thread
// does its part.
#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <thread>

namespace qv::testing {

// Runs the event loop until `done` holds or `ms` passed; the last answer of `done`.
inline bool pump_until(const std::function<bool()>& done, int ms = 8000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

}  // namespace qv::testing
