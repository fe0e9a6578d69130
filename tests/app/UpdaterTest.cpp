/*
 * Tests Updater, which stands between the app, the device-update service and an update framework
 * reached through an injected controller maker. A build number at or above the floor and a public
 * update key let it work at all. Starting runs a printer step once the build file under
 * places.root shows a different build, records the running build there, and then makes one
 * controller. ask queries the service at most once per interval, follows the channel it names,
 * keeps that channel in a defaults file and starts a background check when an update is offered.
 * The framework's callbacks become log lines, and the last tests go through AppState and the real
 * FeedUpdater against a loopback service.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThreadPool>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/state/AppState.hpp"
#include "app/update/FeedUpdater.hpp"
#include "app/update/Updater.hpp"
#include "core/platform/Bundle.hpp"
#include "tests/fakes/Bundles.hpp"
#include "tests/fakes/FakeService.hpp"
#include "tests/fakes/app/AppFakes.hpp"
#include "tests/fakes/app/UpdateFeed.hpp"

namespace fs = std::filesystem;

namespace qv::app {
namespace {

using test::json;

constexpr const char* runningBuild = "200000000100";

// The framework as the updater sees it: counts controllers and background checks.
struct FakeFramework {
    // Serves as both controller and updater: updater() returns itself. Tests set inProgress to
    // stand for a running session, and checks counts the background checks requested.
    struct Controller final : UpdaterController, SoftwareUpdater {
        bool inProgress = false;
        int checks = 0;
        SoftwareUpdater* updater() override { return this; }
        bool sessionInProgress() const override { return inProgress; }
        void checkForUpdatesInBackground() override { ++checks; }
    };
    // made counts the controllers built. last points at the newest one, which the Updater owns
    // through the returned unique_ptr, so it is valid only while that Updater holds it.
    int made = 0;
    Controller* last = nullptr;

    MakeUpdaterController maker() {
        return [this](UpdaterDelegate&) {
            ++made;
            auto controller = std::make_unique<Controller>();
            last = controller.get();
            return controller;
        };
    }
};

struct UpdaterWorld {
    test::AppWorld world;
    test::FakeService service;
    FakeFramework framework;
    int printerRuns = 0;
    bool printerFails = false;
    // Where the followed channel is kept between runs.
    fs::path defaults = world.dir / "defaults" / "com.quorvane.mac.conf";

    // A missing build leaves CFBundleVersion out, and key false leaves the public update key out;
    // either one stops updates.
    AppEnv env(std::optional<std::string> build = runningBuild, bool key = true) const {
        AppEnv e = world.env();
        bundle::Info info;
        info.values["CFBundleShortVersionString"] = "1.0";
        if (build) info.values["CFBundleVersion"] = *build;
        if (key) info.values[std::string(bundle::publicUpdateKey)] = "a-key";
        e.bundleInfo = info;
        return e;
    }
    std::unique_ptr<Updater> make(const AppEnv& e, std::string downloads = "https://dl.example") {
        Updater::Options o;
        o.downloads = std::move(downloads);
        o.defaultsFile = defaults;
        o.makeController = framework.maker();
        // Checks that the step gets the world's root, counts its runs and throws when printerFails
        // is set, standing for a failing step.
        o.installPrinterAgent = [this](const Places& places) {
            EXPECT_EQ(places.root, world.dir / "root");
            ++printerRuns;
            if (printerFails) throw std::runtime_error("lpadmin failed");
        };
        o.flushTelemetry = [] {};
        return std::make_unique<Updater>(e, e.places, std::move(o));
    }
    // Made and started, its controller in place.
    std::unique_ptr<Updater> started() {
        auto updater = make(env());
        updater->start();
        EXPECT_TRUE(test::waitUntil([&] { return updater->controller() != nullptr; }));
        return updater;
    }
    // The build file records the build last set up.
    void writeBuildFile(const std::string& text) const { world.dir.write("root/build", text); }
    // nullopt tells a missing file apart from an empty one.
    std::optional<std::string> buildFile() const {
        if (!fs::exists(world.dir / "root" / "build")) return std::nullopt;
        return world.dir.read("root/build");
    }
    // Counts matching lines, each line at most once.
    int lines(const std::string& text) const {
        int n = 0;
        for (const auto& line : world.logLines()) n += line.find(text) != std::string::npos;
        return n;
    }
};

TEST(Updater, DeveloperBuildsNeverStartNorAsk) {
    struct Case {
        const char* name;
        std::optional<std::string> build;
        bool key;
        const char* recorded;
    };
    // A missing build and one below the floor are both recorded as "0"; without a key the real
    // build is recorded.
    for (const Case& c : std::vector<Case>{{"no build number", std::nullopt, true, "0"},
                                           {"build below the floor", "12345", true, "0"},
                                           {"no public update key", runningBuild, false,
                                            runningBuild}}) {
        SCOPED_TRACE(c.name);
        UpdaterWorld w;
        w.writeBuildFile("200000000050");
        const AppEnv env = w.env(c.build, c.key);
        EXPECT_FALSE(env.updates());
        auto updater = w.make(env);
        updater->start();
        EXPECT_FALSE(updater->starting());
        // Even an ask with a paired device reaches neither the service nor the log.
        updater->ask(w.world.pair(w.service.url()));
        test::drain();
        EXPECT_EQ(updater->controller(), nullptr);
        EXPECT_EQ(w.framework.made, 0);
        EXPECT_EQ(w.printerRuns, 0);
        EXPECT_EQ(w.service.count(), 0u);
        EXPECT_EQ(w.lines("update:"), 0);
        // The end of setup still records the running build.
        Updater::recordInstalled(env);
        EXPECT_EQ(w.buildFile(), c.recorded);
    }
    UpdaterWorld w;
    AppEnv env = w.env();
    // A root that does not exist must not make recording throw.
    env.places.root = w.world.dir / "missing" / "root";
    EXPECT_NO_THROW(Updater::recordInstalled(env));
}

// start while the printer step runs, and again once the controller exists: only one controller,
// one printer run and one start log line come of it.
TEST(Updater, StartTwiceWhileThePrinterStepRunsStartsOnce) {
    UpdaterWorld w;
    w.writeBuildFile("200000000050");
    auto updater = w.make(w.env());
    updater->start();
    EXPECT_TRUE(updater->starting());
    updater->start();
    ASSERT_TRUE(test::waitUntil([&] { return updater->controller() != nullptr; }));
    updater->start();
    test::drain();
    EXPECT_EQ(w.framework.made, 1);
    EXPECT_EQ(w.printerRuns, 1);
    EXPECT_EQ(w.lines("update: checking for updates, version 1.0 (200000000100)"), 1);
    // The file held a lower build, so the step ran, was logged with both builds and the file now
    // holds the running build.
    EXPECT_TRUE(w.world.logged("update: now 1.0 (200000000100), from 200000000050"));
    EXPECT_EQ(w.buildFile(), runningBuild);
}

TEST(Updater, TheBuildFileDecidesThePostUpdateStep) {
    struct Case {
        const char* name;
        std::optional<std::string> content;
        bool printerFails;
        int printerRuns;
        std::optional<std::string> after;
    };
    const std::string same = runningBuild;
    // Only text that reads as one whole number, allowing spaces, a plus or minus sign and a line
    // end, counts. The printer step runs and the file is rewritten only when that number differs
    // from the running build; equal numbers leave the text untouched. Text that is not such a
    // number, an empty file and a missing file run nothing and stay as they were. A failing step
    // leaves the old build in the file.
    const std::vector<Case> cases = {
        {"same build", same, false, 0, same},
        {"same with a line end", same + "\n", false, 0, same + "\n"},
        {"same with spaces and CRLF", "  +" + same + " \r\n", false, 0, "  +" + same + " \r\n"},
        {"higher (a downgrade)", "200000000200", false, 1, same},
        {"lower", "200000000050", false, 1, same},
        {"negative", "-7", false, 1, same},
        {"letters", "abc", false, 0, "abc"},
        {"number then letters", same + "x", false, 0, same + "x"},
        {"two numbers", "12 34", false, 0, "12 34"},
        {"double sign", "+-5", false, 0, "+-5"},
        {"empty", "", false, 0, ""},
        {"missing", std::nullopt, false, 0, std::nullopt},
        {"printer step fails", "200000000050", true, 1, "200000000050"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterWorld w;
        if (c.content) w.writeBuildFile(*c.content);
        w.printerFails = c.printerFails;
        auto updater = w.started();
        EXPECT_EQ(w.printerRuns, c.printerRuns);
        EXPECT_EQ(w.buildFile(), c.after);
        EXPECT_EQ(w.framework.made, 1);  // the framework starts all the same
        EXPECT_EQ(w.world.logged("update: 200000000100 didn't finish setting up the printer: "
                                 "lpadmin failed"),
                  c.printerFails);
    }
}

// The first ask at second 0 and the two asks at second 900 make two requests in all, whatever the
// answer. A server error and a body that is not JSON warn on each of the two, while 401 warns on
// neither.
TEST(Updater, AsksOncePer900SecondsWhateverTheAnswer) {
    struct Case {
        const char* name;
        test::Reply reply;
        int warnings;
    };
    const std::vector<Case> cases = {
        {"an answer", json(200, R"({"channel":"stable"})"), 0},
        {"a server error", json(500, "boom"), 2},
        {"not linked", json(401, ""), 0},
        {"not JSON", json(200, "<html>"), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterWorld w;
        w.service.on("GET", "/api/device/update", c.reply);
        auto updater = w.started();
        const Device device = w.world.pair(w.service.url());
        // Asks once a second for 900 seconds; only the first ask reaches the service.
        for (int second = 0; second < 900; ++second) {
            updater->ask(device);
            w.world.clock->advance(std::chrono::seconds{1});
        }
        test::drain();
        EXPECT_EQ(w.service.count(), 1u);
        updater->ask(device);
        updater->ask(device);
        test::drain();
        ASSERT_EQ(w.service.count(), 2u);
        const auto asked = w.service.last();
        // The query carries the platform and the running build, and the paired device's token goes
        // in the header.
        EXPECT_EQ(asked.target, "/api/device/update?platform=mac&build=200000000100");
        EXPECT_EQ(asked.header("Authorization"), "Bearer tok-1");
        EXPECT_EQ(w.lines("WARN update: couldn't ask the server: "), c.warnings);
        if (c.reply.status == 500) {
            EXPECT_TRUE(
                w.world.logged("update: couldn't ask the server: The server answered 500: boom"));
        }
        // No answer here offers an update, so no check starts.
        EXPECT_EQ(w.framework.last->checks, 0);
    }
}

TEST(Updater, FollowsTheChannelTheServiceNames) {
    UpdaterWorld w;
    // The first reply names the stored default channel and the next names beta.
    w.service.on("GET", "/api/device/update",
                 std::vector<test::Reply>{json(200, R"({"channel":"stable"})"),
                                          json(200, R"({"channel":"beta"})")});
    auto updater = w.started();
    const Device device = w.world.pair(w.service.url());
    EXPECT_EQ(updater->feedURLString(), "https://dl.example/stable/mac/appcast.xml");

    updater->ask(device);  // the stored default: nothing written, nothing logged
    test::drain();
    EXPECT_EQ(w.lines("update: following"), 0);
    // Keeping the default channel writes no defaults file.
    EXPECT_FALSE(fs::exists(w.defaults));

    for (int i = 0; i < 3; ++i) {
        // Advancing by a full interval lets each ask reach the service: one ask plus three makes
        // four requests.
        w.world.clock->advance(Updater::askInterval);
        updater->ask(device);
        test::drain();
    }
    EXPECT_EQ(w.service.count(), 4u);
    // Three later asks log the change to beta only once.
    EXPECT_EQ(w.lines("update: following beta builds"), 1);
    EXPECT_EQ(updater->feedURLString(), "https://dl.example/beta/mac/appcast.xml");
    // Kept in the user's defaults for the next run.
    auto again = w.make(w.env());
    // A new Updater reads beta from the defaults file.
    EXPECT_EQ(again->channel(), "beta");
}

// An offer starts a background check only when the controller reports no session in progress.
TEST(Updater, AnOfferStartsABackgroundCheckUnlessOneRuns) {
    struct Case {
        const char* name;
        const char* answer;
        bool inProgress;
        int checks;
    };
    const char* offer = R"({"channel":"stable","update":{"version":"2.0","build":200000000200}})";
    for (const Case& c : std::vector<Case>{{"offer", offer, false, 1},
                                           {"offer during an update", offer, true, 0},
                                           {"no offer", R"({"channel":"stable"})", false, 0}}) {
        SCOPED_TRACE(c.name);
        UpdaterWorld w;
        w.service.on("GET", "/api/device/update", json(200, c.answer));
        auto updater = w.started();
        // Set after the controller exists, so the ask sees it.
        w.framework.last->inProgress = c.inProgress;
        updater->ask(w.world.pair(w.service.url()));
        test::drain();
        EXPECT_EQ(w.service.count(), 1u);
        EXPECT_EQ(w.framework.last->checks, c.checks);
    }
}

TEST(Updater, LogsWhatTheFrameworkReports) {
    UpdaterWorld w;
    auto updater = w.started();
    const UpdateItem item{"200000000200", "2.0", "https://dl.example/q.tar.gz", 10, "sig"};
    const std::string downloading = "update: 1.0 (200000000100) to 2.0 (200000000200), downloading";

    // A repeated find logs the download once, and found() returns the build.
    updater->didFindValidUpdate(item);
    updater->didFindValidUpdate(item);
    EXPECT_EQ(w.lines(downloading), 1);
    EXPECT_EQ(updater->found(), 200000000200);

    // The no-update error from the update domain is not logged as a failure and keeps found, so
    // the repeated find logs nothing new.
    updater->didAbortWithError({std::string(updateErrorDomain), noUpdateError, "up to date"});
    updater->didFindValidUpdate(item);
    EXPECT_EQ(w.lines("update: failed"), 0);
    EXPECT_EQ(w.lines(downloading), 1);

    // Another domain with the same code is logged as a failure, with the code in brackets.
    updater->didAbortWithError({"other.domain", noUpdateError, "elsewhere"});
    EXPECT_TRUE(w.world.logged("ERROR update: failed: elsewhere (1001)"));
    updater->didAbortWithError({std::string(updateErrorDomain), downloadError, "timed out"});
    EXPECT_TRUE(w.world.logged("ERROR update: failed: timed out (2002)"));
    // A failure clears found, so the next find logs the download again.
    EXPECT_EQ(updater->found(), 0);
    updater->didFindValidUpdate(item);
    EXPECT_EQ(w.lines(downloading), 2);
}

TEST(Updater, InstallsAtOnceAfterTheTelemetryFlush) {
    UpdaterWorld w;
    Updater::Options o;
    o.defaultsFile = w.defaults;
    o.makeController = w.framework.maker();
    std::vector<std::string> order;
    o.flushTelemetry = [&] { order.push_back("flush"); };
    const AppEnv env = w.env();
    Updater updater(env, env.places, o);
    const UpdateItem item{"200000000200", "2.0", "https://dl.example/q.tar.gz", 10, "sig"};
    // Returns true at once. The flush and then the install run later, which is why the test waits
    // for both.
    EXPECT_TRUE(updater.willInstallUpdateOnQuit(item, [&] { order.push_back("install"); }));
    EXPECT_TRUE(w.world.logged("update: installing 2.0 (200000000200) and relaunching"));
    ASSERT_TRUE(test::waitUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<std::string>{"flush", "install"}));
}

TEST(Updater, TheDownloadsAddressIsTakenAsItIs) {
    // Only a null address falls back to the default. An empty one, or one with a trailing slash,
    // is kept as given, and the feed path is appended to it unchanged.
    EXPECT_EQ(Updater::downloadsFrom(nullptr), QV_DEFAULT_DOWNLOADS);
    EXPECT_EQ(Updater::downloadsFrom(""), "");
    EXPECT_EQ(Updater::downloadsFrom("http://127.0.0.1:5/feeds/"), "http://127.0.0.1:5/feeds/");
    for (const char* base : {"", "http://127.0.0.1:5/feeds/", "https://dl.example"}) {
        UpdaterWorld w;
        auto updater = w.make(w.env(), base);
        EXPECT_EQ(updater->feedURLString(), std::string(base) + "/stable/mac/appcast.xml");
    }
}

TEST(Updater, TheAppStateMakesOneUpdater) {
    UpdaterWorld w;
    AppState state(w.env());
    // Made on first use; later calls return the same one.
    UpdateAsker* first = state.updater();
    ASSERT_NE(dynamic_cast<Updater*>(first), nullptr);
    EXPECT_EQ(state.updater(), first);

    AppState shell(w.env());
    const Places* given = nullptr;
    // The hook replaces the default maker and receives the state's places.
    shell.makeUpdater = [&](const Places& places) -> std::unique_ptr<UpdateAsker> {
        given = &places;
        return w.make(w.env());
    };
    EXPECT_NE(shell.updater(), nullptr);
    EXPECT_EQ(given->root, w.world.dir / "root");
}

// A swap cut short leaves the installed app aside, so the app can no longer start from its
// installed path: started from anywhere, it puts it back.
TEST(Updater, TheAppPutsBackTheInstalledAppAnUpdateLeftAsideWhereverItStarts) {
    struct Case {
        const char* name;
        bool fromTheAsideCopy;  // else from a copy elsewhere
    };
    for (const Case& c :
         std::vector<Case>{{"from a copy elsewhere", false}, {"from the copy left aside", true}}) {
        SCOPED_TRACE(c.name);
        UpdaterWorld w;
        AppEnv env = w.env();
        // A bundle of the running build is set aside under the old name next to the installed
        // path, with a half-filled staging folder beside it.
        const fs::path installed = env.system.installedApp();
        const fs::path aside = installed.parent_path() / ".Quorvane.app.old";
        test::makeBundle(aside, {{"CFBundleVersion", test::plistString(runningBuild)}});
        w.world.dir.write("sys/Applications/.Quorvane.app.update/Quorvane.app/half", "x");
        // Running from the set-aside copy itself still gets it moved back.
        if (c.fromTheAsideCopy) env.runningBundle = aside;
        AppState state(env);
        // Waits for background work started by AppState before the checks.
        test::drain();
        EXPECT_FALSE(fs::exists(aside));
        EXPECT_EQ(AppInfo::of(installed).build, 200000000100);
        EXPECT_FALSE(fs::exists(installed.parent_path() / ".Quorvane.app.update"));
    }
}

// The whole road against the loopback feed: the service offers, the framework installs.
TEST(Updater, AnOfferedBuildIsInstalledAndTheAppRelaunched) {
    // The service names the beta channel and offers newBuild, and the feed and archive are served
    // under /feeds on the same loopback service. The real controller downloads the archive,
    // verifies it with the test keys and swaps the bundle, and the relaunch is recorded rather
    // than done.
    UpdaterWorld w;
    test::SigningKeys keys;
    const fs::path installed = w.world.dir / "Applications" / "Quorvane.app";
    test::makeBundle(installed, {{"CFBundleVersion", test::plistString(runningBuild)}});
    const std::string archive =
        test::tarGz(test::bundleEntries("Quorvane.app", "200000000200", "new"));
    test::Reply feed = json(200, test::appcast({{"200000000200", "2.0",
                                                 w.service.url() + "/files/q.tar.gz",
                                                 static_cast<std::int64_t>(archive.size()),
                                                 keys.sign(archive)}}));
    w.service.on("GET", "/feeds/beta/mac/appcast.xml", feed);
    // The archive bytes go out as the body of a reply built by json.
    w.service.on("GET", "/files/q.tar.gz", json(200, archive));
    w.service.on("GET", "/api/device/update",
                 json(200, R"({"channel":"beta","update":{"version":"2.0","build":200000000200}})"));

    std::vector<fs::path> relaunched;
    FeedUpdaterConfig config;
    config.installedBundle = installed;
    config.currentBuild = 200000000100;
    config.publicKey = keys.publicKey;
    config.clock = w.world.clock.get();
    config.relaunch = [&](const fs::path& bundle) { relaunched.push_back(bundle); };
    Updater::Options o;
    o.downloads = w.service.url() + "/feeds";
    o.defaultsFile = w.defaults;
    o.makeController = standardUpdaterController(config);
    o.flushTelemetry = [] {};
    const AppEnv env = w.env();
    Updater updater(env, env.places, o);
    updater.start();
    ASSERT_TRUE(test::waitUntil([&] { return updater.controller() != nullptr; }));
    updater.ask(w.world.pair(w.service.url()));
    // The relaunch is the last step, so waiting for it covers the whole path from ask to install.
    ASSERT_TRUE(test::waitUntil([&] { return !relaunched.empty(); }));

    EXPECT_EQ(relaunched, std::vector<fs::path>{installed});
    EXPECT_EQ(AppInfo::of(installed).build, 200000000200);
    for (const char* line : {"update: following beta builds",
                             "update: 1.0 (200000000100) to 2.0 (200000000200), downloading",
                             "update: installing 2.0 (200000000200) and relaunching"})
        EXPECT_TRUE(w.world.logged(line)) << line;
}

}  // namespace
}  // namespace qv::app
