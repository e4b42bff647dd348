// The simulated monitor is the peer the channel is tested against; these pin
// down the device behaviour it models.
#include "sim/bootmonitormodel.h"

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
    // "G" runs code that returns at once: SP, entry (Thumb), "bx lr".
    EXPECT_EQ(m.feed("S20001000,0000000A#"), QByteArray());
    EXPECT_EQ(m.feed(QByteArray::fromHex("00800020" "09100020" "7047")), QByteArray());
    EXPECT_EQ(m.feed("G20001000#w400E0740,4#"), QByteArray());
    EXPECT_EQ(m.feed("w400E0740,4#"), QByteArray::fromHex("60091028"));
    EXPECT_EQ(m.commandLog(), (QStringList{"N#", "R00080000,00000010#", "w00080004,4#", "R400E0740,00000004#", "V#",
                                           "S20001000,0000000A#", "G20001000#", "w400E0740,4#"}));
    EXPECT_TRUE(m.appletFaults().isEmpty());
    // The descriptor is in FRR only once FRDY is back.
    m.feed("W400E0804,5A000000#");
    EXPECT_EQ(m.feed("w400E0808,4#"), QByteArray::fromHex("00000000"));
    EXPECT_EQ(m.feed("w400E080C,4#"), QByteArray::fromHex("00000000"));
    now += 200;
    EXPECT_EQ(m.feed("w400E0808,4#"), QByteArray::fromHex("01000000"));
    EXPECT_EQ(m.feed("w400E080C,4#w400E080C,4#"), QByteArray::fromHex("00000000" "00000200"));

    // With every behaviour off, the same requests are answered in full.
    BootMonitorModel off;
    off.setRomBehaviour({.blockReadOfFlashReadsZeros = false, .losesRestOfPacketAfterVersionOrGo = false, .commandTimeUs = 0});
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

// Word, halfword, byte and block access to both SRAMs, in binary and interactive mode.
TEST(BootMonitorModel, SramTakesWordsHalfwordsAndBytes)
{
    struct Bank {
        uint32_t base, size;
    };
    for (const Bank bank : {Bank{BootMonitorModel::kSram0Base, BootMonitorModel::kSram0Size},
                            Bank{BootMonitorModel::kSram1Base, BootMonitorModel::kSram1Size}}) {
        BootMonitorModel m;
        m.feed("N#");
        // The bank's last 8 bytes, or in SRAM0 the last 8 below the monitor's stack.
        const uint32_t end = bank.base + bank.size - (bank.base == BootMonitorModel::kSram0Base ? 0x400 : 0);
        const QByteArray at = QByteArray::number(end - 8, 16);
        const QByteArray next = QByteArray::number(end - 4, 16);
        m.feed("W" + at + ",44332211#");
        m.feed("H" + next + ",BEEF#");
        m.feed("O" + QByteArray::number(end - 1, 16) + ",A5#");
        EXPECT_EQ(m.feed("w" + at + ",4#"), QByteArray::fromHex("11223344"));
        EXPECT_EQ(m.feed("h" + next + ",4#"), QByteArray::fromHex("EFBE"));
        EXPECT_EQ(m.feed("o" + at + ",4#"), QByteArray::fromHex("11"));
        EXPECT_EQ(m.feed("R" + at + ",00000008#"), QByteArray::fromHex("11223344EFBE00A5"));
        EXPECT_EQ(m.sram(end - 8, 8), QByteArray::fromHex("11223344EFBE00A5"));
        m.feed("T#");
        EXPECT_EQ(m.feed("o" + at + ",4#"), QByteArray("\n\r0x11\n\r>"));
        EXPECT_EQ(m.feed("h" + next + ",4#"), QByteArray("\n\r0xbeef\n\r>"));
    }
    // Between the banks there is no SRAM: an upload there is a bus fault in
    // the monitor, which hangs. So is a write into the monitor's own memory.
    struct Trample {
        QByteArray command, data;
        const char *fault;
    };
    for (const Trample &t : {Trample{"S20008000,00000004#", "ABCD", "byte 0 goes to 0x20008000, outside the chip's SRAM"},
                             Trample{"S20007BFE,00000004#", "ABCD", "byte 2 goes to 0x20007c00, the monitor's own memory"},
                             Trample{"S20000FFC,00000008#", "ABCDEFGH", "byte 0 goes to 0x20000ffc, the monitor's own memory"},
                             Trample{"W20000800,00000001#", "", "W20000800,00000001#: writes the monitor's own memory"}}) {
        SCOPED_TRACE(t.command.toStdString());
        BootMonitorModel m;
        m.feed("N#" + t.command);
        m.feed(t.data);
        EXPECT_TRUE(m.hung());
        ASSERT_EQ(m.appletFaults().size(), 1);
        EXPECT_TRUE(m.appletFaults().first().contains(QLatin1String(t.fault))) << m.appletFaults().first().toStdString();
        EXPECT_EQ(m.feed("w20007FFC,4#"), QByteArray());
    }
}

