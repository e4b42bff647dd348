#include "download.h"

#include "core/buildsettings.h"
#include "core/flashmap.h"
#include "core/platform.h"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QThread>
#include <QUrl>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

namespace {

constexpr const char *kUserAgent = "Mozilla/4.0 (compatible; Synapse)";
// Announced sizes up to this are reserved in advance.
constexpr curl_off_t kMaxReserve = 64 * 1024 * 1024;

void globalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};

struct Attempt {
    CURL *curl = nullptr;
    QByteArray body;
    std::chrono::steady_clock::time_point lastData;
    std::chrono::steady_clock::time_point deadline;
    std::chrono::milliseconds dataTimeout{};
    qint64 maxBytes = 0;
    // Why the transfer was stopped from a callback.
    bool tooLarge = false;
    bool stalled = false;
    bool pastDeadline = false;
    bool cancelled = false;
};

size_t onBody(char *data, size_t size, size_t count, void *user)
{
    auto *a = static_cast<Attempt *>(user);
    const size_t n = size * count;
    try {
        if (a->body.isEmpty()) {
            // A known size lets the body grow once instead of step by step.
            curl_off_t total = -1;
            if (curl_easy_getinfo(a->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total) == CURLE_OK && total > 0) {
                if (total > a->maxBytes) {
                    a->tooLarge = true;
                    return 0;
                }
                if (total <= kMaxReserve) a->body.reserve(qsizetype(total));
            }
        }
        // Whatever was announced, nothing beyond the limit is kept.
        if (qint64(n) > a->maxBytes - a->body.size()) {
            a->tooLarge = true;
            return 0;
        }
        a->body.append(data, qsizetype(n));
    } catch (...) {
        return 0; // makes the transfer fail instead of unwinding through libcurl
    }
    a->lastData = std::chrono::steady_clock::now();
    return n;
}

size_t onHeader(char *, size_t size, size_t count, void *user)
{
    auto *a = static_cast<Attempt *>(user);
    a->lastData = std::chrono::steady_clock::now();
    return size * count;
}

// Called about once a second even while nothing arrives: ends the attempt
// after a whole wait without data, and the call at its deadline however
// much data keeps trickling in.
int onProgress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto *a = static_cast<Attempt *>(user);
    // A step of an operation the user stopped runs on a thread asked to end.
    if (QThread::currentThread()->isInterruptionRequested()) {
        a->cancelled = true;
        return 1;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= a->deadline) {
        a->pastDeadline = true;
        return 1;
    }
    if (now - a->lastData > a->dataTimeout) {
        a->stalled = true;
        return 1;
    }
    return 0;
}

QString seconds(std::chrono::milliseconds d)
{
    if (d.count() % 1000 == 0) return QStringLiteral("%1 s").arg(d.count() / 1000);
    return QStringLiteral("%1 s").arg(double(d.count()) / 1000.0, 0, 'f', 1);
}

void setWhy(QString *why, const QString &text)
{
    if (why) *why = text;
}

// The system's roots plus the configured extra ones (if any), built once per
// file name: parsing the whole system bundle for every download would cost
// more than a firmware download itself. The store is never changed once
// built; each connection takes its own reference to it while the cache's
// lock is held, so replacing the cached store cannot free one in use.
std::mutex rootStoreLock;

X509_STORE *cachedRootStore(const QByteArray &extraFile) // rootStoreLock held
{
    static QByteArray cachedFile;
    static X509_STORE *cached = nullptr;
    if (!cached || cachedFile != extraFile) {
        X509_STORE *store = X509_STORE_new();
        if (!store) return nullptr;
        if (!Platform::AddSystemRootCertificates(store)
            || (!extraFile.isEmpty() && X509_STORE_load_file(store, extraFile.constData()) != 1)) {
            X509_STORE_free(store);
            return nullptr;
        }
        if (cached) X509_STORE_free(cached); // drops only the cache's own reference
        cached = store;
        cachedFile = extraFile;
    }
    return cached;
}

// Reading the system's roots can take longer than the first retry pause
// (Windows' store under Wine: about 300 ms); done before the first
// connection, it neither keeps a fresh connection idle nor stretches the pause.
bool prepareRootStore(const QByteArray &extraFile)
{
    std::lock_guard guard(rootStoreLock);
    return cachedRootStore(extraFile) != nullptr;
}

bool attachRootStore(SSL_CTX *context, const QByteArray &extraFile)
{
    std::lock_guard guard(rootStoreLock);
    X509_STORE *store = cachedRootStore(extraFile);
    if (!store) return false;
    SSL_CTX_set1_cert_store(context, store);
    return true;
}

QString rootStoreFailure(const QString &caPath)
{
    if (caPath.isEmpty()) return QStringLiteral("the system's trusted certificates cannot be read");
    return QStringLiteral("the CA file \"%1\" (CaFile in build.ini) holds no usable certificate").arg(caPath);
}

// Gives the connection the trusted roots: the system's and the configured extra ones.
CURLcode useRootStore(CURL *, void *sslctx, void *user)
{
    return attachRootStore(static_cast<SSL_CTX *>(sslctx), *static_cast<const QByteArray *>(user))
        ? CURLE_OK
        : CURLE_SSL_CACERT_BADFILE;
}

