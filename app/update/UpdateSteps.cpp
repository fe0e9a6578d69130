#include "app/update/UpdateSteps.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "app/update/Appcast.hpp"
#include "core/platform/Bundle.hpp"
#include "core/platform/Files.hpp"
#include "core/service/AppInfo.hpp"

namespace fs = std::filesystem;

namespace qv::app::update {
namespace {

struct ReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};

[[noreturn]] void refuse(const std::string& text) {
    throw UpdateFailure(archiveError, "The update archive " + text);
}

// An entry's path as a relative path inside the target folder.
fs::path inside(const char* raw, const char* what) {
    if (!raw || !*raw) refuse(std::string("has ") + what + " without a name.");
    const fs::path path(raw);
    if (path.is_absolute() || raw[0] == '/')
        refuse(std::string("has ") + what + " with an absolute path.");
    for (const auto& part : path)
        if (part == "..") refuse(std::string("has ") + what + " that leaves its folder.");
    return path.lexically_normal();
}

// A link's target, read from the link's folder, must stay inside the target folder as written;
// checkLinks() follows it through the links of the finished tree.
void checkLinkTarget(const fs::path& link, const char* target) {
    if (!target || !*target) refuse("has a link without a target.");
    const fs::path to(target);
    if (to.is_absolute() || target[0] == '/') refuse("has a link to an absolute path.");
    const fs::path resolved = (link.parent_path() / to).lexically_normal();
    if (resolved.empty() || *resolved.begin() == "..")
        refuse("has a link that points outside its folder.");
}

// Where the link at `link` (relative to `root`, in real folders) ends, followed one name at a
// time as the system would: false when it leaves `root`. A name that is missing, or not a
// folder, is taken as written from there on.
bool staysInside(const fs::path& root, const fs::path& link) {
    constexpr int maxHops = 40;  // as the system's own limit: a chain this long is a loop
    std::vector<fs::path> at;    // the real folders from `root` to where the walk stands
    for (const auto& part : link.parent_path()) at.push_back(part);
    std::deque<fs::path> rest;
    std::error_code ec;
    const auto follow = [&](const fs::path& from) {
        const fs::path target = fs::read_symlink(from, ec);
        if (ec) refuse("has a link that could not be read.");
        if (target.is_absolute()) refuse("has a link to an absolute path.");
        rest.insert(rest.begin(), target.begin(), target.end());
    };
    follow(root / link);
    int hops = 1;
    while (!rest.empty()) {
        const fs::path part = rest.front();
        rest.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (at.empty()) return false;
            at.pop_back();
            continue;
        }
        fs::path here = root;
        for (const auto& p : at) here /= p;
        here /= part;
        if (fs::is_symlink(fs::symlink_status(here, ec))) {
            if (++hops > maxHops) refuse("has links that go round in a loop.");
            follow(here);
        } else {
            at.push_back(part);
        }
    }
    return true;
}

}  // namespace

void checkLinks(const fs::path& root) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink(ec)) continue;
        if (!staysInside(root, it->path().lexically_relative(root)))
            refuse("has a link that points outside its folder.");
    }
    if (ec) refuse("could not be checked: " + ec.message());
}

void checkBuild(const fs::path& fresh, const UpdateItem& item, std::int64_t currentBuild) {
    const std::int64_t offered = appcast::build(item);
    const std::int64_t build = AppInfo::of(fresh).build;
    if (build != offered)
        throw UpdateFailure(archiveError, "The update holds build " + std::to_string(build) +
                                              ", not the build " + std::to_string(offered) +
                                              " that the feed offered.");
    if (build <= currentBuild)
        throw UpdateFailure(archiveError, "The update holds build " + std::to_string(build) +
                                              ", which is not newer than the running build " +
                                              std::to_string(currentBuild) + ".");
}

