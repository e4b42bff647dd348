// What the chip answers to identification, step by step without a port, and
// what it is called, how much flash it has and whether it takes an image.
#include "chipid.h"

#include "core/flashmap.h"
#include "core/hex.h"
#include "monitor/chiptable.h"
#include "monitor/eefc.h"
#include "monitor/flashprogram.h"
#include "monitor/flashverify.h"

#include <array>
#include <utility>

namespace {

constexpr int kDescriptorWords = 4;  // FL_ID, FL_SIZE, FL_PAGE_SIZE, FL_NB_PLANE


QString kib(uint32_t bytes)
{
    return bytes % 1024 == 0 ? QStringLiteral("%1 KiB").arg(bytes / 1024) : QStringLiteral("%1 bytes").arg(bytes);
}

bool isLineEnd(char c)
{
    return c == '\n' || c == '\r';
}

// The monitor's output is short; anything much longer is not its answer.
constexpr qsizetype kMaxReply = 1024;
constexpr qsizetype kMaxVersion = 256;

QString notTheMonitors(const QByteArray &rx)
{
    return QStringLiteral("its answer is not the monitor's (%1 bytes: %2)")
        .arg(rx.size())
        .arg(QString::fromLatin1(rx.left(40).toHex(' ')));
}

} // namespace

QByteArray IdentificationExchange::start()
{
    return "V#";
}

IdentificationExchange::Status IdentificationExchange::fail(const QString &why)
{
    m_failure = why;
    m_step = Step::Done;
    return Status::Failed;
}

IdentificationExchange::Status IdentificationExchange::takeStatus(uint32_t fsr, QByteArray *next)
{
    if (fsr & EFC_FSR_ERRORS)
        return fail(QStringLiteral("its flash controller refused the descriptor command (FSR 0x%1)")
                        .arg(QString::number(fsr, 16).toUpper()));
    m_step = Step::Ready;
    if (fsr & EFC_FSR_FRDY) {
        if (std::exchange(m_descriptorAgain, false)) {
            *next = WordCommand(REG_EFC0_FCR, EfcCommandWord(EfcCommand::GetDescriptor)) + WordReadCommand(REG_EFC0_FSR);
            return Status::Waiting;
        }
        m_step = Step::Descriptor;
        for (int i = 0; i < kDescriptorWords; ++i) *next += WordReadCommand(REG_EFC0_FRR);
    } else if (!m_stopSent && ++m_readyPolls >= kReadyPollsBeforeStop) {
        // The descriptor command was lost on a controller in that mode.
        m_stopSent = true;
        m_descriptorAgain = true;
        *next = WordCommand(REG_EFC0_FCR, EfcCommandWord(EfcCommand::StopUniqueIdRead)) + WordReadCommand(REG_EFC0_FSR);
    } else {
        *next = WordReadCommand(REG_EFC0_FSR);
    }
    return Status::Waiting;
}

