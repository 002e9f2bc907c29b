/*
 * Holds the data side of the file mailbox shared with MT5: where the files lie, how they are
 * written, and how status, commands and acknowledgements turn into structs and back. A command
 * starts as an argument struct whose arguments() feeds BridgeCommand, is written out by to_json
 * and can be published with publish_mailbox_file, for which the folder must already exist. The
 * status is read strictly by AccountState::from_status, while the owned views keep their raw JSON
 * and read it leniently on demand. Commands and acknowledgements carry members they do not know
 * along, so a round trip does not lose them.
 */
#include "venues/bridge.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "foundation/atomic_file.h"
#include "foundation/platform.h"
#include "foundation/text.h"
#include "foundation/values.h"

namespace qv::venues {
namespace fs = std::filesystem;
using foundation::finite_or;
using foundation::whole_or;

namespace {

using foundation::field;

// A member that is null counts as absent, so convert leaves the default in place for it.
bool has(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && !it->is_null();
}

// The lenient readers start here: a missing or unreadable member gives 0, so callers cannot tell
// that apart from a real zero.
long long whole_key(const Json& object, const std::string& key) {
  return whole_or(field(object, key), 0);
}
double number_key(const Json& object, const std::string& key) {
  return finite_or(field(object, key), 0.0);
}
std::string text_key(const Json& object, const std::string& key) {
  return foundation::to_text(field(object, key));
}
// Yields an empty object for anything that is not one, so a view can be built on the result
// without a check and simply reads zeros.
Json object_key(const Json& object, const std::string& key) {
  const Json& value = field(object, key);
  return value.is_object() ? value : Json::object();
}

// The status conversion of one field, by the field's type.
void convert(const Json& status, const char* key, std::string& out) {
  // Text takes a value of any type, so unlike the numeric overloads this one does not reject a
  // wrong type itself.
  if (has(status, key)) out = foundation::to_text(status.at(key));
}
void convert(const Json& status, const char* key, long long& out) {
  // Absent and null keep the value already in out; a value that is present but unreadable raises,
  // so a damaged status is not mistaken for zero positions.
  if (!has(status, key)) return;
  auto value = foundation::read_whole(status.at(key));
  if (!value) throw foundation::ValueError(fmt::format("MT5状态字段{}不是整数", key));
  out = *value;
}
void convert(const Json& status, const char* key, double& out) {
  if (!has(status, key)) return;
  auto value = foundation::read_finite(status.at(key));
  if (!value) throw foundation::ValueError(fmt::format("MT5状态字段{}不是数值", key));
  out = *value;
}

// Every field after `online`, in order. Self is AccountState or const AccountState.
template <typename Self, typename F>
void for_each_status_field(Self& s, F&& f) {
  // from_status and to_json both walk this list, so a field added here is read and written alike.
  // The member's type picks the convert overload. online, pure_ai and martingale_ai are handled by
  // the callers.
  f("timestamp", s.timestamp);
  f("login", s.login);
  f("server", s.server);
  f("currency", s.currency);
  f("balance", s.balance);
  f("equity", s.equity);
  f("floating_profit", s.floating_profit);
  f("positions", s.positions);
  f("orders", s.orders);
  f("total_position_volume", s.total_position_volume);
  f("largest_position_volume", s.largest_position_volume);
  f("buy_positions", s.buy_positions);
  f("sell_positions", s.sell_positions);
  f("buy_volume", s.buy_volume);
  f("sell_volume", s.sell_volume);
  f("net_volume", s.net_volume);
  f("net_direction", s.net_direction);
  f("buy_weighted_open_price", s.buy_weighted_open_price);
  f("sell_weighted_open_price", s.sell_weighted_open_price);
  f("buy_floating_profit", s.buy_floating_profit);
  f("sell_floating_profit", s.sell_floating_profit);
  f("required_move_direction_to_minus_60", s.required_move_direction_to_minus_60);
  f("required_price_move_to_minus_60", s.required_price_move_to_minus_60);
  f("current_symbol_bid", s.current_symbol_bid);
  f("current_symbol_ask", s.current_symbol_ask);
  f("recovery_reference_price_to_minus_60", s.recovery_reference_price_to_minus_60);
  f("target_price_to_minus_60", s.target_price_to_minus_60);
  f("bridge_session", s.bridge_session);
}

std::string lower_side(std::string_view side) { return foundation::ascii_lower(side); }

// Endings that must exist for both sides before the hybrid figures count as reported, ten names in
// all.
constexpr const char* kHybridSideKeys[] = {"positions", "orders", "profit", "volume",
                                           "weighted_open_price"};

std::optional<long long> ticket_of(const Json& ack, const char* key) {
  // An unreadable ticket becomes nullopt instead of an exception, so the rest of the
  // acknowledgement can still be used.
  if (!has(ack, key)) return std::nullopt;
  return foundation::read_whole(ack.at(key));
}

bool hybrid(std::string_view origin) { return origin == "hybrid"; }

}  // namespace

// ---- Folder and files ----

fs::path default_mailbox_root() {
  // Common/Files is the folder that all MT5 terminals of a user share, so the mailbox does not
  // depend on one terminal's own data folder.
  return foundation::platform().app_data() / "MetaQuotes" / "Terminal" / "Common" / "Files" /
         std::string(kMailboxFolderName);
}

// The other paths are built from root, so root must remain declared before them: members are
// initialized in declaration order, not in the order written here.
MailboxPaths::MailboxPaths(fs::path root_folder)
    : root(std::move(root_folder)),
      status(root / "status.json"),
      command(root / "command.json"),
      ack(root / "ack.json"),
      market(root / "market.json"),
      market_symbol(root / "market_symbol.json") {}

void create_mailbox_folder(const fs::path& folder) {
  // Only the folders made here get 0700; an existing MT5 folder keeps its rights.
  std::vector<fs::path> missing;
  // Climbs from the wanted folder to the first existing one, collecting the deepest first. For
  // /a/b/c with only /a present the list is c, b, and the reverse walk below makes b before c.
  for (fs::path p = folder; !p.empty() && !fs::exists(p); p = p.parent_path()) {
    missing.push_back(p);
    // The root is its own parent, so without this stop the climb would never end.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may have made the folder since the check above.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      // Saved at once, since the calls that build the message may change errno.
      const int error = errno;
      throw foundation::OsError(
          fmt::format("无法创建MT5桥接目录 {}：{}", it->string(), std::strerror(error)), error);
    }
  }
  // Catches a plain file under the folder's name, which both the exists check and EEXIST let
  // through.
  if (!fs::is_directory(folder)) {
    throw foundation::OsError(fmt::format("MT5桥接目录不是文件夹：{}", folder.string()), ENOTDIR);
  }
}

