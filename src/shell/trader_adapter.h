#pragma once
// What the MT5 and exchange trader adapters share: both switch their engine
// with its own controls and answer the state record the window reads back.
#include "foundation/json.h"
#include "shell/mode_router.h"

namespace qv::shell {

template <class Mode, class Engine>
class TraderAdapter : public Mode {
 public:
  explicit TraderAdapter(Engine& engine) : engine_(engine) {}
  bool enabled() const override { return engine_.status().enabled; }
  Json enable() override {
    engine_.enable();
    return control_answer();
  }
  Json disable() override {
    engine_.disable();
    return control_answer();
  }
  void set_analysis_only(bool enabled) override { engine_.set_analysis_only(enabled); }

 protected:
  // The record a control answers once the engine has acted.
  virtual Json control_answer() = 0;

  Engine& engine_;
};

}  // namespace qv::shell
