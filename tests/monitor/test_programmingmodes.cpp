// Verified and fast programming against the simulated boot monitor on a
// pseudo-terminal: what ends up in flash, what the run reports, and how it
// stops when the module or the line fails.
#include "core/logsink.h"
#include "monitor/applets/applets.h"
#include "monitor/chipid.h"
#include "monitor/flashprogram.h"
#include "monitor/flashverify.h"
#include "monitor/monitorchannel.h"
#include "sim/bootmonitormodel.h"
#include "sim/monitorserver.h"
#include "support/simulatedline.h"
#include "support/testutil.h"
#include "support/wirecheck.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>

namespace {

const QString kHyphens(46, QLatin1Char('-'));
constexpr ProgrammingMode kSpecified{};
constexpr ProgrammingMode kVerify{true, false};
constexpr ProgrammingMode kFast{false, true};

// What the specified stream leaves in the flash of a module: every item fed
// to the device model in order, with no timing involved.
QByteArray flashAfterSpecifiedStream(const QByteArray &image)
{
    BootMonitorModel model;
    for (const QByteArray &item : BuildFlashCommands(image)) model.feed(item);
    return model.flash();
}

// The word writes that change the module, in order. The flash controller's
// "get" commands (its descriptor, the GPNVM bits) and the identification's
// unique-identifier mode change nothing and are left out.
QStringList writeCommands(const QStringList &log)
{
    static const QStringList unchanging{"W400E0804,5A000000#", "W400E0804,5A00000D#", "W400E0804,5A00000E#",
                                        "W400E0804,5A00000F#"};
    QStringList out;
    for (const QString &c : log)
        if (c.startsWith(u'W') && !unchanging.contains(c)) out << c;
    return out;
}

// The commands after the chip identification, whose last steps (the end of
// the unique-identifier mode, the flash mode register restored) read the
// flash's first words and the mode register.
QStringList afterIdentification(const QStringList &log)
{
    const qsizetype stop = log.indexOf(QStringLiteral("W400E0804,5A00000F#"));
    EXPECT_GE(stop, 0) << "no identification";
    // The restore's read-back: the last read of the mode register.
    const qsizetype restored = log.lastIndexOf(QStringLiteral("w400E0800,4#"));
    EXPECT_GE(restored, 0) << "the flash mode register was not restored";
    return log.mid(restored + 1);
}

QStringList specifiedWriteCommands(const QByteArray &image)
{
    BootMonitorModel model;
    for (const QByteArray &item : BuildFlashCommands(image)) model.feed(item);
    return writeCommands(model.commandLog());
}

void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

const char *modeName(const ProgrammingMode &m)
{
    return m.fast ? "fast" : m.verify ? "verify" : "specified";
}

class ModesTest : public SimulatedLineTest {
protected:
    // Connects, programs the image in the given mode and waits for the end.
    bool program(const QByteArray &image, const ProgrammingMode &mode)
    {
        channel.setProgrammingMode(mode);
        EXPECT_TRUE(channel.connectMonitor());
        channel.programFlashBlocking(image);
        bool ok = false;
        EXPECT_TRUE(WaitForRun(channel, ok)) << "the run did not end";
        return ok;
    }

    // The run failed cleanly: the cause logged, no "Done", no boot bit, no
    // reset, the port closed and nothing left queued.
    void expectCleanFailure(const QString &cause)
    {
        EXPECT_EQ(channel.lastError(), cause);
        EXPECT_TRUE(log.texts.contains(cause)) << log.texts.join(u'|').toStdString();
        EXPECT_FALSE(log.texts.contains(QStringLiteral("Done")));
        EXPECT_FALSE(log.texts.contains(kHyphens));
        EXPECT_FALSE(channel.isOpen());
        EXPECT_FALSE(channel.isRunning());
        EXPECT_TRUE(channel.pendingItems().isEmpty());
        EXPECT_EQ(sim.gpnvm(), 0u);
        EXPECT_FALSE(sim.resetReceived());
        EXPECT_FALSE(sim.commandLog().contains(QStringLiteral("W400E0804,5A00010B#")));
    }
};

} // namespace

