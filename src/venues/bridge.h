#pragma once
// The MT5 bridge mailbox: the folder shared with the bridge service that runs in
// the MT5 terminal, its files, and every record that crosses it.
//
//   status.json         service -> application  AccountState heartbeat (online only when it
//                                               carries a bridge session and is <= 8 s old)
//   command.json        application -> service  one BridgeCommand; a new one replaces the last
//   ack.json            service -> application  BridgeAck of the last command handled
//   market_symbol.json  application -> service  {"symbol": ...} the market to publish
//   market.json         service -> application  MarketSnapshot (market_data.h)
//
// Files are UTF-8 JSON objects; the application writes them compact, without a
// byte-order mark, through publish_mailbox_file. The client is in mt5_bridge.h.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/errors.h"
#include "foundation/json.h"

namespace qv::venues {

inline constexpr std::string_view kMailboxFolderName = "PelloravineBridge";

// <APPDATA>/MetaQuotes/Terminal/Common/Files/PelloravineBridge.
std::filesystem::path default_mailbox_root();

// The five files of one mailbox folder.
struct MailboxPaths {
  explicit MailboxPaths(std::filesystem::path root_folder);
  std::filesystem::path root;
  std::filesystem::path status;
  std::filesystem::path command;
  std::filesystem::path ack;
  std::filesystem::path market;
  std::filesystem::path market_symbol;
};

// Creates the folder with its parents; folders created here are user-only (0700).
// Throws foundation::OsError.
void create_mailbox_folder(const std::filesystem::path& folder);

// ".<file name>.<process id>.<thread id>.<32 lowercase hex digits>.tmp": unique per
// process, thread and call, so concurrent writers never share a temporary file.
std::string mailbox_temp_name(std::string_view file_name);

// Writes `value` compact into a temporary file of that name beside `target` and
// renames it over the target. Throws foundation::OsError; the temporary is gone
// afterwards in every case.
void publish_mailbox_file(const std::filesystem::path& target, const Json& value);

// Age of a file from its modification time: now - mtime, never below 0. nullopt
// when the file cannot be stat'ed.
std::optional<double> file_age_seconds(const std::filesystem::path& path, double now_epoch);

// A random UUID (version 4) in its 36-character text form.
std::string random_uuid_text();

// ---- Account records ----

// The application's own trader position and pending order (`pure_ai` of
// status.json and of a trader acknowledgement). The object is kept as the service
// wrote it; the readers give 0 / "" for a missing or unreadable key.
struct OwnedTraderView {
  Json raw = Json::object();

  long long positions() const;
  long long orders() const;
  std::string side() const;  // "LONG" or "SHORT"
  double entry_price() const;
  double current_price() const;
  double stop_loss() const;
  double take_profit() const;
  double floating_profit() const;
  double volume() const;
  long long position_ticket() const;  // the target of the modify commands
  long long position_identifier() const;
  long long order_ticket() const;
  std::string order_type() const;  // holds "LIMIT" or "STOP"
  double order_price() const;
  double position_time() const;  // broker wall clock, epoch seconds
  double order_time() const;
  double broker_time() const;
  double utc_time() const;
  // position_identifier, deal_reason, exit_price, realized_pnl, commission, fee;
  // an empty object when absent.
  Json last_closed() const;
  // The same keys for hybrid-tagged orders; a missing object is no positions and no orders.
  OwnedTraderView hybrid() const;
};

// One side of the own martingale ladder.
struct MartingaleSideView {
  long long positions = 0;
  long long orders = 0;
  double profit = 0.0;
  double volume = 0.0;
  double weighted_open_price = 0.0;
  double oldest_position_time = 0.0;  // epoch seconds, 0 when none
  long long missing_tp = 0;           // positions without a take-profit
  long long orders_missing_tp = 0;    // pending orders without a take-profit
};

// The own martingale ladder (`martingale_ai` of status.json), kept as written.
struct OwnedMartingaleView {
  Json raw = Json::object();

