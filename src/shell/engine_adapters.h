#pragma once
// The real engines behind the router's interfaces: the MT5 trader engine and
// the MT5 martingale controller, each reached only through its public controls
// and its state snapshot; hybrid mode and the exchange engines have theirs in
// shell/hybrid_adapters.h and shell/exchange_adapters.h, and the one set the
// program builds is in shell/program_engines.h.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/json.h"
#include "shell/app_engines.h"
#include "shell/mode_router.h"
#include "shell/trader_adapter.h"

namespace qv::pure_ai {
class PureAIEngine;
}
namespace qv::martingale {
class Controller;
class AiController;
class DailyReviewer;
}  // namespace qv::martingale

namespace qv::shell {

extern template class TraderAdapter<Mt5TraderModeEngine, pure_ai::PureAIEngine>;

class Mt5TraderAdapter : public TraderAdapter<Mt5TraderModeEngine, pure_ai::PureAIEngine> {
 public:
  using TraderAdapter::TraderAdapter;
  void force_off() override;
  Json safe_close(bool disable_engine, const std::optional<std::string>& close_reason,
                  const std::string& strategy_origin) override;
  // The engine's state with its display detail and last account read.
  Json status() override;
  void open_mt5_program() override;

 protected:
  // The engine's own state record.
  Json control_answer() override;
};

// The controls of a martingale controller (MT5 or exchange), each answering
// the adapter's state record; the members are instantiated in the .cpp for
// the two mode interfaces.
template <class Mode>
class MartingaleControls : public Mode {
 public:
  MartingaleControls(martingale::Controller& controller, std::shared_ptr<martingale::AiController> ai)
      : controller_(controller), ai_(std::move(ai)) {}
  bool smart_enabled() const override;
  void force_smart_off() override;
  Json enable_smart() override;
  Json disable_smart() override;
  Json open_mt5() override;
  Json request_safe_exit(const std::string& reason, bool adaptive, bool immediate) override;
  Json refresh() override;
  // The last saved state (never waits for a tick) with the account and the
  // last AI1 and AI2 answers.
  Json state() const override;
  void set_analysis_only(bool enabled) override;
  std::string execution_mode() const override;
  bool has_live_ladder_sides() const override;

 private:
  martingale::Controller& controller_;
  std::shared_ptr<martingale::AiController> ai_;
};

extern template class MartingaleControls<MartingaleModeEngine>;
extern template class MartingaleControls<ExchangeMartingaleModeEngine>;

class MartingaleAdapter : public MartingaleControls<MartingaleModeEngine> {
 public:
  using MartingaleControls::MartingaleControls;
};

// The window's end-of-day review of a martingale engine (MT5 or exchange): the
// reviewer's folder and run, the controller's session and its claim of the
// filter window's one review, which it shares with its rolling reviews.
class ReviewerAdapter : public DailyReviewer {
 public:
  ReviewerAdapter(martingale::DailyReviewer& reviewer, martingale::Controller& controller)
      : reviewer_(reviewer), controller_(controller) {}
  std::filesystem::path daily_dir() const override;
  std::optional<std::filesystem::path> run(const std::string& day, const Json& summary,
                                           const std::function<bool()>& request_allowed) override;
  std::optional<bool> in_trading_session() override;
  std::optional<bool> claim_filter_review() override;

 private:
  martingale::DailyReviewer& reviewer_;
  martingale::Controller& controller_;
};

}  // namespace qv::shell
