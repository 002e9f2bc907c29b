/*
 * Runs the assistant's chat window and the background calls that answer it. submit stores and
 * shows the question, then hands it with the history to AssistantChat::ask, which works on a
 * worker thread and brings the result back to the window's thread for finish. finish asks about
 * any proposed settings, then stores and shows the reply. The conversation list belongs to the
 * window and is changed by its own methods, while the running counter, the alive flag and the
 * window serial tie the worker's result to the right window.
 */
#include "operator/assistant_window.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QCloseEvent>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <chrono>
#include <thread>

#include "foundation/errors.h"
#include "foundation/text.h"
#include "foundation/values.h"

namespace qv::operator_ui {
namespace fnd = qv::foundation;

namespace {

constexpr int kBubbleMaxWidth = 560;
const char* kFont = "Microsoft YaHei UI";

QString q(const std::string& text) { return QString::fromStdString(text); }

// The transcript moves one step per wheel notch.
class WheelStep : public QObject {
 public:
  // Making the area the parent ties the filter's life to it, so area_ stays valid for as long as
  // the filter exists.
  explicit WheelStep(QScrollArea* area) : QObject(area), area_(area) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::Wheel) return false;
    auto* wheel = static_cast<QWheelEvent*>(event);
    // Qt reports 120 units for a standard notch. A delta of 240 gives 2 notches and, at a single
    // step of 24, moves the bar up by 48. Smaller deltas divide to 0 and are left to the normal
    // scrolling.
    const int notches = wheel->angleDelta().y() / 120;
    if (notches == 0) return false;
    QScrollBar* bar = area_->verticalScrollBar();
    bar->setValue(bar->value() - notches * bar->singleStep());
    // Returning true consumes the event; otherwise the area would scroll a second time by its own
    // rule.
    return true;
  }

 private:
  QScrollArea* area_;
};

std::string text_of(const Json& value) { return fnd::to_text(value); }

}  // namespace

// One "all" among the targets replaces the whole list with 全部AI, whatever other names stand beside
// it.
std::string preference_note(const fnd::UserPreference& p) {
  std::string targets;
  bool all = false;
  std::vector<std::string> upper;
  for (const std::string& t : p.targets) {
    all = all || t == "all";
    upper.push_back(fnd::ascii_upper(t));
  }
  targets = all ? "全部AI" : fnd::join(upper, "、");
  return "已记录临时偏好：目标 " + targets + "，方向 " + p.direction + "，初始影响值 " +
         std::to_string(p.initial_weight) + "/100；权重会随时间线性降低，到 " + p.expires_at +
         " 失效。它不能覆盖市场证据和安全规则。";
}

std::string proposal_confirmation_text(const Json& proposal) {
  std::vector<std::string> parts;
  // The function returns a new value; binding it to a const reference keeps it alive through the
  // loop. If it is not an array, the text has no change entries.
  const Json& changes = changes_of_proposal(proposal);
  if (changes.is_array()) {
    for (const Json& c : changes) {
      parts.push_back(text_of(fnd::field(c, "label")) + "：" + setting_value_text(fnd::field(c, "old_value")) +
                      " → " + setting_value_text(fnd::field(c, "value")) + "\n原因：" +
                      text_of(fnd::field(c, "reason")));
    }
  }
  return "AI助手建议修改以下设置：\n\n" + fnd::join(parts, "\n\n") + "\n\n是否确认保存？";
}

// ---- the window ----

