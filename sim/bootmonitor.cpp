#include "bootmonitor.h"

#include <algorithm>
#include <chrono>

namespace {

bool parseHex(const QByteArray &text, uint32_t &value)
{
    if (text.isEmpty() || text.size() > 8) return false;
    bool ok = false;
    value = text.toUInt(&ok, 16);
    return ok;
}

QByteArray littleEndian(uint32_t v)
{
    QByteArray out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = char(uint8_t(v >> (8 * i)));
    return out;
}

// A monitor command never gets this long; a line without "#" is noise.
constexpr qsizetype kMaxCommand = 64;

} // namespace

const QList<BootMonitorModel::Chip> &BootMonitorModel::knownChips()
{
    // CHIPID_CIDR values of the datasheets; bank 0 as flash controller 0 describes it.
    static const QList<Chip> chips{
        {"sam3u4e", 0x28100960, 0, 128 * 1024},
        {"sam3u2e", 0x281A0760, 0, 128 * 1024},
        {"sam3u4c", 0x28000960, 0, 128 * 1024},
        {"sam3u1e", 0x28190560, 0, 64 * 1024},
        {"sam3s4c", 0x28A00960, 0, 256 * 1024},
        {"sam3x8e", 0x285E0A60, 0, 256 * 1024},
    };
    return chips;
}

const BootMonitorModel::Chip *BootMonitorModel::chipNamed(const QString &name)
{
    for (const Chip &c : knownChips())
        if (name.compare(QLatin1String(c.name), Qt::CaseInsensitive) == 0) return &c;
    return nullptr;
}

void BootMonitorModel::setChip(const Chip &chip)
{
    m_chip = chip;
    setFlashSize(chip.bank0Bytes);
}

BootMonitorModel::BootMonitorModel()
    : m_flash(int(kFlashSize), char(0xFF)), m_chip(knownChips().first())
{
    resetLatch();
    m_clock = [] {
        return int64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count());
    };
}

void BootMonitorModel::restart()
{
    m_reset = false;
    m_interactive = true;
    m_pending.clear();
    m_heldBack.clear();
    m_frrQueue.clear();
    m_fsr = kFsrReady;
    m_busyUntilUs = 0;
    resetLatch();
}

void BootMonitorModel::eraseChip()
{
    m_flash.fill(char(0xFF));
    m_gpnvm = 0;
    m_lockBits = 0;
    restart();
}

void BootMonitorModel::setFlashSize(uint32_t bytes)
{
    m_flashSize = std::min(bytes - bytes % kPageBytes, kFlashSize);
}

bool BootMonitorModel::busy() const
{
    return m_busyUntilUs > 0 && m_clock() < m_busyUntilUs;
}

QByteArray BootMonitorModel::readBlock(uint32_t address, uint32_t size) const
{
    QByteArray out;
    out.reserve(size);
    for (uint32_t i = 0; i < size; ++i) {
        const uint32_t a = address + i;
        if (a >= kFlashBase && a < kFlashBase + kFlashSize) {
            // The ROM's block read cannot read the flash: it answers zeros.
            if (m_rom.blockReadOfFlashReadsZeros) out.append('\0');
            else out.append(a < kFlashBase + m_flashSize ? m_flash[qsizetype(a - kFlashBase)] : char(0xFF));
        }
        else out.append(char(uint8_t(readWord(a & ~3u) >> (8 * (a & 3u)))));
    }
    return out;
}

void BootMonitorModel::setFlash(const QByteArray &contents)
{
    m_flash = contents.left(kFlashSize);
    if (m_flash.size() < qsizetype(kFlashSize)) m_flash.append(QByteArray(kFlashSize - m_flash.size(), char(0xFF)));
}

void BootMonitorModel::resetLatch()
{
    m_latch.fill(0xFFFFFFFFu);
}

