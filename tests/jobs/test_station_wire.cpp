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

namespace {

// Two ports that reach one chip (one unique identifier), and a station over
// the boot monitors, its runs and its end collected.
class StationSameChip : public ::testing::Test {
protected:
    const QByteArray sharedId = QByteArray::fromHex("5E11A2B3C4D5E6F708192A3B4C5D6E7F");
    QTemporaryDir dir;
    const QString record = dir.filePath(QStringLiteral("record.jsonl"));
    std::unique_ptr<UsbTestbed> bed;
    BootMonitorServer modules[3];
    MemoryLogSink log;
    std::unique_ptr<ProductionStation> station;
    QList<ModuleRun> runs;
    bool stopAtFirstEnd = false;  // the station is stopped once a run has ended
    bool finished = false;

    void SetUp() override
    {
        REQUIRE_TESTBED();
        ASSERT_TRUE(dir.isValid());
        bed = std::make_unique<UsbTestbed>();
        for (int i = 0; i < 2; ++i) {
            modules[i].setUniqueId(sharedId);
            ASSERT_NO_FATAL_FAILURE(PlugBootMonitor(*bed, modules[i], i));
        }
    }
    void TearDown() override { station.reset(); }

    void startStation(const QByteArray &image, const ProgrammingMode &mode, int count = 0)
    {
        ProductionStation::Options options;
        options.count = count;
        options.reportFile = record;
        options.pollMs = 50;
        station = std::make_unique<ProductionStation>(
            &log, StationFirmware{image, QStringLiteral("LUNIVO"), QStringLiteral("fw.bin"), mode}, options);
        QObject::connect(station.get(), &ProductionStation::moduleFinished, [&](const ModuleRun &run) {
            runs << run;
            if (stopAtFirstEnd) station->stop();
        });
        QObject::connect(station.get(), &ProductionStation::finished, [&] { finished = true; });
        station->start();
    }
    std::string logText() const { return log.texts.join(u'\n').toStdString(); }
};

const QString kAlreadyUnderWay = QStringLiteral("is already being programmed on another port");

} // namespace

// It is programmed once, with one record line, and the port that found it
// under way says so.
TEST_F(StationSameChip, AChipAlreadyBeingProgrammedIsNotStartedAgain)
{
    // Long enough that the second port's identification ends while the first runs.
    const QByteArray image = RandomImage(64 * 256, 33);
    stopAtFirstEnd = true;
    startStation(image, ProgrammingMode{true, false});
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 120000)) << logText();

    ASSERT_EQ(runs.size(), 1) << logText();
    EXPECT_TRUE(runs[0].ok) << runs[0].cause.toStdString();
    const QString said = QStringLiteral("This chip (unique ID %1) is already being programmed on another port")
                             .arg(QString::fromLatin1(sharedId.toHex().toUpper()));
    EXPECT_EQ(log.texts.filter(said).size(), 1) << logText();
    const ReadBack back = ReadAllRecords(record);
    ASSERT_EQ(back.records.size(), 1u);
    EXPECT_EQ(back.records[0].port, runs[0].port);
    EXPECT_EQ(back.records[0].uid, QString::fromLatin1(sharedId.toHex().toUpper()));
    // The other port's module was left as it was.
    const int other = runs[0].port == BootMonitorPort(0) ? 1 : 0;
    EXPECT_EQ(modules[other].flash().left(256), QByteArray(256, char(0xFF)));
}

// A station of two modules where the first two ports reach one chip: the port
// that found it under way is not one of the two, so a module plugged in
// afterwards is taken, and the station ends by itself at its total.
TEST_F(StationSameChip, ASkippedChipIsNotCountedTowardsTheTotal)
{
    const QByteArray otherId = QByteArray::fromHex("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
    modules[2].setUniqueId(otherId);
    // Paced: the first port's run still goes on when the second port's chip is known.
    const QByteArray image = RandomImage(24 * 256, 35);
    startStation(image, ProgrammingMode{}, 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !log.texts.filter(kAlreadyUnderWay).isEmpty(); }, 30000)) << logText();
    ASSERT_NO_FATAL_FAILURE(PlugBootMonitor(*bed, modules[2], 2));
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 60000)) << logText();

    ASSERT_EQ(runs.size(), 2) << logText();
    for (const ModuleRun &run : runs) EXPECT_TRUE(run.ok) << run.port.toStdString() << ": " << run.cause.toStdString();
    EXPECT_EQ(runs[1].port, BootMonitorPort(2));
    EXPECT_EQ(station->tally().total(), 2);
    EXPECT_EQ(log.texts.filter(kAlreadyUnderWay).size(), 1) << logText();
    EXPECT_EQ(modules[2].flash().left(image.size()), image);
    const ReadBack back = ReadAllRecords(record);
    ASSERT_EQ(back.records.size(), 2u);
    EXPECT_EQ(back.records[0].uid, QString::fromLatin1(sharedId.toHex().toUpper()));
    EXPECT_EQ(back.records[1].uid, QString::fromLatin1(otherId.toHex().toUpper()));
}
