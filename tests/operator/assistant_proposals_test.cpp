/*
 * Follows a wish to change a setting from raw input to confirmation. Keys are filtered by a
 * whitelist and the running mode, values are normalised, and changes come either from a model's
 * list or from the wording of a question. Those that differ from the current config become a
 * proposal, which is also subject to rules spanning several keys. A last group covers repair
 * offers matched by keywords and the check on symbol names. The functions work on values passed to
 * them, so the tests share no state.
 */
#include "operator/assistant_proposals.h"
#include "operator/settings_save.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv::operator_ui {
namespace {

TEST(AssistantWhitelist, HoldsNoPathProgramCredentialVenueAccountOrSymbol) {
  // The exact count makes an addition to the whitelist fail here, so that a new key is a
  // deliberate decision.
  EXPECT_EQ(editable_settings().size(), 25u);
  // Some of these start with pure_ai_ or martingale_, which shows that a matching prefix does not
  // make a key editable.
  for (const char* key : {"mt5_executable", "mt5_data_dir", "provider_config", "telegram_config",
                          "demo_curve_path", "trading_symbol", "pure_ai_venue", "martingale_venue",
                          "pure_ai_exchange_account_id", "pure_ai_exchange_symbol", "update_base_url",
                          "dry_run", "pure_ai_rule_protection_enabled"}) {
    EXPECT_EQ(find_editable_setting(key), nullptr) << key;
    // The lookup and the mode filter are separate functions, so both must refuse the key.
    for (const char* mode : {"martingale", "pure_ai", "hybrid"}) {
      EXPECT_FALSE(setting_allowed_in_mode(key, mode)) << key << " in " << mode;
    }
  }
}

TEST(AssistantWhitelist, ModeFilter) {
  struct Case {
    const char* key;
    // The trader column stands for the mode string "pure_ai".
    bool martingale, trader, hybrid;
  };
  const Case cases[] = {
      {"analysis_only", true, true, true},
      {"trading_end_hour_beijing", true, true, true},
      {"ai4_enabled", true, false, false},
      {"exit_max_floating_loss", true, false, false},
      {"max_single_position_volume_safe_exit", true, false, false},
      {"pure_ai_max_risk_pct", false, true, false},
      {"pure_ai_exchange_taker_fee_pct", false, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(setting_allowed_in_mode(c.key, "martingale"), c.martingale) << c.key;
    EXPECT_EQ(setting_allowed_in_mode(c.key, "pure_ai"), c.trader) << c.key;
    EXPECT_EQ(setting_allowed_in_mode(c.key, "hybrid"), c.hybrid) << c.key;
  }
  // Hybrid is narrower than either single mode: keys that belong to one side, such as ai4_enabled
  // or pure_ai_max_risk_pct, are left out.
  EXPECT_EQ(editable_setting_schema("hybrid").size(), 5u);
  const Json trader = editable_setting_schema("pure_ai");
  EXPECT_EQ(trader.size(), 16u);
  EXPECT_EQ(trader["pure_ai_timeframe_profile"]["choices"],
            Json::array({"scalp", "short", "swing", "position"}));
  EXPECT_EQ(trader["pure_ai_min_reward_risk"]["min"], 0.5);
  EXPECT_EQ(trader["trading_start_hour_beijing"]["type"], "int");
  EXPECT_EQ(trader["analysis_only"]["label"], "只看分析");
}

TEST(AssistantWhitelist, NormalisesValues) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* key;
    Json raw;
    Json expected;  // null: refused
  };
  // Text is trimmed and compared without regard to case, and Chinese words map to the stored
  // values. Synonyms belong to one key: "固定" is valid for the sizing mode but refused for the
  // timeframe. Range ends are inclusive, so 0.5 and 10 pass while 0.4 fails. An integer setting
  // drops the fraction, turning 9.7 into 9. A boolean is not taken as a number, and infinity and
  // "nan" are refused.
  const Case cases[] = {
      {"ai4_enabled", "开启", true},
      {"ai4_enabled", " OFF ", false},
      {"ai4_enabled", 1, true},
      {"ai4_enabled", false, false},
      {"ai4_enabled", 2, nullptr},
      {"ai4_enabled", "maybe", nullptr},
      {"pure_ai_timeframe_profile", "中线", "swing"},
      {"pure_ai_timeframe_profile", " Scalp ", "scalp"},
      {"pure_ai_timeframe_profile", "固定", nullptr},
      {"pure_ai_sizing_mode", "固定", "fixed"},
      {"pure_ai_trade_frequency", "every_analysis", "every_analysis"},
      {"pure_ai_min_reward_risk", 0.4, nullptr},
      {"pure_ai_min_reward_risk", 0.5, 0.5},
      {"pure_ai_min_reward_risk", "10", 10.0},
      {"pure_ai_min_reward_risk", inf, nullptr},
      {"pure_ai_min_reward_risk", "nan", nullptr},
      {"pure_ai_min_reward_risk", true, nullptr},
      {"trading_start_hour_beijing", 9.7, 9},
      {"trading_start_hour_beijing", 24, nullptr},
      {"trading_start_hour_beijing", -1, nullptr},
      {"exit_max_floating_loss", "-25.5", -25.5},
      {"mt5_executable", "C:/evil.exe", nullptr},
  };
  for (const Case& c : cases) {
    const std::optional<Json> got = normalize_setting_value(c.key, c.raw);
    if (c.expected.is_null()) {
      EXPECT_FALSE(got.has_value()) << c.key << " " << c.raw.dump();
    } else {
      // ASSERT stops the test here, because dereferencing an empty optional below would be
      // undefined.
      ASSERT_TRUE(got.has_value()) << c.key << " " << c.raw.dump();
      EXPECT_EQ(*got, c.expected) << c.key << " " << c.raw.dump();
      // Equality between Json numbers ignores integer versus floating point, so 9 would equal 9.0.
      // The type check makes sure the stored kind is right too.
      EXPECT_EQ(got->type(), c.expected.type()) << c.key;
    }
  }
}

