/*
 * Exercises the conversation store against temporary folders: what a new conversation holds, how a
 * save caps and formats the list, what a load makes of unusable text, and what survives a failed
 * write. The tests build their own folder and store, so no state passes between them. Where limits
 * are given, the first counts conversations and the second counts messages per conversation.
 */
#include "operator/assistant_conversations.h"

#include <gtest/gtest.h>

#include <regex>

#include "foundation/atomic_file.h"
#include "support/temp_dir.h"

namespace qv::operator_ui {
namespace {

using qv::testing::TempDir;
using qv::testing::write_text;

// Roles alternate from "user" at index 0, and the numbered contents show which end of a list was
// cut.
Json conversation(const std::string& id, int messages) {
  Json list = Json::array();
  for (int i = 0; i < messages; ++i) {
    list.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", "m" + std::to_string(i)}});
  }
  return {{"id", id}, {"title", "标题" + id}, {"created_at", "c"}, {"updated_at", "u"}, {"messages", list}};
}

TEST(ConversationStore, NewConversationsAreFreshAndUnsaved) {
  TempDir dir;
  // The pinned time makes the exact created_at check below possible.
  foundation::ManualClock clock(1773115509.0);
  ConversationStore store(dir.path(), 50, 100, clock);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "data"));
  const Json a = store.make_new();
  const Json b = store.make_new();
  EXPECT_TRUE(std::regex_match(a["id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_NE(a["id"], b["id"]);
  EXPECT_EQ(a["title"], "新对话");
  EXPECT_EQ(a["created_at"], "2026-03-10T04:05:09+00:00");
  EXPECT_EQ(a["updated_at"], a["created_at"]);
  EXPECT_EQ(a["messages"], Json::array());
  // make_new only returns a value; a conversation reaches the disk through save.
  EXPECT_FALSE(std::filesystem::exists(store.path()));
  EXPECT_EQ(store.load(), Json::array());
}

TEST(ConversationStore, RoundTripKeepsOrderAndCapsOnSave) {
  TempDir dir;
  ConversationStore store(dir.path());
  Json all = Json::array();
  all.push_back(conversation("first", 102));  // a full conversation that got a question and an answer
  // One conversation plus these 50 makes 51, one over the limit, so c50 falls off the end.
  for (int i = 1; i < 51; ++i) all.push_back(conversation("c" + std::to_string(i), 1));
  store.save(all);
  const Json loaded = store.load();
  ASSERT_EQ(loaded.size(), 50u) << "the 51st (the oldest, at the end) is left out";
  EXPECT_EQ(loaded[0]["id"], "first");
  EXPECT_EQ(loaded[49]["id"], "c49");
  ASSERT_EQ(loaded[0]["messages"].size(), 100u);
  // Messages are cut from the front, unlike conversations: 102 less 100 drops m0 and m1.
  EXPECT_EQ(loaded[0]["messages"][0]["content"], "m2") << "the newest 100 are kept";
  EXPECT_EQ(loaded[0]["messages"][99]["content"], "m101");
  EXPECT_EQ(loaded[0]["title"], "标题first");
  EXPECT_EQ(all[0]["messages"].size(), 102u) << "the caller's list is not cut";
  // File form: indented, Chinese kept.
  const std::string text = qv::testing::read_text(store.path());
  EXPECT_NE(text.find("\n  {"), std::string::npos);
  EXPECT_NE(text.find("标题first"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "assistant_conversations.tmp"));
}

TEST(ConversationStore, UnreadableFilesOpenEmpty) {
  TempDir dir;
  ConversationStore store(dir.path(), 2, 3);
  // In order: an object instead of a list, broken JSON, an empty file, and a list whose entries
  // are not objects.
  for (const char* text : {"{\"id\": \"x\"}", "not json", "", "[1, \"a\"]"}) {
    write_text(store.path(), text);
    EXPECT_EQ(store.load(), Json::array()) << text;
  }
  write_text(store.path(), "\xEF\xBB\xBF[{\"id\": \"a\"}, {\"id\": \"b\"}, {\"id\": \"c\"}]");
  const Json loaded = store.load();
  ASSERT_EQ(loaded.size(), 2u) << "a byte-order mark is fine; at most the first max conversations";
  EXPECT_EQ(loaded[1]["id"], "b");
}

TEST(ConversationStore, FailedWriteLeavesTheFileAndThrows) {
  TempDir dir;
  ConversationStore store(dir.path());
  store.save(Json::array({conversation("keep", 1)}));
  // A folder where the temporary file must go makes the write fail.
  std::filesystem::create_directory(dir / "data" / "assistant_conversations.tmp");
  // The caller learns of the failure by exception, while the earlier save stays readable.
  EXPECT_ANY_THROW(store.save(Json::array({conversation("lost", 1)})));
  EXPECT_EQ(store.load()[0]["id"], "keep");
}

}  // namespace
}  // namespace qv::operator_ui
