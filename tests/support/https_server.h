#pragma once
// A real TLS server on 127.0.0.1 for tests, with a certificate authority made
// at run time. Runs on its own thread, so blocking clients can be tested;
// every connection gets the next scripted response.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

// Keys and certificates made once per test process, as PEM files in a
// temporary folder: a test CA; a server certificate for "localhost" and
// 127.0.0.1 signed by it; one signed by it for "wrong.example"; a self-signed
// one for "localhost".
struct TestPki {
    QString folder;
    QString caFile;
    QString serverCertFile, serverKeyFile;
    QString wrongHostCertFile, wrongHostKeyFile;
    QString selfSignedCertFile, selfSignedKeyFile;

    static const TestPki &instance();
};

enum class ServerCert { Valid, WrongHost, SelfSigned };

// The path of a request, as its first line names it ("GET /path HTTP/1.1").
QByteArray RequestPath(const QByteArray &request);

struct TestResponse {
    int status = 200;
    QByteArray reason;            // empty: a standard phrase
    QList<QByteArray> headers;    // extra lines without CR LF, e.g. "Location: /x"
    QByteArray body;
    bool chunked = false;         // chunked transfer coding (chunks of chunkSize bytes)
    int chunkSize = 7;
    bool contentLength = true;    // false (and not chunked): the body ends when the connection closes
    qint64 breakAfter = -1;       // >= 0: drop the connection after this many body bytes
    std::chrono::milliseconds delay{0}; // wait before answering
    QByteArray raw;               // when set, sent as it is instead of all of the above
    // Streamed bodies, never held in memory whole:
    qint64 zeroBodySize = -1;     // >= 0: the body is this many zero bytes instead of body
    qint64 announcedLength = -1;  // >= 0: the Content-Length sent, whatever the body's size
    std::chrono::milliseconds trickleInterval{0}; // > 0: trickleBytes of the body per interval
    int trickleBytes = 1;
};

class HttpsTestServer {
public:
    using Clock = std::chrono::steady_clock;

    // Bound to 127.0.0.1 (port 0: a free one) but not listening yet:
    // connections are refused until start(). Throws std::runtime_error when
    // the port cannot be bound.
    explicit HttpsTestServer(ServerCert cert = ServerCert::Valid, quint16 port = 0);
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer &) = delete;
    HttpsTestServer &operator=(const HttpsTestServer &) = delete;

    void start();
    // Starts listening after the delay, from the server thread.
    void startAfter(std::chrono::milliseconds delay);

    // The n-th request gets the n-th response; the last one repeats. The
    // default is 200 with an empty body.
    void setResponses(const QList<TestResponse> &responses);
    void setResponse(const TestResponse &response) { setResponses({response}); }
    // Alternatively a function of the request bytes.
    void setHandler(std::function<TestResponse(const QByteArray &request)> handler);
    // The first n accepted connections are reset at once, before any TLS.
    void resetFirstConnections(int n);

    quint16 port() const;
    QString hostPort() const; // "localhost:PORT"
    QString url(const QString &path) const; // "https://localhost:PORT" + path

    int connectionCount() const;          // accepted connections, resets included
    QList<Clock::time_point> connectionTimes() const;
    int handshakeFailures() const;        // connections that ended before a request
    int requestCount() const;
    QList<QByteArray> requests() const;   // each request's exact bytes
    QStringList requestPaths() const;     // each GET request's path, as sent
    qint64 bodyBytesSent() const;         // body bytes of streamed answers that reached the socket

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// The build.ini of a program folder whose firmware server is this one, trusted
// through the test CA; with the firmware passphrase when one is given.
QByteArray BuildIniFor(const HttpsTestServer &server, const QString &passphrase = QString());
