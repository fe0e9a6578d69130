// The setup script run as root while the student, another user, changes what they can reach
// during the administrator's prompt: the user's temporary folder (any script file or staging
// folder in it), the app bundle, and /Users/Shared. Root installs only what the app approved,
// or stops before changing anything.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "app/install/Installer.hpp"
#include "core/platform/Bundle.hpp"
#include "tests/fakes/app/InstallFakes.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using test::InstallWorld;
using test::readFile;

constexpr uid_t studentUid = 65534;

struct RootSetup : testing::Test {
    InstallWorld w;
    Installer::Env env = w.env();
    const fs::path support = w.support();
    const fs::path daemons = w.sys() / "Library/LaunchDaemons";
    const fs::path shared = w.sys() / "Users/Shared";
    const fs::path pwned = w.dir / "pwned";
    std::string lockBytes;
    std::string proxyBytes;

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the student is another user";
        // The Mac's owners: root's system folders, a /Users/Shared everyone writes to, and the
        // student's temporary folder and app bundle.
        fs::permissions(w.dir.path(), fs::perms(0755));
        fs::create_directories(shared);
        fs::permissions(shared, fs::perms(01777));
        chownTree(w.temp());
        chownTree(w.bundle().parent_path());
        lockBytes = readFile(w.bundle() / "Contents/MacOS/QuorvaneLock");
        proxyBytes = readFile(w.resources() / "dns-x64/dnscrypt-proxy");
        // The prompt stays open until the student has done their part.
        w.standIn("pkexec", "setpriv --reuid=" + std::to_string(studentUid) + " --regid=" +
                                std::to_string(studentUid) + " --clear-groups /bin/sh '" +
                                (w.dir / "student.sh").string() +
                                "' </dev/null >/dev/null 2>&1\nexec \"$@\"");
        env.admin = std::make_shared<SystemAdminPrompt>(std::make_shared<ProcessRunner>(),
                                                        env.paths, false);
    }

    static void chownTree(const fs::path& top) {
        ASSERT_EQ(::lchown(top.c_str(), studentUid, studentUid), 0);
        for (const auto& e : fs::recursive_directory_iterator(top))
            ASSERT_EQ(::lchown(e.path().c_str(), studentUid, studentUid), 0);
    }

    // What the student runs while the prompt is open.
    void studentRuns(const std::string& body) const {
        std::ofstream(w.dir / "student.sh") << "T='" << w.temp().string() << "'\nP='"
                                            << pwned.string() << "'\n" << body << "\n";
    }
    Device device() const {
        return Device{"https://api.example", "tok-1", "Sam", "Sam's Mac", std::nullopt,
                      "https://web.example", "local"};
    }
    void noSetupFolderLeft() const {
        if (!fs::exists(support)) return;
        for (const auto& e : fs::directory_iterator(support))
            EXPECT_NE(e.path().filename().string().rfind("setup-", 0), 0u) << e.path();
    }
};

// Every file a student could put where the old script took it from.
const char* const rewriteTempFolder = R"(
for f in "$T"/qv-admin-*.sh; do
  [ -e "$f" ] || continue
  mv "$f" "$f.was"; printf 'touch "%s-script"\n' "$P" > "$f"
done
for d in "$T"/qv-filter-*; do
  [ -d "$d" ] || continue
  mv "$d" "$d.was"; mkdir "$d"
  for n in device.json update-key telemetry.json dnscrypt-proxy.toml allowed-names.txt \
           blocked-names.txt com.quorvane.dns.plist com.quorvane.lock.plist; do
    printf 'the student'"'"'s\n' > "$d/$n"
  done
done
# Root's own staging folder, should one be there already.
for d in "$T"/../sys/Library/Application\ Support/Quorvane/setup-*; do
  printf 'the student'"'"'s\n' > "$d/device.json"
done
true
)";

TEST_F(RootSetup, WhatTheStudentRewritesDuringThePromptIsNotWhatRootInstalls) {
    studentRuns(rewriteTempFolder);
    Installer(env).administratorStep(std::nullopt, std::nullopt, device());

    EXPECT_FALSE(fs::exists(w.dir / "pwned-script"));
    EXPECT_EQ(readFile(w.lockDir() / "device.json"), device().encoded());
    EXPECT_EQ(readFile(w.lockDir() / "update-key"), w.key.publicKey);
    EXPECT_EQ(readFile(support / "QuorvaneLock"), lockBytes);
    auto plist = bundle::readFile(daemons / "com.quorvane.lock.plist");
    ASSERT_TRUE(plist);
    EXPECT_EQ(plist->values["ProgramArguments"], Json::array({(support / "QuorvaneLock").string()}));
    EXPECT_EQ(readFile(w.lockDir() / "dnscrypt-proxy.toml"), ResolverConfig::toml);
    noSetupFolderLeft();
}

