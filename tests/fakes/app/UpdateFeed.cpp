/*
 * Builds update-feed fixtures in memory: tar.gz archives written entry by entry, the entry list of
 * an app bundle, and appcast RSS text. tarGz sends each entry's header and content through
 * libarchive into a Sink. An entry with a claimed size sets the Sink's cut flag, which makes later
 * writes fail, so the tar ends short. gzipped then compresses the collected tar bytes as one raw
 * gzip stream, so the compression layer is whole even when the tar inside it is not. appcast joins
 * escaped item fields into a single string.
 */
#include "tests/fakes/app/UpdateFeed.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <stdexcept>

#include "tests/fakes/Bundles.hpp"

namespace qv::test {
namespace {

// Replaces only &, < and " with entities, which covers element text and double-quoted attributes;
// other characters, '>' and apostrophes included, pass through. Example: a<"b becomes
// a&lt;&quot;b.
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

// Where the writers put their bytes; once `cut`, it takes no more (the writer's padding of an
// entry cut short, the end of the archive).
struct Sink {
    std::string bytes;
    bool cut = false;
};

// This is libarchive's write callback. It appends the whole buffer and reports every byte as
// written. Once the Sink is cut it returns -1, so libarchive sees a failed write and the padding
// or end blocks it was writing never reach bytes.
la_ssize_t toSink(archive*, void* data, const void* buffer, size_t size) {
    auto* sink = static_cast<Sink*>(data);
    if (sink->cut) return -1;
    sink->bytes.append(static_cast<const char*>(buffer), size);
    return static_cast<la_ssize_t>(size);
}

using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;

// The raw format holds exactly one entry, and a regular-file header is needed before its data is
// accepted. With the gzip filter, the output is a plain gzip stream of `bytes`. A refused header
// throws with libarchive's message.
std::string gzipped(const std::string& bytes) {
    Writer out(archive_write_new(), archive_write_free);
    archive_write_set_format_raw(out.get());
    archive_write_add_filter_gzip(out.get());
    Sink sink;
    archive_write_open(out.get(), &sink, nullptr, toSink, nullptr);
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_pathname(entry.get(), "tar");
    if (archive_write_header(out.get(), entry.get()) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(out.get()));
    archive_write_data(out.get(), bytes.data(), bytes.size());
    // Closing flushes the compressor, so the gzip trailer is in the sink before its bytes are
    // returned.
    archive_write_close(out.get());
    return sink.bytes;
}

}  // namespace

// Entries are written in vector order and nothing is validated. Folders and symlinks carry no
// data, and a file's data is written only when its content is not empty. Example: claims 1000 with
// 10 bytes of content gives a header promising 1000 bytes, then 10 bytes, then the cut. The
// remaining 990 bytes, the padding and the end-of-archive blocks are all missing, and any later
// entries are dropped.
std::string tarGz(const std::vector<ArchiveEntry>& entries) {
    Writer out(archive_write_new(), archive_write_free);
    archive_write_set_format_pax_restricted(out.get());
    // Unblocked: every byte reaches the sink as it is written, so an entry can be cut short.
    archive_write_set_bytes_per_block(out.get(), 0);
    Sink sink;
    archive_write_open(out.get(), &sink, nullptr, toSink, nullptr);
    for (const auto& e : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                            archive_entry_free);
        archive_entry_set_pathname(entry.get(), e.path.c_str());
        archive_entry_set_perm(entry.get(), e.mode);
        switch (e.kind) {
            case ArchiveEntry::Kind::file:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                // A claims value of -1 (the default) means the header states the real content
                // length; any value of 0 or more replaces it.
                archive_entry_set_size(
                    entry.get(),
                    e.claims >= 0 ? e.claims : static_cast<la_int64_t>(e.content.size()));
                break;
            case ArchiveEntry::Kind::folder:
                archive_entry_set_filetype(entry.get(), AE_IFDIR);
                break;
            case ArchiveEntry::Kind::symlink:
                archive_entry_set_filetype(entry.get(), AE_IFLNK);
                archive_entry_set_symlink(entry.get(), e.content.c_str());
                break;
            case ArchiveEntry::Kind::hardlink:
                // A hard link is written as a regular-file header that names its target. No data
                // follows it.
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_hardlink(entry.get(), e.content.c_str());
                break;
        }
        if (archive_write_header(out.get(), entry.get()) != ARCHIVE_OK)
            throw std::runtime_error(archive_error_string(out.get()));
        if (e.kind == ArchiveEntry::Kind::file && !e.content.empty())
            archive_write_data(out.get(), e.content.data(), e.content.size());
        // The loop stops at the first entry with a claimed size, whether or not the claim matches
        // the content.
        if (e.claims >= 0) {
            sink.cut = true;
            break;
        }
    }
    // With cut set, the trailing blocks that close writes are refused by toSink. The bytes
    // gathered up to the cut are still what gets compressed.
    archive_write_close(out.get());
    return gzipped(sink.bytes);
}

// Parents come before children, so an extractor meets each folder before what it holds. The
// Info.plist carries `build` as CFBundleVersion, with the short version fixed at "2.0". The
// program file is mode 0755 so it can be run.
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

// Items appear in the given order; an empty list yields a channel holding only its title. The
// display version feeds both the title and the short version string. length is written as plain
// digits, so it needs no escaping.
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
