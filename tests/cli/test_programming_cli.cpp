// calder-cli flash-image against simulated modules: the image file, a named
// port, --verify and --fast, and --all over USB serial devices emulated with
// umockdev, each served by its own simulated boot monitor.
#include "sim/monitorserver.h"
#include "sim/usbtestbed.h"
#include "support/testbed.h"
#include "support/testutil.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QSet>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <sys/stat.h>

namespace {

const QString kHyphens(46, QLatin1Char('-'));

// A program folder with the image file fw.bin.
class CliProgramming : public ::testing::Test {
protected:
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("fw.bin"));

    // Writes size pseudo-random bytes as the image file.
    QByteArray writeImage(qsizetype size, quint32 seed)
    {
        const QByteArray image = RandomImage(size, seed);
        WriteFileBytes(file, image);
        return image;
    }

    // flash-image of the image file with these options.
    ProcessResult flashImage(const QStringList &options, CliOptions how = {})
    {
        how.folder = dir.path();
        return RunCli(QStringList{QStringLiteral("flash-image"), file} + options, how);
    }
};

using CliFlashImage = CliProgramming;
using CliProgrammingOptions = CliProgramming;
using CliProgrammingAll = CliProgramming;
using CliProgrammingFaults = CliProgramming;
using CliProgrammingProgress = CliProgramming;

} // namespace

TEST_F(CliProgrammingOptions, VerifyAndFastThroughANamedPort)
{
    const QByteArray image = writeImage(5 * 256 + 17, 31);
    for (const char *option : {"--verify", "--fast"}) {
        SCOPED_TRACE(option);
        BootMonitorServer sim;
        ASSERT_TRUE(sim.start());
        const ProcessResult r = flashImage({QString::fromLatin1(option), QStringLiteral("--port"), sim.slavePath()});
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_TRUE(r.out.contains(QStringLiteral(" 1536 bytes verified\n"))) << r.out.toStdString();
        EXPECT_TRUE(r.out.endsWith(QStringLiteral(" Done\n") + kHyphens + QStringLiteral("\n \n"))) << r.out.toStdString();
        EXPECT_EQ(sim.flash().left(image.size()), image);
        EXPECT_EQ(sim.gpnvm(), 2u);
        EXPECT_TRUE(sim.resetReceived());
    }
}

TEST_F(CliProgrammingOptions, CtrlCStopsTheRunBeforeTheBootBit)
{
    // 128 pages on the 50 ms ticks: about 13 s, stopped after about one.
    const QByteArray image = writeImage(128 * 256, 47);
    BootMonitorServer sim;
    ASSERT_TRUE(sim.start());
    CliOptions how;
    how.interruptWhen = QStringLiteral("Start flash programming");
    how.interruptDelayMs = 1000;
    const ProcessResult r = flashImage({QStringLiteral("--port"), sim.slavePath()}, how);
    EXPECT_EQ(r.exitCode, 130) << r.err.toStdString() << r.out.toStdString();
    EXPECT_LT(r.msAfterInterrupt, 2000);
    const QString line = QStringLiteral("Programming stopped: Ctrl-C was pressed. The module on %1 did not get its "
                                        "boot bit and stays in its boot monitor: program it again.")
                             .arg(sim.slavePath());
    EXPECT_TRUE(StampedTexts(r.out).contains(line)) << r.out.toStdString();
    EXPECT_FALSE(StampedTexts(r.out).contains(QStringLiteral("Done")));
    EXPECT_EQ(r.err, QStringLiteral("calder-cli: ") + line + u'\n');
    EXPECT_EQ(sim.gpnvm(), 0u);
    EXPECT_FALSE(sim.resetReceived());
    // Some pages went in, not all.
    EXPECT_NE(sim.flash().left(256), QByteArray(256, char(0xFF)));
    EXPECT_NE(sim.flash().mid(127 * 256, 256), image.mid(127 * 256, 256));
}

