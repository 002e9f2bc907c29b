#pragma once
// A trader engine on a temporary root with the fake MT5 service's mailbox, for
// the benchmarks that drive the engine through its public passes.
#include <filesystem>
#include <memory>
#include <utility>

#include "foundation/atomic_file.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/json.h"
#include "pure_ai/engine.h"
#include "support/recording_process_control.h"
#include "support/temp_dir.h"
#include "venues/mt5_bridge.h"

namespace qv::bench {

// 2026-03-10 (a Tuesday) 12:05:09 Beijing: inside the default trading hours.
inline constexpr double kTraderNoon = 1773115509.0;

struct TraderDesk {
  qv::testing::TempDir dir;
  std::filesystem::path root = dir / "root";
  std::filesystem::path mailbox = dir / "mailbox";
  foundation::ManualClock clock{kTraderNoon};
  foundation::Config settings;
  std::shared_ptr<venues::Mt5Bridge> bridge;

  TraderDesk() {
    std::filesystem::create_directories(root / "private");
    foundation::write_json_atomic(root / "data" / "active_mode.json", Json{{"active_mode", "pure_ai"}});
    settings.provider_config = root / "private" / "provider.json";
    settings.trading_symbol = "XAUUSD";
    bridge = std::make_shared<venues::Mt5Bridge>(mailbox, clock);
  }

  // A new engine on the desk's root, bridge and clock; its loop does not run.
  std::unique_ptr<pure_ai::PureAIEngine> new_engine() {
    pure_ai::EngineOptions options;
    options.config = std::make_shared<foundation::SharedConfig>(settings);
    options.bridge = bridge;
    options.process = std::make_shared<qv::testing::RecordingProcessControl>();
    options.clock = &clock;
    options.start_loop = false;
    return std::make_unique<pure_ai::PureAIEngine>(std::move(options));
  }
};

}  // namespace qv::bench
