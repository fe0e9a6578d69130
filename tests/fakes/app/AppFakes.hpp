#pragma once

// Stand-ins for the app's seams, shared by the app suites.

#include <QImage>
#include <QTest>
#include <QWidget>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/platform/AppEnv.hpp"
#include "app/state/AppState.hpp"
#include "tests/fakes/FakeClock.hpp"
#include "tests/fakes/FakeService.hpp"
#include "tests/fakes/FakeTools.hpp"
#include "tests/fakes/TempDir.hpp"

namespace qv::test {

// A scripted answer of the fake service.
inline Reply json(int status, std::string body = {},
                  std::chrono::milliseconds delay = std::chrono::milliseconds{0}) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.delay = delay;
    return reply;
}

// Keeps every notification instead of showing it.
class RecordingNotifier final : public app::Notifier {
public:
    struct Note {
        std::string title;
        std::string body;
        bool operator==(const Note&) const = default;
    };
    void notify(const std::string& title, const std::string& body) override {
        std::lock_guard l(m_);
        notes_.push_back({title, body});
    }
    std::vector<Note> notes() const {
        std::lock_guard l(m_);
        return notes_;
    }
    void clear() {
        std::lock_guard l(m_);
        notes_.clear();
    }

private:
    mutable std::mutex m_;
    std::vector<Note> notes_;
};

// Counts the print panel's openings.
class CountingPanel final : public app::PrintPanel {
public:
    explicit CountingPanel(int& opened) : opened_(opened) {}
    void open() override { ++opened_; }

private:
    int& opened_;
};

// An app environment on a temp folder: data root, system paths, home, a fake clock, the
// recording notifier and the in-memory tool runner; nothing reaches the machine.
struct AppWorld {
    TempDir dir;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
    std::shared_ptr<FakeTools> tools = std::make_shared<FakeTools>();
    // The app's own service; a device record may name another.
    std::string server = "http://127.0.0.1:9";

    AppWorld();
    app::AppEnv env() const;
    // Writes a device record for `server` into the data root.
    Device pair(const std::string& server, const std::string& child = "Sam",
                std::optional<std::string> filter = std::nullopt) const;
    // The lines of quorvane.log.
    std::vector<std::string> logLines() const;
    // Whether some line of the log ends with `message`.
    bool logged(const std::string& message) const;
    // How many lines of the log read `line` after their time stamp; a warning or error line
    // starts with its mark ("WARN ", "ERROR ").
    int logCount(const std::string& line) const;
};

// Catches every log record's message, level and fields (the telemetry sink of Places::log)
// for the life of the object.
class LogCapture {
public:
    struct Record {
        std::string message;
        Level level;
        Fields fields;
    };
    LogCapture();
    ~LogCapture();
    std::vector<Record> records() const;
    // Forgets what was caught so far.
    void clear();
    // The records with this message.
    std::vector<Record> find(const std::string& message) const;
};

// Lets the pool finish and the hand-backs run, until nothing is left in flight.
void drain();

// The whole content of a file ("" when it can't be read).
std::string readFile(const std::filesystem::path& path);

// Pictures of windows for a look by eye: saved as <name>.png in the folder QV_PICTURES names;
// nothing when it is unset.
bool picturesWanted();
void savePicture(const QImage& image, const std::string& name);
void savePicture(QWidget& widget, const std::string& name);

// Processes events until `done` holds or the (real-time) limit passes.
bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds{15});

}  // namespace qv::test
