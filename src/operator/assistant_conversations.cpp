/*
 * Loads, creates and saves chat conversations as one JSON array file, read and rewritten whole
 * each time. The store keeps no conversations between calls: the caller holds the list, adds what
 * make_new returns and passes the complete list to save, because whatever that list lacks is gone
 * from the file.
 */
#include "operator/assistant_conversations.h"

#include "foundation/atomic_file.h"
#include "foundation/experience_package.h"  // random_uuid_hex
#include "foundation/files.h"

namespace qv::operator_ui {
namespace fs = std::filesystem;
namespace fnd = qv::foundation;

ConversationStore::ConversationStore(const fs::path& root, std::size_t max_conversations,
                                     std::size_t max_messages, const fnd::Clock& clock)
    : path_(root / "data" / "assistant_conversations.json"),
      max_conversations_(max_conversations),
      max_messages_(max_messages),
      clock_(clock) {
  fnd::make_dirs(path_.parent_path());
}

Json ConversationStore::load() const {
  Json out = Json::array();
  Json data;
  try {
    data = fnd::read_json_file(path_);
  } catch (const std::exception&) {
    return out;
  }
  if (!data.is_array()) return out;
  for (const Json& item : data) {
    // Only objects count towards the cap, so stray entries of another type use up no place.
    if (out.size() >= max_conversations_) break;
    if (item.is_object()) out.push_back(item);
  }
  return out;
}

Json ConversationStore::make_new() const {
  const std::string now = fnd::iso_utc(clock_.now());
  return {{"id", fnd::random_uuid_hex()},
          {"title", "新对话"},
          {"created_at", now},
          {"updated_at", now},
          {"messages", Json::array()}};
}

void ConversationStore::save(const Json& conversations) const {
  Json out = Json::array();
  // Any other type leaves out empty, and the file is then overwritten with an empty array.
  if (conversations.is_array()) {
    for (const Json& item : conversations) {
      if (out.size() >= max_conversations_) break;
      Json copy = item;
      const Json& messages = item.is_object() && item.contains("messages") ? item["messages"] : Json();
      // With 130 messages and a cap of 100 the loop starts at index 30. The size check keeps the
      // unsigned subtraction from wrapping.
      if (messages.is_array() && messages.size() > max_messages_) {
        Json kept = Json::array();
        for (std::size_t i = messages.size() - max_messages_; i < messages.size(); ++i) {
          kept.push_back(messages[i]);
        }
        copy["messages"] = std::move(kept);
      }
      out.push_back(std::move(copy));
    }
  }
  fnd::write_json_atomic(path_, out, fnd::kFileJson,
                         {.temp_name = path_.stem().string() + ".tmp"});
}

}  // namespace qv::operator_ui
