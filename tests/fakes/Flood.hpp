#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace qv::test {

// A loopback HTTP peer that answers every request with a 200 and a body without end (no
// length, bytes until the client hangs up or `limit` is sent). Its own memory stays flat, so a
// client's peak memory shows whether it kept what came.
class Flood {
public:
    explicit Flood(std::uint64_t limit = 1ull << 30, std::string contentType = "application/json");
    ~Flood();
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    int port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string url() const { return "http://" + host(); }
    // Body bytes handed to the kernel so far, over every connection.
    std::uint64_t sent() const { return sent_; }

private:
    void serve(int client);

    std::uint64_t limit_;
    std::string contentType_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::thread thread_;
};

// The process's peak resident memory so far, in bytes.
std::uint64_t peakMemory();

}  // namespace qv::test