TEST(AssistantWhitelist, ValidatesAModelsChanges) {
  Json raw = Json::array();
  raw.push_back("not a map");
  raw.push_back({{"key", "mt5_executable"}, {"value", "/tmp/x"}});
  raw.push_back({{"key", "ai4_enabled"}, {"value", "on"}});  // martingale only
  // A rejected entry does not claim its key, so the valid value 2 that follows is still accepted.
  raw.push_back({{"key", "pure_ai_max_risk_pct"}, {"value", 99}});  // out of range: skipped
  raw.push_back({{"key", "pure_ai_max_risk_pct"}, {"value", 2}, {"reason", std::string(400, 'r')}});
  raw.push_back({{"key", "pure_ai_max_risk_pct"}, {"value", 3}});  // the first valid one won
  raw.push_back({{"key", "analysis_only"}, {"value", "true"}});
  // Seven entries precede these five, which fills the limit of 12. Rejected entries count towards
  // it, so the well-formed one after them is not read.
  for (int i = 0; i < 5; ++i) raw.push_back({{"key", "weekend_filter_enabled"}, {"value", "bad"}});
  raw.push_back({{"key", "time_constraints_enabled"}, {"value", false}});  // the 13th entry
  const std::vector<SettingChange> got = validated_setting_changes(raw, "pure_ai");
  // Of 13 entries two remain: the risk percentage 2 and analysis_only.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].key, "pure_ai_max_risk_pct");
  // The integer 2 has been normalised to the floating-point form of this setting.
  EXPECT_EQ(got[0].value, 2.0);
  EXPECT_EQ(got[0].reason, std::string(300, 'r'));
  EXPECT_EQ(got[1].key, "analysis_only");
  // The entry gave no reason, so a default text is filled in.
  EXPECT_EQ(got[1].reason, "用户请求调整");
  // A single object is not accepted in place of a list, and the result is empty rather than an
  // error.
  EXPECT_TRUE(validated_setting_changes(Json{{"key", "analysis_only"}}, "pure_ai").empty());

  // Hybrid keeps the general keys only.
  const Json mixed = Json::array({{{"key", "pure_ai_max_risk_pct"}, {"value", 2}},
                                  {{"key", "ai4_enabled"}, {"value", true}},
                                  {{"key", "analysis_only"}, {"value", true}}});
  const auto hybrid = validated_setting_changes(mixed, "hybrid");
  ASSERT_EQ(hybrid.size(), 1u);
  EXPECT_EQ(hybrid[0].key, "analysis_only");
}