TEST_F(RootSetup, ProgramsChangedInTheBundleStopTheScriptBeforeAnythingChanges) {
    // The student's own programs, which note it when they run as root.
    const std::string evil = "#!/bin/sh\n[ \"$(id -u)\" = 0 ] && touch '" + pwned.string() +
                             "'\nexit 0\n";
    struct Case {
        const char* name;
        const char* program;
        std::string error;
    } cases[] = {
        {"lock program", "Contents/MacOS/QuorvaneLock",
         "Setup stopped: QuorvaneLock changed after setup checked it."},
        {"DNS proxy", "Contents/Resources/dns-x64/dnscrypt-proxy",
         "Setup stopped: dnscrypt-proxy changed after setup checked it."},
    };
    for (const auto& c : cases) {
        std::ofstream(w.dir / "evil") << evil;
        studentRuns(std::string(rewriteTempFolder) + "\ncat '" + (w.dir / "evil").string() + "' > '" +
                (w.bundle() / c.program).string() + "'");
        try {
            Installer(env).administratorStep(std::nullopt, std::nullopt, device());
            ADD_FAILURE() << c.name;
        } catch (const SetupError& e) {
            EXPECT_EQ(e.message(), c.error) << c.name;
        }
        EXPECT_FALSE(fs::exists(pwned)) << c.name;
        EXPECT_FALSE(fs::exists(w.dir / "pwned-script")) << c.name;
        // Nothing on the Mac changed: not the printer, not a daemon, no folder of root's left.
        EXPECT_TRUE(w.callsOf("lpadmin").empty()) << c.name;
        EXPECT_TRUE(w.callsOf("launchctl").empty()) << c.name;
        EXPECT_FALSE(fs::exists(w.lockDir())) << c.name;
        EXPECT_FALSE(fs::exists(support / "QuorvaneLock")) << c.name;
        EXPECT_TRUE(fs::is_empty(daemons)) << c.name;
        noSetupFolderLeft();
        // The bundle as it was for the next case.
        std::ofstream(w.bundle() / "Contents/MacOS/QuorvaneLock") << lockBytes;
        std::ofstream(w.resources() / "dns-x64/dnscrypt-proxy") << proxyBytes;
    }
}

TEST_F(RootSetup, ALinkPlantedInUsersSharedIsNeverFollowed) {
    // Before setup, and again while the prompt is open.
    const std::string plant = "ln -sfn '" + daemons.string() + "' '" +
                              (shared / "Quorvane").string() + "'";
    studentRuns(plant);
    ASSERT_EQ(std::system(("setpriv --reuid=65534 --regid=65534 --clear-groups " + plant).c_str()),
              0);
    Installer(env).administratorStep(std::nullopt, std::nullopt, device());

    EXPECT_EQ(InstallWorld::mode(daemons), 0755u);
    struct stat st {};
    ASSERT_EQ(::lstat((shared / "Quorvane").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
}

TEST_F(RootSetup, TheStudentCanReadNeitherTheTokenNorTheHeadersAtAnyStep) {
    // Root's usual umask. Before and after every cp and chmod of the script, the student tries
    // to open each file that holds the token or the collector's headers; what they could read
    // is noted.
    const test::ScopedUmask umask(022);
    const std::string read = (w.dir / "student-read").string();
    const std::string tryRead =
        "try() { find '" + w.sys().string() +
        "' \\( -name device.json -o -name telemetry.json \\) -exec setpriv --reuid=" +
        std::to_string(studentUid) + " --regid=" + std::to_string(studentUid) +
        " --clear-groups dd if={} of=/dev/null status=none \\; -print >> '" + read +
        "' 2>/dev/null; }\n";
    for (const char* tool : {"cp", "chmod"})
        w.standIn(tool, tryRead + "try; /bin/" + std::string(tool) +
                            " \"$@\"; status=$?; try; exit $status");
    studentRuns("true");
    Installer(env).administratorStep(std::nullopt, std::nullopt, device());
    Installer(env).administratorStep(std::nullopt, std::nullopt, device());  // over the first

    EXPECT_EQ(readFile(w.lockDir() / "device.json"), device().encoded());
    EXPECT_TRUE(fs::exists(w.lockDir() / "telemetry.json"));
    EXPECT_EQ(readFile(read), "");
}

}  // namespace
}  // namespace qv::app
