#include "bootmonitormodel.h"

#include "sim/cortexm3.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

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

QByteArray hexAnswer(uint32_t v, int digits)
{
    return "\n\r0x" + QByteArray::number(v, 16).rightJustified(digits, '0');
}

// The peripherals an applet may meet (CHIPID, both flash controllers, the
// reset controller) and the Cortex-M3's system control space.
constexpr uint32_t kPeripheralPage = 0x400E0000;
constexpr uint32_t kPeripheralBytes = 0x2000;
constexpr uint32_t kSystemControlPage = 0xE000E000;

} // namespace

const QList<BootMonitorModel::Chip> &BootMonitorModel::knownChips()
{
    // CHIPID_CIDR values of the datasheets; bank 0 as flash controller 0 describes it.
    // SRAM0 and SRAM1 as the datasheets give them; bank 1 where there is one.
    static const QList<Chip> chips{
        {"sam3u4e", 0x28100960, 0, 128 * 1024, 32 * 1024, 16 * 1024, 128 * 1024},
        {"sam3u2e", 0x281A0760, 0, 128 * 1024, 16 * 1024, 16 * 1024},
        {"sam3u4c", 0x28000960, 0, 128 * 1024, 32 * 1024, 16 * 1024, 128 * 1024},
        {"sam3u1e", 0x28190560, 0, 64 * 1024, 8 * 1024, 8 * 1024},
        {"sam3s4c", 0x28A00960, 0, 256 * 1024, 48 * 1024, 0},
        {"sam3x8e", 0x285E0A60, 0, 256 * 1024, 64 * 1024, 32 * 1024},
    };
    return chips;
}

const BootMonitorModel::Chip *BootMonitorModel::chipNamed(const QString &name)
{
    for (const Chip &c : knownChips())
        if (name.compare(QLatin1String(c.name), Qt::CaseInsensitive) == 0) return &c;
    return nullptr;
}

QByteArray BootMonitorModel::defaultUniqueId()
{
    return QByteArray::fromHex("3C5A2E7104B19F68D20B4E87A1F6530C");
}

void BootMonitorModel::setChip(const Chip &chip)
{
    m_chip = chip;
    setFlashSize(chip.bank0Bytes);
    m_bank0.setDescriptor(chip.bank0Bytes, chip.pageBytes);
    m_sram0.assign(chip.sram0Bytes, 0);
    m_sram1.assign(chip.sram1Bytes, 0);
    const uint32_t bank1 = std::min(chip.bank1Bytes, kFlash1Size);
    m_bank1.setContents({}, bank1);
    m_bank1.setProgrammableBytes(bank1);
}

BootMonitorModel::BootMonitorModel()
{
    m_bank0.setContents({}, kFlashSize);
    m_bank0.setUniqueId(defaultUniqueId());
    // Bank 1's controller describes a full bank, on a chip without one too.
    m_bank1.setDescriptor(kFlash1Size, kPageBytes);
    setRomBehaviour(m_rom);
    setChip(knownChips().first());
}

void BootMonitorModel::setRomBehaviour(const RomBehaviour &rom)
{
    m_rom = rom;
    // Bank 1's controller is never busy.
    m_bank0.setCommandTimeUs(rom.commandTimeUs);
    m_bank0.setLosesGpnvm(rom.losesGpnvmSet, rom.losesGpnvmClear);
    m_bank0.setUniqueIdNeedsScod(rom.uniqueIdNeedsScod);
}

void BootMonitorModel::setClock(const std::function<int64_t()> &nowUs)
{
    m_bank0.setClock(nowUs);
    m_bank1.setClock(nowUs);
}

void BootMonitorModel::restart()
{
    m_reset = false;
    m_interactive = true;
    m_pending.clear();
    m_heldBack.clear();
    m_bank0.restart();
    m_bank1.restart();
    m_sendLeft = 0;
    m_hung = false;
}

void BootMonitorModel::eraseChip()
{
    m_bank0.erase();
    m_bank1.erase();
    m_gpnvm = 0;
    restart();
}

void BootMonitorModel::setFlashSize(uint32_t bytes)
{
    m_bank0.setProgrammableBytes(std::min(bytes, kFlashSize));
}

FlashControllerModel *BootMonitorModel::controllerAt(uint32_t address)
{
    return const_cast<FlashControllerModel *>(std::as_const(*this).controllerAt(address));
}

const FlashControllerModel *BootMonitorModel::controllerAt(uint32_t address) const
{
    if (m_bank0.holdsRegister(address)) return &m_bank0;
    if (m_bank1.holdsRegister(address)) return &m_bank1;
    return nullptr;
}

