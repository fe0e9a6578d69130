/*
 * Follows the controller's sign-in address. Each change cancels the running session and, for a
 * present address, starts a new one. The generation number drops end reports from replaced
 * sessions, so signInEnded only hears about sessions that ended by themselves.
 */
#include "app/state/SignInJob.hpp"

namespace qv::app {

SignInJob::SignInJob(Start start, Cancel cancel, std::function<void()> signInEnded,
                     QObject* parent)
    : QObject(parent),
      start_(std::move(start)),
      cancel_(std::move(cancel)),
      signInEnded_(std::move(signInEnded)) {}

SignInJob::~SignInJob() {
    if (running_ && cancel_) cancel_();
}

void SignInJob::follow(const std::optional<std::string>& url) {
    // The same address, or no address twice in a row, changes nothing.
    if (url == key_) return;
    if (running_) {
        running_ = false;
        if (cancel_) cancel_();
    }
    key_ = url;
    ++generation_;
    if (!url) return;
    running_ = true;
    start_(QUrl(QString::fromStdString(*url)), [this, generation = generation_] {
        if (generation != generation_ || !running_) return;
        running_ = false;
        if (signInEnded_) signInEnded_();
    });
}

}  // namespace qv::app
