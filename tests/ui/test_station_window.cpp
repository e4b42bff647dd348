// The window's production station: with "Program each module as it is plugged
// in" ticked, "Flash CPU" fetches the firmware once and programs each boot
// monitor that appears in the stored programming mode, counting the results
// and appending the record. The window's serial code reaches the simulated
// modules through umockdev (this program runs with its preload library, set
// by CTest).
#include "demowindow.h"

#include "core/inifile.h"
#include "jobs/productionrecord.h"
#include "jobs/servicesession.h"
#include "jobs/startup.h"
#include "sim/monitorserver.h"
#include "sim/usbtestbed.h"
#include "support/https_server.h"
#include "support/pgserver.h"
#include "support/records.h"
#include "support/servicebench.h"
#include "support/testbed.h"
#include "support/testutil.h"

#include <QCheckBox>
#include <QCryptographicHash>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

class StationWindow : public DemoWindowTest {
protected:
    std::vector<std::unique_ptr<BootMonitorServer>> modules;
    QList<QByteArray> ids;  // each module's unique identifier

    void TearDown() override
    {
        form.reset();
        for (auto &m : modules) m->stop();
        DemoWindowTest::TearDown();
    }
    // A boot monitor plugged in; it goes away when the chip is reset.
    void plugModule(int index)
    {
        modules.push_back(std::make_unique<BootMonitorServer>());
        ids << QByteArray::fromHex("00112233445566778899aabbccdd00") + char(index);
        modules.back()->setUniqueId(ids.last());
        PlugBootMonitor(bed, *modules.back(), index);
    }
};

} // namespace

TEST_F(StationWindow, ProgramsEachModuleAsItIsPluggedInUntilTheBoxIsUnticked)
{
    REQUIRE_TESTBED();
    const QString record = dir.filePath(QStringLiteral("record.jsonl"));
    {
        IniFile ini = IniFile::load(dir.filePath(QStringLiteral("lunivo.ini")));
        ini.writeString(QStringLiteral("Programming"), QStringLiteral("Watch"), QStringLiteral("1"));
        ini.writeString(QStringLiteral("Programming"), QStringLiteral("Report"), record);
        ini.save(dir.filePath(QStringLiteral("lunivo.ini")));
    }
    ASSERT_NO_FATAL_FAILURE(plugModule(0));
    ASSERT_NO_FATAL_FAILURE(startProgram());

    // The stored settings come back.
    auto *box = ui().stationBox;
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), QStringLiteral("Program each module as it is plugged in"));
    EXPECT_TRUE(box->isChecked());
    EXPECT_EQ(ui().recordEdit->text(), record);
    auto *counts = ui().stationCounts;
    auto *result = ui().stationResult;
    // The bar follows each module's run.
    auto *bar = ui().progressBar;
    int fullest = 0;
    QStringList barTexts;
    QObject::connect(&form->session(), &ServiceSession::progressChanged, bar, [&](int, const QString &text) {
        if (bar->maximum() > 0) fullest = std::max(fullest, int(1000LL * bar->value() / bar->maximum()));
        if (!barTexts.contains(text)) barTexts << text;
    });

    ui().flashCpuButton->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return counts->text() == QStringLiteral("Programmed: 1   Failed: 0"); }, 30000))
        << ui().logView->toPlainText().toStdString();
    EXPECT_EQ(fullest, 1000);
    const QString firstPort = QStringLiteral("/dev/") + UniqueTtyName(0);
    EXPECT_TRUE(barTexts.contains(firstPort + QStringLiteral(": 100%"))) << barTexts.join(u'|').toStdString();
    EXPECT_EQ(bar->format(), QStringLiteral("Waiting for a module"));
    // The result reads from a distance, and the counts keep clear of the window's edge.
    EXPECT_GT(QFontInfo(result->font()).pixelSize(), QFontInfo(form->font()).pixelSize() + 3);
    const QWidget *page = ui().programmingPage;
    EXPECT_GE(page->height() - (counts->mapTo(page, QPoint(0, counts->height())).y()), 6);
    // A second module plugged in later is taken without a click.
    ASSERT_NO_FATAL_FAILURE(plugModule(1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return counts->text() == QStringLiteral("Programmed: 2   Failed: 0"); }, 30000))
        << ui().logView->toPlainText().toStdString();
    EXPECT_EQ(result->text(), QStringLiteral("/dev/") + UniqueTtyName(1) + QStringLiteral(": programmed"));

    // One download for both; each module holds the image its line names.
    const QString log = ui().logView->toPlainText();
    EXPECT_EQ(log.count(QStringLiteral(" Firmware received\n")), 1) << log.toStdString();
    // Every line of a module's run names its port, and none is the port alone.
    EXPECT_FALSE(log.contains(QRegularExpression(QStringLiteral("(^|\n)/dev/\\S+:\\s*(\n|$)")))) << log.toStdString();
    EXPECT_TRUE(log.contains(firstPort + QStringLiteral(": ") + QString(46, u'-'))) << log.toStdString();
    const QList<ProductionRecord> lines = CleanRecords(record);
    ASSERT_EQ(lines.size(), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(lines[i].ok);
        EXPECT_EQ(lines[i].oem, QStringLiteral("bench"));
        EXPECT_FALSE(lines[i].firmware.isEmpty());
        EXPECT_EQ(lines[i].uid, QString::fromLatin1(ids[i].toHex().toUpper()));
        const QByteArray flash = modules[size_t(i)]->flash().left(lines[i].size);
        EXPECT_EQ(lines[i].sha256,
                  QString::fromLatin1(QCryptographicHash::hash(flash, QCryptographicHash::Sha256).toHex()));
    }

    // Unticking ends the station with its summary, and is remembered: the box
    // stays usable while the station runs.
    EXPECT_TRUE(box->isEnabled());
    box->click();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return ui().logView->toPlainText().contains(QStringLiteral("Summary: 2 programmed, 0 failed")); }, 5000));
    EXPECT_EQ(IniFile::load(dir.filePath(QStringLiteral("lunivo.ini")))
                  .readString(QStringLiteral("Programming"), QStringLiteral("Watch"), QString()),
              QStringLiteral("0"));
    EXPECT_TRUE(reports.isEmpty()) << reports.join(u'\n').toStdString();
}

