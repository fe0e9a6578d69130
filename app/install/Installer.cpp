#include "app/install/Installer.hpp"

#include <unistd.h>

#include <system_error>

#include "app/platform/AppEnv.hpp"
#include "core/platform/Files.hpp"
#include "core/text/Text.hpp"

namespace qv::app {

namespace fs = std::filesystem;

namespace {

bool plainWord(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

Installer::Installer(Env env) : env_(std::move(env)) {}

Installer::Installer(const AppEnv& app) : Installer(envOf(app)) {}

Installer::Env Installer::envOf(const AppEnv& app) {
    Env env;
    env.places = app.places;
    env.system = app.system;
    env.runningBundle = app.runningBundle;
    env.bundleInfo = app.bundleInfo;
    env.home = app.home;
    std::error_code ec;
    env.temp = app.temp.empty() ? fs::temp_directory_path(ec) : app.temp;
    if (ec) env.temp = "/tmp";
    env.uid = static_cast<std::uint32_t>(::getuid());
    env.clock = app.clock;
    env.tools = app.tools;
    env.paths = app.installTools;
    env.pins = app.installPins;
    env.admin = app.admin;
    env.api = app.api;
    env.server = app.server;
    env.printerPort = app.printerPort;
    env.removableUnder = app.home / "Library" / "Application Support";
    return env;
}

fs::path Installer::standardized(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    // "/Applications/Quorvane.app/" is the same bundle as "/Applications/Quorvane.app".
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

bool Installer::runsInstalled() const {
    return standardized(env_.runningBundle) == standardized(installedApp());
}

fs::path Installer::resourcesDir() const {
    if (env_.runningBundle.extension() == ".app")
        return env_.runningBundle / "Contents" / "Resources";
    return env_.runningBundle;
}

fs::path Installer::programDir() const {
    if (env_.runningBundle.extension() == ".app") return env_.runningBundle / "Contents" / "MacOS";
    return env_.runningBundle;
}

std::string Installer::fixed(std::string_view absolute) const {
    return shellQuoted(env_.system.at(absolute));
}

std::string Installer::bare(std::string_view absolute) const {
    return tool(env_.system.at(absolute).string());
}

std::string Installer::tool(const std::string& path) const {
    // The Mac's paths stand bare, as fixed words; a stand-in's path is quoted when it must be.
    return plainWord(path) ? path : shellQuoted(path);
}

std::string Installer::gui(std::string_view label) const {
    return "gui/" + std::to_string(env_.uid) + "/" + std::string(label);
}

fs::path Installer::agentFile(std::string_view label) const {
    return env_.home / "Library" / "LaunchAgents" / (std::string(label) + ".plist");
}

std::string Installer::shell(const std::string& program,
                             const std::vector<std::string>& args) const {
    if (!env_.tools)
        throw SetupError(fs::path(program).filename().string() + " failed: no tool runner");
    ToolResult r = env_.tools->run(program, args);
    if (r.ok) return r.out;
    throw SetupError(fs::path(program).filename().string() +
                     " failed: " + std::string(text::trimWhitespace(r.out)));
}

void Installer::asAdministrator(const std::string& script, const std::string& prompt) const {
    // Root runs this text itself: a script file in the user's folder could be rewritten while
    // the prompt is open.
    if (script.find('\0') != std::string::npos)
        throw SetupError("A value for the setup script holds a NUL character.");
    if (!env_.admin) throw SetupError("This Mac has no administrator prompt that setup can use.");
    AdminPrompt::Result r = env_.admin->run(script, prompt);
    switch (r.kind) {
        case AdminPrompt::Result::Kind::ran:
            return;
        case AdminPrompt::Result::Kind::cancelled:
            throw SetupError(std::string(cancelledText));
        case AdminPrompt::Result::Kind::failed:
            break;
    }
    std::string said(text::trimWhitespace(r.output));
    if (!said.empty()) throw SetupError(said);
    if (r.status >= 0)
        throw SetupError("The administrator script failed (status " + std::to_string(r.status) +
                         ").");
    throw SetupError("The administrator script didn't run.");
}

void Installer::writeLoginAgent() const {
    writeAgent(appLabel, {(installedApp() / "Contents" / "MacOS" / "Quorvane").string()},
               std::nullopt, false, std::nullopt);
}

}  // namespace qv::app
