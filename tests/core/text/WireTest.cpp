#include <gtest/gtest.h>

#include "core/text/Wire.hpp"

using namespace qv;

namespace {
std::int64_t unixSeconds(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
}  // namespace

TEST(Wire, ParseTimeTable) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> unixMillis;
    } cases[] = {
        {"2026-12-15T10:17:10Z", 1797329830000},
        {"2026-12-15T10:17:10.250Z", 1797329830250},
        {"2026-12-15T10:17:10.123456789Z", 1797329830123},
        {"2026-12-15T11:17:10+01:00", 1797329830000},
        {"2026-12-15T05:17:10.5-05:00", 1797329830500},
        {"1970-01-01T00:00:00Z", 0},
        {"2024-02-29T00:00:00Z", 1709164800000},
        {"2026-02-29T00:00:00Z", std::nullopt},  // not a leap year
        {"2026-12-15 10:17:10Z", std::nullopt},
        {"2026-12-15T10:17:10", std::nullopt},   // no zone
        {"2026-12-15T10:17:10.Z", std::nullopt}, // empty fraction
        {"2026-12-15T24:00:00Z", std::nullopt},
        {"2026-13-01T00:00:00Z", std::nullopt},
        {"2026-12-15T10:17:10Zjunk", std::nullopt},
        {"2026-12-15", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto t = wire::parseTime(c.text);
        ASSERT_EQ(t.has_value(), c.unixMillis.has_value()) << c.text;
        if (t) {
            EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count(),
                      *c.unixMillis)
                << c.text;
        }
    }
}

TEST(Wire, TimesBeyondTheClocksRangeNeverWrap) {
    using namespace std::chrono;
    const auto maxTime = TimePoint::max(), minTime = TimePoint::min();
    const auto at = [](sys_days day, seconds s, nanoseconds f = {}) {
        return time_point_cast<TimePoint::duration>(day + s + f);
    };
    struct Case {
        const char* text;
        TimePoint want;
    } cases[] = {
        {"0001-01-01T00:00:00Z", minTime},
        {"0001-01-01T00:00:00.5Z", minTime},
        {"1600-01-01T00:00:00Z", minTime},
        {"1600-01-01T00:00:00.999+01:00", minTime},
        {"1677-09-21T00:12:43Z", minTime},  // one second before the clock's first
        {"1677-09-21T00:12:43.145224191Z", minTime},
        {"1677-09-21T00:12:43.145224192Z", minTime},  // the clock's first time itself
        {"1677-09-21T00:12:44Z", at(sys_days{1677y / September / 21}, 12min + 44s)},
        {"1677-09-21T00:12:43.5Z", at(sys_days{1677y / September / 21}, 12min + 43s, 500ms)},
        {"1677-09-21T01:12:44+01:00", at(sys_days{1677y / September / 21}, 12min + 44s)},
        {"2262-04-11T23:47:16Z", at(sys_days{2262y / April / 11}, 23h + 47min + 16s)},
        {"2262-04-11T23:47:16.854775807Z", maxTime},  // the clock's last time itself
        {"2262-04-11T23:47:16.9Z", maxTime},
        {"2262-04-11T23:47:17Z", maxTime},
        {"2262-04-11T22:47:17-01:00", maxTime},
        {"2426-01-01T00:00:00Z", maxTime},
        {"2426-06-15T12:30:00.25Z", maxTime},
        {"9999-12-31T23:59:59Z", maxTime},
        {"9999-12-31T23:59:59.999999999Z", maxTime},
        {"9999-12-31T23:59:59-23:59", maxTime},
        {"2262-01-01T00:00:00Z", at(sys_days{2262y / January / 1}, 0s)},
    };
    for (const auto& c : cases) {
        auto t = wire::parseTime(c.text);
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(t->time_since_epoch().count(), c.want.time_since_epoch().count()) << c.text;
    }
    // "Until forever" stays in the future, and a time long gone stays in the past.
    const TimePoint now = sys_days{2026y / December / 15};
    EXPECT_GT(*wire::parseTime("9999-12-31T23:59:59Z"), now);
    EXPECT_LT(*wire::parseTime("1600-01-01T00:00:00Z"), now);
    EXPECT_EQ(wire::formatTime(maxTime), "2262-04-11T23:47:16Z");
    EXPECT_EQ(wire::formatTime(minTime), "1677-09-21T00:12:43Z");
}

TEST(Wire, FormatTimeDropsTheFraction) {
    auto t = wire::parseTime("2026-12-15T10:17:10.999Z");
    ASSERT_TRUE(t);
    EXPECT_EQ(wire::formatTime(*t), "2026-12-15T10:17:10Z");
    EXPECT_EQ(unixSeconds(*wire::parseTime(wire::formatTime(*t))), 1797329830);
}

TEST(Wire, StrictReaders) {
    Json j = Json::parse(R"({"s":"x","i":5,"f":5.5,"whole":5.0,"b":true,"n":null,"big":18446744073709551615,
                             "o":{},"a":[]})");
    EXPECT_EQ(wire::string(j, "s"), "x");
    EXPECT_EQ(wire::integer(j, "i"), 5);
    EXPECT_EQ(wire::integer(j, "whole"), 5);
    EXPECT_TRUE(wire::boolean(j, "b"));
    EXPECT_DOUBLE_EQ(wire::number(j, "i"), 5.0);

    EXPECT_THROW(wire::integer(j, "f"), DecodeError);
    EXPECT_THROW(wire::integer(j, "b"), DecodeError);  // true is not 1
    EXPECT_THROW(wire::integer(j, "big"), DecodeError);
    EXPECT_THROW(wire::boolean(j, "i"), DecodeError);
    EXPECT_THROW(wire::string(j, "i"), DecodeError);
    EXPECT_THROW(wire::string(j, "n"), DecodeError);
    EXPECT_THROW(wire::string(j, "missing"), DecodeError);
    EXPECT_THROW(wire::string(j, "S"), DecodeError);  // keys are case-sensitive
    EXPECT_THROW(wire::object(j, "a"), DecodeError);
    EXPECT_THROW(wire::array(j, "o"), DecodeError);

    EXPECT_FALSE(wire::optString(j, "n"));
    EXPECT_FALSE(wire::optString(j, "missing"));
    EXPECT_THROW(wire::optString(j, "i"), DecodeError);  // present but mistyped still fails
    EXPECT_EQ(wire::optInteger(j, "i"), 5);
    EXPECT_EQ(wire::optObject(j, "n"), nullptr);
    EXPECT_NE(wire::optArray(j, "a"), nullptr);
}

TEST(Wire, ParseObjectRefusesAnythingButOneObject) {
    for (const char* body : {"", " ", "[]", "5", "\"x\"", "{", "{} {}", "null"})
        EXPECT_THROW(wire::parseObject(body), DecodeError) << body;
    EXPECT_TRUE(wire::parseObject(" {\"a\":1} ").is_object());
}

TEST(Wire, DecodeErrorNamesTheKey) {
    Json j = Json::parse(R"({"id":"5"})");
    try {
        wire::integer(j, "id");
        FAIL();
    } catch (const DecodeError& e) {
        EXPECT_NE(std::string(e.what()).find("\"id\""), std::string::npos) << e.what();
    }
}