TEST_F(CliProgrammingOptions, VerifyFailureExitsNonZeroWithTheAddress)
{
    QByteArray image = RandomImage(600, 32);
    image[0x10] = char(0x00);
    WriteFileBytes(file, image);
    BootMonitorServer sim;
    sim.setStuckBits(0x10, 0x80);
    ASSERT_TRUE(sim.start());
    const ProcessResult r = flashImage({QStringLiteral("--verify"), QStringLiteral("--port"), sim.slavePath()});
    EXPECT_EQ(r.exitCode, 1);
    const QString cause = QStringLiteral("Verify failed at address 0x00080010: expected 0x00, read 0x80");
    EXPECT_EQ(r.err, QStringLiteral("calder-cli: ") + cause + u'\n');
    EXPECT_TRUE(r.out.contains(cause));
    // The last line says what to do with the module.
    EXPECT_EQ(StampedTexts(r.out).last(),
              QStringLiteral("The flash of the module on %1 does not hold the image, so the module did not get its "
                             "boot bit and stays in its boot monitor: program it again; if it fails the same way "
                             "again, set the module aside.")
                  .arg(sim.slavePath()));
    EXPECT_FALSE(r.out.contains(QStringLiteral(" Done\n")));
    EXPECT_EQ(sim.gpnvm(), 0u);
    EXPECT_FALSE(sim.resetReceived());
}

TEST_F(CliProgrammingOptions, AllAndPortExcludeEachOther)
{
    const ProcessResult r =
        flashImage({QStringLiteral("--all"), QStringLiteral("--port"), QStringLiteral("/dev/null")});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.contains(QStringLiteral("--all"))) << r.err.toStdString();
}

TEST_F(CliFlashImage, ProgramsThroughANamedPort)
{
    BootMonitorServer sim;
    ASSERT_TRUE(sim.start());
    const QByteArray image = writeImage(700, 21);

    const ProcessResult r = flashImage({QStringLiteral("--port"), sim.slavePath()}, {.timeoutMs = 30000});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral(" Looking for device...\n")));
    EXPECT_TRUE(r.out.contains(QStringLiteral(" Start flash programming\n")));
    EXPECT_TRUE(r.out.contains(QStringLiteral(" Done\n") + kHyphens + QStringLiteral("\n \n")));
    EXPECT_EQ(sim.flash().left(image.size()), image);
    EXPECT_EQ(sim.gpnvm(), 2u);
}

// A real permission failure: the tool run as an unprivileged user on a port only root may open.
TEST_F(CliFlashImage, PortWithoutPermissionNamesTheFix)
{
    if (!CanRunAsNobody()) GTEST_SKIP() << "needs root and setpriv to run the tool as another user";
    BootMonitorServer sim;
    ASSERT_TRUE(sim.start());
    ASSERT_TRUE(QFile::setPermissions(sim.slavePath(), QFile::ReadOwner | QFile::WriteOwner));
    ASSERT_TRUE(QFile::setPermissions(dir.path(), QFile::Permissions(0x7777)));
    writeImage(300, 5);
    QFile::setPermissions(file, QFile::Permissions(0x6666));
    const ProcessResult r =
        flashImage({QStringLiteral("--port"), sim.slavePath()}, {.timeoutMs = 30000, .launcher = AsNobody()});
    ASSERT_FALSE(r.timedOut);
    const QString &err = r.err;
    EXPECT_EQ(r.exitCode, 1) << err.toStdString();
    EXPECT_TRUE(err.startsWith(QStringLiteral("calder-cli: Could not open device ") + sim.slavePath()
                               + QStringLiteral(": permission denied")))
        << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("70-calder.rules"))) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("dialout group"))) << err.toStdString();
    EXPECT_TRUE(sim.commandLog().isEmpty());
}

// A mistyped path is named as such before any module is looked for.
TEST_F(CliFlashImage, AMissingFileIsNamedBeforeTheModuleIsLookedFor)
{
    const QString missing = dir.filePath(QStringLiteral("fw-typo.bin"));
    for (const QStringList &where : {QStringList{}, QStringList{QStringLiteral("--all")}}) {
        const ProcessResult r =
            RunCli(QStringList{QStringLiteral("flash-image"), missing} + where, {.folder = dir.path()});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.err.contains(missing)) << r.err.toStdString();
        EXPECT_FALSE(r.err.contains(QStringLiteral("Please Erase the Device"))) << r.err.toStdString();
        EXPECT_FALSE(r.out.contains(QStringLiteral("Looking for device"))) << r.out.toStdString();
    }
}

