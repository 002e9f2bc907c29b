#pragma once
// Recording engine doubles for the main window's tests. Unlike the router's
// doubles they are safe across threads (the window runs controls and the
// background step on workers), each carries a state snapshot the test sets,
// and a refresh can be held until the test lets it go.
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "shell/app_engines.h"
#include "shell/mode_router.h"

namespace qv::testing {

class GuiJournal {
 public:
  void add(const std::string& entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  int count(const std::string& entry) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& e : entries_) n += e == entry;
    return n;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Shared parts: the state, a failure text, and a gate that holds refresh.
class GuiEngineCore {
 public:
  GuiEngineCore(GuiJournal& journal, std::string name) : journal_(journal), name_(std::move(name)) {}
  void set_state(const Json& state) {
    std::lock_guard lock(mutex_);
    state_ = state;
  }
  void set_on(bool on) {
    std::lock_guard lock(mutex_);
    on_ = on;
  }
  bool on() const {
    std::lock_guard lock(mutex_);
    return on_;
  }
  void fail_with(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    fail_ = std::move(text);
  }
  void fail_refresh_with(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    fail_refresh_ = std::move(text);
  }
  void hold_refresh(bool hold) {
    {
      std::lock_guard lock(mutex_);
      hold_ = hold;
    }
    released_.notify_all();
  }
  // Controls wait until released, so a test sees one still running.
  void hold_controls(bool hold) {
    {
      std::lock_guard lock(mutex_);
      hold_controls_ = hold;
    }
    released_.notify_all();
  }
  int refreshes() const {
    std::lock_guard lock(mutex_);
    return refreshes_;
  }

 protected:
  Json snapshot(const char* flag) const {
    std::lock_guard lock(mutex_);
    Json out = state_.is_object() ? state_ : Json::object();
    out[flag] = on_;
    return out;
  }
  void call(const std::string& what) {
    journal_.add(name_ + "." + what);
    std::unique_lock lock(mutex_);
    released_.wait(lock, [this] { return !hold_controls_; });
    if (fail_) throw foundation::Error(*fail_);
  }
  void do_refresh() {
    journal_.add(name_ + ".refresh");
    std::unique_lock lock(mutex_);
    ++refreshes_;
    released_.wait(lock, [this] { return !hold_; });
    if (fail_refresh_) throw foundation::Error(*fail_refresh_);
  }
  GuiJournal& journal_;
  std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  Json state_ = Json::object();
  bool on_ = false;
  bool hold_ = false;
  bool hold_controls_ = false;
  int refreshes_ = 0;
  std::optional<std::string> fail_, fail_refresh_;
};

template <class Base>
class GuiMartingaleT : public Base, public GuiEngineCore {
 public:
  using GuiEngineCore::GuiEngineCore;
  bool smart_enabled() const override { return on(); }
  void force_smart_off() override { set_on(false); }
  Json enable_smart() override {
    call("enable_smart");
    set_on(true);
    return Json::object();
  }
  Json disable_smart() override {
    call("disable_smart");
    set_on(false);
    return Json::object();
  }
  Json open_mt5() override {
    call("open_mt5");
    return Json::object();
  }
  Json request_safe_exit(const std::string& reason, bool, bool) override {
    call("request_safe_exit(" + reason + ")");
    return Json::object();
  }
  Json refresh() override {
    do_refresh();
    return state();
  }
  Json state() const override { return snapshot("smart_enabled"); }
  void set_analysis_only(bool enabled) override { call(std::string("set_analysis_only(") + (enabled ? "1" : "0") + ")"); }
  std::string execution_mode() const override { return "ai_pending"; }
  bool has_live_ladder_sides() const override { return false; }
};
using GuiMartingale = GuiMartingaleT<shell::MartingaleModeEngine>;

class GuiExchangeMartingale : public GuiMartingaleT<shell::ExchangeMartingaleModeEngine> {
 public:
  using GuiMartingaleT::GuiMartingaleT;
  shell::ExchangeLadderRead fresh_exchange_read() override { return {}; }
};

template <class Base>
class GuiTraderT : public Base, public GuiEngineCore {
 public:
  using GuiEngineCore::GuiEngineCore;
  bool enabled() const override { return on(); }
  void force_off() override { set_on(false); }
  Json enable() override {
    call("enable");
    set_on(true);
    return Json::object();
  }
  Json disable() override {
    call("disable");
    set_on(false);
    return Json::object();
  }
  Json safe_close(bool, const std::optional<std::string>&, const std::string& origin) override {
    call("safe_close(" + origin + ")");
    return Json::object();
  }
  Json status() override {
    do_refresh();
    return snapshot("enabled");
  }
  void set_analysis_only(bool enabled) override { call(std::string("set_analysis_only(") + (enabled ? "1" : "0") + ")"); }
  Json current() const { return snapshot("enabled"); }
};

class GuiMt5Trader : public GuiTraderT<shell::Mt5TraderModeEngine> {
 public:
  using GuiTraderT::GuiTraderT;
  void open_mt5_program() override { call("open_mt5_program"); }
};

class GuiExchangeTrader : public GuiTraderT<shell::ExchangeTraderModeEngine> {
 public:
  using GuiTraderT::GuiTraderT;
  bool has_client() const override { return false; }
  Json connect() override {
    call("connect");
    return Json::object();
  }
  shell::OwnedCounts symbol_activity() override { return {}; }
};

class GuiHybrid : public shell::HybridModeEngine, public GuiEngineCore {
 public:
  explicit GuiHybrid(GuiJournal& journal)
      : GuiEngineCore(journal, "hybrid"), martingale(journal, "hybrid_martingale"), trader(journal, "hybrid_trader") {}
  bool enabled() const override { return on(); }
  Json enable() override {
    call("enable");
    set_on(true);
    return Json::object();
  }
  Json disable() override {
    call("disable");
    set_on(false);
    return Json::object();
  }
  Json refresh() override {
    do_refresh();
    return state();
  }
  Json state() const override { return snapshot("enabled"); }
  void set_analysis_only(bool enabled) override { call(std::string("set_analysis_only(") + (enabled ? "1" : "0") + ")"); }
  bool execution_available() const override { return true; }
  shell::MartingaleModeEngine& martingale_executor() override { return martingale; }
  shell::Mt5TraderModeEngine& trader_executor() override { return trader; }
  GuiMartingale martingale;
  GuiMt5Trader trader;
};

class GuiReviewer : public shell::DailyReviewer {
 public:
  GuiReviewer(GuiJournal& journal, std::filesystem::path dir) : journal_(journal), dir_(std::move(dir)) {}
  std::filesystem::path daily_dir() const override { return dir_; }
  std::optional<std::filesystem::path> run(const std::string& day, const Json& summary,
                                           const std::function<bool()>& request_allowed) override {
    journal_.add("reviewer.run(" + day + ")");
    std::lock_guard lock(mutex_);
    last_summary = summary;
    if (existing) return *existing;
    if (!request_allowed()) return std::nullopt;
    journal_.add("reviewer.request(" + day + ")");
    if (fail) throw foundation::Error(*fail);
    return written;
  }
  std::optional<bool> in_trading_session() override { return session; }
  std::optional<bool> claim_filter_review() override {
    journal_.add("reviewer.claim");
    return claim;
  }
  std::mutex mutex_;
  Json last_summary;
  std::optional<std::filesystem::path> existing, written;
  std::optional<std::string> fail;
  std::optional<bool> session = true, claim = true;

