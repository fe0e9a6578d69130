/*
 * Validates a plug's host, builds plain-HTTP URLs for it and talks to it through the injectable
 * `fetch`, which defaults to `live` (libcurl). `info` reads the identity path and `call` posts one
 * JSON-RPC request to `/rpc`. Both turn transport, size, status and JSON problems into a
 * `ShellyError` of one of four kinds. The Wi-Fi and script methods are built on `call`. `install`
 * runs a fixed sequence of calls and uses `pieces` to send a script in chunks of at most
 * `pieceBytes`.
 */
#include "core/plug/Shelly.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <memory>

#include "core/platform/CappedBody.hpp"
#include "core/text/Text.hpp"

namespace qv {

// ---------------------------------------------------------------------------------------------
// Errors

ShellyError::ShellyError(Kind kind, std::string text, std::string host, std::string method,
                         std::string message)
    : std::runtime_error(std::move(text)),
      kind_(kind),
      host_(std::move(host)),
      method_(std::move(method)),
      message_(std::move(message)) {}

ShellyError ShellyError::noAnswer(std::string host) {
    std::string text = "Nothing answered at " + host + ".";
    return ShellyError(Kind::noAnswer, std::move(text), std::move(host), {}, {});
}

ShellyError ShellyError::notAShelly(std::string host) {
    std::string text = "What answered at " + host + " isn\u2019t a Shelly plug.";
    return ShellyError(Kind::notAShelly, std::move(text), std::move(host), {}, {});
}

// The text joins the method and message, e.g. "The plug refused Script.Create: no id came back";
// host stays empty for this kind.
ShellyError ShellyError::refused(std::string method, std::string message) {
    std::string text = "The plug refused " + method + ": " + message;
    return ShellyError(Kind::refused, std::move(text), {}, std::move(method), std::move(message));
}

ShellyError ShellyError::locked() {
    return ShellyError(Kind::locked, "The plug has a password of its own set.", {}, {}, {});
}

// ---------------------------------------------------------------------------------------------
// Text

std::vector<std::string> ShellyClient::pieces(std::string_view text, std::size_t bytes) {
    std::vector<std::string> out;
    // Empty text gives no pieces at all, not one empty piece.
    if (text.empty()) return out;

    UErrorCode status = U_ZERO_ERROR;
    // The root-locale character instance finds grapheme-cluster boundaries, so a base letter and
    // its combining marks stay together.
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // UTF-8 UText keeps the iterator's boundaries in byte offsets of `text` itself.
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    // The UText is closed on this path by hand; the unique_ptr frees the iterator in every case.
    if (U_FAILURE(status) || !characters) {
        utext_close(ut);
        throw std::runtime_error("text: no character break iterator");
    }
    characters->setText(ut, status);

    // `pieceEnd` is the last boundary taken into the current piece. A piece is cut only when the
    // next character would push it past `bytes` and the piece is not empty. With bytes=4 and
    // "abcdé" (é is two bytes), the boundaries are 1,2,3,4,6. At 6, 6-0>4, so "abcd" is emitted
    // and "é" becomes the last piece. A single character wider than `bytes` enters an empty piece
    // unchecked and so stands alone.
    std::size_t pieceStart = 0;
    std::size_t pieceEnd = 0;
    for (int32_t end = characters->next(); end != icu::BreakIterator::DONE;
         end = characters->next()) {
        const auto charEnd = static_cast<std::size_t>(end);
        if (pieceEnd > pieceStart && charEnd - pieceStart > bytes) {
            out.emplace_back(text.substr(pieceStart, pieceEnd - pieceStart));
            pieceStart = pieceEnd;
        }
        pieceEnd = charEnd;
    }
    // Emits the tail; the loop alone never emits the last piece.
    if (pieceEnd > pieceStart) out.emplace_back(text.substr(pieceStart, pieceEnd - pieceStart));
    utext_close(ut);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Hosts

namespace {

bool isDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool isPort(std::string_view s) {
    // Digits only, one to five of them, value 1–65535. "0" and "65536" fail, and "00080" passes as
    // 80.
    if (!isDigits(s) || s.size() > 5) return false;
    unsigned value = 0;
    for (char c : s) value = value * 10 + static_cast<unsigned>(c - '0');
    return value >= 1 && value <= 65535;
}

bool isLabel(std::string_view s) {
    // One DNS label: 1–63 ASCII letters, digits or hyphens, not starting or ending with a hyphen.
    if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
    for (char c : s) {
        bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Dotted labels; an IPv4 address passes this too.
bool isName(std::string_view s) {
    // Splits on every dot, so "a..b", ".a" or "a." fail on their empty label. Underscores and
    // non-ASCII names fail as well.
    if (s.empty() || s.size() > 253) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = s.find('.', start);
        if (!isLabel(s.substr(start, dot == std::string_view::npos ? dot : dot - start)))
            return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

bool isIPv6(std::string_view s) {
    // The length check bounds the copy. The copy exists because inet_pton needs a NUL-terminated
    // string.
    if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return false;
    std::string copy(s);
    in6_addr address{};
    return inet_pton(AF_INET6, copy.c_str(), &address) == 1;
}

bool isSafeHost(std::string_view host) {
    // Bracketed form: "[::1]" or "[::1]:8080" pass. Anything else after the bracket, such as
    // "[::1]x", fails.
    if (!host.empty() && host.front() == '[') {
        std::size_t close = host.find(']');
        if (close == std::string_view::npos || !isIPv6(host.substr(1, close - 1))) return false;
        std::string_view rest = host.substr(close + 1);
        return rest.empty() || (rest.front() == ':' && isPort(rest.substr(1)));
    }
    // Unbracketed, the first colon splits name from port, so a bare "::1" fails (empty name) and
    // "h:80:1" fails (bad port).
    std::size_t colon = host.find(':');
    if (colon == std::string_view::npos) return isName(host);
    return isName(host.substr(0, colon)) && isPort(host.substr(colon + 1));
}

}  // namespace

std::optional<std::string> ShellyClient::url(std::string_view host, std::string_view path) {
    if (!isSafeHost(host)) return std::nullopt;
    // The host is used exactly as given; `path` is not checked and comes only from the callers
    // here.
    return "http://" + std::string(host) + std::string(path);
}

// ---------------------------------------------------------------------------------------------
// Live fetch

namespace {

std::string tooLargeText(std::size_t max) { return "its answer was larger than " + sizeText(max); }

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

HttpAnswer ShellyClient::live(const HttpRequest& request) {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw std::runtime_error("curl: no handle");
    CURL* c = curl.get();
    HttpAnswer answer;

    // A plug is on the local network: no proxy may see it, and it has no business redirecting.
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    // Without signals, libcurl's time-outs and name lookups do not rely on SIGALRM, which matters
    // when other threads run.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    // CappedBody collects the body up to `maxBytes` and sets its flag when more arrives.
    CappedBody body{{}, request.maxBytes, false};
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CappedBody::write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    // This also lets libcurl refuse an answer whose announced length already passes the cap, which
    // shows up as CURLE_FILESIZE_EXCEEDED.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBytes));

    curl_slist* raw = nullptr;
    for (const auto& [name, value] : request.headers)
        raw = curl_slist_append(raw, (name + ": " + value).c_str());
    // Script pieces pass 1 KiB; a plug need not know "Expect: 100-continue".
    if (request.method == "POST") raw = curl_slist_append(raw, "Expect:");
    // The list must stay alive until `curl_easy_perform` returns, so it is owned here for the
    // whole function.
    std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
    if (raw) curl_easy_setopt(c, CURLOPT_HTTPHEADER, raw);

    if (request.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // libcurl does not copy POSTFIELDS; `request.body` outlives the transfer because `request`
        // is held by reference.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CURLcode result = curl_easy_perform(c);
    // Both ways of passing the cap, during the body or from the announced size, become the same
    // AnswerTooLarge.
    if (body.tooLarge || result == CURLE_FILESIZE_EXCEEDED)
        throw AnswerTooLarge(tooLargeText(request.maxBytes));
    if (result != CURLE_OK) throw std::runtime_error(curl_easy_strerror(result));
    long status = 0;
    // Only reached after a successful transfer; the status stays 0 if libcurl reports none.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    answer.status = static_cast<int>(status);
    answer.body = std::move(body.bytes);
    return answer;
}

// ---------------------------------------------------------------------------------------------
// Identity and RPC

ShellyInfo ShellyClient::info(const std::string& host, std::chrono::milliseconds timeout) const {
    // A host that fails the URL check is reported as no answer, not as a bad host.
    auto address = url(host, "/shelly");
    if (!address) throw ShellyError::noAnswer(host);

    HttpAnswer answer;
    try {
        // The request uses the default 1 MiB cap and the caller's time-out.
        answer = fetch(HttpRequest{"GET", *address, {}, {}, timeout});
    } catch (const AnswerTooLarge&) {
        throw ShellyError::notAShelly(host);  // a plug's identity is a few hundred bytes
    } catch (...) {
        throw ShellyError::noAnswer(host);
    }
    // Any status other than 200, including 401, counts as not a plug.
    if (answer.status != 200) throw ShellyError::notAShelly(host);

    ShellyInfo info;
    try {
        Json body = wire::parseObject(answer.body);
        // A missing or non-string id throws DecodeError and so becomes notAShelly.
        info.id = text::lower(wire::string(body, "id"));
        info.model = wire::optString(body, "model").value_or("");
        // `gen` defaults to 2 when absent.
        info.gen = wire::optInteger(body, "gen").value_or(2);
        info.authEnabled = wire::optBoolean(body, "auth_en").value_or(false);
    } catch (const DecodeError&) {
        throw ShellyError::notAShelly(host);
    }
    // Keeps the header's rule that an id is never empty.
    if (info.id.empty()) throw ShellyError::notAShelly(host);
    return info;
}

Json ShellyClient::call(const std::string& host, const std::string& method, const Json& params,
                        std::chrono::milliseconds timeout) const {
    auto address = url(host, "/rpc");
    if (!address) throw ShellyError::noAnswer(host);

    Json body = Json::object();
    // Every request carries the same id, since only one call is in flight per request.
    body["id"] = 1;
    body["src"] = "qv";
    body["method"] = method;
    // Non-object params, e.g. null or an array, are sent as {}.
    body["params"] = params.is_object() ? params : Json::object();

    HttpAnswer answer;
    try {
        answer = fetch(HttpRequest{
            "POST", *address, {{"Content-Type", "application/json"}}, body.dump(), timeout});
    } catch (const AnswerTooLarge& e) {
        // The error text reads "its answer was larger than …", built from the cap.
        throw ShellyError::refused(method, e.what());
    } catch (...) {
        throw ShellyError::noAnswer(host);
    }
    // 401 is checked before the body is looked at, so a locked plug never reads as refused.
    if (answer.status == 401) throw ShellyError::locked();

    // With exceptions off, bad JSON yields a discarded value instead of throwing.
    Json reply = Json::parse(answer.body, nullptr, false);
    if (reply.is_discarded() || !reply.is_object())
        throw ShellyError::refused(method,
                                   "answered " + std::to_string(answer.status) + " without JSON");

    // An error object wins over any status. Its message is used if it is a string, else its
    // numeric code: {"error":{"code":-103}} gives "error -103". With neither, the text is just
    // "error ".
    if (auto error = reply.find("error"); error != reply.end() && error->is_object()) {
        auto message = error->find("message");
        if (message != error->end() && message->is_string())
            throw ShellyError::refused(method, message->get<std::string>());
        auto code = error->find("code");
        std::string codeText = (code != error->end() && code->is_number()) ? code->dump() : "";
        throw ShellyError::refused(method, "error " + codeText);
    }

    auto result = reply.find("result");
    // A result object is returned whatever the status is.
    if (result != reply.end() && result->is_object()) return *result;
    // An error status is not a success just because the body carries no error object.
    if (answer.status < 200 || answer.status > 299)
        throw ShellyError::refused(
            method, "answered " + std::to_string(answer.status) + " without a result");
    // A 2xx answer with no result object gives {}.
    return Json::object();
}

// ---------------------------------------------------------------------------------------------
// Methods

void ShellyClient::setWifi(const std::string& host, const std::string& ssid,
                           const std::string& password) const {
    // Turns on station mode with these credentials.
    Json params = {{"config", {{"sta", {{"ssid", ssid}, {"pass", password}, {"enable", true}}}}}};
    call(host, "Wifi.SetConfig", params, callTimeout);
}

ShellyClient::WifiStatus ShellyClient::wifiStatus(const std::string& host) const {
    // Missing or non-string fields leave `status` empty and `ip` unset, so `joined()` is false.
    Json result = call(host, "Wifi.GetStatus", Json::object(), callTimeout);
    WifiStatus status;
    if (auto s = result.find("status"); s != result.end() && s->is_string())
        status.status = s->get<std::string>();
    if (auto ip = result.find("sta_ip"); ip != result.end() && ip->is_string())
        status.ip = ip->get<std::string>();
    return status;
}

void ShellyClient::closeOwnNetwork(const std::string& host) const {
    // Turns off the plug's own access point.
    Json params = {{"config", {{"ap", {{"enable", false}}}}}};
    call(host, "Wifi.SetConfig", params, callTimeout);
}

namespace {

// No id, or one that `wire::asInteger` rejects, gives nullopt instead of throwing.
std::optional<std::int64_t> integerID(const Json& object) {
    auto id = object.find("id");
    if (id == object.end()) return std::nullopt;
    try {
        return wire::asInteger(*id, "id");
    } catch (const DecodeError&) {
        return std::nullopt;
    }
}

}  // namespace

std::int64_t ShellyClient::install(const std::string& host, const std::string& script) const {
    const std::string name(scriptName);
    // Each call below throws on failure, so a failure stops the sequence at that step.
    Json listed = call(host, "Script.List", Json::object(), callTimeout);

    std::vector<Json> scripts;
    // One non-object entry discards the whole list, so no existing script is found and a new one
    // is created.
    if (auto list = listed.find("scripts"); list != listed.end() && list->is_array()) {
        for (const auto& entry : *list) {
            if (!entry.is_object()) {
                scripts.clear();
                break;
            }
            scripts.push_back(entry);
        }
    }

    std::optional<std::int64_t> id;
    for (const auto& entry : scripts) {
        auto n = entry.find("name");
        // The first script with a matching name is reused. If that entry has no integer id, `id`
        // stays empty and a new script is created.
        if (n != entry.end() && n->is_string() && n->get<std::string>() == name) {
            id = integerID(entry);
            break;
        }
    }

    if (id) {
        // The running script is stopped before its code is replaced.
        call(host, "Script.Stop", {{"id", *id}}, callTimeout);
    } else {
        Json created = call(host, "Script.Create", {{"name", name}}, callTimeout);
        id = integerID(created);
        if (!id) throw ShellyError::refused("Script.Create", "no id came back");
    }

    // The first piece replaces the stored code (append false), and every later piece is appended
    // after it.
    bool append = false;
    for (const auto& piece : pieces(script, pieceBytes)) {
        call(host, "Script.PutCode", {{"id", *id}, {"code", piece}, {"append", append}},
             callTimeout);
        append = true;
    }
    call(host, "Script.SetConfig", {{"id", *id}, {"config", {{"enable", true}}}}, callTimeout);
    // Switch 0 is set to start off after power-up.
    call(host, "Switch.SetConfig", {{"id", 0}, {"config", {{"initial_state", "off"}}}},
         callTimeout);
    call(host, "Script.Start", {{"id", *id}}, callTimeout);
    return *id;
}

}  // namespace qv
