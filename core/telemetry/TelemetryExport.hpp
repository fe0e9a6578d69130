#pragma once

// The log pipeline behind Telemetry: records wait in a bounded queue, a worker takes them in
// batches, the buffered exporter stores each batch as a file and sends the files, oldest first,
// as gzip-compressed OTLP/HTTP JSON. Nothing here logs: a record about exporting would feed
// itself.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/log/Places.hpp"
#include "core/platform/Clock.hpp"

namespace qv::telemetry {

using Attributes = std::map<std::string, std::string>;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct LogRecord {
    Clock::WallTime time;
    int severityNumber = 9;
    std::string body;
    Attributes attributes;
};

// Severity by the OpenTelemetry log data model: INFO 9, WARN 13, ERROR 17.
int severityNumber(Level level);

// Who the records come from: the resource attributes and the instrumentation scope name.
struct Origin {
    Attributes resource;
    std::string scope;
};

// One OTLP ExportLogsServiceRequest in its JSON encoding.
std::string encodeLogs(const Origin& origin, std::span<const LogRecord> records);

// gzip (RFC 1952) of the bytes.
std::string gzip(std::string_view bytes);

struct HttpRequest {
    std::string url;
    HeaderList headers;
    std::string body;
    std::chrono::milliseconds timeout{10'000};
    const std::atomic<bool>* cancel = nullptr;  // aborts the transfer once true
};

struct HttpAnswer {
    int status = 0;  // 0 when no HTTP answer came
    std::string retryAfter;
};

using HttpPost = std::function<HttpAnswer(const HttpRequest&)>;

// POST through libcurl: TLS verified, no redirects, no proxy, http and https only.
HttpAnswer curlPost(const HttpRequest& request);

// What to do with a batch after an answer.
enum class Verdict { sent, retry, drop };
// 2xx sent; no answer, 408, 429, 502, 503, 504 retried; anything else dropped.
Verdict verdict(int status);

// Retry-After as delay seconds or an HTTP date; nothing when it is neither.
std::optional<std::chrono::seconds> retryAfter(std::string_view text, Clock::WallTime now);

// The pairs that may go on the wire: a name must be an HTTP token and a value must hold no
// control character; other pairs are left out rather than sent raw. Content-Type and
// Content-Encoding (in any case) are left out too: the exporter's own always go.
HeaderList safeHeaders(const HeaderList& headers);

// exportBatch and sendPending may run at the same time on two threads (a flush stores what is
// queued while the worker sends); calls of each one never overlap.
class LogExporter {
  public:
    virtual ~LogExporter() = default;
    // Takes one batch: a plain exporter sends it, the buffered one stores it. A send waits no
    // longer than `within`.
    virtual void exportBatch(const Origin& origin, std::span<const LogRecord> records,
                             std::chrono::milliseconds within) = 0;
    // Sends what waits; gives the time of the next try when something still waits.
    virtual std::optional<Clock::MonoTime> sendPending(Clock::MonoTime /*deadline*/) {
        return std::nullopt;
    }
    // Aborts a transfer in progress; used when the pipeline stops.
    virtual void cancel() {}
};

// The OTLP/HTTP log exporter: gzip, JSON, the configured headers.
class OtlpHttpExporter final : public LogExporter {
  public:
    OtlpHttpExporter(std::string url, const HeaderList& headers,
                     std::chrono::milliseconds timeout = std::chrono::seconds{10},
                     HttpPost post = curlPost);

    void exportBatch(const Origin& origin, std::span<const LogRecord> records,
                     std::chrono::milliseconds within) override;
    void cancel() override { cancelled_ = true; }

    // Sends a body that is already encoded and compressed, waiting at most `within` (and never
    // longer than the exporter's time-out).
    HttpAnswer send(const std::string& gzipped,
                    std::chrono::milliseconds within = std::chrono::milliseconds::max()) const;

    const std::string& url() const { return url_; }
    const HeaderList& headers() const { return headers_; }

