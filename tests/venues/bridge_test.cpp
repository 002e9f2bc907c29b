/*
 * Checks the mailbox through which commands, acknowledgements and account status travel as JSON
 * files to and from an MT5 terminal. The first tests cover the files themselves: where the folder
 * lies, who may open it, and how a file is replaced so that a reader sees the old or the new text
 * but no mixture. The later ones cover the records: AccountState read from a status, BridgeCommand
 * built from argument structs, and BridgeAck read from an answer. Key order and exact number text
 * are compared on purpose, so a change to either fails here even if the JSON still means the same.
 */
#include "venues/bridge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "foundation/errors.h"
#include "foundation/json.h"
#include "foundation/text.h"
#include "support/temp_dir.h"
#include "support/json_keys.h"

namespace qv::venues {
namespace {

namespace fs = std::filesystem;
using foundation::parse_json;
using foundation::to_json_text;

using qv::testing::keys_of;

// Gives the one-line text, which also shows the key order that a comparison of two Json objects
// may not make visible.
std::string compact(const Json& value) { return to_json_text(value, foundation::kCompactJson); }

// ---- folder and publish ----

TEST(BridgeMailbox, RootFollowsAppDataAndFoldersAreUserOnly) {
  testing::TempDir dir;
  ::setenv("APPDATA", (dir.path() / "Roaming").c_str(), 1);
  // APPDATA has to be set before this call, which builds the path from it.
  const fs::path root = default_mailbox_root();
  EXPECT_EQ(root, dir.path() / "Roaming/MetaQuotes/Terminal/Common/Files/PelloravineBridge");

  // The parent is made beforehand with 0755 set explicitly, whatever the umask is. Otherwise a
  // strict umask could give it 0700 and the check below could not tell an untouched folder from a
  // restricted one.
  fs::create_directories(dir.path() / "Roaming");
  ::chmod((dir.path() / "Roaming").c_str(), 0755);
  create_mailbox_folder(root);
  ASSERT_TRUE(fs::is_directory(root));
  // The mask keeps the nine read, write and execute bits, so a sticky or set-id bit does not
  // disturb the comparison.
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(root), fs::perms::owner_all);
  EXPECT_EQ(mode(dir.path() / "Roaming/MetaQuotes"), fs::perms::owner_all);
  // A folder that existed keeps its rights.
  EXPECT_NE(mode(dir.path() / "Roaming"), fs::perms::owner_all);
  create_mailbox_folder(root);  // again: nothing to do

