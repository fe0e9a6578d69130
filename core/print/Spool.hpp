#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/log/Places.hpp"
#include "core/text/Wire.hpp"

namespace qv {

// The print spool: PDFs arrive in the printed folder, move to the outbox once their size has
// settled, and leave the outbox once uploaded. Used from one thread. Nothing here throws or logs.
class Spool {
  public:
    using Now = std::function<TimePoint()>;

    struct Seen {
        std::uintmax_t size = 0;
        TimePoint since;  // when this size was first observed

        bool operator==(const Seen&) const = default;
    };

    // `now` is the clock; the system clock when empty.
    explicit Spool(Places places, Now now = {});

    // Moves every settled PDF into the outbox under "<local stamp>-<name>"; gives the new
    // outbox files in the order they were moved. A file already in the outbox is never replaced.
    std::vector<std::filesystem::path> collect();

    // The PDFs in the outbox, by name (so in the order they were collected).
    std::vector<std::filesystem::path> pending() const;

    // Deletes an uploaded file; a failure is ignored.
    static void sent(const std::filesystem::path& file);

    // "yyyyMMdd-HHmmss-SSS" in the computer's local time.
    static std::string stamp(TimePoint time);

    const std::map<std::string, Seen>& seen() const { return seen_; }

    // How long a size must stay unchanged before the file moves, in seconds.
    double settle = 1.5;

  private:
    Places places_;
    Now now_;
    std::map<std::string, Seen> seen_;
};

}  // namespace qv
