/*
 * Pins the JSON reader and writer to the behaviour of Python's json module: layouts, escapes,
 * float text, bare NaN and Infinity tokens, repair of invalid UTF-8, and error messages with their
 * positions. Most cases are tables of input and expected text, and several send a value through
 * to_json_text and parse_json and compare both ends. The later tests cover the helpers that copy
 * members between objects, the ordered object's behaviour while it grows, and the errors from
 * reading files. Depth and timing cases guard against recursion on deep input and quadratic work
 * on large objects.
 */
#include "foundation/json.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "foundation/numbers.h"
#include "support/temp_dir.h"

namespace qv::foundation {
namespace {

// Key order deliberately unsorted; texts below are what Python's json.dumps writes.
Json sample() {
  // The value comes from parse_json, so the layout test also relies on the reader keeping the keys
  // in the order written here. In the raw literal, \" and \n are JSON escapes that the reader
  // decodes.
  return parse_json(R"({"name": "黄金 🚀", "price": 2650.0, "tags": ["a", "b\"\n"],
      "empty": {}, "list": [], "n": -3, "nested": {"z": null, "a": true, "r": 1e-05}})");
}

TEST(JsonText, EachFormLaysOutLikePython) {
  struct Case {
    const char* label;
    JsonForm form;
    std::string expected;
  };
  const Case cases[] = {
      {"file", kFileJson,
       "{\n  \"name\": \"黄金 🚀\",\n  \"price\": 2650.0,\n  \"tags\": [\n    \"a\",\n"
       "    \"b\\\"\\n\"\n  ],\n  \"empty\": {},\n  \"list\": [],\n  \"n\": -3,\n"
       "  \"nested\": {\n    \"z\": null,\n    \"a\": true,\n    \"r\": 1e-05\n  }\n}"},
      {"compact", kCompactJson,
       R"({"name":"黄金 🚀","price":2650.0,"tags":["a","b\"\n"],"empty":{},"list":[],"n":-3,)"
       R"("nested":{"z":null,"a":true,"r":1e-05}})"},
      {"python", kPythonJson,
       R"({"name": "黄金 🚀", "price": 2650.0, "tags": ["a", "b\"\n"], "empty": {}, "list": [], )"
       R"("n": -3, "nested": {"z": null, "a": true, "r": 1e-05}})"},
      {"ascii", ascii_escaped(kPythonJson),
       R"({"name": "\u9ec4\u91d1 \ud83d\ude80", "price": 2650.0, "tags": ["a", "b\"\n"], )"
       R"("empty": {}, "list": [], "n": -3, "nested": {"z": null, "a": true, "r": 1e-05}})"},
      {"sorted", sorted_keys(kPythonJson),
       R"({"empty": {}, "list": [], "n": -3, "name": "黄金 🚀", "nested": {"a": true, "r": 1e-05, )"
       R"("z": null}, "price": 2650.0, "tags": ["a", "b\"\n"]})"},
  };
  // The label is printed on failure, since the expected texts alone look much alike.
  for (const Case& c : cases) EXPECT_EQ(to_json_text(sample(), c.form), c.expected) << c.label;
}

TEST(JsonText, RoundTripsInEveryForm) {
  Json value = Json::object();
  value["text"] = "止损 价格\t\u00e9 🚀 \x01 \x7f";
  value["inf"] = std::numeric_limits<double>::infinity();
  value["ninf"] = -std::numeric_limits<double>::infinity();
  // The largest unsigned value does not fit a signed 64-bit integer, so it must come back as
  // unsigned and not as a rounded double.
  value["big"] = std::numeric_limits<uint64_t>::max();
  value["small"] = std::numeric_limits<int64_t>::min();
  value["floats"] = Json::array({0.1, -0.0, 1e16, 1.2345678901234568e+17, 5e-324, 2650.0});
  value["deep"] =
      Json::array({Json::object(), Json::array(), Json::array({Json::object({{"k", 1}})})});
  // Here the word is both a key and a string value. It must stay quoted text and not be read as
  // the bare Infinity token.
  value["Infinity"] = "Infinity";
  const JsonForm forms[] = {kFileJson,
                            kCompactJson,
                            kPythonJson,
                            ascii_escaped(kFileJson),
                            ascii_escaped(kCompactJson),
                            sorted_keys(kFileJson)};
  for (const JsonForm& form : forms) {
    const std::string text = to_json_text(value, form);
    const Json back = parse_json(text);
    // The sorted form changes key order on purpose, so it is compared key-sorted.
    if (!form.sort_keys) {
      EXPECT_EQ(back, value) << text;
    }
    // With both sides key-sorted, this comparison also holds for the sorted form, where the plain
    // equality above is skipped.
    EXPECT_EQ(to_json_text(back, sorted_keys(kCompactJson)),
              to_json_text(value, sorted_keys(kCompactJson)));
    // Writing the value that was read must give the same bytes again, so a file does not change by
    // being loaded and saved.
    EXPECT_EQ(to_json_text(back, form), text);
    EXPECT_TRUE(back["big"].is_number_unsigned());
    EXPECT_TRUE(back["floats"][1].is_number_float());
    // -0.0 == 0.0 is true, so equality cannot notice a lost sign; signbit can.
    EXPECT_TRUE(std::signbit(back["floats"][1].get<double>()));
    EXPECT_EQ(back["Infinity"], "Infinity");
  }
  // NaN never compares equal, so it is checked on its own.
  const Json nan_back = parse_json(to_json_text(Json::array({std::nan("")})));
  EXPECT_TRUE(std::isnan(nan_back[0].get<double>()));
}

