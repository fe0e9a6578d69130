#pragma once

#include <cstdint>
#include <filesystem>

namespace qv::files {

// Counts changes to chosen files without a system call from the reader: one inotify descriptor
// for the process, read by a thread of its own. A file counts as changed when a name of it is
// removed (also by another file renamed onto it), it is renamed, or it is deleted. Writes to it
// do not count and cost nothing extra. The count moves a moment after the change (when the
// thread has read it), so a reader that must be sure looks at the name once the count moved.
class NameWatch {
public:
    // The process's one watch (started on first use; never stopped).
    static NameWatch& shared();

    // False where inotify is not available, and in a child made by fork: callers then look at
    // the name every time.
    bool running() const;

    // Starts watching the file `path` leads to now. False when it cannot be watched.
    bool watch(const std::filesystem::path& path);

    // Grows by at least one after every change seen.
    std::uint64_t changes() const;

    struct State;

private:
    NameWatch();
    State* state_;
};

}  // namespace qv::files
