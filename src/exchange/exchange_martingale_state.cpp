#include "exchange/exchange_martingale_bridge.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

#include "exchange/exchange_execution.h"
#include "exchange/exchange_martingale_bridge_parts.h"
#include "foundation/text.h"
#include "foundation/values.h"

namespace qv::exchange {

namespace fd = qv::foundation;
using venues::AccountState;
using venues::MarketSnapshot;

using namespace bridge_parts;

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
    // The result of the positions counted here: the balance's unrealized
    // spans every symbol of the account, which a flat ladder would show.
    st.floating_profit = sides[0].profit + sides[1].profit;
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

}  // namespace qv::exchange
