#pragma once

// Parent approval: the records of the exchange, the open session, the protected actions and the
// texts shown when a parent code is refused.

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/Wire.hpp"

namespace qv {

// The reply to opening an approval request.
struct ParentAsk {
    std::int64_t id = 0;
    std::string link;  // the sign-in page on which the parent approves

    static ParentAsk decode(std::string_view body);
    static ParentAsk fromJson(const Json& object);
};

struct ParentApproval {
    bool approved = false;
    std::string parent;
    std::optional<std::string> until;  // ISO 8601 end of the session

    static ParentApproval decode(std::string_view body);
    static ParentApproval fromJson(const Json& object);
    bool operator==(const ParentApproval&) const = default;
};

struct ParentSession {
    // A session's length in seconds when the service names no end.
    static constexpr std::int64_t minutes = 300;

    std::string parent;
    TimePoint until;

    // Nothing unless approved; an absent or unreadable end means `now` + 300 s.
    static std::optional<ParentSession> from(const ParentApproval& approval, TimePoint now);
    // Open strictly before `until`.
    bool active(TimePoint at) const { return at < until; }
    bool operator==(const ParentSession&) const = default;
};

class ParentAction {
public:
    enum Value { parentPage, addPlug, setUpAgain, remove };

    constexpr ParentAction(Value value) : value_(value) {}
    static const std::array<ParentAction, 4> allCases;

    std::string_view text() const;
    static std::optional<ParentAction> fromText(std::string_view text);

    constexpr Value value() const { return value_; }
    constexpr bool operator==(const ParentAction&) const = default;

private:
    Value value_;
};

// Why a parent code was not accepted; what() is the text the user sees.
class ParentCodeRefusal : public std::exception {
public:
    enum class Kind { wait, unreachable, noCode, wrong };

    static ParentCodeRefusal wait(std::string text) { return {Kind::wait, std::move(text)}; }
    static ParentCodeRefusal unreachable(std::string text) {
        return {Kind::unreachable, std::move(text)};
    }
    static ParentCodeRefusal noCode() { return {Kind::noCode, {}}; }
    static ParentCodeRefusal wrong() { return {Kind::wrong, {}}; }

    // Any failure of a parent call as a refusal.
    static ParentCodeRefusal from(const std::exception& error);
    // A status the service answered, with its own message if it gave one.
    static ParentCodeRefusal answered(std::int64_t code, const std::optional<std::string>& said);
    // A call that got no answer; `description` says why.
    static ParentCodeRefusal noAnswer(std::string_view description);

    Kind kind() const { return kind_; }
    const std::string& payload() const { return payload_; }  // wait and unreachable
    const std::string& errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const ParentCodeRefusal& o) const {
        return kind_ == o.kind_ && payload_ == o.payload_;
    }

private:
    ParentCodeRefusal(Kind kind, std::string payload);

    Kind kind_;
    std::string payload_;
    std::string description_;
};

}  // namespace qv

template <>
struct std::hash<qv::ParentAction> {
    std::size_t operator()(qv::ParentAction action) const noexcept {
        return std::hash<std::string_view>{}(action.text());
    }
};
