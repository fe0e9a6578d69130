#pragma once

// Strict reading of the service's JSON and its ISO 8601 times.
// nlohmann converts silently (true -> 1, 5.5 -> 5); these readers refuse instead: a required key
// must be present, non-null and of the exact type, or the whole record fails.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv {

using Json = nlohmann::json;
using TimePoint = std::chrono::system_clock::time_point;

// A reply or stored file that does not fit its record; the text names the key or type.
class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace wire {

// Parses `body` as one JSON object; throws DecodeError otherwise (an empty body included).
Json parseObject(std::string_view body);

// Value checks: `what` names the value in the error text.
std::string asString(const Json& value, std::string_view what);
std::int64_t asInteger(const Json& value, std::string_view what);
bool asBoolean(const Json& value, std::string_view what);
double asNumber(const Json& value, std::string_view what);
const Json& asObject(const Json& value, std::string_view what);
const Json& asArray(const Json& value, std::string_view what);

// Required keys: present, not null, exact type.
std::string string(const Json& object, std::string_view key);
std::int64_t integer(const Json& object, std::string_view key);
bool boolean(const Json& object, std::string_view key);
double number(const Json& object, std::string_view key);
const Json& object(const Json& object, std::string_view key);
const Json& array(const Json& object, std::string_view key);

// Optional keys: missing or null give nothing; a present value of the wrong type still fails.
std::optional<std::string> optString(const Json& object, std::string_view key);
std::optional<std::int64_t> optInteger(const Json& object, std::string_view key);
std::optional<bool> optBoolean(const Json& object, std::string_view key);
std::optional<double> optNumber(const Json& object, std::string_view key);
const Json* optObject(const Json& object, std::string_view key);
const Json* optArray(const Json& object, std::string_view key);

// RFC 3339 date-time ("Z" or an offset), with a fraction of a second or without; nothing else.
// A time before or after the clock's range reads as its first or last time, never wrapped.
std::optional<TimePoint> parseTime(std::string_view text);
// UTC, whole seconds, "Z": 2026-12-15T10:17:10Z.
std::string formatTime(TimePoint time);

}  // namespace wire
}  // namespace qv
