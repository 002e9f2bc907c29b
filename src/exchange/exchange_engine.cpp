#include "exchange/exchange_engine.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include "exchange/exchange_inputs.h"
#include "exchange/exchange_prompts.h"
#include "exchange/exchange_records.h"
#include "foundation/ai_client.h"
#include "foundation/atomic_file.h"
#include "foundation/error_details.h"
#include "foundation/errors.h"
#include "foundation/experience_import.h"
#include "foundation/knowledge_base.h"
#include "foundation/maintenance.h"
#include "foundation/scope.h"
#include "foundation/secret_store.h"
#include "foundation/text.h"
#include "foundation/topic_memory.h"
#include "foundation/trading_clock.h"
#include "foundation/values.h"
#include "rules/execution_feedback.h"
#include "rules/frequency.h"
#include "rules/pending_guard.h"
#include "rules/trade_lifecycle.h"
#include "rules/validation.h"
#include "venues/direction_context.h"
#include "venues/event_context.h"
#include "venues/exchange_accounts.h"
#include "venues/intraday_focus.h"

namespace qv::exchange {
namespace fs = std::filesystem;
namespace fd = qv::foundation;
using foundation::Error;

namespace {

std::shared_ptr<spdlog::logger> pick_logger(std::shared_ptr<spdlog::logger> given) {
  if (given) return given;
  if (auto shared = spdlog::get("pelloravine")) return shared;
  return std::make_shared<spdlog::logger>("exchange-silent");  // no sinks
}

struct ProfileRow {
  const char* key;
  const char* name;
  int max_pending_minutes;
  int max_holding_minutes;
};

// The limits of the four timeframe profiles the trader modes share.
const ProfileRow kProfiles[] = {
    {"scalp", "短线", 120, 360},
    {"short", "中短线", 240, 720},
    {"swing", "中线", 720, 1440},
    {"position", "长线", 1440, 4320},
};

const ProfileRow& profile_row(const std::string& key) {
  for (const auto& row : kProfiles) {
    if (key == row.key) return row;
  }
  return kProfiles[1];
}

std::string key_of(const fd::Config& c) {
  const std::string key = fd::ascii_lower(fd::trim(c.pure_ai_timeframe_profile));
  for (const auto& row : kProfiles) {
    if (key == row.key) return key;
  }
  return "short";
}

std::string text_of(const Json& row, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const Json& v = fd::field(row, key);
    if (!fd::is_missing(v) && !(v.is_string() && fd::trim(v.get<std::string>()).empty())) {
      return fd::to_text(v);
    }
  }
  return "";
}

// A venue decimal of the first key present, else nothing.
std::optional<fd::Decimal> decimal_of(const Json& row, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const Json& v = fd::field(row, key);
    if (v.is_null() || (v.is_string() && v.get<std::string>().empty())) continue;
    if (auto d = venues::read_venue_decimal(v)) return d;
  }
  return std::nullopt;
}

double number_of(const Json& row, std::initializer_list<const char*> keys, double fallback = 0.0) {
  if (auto d = decimal_of(row, keys)) return d->to_double();
  return fallback;
}

fd::Decimal amount_of(const Json& row) {
  return decimal_of(row, {"positionAmt", "pos"}).value_or(fd::Decimal(0));
}

// A trigger price field that is set: not absent, empty, "0" or "-1".
bool trigger_set(const Json& row, const char* key) {
  const std::string t = fd::trim(text_of(row, {key}));
  return !t.empty() && t != "0" && t != "-1";
}

bool is_take_profit_row(const Json& row) {
  if (trigger_set(row, "tpTriggerPx")) return true;
  const std::string type = fd::ascii_upper(text_of(row, {"type", "ordType"}));
  return (type == "LIMIT" || type == "TAKE_PROFIT") && is_reduce_only(row);
}

bool is_stop_row(const Json& row) {
  return fd::ascii_upper(text_of(row, {"type"})) == "STOP_MARKET" || trigger_set(row, "slTriggerPx");
}

std::optional<fd::Decimal> take_profit_of(const Json& orders) {
  if (!orders.is_array()) return std::nullopt;
  for (const Json& row : orders) {
    if (!row.is_object() || !is_take_profit_row(row)) continue;
    if (trigger_set(row, "tpTriggerPx")) return decimal_of(row, {"tpTriggerPx"});
    return decimal_of(row, {"price"});
  }
  return std::nullopt;
}

std::optional<fd::Decimal> stop_of(const Json& orders) {
  if (!orders.is_array()) return std::nullopt;
  for (const Json& row : orders) {
    if (!row.is_object() || !is_stop_row(row)) continue;
    if (auto d = decimal_of(row, {"stopPrice"}); d && !d->is_zero()) return d;
    return decimal_of(row, {"slTriggerPx", "triggerPrice"});
  }
  return std::nullopt;
}

std::string row_side(const Json& row) {
  const std::string explicit_side = fd::ascii_upper(text_of(row, {"positionSide", "posSide"}));
  if (explicit_side == "LONG" || explicit_side == "SHORT") return explicit_side;
  return amount_of(row).is_negative() ? "SHORT" : "LONG";
}

bool has_rows(const Json& rows) { return rows.is_array() && !rows.empty(); }

std::string lower(std::string_view text) { return fd::ascii_lower(std::string(text)); }

// A stored time as epoch seconds: numbers are epoch seconds, texts ISO times
// (a final Z is UTC, no zone is Beijing time).
std::optional<double> evidence_time(const Json& value) {
  if (value.is_number()) return fd::read_finite(value);
  if (value.is_string()) return fd::parse_iso_time(value.get<std::string>(), fd::kBeijingOffsetSeconds);
  return std::nullopt;
}

std::string identity_of(const Json& record) {
  for (const char* key : {"trade_id", "broker_trade_id", "broker_position_id"}) {
    const Json& v = fd::field(record, key);
    if (fd::is_missing(v)) continue;
    const std::string t = fd::trim(fd::to_text(v));
    if (!t.empty() && t != "0") return t;
  }
  return "";
}

