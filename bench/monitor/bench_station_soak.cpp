// A long production run: calder-cli --watch --fast programs module after
// module of a simulated production line (calder-sim --line), small images,
// every tenth module failing (a locked region, or unplugged partway). Prints
// calder-cli's resident memory and open descriptors over the run, the time
// per module in stretches of the run, and checks that the record holds
// exactly one whole line per run.
//
//   bench_station_soak [--runs N] [--slots N] [--size BYTES]
#include "bench/support/benchargs.h"
#include "bench/support/stats.h"
#include "jobs/productionrecord.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// A module that fails: the tenth of every twenty has its first region locked,
// the twentieth is unplugged after this many bytes, partway through its image.
constexpr int kFaultEvery = 10;
constexpr int kUnplugAfterBytes = 3000;
constexpr int kSampleMs = 250;

struct Sample {
    double seconds = 0;
    int runs = 0;       // record lines so far
    qint64 rssKiB = 0;
    int fds = 0;
};

// The process whose parent is parentPid and whose command name is name; 0: none yet.
qint64 childNamed(qint64 parentPid, const QByteArray &name)
{
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : pids) {
        bool numeric = false;
        const qint64 p = pid.toLongLong(&numeric);
        if (!numeric) continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(p));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray line = stat.readAll();
        // "pid (comm) state ppid ..."; comm may hold spaces, so split after its ')'.
        const qsizetype open = line.indexOf('('), close = line.lastIndexOf(')');
        if (open < 0 || close < open) continue;
        const QList<QByteArray> rest = line.mid(close + 2).split(' ');
        if (rest.size() > 1 && rest[1].toLongLong() == parentPid && line.mid(open + 1, close - open - 1) == name)
            return p;
    }
    return 0;
}

qint64 residentKiB(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLongLong();
    return 0;
}

int openDescriptors(qint64 pid)
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::System).size());
}

