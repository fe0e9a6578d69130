// The one name-cleaning rule: one name a line in, every name out valid, single-line, unique,
// and cleaning again changes nothing.

#include <set>

#include "core/rules/LockRules.hpp"
#include "fuzz/Fuzz.hpp"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = fuzz::text(data, size);
    std::vector<std::string> names;
    for (std::size_t start = 0; start <= in.size();) {
        auto end = in.find('\n', start);
        if (end == std::string_view::npos) end = in.size();
        names.emplace_back(in.substr(start, end - start));
        (void)ResolverConfig::idna(names.back());
        start = end + 1;
    }
    const auto cleaned = ResolverConfig::clean(names);
    std::set<std::string> seen;
    for (const auto& name : cleaned) {
        QV_FUZZ_CHECK(!name.empty());
        QV_FUZZ_CHECK(name.find_first_of("\r\n \t") == std::string::npos);
        QV_FUZZ_CHECK(ResolverConfig::isDomain(name));
        QV_FUZZ_CHECK(seen.insert(name).second);
    }
    QV_FUZZ_CHECK(ResolverConfig::clean(cleaned) == cleaned);
    return 0;
}
