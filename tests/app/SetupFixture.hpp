#pragma once

// The world of the pairing and setup tests: an app state on a temp folder talking to a loopback
// fake service, with the recording installer, a fake clock and the log records with their fields.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/state/AppState.hpp"
#include "tests/fakes/FakeService.hpp"
#include "tests/fakes/app/AppFakes.hpp"
#include "tests/fakes/app/FakeSetupInstaller.hpp"

namespace qv::test {

class SetupTest : public ::testing::Test {
protected:
    void SetUp() override { logs.emplace(); }
    void TearDown() override {
        state.reset();
        logs.reset();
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
        logs->clear();  // from here on, the test's own lines
        return *state;
    }

    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& r : logs->records()) out.push_back(r.message);
        return out;
    }
    std::optional<LogCapture::Record> record(const std::string& message) const {
        auto found = logs->find(message);
        if (found.empty()) return std::nullopt;
        return found.front();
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

    // Every log record while the test runs, with its fields.
    std::optional<LogCapture> logs;
    AppWorld world;
    FakeService service;
    std::shared_ptr<FakeSetupInstaller> installer = std::make_shared<FakeSetupInstaller>();
    std::unique_ptr<app::AppState> state;
    int recorded = 0;
    int quits = 0;
    std::vector<std::filesystem::path> opened;
};

}  // namespace qv::test
