// The NextDNS download from a loopback release host: only the pinned archive, only its program.

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>

#include "app/install/Installer.hpp"
#include "tests/fakes/FakeService.hpp"
#include "tests/fakes/app/InstallFakes.hpp"
#include "tests/fakes/app/UpdateFeed.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;

// A gzip-compressed tar of (name, content) files, as a release host serves it.
std::string tarGz(const std::vector<std::pair<std::string, std::string>>& files) {
    // Each file is stored as a plain file with mode 0755, so an extracted program keeps its
    // executable bits.
    std::vector<test::ArchiveEntry> entries;
    for (const auto& [name, content] : files)
        entries.push_back({name, test::ArchiveEntry::Kind::file, content, 0755});
    return test::tarGz(entries);
}

// The hex SHA-256 the tests use as the installer's pin; the buffer holds two hex digits per byte
// plus the terminating NUL that sodium_bin2hex writes.
std::string sha256(const std::string& bytes) {
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char hex[2 * sizeof d + 1];
    sodium_bin2hex(hex, sizeof hex, d, sizeof d);
    return hex;
}

using test::readFile;

struct NextDNSDownload : testing::Test {
    test::InstallWorld w;
    test::FakeService host;
    // The one path the host answers; the success test checks the installer asks for exactly this
    // path and nothing else.
    const std::string path =
        "/nextdns/nextdns/releases/download/v1.47.3/nextdns_1.47.3_darwin_amd64.tar.gz";
    const std::string good = tarGz(
        {{"LICENSE", "MIT"}, {"README.md", "readme"}, {"nextdns", "#!/bin/sh\necho nextdns\n"}});

    // Each call replaces the host's reply for the pinned path, so the loop below serves a new body
    // per case.
    void serve(int status, const std::string& body) {
        test::Reply r;
        r.status = status;
        r.body = body;
        r.contentType = "application/octet-stream";
        host.on("GET", path, r);
    }
    // The host's URL becomes the download base and pin becomes the expected checksum.
    Installer installer(const std::string& pin) const {
        auto env = w.env();
        env.nextdnsBase = host.url() + "/";
        env.nextdnsSha256 = pin;
        return Installer(env);
    }
    // Returns the exception text, or "no error" when the download did not throw, so a refusal can
    // be matched by prefix.
    std::string failure(const std::string& pin) const {
        try {
            installer(pin).downloadNextDNS();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    }
};

// Of the three archive entries only nextdns is kept: it lands alone in a fresh qv-nextdns- folder
// under the temp folder, with its content and 0755 mode intact.
TEST_F(NextDNSDownload, TakesOnlyTheProgramOutOfThePinnedArchive) {
    serve(200, good);
    const fs::path program = installer(sha256(good)).downloadNextDNS();
    EXPECT_EQ(program.filename(), "nextdns");
    EXPECT_EQ(program.parent_path().parent_path(), w.temp());
    EXPECT_EQ(program.parent_path().filename().string().rfind("qv-nextdns-", 0), 0u);
    EXPECT_EQ(readFile(program), "#!/bin/sh\necho nextdns\n");
    EXPECT_EQ(test::InstallWorld::mode(program), 0755u);
    EXPECT_EQ(
        std::distance(fs::directory_iterator(program.parent_path()), fs::directory_iterator()), 1);
    ASSERT_EQ(host.requests().size(), 1u);
    EXPECT_EQ(host.requests()[0].path, path);
}

// Five cases but four requests: the empty pin is refused before anything is fetched. A program
// under bin/ or one escaping with ../ gets the same "no program" message. The HTML page is no
// archive, so only the "tar failed: " prefix is checked.
TEST_F(NextDNSDownload, RefusesErrorPagesStrangeArchivesAndAMissingPin) {
    const std::string noProgram = tarGz({{"LICENSE", "MIT"}, {"bin/nextdns", "elsewhere"}});
    const std::string traversal = tarGz({{"../nextdns", "escape"}});
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string pin;
        std::string error;
    } cases[] = {
        {"error page", 404, "<html><body>Not Found</body></html>", sha256(good), "tar failed: "},
        {"wrong checksum", 200, good, sha256(good + "x"),
         "NextDNS's download isn't the one this build expects (its checksum differs)."},
        {"no program", 200, noProgram, sha256(noProgram),
         "NextDNS's download had no nextdns program in it."},
        {"outside the folder", 200, traversal, sha256(traversal),
         "NextDNS's download had no nextdns program in it."},
        {"no pin", 200, good, "",
         "This build can't check NextDNS's download, so it doesn't install it."},
    };
    for (const auto& c : cases) {
        serve(c.status, c.body);
        const std::string error = failure(c.pin);
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.name << ": " << error;
        // Nothing of a refused download is left behind.
        EXPECT_TRUE(!fs::exists(w.temp()) || fs::is_empty(w.temp())) << c.name;
    }
    // Without a pin nothing is fetched at all.
    EXPECT_EQ(host.requests().size(), 4u);
}

}  // namespace
}  // namespace qv::app
