#pragma once
// ExchangeAPI: the operations of one exchange account's venue client, shared by
// the Binance USD-M futures client and the OKX swap client, so the exchange
// engines, the settings dialog and the mode router work on either venue.
//
// Venue rows pass through as the venue sends them (JSON objects with the venue's
// own field names); the typed reads parse them once into VenuePosition and
// VenueOrder (venue_rows.h), each keeping its row as sent. Prices, sizes and money read from a venue are Decimal; the
// market snapshot keeps its bars as doubles for the analysis code. Every venue,
// network or format failure is raised as ExchangeAPIError with a Chinese (or
// venue) message that never carries a URL query, a header or a key.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/clock.h"
#include "foundation/decimal.h"
#include "foundation/errors.h"
#include "foundation/http_client.h"
#include "foundation/json.h"
#include "venues/venue_rows.h"

namespace qv::venues {

using foundation::Decimal;
using foundation::ExchangeAPIError;

// A request that may have reached the venue although no answer came back (a
// time-out or a dropped connection after an order, cancel or amend was sent).
// The order may be live: reconcile by client order id before any retry.
class ExchangeOutcomeUnknownError : public ExchangeAPIError {
 public:
  using ExchangeAPIError::ExchangeAPIError;
  const char* type_name() const noexcept override { return "ExchangeOutcomeUnknownError"; }
};

// The note appended to the text of an ExchangeOutcomeUnknownError.
inline constexpr std::string_view kOutcomeUnknownNote =
    "；请求可能已送达交易所，结果未知，请先按客户订单号核对后再决定是否重试";

// Every client order id the application gives an order starts with this prefix
// (case ignored, so the ladder's "QVM" ids pass too).
inline constexpr std::string_view QUORVANTIS_ORDER_PREFIX = "qv";

// The Binance contract types the application lists and trades.
inline constexpr std::array<std::string_view, 2> BINANCE_SUPPORTED_PERPETUAL_TYPES = {
    "PERPETUAL", "TRADIFI_PERPETUAL"};

// True when `order` is an object and one of its client id fields starts with the
// prefix. Everything else is foreign and is never changed by the application.
bool is_quorvantis_order(const Json& order);

// Response guards: the value itself when it has the expected shape, else
// ExchangeAPIError "{label}响应格式异常：应为数组" / "...应为对象".
const Json& _exchange_list(const Json& value, std::string_view label);
const Json& _exchange_dict(const Json& value, std::string_view label);

// A venue number (decimal text or JSON number) as a Decimal; nullopt when it does
// not read (null, empty text, booleans, other text, NaN) or is absurd for a
// price, size or sum of money (see is_sane_venue_amount).
std::optional<Decimal> read_venue_decimal(const Json& value);
// Missing (absent key, null or empty text) counts 0; anything else unreadable
// throws ValueError naming the value.
Decimal venue_decimal_or_zero(const Json& value);
// Below 10^12 in size and at most 40 digits in plain form: anything beyond is
// a broken row or a broken computation, never a real price or quantity.
bool is_sane_venue_amount(const Decimal& value);
// A size or price as the plain text a venue takes ("0.010"); what cannot be
// sent raises ExchangeAPIError "{what}无效：..." (never ValueError).
std::string venue_amount_text(const Decimal& value, std::string_view what);

struct BookQuote {
  Decimal bid;
  Decimal ask;
};

struct Balance {
  std::string currency;
  Decimal balance;
  Decimal equity;
  Decimal available;
  Decimal unrealized;
};

class ExchangeAPI {
 public:
  virtual ~ExchangeAPI() = default;

  // "binance" or "okx".
  virtual std::string name() const = 0;
  // {ok: true, position_mode, endpoint, ...}; raises when the key cannot trade.
  virtual Json validate_credentials() = 0;
  // The sorted tradable perpetual instruments.
  virtual std::vector<std::string> symbols() = 0;
  virtual Json rules(const std::string& symbol) = 0;
  // {source, symbol, timeframes {m1..d1: bars oldest first}, bid, ask,
  // latest_bar_age_seconds}.
  virtual Json market(const std::string& symbol) = 0;
  // The margin currency in upper case, "USDT" when the venue names none.
  virtual std::string settlement_currency(const std::string& symbol) = 0;
  virtual Balance balance(const std::string& currency = "USDT") = 0;
  // The venue's position rows of the symbol whose size is not zero.
  virtual Json positions(const std::string& symbol) = 0;
  // Binance: the mark price; OKX: the last trade price.
  virtual Decimal quote(const std::string& symbol) = 0;
  virtual BookQuote book_quote(const std::string& symbol) = 0;
  // Ordinary open orders followed by algo orders (`_algo` true, `orderId` the
  // algo id, a `type`).
  virtual Json orders(const std::string& symbol) = 0;
  // One order from the venue's own parameters; null values are not sent.
  virtual Json place(const Json& params) = 0;
  virtual Json cancel(const std::string& symbol, const std::string& order_id) = 0;
  // One market order that closes the given position row.
  virtual Json close_market(const std::string& symbol, const Json& position) = 0;
  // The account's fills of the symbol since start_ms (below 0 counts as 0).
  virtual Json trade_history(const std::string& symbol, long long start_ms) = 0;
  // The order (open or done) the venue holds under our client id, null when the
  // venue knows none: how an order whose answer was lost is reconciled.
  // `conditional`: look among the conditional orders (a Binance STOP_MARKET,
  // an OKX algo order by its algoClOrdId).
  virtual Json find_order(const std::string& symbol, const std::string& client_id,
                          bool conditional = false);

