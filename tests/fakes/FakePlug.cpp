#include "tests/fakes/FakePlug.hpp"

#include <stdexcept>

namespace qv::test {

FakePlug::FakePlug() {
    identity_ = {
        {"id", "shellyplugus-a1b2c3"}, {"model", "S4PL-00116US"}, {"gen", 4}, {"auth_en", false}};
    http_.on("GET", "/shelly", [this](const Request&) {
        std::lock_guard l(m_);
        return Reply{200, identity_.dump(), "application/json", {}, {}};
    });
    http_.on("POST", "/rpc", [this](const Request& r) { return rpc(r); });
}

std::string FakePlug::host() const {
    return "127.0.0.1:" + std::to_string(http_.port());
}

void FakePlug::identity(const Json& body) {
    std::lock_guard l(m_);
    identity_ = body;
}

void FakePlug::answer(const std::string& method, Answer answer) {
    std::lock_guard l(m_);
    answers_[method] = std::move(answer);
}

void FakePlug::answer(const std::string& method, Reply reply) {
    answer(method, [reply](const Json&) { return reply; });
}

void FakePlug::lock(bool locked) {
    std::lock_guard l(m_);
    locked_ = locked;
}

void FakePlug::listScripts(const Json& entries) {
    std::lock_guard l(m_);
    listed_ = entries;
    for (const auto& e : entries)
        if (e.is_object() && e.contains("id") && e["id"].is_number_integer())
            nextID_ = std::max(nextID_, e["id"].get<std::int64_t>() + 1);
}

Json FakePlug::listedScripts() const {
    std::lock_guard l(m_);
    return listed_;
}

std::string FakePlug::code(std::int64_t id) const {
    std::lock_guard l(m_);
    auto it = code_.find(id);
    return it == code_.end() ? std::string() : it->second;
}

bool FakePlug::enabled(std::int64_t id) const {
    std::lock_guard l(m_);
    auto it = enabled_.find(id);
    return it != enabled_.end() && it->second;
}

bool FakePlug::running(std::int64_t id) const {
    std::lock_guard l(m_);
    auto it = running_.find(id);
    return it != running_.end() && it->second;
}

Json FakePlug::staConfig() const {
    std::lock_guard l(m_);
    return sta_;
}

bool FakePlug::apEnabled() const {
    std::lock_guard l(m_);
    return ap_;
}

std::vector<RpcCall> FakePlug::calls() const {
    std::lock_guard l(m_);
    return calls_;
}

std::vector<std::string> FakePlug::methods() const {
    std::lock_guard l(m_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.method);
    return out;
}

Reply FakePlug::result(const Json& result) {
    return Reply{200,
                 Json{{"id", 1}, {"src", "shelly"}, {"result", result}}.dump(),
                 "application/json",
                 {},
                 {}};
}

Reply FakePlug::error(int status, const Json& error) {
    return Reply{status,
                 Json{{"id", 1}, {"src", "shelly"}, {"error", error}}.dump(),
                 "application/json",
                 {},
                 {}};
}

Reply FakePlug::rpc(const Request& request) {
    Json body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("method") ||
        !body["method"].is_string())
        return Reply{400, "bad request", "text/plain", {}, {}};
    const std::string method = body["method"].get<std::string>();
    Json params = body.contains("params") ? body["params"] : Json::object();

    Answer scripted;
    {
        std::lock_guard l(m_);
        calls_.push_back({method, params, body});
        if (locked_) return Reply{401, "", "text/plain", {}, {}};
        if (auto it = answers_.find(method); it != answers_.end()) scripted = it->second;
    }
    if (scripted) return scripted(params);
    std::lock_guard l(m_);
    return model(method, params);
}

Reply FakePlug::model(const std::string& method, const Json& params) {
    auto id = [&] { return params.value("id", std::int64_t{-1}); };
    if (method == "Script.List") return result({{"scripts", listed_}});
    if (method == "Script.Create") {
        std::int64_t made = nextID_++;
        if (!listed_.is_array()) listed_ = Json::array();
        listed_.push_back({{"id", made}, {"name", params.value("name", "")}});
        return result({{"id", made}});
    }
    if (method == "Script.PutCode") {
        std::string piece = params.value("code", "");
        auto& code = code_[id()];
        code = params.value("append", false) ? code + piece : piece;
        return result({{"len", code.size()}});
    }
    if (method == "Script.SetConfig") {
        enabled_[id()] = params.value("config", Json::object()).value("enable", false);
        return result({{"restart_required", false}});
    }
    if (method == "Script.Start" || method == "Script.Stop") {
        running_[id()] = method == "Script.Start";
        return result({{"was_running", false}});
    }
    if (method == "Switch.SetConfig") return result({{"restart_required", false}});
    if (method == "Wifi.SetConfig") {
        const Json config = params.value("config", Json::object());
        if (config.contains("sta")) sta_ = config["sta"];
        if (config.contains("ap")) ap_ = config["ap"].value("enable", true);
        return result({{"restart_required", false}});
    }
    if (method == "Wifi.GetStatus") return result({{"status", "disconnected"}});
    return error(404, {{"code", 404}, {"message", "No handler for " + method}});
}

// ---------------------------------------------------------------------------------------------

PlugRouter::PlugRouter() : state_(std::make_shared<State>()) {}

void PlugRouter::route(const std::string& host, const std::string& loopbackHost) {
    std::lock_guard l(state_->m);
    state_->routes[host] = loopbackHost;
}

std::vector<std::string> PlugRouter::asked() const {
    std::lock_guard l(state_->m);
    return state_->asked;
}

ShellyClient::Fetch PlugRouter::fetch() const {
    return [state = state_](const HttpRequest& request) {
        const std::string prefix = "http://";
        if (request.url.rfind(prefix, 0) != 0) throw std::runtime_error("router: not http");
        std::size_t slash = request.url.find('/', prefix.size());
        std::string host = request.url.substr(prefix.size(), slash - prefix.size());
        std::string target;
        {
            std::lock_guard l(state->m);
            state->asked.push_back(host);
            auto it = state->routes.find(host);
            if (it == state->routes.end())
                throw std::runtime_error("router: " + host + " is off limits");
            target = it->second;
        }
        HttpRequest routed = request;
        routed.url = prefix + target + request.url.substr(slash);
        return ShellyClient::live(routed);
    };
}

}  // namespace qv::test
