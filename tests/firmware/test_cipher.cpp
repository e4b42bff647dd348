#include "core/buildsettings.h"
#include "core/errors.h"
#include "firmware/cipher.h"
#include "support/testutil.h"

#include <QCryptographicHash>
#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <array>

namespace {

QByteArray randomBytes(qsizetype n, quint32 seed)
{
    QRandomGenerator gen(seed);
    QByteArray out(n, Qt::Uninitialized);
    for (char &c : out) c = char(gen.generate() & 0xFF);
    return out;
}

// Standard RC4 from OpenSSL (its legacy provider), for comparison.
QByteArray opensslRc4(const QByteArray &key, const QByteArray &data)
{
    static OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER *standard = OSSL_PROVIDER_load(nullptr, "default");
    if (!legacy || !standard) return {};
    EVP_CIPHER *rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    QByteArray out(data.size(), '\0');
    int len = 0;
    const bool ok = rc4 && ctx && EVP_EncryptInit_ex2(ctx, rc4, nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_set_key_length(ctx, int(key.size())) == 1
        && EVP_EncryptInit_ex2(ctx, nullptr, reinterpret_cast<const unsigned char *>(key.constData()), nullptr,
                               nullptr) == 1
        && EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &len,
                             reinterpret_cast<const unsigned char *>(data.constData()), int(data.size())) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(rc4);
    return ok && len == data.size() ? out : QByteArray();
}

// A plain byte-wise model of the firmware cipher, written from its description.
QByteArray referenceCipher(const QByteArray &key, const QByteArray &data)
{
    std::array<uint8_t, 256> S;
    for (int k = 0; k < 256; ++k) S[k] = uint8_t(k);
    for (int k = 0, j = 0; k < 256; ++k) {
        j = (j + S[k] + uint8_t(key[k % key.size()])) % 256;
        std::swap(S[k], S[j]);
    }
    QByteArray out = data;
    int i = 0, j = 0;
    for (qsizetype n = 0; n < data.size(); ++n) {
        if (n % 8192 == 0) i = j = 0;
        i = (i + 1) % 256;
        j = (j + S[i]) % 256;
        std::swap(S[i], S[j]);
        out[n] = char(uint8_t(data[n]) ^ S[(S[i] + S[j]) % 256]);
    }
    return out;
}

QByteArray cipherWith(const QByteArray &key, QByteArray data)
{
    FirmwareCipher c;
    c.init(key);
    c.process(data);
    return data;
}

TEST(FirmwareCipherTest, MatchesPublishedRc4Vectors)
{
    struct Case {
        QByteArray key, plain, cipherHex;
    };
    const Case cases[] = {
        {"Key", "Plaintext", "bbf316e8d940af0ad3"},
        {"Wiki", "pedia", "1021bf0420"},
        {"Secret", "Attack at dawn", "45a01f645fc35b383552544b9bf5"},
        // RFC 6229, 40-bit key 0x0102030405, key stream bytes 0 to 31.
        {QByteArray::fromHex("0102030405"), QByteArray(32, '\0'),
         "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.plain.toStdString());
        EXPECT_EQ(cipherWith(c.key, c.plain).toHex(), c.cipherHex);
    }
}

TEST(FirmwareCipherTest, KeyIsTheSha1OfTheUtf8Passphrase)
{
    EXPECT_EQ(FirmwareKey(QStringLiteral("abc")).toHex(), QByteArray("a9993e364706816aba3e25717850c26c9cd0d89d"));
    const QString text = QString::fromUtf8("Schl\xC3\xBCssel \xE2\x82\xAC");
    EXPECT_EQ(FirmwareKey(text), QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1));
    EXPECT_EQ(FirmwareKey(QString()).toHex(), QByteArray("da39a3ee5e6b4b0d3255bfef95601890afd80709"));
}

// OpenSSL 3 keeps RC4 in its legacy provider, which a build may leave out.
bool opensslHasRc4() { return !opensslRc4(QByteArray("k"), QByteArray("x")).isEmpty(); }

TEST(FirmwareCipherTest, UpToOneBlockEqualsStandardRc4)
{
    if (!opensslHasRc4()) GTEST_SKIP() << "this OpenSSL has no RC4";
    const QByteArray key = FirmwareKey(QStringLiteral("Keyphrase 2031 Bluefern Audio Works"));
    ASSERT_EQ(key.size(), 20);
    for (qsizetype n : {1, 7, 8, 9, 4096, 8191, 8192}) {
        SCOPED_TRACE(n);
        const QByteArray plain = randomBytes(n, quint32(n));
        const QByteArray standard = opensslRc4(key, plain);
        ASSERT_EQ(standard.size(), n) << "OpenSSL RC4 unavailable";
        EXPECT_EQ(cipherWith(key, plain), standard);
    }
}

TEST(FirmwareCipherTest, IndicesRestartAtEveryBlockWhileThePermutationCarriesOver)
{
    if (!opensslHasRc4()) GTEST_SKIP() << "this OpenSSL has no RC4";
    const QByteArray key = FirmwareKey(QStringLiteral("block rule"));
    const QByteArray plain = randomBytes(8193, 1);
    const QByteArray ours = cipherWith(key, plain);
    const QByteArray standard = opensslRc4(key, plain);
    ASSERT_EQ(standard.size(), plain.size());
    EXPECT_EQ(ours.left(8192), standard.left(8192));
    EXPECT_EQ(ours, referenceCipher(key, plain));
    // With one byte in the last block the rule and plain RC4 would agree only by chance;
    // over a longer tail they must differ.
    const QByteArray longer = randomBytes(3 * 8192 + 100, 2);
    EXPECT_NE(cipherWith(key, longer).mid(8192, 64), opensslRc4(key, longer).mid(8192, 64));
}

TEST(FirmwareCipherTest, RunsCutAnywhereGiveTheSameStream)
{
    const QByteArray key = QByteArray::fromHex("00112233445566778899aabbccddeeff0011223344");
    const QByteArray plain = randomBytes(4 * 8192 + 517, 3);
    const QByteArray expected = referenceCipher(key, plain);
    for (qsizetype piece : {1, 7, 8, 13, 8191, 8192, 8193, 20000}) {
        SCOPED_TRACE(piece);
        FirmwareCipher c;
        c.init(key);
        QByteArray out = plain;
        auto *p = reinterpret_cast<uint8_t *>(out.data());
        for (qsizetype off = 0; off < out.size(); off += piece)
            c.process(p + off, p + off, size_t(std::min(piece, out.size() - off)));
        EXPECT_EQ(out, expected);
    }
}

TEST(FirmwareCipherTest, KeyLengthsAndUseWithoutAKey)
{
    FirmwareCipher c;
    EXPECT_FALSE(c.initialized());
    QByteArray data("x");
    EXPECT_THROW(c.process(data), std::logic_error);
    EXPECT_THROW(c.init(QByteArray()), std::invalid_argument);
    EXPECT_THROW(c.init(QByteArray(257, 'k')), std::invalid_argument);
    c.init(QByteArray(256, 'k'));
    EXPECT_TRUE(c.initialized());
    c.burn();
    EXPECT_FALSE(c.initialized());
    EXPECT_THROW(c.process(data), std::logic_error);
}

TEST(DecryptTest, DecryptsWithThePassphraseAndLeavesThePositions)
{
    BuildSettings s = BuildSettings::defaults();
    s.firmwarePassphrase = QStringLiteral("test passphrase");
    for (qsizetype n : {0, 1, 8192, 8193, 3 * 8192 + 11}) {
        SCOPED_TRACE(n);
        const QByteArray plain = randomBytes(n, quint32(n + 10));
        QByteArray encrypted = referenceCipher(FirmwareKey(s.firmwarePassphrase), plain), decrypted;
        QBuffer src(&encrypted), dst(&decrypted);
        DecryptFirmware(src, dst, s.firmwarePassphrase);
        EXPECT_EQ(decrypted, plain);
        EXPECT_EQ(dst.pos(), 0);
        EXPECT_EQ(src.pos(), n);
    }
}

TEST(DecryptTest, AWrongKeyGivesGarbageWithoutAnError)
{
    const QByteArray plain = randomBytes(20000, 4);
    QByteArray encrypted = referenceCipher(FirmwareKey(QStringLiteral("Keyphrase 2031")), plain), decrypted;
    QBuffer src(&encrypted), dst(&decrypted);
    DecryptFirmware(src, dst, QStringLiteral("Keyphrase 2032"));
    ASSERT_EQ(decrypted.size(), plain.size());
    qsizetype same = 0;
    for (qsizetype k = 0; k < plain.size(); ++k) same += decrypted[k] == plain[k];
    EXPECT_LT(same, plain.size() / 64); // about 1 in 256 by chance
}

TEST(DecryptTest, WritesAtTheDestinationsCurrentPosition)
{
    QByteArray encrypted = referenceCipher(FirmwareKey(QStringLiteral("k")), "payload"), out = "head:";
    QBuffer src(&encrypted), dst(&out);
    dst.open(QIODevice::ReadWrite);
    dst.seek(5);
    DecryptFirmware(src, dst, QStringLiteral("k"));
    EXPECT_EQ(out, QByteArray("head:payload"));
    EXPECT_EQ(dst.pos(), 0);
}

class EncryptFileTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path(const char *name) const { return dir.filePath(QString::fromLatin1(name)); }
};