AssistantWindow::AssistantWindow(AssistantChat& chat, QWidget* parent) : QWidget(parent, Qt::Window), chat_(chat) {
  // Closing the window destroys it, so AssistantChat has to check for a live window before each
  // use and open builds a new one.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle("Quorvantis - AI 助手");
  resize(1040, 700);
  setMinimumSize(820, 560);
  setObjectName("assistant_window");
  setStyleSheet(
      "#assistant_window { background: #07111f; }"
      "QLabel { color: #e6eef9; }"
      "QPushButton { color: #ffffff; background: #172a43; border: none; border-radius: 6px; padding: 6px 10px; }"
      "QLineEdit { color: #e6eef9; background: #0d1b2e; border: 1px solid #23395a; border-radius: 6px; padding: 6px; }"
      "QScrollArea, #assistant_transcript_body, #assistant_sidebar_list { background: #07111f; border: none; }");
  QFont font(kFont, 10);
  setFont(font);

  auto* layout = new QHBoxLayout(this);
  auto* sidebar = new QWidget(this);
  sidebar->setFixedWidth(230);
  auto* side = new QVBoxLayout(sidebar);
  auto* heading = new QLabel("AI 助手", sidebar);
  heading->setFont(QFont(kFont, 13, QFont::Bold));
  side->addWidget(heading);
  auto* add = new QPushButton("＋ 新建对话", sidebar);
  add->setObjectName("assistant_new_conversation");
  connect(add, &QPushButton::clicked, this, [this] { new_conversation(); });
  side->addWidget(add);
  auto* side_scroll = new QScrollArea(sidebar);
  side_scroll->setWidgetResizable(true);
  sidebar_list_ = new QWidget(side_scroll);
  sidebar_list_->setObjectName("assistant_sidebar_list");
  sidebar_layout_ = new QVBoxLayout(sidebar_list_);
  // This stretch stays the last item and pushes the buttons to the top. redraw_sidebar relies on
  // it: it clears down to one item and inserts before the end. The transcript layout below follows
  // the same scheme.
  sidebar_layout_->addStretch(1);
  side_scroll->setWidget(sidebar_list_);
  side->addWidget(side_scroll, 1);
  layout->addWidget(sidebar);

  auto* main = new QVBoxLayout();
  title_ = new QLabel(this);
  title_->setFont(QFont(kFont, 13, QFont::Bold));
  main->addWidget(title_);
  auto* hint = new QLabel(
      "可询问四AI决策、设置、Telegram、日志和知识库，也可提出偏好影响后续AI分析与决策的参考权重；不能直接执行交易或覆盖安全规则。",
      this);
  hint->setWordWrap(true);
  hint->setStyleSheet("color: #8aa0bd;");
  main->addWidget(hint);
  transcript_ = new QScrollArea(this);
  transcript_->setWidgetResizable(true);
  transcript_body_ = new QWidget(transcript_);
  transcript_body_->setObjectName("assistant_transcript_body");
  transcript_layout_ = new QVBoxLayout(transcript_body_);
  transcript_layout_->addStretch(1);
  transcript_->setWidget(transcript_body_);
  // Wheel events reach the viewport, not the scroll area itself. Qt runs the most recently
  // installed filter first, so this one acts before the area's own handling.
  transcript_->viewport()->installEventFilter(new WheelStep(transcript_));
  transcript_->verticalScrollBar()->setSingleStep(24);
  main->addWidget(transcript_, 1);
  auto* row = new QHBoxLayout();
  entry_ = new QLineEdit(this);
  // Return still works while the send button is disabled, which is why submit tests busy_ itself.
  connect(entry_, &QLineEdit::returnPressed, this, [this] { submit(); });
  row->addWidget(entry_, 1);
  send_ = new QPushButton("发送", this);
  send_->setStyleSheet("background: #347df1;");
  connect(send_, &QPushButton::clicked, this, [this] { submit(); });
  row->addWidget(send_);
  main->addLayout(row);
  status_ = new QLabel("就绪", this);
  status_->setStyleSheet("color: #8aa0bd;");
  main->addWidget(status_);
  layout->addLayout(main, 1);

  conversations_ = chat_.store_.load();
  // The list must not be empty, because the next line reads its first entry. The new conversation
  // is not written to the store at this point.
  if (conversations_.empty()) conversations_.push_back(chat_.store_.make_new());
  current_id_ = text_of(fnd::field(conversations_[0], "id"));
  redraw_sidebar();
  show_conversation();
  entry_->setFocus();
}

void AssistantWindow::closeEvent(QCloseEvent* event) {
  closed_ = true;
  QWidget::closeEvent(event);
}

// The pointer leads into conversations_ and may dangle after an insertion, as in new_conversation.
// Look it up again after anything that can run the event loop, such as a confirmation box.
Json* AssistantWindow::find(const std::string& id) {
  for (Json& c : conversations_) {
    if (c.is_object() && text_of(fnd::field(c, "id")) == id) return &c;
  }
  return nullptr;
}

std::string AssistantWindow::local_now() const {
  const double now = chat_.clock_.now();
  return fnd::iso_time(std::floor(now), fnd::local_utc_offset(now));
}

void AssistantWindow::set_status(const QString& text) { status_->setText(text); }

// Blocks sending but leaves the entry field enabled, so the next question can be typed while an
// answer is pending.
void AssistantWindow::set_busy(bool busy) {
  busy_ = busy;
  send_->setEnabled(!busy);
  send_->setStyleSheet(busy ? "background: #17365f;" : "background: #347df1;");
}