TEST_F(CliFlashImage, AFifoReturnsAtOnceWithAMessage)
{
    BootMonitorServer sim;
    ASSERT_TRUE(sim.start());
    const QString fifo = dir.filePath(QStringLiteral("pipe"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

    QElapsedTimer t;
    t.start();
    const ProcessResult r = RunCli({QStringLiteral("flash-image"), fifo, QStringLiteral("--port"), sim.slavePath()},
                                   {.folder = dir.path(), .timeoutMs = 10000});
    ASSERT_FALSE(r.timedOut) << "flash-image hangs on a FIFO";
    EXPECT_LT(t.elapsed(), 5000);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_TRUE(r.err.contains(QStringLiteral("It is not a regular file."))) << r.err.toStdString();
    EXPECT_FALSE(r.out.contains(QStringLiteral("Start flash programming")));
}

// Two emulated boot monitors; the second can be unplugged after it has taken
// some of the run.
TEST_F(CliProgrammingAll, ProgramsEveryModuleAndReportsEachPort)
{
    const QByteArray image = writeImage(12 * 256 + 3, 41);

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
        std::vector<std::unique_ptr<BootMonitorServer>> sims;
        for (int i = 0; i < 2; ++i) {
            sims.push_back(std::make_unique<BootMonitorServer>());
            if (i == 1) sims.back()->hangUpAfterBytes(c.unplugSecondAfter);
            ASSERT_NO_FATAL_FAILURE(PlugBootMonitor(bed, *sims.back(), i));
        }
        QStringList options{QStringLiteral("--all")};
        if (!c.option.isEmpty()) options << c.option;
        const ProcessResult r = flashImage(options, {.env = bed.childEnvironment()});
        for (auto &s : sims) s->stop();

        const QString port0 = BootMonitorPort(0);
        const QString port1 = BootMonitorPort(1);
        // The first module completes either way.
        EXPECT_TRUE(r.out.contains(u' ' + port0 + QStringLiteral(": Start flash programming\n"))) << r.out.toStdString();
        EXPECT_TRUE(r.out.contains(u' ' + port1 + QStringLiteral(": Start flash programming\n"))) << r.out.toStdString();
        EXPECT_TRUE(r.out.contains(u' ' + port0 + QStringLiteral(": Done\n"))) << r.out.toStdString();
        EXPECT_TRUE(r.out.contains(u' ' + port0 + QStringLiteral(": Result: programmed\n"))) << r.out.toStdString();
        EXPECT_EQ(sims[0]->flash().left(image.size()), image);
        EXPECT_EQ(sims[0]->gpnvm(), 2u);
        EXPECT_TRUE(sims[0]->resetReceived());

        if (c.unplugSecondAfter == 0) {
            EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
            EXPECT_TRUE(r.out.contains(u' ' + port1 + QStringLiteral(": Result: programmed\n"))) << r.out.toStdString();
            EXPECT_EQ(sims[1]->flash().left(image.size()), image);
            EXPECT_TRUE(sims[1]->resetReceived());
        } else {
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_FALSE(r.out.contains(u' ' + port1 + QStringLiteral(": Done\n"))) << r.out.toStdString();
            EXPECT_TRUE(r.out.contains(u' ' + port1 + QStringLiteral(": Result: FAILED: "))) << r.out.toStdString();
            EXPECT_EQ(r.err, QStringLiteral("calder-cli: 1 of 2 modules failed\n"));
            EXPECT_FALSE(sims[1]->resetReceived());
            EXPECT_EQ(sims[1]->gpnvm(), 0u);
        }
    }
}

TEST_F(CliProgrammingAll, NoMonitorAttached)
{
    UsbTestbed bed;
    WriteFileBytes(file, QByteArray(10, 'x'));
    const ProcessResult r = flashImage({QStringLiteral("--all")}, {.env = bed.childEnvironment()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.contains(QStringLiteral(" Please Erase the Device.\n"))) << r.out.toStdString();
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("calder-cli: Please Erase the Device."))) << r.err.toStdString();
}

// calder-sim's several modules: each gets its own emulated port and its own
// output files; calder-cli --all programs all of them.
TEST_F(CliProgrammingAll, SimulatorServesSeveralModules)
{
    const QByteArray image = writeImage(3 * 256 + 1, 43);
    const QString flashOut = dir.filePath(QStringLiteral("flash.bin"));
    const QString bootOut = dir.filePath(QStringLiteral("boot.txt"));
    const ProcessResult r = flashImage(
        {QStringLiteral("--all"), QStringLiteral("--fast")},
        {.timeoutMs = 60000,
         .launcher = {SimProgram(), QStringLiteral("--modules"), QStringLiteral("3"), QStringLiteral("--flash-out"),
                      flashOut, QStringLiteral("--boot-out"), bootOut, QStringLiteral("--line-rate"),
                      QStringLiteral("1000000"), QStringLiteral("--umockdev"), QStringLiteral("--")}});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    // One result line per emulated port, each port a name of its own.
    const QRegularExpression result(QStringLiteral(" (/dev/ttyACM\\d+): Result: programmed\n"));
    QSet<QString> ports;
    for (auto it = result.globalMatch(r.out); it.hasNext();) ports.insert(it.next().captured(1));
    EXPECT_EQ(ports.size(), 3) << r.out.toStdString();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ReadFileBytes(flashOut + QStringLiteral(".%1").arg(i)).left(image.size()), image) << i;
        EXPECT_EQ(ReadFileBytes(bootOut + QStringLiteral(".%1").arg(i)), QByteArray("GPNVM 0x2\nRESET 1\n")) << i;
    }
}