TEST_F(EncryptFileTest, WritesTheEncFileThatDecryptsBack)
{
    const QByteArray plain = randomBytes(3 * 8192 + 5, 5);
    WriteFileBytes(path("fw.bin"), plain);
    EXPECT_EQ(EncryptFile(path("fw.bin"), QStringLiteral("my key")), path("fw.bin.enc"));
    QByteArray encrypted = ReadFileBytes(path("fw.bin.enc")), decrypted;
    EXPECT_EQ(encrypted, referenceCipher(FirmwareKey(QStringLiteral("my key")), plain));
    QBuffer src(&encrypted), dst(&decrypted);
    DecryptFirmware(src, dst, QStringLiteral("my key"));
    EXPECT_EQ(decrypted, plain);
}

TEST_F(EncryptFileTest, EmptyInputAndEmptyKeyText)
{
    WriteFileBytes(path("empty.bin"), {});
    EncryptFile(path("empty.bin"), QString());
    EXPECT_TRUE(QFileInfo::exists(path("empty.bin.enc")));
    EXPECT_TRUE(ReadFileBytes(path("empty.bin.enc")).isEmpty());
    WriteFileBytes(path("one.bin"), "A");
    EncryptFile(path("one.bin"), QString());
    EXPECT_EQ(ReadFileBytes(path("one.bin.enc")), referenceCipher(FirmwareKey(QString()), "A"));
}

