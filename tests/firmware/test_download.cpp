/*
 * Checks the firmware downloader end to end against a local HTTPS server that each network test
 * configures, starts and then questions about the requests and connections it saw. Tests go in at
 * one of two levels: DownloadHTTP takes a full URL, limits and a CA file, while
 * DownloadFirmwareFile takes a host and CA file from the build settings plus a bare file name, and
 * adds rules by download kind. The fixture holds the settings, target buffer and last duration; a
 * test that needs other settings edits a copy and assigns it back to build before downloading.
 * Time bounds matter throughout, because a retry shows up as a pause of 500 and then 1000 ms.
 */
#include "core/buildsettings.h"
#include "firmware/download.h"
#include "support/https_server.h"
#include "support/testutil.h"

#include <QBuffer>
#include <QDir>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <gtest/gtest.h>

#include <chrono>


using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class DownloadTest : public ::testing::Test {
protected:
    // The test server's certificate is proved only by this CA file; with an empty setting the same
    // download fails, as TheCaFileSettingAddsTrustedRoots shows.
    void SetUp() override { build.caFile = TestPki::instance().caFile; }

    // Downloads into a fresh buffer; returns the result and keeps the buffer.
    bool fetch(const QString &url)
    {
        // The buffer has to be closed before setBuffer, since QBuffer ignores a new array while it
        // is open. Clearing data as well matters because a download does not truncate its target,
        // so bytes of an earlier, longer fetch would otherwise remain behind the new ones.
        data.clear();
        buffer.close();
        buffer.setBuffer(&data);
        buffer.open(QIODevice::ReadWrite);
        const auto t0 = Clock::now();
        const bool ok = DownloadHTTP(url, buffer, DownloadLimits{}, nullptr, build.caFile);
        elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
        return ok;
    }

    // The first download of a process reads the system's roots (300 to 800 ms
    // from Windows' store under Wine): tests that time whole downloads do that
    // first, so that their times hold the attempts and pauses alone.
    void readRootsFirst()
    {
        HttpsTestServer warm;
        warm.setResponse({.body = "x"});
        warm.start();
        ASSERT_TRUE(fetch(warm.url(QStringLiteral("/fwdepot/f"))));
    }

    static qint64 ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

    BuildSettings build = BuildSettings::defaults(); // the settings the downloads are given
    // The buffer keeps a pointer to this array, so data is declared first and is therefore
    // destroyed after it.
    QByteArray data;
    QBuffer buffer;
    // Set by fetch alone; tests that call the download functions directly take their own times.
    std::chrono::milliseconds elapsed{};
};

// Builds the whole request as one byte string, so a comparison with it also fails on an extra
// header, another order of lines or a changed line ending.
QByteArray expectedRequest(const QByteArray &path, const QByteArray &hostPort)
{
    return "GET " + path + " HTTP/1.0\r\n"
           "Host: " + hostPort + "\r\n"
           "Keep-Alive: 300\r\n"
           "Connection: keep-alive\r\n"
           "User-Agent: Mozilla/4.0 (compatible; Synapse)\r\n"
           "\r\n";
}

TEST_F(DownloadTest, SendsExactlyTheFiveRequestLines)
{
    HttpsTestServer server;
    server.setResponse({.body = "[list]\nA=a.enc\n"});
    server.start();
    ASSERT_TRUE(fetch(server.url(QStringLiteral("/fwdepot/config_oem.ini"))));
    ASSERT_EQ(server.requestCount(), 1);
    EXPECT_EQ(server.requests().at(0),
              expectedRequest("/fwdepot/config_oem.ini", "localhost:" + QByteArray::number(server.port())));
    EXPECT_EQ(data, QByteArray("[list]\nA=a.enc\n"));
    // The stream is left just behind the last byte written, so a caller that wants to read the
    // document has to seek back first.
    EXPECT_EQ(buffer.pos(), data.size());
}

