#pragma once

// The one road to root: a script's text run by /bin/sh after an administrator approves.

#include <memory>
#include <string>

#include "app/platform/InstallTools.hpp"
#include "core/platform/Tools.hpp"

namespace qv::app {

class AdminPrompt {
  public:
    struct Result {
        enum class Kind { ran, cancelled, failed };
        Kind kind = Kind::failed;
        std::string output;  // what the prompt program or the script printed
        int status = -1;     // -1 when it could not be started or did not end by itself
    };
    virtual ~AdminPrompt() = default;
    // Blocks while the prompt is open and the script runs. The script is text, never a file:
    // nothing the user can change between the approval and the run.
    virtual Result run(const std::string& script, const std::string& prompt) = 0;
};

// This platform's prompt: `pkexec /bin/sh -s` (126: the administrator dismissed it, 127: not
// authorised), or `/bin/sh -s` directly when the process is root already, the script on the
// shell's standard input (argv would show it, a device token included, to every user). pkexec
// shows its own text; the prompt text is not passed on.
class SystemAdminPrompt final : public AdminPrompt {
  public:
    SystemAdminPrompt(std::shared_ptr<ToolRunner> runner, InstallTools tools, bool asRoot);
    // The production prompt: a runner without a practical time-out (the administrator may take
    // their time), the Mac's tool table, root when the process's effective user is root.
    static std::shared_ptr<AdminPrompt> standard();

    Result run(const std::string& script, const std::string& prompt) override;

  private:
    std::shared_ptr<ToolRunner> runner_;
    InstallTools tools_;
    bool asRoot_;
};

}  // namespace qv::app
