// The printer program: its files, its agent, and the wait until it answers.

#include <gtest/gtest.h>

#include <fstream>

#include "app/install/Installer.hpp"
#include "core/platform/Bundle.hpp"
#include "tests/fakes/FakeService.hpp"
#include "tests/fakes/app/InstallFakes.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using test::FakeTools;
using test::InstallWorld;

using test::readFile;

// Builds one reply from a status and a body for the scripted printer server.
test::Reply reply(int status, std::string body) {
    test::Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// Splits on every newline and keeps empty pieces: a trailing newline gives an empty last line, ""
// gives one empty line, and "a\nb" gives a and b.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    for (;;) {
        auto end = text.find('\n', start);
        // When no newline is left, end is npos and substr takes the rest.
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return lines;
        start = end + 1;
    }
}

TEST(PrinterFiles, SettingsAndDescriptionAreTheFixedTexts) {
    const Places places{"/Users/kid/Library/Application Support/Quorvane"};
    EXPECT_EQ(
        split(Installer::appSettings(places)),
        (std::vector<std::string>{
            R"({)",
            R"(  "Logging": { "LogLevel": { "Default": "Warning" } },)",
            R"(  "Kestrel": { "Endpoints": { "Http": { "Url": "http://127.0.0.1:8631" } } },)",
            R"(  "Printer": {)",
            R"(    "Name": "Quorvane", "DnsSdName": "Quorvane", "Discovery": false, "JobsPath": "/Users/kid/Library/Application Support/Quorvane/printed",)",
            R"(    "Location": "This computer", "Manufacturer": "Quorvane", "Model": "Quorvane",)",
            R"(    "MakeAndModel": "Quorvane")",
            R"(  },)",
            R"(  "AllowedHosts": "*")",
            R"(})",
        }));
    EXPECT_EQ(Installer::productionSettings(),
              R"({ "Kestrel": { "Endpoints": { "Http": { "Url": "http://127.0.0.1:8631" } } } })");

    // A root with a backslash, a quote and a tab still gives JSON that reads back as the path.
    for (std::string odd : {"/tmp/a\\b\"c", "/tmp/tab\there", "/tmp/Kid's \u00e9t\u00e9"}) {
        Json parsed = Json::parse(Installer::appSettings(Places{odd}));
        EXPECT_EQ(parsed["Printer"]["JobsPath"], odd + "/printed");
    }

    const std::string ppd = Installer::printerDescription();
    auto lines = split(ppd);
    // Exactly 39 lines, with no newline after the last.
    ASSERT_EQ(lines.size(), 39u);
    EXPECT_NE(ppd.back(), '\n');
    EXPECT_EQ(lines[0], R"(*PPD-Adobe: "4.3")");
    EXPECT_EQ(lines[5], R"(*PCFileName: "QRVNE.PPD")");
    EXPECT_EQ(lines[20], R"(*cupsFilter2: "application/pdf application/pdf 0 -")");
    EXPECT_EQ(
        lines[24],
        R"(*PageSize Letter/US Letter: "<</PageSize[612 792]/ImagingBBox null>>setpagedevice")");
    EXPECT_EQ(lines[38], R"(*PaperDimension A4/A4: "595 842")");
}

struct PrinterInstall : testing::Test {
    InstallWorld w;
    test::FakeService printer;
    // Shared with every installer the fixture makes, so its calls list records the whole run.
    std::shared_ptr<FakeTools> tools = std::make_shared<FakeTools>();

    // Builds an installer whose launchctl answers print with failure code 113, so no job ever
    // looks loaded, and answers every other subcommand with success; the printer port points at
    // the scripted server.
    Installer installer(int port) {
        auto env = w.env(tools);
        // launchd takes every job and knows none before it is bootstrapped.
        tools->on(env.paths.launchctl, [](const std::vector<std::string>& args) {
            return args[0] == "print" ? ToolResult{false, "Could not find service", 113}
                                      : ToolResult{true, "", 0};
        });
        env.printerPort = port;
        return Installer(env);
    }
};

TEST_F(PrinterInstall, ReplacesTheProgramStartsItsAgentAndWaitsForA200) {
    // An earlier installation: an old program and a file of the printer's own.
    fs::create_directories(w.root() / "printer" / "lib");
    std::ofstream(w.root() / "printer" / "IppPrinter") << "old";
    std::ofstream(w.root() / "printer" / "lib" / "stale.dll") << "old";
    std::ofstream(w.root() / "printer" / "jobs.db") << "keep";
    // Answers the three requests in turn: 404, 500, then 200.
    printer.on("GET", "/",
               std::vector<test::Reply>{reply(404, "no"), reply(500, "no"), reply(200, "ok")});

    installer(printer.port()).installPrinterAgent();

    for (const char* d : {"printed", "outbox", "printer"})
        EXPECT_TRUE(fs::is_directory(w.root() / d));
    EXPECT_EQ(readFile(w.root() / "printer" / "IppPrinter"),
              readFile(w.resources() / "printer-x64" / "IppPrinter"));
    // The lib folder is replaced whole: the stale library goes and the shipped one arrives.
    EXPECT_FALSE(fs::exists(w.root() / "printer" / "lib" / "stale.dll"));
    EXPECT_EQ(readFile(w.root() / "printer" / "lib" / "core.dll"), "library");
    EXPECT_EQ(readFile(w.root() / "printer" / "jobs.db"), "keep");
    EXPECT_EQ(readFile(w.root() / "printer" / "appsettings.json"),
              Installer::appSettings(Places{w.root()}));
    EXPECT_EQ(readFile(w.root() / "printer" / "appsettings.Production.json"),
              Installer::productionSettings());

    // The launch agent plist runs the program from its folder, logs to printer.log and keeps it
    // alive.
    auto agent = bundle::readFile(w.home() / "Library/LaunchAgents/com.quorvane.printer.plist");
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->values["ProgramArguments"],
              Json::array({(w.root() / "printer" / "IppPrinter").string()}));
    EXPECT_EQ(agent->values["WorkingDirectory"], (w.root() / "printer").string());
    EXPECT_EQ(agent->values["StandardOutPath"], (w.root() / "printer.log").string());
    EXPECT_EQ(agent->values["KeepAlive"], true);

    const auto paths = w.env().paths;
    const std::string job = "gui/501/com.quorvane.printer";
    // Expected order: the job is booted out and checked twice, with the quarantine attribute
    // removed from the program folder in between, and then the plist is bootstrapped into the gui
    // domain.
    EXPECT_EQ(tools->calls(),
              (std::vector<FakeTools::Call>{
                  {paths.launchctl, {"bootout", job}},
                  {paths.launchctl, {"print", job}},
                  {paths.xattr, {"-dr", "com.apple.quarantine", (w.root() / "printer").string()}},
                  {paths.launchctl, {"bootout", job}},
                  {paths.launchctl, {"print", job}},
                  {paths.launchctl,
                   {"bootstrap", "gui/501",
                    (w.home() / "Library/LaunchAgents/com.quorvane.printer.plist").string()}},
              }));
    // 404 and 500 are no answer: two pauses before the 200.
    EXPECT_EQ(printer.requests().size(), 3u);
    // Two pauses in 1 s make each pause half a second.
    EXPECT_EQ(w.waited(), std::chrono::seconds{1});
}

