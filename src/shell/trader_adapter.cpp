#include "shell/trader_adapter.h"

#include "exchange/exchange_engine.h"
#include "pure_ai/engine.h"
#include "shell/engine_adapters.h"
#include "shell/exchange_adapters.h"

namespace qv::shell {

template <class Mode, class Engine>
bool TraderAdapter<Mode, Engine>::enabled() const {
  return engine_.status().enabled;
}

template <class Mode, class Engine>
Json TraderAdapter<Mode, Engine>::enable() {
  engine_.enable();
  return control_answer();
}

template <class Mode, class Engine>
Json TraderAdapter<Mode, Engine>::disable() {
  engine_.disable();
  return control_answer();
}

template <class Mode, class Engine>
void TraderAdapter<Mode, Engine>::set_analysis_only(bool enabled) {
  engine_.set_analysis_only(enabled);
}

template class TraderAdapter<Mt5TraderModeEngine, pure_ai::PureAIEngine>;
template class TraderAdapter<ExchangeTraderModeEngine, exchange::ExchangeEngine>;

}  // namespace qv::shell
