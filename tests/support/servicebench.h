#pragma once
// The bench of the service-cycle tests: the build's demo firmware depot on a
// real TLS server on loopback, the settings a technician's program folder
// holds, and what the log of a programming run must show.

#include "support/https_server.h"
#include "support/testutil.h"

#include <QByteArray>
#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

// The names the bench's parameters give the firmware.
inline constexpr const char *kBenchManufacturer = "Bench Audio";
inline constexpr const char *kBenchProduct = "Bench DAC";

// The demo depot the build made.
inline QString DemoDepotFolder()
{
    return BuildDir() + QStringLiteral("/demo/www/fwdepot/");
}

// Serves the depot's files under /fwdepot/ and starts the server. The bench's
// OEM ("bench") has the demo configuration; the sandbox's ("lunivo") is not
// personalized.
inline void ServeDemoDepot(HttpsTestServer &server, const QString &depot = DemoDepotFolder())
{
    ASSERT_TRUE(QFile::exists(depot + QStringLiteral("lunivo.ini"))) << "the demo depot is not built";
    server.setHandler([depot](const QByteArray &request) {
        TestResponse missing;
        missing.status = 404;
        const QByteArray path = RequestPath(request);
        if (!path.startsWith("/fwdepot/") || path.contains("..")) return missing;
        const QByteArray name = path == "/fwdepot/bench.ini" ? QByteArray("config_oem.ini") : path.mid(9);
        QFile f(depot + QString::fromUtf8(name));
        if (!f.open(QIODevice::ReadOnly)) return missing;
        TestResponse found;
        found.body = f.readAll();
        return found;
    });
    server.start();
}

// The bench's program folder: its OEM, the module's identity, one I2C command
// for OnMute, and the descriptor parameters.
inline void WriteBenchSettings(const QString &folder)
{
    WriteFileBytes(folder + QStringLiteral("/lunivo.ini"),
                   "[OEM]\nID=bench\n[USB]\nID=vid_16d0&pid_0e3b\n"
                   "[OnMute]\np0_Address=0x10\np0_Register=0x1\np0_Value=0x1\n");
    WriteFileBytes(folder + QStringLiteral("/params.ini"),
                   QByteArray("[Parameters]\nManufacturer=") + kBenchManufacturer + "\nDeviceName=" + kBenchProduct
                       + "\n");
}

// A programming run's log: the search, these lines in this order, the chip,
// the start, the progress at each quarter with the time left (unless a
// terminal shows it instead), and the end of the run.
inline void ExpectProgrammingRun(const QString &log, const QStringList &before,
                                 const QString &chipName = QStringLiteral("ATSAM3U4E"), bool progressInLog = true)
{
    const QStringList t = StampedTexts(log);
    ASSERT_FALSE(t.isEmpty()) << log.toStdString();
    EXPECT_EQ(t.first(), QStringLiteral("Looking for device...")) << log.toStdString();
    qsizetype at = 0;
    for (const QString &line : before) {
        const qsizetype found = t.indexOf(line, at + 1);
        EXPECT_GT(found, at) << line.toStdString() << "\n" << log.toStdString();
        if (found > at) at = found;
    }
    const qsizetype chip = t.indexOf(QRegularExpression(QStringLiteral("^Chip %1 .*, monitor v1\\.1 .*").arg(chipName)));
    ASSERT_GT(chip, at) << log.toStdString();
    EXPECT_EQ(t.value(chip + 1), QStringLiteral("Start flash programming")) << log.toStdString();
    // A line for each quarter the run crossed: a step that crosses two (a
    // fast run's page of a small image) gives one.
    const QRegularExpression progress(
        QStringLiteral("^(\\d+)% (\\d+)/(\\d+) bytes, elapsed \\d+:\\d\\d, remaining (\\d+:\\d\\d|-:--)$"));
    const qsizetype done = t.indexOf(QStringLiteral("Done"));
    if (!progressInLog) {
        EXPECT_EQ(done, chip + 2) << log.toStdString();
        return;
    }
    ASSERT_GT(done, chip + 2) << log.toStdString();
    ASSERT_LE(done, chip + 6) << log.toStdString();
    int quarter = 0;
    for (qsizetype i = chip + 2; i < done; ++i) {
        const QRegularExpressionMatch m = progress.match(t.value(i));
        ASSERT_TRUE(m.hasMatch()) << t.value(i).toStdString() << "\n" << log.toStdString();
        EXPECT_GT(m.captured(1).toInt() / 25, quarter) << log.toStdString();
        quarter = m.captured(1).toInt() / 25;
        if (i == done - 1) {
            EXPECT_EQ(m.captured(2), m.captured(3)) << log.toStdString();
        }
    }
}
