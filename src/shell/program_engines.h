#pragma once
// The one engine set the program builds: the MT5 martingale controller and the
// MT5 trader engine on the one bridge, the exchange trader engine on the main
// settings and the exchange martingale controller on its own copy (both over
// the context's account store), and hybrid mode with its two executors on
// their own settings copies. Each engine sits behind its adapter; the window
// reaches them only through the router's interfaces and EngineSet.
#include <filesystem>
#include <memory>

#include "shell/app_engines.h"

namespace qv::foundation {
class SecretProtector;
}
namespace qv::venues {
class ExchangeAccountStore;
}

namespace qv::shell {

// The exchange-account store of the data root, sealed by `protector` (the
// user's own secret store when null).
std::shared_ptr<venues::ExchangeAccountStore> make_account_store(const std::filesystem::path& root,
                                                                 const foundation::SecretProtector* protector);

// Builds the engines in the program's order: MT5 martingale, MT5 trader,
// exchange trader, exchange martingale, the hybrid executors, hybrid.
std::unique_ptr<EngineSet> make_program_engines(const EngineContext& context);

}  // namespace qv::shell
