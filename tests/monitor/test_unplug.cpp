// A module unplugged in each phase of a run, in each mode, and a run stopped
// in each phase: the run fails (never a success), and the message says what
// the module holds now and what to do with it.

#include "core/errors.h"
#include "core/logsink.h"
#include "monitor/eefc.h"
#include "monitor/flashprogram.h"
#include "monitor/flashverify.h"
#include "monitor/monitorchannel.h"
#include "monitor/runadvice.h"
#include "sim/monitorserver.h"
#include "support/simulatedline.h"
#include "support/testutil.h"

#include <QEventLoop>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

constexpr ProgrammingMode kStandard{};
constexpr ProgrammingMode kVerify{true, false};
constexpr ProgrammingMode kFast{false, true};

const QByteArray kImage = RandomImage(8 * 256 + 40, 61);

const char *modeName(const ProgrammingMode &m)
{
    return m.fast ? "fast" : m.verify ? "verify" : "standard";
}

void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

const QByteArray kSetBootBit = WordCommand(REG_EFC0_FCR, EfcCommandWord(EfcCommand::SetGpnvmBit, 1));

struct Cut {
    const char *phase;
    // Where the line goes: after this many bytes of a whole run's, or (when
    // null) right after the monitor has carried out afterCommand.
    qint64 (*bytes)(const QByteArray &all);
    QByteArray afterCommand;
    const char *message;  // %1: the port
    bool bootBit;         // the chip holds its boot bit afterwards
};

const Cut kCuts[] = {
    {"identification", [](const QByteArray &) { return qint64(2); }, {},
     "The boot monitor on %1 did not identify its chip: the device was unplugged. Nothing was written to it.", false},
    // The flash status polls vary in number from run to run, the pages' bytes
    // do not: three quarters of the way lies well inside them.
    {"pages", [](const QByteArray &all) { return qint64(all.indexOf(kSetBootBit)) * 3 / 4; }, {},
     "The device was unplugged. The module on %1 did not get its boot bit and stays in its boot monitor: program it "
     "again.",
     false},
    {"boot bit being set", nullptr, kSetBootBit,
     "The device was unplugged while its boot bit was being set. The module on %1 has its firmware and may have its "
     "boot bit: unplug it and plug it in again; if it comes back in its boot monitor, program it again.",
     true},
};

TEST(Unplug, EachPhaseInEachModeSaysWhatTheModuleHoldsAndWhatToDo)
{
    for (const ProgrammingMode mode : {kStandard, kVerify, kFast}) {
        const QByteArray all = ReceivedInAWholeRun(kImage, mode);
        ASSERT_GT(all.indexOf(kSetBootBit), 0) << modeName(mode);
        for (const Cut &cut : kCuts) {
            SCOPED_TRACE(std::string(modeName(mode)) + ", " + cut.phase);
            BootMonitorServer sim;
            ASSERT_TRUE(sim.start());
            const bool identifying = cut.bytes && cut.bytes(all) <= 2;
            if (cut.bytes) {
                ASSERT_GT(cut.bytes(all), 0);
                sim.hangUpAfterBytes(cut.bytes(all));
            } else {
                sim.hangUpAfterCommand(QString::fromLatin1(cut.afterCommand));
            }
            MemoryLogSink log;
            MonitorChannel channel(&log);
            channel.setPortOverride(sim.slavePath());
            channel.setProgrammingMode(mode);
            ASSERT_TRUE(channel.connectMonitor());
            const QString message = QString::fromLatin1(cut.message).arg(sim.slavePath());
            // A chip that was not identified refuses the run before it starts.
            QString refused;
            try {
                channel.programFlashBlocking(kImage);
            } catch (const CalderError &e) {
                refused = e.message();
            }
            if (!identifying) {
                ASSERT_TRUE(refused.isEmpty()) << refused.toStdString();
                bool ok = true;
                ASSERT_TRUE(WaitForRun(channel, ok));
                EXPECT_FALSE(ok);
                EXPECT_EQ(channel.lastError(), message);
                EXPECT_TRUE(log.texts.contains(message)) << log.texts.join(u'\n').toStdString();
            } else {
                EXPECT_EQ(refused, message);
                EXPECT_FALSE(channel.isRunning());
            }
            EXPECT_FALSE(log.texts.contains(QStringLiteral("Done")));
            // The port is closed from the event loop.
            spin(50);
            EXPECT_FALSE(channel.isOpen());
            EXPECT_FALSE(sim.resetReceived());
            EXPECT_EQ(sim.gpnvm(), cut.bootBit ? 2u : 0u);
            // Nothing was written to a chip that was not identified.
            if (identifying) {
                EXPECT_EQ(sim.flash(), QByteArray(sim.flash().size(), char(0xFF)));
            }
        }
    }
}

