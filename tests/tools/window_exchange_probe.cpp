// window-exchange-probe: the program's window and engines over an in-process
// fake exchange venue and fake AI provider, for a person to drive under a
// display, and for the window's idle CPU with an exchange engine on. The
// options are listed by --help (usage() below). The data root must be new or
// empty (a fresh temporary folder, kept, when not given). The window stays up
// until it is closed; with --idle-cpu the probe measures once smart trading is
// on and settled, prints and exits.
#include <sys/syscall.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "foundation/json.h"
#include "foundation/values.h"
#include "shell/app.h"
#include "shell/theme.h"
#include "support/exchange_window_fixture.h"

namespace {

namespace fs = std::filesystem;

struct ProbeOptions {
  fs::path root;
  std::string venue = "binance";
  std::string mode = "trader";
  bool smart = false;
  double next_analysis_seconds = 3600;
  std::optional<double> fill_after_seconds;
  std::optional<double> idle_cpu_seconds;
  double slow_answers_seconds = 0;
  std::optional<double> exit_after_seconds;
};

int usage(const std::string& why) {
  std::fprintf(stderr,
               "%s\n"
               "usage: window-exchange-probe [options]\n"
               "  --root DIR                 the program's data root: a new or empty folder (default: a fresh\n"
               "                             temporary folder, kept)\n"
               "  --venue binance|okx        the fake venue the exchange account is on (default binance)\n"
               "  --mode trader|martingale   trader mode (protected entries) or martingale mode (the AI\n"
               "                             pending ladder), both on the exchange (default trader)\n"
               "  --smart on|off             press \"开启智能交易\" 2 s after the window shows (default off)\n"
               "  --next-analysis-seconds N  how long the AI roles let an entry rest and when they review an\n"
               "                             open trade again, rounded up to whole minutes (default 3600)\n"
               "  --fill-after SECONDS       that long after the engine's orders are at the venue, the fake\n"
               "                             market moves onto them: the trader's entry fills, or in\n"
               "                             martingale mode the ladder's first level fills; the engine then\n"
               "                             protects the position\n"
               "  --slow-answers SECONDS     the fake venue holds every answer this long (no error), from the\n"
               "                             window's start on: the window and engines against a slow venue\n"
               "  --idle-cpu SECONDS         once settled, measure the process's and the window thread's\n"
               "                             CPU over this span, print it and exit\n"
               "  --exit-after SECONDS       that long after the window shows (with --smart on: after the\n"
               "                             switch is pressed), press \"完全退出\" as the close dialog does;\n"
               "                             print how long until the window closed and the program ended\n"
               "  --help                     this text\n",
               why.c_str());
  return 2;
}

std::optional<double> positive_number(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !std::isfinite(value) || value <= 0) return std::nullopt;
  return value;
}

// Nothing when the arguments are fine, else the reason.
std::optional<std::string> parse(int argc, char** argv, ProbeOptions& out) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--help" || name == "-h") return "";
    if (i + 1 >= argc) return "missing value after " + name;
    const std::string value = argv[++i];
    if (name == "--root") {
      out.root = value;
    } else if (name == "--venue") {
      if (value != "binance" && value != "okx") return "--venue is binance or okx";
      out.venue = value;
    } else if (name == "--mode") {
      if (value != "trader" && value != "martingale") return "--mode is trader or martingale";
      out.mode = value;
    } else if (name == "--smart") {
      if (value != "on" && value != "off") return "--smart is on or off";
      out.smart = value == "on";
    } else if (name == "--next-analysis-seconds") {
      const auto seconds = positive_number(value);
      if (!seconds) return "--next-analysis-seconds needs a positive number";
      out.next_analysis_seconds = *seconds;
    } else if (name == "--fill-after") {
      const auto seconds = positive_number(value);
      if (!seconds) return "--fill-after needs a positive number of seconds";
      out.fill_after_seconds = seconds;
    } else if (name == "--slow-answers") {
      const auto seconds = positive_number(value);
      if (!seconds) return "--slow-answers needs a positive number of seconds";
      out.slow_answers_seconds = *seconds;
    } else if (name == "--exit-after") {
      const auto seconds = positive_number(value);
      if (!seconds) return "--exit-after needs a positive number of seconds";
      out.exit_after_seconds = seconds;
    } else if (name == "--idle-cpu") {
      const auto seconds = positive_number(value);
      if (!seconds) return "--idle-cpu needs a positive number of seconds";
      out.idle_cpu_seconds = seconds;
    } else {
      return "unknown option " + name;
    }
  }
  return std::nullopt;
}

