#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/SelfSigned.hpp"

namespace httplib {
class Server;
}

namespace qv::test {

// Header names compare without regard to case, as on the wire.
struct Caseless {
    bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, Caseless>;

// One part of a multipart/form-data body (the server parses those and keeps no raw body).
struct FormPart {
    std::string name;
    std::string filename;
    std::string contentType;
    std::string content;
};

struct Request {
    std::string method;
    std::string path;    // without the query
    std::string target;  // path and query as sent
    std::map<std::string, std::string> query;
    Headers headers;
    std::string body;  // empty for multipart/form-data: see parts
    std::vector<FormPart> parts;

    bool has(const std::string& header) const { return headers.count(header) > 0; }
    std::string header(const std::string& name) const;
};

struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    Headers headers;
    // Holds the answer back this long (or until the server stops), to play a server that hangs.
    std::chrono::milliseconds delay{0};
};

// A loopback HTTP server on 127.0.0.1 and an ephemeral port. Replies are scripted per
// "METHOD path" (a queue: each request takes the next, the last one stays), or by a handler.
// Every request is recorded. Unscripted routes answer 404.
class FakeService {
public:
    using Handler = std::function<Reply(const Request&)>;

    FakeService();
    // The same server over TLS with the given certificate: url() is https://127.0.0.1:<port>.
    explicit FakeService(const TlsFiles& tls);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    int port() const { return port_; }
    std::string url() const;  // http://127.0.0.1:<port>

    void on(const std::string& method, const std::string& path, Reply reply);
    void on(const std::string& method, const std::string& path, std::vector<Reply> replies);
    void on(const std::string& method, const std::string& path, Handler handler);
    // Used when no route matches.
    void fallback(Handler handler);

    std::vector<Request> requests() const;
    std::vector<Request> requests(const std::string& method, const std::string& path) const;
    Request last() const;  // throws when nothing was asked
    std::size_t count() const;
    void clearRequests();

    // Waits (real time, bounded) until at least n requests arrived.
    bool waitFor(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;

    void stop();

private:
    void start();
    Reply answer(const Request& request);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    bool tls_ = false;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    bool stopping_ = false;
    std::map<std::string, std::deque<Reply>> scripted_;
    std::map<std::string, Handler> handlers_;
    Handler fallback_;
    std::vector<Request> requests_;
};

}  // namespace qv::test
