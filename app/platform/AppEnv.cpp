#include "app/platform/AppEnv.hpp"

#include <QCoreApplication>
#include <QUrl>
#include <cstdlib>

#include "app/platform/AdminPrompt.hpp"
#include "core/platform/User.hpp"

namespace qv::app {

namespace {

std::string_view withoutSlash(std::string_view address) {
    if (!address.empty() && address.back() == '/') address.remove_suffix(1);
    return address;
}

// "scheme://host:port", or nothing for an address without a host.
std::optional<QString> originOf(const std::string& address) {
    QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
    const QString scheme = url.scheme().toLower();
    const int port = url.port(scheme == "https" ? 443 : scheme == "http" ? 80 : -1);
    return scheme + "://" + url.host() + ":" + QString::number(port);
}

}  // namespace

bool AppEnv::ownService(const std::string& address, const std::string& server) {
    const std::string_view given = withoutSlash(address);
    return given == withoutSlash(server) || given == withoutSlash(Api::defaultServer);
}

bool AppEnv::ownWeb(const std::string& address) const {
    const std::optional<QString> origin = originOf(address);
    if (!origin) return false;
    for (const std::string& own : {web, server, std::string(Api::defaultServer)})
        if (origin == originOf(own)) return true;
    return false;
}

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