TEST_F(DownloadTest, HostLineCarriesTheDefaultPort443)
{
    // Held by pointer so that the construction can fail inside the try block while the server
    // itself lives on after it. Port 443 may be taken or need special rights, and then the test is
    // skipped, not failed.
    std::unique_ptr<HttpsTestServer> server;
    try {
        server = std::make_unique<HttpsTestServer>(ServerCert::Valid, 443);
    } catch (const std::exception &e) {
        GTEST_SKIP() << e.what();
    }
    server->start();
    // The URL names no port, yet the Host line must still spell out 443.
    ASSERT_TRUE(fetch(QStringLiteral("https://localhost/fwdepot/x.ini")));
    ASSERT_EQ(server->requestCount(), 1);
    EXPECT_EQ(server->requests().at(0), expectedRequest("/fwdepot/x.ini", "localhost:443"));
}

TEST_F(DownloadTest, WritesFromPositionZeroWithoutTruncating)
{
    HttpsTestServer server;
    server.setResponse({.body = "abc"});
    server.start();
    struct Case {
        QByteArray before, after;
    };
    // The three cases are a target longer than the body, a shorter one and an empty one. In the
    // first, "abc" replaces "012" and the tail "3456789" stays, which gives "abc3456789".
    for (const Case &c : {Case{"0123456789", "abc3456789"}, Case{"xy", "abc"}, Case{"", "abc"}}) {
        SCOPED_TRACE(c.before.toStdString());
        data = c.before;
        buffer.close();
        buffer.setBuffer(&data);
        buffer.open(QIODevice::ReadWrite);
        // Moves the position to the end, so the expected result comes about only if the download
        // itself goes back to position zero.
        buffer.seek(c.before.size());
        ASSERT_TRUE(DownloadHTTP(server.url(QStringLiteral("/fwdepot/f")), buffer, DownloadLimits{}, nullptr, build.caFile));
        EXPECT_EQ(data, c.after);
        EXPECT_EQ(buffer.pos(), 3);
    }
    // Any other stream is written the same way.
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    file.write("0123456789");
    ASSERT_TRUE(DownloadHTTP(server.url(QStringLiteral("/fwdepot/f")), file, DownloadLimits{}, nullptr, build.caFile));
    EXPECT_EQ(file.pos(), 3);
    file.seek(0);
    EXPECT_EQ(file.readAll(), QByteArray("abc3456789"));
}

TEST_F(DownloadTest, EmptySuccessLeavesTheStreamEmpty)
{
    for (int status : {200, 204}) {
        SCOPED_TRACE(status);
        HttpsTestServer server;
        // A 204 must not be read as having a body even if bytes follow.
        server.setResponse({.status = status, .body = {}});
        server.start();
        EXPECT_TRUE(fetch(server.url(QStringLiteral("/fwdepot/empty"))));
        EXPECT_TRUE(data.isEmpty());
        EXPECT_EQ(buffer.pos(), 0);
        EXPECT_EQ(server.requestCount(), 1);
    }
}

// A status answer outside the success range is final: it is neither retried nor, for 301 and 302,
// followed to its Location.
TEST_F(DownloadTest, StatusOutsideSuccessFailsAfterOneAttempt)
{
    struct Case {
        int status;
        QList<QByteArray> headers;
    };
    const Case cases[] = {
        {404, {}},
        {500, {}},
        {301, {"Location: /fwdepot/other"}},
        {302, {"Location: /fwdepot/other"}},
        {304, {}},
        {600, {}},
    };
    readRootsFirst();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        HttpsTestServer server;
        // The second response is bait: a download that retried or followed the redirect would
        // receive a 200, which would turn the result to true and the request count to 2.
        server.setResponses({{.status = c.status, .headers = c.headers, .body = "not the document"},
                             {.status = 200, .body = "redirected"}});
        server.start();
        EXPECT_FALSE(fetch(server.url(QStringLiteral("/fwdepot/f"))));
        EXPECT_EQ(server.requestCount(), 1);
        // The first pause alone lasts 500 ms, so staying under 450 ms shows that none was made.
        EXPECT_LT(elapsed, 450ms) << "no pause after a status answer";
    }
}

