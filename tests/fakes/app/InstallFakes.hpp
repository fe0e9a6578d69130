#pragma once

// A Mac in a temp folder for the installer: the system root under a prefix, an app bundle with
// stand-in programs, the data root, home and temporary folder, and argv-logging stand-ins for
// the Mac's tools. Every stand-in appends one line to calls.log: its name, then each argument
// in brackets ("lpadmin [-x] [Quorvane]").

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/install/Installer.hpp"
#include "tests/fakes/app/AppFakes.hpp"
#include "tests/fakes/FakeAccounts.hpp"
#include "tests/fakes/FakeClock.hpp"
#include "tests/fakes/FakeTools.hpp"
#include "tests/fakes/SigningKeys.hpp"
#include "tests/fakes/TempDir.hpp"

namespace qv::test {

// An administrator prompt that runs nothing: it records each script and answers as told.
class FakeAdminPrompt final : public app::AdminPrompt {
  public:
    struct Seen {
        std::string script;
        std::string prompt;
    };
    Result answer{Result::Kind::ran, "", 0};
    std::function<void()> onRun;  // called while the "prompt" is open

    Result run(const std::string& script, const std::string& prompt) override;
    std::vector<Seen> seen() const;

  private:
    mutable std::mutex m_;
    std::vector<Seen> seen_;
};

// The process's umask for a scope; the root shell the tests start inherits it.
struct ScopedUmask {
    explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;
    mode_t old;
};

struct InstallWorld {
    TempDir dir;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    FakeAccounts accounts;
    SigningKeys key;
    std::uint32_t uid = 501;

    InstallWorld();

    std::filesystem::path sys() const { return dir / "sys"; }
    std::filesystem::path root() const { return dir / "root"; }
    std::filesystem::path home() const { return dir / "home"; }
    std::filesystem::path temp() const { return dir / "tmp"; }
    std::filesystem::path tools() const { return dir / "tools"; }
    std::filesystem::path bundle() const { return dir / "build" / "Quorvane.app"; }
    std::filesystem::path resources() const { return bundle() / "Contents" / "Resources"; }
    std::filesystem::path support() const { return sys() / "Library/Application Support/Quorvane"; }
    std::filesystem::path lockDir() const { return support() / "dns"; }

    // An environment whose tools are the stand-ins, run for real, and whose administrator
    // prompt runs scripts with /bin/sh (stand-ins first on its PATH). Its pins are the test
    // key and the stand-in proxy's digest.
    app::Installer::Env env() const;
    // The same with the in-memory tool runner for the tools the installer runs itself.
    app::Installer::Env env(std::shared_ptr<FakeTools> tools) const;

    // The bundle's DNS proxy's SHA-256, as a build pins it.
    std::string proxyDigest() const;
    // A stand-in tool in tools/ that logs and then runs `body` (sh).
    void standIn(const std::string& name, const std::string& body = "exit 0") const;
    // A stand-in program elsewhere (the bundle's programs, the NextDNS client).
    void program(const std::filesystem::path& path, const std::string& name,
                 const std::string& body = "exit 0") const;
    // The stand-ins' calls so far, one line each.
    std::vector<std::string> calls() const;
    // The calls whose line starts with `name`.
    std::vector<std::string> callsOf(const std::string& name) const;
    // A user that is (or is not) in the group admin.
    void account(bool administrator);

    static mode_t mode(const std::filesystem::path& path);
    // How long the installer waited on the fake clock.
    std::chrono::nanoseconds waited() const { return clock->monotonic() - FakeClock().monotonic(); }
};

}  // namespace qv::test