// What a SAM-BA client reads to tell the chip: the core's CPUID, and the
// second flash controller that the SAM3U4 has for bank 1.
TEST(BootMonitorModel, AnswersCpuidAndBankOnesController)
{
    BootMonitorModel m;
    m.setRomBehaviour({.commandTimeUs = 0});
    m.setGpnvm(2);
    m.feed("N#");
    EXPECT_EQ(m.feed("wE000ED00,4#"), QByteArray::fromHex("30C22F41"));
    m.feed("W400E0A00,00000600#");
    EXPECT_EQ(m.feed("w400E0A00,4#w400E0A08,4#"), QByteArray::fromHex("00060000" "01000000"));
    EXPECT_EQ(m.flashMode(), 0u);  // bank 0's FMR is its own
    // Descriptor: ID, bank size, page size, one plane of 128 KiB, 16 lock regions of 8 KiB.
    QByteArray reads;
    for (int i = 0; i < 6 + 16; ++i) reads += "w400E0A0C,4#";
    m.feed("W400E0A04,5A000000#");
    const QByteArray descriptor = m.feed(reads);
    ASSERT_EQ(descriptor.size(), 22 * 4);
    EXPECT_EQ(descriptor.left(24), QByteArray::fromHex("00000000" "00000200" "00010000" "01000000" "00000200"
                                                       "10000000"));
    EXPECT_EQ(descriptor.mid(24), QByteArray::fromHex("00200000").repeated(16));
    m.feed("W400E0A04,5A00000D#");
    EXPECT_EQ(m.feed("w400E0A0C,4#"), QByteArray::fromHex("02000000"));  // GPNVM bits
    m.feed("W400E0A04,5A00000A#");
    EXPECT_EQ(m.feed("w400E0A0C,4#"), QByteArray::fromHex("00000000"));  // nothing locked
    // Its page program writes bank 1 from its own latch; "Erase All" erases it.
    m.feed("W00100100,12345678#W400E0A04,5A000103#");
    EXPECT_EQ(m.feed("w400E0A08,4#"), QByteArray::fromHex("01000000"));
    EXPECT_EQ(m.feed("w00100100,4#w00100104,4#"), QByteArray::fromHex("78563412" "FFFFFFFF"));
    EXPECT_EQ(m.flash1().mid(0x100, 4), QByteArray::fromHex("78563412"));
    EXPECT_EQ(m.flash().mid(0x100, 4), QByteArray::fromHex("FFFFFFFF"));
    m.feed("W400E0A04,5A000005#");
    EXPECT_EQ(m.feed("w00100100,4#"), QByteArray::fromHex("FFFFFFFF"));
    // Bank 0 shows again through its 512 KiB region: 0xE0000 is its start.
    m.feed("W000E0000,CAFEF00D#W400E0804,5A000003#");
    EXPECT_EQ(m.feed("w00080000,4#w000A0000,4#"), QByteArray::fromHex("0DF0FECA" "0DF0FECA"));
    // A chip with one bank refuses bank 1's program commands.
    BootMonitorModel one;
    one.setChip(*BootMonitorModel::chipNamed(QStringLiteral("sam3u2e")));
    one.setRomBehaviour({.commandTimeUs = 0});
    one.feed("N#W00100000,00000000#W400E0A04,5A000003#");
    EXPECT_EQ(one.feed("w400E0A08,4#w00100000,4#"), QByteArray::fromHex("03000000" "FFFFFFFF"));
}

