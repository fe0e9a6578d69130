/*
 * Maps capture kinds to and from their wire words, and grants camera or microphone use only to a
 * page whose host matches the requesting origin's host.
 */
#include "core/rules/MediaCapture.hpp"

#include "core/text/Text.hpp"

namespace qv::MediaCapture {

std::optional<Kind> kindFrom(std::string_view t) {
    if (t == "camera") return Kind::camera;
    if (t == "microphone") return Kind::microphone;
    if (t == "both") return Kind::both;
    return std::nullopt;
}

std::string_view text(Kind kind) {
    switch (kind) {
        case Kind::camera: return "camera";
        case Kind::microphone: return "microphone";
        case Kind::both: return "both";
    }
    return "";
}

// An absent or empty page host, or an empty origin host, denies before any comparison is made.
bool grants(std::optional<std::string_view> pageHost, std::string_view originHost, Kind) {
    if (!pageHost || pageHost->empty() || originHost.empty()) return false;
    return text::lower(*pageHost) == text::lower(originHost);
}

}  // namespace qv::MediaCapture
