#include "shell/app_engines.h"

#include <atomic>

#include "foundation/errors.h"

namespace qv::shell {

namespace {

constexpr const char* kMissingMartingale = "此版本未包含马丁引擎，马丁模式暂不可用";
constexpr const char* kMissingExchangeMartingale = "此版本未包含交易所马丁引擎，暂不可用";
constexpr const char* kMissingTrader = "此版本未包含交易员引擎（MT5），交易员模式暂不可用";
constexpr const char* kMissingExchangeTrader = "此版本未包含交易所交易员引擎，暂不可用";
constexpr const char* kMissingHybrid = "此版本未包含混合模式引擎，混合模式暂不可用";

[[noreturn]] void refuse(const char* text) { throw foundation::Error(text); }

// An engine that is not in this build: its state says so, and every command
// that would trade is refused.
template <class Base>
class MissingMartingale : public Base {
 public:
  explicit MissingMartingale(const char* text) : text_(text) {}
  bool smart_enabled() const override { return false; }
  void force_smart_off() override {}
  Json enable_smart() override { refuse(text_); }
  Json disable_smart() override { return state(); }
  Json open_mt5() override { refuse(text_); }
  Json request_safe_exit(const std::string&, bool, bool) override { refuse(text_); }
  Json refresh() override { return state(); }
  Json state() const override {
    return Json{{"smart_enabled", false}, {"mode", "IDLE"}, {"message", text_}, {"mt5_open", false},
                {"account", nullptr}, {"analysis_busy", false}, {"next_analysis_at", 0}};
  }
  void set_analysis_only(bool) override {}
  std::string execution_mode() const override { return "ai_pending"; }
  bool has_live_ladder_sides() const override { return false; }

 protected:
  const char* text_;
};

class MissingExchangeMartingale : public MissingMartingale<ExchangeMartingaleModeEngine> {
 public:
  MissingExchangeMartingale() : MissingMartingale(kMissingExchangeMartingale) {}
  ExchangeLadderRead fresh_exchange_read() override { return {}; }
};

template <class Base>
class MissingTrader : public Base {
 public:
  explicit MissingTrader(const char* text) : text_(text) {}
  bool enabled() const override { return false; }
  void force_off() override {}
  Json enable() override { refuse(text_); }
  Json disable() override { return status(); }
  Json safe_close(bool, const std::optional<std::string>&, const std::string&) override { refuse(text_); }
  Json status() override {
    return Json{{"enabled", false}, {"mode", "IDLE"}, {"message", text_}, {"next_analysis_at", 0},
                {"last_plan", Json::object()}};
  }
  void set_analysis_only(bool) override {}

 protected:
  const char* text_;
};

class MissingMt5Trader : public MissingTrader<Mt5TraderModeEngine> {
 public:
  MissingMt5Trader() : MissingTrader(kMissingTrader) {}
  void open_mt5_program() override { refuse(text_); }
};

class MissingExchangeTrader : public MissingTrader<ExchangeTraderModeEngine> {
 public:
  MissingExchangeTrader() : MissingTrader(kMissingExchangeTrader) {}
  bool has_client() const override { return false; }
  Json connect() override { refuse(text_); }
  OwnedCounts symbol_activity() override { return {}; }
};

class MissingHybrid : public HybridModeEngine {
 public:
  bool enabled() const override { return false; }
  Json enable() override { refuse(kMissingHybrid); }
  Json disable() override { return state(); }
  Json refresh() override { return state(); }
  Json state() const override {
    return Json{{"enabled", false}, {"mode", "IDLE"}, {"message", kMissingHybrid}, {"next_analysis_at", 0},
                {"last_result", Json::object()}};
  }
  void set_analysis_only(bool) override {}
  bool execution_available() const override { return false; }
  MartingaleModeEngine& martingale_executor() override { return martingale_; }
  Mt5TraderModeEngine& trader_executor() override { return trader_; }

 private:
  MissingMartingale<MartingaleModeEngine> martingale_{kMissingHybrid};
  MissingMt5Trader trader_;
};

class UnavailableEngines : public EngineSet {
 public:
  explicit UnavailableEngines(std::filesystem::path root) : root_(std::move(root)) {}
  RouterEngines wiring(AccountReader* bridge) override {
    return {bridge, &martingale_, &trader_, &exchange_, &exchange_martingale_, &hybrid_};
  }
  DailyReviewer* daily_reviewer(bool) override { return nullptr; }
  std::filesystem::path trader_daily_dir(bool) override { return root_ / "log_pure_ai" / "ai3" / "daily"; }
  void clear_trader_display() override { refuse(kMissingTrader); }
  void stop_all() override {}
  void sync_hybrid_executor_configs(const foundation::Config&) override {}

 private:
  std::filesystem::path root_;
  MissingMartingale<MartingaleModeEngine> martingale_{kMissingMartingale};
  MissingMt5Trader trader_;
  MissingExchangeTrader exchange_;
  MissingExchangeMartingale exchange_martingale_;
  MissingHybrid hybrid_;
};

}  // namespace

std::unique_ptr<EngineSet> make_unavailable_engines(const EngineContext& context) {
  return std::make_unique<UnavailableEngines>(context.root);
}

foundation::Config hybrid_martingale_settings(const foundation::Config& main) {
  foundation::Config copy = main;
  copy.analysis_only = false;
  copy.martingale_execution_mode = "ai_pending";
  copy.martingale_venue = "mt5";
  return copy;
}

foundation::Config hybrid_trader_settings(const foundation::Config& main) {
  foundation::Config copy = main;
  copy.analysis_only = false;
  copy.pure_ai_venue = "mt5";
  return copy;
}

}  // namespace qv::shell
