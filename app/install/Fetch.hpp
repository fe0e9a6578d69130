#pragma once

// The installer's two plain HTTP needs: the printer's readiness answer and the NextDNS archive.

#include <chrono>
#include <cstddef>
#include <string>

namespace qv::app::fetch {

// The HTTP status of a GET of `url` (plain HTTP, no proxy, no redirects), or 0 when nothing
// answered within `timeout`.
long status(const std::string& url, std::chrono::milliseconds timeout);

// The body of a GET of `url`, whatever its status. HTTPS only, except plain HTTP to a loopback
// address; redirects are followed over HTTPS only (release hosts hand downloads on). Throws
// std::runtime_error on a transport error or a body larger than `maxBytes`.
std::string body(const std::string& url, std::size_t maxBytes);

}  // namespace qv::app::fetch