TEST(JsonText, EscapesLikePython) {
  struct Case {
    std::string text;
    std::string plain;  // ensure_ascii=False
    std::string ascii;  // ensure_ascii=True
  };
  // The string with a NUL byte is given its length, 2, because construction from a plain literal
  // would stop at the NUL. The byte 0x7f is left alone in the plain form but escaped in the ASCII
  // form. A character above U+FFFF becomes a pair of surrogate escapes there.
  const Case cases[] = {
      {"\"\\/\b\f\n\r\t", R"("\"\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
      {std::string("\x00\x1f", 2), R"("\u0000\u001f")", R"("\u0000\u001f")"},
      {"\x7f", "\"\x7f\"", R"("\u007f")"},
      {"é中", "\"é中\"", R"("\u00e9\u4e2d")"},
      {"𝄞", "\"𝄞\"", R"("\ud834\udd1e")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_json_text(Json(c.text), kCompactJson), c.plain);
    EXPECT_EQ(to_json_text(Json(c.text), ascii_escaped(kCompactJson)), c.ascii);
  }
}

TEST(JsonText, NumbersAndBareTokens) {
  // HUGE_VAL is positive infinity for IEEE doubles. The integer 1 and the double 1.0 must stay
  // distinguishable in the text.
  EXPECT_EQ(
      to_json_text(Json::array({std::nan(""), HUGE_VAL, -HUGE_VAL, 1, 1.0, 0.1}), kCompactJson),
      "[NaN,Infinity,-Infinity,1,1.0,0.1]");
}

// The fixed-point form never writes an exponent, and reads back the same double.
TEST(JsonText, FixedPointFormHasNoExponent) {
  struct Case {
    double value;
    const char* text;
  };
  // A null text marks the two extreme doubles, whose fixed-point text is very long. For these,
  // just the absence of an exponent and the exact read-back are checked.
  const Case cases[] = {{0.00001, "0.00001"},  {-3e-05, "-0.00003"},          {1e-7, "0.0000001"},
                        {1.5e16, "15000000000000000.0"}, {2650.25, "2650.25"}, {0.1, "0.1"},
                        {5e-324, nullptr},     {1.7976931348623157e308, nullptr}};
  for (const Case& c : cases) {
    const std::string text = to_json_text(Json(c.value), fixed_point(kCompactJson));
    if (c.text) {
      EXPECT_EQ(text, c.text);
    }
    EXPECT_EQ(text.find('e'), std::string::npos) << text;
    // The comparison is exact: the digits written must be enough to restore the same double, not a
    // close one.
    EXPECT_EQ(parse_json(text).get<double>(), c.value) << text;
  }
  EXPECT_EQ(to_json_text(Json(0.00001), kCompactJson), "1e-05");  // the other forms keep repr
}

// Floats with a few decimals take a short path; every float must still be written
// as repr writes it, which py_float_text states.
TEST(JsonText, FloatsMatchReprOnEveryPath) {
  std::vector<double> values = {1e-4,
                                -1e-4,
                                9.999999999999999e-05,
                                1e7,
                                -1e7,
                                9999999.99999999,
                                1e7 - 1e-8,
                                0.1 + 0.2,
                                2650.25 + 0.01,
                                2650.5,
                                -2649.75,
                                1e15,
                                1e16,
                                123456.78901234,
                                0.00012345678,
                                5e-324,
                                1.7976931348623157e308,
                                0.0,
                                -0.0,
                                3.0,
                                12345678.9,
                                0.30000000000000004,
                                1e-05};
  // The fixed seed gives the same numbers on each run, so a failure can be repeated.
  std::mt19937_64 random(20261221);
  for (int i = 0; i < 20000; ++i) {
    // Decimals of up to 10 places at many magnitudes, their neighbours, and raw bit patterns.
    const double scale = std::pow(10.0, static_cast<int>(random() % 12));
    // For example, 12345678901 with a scale of 10000 gives 1234567.8901, the kind of short decimal
    // the quick path is meant for.
    const double decimal = static_cast<double>(random() % 100000000000ULL) / scale;
    values.push_back(decimal);
    // The next double above a short decimal usually needs many more digits. If the short path took
    // it for its neighbour, the text would be wrong.
    values.push_back(-std::nextafter(decimal, HUGE_VAL));
    uint64_t bits = random();
    double raw;
    std::memcpy(&raw, &bits, sizeof raw);
    // Bit patterns that decode to infinity or NaN are left out, so that this test stays with
    // finite floats; the bare tokens have their own test.
    if (std::isfinite(raw)) values.push_back(raw);
  }
  for (double x : values) {
    // ASSERT stops at the first mismatch, which avoids printing thousands of failures from one
    // fault.
    ASSERT_EQ(to_json_text(Json(x), kCompactJson), py_float_text(x)) << x;
  }
}

// Plain bytes are copied eight at a time; an escape or a multi-byte character at
// any place in a word, or across the 4096-byte pieces a long text is cut into,
// is written as it is on its own.
TEST(JsonText, EscapesAnywhereInLongText) {
  struct Piece {
    std::string text;
    std::string plain;
    std::string ascii;
  };
  const Piece pieces[] = {
      {"\"", "\\\"", "\\\""},
      {"\n", "\\n", "\\n"},
      {"\x01", "\\u0001", "\\u0001"},
      {"\x7f", "\x7f", "\\u007f"},
      {"中", "中", "\\u4e2d"},
      {"🚀", "🚀", "\\ud83d\\ude80"},
      {"\xff", "\uFFFD", "\\ufffd"},
      {"\xe4\xb8", "\uFFFD", "\\ufffd"},
      // Three-byte edges: the lowest, the last before the surrogates, the highest.
      {"\xe0\xa0\x80", "\xe0\xa0\x80", "\\u0800"},
      {"\xed\x9f\xbf", "\xed\x9f\xbf", "\\ud7ff"},
      {"\xef\xbf\xbf", "\xef\xbf\xbf", "\\uffff"},
  };
  for (const Piece& piece : pieces) {
    // The small counts put the piece at different places in an eight-byte word and on both sides
    // of a word's edge. Those near 4096 place it across the cut: after 4094 bytes, a three-byte
    // character fills bytes 4094 to 4096, so its last byte falls past the first 4096.
    for (std::size_t before : {0, 1, 5, 7, 8, 9, 15, 16, 17, 4093, 4094, 4095, 4096, 9000}) {
      const std::string pad_before(before, 'a');
      // The run of 'z' changes length with the leading pad, so the second piece lands at other
      // offsets than the first. With 17 bytes before, 17 % 13 is 4 and the middle pad is 14 bytes
      // long.
      const std::string pad_after = "bcdefghijk" + std::string(before % 13, 'z');
      // The piece appears twice, once followed by plain letters and once as the very end of the
      // text. A cut-off character must be repaired in both places.
      const std::string text = pad_before + piece.text + pad_after + piece.text;
      EXPECT_EQ(to_json_text(Json(text), kCompactJson),
                "\"" + pad_before + piece.plain + pad_after + piece.plain + "\"")
          << before;
      EXPECT_EQ(to_json_text(Json(text), ascii_escaped(kCompactJson)),
                "\"" + pad_before + piece.ascii + pad_after + piece.ascii + "\"")
          << before;
    }
  }
}

// A subpart is the longest start of a sequence that could still have become valid. F0 9F 9A is
// such a start and gives one U+FFFD. ED may not be followed by A0, so in ED A0 80 each byte stands
// alone and gives three. The first literal is split before "b" because a hex escape would
// otherwise take that letter as a further digit.
TEST(JsonText, InvalidUtf8BecomesReplacementCharacter) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  // One U+FFFD per maximal ill-formed subpart, as Python's "replace" decoding.
  const Case cases[] = {
      {"a\xff"
       "b",
       "a\uFFFDb"},
      {"\xe4\xb8", "\uFFFD"},  // a cut-off 中
      {"\xe4\xb8"
       "x",
       "\uFFFDx"},
      {"\xc0\xaf", "\uFFFD\uFFFD"},                      // overlong
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},            // an encoded surrogate
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xf0\x9f\x9a", "\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_json_text(Json(c.bytes), kCompactJson), "\"" + c.expected + "\"");
    // Object keys need the same repair as string values, so the bytes are also tried as a key.
    EXPECT_EQ(to_json_text(Json::object({{c.bytes, 1}}), ascii_escaped(kCompactJson)).find('\xff'),
              std::string::npos);
    // The reader makes the same replacements as the writer, so broken bytes end up as the same
    // text whichever side meets them first.
    EXPECT_EQ(parse_json("\"" + c.bytes + "\""), Json(c.expected));
  }
}

