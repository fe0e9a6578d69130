#pragma once

// The system's user accounts: who owns the console, user records and group membership.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv {

class Accounts {
public:
    struct User {
        std::string name;
        std::uint32_t uid = 0;
        std::uint32_t gid = 0;  // primary group
        std::string home;
        bool operator==(const User&) const = default;
    };

    // What the group-list call reports: whether it succeeded, the count it gave back, and the ids
    // it wrote (never more than the room it was given).
    struct GroupList {
        bool ok = false;
        int count = 0;
        std::vector<std::uint32_t> ids;
    };

    virtual ~Accounts() = default;
    // The owner of the console device, or nothing when its status cannot be read.
    virtual std::optional<std::uint32_t> consoleOwner() const = 0;
    virtual std::optional<User> user(std::uint32_t uid) const = 0;
    // The groups of user `name` together with `primary`, with room for `room` ids.
    virtual GroupList groupList(const std::string& name, std::uint32_t primary, int room) const = 0;
    virtual std::optional<std::uint32_t> groupID(const std::string& name) const = 0;

    // The machine's accounts with the console at /dev/console.
    static const Accounts& system();
};

// The password and group databases of this machine; the console device path is injectable.
class SystemAccounts final : public Accounts {
public:
    explicit SystemAccounts(std::filesystem::path console = "/dev/console") : console_(std::move(console)) {}

    std::optional<std::uint32_t> consoleOwner() const override;
    std::optional<User> user(std::uint32_t uid) const override;
    GroupList groupList(const std::string& name, std::uint32_t primary, int room) const override;
    std::optional<std::uint32_t> groupID(const std::string& name) const override;

private:
    std::filesystem::path console_;
};

}  // namespace qv
