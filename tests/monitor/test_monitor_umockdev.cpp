// Detection of the boot monitor by its USB identity, against USB serial
// devices emulated with umockdev (sysfs, udev and /dev as a program sees them).
#include "jobs/productionrecord.h"
#include "sim/usbtestbed.h"
#include "support/testutil.h"

#include <QElapsedTimer>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <gtest/gtest.h>

#include <csignal>

namespace {

// Port and unique identifier of each chip line calder-cli info printed.
QList<QPair<QString, QString>> chipLines(const QString &out)
{
    static const QRegularExpression line(
        QStringLiteral("(/dev/ttyACM\\S+): Chip ATSAM3U4E [^\\n]*, unique ID ([0-9A-F]{32}|unreadable)$"),
        QRegularExpression::MultilineOption);
    QList<QPair<QString, QString>> found;
    for (auto it = line.globalMatch(out); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        found << qMakePair(m.captured(1), m.captured(2));
    }
    return found;
}

// The simulator's default identifier with i added to its last byte.
QString defaultIdOfModule(int i)
{
    return QStringLiteral("3C5A2E7104B19F68D20B4E87A1F653%1").arg(0x0C + i, 2, 16, QLatin1Char('0')).toUpper();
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
        const ProcessResult r = RunProcess(QStringLiteral(CALDER_DETECT_PROBE), {}, bed.childEnvironment());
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
    const ProcessResult r =
        RunCli({QStringLiteral("flash-image"), file}, {.folder = dir.path(), .env = bed.childEnvironment()});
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
    const QByteArray image = RandomImage(2 * 256 + 8, 99);
    WriteFileBytes(file, image);
    const QString flashOut = dir.filePath(QStringLiteral("flash.bin"));
    const QString bootOut = dir.filePath(QStringLiteral("boot.txt"));
    const QString logOut = dir.filePath(QStringLiteral("commands.txt"));

    const ProcessResult r = RunCli({QStringLiteral("flash-image"), file},
                                   {.folder = dir.path(),
                                    .launcher = {SimProgram(), QStringLiteral("--flash-out"), flashOut,
                                                 QStringLiteral("--boot-out"), bootOut, QStringLiteral("--log-out"),
                                                 logOut, QStringLiteral("--umockdev"), QStringLiteral("--")}});
    ASSERT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    const QStringList lines = r.out.split(QLatin1Char('\n'));
    ASSERT_GE(lines.size(), 6);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" Looking for device..."))) << r.out.toStdString();
    EXPECT_TRUE(lines[1].contains(QStringLiteral(" Chip ATSAM3U4E "))) << r.out.toStdString();
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(", unique ID 3C5A2E7104B19F68D20B4E87A1F6530C"))) << r.out.toStdString();
    EXPECT_TRUE(lines[2].endsWith(QStringLiteral(" Start flash programming"))) << r.out.toStdString();
    EXPECT_TRUE(r.out.endsWith(QStringLiteral(" Done\n") + QString(46, QLatin1Char('-')) + QStringLiteral("\n \n")));

    const QByteArray flash = ReadFileBytes(flashOut);
    ASSERT_EQ(flash.size(), 128 * 1024);
    EXPECT_EQ(flash.left(image.size()), image);
    EXPECT_EQ(flash.mid(image.size(), 3 * 256 - image.size()), QByteArray(3 * 256 - image.size(), '\0'));
    EXPECT_EQ(flash.mid(3 * 256), QByteArray(flash.size() - 3 * 256, char(0xFF)));
    EXPECT_EQ(ReadFileBytes(bootOut), QByteArray("GPNVM 0x2\nRESET 1\n"));
    const QList<QByteArray> commands = ReadFileBytes(logOut).split('\n');
    // The chip identification ("V#", then "N#" and reads: the descriptor's
    // four words, the mode register with SCOD set, the unique identifier's
    // four words, the end of its mode with status reads until FRDY and the
    // mode register restored), then the stream from its own "N#".
    ASSERT_GE(commands.size(), 11);
    EXPECT_EQ(commands[0], "V#");
    EXPECT_EQ(commands[1], "N#");
    const qsizetype stream = commands.indexOf("N#", 2);
    const qsizetype start = commands.indexOf("W400E0804,5A00000E#");
    const qsizetype stop = commands.indexOf("W400E0804,5A00000F#");
    ASSERT_GT(start, 8);
    ASSERT_GT(stop, start + 5);
    ASSERT_GT(stream, stop + 2);
    EXPECT_EQ(commands.mid(start - 6, 4), QList<QByteArray>(4, "w400E080C,4#"));
    EXPECT_EQ(commands.mid(start - 2, 2), (QList<QByteArray>{"w400E0800,4#", "W400E0800,00010000#"}));
    EXPECT_EQ(commands.mid(stream - 2, 2), (QList<QByteArray>{"W400E0800,00000000#", "w400E0800,4#"}));
    EXPECT_EQ(commands.mid(stop - 5, 4),
              (QList<QByteArray>{"w00080000,4#", "w00080004,4#", "w00080008,4#", "w0008000C,4#"}));
    for (const QByteArray &c : commands.mid(stop + 1, stream - stop - 3)) EXPECT_EQ(c, "w400E0808,4#");
    EXPECT_EQ(commands[commands.size() - 2], "W400E1200,A5000005#");
}

