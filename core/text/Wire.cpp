/*
 * Turns JSON replies into typed values and converts times to and from the RFC 3339 text form.
 * Required accessors go through need and throw DecodeError naming the quoted key when it is
 * missing, null or of the wrong type; the opt variants give nothing for a missing or null key but
 * still throw on a wrong type. parseTime checks the fields, counts whole seconds with the chrono
 * calendar types, and clockTime turns them into the clock's unit with clamping; formatTime writes
 * whole seconds in UTC.
 */
#include "core/text/Wire.hpp"

#include <cmath>
#include <ctime>
#include <limits>

namespace qv::wire {
namespace {

// Gives messages such as "\"id\": expected a string, found number".
[[noreturn]] void mismatch(std::string_view what, std::string_view expected, const Json& value) {
    throw DecodeError(std::string(what) + ": expected " + std::string(expected) + ", found " +
                      (value.is_null() ? "null" : value.type_name()));
}

// A non-object container is an error rather than an absent key, and {"k": null} counts as absent.
const Json* find(const Json& object, std::string_view key) {
    if (!object.is_object()) throw DecodeError("expected an object");
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

const Json& need(const Json& object, std::string_view key) {
    const Json* value = find(object, key);
    if (!value) throw DecodeError("missing key \"" + std::string(key) + "\"");
    return *value;
}

std::string keyName(std::string_view key) { return std::string("\"").append(key).append("\""); }

// -1 marks a short input or a non-digit; callers read at most four digits, so v cannot overflow.
int digits(std::string_view s, std::size_t pos, std::size_t count) {
    if (pos + count > s.size()) return -1;
    int v = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// `secs` seconds and `fraction` (under one second) after the epoch in the clock's own unit. A
// time past either end of the clock's range becomes that end, so it still orders correctly
// against every time the clock can hold ("until 9999" stays in the future); it never wraps.
TimePoint clockTime(std::int64_t secs, std::chrono::nanoseconds fraction) {
    using D = TimePoint::duration;
    // The unit must divide a second evenly within nanoseconds, e.g. microseconds, 1000 ns per
    // tick.
    static_assert(D::period::num == 1 && 1'000'000'000 % D::period::den == 0);
    constexpr std::int64_t perSecond = D::period::den;
    constexpr std::int64_t maxSecs = D::max().count() / perSecond, maxTicks = D::max().count() % perSecond;
    constexpr std::int64_t minSecs = D::min().count() / perSecond, minTicks = D::min().count() % perSecond;
    const std::int64_t ticks = fraction.count() / (1'000'000'000 / perSecond);  // 0 <= ticks < perSecond
    // Integer division truncates toward zero, so with microseconds the earliest time is minSecs
    // seconds plus minTicks = -775808 ticks, and an input one second earlier is compared through
    // ticks - perSecond.
    if (secs > maxSecs || (secs == maxSecs && ticks > maxTicks)) return TimePoint::max();
    // minTicks is 0 or negative: the earliest time is minSecs seconds and minTicks.
    if (secs < minSecs - 1 || (secs == minSecs - 1 && ticks - perSecond < minTicks))
        return TimePoint::min();
    // Counted from the next whole second when negative, so no step leaves the range.
    const std::int64_t count =
        secs < 0 ? (secs + 1) * perSecond + (ticks - perSecond) : secs * perSecond + ticks;
    // For secs -1 and half a second in microseconds: 0 * 1000000 + (500000 - 1000000) = -500000,
    // half a second before the epoch.
    return TimePoint(D(count));
}

}  // namespace

Json parseObject(std::string_view body) {
    // Exceptions are off; a syntax error gives a discarded value instead of throwing.
    Json value = Json::parse(body.begin(), body.end(), nullptr, false);
    if (value.is_discarded()) throw DecodeError("the reply is not valid JSON");
    // Valid JSON that is an array or a scalar is still refused.
    if (!value.is_object()) throw DecodeError("the reply is not a JSON object");
    return value;
}

std::string asString(const Json& value, std::string_view what) {
    if (!value.is_string()) mismatch(what, "a string", value);
    return value.get<std::string>();
}

std::int64_t asInteger(const Json& value, std::string_view what) {
    // Unsigned numbers also count as integers, so they are split off to check their range.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(u);
        throw DecodeError(std::string(what) + ": number does not fit a 64-bit integer");
    }
    if (value.is_number_float()) {
        // 5.0 is an integer written with a fraction; 5.5 is not.
        double d = value.get<double>();
        // 9.2233720368547758e18 is 2^63; the upper bound is exclusive because 2^63 itself does not
        // fit.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9.2233720368547758e18 &&
            d < 9.2233720368547758e18)
            return static_cast<std::int64_t>(d);
        throw DecodeError(std::string(what) + ": expected an integer, found a fraction");
    }
    // mismatch never returns, so no value follows.
    mismatch(what, "an integer", value);
}

bool asBoolean(const Json& value, std::string_view what) {
    if (!value.is_boolean()) mismatch(what, "a Boolean", value);
    return value.get<bool>();
}

double asNumber(const Json& value, std::string_view what) {
    if (!value.is_number()) mismatch(what, "a number", value);
    return value.get<double>();
}

const Json& asObject(const Json& value, std::string_view what) {
    if (!value.is_object()) mismatch(what, "an object", value);
    return value;
}

const Json& asArray(const Json& value, std::string_view what) {
    if (!value.is_array()) mismatch(what, "an array", value);
    return value;
}

// A missing or null key throws "missing key"; a present value of the wrong type throws with the
// quoted key as the subject.
std::string string(const Json& o, std::string_view key) { return asString(need(o, key), keyName(key)); }
std::int64_t integer(const Json& o, std::string_view key) { return asInteger(need(o, key), keyName(key)); }
bool boolean(const Json& o, std::string_view key) { return asBoolean(need(o, key), keyName(key)); }
double number(const Json& o, std::string_view key) { return asNumber(need(o, key), keyName(key)); }
const Json& object(const Json& o, std::string_view key) { return asObject(need(o, key), keyName(key)); }
const Json& array(const Json& o, std::string_view key) { return asArray(need(o, key), keyName(key)); }

std::optional<std::string> optString(const Json& o, std::string_view key) {
    const Json* v = find(o, key);
    if (!v) return std::nullopt;
    return asString(*v, keyName(key));
}
std::optional<std::int64_t> optInteger(const Json& o, std::string_view key) {
    const Json* v = find(o, key);
    if (!v) return std::nullopt;
    return asInteger(*v, keyName(key));
}
std::optional<bool> optBoolean(const Json& o, std::string_view key) {
    const Json* v = find(o, key);
    if (!v) return std::nullopt;
    return asBoolean(*v, keyName(key));
}
std::optional<double> optNumber(const Json& o, std::string_view key) {
    const Json* v = find(o, key);
    if (!v) return std::nullopt;
    return asNumber(*v, keyName(key));
}
// The pointer points into `o` and lives as long as it does; asObject only checks the type.
const Json* optObject(const Json& o, std::string_view key) {
    const Json* v = find(o, key);
    if (v) asObject(*v, keyName(key));
    return v;
}
const Json* optArray(const Json& o, std::string_view key) {
    const Json* v = find(o, key);
    if (v) asArray(*v, keyName(key));
    return v;
}

// The shortest valid form, "YYYY-MM-DDTHH:MM:SSZ", has 20 characters.
std::optional<TimePoint> parseTime(std::string_view s) {
    // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
    if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
        return std::nullopt;
    int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
    int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
    // A leap second 60 is refused; days past the month's end are caught by ymd.ok(), e.g.
    // 2023-02-29.
    if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 59)
        return std::nullopt;
    using namespace std::chrono;
    year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                       std::chrono::day{static_cast<unsigned>(day)}};
    if (!ymd.ok()) return std::nullopt;

