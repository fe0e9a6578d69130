#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

// A UDP DNS responder on 127.0.0.1 (ephemeral port). For each query it calls `reply` with the
// query bytes; the result is sent back, or nothing is sent when it gives nothing. With
// `fromElsewhere` the answer leaves from another socket (another port), as a stranger would.
class FakeResolver {
public:
    using Reply = std::function<std::optional<std::string>(const std::string& query)>;

    explicit FakeResolver(Reply reply, bool fromElsewhere = false);
    ~FakeResolver();
    FakeResolver(const FakeResolver&) = delete;
    FakeResolver& operator=(const FakeResolver&) = delete;

    std::uint16_t port() const { return port_; }
    std::vector<std::string> queries() const;

    // An answer to `query` with its id and the given response code (the flags' low 4 bits).
    static std::string answer(const std::string& query, unsigned rcode);

private:
    void serve();

    Reply reply_;
    bool fromElsewhere_;
    int fd_ = -1;
    int other_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    mutable std::mutex m_;
    std::vector<std::string> queries_;
    std::thread thread_;
};

}  // namespace qv::test