  private:
    std::string url_;
    HeaderList headers_;
    std::chrono::milliseconds timeout_;
    HttpPost post_;
    std::atomic<bool> cancelled_{false};
};

// Bounds of the on-disk buffer, so that a collector that stays away never fills the disk.
struct BufferLimits {
    std::uint64_t maxBytes = 16ull << 20;
    std::size_t maxFiles = 2000;
    std::chrono::hours maxAge{72};
    std::chrono::seconds firstBackoff{5};
    std::chrono::seconds maxBackoff{300};
    std::chrono::seconds maxRetryAfter{3600};
};

// Stores every batch as one file in the buffer folder before anything is sent, sends the files
// oldest first and deletes a file once the collector took it (or refused it for good). Files
// another run left are sent like new ones.
class BufferedExporter final : public LogExporter {
  public:
    BufferedExporter(std::unique_ptr<OtlpHttpExporter> inner, std::filesystem::path folder,
                     Clock& clock, BufferLimits limits = {});

    void exportBatch(const Origin& origin, std::span<const LogRecord> records,
                     std::chrono::milliseconds within) override;
    std::optional<Clock::MonoTime> sendPending(Clock::MonoTime deadline) override;
    void cancel() override { inner_->cancel(); }

    // The batch files waiting, oldest first.
    std::vector<std::filesystem::path> waiting() const;

  private:
    void store(const std::string& gzipped);
    void enforceLimits();

    std::unique_ptr<OtlpHttpExporter> inner_;
    std::filesystem::path folder_;
    Clock& clock_;
    BufferLimits limits_;
    std::int64_t lastStamp_ = 0;
    std::chrono::seconds backoff_{0};
    mutable std::mutex notBeforeMutex_;  // also read when a batch cannot be stored
    std::optional<Clock::MonoTime> notBefore_;
};

struct BatchSettings {
    std::chrono::milliseconds delay{2000};
    std::chrono::milliseconds exportTimeout{30'000};
    std::size_t maxQueue = 2048;
    std::size_t maxBatch = 512;
};

// The batch log-record processor. `emit` never blocks on the export: a full queue drops the
// record. The worker thread runs `step`; tests can leave the thread out and call it themselves.
class BatchProcessor {
  public:
    BatchProcessor(std::unique_ptr<LogExporter> exporter, Origin origin, Clock& clock,
                   BatchSettings settings = {}, bool runWorker = true);
    ~BatchProcessor();
    BatchProcessor(const BatchProcessor&) = delete;
    BatchProcessor& operator=(const BatchProcessor&) = delete;

    // False when the queue was full and the record was dropped.
    bool emit(LogRecord record);

    // Exports everything queued now and waits for it, at most `limit`. True when it finished.
    // With a worker, the queued records reach the exporter on the caller's thread first, so a
    // worker held up by a slow collector cannot keep them in memory past the flush. Without a
    // worker thread it all runs on the caller's thread.
    bool forceFlush(std::chrono::milliseconds limit);

    // One round of the worker: the batches that are due (all of them when `everything`), then
    // what waits in the exporter. Gives the time at which the next round is due.
    Clock::MonoTime step(bool everything = false);

    std::uint64_t dropped() const { return dropped_.load(); }
    std::size_t queued() const;
    LogExporter& exporter() { return *exporter_; }

  private:
    void run();
    // Hands the full batches (every queued record when `everything`) to the exporter, in
    // order; true when there were any. Gives up without exporting when another export still
    // runs at `until`.
    using Until = std::optional<std::chrono::steady_clock::time_point>;
    bool exportQueued(bool everything, Clock::MonoTime deadline, Until until = std::nullopt);

    std::unique_ptr<LogExporter> exporter_;
    Origin origin_;
    Clock& clock_;
    BatchSettings settings_;

    mutable std::mutex m_;
    std::condition_variable wake_;
    std::condition_variable flushed_;
    std::deque<LogRecord> queue_;
    std::uint64_t flushWanted_ = 0;
    std::uint64_t flushDone_ = 0;
    bool stopping_ = false;
    bool exporting_ = false;  // batches leave the queue and reach the exporter one caller at a time
    std::condition_variable exportDone_;
    std::atomic<std::uint64_t> dropped_{0};

    std::mutex stepMutex_;  // one round at a time (the worker, or a test's flush)
    Clock::MonoTime lastExport_;
    std::thread worker_;
};

}  // namespace qv::telemetry
