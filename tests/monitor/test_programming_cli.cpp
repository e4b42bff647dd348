// calder-cli's programming options against simulated modules: --verify and
// --fast through a named port, and --all over USB serial devices emulated with
// umockdev, each served by its own simulated boot monitor.
#include "sim/monitorsim.h"
#include "sim/usbtestbed.h"
#include "support/testutil.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QSet>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

const QString kHyphens(46, QLatin1Char('-'));

using CliResult = ProcessResult;

CliResult runCli(const QStringList &args, const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    return RunProcess(QStringLiteral(CALDER_CLI_EXE), args, env);
}

} // namespace

TEST(CliProgrammingOptions, VerifyAndFastThroughANamedPort)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("fw.bin"));
    const QByteArray image = RandomImage(5 * 256 + 17, 31);
    WriteFileBytes(file, image);
    for (const char *option : {"--verify", "--fast"}) {
        SCOPED_TRACE(option);
        BootMonitorSim sim;
        ASSERT_TRUE(sim.start());
        const CliResult r = runCli({QStringLiteral("--folder"), dir.path(), QStringLiteral("flash-image"), file,
                                    QString::fromLatin1(option), QStringLiteral("--port"), sim.slavePath()});
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_TRUE(r.out.contains(QStringLiteral(" 1536 bytes verified\n"))) << r.out.toStdString();
        EXPECT_TRUE(r.out.endsWith(QStringLiteral(" Done\n") + kHyphens + QStringLiteral("\n \n"))) << r.out.toStdString();
        EXPECT_EQ(sim.flash().left(image.size()), image);
        EXPECT_EQ(sim.gpnvm(), 2u);
        EXPECT_TRUE(sim.resetReceived());
    }
}

TEST(CliProgrammingOptions, VerifyFailureExitsNonZeroWithTheAddress)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("fw.bin"));
    QByteArray image = RandomImage(600, 32);
    image[0x10] = char(0x00);
    WriteFileBytes(file, image);
    BootMonitorSim sim;
    sim.setStuckBits(0x10, 0x80);
    ASSERT_TRUE(sim.start());
    const CliResult r = runCli({QStringLiteral("--folder"), dir.path(), QStringLiteral("flash-image"), file,
                                QStringLiteral("--verify"), QStringLiteral("--port"), sim.slavePath()});
    EXPECT_EQ(r.exitCode, 1);
    const QString cause = QStringLiteral("Verify failed at address 0x00080010: expected 0x00, read 0x80");
    EXPECT_EQ(r.err, QStringLiteral("calder-cli: ") + cause + u'\n');
    EXPECT_TRUE(r.out.contains(cause));
    EXPECT_FALSE(r.out.contains(QStringLiteral(" Done\n")));
    EXPECT_EQ(sim.gpnvm(), 0u);
    EXPECT_FALSE(sim.resetReceived());
}

TEST(CliProgrammingOptions, AllAndPortExcludeEachOther)
{
    QTemporaryDir dir;
    const CliResult r = runCli({QStringLiteral("--folder"), dir.path(), QStringLiteral("flash-image"),
                                dir.filePath(QStringLiteral("fw.bin")), QStringLiteral("--all"), QStringLiteral("--port"),
                                QStringLiteral("/dev/null")});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.contains(QStringLiteral("--all"))) << r.err.toStdString();
}

