/*
 * Turns log records into OTLP/HTTP JSON, compresses them with gzip and posts them through libcurl,
 * with a disk buffer and a batching thread in between. BatchProcessor queues emitted records; its
 * worker, or a caller driving step, cuts batches of maxBatch and passes them with a deadline to
 * the exporter. BufferedExporter stores each batch as a stamped gzip file, and sendPending later
 * sends waiting files oldest first through OtlpHttpExporter, deleting them on success or on a
 * final refusal and backing off on retryable answers, with Retry-After taken into account. The
 * processor's queue and flags are guarded by m_, the buffer's backoff time by notBeforeMutex_.
 */
#include "core/telemetry/TelemetryExport.hpp"

#include <strings.h>

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include "core/platform/Files.hpp"
#include "core/text/Wire.hpp"

namespace qv::telemetry {
namespace fs = std::filesystem;

// These three numbers are the ones severityText below maps back to INFO, WARN and ERROR.
int severityNumber(Level level) {
    switch (level) {
        case Level::warning:
            return 13;
        case Level::error:
            return 17;
        case Level::info:
            break;
    }
    return 9;
}

namespace {

const char* severityText(int number) {
    // Thresholds, not equality, so a number between bands falls into the lower one.
    if (number >= 17) return "ERROR";
    if (number >= 13) return "WARN";
    return "INFO";
}

// Every attribute goes out as a stringValue under its key.
Json keyValues(const Attributes& attributes) {
    Json list = Json::array();
    for (const auto& [key, value] : attributes)
        list.push_back({{"key", key}, {"value", {{"stringValue", value}}}});
    return list;
}

std::string unixNanos(Clock::WallTime time) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
    // A time before the epoch is clamped to 0; the number goes out as a string, as OTLP JSON
    // writes 64-bit integers.
    return std::to_string(std::max<std::int64_t>(ns.count(), 0));
}

}  // namespace

