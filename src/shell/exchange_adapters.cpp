#include "shell/exchange_adapters.h"

#include <set>

#include <spdlog/logger.h>

#include "exchange/exchange_engine.h"
#include "exchange/exchange_martingale_controller.h"
#include "foundation/errors.h"
#include "foundation/secret_store.h"
#include "foundation/values.h"
#include "martingale/ai_controller.h"
#include "martingale/daily_reviewer.h"
#include "martingale/runtime_state.h"
#include "shell/engine_wiring.h"
#include "shell/experience_memories.h"
#include "venues/exchange_accounts.h"
#include "venues/venue_rows.h"

namespace qv::shell {

namespace fs = std::filesystem;

namespace {

Json balance_json(const venues::Balance& balance) {
  return Json{{"currency", balance.currency},
              {"balance", balance.balance.to_double()},
              {"equity", balance.equity.to_double()},
              {"available", balance.available.to_double()},
              {"unrealized", balance.unrealized.to_double()}};
}

}  // namespace

// ---- exchange trader ----

void ExchangeTraderAdapter::force_off() {
  if (engine_.status().enabled) engine_.update_state([](exchange::ExchangeState& state) { state.enabled = false; });
}

Json ExchangeTraderAdapter::safe_close(bool disable_engine, const std::optional<std::string>& close_reason,
                                       const std::string&) {
  const exchange::CloseAllResult result = engine_.safe_close(disable_engine, close_reason);
  read_book_after_control();
  Json out = control_answer();
  out["close_result"] = Json{{"closed", result.closed},
                             {"verified_flat", result.verified_flat},
                             {"orders_canceled", result.orders_canceled},
                             {"reason", result.reason}};
  return out;
}

Json ExchangeTraderAdapter::status() {
  exchange::ExchangeRuntime runtime;
  runtime.state = engine_.status();
  Json out = exchange::exchange_runtime_json(runtime);
  out.erase("entry_times");
  out.erase("last_filter_ai3_key");
  out["account_id"] = engine_.account_id();
  out["symbol"] = engine_.symbol();
  out["settlement_currency"] = engine_.settlement_currency();
  const auto cached = engine_.cached_balance();
  Json balance = cached ? balance_json(*cached) : Json::object();
  Json positions = engine_.cached_positions();
  Json orders = engine_.cached_orders();
  {
    std::lock_guard lock(control_read_mutex_);
    if (control_read_ && (positions != control_read_->engine_positions || orders != control_read_->engine_orders ||
                          balance != control_read_->engine_balance)) {
      control_read_.reset();  // the loop read the venue after the control did
    }
    if (control_read_) {
      positions = control_read_->positions;
      orders = control_read_->orders;
      if (!control_read_->balance.empty()) balance = control_read_->balance;
    }
  }
  out["cached_balance"] = std::move(balance);
  out["cached_positions"] = std::move(positions);
  out["cached_orders"] = std::move(orders);
  out["has_client"] = has_client();
  out["account_log"] = engine_.account_log().string();
  try {
    out["in_trading_session"] = engine_._in_trading_session();
  } catch (const std::exception&) {
    out["in_trading_session"] = nullptr;  // the card then shows no session hint
  }
  return out;
}

bool ExchangeTraderAdapter::has_client() const { return engine_.api() != nullptr; }

void ExchangeTraderAdapter::read_book_after_control() {
  const foundation::StopScope bound(engine_.stop_token());  // read for the engine
  const auto api = engine_.api();
  if (!api) return;
  const auto cached = engine_.cached_balance();
  ControlRead read{.balance = Json::object(),
                   .engine_positions = engine_.cached_positions(),
                   .engine_orders = engine_.cached_orders(),
                   .engine_balance = cached ? balance_json(*cached) : Json::object()};
  try {
    const venues::VenueBook book = api->book(engine_.symbol());
    read.positions = book.position_rows;
    read.orders = book.order_rows;
  } catch (const std::exception&) {
    return;  // the engine's next pass reads it
  }
  try {
    read.balance = balance_json(api->balance(engine_.settlement_currency()));
  } catch (const std::exception&) {
    // the engine's own balance stays shown
  }
  std::lock_guard lock(control_read_mutex_);
  control_read_ = std::move(read);
}

Json ExchangeTraderAdapter::connect() { return balance_json(engine_.connect()); }

// Every row of the symbol counts, ours or not: a mode switch waits for a flat venue.
OwnedCounts ExchangeTraderAdapter::symbol_activity() {
  const foundation::StopScope bound(engine_.stop_token());
  const auto api = engine_.api();
  if (!api) throw foundation::Error("请先配置交易所账户");
  const std::string symbol = engine_.symbol();
  // A switch decides on the venue as it is now: a fill of the last seconds
  // counts, whatever the client read shortly before.
  api->forget_reads(symbol);
  const venues::VenueBook book = api->book(symbol);
  return {static_cast<long long>(book.position_rows.size()), static_cast<long long>(book.order_rows.size())};
}

bool ExchangeTraderAdapter::venue_unverified() const { return !engine_.bound() && !engine_.bind_error().empty(); }

Json exchange_trader_panel_state(Json state) {
  if (!state.is_object()) return state;
  const Json& positions = foundation::field(state, "cached_positions");
  if (!positions.is_array() || positions.empty()) {
    Json& balance = state["cached_balance"];
    if (balance.is_object() && balance.contains("unrealized")) balance["unrealized"] = 0.0;
  }
  const Json& pending = foundation::field(state, "pending");
  if (pending.is_object() && !pending.empty()) {
    // The entry's own orders: the first one and those of its layers.
    std::set<std::string> ids;
    auto add = [&ids](const Json& record) {
      const std::string id = foundation::to_trimmed_text(foundation::field(record, "order_id"));
      if (!id.empty()) ids.insert(id);
    };
    add(pending);
    if (const Json& layers = foundation::field(pending, "layers"); layers.is_array()) {
      for (const Json& layer : layers) add(layer);
    }
    bool resting = ids.empty();  // an entry with no order of the venue: nothing to hold it against
    const Json& orders = foundation::field(state, "cached_orders");
    if (orders.is_array()) {
      for (const Json& row : orders) resting = resting || ids.count(venues::order_id_of(row)) > 0;
    }
    if (!resting) state["pending"] = nullptr;
  }
  return state;
}

// ---- exchange martingale ----

ExchangeMartingaleAdapter::ExchangeMartingaleAdapter(exchange::ExchangeMartingaleController& controller,
                                                     std::shared_ptr<martingale::AiController> ai)
    : MartingaleControls(controller, std::move(ai)), exchange_controller_(controller) {}

Json ExchangeMartingaleAdapter::state() const {
  Json state = MartingaleControls::state();
  if (!state.is_object()) state = Json::object();
  const auto bridge = exchange_controller_.exchange_bridge();
  state["exchange_symbol"] = bridge->symbol();
  // The venue as the bridge read it last: a tick that waits on a slow venue
  // (a whole exit) holds the account it began with, while the bridge reads
  // on after every change of ours and on its cadence. No venue call here.
  if (foundation::truthy(foundation::field(state, "mt5_open"))) {
    const venues::AccountState latest = bridge->read_state();
    const auto shown_at = foundation::read_finite(foundation::field(foundation::field(state, "account"), "timestamp"));
    if (latest.timestamp > 0 && static_cast<double>(latest.timestamp) >= shown_at.value_or(0)) {
      state["account"] = latest.to_json();
    }
  }
  return state;
}

ExchangeLadderRead ExchangeMartingaleAdapter::fresh_exchange_read() {
  const venues::AccountState account = exchange_controller_.exchange_bridge()->read_fresh_state();
  return {account.online, account.positions, account.orders};
}

void ExchangeMartingaleAdapter::refresh_account() {
  const venues::AccountState account = exchange_controller_.exchange_bridge()->read_fresh_state();
  if (!account.online) return;
  exchange_controller_.update_state([&account](martingale::RuntimeState& state) { state.account = account; });
}

}  // namespace qv::shell
