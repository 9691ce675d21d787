// Lenient reading of request bodies into records, and records written back as JSON.
#include "api/lenient_json.hpp"

#include <gtest/gtest.h>

namespace {

// Nested record, used both inside Settings and as the element type of a top-level list.
struct Camera {
    std::string Model;
    int32_t Index = 0;
};

// One field for each kind the tests decode: string, int32, bool, int64, uint64, double, string
// list and record list. The defaults show which fields a body left untouched.
struct Settings {
    std::string Name;
    int32_t Port = 0;
    bool On = false;
    int64_t Big = 0;
    uint64_t Count = 0;
    double Ratio = 0;
    std::vector<std::string> Tags;
    std::vector<Camera> Cameras;
};

// Two fields whose names differ only in letter case: an exact match wins.
struct Twins {
    std::string Lower;
    std::string Upper;
};

}  // namespace

// Each entry pairs a JSON member name with a member pointer; ToJson writes members in this tuple
// order, as the last test checks.
template <>
struct api::Fields<Camera> {
    static constexpr auto kList =
        std::make_tuple(api::Field("model", &Camera::Model), api::Field("index", &Camera::Index));
};
template <>
struct api::Fields<Settings> {
    static constexpr auto kList = std::make_tuple(
        api::Field("name", &Settings::Name), api::Field("port", &Settings::Port),
        api::Field("on", &Settings::On), api::Field("big", &Settings::Big),
        api::Field("count", &Settings::Count), api::Field("ratio", &Settings::Ratio),
        api::Field("tags", &Settings::Tags), api::Field("cameras", &Settings::Cameras));
};
template <>
struct api::Fields<Twins> {
    // Two names that differ only in case: "Mode" must go exactly to Upper, while "MODE", which
    // matches neither exactly, lands in Lower.
    static constexpr auto kList =
        std::make_tuple(api::Field("mode", &Twins::Lower), api::Field("Mode", &Twins::Upper));
};

