/*
 * Keeps the record of one open trade in memory and on disk, and turns it into a closed file when
 * the trade ends. The event methods take `write_mutex_`, build a changed copy of the record, write
 * it, and only then publish it under `mutex_`, so a failed write throws with memory still at the
 * last state on disk. `sample_unwritten` is the exception: its samples stay in memory until
 * `flush` or the next write of the record. A filled trade closed before its later price movements
 * are known joins a pending list, which `observe_price` works off. The history queries read the
 * closed files through `walk_closed`, which has its own lock and cache.
 */
#include "rules/trade_lifecycle.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "foundation/atomic_file.h"
#include "foundation/errors.h"
#include "foundation/text.h"
#include "foundation/trading_clock.h"
#include "foundation/values.h"

namespace qv::rules {

namespace fs = std::filesystem;
using foundation::read_finite;

namespace {

constexpr const char* kActiveName = "active_trade_lifecycle";
constexpr const char* kObservationsName = "pending_lifecycle_observations";
// Date, time, microseconds and id with their separators plus ".json", 60 characters in all.
constexpr std::size_t kClosedNameLength = 8 + 1 + 6 + 1 + 6 + 1 + 32 + 5;

// Draws 128 random bits and prints them as 32 lower-case hex digits without dashes, the form
// `is_trade_id` accepts. The generator is per thread, so no lock is needed.
std::string new_hex_id() {
  thread_local std::mt19937_64 generator(std::random_device{}());
  std::uint64_t high = generator(), low = generator();
  high = (high & ~0xF000ULL) | 0x4000ULL;                       // version 4
  low = (low & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  return fmt::format("{:016x}{:016x}", high, low);
}

// True for empty text as well; the caller passes slices of fixed length.
bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<YYYYmmdd>_<HHMMSS>_<ffffff>_<32 hex>.json": the trade id, or "" for any other name.
std::string closed_name_trade_id(const std::string& name) {
  std::string_view v(name);
  // The length test comes first because the fixed offsets below rely on it.
  if (v.size() != kClosedNameLength || !v.ends_with(".json")) return "";
  if (!all_digits(v.substr(0, 8)) || v[8] != '_' || !all_digits(v.substr(9, 6)) || v[15] != '_' ||
      !all_digits(v.substr(16, 6)) || v[22] != '_')
    return "";
  std::string id(v.substr(23, 32));
  return is_trade_id(id) ? id : "";
}

// A file that is already gone is no error, so a repeated close or an already empty observation
// list passes through here without throwing.
void remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec)
    throw foundation::OsError(fmt::format("无法删除文件 {}：{}", path.string(), ec.message()),
                              ec.value());
}

void make_dirs(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec)
    throw foundation::OsError(fmt::format("无法创建目录 {}：{}", path.string(), ec.message()),
                              ec.value());
}

// The temporary name is fixed per target, for example active_trade_lifecycle.tmp, so two writers
// of one target must not overlap; the journal ensures this by writing under `write_mutex_`. A
// leftover .tmp in the closed folder does not match the closed-name pattern and is ignored there.
void write_named(const fs::path& target, const Json& value) {
  foundation::AtomicWriteOptions options;
  options.temp_name = target.stem().string() + ".tmp";
  foundation::write_json_atomic(target, value, foundation::kFileJson, options);
}

// May return null when neither the options nor spdlog's registry has a logger, which is why
// callers test the result.
std::shared_ptr<spdlog::logger> journal_logger(const JournalOptions& options) {
  return options.logger ? options.logger : spdlog::get("pelloravine");
}

// Reads a state file; a file that is there but unusable is moved aside so a
// later write never erases it, and counts as absent.
Json read_state_file(const fs::path& path, double now, const JournalOptions& options) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return nullptr;
  try {
    // Malformed JSON falls through the empty handler to the move below; an OS error is logged and
    // returns null with the file left where it is.
    return foundation::read_json_file(path);
  } catch (const foundation::JsonDecodeError&) {
  } catch (const foundation::OsError& error) {
    if (auto log = journal_logger(options))
      log->warn("lifecycle file {} unreadable: {}", path.string(), error.what());
    return nullptr;
  }
  try {
    fs::path aside = foundation::set_aside_unreadable(path, now);
    if (auto log = journal_logger(options))
      log->warn("lifecycle file {} damaged, moved to {}", path.string(), aside.string());
  } catch (const std::exception& error) {
    if (auto log = journal_logger(options))
      log->warn("lifecycle file {} damaged and not moved: {}", path.string(), error.what());
  }
  return nullptr;
}