// "host:port" as the request's Host line carries it: the port is always
// given unless it is the plain HTTP one.
QByteArray hostLine(const QUrl &url)
{
    QString host = url.host(QUrl::FullyEncoded);
    if (host.contains(u':')) host = u'[' + host + u']';
    const int port = url.port(url.scheme() == QStringLiteral("http") ? 80 : 443);
    QByteArray line = "Host: " + host.toUtf8();
    if (port != 80) line += ':' + QByteArray::number(port);
    return line;
}

bool writeDocument(const QByteArray &doc, QIODevice &target)
{
    if (!target.isOpen() || !target.isWritable()) return false;
    // An in-memory stream no longer than the document ends up equal to it:
    // share the bytes instead of copying them.
    if (auto *buffer = qobject_cast<QBuffer *>(&target); buffer && buffer->size() <= doc.size()) {
        buffer->buffer() = doc;
        return buffer->seek(doc.size());
    }
    // One write: a buffer grown piece by piece would copy itself over and over.
    return target.seek(0) && target.write(doc) == doc.size();
}

bool download(const QString &URL, QIODevice &TargetFile, const DownloadLimits &limits, QString *why,
              DownloadFailure *failure, const QString &caPath)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limits.totalTimeout;
    const QUrl url(URL, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()
        || (url.scheme() != QStringLiteral("https") && url.scheme() != QStringLiteral("http"))) {
        setWhy(why, QStringLiteral("\"%1\" is not a valid address").arg(URL));
        return false;
    }

    // A CA file that is missing or unreadable fails every attempt alike:
    // say so instead of trying three times.
    if (!caPath.isEmpty()) {
        QFile ca(caPath);
        if (!ca.open(QIODevice::ReadOnly)) {
            setWhy(why, QStringLiteral("the CA file \"%1\" (CaFile in build.ini) cannot be read: %2")
                            .arg(caPath, ca.errorString()));
            return false;
        }
    }

    globalInit();
    // OpenSSL opens UTF-8 names on Windows through the wide-character calls; the
    // ANSI code page would lose letters outside it.
    const QByteArray caFile = caPath.toUtf8();
    if (url.scheme() == QStringLiteral("https") && !prepareRootStore(caFile)) {
        setWhy(why, rootStoreFailure(caPath));
        return false;
    }
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        setWhy(why, QStringLiteral("the HTTP client cannot be started"));
        return false;
    }
    CURL *c = curl.get();

    // Exactly the request lines the server expects, in this order; "Accept:"
    // with no value stops libcurl from adding its own.
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const QByteArray &h : {hostLine(url), QByteArray("Keep-Alive: 300"), QByteArray("Connection: keep-alive"),
                                QByteArray("User-Agent: ") + kUserAgent, QByteArray("Accept:")}) {
        curl_slist *l = curl_slist_append(headers.get(), h.constData());
        if (!l) return false;
        (void)headers.release();
        headers.reset(l);
    }

    const QByteArray urlBytes = URL.toUtf8();
    Attempt attempt;
    attempt.curl = c;
    attempt.dataTimeout = limits.dataTimeout;
    attempt.deadline = deadline;
    attempt.maxBytes = limits.maxBytes;
    char errorText[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(c, CURLOPT_URL, urlBytes.constData());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_0));
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // No proxy from the environment; the program reads no variables of its own.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // One connection per response, as HTTP/1.0 closes after each.
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // The roots come from useRootStore; libcurl loads no bundle of its own.
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &useRootStore);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &caFile);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &attempt);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &attempt);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &attempt);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    // An announced length beyond the limit ends the transfer before the body.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(limits.maxBytes));
    // Larger reads for large images, as the curl tool does.
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 100L * 1024);

    CURLcode rc = CURLE_OK;
    for (int k = 1; k <= MaxRetries; ++k) {
        if (k > 1) {
            const auto pause = std::chrono::milliseconds(500 * (k - 1));
            if (Clock::now() + pause >= deadline) break;
            std::this_thread::sleep_for(pause);
        }
        if (QThread::currentThread()->isInterruptionRequested()) {
            attempt.cancelled = true;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            attempt.pastDeadline = true;
            break;
        }
        // The time-out also covers the phases before the first progress call.
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(left.count()));
        attempt.body = QByteArray();
        attempt.lastData = Clock::now();
        attempt.stalled = attempt.tooLarge = attempt.cancelled = false;
        errorText[0] = 0;
        rc = curl_easy_perform(c);
        if (rc == CURLE_OPERATION_TIMEDOUT) attempt.pastDeadline = true;
        // A reply that is not HTTP at all is a completed exchange with no
        // valid status: not worth another attempt. Neither is a document
        // beyond the limit, a CA file without certificates, or the deadline.
        if (rc == CURLE_OK || rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_FILESIZE_EXCEEDED || attempt.tooLarge
            || rc == CURLE_SSL_CACERT_BADFILE || attempt.pastDeadline || attempt.cancelled)
            break;
    }
    if (attempt.cancelled) {
        attempt.body = QByteArray();
        setWhy(why, QStringLiteral("the download was stopped"));
        return false;
    }
    if (rc != CURLE_OK || attempt.pastDeadline) {
        attempt.body = QByteArray(); // give the memory back at once
        if (attempt.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
            setWhy(why, QStringLiteral("the file is larger than %1 bytes").arg(limits.maxBytes));
            if (failure) failure->tooLarge = true;
        }
        else if (attempt.pastDeadline)
            setWhy(why, QStringLiteral("the download did not finish within %1").arg(seconds(limits.totalTimeout)));
        else if (attempt.stalled)
            setWhy(why, QStringLiteral("the server sent nothing for %1").arg(seconds(limits.dataTimeout)));
        else if (rc == CURLE_SSL_CACERT_BADFILE)
            setWhy(why, rootStoreFailure(caPath));
        else if (rc == CURLE_PARTIAL_FILE)
            // The server was reached and answered; its file stopped short.
            setWhy(why, QStringLiteral("the file arrived incomplete: %1")
                            .arg(errorText[0] ? QString::fromLocal8Bit(errorText)
                                              : QString::fromLatin1(curl_easy_strerror(rc))));
        else
            setWhy(why, QStringLiteral("the server cannot be reached: %1")
                            .arg(errorText[0] ? QString::fromLocal8Bit(errorText)
                                              : QString::fromLatin1(curl_easy_strerror(rc))));
        return false;
    }

    long status = 0;
    if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return false;
    if (status < 100 || status > 299) {
        setWhy(why, QStringLiteral("the server answered %1").arg(status));
        if (failure) failure->status = status;
        return false;
    }
    if (!writeDocument(attempt.body, TargetFile)) {
        setWhy(why, QStringLiteral("the downloaded file cannot be stored"));
        return false;
    }
    return true;
}

