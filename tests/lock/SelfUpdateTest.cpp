/*
 * Tests for SelfUpdate, which compares the installed QuorvaneLock with the one inside the app
 * bundle. A differing program is taken only if its detached libsodium signature in
 * Resources/QuorvaneLock.sig verifies against the base64 key in dns/update-key. On success
 * SelfUpdate replaces the program through a staged file, logs the change and passes the bundle's
 * Info.plist version to a callback. A Signer makes a fresh key pair for each fixture, and offer
 * places a candidate and its signature. Tests check refreshFromApp's result, the installed bytes,
 * the number of log lines and the versions noted. A refused or failed candidate is logged once and
 * not retried until its bytes change.
 */
#include "lock/SelfUpdate.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include "tests/fakes/TempDir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

std::string base64(const unsigned char* bytes, std::size_t size) {
    // sodium_base64_encoded_len counts the terminating zero, so the buffer is one longer than the
    // text.
    std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

struct Signer {
    Signer() {
        // sodium_init must succeed before any other libsodium call; a negative return means it did
        // not.
        if (sodium_init() < 0) throw std::runtime_error("sodium");
        crypto_sign_keypair(publicKey, secretKey);
    }
    std::string key() const { return base64(publicKey, sizeof publicKey); }
    std::string sign(const std::string& bytes) const {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                             bytes.size(), secretKey);
        // A trailing newline is added, the way a signature file written by hand would end.
        return base64(sig, sizeof sig) + "\n";
    }
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
};

// A minimal Info.plist holding only the short version string.
std::string plist(const std::string& version) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleShortVersionString</key><string>" + version +
           "</string></dict></plist>\n";
}

class SelfUpdateTest : public ::testing::Test {
protected:
    SelfUpdateTest() {
        dir.write("dns/update-key", signer.key() + "\n");
        dir.write("QuorvaneLock", running);
        dir.write("app/Contents/Info.plist", plist("1.4.2"));
    }
    void offer(const std::string& bytes, const std::string& signature) {
        dir.write("app/Contents/MacOS/QuorvaneLock", bytes);
        dir.write("app/Contents/Resources/QuorvaneLock.sig", signature);
    }
    std::string log() const { return dir.read("dns/quorvane.log"); }
    std::size_t lines() const {
        auto l = log();
        return static_cast<std::size_t>(std::count(l.begin(), l.end(), '\n'));
    }

    test::TempDir dir;
    Signer signer;
    Places places{dir / "dns"};
    std::vector<std::string> noted;
    // The paths are the state folder, the installed program and the app's Contents; the callback
    // records each version it is given.
    SelfUpdate update{{dir / "dns", dir / "QuorvaneLock", dir / "app/Contents"}, places,
                      [this](const std::string& v) { noted.push_back(v); }};
    const std::string running = "old program";
    const std::string newer = "new program \x7f" "ELF";
};

TEST_F(SelfUpdateTest, NothingHappensWithoutAnythingToTake) {
    struct Case {
        const char* name;
        std::function<void(test::TempDir&)> setUp;
    };
    const Case cases[] = {
        {"same program", [&](test::TempDir& d) { d.write("app/Contents/MacOS/QuorvaneLock", running); }},
        {"no app program", [](test::TempDir&) {}},
        {"no update key",
         [&](test::TempDir& d) {
             fs::remove(d / "dns/update-key");
             d.write("app/Contents/MacOS/QuorvaneLock", newer);
             d.write("app/Contents/Resources/QuorvaneLock.sig", signer.sign(newer));
         }},
        {"candidate is a link",
         [&](test::TempDir& d) {
             d.write("elsewhere", newer);
             fs::create_directories(d / "app/Contents/MacOS");
             fs::create_symlink(d / "elsewhere", d / "app/Contents/MacOS/QuorvaneLock");
             d.write("app/Contents/Resources/QuorvaneLock.sig", signer.sign(newer));
         }},
        {"candidate is a FIFO",
         [](test::TempDir& d) {
             fs::create_directories(d / "app/Contents/MacOS");
             ::mkfifo((d / "app/Contents/MacOS/QuorvaneLock").c_str(), 0644);
         }},
    };
    for (const auto& c : cases) {
        test::TempDir d;
        d.write("dns/update-key", signer.key());
        d.write("QuorvaneLock", running);
        c.setUp(d);
        Places p{d / "dns"};
        SelfUpdate u{{d / "dns", d / "QuorvaneLock", d / "app/Contents"}, p, nullptr};
        EXPECT_FALSE(u.refreshFromApp()) << c.name;
        EXPECT_EQ(d.read("QuorvaneLock"), running) << c.name;
        // None of these cases may write a log line or leave a staged file behind.
        EXPECT_FALSE(fs::exists(d / "dns/quorvane.log")) << c.name;
        EXPECT_FALSE(fs::exists(u.stagedFile())) << c.name;
    }
}

