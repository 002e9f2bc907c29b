/*
 * Binds a ladder strategy to one account and symbol at a trading venue and decides which of the
 * orders and holdings there are its own. A connect reads the settings, validates the account,
 * builds a Binding, opens the order ledger for that scope, publishes the Binding, and then lets
 * the takeover check accept, refuse or postpone the start. Ownership rests on client ids: each
 * carries a session tag plus a kind and a side letter, which the row helpers read back. One mutex
 * serialises connecting and disconnecting, while a second guards the Binding, which readers take
 * as a copy.
 */
#include "exchange/exchange_martingale_bridge.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cmath>
#include <random>
#include <stdexcept>
#include <utility>

#include "exchange/client_ids.h"
#include "exchange/exchange_execution.h"
#include "exchange/exchange_martingale_bridge_parts.h"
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

namespace bridge_parts {

// A row that is no object and a missing key both give an empty string, so callers can try one
// venue's field name after another without checking first.
std::string text_of(const Json& row, const char* key) {
  if (!row.is_object()) return {};
  auto it = row.find(key);
  return it == row.end() ? std::string() : fd::to_trimmed_text(*it);
}

// The first key that holds a readable decimal wins; a key that is present but unreadable falls
// through to the next. A result of 0.0 can mean a true zero or no value at all.
double number_of(const Json& row, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (!row.is_object() || !row.contains(key)) continue;
    auto d = venues::read_venue_decimal(row[key]);
    if (d) return d->to_double();
  }
  return 0.0;
}

// A venue list by value (the guard returns a reference into its argument).
Json list_of(Json value, std::string_view label) {
  venues::_exchange_list(value, label);
  return value;
}

}  // namespace bridge_parts

using namespace bridge_parts;

namespace {

// This text travels in LadderStartWaits, a start that can be tried again. The two below go out as
// plain runtime errors, which the user has to resolve first.
constexpr const char* kListsLag = "交易所持仓或成交记录尚未反映本软件订单的结果，下一轮核对后重试";
constexpr const char* kNoScopeChosen = "请在通用设置中选择马丁交易所账户和品种";
constexpr const char* kTakeoverRefused =
    "该交易所品种已有持仓或非Quorvantis挂单。为防止误接管，请先清空该品种，或使用独立子账户";

// Never returns null, so logger_ can be used unchecked. The last resort is a logger without sinks,
// which drops what it is given.
std::shared_ptr<spdlog::logger> pick_logger(std::shared_ptr<spdlog::logger> given) {
  if (given) return given;
  if (auto shared = spdlog::get("pelloravine")) return shared;
  return std::make_shared<spdlog::logger>("exchange-martingale-silent");
}

}  // namespace

// Anything but LONG or SHORT becomes empty, which callers read as "side not stated": " short "
// gives SHORT, while "BOTH" or "net" gives an empty string.
std::string ladder_side(const std::string& side) {
  const std::string s = fd::ascii_upper(fd::trim(side));
  return s == "LONG" || s == "SHORT" ? s : std::string();
}

// The ledger and the workers are built from clock_ and logger_, and accounts_ may later be built
// from root_. Members initialise in the order the header declares them, so clock_ and logger_ must
// stay declared ahead of their users.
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

// Stops the workers while the other members still exist, since members are destroyed only after
// this body has run.
ExchangeMartingaleBridge::~ExchangeMartingaleBridge() { workers_.stop(); }

// Polls at most 3000 times with 5 ms sleeps, about 15 seconds, then returns even if workers are
// still running. Returning is therefore no proof that they have finished.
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
  // The callers that need the bare digest cut this prefix off with substr(3), so its length must
  // stay three. The "|" in the hashed text keeps "AB" with "C" apart from "A" with "BC".
  return "QVM" + digest.substr(0, kTagLength - 3);
}

