#pragma once
// The chips identification names, and for the family the firmware is made
// for, what each one holds: its flash and its SRAM, and so where the applets,
// their page buffer and their stack go on it.

#include <QString>

#include <cstdint>
#include <optional>

struct ChipModel {
    uint32_t cidr;  // version bits clear
    const char *name;
    // SRAM0 and SRAM1 in bytes; 0 for a chip of another family, named only
    // so that a refusal says what was found.
    uint32_t sram0Bytes = 0;
    uint32_t sram1Bytes = 0;
};

// The table's entry for a CHIPID_CIDR value, or nullptr.
const ChipModel *FindChipModel(uint32_t cidr);

// SRAM0 as the ROM monitor leaves it to a client: its variables take the
// first 4 KiB, its stack (we assume) the last 1 KiB.
inline constexpr uint32_t SRAM0_BASE = 0x20000000;
inline constexpr uint32_t ROM_VARIABLES_BYTES = 0x1000;
inline constexpr uint32_t ROM_STACK_BYTES = 0x400;

// Where the applets go on one chip.
struct AppletLayout {
    uint32_t buffer = 0;       // the programming applet's pages
    uint32_t bufferBytes = 0;  // whole pages
};

// The layout for a SRAM0 of this size: the applet's area above the ROM's
// variables, the buffer from its end to below the ROM's stack. Empty when
// not even one page fits.
std::optional<AppletLayout> AppletLayoutForSram0(uint32_t sram0Bytes);
// The layout for the chip; empty for a chip outside the table.
std::optional<AppletLayout> AppletLayoutFor(uint32_t cidr);
