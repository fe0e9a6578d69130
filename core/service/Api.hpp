#pragma once

// The web service's HTTPS client. One blocking request per call on the caller's thread, one
// curl easy handle per call, no retries, no log lines; every failure reaches the caller.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/rules/AppLock.hpp"
#include "core/rules/LockRules.hpp"
#include "core/service/ApiRecords.hpp"
#include "core/service/AppInfo.hpp"

#ifndef QV_DEFAULT_SERVER
#define QV_DEFAULT_SERVER "https://api.quorvane.com"
#endif

namespace qv {

// The parent calls' records live with parent approval, which builds on this client.
struct ParentAsk;
struct ParentApproval;

// "localhost", 127.0.0.0/8 or the IPv6 loopback, written bare ("::1") or as in an address
// ("[::1]").
bool isLoopbackHost(std::string_view host);

// Whether plain HTTP may go to `host`: only to loopback, and only in a build configured with
// QV_LOOPBACK_HTTP (tests, benchmarks, the sandbox run). The build users install speaks HTTPS
// only, whatever address the device record or the environment gives.
bool plainHttpAllowed(std::string_view host);

// An answer of the service outside 200-299 (`status`), or 401 (`unlinked`).
class ApiError : public std::exception {
public:
    enum class Kind { status, unlinked };

    static ApiError unlinked() { return ApiError(Kind::unlinked, 0, {}); }
    // `text` is the whole reply body as the service sent it; it is kept repaired as UTF-8.
    static ApiError status(std::int64_t code, std::string_view body);

    Kind kind() const { return kind_; }
    bool isUnlinked() const { return kind_ == Kind::unlinked; }
    std::int64_t code() const { return code_; }       // 0 for `unlinked`
    const std::string& text() const { return text_; }  // empty for `unlinked`

    // "This Mac isn't linked any more." or "The server answered <code>: <first 200 characters>".
    const std::string& errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const ApiError& other) const {
        return kind_ == other.kind_ && code_ == other.code_ && text_ == other.text_;
    }

private:
    ApiError(Kind kind, std::int64_t code, std::string text);

    Kind kind_;
    std::int64_t code_;
    std::string text_;
    std::string description_;
};

// No HTTP answer: no connection, a time-out, a refused certificate, a cancelled call, or a
// request refused before sending (an address that is not a URL, or not safe for the token).
class TransportError : public std::runtime_error {
public:
    enum class Reason {
        offline,         // no route to the network
        cannotConnect,   // refused or unreachable host
        connectionLost,  // the connection dropped before a whole answer came
        timedOut,
        certificate,     // TLS handshake or certificate check failed
        cancelled,
        badRequest,      // refused before anything was sent
        other,
        tooLarge,        // the reply passed the size the call accepts
    };

    TransportError(Reason reason, std::string description, std::string detail = {})
        : std::runtime_error(std::move(description)), reason_(reason), detail_(std::move(detail)) {}

    Reason reason() const { return reason_; }
    // The transport library's own words, for diagnosis; never holds the token.
    const std::string& detail() const { return detail_; }

private:
    Reason reason_;
    std::string detail_;
};

// The check-in body: the daemon's lock report or the app's identity; an absent one leaves its
// key out.
struct CheckIn {
    std::optional<LockReport> lock;
    std::optional<AppInfo> app;

    Json toJson() const;
    std::string encoded() const;
};

// One finished request, as the endpoints build it.
struct ApiRequest {
    std::string method;
    std::string path;  // with its query
    std::optional<std::string> token;
    std::optional<std::string> contentType;
    std::optional<std::string> body;  // nothing: no body at all
    bool upload = false;              // takes the upload time-out
    // The largest reply body kept; a longer one fails the call (TransportError tooLarge).
    std::size_t maxReply = 1u << 20;
};

// The raw answer of a request.
struct ApiAnswer {
    std::int64_t code = 0;
    std::string body;
};

class Api {
public:
    static constexpr std::string_view defaultServer = QV_DEFAULT_SERVER;
    // The rules reply carries whole name lists: it may be as large as the rules file the
    // daemon keeps (a million long names). Every other reply is small.
    static constexpr std::size_t maxRulesReply = 256u << 20;