// The order tag, kind letter, side letter, random tail is the format that ownership checks and
// markers_of read back, so a change here must be matched in the parser. A side that is not SHORT
// is written as L.
std::string ExchangeMartingaleBridge::make_client_id(const std::string& tag, LadderOrderKind kind,
                                                     const std::string& side) {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // One generator per thread, so ids can be made concurrently without a lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, 35);
  std::string id = tag;
  id.push_back(static_cast<char>(kind));
  id.push_back(ladder_side(side) == "SHORT" ? 'S' : 'L');
  for (std::size_t i = 0; i < kRandomLength; ++i) id.push_back(kAlphabet[pick(generator)]);
  return id;
}

// Without a session nothing counts as ours, so this is meaningful only once a Binding has been
// published. A match in one of the id fields is enough.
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
    // An id that carries our tag but does not parse is passed over, and the next id field gets its
    // chance.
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
  // Reached for rows without our stop or protect marker, so a true result does not mean the order
  // is ours: a user's own STOP_MARKET qualifies too.
  const std::string type = fd::ascii_upper(text_of(row, "type"));
  return type == "STOP_MARKET" || type == "TAKE_PROFIT";
}

std::string ExchangeMartingaleBridge::_side_of(const Json& row) const {
  // Our own marker outranks what the venue reports. Without it the position side field decides,
  // and failing that the order is read as an opening one: BUY gives LONG, anything else, a missing
  // side included, gives SHORT.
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
  // Without a stated side the sign of the net amount decides: 0.5 is LONG, -0.5 is SHORT. Zero
  // also gives SHORT, so flat rows should be dropped beforehand, as position_rows does.
  return position_amount(row) > 0 ? "LONG" : "SHORT";
}

double ExchangeMartingaleBridge::position_amount(const Json& row) {
  return number_of(row, {"positionAmt", "pos"});
}

// ---------------------------------------------------------------- connection

ExchangeMartingaleBridge::Binding ExchangeMartingaleBridge::binding() const {
  // The copy shares ownership of the API object, which thus outlives a disconnect for as long as
  // the caller holds it. The accessors below each take a fresh copy, so code that needs several
  // matching fields should call this once instead of combining accessors across a possible
  // reconnect.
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

// Takes the ledger's last holdings instead of asking the venue, so the figure is only as fresh as
// the latest settle.
double ExchangeMartingaleBridge::own_volume(const std::string& side) const {
  return ledger_.last().side(ladder_side(side)).ours.to_double();
}

double ExchangeMartingaleBridge::users_volume(const std::string& side) const {
  return ledger_.last().side(ladder_side(side)).users().to_double();
}

// Rebuilds our view of an order the venue lists. The trade side is taken from the venue, whereas
// new_own_order derives it. A kind that cannot be read counts as an entry, and the position side
// stays empty outside hedge mode.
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
  // Equal truth values mean BUY. A LONG entry is true == true, so BUY; a LONG take profit is true
  // == false, so SELL; a SHORT entry is false == true, so SELL; a SHORT stop is false == false, so
  // BUY. The side is compared as given, so it must already be in the form ladder_side returns.
  const bool buy = (side == "LONG") == (o.role == OwnRole::entry);
  o.side = buy ? "BUY" : "SELL";
  o.position_side = b.hedge ? side : "";
  o.conditional = conditional;
  o.sent_at = clock_.now();
  return o;
}

// Needs a Binding with a live API, because b.api is dereferenced without a check.
OwnHoldings ExchangeMartingaleBridge::settle(const Binding& b, const Json& positions, const Json& orders,
                                             bool force) {
  OwnBook::Read read;
  read.hedge = b.hedge;
  read.positions = venues::read_positions(positions);
  read.open = venues::read_orders(orders);
  // The callback refers to b and to this bridge, so it must not be kept beyond this call.
  read.own_of = [&](const venues::VenueOrder& v) { return own_order_of(b, v); };
  read.force = force;
  OwnHoldings held = ledger_.settle(*b.api, b.symbol, read);
  // Nothing is decided on a guess: a lookup the venue did not answer fails the read.
  if (!held.answered) throw ExchangeAPIError("交易所未答复本策略订单查询，下一轮核对后重试");
  return held;
}

