#include "core/errors.h"
#include "core/logsink.h"
#include "jobs/localimage.h"
#include "monitor/chipid.h"
#include "monitor/flashprogram.h"
#include "monitor/monitorchannel.h"
#include "monitor/portdrain.h"
#include "sim/monitorsim.h"
#include "support/testutil.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSignalSpy>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

const QString kHyphens(46, QLatin1Char('-'));

// A channel wired to a simulated monitor on a fresh pseudo-terminal.
class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QString error;
        ASSERT_TRUE(sim.start(&error)) << error.toStdString();
        channel.setPortOverride(sim.slavePath());
        QObject::connect(&channel, &MonitorChannel::progressValueChanged, [this](int v) { progress << v; });
    }

    // Runs the event loop until the run ends; false on timeout.
    bool waitForRun(bool &ok, int timeoutMs = 20000) { return WaitForRun(channel, ok, timeoutMs); }

    // Runs the event loop until the condition holds (replies still arriving).
    template <typename Pred>
    static bool waitUntil(Pred pred, int timeoutMs = 5000)
    {
        QElapsedTimer clock;
        clock.start();
        while (!pred()) {
            if (clock.elapsed() > timeoutMs) return false;
            QEventLoop loop;
            QTimer::singleShot(10, &loop, &QEventLoop::quit);
            loop.exec();
        }
        return true;
    }

    BootMonitorSim sim;
    MemoryLogSink log;
    MonitorChannel channel{&log};
    QList<int> progress;
};

} // namespace

TEST_F(ChannelTest, LocalImageIsProgrammedEndToEnd)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("fw.bin"));
    const QByteArray image = RandomImage(3 * 256 + 100, 11);  // four pages, the last one partial
    WriteFileBytes(file, image);

    ASSERT_TRUE(FlashLocalImage(channel, file));
    EXPECT_TRUE(channel.isOpen());
    EXPECT_EQ(channel.progressMaximum(), 12);
    bool ok = false;
    ASSERT_TRUE(waitForRun(ok));
    EXPECT_TRUE(ok);
    EXPECT_FALSE(channel.isOpen());
    EXPECT_FALSE(channel.isRunning());

    QByteArray expectedFlash(128 * 1024, char(0xFF));
    expectedFlash.replace(0, 4 * 256, QByteArray(4 * 256, '\0'));
    expectedFlash.replace(0, image.size(), image);
    EXPECT_EQ(sim.flash(), expectedFlash);
    EXPECT_EQ(sim.gpnvm(), 2u);
    EXPECT_TRUE(sim.resetReceived());
    EXPECT_TRUE(sim.waitForHangUp(1000));

    // Every item arrived whole, in order: 64 word writes per page item. The
    // chip identification comes first, "V#" alone in its packet; between the
    // items only reads of the flash controller (and its GPNVM query).
    const QList<QByteArray> items = BuildFlashCommands(image);
    QByteArray sent;
    for (const auto &c : sim.chunks()) sent += c;
    ASSERT_FALSE(sim.chunks().isEmpty());
    EXPECT_EQ(sim.chunks().first(), QByteArray("V#"));
    qsizetype at = sent.indexOf(items.first());
    ASSERT_GT(at, 0);
    for (const QByteArray &item : items) {
        const qsizetype found = sent.indexOf(item, at);
        ASSERT_GE(found, 0) << item.left(40).toStdString();
        for (const QByteArray &between : sent.mid(at, found - at).split('#'))
            EXPECT_TRUE(between.isEmpty() || between.startsWith('w') || between == "W400E0804,5A00000D")
                << between.toStdString();
        at = found + item.size();
    }
    EXPECT_EQ(sim.commandLog().count(QStringLiteral("W400E0804,5A00010B#")), 1);

    ASSERT_GE(log.texts.size(), 7);
    EXPECT_EQ(log.texts.first(), QStringLiteral("Looking for device..."));
    EXPECT_TRUE(log.texts[1].startsWith(QStringLiteral("Chip ATSAM3U4E ")));
    EXPECT_EQ(log.texts[2], QStringLiteral("Start flash programming"));
    EXPECT_EQ(log.texts[3], QStringLiteral("\n\r"));  // the monitor's answer to N#
    const qsizetype n = log.texts.size();
    EXPECT_EQ(log.texts[n - 3], QStringLiteral("Done"));
    EXPECT_EQ(log.texts[n - 2], kHyphens);
    EXPECT_EQ(log.texts[n - 1], QStringLiteral(" "));
    EXPECT_EQ(log.lines[n - 2], kHyphens);  // no stamp on the separator lines
    EXPECT_NE(log.lines[n - 3], QStringLiteral("Done"));
    EXPECT_TRUE(log.lines[n - 3].endsWith(QStringLiteral(" Done")));

    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.first(), 0);
    EXPECT_EQ(progress.last(), 12);
    EXPECT_EQ(channel.progressValue(), channel.progressMaximum());
}