std::string encodeLogs(const Origin& origin, std::span<const LogRecord> records) {
    Json logRecords = Json::array();
    for (const auto& r : records) {
        const std::string time = unixNanos(r.time);
        // The observed time is the record's own time.
        Json record = {{"timeUnixNano", time},
                       {"observedTimeUnixNano", time},
                       {"severityNumber", r.severityNumber},
                       {"severityText", severityText(r.severityNumber)},
                       {"body", {{"stringValue", r.body}}}};
        // The attributes key is left out entirely when a record has none.
        if (!r.attributes.empty()) record["attributes"] = keyValues(r.attributes);
        logRecords.push_back(std::move(record));
    }
    // One resourceLogs entry with one scopeLogs entry holds every record of the batch.
    Json request = {
        {"resourceLogs",
         Json::array({{{"resource", {{"attributes", keyValues(origin.resource)}}},
                       {"scopeLogs", Json::array({{{"scope", {{"name", origin.scope}}},
                                                   {"logRecords", std::move(logRecords)}}})}}})}};
    // Bodies hold outside text; replace broken UTF-8 rather than fail the whole batch.
    return request.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string gzip(std::string_view bytes) {
    z_stream z{};
    // windowBits 15 + 16 asks zlib for a gzip wrapper rather than the zlib one.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("gzip: cannot start");
    std::string out;
    // Room sized from deflateBound, plus 32 bytes, so that a single deflate call with Z_FINISH can
    // finish the stream.
    out.resize(deflateBound(&z, static_cast<uLong>(bytes.size())) + 32);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    // Read before deflateEnd releases the stream's state.
    const auto produced = z.total_out;
    deflateEnd(&z);
    // Any result other than Z_STREAM_END means the output did not complete in one call.
    if (rc != Z_STREAM_END) throw std::runtime_error("gzip: cannot compress");
    out.resize(produced);
    return out;
}

namespace {

// The collector's reply body is not read.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

// curl calls this once per header line. A line longer than "retry-after:" whose start matches it
// in any case has its value trimmed and stored, e.g. "Retry-After: 120\r\n" gives "120"; a later
// matching line overwrites an earlier one.
std::size_t headerLine(char* data, std::size_t size, std::size_t count, void* user) {
    const std::size_t n = size * count;
    std::string_view line(data, n);
    constexpr std::string_view name = "retry-after:";
    if (line.size() > name.size()) {
        bool match = true;
        for (std::size_t i = 0; i < name.size() && match; ++i)
            match = std::tolower(static_cast<unsigned char>(line[i])) == name[i];
        if (match) {
            std::string value(line.substr(name.size()));
            auto first = value.find_first_not_of(" \t");
            auto last = value.find_last_not_of(" \t\r\n");
            *static_cast<std::string*>(user) =
                first == std::string::npos ? "" : value.substr(first, last - first + 1);
        }
    }
    return n;
}

// A nonzero return makes curl abort the transfer, so setting the flag stops a POST already under
// way.
int progress(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto flag = static_cast<const std::atomic<bool>*>(cancel);
    return flag && flag->load() ? 1 : 0;
}

}  // namespace

namespace {

// The exporter sets these itself; a second copy would contradict the body it sends.
bool exportersOwn(const std::string& name) {
    // strcasecmp, so "content-type" is caught as well.
    return ::strcasecmp(name.c_str(), "Content-Type") == 0 ||
           ::strcasecmp(name.c_str(), "Content-Encoding") == 0;
}

}  // namespace

HttpAnswer curlPost(const HttpRequest& request) {
    static std::once_flag once;
    // call_once runs curl_global_init only once per process even when several threads post at the
    // same time.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // A request cancelled before it starts returns an empty answer without contacting the server.
    if (request.cancel && request.cancel->load()) return {};

    CURL* h = curl_easy_init();
    if (!h) return {};
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(h, curl_easy_cleanup);
    curl_slist* list = nullptr;
    auto add = [&](const std::string& line) {
        // A failed append keeps the previous list, so only that header goes missing.
        if (auto next = curl_slist_append(list, line.c_str())) list = next;
    };
    add("Content-Type: application/json");
    add("Content-Encoding: gzip");
    // An empty "Expect:" stops curl from sending Expect: 100-continue and waiting for the server's
    // go-ahead.
    add("Expect:");
    for (const auto& [name, value] : request.headers)
        if (!exportersOwn(name)) add(value.empty() ? name + ";" : name + ": " + value);  // "name;" sends an empty value
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);

    HttpAnswer answer;
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // Only http and https transfers are allowed, whatever the URL says.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // curl does not copy POSTFIELDS; the body lives in the request, which outlives
    // curl_easy_perform.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    // NOSIGNAL keeps curl's timeouts from using signals, which matters on the worker thread.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // No redirects are followed, and an empty proxy turns proxy use off, environment settings
    // included.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    // Peer certificate and host name are both checked for https.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, headerLine);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &answer.retryAfter);
    // The progress callback, and so cancelling, only runs with NOPROGRESS set to 0.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.cancel));
    // Any transfer failure, including a timeout or a cancel, gives an empty answer.
    if (curl_easy_perform(h) != CURLE_OK) return {};
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Stays 0 when no response code was received.
    answer.status = static_cast<int>(status);
    return answer;
}

Verdict verdict(int status) {
    // Any 2xx is sent. Status 0 (no answer), 408, 429, 502, 503 and 504 are worth retrying;
    // everything else, 500 and 4xx included, is dropped.
    if (status >= 200 && status < 300) return Verdict::sent;
    switch (status) {
        case 0:
        case 408:
        case 429:
        case 502:
        case 503:
        case 504:
            return Verdict::retry;
        default:
            return Verdict::drop;
    }
}

