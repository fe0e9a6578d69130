#include "tests/fakes/SigningKeys.hpp"

#include <sodium.h>

#include <stdexcept>

namespace qv::test {
namespace {

std::string base64(const unsigned char* bytes, std::size_t size) {
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.find('\0'));
    return out;
}

}  // namespace

SigningKeys::SigningKeys() {
    if (sodium_init() < 0) throw std::runtime_error("sodium");
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    publicKey = base64(pk, sizeof pk);
    secret_.assign(reinterpret_cast<char*>(sk), sizeof sk);
}

std::string SigningKeys::sign(const std::string& bytes) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                         bytes.size(), reinterpret_cast<const unsigned char*>(secret_.data()));
    return base64(sig, sizeof sig);
}

}  // namespace qv::test