IdentificationExchange::Status IdentificationExchange::take(const QByteArray &bytes, QByteArray *next)
{
    next->clear();
    m_rx += bytes;
    switch (m_step) {
    case Step::Version: {
        // In terminal mode the version follows a line end; it ends at the next.
        qsizetype pos = 0;
        while (pos < m_rx.size() && isLineEnd(m_rx[pos])) ++pos;
        qsizetype end = pos;
        while (end < m_rx.size() && !isLineEnd(m_rx[end])) ++end;
        if (end - pos > kMaxVersion) return fail(notTheMonitors(m_rx));
        if (end == m_rx.size()) return Status::Waiting;
        takeVersion(pos, end, next);
        return Status::Waiting;
    }
    case Step::Registers: {
        // The rest of the version line, a terminal-mode prompt and the answer
        // to "N#" come first. A binary answer cannot be taken for them: the
        // identification register's low byte of a Cortex-M chip is never a
        // line end or ">".
        qsizetype pos = 0;
        while (pos < m_rx.size() && (isLineEnd(m_rx[pos]) || m_rx[pos] == '>')) ++pos;
        if (pos > kMaxReply) return fail(notTheMonitors(m_rx));
        if (m_rx.size() - pos < 12) return Status::Waiting;
        m_id.cidr = LittleEndianWord(m_rx.mid(pos, 4));
        m_id.exid = LittleEndianWord(m_rx.mid(pos + 4, 4));
        const uint32_t fsr = LittleEndianWord(m_rx.mid(pos + 8, 4));
        m_rx.remove(0, pos + 12);
        return takeStatus(fsr, next);
    }
    case Step::Ready: {
        if (m_rx.size() < 4) return Status::Waiting;
        const uint32_t fsr = LittleEndianWord(m_rx.left(4));
        m_rx.remove(0, 4);
        return takeStatus(fsr, next);
    }
    case Step::Descriptor:
        if (m_rx.size() < 4 * kDescriptorWords) return Status::Waiting;
        m_id.flashId = LittleEndianWord(m_rx.mid(0, 4));
        m_id.flashBytes = LittleEndianWord(m_rx.mid(4, 4));
        m_id.pageBytes = LittleEndianWord(m_rx.mid(8, 4));
        m_id.planes = LittleEndianWord(m_rx.mid(12, 4));
        m_rx.remove(0, 4 * kDescriptorWords);
        m_step = Step::UidMode;
        *next = WordReadCommand(REG_EFC0_FMR);
        return Status::Waiting;
    case Step::UidMode:
        // Sequential code optimisation may serve the flash's own words in
        // place of the identifier: it is switched off around the read.
        if (m_rx.size() < 4) return Status::Waiting;
        m_fmr = LittleEndianWord(m_rx.left(4));
        m_rx.remove(0, 4);
        m_step = Step::UidEnter;
        m_uidPolls = 1;
        *next = WordCommand(REG_EFC0_FMR, m_fmr | EFC_FMR_SCOD)
              + WordCommand(REG_EFC0_FCR, EfcCommandWord(EfcCommand::StartUniqueIdRead)) + WordReadCommand(REG_EFC0_FSR);
        return Status::Waiting;
    case Step::UidEnter: {
        if (m_rx.size() < 4) return Status::Waiting;
        const uint32_t fsr = LittleEndianWord(m_rx.left(4));
        m_rx.remove(0, 4);
        if (!(fsr & EFC_FSR_FRDY)) {
            m_step = Step::UidWords;
            for (int i = 0; i < UNIQUE_ID_BYTES / 4; ++i) *next += WordReadCommand(UNIQUE_ID_ADDRESS + 4 * i);
            *next += WordReadCommand(REG_EFC0_FSR);
            return Status::Waiting;
        }
        // A refused command, or FRDY still up: the chip did not enter the mode.
        if (!(fsr & EFC_FSR_ERRORS) && m_uidPolls++ < kUidEnterPolls) {
            *next = WordReadCommand(REG_EFC0_FSR);
            return Status::Waiting;
        }
        leaveUidMode(next);
        return Status::Waiting;
    }
    case Step::UidWords: {
        if (m_rx.size() < UNIQUE_ID_BYTES + 4) return Status::Waiting;
        const QByteArray words = m_rx.left(UNIQUE_ID_BYTES);
        const uint32_t fsr = LittleEndianWord(m_rx.mid(UNIQUE_ID_BYTES, 4));
        m_rx.remove(0, UNIQUE_ID_BYTES + 4);
        // FRDY back up means the controller was merely busy, not in the mode:
        // the words were the flash's own.
        if (!(fsr & EFC_FSR_FRDY) && IsPlausibleUniqueId(words)) m_id.uniqueId = words;
        leaveUidMode(next);
        return Status::Waiting;
    }
    case Step::UidLeave: {
        if (m_rx.size() < 4) return Status::Waiting;
        const uint32_t fsr = LittleEndianWord(m_rx.left(4));
        m_rx.remove(0, 4);
        // Error flags do not matter here: the stop only has to leave the flash readable.
        if (fsr & EFC_FSR_FRDY) {
            // The mode register as it was, whether or not the identifier could be read.
            m_step = Step::Restore;
            *next = WordCommand(REG_EFC0_FMR, m_fmr) + WordReadCommand(REG_EFC0_FMR);
            return Status::Waiting;
        }
        m_leaveBusy = true;
        *next = WordReadCommand(REG_EFC0_FSR);
        return Status::Waiting;
    }
    case Step::Restore: {
        if (m_rx.size() < 4) return Status::Waiting;
        const uint32_t fmr = LittleEndianWord(m_rx.left(4));
        m_rx.remove(0, 4);
        if (fmr != m_fmr)
            return fail(QStringLiteral("its flash mode register reads 0x%1 after it was restored to 0x%2")
                            .arg(PaddedHex(fmr), PaddedHex(m_fmr)));
        m_step = Step::Done;
        return Status::Complete;
    }
    case Step::Done:
        break;
    }
    return m_failure.isEmpty() ? Status::Complete : Status::Failed;
}

