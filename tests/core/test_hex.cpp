#include "core/errors.h"
#include "core/hex.h"

#include <gtest/gtest.h>

#include <random>

namespace {

struct HexCase {
    const char *text;
    int32_t value;
};

class HexToIntValid : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexToIntValid, Parses)
{
    EXPECT_EQ(HexToInt(QString::fromUtf8(GetParam().text)), GetParam().value) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Table, HexToIntValid,
    ::testing::Values(HexCase{"0x1A", 26}, HexCase{" 0X1a ", 26}, HexCase{"\t0X1a\r\n", 26}, HexCase{"$1A", 26},
                      HexCase{"10", 10}, HexCase{"0xFFFFFFFF", -1}, HexCase{"-0x10", -16},
                      HexCase{"0x80000000", INT32_MIN}, HexCase{"-0x80000000", INT32_MIN},
                      HexCase{"-2147483648", INT32_MIN}, HexCase{"2147483647", INT32_MAX},
                      HexCase{"+0x7f", 127}, HexCase{"+12", 12}, HexCase{"-0", 0}, HexCase{"0x000000001", 1},
                      HexCase{"007", 7}, HexCase{"-$FFFFFFFF", 1}, HexCase{"0x0", 0}));

class HexToIntInvalid : public ::testing::TestWithParam<const char *> {};

TEST_P(HexToIntInvalid, RaisesTheMessage)
{
    try {
        HexToInt(QString::fromUtf8(GetParam()));
        FAIL() << "accepted " << GetParam();
    } catch (const CalderError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Please insert a valid Hex Value"));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HexToIntInvalid,
    ::testing::Values("", "   ", "0x", "1A", "0x1G", "0x100000000", "2147483648", "-2147483649", "10x5", "$",
                      "-", "+", "0x 1", "1 2", "0x0x1", "--1", "1.5", "x1A"));

struct IntToHexCase {
    int32_t value;
    const char *text;
};

class IntToHexTable : public ::testing::TestWithParam<IntToHexCase> {};

TEST_P(IntToHexTable, Formats)
{
    EXPECT_EQ(IntToHex(GetParam().value), QString::fromLatin1(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(Table, IntToHexTable,
    ::testing::Values(IntToHexCase{0, "0x0"}, IntToHexCase{15, "0xF"}, IntToHexCase{16, "0x10"},
                      IntToHexCase{10, "0xA"}, IntToHexCase{255, "0xFF"}, IntToHexCase{4096, "0x1000"},
                      IntToHexCase{INT32_MAX, "0x7FFFFFFF"}, IntToHexCase{-1, "-0x1"},
                      IntToHexCase{INT32_MIN, "-0x80000000"}));

TEST(HexRoundTrip, BoundariesAndLargeSample)
{
    std::vector<int32_t> values = {0, 1, -1, 15, 16, 255, 256, 65535, 65536, INT32_MAX, INT32_MIN, INT32_MIN + 1,
                                   INT32_MAX - 1, 0x7FFF, 0x8000, -0x8000, 0x0FFFFFFF, 0x10000000};
    for (int shift = 0; shift < 32; ++shift) {
        const uint32_t bit = 1u << shift;
        values.push_back(int32_t(bit));
        values.push_back(int32_t(bit - 1));
        values.push_back(int32_t(bit + 1));
        values.push_back(-int32_t(bit & 0x7FFFFFFF));
    }
    std::mt19937 rng(20261216);
    std::uniform_int_distribution<uint32_t> all;
    for (int i = 0; i < 1000000; ++i) values.push_back(int32_t(all(rng)));
    for (int32_t v : values) ASSERT_EQ(HexToInt(IntToHex(v)), v) << v;
}

TEST(TryStrToInt, AcceptsIntegerSyntaxAndRejectsTheRest)
{
    int32_t v = 0;
    EXPECT_TRUE(TryStrToInt(QStringLiteral("3"), v));
    EXPECT_EQ(v, 3);
    EXPECT_TRUE(TryStrToInt(QStringLiteral("-1"), v));
    EXPECT_EQ(v, -1);
    EXPECT_TRUE(TryStrToInt(QStringLiteral("0x20"), v));
    EXPECT_EQ(v, 32);
    EXPECT_TRUE(TryStrToInt(QStringLiteral("$20"), v));
    EXPECT_EQ(v, 32);
    EXPECT_FALSE(TryStrToInt(QStringLiteral("abc"), v));
    EXPECT_FALSE(TryStrToInt(QStringLiteral(""), v));
    EXPECT_FALSE(TryStrToInt(QStringLiteral("10x5"), v));
}

} // namespace
