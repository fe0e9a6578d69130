// The NextDNS client: root code from the network, so only the archive this build pins is used,
// and only its "nextdns" program is taken out of it.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "app/install/Fetch.hpp"
#include "app/install/Installer.hpp"
#include "core/platform/Fd.hpp"
#include "core/platform/Files.hpp"
#include "core/text/Text.hpp"

namespace qv::app {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t maxArchiveBytes = 64u << 20;
constexpr std::size_t maxProgramBytes = 128u << 20;

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
using Archive = std::unique_ptr<archive, ArchiveFree>;

// A gzip-compressed tar over `bytes`, as tar -xzf reads it.
Archive openTarGz(const std::string& bytes) {
    Archive a(archive_read_new());
    if (!a) throw SetupError("tar failed: out of memory");
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        throw SetupError(std::string("tar failed: ") + archive_error_string(a.get()));
    return a;
}

[[noreturn]] void tarFailed(archive* a) {
    const char* why = archive_error_string(a);
    throw SetupError(std::string("tar failed: ") + (why ? why : "the archive is damaged"));
}

// Reads every entry to its end, so a damaged or truncated archive fails here.
void readWhole(const std::string& bytes) {
    Archive a = openTarGz(bytes);
    archive_entry* entry = nullptr;
    for (;;) {
        int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) return;
        if (r != ARCHIVE_OK) tarFailed(a.get());
        if (archive_read_data_skip(a.get()) != ARCHIVE_OK) tarFailed(a.get());
    }
}

// The program's bytes, written to a new file `to` (never over an existing one).
bool extractProgram(const std::string& bytes, const fs::path& to) {
    Archive a = openTarGz(bytes);
    archive_entry* entry = nullptr;
    for (;;) {
        int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) return false;
        if (r != ARCHIVE_OK) tarFailed(a.get());
        const char* name = archive_entry_pathname(entry);
        const std::string_view path = name ? name : "";
        if ((path != "nextdns" && path != "./nextdns") ||
            archive_entry_filetype(entry) != AE_IFREG) {
            archive_read_data_skip(a.get());
            continue;
        }
        if (archive_entry_size(entry) < 0 ||
            static_cast<std::uint64_t>(archive_entry_size(entry)) > maxProgramBytes)
            throw SetupError("NextDNS's download had no nextdns program in it.");
        Fd fd(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
        if (!fd)
            throw std::system_error(errno, std::generic_category(),
                                    "Couldn't create " + to.string());
        char buffer[64 * 1024];
        for (;;) {
            la_ssize_t n = archive_read_data(a.get(), buffer, sizeof buffer);
            if (n < 0) tarFailed(a.get());
            if (n == 0) break;
            if (!files::writeAll(fd.get(), std::string_view(buffer, static_cast<std::size_t>(n))))
                throw std::system_error(errno, std::generic_category(),
                                        "Couldn't write " + to.string());
        }
        if (::fchmod(fd.get(), 0755) != 0 || ::fsync(fd.get()) != 0)
            throw std::system_error(errno, std::generic_category(),
                                    "Couldn't write " + to.string());
        return true;
    }
}

}  // namespace

std::string Installer::sha256Hex(std::string_view bytes) {
    if (sodium_init() < 0) throw SetupError("Couldn't check a program's digest.");
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    return sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
}

std::string Installer::nextdnsArchive() {
    const std::string arch = processorTag == "arm64" ? "arm64" : "amd64";
    return "nextdns_" + std::string(nextdnsVersion) + "_darwin_" + arch + ".tar.gz";
}

std::string Installer::nextdnsURL() const {
    std::string base = env_.nextdnsBase;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/nextdns/nextdns/releases/download/v" + std::string(nextdnsVersion) + "/" +
           nextdnsArchive();
}

fs::path Installer::downloadNextDNS() const {
    // Without a pin nothing could tell NextDNS's archive from any other root code.
    const std::string pin = text::lower(std::string(text::trimWhitespace(env_.nextdnsSha256)));
    if (pin.size() != 64)
        throw SetupError("This build can't check NextDNS's download, so it doesn't install it.");

    const std::string bytes = fetch::body(nextdnsURL(), maxArchiveBytes);
    // An error page fails as an archive first; only then is the archive held against the pin.
    readWhole(bytes);
    if (sha256Hex(bytes) != pin)
        throw SetupError(
            "NextDNS's download isn't the one this build expects (its checksum differs).");

    files::createDirectories(env_.temp);
    const fs::path folder = env_.temp / ("qv-nextdns-" + text::uuid4(text::HexCase::upper));
    if (::mkdir(folder.c_str(), 0700) != 0)
        throw std::system_error(errno, std::generic_category(),
                                "Couldn't create " + folder.string());
    const fs::path program = folder / "nextdns";
    if (!extractProgram(bytes, program)) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        throw SetupError("NextDNS's download had no nextdns program in it.");
    }
    return program;
}

}  // namespace qv::app
