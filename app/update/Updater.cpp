/*
 * Keeps the installed app current. The constructor fills in any option left empty. start() first
 * finishes a pending post-update step, which is found by comparing the build file with the running
 * build, and then creates the framework controller. ask() is throttled to once per askInterval and
 * questions the service on a worker; the answer can change the stored channel, which
 * feedURLString() reads, and can trigger a background check. The delegate callbacks then log the
 * download, the install and any abort, and found_ keeps the download message to one per build.
 */
#include "app/update/Updater.hpp"

#include <QCoreApplication>
#include <charconv>
#include <cstdlib>

#include "app/platform/Background.hpp"
#include "app/update/Appcast.hpp"
#include "app/update/FeedUpdater.hpp"
#include "app/update/UpdateSteps.hpp"
#include "core/platform/Bundle.hpp"
#include "core/platform/Files.hpp"
#include "core/telemetry/Telemetry.hpp"
#include "core/text/Text.hpp"

namespace fs = std::filesystem;

namespace qv::app {
namespace {

// Caps the read of the build file; the file holds only a decimal number.
constexpr std::size_t maxBuildFileBytes = 4096;

std::string text(std::int64_t number) { return std::to_string(number); }

}  // namespace

Updater::Updater(AppEnv env, Places places, Options options, QObject* parent)
    : QObject(parent), env_(std::move(env)), places_(std::move(places)), options_(std::move(options)) {
    // Each empty option gets its app default here, so a test that sets an option keeps its own
    // value.
    if (options_.defaultsFile.empty()) options_.defaultsFile = standardDefaults(env_);
    if (!options_.flushTelemetry) options_.flushTelemetry = [] { Telemetry::flush(); };
    if (!options_.makeController) {
        FeedUpdaterConfig config;
        // The updater runs only from the installed app; its path is the one to keep whole.
        config.installedBundle = env_.system.installedApp();
        config.currentBuild = env_.me().build;
        if (env_.bundleInfo)
            config.publicKey = env_.bundleInfo->string(bundle::publicUpdateKey).value_or("");
        config.api = env_.api;
        config.clock = env_.clock;
        config.relaunch = FeedUpdater::relaunchProgram(
            QCoreApplication::applicationFilePath().toStdString(), env_.runningBundle);
        options_.makeController = standardUpdaterController(config);
    }
}

Updater::~Updater() = default;

const std::string& Updater::downloads() {
    // A function-local static, so the environment is read on the first call only and later changes
    // to QV_DOWNLOADS_URL are not seen.
    static const std::string value = downloadsFrom(std::getenv("QV_DOWNLOADS_URL"));
    return value;
}

std::string Updater::downloadsFrom(const char* environmentValue) {
    return environmentValue ? std::string(environmentValue) : std::string(QV_DEFAULT_DOWNLOADS);
}

fs::path Updater::buildFile(const AppEnv& env) { return env.places.root / "build"; }

fs::path Updater::standardDefaults(const AppEnv& env) {
    return env.home / ".config" / "Quorvane" / "com.quorvane.mac.conf";
}

// std::from_chars rejects a leading '+', so one '+' is stripped first and a second sign after it
// is refused. For example " +42\n" gives 42, "+-3" and "12a" give nullopt, and a value beyond
// int64 fails with out-of-range and gives nullopt.
std::optional<std::int64_t> Updater::readBuild(const std::string& raw) {
    std::string_view digits = text::trimWhitespace(raw);
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) return std::nullopt;
    }
    if (digits.empty()) return std::nullopt;
    std::int64_t value = 0;
    auto [last, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || last != digits.data() + digits.size()) return std::nullopt;
    return value;
}

void Updater::recordInstalled(const AppEnv& env) {
    try {
        // Writes through files::writeAtomic, so a reader of the build file sees either the old
        // number or the new one.
        files::writeAtomic(buildFile(env), text(env.me().build), 0644);
    } catch (...) {
        // A build file that cannot be written only means the printer step runs again.
    }
}

void Updater::recoverInstalled(QObject* context, const AppEnv& env) {
    // Only `installed` is set; the empty rename and exchange mean BundleSwap uses its defaults.
    update::BundleSwap swap;
    swap.installed = env.system.installedApp();
    // The lambdas capture copies of the swap and the places, so they do not depend on `env`
    // staying alive after this returns.
    const Places places = env.places;
    inBackground(
        context, [swap] { swap.recover(); },
        [places](Outcome<Done> done) {
            if (done.ok()) return;
            places.log(
                "update: failed: " + describe(done.error()) + " (" + text(installError) + ")",
                Level::error, {{"step", "update"}});
        });
}

void Updater::start() {
    // Asked every tick: the cheap answers first.
    if (controller_ || starting_ || !env_.updates()) return;
    // Set before the asynchronous finishUpdate and never cleared, so ticks that arrive before
    // controller_ exists return early instead of starting twice.
    starting_ = true;
    finishUpdate([this] {
        controller_ = options_.makeController(*this);
        const AppInfo me = env_.me();
        log("update: checking for updates, version " + me.version + " (" + text(me.build) + ")",
            Level::info);
    });
}