namespace {

// The HTTP date in its fixed form, "Sun, 06 Nov 1994 08:49:37 GMT", read without the C
// library's locale-dependent day and month names.
std::optional<std::chrono::sys_seconds> httpDate(std::string_view s) {
    using namespace std::chrono;
    static constexpr std::string_view days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Exactly 29 characters with separators at fixed places: day at 5, month at 8, year at 12,
    // time at 17, 20 and 23.
    if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
        s[19] != ':' || s[22] != ':' || s.substr(25) != " GMT")
        return std::nullopt;
    // The weekday only has to be a valid name; it is not compared with the date.
    if (std::find(std::begin(days), std::end(days), s.substr(0, 3)) == std::end(days)) return std::nullopt;
    const auto month = std::find(std::begin(months), std::end(months), s.substr(8, 3));
    if (month == std::end(months)) return std::nullopt;
    // -1 when any character of the field is not a digit.
    const auto number = [&](std::size_t at, std::size_t width) -> int {
        int n = 0;
        for (char c : s.substr(at, width)) {
            if (c < '0' || c > '9') return -1;
            n = n * 10 + (c - '0');
        }
        return n;
    };
    const int day = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2),
              second = number(23, 2);
    if (day < 0 || year < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
        second > 60)  // a leap second counts as the next one
        return std::nullopt;
    const year_month_day date{std::chrono::year{year},
                              std::chrono::month{static_cast<unsigned>(month - std::begin(months) + 1)},
                              std::chrono::day{static_cast<unsigned>(day)}};
    // date.ok rejects impossible days such as "31 Feb".
    if (!date.ok()) return std::nullopt;
    // In whole seconds: a four-digit year may lie beyond what the wall clock's unit can hold.
    return sys_days{date} + hours{hour} + minutes{minute} + std::chrono::seconds{second};
}

}  // namespace

std::optional<std::chrono::seconds> retryAfter(std::string_view text, Clock::WallTime now) {
    if (text.empty()) return std::nullopt;
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // More than 9 digits is capped at 999,999,999 seconds, so stoll never sees a number it
        // cannot hold.
        if (text.size() > 9) return std::chrono::seconds{999'999'999};
        // Digits only, no sign or space: "120" gives 120 seconds.
        return std::chrono::seconds{std::stoll(std::string(text))};
    }
    const auto at = httpDate(text);
    if (!at) return std::nullopt;
    // now is floored to whole seconds; a date in the past gives 0 instead of a negative wait.
    return std::max(*at - std::chrono::floor<std::chrono::seconds>(now), std::chrono::seconds{0});
}

HeaderList safeHeaders(const HeaderList& headers) {
    // The token characters HTTP allows in a header name.
    auto tokenChar = [](unsigned char c) {
        return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                      std::string_view::npos;
    };
    auto control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
    HeaderList out;
    for (const auto& [name, value] : headers) {
        // A name with other characters, an exporter-owned name, or a value with a control
        // character (tab included) drops that header silently; an empty value is kept.
        if (name.empty() || !std::all_of(name.begin(), name.end(), tokenChar)) continue;
        if (exportersOwn(name)) continue;
        if (std::any_of(value.begin(), value.end(), control)) continue;
        out.emplace_back(name, value);
    }
    return out;
}

// Headers are filtered once, here, so every send uses the cleaned list.
OtlpHttpExporter::OtlpHttpExporter(std::string url, const HeaderList& headers,
                                   std::chrono::milliseconds timeout, HttpPost post)
    : url_(std::move(url)),
      headers_(safeHeaders(headers)),
      timeout_(timeout),
      post_(std::move(post)) {}

HttpAnswer OtlpHttpExporter::send(const std::string& gzipped,
                                  std::chrono::milliseconds within) const {
    // With no time left the request is not sent and an empty answer comes back.
    if (within <= std::chrono::milliseconds::zero()) return {};
    // The timeout is the smaller of the configured one and the time left; the pointer to
    // cancelled_ lets cancel stop a POST in progress.
    HttpRequest request{url_, headers_, gzipped, std::min(timeout_, within), &cancelled_};
    try {
        // A custom post that throws is treated like a failed transfer.
        return post_(request);
    } catch (...) {
        return {};
    }
}

void OtlpHttpExporter::exportBatch(const Origin& origin, std::span<const LogRecord> records,
                                   std::chrono::milliseconds within) {
    // Not queued again here: what the buffered layer does not keep is gone.
    send(gzip(encodeLogs(origin, records)), within);
}

