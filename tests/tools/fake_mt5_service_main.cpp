// fake-mt5-service <mailbox folder>: the fake MT5 bridge service on the real clock,
// for manual runs of the whole program without a terminal. Stops on SIGINT / SIGTERM.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "foundation/clock.h"
#include "support/fake_mt5_service.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fake-mt5-service <mailbox folder>\n");
    return 2;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  try {
    qv::testing::FakeMt5Options options;
    options.poll_interval_seconds = 0.05;
    qv::testing::FakeMt5Service service(argv[1], qv::foundation::system_clock(), options);
    service.start();
    std::printf("fake MT5 bridge service on %s, session %s\n", argv[1], service.session().c_str());
    std::fflush(stdout);
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    service.stop();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "fake-mt5-service: %s\n", error.what());
    return 1;
  }
  return 0;
}
