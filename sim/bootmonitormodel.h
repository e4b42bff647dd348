#pragma once
// The simulated module's boot monitor: the monitor's command protocol with the
// microcontroller's flash banks (each with its controller), SRAM and reset
// controller behind it.
// Code uploaded with "S" runs on an emulated Cortex-M3 on "G". It models the
// device, not the tool: tests read back what would be in flash.

#include "sim/flashcontrollermodel.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

// How the ROM monitor really answers, as public SAM-BA clients record it. Each
// behaviour is on by default and can be switched off, so that a test can show
// what a tool that ignores it runs into.
struct RomBehaviour {
    // "R" (block read) of the flash answers zeros; word reads ("w") and block
    // reads of SRAM and registers are right.
    bool blockReadOfFlashReadsZeros = true;
    // The version ("V#") and go ("G") handlers leave the parser's position
    // behind: the rest of the USB packet that carried them is lost.
    bool losesRestOfPacketAfterVersionOrGo = true;
    // The send handler ("S") may do the same with the start of its data when
    // the data share the command's packet: clients send them apart because
    // the ROM "gets confused" otherwise. What exactly it does is not
    // recorded, and a pseudo-terminal cannot keep two quick writes apart on a
    // busy machine, so this is off unless asked for.
    bool losesRestOfPacketAfterSend = false;
    // The send handler copies exactly the bytes it was told and frees the
    // packet that carried the last of them: whatever follows the data in
    // that packet is lost.
    bool losesRestOfPacketAfterUploadData = true;
    // "Start Read Unique Identifier" shows the identifier only while FMR's
    // SCOD bit (sequential code optimisation disable) is set; without it the
    // flash's read path keeps serving the array's own words.
    bool uniqueIdNeedsScod = true;
    // The monitor's own memory: its variables in the first 4 KiB of SRAM0,
    // its stack in the last 1 KiB. An upload, a write command or an applet
    // that writes there tramples the monitor, which hangs.
    bool guardsRomWorkArea = true;
    // How long the flash controller's commands other than page programs (get
    // descriptor, lock and GPNVM bits) keep FRDY at 0. FRR holds their answer
    // only once FRDY is back; before that it reads 0.
    int64_t commandTimeUs = 200;
    // The set-GPNVM command is taken (FRDY, no error) but the bit stays clear.
    bool losesGpnvmSet = false;
    // The clear-GPNVM command is taken likewise, but the bit stays set.
    bool losesGpnvmClear = false;
    // The reset controller ignores the reset: the chip stays in its monitor.
    bool losesReset = false;
};

class BootMonitorModel {
public:
    static constexpr uint32_t kFlashBase = 0x00080000;
    static constexpr uint32_t kFlashSize = 128 * 1024;
    static constexpr uint32_t kPageBytes = FlashControllerModel::kPageBytes;
    static constexpr uint32_t kPageCount = kFlashSize / kPageBytes;
    // The flash controllers' registers: bank 0's, and bank 1's (the SAM3U4's
    // other 128 KiB).
    static constexpr uint32_t kEfc0Base = 0x400E0800;
    static constexpr uint32_t kEfc1Base = 0x400E0A00;
    static constexpr uint32_t kRstcCr = 0x400E1200;
    static constexpr uint32_t kChipidCidr = 0x400E0740;
    static constexpr uint32_t kChipidExid = 0x400E0744;
    static constexpr uint32_t kFlash1Base = 0x00100000;
    static constexpr uint32_t kFlash1Size = 128 * 1024;
    // Bank 0 shows up again and again through this region: the address lines
    // above its size are not decoded, so 0xE0000 is bank 0 as well.
    static constexpr uint32_t kFlash0RegionBytes = 512 * 1024;
    // SRAM0 (the monitor's variables at its start, applets above) and SRAM1;
    // their sizes are the chip's. The SAM3U4's:
    static constexpr uint32_t kSram0Base = 0x20000000;
    static constexpr uint32_t kSram0Size = 32 * 1024;
    static constexpr uint32_t kSram1Base = 0x20080000;
    static constexpr uint32_t kSram1Size = 16 * 1024;
    // What the ROM monitor keeps for itself in SRAM0.
    static constexpr uint32_t kRomVariablesBytes = 0x1000;
    static constexpr uint32_t kRomStackBytes = 0x400;
    // The Cortex-M3's CPUID register and what an r2p0 core answers.
    static constexpr uint32_t kCpuid = 0xE000ED00;
    static constexpr uint32_t kCpuidValue = 0x412FC230;
    // Instructions an applet may run before it counts as hung. 64 pages at
    // 4 ms each, FRDY polled in real time, take about 8 million here; a loop
    // that never ends is caught within a second or so.
    static constexpr uint64_t kDefaultAppletInstructionBound = 50'000'000;
    // Flash status bits.
    static constexpr uint32_t kFsrReady = FlashControllerModel::kStatusReady;
    static constexpr uint32_t kFsrCmdError = FlashControllerModel::kStatusCommandError;
    static constexpr uint32_t kFsrLockError = FlashControllerModel::kStatusLockError;
    // The monitor's version line ("V#").
    static constexpr const char *kVersion = "v1.1 Calder boot monitor (simulated)\n\r";
    // The identifier of a module nobody gave one, in address order.
    static QByteArray defaultUniqueId();

