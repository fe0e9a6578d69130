/*
 * Decides which running apps the lock closes and lists the apps installed on the Mac. appBundle
 * maps an executable path to its outermost .app bundle by text alone. allowed builds a lower-cased
 * set from the fixed list, the rules' apps and unexpired assistant app grants. mustClose looks a
 * bundle identifier up in that set, and only while the rules are locked with appLock exactly true.
 * scan walks the system folders and then the user's Applications folder, reads each bundle's
 * Info.plist without following links, keeps the first copy of each identifier and sorts the result
 * by name with an ICU collator.
 */
#include "core/rules/AppLock.hpp"

#include <sys/stat.h>
#include <unicode/ucol.h>
#include <unicode/uloc.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include "core/platform/Bundle.hpp"
#include "core/platform/Files.hpp"
#include "core/text/Text.hpp"

namespace qv {

namespace AppLock {

// Built once, on the first call; callers lower-case the entries, so the case written here does not
// matter.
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
    // The test is a plain prefix match. The default roots end in '/', so '/Applications/' matches
    // paths inside that folder but not '/ApplicationsOld/x'.
    for (const auto& root : appRoots) {
        if (path.starts_with(root)) {
            qualifies = true;
            break;
        }
    }
    // Any user's Applications folder counts, wherever it sits below /Users/, e.g.
    // '/Users/name/Applications/Tool.app/Contents/MacOS/Tool'.
    if (!qualifies && path.starts_with("/Users/") && path.find("/Applications/") != std::string_view::npos)
        qualifies = true;
    if (!qualifies) return std::nullopt;
    // The first ".app/" wins, so helpers nested in a bundle belong to the outermost app.
    auto at = path.find(".app/");
    // A path that ends in '.app' with no slash after it, or has no bundle at all, gives nothing.
    if (at == std::string_view::npos) return std::nullopt;
    // at + 4 keeps '.app' and drops the slash: '/Applications/Mail.app/Contents/MacOS/Mail' gives
    // '/Applications/Mail.app'.
    return std::string(path.substr(0, at + 4));
}

std::unordered_set<std::string> allowed(const LockRules& rules, TimePoint now) {
    std::unordered_set<std::string> out;
    // Every source is lower-cased on insertion, so mustClose needs one hash lookup of a
    // lower-cased identifier.
    for (const auto& id : alwaysAllowed()) out.insert(text::lower(id));
    if (rules.apps)
        for (const auto& id : *rules.apps) out.insert(text::lower(id));
    if (rules.assistantApps) {
        for (const auto& a : *rules.assistantApps) {
            auto until = a.untilDate();
            // An allowance whose until text does not parse, or whose time is at or before now,
            // grants nothing.
            if (until && *until > now) out.insert(text::lower(a.app));
        }
    }
    return out;
}

bool mustClose(const std::optional<std::string>& bundleID, const LockRules& rules, TimePoint now) {
    // The cheap exits come before the allowed set is built, so an unlocked state costs no set
    // construction. An absent appLock leaves every app open.
    if (!rules.locked || !bundleID || rules.appLock != true || bundleID->empty()) return false;
    return mustClose(bundleID, rules, allowed(rules, now));
}

bool mustClose(const std::optional<std::string>& bundleID, const LockRules& rules,
               const std::unordered_set<std::string>& allowedIDs) {
    if (!rules.locked) return false;
    if (!bundleID || rules.appLock != true) return false;
    if (bundleID->empty()) return false;
    // An empty identifier was let through above, so an app without one is never closed here.
    return !allowedIDs.contains(text::lower(*bundleID));
}

}  // namespace AppLock

Json InstalledApp::toJson() const { return Json{{"id", id}, {"name", name}}; }

InstalledApp InstalledApp::fromJson(const Json& o) {
    return InstalledApp{wire::string(o, "id"), wire::string(o, "name")};
}

