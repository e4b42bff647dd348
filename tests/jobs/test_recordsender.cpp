// The record sender against a real PostgreSQL server of the test's own:
// stations at once, lines sent twice, a server stopped and started in the
// middle of a line of modules, a refused login, a torn last line, a lost
// position, a commit that fails after its insert, and servers that stall.
#include "jobs/recordsender.h"

#include "core/logsink.h"
#include "jobs/productionstation.h"
#include "support/pgserver.h"
#include "support/records.h"
#include "support/testutil.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QThread>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

namespace {

class RecordSenderTest : public RecordFileTest {
protected:
    void SetUp() override
    {
        RecordFileTest::SetUp();
        REQUIRE_POSTGRES(server);
    }

    // A record of module number n: a chip of its own.
    static ProductionRecord module(int n, bool ok = true, const QString &station = QStringLiteral("station-a"))
    {
        ProductionRecord r = SampleRecord(QStringLiteral("fw_2.bin"), ok, ok ? QString() : QStringLiteral("Verify failed"));
        r.uid = QStringLiteral("%1").arg(n, 32, 16, QLatin1Char('0')).toUpper();
        r.station = station;
        r.when = r.when.addSecs(n);
        r.eventId = NewEventId();
        return r;
    }

    RecordSenderOptions options(const QString &file, const QString &conninfo = QString()) const
    {
        RecordSenderOptions o;
        o.recordFile = file;
        o.database = conninfo.isEmpty() ? server.conninfo() : conninfo;
        o.limits.connectTimeoutS = 2;
        o.limits.statementTimeoutMs = 3000;
        o.workerBoundMs = 8000;
        return o;
    }

    // Rows, and distinct event identifiers, in module_run.
    std::pair<int, int> rows() const
    {
        const QStringList r = server.sql(QStringLiteral("SELECT count(*) || '|' || count(DISTINCT event_id) FROM module_run"));
        if (r.isEmpty()) return {-1, -1};
        const QStringList parts = r.first().split(u'|');
        return {parts.value(0).toInt(), parts.value(1).toInt()};
    }

    QSet<QString> storedIds() const
    {
        const QStringList ids = server.sql(QStringLiteral("SELECT event_id FROM module_run"));
        return QSet<QString>(ids.begin(), ids.end());
    }

    static QSet<QString> fileIds(const QString &file)
    {
        QSet<QString> ids;
        for (const ProductionRecord &r : CleanRecords(file)) ids.insert(r.eventId);
        return ids;
    }

