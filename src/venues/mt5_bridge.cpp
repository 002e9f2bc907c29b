/*
 * Talks to an MT5 terminal through JSON files in one mailbox folder: a command is published as a
 * file and its acknowledgement is polled for by id, while the status and market files are judged
 * by their age before they are believed. Account reads go through a small session memory that
 * hides short read failures and unconfirmed restarts. Commands take one lock from the session
 * check to the answer, and a pending close of the whole account keeps them waiting. Market reads
 * work out the broker's clock offset first, then shift the bar times to UTC.
 */
#include "venues/mt5_bridge.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <cmath>

#include "foundation/atomic_file.h"
#include "foundation/errors.h"
#include "foundation/numbers.h"
#include "foundation/stop_token.h"
#include "foundation/text.h"
#include "foundation/values.h"

namespace qv::venues {
namespace fs = std::filesystem;

namespace {

constexpr double kMillisecondThreshold = 10000000000.0;
constexpr long long kMaxDeclaredOffset = 86400;
constexpr double kBarFutureTolerance = 120.0;

Json read_object(const fs::path& path) {
  Json value = foundation::read_json_file(path);
  if (!value.is_object()) throw foundation::ValueError("MT5桥接文件不是JSON对象");
  return value;
}

// Seconds from a bar time as delivered: milliseconds are brought to seconds.
std::optional<double> epoch_seconds(const Json& value) {
  // The division repeats until the value is below the threshold, so microseconds also come down to
  // seconds: 1.7e15 becomes 1.7e12, then 1.7e9. Text that is not a finite number gives nullopt.
  auto number = foundation::read_finite(value);
  if (!number) return std::nullopt;
  double t = *number;
  while (t > kMillisecondThreshold) t /= 1000.0;
  return t;
}

// Takes the last element of m1 as the newest bar, so the offset inference depends on bars being
// delivered oldest first.
std::optional<double> newest_m1_time(const Json& market) {
  auto it = market.find("m1");
  if (it == market.end() || !it->is_array() || it->empty()) return std::nullopt;
  const Json& bar = it->back();
  if (!bar.is_object() || !bar.contains("time")) return std::nullopt;
  return epoch_seconds(bar.at("time"));
}

// A top-level offset that is not null wins over the one nested in time_normalization. Missing or
// unreadable values count as 0, which broker_utc_offset treats as "nothing declared".
long long declared_offset(const Json& market) {
  const Json* value = nullptr;
  auto top = market.find("broker_utc_offset_seconds");
  if (top != market.end() && !top->is_null()) {
    value = &*top;
  } else {
    auto normalization = market.find("time_normalization");
    if (normalization != market.end() && normalization->is_object()) {
      auto inner = normalization->find("broker_utc_offset_seconds");
      if (inner != normalization->end()) value = &*inner;
    }
  }
  if (value == nullptr || foundation::is_missing(*value)) return 0;
  auto number = foundation::read_finite(*value);
  // The size check comes before the cast because converting a double outside the range of long
  // long is undefined behaviour.
  if (!number || std::fabs(*number) > 1e15) return 0;
  return std::clamp(static_cast<long long>(std::trunc(*number)), -kMaxDeclaredOffset,
                    kMaxDeclaredOffset);
}

// Ties go to the even hour: 5400 s is 1.5 hours and gives 7200, while 1800 s is 0.5 hours and
// gives 0.
double nearest_hour(double seconds) {
  return foundation::round_half_even(seconds / 3600.0) * 3600.0;
}

// A corrected newest bar may lie up to 2 minutes in the future, for small clock differences, and
// up to 15 minutes in the past.
bool plausible_age(double age) { return age >= -120.0 && age <= 900.0; }

bool non_empty_list(const Json& market, const char* key) {
  auto it = market.find(key);
  return it != market.end() && it->is_array() && !it->empty();
}

}  // namespace

// ---- Time normalisation ----

long long broker_utc_offset(const Json& market, double now_epoch) {
  // Compares the newest M1 bar with the local clock to test the declared offset. With a bar at now
  // + 7170, d is 7170 and c is 7200; taking c off leaves the bar 30 s old, so 7200 is inferred.
  // Without a usable M1 time the declared value stands.
  const long long declared = declared_offset(market);
  const auto newest = newest_m1_time(market);
  if (!newest) return declared;
  const double d = *newest - now_epoch;
  const double c = nearest_hour(d);
  const bool near_hour = std::fabs(d - c) <= 1200.0;
  auto age_with = [&](double offset) { return now_epoch - (*newest - offset); };

  double inferred = 0.0;
  // The inference needs a gap of 2 minutes to 14 hours, within 20 minutes of a whole hour, and a
  // believable bar age once corrected. A smaller gap is taken as ordinary bar age.
  if (std::fabs(d) >= 120.0 && std::fabs(d) <= 50400.0 && near_hour && plausible_age(age_with(c))) {
    inferred = c;
  }
  double offset = static_cast<double>(declared);
  if (inferred != 0.0) {
    if (declared == 0) {
      offset = inferred;
    } else if (std::fabs(inferred - static_cast<double>(declared)) >= 1800.0) {
      // A declared offset is overruled only if it differs by half an hour or more and also gives
      // an unbelievable age. Declared 10800 with a bar at now + 7170 makes the bar 3630 s old, so
      // the inferred 7200 replaces it; an age of 1800 s or less would have kept 10800.
      const double declared_age = age_with(static_cast<double>(declared));
      if (declared_age < -120.0 || declared_age > 1800.0) offset = inferred;
    }
  }
  // The last resort when nothing was declared or inferred, without the age test. With d = 6100, c
  // is 7200 and the corrected age of 1100 s fails plausible_age, yet 7200 is still used here
  // because the gap is within 1200 s of the hour.
  if (offset == 0.0 && std::fabs(d) > 120.0 && std::fabs(d) < 86400.0 && near_hour) offset = c;
  return static_cast<long long>(offset);
}

namespace {

// The time of each bar of each timeframe as delivered; null where a bar has none.
using DeliveredTimes = std::array<std::vector<Json>, std::size(MarketSnapshot::kTimeframes)>;

// Entry i of a timeframe belongs to bar i of the delivered array. A bar without a time adds a null
// instead of being skipped, or every later time would be paired with the wrong bar.
DeliveredTimes delivered_times(const Json& delivered) {
  DeliveredTimes out;
  for (std::size_t k = 0; k < std::size(MarketSnapshot::kTimeframes); ++k) {
    auto raw = delivered.find(std::string(MarketSnapshot::kTimeframes[k]));
    if (raw == delivered.end() || !raw->is_array()) continue;
    out[k].reserve(raw->size());
    for (const Json& item : *raw) {
      auto time = item.is_object() ? item.find("time") : item.end();
      out[k].push_back(item.is_object() && time != item.end() ? *time : Json());
    }
  }
  return out;
}

void normalize_times(MarketSnapshot& snapshot, const DeliveredTimes& delivered, long long offset,
                     double quote_age_seconds, double now_epoch);

}  // namespace

// For callers that still hold the parsed object. read_market_once collects the times itself,
// because it moves the object into the snapshot before normalising.
void normalize_market_times(MarketSnapshot& snapshot, const Json& delivered, long long offset,
                            double quote_age_seconds, double now_epoch) {
  normalize_times(snapshot, delivered_times(delivered), offset, quote_age_seconds, now_epoch);
}

namespace {

// Pairs bars and delivered times by index, so the snapshot must keep the bars in delivered order.
// The loop stops at the shorter of the two lists.
void normalize_times(MarketSnapshot& snapshot, const DeliveredTimes& delivered, long long offset,
                     double quote_age_seconds, double now_epoch) {
  snapshot.quote_age_seconds = quote_age_seconds;
  for (std::size_t k = 0; k < std::size(MarketSnapshot::kTimeframes); ++k) {
    const std::vector<Json>& times = delivered[k];
    std::vector<PriceBar>& bars = snapshot.bars(MarketSnapshot::kTimeframes[k]);
    for (std::size_t i = 0; i < bars.size() && i < times.size(); ++i) {
      const Json& time = times[i];
      auto seconds = epoch_seconds(time);
      if (!seconds || *seconds <= 0.0) continue;  // left as delivered
      const long long utc =
          static_cast<long long>(std::trunc(*seconds - static_cast<double>(offset)));
      // The delivered value is kept beside the UTC one. With an offset of 7200, a delivered
      // 1700007200 stays in time_source and 1700000000 goes into both time fields.
      bars[i].time_source = time;
      bars[i].time = utc;
      bars[i].time_utc = utc;
    }
  }

  const long long now = static_cast<long long>(std::trunc(now_epoch));
  if (!snapshot.m1.empty() && snapshot.m1.back().time > 0) {
    const long long t = snapshot.m1.back().time;
    const long long behind = now - t;
    const long long tolerance = static_cast<long long>(kBarFutureTolerance);
    // A bar slightly ahead of the clock counts as age 0, but one more than 120 s ahead gets a huge
    // age so that it cannot pass for fresh. For behind = -60 the age and skew are 0 and 0; for
    // -300 they are 999999 and -300; for 300 both are 300.
    snapshot.latest_bar_age_seconds = behind < -tolerance ? 999999LL : std::max(0LL, behind);
    snapshot.bar_clock_skew_seconds = std::llabs(behind) > tolerance ? behind : 0LL;
    snapshot.latest_bar_time_utc = t;
    snapshot.latest_bar_time_beijing = foundation::iso_beijing(static_cast<double>(t));
  }
  TimeNormalization normalization;
  normalization.source = offset != 0 ? "broker_server_epoch" : "utc_epoch";
  normalization.broker_utc_offset_seconds = static_cast<double>(offset);
  // This is the local time of normalisation, not a time reported by the service.
  normalization.heartbeat_utc = now;
  snapshot.time_normalization = normalization;
  if (snapshot.source.empty()) snapshot.source = "MT5 Broker";
}

}  // namespace

// ---- Mt5Bridge ----

Mt5Bridge::Mt5Bridge(foundation::Clock& clock) : Mt5Bridge(default_mailbox_root(), clock) {}

Mt5Bridge::Mt5Bridge(fs::path root, foundation::Clock& clock)
    : paths_(std::move(root)), clock_(clock) {
  // Uses paths_.root because the root parameter has already been moved from.
  create_mailbox_folder(paths_.root);
}

// Throws when the status file cannot be read or is not an object; both callers catch that and hold
// read_mutex_.
AccountState Mt5Bridge::read_status_file() {
  const double now = clock_.now();
  // The age is taken before the content is read, so a file replaced in between can only look older
  // than it is, never fresher.
  auto age = file_age_seconds(paths_.status, now);
  AccountState state = AccountState::from_status(read_object(paths_.status));
  // Whether the service is online is decided here from the session id and the heartbeat age,
  // overwriting whatever from_status left in the field.
  state.online = !state.bridge_session.empty() && age && *age <= kHeartbeatWindow;
  return state;
}

// Reads the file without the session memory of read_state and without changing it, so execute sees
// a new session at once instead of the debounced one.
AccountState Mt5Bridge::read_fresh_state() {
  std::lock_guard lock(read_mutex_);
  try {
    return read_status_file();
  } catch (const std::exception&) {
    return AccountState{};
  }
}

AccountState Mt5Bridge::read_state() {
  std::lock_guard lock(read_mutex_);
  AccountState state;
  try {
    state = read_status_file();
  } catch (const std::exception&) {
    // The remembered state is returned as it was, including its online flag. Before the first good
    // read the timestamp is 0, so the grace has long expired and an empty state is returned.
    if (clock_.now() - last_good_state_at_ <= kReadErrorGrace) return last_good_state_;
    return AccountState{};
  }
  // An offline state is reported but not remembered, so the accepted session and its time stay in
  // place for the next comparison.
  if (!state.online) return state;

  const std::string& accepted = last_good_state_.bridge_session;
  // With session A accepted and still recent, the first read of B sets the count to 1 and returns
  // A's state; the second read of B raises it to 2 and B is accepted below.
  if (!accepted.empty() && state.bridge_session != accepted) {
    if (state.bridge_session == candidate_session_) {
      ++candidate_session_count_;
    } else {
      candidate_session_ = state.bridge_session;
      candidate_session_count_ = 1;
    }
    // A restart is believed on its second sighting, or at once when the old
    // state has gone quiet.
    if (candidate_session_count_ < 2 && clock_.now() - last_good_state_at_ <= kHeartbeatWindow) {
      return last_good_state_;
    }
  } else {
    // Seeing the accepted session again discards a half-confirmed candidate, so in the sequence A,
    // B, A, B the last B starts again from 1.
    candidate_session_ = state.bridge_session;
    candidate_session_count_ = 2;
  }
  last_good_state_ = state;
  last_good_state_at_ = clock_.now();
  return state;
}

// Takes no lock itself, and every command goes to the same file, so a caller that needs the answer
// must keep others from overwriting it. execute does so by holding command_mutex_. The returned id
// is what wait_ack looks for.
std::string Mt5Bridge::send_command(const std::string& command, const std::string& bridge_session,
                                    const Json& arguments) {
  foundation::throw_if_stop_requested();  // before the command file is written
  BridgeCommand record;
  record.id = random_uuid_text();
  record.command = command;
  record.created_at = static_cast<long long>(clock_.now());
  record.bridge_session = bridge_session;
  record.expires_at = record.created_at + kCommandExpirySeconds;
  record.arguments = arguments.is_object() ? arguments : Json::object();
  publish_mailbox_file(paths_.command, record.to_json());
  return record.id;
}

std::string Mt5Bridge::send_close_all(bool dry_run, const std::string& bridge_session) {
  foundation::throw_if_stop_requested();
  // Waits until a running execute has its answer or times out, so the close does not replace a
  // command that is still being waited for.
  std::lock_guard lock(command_mutex_);
  BridgeCommand record;
  record.id = random_uuid_text();
  record.command = bridge_command::kCloseAll;
  record.created_at = static_cast<long long>(clock_.now());
  record.bridge_session = bridge_session;
  record.expires_at = record.created_at + kCloseAllExpirySeconds;
  record.arguments = Json{{"dry_run", dry_run}};
  publish_mailbox_file(paths_.command, record.to_json());
  // The reservation is made only after publishing succeeded, so a failed write blocks nobody.
  // command_mutex_ is still held, so execute cannot get in between the two steps.
  std::lock_guard reservation(reservation_mutex_);
  close_reservation_id_ = record.id;
  close_reservation_until_ = clock_.monotonic() + kReservationSeconds;
  return record.id;
}

bool Mt5Bridge::acknowledged(const std::string& command_id) {
  Json ack;
  try {
    ack = read_object(paths_.ack);
  } catch (const std::exception&) {
    return false;
  }
  const BridgeAck record = BridgeAck::from_json(ack);
  if (record.id != command_id) return false;
  {
    std::lock_guard reservation(reservation_mutex_);
    // Any answer to the close frees the mailbox, a refusal included; only the return value depends
    // on success.
    if (close_reservation_id_ == command_id) close_reservation_id_.clear();
  }
  return record.succeeded();
}

bool Mt5Bridge::close_reservation_holds() {
  std::string id;
  {
    std::lock_guard reservation(reservation_mutex_);
    if (close_reservation_id_.empty()) return false;
    if (clock_.monotonic() >= close_reservation_until_) {
      close_reservation_id_.clear();
      return false;
    }
    // The id is copied so that the acknowledgement file can be read without holding the mutex.
    id = close_reservation_id_;
  }
  std::string answered;
  try {
    answered = BridgeAck::from_json(read_object(paths_.ack)).id;
  } catch (const std::exception&) {
  }
  // An unreadable file leaves answered empty, which never equals the stored id, so the reservation
  // holds until an answer or its deadline.
  if (answered != id) return true;
  std::lock_guard reservation(reservation_mutex_);
  // The mutex was released during the file read, so the id is compared again to avoid clearing a
  // newer reservation.
  if (close_reservation_id_ == id) close_reservation_id_.clear();
  return false;
}

// The file is read before the deadline is checked, so even a timeout of 0 gets one look. An
// acknowledgement with another id is a leftover and is passed over.
Json Mt5Bridge::wait_ack(const std::string& command_id, double timeout_seconds) {
  const double deadline = clock_.monotonic() + timeout_seconds;
  while (true) {
    try {
      Json ack = read_object(paths_.ack);
      if (foundation::to_text(ack.value("id", Json())) == command_id) return ack;
    } catch (const std::exception&) {
      // A torn or missing file is "not yet".
    }
    if (clock_.monotonic() >= deadline) throw BridgeTimeoutError(command_id);
    clock_.sleep(kAckPoll);
  }
}

BridgeAck Mt5Bridge::execute(const std::string& command, const std::string& bridge_session,
                             const Json& arguments, bool allow_session_retry) {
  while (true) {
    // Waiting for the mailbox is no command sent yet: a stopping engine leaves.
    foundation::throw_if_stop_requested();
    std::unique_lock lock(command_mutex_);
    if (close_reservation_holds()) {
      // The lock is released before sleeping so that other threads can use it, and the next pass
      // checks everything afresh.
      lock.unlock();
      clock_.sleep(kReservationPoll);
      continue;
    }
    const AccountState fresh = read_fresh_state();
    std::string session = bridge_session;
    if (!allow_session_retry) {
      // Ladder commands are tied to the session they were planned for; after a restart nothing is
      // written and the caller gets the mismatch result.
      if (!fresh.online || fresh.bridge_session != bridge_session) {
        return unsent_session_mismatch();
      }
    } else if (fresh.online) {
      session = fresh.bridge_session;
    }
    // A timeout leaves by exception without a resend, since the service may have carried out the
    // command.
    BridgeAck ack = BridgeAck::from_json(wait_ack(send_command(command, session, arguments)));
    if (allow_session_retry && ack.session_mismatch()) {
      const AccountState now = read_fresh_state();
      // The one resend needs a live session different from the one just refused; otherwise the
      // mismatch answer goes back to the caller. The second answer is returned whatever it says.
      if (now.online && !now.bridge_session.empty() && now.bridge_session != session) {
        return BridgeAck::from_json(wait_ack(send_command(command, now.bridge_session, arguments)));
      }
    }
    return ack;
  }
}

// Like the other ladder operations below, passes false for allow_session_retry, so the order is
// never redirected to a newer session.
BridgeAck Mt5Bridge::place_martingale_pending(const std::string& bridge_session,
                                              const MartingalePlaceArgs& order) {
  return execute(bridge_command::kMartingalePlace, bridge_session, order.arguments(), false);
}

BridgeAck Mt5Bridge::cancel_martingale_pending(const std::string& bridge_session,
                                               const MartingaleSideArgs& args) {
  return execute(bridge_command::kMartingaleCancel, bridge_session, args.arguments(), false);
}

BridgeAck Mt5Bridge::close_martingale_side(const std::string& bridge_session,
                                           const MartingaleSideArgs& args) {
  return execute(bridge_command::kMartingaleCloseSide, bridge_session, args.arguments(), false);
}

BridgeAck Mt5Bridge::sync_martingale_take_profit(const std::string& bridge_session,
                                                 const MartingaleSyncArgs& args) {
  return execute(bridge_command::kMartingaleSyncTp, bridge_session, args.take_profit_arguments(),
                 false);
}

BridgeAck Mt5Bridge::sync_martingale_stop_loss(const std::string& bridge_session,
                                               const MartingaleSyncArgs& args) {
  return execute(bridge_command::kMartingaleSyncSl, bridge_session, args.stop_loss_arguments(),
                 false);
}

void Mt5Bridge::request_market_symbol(const std::string& symbol) {
  const std::string wanted = foundation::trim(symbol);
  if (wanted.empty() || foundation::cp_length(wanted) > 64) return;
  // The bytes are read as unsigned because UTF-8 bytes of 128 and above would be negative in a
  // signed char and fail the test below 32.
  for (unsigned char c : wanted) {
    if (c < 32) return;
  }
  publish_mailbox_file(paths_.market_symbol, Json{{"symbol", wanted}});
}

std::optional<MarketSnapshot> Mt5Bridge::read_market_once() {
  try {
    const double now = clock_.now();
    auto age = file_age_seconds(paths_.market, now);
    if (!age || *age > kMarketFreshness) return std::nullopt;
    Json market = read_object(paths_.market);
    if (!foundation::truthy(market.value("symbol", Json()))) return std::nullopt;
    for (const char* key : {"m1", "m5", "m15", "h1"}) {
      if (!non_empty_list(market, key)) return std::nullopt;
    }
    // The offset and the delivered times must be taken before the move below, which gives the
    // parsed object away.
    const long long offset = broker_utc_offset(market, now);
    const DeliveredTimes times = delivered_times(market);
    // The bars are taken out of the parsed file rather than copied.
    MarketSnapshot snapshot = MarketSnapshot::from_json(std::move(market));
    normalize_times(snapshot, times, offset, *age, now);
    return snapshot;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<MarketSnapshot> Mt5Bridge::read_market(const std::string& expected_symbol,
                                                     double wait_seconds) {
  const std::string expected = foundation::trim(expected_symbol);
  if (!expected.empty()) {
    try {
      request_market_symbol(expected);
    } catch (const foundation::OsError&) {
      // The service keeps publishing the last symbol it was asked for.
    }
  }
  const std::string wanted = foundation::casefold(expected);
  const double deadline =
      clock_.monotonic() +
      std::clamp(std::isfinite(wait_seconds) ? wait_seconds : 0.0, 0.0, kMarketMaxWait);
  // Keeps the latest usable snapshot even if its symbol is wrong or later reads fail, so callers
  // must check the symbol of what they get.
  std::optional<MarketSnapshot> last;
  while (true) {
    foundation::throw_if_stop_requested();  // a wait for a fresh market is cut short
    if (auto snapshot = read_market_once()) {
      last = std::move(snapshot);
      if (expected.empty() || foundation::casefold(last->symbol) == wanted) return last;
    }
    // Checked after the read, so a wait of 0 still makes one attempt.
    if (clock_.monotonic() >= deadline) return last;
    clock_.sleep(kMarketPoll);
  }
}

std::optional<MarketSnapshot> Mt5Bridge::read_trade_market(const std::string& expected_symbol,
                                                           double wait_seconds) {
  const std::string wanted = foundation::casefold(foundation::trim(expected_symbol));
  const double deadline =
      clock_.monotonic() +
      std::clamp(std::isfinite(wait_seconds) ? wait_seconds : 0.0, 0.0, kTradeMarketMaxWait);
  while (true) {
    foundation::throw_if_stop_requested();
    // A wait of 0 makes each pass one symbol request and one read, leaving the waiting to this
    // loop. An empty expected symbol never matches and ends in nullopt at the deadline.
    auto snapshot = read_market(expected_symbol, 0.0);
    // Stricter than read_market, which may return another symbol or a file up to 10 s old: a file
    // aged 7 s is usable there but refused here.
    if (snapshot && !wanted.empty() && foundation::casefold(snapshot->symbol) == wanted &&
        snapshot->bid > 0.0 && snapshot->ask >= snapshot->bid && snapshot->quote_age_seconds &&
        *snapshot->quote_age_seconds <= kTradeQuoteMaxAge) {
      return snapshot;
    }
    if (clock_.monotonic() >= deadline) return std::nullopt;
    clock_.sleep(kMarketPoll);
  }
}

}  // namespace qv::venues