TEST(AssistantWhitelist, ChangesWrittenInTheQuestion) {
  struct Case {
    const char* question;
    const char* mode;
    const char* key;  // nullptr: nothing found
    double value;
  };
  // The setting name and the number must stand in the same sentence: a comma or colon may come
  // between them, but "。" ends the search. Traditional characters work as well. A confidence needs
  // a word for the order type, which selects the pending, stop or market key. Values found this
  // way still pass through the mode filter and the range check, so 0.3 and the martingale case
  // give nothing.
  const Case cases[] = {
      {"把盈亏比改成2", "pure_ai", "pure_ai_min_reward_risk", 2.0},
      {"最低盈亏比设为 2", "pure_ai", "pure_ai_min_reward_risk", 2.0},
      {"盈虧比：1.5", "pure_ai", "pure_ai_min_reward_risk", 1.5},
      {"把盈亏比改成2", "martingale", nullptr, 0},
      {"盈亏比 0.3", "pure_ai", nullptr, 0},  // outside the range
      {"LIMIT 挂单的置信度调到 65%", "pure_ai", "pure_ai_pending_min_confidence", 65},
      {"限价单最低信心 60", "pure_ai", "pure_ai_pending_min_confidence", 60},
      {"突破单的置信度改为70", "pure_ai", "pure_ai_stop_min_confidence", 70},
      {"市价入场置信度：80%", "pure_ai", "pure_ai_market_min_confidence", 80},
      {"市价。置信度80", "pure_ai", nullptr, 0},  // another sentence
      {"单笔风险1.5%", "pure_ai", "pure_ai_max_risk_pct", 1.5},
      {"单笔风险1.5", "pure_ai", nullptr, 0},  // the percent sign is required
      {"自动风险 3 %", "pure_ai", "pure_ai_max_risk_pct", 3},
  };
  for (const Case& c : cases) {
    const std::vector<SettingChange> got = explicit_setting_changes(c.question, c.mode);
    if (!c.key) {
      EXPECT_TRUE(got.empty()) << c.question;
      // There is no first element to inspect when nothing was found.
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.question;
    EXPECT_EQ(got[0].key, c.key) << c.question;
    EXPECT_DOUBLE_EQ(got[0].value.get<double>(), c.value) << c.question;
    EXPECT_EQ(got[0].reason, "用户在对话中明确要求");
    EXPECT_EQ(got[0].evidence, "用户原话");
  }
  // Several rules in one question give one change each, in rule order.
  const auto both = explicit_setting_changes("单笔风险2%，盈亏比1.8", "pure_ai");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].key, "pure_ai_min_reward_risk");
  EXPECT_EQ(both[1].key, "pure_ai_max_risk_pct");
}

TEST(AssistantWhitelist, ProposalKeepsRealChangesWithOldValueAndLabel) {
  foundation::Config config;
  // These become the old values that the proposal is compared with.
  config.pure_ai_min_reward_risk = 1.5;
  config.trading_start_hour_beijing = 8;
  const std::vector<SettingChange> changes = {
      {"pure_ai_min_reward_risk", 1.5, "r", "e"},   // equal: dropped
      {"trading_start_hour_beijing", 9, "r", "e"},
      {"ai4_enabled", false, "r", "e"},             // not in trader mode
  };
  const auto proposal = build_setting_proposal(changes, "pure_ai", config);
  ASSERT_TRUE(proposal.has_value());
  // Three changes go in: the ratio already equals 1.5 and ai4_enabled does not apply in this mode,
  // so the start hour alone is left, going from 8 to 9.
  ASSERT_EQ(proposal->size(), 1u);
  EXPECT_EQ((*proposal)[0].old_value, 8);
  EXPECT_EQ((*proposal)[0].label, "交易开始小时（北京时间）");
  // When no change is left the result is an empty optional, not an empty list, so having a value
  // means there is something to confirm.
  EXPECT_FALSE(build_setting_proposal({{"pure_ai_min_reward_risk", 1.5, "", ""}}, "pure_ai", config));
  EXPECT_FALSE(build_setting_proposal({}, "pure_ai", config));
}

