// The Quorvane app on a sandbox folder, for scripts/run: its data root and home, the system
// folders (under a prefix), the tools (stand-ins that note each call), the service (a loopback
// stand-in) and the running bundle (a stand-in of the installed app) all live under --root.
// The administrator prompt runs the setup script with the sandbox's shell directly (the script
// on its standard input), the build's pin on the DNS proxy is the stand-in's own digest, and
// notifications go to stdout. Every second it saves a picture of each visible window that
// changed since the last one, into the folder QV_PICTURES names. After setup it plays the student
// ("Start homework") and then the parent ("Add a plug…" from the menu, the parent code),
// printing the size of each window it opened, so a run shows every window of the app.

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "app/install/Installer.hpp"
#include "app/look/Look.hpp"
#include "app/platform/AdminPrompt.hpp"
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

public:
    void take() {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (!window->isVisible() || window->width() < 2 || window->height() < 2) continue;
            QImage image = qv::app::Look::picture(*window);
            auto& last = last_[window];
            if (image == last) continue;
            last = image;
            char number[16];
            std::snprintf(number, sizeof number, "%02d-", ++count_);
            fs::path file = folder_ / (number + nameOf(window) + ".png");
            if (image.save(QString::fromStdString(file.string())))
                std::printf("picture: %s saved to %s (%dx%d)\n", nameOf(window).c_str(),
                            file.string().c_str(), image.width(), image.height());
            std::fflush(stdout);
        }
    }

private:
    qv::app::AppState& state_;
    fs::path folder_;
    QTimer timer_;
    std::map<const QWidget*, QImage> last_;
    int count_ = 0;
};

// What the stand-in service takes as the parent code (tests/fakes/sandbox_service.py).
constexpr const char* parentCode = "2468";

void say(const std::string& line) {
    std::printf("sandbox: %s\n", line.c_str());
    std::fflush(stdout);
}

QWidget* shownWindow(const QString& title) {
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible() && window->windowTitle() == title) return window;
    return nullptr;
}

// One line per window the run opened, with its size as shown; scripts/run checks it.
void reportWindow(const QString& title) {
    const std::string name = title.toStdString();
    if (QWidget* window = shownWindow(title))
        say("window \"" + name + "\" open at " + std::to_string(window->width()) + "x" +
            std::to_string(window->height()));
    else
        say("window \"" + name + "\" did not open");
}

void chooseInMenu(qv::app::AppShell& shell, const QString& item) {
    shell.rebuildMenu();  // as the menu does when it opens
    for (QAction* action : shell.menu()->actions())
        if (action->text() == item && action->isEnabled()) return action->trigger();
    say("no menu item \"" + item.toStdString() + "\"");
}

// Types into the window's code field key by key and presses its button, as the parent does.
void typeCodeAndGoOn(QWidget* window, const QString& code) {
    auto* field = window ? window->findChild<QLineEdit*>() : nullptr;
    if (!field) return say("the parent window has no code field");
    for (QChar c : code) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(field, &press);
    }
    for (auto* button : window->findChildren<QPushButton*>())
        if (button->text() == "Go on") return button->click();
    say("the parent window has no \"Go on\" button");
}

int usage() {
    std::fprintf(stderr,
                 "usage: QuorvaneAppSandbox --root /abs/folder --server http://127.0.0.1:PORT "
                 "--printer-port N [--seconds N]  (pictures: QV_PICTURES=/abs/folder)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root, server;
    const std::string shots = qEnvironmentVariable("QV_PICTURES").toStdString();
    long printerPort = 0, seconds = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--root")
            root = argv[i + 1];
        else if (a == "--server")
            server = argv[i + 1];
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

    std::unique_ptr<Pictures> pictures;
    if (!shots.empty()) pictures = std::make_unique<Pictures>(state, fs::path(shots));
    // A window's line comes after its picture, so a run that printed it has both.
    auto report = [&](const QString& title) {
        if (pictures) pictures->take();
        reportWindow(title);
    };

    // Stands in for the student pressing the finished checklist's button, then for the parent:
    // "Add a plug…" asks for the parent code, which opens the plug window.
    bool pressed = false;
    QObject::connect(&state, &qv::app::AppState::changed, &state, [&] {
        if (pressed || !state.finished || !state.settingUp) return;
        pressed = true;
        QTimer::singleShot(4000, &state, [&] {
            say("the student presses the finished checklist's button");
            state.finish();
            QTimer::singleShot(5000, &state, [&] {
                say("the parent chooses \"Add a plug\u2026\" in the menu");
                chooseInMenu(shell, "Add a plug\u2026");
                QTimer::singleShot(3000, &state, [&] {
                    report("A parent is needed");
                    say("the parent types the parent code and presses \"Go on\"");
                    typeCodeAndGoOn(shownWindow("A parent is needed"), parentCode);
                    QTimer::singleShot(3000, &state, [&] {
                        report("Add a plug");
                        // Closed again once seen: its search would add a picture a second.
                        QTimer::singleShot(3000, &state, [] {
                            if (QWidget* plug = shownWindow("Add a plug")) plug->close();
                        });
                    });
                });
            });
        });
    });
    if (seconds > 0) QTimer::singleShot(std::chrono::seconds{seconds}, &app, &QApplication::quit);

    shell.launch();
    return app.exec();
}
