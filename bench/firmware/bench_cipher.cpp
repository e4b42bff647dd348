// Deciphering throughput of the firmware cipher against OpenSSL's standard
// RC4 on the same 4 MiB in the same run.

#include "firmware/cipher.h"

#include <QByteArray>
#include <QRandomGenerator>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

namespace {

constexpr qsizetype kSize = 4 * 1024 * 1024;
constexpr int kRounds = 25;

double mibps(const std::function<void()> &run)
{
    const auto t0 = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double> s = std::chrono::steady_clock::now() - t0;
    return double(kSize) / (1024.0 * 1024.0) / s.count();
}

} // namespace

int main()
{
    QByteArray data(kSize, Qt::Uninitialized);
    QRandomGenerator gen(42);
    for (char &c : data) c = char(gen.generate());
    const QByteArray key = FirmwareKey(QStringLiteral("Keyphrase 2031 Bluefern Audio Works"));

    QByteArray ours(kSize, '\0');
    const auto runOurs = [&] {
        FirmwareCipher c;
        c.init(key);
        c.process(reinterpret_cast<const uint8_t *>(data.constData()), reinterpret_cast<uint8_t *>(ours.data()),
                  size_t(kSize));
    };

    OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER *standard = OSSL_PROVIDER_load(nullptr, "default");
    EVP_CIPHER *rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
    if (!legacy || !standard || !rc4) {
        std::printf("OpenSSL RC4 (legacy provider) not available\n");
        return 1;
    }
    QByteArray theirs(kSize, '\0');
    bool ok = true;
    const auto runOpenssl = [&] {
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        int len = 0;
        ok = ok && EVP_EncryptInit_ex2(ctx, rc4, nullptr, nullptr, nullptr) == 1
            && EVP_CIPHER_CTX_set_key_length(ctx, int(key.size())) == 1
            && EVP_EncryptInit_ex2(ctx, nullptr, reinterpret_cast<const unsigned char *>(key.constData()), nullptr,
                                   nullptr) == 1
            && EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(theirs.data()), &len,
                                 reinterpret_cast<const unsigned char *>(data.constData()), int(kSize)) == 1;
        EVP_CIPHER_CTX_free(ctx);
    };
    // Alternating rounds, best of each, so that load from other programs
    // weighs on both alike.
    double oursMiBps = 0, opensslMiBps = 0;
    for (int r = 0; r < kRounds; ++r) {
        oursMiBps = std::max(oursMiBps, mibps(runOurs));
        opensslMiBps = std::max(opensslMiBps, mibps(runOpenssl));
    }
    EVP_CIPHER_free(rc4);
    OSSL_PROVIDER_unload(standard);
    OSSL_PROVIDER_unload(legacy);

    // The first block is standard RC4, so both must agree there.
    const bool agree = ok && ours.left(8192) == theirs.left(8192);
    std::printf("firmware cipher, 4 MiB:  %8.1f MiB/s\n", oursMiBps);
    std::printf("OpenSSL RC4,     4 MiB:  %8.1f MiB/s\n", opensslMiBps);
    std::printf("ratio (ours / OpenSSL):  %8.2f  (target >= 0.80)\n", oursMiBps / opensslMiBps);
    std::printf("first block agrees with OpenSSL: %s\n", agree ? "yes" : "NO");
    return agree ? 0 : 1;
}
