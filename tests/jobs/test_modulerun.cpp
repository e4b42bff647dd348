// One module's run as calder-cli and the station run it, against the
// simulated boot monitor on a pseudo-terminal: its result line, its record
// line, a module that was never reached, and a chip the caller turns down.
#include "core/errors.h"
#include "jobs/modulerun.h"
#include "sim/monitorserver.h"
#include "support/records.h"
#include "support/testutil.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace {

struct RunBench {
    QTemporaryDir dir;
    RunRecord record{dir.filePath(QStringLiteral("record.jsonl"))};
    MemoryLogSink log;

    ModuleRunner::Settings settings(const QString &port, ProgrammingMode mode = {})
    {
        ModuleRunner::Settings s;
        s.port = port;
        s.oneOfSeveral = true;
        s.mode = mode;
        s.record = &record;
        return s;
    }
    QList<ProductionRecord> lines() const
    {
        return QFile::exists(record.file()) ? CleanRecords(record.file()) : QList<ProductionRecord>();
    }
};

QString sha256(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

} // namespace

// A run that ends, well or not, logs its result through the module's port and
// appends the line that names the module, its chip and the image it was given.
TEST(ModuleRun, EndsWithItsResultLineAndItsRecordLine)
{
    const struct {
        const char *what;
        quint32 stuckAddress;  // 0: none
        const char *result;    // after "PORT: "
    } cases[] = {
        {"programmed", 0, "Result: programmed"},
        {"verify fails", 0x20, "Result: FAILED: Verify failed at address 0x00080020"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RunBench bench;
        BootMonitorServer sim;
        QByteArray image = RandomImage(3 * 256 + 7, 61);
        if (c.stuckAddress) {
            sim.setStuckBits(c.stuckAddress, 0x80);
            image[c.stuckAddress] = 0;
        }
        ASSERT_TRUE(sim.start());
        ModuleRunner module(&bench.log, bench.settings(sim.slavePath(), ProgrammingMode{true, false}));
        QList<ModuleRun> ended;
        QObject::connect(&module, &ModuleRunner::finished, [&](const ModuleRun &run) { ended << run; });
        module.describeFirmware(QStringLiteral("fw.bin"), QStringLiteral("acme"));
        ASSERT_TRUE(module.connectMonitor());
        module.programFlashBlocking(image);
        ASSERT_TRUE(QTest::qWaitFor([&] { return module.ended(); }, 20000)) << bench.log.texts.join(u'\n').toStdString();

        ASSERT_EQ(ended.size(), 1);
        const bool ok = c.stuckAddress == 0;
        EXPECT_EQ(ended[0].ok, ok) << ended[0].cause.toStdString();
        EXPECT_EQ(ended[0].port, sim.slavePath());
        EXPECT_TRUE(bench.log.texts.last().startsWith(sim.slavePath() + QStringLiteral(": ") + QLatin1String(c.result)))
            << bench.log.texts.join(u'\n').toStdString();
        EXPECT_EQ(bench.log.texts.filter(QStringLiteral(": Result: ")).size(), 1);
        const QList<ProductionRecord> lines = bench.lines();
        ASSERT_EQ(lines.size(), 1);
        EXPECT_EQ(lines[0].ok, ok);
        EXPECT_EQ(lines[0].cause, ended[0].cause);
        EXPECT_EQ(lines[0].port, sim.slavePath());
        EXPECT_EQ(lines[0].firmware, QStringLiteral("fw.bin"));
        EXPECT_EQ(lines[0].oem, QStringLiteral("acme"));
        EXPECT_EQ(lines[0].size, image.size());
        EXPECT_EQ(lines[0].sha256, sha256(image));
        EXPECT_EQ(lines[0].mode, QStringLiteral("verify"));
        EXPECT_EQ(lines[0].verified, ok);
        EXPECT_EQ(lines[0].uid.size(), 32);
        EXPECT_TRUE(bench.record.error().isEmpty()) << bench.record.error().toStdString();
    }
}

// A port that cannot be opened: its run fails with the cause and a result
// line; its record line is written only where every module taken is recorded
// (the station), not by the command line, for which no module was reached.
TEST(ModuleRun, AModuleNeverReachedIsRecordedOnlyWhereEveryModuleIs)
{
    for (const bool everyModule : {false, true}) {
        SCOPED_TRACE(everyModule ? "every module" : "modules reached");
        RunBench bench;
        const QString port = bench.dir.filePath(QStringLiteral("no-such-tty"));
        ModuleRunner::Settings settings = bench.settings(port);
        settings.recordEveryModule = everyModule;
        ModuleRunner module(&bench.log, settings);
        QString cause;
        try {
            module.connectMonitor();
            ADD_FAILURE() << "a port that is not there opened";
        } catch (const CalderError &e) {
            cause = e.message();
        }
        ASSERT_TRUE(cause.startsWith(QStringLiteral("Could not open device ") + port)) << cause.toStdString();
        module.fail(cause);
        ASSERT_TRUE(module.ended());
        EXPECT_FALSE(module.result().ok);
        EXPECT_EQ(module.result().cause, cause);
        EXPECT_EQ(bench.log.texts.last(), port + QStringLiteral(": Result: FAILED: ") + cause);
        const QList<ProductionRecord> lines = bench.lines();
        ASSERT_EQ(lines.size(), everyModule ? 1 : 0);
        if (everyModule) {
            EXPECT_EQ(lines[0].cause, cause);
            EXPECT_EQ(lines[0].chip, QString());
        }
    }
}

// The station turns down a chip that another port is programming: the module
// is let go with nothing written to it, and neither a result nor a record line.
TEST(ModuleRun, AChipTurnedDownIsLetGoWithNothingWritten)
{
    RunBench bench;
    BootMonitorServer sim;
    ASSERT_TRUE(sim.start());
    ModuleRunner::Settings settings = bench.settings(sim.slavePath());
    settings.recordEveryModule = true;
    ModuleRunner module(&bench.log, settings);
    bool withdrawn = false, finished = false;
    QObject::connect(&module, &ModuleRunner::withdrawn, [&] { withdrawn = true; });
    QObject::connect(&module, &ModuleRunner::finished, [&] { finished = true; });
    ChipIdentity asked;
    module.programFlash(RandomImage(2 * 256, 63), [&](const ChipIdentity &chip) {
        asked = chip;
        return false;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return withdrawn; }, 10000)) << bench.log.texts.join(u'\n').toStdString();
    QTest::qWait(200);
    EXPECT_FALSE(finished);
    EXPECT_FALSE(module.running());
    EXPECT_FALSE(module.ended());
    EXPECT_FALSE(module.monitorOpen());
    EXPECT_NE(asked.cidr, 0u);
    EXPECT_EQ(module.chip().uniqueId, asked.uniqueId);
    // The chip was named; nothing else followed.
    EXPECT_TRUE(bench.log.texts.last().startsWith(sim.slavePath() + QStringLiteral(": Chip "))) << bench.log.texts.join(u'\n').toStdString();
    EXPECT_TRUE(bench.lines().isEmpty());
    EXPECT_EQ(sim.flash().left(512), QByteArray(512, char(0xFF)));
    EXPECT_FALSE(sim.resetReceived());
}