// Characters kept as they are in a path segment; everything else is encoded.
bool isUnreserved(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
        || c == '_' || c == '~';
}

bool downloadGuarded(const QString &URL, QIODevice &TargetFile, const DownloadLimits &limits, QString *why,
                     DownloadFailure *failure, const QString &caFile)
{
    if (why) why->clear();
    if (failure) *failure = DownloadFailure{};
    try {
        return download(URL, TargetFile, limits, why, failure, caFile);
    } catch (...) {
        setWhy(why, QStringLiteral("the download failed unexpectedly"));
        return false;
    }
}

} // namespace

bool DownloadHTTP(const QString &URL, QIODevice &TargetFile, const DownloadLimits &limits, QString *why,
                  const QString &caFile)
{
    return downloadGuarded(URL, TargetFile, limits, why, nullptr, caFile);
}

void ReleaseDownloadThreadState()
{
    OPENSSL_thread_stop();
}

bool IsSafeFirmwareFileName(const QString &fileName)
{
    if (fileName.isEmpty() || fileName == QStringLiteral(".") || fileName == QStringLiteral("..")) return false;
    for (const QChar ch : fileName) {
        const char16_t u = ch.unicode();
        if (u == u'/' || u == u'\\' || u < 0x20 || u == 0x7F) return false;
    }
    return true;
}

QString FirmwareUrl(const QString &host, const QString &fileName)
{
    if (!IsSafeFirmwareFileName(fileName)) return QString();
    QByteArray encoded;
    for (const char c : fileName.toUtf8()) {
        if (isUnreserved(c)) {
            encoded += c;
        } else {
            static const char hex[] = "0123456789ABCDEF";
            encoded += '%';
            encoded += hex[(uchar(c) >> 4) & 0xF];
            encoded += hex[uchar(c) & 0xF];
        }
    }
    return QStringLiteral("https://") + host + QStringLiteral("/fwdepot/")
        + QString::fromLatin1(encoded);
}

qint64 MaxDownloadSize(DownloadKind kind)
{
    constexpr qint64 flash = FLASH_BANK0_SIZE; // where every image goes
    switch (kind) {
    case DownloadKind::Config:
        return 1024 * 1024;
    case DownloadKind::Image:
        return flash;
    case DownloadKind::FpgaBlock:
        return flash - 0x8000; // built in at 0x8000
    }
    return flash;
}

bool DownloadFirmwareFile(const BuildSettings &build, const QString &fileName, QIODevice &target, DownloadKind kind,
                          QString *why, DownloadLimits limits, DownloadFailure *failure)
{
    if (why) why->clear();
    if (failure) *failure = DownloadFailure{};
    const QString url = FirmwareUrl(build.firmwareHost, fileName);
    if (url.isEmpty()) {
        setWhy(why, QStringLiteral("\"%1\" is not a file name in the firmware folder").arg(fileName));
        return false;
    }
    limits.maxBytes = std::min(limits.maxBytes, MaxDownloadSize(kind));
    const qint64 start = target.pos();
    if (!downloadGuarded(url, target, limits, why, failure, build.caFile)) return false;
    // An empty configuration would show no firmware and hide every page, as if that were the OEM's choice.
    if (kind == DownloadKind::Config && target.pos() == start) {
        setWhy(why, QStringLiteral("the server sent an empty file"));
        return false;
    }
    return true;
}