// Two emulated boot monitors; the second can be unplugged after it has taken
// some of the run.
TEST(CliProgrammingAll, ProgramsEveryModuleAndReportsEachPort)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("fw.bin"));
    const QByteArray image = RandomImage(12 * 256 + 3, 41);
    WriteFileBytes(file, image);

    struct Case {
        const char *what;
        QString option;       // mode option, may be empty
        qint64 unplugSecondAfter;  // bytes; 0 = stays
    };
    const Case cases[] = {
        {"both complete", QString(), 0},
        {"second unplugged", QString(), 5000},
        // Fast mode sends the pages in one upload of 3 KiB: unplugged during it.
        {"second unplugged, fast", QStringLiteral("--fast"), 2000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        UsbTestbed bed;
        std::vector<std::unique_ptr<BootMonitorSim>> sims;
        for (int i = 0; i < 2; ++i) {
            const QString tty = UniqueTtyName(i);
            const QString sysPath = bed.addSerialDevice(0x03EB, 0x6124, tty, i + 1);
            ASSERT_FALSE(sysPath.isEmpty());
            const int master = bed.masterFd(QStringLiteral("/dev/") + tty);
            ASSERT_GE(master, 0);
            sims.push_back(std::make_unique<BootMonitorSim>());
            if (i == 1) sims.back()->hangUpAfterBytes(c.unplugSecondAfter);
            ASSERT_TRUE(sims.back()->startOnMaster(master, [&bed, sysPath] { bed.removeDevice(sysPath); }));
        }
        QStringList args{QStringLiteral("--folder"), dir.path(), QStringLiteral("flash-image"), file,
                         QStringLiteral("--all")};
        if (!c.option.isEmpty()) args << c.option;
        const CliResult r = runCli(args, bed.childEnvironment());
        for (auto &s : sims) s->stop();

        const QString port0 = QStringLiteral("/dev/") + UniqueTtyName(0);
        const QString port1 = QStringLiteral("/dev/") + UniqueTtyName(1);
        // The first module completes either way.
        EXPECT_TRUE(r.out.contains(u' ' + port0 + QStringLiteral(": Start flash programming\n"))) << r.out.toStdString();
        EXPECT_TRUE(r.out.contains(u' ' + port1 + QStringLiteral(": Start flash programming\n"))) << r.out.toStdString();
        EXPECT_TRUE(r.out.contains(u' ' + port0 + QStringLiteral(": Done\n"))) << r.out.toStdString();
        EXPECT_TRUE(r.out.contains(QStringLiteral(" Result ") + port0 + QStringLiteral(": programmed\n"))) << r.out.toStdString();
        EXPECT_EQ(sims[0]->flash().left(image.size()), image);
        EXPECT_EQ(sims[0]->gpnvm(), 2u);
        EXPECT_TRUE(sims[0]->resetReceived());

        if (c.unplugSecondAfter == 0) {
            EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
            EXPECT_TRUE(r.out.contains(QStringLiteral(" Result ") + port1 + QStringLiteral(": programmed\n"))) << r.out.toStdString();
            EXPECT_EQ(sims[1]->flash().left(image.size()), image);
            EXPECT_TRUE(sims[1]->resetReceived());
        } else {
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_FALSE(r.out.contains(u' ' + port1 + QStringLiteral(": Done\n"))) << r.out.toStdString();
            EXPECT_TRUE(r.out.contains(QStringLiteral(" Result ") + port1 + QStringLiteral(": FAILED: "))) << r.out.toStdString();
            EXPECT_EQ(r.err, QStringLiteral("calder-cli: 1 of 2 modules failed\n"));
            EXPECT_FALSE(sims[1]->resetReceived());
            EXPECT_EQ(sims[1]->gpnvm(), 0u);
        }
    }
}

TEST(CliProgrammingAll, NoMonitorAttached)
{
    UsbTestbed bed;
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("fw.bin"));
    WriteFileBytes(file, QByteArray(10, 'x'));
    const CliResult r = runCli({QStringLiteral("--folder"), dir.path(), QStringLiteral("flash-image"), file,
                                QStringLiteral("--all")},
                               bed.childEnvironment());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.contains(QStringLiteral(" Please Erase the Device.\n"))) << r.out.toStdString();
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("calder-cli: Please Erase the Device."))) << r.err.toStdString();
}

