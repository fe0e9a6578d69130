#pragma once

// Whether a web page may use the camera or the microphone.

#include <optional>
#include <string_view>

namespace qv::MediaCapture {

enum class Kind { camera, microphone, both };

// "camera", "microphone" or "both"; nothing for any other text.
std::optional<Kind> kindFrom(std::string_view text);
std::string_view text(Kind kind);

// Only a page asking for itself: its host and the requesting origin's host are the same,
// ignoring letter case. The kind does not change the answer.
bool grants(std::optional<std::string_view> pageHost, std::string_view originHost, Kind kind);

}  // namespace qv::MediaCapture
