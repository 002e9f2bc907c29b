/*
 * Drives the settings dialog offscreen, from the stored config it opens with to the form it hands
 * to the save callback. Each test builds a SettingsDialogInput with input_with, changes widgets
 * found by field key or object name, and reads back the form, status line, section visibility or
 * dialog result. A box function collects messages in place of real boxes. The single QApplication
 * must exist before a dialog is built, so each test calls app() first. Work started by buttons may
 * finish on worker threads, so it is joined and its events processed before results are read.
 */
#include "operator/settings_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "operator/settings_fields.h"
#include "support/fake_ai_provider.h"
#include "support/temp_dir.h"

namespace qv::operator_ui {
namespace {

// One offscreen application for the program, made when the first dialog test
// runs and destroyed before the program ends (fonts are released with it).
class QtEnvironment : public ::testing::Environment {
 public:
  // Creates the application on the first call and returns the same one afterwards. The platform
  // variable has to be set before the constructor runs, because Qt picks its platform plugin
  // there; set later, it would have no effect.
  static QApplication& app() {
    if (!instance_) {
      qputenv("QT_QPA_PLATFORM", "offscreen");
      instance_ = new QApplication(argc_, argv_);
    }
    return *instance_;
  }
  // Runs after the last test. If no dialog test ran, the pointer is still null and the delete does
  // nothing.
  void TearDown() override {
    delete instance_;
    instance_ = nullptr;
  }

