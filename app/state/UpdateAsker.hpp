#pragma once

// The self-update controller as the main loop drives it: all the updater sees of the app state,
// and all the app state sees of the updater.

#include <memory>

class QObject;

#include "app/platform/AppEnv.hpp"
#include "core/log/Places.hpp"
#include "core/service/Device.hpp"

namespace qv::app {

class UpdateAsker {
public:
    virtual ~UpdateAsker() = default;
    virtual void start() = 0;
    virtual void ask(const Device& device) = 0;
};

// The updater on `env` for the data root `places` (defined with the updater).
std::unique_ptr<UpdateAsker> standardUpdater(const AppEnv& env, const Places& places);

// Puts back the installed app that an update cut short left aside, on a worker (defined with the
// updater).
void recoverInstalledApp(QObject* context, const AppEnv& env);

}  // namespace qv::app
