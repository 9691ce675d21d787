// Wire layout of the daemon records and their packed sizes.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "camera/records.hpp"
#include "peer.hpp"

namespace camera {
namespace {

using camera_test::Words;

TEST(Records, EncodeIsLittleEndianTwosComplementInFieldOrder) {
    dataGmsl gmsl;
    gmsl.Gmsl = {1, -2, 0x01020304, 0};
    const std::vector<uint8_t> gmslBytes = {
        0x02, 0x00, 0x00, 0x00,  // Cmd
        0x01, 0x00, 0x00, 0x00,  // Gmsl[0]
        0xfe, 0xff, 0xff, 0xff,  // Gmsl[1] = -2
        0x04, 0x03, 0x02, 0x01,  // Gmsl[2]
        0x00, 0x00, 0x00, 0x00,  // Gmsl[3]
        0xff, 0xff, 0xff, 0xff,  // Result = -1
    };
    EXPECT_EQ(gmsl.Encode(), gmslBytes);

    EXPECT_EQ(dataGmsl2{}.Encode(), (std::vector<uint8_t>{0x02, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}));

    dataR5 r5;
    r5.Type = INT32_MIN;
    r5.Freq = 30;
    r5.FreqA = INT32_MAX;
    // Result stands before FreqA.
    EXPECT_EQ(r5.Encode(),
              (std::vector<uint8_t>{0x02, 0, 0,    0,    0,    0,    0,    0x80, 30,   0,
                                    0,    0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}));
}

TEST(Records, DecodeReadsEveryFieldAndRefusesShortInput) {
    dataR5 r5;
    ASSERT_TRUE(r5.Decode(Words({7, -3, 1000, 0, 60, 99})).ok());  // longer input: rest ignored
    EXPECT_EQ(r5.Cmd, 7);
    EXPECT_EQ(r5.Type, -3);
    EXPECT_EQ(r5.Freq, 1000);
    EXPECT_EQ(r5.Result, 0);
    EXPECT_EQ(r5.FreqA, 60);

    dataGmsl gmsl;
    ASSERT_TRUE(gmsl.Decode(Words({2, 5, 6, 7, 8, 0})).ok());
    EXPECT_EQ(gmsl.Gmsl, (std::array<int32_t, 4>{5, 6, 7, 8}));
    EXPECT_EQ(gmsl.Result, 0);

    // One byte short of each record, and nothing at all.
    dataGmsl g;
    EXPECT_FALSE(g.Decode(std::vector<uint8_t>(23, 0)).ok());
    dataGmsl2 g2;
    EXPECT_FALSE(g2.Decode(std::vector<uint8_t>(7, 0)).ok());
    EXPECT_FALSE(g2.Decode({}).ok());
    dataR5 r;
    EXPECT_FALSE(r.Decode(std::vector<uint8_t>(19, 0)).ok());
    EXPECT_EQ(r.Result, -1);  // untouched by a failed decode
}

struct Inner {
    int16_t a = 0;
    std::string b;
};

}  // namespace

template <>
struct PackedFields<Inner> {
    static constexpr auto kMembers = std::make_tuple(&Inner::a, &Inner::b);
};

namespace {

TEST(SizeStruct, SumsFieldsWithoutPadding) {
    EXPECT_EQ(SizeStruct(dataGmsl{}), 24);
    EXPECT_EQ(SizeStruct(dataGmsl2{}), 8);
    EXPECT_EQ(SizeStruct(dataR5{}), 20);

    EXPECT_EQ(SizeStruct(Inner{1, "abc"}), 2 + 3);  // no padding after the int16
    EXPECT_EQ(SizeStruct(std::vector<Inner>{{1, "a"}, {2, "bcd"}}), 3 + 5);
    EXPECT_EQ(SizeStruct(std::map<std::string, int64_t>{{"ab", 1}, {"c", 2}}), 2 + 8 + 1 + 8);
    EXPECT_EQ(SizeStruct(std::shared_ptr<double>()), 0);
    EXPECT_EQ(SizeStruct(std::make_shared<double>(1.0)), 8);
    EXPECT_EQ(SizeStruct(std::complex<float>()), 8);
    EXPECT_EQ(SizeStruct(std::array<uint8_t, 3>{}), 3);
}

// Kinds without a packed size do not compile instead of answering -1.
static_assert(!HasPackedSize<bool>::value);
static_assert(!HasPackedSize<long double>::value);
static_assert(!HasPackedSize<void*>::value);
static_assert(!HasPackedSize<std::vector<bool>>::value);
static_assert(!HasPackedSize<std::map<std::string, bool>>::value);
static_assert(HasPackedSize<std::vector<std::string>>::value);

}  // namespace
}  // namespace camera