TEST(FlashVerify, WordReadsCoverTheRangeInBatches)
{
    const uint32_t lengths[] = {4, 256, 1020, 1024, 1028, 4096, 128 * 1024};
    for (uint32_t length : lengths) {
        const QList<ReadChunk> reads = PlanWordReads(START_ADDRESS, length);
        uint32_t next = START_ADDRESS;
        for (const ReadChunk &r : reads) {
            EXPECT_EQ(r.address, next) << length;
            EXPECT_GT(r.size, 0u) << length;
            EXPECT_EQ(r.size % 4, 0u) << length;
            EXPECT_LE(r.size, VERIFY_BATCH_BYTES) << length;
            next += r.size;
        }
        EXPECT_EQ(next, START_ADDRESS + length);
    }
    EXPECT_EQ(PlanWordReads(START_ADDRESS, 1028), (QList<ReadChunk>{{START_ADDRESS, 1024}, {START_ADDRESS + 1024, 4}}));
    EXPECT_EQ(WordReadsCommand({0x00080100, 8}), QByteArray("w00080100,4#w00080104,4#"));
    EXPECT_EQ(WordReadCommand(REG_EFC0_FSR), QByteArray("w400E0808,4#"));
    // What the stream programs: whole pages, the last one zero-filled.
    EXPECT_EQ(ProgrammedBytes("\x01\x02"), QByteArray("\x01\x02", 2) + QByteArray(254, '\0'));
    EXPECT_EQ(ProgrammedBytes(QByteArray(256, 'a')), QByteArray(256, 'a'));
    EXPECT_EQ(FirstDifference("abcd", "abXd"), 2);
    EXPECT_EQ(FirstDifference("abcd", "abcd"), -1);
}

TEST_F(ModesTest, VerifyPassesAGoodRunThenSetsTheBootBitAndResets)
{
    for (const bool applets : {false, true})
    for (const ProgrammingMode mode : {kVerify, kFast}) {
        SCOPED_TRACE(std::string(modeName(mode)) + (applets ? ", applets" : ", over the line"));
        SimulatedLine line;
        ASSERT_TRUE(line.start());
        line.channel.setProgrammingMode(mode);
        line.channel.setAppletsEnabled(applets);
        const QByteArray image = RandomImage(3 * 256 + 5, 3);
        ASSERT_TRUE(line.channel.connectMonitor());
        line.channel.programFlashBlocking(image);
        const QList<ReadChunk> reads = PlanWordReads(START_ADDRESS, 4 * 256);
        // The bar is full once the bytes are back: the boot bit and the reset are not counted.
        EXPECT_EQ(line.channel.progressMaximum(), 2 * 4 + 2 + reads.size());
        bool ok = false;
        ASSERT_TRUE(WaitForRun(line.channel, ok));
        EXPECT_TRUE(ok) << line.channel.lastError().toStdString();
        EXPECT_EQ(line.channel.progressValue(), line.channel.progressMaximum());

        EXPECT_EQ(line.sim.flash().left(4 * 256), ProgrammedBytes(image));
        EXPECT_EQ(line.sim.gpnvm(), 2u);
        EXPECT_TRUE(line.sim.resetReceived());
        // The reads come after the last page command and before the boot bit.
        const QStringList commands = afterIdentification(line.sim.commandLog());
        // The last page: its command, or in fast mode the programming applet's run.
        const qsizetype lastPage = applets && mode.fast ? commands.indexOf(QStringLiteral("G20001000#"))
                                                        : commands.indexOf(QStringLiteral("W400E0804,5A000303#"));
        const qsizetype boot = commands.indexOf(QStringLiteral("W400E0804,5A00010B#"));
        ASSERT_GE(lastPage, 0);
        ASSERT_GT(boot, lastPage);
        // On the chip: the checksum applet runs after the last page and before
        // the boot bit, and no word of the flash travels back.
        if (applets) {
            const qsizetype go = commands.lastIndexOf(QStringLiteral("G20001000#"));
            EXPECT_GT(go, lastPage);
            EXPECT_LT(go, boot);
            for (const QString &c : commands) EXPECT_FALSE(c.startsWith(QLatin1String("w0008"))) << c.toStdString();
            // Fast mode's pages went by the programming applet, not by word writes.
            if (mode.fast) {
                for (const QString &c : commands) EXPECT_FALSE(c.startsWith(QLatin1String("W0008"))) << c.toStdString();
            }
        }
        // Otherwise word reads of every word of the programmed pages: the
        // ROM's block read would answer zeros.
        QStringList readCommands;
        for (qsizetype i = 0; i < commands.size(); ++i) {
            EXPECT_FALSE(commands[i].startsWith(u'R')) << commands[i].toStdString();
            if (commands[i].startsWith(QLatin1String("w0008"))) {
                readCommands << commands[i];
                EXPECT_GT(i, lastPage);
                EXPECT_LT(i, boot);
            }
        }
        QStringList expectedReads;
        for (const ReadChunk &r : reads)
            for (const QByteArray &c : WordReadsCommand(r).split('#'))
                if (!c.isEmpty()) expectedReads << QString::fromLatin1(c + '#');
        EXPECT_EQ(readCommands, applets ? QStringList() : expectedReads);
        // The log of a normal run with the count of verified bytes before "Done".
        const qsizetype verified = line.log.texts.indexOf(QStringLiteral("1024 bytes verified"));
        const qsizetype done = line.log.texts.indexOf(QStringLiteral("Done"));
        ASSERT_GE(verified, 0) << line.log.texts.join(u'|').toStdString();
        EXPECT_EQ(done, verified + 1);
        // The chip identification's line comes before the run's own.
        ASSERT_GE(line.log.texts.size(), 4);
        EXPECT_TRUE(line.log.texts[1].startsWith(QStringLiteral("Chip ATSAM3U4E "))) << line.log.texts[1].toStdString();
        EXPECT_EQ(line.log.texts.first(), QStringLiteral("Looking for device..."));
        EXPECT_EQ(line.log.texts.mid(2, 2), (QStringList{"Start flash programming", "\n\r"}));
        EXPECT_EQ(line.log.texts.mid(done), (QStringList{"Done", kHyphens, " "}));
    }
}