TEST(JsonRead, AcceptsBomTokensAndEscapes) {
  // A leading byte order mark is skipped and not taken for part of the value.
  EXPECT_EQ(parse_json("\xEF\xBB\xBF{\"a\": 1}"), Json::object({{"a", 1}}));
  const Json tokens = parse_json(" [NaN, Infinity, -Infinity, \"NaN\"] ");
  EXPECT_TRUE(std::isnan(tokens[0].get<double>()));
  EXPECT_EQ(tokens[1].get<double>(), HUGE_VAL);
  EXPECT_EQ(tokens[2].get<double>(), -HUGE_VAL);
  EXPECT_EQ(tokens[3], "NaN");
  EXPECT_EQ(parse_json(R"("\u4e2d\ud83d\ude80\/")"), Json("中🚀/"));
  // An escaped high surrogate with no low one after it becomes U+FFFD, and the following x must
  // not be swallowed.
  EXPECT_EQ(parse_json(R"("\ud800x")"), Json("\uFFFDx"));  // a lone surrogate
}

TEST(JsonRead, NumberKinds) {
  EXPECT_TRUE(parse_json("12").is_number_integer());
  // "-0" has neither a fraction nor an exponent, so it is read as an integer, as Python does.
  EXPECT_TRUE(parse_json("-0").is_number_integer());
  EXPECT_TRUE(parse_json("18446744073709551615").is_number_unsigned());
  // Integers too large for 64 bits are read as doubles and are not refused.
  EXPECT_EQ(parse_json("123456789012345678901234").get<double>(), 123456789012345678901234.0);
  EXPECT_EQ(parse_json("1.5E3").get<double>(), 1500.0);
  // Overflow gives infinity with the number's sign, and underflow gives zero; neither is an error.
  EXPECT_EQ(parse_json("1e400").get<double>(), HUGE_VAL);
  EXPECT_EQ(parse_json("-1e400").get<double>(), -HUGE_VAL);
  EXPECT_EQ(parse_json("1e-400").get<double>(), 0.0);
}