void IdentificationExchange::takeVersion(qsizetype begin, qsizetype end, QByteArray *next)
{
    m_id.monitorVersion = QString::fromLatin1(m_rx.mid(begin, end - begin)).trimmed();
    m_rx.remove(0, end);
    m_step = Step::Registers;
    *next = "N#" + WordReadCommand(REG_CHIPID_CIDR) + WordReadCommand(REG_CHIPID_EXID)
          + WordCommand(REG_EFC0_FCR, EfcCommandWord(EfcCommand::GetDescriptor)) + WordReadCommand(REG_EFC0_FSR);
}

// A version string without a line end (a ROM that sends none) is whole once
// the line has been quiet for a while: its answer is one short transfer.
IdentificationExchange::Status IdentificationExchange::lineQuiet(QByteArray *next)
{
    next->clear();
    if (m_step != Step::Version) return Status::Waiting;
    qsizetype pos = 0;
    while (pos < m_rx.size() && isLineEnd(m_rx[pos])) ++pos;
    if (pos == m_rx.size()) return Status::Waiting;
    takeVersion(pos, m_rx.size(), next);
    return Status::Waiting;
}

// Sent whether or not the mode was entered: a chip left in it would read
// its identifier in place of the flash.
void IdentificationExchange::leaveUidMode(QByteArray *next)
{
    m_step = Step::UidLeave;
    m_leaveBusy = false;
    *next = WordCommand(REG_EFC0_FCR, EfcCommandWord(EfcCommand::StopUniqueIdRead)) + WordReadCommand(REG_EFC0_FSR);
}

bool IsPlausibleUniqueId(const QByteArray &id)
{
    if (id.size() != UNIQUE_ID_BYTES) return false;
    // All bytes equal (all zeros, all ones) and four equal words are cases of
    // two equal halves.
    return id.left(8) != id.mid(8);
}

QString ChipName(uint32_t cidr)
{
    const ChipModel *chip = FindChipModel(cidr);
    return chip ? QString::fromLatin1(chip->name) : QStringLiteral("unknown chip");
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

QString UniqueIdText(const ChipIdentity &id)
{
    return QString::fromLatin1(id.uniqueId.toHex().toUpper());
}

QString DescribeChip(const ChipIdentity &id)
{
    QString text = QStringLiteral("Chip %1 (CIDR 0x%2").arg(ChipName(id.cidr), PaddedHex(id.cidr));
    if (id.exid) text += QStringLiteral(", EXID 0x%1").arg(PaddedHex(id.exid));
    text += QStringLiteral(")");
    if (const uint32_t total = ChipFlashBytes(id.cidr)) text += QStringLiteral(", flash %1").arg(kib(total));
    text += QStringLiteral(", bank 0 %1 in %2-byte pages").arg(kib(id.flashBytes)).arg(id.pageBytes);
    text += QStringLiteral(", monitor %1").arg(id.monitorVersion.isEmpty() ? QStringLiteral("(no version)")
                                                                            : id.monitorVersion);
    text += id.uniqueId.isEmpty() ? QStringLiteral(", unique ID unreadable")
                                  : QStringLiteral(", unique ID %1").arg(UniqueIdText(id));
    return text;
}

QString CheckChipForImage(const ChipIdentity &id, qsizetype imageBytes)
{
    const QString chip = QStringLiteral("%1 (CIDR 0x%2)").arg(ChipName(id.cidr), PaddedHex(id.cidr));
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