int lineCount(const QString &file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return 0;
    return int(f.readAll().count('\n'));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    auto value = [&](const char *name, int def) { return IntOption(args, name, def); };
    const int runs = std::max(2 * kFaultEvery, value("--runs", 1000));
    const int slotCount = std::clamp(value("--slots", 4), 2, 16);
    const int size = std::max(4096, value("--size", 4096));

    QTemporaryDir dir;
    const QString imageFile = dir.filePath(QStringLiteral("fw.bin"));
    const QString report = dir.filePath(QStringLiteral("record.jsonl"));
    if (!WriteRandomImage(imageFile, size, 11)) return 1;

    QProcess sim;
    sim.setProcessChannelMode(QProcess::SeparateChannels);
    sim.setStandardOutputFile(dir.filePath(QStringLiteral("cli.log")));
    sim.setStandardErrorFile(dir.filePath(QStringLiteral("sim.log")));
    const QStringList simArgs{
        QStringLiteral("--modules"), QString::number(slotCount), QStringLiteral("--line"), QString::number(runs),
        QStringLiteral("--fault-module"), QStringLiteral("%1:%2").arg(kFaultEvery - 1).arg(2 * kFaultEvery),
        QStringLiteral("--locked-regions"), QStringLiteral("1"),
        QStringLiteral("--unplug-module"), QStringLiteral("%1:%2").arg(2 * kFaultEvery - 1).arg(2 * kFaultEvery),
        QStringLiteral("--unplug-after"), QString::number(kUnplugAfterBytes),
        QStringLiteral("--umockdev"), QStringLiteral("--"), QStringLiteral(CALDER_CLI_EXE),
        QStringLiteral("--folder"), dir.path(), QStringLiteral("flash-image"), imageFile, QStringLiteral("--watch"),
        QStringLiteral("--count"), QString::number(runs), QStringLiteral("--fast"), QStringLiteral("--report"), report};
    QElapsedTimer clock;
    clock.start();
    sim.start(QStringLiteral(CALDER_SIM_EXE), simArgs);
    if (!sim.waitForStarted()) {
        std::fprintf(stderr, "cannot start calder-sim: %s\n", qPrintable(sim.errorString()));
        return 1;
    }
    std::vector<Sample> samples;
    qint64 cli = 0;
    while (!sim.waitForFinished(kSampleMs)) {
        if (!cli) cli = childNamed(sim.processId(), "calder-cli");
        if (!cli) continue;
        const Sample s{double(clock.elapsed()) / 1000.0, lineCount(report), residentKiB(cli), openDescriptors(cli)};
        if (s.rssKiB > 0) samples.push_back(s);
        if (clock.elapsed() > 3600 * 1000) {
            std::fprintf(stderr, "the run took over an hour: stopped\n");
            sim.terminate();
            sim.waitForFinished();
            return 1;
        }
    }
    const double wall = double(clock.elapsed()) / 1000.0;
    // calder-cli ends with 1 when a module failed, as every tenth does here.
    if (sim.exitStatus() != QProcess::NormalExit || sim.exitCode() > 1) {
        QFile log(dir.filePath(QStringLiteral("sim.log")));
        log.open(QIODevice::ReadOnly);
        std::fprintf(stderr, "the station ended with %d:\n%s\n", sim.exitCode(), log.readAll().right(3000).constData());
        return 1;
    }

    // The record: one whole line per run, each module once.
    std::vector<ProductionRecord> records;
    int warnings = 0;
    ReadRecords(
        report, [&](const ProductionRecord &r) { records.push_back(r); },
        [&](const QString &warning) {
            ++warnings;
            std::fprintf(stderr, "record: %s\n", qPrintable(warning));
        });
    QSet<QString> uids;
    int failed = 0;
    QMap<QString, int> causes;
    for (const ProductionRecord &r : records) {
        uids.insert(r.uid);
        failed += r.ok ? 0 : 1;
        // Tallied without the port, which differs from module to module.
        if (!r.ok) ++causes[QString(r.cause).replace(QRegularExpression(QStringLiteral("/dev/\\S+")), QStringLiteral("PORT"))];
    }
    const int lines = lineCount(report);

    std::printf("--watch --fast on a line of %d modules through %d slots, %d-byte image, every %dth failing:\n", runs,
                slotCount, size, kFaultEvery);
    std::printf("  record: %d lines, %zu read whole, %d unreadable, %lld distinct modules, %d failed (expected %d)\n",
                lines, records.size(), warnings, qlonglong(uids.size()), failed, runs / kFaultEvery);
    for (auto c = causes.cbegin(); c != causes.cend(); ++c)
        std::printf("    %d x %s\n", c.value(), qPrintable(c.key()));
    // A module the simulated operator pulled is one whose line stayed quiet:
    // the locked ones, whose runs ended early, and any run that stalled.
    QFile simLog(dir.filePath(QStringLiteral("sim.log")));
    const int pulled = simLog.open(QIODevice::ReadOnly) ? int(simLog.readAll().count("after its run: pulled")) : -1;
    std::printf("  modules pulled after a quiet line: %d (locked ones: %d)\n", pulled,
                int(std::count_if(records.begin(), records.end(),
                                  [](const ProductionRecord &r) { return r.cause.contains(QLatin1String("locked")); })));
    std::printf("  wall time %.1f s, %.3f s per module\n", wall, wall / runs);

    // Memory and descriptors: the first samples after the first stretch of
    // runs (once the program has set itself up) against the last ones.
    const int stretch = std::max(1, runs / 10);
    std::printf("  %-12s %10s %8s %12s %16s\n", "runs", "RSS KiB", "fds", "s/module", "median run ms");
    std::vector<double> medianRun(10, 0);
    for (int k = 0; k < 10; ++k) {
        const int from = k * stretch, to = k == 9 ? runs : (k + 1) * stretch;
        std::vector<double> durations;
        for (int i = from; i < to && i < int(records.size()); ++i)
            if (records[size_t(i)].ok) durations.push_back(double(records[size_t(i)].durationMs));
        double perModule = 0;
        if (to - 1 < int(records.size()) && from < int(records.size()))
            perModule = double(records[size_t(from)].when.msecsTo(records[size_t(to - 1)].when)) / 1000.0
                        / std::max(1, to - 1 - from);
        // The last sample taken before the stretch's last line was written.
        const Sample *at = nullptr;
        for (const Sample &s : samples)
            if (s.runs <= to) at = &s;
        medianRun[size_t(k)] = Median(durations);
        std::printf("  %5d-%-6d %10lld %8d %12.3f %16.0f\n", from + 1, to, at ? qlonglong(at->rssKiB) : 0LL,
                    at ? at->fds : 0, perModule, medianRun[size_t(k)]);
    }
    qint64 rssMin = 0, rssMax = 0;
    int fdsMin = 0, fdsMax = 0;
    bool first = true;
    for (const Sample &s : samples) {
        if (s.runs < stretch) continue;
        rssMin = first ? s.rssKiB : std::min(rssMin, s.rssKiB);
        rssMax = first ? s.rssKiB : std::max(rssMax, s.rssKiB);
        fdsMin = first ? s.fds : std::min(fdsMin, s.fds);
        fdsMax = first ? s.fds : std::max(fdsMax, s.fds);
        first = false;
    }
    std::printf("  after the first %d runs: RSS %lld-%lld KiB, descriptors %d-%d (%zu samples)\n", stretch,
                qlonglong(rssMin), qlonglong(rssMax), fdsMin, fdsMax, samples.size());
    std::printf("  median run, last stretch against the first: ratio %.2f\n",
                medianRun[0] > 0 ? medianRun[9] / medianRun[0] : 0.0);
    const bool wholeRecord = lines == runs && int(records.size()) == runs && warnings == 0 && uids.size() == runs;
    std::printf("  the record holds one whole line per run: %s\n", wholeRecord ? "yes" : "NO");
    return wholeRecord ? 0 : 1;
}
