#pragma once

#include <filesystem>
#include <string>

namespace qv::test {

// A certificate and its key in PEM files, for a loopback TLS server.
struct TlsFiles {
    std::filesystem::path certFile;
    std::filesystem::path keyFile;
};

// A fresh self-signed P-256 certificate for 127.0.0.1 and localhost, valid for a day, written
// into `dir`. Each call makes a new key, so two calls give two unrelated anchors.
TlsFiles makeSelfSigned(const std::filesystem::path& dir, const std::string& stem = "server");

}  // namespace qv::test
