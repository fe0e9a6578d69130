#include "core/platform/Accounts.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qv {
namespace {

// Runs a reentrant database lookup, growing its buffer while it reports ERANGE.
template <class Entry, class Call>
bool lookup(Entry& entry, std::vector<char>& buffer, Call call) {
    buffer.resize(1024);
    for (int attempt = 0; attempt < 8; ++attempt) {
        Entry* found = nullptr;
        int rc = call(&entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        return rc == 0 && found != nullptr;
    }
    return false;
}

}  // namespace

bool Accounts::memberOf(std::uint32_t uid, const std::string& group) const {
    constexpr int kRoom = 64;
    auto found = user(uid);
    if (!found) return false;
    auto list = groupList(found->name, found->gid, kRoom);
    if (!list.ok && list.count <= 0) return false;
    auto id = groupID(group);
    if (!id) return false;
    const std::size_t considered = std::min({static_cast<std::size_t>(std::max(list.count, 0)),
                                             static_cast<std::size_t>(kRoom), list.ids.size()});
    for (std::size_t i = 0; i < considered; ++i)
        if (list.ids[i] == *id) return true;
    return false;
}

const Accounts& Accounts::system() {
    static const SystemAccounts accounts;
    static const CachedAccounts cached(accounts);
    return cached;
}

std::optional<std::uint32_t> SystemAccounts::consoleOwner() const {
    struct stat st {};
    if (::stat(console_.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint32_t>(st.st_uid);
}

std::optional<Accounts::User> SystemAccounts::user(std::uint32_t uid) const {
    struct passwd pw {};
    std::vector<char> buffer;
    if (!lookup(pw, buffer, [&](passwd* e, char* b, std::size_t n, passwd** out) {
            return ::getpwuid_r(static_cast<uid_t>(uid), e, b, n, out);
        }))
        return std::nullopt;
    return User{pw.pw_name ? pw.pw_name : "", static_cast<std::uint32_t>(pw.pw_uid),
                static_cast<std::uint32_t>(pw.pw_gid), pw.pw_dir ? pw.pw_dir : ""};
}

Accounts::GroupList SystemAccounts::groupList(const std::string& name, std::uint32_t primary, int room) const {
    GroupList result;
    if (room <= 0) return result;
    std::vector<gid_t> ids(static_cast<std::size_t>(room));
    int count = room;
    int rc = ::getgrouplist(name.c_str(), static_cast<gid_t>(primary), ids.data(), &count);
    result.ok = rc >= 0;
    result.count = count;
    // When the room is too small the call fills what fits and reports the full count.
    int filled = count < room ? count : room;
    for (int i = 0; i < filled; ++i) result.ids.push_back(static_cast<std::uint32_t>(ids[static_cast<std::size_t>(i)]));
    return result;
}

std::optional<std::uint32_t> SystemAccounts::groupID(const std::string& name) const {
    struct group gr {};
    std::vector<char> buffer;
    if (!lookup(gr, buffer, [&](group* e, char* b, std::size_t n, group** out) {
            return ::getgrnam_r(name.c_str(), e, b, n, out);
        }))
        return std::nullopt;
    return static_cast<std::uint32_t>(gr.gr_gid);
}

void CachedAccounts::checkDatabases() const {
    std::vector<std::optional<files::Stamp>> now;
    now.reserve(databases_.size());
    for (const auto& file : databases_) now.push_back(files::stampNoFollow(file));
    if (stamps_ && *stamps_ == now) return;
    stamps_ = std::move(now);
    users_.clear();
    lists_.clear();
    groups_.clear();
    members_.clear();
}

bool CachedAccounts::memberOf(std::uint32_t uid, const std::string& group) const {
    std::lock_guard lock(mutex_);
    checkDatabases();
    auto key = std::make_pair(uid, group);
    auto it = members_.find(key);
    if (it == members_.end()) it = members_.emplace(key, inner_.memberOf(uid, group)).first;
    return it->second;
}

std::optional<Accounts::User> CachedAccounts::user(std::uint32_t uid) const {
    std::lock_guard lock(mutex_);
    checkDatabases();
    auto it = users_.find(uid);
    if (it == users_.end()) it = users_.emplace(uid, inner_.user(uid)).first;
    return it->second;
}

Accounts::GroupList CachedAccounts::groupList(const std::string& name, std::uint32_t primary,
                                              int room) const {
    std::lock_guard lock(mutex_);
    checkDatabases();
    auto key = std::make_tuple(name, primary, room);
    auto it = lists_.find(key);
    if (it == lists_.end()) it = lists_.emplace(key, inner_.groupList(name, primary, room)).first;
    return it->second;
}

std::optional<std::uint32_t> CachedAccounts::groupID(const std::string& name) const {
    std::lock_guard lock(mutex_);
    checkDatabases();
    auto it = groups_.find(name);
    if (it == groups_.end()) it = groups_.emplace(name, inner_.groupID(name)).first;
    return it->second;
}

}  // namespace qv
