#pragma once
// What the assistant may change: a fixed whitelist of trading settings (never a
// path, a program, a credential, a venue, an account or a symbol), the values
// each accepts, the changes written in the user's own words, and the three
// runtime repairs offered by keyword. Everything here is pure: the confirmed
// write and the repairs themselves live in AssistantAI.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/config.h"
#include "foundation/json.h"

namespace qv::operator_ui {

enum class SettingType { Bool, Int, Float, Choice };

struct EditableSetting {
  std::string_view key;
  SettingType type;
  double min = 0, max = 0;                // Int and Float
  std::vector<std::string_view> choices;  // Choice
  std::string_view label;
};

// The 25 keys, in their fixed order.
const std::vector<EditableSetting>& editable_settings();
const EditableSetting* find_editable_setting(std::string_view key);

// Whether a key may be proposed in the active mode: pure_ai_* only in trader
// mode, ai4_* and the three exit keys only in martingale mode, the rest always.
// Unknown keys never.
bool setting_allowed_in_mode(std::string_view key, std::string_view active_mode);

// The rule of one key as sent to the model: type, min/max or choices, label.
Json setting_rule(const EditableSetting& setting);
// The rules of the keys allowed in the mode, by key, in whitelist order.
Json editable_setting_schema(std::string_view active_mode);

// The normalised value (bool, integer, double or choice text), or nullopt when
// the value is refused.
std::optional<Json> normalize_setting_value(std::string_view key, const Json& raw);

struct SettingChange {
  std::string key;
  Json value;  // normalised
  std::string reason;
  std::string evidence;
  Json old_value = nullptr;  // set on a proposal
  std::string label;         // set on a proposal
};

// The accepted changes of a model's list: the first 12 entries, maps only, one
// per key, whitelisted, allowed in the mode, with a value that normalises.
std::vector<SettingChange> validated_setting_changes(const Json& raw, std::string_view active_mode);

// The changes the question itself asks for (five phrasings of trader keys).
std::vector<SettingChange> explicit_setting_changes(std::string_view question,
                                                    std::string_view active_mode);

// The whitelisted values of a settings record (pure_ai_trade_frequency
// "medium" when empty), by key.
Json whitelist_values(const foundation::Config& config);

// The changes that differ from the current values, with old_value and label;
// nullopt when none is left.
std::optional<std::vector<SettingChange>> build_setting_proposal(
    const std::vector<SettingChange>& changes, std::string_view active_mode,
    const foundation::Config& current);

Json proposal_to_json(const std::vector<SettingChange>& changes);
// The changes of a proposal as handed back by the window (the same JSON shape).
Json changes_of_proposal(const Json& proposal);

// The cross-key rules of the values the settings would hold after the changes;
// empty text when they hold.
std::string prospective_settings_refusal(const Json& prospective);

// A value as the confirmation text writes it: True/False, 2.0, 9, choice text.
std::string setting_value_text(const Json& value);
// "已确认并保存：label=value、...。新设置从下一次相关分析或调度开始生效。"
std::string setting_confirmation_text(const std::vector<SettingChange>& changes);

struct RepairOffer {
  std::string action;  // sync_mt5_symbol, reset_pure_ai_retry, retry_ai
  std::string title;
  std::string description;
};
// A repair the question asks for; only in trader mode.
std::optional<RepairOffer> safe_repair_offer(std::string_view question, std::string_view active_mode);

}  // namespace qv::operator_ui
