#pragma once
// A boot-monitor channel on a simulated module's pseudo-terminal. Needs calder_sim.

#include "core/logsink.h"
#include "core/programmingmode.h"
#include "monitor/monitorchannel.h"
#include "sim/monitorserver.h"
#include "support/testutil.h"

#include <QString>
#include <gtest/gtest.h>

// The simulator, a channel pointed at its port and the channel's log. Set the
// simulator up (chip, faults, line rate) before start(): it reads them once,
// when it opens its pseudo-terminal.
struct SimulatedLine {
    BootMonitorServer sim;
    MemoryLogSink log;
    MonitorChannel channel{&log};

    // Starts the simulator and points the channel at its port.
    ::testing::AssertionResult start()
    {
        QString error;
        if (!sim.start(&error)) return ::testing::AssertionFailure() << "the simulator did not start: " << error.toStdString();
        channel.setPortOverride(sim.slavePath());
        return ::testing::AssertionSuccess();
    }
    // start(), then opens the port as a run would.
    ::testing::AssertionResult connect()
    {
        if (::testing::AssertionResult started = start(); !started) return started;
        if (!channel.connectMonitor())
            return ::testing::AssertionFailure() << "the channel did not connect: " << channel.lastError().toStdString();
        return ::testing::AssertionSuccess();
    }
};

// A fixture whose simulator is started, with the default chip, before each test.
class SimulatedLineTest : public ::testing::Test, protected SimulatedLine {
protected:
    void SetUp() override { ASSERT_TRUE(start()); }
};

// Everything a simulated monitor read in a whole run of the image in this
// mode, in order: where a later run's line is to be cut or to hang.
inline QByteArray ReceivedInAWholeRun(const QByteArray &image, const ProgrammingMode &mode)
{
    SimulatedLine line;
    EXPECT_TRUE(line.connect());
    line.channel.setProgrammingMode(mode);
    line.channel.programFlashBlocking(image);
    bool ok = false;
    EXPECT_TRUE(WaitForRun(line.channel, ok));
    EXPECT_TRUE(ok) << line.channel.lastError().toStdString();
    QByteArray all;
    for (const QByteArray &chunk : line.sim.chunks()) all += chunk;
    return all;
}