TEST_F(PrinterInstall, APrinterThatNeverAnswersEndsAfterEightyTries) {
    printer.on("GET", "/", reply(503, "starting"));
    try {
        installer(printer.port()).installPrinterAgent();
        FAIL();
    } catch (const SetupError& e) {
        EXPECT_EQ(e.message(),
                  "The Quorvane printer didn't start (nothing answered on 127.0.0.1:8631).");
    }
    // 80 requests and 40 s of waiting work out to a half-second pause after each of the 80 failed
    // tries, the last included.
    EXPECT_EQ(printer.requests().size(), 80u);
    EXPECT_EQ(w.waited(), std::chrono::seconds{40});
}

TEST_F(PrinterInstall, ABuildWithoutThePrinterSaysSo) {
    // Without the x64 printer resources, the install stops before any request and writes no plist.
    fs::remove_all(w.resources() / "printer-x64");
    try {
        installer(printer.port()).installPrinterAgent();
        FAIL();
    } catch (const SetupError& e) {
        EXPECT_EQ(e.message(), "This build doesn't include the printer for x64 Macs.");
    }
    EXPECT_TRUE(printer.requests().empty());
    EXPECT_FALSE(fs::exists(w.home() / "Library/LaunchAgents/com.quorvane.printer.plist"));
}

}  // namespace
}  // namespace qv::app
