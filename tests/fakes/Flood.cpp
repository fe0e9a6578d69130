#include "tests/fakes/Flood.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace qv::test {

Flood::Flood(std::uint64_t limit, std::string contentType)
    : limit_(limit), contentType_(std::move(contentType)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("flood: no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener_);
        throw std::runtime_error("flood: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
        while (!stopping_) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            serve(client);
            ::close(client);
        }
    });
}

Flood::~Flood() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(listener_);
}

void Flood::serve(int client) {
    // The request itself does not matter; its head is read so the client is not reset early.
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: " + contentType_ + "\r\nConnection: close\r\n\r\n";
    if (::send(client, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
    static const std::string chunk(64 * 1024, ' ');
    for (std::uint64_t total = 0; total < limit_ && !stopping_;) {
        const ssize_t n = ::send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) return;  // the client hung up
        total += static_cast<std::uint64_t>(n);
        sent_ += static_cast<std::uint64_t>(n);
    }
}

std::uint64_t peakMemory() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

}  // namespace qv::test
