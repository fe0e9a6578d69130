#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/Accounts.hpp"

namespace qv::test {

// In-memory accounts. The group list behaves like the system call: the primary group first,
// then the memberships; with too little room it fails, fills what fits and reports the full count.
class FakeAccounts final : public Accounts {
public:
    std::optional<std::uint32_t> console;
    std::map<std::uint32_t, User> users;
    std::map<std::string, std::uint32_t> groups;              // name -> id
    std::map<std::string, std::vector<std::uint32_t>> members;  // user name -> extra group ids
    bool groupListFails = false;                              // failure with a count of 0

    void addUser(std::uint32_t uid, const std::string& name, std::uint32_t gid = 20,
                 std::vector<std::uint32_t> extra = {}) {
        users[uid] = User{name, uid, gid, "/Users/" + name};
        members[name] = std::move(extra);
    }

    std::optional<std::uint32_t> consoleOwner() const override { return console; }
    std::optional<User> user(std::uint32_t uid) const override {
        auto it = users.find(uid);
        if (it == users.end()) return std::nullopt;
        return it->second;
    }
    GroupList groupList(const std::string& name, std::uint32_t primary, int room) const override {
        if (groupListFails) return GroupList{false, 0, {}};
        std::vector<std::uint32_t> all{primary};
        if (auto it = members.find(name); it != members.end()) all.insert(all.end(), it->second.begin(), it->second.end());
        GroupList out;
        out.count = static_cast<int>(all.size());
        out.ok = out.count <= room;
        all.resize(std::min<std::size_t>(all.size(), static_cast<std::size_t>(room)));
        out.ids = std::move(all);
        return out;
    }
    std::optional<std::uint32_t> groupID(const std::string& name) const override {
        auto it = groups.find(name);
        if (it == groups.end()) return std::nullopt;
        return it->second;
    }
};

}  // namespace qv::test
