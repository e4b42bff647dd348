#pragma once
// The chip's embedded flash controllers (EEFC): where their registers lie, the
// words their command register takes and the bits of their status and mode.
// The programming applet's assembly cannot include this and keeps its own
// copies of the few it needs (applets/flashwrite.S).

#include <cstdint>

// One controller per flash bank; only the two-bank chips have the second.
inline constexpr uint32_t EFC0_BASE = 0x400E0800;
inline constexpr uint32_t EFC1_BASE = 0x400E0A00;

// Register offsets from a controller's base.
inline constexpr uint32_t EFC_FMR_OFFSET = 0x00;  // mode
inline constexpr uint32_t EFC_FCR_OFFSET = 0x04;  // command
inline constexpr uint32_t EFC_FSR_OFFSET = 0x08;  // status
inline constexpr uint32_t EFC_FRR_OFFSET = 0x0C;  // result of the last "get" command

inline constexpr uint32_t REG_EFC0_FMR = EFC0_BASE + EFC_FMR_OFFSET;
inline constexpr uint32_t REG_EFC0_FCR = EFC0_BASE + EFC_FCR_OFFSET;
inline constexpr uint32_t REG_EFC0_FSR = EFC0_BASE + EFC_FSR_OFFSET;
inline constexpr uint32_t REG_EFC0_FRR = EFC0_BASE + EFC_FRR_OFFSET;
inline constexpr uint32_t REG_EFC1_FMR = EFC1_BASE + EFC_FMR_OFFSET;
inline constexpr uint32_t REG_EFC1_FCR = EFC1_BASE + EFC_FCR_OFFSET;
inline constexpr uint32_t REG_EFC1_FSR = EFC1_BASE + EFC_FSR_OFFSET;
inline constexpr uint32_t REG_EFC1_FRR = EFC1_BASE + EFC_FRR_OFFSET;

// The commands of FCR's low byte; the datasheet's mnemonic follows each.
enum class EfcCommand : uint8_t {
    GetDescriptor = 0x00,            // GETD
    WritePage = 0x01,                // WP
    WritePageAndLock = 0x02,         // WPL
    EraseAndWritePage = 0x03,        // EWP
    EraseAndWritePageAndLock = 0x04, // EWPL
    EraseAll = 0x05,                 // EA
    SetLockBit = 0x08,               // SLB
    ClearLockBit = 0x09,             // CLB
    GetLockBits = 0x0A,              // GLB
    SetGpnvmBit = 0x0B,              // SGPB
    ClearGpnvmBit = 0x0C,            // CGPB
    GetGpnvmBits = 0x0D,             // GGPB
    StartUniqueIdRead = 0x0E,        // STUI
    StopUniqueIdRead = 0x0F,         // SPUI
};

// FCR: key in bits 31..24, argument (a page or a bit number) in 23..8,
// command in 7..0. A write without the key is ignored by the controller.
inline constexpr uint32_t EFC_KEY = 0x5A;
inline constexpr int EFC_FCR_KEY_SHIFT = 24;
inline constexpr int EFC_FCR_ARG_SHIFT = 8;

constexpr uint32_t EfcCommandWord(EfcCommand command, uint16_t argument = 0)
{
    return (EFC_KEY << EFC_FCR_KEY_SHIFT) | (uint32_t(argument) << EFC_FCR_ARG_SHIFT) | uint32_t(command);
}

// The parts of an FCR word, for telling what a queued command does.
constexpr bool EfcWordHasKey(uint32_t word)
{
    return (word >> EFC_FCR_KEY_SHIFT) == EFC_KEY;
}
constexpr EfcCommand EfcWordCommand(uint32_t word)
{
    return EfcCommand(word & 0xFF);
}
constexpr uint16_t EfcWordArgument(uint32_t word)
{
    return uint16_t(word >> EFC_FCR_ARG_SHIFT);
}

// FSR. The error bits stay set until FSR is read.
inline constexpr uint32_t EFC_FSR_FRDY = 1u << 0;   // ready for a command
inline constexpr uint32_t EFC_FSR_FCMDE = 1u << 1;  // bad command or key
inline constexpr uint32_t EFC_FSR_FLOCKE = 1u << 2; // command on a locked region
inline constexpr uint32_t EFC_FSR_ERRORS = EFC_FSR_FCMDE | EFC_FSR_FLOCKE;
// Every bit a SAM3 controller sets; the others are reserved and read 0.
inline constexpr uint32_t EFC_FSR_DEFINED = EFC_FSR_FRDY | EFC_FSR_ERRORS;

// FMR.
inline constexpr uint32_t EFC_FMR_SCOD = 1u << 16;  // sequential code optimisation off
inline constexpr int EFC_FMR_FWS_SHIFT = 8;
inline constexpr uint32_t EFC_FMR_FWS_MASK = 0xFu << EFC_FMR_FWS_SHIFT;

// FMR's FWS field: wait states of a flash read (an access takes one cycle more).
constexpr uint32_t EfcWaitStates(uint32_t waitStates)
{
    return (waitStates << EFC_FMR_FWS_SHIFT) & EFC_FMR_FWS_MASK;
}

// GPNVM bits by number, as SGPB and CGPB take them; GGPB's result holds bit n
// at 1 << n.
inline constexpr uint16_t GPNVM_BIT_BOOT_FROM_FLASH = 1;  // else the ROM's boot monitor starts
// On the SAM3U4 this bit swaps the banks: the chip starts from bank 1.
inline constexpr uint16_t GPNVM_BIT_BOOT_FROM_BANK1 = 2;
inline constexpr uint32_t GPNVM_BOOT_FROM_FLASH = 1u << GPNVM_BIT_BOOT_FROM_FLASH;
inline constexpr uint32_t GPNVM_BOOT_FROM_BANK1 = 1u << GPNVM_BIT_BOOT_FROM_BANK1;