// Between the boot bit read back set and the reset (the next tick of a paced
// run): the module has everything but its restart.
TEST(Unplug, AfterTheBootBitIsSeenTheModuleIsToBeReplugged)
{
    for (const ProgrammingMode mode : {kStandard, kVerify}) {
        SCOPED_TRACE(modeName(mode));
        BootMonitorServer sim;
        ASSERT_TRUE(sim.start());
        MemoryLogSink log;
        MonitorChannel channel(&log);
        // The test gives the ticks, so that it can stop between two: the
        // run's own timer is slowed down to never.
        channel.pacingTimer().setInterval(1000000);
        channel.setPortOverride(sim.slavePath());
        channel.setProgrammingMode(mode);
        ASSERT_TRUE(channel.connectMonitor());
        channel.programFlashBlocking(kImage);
        const QString readBack = QString::fromLatin1(WordReadCommand(REG_EFC0_FRR));
        const auto bootBitReadBack = [&] {
            const QStringList commands = sim.commandLog();
            const qsizetype set = commands.indexOf(QString::fromLatin1(kSetBootBit));
            return set >= 0 && commands.indexOf(readBack, set) > set;
        };
        for (int i = 0; i < 20000 && channel.isRunning() && !bootBitReadBack(); ++i) {
            channel.pacingTick();
            spin(1);
        }
        ASSERT_TRUE(bootBitReadBack()) << channel.lastError().toStdString();
        // The answer is taken without a tick; the reset waits for the next.
        spin(200);
        ASSERT_TRUE(channel.isRunning()) << channel.lastError().toStdString();
        EXPECT_EQ(sim.gpnvm(), 2u);
        sim.hangUp();
        bool ok = true;
        ASSERT_TRUE(WaitForRun(channel, ok));
        EXPECT_FALSE(ok);
        const QString message = QStringLiteral("The device was unplugged. The module on %1 has its firmware and boot "
                                               "bit: unplug it and plug it in again.")
                                    .arg(sim.slavePath());
        EXPECT_EQ(channel.lastError(), message);
        EXPECT_FALSE(log.texts.contains(QStringLiteral("Done")));
        EXPECT_FALSE(sim.resetReceived());
    }
}

} // namespace

namespace {

// A stop the user asks for in each phase of a paced run: the run fails, and
// its one line says why, what the module holds and what to do.
TEST(Stop, EachPhaseSaysWhatTheModuleHoldsAndWhatToDo)
{
    const QString readBack = QString::fromLatin1(WordReadCommand(REG_EFC0_FRR));
    const QString reset = QString::fromLatin1(WordCommand(REG_RSTC_CR, RSTC_RESET_VALUE));
    const struct {
        const char *phase;
        // True once the run stands where it is stopped.
        bool (*reached)(const QStringList &commands, const QString &readBack, const QString &reset);
        RunPhase left;
        uint32_t gpnvm;
    } cases[] = {
        {"pages",
         [](const QStringList &c, const QString &, const QString &) {
             return c.contains(QString::fromLatin1(WordCommand(REG_EFC0_FCR, EfcCommandWord(EfcCommand::EraseAndWritePage, 3))));
         },
         RunPhase::Programming, 0},
        {"boot bit read back",
         [](const QStringList &c, const QString &readBack, const QString &) {
             const qsizetype set = c.indexOf(QString::fromLatin1(kSetBootBit));
             return set >= 0 && c.indexOf(readBack, set) > set;
         },
         RunPhase::BootBitSet, 2},
        {"restart awaited", [](const QStringList &c, const QString &, const QString &reset) { return c.contains(reset); },
         RunPhase::Restarting, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.phase);
        BootMonitorServer sim;
        // The chip stays in its monitor, so that the restart is still awaited.
        sim.setRomBehaviour({.losesReset = true});
        ASSERT_TRUE(sim.start());
        MemoryLogSink log;
        MonitorChannel channel(&log);
        channel.pacingTimer().setInterval(1000000);
        channel.setPortOverride(sim.slavePath());
        ASSERT_TRUE(channel.connectMonitor());
        channel.programFlashBlocking(kImage);
        for (int i = 0; i < 20000 && channel.isRunning() && !c.reached(sim.commandLog(), readBack, reset); ++i) {
            channel.pacingTick();
            spin(1);
        }
        ASSERT_TRUE(c.reached(sim.commandLog(), readBack, reset)) << channel.lastError().toStdString();
        // What the last tick asked for is answered first.
        spin(100);
        ASSERT_TRUE(channel.isRunning()) << channel.lastError().toStdString();
        channel.stopRun(QStringLiteral("Ctrl-C was pressed"));
        bool ok = true;
        ASSERT_TRUE(WaitForRun(channel, ok));
        EXPECT_FALSE(ok);
        const QString line =
            ModuleAdvice(RunEnd::Stopped, c.left, sim.slavePath(), QStringLiteral("Ctrl-C was pressed"));
        EXPECT_EQ(channel.lastError(), line);
        EXPECT_EQ(log.texts.last(), line) << log.texts.join(u'\n').toStdString();
        EXPECT_EQ(sim.gpnvm(), c.gpnvm);
        EXPECT_FALSE(channel.isOpen());
    }
}

} // namespace
