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
