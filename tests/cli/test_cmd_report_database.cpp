// The shared record from calder-cli: record-setup, the roles of the guide,
// report --database (text, CSV, page), and programming stations whose
// build.ini names the database, with the server there and away.
#include "jobs/productionrecord.h"
#include "jobs/recorddatabase.h"
#include "jobs/recordsender.h"

#include "support/pgserver.h"
#include "support/records.h"
#include "support/testutil.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <future>

namespace {

class ReportDatabaseTest : public RecordFileTest {
protected:
    void SetUp() override
    {
        RecordFileTest::SetUp();
        REQUIRE_POSTGRES(server);
    }

    // Stores the records as the stations' senders do.
    void store(const std::vector<ProductionRecord> &records)
    {
        const QString file = path(QStringLiteral("all.jsonl"));
        for (const ProductionRecord &r : records) AppendRecord(file, r);
        PostgresRecordStore db(RecordConnection::parse(server.conninfo(), QStringLiteral("test")), {});
        const SendPassResult pass = RunSendPass(file, db, 500);
        ASSERT_TRUE(pass.why.isEmpty()) << pass.why.toStdString();
    }

    ProcessResult report(const QStringList &extra, const QString &conninfo = QString()) const
    {
        QStringList args{QStringLiteral("report"), QStringLiteral("--database"),
                         conninfo.isEmpty() ? server.conninfo() : conninfo};
        return RunCli(args + extra);
    }

    TestPostgres server;
};

} // namespace

// One module's run at a station: a chip of its own number, minutes after 08:00 UTC.
static ProductionRecord StationRun(const char *station, int chip, bool ok, int minute, const char *fw = "fw_2.bin")
{
    ProductionRecord p = SampleRecord(QLatin1String(fw), ok, ok ? QString() : QStringLiteral("Verify failed at 0x80100"));
    p.station = QLatin1String(station);
    p.uid = QStringLiteral("%1").arg(chip, 32, 16, QLatin1Char('0')).toUpper();
    p.when = QDateTime(QDate(2031, 5, 6), QTime(8, 0), Qt::UTC).addSecs(60 * minute);
    if (QLatin1String(fw) != QLatin1String("fw_2.bin")) p.sha256 = QString(64, u'e');
    p.eventId = NewEventId();
    return p;
}

// Station A: chip 1 fails, then passes; 2 and 3 pass; 4 fails. Station B:
// chip 1 again (already programmed at A) and 5 pass, 6 with another firmware.
static std::vector<ProductionRecord> ADay()
{
    return {StationRun("A", 1, false, 0), StationRun("A", 1, true, 1),  StationRun("A", 2, true, 70),
            StationRun("A", 3, true, 71), StationRun("A", 4, false, 130), StationRun("B", 1, true, 5),
            StationRun("B", 5, true, 6),  StationRun("B", 6, true, 200, "fw_3.bin")};
}

