#include "cortexm3.h"

#include <unicorn/unicorn.h>

#include <deque>
#include <vector>

namespace {

QString hex(uint32_t v)
{
    return QStringLiteral("0x%1").arg(v, 8, 16, QLatin1Char('0'));
}

} // namespace

struct CortexM3::State {
    struct Device {
        State *state;
        uint32_t base;
        Read read;
        Write write;
    };
    uc_engine *uc = nullptr;
    // Unicorn keeps pointers to these for its callbacks.
    std::deque<Device> devices;
    std::vector<uint8_t> rom;
    std::vector<std::pair<uint64_t, uint64_t>> rams;  // begin, end
    uc_hook invalidHook = 0;
    // What ended the run from inside a callback.
    bool refused = false;
    bool invalid = false;
    uc_mem_type invalidType = UC_MEM_READ;
    uint32_t badAddress = 0;

    static uint64_t onRead(uc_engine *, uint64_t offset, unsigned size, void *user)
    {
        auto *dev = static_cast<Device *>(user);
        return dev->read(dev->base + uint32_t(offset), size);
    }

    static void onWrite(uc_engine *uc, uint64_t offset, unsigned size, uint64_t value, void *user)
    {
        auto *dev = static_cast<Device *>(user);
        const uint32_t address = dev->base + uint32_t(offset);
        if (dev->write(address, size, uint32_t(value))) return;
        if (!dev->state->refused) {
            dev->state->refused = true;
            dev->state->badAddress = address;
        }
        uc_emu_stop(uc);
    }

    static void onGuardedWrite(uc_engine *uc, uc_mem_type, uint64_t address, int, int64_t, void *user)
    {
        auto *s = static_cast<State *>(user);
        if (!s->refused) {
            s->refused = true;
            s->badAddress = uint32_t(address);
        }
        uc_emu_stop(uc);
    }

    static bool onInvalid(uc_engine *, uc_mem_type type, uint64_t address, int, int64_t, void *user)
    {
        auto *s = static_cast<State *>(user);
        s->invalid = true;
        s->invalidType = type;
        s->badAddress = uint32_t(address);
        return false;  // stop with the error
    }
};

CortexM3::CortexM3() : d(std::make_unique<State>())
{
    if (uc_open(UC_ARCH_ARM, uc_mode(UC_MODE_THUMB | UC_MODE_MCLASS), &d->uc) != UC_ERR_OK) {
        d->uc = nullptr;
        return;
    }
    uc_ctl_set_cpu_model(d->uc, UC_CPU_ARM_CORTEX_M3);
    // The ROM page the code returns to: never executed, the run ends on arrival.
    // It reads as "b ." loops, so a stray jump into it spins until the bound.
    d->rom.assign(0x1000, 0);
    for (size_t i = 0; i + 1 < d->rom.size(); i += 2) {
        d->rom[i] = 0xFE;
        d->rom[i + 1] = 0xE7;
    }
    if (uc_mem_map_ptr(d->uc, kRomBase, d->rom.size(), UC_PROT_READ | UC_PROT_EXEC, d->rom.data()) != UC_ERR_OK
        || uc_hook_add(d->uc, &d->invalidHook, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(&State::onInvalid),
                       d.get(), 1, 0)
               != UC_ERR_OK) {
        uc_close(d->uc);
        d->uc = nullptr;
    }
}

CortexM3::~CortexM3()
{
    if (d->uc) uc_close(d->uc);
}

bool CortexM3::isValid() const
{
    return d->uc != nullptr;
}

bool CortexM3::mapRam(uint32_t base, uint8_t *memory, uint32_t size)
{
    if (!d->uc || uc_mem_map_ptr(d->uc, base, size, UC_PROT_ALL, memory) != UC_ERR_OK) return false;
    d->rams.emplace_back(base, uint64_t(base) + size);
    return true;
}

