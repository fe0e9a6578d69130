// The service client as the build users install has it (no QV_LOOPBACK_HTTP): plain HTTP goes
// nowhere, loopback included, whichever address the device record or QV_SERVER gives.

#include <gtest/gtest.h>

#include <string>

#include "core/service/Api.hpp"
#include "tests/fakes/FakeService.hpp"
#include "tests/fakes/TempDir.hpp"

namespace qv {
namespace {

using test::FakeService;

// The "local" filter value is what the HTTPS test reads back to prove a response was parsed.
test::Reply configReply() {
    test::Reply reply;
    reply.body = R"({"filter":"local"})";
    return reply;
}

TEST(HttpsOnly, PlainHttpIsRefusedEvenToLoopback) {
    FakeService service;
    service.on("GET", "/api/device/config", configReply());
    const std::string port = std::to_string(service.port());
    // These are four spellings of a loopback server over plain HTTP: the fake's own non-TLS URL,
    // the name localhost, an IPv6 literal, and an upper-case scheme with a trailing slash.
    for (const std::string& server :
         {service.url(), "http://localhost:" + port, "http://[::1]:" + port,
          "HTTP://127.0.0.1:" + port + "/"}) {
        SCOPED_TRACE(server);
        Api::Options options;
        options.timeout = std::chrono::seconds{5};
        // connectTo pins any connection to the fake's port, so a request that did go out would be
        // counted below.
        options.connectTo = "127.0.0.1:" + port;
        try {
            Api(server, options).config("tok-1");
            ADD_FAILURE() << "sent over plain HTTP";
        } catch (const TransportError& e) {
            EXPECT_EQ(e.reason(), TransportError::Reason::badRequest);
            EXPECT_STREQ(e.what(), "The service address must use HTTPS.");
        }
    }
    // Zero recorded requests shows the refusal happens before any connection is made.
    EXPECT_EQ(service.count(), 0u);
    for (const char* host : {"127.0.0.1", "localhost", "::1", "[::1]"})
        EXPECT_FALSE(plainHttpAllowed(host)) << host;
}

TEST(HttpsOnly, HttpsToTheServiceStillWorks) {
    test::TempDir dir;
    // The self-signed certificate is written into the temp folder, and caFile makes the client
    // trust it.
    const auto tls = test::makeSelfSigned(dir.path());
    FakeService service(tls);
    service.on("GET", "/api/device/config", configReply());
    Api::Options options;
    options.timeout = std::chrono::seconds{5};
    options.caFile = tls.certFile;
    EXPECT_EQ(Api(service.url(), options).config("tok-1").filter, "local");
    // The token passed to config is sent as a Bearer header.
    EXPECT_EQ(service.last().header("Authorization"), "Bearer tok-1");
}

}  // namespace
}  // namespace qv
