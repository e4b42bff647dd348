// The production station in this process with two modules plugged in at once
// (umockdev's USB serial devices, this program runs with its preload
// library): the packet rule on the wire, each module programmed in every mode,
// every write each module's channel makes recorded and checked; and one chip
// reached through two ports.
#include "core/logsink.h"
#include "jobs/productionstation.h"
#include "monitor/monitorchannel.h"
#include "monitor/monitorprotocol.h"
#include "sim/monitorserver.h"
#include "sim/usbtestbed.h"
#include "support/images.h"
#include "support/records.h"
#include "support/testbed.h"
#include "support/testutil.h"
#include "support/wirecheck.h"

#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace {

struct ModeCase {
    const char *what;
    ProgrammingMode mode;
};

class StationWire : public ::testing::TestWithParam<ModeCase> {};

} // namespace

TEST_P(StationWire, EveryModuleKeepsThePacketRule)
{
    REQUIRE_TESTBED();
    UsbTestbed bed;
    constexpr int kModules = 2;
    BootMonitorServer modules[kModules];
    for (int i = 0; i < kModules; ++i) {
        modules[i].setUniqueId(QByteArray::fromHex("A0B1C2D3E4F5061728394A5B6C7D8E") + char(i));
        ASSERT_NO_FATAL_FAILURE(PlugBootMonitor(bed, modules[i], i));
    }
    const QByteArray image = RandomImage(20 * 256 - 3, 31);
    StationFirmware firmware{image, QStringLiteral("LUNIVO"), QStringLiteral("fw.bin"), GetParam().mode};
    std::map<QString, std::shared_ptr<QList<WireWrite>>> writes;
    ProductionStation::Options options;
    options.count = kModules;
    options.pollMs = 50;
    options.configureChannel = [&](MonitorChannel &channel) {
        auto recorded = std::make_shared<QList<WireWrite>>();
        writes[channel.portOverride()] = recorded;
        channel.setPort(std::make_unique<RecordingMonitorPort>(recorded));
    };
    MemoryLogSink log;
    ProductionStation station(&log, firmware, options);
    QList<ModuleRun> runs;
    bool finished = false;
    QObject::connect(&station, &ProductionStation::moduleFinished, [&](const ModuleRun &run) { runs << run; });
    QObject::connect(&station, &ProductionStation::finished, [&] { finished = true; });
    station.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 60000)) << log.texts.join(u'\n').toStdString();

    ASSERT_EQ(runs.size(), kModules);
    for (const ModuleRun &run : runs) EXPECT_TRUE(run.ok) << run.port.toStdString() << ": " << run.cause.toStdString();
    for (int i = 0; i < kModules; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(modules[i].flash().left(20 * 256), ProgrammedBytes(image));
        EXPECT_TRUE(modules[i].appletFaults().isEmpty()) << modules[i].appletFaults().join(u'\n').toStdString();
        const auto recorded = writes.find(BootMonitorPort(i));
        ASSERT_NE(recorded, writes.end());
        EXPECT_FALSE(recorded->second->isEmpty());
        EXPECT_EQ(CheckPacketRule(*recorded->second, MonitorProtocol::kPacketGapMs).toStdString(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, StationWire,
                         ::testing::Values(ModeCase{"paced", ProgrammingMode{}},
                                           ModeCase{"verify", ProgrammingMode{true, false}},
                                           ModeCase{"fast", ProgrammingMode{false, true}}),
                         [](const auto &info) { return std::string(info.param.what); });

// Two ports that reach one chip (one unique identifier): it is programmed
// once, with one record line, and the port that found it under way says so.
TEST(StationSameChip, AChipAlreadyBeingProgrammedIsNotStartedAgain)
{
    REQUIRE_TESTBED();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString record = dir.filePath(QStringLiteral("record.jsonl"));
    UsbTestbed bed;
    const QByteArray id = QByteArray::fromHex("5E11A2B3C4D5E6F708192A3B4C5D6E7F");
    BootMonitorServer modules[2];
    for (int i = 0; i < 2; ++i) {
        modules[i].setUniqueId(id);
        ASSERT_NO_FATAL_FAILURE(PlugBootMonitor(bed, modules[i], i));
    }
    // Long enough that the second port's identification ends while the first runs.
    const QByteArray image = RandomImage(64 * 256, 33);
    StationFirmware firmware{image, QStringLiteral("LUNIVO"), QStringLiteral("fw.bin"), ProgrammingMode{true, false}};
    ProductionStation::Options options;
    options.reportFile = record;
    options.pollMs = 50;
    MemoryLogSink log;
    ProductionStation station(&log, firmware, options);
    QList<ModuleRun> runs;
    bool finished = false;
    QObject::connect(&station, &ProductionStation::moduleFinished, [&](const ModuleRun &run) {
        runs << run;
        station.stop();
    });
    QObject::connect(&station, &ProductionStation::finished, [&] { finished = true; });
    station.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 120000)) << log.texts.join(u'\n').toStdString();

    ASSERT_EQ(runs.size(), 1) << log.texts.join(u'\n').toStdString();
    EXPECT_TRUE(runs[0].ok) << runs[0].cause.toStdString();
    const QString said = QStringLiteral("This chip (unique ID %1) is already being programmed on another port")
                             .arg(QString::fromLatin1(id.toHex().toUpper()));
    qsizetype saidCount = 0;
    for (const QString &line : log.texts) saidCount += line.contains(said) ? 1 : 0;
    EXPECT_EQ(saidCount, 1) << log.texts.join(u'\n').toStdString();
    const ReadBack back = ReadAllRecords(record);
    ASSERT_EQ(back.records.size(), 1u);
    EXPECT_EQ(back.records[0].port, runs[0].port);
    EXPECT_EQ(back.records[0].uid, QString::fromLatin1(id.toHex().toUpper()));
    // The other port's module was left as it was.
    const int other = runs[0].port == BootMonitorPort(0) ? 1 : 0;
    EXPECT_EQ(modules[other].flash().left(256), QByteArray(256, char(0xFF)));
}

