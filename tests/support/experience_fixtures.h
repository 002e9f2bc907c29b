#pragma once
// Scopes laid out as the engines leave them, for the experience package tests:
// runtime files, AI3 files, role logs, lifecycle records and analysis journals
// under a temporary data root. Records carry account identifiers and secrets so
// that the export's sanitising has something to remove.
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/experience_package.h"
#include "foundation/json.h"
#include "foundation/scope.h"

namespace qv::testing {

struct ExperienceScope {
  foundation::ScopePaths paths;
  foundation::ExperienceTarget target;
  std::string login;   // the MT5 login or the exchange account id
  std::string server;  // empty for an exchange account
};

// The target of a scope as discovery would find it.
foundation::ExperienceTarget target_of(const foundation::ScopePaths& paths);

// MT5 trader scope (pure_mt5): idle runtime.json, latest_ai3.json, topic memory,
// the lifecycle journal's active record and observations, a curve, role logs as
// .txt documents in ai1..ai4 and orders, daily reviews in ai3/daily, closed
// lifecycle records and an intraday focus day file.
ExperienceScope make_trader_scope(const std::filesystem::path& root,
                                  const std::string& login = "5012345",
                                  const std::string& server = "Demo-Server",
                                  const std::string& profile = "short",
                                  const std::string& symbol = "XAUUSD");

// Martingale scope (martingale_ea, martingale_ai or martingale_exchange): idle
// runtime_state.json, role records ai1/ai2/ai4 as <analysis id>.json, rolling
// reviews and end-of-day summaries under ai3, and a journal whose last line is torn.
ExperienceScope make_martingale_scope(const std::filesystem::path& root,
                                      const std::string& login = "5012345",
                                      const std::string& server = "Demo-Server",
                                      const std::string& mode = "martingale_ai",
                                      const std::string& symbol = "XAUUSD");

// Exchange trader scope: idle runtime.json, .txt role logs, ai3/daily reviews,
// latest_ai3.json and the topic memory.
ExperienceScope make_exchange_scope(const std::filesystem::path& root,
                                    const std::string& account_id = "okx-main-01",
                                    const std::string& profile = "short",
                                    const std::string& symbol = "BTC-USDT-SWAP");

// Hybrid scope: hybrid_runtime.json plus the two executors' idle runtime_state.json
// and runtime.json, role records <role>/<cycle_id>.json, a ladder audit file in
// lifecycle/, daily reviews and a journal.
ExperienceScope make_hybrid_scope(const std::filesystem::path& root,
                                  const std::string& login = "5012345",
                                  const std::string& server = "Demo-Server",
                                  const std::string& frequency = "medium",
                                  const std::string& symbol = "XAUUSD");

// Members of a ZIP archive, for building hostile packages from honest ones.
struct ZipMember {
  std::string name;
  std::string bytes;
  bool symlink = false;  // stored with the Unix symbolic-link mode
};
std::vector<ZipMember> read_zip(const std::filesystem::path& path);
void write_zip(const std::filesystem::path& path, const std::vector<ZipMember>& members);

// Writes JSON in the file form and gives the file a fixed modification time, so
// "newest first" is the same on every run.
void write_json_at(const std::filesystem::path& path, const Json& value, double mtime_epoch);
void write_text_at(const std::filesystem::path& path, const std::string& text, double mtime_epoch);

}  // namespace qv::testing