TEST(AssistantWhitelist, CrossKeyRules) {
  foundation::Config config;
  // The rules look at the complete set of values after a change, since one changed key can
  // conflict with another that stayed the same. An empty string means accepted.
  Json p = whitelist_values(config);
  EXPECT_EQ(prospective_settings_refusal(p), "");
  // Each case alters its own copy of the accepted values, so that one rule alone is broken and the
  // message can be matched exactly.
  Json hours = p;
  hours["trading_start_hour_beijing"] = 8;
  hours["trading_end_hour_beijing"] = 8;
  EXPECT_EQ(prospective_settings_refusal(hours), "交易开始与结束小时不能相同");
  Json prob = p;
  // Equal thresholds are refused too: each step must be strictly lower than the one before.
  prob["ai4_recovery_probability"] = prob["ai4_expand_1_probability"];
  EXPECT_EQ(prospective_settings_refusal(prob), "AI4三个概率门槛必须逐级降低");
  Json loss = p;
  loss["ai4_expand_2_loss"] = 10.0;
  EXPECT_EQ(prospective_settings_refusal(loss), "AI4二级扩大浮亏不能小于一级");
}

TEST(AssistantWhitelist, ConfirmationText) {
  const std::vector<SettingChange> changes = {{"analysis_only", true, "", ""},
                                              {"pure_ai_min_reward_risk", 2.0, "", ""},
                                              {"trading_start_hour_beijing", 9, "", ""},
                                              {"pure_ai_timeframe_profile", "swing", "", ""}};
  // Labels replace keys and the order of the changes is kept. Booleans are written True and False,
  // a floating-point 2 keeps its ".0", and an integer has no decimal point.
  EXPECT_EQ(setting_confirmation_text(changes),
            "已确认并保存：只看分析=True、最低盈亏比=2.0、交易开始小时（北京时间）=9、"
            "交易员模式时间框架=swing。新设置从下一次相关分析或调度开始生效。");
  EXPECT_EQ(setting_value_text(0.25), "0.25");
  EXPECT_EQ(setting_value_text(false), "False");
}

TEST(AssistantRepairs, OfferedByKeywordInTraderModeOnly) {
  struct Case {
    const char* question;
    const char* mode;
    const char* action;  // nullptr: no offer
  };
  // A general request such as "修复一下" names nothing to repair and gets no offer. With a target, the
  // noun picks the action: AI interface, symbol or stuck loop. "重新调用" is offered in pure_ai and
  // refused in martingale, so the mode is checked as well as the words.
  const Case cases[] = {
      {"立即重试", "pure_ai", nullptr},
      {"重新调用", "pure_ai", "retry_ai"},
      {"帮我修复AI接口", "pure_ai", "retry_ai"},
      {"修复交易员模式的品种", "pure_ai", "sync_mt5_symbol"},
      {"请修复 Symbol", "pure_ai", "sync_mt5_symbol"},
      {"自动处理交易员模式卡住的循环", "pure_ai", "reset_pure_ai_retry"},
      {"修复一下", "pure_ai", nullptr},
      {"重新调用", "martingale", nullptr},
      {"修复品种", "hybrid", nullptr},
  };
  for (const Case& c : cases) {
    const auto offer = safe_repair_offer(c.question, c.mode);
    if (!c.action) {
      EXPECT_FALSE(offer.has_value()) << c.question;
    } else {
      ASSERT_TRUE(offer.has_value()) << c.question;
      EXPECT_EQ(offer->action, c.action) << c.question;
      EXPECT_FALSE(offer->title.empty());
    }
  }
}

TEST(AssistantRepairs, SymbolFromTheMailboxMustPassTheSaveRule) {
  struct Case {
    std::string symbol;
    bool ok;
  };
  // The length limit is 48, shown by the pair of 48 and 49. Path separators, wildcards, quotes and
  // control characters are refused, but letters outside ASCII are allowed. U+0085 takes two bytes
  // in UTF-8, so the check must look at decoded characters: rejecting high bytes would also refuse
  // "黄金".
  const Case cases[] = {
      {"XAUUSDc", true},
      {"XAUUSD.m", true},
      {"XAUUSD-黄金", true},
      {"", false},
      {std::string(48, 'X'), true},
      {std::string(49, 'X'), false},
      {"XAUUSD/../../x", false},
      {"XAUUSD\\x", false},
      {"XAUUSD:1", false},
      {"XAUUSD*", false},
      {"XAUUSD?", false},
      {"XAUUSD\"", false},
      {"XAUUSD<>", false},
      {"XAUUSD|", false},
      {"XAUUSD\n", false},
      {std::string("XAUUSD\x7f"), false},
      {"XAUUSD\xc2\x85", false},  // U+0085, a C1 control
  };
  for (const Case& c : cases) EXPECT_EQ(acceptable_symbol(c.symbol), c.ok) << c.symbol;
}

}  // namespace
}  // namespace qv::operator_ui
