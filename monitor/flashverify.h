#pragma once
// The reads that check programmed flash and poll the flash controller
// (boot monitor binary mode: replies are raw bytes, least significant first).

#include <QByteArray>
#include <QList>

#include <cstdint>

inline constexpr uint32_t REG_EFC0_FSR = 0x400E0808;
inline constexpr uint32_t EFC_FSR_FRDY = 1u << 0;   // ready for a command
inline constexpr uint32_t EFC_FSR_FCMDE = 1u << 1;  // bad command
inline constexpr uint32_t EFC_FSR_FLOCKE = 1u << 2; // command on a locked region
// Largest block read in one command.
inline constexpr uint32_t VERIFY_CHUNK_MAX = 4096;

struct ReadChunk {
    uint32_t address;
    uint32_t size;
    friend bool operator==(const ReadChunk &, const ReadChunk &) = default;
};

// "w" + address + ",4#": reads one word.
QByteArray WordReadCommand(uint32_t address);
// "R" + address + "," + size + "#", 8 upper-case hex digits each.
QByteArray BlockReadCommand(uint32_t address, uint32_t size);

// Splits [address, address + length) into reads of at most maxChunk bytes.
// The monitor loses the end of a read whose size is a power of two above 32,
// so such a size is never used: the read is one byte shorter and the rest
// goes into the next one.
QList<ReadChunk> PlanBlockReads(uint32_t address, uint32_t length, uint32_t maxChunk = VERIFY_CHUNK_MAX);

// What the command stream leaves in flash: the image zero-filled to whole pages.
QByteArray ProgrammedBytes(const QByteArray &image);

// Index of the first byte where read differs from expected (which it must be
// as long as), or -1 when they agree.
qsizetype FirstDifference(const QByteArray &expected, const QByteArray &read);

// The 32-bit value of a 4-byte little-endian reply.
uint32_t LittleEndianWord(const QByteArray &bytes);