 private:
  GuiJournal& journal_;
  std::filesystem::path dir_;
};

// The engine set a window test hands to App through its factory. The test
// keeps the pointer; App owns it.
class GuiEngineSet : public shell::EngineSet {
 public:
  explicit GuiEngineSet(std::filesystem::path root) : reviewer(journal, root / "reviews") {}
  shell::RouterEngines wiring(shell::AccountReader* bridge) override {
    return {bridge, &martingale, &pure_ai, &exchange, &martingale_exchange, &hybrid};
  }
  shell::DailyReviewer* daily_reviewer(bool exchange_engine) override {
    return exchange_engine ? nullptr : &reviewer;
  }
  std::filesystem::path trader_daily_dir(bool exchange_engine) override {
    return exchange_engine ? "/nonexistent" : "/nonexistent";
  }
  void clear_trader_display() override {
    journal.add("pure_ai.clear_display_history");
    if (clear_refusal) throw foundation::Error(*clear_refusal);
  }
  void stop_all() override {
    for (const char* name : {"pure_ai.stop", "exchange.stop", "martingale_exchange.stop", "hybrid.stop"}) journal.add(name);
  }
  void sync_hybrid_executor_configs(const foundation::Config& main) override {
    martingale_copy = shell::hybrid_martingale_settings(main);
    trader_copy = shell::hybrid_trader_settings(main);
    journal.add("sync_hybrid");
  }
  void switch_timeframe_profile(const std::string& venue, const std::string& profile) override {
    journal.add("switch_profile(" + venue + "," + profile + ")");
    if (profile_refusal) throw std::runtime_error(*profile_refusal);
  }
  void activate_mt5_scope(const venues::AccountState& account) override {
    journal.add("activate_mt5_scope(" + account.login + ")");
  }
  // Runs on the window's settings worker; a test reads what it kept once the
  // window's workers are done.
  std::vector<std::string> apply_settings(const foundation::Config& saved,
                                          const operator_ui::SettingsChanges& changes) override {
    applied = saved;
    applied_changes = changes;
    journal.add("apply_settings");
    return apply_lines;
  }
  std::string exchange_rebind_refusal(bool ladder, const std::string& account_id, const std::string& symbol) override {
    journal.add(std::string("rebind_refusal(") + (ladder ? "ladder," : "trader,") + account_id + "," + symbol + ")");
    return ladder ? ladder_rebind_refusal : trader_rebind_refusal;
  }
  std::vector<operator_ui::AccountBinding> exchange_bindings() override { return bindings; }

