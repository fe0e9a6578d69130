/*
 * Checks the file helpers against the real file system inside a temporary directory. An atomic
 * write that fails must leave the old contents and no leftover file, and a later write must still
 * succeed with the requested mode. A capped read returns the file only when its size is within the
 * cap. A no-replace rename must refuse a target that already exists. FileSizeLimit lowers the
 * process's file-size limit for one scope, so that a write fails partway, and entries counts what
 * remains in the directory afterwards.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/platform/Files.hpp"
#include "tests/fakes/TempDir.hpp"

using namespace qv;
using qv::test::TempDir;

namespace {

// Counts every entry, hidden ones included, so a temporary file left beside the target pushes the
// count above 1.
std::size_t entries(const std::filesystem::path& dir) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// Writes beyond `limit` bytes fail for this process (root included) while it lives.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        // Ignoring SIGXFSZ turns an over-limit write into an ordinary error instead of killing the
        // test process. The previous handler is kept so the destructor can put it back.
        oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit small = old_;
        small.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit old_{};
    sighandler_t oldHandler_{};
};

}  // namespace

TEST(Files, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
    TempDir dir;
    const auto file = dir / "device.json";
    files::writeAtomic(file, "old content", 0600);
    {
        // Any write past 64 bytes fails, so the 4096-byte write fails partway. The limit is lifted
        // again at the closing brace, before the checks below run.
        FileSizeLimit limit(64);
        EXPECT_THROW(files::writeAtomic(file, std::string(4096, 'x'), 0600), std::system_error);
    }
    EXPECT_EQ(dir.read("device.json"), "old content");
    EXPECT_EQ(entries(dir.path()), 1u);

    files::writeAtomic(file, "new", 0640);
    EXPECT_EQ(dir.read("device.json"), "new");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(Files, ReadRegularHonoursTheCapExactly) {
    TempDir dir;
    struct Case {
        std::size_t size, cap;
        bool read;
    } cases[] = {{0, 0, true}, {0, 16, true}, {16, 16, true}, {17, 16, false}, {1 << 20, 1 << 20, true},
                 {(1 << 20) + 1, 1 << 20, false}};
    for (const auto& c : cases) {
        const std::string bytes(c.size, 'r');
        dir.write("f", bytes);
        auto got = files::readRegular(dir / "f", c.cap);
        EXPECT_EQ(got.has_value(), c.read) << c.size << " of " << c.cap;
        if (got) {
            EXPECT_EQ(*got, bytes);
        }
    }
    EXPECT_FALSE(files::readRegular(dir / "missing", 16));
}

TEST(Files, RenameNoReplaceNeverReplaces) {
    TempDir dir;
    dir.write("from", "a");
    dir.write("taken", "b");
    EXPECT_FALSE(files::renameNoReplace(dir / "from", dir / "taken"));
    EXPECT_EQ(dir.read("from"), "a");
    EXPECT_EQ(dir.read("taken"), "b");
    EXPECT_TRUE(files::renameNoReplace(dir / "from", dir / "free"));
    EXPECT_EQ(dir.read("free"), "a");
    EXPECT_FALSE(std::filesystem::exists(dir / "from"));
    EXPECT_THROW(files::renameNoReplace(dir / "gone", dir / "other"), std::system_error);
}
