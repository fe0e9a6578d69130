/*
 * Encodes and decodes the lock rules and the lock report as JSON, loads and saves the rules file,
 * and turns the rules into the resolver's name lists. Each domain name is trimmed, lower-cased and
 * stripped of trailing dots. It is converted to ASCII with ICU's UTS-46 when needed and checked
 * label by label; a name that fails is dropped. Cleaner and NameIndex drop repeats for the allowed
 * and blocked vectors. files() writes names straight into text through ListText, hashing batches
 * of sixteen ahead so their table lookups can be prefetched. NetworkServices parses text listings
 * of network services and their DNS servers.
 */
#include "core/rules/LockRules.hpp"

#include <unicode/uidna.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "core/platform/Fd.hpp"
#include "core/platform/Files.hpp"
#include "core/rules/RulesFile.hpp"
#include "core/text/Text.hpp"

namespace qv {
namespace {

// A rules file holds whole name lists; anything past this is not ours.
constexpr std::size_t kMaxRulesFile = 256u << 20;

// Each element is read with wire::asString, and `what` names the entry kind for its error, e.g.
// '"allow" entry'.
std::vector<std::string> stringList(const Json& array, std::string_view what) {
    std::vector<std::string> out;
    out.reserve(array.size());
    for (const auto& item : array) out.push_back(wire::asString(item, what));
    return out;
}

template <class Record>
std::vector<Record> recordList(const Json& array, std::string_view what) {
    std::vector<Record> out;
    out.reserve(array.size());
    // Each element goes through wire::asObject and then Record::fromJson; the order of the entries
    // is kept.
    for (const auto& item : array) out.push_back(Record::fromJson(wire::asObject(item, what)));
    return out;
}

template <class Record>
Json recordArray(const std::vector<Record>& records) {
    Json out = Json::array();
    for (const auto& r : records) out.push_back(r.toJson());
    return out;
}

}  // namespace

// Until text that does not parse gives nothing, and every caller in this file then treats the
// grant as expired.
std::optional<TimePoint> AssistantAllow::untilDate() const { return wire::parseTime(until); }

Json AssistantAllow::toJson() const { return Json{{"domain", domain}, {"until", until}}; }

AssistantAllow AssistantAllow::fromJson(const Json& o) {
    return AssistantAllow{wire::string(o, "domain"), wire::string(o, "until")};
}

std::optional<TimePoint> AssistantApp::untilDate() const { return wire::parseTime(until); }

Json AssistantApp::toJson() const { return Json{{"app", app}, {"until", until}}; }

AssistantApp AssistantApp::fromJson(const Json& o) {
    return AssistantApp{wire::string(o, "app"), wire::string(o, "until")};
}

Json LockRules::toJson() const {
    Json j = Json::object();  // a std::map underneath: keys come out sorted at every level
    j["locked"] = locked;
    // Optional fields are written only when set, so the opt readers in fromJson read them back as
    // absent.
    if (until) j["until"] = *until;
    j["why"] = why;
    j["allow"] = allow;
    j["block"] = block;
    j["assistant_allow"] = recordArray(assistantAllow);
    j["check_again_seconds"] = checkAgainSeconds;
    j["version"] = version;
    if (appLock) j["app_lock"] = *appLock;
    if (apps) j["apps"] = *apps;
    if (assistantApps) j["assistant_apps"] = recordArray(*assistantApps);
    return j;
}

LockRules LockRules::fromJson(const Json& o) {
    LockRules r;
    r.locked = wire::boolean(o, "locked");
    r.until = wire::optString(o, "until");
    r.why = wire::string(o, "why");
    r.allow = stringList(wire::array(o, "allow"), "\"allow\" entry");
    r.block = stringList(wire::array(o, "block"), "\"block\" entry");
    r.assistantAllow =
        recordList<AssistantAllow>(wire::array(o, "assistant_allow"), "\"assistant_allow\" entry");
    r.checkAgainSeconds = wire::integer(o, "check_again_seconds");
    r.version = wire::string(o, "version");
    // app_lock, apps and assistant_apps may be missing; they are then left as empty optionals, not
    // as empty lists.
    r.appLock = wire::optBoolean(o, "app_lock");
    if (const Json* a = wire::optArray(o, "apps")) r.apps = stringList(*a, "\"apps\" entry");
    if (const Json* a = wire::optArray(o, "assistant_apps"))
        r.assistantApps = recordList<AssistantApp>(*a, "\"assistant_apps\" entry");
    return r;
}

// Compact JSON for the wire; fileText indents by two spaces and ends with a newline for the file
// on disk.
std::string LockRules::encoded() const { return toJson().dump(); }

LockRules LockRules::decode(std::string_view body) { return fromJson(wire::parseObject(body)); }

std::string LockRules::fileText() const { return toJson().dump(2) + "\n"; }

std::optional<LockRules> LockRules::load(const std::filesystem::path& file) {
    // openRegular is given the same size bound as rulesfile::read, and a failed open gives nothing
    // rather than an error.
    Fd fd(files::openRegular(file, kMaxRulesFile));
    if (!fd) return std::nullopt;
    return rulesfile::read(
        [&](char* into, std::size_t room) -> long {
            for (;;) {
                const ssize_t n = ::read(fd.get(), into, room);
                // Only reads interrupted by a signal are retried. A 0 at end of file, or a -1 with
                // any other errno, goes back to rulesfile::read as it is.
                if (n >= 0 || errno != EINTR) return static_cast<long>(n);
            }
        },
        kMaxRulesFile);
}

void LockRules::save(const std::filesystem::path& file) const {
    // Missing parent folders are created first. writeAtomic is given mode 0644: writable by the
    // owner and readable by all.
    if (file.has_parent_path()) files::createDirectories(file.parent_path());
    files::writeAtomic(file, fileText(), 0644);
}

LockReport::LockReport(std::string dns_, std::string detail_, std::optional<bool> locked_,
                       std::string version_)
    : dns(std::move(dns_)), detail(std::move(detail_)), locked(locked_), version(std::move(version_)) {}

Json LockReport::toJson() const {
    Json j = Json::object();
    j["dns"] = dns;
    j["detail"] = detail;
    // locked is left out when unknown, and fromJson reads it back with optBoolean.
    if (locked) j["locked"] = *locked;
    j["version"] = version;
    j["apps"] = apps;
    return j;
}

LockReport LockReport::fromJson(const Json& o) {
    LockReport r(wire::string(o, "dns"), wire::string(o, "detail"), wire::optBoolean(o, "locked"),
                 wire::string(o, "version"));
    // In the report, apps is one string field, unlike the list of the same name in the rules.
    r.apps = wire::string(o, "apps");
    return r;
}

std::string LockReport::encoded() const { return toJson().dump(); }

LockReport LockReport::decode(std::string_view body) { return fromJson(wire::parseObject(body)); }

namespace ResolverConfig {

const std::string_view toml =
    "# Written by Quorvane (design/lock.md). Rewritten by setup; the name files by the lock daemon.\n"
    "listen_addresses = ['127.0.0.53:53']\n"
    "server_names = ['cloudflare', 'google']\n"
    "ipv6_servers = false\n"
    "require_nolog = true\n"
    "require_nofilter = true\n"
    "bootstrap_resolvers = ['1.1.1.1:53', '8.8.8.8:53']\n"
    "ignore_system_dns = true\n"
    "netprobe_address = '1.1.1.1:53'\n"
    "netprobe_timeout = 30\n"
    "block_unqualified = true\n"
    "block_undelegated = true\n"
    "blocked_query_response = 'refused'\n"
    "enable_hot_reload = true\n"
    "cache = true\n"
    "cache_min_ttl = 60\n"
    "cache_max_ttl = 300\n"
    "cache_neg_min_ttl = 10\n"
    "cache_neg_max_ttl = 60\n"
    "log_level = 2\n"
    "log_file = 'dnscrypt-proxy.log'\n"
    "log_files_max_size = 5\n"
    "log_files_max_backups = 1\n"
    "\n"
    "[blocked_names]\n"
    "blocked_names_file = 'blocked-names.txt'\n"
    "\n"
    "[allowed_names]\n"
    "allowed_names_file = 'allowed-names.txt'\n"
    "\n"
    "[sources.public-resolvers]\n"
    "urls = ['https://raw.githubusercontent.com/DNSCrypt/dnscrypt-resolvers/master/v3/public-resolvers.md', "
    "'https://download.dnscrypt.info/resolvers-list/v3/public-resolvers.md']\n"
    "cache_file = 'public-resolvers.md'\n"
    "minisign_key = 'RWTk2bX9mPq7LzVn4cHsJ8dYwE3uGfA6oNiK1rBtQe5ZxCv0yMjUhWpD'\n"
    "refresh_delay = 73\n";

namespace {

// Limits of a DNS name in text form: 253 characters in all and 63 in each label.
constexpr std::size_t kMaxName = 253;
constexpr std::size_t kMaxLabel = 63;

// Nontransitional mapping keeps characters such as ß instead of mapping them to ss. The BIDI and
// CONTEXTJ checks reject labels with mixed directions or misplaced joiners. A null result makes
// idna() reject every name.
const UIDNA* uts46() {
    // Built once; a UTS-46 object is immutable and may be shared by threads.
    static const UIDNA* idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* made = uidna_openUTS46(
            UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
        return U_SUCCESS(status) ? made : nullptr;
    }();
    return idna;
}

// Cleans `raw` into `name` (reused between calls: no allocation for most names). False when
// the name is dropped.
bool cleanInto(std::string_view raw, std::string& name) {
    const std::string_view trimmed = text::trimWhitespace(raw);
    if (text::isAscii(trimmed)) {
        name.assign(trimmed);
        for (auto& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    } else {
        name = text::lower(trimmed);
    }
    while (!name.empty() && name.back() == '.') name.pop_back();
    // ASCII is checked again after lower-casing, since only names still non-ASCII need converting.
    // A failed conversion drops the name.
    if (!text::isAscii(name)) {
        auto encoded = idna(name);
        if (!encoded) return false;
        name = std::move(*encoded);
    }
    // Length is checked after conversion, because the encoded form of a non-ASCII name is longer
    // than its Unicode text.
    return name.size() <= kMaxName && isDomain(name);
}

// A set over the names of a list, found by hash with open addressing: no allocation per name,
// which matters with a million names.
class NameIndex {
public:
    // Capacity is the smallest power of two, at least 16, that is at least twice `expected`:
    // expected 100 gives 256. The mask arithmetic below needs a power of two.
    NameIndex(const std::vector<std::string>& names, std::size_t expected) : names_(names) {
        // Positions are kept in 32 bits; no rules file comes near four billion names.
        std::size_t capacity = 16;
        while (capacity < expected * 2) capacity <<= 1;
        slots_.assign(capacity, Slot{});
    }
    // Probing is linear from the hash's low bits until a free slot. add grows the table before it
    // passes half full, so a free slot always exists and the loop ends.
    bool contains(std::string_view name) const {
        const std::size_t h = std::hash<std::string_view>{}(name);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            const Slot& s = slots_[i];
            if (s.index == 0) return false;
            if (s.tag == tagOf(h) && names_[s.index - 1] == name) return true;
        }
    }
    // Records names_[position], which the caller has checked is not there yet.
    void add(std::size_t position) {
        // The table grows when one more name would fill it over half: with 16 slots the ninth add
        // doubles it to 32.
        if ((count_ + 1) * 2 > slots_.size()) grow();
        // The tag is filled in by place from the same hash.
        place(std::hash<std::string_view>{}(names_[position]), Slot{0, static_cast<std::uint32_t>(position + 1)});
        ++count_;
    }

private:
    struct Slot {
        std::uint32_t tag = 0;    // high bits of the hash, to skip most text comparisons
        std::uint32_t index = 0;  // position + 1; 0 marks a free slot
    };
    // The tag takes bits 32 to 63, while the slot index comes from the low bits of the hash.
    static std::uint32_t tagOf(std::size_t h) { return static_cast<std::uint32_t>(h >> 32); }
    void place(std::size_t h, Slot slot) {
        slot.tag = tagOf(h);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            if (slots_[i].index == 0) {
                slots_[i] = slot;
                return;
            }
        }
    }
    // Slots keep only a tag, not the full hash, so each name is hashed again. A vector of twice
    // the size is swapped in and the old slots are placed into it.
    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        for (const auto& s : old)
            if (s.index != 0) place(std::hash<std::string_view>{}(names_[s.index - 1]), s);
    }