std::string random_uuid_text() {
  unsigned char bytes[16];
  // RAND_bytes returns 1 only on success; otherwise the bytes come from random_device, so a name
  // can still be made.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  // Sets the version 4 and variant bits of a random UUID. Bytes of 0xff become 0x4f here and 0xbf
  // in the next line; the other bits stay random.
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  std::string text;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping of hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += fmt::format("{:02x}", bytes[i]);
  }
  return text;
}

// Process, thread and 32 random hex digits keep two writers from sharing a temporary file. The
// name looks like ".command.json.1200.1203.<hex>.tmp".
std::string mailbox_temp_name(std::string_view file_name) {
  std::string hex = foundation::replace_all(random_uuid_text(), "-", "");
  return fmt::format(".{}.{}.{}.{}.tmp", file_name, ::getpid(), static_cast<long long>(::gettid()),
                     hex);
}

void publish_mailbox_file(const fs::path& target, const Json& value) {
  foundation::AtomicWriteOptions options;
  options.temp_name = mailbox_temp_name(target.filename().string());
  // Missing parents are an error here, because create_mailbox_folder is what makes the folders
  // with their intended rights.
  options.create_parents = false;
  // Prices and volumes reach the service as plain decimals, never "1e-05".
  foundation::write_json_atomic(target, value, foundation::fixed_point(foundation::kCompactJson), options);
}

std::optional<double> file_age_seconds(const fs::path& path, double now_epoch) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  const double mtime =
      static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) * 1e-9;
  // A file stamped slightly in the future, by clock differences or rounding, counts as brand new:
  // now 100.0 and mtime 100.4 give 0. now_epoch must be Unix time in seconds to match mtime.
  return std::max(0.0, now_epoch - mtime);
}

// ---- OwnedTraderView ----

