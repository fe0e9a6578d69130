#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/plug/Shelly.hpp"
#include "core/text/Wire.hpp"
#include "tests/fakes/FakeService.hpp"

namespace qv::test {

// One JSON-RPC call as the plug received it.
struct RpcCall {
    std::string method;
    Json params;
    Json body;  // the whole request object
};

// A loopback plug: the identity path and a small stateful model of the JSON-RPC methods the
// client uses (scripts, Wi-Fi). Any method can be scripted instead.
class FakePlug {
  public:
    using Answer = std::function<Reply(const Json& params)>;

    FakePlug();

    std::string host() const;  // 127.0.0.1:<port>
    FakeService& http() { return http_; }
    const FakeService& http() const { return http_; }

    // The identity answer's body (status 200).
    void identity(const Json& body);
    // Replaces the built-in answer of one method.
    void answer(const std::string& method, Answer answer);
    void answer(const std::string& method, Reply reply);
    // Every RPC call answers 401, as a plug with a password of its own does.
    void lock(bool locked);

    // What the plug holds: the list that Script.List returns, code per script id, and the rest.
    void listScripts(const Json& entries);
    Json listedScripts() const;
    std::string code(std::int64_t id) const;
    bool enabled(std::int64_t id) const;
    bool running(std::int64_t id) const;
    Json staConfig() const;
    bool apEnabled() const;

    std::vector<RpcCall> calls() const;
    std::vector<std::string> methods() const;

    static Reply result(const Json& result);
    static Reply error(int status, const Json& error);

  private:
    Reply rpc(const Request& request);
    Reply model(const std::string& method, const Json& params);

    FakeService http_;
    mutable std::mutex m_;
    Json identity_;
    bool locked_ = false;
    std::map<std::string, Answer> answers_;
    std::vector<RpcCall> calls_;
    Json listed_ = Json::array();
    std::int64_t nextID_ = 1;
    std::map<std::int64_t, std::string> code_;
    std::map<std::int64_t, bool> enabled_;
    std::map<std::int64_t, bool> running_;
    Json sta_ = Json::object();
    bool ap_ = true;
};

// A fetch that sends only to loopback: a request whose URL host was routed goes to the mapped
// 127.0.0.1:<port> through the live client; any other host fails as a transport failure. So a
// test can hand out plug addresses and .local names without a packet leaving the machine.
class PlugRouter {
  public:
    PlugRouter();
    void route(const std::string& host, const std::string& loopbackHost);
    ShellyClient::Fetch fetch() const;
    // The host of every request, routed or not, in order.
    std::vector<std::string> asked() const;

  private:
    struct State {
        std::mutex m;
        std::map<std::string, std::string> routes;
        std::vector<std::string> asked;
    };
    std::shared_ptr<State> state_;
};

}  // namespace qv::test