// Flash controller 0's unique-identifier mode: FRDY low from the start command
// to the stop, the identifier in place of bank 0 for word reads (the ROM's
// block read still answers zeros), other commands lost meanwhile; after the
// stop's command time the flash reads and programs as before.
TEST(BootMonitorModel, UniqueIdentifierModeShowsTheIdentifierUntilTheStop)
{
    BootMonitorModel m;
    int64_t now = 1000;
    m.setClock([&] { return now; });
    const QByteArray id = QByteArray::fromHex("00112233445566778899AABBCCDDEEFF");
    m.setUniqueId(id);
    QByteArray contents(512, '\0');
    for (int i = 0; i < contents.size(); ++i) contents[i] = char(i * 3 + 7);
    m.setFlash(contents);
    // Without SCOD the mode serves the array's own words.
    m.feed("N#W400E0804,5A00000E#");
    EXPECT_TRUE(m.inUniqueIdMode());
    EXPECT_EQ(m.feed("w00080000,4#"), contents.left(4));
    m.feed("W400E0804,5A00000F#");
    now += 1000;
    m.feed("W400E0800,00010000#W400E0804,5A00000E#");
    EXPECT_TRUE(m.inUniqueIdMode());
    EXPECT_EQ(m.feed("w400E0808,4#"), QByteArray::fromHex("00000000"));
    EXPECT_EQ(m.feed("w00080000,4#w00080004,4#w00080008,4#w0008000C,4#"), id);
    // The 16 bytes repeat over the bank; nothing of the array shows.
    EXPECT_EQ(m.feed("w00080104,4#"), id.mid(4, 4));
    EXPECT_EQ(m.feed("R00080000,00000010#"), QByteArray(16, '\0'));
    // A page program (and any command but the stop) is lost while the mode is on.
    m.feed("W00080000,12345678#W400E0804,5A000003#");
    EXPECT_EQ(m.commandsLostWhileBusy(), 1);
    EXPECT_EQ(m.pagesWritten(), 0);
    now += 10'000;
    EXPECT_EQ(m.feed("w400E0808,4#"), QByteArray::fromHex("00000000"));  // no time ends the mode

    m.feed("W400E0804,5A00000F#");
    EXPECT_FALSE(m.inUniqueIdMode());
    EXPECT_EQ(m.feed("w400E0808,4#"), QByteArray::fromHex("00000000"));  // the stop's command time
    now += 200;
    EXPECT_EQ(m.feed("w400E0808,4#"), QByteArray::fromHex("01000000"));
    EXPECT_EQ(m.feed("w00080000,4#w00080104,4#"), contents.left(4) + contents.mid(0x104, 4));
    m.feed("W00080000,12345678#W400E0804,5A000003#");
    EXPECT_EQ(m.pagesWritten(), 1);
    EXPECT_EQ(m.flash().left(4), QByteArray::fromHex("78563412"));

    // A restart ends the mode; the identifier survives it and the chip's erase.
    m.feed("W400E0804,5A00000E#");
    EXPECT_TRUE(m.inUniqueIdMode());
    m.restart();
    EXPECT_FALSE(m.inUniqueIdMode());
    m.eraseChip();
    EXPECT_EQ(m.uniqueId(), id);
}

TEST(BootMonitorModel, UniqueIdentifierCommandsIgnoredAndTheDefaultIdentifier)
{
    BootMonitorModel m;
    m.setRomBehaviour({.commandTimeUs = 0});
    m.setIgnoresUniqueIdCommands(true);
    m.setFlash(QByteArray::fromHex("0102030405060708"));
    m.feed("N#W400E0804,5A00000E#");
    EXPECT_FALSE(m.inUniqueIdMode());
    EXPECT_EQ(m.feed("w400E0808,4#w00080004,4#"), QByteArray::fromHex("01000000" "05060708"));
    m.feed("W400E0804,5A00000F#");
    EXPECT_EQ(m.feed("w400E0808,4#"), QByteArray::fromHex("01000000"));

    // Shorter identifiers are padded, longer ones cut.
    m.setUniqueId(QByteArray::fromHex("AB"));
    EXPECT_EQ(m.uniqueId(), QByteArray::fromHex("AB") + QByteArray(15, '\0'));
    m.setUniqueId(QByteArray(20, 'x'));
    EXPECT_EQ(m.uniqueId(), QByteArray(16, 'x'));
    // The default is 16 bytes with no repetition a tool would take for a blank.
    const QByteArray id = BootMonitorModel::defaultUniqueId();
    ASSERT_EQ(id.size(), 16);
    EXPECT_NE(id.left(8), id.mid(8));
    EXPECT_EQ(BootMonitorModel().uniqueId(), id);
}

