#pragma once
// AssistantAI: the chat assistant (AI5). Each question becomes one AI request
// whose content is a read-only context of the active mode: the engines' current
// AI outputs, the newest role logs, an evidence timeline, sanitised settings
// (presence flags only, never a credential or a path), a diagnosis, knowledge
// excerpts and the user's active preferences. The assistant never trades and
// never writes settings on its own: a proposal is validated here and written
// only by apply_setting_proposal after the user confirmed it, and the three
// repairs run only through apply_safe_repair after the user allowed them.
//
// The engines are reached through AssistantHost, which the main window
// implements over its mode router. Threads: ask_result, ask and the readers run
// on the caller's worker thread and write nothing; apply_setting_proposal and
// apply_safe_repair run on the event loop.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/json.h"
#include "foundation/knowledge_base.h"
#include "foundation/provider_client.h"
#include "foundation/secret_store.h"
#include "operator/assistant_evidence.h"
#include "operator/assistant_proposals.h"
#include "operator/telegram_bot.h"

namespace qv::operator_ui {

// Where the active scope keeps what the evidence readers read.
struct AssistantScope {
  std::filesystem::path role_log_root;  // holds ai1..ai4
  std::filesystem::path evidence_dir;   // journals (martingale, hybrid) or the ai2 folder (trader)
  std::string evidence_suffix = ".jsonl";
  std::filesystem::path ai3_root;  // martingale: the ai3 folder of the engine's AI log root
};

// One consistent copy of what the active engine shows, taken at the moment of use.
struct AssistantSnapshot {
  std::string active_mode = "pure_ai";  // martingale, pure_ai or hybrid
  // The engine that runs the mode: martingale, martingale_exchange, pure_ai, exchange or hybrid.
  std::string engine = "pure_ai";
  Json state = Json::object();       // mode, message, enabled/smart_enabled, next_analysis_at, ...
  Json ai_outputs = Json::object();  // role -> current output (ai1..ai4 as the engine holds them)
  Json last_ai2 = nullptr;           // the engine's last AI2 output
  AssistantScope scope;
  // The engine's own settings record (Config::to_json()); empty: the shared settings.
  Json engine_settings = Json::object();
  // martingale, pure_ai, hybrid -> that engine's settings record; a missing engine is absent.
  Json mode_settings = Json::object();
};

struct AssistantBridgeRead {
  bool online = false;
  long long positions = 0;
  long long orders = 0;
  std::string symbol;  // of the market read; empty when none
};

class AssistantHost {
 public:
  virtual ~AssistantHost() = default;
  // Any thread; never holds a lock across a call of the caller.
  virtual AssistantSnapshot snapshot() = 0;
  // The active engine's own bridge (the MT5 bridge when it has none): one state
  // read and one market read. Any thread; may throw (counted as offline).
  virtual AssistantBridgeRead read_engine_bridge() = 0;
  // The MT5 bridge of the martingale engine. Event loop; may throw.
  virtual AssistantBridgeRead read_mt5_bridge() = 0;

  // Event loop only. Refusals are exceptions whose text is shown to the user.
  virtual void switch_timeframe_profile(const std::string& venue, const std::string& profile) = 0;
  virtual void set_analysis_only(bool enabled) = 0;
  virtual void set_ai4_enabled(bool enabled) = 0;
  // The published settings changed: mirror them into the engines that hold copies.
  virtual void settings_changed(const foundation::Config& saved) = 0;
  // Repairs on the trader engine of the active mode (the MT5 one for the last two).
  virtual void retry_analysis() = 0;
  virtual void adopt_mt5_symbol(const std::string& symbol) = 0;
  virtual void reset_trader_wait() = 0;
};

struct AssistantResult {
  std::string answer;
  Json setting_proposal = nullptr;  // {"changes": [...]} or null
};

struct AssistantOptions {
  const foundation::SecretProtector* protector = nullptr;  // the process's when null
  foundation::ProviderEnv provider_env;
  foundation::Clock* clock = nullptr;  // the system clock when null
  // The guarded writer of config.json (foundation::update_config_file when empty).
  std::function<void(const std::filesystem::path&, const Json&)> write_config;
  std::shared_ptr<foundation::KnowledgeBase> knowledge;  // one on the data root when null
  double timeout_seconds = 120;
};

// The system prompt of the assistant.
extern const std::string_view kAssistantPrompt;

class AssistantAI : public TelegramAssistant {
 public:
  AssistantAI(std::filesystem::path root, std::shared_ptr<foundation::SharedConfig> config,
              AssistantHost& host, AssistantOptions options = {});

  // One AI request. Throws with the text for the user (no API key, unreadable
  // provider file, AI failure).
  AssistantResult ask_result(const std::string& question, const Json& history,
                             const std::string& response_style = "standard");
  std::string ask(const std::string& question, const Json& history,
                  const std::string& response_style = "standard");
  // A time-decaying caution preference stated in the question, stored; nullopt when none.
  std::optional<foundation::UserPreference> capture_preference(const std::string& question);

  // The context document of a question, as sent (scrubbed).
  Json build_context(const std::string& question, const Json& history,
                     const std::string& response_style);
  Json sanitized_settings(const AssistantSnapshot& snapshot);
  Json diagnostic_snapshot(const AssistantSnapshot& snapshot);
  static Json decision_snapshot(const AssistantSnapshot& snapshot);

  // Event loop, after the user confirmed: returns the confirmation text or
  // throws foundation::Error with the refusal.
  std::string apply_setting_proposal(const Json& proposal);
  std::optional<RepairOffer> safe_repair_proposal(const std::string& question);
  std::string apply_safe_repair(const RepairOffer& offer);

  // TelegramAssistant: the direct style, proposals dropped.
  void remember_preference(const std::string& question) override;
  std::string answer(const std::string& question, const Json& history) override;

  const std::filesystem::path& root() const { return root_; }
  foundation::KnowledgeBase& knowledge() { return *knowledge_; }

 private:
  std::string active_mode();
  SecretScrubber scrubber() const;

  std::filesystem::path root_;
  std::shared_ptr<foundation::SharedConfig> config_;
  AssistantHost& host_;
  AssistantOptions options_;
  const foundation::SecretProtector& protector_;
  foundation::Clock& clock_;
  std::shared_ptr<foundation::KnowledgeBase> knowledge_;
};

}  // namespace qv::operator_ui