QByteArray BootMonitorModel::readBlock(uint32_t address, uint32_t size) const
{
    QByteArray out;
    out.reserve(size);
    for (uint32_t i = 0; i < size; ++i) {
        const uint32_t a = address + i;
        if (const qint64 off = bank0Offset(a); off >= 0) {
            // The ROM's block read cannot read the flash: it answers zeros.
            if (m_rom.blockReadOfFlashReadsZeros) out.append('\0');
            else out.append(off < flashSize() ? char(m_bank0.readByte(uint32_t(off))) : char(0xFF));
        } else if (a >= kFlash1Base && a < kFlash1Base + kFlash1Size) {
            out.append(m_rom.blockReadOfFlashReadsZeros ? '\0' : char(uint8_t(readWord(a & ~3u) >> (8 * (a & 3u)))));
        }
        else out.append(char(uint8_t(readWord(a & ~3u) >> (8 * (a & 3u)))));
    }
    return out;
}

QByteArray BootMonitorModel::feed(const QByteArray &bytes)
{
    QByteArray reply;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        // The chip is restarting, or an applet never came back: nothing more is heard.
        if (m_reset || m_hung) break;
        if (m_sendLeft > 0) {
            const qsizetype n = std::min<qsizetype>(m_sendLeft, bytes.size() - i);
            receiveData(bytes.constData() + i, n);
            i += n - 1;
            // The handler frees the packet that carried the data's end.
            if (m_sendLeft == 0 && m_rom.losesRestOfPacketAfterUploadData) break;
            continue;
        }
        const char c = bytes[i];
        if (m_pending.isEmpty() && (c == '\n' || c == '\r' || c == ' ')) continue;
        m_pending.append(c);
        if (c == '#') {
            const char letter = m_pending.at(0);
            reply += execute(m_pending);
            m_pending.clear();
            // The version, send and go handlers clobber the parser's position
            // in the packet: what the packet holds after them is never parsed
            // (after "S", the start of its data is lost and the monitor waits
            // for the whole size in the packets to come).
            if ((m_rom.losesRestOfPacketAfterVersionOrGo && (letter == 'V' || letter == 'G'))
                || (m_rom.losesRestOfPacketAfterSend && letter == 'S'))
                break;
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
        if (args.size() == 1 && parseHex(args[0], a)) runApplet(a);
        return m_hung ? QByteArray() : prompt;
    case 'S':
        // Raw data follows: size bytes, whatever they hold.
        if (args.size() == 2 && parseHex(args[0], a) && parseHex(args[1], b)) {
            m_sendAddress = m_sendStart = a;
            m_sendLeft = b;
        }
        return prompt;
    case 'O':
    case 'H':
        if (args.size() == 2 && parseHex(args[0], a) && parseHex(args[1], b)) {
            if (inRomWorkArea(a)) {
                hang(QStringLiteral("%1: writes the monitor's own memory").arg(QString::fromLatin1(command)));
                return {};
            }
            const unsigned size = letter == 'O' ? 1 : 2;
            if (uint8_t *p = sramAt(a); p && sramAt(a + size - 1)) {
                for (unsigned i = 0; i < size; ++i) p[i] = uint8_t(b >> (8 * i));
            } else {
                // Elsewhere the byte or halfword lands in its word.
                const unsigned shift = 8 * (a & 3u);
                const uint32_t mask = (size == 1 ? 0xFFu : 0xFFFFu) << shift;
                writeWord(a & ~3u, (readWord(a & ~3u) & ~mask) | ((b << shift) & mask));
            }
        }
        return prompt;
    case 'o':
    case 'h':
        if (args.size() == 2 && parseHex(args[0], a)) {
            const unsigned size = letter == 'o' ? 1 : 2;
            const uint32_t v = load(a, size);
            if (m_interactive) return hexAnswer(v, 2 * size) + prompt;
            answer = littleEndian(v).left(size);
        } else {
            return prompt;
        }
        break;
    case 'W':
        if (args.size() == 2 && parseHex(args[0], a) && parseHex(args[1], b)) {
            if (inRomWorkArea(a) || inRomWorkArea(a + 3)) {
                hang(QStringLiteral("%1: writes the monitor's own memory").arg(QString::fromLatin1(command)));
                return {};
            }
            writeWord(a, b);
        }
        return prompt;
    case 'w':
        if (args.size() == 2 && parseHex(args[0], a)) {
            const uint32_t v = loadWord(a);
            if (m_interactive) return hexAnswer(v, 8) + prompt;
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
    if (uint8_t *p = sramAt(address); p && sramAt(address + 3)) {
        for (int i = 0; i < 4; ++i) p[i] = uint8_t(value >> (8 * i));
        return;
    }
    // Writes into a bank land in its controller's page latch.
    if (const qint64 off = bank0Offset(address); off >= 0 && m_bank0.latchWord(uint32_t(off), value)) return;
    if (address >= kFlash1Base && m_bank1.latchWord(address - kFlash1Base, value)) return;
    if (FlashControllerModel *controller = controllerAt(address)) {
        controller->writeRegister(address - controller->base(), value);
        return;
    }
    switch (address) {
    case kRstcCr:
        if ((value >> 24) == 0xA5 && (value & 1u) && !m_rom.losesReset) m_reset = true;
        return;
    default:
        m_registers[address] = value;
    }
}

uint32_t BootMonitorModel::readWord(uint32_t address) const
{
    if (const uint8_t *p = sramAt(address); p && sramAt(address + 3))
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    if (address >= kFlash1Base && address < kFlash1Base + kFlash1Size) {
        const uint32_t off = address - kFlash1Base;
        uint32_t v = 0xFFFFFFFFu;
        if (off + 4 <= uint32_t(m_bank1.contents().size())) {
            v = 0;
            for (uint32_t i = 0; i < 4; ++i) v |= uint32_t(m_bank1.readByte(off + i)) << (8 * i);
        }
        return v;
    }
    if (const qint64 off = bank0Offset(address); off >= 0 && off + 4 <= flashSize()) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < 4; ++i) v |= uint32_t(m_bank0.readByte(uint32_t(off) + i)) << (8 * i);
        return v;
    }
    if (const FlashControllerModel *controller = controllerAt(address))
        return controller->peekRegister(address - controller->base());
    switch (address) {
    case kChipidCidr: return m_chip.cidr;
    case kChipidExid: return m_chip.exid;
    case kCpuid: return kCpuidValue;
    default: return m_registers.value(address, 0);
    }
}

