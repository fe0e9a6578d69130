// Per-user launch agents and the launch daemons' property lists.

#include <plist/plist.h>

#include <chrono>
#include <memory>

#include "app/install/Installer.hpp"
#include "core/platform/Files.hpp"

namespace qv::app {

namespace fs = std::filesystem;

namespace {

constexpr int unloadPolls = 40;
constexpr auto unloadPoll = std::chrono::milliseconds{250};
constexpr int loadAttempts = 4;
constexpr auto loadPause = std::chrono::seconds{1};

struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
using Plist = std::unique_ptr<void, PlistFree>;

plist_t strings(const std::vector<std::string>& items) {
    plist_t array = plist_new_array();
    for (const auto& item : items) plist_array_append_item(array, plist_new_string(item.c_str()));
    return array;
}

void set(plist_t dict, const char* key, plist_t value) {
    plist_dict_set_item(dict, key, value);
}
void set(plist_t dict, const char* key, const std::string& value) {
    plist_dict_set_item(dict, key, plist_new_string(value.c_str()));
}
void set(plist_t dict, const char* key, bool value) {
    plist_dict_set_item(dict, key, plist_new_bool(value ? 1 : 0));
}

std::string xml(plist_t dict) {
    char* text = nullptr;
    uint32_t length = 0;
    plist_to_xml(dict, &text, &length);
    if (!text) throw std::runtime_error("Couldn't write a property list.");
    std::string out(text, length);
    plist_to_xml_free(text);
    return out;
}

void noNul(const std::string& value) {
    // A C string would silently end there.
    if (value.find('\0') != std::string::npos)
        throw SetupError("A value for a launchd job holds a NUL character.");
}

}  // namespace

void Installer::unload(std::string_view label) const {
    const std::string job = gui(label);
    try {
        shell(env_.paths.launchctl, {"bootout", job});
    } catch (const std::exception&) {
        // Not loaded, or already on its way out.
    }
    for (int i = 0; i < unloadPolls; ++i) {
        try {
            shell(env_.paths.launchctl, {"print", job});
        } catch (const std::exception&) {
            return;  // launchd no longer knows it
        }
        env_.clock->sleep(unloadPoll);
    }
}

void Installer::load(std::string_view label) const {
    unload(label);
    const std::string plist = agentFile(label).string();
    const std::string domain = "gui/" + std::to_string(env_.uid);
    for (int attempt = 1;; ++attempt) {
        try {
            shell(env_.paths.launchctl, {"bootstrap", domain, plist});
            return;
        } catch (const std::exception& e) {
            if (attempt == loadAttempts) throw;
            env_.places.log(
                "setup: launchd didn't take " + std::string(label) + " yet; trying again",
                Level::warning,
                {{"step", "launchd"}, {"attempt", std::to_string(attempt)}, {"error", e.what()}});
        }
        unload(label);
        env_.clock->sleep(loadPause);
    }
}

void Installer::writeAgent(std::string_view label, const std::vector<std::string>& program,
                           const std::optional<std::string>& workingDirectory, bool keepAlive,
                           const std::optional<std::string>& log) const {
    for (const auto& p : program) noNul(p);
    if (workingDirectory) noNul(*workingDirectory);
    if (log) noNul(*log);
    Plist dict(plist_new_dict());
    set(dict.get(), "Label", std::string(label));
    set(dict.get(), "ProgramArguments", strings(program));
    set(dict.get(), "RunAtLoad", true);
    set(dict.get(), "KeepAlive", keepAlive);
    set(dict.get(), "LimitLoadToSessionType", std::string("Aqua"));
    set(dict.get(), "ProcessType", std::string("Interactive"));
    if (workingDirectory) set(dict.get(), "WorkingDirectory", *workingDirectory);
    if (log) {
        set(dict.get(), "StandardOutPath", *log);
        set(dict.get(), "StandardErrorPath", *log);
    }
    const fs::path file = agentFile(label);
    files::createDirectories(file.parent_path());
    files::writeAtomic(file, xml(dict.get()), 0644);
}

void Installer::writeDaemon(std::string_view label, const std::vector<std::string>& program,
                            const std::string& workingDirectory, const fs::path& to) {
    files::writeAtomic(to / (std::string(label) + ".plist"),
                       daemonText(label, program, workingDirectory), 0644);
}

std::string Installer::daemonText(std::string_view label, const std::vector<std::string>& program,
                                  const std::string& workingDirectory) {
    for (const auto& p : program) noNul(p);
    noNul(workingDirectory);
    const std::string logFile = workingDirectory + "/" + std::string(label) + ".log";
    Plist dict(plist_new_dict());
    set(dict.get(), "Label", std::string(label));
    set(dict.get(), "ProgramArguments", strings(program));
    set(dict.get(), "WorkingDirectory", workingDirectory);
    set(dict.get(), "RunAtLoad", true);
    set(dict.get(), "KeepAlive", true);
    set(dict.get(), "StandardOutPath", logFile);
    set(dict.get(), "StandardErrorPath", logFile);
    return xml(dict.get());
}

}  // namespace qv::app