std::string active_mode_of(const fs::path& root) {
  try {
    const Json doc = fd::read_json_file(root / "data" / "active_mode.json");
    if (!doc.is_object()) return "";
    const Json& v = fd::field(doc, "active_mode");
    return v.is_string() ? v.get<std::string>() : "";
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

Json exchange_profile(const fd::Config& config) {
  return exchange_timeframe_profile(config, config.pure_ai_exchange_symbol);
}

// ---------------------------------------------------------------- construction

ExchangeEngine::ExchangeEngine(ExchangeEngineOptions options)
    : root_(std::move(options.root)),
      config_(std::move(options.config)),
      accounts_(std::move(options.accounts)),
      logger_(pick_logger(std::move(options.logger))),
      clock_(options.clock ? *options.clock : fd::system_clock()),
      venue_http_(std::move(options.venue_http)),
      venue_base_urls_(std::move(options.venue_base_urls)),
      time_scale_(options.time_scale),
      workers_(logger_) {
  if (!config_) throw fd::ValueError("交易所引擎缺少设置对象");
  if (!accounts_) throw fd::ValueError("交易所引擎缺少账户存储");
  const auto s = settings();
  if (root_.empty()) root_ = s->provider_config.parent_path().parent_path();
  knowledge_ = options.knowledge ? std::move(options.knowledge)
                                 : std::make_shared<fd::KnowledgeBase>(root_, clock_);
  ai_ = std::make_unique<fd::AiClient>(
      s->provider_config, options.protector ? *options.protector : fd::default_protector(),
      options.provider_env);
  venues::EventContextOptions event_options;
  if (!options.calendar_base_url.empty()) event_options.base_url = options.calendar_base_url;
  events_ = std::make_unique<venues::EventContext>(root_ / "data" / "economic_calendar_cache.json",
                                                   venue_http_, clock_, event_options);
  legacy_log_base_ = root_ / "log_exchange";
  legacy_data_base_ = root_ / "data" / "exchange_accounts";
  {
    std::lock_guard engine(lock_);
    _load_selected();
  }
  if (options.start_loop) workers_.start("exchange-engine", [this] { loop(); });
}

ExchangeEngine::~ExchangeEngine() { stop(); }

void ExchangeEngine::stop() {
  running_.store(false);
  {
    std::lock_guard guard(wake_mutex_);
  }
  wake_.notify_all();
  workers_.stop();
}

// ---------------------------------------------------------------- binding

void ExchangeEngine::unbind() {
  with_state([&](ExchangeState&) {
    api_.reset();
    executor_.reset();
    account_id_.clear();
    symbol_.clear();
    exchange_.clear();
    account_log_.clear();
    account_data_.clear();
    runtime_path_.clear();
    feedback_path_.clear();
    intraday_focus_.reset();
    intraday_fallback_ = nullptr;
    topic_memory_.reset();
  });
}

void ExchangeEngine::_load_selected() {
  const auto s = settings();
  const std::string id = fd::trim(s->pure_ai_exchange_account_id);
  const std::string symbol = fd::trim(s->pure_ai_exchange_symbol);
  with_state([](ExchangeState&) {});
  if (id.empty() || symbol.empty()) return;
  std::optional<Json> account;
  try {
    account = accounts_->get(id, true);
  } catch (const std::exception& e) {
    const std::string text = scrub_venue_text(fd::explain_error(e, "交易所账户"));
    logger_->warn("Exchange account not readable: {}", text);
    with_state([&](ExchangeState& st) {
      bind_error_ = text;
      st.message = "交易所账户读取失败：" + text;
    });
    return;
  }
  if (!account) return;
  const std::string exchange = fd::ascii_lower(fd::to_text(fd::field(*account, "exchange")));
  try {
    std::shared_ptr<venues::ExchangeAPI> api = venues::create_exchange_api(
        *account, venues::VenueConnection{clock_, venue_http_, venue_base_urls_});
    auto executor = std::make_shared<ExchangeExecutor>(*api, exchange, symbol, clock_);
    const std::string currency = api->settlement_currency(symbol);
    with_state([&](ExchangeState&) {
      api_ = api;
      executor_ = executor;
      account_id_ = id;
      symbol_ = symbol;
      exchange_ = exchange;
      settlement_currency_ = currency.empty() ? "USDT" : currency;
      bind_error_.clear();
    });
  } catch (const std::exception& e) {
    // An unreachable venue must not stop the program: stay unbound and try
    // again on enable or reconfigure.
    const std::string text = scrub_venue_text(fd::explain_error(e, "交易所连接"));
    logger_->warn("Exchange account could not be bound: {}", text);
    with_state([&](ExchangeState& st) {
      bind_error_ = text;
      st.message = "交易所账户暂时无法连接，开启智能交易或保存设置时将自动重试：" + text;
    });
    return;
  }
  bind_profile_scope(*account);
}

void ExchangeEngine::bind_profile_scope(const Json& account) {
  const auto s = settings();
  const std::string profile = key_of(*s);
  std::string id, symbol, exchange;
  with_state([&](ExchangeState&) {
    id = account_id_;
    symbol = symbol_;
    exchange = exchange_;
  });
  (void)account;
  const std::string account_key = fd::exchange_account_key(id);
  const fd::ScopePaths scope(root_, "exchange", symbol, account_key, profile);
  const fd::ScopePaths legacy(root_, "exchange", symbol, account_key);
  scope.ensure();
  const fs::path log_root = scope.log_root();
  const fs::path data_root = scope.data_root();
  const std::string group = "exchange_profile_" + scope.symbol_key() + "_" + account_key;
  const bool owns_profile_group = fd::claim_legacy_scope(root_, group, profile, clock_);
  if (owns_profile_group) fd::copy_legacy_tree_once(legacy.log_root(), log_root);
  for (auto folder : RECORD_FOLDERS) fs::create_directories(log_root / std::string(folder));
  {
    std::shared_ptr<rules::TradeLifecycleJournal> journal = lifecycle();
    if (journal) {
      journal->rebind(data_root, log_root);
    } else {
      journal = std::make_shared<rules::TradeLifecycleJournal>(data_root, log_root, clock_,
                                                               rules::JournalOptions{logger_});
      with_state([&](ExchangeState&) { lifecycle_ = journal; });
    }
  }
  auto focus = std::make_shared<venues::IntradayFocus>(log_root, symbol, exchange + " exchange", clock_);
  if (owns_profile_group) fd::copy_legacy_tree_once(legacy.data_root(), data_root);
  // Older versions kept per-account folders named by the account id; only an
  // id of the store's own form may become a path.
  if (is_account_id(id)) {
    const std::string identity = scope.symbol_key() + "|" + account_key + "|" + profile;
    if (fd::claim_legacy_scope(root_, "exchange_" + id, identity, clock_)) {
      fd::copy_legacy_tree_once(legacy_log_base_ / id, log_root);
      fd::copy_legacy_tree_once(legacy_data_base_ / id, data_root);
    }
  } else {
    logger_->warn("Exchange account id is not of the stored form; older files are not looked up");
  }
  fs::create_directories(data_root);
  auto topics = std::make_shared<fd::TopicMemory>(data_root / "ai3_topic_memory.json");
  with_state([&](ExchangeState&) {
    account_log_ = log_root;
    account_data_ = data_root;
    runtime_path_ = data_root / "runtime.json";
    feedback_path_ = data_root / "latest_ai3.json";
    intraday_focus_ = focus;
    intraday_fallback_ = nullptr;
    topic_memory_ = topics;
  });
  _load();
}

void ExchangeEngine::_load() {
  ExchangeRuntime runtime;
  fs::path path;
  with_state([&](ExchangeState& st) {
    runtime.state = st;
    runtime.entry_times = entry_times_;
    runtime.last_filter_ai3_key = last_filter_ai3_key_;
    path = runtime_path_;
  });
  if (path.empty()) return;
  try {
    const Json stored = fd::parse_json(fd::read_file_bytes(path));
    for (const auto& line : apply_exchange_runtime_json(stored, runtime)) {
      logger_->warn("{} ({})", line, path.string());
    }
  } catch (const fd::OsError& e) {
    if (!e.not_found()) logger_->warn("Exchange runtime state not read: {}", e.what());
    return;
  } catch (const std::exception& e) {
    logger_->warn("Exchange runtime state unreadable, ignored: {}", e.what());
    return;
  }
  with_state([&](ExchangeState& st) {
    st = runtime.state;
    entry_times_ = runtime.entry_times;
    last_filter_ai3_key_ = runtime.last_filter_ai3_key;
  });
}

void ExchangeEngine::_save() {
  std::lock_guard write(runtime_write_lock_);
  ExchangeRuntime runtime;
  fs::path path;
  with_state([&](ExchangeState& st) {
    runtime.state = st;
    runtime.entry_times = entry_times_;
    runtime.last_filter_ai3_key = last_filter_ai3_key_;
    path = runtime_path_;
  });
  if (path.empty()) return;  // nothing is written while unbound
  std::string text = fd::to_json_text(exchange_runtime_json(runtime), fd::kFileJson);
  fd::AtomicWriteOptions options;
  options.temp_name = path.stem().string() + ".tmp";
  runtime_writer_.write(path, text, options);  // an idle pass writes nothing
}

void ExchangeEngine::update_state(const std::function<void(ExchangeState&)>& change) {
  with_state([&](ExchangeState& st) { change(st); });
  _save();
}

void ExchangeEngine::clear_experience_memory() {
  with_state([this](ExchangeState& st) {
    st.last_plan = nullptr;
    st.last_ai = Json::object();
    st.last_ai_times = Json::object();
    st.pending.reset();
    st.price_alert.reset();
    // An armed watch carries the answer that armed it.
    st.scalp_trigger = nullptr;
    st.next_analysis_at = 0.0;
    st.mode = mode::IDLE;
    st.message = "AI经验已重置，等待从当前市场重新分析";
    entry_times_.clear();
    intraday_fallback_ = nullptr;
  });
  _save();
}

void ExchangeEngine::retry_analysis_now() {
  std::lock_guard engine(lock_);
  with_state([](ExchangeState& st) {
    st.next_analysis_at = 0.0;
    if (st.enabled) st.mode = mode::ANALYZING;
  });
  _save();
}

void ExchangeEngine::set_mode(const std::string& mode, const std::string& message,
                              std::optional<double> next_analysis_at) {
  with_state([&](ExchangeState& st) {
    st.mode = mode;
    st.message = message;
    if (next_analysis_at) st.next_analysis_at = *next_analysis_at;
  });
}

// ---------------------------------------------------------------- controls

std::pair<Json, Json> ExchangeEngine::read_book() {
  auto venue = with_state([&](ExchangeState&) { return std::make_pair(api_, symbol_); });
  if (!venue.first) return {Json::array(), Json::array()};
  Json positions = venue.first->positions(venue.second);
  Json orders = venue.first->orders(venue.second);
  if (!positions.is_array()) positions = Json::array();
  if (!orders.is_array()) orders = Json::array();
  with_state([&](ExchangeState&) {
    cached_positions_ = positions;
    cached_orders_ = orders;
  });
  return {positions, orders};
}

void ExchangeEngine::reconfigure() {
  std::lock_guard engine(lock_);
  const bool enabled = status().enabled;
  bool busy = enabled;
  if (!busy && api()) {
    const auto book = read_book();
    const Json& positions = book.first;
    const Json& orders = book.second;
    busy = has_rows(positions) || has_rows(orders);
  }
  if (busy) throw Error("交易所账户运行或有仓位挂单时不能切换");
  unbind();
  with_state([&](ExchangeState& st) {
    st = ExchangeState();
    entry_times_.clear();
    last_daily_day_.clear();
    bind_error_.clear();
  });
  _load_selected();
}

void ExchangeEngine::enable() {
  std::lock_guard engine(lock_);
  if (!api()) _load_selected();  // the venue may be reachable again
  auto parts = with_state([&](ExchangeState&) { return std::make_pair(api_, executor_); });
  if (!parts.first || !parts.second) {
    const std::string why = bind_error();
    throw Error(why.empty() ? "请先在设置中选择并测试交易所账户和品种"
                            : "请先在设置中选择并测试交易所账户和品种（" + why + "）");
  }
  // Trader mode manages one net position; a hedge-mode account could hold a
  // second, opposite position the engine would not see as its own.
  const Json check = parts.first->validate_credentials();
  const std::string position_mode = lower(fd::to_text(fd::field(check, "position_mode")));
  if (position_mode.find("hedge") != std::string::npos ||
      position_mode.find("long_short") != std::string::npos) {
    throw Error("交易所账户为双向持仓模式；交易员模式要求单向持仓，请在交易所改为单向模式后再开启");
  }
  parts.second->refresh_rules();
  const auto book = read_book();
  const Json& positions = book.first;
  const Json& orders = book.second;
  if (positions.size() > 1) throw Error("检测到多个方向持仓，要求单向单仓模式");
  const bool managed = _has_managed_trade_context();
  const bool has_pending = status().pending.has_value();
  with_state([&](ExchangeState& st) {
    st.safety_locked = false;
    st.enabled = true;
    st.next_analysis_at = 0.0;
    if (has_rows(positions) && !managed) {
      st.mode = mode::EXTERNAL_POSITION_WAIT;
      st.message = "检测到非本软件管理的同品种持仓；不会平仓、改单或叠加仓位，持仓结束后自动恢复分析";
    } else if (has_rows(orders) && !has_pending) {
      st.mode = mode::EXTERNAL_ORDER_WAIT;
      st.message = "检测到非本软件管理或无法可靠归属的挂单；不会撤单或接管，挂单结束后自动恢复分析";
    } else {
      st.mode = mode::ANALYZING;
      st.message = "交易员模式 · 交易所已开启，立即分析";
    }
  });
  _save();
}

void ExchangeEngine::disable() {
  std::lock_guard engine(lock_);
  with_state([](ExchangeState& st) {
    st.enabled = false;
    st.scalp_trigger = nullptr;
  });
  Json positions = Json::array(), orders = Json::array();
  if (api()) std::tie(positions, orders) = read_book();
  with_state([&](ExchangeState& st) {
    st.mode = has_rows(positions) ? mode::MONITORING_POSITION
              : has_rows(orders)  ? mode::MONITORING_ORDER
                                  : mode::IDLE;
    st.message = "智能交易已关闭：已有仓位和挂单保留，交易所服务器端止盈止损继续生效";
  });
  _save();
}

CloseAllResult ExchangeEngine::safe_close(bool disable_engine, std::optional<std::string> close_reason) {
  std::lock_guard engine(lock_);
  std::shared_ptr<ExchangeExecutor> executor = with_state([&](ExchangeState&) { return executor_; });
  if (!executor) throw Error("交易所执行器未初始化");
  const ExchangeState before = status();
  const bool cycle_active = before.enabled || before.pending || before.position_opened_at;
  const bool stay_on = before.enabled && !disable_engine;
  const bool managed = _has_managed_trade_context();
  if (disable_engine) with_state([](ExchangeState& st) { st.enabled = false; });
  const std::string reason = close_reason ? *close_reason
                             : disable_engine ? "用户请求安全退出"
                                              : "AI或最长持仓规则结束本笔交易";
  CloseAllResult result;
  if (managed) {
    result = executor->close_all(reason, cycle_active);
  } else {
    // A position without our trade context is the user's own: leave it, and
    // clear only the orders that carry our client id.
    result.reason = reason;
    const Json canceled = executor->cancel_quorvantis_orders();
    result.result = Json{{"canceled", canceled}, {"position_left", "not_managed"}};
    result.orders_canceled = true;
  }
  const Json closed = _finish_lifecycle(close_reason ? *close_reason
                                        : disable_engine ? "manual_safe_close"
                                                         : "ai_or_max_holding_close");
  with_state([&](ExchangeState& st) {
    st.pending.reset();
    st.scalp_trigger = nullptr;
    st.position_opened_at.reset();
    st.next_analysis_at = 0.0;
    if (stay_on) {
      st.enabled = true;
      st.mode = mode::ANALYZING;
      st.message = "本笔交易已结束，智能交易保持开启，立即准备下一轮分析";
    } else {
      st.mode = mode::IDLE;
      st.message = "交易所仓位与挂单已清理，智能交易已人工关闭";
    }
  });
  Json result_json = Json{{"closed", result.closed},
                          {"verified_flat", result.verified_flat},
                          {"reason", result.reason},
                          {"result", result.result},
                          {"orders_canceled", result.orders_canceled}};
  _log("orders", Json{{"event", "safe_close"},
                      {"disable_engine", disable_engine},
                      {"result", result_json},
                      {"lifecycle", closed}});
  _save();
  if (!closed.is_null() && stay_on) {
    _review_async(Json{{"source", venue_name()}, {"symbol", symbol()}, {"event", "position_finished"}});
  }
  return result;
}

ExchangeState ExchangeEngine::status() const {
  return with_state([](const ExchangeState& st) { return st; });
}

venues::Balance ExchangeEngine::connect() {
  auto venue = with_state([&](ExchangeState&) {
    return std::make_tuple(api_, symbol_, settlement_currency_);
  });
  const auto& api = std::get<0>(venue);
  if (!api) throw Error("请先配置交易所账户");
  const venues::Balance balance = api->balance(std::get<2>(venue));
  read_book();
  with_state([&](ExchangeState& st) {
    cached_balance_ = balance;
    st.message = "交易所API连接成功：" + std::get<1>(venue) + " / " + std::get<2>(venue);
  });
  return balance;
}

void ExchangeEngine::set_analysis_only(bool enabled) {
  config_->update([&](fd::Config& c) { c.analysis_only = enabled; });
  with_state([&](ExchangeState& st) {
    if (enabled) st.scalp_trigger = nullptr;
    st.next_analysis_at = 0.0;
  });
  _save();
}

void ExchangeEngine::switch_timeframe_profile(const std::string& profile) {
  std::lock_guard engine(lock_);
  if (api()) {
    const auto book = read_book();
    const Json& positions = book.first;
    const Json& orders = book.second;
    if (has_rows(positions) || has_rows(orders) || status().pending) {
      throw Error("交易所仍有持仓或挂单，请先结束该笔交易再切换时间框架");
    }
  } else if (status().pending) {
    throw Error("交易所仍有持仓或挂单，请先结束该笔交易再切换时间框架");
  }
  const bool enabled = status().enabled;
  _save();
  config_->update([&](fd::Config& c) { c.pure_ai_timeframe_profile = profile; });
  std::optional<Json> account;
  const std::string id = account_id();
  if (!id.empty()) account = accounts_->get(id, true);
  with_state([&](ExchangeState& st) {
    st = ExchangeState();
    st.enabled = enabled;
    entry_times_.clear();
    last_daily_day_.clear();
  });
  if (account) bind_profile_scope(*account);
  const std::string name = profile_row(key_of(*settings())).name;
  with_state([&](ExchangeState& st) {
    st.enabled = enabled;
    st.last_plan = nullptr;
    st.price_alert.reset();
    st.scalp_trigger = nullptr;
    st.pending.reset();
    st.last_ai = Json::object();
    st.last_ai_times = Json::object();
    st.next_analysis_at = 0.0;
    st.mode = enabled ? mode::ANALYZING : mode::IDLE;
    st.message = "已切换为" + name + "，上一时间框架策略已清除，将重新分析";
  });
  _save();
}

void ExchangeEngine::apply_frequency_change() {
  std::lock_guard engine(lock_);
  const ExchangeState current = status();
  if (!current.enabled || current.pending || !current.scalp_trigger.is_null() ||
      current.position_opened_at) {
    return;
  }
  const std::string label =
      fd::to_text(fd::field(fd::field(exchange_profile(*settings()), "trade_frequency"), "label"));
  with_state([&](ExchangeState& st) {
    st.price_alert.reset();
    st.next_analysis_at = 0.0;
    st.mode = mode::ANALYZING;
    st.message = "交易频率已切换为" + label + "，正在按当前时间框架重新分析";
  });
  _save();
}

// ---------------------------------------------------------------- small operations

bool ExchangeEngine::_rules_protection_enabled() const {
  return settings()->pure_ai_rule_protection_enabled;
}

std::string ExchangeEngine::profile_key() const { return key_of(*settings()); }

rules::ExecutionGates ExchangeEngine::_execution_gates(const fd::Config& s, double market_min_confidence) {
  rules::ExecutionGates gates;
  gates.market_min_confidence = market_min_confidence;
  gates.pending_min_confidence = s.pure_ai_pending_min_confidence;
  gates.stop_min_confidence = s.pure_ai_stop_min_confidence;
  gates.profile_min_confidence = 0.0;
  gates.minimum_reward_risk = s.pure_ai_min_reward_risk;
  gates.maker_fee_pct = s.pure_ai_exchange_maker_fee_pct;
  gates.taker_fee_pct = s.pure_ai_exchange_taker_fee_pct;
  return gates;
}

fd::Decimal ExchangeEngine::_validate_plan_rules(const rules::TradePlan& plan,
                                                 const rules::ExecutionGates& gates) const {
  if (!_rules_protection_enabled()) return fd::Decimal(0);
  const rules::ProfileThresholds effective = rules::effective_profile_thresholds(
      profile_key(), Json(gates.market_min_confidence), Json(gates.pending_min_confidence),
      gates.stop_min_confidence ? Json(*gates.stop_min_confidence) : Json(gates.pending_min_confidence));
  rules::ExecutionGates adjusted = gates;
  adjusted.market_min_confidence = effective.market;
  adjusted.pending_min_confidence = effective.pending;
  adjusted.stop_min_confidence = effective.stop;
  return rules::validate_execution_thresholds(plan, adjusted);
}

std::string ExchangeEngine::_analysis_policy_signature() const {
  const auto s = settings();
  return key_of(*s) + "|" + rules::normalize_trade_frequency(Json(s->pure_ai_trade_frequency)) + "|" +
         account_id() + "|" + fd::ascii_upper(symbol());
}

bool ExchangeEngine::_discard_stale_analysis(const std::string& signature) {
  if (signature == _analysis_policy_signature()) return false;
  with_state([](ExchangeState& st) {
    st.last_plan = nullptr;
    st.price_alert.reset();
    st.scalp_trigger = nullptr;
    st.mode = mode::ANALYZING;
    st.next_analysis_at = 0.0;
    st.message = "分析期间设置已改变，旧计划已丢弃，正在按新时间框架和交易频率重新分析";
  });
  _save();
  return true;
}

int ExchangeEngine::_safety_retry_minutes() const { return profile_key() == "short" ? 10 : 30; }

bool ExchangeEngine::_multi_enabled() const { return settings()->pure_ai_multi_position_enabled; }

int ExchangeEngine::_max_positions() const {
  return static_cast<int>(std::clamp<long long>(settings()->pure_ai_max_positions, 1, 5));
}

bool ExchangeEngine::_has_managed_trade_context() const {
  const ExchangeState st = status();
  if (st.pending || st.position_opened_at) return true;
  // A journal record counts only once an order of ours went out or filled:
  // a record begun for a plan that was never sent must not turn the user's
  // own position into ours.
  const auto journal = lifecycle();
  if (!journal) return false;
  const Json active = journal->active();
  if (!active.is_object() || active.empty()) return false;
  return !fd::is_missing(fd::field(active, "submitted_at")) || !fd::is_missing(fd::field(active, "filled_at"));
}

void ExchangeEngine::pause_after_protection_refusal(const std::string& error, const std::string& event) {
  const int r = _safety_retry_minutes();
  const double now = clock_.now();
  const std::string why = scrub_venue_text(error);
  if (auto journal = lifecycle()) {
    rules::LifecycleClose close;
    close.reason = "protection_failed_emergency_close";
    close.broker = Json{{"error", why}};
    journal->close(close);
  }
  with_state([&](ExchangeState& x) {
    x.pending.reset();
    x.position_opened_at.reset();
    x.scalp_trigger = nullptr;
    x.safety_locked = true;
    x.mode = mode::SAFETY_WAIT;
    x.next_analysis_at = now + r * 60.0;
    x.message = fmt::format(
        "交易所未接受止损止盈保护单，已紧急平仓；安全暂停{}分钟，期间不新开仓，之后自动自检并重新分析，智能交易保持开启。原因：{}",
        r, why);
  });
  logger_->warn("Exchange protection refused, position closed; new entries paused for {} minutes: {}", r, why);
  _log("orders", Json{{"event", event}, {"error", why}, {"pause_minutes", r}});
  _save();
}

Json ExchangeEngine::_position_for_side(const Json& positions, const std::string& side) const {
  const std::string wanted = fd::ascii_upper(fd::trim(side));
  std::vector<Json> rows;
  if (positions.is_array()) {
    for (const Json& row : positions) {
      if (!row.is_object()) continue;
      if (!wanted.empty()) {
        if (amount_of(row).is_zero() || row_side(row) != wanted) continue;
      }
      rows.push_back(row);
    }
  }
  if (rows.size() != 1) {
    throw ExchangeAPIError("交易所持仓归属无法唯一确认，已暂停该操作以避免影响外部持仓");
  }
  return rows.front();
}

rules::TradePlan ExchangeEngine::_pending_plan_from_position(const Json& positions) const {
  const ExchangeState st = status();
  const Json plan = st.pending ? st.pending->plan : Json(nullptr);
  const std::string side = plan.is_object() ? fd::ascii_upper(text_of(plan, {"side"})) : "";
  const Json position = _position_for_side(positions, side);
  const fd::Decimal mark =
      decimal_of(position, {"markPrice", "markPx", "last"}).value_or(fd::Decimal(0));
  return rules::parse_trade_plan(plan, mark, true);
}

Json ExchangeEngine::_cancel_pending_entries() {
  auto executor = with_state([&](ExchangeState&) { return executor_; });
  const ExchangeState st = status();
  if (!executor || !st.pending) return Json::array();
  return executor->cancel_pending_entries(st.pending->to_json());
}

bool ExchangeEngine::_active() const {
  return active_mode_of(root_) == "pure_ai" && settings()->pure_ai_venue == "exchange";
}

bool ExchangeEngine::_in_trading_session() const {
  const auto s = settings();
  if (!s->time_constraints_enabled) return true;
  const double now = clock_.now();
  std::string symbol = this->symbol();
  if (symbol.empty()) symbol = s->trading_symbol;
  bool weekend = false;
  if (s->weekend_filter_enabled) {
    bool around_the_clock = false;
    try {
      around_the_clock = fd::instrument_context(symbol).is_24x7_candidate;
    } catch (const std::exception&) {
    }
    weekend = !around_the_clock;
  }
  if (weekend && fd::traditional_weekend_locked(now)) return false;
  const int start = static_cast<int>(s->trading_start_hour_beijing);
  const int end = static_cast<int>(s->trading_end_hour_beijing);
  if (start == end) return false;  // an empty window, not an always-open one
  return fd::hour_window_open(now, start, end);
}

double ExchangeEngine::_next_session_start() const {
  const auto s = settings();
  std::string symbol = this->symbol();
  if (symbol.empty()) symbol = s->trading_symbol;
  bool weekend = false;
  if (s->weekend_filter_enabled) {
    try {
      weekend = !fd::instrument_context(symbol).is_24x7_candidate;
    } catch (const std::exception&) {
      weekend = true;
    }
  }
  return fd::next_allowed_session_time(clock_.now(), static_cast<int>(s->trading_start_hour_beijing),
                                       static_cast<int>(s->trading_end_hour_beijing), weekend);
}

// ---------------------------------------------------------------- the loop

void ExchangeEngine::loop() {
  while (running_.load()) {
    double delay = 3.0;
    try {
      delay = _loop_pass();
    } catch (const std::exception& e) {
      logger_->error("Exchange loop pass failed: {}", e.what());
    }
    if (!running_.load()) break;
    std::unique_lock wait(wake_mutex_);
    wake_.wait_for(wait, std::chrono::duration<double>(std::max(0.0, delay) * time_scale_),
                   [this] { return !running_.load(); });
  }
}

bool ExchangeEngine::_is_transient_network_error(const std::exception& error) {
  if (!dynamic_cast<const ExchangeAPIError*>(&error)) return false;
  const std::string text = lower(error.what());
  static const char* const kMarks[] = {"网络", "timeout", "timed out", "temporarily", "connection",
                                       "remote end closed", "http 408", "http 418", "http 429",
                                       "http 500", "http 502", "http 503", "http 504"};
  for (const char* mark : kMarks) {
    if (text.find(mark) != std::string::npos) return true;
  }
  return false;
}

double ExchangeEngine::network_backoff_seconds(int failures, const std::string& error_text) {
  const int n = std::clamp(failures, 1, 6);
  const double cap = lower(error_text).find("http 418") != std::string::npos ? 60.0 : 30.0;
  return std::min(cap, 3.0 * std::pow(2.0, n - 1));
}

double ExchangeEngine::_loop_pass() {
  constexpr double kWait = 3.0;
  if (!_active()) return kWait;
  if (!api()) return kWait;
  try {
    return run_loop_pass();
  } catch (const std::exception& e) {
    return after_failed_pass(e);
  }
}

// The balance about once every 30 s in session.
void ExchangeEngine::refresh_balance_when_due(bool in_session, double now) {
  if (!in_session || (cached_balance() && std::fmod(std::floor(now), 30.0) >= 3.0)) return;
  const auto venue = api();
  if (!venue) return;
  const venues::Balance balance = venue->balance(settlement_currency());
  with_state([&](ExchangeState&) { cached_balance_ = balance; });
}

double ExchangeEngine::run_loop_pass() {
  constexpr double kWait = 3.0;
  const bool in_session = _in_trading_session();
  const auto s = settings();
  const double now = clock_.now();
  maintain_logs(*s, now);
  // Plain names: clang 14 cannot capture structured bindings in lambdas.
  const auto book = read_book();
  const Json& positions = book.first;
  const Json& orders = book.second;
  const bool has_position = has_rows(positions);
  const bool has_orders = has_rows(orders);
  if (!has_position) observe_after_close(now);
  network_failure_count_ = 0;

  ExchangeState st = status();
  if (!st.enabled) {
    // The window keeps showing the balance and its unrealized result: a
    // switched-off engine still reads them at the same pace, or they freeze
    // at what they were when it was switched off.
    refresh_balance_when_due(in_session, now);
    set_mode(has_position ? mode::MONITORING_POSITION
             : has_orders ? mode::MONITORING_ORDER
                          : mode::IDLE,
             "智能交易已关闭：仅显示仓位和挂单，不会平仓或撤单");
    _save();
    return kWait;
  }
  if (s->analysis_only) {
    analysis_only_pass(st, now);
    return kWait;
  }
  if (st.safety_locked) {
    if (hold_safety_lock(st, has_position || has_orders, now)) return kWait;
    st = status();
  }
  if (has_position && !_has_managed_trade_context()) {
    set_mode(mode::EXTERNAL_POSITION_WAIT,
             "检测到非本软件管理的同品种持仓；AI不会平仓、修改保护或叠加仓位，持仓结束后自动恢复分析",
             now + 30.0);
    _save();
    return kWait;
  }
  refresh_balance_when_due(in_session, now);
  start_daily_review_when_due(now);

  if (has_position) return position_pass(positions, in_session);
  if (st.position_opened_at) {
    finish_closed_position();
    return kWait;
  }
  if (st.pending) {
    _monitor_pending(orders, in_session);
    return kWait;
  }
  if (has_orders) {
    set_mode(mode::EXTERNAL_ORDER_WAIT,
             "检测到非本软件管理或无法可靠归属的挂单；不会撤单或接管，挂单结束后自动恢复分析",
             now + 30.0);
    _save();
    return kWait;
  }
  if (in_session && !st.scalp_trigger.is_null()) {
    _monitor_scalp_trigger();
    return kWait;
  }
  if (!in_session) {
    set_mode(mode::SESSION_WAIT, "当前处于设置的休市/时间过滤区间，不调用AI；交易时段自动恢复",
             _next_session_start());
    _save();
    return kWait;
  }
  if (st.price_alert && now - last_alert_check_ >= 5.0) {
    last_alert_check_ = now;
    check_price_alert(*st.price_alert, now);
  }
  if (status().next_analysis_at <= clock_.now()) _analyze();
  return kWait;
}

// Maintenance of the scope's logs, once an hour.
void ExchangeEngine::maintain_logs(const fd::Config& s, double now) {
  const fs::path log_root = account_log();
  if (log_root.empty() || now - last_maintenance_at_ < 3600.0) return;
  fd::prune_files(log_root, static_cast<int>(s.analysis_retention_days),
                  static_cast<int>(std::min<long long>(s.analysis_max_total_mb, 128)), *logger_, clock_);
  last_maintenance_at_ = now;
}

// Feed the journal's after-close movement while flat.
void ExchangeEngine::observe_after_close(double now) {
  const auto journal = lifecycle();
  if (!journal || !journal->needs_observation() || now - last_lifecycle_quote_at_ < 10.0) return;
  last_lifecycle_quote_at_ = now;
  try {
    journal->observe_price(api()->quote(symbol()).to_double());
  } catch (const std::exception& e) {
    logger_->debug("Lifecycle observation quote skipped: {}", e.what());
  }
}

void ExchangeEngine::analysis_only_pass(const ExchangeState& st, double now) {
  if (!_in_trading_session()) {
    set_mode(mode::SESSION_WAIT, "只看分析：当前处于时间过滤区间，不调用AI；到交易时段自动恢复分析",
             _next_session_start());
    _save();
    return;
  }
  if (st.next_analysis_at <= now) {
    _analyze();
  } else {
    set_mode(mode::ANALYSIS_ONLY, "只看分析：等待下一轮预计决策刷新，不会下单、撤单或平仓");
    _save();
  }
}

// The safety pause: lifted by something foreign on the symbol or by a clean
// self-check once it is over; true while the pass waits.
bool ExchangeEngine::hold_safety_lock(const ExchangeState& st, bool has_trade, double now) {
  const int retry_minutes = _safety_retry_minutes();
  if (!_has_managed_trade_context() && has_trade) {
    with_state([](ExchangeState& x) {
      x.safety_locked = false;
      x.next_analysis_at = 0.0;
    });
    _save();
    return false;
  }
  if (st.next_analysis_at > 0 && st.next_analysis_at > now) {
    with_state([](ExchangeState& x) { x.mode = mode::SAFETY_WAIT; });
    _save();
    return true;
  }
  if (has_trade) {
    set_mode(mode::SAFETY_WAIT,
             fmt::format("安全自检仍发现本软件交易状态未结束；{}分钟后再次自动自检，智能交易保持开启",
                         retry_minutes),
             now + retry_minutes * 60.0);
    _save();
    return true;
  }
  with_state([&](ExchangeState& x) {
    x.safety_locked = false;
    x.mode = mode::ANALYZING;
    x.next_analysis_at = 0.0;
    x.message = fmt::format("{}分钟安全暂停结束，自检确认账户可交易，正在自动重新分析", retry_minutes);
  });
  _save();
  return false;
}

// The end-of-day review of the previous trading day, once per day.
void ExchangeEngine::start_daily_review_when_due(double now) {
  const double beijing = now + fd::kBeijingOffsetSeconds;
  const int hour = static_cast<int>(std::fmod(std::floor(beijing / 3600.0), 24.0));
  const std::string day = fd::trading_day_key(now);
  const bool due = with_state([&](ExchangeState&) {
    if (hour < fd::TRADING_DAY_ROLLOVER_HOUR || day == last_daily_day_) return false;
    last_daily_day_ = day;
    return true;
  });
  if (due) _daily_review_async(fd::trading_day_key(fd::trading_day_start(now) - 3600.0));
}

// The venue closed our position (stop, target or by hand): close the books,
// and clear what is left of our own orders so no stale entry or target waits
// on a position that is gone.
void ExchangeEngine::finish_closed_position() {
  const Json closed = _finish_lifecycle("exchange_protective_or_manual_exit");
  Json canceled = Json::array();
  if (auto executor = this->executor()) {
    try {
      canceled = executor->cancel_quorvantis_orders();
    } catch (const ExchangeAPIError& e) {
      logger_->warn("Exchange leftover orders not cancelled: {}", scrub_venue_text(e.what()));
      canceled = Json{{"error", scrub_venue_text(e.what())}};
    }
  }
  with_state([](ExchangeState& x) {
    x.position_opened_at.reset();
    x.pending.reset();
    x.scalp_trigger = nullptr;
    x.next_analysis_at = 0.0;
  });
  _log("orders", Json{{"event", "position_finished"}, {"lifecycle", closed}, {"canceled", canceled}});
  _save();
  _review_async(Json{{"source", venue_name()}, {"symbol", symbol()}, {"event", "position_finished"}});
}

void ExchangeEngine::check_price_alert(const ExchangePriceAlert& alert, double now) {
  if (alert.expired(now)) {
    with_state([](ExchangeState& x) { x.price_alert.reset(); });
    _save();
    return;
  }
  const fd::Decimal quote = api()->quote(symbol());
  if (!alert.reached(quote.to_double())) return;
  with_state([&](ExchangeState& x) {
    x.price_alert.reset();
    x.next_analysis_at = 0.0;
    x.message = "价格到达提醒线" + quote.to_string() + "，立即重新分析";
  });
  _save();
}

// A failed pass: a network failure backs off and retries; anything else
// waits five minutes with the reason shown.
double ExchangeEngine::after_failed_pass(const std::exception& e) {
  constexpr double kWait = 3.0;
  const bool binance_body = dynamic_cast<const ExchangeAPIError*>(&e) &&
                            std::string(e.what()).find("Binance") != std::string::npos &&
                            (std::string(e.what()).find("非JSON") != std::string::npos ||
                             std::string(e.what()).find("空内容") != std::string::npos);
  if (_is_transient_network_error(e) || binance_body) {
    network_failure_count_ = std::min(network_failure_count_ + 1, 6);
    const double delay = network_backoff_seconds(network_failure_count_, e.what());
    const std::string explained = scrub_venue_text(fd::explain_error(e, "交易所网络"));
    logger_->warn("Exchange temporary network failure; retrying in {}s: {}", delay, explained);
    with_state([&](ExchangeState& x) {
      x.message = fmt::format("交易所网络临时中断，{}秒后自动重连；已有交易所挂单和止盈止损不受影响。{}",
                              delay, explained);
    });
    save_after_failure();
    return delay;
  }
  const std::string explained = scrub_venue_text(fd::explain_error(e, "交易所循环"));
  logger_->error("Exchange engine cycle failed: {}", explained);
  set_mode(mode::ERROR_WAIT, "本轮未下单，5分钟后自动重试。" + explained, clock_.now() + 300.0);
  save_after_failure();
  return kWait;
}

void ExchangeEngine::save_after_failure() {
  try {
    _save();
  } catch (const std::exception& save) {
    logger_->warn("Exchange runtime state not saved: {}", save.what());
  }
}

double ExchangeEngine::position_pass(const Json& first_positions, bool in_session) {
  constexpr double kWait = 3.0;
  constexpr double kAtOnce = 0.0;
  Json positions = first_positions;
  const std::string key = profile_key();
  auto executor = this->executor();
  if (!executor) return kWait;
  ExchangeState st = status();
  if (in_session && key == "scalp" && !st.scalp_trigger.is_null() && _multi_enabled()) {
    _monitor_scalp_trigger();
    positions = read_book().first;
    st = status();
  }
  if (st.pending && !st.pending->first_fill_seen && !protect_first_fill(*executor, positions)) return kAtOnce;
  const Json orders = read_book().second;
  const double now = clock_.now();
  if (!executor->has_complete_protection(orders)) {
    if (now < protection_grace_until_) return 1.0;
    close_unprotected_position(*executor, now);
    return kAtOnce;
  }
  protection_grace_until_ = 0.0;
  if (!status().position_opened_at) {
    with_state([&](ExchangeState& x) {
      x.position_opened_at = now;
      x.next_analysis_at = 0.0;
    });
    _record_fill();
    _save();
  } else {
    _record_fill();
  }
  const Json profile = exchange_profile(*settings());
  const double opened = status().position_opened_at.value_or(now);
  if (now - opened >= fd::finite_or(fd::field(profile, "max_holding_minutes"), 720) * 60.0) {
    safe_close(false);
    return kAtOnce;
  }
  const Json position = _position_for_side(positions);
  const fd::Decimal mark = decimal_of(position, {"markPrice", "markPx"}).value_or(fd::Decimal(0));
  const fd::Decimal amount = amount_of(position);
  const std::string side = (!amount.is_zero() && !amount.is_negative()) ? "LONG" : "SHORT";
  const fd::Decimal entry = decimal_of(position, {"entryPrice", "avgPx"}).value_or(mark);
  const fd::Decimal take_profit = take_profit_of(orders).value_or(entry);
  const fd::Decimal stop = stop_of(orders).value_or(entry);
  if (auto journal = lifecycle(); journal && (!mark.is_zero() && !mark.is_negative())) {
    journal->observe_price(mark.to_double(), std::nullopt, false);
  }
  if (apply_adaptive_exit(*executor, position, orders, key, profile)) return kAtOnce;
  const Json progress = rules::position_target_progress(side, entry, mark, take_profit, stop);
  with_state([&](ExchangeState& x) {
    x.next_analysis_at = rules::expedite_position_review_at(x.next_analysis_at, progress, now);
  });
  if (status().next_analysis_at <= now) {
    if (in_session) {
      _manage(position, orders);
    } else {
      set_mode(mode::SESSION_WAIT, "时间过滤期间仅保留交易所止损、止盈和确定性保护，AI4将在交易时段恢复",
               _next_session_start());
      _save();
    }
  }
  return kWait;
}

// The first fill of a pending entry: protect it and start the grace. A plan
// that no longer reads, or protection the venue refuses, must not keep the
// pass failing before the protection check: the grace starts either way, and
// an unprotected position is closed when it ends. False: the venue refused
// the protection, the position is closed and the pass ends.
bool ExchangeEngine::protect_first_fill(ExchangeExecutor& executor, const Json& positions) {
  try {
    executor.ensure_protection(_pending_plan_from_position(positions));
  } catch (const ProtectionRefusedError& e) {
    // Closed at market already: end the trade and hold new entries back.
    pause_after_protection_refusal(e.what(), "entry_filled_protection_refused_emergency_close");
    return false;
  } catch (const std::exception& e) {
    if (_is_transient_network_error(e)) throw;
    const std::string text = scrub_venue_text(fd::explain_error(e, "交易所保护单"));
    logger_->warn("Exchange protection after the first fill not confirmed: {}", text);
    _log("orders", Json{{"event", "entry_filled_protection_failed"}, {"error", text}});
  }
  long long layers = 0;
  with_state([&](ExchangeState& x) {
    if (!x.pending) return;
    x.pending->filled_layers = std::max<long long>(1, x.pending->filled_layers + 1);
    x.pending->first_fill_seen = true;
    layers = x.pending->filled_layers;
  });
  protection_grace_until_ = clock_.now() + 15.0;
  _record_fill();
  _log("orders", Json{{"event", "entry_filled_protection_submitted"}, {"filled_layers", layers}});
  _save();
  return true;
}

void ExchangeEngine::close_unprotected_position(ExchangeExecutor& executor, double now) {
  const int r = _safety_retry_minutes();
  executor.close_all("持仓缺少完整交易所止损止盈保护");
  with_state([&](ExchangeState& x) {
    x.safety_locked = true;
    x.mode = mode::SAFETY_WAIT;
    x.next_analysis_at = now + r * 60.0;
    x.message = fmt::format("检测到持仓缺少完整保护，已紧急退出；安全暂停{}分钟后自动自检并重新分析，智能交易保持开启", r);
  });
  _log("orders", Json{{"event", "missing_protection_emergency_close"}});
  _save();
}

// The profile's rule exit: a stop moved into profit or a close; true when it
// acted and the pass ends.
bool ExchangeEngine::apply_adaptive_exit(ExchangeExecutor& executor, const Json& position, const Json& orders,
                                         const std::string& key, const Json& profile) {
  const Json signal = _adaptive_exit_signal(position, orders, key);
  if (!signal.is_object() || signal.empty()) return false;
  const std::string action = fd::ascii_upper(text_of(signal, {"action"}));
  auto journal = lifecycle();
  if (action == "MOVE_STOP") {
    const auto new_stop = decimal_of(signal, {"new_stop_price"});
    if (!new_stop) return false;
    const Json result = executor.modify_protection(position, orders, "MOVE_STOP", *new_stop);
    if (journal) {
      journal->profit_lock_applied(new_stop->to_double(), fd::finite_or(fd::field(signal, "progress_pct"), 0.0));
    }
    _log("orders", Json{{"event", "adaptive_profit_stop_moved"}, {"signal", signal}, {"result", result}});
    set_mode(status().mode,
             "已按" + std::string(fd::to_text(fd::field(profile, "name"))) + "持仓进度将止损移入盈利区 " +
                 new_stop->to_string() + "，原止盈保持不变");
    _save();
    return true;
  }
  _log("orders", Json{{"event", "adaptive_rule_exit"}, {"signal", signal}});
  if (journal) journal->exit_signal_observed(signal);
  std::string reason = text_of(signal, {"reason"});
  if (reason.empty()) reason = "adaptive_rule_exit";
  safe_close(false, reason);
  return true;
}

// ---------------------------------------------------------------- pacing, fills, lifecycle

std::vector<double> ExchangeEngine::_reconcile_entry_times(std::optional<double> now) {
  const double current = now.value_or(clock_.now());
  const double cutoff = current - 3600.0;
  auto counts = [&](double t) { return t >= cutoff && t <= current + 60.0; };
  fs::path root = account_log();
  if (root.empty()) root = legacy_log_base_;
  std::vector<double> taken;
  std::set<std::string> identities;
  auto take_lifecycle = [&](const Json& record) {
    const auto t = evidence_time(fd::field(record, "filled_timestamp"));
    if (!t || !counts(*t)) return;
    const std::string id = identity_of(record);
    if (!id.empty() && identities.count(id)) return;
    if (!id.empty()) identities.insert(id);
    taken.push_back(*t);
  };
  std::error_code ec;
  std::vector<fs::path> closed;
  for (const auto& entry : fs::directory_iterator(root / "lifecycle", ec)) {
    if (entry.path().extension() == ".json") closed.push_back(entry.path());
  }
  std::sort(closed.begin(), closed.end());
  for (const auto& path : closed) {
    try {
      take_lifecycle(fd::parse_json(fd::read_file_bytes(path)));
    } catch (const std::exception&) {
    }
  }
  if (auto journal = lifecycle()) {
    const Json open = journal->active();
    if (open.is_object()) take_lifecycle(open);
  }
  for (const Json& record : newest_records(root / "orders", 100000)) {
    if (lower(fd::to_text(fd::field(record, "event"))) != "entry_filled") continue;
    std::optional<double> t;
    for (const char* key : {"filled_timestamp", "time_beijing", "time", "timestamp"}) {
      const Json& v = fd::field(record, key);
      if (fd::is_missing(v)) continue;
      t = evidence_time(v);
      break;
    }
    if (!t || !counts(*t)) continue;
    const std::string id = identity_of(record);
    if (!id.empty() && identities.count(id)) continue;
    const bool near = std::any_of(taken.begin(), taken.end(),
                                  [&](double other) { return std::fabs(other - *t) <= 2.0; });
    if (near) continue;
    if (!id.empty()) identities.insert(id);
    taken.push_back(*t);
  }
  std::sort(taken.begin(), taken.end());
  with_state([&](ExchangeState&) { entry_times_ = taken; });
  return taken;
}

double ExchangeEngine::_next_entry_allowed() {
  const std::vector<double> recent = _reconcile_entry_times();
  const auto s = settings();
  double next = 0.0;
  if (!recent.empty()) {
    next = recent.back() + static_cast<double>(s->pure_ai_minimum_entry_interval_minutes) * 60.0;
  }
  const Json policy = rules::trade_frequency_policy(Json(s->pure_ai_trade_frequency), key_of(*s));
  const long long limit = fd::whole_or(fd::field(policy, "maximum_entries_per_hour"), 0);
  if (limit > 0 && static_cast<long long>(recent.size()) >= limit) {
    next = std::max(next, recent[recent.size() - static_cast<std::size_t>(limit)] + 3600.0);
  }
  return next;
}

void ExchangeEngine::_record_fill() {
  const auto journal = lifecycle();
  if (!journal) return;
  Json positions = cached_positions();
  if (!has_rows(positions) && api()) positions = api()->positions(symbol());
  if (!has_rows(positions)) return;
  const Json open = journal->active();
  const bool has_open = open.is_object() && !open.empty();
  const std::string planned = has_open ? fd::ascii_upper(text_of(open, {"planned_order_direction"})) : "";
  Json position;
  try {
    position = _position_for_side(positions, planned);
  } catch (const ExchangeAPIError& e) {
    logger_->warn("Exchange fill attribution deferred: {}", e.what());
    _log("orders", Json{{"event", "fill_attribution_deferred"},
                        {"position_count", positions.size()},
                        {"planned_side", planned}});
    return;
  }
  const fd::Decimal amount = amount_of(position);
  const double quantity = amount.abs().to_double();
  const std::string side = amount.is_negative() ? "SHORT" : "LONG";
  const Json broker_id = fd::field(position, "positionId").is_null() ? fd::field(position, "posId")
                                                                     : fd::field(position, "positionId");
  if (!has_open || fd::field(open, "filled_timestamp").is_null()) {
    const double price = number_of(position, {"entryPrice", "avgPx", "markPrice", "markPx"});
    const double update_ms = number_of(position, {"updateTime", "uTime", "cTime"});
    const double filled_at = update_ms > 0 ? update_ms / 1000.0 : clock_.now();
    rules::LifecycleFill fill;
    fill.side = side;
    fill.fill_price = price;
    fill.filled_at = filled_at;
    fill.broker_id = broker_id;
    fill.quantity = quantity;
    journal->filled(fill);
    _log("orders", Json{{"event", "entry_filled"},
                        {"trade_id", has_open ? fd::field(open, "trade_id") : Json(nullptr)},
                        {"broker_position_id", broker_id},
                        {"filled_timestamp", filled_at},
                        {"side", side},
                        {"entry_price", price}});
  } else {
    const double old_quantity = fd::finite_or(fd::field(open, "filled_quantity"), 0.0);
    if (quantity > old_quantity + 1e-12) {
      const double aggregate = number_of(position, {"entryPrice", "avgPx"});
      const double old_price = fd::finite_or(fd::field(open, "fill_price"), aggregate);
      const double added = quantity - old_quantity;
      const double layer_price = (aggregate * quantity - old_price * old_quantity) / added;
      const ExchangeState st = status();
      rules::LifecycleFill fill;
      fill.side = side;
      fill.fill_price = layer_price;
      fill.broker_id = broker_id;
      fill.quantity = added;
      fill.layer_index = st.pending ? st.pending->filled_layers : 0;
      journal->add_fill(fill);
      _log("orders", Json{{"event", "additional_entry_filled"},
                          {"added_quantity", added},
                          {"aggregate_entry_price", aggregate}});
    }
  }
  _reconcile_entry_times();
  _save();
}

Json ExchangeEngine::_adaptive_exit_signal(const Json& position, const Json& orders,
                                           const std::string& profile_key) {
  try {
    const auto journal = lifecycle();
    auto executor = this->executor();
    if (!journal || !executor) return nullptr;
    const Json open = journal->active();
    std::string profile = text_of(open, {"profile"});
    if (profile.empty()) profile = profile_key;
    const fd::Decimal amount = amount_of(position);
    const std::string side = amount.is_negative() ? "SHORT" : "LONG";
    const double mark = number_of(position, {"markPrice", "markPx", "last"});
    const auto take_profit = take_profit_of(orders);
    if (!take_profit) return nullptr;
    const double entry = number_of(position, {"entryPrice", "avgPx"}, mark);
    double spread = 0.0, price = mark;
    if (profile == "scalp") {
      const venues::BookQuote quote = api()->book_quote(symbol());
      spread = std::fabs((quote.ask - quote.bid).to_double());
      price = side == "LONG" ? quote.bid.to_double() : quote.ask.to_double();
    } else {
      const Json compact = with_state([&](ExchangeState&) { return last_market_compact_; });
      spread = std::max(0.0, fd::finite_or(fd::field(compact, "ask"), 0.0) -
                                 fd::finite_or(fd::field(compact, "bid"), 0.0));
      if (!(spread > 0)) spread = std::max(std::fabs(mark) * 1e-6, 1e-12);
      price = side == "LONG" ? mark - spread / 2 : mark + spread / 2;
    }
    const double tick = executor->price_tick().to_double();
    const char* frame = profile == "scalp" ? "m1" : profile == "swing" ? "m15"
                        : profile == "position" ? "h1" : "m5";
    std::vector<double> ranges;
    {
      const Json compact = with_state([&](ExchangeState&) { return last_market_compact_; });
      const Json& bars = fd::field(fd::field(compact, "timeframes"), frame);
      if (bars.is_array()) {
        const std::size_t from = bars.size() > 16 ? bars.size() - 16 : 0;
        std::optional<double> previous_close;
        for (std::size_t i = from; i < bars.size(); ++i) {
          const auto high = fd::read_finite(fd::field(bars[i], "high"));
          const auto low = fd::read_finite(fd::field(bars[i], "low"));
          const auto close = fd::read_finite(fd::field(bars[i], "close"));
          if (!high || !low || !close) continue;
          double range = *high - *low;
          if (previous_close) {
            range = std::max({range, std::fabs(*high - *previous_close), std::fabs(*low - *previous_close)});
          }
          ranges.push_back(range);
          previous_close = close;
        }
      }
    }
    double atr = 0.0;
    if (!ranges.empty()) {
      const std::size_t n = std::min<std::size_t>(14, ranges.size());
      for (std::size_t i = ranges.size() - n; i < ranges.size(); ++i) atr += ranges[i];
      atr /= static_cast<double>(n);
    }
    if (!(atr > 0)) atr = 0.15 * std::fabs(take_profit->to_double() - entry);
    const double qty = amount.abs().to_double();
    double notional = std::fabs(number_of(position, {"notional", "notionalUsd", "markValue"}));
    if (notional == 0) notional = std::max(std::fabs(entry * qty), std::fabs(mark * qty));
    const double taker = settings()->pure_ai_exchange_taker_fee_pct;
    rules::AdaptiveExitInput input;
    input.profile = profile;
    input.current_price = price;
    input.take_profit = take_profit->to_double();
    input.atr = atr;
    input.spread = spread;
    input.tick_size = tick;
    input.recent_ranges.assign(ranges.size() > 10 ? ranges.end() - 10 : ranges.begin(), ranges.end());
    const auto stop = stop_of(orders);
    input.current_stop = stop ? stop->to_double() : 0.0;
    input.minimum_stop_distance = std::max(4 * tick, 2 * spread);
    // Binance spells it unRealizedProfit.
    if (auto upl = decimal_of(position, {"unRealizedProfit", "unrealizedProfit", "upl"})) {
      input.net_profit = upl->to_double();
    }
    input.estimated_exit_cost = notional * taker / 100.0 * 2.0;
    input.estimated_cost_price_distance = entry * taker / 100.0 * 2.0;
    const Json signal = journal->adaptive_exit_signal(input);
    return signal.is_object() && !signal.empty() ? signal : Json(nullptr);
  } catch (const std::exception& e) {
    logger_->debug("Exchange adaptive exit check skipped: {}",
                   scrub_venue_text(fd::explain_error(e, "交易所盈利保护")));
    return nullptr;
  }
}

bool ExchangeEngine::_is_stop_distance_wait(const Json& plan) {
  if (!plan.is_object()) return false;
  std::string text;
  for (const char* key : {"reason", "thesis", "cancellation_condition", "validation_error"}) {
    text += " " + fd::to_text(fd::field(plan, key));
  }
  text = fd::casefold(text);
  auto any = [&](std::initializer_list<const char*> marks) {
    for (const char* m : marks) {
      if (text.find(m) != std::string::npos) return true;
    }
    return false;
  };
  return any({"止损", "stop loss", "stop-loss", " stop ", "sl "}) &&
         any({"过紧", "太近", "距离不足", "噪声", "inside noise", "too tight", "too close",
              "normal volatility"});
}

Json ExchangeEngine::_finish_lifecycle(const std::string& reason) {
  const auto journal = lifecycle();
  if (!journal) return nullptr;
  const Json open = journal->active();
  if (!open.is_object() || open.empty()) return nullptr;
  double start = clock_.now() - 86400.0;
  // A second early: a venue that lists fills strictly after the start must
  // still return a fill made in the decision's own second.
  if (auto t = evidence_time(fd::field(open, "decision_timestamp"))) start = *t - 1.0;
  Json trades = Json::array();
  try {
    if (auto venue = api()) trades = venue->trade_history(symbol(), static_cast<long long>(start * 1000.0));
  } catch (const std::exception& e) {
    logger_->warn("Exchange lifecycle history unavailable: {}",
                  scrub_venue_text(fd::explain_error(e, "成交历史")));
  }
  std::optional<fd::Decimal> realized, fees;
  std::optional<fd::Decimal> exit_price;
  fd::Decimal last_price(0);
  bool any_price = false;
  if (trades.is_array()) {
    for (const Json& fill : trades) {
      if (auto pnl = decimal_of(fill, {"realizedPnl", "fillPnl"})) {
        realized = realized ? *realized + *pnl : *pnl;
        if (!pnl->is_zero()) {
          if (auto p = decimal_of(fill, {"price", "fillPx"})) {
            last_price = *p;
            any_price = true;
          }
          exit_price = any_price ? last_price : fd::Decimal(0);
        }
      }
      if (auto fee = decimal_of(fill, {"commission", "fee"})) fees = fees ? *fees + *fee : *fee;
    }
  }
  rules::LifecycleClose close;
  close.reason = reason;
  if (exit_price) close.exit_price = exit_price->to_double();
  if (realized) close.realized_pnl = realized->to_double();
  if (fees) close.fees = fees->to_double();
  if (trades.is_array() && !trades.empty()) {
    Json last = Json::array();
    const std::size_t from = trades.size() > 20 ? trades.size() - 20 : 0;
    for (std::size_t i = from; i < trades.size(); ++i) last.push_back(trades[i]);
    close.broker = Json{{"fills", last}};
  }
  return journal->close(close);
}

// ---------------------------------------------------------------- records and reviews

fs::path ExchangeEngine::_log(const std::string& folder, const Json& payload) {
  if (folder == "orders") {
    // One plain line per order event beside the record: what happened and why.
    std::string why;
    for (const char* key : {"error", "reason", "consumed_target_ratio", "blocker_category"}) {
      const Json& v = fd::field(payload, key);
      if (fd::is_missing(v)) continue;
      why += std::string(why.empty() ? "" : "; ") + key + "=" + fd::cp_cut(scrub_venue_text(fd::to_text(v)), 300);
    }
    logger_->info("Exchange order event {}{}{}", fd::to_text(fd::field(payload, "event")), why.empty() ? "" : ": ",
                  why);
  }
  auto where = with_state([&](ExchangeState&) {
    return std::make_tuple(account_log_, account_id_, symbol_);
  });
  if (std::get<0>(where).empty()) return {};
  return write_exchange_record(std::get<0>(where), folder, std::get<1>(where), std::get<2>(where),
                               payload, clock_.now());
}

void ExchangeEngine::_record_ai(const std::string& role, const Json& output, const Json& input) {
  const double now = clock_.now();
  with_state([&](ExchangeState& st) {
    st.last_ai[role] = output;
    st.last_ai_times[role] = fd::iso_time(now, fd::local_utc_offset(now));
  });
  _log(role, Json{{"input", input}, {"output", output}});
}

std::string ExchangeEngine::venue_name() const {
  std::lock_guard guard(state_mutex_);
  return exchange_;
}

Json ExchangeEngine::imported_experience(const char* role) const {
  const fs::path data = account_data();
  if (data.empty()) return nullptr;
  const auto excerpt = fd::load_imported_experience(data, std::string_view(role));
  return excerpt ? excerpt->to_json() : Json(nullptr);
}

Json ExchangeEngine::knowledge_excerpts(const char* role, const std::string& query, int limit,
                                        int chars) const {
  Json out = Json::array();
  for (const auto& excerpt : knowledge_->retrieve(role, query, limit, chars)) out.push_back(excerpt.to_json());
  return out;
}

bool ExchangeEngine::_claim_filter_ai3_review() {
  if (_in_trading_session()) return true;
  std::string start;
  try {
    start = fd::iso_beijing(std::floor(_next_session_start()));
  } catch (const std::exception&) {
    start = "unknown";
  }
  const std::string key = account_id() + "|" + symbol() + "|" + start;
  std::lock_guard engine(lock_);
  const bool fresh = with_state([&](ExchangeState&) {
    if (last_filter_ai3_key_ == key) return false;
    last_filter_ai3_key_ = key;
    return true;
  });
  if (fresh) _save();
  return fresh;
}

Json ExchangeEngine::review_evidence(const Json& market) {
  const fs::path log = account_log();
  auto as_array = [](std::vector<Json> rows) {
    Json out = Json::array();
    for (auto& r : rows) out.push_back(std::move(r));
    return out;
  };
  const std::string key = profile_key();
  const Json profile = exchange_profile(*settings());
  const double now = clock_.now();
  const auto journal = lifecycle();
  Json evidence = Json::object();
  evidence["ai1"] = as_array(newest_records(log / "ai1", 12, true));
  evidence["ai2"] = as_array(newest_records(log / "ai2", 12, true));
  evidence["ai4"] = as_array(newest_records(log / "ai4", 30, true));
  evidence["orders"] = as_array(newest_records(log / "orders", 30, true));
  evidence["current_market"] = market;
  evidence["recent_direction_context"] =
      venues::build_direction_context(as_array(newest_records(log / "ai2", 12)),
                                      as_array(newest_records(log / "orders", 30)));
  evidence["relevant_shared_knowledge"] =
      knowledge_excerpts("ai3", symbol() + " review loss attribution forecast decision", 2, 2000);
  evidence["completed_trade_lifecycles"] = journal ? as_array(journal->recent(20)) : Json::array();
  const Json open = journal ? journal->active() : Json(nullptr);
  evidence["active_trade_lifecycle"] = open.is_object() && !open.empty() ? open : Json(nullptr);
  evidence["deterministic_execution_feedback"] = rules::build_execution_feedback(
      as_array(newest_records(log / "orders", 40)), as_array(newest_records(log / "ai1", 12)),
      rules::FeedbackScope{venue_name(), symbol(), key}, now);
  const Json fallback = with_state([&](ExchangeState&) { return intraday_fallback_; });
  if (!fallback.is_null()) evidence["intraday_focus_fallback"] = fallback;
  rules::FrequencyReviewOptions options;
  options.now = now;
  options.entry_times = entry_times();
  options.position_opened_at = status().position_opened_at;
  options.mode = "pure_ai_exchange";
  evidence["frequency_review"] = rules::build_frequency_review(
      as_array(trading_day_records(log / "orders", fd::trading_day_key(now), 100000)), profile, options);
  evidence["timeframe_profile"] = profile;
  evidence["imported_ai_experience"] = imported_experience("ai3");
  return evidence;
}

bool ExchangeEngine::_review_async(const Json& market) {
  bool expected = false;
  if (!review_busy_.compare_exchange_strong(expected, true)) return false;  // one at a time
  const bool started = workers_.start("exchange-ai3", [this, market] {
    try {
      _run_review(market);
    } catch (...) {
      review_busy_.store(false);
      throw;
    }
    review_busy_.store(false);
  });
  if (!started) review_busy_.store(false);
  return started;
}

void ExchangeEngine::_run_review(const Json& market) {
  try {
    const Json evidence = review_evidence(market);
    if (!_claim_filter_ai3_review()) return;
    Json answer = ai_->request(EXCHANGE_AI3_PROMPT, evidence, 90, std::string("ai3"));
    answer = rules::normalize_frequency_feedback(answer, fd::field(evidence, "frequency_review"));
    answer["review_time_utc"] = fd::iso_utc(clock_.now());
    answer["feedback_scope"] = "completed_ai1_ai2_cycle_for_next_decision";
    const fs::path path = with_state([&](ExchangeState&) { return feedback_path_; });
    if (path.empty()) return;
    fd::AtomicWriteOptions options;
    options.temp_name = "latest_ai3.tmp";
    fd::write_json_atomic(path, answer, fd::kFileJson, options);
    _record_ai("ai3", answer, evidence);
    _save();
  } catch (const std::exception& e) {
    logger_->warn("Exchange AI3 failed: {}", scrub_venue_text(fd::explain_error(e, "交易所AI3滚动复盘")));
  }
}

bool ExchangeEngine::_daily_review_async(const std::string& trading_day) {
  bool expected = false;
  if (!daily_busy_.compare_exchange_strong(expected, true)) return false;
  const bool started = workers_.start("exchange-daily", [this, trading_day] {
    try {
      _daily_review(trading_day);
    } catch (...) {
      daily_busy_.store(false);
      throw;
    }
    daily_busy_.store(false);
  });
  if (!started) daily_busy_.store(false);
  return started;
}

void ExchangeEngine::_daily_review(const std::string& trading_day) {
  try {
    const fs::path log = account_log();
    if (log.empty()) return;
    auto as_array = [](std::vector<Json> rows) {
      Json out = Json::array();
      for (auto& r : rows) out.push_back(std::move(r));
      return out;
    };
    const Json profile = exchange_profile(*settings());
    Json evidence = Json::object();
    for (const char* folder : {"ai1", "ai2", "ai4", "orders"}) {
      evidence[folder] = as_array(trading_day_records(log / folder, trading_day, 100));
    }
    const auto journal = lifecycle();
    evidence["completed_trade_lifecycles"] =
        journal ? as_array(journal->for_trading_day(trading_day)) : Json::array();
    rules::FrequencyReviewOptions options;
    options.now = clock_.now();
    options.entry_times = entry_times();
    options.position_opened_at = status().position_opened_at;
    options.mode = "pure_ai_exchange";
    options.trading_day = trading_day;
    const Json review = rules::build_frequency_review(evidence["orders"], profile, options);
    const fs::path daily = log / "ai3" / "daily";
    fs::create_directories(daily);
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(daily, ec)) {
      if (entry.path().extension() == ".json") files.push_back(entry.path());
    }
    std::sort(files.rbegin(), files.rend());
    Json priors = Json::array();
    for (const auto& path : files) {
      if (priors.size() >= 5) break;
      try {
        priors.push_back(fd::parse_json(fd::read_file_bytes(path)));
      } catch (const std::exception&) {
      }
    }
    if (!_claim_filter_ai3_review()) return;
    const auto topics = topic_memory();
    const Json fallback = with_state([&](ExchangeState&) { return intraday_fallback_; });
    Json payload = Json::object();
    payload["trading_day"] = trading_day;
    payload["timeframe_profile"] = profile;
    payload["evidence"] = evidence;
    payload["frequency_review"] = review;
    payload["intraday_focus_fallback"] = fallback;
    payload["prior_daily_summaries_with_decay"] = priors;
    payload["existing_topic_memory"] = topics ? topics->snapshot() : Json::array();
    payload["imported_ai_experience"] = imported_experience("ai3");
    payload["relevant_shared_knowledge"] =
        knowledge_excerpts("ai3", "daily review errors successes calibration", 2, 2200);
    Json answer = ai_->request(EXCHANGE_AI3_DAILY_PROMPT, payload, 180, std::string("ai3"));
    answer = rules::normalize_frequency_feedback(answer, review);
    if (!answer.contains("next_day_frequency_reference")) {
      answer["next_day_frequency_reference"] = rules::daily_frequency_reference(
          review, fd::field(answer, "next_cycle_frequency_adjustment"));
    }
    if (!answer.contains("trading_day")) answer["trading_day"] = trading_day;
    if (topics) {
      answer["cumulative_topic_memory"] =
          topics->update(trading_day, fd::field(answer, "calibration_topics"));
    }
    fd::AtomicWriteOptions write_options;
    write_options.temp_name = trading_day + ".json.tmp";
    fd::write_json_atomic(daily / (trading_day + ".json"), answer, fd::kFileJson, write_options);
    _record_ai("ai3", answer, Json{{"kind", "daily"}});
  } catch (const std::exception& e) {
    logger_->warn("Exchange AI3 daily failed: {}", scrub_venue_text(fd::explain_error(e, "交易所AI3日终复盘")));
  }
}

bool ExchangeEngine::_distill_user_knowledge_async() {
  if (!_in_trading_session()) return false;
  bool expected = false;
  if (!knowledge_busy_.compare_exchange_strong(expected, true)) return false;
  last_knowledge_scan_.store(clock_.now());
  const bool started = workers_.start("exchange-knowledge-distiller", [this] {
    try {
      const auto names = knowledge_->distill_new_user_documents(*ai_);
      if (!names.empty()) logger_->info("Distilled new user knowledge: {}", fmt::join(names, ", "));
    } catch (const std::exception& e) {
      logger_->warn("User knowledge distillation failed: {}", fd::explain_error(e, "知识蒸馏"));
    }
    knowledge_busy_.store(false);
  });
  if (!started) knowledge_busy_.store(false);
  return started;
}

// ---------------------------------------------------------------- accessors

#define QV_STATE_GETTER(type, name, member)        \
  type ExchangeEngine::name() const {              \
    std::lock_guard guard(state_mutex_);           \
    return member;                                 \
  }
QV_STATE_GETTER(bool, bound, api_ != nullptr)
QV_STATE_GETTER(std::string, symbol, symbol_)
QV_STATE_GETTER(std::string, account_id, account_id_)
QV_STATE_GETTER(std::string, settlement_currency, settlement_currency_)
QV_STATE_GETTER(fs::path, account_log, account_log_)
QV_STATE_GETTER(fs::path, account_data, account_data_)
QV_STATE_GETTER(fs::path, runtime_path, runtime_path_)
QV_STATE_GETTER(std::vector<double>, entry_times, entry_times_)
QV_STATE_GETTER(Json, cached_positions, cached_positions_)
QV_STATE_GETTER(Json, cached_orders, cached_orders_)
QV_STATE_GETTER(std::optional<venues::Balance>, cached_balance, cached_balance_)
QV_STATE_GETTER(std::string, bind_error, bind_error_)
QV_STATE_GETTER(std::shared_ptr<rules::TradeLifecycleJournal>, lifecycle, lifecycle_)
QV_STATE_GETTER(std::shared_ptr<fd::TopicMemory>, topic_memory, topic_memory_)
QV_STATE_GETTER(std::shared_ptr<ExchangeExecutor>, executor, executor_)
QV_STATE_GETTER(std::shared_ptr<venues::ExchangeAPI>, api, api_)
#undef QV_STATE_GETTER

}  // namespace qv::exchange
