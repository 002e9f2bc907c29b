#include "foundation/logging_setup.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include "foundation/clock.h"
#include "foundation/files.h"

namespace qv::foundation {

namespace fs = std::filesystem;

namespace {

const char* level_word(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "INFO";
  }
}

std::string format_line(const spdlog::details::log_msg& msg) {
  using namespace std::chrono;
  const long long millis_since_epoch =
      duration_cast<milliseconds>(msg.time.time_since_epoch()).count();
  long long seconds = millis_since_epoch / 1000;
  long long millis = millis_since_epoch % 1000;
  if (millis < 0) millis += 1000, seconds -= 1;
  const double epoch = static_cast<double>(seconds);
  return fmt::format(
      "{},{:03d} {} {}\n", format_time(epoch, local_utc_offset(epoch), "%Y-%m-%d %H:%M:%S"), millis,
      level_word(msg.level), std::string_view(msg.payload.data(), msg.payload.size()));
}

// A rotating file that rotates before a line that would bring the file to the
// limit (spdlog's own rotating sink waits until the limit is passed). Each line
// is written whole under the sink's lock and flushed, so a crash loses no line.
class RotatingLogFile : public spdlog::sinks::sink {
 public:
  RotatingLogFile(fs::path path, std::uint64_t max_bytes, int backup_count)
      : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
    open_or_throw();
  }
  ~RotatingLogFile() override {
    if (file_ != nullptr) std::fclose(file_);
  }

  void log(const spdlog::details::log_msg& msg) override {
    std::string line = format_line(msg);
    std::lock_guard<std::mutex> lock(mutex_);
    if (rotates() && size_ > 0 && size_ + line.size() >= max_bytes_) rotate();
    if (file_ == nullptr) open_or_throw();
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0) {
      throw spdlog::spdlog_ex("cannot write the log file " + path_.string(), errno);
    }
    size_ += line.size();
  }

  void flush() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ != nullptr) std::fflush(file_);
  }
  // The line form is fixed; patterns and formatters do not apply.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  // As with the usual rotating logs, a backup count of 0 keeps one growing file.
  bool rotates() const { return max_bytes_ > 0 && backup_count_ > 0; }

  fs::path backup(int index) const {
    return fs::path(path_.string() + "." + std::to_string(index));
  }

  void open_or_throw() {
    file_ = std::fopen(path_.c_str(), "ab");
    if (file_ == nullptr) throw_os("无法打开日志文件", path_, errno);
    std::error_code ec;
    std::uintmax_t size = fs::file_size(path_, ec);
    size_ = ec ? 0 : size;
  }

  void rotate() {
    std::fclose(file_);
    file_ = nullptr;
    std::error_code ec;
    for (int i = backup_count_ - 1; i >= 1; --i) {
      if (fs::exists(backup(i), ec)) fs::rename(backup(i), backup(i + 1), ec);
    }
    fs::rename(path_, backup(1), ec);
    open_or_throw();
  }

  std::mutex mutex_;
  const fs::path path_;
  const std::uint64_t max_bytes_;
  const int backup_count_;
  std::FILE* file_ = nullptr;
  std::uint64_t size_ = 0;
};

std::mutex& setup_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::shared_ptr<spdlog::logger> configure_logging(const fs::path& root, long long max_bytes,
                                                  int backup_count) {
  static std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("pelloravine");
  std::lock_guard<std::mutex> lock(setup_mutex());
  const fs::path folder = root / "logs";
  make_dirs(folder);
  logger->set_level(spdlog::level::info);
  if (logger->sinks().empty()) {
    logger->sinks().push_back(std::make_shared<RotatingLogFile>(
        folder / "pelloravine.log", static_cast<std::uint64_t>(std::max(max_bytes, 0LL)),
        backup_count));
  }
  // Modules that are handed no logger look it up by name or log through
  // spdlog's default; both must reach this file, not standard output.
  if (spdlog::get(logger->name()) != logger) {
    spdlog::drop(logger->name());
    spdlog::register_logger(logger);
  }
  if (spdlog::default_logger() != logger) spdlog::set_default_logger(logger);
  return logger;
}

}  // namespace qv::foundation
