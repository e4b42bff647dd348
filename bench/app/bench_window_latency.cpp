// How long the window's event loop stops while it works: a 10 ms timer on
// the window's thread records the longest gap between its ticks, in four
// cases driven through the window's own handlers:
//   1. "Flash" on a boot monitor that never answers (the identification runs
//      to its one-second bound);
//   2. "Erase" of the audio device, which restarts into its boot monitor
//      (the wait for the monitor);
//   3. the station taking four modules plugged in at once;
//   4. a fast run of 64 KiB.
// The simulated modules reach the window through umockdev: the program
// starts itself again with its preload library when it is not loaded.
//   bench_window_latency [RUNS]   (default 3; prints the median and the worst run)
#include "app/application.h"
#include "app/mainwindow.h"
#include "app/widgets.h"
#include "bench/support/stats.h"
#include "core/inifile.h"
#include "monitor/monitorchannel.h"
#include "sim/monitorserver.h"
#include "sim/simulatedmodule.h"
#include "sim/usbtestbed.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include <unistd.h>

namespace {

// The longest gap between the ticks of a 10 ms timer while it runs.
class TickGaps {
public:
    TickGaps()
    {
        m_timer.setInterval(10);
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_longest = std::max(m_longest, m_last.nsecsElapsed() / 1e6);
            m_last.start();
        });
    }
    void start()
    {
        // From the start on: a case that blocks at once counts too.
        m_longest = 0;
        m_last.start();
        m_timer.start();
    }
    // The stretch since the last tick counts too: a case that blocked and
    // ended before the loop came back.
    double stop()
    {
        m_timer.stop();
        return std::max(m_longest, m_last.nsecsElapsed() / 1e6);
    }

private:
    QTimer m_timer;
    QElapsedTimer m_last;
    double m_longest = 0;
};

// Runs the event loop until done() holds or timeoutMs have passed.
bool runUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

void writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
}

QByteArray image(qsizetype size)
{
    QByteArray data(size, '\0');
    for (qsizetype i = 0; i < size; ++i) data[i] = char(i * 131 + 7);
    return data;
}

struct Bench {
    QTemporaryDir dir;
    QString folder = dir.path() + u'/';
    QString file = dir.filePath(QStringLiteral("fw.bin"));

    // A fresh window on the folder's settings, its start-up held back.
    std::unique_ptr<MainWindow> window()
    {
        auto w = std::make_unique<MainWindow>(folder, BuildSettings::defaults());
        w->findChild<QTimer *>(QStringLiteral("startupTimer"))->stop();
        w->findChild<FileChooser *>(QStringLiteral("openDialog"))->setAnswer([this](const FileChooser &) {
            return file;
        });
        return w;
    }
    void setFast(bool fast)
    {
        IniFile ini = IniFile::load(folder + QStringLiteral("lunivo.ini"));
        ini.writeString(QStringLiteral("Programming"), QStringLiteral("Fast"), fast ? QStringLiteral("1") : QStringLiteral("0"));
        ini.save(folder + QStringLiteral("lunivo.ini"));
    }
};

// A boot monitor plugged into the testbed as the USB serial device the tool looks for.
bool plugMonitor(UsbTestbed &bed, BootMonitorServer &monitor, int index)
{
    const QString tty = QStringLiteral("ttyACM%1").arg(4700 + index);
    const QString sysPath = bed.addSerialDevice(0x03EB, 0x6124, tty, index + 1);
    const int master = bed.masterFd(QStringLiteral("/dev/") + tty);
    return !sysPath.isEmpty() && master >= 0
           && monitor.startOnMaster(master, [&bed, sysPath] { bed.removeDevice(sysPath); });
}

double silentIdentification(Bench &b)
{
    BootMonitorServer sim;
    sim.setSilent(true);
    if (!sim.start()) return -1;
    writeFile(b.file, image(4096));
    auto w = b.window();
    w->session().monitor().setPortOverride(sim.slavePath());
    TickGaps gaps;
    gaps.start();
    RunReported([&] { w->onFlashImage(); });
    const bool ended = runUntil([&] { return !w->busy(); }, 5000);
    const double longest = gaps.stop();
    return ended ? longest : -1;
}

double erase(Bench &b)
{
    UsbTestbed bed;
    SimulatedModule module(bed);
    // The device goes off the bus before it answers: the erase then waits for the boot monitor.
    module.audio().setDropOffOnErase(true);
    if (!module.startAudioDevice(0x16D0, 0x0E3B)) return -1;
    auto w = b.window();
    TickGaps gaps;
    gaps.start();
    RunReported([&] { w->onErase(); });
    const bool ended = runUntil([&] { return !w->busy(); }, 10000);
    const double longest = gaps.stop();
    const QString status = w->findChild<QLabel *>(QStringLiteral("i2cStatus"))->text();
    if (!ended || status != QLatin1String("Flash erased!")) std::fprintf(stderr, "erase: %s\n", qPrintable(status));
    return ended && status == QLatin1String("Flash erased!") && module.waitForMonitor(10000) ? longest : -1;
}

