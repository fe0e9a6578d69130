#pragma once

// DNS-SD (Bonjour) browsing and resolving behind one seam. Callbacks are delivered while the
// caller sits in run(); a fake may deliver them from other threads as well, so a user keeps
// what the callbacks share under a lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/Clock.hpp"

namespace qv {

// One service instance as the browser reports it.
struct ServiceEndpoint {
    std::string name;  // instance name, as announced
    std::string type;  // "_shelly._tcp."
    std::string domain;
    std::uint32_t interfaceIndex = 0;

    bool operator==(const ServiceEndpoint&) const = default;
};

// Where a resolved service answers: the address in its usual text form (an IPv6 address may
// carry a zone such as %en0) and the port.
struct RemoteAddress {
    std::string host;
    std::uint16_t port = 0;
    bool ipv6 = false;

    bool operator==(const RemoteAddress&) const = default;
};

enum class ConnectionState { preparing, waiting, ready, failed, cancelled };

struct ConnectionEvent {
    ConnectionState state = ConnectionState::preparing;
    // With `ready`: the remote end, or nothing when the platform gave no usable one.
    std::optional<RemoteAddress> remote;
};

class ServiceBrowser {
  public:
    // A running browse or resolve; destroying it cancels it, and no callback follows.
    class Task {
      public:
        virtual ~Task() = default;
    };

    using ResultsChanged = std::function<void(std::vector<ServiceEndpoint>)>;
    using StateChanged = std::function<void(ConnectionEvent)>;

    virtual ~ServiceBrowser() = default;

    // Browses `type` in the default domain; `changed` gets the complete current set each time it
    // changes.
    virtual std::unique_ptr<Task> browse(const std::string& type, ResultsChanged changed) = 0;
    // Resolves one service to an address; `changed` follows the state until it is cancelled.
    virtual std::unique_ptr<Task> resolve(const ServiceEndpoint& endpoint,
                                          StateChanged changed) = 0;
    // Delivers the running tasks' callbacks until `deadline` on `clock`, or until `done()`.
    virtual void run(Clock& clock, Clock::MonoTime deadline, const std::function<bool()>& done) = 0;

    // The dns_sd.h implementation: the Mac's own service, or the Avahi compatibility library.
    static std::unique_ptr<ServiceBrowser> dnsSd();
};

}  // namespace qv
