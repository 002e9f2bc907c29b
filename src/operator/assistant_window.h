#pragma once
// The assistant's chat window: a sidebar of saved conversations, the current
// one as chat bubbles, an entry line and a status line. A question is answered
// on a worker thread; the answer comes back on the window's thread, where a
// setting proposal is confirmed by the user before it is written. One question
// at a time per window.
//
// AssistantChat is what the main window holds: the assistant itself (also the
// Telegram bot's), the conversation store and the one chat window, opened or
// raised by open(). The window builds one with the data root, its shared
// settings and an AssistantHost over its mode router and engines; its assistant
// button calls open(this), and the bot gets telegram() through set_assistant.
#include <QPointer>
#include <QWidget>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "foundation/json.h"
#include "foundation/worker_registry.h"
#include "operator/assistant_ai.h"
#include "operator/assistant_conversations.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QCloseEvent;

namespace qv::operator_ui {

struct AssistantWindowOptions {
  // A yes/no question (title, text); a modal box when empty.
  std::function<bool(const QString& title, const QString& text)> confirm;
  // The main window's message line, after a confirmed setting change.
  std::function<void(const std::string& text)> system_message;
  // Runs a worker's result on the window's thread (for example the main
  // window's safe_after with delay 0); a queued call on the chat's own relay
  // when empty. A post may be dropped (the program is closing).
  std::function<void(std::function<void()>)> post;
  foundation::Clock* clock = nullptr;  // the system clock when null
};

class AssistantChat;

class AssistantWindow : public QWidget {
 public:
  AssistantWindow(AssistantChat& chat, QWidget* parent = nullptr);

  void submit();
  void new_conversation();
  void select_conversation(const std::string& id);

  // Read by tests.
  struct Bubble {
    std::string role;
    std::string text;
    int max_width = 0;
  };
  std::vector<Bubble> bubbles() const;
  std::string status_text() const;
  std::string title_text() const;
  std::vector<std::string> sidebar_titles() const;
  bool busy() const { return busy_; }
  const std::string& current_id() const { return current_id_; }
  const Json& conversations() const { return conversations_; }
  QLineEdit* entry() const { return entry_; }
  QPushButton* send_button() const { return send_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  friend class AssistantChat;
  Json* find(const std::string& id);
  void show_conversation();
  void redraw_sidebar();
  void add_bubble(const std::string& role, const std::string& text);
  void append_message(Json& conversation, const std::string& role, const std::string& text);
  bool save();
  void set_status(const QString& text);
  void set_busy(bool busy);
  void finish(const std::string& id, bool ok, const std::string& answer, const Json& proposal,
              const std::optional<foundation::UserPreference>& preference);
  bool confirm(const QString& title, const QString& text);
  std::string local_now() const;

  AssistantChat& chat_;
  int serial_ = 0;  // which window asked, for an answer that comes back later
  bool closed_ = false;  // closed, its deletion pending: answers are dropped
  Json conversations_ = Json::array();
  std::string current_id_;
  bool busy_ = false;

  QWidget* sidebar_list_ = nullptr;
  QVBoxLayout* sidebar_layout_ = nullptr;
  QLabel* title_ = nullptr;
  QScrollArea* transcript_ = nullptr;
  QWidget* transcript_body_ = nullptr;
  QVBoxLayout* transcript_layout_ = nullptr;
  QLineEdit* entry_ = nullptr;
  QPushButton* send_ = nullptr;
  QLabel* status_ = nullptr;
};

// The preference note appended to an answer.
std::string preference_note(const foundation::UserPreference& preference);
// The text of the setting confirmation box.
std::string proposal_confirmation_text(const Json& proposal);

class AssistantChat {
 public:
  // host and the shared settings must outlive the chat. Builds the assistant
  // and the conversation store on the data root.
  AssistantChat(std::filesystem::path root, std::shared_ptr<foundation::SharedConfig> config,
                AssistantHost& host, AssistantOptions assistant_options = {},
                AssistantWindowOptions window_options = {});
  // Closes the window and waits for a running answer (bounded by the AI time-out).
  ~AssistantChat();
  AssistantChat(const AssistantChat&) = delete;
  AssistantChat& operator=(const AssistantChat&) = delete;

  // Opens the chat window, or restores and raises the open one.
  AssistantWindow* open(QWidget* parent = nullptr);
  // The open window; null once it was closed.
  AssistantWindow* window() const { return window_ && !window_->closed_ ? window_.data() : nullptr; }
  AssistantAI& assistant() { return assistant_; }
  // For the Telegram bot's set_assistant.
  TelegramAssistant* telegram() { return &assistant_; }
  ConversationStore& store() { return store_; }
  // For tests and shutdown: blocks until no answer worker runs.
  void wait_idle();

 private:
  friend class AssistantWindow;
  void ask(int serial, std::string id, std::string question, Json history,
           std::optional<foundation::UserPreference> preference);

  AssistantAI assistant_;
  ConversationStore store_;
  AssistantWindowOptions options_;
  foundation::Clock& clock_;
  std::unique_ptr<QObject> relay_;  // lives on the window's thread; queued results run in its context
  QPointer<AssistantWindow> window_;
  int next_serial_ = 1;
  // Read on the window's thread by posted results, which may outlive the chat.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::atomic<int> running_{0};
  foundation::WorkerRegistry workers_;  // last: joined before the rest goes
};

}  // namespace qv::operator_ui