TEST_F(ChannelTest, ThreeItemsGoOutOnThreeTicksAndTheFourthCloses)
{
    ASSERT_TRUE(channel.ConnectMonitor());
    QElapsedTimer clock;
    QList<qint64> writes;
    QObject::connect(&channel, &MonitorChannel::progressValueChanged, [&](int) { writes << clock.elapsed(); });
    qint64 finishedAt = -1;
    bool openAtLastWrite = false;
    QObject::connect(&channel, &MonitorChannel::progressValueChanged, [&](int v) {
        if (v == 3) openAtLastWrite = channel.isOpen();
    });
    QObject::connect(&channel, &MonitorChannel::runFinished, [&](bool) { finishedAt = clock.elapsed(); });

    const QList<QByteArray> items{"V#", "T#", "N#"};
    const QString version = QString::fromLatin1(BootMonitorModel::kVersion) + QStringLiteral("\n\r>");
    clock.start();
    channel.RunCommands(items);
    bool ok = false;
    ASSERT_TRUE(waitForRun(ok));
    EXPECT_TRUE(ok);

    ASSERT_EQ(writes.size(), 3);
    EXPECT_GE(writes[0], 45);
    EXPECT_GE(writes[1] - writes[0], 45);
    EXPECT_GE(writes[2] - writes[1], 45);
    EXPECT_GE(finishedAt - writes[2], 45);
    EXPECT_TRUE(openAtLastWrite);
    EXPECT_FALSE(channel.isOpen());
    EXPECT_EQ(sim.commandLog(), (QStringList{"V#", "T#", "N#"}));

    // Each answer is its own raw line; the run ends with the three closing lines.
    EXPECT_TRUE(log.texts.contains(version));
    EXPECT_TRUE(log.texts.contains(QStringLiteral("\n\r>")));
    const qsizetype done = log.texts.indexOf(QStringLiteral("Done"));
    ASSERT_GE(done, 0);
    EXPECT_EQ(log.texts.mid(done, 3), (QStringList{"Done", kHyphens, " "}));
}

TEST_F(ChannelTest, UnplugDuringARunStopsItWithoutDone)
{
    QObject::connect(&channel, &MonitorChannel::progressValueChanged, [this](int v) {
        if (v == 3) sim.hangUp();
    });
    ASSERT_TRUE(channel.ConnectMonitor());
    channel.ProgramFlash(RandomImage(10 * 256, 5));
    bool ok = true;
    ASSERT_TRUE(waitForRun(ok));
    EXPECT_FALSE(ok);
    EXPECT_FALSE(channel.isOpen());
    EXPECT_FALSE(channel.isRunning());
    EXPECT_TRUE(channel.pendingItems().isEmpty());
    EXPECT_EQ(channel.lastError(), QStringLiteral("The device was unplugged"));
    EXPECT_TRUE(log.texts.contains(QStringLiteral("The device was unplugged")));
    EXPECT_FALSE(log.texts.contains(QStringLiteral("Done")));
    EXPECT_FALSE(log.texts.contains(kHyphens));
    EXPECT_LT(channel.progressValue(), channel.progressMaximum());
    EXPECT_FALSE(sim.resetReceived());
}

