#pragma once
// An exchange engine on a temporary root, bound to a stored Binance account on
// the fake Binance venue, for the benchmarks that drive the engine through its
// public passes.
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <spdlog/logger.h>

#include "exchange/exchange_engine.h"
#include "foundation/atomic_file.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/json.h"
#include "foundation/secret_store.h"
#include "support/fake_binance.h"
#include "support/httplib_client.h"
#include "support/temp_dir.h"
#include "venues/exchange_accounts.h"

namespace qv::bench {

// 2026-03-10 (a Tuesday) 12:05:09 Beijing.
inline constexpr double kExchangeNoon = 1773115509.0;
inline constexpr const char* kExchangeKey = "bench-key-1";
inline constexpr const char* kExchangeSecret = "BENCHSECRET42";
inline constexpr const char* kExchangeSymbol = "ETHUSDT";

struct ExchangeDesk {
  qv::testing::TempDir dir;
  std::filesystem::path root = dir / "root";
  foundation::ManualClock clock{kExchangeNoon};
  qv::testing::FakeBinance venue{kExchangeKey, kExchangeSecret, clock};
  foundation::SecretProtector protector{dir / "key", {"machine", "user", "/home/user", "host"}};
  std::shared_ptr<venues::ExchangeAccountStore> accounts;
  std::shared_ptr<foundation::HttpClient> http = qv::testing::make_test_http_client();
  // No sinks: the passes log nothing anywhere.
  std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("exchange-bench");
  foundation::Config settings;

  ExchangeDesk() {
    std::filesystem::create_directories(root / "private");
    foundation::write_json_atomic(root / "data" / "active_mode.json", Json{{"active_mode", "pure_ai"}});
    accounts = std::make_shared<venues::ExchangeAccountStore>(
        root, [](const std::string& s) { return "sealed:" + s; },
        [](const std::string& s) { return s.substr(7); });
    const std::string account_id = accounts->save(
        "binance", "main", Json{{"api_key", kExchangeKey}, {"api_secret", kExchangeSecret}});
    settings.provider_config = root / "private" / "provider.json";
    settings.pure_ai_venue = "exchange";
    settings.pure_ai_exchange_account_id = account_id;
    settings.pure_ai_exchange_symbol = kExchangeSymbol;
    settings.time_constraints_enabled = false;
  }

  // A new engine on the desk's root, venue and clock; its loop does not run.
  std::unique_ptr<exchange::ExchangeEngine> new_engine() {
    exchange::ExchangeEngineOptions o;
    o.root = root;
    o.config = std::make_shared<foundation::SharedConfig>(settings);
    o.accounts = accounts;
    o.clock = &clock;
    o.venue_http = http;
    o.venue_base_urls = venue.base_urls();
    o.protector = &protector;
    o.provider_env.clock = &clock;
    o.calendar_base_url = "http://127.0.0.1:1";
    o.start_loop = false;
    o.logger = logger;
    return std::make_unique<exchange::ExchangeEngine>(std::move(o));
  }
};

}  // namespace qv::bench
