#include "app/update/FeedUpdater.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <QProcess>

#include "app/platform/Background.hpp"
#include "app/update/Appcast.hpp"
#include "core/platform/Bundle.hpp"
#include "core/platform/Files.hpp"

namespace fs = std::filesystem;

namespace qv::app {

FeedUpdater::FeedUpdater(UpdaterDelegate& delegate, FeedUpdaterConfig config, QObject* parent)
    : QObject(parent), delegate_(delegate), config_(std::move(config)) {
    swap_.installed = config_.installedBundle;
    swap_.rename = config_.rename;
    swap_.exchange = config_.exchange;
    nextCheck_ = config_.clock->now();
    auto swap = swap_;
    inBackground(this, [swap] { swap.recover(); }, [this](Outcome<Done> done) {
        busy_ = false;
        if (!done.ok()) fail(done.error(), installError);
    });
    schedule_.setInterval(std::chrono::minutes{1});
    connect(&schedule_, &QTimer::timeout, this, &FeedUpdater::scheduleStep);
    schedule_.start();
}

void FeedUpdater::scheduleStep() {
    if (config_.clock->now() >= nextCheck_) checkForUpdatesInBackground();
}

void FeedUpdater::checkForUpdatesInBackground() {
    if (busy_) return;
    busy_ = true;
    nextCheck_ = config_.clock->now() + config_.checkInterval;
    const std::string url = delegate_.feedURLString();
    const Api::Options options = config_.api;
    inBackground(
        this,
        [url, options] {
            return appcast::parse(update::fetch(url, options, feedError, update::kMaxFeed));
        },
        [this](Outcome<std::vector<UpdateItem>> items) {
            if (!items.ok()) return fail(items.error(), feedError);
            auto item = appcast::newest(items.value(), config_.currentBuild);
            if (!item) return fail(noUpdateError, "You're up to date.");
            delegate_.didFindValidUpdate(*item);
            download(*item);
        });
}

void FeedUpdater::download(const UpdateItem& item) {
    Api::Options options = config_.api;
    options.timeout = config_.downloadTimeout;
    const std::string key = config_.publicKey;
    const auto swap = swap_;
    const std::int64_t current = config_.currentBuild;
    const update::UnpackBudget budget = config_.budget;
    inBackground(
        this,
        [item, options, key, swap, current, budget] {
            // The promised length is checked exactly below; more than that is never taken in.
            std::string archive = update::fetch(
                item.fileURL, options, downloadError,
                std::min(static_cast<std::size_t>(std::max<std::int64_t>(item.length, 0)), update::kMaxArchive));
            update::verify(archive, item, key);
            const fs::path staging = swap.staging();
            const fs::path fresh = staging / swap.installed.filename();
            try {
                swap.recover();
                files::createDirectories(staging);
                update::unpack(archive, staging, budget);
                if (!bundle::read(fresh))
                    throw update::UpdateFailure(archiveError,
                                                "The update doesn't hold " +
                                                    swap.installed.filename().string() + ".");
                // The feed's version is not signed: the bundle's own build decides.
                update::checkBuild(fresh, item, current);
                // Links must stay inside the bundle itself, not just the staging folder.
                update::checkLinks(fresh);
            } catch (...) {
                std::error_code ec;
                fs::remove_all(staging, ec);
                throw;
            }
            return fresh;
        },
        [this, item](Outcome<fs::path> fresh) {
            if (!fresh.ok()) return fail(fresh.error(), archiveError);
            ready_ = Ready{item, fresh.value()};
            QPointer<FeedUpdater> self(this);
            const bool now = delegate_.willInstallUpdateOnQuit(item, [self] {
                if (self) self->installNow();
            });
            if (!now && !installing_) {
                // Nothing installs it later: the next check fetches it again.
                ready_.reset();
                busy_ = false;
            }
        });
}

void FeedUpdater::installNow() {
    if (!ready_ || installing_) return;
    installing_ = true;
    const auto swap = swap_;
    const fs::path fresh = ready_->fresh;
    inBackground(this, [swap, fresh] { swap.swap(fresh); }, [this](Outcome<Done> done) {
        installing_ = false;
        ready_.reset();
        if (!done.ok()) return fail(done.error(), installError);
        // Stays in progress: the app is on its way out.
        if (config_.relaunch) config_.relaunch(config_.installedBundle);
    });
}

void FeedUpdater::fail(std::int64_t code, const std::string& text) {
    busy_ = false;
    ready_.reset();
    delegate_.didAbortWithError({std::string(updateErrorDomain), code, text});
}

void FeedUpdater::fail(std::exception_ptr error, std::int64_t fallbackCode) {
    try {
        std::rethrow_exception(error);
    } catch (const update::UpdateFailure& e) {
        fail(e.code(), e.what());
    } catch (...) {
        fail(fallbackCode, describe(error));
    }
}

std::function<void(const fs::path&)> FeedUpdater::relaunchProgram(const fs::path& program,
                                                                 const fs::path& runningBundle) {
    const fs::path inBundle = program.lexically_relative(runningBundle);
    return [inBundle](const fs::path& installed) {
        const fs::path next = installed / inBundle;
        QProcess::startDetached(QString::fromStdString(next.string()), {});
        QCoreApplication::quit();
    };
}

MakeUpdaterController standardUpdaterController(const FeedUpdaterConfig& base) {
    return [base](UpdaterDelegate& delegate) -> std::unique_ptr<UpdaterController> {
        return std::make_unique<FeedUpdater>(delegate, base);
    };
}

}  // namespace qv::app