    // The index reads names that the owner appends later, so the vector must outlive the index,
    // and add must follow each push_back.
    const std::vector<std::string>& names_;
    std::vector<Slot> slots_;
    std::size_t count_ = 0;
};

// Cleans names one by one into a list without repeats.
class Cleaner {
public:
    // Room is reserved for every raw name, the most the cleaned list can hold.
    explicit Cleaner(std::size_t expected) : index_(out_, expected) { out_.reserve(expected); }
    void add(std::string_view raw) {
        // scratch_ keeps its buffer across calls, so a dropped or repeated name costs no
        // allocation; only kept names are copied into out_.
        if (!cleanInto(raw, scratch_) || index_.contains(scratch_)) return;
        out_.push_back(scratch_);
        index_.add(out_.size() - 1);
    }
    std::vector<std::string> take() { return std::move(out_); }

private:
    // Declared before index_, so it is constructed before the index binds a reference to it.
    std::vector<std::string> out_;
    NameIndex index_;
    std::string scratch_;
};

// One list file being written: the cleaned names go straight into its text, one a line, and a
// set over them points into that text, so a name is held once (a million names: the text and
// 8 bytes a slot, instead of a string and a hash node each).
class ListText {
public:
    // Reserves the head plus rawBytes of the inputs (each raw name with its newline) as an
    // estimate of the text. Slots are sized as in NameIndex, and preferHugePages is asked for both
    // buffers before they are filled.
    ListText(std::string_view head, std::size_t expected, std::size_t bytes) {
        text_.reserve(head.size() + bytes);
        files::preferHugePages(text_.data(), text_.capacity());
        text_ += head;
        std::size_t capacity = 16;
        while (capacity < expected * 2) capacity <<= 1;
        slots_.reserve(capacity);
        files::preferHugePages(slots_.data(), capacity * sizeof(std::uint64_t));
        slots_.assign(capacity, 0);
    }
    // One hash serves lookup and insertion; callers compute it once per name and pass it to
    // prefetch, contains and add.
    static std::size_t hashOf(std::string_view name) { return std::hash<std::string_view>{}(name); }
    // Starts fetching the slot a name with hash `h` looks at first.
    void prefetch(std::size_t h) const { __builtin_prefetch(&slots_[h & (slots_.size() - 1)]); }
    // Probes the same way as NameIndex, but a key is checked against the text at the slot's
    // offset.
    bool contains(std::string_view name, std::size_t h) const {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            const std::uint64_t s = slots_[i];
            if (s == 0) return false;
            if (tagOf(s) == tagOf(h) && at(offsetOf(s), name)) return true;
        }
    }
    // Appends the name unless it is there already; one walk over the slots for both.
    void add(std::string_view name, std::size_t h) {
        // Growth happens before the probe, so the slot i found below belongs to the current table.
        if ((count_ + 1) * 2 > slots_.size()) grow();
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = h & mask;
        for (;; i = (i + 1) & mask) {
            const std::uint64_t s = slots_[i];
            if (s == 0) break;
            if (tagOf(s) == tagOf(h) && at(offsetOf(s), name)) return;
        }
        const std::uint64_t offset = text_.size();
        // A slot holds the offset + 1 in 40 bits, so the text must stay under 2^40 bytes.
        if (offset + 1 > kOffsetMask) throw std::length_error("name list too long");
        text_ += name;
        text_ += '\n';
        // Example: the first name after a 20-byte head has offset 20, stored as 21 in the low 40
        // bits under the hash's top 24 bits. The +1 keeps a name at offset 0 from looking free.
        slots_[i] = (tagOf(h) << 40) | (offset + 1);
        ++count_;
    }
    std::string take() { return std::move(text_); }

private:
    // A slot: the hash's top 24 bits over the name's offset + 1 (0 marks a free slot).
    static constexpr std::uint64_t kOffsetMask = (std::uint64_t{1} << 40) - 1;
    static std::uint64_t tagOf(std::uint64_t h) { return h >> 40; }
    static std::uint64_t offsetOf(std::uint64_t slot) { return (slot & kOffsetMask) - 1; }
    // The newline must follow the name directly, so 'example.com' does not match the start of
    // 'example.com.au'. The size test keeps the index in range.
    bool at(std::uint64_t offset, std::string_view name) const {
        return text_.size() > offset + name.size() && text_[offset + name.size()] == '\n' &&
               std::string_view(text_).substr(offset, name.size()) == name;
    }
    void place(std::size_t h, std::uint64_t offsetPlusOne) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            if (slots_[i] == 0) {
                slots_[i] = (tagOf(h) << 40) | offsetPlusOne;
                return;
            }
        }
    }
    // Slots hold only offsets, so grow recovers each name by finding its newline and hashes it
    // again.
    void grow() {
        std::vector<std::uint64_t> old(slots_.size() * 2);
        old.swap(slots_);
        for (auto s : old) {
            if (s == 0) continue;
            const std::uint64_t offset = offsetOf(s);
            const std::size_t end = text_.find('\n', offset);
            place(std::hash<std::string_view>{}(std::string_view(text_).substr(offset, end - offset)),
                  offset + 1);
        }
    }

    std::string text_;
    std::vector<std::uint64_t> slots_;
    std::size_t count_ = 0;
};

