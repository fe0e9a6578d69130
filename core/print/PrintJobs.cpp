/*
 * Keeps this run's print jobs and moves each one through its steps: sending, waiting, reading,
 * then ready or failed. The upload side calls `sending`, then `waiting` or `sent`. Status polling
 * calls `checked` for the jobs `reading()` lists, and `closed` drops the finished ones. `line`
 * turns a job into the two panel lines.
 */
#include "core/print/PrintJobs.hpp"

#include <algorithm>

#include "core/text/Text.hpp"

namespace qv {
namespace {

bool unfinished(const PrintJob& j) {
    return j.step == PrintStep::sending || j.step == PrintStep::waiting;
}

void markRead(PrintJob& job, const std::string& title, TimePoint now) {
    job.step = PrintStep::ready;
    job.title = title;
    job.done = now;
}

// The last job that matches, searching from the end.
template <typename Match>
PrintJob* last(std::vector<PrintJob>& jobs, Match match) {
    // Reverse iterators make this the newest matching job; `&*it` points at the element itself
    // inside `jobs`.
    auto it = std::find_if(jobs.rbegin(), jobs.rend(), match);
    return it == jobs.rend() ? nullptr : &*it;
}

}  // namespace

std::vector<PrintJob> PrintJobs::reading() const {
    std::vector<PrintJob> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out),
                 [](const PrintJob& j) { return j.step == PrintStep::reading && j.assignment; });
    return out;
}

void PrintJobs::sending(const std::filesystem::path& file, TimePoint now) {
    // Reuses the oldest unfinished job for the same file, so a retried upload does not start a
    // second job.
    auto it = std::find_if(all.begin(), all.end(),
                           [&](const PrintJob& j) { return j.file == file && unfinished(j); });
    if (it != all.end()) {
        it->step = PrintStep::sending;
        return;
    }
    // A fresh job gets an upper-case random UUID, starts now and has no assignment, title or end
    // time yet.
    all.push_back(PrintJob{text::uuid4(text::HexCase::upper), file, now, PrintStep::sending, std::nullopt, "", std::nullopt});
}

void PrintJobs::waiting(const std::filesystem::path& file) {
    if (auto job = last(
            all, [&](const PrintJob& j) { return j.file == file && j.step == PrintStep::sending; }))
        job->step = PrintStep::waiting;
}

void PrintJobs::sent(const std::filesystem::path& file, const Printed& answer, TimePoint now) {
    // Takes the newest unfinished job for the file; with none, the answer is dropped.
    auto job = last(all, [&](const PrintJob& j) { return j.file == file && unfinished(j); });
    if (!job) return;
    job->assignment = answer.id;
    job->title = answer.title;
    if (answer.reading)
        job->step = PrintStep::reading;
    else
        markRead(*job, answer.title, now);
}

void PrintJobs::checked(const std::string& id, const std::optional<PrintStatus>& status,
                        TimePoint now) {
    auto it = std::find_if(all.begin(), all.end(), [&](const PrintJob& j) { return j.id == id; });
    // Unknown ids and jobs not in the reading step are ignored, so a late duplicate answer changes
    // nothing.
    if (it == all.end() || it->step != PrintStep::reading) return;
    // No status means the service no longer knows the print, so the job fails. A status still
    // reading leaves the job unchanged.
    if (!status) {
        it->step = PrintStep::failed;
        it->done = now;
    } else if (!status->reading) {
        markRead(*it, status->title, now);
    }
}

void PrintJobs::closed() {
    std::erase_if(all, [](const PrintJob& j) {
        return j.step == PrintStep::ready || j.step == PrintStep::failed;
    });
}

PrintLine PrintJobs::line(const PrintJob& job, TimePoint now) {
    // A blank title or the title "New assignment" becomes "Your print"; any other title is quoted.
    const std::string name = text::trimSpaces(job.title).empty() || job.title == "New assignment"
                                 ? std::string("Your print")
                                 : "\u201C" + job.title + "\u201D";
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(job.done.value_or(now) - job.started)
            .count();
    // Negative elapsed time, e.g. after a clock change, shows as 0:00. 75 s shows as "1:15" and 5
    // s as "0:05".
    const auto shown = std::max<std::int64_t>(elapsed, 0);
    const std::int64_t secs = shown % 60;
    const std::string time =
        std::to_string(shown / 60) + ":" + (secs < 10 ? "0" : "") + std::to_string(secs);
    const std::string usual = std::to_string(usualReadSeconds);

    switch (job.step) {
        case PrintStep::sending:
            return {"Sending your print\u2026", time + " \u00B7 going to your inbox"};
        case PrintStep::waiting:
            return {"Waiting to send your print",
                    "No connection right now. It sends by itself when there is."};
        case PrintStep::reading:
            // The comparison uses the unclamped elapsed seconds: up to 45 s the line gives the
            // usual time, after that it says it is taking longer.
            if (elapsed < 46)
                return {name + ": reading it\u2026",
                        time + " \u00B7 usually about " + usual + " s"};
            return {name + ": reading it\u2026",
                    time + " \u00B7 taking longer than usual (about " + usual + " s)"};
        case PrintStep::ready:
            return {name + " is in your inbox", "Put it on a day and give it its class there."};
        case PrintStep::failed:
            return {"Your print couldn\u2019t be read",
                    "Print it again. If it keeps happening, tell a parent."};
    }
    return {};
}

}  // namespace qv
