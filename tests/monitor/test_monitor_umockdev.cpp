// Detection of the boot monitor by its USB identity, against USB serial
// devices emulated with umockdev (sysfs, udev and /dev as a program sees them).
#include "sim/usbtestbed.h"
#include "support/testutil.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <gtest/gtest.h>

#include <csignal>

namespace {

ProcessResult runProgram(const QString &program, const QStringList &args, const QProcessEnvironment &env)
{
    return RunProcess(program, args, env, 60000);
}

} // namespace

TEST(MonitorDetection, FindsTheMonitorByItsUsbIdentity)
{
    struct Device { uint16_t vid, pid; const char *tty; };
    const struct {
        const char *what;
        QList<Device> devices;
        const char *expected;
    } cases[] = {
        {"monitor alone", {{0x03EB, 0x6124, "ttyACM0"}}, "FOUND /dev/ttyACM0"},
        {"monitor beside another port", {{0x16D0, 0x0E3B, "ttyACM0"}, {0x03EB, 0x6124, "ttyACM1"}}, "FOUND /dev/ttyACM1"},
        {"same vendor, other product", {{0x03EB, 0x6125, "ttyACM0"}}, "NONE"},
        {"other vendor, same product", {{0x16D0, 0x6124, "ttyACM0"}}, "NONE"},
        {"no device", {}, "NONE"},
    };
    for (const auto &c : cases) {
        UsbTestbed bed;
        int port = 1;
        for (const Device &d : c.devices)
            ASSERT_FALSE(bed.addSerialDevice(d.vid, d.pid, QString::fromLatin1(d.tty), port++).isEmpty()) << c.what;
        const ProcessResult r = runProgram(QStringLiteral(CALDER_DETECT_PROBE), {}, bed.childEnvironment());
        EXPECT_EQ(r.exitCode, 0) << c.what << r.err.toStdString();
        EXPECT_EQ(r.out.trimmed(), QString::fromLatin1(c.expected)) << c.what << r.err.toStdString();
    }
}

TEST(MonitorDetection, CliReportsAMissingMonitor)
{
    UsbTestbed bed;  // nothing plugged in
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("fw.bin"));
    WriteFileBytes(file, QByteArray(100, 'a'));
    const ProcessResult r = runProgram(QStringLiteral(CALDER_CLI_EXE),
                             {QStringLiteral("--folder"), dir.path(), QStringLiteral("flash-image"), file},
                             bed.childEnvironment());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.contains(QStringLiteral(" Looking for device...\n"))) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral(" Please Erase the Device.\n"))) << r.out.toStdString();
    EXPECT_FALSE(r.out.contains(QStringLiteral("Start flash programming")));
    // The specified line first, then the cause and what to try.
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("calder-cli: Please Erase the Device. No boot monitor was found")))
        << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("--port"))) << r.err.toStdString();
}

TEST(MonitorDetection, SimulatorWrapperServesTheDetectedPort)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("fw.bin"));
    QByteArray image(2 * 256 + 8, '\0');
    QRandomGenerator gen(99);
    for (auto &c : image) c = char(gen.bounded(256));
    WriteFileBytes(file, image);
    const QString flashOut = dir.filePath(QStringLiteral("flash.bin"));
    const QString bootOut = dir.filePath(QStringLiteral("boot.txt"));
    const QString logOut = dir.filePath(QStringLiteral("commands.txt"));

    const ProcessResult r = runProgram(QStringLiteral(CALDER_SIM_EXE),
                             {QStringLiteral("--flash-out"), flashOut, QStringLiteral("--boot-out"), bootOut,
                              QStringLiteral("--log-out"), logOut, QStringLiteral("--umockdev"), QStringLiteral("--"),
                              QStringLiteral(CALDER_CLI_EXE), QStringLiteral("--folder"), dir.path(),
                              QStringLiteral("flash-image"), file},
                             QProcessEnvironment::systemEnvironment());
    ASSERT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    const QStringList lines = r.out.split(QLatin1Char('\n'));
    ASSERT_GE(lines.size(), 6);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" Looking for device..."))) << r.out.toStdString();
    EXPECT_TRUE(lines[1].contains(QStringLiteral(" Chip ATSAM3U4E "))) << r.out.toStdString();
    EXPECT_TRUE(lines[2].endsWith(QStringLiteral(" Start flash programming"))) << r.out.toStdString();
    EXPECT_TRUE(r.out.endsWith(QStringLiteral(" Done\n") + QString(46, QLatin1Char('-')) + QStringLiteral("\n \n")));

    const QByteArray flash = ReadFileBytes(flashOut);
    ASSERT_EQ(flash.size(), 128 * 1024);
    EXPECT_EQ(flash.left(image.size()), image);
    EXPECT_EQ(flash.mid(image.size(), 3 * 256 - image.size()), QByteArray(3 * 256 - image.size(), '\0'));
    EXPECT_EQ(flash.mid(3 * 256), QByteArray(flash.size() - 3 * 256, char(0xFF)));
    EXPECT_EQ(ReadFileBytes(bootOut), QByteArray("GPNVM 0x2\nRESET 1\n"));
    const QList<QByteArray> commands = ReadFileBytes(logOut).split('\n');
    // The chip identification ("V#", then "N#" and reads ending with the
    // descriptor's four words), then the stream from its own "N#".
    ASSERT_GE(commands.size(), 11);
    EXPECT_EQ(commands[0], "V#");
    EXPECT_EQ(commands[1], "N#");
    const qsizetype stream = commands.indexOf("N#", 2);
    ASSERT_GT(stream, 6);
    EXPECT_EQ(commands.mid(stream - 4, 4), QList<QByteArray>(4, "w400E080C,4#"));
    EXPECT_EQ(commands[commands.size() - 2], "W400E1200,A5000005#");
}

// The program under the simulator must stay reachable by Ctrl-C and kill.
TEST(MonitorDetection, SimulatorLeavesTheProgramsSignalsAlone)
{
    const ProcessResult r = runProgram(QStringLiteral(CALDER_SIM_EXE),
                                       {QStringLiteral("--umockdev"), QStringLiteral("--"), QStringLiteral("/bin/sh"),
                                        QStringLiteral("-c"), QStringLiteral("grep '^SigBlk' /proc/self/status")},
                                       QProcessEnvironment::systemEnvironment());
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out.trimmed(), QStringLiteral("SigBlk:\t0000000000000000")) << r.out.toStdString();
}

TEST(MonitorDetection, TerminatingTheSimulatorEndsItsProgram)
{
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        QProcess sim;
        sim.start(QStringLiteral(CALDER_SIM_EXE), {QStringLiteral("--umockdev"), QStringLiteral("--"),
                                                   QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                                                   QStringLiteral("echo started; exec sleep 60")});
        ASSERT_TRUE(sim.waitForReadyRead(20000));
        ASSERT_TRUE(sim.readAllStandardOutput().contains("started"));
        QElapsedTimer clock;
        clock.start();
        ::kill(pid_t(sim.processId()), sig);
        ASSERT_TRUE(sim.waitForFinished(10000)) << "the simulator kept running";
        EXPECT_LT(clock.elapsed(), 5000);
        // The program ended by the passed-on SIGTERM.
        EXPECT_EQ(sim.exitCode(), 128 + SIGTERM);
    }
}
