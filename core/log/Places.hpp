#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

enum class Level { info, warning, error };

// Text fields of a log record ("step" names the area).
using Fields = std::map<std::string, std::string>;

// quorvane.log held open between lines (defined in Places.cpp).
class LogFile;
std::shared_ptr<LogFile> makeLogFile();

// The data root of one program and the fixed entries under it. Creates nothing unless asked.
// Copies share one open quorvane.log.
struct Places {
    std::filesystem::path root;
    std::shared_ptr<LogFile> openLog = makeLogFile();

    // QV_HOME when set and non-empty, else "Quorvane" in the user's Application Support folder.
    static Places standard();

    std::filesystem::path deviceFile() const { return root / "device.json"; }
    std::filesystem::path printed() const { return root / "printed"; }
    std::filesystem::path outbox() const { return root / "outbox"; }
    std::filesystem::path printer() const { return root / "printer"; }
    std::filesystem::path logFile() const { return root / "quorvane.log"; }
    std::filesystem::path telemetry() const { return root / "telemetry"; }
    std::filesystem::path installIDFile() const { return root / "install-id"; }

    // The install id of this root; makes and stores a new lower-case UUID when there is none.
    std::string installID() const;

    // Creates printed, outbox and printer in that order; throws the first failure.
    void ensure() const;

    // Appends one line to quorvane.log (and hands the masked record to telemetry when it runs).
    // The line is in the file when the call returns (one write with O_APPEND, nothing held
    // back); the file stays open and is opened again (the root made again) when it was removed,
    // renamed away or replaced, or the root or a folder above it was renamed or removed, before
    // the line is written. Safe from any thread. Never throws.
    void log(std::string_view message, Level level, const Fields& fields) const;

    // The message with the home path replaced by "~" and then the user name by "<user>".
    static std::string masked(std::string_view message, std::string_view home,
                              std::string_view user);

    // The one line of quorvane.log for a record at `time` (ends in a newline). CR and LF in the
    // message are written as \r and \n so outside text can never start a line of its own.
    static std::string logLine(std::chrono::system_clock::time_point time, Level level,
                               std::string_view message);

    // Where records go besides the file: set once by the telemetry start-up.
    using TelemetrySink = void (*)(const std::string& maskedMessage, Level level,
                                   const Fields& fields);
    static void setTelemetrySink(TelemetrySink sink);

    bool operator==(const Places& other) const { return root == other.root; }
};

}  // namespace qv