QByteArray BootMonitorModel::feed(const QByteArray &bytes)
{
    QByteArray reply;
    for (char c : bytes) {
        if (m_reset) break;  // the chip is restarting; nothing more is heard
        if (m_pending.isEmpty() && (c == '\n' || c == '\r' || c == ' ')) continue;
        m_pending.append(c);
        if (c == '#') {
            const char letter = m_pending.at(0);
            reply += execute(m_pending);
            m_pending.clear();
            // The version and go handlers clobber the parser's position in
            // the packet: what the packet holds after them is never parsed.
            if (m_rom.losesRestOfPacketAfterVersionOrGo && (letter == 'V' || letter == 'G')) break;
        } else if (m_pending.size() > kMaxCommand) {
            m_pending.clear();
        }
    }
    // A silent monitor still acts on its commands; only its answers are lost.
    return m_silent ? QByteArray() : reply;
}

QByteArray BootMonitorModel::execute(const QByteArray &command)
{
    m_log << QString::fromLatin1(command);
    const char letter = command.at(0);
    const QList<QByteArray> args = command.mid(1, command.size() - 2).split(',');
    const QByteArray prompt = m_interactive ? QByteArray("\n\r>") : QByteArray();
    uint32_t a = 0, b = 0;
    QByteArray answer;
    switch (letter) {
    case 'N':
        m_interactive = false;
        return "\n\r";
    case 'T':
        m_interactive = true;
        return "\n\r>";
    case 'V':
        return m_version + prompt;
    case 'G':
        return prompt;
    case 'W':
        if (args.size() == 2 && parseHex(args[0], a) && parseHex(args[1], b)) writeWord(a, b);
        return prompt;
    case 'w':
        if (args.size() == 2 && parseHex(args[0], a)) {
            uint32_t v = readWord(a);
            // Each read of the result register gives the next word of the last
            // "get" command, once the controller is ready again; before, it reads 0.
            if (a == kEfcFrr) v = busy() || m_frrQueue.isEmpty() ? 0 : m_frrQueue.takeFirst();
            // Reading the status register clears its error flags.
            if (a == kEfcFsr) m_fsr &= ~(kFsrCmdError | kFsrLockError);
            if (m_interactive) return "\n\r0x" + QByteArray::number(v, 16).rightJustified(8, '0') + prompt;
            answer = littleEndian(v);
        } else {
            return prompt;
        }
        break;
    case 'R':
        if (m_interactive || args.size() != 2 || !parseHex(args[0], a) || !parseHex(args[1], b)) return prompt;
        // Larger reads are not something the monitor's buffer can take.
        if (b > kFlashSize) return {};
        answer = readBlock(a, b);
        // The monitor's USB code sends no zero-length packet after a transfer
        // that fills its last packet exactly, so the host does not see the end
        // of such an answer: it arrives in front of the next one.
        if (b > 32 && (b & (b - 1)) == 0) {
            m_heldBack += answer;
            return {};
        }
        break;
    default:
        return prompt;
    }
    if (!m_heldBack.isEmpty()) {
        answer.prepend(m_heldBack);
        m_heldBack.clear();
    }
    return answer;
}

void BootMonitorModel::writeWord(uint32_t address, uint32_t value)
{
    if (address >= kFlashBase && address < kFlashBase + m_flashSize) {
        // Writes into the flash range land in the controller's page buffer,
        // which is indexed by the offset within a page.
        m_latch[((address - kFlashBase) % kPageBytes) / 4] = value;
        return;
    }
    switch (address) {
    case kEfcFmr:
        m_fmr = value;
        return;
    case kEfcFcr:
        flashCommand(value);
        return;
    case kRstcCr:
        if ((value >> 24) == 0xA5 && (value & 1u) && !m_rom.losesReset) m_reset = true;
        return;
    default:
        m_registers[address] = value;
    }
}

