// A technician's bench session through calder-cli, on one simulated module
// emulated with umockdev and the demo firmware depot served over TLS: Flash
// CPU, the audio device with the personalized names, Write Flash, Test, Erase,
// the boot monitor, Flash CPLD, replug, Flash CPU again.
#include "sim/audiodevice.h"
#include "sim/usbtestbed.h"
#include "support/https_server.h"
#include "support/testutil.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// The texts of the stamped log lines.
QStringList Texts(const QString &out)
{
    static const QRegularExpression stamp(QStringLiteral("^\\d\\d\\D\\d\\d\\D\\d{4} \\d\\d\\D\\d\\d "));
    QStringList texts;
    for (const QString &line : out.split(QLatin1Char('\n'))) {
        const auto m = stamp.match(line);
        if (m.hasMatch()) texts << line.mid(m.capturedLength());
    }
    return texts;
}

class ServiceCycle : public ::testing::Test {
protected:
    QTemporaryDir dir;
    HttpsTestServer server;
    UsbTestbed bed;
    QString depot = BuildDir() + QStringLiteral("/demo/www/fwdepot/");

    void SetUp() override
    {
        ASSERT_TRUE(QFile::exists(depot + QStringLiteral("lunivo.ini"))) << "the demo depot is not built";
        server.setHandler([this](const QByteArray &request) {
            const QByteArray path = request.mid(4, request.indexOf(" HTTP/") - 4);
            if (!path.startsWith("/fwdepot/") || path.contains("..")) return TestResponse{.status = 404};
            // The bench's OEM has the demo configuration; the sandbox's ("lunivo") is not personalized.
            const QByteArray name = path == "/fwdepot/bench.ini" ? QByteArray("config_oem.ini") : path.mid(9);
            QFile f(depot + QString::fromUtf8(name));
            if (!f.open(QIODevice::ReadOnly)) return TestResponse{.status = 404};
            return TestResponse{.body = f.readAll()};
        });
        server.start();
        // The build's own passphrase enciphered the depot: build.ini names only the server.
        WriteFileBytes(dir.filePath(QStringLiteral("build.ini")),
                       "[Build]\nFirmwareHost=" + server.hostPort().toUtf8() + "\nCaFile="
                           + TestPki::instance().caFile.toUtf8() + "\n");
        WriteFileBytes(dir.filePath(QStringLiteral("lunivo.ini")),
                       "[OEM]\nID=bench\n[USB]\nID=vid_16d0&pid_0e3b\n"
                       "[OnMute]\np0_Address=0x10\np0_Register=0x1\np0_Value=0x1\n");
        WriteFileBytes(dir.filePath(QStringLiteral("params.ini")),
                       "[Parameters]\nManufacturer=Bench Audio\nDeviceName=Bench DAC\n");
    }

    ProcessResult cli(const QStringList &args)
    {
        return RunProcess(QStringLiteral(CALDER_CLI_EXE), QStringList{QStringLiteral("--folder"), dir.path()} + args,
                          bed.childEnvironment(), 90000);
    }

    // A programming run's lines: the search, these lines in this order, the
    // chip, the start and the end of the run.
    static void expectRun(const ProcessResult &r, const QStringList &before)
    {
        ASSERT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
        const QStringList t = Texts(r.out);
        ASSERT_FALSE(t.isEmpty());
        EXPECT_EQ(t.first(), QStringLiteral("Looking for device...")) << r.out.toStdString();
        qsizetype at = 0;
        for (const QString &line : before) {
            const qsizetype found = t.indexOf(line, at + 1);
            EXPECT_GT(found, at) << line.toStdString() << "\n" << r.out.toStdString();
            if (found > at) at = found;
        }
        const qsizetype chip = t.indexOf(QRegularExpression(QStringLiteral("^Chip ATSAM3U4E .*, monitor v1\\.1 .*")));
        ASSERT_GT(chip, at) << r.out.toStdString();
        EXPECT_EQ(t[chip + 1], QStringLiteral("Start flash programming"));
        EXPECT_EQ(t.indexOf(QStringLiteral("Done")), chip + 2);
    }
};

} // namespace