TEST_F(ChannelTest, StuckWriteTimesOutAndStopsTheRun)
{
    ASSERT_TRUE(channel.ConnectMonitor());
    sim.setReadPaused(true);  // the device stops taking data; the line backs up
    channel.setWriteTimeout(300);
    channel.RunCommands({QByteArray(256 * 1024, 'W'), "N#", "N#"});
    bool ok = true;
    ASSERT_TRUE(waitForRun(ok, 10000));
    EXPECT_FALSE(ok);
    EXPECT_EQ(channel.lastError(), QStringLiteral("Write to %1 failed: timed out").arg(sim.slavePath()));
    EXPECT_TRUE(log.texts.contains(channel.lastError()));
    EXPECT_FALSE(log.texts.contains(QStringLiteral("Done")));
    EXPECT_FALSE(channel.isOpen());
    EXPECT_TRUE(channel.pendingItems().isEmpty());
}

// A driver whose queue never empties (a device that stopped reading): the
// wait gives up at its bound.
TEST(PortDrain, AQueueThatNeverEmptiesFailsWithinTheBound)
{
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(WaitForEmptyQueue([] { return qint64(7); }, 200));
    EXPECT_GE(clock.elapsed(), 200);
    EXPECT_LT(clock.elapsed(), 1000);
    int calls = 0;
    EXPECT_TRUE(WaitForEmptyQueue([&] { return qint64(std::max(0, 3 - ++calls)); }, 1000));
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(WaitForEmptyQueue([] { return qint64(-1); }, 0));  // not a serial device: nothing to wait for
}

namespace {

// The serial port over a driver that never sends what it was given.
class StuckDriverPort : public SerialMonitorPort {
public:
    bool drain(int timeoutMs) override { return WaitForEmptyQueue([] { return qint64(64); }, timeoutMs); }
    qint64 driverQueue() override { return 64; }
};

} // namespace

// The last command of a run must leave before "Done": a driver that keeps
// it fails the run within the write time-out.
TEST_F(ChannelTest, ADriverThatNeverSendsFailsTheRunWithinTheWriteTimeout)
{
    channel.setPort(std::make_unique<StuckDriverPort>());
    channel.setWriteTimeout(300);
    ASSERT_TRUE(channel.ConnectMonitor());
    QElapsedTimer clock;
    clock.start();
    channel.RunCommands({"N#"});
    bool ok = true;
    ASSERT_TRUE(waitForRun(ok));
    EXPECT_FALSE(ok);
    EXPECT_LT(clock.elapsed(), 300 + 2 * MonitorChannel::kTickMs + 700);
    EXPECT_EQ(channel.lastError(),
              QStringLiteral("Write to %1 failed: the last command did not leave within 300 ms").arg(sim.slavePath()));
    EXPECT_FALSE(log.texts.contains(QStringLiteral("Done")));
    EXPECT_FALSE(channel.isOpen());
}

TEST_F(ChannelTest, RunOnAClosedPortFailsInsteadOfReportingDone)
{
    channel.RunCommands({"N#", "V#"});
    bool ok = true;
    ASSERT_TRUE(waitForRun(ok));
    EXPECT_FALSE(ok);
    EXPECT_TRUE(channel.lastError().contains(QStringLiteral("the port is not open")));
    EXPECT_FALSE(log.texts.contains(QStringLiteral("Done")));
    EXPECT_TRUE(sim.commandLog().isEmpty());
}

