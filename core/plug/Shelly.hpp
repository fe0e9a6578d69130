#pragma once

// HTTP client of a Shelly plug (second generation or later) on the local network: its identity
// path and JSON-RPC calls. It never sends credentials.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/Wire.hpp"

namespace qv {

// One plain HTTP request as the client hands it to its fetch function.
struct HttpRequest {
    std::string method;  // "GET" or "POST"
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds timeout{10'000};
    std::size_t maxBytes = 1u << 20;  // the largest answer body kept
};

// An answer whose body passed the request's maxBytes; the transfer was stopped there.
class AnswerTooLarge : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The answer: the body and the HTTP status (0 when the answer was not HTTP).
struct HttpAnswer {
    std::string body;
    int status = 0;
};

// A plug's identity answer.
struct ShellyInfo {
    std::string id;  // lower case, never empty
    std::string model;
    std::int64_t gen = 2;
    bool authEnabled = false;

    bool operator==(const ShellyInfo&) const = default;
};

class ShellyError : public std::runtime_error {
  public:
    enum class Kind { noAnswer, notAShelly, refused, locked };

    static ShellyError noAnswer(std::string host);
    static ShellyError notAShelly(std::string host);
    static ShellyError refused(std::string method, std::string message);
    static ShellyError locked();

    Kind kind() const { return kind_; }
    const std::string& host() const { return host_; }        // noAnswer, notAShelly
    const std::string& method() const { return method_; }    // refused
    const std::string& message() const { return message_; }  // refused

    bool operator==(const ShellyError& other) const {
        return kind_ == other.kind_ && host_ == other.host_ && method_ == other.method_ &&
               message_ == other.message_;
    }

  private:
    ShellyError(Kind kind, std::string text, std::string host, std::string method,
                std::string message);

    Kind kind_;
    std::string host_;
    std::string method_;
    std::string message_;
};

class ShellyClient {
  public:
    // Sends one request; throws on a transport failure (no connection, time-out, refused).
    using Fetch = std::function<HttpAnswer(const HttpRequest&)>;

    struct WifiStatus {
        std::string status;
        std::optional<std::string> ip;

        bool joined() const { return status == "got ip"; }
        bool operator==(const WifiStatus&) const = default;
    };

    // libcurl, plain HTTP only, no proxy, no redirects, no credentials.
    static HttpAnswer live(const HttpRequest& request);

    // Where a new plug answers on its own access point.
    static constexpr std::string_view ownNetworkHost = "192.168.33.1";
    static constexpr std::string_view scriptName = "Quorvane";
    static constexpr std::chrono::seconds callTimeout{10};
    static constexpr std::size_t pieceBytes = 1024;

    explicit ShellyClient(Fetch fetch = &ShellyClient::live) : fetch(std::move(fetch)) {}

    Fetch fetch;

    ShellyInfo info(const std::string& host, std::chrono::milliseconds timeout) const;
    // The answer's result object (empty when there is none).
    Json call(const std::string& host, const std::string& method, const Json& params,
              std::chrono::milliseconds timeout) const;

    void setWifi(const std::string& host, const std::string& ssid,
                 const std::string& password) const;
    WifiStatus wifiStatus(const std::string& host) const;
    void closeOwnNetwork(const std::string& host) const;
    // Puts `script` on the plug under scriptName, enables and starts it; gives its id.
    std::int64_t install(const std::string& host, const std::string& script) const;

    // Cuts `text` into pieces of at most `bytes` UTF-8 bytes without splitting a character as the
    // user sees it; a longer single character makes a piece of its own.
    static std::vector<std::string> pieces(std::string_view text, std::size_t bytes);

    // "http://" + host + path, only when the host is an IPv4 address, a bracketed IPv6 address or
    // plain DNS labels, each with an optional port. Hosts come from the network (service names,
    // station addresses), so anything else could change where the request goes.
    static std::optional<std::string> url(std::string_view host, std::string_view path);
};

}  // namespace qv
