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

TEST(BootMonitorModel, BlockReadsAnswerRawBytesAndHoldBackFullPowerOfTwoTransfers)
{
    BootMonitorModel m;
    // Block reads of the flash as they would be if the ROM could read it.
    m.setRomBehaviour({.blockReadOfFlashReadsZeros = false});
    QByteArray contents(1024, '\0');
    for (int i = 0; i < contents.size(); ++i) contents[i] = char(i * 7 + 3);
    m.setFlash(contents);
    m.feed("N#");
    EXPECT_EQ(m.feed("R00080010,00000003#"), contents.mid(0x10, 3));
    EXPECT_EQ(m.feed("R00080000,00000020#"), contents.left(32));  // 32 is still fine
    EXPECT_EQ(m.feed("R00080000,0000003F#"), contents.left(63));
    // 64 bytes: nothing arrives until the next answer, which they precede.
    EXPECT_EQ(m.feed("R00080040,00000040#"), QByteArray());
    EXPECT_EQ(m.feed("w400E0808,4#"), contents.mid(0x40, 64) + QByteArray::fromHex("01000000"));
    EXPECT_EQ(m.feed("R00080000,00000100#R00080100,00000001#"), contents.left(256) + contents.mid(256, 1));
}

// How the ROM monitor really answers (public SAM-BA clients record it).
TEST(BootMonitorModel, BehavesAsTheRomDoes)
{
    BootMonitorModel m;
    int64_t now = 1000;
    m.setClock([&] { return now; });
    QByteArray contents(512, '\0');
    for (int i = 0; i < contents.size(); ++i) contents[i] = char(i * 5 + 1);
    m.setFlash(contents);
    EXPECT_EQ(m.feed("N#"), QByteArray("\n\r"));
    // Block reads of the flash answer zeros; word reads of it are right.
    EXPECT_EQ(m.feed("R00080000,00000010#"), QByteArray(16, '\0'));
    EXPECT_EQ(m.feed("w00080004,4#"), contents.mid(4, 4));
    // Block reads of registers are right.
    EXPECT_EQ(m.feed("R400E0740,00000004#"), QByteArray::fromHex("60091028"));
    // Whatever follows "V#" or "G" in the same packet is lost; a packet of its own is heard.
    EXPECT_EQ(m.feed("V#w400E0740,4#"), QByteArray(BootMonitorModel::kVersion));
    EXPECT_EQ(m.feed("G20001000#w400E0740,4#"), QByteArray());
    EXPECT_EQ(m.feed("w400E0740,4#"), QByteArray::fromHex("60091028"));
    EXPECT_EQ(m.commandLog(), (QStringList{"N#", "R00080000,00000010#", "w00080004,4#", "R400E0740,00000004#", "V#",
                                           "G20001000#", "w400E0740,4#"}));
    // The descriptor is in FRR only once FRDY is back.
    m.feed("W400E0804,5A000000#");
    EXPECT_EQ(m.feed("w400E0808,4#"), QByteArray::fromHex("00000000"));
    EXPECT_EQ(m.feed("w400E080C,4#"), QByteArray::fromHex("00000000"));
    now += 200;
    EXPECT_EQ(m.feed("w400E0808,4#"), QByteArray::fromHex("01000000"));
    EXPECT_EQ(m.feed("w400E080C,4#w400E080C,4#"), QByteArray::fromHex("00000000" "00000200"));

    // With every behaviour off, the same requests are answered in full.
    BootMonitorModel off;
    off.setRomBehaviour({false, false, 0});
    off.setFlash(contents);
    off.feed("N#");
    EXPECT_EQ(off.feed("R00080000,00000010#"), contents.left(16));
    EXPECT_EQ(off.feed("V#w400E0740,4#"), QByteArray(BootMonitorModel::kVersion) + QByteArray::fromHex("60091028"));
    EXPECT_EQ(off.feed("W400E0804,5A000000#w400E080C,4#w400E080C,4#"), QByteArray::fromHex("00000000" "00000200"));
}

