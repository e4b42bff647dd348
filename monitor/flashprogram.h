#pragma once
// The boot-monitor command stream that programs an image into flash bank 0 of
// the microcontroller, makes it boot from flash and resets it, and how a run
// of it goes on the chip that was identified.

#include "core/chipidentity.h"
#include "core/flashmap.h"
#include "core/programmingmode.h"
#include "monitor/chiptable.h"
#include "monitor/eefc.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

inline constexpr uint32_t PAGE_SIZE = 64;                 // words per page
inline constexpr uint32_t PAGE_BYTES = PAGE_SIZE * 4;
inline constexpr uint32_t REG_RSTC_CR = 0x400E1200;
// The chip's errata ask for 6 wait states while the flash is written.
inline constexpr uint32_t EFC_FMR_PROGRAMMING = EfcWaitStates(6);
// The FCR word that makes the chip start from flash rather than its ROM.
inline constexpr uint32_t EFC_BOOT_FROM_FLASH = EfcCommandWord(EfcCommand::SetGpnvmBit, GPNVM_BIT_BOOT_FROM_FLASH);
inline constexpr uint32_t RSTC_RESET_VALUE = 0xA5000005;  // processor and peripheral reset

// "W" + address + "," + value + "#", upper-case hex, 8 digits each (19 characters).
QByteArray WordCommand(uint32_t address, uint32_t value);

// What an item of a run does to the chip, as far as the run must check it.
struct StreamItem {
    enum Kind { Other, PageData, PageCommand, BootBit, Reset };
    Kind kind = Other;
    uint32_t page = 0;  // of a page's data or command
};
StreamItem ClassifyStreamItem(const QByteArray &item);

// The complete queue for an image, in order: "N#" + mode write, mode write,
// per page its 64 word writes (one item) and its page command, boot bit, reset.
// Only the pages that hold the image's bytes are programmed; a trailing partial
// word is padded with zero bytes. Throws CalderError for an empty image or one
// larger than bank 0.
QList<QByteArray> BuildFlashCommands(const QByteArray &image);

// How a flash run of an image goes on a chip, decided before anything is written.
struct FlashPlan {
    // Why the chip cannot take the image; when set, nothing else is.
    QString refusal;
    // Where the applets go; none: the pages go over the line and are read
    // back word by word.
    std::optional<AppletLayout> applets;
    // A line to log before the run starts (empty: none).
    QString note;
    bool fast = false;    // each item as soon as the one before is done, not on the ticks
    bool verify = false;  // the flash read back before the boot bit
};
// appletsEnabled: the applets may be used (they are not for a chip outside
// the chip table, whose fast run then goes out on the ticks).
FlashPlan PlanFlashRun(const ChipIdentity &chip, qsizetype imageBytes, const ProgrammingMode &mode,
                       bool appletsEnabled);

// Writes the whole image to fileName, replacing an existing file completely.
// The file is written through a temporary and renamed, so a failure never
// leaves a half-written file. Throws CalderError naming the file.
void SaveFlash(const QString &fileName, const QByteArray &image);
