/*
 * Checks how the resolver side of the lock rules turns raw names into lower-case ASCII domain
 * names and writes them into the allowed and blocked name files. Separate tests cover cleaning
 * single names, removing duplicates, time-limited allowances and header lines that carry the rules
 * version. Other tests fix the resolver configuration text byte for byte and parse the
 * network-service tool's output. Every test is a pure call on `ResolverConfig` or
 * `NetworkServices` with a fixed instant as "now", so results depend only on the inputs.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/rules/LockRules.hpp"

using namespace qv;
using namespace std::chrono;

namespace {

// Fixed instant used as "now" by every expiry check; allowance ends are placed one second before
// it, exactly on it, or after it.
const TimePoint kNow = sys_days{2026y / December / 15} + 10h + 17min + 4s;

// Allowance ends are text in the wire time format, so tests build them with the same formatter the
// parser must read back.
std::string at(TimePoint t) { return wire::formatTime(t); }

std::string label(std::size_t n) { return std::string(n, 'a'); }

// A name of exactly `total` characters made of 63-character labels and a short last one.
std::string nameOfLength(std::size_t total) {
    // Adds 63-character labels plus a dot while more than 64 characters remain, then fills the
    // rest with one last label. For 253 that gives three labels (192 characters) and a last label
    // of 61; 254 ends with 62 and 250 with 58, so each label stays within the 63-character limit.
    std::string name;
    while (total - name.size() > 64) name += label(63) + ".";
    name += label(total - name.size());
    return name;
}

// Only the locked flag, the two name lists, the allowances and the version vary here; the version
// defaults to "7", which is why the expected headers read "rules 7".
LockRules rules(bool locked, std::vector<std::string> allow, std::vector<std::string> block,
                std::vector<AssistantAllow> allowances, std::string version = "7") {
    return LockRules{locked, std::nullopt, "why", std::move(allow), std::move(block), std::move(allowances),
                     30, std::move(version), std::nullopt, std::nullopt, std::nullopt};
}

}  // namespace

// Each raw entry is cleaned on its own and either maps to exactly one name or is dropped. Cleaning
// trims ASCII and Unicode white space, lower-cases, strips trailing dots and converts to IDNA. It
// rejects wildcards, single labels, empty labels, hyphens at label edges, underscores, labels over
// 63 characters and names over 253.
TEST(NameCleaning, EachEntryOnItsOwn) {
    // Guards the helper first, so the length cases below really test the 253 and 254 limits.
    ASSERT_EQ(nameOfLength(253).size(), 253u);
    struct Case {
        std::string raw;
        std::optional<std::string> want;
    } cases[] = {
        {" Example.COM. ", "example.com"},
        {"\tEXAMPLE.com\r\n", "example.com"},
        {"example.com...", "example.com"},
        {"...", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"*.example.com", std::nullopt},
        {"localhost", std::nullopt},
        {"-bad.example", std::nullopt},
        {"bad-.example", std::nullopt},
        {"a_b.example", std::nullopt},
        {"example..com", std::nullopt},
        {".example.com", std::nullopt},
        {"exa mple.com", std::nullopt},
        {"10.0.0.1", "10.0.0.1"},
        {"xn--bcher-kva.example", "xn--bcher-kva.example"},
        {label(63) + ".test", label(63) + ".test"},
        {label(64) + ".test", std::nullopt},
        {nameOfLength(253), nameOfLength(253)},
        {nameOfLength(254), std::nullopt},
        {nameOfLength(253) + ".", nameOfLength(253)},
        // Non-ASCII names go to their IDNA form; white space is Unicode white space.
        {"Bücher.Example", "xn--bcher-kva.example"},
        {"\xC2\xA0münchen.de\xE3\x80\x80", "xn--mnchen-3ya.de"},
        {"\xC2\xA0school.test", "school.test"},
        {"faß.de", "xn--fa-hia.de"},
        {"例え.テスト", "xn--r8jz45g.xn--zckzah"},
        {"ｅｘａｍｐｌｅ．ｃｏｍ", "example.com"},
        {"bücher.example.", "xn--bcher-kva.example"},
        {"\xCC\x81" "abc.example", std::nullopt},      // begins with a combining mark
        {"ex\xE2\x80\xAE" "ample.test", std::nullopt},  // right-to-left override
        {"bad\xFF.test", std::nullopt},                 // not UTF-8
        {"ü." + nameOfLength(250), std::nullopt},       // too long once encoded
        {"ü_x.example", std::nullopt},
    };
    for (const auto& c : cases) {
        // A one-element input shows that a bad entry disappears from the result instead of causing
        // an error or an empty string.
        auto got = ResolverConfig::clean({c.raw});
        if (c.want) {
            EXPECT_EQ(got, std::vector<std::string>{*c.want}) << c.raw;
        } else {
            // On failure, prints the first name that was wrongly kept.
            EXPECT_TRUE(got.empty()) << c.raw << " -> " << (got.empty() ? "" : got[0]);
        }
    }
}

TEST(NameCleaning, KeepsFirstAppearancesInOrder) {
    // Duplicates are judged after cleaning, so " Example.COM. ", "EXAMPLE.com" and "example.com"
    // count as one, and so do "bücher.example" and its xn-- form. The first appearance keeps its
    // position and invalid entries like "bad_" leave no gap.
    EXPECT_EQ(ResolverConfig::clean({"b.test", " Example.COM. ", "bad_", "EXAMPLE.com", "a.test", "b.test.",
                                     "bücher.example", "xn--bcher-kva.example", "example.com"}),
              (std::vector<std::string>{"b.test", "example.com", "a.test", "xn--bcher-kva.example"}));
    // Empty input gives empty output.
    EXPECT_TRUE(ResolverConfig::clean({}).empty());
}

TEST(NameCleaning, DomainTestAndIdnaOnTheirOwn) {
    // isDomain checks a name that is already cleaned: lower case only, at least two labels, no
    // leading or trailing dot, all-digit labels allowed.
    EXPECT_TRUE(ResolverConfig::isDomain("a.b"));
    EXPECT_TRUE(ResolverConfig::isDomain("1.2.3.4"));
    EXPECT_TRUE(ResolverConfig::isDomain("a-b.c-d"));
    for (const char* bad : {"a", "a.", ".a", "a..b", "A.b", "a.*", "a.b-", "", "a b.c"})
        EXPECT_FALSE(ResolverConfig::isDomain(bad)) << bad;
    // idna converts on its own without trimming; a name starting with a combining mark gives no
    // result.
    EXPECT_EQ(ResolverConfig::idna("bücher.example"), "xn--bcher-kva.example");
    EXPECT_EQ(ResolverConfig::idna("\xCC\x81" "abc.example"), std::nullopt);
}

TEST(NameLists, ExactBytesLockedAndFree) {
    // An allowance counts only while its end lies strictly after now, and an end that cannot be
    // read counts as ended. "frac.test" ends 250 ms after now, so it is allowed at now and gone
    // one second later.
    const std::vector<AssistantAllow> allowances = {
        {"Extra.test", at(kNow + 1s)},         // ends after now: allowed
        {"ended.test", at(kNow)},              // ends exactly now: gone
        {"past.test", at(kNow - 1s)},          // gone
        {"unreadable.test", "soon"},           // unreadable: gone
        {"ads.test", at(kNow + 1h)},           // blocked wins over an allowance
        {"frac.test", "2026-12-15T10:17:04.250Z"},
    };
    // The allow list contains a case duplicate ("School.test" and "school.test") and a name that
    // is also blocked ("game.test"). The blocked list has one mixed-case entry.
    auto locked = rules(true, {"School.test", "game.test", "wiki.test", "school.test"}, {"game.test", "ADS.test"},
                        allowances);
    auto lockedFiles = ResolverConfig::files(locked, kNow);
    // The allowed file is the header, then the cleaned allow list without blocked names, then the
    // active allowances in order. "game.test" and the "ads.test" allowance are missing because
    // blocked names win.
    EXPECT_EQ(lockedFiles.allowed,
              "# Quorvane: locked, rules 7\nschool.test\nwiki.test\nextra.test\nfrac.test\n");
    // When locked, the blocked file puts the catch-all "*.*" line right after the header; the
    // listed blocked names still follow it.
    EXPECT_EQ(lockedFiles.blocked, "# Quorvane: locked, rules 7\n*.*\ngame.test\nads.test\n");

    // The free copy differs only in its lock flag and version, so the name lines stay the same and
    // only the header and the catch-all line change.
    auto freeRules = locked;
    freeRules.locked = false;
    freeRules.version = "setup";
    auto freeFiles = ResolverConfig::files(freeRules, kNow);
    EXPECT_EQ(freeFiles.allowed, "# Quorvane: free, rules setup\nschool.test\nwiki.test\nextra.test\nfrac.test\n");
    EXPECT_EQ(freeFiles.blocked, "# Quorvane: free, rules setup\ngame.test\nads.test\n");

    // With no names, each file is just its header, plus the catch-all line in the blocked file
    // when locked.
    auto empty = ResolverConfig::files(rules(true, {}, {}, {}), kNow);
    EXPECT_EQ(empty.allowed, "# Quorvane: locked, rules 7\n");
    EXPECT_EQ(empty.blocked, "# Quorvane: locked, rules 7\n*.*\n");
    auto emptyFree = ResolverConfig::files(rules(false, {}, {}, {}), kNow);
    EXPECT_EQ(emptyFree.allowed, "# Quorvane: free, rules 7\n");
    EXPECT_EQ(emptyFree.blocked, "# Quorvane: free, rules 7\n");

    // One second later the short allowances have ended.
    EXPECT_EQ(ResolverConfig::allowed(locked, kNow + 1s),
              (std::vector<std::string>{"school.test", "wiki.test"}));
    // blocked() does not depend on the time and keeps the order of its first appearances.
    EXPECT_EQ(ResolverConfig::blocked(locked), (std::vector<std::string>{"game.test", "ads.test"}));
}

// The list files are built apart from allowed() and blocked() (straight into their text): both
// must give the same names, also for repeats, blocked names that are allowed too, names that
// clean to the same text and names that share a hash bucket's neighbourhood.
TEST(NameLists, FilesHoldExactlyTheCleanedLists) {
    // Builds 3000 entries from repeated, mixed-case, blocked, invalid and non-ASCII names, so the
    // file writer and the list functions are compared on many collisions.
    std::vector<std::string> allow, block;
    for (int i = 0; i < 3000; ++i) {
        // Appended, not "literal" + string: GCC 12 at -O3 misreads that as an overlapping copy.
        const auto name = [](const char* head, int n, const char* tail) {
            return std::string(head).append(std::to_string(n)).append(tail);
        };
        // i % 1700 repeats the first 1300 names a second time.
        allow.push_back(name("n", i % 1700, ".test"));
        // Every third entry is blocked in a padded, upper-case, trailing-dot form that cleans to
        // an allowed name; for example i = 3 blocks "n3.test".
        if (i % 3 == 0) block.push_back(name(" N", i % 2000, ".TEST. "));
        // These underscore names are always rejected and must be skipped by both paths.
        if (i % 7 == 0) allow.push_back(name("bad_", i, ".test"));
        // Only 50 distinct non-ASCII names, each repeated, which must come out in their xn-- form
        // once each.
        if (i % 11 == 0) allow.push_back(name("bücher", i % 50, ".test"));
    }
    for (bool locked : {true, false}) {
        // "n5.test" is already on the allow list and not blocked, so the allowance must not add it
        // a second time; "late.test" is a new name.
        auto r = rules(locked, allow, block, {{"late.test", at(kNow + 1h)}, {"n5.test", at(kNow + 1h)}});
        auto f = ResolverConfig::files(r, kNow);
        const std::string header = std::string("# Quorvane: ") + (locked ? "locked" : "free") + ", rules 7\n";
        // The expected text is built from allowed() and blocked() with the same header and
        // catch-all rule as the writer, so any difference in order or duplicates fails.
        std::string wantAllowed = header, wantBlocked = header + (locked ? "*.*\n" : "");
        for (const auto& n : ResolverConfig::allowed(r, kNow)) wantAllowed += n + "\n";
        for (const auto& n : ResolverConfig::blocked(r)) wantBlocked += n + "\n";
        EXPECT_EQ(f.allowed, wantAllowed);
        EXPECT_EQ(f.blocked, wantBlocked);
    }
}

TEST(NameLists, VersionCannotAddALine) {
    // The version contains ASCII control characters, NEL and a Unicode line separator, each of
    // which could start a new line in the file.
    auto r = rules(false, {"a.test"}, {}, {}, "7\n*.*\r\x01\x7f\xC2\x85\xE2\x80\xA8z é");
    auto f = ResolverConfig::files(r, kNow);
    // Each such character, whether one byte or several, becomes a single space: the newline
    // becomes one space and the five characters after "*.*" become five. Printable text, including
    // "é", stays, so the header stays one line.
    EXPECT_EQ(f.allowed, "# Quorvane: free, rules 7 *.*     z é\na.test\n");
    EXPECT_EQ(f.blocked, "# Quorvane: free, rules 7 *.*     z é\n");
}

// nextExpiry returns the earliest end that lies strictly after now and ignores ends already
// reached or unreadable. With ends at now + 5 s and now + 2.5 s (fractional seconds are read), the
// answer is now + 2.5 s.
TEST(NameLists, NextExpiryIsTheEarliestFutureEnd) {
    struct Case {
        std::vector<AssistantAllow> allowances;
        std::optional<TimePoint> want;
    } cases[] = {
        {{}, std::nullopt},
        {{{"a.test", at(kNow)}, {"b.test", at(kNow - 5s)}, {"c.test", "later"}}, std::nullopt},
        {{{"a.test", at(kNow + 5s)}, {"b.test", at(kNow)}, {"c.test", "2026-12-15T10:17:06.500Z"},
          {"d.test", "x"}},
         kNow + 2500ms},
        {{{"a.test", at(kNow + 1s)}}, kNow + 1s},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ResolverConfig::nextExpiry(rules(true, {}, {}, c.allowances), kNow), c.want);
}

// The configuration is one fixed string, so any change to a setting must update this test.
TEST(ResolverConfiguration, TextByteForByte) {
    const std::string want =
        "# Written by Quorvane (design/lock.md). Rewritten by setup; the name files by the lock daemon.\n"
        "listen_addresses = ['127.0.0.53:53']\n"
        "server_names = ['cloudflare', 'google']\n"
        "ipv6_servers = false\n"
        "require_nolog = true\n"
        "require_nofilter = true\n"
        "bootstrap_resolvers = ['1.1.1.1:53', '8.8.8.8:53']\n"
        "ignore_system_dns = true\n"
        "netprobe_address = '1.1.1.1:53'\n"
        "netprobe_timeout = 30\n"
        "block_unqualified = true\n"
        "block_undelegated = true\n"
        "blocked_query_response = 'refused'\n"
        "enable_hot_reload = true\n"
        "cache = true\n"
        "cache_min_ttl = 60\n"
        "cache_max_ttl = 300\n"
        "cache_neg_min_ttl = 10\n"
        "cache_neg_max_ttl = 60\n"
        "log_level = 2\n"
        "log_file = 'dnscrypt-proxy.log'\n"
        "log_files_max_size = 5\n"
        "log_files_max_backups = 1\n"
        "\n"
        "[blocked_names]\n"
        "blocked_names_file = 'blocked-names.txt'\n"
        "\n"
        "[allowed_names]\n"
        "allowed_names_file = 'allowed-names.txt'\n"
        "\n"
        "[sources.public-resolvers]\n"
        "urls = ['https://raw.githubusercontent.com/DNSCrypt/dnscrypt-resolvers/master/v3/public-resolvers.md', "
        "'https://download.dnscrypt.info/resolvers-list/v3/public-resolvers.md']\n"
        "cache_file = 'public-resolvers.md'\n"
        "minisign_key = 'RWTk2bX9mPq7LzVn4cHsJ8dYwE3uGfA6oNiK1rBtQe5ZxCv0yMjUhWpD'\n"
        "refresh_delay = 73\n";
    EXPECT_EQ(ResolverConfig::toml, want);
    // Counts lines, so an added or lost line is caught even when the compared text is long.
    EXPECT_EQ(std::count(want.begin(), want.end(), '\n'), 35);
    // The file names inside agree with the constants the daemon writes.
    EXPECT_NE(want.find("'" + std::string(ResolverConfig::blockedFile) + "'"), std::string::npos);
    EXPECT_NE(want.find("'" + std::string(ResolverConfig::allowedFile) + "'"), std::string::npos);
    // The listen address is built from the same constant, and here() reports exactly that one
    // address.
    EXPECT_NE(want.find("['" + std::string(NetworkServices::address) + ":53']"), std::string::npos);
    EXPECT_EQ(NetworkServices::here(), std::vector<std::string>{"127.0.0.53"});
}

// Lines starting with "*" (disabled services) and blank lines are dropped. Other lines are kept as
// they are, spaces included. A one-line output, with or without the header, gives no services.
TEST(NetworkServiceTool, ServiceListing) {
    const std::string header = "An asterisk (*) denotes that a network service is disabled.\n";
    struct Case {
        std::string output;
        std::vector<std::string> want;
    } cases[] = {
        {header + "USB 10/100/1000 LAN\nWi-Fi\n*Thunderbolt Bridge\niPhone USB\n",
         {"USB 10/100/1000 LAN", "Wi-Fi", "iPhone USB"}},
        {header + "\n Wi-Fi \n\n*Ethernet", {" Wi-Fi "}},
        {header, {}},
        {"Wi-Fi", {}},
        {"", {}},
        {header + "*A\n*B\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(NetworkServices::parseList(c.output), c.want) << c.output;
}

// Each line is trimmed and blank lines are skipped; scoped IPv6 addresses keep their suffix. A
// line that is not an address, like the "no servers" notice or an error, makes the whole answer
// empty, even after an address.
TEST(NetworkServiceTool, DnsServersOfOneService) {
    struct Case {
        std::string output;
        std::vector<std::string> want;
    } cases[] = {
        {"192.0.2.1\n 198.51.100.7\t\n", {"192.0.2.1", "198.51.100.7"}},
        {"127.0.0.53\n\n", {"127.0.0.53"}},
        {"fe80::1%en0\n2001:db8::53\n", {"fe80::1%en0", "2001:db8::53"}},
        {"There aren't any DNS Servers set on Wi-Fi.\n", {}},
        {"192.0.2.1\n** Error: The parameters were not valid.\n", {}},
        {"", {}},
        {"  \n\t\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(NetworkServices::parseDNS(c.output), c.want) << c.output;
}
