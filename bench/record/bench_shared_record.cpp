// The shared record under a production line: 8 stations, each on a thread of
// its own, run 1,000 modules each against a local throw-away PostgreSQL
// server. A module's run is a stand-in of --module-ms (the programming itself
// is measured by bench_station), then its record line is appended and synced
// and the sender asked to send, as the station does. Prints the lines per
// second into the database, each station's run time with and without the
// database (and their ratio), and the time to catch up after an outage of
// the server while the stations go on.
//
//   bench_shared_record [--stations N] [--modules N] [--module-ms MS] [--outage-s S]
#include "bench/support/benchargs.h"
#include "jobs/productionrecord.h"
#include "jobs/productionstation.h"
#include "jobs/recorddatabase.h"
#include "jobs/recordsender.h"
#include "support/pgserver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

namespace {

class QuietLog : public LogSink {
public:
    void printLog(const QString &) override {}
    void appendRaw(const QString &) override {}
};

struct Run {
    std::vector<double> stationSeconds;
    qint64 lines = 0;
};

ProductionRecord moduleRecord(int station, int n)
{
    ModuleRun run;
    run.port = QStringLiteral("/dev/ttyACM%1").arg(n % 4);
    run.chip.cidr = 0x28100960;
    run.chip.uniqueId = QByteArray::number(station * 1000000 + n).rightJustified(16, '0');
    run.ok = n % 10 != 7;
    run.cause = run.ok ? QString() : QStringLiteral("Verify failed at 0x80100");
    run.durationMs = 4000;
    StationFirmware firmware{QByteArray(4096, 'f'), QStringLiteral("acme"), QStringLiteral("fw_2.bin"), {}};
    return MakeRecord(firmware, run, QDateTime::currentDateTimeUtc(), QStringLiteral("station-%1").arg(station));
}

// One station's loop on its own thread: modules until count (or until stop), each
// followed by its record line and a send. Returns its run time.
class Station : public QThread {
public:
    Station(int number, QString file, QString database, int modules, int moduleMs, std::atomic<bool> *stop)
        : m_number(number), m_file(std::move(file)), m_database(std::move(database)), m_modules(modules),
          m_moduleMs(moduleMs), m_stop(stop)
    {
    }
    double seconds = 0;
    std::atomic<qint64> written{0};

protected:
    void run() override
    {
        QuietLog log;
        std::unique_ptr<RecordSender> sender = MakeRecordSender(&log, m_file, m_database);
        QElapsedTimer clock;
        clock.start();
        for (int n = 0; m_modules == 0 ? !m_stop->load() : n < m_modules; ++n) {
            QThread::msleep(ulong(m_moduleMs));
            AppendRecord(m_file, moduleRecord(m_number, n));
            ++written;
            if (sender) sender->sendSoon();
            QCoreApplication::processEvents();
        }
        seconds = double(clock.nsecsElapsed()) / 1e9;
        if (sender) sender->waitUntilIdle(60000);
    }

private:
    int m_number;
    QString m_file, m_database;
    int m_modules, m_moduleMs;
    std::atomic<bool> *m_stop;
};

qint64 storedRows(const TestPostgres &server)
{
    QStringList rows;
    QString why;
    if (!server.trySql(QStringLiteral("SELECT count(*) FROM module_run"), rows, why)) return -1;
    return rows.value(0).toLongLong();
}

double mean(const std::vector<double> &v)
{
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum / double(v.size());
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int stations = std::clamp(IntOption(args, "--stations", 8), 1, 32);
    const int modules = std::max(10, IntOption(args, "--modules", 1000));
    const int moduleMs = std::max(0, IntOption(args, "--module-ms", 50));
    const int outageS = std::max(1, IntOption(args, "--outage-s", 300));

    TestPostgres server;
    QString why;
    bool missing = false;
    if (!server.start(why, missing)) {
        std::fprintf(stderr, "no PostgreSQL server: %s\n", qPrintable(why));
        return 1;
    }
    const RecordConnection connection = RecordConnection::parse(server.conninfo(), QStringLiteral("bench"));
    SetUpRecordSchema(connection, {});
    QTemporaryDir dir;

    auto runLine = [&](const QString &name, const QString &database, int count, std::atomic<bool> *stop,
                       const std::function<void(std::vector<std::unique_ptr<Station>> &)> &during = {}) {
        std::vector<std::unique_ptr<Station>> line;
        for (int s = 0; s < stations; ++s)
            line.push_back(std::make_unique<Station>(s, dir.filePath(QStringLiteral("%1-%2.jsonl").arg(name).arg(s)),
                                                     database, count, moduleMs, stop));
        for (auto &st : line) st->start();
        if (during) during(line);
        for (auto &st : line) st->wait();
        Run r;
        for (auto &st : line) {
            r.stationSeconds.push_back(st->seconds);
            r.lines += st->written;
        }
        return r;
    };

    std::printf("bench_shared_record: %d stations x %d modules, each module's run a %d ms stand-in, then its record "
                "line appended (synced) and the sender asked; local PostgreSQL 15 on a Unix socket (fsync off)\n",
                stations, modules, moduleMs);

    // Without the database before and after the run with it, so that what
    // the machine does meanwhile (or a first run's cold start) weighs on both.
    std::atomic<bool> never{false};
    const Run before1 = runLine(QStringLiteral("file1"), QString(), modules, &never);
    QElapsedTimer clock;
    clock.start();
    const Run with = runLine(QStringLiteral("db"), server.conninfo(), modules, &never);
    while (storedRows(server) < with.lines && clock.elapsed() < 600000) QThread::msleep(20);
    const double intoDb = double(clock.nsecsElapsed()) / 1e9;
    const qint64 stored = storedRows(server);
    const Run after1 = runLine(QStringLiteral("file2"), QString(), modules, &never);
    const double without = (mean(before1.stationSeconds) + mean(after1.stationSeconds)) / 2;
    std::printf("  without the database: station run time %.2f s before, %.2f s after (mean of %d stations each)\n",
                mean(before1.stationSeconds), mean(after1.stationSeconds), stations);
    std::printf("  with the database:    station run time %.2f s; %lld lines in module_run of %lld written, "
                "%.0f lines/s into the database while the line ran (paced by the stations)\n",
                mean(with.stationSeconds), static_cast<long long>(stored), static_cast<long long>(with.lines),
                double(stored) / intoDb);
    std::printf("  ratio with/without: %.3f (goal <= 1.05)\n", mean(with.stationSeconds) / without);

    // The outage: the stations go on while the server is away, then it comes back.
    std::atomic<bool> stop{false};
    const qint64 before = storedRows(server);
    double catchUp = -1;
    qint64 backlog = 0, lost = -1;
    const Run outage = runLine(QStringLiteral("outage"), server.conninfo(), 0, &stop, [&](auto &line) {
        QThread::sleep(3);
        QString w;
        const qint64 storedAtStop = storedRows(server);
        if (!server.stop(w)) std::fprintf(stderr, "stop: %s\n", qPrintable(w));
        QThread::sleep(ulong(outageS));
        qint64 written = 0;
        for (auto &st : line) written += st->written;
        if (!server.restart(w)) std::fprintf(stderr, "restart: %s\n", qPrintable(w));
        QElapsedTimer since;
        since.start();
        qint64 now = 0;
        while ((now = storedRows(server)) < before + written && since.elapsed() < 600000) QThread::msleep(20);
        catchUp = double(since.nsecsElapsed()) / 1e9;
        backlog = before + written - storedAtStop;
        stop = true;
    });
    QElapsedTimer settle;
    settle.start();
    while (storedRows(server) < before + outage.lines && settle.elapsed() < 120000) QThread::msleep(50);
    lost = before + outage.lines - storedRows(server);
    std::printf("  outage of %d s (the server stopped while the stations went on): %lld lines waited when it came "
                "back, caught up %.2f s after the server was back (%.0f lines/s); lines missing at the end: %lld, "
                "rows stored twice: %s\n",
                outageS, static_cast<long long>(backlog), catchUp, catchUp > 0 ? double(backlog) / catchUp : 0.0,
                static_cast<long long>(lost),
                server.sql(QStringLiteral("SELECT count(*) - count(DISTINCT event_id) FROM module_run")).value(0).toUtf8().constData());
    return 0;
}