// calder-sim's several modules: each gets its own emulated port and its own
// output files; calder-cli --all programs all of them.
TEST(CliProgrammingAll, SimulatorServesSeveralModules)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("fw.bin"));
    const QByteArray image = RandomImage(3 * 256 + 1, 43);
    WriteFileBytes(file, image);
    const QString flashOut = dir.filePath(QStringLiteral("flash.bin"));
    const QString bootOut = dir.filePath(QStringLiteral("boot.txt"));
    QProcess p;
    p.start(QStringLiteral(CALDER_SIM_EXE),
            {QStringLiteral("--modules"), QStringLiteral("3"), QStringLiteral("--flash-out"), flashOut,
             QStringLiteral("--boot-out"), bootOut, QStringLiteral("--line-rate"), QStringLiteral("1000000"),
             QStringLiteral("--umockdev"), QStringLiteral("--"), QStringLiteral(CALDER_CLI_EXE),
             QStringLiteral("--folder"), dir.path(), QStringLiteral("flash-image"), file, QStringLiteral("--all"),
             QStringLiteral("--fast")});
    ASSERT_TRUE(p.waitForFinished(60000));
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    EXPECT_EQ(p.exitCode(), 0) << out.toStdString() << p.readAllStandardError().toStdString();
    // One result line per emulated port, each port a name of its own.
    const QRegularExpression result(QStringLiteral(" Result (/dev/ttyACM\\d+): programmed\n"));
    QSet<QString> ports;
    for (auto it = result.globalMatch(out); it.hasNext();) ports.insert(it.next().captured(1));
    EXPECT_EQ(ports.size(), 3) << out.toStdString();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ReadFileBytes(flashOut + QStringLiteral(".%1").arg(i)).left(image.size()), image) << i;
        EXPECT_EQ(ReadFileBytes(bootOut + QStringLiteral(".%1").arg(i)), QByteArray("GPNVM 0x2\nRESET 1\n")) << i;
    }
}

// calder-sim's fault options reach the module, and calder-cli ends each
// fault with its cause on standard error, exit status 1 and no "Done".
TEST(CliProgrammingFaults, EachFaultFailsTheRunNamingIt)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("fw.bin"));
    const QByteArray image = RandomImage(3 * 256, 45);
    WriteFileBytes(file, image);
    const struct {
        QStringList simOptions;
        const char *cause;  // nullptr: programmed
        const char *boot;
    } cases[] = {
        {{QStringLiteral("--locked-regions"), QStringLiteral("0x1")},
         "Programming page 0 failed: the page lies in a locked region (FSR 0x5)", "GPNVM 0x0\nRESET 0\n"},
        {{QStringLiteral("--flash-size"), QStringLiteral("512")},
         "Programming page 2 failed: the flash controller refused the command (FSR 0x3)", "GPNVM 0x0\nRESET 0\n"},
        {{QStringLiteral("--lose-gpnvm-set")}, "Setting the boot bit failed: the GPNVM bits read 0x0 after it",
         "GPNVM 0x0\nRESET 0\n"},
        {{QStringLiteral("--lose-reset")}, "did not restart after the reset", "GPNVM 0x2\nRESET 0\n"},
        {{QStringLiteral("--gpnvm"), QStringLiteral("4")}, nullptr, "GPNVM 0x2\nRESET 1\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.simOptions.join(u' ').toStdString());
        const QString bootOut = dir.filePath(QStringLiteral("boot.txt"));
        QFile::remove(bootOut);
        QProcess sim;
        sim.start(QStringLiteral(CALDER_SIM_EXE), QStringList{QStringLiteral("--boot-out"), bootOut} + c.simOptions);
        ASSERT_TRUE(sim.waitForReadyRead(5000)) << sim.readAllStandardError().toStdString();
        const QString pty = QString::fromUtf8(sim.readLine()).trimmed().mid(4);
        ASSERT_TRUE(pty.startsWith(QStringLiteral("/dev/"))) << pty.toStdString();
        const CliResult r = runCli({QStringLiteral("--folder"), dir.path(), QStringLiteral("flash-image"), file,
                                    QStringLiteral("--port"), pty});
        if (sim.state() != QProcess::NotRunning) sim.terminate();
        ASSERT_TRUE(sim.waitForFinished(10000));
        EXPECT_EQ(ReadFileBytes(bootOut), QByteArray(c.boot));
        if (!c.cause) {
            EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
            EXPECT_TRUE(r.out.contains(QStringLiteral(" GPNVM bit 2 is set, so the chip would start from flash bank 1: "
                                                      "clearing it\n")))
                << r.out.toStdString();
            EXPECT_TRUE(r.out.contains(QStringLiteral(" Done\n"))) << r.out.toStdString();
            continue;
        }
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.err.startsWith(QStringLiteral("calder-cli: ")) && r.err.contains(QLatin1String(c.cause)))
            << r.err.toStdString();
        EXPECT_FALSE(r.out.contains(QStringLiteral(" Done\n"))) << r.out.toStdString();
    }
}

