#pragma once
// The verifier: checks that the flash holds what a run programmed, with the
// checksum applet on the chip or by reading the words back over the line,
// and names the first address that differs. Also the boot monitor's read,
// send and go commands it and the other units are built of (binary mode:
// replies are raw bytes, least significant first).

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>

class AppletRun;
class MonitorProtocol;

// Bytes read back per exchange when verifying: 256 word reads in one write.
inline constexpr uint32_t VERIFY_BATCH_BYTES = 1024;

struct ReadChunk {
    uint32_t address;
    uint32_t size;  // bytes, a multiple of 4
    friend bool operator==(const ReadChunk &, const ReadChunk &) = default;
};

// "w" + address + ",4#": reads one word.
QByteArray WordReadCommand(uint32_t address);

// The ROM's block read ("R") cannot read the flash: it answers zeros. The
// flash is read back with word reads instead, many in one write, which the
// monitor carries out in turn, answering 4 bytes each.
// Splits [address, address + length) (whole words) into batches of at most maxBytes.
QList<ReadChunk> PlanWordReads(uint32_t address, uint32_t length, uint32_t maxBytes = VERIFY_BATCH_BYTES);
// The word reads of one batch, in address order.
QByteArray WordReadsCommand(const ReadChunk &chunk);

// "S" + address + "," + size + "#": the size bytes that follow go to SRAM.
QByteArray SendCommand(uint32_t address, uint32_t size);
// "G" + address + "#": runs the applet whose stack pointer and entry are at address.
QByteArray GoCommand(uint32_t address);

// zlib's CRC-32 (IEEE 802.3), continuing from crc (0 to start): the checksum
// applet computes the same on the chip.
uint32_t Crc32(const QByteArray &data, uint32_t crc = 0);

// What the command stream leaves in flash: the image zero-filled to whole pages.
QByteArray ProgrammedBytes(const QByteArray &image);

// Index of the first byte where read differs from expected (which it must be
// as long as), or -1 when they agree.
qsizetype FirstDifference(const QByteArray &expected, const QByteArray &read);

// The 32-bit value of a 4-byte little-endian reply.
uint32_t LittleEndianWord(const QByteArray &bytes);

// One verification of the programmed range, over the wire. Its failures other
// than a mismatch (no answer, say) are the wire's.
class FlashVerifier {
public:
    struct Events {
        // Progress, in batches of word reads.
        std::function<void(int batches)> progressed;
        // The flash holds the image; "N bytes verified" has been logged.
        std::function<void()> verified;
        // The first difference, named.
        std::function<void(const QString &cause)> differs;
        std::function<void(const QString &line)> log;
    };

    FlashVerifier(MonitorProtocol &wire, AppletRun &applets, Events events);

    // The batches a verification of so many bytes counts on the progress bar.
    static int batches(uint32_t bytes);
    // Checks that the flash holds expected from its start: with the checksum
    // applet (cidr: the chip's, to skip its late answers) or word by word.
    void verify(const QByteArray &expected, uint32_t cidr, bool withApplet);

private:
    void checkWithApplet(uint32_t cidr);
    void verifyByWords(uint32_t address, uint32_t length);
    void requestRead();
    void onBlock(const QByteArray &data);
    void done();

    MonitorProtocol &m_wire;
    AppletRun &m_applets;
    Events m_events;
    QByteArray m_expected;
    QList<ReadChunk> m_reads;
    qsizetype m_readIndex = 0;
    bool m_narrowing = false;  // word reads of the page a checksum found different
};
