#pragma once
// The settings save: turns the dialog's values into settings, refuses what the
// running engines or open trades do not allow, writes config.json, the AI
// provider file and the Telegram file together (restoring all three byte for
// byte when one write fails), publishes the new Config and only then tells the
// engines and the bot. Plain C++ below the dialog, so it is tested without a window.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "foundation/config.h"
#include "foundation/json.h"
#include "foundation/secret_store.h"

namespace qv::operator_ui {

// What the dialog hands over. `values` holds one member per saved key of
// config.json, keyed by the Config field name: texts as typed for the numeric
// fields, true/false for check boxes, codes (already mapped from the shown
// labels) for choices, text for paths and symbols. Missing members read as empty.
struct SettingsForm {
  Json values = Json::object();
  std::string api_key, model, base_url;
  bool per_role_enabled = false;
  Json per_role_providers = Json::object();  // role -> provider
  std::string telegram_token, telegram_username, telegram_chat_id;
  // The exchanges of the chosen accounts ("binance", "okx"; empty when not
  // known), which the success text names.
  std::string trader_exchange, martingale_exchange;
};

// The on/off state of the engines and what the bridge last showed.
struct EngineFlags {
  bool mt5_martingale_on = false;
  bool mt5_trader_on = false;
  bool exchange_trader_on = false;
  bool exchange_martingale_on = false;
  bool hybrid_on = false;
};
struct BridgeView {
  bool online = false;
  long long positions = 0;  // account-wide
  long long orders = 0;
};

// What changed against the settings in use.
struct SettingsChanges {
  bool trader_binding = false;      // venue, account or symbol of the trader
  bool martingale_binding = false;  // venue, account, symbol or execution mode
  bool timeframe_profile = false;
  bool trade_frequency = false;
  bool mt5_symbol = false;
  bool trader_exchange = false;  // the trader's exchange account or symbol
  bool ladder_exchange = false;  // the martingale ladder's exchange account or symbol
};

// A validated save: every key of config.json the save writes, the provider and
// Telegram contents, and the correction notes.
struct ValidatedSettings {
  Json config_keys = Json::object();
  Json provider_common = Json::object();  // model, base_url, api_key
  Json advanced = Json::object();
  Json telegram = Json::object();
  std::vector<std::string> notes;
  SettingsChanges changes;
  bool exchange_only = false;
  std::string success_text;  // the box "保存成功"
};

// Everything validation reads besides the form.
struct ValidationContext {
  const foundation::Config* current = nullptr;
  EngineFlags engines;
  // Read only when the MT5 symbol changes on the MT5 venue.
  std::function<BridgeView()> bridge;
  // The symbol catalogues of the trader's and the ladder's exchange sections
  // (each empty while not loaded).
  std::vector<std::string> trader_catalog;
  std::vector<std::string> martingale_catalog;
  // Why the exchange trader (`ladder` false) or the exchange ladder may not
  // move to this account and symbol now; empty when it may. Asked only for
  // an engine whose account or symbol changes.
  std::function<std::string(bool ladder, const std::string& account_id, const std::string& symbol)> rebind_refusal;
};

// Validation either gives the settings or the refusal to show.
struct Validation {
  std::optional<ValidatedSettings> settings;
  std::string refusal;
  std::string field;  // the setting key the refusal is about, or empty
};
Validation validate_settings(const SettingsForm& form, const ValidationContext& context);

// Reward to risk as typed: "2:1" reads 2, a full-width colon counts as ":";
// unreadable or outside 0.5..10 gives 1.0 with a note.
double read_reward_risk(const std::string& text, std::vector<std::string>& notes);

// The box "保存成功" after a save with the trader on the exchange. A ladder on
// an exchange names its venue (and the trader's); only the MT5 modes wait for
// MT5. Exchanges are codes ("binance", "okx"), empty when not known.
std::string exchange_only_success_text(const std::string& trader_exchange, const std::string& ladder_exchange,
                                       bool ladder_on_exchange);

// An MT5 symbol that may go into config.json, typed or read from the bridge
// mailbox: 1..48 code points, none of \ / : * ? " < > | and no control character.
bool acceptable_symbol(std::string_view symbol);

// What App provides to the save. Every call runs on the thread of the save's
// step that makes it: the event loop, except the profile switch, which the
// window runs on a worker (SettingsSaver::engine_step).
class SettingsTargets {
 public:
  virtual ~SettingsTargets() = default;
  virtual EngineFlags engine_flags() = 0;
  virtual BridgeView bridge_view() = 0;
  virtual std::vector<std::string> trader_catalog() = 0;
  virtual std::vector<std::string> martingale_catalog() = 0;
  // Why an exchange engine may not move to this account and symbol now (its
  // smart trading, or a trade of ours on the bound one); empty when it may.
  // From the engines' own state: no venue call.
  virtual std::string exchange_rebind_refusal(bool ladder, const std::string& account_id, const std::string& symbol) {
    (void)ladder;
    (void)account_id;
    (void)symbol;
    return "";
  }
  // Switches the trader engine of `venue` to `profile`; throws std::runtime_error
  // (its text is the refusal) while that engine holds a trade or an order.
  virtual void switch_timeframe_profile(const std::string& venue, const std::string& profile) = 0;
  // Called once the new settings are published: frequency change, the
  // exchange engines' rebind where their account or symbol changed (the
  // message line then says what they trade), AI4 on the martingale engines,
  // the hybrid executors, the scope after an MT5 symbol change and the
  // Telegram bot's restart. The window hands the engines' part to a worker.
  virtual void reconfigure(const foundation::Config& saved, const SettingsChanges& changes) = 0;
};

// Where the three files lie and how they are written (injectable for faults).
struct SettingsFiles {
  std::filesystem::path config;
  std::filesystem::path provider;
  std::filesystem::path telegram;
  const foundation::SecretProtector* protector = nullptr;  // the process's when null
  // Writers in order: config.json, provider file, Telegram file. Defaults: the
  // guarded config.json writer and the sealed settings writer.
  std::function<void(const std::filesystem::path&, const Json&)> write_config;
  std::function<void(const std::filesystem::path&, const Json&)> write_secret;
};

struct SaveResult {
  bool saved = false;
  std::string refusal;       // for the status line and the box "设置未保存"
  std::string field;         // the setting key at fault (empty: none in particular)
  std::string message_line;  // the main window's line after success
  std::string success_text;  // the box "保存成功"
  std::string detail;        // correction notes, or empty
  // The files are written and the engine step still runs elsewhere: the
  // dialog waits for the outcome, showing `message_line` meanwhile.
  bool pending = false;
};

// The bytes of a settings file before the save, or that it did not exist.
struct RememberedFile {
  std::filesystem::path path;
  std::optional<std::string> bytes;
};

// A save whose checks passed and whose three files are written; its engine
// step and the publish are still to come.
struct StagedSave {
  ValidatedSettings settings;
  std::vector<RememberedFile> before;
};

class SettingsSaver {
 public:
  SettingsSaver(foundation::SharedConfig& shared, SettingsTargets& targets, SettingsFiles files);
  // Runs the save: stage(), engine_step() and publish() in order; never throws
  // (an unexpected error becomes "保存时发生异常：...").
  SaveResult save(const SettingsForm& form);

  // The window runs the engine step on a worker, so the save comes in three
  // parts. None of them throws.
  // The checks and the three writes: a refusal, or the staged save.
  std::variant<SaveResult, StagedSave> stage(const SettingsForm& form);
  // The staged save switches a trader engine's timeframe profile, which reads
  // the engine's venue or the bridge.
  static bool needs_engine_step(const StagedSave& staged);
  // The profile switch (any thread); a refusal puts the former files back and
  // is the save's result.
  std::optional<SaveResult> engine_step(const StagedSave& staged);
  // Puts the values into the shared Config and tells the engines (through
  // SettingsTargets::reconfigure); the success result.
  SaveResult publish(const StagedSave& staged);

 private:
  std::variant<SaveResult, StagedSave> stage_unguarded(const SettingsForm& form);
  foundation::SharedConfig& shared_;
  SettingsTargets& targets_;
  SettingsFiles files_;
};

}  // namespace qv::operator_ui
