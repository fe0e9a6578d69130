#pragma once

// Everything the app changes outside its own data folder. Every operation here blocks the
// calling thread (tools, files, downloads, the administrator prompt): callers on the GUI thread
// run them through inBackground() and continue in its callback.
//
// Operations for setup and removal, in the order setup uses them:
//   installPrinterAgent()        the printer program, its agent, and the wait until it answers
//   downloadNextDNS()            fetches, checks and unpacks the NextDNS client (NextDNS only)
//   administratorStep(...)       the one root script: printer queue, filter, browsers, app copy
//   writeLoginAgent()            the per-user agent that starts the installed app at login
//   uninstall()                  takes everything away again (asks the service first)
// Failures are thrown; SetupError carries the text the user sees.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/install/SetupError.hpp"
#include "app/install/Shell.hpp"
#include "app/platform/AdminPrompt.hpp"
#include "app/platform/InstallTools.hpp"
#include "app/platform/SystemPaths.hpp"
#include "core/log/Places.hpp"
#include "core/platform/Accounts.hpp"
#include "core/platform/Bundle.hpp"
#include "core/platform/Clock.hpp"
#include "core/platform/Tools.hpp"
#include "core/service/Api.hpp"
#include "core/service/Device.hpp"

// The processor this build is for: names the bundle's dns-/printer- folders and picks the
// NextDNS archive.
#ifndef QV_PROCESSOR_TAG
#define QV_PROCESSOR_TAG "x64"
#endif
// SHA-256 (hex) of the NextDNS archive this build installs; empty: NextDNS can't be installed.
#ifndef QV_NEXTDNS_SHA256
#define QV_NEXTDNS_SHA256 ""
#endif
#ifndef QV_NEXTDNS_BASE
#define QV_NEXTDNS_BASE "https://github.com"
#endif

namespace qv::app {

struct AppEnv;

inline constexpr std::string_view processorTag = QV_PROCESSOR_TAG;

class Installer {
  public:
    static constexpr std::string_view printerLabel = "com.quorvane.printer";
    static constexpr std::string_view appLabel = "com.quorvane.app";
    static constexpr std::string_view dnsLabel = "com.quorvane.dns";
    static constexpr std::string_view lockLabel = "com.quorvane.lock";
    static constexpr std::string_view nextdnsVersion = "1.47.3";

    static constexpr std::string_view cancelledText =
        "Setup needs an administrator's password to add the printer.";
    static constexpr std::string_view localPrompt =
        "Quorvane is adding its printer and its filter, and setting browsers to use it.";
    static constexpr std::string_view nextdnsPrompt =
        "Quorvane is adding its printer, setting up NextDNS, and setting browsers to use it.";
    static constexpr std::string_view removalPrompt =
        "Quorvane is removing its printer and its filter.";
    // The device record for root's daemon names a service other than the app's own.
    static constexpr std::string_view changedSetupText =
        "This Mac\u2019s setup was changed, so Quorvane can\u2019t install its filter here. Set "
        "up Quorvane on this Mac again.";

    // Every seam the installer uses.
    struct Env {
        Places places;       // the app's data root
        SystemPaths system;  // /Library, /Applications, /Users/Shared (a prefix in tests)
        std::filesystem::path runningBundle;
        std::optional<bundle::Info> bundleInfo;
        std::filesystem::path home;  // the current user's home
        std::filesystem::path temp;  // the current user's temporary folder
        std::uint32_t uid = 0;       // the app process's real user id
        const Accounts* accounts = &Accounts::system();
        Clock* clock = &Clock::system();
        std::shared_ptr<ToolRunner> tools;
        InstallTools paths;
        InstallPins pins;
        std::shared_ptr<AdminPrompt> admin;  // none: every administrator step fails
        Api::Options api;
        // The app's own service: the only one root's daemon is set up to fetch its rules from
        // (device.json is the student's file). The built-in address always counts.
        std::string server{Api::defaultServer};
        std::string printerHost = "127.0.0.1";
        int printerPort = 8631;
        std::string nextdnsBase = QV_NEXTDNS_BASE;
        std::string nextdnsSha256 = QV_NEXTDNS_SHA256;
        // Removal deletes the data root only when it lies inside this folder.
        std::filesystem::path removableUnder;
    };

    explicit Installer(Env env);
    // The app's own seams, with the process's user, temporary folder and accounts.
    explicit Installer(const AppEnv& app);
    static Env envOf(const AppEnv& app);

    const Env& env() const { return env_; }

    // /Applications/Quorvane.app, and whether this process runs from it.
    std::filesystem::path installedApp() const { return env_.system.installedApp(); }
    bool runsInstalled() const;
    // The path without "." and ".." parts or a trailing separator.
    static std::filesystem::path standardized(const std::filesystem::path& path);

    // --- Setup and removal (all blocking; see the top of this file).

