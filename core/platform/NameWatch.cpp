#include "core/platform/NameWatch.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace qv::files {

struct NameWatch::State {
    int fd = -1;
    std::atomic<bool> running{false};
    std::mutex m;
    std::atomic<std::uint64_t> changes{0};

    // Under `m`, so a caller that finds the queue empty cannot pass another caller that has taken
    // an event out but not yet counted it.
    void drain() {
        alignas(inotify_event) char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                // Every event of these watches is a change (or a lost queue, which may hide one).
                changes.fetch_add(1, std::memory_order_release);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            // A descriptor that stops working must not leave readers trusting a still count.
            running.store(false, std::memory_order_release);
            changes.fetch_add(1, std::memory_order_release);
            return;
        }
    }
};

namespace {
NameWatch::State* forkedState = nullptr;
}

NameWatch::NameWatch() : state_(new State) {
    state_->fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (state_->fd < 0) return;
    forkedState = state_;
    // A child shares the queue: reading it would take the parent's changes. It looks at names
    // itself.
    ::pthread_atfork(nullptr, nullptr, [] { forkedState->running.store(false); });
    state_->running.store(true, std::memory_order_release);
}

NameWatch& NameWatch::shared() {
    static NameWatch* watch = new NameWatch;
    return *watch;
}

bool NameWatch::running() const { return state_->running.load(std::memory_order_acquire); }

bool NameWatch::watch(const std::filesystem::path& path) {
    if (!running()) return false;
    // A name removed shows as a change of the link count (also for a file renamed over it).
    // Adding a file already watched gives its existing watch.
    return ::inotify_add_watch(state_->fd, path.c_str(),
                               IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF) >= 0;
}

void NameWatch::watchFolders(const std::filesystem::path& path) {
    if (!running()) return;
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::absolute(path, ec).lexically_normal();
    if (ec) return;
    if (!folder.has_filename()) folder = folder.parent_path();  // "a/b/" names "a/b"
    for (;;) {
        (void)::inotify_add_watch(state_->fd, folder.c_str(),
                                  IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR);
        const std::filesystem::path above = folder.parent_path();
        if (above == folder || above.empty()) return;
        folder = above;
    }
}

std::uint64_t NameWatch::changes() const {
    // Never the lock in a child: a thread of the parent may have held it at the fork.
    if (running()) {
        std::lock_guard lock(state_->m);
        if (running()) state_->drain();
    }
    return state_->changes.load(std::memory_order_acquire);
}

}  // namespace qv::files
