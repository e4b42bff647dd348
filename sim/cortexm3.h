#pragma once
// A Cortex-M3 core (Unicorn's) that runs code the tool uploads into the
// simulated chip, against the simulator's memory map: RAM it shares with the
// simulator and device regions whose accesses go to callbacks.

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class CortexM3 {
public:
    // A device region's read (size 1, 2 or 4 bytes, address absolute).
    using Read = std::function<uint32_t(uint32_t address, unsigned size)>;
    // A device region's write; false when nothing may be written there: the
    // run then ends with WroteWhereItMayNot.
    using Write = std::function<bool(uint32_t address, unsigned size, uint32_t value)>;

    struct Outcome {
        enum Kind {
            Returned,          // came back to the caller's return address
            Faulted,           // bus fault, undefined instruction, ...
            PastBound,         // still running after the instruction bound
            WroteWhereItMayNot,
        };
        Kind kind = Returned;
        uint32_t pc = 0;       // where it stopped
        uint32_t address = 0;  // the access that faulted or was refused
        QString cause;
        // One line: what happened, where.
        QString describe() const;
    };

    // The code is called from the chip's ROM (at 0x00180000 on the SAM3U):
    // LR holds this address, and reaching it ends the run. The core maps
    // that page itself; map nothing else there.
    static constexpr uint32_t kRomBase = 0x00180000;
    static constexpr uint32_t kReturnAddress = kRomBase + 0x100;

    CortexM3();
    ~CortexM3();
    CortexM3(const CortexM3 &) = delete;
    CortexM3 &operator=(const CortexM3 &) = delete;

    // False when Unicorn could not start a Cortex-M3.
    bool isValid() const;
    // Host memory the code reads, writes and runs from; it must outlive the
    // core. Base and size are multiples of 4 KiB.
    bool mapRam(uint32_t base, uint8_t *memory, uint32_t size);
    // A region of registers or flash: every access goes to the callbacks.
    // Base and size are multiples of 4 KiB.
    bool mapDevice(uint32_t base, uint32_t size, Read read, Write write);

    // Writes into [begin, end) of mapped RAM end the run with
    // WroteWhereItMayNot (the write itself lands, as on the chip).
    bool guardWrites(uint32_t begin, uint32_t end);

    // Calls the code at entry (Thumb bit set) with SP = sp, the way the ROM
    // monitor's go command does, until it returns, faults, writes where it
    // may not, or has run maxInstructions instructions.
    Outcome call(uint32_t sp, uint32_t entry, uint64_t maxInstructions);

private:
    struct State;
    std::unique_ptr<State> d;
};
