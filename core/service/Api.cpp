/*
 * Sends the device's requests to the service over HTTP with libcurl and turns failures into
 * TransportError or ApiError. perform checks the method, the header values and the address before
 * anything is sent. It then sets up one easy handle with certificate checks, no redirects, no
 * proxy and a capped reply, and drives it through a multi handle so that a stop token can wake and
 * end the wait. The endpoint methods build ApiRequest values, JSON bodies or a multipart PDF
 * upload and pass them to send<T>. expect2xx returns the body, throws the unlinked error for 401
 * and throws a status error for any other non-2xx code.
 */
#include "core/service/Api.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/platform/CappedBody.hpp"
#include "core/text/Text.hpp"

// Set by the build (CMake option QV_LOOPBACK_HTTP) for tests, benchmarks and the sandbox run.
#ifndef QV_LOOPBACK_HTTP
#define QV_LOOPBACK_HTTP 0
#endif

namespace qv {
namespace {

// call_once makes curl_global_init run once per process, whichever thread comes first; if the
// lambda throws, the flag stays unset and a later call tries again.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw TransportError(TransportError::Reason::other, "The network library could not start.");
    });
}

// Every refusal is a badRequest transport error, raised before the request goes out.
[[noreturn]] void refuse(std::string description) {
    throw TransportError(TransportError::Reason::badRequest, std::move(description));
}

// Bytes below 0x20 and 0x7F count, so CR or LF can never split a header line; bytes from 0x80 up
// pass.
bool hasControl(std::string_view value) {
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) return true;
    }
    return false;
}

// These deleters and CurlText free each libcurl object on every path out, including the throws
// from refuse.
struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct EasyFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiFree {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlText {
    char* p = nullptr;
    ~CurlText() { curl_free(p); }
};

using Url = std::unique_ptr<CURLU, UrlFree>;

// The address, parsed; the token goes only over HTTPS (or plain HTTP where the build allows it).
Url parseAddress(const std::string& address) {
    Url url(curl_url());
    if (!url) refuse("The request could not be prepared.");
    if (curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK)
        refuse("The service address is not a valid web address.");
    CurlText scheme, host;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK ||
        curl_url_get(url.get(), CURLUPART_HOST, &host.p, 0) != CURLUE_OK)
        refuse("The service address is not a valid web address.");
    // The scheme is read back from the parsed URL, not the raw text. https is taken for any host,
    // http only for hosts plainHttpAllowed accepts, and any other scheme, such as ftp, is refused
    // as not a web address.
    const std::string_view s = scheme.p;
    if (s == "https") return url;
    if (s == "http" && plainHttpAllowed(host.p)) return url;
    if (s == "http") refuse("The service address must use HTTPS.");
    refuse("The service address is not a web address.");
}

TransportError transportError(CURLcode code, long osErrno, const char* errorBuffer) {
    using R = TransportError::Reason;
    // libcurl's error-buffer text is used when it has any, otherwise the generic text for the
    // code; every mapped error keeps it as its detail.
    std::string detail = errorBuffer && *errorBuffer ? errorBuffer : curl_easy_strerror(code);
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return {R::timedOut, "The request timed out.", detail};
        case CURLE_COULDNT_RESOLVE_HOST:
            return {R::cannotConnect, "A server with the specified hostname could not be found.",
                    detail};
        case CURLE_COULDNT_CONNECT:
            // A failed connect is told apart by the socket error: an unreachable or down network
            // becomes offline, anything else cannotConnect.
            if (osErrno == ENETUNREACH || osErrno == ENETDOWN)
                return {R::offline, "The Internet connection appears to be offline.", detail};
            return {R::cannotConnect, "Could not connect to the server.", detail};
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
            return {R::connectionLost, "The network connection was lost.", detail};
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return {R::certificate, "The server's certificate could not be trusted.", detail};
        case CURLE_SSL_CONNECT_ERROR:
            return {R::certificate, "A secure connection to the server could not be made.", detail};
        case CURLE_ABORTED_BY_CALLBACK:
            return {R::cancelled, "The request was cancelled.", detail};
        default:
            // Codes without their own case put the detail into the message itself, as "The request
            // failed: " followed by the libcurl text.
            return {R::other, "The request failed: " + detail, detail};
    }
}

