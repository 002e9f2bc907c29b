#include "exchange/client_ids.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "foundation/atomic_file.h"
#include "foundation/json.h"
#include "support/temp_dir.h"
#include "venues/exchange_api.h"

namespace qv::exchange {
namespace {

namespace fd = qv::foundation;
namespace fs = std::filesystem;

const std::regex kOkxClientId("^[A-Za-z0-9]{1,32}$");
const std::regex kBinanceClientId("^[\\.A-Z\\:/a-z0-9_-]{1,36}$");

constexpr const char* kTag = "k3j9x2ab";

TEST(ClientIds, EveryIdOfOursFitsBothVenuesAndReadsBack) {
  struct Case {
    const char* name;
    std::string id;
    IdEngine engine;
    std::string installation, trade;
    char kind, side;
  };
  const std::string session = ladder_session(kTag, "3fa09c");
  const std::vector<Case> cases = {
      {"trader entry", trader_client_id(kTag, "3f2a-9c1b7d0099aabb", 'e', 107, 123456), IdEngine::trader, kTag,
       "3f2a9c1b7d", 'e', 0},
      {"trader, short trade key", trader_client_id(kTag, "ab", 'p', 3, 7), IdEngine::trader, kTag, "ab00000000",
       'p', 0},
      {"trader of the older version", "qvx3f2a9c1b7ds071234", IdEngine::trader, "", "3f2a9c1b7d", 's', 0},
      {"older trader, short key", "qvxabce001234", IdEngine::trader, "", "abc", 'e', 0},
      {"ladder take profit", ladder_client_id(session, 'T', 'S', "0a1b2c3d4e5f"), IdEngine::ladder, kTag, "3fa09c",
       'T', 'S'},
      {"ladder of the older version", "QVM3fa09cELx0y1z2a3b4c5", IdEngine::ladder, "", "3fa09c", 'E', 'L'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + std::string(": ") + c.id);
    EXPECT_TRUE(std::regex_match(c.id, kOkxClientId));
    EXPECT_TRUE(std::regex_match(c.id, kBinanceClientId));
    EXPECT_TRUE(venues::is_quorvantis_order(Json{{"clOrdId", c.id}}));
    const auto parts = parse_client_id(c.id);
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(parts->engine, c.engine);
    EXPECT_EQ(parts->installation, c.installation);
    EXPECT_EQ(parts->trade, c.trade);
    EXPECT_EQ(parts->kind, c.kind);
    EXPECT_EQ(parts->side, c.side);
    EXPECT_TRUE(is_own_client_id(c.id, kTag));
  }
  EXPECT_EQ(trader_client_id(kTag, "3f2a-9c1b7d0099aabb", 'e', 107, 123456), "qvk3j9x2abx3f2a9c1b7de073456");
  // Without a tag (no data root) the older layout is made.
  EXPECT_EQ(trader_client_id("", "3f2a-9c1b7d0099aabb", 'c', 7, 42), "qvx3f2a9c1b7dc070042");
  EXPECT_THROW(trader_client_id(kTag, "--", 'e', 0, 0), fd::ValueError);
}

// The tag is matched exactly: an id that merely starts like ours, another
// installation's, or a text of the wrong shape is never claimed.
TEST(ClientIds, OnlyOurTagAndTheOlderLayoutsAreOurs) {
  const std::string ours = trader_client_id(kTag, "tradekey01", 'e', 0, 1);
  const std::string session = ladder_session(kTag, "3fa09c");
  const std::string ladder = ladder_client_id(session, 'E', 'L', "0a1b2c3d4e5f");
  struct Case {
    const char* name;
    std::string id;
  };
  const std::vector<Case> foreign = {
      {"the user's own id", "web_qv1"},
      {"starts with qv", "qvmanualorder"},
      {"another installation", trader_client_id("zz99zz99", "tradekey01", 'e', 0, 1)},
      {"our id with a tail", ours + "1"},
      {"our id cut short", ours.substr(0, ours.size() - 1)},
      {"our tag upper-cased", "qvK3J9X2ABx" + ours.substr(11)},
      {"an unknown engine letter", "qv" + std::string(kTag) + "z" + ours.substr(11)},
      {"an unknown role letter", ours.substr(0, 21) + "q" + ours.substr(22)},
      {"a ladder id of another installation", ladder_client_id(ladder_session("zz99zz99", "3fa09c"), 'E', 'L',
                                                               "0a1b2c3d4e5f")},
      {"a ladder id with a bad side", ladder.substr(0, 18) + "X" + ladder.substr(19)},
      {"empty", ""},
  };
  EXPECT_TRUE(is_own_client_id(ours, kTag));
  EXPECT_TRUE(is_own_client_id(ladder, kTag));
  for (const Case& c : foreign) {
    SCOPED_TRACE(c.name + std::string(": ") + c.id);
    EXPECT_FALSE(is_own_client_id(c.id, kTag));
  }
}

TEST(ClientIds, ALadderIdBelongsToItsSessionOrTheOlderSessionOfItsScope) {
  const std::string session = ladder_session(kTag, "3fa09c");
  EXPECT_TRUE(is_ladder_id_of(ladder_client_id(session, 'P', 'S', "0a1b2c3d4e5f"), session));
  EXPECT_TRUE(is_ladder_id_of(ladder_client_id(older_ladder_session("3fa09c"), 'E', 'L', "0a1b2c3d4e5f"), session));
  EXPECT_FALSE(is_ladder_id_of(ladder_client_id(older_ladder_session("3fa09d"), 'E', 'L', "0a1b2c3d4e5f"), session));
  EXPECT_FALSE(is_ladder_id_of(ladder_client_id(ladder_session(kTag, "3fa09d"), 'E', 'L', "0a1b2c3d4e5f"), session));
  EXPECT_FALSE(is_ladder_id_of(trader_client_id(kTag, "3fa09c0000", 'e', 0, 0), session));
}

TEST(InstallationTag, IsMadeOnceKeptAndAStrangeFileIsSetAside) {
  qv::testing::TempDir dir;
  const fs::path root = dir.path();
  const std::string tag = installation_tag(root);
  EXPECT_TRUE(valid_installation_tag(tag)) << tag;
  EXPECT_EQ(installation_tag(root), tag);
  EXPECT_EQ(fd::read_json_file(root / "data" / "installation_tag.json")["installation_tag"], tag);

  qv::testing::TempDir other;
  EXPECT_NE(installation_tag(other.path()), tag);  // random, per data root

  // Damaged or of the wrong shape: set aside, never read as a tag.
  for (const char* text : {"{\"installation_tag\": \"ABC\"}", "{not json", "[]"}) {
    SCOPED_TRACE(text);
    fd::write_file_atomic(root / "data" / "installation_tag.json", text);
    const std::string made = installation_tag(root);
    EXPECT_TRUE(valid_installation_tag(made));
    EXPECT_EQ(installation_tag(root), made);
  }
  std::size_t set_aside = 0;
  for (const auto& entry : fs::directory_iterator(root / "data")) {
    set_aside += entry.path().filename().string().find(".corrupt-") != std::string::npos;
  }
  EXPECT_EQ(set_aside, 3u);
}

}  // namespace
}  // namespace qv::exchange