// The program under the simulator must stay reachable by Ctrl-C and kill.
TEST(MonitorDetection, SimulatorLeavesTheProgramsSignalsAlone)
{
    const ProcessResult r = RunProcess(SimProgram(), {QStringLiteral("--umockdev"), QStringLiteral("--"),
                                                      QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                                                      QStringLiteral("grep '^SigBlk' /proc/self/status")});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out.trimmed(), QStringLiteral("SigBlk:\t0000000000000000")) << r.out.toStdString();
}

TEST(MonitorDetection, TerminatingTheSimulatorEndsItsProgram)
{
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        QProcess sim;
        sim.start(SimProgram(), {QStringLiteral("--umockdev"), QStringLiteral("--"), QStringLiteral("/bin/sh"),
                                 QStringLiteral("-c"), QStringLiteral("echo started; exec sleep 60")});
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

// --modules 3 --plug-interval: module 0 is there when the program starts, the
// others arrive one after another; a probe running calder-cli info --all over
// and over sees them come, each with its own identifier and node.
TEST(MonitorDetection, SimulatorPlugsModulesInOneAfterAnother)
{
    QTemporaryDir dir;
    const QString paths = dir.filePath(QStringLiteral("paths.txt"));
    constexpr int kIntervalMs = 800;
    const QString script = WriteScript(dir.filePath(QStringLiteral("probe.sh")), QStringLiteral(
        "origin=$(date +%s%N)\n"
        "i=0\n"
        "while [ $i -lt 150 ]; do\n"
        "  out=$(\"$CLI\" --folder \"$DIR\" info --all 2>&1)\n"
        "  echo \"RUN $(( ($(date +%s%N) - origin) / 1000000 ))\"\n"
        "  echo \"$out\"\n"
        "  [ \"$(echo \"$out\" | grep -c 'unique ID')\" -ge 3 ] && exit 0\n"
        "  sleep 0.05; i=$((i+1))\n"
        "done\n"
        "exit 1"));
    const ProcessResult r = RunUnderSimulator({QStringLiteral("--modules"), QStringLiteral("3"),
                                               QStringLiteral("--plug-interval"), QString::number(kIntervalMs),
                                               QStringLiteral("--path-out"), paths},
                                              {script}, ScriptEnvironment(dir.path()));
    ASSERT_FALSE(r.timedOut);
    const QString &out = r.out;
    const QString &err = r.err;
    ASSERT_EQ(r.exitCode, 0) << out.toStdString() << err.toStdString();

    // Each run of the probe: when it ended, and the chips it saw.
    struct Run {
        qint64 endMs;
        QList<QPair<QString, QString>> chips;
    };
    QList<Run> runs;
    for (const QString &part : out.split(QStringLiteral("RUN "), Qt::SkipEmptyParts))
        runs << Run{part.section(u'\n', 0, 0).toLongLong(), chipLines(part)};
    ASSERT_GE(runs.size(), 3) << out.toStdString();
    EXPECT_EQ(runs.first().chips.size(), 1) << out.toStdString();
    qsizetype seen = 0;
    QList<qint64> firstSeen;
    for (const Run &r : runs) {
        EXPECT_GE(r.chips.size(), seen) << "a module went away: " << out.toStdString();
        while (seen < r.chips.size()) {
            ++seen;
            firstSeen << r.endMs;
        }
    }
    ASSERT_EQ(firstSeen.size(), 3) << out.toStdString();
    // Module k is seen no earlier than its plug time (the probe's clock
    // starts a moment after calder-sim's), and soon after it.
    for (int k = 1; k < 3; ++k) {
        EXPECT_GE(firstSeen[k], k * kIntervalMs - 150) << k << out.toStdString();
        EXPECT_LT(firstSeen[k], k * kIntervalMs + 3000) << k << out.toStdString();
    }
    // The node file lists the modules in order; each node shows its module's identifier.
    const QStringList nodes = QString::fromLocal8Bit(ReadFileBytes(paths)).split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(nodes.size(), 3);
    EXPECT_EQ(QSet<QString>(nodes.begin(), nodes.end()).size(), 3);
    QSet<QString> ids;
    for (const auto &[port, id] : runs.last().chips) {
        const qsizetype module = nodes.indexOf(port);
        ASSERT_GE(module, 0) << port.toStdString();
        EXPECT_EQ(id, defaultIdOfModule(int(module))) << port.toStdString();
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 3);
    for (int k = 0; k < 3; ++k)
        EXPECT_TRUE(err.contains(QStringLiteral("calder-sim: module %1: boot monitor on %2 (03eb:6124)\n").arg(k).arg(nodes[k])))
            << err.toStdString();
}

// --fault-module gives the faults to one module only; SIGUSR1 then replugs
// the module whose monitor is still attached, on a new node, with its flash,
// boot bits and identifier kept and a fresh monitor session. The modules
// whose reset ran stay away.
TEST(MonitorDetection, SimulatorFaultsOneModuleAndReplugsTheAttachedOnes)
{
    QTemporaryDir dir;
    const QString paths = dir.filePath(QStringLiteral("paths.txt"));
    const QString flashOut = dir.filePath(QStringLiteral("flash.bin"));
    const QString bootOut = dir.filePath(QStringLiteral("boot.txt"));
    const QString logOut = dir.filePath(QStringLiteral("log.txt"));
    const QString file = dir.filePath(QStringLiteral("fw.bin"));
    const QByteArray image = RandomImage(3 * 256 + 9, 31);
    WriteFileBytes(file, image);
    const QString script = WriteScript(dir.filePath(QStringLiteral("probe.sh")), QStringLiteral(
        "\"$CLI\" --folder \"$DIR\" flash-image \"$DIR/fw.bin\" --all --fast\n"
        "echo \"FLASH $?\"\n"
        "before=$(cat \"$DIR/paths.txt\")\n"
        "kill -USR1 $PPID\n"
        "i=0\n"
        "while [ \"$(cat \"$DIR/paths.txt\")\" = \"$before\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
        "echo INFO\n"
        "\"$CLI\" --folder \"$DIR\" info --all\n"
        "echo \"INFO $?\""));
    const ProcessResult r = RunUnderSimulator(
        {QStringLiteral("--modules"), QStringLiteral("3"), QStringLiteral("--fault-module"), QStringLiteral("1"),
         QStringLiteral("--lose-reset"), QStringLiteral("--unique-id"), QStringLiteral("0123456789abcdef1032547698badcfe"),
         QStringLiteral("--path-out"), paths, QStringLiteral("--flash-out"), flashOut, QStringLiteral("--boot-out"),
         bootOut, QStringLiteral("--log-out"), logOut},
        {script}, ScriptEnvironment(dir.path()));
    ASSERT_FALSE(r.timedOut);
    const QString &out = r.out;
    const QString &err = r.err;
    ASSERT_EQ(r.exitCode, 0) << out.toStdString() << err.toStdString();
    const QString programming = out.section(QStringLiteral("INFO\n"), 0, 0);
    const QString info = out.section(QStringLiteral("INFO\n"), 1);

    // The lost reset failed module 1 alone.
    EXPECT_TRUE(programming.contains(QStringLiteral("\nFLASH 1\n"))) << out.toStdString();
    EXPECT_TRUE(programming.contains(QStringLiteral("did not restart after the reset"))) << out.toStdString();
    const QStringList ids{QStringLiteral("0123456789ABCDEF1032547698BADCFE"),
                          QStringLiteral("0123456789ABCDEF1032547698BADCFF"),
                          QStringLiteral("0123456789ABCDEF1032547698BADD00")};
    QStringList seen;
    for (const auto &chip : chipLines(programming)) seen << chip.second;
    seen.sort();
    EXPECT_EQ(seen, ids) << programming.toStdString();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ReadFileBytes(flashOut + QStringLiteral(".%1").arg(i)).left(image.size()), image)
            << programming.toStdString();
        EXPECT_EQ(ReadFileBytes(bootOut + QStringLiteral(".%1").arg(i)),
                  i == 1 ? QByteArray("GPNVM 0x2\nRESET 0\n") : QByteArray("GPNVM 0x2\nRESET 1\n"))
            << programming.toStdString();
        // Module 1's monitor was identified again after its replug.
        EXPECT_EQ(ReadFileBytes(logOut + QStringLiteral(".%1").arg(i)).split('\n').count("V#"), i == 1 ? 2 : 1);
    }

    // Only module 1 came back, on a node of its own, with its identifier.
    const QStringList nodes = QString::fromLocal8Bit(ReadFileBytes(paths)).split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(nodes.size(), 3);
    const QList<QPair<QString, QString>> after = chipLines(info);
    ASSERT_EQ(after.size(), 1) << info.toStdString();
    EXPECT_EQ(after.first(), qMakePair(nodes[1], ids[1]));
    EXPECT_TRUE(info.endsWith(QStringLiteral("INFO 0\n"))) << info.toStdString();
    for (const auto &chip : chipLines(programming)) EXPECT_NE(chip.first, nodes[1]);
    EXPECT_TRUE(err.contains(QStringLiteral("calder-sim: module 1: unplugged\n"))) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("calder-sim: module 1: plugged in again\n"))) << err.toStdString();
    for (const int i : {0, 2}) {
        EXPECT_TRUE(err.contains(QStringLiteral("calder-sim: module %1: reset: its boot monitor goes away\n").arg(i)))
            << err.toStdString();
        EXPECT_FALSE(err.contains(QStringLiteral("calder-sim: module %1: plugged in again").arg(i))) << err.toStdString();
    }
}

