#include "core/AppLock.hpp"

namespace qv {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

namespace AppLock {

const std::vector<std::string>& alwaysAllowed() {
    static const std::vector<std::string> ids = {
        "com.quorvane.mac",
        "com.apple.finder",
        "com.apple.systempreferences",
        "com.apple.Preview",
        "com.apple.TextEdit",
        "com.apple.calculator",
        "com.apple.Dictionary",
        "com.apple.iWork.Pages",
        "com.apple.iWork.Numbers",
        "com.apple.iWork.Keynote",
        "com.apple.ScreenSharing",
        "com.apple.AppStore.update-only",
        "com.microsoft.VSCode",
    };
    return ids;
}

std::optional<std::string> appBundle(std::string_view path, const std::vector<std::string>& appRoots) {
    bool qualifies = false;
    for (const auto& root : appRoots) {
        if (path.starts_with(root)) {
            qualifies = true;
            break;
        }
    }
    if (!qualifies && path.starts_with("/Users/") && path.find("/Applications/") != std::string_view::npos)
        qualifies = true;
    if (!qualifies) return std::nullopt;
    // The first ".app/" wins, so helpers nested in a bundle belong to the outermost app.
    auto at = path.find(".app/");
    if (at == std::string_view::npos) return std::nullopt;
    return std::string(path.substr(0, at + 4));
}

std::unordered_set<std::string> allowed(const LockRules& rules, TimePoint now) {
    std::unordered_set<std::string> out;
    for (const auto& id : alwaysAllowed()) out.insert(lower(id));
    if (rules.apps)
        for (const auto& id : *rules.apps) out.insert(lower(id));
    if (rules.assistantApps) {
        for (const auto& a : *rules.assistantApps) {
            auto until = a.untilDate();
            if (until && *until > now) out.insert(lower(a.app));
        }
    }
    return out;
}

bool mustClose(const std::optional<std::string>& bundleID, const LockRules& rules, TimePoint now) {
    if (!rules.locked) return false;
    if (!bundleID || rules.appLock != true) return false;
    if (bundleID->empty()) return false;
    return !allowed(rules, now).contains(lower(*bundleID));
}

}  // namespace AppLock

Json InstalledApp::toJson() const { return Json{{"id", id}, {"name", name}}; }

InstalledApp InstalledApp::fromJson(const Json& o) {
    return InstalledApp{wire::string(o, "id"), wire::string(o, "name")};
}

}  // namespace qv
