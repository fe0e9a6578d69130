/*
 * Checks the strict JSON decoding of the service's reply records: each record type has a static
 * decode that takes a body string and either returns the record or throws DecodeError. checkKeys
 * takes one good body and a description of each key, builds the missing, null, mistyped and
 * differently cased variants, and asserts that required keys reject all of them while optional
 * keys come out absent. A table of broken bodies drives nested records through their parent
 * records. The other tests pin the decoded values and require that any body other than exactly one
 * JSON object fails.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/service/ApiRecords.hpp"
#include "tests/fakes/Records.hpp"

using namespace qv;

namespace {

using test::replacedPlug;

// One key of a record: what a wrongly typed value looks like, and for optional keys how to
// see that the field came out absent.
template <class R>
struct Key {
    std::string name;
    // A value of a JSON type the key does not accept; put in place of the good value, it must make
    // decode throw for every key, optional ones included.
    Json wrong;
    std::function<bool(const R&)> present;  // empty for required keys
};

// From a good body, derives the cases that matter for each key: missing, null, mistyped;
// plus an unknown key and a key in another case, which must be ignored.
template <class R>
void checkKeys(const std::string& good, const std::vector<Key<R>>& keys) {
    // The good body is parsed once so each variant can be built by editing a copy; it must also
    // decode as it stands, or every later failure would prove nothing.
    const Json base = Json::parse(good);
    EXPECT_NO_THROW(R::decode(good)) << good;

    Json extra = base;
    // An array holding a number, a null and a string puts several value types under one
    // unrecognised key at once.
    extra["unknown"] = Json::array({1, nullptr, "x"});
    EXPECT_NO_THROW(R::decode(extra.dump())) << "an unknown key is ignored";

    for (const auto& key : keys) {
        // An empty present function is what marks a key as required: required keys must throw on
        // every variant, and optional ones must decode with the field reported absent.
        const bool required = !key.present;
        Json missing = base;
        missing.erase(key.name);
        Json null = base;
        null[key.name] = nullptr;
        Json wrong = base;
        wrong[key.name] = key.wrong;
        // The cased variant starts from the copy without the key and adds it back with only its
        // first letter upper-cased, so "token" becomes "Token"; matching is case-sensitive, so the
        // decoder must treat the key as missing.
        Json otherCase = missing;
        std::string upper = key.name;
        upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
        otherCase[upper] = base[key.name];

        for (const Json* variant : {&missing, &null, &otherCase}) {
            if (required) {
                EXPECT_THROW(R::decode(variant->dump()), DecodeError) << variant->dump();
            } else {
                R r = R::decode(variant->dump());
                EXPECT_FALSE(key.present(r)) << variant->dump();
            }
        }
        // A wrong type fails even where absence is allowed, so an optional key can't hide a
        // mistyped value.
        EXPECT_THROW(R::decode(wrong.dump()), DecodeError) << wrong.dump();
    }
}

}  // namespace

TEST(ApiRecords, KeysAreStrictAndOptionalsAbsent) {
    checkKeys<PairStart>(R"({"code":"K7Q2","poll":"p-1","link":"https://q.example/l/K7Q2"})",
                         {{"code", 5, {}}, {"poll", true, {}}, {"link", Json::object(), {}}});
    checkKeys<PairPoll>(R"({"status":"linked","token":"tok","child":{"name":"Mia"}})",
                        {{"status", 1, {}},
                         {"token", 7, [](const PairPoll& p) { return p.token.has_value(); }},
                         {"child", "Mia", [](const PairPoll& p) { return p.child.has_value(); }}});
    checkKeys<DeviceConfig>(
        R"({"child":{"name":"Mia"},"nextdns_profile":"abc123","filter":"local"})",
        {{"child", Json::array(), [](const DeviceConfig& c) { return c.child.has_value(); }},
         {"nextdns_profile", 12,
          [](const DeviceConfig& c) { return c.nextdnsProfile.has_value(); }},
         {"filter", false, [](const DeviceConfig& c) { return c.filter.has_value(); }}});
    // Ok has one required key, and the number 1 must not pass as a boolean.
    checkKeys<Ok>(R"({"ok":true})", {{"ok", 1, {}}});
    checkKeys<StudentLink>(R"({"url":"https://q.example/s","expires_in":300})",
                           {{"url", 1, {}}, {"expires_in", 5.5, {}}});
    // Printed's id must be a number, so the string "5" is its mistyped case.
    checkKeys<Printed>(R"({"id":5,"title":"Maths","reading":true})",
                       {{"id", "5", {}},
                        {"title", 3, {}},
                        // reading falls back to false, so "present" means true here
                        {"reading", "yes", [](const Printed& p) { return p.reading; }}});
    checkKeys<PrintStatus>(R"({"reading":false,"title":"Maths"})",
                           {{"reading", 0, {}}, {"title", Json::array(), {}}});
    checkKeys<KnownPlugs>(R"({"plugs":[]})", {{"plugs", Json::object(), {}}});
    // Every PlugAdded key is required; the string "false" must not be taken for the boolean
    // replaced.
    checkKeys<PlugAdded>(R"({"device":{"id":9,"name":"Desk"},"script":"let x;","replaced":false})",
                         {{"device", "Desk", {}}, {"script", 1, {}}, {"replaced", "false", {}}});
}

TEST(ApiRecords, NestedRecordsAreStrictToo) {
    const std::string plug = R"({"id":1,"name":"Desk","what":"lamp","shelly_id":"shellyplug-1"})";
    // With no keys given, only the good-body and unknown-key checks run, here on a list holding
    // one complete plug.
    checkKeys<KnownPlugs>(R"({"plugs":[)" + plug + "]}", {});

    // Every key of a nested record, through its parent.
    struct Case {
        std::string body;
        // A false row must throw DecodeError specifically. The true rows show that unknown keys
        // inside a nested record are ignored too, as age in child and x in device are.
        bool decodes;
    } cases[] = {
        {R"({"status":"linked","child":{}})", false},
        {R"({"status":"linked","child":{"name":null}})", false},
        {R"({"status":"linked","child":{"name":1}})", false},
        {R"({"child":{"name":"Mia","age":9}})", true},
        {R"({"child":{"Name":"Mia"}})", false},
        {R"({"plugs":[{"id":1,"name":"Desk"}]})", false},  // one plug without "what"
        {R"({"plugs":[)" + plug + R"(,{"id":"2","name":"Tv","what":"tv"}]})", false},
        {R"({"plugs":[)" + plug + R"(,{"id":2,"name":null,"what":"tv"}]})", false},
        {R"({"plugs":[)" + plug + R"(,{"id":2,"name":"Tv","what":"tv","shelly_id":5}]})", false},
        {R"({"plugs":[)" + plug + R"(,"Tv"]})", false},
        {R"({"device":{"id":9},"script":"s","replaced":true})", false},
        {R"({"device":{"id":null,"name":"Desk"},"script":"s","replaced":true})", false},
        {R"({"device":{"id":9.5,"name":"Desk"},"script":"s","replaced":true})", false},
        {R"({"device":{"id":9,"name":"Desk","x":0},"script":"s","replaced":true})", true},
    };
    // The parent is chosen by the body's top-level key: plugs goes to KnownPlugs, device to
    // PlugAdded, status to PairPoll and anything else to DeviceConfig. This is why the child rows
    // without status go through DeviceConfig.
    for (const auto& c : cases) {
        auto decode = [&] {
            const Json j = Json::parse(c.body);
            if (j.contains("plugs")) KnownPlugs::decode(c.body);
            else if (j.contains("device")) PlugAdded::decode(c.body);
            else if (j.contains("status")) PairPoll::decode(c.body);
            else DeviceConfig::decode(c.body);
        };
        if (c.decodes) EXPECT_NO_THROW(decode()) << c.body;
        else EXPECT_THROW(decode(), DecodeError) << c.body;
    }
}

TEST(ApiRecords, DecodedValues) {
    auto start = PairStart::decode(R"({"code":"K7Q2","poll":"p-1","link":"https://q/l"})");
    EXPECT_EQ(start.code, "K7Q2");
    EXPECT_EQ(start.poll, "p-1");
    EXPECT_EQ(start.link, "https://q/l");

    auto poll = PairPoll::decode(R"({"status":"linked","token":"tok","child":{"name":"Mia"}})");
    EXPECT_EQ(poll.status, "linked");
    EXPECT_EQ(poll.token, "tok");
    ASSERT_TRUE(poll.child);
    EXPECT_EQ(poll.child->name, "Mia");
    auto waiting = PairPoll::decode(R"({"status":"waiting"})");
    EXPECT_FALSE(waiting.token);
    EXPECT_FALSE(waiting.child);
    // A null token reads as absent rather than failing, just as a missing one does.
    EXPECT_FALSE(PairPoll::decode(R"({"status":"linked","token":null})").token);

    auto config = DeviceConfig::decode(R"({"child":{"name":"Mia"},"nextdns_profile":"abc","filter":"local"})");
    EXPECT_EQ(config.child->name, "Mia");
    EXPECT_EQ(config.nextdnsProfile, "abc");
    EXPECT_EQ(config.filter, "local");
    // An empty object is a valid DeviceConfig because each of its three fields is optional.
    auto empty = DeviceConfig::decode("{}");
    EXPECT_FALSE(empty.child || empty.nextdnsProfile || empty.filter);

    // ok is decoded as given, false included; decoding does not depend on its value, and extra
    // keys are ignored.
    EXPECT_FALSE(Ok::decode(R"({"ok":false})").ok);
    EXPECT_TRUE(Ok::decode(R"({"ok":true,"extra":[1,2]})").ok);

    EXPECT_EQ(StudentLink::decode(R"({"url":"https://q/s","expires_in":300})"),
              (StudentLink{"https://q/s", 300}));

    auto printed = Printed::decode(R"({"id":5,"title":"Maths","reading":true})");
    EXPECT_EQ(printed.id, 5);
    EXPECT_EQ(printed.title, "Maths");
    EXPECT_TRUE(printed.reading);
    // reading falls back to false whether it is missing or null.
    EXPECT_FALSE(Printed::decode(R"({"id":5,"title":"Maths"})").reading);
    EXPECT_FALSE(Printed::decode(R"({"id":5,"title":"Maths","reading":null})").reading);

    EXPECT_EQ(PrintStatus::decode(R"({"reading":true,"title":"Maths p. 4"})"),
              (PrintStatus{true, "Maths p. 4"}));

    auto plugs = KnownPlugs::decode(
        R"({"plugs":[{"id":1,"name":"Desk","what":"lamp","shelly_id":"s-1"},)"
        R"({"id":2,"name":"Tv","what":"tv","shelly_id":null},{"id":3,"name":"Fan","what":"fan"}]})");
    // The last plug field comes out as nullopt both when it is null and when it is left out, and
    // the plugs keep their order.
    EXPECT_EQ(plugs.plugs, (std::vector<KnownPlug>{{1, "Desk", "lamp", "s-1"},
                                                   {2, "Tv", "tv", std::nullopt},
                                                   {3, "Fan", "fan", std::nullopt}}));
    EXPECT_TRUE(KnownPlugs::decode(R"({"plugs":[]})").plugs.empty());

    EXPECT_EQ(PlugAdded::decode(R"({"device":{"id":9,"name":"Desk"},"script":"let x;","replaced":true})"),
              replacedPlug(9, "Desk", "let x;"));
}

TEST(ApiRecords, BodiesThatAreNotOneObjectFail) {
    // The bodies cover empty and blank text, JSON values that are not objects, an array around a
    // valid object, a truncated object and two objects in a row; each must surface as DecodeError.
    for (const char* body : {"", " ", "null", "[]", R"([{"ok":true}])", "true", R"("ok")", "{",
                             R"({"ok":true} {"ok":true})"}) {
        EXPECT_THROW(Ok::decode(body), DecodeError) << body;
        EXPECT_THROW(DeviceConfig::decode(body), DecodeError) << body;
    }
    // Ok needs its key, so an empty object fails here even though DeviceConfig accepts {}.
    EXPECT_THROW(Ok::decode("{}"), DecodeError);
}
