// One flash bank of the simulated chip with its embedded flash controller.
#include "flashcontrollermodel.h"

#include <algorithm>
#include <chrono>
#include <thread>

FlashControllerModel::FlashControllerModel(uint32_t base, Features features, uint32_t &gpnvm)
    : m_base(base)
    , m_features(features)
    , m_gpnvm(gpnvm)
    , m_uniqueId(kUniqueIdBytes, '\0')
{
    m_latch.fill(0xFFFFFFFFu);
    m_clock = [] {
        return int64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count());
    };
}

bool FlashControllerModel::holdsRegister(uint32_t address) const
{
    return address - m_base < kRegisterSpan && (address & 3u) == 0;
}

bool FlashControllerModel::writableRegister(uint32_t offset)
{
    return offset == kModeRegister || offset == kCommandRegister;
}

uint32_t FlashControllerModel::peekRegister(uint32_t offset) const
{
    switch (offset) {
    case kModeRegister: return m_mode;
    case kStatusRegister: return busy() ? (m_status & ~kStatusReady) : (m_status | kStatusReady);
    case kResultRegister: return m_results.value(0, 0);
    default: return 0;
    }
}

uint32_t FlashControllerModel::readRegister(uint32_t offset)
{
    uint32_t v = peekRegister(offset);
    // The result register holds a "get" command's answer only once FRDY is back.
    if (offset == kResultRegister) v = busy() || m_results.isEmpty() ? 0 : m_results.takeFirst();
    if (offset == kStatusRegister) m_status &= ~(kStatusCommandError | kStatusLockError);
    return v;
}

void FlashControllerModel::writeRegister(uint32_t offset, uint32_t value)
{
    if (offset == kModeRegister) m_mode = value;
    else if (offset == kCommandRegister) command(value);
}

void FlashControllerModel::setContents(const QByteArray &contents, uint32_t size)
{
    m_array = contents.left(qsizetype(size));
    if (m_array.size() < qsizetype(size)) m_array.append(QByteArray(qsizetype(size) - m_array.size(), char(0xFF)));
}

// In the unique-identifier mode the flash's read path reaches the small
// identifier area instead of the array; only the low address lines select
// within it, so the 16 bytes repeat over the whole bank, and nothing of the
// array can be read until the stop command. Started without SCOD, the
// sequential code optimisation keeps serving the array's own words.
uint8_t FlashControllerModel::readByte(uint32_t off) const
{
    if (m_uniqueIdShown) return uint8_t(m_uniqueId[qsizetype(off % kUniqueIdBytes)]);
    return uint8_t(m_array[qsizetype(off)]);
}

bool FlashControllerModel::latchWord(uint32_t off, uint32_t value)
{
    if (off >= m_programmableBytes) return false;
    m_latch[(off % kPageBytes) / 4] = value;
    return true;
}

void FlashControllerModel::setProgrammableBytes(uint32_t bytes)
{
    m_programmableBytes = std::min(bytes - bytes % kPageBytes, uint32_t(m_array.size()));
}

void FlashControllerModel::setDescriptor(uint32_t bankBytes, uint32_t pageBytes)
{
    m_descriptorBytes = bankBytes;
    m_descriptorPageBytes = pageBytes;
}

void FlashControllerModel::restart()
{
    m_mode = 0;
    m_status = kStatusReady;
    m_results.clear();
    m_busyUntilUs = 0;
    m_uniqueIdMode = false;
    m_uniqueIdShown = false;
    m_latch.fill(0xFFFFFFFFu);
}

void FlashControllerModel::erase()
{
    m_array.fill(char(0xFF));
    m_lockBits = 0;
}

void FlashControllerModel::setLosesGpnvm(bool set, bool clear)
{
    m_losesGpnvmSet = set;
    m_losesGpnvmClear = clear;
}

void FlashControllerModel::setUniqueId(const QByteArray &id)
{
    m_uniqueId = id.left(kUniqueIdBytes).leftJustified(kUniqueIdBytes, '\0');
}

// FRDY stays low for the whole unique-identifier mode.
bool FlashControllerModel::busy() const
{
    return m_uniqueIdMode || (m_busyUntilUs > 0 && m_clock() < m_busyUntilUs);
}

void FlashControllerModel::pauseForStatusPoll()
{
    if (!busy() || m_pollSleptUs >= 2 * m_pageTimeUs) return;
    const int64_t left = m_busyUntilUs - m_clock();
    const int64_t pause = std::min<int64_t>({left, 1000, 2 * m_pageTimeUs - m_pollSleptUs});
    if (pause <= 0) return;
    std::this_thread::sleep_for(std::chrono::microseconds(pause));
    m_pollSleptUs += pause;
}

// A refused command ends at once, with its error flag.
void FlashControllerModel::refuse(uint32_t error)
{
    m_status |= error;
    m_busyUntilUs = 0;
}

