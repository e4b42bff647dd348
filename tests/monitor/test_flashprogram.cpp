#include "core/errors.h"
#include "monitor/flashprogram.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

namespace {

QByteArray word(uint32_t address, uint32_t value)
{
    return QStringLiteral("W%1,%2#")
        .arg(address, 8, 16, QLatin1Char('0'))
        .arg(value, 8, 16, QLatin1Char('0'))
        .toUpper()
        .toLatin1();
}

// Decodes the data items back into flash bytes, as the device would store them.
QByteArray decodePages(const QList<QByteArray> &items)
{
    QByteArray flash;
    for (qsizetype i = 2; i + 2 < items.size(); i += 2) {
        const QByteArray &data = items[i];
        EXPECT_EQ(data.size(), 1216);
        for (qsizetype w = 0; w < 64; ++w) {
            const QByteArray cmd = data.mid(w * 19, 19);
            const uint32_t value = cmd.mid(10, 8).toUInt(nullptr, 16);
            for (int b = 0; b < 4; ++b) flash.append(char(uint8_t(value >> (8 * b))));
        }
    }
    return flash;
}

} // namespace

TEST(FlashProgram, FourByteImageGivesOnePageOfSixItems)
{
    const QList<QByteArray> items = BuildFlashCommands(QByteArray::fromHex("78563412"));
    ASSERT_EQ(items.size(), 6);
    const QByteArray &data = items[2];
    ASSERT_EQ(data.size(), 64 * 19);
    EXPECT_TRUE(data.startsWith("W00080000,12345678#"));
    for (uint32_t i = 1; i < 64; ++i)
        EXPECT_EQ(data.mid(qsizetype(i) * 19, 19), word(0x80000 + 4 * i, 0)) << i;
    EXPECT_TRUE(data.endsWith("W000800FC,00000000#"));
    EXPECT_EQ(items[3], "W400E0804,5A000003#");
}

TEST(FlashProgram, ThreeHundredBytesGiveTwoPagesWithZeroTail)
{
    const QByteArray image = RandomImage(300, 7);
    const QList<QByteArray> items = BuildFlashCommands(image);
    ASSERT_EQ(items.size(), 8);
    const QByteArray &page1 = items[4];
    EXPECT_TRUE(page1.startsWith("W00080100,"));
    EXPECT_TRUE(page1.endsWith("W000801FC,00000000#"));
    // 300 bytes are 75 words: page 1 holds 11 of them and 53 zero words.
    for (uint32_t i = 11; i < 64; ++i) EXPECT_EQ(page1.mid(qsizetype(i) * 19, 19), word(0x80100 + 4 * i, 0)) << i;
    EXPECT_NE(page1.mid(10 * 19, 19), word(0x80100 + 40, 0));
    EXPECT_EQ(items[5], "W400E0804,5A000103#");
    EXPECT_EQ(decodePages(items).left(300), image);
}

TEST(FlashProgram, PageCommandsCarryTheSixteenBitPageNumber)
{
    // 256 pages and one byte: pages 0 to 256.
    const QList<QByteArray> items = BuildFlashCommands(QByteArray(256 * 256 + 1, '\x11'));
    ASSERT_EQ(items.size(), 2 * 257 + 4);
    const struct { int page; const char *command; uint32_t firstWord; } cases[] = {
        {0, "W400E0804,5A000003#", 0x11111111},
        {1, "W400E0804,5A000103#", 0x11111111},
        {255, "W400E0804,5A00FF03#", 0x11111111},
        {256, "W400E0804,5A010003#", 0x00000011},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(items[3 + 2 * c.page], c.command) << c.page;
        EXPECT_TRUE(items[2 + 2 * c.page].startsWith(word(0x80000 + 256 * uint32_t(c.page), c.firstWord))) << c.page;
    }
}

TEST(FlashProgram, FrameOfEveryRun)
{
    const struct { qsizetype size; int pages; } cases[] = {
        {1, 1}, {4, 1}, {255, 1}, {256, 1}, {257, 2}, {300, 2}, {512, 2}, {65000, 254}, {128 * 1024, 512},
    };
    for (const auto &c : cases) {
        const QByteArray image = RandomImage(c.size, quint32(c.size));
        const QList<QByteArray> items = BuildFlashCommands(image);
        ASSERT_EQ(items.size(), 2 * c.pages + 4) << c.size;
        EXPECT_EQ(items.first(), "N#W400E0800,00000600#");
        EXPECT_EQ(items[1], "W400E0800,00000600#");
        EXPECT_EQ(items[items.size() - 2], "W400E0804,5A00010B#");
        EXPECT_EQ(items.last(), "W400E1200,A5000005#");
        const QByteArray flash = decodePages(items);
        ASSERT_EQ(flash.size(), qsizetype(c.pages) * 256) << c.size;
        EXPECT_EQ(flash.left(c.size), image) << c.size;
        EXPECT_EQ(flash.mid(c.size), QByteArray(flash.size() - c.size, '\0')) << c.size;
    }
}

