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
    std::lock_guard lock(mutex_);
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
  void apply_settings(const foundation::Config& saved, const operator_ui::SettingsChanges& changes) override {
    applied = saved;
    applied_changes = changes;
    journal.add("apply_settings");
  }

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
};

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
