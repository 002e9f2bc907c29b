/*
 * Checks that bars packed by bar_table are written exactly as the list of bar objects they stand
 * for. The same rows go into two documents, one holding the packed table and one holding the nodes
 * of bar_list, and the two texts must agree in each listed layout. The way back is covered too:
 * with_bar_lists turns tables into nodes, and bar_rows returns the rows. Binary values that are
 * not tables, and tables nested too deeply, must be refused.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/bar_table.h"
#include "foundation/errors.h"
#include "foundation/json.h"

namespace qv::foundation {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Rows chosen for the number writer's branches: short decimals, the exponent
// forms at both ends, negative zero, non-finite values and the integer limits.
std::vector<BarRow> rows() {
  return {
      {1773115449, 2650.1, 2651.25, 2649.0, 2650.75, 120.0},
      {-5, 1e-05, 1e16, -0.0, 0.1 + 0.2, 0.0},
      {std::numeric_limits<long long>::max(), 123456789.123, 5e-324, -2.5e-7, 1.7976931348623157e308, 3.0},
      {std::numeric_limits<long long>::min(), std::nan(""), kInf, -kInf, 2650.123456789, 7e22},
  };
}

// The node form as the bar objects were built before: six members in this order.
Json bar_list(const std::vector<BarRow>& rows) {
  Json out = Json::array();
  for (const auto& r : rows) {
    out.push_back(Json{{"time", r.time}, {"open", r.open}, {"high", r.high},
                       {"low", r.low},   {"close", r.close}, {"volume", r.volume}});
  }
  return out;
}

// A table inside a document, among other values and at some depth.
Json document(const Json& bars, const Json& empty_bars) {
  return Json{{"symbol", "黄金"},
              {"timeframes", {{"m1", bars}, {"d1", empty_bars}, {"h4", Json::array({bars, 1.5})}}},
              {"after", Json::array({nullptr, true})}};
}

TEST(JsonBarTable, WritesTheBytesOfTheBarObjectsInEveryForm) {
  const std::vector<BarRow> r = rows();
  // An empty table has to match a plain empty array, so the node document gets Json::array() in
  // that place.
  const Json tables = document(bar_table(r), bar_table({}));
  const Json nodes = document(bar_list(r), Json::array());
  struct Case {
    const char* label;
    JsonForm form;
  };
  const Case cases[] = {
      {"file", kFileJson},
      {"compact", kCompactJson},
      {"python", kPythonJson},
      {"ascii python", ascii_escaped(kPythonJson)},
      {"ascii file", ascii_escaped(kFileJson)},
      {"sorted file", sorted_keys(kFileJson)},
      {"sorted compact", sorted_keys(kCompactJson)},
      {"fixed python", fixed_point(kPythonJson)},
      {"fixed sorted ascii file", fixed_point(sorted_keys(ascii_escaped(kFileJson)))},
      {"indent 4, odd separators", JsonForm{4, " ,", " = "}},
      {"indent 0", JsonForm{0, ",", ": "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(to_json_text(tables, c.form), to_json_text(nodes, c.form));
  }
  // The table on its own, as the top value.
  EXPECT_EQ(to_json_text(bar_table(r), kPythonJson), to_json_text(bar_list(r), kPythonJson));
  EXPECT_EQ(to_json_text(bar_table({}), kFileJson), "[]");
}

TEST(JsonBarTable, ReadersSeeTheTableAsItsNodesOnlyThroughWithBarLists) {
  const std::vector<BarRow> r = rows();
  const Json tables = document(bar_table(r), bar_table({}));
  EXPECT_TRUE(is_bar_table(tables["timeframes"]["m1"]));
  EXPECT_FALSE(is_bar_table(bar_list(r)));
  // Subtype 7 alone does not make a binary value a table.
  EXPECT_FALSE(is_bar_table(Json::binary({1, 2, 3}, 7)));

  const Json expanded = with_bar_lists(tables);
  EXPECT_FALSE(is_bar_table(expanded["timeframes"]["m1"]));
  EXPECT_EQ(to_json_text(expanded), to_json_text(document(bar_list(r), Json::array())));
  ASSERT_EQ(expanded["timeframes"]["m1"].size(), r.size());
  // Row 0 holds finite numbers, so == works on it. The last row contains NaN, which is unequal to
  // itself, so the whole list is compared as text above.
  EXPECT_EQ(expanded["timeframes"]["m1"][0], bar_list(r)[0]);
  EXPECT_TRUE(expanded["timeframes"]["h4"][0].is_array());

  const std::vector<BarRow> back = bar_rows(tables["timeframes"]["m1"]);
  ASSERT_EQ(back.size(), r.size());
  EXPECT_EQ(back[2].time, r[2].time);
  EXPECT_EQ(back[2].high, r[2].high);
  EXPECT_TRUE(bar_rows(Json::array()).empty());
}

TEST(JsonBarTable, OtherBinaryValuesAndTooDeepTablesAreStillRefused) {
  EXPECT_THROW(to_json_text(Json::binary({1, 2, 3})), TypeError);
  EXPECT_THROW(to_json_text(Json::binary(std::vector<std::uint8_t>(48), 7)), TypeError);
  // A table whose bar members would lie past the nesting limit, as its nodes would.
  Json deep = bar_table(rows());
  Json nodes = bar_list(rows());
  // The 999 wrappers, the bar list and a bar object make 1001 containers, so the numbers inside a
  // bar sit one level too deep. Both forms must fail at this depth, and taking off one wrapper
  // with [0] must make both writable.
  for (int i = 0; i < 999; ++i) {
    deep = Json::array({std::move(deep)});
    nodes = Json::array({std::move(nodes)});
  }
  EXPECT_THROW(to_json_text(nodes, kCompactJson), ValueError);
  EXPECT_THROW(to_json_text(deep, kCompactJson), ValueError);
  EXPECT_NO_THROW(to_json_text(deep[0], kCompactJson));
  EXPECT_NO_THROW(to_json_text(nodes[0], kCompactJson));
}

}  // namespace
}  // namespace qv::foundation
