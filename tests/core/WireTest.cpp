#include <gtest/gtest.h>

#include "core/Wire.hpp"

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
