#include "core/MediaCapture.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <string>

namespace qv::MediaCapture {
namespace {

// Lower case that does not depend on the user's locale.
std::string lower(std::string_view s) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

}  // namespace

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

bool grants(std::optional<std::string_view> pageHost, std::string_view originHost, Kind) {
    if (!pageHost || pageHost->empty() || originHost.empty()) return false;
    return lower(*pageHost) == lower(originHost);
}

}  // namespace qv::MediaCapture
