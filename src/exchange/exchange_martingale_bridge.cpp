#include "exchange/exchange_martingale_bridge.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cmath>
#include <random>
#include <stdexcept>

#include "exchange/client_ids.h"
#include "exchange/exchange_execution.h"
#include "exchange/own_rebuild.h"
#include "foundation/atomic_file.h"
#include "foundation/digest.h"
#include "foundation/scope.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "rules/martingale_ai_pending.h"

namespace qv::exchange {

namespace fd = qv::foundation;
namespace fs = std::filesystem;
using venues::AccountState;
using venues::BridgeAck;
using venues::MarketSnapshot;

namespace {

constexpr const char* kNoScopeChosen = "请在通用设置中选择马丁交易所账户和品种";
constexpr const char* kTakeoverRefused =
    "该交易所品种已有持仓或非Quorvantis挂单。为防止误接管，请先清空该品种，或使用独立子账户";

std::shared_ptr<spdlog::logger> pick_logger(std::shared_ptr<spdlog::logger> given) {
  if (given) return given;
  if (auto shared = spdlog::get("pelloravine")) return shared;
  return std::make_shared<spdlog::logger>("exchange-martingale-silent");
}

BridgeAck failure(const std::string& error) {
  BridgeAck ack;
  ack.success = false;
  ack.error = error;
  ack.raw = {{"success", false}, {"error", error}};
  return ack;
}

BridgeAck success(Json extra = Json::object()) {
  BridgeAck ack;
  ack.success = true;
  ack.extra = extra;
  ack.raw = extra;
  ack.raw["success"] = true;
  return ack;
}

BridgeAck dry_run_success(Json extra = Json::object()) {
  extra["dry_run"] = true;
  return success(std::move(extra));
}

std::string text_of(const Json& row, const char* key) {
  if (!row.is_object()) return {};
  auto it = row.find(key);
  return it == row.end() ? std::string() : fd::to_trimmed_text(*it);
}

double number_of(const Json& row, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (!row.is_object() || !row.contains(key)) continue;
    auto d = venues::read_venue_decimal(row[key]);
    if (d) return d->to_double();
  }
  return 0.0;
}

// The shortest decimal text of a number, never in exponent form.
std::string amount_text(double value, std::string_view what) {
  return venues::venue_amount_text(fd::Decimal::from_double(value), what);
}

bool near(double a, double b, double relative) {
  return std::fabs(a - b) <= std::max(std::fabs(b) * relative, 1e-12);
}

constexpr std::initializer_list<const char*> kIdFields = {
    "clientOrderId", "origClientOrderId", "clOrdId", "algoClOrdId", "clientAlgoId"};

// A venue list by value (the guard returns a reference into its argument).
Json list_of(Json value, std::string_view label) {
  venues::_exchange_list(value, label);
  return value;
}

// Sums of venue sizes in doubles pick up noise (0.01 + 0.02 + 0.04); sizes have
// far fewer than 12 decimals, so the noise is cut there.
double tidy(double value) { return std::round(value * 1e12) / 1e12; }

double finite_or_zero(const Json& value) { return fd::read_finite(value).value_or(0.0); }

// A stop of ours the venue told us stands (looked up by client id) that the
// order listing does not show yet: the listing predates it.
bool listing_lags_stops(const std::vector<OwnOrder>& ledger, const std::string& side, const Json& owned) {
  for (const OwnOrder& o : ledger) {
    if (!o.conditional || ladder_side_of(o.client_id) != side || !o.looked_up() || o.finished()) continue;
    if (o.role != OwnRole::protection && o.role != OwnRole::stop) continue;
    const bool listed = std::any_of(owned.begin(), owned.end(), [&](const Json& row) {
      return std::any_of(kIdFields.begin(), kIdFields.end(), [&](const char* key) { return text_of(row, key) == o.client_id; });
    });
    if (!listed) return true;
  }
  return false;
}

}  // namespace

std::string ladder_side(const std::string& side) {
  const std::string s = fd::ascii_upper(fd::trim(side));
  return s == "LONG" || s == "SHORT" ? s : std::string();
}

ExchangeMartingaleBridge::ExchangeMartingaleBridge(ExchangeMartingaleBridgeOptions options)
    : root_(options.root.empty() ? fd::ROOT() : options.root),
      config_(std::move(options.config)),
      accounts_(std::move(options.accounts)),
      logger_(pick_logger(std::move(options.logger))),
      clock_(options.clock ? *options.clock : fd::system_clock()),
      venue_http_(std::move(options.venue_http)),
      venue_base_urls_(std::move(options.venue_base_urls)),
      ledger_(clock_, logger_),
      workers_(logger_) {
  if (!config_) throw fd::ValueError("交易所马丁桥缺少设置对象");
  if (!accounts_) accounts_ = std::make_shared<venues::ExchangeAccountStore>(root_);
}

ExchangeMartingaleBridge::~ExchangeMartingaleBridge() { workers_.stop(); }

