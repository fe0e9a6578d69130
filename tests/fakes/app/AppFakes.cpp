#include "tests/fakes/app/AppFakes.hpp"

#include <QCoreApplication>
#include <QPixmap>
#include <QThreadPool>
#include <fstream>
#include <sstream>

#include "app/look/Look.hpp"

namespace qv::test {

bool picturesWanted() { return !qEnvironmentVariable("QV_PICTURES").isEmpty(); }

void savePicture(const QImage& image, const std::string& name) {
    if (!picturesWanted()) return;
    image.save(qEnvironmentVariable("QV_PICTURES") + "/" + QString::fromStdString(name) + ".png");
}

void savePicture(QWidget& widget, const std::string& name) {
    if (picturesWanted()) savePicture(app::Look::picture(widget), name);
}

AppWorld::AppWorld() {
    std::filesystem::create_directories(dir / "root");
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "tmp");
}

app::AppEnv AppWorld::env() const {
    app::AppEnv env;
    env.places = Places{dir / "root"};
    env.server = server;
    env.system = app::SystemPaths{dir / "sys"};
    env.runningBundle = dir / "build" / "Quorvane.app";
    env.home = dir / "home";
    env.clock = clock.get();
    env.notifier = notifier;
    env.tools = tools;
    env.telemetry = false;
    // The installer finds no tools and no administrator prompt unless a test gives them.
    env.installTools = app::InstallTools::in(dir / "tools");
    env.temp = dir / "tmp";
    return env;
}

Device AppWorld::pair(const std::string& server, const std::string& child,
                      std::optional<std::string> filter) const {
    Device device{server, "tok-1", child, "Sam\u2019s Mac", std::nullopt, "https://web.example",
                  std::move(filter)};
    device.save(Places{dir / "root"});
    return device;
}

std::vector<std::string> AppWorld::logLines() const {
    std::ifstream in(dir / "root" / "quorvane.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool AppWorld::logged(const std::string& message) const {
    for (const auto& line : logLines())
        if (line.size() >= message.size() &&
            line.compare(line.size() - message.size(), message.size(), message) == 0)
            return true;
    return false;
}

int AppWorld::logCount(const std::string& line) const {
    int count = 0;
    for (const auto& logged : logLines()) {
        auto space = logged.find(' ');
        if (space != std::string::npos && logged.compare(space + 1, std::string::npos, line) == 0)
            ++count;
    }
    return count;
}

namespace {
std::mutex captureMutex;
std::vector<LogCapture::Record> captured;

void capture(const std::string& message, Level level, const Fields& fields) {
    std::lock_guard l(captureMutex);
    captured.push_back({message, level, fields});
}
}  // namespace

LogCapture::LogCapture() {
    std::lock_guard l(captureMutex);
    captured.clear();
    Places::setTelemetrySink(&capture);
}

LogCapture::~LogCapture() { Places::setTelemetrySink(nullptr); }

std::vector<LogCapture::Record> LogCapture::records() const {
    std::lock_guard l(captureMutex);
    return captured;
}

void LogCapture::clear() {
    std::lock_guard l(captureMutex);
    captured.clear();
}

std::vector<LogCapture::Record> LogCapture::find(const std::string& message) const {
    std::vector<Record> out;
    for (auto& r : records())
        if (r.message == message) out.push_back(r);
    return out;
}

void drain() {
    int quiet = 0;
    waitUntil([&] {
        QCoreApplication::processEvents();
        bool idle = QThreadPool::globalInstance()->activeThreadCount() == 0;
        quiet = idle ? quiet + 1 : 0;
        return quiet >= 3;
    });
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return QTest::qWaitFor(done, static_cast<int>(limit.count()));
}

}  // namespace qv::test
