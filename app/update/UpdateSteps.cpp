#include "app/update/UpdateSteps.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <system_error>

#include "core/AppInfo.hpp"
#include "core/platform/Bundle.hpp"
#include "core/platform/Files.hpp"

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
    if (path.is_absolute() || raw[0] == '/') refuse(std::string("has an absolute ") + what + ".");
    for (const auto& part : path)
        if (part == "..") refuse(std::string("has ") + what + " that leaves its folder.");
    return path.lexically_normal();
}

// A link's target, resolved from the link's folder, must stay inside the target folder.
void checkLinkTarget(const fs::path& link, const char* target) {
    if (!target || !*target) refuse("has a link without a target.");
    const fs::path to(target);
    if (to.is_absolute() || target[0] == '/') refuse("has a link to an absolute path.");
    const fs::path resolved = (link.parent_path() / to).lexically_normal();
    if (resolved.empty() || *resolved.begin() == "..")
        refuse("has a link that points outside its folder.");
}

}  // namespace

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

void unpack(std::string_view bytes, const fs::path& into) {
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

    archive_entry* entry = nullptr;
    int r;
    while ((r = archive_read_next_header(in.get(), &entry)) == ARCHIVE_OK) {
        const fs::path rel = inside(archive_entry_pathname(entry), "an entry");
        const auto type = archive_entry_filetype(entry);
        if (const char* hard = archive_entry_hardlink(entry)) {
            const fs::path target = inside(hard, "a link");
            archive_entry_set_hardlink(entry, (into / target).c_str());
        } else if (type == AE_IFLNK) {
            checkLinkTarget(rel, archive_entry_symlink(entry));
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            refuse("has an entry that is not a file, a folder or a link.");
        }
        if (rel == ".") continue;  // the archive's own top folder
        archive_entry_set_pathname(entry, (into / rel).c_str());
        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
            refuse(std::string("could not be unpacked: ") + archive_error_string(out.get()));
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int d;
        while ((d = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK)
            if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
                refuse(std::string("could not be unpacked: ") + archive_error_string(out.get()));
        if (d != ARCHIVE_EOF)
            refuse(std::string("could not be read: ") + archive_error_string(in.get()));
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
            refuse(std::string("could not be unpacked: ") + archive_error_string(out.get()));
    }
    if (r != ARCHIVE_EOF) refuse(std::string("could not be read: ") + archive_error_string(in.get()));
    if (archive_write_close(out.get()) != ARCHIVE_OK)
        refuse(std::string("could not be unpacked: ") + archive_error_string(out.get()));
}

// Appended, not "." + string: GCC 12 at -O3 misreads that as an oversized copy.
static fs::path hiddenBeside(const fs::path& installed, const char* suffix) {
    return installed.parent_path() / std::string(".").append(installed.filename().string()).append(suffix);
}

fs::path BundleSwap::staging() const { return hiddenBeside(installed, ".update"); }

fs::path BundleSwap::previous() const { return hiddenBeside(installed, ".old"); }

namespace {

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

// The old bundle aside goes back when the installed one is missing; otherwise it is a leftover.
void putBack(const BundleSwap& swap) {
    if (!present(swap.previous())) return;
    if (!present(swap.installed))
        move(swap, swap.previous(), swap.installed);
    else
        fs::remove_all(swap.previous());
}

}  // namespace

void BundleSwap::recover() const {
    putBack(*this);
    if (present(staging())) fs::remove_all(staging());
}

void BundleSwap::swap(const fs::path& fresh) const {
    try {
        putBack(*this);
        move(*this, installed, previous());
    } catch (const std::exception& e) {
        throw UpdateFailure(installError,
                            std::string("The app could not be moved aside: ") + e.what());
    }
    try {
        move(*this, fresh, installed);
    } catch (const std::exception& e) {
        std::string text = std::string("The new app could not be put in place: ") + e.what();
        try {
            move(*this, previous(), installed);
        } catch (const std::exception& back) {
            // The old bundle stays beside the installed path; recover() puts it back.
            text += std::string("; the old app waits at ") + previous().string() + ": " + back.what();
        }
        throw UpdateFailure(installError, text);
    }
    std::error_code ec;
    fs::remove_all(previous(), ec);
    fs::remove_all(staging(), ec);
}

}  // namespace qv::app::update