    TestPostgres server;
    MemoryLogSink log;
};

TEST_F(RecordSenderTest, TwoStationsAtOnceEachPutEveryLineInOnce)
{
    constexpr int kModules = 40;
    const QString a = path(QStringLiteral("a.jsonl")), b = path(QStringLiteral("b.jsonl"));
    RecordSender senderA(&log, options(a)), senderB(&log, options(b));
    // The two stations append and ask for a send after each module, interleaved.
    for (int i = 0; i < kModules; ++i) {
        AppendRecord(a, module(i, i % 7 != 3, QStringLiteral("station-a")));
        senderA.sendSoon();
        AppendRecord(b, module(1000 + i, true, QStringLiteral("station-b")));
        senderB.sendSoon();
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(senderA.waitUntilIdle(20000));
    ASSERT_TRUE(senderB.waitUntilIdle(20000));
    EXPECT_EQ(rows(), std::make_pair(2 * kModules, 2 * kModules));
    EXPECT_EQ(storedIds(), fileIds(a) + fileIds(b));
    EXPECT_EQ(server.sql(QStringLiteral("SELECT station, count(*) FROM module_run GROUP BY station ORDER BY station")),
              (QStringList{QStringLiteral("station-a|40"), QStringLiteral("station-b|40")}));
    EXPECT_EQ(senderA.state().waiting, 0);
    EXPECT_EQ(senderA.state().sent + senderB.state().sent, 2 * kModules);
    EXPECT_TRUE(senderA.state().why.isEmpty()) << senderA.state().why.toStdString();
    // A stored line keeps its fields.
    EXPECT_EQ(server.sql(QStringLiteral("SELECT to_char(\"time\" AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.MS'), cidr, "
                                        "size, result, cause FROM module_run WHERE uid = '%1'")
                             .arg(module(3).uid)),
              QStringList{QStringLiteral("2024-03-01 00:00:01.123|0x28100960|262144|failed|Verify failed")});
}

TEST_F(RecordSenderTest, ALineSentTwiceIsStoredOnceAndALineWithoutIdentifierAlwaysGetsTheSameOne)
{
    // The same lines in two files (a copy of the record on a second station):
    // each is stored once, those written before lines had identifiers too.
    const QString first = path(QStringLiteral("first.jsonl")), copy = path(QStringLiteral("copy.jsonl"));
    AppendRecord(first, module(1));
    QByteArray old = RecordLine(module(2));
    old = old.left(old.indexOf(",\"event_id\"")) + "}\n";  // as lines were written before
    QFile f(first);
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write(old);
    f.close();
    QFile::copy(first, copy);

    PostgresRecordStore store(RecordConnection::parse(server.conninfo(), QStringLiteral("test")), {});
    for (const QString &file : {first, copy}) {
        const SendPassResult pass = RunSendPass(file, store, 500);
        EXPECT_TRUE(pass.why.isEmpty()) << pass.why.toStdString();
        EXPECT_EQ(pass.sent, 2);
    }
    EXPECT_EQ(rows(), std::make_pair(2, 2));
    // The old line's identifier is the one derived from its bytes; its station is its computer's name.
    EXPECT_EQ(server.sql(QStringLiteral("SELECT event_id, station FROM module_run WHERE uid = '%1'").arg(module(2).uid)),
              QStringList{DerivedEventId(old.chopped(1)) + QStringLiteral("|bench-7")});
}

TEST_F(RecordSenderTest, ALostPositionSendsTheFileAgainAndDoublesNothing)
{
    const QString file = path();
    for (int i = 0; i < 25; ++i) AppendRecord(file, module(i));
    PostgresRecordStore store(RecordConnection::parse(server.conninfo(), QStringLiteral("test")), {});
    SendPassResult pass = RunSendPass(file, store, 10);
    EXPECT_EQ(pass.sent, 25);
    EXPECT_EQ(pass.waiting, 0);
    ASSERT_TRUE(QFile::exists(RecordPositionFile(file)));
    // Nothing new: nothing sent.
    EXPECT_EQ(RunSendPass(file, store, 10).sent, 0);

    ASSERT_TRUE(QFile::remove(RecordPositionFile(file)));
    pass = RunSendPass(file, store, 10);
    EXPECT_TRUE(pass.why.isEmpty()) << pass.why.toStdString();
    EXPECT_EQ(pass.sent, 25) << "the whole file again";
    EXPECT_EQ(rows(), std::make_pair(25, 25));

    // A record file replaced by another no longer fits its position: sent from its start.
    QFile::remove(file);
    for (int i = 100; i < 130; ++i) AppendRecord(file, module(i));
    pass = RunSendPass(file, store, 10);
    EXPECT_EQ(pass.sent, 30);
    ASSERT_FALSE(pass.notes.isEmpty());
    EXPECT_TRUE(pass.notes.first().contains(QStringLiteral("sent again from its start"))) << pass.notes.first().toStdString();
    EXPECT_EQ(rows(), std::make_pair(55, 55));

    // A position file that cannot be read is named, and nothing is sent on a guess.
    WriteFileBytes(RecordPositionFile(file), "not a position");
    pass = RunSendPass(file, store, 10);
    EXPECT_EQ(pass.sent, 0);
    EXPECT_TRUE(pass.why.contains(RecordPositionFile(file))) << pass.why.toStdString();
    EXPECT_EQ(pass.waiting, 30);
}

TEST_F(RecordSenderTest, ATornLastLineIsSkippedAndCountedAndTheRestIsSent)
{
    const QString file = path();
    for (int i = 0; i < 3; ++i) AppendRecord(file, module(i));
    // A crash in the middle of the fourth line's write.
    const QByteArray torn = RecordLine(module(3)).left(70);
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write(torn);
    f.close();

    RecordSender sender(&log, options(file));
    sender.sendSoon();
    ASSERT_TRUE(sender.waitUntilIdle(20000));
    EXPECT_EQ(rows(), std::make_pair(3, 3));
    EXPECT_EQ(sender.state().skipped, 1);
    EXPECT_EQ(sender.state().waiting, 0);
    EXPECT_TRUE(log.texts.join(u'\n').contains(QStringLiteral("line 4: not a complete record, skipped (not sent to the database)")))
        << log.texts.join(u'\n').toStdString();

    // The next station's line starts a line of its own, and goes too; the torn one stays skipped.
    AppendRecord(file, module(4));
    sender.sendSoon();
    ASSERT_TRUE(sender.waitUntilIdle(20000));
    EXPECT_EQ(rows(), std::make_pair(4, 4));
    EXPECT_EQ(sender.state().skipped, 1);
    QSet<QString> written;
    for (const ProductionRecord &r : ReadAllRecords(file).records) written.insert(r.eventId);
    EXPECT_EQ(storedIds(), written);
}

TEST_F(RecordSenderTest, TheServerStoppedInTheMiddleOfALineLosesNothingAndStopsNoRun)
{
    constexpr int kModules = 60;
    const QString file = path();
    RecordSender sender(&log, options(file));
    QString why;
    qint64 slowestAppendMs = 0;
    QList<qint64> waiting;
    QObject::connect(&sender, &RecordSender::waitingChanged, [&](qint64 n) { waiting << n; });
    for (int i = 0; i < kModules; ++i) {
        if (i == 20) {
            ASSERT_TRUE(server.stop(why)) << why.toStdString();
        }
        if (i == 40) {
            ASSERT_TRUE(server.restart(why)) << why.toStdString();
        }
        // What a station does after each module: append, ask for a send, go on.
        QElapsedTimer clock;
        clock.start();
        AppendRecord(file, module(i));
        sender.sendSoon();
        slowestAppendMs = std::max(slowestAppendMs, clock.elapsed());
        const QDeadlineTimer pace(30);
        while (!pace.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    ASSERT_TRUE(sender.waitUntilIdle(30000));
    EXPECT_LT(slowestAppendMs, 1000) << "a run waited for the database";
    EXPECT_EQ(rows(), std::make_pair(kModules, kModules));
    EXPECT_EQ(storedIds(), fileIds(file));
    EXPECT_EQ(sender.state().waiting, 0);
    // While it was away, the log said how many lines wait, where to and why, in one line each.
    const QStringList texts = log.texts;
    const auto waitLine = std::find_if(texts.begin(), texts.end(), [](const QString &t) {
        return t.contains(QStringLiteral("record lines wait for the database"));
    });
    ASSERT_NE(waitLine, texts.end()) << texts.join(u'\n').toStdString();
    EXPECT_TRUE(waitLine->contains(QStringLiteral("user postgres"))) << waitLine->toStdString();
    EXPECT_TRUE(waitLine->contains(server.socketFolder())) << waitLine->toStdString();
    EXPECT_TRUE(texts.contains(QStringLiteral("Every record line is in the database again (%1)").arg(sender.target())))
        << texts.join(u'\n').toStdString();
    ASSERT_FALSE(waiting.isEmpty());
    EXPECT_GT(*std::max_element(waiting.begin(), waiting.end()), 0);
    EXPECT_EQ(waiting.last(), 0);
}

TEST_F(RecordSenderTest, ARefusedLoginIsNamedAndTheLinesWait)
{
    const QString file = path();
    for (int i = 0; i < 3; ++i) AppendRecord(file, module(i));
    server.sql(QStringLiteral("CREATE ROLE retired NOLOGIN"));
    for (const char *user : {"no_such_station", "retired"}) {
        SCOPED_TRACE(user);
        log.texts.clear();
        RecordSender sender(&log, options(file, server.conninfo(QStringLiteral("postgres"), QLatin1String(user))));
        sender.sendSoon();
        ASSERT_TRUE(sender.waitUntilIdle(20000));
        EXPECT_EQ(sender.state().waiting, 3);
        ASSERT_EQ(log.texts.size(), 1) << log.texts.join(u'\n').toStdString();
        const QString line = log.texts.first();
        EXPECT_TRUE(line.startsWith(QStringLiteral("3 record lines wait for the database ("))) << line.toStdString();
        EXPECT_TRUE(line.contains(QStringLiteral("user %1").arg(QLatin1String(user)))) << line.toStdString();
        EXPECT_TRUE(line.contains(QStringLiteral("cannot connect"))) << line.toStdString();
        EXPECT_TRUE(line.contains(QStringLiteral("\"%1\"").arg(QLatin1String(user)))) << "the server's own words";
    }
    EXPECT_FALSE(QFile::exists(RecordPositionFile(file)));
}

TEST_F(RecordSenderTest, ACommitThatFailsAfterItsInsertMovesNoPosition)
{
    const QString file = path();
    for (int i = 0; i < 5; ++i) AppendRecord(file, module(i));
    PostgresRecordStore store(RecordConnection::parse(server.conninfo(), QStringLiteral("test")), {});
    ASSERT_EQ(RunSendPass(file, store, 500).sent, 5);
    for (int i = 5; i < 9; ++i) AppendRecord(file, module(i));
    const QByteArray position = ReadFileBytes(RecordPositionFile(file));
    // A check that runs only at the commit, after the insert went through.
    server.sql(QStringLiteral(
        "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused at commit'; END $$; "
        "CREATE CONSTRAINT TRIGGER at_commit AFTER INSERT ON module_run DEFERRABLE INITIALLY DEFERRED "
        "FOR EACH ROW EXECUTE FUNCTION refuse()"));
    SendPassResult pass = RunSendPass(file, store, 500);
    EXPECT_EQ(pass.sent, 0);
    EXPECT_TRUE(pass.why.contains(QStringLiteral("the commit failed"))) << pass.why.toStdString();
    EXPECT_TRUE(pass.why.contains(QStringLiteral("refused at commit"))) << pass.why.toStdString();
    EXPECT_EQ(pass.waiting, 4);
    EXPECT_EQ(ReadFileBytes(RecordPositionFile(file)), position);
    EXPECT_EQ(rows(), std::make_pair(5, 5));

    server.sql(QStringLiteral("DROP TRIGGER at_commit ON module_run"));
    pass = RunSendPass(file, store, 500);
    EXPECT_TRUE(pass.why.isEmpty()) << pass.why.toStdString();
    EXPECT_EQ(pass.sent, 4);
    EXPECT_EQ(rows(), std::make_pair(9, 9));
}

TEST_F(RecordSenderTest, AServerThatStopsAnsweringMidStatementIsGivenUpWithinItsBound)
{
    const QString file = path();
    AppendRecord(file, module(0));
    RecordSenderOptions o = options(file, server.conninfo() + QStringLiteral(" application_name=frozen-station"));
    o.workerBoundMs = 1500;
    o.limits.statementTimeoutMs = 60000;  // the server itself would wait far longer
    RecordSender sender(&log, o);
    sender.sendSoon();
    ASSERT_TRUE(sender.waitUntilIdle(20000));
    ASSERT_EQ(rows().first, 1);

    // The connection's server process stops, as a server frozen mid-statement.
    const QStringList pids = server.sql(
        QStringLiteral("SELECT pid FROM pg_stat_activity WHERE application_name = 'frozen-station'"));
    ASSERT_EQ(pids.size(), 1);
    const pid_t backend = pid_t(pids.first().toInt());
    ASSERT_EQ(::kill(backend, SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{backend};

    for (int i = 1; i < 4; ++i) AppendRecord(file, module(i));
    QElapsedTimer clock;
    clock.start();
    sender.sendSoon();
    ASSERT_TRUE(sender.waitUntilIdle(20000));
    EXPECT_LT(clock.elapsed(), 6000);
    EXPECT_GE(clock.elapsed(), 1400);
    EXPECT_TRUE(sender.state().why.contains(QStringLiteral("did not answer within 1.5 s"))) << sender.state().why.toStdString();
    EXPECT_EQ(RecordSender::workersLeftWaiting(), 1);

    // The next pass goes through a new connection; the frozen one ends once
    // its server goes on, and nothing is stored twice.
    sender.sendSoon();
    ASSERT_TRUE(sender.waitUntilIdle(20000));
    EXPECT_TRUE(sender.state().why.isEmpty()) << sender.state().why.toStdString();
    EXPECT_EQ(rows(), std::make_pair(4, 4));
    ::kill(backend, SIGCONT);
    QElapsedTimer ending;
    ending.start();
    while (RecordSender::workersLeftWaiting() > 0 && ending.elapsed() < 20000) QThread::msleep(20);
    EXPECT_EQ(RecordSender::workersLeftWaiting(), 0);
    EXPECT_EQ(rows(), std::make_pair(4, 4));
}

} // namespace

// A server that takes the connection and never answers: connect_timeout
// gives it up, and the sender's bound is never needed.
TEST(RecordSenderSilentServer, AServerThatNeverAnswersIsGivenUpAtTheConnectTimeout)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("r.jsonl"));
    AppendRecord(file, SampleRecord());
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const int port = ntohs(address.sin_port);
    std::atomic<bool> done{false};
    std::vector<int> taken;
    std::thread acceptor([&] {
        while (!done) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 100) == 1) taken.push_back(::accept(listener, nullptr, nullptr));  // never answered
        }
    });
    MemoryLogSink log;
    RecordSenderOptions o;
    o.recordFile = file;
    o.database = QStringLiteral("host=127.0.0.1 port=%1 dbname=calder user=station1").arg(port);
    o.limits.connectTimeoutS = 2;
    o.workerBoundMs = 15000;
    QElapsedTimer clock;
    clock.start();
    {
        RecordSender sender(&log, o);
        sender.sendSoon();
        EXPECT_TRUE(sender.waitUntilIdle(20000));
        EXPECT_LT(clock.elapsed(), 8000);
        EXPECT_EQ(sender.state().waiting, 1);
        EXPECT_TRUE(sender.state().why.contains(QStringLiteral("cannot connect"))) << sender.state().why.toStdString();
        EXPECT_TRUE(log.texts.join(u'\n').contains(QStringLiteral("server 127.0.0.1:%1").arg(port)));
    }
    EXPECT_EQ(RecordSender::workersLeftWaiting(), 0);
    done = true;
    acceptor.join();
    for (int s : taken) ::close(s);
    ::close(listener);
}

