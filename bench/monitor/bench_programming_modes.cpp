// Programming times of the three modes and of several modules at once.
//
// 0. Reading 128 KiB back with batched word reads (the ROM's block read
//    cannot read the flash) on a 1 MB/s line: the verify phase of a --fast run.
// 1. 128 KiB through the real channel to the simulated module on a
//    pseudo-terminal, with a realistic page-program time and the line held to
//    a USB serial link's throughput: the specified (paced) mode, --verify and
//    --fast. Prints each time and the speed-up of --fast over the specified mode.
// 2. calder-cli --all against four modules emulated with umockdev, and
//    against one: the ratio of the wall times.
//
// usage: bench_programming_modes [--quick]   (--quick skips the two 50 s runs)
#include "bench/support/stats.h"
#include "core/logsink.h"
#include "monitor/monitorchannel.h"
#include "sim/monitorserver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <vector>

namespace {

// Full-speed USB CDC carries at most 19 packets of 64 bytes per millisecond;
// real links reach about two thirds of that.
constexpr int kLineRate = 800'000;
constexpr int kPageTimeUs = 5000;  // erase and write one page

QByteArray testImage(qsizetype size)
{
    QByteArray image(size, '\0');
    for (qsizetype i = 0; i < size; ++i) image[i] = char((i * 131 + 7) ^ (i >> 8));
    return image;
}

struct RunResult {
    bool ok = false;
    double seconds = 0;
    bool flashMatches = false;
    // From the last page command's write to "... bytes verified"; 0 without verify.
    double verifySeconds = 0;
};

// Notes when the read-back ends.
class VerifyClock : public LogSink {
public:
    explicit VerifyClock(QElapsedTimer &clock) : m_clock(clock) {}
    void printLog(const QString &text) override
    {
        if (text.endsWith(QLatin1String(" bytes verified"))) verifiedAt = m_clock.nsecsElapsed();
    }
    void appendRaw(const QString &) override {}
    qint64 verifiedAt = 0;

private:
    QElapsedTimer &m_clock;
};

RunResult programOnce(const QByteArray &image, const ProgrammingMode &mode, int lineRate = kLineRate,
                      bool applets = true, int pageTimeUs = kPageTimeUs)
{
    BootMonitorServer sim;
    sim.setPageProgramTimeUs(pageTimeUs);
    sim.setLineRate(lineRate);
    RunResult r;
    if (!sim.start()) return r;
    QElapsedTimer clock;
    VerifyClock log(clock);
    MonitorChannel channel(&log);
    // The last page command is item 2 + 2 * pages of the run.
    const int lastPageItem = 2 + 2 * int((image.size() + 255) / 256);
    qint64 pagesDoneAt = 0;
    QObject::connect(&channel, &MonitorChannel::progressValueChanged, [&](int value) {
        if (value == lastPageItem) pagesDoneAt = clock.nsecsElapsed();
    });
    channel.setPortOverride(sim.slavePath());
    channel.setProgrammingMode(mode);
    channel.setAppletsEnabled(applets);
    if (!channel.connectMonitor()) return r;
    QObject::connect(&channel, &MonitorChannel::runFinished, [&](bool ok) {
        r.ok = ok;
        QCoreApplication::quit();
    });
    clock.start();
    channel.programFlashBlocking(image);
    QCoreApplication::exec();
    r.seconds = double(clock.nsecsElapsed()) / 1e9;
    r.flashMatches = sim.flash().left(image.size()) == image;
    if (log.verifiedAt > pagesDoneAt && pagesDoneAt > 0) r.verifySeconds = double(log.verifiedAt - pagesDoneAt) / 1e9;
    if (!r.ok) std::fprintf(stderr, "run failed: %s\n", qPrintable(channel.lastError()));
    return r;
}

// calder-sim emulating `modules` boot monitors runs calder-cli --all; seconds or -1.
double runAll(const QString &folder, const QString &imageFile, int modules, const QStringList &modeArgs)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::SeparateChannels);
    QStringList args{QStringLiteral("--modules"), QString::number(modules), QStringLiteral("--page-time-us"),
                     QString::number(kPageTimeUs), QStringLiteral("--line-rate"), QString::number(kLineRate),
                     QStringLiteral("--umockdev"), QStringLiteral("--"), QStringLiteral(CALDER_CLI_EXE),
                     QStringLiteral("--folder"), folder, QStringLiteral("flash-image"), imageFile,
                     QStringLiteral("--all")};
    args << modeArgs;
    QElapsedTimer clock;
    clock.start();
    p.start(QStringLiteral(CALDER_SIM_EXE), args);
    if (!p.waitForFinished(600000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "calder-cli --all on %d modules failed:\n%s%s\n", modules,
                     p.readAllStandardOutput().right(2000).constData(), p.readAllStandardError().constData());
        return -1;
    }
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    const int results = int(p.readAllStandardOutput().count(": programmed\n"));
    if (results != modules) {
        std::fprintf(stderr, "expected %d programmed modules, saw %d\n", modules, results);
        return -1;
    }
    return seconds;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const bool quick = app.arguments().contains(QStringLiteral("--quick"));
    const QByteArray image = testImage(128 * 1024);
    std::printf("simulated module: page program %d us, line %d bytes/s\n", kPageTimeUs, kLineRate);
    bool allOk = true;

    // 0. Fast mode on a 1 MB/s line with 4 ms pages: the applets on the chip
    //    against pages and read-back over the line, paired run by run; and
    //    the read-back alone of each.
    {
        constexpr int kRate = 1'000'000, kPageUs = 4000;
        std::vector<double> applet, line, appletCheck, wordReads;
        for (int i = 0; i < 3; ++i) {
            const RunResult a = programOnce(image, ProgrammingMode{false, true}, kRate, true, kPageUs);
            const RunResult l = programOnce(image, ProgrammingMode{false, true}, kRate, false, kPageUs);
            allOk = allOk && a.ok && a.flashMatches && l.ok && l.flashMatches;
            applet.push_back(a.seconds);
            line.push_back(l.seconds);
            appletCheck.push_back(a.verifySeconds);
            wordReads.push_back(l.verifySeconds);
        }
        const double floor = 512 * kPageUs / 1e6 + 128.0 * 1024 / kRate;
        std::printf("128 KiB --fast, 4 ms pages, 1 MB/s line (medians of 3, paired):\n");
        std::printf("  applets on the chip: %.2f s (%.2fx the floor of %.2f s: pages plus one transfer; target <= 1.1x)\n",
                    Median(applet), Median(applet) / floor, floor);
        std::printf("  over the line:       %.2f s (ratio %.2f)\n", Median(line), Median(line) / Median(applet));
        std::printf("  read-back: checksum applet %.3f s, word reads %.3f s (each from the last page command on)\n",
                    Median(appletCheck), Median(wordReads));
    }

    // 1. The three modes, 128 KiB.
    double specified = -1, verify = -1;
    if (!quick) {
        const RunResult s = programOnce(image, ProgrammingMode{});
        const RunResult v = programOnce(image, ProgrammingMode{true, false});
        allOk = allOk && s.ok && v.ok && s.flashMatches && v.flashMatches;
        specified = s.seconds;
        verify = v.seconds;
        std::printf("128 KiB specified mode: %.2f s%s\n", s.seconds, s.ok && s.flashMatches ? "" : " (FAILED)");
        std::printf("128 KiB --verify:       %.2f s%s\n", v.seconds, v.ok && v.flashMatches ? "" : " (FAILED)");
    }
    std::vector<double> fast;
    for (int i = 0; i < 3; ++i) {
        const RunResult f = programOnce(image, ProgrammingMode{false, true});
        allOk = allOk && f.ok && f.flashMatches;
        fast.push_back(f.seconds);
    }
    const double fastMedian = Median(fast);
    std::printf("128 KiB --fast:         %.2f s (median of 3; target < 6 s)\n", fastMedian);
    if (verify > 0) std::printf("reading 128 KiB back adds %.2f s to the specified mode\n", verify - specified);
    if (specified > 0)
        std::printf("speed-up of --fast over the specified mode: %.1fx (target >= 8x)\n", specified / fastMedian);

    // 2. --all: four modules against one.
    QTemporaryDir dir;
    const QString imageFile = dir.filePath(QStringLiteral("image.bin"));
    QFile f(imageFile);
    if (!f.open(QIODevice::WriteOnly) || f.write(image) != image.size()) return 1;
    f.close();
    const QByteArray small = image.left(16 * 1024);
    const QString smallFile = dir.filePath(QStringLiteral("small.bin"));
    QFile sf(smallFile);
    if (!sf.open(QIODevice::WriteOnly) || sf.write(small) != small.size()) return 1;
    sf.close();
    const struct {
        const char *what;
        QString file;
        QStringList args;
        int repeats;
    } allCases[] = {
        {"--all --fast, 128 KiB", imageFile, {QStringLiteral("--fast")}, 3},
        {"--all (specified mode), 16 KiB", smallFile, {}, quick ? 0 : 1},
    };
    for (const auto &c : allCases) {
        if (c.repeats == 0) continue;
        std::vector<double> one, four;
        for (int i = 0; i < c.repeats; ++i) {
            one.push_back(runAll(dir.path(), c.file, 1, c.args));
            four.push_back(runAll(dir.path(), c.file, 4, c.args));
        }
        const double o = Median(one), q = Median(four);
        if (o <= 0 || q <= 0) {
            allOk = false;
            continue;
        }
        std::printf("%s: one module %.2f s, four modules %.2f s, ratio %.2f (target <= 1.5)\n", c.what, o, q, q / o);
    }
    return allOk ? 0 : 1;
}
