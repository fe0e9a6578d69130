/*
 * Moves PDFs from the printed folder into the outbox once they look finished, lists the outbox and
 * deletes uploaded files. `collect` is meant to be called repeatedly. Across calls it remembers
 * each file's size and when that size was first seen (`seen_`). A file moves only after a later
 * call sees the same nonzero size at least `settle` seconds on. Names get a local-time stamp
 * prefix, so the outbox's name order is the order files were collected.
 */
#include "core/print/Spool.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <set>

#include "core/platform/Files.hpp"

namespace qv {
namespace fs = std::filesystem;

namespace {

struct Entry {
    fs::path path;
    std::string key;  // the name, canonically normalised, for sorting
};

bool isPdf(const fs::path& p) {
    std::string ext = p.extension().string();
    // The extension is compared case-insensitively, so "A.PDF" counts.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".pdf";
}

// Normalises to NFC so that names typed with composed and decomposed accents sort together; on any
// ICU failure the raw name is the key.
std::string sortKey(const std::string& name) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return name;
    const auto text = icu::UnicodeString::fromUTF8(name);
    icu::UnicodeString normal = nfc->normalize(text, status);
    if (U_FAILURE(status)) return name;
    std::string out;
    normal.toUTF8String(out);  // UTF-8 byte order is code point order
    return out;
}

// The regular PDF files of a folder, sorted by name; nothing when it cannot be listed.
std::optional<std::vector<Entry>> pdfs(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return std::nullopt;
    std::vector<Entry> out;
    // An error while stepping ends the listing and keeps what was found so far.
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code sec;
        // A link or a folder named like a PDF is left alone.
        if (it->symlink_status(sec).type() != fs::file_type::regular) continue;
        if (!isPdf(it->path())) continue;
        out.push_back({it->path(), sortKey(it->path().filename().string())});
    }
    // A stable sort keeps listing order for names whose keys are equal.
    std::stable_sort(out.begin(), out.end(),
                     [](const Entry& a, const Entry& b) { return a.key < b.key; });
    return out;
}

}  // namespace

Spool::Spool(Places places, Now now) : places_(std::move(places)), now_(std::move(now)) {
    // An empty clock falls back to the system clock.
    if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

std::string Spool::stamp(TimePoint time) {
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
    // Floors toward negative infinity so the milliseconds stay 0–999. With ms=-1, secs is -1 and
    // milli is 999. With ms=-1000, secs is -1 and milli is 0.
    const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    const int milli = static_cast<int>(ms - static_cast<std::int64_t>(secs) * 1000);
    std::tm local{};
    ::localtime_r(&secs, &local);
    char buf[32];
    const auto n = std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
    char frac[8];
    std::snprintf(frac, sizeof frac, "-%03d", milli);
    return std::string(buf, n) + frac;
}

std::vector<fs::path> Spool::collect() {
    const auto files = pdfs(places_.printed());
    if (!files) return {};
    const TimePoint now = now_();
    std::vector<fs::path> moved;
    std::set<std::string> present;
    for (const auto& file : *files) {
        const std::string key = file.path.string();
        present.insert(key);
        std::error_code ec;
        const auto size = fs::file_size(file.path, ec);
        if (ec) continue;
        auto it = seen_.find(key);
        // A new file, or one whose size changed, only restarts its clock on this pass.
        if (it == seen_.end() || it->second.size != size) {
            seen_[key] = Seen{size, now};
            continue;
        }
        // Empty files never move; others wait until their size has held for `settle` seconds.
        if (size == 0 || std::chrono::duration<double>(now - it->second.since).count() < settle)
            continue;
        std::error_code dirError;
        fs::create_directories(places_.outbox(), dirError);
        const fs::path target =
            places_.outbox() / (stamp(now) + "-" + file.path.filename().string());
        try {
            // Never over a file already there: a print is never lost.
            if (!files::renameNoReplace(file.path, target)) continue;
        } catch (...) {
            continue;
        }
        // The record is dropped only after a successful move.
        seen_.erase(key);
        moved.push_back(target);
    }
    // Forgets files no longer in the printed folder, so a file that comes back starts its wait
    // again.
    std::erase_if(seen_, [&](const auto& item) { return !present.count(item.first); });
    return moved;
}

std::vector<fs::path> Spool::pending() const {
    std::vector<fs::path> out;
    if (auto files = pdfs(places_.outbox()))
        for (auto& f : *files) out.push_back(std::move(f.path));
    return out;
}

void Spool::sent(const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);
}

}  // namespace qv