// Cleans `raws` in batches and hands each kept name with its hash to `take`, in order. The
// hashes of a batch are known before its first name is taken, so `prefetch` can start the
// batch's table lookups together: with a million names nearly every lookup misses the cache.
template <class Raws, class Prefetch, class Take>
void cleanedInBatches(const Raws& raws, Prefetch prefetch, Take take) {
    // Sixteen names per batch. Each names[i] keeps its buffer from one batch to the next, so
    // cleaning reuses memory.
    constexpr std::size_t kBatch = 16;
    std::array<std::string, kBatch> names;
    std::array<std::size_t, kBatch> hashes{};
    std::size_t count = 0;
    auto flush = [&] {
        for (std::size_t i = 0; i < count; ++i) take(names[i], hashes[i]);
        count = 0;
    };
    for (const auto& raw : raws) {
        // A dropped name does not advance count, so the next raw name reuses its string.
        if (!cleanInto(raw, names[count])) continue;
        hashes[count] = ListText::hashOf(names[count]);
        prefetch(hashes[count]);
        if (++count == kBatch) flush();
    }
    // Takes the last, partial batch; when nothing was kept, count is 0 and take is never called.
    flush();
}

std::size_t rawBytes(const std::vector<std::string>& names) {
    std::size_t n = 0;
    // Each name counts one extra byte for its newline: {'a.com', 'b.org'} gives 12.
    for (const auto& name : names) n += name.size() + 1;
    return n;
}

