#pragma once
// Writing the OEM's USB identity into a decrypted CPU image, building the FPGA
// block into it, and the plausibility check of an image before it is used.

#include "core/buildsettings.h"
#include "core/logsink.h"
#include "core/oemconfig.h"
#include "firmware/download.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>

// The twelve map offset texts of FirmwareMap (empty: not written).
using PatchOffsets = std::array<QString, 12>;

// A USB string descriptor: length 2n+2 (modulo 256), type 3, UTF-16LE text.
QByteArray StringDescriptor(const QString &text);
// The high-speed interval exponent of a feedback interval in ms: round(log2(8 v)) + 1.
// Throws CalderError naming the "Feedback" field for v <= 0 (no logarithm) and
// for intervals whose 8 v does not fit 32 bits.
int FeedbackExponent(int32_t milliseconds, const QString &text);

// Writes bytes at offset, growing the image with zeros where needed.
void WriteAt(QByteArray &image, qsizetype offset, const QByteArray &bytes);

// Makes the patches in order with their log lines. A patch is made only when
// both its text and its offset are non-empty; nothing after patch 2 is made
// unless patch 3 (the high-speed device name) is. Offsets are taken modulo
// 65536. Throws CalderError("Please insert a valid Hex Value") for a text that
// is not a number, leaving the lines of the patches made before.
void PersonalizeImage(QByteArray &Image, const PatchOffsets &Offsets, const PatchTexts &fields, LogSink &log);

// Where the FPGA block goes in the image, and where a local bitmap goes in the block.
inline constexpr qsizetype FPGA_BLOCK_OFFSET = 0x8000;
inline constexpr qsizetype FPGA_BITMAP_OFFSET = 0x340;

// Builds an already fetched block into the image: the local bitmap (when not
// empty) at 0x340 of the block, the block at 0x8000 of the image (a gap before
// it zero-filled), the two start addresses (word 1 of each) exchanged. Logs the
// bitmap line and "NAME CPU-ICE40". Throws CalderError for a block shorter
// than its vector table (8 bytes), leaving the image unchanged.
void BuildInFpgaBlock(QByteArray &image, QByteArray block, const QString &name, const QByteArray &bitmap,
                      LogSink &log);

// Runs a blocking step (a download). In the window the whole work stage is on
// a worker thread already, so the step runs in place; the command line runs it
// on a worker so that Ctrl-C can stop it. The step touches no widget.
using BlockingRunner = std::function<void(const std::function<void()> &)>;
inline void RunInPlace(const std::function<void()> &step) { step(); }

// What the FPGA step came to.
struct FpgaBlockResult {
    enum Kind {
        BuiltIn,       // the block is in the image
        Absent,        // there is no block: "no Lattice." was logged
        NotDownloaded, // the block exists but did not arrive; nothing was logged
    };
    Kind kind = Absent;
    QString cause; // NotDownloaded: which block did not arrive, why, and what to do
};

// The whole FPGA step of the CPU update: fetches from the build's firmware
// server the block that section "ice40" of the remote configuration assigns
// to the CPLD entry cpldName and builds it in.
// A block that is not there (no entry for cpldName, or the server answers 404
// or 410) logs "no Lattice." and the cause on its own line: Absent. Any other
// failure (another status such as 403 or 503, a TLS error, a time-out, a
// transfer cut short) is NotDownloaded with its cause: the update must not go
// on without the block its CPLD entry names. The image is unchanged in both.
// A block that arrived but cannot be used (beyond its size limit, or shorter
// than 8 bytes once the bitmap is in) throws CalderError naming it, the image
// unchanged. Calls beforeBuild (the window brings the programming page to the
// front) once the block is there. limits are the download's (only tests
// shorten them).
FpgaBlockResult AddFpgaBlock(QByteArray &Image, const BuildSettings &build, const OemConfig &config,
                             const QString &cpldName, const QByteArray &bitmap, LogSink &log,
                             const BlockingRunner &run = RunInPlace, const std::function<void()> &beforeBuild = {},
                             const DownloadLimits &limits = {});

// "Lattice": reads the whole file as the local FPGA bitmap and logs
// "Bitmap size:N". Throws CalderError naming the file when it cannot be read;
// bitmap is then left as it was.
void LoadFpgaBitmap(const QString &fileName, QByteArray &bitmap, LogSink &log);

// The memory of the microcontroller that a vector table may point into.
inline constexpr uint32_t FLASH_BANK0_START = 0x00080000;
inline constexpr uint32_t FLASH_BANK0_END = 0x000A0000;     // exclusive: 128 KiB bank 0
inline constexpr uint32_t SRAM0_START = 0x20000000;
inline constexpr uint32_t SRAM0_END = 0x20008000;           // 32 KiB, the largest SRAM0 of the family
inline constexpr uint32_t SRAM1_START = 0x20080000;
inline constexpr uint32_t SRAM1_END = 0x20084000;           // 16 KiB
inline constexpr uint32_t NFC_SRAM_START = 0x20100000;
inline constexpr uint32_t NFC_SRAM_END = 0x20101000;        // 4 KiB, the NAND flash controller's buffer

// Checks that an image starts with a vector table this microcontroller can
// boot: the initial stack pointer word-aligned, above a bank's start and at
// most its end (a full-descending stack may start at the end), in SRAM0, SRAM1
// or the NAND controller's SRAM; the reset entry an odd (Thumb) address in
// flash bank 0. When the FPGA block has been built in, the CPU's own start
// address (now at 0x8004) is checked the same way. Returns an empty text for a
// plausible image, otherwise what is wrong and its likely cause.
QString ImageVectorProblem(const QByteArray &image, bool fpgaBlockBuiltIn = false);
