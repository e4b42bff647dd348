#include "personalize.h"

#include "core/errors.h"
#include "core/hex.h"
#include "core/imagefile.h"
#include "core/oemconfig.h"
#include "firmware/download.h"

#include <QBuffer>
#include <QtEndian>

#include <cmath>
#include <limits>

namespace {

// Upper-case hex, at least two digits, no prefix; negative numbers as their 32-bit pattern.
QString H(int64_t value)
{
    return QString::number(uint32_t(value), 16).toUpper().rightJustified(2, u'0');
}

QByteArray word16(int32_t value)
{
    QByteArray b(2, '\0');
    qToLittleEndian<quint16>(quint16(value & 0xFFFF), b.data());
    return b;
}

uint32_t word32At(const QByteArray &data, qsizetype offset)
{
    if (offset + 4 > data.size()) return 0;
    return qFromLittleEndian<quint32>(data.constData() + offset);
}

QByteArray word32(uint32_t value)
{
    QByteArray b(4, '\0');
    qToLittleEndian<quint32>(value, b.data());
    return b;
}

qsizetype offsetOf(const QString &text)
{
    return qsizetype(uint32_t(HexToInt(text)) & 0xFFFF);
}

QString hex8(uint32_t v)
{
    return QStringLiteral("0x") + QString::number(v, 16).toUpper().rightJustified(8, u'0');
}

// What is wrong with a start address, or empty.
QString resetProblem(uint32_t entry, const char *what)
{
    const uint32_t target = entry & ~1u;
    if (!(entry & 1u))
        return QStringLiteral("its %1 %2 is not a Thumb address (bit 0 clear)").arg(QLatin1String(what), hex8(entry));
    if (target < FLASH_BANK0_START || target >= FLASH_BANK0_END)
        return QStringLiteral("its %1 %2 lies outside flash bank 0 (0x00080000 to 0x0009FFFF)")
            .arg(QLatin1String(what), hex8(entry));
    return {};
}

} // namespace

QByteArray StringDescriptor(const QString &text)
{
    QByteArray d;
    d.reserve(2 + 2 * text.size());
    d.append(char((2 * text.size() + 2) & 0xFF));
    d.append(char(3));
    for (QChar c : text) {
        d.append(char(c.unicode() & 0xFF));
        d.append(char(c.unicode() >> 8));
    }
    return d;
}

int FeedbackExponent(int32_t milliseconds, const QString &text)
{
    // 8 v as a 32-bit integer: anything that does not fit has no exponent either.
    const int64_t microframes = int64_t(milliseconds) * 8;
    if (milliseconds <= 0 || microframes > std::numeric_limits<int32_t>::max())
        throw CalderError(QStringLiteral("The \"Feedback\" interval on the \"Advanced\" page must be a number of "
                                         "milliseconds from 1 to 268435455; \"%1\" has no interval exponent.")
                              .arg(text));
    return int(std::lround(std::log2(double(microframes)))) + 1;
}

void WriteAt(QByteArray &image, qsizetype offset, const QByteArray &bytes)
{
    if (image.size() < offset + bytes.size()) image.resize(offset + bytes.size(), '\0');
    image.replace(offset, bytes.size(), bytes);
}

void PersonalizeImage(QByteArray &Image, const PatchOffsets &Offsets, const PatchTexts &fields, LogSink &log)
{
    static const char *const kLabels[12] = {"Manufacturer:", "Manufacturer10:", "Device Name:", "Device Name10:",
                                            "VID:",          "VID10:",          "PID:",         "PID10:",
                                            "Power:",        "FeedBack:",       "FeedBack2:",   "FeedBack3:"};
    for (int k = 0; k < 12; ++k) {
        const QString &text = fields[size_t(k)];
        const QString &offsetText = Offsets[size_t(k)];
        const bool made = !text.isEmpty() && !offsetText.isEmpty();
        if (!made) {
            // Without the high-speed device name nothing after the manufacturers is written.
            if (k == 2) return;
            continue;
        }
        const QString label = QLatin1String(kLabels[k]);
        if (k < 4) {
            const qsizetype at = offsetOf(offsetText);
            log.printLog(label + text);
            QByteArray d = StringDescriptor(text);
            if (k < 2) d.append(2, '\0');
            WriteAt(Image, at, d);
        } else if (k < 8) {
            const qsizetype at = offsetOf(offsetText);
            const int32_t value = HexToInt(text);
            log.printLog(label + text);
            WriteAt(Image, at, word16(value));
        } else {
            const int32_t number = HexToInt(text);
            int32_t w = number;
            if (k == 8) w = number / 2;
            if (k == 9) w = FeedbackExponent(number, text);
            const qsizetype at = offsetOf(offsetText);
            if (k == 8) log.printLog(label + H(w) + QStringLiteral(" (") + text + QStringLiteral(") mA"));
            else if (k == 9) log.printLog(label + H(w) + QStringLiteral(" (") + text + QStringLiteral(") ms"));
            else log.printLog(label + H(at) + QStringLiteral(" (") + text + QStringLiteral(") "));
            WriteAt(Image, at, word16(w));
        }
    }
}

