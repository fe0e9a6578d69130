// A plug's answers: every operation of the client either gives its value or fails with a
// ShellyError. The first byte picks the HTTP status; the rest is the body of every answer.

#include "core/plug/Shelly.hpp"
#include "core/text/Text.hpp"
#include "fuzz/Fuzz.hpp"

using namespace qv;
using namespace std::chrono_literals;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr int statuses[] = {200, 200, 200, 401, 404, 500, 302, 0};
    const int status = size ? statuses[data[0] % 8] : 200;
    const std::string body(fuzz::text(size ? data + 1 : data, size ? size - 1 : 0));
    const ShellyClient client([&](const HttpRequest&) { return HttpAnswer{body, status}; });
    const std::string host = "192.168.33.1";  // never reached: the fetch above answers

    fuzz::reads<ShellyError>([&] {
        auto info = client.info(host, 1s);
        QV_FUZZ_CHECK(!info.id.empty());
        QV_FUZZ_CHECK(info.id == text::lower(info.id));
    });
    fuzz::reads<ShellyError>([&] { client.wifiStatus(host); });
    fuzz::reads<ShellyError>([&] { client.setWifi(host, "Home", "secret"); });
    fuzz::reads<ShellyError>([&] { client.closeOwnNetwork(host); });
    fuzz::reads<ShellyError>([&] { client.install(host, "let x = 1;"); });
    fuzz::reads<ShellyError>([&] { client.call(host, "Shelly.GetStatus", Json::object(), 1s); });
    return 0;
}
