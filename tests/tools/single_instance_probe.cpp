// Takes the single-instance lock as the program does and says what happened:
// "second" when another holder runs (which is asked to show its window), else
// "first", then "shown" each time a later start asks for the window, ending
// after as many requests as the first argument says (1 by default), or "timeout".
#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "shell/single_instance.h"

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  if (!qv::shell::acquire_single_instance()) {
    std::printf("second\n");
    return 0;
  }
  std::printf("first\n");
  std::fflush(stdout);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int wanted = argc > 1 ? std::atoi(argv[1]) : 1;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (qv::shell::take_show_request()) {
      std::printf("shown\n");
      std::fflush(stdout);
      if (--wanted <= 0) application.quit();
    } else if (std::chrono::steady_clock::now() > deadline) {
      std::printf("timeout\n");
      application.exit(1);
    }
  });
  poll.start(20);
  return application.exec();
}
