#include "tests/fakes/FakeResolver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace qv::test {
namespace {

int boundSocket(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("bind failed");
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

FakeResolver::FakeResolver(Reply reply, bool fromElsewhere)
    : reply_(std::move(reply)), fromElsewhere_(fromElsewhere) {
    fd_ = boundSocket(port_);
    std::uint16_t ignored = 0;
    if (fromElsewhere_) other_ = boundSocket(ignored);
    if (::pipe(wake_) != 0) throw std::runtime_error("pipe failed");
    thread_ = std::thread([this] { serve(); });
}

FakeResolver::~FakeResolver() {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    for (int fd : {fd_, other_, wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
}

std::vector<std::string> FakeResolver::queries() const {
    std::lock_guard l(m_);
    return queries_;
}

std::string FakeResolver::answer(const std::string& query, unsigned rcode) {
    std::string a = query.substr(0, 12);
    a.resize(12, '\0');
    a[2] = static_cast<char>(0x81);  // response, recursion desired
    a[3] = static_cast<char>(0x80 | (rcode & 0x0f));
    return a + query.substr(std::min<std::size_t>(12, query.size()));
}

void FakeResolver::serve() {
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if (p[1].revents) return;
        char buf[1500];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        std::string query(buf, static_cast<std::size_t>(n));
        {
            std::lock_guard l(m_);
            queries_.push_back(query);
        }
        if (auto out = reply_(query))
            ::sendto(fromElsewhere_ ? other_ : fd_, out->data(), out->size(), 0,
                     reinterpret_cast<sockaddr*>(&from), len);
    }
}

}  // namespace qv::test