namespace {

constexpr std::string_view kSuffix = ".logs.json.gz";
constexpr std::size_t kStampDigits = 20;

// The stamp of a batch file's name (nanoseconds since the epoch), nothing for other names.
std::optional<std::int64_t> stampOf(const std::string& name) {
    // Exactly 20 digits then the suffix: "00000000000000000042.logs.json.gz" gives 42.
    if (name.size() != kStampDigits + kSuffix.size() || !name.ends_with(kSuffix))
        return std::nullopt;
    std::int64_t value = 0;
    for (std::size_t i = 0; i < kStampDigits; ++i) {
        if (name[i] < '0' || name[i] > '9') return std::nullopt;
        // Twenty digits can exceed INT64_MAX, so the check refuses a stamp before it would
        // overflow.
        if (value > (INT64_MAX - 9) / 10) return std::nullopt;
        value = value * 10 + (name[i] - '0');
    }
    return value;
}

// A regular file itself, not a link to one.
bool regular(const fs::directory_entry& entry) {
    std::error_code ec;
    return entry.symlink_status(ec).type() == fs::file_type::regular;
}

// The temporary file of a store that did not finish (the process ended half-way):
// ".<batch name>.<random>.tmp". Never sent; removed when the buffer opens.
bool unfinishedStore(const std::string& name) {
    constexpr std::size_t batchName = kStampDigits + kSuffix.size();
    // batchName is 20 + 13 = 33, so a match is '.' at index 0, a valid batch name at 1..33, '.' at
    // index 34, something after it, and ".tmp" at the end.
    return name.size() > batchName + 2 && name[0] == '.' && name[batchName + 1] == '.' &&
           name.ends_with(".tmp") && stampOf(name.substr(1, batchName));
}

std::int64_t nanos(Clock::WallTime t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

BufferedExporter::BufferedExporter(std::unique_ptr<OtlpHttpExporter> inner, fs::path folder,
                                   Clock& clock, BufferLimits limits)
    : inner_(std::move(inner)), folder_(std::move(folder)), clock_(clock), limits_(limits) {
    std::error_code ec;
    // Leftovers of interrupted stores are swept once, here; errors are ignored.
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code removed;
        if (regular(*it) && unfinishedStore(it->path().filename().string()))
            fs::remove(it->path(), removed);
    }
    // Starts lastStamp_ at the newest waiting stamp, so new names sort after the old ones; stampOf
    // cannot fail because waiting lists only stamped names.
    for (const auto& f : waiting())
        lastStamp_ = std::max(lastStamp_, *stampOf(f.filename().string()));
}

std::vector<fs::path> BufferedExporter::waiting() const {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder_, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (regular(*it) && stampOf(it->path().filename().string())) out.push_back(it->path());
    }
    // Fixed-width, zero-padded names, so sorting by path is sorting oldest first.
    std::sort(out.begin(), out.end());
    return out;
}

void BufferedExporter::store(const std::string& gzipped) {
    // Names sort in the order of storing, even when the wall clock is set back.
    const std::int64_t stamp = std::max(nanos(clock_.now()), lastStamp_ + 1);
    std::string name = std::to_string(stamp);
    // Padded to 20 digits: "151" gets 17 leading zeros.
    name.insert(0, kStampDigits - std::min(kStampDigits, name.size()), '0');
    files::writeAtomic(folder_ / (name + std::string(kSuffix)), gzipped, 0600);
    // Updated only after the write succeeded; a throwing write leaves it as it was.
    lastStamp_ = stamp;
}

void BufferedExporter::enforceLimits() {
    auto files = waiting();
    const std::int64_t now = nanos(clock_.now());
    const std::int64_t maxAge = std::chrono::nanoseconds(limits_.maxAge).count();
    std::vector<std::pair<fs::path, std::uint64_t>> kept;
    std::uint64_t total = 0;
    for (const auto& f : files) {
        std::error_code ec;
        // Anything older than maxAge goes, whatever the size limits.
        if (now - *stampOf(f.filename().string()) > maxAge) {
            fs::remove(f, ec);
            continue;
        }
        auto size = fs::file_size(f, ec);
        // A file whose size cannot be read is neither kept nor counted and stays on disk.
        if (ec) continue;
        kept.emplace_back(f, size);
        total += size;
    }
    // Oldest go first when the buffer is over its size.
    for (std::size_t i = 0;
         i < kept.size() && (kept.size() - i > limits_.maxFiles || total > limits_.maxBytes); ++i) {
        // With maxFiles 3 and five kept files the two oldest go first; removal then goes on while
        // total bytes still exceed maxBytes.
        std::error_code ec;
        fs::remove(kept[i].first, ec);
        total -= kept[i].second;
    }
}