 private:
  // QApplication keeps a reference to argc and uses argv for as long as it lives, so both are
  // static instead of locals of app(). The name is a writable array because argv takes char*, not
  // const char*.
  static inline int argc_ = 1;
  static inline char name_[] = "settings_dialog_test";
  static inline char* argv_[] = {name_, nullptr};
  static inline QApplication* instance_ = nullptr;
};
// Registration happens during static initialisation, before the tests run. GoogleTest takes
// ownership of the environment and deletes it, so this pointer must not be deleted here.
[[maybe_unused]] const auto* const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

QApplication& app() { return QtEnvironment::app(); }

// Takes the config by value, so the end hour set here does not reach the caller's copy. Tests that
// validate against their own config set the same hour there too.
SettingsDialogInput input_with(foundation::Config config) {
  config.trading_end_hour_beijing = 3;
  return {.config = config,
          .provider = {{"model", "m1"}, {"base_url", "https://api.example.com"}, {"api_key", "k"}},
          .accounts = {{.account_id = "id-1", .exchange = "binance", .name = "Main"},
                       {.account_id = "id-2", .exchange = "okx", .name = "Alt", .testnet = true}}};
}

QString q_path(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

// Reads what the widget shows: the typed text, the current choice or the check box's caption, not
// its checked state. Another kind of widget, or null, gives an empty string.
QString text_of(QWidget* w) {
  if (auto* edit = qobject_cast<QLineEdit*>(w)) return edit->text();
  if (auto* combo = qobject_cast<QComboBox*>(w)) return combo->currentText();
  if (auto* box = qobject_cast<QCheckBox*>(w)) return box->text();
  return {};
}

TEST(SettingsDialog, EveryFieldIsPresentWithItsHelpText) {
  app();
  SettingsDialog dialog(input_with(foundation::Config()), nullptr);
  // Walks the field table itself, so a field added there without a widget in the dialog fails
  // here. A field with no help text must have no help mark at all.
  for (const SettingsField& f : settings_fields()) {
    QWidget* w = dialog.input(f.key);
    ASSERT_NE(w, nullptr) << f.key;
    EXPECT_EQ(w->objectName().toStdString(), f.key);
    if (f.help.empty()) {
      EXPECT_EQ(dialog.help_mark(f.key), nullptr) << f.key;
    } else {
      ASSERT_NE(dialog.help_mark(f.key), nullptr) << f.key;
      EXPECT_EQ(dialog.help_mark(f.key)->toolTip().toStdString(), f.help) << f.key;
    }
  }
  EXPECT_EQ(text_of(dialog.input("exit_max_floating_loss")).toStdString(), "-10");
  EXPECT_EQ(text_of(dialog.input("high_drawdown_safe_exit")).toStdString(), "100.0");
  EXPECT_EQ(text_of(dialog.input("ai4_enabled")).toStdString(), "开启（关闭后固定按 -10 USC 盈亏目标退出）");
  EXPECT_EQ(qobject_cast<QLineEdit*>(dialog.input("api_key"))->echoMode(), QLineEdit::Password);
  EXPECT_EQ(dialog.advanced_status()->text().toStdString(), "使用通用接口：AI1-4共用以上配置");
  EXPECT_TRUE(dialog.input("model")->isEnabled());
}

TEST(SettingsDialog, OpeningFollowsTheStoredCodesVenuesAndRoleProviders) {
  app();
  foundation::Config c;
  c.pure_ai_trade_frequency = "hourly";  // outside its map
  c.martingale_venue = "exchange";
  c.martingale_exchange_account_id = "id-2";
  c.pure_ai_exchange_account_id = "gone";
  SettingsDialogInput in = input_with(c);
  // With MT5 not set up, the trader venue opens as the exchange and its section is visible.
  in.mt5_configured = false;
  // One stored role provider is enough to switch the dialog to per-role mode: the common model
  // field is disabled, and the form reports per_role_enabled.
  in.provider["advanced"] = {{"ai2", {{"model", "m2"}, {"base_url", "https://two.example"}, {"api_key", "k2"}}}};
  SettingsDialog dialog(in, nullptr);

  // A code outside the map opens as 中频, the fallback choice, instead of leaving the box blank.
  EXPECT_EQ(text_of(dialog.input("pure_ai_trade_frequency")).toStdString(), "中频");
  EXPECT_EQ(text_of(dialog.input("pure_ai_venue")).toStdString(), "币圈交易所");
  EXPECT_FALSE(dialog.trader_exchange_section()->isHidden());
  EXPECT_FALSE(dialog.martingale_exchange_section()->isHidden());
  // The martingale runs on the exchange: its safe-exit line is in the venue's currency.
  EXPECT_EQ(text_of(dialog.input("ai4_enabled")).toStdString(), "开启（关闭后固定按 -10 USDT 盈亏目标退出）");
  // The caption follows the venue box at once, without a save: USC for MT5, USDT for the exchange.
  qobject_cast<QComboBox*>(dialog.input("martingale_venue"))->setCurrentText("MT5经纪商");
  EXPECT_EQ(text_of(dialog.input("ai4_enabled")).toStdString(), "开启（关闭后固定按 -10 USC 盈亏目标退出）");
  qobject_cast<QComboBox*>(dialog.input("martingale_venue"))->setCurrentText("币圈交易所");
  EXPECT_EQ(text_of(dialog.input("martingale_exchange_account_id")).toStdString(), "Alt · OKX");
  // The stored id "gone" matches neither account, so the box shows no selection instead of picking
  // another account.
  EXPECT_EQ(text_of(dialog.input("pure_ai_exchange_account_id")).toStdString(), "");
  EXPECT_FALSE(dialog.input("model")->isEnabled());
  EXPECT_EQ(dialog.advanced_status()->text().toStdString(), "已启用高级接口：通用接口仅作为备用配置");

  qobject_cast<QComboBox*>(dialog.input("martingale_venue"))->setCurrentText("MT5经纪商");
  EXPECT_TRUE(dialog.martingale_exchange_section()->isHidden());
  const SettingsForm form = dialog.form();
  EXPECT_EQ(form.values["martingale_venue"], "mt5");
  // Hiding the section does not clear it: the account id stays in the form after the venue moves
  // to MT5, so switching back loses nothing.
  EXPECT_EQ(form.values["martingale_exchange_account_id"], "id-2");
  EXPECT_EQ(form.values["pure_ai_venue"], "exchange");
  EXPECT_TRUE(form.per_role_enabled);
  EXPECT_EQ(form.per_role_providers["ai2"]["model"], "m2");
}

TEST(SettingsDialog, SaveButtonShowsARefusalOrClosesAfterSuccess) {
  app();
  foundation::Config c;
  std::vector<SettingsForm> seen;
  bool succeed = false;
  // The callback captures succeed by reference, so one dialog can be refused first and then saved
  // with a second click.
  SettingsDialog dialog(input_with(c), [&](const SettingsForm& form) {
    seen.push_back(form);
    if (!succeed) return SaveResult{.refusal = "数值设置无效：风险数值必须大于0"};
    return SaveResult{.saved = true, .success_text = "设置已经保存。", .detail = "自动纠正：x"};
  });
  std::vector<std::string> boxes;
  dialog.set_box_function([&](const QString& title, const QString&, bool) { boxes.push_back(title.toStdString()); });
  qobject_cast<QLineEdit*>(dialog.input("high_drawdown_safe_exit"))->setText("0");
  QPushButton* save = dialog.findChild<QPushButton*>("save");
  ASSERT_NE(save, nullptr);
  save->click();
  ASSERT_EQ(seen.size(), 1u);
  // Values travel as text: the typed "0" reaches the callback unchanged, and the stored hour 3
  // arrives as "3". Judging them is the callback's part.
  EXPECT_EQ(seen[0].values["high_drawdown_safe_exit"], "0");
  EXPECT_EQ(seen[0].values["trading_end_hour_beijing"], "3");
  EXPECT_EQ(seen[0].model, "m1");
  EXPECT_EQ(dialog.status_line()->text().toStdString(), "数值设置无效：风险数值必须大于0");
  EXPECT_EQ(boxes, std::vector<std::string>{"设置未保存"});
  // A refusal must leave the dialog unaccepted, so the user can correct the value and click save
  // again.
  EXPECT_NE(dialog.result(), QDialog::Accepted);

  succeed = true;
  save->click();
  EXPECT_EQ(dialog.detail_line()->text().toStdString(), "自动纠正：x");
  EXPECT_EQ(boxes.back(), "保存成功");
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST(SettingsDialog, TheFormOfAnOpenedDialogPassesTheSave) {
  app();
  foundation::Config c;
  c.pure_ai_venue = "exchange";
  c.pure_ai_exchange_account_id = "id-1";
  c.pure_ai_exchange_symbol = "BTCUSDT";
  SettingsDialog dialog(input_with(c), nullptr);
  const SettingsForm form = dialog.form();
  // Matches the hour that input_with put in the dialog's copy; otherwise the form and the current
  // config would differ by a change nobody made.
  c.trading_end_hour_beijing = 3;
  // The catalogue holds the stored symbol, so the exchange binding can be checked without loading
  // symbols.
  const Validation v = validate_settings(form, {.current = &c, .trader_catalog = {"BTCUSDT"}});
  ASSERT_TRUE(v.settings) << v.refusal;
  EXPECT_EQ(v.settings->config_keys["pure_ai_exchange_account_id"], "id-1");
  EXPECT_EQ(v.settings->config_keys["exit_max_floating_loss"], -10.0);
  // Opening and reading the form without touching it must not count as a new account or symbol
  // binding.
  EXPECT_FALSE(v.settings->changes.trader_binding);
}

// MT5 missing at opening shows the trader venue as the exchange; MT5 set up on
// the general tab in the same dialog must not leave the save tripping over a
// trader tab the user never opened.
TEST(SettingsDialog, AVenueTheDialogChoseFollowsTheMt5SetUpInIt) {
  app();
  testing::TempDir temp;
  // An empty file is enough here, since the program is never started.
  testing::write_text(temp / "mt5" / "terminal64.exe", "");
  std::filesystem::create_directories(temp / "data" / "MQL5");
  std::filesystem::create_directories(temp / "data" / "config");
  std::filesystem::create_directories(temp / "half" / "MQL5");  // no config folder
  struct Case {
    const char* name;
    const char* user_pick;  // a trader venue the user chose himself, or null
    std::filesystem::path data_folder;
    const char* venue;      // the venue the save receives
    std::string refusal;    // empty: saved
  };
  const std::string exchange_refusal =
      "数值设置无效：选择币圈交易所时必须选择账户和交易品种（请检查：交易员模式 → 交易所账户）";
  // The first two cases differ only in the config folder, which decides whether the untouched
  // venue turns to MT5. The third has a complete folder, but an explicit choice of the exchange
  // wins, and the save is then refused because no account is selected.
  const Case cases[] = {
      {"untouched, MT5 set up", nullptr, temp / "data", "mt5", ""},
      {"untouched, data folder without config", nullptr, temp / "half", "exchange", exchange_refusal},
      {"the user picked the exchange", "币圈交易所", temp / "data", "exchange", exchange_refusal},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    foundation::Config c;
    c.pure_ai_venue = "mt5";
    SettingsDialogInput in = input_with(c);
    in.mt5_configured = false;
    // The callback validates against this config by reference, so the hour must be set before
    // save() runs.
    c.trading_end_hour_beijing = 3;
    std::string seen_venue;
    // Records the venue, then runs the real validation, so a refusal carries the same text and
    // field that the settings rules produce.
    SettingsDialog dialog(in, [&](const SettingsForm& form) {
      seen_venue = form.values["pure_ai_venue"].get<std::string>();
      const Validation v = validate_settings(form, {.current = &c});
      return v.settings ? SaveResult{.saved = true} : SaveResult{.refusal = v.refusal, .field = v.field};
    });
    std::vector<std::pair<std::string, std::string>> boxes;
    dialog.set_box_function([&](const QString& t, const QString& x, bool) {
      boxes.emplace_back(t.toStdString(), x.toStdString());
    });
    auto* venue = qobject_cast<QComboBox*>(dialog.input("pure_ai_venue"));
    ASSERT_EQ(venue->currentText().toStdString(), "币圈交易所");
    if (k.user_pick) {
      venue->setCurrentText(QString::fromUtf8(k.user_pick));
      // Qt sends activated for a user's choice, not for setCurrentText. The box already shows the
      // exchange here, so the text does not change, and this signal is the only sign that the user
      // picked it.
      emit venue->activated(venue->currentIndex());
    }
    qobject_cast<QLineEdit*>(dialog.input("mt5_executable"))->setText(q_path(temp / "mt5" / "terminal64.exe"));
    qobject_cast<QLineEdit*>(dialog.input("mt5_data_dir"))->setText(q_path(k.data_folder));
    dialog.save();
    EXPECT_EQ(seen_venue, k.venue);
    if (k.refusal.empty()) {
      EXPECT_EQ(dialog.result(), QDialog::Accepted);
      continue;
    }
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.status_line()->text().toStdString(), k.refusal);
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back(), (std::pair<std::string, std::string>{"设置未保存", k.refusal}));
    // Drawn as an error, not in the green of ordinary progress.
    dialog.status_line()->ensurePolished();
    // The dialog is never shown, so the polishing that showing would bring is requested just
    // above, before the colour is read.
    EXPECT_EQ(dialog.status_line()->palette().color(QPalette::WindowText), QColor("#f87171"));
  }
}

TEST(SettingsDialog, ButtonsTestTheProviderLoadSymbolsAndInstallPrograms) {
  app();
  testing::FakeAiProvider ai;
  ai.set_default_answer(R"({"ok": true})");
  testing::TempDir temp;
  std::filesystem::create_directories(temp / "data" / "MQL5");
  testing::write_text(temp / "install" / "mql5" / "EA.ex5", "ea");

  SettingsDialogInput in = input_with(foundation::Config());
  in.provider["base_url"] = ai.base_url();
  in.services.install_root = temp / "install";
  // Supplies fixed paths instead of searching the machine. Only the data folder exists on disk,
  // which is enough for the later install.
  in.services.detect_mt5 = [&] {
    return std::pair{std::optional<std::filesystem::path>(temp / "t.exe"),
                     std::optional<std::filesystem::path>(temp / "data")};
  };
  std::vector<std::string> loads;
  // Returns names in mixed case and out of order, to show below what the dialog does with them.
  // The recorded ids are read only after settle() has joined the workers.
  in.services.load_symbols = [&](const std::string& id) {
    loads.push_back(id);
    return std::vector<std::string>{"solusdt", "BTCUSDT"};
  };
  SettingsDialog dialog(in, nullptr);
  std::vector<std::pair<std::string, std::string>> boxes;
  dialog.set_box_function([&](const QString& t, const QString& x, bool) {
    boxes.emplace_back(t.toStdString(), x.toStdString());
  });
  // Joining comes first, so that the results have been posted; processing events then delivers
  // them to the dialog. In the other order, a result posted late would still be waiting when the
  // test reads it.
  auto settle = [&] {
    dialog.join_workers();
    QCoreApplication::processEvents();
  };

  dialog.findChild<QPushButton*>("test_ai")->click();
  settle();
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes.back(), (std::pair<std::string, std::string>{"AI连接成功", "已用真实分析兼容层成功调用模型：m1"}));
  EXPECT_EQ(ai.requests().back().api_key, "k");