TEST_F(ServiceCycle, OneModuleThroughTheWholeCycle)
{
    SimulatedModule module(bed);
    ASSERT_TRUE(module.startMonitor(0x16D0, 0x0E3B));

    // Flash CPU: the chip restarts into the personalized firmware, which shows
    // the names of the descriptor parameters on the bus.
    ProcessResult r = cli({QStringLiteral("flash-cpu")});
    expectRun(r, {QStringLiteral("Please Wait..."), QStringLiteral("Firmware received")});
    ASSERT_TRUE(module.waitForState(SimulatedModule::State::Audio, 10000)) << module.events().join(u'\n').toStdString();
    EXPECT_EQ(module.manufacturer(), QStringLiteral("Bench Audio"));
    EXPECT_EQ(module.product(), QStringLiteral("Bench DAC"));
    const QString sysfs = bed.rootDir() + QStringLiteral("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-3/");
    EXPECT_EQ(ReadFileBytes(sysfs + QStringLiteral("manufacturer")), QByteArray("Bench Audio\n"));
    EXPECT_EQ(ReadFileBytes(sysfs + QStringLiteral("product")), QByteArray("Bench DAC\n"));

    // Write Flash and Test reach the running firmware.
    r = cli({QStringLiteral("write-flash")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(Texts(r.out), QStringList{QStringLiteral("Flash updated!")});
    r = cli({QStringLiteral("test"), QStringLiteral("OnMute")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QList<AudioDeviceTransfer> transfers = module.audio().transfers();
    ASSERT_EQ(transfers.size(), 3);
    EXPECT_EQ(transfers[2].command, 0x2000);
    EXPECT_EQ(uint8_t(transfers[2].data[0]), 13);

    // Erase: the boot monitor comes back with the flash erased.
    r = cli({QStringLiteral("erase")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(Texts(r.out).contains(QStringLiteral("Flash erased!"))) << r.out.toStdString();
    ASSERT_TRUE(module.waitForMonitor(10000));
    EXPECT_EQ(module.monitor().flash(), QByteArray(128 * 1024, char(0xFF)));
    EXPECT_EQ(module.monitor().gpnvm(), 0u);

    // Flash CPLD: the CPLD firmware runs, then the module waits for its replug.
    r = cli({QStringLiteral("flash-cpld")});
    expectRun(r, {QStringLiteral("Please Wait..."), QStringLiteral("demo_cpld_20.bin.enc CPLD Firmware received")});
    EXPECT_TRUE(Texts(r.out).endsWith(
        QStringLiteral("When Done Unplug - Replug Wait 3 seconds - Unplug Replug and FLASH CPU")))
        << r.out.toStdString();
    ASSERT_TRUE(module.waitForState(SimulatedModule::State::Silent, 10000));
    EXPECT_TRUE(module.events().join(u'\n').contains(QStringLiteral("CPLD programmed")));
    r = cli({QStringLiteral("write-flash")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, QStringLiteral("calder-cli: Audio Device Not Found!\n"));

    module.replug();
    ASSERT_TRUE(module.waitForMonitor(10000)) << module.events().join(u'\n').toStdString();

    // Flash CPU again: the same module runs its firmware once more.
    r = cli({QStringLiteral("flash-cpu")});
    expectRun(r, {QStringLiteral("Please Wait..."), QStringLiteral("Firmware received")});
    ASSERT_TRUE(module.waitForState(SimulatedModule::State::Audio, 10000));
    EXPECT_EQ(module.product(), QStringLiteral("Bench DAC"));
}

// A firmware that cannot start leaves the module silent after the reset, as a
// bricked module is; a replug does not change that, since its flash still says so.
TEST_F(ServiceCycle, ImageThatCannotStartLeavesTheModuleSilent)
{
    SimulatedModule module(bed);
    ASSERT_TRUE(module.startMonitor(0x16D0, 0x0E3B));
    QByteArray image(600, char(0x5A));
    WriteFileBytes(dir.filePath(QStringLiteral("junk.bin")), image);
    const ProcessResult r = cli({QStringLiteral("flash-image"), dir.filePath(QStringLiteral("junk.bin"))});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    ASSERT_TRUE(module.waitForState(SimulatedModule::State::Silent, 10000));
    EXPECT_TRUE(module.events().last().contains(QStringLiteral("stays silent"))) << module.events().last().toStdString();
    module.replug();
    ASSERT_TRUE(module.waitForState(SimulatedModule::State::Off, 5000));
    ASSERT_TRUE(module.waitForState(SimulatedModule::State::Silent, 5000));
    EXPECT_EQ(cli({QStringLiteral("info")}).exitCode, 1);
}
