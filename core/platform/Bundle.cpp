#include "core/platform/Bundle.hpp"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

#include "core/platform/Files.hpp"
#include "core/text/Text.hpp"

namespace qv::bundle {
namespace {

// Deeper nesting than any real Info.plist; keeps the conversion's recursion bounded.
constexpr int maxDepth = 32;

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

struct InvalidText {};

std::uint64_t bigEndian(const unsigned char* p, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
    return v;
}

// The library aborts the whole process (an assertion, not an error) when a dictionary key
// holds a NUL, which a binary list can encode in its ASCII and UTF-16 strings. So every string
// object is looked at before the library reads the list: none may hold a NUL or a broken UTF-16
// sequence, and a list whose tables do not fit its bytes is refused as well.
bool binaryStringsSafe(std::string_view bytes) {
    constexpr std::size_t header = 8, trailer = 32;
    if (bytes.size() < header + trailer) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t end = bytes.size() - trailer;  // objects and the offset table lie before
    const std::size_t offsetSize = p[end + 6];
    const std::uint64_t count = bigEndian(p + end + 8, 8);
    const std::uint64_t table = bigEndian(p + end + 24, 8);
    if (offsetSize < 1 || offsetSize > 8 || table < header || table > end ||
        count > (end - table) / offsetSize)
        return false;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t at = bigEndian(p + table + i * offsetSize, offsetSize);
        if (at < header || at >= end) return false;
        const unsigned kind = p[at] >> 4;
        if (kind != 0x5 && kind != 0x6) continue;  // ASCII and UTF-16 strings
        std::uint64_t length = p[at] & 0x0f;
        std::uint64_t start = at + 1;
        if (length == 0x0f) {  // the length follows as an integer object
            if (start >= end || (p[start] >> 4) != 0x1) return false;
            const std::size_t width = std::size_t{1} << (p[start] & 0x0f);
            if (width > 8 || end - start - 1 < width) return false;
            length = bigEndian(p + start + 1, width);
            start += 1 + width;
        }
        const std::uint64_t unit = kind == 0x5 ? 1 : 2;
        if (length > (end - start) / unit) return false;
        bool highSurrogate = false;
        for (std::uint64_t j = 0; j < length; ++j) {
            const unsigned char* c = p + start + j * unit;
            const unsigned v = unit == 1 ? c[0] : (c[0] << 8 | c[1]);
            if (v == 0) return false;
            if (unit == 1) continue;
            // UTF-16 must be well formed too: the library drops a lone surrogate silently.
            const bool high = v >= 0xD800 && v <= 0xDBFF, low = v >= 0xDC00 && v <= 0xDFFF;
            if (low != highSurrogate) return false;
            highSurrogate = high;
        }
        if (highSurrogate) return false;
    }
    return true;
}

// Whether the library can be given the bytes without risk of an abort. An XML list is UTF-8
// text, which never holds a NUL.
bool safeToParse(std::string_view bytes) {
    if (bytes.starts_with("bplist00")) return binaryStringsSafe(bytes);
    return text::validUtf8(bytes) && bytes.find('\0') == std::string_view::npos;
}

std::string stringOf(plist_t node) {
    uint64_t length = 0;
    const char* p = plist_get_string_ptr(node, &length);
    std::string s = p ? std::string(p, length) : std::string();
    // The system refuses a property list with broken UTF-8; so do we (it would also break
    // every JSON body the text goes into later).
    if (!text::validUtf8(s)) throw InvalidText{};
    return s;
}

Json convert(plist_t node, int depth) {
    if (depth > maxDepth) throw InvalidText{};
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t v = 0;
            plist_get_bool_val(node, &v);
            return Json(v != 0);
        }
        case PLIST_UINT: {
            // This libplist keeps negative integers as their two's complement.
            uint64_t v = 0;
            plist_get_uint_val(node, &v);
            return Json(static_cast<std::int64_t>(v));
        }
        case PLIST_REAL: {
            double v = 0;
            plist_get_real_val(node, &v);
            return Json(v);
        }
        case PLIST_STRING:
            return Json(stringOf(node));
        case PLIST_ARRAY: {
            Json out = Json::array();
            uint32_t n = plist_array_get_size(node);
            for (uint32_t i = 0; i < n; ++i)
                out.push_back(convert(plist_array_get_item(node, i), depth + 1));
            return out;
        }
        case PLIST_DICT: {
            Json out = Json::object();
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            if (!it) return out;
            std::unique_ptr<void, decltype(&std::free)> iter(it, &std::free);
            for (;;) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, it, &key, &value);
                std::unique_ptr<char, decltype(&std::free)> keyOwner(key, &std::free);
                if (!key || !value) break;
                std::string name(key);
                if (!text::validUtf8(name)) throw InvalidText{};
                out[name] = convert(value, depth + 1);
            }
            return out;
        }
        default:
            return Json();  // date, data, uid: present, but no text
    }
}

}  // namespace

std::optional<std::string> Info::string(std::string_view key) const {
    auto it = values.find(key);
    if (it == values.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<Info> parse(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    if (!safeToParse(bytes)) return std::nullopt;
    plist_t raw = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
    PlistPtr root(raw);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
    try {
        return Info{convert(root.get(), 0)};
    } catch (const InvalidText&) {
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Info> readFile(const std::filesystem::path& plist) {
    auto bytes = files::readRegular(plist, maxInfoBytes);
    if (!bytes) return std::nullopt;
    return parse(*bytes);
}

std::optional<Info> read(const std::filesystem::path& bundlePath) {
    return readFile(bundlePath / "Contents" / "Info.plist");
}

}  // namespace qv::bundle