namespace {

TEST(DecodeLenientTest, MatchesMembersIgnoringCaseAndSkipsUnknownOnes) {
    Settings s;
    // Member names differ in case from the field names, an unknown member holding nested values is
    // skipped, and count holds the uint64 maximum.
    auto status = api::DecodeLenient(
        R"({"NAME":"cam","Port":8080,"oN":true,"big":-9000000000,"count":18446744073709551615,
            "ratio":1,"tags":["a","b"],"extra":{"deep":[1,null]},"cameras":[{"Model":"ov"},
            {"model":"ar","INDEX":2,"fps":30}]})",
        s);
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(s.Name, "cam");
    EXPECT_EQ(s.Port, 8080);
    EXPECT_TRUE(s.On);
    EXPECT_EQ(s.Big, -9000000000LL);
    EXPECT_EQ(s.Count, 18446744073709551615ULL);
    EXPECT_EQ(s.Ratio, 1.0);
    EXPECT_EQ(s.Tags, (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(s.Cameras.size(), 2u);
    EXPECT_EQ(s.Cameras[0].Model, "ov");
    EXPECT_EQ(s.Cameras[0].Index, 0);
    EXPECT_EQ(s.Cameras[1].Model, "ar");
    EXPECT_EQ(s.Cameras[1].Index, 2);

    Twins t;
    ASSERT_TRUE(api::DecodeLenient(R"({"Mode":"upper"})", t).ok());
    EXPECT_EQ(t.Upper, "upper");
    EXPECT_EQ(t.Lower, "");
    ASSERT_TRUE(api::DecodeLenient(R"({"MODE":"folded"})", t).ok());
    EXPECT_EQ(t.Lower, "folded");
}

TEST(DecodeLenientTest, NullAbsentMembersAndTrailingTextLeaveFieldsAlone) {
    // Each pair is a body and the Name expected afterwards. Null and absent members keep "preset",
    // and only the first complete value is read, so anything after it, even a second object or a
    // stray bracket, is ignored.
    const std::pair<std::string, std::string> cases[] = {
        {"null", "preset"},
        {"  null  ", "preset"},
        {"{}", "preset"},
        {R"({"name":null})", "preset"},
        {"{}xyz", "preset"},
        {R"({"name":"first"} {"name":"second"})", "first"},
        {R"({"name":"first"}])", "first"},
        {"\n\t {\"name\":\"spaced\"}", "spaced"},
    };
    for (const auto& [body, name] : cases) {
        SCOPED_TRACE(body);
        Settings s;
        s.Name = "preset";
        auto status = api::DecodeLenient(body, s);
        ASSERT_TRUE(status.ok()) << status.error();
        EXPECT_EQ(s.Name, name);
    }
}

TEST(DecodeLenientTest, TypeMismatchesAndBrokenTextFail) {
    // Every one of these must fail: wrong top-level kinds, numbers outside int32 or not whole (1.0
    // included), a negative uint64, strings for numbers or bools, a wrong list element, and broken
    // or single-quoted JSON.
    const std::string cases[] = {
        "[]",
        R"("text")",
        "42",
        R"({"port":"8080"})",
        R"({"port":1.5})",
        R"({"port":1.0})",
        R"({"port":2147483648})",
        R"({"port":-2147483649})",
        R"({"port":true})",
        R"({"count":-1})",
        R"({"name":5})",
        R"({"on":"true"})",
        R"({"tags":"a"})",
        R"({"tags":["a",1]})",
        R"({"cameras":[{"index":"1"}]})",
        R"({"cameras":{"model":"x"}})",
        "{",
        R"({"name":)",
        "{'name':'x'}",
        "nul",
    };
    for (const auto& body : cases) {
        SCOPED_TRACE(body);
        Settings s;
        auto status = api::DecodeLenient(body, s);
        EXPECT_FALSE(status.ok());
        // Each failure must carry a message; the guard avoids reading error() on an unexpected
        // success.
        if (!status.ok()) {
            EXPECT_FALSE(status.error().empty());
        }
    }
    // The int32 range itself is accepted.
    Settings s;
    // Both int32 bounds decode exactly, so the failures above come from going just one past the
    // range.
    ASSERT_TRUE(api::DecodeLenient(R"({"port":-2147483648})", s).ok());
    EXPECT_EQ(s.Port, INT32_MIN);
    ASSERT_TRUE(api::DecodeLenient(R"({"port":2147483647})", s).ok());
    EXPECT_EQ(s.Port, INT32_MAX);
}

TEST(DecodeLenientTest, AnEmptyBodyFailsWithEOF) {
    // Empty and whitespace-only bodies fail with exactly "EOF".
    for (const char* body : {"", "   ", "\r\n"}) {
        Settings s;
        auto status = api::DecodeLenient(body, s);
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error(), "EOF");
    }
}

TEST(DecodeLenientTest, ReadsListsOfRecords) {
    std::vector<Camera> cams;
    // A null element becomes a default-built Camera instead of being dropped, so three entries
    // come back.
    ASSERT_TRUE(api::DecodeLenient(R"([{"MODEL":"a","index":1},{"model":"b"},null])", cams).ok());
    ASSERT_EQ(cams.size(), 3u);
    EXPECT_EQ(cams[0].Model, "a");
    EXPECT_EQ(cams[0].Index, 1);
    EXPECT_EQ(cams[1].Model, "b");
    EXPECT_EQ(cams[2].Model, "");
    // A list target rejects an object body and a list element that is not an object.
    EXPECT_FALSE(api::DecodeLenient(R"({"model":"a"})", cams).ok());
    EXPECT_FALSE(api::DecodeLenient(R"([1])", cams).ok());
}

TEST(ToJsonTest, WritesFieldsInDeclarationOrder) {
    Settings s;
    s.Name = "名字";
    s.Port = 1;
    s.Cameras = {{"ov", 3}};
    // Defaults are written too (false, 0, 0.0, an empty list). The double appears as 0.0 and
    // non-ASCII text is written raw, in kList order.
    EXPECT_EQ(api::ToJson(s).dump(),
              R"({"name":"名字","port":1,"on":false,"big":0,"count":0,"ratio":0.0,"tags":[],)"
              R"("cameras":[{"model":"ov","index":3}]})");
}

}  // namespace
