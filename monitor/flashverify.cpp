#include "flashverify.h"

#include "monitor/flashprogram.h"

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