// With the box clear, "Flash CPU" is the ordinary single run.
TEST_F(StationWindow, BoxClearKeepsTheOrdinaryRun)
{
    REQUIRE_TESTBED();
    ASSERT_NO_FATAL_FAILURE(plugModule(0));
    ASSERT_NO_FATAL_FAILURE(startProgram());
    auto *box = ui().stationBox;
    ASSERT_TRUE(box);
    EXPECT_FALSE(box->isChecked());
    ASSERT_TRUE(ClickAndWaitForRun(*form, ui().flashCpuButton, 60000)) << ui().logView->toPlainText().toStdString();
    EXPECT_TRUE(ui().stationCounts->text().isEmpty());
    EXPECT_FALSE(ui().logView->toPlainText().contains(QStringLiteral("Waiting for boot monitors")));
}

// With build.ini naming a database, the window's station sends each line
// there; while the server is away the strip says how many wait, and the next
// module's run takes them.
TEST_F(StationWindow, TheStripShowsTheRecordsNotYetInTheDatabase)
{
    REQUIRE_TESTBED();
    TestPostgres database;
    REQUIRE_POSTGRES(database);
    QString why;
    ASSERT_TRUE(database.stop(why)) << why.toStdString();
    const QString record = dir.filePath(QStringLiteral("record.jsonl"));
    {
        IniFile ini = IniFile::load(dir.filePath(QStringLiteral("lunivo.ini")));
        ini.writeString(QStringLiteral("Programming"), QStringLiteral("Watch"), QStringLiteral("1"));
        ini.writeString(QStringLiteral("Programming"), QStringLiteral("Report"), record);
        ini.save(dir.filePath(QStringLiteral("lunivo.ini")));
    }
    BuildSettings build = TestBuildSettings();
    build.recordDatabase = database.conninfo();
    build.stationName = QStringLiteral("window-station");
    ASSERT_NO_FATAL_FAILURE(plugModule(0));
    ASSERT_NO_FATAL_FAILURE(startProgram(build));
    auto *waiting = form->findChild<QLabel *>(QStringLiteral("recordsWaiting"));
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(waiting->isVisible());

    ui().flashCpuButton->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return waiting->isVisible(); }, 30000)) << ui().logView->toPlainText().toStdString();
    EXPECT_EQ(waiting->text(), QStringLiteral("1 records not yet in the database"));
    EXPECT_EQ(ui().stationCounts->text(), QStringLiteral("Programmed: 1   Failed: 0")) << "programmed all the same";
    EXPECT_TRUE(ui().logView->toPlainText().contains(QStringLiteral("1 record line waits for the database (socket %1")
                                                         .arg(database.socketFolder())))
        << ui().logView->toPlainText().toStdString();

    ASSERT_TRUE(database.restart(why)) << why.toStdString();
    ASSERT_NO_FATAL_FAILURE(plugModule(1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return ui().stationCounts->text() == QStringLiteral("Programmed: 2   Failed: 0"); }, 30000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !waiting->isVisible(); }, 20000)) << ui().logView->toPlainText().toStdString();
    EXPECT_EQ(database.sql(QStringLiteral("SELECT count(*), min(station) FROM module_run")),
              QStringList{QStringLiteral("2|window-station")});
    ui().stationBox->click();
    EXPECT_TRUE(reports.isEmpty()) << reports.join(u'\n').toStdString();
}

