#include "tests/fakes/FakeWifi.hpp"

namespace qv::test {

void FakeWifi::backAfter(std::optional<int> looks) {
    std::lock_guard l(m_);
    backAfter_ = looks;
}

void FakeWifi::failJoin(std::exception_ptr error) {
    std::lock_guard l(m_);
    joinError_ = std::move(error);
}

void FakeWifi::failLeave(std::exception_ptr error) {
    std::lock_guard l(m_);
    leaveError_ = std::move(error);
}

std::optional<std::string> FakeWifi::currentNetwork() {
    std::lock_guard l(m_);
    calls_.push_back("current");
    if (looksLeft_) {
        if (*looksLeft_ == 0) {
            current_ = home_;
            looksLeft_.reset();
        } else {
            --*looksLeft_;
        }
    }
    return current_;
}

std::vector<std::string> FakeWifi::nearbyPlugNetworks() {
    std::lock_guard l(m_);
    calls_.push_back("nearby");  // plug setup never looks
    return {};
}

void FakeWifi::join(const std::string& name) {
    std::lock_guard l(m_);
    calls_.push_back("join " + name);
    if (joinError_) std::rethrow_exception(joinError_);
    current_ = name;
}

void FakeWifi::leave() {
    std::lock_guard l(m_);
    calls_.push_back("leave");
    if (leaveError_) std::rethrow_exception(leaveError_);
    current_.reset();
    looksLeft_ = backAfter_;
}

std::vector<std::string> FakeWifi::calls() const {
    std::lock_guard l(m_);
    return calls_;
}

std::optional<std::string> FakeWifi::current() const {
    std::lock_guard l(m_);
    return current_;
}

}  // namespace qv::test
