/*
 * Tests FeedUpdater end to end against a fake feed service, with no real app or network involved.
 * FrameworkWorld installs a bundle of build runningBuild in a temporary Applications folder,
 * serves an appcast and signed archives, and builds the updater with the world's clock, signing
 * key, budget and hooks for rename, exchange and relaunch. Each test runs one background check to
 * its end; RecordingDelegate records what the updater found and the errors it reported, and
 * approves the install at once. The assertions then read the installed program, the folder listing
 * and the service's request log to show what was downloaded, installed, refused or left untouched.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include "app/update/FeedUpdater.hpp"
#include "core/service/AppInfo.hpp"
#include "tests/fakes/Bundles.hpp"
#include "tests/fakes/FakeClock.hpp"
#include "tests/fakes/FakeService.hpp"
#include "tests/fakes/TempDir.hpp"
#include "tests/fakes/app/AppFakes.hpp"
#include "tests/fakes/app/UpdateFeed.hpp"

namespace fs = std::filesystem;

namespace qv::app {
namespace {

using test::ArchiveEntry;
using K = ArchiveEntry::Kind;

// The installed bundle carries runningBuild and served updates carry newBuild; compared as
// numbers, newBuild is the larger.
constexpr const char* runningBuild = "200000000100";
constexpr const char* newBuild = "200000000200";

// Builds a fake-service reply from a body and a content type.
test::Reply reply(std::string body, std::string type) {
    test::Reply r;
    r.body = std::move(body);
    r.contentType = std::move(type);
    return r;
}

// Answers the updater's callbacks by recording them. The install callback counts the offer and
// runs installNow before returning true, so an approved install happens inside the same background
// check.
struct RecordingDelegate final : UpdaterDelegate {
    std::string feed;
    std::vector<UpdateItem> found;
    std::vector<UpdateError> errors;
    // How many times an install was offered; the refusal cases expect 0.
    int asked = 0;
    std::string feedURLString() override { return feed; }
    void didFindValidUpdate(const UpdateItem& item) override { found.push_back(item); }
    bool willInstallUpdateOnQuit(const UpdateItem&, std::function<void()> installNow) override {
        ++asked;
        installNow();
        return true;
    }
    void didAbortWithError(const UpdateError& error) override { errors.push_back(error); }
};

using test::readFile;

// An installed bundle in a temp "Applications" folder, the feed server and the signing keys.
struct FrameworkWorld {
    // Members initialise in declaration order, so dir exists before apps and installed are built
    // from it below.
    test::TempDir dir;
    test::FakeService service;
    test::FakeClock clock;
    test::SigningKeys keys;
    RecordingDelegate delegate;
    fs::path apps = dir / "Applications";
    fs::path installed = apps / "Quorvane.app";
    // The paths the relaunch hook received, recorded instead of relaunching.
    std::vector<fs::path> relaunched;
    // Copied into the config by make, so a test must change it before calling make.
    update::UnpackBudget budget;

    // The executable's content "old" is what later checks read to prove the app was not replaced.
    // The feed URL points at the stable channel on the fake service.
    FrameworkWorld() {
        test::makeBundle(installed, {{"CFBundleVersion", test::plistString(runningBuild)}});
        dir.write("Applications/Quorvane.app/Contents/MacOS/Quorvane", "old");
        delegate.feed = service.url() + "/stable/mac/appcast.xml";
    }

    // The item for `archive`, signed, served at /dl/Quorvane.tar.gz.
    UpdateItem serve(const std::string& archive, const std::string& build = newBuild) {
        // Every call serves at the same download path.
        service.on("GET", "/dl/Quorvane.tar.gz", reply(archive, "application/gzip"));
        // The length is the archive's byte count and the signature is made with the world's key,
        // so the item checks out unless a case changes it afterwards.
        return {build, "2.0", service.url() + "/dl/Quorvane.tar.gz",
                static_cast<std::int64_t>(archive.size()), keys.sign(archive)};
    }
    // Publishes the given items as the appcast at the path the delegate's feed URL names.
    void feed(const std::vector<UpdateItem>& items) {
        service.on("GET", "/stable/mac/appcast.xml",
                   reply(test::appcast(items), "application/rss+xml"));
    }

    // An empty rename or exchange is passed through unchanged; the test of the system's exchange
    // passes an empty one.
    std::unique_ptr<FeedUpdater> make(update::BundleSwap::Rename rename = {},
                                      update::BundleSwap::Exchange exchange = {}) {
        FeedUpdaterConfig config;
        config.installedBundle = installed;
        config.currentBuild = AppInfo::parseBuild(runningBuild);
        config.publicKey = keys.publicKey;
        config.clock = &clock;
        config.rename = std::move(rename);
        config.exchange = std::move(exchange);
        config.budget = budget;
        // Captures this, so the world must outlive the updater; each test declares the world
        // before the updater, which destroys the updater first.
        config.relaunch = [this](const fs::path& bundle) { relaunched.push_back(bundle); };
        auto updater = std::make_unique<FeedUpdater>(delegate, config);
        // Waits for any session running after construction to end, so a later check starts from an
        // idle updater.
        EXPECT_TRUE(test::waitUntil([&] { return !updater->sessionInProgress(); }));
        return updater;
    }
    // Runs one background check to its end (an error or a relaunch).
    void check(FeedUpdater& updater) {
        // Starts the check and then waits for it to end.
        updater.checkForUpdatesInBackground();
        // After a relaunch the session stays open: the app is on its way out.
        ASSERT_TRUE(test::waitUntil(
            [&] { return !updater.sessionInProgress() || !relaunched.empty(); }));
    }

    // Reads the installed executable; "old" means the original bundle is still in place.
    std::string program() const { return readFile(installed / "Contents/MacOS/Quorvane"); }
    // Sorted names in Applications, used to prove that no staging folder or set-aside bundle is
    // left over.
    std::vector<std::string> appsFolder() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(apps)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Four feeds with nothing newer than the running build. "2.0" is not a build number, so it counts
// as nothing newer. Each ends with the no-update error, downloads nothing and leaves the program
// as it was.
TEST(UpdateFramework, NothingNewerEndsWithTheNoUpdateError) {
    struct Case {
        const char* name;
        std::vector<const char*> builds;
    };
    for (const Case& c : std::vector<Case>{{"empty feed", {}},
                                           {"same build", {runningBuild}},
                                           {"older builds", {"200000000050", "200000000099"}},
                                           {"no number", {"2.0"}}}) {
        SCOPED_TRACE(c.name);
        FrameworkWorld w;
        std::vector<UpdateItem> items;
        // Each item gets its own archive at the shared download path; nothing is downloaded
        // anyway.
        for (const char* build : c.builds)
            items.push_back(w.serve(test::tarGz(test::bundleEntries("Quorvane.app", build, "x")),
                                    build));
        w.feed(items);
        auto updater = w.make();
        w.check(*updater);
        ASSERT_EQ(w.delegate.errors.size(), 1u);
        EXPECT_EQ(w.delegate.errors[0].domain, updateErrorDomain);
        EXPECT_EQ(w.delegate.errors[0].code, noUpdateError);
        EXPECT_TRUE(w.delegate.found.empty());
        // The updater decided from the feed alone, without fetching any archive.
        EXPECT_TRUE(w.service.requests("GET", "/dl/Quorvane.tar.gz").empty());
        EXPECT_EQ(w.program(), "old");
    }
}

// Declared ahead so the test below can call it for each program.
void installsTheNewestBuild(const std::string& program);

// A small program, and one whose archive is larger than any service reply (a real bundle is
// tens of megabytes).
TEST(UpdateFramework, FindsDownloadsVerifiesAndInstallsTheNewestBuild) {
    // 3 << 20 is 3145728 bytes of pseudo-random output from a fixed seed, so every run packs the
    // same large archive.
    std::string large(3u << 20, '\0');
    std::mt19937 noise(7);  // does not compress
    // Each draw is 32 bits; the cast keeps only its low byte.
    for (auto& c : large) c = static_cast<char>(noise());
    for (const std::string& program : {std::string("new"), large}) {
        SCOPED_TRACE(program.size());
        installsTheNewestBuild(program);
    }
}

// The feed offers 200000000150 and newBuild, and both are newer than the running 200000000100. The
// updater must pick newBuild. The older item's URL is never served and its signature covers "x",
// so the empty request log for it proves it was never fetched.
void installsTheNewestBuild(const std::string& program) {
    FrameworkWorld w;
    const std::string archive = test::tarGz(test::bundleEntries("Quorvane.app", newBuild, program));
    // For the 3 MiB program this confirms the random data barely compressed, so the archive really
    // is large.
    ASSERT_GT(archive.size(), program.size() / 2);
    UpdateItem older{"200000000150", "1.5", w.service.url() + "/dl/old.tar.gz", 10,
                     w.keys.sign("x")};
    UpdateItem item = w.serve(archive);
    w.feed({older, item});
    auto updater = w.make();
    w.check(*updater);

    // The streamed description is evaluated only when the assertion fails, which is when errors
    // has an entry.
    ASSERT_TRUE(w.delegate.errors.empty()) << w.delegate.errors[0].description;
    // Only the chosen item is reported, and it is reported once.
    ASSERT_EQ(w.delegate.found, std::vector<UpdateItem>{item});
    EXPECT_EQ(w.delegate.asked, 1);
    EXPECT_EQ(w.relaunched, std::vector<fs::path>{w.installed});
    EXPECT_TRUE(w.program() == program);
    EXPECT_EQ(AppInfo::of(w.installed).build, AppInfo::parseBuild(newBuild));
    EXPECT_TRUE(fs::status(w.installed / "Contents/MacOS/Quorvane").permissions() >=
                fs::perms::owner_exec);
    // Nothing is left beside the bundle.
    EXPECT_EQ(w.appsFolder(), std::vector<std::string>{"Quorvane.app"});
    EXPECT_TRUE(w.service.requests("GET", "/dl/old.tar.gz").empty());
}

// Each case offers something that must be refused with a given error code, leaving the installed
// app and its folder exactly as they were and creating nothing named evil.
TEST(UpdateFramework, RefusesWhatDoesNotCheckOutAndLeavesTheAppAlone) {
    struct Case {
        const char* name;
        std::int64_t code;
        // Makes the served archive and its item.
        std::function<UpdateItem(FrameworkWorld&)> offer;
        std::string says;  // part of the error's text; empty: not checked
    };
    const auto bundle = test::bundleEntries("Quorvane.app", newBuild, "new");
    // Appends the extra entries to a valid bundle's entries and packs them, so each case fails
    // only because of what it adds.
    const auto with = [bundle](std::vector<ArchiveEntry> extra) {
        auto entries = bundle;
        entries.insert(entries.end(), extra.begin(), extra.end());
        return test::tarGz(entries);
    };
    const std::string outside = "The update archive has a link that points outside its folder.";
    const std::string tooLarge = "The update archive unpacks to more than ";
    const std::vector<Case> cases = {
        {"tampered archive", signatureError,
         [&](FrameworkWorld& w) {
             // The item takes its length and signature from the intact archive. Flipping one byte
             // in the middle keeps the length the same, so the length matches and only the
             // signature can fail.
             std::string archive = test::tarGz(bundle);
             UpdateItem item = w.serve(archive);
             archive[archive.size() / 2] ^= 0x55;
             w.serve(archive);
             return item;
         },
         "The update's signature doesn't check out."},
        {"wrong length", signatureError,
         [&](FrameworkWorld& w) {
             UpdateItem item = w.serve(test::tarGz(bundle));
             // The download comes out one byte shorter than promised; this is reported as a
             // signature error naming the byte counts.
             item.length += 1;
             return item;
         },
         "bytes, the feed promised"},
        {"longer than promised", downloadError,
         [&](FrameworkWorld& w) {
             UpdateItem item = w.serve(test::tarGz(bundle));
             // The download runs one byte past the promised length; this is a download error, and
             // its text is not checked.
             item.length -= 1;
             return item;
         },
         ""},
        {"signed by another key", signatureError,
         [&](FrameworkWorld& w) {
             const std::string archive = test::tarGz(bundle);
             UpdateItem item = w.serve(archive);
             // A fresh key pair signs the right bytes, but the updater only holds the world's
             // public key.
             item.edSignature = test::SigningKeys().sign(archive);
             return item;
         },
         "The update's signature doesn't check out."},
        {"signature of the wrong length", signatureError,
         [&](FrameworkWorld& w) {
             UpdateItem item = w.serve(test::tarGz(bundle));
             // A signature whose length is not that of a real signature.
             item.edSignature = "AAAA";
             return item;
         },
         ""},
        {"entry with ..", archiveError,
         [&](FrameworkWorld& w) {
             // The entry's path climbs two levels above the bundle folder.
             return w.serve(with({{"Quorvane.app/../../evil", K::file, "x"}}));
         },
         "The update archive has an entry that leaves its folder."},
        {"absolute entry", archiveError,
         [&](FrameworkWorld& w) {
             return w.serve(with({{(w.dir / "evil").string(), K::file, "x"}}));
         },
         "The update archive has an entry with an absolute path."},
        {"link pointing out", archiveError,
         [&](FrameworkWorld& w) {
             // Resolved from Contents, ".." is Quorvane.app, "../.." is the folder the archive
             // unpacks into, and the third ".." is above it.
             return w.serve(with({{"Quorvane.app/Contents/out", K::symlink, "../../../evil"}}));
         },
         outside},
        {"absolute link", archiveError,
         [&](FrameworkWorld& w) {
             return w.serve(with({{"Quorvane.app/Contents/out", K::symlink,
                                   (w.dir / "evil").string()}}));
         },
         "The update archive has a link to an absolute path."},
        {"hard link pointing out", archiveError,
         [&](FrameworkWorld& w) {
             // A hard link's target names a path from the archive's top, so "../evil" lies above
             // that top.
             return w.serve(with({{"Quorvane.app/Contents/out", K::hardlink, "../evil"}}));
         },
         "The update archive has a hard link that leaves its folder."},
        {"absolute hard link", archiveError,
         [&](FrameworkWorld& w) {
             return w.serve(
                 with({{"Quorvane.app/Contents/out", K::hardlink, (w.dir / "evil").string()}}));
         },
         "The update archive has a hard link with an absolute path."},
        // Each link reads as inside; followed, f is Contents and e ends above the bundle.
        {"chain of links leaving the bundle", archiveError,
         [&](FrameworkWorld& w) {
             // Lexically, Contents/f/../../.. reduces to the unpack folder. Followed, f is
             // Contents itself, so f/.. is Quorvane.app, the next .. is the unpack folder and the
             // last .. is above it.
             return w.serve(with({{"Quorvane.app/Contents/f", K::symlink, "."},
                                  {"Quorvane.app/Contents/e", K::symlink, "f/../../.."}}));
         },
         outside},
        {"chain whose first step comes later", archiveError,
         [&](FrameworkWorld& w) {
             // The same links in the other order: when e is read, f has not been seen yet, and the
             // result must still be a refusal.
             return w.serve(with({{"Quorvane.app/Contents/e", K::symlink, "f/../../.."},
                                  {"Quorvane.app/Contents/f", K::symlink, "."}}));
         },
         outside},
        {"hard link through a chain of links", archiveError,
         [&](FrameworkWorld& w) {
             // The hard link's path goes through e, which leads out of the unpack folder, so it
             // would reach the bundle's executable by way of a path above the archive.
             return w.serve(
                 with({{"Quorvane.app/Contents/f", K::symlink, "."},
                       {"Quorvane.app/Contents/e", K::symlink, "f/../../.."},
                       {"Quorvane.app/Contents/h", K::hardlink,
                        "Quorvane.app/Contents/e/Quorvane.app/Contents/MacOS/Quorvane"}}));
         },
         "The update archive has a hard link that goes through a link."},
        {"link to a file beside the bundle", archiveError,
         [&](FrameworkWorld& w) {
             // From Contents, "../../beside" is a file at the archive's top. That stays inside the
             // archive but outside the bundle, and this is still refused as leaving its folder.
             return w.serve(with({{"beside", K::file, "x"},
                                  {"Quorvane.app/Contents/b", K::symlink, "../../beside"}}));
         },
         outside},
        {"links in a loop", archiveError,
         [&](FrameworkWorld& w) {
             // Resolving a needs b and resolving b needs a, so neither can be resolved.
             return w.serve(with({{"Quorvane.app/Contents/a", K::symlink, "b/x"},
                                  {"Quorvane.app/Contents/b", K::symlink, "a/x"}}));
         },
         "The update archive has links that go round in a loop."},
        {"no bundle of that name", archiveError,
         [&](FrameworkWorld& w) {
             // A valid bundle under a different name, so the archive does not hold the one being
             // updated.
             return w.serve(test::tarGz(test::bundleEntries("Other.app", newBuild, "new")));
         },
         "The update doesn't hold Quorvane.app."},
        // The feed's version is not signed; an older signed release served as newer is not new.
        {"older signed build", archiveError,
         [&](FrameworkWorld& w) {
             // Validly signed, but the build inside is not the build the feed item names.
             return w.serve(test::tarGz(test::bundleEntries("Quorvane.app", "200000000050", "x")));
         },
         "The update holds build 200000000050, not the build 200000000200 that the feed offered."},
        {"the running build", archiveError,
         [&](FrameworkWorld& w) {
             // Even the running build is refused, because it is not the build the feed offered.
             return w.serve(test::tarGz(test::bundleEntries("Quorvane.app", runningBuild, "x")));
         },
         "The update holds build 200000000100, not the build 200000000200 that the feed offered."},
        {"file claiming 10 GiB", archiveError,
         [&](FrameworkWorld& w) {
             // The fifth field is the mode. The sixth claims a size of 10 << 30 bytes for an entry
             // that holds 1 MiB of zeros.
             return w.serve(with({{"Quorvane.app/Contents/big", K::file,
                                   std::string(1u << 20, '\0'), 0644, std::int64_t{10} << 30}}));
         },
         tooLarge},
        {"files that expand a thousand times", archiveError,
         [&](FrameworkWorld& w) {
             // Eight files of 256 KiB of zeros make 2 MiB. Zeros compress to a small archive, so
             // the unpacked size is far more than 100 times the archive's size.
             std::vector<ArchiveEntry> zeros;
             for (int i = 0; i < 8; ++i)
                 zeros.push_back({"Quorvane.app/Contents/z" + std::to_string(i), K::file,
                                  std::string(256u << 10, '\0')});
             return w.serve(with(zeros));
         },
         tooLarge},
        // Past what 100 times an archive of 11 MiB allows, 1 GiB is the bound.
        {"more than 1 GiB", archiveError,
         [&](FrameworkWorld& w) {
             // 11 MiB that barely compresses gives an archive of about 11 MiB. 100 times that is
             // 1100 MiB, which is above 1024 MiB, so the 1 GiB bound is the one exceeded and the
             // message names 1073741824.
             std::string noise(11u << 20, '\0');  // does not compress
             std::mt19937 random(11);
             // 11 << 20 is a multiple of 4, so every 4-byte copy stays inside the string.
             for (std::size_t i = 0; i < noise.size(); i += 4) {
                 const auto word = static_cast<std::uint32_t>(random());
                 std::memcpy(&noise[i], &word, 4);
             }
             return w.serve(
                 with({{"Quorvane.app/Contents/noise", K::file, noise},
                       {"Quorvane.app/Contents/big", K::file, "", 0644, std::int64_t{2} << 30}}));
         },
         tooLarge + "1073741824 bytes."},
        {"more files than the budget allows", archiveError,
         [&](FrameworkWorld& w) {
             // Four folder entries with the same path are counted one by one: 5 + 4 = 9, which is
             // more than the limit of 8.
             w.budget.entries = 8;  // the bundle itself has 5
             return w.serve(with(
                 std::vector<ArchiveEntry>(4, {"Quorvane.app/Contents", K::folder, "", 0755})));
         },
         "The update archive has more than 8 entries."},
    };
    // A fresh world per case. offer runs before make, so a budget the offer changes reaches the
    // config.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameworkWorld w;
        w.feed({c.offer(w)});
        auto updater = w.make();
        w.check(*updater);
        ASSERT_EQ(w.delegate.errors.size(), 1u);
        EXPECT_EQ(w.delegate.errors[0].code, c.code) << w.delegate.errors[0].description;
        // An empty says is found at position 0, so those cases check only the error code.
        EXPECT_NE(w.delegate.errors[0].description.find(c.says), std::string::npos)
            << w.delegate.errors[0].description;
        EXPECT_EQ(w.delegate.asked, 0);
        EXPECT_TRUE(w.relaunched.empty());
        EXPECT_EQ(w.program(), "old");
        EXPECT_EQ(w.appsFolder(), std::vector<std::string>{"Quorvane.app"});
        // symlink_status catches an evil link as well as an evil file, without following it.
        EXPECT_FALSE(fs::exists(fs::symlink_status(w.dir / "evil")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(w.apps / "evil")));
    }
}

// Links that stay inside the bundle, however they get there, are kept as they are.
TEST(UpdateFramework, LinksThatStayInsideTheBundleInstall) {
    // Each link resolves inside the bundle. Program goes through Current to the executable. e
    // resolves as Contents/f → Contents, then .. → Quorvane.app, Contents, f → Contents, MacOS, ..
    // → Contents, and finally Info.plist. Top resolves to the bundle folder itself.
    FrameworkWorld w;
    auto entries = test::bundleEntries("Quorvane.app", newBuild, "new");
    const std::vector<ArchiveEntry> links = {
        {"Quorvane.app/Contents/Current", K::symlink, "MacOS"},
        {"Quorvane.app/Contents/Program", K::symlink, "Current/Quorvane"},
        {"Quorvane.app/Contents/f", K::symlink, "."},
        {"Quorvane.app/Contents/e", K::symlink, "f/../Contents/f/MacOS/../Info.plist"},
        {"Quorvane.app/Top", K::symlink, "Contents/.."},
    };
    entries.insert(entries.end(), links.begin(), links.end());
    w.feed({w.serve(test::tarGz(entries))});
    auto updater = w.make();
    w.check(*updater);
    ASSERT_TRUE(w.delegate.errors.empty()) << w.delegate.errors[0].description;
    // Reading through two links in a row reaches the new executable.
    EXPECT_EQ(readFile(w.installed / "Contents/Program"), "new");
    EXPECT_EQ(readFile(w.installed / "Contents/e"), readFile(w.installed / "Contents/Info.plist"));
    // The link's target is kept as written, not rewritten to the path it resolves to.
    EXPECT_EQ(fs::read_symlink(w.installed / "Top"), "Contents/..");
}

// One exchange of the two names: the installed path holds an app at every moment. Only where the
// file system cannot exchange do two renames leave a moment without one.
TEST(UpdateFramework, TheSwapExchangesTheBundlesInOneStep) {
    // installedAfterEachRename lists whether the installed path existed after each call of the
    // rename hook.
    struct Case {
        const char* name;
        update::BundleSwap::Exchange exchange;
        std::vector<bool> installedAfterEachRename;
    };
    const std::vector<Case> cases = {
        {"the system's exchange", {}, {}},
        {"a file system that cannot exchange",
         [](const fs::path&, const fs::path&) { return false; },
         {false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameworkWorld w;
        w.feed({w.serve(test::tarGz(test::bundleEntries("Quorvane.app", newBuild, "new")))});
        std::vector<bool> installedAfter;
        auto updater = w.make(
            [&](const fs::path& from, const fs::path& to) {
                fs::rename(from, to);
                installedAfter.push_back(fs::exists(w.installed));
            },
            c.exchange);
        w.check(*updater);
        ASSERT_TRUE(w.delegate.errors.empty()) << w.delegate.errors[0].description;
        EXPECT_EQ(installedAfter, c.installedAfterEachRename);
        EXPECT_EQ(w.relaunched, std::vector<fs::path>{w.installed});
        EXPECT_EQ(w.program(), "new");
        EXPECT_EQ(w.appsFolder(), std::vector<std::string>{"Quorvane.app"});
    }
}

// Each case makes the swap throw at a different point: in the exchange, or, when the exchange
// cannot swap, in the first or the second rename. The old program must be in place afterwards and
// the thrown text must reach the error.
TEST(UpdateFramework, AFailedSwapPutsTheOldAppBack) {
    struct Case {
        const char* name;
        bool exchangeFails;  // else the file system cannot exchange and a rename fails
        int failingRename;
    };
    for (const Case& c : std::vector<Case>{{"exchange fails", true, 0},
                                           {"first rename fails", false, 1},
                                           {"second rename fails", false, 2}}) {
        SCOPED_TRACE(c.name);
        FrameworkWorld w;
        w.feed({w.serve(test::tarGz(test::bundleEntries("Quorvane.app", newBuild, "new")))});
        int calls = 0;
        auto updater = w.make(
            [&](const fs::path& from, const fs::path& to) {
                // calls counts renames. With failingRename 0 the count never equals it, so the
                // exchange case never throws from a rename.
                if (++calls == c.failingRename) throw std::runtime_error("disk full");
                fs::rename(from, to);
            },
            [&](const fs::path&, const fs::path&) -> bool {
                if (c.exchangeFails) throw std::runtime_error("disk full");
                return false;
            });
        w.check(*updater);
        ASSERT_EQ(w.delegate.errors.size(), 1u);
        EXPECT_EQ(w.delegate.errors[0].code, installError);
        EXPECT_NE(w.delegate.errors[0].description.find("disk full"), std::string::npos);
        EXPECT_TRUE(w.relaunched.empty());
        EXPECT_EQ(w.program(), "old");
    }
}

TEST(UpdateFramework, AtStartPutsBackTheBundleThatAnInterruptedSwapLeftAside) {
    FrameworkWorld w;
    // The names used for the set-aside old bundle and for the staging folder, beside the installed
    // one.
    const fs::path aside = w.apps / ".Quorvane.app.old";
    const fs::path staging = w.apps / ".Quorvane.app.update";
    // Killed between the two renames: only the old bundle, aside, and a half-used staging folder.
    fs::rename(w.installed, aside);
    w.dir.write("Applications/.Quorvane.app.update/Quorvane.app/half", "x");
    // Only constructing the updater runs before the checks below, so the recovery happens at
    // construction.
    auto updater = w.make();
    EXPECT_EQ(w.program(), "old");
    EXPECT_EQ(w.appsFolder(), std::vector<std::string>{"Quorvane.app"});

    // Killed after the new bundle was in place: the old one aside is only a leftover.
    fs::create_directories(aside);
    w.dir.write("Applications/.Quorvane.app.old/Contents/MacOS/Quorvane", "older");
    auto again = w.make();
    // The installed bundle is kept and the leftover with "older" is removed, without reporting an
    // error.
    EXPECT_EQ(w.program(), "old");
    EXPECT_EQ(w.appsFolder(), std::vector<std::string>{"Quorvane.app"});
    EXPECT_TRUE(w.delegate.errors.empty());
}

// A second check while one runs starts no new session, as the single feed request shows. The
// schedule starts a check only once enough time has passed since the last one. Both checks end in
// the no-update error because the feed is empty.
TEST(UpdateFramework, OneSessionAtATimeAndItsOwnSchedule) {
    FrameworkWorld w;
    w.feed({});
    auto updater = w.make();
    updater->checkForUpdatesInBackground();
    EXPECT_TRUE(updater->sessionInProgress());
    updater->checkForUpdatesInBackground();
    ASSERT_TRUE(test::waitUntil([&] { return !updater->sessionInProgress(); }));
    EXPECT_EQ(w.service.requests("GET", "/stable/mac/appcast.xml").size(), 1u);

    updater->scheduleStep();  // the last check was just now
    // After 23 hours no check starts, and one starts after 24, so here the interval is more than
    // 23 hours and at most 24.
    w.clock.advance(std::chrono::hours{23});
    updater->scheduleStep();
    EXPECT_FALSE(updater->sessionInProgress());
    w.clock.advance(std::chrono::hours{1});
    updater->scheduleStep();
    EXPECT_TRUE(updater->sessionInProgress());
    ASSERT_TRUE(test::waitUntil([&] { return !updater->sessionInProgress(); }));
    EXPECT_EQ(w.service.requests("GET", "/stable/mac/appcast.xml").size(), 2u);
    EXPECT_EQ(w.delegate.errors.size(), 2u);
}

TEST(UpdateFramework, AFeedThatCannotBeReadIsAFeedError) {
    // An empty body, an unfinished feed and an HTML page all end in the feed error.
    for (const char* body : {"", "<rss><channel><item>", "<html>not a feed</html>"}) {
        SCOPED_TRACE(body);
        FrameworkWorld w;
        w.service.on("GET", "/stable/mac/appcast.xml", reply(body, "text/xml"));
        auto updater = w.make();
        w.check(*updater);
        ASSERT_EQ(w.delegate.errors.size(), 1u);
        EXPECT_EQ(w.delegate.errors[0].code, feedError);
    }
    FrameworkWorld w;  // nothing served: 404
    auto updater = w.make();
    w.check(*updater);
    ASSERT_EQ(w.delegate.errors.size(), 1u);
    EXPECT_EQ(w.delegate.errors[0].code, feedError);
    EXPECT_NE(w.delegate.errors[0].description.find("404"), std::string::npos);
}

}  // namespace
}  // namespace qv::app
