// The trader's in-memory AI state after its scope's experience was reset.
#include "pure_ai/engine.h"

namespace qv::pure_ai {

namespace {
constexpr const char* kResetMessage = "AI经验已重置，等待从当前市场重新分析";
}  // namespace

void PureAIEngine::clear_experience_memory() {
  with_state([this](PureAIState& st) {
    st.last_plan = nullptr;
    st.last_ai = Json::object();
    st.last_ai_times = Json::object();
    st.pending = nullptr;
    st.price_alert = nullptr;
    // An armed watch carries the answer that armed it.
    st.scalp_trigger = nullptr;
    st.next_analysis_at = 0.0;
    st.mode = mode::IDLE;
    st.message = kResetMessage;
    entry_times_.clear();
    recent_pending_lifecycle_ = Json::array();
    intraday_fallback_ = nullptr;
  });
  _save();
}

}  // namespace qv::pure_ai