void Updater::finishUpdate(std::function<void()> then) {
    const fs::path file = buildFile(env_);
    // The file is read on a worker. A missing or unreadable file, or one holding no number, leaves
    // `recorded` empty and skips the printer step.
    inBackground(
        this, [file] { return files::readRegular(file, maxBuildFileBytes); },
        [this, then](Outcome<std::optional<std::string>> read) {
            std::optional<std::int64_t> recorded;
            if (read.ok() && read.value()) recorded = readBuild(*read.value());
            const AppInfo me = env_.me();
            // Equal builds mean the post-update step has already run for this build.
            if (!recorded || *recorded == me.build) return then();

            auto step = options_.installPrinterAgent;
            const Places places = places_;
            inBackground(
                this,
                [step, places] {
                    // With no step configured, the failure is logged below and the build is not
                    // recorded, so the step is tried again on the next start.
                    if (!step) throw std::runtime_error("The printer installer is not part of this build.");
                    step(places);
                },
                [this, then, me, from = *recorded](Outcome<Done> done) {
                    if (done.ok()) {
                        // Recorded only on success, so a failed printer step is retried on the
                        // next launch; then() still runs in both cases.
                        recordInstalled(env_);
                        log("update: now " + me.version + " (" + text(me.build) + "), from " +
                                text(from),
                            Level::info);
                    } else {
                        log("update: " + text(me.build) +
                                " didn't finish setting up the printer: " + describe(done.error()),
                            Level::error);
                    }
                    then();
                });
        });
}

void Updater::ask(const Device& device) {
    if (!controller_ || !controller_->updater()) return;
    const auto now = env_.clock->now();
    if (now < askAt_) return;
    // Moved before the question goes out, so overlapping ticks ask once.
    askAt_ = now + askInterval;

    const Api api = env_.client(device.server);
    const std::string token = device.token;
    const AppInfo me = env_.me();
    inBackground(
        this, [api, token, me] { return api.update(token, me); },
        [this](Outcome<UpdateAnswer> answer) {
            if (!answer.ok()) {
                try {
                    // Rethrown only to find out the exception's type; an unlinked device ends here
                    // with no log, and every other error falls through to the warning.
                    std::rethrow_exception(answer.error());
                } catch (const ApiError& e) {
                    if (e.isUnlinked()) return;  // the app state handles unlinking
                } catch (...) {
                }
                log("update: couldn't ask the server: " + describe(answer.error()),
                    Level::warning);
                return;
            }
            const UpdateAnswer& reply = answer.value();
            if (reply.channel != channel()) {
                log("update: following " + reply.channel + " builds", Level::info,
                    {{"channel", reply.channel}});
                // sync() writes the new channel out at once. feedURLString() reads the channel
                // back through defaults(), so the next check uses the new feed.
                defaults().setValue(channelKey, QString::fromStdString(reply.channel));
                defaults().sync();
            }
            // Looked up again, because the answer arrives later than the check in ask().
            SoftwareUpdater* updater = controller_ ? controller_->updater() : nullptr;
            // A check is not started while the framework already has a session in progress.
            if (reply.update && updater && !updater->sessionInProgress())
                updater->checkForUpdatesInBackground();
        });
}

QSettings& Updater::defaults() {
    // Created lazily on first use, in INI format, at the path from options_.defaultsFile.
    if (!defaults_)
        defaults_ = std::make_unique<QSettings>(QString::fromStdString(options_.defaultsFile.string()),
                                                QSettings::IniFormat);
    return *defaults_;
}

std::string Updater::channel() {
    return defaults().value(channelKey, QStringLiteral("stable")).toString().toStdString();
}

std::string Updater::feedURLString() {
    return options_.downloads + "/" + channel() + "/mac/appcast.xml";
}

void Updater::didFindValidUpdate(const UpdateItem& item) {
    const std::int64_t build = appcast::build(item);
    // The framework may report the same build more than once; this logs it only the first time.
    if (build == found_) return;
    found_ = build;
    const AppInfo me = env_.me();
    log("update: " + me.version + " (" + text(me.build) + ") to " + item.displayVersionString +
            " (" + item.versionString + "), downloading",
        Level::info);
}

bool Updater::willInstallUpdateOnQuit(const UpdateItem& item, std::function<void()> installNow) {
    log("update: installing " + item.displayVersionString + " (" + item.versionString +
            ") and relaunching",
        Level::info);
    // The flush waits up to seconds, so it runs on a worker; the install follows it.
    auto flush = options_.flushTelemetry;
    inBackground(this, [flush] { flush(); },
                 [installNow = std::move(installNow)](Outcome<Done>) { installNow(); });
    // Returning true tells the framework that this delegate will call installNow itself.
    return true;
}

void Updater::didAbortWithError(const UpdateError& error) {
    // "No update" is a normal result of a check: it is not logged and leaves found_ as it is.
    if (error.domain == updateErrorDomain && error.code == noUpdateError) return;
    log("update: failed: " + error.description + " (" + text(error.code) + ")", Level::error);
    // Cleared so that a later retry of the same build logs its download again.
    found_ = 0;
}

void Updater::log(const std::string& message, Level level, Fields fields) const {
    // Sets the "step" field last, so it overrides any "step" the caller passed.
    fields["step"] = "update";
    places_.log(message, level, fields);
}

std::unique_ptr<UpdateAsker> standardUpdater(const AppEnv& env, const Places& places) {
    return std::make_unique<Updater>(env, places);
}

void recoverInstalledApp(QObject* context, const AppEnv& env) { Updater::recoverInstalled(context, env); }

}  // namespace qv::app
