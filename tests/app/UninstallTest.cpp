// Removal from the menu: the confirmation, the service, the root script, the agents, the data
// root, the end of the app; and the data roots it refuses to delete.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QMessageBox>
#include <QPushButton>
#include <fstream>
#include <mutex>

#include "app/install/Installer.hpp"
#include "app/install/RemoveAlert.hpp"
#include "tests/fakes/FakeService.hpp"
#include "tests/fakes/app/AppFakes.hpp"
#include "tests/fakes/app/InstallFakes.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;

// Collects one event string per step of removal, in order, so a test can compare the whole
// sequence; every access to events takes m.
struct Uninstall : testing::Test {
    test::AppWorld world;
    test::FakeService service;
    std::shared_ptr<test::FakeAdminPrompt> prompt = std::make_shared<test::FakeAdminPrompt>();
    AppEnv env = world.env();
    // Placed under the fake home where the removal expects the data root; the constructor points
    // env.places at it.
    fs::path root = env.home / "Library" / "Application Support" / "Quorvane";
    fs::path agents = env.home / "Library" / "LaunchAgents";
    std::mutex m;
    std::vector<std::string> events;

    void record(const std::string& event) {
        std::lock_guard l(m);
        events.push_back(event);
    }
    std::vector<std::string> seen() {
        std::lock_guard l(m);
        return events;
    }

    Uninstall() {
        env.places = Places{root};
        env.admin = prompt;
        // Records the launchctl verb and target; each call is assumed to pass at least two
        // arguments.
        world.tools->on(env.installTools.launchctl, [this](const std::vector<std::string>& args) {
            record("launchctl " + args[0] + " " + args[1]);
            return ToolResult{true, "", 0};
        });
        // Deleting the device on the service records "service" and answers ok.
        service.on("DELETE", "/api/device", [this](const test::Request&) {
            record("service");
            test::Reply r;
            r.body = R"({"ok":true})";
            return r;
        });
        // Fires when the administrator script is run through the prompt.
        prompt->onRun = [this] { record("script"); };
        // A saved device gives the removal its service and the "tok-1" token checked below.
        Device{service.url(),         "tok-1", "Sam", "Sam's Mac", std::nullopt,
               "https://web.example", "local"}
            .save(env.places);
        fs::create_directories(agents);
        // Two agent plists that removal must boot out and delete.
        for (const char* label : {"com.quorvane.printer", "com.quorvane.app"})
            std::ofstream(agents / (std::string(label) + ".plist")) << "<plist/>";
    }
    std::unique_ptr<AppState> state(bool confirm) {
        auto s = std::make_unique<AppState>(env);
        // The confirmation is recorded as "asked" and answers with the given choice.
        s->confirmRemoval = [this, confirm] {
            record("asked");
            return confirm;
        };
        s->quit = [this] { record("quit"); };
        // The start-up's lock-service probe logs when it returns: let it, before the data root
        // goes, or its line would make the folder again.
        test::drain();
        return s;
    }
    // The launchctl target form gui/<uid>/<label>.
    std::string job(const char* label) const {
        return "gui/" + std::to_string(::getuid()) + "/" + label;
    }
};

TEST_F(Uninstall, TellsTheServiceRemovesEverythingAndQuits) {
    auto s = state(true);
    s->uninstall();
    // Removal runs asynchronously, so the test waits for all six events before comparing them.
    ASSERT_TRUE(test::waitUntil([&] { return seen().size() >= 6; }));
    EXPECT_EQ(seen(),
              (std::vector<std::string>{"asked", "service", "script",
                                        "launchctl bootout " + job("com.quorvane.printer"),
                                        "launchctl bootout " + job("com.quorvane.app"), "quit"}));
    EXPECT_EQ(service.requests()[0].header("Authorization"), "Bearer tok-1");
    ASSERT_EQ(prompt->seen().size(), 1u);
    EXPECT_EQ(prompt->seen()[0].prompt, "Quorvane is removing its printer and its filter.");
    // The script run is exactly the installer's removal lines, joined.
    EXPECT_EQ(prompt->seen()[0].script, Installer::joinLines(Installer(env).removalLines()));
    EXPECT_FALSE(fs::exists(root));
    EXPECT_TRUE(fs::is_empty(agents));
    EXPECT_TRUE(world.notifier->notes().empty());
}