    struct Options {
        std::chrono::milliseconds timeout{std::chrono::seconds{30}};
        std::chrono::milliseconds uploadTimeout{std::chrono::seconds{180}};
        std::string caFile;  // trust anchors in PEM; empty: the system's
        // "host:port" every connection goes to instead of the address's own (tests keep all
        // traffic on loopback with it); empty in the programs.
        std::string connectTo;
    };

    // One trailing "/" is removed from the address.
    explicit Api(std::string server) : Api(std::move(server), Options{}) {}
    Api(std::string server, Options options);

    const std::string& server() const { return server_; }
    const Options& options() const { return options_; }

    // Every call blocks until the answer, the time-out, or a stop request (TransportError
    // cancelled). Failures: ApiError, TransportError, DecodeError, Json::type_error for text that
    // is not UTF-8 (nothing is sent), or a file error for print.
    PairStart startPairing(const std::string& name, std::stop_token stop = {}) const;
    PairPoll poll(const std::string& poll, std::stop_token stop = {}) const;
    DeviceConfig config(const std::string& token, std::stop_token stop = {}) const;
    // With neither a report nor an identity the POST goes out without a body.
    void checkIn(const std::string& token, const std::optional<LockReport>& lock,
                 const std::optional<AppInfo>& app, std::stop_token stop = {}) const;
    UpdateAnswer update(const std::string& token, const AppInfo& app,
                        std::stop_token stop = {}) const;
    void installedApps(const std::string& token, const std::vector<InstalledApp>& apps,
                       std::stop_token stop = {}) const;
    LockRules rules(const std::string& token, std::stop_token stop = {}) const;
    StudentLink studentLink(const std::string& token, std::stop_token stop = {}) const;
    PlugAdded addPlug(const std::string& token, const std::string& name, const std::string& what,
                      const std::string& shellyID, const std::string& model,
                      std::stop_token stop = {}) const;
    std::vector<KnownPlug> plugs(const std::string& token, std::stop_token stop = {}) const;
    void removed(const std::string& token, std::stop_token stop = {}) const;
    Printed print(const std::string& token, const std::filesystem::path& pdf,
                  std::stop_token stop = {}) const;
    // Nothing when the service no longer knows the print (404).
    std::optional<PrintStatus> printStatus(const std::string& token, std::int64_t id,
                                           std::stop_token stop = {}) const;

    // The reply of the parent sign-in.
    struct Answer {
        std::string url;

        static Answer decode(std::string_view body);
    };

    // Parent approval.
    ParentAsk askParent(const std::string& token, std::stop_token stop = {}) const;
    ParentApproval parentApproval(const std::string& token, std::int64_t id,
                                  std::stop_token stop = {}) const;
    // The address of the signed-in parent page.
    std::string parentSignIn(const std::string& token, const std::string& code,
                             std::stop_token stop = {}) const;
    ParentApproval parentCode(const std::string& token, const std::string& code,
                              std::stop_token stop = {}) const;
    void pairWithParentCode(const std::string& poll, const std::string& email,
                            const std::string& code, std::stop_token stop = {}) const;
    // A JSON POST-like call without authorization whose body is not read: 2xx or ApiError
    // status (401 included).
    void jsonOk(const std::string& method, const std::string& path,
                const std::map<std::string, std::string>& body, std::stop_token stop = {}) const;
    // The service's own message in a reply: the text under "error" of a JSON object.
    static std::optional<std::string> message(std::string_view reply);

    // The generic send: 401 -> unlinked, 2xx -> decoded record, else ApiError status.
    template <class Record>
    Record send(const ApiRequest& request, std::stop_token stop = {}) const {
        return Record::decode(expect2xx(perform(request, stop)));
    }

    // Performs one request and gives the answer, whatever its code.
    ApiAnswer perform(const ApiRequest& request, std::stop_token stop = {}) const;

    // "qv-" and a new random upper-case UUID.
    static std::string newBoundary();
    static std::string multipartBody(std::string_view boundary, std::string_view pdf);

private:
    static std::string expect2xx(ApiAnswer answer);
    // An absolute address that parses as a URL.
    static bool isWebAddress(const std::string& text);
    ApiRequest jsonRequest(std::string method, std::string path, std::optional<std::string> token,
                           std::string body) const;

    std::string server_;
    Options options_;
};

}  // namespace qv
