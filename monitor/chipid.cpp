#include "chipid.h"

#include "core/flashmap.h"
#include "monitor/flashprogram.h"
#include "monitor/flashverify.h"

#include <array>

namespace {

struct KnownChip {
    uint32_t cidr;  // version bits clear
    const char *name;
};

// Identification values of the chips' datasheets. The SAM3U ones are the
// family the firmware is made for; the others are named so that a refusal
// says what was found.
constexpr std::array<KnownChip, 11> kChips{{
    {0x28100960, "ATSAM3U4E"},
    {0x281A0760, "ATSAM3U2E"},
    {0x28190560, "ATSAM3U1E"},
    {0x28000960, "ATSAM3U4C"},
    {0x280A0760, "ATSAM3U2C"},
    {0x28090560, "ATSAM3U1C"},
    {0x28800960, "ATSAM3S4A"},
    {0x28900960, "ATSAM3S4B"},
    {0x28A00960, "ATSAM3S4C"},
    {0x29540960, "ATSAM3N4C"},
    {0x285E0A60, "ATSAM3X8E"},
}};

constexpr int kWords = 6;  // CIDR, EXID, FL_ID, FL_SIZE, FL_PAGE_SIZE, FL_NB_PLANE

QString hex8(uint32_t v)
{
    return QString::number(v, 16).toUpper().rightJustified(8, QLatin1Char('0'));
}

QString kib(uint32_t bytes)
{
    return bytes % 1024 == 0 ? QStringLiteral("%1 KiB").arg(bytes / 1024) : QStringLiteral("%1 bytes").arg(bytes);
}

void store(ChipIdentity *id, int index, uint32_t v)
{
    switch (index) {
    case 0: id->cidr = v; break;
    case 1: id->exid = v; break;
    case 2: id->flashId = v; break;
    case 3: id->flashBytes = v; break;
    case 4: id->pageBytes = v; break;
    case 5: id->planes = v; break;
    default: break;
    }
}

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The monitor's output is short; anything much longer is not its answer.
constexpr qsizetype kMaxReply = 1024;

} // namespace

QByteArray IdentificationRequest()
{
    QByteArray r = "V#";
    r += WordReadCommand(REG_CHIPID_CIDR);
    r += WordReadCommand(REG_CHIPID_EXID);
    r += WordCommand(REG_EFC0_FCR, EFC_FCR_KEY | EFC_CMD_GETD);
    for (int i = 0; i < kWords - 2; ++i) r += WordReadCommand(REG_EFC0_FRR);
    return r;
}

ParseState ParseIdentification(const QByteArray &reply, ChipIdentity *id, qsizetype *consumed)
{
    ChipIdentity out;
    // The version line; in terminal mode it comes after a line end.
    qsizetype pos = 0;
    while (pos < reply.size() && (reply[pos] == '\n' || reply[pos] == '\r')) ++pos;
    const qsizetype end = reply.indexOf("\n\r", pos);
    if (end < 0) return reply.size() > kMaxReply ? ParseState::Malformed : ParseState::Incomplete;
    out.monitorVersion = QString::fromLatin1(reply.mid(pos, end - pos)).trimmed();
    pos = end + 2;

    // Terminal mode ends every answer with a line end and the prompt; binary
    // mode sends neither. A binary answer cannot be taken for the prompt: the
    // identification register's low byte of a Cortex-M chip is never a line
    // end or ">".
    const QByteArray rest = reply.mid(pos);
    qsizetype k = 0;
    while (k < rest.size() && (rest[k] == '\n' || rest[k] == '\r')) ++k;
    if (k == rest.size()) return ParseState::Incomplete;
    const bool terminal = rest[k] == '>' && (rest.size() - k < 5 || rest.mid(k + 1, 4) == "\n\r0x");
    if (!terminal) {
        if (rest.size() < 4 * kWords) return ParseState::Incomplete;
        for (int i = 0; i < kWords; ++i) store(&out, i, LittleEndianWord(rest.mid(4 * i, 4)));
        pos += 4 * kWords;
    } else {
        // Prompt of "V#", then "\n\r0x........\n\r>" for each read and "\n\r>" for the write.
        int found = 0;
        qsizetype p = pos + k + 1;
        while (found < kWords) {
            const qsizetype at = reply.indexOf("0x", p);
            if (at < 0) return reply.size() > kMaxReply ? ParseState::Malformed : ParseState::Incomplete;
            qsizetype q = at + 2;
            while (q < reply.size() && isHex(reply[q])) ++q;
            if (q == reply.size()) return ParseState::Incomplete;
            if (q - at - 2 < 1 || q - at - 2 > 8) return ParseState::Malformed;
            store(&out, found++, reply.mid(at + 2, q - at - 2).toUInt(nullptr, 16));
            p = q;
        }
        const qsizetype prompt = reply.indexOf('>', p);
        if (prompt < 0) return ParseState::Incomplete;
        pos = prompt + 1;
    }
    if (id) *id = out;
    if (consumed) *consumed = pos;
    return ParseState::Complete;
}

