#include "flashverify.h"

#include "monitor/flashprogram.h"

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

QByteArray BlockReadCommand(uint32_t address, uint32_t size)
{
    return "R" + hex8(address) + "," + hex8(size) + "#";
}

QList<ReadChunk> PlanBlockReads(uint32_t address, uint32_t length, uint32_t maxChunk)
{
    maxChunk = std::max<uint32_t>(maxChunk, 1);
    QList<ReadChunk> out;
    while (length > 0) {
        uint32_t size = std::min(length, maxChunk);
        if (size > 32 && (size & (size - 1)) == 0) --size;
        out.append({address, size});
        address += size;
        length -= size;
    }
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