TEST_F(ModesTest, VerifyCatchesAFlippedByteAndStopsBeforeTheBootBit)
{
    // A worn cell in page 1, one in the image's very first byte and one in
    // its last page, the one the halving comes to last.
    const struct {
        qsizetype at;
        const char *address;
    } cells[] = {{0x1A3, "0x000801A3"}, {0x000, "0x00080000"}, {0x220, "0x00080220"}};
    for (const auto &cell : cells) {
        for (const ProgrammingMode mode : {kVerify, kFast}) {
            SCOPED_TRACE(std::string(modeName(mode)) + " at " + cell.address);
            SimulatedLine line;
            line.sim.setStuckBits(uint32_t(cell.at), 0x01);
            ASSERT_TRUE(line.start());
            line.channel.setProgrammingMode(mode);
            QByteArray image = RandomImage(2 * 256 + 40, 8);
            image[cell.at] = char(0x5A);  // bit 0 clear: the worn cell reads 0x5B
            ASSERT_TRUE(line.channel.connectMonitor());
            line.channel.programFlashBlocking(image);
            bool ok = true;
            ASSERT_TRUE(WaitForRun(line.channel, ok));
            EXPECT_FALSE(ok);
            const QString cause =
                QStringLiteral("Verify failed at address %1: expected 0x5A, read 0x5B").arg(QLatin1String(cell.address));
            EXPECT_EQ(line.channel.lastError(), cause);
            EXPECT_TRUE(line.log.texts.contains(cause));
            EXPECT_FALSE(line.log.texts.contains(QStringLiteral("Done")));
            EXPECT_FALSE(line.log.texts.contains(kHyphens));
            EXPECT_FALSE(line.channel.isOpen());
            EXPECT_EQ(line.sim.gpnvm(), 0u);
            EXPECT_FALSE(line.sim.resetReceived());
            EXPECT_FALSE(line.sim.commandLog().contains(QStringLiteral("W400E0804,5A00010B#")));
            EXPECT_FALSE(line.sim.commandLog().contains(QStringLiteral("W400E1200,A5000005#")));
            EXPECT_LT(line.channel.progressValue(), line.channel.progressMaximum());
            // The checksum applet found it, narrowed down to its page, whose words were read.
            EXPECT_TRUE(line.sim.commandLog().contains(QStringLiteral("G20001000#")));
            const QString pageStart = QString::number(0x80000 + (cell.at & ~0xFF), 16).toUpper().rightJustified(8, u'0');
            EXPECT_TRUE(line.sim.commandLog().contains(u'w' + pageStart + QStringLiteral(",4#")));
        }
    }
}

TEST_F(ModesTest, FastModeLeavesTheSameFlashAndCommandsAsTheSpecifiedStream)
{
    const qsizetype sizes[] = {1, 256, 257, 128 * 1024};
    for (qsizetype size : sizes) {
        SCOPED_TRACE(size);
        SimulatedLine line;
        ASSERT_TRUE(line.start());
        line.channel.setProgrammingMode(kFast);
        // The pages over the line, word by word, as the specified stream sends them.
        line.channel.setAppletsEnabled(false);
        const QByteArray image = RandomImage(size, quint32(size));
        ASSERT_TRUE(line.channel.connectMonitor());
        QElapsedTimer clock;
        clock.start();
        line.channel.programFlashBlocking(image);
        const int items = int(BuildFlashCommands(image).size());
        bool ok = false;
        ASSERT_TRUE(WaitForRun(line.channel, ok, 60000));
        ASSERT_TRUE(ok) << line.channel.lastError().toStdString();
        // The module reads what the run sent on its own thread, maybe later.
        ASSERT_TRUE(line.sim.waitForReceived(line.channel.bytesSent(), 5000))
            << line.sim.received() << " of " << line.channel.bytesSent();
        EXPECT_EQ(line.sim.flash(), flashAfterSpecifiedStream(image));
        EXPECT_EQ(line.sim.gpnvm(), 2u);
        EXPECT_TRUE(line.sim.resetReceived());
        EXPECT_EQ(writeCommands(afterIdentification(line.sim.commandLog())), specifiedWriteCommands(image));
        EXPECT_EQ(line.sim.commandsLostWhileBusy(), 0);
        EXPECT_EQ(line.channel.progressValue(), line.channel.progressMaximum());
        // Much quicker than one item per 50 ms tick (judged where the run is long).
        if (items > 100) {
            EXPECT_LT(clock.elapsed(), qint64(items) * 50 / 2);
        }
    }
}