TEST_F(SelfUpdateTest, ProgramsAreComparedToTheirLastByte) {
    // Programs span several of the pieces they are compared in.
    std::string big(200 * 1024 + 17, '\0');
    // Because 251 is prime and does not divide 65,536, the pieces do not repeat one another.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
    auto flipped = [&](std::size_t at) {
        std::string s = big;
        s[at] = static_cast<char>(s[at] ^ 0x55);
        return s;
    };
    struct Case {
        const char* name;
        std::string candidate;
        bool taken;
    };
    const Case cases[] = {
        {"the same program", big, false},
        {"one byte longer", big + "x", true},
        {"one byte shorter", big.substr(0, big.size() - 1), true},
        {"the last byte differs", flipped(big.size() - 1), true},
        {"a byte at a piece's start differs", flipped(64 * 1024), true},
        {"the first byte differs", flipped(0), true},
    };
    for (const auto& c : cases) {
        test::TempDir d;
        d.write("dns/update-key", signer.key());
        d.write("QuorvaneLock", big);
        d.write("app/Contents/MacOS/QuorvaneLock", c.candidate);
        d.write("app/Contents/Resources/QuorvaneLock.sig", signer.sign(c.candidate));
        Places p{d / "dns"};
        SelfUpdate u{{d / "dns", d / "QuorvaneLock", d / "app/Contents"}, p, nullptr};
        EXPECT_EQ(u.refreshFromApp(), c.taken) << c.name;
        // Afterwards the installed program equals the candidate whether or not it was taken.
        EXPECT_EQ(d.read("QuorvaneLock"), c.candidate) << c.name;
    }
}

TEST_F(SelfUpdateTest, ABadSignatureIsRefusedOnceAndRemembered) {
    Signer stranger;
    offer(newer, stranger.sign(newer));
    EXPECT_FALSE(update.refreshFromApp());
    // The second attempt on the same bytes adds no log line; the refusal is remembered.
    EXPECT_FALSE(update.refreshFromApp());
    EXPECT_EQ(lines(), 1u);
    EXPECT_NE(log().find(" ERROR lock: the app's QuorvaneLock isn't signed with our key; keeping "
                         "this one\n"),
              std::string::npos);
    EXPECT_EQ(dir.read("QuorvaneLock"), running);

    // Other bytes are looked at again; a missing signature counts as a bad one.
    offer(newer + "2", "");
    fs::remove(dir / "app/Contents/Resources/QuorvaneLock.sig");
    EXPECT_FALSE(update.refreshFromApp());
    EXPECT_EQ(lines(), 2u);
    EXPECT_TRUE(noted.empty());
}

TEST_F(SelfUpdateTest, AGoodSignatureReplacesTheProgramAndNotesTheVersion) {
    // A stale staged file from an earlier attempt, here a link that must not be written through.
    dir.write("victim", "keep me");
    // The staged path is a link into the folder; the update must replace the link, not write
    // through it.
    fs::create_symlink(dir / "victim", update.stagedFile());
    offer(newer, signer.sign(newer));

    EXPECT_TRUE(update.refreshFromApp());
    EXPECT_EQ(dir.read("QuorvaneLock"), newer);
    // The new program must be executable: mode 0755.
    EXPECT_EQ(fs::status(dir / "QuorvaneLock").permissions() & fs::perms::all,
              static_cast<fs::perms>(0755));
    // symlink_status is used so that a dangling link would still count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(update.stagedFile())));
    EXPECT_EQ(dir.read("victim"), "keep me");
    EXPECT_EQ(noted, std::vector<std::string>{"1.4.2"});
    EXPECT_NE(log().find(" lock: updated to 1.4.2; restarting\n"), std::string::npos);

    // Afterwards the two programs are the same: nothing more happens.
    EXPECT_FALSE(update.refreshFromApp());
    EXPECT_EQ(lines(), 1u);
}

TEST_F(SelfUpdateTest, WithoutAVersionTheUpdateStillHappens) {
    // Without Info.plist there is no version, so the callback stays unused and the log names the
    // app's build instead.
    fs::remove(dir / "app/Contents/Info.plist");
    offer(newer, signer.sign(newer));
    EXPECT_TRUE(update.refreshFromApp());
    EXPECT_TRUE(noted.empty());
    EXPECT_NE(log().find(" lock: updated to the app's build; restarting\n"), std::string::npos);
}

TEST_F(SelfUpdateTest, AFailedReplacementKeepsTheProgramAndIsNotRetried) {
    // A folder in the staged file's place cannot be removed or written.
    dir.write("QuorvaneLock.new/blocker", "x");
    offer(newer, signer.sign(newer));
    EXPECT_FALSE(update.refreshFromApp());
    EXPECT_FALSE(update.refreshFromApp());
    EXPECT_EQ(dir.read("QuorvaneLock"), running);
    // One log line after two attempts: the failure is not retried for the same bytes.
    EXPECT_EQ(lines(), 1u);
    EXPECT_NE(log().find(" ERROR lock: couldn't take the updated QuorvaneLock: "),
              std::string::npos);
    EXPECT_TRUE(noted.empty());
}

}  // namespace
}  // namespace qv
