/*
 * The engine doubles pass their commands through a `call` helper, which writes the journal entry
 * before a configured failure is thrown, so a failed command still shows up in the journal. Flag
 * getters, state() and the force-off methods bypass it and leave no entry. In RecordingEngines the
 * doubles hold references to one journal, so entries from different engines appear in the order of
 * the calls. The journal has no lock; calls from several threads need synchronisation outside.
 */
#pragma once
// Recording doubles of the mode-engine interfaces the router drives: each call
// is appended to one shared journal ("pure_ai.enable", ...), flags and answers
// are plain fields a test sets, and `fail_*` texts make a call throw.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/mode_router.h"

namespace qv::testing {

using Journal = std::vector<std::string>;

// The text is not cleared by the throw, so calls keep failing until the test resets the field. An
// empty string counts as a failure too; only nullopt means success.
inline void maybe_throw(const std::optional<std::string>& failure) {
  if (failure) throw std::runtime_error(*failure);
}

// Keeps the fresh and the cached state apart, so a test can give them different values and see
// which one the router used. Only the fresh read can be made to fail.
class RecordingAccountReader : public shell::AccountReader {
 public:
  explicit RecordingAccountReader(Journal& journal) : journal_(journal) {}
  venues::AccountState read_fresh_state() override {
    journal_.push_back("bridge.read_fresh_state");
    maybe_throw(fail_fresh);
    return fresh;
  }
  venues::AccountState read_state() override {
    journal_.push_back("bridge.read_state");
    return cached;
  }
  venues::AccountState fresh, cached;
  std::optional<std::string> fail_fresh;

 private:
  Journal& journal_;
};

// The base is a parameter so that the plain and the exchange engine share one implementation.
// enable_smart and disable_smart record and return `answer` but leave `smart` alone: a test that
// needs the flag to follow sets it itself. force_smart_off clears it without an entry.
template <class Base>
class RecordingMartingaleT : public Base {
 public:
  RecordingMartingaleT(Journal& journal, std::string name)
      : journal_(journal), name_(std::move(name)) {}
  bool smart_enabled() const override { return smart; }
  void force_smart_off() override { smart = false; }
  Json enable_smart() override { return call("enable_smart"); }
  Json disable_smart() override { return call("disable_smart"); }
  Json open_mt5() override { return call("open_mt5"); }
  // Writes the arguments into the entry with flags as 1 or 0, for example
  // "martingale.request_safe_exit(manual,1,0)", so a test can compare them as text.
  Json request_safe_exit(const std::string& reason, bool adaptive, bool immediate) override {
    return call("request_safe_exit(" + reason + "," + (adaptive ? "1" : "0") + "," +
                (immediate ? "1" : "0") + ")");
  }
  Json refresh() override { return call("refresh"); }
  Json state() const override { return Json{{"engine", name_}, {"smart_enabled", smart}}; }
  // The answer is discarded, but a set `fail` still throws out of this void method.
  void set_analysis_only(bool enabled) override {
    call(std::string("set_analysis_only(") + (enabled ? "1" : "0") + ")");
  }
  std::string execution_mode() const override { return mode; }
  bool has_live_ladder_sides() const override { return live_sides; }

  bool smart = false;
  std::string mode = "ai_pending";
  bool live_sides = false;
  std::optional<std::string> fail;
  Json answer = Json{{"success", true}};

 protected:
  Json call(const std::string& what) {
    journal_.push_back(name_ + "." + what);
    maybe_throw(fail);
    return answer;
  }
  Journal& journal_;
  std::string name_;
};

using RecordingMartingale = RecordingMartingaleT<shell::MartingaleModeEngine>;

class RecordingExchangeMartingale
    : public RecordingMartingaleT<shell::ExchangeMartingaleModeEngine> {
 public:
  using RecordingMartingaleT::RecordingMartingaleT;
  // Two failures can stop this read, both after the entry is written: `fail`, which also hits the
  // other recorded commands, is checked first, then `fail_read`, which concerns this read alone.
  shell::ExchangeLadderRead fresh_exchange_read() override {
    call("fresh_exchange_read");
    maybe_throw(fail_read);
    return read;
  }
  shell::ExchangeLadderRead read;
  std::optional<std::string> fail_read;
};

// Works like the martingale double: enable and disable leave `on` as the test set it, and only
// force_off clears it.
template <class Base>
class RecordingTraderT : public Base {
 public:
  RecordingTraderT(Journal& journal, std::string name)
      : journal_(journal), name_(std::move(name)) {}
  bool enabled() const override { return on; }
  void force_off() override { on = false; }
  Json enable() override { return call("enable"); }
  Json disable() override { return call("disable"); }
  // An absent reason is written as "none", as in "pure_ai.safe_close(1,none,manual)"; a reason
  // whose text is "none" gives the same entry.
  Json safe_close(bool disable_engine, const std::optional<std::string>& close_reason,
                  const std::string& strategy_origin) override {
    return call("safe_close(" + std::string(disable_engine ? "1" : "0") + "," +
                close_reason.value_or("none") + "," + strategy_origin + ")");
  }
  Json status() override { return call("status"); }
  void set_analysis_only(bool enabled) override {
    call(std::string("set_analysis_only(") + (enabled ? "1" : "0") + ")");
  }

