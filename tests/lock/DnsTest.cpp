/*
 * Tests for Dns, which points the DNS of every enabled network service at the filter's loopback
 * address 127.0.0.53. The tests also cover saving each service's first servers to saved-dns.json,
 * restoring them, adding the loopback alias, rewriting the resolver settings and name lists, and
 * probing whether the resolver answers. The fixture builds Dns over a temporary folder, a
 * FakeTools that records each tool call and holds fake network services, and a fake clock. Each
 * test drives Dns and then compares the recorded calls, the files and the log. One test forks
 * children that die at each successive tool call and checks that a fresh Dns still restores the
 * first servers.
 */
#include "lock/Dns.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/platform/Files.hpp"

#include "tests/fakes/FakeClock.hpp"
#include "tests/fakes/FakeResolver.hpp"
#include "tests/fakes/FakeTools.hpp"
#include "tests/fakes/TempDir.hpp"

namespace qv {
namespace {

using Args = std::vector<std::string>;
using test::FakeTools;

class DnsTest : public ::testing::Test {
protected:
    // Builds a Dns that shares the fixture's folder, tools and clock; only the probe target
    // differs between tests, and the label "com.quorvane.dns" is the one later seen in the
    // launchctl kickstart call.
    Dns dnsWith(ProbeTarget probe) {
        return Dns({dir.path(), "com.quorvane.dns", paths, std::move(probe)}, places, tools, clock);
    }
    std::string log() const { return dir.read("quorvane.log"); }
    // Emptied in place: the log stays open, and a removal is seen only a moment later.
    void clearLog() const { dir.write("quorvane.log", ""); }
    bool savedExists() const { return std::filesystem::exists(dir / "saved-dns.json"); }

    test::TempDir dir;
    Places places{dir.path()};
    ToolPaths paths;  // only names here: the fake runs nothing
    FakeTools tools{paths};
    test::FakeClock clock;
    // Members are built in declaration order, so dir, places, paths, tools and clock must all come
    // before this line, because dnsWith reads every one of them.
    Dns dns = dnsWith({});

