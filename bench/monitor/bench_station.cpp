// calder-cli --watch against modules emulated with umockdev: the time each
// module's run takes (from its record line) when four are plugged in at once,
// against one module alone, and the wall time per module of the whole session.
//
//   bench_station [--rounds N] [--size BYTES]
#include "bench/support/benchargs.h"
#include "bench/support/stats.h"
#include "jobs/productionrecord.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int kPageTimeUs = 4000;
constexpr int kLineRate = 1000000;

struct Session {
    bool ok = false;
    double wallSeconds = 0;
    std::vector<double> moduleSeconds;  // each module's run, from its record line
};

Session runStation(const QString &folder, const QString &imageFile, int modules)
{
    Session s;
    const QString report = folder + QStringLiteral("/record-%1.jsonl").arg(modules);
    QFile::remove(report);
    QProcess p;
    p.setProcessChannelMode(QProcess::SeparateChannels);
    const QStringList args{QStringLiteral("--modules"), QString::number(modules), QStringLiteral("--page-time-us"),
                           QString::number(kPageTimeUs), QStringLiteral("--line-rate"), QString::number(kLineRate),
                           QStringLiteral("--umockdev"), QStringLiteral("--"), QStringLiteral(CALDER_CLI_EXE),
                           QStringLiteral("--folder"), folder, QStringLiteral("flash-image"), imageFile,
                           QStringLiteral("--watch"), QStringLiteral("--count"), QString::number(modules),
                           QStringLiteral("--fast"), QStringLiteral("--report"), report};
    QElapsedTimer clock;
    clock.start();
    p.start(QStringLiteral(CALDER_SIM_EXE), args);
    if (!p.waitForFinished(600000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "--watch on %d modules failed:\n%s%s\n", modules,
                     p.readAllStandardOutput().right(2000).constData(), p.readAllStandardError().constData());
        return s;
    }
    s.wallSeconds = double(clock.nsecsElapsed()) / 1e9;
    ReadRecords(
        report,
        [&](const ProductionRecord &r) {
            if (r.ok) s.moduleSeconds.push_back(double(r.durationMs) / 1000.0);
        },
        [](const QString &warning) { std::fprintf(stderr, "%s\n", qPrintable(warning)); });
    s.ok = int(s.moduleSeconds.size()) == modules;
    if (!s.ok) std::fprintf(stderr, "expected %d programmed modules, saw %zu\n", modules, s.moduleSeconds.size());
    return s;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    auto value = [&](const char *name, int def) { return IntOption(args, name, def); };
    const int rounds = std::max(1, value("--rounds", 3));
    const int size = std::max(256, value("--size", 64 * 1024));

    QTemporaryDir dir;
    const QString imageFile = dir.filePath(QStringLiteral("fw.bin"));
    if (!WriteRandomImage(imageFile, size, 7)) return 1;

    std::vector<double> oneRun, fourRun, oneWall, fourWall;
    for (int round = 0; round < rounds; ++round) {
        // Alternating, so that a slower stretch of the machine hits both.
        for (const int modules : round % 2 ? std::vector<int>{4, 1} : std::vector<int>{1, 4}) {
            const Session s = runStation(dir.path(), imageFile, modules);
            if (!s.ok) return 1;
            auto &runs = modules == 1 ? oneRun : fourRun;
            runs.insert(runs.end(), s.moduleSeconds.begin(), s.moduleSeconds.end());
            (modules == 1 ? oneWall : fourWall).push_back(s.wallSeconds / modules);
        }
    }
    std::printf("--watch --fast, %d KiB, 4 ms pages, 1 MB/s line, %d rounds (medians):\n", size / 1024, rounds);
    std::printf("  one module's run:      alone %.2f s, four at once %.2f s (ratio %.2f)\n", Median(oneRun),
                Median(fourRun), Median(fourRun) / Median(oneRun));
    std::printf("  session wall / module: alone %.2f s, four at once %.2f s (ratio %.2f)\n", Median(oneWall),
                Median(fourWall), Median(fourWall) / Median(oneWall));
    return 0;
}