namespace {

struct StoredMode {
    const char *name;
    const char *verify, *fast;  // as stored under [Programming]
    const char *recorded;       // the record line's mode
    bool pageCommands;          // each page written by a command on the line
};

void PrintTo(const StoredMode &mode, std::ostream *out)
{
    *out << mode.name;
}

class StationWindowMode : public StationWindow, public ::testing::WithParamInterface<StoredMode> {};

} // namespace

// The mode stored in "lunivo.ini" is the station's too: the module is
// programmed that way on the line, and its record line says so.
TEST_P(StationWindowMode, ProgramsInTheStoredModeAndRecordsIt)
{
    REQUIRE_TESTBED();
    const StoredMode &c = GetParam();
    const QString record = dir.filePath(QStringLiteral("record.jsonl"));
    {
        IniFile ini = IniFile::load(dir.filePath(QStringLiteral("lunivo.ini")));
        ini.writeString(QStringLiteral("Programming"), QStringLiteral("Watch"), QStringLiteral("1"));
        ini.writeString(QStringLiteral("Programming"), QStringLiteral("Report"), record);
        ini.writeString(QStringLiteral("Programming"), QStringLiteral("Verify"), QLatin1String(c.verify));
        ini.writeString(QStringLiteral("Programming"), QStringLiteral("Fast"), QLatin1String(c.fast));
        ini.save(dir.filePath(QStringLiteral("lunivo.ini")));
    }
    ASSERT_NO_FATAL_FAILURE(plugModule(0));
    ASSERT_NO_FATAL_FAILURE(startProgram());
    ASSERT_TRUE(ui().stationBox->isChecked());

    ui().flashCpuButton->click();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return ui().stationCounts->text() == QStringLiteral("Programmed: 1   Failed: 0"); }, 30000))
        << ui().logView->toPlainText().toStdString();
    const QList<ProductionRecord> lines = CleanRecords(record);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].ok) << lines[0].cause.toStdString();
    EXPECT_EQ(lines[0].mode, QLatin1String(c.recorded));
    EXPECT_TRUE(lines[0].verified);
    // Page 0's erase-and-write command on the line; code started with "G":
    // the checksum applet alone, or after the programming applet's runs.
    const QStringList commands = modules[0]->commandLog();
    EXPECT_EQ(commands.count(QStringLiteral("W400E0804,5A000003#")), c.pageCommands ? 1 : 0)
        << commands.join(u' ').toStdString();
    const qsizetype applets = commands.count(QStringLiteral("G20001000#"));
    if (c.pageCommands) EXPECT_EQ(applets, 1);
    else EXPECT_GT(applets, 1);
    EXPECT_EQ(ui().logView->toPlainText().count(QStringLiteral(" bytes verified\n")), 1)
        << ui().logView->toPlainText().toStdString();

    ui().stationBox->click();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return ui().logView->toPlainText().contains(QStringLiteral("Summary: 1 programmed, 0 failed")); }, 5000));
    EXPECT_TRUE(reports.isEmpty()) << reports.join(u'\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Stored, StationWindowMode,
                         ::testing::Values(StoredMode{"Verify", "1", "0", "verify", true},
                                           StoredMode{"Fast", "0", "1", "fast", false}),
                         [](const auto &info) { return std::string(info.param.name); });
