#pragma once
// What the MT5 and exchange trader adapters share: both switch their engine
// with its own controls and answer the state record the window reads back.
// The members are defined in trader_adapter.cpp and instantiated there for
// the two engines, so the adapters' headers need only declare them.
#include "foundation/json.h"
#include "shell/mode_router.h"

namespace qv::shell {

template <class Mode, class Engine>
class TraderAdapter : public Mode {
 public:
  explicit TraderAdapter(Engine& engine) : engine_(engine) {}
  bool enabled() const override;
  Json enable() override;
  Json disable() override;
  void set_analysis_only(bool enabled) override;

 protected:
  // The record a control answers once the engine has acted.
  virtual Json control_answer() = 0;

  Engine& engine_;
};

}  // namespace qv::shell
