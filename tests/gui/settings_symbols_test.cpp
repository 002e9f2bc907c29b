// The exchange symbol boxes of the settings window as a user types into them,
// and the save's check of the two exchange symbols, over the catalogues of the
// fake Binance and the fake OKX. Keys and clicks go through the window as the
// platform delivers them, so an open list takes what it would take from a user.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <memory>

#include "event_pump.h"
#include "foundation/clock.h"
#include "foundation/secret_store.h"
#include "foundation/text.h"
#include "operator/account_manager_window.h"
#include "operator/settings_dialog.h"
#include "settings_prompts.h"
#include "support/fake_binance.h"
#include "support/fake_okx.h"
#include "support/httplib_client.h"
#include "support/temp_dir.h"

namespace qv::operator_ui {
namespace {

struct Venue {
  std::string exchange;
  std::string btcusdt;  // the instrument "BTCUSDT" names on this venue
  std::string ethusdt;  // another one
};
void PrintTo(const Venue& v, std::ostream* os) { *os << v.exchange; }

const Venue kBinance{"binance", "BTCUSDT", "ETHUSDT"};
const Venue kOkx{"okx", "BTC-USDT-SWAP", "ETH-USDT-SWAP"};

constexpr const char* kKey = "sym-key-1";
constexpr const char* kSecret = "SYMSECRET9";
constexpr const char* kPass = "Sym#phrase1";

// The window's side of the save: the catalogues the dialog loaded.
class DialogTargets : public SettingsTargets {
 public:
  SettingsDialog* dialog = nullptr;
  EngineFlags engine_flags() override { return {}; }
  BridgeView bridge_view() override { return {}; }
  std::vector<std::string> trader_catalog() override { return dialog ? dialog->trader_catalog() : std::vector<std::string>{}; }
  std::vector<std::string> martingale_catalog() override {
    return dialog ? dialog->martingale_catalog() : std::vector<std::string>{};
  }
  void switch_timeframe_profile(const std::string&, const std::string&) override {}
  void reconfigure(const foundation::Config&, const SettingsChanges&) override {}
};

class SettingsSymbols : public ::testing::TestWithParam<Venue> {
 protected:
  SettingsSymbols()
      : protector_(temp_ / "keys", foundation::MachineIdentity{"id", "user", "/home/u", "host"}),
        store_(temp_.path(), [this](const std::string& s) { return protector_.protect(s); },
               [this](const std::string& s) { return protector_.unprotect(s); }) {
    if (okx()) {
      okx_ = std::make_unique<testing::FakeOkx>(kKey, kSecret, kPass, clock_, false, 1);
    } else {
      binance_ = std::make_unique<testing::FakeBinance>(kKey, kSecret, clock_, 1);
    }
    Json credentials = {{"api_key", kKey}, {"api_secret", kSecret}};
    if (okx()) credentials["passphrase"] = kPass;
    account_id_ = store_.save(GetParam().exchange, "Main", credentials);
  }
  bool okx() const { return GetParam().exchange == "okx"; }
  std::vector<std::string> base_urls() const { return okx_ ? okx_->base_urls() : binance_->base_urls(); }

  // The settings as the user has them: both engines on the exchange account,
  // the trader's and the ladder's symbols saved before.
  foundation::Config saved_settings() const {
    foundation::Config c;
    c.pure_ai_venue = "exchange";
    c.pure_ai_exchange_account_id = account_id_;
    c.pure_ai_exchange_symbol = GetParam().ethusdt;
    c.martingale_venue = "exchange";
    c.martingale_exchange_account_id = account_id_;
    c.martingale_exchange_symbol = GetParam().ethusdt;
    return c;
  }