    // What the chip identification registers and the flash descriptor say.
    struct Chip {
        const char *name;  // as --chip takes it
        uint32_t cidr;
        uint32_t exid;
        uint32_t bank0Bytes;
        uint32_t sram0Bytes = kSram0Size;
        uint32_t sram1Bytes = kSram1Size;
        // Flash bank 1 behind the second controller; 0 for a chip with one bank.
        uint32_t bank1Bytes = 0;
        uint32_t pageBytes = kPageBytes;  // as the flash descriptor gives it
    };
    // The SAM3U4E first (the module's chip), then others of its family and
    // chips of other families.
    static const QList<Chip> &knownChips();
    static const Chip *chipNamed(const QString &name);

    BootMonitorModel();
    // The flash controllers refer to the chip's GPNVM bits here.
    BootMonitorModel(const BootMonitorModel &) = delete;
    BootMonitorModel &operator=(const BootMonitorModel &) = delete;

    // Another chip: its identification and bank 0's size (at most kFlashSize).
    void setChip(const Chip &chip);
    const Chip &chip() const { return m_chip; }
    // A monitor that takes commands but answers nothing.
    void setSilent(bool silent) { m_silent = silent; }
    void setRomBehaviour(const RomBehaviour &rom);
    // What "V#" answers instead of kVersion (a monitor that answers noise).
    void setVersionText(const QByteArray &text) { m_version = text; }
    const RomBehaviour &romBehaviour() const { return m_rom; }

    // Takes one USB packet as it arrives on the line and returns the monitor's
    // answer. Commands may be split across packets or share one.
    QByteArray feed(const QByteArray &bytes);

    // The device's clock in microseconds: the flash controller's busy time is
    // measured with it. Defaults to a monotonic clock.
    void setClock(const std::function<int64_t()> &nowUs);
    // How long a page program (erase and write) keeps FRDY at 0. While busy the
    // controller ignores further commands. 0 makes every command immediate.
    void setPageProgramTimeUs(int64_t us) { m_bank0.setPageProgramTimeUs(us); }
    // A flash controller that takes fewer pages than its chip's descriptor
    // says (setChip sets both): pages beyond it are refused with a command error.
    void setFlashSize(uint32_t bytes);
    uint32_t flashSize() const { return m_bank0.programmableBytes(); }
    // A worn flash cell: at this offset the bits of mask no longer program to
    // 0 and read 1 after every page write.
    void setStuckBits(uint32_t offset, uint8_t mask) { m_bank0.setStuckBits(offset, mask); }
    // Commands given to bank 0's flash controller while it was busy, and lost.
    int commandsLostWhileBusy() const { return m_bank0.commandsLostWhileBusy(); }

    // The chip's unique identifier: 16 bytes in address order (shorter is
    // padded with zeros, longer cut). Flash controller 0's "Start Read Unique
    // Identifier" shows it in place of bank 0 until "Stop Read Unique
    // Identifier"; it survives restarts and the chip's erase.
    void setUniqueId(const QByteArray &id) { m_bank0.setUniqueId(id); }
    const QByteArray &uniqueId() const { return m_bank0.uniqueId(); }
    // A controller that ignores both commands: FRDY stays up, no error, and
    // the flash reads as it is.
    void setIgnoresUniqueIdCommands(bool ignores) { m_bank0.setIgnoresUniqueIdCommands(ignores); }
    // True between the start and the stop command.
    bool inUniqueIdMode() const { return m_bank0.inUniqueIdMode(); }