  // The account's orders of the symbol created since start_ms (below 0 counts
  // as 0), open and done: ordinary orders, then conditional (algo) orders with
  // `_algo` true and `orderId` their algo id, each once. What lies further back
  // than order_history_reach_seconds() is not listed (the venues keep a few
  // days of it), nor an order the venue dropped from its history.
  virtual Json order_history(const std::string& symbol, long long start_ms);
  // How far back order_history() reaches from now; 0: the client reads none.
  virtual double order_history_reach_seconds() const { return 0.0; }

  // The next reads of the symbol's positions, orders and balance go to the
  // venue: a decision that must see the venue as it is now (a fill of ours the
  // venue made since the last read drops no cache). No call of its own.
  virtual void forget_reads(const std::string& symbol) { (void)symbol; }

  // OKX only; the other venue refuses with ExchangeAPIError.
  // "long" / "short" in long/short position mode, else "net".
  virtual std::string order_position_side(const std::string& side);
  // {old, amended, new_price (text), action}.
  virtual Json amend_protection(const std::string& symbol, const Json& order,
                                const std::string& action, const Decimal& new_price);

  // Typed reads over positions() and orders(), so every client and fake gives them.
  std::vector<VenuePosition> position_records(const std::string& symbol);
  std::vector<VenueOrder> order_records(const std::string& symbol);
  // Positions, then orders, of the symbol: one read of each.
  VenueBook book(const std::string& symbol);
};

// What a client needs from its surroundings. Base addresses are injectable so
// tests speak plain HTTP to fakes on 127.0.0.1.
struct VenueConnection {
  foundation::Clock& clock;                      // wall time, monotonic time and waits
  std::shared_ptr<foundation::HttpClient> http;  // nullptr: the program's libcurl client
  std::vector<std::string> base_urls;            // empty: the venue's own hosts
};

// Makes the client of a stored account {exchange, testnet, credentials {api_key,
// api_secret, passphrase for OKX}}. Sends no request. Another exchange raises
// "不支持的交易所"; a missing credential raises KeyError.
std::unique_ptr<ExchangeAPI> create_exchange_api(const Json& account,
                                                 const VenueConnection& connection);

// --- helpers shared by the two clients ---

// Checks one credential: trimmed, not empty, printable ASCII 33..126 only, so a
// stored key can never break a header. Returns the trimmed text.
std::string check_credential(std::string_view venue, std::string_view field,
                             std::string_view value);

// A parameter value as the text a venue reads: text as it is, true/false,
// integers, and other numbers in plain fixed-point (never 1E-7).
std::string venue_param_text(const Json& value);

// The market read of an exchange: bars under `timeframes`, the quote, and the
// age of the newest 1-minute bar past its close.
Json venue_market_snapshot(std::string_view source, const std::string& symbol, Json timeframes,
                           double bid, double ask, double newest_m1_open_time, double now);

// Failures that happen before anything is sent: an order surely did not go out.
bool surely_unsent(const foundation::ConnectionError& error);

// The first `max_bytes` of an error body, invalid UTF-8 replaced, with every
// secret (key, secret, passphrase) blanked before the text is cut to
// `max_chars` code points, so no part of a secret survives the cut.
std::string error_detail(std::string_view body, const std::vector<std::string>& secrets,
                         std::size_t max_bytes = 8192, std::size_t max_chars = 1000);

// Inside a catch block: rethrows the ExchangeAPIError being handled with every
// secret blanked from its text, as the same kind of error with the same venue
// code and status; the error itself when its text holds no secret.
[[noreturn]] void rethrow_redacted(const std::vector<std::string>& secrets);

// Runs one operation of a venue client so that no ExchangeAPIError leaves it
// with a secret in its text: a venue or a proxy may echo the key into any
// field, and a parse message quotes the field it cannot read.
template <typename F>
auto redacting_errors(const std::vector<std::string>& secrets, F&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const ExchangeAPIError&) {
    rethrow_redacted(secrets);
  }
}

// First header of that name, case ignored; empty when absent.
std::string find_header(const foundation::HttpHeaders& headers, std::string_view name);

}  // namespace qv::venues