bool CortexM3::mapDevice(uint32_t base, uint32_t size, Read read, Write write)
{
    if (!d->uc) return false;
    State::Device &dev = d->devices.emplace_back(State::Device{d.get(), base, std::move(read), std::move(write)});
    return uc_mmio_map(d->uc, base, size, &State::onRead, &dev, &State::onWrite, &dev) == UC_ERR_OK;
}

bool CortexM3::guardWrites(uint32_t begin, uint32_t end)
{
    if (!d->uc || end <= begin) return false;
    uc_hook hook = 0;
    return uc_hook_add(d->uc, &hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(&State::onGuardedWrite), d.get(),
                       uint64_t(begin), uint64_t(end) - 1)
           == UC_ERR_OK;
}

CortexM3::Outcome CortexM3::call(uint32_t sp, uint32_t entry, uint64_t maxInstructions)
{
    Outcome out;
    if (!d->uc) {
        out.kind = Outcome::Faulted;
        out.cause = QStringLiteral("no Cortex-M3 emulation");
        return out;
    }
    // The host changes RAM behind Unicorn's back (the monitor's send
    // command): code translated in an earlier run may be stale.
    for (const auto &ram : d->rams) uc_ctl_remove_cache(d->uc, ram.first, ram.second);
    d->refused = d->invalid = false;
    d->badAddress = 0;
    uint32_t lr = kReturnAddress | 1u, zero = 0;
    // The monitor's go command: MSP from the applet's first word, BLX to the
    // second. Registers other than SP, LR and PC hold whatever the ROM left;
    // zeros here.
    for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) uc_reg_write(d->uc, r, &zero);
    uc_reg_write(d->uc, UC_ARM_REG_SP, &sp);
    uc_reg_write(d->uc, UC_ARM_REG_LR, &lr);
    const uc_err err = uc_emu_start(d->uc, entry | 1u, kReturnAddress, 0, maxInstructions);
    uint32_t pc = 0;
    uc_reg_read(d->uc, UC_ARM_REG_PC, &pc);
    out.pc = pc;
    out.address = d->badAddress;
    if (d->refused) {
        out.kind = Outcome::WroteWhereItMayNot;
        out.cause = QStringLiteral("write to a register or memory it may not write");
        return out;
    }
    if (err != UC_ERR_OK) {
        out.kind = Outcome::Faulted;
        switch (err) {
        case UC_ERR_READ_UNMAPPED: out.cause = QStringLiteral("read from unmapped memory (bus fault)"); break;
        case UC_ERR_WRITE_UNMAPPED: out.cause = QStringLiteral("write to unmapped memory (bus fault)"); break;
        case UC_ERR_FETCH_UNMAPPED: out.cause = QStringLiteral("instruction fetch from unmapped memory"); break;
        case UC_ERR_WRITE_PROT: out.cause = QStringLiteral("write to the ROM"); break;
        case UC_ERR_INSN_INVALID: out.cause = QStringLiteral("undefined instruction"); break;
        default: out.cause = QString::fromLatin1(uc_strerror(err)); break;
        }
        if (!d->invalid) out.address = pc;
        return out;
    }
    if ((pc & ~1u) == kReturnAddress) {
        out.kind = Outcome::Returned;
        return out;
    }
    out.kind = Outcome::PastBound;
    out.cause = QStringLiteral("still running after %1 instructions").arg(maxInstructions);
    out.address = pc;
    return out;
}

QString CortexM3::Outcome::describe() const
{
    switch (kind) {
    case Returned: return QStringLiteral("returned");
    case Faulted: return QStringLiteral("faulted at pc %1, address %2: %3").arg(hex(pc), hex(address), cause);
    case PastBound: return QStringLiteral("ran past its bound at pc %1: %2").arg(hex(pc), cause);
    case WroteWhereItMayNot:
        return QStringLiteral("wrote where it may not at pc %1, address %2").arg(hex(pc), hex(address));
    }
    return {};
}