  // A plain file where the folder should be is an error, while an existing folder is accepted.
  testing::write_text(dir / "plain", "x");
  EXPECT_THROW(create_mailbox_folder(dir / "plain"), foundation::OsError);
}

// True when `text` is made of `count` characters of `allowed`.
bool all_of(std::string_view text, std::size_t count, std::string_view allowed) {
  return text.size() == count && text.find_first_not_of(allowed) == std::string_view::npos;
}

TEST(BridgeMailbox, TemporaryNameIsUniquePerCall) {
  const std::string name = mailbox_temp_name("command.json");
  // The name starts with a dot, so splitting gives an empty first part and seven parts in all.
  std::vector<std::string> parts = foundation::split(name, ".");
  // "", "command", "json", pid, tid, hex, "tmp"
  ASSERT_EQ(parts.size(), 7u) << name;
  EXPECT_EQ(parts[0] + "." + parts[1] + "." + parts[2], ".command.json");
  EXPECT_EQ(parts[3], std::to_string(::getpid()));
  // A thread id has no fixed length, so its own size is passed and just the characters are tested.
  EXPECT_TRUE(all_of(parts[4], parts[4].size(), "0123456789")) << name;
  EXPECT_TRUE(all_of(parts[5], 32, "0123456789abcdef")) << name;
  EXPECT_EQ(parts[6], "tmp");
  // The process and thread ids are equal for both calls here, so the random hex part is what keeps
  // the two names apart.
  EXPECT_NE(name, mailbox_temp_name("command.json"));

  const std::string uuid = random_uuid_text();
  std::vector<std::string> groups = foundation::split(uuid, "-");
  ASSERT_EQ(groups.size(), 5u) << uuid;
  const std::size_t sizes[] = {8, 4, 4, 4, 12};
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(all_of(groups[i], sizes[i], "0123456789abcdef")) << uuid;
  // This is the layout of a version 4 UUID: the third group starts with the version digit, and the
  // fourth starts with 8, 9, a or b because its top two bits are fixed to 10.
  EXPECT_EQ(groups[2][0], '4');
  EXPECT_NE(std::string_view("89ab").find(groups[3][0]), std::string_view::npos);
}

TEST(BridgeMailbox, PricesAndVolumesArePlainDecimals) {
  testing::TempDir dir;
  const fs::path target = dir / "command.json";
  MartingalePlaceArgs level{.symbol = "SHIBUSD", .side = "LONG", .volume = 0.00001, .price = 0.00002345};
  // These values are chosen because common shortest-form printing turns them into exponents, such
  // as 1e-05 for 0.00001 and 2e+16 for the large one.
  publish_mailbox_file(target, Json{{"arguments", level.arguments()}, {"big", 2e16}});
  const std::string text = testing::read_text(target);
  // The comma is part of the search, so the number must end there: 0.000010000001 would not match.
  EXPECT_NE(text.find("\"volume\":0.00001,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"price\":0.00002345,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"big\":20000000000000000.0"), std::string::npos) << text;
  EXPECT_EQ(text.find("e-"), std::string::npos) << text;
  EXPECT_EQ(text.find("e+"), std::string::npos) << text;
  const Json back = foundation::read_json_file(target);
  // Equality is exact, without a tolerance: the plain text must carry enough digits to give back
  // the same double.
  EXPECT_EQ(back["arguments"]["volume"].get<double>(), 0.00001);
  EXPECT_EQ(back["arguments"]["price"].get<double>(), 0.00002345);
}

TEST(BridgeMailbox, ConcurrentPublishersNeverLeaveAHalfWrittenFile) {
  testing::TempDir dir;
  const fs::path target = dir / "command.json";
  // The file must exist before the reader starts, or a missing file would be counted as a torn
  // one.
  publish_mailbox_file(target, Json{{"id", "start"}});
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      try {
        // A file that is missing, cut short or not valid JSON throws and is counted below. A file
        // that parses but lacks the id is counted here.
        Json value = foundation::read_json_file(target);
        if (!value.contains("id")) ++torn;
      } catch (const std::exception&) {
        ++torn;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 6; ++w) {
    // The writer number is copied because the loop changes w while the threads run. The target is
    // shared by reference and outlives them, since they are joined in this test.
    writers.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i) {
        // Each writer has its own range of ids: writer 2 uses 200 to 239. The long payload makes a
        // half-written file easier to catch.
        publish_mailbox_file(target, Json{{"id", std::to_string(w * 100 + i)},
                                          {"payload", std::string(2000, 'x')},
                                          {"text", "中文"}});
      }
    });
  }
  // The writers are joined before the flag is set, so the reader keeps checking until the last
  // publish. The reader is joined before the count is read.
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  int files = 0;
  // After 241 publishes one file is left, so every temporary file was renamed or removed.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    ++files;
    EXPECT_EQ(entry.path().filename(), "command.json");
  }
  EXPECT_EQ(files, 1);
  // Compact, UTF-8 kept, no byte-order mark.
  const std::string text = testing::read_text(target);
  // The first seven characters are compared. A byte-order mark at the front or a space after the
  // colon would shift them.
  EXPECT_EQ(text.substr(0, 7), R"({"id":")");
  EXPECT_NE(text.find("中文"), std::string::npos);
}

TEST(BridgeMailbox, PublishFailureReachesTheCaller) {
  testing::TempDir dir;
  testing::write_text(dir / "not_a_folder", "x");
  // The parent is a plain file here and absent in the next case. Publishing does not create
  // folders, so create_mailbox_folder has to run first.
  EXPECT_THROW(publish_mailbox_file(dir / "not_a_folder" / "command.json", Json::object()),
               foundation::OsError);
  EXPECT_THROW(publish_mailbox_file(dir / "missing" / "command.json", Json::object()),
               foundation::OsError);
}