void FlashControllerModel::command(uint32_t word)
{
    if (m_uniqueIdMode && word == commandWord(StopReadUniqueId)) {
        // FRDY comes back once the stop has run, as after the other commands.
        m_uniqueIdMode = false;
        m_uniqueIdShown = false;
        m_busyUntilUs = m_commandTimeUs > 0 ? m_clock() + m_commandTimeUs : 0;
        return;
    }
    if (busy()) {
        // The controller takes no command while it programs a page, and none
        // but the stop while it shows the unique identifier: page programs,
        // lock and GPNVM commands are lost then, as FRDY is low.
        ++m_lostCommands;
        return;
    }
    m_status = kStatusReady;
    m_results.clear();
    // Every command but a page program keeps the controller busy briefly.
    if (m_commandTimeUs > 0) m_busyUntilUs = m_clock() + m_commandTimeUs;
    if ((word >> 24) != kCommandKey) return refuse(kStatusCommandError);
    const uint32_t code = word & 0xFFu;
    const uint32_t argument = (word >> 8) & 0xFFFFu;
    const uint32_t pages = m_programmableBytes / kPageBytes;
    switch (code) {
    case WritePage:  // programming can only clear bits
    case EraseAndWritePage:
        if (argument >= pages) return refuse(kStatusCommandError);
        if (m_lockBits & (1u << (argument / kLockRegionPages))) {
            m_latch.fill(0xFFFFFFFFu);
            return refuse(kStatusLockError);
        }
        programPage(argument, code == EraseAndWritePage);
        return;
    case EraseAll:
        if (m_array.isEmpty()) return refuse(kStatusCommandError);
        if (m_lockBits) return refuse(kStatusLockError);
        m_array.fill(char(0xFF));
        return;
    case SetLockBit:  // of the region holding the page
    case ClearLockBit:
        if (!m_features.lockCommands || argument >= pages) return refuse(kStatusCommandError);
        if (code == SetLockBit) m_lockBits |= 1u << (argument / kLockRegionPages);
        else m_lockBits &= ~(1u << (argument / kLockRegionPages));
        return;
    case GetLockBits:
        m_results = {m_lockBits};
        return;
    case SetGpnvmBit:
    case ClearGpnvmBit:
        if (!m_features.gpnvmCommands || argument >= kGpnvmBits) return refuse(kStatusCommandError);
        if (code == SetGpnvmBit) {
            if (!m_losesGpnvmSet) m_gpnvm |= 1u << argument;
        } else {
            if (!m_losesGpnvmClear) m_gpnvm &= ~(1u << argument);
        }
        return;
    case GetGpnvmBits:
        m_results = {m_gpnvm};
        return;
    case GetDescriptor: {  // FL_ID, FL_SIZE, FL_PAGE_SIZE, FL_NB_PLANE, FL_PLANE[0], FL_NB_LOCK, FL_LOCK[]
        const uint32_t regionBytes = kLockRegionPages * kPageBytes;
        const uint32_t regions = m_descriptorBytes / regionBytes;
        m_results = {0x00000000, m_descriptorBytes, m_descriptorPageBytes, 1, m_descriptorBytes, regions};
        for (uint32_t i = 0; i < regions; ++i) m_results << regionBytes;
        return;
    }
    case StartReadUniqueId:
        if (!m_features.uniqueIdCommands) return refuse(kStatusCommandError);
        // FRDY falls at once and stays low until the stop command; a chip
        // that ignores the command keeps it up.
        m_busyUntilUs = 0;
        m_uniqueIdMode = !m_ignoresUniqueId;
        m_uniqueIdShown = m_uniqueIdMode && (!m_uniqueIdNeedsScod || (m_mode & kModeScod));
        return;
    case StopReadUniqueId:
        if (!m_features.uniqueIdCommands) return refuse(kStatusCommandError);
        // Outside the mode the stop changes nothing.
        if (m_ignoresUniqueId) m_busyUntilUs = 0;
        return;
    case WritePageAndLock:  // not modelled: refused, so that a tool relying on them shows up
    case EraseWritePageAndLock:
    default:
        return refuse(kStatusCommandError);
    }
}

void FlashControllerModel::programPage(uint32_t page, bool erase)
{
    for (uint32_t i = 0; i < kPageBytes / 4; ++i) {
        const qsizetype off = qsizetype(page) * kPageBytes + 4 * i;
        for (int b = 0; b < 4; ++b) {
            const uint8_t latched = uint8_t(m_latch[i] >> (8 * b));
            const uint8_t old = uint8_t(m_array[off + b]);
            const uint8_t stuck = m_stuck.value(uint32_t(off + b), 0);
            m_array[off + b] = char((erase ? latched : (old & latched)) | stuck);
        }
    }
    m_latch.fill(0xFFFFFFFFu);
    ++m_pagesWritten;
    m_busyUntilUs = m_pageTimeUs > 0 ? m_clock() + m_pageTimeUs : 0;
    m_pollSleptUs = 0;
}
