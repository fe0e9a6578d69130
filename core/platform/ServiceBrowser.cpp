/*
 * Browses for and resolves DNS-SD services through the dns_sd API, all driven by one poll loop.
 * Each task owns its DNSServiceRefs through Ref, which lists them in the browser's Registry only
 * after a call has started them. run() polls the sockets of every listed ref and hands ready ones
 * to DNSServiceProcessResult, which calls a task's static callback with the task as its context. A
 * browse task keeps the set of endpoints it has seen and reports the whole set after each batch. A
 * resolve task chains a resolve into A and AAAA queries and reports exactly once: the first
 * address, or a failure.
 */
#include "core/platform/ServiceBrowser.hpp"

#include <arpa/inet.h>
#include <dns_sd.h>
#include <net/if.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace qv {
namespace {

class DnsSdBrowser;

// Every DNSServiceRef of the live tasks, so run() can wait on their sockets.
class Registry {
  public:
    void add(DNSServiceRef ref) {
        std::lock_guard l(m_);
        refs_.push_back(ref);
    }
    // Removes every copy of the ref; a ref not listed is left as it is.
    void remove(DNSServiceRef ref) {
        std::lock_guard l(m_);
        refs_.erase(std::remove(refs_.begin(), refs_.end(), ref), refs_.end());
    }
    // run() asks this before processing a ready ref, because an earlier callback in the same round
    // may have deallocated it.
    bool has(DNSServiceRef ref) const {
        std::lock_guard l(m_);
        return std::find(refs_.begin(), refs_.end(), ref) != refs_.end();
    }
    // Returns a copy, so run() polls without the lock while callbacks add or remove refs.
    std::vector<DNSServiceRef> all() const {
        std::lock_guard l(m_);
        return refs_;
    }

  private:
    mutable std::mutex m_;
    std::vector<DNSServiceRef> refs_;
};

// Owns one DNSServiceRef: registered while alive, deallocated (which cancels it) at the end.
class Ref {
  public:
    explicit Ref(Registry& registry) : registry_(registry) {}
    ~Ref() { reset(); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;

    // This is the slot the DNSService call fills. adopt() follows only a successful start, so a
    // ref that failed to start is never polled.
    DNSServiceRef* out() { return &ref_; }
    void adopt() { registry_.add(ref_); }
    // Takes the ref out of the registry before deallocating it, so run() never sees it again.
    void reset() {
        if (!ref_) return;
        registry_.remove(ref_);
        DNSServiceRefDeallocate(ref_);
        ref_ = nullptr;
    }

  private:
    Registry& registry_;
    DNSServiceRef ref_ = nullptr;
};

class BrowseTask final : public ServiceBrowser::Task {
  public:
    BrowseTask(Registry& registry, const std::string& type, ServiceBrowser::ResultsChanged changed)
        : ref_(registry), changed_(std::move(changed)) {
        // No domain: the default one. A browser that cannot start just never reports.
        if (DNSServiceBrowse(ref_.out(), 0, 0, type.c_str(), nullptr, &BrowseTask::reply, this) ==
            kDNSServiceErr_NoError)
            ref_.adopt();
    }

  private:
    // An add puts the endpoint in the set unless it is already there; anything else removes it.
    // Errors and null fields are dropped without a report. The report waits until MoreComing is
    // clear: three adds flagged 1, 1, 0 give one call listing three endpoints.
    static void DNSSD_API reply(DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                DNSServiceErrorType error, const char* name, const char* type,
                                const char* domain, void* context) {
        auto* self = static_cast<BrowseTask*>(context);
        if (error != kDNSServiceErr_NoError || !name || !type || !domain) return;
        ServiceEndpoint endpoint{name, type, domain, interfaceIndex};
        auto& current = self->current_;
        auto it = std::find(current.begin(), current.end(), endpoint);
        if (flags & kDNSServiceFlagsAdd) {
            if (it == current.end()) current.push_back(endpoint);
        } else if (it != current.end()) {
            current.erase(it);
        }
        if (!(flags & kDNSServiceFlagsMoreComing)) self->changed_(current);
    }

    Ref ref_;
    ServiceBrowser::ResultsChanged changed_;
    // Endpoints added and not yet removed, compared with ServiceEndpoint's ==.
    std::vector<ServiceEndpoint> current_;
};

// Resolve gives the host name and port; the address comes from an A and an AAAA record query
// (the compatibility library has no address lookup). The first address ends it.
class ResolveTask final : public ServiceBrowser::Task {
  public:
    ResolveTask(Registry& registry, const ServiceEndpoint& endpoint,
                ServiceBrowser::StateChanged changed)
        : resolve_(registry), a_(registry), aaaa_(registry), changed_(std::move(changed)) {
        // A start failure is only recorded here. resolve() reports it through reportFailedStart
        // once the task is built.
        if (DNSServiceResolve(resolve_.out(), 0, endpoint.interfaceIndex, endpoint.name.c_str(),
                              endpoint.type.c_str(), endpoint.domain.c_str(),
                              &ResolveTask::resolved, this) == kDNSServiceErr_NoError) {
            resolve_.adopt();
        } else {
            failed_ = true;
        }
    }

    // A resolve that could not start has failed; the caller hears it at once.
    void reportFailedStart() {
        if (failed_) fail();
    }

