#pragma once

// Update-framework fixtures: a signing key pair made per test, tar.gz archives built entry by
// entry (hostile ones included), and appcast text.

#include <cstdint>
#include <string>
#include <vector>

#include "app/update/UpdateFramework.hpp"
#include "tests/fakes/SigningKeys.hpp"

namespace qv::test {

struct ArchiveEntry {
    enum class Kind { file, folder, symlink, hardlink };
    std::string path;
    Kind kind = Kind::file;
    std::string content;  // a file's bytes, or a link's target
    unsigned mode = 0644;
    // A file's header claims this size instead; the archive ends after its content, cut short.
    std::int64_t claims = -1;
};

// A gzip-compressed tar (pax) of the entries, written as given: no checks.
std::string tarGz(const std::vector<ArchiveEntry>& entries);

// A bundle "<name>" with an Info.plist of the given build and a program whose bytes are `program`.
std::vector<ArchiveEntry> bundleEntries(const std::string& name, const std::string& build,
                                        const std::string& program);

// An RSS feed with one item per entry.
std::string appcast(const std::vector<app::UpdateItem>& items);

}  // namespace qv::test
