// A boot monitor that stops answering partway through a run while its port
// stays (it still takes what is written): in each mode and each phase the run
// fails within the bound, and its last line says what happened, what the
// module holds and what to do next.
#include "core/errors.h"
#include "core/logsink.h"
#include "monitor/applets/applets.h"
#include "monitor/eefc.h"
#include "monitor/flashprogram.h"
#include "monitor/flashverify.h"
#include "monitor/monitorchannel.h"
#include "monitor/runadvice.h"
#include "sim/monitorserver.h"
#include "support/simulatedline.h"
#include "support/testutil.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

namespace {

constexpr ProgrammingMode kStandard{};
constexpr ProgrammingMode kVerify{true, false};
constexpr ProgrammingMode kFast{false, true};

// Against a monitor that hangs, every mode ends within this.
constexpr qint64 kFailureBoundMs = 30000;

const QByteArray kImage = RandomImage(9 * 256 + 40, 83);
const QByteArray kSetBootBit = WordCommand(REG_EFC0_FCR, EFC_BOOT_FROM_FLASH);

struct Hang {
    const char *phase;
    // Where the monitor hangs: after this many bytes of a whole run's (-1:
    // not in this mode), or (when null) right after it has carried out the
    // boot bit.
    qint64 (*bytes)(const QByteArray &all, const ProgrammingMode &mode);
    RunPhase left;     // the phase the advice names
    uint32_t gpnvm;    // the chip's GPNVM bits afterwards
};

const Hang kHangs[] = {
    // The flash status polls vary in number from run to run, the pages'
    // bytes do not: two thirds of the way lies well inside them.
    {"pages", [](const QByteArray &all, const ProgrammingMode &) { return qint64(all.indexOf(kSetBootBit)) * 2 / 3; },
     RunPhase::Programming, 0},
    // Inside the checksum applet's upload, which the read-back starts with.
    {"read-back",
     [](const QByteArray &all, const ProgrammingMode &mode) {
         if (!mode.verifies()) return qint64(-1);
         return qint64(all.indexOf(SendCommand(APPLET_ADDRESS, uint32_t(ChecksumApplet().size())))) + 40;
     },
     RunPhase::Programming, 0},
    {"boot bit", nullptr, RunPhase::SettingBootBit, 2},
};

class HungMonitor : public ::testing::TestWithParam<ProgrammingMode> {};

TEST_P(HungMonitor, EachPhaseFailsInTimeAndEndsWithTheNextStep)
{
    const ProgrammingMode mode = GetParam();
    const QByteArray all = ReceivedInAWholeRun(kImage, mode);
    ASSERT_GT(all.indexOf(kSetBootBit), 0);
    for (const Hang &hang : kHangs) {
        const qint64 bytes = hang.bytes ? hang.bytes(all, mode) : 0;
        if (bytes < 0) continue;
        SCOPED_TRACE(hang.phase);
        BootMonitorServer sim;
        if (hang.bytes) {
            ASSERT_GT(bytes, 100);
            sim.hangAfterBytes(bytes);
        } else {
            sim.hangAfterCommand(QString::fromLatin1(kSetBootBit));
        }
        ASSERT_TRUE(sim.start());
        MemoryLogSink log;
        MonitorChannel channel(&log);
        channel.setPortOverride(sim.slavePath());
        channel.setProgrammingMode(mode);
        ASSERT_TRUE(channel.connectMonitor());
        QElapsedTimer took;
        took.start();
        channel.programFlashBlocking(kImage);
        bool ok = true;
        ASSERT_TRUE(WaitForRun(channel, ok, int(kFailureBoundMs)));
        EXPECT_LT(took.elapsed(), kFailureBoundMs);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(sim.hung());
        const QString advice = ModuleAdvice(RunEnd::Silent, hang.left, sim.slavePath());
        ASSERT_GE(log.texts.size(), 2);
        EXPECT_EQ(log.texts.last(), advice) << log.texts.join(u'\n').toStdString();
        // The cause comes first, as it was: it is also what the run's record keeps.
        EXPECT_EQ(log.texts.at(log.texts.size() - 2), channel.lastError());
        if (!mode.fast && hang.left == RunPhase::Programming && QLatin1String(hang.phase) == "pages") {
            EXPECT_EQ(channel.lastError(),
                      QStringLiteral("No answer from the boot monitor on %1: 0 of 4 bytes arrived").arg(sim.slavePath()));
        }
        EXPECT_FALSE(log.texts.contains(QStringLiteral("Done")));
        EXPECT_FALSE(sim.resetReceived());
        EXPECT_EQ(sim.gpnvm(), hang.gpnvm);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, HungMonitor, ::testing::Values(kStandard, kVerify, kFast),
                         [](const ::testing::TestParamInfo<ProgrammingMode> &info) {
                             return std::string(info.param.fast ? "Fast" : info.param.verify ? "Verify" : "Standard");
                         });

// Hung before the run: the identification fails in its bound, saying that
// nothing was written and what to do.
TEST(HungMonitor, DuringTheIdentificationNothingIsWrittenAndTheErrorSaysWhatToDo)
{
    BootMonitorServer sim;
    sim.hangAfterBytes(40);
    ASSERT_TRUE(sim.start());
    MemoryLogSink log;
    MonitorChannel channel(&log);
    channel.setPortOverride(sim.slavePath());
    ASSERT_TRUE(channel.connectMonitor());
    QString error;
    try {
        channel.programFlashBlocking(kImage);
    } catch (const CalderError &e) {
        error = e.message();
    }
    EXPECT_TRUE(error.startsWith(QStringLiteral("The boot monitor on %1 did not identify its chip: no answer within")
                                     .arg(sim.slavePath())))
        << error.toStdString();
    EXPECT_TRUE(error.endsWith(QStringLiteral(
        ". Nothing was written to it: unplug the module, plug it in again and program it again.")))
        << error.toStdString();
    EXPECT_TRUE(sim.hung());
    EXPECT_FALSE(channel.isRunning());
    EXPECT_EQ(sim.flash(), QByteArray(sim.flash().size(), char(0xFF)));
}

// The simulator's hung monitor itself: it answers up to the byte it hangs
// at, then takes what comes and answers nothing, its port still there.
TEST(HungMonitor, TheSimulatedMonitorStillReadsButNoLongerAnswers)
{
    BootMonitorServer sim;
    const QByteArray status = "w400E0808,4#";
    sim.hangAfterBytes(2 + status.size());
    ASSERT_TRUE(sim.start());
    SerialMonitorPort port;
    QString error;
    ASSERT_TRUE(port.open(sim.slavePath(), &error)) << error.toStdString();
    port.write("N#" + status);
    port.waitForBytesWritten(1000);
    ASSERT_TRUE(sim.waitForReceived(2 + status.size(), 5000));
    QByteArray answer;
    for (int i = 0; i < 50 && answer.size() < 6; ++i) {
        port.waitForReadyRead(20);
        answer += port.readAll();
    }
    EXPECT_EQ(answer, QByteArray("\n\r") + QByteArray::fromHex("01000000"));
    EXPECT_TRUE(sim.hung());
    const QByteArray more = QByteArray(70'000, ' ') + status;
    port.write(more);
    while (port.bytesToWrite() > 0 && port.waitForBytesWritten(1000)) {}
    ASSERT_TRUE(sim.waitForReceived(2 + status.size() + more.size(), 10000));
    port.waitForReadyRead(200);
    EXPECT_TRUE(port.readAll().isEmpty());
    EXPECT_FALSE(sim.hungUp());
}

} // namespace