  // The dialog over the settings, saved by the real save into the scratch
  // folder; shown, active, on the tab of `box`.
  std::unique_ptr<SettingsDialog> open(const foundation::Config& settings, const char* box) {
    shared_ = std::make_unique<foundation::SharedConfig>(settings);
    saver_ = std::make_unique<SettingsSaver>(
        *shared_, targets_,
        SettingsFiles{.config = temp_ / "config.json", .provider = temp_ / "private" / "provider.json",
                      .telegram = temp_ / "private" / "telegram.json", .protector = &protector_});
    SettingsDialogInput in;
    in.config = settings;
    in.provider = {{"api_key", "sk-test"}};
    in.accounts = store_.list();
    in.mt5_configured = false;
    in.services.load_symbols = [this](const std::string& id) {
      const std::optional<Json> account = store_.get(id, true);
      if (!account) throw std::runtime_error("no account");
      return venues::create_exchange_api(*account, {clock_, http_, base_urls()})->symbols();
    };
    in.services.prompts = script_.prompts();
    auto dialog = std::make_unique<SettingsDialog>(in, [this](const SettingsForm& form) { return saver_->save(form); });
    targets_.dialog = dialog.get();
    dialog->set_box_function([this](const QString& title, const QString& text, bool) {
      boxes_.push_back(title.toStdString() + ": " + text.toStdString());
    });
    const bool martingale = std::string_view(box) == "martingale_exchange_symbol";
    dialog->findChild<QTabWidget*>()->setCurrentIndex(martingale ? 1 : 2);
    dialog->show();
    dialog->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    return dialog;
  }

  // "刷新品种" of the box's section, finished.
  static void refresh(SettingsDialog& dialog, const char* box) {
    const bool martingale = std::string_view(box) == "martingale_exchange_symbol";
    dialog.findChild<QPushButton*>(martingale ? "refresh_martingale_symbols" : "refresh_trader_symbols")->click();
    ASSERT_TRUE(testing::pump_until([&] {
      dialog.join_workers();
      return !(martingale ? dialog.martingale_catalog() : dialog.trader_catalog()).empty();
    })) << dialog.status_line()->text().toStdString();
  }

  // Types the text one key at a time into the focused box, through the
  // window, with the event loop running between keys as it does for a person.
  static void type_into(SettingsDialog& dialog, const char* box, const std::string& text) {
    auto* combo = qobject_cast<QComboBox*>(dialog.input(box));
    combo->lineEdit()->setFocus();  // the combo keeps the focus and hands keys to its line
    ASSERT_TRUE(testing::pump_until([&] { return QApplication::focusWidget() == combo; }));
    for (char ch : text) {
      QTest::keyClick(dialog.windowHandle(), ch);
      test::drain_events();
    }
  }

  // One left click where the user sees the button, through the window.
  static void click(SettingsDialog& dialog, QPushButton* button) {
    const QPoint at = button->mapTo(&dialog, button->rect().center());
    QTest::mouseClick(dialog.windowHandle(), Qt::LeftButton, Qt::NoModifier, at);
    test::drain_events();
  }

  std::string last_box() const { return boxes_.empty() ? std::string() : boxes_.back(); }

