// The Quorvane app on a sandbox folder, for scripts/run: its data root and home, the system
// folders (under a prefix), the tools (stand-ins that note each call), the service (a loopback
// stand-in) and the running bundle (a stand-in of the installed app) all live under --root.
// The administrator prompt runs the setup script with the sandbox's shell directly (the script
// on its standard input), the build's pin on the DNS proxy is the stand-in's own digest, and
// notifications go to stdout. Every second it saves a picture of each visible window that
// changed since the last one, into --shots.

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "app/install/AdminPrompt.hpp"
#include "app/install/Installer.hpp"
#include "app/platform/AppEnv.hpp"
#include "app/setup/WebSignIn.hpp"
#include "app/shell/Shell.hpp"
#include "app/shell/Wiring.hpp"
#include "app/state/AppState.hpp"
#include "core/platform/Bundle.hpp"
#include "core/platform/Files.hpp"

namespace {

namespace fs = std::filesystem;

class PrintingNotifier final : public qv::app::Notifier {
public:
    void notify(const std::string& title, const std::string& body) override {
        std::printf("notification: %s \u2014 %s\n", title.c_str(), body.c_str());
        std::fflush(stdout);
    }
};

// Saves a numbered picture of each visible top-level window whenever it looks different.
class Pictures : public QObject {
public:
    Pictures(qv::app::AppState& state, fs::path folder) : state_(state), folder_(std::move(folder)) {
        fs::create_directories(folder_);
        connect(&timer_, &QTimer::timeout, this, [this] { take(); });
        timer_.start(1000);
    }

private:
    std::string nameOf(const QWidget* window) const {
        QString title = window->windowTitle();
        if (title == "Quorvane") return state_.settingUp ? "setup" : "hq";
        std::string slug;
        for (QChar c : title.toLower()) {
            if (c.isLetterOrNumber() && c.unicode() < 128)
                slug += static_cast<char>(c.unicode());
            else if (!slug.empty() && slug.back() != '-')
                slug += '-';
        }
        while (!slug.empty() && slug.back() == '-') slug.pop_back();
        return slug.empty() ? "window" : slug;
    }

    void take() {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (!window->isVisible() || window->width() < 2 || window->height() < 2) continue;
            QImage image = window->grab().toImage();
            auto& last = last_[window];
            if (image == last) continue;
            last = image;
            char number[16];
            std::snprintf(number, sizeof number, "%02d-", ++count_);
            fs::path file = folder_ / (number + nameOf(window) + ".png");
            if (image.save(QString::fromStdString(file.string())))
                std::printf("picture: %s saved to %s\n", nameOf(window).c_str(),
                            file.string().c_str());
            std::fflush(stdout);
        }
    }

    qv::app::AppState& state_;
    fs::path folder_;
    QTimer timer_;
    std::map<const QWidget*, QImage> last_;
    int count_ = 0;
};

int usage() {
    std::fprintf(stderr,
                 "usage: QuorvaneAppSandbox --root /abs/folder --server http://127.0.0.1:PORT "
                 "--printer-port N [--shots /abs/folder] [--seconds N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root, server, shots;
    long printerPort = 0, seconds = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--root")
            root = argv[i + 1];
        else if (a == "--server")
            server = argv[i + 1];
        else if (a == "--shots")
            shots = argv[i + 1];
        else if (a == "--printer-port")
            printerPort = std::strtol(argv[i + 1], nullptr, 10);
        else if (a == "--seconds")
            seconds = std::strtol(argv[i + 1], nullptr, 10);
        else
            return usage();
    }
    if (root.empty() || root.front() != '/' || !server.starts_with("http://127.0.0.1:") ||
        printerPort <= 0 || printerPort > 65535)
        return usage();

    qv::app::WebSignIn::registerScheme();  // before the application object
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    app.setApplicationName("Quorvane");

    const fs::path base = root;
    qv::app::AppEnv env;
    env.home = base / "home";
    env.places = qv::Places{env.home / "Library" / "Application Support" / "Quorvane"};
    env.server = server;
    env.system.prefix = base / "mac";
    env.runningBundle = env.system.installedApp();
    env.bundleInfo = qv::bundle::read(env.runningBundle);
    env.notifier = std::make_shared<PrintingNotifier>();
    env.tools = std::make_shared<qv::ProcessRunner>();
    env.toolPaths = qv::ToolPaths::in(base / "tools");
    env.installTools = qv::app::InstallTools::in(base / "tools");
    env.installTools.id = "/usr/bin/id";
    // A release build pins its DNS proxy; the sandbox pins the stand-in it was given.
    if (auto proxy = qv::files::readRegular(
            env.runningBundle / "Contents/Resources/dns-x64/dnscrypt-proxy", 1 << 20))
        env.installPins.proxySha256 = qv::app::Installer::sha256Hex(*proxy);
    // The sandbox's sh puts its stand-ins (chown, ...) first on the script's PATH.
    env.admin = std::make_shared<qv::app::SystemAdminPrompt>(
        std::make_shared<qv::ProcessRunner>(std::chrono::minutes{5}), env.installTools, true);
    env.temp = base / "tmp";
    env.printerPort = static_cast<int>(printerPort);

    qv::app::AppState state(std::move(env));
    qv::app::wire(state);
    qv::app::AppShell shell(state, qv::app::standardViews());

    // Stands in for the student pressing the finished checklist's button.
    bool pressed = false;
    QObject::connect(&state, &qv::app::AppState::changed, &state, [&] {
        if (pressed || !state.finished || !state.settingUp) return;
        pressed = true;
        QTimer::singleShot(4000, &state, [&] {
            std::printf("sandbox: the student presses the finished checklist's button\n");
            std::fflush(stdout);
            state.finish();
        });
    });

    std::unique_ptr<Pictures> pictures;
    if (!shots.empty()) pictures = std::make_unique<Pictures>(state, fs::path(shots));
    if (seconds > 0) QTimer::singleShot(std::chrono::seconds{seconds}, &app, &QApplication::quit);

    shell.launch();
    return app.exec();
}
