#pragma once

#include <cstddef>
#include <string>

namespace qv {

// A reply body kept up to a cap, filled by curl: past the cap the transfer stops, so memory
// stays flat whatever the peer sends.
struct CappedBody {
    std::string bytes;
    std::size_t max = 0;
    bool tooLarge = false;

    // For CURLOPT_WRITEFUNCTION, with the body as CURLOPT_WRITEDATA.
    static std::size_t write(char* data, std::size_t size, std::size_t count, void* body);
};

// "<n> MiB" for whole mebibytes, else "<n> bytes": how the caps read in messages.
std::string sizeText(std::size_t bytes);

}  // namespace qv