// Waits for a connect in progress, and takes the two mutexes in the same order as connect does,
// which rules out a deadlock between them. The hedge flag survives so that hedge_mode() keeps
// reporting the last known mode. The ledger stays bound, so reconnecting to the same scope does
// not reopen it.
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
    // The Binding may already be published when the takeover check throws. Clearing it here makes
    // available() false again after a failed connect, whichever step failed.
    std::lock_guard lock(binding_mutex_);
    const bool hedge = binding_.hedge;
    binding_ = Binding{};
    binding_.hedge = hedge;
    throw;
  }
}

// A new scope's ledger file; a ledger lost, emptied or set aside is rebuilt
// from the venue's order history by our tag, and what of ours no ledger will
// hold is taken back.
void ExchangeMartingaleBridge::bind_ledger(venues::ExchangeAPI& venue, const fs::path& file,
                                           const std::string& account_id, const std::string& symbol) {
  if (file == ledger_file_) return;
  ledger_.bind(std::make_shared<LadderOrdersFile>(file, clock_, logger_));
  ledger_file_ = file;
  // A scope used for the first time looks just like one whose ledger was lost, so its first
  // connect asks the venue as well.
  if (ledger_.orders().empty() && ledger_.settled().empty()) {
    const RebuiltOrders rebuilt = rebuild_from_venue(
        venue, symbol, {installation_tag(root_), IdEngine::ladder, session_tag_for(account_id, symbol).substr(3), clock_.now(), 0.0});
    // What the history said of each is the venue's answer: none is in flight.
    if (rebuilt.reached) ledger_.take_in(rebuilt.orders);
    // Ours by our tag, but no ledger will hold them: taken back, never left on the book.
    std::size_t taken = 0;
    // Worked through whether or not the history was reached. A cancel the venue rejects is logged
    // and the rest still go out, so one stubborn order does not block the start.
    for (const venues::VenueOrder& o : rebuilt.take_back) {
      if (o.order_id.empty()) continue;
      try {
        venue.cancel(symbol, o.order_id);
        ++taken;
      } catch (const ExchangeAPIError& e) {
        logger_->warn("Exchange martingale order of ours not taken back after the ledger rebuild: {}", e.what());
      }
    }
    // When the venue shows no rows of ours there is nothing to tell, so a fresh scope starts
    // without a note.
    if (rebuilt.history_rows + rebuilt.open_rows > 0) {
      rebuild_note_ = rebuilt.message();  // for the window, with the connect that gets through
      if (!rebuilt.reached && taken > 0) rebuild_note_ += "，已撤销无人监管的本软件挂单";
      logger_->warn("Exchange martingale ledger rebuild: {}", rebuild_note_);
    }
  }
}

// The venue as the start finds it: resumable when our own fills at the venue
// prove some side's volume ours, whatever of the user's stands beside it (our
// part must be protected again at once, the user's stays untouched); refused
// when it holds only what is not ours; waiting while its lists lag.
void ExchangeMartingaleBridge::check_takeover(const Binding& b) {
  venues::ExchangeAPI& venue = *b.api;
  const std::string& symbol = b.symbol;
  const Json positions = position_rows(b);
  const Json orders = list_of(venue.orders(symbol), "交易所挂单");
  Json foreign = Json::array();
  for (const Json& row : orders) {
    if (!_is_owned(row)) foreign.push_back(row);
  }
  {
    // Published before settling, so foreign_orders() shows the rows just found even when the start
    // is then refused or postponed.
    std::lock_guard lock(foreign_mutex_);
    foreign_orders_ = foreign;
  }
  const OwnHoldings held = settle(b, positions, orders, true);
  bool resumable = false;
  for (const LedgerView* side : {&held.long_side, &held.short_side}) {
    // A list that lags what our orders did decides nothing: the start waits
    // rather than refuse a takeover and take back levels of ours on a guess.
    if (side->undecided()) {
      logger_->warn("Exchange martingale start waits for the venue's lists side={} position={} ours={}", side->side,
                    side->position.to_string(), side->ours.to_string());
      throw LadderStartWaits(kListsLag);
    }
    // Volume of ours on one side is enough, even with a larger holding of the user's beside it.
    if (!side->ours.is_zero()) resumable = true;
  }
  // With no position and no foreign order the start goes ahead even if orders of ours are open,
  // and those are left standing. One foreign order with no volume of ours is enough to refuse.
  if (!resumable && (!positions.empty() || !foreign.empty())) {
    // --- unsupervised orders: nothing will supervise ours once the start is refused.
    for (const Json& row : orders) {
      if (!_is_owned(row) || order_id_of(row).empty()) continue;
      try {
        venue.cancel(symbol, order_id_of(row));
      } catch (const ExchangeAPIError& e) {
        logger_->warn("Exchange martingale order of ours not taken back at a refused start: {}", e.what());
      }
    }
    std::string refusal = kTakeoverRefused;  // and what the rebuild found, when one ran
    // The exchange empties the note, so it is reported once, either in this refusal or in the
    // result of a successful connect. A start that merely waits leaves it in place for the next
    // attempt.
    if (!rebuild_note_.empty()) refusal += "；" + std::exchange(rebuild_note_, {});
    throw std::runtime_error(refusal);
  }
}