long long OwnedTraderView::positions() const { return whole_key(raw, "positions"); }
// The getters of this view look into raw on every call and store nothing, so they follow a change
// of raw. A missing number reads as 0.
long long OwnedTraderView::orders() const { return whole_key(raw, "orders"); }
std::string OwnedTraderView::side() const { return text_key(raw, "side"); }
double OwnedTraderView::entry_price() const { return number_key(raw, "entry_price"); }
double OwnedTraderView::current_price() const { return number_key(raw, "current_price"); }
double OwnedTraderView::stop_loss() const { return number_key(raw, "stop_loss"); }
double OwnedTraderView::take_profit() const { return number_key(raw, "take_profit"); }
double OwnedTraderView::floating_profit() const { return number_key(raw, "floating_profit"); }
double OwnedTraderView::volume() const { return number_key(raw, "volume"); }
long long OwnedTraderView::position_ticket() const { return whole_key(raw, "position_ticket"); }
long long OwnedTraderView::position_identifier() const {
  return whole_key(raw, "position_identifier");
}
long long OwnedTraderView::order_ticket() const { return whole_key(raw, "order_ticket"); }
std::string OwnedTraderView::order_type() const { return text_key(raw, "order_type"); }
double OwnedTraderView::order_price() const { return number_key(raw, "order_price"); }
double OwnedTraderView::position_time() const { return number_key(raw, "position_time"); }
double OwnedTraderView::order_time() const { return number_key(raw, "order_time"); }
double OwnedTraderView::broker_time() const { return number_key(raw, "broker_time"); }
double OwnedTraderView::utc_time() const { return number_key(raw, "utc_time"); }
Json OwnedTraderView::last_closed() const { return object_key(raw, "last_closed"); }
// The nested block has the same layout and is read through the same type. If it is absent, the
// view is empty and its numbers are 0.
OwnedTraderView OwnedTraderView::hybrid() const {
  return OwnedTraderView{object_key(raw, "hybrid")};
}

// ---- OwnedMartingaleView ----

MartingaleSideView OwnedMartingaleView::side(std::string_view side) const {
  // The side becomes the key prefix: "LONG" gives "long_", hence long_positions. A side the status
  // does not have yields zeros, not an error.
  const std::string p = lower_side(side) + "_";
  MartingaleSideView view;
  view.positions = whole_key(raw, p + "positions");
  view.orders = whole_key(raw, p + "orders");
  view.profit = number_key(raw, p + "profit");
  view.volume = number_key(raw, p + "volume");
  view.weighted_open_price = number_key(raw, p + "weighted_open_price");
  view.oldest_position_time = number_key(raw, p + "oldest_position_time");
  view.missing_tp = whole_key(raw, p + "missing_tp");
  view.orders_missing_tp = whole_key(raw, p + "orders_missing_tp");
  return view;
}

// Tells figures that are not reported from figures that are zero. The keys only have to be
// present, so a null value passes, but a single missing key makes both sides unavailable.
bool OwnedMartingaleView::hybrid_available() const {
  if (!raw.is_object()) return false;
  for (const char* side : {"long", "short"}) {
    for (const char* key : kHybridSideKeys) {
      if (!raw.contains(fmt::format("hybrid_{}_{}", side, key))) return false;
    }
  }
  return true;
}

std::optional<MartingaleSideView> OwnedMartingaleView::hybrid_side(std::string_view side) const {
  if (!hybrid_available()) return std::nullopt;
  // The parameter hides the method of the same name, so the method is called on a temporary view.
  // For "long" the keys begin with "hybrid_long_".
  MartingaleSideView view = OwnedMartingaleView{raw}.side("hybrid_" + lower_side(side));
  // hybrid_available does not require the two counts of missing take-profits, so they are fixed at
  // 0 rather than taken from raw.
  view.missing_tp = 0;
  view.orders_missing_tp = 0;
  return view;
}

double OwnedMartingaleView::bid() const { return number_key(raw, "bid"); }
double OwnedMartingaleView::ask() const { return number_key(raw, "ask"); }
Json OwnedMartingaleView::hybrid_last_closed() const {
  return object_key(raw, "hybrid_last_closed");
}

std::optional<double> OwnedMartingaleView::hybrid_realized_pnl_today() const {
  // Without the flag the history is unknown, and nullopt keeps that apart from a day whose result
  // really is 0.
  if (!foundation::is_json_true(field(raw, "hybrid_realized_history_available"))) {
    return std::nullopt;
  }
  return number_key(raw, "hybrid_realized_pnl_today");
}

// ---- AccountState ----

