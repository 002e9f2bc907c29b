// kill-child: one engine of the program on a data root that the kill harness
// prepared, built through the program's own engine set and mode router as the
// window builds them, switched on and driven until the harness kills it.
//   kill-child --root DIR --engine exchange-trader|exchange-ladder|mt5-trader|mt5-ladder
//              [--venue-url URL]... [--time-scale X] [--refresh-seconds S]
// The window's status pass is the refresh loop here: one router refresh every
// S seconds (the ladder's ticks; the traders run their own loops). Each
// change of the engine's mode is printed, so the harness log shows where the
// engine stood when it was killed. It never ends by itself.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/json.h"
#include "foundation/logging_setup.h"
#include "foundation/secret_store.h"
#include "foundation/values.h"
#include "shell/app_engines.h"
#include "shell/exchange_adapters.h"
#include "shell/mode_router.h"
#include "shell/program_engines.h"
#include "support/httplib_client.h"
#include "venues/mt5_bridge.h"

namespace {

namespace fs = std::filesystem;
using qv::Json;

struct ChildOptions {
  fs::path root;
  std::string engine;
  std::vector<std::string> venue_urls;
  double time_scale = 0.05;
  double refresh_seconds = 1.0;
};

int usage(const std::string& why) {
  std::fprintf(stderr,
               "%s\nusage: kill-child --root DIR --engine exchange-trader|exchange-ladder|mt5-trader|mt5-ladder\n"
               "                  [--venue-url URL]... [--time-scale X] [--refresh-seconds S]\n",
               why.c_str());
  return 2;
}

bool parse(int argc, char** argv, ChildOptions& out, std::string& why) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) {
      why = "missing value after " + name;
      return false;
    }
    const std::string value = argv[++i];
    if (name == "--root") {
      out.root = value;
    } else if (name == "--engine") {
      out.engine = value;
    } else if (name == "--venue-url") {
      out.venue_urls.push_back(value);
    } else if (name == "--time-scale") {
      out.time_scale = std::atof(value.c_str());
    } else if (name == "--refresh-seconds") {
      out.refresh_seconds = std::atof(value.c_str());
    } else {
      why = "unknown option " + name;
      return false;
    }
  }
  if (out.root.empty()) why = "--root is required";
  if (out.engine != "exchange-trader" && out.engine != "exchange-ladder" && out.engine != "mt5-trader" &&
      out.engine != "mt5-ladder")
    why = "unknown --engine " + out.engine;
  if (out.time_scale <= 0 || out.refresh_seconds <= 0) why = "--time-scale and --refresh-seconds are positive";
  return why.empty();
}

class MailboxReader : public qv::shell::AccountReader {
 public:
  explicit MailboxReader(qv::venues::Mt5Bridge& bridge) : bridge_(bridge) {}
  qv::venues::AccountState read_fresh_state() override { return bridge_.read_fresh_state(); }
  qv::venues::AccountState read_state() override { return bridge_.read_state(); }

 private:
  qv::venues::Mt5Bridge& bridge_;
};

// The engine's mode as the window shows it: the trader's "mode", the ladder's
// "mode" or its smart flag.
std::string mode_of(const Json& state) {
  if (!state.is_object()) return "?";
  for (const char* key : {"mode", "status", "state"}) {
    if (state.contains(key) && state[key].is_string()) return state[key].get<std::string>();
  }
  return "-";
}

// A restarted engine may already be on from its saved state.
bool smart_on(const std::string& engine, const qv::shell::RouterEngines& wired) {
  if (engine == "exchange-trader") return wired.exchange->enabled();
  if (engine == "exchange-ladder") return wired.martingale_exchange->smart_enabled();
  if (engine == "mt5-trader") return wired.pure_ai->enabled();
  return wired.martingale->smart_enabled();
}

void say(const std::string& text) {
  std::printf("kill-child: %s\n", text.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  ChildOptions options;
  std::string why;
  if (!parse(argc, argv, options, why)) return usage(why);
  options.root = fs::absolute(options.root);
  // The MT5 mailbox and the settings' files live in the data root.
  setenv("APPDATA", (options.root / "appdata").c_str(), 1);
  setenv("QUORVANTIS_DATA_ROOT", options.root.c_str(), 1);

  // The harness sealed the settings as the window tests' user does.
  const qv::foundation::SecretProtector protector(options.root / "keys",
                                                  qv::foundation::MachineIdentity{"id", "user", "/home/u", "host"});
  const qv::foundation::Config loaded = qv::foundation::Config::load(options.root);
  auto config = std::make_shared<qv::foundation::SharedConfig>(loaded);
  auto logger = qv::foundation::configure_logging(options.root, loaded.log_max_bytes,
                                                  static_cast<int>(loaded.log_backup_count));
  auto& clock = qv::foundation::system_clock();
  auto bridge = std::make_shared<qv::venues::Mt5Bridge>(clock);
  MailboxReader reader(*bridge);

  // As the window builds its engines: one account store, the venue client
  // and hosts of the fakes, a short loop scale for the exchange trader.
  qv::shell::EngineContext context{options.root, config, logger, &reader, bridge, &clock, nullptr};
  context.accounts = qv::shell::make_account_store(options.root, &protector);
  context.protector = &protector;
  context.venue_http = qv::testing::make_test_http_client();
  context.venue_base_urls = options.venue_urls;
  context.calendar_base_url = "http://127.0.0.1:1";
  context.exchange_time_scale = options.time_scale;
  auto engines = qv::shell::make_program_engines(context);
  const qv::shell::RouterEngines wired = engines->wiring(&reader);
  qv::shell::ModeRouter router(options.root, config, wired);
  say("engines built, mode " + router.active_mode());

  // Smart trading on, as the user's switch does; a refusal is retried, since
  // a venue or bridge that is still coming up refuses at first.
  bool on = smart_on(options.engine, wired);
  std::string last_mode;
  for (long long pass = 0;; ++pass) {
    try {
      if (!on) {
        router.enable_smart();
        on = true;
        say("smart trading on");
      }
      const std::string mode = mode_of(router.refresh());
      if (mode != last_mode) {
        say("engine mode " + mode);
        last_mode = mode;
      }
    } catch (const std::exception& error) {
      say(std::string(on ? "refresh failed: " : "switch-on refused: ") + error.what());
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(options.refresh_seconds));
  }
}
