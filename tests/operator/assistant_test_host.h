/*
 * Stands in for the main window and its data folder while the assistant is tested. A recording
 * host hands out values that a test has filled in and notes control calls as short texts in the
 * order they arrive. A world object builds a temporary data root with protected provider and
 * Telegram settings, and points the provider entry at a fake server whose last request can be read
 * back.
 */
#pragma once
// The main window as the assistant sees it, for tests: a snapshot that a test
// fills, bridge reads it sets, and controls that record what they were asked.
// Plus a data root with the protected provider and Telegram files and a fake
// AI provider behind them.
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/atomic_file.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/secret_store.h"
#include "operator/assistant_ai.h"
#include "support/fake_ai_provider.h"
#include "support/temp_dir.h"

namespace qv::operator_ui::test {

class RecordingAssistantHost : public AssistantHost {
 public:
  AssistantSnapshot snapshot() override {
    std::lock_guard lock(mutex);
    return snap;
  }
  AssistantBridgeRead read_engine_bridge() override {
    std::lock_guard lock(mutex);
    if (bridge_fails) throw std::runtime_error("bridge unreadable");
    return engine_bridge;
  }
  AssistantBridgeRead read_mt5_bridge() override {
    std::lock_guard lock(mutex);
    if (bridge_fails) throw std::runtime_error("bridge unreadable");
    return mt5_bridge;
  }
  void switch_timeframe_profile(const std::string& venue, const std::string& profile) override {
    std::lock_guard lock(mutex);
    // The refusal comes before the push, so a refused switch leaves no entry in `calls`. An empty
    // `refuse_profile` means the switch is accepted.
    if (!refuse_profile.empty()) throw foundation::Error(refuse_profile);
    calls.push_back("profile " + venue + " " + profile);
  }
  void set_analysis_only(bool enabled) override { record(std::string("analysis_only ") + (enabled ? "on" : "off")); }
  void set_ai4_enabled(bool enabled) override { record(std::string("ai4 ") + (enabled ? "on" : "off")); }
  // Locks and pushes by itself instead of calling record(): the mutex is not recursive, and one
  // lock keeps the saved config and its "mirror" entry together for a reader that takes the mutex.
  void settings_changed(const foundation::Config& saved) override {
    std::lock_guard lock(mutex);
    mirrored.push_back(saved);
    calls.push_back("mirror");
  }
  void retry_analysis() override { record("retry"); }
  void adopt_mt5_symbol(const std::string& symbol) override { record("adopt " + symbol); }
  void reset_trader_wait() override { record("reset"); }

  void record(const std::string& call) {
    std::lock_guard lock(mutex);
    calls.push_back(call);
  }
  std::vector<std::string> recorded() {
    std::lock_guard lock(mutex);
    return calls;
  }
  void set_mode(const std::string& mode, const std::string& engine) {
    std::lock_guard lock(mutex);
    snap.active_mode = mode;
    snap.engine = engine;
  }

  // Guards the fields below. They are public so that a test can fill them directly; once another
  // thread uses the host, direct access needs this mutex held.
  std::mutex mutex;
  AssistantSnapshot snap;
  AssistantBridgeRead engine_bridge, mt5_bridge;
  bool bridge_fails = false;
  std::string refuse_profile;
  std::vector<std::string> calls;
  std::vector<foundation::Config> mirrored;
};

inline const std::string kApiKey = "sk-assistant-planted-key-0001";
inline const std::string kBotToken = "987654:planted-bot-token-value";

// A data root with config.json, the two protected files and the fake provider.
class AssistantWorld {
 public:
  AssistantWorld()
      : protector(dir / "keys", foundation::MachineIdentity{"id", "user", "/home/u", "host"}) {
    foundation::Config config;
    config.provider_config = dir / "private" / "provider.json";
    config.mt5_executable = dir / "terminal64.exe";
    config.mt5_data_dir = dir / "no-such-folder";
    qv::testing::write_text(config.mt5_executable, "exe");
    shared = std::make_shared<foundation::SharedConfig>(config);
    foundation::write_json_atomic(dir / "config.json",
                                  Json{{"trading_symbol", "XAUUSDc"}, {"mt5_executable", "C:/MT5/terminal64.exe"},
                                       {"analysis_only", false}});
    write_provider(kApiKey);
    foundation::save_secret_json(dir / "private" / "telegram.json",
                                 Json{{"BotToken", kBotToken}, {"AllowedUsername", "owner_name"}, {"AllowedChatId", "55501"}},
                                 protector);
  }
  // Can be called again to swap the key; it writes the whole provider entry anew with the same
  // fake address.
  void write_provider(const std::string& key) {
    foundation::save_secret_json(dir / "private" / "provider.json",
                                 Json{{"provider", {{"name", "fake"},
                                                    {"base_url", fake.base_url() + "/v1"},
                                                    {"model", "assistant-model"},
                                                    {"api_key", key},
                                                    {"api_format", "openai_chat"}}}},
                                 protector);
  }
  // The options hold pointers to this object's protector and clock, so the world must outlive
  // whatever uses them. Both clock fields get the same manual clock, so one change to it reaches
  // both.
  AssistantOptions options() {
    AssistantOptions o;
    o.protector = &protector;
    o.provider_env.clock = &clock;
    o.clock = &clock;
    o.timeout_seconds = 10;
    return o;
  }
  // The context of the last request, as the provider received it.
  Json last_context() const {
    // Only the newest request is searched, and its first user message is parsed as JSON. No
    // request, or no user message, gives a null Json.
    const auto requests = fake.requests();
    if (requests.empty()) return nullptr;
    for (const Json& m : requests.back().body["messages"]) {
      if (m.value("role", "") == "user") return foundation::parse_json(m["content"].get<std::string>());
    }
    return nullptr;
  }

  // Declared first because `protector` is built from a path inside it; members are destroyed in
  // reverse order, so the folder also outlives the others.
  qv::testing::TempDir dir;
  foundation::SecretProtector protector;
  foundation::ManualClock clock;
  qv::testing::FakeAiProvider fake;
  std::shared_ptr<foundation::SharedConfig> shared;
};

}  // namespace qv::operator_ui::test
