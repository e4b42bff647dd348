#include "https_server.h"

// Before OpenSSL: the Windows headers would otherwise redefine some of its names.
#include "support/sockets.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>


#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509 *p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

void check(bool ok, const char *what)
{
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

void addExt(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for key, signed by issuerKey (self-signed when issuer is null).
X509Ptr makeCert(EVP_PKEY *key, const char *cn, const char *altNames, bool ca, X509 *issuer, EVP_PKEY *issuerKey,
                 long serial)
{
    X509Ptr cert(X509_new());
    check(cert != nullptr, "X509_new");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Calder Test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    X509 *signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    addExt(cert.get(), signer, NID_subject_key_identifier, "hash");
    addExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (ca) {
        addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        addExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        addExt(cert.get(), signer, NID_subject_alt_name, altNames);
    }
    check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "X509_sign");
    return cert;
}

void writePem(const QString &path, X509 *cert, EVP_PKEY *key)
{
    BIO *bio = BIO_new_file(QFile::encodeName(path).constData(), "w");
    check(bio != nullptr, "BIO_new_file");
    const bool ok = cert ? PEM_write_bio_X509(bio, cert) == 1
                         : PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    BIO_free(bio);
    check(ok, "PEM write");
}

PkeyPtr newKey()
{
    PkeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EVP_EC_gen");
    return key;
}

TestPki makePki()
{
    static QTemporaryDir dir;
    check(dir.isValid(), "temporary folder");
    TestPki pki;
    pki.folder = dir.path();
    auto file = [&](const char *name) { return dir.filePath(QString::fromLatin1(name)); };

    PkeyPtr caKey = newKey();
    X509Ptr ca = makeCert(caKey.get(), "Calder Test CA", nullptr, true, nullptr, nullptr, 1);
    pki.caFile = file("ca.crt");
    writePem(pki.caFile, ca.get(), nullptr);

    struct Leaf {
        const char *cn;
        const char *alt;
        bool selfSigned;
        QString *cert, *key;
        const char *certName, *keyName;
    };
    const Leaf leaves[] = {
        {"localhost", "DNS:localhost,IP:127.0.0.1", false, &pki.serverCertFile, &pki.serverKeyFile, "server.crt",
         "server.key"},
        {"wrong.example", "DNS:wrong.example", false, &pki.wrongHostCertFile, &pki.wrongHostKeyFile, "wronghost.crt",
         "wronghost.key"},
        {"localhost", "DNS:localhost,IP:127.0.0.1", true, &pki.selfSignedCertFile, &pki.selfSignedKeyFile,
         "selfsigned.crt", "selfsigned.key"},
    };
    long serial = 2;
    for (const Leaf &leaf : leaves) {
        PkeyPtr key = newKey();
        X509Ptr cert = leaf.selfSigned ? makeCert(key.get(), leaf.cn, leaf.alt, false, nullptr, nullptr, serial++)
                                       : makeCert(key.get(), leaf.cn, leaf.alt, false, ca.get(), caKey.get(), serial++);
        *leaf.cert = file(leaf.certName);
        *leaf.key = file(leaf.keyName);
        writePem(*leaf.cert, cert.get(), nullptr);
        writePem(*leaf.key, nullptr, key.get());
    }
    return pki;
}

QByteArray reasonFor(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

} // namespace

const TestPki &TestPki::instance()
{
    static const TestPki pki = makePki();
    return pki;
}

struct HttpsTestServer::Impl {
    int fd = -1;
    quint16 port = 0;
    SSL_CTX *ctx = nullptr;
    std::thread thread;

    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    bool listening = false;
    bool listenScheduled = false;
    Clock::time_point listenAt;

    QList<TestResponse> responses;
    std::function<TestResponse(const QByteArray &)> handler;
    int resetsLeft = 0;
    int connections = 0;
    QList<Clock::time_point> connectionTimes;
    int handshakeFailures = 0;
    QList<QByteArray> requests;
    qint64 streamedBytes = 0;

    void run();
    // Sends the body of a streamed answer piece by piece; false when the client went away.
    bool stream(SSL *ssl, const TestResponse &r);
    bool stopping()
    {
        std::lock_guard lock(mutex);
        return stop;
    }
    void serve(int client);
    // Sleeps unless the server is stopped first; true when stopped.
    bool sleepFor(std::chrono::milliseconds ms)
    {
        std::unique_lock lock(mutex);
        return wake.wait_for(lock, ms, [this] { return stop; });
    }
};

HttpsTestServer::HttpsTestServer(ServerCert cert, quint16 port) : d(std::make_unique<Impl>())
{
    // A client that hangs up mid-answer must not end the test process.
    TestIgnoreBrokenPipes();
    const TestPki &pki = TestPki::instance();
    const QString &certFile = cert == ServerCert::Valid       ? pki.serverCertFile
                              : cert == ServerCert::WrongHost ? pki.wrongHostCertFile
                                                              : pki.selfSignedCertFile;
    const QString &keyFile = cert == ServerCert::Valid       ? pki.serverKeyFile
                             : cert == ServerCert::WrongHost ? pki.wrongHostKeyFile
                                                             : pki.selfSignedKeyFile;
    d->ctx = SSL_CTX_new(TLS_server_method());
    check(d->ctx != nullptr, "SSL_CTX_new");
    check(SSL_CTX_use_certificate_chain_file(d->ctx, QFile::encodeName(certFile).constData()) == 1, "certificate");
    check(SSL_CTX_use_PrivateKey_file(d->ctx, QFile::encodeName(keyFile).constData(), SSL_FILETYPE_PEM) == 1, "key");

    d->fd = TestSocket();
    check(d->fd >= 0, "socket");
    int one = 1;
    setsockopt(d->fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&one), sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(d->fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        TestClose(d->fd);
        SSL_CTX_free(d->ctx);
        throw std::runtime_error("test server: cannot bind port " + std::to_string(port));
    }
    socklen_t len = sizeof addr;
    getsockname(d->fd, reinterpret_cast<sockaddr *>(&addr), &len);
    d->port = ntohs(addr.sin_port);
    d->thread = std::thread([this] { d->run(); });
}

HttpsTestServer::~HttpsTestServer()
{
    {
        std::lock_guard lock(d->mutex);
        d->stop = true;
    }
    d->wake.notify_all();
    d->thread.join();
    TestClose(d->fd);
    SSL_CTX_free(d->ctx);
}

void HttpsTestServer::start() { startAfter(std::chrono::milliseconds(0)); }

void HttpsTestServer::startAfter(std::chrono::milliseconds delay)
{
    {
        std::lock_guard lock(d->mutex);
        d->listenScheduled = true;
        d->listenAt = Clock::now() + delay;
    }
    d->wake.notify_all();
    if (delay.count() == 0) {
        // Listening before start() returns, so a client may connect at once.
        std::unique_lock lock(d->mutex);
        d->wake.wait(lock, [this] { return d->listening || d->stop; });
    }
}

void HttpsTestServer::setResponses(const QList<TestResponse> &responses)
{
    std::lock_guard lock(d->mutex);
    d->responses = responses;
}

void HttpsTestServer::setHandler(std::function<TestResponse(const QByteArray &)> handler)
{
    std::lock_guard lock(d->mutex);
    d->handler = std::move(handler);
}

void HttpsTestServer::resetFirstConnections(int n)
{
    std::lock_guard lock(d->mutex);
    d->resetsLeft = n;
}

bool HttpsTestServer::Impl::stream(SSL *ssl, const TestResponse &r)
{
    const qint64 size = r.zeroBodySize >= 0 ? r.zeroBodySize : r.body.size();
    const qint64 piece = r.trickleInterval.count() > 0 ? std::max(1, r.trickleBytes) : 16384;
    const QByteArray zeros(int(std::min<qint64>(piece, 16384)), '\0');
    auto writeAll = [&](const QByteArray &data) {
        for (qsizetype off = 0; off < data.size();) {
            const int n = SSL_write(ssl, data.constData() + off, int(data.size() - off));
            if (n <= 0) return false;
            off += n;
        }
        return true;
    };
    for (qint64 off = 0; off < size;) {
        if (r.trickleInterval.count() > 0 ? sleepFor(r.trickleInterval) : stopping()) return false;
        const qint64 n = std::min(piece, size - off);
        const QByteArray data = r.zeroBodySize >= 0 ? zeros.left(int(n)) : r.body.mid(off, n);
        if (!writeAll(r.chunked ? QByteArray::number(n, 16) + "\r\n" + data + "\r\n" : data)) return false;
        off += n;
        std::lock_guard lock(mutex);
        streamedBytes += n;
    }
    return !r.chunked || writeAll("0\r\n\r\n");
}

qint64 HttpsTestServer::bodyBytesSent() const
{
    std::lock_guard lock(d->mutex);
    return d->streamedBytes;
}

quint16 HttpsTestServer::port() const { return d->port; }
QString HttpsTestServer::hostPort() const { return QStringLiteral("localhost:%1").arg(d->port); }
QString HttpsTestServer::url(const QString &path) const { return QStringLiteral("https://") + hostPort() + path; }

int HttpsTestServer::connectionCount() const
{
    std::lock_guard lock(d->mutex);
    return d->connections;
}

QList<HttpsTestServer::Clock::time_point> HttpsTestServer::connectionTimes() const
{
    std::lock_guard lock(d->mutex);
    return d->connectionTimes;
}

int HttpsTestServer::handshakeFailures() const
{
    std::lock_guard lock(d->mutex);
    return d->handshakeFailures;
}

int HttpsTestServer::requestCount() const
{
    std::lock_guard lock(d->mutex);
    return int(d->requests.size());
}

QList<QByteArray> HttpsTestServer::requests() const
{
    std::lock_guard lock(d->mutex);
    return d->requests;
}

QByteArray RequestPath(const QByteArray &request)
{
    return request.mid(4, request.indexOf(" HTTP/") - 4);
}

QByteArray BuildIniFor(const HttpsTestServer &server, const QString &passphrase)
{
    QByteArray ini = "[Build]\nFirmwareHost=" + server.hostPort().toUtf8() + "\nCaFile="
                     + TestPki::instance().caFile.toUtf8() + "\n";
    if (!passphrase.isEmpty()) ini += "FirmwarePassphrase=" + passphrase.toUtf8() + "\n";
    return ini;
}

QStringList HttpsTestServer::requestPaths() const
{
    QStringList paths;
    for (const QByteArray &r : requests()) paths << QString::fromLatin1(RequestPath(r));
    return paths;
}

void HttpsTestServer::Impl::run()
{
    for (;;) {
        {
            std::unique_lock lock(mutex);
            if (stop) return;
            if (!listening) {
                if (listenScheduled && Clock::now() >= listenAt) {
                    check(::listen(fd, 16) == 0, "listen");
                    listening = true;
                    wake.notify_all();
                } else {
                    wake.wait_until(lock, listenScheduled ? listenAt : Clock::now() + std::chrono::milliseconds(50));
                    continue;
                }
            }
        }
        pollfd p = TestPollIn(fd);
        if (TestPoll(&p, 1, 20) <= 0) continue;
        const int client = TestAccept(fd);
        if (client < 0) continue;
        serve(client);
    }
}

void HttpsTestServer::Impl::serve(int client)
{
    bool reset = false;
    {
        std::lock_guard lock(mutex);
        ++connections;
        connectionTimes << Clock::now();
        if (resetsLeft > 0) {
            --resetsLeft;
            reset = true;
        }
    }
    if (reset) {
        const linger hard{1, 0};
        setsockopt(client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&hard), sizeof hard);
        TestClose(client);
        return;
    }
    // A silent client must not hold the server thread for long.
    TestTimeouts(client, 5);

    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, client);
    bool clean = false;
    if (SSL_accept(ssl) != 1) {
        std::lock_guard lock(mutex);
        ++handshakeFailures;
    } else {
        QByteArray request;
        char buf[4096];
        while (!request.contains("\r\n\r\n") && request.size() < 65536) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, n);
        }
        // A client that hung up after the handshake (it refused the
        // certificate) sent no request.
        if (request.isEmpty()) {
            std::lock_guard lock(mutex);
            ++handshakeFailures;
            SSL_free(ssl);
            TestClose(client);
            return;
        }
        TestResponse r;
        {
            std::lock_guard lock(mutex);
            const int index = int(requests.size());
            requests << request;
            if (handler) r = handler(request);
            else if (!responses.isEmpty()) r = responses.at(std::min<qsizetype>(index, responses.size() - 1));
        }
        if (r.delay.count() > 0 && sleepFor(r.delay)) {
            SSL_free(ssl);
            TestClose(client);
            return;
        }
        QByteArray out;
        QByteArray body = r.body;
        const bool streamed = r.raw.isEmpty() && (r.zeroBodySize >= 0 || r.announcedLength >= 0 || r.trickleInterval.count() > 0);
        if (streamed) {
            out = "HTTP/1.1 " + QByteArray::number(r.status) + ' '
                + (r.reason.isEmpty() ? reasonFor(r.status) : r.reason) + "\r\n";
            for (const QByteArray &h : r.headers) out += h + "\r\n";
            const qint64 size = r.zeroBodySize >= 0 ? r.zeroBodySize : r.body.size();
            if (r.chunked) out += "Transfer-Encoding: chunked\r\n";
            else if (r.announcedLength >= 0) out += "Content-Length: " + QByteArray::number(r.announcedLength) + "\r\n";
            else if (r.contentLength) out += "Content-Length: " + QByteArray::number(size) + "\r\n";
            out += "Connection: close\r\n\r\n";
            body.clear();
        } else if (!r.raw.isEmpty()) {
            out = r.raw;
        } else {
            out = "HTTP/1.1 " + QByteArray::number(r.status) + ' '
                + (r.reason.isEmpty() ? reasonFor(r.status) : r.reason) + "\r\n";
            for (const QByteArray &h : r.headers) out += h + "\r\n";
            if (r.chunked) {
                out += "Transfer-Encoding: chunked\r\n";
                QByteArray coded;
                for (qsizetype off = 0; off < body.size(); off += r.chunkSize) {
                    const QByteArray piece = body.mid(off, r.chunkSize);
                    coded += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
                }
                body = coded + "0\r\n\r\n";
            } else if (r.contentLength) {
                out += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\n";
            }
            out += "Connection: close\r\n\r\n";
            if (r.breakAfter >= 0) body.truncate(r.breakAfter);
        }
        out += body;
        bool sent = true;
        for (qsizetype off = 0; off < out.size() && sent;) {
            const int n = SSL_write(ssl, out.constData() + off, int(std::min<qsizetype>(out.size() - off, 16384)));
            sent = n > 0;
            off += n;
        }
        if (sent && streamed) sent = stream(ssl, r);
        // A broken-off answer ends without TLS close_notify, as a dropped link would.
        clean = sent && r.breakAfter < 0;
    }
    if (clean) {
        SSL_shutdown(ssl);
        // Let the client read everything before the socket goes: closing with
        // its unread close_notify pending would reset the connection.
        ::shutdown(client, SHUT_WR);
        char sink[4096];
        const auto until = Clock::now() + std::chrono::seconds(2);
        pollfd p = TestPollIn(client);
        while (Clock::now() < until && TestPoll(&p, 1, 100) >= 0) {
            if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (::recv(client, sink, sizeof sink, 0) <= 0) break;
        }
    }
    SSL_free(ssl);
    TestClose(client);
}
