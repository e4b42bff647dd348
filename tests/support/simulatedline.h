#pragma once
// A boot-monitor channel on a simulated module's pseudo-terminal. Needs calder_sim.

#include "core/logsink.h"
#include "monitor/monitorchannel.h"
#include "sim/monitorserver.h"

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
