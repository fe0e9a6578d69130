#include "core/platform/NameWatch.hpp"

#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace qv::files {

struct NameWatch::State {
    int fd = -1;
    std::atomic<bool> running{false};
    std::atomic<std::uint64_t> changes{0};

    void read() {
        alignas(inotify_event) char buf[16 * 1024];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A descriptor that stops working must not leave readers trusting a still count.
                running.store(false, std::memory_order_release);
                return;
            }
            // Every event of these watches is a change (or a lost queue, which may hide one).
            changes.fetch_add(1, std::memory_order_release);
        }
    }
};

namespace {
NameWatch::State* forkedState = nullptr;
}

NameWatch::NameWatch() : state_(new State) {
    state_->fd = ::inotify_init1(IN_CLOEXEC);
    if (state_->fd < 0) return;
    forkedState = state_;
    // The reading thread does not survive fork; a child looks at names itself.
    ::pthread_atfork(nullptr, nullptr, [] { forkedState->running.store(false); });
    try {
        std::thread([s = state_] { s->read(); }).detach();
        state_->running.store(true, std::memory_order_release);
    } catch (...) {
    }
}

NameWatch& NameWatch::shared() {
    // Never destroyed: the thread reads it until the process ends.
    static NameWatch* watch = new NameWatch;
    return *watch;
}

bool NameWatch::running() const { return state_->running.load(std::memory_order_acquire); }

bool NameWatch::watch(const std::filesystem::path& path) {
    if (!running()) return false;
    // A name removed shows as a change of the link count (also for a file renamed over it).
    // Adding a file already watched gives its existing watch.
    return ::inotify_add_watch(state_->fd, path.c_str(), IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF) >= 0;
}

std::uint64_t NameWatch::changes() const { return state_->changes.load(std::memory_order_acquire); }

}  // namespace qv::files
