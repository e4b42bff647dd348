// Pacing of a programming run: a 64-page image (132 items) through the real
// channel to the simulated monitor on a pseudo-terminal. Prints the run time
// against the ideal (n + 1) ticks of 50 ms, and how late a 10 ms timer on the
// same event loop fires meanwhile (the window's responsiveness).
#include "core/logsink.h"
#include "monitor/monitorchannel.h"
#include "sim/monitorserver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int pages = argc > 1 ? std::max(1, atoi(argv[1])) : 64;

    BootMonitorServer sim;
    QString error;
    if (!sim.start(&error)) {
        std::fprintf(stderr, "cannot start the simulator: %s\n", qPrintable(error));
        return 1;
    }
    MemoryLogSink log;
    MonitorChannel channel(&log);
    channel.setPortOverride(sim.slavePath());
    if (!channel.connectMonitor()) return 1;

    QByteArray image(pages * 256, '\0');
    for (qsizetype i = 0; i < image.size(); ++i) image[i] = char(i * 7);

    // The probe timer: its lateness is what a user would feel in the window.
    QElapsedTimer probeClock;
    std::vector<qint64> lateness;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(10);
    qint64 lastProbe = 0;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = probeClock.nsecsElapsed();
        if (lastProbe) lateness.push_back(now - lastProbe - 10'000'000);
        lastProbe = now;
    });

    bool ok = false;
    QElapsedTimer clock;
    QObject::connect(&channel, &MonitorChannel::runFinished, [&](bool result) {
        ok = result;
        app.quit();
    });
    probeClock.start();
    probe.start();
    clock.start();
    channel.programFlashBlocking(image);
    const qsizetype items = channel.pendingItems().size();
    app.exec();
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    probe.stop();

    const double ideal = double(items + 1) * 0.050;
    std::sort(lateness.begin(), lateness.end());
    const auto pct = [&](double p) {
        return lateness.empty() ? 0.0 : double(lateness[size_t(p * double(lateness.size() - 1))]) / 1e6;
    };
    std::printf("run: %s, %lld items, %.3f s, ideal %.3f s, ratio %.4f (target <= 1.02)\n",
                ok ? "completed" : "FAILED", static_cast<long long>(items), seconds, ideal, seconds / ideal);
    std::printf("flash matches image: %s\n", sim.flash().left(image.size()) == image ? "yes" : "no");
    std::printf("10 ms probe timer lateness: median %.3f ms, p99 %.3f ms, max %.3f ms (%zu ticks)\n",
                pct(0.5), pct(0.99), pct(1.0), lateness.size());
    return ok ? 0 : 1;
}
