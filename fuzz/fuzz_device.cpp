// device.json: what decodes writes back to the same record.

#include "core/service/Device.hpp"
#include "fuzz/Fuzz.hpp"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto device = Device::decode(fuzz::text(data, size))) {
        auto again = Device::decode(device->encoded());
        QV_FUZZ_CHECK(again && *again == *device);
    }
    return 0;
}