TEST(JsonRead, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  EXPECT_EQ(to_json_text(parse_json(R"({"a": 1, "b": 2, "a": 3})"), kCompactJson),
            R"({"a":3,"b":2})");
  std::string big = "{";
  // Each of the 40 members leaves a comma behind, which lets the repeated k3 follow directly. The
  // size must stay 40, with k3 holding 99 and k0 still first.
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ",";
  big += "\"k3\": 99}";
  const Json value = parse_json(big);
  EXPECT_EQ(value.size(), 40u);
  EXPECT_EQ(value["k3"], 99);
  EXPECT_EQ(value.begin().key(), "k0");
}

TEST(JsonRead, RefusesMalformedTextWithPosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"{\"a\": 1} x", "Extra data: line 1 column 10 (char 9)"},
      {"[1, 2]]", "Extra data: line 1 column 7 (char 6)"},
      {"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {"{'a': 1}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"[1,\n 2", "Expecting ',' delimiter: line 2 column 3 (char 6)"},
      {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
      {"\"中文", "Unterminated string starting at: line 1 column 1 (char 0)"},
      // Ending inside an escape still names the opening quote.
      {"[\"ab\\", "Unterminated string starting at: line 1 column 2 (char 1)"},
      // A broken sequence before the fault counts as one character, as its U+FFFD.
      {"[\"\x80\", x", "Expecting value: line 1 column 7 (char 6)"},
      {"\"a\nb\"", "Invalid control character at: line 1 column 3 (char 2)"},
      {R"("\x")", "Invalid \\escape: line 1 column 2 (char 1)"},
      {R"("\u12g4")", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {"nan", "Expecting value: line 1 column 1 (char 0)"},
      {"-", "Expecting value: line 1 column 1 (char 0)"},
      {"01", "Extra data: line 1 column 2 (char 1)"},
      {"Infinityx", "Extra data: line 1 column 9 (char 8)"},
  };
  for (const Case& c : cases) {
    try {
      parse_json(c.text);
      // Reached when parse_json returns, which means malformed text was accepted.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const JsonDecodeError& e) {
      EXPECT_EQ(e.what(), c.message) << c.text;
    }
  }
  // Thousands of open brackets must end in the ordinary decode error and not exhaust the stack.
  EXPECT_THROW(parse_json(std::string(5000, '[')), JsonDecodeError);
}

