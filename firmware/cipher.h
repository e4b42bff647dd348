#pragma once
// The firmware cipher: RC4 keyed by the SHA-1 digest of a passphrase, with the
// output indices set back to 0 at the start of every 8192-byte block while
// the permutation carries over. Enciphering and deciphering are the same.

#include "core/buildsettings.h"

#include <QBuffer>
#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <cstdint>

class FirmwareCipher {
public:
    static constexpr qint64 BlockSize = 8192;

    FirmwareCipher() { burn(); }
    ~FirmwareCipher() { burn(); }
    FirmwareCipher(const FirmwareCipher &) = delete;
    FirmwareCipher &operator=(const FirmwareCipher &) = delete;

    // Keys the cipher with raw key bytes (1 to 256 of them); the run starts
    // at its first byte. A cipher still keyed is wiped first.
    void init(const uint8_t *key, size_t length);
    void init(const QByteArray &key);
    // Keys it with the SHA-1 digest of the passphrase's UTF-8 bytes.
    void initFromPassphrase(const QString &passphrase);

    // Enciphers the next n bytes of the run; in and out may be the same.
    // Calls may cut the run anywhere: the block rule counts from the run's
    // first byte.
    void process(const uint8_t *in, uint8_t *out, size_t n);
    void process(QByteArray &data);

    // Overwrites the whole key state with 0xFF and marks it unkeyed.
    void burn();
    bool initialized() const { return m_initialized; }

private:
    void processInBlock(const uint8_t *in, uint8_t *out, size_t n);

    uint32_t m_s[256];
    uint32_t m_i;
    uint32_t m_j;
    qint64 m_blockPos; // bytes already processed in the current block
    bool m_initialized;
};

// The 20-byte SHA-1 digest of the passphrase's UTF-8 bytes: the cipher key.
QByteArray FirmwareKey(const QString &passphrase);

// Deciphers the whole of Src (read from position 0) into Dst at its current
// position, block by block. Afterwards Dst is at position 0 and Src at its
// end. Buffers that are not open are opened. Throws CalderError when Dst
// cannot take the data.
void DecryptFirmware(QBuffer &Src, QBuffer &Dst, const QString &passphrase);

// The encryption tool: enciphers the file at path with the key text and
// writes path + ".enc", replacing an older one only once the new file is
// complete. Throws CalderError("File IO error") on any failure; an older
// ".enc" is then left as it was. Returns the written file's path.
QString EncryptFile(const QString &path, const QString &keyText);
// The same with the input already open for reading.
void EncryptDevice(QIODevice &input, const QString &outputPath, const QString &keyText);

class FileWriter;
// Where streaming a file through the cipher stopped.
enum class CipherStreamFailure { None, Read, Write };
// Enciphers (or deciphers, the same) the whole of input into output block by
// block, in bounded memory; output is not committed. The failed side's
// errorString() tells why.
CipherStreamFailure CipherStream(QIODevice &input, FileWriter &output, const QString &keyText);

inline constexpr const char *kFileIoErrorMessage = "File IO error";