  // side: "long" / "short" (any case; "LONG" / "SHORT" too). Missing keys read 0.
  MartingaleSideView side(std::string_view side) const;
  // True only when all ten hybrid_<side>_... keys other than the two oldest
  // position times are present: otherwise the service cannot separate hybrid orders.
  bool hybrid_available() const;
  // nullopt when !hybrid_available(); the *_missing_tp values are 0.
  std::optional<MartingaleSideView> hybrid_side(std::string_view side) const;
  double bid() const;
  double ask() const;
  Json hybrid_last_closed() const;  // empty object when absent
  // Today's realized profit of hybrid-tagged deals; nullopt unless the service
  // reports hybrid_realized_history_available as JSON true (never a silent 0).
  std::optional<double> hybrid_realized_pnl_today() const;
};

// One account snapshot. An empty record means offline with nothing known.
struct AccountState {
  bool online = false;  // set by the reader, never read from the file
  long long timestamp = 0;
  std::string login;
  std::string server;
  std::string currency;
  double balance = 0.0;
  double equity = 0.0;
  double floating_profit = 0.0;
  long long positions = 0;  // whole account, any origin
  long long orders = 0;
  double total_position_volume = 0.0;
  double largest_position_volume = 0.0;
  long long buy_positions = 0;
  long long sell_positions = 0;
  double buy_volume = 0.0;
  double sell_volume = 0.0;
  double net_volume = 0.0;
  std::string net_direction = "HEDGED";
  double buy_weighted_open_price = 0.0;
  double sell_weighted_open_price = 0.0;
  double buy_floating_profit = 0.0;
  double sell_floating_profit = 0.0;
  std::string required_move_direction_to_minus_60 = "UNAVAILABLE";
  double required_price_move_to_minus_60 = 0.0;
  double current_symbol_bid = 0.0;
  double current_symbol_ask = 0.0;
  double recovery_reference_price_to_minus_60 = 0.0;
  double target_price_to_minus_60 = 0.0;
  std::string bridge_session;
  OwnedTraderView pure_ai;
  OwnedMartingaleView martingale_ai;

  // The status conversion: each key with the type of its field (missing or null
  // keys keep the default; text as text, counts as whole numbers, amounts as finite
  // numbers); pure_ai / martingale_ai only when they are objects. Other keys are
  // ignored. `online` stays false. Throws foundation::ValueError when a value does
  // not convert or `status` is not an object.
  static AccountState from_status(const Json& status);
  // Every field in order, `online` first.
  Json to_json() const;
  // The form of status.json: to_json() without `online`.
  Json to_status_json() const;
};

// ---- Commands ----

namespace bridge_command {
inline constexpr const char* kCloseAll = "close_all";
inline constexpr const char* kMartingalePlace = "martingale_ai_place";
inline constexpr const char* kMartingaleCancel = "martingale_ai_cancel";
inline constexpr const char* kMartingaleCloseSide = "martingale_ai_close_side";
inline constexpr const char* kMartingaleSyncTp = "martingale_ai_sync_tp";
inline constexpr const char* kMartingaleSyncSl = "martingale_ai_sync_sl";
inline constexpr const char* kTraderPlace = "pure_ai_place";
inline constexpr const char* kTraderCancel = "pure_ai_cancel";
inline constexpr const char* kTraderClose = "pure_ai_close";
inline constexpr const char* kTraderModify = "pure_ai_modify";
inline constexpr const char* kTraderModifyAll = "pure_ai_modify_all";
}  // namespace bridge_command

inline constexpr int kCommandExpirySeconds = 30;
inline constexpr int kCloseAllExpirySeconds = 15;  // close_all expires sooner

// The object in command.json: id, command, created_at, bridge_session, expires_at,
// then the arguments in their order; close_all puts dry_run after created_at.
struct BridgeCommand {
  std::string id;
  std::string command;
  long long created_at = 0;
  std::string bridge_session;
  long long expires_at = 0;
  Json arguments = Json::object();

