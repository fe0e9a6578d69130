/*
 * Tests Spool, which watches the printed folder and moves each PDF into the outbox under a
 * local-time stamp prefix once its size has stayed the same, and above zero, for the settle time.
 * It also lists what waits in the outbox and deletes a file once it is sent. collect() has to be
 * called again and again. The call that first sees a file, or sees a new size, only records the
 * size and time in seen(), and a later call moves the file once enough time has passed. The
 * fixture pins the zone to UTC and drives time with a fake clock so the stamps can be predicted.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/print/Spool.hpp"
#include "tests/fakes/FakeClock.hpp"
#include "tests/fakes/TempDir.hpp"

using namespace qv;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

namespace {

// Local time is the computer's: pin it for the test, and put it back after.
class LocalZone {
  public:
    // Keeps the old TZ, if there is one, then sets the new zone; tzset() makes later local-time
    // conversions use it.
    explicit LocalZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Puts back the saved zone, or unsets TZ if none was set, so later tests see the same
    // environment.
    ~LocalZone() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

  private:
    std::optional<std::string> old_;
};

// 2026-03-05T08:33:07.250Z
const TimePoint kStart = TimePoint{std::chrono::seconds{1772699587}} + 250ms;

// Members are built in declaration order: the zone is pinned first, the folder exists before
// Places is rooted in it, and the spool reads the fake clock on each call.
struct SpoolFixture : ::testing::Test {
    LocalZone zone{"UTC"};
    test::TempDir dir;
    Places places{dir.path()};
    test::FakeClock clock{kStart};
    Spool spool{places, [this] { return clock.now(); }};

    // A print is a file written into the printed folder; the default bytes give it a non-zero
    // size.
    void print(const std::string& name, const std::string& bytes = "%PDF-1.7 page") {
        dir.write("printed/" + name, bytes);
    }
    std::vector<std::string> names(const std::vector<fs::path>& paths) {
        std::vector<std::string> out;
        for (const auto& p : paths) out.push_back(p.filename().string());
        return out;
    }
    std::vector<std::string> collectNames() { return names(spool.collect()); }
    std::vector<std::string> outbox() { return names(spool.pending()); }
    bool inPrinted(const std::string& name) { return fs::exists(places.printed() / name); }
};

}  // namespace

TEST_F(SpoolFixture, SettlesAfterTheSizeStaysTheSameForTheSettleTime) {
    print("worksheet.pdf");
    EXPECT_THAT(collectNames(), IsEmpty()) << "first sight only starts the watch";
    clock.advance(1s);
    EXPECT_THAT(collectNames(), IsEmpty());
    // At 1.499 s after first sight the file still waits, so the settle check includes its 1.5 s
    // boundary.
    clock.advance(499ms);
    EXPECT_THAT(collectNames(), IsEmpty());
    clock.advance(1ms);  // exactly 1.5 s
    // The stamp is the time of the move, kStart + 1.5 s, so its time part is 083308-750, followed
    // by the file name as it was.
    EXPECT_THAT(collectNames(), ElementsAre("20260305-083308-750-worksheet.pdf"));
    EXPECT_FALSE(inPrinted("worksheet.pdf"));
    EXPECT_THAT(spool.seen(), IsEmpty());
    EXPECT_EQ(dir.read("outbox/20260305-083308-750-worksheet.pdf"), "%PDF-1.7 page");
}

TEST_F(SpoolFixture, GrowingAndEmptyFilesWait) {
    print("growing.pdf", "a");
    print("empty.pdf", "");
    // In each round the file grows by one byte and the clock moves 2 s, which is more than the
    // settle time, so only the size change holds the file back. The file ends at 5 bytes.
    for (int i = 0; i < 4; ++i) {
        EXPECT_THAT(collectNames(), IsEmpty());
        print("growing.pdf", std::string(static_cast<std::size_t>(i + 2), 'a'));
        clock.advance(2s);
    }
    // Growth stopped: the watch starts again from the call that saw the final size.
    EXPECT_THAT(collectNames(), IsEmpty());
    // The entry is keyed by the full path as a string, and its time is that of this call, which
    // saw the size change.
    EXPECT_EQ(spool.seen().at((places.printed() / "growing.pdf").string()),
              (Spool::Seen{5, clock.now()}));
    clock.advance(1500ms);
    // 8 s of rounds plus 1.5 s after kStart gives the time part 083316-750.
    EXPECT_THAT(collectNames(), ElementsAre("20260305-083316-750-growing.pdf"));

    // A zero-byte file never moves; when it gets content, the settle time starts then.
    clock.advance(10s);
    EXPECT_THAT(collectNames(), IsEmpty());
    EXPECT_TRUE(inPrinted("empty.pdf"));
    print("empty.pdf", "now full");
    EXPECT_THAT(collectNames(), IsEmpty());
    clock.advance(1500ms);
    // The content appeared at 083326-750, so the move comes 1.5 s later at 083328-250.
    EXPECT_THAT(collectNames(), ElementsAre("20260305-083328-250-empty.pdf"));
}

// The .pdf suffix matches in any case but needs its dot, and hidden names count. Folders and links
// are skipped, and the file a link points to is left alone.
TEST_F(SpoolFixture, OnlyRegularPdfFilesAreTaken) {
    print("b.pdf");
    print("report.PDF");
    print("Mixed.Pdf");
    print("notes.txt");
    print("pdf");
    print(".hidden.pdf");
    fs::create_directories(places.printed() / "folder.pdf");
    dir.write("elsewhere.pdf", "not the printer's");
    fs::create_symlink(dir / "elsewhere.pdf", places.printed() / "link.pdf");

    EXPECT_THAT(collectNames(), IsEmpty());
    // Only the four PDF names are watched: b, report, Mixed and .hidden.
    EXPECT_EQ(spool.seen().size(), 4u);
    EXPECT_FALSE(spool.seen().count((places.printed() / "notes.txt").string()));
    EXPECT_FALSE(spool.seen().count((places.printed() / "link.pdf").string()));
    clock.advance(2s);
    // By name, in code point order, upper-case before lower-case; the name is kept as it was.
    EXPECT_THAT(collectNames(),
                ElementsAre("20260305-083309-250-.hidden.pdf", "20260305-083309-250-Mixed.Pdf",
                            "20260305-083309-250-b.pdf", "20260305-083309-250-report.PDF"));
    EXPECT_TRUE(inPrinted("notes.txt"));
    EXPECT_TRUE(inPrinted("pdf"));
    EXPECT_TRUE(fs::is_directory(places.printed() / "folder.pdf"));
    EXPECT_TRUE(fs::is_symlink(places.printed() / "link.pdf"));
    EXPECT_EQ(dir.read("elsewhere.pdf"), "not the printer's");
}

// When the stamped name is already taken, nothing is replaced and the file stays in printed with
// its watch kept. The next call, 1 ms later, moves it under the new stamp without waiting out the
// settle time again.
TEST_F(SpoolFixture, NameClashNeverReplacesAndRetriesUnderALaterStamp) {
    print("a.pdf", "new print");
    collectNames();
    clock.advance(1500ms);
    dir.write("outbox/20260305-083308-750-a.pdf", "older print");
    EXPECT_THAT(collectNames(), IsEmpty());
    EXPECT_TRUE(inPrinted("a.pdf"));
    EXPECT_EQ(dir.read("outbox/20260305-083308-750-a.pdf"), "older print");

    clock.advance(1ms);
    EXPECT_THAT(collectNames(), ElementsAre("20260305-083308-751-a.pdf"));
    EXPECT_EQ(dir.read("outbox/20260305-083308-751-a.pdf"), "new print");

    // The same name printed again is a new file with a new stamp; both stay.
    print("a.pdf", "third print");
    // This reprint is first seen at 083308-751 and moves 2 s later as 083310-751.
    collectNames();
    clock.advance(2s);
    EXPECT_THAT(collectNames(), ElementsAre("20260305-083310-751-a.pdf"));
    EXPECT_THAT(outbox(), ElementsAre("20260305-083308-750-a.pdf", "20260305-083308-751-a.pdf",
                                      "20260305-083310-751-a.pdf"));
}

TEST_F(SpoolFixture, ForgetsFilesThatWentAwayButNotWhenTheFolderIsMissing) {
    print("a.pdf");
    print("b.pdf");
    collectNames();
    fs::remove(places.printed() / "b.pdf");
    clock.advance(100ms);
    collectNames();
    EXPECT_EQ(spool.seen().size(), 1u);

    fs::remove_all(places.printed());
    EXPECT_THAT(collectNames(), IsEmpty());
    EXPECT_EQ(spool.seen().size(), 1u) << "a folder that cannot be listed changes nothing";
}

// The fake clock never moves here, so nothing settles until settle is 0. Even then, a file's first
// sight only records it.
TEST_F(SpoolFixture, StandingClockAndZeroSettle) {
    print("a.pdf");
    for (int i = 0; i < 3; ++i) EXPECT_THAT(collectNames(), IsEmpty());
    spool.settle = 0;
    EXPECT_THAT(collectNames(), ElementsAre("20260305-083307-250-a.pdf"));
    print("b.pdf");
    EXPECT_THAT(collectNames(), IsEmpty()) << "the first sight never moves";
    EXPECT_THAT(collectNames(), ElementsAre("20260305-083307-250-b.pdf"));
}

TEST_F(SpoolFixture, PendingAndSent) {
    // pending() gives an empty list, not an error, while the outbox does not exist yet.
    EXPECT_THAT(outbox(), IsEmpty()) << "no outbox yet";
    dir.write("outbox/20260305-090000-000-b.pdf", "b");
    dir.write("outbox/20260305-080000-000-a.PDF", "a");
    dir.write("outbox/20260305-070000-000-c.txt", "c");
    fs::create_directories(places.outbox() / "20260305-060000-000-d.pdf");
    // Only regular files ending in .pdf, in any case, are listed, sorted by name.
    EXPECT_THAT(outbox(), ElementsAre("20260305-080000-000-a.PDF", "20260305-090000-000-b.pdf"));

    // sent() deletes the given file; a name that does not exist is accepted without throwing.
    Spool::sent(places.outbox() / "20260305-080000-000-a.PDF");
    Spool::sent(places.outbox() / "no-such.pdf");
    EXPECT_THAT(outbox(), ElementsAre("20260305-090000-000-b.pdf"));
}

// stamp() writes the local time set by TZ, down to milliseconds. For New York, kStart + 999 ms is
// 08:33:08.249 UTC, and five hours behind that gives 033308-249. 1500 µs after the epoch gives
// 001, so parts below a millisecond are cut, not rounded.
TEST(SpoolStamp, LocalTimeWithMilliseconds) {
    const std::vector<std::tuple<const char*, TimePoint, std::string>> cases = {
        {"UTC", kStart, "20260305-083307-250"},
        {"Asia/Kolkata", kStart, "20260305-140307-250"},
        {"America/New_York", kStart + 999ms, "20260305-033308-249"},
        {"UTC", TimePoint{std::chrono::seconds{0}} + 1500us, "19700101-000000-001"},
    };
    for (const auto& [zone, time, want] : cases) {
        LocalZone z(zone);
        EXPECT_EQ(Spool::stamp(time), want) << zone;
    }
}
