#include "lock/AppWatch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "core/platform/Bundle.hpp"
#include "core/platform/Fd.hpp"
#include "core/platform/Files.hpp"
#include "core/rules/AppLock.hpp"
#include "core/rules/LockRules.hpp"

namespace qv {
namespace {

bool isSet(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    if (value.is_string()) {
        std::string s = value.get<std::string>();
        std::transform(s.begin(), s.end(), s.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return s == "1" || s == "yes" || s == "true";
    }
    return false;
}

// Replaces the file's content in place without following a link or opening anything but a
// regular file; the mode is set on the descriptor. Failures are dropped.
void writeInPlace(const std::filesystem::path& path, const std::string& bytes) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!fd) return;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (::ftruncate(fd.get(), 0) == 0) (void)files::writeAll(fd.get(), bytes);
    (void)::fchmod(fd.get(), 0644);  // also after a failed write
}

}  // namespace

AppWatch::AppWatch(std::filesystem::path dir, std::filesystem::path rulesFile,
                   const Places& places, System system)
    : dir_(std::move(dir)),
      places_(places),
      sys_(std::move(system)),
      rules_(std::move(rulesFile)) {}

void AppWatch::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        try {
            tick();
        } catch (...) {
            // Nothing may end the watcher (an exception here would end the whole daemon).
        }
        sys_.clock.sleep(std::chrono::seconds{1});
    }
}

void AppWatch::tick() {
    std::optional<uid_t> uid;
    if (sys_.studentAtScreen()) uid = sys_.studentUID();
    const std::optional<LockRules>* rulesSeen = nullptr;
    if (uid) rulesSeen = &this->rules();
    if (!rulesSeen || !*rulesSeen || !(*rulesSeen)->locked || (*rulesSeen)->appLock != true) {
        asked_.clear();
        return;
    }
    const LockRules& rules = **rulesSeen;

    const auto now = sys_.clock.now();
    const auto allowedIDs = AppLock::allowed(rules, now);
    // Within one pass the rules and the time are fixed, so one answer per identifier will do.
    std::unordered_map<std::string, bool> closeByID;
    for (auto& p : sys_.processes.list(*uid)) {
        auto bundle = AppLock::appBundle(p.path, sys_.appRoots);
        if (!bundle) continue;
        if (background(*bundle)) continue;
        auto id = bundleID(*bundle);
        if (!id) continue;  // no identifier: never closed
        auto [memo, fresh] = closeByID.try_emplace(*id, false);
        if (fresh) memo->second = AppLock::mustClose(id, rules, allowedIDs);
        if (!memo->second) continue;

        sys_.processes.identify(p);  // the listing may leave the start time out
        auto it = asked_.find(p.pid);
        if (it != asked_.end() && it->second.startTime == p.startTime) {
            if (now - it->second.at > std::chrono::seconds{2}) sys_.processes.signal(p, SIGKILL);
            continue;
        }
        // A pid that now names another process is asked afresh.
        asked_[p.pid] = {now, p.startTime};
        sys_.processes.signal(p, SIGTERM);
        if (p.path.starts_with(*bundle + "/Contents/MacOS/")) {
            places_.log("lock: closed an app while he's locked", Level::info,
                        {{"step", "apps"}, {"app", *id}});
            record(*bundle, now);
        }
    }
    std::erase_if(asked_, [&](const auto& entry) {
        return now - entry.second.at >= std::chrono::seconds{10};
    });
}

const std::optional<LockRules>& AppWatch::rules() {
    return rules_.get([](const std::filesystem::path& file) {
        auto rules = LockRules::load(file);
        if (rules) {
            rules->allow = {};
            rules->block = {};
            rules->assistantAllow = {};
        }
        return rules;
    });
}

std::optional<std::string> AppWatch::bundleID(const std::string& bundle) {
    if (auto it = bundleIDs_.find(bundle); it != bundleIDs_.end()) return it->second;
    auto info = bundle::read(bundle);
    if (!info) return std::nullopt;
    auto id = info->string("CFBundleIdentifier");
    if (id) bundleIDs_.emplace(bundle, *id);
    return id;
}

bool AppWatch::background(const std::string& bundle) {
    if (auto it = backgrounds_.find(bundle); it != backgrounds_.end()) return it->second;
    auto info = bundle::read(bundle).value_or(bundle::Info{});
    bool answer = false;
    for (const char* key : {"LSUIElement", "LSBackgroundOnly"}) {
        auto v = info.values.find(key);
        if (v != info.values.end() && isSet(*v)) answer = true;
    }
    backgrounds_.emplace(bundle, answer);
    return answer;
}

void AppWatch::record(const std::string& bundle, Clock::WallTime now) {
    std::optional<std::string> name;
    if (auto info = bundle::read(bundle)) name = info->string("CFBundleName");
    if (!name) {
        name = std::filesystem::path(bundle).filename().string();
        if (name->ends_with(".app")) name->resize(name->size() - 4);
    }
    Json closed = {{"app", *name}, {"at", wire::formatTime(now)}};
    writeInPlace(closedFile(), closed.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace qv
