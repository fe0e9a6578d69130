#include <gtest/gtest.h>

#include "core/AppLock.hpp"

using namespace qv;

TEST(InstalledApp, JsonKeepsBothFieldsAndRequiresThem) {
    InstalledApp a("org.Example.Pad", "Pad");
    EXPECT_EQ(a.toJson(), Json::parse(R"({"id":"org.Example.Pad","name":"Pad"})"));
    EXPECT_EQ(InstalledApp::fromJson(Json::parse(R"({"id":"org.Example.Pad","name":"Pad","x":1})")), a);
    EXPECT_EQ(InstalledApp::fromJson(Json::parse(R"({"id":"i","name":""})")), InstalledApp("i", ""));
    for (const char* bad : {R"({"id":"i"})", R"({"name":"n"})", R"({"id":"i","name":null})", R"({"id":1,"name":"n"})"})
        EXPECT_THROW(InstalledApp::fromJson(Json::parse(bad)), DecodeError) << bad;
    EXPECT_NE(std::hash<InstalledApp>{}(a), std::hash<InstalledApp>{}(InstalledApp("org.Example.Pad", "Pad2")));
}