// A station of two modules where the first two ports reach one chip: the port
// that found it under way is not one of the two, so a module plugged in
// afterwards is taken, and the station ends by itself at its total.
TEST(StationSameChip, ASkippedChipIsNotCountedTowardsTheTotal)
{
    REQUIRE_TESTBED();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString record = dir.filePath(QStringLiteral("record.jsonl"));
    UsbTestbed bed;
    const QByteArray shared = QByteArray::fromHex("5E11A2B3C4D5E6F708192A3B4C5D6E7F");
    const QByteArray other = QByteArray::fromHex("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
    BootMonitorServer modules[3];
    for (int i = 0; i < 2; ++i) {
        modules[i].setUniqueId(shared);
        ASSERT_NO_FATAL_FAILURE(PlugBootMonitor(bed, modules[i], i));
    }
    modules[2].setUniqueId(other);
    // Paced: the first port's run still goes on when the second port's chip is known.
    const QByteArray image = RandomImage(24 * 256, 35);
    StationFirmware firmware{image, QStringLiteral("LUNIVO"), QStringLiteral("fw.bin"), ProgrammingMode{}};
    ProductionStation::Options options;
    options.count = 2;
    options.reportFile = record;
    options.pollMs = 50;
    MemoryLogSink log;
    ProductionStation station(&log, firmware, options);
    QList<ModuleRun> runs;
    bool finished = false;
    QObject::connect(&station, &ProductionStation::moduleFinished, [&](const ModuleRun &run) { runs << run; });
    QObject::connect(&station, &ProductionStation::finished, [&] { finished = true; });
    station.start();
    const QString said = QStringLiteral("is already being programmed on another port");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !log.texts.filter(said).isEmpty(); }, 30000))
        << log.texts.join(u'\n').toStdString();
    ASSERT_NO_FATAL_FAILURE(PlugBootMonitor(bed, modules[2], 2));
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 60000)) << log.texts.join(u'\n').toStdString();

    ASSERT_EQ(runs.size(), 2) << log.texts.join(u'\n').toStdString();
    for (const ModuleRun &run : runs) EXPECT_TRUE(run.ok) << run.port.toStdString() << ": " << run.cause.toStdString();
    EXPECT_EQ(runs[1].port, BootMonitorPort(2));
    EXPECT_EQ(station.tally().total(), 2);
    EXPECT_EQ(log.texts.filter(said).size(), 1) << log.texts.join(u'\n').toStdString();
    EXPECT_EQ(modules[2].flash().left(image.size()), image);
    const ReadBack back = ReadAllRecords(record);
    ASSERT_EQ(back.records.size(), 2u);
    EXPECT_EQ(back.records[0].uid, QString::fromLatin1(shared.toHex().toUpper()));
    EXPECT_EQ(back.records[1].uid, QString::fromLatin1(other.toHex().toUpper()));
}
