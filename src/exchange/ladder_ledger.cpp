/*
 * Reads the ladder's client order ids, keeps its order records in a JSON file and adds up what its
 * fills earned and cost. The id functions share one parser and give an empty result for an id of
 * another engine. The file class remembers the bytes it last read or wrote, which lets a store
 * with unchanged content skip the disk. The exit figures match the book's open and settled orders
 * against fills read from the venue at that moment.
 */
#include "exchange/ladder_ledger.h"

#include "exchange/client_ids.h"
#include <spdlog/spdlog.h>

#include <cmath>

#include "foundation/atomic_file.h"
#include "foundation/errors.h"
#include "foundation/text.h"
#include "foundation/values.h"

namespace qv::exchange {

namespace fd = qv::foundation;
namespace fs = std::filesystem;


// The layouts (tagged and older) are read in client_ids.
std::optional<LadderOrderKind> ladder_kind_of(const std::string& id) {
  const auto parts = parse_client_id(id);
  if (!parts || parts->engine != IdEngine::ladder) return std::nullopt;
  // The letter is cast without a check against the five kinds, so a switch over the result needs
  // an answer for other letters, as ladder_role has.
  return static_cast<LadderOrderKind>(parts->kind);
}

std::string ladder_side_of(const std::string& id) {
  const auto parts = parse_client_id(id);
  if (!parts || parts->engine != IdEngine::ladder) return {};
  return parts->side == 'S' ? "SHORT" : "LONG";
}

OwnRole ladder_role(LadderOrderKind kind) {
  switch (kind) {
    case LadderOrderKind::kEntry: return OwnRole::entry;
    case LadderOrderKind::kTakeProfit: return OwnRole::take_profit;
    case LadderOrderKind::kStop: return OwnRole::stop;
    case LadderOrderKind::kProtect: return OwnRole::protection;
    case LadderOrderKind::kClose: return OwnRole::close;
  }
  return OwnRole::entry;
}

std::string ladder_parent_entry(const std::string& id) {
  // An empty optional differs from kProtect too, so foreign ids also end here.
  if (ladder_kind_of(id) != LadderOrderKind::kProtect) return {};
  return ladder_id_as(id, LadderOrderKind::kEntry);
}

std::string ladder_id_as(const std::string& id, LadderOrderKind kind) {
  return ladder_id_with_kind(id, static_cast<char>(kind));
}

// ---------------------------------------------------------------- the file

LadderOrdersFile::LadderOrdersFile(fs::path file, fd::Clock& clock, std::shared_ptr<spdlog::logger> logger)
    : file_(std::move(file)), clock_(clock), logger_(std::move(logger)) {
  if (!logger_) logger_ = std::make_shared<spdlog::logger>("ladder-orders-silent");
}

namespace {

Json records_json(const OwnRecords& r) {
  Json doc = bases_json(r);
  doc["orders"] = to_json(r.orders);
  doc["settled"] = to_json(r.settled);
  return doc;
}

}  // namespace

OwnRecords LadderOrdersFile::load() const {
  OwnRecords r;
  // Forgetting the old bytes first means that after a missing or unreadable file the next store
  // writes, even if its content equals what was stored before.
  written_.clear();
  if (file_.empty() || !fs::exists(file_)) return r;
  try {
    const std::string bytes = fd::read_file_bytes(file_);
    const Json doc = fd::parse_json(bytes);
    if (!doc.is_object()) throw fd::ValueError("马丁订单台账格式无效");
    r.orders = own_orders_from_json(doc.value("orders", Json::array()));
    r.settled = own_orders_from_json(doc.value("settled", Json::array()));
    read_bases(doc, r);
    // An older file names no parent: the attached stop's id tells it.
    for (OwnOrder& o : r.orders) {
      if (o.parent.empty()) o.parent = ladder_parent_entry(o.client_id);
    }
    written_ = bytes;
  } catch (const std::exception& e) {
    // Never overwritten on a bad read: set aside, and what is listed at the
    // venue under our tag is taken in again at the next settle.
    logger_->error("Exchange martingale order ledger unreadable, set aside: {}", e.what());
    fd::set_aside_unreadable(file_, clock_.now());
    // Drops whatever was read before the failure, so a half-read file does not pass for a full
    // ledger.
    r = OwnRecords{};
  }
  return r;
}

void LadderOrdersFile::store(const OwnRecords& records, const std::vector<OwnOrder>&) {
  if (file_.empty()) throw fd::ValueError("马丁订单台账尚未绑定交易所账户和品种");
  const std::string bytes = fd::to_json_text(records_json(records), fd::kFileJson);
  if (bytes == written_) return;
  fd::write_file_atomic(file_, bytes);
  // Set only after the write has returned; if it throws, the next store tries again.
  written_ = bytes;
}

LadderExitFigures ladder_exit_figures(const OwnBook& book, venues::ExchangeAPI& api, const std::string& symbol,
                                      double since_epoch) {
  std::vector<OwnOrder> all = book.settled();
  for (const OwnOrder& o : book.orders()) all.push_back(o);
  const long long since_ms = static_cast<long long>(std::floor(std::max(0.0, since_epoch) * 1000.0));
  const std::vector<venues::VenueFill> fills = venues::read_fills(api.trade_history(symbol, since_ms));
  LadderExitFigures out;
  for (const OwnFill& f : own_fills(all, fills)) {
    // The request is floored to whole milliseconds, so it can reach back slightly too far. With a
    // start of 12.3456 s it asks from 12345 ms, and a fill at 12345 ms is dropped here as earlier
    // than 12345.6. A fill without a time is counted.
    if (f.fill.time_ms && *f.fill.time_ms < since_epoch * 1000.0) continue;
    out.fills += 1;
    // The sum stays empty until a fill reports a result, which keeps "not reported" apart from a
    // true zero.
    if (f.fill.realized) out.realized = out.realized.value_or(Decimal(0)) + *f.fill.realized;
    if (f.fill.fee_cost) out.fees = out.fees.value_or(Decimal(0)) + *f.fill.fee_cost;
  }
  return out;
}

}  // namespace qv::exchange
