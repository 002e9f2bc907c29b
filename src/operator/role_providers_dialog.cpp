/*
 * Lets the user type a provider for each of four roles, test each one live and hand the result
 * back through on_save_. The input boxes, test buttons and busy flags are parallel arrays sharing
 * one role index, which index_of finds from the role name. A test calls run_connection_test twice:
 * first on the UI thread with a request that cannot be sent, for the checks alone, then on a
 * worker with the real request. The worker's result is posted back to the event loop, where the
 * widgets may be touched.
 */
#include "operator/role_providers_dialog.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "foundation/text.h"
#include "foundation/values.h"

namespace qv::operator_ui {
namespace {

// The length is passed because a string_view need not end in a zero byte.
QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
// The order is fixed: the same index selects the label and the column of fields_, and test_role
// reads 0, 1 and 2 as model, address and key.
constexpr const char* kNames[3] = {"model", "base_url", "api_key"};
constexpr const char* kLabels[3] = {"AI模型", "API地址", "API Key"};

// A request that must never run: the early check only looks at the fields.
Json not_sent(const Json&, std::string_view, const Json&, double, bool, bool) {
  // run_connection_test catches this, so valid fields come back with started set and a failure
  // text that test_role ignores. The wording contains none of the network words, so no second
  // attempt is made.
  throw std::logic_error("not sent");
}

}  // namespace

RoleProvidersDialog::RoleProvidersDialog(const Json& providers, ProviderRequest request, DialogPrompts prompts,
                                         std::function<void(const Json&)> on_save, QWidget* parent,
                                         std::shared_ptr<foundation::WorkerRegistry> threads)
    : QDialog(parent),
      request_(std::move(request)),
      prompts_(std::move(prompts)),
      on_save_(std::move(on_save)),
      workers_(this, std::move(threads)) {
  setWindowTitle(q("高级 AI 接口"));
  resize(1180, 620);
  setMinimumSize(1040, 560);
  setStyleSheet("QDialog { background: #0b1220; } QLabel, QGroupBox { color: #dce8f7; }");
  auto* outer = new QVBoxLayout(this);
  auto* intro = new QLabel(q("为 AI1/AI2/AI3/AI4 分别配置接口；留空的组沿用通用接口。启用后每组调用优先使用自己的配置。"));
  intro->setWordWrap(true);
  intro->setMaximumWidth(1080);
  outer->addWidget(intro);
  auto* row = new QHBoxLayout;
  outer->addLayout(row, 1);
  for (int i = 0; i < 4; ++i) {
    const std::string role = kRoles[i];
    auto* group = new QGroupBox(q(foundation::ascii_upper(role)));
    auto* form = new QFormLayout(group);
    const Json& entry = foundation::field(providers, role);
    for (int f = 0; f < 3; ++f) {
      // An entry that is missing or not an object leaves its three boxes empty. The conditional
      // yields a temporary, which the reference keeps alive for this pass of the loop.
      const Json& value = entry.is_object() ? foundation::field(entry, kNames[f]) : Json();
      auto* edit = new QLineEdit(value.is_null() ? QString() : q(foundation::to_text(value)));
      // Names such as "ai1_model" let the box be found with findChild.
      edit->setObjectName(q(role + "_" + kNames[f]));
      edit->setMinimumWidth(23 * 8);
      if (f == 2) edit->setEchoMode(QLineEdit::Password);
      form->addRow(q(kLabels[f]), edit);
      fields_[i][f] = edit;
    }
    auto* note = new QLabel(q("接口协议自动识别"));
    note->setStyleSheet("color: #22c55e;");
    auto* test = new QPushButton(q("测试"));
    test->setObjectName(q(role + "_test"));
    auto* line = new QHBoxLayout;
    line->addWidget(note, 1);
    line->addWidget(test);
    form->addRow(line);
    tests_[i] = test;
    // role is captured by value, as the loop's string is gone by the time the button is clicked.
    connect(test, &QPushButton::clicked, this, [this, role] { test_role(role); });
    row->addWidget(group, 1);
  }
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* save_button = new QPushButton(q("保存高级配置"));
  save_button->setObjectName("save_roles");
  auto* cancel = new QPushButton(q("取消"));
  buttons->addWidget(save_button);
  buttons->addWidget(cancel);
  outer->addLayout(buttons);
  connect(save_button, &QPushButton::clicked, this, [this] { save(); });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// A test still running goes on in the registry; its result is dropped.
RoleProvidersDialog::~RoleProvidersDialog() { workers_.release(); }

int RoleProvidersDialog::index_of(std::string_view role) const {
  for (int i = 0; i < 4; ++i)
    if (role == kRoles[i]) return i;
  return -1;
}

QLineEdit* RoleProvidersDialog::field(std::string_view role, std::string_view name) const {
  const int i = index_of(role);
  // The test of i in the loop condition keeps an unknown role, index -1, from reaching fields_.
  for (int f = 0; f < 3 && i >= 0; ++f)
    if (name == kNames[f]) return fields_[i][f];
  return nullptr;
}

QPushButton* RoleProvidersDialog::test_button(std::string_view role) const {
  const int i = index_of(role);
  return i < 0 ? nullptr : tests_[i];
}

// Returns the raw text, incomplete groups included; trimming and dropping are left to
// build_role_providers.
Json RoleProvidersDialog::groups() const {
  Json out = Json::object();
  for (int i = 0; i < 4; ++i) {
    Json group = Json::object();
    for (int f = 0; f < 3; ++f) group[kNames[f]] = fields_[i][f]->text().toStdString();
    out[kRoles[i]] = group;
  }
  return out;
}

void RoleProvidersDialog::test_role(std::string_view role_view) {
  const int i = index_of(role_view);
  // One test at a time for a role; different roles may be tested side by side.
  if (i < 0 || testing_[i]) return;
  const std::string role(role_view);
  // ConnectionTest takes the address before the model, hence column 1 before column 0.
  const ConnectionTest test{fields_[i][1]->text().toStdString(), fields_[i][0]->text().toStdString(),
                            fields_[i][2]->text().toStdString(), role};
  // Fields and address are checked here, before any worker holds the key.
  const ConnectionResult early = run_connection_test(test, not_sent);
  if (!early.started) {
    if (prompts_.box) prompts_.box(this, q(early.title), q(early.text), BoxKind::Warning);
    return;
  }
  testing_[i] = true;
  tests_[i]->setEnabled(false);
  tests_[i]->setText(q("测试中…"));
  // The thread only carries `this` back to the event loop; it never uses it.
  const bool started = workers_.start(role + "-connection-test", [this, i, test, request = request_](
                                                                      const DialogWorkers::Post& post) {
    // Works on copies of the typed values and the request, so edits made during the test do not
    // change it.
    const ConnectionResult result = run_connection_test(test, request);
    post([this, i, result] {
      testing_[i] = false;
      tests_[i]->setEnabled(true);
      tests_[i]->setText(q("测试"));
      if (prompts_.box)
        prompts_.box(this, q(result.title), q(result.text), result.ok ? BoxKind::Info : BoxKind::Error);
    });
  });
  // Nothing will be posted when the worker did not start, so the button is restored here.
  if (!started) {
    testing_[i] = false;
    tests_[i]->setEnabled(true);
    tests_[i]->setText(q("测试"));
  }
}

void RoleProvidersDialog::save() {
  // If no group is complete the map is empty, which the settings dialog takes as per-role
  // providers switched off.
  const Json providers = build_role_providers(groups());
  if (on_save_) on_save_(providers);
  accept();
}

}  // namespace qv::operator_ui
