#include "tests/fakes/ChildProcess.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace qv::test {

ChildProcess::ChildProcess(const std::string& program, std::vector<std::string> args, uid_t uid,
                           bool ignoreTerm) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The pipe closes on a successful exec; a failure writes errno into it first.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::close(fds[0]);
        ::signal(SIGTERM, ignoreTerm ? SIG_IGN : SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int err = 0;
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
            err = errno;
        } else {
            ::execv(program.c_str(), argv.data());
            err = errno;
        }
        (void)!::write(fds[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(fds[1]);
    int err = 0;
    ssize_t n;
    do {
        n = ::read(fds[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    ::close(fds[0]);
    if (n > 0) {
        wait();
        throw std::runtime_error("cannot start " + program + ": errno " + std::to_string(err));
    }
}

ChildProcess::~ChildProcess() {
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait();
    }
}

bool ChildProcess::running() {
    if (reaped_) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    reaped_ = true;
    endedBy_ = r == pid_ && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return false;
}

int ChildProcess::wait() {
    if (reaped_) return endedBy_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    endedBy_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return endedBy_;
}

}  // namespace qv::test
