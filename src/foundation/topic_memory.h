#pragma once
// TopicMemory: the AI3 calibration topics of one scope, accumulated over
// trading days in ai3_topic_memory.json (in the scope's data folder). Each topic
// gets a bounded influence weight that grows with independent repetition and
// shrinks with contradiction. Every call reads the file afresh; a bad file reads
// as an empty memory, a failed save throws OsError and leaves the file as it was.
#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/json.h"

namespace qv::foundation {

class TopicMemory {
 public:
  static constexpr double BASE_WEIGHT = 0.15;
  static constexpr double MAX_WEIGHT = 0.75;

  // Binds the file and creates its folder; nothing is read yet.
  explicit TopicMemory(std::filesystem::path path);

  // Merges the calibration_topics of one daily review for the trading-day key,
  // saves, and returns snapshot().
  Json update(std::string_view trading_day, const Json& topics);

  // At most `limit` entries with their weights, strongest first.
  Json snapshot(std::size_t limit = 12) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  Json load() const;

  std::filesystem::path path_;
};

// Trimmed, lower case, "-" as a blank, words joined by "_", first 80 characters.
std::string topic_key(const Json& value);

}  // namespace qv::foundation
