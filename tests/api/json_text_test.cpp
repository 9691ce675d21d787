// The answers' JSON writer against nlohmann's own serializer: the same text for every value,
// hand-picked edge cases first, then random trees of random bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "api/envelope.hpp"
#include "api/json_text.hpp"

namespace {

using Json = nlohmann::ordered_json;

// What the answers always held: nlohmann's compact text with invalid UTF-8 replaced, after
// whole-number doubles became integers.
void WholeDoublesToIntegers(Json& j) {
    // Arrays and objects both recurse, because iterating an object visits its values; keys are
    // left unchanged.
    if (j.is_structured()) {
        for (auto& e : j) {
            WholeDoublesToIntegers(e);
        }
    } else if (j.is_number_float()) {
        double d = j.get<double>();
        // Only whole values below 9.0e18 in magnitude become int64. That bound is under 2^63
        // (about 9.22e18), so the cast is defined. For example, 41.0 and -0.0 become 41 and 0,
        // 8.999999999999999e18 converts, and 9e18, 1e300, NaN and the infinities stay doubles.
        if (std::trunc(d) == d && std::fabs(d) < 9.0e18) {
            j = static_cast<int64_t>(d);
        }
    }
}

// The value is taken by copy, so the integer conversion never alters the caller's tree.
std::string Reference(Json j) {
    WholeDoublesToIntegers(j);
    // Compact output (indent -1) without ASCII escaping, with invalid UTF-8 replaced instead of
    // throwing.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

TEST(JsonTextTest, EdgeCasesWriteAsNlohmannDoes) {
    const std::vector<std::string> strings = {
        "",
        "plain",
        "quote \" backslash \\ slash /",
        std::string("\x00\x01\x1f\x7f", 4),
        "\b\f\n\r\t",
        "已登录 ünï €",
        "\xF0\x9F\x98\x80 emoji",
        "\xC3",               // cut short at the end
        "a\xC3(b",            // a lead byte without its continuation
        "\xC0\xAF overlong",  // overlong "/"
        "\xE0\x80\xAF",       // overlong, three bytes
        "\xF0\x8F\xBF\xBF",   // overlong, four bytes
        "\xED\xA0\x80 surrogate",
        "\xF4\x90\x80\x80 above U+10FFFF",
        "\xF5\x80\x80\x80",
        "\x80\xBF stray continuations",
        "ok \xE2\x82 then \"quoted\" \xFF\xFE and \x01",
        "\xEF\xBF\xBD already a replacement",
    };
    for (const auto& s : strings) {
        // Each string is checked both as a value and as an object key, so escaping and replacement
        // are compared on keys too.
        EXPECT_EQ(api::Dump(Json(s)), Reference(Json(s))) << testing::PrintToString(s);
        Json keyed = Json::object();
        keyed[s] = s;
        EXPECT_EQ(api::Dump(keyed), Reference(keyed)) << testing::PrintToString(s);
    }
    // Integer extremes, signed zero, whole doubles on either side of the 9e18 bound, and
    // non-finite values, which nlohmann writes as null.
    const std::vector<Json> numbers = {
        0,
        -1,
        std::numeric_limits<int64_t>::min(),
        std::numeric_limits<int64_t>::max(),
        std::numeric_limits<uint64_t>::max(),
        41.0,
        -0.0,
        0.1,
        -2.5e-7,
        1e300,
        8.999999999999999e18,
        9e18,
        -9e18,
        std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::denorm_min(),
    };
    for (const auto& n : numbers) {
        EXPECT_EQ(api::Dump(n), Reference(n)) << n.dump();
    }
    const Json nested = {{"a", Json::array()},
                         {"b", Json::object()},
                         {"c", {nullptr, true, false, {{"d", {1, 2.0, "x"}}}}}};
    EXPECT_EQ(api::Dump(nested), Reference(nested));
}

Json RandomValue(std::mt19937& rng, int depth) {
    // Maps a 32-bit draw to 0..n-1 by modulo; n is always small here.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto text = [&] {
        static const std::vector<std::string> pieces = {"a",
                                                        "Z",
                                                        " ",
                                                        "\"",
                                                        "\\",
                                                        "/",
                                                        "\n",
                                                        std::string(1, '\0'),
                                                        "\x1f",
                                                        "\x7f",
                                                        "é",
                                                        "已",
                                                        "\xF0\x9F\x98\x80",
                                                        "\xC3",
                                                        "\x80",
                                                        "\xED\xA0\x80",
                                                        "\xF4\x90",
                                                        "\xFF"};
        std::string s;
        for (int i = pick(8); i > 0; --i) {
            // About one piece in four is a single random byte of any value, which is often invalid
            // UTF-8; the rest are listed fragments. Each string has up to seven pieces.
            s += pick(4) == 0 ? std::string(1, static_cast<char>(rng()))
                              : pieces[static_cast<size_t>(pick(static_cast<int>(pieces.size())))];
        }
        return s;
    };
    // Below depth 4 all eight kinds can be drawn; deeper, only kinds 0 to 5 (scalars and strings)
    // can, so every tree stops nesting after a few levels.
    int kind = pick(depth > 3 ? 6 : 8);
    switch (kind) {
        case 0:
            return nullptr;
        case 1:
            return pick(2) == 0;
        case 2:
            // A 32-bit draw minus 2^31, so values span -2^31 to 2^31-1.
            return static_cast<int64_t>(rng()) - (int64_t{1} << 31);
        case 3: {
            std::uniform_int_distribution<uint64_t> any;
            // Draws across the whole uint64 range, so about half the values exceed int64 and
            // exercise unsigned output.
            return any(rng);
        }
        case 4: {
            // The scales push values past the 9e18 bound (1e19, 1e300) and into fractions. trunc
            // keeps a whole double, while dividing by 7 usually leaves a fraction.
            const double scales[] = {1, 1e-3, 1e6, 1e17, 1e19, 1e300};
            double d = static_cast<double>(static_cast<int64_t>(rng()) - (int64_t{1} << 31)) *
                       scales[pick(6)];
            return pick(2) == 0 ? std::trunc(d) : d / 7;
        }
        case 5:
            return text();
        case 6: {
            Json a = Json::array();
            for (int i = pick(5); i > 0; --i) {
                a.push_back(RandomValue(rng, depth + 1));
            }
            return a;
        }
        default: {
            Json o = Json::object();
            for (int i = pick(5); i > 0; --i) {
                // Random keys can repeat and overwrite each other, so an object may end up with
                // fewer members than were drawn.
                o[text()] = RandomValue(rng, depth + 1);
            }
            return o;
        }
    }
}

TEST(JsonTextTest, RandomTreesWriteAsNlohmannDoes) {
    std::mt19937 rng(20261217);
    // The fixed seed makes all 20000 cases repeat identically, so a reported case number can be
    // reproduced; ASSERT stops at the first mismatch.
    for (int i = 0; i < 20000; ++i) {
        Json j = RandomValue(rng, 0);
        ASSERT_EQ(api::Dump(j), Reference(j)) << "case " << i;
    }
}

TEST(JsonTextTest, EnvelopeTextMatchesTheEnvelopeValue) {
    // "b" comes before "a" and the last value holds an invalid byte: the envelope must keep data's
    // member order, write 1.0 as 1 and replace the byte, as Reference does.
    const Json data = {{"b", 1.0}, {"a", "x\xff"}};
    EXPECT_EQ(api::EnvelopeText(1, "成功", &data),
              Reference(Json{{"code", 1}, {"data", data}, {"message", "成功"}}));
    const Json withName = {{"code", 1}, {"message", "已登录"}, {"username", "o\"p"}};
    // The extra member passed after the null data pointer must come out among code and message in
    // the same order as the reference object.
    EXPECT_EQ(api::EnvelopeText(1, "已登录", nullptr, {{"username", "o\"p"}}), Reference(withName));
}

}  // namespace