  testing::TempDir temp_;
  foundation::SecretProtector protector_;
  venues::ExchangeAccountStore store_;
  foundation::ManualClock clock_{1767000000.0};
  std::unique_ptr<testing::FakeBinance> binance_;
  std::unique_ptr<testing::FakeOkx> okx_;
  std::shared_ptr<foundation::HttpClient> http_ = testing::make_test_http_client();
  std::string account_id_;
  test::ScriptedPrompts script_;
  DialogTargets targets_;
  std::unique_ptr<foundation::SharedConfig> shared_;
  std::unique_ptr<SettingsSaver> saver_;
  std::vector<std::string> boxes_;
};

INSTANTIATE_TEST_SUITE_P(Venues, SettingsSymbols, ::testing::Values(kBinance, kOkx),
                         [](const auto& info) { return info.param.exchange; });

// Binance lists BTCUSDC beside BTCUSDT and OKX names BTC-USDT-SWAP: a box that
// opens its list or completes inline ends on another text than the one typed.
TEST_P(SettingsSymbols, TypingASymbolKeepsEveryKeyAndOneClickSavesIt) {
  for (const char* box : {"pure_ai_exchange_symbol", "martingale_exchange_symbol"}) {
    SCOPED_TRACE(box);
    boxes_.clear();
    std::unique_ptr<SettingsDialog> dialog = open(saved_settings(), box);
    refresh(*dialog, box);
    auto* combo = qobject_cast<QComboBox*>(dialog->input(box));
    combo->clearEditText();
    type_into(*dialog, box, "BTCUSDT");
    EXPECT_EQ(combo->currentText().toStdString(), "BTCUSDT");
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr) << "the list opens only when the user asks for it";
    // A key in the middle lands where the cursor is, though the list changes under it.
    for (int i = 0; i < 4; ++i) QTest::keyClick(dialog->windowHandle(), Qt::Key_Left);
    QTest::keyClick(dialog->windowHandle(), Qt::Key_Backspace);
    test::drain_events();
    EXPECT_EQ(combo->currentText().toStdString(), "BTUSDT");
    type_into(*dialog, box, "C");
    EXPECT_EQ(combo->currentText().toStdString(), "BTCUSDT");
    // Both boxes filter alike: OKX's "BTC-USDT-SWAP" is a match for "BTCUSDT".
    EXPECT_GE(combo->findText(QString::fromStdString(GetParam().btcusdt)), 0) << "the list holds the matches";
    EXPECT_EQ(combo->findText(QString::fromStdString(GetParam().ethusdt)), -1) << "and only them";

    click(*dialog, dialog->findChild<QPushButton*>("save"));
    ASSERT_EQ(last_box().rfind("保存成功", 0), 0u) << last_box();
    // The ladder runs on the exchange: the text names the venue, not MT5, for it.
    const std::string venue = "（" + foundation::ascii_upper(GetParam().exchange) + "）";
    EXPECT_EQ(last_box(), "保存成功: 交易所设置已经保存。无需安装MT5即可使用交易员模式" + venue + "和马丁模式" + venue +
                              "的币圈交易；交易员模式-MT5会保持不可用，直到以后配置MT5。");
    const std::string key = box;
    EXPECT_EQ(shared_->snapshot()->to_json()[key], GetParam().btcusdt);
  }
}

// The ladder's symbol is checked against the ladder's catalogue as the
// trader's is against its own: a symbol the venue does not list is refused at
// the save, in the words the trader's refusal has, naming the tab and the field.
TEST_P(SettingsSymbols, ALadderSymbolTheVenueDoesNotListIsRefusedAtTheSave) {
  const char* box = "martingale_exchange_symbol";
  std::unique_ptr<SettingsDialog> dialog = open(saved_settings(), box);
  refresh(*dialog, box);
  auto* combo = qobject_cast<QComboBox*>(dialog->input(box));
  combo->clearEditText();
  type_into(*dialog, box, "NOSUCHUSDT");
  click(*dialog, dialog->findChild<QPushButton*>("save"));
  const std::string refusal =
      "交易品种不存在或不属于当前永续合约目录：NOSUCHUSDT。可输入 SOL、SAND 等简称后从列表选择。"
      "（请检查：马丁模式 → 交易所品种）";
  EXPECT_EQ(last_box(), "设置未保存: " + refusal);
  EXPECT_EQ(dialog->status_line()->text().toStdString(), refusal);
  EXPECT_TRUE(dialog->isVisible()) << "the dialog stays open with the fields as typed";
  EXPECT_EQ(combo->currentText().toStdString(), "NOSUCHUSDT");
  EXPECT_FALSE(std::filesystem::exists(temp_ / "config.json"));
  EXPECT_EQ(shared_->snapshot()->martingale_exchange_symbol, GetParam().ethusdt);
}

}  // namespace
}  // namespace qv::operator_ui
