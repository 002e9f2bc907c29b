/*
 * Turns exchange events into one text file each and reads them back for prompts and reviews.
 * Writing stamps the time, account and symbol on a payload and names the file by Beijing time, so
 * both readers get records in time order by sorting file names alone. They open just the files
 * whose names they selected and drop those that give no record. The remaining helpers are plain
 * functions over text or JSON and share no state.
 */
#include "exchange/exchange_records.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "foundation/atomic_file.h"
#include "foundation/clock.h"
#include "foundation/errors.h"
#include "foundation/record_log.h"
#include "foundation/text.h"
#include "foundation/trading_clock.h"

namespace qv::exchange {
namespace fs = std::filesystem;
namespace {

// The length test comes first because size() - 4 would wrap on a shorter name. "a.txt" passes,
// while ".txt" alone and dot files do not.
bool record_name(const std::string& name) {
  return name.size() > 4 && name[0] != '.' && name.compare(name.size() - 4, 4, ".txt") == 0;
}

}  // namespace

std::string beijing_micro_iso(double epoch) {
  const double whole = std::floor(epoch);
  long long micros = std::llround((epoch - whole) * 1e6);
  double base = whole;
  // A fraction such as 0.9999997 rounds to 1000000, which would print seven digits. Carrying it
  // gives the next second with .000000.
  if (micros >= 1000000) {
    micros -= 1000000;
    base += 1.0;
  }
  std::string text = foundation::iso_beijing(base);  // "...T12:05:09+08:00"
  const auto zone = text.rfind('+');
  return text.substr(0, zone) + fmt::format(".{:06d}", micros) + text.substr(zone);
}

fs::path write_exchange_record(const fs::path& log_root, std::string_view folder,
                               const std::string& account_id, const std::string& symbol,
                               const Json& payload, double now) {
  // The folder becomes part of the path, so an unknown name is refused before anything touches the
  // disk.
  if (std::find(RECORD_FOLDERS.begin(), RECORD_FOLDERS.end(), folder) == RECORD_FOLDERS.end()) {
    throw foundation::ValueError("未知的记录类别: " + std::string(folder));
  }
  Json record = Json::object();
  record["time"] = beijing_micro_iso(now);
  record["account_id"] = account_id;
  record["symbol"] = symbol;
  if (payload.is_object()) {
    for (const auto& [key, value] : payload.items()) {
      // The payload cannot replace the three stamped keys. A payload that is not an object leaves
      // a record with just those three.
      if (key != "time" && key != "account_id" && key != "symbol") record[key] = value;
    }
  }
  return foundation::write_record_json(log_root / std::string(folder),
                                       foundation::beijing_record_stem(now), record);
}

std::vector<Json> newest_records(const fs::path& folder, std::size_t limit, bool compact) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (record_name(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  // The cut comes before any file is opened, so no more than `limit` files are parsed.
  if (names.size() > limit) names.erase(names.begin(), names.end() - static_cast<long>(limit));
  std::vector<Json> out;
  for (const auto& name : names) {
    if (auto record = foundation::read_record_file(folder / name)) {
      out.push_back(compact ? compact_record(*record) : std::move(*record));
    }
  }
  return out;
}

std::vector<Json> trading_day_records(const fs::path& folder, std::string_view day,
                                      std::size_t limit) {
  const auto [first, second] = foundation::trading_day_filename_prefixes(day);
  // The set sorts the names, which gives oldest first, and a name matching both prefixes is kept
  // once.
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!record_name(name)) continue;
    if (name.rfind(first + "_", 0) == 0 || name.rfind(second + "_", 0) == 0) names.insert(name);
  }
  std::vector<Json> kept;
  for (const auto& name : names) {
    if (auto record = foundation::read_day_record(folder / name, day)) kept.push_back(std::move(*record));
  }
  // Here the cut follows the reading, so files that read_day_record turns away do not use up
  // places in the limit.
  if (kept.size() > limit) kept.erase(kept.begin(), kept.end() - static_cast<long>(limit));
  return kept;
}

Json compact_record(const Json& record) {
  Json out = Json::object();
  if (!record.is_object()) return out;
  foundation::copy_members(
      record, out, {"time", "event", "reason", "error", "filled_layers", "trade_id", "side"}, 600);
  // The nested object is filtered by its own list. Without an object under "output" the key is
  // left out.
  if (auto it = record.find("output"); it != record.end() && it->is_object()) {
    Json output = Json::object();
    foundation::copy_members(
        *it, output,
        {"action", "side", "confidence", "summary", "reason", "thesis", "entry_type", "entry_price",
         "trigger_price", "stop_price", "take_profit_price", "first_leg_direction",
         "remaining_day_forecast", "new_stop_price", "new_take_profit_price"},
        600);
    out["output"] = output;
  }
  return out;
}

std::string scrub_venue_text(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  auto word_end = [&](std::size_t from) {
    // Stopping at quotes as well as spaces keeps the closing quote of a quoted address in the
    // text.
    while (from < text.size() && !std::isspace(static_cast<unsigned char>(text[from])) &&
           text[from] != '"' && text[from] != '\'') {
      ++from;
    }
    return from;
  };
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    if (rest.rfind("http://", 0) == 0 || rest.rfind("https://", 0) == 0) {
      out += "<url>";
      i = word_end(i);
      continue;
    }
    // A letter or digit must follow the mark, so "why? retry" stays whole while "path?a=1 failed"
    // becomes "path failed".
    if (text[i] == '?' && i + 1 < text.size() &&
        std::isalnum(static_cast<unsigned char>(text[i + 1]))) {
      i = word_end(i);  // a query string glued to a path
      continue;
    }
    out += text[i++];
  }
  return out;
}

bool is_account_id(std::string_view id) {
  if (id.size() != 32) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

}  // namespace qv::exchange
