#include "core/platform/Processes.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "tests/fakes/ChildProcess.hpp"
#include "tests/fakes/FakeProcesses.hpp"
#include "tests/fakes/TempDir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

std::string statLine(pid_t pid, const std::string& comm, unsigned long long start) {
    // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime
    // stime cutime cstime priority nice threads itrealvalue starttime ...
    return std::to_string(pid) + " (" + comm + ") S 1 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 " +
           std::to_string(start) + " 1000 10 18446744073709551615\n";
}

std::string status(const std::string& uids) {
    return "Name:\tx\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t1\nPid:\t1\nPPid:\t0\n"
           "Uid:\t" + uids + "\nGid:\t0\t0\t0\t0\n";
}

TEST(ProcessesTest, ListsOneUsersProcessesFromTheProcessTable) {
    test::TempDir proc;
    auto add = [&](const std::string& pid, const std::string& uids, const std::string& comm,
                   unsigned long long start, std::optional<std::string> exe) {
        proc.write(pid + "/status", status(uids));
        proc.write(pid + "/stat", statLine(std::stoi(pid), comm, start));
        if (exe) fs::create_symlink(*exe, proc / (pid + "/exe"));
    };
    add("100", "501\t501\t501\t501", "Game", 7000, "/Applications/Game.app/Contents/MacOS/Game");
    add("101", "0\t501\t0\t501", "odd ) name (x", 7100, "/Applications/Odd.app/Contents/MacOS/Odd");
    add("102", "501\t0\t501\t0", "setuid", 7200, "/usr/bin/su");          // effective root
    add("103", "502\t502\t502\t502", "other", 7300, "/Applications/Mail.app/Contents/MacOS/Mail");
    add("104", "501\t501\t501\t501", "kthread", 7400, std::nullopt);      // no executable
    add("105", "501\t501\t501\t501", "bytes", 7500, std::string("/Applications/B\xFF.app/x"));
    proc.write("self/status", status("501\t501\t501\t501"));
    proc.write("0/status", status("501\t501\t501\t501"));

    ProcProcesses table(proc.path());
    auto listed = table.list(501);
    std::sort(listed.begin(), listed.end(), [](auto& a, auto& b) { return a.pid < b.pid; });
    std::vector<ProcessInfo> expected = {
        {100, 501, "/Applications/Game.app/Contents/MacOS/Game", 7000},
        {101, 501, "/Applications/Odd.app/Contents/MacOS/Odd", 7100},
        {105, 501, "/Applications/B\xEF\xBF\xBD.app/x", 7500},
    };
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(table.startTime(101), 7100u);
    EXPECT_TRUE(ProcProcesses(proc / "missing").list(501).empty());
}

TEST(ProcessesTest, SignalsARealProcessOnlyWhileItIsTheSameOne) {
    test::ChildProcess child("/bin/sleep", {"60"}, test::kNobody, /*ignoreTerm=*/true);
    ProcProcesses table;
    auto listed = table.list(test::kNobody);
    auto it = std::find_if(listed.begin(), listed.end(),
                           [&](const ProcessInfo& p) { return p.pid == child.pid(); });
    ASSERT_NE(it, listed.end());
    EXPECT_EQ(fs::path(it->path).filename(), "sleep");
    EXPECT_EQ(it->uid, test::kNobody);
    EXPECT_EQ(it->startTime, table.startTime(child.pid()));

    ProcessInfo reused = *it;
    reused.startTime += 1;  // same pid, another process
    EXPECT_FALSE(table.signal(reused, SIGKILL));
    EXPECT_TRUE(child.running());

    EXPECT_TRUE(table.signal(*it, SIGTERM));  // ignored by the child
    EXPECT_TRUE(child.running());
    EXPECT_TRUE(table.signal(*it, SIGKILL));
    EXPECT_EQ(child.wait(), SIGKILL);
    EXPECT_FALSE(table.signal(*it, SIGKILL));  // gone
}

TEST(ProcessesTest, NeverSignalsInitOrItself) {
    // Signal 0 only probes, so even a broken guard would do no harm here.
    ProcProcesses table;
    for (pid_t pid : {-1, 0, 1, ::getpid()}) {
        ProcessInfo p{pid, 0, "", pid > 0 ? table.startTime(pid) : 1};
        EXPECT_FALSE(table.signal(p, 0)) << pid;
        test::FakeProcesses fake;
        fake.add(p);
        EXPECT_FALSE(fake.signal(p, 0)) << pid;
    }
}

}  // namespace
}  // namespace qv