TEST_F(DownloadTest, InterimContinueIsSkipped)
{
    HttpsTestServer server;
    // Sent as raw bytes because two status lines are needed in one reply. The interim one has no
    // body, so the reader must go on to the second header block and take its 4 bytes from there.
    server.setResponse({.raw = "HTTP/1.1 100 Continue\r\n\r\n"
                               "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody"});
    server.start();
    ASSERT_TRUE(fetch(server.url(QStringLiteral("/fwdepot/f"))));
    EXPECT_EQ(data, QByteArray("body"));
}

// The server did answer, so this counts as final in the same way as a bad status, unlike a broken
// connection.
TEST_F(DownloadTest, ReplyThatIsNotHttpFailsWithoutRetry)
{
    HttpsTestServer server;
    server.setResponse({.raw = "SSH-2.0-something\r\n"});
    server.start();
    EXPECT_FALSE(fetch(server.url(QStringLiteral("/fwdepot/f"))));
    EXPECT_EQ(server.requestCount(), 1);
}

TEST_F(DownloadTest, BodyFormsArriveWithoutFraming)
{
    QByteArray big;
    for (int k = 0; k < 5000; ++k) big += char('a' + k % 26);
    // The 5000 bytes do not divide evenly by 333: 15 full chunks make 4995 and leave a last one of
    // 5. The second body contains "0" and a line end, which looks like the closing chunk, so a
    // reader that searched for that text instead of counting chunk lengths would stop too early.
    const TestResponse cases[] = {
        {.body = big, .chunked = true, .chunkSize = 333},
        {.body = "0\r\nnot a chunk\r\n", .chunked = true, .chunkSize = 4},
        {.body = big, .contentLength = false}, // delimited by the server closing
    };
    for (const TestResponse &r : cases) {
        HttpsTestServer server;
        server.setResponse(r);
        server.start();
        ASSERT_TRUE(fetch(server.url(QStringLiteral("/fwdepot/f"))));
        EXPECT_EQ(data, r.body);
        EXPECT_EQ(buffer.pos(), r.body.size());
    }
}

TEST_F(DownloadTest, RefusedConnectionsAreRetriedAfterPauses)
{
    readRootsFirst();
    HttpsTestServer server; // bound, not listening: connections are refused
    server.setResponse({.body = "late"});
    // Attempts come at about 0, 500 and 1500 ms; only the third finds a listener.
    server.startAfter(1000ms);
    ASSERT_TRUE(fetch(server.url(QStringLiteral("/fwdepot/f"))));
    EXPECT_EQ(data, QByteArray("late"));
    EXPECT_EQ(server.requestCount(), 1);
    // The two pauses add up to 500 + 1000 = 1500 ms; the bound leaves 50 ms for timer tolerance.
    EXPECT_GE(elapsed, 1450ms);
    EXPECT_LT(elapsed, 3000ms);
}

TEST_F(DownloadTest, PausesAre500Then1000Milliseconds)
{
    HttpsTestServer server;
    // The first two connections are cut before a request is counted, so three connections appear
    // but only one request.
    server.resetFirstConnections(2);
    server.setResponse({.body = "third time"});
    server.start();
    ASSERT_TRUE(fetch(server.url(QStringLiteral("/fwdepot/f"))));
    EXPECT_EQ(data, QByteArray("third time"));
    EXPECT_EQ(server.requestCount(), 1);
    const auto t = server.connectionTimes();
    ASSERT_EQ(t.size(), 3);
    // The lower bounds allow 10 ms of timer tolerance. The upper bound of 900 ms for the first gap
    // lies below the second pause, so swapped or equal pauses of 1000 ms would fail.
    EXPECT_GE(ms(t[1] - t[0]), 490);
    EXPECT_LT(ms(t[1] - t[0]), 900);
    EXPECT_GE(ms(t[2] - t[1]), 990);
    EXPECT_LT(ms(t[2] - t[1]), 1500);
}