TEST_F(EncryptFileTest, ReplacesAnOlderEncFile)
{
    WriteFileBytes(path("fw.bin.enc"), QByteArray(50000, 'o'));
    WriteFileBytes(path("fw.bin"), "new firmware");
    EncryptFile(path("fw.bin"), QStringLiteral("k"));
    EXPECT_EQ(ReadFileBytes(path("fw.bin.enc")), referenceCipher(FirmwareKey(QStringLiteral("k")), "new firmware"));
}

// A source that fails part-way, as a disk read error would.
class FailingSource : public QIODevice {
public:
    explicit FailingSource(qint64 goodBytes) : m_left(goodBytes) { open(QIODevice::ReadOnly); }

protected:
    qint64 readData(char *data, qint64 max) override
    {
        if (m_left <= 0) return -1;
        const qint64 n = std::min(max, m_left);
        std::fill_n(data, n, 'z');
        m_left -= n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    qint64 m_left;
};

TEST_F(EncryptFileTest, FailuresReportFileIoErrorAndKeepTheOlderFile)
{
    const QByteArray older = "older encrypted file";
    WriteFileBytes(path("fw.bin.enc"), older);
    auto expectIoError = [](const std::function<void()> &f) {
        try {
            f();
            ADD_FAILURE() << "no error";
        } catch (const CalderError &e) {
            // The specified text, then the cause on a line of its own.
            EXPECT_EQ(e.message().section(u'\n', 0, 0), QStringLiteral("File IO error"));
            EXPECT_FALSE(e.message().section(u'\n', 1).isEmpty());
        }
    };
    // Unreadable input: nothing is created.
    expectIoError([&] { EncryptFile(path("missing.bin"), QStringLiteral("k")); });
    EXPECT_FALSE(QFileInfo::exists(path("missing.bin.enc")));
    // A read error after two blocks: the older file stays as it was.
    expectIoError([&] {
        FailingSource source(2 * 8192 + 100);
        EncryptDevice(source, path("fw.bin.enc"), QStringLiteral("k"));
    });
    EXPECT_EQ(ReadFileBytes(path("fw.bin.enc")), older);
    // The output name taken by a folder.
    WriteFileBytes(path("dir.bin"), "data");
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("dir.bin.enc")));
    expectIoError([&] { EncryptFile(path("dir.bin"), QStringLiteral("k")); });
    EXPECT_TRUE(QFileInfo(path("dir.bin.enc")).isDir());
    // No half-written temporary files remain.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList({QStringLiteral("dir.bin"), QStringLiteral("fw.bin.enc")}));
}

} // namespace