TEST(BootMonitorModel, PresetBitsAndLostCommands)
{
    BootMonitorModel m;
    m.setRomBehaviour({.commandTimeUs = 0, .losesGpnvmSet = true, .losesReset = true});
    m.setGpnvm(4);
    m.setLockBits(1);
    m.feed("N#W00080000,00000000#W400E0804,5A000003#");
    EXPECT_EQ(m.feed("w400E0808,4#"), QByteArray::fromHex("05000000"));  // region 0 is locked
    m.feed("W400E0804,5A00010B#");
    EXPECT_EQ(m.gpnvm(), 4u);  // the set was lost
    m.feed("W400E0804,5A00020C#");
    EXPECT_EQ(m.gpnvm(), 0u);  // clearing works
    m.feed("W400E1200,A5000005#");
    EXPECT_FALSE(m.resetReceived());
    EXPECT_EQ(m.feed("w400E0740,4#"), QByteArray::fromHex("60091028"));  // still in the monitor
}

TEST(BootMonitorModel, PageProgramKeepsTheControllerBusyAndLosesCommandsMeanwhile)
{
    BootMonitorModel m;
    int64_t now = 1000;
    m.setClock([&] { return now; });
    m.setPageProgramTimeUs(4000);
    m.feed("N#W00080000,11111111#W400E0804,5A000003#");
    EXPECT_EQ(m.feed("w400E0808,4#"), QByteArray::fromHex("00000000"));  // FRDY = 0
    // The next page's command while busy is lost: page 1 keeps its old contents.
    m.feed("W00080100,22222222#W400E0804,5A000103#");
    EXPECT_EQ(m.commandsLostWhileBusy(), 1);
    now += 4000;
    EXPECT_EQ(m.feed("w400E0808,4#"), QByteArray::fromHex("01000000"));
    EXPECT_EQ(m.flash().mid(0, 4), QByteArray::fromHex("11111111"));
    EXPECT_EQ(m.flash().mid(0x100, 4), QByteArray::fromHex("FFFFFFFF"));
    EXPECT_EQ(m.pagesWritten(), 1);
}

TEST(BootMonitorModel, StatusErrorsForBadCommandsLockedRegionsAndAreClearedByReading)
{
    BootMonitorModel m;
    // Commands back to back without waiting for FRDY.
    m.setRomBehaviour({.commandTimeUs = 0});
    m.setFlashSize(64 * 1024);
    m.feed("N#W400E0804,5A010003#");  // page 256 is beyond a 64 KiB bank
    EXPECT_EQ(m.feed("w400E0808,4#"), QByteArray::fromHex("03000000"));
    EXPECT_EQ(m.feed("w400E0808,4#"), QByteArray::fromHex("01000000"));  // read clears FCMDE
    m.feed("W400E0804,5A002008#");                                      // lock the region of page 32
    m.feed("W00082000,00000000#W400E0804,5A002103#");                   // page 33 lies in it
    EXPECT_EQ(m.feed("w400E0808,4#"), QByteArray::fromHex("05000000"));
    EXPECT_EQ(m.flash().mid(0x2100, 4), QByteArray::fromHex("FFFFFFFF"));
    m.feed("W400E0804,5A001F03#");  // page 31 is not locked
    EXPECT_EQ(m.feed("w400E0808,4#"), QByteArray::fromHex("01000000"));
    EXPECT_EQ(m.pagesWritten(), 1);
}

TEST(BootMonitorModel, WornCellKeepsItsBitsAtOne)
{
    BootMonitorModel m;
    m.setStuckBits(0x105, 0x10);
    m.feed("N#W00080104,00000000#W400E0804,5A000103#");
    EXPECT_EQ(m.flash().mid(0x104, 4), QByteArray::fromHex("00100000"));
}