void BufferedExporter::exportBatch(const Origin& origin, std::span<const LogRecord> records,
                                   std::chrono::milliseconds within) {
    // Compressed once, so the same bytes are stored or, failing that, sent.
    const std::string body = gzip(encodeLogs(origin, records));
    try {
        store(body);
        enforceLimits();
    } catch (...) {
        // No buffer to keep it in: one direct try is better than losing it unseen.
        bool due;
        {
            std::lock_guard l(notBeforeMutex_);
            // A direct send still waits for a backoff that sendPending has set.
            due = !notBefore_ || clock_.monotonic() >= *notBefore_;
        }
        // The answer is ignored; a batch whose direct send fails is gone.
        if (due) inner_->send(body, within);
    }
}

std::optional<Clock::MonoTime> BufferedExporter::sendPending(Clock::MonoTime deadline) {
    {
        std::lock_guard l(notBeforeMutex_);
        // During a backoff nothing is read or sent; the caller gets the time the wait ends.
        if (notBefore_ && clock_.monotonic() < *notBefore_) return notBefore_;
        notBefore_.reset();
    }
    // Pruning first, so expired or excess files are never sent.
    enforceLimits();
    for (const auto& file : waiting()) {
        // At the deadline the current time comes back, so step's next wake is now and sending
        // resumes on the next round.
        if (clock_.monotonic() >= deadline) return clock_.monotonic();
        std::error_code ec;
        // A file that readRegular will not return within maxBytes is deleted so it cannot block
        // the ones behind it.
        auto body = files::readRegular(file, limits_.maxBytes);
        if (!body) {
            fs::remove(file, ec);
            continue;
        }
        const HttpAnswer answer = inner_->send(*body);
        switch (verdict(answer.status)) {
            case Verdict::sent:
                backoff_ = std::chrono::seconds{0};
                fs::remove(file, ec);
                break;
            case Verdict::drop:
                fs::remove(file, ec);
                break;
            case Verdict::retry: {
                // The wait doubles from firstBackoff up to maxBackoff, e.g. 1, 2, 4 seconds; only
                // a sent answer resets it, a drop leaves it.
                backoff_ = backoff_.count() == 0 ? limits_.firstBackoff
                                                 : std::min(backoff_ * 2, limits_.maxBackoff);
                // Retry-After only lengthens the wait: an answer of 0, or a date already past
                // because the clocks disagree, must not make the worker ask again at once.
                auto wait = backoff_;
                if (auto asked = retryAfter(answer.retryAfter, clock_.now()))
                    wait = std::min(std::max(*asked, backoff_), limits_.maxRetryAfter);
                std::lock_guard l(notBeforeMutex_);
                notBefore_ = clock_.monotonic() + wait;
                // Stops at the first retry; the later files wait behind it.
                return notBefore_;
            }
        }
    }
    return std::nullopt;
}

BatchProcessor::BatchProcessor(std::unique_ptr<LogExporter> exporter, Origin origin, Clock& clock,
                               BatchSettings settings, bool runWorker)
    : exporter_(std::move(exporter)),
      origin_(std::move(origin)),
      clock_(clock),
      settings_(settings),
      lastExport_(clock.monotonic()) {
    // The thread starts last, after every member is set; without it the caller drives step.
    if (runWorker) worker_ = std::thread([this] { run(); });
}

BatchProcessor::~BatchProcessor() {
    {
        std::lock_guard l(m_);
        // Set under m_ so the worker's wait sees it when woken.
        stopping_ = true;
    }
    // The exporter is told to cancel before the join below waits for the worker.
    exporter_->cancel();
    wake_.notify_all();
    // forceFlush callers wake too, see stopping_ and return false.
    flushed_.notify_all();
    if (worker_.joinable()) worker_.join();
}

bool BatchProcessor::emit(LogRecord record) {
    std::lock_guard l(m_);
    // At maxQueue the record is refused and counted in dropped_.
    if (queue_.size() >= settings_.maxQueue) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    queue_.push_back(std::move(record));
    // Wakes the worker once, when the queue first reaches a full batch.
    if (queue_.size() == settings_.maxBatch) wake_.notify_one();
    return true;
}

std::size_t BatchProcessor::queued() const {
    std::lock_guard l(m_);
    return queue_.size();
}