  GuiJournal journal;
  GuiMartingale martingale{journal, "martingale"};
  GuiMt5Trader pure_ai{journal, "pure_ai"};
  GuiExchangeTrader exchange{journal, "exchange"};
  GuiExchangeMartingale martingale_exchange{journal, "martingale_exchange"};
  GuiHybrid hybrid{journal};
  GuiReviewer reviewer;
  std::optional<std::string> clear_refusal, profile_refusal;
  foundation::Config martingale_copy, trader_copy;
  std::optional<foundation::Config> applied;
  operator_ui::SettingsChanges applied_changes;
  std::vector<std::string> apply_lines;
  std::string trader_rebind_refusal, ladder_rebind_refusal;
  std::vector<operator_ui::AccountBinding> bindings;
};

// Idle engines that say in their state that the engine is not part of the
// build and refuse to switch on. They place no order and read nothing: the
// window over them shows what a set without an engine looks like.
namespace unavailable {

constexpr const char* kMissingMartingale = "此版本未包含马丁引擎，马丁模式暂不可用";
constexpr const char* kMissingExchangeMartingale = "此版本未包含交易所马丁引擎，暂不可用";
constexpr const char* kMissingTrader = "此版本未包含交易员引擎（MT5），交易员模式暂不可用";
constexpr const char* kMissingExchangeTrader = "此版本未包含交易所交易员引擎，暂不可用";
constexpr const char* kMissingHybrid = "此版本未包含混合模式引擎，混合模式暂不可用";

[[noreturn]] inline void refuse(const char* text) { throw foundation::Error(text); }

template <class Base>
class Martingale : public Base {
 public:
  explicit Martingale(const char* text) : text_(text) {}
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

class ExchangeMartingale : public Martingale<shell::ExchangeMartingaleModeEngine> {
 public:
  ExchangeMartingale() : Martingale(kMissingExchangeMartingale) {}
  shell::ExchangeLadderRead fresh_exchange_read() override { return {}; }
};

template <class Base>
class Trader : public Base {
 public:
  explicit Trader(const char* text) : text_(text) {}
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

class Mt5Trader : public Trader<shell::Mt5TraderModeEngine> {
 public:
  Mt5Trader() : Trader(kMissingTrader) {}
  void open_mt5_program() override { refuse(text_); }
};

class ExchangeTrader : public Trader<shell::ExchangeTraderModeEngine> {
 public:
  ExchangeTrader() : Trader(kMissingExchangeTrader) {}
  bool has_client() const override { return false; }
  Json connect() override { refuse(text_); }
  shell::OwnedCounts symbol_activity() override { return {}; }
};

class Hybrid : public shell::HybridModeEngine {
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
  shell::MartingaleModeEngine& martingale_executor() override { return martingale_; }
  shell::Mt5TraderModeEngine& trader_executor() override { return trader_; }

 private:
  Martingale<shell::MartingaleModeEngine> martingale_{kMissingHybrid};
  Mt5Trader trader_;
};

class Engines : public shell::EngineSet {
 public:
  explicit Engines(std::filesystem::path root) : root_(std::move(root)) {}
  shell::RouterEngines wiring(shell::AccountReader* bridge) override {
    return {bridge, &martingale_, &trader_, &exchange_, &exchange_martingale_, &hybrid_};
  }
  shell::DailyReviewer* daily_reviewer(bool) override { return nullptr; }
  std::filesystem::path trader_daily_dir(bool) override { return root_ / "log_pure_ai" / "ai3" / "daily"; }
  void clear_trader_display() override { refuse(kMissingTrader); }
  void stop_all() override {}
  void sync_hybrid_executor_configs(const foundation::Config&) override {}

 private:
  std::filesystem::path root_;
  Martingale<shell::MartingaleModeEngine> martingale_{kMissingMartingale};
  Mt5Trader trader_;
  ExchangeTrader exchange_;
  ExchangeMartingale exchange_martingale_;
  Hybrid hybrid_;
};

}  // namespace unavailable

inline std::unique_ptr<shell::EngineSet> make_unavailable_engines(const shell::EngineContext& context) {
  return std::make_unique<unavailable::Engines>(context.root);
}

// The MT5 bridge as the window reads it.
class GuiBridge : public shell::AccountReader {
 public:
  venues::AccountState read_fresh_state() override { return read_state(); }
  venues::AccountState read_state() override {
    std::lock_guard lock(mutex_);
    return account;
  }
  void set(const venues::AccountState& next) {
    std::lock_guard lock(mutex_);
    account = next;
  }

 private:
  std::mutex mutex_;
  venues::AccountState account;
};

}  // namespace qv::testing
