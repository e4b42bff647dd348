// The chip table: each chip's name and SRAM, and where the applets go on it.
#include "chiptable.h"

#include "monitor/applets/applets.h"
#include "monitor/flashprogram.h"

#include <array>

namespace {

// Identification values and memories of the chips' datasheets.
constexpr std::array<ChipModel, 11> kChips{{
    {0x28100960, "ATSAM3U4E", 32 * 1024, 16 * 1024},
    {0x281A0760, "ATSAM3U2E", 16 * 1024, 16 * 1024},
    {0x28190560, "ATSAM3U1E", 8 * 1024, 8 * 1024},
    {0x28000960, "ATSAM3U4C", 32 * 1024, 16 * 1024},
    {0x280A0760, "ATSAM3U2C", 16 * 1024, 16 * 1024},
    {0x28090560, "ATSAM3U1C", 8 * 1024, 8 * 1024},
    {0x28800960, "ATSAM3S4A"},
    {0x28900960, "ATSAM3S4B"},
    {0x28A00960, "ATSAM3S4C"},
    {0x29540960, "ATSAM3N4C"},
    {0x285E0A60, "ATSAM3X8E"},
}};

constexpr uint32_t kVersionMask = 0x1F;

} // namespace

const ChipModel *FindChipModel(uint32_t cidr)
{
    for (const ChipModel &c : kChips)
        if (c.cidr == (cidr & ~kVersionMask)) return &c;
    return nullptr;
}

std::optional<AppletLayout> AppletLayoutForSram0(uint32_t sram0Bytes)
{
    const uint32_t bufferStart = APPLET_ADDRESS + APPLET_AREA_BYTES;
    if (sram0Bytes < ROM_STACK_BYTES) return std::nullopt;
    const uint32_t usableEnd = SRAM0_BASE + sram0Bytes - ROM_STACK_BYTES;
    if (usableEnd < bufferStart + PAGE_BYTES) return std::nullopt;
    return AppletLayout{bufferStart, (usableEnd - bufferStart) / PAGE_BYTES * PAGE_BYTES};
}

std::optional<AppletLayout> AppletLayoutFor(uint32_t cidr)
{
    const ChipModel *chip = FindChipModel(cidr);
    if (!chip || chip->sram0Bytes == 0) return std::nullopt;
    return AppletLayoutForSram0(chip->sram0Bytes);
}
