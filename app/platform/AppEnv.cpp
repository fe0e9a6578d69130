#include "app/platform/AppEnv.hpp"

#include <QCoreApplication>
#include <cstdlib>

#include "app/install/AdminPrompt.hpp"
#include "core/platform/User.hpp"

namespace qv::app {

AppInfo AppEnv::me() const { return bundleInfo ? AppInfo::of(*bundleInfo) : AppInfo{}; }

bool AppEnv::updates() const {
    return me().updatesItself(bundleInfo && bundleInfo->has(bundle::publicUpdateKey));
}

std::filesystem::path AppEnv::bundleOf(const std::filesystem::path& program) {
    auto macos = program.parent_path();
    auto contents = macos.parent_path();
    if (macos.filename() == "MacOS" && contents.filename() == "Contents" &&
        contents.parent_path().extension() == ".app")
        return contents.parent_path();
    return macos;
}

AppEnv AppEnv::standard() {
    AppEnv env;
    env.places = Places::standard();
    const char* server = std::getenv("QV_SERVER");
    env.server = server ? std::string(server) : std::string(Api::defaultServer);
    std::filesystem::path program = QCoreApplication::applicationFilePath().toStdString();
    env.runningBundle = bundleOf(program).lexically_normal();
    env.bundleInfo = bundle::read(env.runningBundle);
    env.home = user::home();
    env.notifier = std::make_shared<TrayNotifier>();
    env.tools = std::make_shared<ProcessRunner>();
    env.plugs = PlugSeams::live();
    env.admin = SystemAdminPrompt::standard();
    env.installPins = InstallPins::builtIn();
    return env;
}

}  // namespace qv::app
