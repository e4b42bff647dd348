#include "download.h"

#include "core/buildsettings.h"

#include <QBuffer>
#include <QByteArray>
#include <QUrl>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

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
    std::chrono::milliseconds dataTimeout{};
};

size_t onBody(char *data, size_t size, size_t count, void *user)
{
    auto *a = static_cast<Attempt *>(user);
    const size_t n = size * count;
    try {
        if (a->body.isEmpty()) {
            // A known size lets the body grow once instead of step by step.
            curl_off_t total = -1;
            if (curl_easy_getinfo(a->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total) == CURLE_OK && total > 0
                && total <= kMaxReserve)
                a->body.reserve(qsizetype(total));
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
// after a whole wait without data.
int onProgress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto *a = static_cast<Attempt *>(user);
    return std::chrono::steady_clock::now() - a->lastData > a->dataTimeout ? 1 : 0;
}

// The system's roots plus the configured extra ones (if any), built once per
// file name: parsing the whole system bundle for every download would cost
// more than a firmware download itself. The store is shared by reference
// between connections and never changed once built.
X509_STORE *rootStore(const QByteArray &extraFile)
{
    static std::mutex lock;
    static QByteArray cachedFile;
    static X509_STORE *cached = nullptr;
    std::lock_guard guard(lock);
    if (cached && cachedFile == extraFile) return cached;
    X509_STORE *store = X509_STORE_new();
    if (!store) return nullptr;
    if (X509_STORE_set_default_paths(store) != 1
        || (!extraFile.isEmpty() && X509_STORE_load_file(store, extraFile.constData()) != 1)) {
        X509_STORE_free(store);
        return nullptr;
    }
    if (cached) X509_STORE_free(cached); // connections still using it hold their own reference
    cached = store;
    cachedFile = extraFile;
    return cached;
}

// Gives the connection the trusted roots: the system's and the configured extra ones.
CURLcode useRootStore(CURL *, void *sslctx, void *user)
{
    X509_STORE *store = rootStore(*static_cast<const QByteArray *>(user));
    if (!store) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX *>(sslctx), store);
    return CURLE_OK;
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

bool download(const QString &URL, QIODevice &TargetFile, const DownloadLimits &limits)
{
    const QUrl url(URL, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()
        || (url.scheme() != QStringLiteral("https") && url.scheme() != QStringLiteral("http")))
        return false;

    globalInit();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return false;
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
    const QByteArray caFile = CurrentBuildSettings().caFile.toLocal8Bit();
    Attempt attempt;
    attempt.curl = c;
    attempt.dataTimeout = limits.dataTimeout;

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
    // Larger reads for large images, as the curl tool does.
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 100L * 1024);

    CURLcode rc = CURLE_OK;
    for (int k = 1; k <= MaxRetries; ++k) {
        if (k > 1) std::this_thread::sleep_for(std::chrono::milliseconds(500 * (k - 1)));
        attempt.body = QByteArray();
        attempt.lastData = std::chrono::steady_clock::now();
        rc = curl_easy_perform(c);
        // A reply that is not HTTP at all is a completed exchange with no
        // valid status: not worth another attempt.
        if (rc == CURLE_OK || rc == CURLE_UNSUPPORTED_PROTOCOL) break;
    }
    if (rc != CURLE_OK) return false;

    long status = 0;
    if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return false;
    if (status < 100 || status > 299) return false;
    return writeDocument(attempt.body, TargetFile);
}

// Characters kept as they are in a path segment; everything else is encoded.
bool isUnreserved(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
        || c == '_' || c == '~';
}

} // namespace

bool DownloadHTTP(const QString &URL, QIODevice &TargetFile)
{
    return DownloadHTTP(URL, TargetFile, DownloadLimits{});
}

bool DownloadHTTP(const QString &URL, QIODevice &TargetFile, const DownloadLimits &limits)
{
    try {
        return download(URL, TargetFile, limits);
    } catch (...) {
        return false;
    }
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

QString FirmwareUrl(const QString &fileName)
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
    return QStringLiteral("https://") + CurrentBuildSettings().firmwareHost + QStringLiteral("/fwdepot/")
        + QString::fromLatin1(encoded);
}

bool DownloadFirmwareFile(const QString &fileName, QIODevice &target)
{
    const QString url = FirmwareUrl(fileName);
    return !url.isEmpty() && DownloadHTTP(url, target);
}

bool DownloadFirmwareFile(const QString &fileName, QIODevice &target, DownloadKind, QString *why)
{
    if (why) why->clear();
    return DownloadFirmwareFile(fileName, target);
}
