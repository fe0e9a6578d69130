#include "tests/fakes/FakeService.hpp"

#include <httplib.h>
#include <strings.h>

#include <stdexcept>

namespace qv::test {

bool Caseless::operator()(const std::string& a, const std::string& b) const {
    return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::string Request::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

FakeService::FakeService() : server_(std::make_unique<httplib::Server>()) { start(); }

FakeService::FakeService(const TlsFiles& tls)
    : server_(std::make_unique<httplib::SSLServer>(tls.certFile.c_str(), tls.keyFile.c_str())),
      tls_(true) {
    if (!server_->is_valid()) throw std::runtime_error("fake service: cannot load the certificate");
    start();
}

void FakeService::start() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        Request r;
        r.method = req.method;
        r.path = req.path;
        r.target = req.target;
        for (const auto& [k, v] : req.params) r.query[k] = v;
        for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
        r.body = req.body;
        for (const auto& [name, file] : req.files)
            r.parts.push_back({name, file.filename, file.content_type, file.content});
        {
            std::lock_guard l(m_);
            requests_.push_back(r);
        }
        cv_.notify_all();
        Reply reply = answer(r);
        if (reply.delay.count() > 0) {
            std::unique_lock l(m_);
            cv_.wait_for(l, reply.delay, [this] { return stopping_; });
        }
        res.status = reply.status;
        for (const auto& [k, v] : reply.headers) res.set_header(k, v);
        res.set_content(reply.body, reply.contentType);
    };
    const std::string any = ".*";
    server_->Get(any, handle);
    server_->Post(any, handle);
    server_->Put(any, handle);
    server_->Delete(any, handle);
    server_->Patch(any, handle);
    server_->Options(any, handle);
    server_->set_keep_alive_max_count(1);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake service: cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
}

FakeService::~FakeService() { stop(); }

void FakeService::stop() {
    {
        std::lock_guard l(m_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

std::string FakeService::url() const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

void FakeService::on(const std::string& method, const std::string& path, Reply reply) {
    on(method, path, std::vector<Reply>{std::move(reply)});
}

void FakeService::on(const std::string& method, const std::string& path, std::vector<Reply> replies) {
    std::lock_guard l(m_);
    handlers_.erase(method + " " + path);
    scripted_[method + " " + path] = std::deque<Reply>(replies.begin(), replies.end());
}

void FakeService::on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard l(m_);
    scripted_.erase(method + " " + path);
    handlers_[method + " " + path] = std::move(handler);
}

void FakeService::fallback(Handler handler) {
    std::lock_guard l(m_);
    fallback_ = std::move(handler);
}

Reply FakeService::answer(const Request& request) {
    Handler handler;
    {
        std::lock_guard l(m_);
        const std::string key = request.method + " " + request.path;
        if (auto it = scripted_.find(key); it != scripted_.end() && !it->second.empty()) {
            Reply r = it->second.front();
            if (it->second.size() > 1) it->second.pop_front();
            return r;
        }
        if (auto it = handlers_.find(key); it != handlers_.end()) handler = it->second;
        else handler = fallback_;
    }
    if (handler) return handler(request);
    return Reply{404, "not scripted", "text/plain", {}, {}};
}

std::vector<Request> FakeService::requests() const {
    std::lock_guard l(m_);
    return requests_;
}

std::vector<Request> FakeService::requests(const std::string& method, const std::string& path) const {
    std::lock_guard l(m_);
    std::vector<Request> out;
    for (const auto& r : requests_)
        if (r.method == method && r.path == path) out.push_back(r);
    return out;
}

Request FakeService::last() const {
    std::lock_guard l(m_);
    if (requests_.empty()) throw std::runtime_error("fake service: no request arrived");
    return requests_.back();
}

std::size_t FakeService::count() const {
    std::lock_guard l(m_);
    return requests_.size();
}

void FakeService::clearRequests() {
    std::lock_guard l(m_);
    requests_.clear();
}

bool FakeService::waitFor(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock l(m_);
    return cv_.wait_for(l, timeout, [&] { return requests_.size() >= n; });
}

}  // namespace qv::test