TEST_F(DownloadTest, BodyBrokenOffOnEveryAttemptFails)
{
    // The first body ends short of its announced length and the second lacks its closing chunk.
    // Both tell the client that the document is incomplete, so a partial body must not pass as a
    // success.
    const TestResponse cases[] = {
        {.body = QByteArray(1000, 'x'), .breakAfter = 100},
        {.body = QByteArray(1000, 'x'), .chunked = true, .chunkSize = 50, .breakAfter = 300},
    };
    for (const TestResponse &r : cases) {
        HttpsTestServer server;
        server.setResponse(r);
        server.start();
        EXPECT_FALSE(fetch(server.url(QStringLiteral("/fwdepot/f"))));
        // MaxRetries counts all attempts, the first one included, and not just the repeats.
        EXPECT_EQ(server.requestCount(), MaxRetries);
        EXPECT_GE(elapsed, 1450ms) << "two pauses between three attempts";
    }
}

TEST_F(DownloadTest, SilentServerFailsTheAttemptAfterTheDataTimeout)
{
    HttpsTestServer server;
    server.setResponses({{.body = "slow", .delay = 300ms}});
    server.start();
    QByteArray bytes;
    QBuffer target(&bytes);
    target.open(QIODevice::ReadWrite);
    // A short pause within the limit is fine.
    ASSERT_TRUE(DownloadHTTP(server.url(QStringLiteral("/fwdepot/f")), target, {.dataTimeout = 1000ms}, nullptr, build.caFile));
    EXPECT_EQ(bytes, QByteArray("slow"));

    server.setResponses({{.body = "too slow", .delay = 2500ms}});
    bytes.clear();
    target.seek(0);
    const auto t0 = Clock::now();
    EXPECT_FALSE(DownloadHTTP(server.url(QStringLiteral("/fwdepot/f")), target, {.dataTimeout = 1000ms}, nullptr, build.caFile));
    const auto took = Clock::now() - t0;
    // Three waits of 1000 ms plus pauses of 500 and 1000 ms make 4500 ms; the lower bound takes
    // 100 ms off for tolerance. The upper bound is wide so that a slow machine does not fail the
    // test.
    EXPECT_GE(took, 4400ms) << "three waits of a second and the two pauses";
    EXPECT_LT(took, 12000ms);
}

TEST_F(DownloadTest, CertificatesThatDoNotProveTheHostAreRefused)
{
    for (ServerCert cert : {ServerCert::WrongHost, ServerCert::SelfSigned}) {
        HttpsTestServer server(cert);
        server.setResponse({.body = "secret"});
        server.start();
        EXPECT_FALSE(fetch(server.url(QStringLiteral("/fwdepot/f"))));
        // The handshake fails before the request is sent, so nothing of the URL's path reaches a
        // server that has not proved its name. The failure is still treated as a connection
        // failure, hence the full number of connections.
        EXPECT_EQ(server.requestCount(), 0);
        EXPECT_EQ(server.connectionCount(), MaxRetries);
    }
}

TEST_F(DownloadTest, TheCaFileSettingAddsTrustedRoots)
{
    HttpsTestServer server;
    server.setResponse({.body = "private"});
    server.start();
    BuildSettings s = build;
    // An empty setting leaves only the system's roots, and the test server's issuer is not among
    // them. The same server is used for both halves, so the setting alone makes the difference.
    s.caFile.clear();
    build = s;
    EXPECT_FALSE(fetch(server.url(QStringLiteral("/fwdepot/f"))));
    EXPECT_EQ(server.requestCount(), 0);

    s.caFile = TestPki::instance().caFile;
    build = s;
    ASSERT_TRUE(fetch(server.url(QStringLiteral("/fwdepot/f"))));
    EXPECT_EQ(data, QByteArray("private"));
}

// A path that lost a letter on its way to the reader would name no existing file, and the download
// would fail; success shows that the whole path got through.
TEST_F(DownloadTest, ACaFileInAFolderWithAnyLettersIsRead)
{
    HttpsTestServer server;
    server.setResponse({.body = "private"});
    server.start();
    // Letters outside the ANSI code pages: a Windows user's profile folder may have them.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("Łódź 音"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString ca = folder + QStringLiteral("/ca.pem");
    ASSERT_TRUE(QFile::copy(TestPki::instance().caFile, ca));
    BuildSettings s = build;
    s.caFile = ca;
    build = s;
    ASSERT_TRUE(fetch(server.url(QStringLiteral("/fwdepot/f"))));
    EXPECT_EQ(data, QByteArray("private"));
}