    std::size_t pos = 19;
    nanoseconds fraction{0};
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        std::int64_t ns = 0;
        int scale = 0;
        // Digits after the ninth are read but ignored, so ".1234567891" truncates to 123456789 ns.
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (scale < 9) {
                ns = ns * 10 + (s[pos] - '0');
                ++scale;
            }
            ++pos;
        }
        // A dot with no digits is refused.
        if (pos == start) return std::nullopt;
        // Pads to nanoseconds: ".5" gives 5 scaled to 500000000.
        for (; scale < 9; ++scale) ns *= 10;
        fraction = nanoseconds{ns};
    }
    // A time without a zone designator is refused.
    if (pos >= s.size()) return std::nullopt;
    seconds offset{0};
    // "Z" must be the last character; the empty branch keeps offset 0. Lower-case "z" is refused.
    if (s[pos] == 'Z' && pos + 1 == s.size()) {
    } else if ((s[pos] == '+' || s[pos] == '-') && pos + 6 == s.size() && s[pos + 3] == ':') {
        int oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
        if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
        // The offset is subtracted below, so "10:00:00+02:00" becomes 08:00:00 UTC.
        offset = hours{oh} + minutes{om};
        if (s[pos] == '-') offset = -offset;
    } else {
        return std::nullopt;
    }
    // Whole seconds first: four-digit years fit them easily, but not the clock's own unit.
    const std::int64_t secs = (sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second} -
                               offset).time_since_epoch().count();
    return clockTime(secs, fraction);
}

std::string formatTime(TimePoint time) {
    using namespace std::chrono;
    // Seconds straight from the count: the clock's first time floors to a second before its
    // range, which the clock's own conversion cannot hold.
    std::time_t t = static_cast<std::time_t>(floor<seconds>(time.time_since_epoch()).count());
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    // A four-digit year gives 20 characters plus the terminator, well within the buffer.
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

}  // namespace qv::wire
