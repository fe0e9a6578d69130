#include "core/rules/RulesFile.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace qv::rulesfile {
namespace {

// Reads the top-level object itself: the strings of "allow" and "block" go straight into their
// lists, one allocation each, and every other value is handed whole to the JSON parser, so a
// text is taken exactly when the parser takes it. Strings with an escape or a byte outside
// ASCII are rare and also go to the parser. Everything from `mark_` on stays in the buffer
// while more is read, so a value is always whole when it is parsed.
class Reader {
public:
    Reader(const Feed& feed, std::size_t maxBytes, std::size_t buffer)
        : feed_(feed), max_(maxBytes), buf_(std::max<std::size_t>(buffer, 1), '\0') {}

    std::optional<LockRules> read() {
        Json document = Json::object();
        std::vector<std::string> allow, block;
        if (!object(document, allow, block)) return std::nullopt;
        LockRules rules = LockRules::fromJson(document);
        rules.allow = std::move(allow);
        rules.block = std::move(block);
        return rules;
    }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    // Makes at least one more byte available at pos_.
    bool more() {
        if (done_) return false;
        const std::size_t keep = std::min(mark_, pos_);
        if (keep > 0) {
            std::memmove(buf_.data(), buf_.data() + keep, end_ - keep);
            end_ -= keep;
            pos_ -= keep;
            if (mark_ != kNone) mark_ -= keep;
        }
        if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);  // one value longer than the buffer
        const long n = feed_(buf_.data() + end_, buf_.size() - end_);
        if (n <= 0 || static_cast<std::size_t>(n) > buf_.size() - end_) {
            done_ = true;
            failed_ = n != 0;
            return false;
        }
        read_ += static_cast<std::size_t>(n);
        if (read_ > max_) {
            done_ = failed_ = true;
            return false;
        }
        end_ += static_cast<std::size_t>(n);
        return true;
    }
    bool has() { return pos_ < end_ || more(); }
    unsigned char cur() const { return static_cast<unsigned char>(buf_[pos_]); }
    std::string_view marked() const { return {buf_.data() + mark_, pos_ - mark_}; }

    static bool space(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
    void skipSpace() {
        while (has() && space(cur())) ++pos_;
    }
    bool next(char c) {
        skipSpace();
        if (!has() || cur() != static_cast<unsigned char>(c)) return false;
        ++pos_;
        return true;
    }

    bool object(Json& document, std::vector<std::string>& allow, std::vector<std::string>& block) {
        // The parser skips a byte order mark before the text; so does this.
        mark_ = pos_;
        while (end_ - pos_ < 3 && more()) {
        }
        if (end_ - pos_ >= 3 && std::memcmp(buf_.data() + pos_, "\xEF\xBB\xBF", 3) == 0) pos_ += 3;
        mark_ = kNone;
        if (!next('{')) return false;
        if (!next('}')) {
            for (;;) {
                std::string key;
                skipSpace();
                if (!string(key) || !next(':')) return false;
                skipSpace();
                std::vector<std::string>* list = key == "allow" ? &allow : key == "block" ? &block : nullptr;
                if (list && has() && cur() == '[') {
                    bool onlyNames = true;
                    if (!names(*list, onlyNames)) return false;
                    // The last of a repeated key counts. A list with anything but strings fails
                    // to decode unless a later one replaces it: the document keeps such a list.
                    document[key] = onlyNames ? Json::array() : Json::array({nullptr});
                } else {
                    Json value;
                    if (!anyValue(value)) return false;
                    document[key] = std::move(value);
                }
                if (next(',')) continue;
                if (next('}')) break;
                return false;
            }
        }
        // The parser takes a NUL as the end of the text.
        skipSpace();
        return (!has() || cur() == '\0') && !failed_;
    }

    // A name list. Anything but a string is read and then dropped, with `onlyNames` cleared.
    bool names(std::vector<std::string>& list, bool& onlyNames) {
        list.clear();
        ++pos_;  // '['
        if (next(']')) return true;
        for (;;) {
            skipSpace();
            if (has() && cur() == '"') {
                list.emplace_back();
                if (!string(list.back())) return false;
            } else {
                Json other;
                if (!anyValue(other)) return false;
                onlyNames = false;
            }
            if (next(',')) continue;
            if (!next(']')) return false;
            if (!onlyNames) list.clear();
            return true;
        }
    }

    // Moves past the quote that ends the string pos_ is in, stepping over escaped characters.
    bool skipToStringEnd() {
        for (;;) {
            if (!has()) return false;
            const unsigned char c = cur();
            ++pos_;
            if (c == '"') return true;
            if (c == '\\') {
                if (!has()) return false;
                ++pos_;
            }
        }
    }

    // A string at pos_ (which must be its quote).
    bool string(std::string& out) {
        if (!has() || cur() != '"') return false;
        mark_ = pos_++;
        unsigned char seen = 0;
        for (;;) {
            for (; pos_ < end_; ++pos_) {
                const unsigned char c = cur();
                if (c == '"' || c == '\\' || c < 0x20) break;
                seen |= c;
            }
            if (pos_ < end_) break;
            if (!more()) return false;
        }
        if (cur() < 0x20) return false;
        if (cur() == '"' && seen < 0x80) {
            out.assign(buf_.data() + mark_ + 1, pos_ - mark_ - 1);
            ++pos_;
            mark_ = kNone;
            return true;
        }
        // Escapes, or bytes that must be checked as UTF-8: the parser decides.
        if (!skipToStringEnd()) return false;
        Json parsed = Json::parse(marked(), nullptr, false);
        mark_ = kNone;
        if (!parsed.is_string()) return false;
        out = std::move(parsed.get_ref<std::string&>());
        return true;
    }

    // Any other value, parsed whole once its end is found.
    bool anyValue(Json& value) {
        if (!has()) return false;
        const unsigned char first = cur();
        if (first == '"') {
            std::string text;
            if (!string(text)) return false;
            value = std::move(text);
            return true;
        }
        mark_ = pos_;
        if (first == '{' || first == '[') {
            int depth = 0;
            for (;;) {
                if (!has()) return false;
                const unsigned char c = cur();
                ++pos_;
                if (c == '"') {
                    if (!skipToStringEnd()) return false;
                } else if (c == '{' || c == '[') {
                    ++depth;
                } else if ((c == '}' || c == ']') && --depth == 0) {
                    break;
                }
            }
        } else if (first == '-' || (first >= '0' && first <= '9') || first == 't' || first == 'f' ||
                   first == 'n') {
            while (has() && !space(cur()) && cur() != ',' && cur() != '}' && cur() != ']' && cur() != '\0')
                ++pos_;
        } else {
            return false;
        }
        value = Json::parse(marked(), nullptr, false);
        mark_ = kNone;
        return !value.is_discarded();
    }

    const Feed& feed_;
    const std::size_t max_;
    std::string buf_;
    std::size_t pos_ = 0, end_ = 0, mark_ = kNone, read_ = 0;
    bool done_ = false, failed_ = false;
};

}  // namespace

std::optional<LockRules> read(const Feed& feed, std::size_t maxBytes, std::size_t buffer) {
    try {
        return Reader(feed, maxBytes, buffer).read();
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<LockRules> read(std::string_view text, std::size_t piece) {
    piece = std::max<std::size_t>(piece, 1);
    const Feed feed = [&](char* into, std::size_t room) -> long {
        const std::size_t n = std::min({room, piece, text.size()});
        std::memcpy(into, text.data(), n);
        text.remove_prefix(n);
        return static_cast<long>(n);
    };
    return read(feed, static_cast<std::size_t>(-1), piece);
}

}  // namespace qv::rulesfile