TEST_F(DownloadTest, UnusableInputsGiveFalseWithoutThrowing)
{
    HttpsTestServer server;
    server.setResponse({.body = "doc"});
    server.start();
    QBuffer closed; // not open for writing
    EXPECT_FALSE(DownloadHTTP(server.url(QStringLiteral("/fwdepot/f")), closed, DownloadLimits{}, nullptr, build.caFile));
    // In order: no URL at all, no scheme, a scheme other than https, and no host.
    for (const char *url : {"", "not a url", "ftp://localhost/fwdepot/f", "https:///fwdepot/f"}) {
        SCOPED_TRACE(url);
        const auto t0 = Clock::now();
        EXPECT_FALSE(fetch(QString::fromLatin1(url)));
        // Less than the first pause of 500 ms, so an unusable URL is refused at once and not
        // retried.
        EXPECT_LT(Clock::now() - t0, 400ms);
    }
}

struct UrlCase {
    const char *name; // UTF-8
    const char *path; // expected path after the folder; null: refused
};

// Joins the download fixture with a table of names, so each row runs as a test of its own with
// fresh settings.
class FirmwareUrlTest : public DownloadTest, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(FirmwareUrlTest, NameStaysOneFileInTheFolder)
{
    BuildSettings s = build;
    s.firmwareHost = QStringLiteral("fw.example:8443");
    build = s;
    const UrlCase c = GetParam();
    const QString name = QString::fromUtf8(c.name);
    // The name check and the URL builder have to agree: a name that the check refuses must also
    // give an empty URL, so a caller that skips the check still gets nothing to fetch.
    EXPECT_EQ(IsSafeFirmwareFileName(name), c.path != nullptr);
    if (c.path)
        EXPECT_EQ(FirmwareUrl(build.firmwareHost, name), QStringLiteral("https://fw.example:8443/fwdepot/") + QString::fromLatin1(c.path));
    else
        EXPECT_TRUE(FirmwareUrl(build.firmwareHost, name).isEmpty());
}

// Among names made of dots only "." and ".." are refused, so "..." and "..x" pass. A percent sign
// is itself encoded: "%2e%2e" becomes "%252e%252e", which a server decodes to the literal name and
// not to "..". Slashes, backslashes and control characters are refused instead of encoded; a line
// break, for example, could otherwise start a new header line.
INSTANTIATE_TEST_SUITE_P(Names, FirmwareUrlTest,
                         ::testing::Values(UrlCase{"config_oem.ini", "config_oem.ini"},
                                           UrlCase{"fw-1.2_b~.enc", "fw-1.2_b~.enc"},
                                           UrlCase{"my fw.enc", "my%20fw.enc"},
                                           UrlCase{"a?b=c", "a%3Fb%3Dc"},
                                           UrlCase{"a#frag", "a%23frag"},
                                           UrlCase{"100%.enc", "100%25.enc"},
                                           UrlCase{"%2e%2e", "%252e%252e"},
                                           UrlCase{"...", "..."},
                                           UrlCase{"..x", "..x"},
                                           UrlCase{"fw+a;b&c", "fw%2Ba%3Bb%26c"},
                                           UrlCase{"\xC3\xBC.enc", "%C3%BC.enc"},
                                           UrlCase{"", nullptr},
                                           UrlCase{".", nullptr},
                                           UrlCase{"..", nullptr},
                                           UrlCase{"../x", nullptr},
                                           UrlCase{"a/b", nullptr},
                                           UrlCase{"/etc", nullptr},
                                           UrlCase{"a\\b", nullptr},
                                           UrlCase{"..\\x", nullptr},
                                           UrlCase{"a\nb", nullptr},
                                           UrlCase{"a\rHost: x", nullptr},
                                           UrlCase{"a\tb", nullptr},
                                           UrlCase{"a\x7f", nullptr}));

