#include <cstdlib>
#include <cstring>

#include "core/platform/Accounts.hpp"
#include "core/platform/Clock.hpp"
#include "core/platform/Processes.hpp"
#include "core/platform/Tools.hpp"
#include "core/telemetry/Telemetry.hpp"
#include "lock/Daemon.hpp"

int main(int argc, char** argv) {
    bool restore = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--restore") == 0) restore = true;

    qv::ProcessRunner tools;
    qv::ProcProcesses processes;
    qv::Daemon daemon(
        qv::LockPaths{},
        {tools, processes, qv::Accounts::system(), qv::Clock::system(),
         // The app watcher may be mid-pass: end at once rather than run exit handlers under it.
         [](int status) { std::_Exit(status); },
         [](const std::optional<qv::Telemetry::Config>& config, const std::string& version,
            const qv::Places& places) {
             qv::Telemetry::start("quorvane-mac-lock", version, config, places.telemetry(),
                                  &places);
         },
         [] { qv::Telemetry::flush(); }, {}, true});
    daemon.startUp(restore);
    daemon.loop();
}
