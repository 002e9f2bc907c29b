/*
 * Checks the UTF-8 text helpers, mostly by walking tables of cases whose input is streamed into
 * the failure message so that a broken row names itself. One rule about invalid bytes runs through
 * the tests: trims and cuts hand them back untouched, while sanitising, UTF-32 decoding and case
 * mapping turn a broken sequence into U+FFFD. Lengths and cuts count such a sequence as one unit,
 * so the helpers must agree on where it ends.
 */
#include "foundation/text.h"

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "foundation/json.h"

namespace qv::foundation {
namespace {

using Parts = std::vector<std::string>;

// Spaces here go beyond ASCII, to U+3000, U+00A0, U+0085 and the controls 0x1c to 0x1f. Each
// one-sided trim must leave the other end alone.
TEST(Text, TrimFollowsPythonStrip) {
  struct Case {
    std::string in, both, left, right;
  };
  for (const Case& c : {
           Case{"", "", "", ""},
           Case{"  ", "", "", ""},
           Case{"\u3000止损\u3000", "止损", "止损\u3000", "\u3000止损"},
           Case{"\u00a0 价格 \u00a0", "价格", "价格 \u00a0", "\u00a0 价格"},
           Case{"\t\n\r\v\f x \x1c\x1d\x1e\x1f", "x", "x \x1c\x1d\x1e\x1f", "\t\n\r\v\f x"},
           Case{"\u2028\u2029\u202f\u205f\u1680\u2000\u200a\u0085a b", "a b", "a b",
                "\u2028\u2029\u202f\u205f\u1680\u2000\u200a\u0085a b"},
           // Not White_Space: zero-width space, Mongolian vowel separator, BOM.
           Case{"\u200b\u180e\ufeffx", "\u200b\u180e\ufeffx", "\u200b\u180e\ufeffx",
                "\u200b\u180e\ufeffx"},
           // An invalid byte is not a space and stays.
           Case{" \xff ", "\xff", "\xff ", " \xff"},
           // A cut-off sequence before trailing spaces stays too.
           Case{"a\xe3\x80 \u3000", "a\xe3\x80", "a\xe3\x80 \u3000", "a\xe3\x80"},
       }) {
    EXPECT_EQ(trim(c.in), c.both) << c.in;
    EXPECT_EQ(trim_left(c.in), c.left) << c.in;
    EXPECT_EQ(trim_right(c.in), c.right) << c.in;
  }
}

TEST(Text, SplitWsDropsEmptyParts) {
  struct Case {
    std::string in;
    Parts out;
  };
  // One literal is broken after \x1f because the hex escape would otherwise swallow the c as
  // another digit. Blank input gives no parts at all.
  for (const Case& c : {
           Case{"", {}},
           Case{" \u3000 ", {}},
           Case{"做多 黄金", {"做多", "黄金"}},
           Case{"\u3000做多\u3000\u3000黄金\u00a0XAUUSD \n", {"做多", "黄金", "XAUUSD"}},
           Case{"a\u2003b\x1f"
                "c",
                {"a", "b", "c"}},
           Case{"止损过紧", {"止损过紧"}},
       }) {
    EXPECT_EQ(split_ws(c.in), c.out) << c.in;
  }
}

TEST(Text, SplitKeepsEmptyParts) {
  struct Case {
    std::string in, sep;
    Parts out;
  };
  for (const Case& c : {
           Case{"", ",", {""}},
           Case{"a,,b,", ",", {"a", "", "b", ""}},
           Case{"买入｜卖出｜", "｜", {"买入", "卖出", ""}},
           Case{"a<>b<>", "<>", {"a", "b", ""}},
           Case{"abc", "x", {"abc"}},
       }) {
    EXPECT_EQ(split(c.in, c.sep), c.out) << c.in;
    // Joining with the same separator must restore the input, which needs the empty parts: without
    // them a,,b, would come back as a,b.
    EXPECT_EQ(join(c.out, c.sep), c.in) << c.in;
  }
  EXPECT_THROW(split("abc", ""), ValueError);
}

TEST(Text, CodePointLengthsAndCuts) {
  const std::string text = "黄金a😀ß";  // 3-, 1-, 4- and 2-byte code points
  const std::vector<std::string> prefixes = {"", "黄", "黄金", "黄金a", "黄金a😀", "黄金a😀ß"};
  EXPECT_EQ(cp_length(text), 5u);
  // The six prefixes cover the cuts of a 13-byte string, so counting bytes instead of code points
  // would fail at 1.
  for (std::size_t n = 0; n < prefixes.size(); ++n) {
    EXPECT_EQ(cp_cut(text, n), prefixes[n]) << n;
  }
  EXPECT_EQ(cp_cut(text, 99), text);

  struct Case {
    std::size_t start, count;
    std::string out;
  };
  // A start past the end gives an empty string, where std::string::substr would throw, and a count
  // beyond the end is clipped.
  for (const Case& c :
       {Case{0, 2, "黄金"}, Case{1, 2, "金a"}, Case{3, 1, "😀"}, Case{2, std::string::npos, "a😀ß"},
        Case{4, 5, "ß"}, Case{5, 1, ""}, Case{9, 1, ""}, Case{1, 0, ""}}) {
    EXPECT_EQ(cp_substr(text, c.start, c.count), c.out) << c.start << "+" << c.count;
  }
}

// A broken sequence ends before the first byte that cannot continue it. F0 9F followed by E9 BB 84
// is one error and then 黄, length 2, whereas E0 80 80 is three errors because 80 may not follow
// E0.
TEST(Text, EachBrokenSequenceCountsOneAndBecomesOneReplacement) {
  struct Case {
    std::string in;
    std::size_t length;
    std::string clean;
  };
  const std::string fffd = "\ufffd";
  // The maximal-subpart rule of the JSON reader and writer.
  for (const Case& c : {
           Case{"abc", 3, "abc"},
           Case{"a\xffz", 3, "a" + fffd + "z"},
           Case{"\xe9\xbb", 1, fffd},                               // cut three-byte sequence
           Case{"\xe9\xbbz", 2, fffd + "z"},
           Case{"\xf0\x9f\x98", 1, fffd},                           // cut four-byte sequence
           Case{"\xf0\x9f\xe9\xbb\x84", 2, fffd + "黄"},
           Case{"\xc0\xaf", 2, fffd + fffd},                        // overlong "/"
           Case{"\xe0\x80\x80", 3, fffd + fffd + fffd},             // overlong NUL
           Case{"\xed\xa0\x80", 3, fffd + fffd + fffd},             // a surrogate
           Case{"\xf4\x90\x80\x80", 4, fffd + fffd + fffd + fffd},  // above U+10FFFF
           Case{"金\x80金", 3, "金" + fffd + "金"},
       }) {
    EXPECT_EQ(cp_length(c.in), c.length) << c.in;
    EXPECT_EQ(sanitize_utf8(c.in), c.clean) << c.in;
    EXPECT_EQ(to_u32(c.in).size(), c.length) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.clean) << c.in;
    EXPECT_TRUE(is_valid_utf8(sanitize_utf8(c.in)));
    // One decoder: the JSON reader replaces exactly as the text helpers do.
    EXPECT_EQ(parse_json("\"" + c.in + "\""), Json(c.clean)) << c.in;
  }
  // A cut never splits a valid code point next to an invalid byte.
  EXPECT_EQ(cp_cut("\xff金", 2), "\xff金");
  EXPECT_EQ(cp_cut("\xff金", 1), "\xff");
  // E9 BB is one unit for the cut, and its raw bytes come back, not a replacement character.
  EXPECT_EQ(cp_cut("\xe9\xbb金", 1), "\xe9\xbb");
}

TEST(Text, U32RoundTrip) {
  EXPECT_EQ(to_u32("a金😀"), std::u32string({U'a', U'金', U'😀'}));
  EXPECT_EQ(from_u32(U"a金😀"), "a金😀");
  EXPECT_EQ(to_u32("\xff"), std::u32string(1, 0xFFFD));
  // A lone surrogate and a value above U+10FFFF have no UTF-8 form, so each becomes U+FFFD.
  EXPECT_EQ(from_u32(std::u32string({0xD800, 0x110000})), "\ufffd\ufffd");
}

TEST(Text, CaseMapping) {
  struct Case {
    std::string in, lower, upper, folded;
  };
  // Upper-casing expands ß to SS yet leaves the ﬁ ligature alone; folding opens it to fi. Folding
  // also merges ς into σ, which lower-casing keeps apart.
  for (const Case& c : {
           Case{"ÄÖÜ äöü", "äöü äöü", "ÄÖÜ ÄÖÜ", "äöü äöü"},
           Case{"Straße", "straße", "STRASSE", "strasse"},
           Case{"ẞ", "ß", "ẞ", "ss"},
           Case{"ΑΒΓ Σσς", "αβγ σσς", "ΑΒΓ ΣΣΣ", "αβγ σσσ"},
           Case{"ﬁ", "ﬁ", "ﬁ", "fi"},
           Case{"Long 做多 XAUUSD", "long 做多 xauusd", "LONG 做多 XAUUSD", "long 做多 xauusd"},
           Case{"A\xff", "a\ufffd", "A\ufffd", "a\ufffd"},
       }) {
    EXPECT_EQ(to_lower(c.in), c.lower) << c.in;
    EXPECT_EQ(to_upper(c.in), c.upper) << c.in;
    EXPECT_EQ(casefold(c.in), c.folded) << c.in;
  }
  EXPECT_EQ(casefold("STRASSE"), casefold("straße"));
}

TEST(Text, AsciiCaseLeavesOtherLettersAlone) {
  EXPECT_EQ(ascii_lower("Long ÄÖ 做多"), "long ÄÖ 做多");
  EXPECT_EQ(ascii_upper("allow_ea äö"), "ALLOW_EA äö");
}

TEST(Text, ContainsAndReplaceWorkOnBytes) {
  EXPECT_TRUE(contains("止损过紧，重新计算", "过紧"));
  EXPECT_TRUE(contains("abc", ""));
  EXPECT_FALSE(contains("止损", "止盈"));

  struct Case {
    std::string in, from, to, out;
  };
  // Matches are taken from the left without overlap, so replacing aa in aaa gives ba. An empty
  // pattern matches before each code point and at the end, so the three bytes of 金 stay together.
  for (const Case& c : {
           Case{"a/b/c", "/", "_", "a_b_c"},
           Case{"止损止损", "止损", "SL", "SLSL"},
           Case{"aaa", "aa", "b", "ba"},
           Case{"abc", "x", "y", "abc"},
           Case{"a金", "", "-", "-a-金-"},
           Case{"", "", "-", "-"},
       }) {
    EXPECT_EQ(replace_all(c.in, c.from, c.to), c.out) << c.in;
  }
}

}  // namespace
}  // namespace qv::foundation