TEST(FlashProgram, PartialLastWordKeepsItsBytes)
{
    const QList<QByteArray> items = BuildFlashCommands(QByteArray::fromHex("0102030405"));
    ASSERT_EQ(items.size(), 6);
    EXPECT_TRUE(items[2].startsWith("W00080000,04030201#W00080004,00000005#W00080008,00000000#"));
}

TEST(FlashProgram, RefusesEmptyAndOversizeImages)
{
    EXPECT_THROW(BuildFlashCommands(QByteArray()), CalderError);
    try {
        BuildFlashCommands(QByteArray(128 * 1024 + 1, '\0'));
        FAIL() << "an image larger than the flash was accepted";
    } catch (const CalderError &e) {
        EXPECT_TRUE(e.message().contains(QLatin1String("131073"))) << e.message().toStdString();
        EXPECT_TRUE(e.message().contains(QLatin1String("131072"))) << e.message().toStdString();
    }
}

TEST(FlashProgram, SaveFlashReplacesALongerFile)
{
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("image.bin"));
    WriteFileBytes(name, QByteArray(5000, 'z'));
    const QByteArray image = RandomImage(300, 3);
    SaveFlash(name, image);
    EXPECT_EQ(ReadFileBytes(name), image);
}

TEST(FlashProgram, SaveFlashFailureNamesTheFileAndLeavesNothing)
{
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("missing/image.bin"));
    try {
        SaveFlash(name, QByteArray(10, 'a'));
        FAIL() << "saving into a missing folder succeeded";
    } catch (const CalderError &e) {
        EXPECT_TRUE(e.message().contains(name)) << e.message().toStdString();
    }
    EXPECT_FALSE(QFile::exists(name));
}

namespace {

// A chip as identification reads it: bank 0 of flashBytes in 256-byte pages.
ChipIdentity chip(uint32_t cidr, uint32_t flashBytes = 128 * 1024)
{
    ChipIdentity id;
    id.cidr = cidr;
    id.flashBytes = flashBytes;
    id.pageBytes = 256;
    return id;
}

// How a run goes follows from the mode, whether applets may be used and
// whether the chip table knows where they go on the chip.
TEST(FlashPlan, ModeAppletsAndChipDecideHowTheRunGoes)
{
    constexpr uint32_t kSam3u4e = 0x28100960;
    constexpr uint32_t kUnknownSam3u = 0x28120960;  // in the family, not in the table
    const struct {
        const char *what;
        uint32_t cidr;
        ProgrammingMode mode;
        bool appletsEnabled;
        bool applets, fast, verify, note;
    } cases[] = {
        {"standard", kSam3u4e, {}, true, true, false, false, false},
        {"verify", kSam3u4e, {true, false}, true, true, false, true, false},
        {"fast", kSam3u4e, {false, true}, true, true, true, true, false},
        {"fast, applets off: page by page, unpaced", kSam3u4e, {false, true}, false, false, true, true, false},
        {"verify, unknown chip: word reads, said once", kUnknownSam3u, {true, false}, true, false, false, true, true},
        {"fast, unknown chip: on the ticks", kUnknownSam3u, {false, true}, true, false, false, true, true},
        {"standard, unknown chip: nothing to say", kUnknownSam3u, {}, true, false, false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const FlashPlan plan = PlanFlashRun(chip(c.cidr), 1000, c.mode, c.appletsEnabled);
        EXPECT_TRUE(plan.refusal.isEmpty()) << plan.refusal.toStdString();
        EXPECT_EQ(plan.applets.has_value(), c.applets);
        EXPECT_EQ(plan.fast, c.fast);
        EXPECT_EQ(plan.verify, c.verify);
        EXPECT_EQ(!plan.note.isEmpty(), c.note) << plan.note.toStdString();
    }
}

TEST(FlashPlan, AChipThatCannotTakeTheImageIsRefusedAndNothingElseIsPlanned)
{
    const FlashPlan tooLarge = PlanFlashRun(chip(0x28190560, 64 * 1024), 64 * 1024 + 4, {false, true}, true);
    EXPECT_TRUE(tooLarge.refusal.contains(QStringLiteral("does not fit the flash of the ATSAM3U1E")))
        << tooLarge.refusal.toStdString();
    EXPECT_FALSE(tooLarge.applets.has_value());
    EXPECT_FALSE(tooLarge.fast);
    const FlashPlan otherFamily = PlanFlashRun(chip(0x28A00960), 1000, {}, true);
    EXPECT_TRUE(otherFamily.refusal.contains(QStringLiteral("not a SAM3U"))) << otherFamily.refusal.toStdString();
}

} // namespace
