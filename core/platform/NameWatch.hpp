#pragma once

#include <cstdint>
#include <filesystem>

namespace qv::files {

// Counts changes to chosen files and folders: one inotify descriptor for the process, read
// without blocking by whoever asks for the count. The kernel queues a change before the call that
// made it returns, so a change made before changes() is counted when it returns. A file counts as
// changed when a name of it is removed (also by another file renamed onto it), it is renamed, or
// it is deleted; a folder when it is renamed or deleted. Writes do not count.
class NameWatch {
public:
    // The process's one watch (started on first use; never stopped).
    static NameWatch& shared();

    // False where inotify is not available, and in a child made by fork (it shares the parent's
    // queue and must not take its changes): callers then look at the name every time.
    bool running() const;

    // Starts watching the file `path` leads to now. False when it cannot be watched.
    bool watch(const std::filesystem::path& path);

    // Starts watching the folder `path` and every folder above it, as far as each can be watched.
    void watchFolders(const std::filesystem::path& path);

    // Grows by at least one for every change made before the call. One read of the queue (a
    // system call that finds it empty, mostly).
    std::uint64_t changes() const;

    struct State;

private:
    NameWatch();
    State* state_;
};

}  // namespace qv::files
