#include "tests/fakes/app/InstallFakes.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/platform/Bundle.hpp"

namespace qv::test {

namespace fs = std::filesystem;

namespace {

void writeFile(const fs::path& path, const std::string& text, mode_t mode) {
    fs::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    ::chmod(path.c_str(), mode);
}

}  // namespace

FakeAdminPrompt::Result FakeAdminPrompt::run(const std::string& script, const std::string& prompt) {
    Seen seen;
    seen.script = script;
    seen.prompt = prompt;
    {
        std::lock_guard l(m_);
        seen_.push_back(std::move(seen));
    }
    if (onRun) onRun();
    return answer;
}

std::vector<FakeAdminPrompt::Seen> FakeAdminPrompt::seen() const {
    std::lock_guard l(m_);
    return seen_;
}

InstallWorld::InstallWorld() {
    for (const auto& d :
         {sys() / "Library/LaunchDaemons", sys() / "Applications", root(), home(), temp(), tools()})
        fs::create_directories(d);
    // Every Mac has it, writable by everyone and sticky.
    fs::create_directories(sys() / "Users/Shared");
    fs::permissions(sys() / "Users/Shared", fs::perms(01777));

    const std::string launchd = (dir / "launchd").string();
    standIn("launchctl", "state='" + launchd +
                             "'; mkdir -p \"$state\"\n"
                             "case \"$1\" in\n"
                             "  bootstrap) touch \"$state/$(basename \"$3\" .plist)\";;\n"
                             "  bootout) rm -f \"$state/${2##*/}\";;\n"
                             "  print) [ -f \"$state/${2##*/}\" ] || { echo 'Could not find "
                             "service'; exit 113; };;\n"
                             "esac\nexit 0");
    for (const char* name : {"lpadmin", "cupsenable", "cupsaccept", "defaults", "xattr", "chown"})
        standIn(name);
    standIn("ditto", "cp -R \"$1\" \"$2\"");
    // The checks root makes are the real ones.
    standIn("openssl", "exec /usr/bin/openssl \"$@\"");
    standIn(
        "ifconfig",
        "[ \"$2\" = alias ] && exit 0\n"
        "printf 'lo0: flags=8049<UP,LOOPBACK,RUNNING>\\n\\tinet 127.0.0.1 netmask 0xff000000\\n'");
    // The root shell finds the stand-ins before the system's own tools.
    writeFile(
        tools() / "sh",
        "#!/bin/sh\nPATH='" + tools().string() + "':$PATH\nexport PATH\nexec /bin/sh \"$@\"\n",
        0755);

    program(resources() / "dns-x64" / "dnscrypt-proxy", "dnscrypt-proxy",
            "if [ -f '" + (dir / "check-fails").string() +
                "' ]; then echo 'config error: no listen address' >&2; exit 1; fi");
    writeFile(resources() / "dns-x64" / "LICENSE", "ISC licence", 0644);
    program(bundle() / "Contents" / "MacOS" / "QuorvaneLock", "QuorvaneLock");
    std::ifstream lock(bundle() / "Contents" / "MacOS" / "QuorvaneLock", std::ios::binary);
    std::stringstream bytes;
    bytes << lock.rdbuf();
    writeFile(resources() / "QuorvaneLock.sig", key.sign(bytes.str()) + "\n", 0644);
    program(resources() / "printer-x64" / "IppPrinter", "IppPrinter");
    writeFile(resources() / "printer-x64" / "lib" / "core.dll", "library", 0644);

    account(false);
}

void InstallWorld::account(bool administrator) {
    accounts.groups["admin"] = 80;
    accounts.addUser(uid, "kid", 20,
                     administrator ? std::vector<std::uint32_t>{80} : std::vector<std::uint32_t>{});
}

app::Installer::Env InstallWorld::env() const {
    app::Installer::Env env;
    env.places = Places{root()};
    env.system = app::SystemPaths{sys()};
    env.runningBundle = bundle();
    bundle::Info info;
    info.values = Json{{"CFBundleShortVersionString", "2.5"},
                       {"OTEL_EXPORTER_OTLP_ENDPOINT", "https://collector.example"},
                       {"OTEL_EXPORTER_OTLP_HEADERS", "x-key=abc"},
                       {std::string(bundle::publicUpdateKey), key.publicKey}};
    env.bundleInfo = info;
    env.home = home();
    env.temp = temp();
    env.uid = uid;
    env.accounts = &accounts;
    env.clock = clock.get();
    env.tools = std::make_shared<ProcessRunner>();
    env.paths = app::InstallTools::in(tools());
    env.pins = {key.publicKey, proxyDigest()};
    env.admin = std::make_shared<app::SystemAdminPrompt>(std::make_shared<ProcessRunner>(),
                                                         env.paths, true);
    env.server = "https://api.example";  // the service these worlds' devices name
    env.printerPort = 9;
    env.removableUnder = home() / "Library" / "Application Support";
    return env;
}

app::Installer::Env InstallWorld::env(std::shared_ptr<FakeTools> tools) const {
    auto e = env();
    e.tools = std::move(tools);
    return e;
}

std::string InstallWorld::proxyDigest() const {
    std::ifstream in(resources() / "dns-x64" / "dnscrypt-proxy", std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return app::Installer::sha256Hex(bytes.str());
}

void InstallWorld::standIn(const std::string& name, const std::string& body) const {
    program(tools() / name, name, body);
}

void InstallWorld::program(const fs::path& path, const std::string& name,
                           const std::string& body) const {
    writeFile(path,
              "#!/bin/sh\n{ printf '%s' '" + name +
                  "'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; printf '\\n'; } >> '" +
                  (dir / "calls.log").string() + "'\n" + body + "\n",
              0755);
}

std::vector<std::string> InstallWorld::calls() const {
    std::ifstream in(dir / "calls.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> InstallWorld::callsOf(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& line : calls())
        if (line == name || line.rfind(name + " ", 0) == 0) out.push_back(line);
    return out;
}

mode_t InstallWorld::mode(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace qv::test