uint32_t BootMonitorModel::readWord(uint32_t address) const
{
    if (address >= kFlashBase && address + 4 <= kFlashBase + m_flashSize) {
        const qsizetype off = address - kFlashBase;
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(m_flash[off + i])) << (8 * i);
        return v;
    }
    switch (address) {
    case kEfcFmr: return m_fmr;
    case kEfcFsr: return busy() ? (m_fsr & ~kFsrReady) : (m_fsr | kFsrReady);
    case kEfcFrr: return m_frrQueue.value(0, 0);
    case kChipidCidr: return m_chip.cidr;
    case kChipidExid: return m_chip.exid;
    default: return m_registers.value(address, 0);
    }
}

void BootMonitorModel::flashCommand(uint32_t value)
{
    if (busy()) {
        // The controller takes no command while it programs a page.
        ++m_lostCommands;
        return;
    }
    m_fsr = kFsrReady;
    m_frrQueue.clear();
    // A refused command ends at once, with its error flag.
    auto refuse = [this](uint32_t error) {
        m_fsr |= error;
        m_busyUntilUs = 0;
    };
    // Every command but a page program keeps the controller busy briefly.
    if (m_rom.commandTimeUs > 0) m_busyUntilUs = m_clock() + m_rom.commandTimeUs;
    if ((value >> 24) != 0x5A) {
        return refuse(kFsrCmdError);
    }
    const uint32_t cmd = value & 0xFF;
    const uint32_t arg = (value >> 8) & 0xFFFF;
    switch (cmd) {
    case 0x01:  // write page: programming can only clear bits
    case 0x03:  // erase page and write page
        if (arg >= m_flashSize / kPageBytes) {
            return refuse(kFsrCmdError);
        }
        if (m_lockBits & (1u << (arg / kLockRegionPages))) {
            resetLatch();
            return refuse(kFsrLockError);
        }
        for (uint32_t i = 0; i < kPageBytes / 4; ++i) {
            const qsizetype off = qsizetype(arg) * kPageBytes + 4 * i;
            for (int b = 0; b < 4; ++b) {
                const uint8_t nb = uint8_t(m_latch[i] >> (8 * b));
                const uint8_t old = uint8_t(m_flash[off + b]);
                const uint8_t stuck = m_stuck.value(uint32_t(off + b), 0);
                m_flash[off + b] = char((cmd == 0x03 ? nb : (old & nb)) | stuck);
            }
        }
        resetLatch();
        ++m_pagesWritten;
        m_busyUntilUs = m_pageTimeUs > 0 ? m_clock() + m_pageTimeUs : 0;
        return;
    case 0x05:  // erase all
        m_flash.fill(char(0xFF));
        return;
    case 0x08:  // set lock bit of the region holding the page
    case 0x09:  // clear lock bit
        if (arg >= m_flashSize / kPageBytes) {
            return refuse(kFsrCmdError);
        }
        if (cmd == 0x08) m_lockBits |= 1u << (arg / kLockRegionPages);
        else m_lockBits &= ~(1u << (arg / kLockRegionPages));
        return;
    case 0x0B:  // set GPNVM bit
    case 0x0C:  // clear GPNVM bit
        if (arg > 2) {
            return refuse(kFsrCmdError);
        }
        if (cmd == 0x0B) {
            if (!m_rom.losesGpnvmSet) m_gpnvm |= 1u << arg;
        } else {
            m_gpnvm &= ~(1u << arg);
        }
        return;
    case 0x00: {  // get flash descriptor: bank 0 in one plane, 8 KiB lock regions
        const uint32_t regionBytes = kLockRegionPages * kPageBytes;
        const uint32_t bank = m_chip.bank0Bytes;
        const uint32_t regions = bank / regionBytes;
        m_frrQueue = {0x00000000, bank, m_chip.pageBytes, 1, bank, regions};
        for (uint32_t i = 0; i < regions; ++i) m_frrQueue << regionBytes;
        return;
    }
    case 0x0A:  // get lock bits
        m_frrQueue = {m_lockBits};
        return;
    case 0x0D:  // get GPNVM bits
        m_frrQueue = {m_gpnvm};
        return;
    default:
        return refuse(kFsrCmdError);
    }
}
