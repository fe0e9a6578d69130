#pragma once

// The system's user accounts: who owns the console, user records and group membership.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <tuple>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/Files.hpp"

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
    // Whether the user is in group `group` (as primary group or member), from the three calls
    // above; at most the first 64 groups of the user count. False when any call fails.
    virtual bool memberOf(std::uint32_t uid, const std::string& group) const;

    // The machine's accounts with the console at /dev/console (cached as CachedAccounts does).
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

// Another Accounts whose user and group answers are reused while the database files they come
// from keep their stamps: a full lookup costs far more than the stats. The console owner is
// asked every time (one stat), so a new owner, or an account that joins or leaves a group, is
// seen by the next call after the change. Safe to share between threads.
class CachedAccounts final : public Accounts {
public:
    static std::vector<std::filesystem::path> defaultDatabases() { return {"/etc/passwd", "/etc/group"}; }

    explicit CachedAccounts(const Accounts& inner,
                            std::vector<std::filesystem::path> databases = defaultDatabases())
        : inner_(inner), databases_(std::move(databases)) {}

    std::optional<std::uint32_t> consoleOwner() const override { return inner_.consoleOwner(); }
    std::optional<User> user(std::uint32_t uid) const override;
    GroupList groupList(const std::string& name, std::uint32_t primary, int room) const override;
    std::optional<std::uint32_t> groupID(const std::string& name) const override;
    // One question, one look at the databases (a daemon pass asks it every 3 seconds).
    bool memberOf(std::uint32_t uid, const std::string& group) const override;

private:
    // Forgets every answer when a database changed since the last call. Called with mutex_ held.
    void checkDatabases() const;

    const Accounts& inner_;
    std::vector<std::filesystem::path> databases_;
    mutable std::mutex mutex_;
    mutable std::optional<std::vector<std::optional<files::Stamp>>> stamps_;
    mutable std::map<std::uint32_t, std::optional<User>> users_;
    mutable std::map<std::tuple<std::string, std::uint32_t, int>, GroupList> lists_;
    mutable std::map<std::string, std::optional<std::uint32_t>> groups_;
    mutable std::map<std::pair<std::uint32_t, std::string>, bool> members_;
};

}  // namespace qv
