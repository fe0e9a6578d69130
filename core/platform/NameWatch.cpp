#include "core/platform/NameWatch.hpp"

#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

namespace qv::files {

struct NameWatch::State {
    int fd = -1;
    std::atomic<bool> running{false};
    std::atomic<std::uint64_t> changes{0};
    std::mutex namesMutex;
    std::set<std::string, std::less<>> names;

    bool watched(std::string_view name) {
        std::lock_guard lock(namesMutex);
        return names.find(name) != names.end();
    }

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
            bool changed = false;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                // The folder went or moved, its watch ended, or events were lost: everything
                // watched may have changed.
                if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT | IN_Q_OVERFLOW))
                    changed = true;
                else if (e->len > 0 && watched(std::string_view(e->name, ::strnlen(e->name, e->len))))
                    changed = true;
            }
            if (changed) changes.fetch_add(1, std::memory_order_release);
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

bool NameWatch::watch(const std::filesystem::path& folder, const std::string& name) {
    if (!running()) return false;
    {
        std::lock_guard lock(state_->namesMutex);
        state_->names.insert(name);
    }
    // Adding a folder already watched gives its existing watch.
    return ::inotify_add_watch(state_->fd, folder.c_str(),
                               IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                   IN_MOVE_SELF | IN_ONLYDIR) >= 0;
}

std::uint64_t NameWatch::changes() const { return state_->changes.load(std::memory_order_acquire); }

}  // namespace qv::files
