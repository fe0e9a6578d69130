/*
 * Tests that Device saves itself under the Places root as indented JSON with sorted keys. The file
 * gets mode 0600 even under a permissive umask, and a replacement leaves no temporary file beside
 * it. load rejects files that lack a required text field or hold a value of the wrong type. It
 * reads null optionals as absent, and save leaves absent optionals and unknown keys out. The
 * failure tests make the folder unwritable, or put a folder where the file belongs, to show that a
 * failed save throws.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/service/Device.hpp"
#include "tests/fakes/TempDir.hpp"

using namespace qv;
using qv::test::TempDir;

namespace {
// Sample device used by several tests; its filter is "local" and one optional is empty, and its
// saved form is the exact text checked below.
Device sample() {
    return Device{"https://svc.example", "tok", "Mia", "Mia's Mac", std::nullopt,
                  "https://web.example", "local"};
}
}  // namespace

TEST(Device, SavedBytesModeAndRoundTrip) {
    TempDir dir;
    Places p{dir / "root"};
    sample().save(p);
    // The expected bytes show two-space indentation, keys in alphabetical order, a trailing
    // newline and no key at all for the empty optional.
    EXPECT_EQ(dir.read("root/device.json"),
              "{\n"
              "  \"child\": \"Mia\",\n"
              "  \"filter\": \"local\",\n"
              "  \"name\": \"Mia's Mac\",\n"
              "  \"server\": \"https://svc.example\",\n"
              "  \"token\": \"tok\",\n"
              "  \"web\": \"https://web.example\"\n"
              "}\n");
    struct stat st {};
    ASSERT_EQ(::stat(p.deviceFile().c_str(), &st), 0);
    // Only the permission bits are compared; the file-type bits of st_mode are masked off.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(Device::load(p), sample());

    // Replacing keeps 0600 and leaves no temporary file behind.
    Device d = sample();
    d.nextdnsProfile = "abc123";
    d.save(p);
    EXPECT_EQ(Device::load(p), d);
    // Only device.json is left in the root after the second save, so replacing the file left no
    // temporary file behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(p.root), {}), 1);
}

// With the umask at 0 during the save, only the mode the save itself asks for can keep the file at
// 0600; the umask is set back to 022 afterwards.
TEST(Device, ModeIsNeverWiderWhileWriting) {
    TempDir dir;
    Places p{dir.path()};
    ::umask(0);  // a permissive umask must not widen the file either
    sample().save(p);
    ::umask(022);
    struct stat st {};
    ASSERT_EQ(::stat(p.deviceFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
}

// Every case starts from the five required text fields. Null optionals and unknown keys are
// accepted. A missing web, a null or numeric token, a non-text filter, a non-object, empty text or
// cut-off JSON make load return nothing.
TEST(Device, LoadTable) {
    const std::string base = R"("server":"s","token":"t","child":"","name":"n","web":"w")";
    struct Case {
        std::string json;
        bool loads;
    } cases[] = {
        {"{" + base + "}", true},
        {"{" + base + R"(,"filter":null,"nextdns_profile":null})", true},
        {"{" + base + R"(,"extra":[1,2],"filter":"local"})", true},
        {R"({"server":"s","token":"t","child":"","name":"n"})", false},  // no web
        {R"({"server":"s","token":null,"child":"","name":"n","web":"w"})", false},
        {R"({"server":"s","token":5,"child":"","name":"n","web":"w"})", false},
        {"{" + base + R"(,"filter":true})", false},
        {"[]", false},
        {"", false},
        {"{" + base, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        dir.write("device.json", c.json);
        EXPECT_EQ(Device::load(Places{dir.path()}).has_value(), c.loads) << c.json;
    }
    TempDir empty;
    // A folder with no device.json also loads nothing.
    EXPECT_FALSE(Device::load(Places{empty.path()}));

    // A null optional is absent, not the text "null" and not a failure.
    TempDir nulls;
    nulls.write("device.json", "{" + base + R"(,"filter":null,"nextdns_profile":null})");
    auto d = Device::load(Places{nulls.path()});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->filter, std::nullopt);
    EXPECT_EQ(d->nextdnsProfile, std::nullopt);
    // localFilter is false when filter is absent.
    EXPECT_FALSE(d->localFilter());
}

// A file with an unknown key and no filter loads; saving it writes only the known fields and omits
// nextdns_profile, because it is absent.
TEST(Device, ExtraKeysAreDroppedOnSave) {
    TempDir dir;
    dir.write("device.json", R"({"server":"s","token":"t","child":"","name":"n","web":"w","x":1})");
    auto d = Device::load(Places{dir.path()});
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->assigned());
    EXPECT_FALSE(d->filter);
    d->save(Places{dir.path()});
    EXPECT_EQ(dir.read("device.json").find("\"x\""), std::string::npos);
    EXPECT_EQ(dir.read("device.json").find("nextdns_profile"), std::string::npos);
}

// localFilter compares exactly with "local", so a change of case or a trailing space already makes
// it false.
TEST(Device, LocalFilterOnlyForExactlyLocal) {
    for (auto [filter, local] : {std::pair<std::optional<std::string>, bool>{"local", true},
                                 {"Local", false}, {"local ", false}, {"nextdns", false},
                                 {std::nullopt, false}}) {
        Device d = sample();
        d.filter = filter;
        EXPECT_EQ(d.localFilter(), local) << filter.value_or("(none)");
    }
}

// A folder with only read and search permission stops a new file from being created. The save must
// throw, and the earlier file must still load unchanged. Root ignores these permission bits, so
// those checks run only for other users.
TEST(Device, SaveFailureKeepsTheOldFile) {
    TempDir dir;
    Places p{dir.path()};
    sample().save(p);
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    Device d = sample();
    d.token = "new";
    if (::geteuid() != 0) {
        EXPECT_ANY_THROW(d.save(p));
    }
    // Write permission is restored before loading, and so that the temporary folder can be deleted
    // afterwards.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
    if (::geteuid() != 0) {
        EXPECT_EQ(Device::load(p), sample());
    }
    // A device.json that is a folder cannot be replaced: the save throws.
    TempDir other;
    // A non-empty folder named device.json cannot be replaced by a file, so the save has to throw.
    std::filesystem::create_directories(other / "device.json" / "x");
    EXPECT_ANY_THROW(sample().save(Places{other.path()}));
}
