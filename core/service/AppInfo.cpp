/*
 * Builds the app's identity from bundle data, moves the identity and the update answer to and from
 * JSON through the wire helpers, and checks Ed25519 signatures with libsodium. parseBuild turns
 * CFBundleVersion into a build number, and any malformed, negative or too-small value becomes 0.
 * versionLine relies on that 0, through updatesItself, to flag a build that does not update
 * itself. verified decodes the signature and the key as exact-length padded base64 before
 * libsodium checks them, and it starts libsodium once on first use.
 */
#include "core/service/AppInfo.hpp"

#include <sodium.h>

#include <array>
#include <charconv>

#include "core/platform/Bundle.hpp"
#include "core/text/Text.hpp"

namespace qv {

// ---- identity ----

std::int64_t AppInfo::parseBuild(std::string_view text) {
    // Any build number below this floor is reported as 0.
    constexpr std::int64_t lowest = 200000000000;
    bool negative = false;
    // The sign is taken off first: "+" is accepted, and "-" is remembered so the value can be
    // refused later.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Empty text, or a sign with nothing after it, gives 0.
    if (text.empty()) return 0;
    for (char c : text)
        if (c < '0' || c > '9') return 0;
    // A negative number is below the floor whatever its size.
    if (negative) return 0;
    std::int64_t value = 0;
    // Digits beyond the int64 range make from_chars report result_out_of_range, which gives 0.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    // "200000000001" is kept as it is; "12345" passes every check but is below the floor, so it
    // gives 0.
    return value < lowest ? 0 : value;
}

AppInfo AppInfo::of(const bundle::Info& info) {
    AppInfo out;
    out.version = info.string("CFBundleShortVersionString").value_or("dev");
    auto build = info.string("CFBundleVersion");
    out.build = build ? parseBuild(*build) : 0;
    return out;
}

AppInfo AppInfo::of(const std::filesystem::path& bundlePath) {
    return of(bundle::read(bundlePath).value_or(bundle::Info{}));
}

std::string AppInfo::versionLine(bool bundleHasUpdateKey) const {
    std::string line = "Version " + version;
    // parseBuild only yields 0 or at least the floor, so in practice build >= 1 means a parsed
    // release build number.
    if (!updatesItself(bundleHasUpdateKey)) line += " (developer build: doesn’t update itself)";
    return line;
}

Json AppInfo::toJson() const {
    return Json{{"version", version}, {"build", build}, {"platform", platform}};
}

AppInfo AppInfo::fromJson(const Json& object) {
    return AppInfo{wire::string(object, "version"), wire::integer(object, "build"),
                   wire::string(object, "platform")};
}

AppInfo AppInfo::decode(std::string_view body) {
    return fromJson(wire::parseObject(body));
}

// ---- update answer ----

UpdateOffer UpdateOffer::fromJson(const Json& object) {
    return UpdateOffer{wire::string(object, "version"), wire::integer(object, "build")};
}

UpdateAnswer UpdateAnswer::fromJson(const Json& object) {
    UpdateAnswer out;
    out.channel = wire::string(object, "channel");
    if (const Json* offer = wire::optObject(object, "update"))
        out.update = UpdateOffer::fromJson(*offer);
    return out;
}

UpdateAnswer UpdateAnswer::decode(std::string_view body) {
    return fromJson(wire::parseObject(body));
}

// ---- signed program ----

namespace {

constexpr std::size_t base64Length(std::size_t bytes) {
    // For example, 64 bytes need (66 / 3) * 4 = 88 characters and 32 bytes need 44.
    return (bytes + 2) / 3 * 4;
}

// Standard padded base64 of exactly N bytes; anything else, trailing garbage included, fails.
template <std::size_t N>
bool decodeExact(std::string_view text, std::array<unsigned char, N>& out) {
    // The length check rejects unpadded or over-long text before anything is decoded.
    if (text.size() != base64Length(N)) return false;
    std::size_t length = 0;
    const char* end = nullptr;
    // With no characters to ignore, white space inside the text fails the decode.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    // The end check rejects text that libsodium stopped reading early.
    return length == N && end == text.data() + text.size();
}

bool sodiumReady() {
    // A failed start is cached too, so every later check returns false.
    static const bool ready = sodium_init() >= 0;  // once, thread-safe
    return ready;
}

}  // namespace

bool SignedBinary::verified(std::string_view bytes, std::string_view signature,
                            std::string_view publicKey) {
    static_assert(crypto_sign_BYTES == 64 && crypto_sign_PUBLICKEYBYTES == 32);
    if (!sodiumReady()) return false;
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
    if (!decodeExact(text::trimWhitespace(signature), sig)) return false;
    if (!decodeExact(text::trimWhitespace(publicKey), key)) return false;
    static const unsigned char none = 0;
    // An empty view may have a null data pointer, so a static byte supplies a non-null address
    // while the length passed stays 0.
    const auto* message =
        bytes.empty() ? &none : reinterpret_cast<const unsigned char*>(bytes.data());
    return crypto_sign_verify_detached(sig.data(), message, bytes.size(), key.data()) == 0;
}

}  // namespace qv
