// The command stream that programs an image, the kind of each of its items,
// and how a run of it goes on the identified chip.
#include "flashprogram.h"

#include "core/errors.h"
#include "core/filewriter.h"
#include "core/hex.h"
#include "monitor/chipid.h"

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Appends one 19-character word command without any temporary strings; the
// whole stream of a full bank is about 620 KB.
void appendWord(QByteArray &out, uint32_t address, uint32_t value)
{
    char buf[19];
    buf[0] = 'W';
    for (int i = 0; i < 8; ++i) buf[1 + i] = kHex[(address >> (28 - 4 * i)) & 0xF];
    buf[9] = ',';
    for (int i = 0; i < 8; ++i) buf[10 + i] = kHex[(value >> (28 - 4 * i)) & 0xF];
    buf[18] = '#';
    out.append(buf, sizeof buf);
}

uint32_t wordAt(const QByteArray &image, qsizetype offset)
{
    uint32_t v = 0;
    for (int b = 0; b < 4; ++b) {
        const qsizetype k = offset + b;
        // Bytes past the end count as zero: the last partial word keeps its bytes.
        const uint32_t byte = k < image.size() ? uint8_t(image[k]) : 0u;
        v |= byte << (8 * b);
    }
    return v;
}

} // namespace

QByteArray WordCommand(uint32_t address, uint32_t value)
{
    QByteArray out;
    out.reserve(19);
    appendWord(out, address, value);
    return out;
}

StreamItem ClassifyStreamItem(const QByteArray &item)
{
    if (item == WordCommand(REG_RSTC_CR, RSTC_RESET_VALUE)) return {StreamItem::Reset, 0};
    if (item.size() == qsizetype(PAGE_SIZE * 19) && item.startsWith('W')) {
        bool ok = false;
        const uint32_t address = item.mid(1, 8).toUInt(&ok, 16);
        if (ok && address >= START_ADDRESS && address < START_ADDRESS + FLASH_BANK0_SIZE
            && (address - START_ADDRESS) % PAGE_BYTES == 0)
            return {StreamItem::PageData, (address - START_ADDRESS) / PAGE_BYTES};
    }
    static const QByteArray fcr = WordCommand(REG_EFC0_FCR, 0).left(10);  // "W400E0804,"
    if (item.size() != 19 || !item.startsWith(fcr) || !item.endsWith('#')) return {};
    bool ok = false;
    const uint32_t value = item.mid(10, 8).toUInt(&ok, 16);
    if (!ok || !EfcWordHasKey(value)) return {};
    if (value == EFC_BOOT_FROM_FLASH) return {StreamItem::BootBit, 0};
    const EfcCommand command = EfcWordCommand(value);
    if (command == EfcCommand::EraseAndWritePage || command == EfcCommand::WritePage)
        return {StreamItem::PageCommand, EfcWordArgument(value)};
    return {};
}

QList<QByteArray> BuildFlashCommands(const QByteArray &image)
{
    if (image.isEmpty())
        throw CalderError(QStringLiteral("The firmware image is empty; nothing was programmed."));
    if (image.size() > qsizetype(FLASH_BANK0_SIZE))
        throw CalderError(QStringLiteral("The firmware image is %1 bytes long, more than the %2 bytes of the flash; "
                                         "nothing was programmed.")
                              .arg(image.size())
                              .arg(FLASH_BANK0_SIZE));

    const qsizetype pages = (image.size() + PAGE_BYTES - 1) / PAGE_BYTES;
    QList<QByteArray> items;
    items.reserve(2 * pages + 4);
    items << "N#" + WordCommand(REG_EFC0_FMR, EFC_FMR_PROGRAMMING);
    items << WordCommand(REG_EFC0_FMR, EFC_FMR_PROGRAMMING);
    for (qsizetype p = 0; p < pages; ++p) {
        QByteArray data;
        data.reserve(PAGE_SIZE * 19);
        for (uint32_t i = 0; i < PAGE_SIZE; ++i) {
            const qsizetype offset = p * PAGE_BYTES + 4 * i;
            appendWord(data, START_ADDRESS + uint32_t(offset), wordAt(image, offset));
        }
        items << data;
        items << WordCommand(REG_EFC0_FCR, EfcCommandWord(EfcCommand::EraseAndWritePage, uint16_t(p)));
    }
    items << WordCommand(REG_EFC0_FCR, EFC_BOOT_FROM_FLASH);
    items << WordCommand(REG_RSTC_CR, RSTC_RESET_VALUE);
    return items;
}

FlashPlan PlanFlashRun(const ChipIdentity &chip, qsizetype imageBytes, const ProgrammingMode &mode,
                       bool appletsEnabled)
{
    FlashPlan plan;
    plan.refusal = CheckChipForImage(chip, imageBytes);
    if (!plan.refusal.isEmpty()) return plan;
    plan.verify = mode.verifies();
    plan.fast = mode.fast;
    if (!appletsEnabled) return plan;
    plan.applets = AppletLayoutFor(chip.cidr);
    if (plan.applets) return plan;
    // Without applets a fast run falls back to the paced stream.
    plan.fast = false;
    if (plan.verify)
        plan.note = QStringLiteral("The chip table does not know the %1 (CIDR 0x%2), so no applet can be placed in its "
                                   "SRAM: the pages go out on the 50 ms ticks and are read back word by word")
                        .arg(ChipName(chip.cidr), PaddedHex(chip.cidr));
    return plan;
}

void SaveFlash(const QString &fileName, const QByteArray &image)
{
    FileWriter file(fileName);
    if (!file.open())
        throw CalderError(QStringLiteral("Cannot create file \"%1\". %2").arg(fileName, file.errorString()));
    if (!file.write(image) || !file.commit())
        throw CalderError(QStringLiteral("Cannot write file \"%1\". %2").arg(fileName, file.errorString()));
}
