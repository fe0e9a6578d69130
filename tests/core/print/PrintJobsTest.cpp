/*
 * Tests PrintJobs, which keeps a list of print jobs and moves each one through sending, waiting
 * and reading to ready or failed. It also tests PrintJobs::line, which turns one job into the two
 * lines shown on the panel. sending(), waiting() and sent() find a job by its file, and checked()
 * finds it by its id. A call that finds no job in a fitting step leaves the list as it was, and
 * closed() drops the finished jobs. The helpers build the service's answers and read back each
 * job's step in list order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/print/PrintJobs.hpp"

using namespace qv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const TimePoint t0 = TimePoint{std::chrono::seconds{1'797'000'000}};
const fs::path fileA = "/data/outbox/20260305-140307-250-a.pdf";
const fs::path fileB = "/data/outbox/20260305-140308-000-b.pdf";

// When reading is false the service has read the print at once, so sent() moves the job straight
// to ready.
Printed printed(std::int64_t id, std::string title, bool reading) {
    Printed p;
    p.id = id;
    p.title = std::move(title);
    p.reading = reading;
    return p;
}

// Only a status with reading false ends the job, and its title then replaces the one that sent()
// stored.
PrintStatus status(bool reading, std::string title) {
    PrintStatus s;
    s.reading = reading;
    s.title = std::move(title);
    return s;
}

std::vector<PrintStep> steps(const PrintJobs& jobs) {
    std::vector<PrintStep> out;
    for (const auto& j : jobs.all) out.push_back(j.step);
    return out;
}

}  // namespace

TEST(PrintJobs, AJobFromSendingToReady) {
    PrintJobs jobs;
    jobs.sending(fileA, t0);
    ASSERT_EQ(jobs.all.size(), 1u);
    const PrintJob first = jobs.all[0];
    // The fields in order are id, file, started, step, assignment, title and done; a new job has
    // no assignment, an empty title and no done time.
    EXPECT_EQ(first,
              (PrintJob{first.id, fileA, t0, PrintStep::sending, std::nullopt, "", std::nullopt}));
    EXPECT_EQ(first.id.size(), 36u);

    jobs.waiting(fileA);
    jobs.waiting(fileA);  // already waiting: nothing more
    EXPECT_EQ(jobs.all[0].step, PrintStep::waiting);
    // The waiting job is reused instead of a second one being added, and its first start time is
    // kept, so the time shown counts from the first try.
    jobs.sending(fileA, t0 + 10s);  // the next try is the same job
    EXPECT_EQ(jobs.all.size(), 1u);
    EXPECT_EQ(jobs.all[0].started, t0);
    EXPECT_EQ(jobs.all[0].step, PrintStep::sending);

    jobs.sent(fileA, printed(42, "Maths worksheet", true), t0 + 11s);
    EXPECT_EQ(jobs.all[0].step, PrintStep::reading);
    EXPECT_EQ(jobs.all[0].assignment, 42);
    EXPECT_EQ(jobs.all[0].title, "Maths worksheet");
    EXPECT_EQ(jobs.reading().size(), 1u);

    // A status that is still reading leaves the title and step alone, and an unknown id is
    // ignored.
    jobs.checked(first.id, status(true, "Still reading"), t0 + 14s);
    EXPECT_EQ(jobs.all[0].title, "Maths worksheet") << "a status still reading changes nothing";
    jobs.checked("no-such-id", std::nullopt, t0 + 14s);
    EXPECT_EQ(jobs.all[0].step, PrintStep::reading);
    // The job becomes ready with the status title, and done is the check time, t0 + 20 s.
    jobs.checked(first.id, status(false, "Maths: fractions"), t0 + 20s);
    EXPECT_EQ(jobs.all[0],
              (PrintJob{first.id, fileA, t0, PrintStep::ready, 42, "Maths: fractions", t0 + 20s}));
    EXPECT_TRUE(jobs.reading().empty());

    // A finished job is not touched again and a new send of the same file is a new job.
    jobs.checked(first.id, std::nullopt, t0 + 30s);
    // For a job in reading, the same nullopt status would mean failed, as the next test shows.
    EXPECT_EQ(jobs.all[0].step, PrintStep::ready);
    jobs.sending(fileA, t0 + 31s);
    EXPECT_EQ(steps(jobs), (std::vector{PrintStep::ready, PrintStep::sending}));
    EXPECT_NE(jobs.all[1].id, first.id);
}

TEST(PrintJobs, AnswersThatAreReadAtOnceOrNeverAndClosing) {
    PrintJobs jobs;
    jobs.sending(fileA, t0);
    jobs.sending(fileB, t0 + 1s);
    jobs.sent(fileA, printed(1, "Essay", false), t0 + 2s);  // read at once
    EXPECT_EQ(jobs.all[0].step, PrintStep::ready);
    EXPECT_EQ(jobs.all[0].done, t0 + 2s);
    EXPECT_EQ(jobs.all[0].assignment, 1);

    jobs.sent(fileB, printed(2, "Map", true), t0 + 3s);
    // A nullopt status for a reading job marks it failed, stamps done and keeps the title it had.
    jobs.checked(jobs.all[1].id, std::nullopt, t0 + 9s);  // the service lost it
    EXPECT_EQ(jobs.all[1].step, PrintStep::failed);
    EXPECT_EQ(jobs.all[1].done, t0 + 9s);
    EXPECT_EQ(jobs.all[1].title, "Map");

    // Both earlier jobs are finished, so each of these calls adds a new job.
    jobs.sending(fileA, t0 + 10s);
    jobs.sending(fileB, t0 + 10s);
    jobs.waiting(fileB);
    // Erasing the two finished jobs at the front of this copy must give exactly what closed()
    // leaves, which shows the kept jobs are unchanged and still in order.
    PrintJobs unfinished = jobs;
    jobs.closed();
    EXPECT_EQ(steps(jobs), (std::vector{PrintStep::sending, PrintStep::waiting}));
    unfinished.all.erase(unfinished.all.begin(), unfinished.all.begin() + 2);
    EXPECT_EQ(jobs, unfinished);
    jobs.closed();
    EXPECT_EQ(jobs, unfinished) << "only ready and failed jobs go";
}

TEST(PrintJobs, OperationsWithoutAMatchingJobChangeNothing) {
    PrintJobs jobs;
    jobs.sending(fileA, t0);
    jobs.sent(fileA, printed(7, "T", true), t0);
    const PrintJobs before = jobs;
    jobs.waiting(fileA);                           // reading, not sending
    jobs.waiting(fileB);                           // no job
    jobs.sent(fileA, printed(8, "X", false), t0);  // no sending or waiting job
    jobs.sent(fileB, printed(8, "X", false), t0);
    jobs.checked("nope", status(false, "X"), t0);
    EXPECT_EQ(jobs, before);

    // sent() takes the last unfinished job of the file; sending() the first.
    PrintJobs twice;
    // Two unfinished jobs for the same file can only be set up by hand; the ids 1 and 2 keep them
    // apart.
    twice.all = {PrintJob{"1", fileA, t0, PrintStep::waiting, std::nullopt, "", std::nullopt},
                 PrintJob{"2", fileA, t0, PrintStep::sending, std::nullopt, "", std::nullopt}};
    twice.sent(fileA, printed(3, "Last", true), t0);
    EXPECT_EQ(steps(twice), (std::vector{PrintStep::waiting, PrintStep::reading}));
    // Index 1 is now reading, so sending() takes index 0, the first waiting job, and waiting()
    // then takes that same job back.
    twice.sending(fileA, t0);
    EXPECT_EQ(steps(twice), (std::vector{PrintStep::sending, PrintStep::reading}));
    twice.waiting(fileA);
    EXPECT_EQ(steps(twice), (std::vector{PrintStep::waiting, PrintStep::reading}));
}

TEST(PrintJobs, PanelLines) {
    struct Case {
        PrintStep step;
        std::string title;
        std::chrono::milliseconds elapsed;  // from start to now (or to done)
        std::string headline;
        std::string detail;
    };
    // Elapsed time is shown as minutes and seconds with no hour field, and a negative time shows
    // as 0:00. While reading, the seconds are cut before the comparison: 45.9 s shows 0:45 and
    // still counts as usual, while 46 s counts as taking longer. A title that is blank after
    // trimming, or exactly "New assignment" with that case, becomes "Your print". The ready line
    // quotes the title untrimmed, so there only an empty title falls back.
    const std::vector<Case> cases = {
        {PrintStep::sending, "", 7s, "Sending your print\u2026", "0:07 \u00B7 going to your inbox"},
        {PrintStep::sending, "", -30s, "Sending your print\u2026",
         "0:00 \u00B7 going to your inbox"},
        {PrintStep::sending, "", std::chrono::minutes{75}, "Sending your print\u2026",
         "75:00 \u00B7 going to your inbox"},
        {PrintStep::waiting, "", 3s, "Waiting to send your print",
         "No connection right now. It sends by itself when there is."},
        {PrintStep::reading, "Maths worksheet", 72s,
         "\u201CMaths worksheet\u201D: reading it\u2026",
         "1:12 \u00B7 taking longer than usual (about 15 s)"},
        {PrintStep::reading, "Maths worksheet", 45900ms,
         "\u201CMaths worksheet\u201D: reading it\u2026", "0:45 \u00B7 usually about 15 s"},
        {PrintStep::reading, "Maths worksheet", 46s,
         "\u201CMaths worksheet\u201D: reading it\u2026",
         "0:46 \u00B7 taking longer than usual (about 15 s)"},
        {PrintStep::reading, " \t\u3000", 5s, "Your print: reading it\u2026",
         "0:05 \u00B7 usually about 15 s"},
        {PrintStep::reading, "New assignment", 5s, "Your print: reading it\u2026",
         "0:05 \u00B7 usually about 15 s"},
        {PrintStep::reading, "new assignment", 5s, "\u201Cnew assignment\u201D: reading it\u2026",
         "0:05 \u00B7 usually about 15 s"},
        {PrintStep::ready, "\n", 5s, "\u201C\n\u201D is in your inbox",
         "Put it on a day and give it its class there."},
        {PrintStep::ready, "  Essay ", 5s, "\u201C  Essay \u201D is in your inbox",
         "Put it on a day and give it its class there."},
        {PrintStep::ready, "", 5s, "Your print is in your inbox",
         "Put it on a day and give it its class there."},
        {PrintStep::failed, "Essay", 5s, "Your print couldn\u2019t be read",
         "Print it again. If it keeps happening, tell a parent."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title + " " + std::to_string(c.elapsed.count()));
        // done is left empty, so the time shown runs from t0 to the given now.
        PrintJob job{"id", fileA, t0, c.step, std::nullopt, c.title, std::nullopt};
        EXPECT_EQ(PrintJobs::line(job, t0 + c.elapsed), (PrintLine{c.headline, c.detail}));
    }

    // A finished job's time stops at `done`.
    PrintJob done{"id", fileA, t0, PrintStep::reading, 1, "T", t0 + 50s};
    // With done at t0 + 50 s, a now one hour later still shows 0:50.
    EXPECT_EQ(PrintJobs::line(done, t0 + std::chrono::hours{1}).detail,
              "0:50 \u00B7 taking longer than usual (about 15 s)");
}
