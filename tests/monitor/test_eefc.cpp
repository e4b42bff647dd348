#include "monitor/eefc.h"
#include "monitor/flashcontroller.h"
#include "monitor/monitorprotocol.h"
#include "monitor/flashprogram.h"

#include <gtest/gtest.h>

namespace {

struct CommandCase {
    const char *what;
    EfcCommand command;
    uint16_t argument;
    uint32_t word;  // key 0x5A in 31..24, argument in 23..8, command in 7..0
};

const CommandCase kCommands[] = {
    {"get descriptor", EfcCommand::GetDescriptor, 0, 0x5A000000},
    {"write page 5", EfcCommand::WritePage, 5, 0x5A000501},
    {"write and lock page 7", EfcCommand::WritePageAndLock, 7, 0x5A000702},
    {"erase and write page 0", EfcCommand::EraseAndWritePage, 0, 0x5A000003},
    {"erase and write bank 0's last page", EfcCommand::EraseAndWritePage, 1023, 0x5A03FF03},
    {"erase, write and lock page 16", EfcCommand::EraseAndWritePageAndLock, 16, 0x5A001004},
    {"erase all", EfcCommand::EraseAll, 0, 0x5A000005},
    {"set the lock bit of page 64", EfcCommand::SetLockBit, 64, 0x5A004008},
    {"clear the lock bit of page 64", EfcCommand::ClearLockBit, 64, 0x5A004009},
    {"get the lock bits", EfcCommand::GetLockBits, 0, 0x5A00000A},
    {"set GPNVM bit 1 (boot from flash)", EfcCommand::SetGpnvmBit, GPNVM_BIT_BOOT_FROM_FLASH, 0x5A00010B},
    {"clear GPNVM bit 2 (bank 1 first)", EfcCommand::ClearGpnvmBit, GPNVM_BIT_BOOT_FROM_BANK1, 0x5A00020C},
    {"get the GPNVM bits", EfcCommand::GetGpnvmBits, 0, 0x5A00000D},
    {"start the unique-ID read", EfcCommand::StartUniqueIdRead, 0, 0x5A00000E},
    {"stop the unique-ID read", EfcCommand::StopUniqueIdRead, 0, 0x5A00000F},
    {"widest argument", EfcCommand::WritePage, 0xFFFF, 0x5AFFFF01},
};

} // namespace

TEST(Eefc, ComposesEachCommandWordFromTheRegisterLayout)
{
    for (const CommandCase &c : kCommands) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(EfcCommandWord(c.command, c.argument), c.word);
    }
}

TEST(Eefc, TakesEachCommandWordApartAgain)
{
    for (const CommandCase &c : kCommands) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(EfcWordHasKey(c.word));
        EXPECT_EQ(EfcWordCommand(c.word), c.command);
        EXPECT_EQ(EfcWordArgument(c.word), c.argument);
    }
}

TEST(Eefc, AWordWithoutTheKeyIsNoCommand)
{
    for (const uint32_t word : {0x00000501u, 0x5B000501u, 0xA5000005u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(word);
        EXPECT_FALSE(EfcWordHasKey(word));
    }
}

TEST(Eefc, RegistersOfBothControllers)
{
    const struct {
        const char *name;
        uint32_t address;
        uint32_t expected;
    } registers[] = {
        {"EFC0 FMR", REG_EFC0_FMR, 0x400E0800}, {"EFC0 FCR", REG_EFC0_FCR, 0x400E0804},
        {"EFC0 FSR", REG_EFC0_FSR, 0x400E0808}, {"EFC0 FRR", REG_EFC0_FRR, 0x400E080C},
        {"EFC1 FMR", REG_EFC1_FMR, 0x400E0A00}, {"EFC1 FCR", REG_EFC1_FCR, 0x400E0A04},
        {"EFC1 FSR", REG_EFC1_FSR, 0x400E0A08}, {"EFC1 FRR", REG_EFC1_FRR, 0x400E0A0C},
    };
    for (const auto &r : registers) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.address, r.expected);
    }
}

// The words as the monitor receives them, for the commands the tool sends.
TEST(Eefc, CommandsOnTheWire)
{
    EXPECT_EQ(WordCommand(REG_EFC0_FCR, EfcCommandWord(EfcCommand::StartUniqueIdRead)), "W400E0804,5A00000E#");
    EXPECT_EQ(WordCommand(REG_EFC0_FCR, EFC_BOOT_FROM_FLASH), "W400E0804,5A00010B#");
    EXPECT_EQ(WordCommand(REG_EFC0_FMR, EFC_FMR_PROGRAMMING), "W400E0800,00000600#");
    EXPECT_EQ(WordCommand(REG_EFC0_FMR, EFC_FMR_PROGRAMMING | EFC_FMR_SCOD), "W400E0800,00010600#");
}

TEST(Eefc, WaitStatesFillFmrBits11To8)
{
    EXPECT_EQ(EfcWaitStates(0), 0x000u);
    EXPECT_EQ(EfcWaitStates(6), 0x600u);
    EXPECT_EQ(EfcWaitStates(15), 0xF00u);
}

// What a status word is said to mean: only FLOCKE is a locked region, only
// FCMDE a refused command, and a word with reserved bits is no status at all.
TEST(Eefc, StatusProblemNamesOnlyTheBitsThatAreSet)
{
    const struct {
        uint32_t fsr;
        const char *problem;
    } cases[] = {
        {0x00000000, ""}, // busy
        {0x00000001, ""},
        {0x00000003, "the flash controller refused the command"},
        {0x00000005, "the page lies in a locked region"},
        {0x00000007, "the flash controller refused the command and the page lies in a locked region"},
        {0x00000004, "the page lies in a locked region"},
        {0x1D70C7F7, "the flash controller's status has reserved bits set (0x1D70C7F0), so the answer is garbled "
                     "or not the controller's"},
        {0x00000009, "the flash controller's status has reserved bits set (0x8), so the answer is garbled or not "
                     "the controller's"},
        {0xFFFFFFFE, "the flash controller's status has reserved bits set (0xFFFFFFF8), so the answer is garbled "
                     "or not the controller's"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fsr);
        EXPECT_EQ(FlashStatusProblem(c.fsr).toStdString(), c.problem);
    }
}

TEST(Eefc, StatusReadings)
{
    const struct {
        uint32_t fsr;
        bool ready, refused, locked;
    } readings[] = {
        {0x00000000, false, false, false},  // busy
        {0x00000001, true, false, false},
        {0x00000003, true, true, false},    // bad command or key
        {0x00000005, true, false, true},    // page in a locked region
    };
    for (const auto &r : readings) {
        SCOPED_TRACE(r.fsr);
        EXPECT_EQ((r.fsr & EFC_FSR_FRDY) != 0, r.ready);
        EXPECT_EQ((r.fsr & EFC_FSR_FCMDE) != 0, r.refused);
        EXPECT_EQ((r.fsr & EFC_FSR_FLOCKE) != 0, r.locked);
        EXPECT_EQ((r.fsr & EFC_FSR_ERRORS) != 0, r.refused || r.locked);
    }
}
