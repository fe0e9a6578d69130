#pragma once

#include <string>

namespace qv::test {

// Signs the way a release does: a fresh Ed25519 pair, key and signatures in base64.
struct SigningKeys {
    SigningKeys();
    std::string publicKey;                             // base64 of the raw 32-byte key
    std::string sign(const std::string& bytes) const;  // base64 detached signature

private:
    std::string secret_;
};

}  // namespace qv::test