std::string fetch(const std::string& url, const Api::Options& options, std::int64_t code,
                  std::size_t maxBytes) {
    try {
        // The whole address is the request path: the client keeps its checks (HTTPS or
        // loopback HTTP, no redirects, no proxies from the environment).
        ApiAnswer answer = Api("", options).perform({"GET", url, {}, {}, {}, false, maxBytes});
        if (answer.code != 200)
            throw UpdateFailure(code, "The update server answered " + std::to_string(answer.code) +
                                          " for " + url);
        return std::move(answer.body);
    } catch (const UpdateFailure&) {
        throw;
    } catch (const std::exception& e) {
        throw UpdateFailure(code, e.what());
    }
}

void verify(std::string_view archive, const UpdateItem& item, std::string_view publicKey) {
    if (item.length < 0 || static_cast<std::uint64_t>(item.length) != archive.size())
        throw UpdateFailure(signatureError, "The update has " + std::to_string(archive.size()) +
                                                " bytes, the feed promised " +
                                                std::to_string(item.length) + ".");
    if (!SignedBinary::verified(archive, item.edSignature, publicKey))
        throw UpdateFailure(signatureError, "The update's signature doesn't check out.");
}

void unpack(std::string_view bytes, const fs::path& into, const UnpackBudget& budget) {
    std::unique_ptr<archive, ReadFree> in(archive_read_new());
    std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
    if (!in || !out) refuse("could not be opened.");
    archive_read_support_filter_all(in.get());
    archive_read_support_format_all(in.get());
    // Without ARCHIVE_EXTRACT_PERM the umask applies and set-id bits are dropped. Entries are
    // written at absolute paths under `into` (no chdir in a threaded process), so absolute
    // names are refused here before the library sees them.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        refuse(std::string("could not be read: ") + archive_error_string(in.get()));

    // Sizes the headers claim are checked before anything is written, the bytes that come
    // after as they come (a format may not say a size up front).
    const std::uint64_t maxBytes = std::min<std::uint64_t>(
        budget.bytes, budget.ratio * std::max<std::size_t>(bytes.size(), 1));
    std::uint64_t total = 0;
    std::uint64_t entries = 0;
    const auto spend = [&](std::uint64_t more) {
        if (more > maxBytes - total)
            refuse("unpacks to more than " + std::to_string(maxBytes) + " bytes.");
        total += more;
    };

    archive_entry* entry = nullptr;
    int r;
    while ((r = archive_read_next_header(in.get(), &entry)) == ARCHIVE_OK) {
        if (++entries > budget.entries)
            refuse("has more than " + std::to_string(budget.entries) + " entries.");
        const fs::path rel = inside(archive_entry_pathname(entry), "an entry");
        const auto type = archive_entry_filetype(entry);
        if (const char* hard = archive_entry_hardlink(entry)) {
            const fs::path target = inside(hard, "a hard link");
            // Its folders as unpacked so far, not links that lead elsewhere.
            fs::path folder = into;
            for (const auto& part : target.parent_path()) {
                folder /= part;
                std::error_code ec;
                if (fs::is_symlink(fs::symlink_status(folder, ec)))
                    refuse("has a hard link that goes through a link.");
            }
            archive_entry_set_hardlink(entry, (into / target).c_str());
        } else if (type == AE_IFLNK) {
            checkLinkTarget(rel, archive_entry_symlink(entry));
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            refuse("has an entry that is not a file, a folder or a link.");
        }
        if (rel == ".") continue;  // the archive's own top folder
        std::uint64_t claimed = 0;
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
            claimed = static_cast<std::uint64_t>(archive_entry_size(entry));
        spend(claimed);
        archive_entry_set_pathname(entry, (into / rel).c_str());
        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
            refuse(std::string("could not be unpacked: ") + archive_error_string(out.get()));
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        std::uint64_t end = claimed;  // the furthest byte of this entry paid for so far
        int d;
        while ((d = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
            const std::uint64_t reach =
                static_cast<std::uint64_t>(std::max<la_int64_t>(offset, 0)) + size;
            if (reach > end) {
                spend(reach - end);
                end = reach;
            }
            if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
                refuse(std::string("could not be unpacked: ") + archive_error_string(out.get()));
        }
        if (d != ARCHIVE_EOF)
            refuse(std::string("could not be read: ") + archive_error_string(in.get()));
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
            refuse(std::string("could not be unpacked: ") + archive_error_string(out.get()));
    }
    if (r != ARCHIVE_EOF) refuse(std::string("could not be read: ") + archive_error_string(in.get()));
    if (archive_write_close(out.get()) != ARCHIVE_OK)
        refuse(std::string("could not be unpacked: ") + archive_error_string(out.get()));
    checkLinks(into);
}

// Appended, not "." + string: GCC 12 at -O3 misreads that as an oversized copy.
static fs::path hiddenBeside(const fs::path& installed, const char* suffix) {
    return installed.parent_path() / std::string(".").append(installed.filename().string()).append(suffix);
}

fs::path BundleSwap::staging() const { return hiddenBeside(installed, ".update"); }

fs::path BundleSwap::previous() const { return hiddenBeside(installed, ".old"); }

namespace {

// Recovery at start and an update's swap never run at once.
std::mutex swapping;

bool present(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

void move(const BundleSwap& swap, const fs::path& from, const fs::path& to) {
    if (swap.rename) {
        swap.rename(from, to);
    } else if (!files::renameNoReplace(from, to)) {
        throw std::system_error(std::make_error_code(std::errc::file_exists), to.string());
    }
}

// Both names stay taken throughout. False where the file system has no such exchange.
bool exchangeNames(const fs::path& a, const fs::path& b) {
#if defined(__APPLE__)
    if (::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0) return true;
#else
    if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(),
                  2u /*RENAME_EXCHANGE*/) == 0)
        return true;
#endif
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP || errno == EOPNOTSUPP) return false;
    throw std::system_error(errno, std::generic_category(),
                            "cannot exchange " + a.string() + " and " + b.string());
}

