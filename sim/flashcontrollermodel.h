#pragma once
// One flash bank of the simulated chip with its embedded flash controller:
// the controller's four registers (mode, command, status, result), its page
// latch, the bank's array, lock bits and busy time, and the commands by their
// codes. The SAM3U has one controller per bank; BootMonitorModel maps each at
// its address. Written from the chip's documentation, apart from the tool's
// code, so that the two can disagree.

#include <QByteArray>
#include <QHash>
#include <QList>

#include <array>
#include <cstdint>
#include <functional>

class FlashControllerModel {
public:
    // Register offsets from the controller's base address.
    static constexpr uint32_t kModeRegister = 0x0;
    static constexpr uint32_t kCommandRegister = 0x4;
    static constexpr uint32_t kStatusRegister = 0x8;
    static constexpr uint32_t kResultRegister = 0xC;
    static constexpr uint32_t kRegisterSpan = 0x10;

    // The command register's word: key in bits 31-24, argument in 23-8,
    // command in 7-0. A word with another key is refused.
    static constexpr uint32_t kCommandKey = 0x5A;
    enum Command : uint8_t {
        GetDescriptor = 0x00,
        WritePage = 0x01,
        WritePageAndLock = 0x02,
        EraseAndWritePage = 0x03,
        EraseWritePageAndLock = 0x04,
        EraseAll = 0x05,
        SetLockBit = 0x08,
        ClearLockBit = 0x09,
        GetLockBits = 0x0A,
        SetGpnvmBit = 0x0B,
        ClearGpnvmBit = 0x0C,
        GetGpnvmBits = 0x0D,
        StartReadUniqueId = 0x0E,
        StopReadUniqueId = 0x0F,
    };
    static constexpr uint32_t commandWord(Command command, uint32_t argument = 0)
    {
        return kCommandKey << 24 | (argument & 0xFFFFu) << 8 | command;
    }

    // Status bits.
    static constexpr uint32_t kStatusReady = 1u << 0;
    static constexpr uint32_t kStatusCommandError = 1u << 1;
    static constexpr uint32_t kStatusLockError = 1u << 2;
    // The mode register's sequential code optimisation disable bit.
    static constexpr uint32_t kModeScod = 1u << 16;

    static constexpr uint32_t kPageBytes = 256;
    // Lock regions: 8 KiB each.
    static constexpr uint32_t kLockRegionPages = 32;
    // The general-purpose NVM bits a set or clear command may name.
    static constexpr uint32_t kGpnvmBits = 3;
    static constexpr int kUniqueIdBytes = 16;

    // What a bank's controller takes beyond page programs, erase all and the
    // "get" commands; the others are refused with a command error.
    struct Features {
        // Set and clear lock bit (without them the lock bits read clear).
        bool lockCommands = true;
        // Set and clear GPNVM bit: the controller that owns the chip's bits.
        bool gpnvmCommands = true;
        // Start and stop read unique identifier.
        bool uniqueIdCommands = true;
    };

    // gpnvm: the chip's general-purpose NVM bits, which every controller
    // answers and the one with gpnvmCommands sets and clears.
    FlashControllerModel(uint32_t base, Features features, uint32_t &gpnvm);
    FlashControllerModel(const FlashControllerModel &) = delete;
    FlashControllerModel &operator=(const FlashControllerModel &) = delete;

    uint32_t base() const { return m_base; }
    // True for the word address of one of its registers.
    bool holdsRegister(uint32_t address) const;
    // True for the registers software writes: mode and command.
    static bool writableRegister(uint32_t offset);
    // A register as it reads, without the side effects of a bus read.
    uint32_t peekRegister(uint32_t offset) const;
    // A bus read: the status read clears the error flags, each result read
    // takes the next word of the last "get" command once FRDY is back (0 before).
    uint32_t readRegister(uint32_t offset);
    // A bus write: the mode register stores, the command register runs the
    // command; the read-only registers ignore it.
    void writeRegister(uint32_t offset, uint32_t value);

