// The simulated monitor is the peer the channel is tested against; these pin
// down the device behaviour it models.
#include "sim/bootmonitor.h"

#include <gtest/gtest.h>

TEST(BootMonitorModel, AnswersModeVersionAndReads)
{
    BootMonitorModel m;
    EXPECT_EQ(m.feed("N#"), QByteArray("\n\r"));
    EXPECT_EQ(m.feed("V#"), QByteArray(BootMonitorModel::kVersion));
    // A command split over two reads and one sharing a read with the next.
    EXPECT_EQ(m.feed("W00080000,1234"), QByteArray());
    EXPECT_EQ(m.feed("5678#W400E0804,5A000003#w00080000,4#"), QByteArray::fromHex("78563412"));
    EXPECT_EQ(m.feed("w400E0808,4#"), QByteArray::fromHex("01000000"));  // flash ready
    EXPECT_EQ(m.commandLog(), (QStringList{"N#", "V#", "W00080000,12345678#", "W400E0804,5A000003#",
                                           "w00080000,4#", "w400E0808,4#"}));
}

TEST(BootMonitorModel, PageWriteTakesTheBufferIntoTheAddressedPage)
{
    BootMonitorModel m;
    m.feed("N#W00080000,AABBCCDD#W000800FC,11223344#W400E0804,5A000203#");
    const QByteArray flash = m.flash();
    EXPECT_EQ(flash.mid(0x200, 4), QByteArray::fromHex("DDCCBBAA"));
    EXPECT_EQ(flash.mid(0x2FC, 4), QByteArray::fromHex("44332211"));
    EXPECT_EQ(flash.mid(0x204, 4), QByteArray::fromHex("FFFFFFFF"));  // never written
    EXPECT_EQ(flash.left(0x200), QByteArray(0x200, char(0xFF)));     // other pages untouched
    EXPECT_EQ(m.pagesWritten(), 1);
}

TEST(BootMonitorModel, CommandsWithoutTheirKeyAreIgnored)
{
    BootMonitorModel m;
    const QByteArray flashBefore = m.flash();
    m.feed("N#W00080000,00000000#W400E0804,00000003#");
    EXPECT_EQ(m.flash(), flashBefore);
    EXPECT_EQ(m.feed("w400E0808,4#"), QByteArray::fromHex("03000000"));  // command error flagged
    m.feed("W400E0804,A500010B#W400E1200,00000005#");
    EXPECT_EQ(m.gpnvm(), 0u);
    EXPECT_FALSE(m.resetReceived());
    // Page numbers beyond the bank are refused.
    m.feed("W400E0804,5A020003#");
    EXPECT_EQ(m.pagesWritten(), 0);
}

TEST(BootMonitorModel, BootBitAndResetEndTheSession)
{
    BootMonitorModel m;
    m.feed("N#W400E0804,5A00010B#");
    EXPECT_EQ(m.gpnvm(), 2u);
    m.feed("W400E1200,A5000005#V#");
    EXPECT_TRUE(m.resetReceived());
    EXPECT_EQ(m.commandLog().last(), QStringLiteral("W400E1200,A5000005#"));  // nothing heard after the reset
}