std::string readFile(const std::filesystem::path& path) {
    auto fail = [&](int error) {
        throw std::filesystem::filesystem_error("cannot read the printed file", path,
                                                std::error_code(error, std::generic_category()));
    };
    // O_NONBLOCK keeps the open from waiting when a FIFO sits at the path. fstat on the same
    // descriptor then refuses anything but a regular file, so the object checked is the object
    // read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) fail(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0) fail(errno);
    if (!S_ISREG(st.st_mode)) fail(EINVAL);
    std::string bytes;
    // st_size only presizes the string; the loop reads until end of file, so the result is
    // whatever the file holds while it is read.
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A read cut short by a signal is tried again instead of failing.
            if (errno == EINTR) continue;
            fail(errno);
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
    // "localhost" matches in any letter case.
    if (host.size() == 9 && ::strncasecmp(host.data(), "localhost", 9) == 0) return true;
    // Brackets mark an IPv6 literal as written in a URL. They are stripped, and a bracketed text
    // is never tried as IPv4.
    const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
    const std::string h(bracketed ? host.substr(1, host.size() - 2) : host);
    in_addr v4{};
    if (!bracketed && ::inet_pton(AF_INET, h.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool plainHttpAllowed(std::string_view host) {
    // With the build switch at 0, plain HTTP is refused for every host, loopback included.
    return QV_LOOPBACK_HTTP != 0 && isLoopbackHost(host);
}

// ApiError

ApiError::ApiError(Kind kind, std::int64_t code, std::string text)
    : kind_(kind), code_(code), text_(std::move(text)) {
    // The unlinked kind gets a fixed sentence. Others show the code and at most the first 200
    // characters of the text.
    description_ = kind_ == Kind::unlinked
                       ? std::string("This Mac isn't linked any more.")
                       : "The server answered " + std::to_string(code_) + ": " +
                             text::firstCharacters(text_, 200);
}

ApiError ApiError::status(std::int64_t code, std::string_view body) {
    return ApiError(Kind::status, code, text::repairUtf8(body));
}

// Api

Api::Api(std::string server, Options options) : server_(std::move(server)), options_(std::move(options)) {
    if (!server_.empty() && server_.back() == '/') server_.pop_back();
}

ApiAnswer Api::perform(const ApiRequest& request, std::stop_token stop) const {
    globalInit();
    // Everything is checked before a byte goes out.
    for (char c : request.method)
        if (c < 'A' || c > 'Z') refuse("The request method is not valid.");
    // The loop above takes only upper-case ASCII letters but accepts an empty method, so the empty
    // method is refused here.
    if (request.method.empty()) refuse("The request method is not valid.");
    // Token and content type both become header lines, so a control character in either is
    // refused.
    if (request.token && hasControl(*request.token))
        refuse("The device token holds a character that cannot be sent.");
    if (request.contentType && hasControl(*request.contentType))
        refuse("A request header holds a character that cannot be sent.");
    // The path is joined to the server before parsing, so the scheme rule covers the whole
    // address.
    Url url = parseAddress(server_ + request.path);
    // A stop already requested ends the call before any handle is made.
    if (stop.stop_requested())
        throw TransportError(TransportError::Reason::cancelled, "The request was cancelled.");

    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
    if (!easy || !multi) refuse("The request could not be prepared.");
    CURL* h = easy.get();

    curl_slist* raw = nullptr;
    // If an append fails, the list built so far is freed before refuse throws, because no
    // unique_ptr owns it yet.
    auto add = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(raw, line.c_str());
        if (!next) {
            curl_slist_free_all(raw);
            refuse("The request could not be prepared.");
        }
        raw = next;
    };
    if (request.token) add("Authorization: Bearer " + *request.token);
    // An empty value removes a header the library would add by itself.
    add(request.contentType ? "Content-Type: " + *request.contentType : "Content-Type:");
    // An empty Expect header stops libcurl from sending "Expect: 100-continue" and waiting for the
    // server's go-ahead before it sends a body.
    add("Expect:");
    // From here the list is owned, so later refusals free it too.
    std::unique_ptr<curl_slist, ListFree> headers(raw);
    std::unique_ptr<curl_slist, ListFree> connectTo;
    if (!options_.connectTo.empty()) {
        // Empty host and port before "::" make the CONNECT_TO entry match every host and port, so
        // every connection goes to the connectTo target.
        connectTo.reset(curl_slist_append(nullptr, ("::" + options_.connectTo).c_str()));
        if (!connectTo) refuse("The request could not be prepared.");
    }

    CappedBody reply{{}, request.maxReply, false};
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_CURLU, url.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are not followed, so the bearer token goes only to the address that was checked.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // ignore proxy variables of the environment
    // NOSIGNAL keeps libcurl from using signals, as a process with several threads needs.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A stop or the time-out must not wait for a name lookup that hangs: the library leaves its
    // resolver thread to finish and free itself instead of joining it.
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The peer's certificate chain and its host name are both verified; 2 is the setting that
    // checks the name.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.caFile.c_str());
    // Uploads use their own timeout. The same value limits both the connect phase and the whole
    // transfer.
    const auto timeout = request.upload ? options_.uploadTimeout : options_.timeout;
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CappedBody::write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    // A length announced past the cap is refused before any of the body is read.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxReply));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (connectTo) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.get());

    const std::string& method = request.method;
    // A body, or POST without one, goes through POSTFIELDS: a bodyless POST sends an empty body of
    // length 0. A body with another method, such as PUT, keeps the body and replaces the method
    // name.
    if (request.body || method == "POST") {
        static const char empty[] = "";
        const char* data = request.body ? request.body->data() : empty;
        const std::size_t size = request.body ? request.body->size() : 0;
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
        // POSTFIELDS does not copy, so the body must stay alive until the transfer ends; request
        // is held by reference until perform returns.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
        if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        // Any other bodyless method, such as DELETE, is sent under its own name with no body.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // The multi interface lets a stop request wake the wait at once.
    curl_multi_add_handle(multi.get(), h);
    // Written from the thread that requests the stop and read by this loop, so it is atomic.
    std::atomic<bool> cancelled{false};
    CURLcode result = CURLE_OK;
    {
        CURLM* m = multi.get();
        // The callback runs on the stopping thread, or here at once if a stop is already
        // requested. curl_multi_wakeup cuts the poll short so the loop sees the flag without
        // waiting.
        std::stop_callback onStop(stop, [&cancelled, m] {
            cancelled = true;
            curl_multi_wakeup(m);
        });
        int running = 1;
        while (true) {
            if (cancelled) {
                // transportError maps this code to the cancelled reason.
                result = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            if (curl_multi_perform(m, &running) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
            // Once nothing is running, the DONE message carries the transfer's result. If none is
            // found, the result stays CURLE_FAILED_INIT.
            if (running == 0) {
                int left = 0;
                result = CURLE_FAILED_INIT;
                while (CURLMsg* msg = curl_multi_info_read(m, &left))
                    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
                break;
            }
            // Waits up to one second for socket activity or a wakeup, then performs again.
            if (curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
        }
    }
    // The stop callback has left scope by here, so it can no longer wake the multi handle that is
    // about to be freed.
    long osErrno = 0;
    // The socket error lets transportError tell an offline network from a refused connection.
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    curl_multi_remove_handle(multi.get(), h);
    // An oversized reply is reported as tooLarge, whether the body writer flagged it or libcurl
    // refused an announced length. This is checked before the general result so the specific
    // reason wins.
    if (reply.tooLarge || result == CURLE_FILESIZE_EXCEEDED)
        throw TransportError(TransportError::Reason::tooLarge,
                             "The server's reply was larger than " + sizeText(request.maxReply) + ".",
                             errorBuffer);
    if (result != CURLE_OK) throw transportError(result, osErrno, errorBuffer);
    // Any HTTP status, 404 or 500 included, returns here; callers such as expect2xx judge the
    // code.
    return {code, std::move(reply.bytes)};
}

bool Api::isWebAddress(const std::string& text) {
    Url url(curl_url());
    return url && curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) ==
                      CURLUE_OK;
}

std::string Api::expect2xx(ApiAnswer answer) {
    // 401 becomes the unlinked error before the range check.
    if (answer.code == 401) throw ApiError::unlinked();
    // 204 passes and its empty body is returned; 302 and 404 both throw status errors.
    if (answer.code < 200 || answer.code > 299) throw ApiError::status(answer.code, answer.body);
    return std::move(answer.body);
}

ApiRequest Api::jsonRequest(std::string method, std::string path, std::optional<std::string> token,
                            std::string body) const {
    return {std::move(method), std::move(path), std::move(token), "application/json",
            std::move(body), false};
}

PairStart Api::startPairing(const std::string& name, std::stop_token stop) const {
    return send<PairStart>(
        jsonRequest("POST", "/api/devices/pair", std::nullopt, Json{{"name", name}}.dump()), stop);
}

PairPoll Api::poll(const std::string& poll, std::stop_token stop) const {
    return send<PairPoll>(
        jsonRequest("POST", "/api/devices/pair/poll", std::nullopt, Json{{"poll", poll}}.dump()),
        stop);
}

DeviceConfig Api::config(const std::string& token, std::stop_token stop) const {
    return send<DeviceConfig>({"GET", "/api/device/config", token, {}, {}, false}, stop);
}

Json CheckIn::toJson() const {
    Json j = Json::object();
    if (lock) j["lock"] = lock->toJson();
    if (app) j["app"] = app->toJson();
    return j;
}

std::string CheckIn::encoded() const { return toJson().dump(); }

void Api::checkIn(const std::string& token, const std::optional<LockReport>& lock,
                  const std::optional<AppInfo>& app, std::stop_token stop) const {
    // With nothing to report, the check-in is an empty POST with no content type; otherwise the
    // JSON object holds only the parts that are present.
    if (!lock && !app) {
        send<Ok>({"POST", "/api/device/checkin", token, {}, {}, false}, stop);
        return;
    }
    send<Ok>(jsonRequest("POST", "/api/device/checkin", token, CheckIn{lock, app}.encoded()), stop);
}

UpdateAnswer Api::update(const std::string& token, const AppInfo& app, std::stop_token stop) const {
    // Platform and build go into the query as they are.
    return send<UpdateAnswer>({"GET",
                               "/api/device/update?platform=" + app.platform +
                                   "&build=" + std::to_string(app.build),
                               token, {}, {}, false},
                              stop);
}

void Api::installedApps(const std::string& token, const std::vector<InstalledApp>& apps,
                        std::stop_token stop) const {
    Json list = Json::array();
    for (const auto& app : apps) list.push_back(app.toJson());
    send<Ok>(jsonRequest("POST", "/api/device/apps", token, Json{{"apps", list}}.dump()), stop);
}

LockRules Api::rules(const std::string& token, std::stop_token stop) const {
    // Only this request gives its own reply cap, maxRulesReply; the others keep the default.
    return send<LockRules>({"GET", "/api/device/rules", token, {}, {}, false, maxRulesReply}, stop);
}

StudentLink Api::studentLink(const std::string& token, std::stop_token stop) const {
    return send<StudentLink>({"POST", "/api/device/student-link", token, {}, {}, false}, stop);
}

PlugAdded Api::addPlug(const std::string& token, const std::string& name, const std::string& what,
                       const std::string& shellyID, const std::string& model,
                       std::stop_token stop) const {
    const Json body{{"name", name}, {"what", what}, {"shelly_id", shellyID}, {"model", model}};
    return send<PlugAdded>(jsonRequest("POST", "/api/device/plugs", token, body.dump()), stop);
}

std::vector<KnownPlug> Api::plugs(const std::string& token, std::stop_token stop) const {
    return send<KnownPlugs>({"GET", "/api/device/plugs", token, {}, {}, false}, stop).plugs;
}

void Api::removed(const std::string& token, std::stop_token stop) const {
    send<Ok>({"DELETE", "/api/device", token, {}, {}, false}, stop);
}

// The random UUID makes it unlikely that the boundary also occurs inside the PDF bytes.
std::string Api::newBoundary() {
    return "qv-" + text::uuid4(text::HexCase::upper);
}

std::string Api::multipartBody(std::string_view boundary, std::string_view pdf) {
    std::string body;
    // 160 bytes cover the fixed part lines around the two boundaries, so the appends below need no
    // further allocation.
    body.reserve(pdf.size() + 2 * boundary.size() + 160);
    body += "--";
    body += boundary;
    body += "\r\n";
    body += "Content-Disposition: form-data; name=\"files\"; filename=\"printed.pdf\"\r\n";
    body += "Content-Type: application/pdf\r\n";
    body += "\r\n";
    body += pdf;
    body += "\r\n--";
    body += boundary;
    body += "--\r\n";
    return body;
}

Printed Api::print(const std::string& token, const std::filesystem::path& pdf,
                   std::stop_token stop) const {
    const std::string boundary = newBoundary();
    // The whole file is read into memory first. A read failure throws filesystem_error, not a
    // transport error, before any network work.
    const std::string bytes = readFile(pdf);
    return send<Printed>({"POST", "/api/print", token, "multipart/form-data; boundary=" + boundary,
                          multipartBody(boundary, bytes), true},
                         stop);
}

std::optional<PrintStatus> Api::printStatus(const std::string& token, std::int64_t id,
                                            std::stop_token stop) const {
    try {
        return send<PrintStatus>({"GET", "/api/print/" + std::to_string(id), token, {}, {}, false},
                                 stop);
    } catch (const ApiError& e) {
        // Only a 404 status means the job is unknown and gives nothing; 401 and every other status
        // are thrown again.
        if (e.kind() == ApiError::Kind::status && e.code() == 404) return std::nullopt;
        throw;
    }
}

}  // namespace qv
