#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/service/ApiRecords.hpp"
#include "core/text/Wire.hpp"

namespace qv {

// Where a print stands. The first two are the unfinished steps.
enum class PrintStep { sending, waiting, reading, ready, failed };

// One printed file on its way to the service.
struct PrintJob {
    std::string id;  // a random UUID, made with the job
    std::filesystem::path file;
    TimePoint started;
    PrintStep step = PrintStep::sending;
    std::optional<std::int64_t> assignment;  // the service's id of the upload
    std::string title;
    std::optional<TimePoint> done;  // when it became ready or failed

    bool operator==(const PrintJob&) const = default;
};

// The two lines the print panel shows for a job.
struct PrintLine {
    std::string headline;
    std::string detail;

    bool operator==(const PrintLine&) const = default;
};

// The print jobs of this run, oldest first. Not stored: it starts empty with every run.
struct PrintJobs {
    static constexpr int usualReadSeconds = 15;

    std::vector<PrintJob> all;

    // The jobs the service is reading and that have its id: the ones to ask about.
    std::vector<PrintJob> reading() const;

    // Marks the file's unfinished job as sending, or starts a job for it.
    void sending(const std::filesystem::path& file, TimePoint now);
    // The file's upload failed: its sending job waits.
    void waiting(const std::filesystem::path& file);
    // The upload went through with the service's answer.
    void sent(const std::filesystem::path& file, const Printed& answer, TimePoint now);
    // A status answer for a job; no status: the service no longer knows the print.
    void checked(const std::string& id, const std::optional<PrintStatus>& status, TimePoint now);
    // Removes the finished jobs.
    void closed();

    static PrintLine line(const PrintJob& job, TimePoint now);

    bool operator==(const PrintJobs&) const = default;
};

}  // namespace qv