AccountState AccountState::from_status(const Json& status) {
  if (!status.is_object()) throw foundation::ValueError("MT5状态文件不是JSON对象");
  AccountState state;
  // online is not among these fields: the file cannot state it, so it keeps its default until
  // someone sets it.
  for_each_status_field(state, [&](const char* key, auto& out) { convert(status, key, out); });
  state.pure_ai.raw = object_key(status, "pure_ai");
  state.martingale_ai.raw = object_key(status, "martingale_ai");
  return state;
}

Json AccountState::to_json() const {
  Json out = Json::object();
  out["online"] = online;
  for_each_status_field(*this, [&](const char* key, const auto& value) { out[key] = value; });
  out["pure_ai"] = pure_ai.raw;
  out["martingale_ai"] = martingale_ai.raw;
  return out;
}

Json AccountState::to_status_json() const {
  Json out = to_json();
  // Leaves exactly the members that from_status reads, so the result can serve as a status file.
  out.erase("online");
  return out;
}

// ---- Commands ----

Json BridgeCommand::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["command"] = command;
  out["created_at"] = created_at;
  // A close-all states dry_run in every case, false when the arguments do not say. It is placed
  // before the session, and the arguments are merged afterwards.
  if (command == bridge_command::kCloseAll) {
    out["dry_run"] = arguments.is_object() && arguments.contains("dry_run")
                         ? arguments.at("dry_run")
                         : Json(false);
  }
  out["bridge_session"] = bridge_session;
  out["expires_at"] = expires_at;
  // Merged last and only where a name is missing, so the arguments cannot replace the id, session
  // or times written above.
  foundation::add_missing_members(out, arguments);
  return out;
}

BridgeCommand BridgeCommand::from_json(const Json& value) {
  if (!value.is_object()) throw foundation::ValueError("MT5桥接命令不是JSON对象");
  const Json& id = field(value, "id");
  const Json& command = field(value, "command");
  // The id must be non-empty text because it identifies the command. The times are read leniently,
  // and a missing one becomes 0.
  if (!id.is_string() || !command.is_string() || id.get<std::string>().empty()) {
    throw foundation::ValueError("MT5桥接命令缺少id或command");
  }
  BridgeCommand out;
  out.id = id.get<std::string>();
  out.command = command.get<std::string>();
  out.created_at = whole_key(value, "created_at");
  out.bridge_session = text_key(value, "bridge_session");
  out.expires_at = whole_key(value, "expires_at");
  // These names must match the members read above, or a value would show up a second time among
  // the arguments. dry_run stays in them, where to_json looks for it.
  out.arguments = foundation::members_except(
      value, {"id", "command", "created_at", "bridge_session", "expires_at"});
  return out;
}

// The origin is part of every martingale command, whereas the trader commands below send it only
// for hybrid.
Json MartingalePlaceArgs::arguments() const {
  return Json{{"dry_run", dry_run},
              {"symbol", symbol},
              {"side", side},
              {"entry_type", entry_type},
              {"volume", volume},
              {"price", price},
              {"stop_loss", stop_loss},
              {"take_profit", take_profit},
              {"strategy_origin", strategy_origin},
              {"plan_id", plan_id}};
}

Json MartingaleSideArgs::arguments() const {
  return Json{{"dry_run", dry_run},
              {"side", side},
              {"symbol", symbol},
              {"strategy_origin", strategy_origin}};
}

namespace {
// The two sync commands differ only in the name the price goes under.
Json sync_arguments(const MartingaleSyncArgs& args, const char* price_key) {
  // The price key is chosen at run time: 2350.5 with "stop_loss" is sent as "stop_loss": 2350.5.
  // Every entry is a pair beginning with text, which is what makes the list a JSON object rather
  // than an array.
  return Json{{"dry_run", args.dry_run},
              {"symbol", args.symbol},
              {"side", args.side},
              {price_key, args.price},
              {"strategy_origin", args.strategy_origin}};
}
}  // namespace

Json MartingaleSyncArgs::take_profit_arguments() const {
  return sync_arguments(*this, "take_profit");
}

Json MartingaleSyncArgs::stop_loss_arguments() const {
  return sync_arguments(*this, "stop_loss");
}