// A tool that sends the specified stream back to back without reading the
// ready flag hands the controller page commands while it is busy: the
// simulated module loses them and the flash is wrong. This is what the fast
// mode's waiting is for.
TEST_F(ModesTest, StreamThatIgnoresTheReadyFlagLosesPages)
{
    sim.setPageProgramTimeUs(20000);
    ASSERT_TRUE(channel.connectMonitor());
    const QByteArray image = RandomImage(8 * 256, 21);
    QList<QByteArray> items = BuildFlashCommands(image);
    items = {items.mid(0, items.size() - 2).join()};  // all pages in one write; no boot bit, no reset
    channel.runCommands(items);
    bool ok = false;
    ASSERT_TRUE(WaitForRun(channel, ok));
    ASSERT_TRUE(ok);
    EXPECT_GT(sim.commandsLostWhileBusy(), 0);
    EXPECT_NE(sim.flash().left(image.size()), image);
}

TEST_F(ModesTest, FastModeWaitsForTheReadyFlagOfEveryPage)
{
    sim.setPageProgramTimeUs(20000);
    channel.setAppletsEnabled(false);  // the line's own waiting
    const QByteArray image = RandomImage(8 * 256, 21);
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(program(image, kFast)) << channel.lastError().toStdString();
    EXPECT_EQ(sim.commandsLostWhileBusy(), 0);
    EXPECT_EQ(sim.flash().left(image.size()), image);
    EXPECT_GE(clock.elapsed(), 8 * 20);
    // Each page command is followed by status reads until one shows FRDY.
    const QStringList commands = sim.commandLog();
    const qsizetype polls = commands.count(QStringLiteral("w400E0808,4#"));
    EXPECT_GT(polls, 8 + 1);
}