namespace {

// The CLI with its standard error on a terminal (a pseudo-terminal from
// script(1)) and its standard output in outFile; err is what the terminal showed.
CliResult runCliOnTerminal(const QStringList &args, const QString &outFile)
{
    QStringList quoted;
    for (const QString &a : QStringList{QStringLiteral(CALDER_CLI_EXE)} + args)
        quoted << u'\'' + QString(a).replace(u'\'', QStringLiteral("'\\''")) + u'\'';
    QProcess p;
    p.start(QStringLiteral("script"), {QStringLiteral("-qec"), quoted.join(u' ') + QStringLiteral(" >'") + outFile
                                           + u'\'', QStringLiteral("/dev/null")});
    p.closeWriteChannel();
    CliResult r;
    if (!p.waitForFinished(90000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.exitCode = p.exitCode();
    r.err = QString::fromUtf8(p.readAllStandardOutput());
    r.out = QString::fromUtf8(ReadFileBytes(outFile));
    return r;
}

} // namespace

TEST(CliProgrammingProgress, TerminalShowsTheProgressLineAndPipesDoNot)
{
    if (QStandardPaths::findExecutable(QStringLiteral("script")).isEmpty()) GTEST_SKIP() << "script(1) is missing";
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("fw.bin"));
    const QByteArray image = RandomImage(3 * 256 + 5, 51);
    WriteFileBytes(file, image);
    const QString out = dir.filePath(QStringLiteral("out.txt"));

    for (const bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "terminal" : "pipe");
        BootMonitorSim sim;
        ASSERT_TRUE(sim.start());
        const QStringList args{QStringLiteral("--folder"), dir.path(), QStringLiteral("flash-image"), file,
                               QStringLiteral("--port"), sim.slavePath(), QStringLiteral("--fast")};
        CliResult r;
        if (terminal) {
            r = runCliOnTerminal(args, out);
            // The log lines stay on standard output, the progress off it.
            EXPECT_TRUE(r.out.contains(QStringLiteral(" Done\n"))) << r.out.toStdString();
            EXPECT_FALSE(r.out.contains(u'%')) << r.out.toStdString();
        } else {
            r = runCli(args);
        }
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_EQ(sim.flash().left(image.size()), image);
        if (terminal) {
            EXPECT_TRUE(r.err.contains(QStringLiteral("\r0% 0/1024 bytes, elapsed 0:00, remaining -:--")))
                << r.err.toStdString();
            EXPECT_TRUE(r.err.contains(QStringLiteral("\r100% 1024/1024 bytes, elapsed "))) << r.err.toStdString();
        } else {
            EXPECT_FALSE(r.err.contains(u'%')) << r.err.toStdString();
            EXPECT_TRUE(r.out.contains(QStringLiteral(" Done\n"))) << r.out.toStdString();
        }
    }
}
