/*
 * Checks how AppInfo turns bundle values into a version, a numeric build and a platform, how it
 * prints its version line, and how it round-trips through JSON. It also checks how UpdateAnswer
 * replies decode and how SignedBinary checks a detached Ed25519 signature over a whole program.
 * Table tests pass each input through the real parser and compare the result with an expected
 * value or a thrown DecodeError. The signature tests build base64 key and signature text with
 * libsodium, so only the verifier is under test. They then add whitespace, bad padding, other
 * alphabets or wrong lengths around otherwise valid material.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "core/platform/Bundle.hpp"
#include "core/service/AppInfo.hpp"

using namespace qv;

namespace {

// Wraps a JSON object as bundle::Info, so tests can hand AppInfo::of any bundle keys without a
// bundle file on disk.
bundle::Info infoWith(Json values) {
    return bundle::Info{std::move(values)};
}

// Turns hex text into raw bytes, two digits per byte; an odd last digit is dropped because the
// size is halved with integer division. For example "ab01" gives two bytes.
std::string unhex(std::string_view hex) {
    std::string out(hex.size() / 2, '\0');
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return out;
}

// Encodes bytes as base64 in the original alphabet with padding, which is the form verified
// expects for keys and signatures.
std::string base64(std::string_view bytes) {
    // The length libsodium reports includes room for the NUL it writes; for 32 bytes it is 45,
    // that is 44 characters plus the NUL.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// Swaps '+' for '-' and '/' for '_', giving the URL-safe alphabet, so a case can show that
// verified reads only the original alphabet.
std::string urlSafe(std::string text) {
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return text;
}

}  // namespace

// parseBuild accepts only plain decimal digits, with leading zeros allowed and at most one leading
// '+'. The value must fit in int64 and be at least 200000000000. Anything else yields 0: a smaller
// value, surrounding whitespace, a trailing newline, an embedded NUL, a '-', a doubled sign, hex,
// exponent or decimal point, or overflow past 9223372036854775807.
TEST(AppInfo, BuildNumberTable) {
    struct Case {
        std::string text;
        std::int64_t build;
    } cases[] = {
        {"300000000000", 300000000000},
        {"+300000000000", 300000000000},
        {"200000000000", 200000000000},
        {"0200000000000", 200000000000},
        {"9223372036854775807", 9223372036854775807},
        {"199999999999", 0},
        {"1", 0},
        {"-5", 0},
        {"-300000000000", 0},
        {"", 0},
        {"+", 0},
        {"-", 0},
        {"++300000000000", 0},
        {"+-300000000000", 0},
        {" 300000000000", 0},
        {"300000000000\n", 0},
        {"300000000000 ", 0},
        {"2026.1", 0},
        {"3e11", 0},
        {"0x300000000000", 0},
        {"9223372036854775808", 0},
        {"99999999999999999999999", 0},
        {std::string("300000000000\0", 13), 0},
    };
    for (const auto& c : cases) {
        // The message quotes the input, so cases that differ only by a space, a newline or a NUL
        // stay distinguishable in a failure.
        EXPECT_EQ(AppInfo::parseBuild(c.text), c.build) << '"' << c.text << '"';
        // The same rule holds through the bundle reading.
        EXPECT_EQ(AppInfo::of(infoWith({{"CFBundleVersion", c.text}})).build, c.build) << c.text;
    }
}

// Each case gives bundle keys and the whole expected AppInfo. A version that is not text falls
// back to "dev", while an empty text version is kept empty. A build given as a JSON number or
// null, rather than text, counts as 0. The platform is "mac" in every case.
TEST(AppInfo, OfBundleValues) {
    struct Case {
        const char* name;
        Json values;
        AppInfo expected;
    } cases[] = {
        {"complete",
         {{"CFBundleShortVersionString", "1.4.2"}, {"CFBundleVersion", "300000000001"}},
         {"1.4.2", 300000000001, "mac"}},
        {"nothing", Json::object(), {"dev", 0, "mac"}},
        {"version is a number",
         {{"CFBundleShortVersionString", 3}, {"CFBundleVersion", "300000000000"}},
         {"dev", 300000000000, "mac"}},
        {"empty version stays empty", {{"CFBundleShortVersionString", ""}}, {"", 0, "mac"}},
        {"build is a number, not text",
         {{"CFBundleShortVersionString", "2.0"}, {"CFBundleVersion", 300000000000}},
         {"2.0", 0, "mac"}},
        {"build is null (a date or data value)",
         {{"CFBundleShortVersionString", "2.0"}, {"CFBundleVersion", nullptr}},
         {"2.0", 0, "mac"}},
    };
    for (const auto& c : cases) EXPECT_EQ(AppInfo::of(infoWith(c.values)), c.expected) << c.name;
}

// updatesItself needs both a non-zero build and a true argument. When either is missing,
// versionLine appends the developer suffix to "Version <version>".
TEST(AppInfo, VersionLineAndSelfUpdate) {
    const AppInfo release{"1.4.2", 300000000000, "mac"};
    const AppInfo developer{"1.4.2", 0, "mac"};
    // The suffix uses a typographic apostrophe (U+2019), so the comparison is byte-exact against
    // its UTF-8 encoding, not an ASCII quote.
    const std::string devSuffix = " (developer build: doesn\u2019t update itself)";

    EXPECT_TRUE(release.updatesItself(true));
    EXPECT_EQ(release.versionLine(true), "Version 1.4.2");
    // Without the public update key even a numbered build is a developer build.
    EXPECT_FALSE(release.updatesItself(false));
    EXPECT_EQ(release.versionLine(false), "Version 1.4.2" + devSuffix);
    EXPECT_FALSE(developer.updatesItself(true));
    EXPECT_EQ(developer.versionLine(true), "Version 1.4.2" + devSuffix);
}

// toJson writes the three keys in alphabetical order and keeps build a JSON integer, so decode
// reads the dumped text back into an equal AppInfo.
TEST(AppInfo, JsonHasExactlyTheThreeKeys) {
    const AppInfo info{"1.4.2", 300000000000, "mac"};
    Json j = info.toJson();
    EXPECT_EQ(j.dump(), R"({"build":300000000000,"platform":"mac","version":"1.4.2"})");
    EXPECT_TRUE(j["build"].is_number_integer());
    EXPECT_EQ(AppInfo::decode(j.dump()), info);
    // A developer build still writes every key.
    EXPECT_EQ(AppInfo{}.toJson().dump(), R"({"build":0,"platform":"mac","version":"dev"})");
}

// decode needs all three keys under their exact lowercase names, text for version and platform,
// and an integer build. Extra keys are ignored. Null, a quoted or fractional build, a numeric
// version, a non-object or an empty body all throw DecodeError.
TEST(AppInfo, DecodeTable) {
    struct Case {
        const char* body;
        bool decodes;
    } cases[] = {
        {R"({"version":"1","build":5,"platform":"mac"})", true},
        {R"({"version":"1","build":5,"platform":"mac","extra":{"x":[1]}})", true},
        {R"({"version":"1","build":5})", false},
        {R"({"version":"1","build":null,"platform":"mac"})", false},
        {R"({"version":"1","build":"5","platform":"mac"})", false},
        {R"({"version":"1","build":5.5,"platform":"mac"})", false},
        {R"({"version":1,"build":5,"platform":"mac"})", false},
        {R"({"Version":"1","build":5,"platform":"mac"})", false},
        {"[]", false},
        {"", false},
    };
    for (const auto& c : cases) {
        if (c.decodes)
            EXPECT_NO_THROW(AppInfo::decode(c.body)) << c.body;
        else
            EXPECT_THROW(AppInfo::decode(c.body), DecodeError) << c.body;
    }
}

// A reply needs a text "channel". "update" may be missing or null, meaning no offer; when present
// it must be an object with a text version and an integer build. Extra keys at either level are
// ignored, and anything else throws DecodeError.
TEST(UpdateAnswer, DecodeTable) {
    struct Case {
        const char* body;
        std::optional<UpdateAnswer> expected;  // nothing: the reply fails to decode
    } cases[] = {
        {R"({"channel":"stable"})", UpdateAnswer{"stable", std::nullopt}},
        {R"({"channel":"stable","update":null})", UpdateAnswer{"stable", std::nullopt}},
        {R"({"channel":"beta","update":{"version":"1.5","build":300000000002}})",
         UpdateAnswer{"beta", UpdateOffer{"1.5", 300000000002}}},
        {R"({"channel":"beta","update":{"version":"1.5","build":3,"notes":"x"},"extra":true})",
         UpdateAnswer{"beta", UpdateOffer{"1.5", 3}}},
        {R"({"update":{"version":"1.5","build":3}})", std::nullopt},
        {R"({"channel":null})", std::nullopt},
        {R"({"channel":7})", std::nullopt},
        {R"({"channel":"stable","update":{"version":"1.5"}})", std::nullopt},
        {R"({"channel":"stable","update":{"build":3}})", std::nullopt},
        {R"({"channel":"stable","update":{"version":"1.5","build":"3"}})", std::nullopt},
        {R"({"channel":"stable","update":{"version":"1.5","build":null}})", std::nullopt},
        {R"({"channel":"stable","update":"1.5"})", std::nullopt},
        {R"({"channel":"stable","update":{}})", std::nullopt},
        {R"({"Channel":"stable"})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.expected)
            EXPECT_EQ(UpdateAnswer::decode(c.body), *c.expected) << c.body;
        else
            EXPECT_THROW(UpdateAnswer::decode(c.body), DecodeError) << c.body;
    }
}

// ---- signed program ----

namespace {

// RFC 8032, section 7.1, tests 1 and 2.
const std::string key1 = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
// Keys and signatures are held as raw bytes here and base64-encoded inside the tests, so the
// length cases can cut or extend the bytes before encoding.
const std::string sig1 = unhex(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
    "b46bd25bf5f0595bbe24655141438e7a100b");
const std::string key2 = unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
const std::string sig2 = unhex(
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
    "1d8c387b2eaeb4302aeeb00d291612bb0c00");
// The one-byte message that the second key and signature belong to; the first pair goes with the
// empty program in the first case.
const std::string msg2 = "\x72";

}  // namespace

// verified trims whitespace from both ends of both texts, including tabs, CR LF, no-break spaces
// and the line separator. It rejects whitespace inside either text, missing padding, trailing or
// stray characters, and the URL-safe alphabet. A key that does not decode to exactly 32 bytes, or
// a signature that does not decode to exactly 64 bytes, also fails. Any change to the program, or
// a key that does not match, fails too.
TEST(SignedBinary, VerifiesTable) {
    const std::string k1 = base64(key1), s1 = base64(sig1);
    const std::string k2 = base64(key2), s2 = base64(sig2);
    struct Case {
        const char* name;
        std::string bytes, signature, key;
        bool verified;
    } cases[] = {
        {"empty program", "", s1, k1, true},
        {"one byte", msg2, s2, k2, true},
        {"signature ends in a line break", msg2, s2 + "\n", k2, true},
        {"spaces and tabs around both", msg2, "  \t" + s2 + " \r\n", " " + k2 + "\n\n", true},
        {"no-break spaces around", msg2, "\u00A0" + s2 + "\u00A0", k2 + "\u2028", true},
        {"changed byte", "\x73", s2, k2, false},
        {"extra byte", msg2 + std::string(1, '\0'), s2, k2, false},
        {"signature of another key", msg2, s1, k2, false},
        {"another key", msg2, s2, k1, false},
        {"line break inside the signature", msg2, s2.substr(0, 40) + "\n" + s2.substr(40), k2,
         false},
        {"line break inside the key", msg2, s2, k2.substr(0, 20) + "\n" + k2.substr(20), false},
        {"empty signature", msg2, "", k2, false},
        {"blank signature", msg2, " \n ", k2, false},
        {"empty key", msg2, s2, "", false},
        {"key of 31 bytes", msg2, s2, base64(key2.substr(0, 31)), false},
        {"key of 33 bytes", msg2, s2, base64(key2 + "\x01"), false},
        {"signature of 63 bytes", msg2, base64(sig2.substr(0, 63)), k2, false},
        {"signature of 65 bytes", msg2, base64(sig2 + "\x01"), k2, false},
        {"signature without padding", msg2, s2.substr(0, s2.size() - 2), k2, false},
        {"signature with garbage after", msg2, s2 + "!", k2, false},
        {"signature with a stray character", msg2, "*" + s2.substr(1), k2, false},
        {"url-safe alphabet", msg2, urlSafe(s2), k2, false},
        {"all-zero key", msg2, s2, base64(std::string(32, '\0')), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SignedBinary::verified(c.bytes, c.signature, c.key), c.verified) << c.name;
}

// A 200000-byte program signed with a fresh key pair shows that the signature covers every byte:
// flipping one bit at the start, middle or end, or dropping the last byte, fails verification.
TEST(SignedBinary, WholeProgramCountsAndOneFlippedByteFails) {
    // sodium_init returns 0 or 1 on success and -1 on failure, hence the >= 0 check before
    // generating keys.
    ASSERT_GE(sodium_init(), 0);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    std::string program(200000, '\0');
    // Fills the program with a repeating but non-constant byte pattern, so it is not uniform.
    for (std::size_t i = 0; i < program.size(); ++i) program[i] = static_cast<char>(i * 31 + 7);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(program.data()),
                         program.size(), sk);
    const std::string key = base64({reinterpret_cast<char*>(pk), sizeof pk});
    const std::string signature = base64({reinterpret_cast<char*>(sig), sizeof sig});

    EXPECT_TRUE(SignedBinary::verified(program, signature, key));
    for (std::size_t at : {std::size_t{0}, program.size() / 2, program.size() - 1}) {
        std::string changed = program;
        // XOR with 0x01 flips only the lowest bit, the smallest possible change to one byte.
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        EXPECT_FALSE(SignedBinary::verified(changed, signature, key)) << at;
    }
    EXPECT_FALSE(SignedBinary::verified(program.substr(0, program.size() - 1), signature, key));
}