// For files that parse but have the wrong shape. A failed move is swallowed so that rebinding can
// go on.
void set_aside_quietly(const fs::path& path, double now, const JournalOptions& options) {
  try {
    fs::path aside = foundation::set_aside_unreadable(path, now);
    if (auto log = journal_logger(options))
      log->warn("lifecycle file {} not usable, moved to {}", path.string(), aside.string());
  } catch (const std::exception&) {
  }
}

}  // namespace

// Upper-case digits and dashes are refused. An accepted id therefore holds no path separator and
// can go into a file name as it is.
bool is_trade_id(const std::string& text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// ---------------------------------------------------------------- files

fs::path LifecycleFiles::active() const { return data_root / (std::string(kActiveName) + ".json"); }
fs::path LifecycleFiles::observations() const {
  return data_root / (std::string(kObservationsName) + ".json");
}
fs::path LifecycleFiles::folder() const { return log_root / "lifecycle"; }

void LifecycleFiles::write_active(const Json& record) const { write_named(active(), record); }
void LifecycleFiles::remove_active() const { remove_file(active()); }

// An empty list is stored as no file at all, which the next rebind reads as nothing pending.
void LifecycleFiles::write_observations(const Json& list) const {
  if (list.empty())
    remove_file(observations());
  else
    write_named(observations(), list);
}

void LifecycleFiles::write_closed(const fs::path& path, const Json& record) const {
  write_named(path, record);
}

// The fields have fixed width and run from year to microsecond, so sorting the names as text sorts
// them by time; `walk_closed` depends on this.
fs::path LifecycleFiles::new_closed_path(double t, const std::string& trade_id) const {
  return folder() / (foundation::format_time(t, 0, "%Y%m%d_%H%M%S_%f") + "_" + trade_id + ".json");
}

// With several files for one trade the smallest name, hence the earliest, wins. `trade_id` must
// not be empty, because names of other files yield "" and would match. An unreadable folder ends
// the loop at once and gives nothing.
std::optional<fs::path> LifecycleFiles::closed_file_of(const std::string& trade_id) const {
  std::error_code ec;
  std::optional<fs::path> found;
  for (fs::directory_iterator it(folder(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (closed_name_trade_id(name) == trade_id && (!found || name < found->filename().string()))
      found = it->path();
  }
  return found;
}

bool LifecycleFiles::has_closed_with_prefix(const std::string& prefix) const {
  // Every string starts with "", so without this test an empty prefix would match whatever file
  // comes first.
  if (prefix.empty()) return false;
  std::error_code ec;
  for (fs::directory_iterator it(folder(), ec), end; !ec && it != end; it.increment(ec)) {
    if (closed_name_trade_id(it->path().filename().string()).starts_with(prefix)) return true;
  }
  return false;
}

// ---------------------------------------------------------------- journal

TradeLifecycleJournal::TradeLifecycleJournal(fs::path data_root, fs::path log_root,
                                             foundation::Clock& clock, JournalOptions options)
    : clock_(clock), options_(std::move(options)) {
  rebind(std::move(data_root), std::move(log_root));
}

// Switches the journal to another pair of roots and loads the state found there; the constructor
// uses it for the first load too.
void TradeLifecycleJournal::rebind(fs::path data_root, fs::path log_root) {
  // Directories are made before any member changes, so a failure here leaves the journal on its
  // old roots.
  make_dirs(data_root);
  make_dirs(log_root / "lifecycle");
  std::lock_guard write(write_mutex_);
  if (unwritten_) {
    // The old scope's record keeps its last sample.
    try {
      // `files_` still names the old roots at this point.
      files_.write_active(active_);
    } catch (const std::exception& error) {
      if (auto log = journal_logger(options_))
        log->warn("lifecycle sample not written before rebinding: {}", error.what());
    }
    // Cleared even after a failed write, since `active_` is about to be replaced by a record of
    // the new scope.
    unwritten_ = false;
  }
  const LifecycleFiles files{std::move(data_root), std::move(log_root)};
  const double t = now();
  Json record = read_state_file(files.active(), t, options_);
  if (!record.is_null()) {
    if (record.is_object() && is_trade_id(foundation::to_text(record.value("trade_id", Json())))) {
      // A list that is missing or of another type becomes an empty array, so code that appends to
      // these four keys finds arrays.
      for (const char* key : {"samples", "bridge_events", "ai4_actions", "fills"})
        if (!record.contains(key) || !record[key].is_array()) record[key] = Json::array();
    } else {
      set_aside_quietly(files.active(), t, options_);
      record = nullptr;
    }
  }
  Json list = read_state_file(files.observations(), t, options_);
  {
    // The new `files_` must be in place before the entries are checked below, because
    // `valid_observation` compares each path with the current folder. Until then the pending list
    // reads as empty.
    std::lock_guard state(mutex_);
    files_ = files;
    active_ = std::move(record);
    observations_ = Json::array();
    closed_path_.reset();
  }
  if (!list.is_null()) {
    if (list.is_array()) {
      Json kept = Json::array();
      // Entries that fail the check are dropped from memory only; the file is rewritten when the
      // list next changes.
      for (const Json& entry : list)
        if (valid_observation(entry)) kept.push_back(entry);
      std::lock_guard state(mutex_);
      observations_ = std::move(kept);
    } else {
      set_aside_quietly(files.observations(), t, options_);
    }
  }
}

fs::path TradeLifecycleJournal::data_root() const {
  std::lock_guard lock(mutex_);
  return files_.data_root;
}
fs::path TradeLifecycleJournal::log_root() const {
  std::lock_guard lock(mutex_);
  return files_.log_root;
}
fs::path TradeLifecycleJournal::lifecycle_dir() const {
  std::lock_guard lock(mutex_);
  return files_.folder();
}

// Call with `write_mutex_` held, which guards `unwritten_`; `mutex_` covers just the swap that
// readers can see.
void TradeLifecycleJournal::publish(Json active) {
  // Every publish follows the write of that record, unwritten samples included.
  unwritten_ = false;
  std::lock_guard state(mutex_);
  active_ = std::move(active);
}

// The entry comes from disk and its path will later be written to, so it is accepted only if the
// file name carries the same trade id and the file lies directly in the closed folder.
bool TradeLifecycleJournal::valid_observation(const Json& entry) const {
  if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) return false;
  std::string trade_id = foundation::to_text(entry.value("trade_id", Json()));
  if (!is_trade_id(trade_id)) return false;
  fs::path path(entry["path"].get<std::string>());
  if (closed_name_trade_id(path.filename().string()) != trade_id) return false;
  std::error_code ec;
  fs::path folder = fs::absolute(files_.folder(), ec).lexically_normal();
  // Normalising resolves "..", so /log/lifecycle/../other/x.json has the parent /log/other and is
  // refused although its text starts with the folder.
  fs::path file = fs::absolute(path, ec).lexically_normal();
  if (ec || file.parent_path() != folder) return false;
  // A missing file passes here; `observe_price` drops its entry when the read fails.
  return !fs::is_symlink(file, ec);
}

bool TradeLifecycleJournal::has_closed_trade(const std::string& key) const {
  LifecycleFiles files;
  {
    // The paths are copied so that the folder scan runs without holding up other readers.
    std::lock_guard state(mutex_);
    files = files_;
  }
  return files.has_closed_with_prefix(key);
}

Json TradeLifecycleJournal::begin(const LifecycleBegin& args) {
  // Everything that can refuse runs before the journal changes.
  std::string id = new_hex_id();
  const std::string& prefix = args.trade_id_prefix;
  // A prefix that is too long or not lower-case hex is ignored, not refused. A usable one
  // overwrites the first digits and keeps the length at 32: "ab12" turns 9f3c77... into ab1277...,
  // which `has_closed_trade` can later find by "ab12".
  if (prefix.size() <= id.size() && std::all_of(prefix.begin(), prefix.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      })) {
    id.replace(0, prefix.size(), prefix);
  }
  Json record = new_lifecycle_record(args, id, now());
  std::lock_guard write(write_mutex_);
  // Overwriting this record would lose track of orders already sent, so the call throws with the
  // old record untouched.
  if (holds_own_orders(active_)) {
    throw foundation::ValueError("上一笔交易记录仍有已发出的订单未结清，不能开始新记录");
  }
  // An open record that was never filled is not closed; the write further down simply replaces it.
  if (is_filled(active_)) {
    // A filled trade is evidence: close it rather than drop it.
    std::string old_id = foundation::to_text(active_.value("trade_id", Json()));
    LifecycleClose superseded;
    superseded.reason = SUPERSEDED_BY_NEW_BEGIN;
    // `close_open` is used because `write_mutex_` is already held and `close` would lock it again.
    // If it throws, the new trade does not begin.
    close_open(superseded);
    if (auto log = journal_logger(options_))
      log->warn("lifecycle trade {} still open at a new decision; closed as {}", old_id,
                SUPERSEDED_BY_NEW_BEGIN);
  }
  files_.write_active(record);
  unwritten_ = false;
  {
    std::lock_guard state(mutex_);
    // An unfilled trade whose close failed halfway can leave its path here; kept, it would make
    // the new trade's close overwrite that older file.
    closed_path_.reset();
    active_ = record;
  }
  return record;
}

// Returns the id that ties a later `bridge_ack` to this request, or "" when no trade is open.
std::string TradeLifecycleJournal::bridge_request(const std::string& action, const Json& request) {
  std::lock_guard write(write_mutex_);
  if (!active_.is_object()) return "";
  std::string id = new_hex_id();
  Json next = with_bridge_request(active_, action, request, id, now());
  files_.write_active(next);
  publish(std::move(next));
  return id;
}

void TradeLifecycleJournal::bridge_ack(const std::string& action, const Json& ack,
                                       const std::string& request_id) {
  std::lock_guard write(write_mutex_);
  if (!active_.is_object()) return;
  Json next = with_bridge_ack(active_, action, ack, request_id, new_hex_id(), now());
  files_.write_active(next);
  publish(std::move(next));
}

void TradeLifecycleJournal::ai4_action_observed(const Json& result) {
  std::lock_guard write(write_mutex_);
  if (!active_.is_object()) return;
  Json next = with_ai4_action(active_, result, new_hex_id(), now());
  files_.write_active(next);
  publish(std::move(next));
}

void TradeLifecycleJournal::note_order(const Json& order) {
  std::lock_guard write(write_mutex_);
  // Throws where the other event methods return silently: an order must not go out unless a record
  // exists to hold it, so the caller notes it before sending.
  if (!active_.is_object()) throw foundation::ValueError("没有进行中的交易记录，订单不能发出");
  Json next = with_own_order(active_, order);
  files_.write_active(next);
  publish(std::move(next));
}

void TradeLifecycleJournal::note_fills(const Json& fills) {
  std::lock_guard write(write_mutex_);
  if (!active_.is_object()) throw foundation::ValueError("没有进行中的交易记录");
  Json next = with_own_fills(active_, fills);
  files_.write_active(next);
  publish(std::move(next));
}

void TradeLifecycleJournal::submitted(const Json& result) {
  std::lock_guard write(write_mutex_);
  if (!active_.is_object()) return;
  Json next = with_submission(active_, result, now());
  files_.write_active(next);
  publish(std::move(next));
}

void TradeLifecycleJournal::filled(const LifecycleFill& fill) {
  std::lock_guard write(write_mutex_);
  if (!active_.is_object()) return;
  Json next = with_fill(active_, fill, now());
  files_.write_active(next);
  publish(std::move(next));
}

void TradeLifecycleJournal::add_fill(const LifecycleFill& fill) {
  std::lock_guard write(write_mutex_);
  if (!active_.is_object()) return;
  Json next = with_added_fill(active_, fill, now());
  files_.write_active(next);
  publish(std::move(next));
}

void TradeLifecycleJournal::sample(double price, std::optional<double> timestamp) {
  std::lock_guard write(write_mutex_);
  if (!is_filled(active_)) return;
  Json next =
      with_sample(active_, price, timestamp && std::isfinite(*timestamp) ? *timestamp : now());
  files_.write_active(next);
  publish(std::move(next));
}

void TradeLifecycleJournal::sample_unwritten(double price, std::optional<double> timestamp) {
  if (!std::isfinite(price)) return;  // as observe_price: no quote, no sample
  std::lock_guard write(write_mutex_);
  if (!is_filled(active_)) return;
  Json next =
      with_sample(active_, price, timestamp && std::isfinite(*timestamp) ? *timestamp : now());
  // The swap is done here and not through `publish`, which would clear the flag that marks the
  // sample as still to be written.
  std::lock_guard state(mutex_);
  active_ = std::move(next);
  unwritten_ = true;
}

void TradeLifecycleJournal::flush() {
  std::lock_guard write(write_mutex_);
  if (!unwritten_) return;
  // If this throws, the flag stays set and the next flush tries again.
  files_.write_active(active_);
  unwritten_ = false;
}

// Tells the caller whether `observe_price` still needs quotes even when no trade is open.
bool TradeLifecycleJournal::needs_observation() const {
  std::lock_guard lock(mutex_);
  return !observations_.empty();
}

void TradeLifecycleJournal::profit_lock_applied(double stop_price, double progress_pct) {
  std::lock_guard write(write_mutex_);
  if (!active_.is_object()) return;
  Json next = with_profit_lock(active_, stop_price, progress_pct, now());
  files_.write_active(next);
  publish(std::move(next));
}

bool TradeLifecycleJournal::reconcile_fill_timestamp(const Json& timestamp) {
  std::lock_guard write(write_mutex_);
  std::optional<Json> next = with_reconciled_fill_time(active_, timestamp, now());
  if (!next) return false;
  files_.write_active(*next);
  publish(std::move(*next));
  return true;
}

void TradeLifecycleJournal::exit_signal_observed(const Json& signal) {
  std::lock_guard write(write_mutex_);
  if (!active_.is_object()) return;
  Json next = with_exit_signal(active_, signal, now());
  files_.write_active(next);
  publish(std::move(next));
}

// Feeds one quote to two users: the open trade, if `sample_active` asks for it, and the closed
// trades that still wait for a later price.
void TradeLifecycleJournal::observe_price(double price, std::optional<double> timestamp,
                                          bool sample_active) {
  if (!std::isfinite(price)) return;  // no quote this pass
  std::lock_guard write(write_mutex_);
  const double t = timestamp && std::isfinite(*timestamp) ? *timestamp : now();
  if (sample_active && is_filled(active_)) {
    Json next = with_sample(active_, price, t);
    files_.write_active(next);
    publish(std::move(next));
  }
  if (observations_.empty()) return;
  Json kept = Json::array();
  // Reading the list without `mutex_` is fine because its writers all hold `write_mutex_`, as this
  // method does.
  for (const Json& entry : observations_) {
    if (!valid_observation(entry)) continue;
    const fs::path path(entry["path"].get<std::string>());
    Json record;
    try {
      record = foundation::read_json_file(path);
    } catch (const std::exception&) {
      continue;  // gone or damaged: nothing left to complete
    }
    // A file that no longer holds the trade the entry names is left alone and its entry dropped.
    if (!record.is_object() ||
        foundation::to_text(record.value("trade_id", Json())) != entry["trade_id"])
      continue;
    if (std::optional<Json> completed = with_due_movements(record, price, t)) {
      try {
        files_.write_closed(path, *completed);
      } catch (const std::exception& error) {
        // Keep waiting; the next observation tries again.
        if (auto log = journal_logger(options_))
          log->warn("lifecycle observation of {} not written: {}", path.string(), error.what());
        kept.push_back(entry);
        continue;
      }
      // The test below must see the completed record, otherwise a trade with nothing left to await
      // would stay in the list.
      record = std::move(*completed);
    }
    if (awaits_movement(record, t)) kept.push_back(entry);
  }
  // An ordinary pass changes nothing and writes nothing. When the list did change, it is written
  // first, so a failure leaves the old list in memory for the next pass.
  if (kept != observations_) {
    files_.write_observations(kept);
    std::lock_guard state(mutex_);
    observations_ = std::move(kept);
  }
}

Json TradeLifecycleJournal::adaptive_exit_signal(const AdaptiveExitInput& input) {
  std::lock_guard write(write_mutex_);
  if (!is_filled(active_)) return nullptr;
  const double t = input.now && std::isfinite(*input.now) ? *input.now : now();
  // The price is sampled before the evaluation so that the evaluated record includes it, and both
  // use the same moment `t`.
  Json next = with_sample(active_, input.current_price, t);
  files_.write_active(next);
  publish(std::move(next));
  return evaluate_adaptive_exit(active_, input, t);
}

Json TradeLifecycleJournal::close(const LifecycleClose& args) {
  std::lock_guard write(write_mutex_);
  if (!active_.is_object()) return nullptr;
  return close_open(args);
}

// Call with `write_mutex_` held and an open record. The order is closed file, pending observation,
// then removal of the active file, so a stop at any step leaves the active file behind and the
// close can be repeated.
Json TradeLifecycleJournal::close_open(const LifecycleClose& args) {
  const double t = now();
  const std::string trade_id = foundation::to_text(active_.value("trade_id", Json()));
  Json closed = closed_lifecycle_record(active_, args, t);

  // A retry after a failed follow-up write (or after a restart) rewrites the
  // file this trade already has, so one trade never has two closed files.
  std::optional<fs::path> known = closed_path_ ? closed_path_ : files_.closed_file_of(trade_id);
  const fs::path path = known ? *known : files_.new_closed_path(t, trade_id);
  files_.write_closed(path, closed);
  {
    // Until the follow-up writes succeed, the trade stays open in its closed form.
    std::lock_guard state(mutex_);
    closed_path_ = path;
    active_ = closed;
  }

  // An absent key and an explicit null both count as missing.
  const bool movement_missing = closed.value("movement_after_5m", Json()).is_null() ||
                                closed.value("movement_after_15m", Json()).is_null();
  // A repeated close must not queue the trade a second time.
  const bool queued = std::any_of(observations_.begin(), observations_.end(), [&](const Json& o) {
    return o.is_object() && o.value("trade_id", Json()) == trade_id;
  });
  if (is_filled(closed) && movement_missing && !queued) {
    Json observations = observations_;
    Json entry = Json::object();
    entry["trade_id"] = trade_id;
    entry["path"] = path.string();
    observations.push_back(std::move(entry));
    // This precedes the removal of the active file: were the order reversed and this write failed,
    // nothing would remain on disk to say that the later movements are still owed.
    files_.write_observations(observations);
    std::lock_guard state(mutex_);
    observations_ = std::move(observations);
  }
  // If this throws, `active_` keeps the closed form and `closed_path_` its file, so the next close
  // rewrites the same file and tries the removal again.
  files_.remove_active();
  unwritten_ = false;  // the closed file holds every sample
  std::lock_guard state(mutex_);
  active_ = nullptr;
  closed_path_.reset();
  return closed;
}

// Hands the usable closed trades to `take`, newest first, until it returns false; names below
// `from` are left out and "" admits all. Parsed records are cached by file name and reused while
// the file's stamp is unchanged. `take` runs with `closed_mutex_` held, so it must not call
// `recent` or `for_trading_day`.
void TradeLifecycleJournal::walk_closed(const std::string& from,
                                        const std::function<bool(const ClosedNote&)>& take) const {
  const fs::path folder = lifecycle_dir();
  std::vector<std::pair<std::string, foundation::FileStamp>> names;  // newest first
  foundation::with_folder_entries(folder, [&](const foundation::FolderEntries& entries) {
    // Walking backwards can stop at the first name below `from`, as the entries are ordered by
    // name.
    for (auto it = entries.files.rbegin(); it != entries.files.rend() && it->first >= from; ++it) {
      if (!closed_name_trade_id(it->first).empty()) names.emplace_back(it->first, it->second.stamp);
    }
  });
  std::lock_guard lock(closed_mutex_);
  // After a rebind the cached notes describe another folder.
  if (folder != closed_folder_) {
    closed_notes_.clear();
    closed_folder_ = folder;
  }
  // Notes of files gone from the part of the folder walked are forgotten.
  std::set<std::string_view> present;
  // The set holds views into `names`, which must stay unchanged while it is in use.
  for (const auto& [name, stamp] : names) present.insert(name);
  for (auto it = closed_notes_.lower_bound(from); it != closed_notes_.end();) {
    it = present.count(it->first) ? std::next(it) : closed_notes_.erase(it);
  }
  // The names start with the close time, so they sort by it; a late rewrite
  // does not make an old trade look new.
  std::set<std::string> seen;
  for (const auto& [name, stamp] : names) {
    auto found = closed_notes_.find(name);
    if (found == closed_notes_.end() || !(found->second.stamp == stamp)) {
      ClosedNote note;
      note.stamp = stamp;
      note.trade_id = closed_name_trade_id(name);
      try {
        note.record = foundation::read_json_file(folder / name);
        // Only an explicit false excludes the record here; a missing or non-boolean value does
        // not.
        const Json eligible = note.record.is_object() ? note.record.value("learning_eligible", Json()) : Json();
        note.usable = note.record.is_object() &&
                      foundation::to_text(note.record.value("trade_id", Json())) == note.trade_id &&
                      !(eligible.is_boolean() && !eligible.get<bool>()) &&
                      _learning_invalid_reasons(note.record).empty();
      } catch (const std::exception&) {
        note.usable = false;
      }
      if (!note.usable) {
        // Not kept: a damaged or unfinished file is read again next time.
        if (found != closed_notes_.end()) closed_notes_.erase(found);
        // Skipping before the id is marked as seen lets an older, usable file of the same trade
        // still be taken.
        continue;
      }
      std::string moment = foundation::to_trimmed_text(note.record.value("close_time_utc", Json()));
      // The decision time stands in when there is no close time. If the chosen text cannot be
      // parsed, `day` keeps its default.
      if (moment.empty()) moment = foundation::to_trimmed_text(note.record.value("decision_time_utc", Json()));
      if (auto epoch = foundation::parse_iso_time(moment, 0)) note.day = foundation::trading_day_key(*epoch);
      found = closed_notes_.insert_or_assign(name, std::move(note)).first;
    }
    // With two usable files for one trade, only the one with the newest name is handed on.
    if (!seen.insert(found->second.trade_id).second) continue;
    if (!take(found->second)) return;
  }
}

std::vector<Json> TradeLifecycleJournal::recent(std::size_t limit) const {
  std::vector<Json> out;
  // The callback stores a record before it tests the limit, so zero has to be handled up front.
  if (limit == 0) return out;
  walk_closed("", [&](const ClosedNote& note) {
    out.push_back(note.record);
    return out.size() < limit;
  });
  // Collected newest first, returned oldest first.
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<Json> TradeLifecycleJournal::for_trading_day(const std::string& day,
                                                         std::size_t limit) const {
  const auto bounds = foundation::trading_day_bounds(day);  // refuses a key that is no date
  std::vector<Json> out;
  if (limit == 0) return out;
  // A trade belongs to the day of its close, which never precedes the first
  // close its file is named by; a day's margin covers a close retried later.
  const std::string from = foundation::format_time(bounds.start - 86400.0, 0, "%Y%m%d_%H%M%S_%f");
  std::size_t taken = 0;
  walk_closed(from, [&](const ClosedNote& note) {
    if (note.day == day) out.push_back(note.record);
    // The limit counts records visited, matching or not: with a limit of 50 and 10 newer trades
    // from later days, at most 40 of the requested day are returned.
    return ++taken < limit;
  });
  std::reverse(out.begin(), out.end());
  return out;
}

// Returns a copy, which may hold samples that are not on disk yet.
Json TradeLifecycleJournal::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

Json TradeLifecycleJournal::pending_observations() const {
  std::lock_guard lock(mutex_);
  return observations_;
}

}  // namespace qv::rules