TEST_F(DownloadTest, OddNamesReachTheServerEncodedAndRefusedNamesNever)
{
    HttpsTestServer server;
    server.setResponse({.body = "x"});
    server.start();
    BuildSettings s = build;
    s.firmwareHost = server.hostPort();
    build = s;
    QByteArray bytes;
    QBuffer target(&bytes);
    target.open(QIODevice::ReadWrite);
    // The question mark and hash would end the path if sent as they are; encoded, they stay part
    // of the one file name.
    ASSERT_TRUE(DownloadFirmwareFile(build, QStringLiteral("a?b#c d%"), target, DownloadKind::Image));
    ASSERT_EQ(server.requestCount(), 1);
    EXPECT_TRUE(server.requests().at(0).startsWith("GET /fwdepot/a%3Fb%23c%20d%25 HTTP/1.0\r\n"));
    for (const char *bad : {"../config_oem.ini", "..", "x/../../y", ""})
        EXPECT_FALSE(DownloadFirmwareFile(build, QString::fromLatin1(bad), target, DownloadKind::Image));
    // Still the one request from the good name: the refused names fail before anything is sent.
    EXPECT_EQ(server.requestCount(), 1);
}

long peakKiB() { return PeakResidentKiB(); }

struct HugeCase {
    const char *name;
    TestResponse response;
    // GoogleTest picks this up to print a case by its name; without it the report would show the
    // raw bytes of the struct.
    friend void PrintTo(const HugeCase &c, std::ostream *os) { *os << c.name; }
};

class HugeBodies : public DownloadTest, public ::testing::WithParamInterface<HugeCase> {};

TEST_P(HugeBodies, FailFastWithBoundedMemoryAndACause)
{
    HttpsTestServer server;
    server.setResponse(GetParam().response);
    server.start();
    BuildSettings s = build;
    s.firmwareHost = server.hostPort();
    build = s;
    QByteArray bytes;
    QBuffer target(&bytes);
    target.open(QIODevice::ReadWrite);
    // Taken before the download so that memory used by earlier tests is not counted against it.
    const long before = peakKiB();
    const auto t0 = Clock::now();
    QString why;
    EXPECT_FALSE(DownloadFirmwareFile(build, QStringLiteral("config_oem.ini"), target, DownloadKind::Config, &why));
    EXPECT_LT(Clock::now() - t0, 10s);
    EXPECT_EQ(why, QStringLiteral("the file is larger than 1048576 bytes"));
    // Nothing of an oversized body may stay in the target, even when its size shows only while it
    // is being read.
    EXPECT_TRUE(bytes.isEmpty());
    // Not retried: the same server would send the same file.
    EXPECT_EQ(server.requestCount(), 1);
    // 48 MiB leaves room for TLS and buffers but is far below the 2 GB body, so collecting the
    // body before checking its size would fail here.
    EXPECT_LT(peakKiB() - before, 48 * 1024) << "KiB of peak memory added";
    RecordProperty("peak_kib_added", int(peakKiB() - before));
    RecordProperty("body_bytes_sent", std::to_string(server.bodyBytesSent()));
    RecordProperty("ms", int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()));
}

