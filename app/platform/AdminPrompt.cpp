#include "app/platform/AdminPrompt.hpp"

#include <unistd.h>

#include <chrono>

namespace qv::app {

SystemAdminPrompt::SystemAdminPrompt(std::shared_ptr<ToolRunner> runner, InstallTools tools,
                                     bool asRoot)
    : runner_(std::move(runner)), tools_(std::move(tools)), asRoot_(asRoot) {}

std::shared_ptr<AdminPrompt> SystemAdminPrompt::standard() {
    // A prompt can stay open for as long as the administrator needs; a year stands for "no limit".
    auto runner = std::make_shared<ProcessRunner>(std::chrono::hours{24 * 365});
    return std::make_shared<SystemAdminPrompt>(std::move(runner), InstallTools{}, ::geteuid() == 0);
}

AdminPrompt::Result SystemAdminPrompt::run(const std::string& script,
                                           const std::string& /*prompt*/) {
    // One compound command: the shell reads all of it before running any line, and no tool it
    // starts can read the rest of the script from the shared input.
    const std::string input = "{\n" + script + "\n} </dev/null\n";
    ToolResult r = asRoot_ ? runner_->runWithInput(tools_.sh, {"-s"}, input)
                           : runner_->runWithInput(tools_.pkexec, {tools_.sh, "-s"}, input);
    Result out;
    out.output = r.out;
    out.status = r.status;
    if (r.ok)
        out.kind = Result::Kind::ran;
    else if (!asRoot_ && r.status == 126)
        out.kind = Result::Kind::cancelled;
    else
        out.kind = Result::Kind::failed;
    return out;
}

}  // namespace qv::app
