/*
 * Converts the pairing record between a Device and the JSON of device.json. load reads the file,
 * at most 1 MiB, and hands the bytes to decode, which turns every failure into nothing. save makes
 * the root folder and writes the bytes of encoded in one atomic step with mode 0600.
 */
#include "core/service/Device.hpp"

#include "core/platform/Files.hpp"
#include "core/text/Wire.hpp"

namespace qv {

std::optional<Device> Device::decode(std::string_view bytes) {
    try {
        Json j = wire::parseObject(bytes);
        return Device{wire::string(j, "server"),         wire::string(j, "token"),
                      wire::string(j, "child"),          wire::string(j, "name"),
                      wire::optString(j, "nextdns_profile"), wire::string(j, "web"),
                      wire::optString(j, "filter")};
    } catch (...) {
        // Whatever parseObject or a field reader throws ends here as nothing, so callers get one
        // answer for every kind of bad file.
        return std::nullopt;
    }
}

std::optional<Device> Device::load(const Places& places) {
    // 1 << 20 caps the read at 1,048,576 bytes; a file readRegular will not return counts the same
    // as an absent one.
    auto bytes = files::readRegular(places.deviceFile(), 1 << 20);
    if (!bytes) return std::nullopt;
    return decode(*bytes);
}

std::string Device::encoded() const {
    Json j = Json::object();  // std::map underneath: keys come out sorted
    j["server"] = server;
    j["token"] = token;
    j["child"] = child;
    j["name"] = name;
    if (nextdnsProfile) j["nextdns_profile"] = *nextdnsProfile;
    j["web"] = web;
    if (filter) j["filter"] = *filter;
    return j.dump(2) + "\n";
}

void Device::save(const Places& places) const {
    // Made first so that the atomic write has a folder to place its file in.
    files::createDirectories(places.root);
    files::writeAtomic(places.deviceFile(), encoded(), 0600);
}

}  // namespace qv