void ExchangeMartingaleBridge::join_workers() {
  for (int i = 0; i < 3000 && workers_.running() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// ---------------------------------------------------------------- ids and rows

std::string ExchangeMartingaleBridge::session_tag_for(const std::string& account_id,
                                                      const std::string& symbol) {
  // Letters and digits only, whatever the symbol holds (OKX names carry '-').
  const std::string digest =
      fd::sha256_hex(fd::ascii_upper(fd::trim(symbol)) + "|" + fd::trim(account_id));
  return "QVM" + digest.substr(0, kTagLength - 3);
}

std::string ExchangeMartingaleBridge::make_client_id(const std::string& tag, LadderOrderKind kind,
                                                     const std::string& side) {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, 35);
  std::string id = tag;
  id.push_back(static_cast<char>(kind));
  id.push_back(ladder_side(side) == "SHORT" ? 'S' : 'L');
  for (std::size_t i = 0; i < kRandomLength; ++i) id.push_back(kAlphabet[pick(generator)]);
  return id;
}

bool ExchangeMartingaleBridge::_is_owned(const Json& row) const {
  const std::string tag = session();
  if (tag.empty() || !row.is_object()) return false;
  for (const char* key : kIdFields) {
    if (is_ladder_id_of(text_of(row, key), tag)) return true;
  }
  return false;
}

namespace {
// The kind letter and side letter of one of our ids, or nothing.
std::optional<std::pair<char, char>> markers_of(const Json& row, const std::string& tag) {
  if (tag.empty() || !row.is_object()) return std::nullopt;
  for (const char* key : kIdFields) {
    const std::string id = text_of(row, key);
    if (!is_ladder_id_of(id, tag)) continue;
    if (const auto parts = parse_client_id(id)) return std::make_pair(parts->kind, parts->side);
  }
  return std::nullopt;
}
}  // namespace

bool ExchangeMartingaleBridge::_is_take_profit(const Json& row) const {
  const auto m = markers_of(row, session());
  return m && m->first == static_cast<char>(LadderOrderKind::kTakeProfit);
}

bool ExchangeMartingaleBridge::_is_stop(const Json& row) const {
  const auto m = markers_of(row, session());
  if (m && (m->first == static_cast<char>(LadderOrderKind::kStop) ||
            m->first == static_cast<char>(LadderOrderKind::kProtect)))
    return true;
  const std::string type = fd::ascii_upper(text_of(row, "type"));
  return type == "STOP_MARKET" || type == "TAKE_PROFIT";
}

std::string ExchangeMartingaleBridge::_side_of(const Json& row) const {
  if (const auto m = markers_of(row, session())) return m->second == 'S' ? "SHORT" : "LONG";
  for (const char* key : {"positionSide", "posSide"}) {
    const std::string s = ladder_side(text_of(row, key));
    if (!s.empty()) return s;
  }
  return fd::ascii_upper(text_of(row, "side")) == "BUY" ? "LONG" : "SHORT";
}

std::string ExchangeMartingaleBridge::position_side(const Json& row) {
  for (const char* key : {"positionSide", "posSide"}) {
    const std::string s = ladder_side(text_of(row, key));
    if (!s.empty()) return s;
  }
  return position_amount(row) > 0 ? "LONG" : "SHORT";
}

double ExchangeMartingaleBridge::position_amount(const Json& row) {
  return number_of(row, {"positionAmt", "pos"});
}

// ---------------------------------------------------------------- connection

ExchangeMartingaleBridge::Binding ExchangeMartingaleBridge::binding() const {
  std::lock_guard lock(binding_mutex_);
  return binding_;
}

bool ExchangeMartingaleBridge::available() const { return binding().ok(); }
std::string ExchangeMartingaleBridge::session() const { return binding().session; }
std::string ExchangeMartingaleBridge::symbol() const { return binding().symbol; }
std::string ExchangeMartingaleBridge::account_id() const { return binding().account_id; }
std::string ExchangeMartingaleBridge::exchange_name() const { return binding().exchange; }
std::string ExchangeMartingaleBridge::settlement_currency() const { return binding().currency; }
bool ExchangeMartingaleBridge::hedge_mode() const { return binding().hedge; }

Json ExchangeMartingaleBridge::foreign_orders() const {
  std::lock_guard lock(foreign_mutex_);
  return foreign_orders_;
}

double ExchangeMartingaleBridge::own_volume(const std::string& side) const {
  return ledger_.last().side(ladder_side(side)).ours.to_double();
}

double ExchangeMartingaleBridge::users_volume(const std::string& side) const {
  return ledger_.last().side(ladder_side(side)).users().to_double();
}

std::optional<OwnOrder> ExchangeMartingaleBridge::own_order_of(const Binding& b, const venues::VenueOrder& v) const {
  if (b.session.empty() || !is_ladder_id_of(v.client_id, b.session)) return std::nullopt;
  const auto kind = ladder_kind_of(v.client_id);
  OwnOrder o;
  o.client_id = v.client_id;
  o.role = kind ? ladder_role(*kind) : OwnRole::entry;
  o.side = v.side;
  o.conditional = v.conditional;
  if (b.hedge) {
    o.position_side = ladder_side_of(v.client_id);
    if (o.position_side.empty()) o.position_side = ladder_side(text_of(v.row, "positionSide").empty()
                                                                   ? text_of(v.row, "posSide")
                                                                   : text_of(v.row, "positionSide"));
  }
  return o;
}

// An order of ours for a ladder side: entries trade the side's way, every
// other kind the opposite way.
OwnOrder ExchangeMartingaleBridge::new_own_order(const Binding& b, const std::string& client_id,
                                                 const std::string& side, bool conditional) const {
  const auto kind = ladder_kind_of(client_id);
  OwnOrder o;
  o.client_id = client_id;
  o.role = kind ? ladder_role(*kind) : OwnRole::entry;
  const bool buy = (side == "LONG") == (o.role == OwnRole::entry);
  o.side = buy ? "BUY" : "SELL";
  o.position_side = b.hedge ? side : "";
  o.conditional = conditional;
  o.sent_at = clock_.now();
  return o;
}

OwnHoldings ExchangeMartingaleBridge::settle(const Binding& b, const Json& positions, const Json& orders,
                                             bool force) {
  OwnBook::Read read;
  read.hedge = b.hedge;
  read.positions = venues::read_positions(positions);
  read.open = venues::read_orders(orders);
  read.own_of = [&](const venues::VenueOrder& v) { return own_order_of(b, v); };
  read.force = force;
  OwnHoldings held = ledger_.settle(*b.api, b.symbol, read);
  // Nothing is decided on a guess: a lookup the venue did not answer fails the read.
  if (!held.answered) throw ExchangeAPIError("交易所未答复本策略订单查询，下一轮核对后重试");
  return held;
}

void ExchangeMartingaleBridge::disconnect() {
  std::lock_guard guard(connect_mutex_);
  std::lock_guard lock(binding_mutex_);
  const bool hedge = binding_.hedge;
  binding_ = Binding{};
  binding_.hedge = hedge;
}

Json ExchangeMartingaleBridge::connect() {
  std::lock_guard guard(connect_mutex_);
  try {
    return connect_locked();
  } catch (...) {
    std::lock_guard lock(binding_mutex_);
    const bool hedge = binding_.hedge;
    binding_ = Binding{};
    binding_.hedge = hedge;
    throw;
  }
}

Json ExchangeMartingaleBridge::connect_locked() {
  const auto s = config_->snapshot();
  const std::string account_id = fd::trim(s->martingale_exchange_account_id);
  const std::string symbol = fd::ascii_upper(fd::trim(s->martingale_exchange_symbol));
  if (account_id.empty() || symbol.empty()) throw std::runtime_error(kNoScopeChosen);
  const auto account = accounts_->get(account_id, true);
  if (!account) throw std::runtime_error("马丁交易所账户不存在，请重新选择账户");

  const venues::VenueConnection connection{clock_, venue_http_, venue_base_urls_};
  std::shared_ptr<venues::ExchangeAPI> api = venues::create_exchange_api(*account, connection);
  const Json validated = api->validate_credentials();
  std::string position_mode = text_of(validated, "position_mode");
  if (position_mode.empty()) position_mode = "one_way";
  const bool hedge = position_mode == "hedge" || position_mode == "long_short_mode";
  std::string direction = fd::trim(s->martingale_ai_direction_mode);
  if (direction.empty()) direction = "one_way";
  if (direction == "two_way" && !hedge) {
    throw std::runtime_error(
        "双向马丁需要交易所开启双向/对冲持仓模式；当前账户是单向持仓，已拒绝启动");
  }
  const auto listed = api->symbols();
  if (std::find(listed.begin(), listed.end(), symbol) == listed.end()) {
    throw std::runtime_error("交易所不支持或已下架品种：" + symbol);
  }

  Binding b;
  b.api = api;
  b.account_id = account_id;
  b.symbol = symbol;
  b.exchange = fd::ascii_lower(text_of(*account, "exchange"));
  if (b.exchange.empty()) b.exchange = api->name();
  // This installation's tag before the scope of account and symbol; the ids
  // of the older session of the same scope stay ours.
  b.session = ladder_session(installation_tag(root_), session_tag_for(account_id, symbol).substr(3));
  b.currency = fd::ascii_upper(fd::trim(api->settlement_currency(symbol)));
  if (b.currency.empty()) b.currency = "USDT";
  b.hedge = hedge;
  const fd::ScopePaths paths(root_, "martingale_exchange", symbol,
                             fd::exchange_account_key(account_id));
  paths.ensure();
  logger_->info("Exchange martingale scope selected exchange={} account={} symbol={}", b.exchange,
                fd::exchange_account_key(account_id), symbol);
  // The scope's own-ledger before anything of the venue is read against it.
  if (const fs::path file = paths.data_root() / "ladder_orders.json"; file != ledger_file_) {
    ledger_.bind(std::make_shared<LadderOrdersFile>(file, clock_, logger_));
    ledger_file_ = file;
    // --- record rebuild: a ledger lost, emptied or set aside is rebuilt from the
    // venue's order history by our tag before the venue is read against it.
    if (ledger_.orders().empty() && ledger_.settled().empty()) {
      const RebuiltOrders rebuilt = rebuild_from_venue(
          *api, symbol, {installation_tag(root_), IdEngine::ladder, session_tag_for(account_id, symbol).substr(3), clock_.now(), 0.0});
      // What the history said of each is the venue's answer: none is in flight.
      if (rebuilt.reached) ledger_.take_in(rebuilt.orders);
      if (rebuilt.history_rows + rebuilt.open_rows > 0) logger_->warn("Exchange martingale ledger rebuild: {}", rebuilt.message());
    }
  }
  {
    std::lock_guard lock(binding_mutex_);
    binding_ = b;
  }

  const Json positions = position_rows(b);
  const Json orders = list_of(api->orders(symbol), "交易所挂单");
  Json foreign = Json::array();
  for (const Json& row : orders) {
    if (!_is_owned(row)) foreign.push_back(row);
  }
  {
    std::lock_guard lock(foreign_mutex_);
    foreign_orders_ = foreign;
  }
  // Resumable when our own fills at the venue prove some side's volume ours,
  // whatever of the user's stands beside it: our part must be protected again
  // at once, and what is the user's stays untouched.
  const OwnHoldings held = settle(b, positions, orders, true);
  bool resumable = false;
  for (const LedgerView* side : {&held.long_side, &held.short_side}) {
    if (!side->ours.is_zero() && !side->undecided()) resumable = true;
  }
  if (!resumable && (!positions.empty() || !foreign.empty())) {
    // --- unsupervised orders: nothing will supervise ours once the start is refused.
    for (const Json& row : orders) {
      if (!_is_owned(row) || order_id_of(row).empty()) continue;
      try {
        api->cancel(symbol, order_id_of(row));
      } catch (const ExchangeAPIError& e) {
        logger_->warn("Exchange martingale order of ours not taken back at a refused start: {}", e.what());
      }
    }
    throw std::runtime_error(kTakeoverRefused);
  }
  return {{"ok", true},
          {"exchange", b.exchange},
          {"symbol", symbol},
          {"position_mode", position_mode},
          {"endpoint", text_of(validated, "endpoint")}};
}

Json ExchangeMartingaleBridge::position_rows(const Binding& b) const {
  Json out = Json::array();
  if (!b.api) return out;
  for (const Json& row : list_of(b.api->positions(b.symbol), "交易所持仓")) {
    if (!row.is_object()) continue;
    const std::string inst = text_of(row, "symbol").empty() ? text_of(row, "instId")
                                                            : text_of(row, "symbol");
    if (!inst.empty() && fd::ascii_upper(inst) != b.symbol) continue;
    if (position_amount(row) != 0.0) out.push_back(row);
  }
  return out;
}

fs::path ExchangeMartingaleBridge::scope_state_path() const {
  const Binding b = binding();
  if (b.symbol.empty() || b.account_id.empty()) return {};
  return fd::ScopePaths(root_, "martingale_exchange", b.symbol,
                        fd::exchange_account_key(b.account_id))
             .data_root() /
         "runtime_state.json";
}

// ---------------------------------------------------------------- state

namespace {

// One side of the account as the venue shows it, and our part of it.
struct SideTotals {
  long long rows = 0;
  double volume = 0.0, notional = 0.0, profit = 0.0, mark = 0.0;
  long long orders = 0;
};

// Our floating result of a side: all of the side's when all of it is ours,
// else our volume at our entry against the mark (OKX counts contracts).
double our_profit(const std::string& side, const SideTotals& t, const LedgerView& ours, double contract) {
  const double volume = ours.ours.to_double();
  if (volume <= 0 || t.volume <= 0) return 0.0;
  if (ours.users().is_zero()) return t.profit;
  if (!ours.our_entry || !(t.mark > 0)) return t.profit * volume / t.volume;
  const double move = t.mark - ours.our_entry->to_double();
  return contract * move * volume * (side == "SHORT" ? -1.0 : 1.0);
}

}  // namespace

AccountState ExchangeMartingaleBridge::_fetch_state() {
  const Binding b = binding();
  if (!b.ok()) return AccountState{};
  try {
    const Json positions = position_rows(b);
    const Json order_rows = list_of(b.api->orders(b.symbol), "交易所挂单");
    Json owned = Json::array(), foreign = Json::array();
    for (const Json& row : order_rows) (_is_owned(row) ? owned : foreign).push_back(row);
    const OwnHoldings held = settle(b, positions, order_rows);
    const venues::Balance balance = b.api->balance(b.api->settlement_currency(b.symbol));
    double bid = 0.0, ask = 0.0;
    try {
      const venues::BookQuote q = b.api->book_quote(b.symbol);
      bid = q.bid.to_double();
      ask = q.ask.to_double();
    } catch (const std::exception&) {
    }

    SideTotals sides[2];
    double total = 0.0, largest = 0.0;
    for (const Json& row : positions) {
      SideTotals& s = sides[position_side(row) == "SHORT" ? 1 : 0];
      const double volume = std::fabs(position_amount(row));
      s.rows += 1;
      s.volume += volume;
      s.notional += number_of(row, {"entryPrice", "avgPx"}) * volume;
      s.profit += number_of(row, {"unRealizedProfit", "upl"});
      s.mark = number_of(row, {"markPrice", "markPx"});
      total += volume;
      largest = std::max(largest, volume);
    }
    for (const Json& row : owned) {
      if (_is_take_profit(row) || _is_stop(row)) continue;
      sides[_side_of(row) == "SHORT" ? 1 : 0].orders += 1;
    }
    {
      std::lock_guard lock(foreign_mutex_);
      foreign_orders_ = foreign;
    }
    // OKX sizes in contracts: our result needs the contract's size.
    double contract = 1.0;
    if (b.exchange == "okx" && held.has_users()) {
      const double value = number_of(b.api->rules(b.symbol), {"contract_value"});
      if (value > 0) contract = value;
    }

    AccountState st;
    st.online = true;
    st.timestamp = static_cast<long long>(std::floor(clock_.now()));
    st.login = "exchange:" + b.account_id;
    st.server = fd::ascii_upper(b.exchange);
    st.currency = balance.currency.empty() ? "USDT" : balance.currency;
    st.balance = balance.balance.to_double();
    st.equity = balance.equity.to_double();
    st.floating_profit = balance.unrealized.to_double();
    st.positions = static_cast<long long>(positions.size());
    st.orders = static_cast<long long>(owned.size());
    st.total_position_volume = total;
    st.largest_position_volume = largest;
    st.buy_positions = sides[0].rows;
    st.sell_positions = sides[1].rows;
    st.buy_volume = sides[0].volume;
    st.sell_volume = sides[1].volume;
    st.net_volume = sides[0].volume - sides[1].volume;
    st.net_direction = sides[0].rows > 0 && sides[1].rows == 0   ? "LONG"
                       : sides[1].rows > 0 && sides[0].rows == 0 ? "SHORT"
                                                                 : "HEDGED";
    st.current_symbol_bid = bid;
    st.current_symbol_ask = ask;
    st.bridge_session = b.session;
    // The ladder's view is our part only: what the side holds beyond it is the
    // user's and is reported apart.
    Json view = Json::object();
    const char* names[2] = {"long", "short"};
    for (int i = 0; i < 2; ++i) {
      const std::string p = names[i];
      const std::string side = i == 0 ? "LONG" : "SHORT";
      const LedgerView& ours = held.side(side);
      const double volume = ours.ours.to_double();
      const double entry = ours.our_entry ? ours.our_entry->to_double()
                                          : (sides[i].volume > 0 ? sides[i].notional / sides[i].volume : 0.0);
      view[p + "_positions"] = volume > 0 ? 1 : 0;
      view[p + "_orders"] = sides[i].orders;
      view[p + "_volume"] = volume;
      view[p + "_weighted_open_price"] = volume > 0 ? entry : 0.0;
      view[p + "_profit"] = our_profit(side, sides[i], ours, contract);
      view[p + "_foreign_volume"] = ours.users().to_double();
    }
    view["bid"] = bid;
    view["ask"] = ask;
    view["foreign_orders"] = static_cast<long long>(foreign.size());
    view["currency"] = st.currency;
    view["one_way"] = !b.hedge;  // one net position: resting levels can fill into the user's
    // A side whose orders the venue has not settled yet is not called the user's.
    view["foreign_positions"] = (!held.long_side.users().is_zero() && !held.long_side.undecided()) ||
                                (!held.short_side.users().is_zero() && !held.short_side.undecided());
    st.martingale_ai.raw = view;
    return st;
  } catch (const std::exception& e) {
    logger_->warn("Exchange martingale state refresh failed: {}", e.what());
    return AccountState{};
  }
}

bool ExchangeMartingaleBridge::store_state(const AccountState& fresh, long long generation) {
  std::lock_guard lock(state_mutex_);
  if (!fresh.online) return false;
  last_answer_at_ = clock_.now();  // the venue answers, whether this read is kept or not
  if (generation != state_generation_) return false;
  state_cache_ = fresh;
  last_state_refresh_ = clock_.monotonic();
  return true;
}

void ExchangeMartingaleBridge::refresh_after_change() {
  long long generation = 0;
  {
    std::lock_guard lock(state_mutex_);
    generation = ++state_generation_;
  }
  const AccountState fresh = _fetch_state();
  if (store_state(fresh, generation)) return;
  std::lock_guard lock(state_mutex_);
  if (generation != state_generation_) return;  // a later change reads for itself
  state_cache_.online = false;
  last_state_refresh_ = -1.0e18;  // the next read_state starts a read at once
}

AccountState ExchangeMartingaleBridge::read_state() {
  const Binding b = binding();
  if (!b.ok()) return AccountState{};
  AccountState copy;
  bool start = false;
  long long generation = 0;
  {
    std::lock_guard lock(state_mutex_);
    generation = state_generation_;
    copy = state_cache_;
    // The venue is live while its reads succeed: the last success ages until
    // the read after it began, so a venue that answers slowly stays live while
    // its next read runs, and one that does not answer ends that read with a
    // failure (or outlasts the bound of one read). A read set aside for a
    // newer one after our own change still counts as an answer.
    const double now = clock_.now();
    const double answered = std::max(static_cast<double>(copy.timestamp), last_answer_at_);
    const double age_at = state_refreshing_ ? state_read_started_ : now;
    const bool read_overdue = state_refreshing_ && now - state_read_started_ > kStateReadBoundSeconds;
    if (copy.online && (copy.timestamp <= 0 || age_at - answered > kStateStaleSeconds || read_overdue)) {
      copy.online = false;
    }
    if (!state_refreshing_ && clock_.monotonic() - last_state_refresh_ >= kStateRefreshSeconds) {
      state_refreshing_ = true;
      state_read_started_ = now;
      start = true;
    }
  }
  if (copy.server.empty()) copy.server = fd::ascii_upper(b.exchange);  // an offline text names the venue
  if (start) {
    const bool started = workers_.start("exchange-martingale-state", [this, generation] {
      AccountState fresh;
      try {
        fresh = _fetch_state();
      } catch (const fd::StopRequested&) {
        throw;  // stopping: no offline state to keep
      } catch (...) {
      }
      const bool stored = store_state(fresh, generation);
      std::lock_guard lock(state_mutex_);
      // A read begun before one of our order changes is older than the cache.
      if (!stored && generation == state_generation_) last_state_refresh_ = clock_.monotonic();
      state_refreshing_ = false;
    });
    if (!started) {
      std::lock_guard lock(state_mutex_);
      state_refreshing_ = false;
    }
  }
  return copy;
}

std::optional<ExchangeMartingaleBridge::ExitResult> ExchangeMartingaleBridge::exit_result(double since_epoch) {
  const Binding b = binding();
  if (!b.ok()) return std::nullopt;
  ExitResult result;
  result.fresh = read_fresh_state();
  if (!result.fresh.online) return std::nullopt;
  try {
    const LadderExitFigures figures = ladder_exit_figures(ledger_, *b.api, b.symbol, since_epoch);
    result.fills_read = true;
    result.fills = figures.fills;
    if (figures.realized) result.realized = figures.realized->to_double();
    if (figures.fees) result.fees = figures.fees->to_double();
  } catch (const std::exception& e) {
    logger_->warn("Exchange martingale exit fills unreadable: {}", e.what());
  }
  return result;
}

AccountState ExchangeMartingaleBridge::read_fresh_state() {
  long long generation = 0;
  {
    std::lock_guard lock(state_mutex_);
    generation = state_generation_;
  }
  // Fresh means the venue's answer now, not the client's short read cache: a
  // level that filled since the last read changed nothing we would see.
  if (const Binding b = binding(); b.ok()) b.api->forget_reads(b.symbol);
  AccountState fresh = _fetch_state();
  store_state(fresh, generation);
  return fresh;
}

// ---------------------------------------------------------------- market

venues::SymbolRules ExchangeMartingaleBridge::_rules(const Json& venue_rules) const {
  venues::SymbolRules r;
  const std::string exchange = exchange_name();
  const Json raw = venue_rules.is_object() ? venue_rules.value("raw", Json::object()) : Json::object();
  auto positive = [](double v, double fallback) { return v > 0 ? v : fallback; };
  if (exchange == "okx") {
    const double tick = positive(number_of(venue_rules, {"tick_size"}), 0.01);
    const double min_size = number_of(venue_rules, {"min_size"});
    const double step = positive(number_of(venue_rules, {"lot_size"}), positive(min_size, 1.0));
    r.tick_size = tick;
    r.point = tick;
    r.volume_step = step;
    r.volume_min = positive(min_size, step);
    r.volume_max = positive(number_of(raw, {"maxLmtSz"}), 1e9);
    r.tick_value = tick * positive(number_of(venue_rules, {"contract_value"}), 1.0);
  } else {
    const Json filters = venue_rules.is_object() ? venue_rules.value("filters", Json::object())
                                                 : Json::object();
    const Json price = filters.is_object() ? filters.value("PRICE_FILTER", Json::object()) : Json();
    const Json lot = filters.is_object() ? filters.value("LOT_SIZE", Json::object()) : Json();
    const double tick = positive(number_of(price, {"tickSize"}), 0.01);
    const double step = positive(number_of(lot, {"stepSize"}), 0.001);
    r.tick_size = tick;
    r.point = tick;
    r.volume_step = step;
    r.volume_min = positive(number_of(lot, {"minQty"}), step);
    r.volume_max = positive(number_of(lot, {"maxQty"}), 1e9);
    r.tick_value = tick;
  }
  r.extra["raw"] = raw;
  return r;
}

std::optional<MarketSnapshot> ExchangeMartingaleBridge::read_market(
    const std::string& expected_symbol, double) {
  const Binding b = binding();
  if (!b.ok()) return std::nullopt;
  const std::string wanted =
      fd::trim(expected_symbol).empty() ? b.symbol : fd::ascii_upper(fd::trim(expected_symbol));
  if (wanted != b.symbol) return std::nullopt;
  try {
    std::optional<MarketSnapshot> cached;
    {
      std::lock_guard lock(market_mutex_);
      if (market_cache_ && market_cache_->symbol == b.symbol &&
          clock_.monotonic() - market_cache_at_ < kMarketBarsSeconds) {
        cached = market_cache_;
      }
    }
    if (cached) {
      const venues::BookQuote q = b.api->book_quote(b.symbol);
      const double bid = q.bid.to_double(), ask = q.ask.to_double();
      if (!(bid > 0) || ask < bid) throw ExchangeAPIError("交易所实时Bid/Ask无效");
      cached->bid = bid;
      cached->ask = ask;
      cached->quote_age_seconds = 0.0;
      return cached;
    }
    Json market = b.api->market(b.symbol);
    const Json timeframes = market.value("timeframes", Json::object());
    for (std::string_view tf : MarketSnapshot::kTimeframes) {
      const std::string key(tf);
      market[key] = timeframes.is_object() ? timeframes.value(key, Json::array()) : Json::array();
    }
    market.erase("timeframes");
    market["symbol"] = b.symbol;
    market["source"] = fd::ascii_upper(b.exchange) + " Futures/Swap";
    market["quote_age_seconds"] = 0.0;
    MarketSnapshot snapshot = MarketSnapshot::from_json(market);
    snapshot.symbol = b.symbol;
    snapshot.symbol_rules = _rules(b.api->rules(b.symbol));
    snapshot.quote_age_seconds = 0.0;
    {
      std::lock_guard lock(market_mutex_);
      market_cache_ = snapshot;
      market_cache_at_ = clock_.monotonic();
    }
    return snapshot;
  } catch (const std::exception& e) {
    logger_->warn("Exchange martingale market unavailable: {}", e.what());
    return std::nullopt;
  }
}

std::optional<MarketSnapshot> ExchangeMartingaleBridge::read_trade_market(
    const std::string& expected_symbol, double wait_seconds) {
  return read_market(expected_symbol, wait_seconds);
}

// ---------------------------------------------------------------- order plumbing

std::string ExchangeMartingaleBridge::protection_id_of(const std::string& entry_id) {
  std::string id = entry_id;
  return ladder_kind_of(id) == LadderOrderKind::kEntry ? ladder_id_as(id, LadderOrderKind::kProtect) : id;
}

Json ExchangeMartingaleBridge::place_own(const Binding& b, const Json& params, const std::string& client_id,
                                         const std::string& side, bool conditional,
                                         const std::vector<OwnOrder>& riders) {
  try {
    return exchange::place_own(*b.api, b.symbol, ledger_, new_own_order(b, client_id, side, conditional), params,
                               riders);
  } catch (const ExchangeAPIError&) {
    throw;
  } catch (const std::exception& e) {
    throw ExchangeAPIError(std::string("马丁订单记录写入失败，未发送订单：") + e.what());
  }
}

void ExchangeMartingaleBridge::cancel_reconciled(const Binding& b,
                                                 const std::string& order_id) const {
  try {
    b.api->cancel(b.symbol, order_id);
  } catch (const ExchangeAPIError&) {
    // A lost answer, or an order already gone (filled, or cancelled by another
    // pass of ours): gone from the open orders means the cancel's end is met.
    // The clients read the listing afresh after a failed cancel.
    for (const Json& row : list_of(b.api->orders(b.symbol), "交易所挂单")) {
      if (order_id_of(row) == order_id) throw;
    }
  }
}

Json ExchangeMartingaleBridge::entry_params(const Binding& b,
                                            const venues::MartingalePlaceArgs& order,
                                            const std::string& client_id) const {
  const std::string side = ladder_side(order.side);
  const bool is_long = side == "LONG";
  if (b.exchange == "okx") {
    Json p = {{"instId", b.symbol},
              {"tdMode", "cross"},
              {"side", is_long ? "buy" : "sell"},
              {"posSide", b.hedge ? (is_long ? "long" : "short") : "net"},
              {"ordType", "limit"},
              {"sz", amount_text(order.volume, "马丁挂单数量")},
              {"px", amount_text(order.price, "马丁挂单价格")},
              {"clOrdId", client_id}};
    if (order.stop_loss > 0) {
      p["attachAlgoOrds"] = Json::array(
          {{{"attachAlgoClOrdId", protection_id_of(client_id)},
            {"slTriggerPx", amount_text(order.stop_loss, "马丁止损价格")},
            {"slOrdPx", "-1"},
            {"slTriggerPxType", "mark"}}});
    }
    return p;
  }
  Json p = {{"symbol", b.symbol},
            {"side", is_long ? "BUY" : "SELL"},
            {"type", "LIMIT"},
            {"timeInForce", "GTC"},
            {"quantity", amount_text(order.volume, "马丁挂单数量")},
            {"price", amount_text(order.price, "马丁挂单价格")},
            {"newClientOrderId", client_id},
            {"newOrderRespType", "RESULT"}};
  if (b.hedge) p["positionSide"] = side;
  return p;
}

Json ExchangeMartingaleBridge::take_profit_params(const Binding& b, const std::string& side,
                                                  double volume, double price,
                                                  const std::string& client_id) const {
  const bool is_long = side == "LONG";
  if (b.exchange == "okx") {
    Json p = {{"instId", b.symbol},
              {"tdMode", "cross"},
              {"side", is_long ? "sell" : "buy"},
              {"posSide", b.hedge ? (is_long ? "long" : "short") : "net"},
              {"ordType", "limit"},
              {"sz", amount_text(volume, "止盈数量")},
              {"px", amount_text(price, "止盈价格")},
              {"clOrdId", client_id}};
    if (!b.hedge) p["reduceOnly"] = true;
    return p;
  }
  Json p = {{"symbol", b.symbol},
            {"side", is_long ? "SELL" : "BUY"},
            {"type", "LIMIT"},
            {"timeInForce", "GTC"},
            {"quantity", amount_text(volume, "止盈数量")},
            {"price", amount_text(price, "止盈价格")},
            {"newClientOrderId", client_id},
            {"newOrderRespType", "RESULT"}};
  if (b.hedge) {
    p["positionSide"] = side;
  } else {
    p["reduceOnly"] = "true";
  }
  return p;
}

// The side's stop closes our volume only: reduce-only (one-way) or on the
// side (hedge mode) with our quantity, never the whole position.
Json ExchangeMartingaleBridge::stop_params(const Binding& b, const std::string& side, double stop, double volume,
                                           const std::string& client_id) const {
  if (b.exchange == "okx") {
    Json p = {{"instId", b.symbol},
              {"tdMode", "cross"},
              {"side", side == "LONG" ? "sell" : "buy"},
              {"posSide", b.hedge ? (side == "LONG" ? "long" : "short") : "net"},
              {"ordType", "conditional"},
              {"sz", amount_text(volume, "远端止损数量")},
              {"slTriggerPx", amount_text(stop, "远端止损价格")},
              {"slOrdPx", "-1"},
              {"slTriggerPxType", "mark"},
              {"algoClOrdId", client_id}};
    if (!b.hedge) p["reduceOnly"] = true;
    return p;
  }
  Json p = {{"symbol", b.symbol},
            {"side", side == "LONG" ? "SELL" : "BUY"},
            {"type", "STOP_MARKET"},
            {"stopPrice", amount_text(stop, "远端止损价格")},
            {"quantity", amount_text(volume, "远端止损数量")},
            {"workingType", "MARK_PRICE"},
            {"newClientOrderId", client_id}};
  if (b.hedge) {
    p["positionSide"] = side;
  } else {
    p["reduceOnly"] = "true";
  }
  return p;
}

Json ExchangeMartingaleBridge::close_params(const Binding& b, const std::string& side,
                                            const Json& row, double volume,
                                            const std::string& client_id) const {
  const bool sell = position_amount(row) > 0 || (b.hedge && side == "LONG");
  if (b.exchange == "okx") {
    Json p = {{"instId", b.symbol},
              {"tdMode", text_of(row, "mgnMode").empty() ? "cross" : text_of(row, "mgnMode")},
              {"side", sell ? "sell" : "buy"},
              {"posSide", b.hedge ? (side == "LONG" ? "long" : "short") : "net"},
              {"ordType", "market"},
              {"sz", amount_text(volume, "平仓数量")},
              {"clOrdId", client_id}};
    if (!b.hedge) p["reduceOnly"] = true;
    return p;
  }
  Json p = {{"symbol", b.symbol},
            {"side", sell ? "SELL" : "BUY"},
            {"type", "MARKET"},
            {"quantity", amount_text(volume, "平仓数量")},
            {"newClientOrderId", client_id},
            {"newOrderRespType", "RESULT"}};
  if (b.hedge) {
    p["positionSide"] = side;
  } else {
    p["reduceOnly"] = "true";
  }
  return p;
}

// ---------------------------------------------------------------- ladder orders

std::string ExchangeMartingaleBridge::send_close_all(bool, const std::string&) { return {}; }

bool ExchangeMartingaleBridge::acknowledged(const std::string&) { return false; }

BridgeAck ExchangeMartingaleBridge::place_martingale_pending(
    const std::string& bridge_session, const venues::MartingalePlaceArgs& order) {
  std::lock_guard order_lock(order_mutex_);
  const Binding b = binding();
  const std::string side = ladder_side(order.side);
  if (!b.ok() || bridge_session != b.session ||
      fd::ascii_upper(fd::trim(order.symbol)) != b.symbol) {
    return failure("session_mismatch_or_symbol_mismatch");
  }
  if (order.dry_run) return dry_run_success({{"order", {{"clientOrderId", b.session}}}});
  if (side.empty()) return failure("invalid_side");
  if (!(order.volume > 0) || !(order.price > 0) || !std::isfinite(order.volume) ||
      !std::isfinite(order.price)) {
    return failure("马丁挂单数量或价格无效");
  }
  const std::string id = make_client_id(b.session, LadderOrderKind::kEntry, side);
  const Json params = entry_params(b, order, id);
  // OKX makes the stop attached to an entry once it fills: it is ours too.
  std::vector<OwnOrder> riders;
  if (params.contains("attachAlgoOrds")) {
    OwnOrder rider = new_own_order(b, protection_id_of(id), side, true);
    rider.parent = id;
    riders.push_back(rider);
  }
  BridgeAck ack;
  try {
    Json answer = place_own(b, params, id, side, false, riders);
    ack = success({{"order", answer}, {"client_order_id", id}});
  } catch (const std::exception& e) {
    ack = failure(e.what());  // possibly at the venue all the same: the ledger looks it up
  }
  refresh_after_change();
  return ack;
}

BridgeAck ExchangeMartingaleBridge::cancel_martingale_pending(
    const std::string& bridge_session, const venues::MartingaleSideArgs& args) {
  std::lock_guard order_lock(order_mutex_);
  return cancel_pending_locked(bridge_session, args, false);
}

BridgeAck ExchangeMartingaleBridge::cancel_pending_locked(const std::string& bridge_session,
                                                          const venues::MartingaleSideArgs& args,
                                                          bool protection_too) {
  if (args.dry_run) return dry_run_success();
  const Binding b = binding();
  if (!b.ok() || bridge_session != b.session) return failure("session_mismatch");
  const std::string side = ladder_side(args.side);
  if (!fd::trim(args.side).empty() && side.empty()) return failure("invalid_side");
  long long canceled = 0;
  BridgeAck ack;
  try {
    const std::string deferred = cancel_own_orders(b, side, protection_too, canceled);
    ack = deferred.empty() ? success({{"canceled", canceled}})
                           : failure(deferred + "方向有本策略订单结果尚未确认，止盈止损暂留，下一轮核对后重试");
  } catch (const std::exception& e) {
    ack = failure(e.what());
  }
  if (canceled > 0) refresh_after_change();
  return ack;
}

std::string ExchangeMartingaleBridge::cancel_own_orders(const Binding& b, const std::string& side,
                                                        bool protection_too, long long& canceled) {
  constexpr int kRounds = 4;
  std::string deferred;
  for (int round = 0; round < kRounds; ++round) {
    const Json rows = list_of(b.api->orders(b.symbol), "交易所挂单");
    std::optional<OwnHoldings> held;
    std::vector<std::string> ids;
    for (const Json& row : rows) {
      if (!_is_owned(row) || (!side.empty() && _side_of(row) != side)) continue;
      if (!protection_too && (_is_take_profit(row) || _is_stop(row))) {
        // Taking back the resting levels leaves the take profit and stop of
        // what we hold standing; while the venue has not told what our orders
        // did they stay too, and the cancel is not done yet.
        if (!held) held = settle(b, position_rows(b), rows);
        const LedgerView& mine = held->side(_side_of(row));
        if (!mine.ours.is_zero()) continue;
        if (mine.undecided()) {
          deferred = _side_of(row);
          continue;
        }
      }
      ids.push_back(order_id_of(row));
    }
    if (ids.empty()) return deferred;
    for (const std::string& id : ids) {
      canceled += 1;  // counted before it is sent: a failed cancel may have gone through
      cancel_reconciled(b, id);
    }
  }
  throw std::runtime_error((side.empty() ? std::string("交易所") : side + "方向") +
                           "仍有本策略挂单未撤销，下一轮继续撤单");
}

BridgeAck ExchangeMartingaleBridge::confirm_martingale_side_flat(const std::string& bridge_session,
                                                                 const std::string& side_in) {
  const Binding b = binding();
  if (!b.ok() || bridge_session != b.session) return failure("session_mismatch");
  const std::string side = ladder_side(side_in);
  if (side.empty()) return failure("invalid_side");
  // Nothing to forget by hand: what is ours is read from our fills, and the
  // side's finished orders leave the ledger once the venue shows it quiet.
  return success({{"side", side}});
}

BridgeAck ExchangeMartingaleBridge::close_martingale_side(const std::string& bridge_session,
                                                          const venues::MartingaleSideArgs& args) {
  if (args.dry_run) return dry_run_success();
  const std::string side = ladder_side(args.side);
  if (side.empty()) {
    const Binding b = binding();
    if (!b.ok() || bridge_session != b.session) return failure("session_mismatch");
    return failure("invalid_side");
  }
  std::lock_guard order_lock(order_mutex_);
  const auto side_held = [&](const Binding& b, const Json& positions) {
    return settle(b, positions, list_of(b.api->orders(b.symbol), "交易所挂单")).side(side);
  };
  // An order of ours may have changed the side: sized on a guess, a close
  // could take the user's part, so the side keeps its protection and the next
  // pass asks again.
  const std::string not_yet = side + "方向有本策略订单结果尚未确认，暂不平仓，下一轮核对后重试";
  if (const Binding b = binding(); b.ok() && bridge_session == b.session) {
    try {
      if (side_held(b, position_rows(b)).undecided()) return failure(not_yet);
    } catch (const std::exception& e) {
      return failure(e.what());
    }
  }
  const BridgeAck canceled = cancel_pending_locked(bridge_session, args, true);
  if (!canceled.success) return canceled;
  const Binding b = binding();
  if (!b.ok() || bridge_session != b.session) return failure("session_mismatch");
  bool sent = false;
  BridgeAck ack;
  try {
    const Json positions = position_rows(b);
    const LedgerView held = side_held(b, positions);
    if (held.undecided()) {
      ack = failure(not_yet);
    } else {
      double ours = held.ours.to_double();
      for (const Json& row : positions) {
        if (position_side(row) != side || ours <= 1e-12) continue;
        const double close = std::min(std::fabs(position_amount(row)), ours);
        const std::string id = make_client_id(b.session, LadderOrderKind::kClose, side);
        sent = true;
        place_own(b, close_params(b, side, row, close, id), id, side, false);
        ours = tidy(ours - close);
      }
      const double users = held.users().to_double();
      if (users > 0) {
        logger_->warn("Exchange martingale side close left volume that is not ours side={} ours={} users={}", side,
                      held.ours.to_string(), held.users().to_string());
      }
      // The close dropped the clients' caches: a stop the venue attached at a
      // fill since the first listing shows now, and goes with the side.
      long long canceled_after = 0;
      if (sent) cancel_own_orders(b, side, true, canceled_after);
      ack = success({{"closed", true}, {"closed_volume", held.ours.to_double()}, {"users_volume", users}});
    }
  } catch (const std::exception& e) {
    ack = failure(e.what());
  }
  if (sent) refresh_after_change();
  return ack;
}

BridgeAck ExchangeMartingaleBridge::ensure_martingale_take_profits(const std::string& bridge_session,
                                                                   const Json& plan, bool dry_run) {
  std::lock_guard order_lock(order_mutex_);
  const Binding b = binding();
  if (!b.ok() || bridge_session != b.session || !plan.is_object()) {
    return failure("session_mismatch");
  }
  if (dry_run) return dry_run_success();
  Json changed = Json::array();
  Json not_ours = Json::array();
  try {
    const Json positions = position_rows(b);
    const Json order_rows = list_of(b.api->orders(b.symbol), "交易所挂单");
    Json owned = Json::array();
    for (const Json& row : order_rows) {
      if (_is_owned(row)) owned.push_back(row);
    }
    const OwnHoldings holdings = settle(b, positions, order_rows);
    const Json sides = plan.value("sides", Json::object());
    if (!sides.is_object()) return success({{"changed", changed}, {"not_ours", not_ours}});
    for (auto it = sides.begin(); it != sides.end(); ++it) {
      const std::string side = ladder_side(it.key());
      const Json& sp = *it;
      if (side.empty() || !sp.is_object()) continue;
      const LedgerView& mine = holdings.side(side);
      if (mine.undecided()) continue;  // decided once the venue has told what our orders did
      const SideHolding held = owned_holding(positions, holdings, side);
      if (held.users > 0) {
        not_ours.push_back({{"side", side}, {"ours", held.volume}, {"users", held.users}});
        logger_->warn("Exchange martingale side holds volume that is not ours side={} ours={} users={}", side,
                      mine.ours.to_string(), mine.users().to_string());
      }
      if (held.volume <= 0) {
        // Our volume is gone (our fills, or the user's hand): a target or
        // stop left of ours would act on what is not ours.
        retire_protection(b, side, owned, changed);
        continue;
      }
      if (!keep_remote_stop(b, side, sp, owned, held, changed)) {
        if (!changed.empty()) refresh_after_change();
        BridgeAck refused = failure(side + "已成交但计划缺少有效远端止损");
        refused.extra["not_ours"] = not_ours;
        return refused;
      }
      const std::optional<double> target = side_target(side, sp, held);
      if (!target) continue;
      replace_take_profit(b, side, owned, held.volume, *target, changed);
    }
    if (!changed.empty()) refresh_after_change();
    return success({{"changed", changed}, {"not_ours", not_ours}});
  } catch (const std::exception& e) {
    // A send may have failed half way: the venue is read again either way.
    refresh_after_change();
    BridgeAck ack = failure(e.what());
    ack.extra["changed"] = changed;
    return ack;
  }
}

// Our volume of the side and our entry's notional, and what the side holds
// beside it that is not ours.
ExchangeMartingaleBridge::SideHolding ExchangeMartingaleBridge::owned_holding(const Json& positions,
                                                                              const OwnHoldings& holdings,
                                                                              const std::string& side) const {
  SideHolding held;
  const LedgerView& mine = holdings.side(side);
  held.volume = mine.ours.to_double();
  held.users = mine.users().to_double();
  if (held.volume <= 0) return held;
  double entry = mine.our_entry ? mine.our_entry->to_double() : 0.0;
  if (!(entry > 0)) {
    double volume = 0.0, notional = 0.0;
    for (const Json& row : positions) {
      if (position_side(row) != side) continue;
      const double v = std::fabs(position_amount(row));
      volume += v;
      notional += number_of(row, {"entryPrice", "avgPx"}) * v;
    }
    entry = volume > 0 ? notional / volume : 0.0;
  }
  held.notional = entry * held.volume;
  return held;
}

// The ladder's stop of a side is an order of ours sized to our volume. On OKX
// the stops attached to our filled entries stand instead while together they
// cover our volume (and, beside the user's volume, no more than it); once they
// do not (cancelled, or gone while the program was down) one of ours replaces
// them. False when a Binance plan has no valid stop; an OKX plan without one
// keeps what its entries carry.
bool ExchangeMartingaleBridge::keep_remote_stop(const Binding& b, const std::string& side, const Json& sp,
                                                const Json& owned, const SideHolding& held, Json& changed) {
  const bool okx = b.exchange == "okx";
  const double stop = finite_or_zero(sp.value("remote_stop", Json()));
  if (!(stop > 0)) return okx;
  Json earlier = Json::array();
  bool in_place = false;
  double covered = 0.0;
  for (const Json& row : owned) {
    if (fd::ascii_upper(text_of(row, "type")) != "STOP_MARKET" || _side_of(row) != side) continue;
    // A stop that closes the whole position (an older ladder's) is never kept.
    const bool whole = fd::truthy_text(row.value("closePosition", Json(false)));
    const double quantity = number_of(row, {"quantity", "origQty", "sz"});
    if (!whole) covered = tidy(covered + quantity);
    if (!whole && near(number_of(row, {"stopPrice", "triggerPrice", "slTriggerPx"}), stop, 1e-10) &&
        std::fabs(quantity - held.volume) <= 1e-12) {
      in_place = true;
    } else {
      earlier.push_back(row);
    }
  }
  if (in_place && earlier.empty()) return true;
  if (okx && !in_place && covered + 1e-12 >= held.volume && (held.users <= 0 || covered <= held.volume + 1e-12)) {
    return true;
  }
  // A stop placed beside one the listing does not show yet could close more
  // than is ours: decided at the next pass.
  if (okx && listing_lags_stops(ledger_.orders(), side, owned)) return true;
  if (in_place) {
    for (const Json& row : earlier) cancel_reconciled(b, order_id_of(row));
    return true;
  }
  const std::string id = make_client_id(b.session, LadderOrderKind::kStop, side);
  const Json params = stop_params(b, side, stop, held.volume, id);
  Json placed;
  if (held.users > 0) {
    // Beside the user's volume two stops of ours must never stand at once:
    // together they could close more than is ours.
    for (const Json& row : earlier) cancel_reconciled(b, order_id_of(row));
    placed = place_own(b, params, id, side, true);
  } else {
    // The new stop first, then the old ones: the side is never without one.
    placed = place_own(b, params, id, side, true);
    for (const Json& row : earlier) cancel_reconciled(b, order_id_of(row));
  }
  changed.push_back({{"side", side}, {"stop", stop}, {"volume", held.volume}, {"order", placed}});
  return true;
}

// The target of the filled level count, or the price that makes the plan's
// profit at the weighted entry; none without targets or when it sits on the
// wrong side of the entry.
std::optional<double> ExchangeMartingaleBridge::side_target(const std::string& side, const Json& sp,
                                                            const SideHolding& held) const {
  const double volume = held.volume;
  const Json levels = sp.value("levels", Json::array());
  const Json targets = sp.value("target_prices_by_filled_count", Json::array());
  long long filled = 0;
  double running = 0.0;
  const double tolerance = std::max(volume * 1e-8, 1e-12);
  if (levels.is_array()) {
    for (const Json& level : levels) {
      running += finite_or_zero(level.is_object() ? level.value("volume", Json()) : Json());
      if (running <= volume + tolerance) filled += 1;
      else break;
    }
  }
  filled = std::max<long long>(filled, 1);
  if (!targets.is_array() || targets.empty()) return std::nullopt;
  const std::size_t index = std::min<std::size_t>(static_cast<std::size_t>(filled), targets.size()) - 1;
  double target = finite_or_zero(targets[index]);
  const double weighted = held.notional / volume;
  const double tick_size = finite_or_zero(sp.value("tick_size", Json()));
  const double tick_value = finite_or_zero(sp.value("tick_value", Json()));
  const double profit = finite_or_zero(sp.value("profit_target", Json()));
  if (tick_size > 0 && tick_value > 0 && profit > 0 && weighted > 0) {
    try {
      const double computed = rules::target_price_for_profit(
          side, {rules::LadderPosition{side, weighted, volume}}, profit, weighted, tick_size, tick_value);
      if (std::isfinite(computed) && computed > 0) target = computed;
    } catch (const std::exception&) {
    }
  }
  if ((side == "LONG" && target <= weighted) || (side == "SHORT" && target >= weighted)) {
    logger_->warn("Skip invalid exchange martingale TP side={} target={} weighted={}", side, target, weighted);
    return std::nullopt;
  }
  return target;
}

// One take profit of our volume of the side at the target; one already in
// place stays, any other of ours is replaced.
void ExchangeMartingaleBridge::replace_take_profit(const Binding& b, const std::string& side, const Json& owned,
                                                   double volume, double target, Json& changed) {
  Json current = Json::array();
  bool unchanged = false;
  for (const Json& row : owned) {
    if (!_is_take_profit(row) || _side_of(row) != side) continue;
    current.push_back(row);
    // Each venue's own quantity field: Binance origQty, OKX sz.
    const double qty = number_of(row, {"origQty", "sz", "quantity"});
    if (near(number_of(row, {"price", "px"}), target, 1e-10) && std::fabs(qty - volume) <= 1e-12) {
      unchanged = true;
    }
  }
  if (unchanged && current.size() == 1) return;
  for (const Json& row : current) cancel_reconciled(b, order_id_of(row));
  const std::string id = make_client_id(b.session, LadderOrderKind::kTakeProfit, side);
  place_own(b, take_profit_params(b, side, volume, target, id), id, side, false);
  changed.push_back({{"side", side}, {"target", target}, {"volume", volume}});
}

// Nothing of the side is ours any more: our take profits, stops and attached
// stops of it are cancelled (resting entries stay for the ladder to decide).
void ExchangeMartingaleBridge::retire_protection(const Binding& b, const std::string& side, const Json& owned,
                                                 Json& changed) {
  for (const Json& row : owned) {
    if (_side_of(row) != side || !(_is_take_profit(row) || _is_stop(row))) continue;
    cancel_reconciled(b, order_id_of(row));
    changed.push_back({{"side", side}, {"canceled", text_of(row, "clientOrderId").empty()
                                                        ? venues::first_text(row, {"clientAlgoId", "clOrdId", "algoClOrdId"})
                                                        : text_of(row, "clientOrderId")}});
  }
}

}  // namespace qv::exchange
