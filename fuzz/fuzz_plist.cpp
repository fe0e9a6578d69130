// Info.plist bytes as any user can leave them in an app bundle: read or refused, never an
// abort, and whatever is read is UTF-8 throughout.

#include "core/platform/Bundle.hpp"
#include "fuzz/Fuzz.hpp"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto info = bundle::parse(fuzz::text(data, size))) {
        QV_FUZZ_CHECK(info->values.is_object());
        // The strict writer throws on text that is not UTF-8, in keys and values alike.
        QV_FUZZ_CHECK(fuzz::reads<Json::type_error>([&] { (void)info->values.dump(); }));
    }
    return 0;
}