namespace {

TEST_F(ReportDatabaseTest, SumsEveryStationAndFirmwareWithTheFirstPassYield)
{
    store(ADay());
    const ProcessResult r = report({});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QStringList lines = r.out.split(u'\n', Qt::SkipEmptyParts);
    const QString source = RecordConnection::parse(server.conninfo(), QStringLiteral("test")).description();
    const QStringList expected{
        source + QStringLiteral(", 2 stations: 6 modules, first-pass yield 66.7 % (4 of 6); 8 runs, 6 programmed, 2 failed"),
        QStringLiteral("  Failed: 2 × Verify failed at 0x80100"),
        QStringLiteral("Station A: 4 modules, first-pass yield 50.0 % (2 of 4); 5 runs, 3 programmed, 2 failed"),
        QStringLiteral("  Failed: 2 × Verify failed at 0x80100"),
        QStringLiteral("Station B: 3 modules, first-pass yield 100.0 % (3 of 3); 3 runs, 3 programmed, 0 failed"),
        QStringLiteral("Firmware fw_2.bin (SHA-256 9f86d081884c…): 5 modules, first-pass yield 60.0 % (3 of 5); 7 runs, 5 "
                       "programmed, 2 failed"),
        QStringLiteral("  Failed: 2 × Verify failed at 0x80100"),
        QStringLiteral("Firmware fw_3.bin (SHA-256 eeeeeeeeeeee…): 1 module, first-pass yield 100.0 % (1 of 1); 1 run, 1 "
                       "programmed, 0 failed"),
    };
    EXPECT_EQ(lines, expected) << r.out.toStdString();

    // The view gives the same per station and firmware.
    EXPECT_EQ(server.sql(QStringLiteral("SELECT station, firmware, modules, first_pass, first_pass_yield, failed "
                                        "FROM module_run_yield ORDER BY station, firmware")),
              (QStringList{QStringLiteral("A|fw_2.bin|4|2|50.0|2"), QStringLiteral("B|fw_2.bin|2|2|100.0|0"),
                           QStringLiteral("B|fw_3.bin|1|1|100.0|0")}));
}

TEST_F(ReportDatabaseTest, CsvHasTheFileReportsColumnsAndGuardAndThePageStandsAlone)
{
    std::vector<ProductionRecord> records = ADay();
    records[0].station = QStringLiteral("=cmd|' /C calc'!A0");
    records[1].station = QStringLiteral("<b>Line 2</b> & \"co\"");
    records[2].firmware = QStringLiteral("+fw.bin");
    store(records);
    const QString csv = path(QStringLiteral("out.csv")), page = path(QStringLiteral("out.html"));
    const ProcessResult r = report({QStringLiteral("--csv"), csv, QStringLiteral("--html"), page});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("CSV written to %1 (8 rows)").arg(csv))) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("Page written to %1").arg(page))) << r.out.toStdString();

    const QStringList rows = QString::fromUtf8(ReadFileBytes(csv)).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    ASSERT_EQ(rows.size(), 9);
    QStringList header;
    for (const char *key : kRecordKeys) header << QString::fromLatin1(key);
    EXPECT_EQ(rows.first(), header.join(u','));
    EXPECT_TRUE(rows.first().endsWith(QStringLiteral(",event_id,station")));
    // In time order; the formula guard as in the file's report.
    EXPECT_TRUE(rows[1].endsWith(records[0].eventId + QStringLiteral(",'=cmd|' /C calc'!A0"))) << rows[1].toStdString();
    EXPECT_TRUE(rows[1].startsWith(QStringLiteral("2031-05-06T08:00:00.000Z,"))) << rows[1].toStdString();
    EXPECT_TRUE(rows.join(u'\n').contains(QStringLiteral(",'+fw.bin,")));

    const QString html = QString::fromUtf8(ReadFileBytes(page));
    EXPECT_TRUE(html.startsWith(QStringLiteral("<!DOCTYPE html>")));
    for (const char *outside : {"<script", "src=", "href=", "url(", "@import"})
        EXPECT_FALSE(html.contains(QLatin1String(outside), Qt::CaseInsensitive)) << outside;
    EXPECT_EQ(html.count(QStringLiteral("<svg ")), 4) << "a chart per station";
    EXPECT_TRUE(html.contains(QStringLiteral("&lt;b&gt;Line 2&lt;/b&gt; &amp; &quot;co&quot;")));
    EXPECT_FALSE(html.contains(QStringLiteral("<b>Line 2</b>")));
    EXPECT_TRUE(html.contains(QStringLiteral("66.7 %")));
}

