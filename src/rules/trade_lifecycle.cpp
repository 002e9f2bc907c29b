#include "rules/trade_lifecycle.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "foundation/atomic_file.h"
#include "foundation/errors.h"
#include "foundation/text.h"
#include "foundation/trading_clock.h"
#include "foundation/values.h"
#include "rules/lifecycle_risk.h"

namespace qv::rules {

namespace fs = std::filesystem;
using foundation::finite_or;
using foundation::iso_utc;
using foundation::read_finite;

namespace {

constexpr const char* kActiveName = "active_trade_lifecycle";
constexpr const char* kObservationsName = "pending_lifecycle_observations";
constexpr std::size_t kMaxSamples = 600;
constexpr double kSampleSeconds = 960.0;
constexpr std::size_t kMaxEvents = 30;
constexpr std::size_t kMaxFills = 5;
constexpr std::size_t kClosedNameLength = 8 + 1 + 6 + 1 + 6 + 1 + 32 + 5;

const char* const kQualityKeys[] = {"confidence",
                                    "directional_thesis_quality",
                                    "entry_location_quality",
                                    "execution_confirmation_quality",
                                    "target_reachability",
                                    "stop_invalidation_quality",
                                    "regime_alignment",
                                    "countertrend_risk",
                                    "latency_staleness"};

std::string new_hex_id() {
  thread_local std::mt19937_64 generator(std::random_device{}());
  std::uint64_t high = generator(), low = generator();
  high = (high & ~0xF000ULL) | 0x4000ULL;                       // version 4
  low = (low & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  return fmt::format("{:016x}{:016x}", high, low);
}

// Re-encoded through JSON text so the stored value is plain JSON (invalid
// UTF-8 repaired); what cannot be written at all is kept as short text.
Json compacted(const Json& value) {
  try {
    return foundation::parse_json(foundation::to_json_text(value, foundation::kCompactJson));
  } catch (const std::exception&) {
    return foundation::cp_cut(foundation::to_text(value), 2000);
  }
}

Json number_check(const Json& value) {
  auto number = read_finite(value);
  return number ? Json(*number) : Json(nullptr);
}

Json broker_id_text(const Json& value) {
  if (foundation::is_missing(value)) return nullptr;
  if (auto n = read_finite(value); n && *n == 0) return nullptr;
  return foundation::to_text(value);
}

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<YYYYmmdd>_<HHMMSS>_<ffffff>_<32 hex>.json": the trade id, or "" for any other name.
std::string closed_name_trade_id(const std::string& name) {
  if (name.size() != kClosedNameLength || name.compare(name.size() - 5, 5, ".json") != 0) return "";
  std::string_view v(name);
  if (!all_digits(v.substr(0, 8)) || v[8] != '_' || !all_digits(v.substr(9, 6)) || v[15] != '_' ||
      !all_digits(v.substr(16, 6)) || v[22] != '_')
    return "";
  std::string id(v.substr(23, 32));
  return is_trade_id(id) ? id : "";
}

std::string side_of(const Json& record) {
  std::string side = foundation::ascii_upper(
      foundation::to_trimmed_text(record.value("filled_direction", Json(""))));
  if (side.empty())
    side = foundation::ascii_upper(
        foundation::to_trimmed_text(record.value("planned_order_direction", Json(""))));
  return side;
}

Json movement(double price, double fill_price, const std::string& side, double age) {
  double raw = price - fill_price;
  double favourable = side == "LONG" ? raw : -raw;
  Json out = Json::object();
  out["elapsed_seconds"] = static_cast<long long>(std::trunc(age));
  out["price"] = price;
  out["raw_price_change"] = raw;
  out["favorable_price_change"] = favourable;
  out["direction"] = favourable > 0 ? "FAVORABLE" : favourable < 0 ? "ADVERSE" : "FLAT";
  return out;
}

void keep_last(Json& list, std::size_t count) {
  if (list.size() > count) list.erase(list.begin(), list.end() - static_cast<long>(count));
}

Json& list_of(Json& record, const char* key) {
  if (!record.contains(key) || !record[key].is_array()) record[key] = Json::array();
  return record[key];
}

double required_price(double value, const char* name) {
  if (!std::isfinite(value))
    throw foundation::ValueError(fmt::format("交易记录的价格无效：{}", name));
  return value;
}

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

void write_named(const fs::path& target, const Json& value) {
  foundation::AtomicWriteOptions options;
  options.temp_name = target.stem().string() + ".tmp";
  foundation::write_json_atomic(target, value, foundation::kFileJson, options);
}

}  // namespace

bool is_trade_id(const std::string& text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::vector<std::string> _learning_invalid_reasons(const Json& record) {
  if (!record.is_object()) return {"non_numeric_lifecycle_price"};
  auto read = [&](const char* key) -> std::optional<double> {
    const Json value = record.value(key, Json());
    if (value.is_null()) return 0.0;
    return read_finite(value);
  };
  auto fill = read("fill_price"), requested = read("requested_entry_price"),
       stop = read("initial_stop_loss"), take = read("initial_take_profit"),
       favourable = read("maximum_favorable_excursion"),
       adverse = read("maximum_adverse_excursion");
  if (!fill || !requested || !stop || !take || !favourable || !adverse)
    return {"non_numeric_lifecycle_price"};
  std::vector<std::string> codes;
  if (!(*fill > 0)) codes.push_back("missing_or_invalid_fill_price");
  if (*fill > 0 && *requested > 0 && std::fabs(*fill - *requested) / *requested > 0.2)
    codes.push_back("fill_price_far_from_requested_entry");
  double structure =
      std::max({std::fabs(*fill - *stop), std::fabs(*take - *fill), std::fabs(*fill) * 0.000001});
  double excursion = std::max(std::fabs(*favourable), std::fabs(*adverse));
  if (*fill > 0 && excursion > 50.0 * structure)
    codes.push_back("excursion_inconsistent_with_trade_structure");
  const Json filled_ts = record.value("filled_timestamp", Json());
  const Json close_time = record.value("close_time_utc", Json());
  if (!filled_ts.is_null() && !close_time.is_null()) {
    auto filled = read_finite(filled_ts);
    std::optional<double> closed;
    if (close_time.is_string())
      closed = foundation::parse_iso_time(close_time.get<std::string>(), 0);
    if (!filled || !closed)
      codes.push_back("invalid_lifecycle_time");
    else if (*filled > *closed + 60.0)
      codes.push_back("fill_time_after_close_time");
  }
  return codes;
}

TradeLifecycleJournal::TradeLifecycleJournal(fs::path data_root, fs::path log_root,
                                             JournalOptions options)
    : options_(std::move(options)) {
  rebind(std::move(data_root), std::move(log_root));
}

void TradeLifecycleJournal::rebind(fs::path data_root, fs::path log_root) {
  make_dirs(data_root);
  make_dirs(log_root / "lifecycle");
  std::lock_guard lock(mutex_);
  data_root_ = std::move(data_root);
  log_root_ = std::move(log_root);
  active_ = nullptr;
  observations_ = Json::array();
  closed_path_.reset();
  load();
}

fs::path TradeLifecycleJournal::data_root() const {
  std::lock_guard lock(mutex_);
  return data_root_;
}
fs::path TradeLifecycleJournal::log_root() const {
  std::lock_guard lock(mutex_);
  return log_root_;
}
fs::path TradeLifecycleJournal::lifecycle_dir() const {
  std::lock_guard lock(mutex_);
  return log_root_ / "lifecycle";
}

double TradeLifecycleJournal::now() const {
  return options_.clock ? options_.clock->now() : foundation::system_clock().now();
}

namespace {

std::shared_ptr<spdlog::logger> journal_logger(const JournalOptions& options) {
  return options.logger ? options.logger : spdlog::get("pelloravine");
}

// Reads a state file; a file that is there but unusable is moved aside so a
// later write never erases it, and counts as absent.
Json read_state_file(const fs::path& path, double now, const JournalOptions& options) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return nullptr;
  try {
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

void set_aside_quietly(const fs::path& path, double now, const JournalOptions& options) {
  try {
    fs::path aside = foundation::set_aside_unreadable(path, now);
    if (auto log = journal_logger(options))
      log->warn("lifecycle file {} not usable, moved to {}", path.string(), aside.string());
  } catch (const std::exception&) {
  }
}

}  // namespace

void TradeLifecycleJournal::load() {
  const double t = now();
  const fs::path active_path = data_root_ / (std::string(kActiveName) + ".json");
  Json record = read_state_file(active_path, t, options_);
  if (!record.is_null()) {
    if (record.is_object() && is_trade_id(foundation::to_text(record.value("trade_id", Json())))) {
      for (const char* key : {"samples", "bridge_events", "ai4_actions", "fills"})
        list_of(record, key);
      active_ = std::move(record);
    } else {
      set_aside_quietly(active_path, t, options_);
    }
  }
  const fs::path observations_path = data_root_ / (std::string(kObservationsName) + ".json");
  Json list = read_state_file(observations_path, t, options_);
  if (!list.is_null()) {
    if (list.is_array()) {
      for (const Json& entry : list)
        if (valid_observation(entry)) observations_.push_back(entry);
    } else {
      set_aside_quietly(observations_path, t, options_);
    }
  }
}

bool TradeLifecycleJournal::valid_observation(const Json& entry) const {
  if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) return false;
  std::string trade_id = foundation::to_text(entry.value("trade_id", Json()));
  if (!is_trade_id(trade_id)) return false;
  fs::path path(entry["path"].get<std::string>());
  if (closed_name_trade_id(path.filename().string()) != trade_id) return false;
  std::error_code ec;
  fs::path folder = fs::absolute(log_root_ / "lifecycle", ec).lexically_normal();
  fs::path file = fs::absolute(path, ec).lexically_normal();
  if (ec || file.parent_path() != folder) return false;
  return !fs::is_symlink(file, ec);
}

void TradeLifecycleJournal::save_active() {
  write_named(data_root_ / (std::string(kActiveName) + ".json"), active_);
}

void TradeLifecycleJournal::store_observations(const Json& observations) {
  const fs::path path = data_root_ / (std::string(kObservationsName) + ".json");
  if (observations.empty())
    remove_file(path);
  else
    write_named(path, observations);
}

Json TradeLifecycleJournal::begin(const LifecycleBegin& args) {
  // Everything that can refuse runs before the journal changes.
  double decision_price = required_price(args.decision_price, "decision_price");
  double requested = required_price(args.requested_entry, "requested_entry");
  double stop = required_price(args.stop_loss, "stop_loss");
  double take = required_price(args.take_profit, "take_profit");
  std::string side = foundation::ascii_upper(foundation::trim(args.planned_side));
  if (side != "LONG" && side != "SHORT")
    throw foundation::ValueError(fmt::format("交易记录的方向无效：{}", args.planned_side));
  const bool ai2_given = !args.ai2.is_null() && !(args.ai2.is_object() && args.ai2.empty());
  const Json& deciding = ai2_given ? args.ai2 : args.ai1;
  std::string ai1_direction = forecast_direction(args.ai1);
  std::string ai2_direction =
      args.ai2.is_null() ? "NOT_CALLED_SCALP" : forecast_direction(args.ai2);

  Json quality = Json::object();
  Json trigger = nullptr;
  std::string prototype;
  if (deciding.is_object()) {
    for (const char* key : kQualityKeys)
      if (deciding.contains(key) && !deciding[key].is_null()) quality[key] = deciding[key];
    quality = compacted(quality);
    if (deciding.contains("trigger_confirmation"))
      trigger = compacted(deciding["trigger_confirmation"]);
    prototype = foundation::to_text(deciding.value("strategy_prototype", Json()));
  }

  const double t = now();
  std::string id = new_hex_id();
  Json r = Json::object();
  r["schema_version"] = 2;
  r["trade_id"] = id;
  r["venue"] = args.venue;
  r["symbol"] = args.symbol;
  r["profile"] = args.profile;
  r["decision_time_utc"] = iso_utc(t);
  r["decision_timestamp"] = t;
  r["ai1_direction"] = ai1_direction;
  r["ai1_forecast"] = args.ai1.is_object() && args.ai1.contains("remaining_day_forecast")
                          ? args.ai1["remaining_day_forecast"]
                          : Json(nullptr);
  r["ai2_direction"] = ai2_direction;
  r["planned_order_direction"] = side;
  r["strategy_prototype"] = prototype;
  r["market_structure_at_decision"] =
      args.market_structure.is_object() ? compacted(args.market_structure) : Json::object();
  r["decision_quality"] = quality;
  r["trigger_confirmation"] = trigger;
  r["entry_type"] = foundation::ascii_upper(foundation::trim(args.entry_type));
  r["decision_price"] = decision_price;
  r["requested_entry_price"] = requested;
  r["initial_stop_loss"] = stop;
  r["initial_take_profit"] = take;
  r["account_balance_at_entry"] = number_check(args.account_balance);
  for (const char* key : {"submitted_at", "filled_at", "filled_direction", "fill_price",
                          "entry_slippage", "movement_after_5m", "movement_after_15m"})
    r[key] = nullptr;
  r["maximum_favorable_excursion"] = 0.0;
  r["maximum_adverse_excursion"] = 0.0;
  for (const char* key :
       {"close_time_utc", "close_reason", "exit_price", "realized_pnl", "fees", "slippage"})
    r[key] = nullptr;
  r["plan_id"] = id;
  r["bridge_events"] = Json::array();
  r["ai4_actions"] = Json::array();
  r["close_state"] = "OPEN";
  for (const char* key : {"close_requested_at", "close_acknowledged_at", "close_confirmed_at",
                          "close_failed_at", "terminal_pnl"})
    r[key] = nullptr;
  r["samples"] = Json::array();
  r["fills"] = Json::array();
  if (!args.strategy_origin.empty()) r["strategy_origin"] = args.strategy_origin;
  if (args.extra.is_object())
    for (const auto& [key, value] : args.extra.items())
      if (!r.contains(key)) r[key] = compacted(value);

  std::lock_guard lock(mutex_);
  if (active_.is_object() && active_.contains("filled_timestamp")) {
    // A filled trade is evidence: close it rather than drop it.
    std::string old_id = foundation::to_text(active_.value("trade_id", Json()));
    LifecycleClose superseded;
    superseded.reason = SUPERSEDED_BY_NEW_BEGIN;
    close_open_locked(superseded);
    if (auto log = journal_logger(options_))
      log->warn("lifecycle trade {} still open at a new decision; closed as {}", old_id,
                SUPERSEDED_BY_NEW_BEGIN);
  }
  closed_path_.reset();
  Json previous = std::move(active_);
  active_ = std::move(r);
  try {
    save_active();
  } catch (...) {
    active_ = std::move(previous);
    throw;
  }
  return active_;
}

std::string TradeLifecycleJournal::bridge_request(const std::string& action, const Json& request) {
  std::lock_guard lock(mutex_);
  if (!active_.is_object()) return "";
  const double t = now();
  std::string id = new_hex_id();
  Json event = Json::object();
  event["event_id"] = id;
  event["timestamp"] = iso_utc(t);
  event["stage"] = "request";
  event["action"] = action;
  event["request"] = request.is_object() ? compacted(request) : Json::object();
  Json& events = list_of(active_, "bridge_events");
  events.push_back(std::move(event));
  keep_last(events, kMaxEvents);
  if (action == "close") {
    active_["close_requested_at"] = iso_utc(t);
    active_["close_requested_reason"] =
        request.is_object() ? foundation::to_text(request.value("reason", Json())) : "";
    active_["close_state"] = "REQUESTED";
  }
  save_active();
  return id;
}

void TradeLifecycleJournal::bridge_ack(const std::string& action, const Json& ack,
                                       const std::string& request_id) {
  std::lock_guard lock(mutex_);
  if (!active_.is_object()) return;
  const double t = now();
  Json event = Json::object();
  event["event_id"] = new_hex_id();
  event["timestamp"] = iso_utc(t);
  event["stage"] = "ack";
  event["action"] = action;
  event["ack"] = compacted(ack);
  if (!request_id.empty()) event["request_id"] = request_id;
  Json& events = list_of(active_, "bridge_events");
  events.push_back(std::move(event));
  keep_last(events, kMaxEvents);
  if (action == "close") {
    // Whatever the acknowledgement says: the venue has answered the request.
    active_["close_acknowledged_at"] = iso_utc(t);
    active_["close_state"] = "ACKNOWLEDGED";
  }
  save_active();
}

void TradeLifecycleJournal::ai4_action_observed(const Json& result) {
  std::lock_guard lock(mutex_);
  if (!active_.is_object()) return;
  Json entry = Json::object();
  entry["event_id"] = new_hex_id();
  entry["timestamp"] = iso_utc(now());
  Json value = compacted(result);
  if (value.is_object())
    for (const auto& [key, item] : value.items()) entry[key] = item;
  else
    entry["result"] = value;
  Json& actions = list_of(active_, "ai4_actions");
  actions.push_back(std::move(entry));
  keep_last(actions, kMaxEvents);
  save_active();
}

void TradeLifecycleJournal::submitted(const Json& result) {
  std::lock_guard lock(mutex_);
  if (!active_.is_object()) return;
  active_["submitted_at"] = iso_utc(now());
  if (!result.is_null()) active_["submission_result"] = compacted(result);
  save_active();
}

void TradeLifecycleJournal::filled(const LifecycleFill& fill) {
  std::lock_guard lock(mutex_);
  if (!active_.is_object()) return;
  fill_locked(fill);
}

void TradeLifecycleJournal::fill_locked(const LifecycleFill& fill) {
  double price = required_price(fill.fill_price, "fill_price");
  double t = fill.filled_at && *fill.filled_at != 0 && std::isfinite(*fill.filled_at)
                 ? *fill.filled_at
                 : now();
  std::string side = foundation::ascii_upper(foundation::trim(fill.side));
  active_["filled_at"] = iso_utc(t);
  active_["filled_timestamp"] = t;
  active_["filled_direction"] = side;
  active_["initial_fill_price"] = price;
  active_["fill_price"] = price;
  active_["filled_quantity"] = number_check(fill.quantity);
  active_["broker_position_id"] = broker_id_text(fill.broker_id);
  double slippage = price - finite_or(active_.value("requested_entry_price", Json()), price);
  active_["entry_slippage"] = side == "SHORT" ? -slippage : slippage;
  sample_locked(price, t);
}

void TradeLifecycleJournal::add_fill(const LifecycleFill& fill) {
  std::lock_guard lock(mutex_);
  if (!active_.is_object()) return;
  double price = required_price(fill.fill_price, "fill_price");
  double t = fill.filled_at && *fill.filled_at != 0 && std::isfinite(*fill.filled_at)
                 ? *fill.filled_at
                 : now();
  Json quantity = number_check(fill.quantity);
  if (!active_.contains("filled_timestamp")) {
    fill_locked(fill);
  } else {
    double added = quantity.is_number() ? quantity.get<double>() : 0.0;
    double held = finite_or(active_.value("filled_quantity", Json()), 0.0);
    if (added > 0 && held > 0) {
      double average = finite_or(active_.value("fill_price", Json()), price);
      active_["fill_price"] = (average * held + price * added) / (held + added);
      active_["filled_quantity"] = held + added;
      // The excursions measure from the new average entry.
      active_["samples"] = Json::array();
      active_["maximum_favorable_excursion"] = 0.0;
      active_["maximum_adverse_excursion"] = 0.0;
      active_["last_scale_in_at"] = iso_utc(t);
    }
  }
  Json entry = Json::object();
  entry["filled_at"] = iso_utc(t);
  entry["side"] = foundation::ascii_upper(foundation::trim(fill.side));
  entry["fill_price"] = price;
  entry["quantity"] = quantity;
  entry["broker_id"] = broker_id_text(fill.broker_id);
  entry["layer_index"] = fill.layer_index;
  Json& fills = list_of(active_, "fills");
  fills.push_back(std::move(entry));
  keep_last(fills, kMaxFills);
  save_active();
}

void TradeLifecycleJournal::sample(double price, std::optional<double> timestamp) {
  std::lock_guard lock(mutex_);
  if (!active_.is_object() || !active_.contains("filled_timestamp")) return;
  sample_locked(price, timestamp && std::isfinite(*timestamp) ? *timestamp : now());
}

void TradeLifecycleJournal::sample_locked(double price, double t) {
  if (!std::isfinite(price)) throw foundation::ValueError("交易记录的价格无效：price");
  double entry = finite_or(active_.value("fill_price", Json()), price);
  std::string side = side_of(active_);
  double favourable = side == "LONG" ? price - entry : entry - price;
  active_["maximum_favorable_excursion"] =
      std::max(finite_or(active_.value("maximum_favorable_excursion", Json()), 0.0), favourable);
  active_["maximum_adverse_excursion"] =
      std::max(finite_or(active_.value("maximum_adverse_excursion", Json()), 0.0), -favourable);
  Json& samples = list_of(active_, "samples");
  Json point = Json::object();
  point["timestamp"] = t;
  point["price"] = price;
  samples.push_back(std::move(point));
  auto first_kept = std::find_if(samples.begin(), samples.end(), [&](const Json& s) {
    return !(finite_or(s.is_object() ? s.value("timestamp", Json()) : Json(), -INFINITY) <
             t - kSampleSeconds);
  });
  samples.erase(samples.begin(), first_kept);
  keep_last(samples, kMaxSamples);
  double filled_at = finite_or(active_.value("filled_timestamp", Json()), t);
  double age = t - filled_at;
  if (age >= 300 && active_.value("movement_after_5m", Json()).is_null())
    active_["movement_after_5m"] = movement(price, entry, side, age);
  if (age >= 900 && active_.value("movement_after_15m", Json()).is_null())
    active_["movement_after_15m"] = movement(price, entry, side, age);
  save_active();
}

bool TradeLifecycleJournal::needs_observation() const {
  std::lock_guard lock(mutex_);
  return !observations_.empty();
}

void TradeLifecycleJournal::profit_lock_applied(double stop_price, double progress_pct) {
  std::lock_guard lock(mutex_);
  if (!active_.is_object()) return;
  active_["profit_lock_stop"] = stop_price;
  active_["profit_lock_progress_pct"] = progress_pct;
  active_["profit_lock_applied_at"] = iso_utc(now());
  save_active();
}

bool TradeLifecycleJournal::reconcile_fill_timestamp(const Json& timestamp) {
  std::lock_guard lock(mutex_);
  if (!active_.is_object() || !active_.contains("filled_timestamp")) return false;
  auto fresh = foundation::read_number(timestamp);
  auto old = foundation::read_number(active_["filled_timestamp"]);
  if (!fresh || !old || !std::isfinite(*old)) return false;
  const double t = now();
  if (!std::isfinite(*fresh) || *fresh <= 0 || *fresh > t + 60) return false;
  double difference = std::fabs(*old - *fresh);
  if (difference < 60) return false;
  double hours = std::nearbyint(difference / 3600.0);
  bool offset_like = hours >= 1 && hours <= 14 && std::fabs(difference - hours * 3600.0) <= 900;
  if (!(*old > t + 60) && !offset_like) return false;
  active_["filled_timestamp_original"] = *old;
  active_["filled_timestamp"] = *fresh;
  active_["filled_at"] = iso_utc(*fresh);
  active_["filled_time_reconciled"] = true;
  save_active();
  return true;
}

void TradeLifecycleJournal::exit_signal_observed(const Json& signal) {
  std::lock_guard lock(mutex_);
  if (!active_.is_object()) return;
  active_["rule_exit_signal"] = compacted(signal);
  active_["rule_exit_signal_at"] = iso_utc(now());
  save_active();
}

void TradeLifecycleJournal::observe_price(double price, std::optional<double> timestamp,
                                          bool sample_active) {
  if (!std::isfinite(price)) return;  // no quote this pass
  std::lock_guard lock(mutex_);
  const double t = timestamp && std::isfinite(*timestamp) ? *timestamp : now();
  if (sample_active && active_.is_object() && active_.contains("filled_timestamp"))
    sample_locked(price, t);
  if (observations_.empty()) return;
  Json kept = Json::array();
  for (const Json& entry : observations_) {
    if (!valid_observation(entry)) continue;
    const fs::path path(entry["path"].get<std::string>());
    Json record;
    try {
      record = foundation::read_json_file(path);
    } catch (const std::exception&) {
      continue;  // gone or damaged: nothing left to complete
    }
    if (!record.is_object() ||
        foundation::to_text(record.value("trade_id", Json())) != entry["trade_id"])
      continue;
    auto filled_at = read_finite(record.value("filled_timestamp", Json()));
    auto fill_price = read_finite(record.value("fill_price", Json()));
    std::string side = foundation::ascii_upper(
        foundation::to_trimmed_text(record.value("filled_direction", Json(""))));
    if (!filled_at || !fill_price || side.empty()) continue;
    double age = t - *filled_at;
    bool added = false;
    if (age >= 300 && record.value("movement_after_5m", Json()).is_null()) {
      record["movement_after_5m"] = movement(price, *fill_price, side, age);
      added = true;
    }
    if (age >= 900 && record.value("movement_after_15m", Json()).is_null()) {
      record["movement_after_15m"] = movement(price, *fill_price, side, age);
      added = true;
    }
    if (added) {
      try {
        write_named(path, record);
      } catch (const std::exception& error) {
        // Keep waiting; the next observation tries again.
        if (auto log = journal_logger(options_))
          log->warn("lifecycle observation of {} not written: {}", path.string(), error.what());
        kept.push_back(entry);
        continue;
      }
    }
    if (age < 900 || record.value("movement_after_15m", Json()).is_null()) kept.push_back(entry);
  }
  if (kept != observations_) {
    store_observations(kept);
    observations_ = std::move(kept);
  }
}

Json TradeLifecycleJournal::adaptive_exit_signal(const AdaptiveExitInput& input) {
  std::lock_guard lock(mutex_);
  if (!active_.is_object() || !active_.contains("filled_timestamp")) return nullptr;
  const double t = input.now && std::isfinite(*input.now) ? *input.now : now();
  sample_locked(input.current_price, t);
  return evaluate_adaptive_exit(active_, input, t);
}

Json TradeLifecycleJournal::close(const LifecycleClose& args) {
  std::lock_guard lock(mutex_);
  if (!active_.is_object()) return nullptr;
  return close_open_locked(args);
}

std::optional<fs::path> TradeLifecycleJournal::existing_closed_file(
    const std::string& trade_id) const {
  std::error_code ec;
  std::optional<fs::path> found;
  for (fs::directory_iterator it(log_root_ / "lifecycle", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (closed_name_trade_id(name) == trade_id && (!found || name < found->filename().string()))
      found = it->path();
  }
  return found;
}

Json TradeLifecycleJournal::close_open_locked(const LifecycleClose& args) {
  const double t = now();
  Json& r = active_;
  const std::string trade_id = foundation::to_text(r.value("trade_id", Json()));
  std::string reason = foundation::to_trimmed_text(Json(args.reason));
  r["close_time_utc"] = iso_utc(t);
  r["close_reason"] = reason.empty() ? "unknown" : reason;
  r["exit_price"] = number_check(args.exit_price);
  r["realized_pnl"] = number_check(args.realized_pnl);
  r["terminal_pnl"] = r["realized_pnl"];
  r["close_state"] = "CONFIRMED";
  r["close_confirmed_at"] = iso_utc(t);
  r["fees"] = number_check(args.fees);
  Json slippage = number_check(args.slippage);
  if (!slippage.is_null()) {
    r["slippage"] = slippage;
    r["slippage_scope"] = "total";
  } else {
    Json entry_slippage = r.value("entry_slippage", Json());
    r["slippage"] = number_check(entry_slippage);
    r["slippage_scope"] = entry_slippage.is_null() ? "unavailable" : "entry_only";
  }
  r.erase("broker_close_details");
  if (foundation::truthy(args.broker)) r["broker_close_details"] = compacted(args.broker);
  std::vector<std::string> codes = _learning_invalid_reasons(r);
  r["learning_eligible"] = codes.empty();
  r.erase("learning_exclusion_reasons");
  if (!codes.empty()) r["learning_exclusion_reasons"] = codes;
  r.erase("samples");

  // A retry after a failed follow-up write (or after a restart) rewrites the
  // file this trade already has, so one trade never has two closed files.
  if (!closed_path_) closed_path_ = existing_closed_file(trade_id);
  fs::path path =
      closed_path_
          ? *closed_path_
          : log_root_ / "lifecycle" /
                (foundation::format_time(t, 0, "%Y%m%d_%H%M%S_%f") + "_" + trade_id + ".json");
  write_named(path, r);
  closed_path_ = path;

  bool filled = r.contains("filled_timestamp");
  bool movement_missing = r.value("movement_after_5m", Json()).is_null() ||
                          r.value("movement_after_15m", Json()).is_null();
  bool queued = std::any_of(observations_.begin(), observations_.end(), [&](const Json& o) {
    return o.is_object() && o.value("trade_id", Json()) == trade_id;
  });
  if (filled && movement_missing && !queued) {
    Json observations = observations_;
    Json entry = Json::object();
    entry["trade_id"] = trade_id;
    entry["path"] = path.string();
    observations.push_back(std::move(entry));
    store_observations(observations);
    observations_ = std::move(observations);
  }
  remove_file(data_root_ / (std::string(kActiveName) + ".json"));
  Json closed = std::move(active_);
  active_ = nullptr;
  closed_path_.reset();
  return closed;
}

std::vector<Json> TradeLifecycleJournal::recent(std::size_t limit) const {
  fs::path folder = lifecycle_dir();
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!closed_name_trade_id(name).empty()) names.push_back(name);
  }
  // The names start with the close time, so they sort by it; a late rewrite
  // does not make an old trade look new.
  std::sort(names.rbegin(), names.rend());
  std::vector<Json> out;
  std::set<std::string> seen;
  for (const std::string& name : names) {
    if (out.size() >= limit) break;
    std::string trade_id = closed_name_trade_id(name);
    if (seen.count(trade_id)) continue;
    Json record;
    try {
      record = foundation::read_json_file(folder / name);
    } catch (const std::exception&) {
      continue;
    }
    if (!record.is_object() || foundation::to_text(record.value("trade_id", Json())) != trade_id)
      continue;
    const Json eligible = record.value("learning_eligible", Json());
    if (eligible.is_boolean() && !eligible.get<bool>()) continue;
    if (!_learning_invalid_reasons(record).empty()) continue;
    seen.insert(trade_id);
    out.push_back(std::move(record));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<Json> TradeLifecycleJournal::for_trading_day(const std::string& day,
                                                         std::size_t limit) const {
  foundation::trading_day_bounds(day);  // refuses a key that is no date
  std::vector<Json> out;
  for (Json& record : recent(limit)) {
    std::string moment = foundation::to_trimmed_text(record.value("close_time_utc", Json()));
    if (moment.empty())
      moment = foundation::to_trimmed_text(record.value("decision_time_utc", Json()));
    auto epoch = foundation::parse_iso_time(moment, 0);
    if (!epoch) continue;
    if (foundation::trading_day_key(*epoch) == day) out.push_back(std::move(record));
  }
  return out;
}

Json TradeLifecycleJournal::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

Json TradeLifecycleJournal::pending_observations() const {
  std::lock_guard lock(mutex_);
  return observations_;
}

}  // namespace qv::rules
