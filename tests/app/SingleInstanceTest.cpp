/*
 * Checks where SingleInstance puts its local socket name and that the guard still works there.
 * privateFolder accepts a folder only if it exists, has an absolute path short enough for a socket
 * and is owned by the user without group or world write access. standardName prefers such a
 * runtime folder, otherwise uses the data root, which it creates with mode 0700, and yields an
 * empty name when there is neither. EnvValue sets TMPDIR and XDG_RUNTIME_DIR for one scope, and
 * nested values restore in reverse order of declaration. Cases that give a folder another owner
 * need root and are otherwise skipped or left out.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLocalServer>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/shell/SingleInstance.hpp"
#include "tests/fakes/TempDir.hpp"
#include "tests/fakes/app/AppFakes.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;

// A uid other than the test's, given by chown to folders in the root-only cases.
constexpr uid_t otherUid = 65534;

// Sets an environment variable (or removes it) for one scope.
class EnvValue {
public:
    // The old value is kept so the destructor can put it back; a nullopt value removes the
    // variable for the scope.
    EnvValue(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // A variable absent before the scope is removed again rather than left set.
    ~EnvValue() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; string literals are passed
    // here.
    const char* name_;
    std::optional<std::string> old_;
};

// chmod after creation sets the exact mode, whatever the umask left.
fs::path folder(const test::TempDir& dir, const std::string& name, mode_t mode) {
    fs::path path = dir / name;
    fs::create_directory(path);
    ::chmod(path.c_str(), mode);
    return path;
}

TEST(SingleInstance, OnlyAFolderThatIsTheUsersAloneHoldsTheName) {
    test::TempDir dir;
    const uid_t me = ::getuid();
    struct Case {
        fs::path path;
        bool used;
    };
    std::vector<Case> cases{
        {folder(dir, "private", 0700), true},
        {folder(dir, "readable", 0755), true},
        {folder(dir, "shared", 01777), false},  // like /tmp
        {folder(dir, "group", 0770), false},
        {dir.write("file", "x"), false},
        {dir / "missing", false},
        {"relative", false},
        {fs::path("/") / std::string(80, 'd'), false},  // past a socket path's room
    };
    // chown needs root, so the case of a folder owned by someone else is only added then.
    if (me == 0) {
        fs::path theirs = folder(dir, "theirs", 0700);
        ASSERT_EQ(::chown(theirs.c_str(), otherUid, otherUid), 0);
        cases.push_back({theirs, false});
    }
    for (const auto& c : cases) {
        const std::optional<fs::path> expected =
            c.used ? std::optional(c.path) : std::nullopt;
        EXPECT_EQ(SingleInstance::privateFolder({c.path}, me), expected) << c.path;
    }
}

// Another local user plants the app's name in the shared temp folder first: as a listening
// socket that would take the reopen and keep this copy from starting.
TEST(SingleInstance, ANamePlantedByAnotherUserDoesNotStopTheApp) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to give the planted name another owner";
    test::TempDir dir;
    const fs::path shared = folder(dir, "tmp", 01777);
    const fs::path theirRuntime = folder(dir, "run", 0700);
    ASSERT_EQ(::chown(theirRuntime.c_str(), otherUid, otherUid), 0);
    // The planted name matches the one this user's copy would use in the shared folder.
    const std::string plantedName = "com.quorvane.mac-" + std::to_string(::getuid());
    QLocalServer planted;
    // World access lets any local user connect to the planted socket.
    planted.setSocketOptions(QLocalServer::WorldAccessOption);
    ASSERT_TRUE(planted.listen(QString::fromStdString((shared / plantedName).string())));
    ASSERT_EQ(::chown((shared / plantedName).c_str(), otherUid, otherUid), 0);

    // The shared temp folder and a runtime folder owned by another user both fail the check, so
    // the name falls back to the data root.
    EnvValue tmp("TMPDIR", shared.string());
    EnvValue runtime("XDG_RUNTIME_DIR", theirRuntime.string());
    const fs::path data = dir / "data";
    const QString name = SingleInstance::standardName(data);
    EXPECT_EQ(name.toStdString(), (data / plantedName).string());
    struct stat st{};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    // The data root is created private to the user.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    SingleInstance first(name);
    EXPECT_TRUE(first.claim());
    // No connection reached the planted socket, so the reopen request went nowhere near it.
    EXPECT_FALSE(planted.hasPendingConnections());
    SingleInstance second(name);  // the guard still works in the user's own folder
    // Inside the user's own folder a second claim still fails.
    EXPECT_FALSE(second.claim());
}

TEST(SingleInstance, ARuntimeFolderOfTheUsersOwnComesFirst) {
    test::TempDir dir;
    const fs::path runtime = folder(dir, "run", 0700);
    // An own runtime folder wins over the data root.
    EnvValue value("XDG_RUNTIME_DIR", runtime.string());
    EXPECT_EQ(SingleInstance::standardName(dir / "data").toStdString(),
              (runtime / ("com.quorvane.mac-" + std::to_string(::getuid()))).string());
    EnvValue none("XDG_RUNTIME_DIR", std::nullopt);
    EnvValue shared("TMPDIR", folder(dir, "tmp", 01777).string());
    // With no runtime folder, an unusable temp folder and an empty data root, no name is given.
    EXPECT_EQ(SingleInstance::standardName({}), QString());
    EXPECT_TRUE(SingleInstance(QString()).claim());  // no private folder: the app still runs
}

}  // namespace
}  // namespace qv::app