namespace {

// A database that is away, beside the real one above: every store fails.
class AwayStore : public RecordStore {
public:
    bool store(const std::vector<ProductionRecord> &, QString &why) override
    {
        why = QStringLiteral("cannot connect: away");
        return false;
    }
};

} // namespace

// While the database is away, each pass counts only what was appended since
// the last one; a record file replaced by another is counted afresh.
TEST(RecordSenderWaiting, TheLinesThatWaitAreCountedAsTheFileGrowsAndAfreshWhenItIsReplaced)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("r.jsonl"));
    AwayStore away;
    WaitingCount count;
    for (int i = 1; i <= 4; ++i) {
        AppendRecord(file, SampleRecord(QStringLiteral("fw_%1.bin").arg(i)));
        if (i == 3) WriteFileBytes(file, ReadFileBytes(file) + "\n   \n");  // blank lines are no records
        const SendPassResult pass = RunSendPass(file, away, 500, &count);
        EXPECT_EQ(pass.waiting, i);
        EXPECT_EQ(pass.why, QStringLiteral("cannot connect: away"));
    }
    EXPECT_EQ(count.scanned, QFileInfo(file).size());
    // Another file of the same size or larger in its place.
    QByteArray other;
    for (int i = 0; i < 6; ++i) other += RecordLine(SampleRecord(QStringLiteral("gw_%1.bin").arg(i)));
    WriteFileBytes(file, other);
    EXPECT_EQ(RunSendPass(file, away, 500, &count).waiting, 6);
}