    // Copies the printer program into the data root, writes its settings and agent, loads the
    // agent and waits (up to 80 tries, 0.5 s apart) until it answers 200 on its port.
    void installPrinterAgent() const;
    // Downloads the NextDNS archive, checks it against the pinned SHA-256 and unpacks only the
    // "nextdns" program into a new temporary folder; answers the program's path.
    std::filesystem::path downloadNextDNS() const;
    // Writes Quorvane.ppd, builds the setup script for the filter kind (a device: the local
    // filter; a program and a profile: NextDNS; else none) and runs it behind the prompt.
    void administratorStep(const std::optional<std::filesystem::path>& nextdns,
                           const std::optional<std::string>& profile,
                           const std::optional<Device>& local) const;
    // The login agent com.quorvane.app for the installed app (written, not loaded).
    void writeLoginAgent() const;
    // Tells the service, runs the removal script, boots out and deletes both agents, deletes
    // the data root. Throws only when the administrator step fails.
    void uninstall() const;

    // --- The machinery underneath.

    // Runs a tool; its combined output on exit status 0, else SetupError
    // "<tool file name> failed: <output, trimmed>".
    std::string shell(const std::string& program, const std::vector<std::string>& args) const;
    // Boots a per-user agent out and waits (up to 40 × 0.25 s) until launchd forgets it.
    void unload(std::string_view label) const;
    // Bootstraps ~/Library/LaunchAgents/<label>.plist; four attempts, the first three failures
    // logged as warnings, the fourth thrown.
    void load(std::string_view label) const;
    void writeAgent(std::string_view label, const std::vector<std::string>& program,
                    const std::optional<std::string>& workingDirectory, bool keepAlive,
                    const std::optional<std::string>& log) const;
    static void writeDaemon(std::string_view label, const std::vector<std::string>& program,
                            const std::string& workingDirectory, const std::filesystem::path& to);
    static std::string daemonText(std::string_view label, const std::vector<std::string>& program,
                                  const std::string& workingDirectory);
    // Runs `script` as root after an administrator approves; the script file never outlives
    // the call.
    void asAdministrator(const std::string& script, const std::string& prompt) const;

    // --- Script pieces.
    // Root's staging folder: made first (0700, root's), the printer description written into
    // it, and removed when the script ends however it ends.
    std::vector<std::string> stagingLines(const std::filesystem::path& staging) const;
    // The five printer lines; lpadmin reads the printer description from `description`.
    std::vector<std::string> printerLines(const std::filesystem::path& description) const;
    // A filter's root lines in two parts: `staging` copies the programs into root's staging
    // folder and checks them there and writes the small files from the script's own text; it
    // runs before anything on the Mac changes. `lines` then move everything into place.
    struct Block {
        std::vector<std::string> staging;
        std::vector<std::string> lines;
    };
    // Checks the bundle's two programs and answers the block whose 31 lines install them.
    Block localFilterLines(const Device& device, const std::filesystem::path& staging) const;
    std::vector<std::string> removeLocalFilterLines() const;
    std::vector<std::string> browserLines(bool lock) const;
    // `program` is held to the digest it has now: root installs only those bytes.
    Block nextdnsLines(const std::filesystem::path& program, const std::string& profile,
                       const std::filesystem::path& staging) const;
    std::vector<std::string> appCopyLines() const;
    std::vector<std::string> removalLines() const;
    // Lines joined with single newlines, no newline after the last.
    static std::string joinLines(const std::vector<std::string>& lines);

    // The whole setup script, its lines and its prompt, and root's staging folder it names.
    struct Script {
        std::string text;
        std::vector<std::string> lines;
        std::string prompt;
        std::filesystem::path staging;
    };
    Script setupScript(const std::optional<std::filesystem::path>& nextdns,
                       const std::optional<std::string>& profile,
                       const std::optional<Device>& local) const;

    // The printer program's settings files and the printer description.
    static std::string appSettings(const Places& places);
    static std::string_view productionSettings();
    static std::string printerDescription();
    // The NextDNS archive's name and address.
    static std::string nextdnsArchive();
    std::string nextdnsURL() const;

    // SHA-256 of `bytes` in lower-case hex.
    static std::string sha256Hex(std::string_view bytes);

    // The bundle's resources folder and the folder of the app's executable.
    std::filesystem::path resourcesDir() const;
    std::filesystem::path programDir() const;

  private:
    std::filesystem::path agentFile(std::string_view label) const;
    std::string gui(std::string_view label) const;
    // A fixed absolute path (under the prefix) as one quoted word, and as a bare word.
    std::string fixed(std::string_view absolute) const;
    std::string bare(std::string_view absolute) const;
    std::string tool(const std::string& path) const;
    // A root line that holds `file` to `sha256` and otherwise stops the script with a message
    // naming `name`; the message alone.
    std::string digestCheck(const std::string& file, const std::string& sha256,
                            std::string_view name) const;
    static std::string changed(std::string_view name);
    // '/Library/LaunchDaemons/<label>.plist' as one quoted word.
    std::string daemonPlist(std::string_view label) const;
    bool printerAnswers() const;
    // Why the data root must stay (it is /, the home or above it, a link, or outside
    // removableUnder); nothing when it may go.
    std::optional<std::string> keepDataRoot() const;

    Env env_;
};

}  // namespace qv::app