// Only the first and last cases announce a length. The chunked body and the one ended by closing
// give no total in advance, so the limit must be applied while bytes are counted. The last case
// sends just 7 bytes but claims 3,000,000,000, which is more than a signed 32-bit number holds,
// and must be refused on the claim alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, HugeBodies,
    ::testing::Values(HugeCase{"Announced2GB", {.zeroBodySize = 2'000'000'000}},
                      HugeCase{"Chunked2GB", {.chunked = true, .zeroBodySize = 2'000'000'000}},
                      HugeCase{"UntilClose2GB", {.contentLength = false, .zeroBodySize = 2'000'000'000}},
                      HugeCase{"LengthClaimedOnly", {.body = "[list]\n", .announcedLength = 3'000'000'000}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DownloadTest, EachKindHasItsSizeLimit)
{
    HttpsTestServer server;
    server.start();
    BuildSettings s = build;
    s.firmwareHost = server.hostPort();
    build = s;
    // The limits are written out here as numbers so that a change to MaxDownloadSize is noticed.
    // For FpgaBlock it is 131072 - 32768 = 98304 bytes.
    const struct {
        DownloadKind kind;
        qint64 limit;
    } kinds[] = {{DownloadKind::Config, 1024 * 1024}, {DownloadKind::Image, 128 * 1024},
                 {DownloadKind::FpgaBlock, 128 * 1024 - 0x8000}};
    for (const auto &k : kinds) {
        EXPECT_EQ(MaxDownloadSize(k.kind), k.limit);
        // The limit is inclusive: a Config of 1048576 bytes is accepted and one of 1048577 is
        // refused.
        for (const qint64 size : {k.limit, k.limit + 1}) {
            server.setResponse({.body = QByteArray(size, 'x')});
            QByteArray bytes;
            QBuffer target(&bytes);
            target.open(QIODevice::ReadWrite);
            QString why;
            const bool ok = DownloadFirmwareFile(build, QStringLiteral("f"), target, k.kind, &why);
            EXPECT_EQ(ok, size == k.limit) << size << " " << why.toStdString();
            if (ok) EXPECT_EQ(bytes.size(), size);
            else EXPECT_EQ(why, QStringLiteral("the file is larger than %1 bytes").arg(k.limit));
        }
    }
}

// DownloadHTTP accepts an empty body as a success, so the refusal for a configuration is a rule
// that DownloadFirmwareFile adds by kind.
TEST_F(DownloadTest, AnEmptyConfigurationIsAFailureButAnEmptyImageIsNot)
{
    HttpsTestServer server;
    server.setResponse({.body = ""});
    server.start();
    BuildSettings s = build;
    s.firmwareHost = server.hostPort();
    build = s;
    QByteArray bytes;
    QBuffer target(&bytes);
    target.open(QIODevice::ReadWrite);
    QString why;
    EXPECT_FALSE(DownloadFirmwareFile(build, QStringLiteral("config_oem.ini"), target, DownloadKind::Config, &why));
    EXPECT_EQ(why, QStringLiteral("the server sent an empty file"));
    EXPECT_TRUE(DownloadFirmwareFile(build, QStringLiteral("x.enc"), target, DownloadKind::Image, &why));
    // The text still held the cause of the failure above, so a successful download must clear it.
    EXPECT_TRUE(why.isEmpty());
}

TEST_F(DownloadTest, ATricklingServerIsCutAtTheOverallCeiling)
{
    HttpsTestServer server;
    // A byte every 200 ms never trips the wait for data, so only the ceiling ends it.
    server.setResponse({.body = QByteArray(1000, 'x'), .trickleInterval = 200ms});
    server.start();
    QByteArray bytes;
    QBuffer target(&bytes);
    target.open(QIODevice::ReadWrite);
    QString why;
    const auto t0 = Clock::now();
    EXPECT_FALSE(DownloadHTTP(server.url(QStringLiteral("/fwdepot/f")), target,
                              {.dataTimeout = 1000ms, .totalTimeout = 3000ms}, &why, build.caFile));
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 4500ms);
    EXPECT_EQ(why, QStringLiteral("the download did not finish within 3 s"));
    // The ceiling covers the whole call: no further attempt after it.
    EXPECT_EQ(server.requestCount(), 1);
}

// Each attempt gives up after 500 ms, well before the reply at 1500 ms. Three waits and the two
// pauses make about 3 s, far below the ceiling of 20 s, so the cause reported is the stall and not
// the ceiling.
TEST_F(DownloadTest, TheStallRuleStillRetriesWithinTheCeiling)
{
    HttpsTestServer server;
    server.setResponse({.body = "late", .delay = 1500ms});
    server.start();
    QByteArray bytes;
    QBuffer target(&bytes);
    target.open(QIODevice::ReadWrite);
    QString why;
    EXPECT_FALSE(DownloadHTTP(server.url(QStringLiteral("/fwdepot/f")), target,
                              {.dataTimeout = 500ms, .totalTimeout = 20000ms}, &why, build.caFile));
    EXPECT_EQ(server.connectionCount(), MaxRetries);
    EXPECT_EQ(why, QStringLiteral("the server sent nothing for 0.5 s"));
}

// The CA file is read before any connection is made, so a bad path costs neither a connection nor
// a pause, and the message names both the path and the setting to correct.
TEST_F(DownloadTest, AMissingCaFileIsNamedAndNotRetried)
{
    HttpsTestServer server;
    server.setResponse({.body = "x"});
    server.start();
    BuildSettings s = build;
    s.caFile = QStringLiteral("/nonexistent/ca.pem");
    build = s;
    QString why;
    const auto t0 = Clock::now();
    QByteArray bytes;
    QBuffer target(&bytes);
    target.open(QIODevice::ReadWrite);
    EXPECT_FALSE(DownloadHTTP(server.url(QStringLiteral("/fwdepot/f")), target, {}, &why, build.caFile));
    EXPECT_LT(Clock::now() - t0, 400ms);
    EXPECT_EQ(server.connectionCount(), 0);
    EXPECT_TRUE(why.contains(QStringLiteral("/nonexistent/ca.pem"))) << why.toStdString();
    EXPECT_TRUE(why.contains(QStringLiteral("CaFile"))) << why.toStdString();
    // The system's own words for the missing file follow ("No such file or directory" here).
    const qsizetype cause = why.indexOf(QStringLiteral("cannot be read: "));
    ASSERT_GE(cause, 0) << why.toStdString();
    // The searched phrase is 16 characters long, so this asks for more than 3 characters of system
    // text behind it without fixing their wording, which differs between platforms.
    EXPECT_GT(why.size(), cause + 16 + 3) << why.toStdString();
}

TEST_F(DownloadTest, ACaFileWithoutCertificatesIsNamedBeforeAnyConnection)
{
    HttpsTestServer server;
    server.setResponse({.body = "x"});
    server.start();
    // An empty file, one of zero bytes only, and one with a certificate's opening line but no
    // valid content: each can be read, so the message must differ from the one for a missing file.
    const QByteArray contents[] = {QByteArray(), QByteArray(4096, '\0'), "-----BEGIN CERTIFICATE-----\nnot base64\n"};
    for (const QByteArray &content : contents) {
        QTemporaryFile ca;
        ASSERT_TRUE(ca.open());
        ASSERT_EQ(ca.write(content), content.size());
        // Closing flushes the contents for the download to read; the file itself stays on disk
        // until the object is destroyed at the end of the pass.
        ca.close();
        BuildSettings s = build;
        s.caFile = ca.fileName();
        build = s;
        QString why;
        QByteArray bytes;
        QBuffer target(&bytes);
        target.open(QIODevice::ReadWrite);
        EXPECT_FALSE(DownloadHTTP(server.url(QStringLiteral("/fwdepot/f")), target, {}, &why, build.caFile));
        EXPECT_EQ(server.connectionCount(), 0);
        EXPECT_EQ(why, QStringLiteral("the CA file \"%1\" (CaFile in build.ini) holds no usable certificate")
                           .arg(ca.fileName()));
    }
}

TEST_F(DownloadTest, FailuresNameTheirCause)
{
    HttpsTestServer server;
    server.setResponse({.status = 404});
    server.start();
    QByteArray bytes;
    QBuffer target(&bytes);
    target.open(QIODevice::ReadWrite);
    QString why;
    EXPECT_FALSE(DownloadHTTP(server.url(QStringLiteral("/fwdepot/f")), target, {}, &why, build.caFile));
    EXPECT_EQ(why, QStringLiteral("the server answered 404"));
    // No response is set because the handshake fails before a request could be answered.
    HttpsTestServer wrong(ServerCert::SelfSigned);
    wrong.start();
    EXPECT_FALSE(DownloadHTTP(wrong.url(QStringLiteral("/fwdepot/f")), target, {}, &why, build.caFile));
    EXPECT_TRUE(why.startsWith(QStringLiteral("the server cannot be reached: "))) << why.toStdString();
    // Only one word is looked for, in either case, because the detail after the prefix may be
    // worded differently by another TLS library.
    EXPECT_TRUE(why.contains(QStringLiteral("certificate"), Qt::CaseInsensitive)) << why.toStdString();
}

} // namespace