TEST_F(ChannelTest, ConsoleTextIsSentAsTyped)
{
    ASSERT_TRUE(channel.ConnectMonitor());
    const QString version = QString::fromLatin1(BootMonitorModel::kVersion) + QStringLiteral("\n\r>");
    channel.sendConsoleText(QStringLiteral("V#"));
    ASSERT_TRUE(waitUntil([&] { return log.texts.count(version) == 1; }));
    channel.sendConsoleText(QStringLiteral("V#"));
    ASSERT_TRUE(waitUntil([&] { return log.texts.count(version) == 2; }));
    EXPECT_EQ(sim.commandLog(), (QStringList{"V#", "V#"}));
    EXPECT_EQ(log.texts.size(), 3);  // "Looking for device..." and the two answers, nothing else
    EXPECT_TRUE(channel.isOpen());
}

TEST_F(ChannelTest, ConnectingTwiceKeepsThePortAndResetsProgress)
{
    ASSERT_TRUE(channel.ConnectMonitor());
    ASSERT_TRUE(channel.ConnectMonitor());
    EXPECT_TRUE(channel.isOpen());
    EXPECT_EQ(log.texts, (QStringList{"Looking for device...", "Looking for device..."}));
    EXPECT_EQ(progress, (QList<int>{0, 0}));
}

TEST_F(ChannelTest, UnreadableFileIsReportedAfterConnecting)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("absent.bin"));
    try {
        FlashLocalImage(channel, file);
        FAIL() << "a missing file was accepted";
    } catch (const CalderError &e) {
        EXPECT_TRUE(e.message().contains(file)) << e.message().toStdString();
    }
    EXPECT_TRUE(channel.isOpen());
    EXPECT_FALSE(channel.isRunning());
    EXPECT_TRUE(channel.pendingItems().isEmpty());
}

TEST_F(ChannelTest, RefusedImageLeavesTheRunningQueueAlone)
{
    ASSERT_TRUE(channel.ConnectMonitor());
    channel.ProgramFlash(RandomImage(256, 1));
    const QList<QByteArray> queued = channel.pendingItems();
    EXPECT_THROW(channel.ProgramFlash(QByteArray()), CalderError);
    EXPECT_THROW(channel.ProgramFlash(QByteArray(128 * 1024 + 4, '\0')), CalderError);
    EXPECT_EQ(channel.pendingItems(), queued);
    EXPECT_TRUE(channel.isRunning());
    bool ok = false;
    ASSERT_TRUE(waitForRun(ok));
    EXPECT_TRUE(ok);
}

TEST(MonitorChannel, PortThatCannotBeOpenedNamesTheDevice)
{
    MemoryLogSink log;
    MonitorChannel channel(&log);
    channel.setPortOverride(QStringLiteral("/dev/calder-no-such-port"));
    try {
        channel.ConnectMonitor();
        FAIL() << "opening a missing port succeeded";
    } catch (const CalderError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Could not open device /dev/calder-no-such-port: the port does not "
                                              "exist (was the module unplugged?)."));
    }
    EXPECT_FALSE(channel.isOpen());
}

TEST(MonitorChannel, OpenFailureNamesTheCauseAndForAPermissionTheFix)
{
    const QString name = QStringLiteral("/dev/ttyACM3");
    const struct {
        QSerialPort::SerialPortError error;
        QString text;
        QStringList parts;
    } table[] = {
        {QSerialPort::PermissionError, QStringLiteral("Permission denied"),
         {QStringLiteral(": permission denied"), QStringLiteral("/usr/lib/udev/rules.d/70-calder.rules"),
          QStringLiteral("dialout")}},
        {QSerialPort::DeviceNotFoundError, QStringLiteral("No such file or directory"),
         {QStringLiteral(": the port does not exist")}},
        {QSerialPort::OpenError, QStringLiteral("Device or resource busy"),
         {QStringLiteral(": Device or resource busy")}},
    };
    for (const auto &row : table) {
        const QString m = PortOpenFailureMessage(name, row.error, row.text);
        SCOPED_TRACE(m.toStdString());
        EXPECT_TRUE(m.startsWith(QStringLiteral("Could not open device /dev/ttyACM3: ")));
        for (const QString &part : row.parts) EXPECT_TRUE(m.contains(part));
    }
}