// A record file whose reads fail (here the process's own memory, unmapped at
// offset 0) is named as unreadable, never taken for a file sent whole.
TEST(RecordSenderWaiting, ARecordFileWhoseReadsFailIsNamedNotTakenAsSent)
{
    AwayStore away;
    const QString file = QStringLiteral("/proc/self/mem");
    const SendPassResult pass = RunSendPass(file, away, 500);
    EXPECT_TRUE(pass.why.startsWith(QStringLiteral("the record file /proc/self/mem cannot be read: ")))
        << pass.why.toStdString();
    EXPECT_EQ(pass.sent, 0);
}

namespace {

// Whether a shared library whose file name contains part is mapped into this process.
bool LibraryMapped(const QByteArray &part)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly)) return false;
    return maps.readAll().contains(part);
}

} // namespace

// The database driver is loaded by the thread that makes the sender, before
// any pass, so that no library is first loaded on the sender's thread while
// a run's threads start and end. The server is never asked.
TEST(RecordSenderDriver, TheDriverIsLoadedWhenTheSenderIsMade)
{
    ASSERT_FALSE(LibraryMapped("libqsqlpsql")) << "another test of this process loaded the driver already";
    QTemporaryDir dir;
    MemoryLogSink log;
    RecordSenderOptions o;
    o.recordFile = dir.filePath(QStringLiteral("r.jsonl"));
    o.database = QStringLiteral("host=127.0.0.1 port=1 dbname=calder user=station connect_timeout=1");
    RecordSender sender(&log, o);
    EXPECT_TRUE(LibraryMapped("libqsqlpsql"));
    EXPECT_TRUE(LibraryMapped("libpq"));
    EXPECT_FALSE(sender.busy());
    EXPECT_TRUE(log.texts.isEmpty()) << log.texts.join(u'\n').toStdString();
}