// The caller must hold connect_mutex_. All settings come from a single snapshot, so account,
// symbol and direction belong together even if they are edited meanwhile.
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
  // A venue that reports no mode is treated as one-way, the stricter reading, since it makes a
  // two-way ladder refuse below.
  if (position_mode.empty()) position_mode = "one_way";
  const bool hedge = position_mode == "hedge" || position_mode == "long_short_mode";
  std::string direction = fd::trim(s->martingale_ai_direction_mode);
  if (direction.empty()) direction = "one_way";
  // A two-way ladder holds long and short at once, which a one-way account would net against each
  // other. A one-way ladder on a hedge account is accepted.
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
  // The same scope arguments are used in scope_state_path, which places the runtime state beside
  // the ledger; change both together.
  const fd::ScopePaths paths(root_, "martingale_exchange", symbol,
                             fd::exchange_account_key(account_id));
  paths.ensure();
  logger_->info("Exchange martingale scope selected exchange={} account={} symbol={}", b.exchange,
                fd::exchange_account_key(account_id), symbol);
  // The scope's own-ledger before anything of the venue is read against it.
  bind_ledger(*api, paths.data_root() / "ladder_orders.json", account_id, symbol);
  {
    // Must come before check_takeover: _is_owned reads the session from the published Binding, and
    // with an empty one our own orders would all count as foreign. As a result, available() is
    // already true while the check is still running.
    std::lock_guard lock(binding_mutex_);
    binding_ = b;
  }

  check_takeover(b);
  Json out = {{"ok", true},
              {"exchange", b.exchange},
              {"symbol", symbol},
              {"position_mode", position_mode},
              {"endpoint", text_of(validated, "endpoint")}};
  if (!rebuild_note_.empty()) out["ledger_rebuilt"] = std::exchange(rebuild_note_, {});
  return out;
}

// Returns only open positions of the bound symbol, so an empty array means flat, which the
// takeover check relies on. Without an API the result is empty too.
Json ExchangeMartingaleBridge::position_rows(const Binding& b) const {
  Json out = Json::array();
  if (!b.api) return out;
  for (const Json& row : list_of(b.api->positions(b.symbol), "交易所持仓")) {
    if (!row.is_object()) continue;
    const std::string inst = text_of(row, "symbol").empty() ? text_of(row, "instId")
                                                            : text_of(row, "symbol");
    // A row that names no instrument is kept, as the request was already limited to this symbol.
    if (!inst.empty() && fd::ascii_upper(inst) != b.symbol) continue;
    if (position_amount(row) != 0.0) out.push_back(row);
  }
  return out;
}

// Gives an empty path when no scope is bound, including after a disconnect, so callers must test
// for that before using it.
fs::path ExchangeMartingaleBridge::scope_state_path() const {
  const Binding b = binding();
  if (b.symbol.empty() || b.account_id.empty()) return {};
  return fd::ScopePaths(root_, "martingale_exchange", b.symbol,
                        fd::exchange_account_key(b.account_id))
             .data_root() /
         "runtime_state.json";
}

}  // namespace qv::exchange