double station(Bench &b)
{
    UsbTestbed bed;
    std::vector<std::unique_ptr<BootMonitorServer>> modules;
    for (int i = 0; i < 4; ++i) {
        modules.push_back(std::make_unique<BootMonitorServer>());
        modules.back()->setLineRate(1'000'000);
        modules.back()->setUniqueId(QByteArray::fromHex("00112233445566778899AABBCCDDEE") + char(i));
        if (!plugMonitor(bed, *modules.back(), i)) {
            std::fprintf(stderr, "station: module %d could not be plugged in\n", i);
            return -1;
        }
    }
    writeFile(b.file, image(16 * 1024));
    b.setFast(true);
    auto w = b.window();
    w->findChild<QCheckBox *>(QStringLiteral("stationBox"))->setChecked(true);
    auto *counts = w->findChild<QLabel *>(QStringLiteral("stationCounts"));
    TickGaps gaps;
    gaps.start();
    RunReported([&] { w->onFlashImage(); });
    const bool ended = runUntil([&] { return counts->text() == QStringLiteral("Programmed: 4   Failed: 0"); }, 30000);
    const double longest = gaps.stop();
    if (!ended)
        std::fprintf(stderr, "station: %s\n%s\n", qPrintable(counts->text()),
                     qPrintable(w->findChild<QPlainTextEdit *>(QStringLiteral("logView"))->toPlainText()));
    w->findChild<QCheckBox *>(QStringLiteral("stationBox"))->setChecked(false);
    runUntil([&] { return !w->session().stationRunning(); }, 10000);
    for (auto &m : modules) m->stop();
    return ended ? longest : -1;
}

double fastRun(Bench &b)
{
    BootMonitorServer sim;
    sim.setLineRate(1'000'000);
    if (!sim.start()) return -1;
    writeFile(b.file, image(64 * 1024));
    b.setFast(true);
    auto w = b.window();
    w->session().monitor().setPortOverride(sim.slavePath());
    bool finished = false, ok = false;
    QObject::connect(&w->session(), &ServiceSession::runFinished, [&](bool result) {
        finished = true;
        ok = result;
    });
    TickGaps gaps;
    gaps.start();
    RunReported([&] { w->onFlashImage(); });
    const bool ended = runUntil([&] { return finished; }, 30000);
    const double longest = gaps.stop();
    return ended && ok && sim.flash().left(64 * 1024) == image(64 * 1024) ? longest : -1;
}

} // namespace

int main(int argc, char *argv[])
{
    // The window's USB reaches the emulated devices only with umockdev's preload library.
    if (!qEnvironmentVariableIsSet("UMOCKDEV_DIR") && !qEnvironmentVariable("LD_PRELOAD").contains("umockdev")) {
        const QByteArray preload = qgetenv("LD_PRELOAD");
        qputenv("LD_PRELOAD", "libumockdev-preload.so.0" + (preload.isEmpty() ? QByteArray() : ":" + preload));
        execv("/proc/self/exe", argv);
        std::perror("bench_window_latency: cannot start again with umockdev");
        return 1;
    }
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    Application app(argc, argv);
    SetErrorReportPresenter([](const QString &message) { std::fprintf(stderr, "report: %s\n", qPrintable(message)); });
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

    const struct {
        const char *what;
        double (*run)(Bench &);
    } cases[] = {
        {"identification of a silent monitor", silentIdentification},
        {"Erase and the wait for the boot monitor", erase},
        {"station taking four modules at once", station},
        {"fast run of 64 KiB", fastRun},
    };
    std::printf("longest gap between 10 ms ticks of the window's event loop (goal: under 50 ms), %d runs\n", runs);
    bool allOk = true;
    for (const auto &c : cases) {
        std::vector<double> gaps;
        for (int i = 0; i < runs; ++i) {
            Bench bench;
            const double gap = c.run(bench);
            if (gap < 0) {
                std::printf("  %-42s FAILED to run\n", c.what);
                allOk = false;
                break;
            }
            gaps.push_back(gap);
        }
        if (gaps.size() == std::size_t(runs))
            std::printf("  %-42s median %6.1f ms, worst %6.1f ms\n", c.what, Median(gaps),
                        *std::max_element(gaps.begin(), gaps.end()));
    }
    return allOk ? 0 : 1;
}