  private:
    static void DNSSD_API resolved(DNSServiceRef, DNSServiceFlags, uint32_t interfaceIndex,
                                   DNSServiceErrorType error, const char*, const char* hostTarget,
                                   uint16_t port, uint16_t, const unsigned char*, void* context) {
        auto* self = static_cast<ResolveTask*>(context);
        // Once the address queries have started or a result has been reported, further resolve
        // replies are ignored.
        if (self->finished_ || self->querying_) return;
        if (error != kDNSServiceErr_NoError || !hostTarget) return self->fail();
        // The port arrives in network byte order.
        self->port_ = ntohs(port);
        self->interface_ = interfaceIndex;
        self->querying_ = true;
        bool any = false;
        if (DNSServiceQueryRecord(self->a_.out(), 0, interfaceIndex, hostTarget, kDNSServiceType_A,
                                  kDNSServiceClass_IN, &ResolveTask::address,
                                  self) == kDNSServiceErr_NoError) {
            self->a_.adopt();
            any = true;
        }
        if (DNSServiceQueryRecord(self->aaaa_.out(), 0, interfaceIndex, hostTarget,
                                  kDNSServiceType_AAAA, kDNSServiceClass_IN, &ResolveTask::address,
                                  self) == kDNSServiceErr_NoError) {
            self->aaaa_.adopt();
            any = true;
        }
        // The task fails only when neither query could start. One working query is enough.
        if (!any) self->fail();
    }

    static void DNSSD_API address(DNSServiceRef, DNSServiceFlags flags, uint32_t,
                                  DNSServiceErrorType error, const char*, uint16_t type, uint16_t,
                                  uint16_t length, const void* data, uint32_t, void* context) {
        auto* self = static_cast<ResolveTask*>(context);
        if (self->finished_) return;
        // Removal events and errors do not end the task; it keeps waiting for another record.
        if (error != kDNSServiceErr_NoError || !(flags & kDNSServiceFlagsAdd) || !data) return;
        char text[INET6_ADDRSTRLEN] = {};
        RemoteAddress remote;
        remote.port = self->port_;
        // The length must match the record type: 4 bytes for A, 16 for AAAA. Anything else is
        // skipped.
        if (type == kDNSServiceType_A && length == 4) {
            if (!inet_ntop(AF_INET, data, text, sizeof text)) return;
            remote.host = text;
        } else if (type == kDNSServiceType_AAAA && length == 16) {
            if (!inet_ntop(AF_INET6, data, text, sizeof text)) return;
            remote.host = text;
            remote.ipv6 = true;
            const auto* bytes = static_cast<const unsigned char*>(data);
            char name[IF_NAMESIZE] = {};
            // Link-local addresses carry their interface, as the platform writes them.
            if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80 && self->interface_ != 0 &&
                if_indextoname(self->interface_, name))
                remote.host += std::string("%") + name;
        } else {
            return;
        }
        // This is set before reporting, so a later reply from the other query is dropped.
        self->finished_ = true;
        self->changed_({ConnectionState::ready, remote});
    }

    void fail() {
        // Set here too, so a failure is reported at most once and later replies are ignored.
        finished_ = true;
        changed_({ConnectionState::failed, {}});
    }

    Ref resolve_;
    Ref a_;
    Ref aaaa_;
    ServiceBrowser::StateChanged changed_;
    // The port and interface are kept from the resolve reply for the address step.
    std::uint16_t port_ = 0;
    std::uint32_t interface_ = 0;
    bool querying_ = false;
    bool finished_ = false;
    bool failed_ = false;
};

class DnsSdBrowser final : public ServiceBrowser {
  public:
    std::unique_ptr<Task> browse(const std::string& type, ResultsChanged changed) override {
        return std::make_unique<BrowseTask>(registry_, type, std::move(changed));
    }

    std::unique_ptr<Task> resolve(const ServiceEndpoint& endpoint, StateChanged changed) override {
        auto task = std::make_unique<ResolveTask>(registry_, endpoint, std::move(changed));
        task->reportFailedStart();
        return task;
    }

    // Loops until done() is true or the deadline passes. The ref list is read again on each pass,
    // so refs started by callbacks get polled.
    void run(Clock& clock, Clock::MonoTime deadline, const std::function<bool()>& done) override {
        while (!done()) {
            auto left = deadline - clock.monotonic();
            if (left <= Clock::MonoTime::duration::zero()) return;
            // Rounding up keeps a leftover such as 0.4 ms from becoming a zero timeout that would
            // spin. The wait is capped at 60 s so it fits an int.
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();

            std::vector<DNSServiceRef> refs = registry_.all();
            std::vector<pollfd> fds;
            for (DNSServiceRef ref : refs) fds.push_back({DNSServiceRefSockFD(ref), POLLIN, 0});
            int ready =
                ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(ms, 60'000)));
            // EINTR just starts a new pass. Any other poll error ends run().
            if (ready < 0 && errno != EINTR) return;
            for (std::size_t i = 0; ready > 0 && i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                // A callback may have cancelled another task's ref in this round.
                if (!registry_.has(refs[i])) continue;
                // A ref that fails to process is dropped from polling; its owner still deallocates
                // it.
                if (DNSServiceProcessResult(refs[i]) != kDNSServiceErr_NoError)
                    registry_.remove(refs[i]);
                // done() is checked after each callback, so a finished wait returns without
                // handling more refs.
                if (done()) return;
            }
        }
    }

  private:
    Registry registry_;
};

}  // namespace

std::unique_ptr<ServiceBrowser> ServiceBrowser::dnsSd() {
    return std::make_unique<DnsSdBrowser>();
}

}  // namespace qv
