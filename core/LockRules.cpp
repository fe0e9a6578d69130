#include "core/LockRules.hpp"

#include "core/platform/Files.hpp"

namespace qv {
namespace {

// A rules file holds whole name lists; anything past this is not ours.
constexpr std::size_t kMaxRulesFile = 256u << 20;

std::vector<std::string> stringList(const Json& array, std::string_view what) {
    std::vector<std::string> out;
    out.reserve(array.size());
    for (const auto& item : array) out.push_back(wire::asString(item, what));
    return out;
}

template <class Record>
std::vector<Record> recordList(const Json& array, std::string_view what) {
    std::vector<Record> out;
    out.reserve(array.size());
    for (const auto& item : array) out.push_back(Record::fromJson(wire::asObject(item, what)));
    return out;
}

template <class Record>
Json recordArray(const std::vector<Record>& records) {
    Json out = Json::array();
    for (const auto& r : records) out.push_back(r.toJson());
    return out;
}

}  // namespace

std::optional<TimePoint> AssistantAllow::untilDate() const { return wire::parseTime(until); }

Json AssistantAllow::toJson() const { return Json{{"domain", domain}, {"until", until}}; }

AssistantAllow AssistantAllow::fromJson(const Json& o) {
    return AssistantAllow{wire::string(o, "domain"), wire::string(o, "until")};
}

std::optional<TimePoint> AssistantApp::untilDate() const { return wire::parseTime(until); }

Json AssistantApp::toJson() const { return Json{{"app", app}, {"until", until}}; }

AssistantApp AssistantApp::fromJson(const Json& o) {
    return AssistantApp{wire::string(o, "app"), wire::string(o, "until")};
}

Json LockRules::toJson() const {
    Json j = Json::object();  // a std::map underneath: keys come out sorted at every level
    j["locked"] = locked;
    if (until) j["until"] = *until;
    j["why"] = why;
    j["allow"] = allow;
    j["block"] = block;
    j["assistant_allow"] = recordArray(assistantAllow);
    j["check_again_seconds"] = checkAgainSeconds;
    j["version"] = version;
    if (appLock) j["app_lock"] = *appLock;
    if (apps) j["apps"] = *apps;
    if (assistantApps) j["assistant_apps"] = recordArray(*assistantApps);
    return j;
}

LockRules LockRules::fromJson(const Json& o) {
    LockRules r;
    r.locked = wire::boolean(o, "locked");
    r.until = wire::optString(o, "until");
    r.why = wire::string(o, "why");
    r.allow = stringList(wire::array(o, "allow"), "\"allow\" entry");
    r.block = stringList(wire::array(o, "block"), "\"block\" entry");
    r.assistantAllow =
        recordList<AssistantAllow>(wire::array(o, "assistant_allow"), "\"assistant_allow\" entry");
    r.checkAgainSeconds = wire::integer(o, "check_again_seconds");
    r.version = wire::string(o, "version");
    r.appLock = wire::optBoolean(o, "app_lock");
    if (const Json* a = wire::optArray(o, "apps")) r.apps = stringList(*a, "\"apps\" entry");
    if (const Json* a = wire::optArray(o, "assistant_apps"))
        r.assistantApps = recordList<AssistantApp>(*a, "\"assistant_apps\" entry");
    return r;
}

std::string LockRules::encoded() const { return toJson().dump(); }

LockRules LockRules::decode(std::string_view body) { return fromJson(wire::parseObject(body)); }

std::string LockRules::fileText() const { return toJson().dump(2) + "\n"; }

std::optional<LockRules> LockRules::load(const std::filesystem::path& file) {
    try {
        auto bytes = files::readRegular(file, kMaxRulesFile);
        if (!bytes) return std::nullopt;
        return decode(*bytes);
    } catch (...) {
        return std::nullopt;
    }
}

void LockRules::save(const std::filesystem::path& file) const {
    if (file.has_parent_path()) files::createDirectories(file.parent_path());
    files::writeAtomic(file, fileText(), 0644);
}

LockReport::LockReport(std::string dns_, std::string detail_, std::optional<bool> locked_,
                       std::string version_)
    : dns(std::move(dns_)), detail(std::move(detail_)), locked(locked_), version(std::move(version_)) {}

Json LockReport::toJson() const {
    Json j = Json::object();
    j["dns"] = dns;
    j["detail"] = detail;
    if (locked) j["locked"] = *locked;
    j["version"] = version;
    j["apps"] = apps;
    return j;
}

LockReport LockReport::fromJson(const Json& o) {
    LockReport r(wire::string(o, "dns"), wire::string(o, "detail"), wire::optBoolean(o, "locked"),
                 wire::string(o, "version"));
    r.apps = wire::string(o, "apps");
    return r;
}

std::string LockReport::encoded() const { return toJson().dump(); }

LockReport LockReport::decode(std::string_view body) { return fromJson(wire::parseObject(body)); }

}  // namespace qv
