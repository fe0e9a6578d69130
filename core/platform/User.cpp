#include "core/platform/User.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace qv::user {
namespace {

bool entry(struct passwd& pw, std::vector<char>& buf) {
    struct passwd* result = nullptr;
    buf.resize(16384);
    return ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result;
}

}  // namespace

std::string home() {
    if (const char* env = std::getenv("HOME"); env && *env) return env;
    // A daemon has no HOME, and every log line asks: the programs never change their user, so
    // the password entry is read once.
    static const std::string fromEntry = [] {
        struct passwd pw {};
        std::vector<char> buf;
        return std::string(entry(pw, buf) && pw.pw_dir ? pw.pw_dir : "/");
    }();
    return fromEntry;
}

std::string name() {
    struct passwd pw {};
    std::vector<char> buf;
    return entry(pw, buf) && pw.pw_name ? pw.pw_name : "";
}

std::string fullName() {
    struct passwd pw {};
    std::vector<char> buf;
    if (!entry(pw, buf) || !pw.pw_gecos) return "";
    std::string comment = pw.pw_gecos;
    return comment.substr(0, comment.find(','));
}

}  // namespace qv::user
