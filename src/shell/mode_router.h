#pragma once
// ModeRouter: the one gate to the active mode engine. It remembers the active
// trading mode in data/active_mode.json (and is its only writer), picks the
// engine that serves the mode and the chosen venue, and translates the user's
// commands into that engine's vocabulary: martingale engines speak smart
// trading on/off, trader engines and the hybrid engine speak enable/disable.
//
// The router reaches each engine through the small interfaces below, which
// adapters over the real engines implement and tests replace with recording
// doubles. It has no lock of its own: commands come from the window's thread,
// refresh from its one refresh worker; the active mode is replaced whole.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/config.h"
#include "foundation/json.h"
#include "venues/bridge.h"

namespace qv::shell {

inline constexpr const char* kModeMartingale = "martingale";
inline constexpr const char* kModeTrader = "pure_ai";
inline constexpr const char* kModeHybrid = "hybrid";

struct OwnedCounts {
  long long positions = 0;
  long long orders = 0;
  friend bool operator==(const OwnedCounts&, const OwnedCounts&) = default;
};

// The shared MT5 bridge as the router reads it.
class AccountReader {
 public:
  virtual ~AccountReader() = default;
  virtual venues::AccountState read_fresh_state() = 0;
  virtual venues::AccountState read_state() = 0;
};

// The martingale Controller on MT5 and its exchange variant.
class MartingaleModeEngine {
 public:
  virtual ~MartingaleModeEngine() = default;
  virtual bool smart_enabled() const = 0;
  // Sets the flag alone: no operation runs, nothing is saved, no order is touched.
  virtual void force_smart_off() = 0;
  virtual Json enable_smart() = 0;
  virtual Json disable_smart() = 0;
  virtual Json open_mt5() = 0;
  virtual Json request_safe_exit(const std::string& reason, bool adaptive, bool immediate) = 0;
  virtual Json refresh() = 0;
  virtual Json state() const = 0;
  virtual void set_analysis_only(bool enabled) = 0;
  // "ai_pending" or "ea".
  virtual std::string execution_mode() const = 0;
  // The engine's saved state still holds ladder sides that have not ended.
  virtual bool has_live_ladder_sides() const = 0;
};

// The ladder's symbol at the venue: its position rows and our orders there.
struct ExchangeLadderRead {
  bool online = false;
  long long positions = 0;
  long long orders = 0;
};

class ExchangeMartingaleModeEngine : public MartingaleModeEngine {
 public:
  // A fresh read of its exchange bridge; an unreadable venue is an offline record.
  virtual ExchangeLadderRead fresh_exchange_read() = 0;
  // The account in the engine's state is read from the venue again (a step
  // that closed or cancelled saw the book from before it); nothing when the
  // venue cannot be read.
  virtual void refresh_account() {}
};

// The trader engines on MT5 and on an exchange.
class TraderModeEngine {
 public:
  virtual ~TraderModeEngine() = default;
  virtual bool enabled() const = 0;
  virtual void force_off() = 0;
  virtual Json enable() = 0;
  virtual Json disable() = 0;
  virtual Json safe_close(bool disable_engine, const std::optional<std::string>& close_reason,
                          const std::string& strategy_origin) = 0;
  virtual Json status() = 0;
  virtual void set_analysis_only(bool enabled) = 0;
};

class Mt5TraderModeEngine : public TraderModeEngine {
 public:
  // Starts the configured terminal program; throws when the file is missing.
  virtual void open_mt5_program() = 0;
};

class ExchangeTraderModeEngine : public TraderModeEngine {
 public:
  virtual bool has_client() const = 0;
  virtual Json connect() = 0;
  // Entries of positions(symbol) and orders(symbol); throws when the venue cannot be read.
  virtual OwnedCounts symbol_activity() = 0;
  // An account and a symbol are chosen but the venue could not be reached to
  // bind them: whether a trade of ours is open there is not known.
  virtual bool venue_unverified() const { return false; }
};

class HybridModeEngine {
 public:
  virtual ~HybridModeEngine() = default;
  virtual bool enabled() const = 0;
  virtual Json enable() = 0;
  virtual Json disable() = 0;
  virtual Json refresh() = 0;
  virtual Json state() const = 0;
  virtual void set_analysis_only(bool enabled) = 0;
  virtual bool execution_available() const = 0;
  virtual MartingaleModeEngine& martingale_executor() = 0;
  virtual Mt5TraderModeEngine& trader_executor() = 0;
};

struct RouterEngines {
  AccountReader* bridge = nullptr;
  MartingaleModeEngine* martingale = nullptr;
  Mt5TraderModeEngine* pure_ai = nullptr;
  ExchangeTraderModeEngine* exchange = nullptr;
  ExchangeMartingaleModeEngine* martingale_exchange = nullptr;
  HybridModeEngine* hybrid = nullptr;
};

enum class ActiveEngine { martingale, martingale_exchange, pure_ai, exchange, hybrid };

// The settings' terminal program is a file and its data folder has MQL5 and config.
bool mt5_configuration_available(const foundation::Config& config);
// The trader venue the settings dialog shows first.
std::string settings_venue_for(const foundation::Config& config);

// Owned activity of one MT5 read: offline counts nothing; the trader view, the
// ladder view, or the whole account (EA mode owns the terminal).
OwnedCounts owned_mt5_activity(const venues::AccountState& account, bool pure_ai,
                               bool martingale_ai_pending);

class ModeRouter {
 public:
  // Reads data/active_mode.json (writing it with "pure_ai" when it is missing or
  // unreadable) and switches off the engines of the two inactive modes.
  ModeRouter(std::filesystem::path root, std::shared_ptr<foundation::SharedConfig> config,
             RouterEngines engines);

  std::string active_mode() const;
  ActiveEngine controller() const;  // read from the settings at every call
  Json state() const;
  bool mt5_available() const;

  // What the active mode owns by a fresh read; (1, 1) when it cannot be known.
  OwnedCounts active_owned_activity();

  // Throws the Chinese refusal; on success the file is written before the mode changes.
  void switch_mode(const std::string& mode);
  Json enable_smart();
  Json disable_smart();
  Json open_mt5();
  Json request_safe_exit(const std::string& reason, bool adaptive = false, bool immediate = false);
  Json refresh();
  void set_analysis_only(bool enabled);

  const std::filesystem::path& path() const { return path_; }

 private:
  venues::AccountState fresh_state();
  void write_mode(const std::string& mode);
  std::shared_ptr<const foundation::Config> settings() const { return config_->snapshot(); }
  bool martingale_on_exchange() const;
  bool trader_on_exchange() const;

  std::filesystem::path root_;
  std::filesystem::path path_;
  std::shared_ptr<foundation::SharedConfig> config_;
  RouterEngines engines_;
  mutable std::mutex mode_mutex_;  // guards the text only; readers copy it
  std::string active_mode_ = kModeTrader;
};

}  // namespace qv::shell