// --line passes fresh chips through the slots: every module of the line is
// programmed once, with an identifier of its own; the faults go to the
// modules their selections name, a failed module is pulled once its line is
// quiet and the next chip takes its slot. Modules 0 and 4 fail and hold both
// slots, so the line goes on only once module 0 has been pulled. A module
// that has gone leaves no node in /dev, as on a real system.
TEST(MonitorDetection, SimulatorLinePassesFreshModulesThroughItsSlots)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("fw.bin"));
    const QString report = dir.filePath(QStringLiteral("record.jsonl"));
    WriteFileBytes(file, RandomImage(4096, 17));
    constexpr int kLine = 8;
    const ProcessResult r = RunUnderSimulator(
        {QStringLiteral("--modules"), QStringLiteral("2"), QStringLiteral("--line"), QString::number(kLine),
         QStringLiteral("--fault-module"), QStringLiteral("0:4"), QStringLiteral("--locked-regions"), QStringLiteral("1"),
         QStringLiteral("--unplug-module"), QStringLiteral("6"), QStringLiteral("--unplug-after"), QStringLiteral("2000")},
        {QStringLiteral("sh"), QStringLiteral("-c"),
         QStringLiteral("\"$@\"; rc=$?; ls \"$UMOCKDEV_DIR/dev\" >\"%1\"; exit $rc").arg(dir.filePath(QStringLiteral("dev.txt"))),
         QStringLiteral("sh"), CliProgram(), QStringLiteral("--folder"), dir.path(), QStringLiteral("flash-image"), file,
         QStringLiteral("--watch"), QStringLiteral("--count"), QString::number(kLine), QStringLiteral("--fast"),
         QStringLiteral("--report"), report},
        ScriptEnvironment(dir.path()), 120000);
    ASSERT_FALSE(r.timedOut) << r.err.toStdString();
    EXPECT_EQ(r.exitCode, 1) << r.out.toStdString() << r.err.toStdString();

    QMap<QString, ProductionRecord> byId;
    int warnings = 0;
    ReadRecords(report, [&](const ProductionRecord &rec) { byId.insert(rec.uid, rec); },
                [&](const QString &) { ++warnings; });
    EXPECT_EQ(warnings, 0);
    ASSERT_EQ(byId.size(), kLine) << r.out.toStdString() << r.err.toStdString();
    for (int k = 0; k < kLine; ++k) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(byId.contains(defaultIdOfModule(k)));
        const ProductionRecord &rec = byId[defaultIdOfModule(k)];
        if (k == 0 || k == 4)
            EXPECT_TRUE(rec.cause.contains(QLatin1String("locked region"))) << rec.cause.toStdString();
        else if (k == 6)
            EXPECT_TRUE(rec.cause.startsWith(QLatin1String("The device was unplugged"))) << rec.cause.toStdString();
        else
            EXPECT_TRUE(rec.ok) << rec.cause.toStdString();
    }
    EXPECT_TRUE(r.err.contains(QStringLiteral("calder-sim: module 0: its line is quiet after its run: pulled\n")))
        << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("calder-sim: module 6: unplugged\n"))) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("calder-sim: module 7: boot monitor on "))) << r.err.toStdString();
    // At most the two slots' nodes are left of eight modules.
    const QStringList nodes = QString::fromUtf8(ReadFileBytes(dir.filePath(QStringLiteral("dev.txt"))))
                                  .split(u'\n', Qt::SkipEmptyParts)
                                  .filter(QRegularExpression(QStringLiteral("^tty")));
    EXPECT_LE(nodes.size(), 2) << nodes.join(u' ').toStdString();
}