namespace {

bool realFolder(const std::filesystem::path& path) {
    // statNoFollow inspects the entry itself, so a symbolic link to a folder does not count as a
    // folder.
    auto st = files::statNoFollow(path);
    return st && S_ISDIR(st->st_mode);
}

// An app bundle in a folder users may change: the entry and its Contents must be real folders,
// and Info.plist a regular file of bounded size; links are never followed.
std::optional<InstalledApp> readApp(const std::filesystem::path& entry) {
    if (!realFolder(entry) || !realFolder(entry / "Contents")) return std::nullopt;
    auto info = bundle::readFile(entry / "Contents" / "Info.plist");
    if (!info) return std::nullopt;
    auto id = info->string("CFBundleIdentifier");
    if (!id) return std::nullopt;
    auto name = info->string("CFBundleDisplayName");
    if (!name) name = info->string("CFBundleName");
    // The name falls back from the display name to the bundle name to the folder's stem, e.g.
    // 'Notes.app' gives 'Notes'.
    if (!name) name = entry.stem().string();
    return InstalledApp{std::move(*id), std::move(*name)};
}

// Sorts by name as the user's language orders text, ignoring letter case.
void sortByName(std::vector<InstalledApp>& apps) {
    // The C locale's collation orders by code point; use the language-neutral order instead.
    std::string_view locale = uloc_getDefault();
    // An empty locale string opens ICU's root collation.
    if (locale.find("POSIX") != std::string_view::npos) locale = "";
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCollator, void (*)(UCollator*)> collator(ucol_open(std::string(locale).c_str(), &status),
                                                             ucol_close);
    if (U_FAILURE(status) || !collator) {
        // Without a collator the sort falls back to byte order, which is case-sensitive.
        std::stable_sort(apps.begin(), apps.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        return;
    }
    // Secondary strength compares letters and accents but not case, so 'zoom' and 'Zoom' compare
    // equal and stable_sort keeps their scan order.
    ucol_setStrength(collator.get(), UCOL_SECONDARY);
    std::stable_sort(apps.begin(), apps.end(), [&](const InstalledApp& a, const InstalledApp& b) {
        UErrorCode s = U_ZERO_ERROR;
        return ucol_strcollUTF8(collator.get(), a.name.data(), static_cast<int32_t>(a.name.size()), b.name.data(),
                                static_cast<int32_t>(b.name.size()), &s) == UCOL_LESS;
    });
}

}  // namespace

std::vector<InstalledApp> InstalledApp::scan(const std::filesystem::path& home) {
    std::vector<std::filesystem::path> folders(AppLock::roots.begin(), AppLock::roots.end());
    // The scan does not descend into subfolders, so Utilities, one level below /Applications, is
    // listed as a folder of its own.
    folders.emplace_back("/Applications/Utilities");
    return scan(home, folders);
}

std::vector<InstalledApp> InstalledApp::scan(const std::filesystem::path& home,
                                             const std::vector<std::filesystem::path>& systemFolders) {
    auto folders = systemFolders;
    // The user's folder goes last, so a system copy of an identifier wins over a user's copy.
    folders.push_back(home / "Applications");
    std::vector<InstalledApp> apps;
    std::unordered_set<std::string> seen;
    for (const auto& folder : folders) {
        std::vector<std::filesystem::path> entries;
        std::error_code ec;
        std::filesystem::directory_iterator it(folder, ec), end;
        // A missing or unreadable folder sets ec and is skipped. An error partway through ends
        // that folder's listing with the entries already gathered.
        for (; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".app") entries.push_back(it->path());
        // A fixed order within a folder, so that the same copy wins every time.
        std::sort(entries.begin(), entries.end());
        for (const auto& entry : entries) {
            auto app = readApp(entry);
            // Repeats are found by exact identifier, so two identifiers that differ only in case
            // are both kept.
            if (!app || !seen.insert(app->id).second) continue;
            apps.push_back(std::move(*app));
        }
    }
    sortByName(apps);
    return apps;
}

}  // namespace qv
