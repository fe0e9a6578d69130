#include <gtest/gtest.h>

#include "core/Text.hpp"
#include "core/platform/Tools.hpp"

using namespace qv;

TEST(Text, RepairUtf8ReplacesEachMaximalInvalidSubsequence) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        std::string repaired;
    } cases[] = {
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},  // valid stays
        {"a\x80" "b", "a" + R + "b"},                     // lone continuation byte
        {"\xC0\xAF", R + R},                              // overlong: C0 never starts a character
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
    for (const auto& c : cases) EXPECT_EQ(repairUtf8(c.bytes), c.repaired) << c.bytes;
}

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
    for (const auto& c : cases) EXPECT_EQ(text::firstCharacters(c.text, c.count), c.cut) << c.text;

    std::string many;
    for (int i = 0; i < 300; ++i) many += e;
    std::string expected;
    for (int i = 0; i < 200; ++i) expected += e;
    EXPECT_EQ(text::firstCharacters(many, 200), expected);
}