// User plus system CPU ticks of a /proc stat file (fields 14 and 15); the
// command name in field 2 may hold spaces, so counting starts after its ')'.
std::optional<long long> cpu_ticks(const fs::path& stat_file) {
  std::ifstream in(stat_file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  long long utime = 0, stime = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::atoll(field.c_str());
    if (index == 15) stime = std::atoll(field.c_str());
  }
  if (!fields) return std::nullopt;
  return utime + stime;
}

bool root_is_usable(const fs::path& root) {
  std::error_code error;
  if (!fs::exists(root, error)) return fs::create_directories(root, error);
  return fs::is_directory(root, error) && fs::is_empty(root, error);
}

class Probe {
 public:
  explicit Probe(ProbeOptions options)
      : options_(std::move(options)),
        setup_(options_.root,
               options_.venue == "okx" ? qv::testing::kWindowOkx : qv::testing::kWindowBinance),
        window_thread_(static_cast<long>(syscall(SYS_gettid))) {}

  // Sets the data root up as a user without MT5 who stored the venue account.
  bool prepare() {
    // The roles ask for their next review this far away, in whole minutes;
    // the engines' own caps on a resting entry's review still hold.
    const int review_minutes = std::max(1, static_cast<int>(std::ceil(options_.next_analysis_seconds / 60.0)));
    setup_.prepare(review_minutes);
    const std::string account = setup_.store_account();
    if (options_.mode == "martingale") {
      setup_.write_martingale_config(account);
      setup_.set_mode("martingale");
      if (!setup_.answer_ladder(4, review_minutes)) {
        std::fprintf(stderr, "the fake venue gave no market for the ladder\n");
        return false;
      }
    } else {
      setup_.write_config(account);
      setup_.set_mode("pure_ai");
    }
    // After the set-up's own reads: from here on the program meets the slow venue.
    if (options_.slow_answers_seconds > 0) {
      setup_.set_answer_delay(options_.slow_answers_seconds);
      std::printf("every venue answer held %g s\n", options_.slow_answers_seconds);
      std::fflush(stdout);
    }
    return true;
  }

  void start() {
    qv::shell::AppOptions options = setup_.app_options();
    options.maximize = true;
    window_ = std::make_unique<qv::shell::App>(std::move(options));
    window_->show();
    std::printf("window up: %s, %s mode, data root %s\n", options_.venue.c_str(), options_.mode.c_str(),
                options_.root.string().c_str());
    std::fflush(stdout);
    if (options_.exit_after_seconds) {
      const double after = *options_.exit_after_seconds + (options_.smart ? 2.0 : 0.0);
      QTimer::singleShot(static_cast<int>(after * 1000), window_.get(), [this] { press_exit(); });
    }
    if (options_.smart) {
      // After the first status pass, as a person would click.
      QTimer::singleShot(2000, window_.get(), [this] {
        window_->toggle_smart_trading();
        std::printf("smart trading switch pressed\n");
        std::fflush(stdout);
        watch_until_settled(true);
      });
    } else if (options_.idle_cpu_seconds) {
      QTimer::singleShot(2000, window_.get(), [this] { measure("smart trading off"); });
    } else {
      // A person switches smart trading on: the probe follows the engine and
      // moves the market when --fill-after asks for it.
      watch_until_settled(false);
    }
  }

  int finish() {
    if (window_) window_->exit_application();
    window_.reset();
    if (exit_pressed_) {
      std::printf("the program ended %.1f s after \"完全退出\"\n", since_exit_pressed());
      std::fflush(stdout);
    }
    return status_;
  }

