#pragma once
// The exchange ladder's part of the own book (own_book.h): its client-id
// scheme and the small file of its scope (ladder_orders.json) that keeps its
// orders. Every order the ladder sends is written there before its request
// goes out; what of a side is ours is the own book's.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "exchange/own_book.h"
#include "foundation/clock.h"

namespace spdlog {
class logger;
}

namespace qv::exchange {

// The kinds of ladder order, as the letter after the session tag. An attached
// protection shares the random part of its entry's id.
enum class LadderOrderKind : char {
  kEntry = 'E',
  kTakeProfit = 'T',
  kStop = 'S',     // Binance stop of a side, sized to our volume
  kProtect = 'P',  // OKX stop attached to an entry
  kClose = 'C',    // market close of our volume of a side
};

// Ladder ids: session + kind + L/S + random (client_ids.h; the older session
// tag is kLadderTagLength long).
inline constexpr std::size_t kLadderTagLength = 9;
std::optional<LadderOrderKind> ladder_kind_of(const std::string& client_id);
// "LONG" or "SHORT" from the side letter; "" for an id of another layout.
std::string ladder_side_of(const std::string& client_id);
OwnRole ladder_role(LadderOrderKind kind);
// The entry an attached protection rides on; "" for any other id.
std::string ladder_parent_entry(const std::string& protection_id);
// The same ladder id with another kind letter (an entry's attached protection).
std::string ladder_id_as(const std::string& id, LadderOrderKind kind);

// The ladder's orders on file: {"orders", "settled", "base", "base_at"}; a file
// of an older version (no base or its time, attached stops without their
// parent) loads too. An
// unreadable file is set aside, never overwritten; the store writes only
// when the bytes change, atomically.
class LadderOrdersFile final : public OwnRecordSink {
 public:
  LadderOrdersFile(std::filesystem::path file, foundation::Clock& clock, std::shared_ptr<spdlog::logger> logger);
  const std::filesystem::path& path() const { return file_; }
  std::string key() const override { return "ladder"; }
  OwnRecords load() const override;
  void store(const OwnRecords& records, const std::vector<OwnOrder>& changed) override;

 private:
  std::filesystem::path file_;
  foundation::Clock& clock_;
  std::shared_ptr<spdlog::logger> logger_;
  mutable std::string written_;  // the bytes on file, as last read or written
};

// What our fills since a moment did: the venue's realised result and fees.
struct LadderExitFigures {
  std::optional<Decimal> realized;
  std::optional<Decimal> fees;  // a cost is positive
  std::size_t fills = 0;
};
// Our fills (the book's and its settled orders') since `since_epoch`, read
// from the venue now. Throws when the fill history cannot be read.
LadderExitFigures ladder_exit_figures(const OwnBook& book, venues::ExchangeAPI& api, const std::string& symbol,
                                      double since_epoch);

}  // namespace qv::exchange