  Json to_json() const;
  // The service side's reading. Throws foundation::ValueError when `value` is not
  // an object or lacks a text id or command.
  static BridgeCommand from_json(const Json& value);
};

// Arguments of each command, in the order the service expects. Prices and volumes
// are broker units and lots; 0 for stop_loss / take_profit means none.
struct MartingalePlaceArgs {
  std::string symbol;
  std::string side;  // "LONG" or "SHORT"
  std::string entry_type = "LIMIT";
  double volume = 0.0;
  double price = 0.0;
  double stop_loss = 0.0;
  double take_profit = 0.0;
  std::string strategy_origin;  // "martingale" or "hybrid"
  std::string plan_id;
  bool dry_run = false;
  Json arguments() const;
};

// martingale_ai_cancel (an empty side means both sides) and martingale_ai_close_side.
struct MartingaleSideArgs {
  std::string side;
  std::string symbol;
  std::string strategy_origin;  // "" or "hybrid"
  bool dry_run = false;
  Json arguments() const;
};

// martingale_ai_sync_tp (price is the take_profit) and martingale_ai_sync_sl (the stop_loss).
struct MartingaleSyncArgs {
  std::string symbol;
  std::string side;
  double price = 0.0;
  std::string strategy_origin;
  bool dry_run = false;
  Json take_profit_arguments() const;
  Json stop_loss_arguments() const;
};

struct TraderPlaceArgs {
  std::string symbol;
  std::string side;
  std::string entry_type;  // "MARKET", "LIMIT" or "STOP_MARKET"
  double volume = 0.0;
  double price = 0.0;  // the entry, or the trigger for STOP_MARKET
  double stop_loss = 0.0;
  double take_profit = 0.0;
  bool allow_existing = false;
  long long maximum_entries = 1;
  // "hybrid" for the hybrid trader executor: then strategy_origin and
  // pending_expiry_at (null when none) follow; otherwise neither is sent.
  std::string strategy_origin;
  std::optional<long long> pending_expiry_at;
  Json arguments() const;
};

// pure_ai_modify and pure_ai_modify_all.
struct TraderModifyArgs {
  long long ticket = 0;  // the position_ticket
  std::string symbol;
  double stop_loss = 0.0;
  double take_profit = 0.0;
  std::string strategy_origin;  // sent only when "hybrid"
  Json arguments() const;
};

// pure_ai_cancel and pure_ai_close: {"strategy_origin": "hybrid"} or nothing.
Json trader_origin_arguments(std::string_view strategy_origin);

// ---- Acknowledgements ----

// The object in ack.json, and the result of every ladder operation.
struct BridgeAck {
  std::string id;
  // True only when the service wrote JSON true: 1 or "true" is not success.
  bool success = false;
  std::string error;  // "session_mismatch" when the command addressed another session
  std::string retcode_description;
  std::string last_error;
  std::optional<long long> broker_order_ticket;
  std::optional<long long> broker_deal_ticket;
  std::optional<OwnedTraderView> pure_ai;  // trader commands: the view right after the command
  Json extra = Json::object();
  Json raw = Json::object();  // the object as received

  // The one success test for callers.
  bool succeeded() const { return success; }
  // What the user reads of a failure: error, else retcode_description, else
  // last_error, cut to 300 characters.
  std::string detail() const;
  bool session_mismatch() const;

  // Never throws: a value that is not an object gives an empty (failed) record.
  static BridgeAck from_json(const Json& value);
  Json to_json() const;
};

// The same test on a raw acknowledgement object (as wait_ack returns it).
bool bridge_ack_succeeded(const Json& ack);

inline constexpr const char* kSessionMismatch = "session_mismatch";

// The record of a ladder command refused before sending: the fresh status was
// offline or on another bridge session.
BridgeAck unsent_session_mismatch();

// The acknowledgement did not arrive in time. The command stays in command.json,
// so the service may still run it: the outcome is unknown, not refused. Callers
// re-read their own view before they resend or roll back.
class BridgeTimeoutError : public foundation::TimeoutError {
 public:
  explicit BridgeTimeoutError(std::string command_id);
  const std::string& command_id() const noexcept { return command_id_; }
  const char* type_name() const noexcept override { return "TimeoutError"; }

 private:
  std::string command_id_;
};

}  // namespace qv::venues
