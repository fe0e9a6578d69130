#include "tests/fakes/app/UpdateFeed.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <stdexcept>

#include "tests/fakes/Bundles.hpp"

namespace qv::test {
namespace {

std::string xmlEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace


std::string tarGz(const std::vector<ArchiveEntry>& entries) {
    std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_new(),
                                                                archive_write_free);
    archive_write_set_format_pax_restricted(out.get());
    archive_write_add_filter_gzip(out.get());
    std::string bytes;
    archive_write_open(
        out.get(), &bytes, nullptr,
        [](archive*, void* data, const void* buffer, size_t size) -> la_ssize_t {
            static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), size);
            return static_cast<la_ssize_t>(size);
        },
        nullptr);
    for (const auto& e : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                            archive_entry_free);
        archive_entry_set_pathname(entry.get(), e.path.c_str());
        archive_entry_set_perm(entry.get(), e.mode);
        switch (e.kind) {
            case ArchiveEntry::Kind::file:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
                break;
            case ArchiveEntry::Kind::folder:
                archive_entry_set_filetype(entry.get(), AE_IFDIR);
                break;
            case ArchiveEntry::Kind::symlink:
                archive_entry_set_filetype(entry.get(), AE_IFLNK);
                archive_entry_set_symlink(entry.get(), e.content.c_str());
                break;
            case ArchiveEntry::Kind::hardlink:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_hardlink(entry.get(), e.content.c_str());
                break;
        }
        if (archive_write_header(out.get(), entry.get()) != ARCHIVE_OK)
            throw std::runtime_error(archive_error_string(out.get()));
        if (e.kind == ArchiveEntry::Kind::file && !e.content.empty())
            archive_write_data(out.get(), e.content.data(), e.content.size());
    }
    archive_write_close(out.get());
    return bytes;
}

std::vector<ArchiveEntry> bundleEntries(const std::string& name, const std::string& build,
                                        const std::string& program) {
    using K = ArchiveEntry::Kind;
    return {
        {name, K::folder, "", 0755},
        {name + "/Contents", K::folder, "", 0755},
        {name + "/Contents/MacOS", K::folder, "", 0755},
        {name + "/Contents/Info.plist", K::file,
         infoPlist({{"CFBundleVersion", plistString(build)},
                    {"CFBundleShortVersionString", plistString("2.0")}}),
         0644},
        {name + "/Contents/MacOS/Quorvane", K::file, program, 0755},
    };
}

std::string appcast(const std::vector<app::UpdateItem>& items) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<rss version=\"2.0\" xmlns:qv=\"https://quorvane.com/xml-namespaces/update\">\n"
        "<channel><title>Quorvane</title>\n";
    for (const auto& item : items) {
        out += "<item><title>Quorvane " + xmlEscaped(item.displayVersionString) + "</title>\n";
        out += "  <qv:version>" + xmlEscaped(item.versionString) + "</qv:version>\n";
        out += "  <qv:shortVersionString>" + xmlEscaped(item.displayVersionString) +
               "</qv:shortVersionString>\n";
        out += "  <enclosure url=\"" + xmlEscaped(item.fileURL) + "\" length=\"" +
               std::to_string(item.length) +
               "\" type=\"application/octet-stream\" qv:edSignature=\"" +
               xmlEscaped(item.edSignature) + "\"/>\n</item>\n";
    }
    return out + "</channel></rss>\n";
}

}  // namespace qv::test