  // The count before the click proves that the refused address causes no further request to the
  // fake server.
  const std::size_t sent = ai.request_count();
  qobject_cast<QLineEdit*>(dialog.input("base_url"))->setText("http://localhost.evil.example");
  dialog.findChild<QPushButton*>("test_ai")->click();
  settle();
  EXPECT_EQ(boxes.back().second, "AI API地址必须使用 HTTPS（本机接口除外）");
  EXPECT_EQ(ai.request_count(), sent);

  dialog.findChild<QPushButton*>("detect_mt5")->click();
  EXPECT_EQ(boxes.back().first, "自动识别完成");
  // Depends on the detect click before it, which supplied the data folder. EA.ex5 is copied from
  // mql5 under the install root to MQL5/Experts in that folder. Both clicks finish their work
  // before returning, so no settle() is needed.
  dialog.findChild<QPushButton*>("install_ea")->click();
  EXPECT_EQ(boxes.back().first, "安装完成");
  EXPECT_TRUE(std::filesystem::exists(temp / "data" / "MQL5" / "Experts" / "EA.ex5"));

  auto* account = qobject_cast<QComboBox*>(dialog.input("pure_ai_exchange_account_id"));
  account->setCurrentText("Main · BINANCE");
  dialog.refresh_trader_symbols();
  settle();
  // The loader receives the account's id, not its caption, and runs once for the one refresh.
  EXPECT_EQ(loads, std::vector<std::string>{"id-1"});
  // Names are put in upper case and sorted: solusdt and BTCUSDT become BTCUSDT, SOLUSDT.
  EXPECT_EQ(dialog.trader_catalog(), (std::vector<std::string>{"BTCUSDT", "SOLUSDT"}));
  EXPECT_EQ(dialog.status_line()->text().toStdString(), "已读取 2 个交易所品种");

  // A load overtaken by a request with no account leaves the catalogue empty.
  dialog.refresh_trader_symbols();
  // Index -1 clears the selection, so the next refresh has no account to load for.
  account->setCurrentIndex(-1);
  dialog.refresh_trader_symbols();
  settle();
  // settle() also delivers whatever the first load posted, so an empty catalogue shows that its
  // late result was dropped.
  EXPECT_TRUE(dialog.trader_catalog().empty());
}

}  // namespace
}  // namespace qv::operator_ui