    // The bank's array (erased bytes are FF), cut or filled with FF to size.
    void setContents(const QByteArray &contents, uint32_t size);
    const QByteArray &contents() const { return m_array; }
    // Byte off of the array as a read sees it: the identifier while the
    // unique-identifier mode shows it. off must lie in the array.
    uint8_t readByte(uint32_t off) const;
    // A word store into the bank lands in the page latch, indexed by the
    // offset within a page. False beyond the pages the controller takes.
    bool latchWord(uint32_t off, uint32_t value);
    // The pages the controller programs: whole pages, at most the array.
    void setProgrammableBytes(uint32_t bytes);
    uint32_t programmableBytes() const { return m_programmableBytes; }
    // What "get descriptor" answers: one plane of bankBytes in 8 KiB lock regions.
    void setDescriptor(uint32_t bankBytes, uint32_t pageBytes);

    // The chip starts again: the controller's state goes, the array and its
    // lock bits stay.
    void restart();
    // The chip's erase: array and lock bits cleared.
    void erase();

    // The device's clock in microseconds, which busy times are measured with.
    void setClock(std::function<int64_t()> nowUs) { m_clock = std::move(nowUs); }
    // How long a page program keeps FRDY at 0; 0 makes it immediate.
    void setPageProgramTimeUs(int64_t us) { m_pageTimeUs = us; }
    // How long the other commands keep FRDY at 0; 0 makes them immediate.
    void setCommandTimeUs(int64_t us) { m_commandTimeUs = us; }
    // Set or clear GPNVM bit taken (FRDY, no error) without changing the bit.
    void setLosesGpnvm(bool set, bool clear);
    // The identifier is shown only when SCOD was set as the mode started.
    void setUniqueIdNeedsScod(bool needs) { m_uniqueIdNeedsScod = needs; }
    // Ignores both unique-identifier commands: FRDY stays up, no error.
    void setIgnoresUniqueIdCommands(bool ignores) { m_ignoresUniqueId = ignores; }
    void setUniqueId(const QByteArray &id);
    const QByteArray &uniqueId() const { return m_uniqueId; }
    bool inUniqueIdMode() const { return m_uniqueIdMode; }

    void setLockBits(uint32_t bits) { m_lockBits = bits; }
    uint32_t lockBits() const { return m_lockBits; }
    // A worn cell of the array: the bits of mask no longer program to 0.
    void setStuckBits(uint32_t offset, uint8_t mask) { m_stuck[offset] = mask; }
    uint32_t mode() const { return m_mode; }
    int pagesWritten() const { return m_pagesWritten; }
    // Commands written while the controller was busy, and lost.
    int commandsLostWhileBusy() const { return m_lostCommands; }
    // FRDY is low.
    bool busy() const;
    // An applet polls the status register: while a page program runs out it
    // waits instead of spinning the host's CPU, but no more than twice a page
    // time per program, so a controller busy for longer (or a clock that
    // stands still) is polled at full speed.
    void pauseForStatusPoll();

private:
    void command(uint32_t word);
    void refuse(uint32_t error);
    void programPage(uint32_t page, bool erase);

    uint32_t m_base;
    Features m_features;
    uint32_t &m_gpnvm;
    QByteArray m_array;
    uint32_t m_programmableBytes = 0;
    uint32_t m_descriptorBytes = 0;
    uint32_t m_descriptorPageBytes = kPageBytes;
    std::array<uint32_t, kPageBytes / 4> m_latch{};
    uint32_t m_mode = 0;
    uint32_t m_status = kStatusReady;
    // The words the last "get" command left for the result register.
    QList<uint32_t> m_results;
    uint32_t m_lockBits = 0;
    QHash<uint32_t, uint8_t> m_stuck;
    std::function<int64_t()> m_clock;
    int64_t m_pageTimeUs = 0;
    int64_t m_commandTimeUs = 0;
    int64_t m_busyUntilUs = 0;
    // How long an applet's polls of the current page program have slept.
    int64_t m_pollSleptUs = 0;
    bool m_losesGpnvmSet = false;
    bool m_losesGpnvmClear = false;
    bool m_uniqueIdNeedsScod = true;
    bool m_ignoresUniqueId = false;
    QByteArray m_uniqueId;
    bool m_uniqueIdMode = false;
    // The mode serves the identifier (SCOD was set when it started).
    bool m_uniqueIdShown = false;
    int m_pagesWritten = 0;
    int m_lostCommands = 0;
};