TEST_F(ModesTest, FastModeFailsCleanly)
{
    struct Case {
        const char *what;
        std::function<void(BootMonitorServer &)> setUp;
        std::function<void(MonitorChannel &, BootMonitorServer &)> beforeRun;
        qsizetype imageSize;
        std::function<void(MonitorChannel &, BootMonitorServer &, int)> onProgress;
        QString cause;
    };
    const Case cases[] = {
        {"page never ready", [](BootMonitorServer &s) { s.setPageProgramTimeUs(60'000'000); },
         [](MonitorChannel &c, BootMonitorServer &) { c.setReadyTimeout(300); }, 3 * 256, nullptr,
         QStringLiteral("Programming page 0 failed: the flash controller was not ready after 300 ms")},
        {"command error", [](BootMonitorServer &s) { s.setFlashSize(64 * 1024); }, nullptr, 64 * 1024 + 1, nullptr,
         QStringLiteral("Programming page 256 failed: the flash controller refused the command (FSR 0x3)")},
        {"locked region", nullptr,
         [](MonitorChannel &c, BootMonitorServer &s) {
             // Region 1 (pages 32 to 63) locked by an earlier session.
             c.sendConsoleText(QStringLiteral("N#W400E0804,5A002008#"));
             ASSERT_TRUE(QTest::qWaitFor([&] { return s.commandLog().size() == 2; }, 5000));
         },
         40 * 256, nullptr, QStringLiteral("Programming page 32 failed: the page lies in a locked region (FSR 0x5)")},
        {"module stops answering", nullptr, [](MonitorChannel &c, BootMonitorServer &) { c.setReplyTimeout(300); },
         60 * 256,
         [](MonitorChannel &, BootMonitorServer &s, int value) {
             if (value == 20) s.setReadPaused(true);
         },
         QStringLiteral("No answer from the boot monitor on %1: 0 of 4 bytes arrived")},
        {"unplugged", nullptr, nullptr, 60 * 256,
         [](MonitorChannel &, BootMonitorServer &s, int value) {
             if (value == 20) s.hangUp();
         },
         QStringLiteral("The device was unplugged. The module on %1 did not get its boot bit and stays in its boot "
                        "monitor: program it again.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SimulatedLine line;
        if (c.setUp) c.setUp(line.sim);
        ASSERT_TRUE(line.start());
        line.channel.setProgrammingMode(kFast);
        // Page by page over the line; the applets' own failures are tested apart.
        line.channel.setAppletsEnabled(false);
        ASSERT_TRUE(line.channel.connectMonitor());
        if (c.beforeRun) c.beforeRun(line.channel, line.sim);
        if (c.onProgress)
            QObject::connect(&line.channel, &MonitorChannel::progressValueChanged,
                             [&](int v) { c.onProgress(line.channel, line.sim, v); });
        line.channel.programFlashBlocking(RandomImage(c.imageSize, 4));
        bool ok = true;
        ASSERT_TRUE(WaitForRun(line.channel, ok, 20000));
        EXPECT_FALSE(ok);
        const QString cause = c.cause.contains(QLatin1String("%1")) ? c.cause.arg(line.sim.slavePath()) : c.cause;
        EXPECT_EQ(line.channel.lastError(), cause);
        EXPECT_TRUE(line.log.texts.contains(cause)) << line.log.texts.join(u'|').toStdString();
        EXPECT_FALSE(line.log.texts.contains(QStringLiteral("Done")));
        EXPECT_FALSE(line.log.texts.contains(kHyphens));
        EXPECT_FALSE(line.channel.isOpen());
        EXPECT_FALSE(line.channel.isRunning());
        EXPECT_TRUE(line.channel.pendingItems().isEmpty());
        EXPECT_EQ(line.sim.gpnvm(), 0u);
        EXPECT_FALSE(line.sim.resetReceived());
        // Nothing follows the failure.
        const qsizetype commands = line.sim.commandLog().size();
        spin(200);
        EXPECT_EQ(line.sim.commandLog().size(), commands);
    }
}

TEST_F(ModesTest, ThrottledLineCarriesNoMoreThanItsRate)
{
    SimulatedLine line;
    line.sim.setLineRate(200'000);
    ASSERT_TRUE(line.connect());
    QElapsedTimer clock;
    clock.start();
    line.channel.runCommands({QByteArray(100'000, ' ')});  // blanks between commands: read and skipped
    bool ok = false;
    ASSERT_TRUE(WaitForRun(line.channel, ok));
    ASSERT_TRUE(ok);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        qsizetype n = 0;
        for (const QByteArray &c : line.sim.chunks()) n += c.size();
        return n == 100'000;
    }, 5000));
    EXPECT_GE(clock.elapsed(), 100'000 * 1000 / 200'000 - 10);
}

// The write paths of a run: a write the port takes only in part, a write the
// port refuses, and the port going away. Each stops the run at once: nothing
// more is written, no "Done".
namespace {

class FaultyChannel : public MonitorChannel {
public:
    enum class Fault { None, Short, Error, Gone };
    using MonitorChannel::MonitorChannel;

    Fault fault = Fault::None;
    int faultAt = 0;            // the write (counted from 1) that goes wrong
    BootMonitorServer *sim = nullptr;
    int writes = 0;
    int writesAfterFault = 0;
    int writesAfterFinish = 0;
    bool finished = false;

protected:
    qint64 writeToPort(const QByteArray &data) override
    {
        ++writes;
        if (finished) ++writesAfterFinish;
        if (fault != Fault::None && writes > faultAt) ++writesAfterFault;
        if (writes == faultAt) {
            switch (fault) {
            case Fault::Short: {
                // The port takes the first half and no more.
                const qint64 taken = MonitorChannel::writeToPort(data.left(data.size() / 2));
                return taken;
            }
            case Fault::Error:
                return -1;
            case Fault::Gone:
                sim->hangUp();
                break;
            case Fault::None:
                break;
            }
        }
        return MonitorChannel::writeToPort(data);
    }
};

} // namespace

TEST(ChannelWriteFailures, RunStopsAndNothingMoreIsSent)
{
    using Fault = FaultyChannel::Fault;
    struct Case {
        const char *what;
        ProgrammingMode mode;
        Fault fault;
        const char *cause;  // the start of the logged cause
    };
    const Case cases[] = {
        {"short write", kSpecified, Fault::Short, "Write to "},
        {"write error", kSpecified, Fault::Error, "Write to "},
        {"port gone", kSpecified, Fault::Gone, "The device was unplugged"},
        {"short write, verify", kVerify, Fault::Short, "Write to "},
        {"short write, fast", kFast, Fault::Short, "Write to "},
        {"write error, fast", kFast, Fault::Error, "Write to "},
        {"port gone, fast", kFast, Fault::Gone, "The device was unplugged"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BootMonitorServer sim;
        ASSERT_TRUE(sim.start());
        MemoryLogSink log;
        FaultyChannel channel(&log);
        channel.setPortOverride(sim.slavePath());
        channel.setProgrammingMode(c.mode);
        channel.faultAt = 4;
        channel.sim = &sim;
        QObject::connect(&channel, &MonitorChannel::runFinished, [&](bool) { channel.finished = true; });
        ASSERT_TRUE(channel.connectMonitor());
        // The run's writes are counted from its first; the identification comes before.
        channel.identifyChipBlocking();
        channel.writes = 0;
        channel.fault = c.fault;
        channel.programFlashBlocking(RandomImage(20 * 256, 9));
        bool ok = true;
        ASSERT_TRUE(WaitForRun(channel, ok, 10000));
        EXPECT_FALSE(ok);
        EXPECT_TRUE(channel.lastError().startsWith(QLatin1String(c.cause))) << channel.lastError().toStdString();
        if (c.fault == Fault::Short) {
            EXPECT_TRUE(channel.lastError().contains(QStringLiteral("bytes were taken"))) << channel.lastError().toStdString();
        }
        EXPECT_TRUE(log.texts.contains(channel.lastError()));
        EXPECT_FALSE(log.texts.contains(QStringLiteral("Done")));
        EXPECT_FALSE(log.texts.contains(kHyphens));
        EXPECT_FALSE(channel.isOpen());
        EXPECT_TRUE(channel.pendingItems().isEmpty());

        // Several ticks later still nothing more was written, and the module
        // heard nothing after the faulty write.
        const QList<QByteArray> heard = sim.chunks();
        spin(300);
        EXPECT_EQ(channel.writesAfterFinish, 0);
        if (c.fault != Fault::Gone) {
            EXPECT_EQ(channel.writesAfterFault, 0);
        }
        EXPECT_EQ(channel.writes, c.fault == Fault::Gone ? channel.writes : channel.faultAt);
        EXPECT_EQ(sim.chunks(), heard);
        EXPECT_FALSE(sim.resetReceived());
        EXPECT_EQ(sim.gpnvm(), 0u);
    }
}

// Fast mode on the chip: the programming applet takes the pages from its
// buffer in SRAM, the checksum applet checks them; no page travels as word
// writes and, after the identification, no word of the flash comes back over
// the line.
TEST_F(ModesTest, AppletsProgramAndCheckOnTheChip)
{
    const QByteArray image = RandomImage(70 * 256 - 3, 70);
    ASSERT_TRUE(program(image, kFast)) << channel.lastError().toStdString();
    EXPECT_EQ(sim.flash().left(70 * 256), ProgrammedBytes(image));
    EXPECT_EQ(sim.flash().mid(70 * 256), QByteArray(128 * 1024 - 70 * 256, char(0xFF)));
    EXPECT_EQ(sim.gpnvm(), 2u);
    EXPECT_TRUE(sim.resetReceived());
    EXPECT_TRUE(log.texts.contains(QStringLiteral("17920 bytes verified"))) << log.texts.join(u'|').toStdString();
    EXPECT_EQ(channel.progressValue(), channel.progressMaximum());
    const QStringList commands = sim.commandLog();
    // Two chunks (64 and 6 pages) and the checksum: three runs.
    // One chunk (the SAM3U4's buffer takes 106 pages) and the checksum: two runs.
    EXPECT_EQ(commands.count(QStringLiteral("G20001000#")), 2);
    EXPECT_EQ(commands.count(QStringLiteral("S20001200,00004600#")), 1);
    for (const QString &c : afterIdentification(commands)) {
        EXPECT_FALSE(c.startsWith(QLatin1String("W0008"))) << c.toStdString();
        EXPECT_FALSE(c.startsWith(QLatin1String("w0008"))) << c.toStdString();
    }
    EXPECT_TRUE(sim.appletFaults().isEmpty()) << sim.appletFaults().join(u'\n').toStdString();
}

// An applet that never returns (the simulated chip's instruction bound stands
// for a hung one): the run fails within the applet's bound, before the boot bit.
TEST_F(ModesTest, AppletThatNeverReturnsFailsTheRunWithinItsBound)
{
    sim.configure([](BootMonitorModel &m) { m.setAppletInstructionBound(50); });
    QElapsedTimer clock;
    clock.start();
    ASSERT_FALSE(program(RandomImage(3 * 256, 3), kFast));
    EXPECT_LT(clock.elapsed(), 5000);
    expectCleanFailure(QStringLiteral("The programming applet did not answer within 1060 ms (pages 0 to 2): the module "
                                      "may hang; unplug it and plug it in again"));
    EXPECT_FALSE(sim.appletFaults().isEmpty());
}

namespace {

// A serial port on which the first applet run's answer says it wrote only
// its first page: the results' page number reads 1, the status still 0.
class FirstPageOnlyPort : public SerialMonitorPort {
public:
    qint64 write(const QByteArray &data) override
    {
        if (data.startsWith('G') && m_runs++ == 0) m_armed = true;
        if (m_armed && data == WordReadCommand(APPLET_RESULT0) + WordReadCommand(APPLET_RESULT1)) {
            m_armed = false;
            m_answerAt = 0;
        }
        return SerialMonitorPort::write(data);
    }
    QByteArray readAll() override
    {
        QByteArray data = SerialMonitorPort::readAll();
        for (qsizetype i = 0; i < data.size() && m_answerAt >= 0 && m_answerAt < 8; ++i, ++m_answerAt)
            if (m_answerAt >= 4) data[i] = m_answerAt == 4 ? '\x01' : '\0';
        return data;
    }

private:
    int m_runs = 0;
    bool m_armed = false;
    qsizetype m_answerAt = -1;  // the byte of the rewritten answer next to arrive
};

} // namespace

// A programming applet whose answer does not name the page after its chunk
// (here: success after the first of three pages) is not believed: the run
// fails before the check and the boot bit.
TEST_F(ModesTest, ProgrammingAppletAnsweringForTooFewPagesFailsTheRun)
{
    channel.setPort(std::make_unique<FirstPageOnlyPort>());
    ASSERT_FALSE(program(RandomImage(3 * 256, 3), kFast));
    expectCleanFailure(QStringLiteral("The programming applet answered for page 1 after pages 0 to 2: its answer is "
                                      "not to be trusted"));
    EXPECT_EQ(sim.commandLog().count(QStringLiteral("G20001000#")), 1) << "the checksum applet ran";
}

namespace {

// A serial port that, from the first applet run on, hands over what arrived
// in small pieces, as a slow line may: the first piece of firstBytes, each
// later one of pieceBytes. A word of an answer then arrives split.
class PiecewisePort : public SerialMonitorPort {
public:
    PiecewisePort(qsizetype firstBytes, qsizetype pieceBytes) : m_first(firstBytes), m_piece(pieceBytes) {}
    qint64 write(const QByteArray &data) override
    {
        if (data.startsWith('G')) m_split = true;
        return SerialMonitorPort::write(data);
    }
    QByteArray readAll() override
    {
        m_held += SerialMonitorPort::readAll();
        qsizetype size = m_held.size();
        if (m_split && size > 0) size = std::exchange(m_first, m_piece);
        const QByteArray out = m_held.left(size);
        m_held.remove(0, out.size());
        if (!m_held.isEmpty()) QTimer::singleShot(0, this, [this] { emit readyRead(); });
        return out;
    }
    void close() override
    {
        m_held.clear();
        SerialMonitorPort::close();
    }

private:
    QByteArray m_held;
    qsizetype m_first;
    qsizetype m_piece;
    bool m_split = false;
};

} // namespace

// A checksum applet that does not answer within its bound (a chip that
// stalls) leaves the check to word reads over the line, and the log says so.
// Its late answers are skipped, also when they arrive in pieces and the
// identification register's value that ends them is split (pieces of one
// byte, and pieces of two after a first byte, which split it at places the
// first do not), and the run goes on to "Done".
TEST_F(ModesTest, SilentChecksumAppletFallsBackToWordReads)
{
    const struct {
        const char *what;
        qsizetype firstBytes;  // 0: the answers as they arrive
        qsizetype pieceBytes;
    } deliveries[] = {{"as they arrive", 0, 0}, {"one byte per read", 1, 1}, {"a byte, then two per read", 1, 2}};
    for (const auto &d : deliveries) {
        SCOPED_TRACE(d.what);
        SimulatedLine line;
        ASSERT_TRUE(line.start());
        line.sim.configure([](BootMonitorModel &m) { m.setAppletStallMs(2500); });
        if (d.firstBytes > 0) line.channel.setPort(std::make_unique<PiecewisePort>(d.firstBytes, d.pieceBytes));
        line.channel.setProgrammingMode(kVerify);
        const QByteArray image = RandomImage(3 * 256, 4);
        ASSERT_TRUE(line.channel.connectMonitor());
        line.channel.programFlashBlocking(image);
        bool ok = false;
        ASSERT_TRUE(WaitForRun(line.channel, ok)) << "the run did not end";
        ASSERT_TRUE(ok) << line.channel.lastError().toStdString();
        EXPECT_TRUE(line.log.texts.contains(QStringLiteral("The checksum applet did not answer within 1000 ms: reading "
                                                           "the flash back word by word instead")))
            << line.log.texts.join(u'|').toStdString();
        EXPECT_TRUE(line.log.texts.contains(QStringLiteral("768 bytes verified")));
        EXPECT_TRUE(afterIdentification(line.sim.commandLog()).contains(QStringLiteral("w00080000,4#")));
        EXPECT_EQ(line.sim.flash().left(768), image);
        EXPECT_TRUE(line.sim.resetReceived());
    }
}

namespace {

struct ChipModeCase {
    const char *chip;  // as the simulator names it
    ProgrammingMode mode;
};

void PrintTo(const ChipModeCase &c, std::ostream *os)
{
    *os << c.chip << ' ' << modeName(c.mode);
}

class EveryChip : public ::testing::TestWithParam<ChipModeCase> {};

} // namespace

// Each chip of the table in each mode, against a simulator as strict as the
// chip: its own SRAM, the monitor's memory guarded, the packet rule. The
// image takes two chunks of the smallest buffer (the SAM3U1's ten pages).
// Every write the run makes keeps the packet rule, and the identifier read
// is the chip's.
TEST_P(EveryChip, ProgramsWithinItsSramAndKeepsThePacketRule)
{
    const ChipModeCase c = GetParam();
    SimulatedLine line;
    const BootMonitorModel::Chip *chip = BootMonitorModel::chipNamed(QLatin1String(c.chip));
    ASSERT_TRUE(chip);
    line.sim.setChip(*chip);
    const QByteArray id = QByteArray::fromHex("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
    line.sim.setUniqueId(id);
    ASSERT_TRUE(line.start());
    auto writes = std::make_shared<QList<WireWrite>>();
    line.channel.setPort(std::make_unique<RecordingMonitorPort>(writes));
    line.channel.setProgrammingMode(c.mode);
    const QByteArray image = RandomImage(12 * 256 - 10, 12);
    ASSERT_TRUE(line.channel.connectMonitor());
    line.channel.programFlashBlocking(image);
    bool ok = false;
    ASSERT_TRUE(WaitForRun(line.channel, ok, 30000));
    EXPECT_TRUE(ok) << line.channel.lastError().toStdString() << "\n"
                    << line.sim.appletFaults().join(u'\n').toStdString();
    EXPECT_EQ(line.sim.flash().left(12 * 256), ProgrammedBytes(image));
    EXPECT_EQ(line.sim.gpnvm(), 2u);
    EXPECT_TRUE(line.sim.resetReceived());
    EXPECT_TRUE(line.sim.appletFaults().isEmpty()) << line.sim.appletFaults().join(u'\n').toStdString();
    EXPECT_EQ(line.channel.lastIdentifiedChip().uniqueId, id);
    EXPECT_EQ(CheckPacketRule(*writes, MonitorProtocol::kPacketGapMs).toStdString(), "");
    if (c.mode.verifies()) {
        EXPECT_TRUE(line.log.texts.contains(QStringLiteral("3072 bytes verified")))
            << line.log.texts.join(u'|').toStdString();
        // The checksum ran on the chip: no word of the image came back over the line.
        EXPECT_FALSE(afterIdentification(line.sim.commandLog()).contains(QStringLiteral("w00080000,4#")));
    }
    if (c.mode.fast) {
        // The SAM3U1's buffer holds ten pages: two chunks; the others' one.
        const int chunks = QLatin1String(c.chip) == QLatin1String("sam3u1e") ? 2 : 1;
        EXPECT_EQ(line.sim.commandLog().count(QStringLiteral("G20001000#")), chunks + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, EveryChip,
    ::testing::Values(ChipModeCase{"sam3u4e", kSpecified}, ChipModeCase{"sam3u4e", kVerify},
                      ChipModeCase{"sam3u4e", kFast}, ChipModeCase{"sam3u4c", kVerify}, ChipModeCase{"sam3u4c", kFast},
                      ChipModeCase{"sam3u2e", kVerify}, ChipModeCase{"sam3u2e", kFast},
                      ChipModeCase{"sam3u1e", kSpecified}, ChipModeCase{"sam3u1e", kVerify},
                      ChipModeCase{"sam3u1e", kFast}),
    [](const ::testing::TestParamInfo<ChipModeCase> &info) {
        return std::string(info.param.chip) + "_" + modeName(info.param.mode);
    });

// A SAM3U the chip table does not know (its SRAM field says otherwise than
// any entry): no applet is placed on it. A fast run goes out on the ticks
// and is read back word by word, and the log says why in one line.
TEST_F(ModesTest, ChipOutsideTheTableFallsBackToThePacedStream)
{
    sim.setChip({"sam3u-unknown", 0x28120960, 0, 64 * 1024});
    const QByteArray image = RandomImage(3 * 256, 31);
    ASSERT_TRUE(program(image, kFast)) << channel.lastError().toStdString();
    EXPECT_EQ(sim.flash().left(768), image);
    EXPECT_EQ(log.texts.count(QStringLiteral("The chip table does not know the unknown chip (CIDR 0x28120960), so no "
                                             "applet can be placed in its SRAM: the pages go out on the 50 ms ticks "
                                             "and are read back word by word")),
              1)
        << log.texts.join(u'|').toStdString();
    EXPECT_TRUE(log.texts.contains(QStringLiteral("768 bytes verified")));
    const QStringList commands = sim.commandLog();
    EXPECT_EQ(commands.count(QStringLiteral("G20001000#")), 0);
    EXPECT_TRUE(commands.contains(QStringLiteral("w00080000,4#")));
}
