#pragma once
// Shared pieces of the fuzz harnesses. A harness feeds one input to a reader of
// outside input; the reader may refuse it only with the program's own errors
// (foundation::Error). Any other exception escapes and libFuzzer reports it as a
// crash, like a sanitizer finding.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "foundation/clock.h"

namespace qv::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// One folder per process, removed at exit; harnesses write their files there.
inline const std::filesystem::path& scratch() {
  static const std::filesystem::path path = [] {
    auto base = std::filesystem::temp_directory_path() /
                ("qv-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(base);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch(), ignored);
    });
    return base;
  }();
  return path;
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Wall time from the real clock (readers compare it with file times); sleeping
// only moves time on, so a reader that waits costs nothing.
class FastClock : public foundation::Clock {
 public:
  double now() const override { return foundation::system_clock().now() + slept_; }
  double monotonic() const override { return foundation::system_clock().monotonic() + slept_; }
  void sleep(double seconds) override { slept_ += seconds > 0 ? seconds : 0; }

 private:
  double slept_ = 0;
};

// Stops the fuzzer with a message when a property of the reader does not hold.
[[noreturn]] inline void broken(std::string_view what) {
  std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace qv::fuzz