// The roles of doc/production.md: a station may insert and read the
// version, a reader may read; only record-setup's role creates the tables.
TEST_F(ReportDatabaseTest, TheGuidesRolesAreEnoughAndNoMore)
{
    server.sql(QStringLiteral("CREATE DATABASE calder"));
    server.sql(QStringLiteral("CREATE ROLE calder_owner LOGIN; CREATE ROLE calder_station NOLOGIN; "
                              "CREATE ROLE calder_reader NOLOGIN; "
                              "CREATE ROLE station1 LOGIN IN ROLE calder_station; "
                              "CREATE ROLE manager LOGIN IN ROLE calder_reader; "
                              "GRANT CONNECT, CREATE, TEMPORARY ON DATABASE calder TO calder_owner; "
                              "GRANT CONNECT ON DATABASE calder TO calder_station, calder_reader"));
    server.sql(QStringLiteral("ALTER SCHEMA public OWNER TO calder_owner"), QStringLiteral("calder"));
    const QTemporaryDir station;
    const QString file = QDir(station.path()).filePath(QStringLiteral("record.jsonl"));
    AppendRecord(file, StationRun("station1", 1, true, 0));

    // Before the schema is there, the station's role is told who makes it.
    MemoryLogSink log;
    RecordSenderOptions o;
    o.recordFile = file;
    o.database = server.conninfo(QStringLiteral("calder"), QStringLiteral("station1"));
    {
        RecordSender sender(&log, o);
        sender.sendSoon();
        ASSERT_TRUE(sender.waitUntilIdle(20000));
        EXPECT_EQ(sender.state().waiting, 1);
        EXPECT_TRUE(sender.state().why.contains(QStringLiteral("calder-cli record-setup"))) << sender.state().why.toStdString();
    }

    const ProcessResult setup = RunCli({QStringLiteral("record-setup"), QStringLiteral("--database"),
                                        server.conninfo(QStringLiteral("calder"), QStringLiteral("calder_owner"))});
    ASSERT_EQ(setup.exitCode, 0) << setup.err.toStdString();
    EXPECT_TRUE(setup.out.contains(QStringLiteral("are at version %1 (created)").arg(kRecordSchemaVersion))) << setup.out.toStdString();
    server.sql(QStringLiteral("GRANT USAGE ON SCHEMA public TO calder_station, calder_reader; "
                              "GRANT INSERT ON module_run TO calder_station; "
                              "GRANT SELECT ON module_run_schema TO calder_station, calder_reader; "
                              "GRANT SELECT ON module_run, module_run_yield TO calder_reader"),
               QStringLiteral("calder"));

    {
        RecordSender sender(&log, o);
        sender.sendSoon();
        ASSERT_TRUE(sender.waitUntilIdle(20000));
        EXPECT_EQ(sender.state().waiting, 0) << sender.state().why.toStdString();
    }
    // Sent again (its position lost): stored once, with INSERT rights alone.
    QFile::remove(RecordPositionFile(file));
    {
        RecordSender sender(&log, o);
        sender.sendSoon();
        ASSERT_TRUE(sender.waitUntilIdle(20000));
        EXPECT_TRUE(sender.state().why.isEmpty()) << sender.state().why.toStdString();
    }
    EXPECT_EQ(server.sql(QStringLiteral("SELECT count(*) FROM module_run"), QStringLiteral("calder")), QStringList{"1"});

    // The station reads nothing back; the reader reads, and writes nothing.
    QStringList rows;
    QString why;
    const QString asStation = QStringLiteral("SET ROLE station1; SELECT count(*) FROM module_run");
    EXPECT_FALSE(server.trySql(asStation, rows, why, QStringLiteral("calder")));
    EXPECT_TRUE(why.contains(QStringLiteral("permission denied"))) << why.toStdString();
    EXPECT_FALSE(server.trySql(QStringLiteral("SET ROLE manager; DELETE FROM module_run"), rows, why, QStringLiteral("calder")));
    const ProcessResult read = report({}, server.conninfo(QStringLiteral("calder"), QStringLiteral("manager")));
    EXPECT_EQ(read.exitCode, 0) << read.err.toStdString();
    EXPECT_TRUE(read.out.contains(QStringLiteral("Station station1: 1 module,"))) << read.out.toStdString();
    // A second record-setup finds it in place.
    const ProcessResult again = RunCli({QStringLiteral("record-setup"), QStringLiteral("--database"),
                                        server.conninfo(QStringLiteral("calder"), QStringLiteral("calder_owner"))});
    EXPECT_TRUE(again.out.contains(QStringLiteral("(already in place)"))) << again.out.toStdString();
}

} // namespace

TEST(ReportDatabase, AMissingOrUnfitConnectionStringIsNamed)
{
    QTemporaryDir dir;
    const ProcessResult none = RunCli({QStringLiteral("report"), QStringLiteral("--database")}, {.folder = dir.path()});
    EXPECT_EQ(none.exitCode, 2);
    EXPECT_TRUE(none.err.contains(QStringLiteral("report --database needs the record's database"))) << none.err.toStdString();

    struct Case {
        const char *conninfo;
        const char *says;
    };
    const Case cases[] = {
        {"host=db.example user=station1 password=Secret-42", "holds a password"},
        {"postgresql://station1:Secret-42@db.example/calder", "holds a password"},
        {"host=db.example dbname", "\"dbname\" is not followed by \"=\""},
        {"host='db.example", "has no closing quote"},
        {"host=db.example sslrootcert=/etc/ca;x.pem", "holds a \";\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conninfo);
        const ProcessResult r = RunCli({QStringLiteral("report"), QStringLiteral("--database"), QLatin1String(c.conninfo)},
                                       {.folder = dir.path()});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.err.contains(QLatin1String(c.says))) << r.err.toStdString();
        EXPECT_FALSE(r.err.contains(QStringLiteral("Secret-42"))) << "the password is never shown";
    }

    // From build.ini, and named as coming from there.
    WriteFileBytes(dir.filePath(QStringLiteral("build.ini")), "[Record]\nDatabase=host=db.example password=Secret-42\n");
    const ProcessResult fromIni = RunCli({QStringLiteral("record-setup")}, {.folder = dir.path()});
    EXPECT_EQ(fromIni.exitCode, 1);
    EXPECT_TRUE(fromIni.err.contains(QStringLiteral("build.ini's [Record] Database holds a password"))) << fromIni.err.toStdString();
}

