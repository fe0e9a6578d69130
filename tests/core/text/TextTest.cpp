/*
 * Table-driven tests fix the behaviour of the text helpers: UTF-8 repair and validation, cutting
 * to a count of user-visible characters, two kinds of trimming, ASCII checks, random version 4
 * UUIDs and locale-independent lower-casing. Each test walks a case array, compares the helper's
 * output with the expected bytes, and prints the input on failure. The repair test also checks
 * validation, so both functions must agree on which input is invalid.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/text/Text.hpp"

using namespace qv;

// Each maximal invalid subsequence becomes exactly one replacement. A truncated but well-started
// sequence yields one, as in the three-of-four-bytes case. Bytes that can never start or continue
// a character yield one each, as in the surrogate and overlong cases.
TEST(Text, RepairUtf8ReplacesEachMaximalInvalidSubsequence) {
    // R is the three-byte replacement sequence that every invalid run is turned into.
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        std::string repaired;
    } cases[] = {
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},  // valid stays
        {"a\x80" "b", "a" + R + "b"},                     // lone continuation byte
        {"\xC0\xAF", R + R},                              // overlong: C0 never starts a character
        {"\xC3", R},                                      // cut after the lead byte
        {"\xE2\x82", R},                                  // truncated at the end: one subpart
        {"\xE2\x82" "A", R + "A"},                        // truncated, then a valid byte
        {"\xF0\x9F\x98", R},                              // three of four bytes
        {"\xED\xA0\x80", R + R + R},                      // surrogate: ED takes only 80..9F
        {"\xE0\x80\x80", R + R + R},                      // overlong three-byte form
        {"\xF4\x90\x80\x80", R + R + R + R},              // above U+10FFFF
        {"\xF5\xFF", R + R},
        {"\xF0\x9F\x98\xF0\x9F\x98\x80", R + "\xF0\x9F\x98\x80"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::repairUtf8(c.bytes), c.repaired) << c.bytes;
        // A string counts as valid exactly when repair leaves it unchanged, so any difference
        // between the two decoders fails here.
        EXPECT_EQ(text::validUtf8(c.bytes), c.repaired == c.bytes) << c.bytes;  // one decoder for both
    }
}

// Counting is by user-perceived characters rather than code points or bytes. A letter plus
// combining mark, a joined emoji sequence, a pair of regional indicators and CR LF each count as
// one. Asking for more characters than exist returns the whole text.
TEST(Text, FirstCharactersCountsWhatTheUserSees) {
    const std::string e = "e\xCC\x81";                                        // e + combining acute
    const std::string family = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // woman ZWJ girl
    const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";             // two regional indicators
    struct Case {
        std::string text;
        std::size_t count;
        std::string cut;
    } cases[] = {
        {"abcdef", 3, "abc"},
        {"ab", 5, "ab"},
        {"", 3, ""},
        {e + e + e, 2, e + e},
        {family + "x", 1, family},
        {flag + flag, 1, flag},
        {"a\r\nb", 2, "a\r\n"},  // CR LF is one character
        {"\xC3\xA9t\xC3\xA9", 2, "\xC3\xA9t"},
        {"ab\xFF" "cd", 3, "ab\xEF\xBF\xBD"},
    };
    // The last case shows that the cut works on repaired text: the invalid byte counts as one
    // character and comes back as the replacement sequence.
    for (const auto& c : cases) EXPECT_EQ(text::firstCharacters(c.text, c.count), c.cut) << c.text;

    // Cutting 300 three-byte clusters to 200 must give exactly 600 of the 900 bytes, so the cut
    // never lands inside a cluster over a long run.
    std::string many;
    for (int i = 0; i < 300; ++i) many += e;
    std::string expected;
    for (int i = 0; i < 200; ++i) expected += e;
    EXPECT_EQ(text::firstCharacters(many, 200), expected);
}

// trimWhitespace strips every kind of leading and trailing whitespace, line breaks included, along
// with some multi-byte characters. trimSpaces strips only spaces and tabs of that kind and keeps
// line breaks. Both leave a zero-width space and broken UTF-8 at the edges untouched.
TEST(Text, TrimTable) {
    struct Case {
        std::string text, whitespace, spaces;
    } cases[] = {
        {"", "", ""},
        {"abc", "abc", "abc"},
        {" \t a b \t ", "a b", "a b"},
        {"\r\n\v\f id \n", "id", "\r\n\v\f id \n"},  // line breaks are kept by the space trim
        {"\xC2\xA0\xE3\x80\x80x\xE2\x80\xAF\xE1\x9A\x80", "x", "x"},
        {"\xC2\x85x\xE2\x80\xA8\xE2\x80\xA9", "x", "\xC2\x85x\xE2\x80\xA8\xE2\x80\xA9"},
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // a zero-width space is no space
        {" \xC2\xA0 \n", "", "\n"},
        // Broken UTF-8 is never taken for a space, nor cut into.
        {" \xE2\x80" "A ", "\xE2\x80" "A", "\xE2\x80" "A"},
        {" x\xC2", "x\xC2", "x\xC2"},
        {"\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0"},
    };
    // Both trims run on every case, so one table pins their difference: for " \xC2\xA0 \n" the
    // space trim stops at the final newline and keeps it.
    for (const auto& c : cases) {
        EXPECT_EQ(text::trimWhitespace(c.text), c.whitespace) << c.text;
        EXPECT_EQ(text::trimSpaces(c.text), c.spaces) << c.text;
    }
}

// validUtf8 accepts an embedded NUL byte. isAscii counts 0x7F and NUL as ASCII and rejects inputs
// holding a byte from 0x80 up, as the failing cases show.
TEST(Text, Utf8Check) {
    for (const std::string& good : std::vector<std::string>{"", "plain", "Qu\xC3\xB6rvane", "\xE2\x80\xA8",
                                                            "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",
                                                            std::string("a\0b", 3)})
        EXPECT_TRUE(text::validUtf8(good)) << good;
    for (const std::string& bad : std::vector<std::string>{"\xFF", "\xC3", "a\xC3(", "\xC0\xAF", "\xE0\x80\xAF",
                                                           "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80",
                                                           "\xF0\x9F\x98"})
        EXPECT_FALSE(text::validUtf8(bad)) << bad;
    for (const std::string& ascii : std::vector<std::string>{"", "plain", "\x7F", std::string("a\0b", 3)})
        EXPECT_TRUE(text::isAscii(ascii)) << ascii;
    for (const std::string& other : std::vector<std::string>{"Qu\xC3\xB6rvane", "\x80", "abc\xFF"})
        EXPECT_FALSE(text::isAscii(other)) << other;
}

// Each of 256 ids must match the version 4 layout, with a fixed 4 leading the third group. Index
// 19 is the first character of the fourth group (8 + 1 + 4 + 1 + 4 + 1 = 19), the variant nibble.
TEST(Text, RandomUuidHasTheVersion4FormInTheAskedCase) {
    struct Case {
        text::HexCase hexCase;
        std::regex form;
    } cases[] = {
        {text::HexCase::lower, std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")},
        {text::HexCase::upper, std::regex("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$")},
    };
    for (const auto& c : cases) {
        std::set<std::string> seen;
        std::set<char> variants;
        for (int i = 0; i < 256; ++i) {
            const std::string id = text::uuid4(c.hexCase);
            EXPECT_TRUE(std::regex_match(id, c.form)) << id;
            seen.insert(id);
            variants.insert(id[19]);
        }
        EXPECT_EQ(seen.size(), 256u) << "no id repeats";
        // Seeing all four allowed variant characters in 256 draws shows that the nibble's two low
        // bits are random, not fixed.
        EXPECT_EQ(variants.size(), 4u) << "the two free bits of the variant nibble vary";
    }
}

TEST(Text, LowerCaseIsTheSameInEveryLocale) {
    struct Case {
        std::string text, lower;
    } cases[] = {
        {"Com.Apple.PREVIEW", "com.apple.preview"},
        {"", ""},
        {"\xC3\x89" "COLE", "\xC3\xA9" "cole"},                    // ÉCOLE
        {"I", "i"},                                                 // no dotless i, whatever the locale
        {"\xC4\xB0", "i\xCC\x87"},                                  // İ: i with a combining dot
        {"\xE2\x84\xAA", "k"},                                      // Kelvin sign
        {"\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80"},  // МИР
    };
    for (const auto& c : cases) EXPECT_EQ(text::lower(c.text), c.lower) << c.text;
}
