#include "app/platform/InstallTools.hpp"

namespace qv::app {

InstallTools InstallTools::in(const std::filesystem::path& folder) {
    InstallTools mac;
    auto here = [&](const std::string& path) {
        return (folder / std::filesystem::path(path).filename()).string();
    };
    return {here(mac.launchctl), here(mac.lpadmin), here(mac.cupsenable), here(mac.cupsaccept),
            here(mac.defaults),  here(mac.ditto),   here(mac.xattr),      here(mac.ifconfig),
            here(mac.id),        here(mac.pkexec),  here(mac.sh),         here(mac.openssl)};
}

#ifndef QV_RELEASE_KEY
#define QV_RELEASE_KEY ""
#endif
#ifndef QV_DNS_PROXY_SHA256
#define QV_DNS_PROXY_SHA256 ""
#endif

InstallPins InstallPins::builtIn() { return {QV_RELEASE_KEY, QV_DNS_PROXY_SHA256}; }

}  // namespace qv::app
