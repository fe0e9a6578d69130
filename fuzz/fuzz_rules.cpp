// rules.json and the rules reply: a round trip through both written forms, the file reader
// against the decoder, and name lists whose every line is one valid name.

#include <chrono>

#include "core/rules/LockRules.hpp"
#include "core/rules/RulesFile.hpp"
#include "fuzz/Fuzz.hpp"

using namespace qv;

namespace {

void checkList(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        QV_FUZZ_CHECK(!name.empty());
        QV_FUZZ_CHECK(name.find_first_of("\r\n \t") == std::string::npos);
        QV_FUZZ_CHECK(ResolverConfig::isDomain(name));
    }
}

void checkText(const std::string& text) {
    QV_FUZZ_CHECK(text.empty() || text.back() == '\n');
    QV_FUZZ_CHECK(text.find('\r') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = fuzz::text(data, size);
    // rules.json is read in pieces by a reader of its own: it must take exactly what decode takes.
    std::optional<LockRules> decoded;
    fuzz::reads<DecodeError>([&] { decoded = LockRules::decode(body); });
    QV_FUZZ_CHECK(rulesfile::read(body, 1 + size % 7) == decoded);
    QV_FUZZ_CHECK(rulesfile::read(body, size + 1) == decoded);
    fuzz::reads<DecodeError>([&] {
        const LockRules rules = LockRules::decode(body);
        QV_FUZZ_CHECK(LockRules::decode(rules.encoded()) == rules);
        QV_FUZZ_CHECK(LockRules::decode(rules.fileText()) == rules);

        const TimePoint now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15};
        checkList(ResolverConfig::allowed(rules, now));
        checkList(ResolverConfig::blocked(rules));
        const auto files = ResolverConfig::files(rules, now);
        checkText(files.allowed);
        checkText(files.blocked);
        if (auto next = ResolverConfig::nextExpiry(rules, now)) QV_FUZZ_CHECK(*next > now);
    });
    return 0;
}