TEST(RecordConnection, SaysWhereItGoesWithLibpqsDefaultsAndPassesEachValueQuoted)
{
    struct Case {
        const char *conninfo;
        const char *description;
        const char *options;
    };
    const Case cases[] = {
        {"host=db.line.example port=5433 dbname=calder user=station3 sslmode=verify-full",
         "server db.line.example:5433, database calder, user station3",
         "host='db.line.example' port='5433' dbname='calder' user='station3' sslmode='verify-full' connect_timeout=4"},
        {"host = '/run/my sockets' user='o\\'brien' connect_timeout=9",
         "socket /run/my sockets/.s.PGSQL.5432, database o'brien, user o'brien",
         "host='/run/my sockets' user='o\\'brien' connect_timeout='9'"},
        {"postgresql://station3@[::1]:6543/calder?sslmode=require&application_name=st%203",
         "server ::1:6543, database calder, user station3",
         "user='station3' host='::1' port='6543' dbname='calder' sslmode='require' application_name='st 3' "
         "connect_timeout=4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conninfo);
        const RecordConnection connection = RecordConnection::parse(QLatin1String(c.conninfo), QStringLiteral("test"));
        EXPECT_EQ(connection.description(), QLatin1String(c.description));
        EXPECT_EQ(connection.driverOptions({}), QLatin1String(c.options));
    }
}

// Two station folders whose build.ini names one server: every run's line is
// in its file and, once, in module_run. With the server away the run's exit
// code is still the run's, the log says what waits, and the next run takes it.
TEST(RecordStations, TwoStationFoldersPutEveryRunInTheirFileAndOnceInTheDatabase)
{
    TestPostgres server;
    REQUIRE_POSTGRES(server);
    ASSERT_EQ(RunCli({QStringLiteral("record-setup"), QStringLiteral("--database"), server.conninfo()}).exitCode, 0);
    struct Folder {
        QTemporaryDir dir;
        QString record() const { return dir.filePath(QStringLiteral("record.jsonl")); }
        QString image() const { return dir.filePath(QStringLiteral("fw.bin")); }
    };
    Folder folders[2];
    for (int i = 0; i < 2; ++i) {
        WriteFileBytes(folders[i].image(), RandomImage(3 * 256 + 7, 40 + i));
        WriteFileBytes(folders[i].dir.filePath(QStringLiteral("build.ini")),
                       QStringLiteral("[Record]\nDatabase=%1\nStation=station-%2\n").arg(server.conninfo()).arg(i + 1).toUtf8());
    }
    auto program = [&](int i) {
        return RunCli({QStringLiteral("flash-image"), folders[i].image(), QStringLiteral("--fast"), QStringLiteral("--report"),
                       folders[i].record()},
                      {.folder = folders[i].dir.path(),
                       .launcher = {SimProgram(), QStringLiteral("--modules"), QStringLiteral("1"),
                                    QStringLiteral("--line-rate"), QStringLiteral("1000000"), QStringLiteral("--umockdev"),
                                    QStringLiteral("--")}});
    };
    auto stored = [&](int i) {
        return server.sql(QStringLiteral("SELECT count(*) FROM module_run WHERE station = 'station-%1'").arg(i + 1)).value(0).toInt();
    };

    for (int round = 0; round < 2; ++round) {
        auto first = std::async(std::launch::async, program, 0);
        auto second = std::async(std::launch::async, program, 1);
        for (ProcessResult r : {first.get(), second.get()}) {
            EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
            EXPECT_FALSE(r.out.contains(QStringLiteral("wait for the database"))) << r.out.toStdString();
        }
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(CleanRecords(folders[i].record()).size(), 2);
        EXPECT_EQ(stored(i), 2);
    }
    EXPECT_EQ(server.sql(QStringLiteral("SELECT count(DISTINCT event_id) FROM module_run")), QStringList{"4"});

    // The server away: the module is programmed all the same, and the log says what waits.
    QString why;
    ASSERT_TRUE(server.stop(why)) << why.toStdString();
    const ProcessResult away = program(0);
    EXPECT_EQ(away.exitCode, 0) << away.out.toStdString() << away.err.toStdString();
    EXPECT_TRUE(away.out.contains(QStringLiteral("1 record line waits for the database (socket %1").arg(server.socketFolder())))
        << away.out.toStdString();
    EXPECT_EQ(CleanRecords(folders[0].record()).size(), 3);

    // Back again: the next run takes the waiting line with its own.
    ASSERT_TRUE(server.restart(why)) << why.toStdString();
    const ProcessResult back = program(0);
    EXPECT_EQ(back.exitCode, 0) << back.out.toStdString() << back.err.toStdString();
    EXPECT_EQ(stored(0), 4);
    EXPECT_EQ(CleanRecords(folders[0].record()).size(), 4);
    EXPECT_FALSE(back.out.contains(QStringLiteral("wait for the database"))) << back.out.toStdString();
}
