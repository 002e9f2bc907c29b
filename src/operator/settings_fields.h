#pragma once
// The settings dialog's one field table: every field with its tab, label,
// widget kind, help text and choice map, in the order the tabs show them. The
// dialog is built from it and the save reads the values back by key. Plain C++.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::operator_ui {

enum class SettingsTab { General, Martingale, Trader, Hybrid };
enum class FieldKind { Entry, Masked, Choice, EditableChoice, Check, Spin };
// Where a value lives besides config.json.
enum class FieldStore { Config, Provider, Telegram };
// A field shown only while its section's venue is the exchange.
enum class FieldSection { Always, MartingaleExchange, TraderExchange };

struct ChoiceMap {
  std::vector<std::pair<std::string_view, std::string_view>> entries;  // label -> code, in list order
  std::string_view fallback_label;
  std::string_view label_of(std::string_view code) const;  // the fallback when no code matches
  std::string_view code_of(std::string_view label) const;  // the fallback's code when unknown
};

struct SettingsField {
  SettingsTab tab;
  std::string_view key;    // the Config field, or the provider / Telegram member
  std::string_view label;  // shown with "："
  FieldKind kind;
  std::string_view help;   // empty: no help mark
  const ChoiceMap* choices = nullptr;
  FieldStore store = FieldStore::Config;
  FieldSection section = FieldSection::Always;
  std::string_view check_text = {};  // the text of a check box
};

const std::vector<SettingsField>& settings_fields();
const SettingsField* find_settings_field(std::string_view key);
std::string_view tab_title(SettingsTab tab);

extern const ChoiceMap kMartingaleModeChoices, kVenueChoicesMartingale, kVenueChoicesTrader,
    kMartingaleFrequencyChoices, kDirectionChoices, kHybridFrequencyChoices, kProfileChoices,
    kTradeFrequencyChoices, kSizingChoices;

// Where a refused setting is found: "（请检查：交易员模式 → 交易所账户）", or
// empty for a key outside the table. The label is shown without its "（可选）".
std::string refusal_place(std::string_view key);

// The advanced status text and whether the common AI fields stay editable.
std::string_view advanced_status_text(bool advanced_on);

}  // namespace qv::operator_ui