 private:
  bool trader() const { return options_.mode == "trader"; }
  double since_exit_pressed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - *exit_pressed_).count();
  }
  // As the close dialog's "完全退出": the engines stop off the window's thread;
  // the run ends once the window has closed.
  void press_exit() {
    std::printf("\"完全退出\" pressed (engine mode %s)\n", engine_mode().c_str());
    std::fflush(stdout);
    exit_pressed_ = std::chrono::steady_clock::now();
    window_->exit_application();
    auto* timer = new QTimer(window_.get());
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, window_.get(), [this, timer] {
      if (!window_->exited()) return;
      timer->stop();
      std::printf("the engines stopped and the window closed %.1f s after \"完全退出\"\n", since_exit_pressed());
      std::fflush(stdout);
      QCoreApplication::exit(status_);
    });
    timer->start();
  }
  std::string engine_mode() { return qv::foundation::to_text(window_->router().state()["mode"]); }
  std::string venue_symbol() const { return trader() ? setup_.venue.symbol : setup_.venue.ladder_symbol; }
  // The engine has placed its entry (the trader; with a fill, protected the
  // position) or laid its ladder (martingale; with a fill, a position of the
  // first level and its take profit at the venue).
  bool settled(const std::string& mode) {
    if (trader()) return mode == (options_.fill_after_seconds ? "POSITION_OPEN" : "ENTRY_PENDING");
    if (mode != "AI_PENDING_ACTIVE") return false;
    if (!options_.fill_after_seconds) return true;
    if (!filled_) return false;
    // The filled level is a position, and its protection has joined the
    // levels still resting: a take profit and a stop of ours (on Binance the
    // ladder's stop, on OKX the one the venue attached to the level), one
    // order more than the ladder had levels.
    const auto book = finished_book();
    if (!book) return false;
    bool position = false;
    for (const auto& row : book->positions) {
      const auto amount = qv::foundation::read_finite(row.contains("positionAmt") ? row["positionAmt"] : row.value("pos", qv::Json()));
      position = position || (amount && *amount != 0);
    }
    if (!(position && book->own_orders.size() > setup_.ladder_levels.size())) return false;
    settled_book_ = book;
    return true;
  }
  // The probe's own reads of the venue run beside the window's thread: with
  // --slow-answers one takes seconds, and the window shows the program's pace.
  // Nothing until a read has finished; each call after that starts the next.
  std::optional<qv::testing::ExchangeWindowSetup::Book> finished_book() {
    std::optional<qv::testing::ExchangeWindowSetup::Book> book;
    if (book_read_.valid() && book_read_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      book = book_read_.get();
    }
    if (!book_read_.valid()) {
      book_read_ = std::async(std::launch::async, [this] { return setup_.read_venue(venue_symbol()); });
    }
    return book;
  }
  // The orders are at the venue: the trader's entry, or the ladder's levels.
  bool orders_placed(const std::string& mode) const {
    return mode == (trader() ? "ENTRY_PENDING" : "AI_PENDING_ACTIVE");
  }
  void fill_later() {
    if (!options_.fill_after_seconds || fill_scheduled_) return;
    fill_scheduled_ = true;
    QTimer::singleShot(static_cast<int>(*options_.fill_after_seconds * 1000), window_.get(), [this] {
      const std::string price = trader() ? std::string(setup_.venue.fill) : setup_.ladder_fill_price();
      setup_.set_price(venue_symbol(), price);
      filled_ = true;
      std::printf("the fake market of %s moved to %s: %s fills\n", venue_symbol().c_str(), price.c_str(),
                  trader() ? "the entry" : "the ladder's first level");
      std::fflush(stdout);
    });
  }

  // Reports each mode the engine passes through until it has placed its
  // orders, then leaves the window alone (or measures). Pressed by the probe,
  // the engine has 180 s for it (longer with slow answers); pressed by a
  // person, there is no limit.
  void watch_until_settled(bool pressed_here) {
    // A slow venue answers each of the engine's many reads late.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::seconds(180 + static_cast<int>(std::ceil(120 * options_.slow_answers_seconds)));
    auto* timer = new QTimer(window_.get());
    timer->setInterval(500);
    QObject::connect(timer, &QTimer::timeout, window_.get(), [this, timer, deadline, pressed_here] {
      const std::string mode = engine_mode();
      if (mode != last_mode_) {
        std::printf("engine mode: %s\n", mode.c_str());
        std::fflush(stdout);
        last_mode_ = mode;
      }
      if (settled_mode_.empty()) {
        if (orders_placed(mode)) fill_later();
        if (settled(mode)) {
          settled_mode_ = mode;
        }
      }
      if (!settled_mode_.empty()) {
        const auto book = settled_book_ ? settled_book_ : finished_book();
        if (!book) return;
        timer->stop();
        timer->deleteLater();
        std::printf("at the venue: %zu own order(s), %zu position(s)\n", book->own_orders.size(),
                    book->positions.size());
        std::fflush(stdout);
        if (options_.idle_cpu_seconds) measure("smart trading on (" + settled_mode_ + ")");
        return;
      }
      if (pressed_here && std::chrono::steady_clock::now() > deadline) {
        timer->stop();
        timer->deleteLater();
        std::fprintf(stderr, "the engine did not place its orders in time (mode %s, message %s)\n", mode.c_str(),
                     window_->var("message").c_str());
        if (options_.idle_cpu_seconds) stop(1);
      }
    });
    timer->start();
  }

  // Ends the run as the close dialog's exit does; a plain quit would ask the
  // window to close, which opens that dialog instead.
  void stop(int status) {
    status_ = status;
    window_->exit_application();
    QCoreApplication::exit(status);
  }

  // Lets the last writes and repaints settle, then counts the ticks of the
  // process and of the window's thread over the idle span.
  void measure(const std::string& what) {
    QTimer::singleShot(5000, window_.get(), [this, what] {
      const fs::path thread_stat = fs::path("/proc/self/task") / std::to_string(window_thread_) / "stat";
      const auto process0 = cpu_ticks("/proc/self/stat");
      const auto thread0 = cpu_ticks(thread_stat);
      const auto start = std::chrono::steady_clock::now();
      const int span_ms = static_cast<int>(*options_.idle_cpu_seconds * 1000);
      QTimer::singleShot(span_ms, window_.get(), [this, what, thread_stat, process0, thread0, start] {
        const auto process1 = cpu_ticks("/proc/self/stat");
        const auto thread1 = cpu_ticks(thread_stat);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        int status = 0;
        if (!process0 || !process1 || !thread0 || !thread1) {
          std::fprintf(stderr, "could not read /proc/self/stat or %s\n", thread_stat.c_str());
          status = 1;
        } else {
          const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
          auto percent = [&](long long ticks) { return ticks / hz / seconds * 100.0; };
          std::printf("%s %s, %s: idle CPU over %.0f s: process %.2f %% of one core, window thread %.2f %% "
                      "(the process figure includes the fake venue and AI servers)\n",
                      options_.venue.c_str(), trader() ? "exchange trader" : "exchange martingale", what.c_str(),
                      seconds, percent(*process1 - *process0), percent(*thread1 - *thread0));
          std::fflush(stdout);
        }
        stop(status);
      });
    });
  }

  ProbeOptions options_;
  qv::testing::ExchangeWindowSetup setup_;
  long window_thread_;
  std::unique_ptr<qv::shell::App> window_;
  std::string last_mode_;
  std::string settled_mode_;
  std::optional<qv::testing::ExchangeWindowSetup::Book> settled_book_;
  std::future<qv::testing::ExchangeWindowSetup::Book> book_read_;  // ends before setup_ goes
  bool fill_scheduled_ = false;
  bool filled_ = false;
  int status_ = 0;
  std::optional<std::chrono::steady_clock::time_point> exit_pressed_;
};

}  // namespace

int main(int argc, char** argv) {
  ProbeOptions options;
  if (const auto why = parse(argc, argv, options)) {
    if (why->empty()) {
      usage("window-exchange-probe: the window over a fake exchange venue");
      return 0;
    }
    return usage(*why);
  }
  if (options.root.empty()) {
    char folder[] = "/tmp/window-exchange-probe-XXXXXX";
    if (!mkdtemp(folder)) return usage("could not make a temporary data root");
    options.root = folder;
  }
  options.root = fs::absolute(options.root);
  if (!root_is_usable(options.root)) return usage("the data root must be a new or empty folder: " + options.root.string());
  // No MT5 terminal of this machine: its common files folder lives in the root.
  setenv("APPDATA", (options.root / "appdata").c_str(), 1);
  setenv("QUORVANTIS_DATA_ROOT", options.root.c_str(), 1);

  QApplication application(argc, argv);
  qv::shell::theme::apply(application);
  Probe probe(std::move(options));
  if (!probe.prepare()) return 1;
  probe.start();
  application.exec();
  return probe.finish();
}
