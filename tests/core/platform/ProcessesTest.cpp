#include "core/platform/Processes.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "core/text/Text.hpp"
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

// What a plain reading of /proc finds: every entry's effective user from its status text, and
// its executable.
std::map<pid_t, std::pair<uid_t, std::string>> plainReading() {
    std::map<pid_t, std::pair<uid_t, std::string>> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream status(entry.path() / "status");
        std::optional<uid_t> euid;
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Uid:", 0) != 0) continue;
            std::istringstream fields(line.substr(4));
            uid_t real = 0, effective = 0;
            if (fields >> real >> effective) euid = effective;
        }
        auto exe = fs::read_symlink(entry.path() / "exe", ec);
        if (!euid || ec) continue;
        out[std::stoi(name)] = {*euid, text::repairUtf8(exe.string())};
    }
    return out;
}

TEST(ProcessesTest, ListsOneUsersProcessesFromTheProcessTable) {
    // A folder's owner is the process's effective user, except that the kernel's threads and a
    // process that is not dumpable show as root: only then does the status text decide.
    struct Entry {
        const char* pid;
        uid_t owner;
        std::optional<std::string> uids;  // the status file's Uid line; none: no status file
        std::optional<std::string> exe;
    };
    const Entry entries[] = {
        {"100", 501, std::nullopt, "/Applications/Game.app/Contents/MacOS/Game"},
        {"101", 0, "0\t501\t0\t501", "/Applications/Odd.app/Contents/MacOS/Odd"},  // not dumpable
        {"102", 0, "501\t0\t501\t0", "/usr/bin/su"},                    // effective root
        {"103", 502, "501\t501\t501\t501", "/Applications/Mail.app/Contents/MacOS/Mail"},
        {"104", 501, "501\t501\t501\t501", std::nullopt},              // no executable
        {"105", 501, std::nullopt, std::string("/Applications/B\xFF.app/x")},
        {"106", 0, std::nullopt, "/Applications/Gone.app/x"},          // cannot be confirmed
    };
    test::TempDir proc;
    for (const auto& e : entries) {
        fs::create_directories(proc / e.pid);
        if (e.uids) proc.write(std::string(e.pid) + "/status", status(*e.uids));
        proc.write(std::string(e.pid) + "/stat", statLine(std::stoi(e.pid), "odd ) name (x", 7000));
        if (e.exe) fs::create_symlink(*e.exe, proc / e.pid / "exe");
        ASSERT_EQ(::chown((proc / e.pid).c_str(), e.owner, e.owner), 0);
    }
    proc.write("self/status", status("501\t501\t501\t501"));
    fs::create_symlink("/Applications/Self.app/x", proc / "self/exe");
    proc.write("0/status", status("501\t501\t501\t501"));

    ProcProcesses table(proc.path());
    auto listed = table.list(501);
    std::sort(listed.begin(), listed.end(), [](auto& a, auto& b) { return a.pid < b.pid; });
    std::vector<ProcessInfo> expected = {
        {100, 501, "/Applications/Game.app/Contents/MacOS/Game", 0},
        {101, 501, "/Applications/Odd.app/Contents/MacOS/Odd", 0},
        {105, 501, "/Applications/B\xEF\xBF\xBD.app/x", 0},
    };
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(table.startTime(101), 7000u);
    EXPECT_TRUE(ProcProcesses(proc / "missing").list(501).empty());

    // The start time is read for one process at a time, and kept only while its entry still
    // shows the listed path and user.
    ProcessInfo odd = expected[1];
    table.identify(odd);
    EXPECT_EQ(odd.startTime, 7000u);
    const std::pair<const char*, ProcessInfo> stale[] = {
        {"other path", {101, 501, "/Applications/Chess.app/Contents/MacOS/Chess", 0}},
        {"other user", {103, 501, "/Applications/Mail.app/Contents/MacOS/Mail", 0}},
        {"gone", {107, 501, "/Applications/Game.app/Contents/MacOS/Game", 0}},
    };
    for (auto [name, p] : stale) {
        p.startTime = 1;
        table.identify(p);
        EXPECT_EQ(p.startTime, 0u) << name;
    }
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
    EXPECT_FALSE(table.signal(*it, SIGKILL));  // not identified yet
    table.identify(*it);
    EXPECT_NE(it->startTime, 0u);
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

TEST(ProcessesTest, FindsWhatAPlainReadingOfThisMachinesProcessTableFinds) {
    // A process of an unprivileged user beside root's. (A process that is not dumpable, whose
    // folder shows root, is in the table above: this machine runs every program dumpable.)
    test::ChildProcess plain("/bin/sleep", {"60"}, test::kNobody, false);

    ProcProcesses table;
    for (uid_t uid : {test::kNobody, uid_t{0}}) {
        // Processes come and go: compare on those that two plain readings around the listing
        // saw alike.
        const auto before = plainReading();
        const auto listed = table.list(uid);
        const auto after = plainReading();
        std::map<pid_t, std::pair<uid_t, std::string>> found;
        for (const auto& p : listed) found[p.pid] = {p.uid, p.path};
        std::size_t compared = 0;
        for (const auto& [pid, seen] : before) {
            auto later = after.find(pid);
            if (later == after.end() || later->second != seen) continue;
            ++compared;
            auto it = found.find(pid);
            if (seen.first == uid) {
                ASSERT_NE(it, found.end()) << "uid " << uid << ": missing " << pid << " " << seen.second;
                EXPECT_EQ(it->second, seen) << pid;
            } else {
                EXPECT_EQ(it, found.end()) << "uid " << uid << ": " << pid << " is not its";
            }
        }
        EXPECT_GT(compared, 2u);
        if (uid == test::kNobody) {
            EXPECT_EQ(found.count(plain.pid()), 1u);
        }
    }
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