QString ChipName(uint32_t cidr)
{
    for (const KnownChip &c : kChips)
        if (c.cidr == (cidr & ~CIDR_VERSION_MASK)) return QString::fromLatin1(c.name);
    return QStringLiteral("unknown chip");
}

uint32_t ChipFlashBytes(uint32_t cidr)
{
    static constexpr std::array<uint32_t, 16> kSizes{0,       8 << 10,  16 << 10,  32 << 10,   0,          64 << 10,
                                                     0,       128 << 10, 0,        256 << 10,  512 << 10,  0,
                                                     1 << 20, 0,        2 << 20,   0};
    return kSizes[CidrNvpsiz(cidr)];
}

bool IsTargetFamily(uint32_t cidr)
{
    const uint32_t arch = CidrArch(cidr);
    return CidrEproc(cidr) == CIDR_EPROC_CORTEX_M3 && (arch == 0x80 || arch == 0x81);
}

QString DescribeChip(const ChipIdentity &id)
{
    QString text = QStringLiteral("Chip %1 (CIDR 0x%2").arg(ChipName(id.cidr), hex8(id.cidr));
    if (id.exid) text += QStringLiteral(", EXID 0x%1").arg(hex8(id.exid));
    text += QStringLiteral(")");
    if (const uint32_t total = ChipFlashBytes(id.cidr)) text += QStringLiteral(", flash %1").arg(kib(total));
    text += QStringLiteral(", bank 0 %1 in %2-byte pages").arg(kib(id.flashBytes)).arg(id.pageBytes);
    text += QStringLiteral(", monitor %1").arg(id.monitorVersion.isEmpty() ? QStringLiteral("(no version)")
                                                                            : id.monitorVersion);
    return text;
}

QString CheckChipForImage(const ChipIdentity &id, qsizetype imageBytes)
{
    const QString chip = QStringLiteral("%1 (CIDR 0x%2)").arg(ChipName(id.cidr), hex8(id.cidr));
    if (!IsTargetFamily(id.cidr))
        return QStringLiteral("The chip is %1, not a SAM3U: the firmware (%2 bytes) is made for the SAM3U family. "
                              "Nothing was written.")
            .arg(chip)
            .arg(imageBytes);
    if (id.pageBytes != PAGE_BYTES)
        return QStringLiteral("The chip %1 reports %2-byte flash pages, not %3: the image (%4 bytes) is not "
                              "programmed. Nothing was written.")
            .arg(chip)
            .arg(id.pageBytes)
            .arg(PAGE_BYTES)
            .arg(imageBytes);
    const qint64 capacity = std::min<qint64>(id.flashBytes, FLASH_BANK0_SIZE);
    if (imageBytes > capacity)
        return QStringLiteral("The image (%1 bytes) does not fit the flash of the %2: bank 0 holds %3. Nothing was "
                              "written.")
            .arg(imageBytes)
            .arg(chip, kib(uint32_t(capacity)));
    return {};
}