TEST(BridgeMailbox, FileAgeFromModificationTime) {
  testing::TempDir dir;
  testing::write_text(dir / "status.json", "{}");
  const fs::path path = dir / "status.json";
  // The first entry is the access time and the second the modification time. They differ by half a
  // second on purpose: 1773115509.0 - 1773115500.5 is 8.5, while the access time would give 9.
  timespec times[2] = {{1773115500, 0}, {1773115500, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_DOUBLE_EQ(*file_age_seconds(path, 1773115509.0), 8.5);
  EXPECT_DOUBLE_EQ(*file_age_seconds(path, 1773115400.0), 0.0);  // never below 0
  // An absent file has no age. Zero would look like a file written just now.
  EXPECT_EQ(file_age_seconds(dir / "absent.json", 1773115509.0), std::nullopt);
}

// ---- AccountState ----

TEST(AccountStateRecord, ConvertsEachKeyByItsType) {
  AccountState state = AccountState::from_status(parse_json(R"({
    "timestamp": 1773115509.7, "login": 51234567, "server": "Demo", "currency": "USD",
    "balance": "10000.5", "equity": 9990, "positions": 3.0, "orders": "2",
    "net_direction": "LONG", "bridge_session": "s-1", "online": true, "unknown": [1],
    "pure_ai": [1, 2], "martingale_ai": {"long_positions": 2}, "login_note": null,
    "current_symbol_bid": null
  })"));
  EXPECT_FALSE(state.online);  // never read from the file
  // The fraction is cut off, not rounded: 1773115509.7 becomes 1773115509.
  EXPECT_EQ(state.timestamp, 1773115509);
  EXPECT_EQ(state.login, "51234567");
  EXPECT_DOUBLE_EQ(state.balance, 10000.5);
  EXPECT_DOUBLE_EQ(state.equity, 9990.0);
  EXPECT_EQ(state.positions, 3);
  // Numbers may arrive as text: the text 2 is read as the integer 2, and the text 10000.5 above as
  // a double.
  EXPECT_EQ(state.orders, 2);
  EXPECT_EQ(state.net_direction, "LONG");
  // This key is not in the status, so the field keeps its default. The bid below is present but
  // null and reads as zero.
  EXPECT_EQ(state.required_move_direction_to_minus_60, "UNAVAILABLE");
  EXPECT_EQ(state.current_symbol_bid, 0.0);
  // A list where an object belongs is replaced by an empty object, so the view reads as having
  // nothing.
  EXPECT_EQ(state.pure_ai.raw, Json::object());
  EXPECT_EQ(state.martingale_ai.side("LONG").positions, 2);

  // One field that cannot be converted refuses the whole status, so no half-filled state comes
  // back. The text 5.9 is not cut to 5 for a count, and true does not pass as 1.
  const struct {
    const char* text;
  } refused[] = {{R"({"balance": "abc"})"},
                 {R"({"positions": "5.9"})"},
                 {R"({"orders": true})"},
                 {R"({"equity": NaN})"},
                 {R"([])"}};
  for (const auto& c : refused) {
    EXPECT_THROW(AccountState::from_status(parse_json(c.text)), foundation::ValueError) << c.text;
  }
  // Nested views are more lenient than the plain fields: a number here gives an empty view, not an
  // error.
  AccountState number_view = AccountState::from_status(parse_json(R"({"martingale_ai": 5})"));
  EXPECT_EQ(number_view.martingale_ai.raw, Json::object());
}

TEST(AccountStateRecord, WritesFieldsInOrder) {
  AccountState state;
  Json out = state.to_json();
  std::vector<std::string> keys = keys_of(out);
  // Adding, removing or moving a field changes this count or the positions below.
  ASSERT_EQ(keys.size(), 31u);
  EXPECT_EQ(keys.front(), "online");
  EXPECT_EQ(keys[1], "timestamp");
  EXPECT_EQ(keys[17], "net_direction");
  EXPECT_EQ(keys[28], "bridge_session");
  EXPECT_EQ(keys[29], "pure_ai");
  EXPECT_EQ(keys[30], "martingale_ai");
  EXPECT_EQ(out.at("net_direction"), "HEDGED");
  Json status = state.to_status_json();
  EXPECT_FALSE(status.contains("online"));
  // The online flag is left out of the status, yet the records are equal after the round trip
  // because both hold the default false.
  EXPECT_EQ(AccountState::from_status(status).to_json(), out);
}

TEST(AccountStateRecord, OwnedViewsReadMissingKeysAsZero) {
  OwnedTraderView trader{parse_json(
      R"({"positions": 1, "side": "LONG", "position_ticket": "123", "entry_price": "x",
          "last_closed": {"realized_pnl": 5.5}})")};
  // The ticket arrives as text and is still read as a number, while a price that is not a number
  // reads as 0.
  EXPECT_EQ(trader.positions(), 1);
  EXPECT_EQ(trader.orders(), 0);
  EXPECT_EQ(trader.position_ticket(), 123);
  EXPECT_EQ(trader.entry_price(), 0.0);
  EXPECT_EQ(trader.last_closed().at("realized_pnl"), 5.5);
  EXPECT_EQ(trader.hybrid().positions(), 0);  // no hybrid object: nothing hybrid
  EXPECT_EQ(trader.hybrid().orders(), 0);

  Json full = Json::object();
  // Two sides with five keys each make the ten keys that the hybrid view needs before it counts as
  // available.
  for (const char* side : {"long", "short"}) {
    for (const char* key : {"positions", "orders", "profit", "volume", "weighted_open_price"}) {
      full[std::string("hybrid_") + side + "_" + key] = 1;
    }
  }
  full["hybrid_long_volume"] = 0.3;
  EXPECT_TRUE(OwnedMartingaleView{full}.hybrid_available());
  EXPECT_EQ(OwnedMartingaleView{full}.hybrid_side("LONG")->volume, 0.3);
  // The side is accepted in lower case too. The oldest position time is not one of the ten keys,
  // so it may be missing and then reads as 0.
  EXPECT_EQ(OwnedMartingaleView{full}.hybrid_side("long")->oldest_position_time, 0.0);
  // With one of the ten keys gone, the side has no value at all, so a caller can tell a missing
  // report from an empty position.
  Json lacking = full;
  lacking.erase("hybrid_long_volume");
  EXPECT_FALSE(OwnedMartingaleView{lacking}.hybrid_available());
  EXPECT_EQ(OwnedMartingaleView{lacking}.hybrid_side("LONG"), std::nullopt);

  // Hybrid realized profit only when the service says it can report it.
  const struct {
    const char* text;
    std::optional<double> expected;
  } realized[] = {
      {R"({"hybrid_realized_pnl_today": 12.5})", std::nullopt},
      {R"({"hybrid_realized_history_available": "true", "hybrid_realized_pnl_today": 12.5})",
       std::nullopt},
      {R"({"hybrid_realized_history_available": true, "hybrid_realized_pnl_today": 12.5})", 12.5},
      {R"({"hybrid_realized_history_available": true})", 0.0},
  };
  // The flag must be the JSON value true. With the flag set and no amount the answer is 0, which
  // means a known result of zero, while nullopt means that it is not known.
  for (const auto& c : realized) {
    EXPECT_EQ(OwnedMartingaleView{parse_json(c.text)}.hybrid_realized_pnl_today(), c.expected)
        << c.text;
  }
}

// ---- Commands ----

TEST(BridgeCommandRecord, KeyOrderOfCommandsAndCloseAll) {
  BridgeCommand command{"id-1", bridge_command::kMartingaleCancel,
                        100,    "s-1",
                        130,    MartingaleSideArgs{"LONG", "", "hybrid", true}.arguments()};
  // The arguments are not nested: they follow the header keys in the same object.
  EXPECT_EQ(compact(command.to_json()),
            R"({"id":"id-1","command":"martingale_ai_cancel","created_at":100,)"
            R"("bridge_session":"s-1","expires_at":130,"dry_run":true,"side":"LONG",)"
            R"("symbol":"","strategy_origin":"hybrid"})");
  // Closing everything has its own key order: dry_run stands before bridge_session, while the
  // command above writes it after expires_at.
  BridgeCommand close_all{"id-2", bridge_command::kCloseAll, 100, "s-1",
                          145,    Json{{"dry_run", false}}};
  EXPECT_EQ(keys_of(close_all.to_json()),
            (std::vector<std::string>{"id", "command", "created_at", "dry_run", "bridge_session",
                                      "expires_at"}));

  // Reading has to separate the header keys from the arguments again, since both lie side by side
  // in the flat object.
  BridgeCommand back = BridgeCommand::from_json(command.to_json());
  EXPECT_EQ(back.to_json(), command.to_json());
  EXPECT_THROW(BridgeCommand::from_json(parse_json(R"({"command": "x"})")), foundation::ValueError);
}

TEST(BridgeCommandRecord, ArgumentShapes) {
  // The values are given by position, and the four numbers in a row are volume, price, stop loss
  // and take profit. Swapping two of them would still compile. The dry_run flag is the last member
  // here but the first key written.
  MartingalePlaceArgs place{"XAUUSD", "SHORT", "LIMIT",      0.02, 2660.5,
                            0.0,      2655.0,  "martingale", "",   false};
  EXPECT_EQ(keys_of(place.arguments()),
            (std::vector<std::string>{"dry_run", "symbol", "side", "entry_type", "volume", "price",
                                      "stop_loss", "take_profit", "strategy_origin", "plan_id"}));
  MartingaleSyncArgs sync{"XAUUSD", "LONG", 2640.0, "", false};
  EXPECT_EQ(
      keys_of(sync.take_profit_arguments()),
      (std::vector<std::string>{"dry_run", "symbol", "side", "take_profit", "strategy_origin"}));
  // The record holds one price, and the method chosen decides whether it goes out as the stop loss
  // or the take profit.
  EXPECT_EQ(sync.stop_loss_arguments().at("stop_loss"), 2640.0);

  TraderPlaceArgs trader{.symbol = "XAUUSD",
                         .side = "LONG",
                         .entry_type = "LIMIT",
                         .volume = 0.01,
                         .price = 2648.0,
                         .stop_loss = 2640.0,
                         .take_profit = 2660.0};
  EXPECT_EQ(
      keys_of(trader.arguments()),
      (std::vector<std::string>{"symbol", "side", "entry_type", "volume", "price", "stop_loss",
                                "take_profit", "allow_existing", "maximum_entries"}));
  // Setting the origin to hybrid adds two keys that the list above lacks. The expiry is among them
  // even when unset, and is then written as null.
  trader.strategy_origin = "hybrid";
  EXPECT_EQ(compact(trader.arguments()).substr(compact(trader.arguments()).find("\"max")),
            R"("maximum_entries":1,"strategy_origin":"hybrid","pending_expiry_at":null})");
  trader.pending_expiry_at = 1773116000;
  EXPECT_EQ(trader.arguments().at("pending_expiry_at"), 1773116000);

  TraderModifyArgs modify{77, "XAUUSD", 2641.0, 2662.0, ""};
  EXPECT_EQ(keys_of(modify.arguments()),
            (std::vector<std::string>{"ticket", "symbol", "stop_loss", "take_profit"}));
  modify.strategy_origin = "hybrid";
  EXPECT_EQ(modify.arguments().at("strategy_origin"), "hybrid");
  EXPECT_EQ(trader_origin_arguments(""), Json::object());
  // Among the values tried, just hybrid adds a key. An empty origin and martingale give an empty
  // object.
  EXPECT_EQ(trader_origin_arguments("martingale"), Json::object());
  EXPECT_EQ(compact(trader_origin_arguments("hybrid")), R"({"strategy_origin":"hybrid"})");
}

// ---- Acknowledgements ----

TEST(BridgeAckRecord, SuccessOnlyForJsonTrue) {
  const struct {
    const char* text;
    bool success;
  } cases[] = {
      {R"({"id": "a", "success": true})", true},
      {R"({"id": "a", "success": 1})", false},
      {R"({"id": "a", "success": "true"})", false},
      {R"({"id": "a", "success": "1"})", false},
      {R"({"id": "a"})", false},
      {R"([true])", false},
  };
  // The member and the free function must agree on each answer, including the list that is no
  // object at all.
  for (const auto& c : cases) {
    EXPECT_EQ(BridgeAck::from_json(parse_json(c.text)).succeeded(), c.success) << c.text;
    EXPECT_EQ(bridge_ack_succeeded(parse_json(c.text)), c.success) << c.text;
  }
  BridgeAck ack = BridgeAck::from_json(parse_json(
      R"({"id": "a", "success": "true", "broker_order_ticket": 9001, "pure_ai": {"positions": 1},
          "comment": "kept"})"));
  EXPECT_EQ(ack.broker_order_ticket, 9001);
  // A ticket that was not sent stays empty instead of turning into 0.
  EXPECT_EQ(ack.broker_deal_ticket, std::nullopt);
  ASSERT_TRUE(ack.pure_ai);
  EXPECT_EQ(ack.pure_ai->positions(), 1);
  EXPECT_EQ(ack.extra.at("comment"), "kept");
  // The raw answer keeps the text "true" as it came, while the record writes the strict result,
  // false.
  EXPECT_EQ(ack.raw.at("success"), "true");
  EXPECT_EQ(ack.to_json().at("success"), false);
}

// A mailbox file with any number of keys is read in time proportional to its
// size: 200,000 keys in ack.json took half a minute to become a record.
TEST(BridgeAckRecord, ManyKeysAreReadInOnePass) {
  qv::testing::TempDir dir;
  const MailboxPaths paths(dir.path());
  Json ack = Json{{"id", "c-1"}, {"success", true}};
  // The text is put together by hand, so preparing it does not depend on how fast Json takes new
  // keys.
  std::string text = R"({"id":"c-1","success":true)";
  for (int i = 0; i < 200000; ++i) text += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  text += "}";
  qv::testing::write_text(paths.ack, text);

  // The clock starts after the file is written, so the time covers reading and converting.
  const auto started = std::chrono::steady_clock::now();
  const BridgeAck record = BridgeAck::from_json(foundation::read_json_file(paths.ack));
  const Json back = record.to_json();
  // The same keys then go through a command in both directions, because its flat form has to merge
  // and split them too.
  const BridgeCommand command{"c-2", "x", 1, "s-1", 5, record.extra};
  const Json written = command.to_json();
  const BridgeCommand reread = BridgeCommand::from_json(written);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  EXPECT_EQ(record.id, "c-1");
  EXPECT_TRUE(record.succeeded());
  ASSERT_EQ(record.extra.size(), 200000u);
  EXPECT_EQ(record.extra.begin().key(), "k0");
  EXPECT_EQ(record.extra.at("k199999"), 199999);
  EXPECT_EQ(back.size(), 2u + 2u + 200000u);  // id, success, error, retcode_description, the rest
  // The five are the header keys: id, command, created_at, bridge_session and expires_at.
  EXPECT_EQ(written.size(), 5u + 200000u);
  EXPECT_EQ(reread.arguments, record.extra);
  // The limit is loose enough for a slow machine. Searching all earlier keys for each new one
  // would take about 20 billion comparisons.
  EXPECT_LT(seconds, 10.0);
}

TEST(BridgeAckRecord, DetailAndSessionMismatch) {
  const struct {
    const char* text;
    const char* detail;
  } cases[] = {
      {R"({"error": "no_money", "retcode_description": "Not enough", "last_error": "4"})",
       "no_money"},
      {R"({"error": "", "retcode_description": "Not enough", "last_error": "4"})", "Not enough"},
      {R"({"last_error": 4756})", "4756"},
      {R"({})", ""},
  };
  // The first text that is not empty wins, in the order error, retcode_description, last_error. A
  // number in last_error is turned into text.
  for (const auto& c : cases) {
    EXPECT_EQ(BridgeAck::from_json(parse_json(c.text)).detail(), c.detail) << c.text;
  }
  std::string long_text;
  for (int i = 0; i < 400; ++i) long_text += "错";
  BridgeAck long_ack;
  long_ack.error = long_text;
  // The character takes three bytes in UTF-8, so 300 of the 400 characters make 900 bytes. Cutting
  // at a byte count could end inside a character.
  EXPECT_EQ(long_ack.detail().size(), 300u * 3u);  // 300 characters, none split

  // The code is matched without regard to case: it is in capitals here and in small letters below.
  EXPECT_TRUE(
      BridgeAck::from_json(parse_json(R"({"error": "SESSION_MISMATCH"})")).session_mismatch());
  // This acknowledgement is made locally for a command that was not sent. It answers
  // session_mismatch() like one from the terminal, so a caller can treat both the same way.
  BridgeAck unsent = unsent_session_mismatch();
  EXPECT_FALSE(unsent.succeeded());
  EXPECT_EQ(unsent.error, "session_mismatch");
  EXPECT_EQ(unsent.retcode_description, "桥接会话已变化，命令未发送");
  EXPECT_TRUE(unsent.session_mismatch());

  BridgeTimeoutError timeout("abc");
  EXPECT_STREQ(timeout.what(), "MT5桥接命令超时：abc");
  EXPECT_TRUE(timeout.timed_out());
  // The error carries the id, so the caller still knows which command went unanswered.
  EXPECT_EQ(timeout.command_id(), "abc");
}

}  // namespace
}  // namespace qv::venues
