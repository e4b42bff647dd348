#include "core/errors.h"
#include "core/logsink.h"
#include "monitor/chipid.h"
#include "monitor/flashprogram.h"
#include "monitor/monitorchannel.h"
#include "monitor/portdrain.h"
#include "sim/monitorserver.h"
#include "support/simulatedline.h"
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
class ChannelTest : public SimulatedLineTest {
protected:
    void SetUp() override
    {
        SimulatedLineTest::SetUp();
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

    QList<int> progress;
};

} // namespace

TEST_F(ChannelTest, ConnectingTwiceKeepsThePortAndResetsProgress)
{
    ASSERT_TRUE(channel.connectMonitor());
    ASSERT_TRUE(channel.connectMonitor());
    EXPECT_TRUE(channel.isOpen());
    EXPECT_EQ(log.texts, (QStringList{"Looking for device...", "Looking for device..."}));
    EXPECT_EQ(progress, (QList<int>{0, 0}));
}

TEST_F(ChannelTest, RefusedImageLeavesTheRunningQueueAlone)
{
    ASSERT_TRUE(channel.connectMonitor());
    channel.programFlashBlocking(RandomImage(256, 1));
    const QList<QByteArray> queued = channel.pendingItems();
    EXPECT_THROW(channel.programFlashBlocking(QByteArray()), CalderError);
    EXPECT_THROW(channel.programFlashBlocking(QByteArray(128 * 1024 + 4, '\0')), CalderError);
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
        channel.connectMonitor();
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

// The run paces itself: a queue of three items goes out one item per tick of
// the run's own 50 ms timer, in order and one write each; the fourth tick
// logs "Done" with the separator, stops the timer and closes the port.
TEST_F(ChannelTest, ThreeItemsGoOutOnThreeTicksOfTheRunsOwnTimerAndTheFourthEndsTheRun)
{
    QTimer &ticks = channel.pacingTimer();
    EXPECT_EQ(ticks.objectName(), QStringLiteral("pacingTimer"));
    EXPECT_EQ(ticks.interval(), MonitorChannel::kTickMs);
    EXPECT_EQ(ticks.timerType(), Qt::PreciseTimer);
    EXPECT_FALSE(ticks.isActive());
    int ticked = 0;
    QObject::connect(&ticks, &QTimer::timeout, [&] { ++ticked; });
    ASSERT_TRUE(channel.connectMonitor());
    const QList<QByteArray> items{"N#", "W20001000,00000001#", "W20001004,00000002#"};
    QElapsedTimer clock;
    clock.start();
    channel.runCommands(items);
    EXPECT_TRUE(ticks.isActive());
    EXPECT_EQ(ticked, 0);  // the first item waits for the first tick
    bool ok = false;
    ASSERT_TRUE(waitForRun(ok));
    EXPECT_TRUE(ok);
    EXPECT_EQ(ticked, 4);
    EXPECT_GE(clock.elapsed(), 4 * MonitorChannel::kTickMs - 10);
    EXPECT_FALSE(ticks.isActive());
    EXPECT_FALSE(channel.isOpen());
    ASSERT_TRUE(sim.waitForReceived(2 + 19 + 19, 2000));
    EXPECT_EQ(sim.chunks(), items);
    EXPECT_EQ(log.texts.mid(log.texts.size() - 3), (QStringList{"Done", kHyphens, " "}));
    EXPECT_EQ(progress.last(), 3);
}
