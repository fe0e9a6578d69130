#pragma once

// The update framework's standard controller: reads the appcast of the address its delegate
// gives, downloads the newest build above the running one, checks its length and signature,
// unpacks it beside the installed bundle, and on the delegate's word swaps it in and relaunches.
// Blocking steps run on the shared pool; the delegate hears everything on this object's thread.

#include <QObject>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/update/UpdateFramework.hpp"
#include "app/update/UpdateSteps.hpp"
#include "core/platform/Clock.hpp"
#include "core/service/Api.hpp"

namespace qv::app {

struct FeedUpdaterConfig {
    std::filesystem::path installedBundle;  // the bundle that is replaced
    std::int64_t currentBuild = 0;          // what the feed's versions are compared with
    std::string publicKey;                  // base64 Ed25519 key from the bundle
    Api::Options api;                       // trust anchors and time-out of the feed
    std::chrono::milliseconds downloadTimeout{std::chrono::minutes{10}};
    Clock* clock = &Clock::system();
    std::chrono::seconds checkInterval{std::chrono::hours{24}};
    update::BundleSwap::Rename rename;  // empty: the real no-replace rename
    update::BundleSwap::Exchange exchange;  // empty: the system's exchange of two names
    update::UnpackBudget budget;            // the most an update may unpack to
    // Starts the app again from the installed bundle and quits this one.
    std::function<void(const std::filesystem::path& bundle)> relaunch;
};

class FeedUpdater final : public QObject, public UpdaterController, public SoftwareUpdater {
    Q_OBJECT

public:
    // Started at once: a bundle that an interrupted swap left aside is put back first, and the
    // schedule runs from now on.
    FeedUpdater(UpdaterDelegate& delegate, FeedUpdaterConfig config, QObject* parent = nullptr);

    SoftwareUpdater* updater() override { return this; }
    bool sessionInProgress() const override { return busy_; }
    void checkForUpdatesInBackground() override;

    // One step of the schedule: a background check when one is due.
    void scheduleStep();

    // Relaunches the app from the bundle that `program` (this process's file) belongs to, after
    // `installed` has been replaced: the same path inside the new bundle, then quits.
    static std::function<void(const std::filesystem::path&)> relaunchProgram(
        const std::filesystem::path& program, const std::filesystem::path& runningBundle);

private:
    struct Ready {
        UpdateItem item;
        std::filesystem::path fresh;
    };
    void download(const UpdateItem& item);
    void installNow();
    void fail(std::int64_t code, const std::string& text);
    void fail(std::exception_ptr error, std::int64_t fallbackCode);

    UpdaterDelegate& delegate_;
    FeedUpdaterConfig config_;
    update::BundleSwap swap_;
    bool busy_ = true;  // until the start-up recovery has run
    std::optional<Ready> ready_;
    bool installing_ = false;
    Clock::WallTime nextCheck_;
    QTimer schedule_;
};

// The production framework for the running app: the bundle it runs from, its build and key.
MakeUpdaterController standardUpdaterController(const FeedUpdaterConfig& base);

}  // namespace qv::app
