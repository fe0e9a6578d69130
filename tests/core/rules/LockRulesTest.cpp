/*
 * Tests LockRules, the lock rules kept in rules.json. It covers the sorted, indented file form
 * written by save() and read back by load(), and the compact form of encoded() and decode(),
 * including decode()'s strict checks. rulesfile::read is a separate reader that takes the file in
 * buffers. One test requires it to agree with decode() on every text, cut into pieces of several
 * sizes, and another checks how it handles a failed read and a size limit. The last tests cover
 * parsing of allowance end times and LockReport's JSON form.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "core/rules/LockRules.hpp"
#include "core/rules/RulesFile.hpp"
#include "tests/fakes/TempDir.hpp"

using namespace qv;
using qv::test::TempDir;

namespace {

// Every field is set, including the three optionals; the assistant app's until carries a
// millisecond fraction so the round trip shows it survives.
LockRules fullRules() {
    return LockRules{true,
                     "2026-12-15T18:30:00Z",
                     "homework",
                     {"school.test", "dict.test"},
                     {"game.test"},
                     {AssistantAllow{"wiki.test", "2026-12-15T18:00:00Z"}},
                     30,
                     "7",
                     true,
                     std::vector<std::string>{"org.example.Pad"},
                     std::vector<AssistantApp>{AssistantApp{"org.example.Game", "2026-12-15T17:00:00.250Z"}}};
}

// Only the required fields are set: the lists are empty and the three optionals are absent.
LockRules openRules() {
    return LockRules{false, std::nullopt, "setup", {}, {}, {}, 60, "setup", std::nullopt, std::nullopt, std::nullopt};
}

// The seven keys decode() requires, without braces, so the rows can add keys after them or close
// the object as it is.
const std::string kRequired =
    R"("locked":true,"why":"w","allow":["a.test"],"block":[],"assistant_allow":[],"check_again_seconds":10,"version":"3")";

}  // namespace

TEST(LockRules, SavedFileHasSortedKeysAtEveryLevelAndRoundTrips) {
    TempDir dir;
    auto file = dir / "deep/er/rules.json";
    // save() also creates the missing folders deep and er.
    fullRules().save(file);
    // Keys are sorted at the top level and inside each allowance object, so domain and app come
    // before until. The indent is two spaces, the file ends in a newline, and lists keep their
    // given order.
    EXPECT_EQ(dir.read("deep/er/rules.json"),
              "{\n"
              "  \"allow\": [\n"
              "    \"school.test\",\n"
              "    \"dict.test\"\n"
              "  ],\n"
              "  \"app_lock\": true,\n"
              "  \"apps\": [\n"
              "    \"org.example.Pad\"\n"
              "  ],\n"
              "  \"assistant_allow\": [\n"
              "    {\n"
              "      \"domain\": \"wiki.test\",\n"
              "      \"until\": \"2026-12-15T18:00:00Z\"\n"
              "    }\n"
              "  ],\n"
              "  \"assistant_apps\": [\n"
              "    {\n"
              "      \"app\": \"org.example.Game\",\n"
              "      \"until\": \"2026-12-15T17:00:00.250Z\"\n"
              "    }\n"
              "  ],\n"
              "  \"block\": [\n"
              "    \"game.test\"\n"
              "  ],\n"
              "  \"check_again_seconds\": 30,\n"
              "  \"locked\": true,\n"
              "  \"until\": \"2026-12-15T18:30:00Z\",\n"
              "  \"version\": \"7\",\n"
              "  \"why\": \"homework\"\n"
              "}\n");
    EXPECT_EQ(LockRules::load(file), fullRules());

    // Absent optionals stay out of the file; empty lists are written as [].
    openRules().save(file);
    EXPECT_EQ(dir.read("deep/er/rules.json"),
              "{\n"
              "  \"allow\": [],\n"
              "  \"assistant_allow\": [],\n"
              "  \"block\": [],\n"
              "  \"check_again_seconds\": 60,\n"
              "  \"locked\": false,\n"
              "  \"version\": \"setup\",\n"
              "  \"why\": \"setup\"\n"
              "}\n");
    EXPECT_EQ(LockRules::load(file), openRules());
    // After two saves the folder holds only rules.json, so save() leaves no helper file behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "deep/er"), {}), 1);
}

// Each row pairs a JSON text with whether decode() accepts it. A missing required key is refused,
// and so is a number where a bool or string is due, 10.5 for the integer seconds, a non-string in
// a name list, or an allowance without until. An optional key may be null, which reads as absent,
// and unknown keys are ignored, even inside an assistant_apps entry. An optional key of the wrong
// type is refused.
TEST(LockRules, DecodeTable) {
    struct Case {
        std::string json;
        bool decodes;
    } cases[] = {
        {"{" + kRequired + "}", true},
        {"{" + kRequired + R"(,"until":null,"app_lock":null,"apps":null,"assistant_apps":null,"x":{}})", true},
        {"{" + kRequired + R"(,"apps":[],"assistant_apps":[{"app":"a","until":"u","x":1}]})", true},
        {R"({"why":"w","allow":[],"block":[],"assistant_allow":[],"check_again_seconds":10,"version":"3"})", false},
        {R"({"locked":true,"allow":[],"block":[],"assistant_allow":[],"check_again_seconds":10,"version":"3"})", false},
        {R"({"locked":true,"why":"w","block":[],"assistant_allow":[],"check_again_seconds":10,"version":"3"})", false},
        {R"({"locked":true,"why":"w","allow":[],"assistant_allow":[],"check_again_seconds":10,"version":"3"})", false},
        {R"({"locked":true,"why":"w","allow":[],"block":[],"check_again_seconds":10,"version":"3"})", false},
        {R"({"locked":true,"why":"w","allow":[],"block":[],"assistant_allow":[],"version":"3"})", false},
        {R"({"locked":true,"why":"w","allow":[],"block":[],"assistant_allow":[],"check_again_seconds":10})", false},
        {R"({"locked":1,"why":"w","allow":[],"block":[],"assistant_allow":[],"check_again_seconds":10,"version":"3"})", false},
        {R"({"locked":true,"why":"w","allow":[],"block":[],"assistant_allow":[],"check_again_seconds":10.5,"version":"3"})", false},
        {R"({"locked":true,"why":"w","allow":[],"block":[],"assistant_allow":[],"check_again_seconds":10,"version":3})", false},
        {R"({"locked":true,"why":"w","allow":[1],"block":[],"assistant_allow":[],"check_again_seconds":10,"version":"3"})", false},
        {R"({"locked":true,"why":"w","allow":[],"block":[null],"assistant_allow":[],"check_again_seconds":10,"version":"3"})", false},
        {R"({"locked":true,"why":"w","allow":[],"block":[],"assistant_allow":[{"domain":"d"}],"check_again_seconds":10,"version":"3"})", false},
        {"{" + kRequired + R"(,"app_lock":"yes"})", false},
        {"{" + kRequired + R"(,"apps":"a"})", false},
        {"{" + kRequired + R"(,"assistant_apps":[{"app":"a"}]})", false},
        {"{" + kRequired + R"(,"until":5})", false},
    };
    // An exception other than DecodeError would escape this try and fail the test, so every
    // refusal must use that type.
    for (const auto& c : cases) {
        bool ok = true;
        try {
            LockRules::decode(c.json);
        } catch (const DecodeError&) {
            ok = false;
        }
        EXPECT_EQ(ok, c.decodes) << c.json;
    }
    auto r = LockRules::decode("{" + kRequired + "}");
    // With only the required keys, all four optionals come back empty.
    EXPECT_FALSE(r.until || r.appLock || r.apps || r.assistantApps);
}

TEST(LockRules, WireFormIsCompactAndRoundTrips) {
    auto body = openRules().encoded();
    // No newline and no null: the output is compact, and absent optionals are left out rather than
    // written as null.
    EXPECT_EQ(body.find('\n'), std::string::npos);
    EXPECT_EQ(body.find("null"), std::string::npos);
    EXPECT_EQ(LockRules::decode(body), openRules());
    EXPECT_EQ(LockRules::decode(fullRules().encoded()), fullRules());
}

// load() returns an empty optional instead of throwing for every case here. These include empty or
// blank text, a non-object, a file cut in half, an unclosed object, missing keys, bytes that are
// not UTF-8, a missing file and a folder.
TEST(LockRules, DamagedOrPartialFilesLoadAsNothing) {
    TempDir dir;
    const std::string good = fullRules().fileText();
    const std::string cases[] = {"", "   ", "[]", "null", good.substr(0, good.size() / 2),
                                 "{" + kRequired, R"({"locked":true})", "\xff\xfe{}"};
    for (const auto& bytes : cases) {
        dir.write("rules.json", bytes);
        EXPECT_FALSE(LockRules::load(dir / "rules.json")) << bytes;
    }
    EXPECT_FALSE(LockRules::load(dir / "missing.json"));
    std::filesystem::create_directory(dir / "folder.json");
    EXPECT_FALSE(LockRules::load(dir / "folder.json"));
    // A link to a good file is not followed.
    dir.write("real.json", good);
    std::filesystem::create_symlink(dir / "real.json", dir / "link.json");
    // The same text loads when read directly, so the link is refused for being a link, not for its
    // content.
    EXPECT_TRUE(LockRules::load(dir / "real.json"));
    EXPECT_FALSE(LockRules::load(dir / "link.json"));
}

// The name lists are read apart from the rest of the file: the same strictness, and the last of
// a repeated key counts as in any other JSON object.
TEST(LockRules, NameListsInTheFileAreStrict) {
    TempDir dir;
    const std::string rest =
        R"("locked":true,"why":"w","assistant_allow":[],"check_again_seconds":30,"version":"v")";
    // A list is taken only from the last use of its key, and it must be an array of strings. An
    // earlier use of any type is overruled by a later good one, while a bad last one, or a missing
    // block, fails the whole load.
    const struct {
        std::string lists;
        std::optional<std::vector<std::string>> allow, block;
    } cases[] = {
        {R"("allow":["a.test","B.test"],"block":[])", {{"a.test", "B.test"}}, {{}}},
        {R"("allow":["x.test"],"block":["y.test"],"allow":["z.test"])", {{"z.test"}}, {{"y.test"}}},
        {R"("allow":"x.test","block":[],"allow":["z.test"])", {{"z.test"}}, {{}}},
        {R"("allow":["x.test"],"block":[],"allow":"z.test")", std::nullopt, std::nullopt},
        {R"("allow":["a.test",1],"block":[])", std::nullopt, std::nullopt},
        {R"("allow":["a.test",null],"block":[])", std::nullopt, std::nullopt},
        {R"("allow":[["a.test"]],"block":[])", std::nullopt, std::nullopt},
        {R"("allow":[],"block":[{"a":"b.test"}])", std::nullopt, std::nullopt},
        {R"("allow":[])", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        dir.write("rules.json", "{" + c.lists + "," + rest + "}");
        auto loaded = LockRules::load(dir / "rules.json");
        // The load must fail exactly when the row's expected allow is absent; the expected block
        // is then absent too.
        ASSERT_EQ(loaded.has_value(), c.allow.has_value()) << c.lists;
        if (!loaded) continue;
        EXPECT_EQ(loaded->allow, *c.allow) << c.lists;
        EXPECT_EQ(loaded->block, *c.block) << c.lists;
        EXPECT_EQ(loaded->version, "v");
    }
}

// rules.json is read a buffer at a time with its own reading of the top level: every text, cut
// at every place, must give what decode() gives for it, or nothing where decode() refuses.
TEST(LockRules, TheFileReadInPiecesTakesExactlyWhatDecodeTakes) {
    const std::string rest =
        R"("locked":true,"why":"w","assistant_allow":[],"check_again_seconds":30,"version":"v")";
    auto doc = [&](const std::string& lists) { return "{" + lists + "," + rest + "}"; };
    // The texts cover a UTF-8 byte order mark, whole and cut short, and whitespace around tokens.
    // They include escapes, among them a surrogate pair and a lone surrogate, invalid and overlong
    // UTF-8, and a raw tab inside a string. Others hold repeated keys, trailing commas, stray
    // values in lists, brackets inside strings, nested unknown values, malformed numbers and
    // literals, and text after the object. The NUL cases use std::string with an explicit length,
    // because the const char* constructor would stop at the first NUL.
    const std::string texts[] = {
        fullRules().fileText(),
        openRules().encoded(),
        "\xEF\xBB\xBF" + fullRules().encoded(),
        "\xEF\xBB" + fullRules().encoded(),
        " \t\r\n" + doc(R"( "allow" : [ "a.test" , "b.test" ] , "block" : [ ] )") + " \n",
        doc(R"("allow":["q\"uote.test","back\\slash.test","\u00fc.test","\ud83d\ude00.test"],"block":[])"),
        doc(R"("allow":["b\u00fccher.test","caf)" "\xC3\xA9" R"(.test"],"block":[])"),
        doc(R"("allow":["\ud800.test"],"block":[])"),
        doc(R"("allow":["bad)" "\xFF" R"(.test"],"block":[])"),
        doc(R"("allow":["over)" "\xC0\xAF" R"(long.test"],"block":[])"),
        doc("\"allow\":[\"tab\there.test\"],\"block\":[]"),
        doc(R"("allow":["a.test"],"block":[],"allow":["z.test"])"),
        doc(R"("allow":["a.test"],"block":[],"allow":"z.test")"),
        doc(R"("allow":"a.test","block":[],"allow":["z.test"])"),
        doc(R"("allow":["a.test",],"block":[])"),
        doc(R"("allow":[{"a":1},"b.test",[2],3],"block":[],"allow":["z.test"])"),
        doc(R"("allow":["a.test",1,null],"block":[])"),
        doc(R"("allow":["a.test",1 ],"block":[])"),
        doc(R"("allow":["a.test",1x],"block":[],"allow":["z.test"])"),
        doc(R"("allow":["a.test" "b.test"],"block":[])"),
        doc(R"("allow":["a.test"],"block":[], "why":"]}\"[{", "extra":{"k":[1,{"x":"}"}],"n":-1.5e3})"),
        doc(R"("allow":[],"block":[],"apps":["org.example.Pad"],"app_lock":false,"until":null)"),
        doc(R"("allow":[],"block":[],"check_again_seconds":30.0)"),
        doc(R"("allow":[],"block":[],"n":01)"),
        doc(R"("allow":[],"block":[],"n":-)"),
        doc(R"("allow":[],"block":[],"n":tru)"),
        doc(R"("allow":[],"block":[],"n":[1}])"),
        doc(R"("allow":[],"block":[],"n":"unterminated)"),
        doc(R"("allow":[],"block":[],"n":"x"])"),
        "{" + rest + R"(,"allow":[],"block":[]} x)",
        "{" + rest + R"(,"allow":[],"block":[])",
        "[]",
        "",
        "{}",
        // The parser ends the text at a NUL.
        "{" + rest + R"(,"allow":[],"block":[]})" + std::string("\0 trailing", 10),
        R"({"allow":[],"block":[],"n":30)" + std::string("\0\0,", 3) + rest + "}",
    };
    for (const auto& text : texts) {
        std::optional<LockRules> decoded;
        try {
            // decoded stays empty when decode() throws, and empty is then the result the reader
            // must give for that text.
            decoded = LockRules::decode(text);
        } catch (const DecodeError&) {
        }
        // Pieces of 1, 2, 3 and 7 bytes put cuts inside every token, escape and multi-byte
        // character; text.size() + 1 reads the whole text in one piece.
        for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, text.size() + 1})
            EXPECT_EQ(rulesfile::read(text, piece), decoded) << text << " in pieces of " << piece;
    }
}

TEST(LockRules, TheFileReaderRefusesAFailedReadOrTooMuch) {
    const std::string text = fullRules().fileText();
    std::string_view left = text;
    // Hands out up to 16 bytes at a time until less than half of the text is left, then returns
    // -1, so the read fails partway.
    const rulesfile::Feed failsHalfway = [&](char* into, std::size_t room) -> long {
        if (left.size() < text.size() / 2) return -1;
        const std::size_t n = std::min<std::size_t>(room, 16);
        std::memcpy(into, left.data(), n);
        left.remove_prefix(n);
        return static_cast<long>(n);
    };
    EXPECT_FALSE(rulesfile::read(failsHalfway, 1 << 20, 16));
    left = text;
    // Copies as much as fits in room; once the text is used up it returns 0, which the last call
    // below shows ends the input.
    const rulesfile::Feed whole = [&](char* into, std::size_t room) -> long {
        const std::size_t n = std::min(room, left.size());
        std::memcpy(into, left.data(), n);
        left.remove_prefix(n);
        return static_cast<long>(n);
    };
    // The second argument is the largest total accepted: one byte under the text's length is
    // refused, and exactly its length reads.
    EXPECT_FALSE(rulesfile::read(whole, text.size() - 1, 64));
    // left must be reset, because both feeds share it by reference and the last read used it up.
    left = text;
    EXPECT_EQ(rulesfile::read(whole, text.size(), 64), fullRules());
}

TEST(LockRules, SaveThrowsAndKeepsTheOldFileWhenItCannotWrite) {
    TempDir dir;
    auto file = dir / "rules.json";
    openRules().save(file);
    dir.write("blocker", "x");
    // The parent path runs through a regular file, so the folder cannot be made and save() throws.
    EXPECT_ANY_THROW(openRules().save(dir / "blocker/rules.json"));
    // The folder cannot take a new file: the old one stays whole.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
    // Root ignores permission bits, so this check runs only for other users.
    if (::geteuid() != 0) {
        EXPECT_ANY_THROW(fullRules().save(file));
        EXPECT_EQ(LockRules::load(file), openRules());
    }
    ::chmod(dir.path().c_str(), 0700);
}

TEST(AssistantAllowances, UntilTextParsesWithAndWithoutFraction) {
    using namespace std::chrono;
    // Times need T between the date and the time, and must end in Z or a numeric offset. The
    // +01:00 case is converted, so 11:17:04+01:00 is the same instant as 10:17:04Z, and .250 adds
    // 250 ms.
    const auto base = sys_days{2026y / December / 15} + 10h + 17min + 4s;
    struct Case {
        std::string text;
        std::optional<TimePoint> want;
    } cases[] = {
        {"2026-12-15T10:17:04Z", base},
        {"2026-12-15T10:17:04.250Z", base + 250ms},
        {"2026-12-15T11:17:04+01:00", base},
        {"2026-12-15 10:17:04Z", std::nullopt},
        {"tomorrow", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // Both allowance types give the same result for the same text.
        EXPECT_EQ(AssistantAllow("d", c.text).untilDate(), c.want) << c.text;
        EXPECT_EQ(AssistantApp("a", c.text).untilDate(), c.want) << c.text;
    }
}

TEST(LockReport, ConstructorLeavesAppsEmptyAndEncodingSkipsAbsentLocked) {
    // The constructor takes dns, detail, locked and version, and sets apps to "".
    LockReport r("filtered", "ok", std::nullopt, "7");
    EXPECT_EQ(r.apps, "");
    EXPECT_EQ(Json::parse(r.encoded()),
              Json::parse(R"({"dns":"filtered","detail":"ok","version":"7","apps":""})"));
    LockReport l("normal", "away", false, "8");
    EXPECT_EQ(Json::parse(l.encoded()),
              Json::parse(R"({"dns":"normal","detail":"away","locked":false,"version":"8","apps":""})"));
    EXPECT_EQ(LockReport::decode(l.encoded()), l);
    // encoded() leaves out an absent locked but writes false, and decode() keeps the two apart, so
    // these reports compare unequal.
    EXPECT_NE(l, LockReport("normal", "away", std::nullopt, "8"));

    // A null locked decodes as absent, while a missing apps or version, or a locked that is a
    // string, throws.
    EXPECT_EQ(LockReport::decode(R"({"dns":"d","detail":"x","version":"v","apps":"a","locked":null})").apps, "a");
    for (const char* bad : {R"({"dns":"d","detail":"x","version":"v"})",
                            R"({"dns":"d","detail":"x","apps":""})",
                            R"({"dns":"d","detail":"x","version":"v","apps":"","locked":"no"})"}) {
        EXPECT_THROW(LockReport::decode(bad), DecodeError) << bad;
    }
}