  bool on = false;
  std::optional<std::string> fail;
  Json answer = Json{{"success", true}};

 protected:
  Json call(const std::string& what) {
    journal_.push_back(name_ + "." + what);
    maybe_throw(fail);
    return answer;
  }
  Journal& journal_;
  std::string name_;
};

class RecordingMt5Trader : public RecordingTraderT<shell::Mt5TraderModeEngine> {
 public:
  using RecordingTraderT::RecordingTraderT;
  void open_mt5_program() override { call("open_mt5_program"); }
};

// has_client and venue_unverified answer from fields without an entry, while connect and
// symbol_activity are recorded. connect does not change `client`.
class RecordingExchangeTrader : public RecordingTraderT<shell::ExchangeTraderModeEngine> {
 public:
  using RecordingTraderT::RecordingTraderT;
  bool has_client() const override { return client; }
  Json connect() override { return call("connect"); }
  shell::OwnedCounts symbol_activity() override {
    call("symbol_activity");
    maybe_throw(fail_activity);
    return activity;
  }
  bool venue_unverified() const override { return unverified; }
  bool client = true;
  bool unverified = false;  // a chosen account whose binding failed
  shell::OwnedCounts activity;
  std::optional<std::string> fail_activity;
};

// Owns two executors that write to the same journal under their own prefixes, "hybrid_martingale"
// and "hybrid_trader", which keeps their entries apart from those of the standalone engines. Its
// own `call` has no failure field and reports success; to make a hybrid step fail, set `fail` on
// an executor.
class RecordingHybrid : public shell::HybridModeEngine {
 public:
  explicit RecordingHybrid(Journal& journal)
      : martingale(journal, "hybrid_martingale"),
        trader(journal, "hybrid_trader"),
        journal_(journal) {}
  bool enabled() const override { return on; }
  Json enable() override { return call("enable"); }
  // Unlike the other doubles' disable, this one clears its flag; enable still leaves `on`
  // unchanged.
  Json disable() override {
    on = false;
    return call("disable");
  }
  Json refresh() override { return call("refresh"); }
  Json state() const override { return Json{{"engine", "hybrid"}, {"enabled", on}}; }
  void set_analysis_only(bool enabled) override {
    call(std::string("set_analysis_only(") + (enabled ? "1" : "0") + ")");
  }
  bool execution_available() const override { return available; }
  // Both executor getters return references to members, valid as long as this object lives.
  shell::MartingaleModeEngine& martingale_executor() override { return martingale; }
  shell::Mt5TraderModeEngine& trader_executor() override { return trader; }

  bool on = false;
  bool available = true;
  RecordingMartingale martingale;
  RecordingMt5Trader trader;

 private:
  Json call(const std::string& what) {
    journal_.push_back("hybrid." + what);
    return Json{{"success", true}};
  }
  Journal& journal_;
};

// The five engines and the bridge, wired for a router.
struct RecordingEngines {
  // Must stay the first member: members are initialised in declaration order, and the doubles
  // below bind references to it. The doubles of a copied struct would still write to the
  // original's journal.
  Journal journal;
  RecordingAccountReader bridge{journal};
  RecordingMartingale martingale{journal, "martingale"};
  RecordingMt5Trader pure_ai{journal, "pure_ai"};
  RecordingExchangeTrader exchange{journal, "exchange"};
  RecordingExchangeMartingale martingale_exchange{journal, "martingale_exchange"};
  RecordingHybrid hybrid{journal};

  shell::RouterEngines wiring() {
    // Filled by position, so the order must match RouterEngines. The pointers lead into this
    // struct, which has to outlive the router that uses them.
    return {&bridge, &martingale, &pure_ai, &exchange, &martingale_exchange, &hybrid};
  }
};

}  // namespace qv::testing