// What each bank's controller takes: bank 0's every modelled command, bank 1's
// page programs, erase all and the "get" commands, and on a chip without bank 1
// only the "get" commands. A refused command flags FCMDE and changes nothing.
TEST(BootMonitorModel, EachBanksControllerTakesItsOwnCommands)
{
    const struct {
        const char *chip;
        const char *command;  // written to the controller's FCR
        bool taken;
    } cases[] = {
        {"sam3u4e", "W400E0804,5A000001#", true},   // write page
        {"sam3u4e", "W400E0804,5A000002#", false},  // write page and lock: not modelled
        {"sam3u4e", "W400E0804,5A000004#", false},  // erase, write page and lock: not modelled
        {"sam3u4e", "W400E0804,5A000005#", true},   // erase all
        {"sam3u4e", "W400E0804,5A000008#", true},   // set lock bit
        {"sam3u4e", "W400E0804,5A000009#", true},   // clear lock bit
        {"sam3u4e", "W400E0804,5A00010B#", true},   // set GPNVM bit 1
        {"sam3u4e", "W400E0804,5A00030B#", false},  // there is no GPNVM bit 3
        {"sam3u4e", "W400E0804,5A00010C#", true},   // clear GPNVM bit 1
        {"sam3u4e", "W400E0804,5A000006#", false},  // no command 6
        {"sam3u4e", "W400E0804,5A000010#", false},  // nor 0x10
        {"sam3u4e", "W400E0A04,5A000001#", true},
        {"sam3u4e", "W400E0A04,5A01FF03#", true},   // bank 1's last page
        {"sam3u4e", "W400E0A04,5A020003#", false},  // beyond bank 1
        {"sam3u4e", "W400E0A04,5A000002#", false},
        {"sam3u4e", "W400E0A04,5A000005#", true},
        {"sam3u4e", "W400E0A04,5A000008#", false},  // bank 1's lock bits are not modelled
        {"sam3u4e", "W400E0A04,5A000009#", false},
        {"sam3u4e", "W400E0A04,5A00000A#", true},
        {"sam3u4e", "W400E0A04,5A00010B#", false},  // the GPNVM bits are bank 0's controller's
        {"sam3u4e", "W400E0A04,5A00010C#", false},
        {"sam3u4e", "W400E0A04,5A00000D#", true},
        {"sam3u4e", "W400E0A04,5A00000E#", false},  // the unique identifier is bank 0's
        {"sam3u4e", "W400E0A04,5A00000F#", false},
        {"sam3u4e", "W400E0A04,A5000001#", false},  // wrong key
        {"sam3u2e", "W400E0A04,5A000000#", true},
        {"sam3u2e", "W400E0A04,5A000001#", false},
        {"sam3u2e", "W400E0A04,5A000005#", false},
        {"sam3u2e", "W400E0A04,5A00000A#", true},
        {"sam3u2e", "W400E0A04,5A00000D#", true},
    };
    for (const auto &c : cases) {
        BootMonitorModel m;
        m.setChip(*BootMonitorModel::chipNamed(QString::fromLatin1(c.chip)));
        m.setRomBehaviour({.commandTimeUs = 0});
        m.setGpnvm(2);
        const QByteArray status = QByteArray(c.command).startsWith("W400E0A") ? "w400E0A08,4#" : "w400E0808,4#";
        m.feed("N#");
        m.feed(c.command);
        EXPECT_EQ(m.feed(status), QByteArray::fromHex(c.taken ? "01000000" : "03000000")) << c.chip << c.command;
        if (!c.taken) {
            EXPECT_EQ(m.gpnvm(), 2u) << c.chip << c.command;
            EXPECT_EQ(m.lockBits(), 0u) << c.chip << c.command;
            EXPECT_FALSE(m.inUniqueIdMode()) << c.chip << c.command;
        }
    }
}

// A restart clears both controllers' mode registers and pending results; the
// banks, the lock bits and the GPNVM bits stay.
TEST(BootMonitorModel, RestartResetsBothControllers)
{
    BootMonitorModel m;
    m.setRomBehaviour({.commandTimeUs = 0});
    m.feed("N#W400E0800,00010600#W400E0A00,00000600#W00080000,11111111#W400E0804,5A000003#"
           "W00100000,22222222#W400E0A04,5A000003#W400E0804,5A000008#W400E0804,5A00010B#W400E0A04,5A000000#");
    m.restart();
    m.feed("N#");
    EXPECT_EQ(m.feed("w400E0800,4#w400E0A00,4#w400E0A0C,4#"), QByteArray(12, '\0'));
    EXPECT_EQ(m.flash().left(4), QByteArray::fromHex("11111111"));
    EXPECT_EQ(m.flash1().left(4), QByteArray::fromHex("22222222"));
    EXPECT_EQ(m.lockBits(), 1u);
    EXPECT_EQ(m.gpnvm(), 2u);
}