    // Expected argument lists for listing services, flushing the cache and sending HUP to
    // mDNSResponder.
    const Args list = {"-listallnetworkservices"};
    const Args flush = {"-flushcache"};
    const Args hup = {"-HUP", "mDNSResponder"};
};

TEST_F(DnsTest, PointingSavesFirstServersSkipsTheFilterAndFlushesOnlyOnChange) {
    // Bluetooth PAN is disabled and so is never read. Thunderbolt Bridge already uses the filter's
    // address, so it is read but neither set nor saved.
    tools.setServices({{"Wi-Fi", true, {"192.168.1.1", "fd00::1"}},
                       {"Ethernet", true, {}},
                       {"Thunderbolt Bridge", true, {"127.0.0.53"}},
                       {"Bluetooth PAN", false, {"8.8.8.8"}}});
    EXPECT_TRUE(dns.pointDnsHere());
    // The expected order is one listing, then for each enabled service a get followed by a set
    // only if it differs, and finally a single flush and HUP after all services are done.
    std::vector<FakeTools::Call> expected = {
        {paths.networksetup, list},
        {paths.networksetup, {"-getdnsservers", "Wi-Fi"}},
        {paths.networksetup, {"-setdnsservers", "Wi-Fi", "127.0.0.53"}},
        {paths.networksetup, {"-getdnsservers", "Ethernet"}},
        {paths.networksetup, {"-setdnsservers", "Ethernet", "127.0.0.53"}},
        {paths.networksetup, {"-getdnsservers", "Thunderbolt Bridge"}},
        {paths.dscacheutil, flush},
        {paths.killall, hup},
    };
    EXPECT_EQ(tools.calls(), expected);
    // Keys come out sorted, and Ethernet's lack of servers is saved as an empty list, so that a
    // restore can empty it again.
    EXPECT_EQ(dir.read("saved-dns.json"), R"({"Ethernet":[],"Wi-Fi":["192.168.1.1","fd00::1"]})");
    EXPECT_EQ(tools.dnsOf("Bluetooth PAN"), Args{"8.8.8.8"});

    // Everything points here already: nothing set, nothing written, no flush.
    tools.clearCalls();
    EXPECT_FALSE(dns.pointDnsHere());
    EXPECT_EQ(tools.callsTo(paths.dscacheutil).size(), 0u);
    // Four calls: the listing plus one get for each of the three enabled services, and no sets.
    EXPECT_EQ(tools.callsTo(paths.networksetup).size(), 4u);

    // A manual change in between is undone; the first servers stay saved.
    tools.setDns("Wi-Fi", {"9.9.9.9"});
    EXPECT_TRUE(dns.pointDnsHere());
    EXPECT_EQ(tools.dnsOf("Wi-Fi"), Args{"127.0.0.53"});
    EXPECT_EQ(dir.read("saved-dns.json"), R"({"Ethernet":[],"Wi-Fi":["192.168.1.1","fd00::1"]})");
}

TEST_F(DnsTest, PointingWithFailuresOrNoServices) {
    // With nothing listed there is nothing to change, so the result is false and no saved file is
    // created.
    EXPECT_FALSE(dns.pointDnsHere());  // no services listed
    EXPECT_FALSE(savedExists());

    tools.setServices({{"Wi-Fi", true, {"192.168.1.1"}}, {"Ethernet", true, {"10.0.0.1"}}});
    tools.failSetFor("Wi-Fi");
    // The result is still true because Ethernet did change, even though Wi-Fi refused; one failing
    // service does not stop the others.
    EXPECT_TRUE(dns.pointDnsHere());
    EXPECT_EQ(tools.dnsOf("Ethernet"), Args{"127.0.0.53"});
    EXPECT_NE(log().find("ERROR lock: couldn't set DNS on a network service\n"), std::string::npos);
    auto saved = Dns::decodeSaved(dir.read("saved-dns.json"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->at("Ethernet"), Args{"10.0.0.1"});

    tools.failSetFor("Ethernet");
    tools.setDns("Ethernet", {"10.0.0.2"});
    std::filesystem::remove(dir / "saved-dns.json");
    // Every set failed: nothing changed, but each entry went to disk before its attempt; a
    // restore only puts the services' own servers back.
    EXPECT_FALSE(dns.pointDnsHere());
    EXPECT_EQ(dir.read("saved-dns.json"), R"({"Ethernet":["10.0.0.2"],"Wi-Fi":["192.168.1.1"]})");
}

TEST_F(DnsTest, AFailedReadOfAServiceLeavesItAloneAndSaysWhy) {
    tools.setServices({{"Wi-Fi", true, {"192.168.1.1", "1.1.1.1"}}, {"Ethernet", true, {"10.0.0.1"}}});
    tools.failGetFor("Wi-Fi");
    // Wi-Fi's servers cannot be read, so there is nothing to save for it; the test expects it to
    // be skipped rather than switched blind.
    EXPECT_TRUE(dns.pointDnsHere());
    EXPECT_EQ(tools.dnsOf("Wi-Fi"), (Args{"192.168.1.1", "1.1.1.1"}));
    EXPECT_EQ(tools.dnsOf("Ethernet"), Args{"127.0.0.53"});
    // No set call may name Wi-Fi at all, not even one that fails.
    for (const auto& call : tools.callsTo(paths.networksetup))
        EXPECT_NE(call, (Args{"-setdnsservers", "Wi-Fi", "127.0.0.53"}));
    EXPECT_EQ(dir.read("saved-dns.json"), R"({"Ethernet":["10.0.0.1"]})");
    // The log line carries the tool's own error text after the service name.
    EXPECT_NE(log().find("ERROR lock: couldn't read the DNS servers of \"Wi-Fi\", so it is left as "
                         "it is: ** Error: Unable to read the DNS servers.\n"),
              std::string::npos)
        << log();

    // A restore puts back only what was really read.
    dns.restoreDns();
    EXPECT_EQ(tools.dnsOf("Wi-Fi"), (Args{"192.168.1.1", "1.1.1.1"}));
    EXPECT_EQ(tools.dnsOf("Ethernet"), Args{"10.0.0.1"});
}

// A folder sitting at the saved file's path makes the save fail, and the service must then keep
// its servers: saving comes before switching.
TEST_F(DnsTest, AServiceIsNotSwitchedWhenItsServersCannotBeSaved) {
    tools.setServices({{"Wi-Fi", true, {"192.168.1.1"}}});
    std::filesystem::create_directory(dir / "saved-dns.json");  // the write cannot replace it
    EXPECT_FALSE(dns.pointDnsHere());
    EXPECT_EQ(tools.dnsOf("Wi-Fi"), Args{"192.168.1.1"});
    EXPECT_NE(log().find("ERROR lock: couldn't save the DNS servers of \"Wi-Fi\""), std::string::npos);
}

// The services' servers kept in a file, so that they outlive a killed process the way the
// system's own settings do.
void storeModel(const FakeTools& tools, const std::filesystem::path& file) {
    // Each service is stored as a three-element array [name, enabled, servers], the layout that
    // loadModel reads back by position.
    Json model = Json::array();
    for (const auto& s : tools.services()) model.push_back({s.name, s.enabled, s.dns});
    files::writeAtomic(file, model.dump(), 0644);
}

std::vector<FakeTools::Service> loadModel(const std::filesystem::path& file) {
    std::vector<FakeTools::Service> out;
    // The read is capped at 1 << 20 bytes and its result is used directly.
    for (const auto& s : Json::parse(*files::readRegular(file, 1 << 20)))
        out.push_back({s[0].get<std::string>(), s[1].get<bool>(), s[2].get<Args>()});
    return out;
}

// Plays the tools and dies before its call number `killAt` (counted from 0).
class DyingTools final : public ToolRunner {
public:
    DyingTools(FakeTools& tools, std::filesystem::path model, int killAt)
        : tools_(tools), model_(std::move(model)), left_(killAt) {}
    // left_ is decremented after the comparison, so with killAt 2 calls 0 and 1 run and call 2
    // kills the process before the tool acts. Afterwards left_ is negative and never matches
    // again.
    ToolResult run(const std::string& path, const std::vector<std::string>& args) override {
        if (left_-- == 0) ::kill(::getpid(), SIGKILL);
        auto result = tools_.run(path, args);
        // The model is stored after every completed call, so the parent sees the services exactly
        // as they stood when the child died.
        storeModel(tools_, model_);
        return result;
    }

private:
    FakeTools& tools_;
    std::filesystem::path model_;
    int left_;
};

TEST_F(DnsTest, AKillAtAnyPointOfPointingLosesNoOriginalServers) {
    const std::vector<FakeTools::Service> first = {{"Wi-Fi", true, {"192.168.1.1", "fd00::1"}},
                                                   {"Ethernet", true, {}},
                                                   {"Thunderbolt Bridge", true, {"127.0.0.53"}},
                                                   {"USB 10/100 LAN", true, {"10.0.0.1"}},
                                                   {"Bluetooth PAN", false, {"8.8.8.8"}}};
    const auto model = dir / "model.json";
    int kills = 0;
    // killAt rises until one child runs to the end without being killed, so every call position up
    // to the last one gets a kill.
    for (int killAt = 0;; ++killAt) {
        // Each round starts from the first servers with no saved file, so one round's leftovers
        // cannot help the next.
        std::filesystem::remove(dir / "saved-dns.json");
        tools.setServices(first);
        storeModel(tools, model);

        // The child gets its own FakeTools loaded from the model file, because its memory is lost
        // when it is killed; only the files carry state back to the parent.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            FakeTools mine(paths);
            mine.setServices(loadModel(model));
            DyingTools dying(mine, model, killAt);
            Dns({dir.path(), "com.quorvane.dns", paths, {}}, places, dying, clock).pointDnsHere();
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        // Any outcome other than a SIGKILL or a clean exit with status 0 fails the test.
        ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;

        // A fresh daemon puts DNS back.
        FakeTools after(paths);
        after.setServices(loadModel(model));
        Dns({dir.path(), "com.quorvane.dns", paths, {}}, places, after, clock).restoreDns();
        // Every service must end with its first servers, including the disabled one and the one
        // that already pointed at 127.0.0.53.
        for (const auto& service : first)
            EXPECT_EQ(after.dnsOf(service.name), service.dns)
                << service.name << " after a kill before tool call " << killAt;
        if (!killed) break;
        ++kills;
    }
    EXPECT_GE(kills, 8);  // list, then a get and a set for each of three services, the flush
}

TEST_F(DnsTest, RestoringPutsTheSavedServersBackAndDeletesTheFile) {
    tools.setServices({{"Wi-Fi", true, {"127.0.0.53"}}, {"Ethernet", true, {"127.0.0.53"}}});
    dir.write("saved-dns.json", R"({"Wi-Fi":["192.168.1.1","1.1.1.1"],"Ethernet":[]})");
    dns.restoreDns();
    // Entries are restored in key order, so Ethernet comes before Wi-Fi. An empty list becomes the
    // single argument "Empty", and the flush and HUP come last.
    std::vector<FakeTools::Call> expected = {
        {paths.networksetup, list},
        {paths.networksetup, {"-setdnsservers", "Ethernet", "Empty"}},
        {paths.networksetup, {"-setdnsservers", "Wi-Fi", "192.168.1.1", "1.1.1.1"}},
        {paths.dscacheutil, flush},
        {paths.killall, hup},
    };
    EXPECT_EQ(tools.calls(), expected);
    EXPECT_EQ(tools.dnsOf("Wi-Fi"), (Args{"192.168.1.1", "1.1.1.1"}));
    EXPECT_EQ(tools.dnsOf("Ethernet"), Args{});
    // The file is deleted only once every entry has been put back.
    EXPECT_FALSE(savedExists());
}

TEST_F(DnsTest, RestoringRunsNothingWithoutSavedServers) {
    tools.setServices({{"Wi-Fi", true, {"127.0.0.53"}}});
    // The cases are a missing file, an empty object, a non-string server, an array, a string
    // instead of a list, and text that is not JSON; none of them may run even the listing.
    for (std::optional<std::string> file :
         {std::optional<std::string>{}, std::optional<std::string>{"{}"},
          std::optional<std::string>{R"({"Wi-Fi":[1]})"}, std::optional<std::string>{"[]"},
          std::optional<std::string>{R"({"Wi-Fi":"1.1.1.1"})"},
          std::optional<std::string>{"not json"}}) {
        if (file) dir.write("saved-dns.json", *file);
        dns.restoreDns();
        // Calls are never cleared inside the loop, so each check also covers every earlier round.
        EXPECT_TRUE(tools.calls().empty()) << file.value_or("(missing)");
    }
}

TEST_F(DnsTest, RestoringKeepsEveryEntryItCouldNotPutBack) {
    tools.setServices({{"Wi-Fi", true, {"127.0.0.53"}},
                       {"Ethernet", true, {"127.0.0.53"}},
                       {"USB 10/100/1000 LAN", false, {"127.0.0.53"}}});
    tools.failSetFor("Wi-Fi");
    // The slashes are escaped as \/ because that is how encodeSaved writes names.
    dir.write("saved-dns.json",
              R"({"Wi-Fi":["192.168.1.1"],"Ethernet":[],"USB 10\/100\/1000 LAN":["10.0.0.1"]})");
    dns.restoreDns();
    EXPECT_EQ(tools.dnsOf("Ethernet"), Args{});
    // Wi-Fi refused its servers and the disabled service was not listed: both stay saved.
    EXPECT_EQ(dir.read("saved-dns.json"),
              R"({"USB 10\/100\/1000 LAN":["10.0.0.1"],"Wi-Fi":["192.168.1.1"]})");
    // The flush still runs once because Ethernet did change.
    EXPECT_EQ(tools.callsTo(paths.dscacheutil).size(), 1u);

    // Pointing again keeps the first servers rather than saving the filter's address.
    tools.setServices({{"Wi-Fi", true, {"127.0.0.53"}}, {"Ethernet", true, {}}});
    EXPECT_TRUE(dns.pointDnsHere());
    EXPECT_EQ(dir.read("saved-dns.json"),
              R"({"Ethernet":[],"USB 10\/100\/1000 LAN":["10.0.0.1"],"Wi-Fi":["192.168.1.1"]})");
}

TEST_F(DnsTest, SavedFileRoundTrips) {
    // The encoder sorts keys and escapes '/' as "\/", and the decoder must undo both.
    SavedDns saved = {{"USB 10/100/1000 LAN", {"10.0.0.1"}}, {"Wi-Fi", {}}};
    auto bytes = Dns::encodeSaved(saved);
    EXPECT_EQ(bytes, R"({"USB 10\/100\/1000 LAN":["10.0.0.1"],"Wi-Fi":[]})");
    EXPECT_EQ(Dns::decodeSaved(bytes), saved);
}

TEST_F(DnsTest, LoopbackAddressIsAddedOnlyWhenMissing) {
    struct Case {
        std::vector<std::string> aliases;
        bool aliasFails;
        bool result;
        bool adds;
        std::string logLine;
    };
    const Case cases[] = {
        {{"127.0.0.53"}, false, true, false, ""},
        {{}, false, true, true, " lock: added the filter's loopback address\n"},
        {{"127.0.0.531"}, false, true, true, " lock: added the filter's loopback address\n"},
        {{}, true, false, true, " ERROR lock: couldn't add the filter's loopback address\n"},
    };
    for (const auto& c : cases) {
        clearLog();
        tools.clearCalls();
        tools.setLoopbackAliases(c.aliases);
        tools.failAlias(c.aliasFails);
        EXPECT_EQ(dns.ensureLoopbackAddress(), c.result);
        auto calls = tools.callsTo(paths.ifconfig);
        // The first ifconfig call always reads lo0; a second call, which adds the alias, happens
        // only when the address is missing.
        ASSERT_EQ(calls.size(), c.adds ? 2u : 1u);
        EXPECT_EQ(calls[0], Args{"lo0"});
        if (c.adds) {
            EXPECT_EQ(calls[1], (Args{"lo0", "alias", "127.0.0.53", "up"}));
        }
        if (c.logLine.empty()) {
            EXPECT_EQ(log(), "");
        } else {
            EXPECT_NE(log().find(c.logLine), std::string::npos) << log();
        }
    }
}

TEST_F(DnsTest, ResolverConfigIsRewrittenAndTheProxyRestartedOnlyWhenItDiffers) {
    const Args kick = {"kickstart", "-k", "system/com.quorvane.dns"};
    // The two rounds are a missing file and a file with different text; both must be rewritten and
    // the service kicked.
    for (std::optional<std::string> before :
         {std::optional<std::string>{}, std::optional<std::string>{"listen_addresses = []\n"}}) {
        if (before) dir.write("dnscrypt-proxy.toml", *before);
        tools.clearCalls();
        clearLog();
        dns.refreshResolverConfig();
        EXPECT_EQ(dir.read("dnscrypt-proxy.toml"), ResolverConfig::toml);
        EXPECT_EQ(tools.callsTo(paths.launchctl), std::vector<Args>{kick});
        EXPECT_NE(log().find(" lock: resolver settings updated; resolver restarted\n"),
                  std::string::npos);
    }
    // The file now matches ResolverConfig::toml, so this third refresh must run nothing and log
    // nothing.
    tools.clearCalls();
    clearLog();
    dns.refreshResolverConfig();
    EXPECT_TRUE(tools.calls().empty());
    EXPECT_EQ(log(), "");
}

TEST_F(DnsTest, NameListsAreWrittenOnlyWhenTheirTextChanges) {
    LockRules rules;
    rules.locked = true;
    rules.why = "homework";
    rules.version = "7";
    rules.allow = {"school.example"};
    rules.block = {"games.example"};
    rules.checkAgainSeconds = 30;
    dns.writeFiles(rules);
    auto lists = ResolverConfig::files(rules, clock.now());
    EXPECT_EQ(dir.read("allowed-names.txt"), lists.allowed);
    EXPECT_EQ(dir.read("blocked-names.txt"), lists.blocked);

    // stat fills st_ino; on failure st stays zeroed and the comparisons below would fail instead.
    auto inode = [&](const char* name) {
        struct stat st {};
        ::stat((dir / name).c_str(), &st);
        return st.st_ino;
    };
    auto allowedBefore = inode("allowed-names.txt");
    auto blockedBefore = inode("blocked-names.txt");
    rules.block.push_back("video.example");
    dns.writeFiles(rules);
    EXPECT_EQ(inode("allowed-names.txt"), allowedBefore);  // unchanged text: not touched
    // A rewrite gives the file a new inode, so the file is replaced rather than written into.
    EXPECT_NE(inode("blocked-names.txt"), blockedBefore);
    EXPECT_EQ(dir.read("blocked-names.txt"), ResolverConfig::files(rules, clock.now()).blocked);
    EXPECT_TRUE(tools.calls().empty());  // the proxy reloads lists by itself
}

TEST(DnsProbeTest, QueryBytesAreExact) {
    // The query's first two bytes are the given id, followed by ten further header bytes. Each
    // name label is prefixed by its length and the name ends with a zero byte: 1+3+1+8+1+3+1 makes
    // the 18 bytes, and four more bytes close the query.
    auto q = Dns::query(0xBEEF, {"api", "quorvane", "com"});
    const std::string expected("\xBE\xEF\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                               "\x03" "api" "\x08" "quorvane" "\x03" "com" "\x00"
                               "\x00\x01\x00\x01",
                               12 + 18 + 4);
    EXPECT_EQ(q, expected);
    EXPECT_EQ(ProbeTarget::labelsOf("api.quorvane.com"), (Args{"api", "quorvane", "com"}));
    // An empty label between two dots is refused.
    EXPECT_FALSE(ProbeTarget::labelsOf("api..com"));
    // A 64-character label is refused.
    EXPECT_FALSE(ProbeTarget::labelsOf(std::string(64, 'a') + ".com"));
    EXPECT_EQ(ProbeTarget{}.wait, std::chrono::seconds{3});
    EXPECT_EQ(ProbeTarget{}.address, "127.0.0.53");
    EXPECT_EQ(ProbeTarget{}.port, 53);
}

TEST(DnsProbeTest, CountsOnlyAnAnswerWithTheIdFromTheResolver) {
    using Reply = test::FakeResolver::Reply;
    // Builds a reply that answers the query with the given response code.
    auto code = [](unsigned rcode) -> Reply {
        return [rcode](const std::string& q) { return test::FakeResolver::answer(q, rcode); };
    };
    struct Case {
        const char* name;
        Reply reply;
        bool fromElsewhere;
        bool answers;
    };
    const Case cases[] = {
        {"no error", code(0), false, true},
        {"name error", code(3), false, true},
        {"refused", code(5), false, true},
        {"server failure", code(2), false, false},
        {"swapped id",
         [](const std::string& q) {
             auto a = test::FakeResolver::answer(q, 0);
             std::swap(a[0], a[1]);
             return a[0] == a[1] ? std::optional<std::string>{} : a;
         },
         false, false},
        {"four bytes", [](const std::string& q) { return q.substr(0, 2) + "\x81\x80"; }, false,
         true},
        {"three bytes", [](const std::string& q) { return q.substr(0, 3); }, false, false},
        {"silence", [](const std::string&) { return std::optional<std::string>{}; }, false, false},
        {"another sender", code(0), true, false},
    };
    test::TempDir dir;
    Places places{dir.path()};
    test::FakeTools tools;
    test::FakeClock clock;
    for (const auto& c : cases) {
        test::FakeResolver resolver(c.reply, c.fromElsewhere);
        // The 300 ms wait keeps the silent cases short.
        ProbeTarget target{"127.0.0.1", resolver.port(), {"api", "quorvane", "com"},
                           std::chrono::milliseconds{300}};
        Dns dns({dir.path(), "com.quorvane.dns", {}, target}, places, tools, clock);
        EXPECT_EQ(dns.answers(), c.answers) << c.name;
        auto queries = resolver.queries();
        ASSERT_EQ(queries.size(), 1u) << c.name;
        // The id is read big-endian from the query that was sent. Every other byte must equal
        // Dns::query for that id, so only the id may vary.
        std::uint16_t id = static_cast<std::uint16_t>(
            (static_cast<unsigned char>(queries[0][0]) << 8) | static_cast<unsigned char>(queries[0][1]));
        EXPECT_EQ(queries[0], Dns::query(id, target.labels)) << c.name;
    }
    // Probing must never run an external tool.
    EXPECT_TRUE(tools.calls().empty());
}

}  // namespace
}  // namespace qv