// The identifier options reach the chip a tool sees; options that do not fit
// together are refused, naming why.
// PROGRAM's own arguments are its, options or not, and its exit status is calder-sim's.
TEST(MonitorDetection, SimulatorPassesEverythingAfterTheDashesToProgram)
{
    const ProcessResult r = RunProcess(SimProgram(), {QStringLiteral("--umockdev"), QStringLiteral("--"),
                                                      QStringLiteral("sh"), QStringLiteral("-c"),
                                                      QStringLiteral("printf '%s\\n' \"$@\"; exit 3"), QStringLiteral("sh"),
                                                      QStringLiteral("--help"), QStringLiteral("--modules"),
                                                      QStringLiteral("99"), QStringLiteral("--")});
    EXPECT_EQ(r.exitCode, 3) << r.err.toStdString();
    EXPECT_EQ(r.out, QStringLiteral("--help\n--modules\n99\n--\n"));
    EXPECT_FALSE(r.err.contains(QStringLiteral("usage:"))) << r.err.toStdString();

    const ProcessResult help = RunProcess(SimProgram(), {QStringLiteral("--help")});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.startsWith(QStringLiteral("usage: calder-sim "))) << help.out.toStdString();
    EXPECT_TRUE(help.err.isEmpty()) << help.err.toStdString();
}

