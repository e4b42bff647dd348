// Downloading a 16 MiB file over HTTPS on loopback from a private nginx:
// DownloadHTTP against the curl command-line tool on the same file, same run.

#include "core/buildsettings.h"
#include "firmware/download.h"
#include "support/https_server.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

constexpr qsizetype kSize = 16 * 1024 * 1024;
constexpr int kRounds = 7;

quint16 freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool accepts(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const TestPki &pki = TestPki::instance();
    QTemporaryDir prefix;
    const QString root = prefix.path();
    QDir(root).mkpath(QStringLiteral("www/fwdepot"));
    QDir(root).mkpath(QStringLiteral("logs"));

    QByteArray payload(kSize, Qt::Uninitialized);
    QRandomGenerator gen(7);
    for (char &c : payload) c = char(gen.generate());
    {
        QFile f(root + QStringLiteral("/www/fwdepot/big.bin"));
        if (!f.open(QIODevice::WriteOnly) || f.write(payload) != kSize) return 1;
    }

    const quint16 port = freePort();
    const QString conf = root + QStringLiteral("/nginx.conf");
    {
        QFile f(conf);
        if (!f.open(QIODevice::WriteOnly)) return 1;
        f.write(QStringLiteral("user root;\ndaemon off;\nworker_processes 1;\npid %1/nginx.pid;\n"
                               "error_log %1/logs/error.log;\nevents { worker_connections 64; }\n"
                               "http {\n  access_log off;\n  client_body_temp_path %1/body;\n"
                               "  server {\n    listen 127.0.0.1:%2 ssl;\n    server_name localhost;\n"
                               "    ssl_certificate %3;\n    ssl_certificate_key %4;\n"
                               "    root %1/www;\n  }\n}\n")
                    .arg(root)
                    .arg(port)
                    .arg(pki.serverCertFile, pki.serverKeyFile)
                    .toUtf8());
    }
    QProcess nginx;
    nginx.setProgram(QStringLiteral("nginx"));
    nginx.setArguments({QStringLiteral("-p"), root, QStringLiteral("-c"), conf, QStringLiteral("-e"),
                        root + QStringLiteral("/logs/error.log")});
    nginx.setProcessChannelMode(QProcess::ForwardedChannels);
    nginx.start();
    if (!nginx.waitForStarted(5000)) {
        std::printf("nginx could not be started\n");
        return 1;
    }
    for (int k = 0; k < 100 && !accepts(port); ++k) QThread::msleep(50);
    if (!accepts(port)) {
        std::printf("nginx does not listen on port %u\n", port);
        return 1;
    }

    BuildSettings s = CurrentBuildSettings();
    s.caFile = pki.caFile;
    SetCurrentBuildSettings(s);
    const QString url = QStringLiteral("https://localhost:%1/fwdepot/big.bin").arg(port);

    std::vector<double> ours, curl;
    bool correct = true;
    for (int r = 0; r < kRounds; ++r) {
        QByteArray bytes;
        QBuffer target(&bytes);
        target.open(QIODevice::ReadWrite);
        auto t0 = std::chrono::steady_clock::now();
        const bool ok = DownloadHTTP(url, target);
        ours.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        correct = correct && ok && bytes == payload;

        QProcess tool;
        t0 = std::chrono::steady_clock::now();
        tool.start(QStringLiteral("curl"), {QStringLiteral("-sSf"), QStringLiteral("--cacert"), pki.caFile,
                                            QStringLiteral("-o"), QStringLiteral("/dev/null"), url});
        tool.waitForFinished(60000);
        curl.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        correct = correct && tool.exitCode() == 0;
    }
    nginx.terminate();
    nginx.waitForFinished(5000);

    const double o = median(ours), c = median(curl);
    std::printf("16 MiB over HTTPS from nginx on loopback, median of %d:\n", kRounds);
    std::printf("DownloadHTTP:  %8.1f ms  (%7.1f MiB/s)\n", o, 16.0 / (o / 1000.0));
    std::printf("curl tool:     %8.1f ms  (%7.1f MiB/s)\n", c, 16.0 / (c / 1000.0));
    std::printf("ratio (DownloadHTTP / curl): %.2f  (target <= 1.2)\n", o / c);
    std::printf("downloads complete and correct: %s\n", correct ? "yes" : "NO");
    return correct ? 0 : 1;
}
