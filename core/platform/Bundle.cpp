#include "core/platform/Bundle.hpp"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

#include "core/Text.hpp"
#include "core/platform/Files.hpp"

namespace qv::bundle {
namespace {

// Deeper nesting than any real Info.plist; keeps the conversion's recursion bounded.
constexpr int maxDepth = 32;

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

struct InvalidText {};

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
                out[std::string(key)] = convert(value, depth + 1);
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
