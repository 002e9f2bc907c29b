#include "pure_ai/supervision_fixture.h"

#include <algorithm>

#include "foundation/atomic_file.h"
#include "foundation/secret_store.h"
#include "venues/mt5_bridge.h"
#include "rules/pending_guard.h"
#include "rules/trade_lifecycle.h"

namespace qv::pure_ai::test {
namespace fs = std::filesystem;

SupervisionTest::SupervisionTest() {
  foundation::save_secret_json(settings_.provider_config,
                               Json{{"provider", {{"base_url", ai_.base_url()},
                                                  {"model", "m"},
                                                  {"api_key", "k"},
                                                  {"api_format", "openai_chat"}}}});
}

void SupervisionTest::new_case() {
  engine_.reset();
  if (service_) service_->stop();
  bridge_ = std::make_shared<venues::Mt5Bridge>(mailbox_, clock_);
  start_service();
  set_mid(2650.0);
}

void SupervisionTest::seed(const Json& runtime, const std::string& scope_mode) {
  engine(scope_mode)._activate_scope(account());
  const fs::path data_root = engine_->data_root();
  const fs::path log_root = engine_->log_root();
  engine_.reset();
  // Each seeded case starts without the trades and events of an earlier one.
  fs::remove_all(log_root / "lifecycle");
  fs::remove_all(log_root / "orders");
  fs::remove_all(log_root / "ai3");
  fs::remove(data_root / "active_trade_lifecycle.json");
  fs::remove(data_root / "pending_lifecycle_observations.json");
  foundation::write_json_atomic(data_root / "runtime.json", runtime);
  rebuild(scope_mode);
}

std::vector<Json> SupervisionTest::closed_records() {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(engine_->lifecycle()->lifecycle_dir(), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() == ".json") files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  std::vector<Json> out;
  for (const auto& f : files) out.push_back(foundation::read_json_file(f));
  return out;
}

std::vector<Json> SupervisionTest::order_events(const std::string& event) {
  std::vector<Json> out;
  for (const auto& record : engine_->_recent("orders", 1000)) {
    if (record.value("event", "") == event) out.push_back(record);
  }
  return out;
}

std::size_t SupervisionTest::ai_calls(std::string_view marker) const {
  std::size_t n = 0;
  for (const auto& request : ai_.requests()) {
    if (request.system_prompt.find(marker) != std::string::npos) ++n;
  }
  return n;
}

Json SupervisionTest::own_view() { return PureAIEngine::_state_for_origin(account()); }

void SupervisionTest::set_mid(double mid) {
  // Exact quote texts: a mid on a line must read as on it.
  service_->set_quote(std::make_pair(mid - 0.1, mid + 0.1));
  service_->sync();
  service_->sync();
}

void SupervisionTest::advance(double seconds) {
  clock_.advance(seconds);
  service_->sync();
}

Json pending_record(double now, double review_at, double expires_at, const Json& guard) {
  return Json{{"submitted_at", now - 120.0},
              {"expires_at", expires_at},
              {"hard_expires_at", expires_at},
              {"next_review_at", review_at},
              {"ticket", 0},
              {"plan",
               {{"action", "PLAN_LONG"},
                {"side", "LONG"},
                {"entry_type", "LIMIT"},
                {"entry_price", 2640.0},
                {"stop_price", 2630.0},
                {"take_profit_price", 2670.0}}},
              {"pending_guard", guard}};
}

Json band_2645_2700() {
  rules::PendingGuard guard;
  guard.cancel_if_below = foundation::Decimal::from_string("2645");
  guard.cancel_if_above = foundation::Decimal::from_string("2700");
  guard.lower_reason = "回踩结构下破";
  guard.upper_reason = "价格远离入场";
  return guard.to_json();
}

}  // namespace qv::pure_ai::test