// Draws the bubble and stores nothing; callers pair it with append_message. User text sits on the
// right and assistant text on the left, depending on which side gets the stretch.
void AssistantWindow::add_bubble(const std::string& role, const std::string& text) {
  const bool user = role == "user";
  auto* bubble = new QLabel(q(text), transcript_body_);
  bubble->setObjectName(user ? "assistant_bubble_user" : "assistant_bubble_assistant");
  bubble->setWordWrap(true);
  bubble->setTextInteractionFlags(Qt::TextSelectableByMouse);
  bubble->setMaximumWidth(kBubbleMaxWidth);
  bubble->setFont(QFont(kFont, 10));
  bubble->setStyleSheet(user ? "background: #2563eb; color: #ffffff; border-radius: 10px; padding: 8px 12px;"
                             : "background: #172a43; color: #e6eef9; border-radius: 10px; padding: 8px 12px;");
  auto* line = new QHBoxLayout();
  if (user) line->addStretch(1);
  line->addWidget(bubble);
  if (!user) line->addStretch(1);
  transcript_layout_->insertLayout(transcript_layout_->count() - 1, line);
  // Once the new bubble is laid out, rest at the end.
  QPointer<QScrollArea> area = transcript_;
  QTimer::singleShot(0, transcript_, [area] {
    if (area) area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
  });
}

void AssistantWindow::show_conversation() {
  // Clears all but the final stretch. Each bubble sits in a nested row layout, and deleting a
  // layout does not delete its widgets, so the labels must be deleted one by one or they would
  // stay on the transcript body. For the stretch inside a row widget() is null, and deleting null
  // does nothing.
  while (transcript_layout_->count() > 1) {
    QLayoutItem* item = transcript_layout_->takeAt(0);
    if (QLayout* line = item->layout()) {
      while (QLayoutItem* inner = line->takeAt(0)) {
        delete inner->widget();
        delete inner;
      }
    }
    delete item;
  }
  const Json* conversation = find(current_id_);
  std::string title = conversation ? text_of(fnd::field(*conversation, "title")) : "";
  title_->setText(q(title.empty() ? "新对话" : title));
  bool any = false;
  if (conversation && fnd::field(*conversation, "messages").is_array()) {
    // Indexing a const Json needs the key to exist; the array test above has already made sure of
    // that.
    for (const Json& m : (*conversation)["messages"]) {
      if (!m.is_object()) continue;
      const std::string role = text_of(fnd::field(m, "role"));
      add_bubble(role == "user" ? "user" : "assistant", text_of(fnd::field(m, "content")));
      any = true;
    }
  }
  // Each added bubble schedules a scroll to the end, so the top position is set just for an empty
  // conversation.
  if (!any) transcript_->verticalScrollBar()->setValue(0);
}

void AssistantWindow::redraw_sidebar() {
  while (sidebar_layout_->count() > 1) {
    QLayoutItem* item = sidebar_layout_->takeAt(0);
    delete item->widget();
    delete item;
  }
  for (const Json& c : conversations_) {
    if (!c.is_object()) continue;
    const std::string id = text_of(fnd::field(c, "id"));
    std::string title = text_of(fnd::field(c, "title"));
    if (title.empty()) title = "新对话";
    auto* button = new QPushButton(q(fnd::cp_cut(title, 24)), sidebar_list_);
    button->setObjectName("assistant_conversation");
    button->setProperty("conversation_id", q(id));
    button->setStyleSheet(id == current_id_ ? "background: #2563eb; text-align: left;"
                                            : "background: #10213a; text-align: left;");
    // The id is captured by value because the loop's string is gone by the time the button is
    // clicked.
    connect(button, &QPushButton::clicked, this, [this, id] { select_conversation(id); });
    sidebar_layout_->insertWidget(sidebar_layout_->count() - 1, button);
  }
}

void AssistantWindow::select_conversation(const std::string& id) {
  if (!find(id)) return;
  current_id_ = id;
  redraw_sidebar();
  show_conversation();
}

// The new entry goes to the front and becomes the current one. Inserting there shifts the others,
// so pointers from find must not be kept across this call.
void AssistantWindow::new_conversation() {
  conversations_.insert(conversations_.begin(), chat_.store_.make_new());
  current_id_ = text_of(fnd::field(conversations_[0], "id"));
  save();
  redraw_sidebar();
  show_conversation();
}

// Reports failure as false instead of throwing, and the caller decides: submit stops before asking
// the model, while finish carries on with the reply in memory.
bool AssistantWindow::save() {
  try {
    chat_.store_.save(conversations_);
    return true;
  } catch (const std::exception&) {
    // The messages stay in memory and reach the file with the next good save.
    return false;
  }
}