// Arrays nested `levels` deep around an empty array, built without recursion.
Json nested_arrays(int levels) {
  // The innermost empty array counts as a level, so nested_arrays(1) is [] and nested_arrays(2) is
  // [[]].
  Json value = Json::array();
  for (int i = 1; i < levels; ++i) {
    Json outer = Json::array();
    // Moving keeps each wrap cheap. A copy would walk the whole chain again at each level.
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

TEST(JsonText, WritesWhatTheReaderAcceptsAndRefusesDeeperNesting) {
  // The reader takes 1001 levels and refuses 1002; the writer draws the same line.
  const Json deepest = nested_arrays(1001);
  const std::string text = to_json_text(deepest, kCompactJson);
  EXPECT_EQ(parse_json(text), deepest);
  // The extra pair of brackets makes 1002 levels, one more than the reader takes.
  EXPECT_THROW(parse_json("[" + text + "]"), JsonDecodeError);
  EXPECT_THROW(to_json_text(nested_arrays(1002), kCompactJson), ValueError);
  // Far deeper than the stack would take by recursion.
  Json hostile = Json::object();
  for (int i = 0; i < 40000; ++i) {
    Json outer = Json::object();
    outer["k"] = std::move(hostile);
    // The chain is moved here as well, so building 40,000 levels needs no deep copy.
    hostile = std::move(outer);
  }
  EXPECT_THROW(to_json_text(hostile), ValueError);
}

TEST(JsonHelpers, MembersCopiedInOnePass) {
  const Json ack = parse_json(R"({"id": "c1", "x": 1, "success": true, "y": [2]})");
  EXPECT_EQ(to_json_text(members_except(ack, {"id", "success"}), kCompactJson), R"({"x":1,"y":[2]})");
  // A value that is not an object has no members to copy, so the result is an empty object.
  EXPECT_EQ(members_except(Json::array({1}), {"id"}), Json::object());

  Json out = parse_json(R"({"id": "c2", "x": 0})");
  add_missing_members(out, ack);
  // Members already present win: id stays "c2" and x stays 0. The missing ones are appended in the
  // order they have in the source.
  EXPECT_EQ(to_json_text(out, kCompactJson), R"({"id":"c2","x":0,"success":true,"y":[2]})");
  // A source that is not an object adds nothing and raises no error, whereas a target that is not
  // an object is refused below.
  add_missing_members(out, Json("not an object"));
  EXPECT_EQ(out.size(), 4u);
  Json scalar = 1;
  EXPECT_THROW(add_missing_members(scalar, ack), TypeError);

  // ordered_json's own insertion is quadratic: 200,000 keys took half a minute.
  Json many = Json::object();
  std::string text = "{";
  // The large object is built as text and parsed, because inserting the keys one at a time would
  // itself be the slow path.
  for (int i = 0; i < 200000; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  text += "}";
  many = parse_json(text);
  const auto started = std::chrono::steady_clock::now();
  Json copy = members_except(many, {"k0"});
  // The target starts with a k1 of its own, which must survive. The other 199,999 members are
  // added, making 200,000.
  Json merged = Json::object({{"k1", 2}});
  add_missing_members(merged, many);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(copy.size(), 199999u);
  EXPECT_EQ(merged.size(), 200000u);
  EXPECT_EQ(merged["k1"], 2);
  // The bound leaves ample room for a slow machine and is still far below the half minute that
  // quadratic insertion took.
  EXPECT_LT(seconds, 5.0);
}

// A grown object moves its values: a nested record keeps its storage (a copy
// would allocate anew), and every way of adding a member keeps order and finds.
TEST(JsonMembersTest, GrowingMovesValuesAndKeepsOrder) {
  Json object = Json::object();
  object["first"] = Json::array({1, 2, 3});
  const auto* nested = &object["first"].get_ref<const Json::array_t&>();
  const std::string long_key(40, 'k');  // beyond the short-string buffer
  for (int i = 0; i < 100; ++i) {
    // The ways of adding alternate, so each one meets the object at many sizes and must trigger
    // growth correctly. The default case uses keys whose text lies on the heap, which a faulty
    // move would lose or leave empty.
    switch (i % 4) {
      case 0: object["k" + std::to_string(i)] = i; break;
      case 1: object.emplace("k" + std::to_string(i), i); break;
      case 2: object.get_ref<Json::object_t&>().insert({"k" + std::to_string(i), Json(i)}); break;
      default: object[long_key + std::to_string(i)] = i; break;
    }
  }
  EXPECT_EQ(&object["first"].get_ref<const Json::array_t&>(), nested);
  ASSERT_EQ(object.size(), 101u);
  auto it = object.begin();
  EXPECT_EQ(it.key(), "first");
  for (int i = 0; i < 100; ++i) {
    // The step comes before the check because "first" occupies the first place.
    ++it;
    const std::string key = (i % 4 == 3 ? long_key : "k") + std::to_string(i);
    EXPECT_EQ(it.key(), key);
    EXPECT_EQ(object.at(key), i);
  }
  EXPECT_EQ(object["first"], Json::array({1, 2, 3}));

  // An existing key is neither added nor replaced by emplace, only by assignment.
  EXPECT_FALSE(object.emplace("k0", 7).second);
  EXPECT_EQ(object["k0"], 0);
  // update replaces k1 where it stands and appends "last", so the size grows by one, from 101 to
  // 102.
  object.update(Json{{"k1", "one"}, {"last", true}});
  EXPECT_EQ(object["k1"], "one");
  EXPECT_EQ(object.size(), 102u);
  EXPECT_EQ(std::prev(object.end()).key(), "last");

  // A member taken from the object itself, appended while the object is full.
  Json::object_t& members = object.get_ref<Json::object_t&>();
  // This reserve asks for no extra room. The loop after it fills whatever capacity is spare, so
  // the append that follows has to move to new storage.
  members.reserve(members.size());
  while (members.size() < members.capacity()) members.append("pad" + std::to_string(members.size()), 0);
  // The value argument refers to an element inside the storage that this append replaces. It must
  // be taken before the old elements are moved away, or the copy would come from an emptied value.
  members.append(members.begin()->first + "-copy", members.begin()->second);
  EXPECT_EQ(object["first-copy"], Json::array({1, 2, 3}));
  // The copy has storage of its own, while the original array has kept its address through all the
  // growth.
  EXPECT_EQ(&object["first"].get_ref<const Json::array_t&>(), nested);

  const Json copied = object;
  EXPECT_EQ(copied, object);
  EXPECT_EQ(to_json_text(parse_json(to_json_text(object, kCompactJson)), kCompactJson),
            to_json_text(object, kCompactJson));
}

TEST(JsonFile, ReadErrorsKeepTheirKind) {
  qv::testing::TempDir dir;
  qv::testing::write_text(dir / "good.json", "\xEF\xBB\xBF[1]");
  qv::testing::write_text(dir / "bad.json", "{\"a\":");
  EXPECT_EQ(read_json_file(dir / "good.json"), Json::array({1}));
  EXPECT_THROW(read_json_file(dir / "bad.json"), JsonDecodeError);
  try {
    // A missing file must raise OsError with ENOENT and not a decode error, so callers can tell an
    // absent file from a damaged one.
    read_json_file(dir / "missing.json");
    ADD_FAILURE();
  } catch (const OsError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_TRUE(e.not_found());
  }
}

}  // namespace
}  // namespace qv::foundation
