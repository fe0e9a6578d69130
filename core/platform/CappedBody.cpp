#include "core/platform/CappedBody.hpp"

namespace qv {

std::size_t CappedBody::write(char* data, std::size_t size, std::size_t count, void* body) {
    auto& self = *static_cast<CappedBody*>(body);
    const std::size_t n = size * count;
    if (n > self.max - self.bytes.size()) {
        self.tooLarge = true;
        return 0;  // ends the transfer with a write error
    }
    self.bytes.append(data, n);
    return n;
}

std::string sizeText(std::size_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace qv
