// The verifier and the read, send and go commands of the boot monitor.
#include "flashverify.h"

#include "core/hex.h"
#include "monitor/appletrun.h"
#include "monitor/flashprogram.h"
#include "monitor/monitorprotocol.h"

#include <zlib.h>

#include <algorithm>

namespace {
QByteArray hex8(uint32_t v)
{
    return QByteArray::number(v, 16).toUpper().rightJustified(8, '0');
}
} // namespace

QByteArray WordReadCommand(uint32_t address)
{
    return "w" + hex8(address) + ",4#";
}

QByteArray SendCommand(uint32_t address, uint32_t size)
{
    return "S" + hex8(address) + "," + hex8(size) + "#";
}

QByteArray GoCommand(uint32_t address)
{
    return "G" + hex8(address) + "#";
}

uint32_t Crc32(const QByteArray &data, uint32_t crc)
{
    return uint32_t(crc32_z(crc, reinterpret_cast<const Bytef *>(data.constData()), size_t(data.size())));
}

QList<ReadChunk> PlanWordReads(uint32_t address, uint32_t length, uint32_t maxBytes)
{
    maxBytes = std::max<uint32_t>(maxBytes & ~3u, 4);
    QList<ReadChunk> out;
    while (length > 0) {
        const uint32_t size = std::min(length, maxBytes);
        out.append({address, size});
        address += size;
        length -= size;
    }
    return out;
}

QByteArray WordReadsCommand(const ReadChunk &chunk)
{
    QByteArray out;
    out.reserve(qsizetype(chunk.size / 4 * 12));
    for (uint32_t offset = 0; offset < chunk.size; offset += 4) out += WordReadCommand(chunk.address + offset);
    return out;
}

QByteArray ProgrammedBytes(const QByteArray &image)
{
    const qsizetype pages = (image.size() + PAGE_BYTES - 1) / PAGE_BYTES;
    QByteArray out = image;
    out.append(QByteArray(pages * PAGE_BYTES - image.size(), '\0'));
    return out;
}

qsizetype FirstDifference(const QByteArray &expected, const QByteArray &read)
{
    const qsizetype n = std::min(expected.size(), read.size());
    const auto mismatch = std::mismatch(expected.cbegin(), expected.cbegin() + n, read.cbegin());
    if (mismatch.first != expected.cbegin() + n) return mismatch.first - expected.cbegin();
    return read.size() == expected.size() ? -1 : n;
}

uint32_t LittleEndianWord(const QByteArray &bytes)
{
    uint32_t v = 0;
    for (qsizetype i = 0; i < std::min<qsizetype>(bytes.size(), 4); ++i) v |= uint32_t(uint8_t(bytes[i])) << (8 * i);
    return v;
}

FlashVerifier::FlashVerifier(MonitorProtocol &wire, AppletRun &applets, Events events)
    : m_wire(wire), m_applets(applets), m_events(std::move(events))
{
}

int FlashVerifier::batches(uint32_t bytes)
{
    return int(PlanWordReads(START_ADDRESS, bytes).size());
}

void FlashVerifier::verify(const QByteArray &expected, uint32_t cidr, bool withApplet)
{
    m_expected = expected;
    m_narrowing = false;
    if (withApplet) checkWithApplet(cidr);
    else verifyByWords(START_ADDRESS, uint32_t(m_expected.size()));
}

// The chip's checksum against the image's; the page it narrows a mismatch
// to has its words read back, to name the first differing address.
void FlashVerifier::checkWithApplet(uint32_t cidr)
{
    m_applets.check(m_expected, cidr,
                    {.matches =
                         [this] {
                             m_events.progressed(batches(uint32_t(m_expected.size())));
                             done();
                         },
                     .differs =
                         [this](uint32_t page) {
                             m_narrowing = true;
                             verifyByWords(page, PAGE_BYTES);
                         },
                     .silent = [this] { verifyByWords(START_ADDRESS, uint32_t(m_expected.size())); }});
}

// Verification over the line: the ROM's block read cannot read the flash, so
// words are read, many to a write.
void FlashVerifier::verifyByWords(uint32_t address, uint32_t length)
{
    m_reads = PlanWordReads(address, length);
    m_readIndex = 0;
    requestRead();
}

void FlashVerifier::requestRead()
{
    const ReadChunk &chunk = m_reads.at(m_readIndex);
    m_wire.request(WordReadsCommand(chunk), chunk.size, [this](const QByteArray &reply) { onBlock(reply); });
}

void FlashVerifier::onBlock(const QByteArray &data)
{
    const ReadChunk &chunk = m_reads.at(m_readIndex);
    const qsizetype offset = qsizetype(chunk.address - START_ADDRESS);
    const QByteArray expected = m_expected.mid(offset, chunk.size);
    const qsizetype diff = FirstDifference(expected, data);
    if (diff >= 0) {
        m_events.differs(QStringLiteral("Verify failed at address 0x%1: expected 0x%2, read 0x%3")
                             .arg(PaddedHex(chunk.address + uint32_t(diff)), PaddedHex(uint8_t(expected[diff]), 2),
                                  PaddedHex(uint8_t(data[diff]), 2)));
        return;
    }
    m_events.progressed(1);
    if (++m_readIndex < m_reads.size()) {
        requestRead();
        return;
    }
    if (m_narrowing) {
        // The chip's checksum of the page differed, its words read back do not.
        m_events.differs(QStringLiteral("Verify failed at address 0x%1: the chip's checksum of this page differs from "
                                        "the image's, its words read back do not")
                             .arg(PaddedHex(m_reads.first().address)));
        return;
    }
    done();
}

void FlashVerifier::done()
{
    m_events.log(QStringLiteral("%1 bytes verified").arg(m_expected.size()));
    m_events.verified();
}
