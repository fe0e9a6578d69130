#include "core/parent/Parent.hpp"

#include "core/service/Api.hpp"

namespace qv {

// Records

ParentAsk ParentAsk::decode(std::string_view body) { return fromJson(wire::parseObject(body)); }
ParentAsk ParentAsk::fromJson(const Json& o) { return {wire::integer(o, "id"), wire::string(o, "link")}; }

ParentApproval ParentApproval::decode(std::string_view body) {
    return fromJson(wire::parseObject(body));
}
ParentApproval ParentApproval::fromJson(const Json& o) {
    return {wire::boolean(o, "approved"), wire::string(o, "parent"), wire::optString(o, "until")};
}

Api::Answer Api::Answer::decode(std::string_view body) {
    return {wire::string(wire::parseObject(body), "url")};
}

std::optional<ParentSession> ParentSession::from(const ParentApproval& approval, TimePoint now) {
    if (!approval.approved) return std::nullopt;
    std::optional<TimePoint> end;
    if (approval.until) end = wire::parseTime(*approval.until);
    if (!end) end = now + std::chrono::seconds{minutes};
    return ParentSession{approval.parent, *end};
}

// Actions

const std::array<ParentAction, 4> ParentAction::allCases{
    ParentAction::parentPage, ParentAction::addPlug, ParentAction::setUpAgain, ParentAction::remove};

std::string_view ParentAction::text() const {
    switch (value_) {
        case parentPage: return "open the parent page";
        case addPlug: return "add a plug";
        case setUpAgain: return "set up again";
        case remove: return "remove Quorvane";
    }
    return {};
}

std::optional<ParentAction> ParentAction::fromText(std::string_view text) {
    for (ParentAction action : allCases)
        if (action.text() == text) return action;
    return std::nullopt;
}

// Refusals

ParentCodeRefusal::ParentCodeRefusal(Kind kind, std::string payload)
    : kind_(kind), payload_(std::move(payload)) {
    switch (kind_) {
        case Kind::wait:
        case Kind::unreachable: description_ = payload_; break;
        case Kind::noCode:
            description_ =
                "No parent code is set yet. A parent sets one on the parent page, under Devices.";
            break;
        case Kind::wrong: description_ = "That\u2019s not the parent code."; break;
    }
}

ParentCodeRefusal ParentCodeRefusal::answered(std::int64_t code,
                                              const std::optional<std::string>& said) {
    if (said) return unreachable(*said);
    if (code == 502 || code == 503 || code == 504)
        return unreachable(
            "The parent code wasn\u2019t checked: Quorvane\u2019s server isn\u2019t answering right "
            "now (it may be restarting). Try again in a minute.");
    if (code >= 500)
        return unreachable(
            "The parent code wasn\u2019t checked: something went wrong on our side, not this "
            "computer\u2019s connection. It\u2019s been reported. Try again in a minute.");
    return unreachable("The parent code wasn\u2019t checked: Quorvane turned it down (" +
                       std::to_string(code) + ").");
}

ParentCodeRefusal ParentCodeRefusal::noAnswer(std::string_view description) {
    return unreachable("The parent code wasn\u2019t checked: no answer from Quorvane (" +
                       std::string(description) + "). Check the connection and try again.");
}

ParentCodeRefusal ParentCodeRefusal::from(const std::exception& error) {
    if (auto* refusal = dynamic_cast<const ParentCodeRefusal*>(&error)) return *refusal;
    if (auto* api = dynamic_cast<const ApiError*>(&error); api && !api->isUnlinked())
        return answered(api->code(), Api::message(api->text()));
    if (auto* transport = dynamic_cast<const TransportError*>(&error)) {
        using R = TransportError::Reason;
        if (transport->reason() == R::offline || transport->reason() == R::connectionLost)
            return unreachable(
                "The parent code wasn\u2019t checked: this Mac is offline. Check the Wi-Fi and try "
                "again.");
    }
    return noAnswer(error.what());
}

// The parent calls of the client

std::optional<std::string> Api::message(std::string_view reply) {
    const Json value = Json::parse(reply.begin(), reply.end(), nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    auto it = value.find("error");
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

ParentAsk Api::askParent(const std::string& token, std::stop_token stop) const {
    return send<ParentAsk>(jsonRequest("POST", "/api/device/parent-approval", token, "{}"), stop);
}

ParentApproval Api::parentApproval(const std::string& token, std::int64_t id,
                                   std::stop_token stop) const {
    return send<ParentApproval>(
        {"GET", "/api/device/parent-approval/" + std::to_string(id), token, {}, {}, false}, stop);
}

std::string Api::parentSignIn(const std::string& token, const std::string& code,
                              std::stop_token stop) const {
    Answer answer;
    try {
        answer = send<Answer>(
            jsonRequest("POST", "/api/device/parent-sign-in", token, Json{{"code", code}}.dump()),
            stop);
    } catch (const ApiError& e) {
        if (e.isUnlinked()) throw;
        if (e.code() == 403) throw ParentCodeRefusal::wrong();
        if (e.code() == 404) throw ParentCodeRefusal::noCode();
        throw ParentCodeRefusal::wait(message(e.text()).value_or(
            "Quorvane answered " + std::to_string(e.code()) + ". Try again, or sign in instead."));
    }
    if (!isWebAddress(answer.url))
        throw ParentCodeRefusal::unreachable(
            "Quorvane answered without the page to open. Update the app, then try again.");
    return answer.url;
}

ParentApproval Api::parentCode(const std::string& token, const std::string& code,
                               std::stop_token stop) const {
    try {
        return send<ParentApproval>(
            jsonRequest("POST", "/api/device/parent-code", token, Json{{"code", code}}.dump()),
            stop);
    } catch (const ApiError& e) {
        if (e.isUnlinked()) throw;
        if (e.code() == 403) throw ParentCodeRefusal::wrong();
        if (e.code() == 429)
            throw ParentCodeRefusal::wait(
                message(e.text()).value_or("Too many wrong codes. Try again in a while."));
        if (e.code() == 404) throw ParentCodeRefusal::noCode();
        throw ParentCodeRefusal::answered(e.code(), message(e.text()));
    }
}

void Api::jsonOk(const std::string& method, const std::string& path,
                 const std::map<std::string, std::string>& body, std::stop_token stop) const {
    const ApiAnswer answer =
        perform({method, path, std::nullopt, "application/json", Json(body).dump(), false}, stop);
    if (answer.code < 200 || answer.code > 299) throw ApiError::status(answer.code, answer.body);
}

void Api::pairWithParentCode(const std::string& poll, const std::string& email,
                             const std::string& code, std::stop_token stop) const {
    try {
        jsonOk("POST", "/api/devices/pair/parent-code",
               {{"poll", poll}, {"email", email}, {"code", code}}, stop);
    } catch (const ApiError& e) {
        throw ParentCodeRefusal::wait(message(e.text()).value_or(
            "Quorvane answered " + std::to_string(e.code()) + ". Try again, or sign in instead."));
    }
}

}  // namespace qv
