// The lock daemon on a sandbox folder: its own folder, app bundle, console and application
// folder live under --root, its tools are the stand-ins in <root>/tools, and the resolver probe
// goes to 127.0.0.1:--probe-port. Nothing of the machine's DNS, network or launchd is touched;
// only processes whose program lies in <root>/Applications can be signalled.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/platform/Accounts.hpp"
#include "core/platform/Clock.hpp"
#include "core/platform/Processes.hpp"
#include "core/platform/Tools.hpp"
#include "core/telemetry/Telemetry.hpp"
#include "lock/Daemon.hpp"

int main(int argc, char** argv) {
    std::string root;
    long probePort = 0;
    long seconds = 0;
    bool restore = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--restore") {
            restore = true;
        } else if (i + 1 < argc && a == "--root") {
            root = argv[++i];
        } else if (i + 1 < argc && a == "--probe-port") {
            probePort = std::strtol(argv[++i], nullptr, 10);
        } else if (i + 1 < argc && a == "--seconds") {
            seconds = std::strtol(argv[++i], nullptr, 10);
        }
    }
    if (root.empty() || !root.starts_with("/") || probePort <= 0 || probePort > 65535) {
        std::fprintf(stderr,
                     "usage: QuorvaneSandbox --root /abs/folder --probe-port N [--seconds N] "
                     "[--restore]\n");
        return 2;
    }
    const std::filesystem::path base = root;
    qv::LockPaths paths = qv::LockPaths::under(base);
    paths.tools = qv::ToolPaths::in(base / "tools");
    paths.probe.address = "127.0.0.1";
    paths.probe.port = static_cast<std::uint16_t>(probePort);

    qv::ProcessRunner tools;
    qv::ProcProcesses processes;
    qv::SystemAccounts console(base / "console");
    qv::CachedAccounts accounts(console);
    // Telemetry as the daemon runs it, to the collector that <root>/dns/telemetry.json names.
    auto finish = [](int status) {
        qv::Telemetry::flush();
        std::_Exit(status);
    };
    qv::Daemon daemon(paths, {tools, processes, accounts, qv::Clock::system(), finish,
                              [](const std::optional<qv::Telemetry::Config>& config,
                                 const std::string& version, const qv::Places& places) {
                                  qv::Telemetry::start("quorvane-mac-lock", version, config,
                                                       places.telemetry(), &places);
                              },
                              [] { qv::Telemetry::flush(); }, {}, true});
    daemon.startUp(restore);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds{seconds};
    while (seconds <= 0 || std::chrono::steady_clock::now() < end) {
        daemon.pass();
        qv::Clock::system().sleep(std::chrono::seconds{3});
    }
    finish(0);
}
