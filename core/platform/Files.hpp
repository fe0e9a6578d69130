#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::files {

// Replaces `path` in one step: a temporary file beside it (O_EXCL|O_NOFOLLOW) gets `mode` on its
// descriptor before any byte is written, then the bytes, fsync and rename. A reader sees the old
// or the new content, never a mix, and the new file is never readable with a wider mode.
// Throws std::system_error; on failure the old file is untouched and no temporary file is left.
void writeAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Writes all of `bytes` to `fd`, going on after an interrupted or partial write. False (with
// errno set) on failure.
bool writeAll(int fd, std::string_view bytes);

// Opens a regular file for reading without following a link at its last component and without
// blocking on a FIFO or device; -1 when it is missing, not a regular file or larger than
// `maxBytes`. The caller closes the descriptor.
int openRegular(const std::filesystem::path& path, std::size_t maxBytes);

// Asks for large pages under a big buffer not touched yet: each page first touched costs a
// fault, and a million-name list fills tens of megabytes. Only a hint; small buffers are left.
void preferHugePages(void* data, std::size_t bytes);

// Reads a regular file without following a link at its last component and without blocking on a
// FIFO or device. Gives nothing when it is missing, not a regular file or larger than `maxBytes`.
std::optional<std::string> readRegular(const std::filesystem::path& path, std::size_t maxBytes);

// lstat of the path itself (a link is reported as a link).
std::optional<struct stat> statNoFollow(const std::filesystem::path& path);

// What tells a file's content changed without reading it: the entry's identity, size and times.
// Files replaced by rename get a new inode; files written in place a new size or times.
struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};

    static Stamp of(const struct stat& st);
    bool operator==(const Stamp& other) const;
};
// The stamp of the entry itself (lstat: a link is not followed), or nothing when it is missing.
std::optional<Stamp> stampNoFollow(const std::filesystem::path& path);

// A value read from one file and read again only when the file's stamp changed, for callers
// that ask often (the daemon's pass, the watcher's tick): one lstat a question. Nothing while
// the file is missing. One per thread.
template <class T>
class ReadOnChange {
public:
    explicit ReadOnChange(std::filesystem::path file) : file_(std::move(file)) {}

    // The value; `read(file)` makes it again (nothing for a damaged file) after a change.
    template <class Read>
    const std::optional<T>& get(Read read) {
        auto stamp = stampNoFollow(file_);
        if (!stamp) {
            stamp_.reset();
            value_.reset();
        } else if (!stamp_ || !(*stamp_ == *stamp)) {
            value_ = read(file_);
            stamp_ = stamp;
        }
        return value_;
    }
    // The caller has just written `value` to the file: the next get() need not read it back.
    void wrote(T value) {
        stamp_ = stampNoFollow(file_);
        value_ = stamp_ ? std::optional<T>(std::move(value)) : std::nullopt;
    }

private:
    std::filesystem::path file_;
    std::optional<Stamp> stamp_;
    std::optional<T> value_;
};

// Creates the folder and any missing parents; throws std::filesystem::filesystem_error.
void createDirectories(const std::filesystem::path& path);

// Renames `from` to `to` only if `to` does not exist yet. Returns false when `to` exists;
// throws std::system_error on other failures.
bool renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace qv::files
