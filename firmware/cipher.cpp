#include "cipher.h"

#include "core/errors.h"
#include "core/filewriter.h"

#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

// One step of the output generation: advances i and j, swaps, returns the key byte.
inline uint8_t nextKeyByte(uint32_t *s, uint32_t &i, uint32_t &j)
{
    i = (i + 1) & 0xFF;
    const uint32_t ti = s[i];
    j = (j + ti) & 0xFF;
    const uint32_t tj = s[j];
    s[i] = tj;
    s[j] = ti;
    return uint8_t(s[(ti + tj) & 0xFF]);
}

} // namespace

void FirmwareCipher::init(const uint8_t *key, size_t length)
{
    if (length == 0 || length > 256) throw std::invalid_argument("RC4 key length must be 1 to 256 bytes");
    burn();
    for (uint32_t k = 0; k < 256; ++k) m_s[k] = k;
    uint32_t j = 0;
    for (uint32_t k = 0; k < 256; ++k) {
        j = (j + m_s[k] + key[k % length]) & 0xFF;
        std::swap(m_s[k], m_s[j]);
    }
    m_i = m_j = 0;
    m_blockPos = 0;
    m_initialized = true;
}

void FirmwareCipher::init(const QByteArray &key)
{
    init(reinterpret_cast<const uint8_t *>(key.constData()), size_t(key.size()));
}

void FirmwareCipher::initFromPassphrase(const QString &passphrase)
{
    QByteArray key = FirmwareKey(passphrase);
    init(key);
    key.fill('\xFF');
}

void FirmwareCipher::processInBlock(const uint8_t *in, uint8_t *out, size_t n)
{
    // 32-bit cells and eight key-stream bytes per round keep the dependent
    // loads of the permutation flowing; the indices stay in registers.
    uint32_t *const s = m_s;
    uint32_t i = m_i, j = m_j;
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        // Assembled in a register: byte stores followed by a wide load would
        // stall on store forwarding.
        uint64_t ks = 0;
        // Fully unrolled the round runs at about twice the speed.
#pragma GCC unroll 8
        for (int b = 0; b < 8; ++b) ks |= uint64_t(nextKeyByte(s, i, j)) << (8 * b);
        uint64_t v;
        std::memcpy(&v, in + k, 8);
        v ^= qToLittleEndian(ks);
        std::memcpy(out + k, &v, 8);
    }
    for (; k < n; ++k) out[k] = in[k] ^ nextKeyByte(s, i, j);
    m_i = i;
    m_j = j;
}

void FirmwareCipher::process(const uint8_t *in, uint8_t *out, size_t n)
{
    if (!m_initialized) throw std::logic_error("firmware cipher used without a key");
    while (n > 0) {
        if (m_blockPos == BlockSize) {
            m_i = m_j = 0;
            m_blockPos = 0;
        }
        const size_t take = std::min(n, size_t(BlockSize - m_blockPos));
        processInBlock(in, out, take);
        in += take;
        out += take;
        n -= take;
        m_blockPos += qint64(take);
    }
}

void FirmwareCipher::process(QByteArray &data)
{
    auto *p = reinterpret_cast<uint8_t *>(data.data());
    process(p, p, size_t(data.size()));
}

void FirmwareCipher::burn()
{
    // volatile so that the wipe is not dropped as a dead store.
    volatile uint8_t *p = reinterpret_cast<volatile uint8_t *>(m_s);
    for (size_t k = 0; k < sizeof m_s; ++k) p[k] = 0xFF;
    m_i = m_j = 0xFFFFFFFFu;
    m_blockPos = 0;
    m_initialized = false;
}

QByteArray FirmwareKey(const QString &passphrase)
{
    const QByteArray text = passphrase.toUtf8();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.constData(), size_t(text.size()), digest, &length, EVP_sha1(), nullptr) != 1 || length != 20)
        throw CalderError(QStringLiteral("SHA-1 is not available"));
    return QByteArray(reinterpret_cast<const char *>(digest), int(length));
}

void DecryptFirmware(QBuffer &Src, QBuffer &Dst, const QString &passphrase)
{
    if (!Src.isOpen() && !Src.open(QIODevice::ReadOnly)) throw CalderError(QStringLiteral("Stream read error"));
    if (!Dst.isOpen() && !Dst.open(QIODevice::ReadWrite)) throw CalderError(QStringLiteral("Stream write error"));
    Src.seek(0);
    FirmwareCipher cipher;
    cipher.initFromPassphrase(passphrase);
    uint8_t block[FirmwareCipher::BlockSize];
    for (;;) {
        const qint64 n = Src.read(reinterpret_cast<char *>(block), sizeof block);
        if (n < 0) throw CalderError(QStringLiteral("Stream read error"));
        if (n == 0) break;
        cipher.process(block, block, size_t(n));
        if (Dst.write(reinterpret_cast<const char *>(block), n) != n)
            throw CalderError(QStringLiteral("Stream write error"));
    }
    cipher.burn();
    Dst.seek(0);
}

CipherStreamFailure CipherStream(QIODevice &input, FileWriter &output, const QString &keyText)
{
    FirmwareCipher cipher;
    cipher.initFromPassphrase(keyText);
    uint8_t block[FirmwareCipher::BlockSize];
    for (;;) {
        const qint64 n = input.read(reinterpret_cast<char *>(block), sizeof block);
        if (n < 0) return CipherStreamFailure::Read;
        if (n == 0) return CipherStreamFailure::None;
        cipher.process(block, block, size_t(n));
        if (!output.write(reinterpret_cast<const char *>(block), n)) return CipherStreamFailure::Write;
    }
}

void EncryptDevice(QIODevice &input, const QString &outputPath, const QString &keyText)
{
    // The specified message first, then what failed.
    auto ioError = [&](const QString &cause) {
        return CalderError(QString::fromLatin1(kFileIoErrorMessage) + u'\n' + cause);
    };
    // The new file replaces an older one only once it is complete.
    FileWriter output(outputPath);
    if (!output.open()) throw ioError(QStringLiteral("cannot create %1: %2").arg(outputPath, output.errorString()));
    switch (CipherStream(input, output, keyText)) {
    case CipherStreamFailure::Read:
        throw ioError(QStringLiteral("cannot read the input: %1").arg(input.errorString()));
    case CipherStreamFailure::Write:
        throw ioError(QStringLiteral("cannot write %1: %2").arg(outputPath, output.errorString()));
    case CipherStreamFailure::None:
        break;
    }
    if (!output.commit()) throw ioError(QStringLiteral("cannot write %1: %2").arg(outputPath, output.errorString()));
}

QString EncryptFile(const QString &path, const QString &keyText)
{
    // Opening a FIFO would wait for a writer, and a device has no end.
    if (QFileInfo(path).exists() && !QFileInfo(path).isFile())
        throw CalderError(QString::fromLatin1(kFileIoErrorMessage)
                          + QStringLiteral("\ncannot read %1: it is not a regular file").arg(path));
    QFile input(path);
    if (!input.open(QIODevice::ReadOnly))
        throw CalderError(QString::fromLatin1(kFileIoErrorMessage)
                          + QStringLiteral("\ncannot read %1: %2").arg(path, input.errorString()));
    const QString outputPath = path + QStringLiteral(".enc");
    EncryptDevice(input, outputPath, keyText);
    return outputPath;
}
