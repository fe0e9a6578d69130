#pragma once

// The one way a controller runs blocking work (the service client, files, tools, the
// administrator prompt): on the shared pool, with the value or the error handed back to the
// controller's own thread. A controller that is gone by then never hears of it.

#include <QFutureWatcher>
#include <QObject>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>
#include <functional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace qv::app {

// The value of a piece of background work, or what it threw.
template <class T>
class Outcome {
public:
    Outcome() : state_(std::exception_ptr{}) {}
    static Outcome success(T value) {
        Outcome o;
        o.state_ = std::move(value);
        return o;
    }
    static Outcome failure(std::exception_ptr error) {
        Outcome o;
        o.state_ = std::move(error);
        return o;
    }

    bool ok() const { return std::holds_alternative<T>(state_); }
    // The value; rethrows the work's exception when it failed.
    T& value() {
        if (!ok()) std::rethrow_exception(error());
        return std::get<T>(state_);
    }
    std::exception_ptr error() const {
        return ok() ? std::exception_ptr{} : std::get<std::exception_ptr>(state_);
    }

private:
    std::variant<T, std::exception_ptr> state_;
};

// What void work gives.
struct Done {};

namespace detail {
template <class Work>
using WorkResult = std::invoke_result_t<Work&>;
template <class Work>
using OutcomeOf =
    Outcome<std::conditional_t<std::is_void_v<WorkResult<Work>>, Done, WorkResult<Work>>>;

template <class Work>
OutcomeOf<Work> capture(Work& work) {
    using R = WorkResult<Work>;
    try {
        if constexpr (std::is_void_v<R>) {
            work();
            return OutcomeOf<Work>::success(Done{});
        } else {
            return OutcomeOf<Work>::success(work());
        }
    } catch (...) {
        return OutcomeOf<Work>::failure(std::current_exception());
    }
}
}  // namespace detail

// Runs `work` on QThreadPool::globalInstance() and calls `then(Outcome)` on `owner`'s thread,
// unless `owner` has been destroyed in between. Call it from `owner`'s thread.
template <class Work, class Then>
void inBackground(QObject* owner, Work work, Then then) {
    using Result = detail::OutcomeOf<Work>;
    Q_ASSERT(owner && owner->thread() == QThread::currentThread());
    // The watcher is the owner's child: destroyed with it, and with it the pending hand-back.
    auto* watcher = new QFutureWatcher<Result>(owner);
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher,
                     [watcher, then = std::move(then)]() mutable {
                         Result result = watcher->future().result();
                         watcher->deleteLater();
                         then(std::move(result));
                     });
    watcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(),
                                         [work = std::move(work)]() mutable {
                                             return detail::capture(work);
                                         }));
}

// The user-facing words of an error thrown by core calls.
std::string describe(std::exception_ptr error);

}  // namespace qv::app
