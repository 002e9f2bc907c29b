/*
 * Builds the settings window from the settings_fields() table and reads it back into a
 * SettingsForm on saving. Each widget is kept in inputs_ under its field's key, and later code
 * fetches it by key and casts it to the type field_widget made. Choice boxes show labels, so
 * choice maps and account_ids_ translate between labels and stored codes or ids. Connection tests
 * and symbol loads run on workers_ and post their results to the event loop, where a symbol list
 * counts only if its generation is current. The dialog closes as accepted once a save result says
 * saved.
 */
#include "operator/settings_dialog.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "foundation/text.h"
#include "foundation/values.h"
#include "venues/exchange_catalog.h"
#include "venues/venue_errors.h"
#include "operator/account_manager.h"
#include "operator/account_manager_window.h"
#include "operator/role_providers_dialog.h"
#include "operator/settings_fields.h"

namespace qv::operator_ui {
namespace {

// The length is passed because a string_view need not end in a zero byte.
QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
std::string s(const QString& text) { return text.toStdString(); }

std::string ai4_check_text(double exit_loss, const std::string& currency) {
  // {:g} drops trailing zeros, so a limit of 100.0 reads "100" here.
  return fmt::format("开启（关闭后固定按 {:g} {} 盈亏目标退出）", exit_loss, currency);
}

// The status line: ordinary progress in green, a refusal or failure in red.
constexpr const char* kStatusStyle = "color: #70d6a0;";
constexpr const char* kRefusalStyle = "color: #f87171; font-weight: bold;";

// Numbers as the fields show them: 100.0 stays 100.0.
std::string shown_value(const Json& value) { return foundation::to_text(value); }

}  // namespace

// The order of the steps matters. The account maps come before the fields that read them, the
// widgets before connect_venue_followers looks them up, and the status labels before the two
// updates at the end write to them.
SettingsDialog::SettingsDialog(const SettingsDialogInput& in, SaveFunction save, QWidget* parent)
    : QDialog(parent), save_(std::move(save)), services_(in.services), workers_(this, in.services.threads) {
  setWindowTitle(q("Quorvantis 设置"));
  resize(760, 760);
  setMinimumSize(680, 560);
  setStyleSheet("QDialog { background: #07111f; }");

  const foundation::Config& c = in.config;
  // The per-role map is taken over only if it is an object; later code relies on that when it asks
  // whether the map is empty.
  if (in.provider.is_object() && in.provider.contains("advanced") && in.provider["advanced"].is_object()) {
    role_providers_ = in.provider["advanced"];
  }
  std::map<std::string, std::string> account_labels;  // id -> label
  for (const venues::ExchangeAccount& a : in.accounts) {
    account_ids_[account_label(a)] = a.account_id;  // a shared label maps to the later account
    account_exchanges_[a.account_id] = a.exchange;
  }
  // Reversed from account_ids_ and not from the input. An account whose label was taken by a later
  // one thus has no label here, and its choice box shows nothing selected.
  for (const auto& [label, id] : account_ids_) account_labels[id] = label;

  auto* outer = new QVBoxLayout(this);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  auto* content = new QWidget(scroll);
  auto* content_layout = new QVBoxLayout(content);
  content_layout->setContentsMargins(18, 18, 18, 18);
  auto* tabs = new QTabWidget(content);
  content_layout->addWidget(tabs);
  scroll->setWidget(content);
  outer->addWidget(scroll, 1);

  std::map<SettingsTab, QGridLayout*> grids;
  for (SettingsTab tab : {SettingsTab::General, SettingsTab::Martingale, SettingsTab::Trader, SettingsTab::Hybrid}) {
    auto* page = new QWidget(tabs);
    auto* grid = new QGridLayout(page);
    grid->setContentsMargins(16, 16, 16, 16);
    grid->setColumnStretch(1, 1);
    tabs->addTab(page, q(tab_title(tab)));
    grids[tab] = grid;
  }
  // Both groups start without a parent. The field loop uses that to see whether a group has been
  // placed yet.
  martingale_section_ = new QGroupBox(q("马丁交易所账户与品种"));
  trader_section_ = new QGroupBox(q("币圈交易所设置"));
  auto* martingale_grid = new QGridLayout(martingale_section_);
  auto* trader_grid = new QGridLayout(trader_section_);
  trader_grid->setContentsMargins(12, 12, 12, 12);

  const Json config_values = c.to_json();
  // Gives the text a field starts with. The default model and address apply only when the stored
  // value is null, so a stored empty text is not replaced by them.
  auto current_text = [&](const SettingsField& f) -> std::string {
    if (f.store == FieldStore::Provider) {
      const Json& v = foundation::field(in.provider, f.key);
      if (!v.is_null()) return foundation::to_text(v);
      if (f.key == "model") return "deepseek-chat";
      if (f.key == "base_url") return "https://api.deepseek.com";
      return "";
    }
    if (f.store == FieldStore::Telegram) return foundation::to_text(foundation::field(in.telegram, f.key));
    if (f.key == "exit_max_floating_loss") return fmt::format("{:g}", c.exit_max_floating_loss);
    return shown_value(config_values[std::string(f.key)]);
  };
  std::map<QGridLayout*, int> rows;
  for (const SettingsField& f : settings_fields()) {
    QGridLayout* grid = f.section == FieldSection::MartingaleExchange ? martingale_grid
                        : f.section == FieldSection::TraderExchange ? trader_grid
                                                                    : grids[f.tab];
    // The group takes the next row just before this field, so its place on the page follows the
    // table. Adding it to the grid gives it a parent, which makes the condition false from then
    // on.
    if (f.key == "exit_max_floating_loss" && martingale_section_->parent() == nullptr) {
      grids[SettingsTab::Martingale]->addWidget(martingale_section_, rows[grids[SettingsTab::Martingale]]++, 0, 1, 4);
    }
    if (f.key == "pure_ai_timeframe_profile" && trader_section_->parent() == nullptr) {
      grids[SettingsTab::Trader]->addWidget(trader_section_, rows[grids[SettingsTab::Trader]]++, 0, 1, 4);
    }
    // The row is claimed before add_field_controls runs, as that may use up further rows; the next
    // field then starts below them.
    const int row = rows[grid]++;
    grid->addWidget(new QLabel(q(f.label) + q("：")), row, 0, Qt::AlignRight);
    QWidget* widget = field_widget(f, current_text(f), in, config_values, account_labels);
    // The key doubles as object name, so a widget can be found by it.
    widget->setObjectName(q(f.key));
    grid->addWidget(widget, row, 1);
    inputs_[std::string(f.key)] = widget;
    add_field_controls(f, widget, grid, row, rows);
  }
  connect_venue_followers();
  outer->addLayout(build_save_bar());

  box_ = [this](const QString& title, const QString& text, bool error) {
    if (error) {
      QMessageBox::critical(this, title, text);
    } else {
      QMessageBox::information(this, title, text);
    }
  };
  // Needed once by hand: the boxes got their first values before the signals were connected, so no
  // signal has set the visible sections yet.
  update_sections();
  update_advanced();
}

// Makes the widget for one field and fills in its value. It is returned without a parent and gets
// one when the caller adds it to a grid.
QWidget* SettingsDialog::field_widget(const SettingsField& f, const std::string& value, const SettingsDialogInput& in,
                                      const Json& config_values,
                                      const std::map<std::string, std::string>& account_labels) {
  const foundation::Config& c = in.config;
  switch (f.kind) {
    case FieldKind::Entry:
    case FieldKind::Masked: {
      auto* edit = new QLineEdit(q(value));
      if (f.kind == FieldKind::Masked) edit->setEchoMode(QLineEdit::Password);
      return edit;
    }
    case FieldKind::Spin: {
      auto* spin = new QSpinBox;
      spin->setRange(0, 23);
      spin->setValue(static_cast<int>(foundation::whole_or(Json(value), 0)));  // clamped to 0..23
      return spin;
    }
    case FieldKind::Check: {
      std::string text(f.check_text);
      if (f.key == "ai4_enabled") {
        // Kept as members because update_sections writes this label again whenever a venue box
        // changes.
        exit_loss_ = c.exit_max_floating_loss;
        mt5_currency_ = c.account_currency;
        text = ai4_check_text(exit_loss_, c.martingale_venue == "exchange" ? "USDT" : mt5_currency_);
      }
      auto* box = new QCheckBox(q(text));
      const Json& checked = foundation::field(config_values, f.key);
      // A missing or non-boolean value shows as unchecked. The type is tested first because
      // get<bool> throws on another type.
      box->setChecked(checked.is_boolean() && checked.get<bool>());
      return box;
    }
    case FieldKind::Choice:
    case FieldKind::EditableChoice:
      break;
  }
  auto* combo = new QComboBox;
  if (f.kind == FieldKind::EditableChoice) {
    // A symbol box: what the user types stays as typed. No inline completion
    // (it would fill in the first match, another instrument) and no item made
    // from the text on Enter; the list holds the matches for the user to open.
    combo->setEditable(true);
    // Must follow setEditable, which creates the line edit that the completer belongs to.
    combo->setCompleter(nullptr);
    combo->setInsertPolicy(QComboBox::NoInsert);
  }
  if (f.choices) {
    for (const auto& [label, code] : f.choices->entries) combo->addItem(q(label));
    std::string code = value;
    // A stored "mt5" without a configured terminal is shown as "exchange". The flag remembers
    // this, so that follow_mt5_setup can switch the box once the setup is complete.
    if (f.key == "pure_ai_venue" && code == "mt5" && !in.mt5_configured) {
      code = "exchange";
      trader_venue_follows_mt5_ = true;
    }
    // If the label matches no item, a non-editable box stays on its first entry.
    combo->setCurrentText(q(f.choices->label_of(code)));
  } else if (f.kind == FieldKind::Choice) {  // an account choice
    for (const auto& [label, id] : account_ids_) combo->addItem(q(label));
    const auto shown = account_labels.find(value);
    // Index -1 selects nothing. An account that no longer exists thus reads back as an empty id
    // and not as the first account in the list.
    combo->setCurrentIndex(shown == account_labels.end() ? -1 : combo->findText(q(shown->second)));
  } else {
    // The symbol box opens with the stored text and an empty list; the list is filled by a
    // refresh, not while the dialog is built.
    combo->setEditText(q(value));
  }
  return combo;
}

// Adds the extras that particular fields need, chosen by key. Those beside the field use the given
// row, in columns 2 and 3; those below it take rows from the shared counter and must advance it,
// or the next field would land on top of them.
void SettingsDialog::add_field_controls(const SettingsField& f, QWidget* widget, QGridLayout* grid, int row,
                                        std::map<QGridLayout*, int>& rows) {
  if (!f.help.empty()) {
    auto* mark = new QLabel("?");
    mark->setObjectName(q("help_") + q(f.key));
    mark->setStyleSheet("color: #2563eb; font-weight: bold; font-size: 10pt;");
    mark->setCursor(Qt::PointingHandCursor);
    mark->setToolTip(q(f.help));
    grid->addWidget(mark, row, 3);
    help_[std::string(f.key)] = mark;
  }
  if (f.key == "mt5_data_dir") {
    auto* buttons = new QHBoxLayout;
    auto* detect = new QPushButton(q("自动识别 MT5"));
    detect->setObjectName("detect_mt5");
    auto* ea = new QPushButton(q("安装交易 EA"));
    ea->setObjectName("install_ea");
    auto* bridge = new QPushButton(q("安装桥接程序"));
    bridge->setObjectName("install_bridge");
    for (QPushButton* b : {detect, ea, bridge}) buttons->addWidget(b);
    // The three buttons share a row of their own under the folder box.
    grid->addLayout(buttons, rows[grid]++, 1);
    connect(detect, &QPushButton::clicked, this, [this] { detect_mt5(); });
    connect(ea, &QPushButton::clicked, this, [this] { install_program(kTradingEa); });
    connect(bridge, &QPushButton::clicked, this, [this] { install_program(kBridgeService); });
  }
  if (f.key == "api_key") {
    auto* test = new QPushButton(q("测试 AI 连接"));
    test->setObjectName("test_ai");
    // The counter is read but not advanced, so the status label below joins the button in the same
    // row. Starting at row 7, both sit in 7, the experience button in 8 and the role button in 9,
    // and the next field gets 10.
    grid->addWidget(test, rows[grid], 2);
    connect(test, &QPushButton::clicked, this, [this] { test_connection(); });
    advanced_status_ = new QLabel;
    grid->addWidget(advanced_status_, rows[grid], 1);
    auto* experience = new QPushButton(q("AI经验导入 / 导出 / 重置"));
    experience->setObjectName("experience");
    grid->addWidget(experience, ++rows[grid], 2);
    ++rows[grid];
    connect(experience, &QPushButton::clicked, this, [this] {
      // Without this service the button does nothing.
      if (services_.open_experience_manager) services_.open_experience_manager(this);
    });
    auto* roles = new QPushButton(q("高级选项：分别配置 AI1-4"));
    roles->setObjectName("role_providers");
    grid->addWidget(roles, rows[grid]++, 2);
    connect(roles, &QPushButton::clicked, this, [this] { open_role_providers(); });
  }
  if (f.key == "pure_ai_exchange_symbol") {
    auto* refresh = new QPushButton(q("刷新品种"));
    refresh->setObjectName("refresh_trader_symbols");
    grid->addWidget(refresh, row, 2);
    connect(refresh, &QPushButton::clicked, this, [this] { refresh_trader_symbols(); });
  }
  if (f.key == "pure_ai_exchange_account_id") {
    // activated fires for a choice by the user and not for setCurrentIndex, so refilling the
    // account box starts no load.
    connect(static_cast<QComboBox*>(widget), &QComboBox::activated, this, [this] { refresh_trader_symbols(); });
    auto* manage = new QPushButton(q("新建/测试账户"));
    manage->setObjectName("trader_accounts");
    grid->addWidget(manage, row, 2);
    connect(manage, &QPushButton::clicked, this, [this] { open_account_manager(false); });
  }
  if (f.key == "martingale_exchange_account_id") {
    auto* manage = new QPushButton(q("新建/管理账户"));
    manage->setObjectName("martingale_accounts");
    grid->addWidget(manage, row, 2);
    connect(manage, &QPushButton::clicked, this, [this] { open_account_manager(true); });
    connect(static_cast<QComboBox*>(widget), &QComboBox::activated, this, [this] { refresh_martingale_symbols(); });
  }
  if (f.key == "martingale_exchange_symbol") {
    auto* refresh = new QPushButton(q("刷新品种"));
    refresh->setObjectName("refresh_martingale_symbols");
    grid->addWidget(refresh, row, 2);
    connect(refresh, &QPushButton::clicked, this, [this] { refresh_martingale_symbols(); });
  }
  if (f.key == "martingale_exchange_symbol" || f.key == "pure_ai_exchange_symbol") {
    const bool martingale = f.key == "martingale_exchange_symbol";
    // lineEdit() is null for a box that is not editable.
    if (QLineEdit* line = static_cast<QComboBox*>(widget)->lineEdit()) {
      // textEdited fires for typing but not for setText. Otherwise the text put back by
      // set_symbol_items would start the filter again, without end.
      connect(line, &QLineEdit::textEdited, this, [this, martingale] { filter_symbols_typed(martingale); });
    }
  }
}

void SettingsDialog::connect_venue_followers() {
  for (const char* venue : {"martingale_venue", "pure_ai_venue"}) {
    // currentTextChanged also fires for changes made in code, so the sections follow when
    // follow_mt5_setup switches the venue. The lookup is dereferenced unchecked: both keys must be
    // in the field table.
    connect(static_cast<QComboBox*>(inputs_.find(venue)->second), &QComboBox::currentTextChanged, this,
            [this] { update_sections(); });
  }
  // Only a choice the user makes (not one set here) ends the following.
  connect(static_cast<QComboBox*>(input("pure_ai_venue")), &QComboBox::activated, this,
          [this] { trader_venue_follows_mt5_ = false; });
  for (const char* path : {"mt5_executable", "mt5_data_dir"}) {
    // textChanged covers typing as well as the paths filled in by detect_mt5.
    connect(static_cast<QLineEdit*>(input(path)), &QLineEdit::textChanged, this, [this] { follow_mt5_setup(); });
  }
}

// Builds the bottom bar. It lies outside the scroll area, so the status lines and buttons stay in
// view on each tab.
QHBoxLayout* SettingsDialog::build_save_bar() {
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(18, 10, 18, 10);
  auto* lines = new QVBoxLayout;
  status_ = new QLabel;
  status_->setStyleSheet(kStatusStyle);
  status_->setWordWrap(true);
  detail_ = new QLabel;
  detail_->setStyleSheet("color: #f59e0b;");
  detail_->setWordWrap(true);
  lines->addWidget(status_);
  lines->addWidget(detail_);
  bar->addLayout(lines, 1);
  auto* save_button = new QPushButton(q("保存设置"));
  save_button->setObjectName("save");
  // Kept so that saving can be blocked while a result is pending.
  save_button_ = save_button;
  auto* cancel_button = new QPushButton(q("取消"));
  bar->addWidget(save_button);
  bar->addWidget(cancel_button);
  connect(save_button, &QPushButton::clicked, this, [this] { this->save(); });
  connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
  return bar;
}

// A test or symbol load still running goes on in the registry; its result is dropped.
SettingsDialog::~SettingsDialog() { workers_.release(); }

void SettingsDialog::detect_mt5() {
  if (!services_.detect_mt5) return;
  auto* program = static_cast<QLineEdit*>(input("mt5_executable"));
  auto* folder = static_cast<QLineEdit*>(input("mt5_data_dir"));
  // Starts from the texts now in the boxes. If the detector throws, they are written back
  // unchanged.
  Mt5Fields fields{s(program->text()), s(folder->text())};
  Mt5Box box;
  try {
    const auto [terminal, data] = services_.detect_mt5();
    box = apply_detection(fields, terminal, data);
  } catch (const std::exception& e) {
    box = {.title = "未能完整识别", .text = e.what()};
  }
  // Each setText that changes a path runs follow_mt5_setup, so the trader venue may already have
  // switched when the box appears.
  program->setText(q(fields.program));
  folder->setText(q(fields.data_folder));
  box_(q(box.title), q(box.text), !box.ok);
}

// Installs into the folder as it stands in the box, even when it has not been saved.
void SettingsDialog::install_program(const Mt5Program& program) {
  const Mt5Box box =
      install_mt5_program(s(static_cast<QLineEdit*>(input("mt5_data_dir"))->text()), services_.install_root, program);
  box_(q(box.title), q(box.text), !box.ok);
}

void SettingsDialog::test_connection() {
  // exchange returns the old value, so testing for a running test and marking a new one happen in
  // one step. From here on each way out has to clear the flag.
  if (testing_connection_.exchange(true)) return;
  auto* button = findChild<QPushButton*>("test_ai");
  // The empty role selects the common provider and its wording.
  const ConnectionTest test{s(static_cast<QLineEdit*>(input("base_url"))->text()),
                            s(static_cast<QLineEdit*>(input("model"))->text()),
                            s(static_cast<QLineEdit*>(input("api_key"))->text()), ""};
  // Fields and address are checked here, before any worker holds the key.
  const ConnectionResult early = run_connection_test(
      test, [](const Json&, std::string_view, const Json&, double, bool, bool) -> Json {
        throw std::logic_error("not sent");
      });
  // Only a refusal counts from this first run. When the checks pass, the thrown "not sent" comes
  // back as a failed but started test, and its text is dropped.
  if (!early.started) {
    testing_connection_ = false;
    box_(q(early.title), q(early.text), true);
    return;
  }
  button->setEnabled(false);
  button->setText(q("正在测试…"));
  // Copied for the worker, so that it does not read services_ from its own thread.
  const ProviderRequest request = services_.provider_request;
  // Ends a test in both cases: with the posted result, or with an empty one when the worker did
  // not start.
  auto done = [this](const ConnectionResult& result) {
    testing_connection_ = false;
    if (auto* b = findChild<QPushButton*>("test_ai")) {
      b->setEnabled(true);
      b->setText(q("测试 AI 连接"));
    }
    // started is false in a default result, so a worker that did not start restores the button
    // without showing a box.
    if (result.started) box_(q(result.title), q(result.text), !result.ok);
  };
  // The thread only carries `done` (and so `this`) back to the event loop; it never calls it.
  if (!workers_.start("ai-connection-test", [done, test, request](const DialogWorkers::Post& post) {
        const ConnectionResult result = run_connection_test(test, request);
        post([done, result] { done(result); });
      })) {
    done(ConnectionResult{});
  }
}

void SettingsDialog::refresh_trader_symbols() { refresh_symbols(false); }
void SettingsDialog::refresh_martingale_symbols() { refresh_symbols(true); }

// The list changes under the user's typing: the text, the cursor and the
// selection stay where they were, and no item is current (an item that is
// current would stand for the box's value on Enter or an arrow key).
void SettingsDialog::set_symbol_items(bool martingale, const std::vector<std::string>& items) {
  auto* box = static_cast<QComboBox*>(input(martingale ? "martingale_exchange_symbol" : "pure_ai_exchange_symbol"));
  QLineEdit* line = box->lineEdit();
  // Text, cursor and selection are read first because clear() empties the line edit of an editable
  // box.
  const QString typed = line->text();
  const int cursor = line->cursorPosition();
  const int selection_start = line->selectionStart();
  const int selection_length = line->selectionLength();
  QStringList list;
  list.reserve(static_cast<qsizetype>(items.size()));
  for (const std::string& sym : items) list.append(q(sym));
  box->clear();
  box->addItems(list);
  // Filling an empty box makes its first item current and writes that item into the line edit. The
  // index is therefore reset before the typed text is put back.
  box->setCurrentIndex(-1);
  line->setText(typed);
  // selectionStart() is -1 when nothing is selected. setSelection places the cursor itself, so it
  // needs restoring only in the other case.
  if (selection_start >= 0) {
    line->setSelection(selection_start, selection_length);
  } else {
    line->setCursorPosition(cursor);
  }
}

// Loads the symbols of the account chosen in one section. Each section has its own load counter
// and catalogue, so a refresh in one does not void a load in the other.
void SettingsDialog::refresh_symbols(bool martingale) {
  auto* account = static_cast<QComboBox*>(
      input(martingale ? "martingale_exchange_account_id" : "pure_ai_exchange_account_id"));
  CatalogLoads& loads = martingale ? martingale_loads_ : trader_loads_;
  // The box holds only the label, so the id is looked up by it.
  const auto found = account_ids_.find(s(account->currentText()));
  // Every request raises the generation, also one for no account: it voids a load still running.
  const std::uint64_t generation = loads.begin();
  if (found == account_ids_.end() || !services_.load_symbols) {
    (martingale ? martingale_catalog_ : trader_catalog_).clear();
    // Empties the list but leaves the typed symbol in place.
    set_symbol_items(martingale, {});
    return;
  }
  show_status(martingale ? "正在后台读取马丁交易所品种" : "正在后台读取交易所品种", false);
  const std::string id = found->second;
  auto load = services_.load_symbols;
  // The thread only carries `this` back to the event loop; it never uses it.
  workers_.start("symbol-catalogue", [this, id, load, generation, martingale](const DialogWorkers::Post& post) {
    std::vector<std::string> symbols;
    std::string failure;
    try {
      // Runs on the worker. A failure travels back as text, because an exception cannot cross to
      // the event loop by itself.
      symbols = normalize_catalog(load(id));
    } catch (const std::exception& e) {
      failure = venues::explain_venue_failure(e);
    }
    post([this, symbols, failure, generation, martingale] {
      // If account A's load got generation 7 and the user then chose B, which got 8, A's late
      // answer stops here and cannot replace B's list.
      if (!(martingale ? martingale_loads_ : trader_loads_).is_current(generation)) return;
      const std::string venue = martingale ? "马丁交易所" : "交易所";
      if (!failure.empty()) {
        show_status("读取" + venue + "品种失败：" + failure, true);
        // A failed load leaves the catalogue and the list as they were.
        return;
      }
      (martingale ? martingale_catalog_ : trader_catalog_) = symbols;
      set_symbol_items(martingale, symbols);
      show_status(fmt::format("已读取 {} 个{}品种", symbols.size(), venue), false);
    });
  });
}

// Narrows the list to the typed text. It filters the whole catalogue each time and not the list on
// show, so deleting a character brings earlier matches back.
void SettingsDialog::filter_symbols_typed(bool martingale) {
  auto* box = static_cast<QComboBox*>(input(martingale ? "martingale_exchange_symbol" : "pure_ai_exchange_symbol"));
  const std::string typed = s(box->currentText());
  // Both boxes match as the user types ("BTCUSDT" finds "BTC-USDT-SWAP"). The
  // list is not opened here: an open list takes the next keys. The user opens
  // it with its arrow (or F4) when he wants to pick from it.
  set_symbol_items(martingale, venues::filter_symbols(martingale ? martingale_catalog_ : trader_catalog_, typed));
}

// Returns nullptr for an unknown key. Callers that cast and use the result at once rely on the key
// being in the field table.
QWidget* SettingsDialog::input(std::string_view key) const {
  auto it = inputs_.find(key);
  return it == inputs_.end() ? nullptr : it->second;
}

QWidget* SettingsDialog::help_mark(std::string_view key) const {
  auto it = help_.find(key);
  return it == help_.end() ? nullptr : it->second;
}

void SettingsDialog::set_role_providers(const Json& providers) {
  // Anything but an object becomes an empty map, which switches the per-role providers off.
  role_providers_ = providers.is_object() ? providers : Json::object();
  update_advanced();
}

// Shows the exchange groups that match the chosen venues. A hidden group keeps its values, and
// form() still reads them.
void SettingsDialog::update_sections() {
  auto venue_code = [this](const char* key, const ChoiceMap& map) {
    // The box shows a label, so the map turns it back into the code that is compared.
    return map.code_of(s(static_cast<QComboBox*>(input(key))->currentText()));
  };
  const bool martingale_exchange = venue_code("martingale_venue", kVenueChoicesMartingale) == "exchange";
  martingale_section_->setVisible(martingale_exchange);
  if (auto* ai4 = qobject_cast<QCheckBox*>(input("ai4_enabled"))) {
    // The currency in this label depends on the martingale venue, so the text is rebuilt on each
    // change.
    ai4->setText(q(ai4_check_text(exit_loss_, martingale_exchange ? "USDT" : mt5_currency_)));
  }
  trader_section_->setVisible(venue_code("pure_ai_venue", kVenueChoicesTrader) == "exchange");
}

void SettingsDialog::follow_mt5_setup() {
  // Once the user has picked a venue, editing the MT5 paths no longer changes it.
  if (!trader_venue_follows_mt5_) return;
  const Mt5Fields fields{s(static_cast<QLineEdit*>(input("mt5_executable"))->text()),
                         s(static_cast<QLineEdit*>(input("mt5_data_dir"))->text())};
  const char* code = mt5_setup_complete(fields) ? "mt5" : "exchange";
  // Works both ways: completing the paths selects MT5, and clearing one goes back to the exchange.
  // Setting the text does not fire activated, so the following goes on.
  static_cast<QComboBox*>(input("pure_ai_venue"))->setCurrentText(q(kVenueChoicesTrader.label_of(code)));
}

void SettingsDialog::show_status(const std::string& text, bool error) {
  status_->setText(q(text));
  status_->setStyleSheet(error ? kRefusalStyle : kStatusStyle);
}

void SettingsDialog::update_advanced() {
  const bool on = !role_providers_.empty();
  // With per-role providers in use the common fields are only disabled: they keep their text, and
  // form() still passes it on.
  for (const char* key : {"model", "base_url", "api_key"}) input(key)->setEnabled(!on);
  advanced_status_->setText(q(advanced_status_text(on)));
  advanced_status_->setStyleSheet(on ? "color: #f59e0b;" : "color: #64748b;");
}

// Opens the per-role window with the map held here. Its save replaces that map in memory only; the
// map goes to the save function with the rest of the form.
RoleProvidersDialog* SettingsDialog::open_role_providers() {
  auto* dialog = new RoleProvidersDialog(role_providers_, services_.provider_request, services_.prompts,
                                         [this](const Json& map) { set_role_providers(map); }, this,
                                         services_.threads);
  // The window deletes itself on closing, so the returned pointer holds only while it is open.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->show();
  return dialog;
}

// Returns nullptr when there is no account store. The two callbacks keep the account boxes in step
// while the manager is open; as its parent, this dialog outlives it.
AccountManagerWindow* SettingsDialog::open_account_manager(bool from_martingale) {
  if (!services_.account_store) return nullptr;
  auto* window = new AccountManagerWindow(
      {.store = services_.account_store,
       .client = services_.account_client,
       .in_use = services_.settings_in_use,
       .bindings = services_.account_bindings,
       .prompts = services_.prompts,
       .created = [this](const venues::ExchangeAccount& a,
                         const std::vector<std::string>& symbols) { account_created(a, symbols); },
       .deleted = [this](const std::vector<std::string>& ids) { accounts_deleted(ids); },
       .threads = services_.threads},
      this);
  // Deleted on closing, so the caller must not keep the pointer beyond that.
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->show();
  // The manager does not block: the martingale list is rebuilt as it opens.
  if (from_martingale) reload_martingale_accounts();
  return window;
}

// Rebuilds a box from account_ids_ and selects the account with this id, or nothing if it is not
// there. Setting the index does not fire activated, so callers have to deal with the symbol list
// themselves.
void SettingsDialog::fill_accounts(QComboBox* combo, const std::string& shown_id) {
  combo->clear();
  std::string shown_label;
  for (const auto& [label, id] : account_ids_) {
    combo->addItem(q(label));
    if (id == shown_id) shown_label = label;
  }
  combo->setCurrentIndex(shown_label.empty() ? -1 : combo->findText(q(shown_label)));
}

void SettingsDialog::account_created(const venues::ExchangeAccount& account, const std::vector<std::string>& symbols) {
  // The new account is chosen in the trader section whichever section opened the manager.
  account_ids_[account_label(account)] = account.account_id;
  // Recorded here as well, since form() finds the exchange name by account id.
  account_exchanges_[account.account_id] = account.exchange;
  auto* trader = static_cast<QComboBox*>(input("pure_ai_exchange_account_id"));
  fill_accounts(trader, account.account_id);
  trader_loads_.begin();  // a load still running for the former account is void
  // The symbols come with the new account, so no load is needed.
  trader_catalog_ = normalize_catalog(symbols);
  set_symbol_items(false, trader_catalog_);
}

void SettingsDialog::accounts_deleted(const std::vector<std::string>& ids) {
  auto* trader = static_cast<QComboBox*>(input("pure_ai_exchange_account_id"));
  // The id must be read before the entries are erased: the box knows only the label, which could
  // not be resolved afterwards.
  const auto shown = account_ids_.find(s(trader->currentText()));
  const std::string shown_id = shown == account_ids_.end() ? std::string() : shown->second;
  std::erase_if(account_ids_, [&](const auto& entry) {
    return std::find(ids.begin(), ids.end(), entry.second) != ids.end();
  });
  const bool removed = std::find(ids.begin(), ids.end(), shown_id) != ids.end();
  // An empty id selects nothing, while an account that remains is selected again. Deleting others
  // thus does not disturb the choice.
  fill_accounts(trader, removed ? std::string() : shown_id);
  if (removed) {
    // Voids a load still running for the deleted account, which would otherwise fill the list
    // again.
    trader_loads_.begin();
    trader_catalog_.clear();
    auto* box = static_cast<QComboBox*>(input("pure_ai_exchange_symbol"));
    // Clears the typed symbol too, unlike set_symbol_items, because it belonged to the deleted
    // account.
    box->clear();
  }
}

// Rebuilds the martingale account box from the store, keeping the selected account if it is still
// there.
void SettingsDialog::reload_martingale_accounts() {
  if (!services_.account_store) return;
  auto* combo = static_cast<QComboBox*>(input("martingale_exchange_account_id"));
  const auto shown = account_ids_.find(s(combo->currentText()));
  // Remembered by id, so the choice survives a changed label.
  const std::string shown_id = shown == account_ids_.end() ? std::string() : shown->second;
  std::map<std::string, std::string> labels;
  for (const venues::ExchangeAccount& a : services_.account_store->list()) {
    labels[account_label(a)] = a.account_id;
    account_exchanges_[a.account_id] = a.exchange;
  }
  // The trader section keeps its own list; only the martingale box is rebuilt here.
  combo->clear();
  std::string shown_label;
  for (const auto& [label, id] : labels) {
    combo->addItem(q(label));
    if (id == shown_id) shown_label = label;
    // Entries are only added here. Older labels stay in account_ids_, because the trader box may
    // still show one of them and form() must be able to resolve it.
    account_ids_[label] = id;
  }
  combo->setCurrentIndex(shown_label.empty() ? -1 : combo->findText(q(shown_label)));
  // Called directly because setting the index above does not fire activated.
  refresh_martingale_symbols();
}

// Reads the widgets back by walking the same table that created them. The casts find out which
// kind of widget a field has; a null widget matches none and gives empty text.
SettingsForm SettingsDialog::form() const {
  SettingsForm out;
  for (const SettingsField& f : settings_fields()) {
    QWidget* w = input(f.key);
    std::string text;
    bool is_check = false, checked = false;
    if (auto* edit = qobject_cast<QLineEdit*>(w)) text = s(edit->text());
    // Numbers travel as text: a spin box at 8 yields "8".
    if (auto* spin = qobject_cast<QSpinBox*>(w)) text = std::to_string(spin->value());
    if (auto* box = qobject_cast<QCheckBox*>(w)) is_check = true, checked = box->isChecked();
    if (auto* combo = qobject_cast<QComboBox*>(w)) {
      text = s(combo->currentText());
      // Labels are turned back into what is stored: a code for a choice list, an id for an
      // account. A symbol box matches neither case and keeps its text as typed.
      if (f.choices) {
        text = std::string(f.choices->code_of(text));
      } else if (f.kind == FieldKind::Choice) {
        auto it = account_ids_.find(text);
        // A label without an account gives an empty id, which means none chosen.
        text = it == account_ids_.end() ? std::string() : it->second;
      }
    }
    switch (f.store) {
      case FieldStore::Config:
        // Check boxes are stored as booleans, the other kinds as strings.
        out.values[std::string(f.key)] = is_check ? Json(checked) : Json(text);
        break;
      // The choice falls through to the last member, so a new provider key in the table would land
      // in api_key unless it is added here.
      case FieldStore::Provider:
        (f.key == "model" ? out.model : f.key == "base_url" ? out.base_url : out.api_key) = text;
        break;
      case FieldStore::Telegram:
        (f.key == "BotToken" ? out.telegram_token : f.key == "AllowedUsername" ? out.telegram_username
                                                                               : out.telegram_chat_id) = text;
        break;
    }
  }
  // The switch has no widget of its own: it is on exactly when the map has entries.
  out.per_role_enabled = !role_providers_.empty();
  out.per_role_providers = role_providers_;
  // Gives an empty name for an account that is not known, which includes no account at all.
  auto exchange_of = [this](const Json& id) {
    const auto found = account_exchanges_.find(foundation::to_trimmed_text(id));
    return found == account_exchanges_.end() ? std::string() : found->second;
  };
  out.trader_exchange = exchange_of(out.values["pure_ai_exchange_account_id"]);
  out.martingale_exchange = exchange_of(out.values["martingale_exchange_account_id"]);
  return out;
}

// Sends the form to the save function and acts on one of three outcomes: pending, refused or
// saved. The last two go through complete_save, which also ends a pending save.
void SettingsDialog::save() {
  // A second call while one is pending is ignored, so the form is not submitted twice.
  if (save_pending_) return;
  SaveResult result;
  try {
    result = save_ ? save_(form()) : SaveResult{.refusal = "保存时发生异常：no save"};
  } catch (const std::exception& e) {
    // An exception is turned into a refusal, so the dialog stays open with the user's input.
    result = SaveResult{.refusal = std::string("保存时发生异常：") + e.what()};
  }
  if (result.pending) {
    // The files are written; an engine still checks its trades. The dialog
    // waits for the outcome without blocking the window.
    save_pending_ = true;
    if (save_button_) save_button_->setEnabled(false);
    show_status(result.message_line, false);
    return;
  }
  complete_save(result);
}

void SettingsDialog::complete_save(const SaveResult& result) {
  // The flag and the button are reset before the outcome is looked at, so the user can save again
  // after a refusal.
  save_pending_ = false;
  if (save_button_) save_button_->setEnabled(true);
  if (!result.saved) {
    // A refusal may concern a tab the user never opened: it says where to look.
    const std::string text = result.refusal + refusal_place(result.field);
    show_status(text, true);
    box_(q("设置未保存"), q(text), true);
    return;
  }
  detail_->setText(q(result.detail));
  // The message is shown before accept(), while the dialog is still there as its parent.
  box_(q("保存成功"), q(result.success_text), false);
  accept();
}

}  // namespace qv::operator_ui