    // Flash bank 0 (erased bytes are FF).
    const QByteArray &flash() const { return m_bank0.contents(); }
    // Flash bank 1 (empty for a chip with one bank).
    const QByteArray &flash1() const { return m_bank1.contents(); }
    void setFlash(const QByteArray &contents) { m_bank0.setContents(contents, kFlashSize); }
    // General-purpose NVM bits; bit 1 set means boot from flash.
    uint32_t gpnvm() const { return m_gpnvm; }
    uint32_t flashMode() const { return m_bank0.mode(); }
    // The chip starts again (power-on or reset): the monitor's session state
    // goes, the flash, its boot bits and lock bits stay.
    void restart();
    // The chip's erase: flash, GPNVM and lock bits cleared, so it starts in its monitor.
    void eraseChip();
    void setGpnvm(uint32_t bits) { m_gpnvm = bits; }
    // Lock bits of bank 0's 8 KiB regions (bit n: region n), as an earlier
    // session may have left them.
    void setLockBits(uint32_t bits) { m_bank0.setLockBits(bits); }
    uint32_t lockBits() const { return m_bank0.lockBits(); }
    // A processor reset was requested: the session is over.
    bool resetReceived() const { return m_reset; }
    // Every command received, "#" included, in order.
    const QStringList &commandLog() const { return m_log; }
    // Pages bank 0's controller programmed.
    int pagesWritten() const { return m_bank0.pagesWritten(); }

    // SRAM as code uploaded with "S" and applets left it (size bytes from address).
    QByteArray sram(uint32_t address, uint32_t size) const;
    // The instruction bound of code started with "G" (at least 1).
    void setAppletInstructionBound(uint64_t instructions) { m_appletBound = std::max<uint64_t>(instructions, 1); }
    // Code started with "G" comes back this much later than it would (a chip
    // that stalls): the monitor reads and answers nothing meanwhile.
    void setAppletStallMs(int ms) { m_appletStallMs = std::max(ms, 0); }
    // Code started with "G" that faulted, ran past its bound or wrote where it
    // may not, one line each. The monitor then hangs until the chip restarts.
    const QStringList &appletFaults() const { return m_appletFaults; }
    bool hung() const { return m_hung; }

private:
    QByteArray execute(const QByteArray &command);
    void writeWord(uint32_t address, uint32_t value);
    uint32_t readWord(uint32_t address) const;
    // A word read as the bus does it: FSR reads clear the error flags, FRR
    // reads take the next word of the last "get" command.
    uint32_t loadWord(uint32_t address);
    uint32_t load(uint32_t address, unsigned size);
    // The offset into bank 0 of an address in its region, or -1.
    qint64 bank0Offset(uint32_t address) const;
    // True for an address in the monitor's own memory (when guarded).
    bool inRomWorkArea(uint32_t address) const;
    // Records an applet fault (or the monitor's own, trampled) and hangs.
    void hang(const QString &line);
    uint8_t *sramAt(uint32_t address);
    const uint8_t *sramAt(uint32_t address) const;
    void receiveData(const char *data, qsizetype size);
    void runApplet(uint32_t address);
    // The controller whose register is at the word address, or none.
    FlashControllerModel *controllerAt(uint32_t address);
    const FlashControllerModel *controllerAt(uint32_t address) const;
    QByteArray readBlock(uint32_t address, uint32_t size) const;

    RomBehaviour m_rom;
    QByteArray m_version = kVersion;
    QByteArray m_pending;
    QHash<uint32_t, uint32_t> m_registers;
    QStringList m_log;
    // An answer whose USB transfer did not complete; the host sees it only in
    // front of the next answer.
    QByteArray m_heldBack;
    // General-purpose NVM bits, set and cleared through bank 0's controller.
    uint32_t m_gpnvm = 0;
    // Bank 0's controller takes every modelled command and its commands take
    // time. Bank 1's takes page programs, erase all and the "get" commands,
    // each at once; its lock bits are not modelled (always clear), and on a
    // chip without bank 1 it refuses all but the "get" commands.
    FlashControllerModel m_bank0{kEfc0Base, {}, m_gpnvm};
    FlashControllerModel m_bank1{kEfc1Base, {.lockCommands = false, .gpnvmCommands = false, .uniqueIdCommands = false},
                                 m_gpnvm};
    bool m_interactive = true;
    bool m_reset = false;
    bool m_silent = false;
    Chip m_chip;
    std::vector<uint8_t> m_sram0;
    std::vector<uint8_t> m_sram1;
    // "S" data still to come, and where it goes.
    uint32_t m_sendAddress = 0;
    uint32_t m_sendLeft = 0;
    uint32_t m_sendStart = 0;
    uint64_t m_appletBound = kDefaultAppletInstructionBound;
    int m_appletStallMs = 0;
    QStringList m_appletFaults;
    bool m_hung = false;
};
