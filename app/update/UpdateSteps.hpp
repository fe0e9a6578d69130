#pragma once

// The blocking steps of an update, run on a worker: fetch, verify, unpack, swap.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/update/UpdateFramework.hpp"
#include "core/service/Api.hpp"

namespace qv::app::update {

// A failed step, with the framework's error code.
class UpdateFailure : public std::runtime_error {
public:
    UpdateFailure(std::int64_t code, const std::string& text)
        : std::runtime_error(text), code_(code) {}
    std::int64_t code() const { return code_; }

private:
    std::int64_t code_;
};

// GETs `url` (HTTPS, or plain HTTP to this machine only; no redirects) and gives the body of a
// 200 answer of at most `maxBytes`. Throws UpdateFailure with `code`.
std::string fetch(const std::string& url, const Api::Options& options, std::int64_t code,
                  std::size_t maxBytes);

// The most a feed may hold, and the most any update archive may, whatever its feed promises.
inline constexpr std::size_t kMaxFeed = 1u << 20;
inline constexpr std::size_t kMaxArchive = std::size_t{1} << 30;

// The archive's length and Ed25519 signature against the base64 public key; throws
// UpdateFailure(signatureError). Nothing is unpacked before this passes.
void verify(std::string_view archive, const UpdateItem& item, std::string_view publicKey);

// The most one archive may unpack to, counted as it unpacks: a real bundle fits with room to
// spare, and a small archive that claims gigabytes stops at the entry that would go over.
struct UnpackBudget {
    std::uint64_t bytes = std::uint64_t{1} << 30;
    std::uint64_t entries = 100'000;
    std::uint64_t ratio = 100;  // unpacked bytes per archive byte
};

// Unpacks the archive into the existing folder `into`. Refuses (UpdateFailure archiveError) an
// absolute path, a ".." component, a link whose target leaves the folder, anything but files,
// folders and links, and more than the budget allows; set-id bits are dropped. On refusal the
// caller removes what was unpacked.
void unpack(std::string_view archive, const std::filesystem::path& into,
            const UnpackBudget& budget = {});

// Follows every symbolic link under `root` through the tree, link by link, and refuses
// (UpdateFailure archiveError) one that ends outside `root` or loops.
void checkLinks(const std::filesystem::path& root);

// The build in the unpacked bundle `fresh` must be the one the feed offered and newer than the
// running one; throws UpdateFailure(archiveError) otherwise.
void checkBuild(const std::filesystem::path& fresh, const UpdateItem& item,
                std::int64_t currentBuild);

// Puts a new bundle in the place of the installed one in one exchange of the two names, so the
// installed path never stands empty. Where the file system cannot exchange, two renames: the
// old bundle stays beside it (previous()) until the new one is in place, and goes back when
// that fails.
struct BundleSwap {
    // Renames without replacing anything; throws on failure. Tests fail it on purpose.
    using Rename = std::function<void(const std::filesystem::path&, const std::filesystem::path&)>;
    // Exchanges the two names in one step: false when the file system cannot, throws on
    // other failures.
    using Exchange =
        std::function<bool(const std::filesystem::path&, const std::filesystem::path&)>;

    std::filesystem::path installed;
    Rename rename;      // empty: a no-replace rename
    Exchange exchange;  // empty: the system's exchange

    std::filesystem::path staging() const;   // where an update is unpacked, beside the bundle
    std::filesystem::path previous() const;  // where the old bundle waits during the swap

    // After a swap that was cut short: puts the old bundle back when the installed one is
    // missing, and removes what is left over. Throws std::exception when it cannot.
    void recover() const;
    // Moves `fresh` to the installed path and removes the old bundle; on failure the installed
    // bundle is the old one again and UpdateFailure(installError) is thrown.
    void swap(const std::filesystem::path& fresh) const;
};

}  // namespace qv::app::update
