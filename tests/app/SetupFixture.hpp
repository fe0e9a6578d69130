#pragma once

// The world of the pairing and setup tests: an app state on a temp folder talking to a loopback
// fake service, with the recording installer, a fake clock and the log records with their fields.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/state/AppState.hpp"
#include "tests/fakes/FakeService.hpp"
#include "tests/fakes/app/AppFakes.hpp"
#include "tests/fakes/app/FakeSetupInstaller.hpp"

namespace qv::test {

// Every log record of the process while a test runs, with its fields.
struct LogRecord {
    std::string message;
    Level level;
    Fields fields;
};

class LogRecords {
public:
    static std::vector<LogRecord>& all() {
        static std::vector<LogRecord> records;
        return records;
    }
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static void sink(const std::string& message, Level level, const Fields& fields) {
        std::lock_guard l(lock());
        all().push_back({message, level, fields});
    }
    static std::vector<LogRecord> take() {
        std::lock_guard l(lock());
        return all();
    }
    static void clear() {
        std::lock_guard l(lock());
        all().clear();
    }
};

class SetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogRecords::clear();
        Places::setTelemetrySink(&LogRecords::sink);
    }
    void TearDown() override {
        state.reset();
        Places::setTelemetrySink(nullptr);
    }

    // The app state, its service address on the fake service.
    app::AppState& make() {
        auto env = world.env();
        env.server = service.url();
        env.installTools.id = "/usr/bin/id";
        state = std::make_unique<app::AppState>(env);
        state->userNames = [] { return app::AppState::UserNames{"Sam Lee", "sam"}; };
        state->installer = installer;
        state->recordInstalled = [this] { ++recorded; };
        state->openApp = [this](const std::filesystem::path& app) {
            opened.push_back(app);
            return true;
        };
        state->quit = [this] { ++quits; };
        LogRecords::clear();  // from here on, the test's own lines
        return *state;
    }

    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& r : LogRecords::take()) out.push_back(r.message);
        return out;
    }
    std::optional<LogRecord> record(const std::string& message) const {
        for (const auto& r : LogRecords::take())
            if (r.message == message) return r;
        return std::nullopt;
    }
    bool logged(const std::string& message) const { return record(message).has_value(); }

    // The 2 seconds of the pairing wait, then its step.
    void pollNow() {
        world.clock->advance(std::chrono::seconds{2});
        state->pairingStep();
    }
    bool waitsForPoll() {
        return waitUntil([&] { return state->pairingWaits(); });
    }

    AppWorld world;
    FakeService service;
    std::shared_ptr<FakeSetupInstaller> installer = std::make_shared<FakeSetupInstaller>();
    std::unique_ptr<app::AppState> state;
    int recorded = 0;
    int quits = 0;
    std::vector<std::filesystem::path> opened;
};

}  // namespace qv::test
