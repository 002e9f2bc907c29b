#pragma once
// The chat window's saved conversations: data/assistant_conversations.json, one
// JSON array of conversations in the window's order (newest conversation first).
// Saving keeps the first 50 conversations and the newest 100 messages of each;
// a file that is missing, unreadable or no array opens as an empty history.
#include <cstddef>
#include <filesystem>

#include "foundation/clock.h"
#include "foundation/json.h"

namespace qv::operator_ui {

class ConversationStore {
 public:
  // Makes the data folder (throws OsError when it cannot).
  explicit ConversationStore(const std::filesystem::path& root, std::size_t max_conversations = 50,
                             std::size_t max_messages = 100,
                             const foundation::Clock& clock = foundation::system_clock());

  // At most the first max_conversations objects of the file.
  Json load() const;
  // {id, title "新对话", created_at, updated_at, messages []}; not saved.
  Json make_new() const;
  // Writes the capped copy atomically; a write error propagates.
  void save(const Json& conversations) const;

  const std::filesystem::path& path() const { return path_; }
  std::size_t max_conversations() const { return max_conversations_; }
  std::size_t max_messages() const { return max_messages_; }

 private:
  std::filesystem::path path_;
  std::size_t max_conversations_;
  std::size_t max_messages_;
  const foundation::Clock& clock_;
};

}  // namespace qv::operator_ui
