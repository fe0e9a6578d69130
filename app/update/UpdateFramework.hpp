#pragma once

// The software-update framework's surface: a controller started with a delegate, its updater
// object (in-progress query, background check), the offered item and the framework's errors.
// The delegate is always called on the thread that made the controller (the GUI thread).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qv::app {

// One release in the feed.
struct UpdateItem {
    std::string versionString;         // the build number, as the feed writes it
    std::string displayVersionString;  // what people read ("1.4.2")
    std::string fileURL;               // the archive
    std::int64_t length = 0;           // its size in bytes
    std::string edSignature;           // base64 Ed25519 signature of the archive

    bool operator==(const UpdateItem&) const = default;
};

// Why an update stopped: `domain` and `code` tell the outcome apart, `description` is the text.
struct UpdateError {
    std::string domain;
    std::int64_t code = 0;
    std::string description;
};

inline constexpr std::string_view updateErrorDomain = "com.quorvane.update";

// The framework's error codes (in updateErrorDomain).
enum UpdateErrorCode : std::int64_t {
    noUpdateError = 1001,       // the feed offers nothing newer
    feedError = 2001,           // the feed could not be fetched or read
    downloadError = 2002,       // the archive could not be fetched
    signatureError = 3001,      // wrong length or a signature that does not check out
    archiveError = 3002,        // the archive could not be unpacked safely
    installError = 4001,        // the new bundle could not be put in place
};

// What the app answers and hears.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    // The appcast address to read, asked before every check.
    virtual std::string feedURLString() = 0;
    virtual void didFindValidUpdate(const UpdateItem& item) = 0;
    // The update is downloaded and verified. Calling `installNow` installs it and relaunches the
    // app; answering false leaves it to be installed when the app quits.
    virtual bool willInstallUpdateOnQuit(const UpdateItem& item,
                                         std::function<void()> installNow) = 0;
    virtual void didAbortWithError(const UpdateError& error) = 0;
};

// The controller's updater object.
class SoftwareUpdater {
public:
    virtual ~SoftwareUpdater() = default;
    // A check, download or installation is running.
    virtual bool sessionInProgress() const = 0;
    // Reads the feed and, when it offers a newer build, downloads and verifies it without asking
    // anyone; does nothing while a session is in progress.
    virtual void checkForUpdatesInBackground() = 0;
};

// The standard controller: made started, it checks on its own schedule from then on.
class UpdaterController {
public:
    virtual ~UpdaterController() = default;
    virtual SoftwareUpdater* updater() = 0;
};

// Makes a started controller for a delegate (which outlives it).
using MakeUpdaterController = std::function<std::unique_ptr<UpdaterController>(UpdaterDelegate&)>;

}  // namespace qv::app