void BuildInFpgaBlock(QByteArray &image, QByteArray block, const QString &name, const QByteArray &bitmap,
                      LogSink &log)
{
    if (!bitmap.isEmpty()) {
        log.printLog(QStringLiteral("Injecting local bitmap at 0x340 "));
        WriteAt(block, FPGA_BITMAP_OFFSET, bitmap);
    }
    if (block.size() < 8)
        throw CalderError(QStringLiteral("The FPGA block %1 is %2 bytes long, too short for its start address. "
                                         "Nothing was programmed or saved.")
                              .arg(name)
                              .arg(block.size()));
    const uint32_t ICE40StartAddress = word32At(block, 4);
    if (image.size() < 8) image.resize(8, '\0');
    const uint32_t CPUStartAddress = word32At(image, 4);
    log.printLog(QStringLiteral("%1 %2-%3")
                     .arg(name, QString::number(CPUStartAddress, 16).toUpper(),
                          QString::number(ICE40StartAddress, 16).toUpper()));
    WriteAt(block, 4, word32(CPUStartAddress));
    WriteAt(image, FPGA_BLOCK_OFFSET, block);
    WriteAt(image, 4, word32(ICE40StartAddress));
}

FpgaBlockResult AddFpgaBlock(QByteArray &Image, const BuildSettings &build, const OemConfig &config,
                             const QString &cpldName, const QByteArray &bitmap, LogSink &log, const BlockingRunner &run,
                             const std::function<void()> &beforeBuild, const DownloadLimits &limits)
{
    const QString name = config.fpgaBlockName(cpldName);
    QByteArray block;
    bool ok = false;
    DownloadFailure failure;
    QString why;
    if (name.isEmpty()) {
        // The folder itself is no block; it is not asked for.
        why = QStringLiteral("no FPGA block is assigned to the CPLD entry \"%1\"").arg(cpldName);
    } else {
        run([&] {
            QBuffer buffer(&block);
            buffer.open(QIODevice::ReadWrite);
            ok = DownloadFirmwareFile(build, name, buffer, DownloadKind::FpgaBlock, &why, limits, &failure);
        });
    }
    // A block the server has but that cannot be used is no "no Lattice.": going
    // on would program the image without the block its CPLD entry needs.
    if (failure.tooLarge)
        throw CalderError(QStringLiteral("The FPGA block %1 of the CPLD entry \"%2\" cannot be used: %3. "
                                         "Nothing was programmed or saved.")
                              .arg(name, cpldName, why));
    if (!ok) {
        // Only the server's word that it has no such file means there is no
        // block; a refusal, a server error or a broken transfer says nothing
        // of the sort.
        const bool absent = name.isEmpty() || failure.status == 404 || failure.status == 410;
        if (!absent)
            return {FpgaBlockResult::NotDownloaded,
                    QStringLiteral("the FPGA block %1 of the CPLD entry \"%2\" did not arrive: %3. Nothing was "
                                   "programmed or saved; try again")
                        .arg(name, cpldName, why.isEmpty() ? QStringLiteral("the download failed") : why)};
        log.printLog(QStringLiteral("no Lattice."));
        if (!why.isEmpty()) log.printLog(CauseSentence(why));
        return {FpgaBlockResult::Absent, {}};
    }
    if (beforeBuild) beforeBuild();
    // A short block is judged after the local bitmap is in: the bitmap may lengthen it.
    BuildInFpgaBlock(Image, block, name, bitmap, log);
    return {FpgaBlockResult::BuiltIn, {}};
}

void LoadFpgaBitmap(const QString &fileName, QByteArray &bitmap, LogSink &log)
{
    // A bitmap goes into the flash with the image: a regular file no larger than the flash.
    bitmap = ReadImageFile(fileName);
    log.printLog(QStringLiteral("Bitmap size:%1").arg(bitmap.size()));
}

QString ImageVectorProblem(const QByteArray &image, bool fpgaBlockBuiltIn)
{
    QString problem;
    if (image.size() < 8) {
        problem = QStringLiteral("it is %1 bytes long, shorter than a vector table").arg(image.size());
    } else {
        const uint32_t sp = word32At(image, 0);
        const auto inBank = [sp](uint32_t start, uint32_t end) { return sp > start && sp <= end; };
        if ((sp & 3u) != 0)
            problem = QStringLiteral("its initial stack pointer %1 is not word-aligned").arg(hex8(sp));
        else if (!inBank(SRAM0_START, SRAM0_END) && !inBank(SRAM1_START, SRAM1_END)
                 && !inBank(NFC_SRAM_START, NFC_SRAM_END))
            problem = QStringLiteral("its initial stack pointer %1 lies outside the SRAM").arg(hex8(sp));
        else
            problem = resetProblem(word32At(image, 4), "reset entry");
        if (problem.isEmpty() && fpgaBlockBuiltIn)
            problem = image.size() < FPGA_BLOCK_OFFSET + 8
                          ? QStringLiteral("it ends before the CPU start address in its FPGA block")
                          : resetProblem(word32At(image, FPGA_BLOCK_OFFSET + 4), "CPU start address");
    }
    if (problem.isEmpty()) return {};
    return QStringLiteral("The image is not a firmware for this module: %1. It was probably decrypted with the "
                          "wrong passphrase, is damaged on the server, or the firmware entry is missing so that "
                          "another file was fetched.")
        .arg(problem);
}
