#include "device/useroptions.h"

#include <array>
#include <functional>
#include <gtest/gtest.h>

namespace {

UserOptions With(const std::function<void(UserOptions &)> &change)
{
    UserOptions o;
    change(o);
    return o;
}

TEST(UserOptionsTest, ConfigurationWordExamples)
{
    const struct {
        const char *name;
        UserOptions options;
        uint32_t word;
    } cases[] = {
        {"initial state", UserOptions{}, 0},
        {"MCLK/2, 24 bit, left justified, offset 5", With([](UserOptions &o) {
             o.prescaler = 1;
             o.wordLength = 1;
             o.streamFormat = 1;
             o.bitOffset = QStringLiteral("5");
         }),
         0x8425},
        {"MCLK/4, 16 bit, right justified, second maps, every box", With([](UserOptions &o) {
             o.prescaler = 2;
             o.wordLength = 2;
             o.streamFormat = 2;
             o.pin1Map = 1;
             o.pin11Map = 1;
             o.slaveMode = o.pcmSwap = o.dsdSwap = o.startupDelay = o.enableFunctions = true;
         }),
         0x67BC0},
        {"offset -1 sets every bit", With([](UserOptions &o) { o.bitOffset = QStringLiteral("-1"); }), 0xFFFFFFFFu},
        {"offset in hex", With([](UserOptions &o) { o.bitOffset = QStringLiteral("0x10000"); }), 0x10000},
        {"offset over the control bits", With([](UserOptions &o) {
             o.prescaler = 1;
             o.bitOffset = QStringLiteral("$60");
         }),
         0x60},
        {"offset not a number", With([](UserOptions &o) {
             o.prescaler = 1;
             o.bitOffset = QStringLiteral("five");
         }),
         0x20},
        {"offset empty", With([](UserOptions &o) {
             o.streamFormat = 2;
             o.bitOffset = QString();
         }),
         0x800},
        {"no item selected", With([](UserOptions &o) {
             o.prescaler = o.wordLength = o.streamFormat = o.pin1Map = o.pin11Map = -1;
         }),
         0},
    };
    for (const auto &c : cases) EXPECT_EQ(ConfigurationWord(c.options), c.word) << c.name;
}

TEST(UserOptionsTest, EachControlSetsItsOwnBit)
{
    const struct {
        const char *name;
        std::function<void(UserOptions &)> change;
        uint32_t mask;
    } cases[] = {
        {"MCLK /2", [](UserOptions &o) { o.prescaler = 1; }, 0x20},
        {"MCLK /4", [](UserOptions &o) { o.prescaler = 2; }, 0x40},
        {"slave mode", [](UserOptions &o) { o.slaveMode = true; }, 0x80},
        {"16 bit", [](UserOptions &o) { o.wordLength = 2; }, 0x100},
        {"DSD swap", [](UserOptions &o) { o.dsdSwap = true; }, 0x200},
        {"left justified", [](UserOptions &o) { o.streamFormat = 1; }, 0x400},
        {"right justified", [](UserOptions &o) { o.streamFormat = 2; }, 0x800},
        {"pin 1 selector", [](UserOptions &o) { o.pin1Map = 1; }, 0x1000},
        {"pin 11 selector", [](UserOptions &o) { o.pin11Map = 1; }, 0x2000},
        {"PCM swap", [](UserOptions &o) { o.pcmSwap = true; }, 0x4000},
        {"24 bit", [](UserOptions &o) { o.wordLength = 1; }, 0x8000},
        {"start-up delay", [](UserOptions &o) { o.startupDelay = true; }, 0x20000},
        {"F0-F3 functions", [](UserOptions &o) { o.enableFunctions = true; }, 0x40000},
    };
    for (const auto &c : cases) EXPECT_EQ(ConfigurationWord(With(c.change)), c.mask) << c.name;
}

TEST(UserOptionsTest, CollectWritesOnlyTheConfigurationWordLittleEndian)
{
    std::array<uint8_t, USER_OPTIONS_IMAGE_SIZE> image{};
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + 3);
    const auto before = image;

    UserOptions o = With([](UserOptions &x) {
        x.prescaler = 2;
        x.wordLength = 2;
        x.streamFormat = 2;
        x.pin1Map = 1;
        x.pin11Map = 1;
        x.slaveMode = x.pcmSwap = x.dsdSwap = x.startupDelay = x.enableFunctions = true;
        x.bitOffset = QStringLiteral("0");
    });
    CollectUserOptions(o, image);

    EXPECT_EQ(image[1000], 0xC0);
    EXPECT_EQ(image[1001], 0x7B);
    EXPECT_EQ(image[1002], 0x06);
    EXPECT_EQ(image[1003], 0x00);
    for (std::size_t i = 0; i < image.size(); ++i) {
        if (i >= 1000 && i < 1004) continue;
        ASSERT_EQ(image[i], before[i]) << "byte " << i;
    }

    // The word replaces whatever stood there.
    CollectUserOptions(UserOptions{}, image);
    for (std::size_t i = 1000; i < 1004; ++i) EXPECT_EQ(image[i], 0) << i;
}

TEST(UserOptionsTest, StoredValuesOutOfRangeBecomeZeroWithAMessageNamingKeyAndValue)
{
    QStringList problems;
    const UserOptions o = UserOptionsFromStored({3, -1, 2, 1, 0, 7, 0, 1, -2, 1}, &problems);
    EXPECT_EQ(o.prescaler, 0);
    EXPECT_EQ(o.wordLength, -1);
    EXPECT_EQ(o.streamFormat, 2);
    EXPECT_TRUE(o.slaveMode);
    EXPECT_FALSE(o.pcmSwap);
    EXPECT_TRUE(o.dsdSwap);
    EXPECT_TRUE(o.enableFunctions);
    EXPECT_EQ(o.pin1Map, 0);
    EXPECT_EQ(o.pin11Map, 1);
    EXPECT_EQ(o.bitOffset, QStringLiteral("0"));
    ASSERT_EQ(problems.size(), 2);
    EXPECT_TRUE(problems[0].contains(QStringLiteral("Prescaler")) && problems[0].contains(QStringLiteral("3")))
        << problems[0].toStdString();
    EXPECT_TRUE(problems[1].contains(QStringLiteral("Pin1Map")) && problems[1].contains(QStringLiteral("-2")))
        << problems[1].toStdString();
}

TEST(UserOptionsTest, StoredValuesRoundTrip)
{
    const StoredOptionValues values{2, 1, 0, 1, 0, 1, 1, 0, 1, -1};
    QStringList problems;
    EXPECT_EQ(StoredValuesOf(UserOptionsFromStored(values, &problems)), values);
    EXPECT_TRUE(problems.isEmpty());
}

} // namespace
