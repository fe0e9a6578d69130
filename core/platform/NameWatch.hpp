#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace qv::files {

// Counts changes to chosen names without a system call from the reader: one inotify descriptor
// for the process, read by a thread of its own. A name counts as changed when an entry of that
// name is created, removed or renamed in or out of a watched folder, or when the folder itself
// goes or moves. The count moves a moment after the change (when the thread has read it), so
// a reader that must be sure compares the name itself once it sees the count move.
class NameWatch {
public:
    // The process's one watch (started on first use; never stopped).
    static NameWatch& shared();

    // False where inotify is not available, and in a child made by fork: callers then look at
    // the name every time.
    bool running() const;

    // Starts watching `name` in `folder`. False when the folder cannot be watched.
    bool watch(const std::filesystem::path& folder, const std::string& name);

    // Grows by at least one after every change seen.
    std::uint64_t changes() const;

    struct State;

private:
    NameWatch();
    State* state_;
};

}  // namespace qv::files