bool BatchProcessor::exportQueued(bool everything, Clock::MonoTime deadline, Until until) {
    std::vector<std::vector<LogRecord>> batches;
    {
        std::unique_lock l(m_);
        // Only one export runs at a time, between worker and forceFlush, so batches leave in queue
        // order.
        const auto free = [&] { return !exporting_; };
        // Without a time limit this waits as long as needed; with one, giving up returns false and
        // takes nothing.
        if (!until)
            exportDone_.wait(l, free);
        else if (!exportDone_.wait_until(l, *until, free))
            return false;
        // Full batches always go; the remainder only when everything is set. With maxBatch 100 and
        // 250 queued: two batches and 50 stay, or with everything 100, 100 and 50.
        while (queue_.size() >= settings_.maxBatch || (!queue_.empty() && everything)) {
            const std::size_t n = std::min(settings_.maxBatch, queue_.size());
            batches.emplace_back(std::make_move_iterator(queue_.begin()),
                                 std::make_move_iterator(queue_.begin() + static_cast<long>(n)));
            queue_.erase(queue_.begin(), queue_.begin() + static_cast<long>(n));
        }
        // Set before m_ is released, so the export below runs outside the lock while others wait.
        exporting_ = true;
    }
    for (const auto& batch : batches) {
        try {
            // Each batch gets the time left, so later ones get less; a negative amount makes
            // OtlpHttpExporter::send skip the post.
            exporter_->exportBatch(origin_, batch,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - clock_.monotonic()));
        } catch (...) {
        }
    }
    {
        std::lock_guard l(m_);
        // Always reached, since exporter errors are swallowed above, so waiters are never stuck on
        // exporting_.
        exporting_ = false;
    }
    exportDone_.notify_all();
    // True when at least one batch was taken, even if its export failed.
    return !batches.empty();
}

Clock::MonoTime BatchProcessor::step(bool everything) {
    // Serialises steps, so a caller-driven step and the worker never interleave.
    std::lock_guard stepLock(stepMutex_);
    const auto now = clock_.monotonic();
    // Partial batches go out at most once per delay period.
    const bool timerDue = now >= lastExport_ + settings_.delay;
    const auto deadline = now + settings_.exportTimeout;
    const bool exported = exportQueued(timerDue || everything, deadline);
    // The timer restarts when it fired or when full batches went out.
    if (timerDue || exported) lastExport_ = now;
    auto next = lastExport_ + settings_.delay;
    try {
        // The buffer shares the same deadline; its retry time only moves the next wake earlier,
        // never later.
        if (auto retry = exporter_->sendPending(deadline)) next = std::min(next, *retry);
    } catch (...) {
    }
    return next;
}

bool BatchProcessor::forceFlush(std::chrono::milliseconds limit) {
    // Without a worker the flush runs inline and is always reported as done.
    if (!worker_.joinable()) {
        step(true);
        return true;
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    // The queue is exported here first, within the limit; then the worker is asked for a full
    // step, which also sends buffered files.
    exportQueued(true, clock_.monotonic() + limit, until);
    std::unique_lock l(m_);
    // A ticket: the flush is done once the worker has finished a round that saw this number or a
    // later one.
    const auto want = ++flushWanted_;
    wake_.notify_one();
    // True only when the ticket was served in time, not when the processor is stopping.
    return flushed_.wait_until(l, until, [&] { return flushDone_ >= want || stopping_; }) &&
           flushDone_ >= want;
}

void BatchProcessor::run() {
    std::unique_lock l(m_);
    while (!stopping_) {
        // Read before stepping, so a flush asked for during the step gets a round of its own.
        const auto want = flushWanted_;
        const bool flushing = want > flushDone_;
        l.unlock();
        // Called without m_, since step takes m_ itself inside exportQueued.
        const auto next = step(flushing);
        l.lock();
        if (flushing) {
            flushDone_ = want;
            flushed_.notify_all();
        }
        auto due = [&] {
            // Wakes early for a stop, a new flush request or a full batch.
            return stopping_ || flushWanted_ > flushDone_ || queue_.size() >= settings_.maxBatch;
        };
        const auto wait = next - clock_.monotonic();
        // When the next time has already passed the loop steps again at once.
        if (wait > Clock::MonoTime::duration::zero()) wake_.wait_for(l, wait, due);
    }
}

}  // namespace qv::telemetry
