#pragma once
// Firmware images as the tests build them: words, bytes at their offsets, a
// CPU image with a vector table, and the enciphered file a server holds.

#include "firmware/cipher.h"

#include <QBuffer>
#include <QByteArray>
#include <QString>
#include <QtEndian>

#include <initializer_list>

// A 32-bit word as the chip stores it (little-endian).
inline QByteArray Word32(quint32 value)
{
    QByteArray b(4, '\0');
    qToLittleEndian<quint32>(value, b.data());
    return b;
}

// One byte per value.
inline QByteArray Bytes(std::initializer_list<int> values)
{
    QByteArray b;
    for (int v : values) b.append(char(v));
    return b;
}

// Puts data into image at offset at, growing the image with zeros as far as needed.
inline void PutBytes(QByteArray &image, qsizetype at, const QByteArray &data)
{
    if (image.size() < at + data.size()) image.resize(at + data.size(), '\0');
    image.replace(at, data.size(), data);
}

// A CPU image: a Cortex-M3 vector table (stack top, reset entry) and
// recognisable filler that differs with the seed.
inline QByteArray PlainImage(qsizetype size, int seed, quint32 reset = 0x80101, quint32 stackTop = 0x20008000)
{
    QByteArray image(size, '\0');
    for (qsizetype i = 0; i < size; ++i) image[i] = char(i * 7 + seed);
    PutBytes(image, 0, Word32(stackTop) + Word32(reset));
    return image;
}

// The image enciphered with the passphrase, as the firmware server holds it
// (the cipher is its own inverse).
inline QByteArray EncipheredImage(const QByteArray &plain,
                                  const QString &passphrase = BuildSettings::defaults().firmwarePassphrase)
{
    QByteArray in = plain, out;
    QBuffer src(&in), dst(&out);
    DecryptFirmware(src, dst, passphrase);
    return out;
}