TEST_F(Uninstall, NoAtTheConfirmationDoesNothing) {
    auto s = state(false);
    s->uninstall();
    // Gives any queued removal work a chance to run, so its absence means something.
    QCoreApplication::processEvents();
    EXPECT_EQ(seen(), std::vector<std::string>{"asked"});
    EXPECT_TRUE(prompt->seen().empty());
    EXPECT_FALSE(world.logged("uninstall: started"));
    // Without a confirmation at all nothing starts either.
    s->confirmRemoval = nullptr;
    s->uninstall();
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(Uninstall, ACancelledPromptKeepsTheAppInstalledAndSaysWhy) {
    // A cancelled administrator prompt.
    prompt->answer = {AdminPrompt::Result::Kind::cancelled, "", 126};
    auto s = state(true);
    s->uninstall();
    ASSERT_TRUE(test::waitUntil([&] { return !world.notifier->notes().empty(); }));
    EXPECT_EQ(world.notifier->notes()[0],
              (test::RecordingNotifier::Note{
                  "Couldn\u2019t remove Quorvane",
                  "Setup needs an administrator's password to add the printer."}));
    // Removal stops after the script: no agents booted out and no quit.
    EXPECT_EQ(seen(), (std::vector<std::string>{"asked", "service", "script"}));
    EXPECT_TRUE(fs::exists(root / "device.json"));
    EXPECT_TRUE(fs::exists(agents / "com.quorvane.app.plist"));
    // The failure is written to the log kept in the still-present data root.
    const std::string all = test::readFile(root / "quorvane.log");
    EXPECT_NE(
        all.find(
            "ERROR uninstall failed: Setup needs an administrator's password to add the printer."),
        std::string::npos);
}

TEST(UninstallDataRoot, RefusesTheHomeItsParentsLinksAndFoldersElsewhere) {
    test::InstallWorld w;
    auto base = w.env(std::make_shared<test::FakeTools>());
    base.admin = std::make_shared<test::FakeAdminPrompt>();
    const fs::path support = w.home() / "Library" / "Application Support";
    fs::create_directories(support);
    // A link inside the support folder that leads to the home.
    fs::create_directory_symlink(w.home(), support / "Linked");
    struct Case {
        const char* name;
        fs::path root;
    } cases[] = {
        {"the home", w.home()},
        {"above the home", w.dir.path()},
        {"elsewhere", w.dir / "elsewhere"},
        {"a link to the home", support / "Linked"},
        {"the support folder itself", support},
    };
    for (const auto& c : cases) {
        // Each case starts from the same base environment with its own data root.
        auto env = base;
        env.places = Places{c.root};
        fs::create_directories(c.root);
        std::ofstream(c.root / "precious.txt") << "keep";
        Installer(env).uninstall();
        EXPECT_TRUE(fs::exists(c.root / "precious.txt")) << c.name;
        const std::string all = test::readFile(c.root / "quorvane.log");
        EXPECT_NE(all.find("WARN uninstall: kept the data root"), std::string::npos) << c.name;
        // The warning is logged before removal reports it has finished.
        EXPECT_LT(all.find("kept the data root"), all.find("uninstall: finished")) << c.name;
    }
    // The expected place goes.
    auto env = base;
    env.places = Places{support / "Quorvane"};
    // A data root in the expected place with content inside is removed as a whole.
    fs::create_directories(env.places.root / "printer");
    Installer(env).uninstall();
    EXPECT_FALSE(fs::exists(env.places.root));
}

TEST(RemoveAlert, AsksWithRemoveAsTheDefault) {
    auto box = removeAlert();
    EXPECT_EQ(box->text(), "Remove Quorvane from this Mac?");
    EXPECT_EQ(box->informativeText(),
              "This removes the Quorvane printer, its filter (or NextDNS), and the app.");
    // Two buttons, with the default being "Remove" in the accept role.
    ASSERT_EQ(box->buttons().size(), 2);
    EXPECT_EQ(box->defaultButton()->text(), "Remove");
    EXPECT_EQ(box->buttonRole(box->defaultButton()), QMessageBox::AcceptRole);
}

}  // namespace
}  // namespace qv::app