void AssistantWindow::append_message(Json& conversation, const std::string& role, const std::string& text) {
  // Indexing a missing key creates a null value, so a conversation without messages also takes
  // this branch and gets a fresh array.
  if (!conversation["messages"].is_array()) conversation["messages"] = Json::array();
  conversation["messages"].push_back({{"role", role}, {"content", text}});
  conversation["updated_at"] = local_now();
}

// The hook in the options replaces the dialog when it is set. The dialog runs a nested event loop,
// so window state can change before it returns.
bool AssistantWindow::confirm(const QString& title, const QString& text) {
  if (chat_.options_.confirm) return chat_.options_.confirm(title, text);
  return QMessageBox::question(this, title, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

void AssistantWindow::submit() {
  if (busy_) {
    set_status("上一条消息仍在生成，可继续输入，完成后再发送");
    return;
  }
  const std::string question = fnd::trim(entry_->text().toStdString());
  if (question.empty()) return;

  std::optional<std::string> repair_note;
  // A repair is offered before the question is recorded. Refusing it leaves repair_note empty, and
  // the question still goes on to the model; an error during the repair becomes the note's text.
  if (std::optional<RepairOffer> offer = chat_.assistant_.safe_repair_proposal(question)) {
    if (confirm("AI助手请求确认", q(offer->title + "\n\n" + offer->description + "\n\n是否允许执行？"))) {
      try {
        repair_note = chat_.assistant_.apply_safe_repair(*offer);
      } catch (const std::exception& error) {
        repair_note = std::string("修复未执行：") + error.what();
      }
    }
  }

  Json* conversation = find(current_id_);
  if (!conversation) return;
  entry_->clear();
  append_message(*conversation, "user", question);
  // Names a conversation after its first question, cut to 20, as long as it still has the
  // placeholder title; later questions leave the title alone.
  if (text_of(fnd::field(*conversation, "title")) == "新对话") (*conversation)["title"] = fnd::cp_cut(question, 20);
  add_bubble("user", question);
  title_->setText(q(text_of((*conversation)["title"])));
  const bool saved = save();
  redraw_sidebar();
  // A failed save ends the submit here: the question stays in memory and on screen, but no answer
  // is requested.
  if (!saved) return;
  conversation = find(current_id_);
  if (repair_note) {
    append_message(*conversation, "assistant", *repair_note);
    add_bubble("assistant", *repair_note);
    if (!save()) return;
  }

  std::optional<fnd::UserPreference> preference;
  try {
    // A failure to read a preference drops the preference alone; the question is still asked.
    preference = chat_.assistant_.capture_preference(question);
  } catch (const std::exception&) {
    preference.reset();
  }
  // Busy state and status are set before ask, because a post hook that runs its task at once could
  // call finish inside ask, and these lines would then overwrite the finished state.
  set_busy(true);
  set_status("正在读取相关日志和知识并生成回答…");
  // The history already ends with the new question, or with the repair note when there is one. ask
  // takes it by value, so the worker does not share the window's list.
  chat_.ask(serial_, current_id_, question, (*conversation)["messages"], preference);
}

// Runs on the window's thread for the conversation that asked, which may no longer be the one on
// display. In that case the reply is stored without a bubble, and show_conversation draws it when
// the user returns.
void AssistantWindow::finish(const std::string& id, bool ok, const std::string& answer, const Json& proposal,
                             const std::optional<fnd::UserPreference>& preference) {
  set_busy(false);
  Json* conversation = find(id);
  if (!conversation) return;
  std::string text;
  if (!ok) {
    text = "回答失败：" + answer;
    append_message(*conversation, "assistant", text);
    if (id == current_id_) add_bubble("assistant", text);
    save();
    set_status("回答失败，请检查AI连接或稍后重试");
    entry_->setFocus();
    return;
  }
  text = answer;
  // Without a proposal the Json is null and no box appears. Accepting, refusing and an error while
  // applying each add their own line to the answer, so the stored reply records the outcome.
  if (proposal.is_object()) {
    if (confirm("确认设置变更", q(proposal_confirmation_text(proposal)))) {
      try {
        const std::string confirmation = chat_.assistant_.apply_setting_proposal(proposal);
        text += "\n\n" + confirmation;
        if (chat_.options_.system_message) chat_.options_.system_message(confirmation);
      } catch (const std::exception& error) {
        text += std::string("\n\n设置未修改：") + error.what();
      }
    } else {
      text += "\n\n已取消，本次没有修改任何设置。";
    }
    // The confirmation box ran its own event loop: the list may have changed.
    conversation = find(id);
    if (!conversation) return;
  }
  if (preference) text += "\n\n" + preference_note(*preference);
  append_message(*conversation, "assistant", text);
  if (id == current_id_) add_bubble("assistant", text);
  save();
  redraw_sidebar();
  set_status("回答完成");
  entry_->setFocus();
}

std::vector<AssistantWindow::Bubble> AssistantWindow::bubbles() const {
  std::vector<Bubble> out;
  // Bubbles are recognised by the object names set in add_bubble, so both places must change
  // together.
  for (QLabel* label : transcript_body_->findChildren<QLabel*>()) {
    const QString name = label->objectName();
    if (!name.startsWith("assistant_bubble_")) continue;
    out.push_back({name == "assistant_bubble_user" ? "user" : "assistant", label->text().toStdString(),
                   label->maximumWidth()});
  }
  return out;
}

std::string AssistantWindow::status_text() const { return status_->text().toStdString(); }
std::string AssistantWindow::title_text() const { return title_->text().toStdString(); }

std::vector<std::string> AssistantWindow::sidebar_titles() const {
  std::vector<std::string> out;
  for (int i = 0; i < sidebar_layout_->count(); ++i) {
    // The closing stretch has no widget; the cast then yields null and the item is skipped.
    if (auto* b = qobject_cast<QPushButton*>(sidebar_layout_->itemAt(i)->widget())) out.push_back(b->text().toStdString());
  }
  return out;
}

// ---- the chat ----

AssistantChat::AssistantChat(std::filesystem::path root, std::shared_ptr<fnd::SharedConfig> config,
                             AssistantHost& host, AssistantOptions assistant_options,
                             AssistantWindowOptions window_options)
    : assistant_(root, std::move(config), host, std::move(assistant_options)),
      store_(root),
      options_(std::move(window_options)),
      clock_(options_.clock ? *options_.clock : fnd::system_clock()),
      relay_(std::make_unique<QObject>()) {}

// The alive flag is cleared first, so a delivery still waiting in a queue stops before it touches
// this object; each delivery holds its own share of the flag. The window goes next, because it
// keeps a reference to this chat.
AssistantChat::~AssistantChat() {
  *alive_ = false;
  if (window_) delete window_.data();
  workers_.stop();
}

AssistantWindow* AssistantChat::open(QWidget* parent) {
  if (window()) {
    window_->showNormal();
    window_->raise();
    window_->activateWindow();
    return window_;
  }
  auto* window = new AssistantWindow(*this, parent);
  // The serial tells one window from its successor. If window 3 asks, is closed, and the chat is
  // opened again as window 4, the late answer carries 3 and is dropped.
  window->serial_ = next_serial_++;
  window_ = window;
  window->show();
  return window;
}

// Blocks the calling thread and handles no events. The counter falls after the result has been
// posted, so on return finish may still be waiting in the event queue.
void AssistantChat::wait_idle() {
  while (running_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void AssistantChat::ask(int serial, std::string id, std::string question, Json history,
                        std::optional<fnd::UserPreference> preference) {
  // Counted before the worker starts, so wait_idle cannot see zero between the start and the first
  // step of the job. Each path lowers it once: the worker at its end, or the branch for a refused
  // start.
  ++running_;
  auto deliver = [this, alive = alive_, serial, id](bool ok, std::string answer, Json proposal,
                                    std::optional<fnd::UserPreference> preference) {
    // On the window's thread: an answer for a window that was closed is dropped.
    auto finish = [this, alive, serial, id, ok, answer, proposal, preference] {
      // The flag must be tested first, since the other tests read members of a chat that may be
      // gone.
      if (*alive && window() && window_->serial_ == serial) window_->finish(id, ok, answer, proposal, preference);
    };
    if (options_.post) {
      options_.post(finish);
    } else {
      // The relay object belongs to the thread that created the chat, so a queued call runs there
      // and not on the worker. Qt discards calls still queued when the relay is destroyed.
      QMetaObject::invokeMethod(relay_.get(), finish, Qt::QueuedConnection);
    }
  };
  const bool started = workers_.start(
      "assistant-answer", [this, question, history, preference, deliver] {
        try {
          AssistantResult result = assistant_.ask_result(question, history, "standard");
          deliver(true, result.answer, result.setting_proposal, preference);
        } catch (const std::exception& error) {
          deliver(false, error.what(), nullptr, std::nullopt);
        }
        --running_;
      });
  if (!started) {
    --running_;
    // A refused start is delivered like any other failure, so finish clears the busy state and the
    // window can send again.
    deliver(false, "程序正在退出", nullptr, std::nullopt);
  }
}

}  // namespace qv::operator_ui