// calder-sim's fault options reach the module, and calder-cli ends each
// fault with its cause on standard error, exit status 1, no "Done" and a
// last log line that says what to do next.
TEST_F(CliProgrammingFaults, EachFaultFailsTheRunNamingIt)
{
    static constexpr const char *kSetAside = "program it again; if it fails the same way again, set the module aside.";
    writeImage(3 * 256, 45);
    const struct {
        QStringList simOptions;
        const char *cause;  // nullptr: programmed
        const char *boot;
        const char *next;   // how the last log line ends
    } cases[] = {
        {{QStringLiteral("--locked-regions"), QStringLiteral("0x1")},
         "Programming page 0 failed: the page lies in a locked region (FSR 0x5)", "GPNVM 0x0\nRESET 0\n", kSetAside},
        {{QStringLiteral("--flash-size"), QStringLiteral("512")},
         "Programming page 2 failed: the flash controller refused the command (FSR 0x3)", "GPNVM 0x0\nRESET 0\n",
         kSetAside},
        {{QStringLiteral("--lose-gpnvm-set")}, "Setting the boot bit failed: the GPNVM bits read 0x0 after it",
         "GPNVM 0x0\nRESET 0\n", kSetAside},
        {{QStringLiteral("--lose-reset")}, "did not restart after the reset", "GPNVM 0x2\nRESET 0\n",
         "Unplug the module and plug it in again."},
        // Bit 2 left set would start the chip from bank 1: the read-back names it and no reset goes out.
        {{QStringLiteral("--lose-gpnvm-clear"), QStringLiteral("--gpnvm"), QStringLiteral("4")},
         "Setting the boot bit failed: the GPNVM bits read 0x6 after it", "GPNVM 0x6\nRESET 0\n", kSetAside},
        {{QStringLiteral("--gpnvm"), QStringLiteral("4")}, nullptr, "GPNVM 0x2\nRESET 1\n", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.simOptions.join(u' ').toStdString());
        const QString bootOut = dir.filePath(QStringLiteral("boot.txt"));
        QFile::remove(bootOut);
        QProcess sim;
        sim.start(SimProgram(), QStringList{QStringLiteral("--boot-out"), bootOut} + c.simOptions);
        ASSERT_TRUE(sim.waitForReadyRead(5000)) << sim.readAllStandardError().toStdString();
        const QString pty = QString::fromUtf8(sim.readLine()).trimmed().mid(4);
        ASSERT_TRUE(pty.startsWith(QStringLiteral("/dev/"))) << pty.toStdString();
        const ProcessResult r = flashImage({QStringLiteral("--port"), pty});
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
        EXPECT_TRUE(StampedTexts(r.out).last().endsWith(QLatin1String(c.next))) << r.out.toStdString();
    }
}

TEST_F(CliProgrammingProgress, TerminalShowsTheProgressLineAndPipesDoNot)
{
    if (QStandardPaths::findExecutable(QStringLiteral("script")).isEmpty()) GTEST_SKIP() << "script(1) is missing";
    const QByteArray image = writeImage(3 * 256 + 5, 51);

    for (const bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "terminal" : "pipe");
        BootMonitorServer sim;
        ASSERT_TRUE(sim.start());
        const ProcessResult r = flashImage({QStringLiteral("--port"), sim.slavePath(), QStringLiteral("--fast")},
                                           {.terminal = terminal});
        if (terminal) {
            // The log lines stay on standard output, the progress off it.
            EXPECT_TRUE(r.out.contains(QStringLiteral(" Done\n"))) << r.out.toStdString();
            EXPECT_FALSE(r.out.contains(u'%')) << r.out.toStdString();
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

// A run that fails leaves the terminal's line saying where it stopped, not
// its last estimate of the time left.
TEST_F(CliProgrammingProgress, AFailedRunEndsTheTerminalLineWithTheFailure)
{
    if (QStandardPaths::findExecutable(QStringLiteral("script")).isEmpty()) GTEST_SKIP() << "script(1) is missing";
    writeImage(16 * 256, 57);
    BootMonitorServer sim;
    // Unplugged part-way through the pages.
    sim.hangUpAfterBytes(6000);
    ASSERT_TRUE(sim.start());
    const ProcessResult r = flashImage({QStringLiteral("--port"), sim.slavePath()}, {.terminal = true});
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    // What the terminal shows last before the error: the last rewrite of the line.
    const qsizetype error = r.err.indexOf(QStringLiteral("calder-cli: "));
    ASSERT_GT(error, 0) << r.err.toStdString();
    const QStringList rewrites =
        r.err.left(error).split(QRegularExpression(QStringLiteral("[\r\n]")), Qt::SkipEmptyParts);
    ASSERT_FALSE(rewrites.isEmpty()) << r.err.toStdString();
    const QString shown = rewrites.last().trimmed();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("FAILED at "))) << r.err.toStdString();
    EXPECT_FALSE(shown.contains(QStringLiteral("remaining"))) << r.err.toStdString();
    EXPECT_FALSE(shown.startsWith(QStringLiteral("FAILED at 100%"))) << r.err.toStdString();
}