uint32_t BootMonitorModel::loadWord(uint32_t address)
{
    if (FlashControllerModel *controller = controllerAt(address))
        return controller->readRegister(address - controller->base());
    return readWord(address);
}

uint32_t BootMonitorModel::load(uint32_t address, unsigned size)
{
    if (size >= 4) return loadWord(address);
    const uint32_t v = loadWord(address & ~3u) >> (8 * (address & 3u));
    return size == 1 ? (v & 0xFFu) : (v & 0xFFFFu);
}

qint64 BootMonitorModel::bank0Offset(uint32_t address) const
{
    const uint32_t bank = std::min(m_chip.bank0Bytes, kFlashSize);
    if (bank == 0 || address < kFlashBase || address - kFlashBase >= kFlash0RegionBytes) return -1;
    return (address - kFlashBase) % bank;
}

bool BootMonitorModel::inRomWorkArea(uint32_t address) const
{
    if (!m_rom.guardsRomWorkArea || address < kSram0Base || address - kSram0Base >= m_sram0.size()) return false;
    const uint32_t off = address - kSram0Base;
    return off < kRomVariablesBytes || off >= m_sram0.size() - kRomStackBytes;
}

void BootMonitorModel::hang(const QString &line)
{
    m_appletFaults << line;
    m_hung = true;
}

uint8_t *BootMonitorModel::sramAt(uint32_t address)
{
    return const_cast<uint8_t *>(std::as_const(*this).sramAt(address));
}

const uint8_t *BootMonitorModel::sramAt(uint32_t address) const
{
    if (address >= kSram0Base && address - kSram0Base < m_sram0.size()) return m_sram0.data() + (address - kSram0Base);
    if (address >= kSram1Base && address - kSram1Base < m_sram1.size()) return m_sram1.data() + (address - kSram1Base);
    return nullptr;
}

QByteArray BootMonitorModel::sram(uint32_t address, uint32_t size) const
{
    QByteArray out;
    for (uint32_t i = 0; i < size; ++i) {
        const uint8_t *p = sramAt(address + i);
        out.append(p ? char(*p) : '\0');
    }
    return out;
}

// The data of "S": into SRAM, byte by byte. A byte outside the chip's SRAM
// is a bus fault in the monitor, and one into its own memory tramples it:
// either way it hangs.
void BootMonitorModel::receiveData(const char *data, qsizetype size)
{
    for (qsizetype i = 0; i < size; ++i, ++m_sendAddress, --m_sendLeft) {
        uint8_t *p = sramAt(m_sendAddress);
        if (!p || inRomWorkArea(m_sendAddress)) {
            hang(QStringLiteral("S%1,%2 (upload): byte %3 goes to 0x%4, %5")
                     .arg(m_sendStart, 8, 16, QLatin1Char('0'))
                     .arg(m_sendAddress - m_sendStart + m_sendLeft, 8, 16, QLatin1Char('0'))
                     .arg(m_sendAddress - m_sendStart)
                     .arg(m_sendAddress, 8, 16, QLatin1Char('0'))
                     .arg(p ? QStringLiteral("the monitor's own memory") : QStringLiteral("outside the chip's SRAM")));
            m_sendLeft = 0;
            return;
        }
        *p = uint8_t(data[i]);
    }
}

