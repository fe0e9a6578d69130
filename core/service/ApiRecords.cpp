/*
 * Turns the service's reply bodies into records. Each decode parses the body as one JSON object
 * and passes it to the matching fromJson, which reads every field through the wire helpers; those
 * helpers throw DecodeError on a misfit. Nested objects and array elements are read inside
 * `nested`, which throws again with a prefix naming where the failure sits. Because a throw leaves
 * fromJson before it returns, a caller never gets a half-filled record.
 */
#include "core/service/ApiRecords.hpp"

namespace qv {
namespace {

// A failure inside a nested record names where it sits.
template <class F>
auto nested(std::string_view where, F&& read) {
    // The lambda's return type becomes nested's return type. Only DecodeError is caught and
    // wrapped; any other exception passes through unchanged.
    try {
        return read();
    } catch (const DecodeError& e) {
        // For example, a failure inside "device" comes out as "\"device\": " followed by the inner
        // message.
        throw DecodeError(std::string(where) + ": " + e.what());
    }
}

std::optional<NamedChild> optChild(const Json& o) {
    // When optObject finds nothing under "child", the record's child stays empty and nothing is
    // thrown.
    const Json* child = wire::optObject(o, "child");
    if (!child) return std::nullopt;
    return nested("\"child\"", [&] { return NamedChild::fromJson(*child); });
}

}  // namespace

NamedChild NamedChild::fromJson(const Json& o) { return {wire::string(o, "name")}; }

PairStart PairStart::decode(std::string_view body) { return fromJson(wire::parseObject(body)); }
PairStart PairStart::fromJson(const Json& o) {
    return {wire::string(o, "code"), wire::string(o, "poll"), wire::string(o, "link")};
}

PairPoll PairPoll::decode(std::string_view body) { return fromJson(wire::parseObject(body)); }
PairPoll PairPoll::fromJson(const Json& o) {
    PairPoll p;
    p.status = wire::string(o, "status");
    p.token = wire::optString(o, "token");
    // The token and the child are read whatever the status says; nothing here ties them to
    // "linked".
    p.child = optChild(o);
    return p;
}

DeviceConfig DeviceConfig::decode(std::string_view body) { return fromJson(wire::parseObject(body)); }
DeviceConfig DeviceConfig::fromJson(const Json& o) {
    DeviceConfig c;
    c.child = optChild(o);
    c.nextdnsProfile = wire::optString(o, "nextdns_profile");
    c.filter = wire::optString(o, "filter");
    return c;
}

Ok Ok::decode(std::string_view body) { return fromJson(wire::parseObject(body)); }
Ok Ok::fromJson(const Json& o) { return {wire::boolean(o, "ok")}; }

StudentLink StudentLink::decode(std::string_view body) { return fromJson(wire::parseObject(body)); }
StudentLink StudentLink::fromJson(const Json& o) {
    return {wire::string(o, "url"), wire::integer(o, "expires_in")};
}

Printed Printed::decode(std::string_view body) { return fromJson(wire::parseObject(body)); }
Printed Printed::fromJson(const Json& o) {
    // A missing "reading" becomes false through value_or instead of failing the decode.
    return {wire::integer(o, "id"), wire::string(o, "title"),
            wire::optBoolean(o, "reading").value_or(false)};
}

PrintStatus PrintStatus::decode(std::string_view body) { return fromJson(wire::parseObject(body)); }
PrintStatus PrintStatus::fromJson(const Json& o) {
    return {wire::boolean(o, "reading"), wire::string(o, "title")};
}

KnownPlug KnownPlug::fromJson(const Json& o) {
    return {wire::integer(o, "id"), wire::string(o, "name"), wire::string(o, "what"),
            wire::optString(o, "shelly_id")};
}

KnownPlugs KnownPlugs::decode(std::string_view body) { return fromJson(wire::parseObject(body)); }
KnownPlugs KnownPlugs::fromJson(const Json& o) {
    KnownPlugs list;
    const Json& plugs = wire::array(o, "plugs");
    list.plugs.reserve(plugs.size());
    for (std::size_t i = 0; i < plugs.size(); ++i) {
        // For i = 2 the prefix is "\"plugs\"[2]", so a bad third plug is named by its index.
        const std::string where = "\"plugs\"[" + std::to_string(i) + "]";
        list.plugs.push_back(nested(where, [&] {
            // An element that is not an object fails here, inside the prefix.
            return KnownPlug::fromJson(wire::asObject(plugs[i], "plug"));
        }));
    }
    return list;
}

PlugAdded::Made PlugAdded::Made::fromJson(const Json& o) {
    return {wire::integer(o, "id"), wire::string(o, "name")};
}

PlugAdded PlugAdded::decode(std::string_view body) { return fromJson(wire::parseObject(body)); }
PlugAdded PlugAdded::fromJson(const Json& o) {
    // The "device" lookup sits outside `nested`, so a missing or non-object "device" fails without
    // the prefix. Only failures inside it get "\"device\": ".
    const Json& device = wire::object(o, "device");
    Made made = nested("\"device\"", [&] { return Made::fromJson(device); });
    return {std::move(made), wire::string(o, "script"), wire::boolean(o, "replaced")};
}

}  // namespace qv
