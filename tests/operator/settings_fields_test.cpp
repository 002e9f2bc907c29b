#include "operator/settings_fields.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "foundation/config.h"
#include "operator/settings_save.h"

namespace qv::operator_ui {
namespace {

TEST(SettingsFields, EverySavedSettingHasAFieldAndEveryFieldASetting) {
  // The save's own key list is the reference: a key it writes that the dialog
  // does not show would be saved from nothing.
  foundation::Config c;
  c.trading_end_hour_beijing = 23;
  SettingsForm form;
  const Json all = c.to_json();
  for (auto it = all.begin(); it != all.end(); ++it) {
    form.values[it.key()] = it.value().is_boolean() ? it.value()
                            : it.value().is_string() ? it.value()
                                                     : Json(it.value().dump());
  }
  form.model = "m";
  form.base_url = "https://x.example";
  form.api_key = "k";
  form.values["pure_ai_venue"] = "exchange";
  form.values["pure_ai_exchange_account_id"] = "a";
  form.values["pure_ai_exchange_symbol"] = "BTCUSDT";
  const Validation v = validate_settings(form, {.current = &c, .trader_catalog = {"BTCUSDT"}});
  ASSERT_TRUE(v.settings) << v.refusal;
  const std::set<std::string> derived = {"safe_exit_target_signed", "analysis_only",
                                         "pure_ai_absolute_max_risk_pct", "pure_ai_maximum_holding_minutes",
                                         "pure_ai_frequency_limit_enabled", "pure_ai_maximum_entries_per_hour"};
  for (auto it = v.settings->config_keys.begin(); it != v.settings->config_keys.end(); ++it) {
    if (derived.count(it.key())) continue;
    const SettingsField* field = find_settings_field(it.key());
    ASSERT_NE(field, nullptr) << it.key();
    EXPECT_EQ(field->store, FieldStore::Config) << it.key();
  }
  std::set<std::string_view> seen;
  for (const SettingsField& f : settings_fields()) {
    EXPECT_TRUE(seen.insert(f.key).second) << "twice: " << f.key;
    EXPECT_FALSE(f.label.empty()) << f.key;
    if (f.store == FieldStore::Config) {
      EXPECT_TRUE(foundation::Config::is_field(f.key)) << f.key;
      EXPECT_TRUE(v.settings->config_keys.contains(std::string(f.key))) << f.key;
    }
    EXPECT_EQ(f.kind == FieldKind::Choice && f.section == FieldSection::Always, f.choices != nullptr) << f.key;
  }
}

TEST(SettingsFields, ChoiceMapsFallBackBothWays) {
  EXPECT_EQ(kProfileChoices.label_of("swing"), "中线");
  EXPECT_EQ(kProfileChoices.label_of("weekly"), "中短线");
  EXPECT_EQ(kTradeFrequencyChoices.code_of("每次分析完必下单"), "every_analysis");
  EXPECT_EQ(kTradeFrequencyChoices.code_of("别的"), "medium");
  EXPECT_EQ(kVenueChoicesTrader.label_of("other"), "币圈交易所");
  EXPECT_EQ(kHybridFrequencyChoices.label_of("continuous"), "持续开单");
  EXPECT_EQ(kMartingaleFrequencyChoices.label_of("continuous"), "持续运行");
  for (const ChoiceMap* map : {&kMartingaleModeChoices, &kVenueChoicesMartingale, &kVenueChoicesTrader,
                               &kMartingaleFrequencyChoices, &kDirectionChoices, &kHybridFrequencyChoices,
                               &kProfileChoices, &kTradeFrequencyChoices, &kSizingChoices}) {
    for (const auto& [label, code] : map->entries) EXPECT_EQ(map->code_of(map->label_of(code)), code);
  }
}

// A refusal on a tab the user never opened has to say where to look.
TEST(SettingsFields, RefusalPlaceNamesTabAndField) {
  const std::pair<const char*, const char*> cases[] = {
      {"pure_ai_exchange_account_id", "（请检查：交易员模式 → 交易所账户）"},
      {"mt5_executable", "（请检查：通用 → MT5程序路径）"},
      {"hybrid_max_risk_pct", "（请检查：混合模式 → 单计划最大风险 %）"},
      {"martingale_ai_trade_frequency", "（请检查：马丁模式 → 马丁运行频率）"},
      {"", ""},
      {"no_such_setting", ""},
  };
  for (const auto& [key, place] : cases) EXPECT_EQ(refusal_place(key), place) << key;
}

}  // namespace
}  // namespace qv::operator_ui
