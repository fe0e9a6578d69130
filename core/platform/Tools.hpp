#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// What a tool run gave: ok is exit status 0; out is stdout and stderr as they came, as UTF-8.
struct ToolResult {
    bool ok = false;
    std::string out;
    int status = -1;  // the exit status when the tool ended by itself, else -1
};

// The absolute paths of the system tools the daemon runs. The defaults are the Mac's; tests and
// the sandbox point them at stand-ins.
struct ToolPaths {
    std::string networksetup = "/usr/sbin/networksetup";
    std::string launchctl = "/bin/launchctl";
    std::string ifconfig = "/sbin/ifconfig";
    std::string dscacheutil = "/usr/bin/dscacheutil";
    std::string killall = "/usr/bin/killall";

    // Every tool under `folder` by its own file name (stand-ins for a sandbox run).
    static ToolPaths in(const std::filesystem::path& folder);

    bool operator==(const ToolPaths&) const = default;
};

// Starts a tool by path with an argument list. Never throws.
class ToolRunner {
public:
    virtual ~ToolRunner() = default;
    virtual ToolResult run(const std::string& path, const std::vector<std::string>& args) = 0;
    // The same with `input` as the tool's whole standard input. A runner that can't give input
    // fails without starting anything.
    virtual ToolResult runWithInput(const std::string& path, const std::vector<std::string>& args,
                                    std::string_view input);
};

// Runs the program itself: no shell, stdin from /dev/null (or the given input, in a sealed
// in-memory file nobody can change once the tool starts), stdout and stderr into one pipe.
// A tool that has not ended after `timeout` is killed and counts as failed, so a hung tool
// cannot stop the daemon's loop for good. Output beyond `maxOutput` bytes is read and dropped.
class ProcessRunner final : public ToolRunner {
public:
    explicit ProcessRunner(std::chrono::milliseconds timeout = std::chrono::seconds{30},
                           std::size_t maxOutput = 1 << 20)
        : timeout_(timeout), maxOutput_(maxOutput) {}

    ToolResult run(const std::string& path, const std::vector<std::string>& args) override;
    ToolResult runWithInput(const std::string& path, const std::vector<std::string>& args,
                            std::string_view input) override;

private:
    // `input`: a descriptor to hand the child as its standard input, or -1 for /dev/null.
    ToolResult start(const std::string& path, const std::vector<std::string>& args, int input);

    std::chrono::milliseconds timeout_;
    std::size_t maxOutput_;
};

}  // namespace qv