// The old bundle aside goes back when the installed one is missing; otherwise it is a leftover.
void putBack(const BundleSwap& swap) {
    if (!present(swap.previous())) return;
    if (!present(swap.installed))
        move(swap, swap.previous(), swap.installed);
    else
        fs::remove_all(swap.previous());
}

// Today's two renames, for file systems that cannot exchange.
void swapByRenames(const BundleSwap& swap, const fs::path& fresh) {
    try {
        move(swap, swap.installed, swap.previous());
    } catch (const std::exception& e) {
        throw UpdateFailure(installError,
                            std::string("The app could not be moved aside: ") + e.what());
    }
    try {
        move(swap, fresh, swap.installed);
    } catch (const std::exception& e) {
        std::string text = std::string("The new app could not be put in place: ") + e.what();
        try {
            move(swap, swap.previous(), swap.installed);
        } catch (const std::exception& back) {
            // The old bundle stays beside the installed path; recover() puts it back.
            text += std::string("; the old app waits at ") + swap.previous().string() + ": " +
                    back.what();
        }
        throw UpdateFailure(installError, text);
    }
}

}  // namespace

void BundleSwap::recover() const {
    const std::lock_guard lock(swapping);
    putBack(*this);
    if (present(staging())) fs::remove_all(staging());
}

void BundleSwap::swap(const fs::path& fresh) const {
    const std::lock_guard lock(swapping);
    bool exchanged = false;
    try {
        putBack(*this);
        exchanged = exchange ? exchange(fresh, installed) : exchangeNames(fresh, installed);
    } catch (const std::exception& e) {
        throw UpdateFailure(installError,
                            std::string("The new app could not be put in place: ") + e.what());
    }
    // After an exchange the old bundle sits where `fresh` was, inside the staging folder.
    if (!exchanged) swapByRenames(*this, fresh);
    std::error_code ec;
    fs::remove_all(previous(), ec);
    fs::remove_all(staging(), ec);
}

}  // namespace qv::app::update