namespace {

class CliOnEveryChip : public CliProgramming, public ::testing::WithParamInterface<const char *> {};

} // namespace

// Two modules of each chip of the table, emulated by calder-sim: info names
// the chip and its identifier; --all in each mode and --watch program both.
// The image takes two of the SAM3U1's ten-page buffers.
TEST_P(CliOnEveryChip, InfoAndEachWayOfProgrammingBothModules)
{
    const QString chip = QString::fromLatin1(GetParam());
    const QString chipName = chip.toUpper().prepend(QStringLiteral("AT"));
    const QByteArray image = writeImage(14 * 256 + 9, 53);
    const QString flashOut = dir.filePath(QStringLiteral("flash.bin"));
    const QString bootOut = dir.filePath(QStringLiteral("boot.txt"));
    const QString report = dir.filePath(QStringLiteral("record.jsonl"));
    const QStringList onTwoModules{SimProgram(),   QStringLiteral("--chip"),     chip,
                                   QStringLiteral("--modules"), QStringLiteral("2"), QStringLiteral("--flash-out"),
                                   flashOut,       QStringLiteral("--boot-out"), bootOut,
                                   QStringLiteral("--line-rate"), QStringLiteral("1000000"), QStringLiteral("--umockdev"),
                                   QStringLiteral("--")};

    const ProcessResult info = RunCli({QStringLiteral("info"), QStringLiteral("--all")}, {.folder = dir.path(), .launcher = onTwoModules});
    ASSERT_EQ(info.exitCode, 0) << info.out.toStdString() << info.err.toStdString();
    const QRegularExpression line(QStringLiteral(" /dev/ttyACM\\d+: Chip %1 .*, unique ID ([0-9A-F]{32})$").arg(chipName),
                                  QRegularExpression::MultilineOption);
    QSet<QString> ids;
    for (auto it = line.globalMatch(info.out); it.hasNext();) ids.insert(it.next().captured(1));
    EXPECT_EQ(ids.size(), 2) << info.out.toStdString();

    const QList<QStringList> runs{
        {QStringLiteral("--all")},
        {QStringLiteral("--all"), QStringLiteral("--verify")},
        {QStringLiteral("--all"), QStringLiteral("--fast")},
        {QStringLiteral("--watch"), QStringLiteral("--count"), QStringLiteral("2"), QStringLiteral("--fast"),
         QStringLiteral("--report"), report},
    };
    for (const QStringList &options : runs) {
        SCOPED_TRACE(options.join(u' ').toStdString());
        for (int i = 0; i < 2; ++i) {
            QFile::remove(flashOut + QStringLiteral(".%1").arg(i));
            QFile::remove(bootOut + QStringLiteral(".%1").arg(i));
        }
        const ProcessResult r = flashImage(options, {.timeoutMs = 90000, .launcher = onTwoModules});
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
        EXPECT_FALSE(r.out.contains(QStringLiteral("word by word"))) << r.out.toStdString();
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(ReadFileBytes(flashOut + QStringLiteral(".%1").arg(i)).left(image.size()), image) << i;
            EXPECT_EQ(ReadFileBytes(bootOut + QStringLiteral(".%1").arg(i)), QByteArray("GPNVM 0x2\nRESET 1\n")) << i;
        }
    }
    EXPECT_EQ(ReadFileBytes(report).count('\n'), 2);
}

INSTANTIATE_TEST_SUITE_P(Table, CliOnEveryChip, ::testing::Values("sam3u4e", "sam3u4c", "sam3u2e", "sam3u1e"),
                         [](const auto &info) { return std::string(info.param); });