TEST(MonitorDetection, SimulatorUniqueIdOptions)
{
    const struct {
        QStringList options;
        const char *shown;
    } chips[] = {
        {{QStringLiteral("--unique-id"), QStringLiteral("00112233445566778899AABBCCDDEEFF")},
         ", unique ID 00112233445566778899AABBCCDDEEFF"},
        {{QStringLiteral("--no-unique-id")}, ", unique ID unreadable"},
    };
    QTemporaryDir dir;
    for (const auto &c : chips) {
        SCOPED_TRACE(c.options.join(u' ').toStdString());
        QProcess sim;
        sim.start(SimProgram(), c.options);
        ASSERT_TRUE(sim.waitForReadyRead(5000)) << sim.readAllStandardError().toStdString();
        const QString pty = QString::fromUtf8(sim.readLine()).trimmed().mid(4);
        const ProcessResult r = RunCli({QStringLiteral("info"), QStringLiteral("--port"), pty}, {.folder = dir.path()});
        sim.terminate();
        ASSERT_TRUE(sim.waitForFinished(10000));
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_TRUE(r.out.trimmed().endsWith(QLatin1String(c.shown))) << r.out.toStdString();
    }

    const struct {
        QStringList options;
        const char *said;
    } refused[] = {
        {{QStringLiteral("--unique-id"), QStringLiteral("0011")}, "--unique-id wants 32 hex digits"},
        {{QStringLiteral("--unique-id"), QStringLiteral("00112233445566778899AABBCCDDEEFG")}, "--unique-id wants 32 hex digits"},
        {{QStringLiteral("--plug-interval"), QStringLiteral("100"), QStringLiteral("--umockdev"), QStringLiteral("--"),
          QStringLiteral("true")},
         "--plug-interval plugs several modules in one after another"},
        {{QStringLiteral("--modules"), QStringLiteral("2"), QStringLiteral("--plug-interval"), QStringLiteral("100")},
         "--plug-interval plugs several modules in one after another"},
        {{QStringLiteral("--modules"), QStringLiteral("3"), QStringLiteral("--fault-module"), QStringLiteral("3")},
         "--fault-module 3 names no module: --modules 3 numbers them 0 to 2"},
        {{QStringLiteral("--fault-module"), QStringLiteral("0"), QStringLiteral("--lose-reset")},
         "--fault-module picks one of several modules"},
        {{QStringLiteral("--modules"), QStringLiteral("3"), QStringLiteral("--fault-module"), QStringLiteral("1:0")},
         "--fault-module wants a module number I or I:STEP, not \"1:0\""},
        {{QStringLiteral("--modules"), QStringLiteral("3"), QStringLiteral("--unplug-module"), QStringLiteral("x")},
         "--unplug-module wants a module number I or I:STEP"},
        {{QStringLiteral("--modules"), QStringLiteral("2"), QStringLiteral("--line"), QStringLiteral("10"),
          QStringLiteral("--unplug-module"), QStringLiteral("10:5"), QStringLiteral("--umockdev"), QStringLiteral("--"),
          QStringLiteral("true")},
         "--unplug-module 10 names no module: --line 10 numbers them 0 to 9"},
        {{QStringLiteral("--modules"), QStringLiteral("4"), QStringLiteral("--line"), QStringLiteral("3"),
          QStringLiteral("--umockdev"), QStringLiteral("--"), QStringLiteral("true")},
         "--line TOTAL passes modules through the slots of --modules N"},
        {{QStringLiteral("--modules"), QStringLiteral("2"), QStringLiteral("--line"), QStringLiteral("5")},
         "--line TOTAL passes modules through the slots of --modules N"},
        // Numbers and names outside what the chip or the simulator has.
        {{QStringLiteral("--modules"), QStringLiteral("17")}, "--modules: Value 17 not in range 1 to 16"},
        {{QStringLiteral("--gpnvm"), QStringLiteral("0x8")}, "--gpnvm: Value 0x8 not in range 0 to 7"},
        {{QStringLiteral("--chip"), QStringLiteral("sam9")}, "--chip: sam9 not in {sam3u4e,"},
        {{QStringLiteral("--start"), QStringLiteral("flash")}, "--start: flash not in {monitor,audio}"},
        {{QStringLiteral("--line-rate")}, "--line-rate: 1 required"},
        {{QStringLiteral("--bogus")}, "The following argument was not expected: --bogus"},
        // What runs under umockdev, and what only can.
        {{QStringLiteral("--umockdev")}, "--umockdev runs PROGRAM against the simulated modules: name it after \"--\""},
        {{QStringLiteral("--"), QStringLiteral("true")}, "PROGRAM after \"--\" runs under --umockdev only"},
        {{QStringLiteral("--umockdev"), QStringLiteral("true")}, "The following argument was not expected: true"},
        {{QStringLiteral("--audio"), QStringLiteral("16d0:0e3b")}, "--audio and --start say how the one module"},
        {{QStringLiteral("--modules"), QStringLiteral("2"), QStringLiteral("--start"), QStringLiteral("audio"),
          QStringLiteral("--umockdev"), QStringLiteral("--"), QStringLiteral("true")},
         "--audio and --start say how the one module"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.options.join(u' ').toStdString());
        const ProcessResult r = RunProcess(SimProgram(), c.options);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(r.err.startsWith(QStringLiteral("calder-sim: ") + QLatin1String(c.said))) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QStringLiteral("usage: calder-sim"))) << r.err.toStdString();
    }
}