Json TraderPlaceArgs::arguments() const {
  Json out = Json{{"symbol", symbol},
                  {"side", side},
                  {"entry_type", entry_type},
                  {"volume", volume},
                  {"price", price},
                  {"stop_loss", stop_loss},
                  {"take_profit", take_profit},
                  {"allow_existing", allow_existing},
                  {"maximum_entries", maximum_entries}};
  // Any origin other than hybrid is left out altogether, not sent as empty text, and the expiry
  // goes with it.
  if (hybrid(strategy_origin)) {
    out["strategy_origin"] = strategy_origin;
    // A hybrid order without an expiry sends an explicit null, so the key is present in each
    // hybrid command.
    out["pending_expiry_at"] = pending_expiry_at ? Json(*pending_expiry_at) : Json(nullptr);
  }
  return out;
}

Json TraderModifyArgs::arguments() const {
  Json out = Json{{"ticket", ticket},
                  {"symbol", symbol},
                  {"stop_loss", stop_loss},
                  {"take_profit", take_profit}};
  // The same rule as for placing: only hybrid names its origin.
  if (hybrid(strategy_origin)) out["strategy_origin"] = strategy_origin;
  return out;
}

// For commands with no arguments but the origin; the result is an empty object unless the origin
// is hybrid.
Json trader_origin_arguments(std::string_view strategy_origin) {
  Json out = Json::object();
  if (hybrid(strategy_origin)) out["strategy_origin"] = "hybrid";
  return out;
}

// ---- Acknowledgements ----

std::string BridgeAck::detail() const {
  // The first text that is not empty wins: the error, then the return code's description, then the
  // last error. The cut counts code points, so a Chinese character is not split.
  const std::string& text =
      !error.empty() ? error : (!retcode_description.empty() ? retcode_description : last_error);
  return foundation::cp_cut(text, 300);
}

// Only the received text is lower-cased, so kSessionMismatch has to be lower case itself to match.
bool BridgeAck::session_mismatch() const { return foundation::to_lower(error) == kSessionMismatch; }

BridgeAck BridgeAck::from_json(const Json& value) {
  BridgeAck ack;
  // An answer that is not an object gives a default acknowledgement with an empty id rather than
  // an exception.
  if (!value.is_object()) return ack;
  ack.raw = value;
  ack.id = text_key(value, "id");
  ack.success = bridge_ack_succeeded(value);
  ack.error = text_key(value, "error");
  ack.retcode_description = text_key(value, "retcode_description");
  ack.last_error = text_key(value, "last_error");
  ack.broker_order_ticket = ticket_of(value, "broker_order_ticket");
  ack.broker_deal_ticket = ticket_of(value, "broker_deal_ticket");
  if (field(value, "pure_ai").is_object()) ack.pure_ai = OwnedTraderView{value.at("pure_ai")};
  // The known names are excluded even if their value could not be used: an unreadable ticket or a
  // pure_ai that is not an object then remains in raw alone.
  ack.extra = foundation::members_except(
      value, {"id", "success", "error", "retcode_description", "last_error",
              "broker_order_ticket", "broker_deal_ticket", "pure_ai"});
  return ack;
}

Json BridgeAck::to_json() const {
  Json out = Json::object();
  // success, error and retcode_description are written in every case, the others only when they
  // hold something. raw is not consulted, so changes to the fields take effect.
  if (!id.empty()) out["id"] = id;
  out["success"] = success;
  out["error"] = error;
  out["retcode_description"] = retcode_description;
  if (!last_error.empty()) out["last_error"] = last_error;
  if (broker_order_ticket) out["broker_order_ticket"] = *broker_order_ticket;
  if (broker_deal_ticket) out["broker_deal_ticket"] = *broker_deal_ticket;
  if (pure_ai) out["pure_ai"] = pure_ai->raw;
  foundation::add_missing_members(out, extra);
  return out;
}

bool bridge_ack_succeeded(const Json& ack) {
  return ack.is_object() && foundation::is_json_true(field(ack, "success"));
}

BridgeAck unsent_session_mismatch() {
  BridgeAck ack;
  ack.success = false;
  ack.error = kSessionMismatch;
  ack.retcode_description = "桥接会话已变化，命令未发送";
  // Taken last, so that raw shows the fields just set. The id is empty because no command was
  // sent, and to_json leaves it out.
  ack.raw = ack.to_json();
  return ack;
}

// The base class is initialized first, so the message still reads the id before it is moved into
// the member.
BridgeTimeoutError::BridgeTimeoutError(std::string command_id)
    : foundation::TimeoutError("MT5桥接命令超时：" + command_id),
      command_id_(std::move(command_id)) {}

}  // namespace qv::venues