// "G" on a Cortex-M: the ROM sets MSP from the word at the address, calls the
// address in the next word with BLX, and restores its own stack pointer once
// the code returns with "bx lr". Code that never returns hangs the monitor:
// it answers nothing more until the chip restarts.
void BootMonitorModel::runApplet(uint32_t address)
{
    const uint32_t sp = readWord(address);
    const uint32_t entry = readWord(address + 4);
    CortexM3 cpu;
    cpu.mapRam(kSram0Base, m_sram0.data(), uint32_t(m_sram0.size()));
    if (!m_sram1.empty()) cpu.mapRam(kSram1Base, m_sram1.data(), uint32_t(m_sram1.size()));
    if (m_rom.guardsRomWorkArea) {
        cpu.guardWrites(kSram0Base, kSram0Base + kRomVariablesBytes);
        cpu.guardWrites(kSram0Base + uint32_t(m_sram0.size()) - kRomStackBytes, kSram0Base + uint32_t(m_sram0.size()));
    }
    // Bank 0 reads its contents through its whole region, even where the
    // controller refuses to program; word stores fill the page latch as "W"
    // does. The latch takes 32-bit stores only: a narrower one is a bus fault.
    cpu.mapDevice(kFlashBase, kFlash0RegionBytes,
                  [this](uint32_t a, unsigned size) {
                      const uint32_t off = uint32_t(bank0Offset(a));
                      uint32_t v = 0;
                      for (unsigned i = 0; i < size && off + i < kFlashSize; ++i)
                          v |= uint32_t(m_bank0.readByte(off + i)) << (8 * i);
                      return v;
                  },
                  [this](uint32_t a, unsigned size, uint32_t value) {
                      if (size != 4) return false;
                      writeWord(a, value);
                      return true;
                  });
    // Bank 1 likewise, where the chip has one; elsewhere it reads erased and
    // takes nothing.
    cpu.mapDevice(kFlash1Base, kFlash1Size, [this](uint32_t a, unsigned size) { return load(a, size); },
                  [this](uint32_t a, unsigned size, uint32_t value) {
                      if (size != 4 || a - kFlash1Base >= uint32_t(m_bank1.contents().size())) return false;
                      writeWord(a, value);
                      return true;
                  });
    // Of the peripherals only the flash controllers' mode and command
    // registers take writes from an applet; anything else (CHIPID, the reset
    // controller, ...) is a write it has no business doing.
    cpu.mapDevice(kPeripheralPage, kPeripheralBytes,
                  [this](uint32_t a, unsigned size) {
                      // While a page program's few milliseconds run out, the
                      // applet polling FSR waits instead of spinning the
                      // host's CPU, which other simulated chips share.
                      if ((a & ~3u) == m_bank0.base() + FlashControllerModel::kStatusRegister)
                          m_bank0.pauseForStatusPoll();
                      return load(a, size);
                  },
                  [this](uint32_t a, unsigned size, uint32_t value) {
                      const FlashControllerModel *controller = controllerAt(a);
                      if (size != 4 || !controller || !FlashControllerModel::writableRegister(a - controller->base()))
                          return false;
                      writeWord(a, value);
                      return true;
                  });
    cpu.mapDevice(kSystemControlPage, 0x1000, [this](uint32_t a, unsigned size) { return load(a, size); },
                  [](uint32_t, unsigned, uint32_t) { return false; });
    const CortexM3::Outcome outcome = cpu.isValid() ? cpu.call(sp, entry, m_appletBound) : CortexM3::Outcome{
        CortexM3::Outcome::Faulted, entry, entry, QStringLiteral("the Cortex-M3 emulation did not start")};
    if (outcome.kind == CortexM3::Outcome::Returned) {
        // The monitor is the applet's caller: it takes nothing in until then.
        if (m_appletStallMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_appletStallMs));
        return;
    }
    hang(QStringLiteral("G%1 (SP 0x%2, entry 0x%3): %4")
             .arg(address, 8, 16, QLatin1Char('0'))
             .arg(sp, 8, 16, QLatin1Char('0'))
             .arg(entry, 8, 16, QLatin1Char('0'))
             .arg(outcome.describe()));
}