// The version comes from the service: nothing in it may start a new line of a name list.
std::string headerLine(const LockRules& rules) {
    std::string line = "# Quorvane: ";
    // Example: locked rules with version '7\nx' give a header ending 'locked, rules 7 x' followed
    // by a newline.
    line += rules.locked ? "locked" : "free";
    line += ", rules ";
    const std::string& v = rules.version;
    for (std::size_t i = 0; i < v.size(); ++i) {
        auto c = static_cast<unsigned char>(v[i]);
        // Bytes below 0x20, and DEL, become a space. The two branches below match the UTF-8 forms
        // C2 80–9F and E2 80 A8/A9.
        if (c < 0x20 || c == 0x7f) {
            line += ' ';
        } else if (c == 0xc2 && i + 1 < v.size() && static_cast<unsigned char>(v[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(v[i + 1]) <= 0x9f) {
            line += ' ';  // C1 controls, NEL among them
            ++i;
        } else if (c == 0xe2 && i + 2 < v.size() && static_cast<unsigned char>(v[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(v[i + 2]) == 0xa8 || static_cast<unsigned char>(v[i + 2]) == 0xa9)) {
            line += ' ';  // line and paragraph separators
            i += 2;
        } else {
            // Other bytes pass through unchanged, including the rest of any multi-byte character.
            line += static_cast<char>(c);
        }
    }
    line += '\n';
    return line;
}

}  // namespace

std::optional<std::string> idna(std::string_view name) {
    const UIDNA* converter = uts46();
    // The cap keeps the name size, and the doubled buffer size below, within int32_t.
    if (!converter || name.size() > INT32_MAX / 4) return std::nullopt;
    // The first try uses twice the name plus 16 bytes, at least 64. On overflow ICU reports the
    // needed length, and the one retry uses exactly that plus one.
    std::string out(std::max<std::size_t>(64, name.size() * 2 + 16), '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t length = uidna_nameToASCII_UTF8(converter, name.data(), static_cast<int32_t>(name.size()),
                                                out.data(), static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.assign(static_cast<std::size_t>(length) + 1, '\0');
            continue;
        }
        // Any UTS-46 error flag in info rejects the name even when status reports success, e.g. a
        // label with a leading hyphen.
        if (U_FAILURE(status) || info.errors != 0 || length < 0) return std::nullopt;
        out.resize(static_cast<std::size_t>(length));
        // The result must be pure ASCII for isDomain and for the list files.
        if (!text::isAscii(out)) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

// Splits at each dot. Every label must be 1 to 63 characters of a–z, 0–9 and '-', must not start
// or end with '-', and there must be at least two labels. 'example.com' passes; 'localhost',
// 'a..b' and 'Example.com' do not.
bool isDomain(std::string_view name) {
    std::size_t labels = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = name.find('.', start);
        std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > kMaxLabel || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
        }
        ++labels;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return labels >= 2;
}

// Keeps first appearances in input order: {'A.com', 'a.com', 'x'} gives {'a.com'}.
std::vector<std::string> clean(const std::vector<std::string>& names) {
    Cleaner cleaner(names.size());
    for (const auto& n : names) cleaner.add(n);
    return cleaner.take();
}

// Cleans the block list only; blockAll is added only by files().
std::vector<std::string> blocked(const LockRules& rules) { return clean(rules.block); }

namespace {

// The allowed list given the cleaned blocked names, so that a caller holding them already does
// not clean a long block list twice.
std::vector<std::string> allowedWithout(const LockRules& rules, TimePoint now,
                                        const std::vector<std::string>& block) {
    // Indexes the cleaned blocked names by position; they are already unique, as add requires.
    NameIndex blockedSet(block, block.size());
    for (std::size_t i = 0; i < block.size(); ++i) blockedSet.add(i);
    Cleaner cleaner(rules.allow.size() + rules.assistantAllow.size());
    for (const auto& n : rules.allow) cleaner.add(n);
    for (const auto& a : rules.assistantAllow) {
        auto until = a.untilDate();
        // An assistant domain counts only while its until time is after now.
        if (until && *until > now) cleaner.add(a.domain);
    }
    auto names = cleaner.take();
    // Blocked names are removed after cleaning, so block wins over allow and the rest keep their
    // order.
    std::erase_if(names, [&](const std::string& n) { return blockedSet.contains(n); });
    return names;
}

}  // namespace

std::vector<std::string> allowed(const LockRules& rules, TimePoint now) {
    return allowedWithout(rules, now, blocked(rules));
}

Files files(const LockRules& rules, TimePoint now) {
    const std::string header = headerLine(rules);

    std::string head = header;
    if (rules.locked) {
        // Only the block file gets blockAll; the allow file gets the header alone.
        head += blockAll;
        head += '\n';
    }
    // The block names are cleaned in batches and the ListText drops repeats itself. Allowed names
    // are checked against it before they are added.
    ListText block(head, rules.block.size(), rawBytes(rules.block));
    cleanedInBatches(
        rules.block, [&](std::size_t h) { block.prefetch(h); },
        [&](const std::string& name, std::size_t h) { block.add(name, h); });

    // Same list as allowed(): a blocked name is left out as it comes, which keeps the first
    // appearances of the others in order.
    ListText allow(header, rules.allow.size() + rules.assistantAllow.size(), rawBytes(rules.allow));
    const auto prefetchBoth = [&](std::size_t h) {
        block.prefetch(h);
        allow.prefetch(h);
    };
    const auto consider = [&](const std::string& name, std::size_t h) {
        if (!block.contains(name, h)) allow.add(name, h);
    };
    cleanedInBatches(rules.allow, prefetchBoth, consider);
    // The domains are gathered as views into `rules`, which outlives this call.
    std::vector<std::string_view> assistants;
    for (const auto& a : rules.assistantAllow) {
        auto until = a.untilDate();
        if (until && *until > now) assistants.push_back(a.domain);
    }
    // Assistant domains come after the plain allow names, the same order allowed() produces.
    cleanedInBatches(assistants, prefetchBoth, consider);
    return Files{allow.take(), block.take()};
}

// Gives the earliest until time still after now, or nothing when no assistant domain is pending.
// Assistant apps are not looked at.
std::optional<TimePoint> nextExpiry(const LockRules& rules, TimePoint now) {
    std::optional<TimePoint> earliest;
    for (const auto& a : rules.assistantAllow) {
        auto until = a.untilDate();
        if (until && *until > now && (!earliest || *until < *earliest)) earliest = until;
    }
    return earliest;
}

}  // namespace ResolverConfig

namespace NetworkServices {
namespace {

// Splits on '\n' and drops empty lines, so a trailing newline adds nothing. The views point into
// `text`, which must outlive the result.
std::vector<std::string_view> nonEmptyLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty()) lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

}  // namespace

const std::vector<std::string>& here() {
    // A one-element list holding `address`, built once.
    static const std::vector<std::string> servers{std::string(address)};
    return servers;
}

std::vector<std::string> parseList(std::string_view output) {
    auto lines = nonEmptyLines(output);
    std::vector<std::string> services;
    // Fewer than two non-empty lines means there is no service line. Example:
    // 'note\nWi-Fi\n*Ethernet\n' gives {'Wi-Fi'}.
    if (lines.size() < 2) return services;
    // The first line explains the asterisk that marks a disabled service.
    for (std::size_t i = 1; i < lines.size(); ++i)
        if (!lines[i].starts_with('*')) services.emplace_back(lines[i]);
    return services;
}

std::vector<std::string> parseDNS(std::string_view output) {
    std::vector<std::string> servers;
    for (auto line : nonEmptyLines(output)) {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        if (line.empty()) continue;
        // A sentence ("There aren't any DNS Servers set on ...") or an error: no servers.
        if (line.find(' ') != std::string_view::npos) return {};
        servers.emplace_back(line);
    }
    return servers;
}

}  // namespace NetworkServices

// The rules are unlocked, their lists are empty and no optional field is set; the other fields
// keep their defaults.
LockRules LockRules::open(std::string why, std::string version, std::int64_t checkAgainSeconds) {
    LockRules rules;
    rules.locked = false;
    rules.why = std::move(why);
    rules.checkAgainSeconds = checkAgainSeconds;
    rules.version = std::move(version);
    return rules;
}

}  // namespace qv
