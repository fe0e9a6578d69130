#include "app/install/Fetch.hpp"

#include <curl/curl.h>

#include "core/platform/CappedBody.hpp"

#include <memory>
#include <stdexcept>

namespace qv::app::fetch {

namespace {

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

size_t drop(char*, size_t size, size_t count, void*) {
    return size * count;
}

bool loopbackHttp(const std::string& url) {
    for (const char* prefix :
         {"http://127.0.0.1:", "http://127.0.0.1/", "http://[::1]:", "http://[::1]/"})
        if (url.rfind(prefix, 0) == 0) return true;
    return false;
}

}  // namespace

long status(const std::string& url, std::chrono::milliseconds timeout) {
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) return 0;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &drop);
    if (curl_easy_perform(c) != CURLE_OK) return 0;
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

std::string body(const std::string& url, std::size_t maxBytes) {
    const bool local = loopbackHttp(url);
    if (!local && url.rfind("https://", 0) != 0)
        throw std::runtime_error("Refused to download over plain HTTP: " + url);
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) throw std::runtime_error("Couldn't start a download.");
    CURL* c = curl.get();
    CappedBody sink{{}, maxBytes, false};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, local ? "http" : "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    if (local) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    // A stalled transfer ends after a minute without data, like the platform's session would.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CappedBody::write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    CURLcode result = curl_easy_perform(c);
    if (sink.tooLarge) throw std::runtime_error("The download is larger than expected.");
    if (result != CURLE_OK) throw std::runtime_error(curl_easy_strerror(result));
    return std::move(sink.bytes);
}

}  // namespace qv::app::fetch
