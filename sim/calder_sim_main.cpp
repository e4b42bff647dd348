// calder-sim: the simulated module's boot monitor on a pseudo-terminal.
//
//   calder-sim [--path-out FILE] [--flash-out FILE] [--boot-out FILE] [--log-out FILE]
//       Serves one session on a new pseudo-terminal, prints "PTY <slave path>"
//       and exits when the session ends (reset received) or on SIGINT/SIGTERM.
//   calder-sim [files...] --umockdev -- PROGRAM [ARGS...]
//       Emulates the boot monitor as a USB serial device (03eb:6124,
//       /dev/ttyACM0) with umockdev and runs PROGRAM against it; the exit
//       status is PROGRAM's. The device is unplugged when the monitor resets.
//
// The files are written at the end of the session: the flash contents (128 KiB),
// the boot bits ("GPNVM 0x.." / "RESET 0|1") and every command received.
//
// Device and line options:
//   --modules N         N simulated modules at once (ttyACM0.. under umockdev);
//                       each output file name then gets ".<index>" appended
//   --page-time-us US   page program time with FRDY = 0 (default 4000)
//   --line-rate BPS     limit the line to BPS bytes per second (default: none)
//   --flash-size BYTES  size of flash bank 0 (default 131072)

#include "sim/monitorsim.h"
#include "sim/usbtestbed.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>

#include <csignal>
#include <memory>
#include <mutex>
#include <vector>
#include <cstdio>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Options {
    QString pathOut, flashOut, bootOut, logOut;
    bool umockdev = false;
    QStringList program;
    int modules = 1;
    qint64 pageTimeUs = BootMonitorSim::kDefaultPageProgramTimeUs;
    int lineRate = 0;
    uint32_t flashSize = BootMonitorModel::kFlashSize;
};

// Applies the device and line options to one simulated module.
void configure(BootMonitorSim &sim, const Options &o)
{
    sim.setPageProgramTimeUs(o.pageTimeUs);
    sim.setLineRate(o.lineRate);
    sim.setFlashSize(o.flashSize);
}

// Output file of module i: the name as given for a single module.
QString moduleFile(const QString &name, int i, int modules)
{
    if (name.isEmpty() || modules == 1) return name;
    return name + QLatin1Char('.') + QString::number(i);
}

int usage()
{
    std::fputs("usage: calder-sim [--path-out FILE] [--flash-out FILE] [--boot-out FILE] [--log-out FILE]\n"
               "                  [--modules N] [--page-time-us US] [--line-rate BPS] [--flash-size BYTES]\n"
               "                  [--umockdev -- PROGRAM [ARGS...]]\n",
               stderr);
    return 2;
}

bool parse(const QStringList &args, Options &o)
{
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        auto value = [&](QString &out) {
            if (i + 1 >= args.size()) return false;
            out = args[++i];
            return true;
        };
        if (a == QLatin1String("--path-out")) { if (!value(o.pathOut)) return false; }
        else if (a == QLatin1String("--flash-out")) { if (!value(o.flashOut)) return false; }
        else if (a == QLatin1String("--boot-out")) { if (!value(o.bootOut)) return false; }
        else if (a == QLatin1String("--log-out")) { if (!value(o.logOut)) return false; }
        else if (a == QLatin1String("--umockdev")) o.umockdev = true;
        else if (a == QLatin1String("--modules") || a == QLatin1String("--page-time-us")
                 || a == QLatin1String("--line-rate") || a == QLatin1String("--flash-size")) {
            QString text;
            bool ok = false;
            if (!value(text)) return false;
            const qint64 v = text.toLongLong(&ok);
            if (!ok || v < 0) return false;
            if (a == QLatin1String("--modules")) {
                if (v < 1 || v > 16) return false;
                o.modules = int(v);
            } else if (a == QLatin1String("--page-time-us")) {
                o.pageTimeUs = v;
            } else if (a == QLatin1String("--line-rate")) {
                if (v > 1'000'000'000) return false;
                o.lineRate = int(v);
            } else {
                if (v < BootMonitorModel::kPageBytes || v > BootMonitorModel::kFlashSize) return false;
                o.flashSize = uint32_t(v);
            }
        }
        else if (a == QLatin1String("--")) { o.program = args.mid(i + 1); break; }
        else return false;
    }
    return o.umockdev == !o.program.isEmpty();
}

// Waits for the end of the session or a termination signal.
void waitForSession(BootMonitorSim &sim)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    const timespec slice{0, 100 * 1000 * 1000};
    while (!sim.hungUp()) {
        if (sigtimedwait(&set, nullptr, &slice) > 0) break;
    }
}

int runStandalone(const Options &o)
{
    BootMonitorSim sim;
    configure(sim, o);
    QString error;
    if (!sim.start(&error)) {
        std::fprintf(stderr, "calder-sim: %s\n", qPrintable(error));
        return 1;
    }
    if (!o.pathOut.isEmpty()) {
        QFile f(o.pathOut);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(sim.slavePath().toLocal8Bit() + '\n') < 0) {
            std::fprintf(stderr, "calder-sim: cannot write %s\n", qPrintable(o.pathOut));
            return 1;
        }
    }
    std::printf("PTY %s\n", qPrintable(sim.slavePath()));
    std::fflush(stdout);
    waitForSession(sim);
    sim.stop();
    return sim.saveState(o.flashOut, o.bootOut, o.logOut) ? 0 : 1;
}

int runUnderUmockdev(const Options &o)
{
    UsbTestbed bed;
    const QString tty = QStringLiteral("ttyACM0");
    const QString sysPath = bed.addSerialDevice(0x03EB, 0x6124, tty);
    const int master = sysPath.isEmpty() ? -1 : bed.masterFd(QStringLiteral("/dev/") + tty);
    if (master < 0) {
        std::fputs("calder-sim: cannot create the emulated USB serial device\n", stderr);
        return 1;
    }
    BootMonitorSim sim;
    configure(sim, o);
    QString error;
    // The reset makes the chip restart into its firmware: the monitor's USB
    // device disappears, as it does on real hardware.
    if (!sim.startOnMaster(master, [&] { bed.removeDevice(sysPath); }, &error)) {
        std::fprintf(stderr, "calder-sim: %s\n", qPrintable(error));
        return 1;
    }
    if (!o.pathOut.isEmpty()) {
        QFile f(o.pathOut);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write("/dev/" + tty.toLocal8Bit() + '\n');
    }

    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.setInputChannelMode(QProcess::ForwardedInputChannel);
    child.setProcessEnvironment(bed.childEnvironment());
    child.start(o.program.first(), o.program.mid(1));
    if (!child.waitForStarted(-1)) {
        std::fprintf(stderr, "calder-sim: cannot start %s: %s\n", qPrintable(o.program.first()), qPrintable(child.errorString()));
        return 127;
    }
    child.waitForFinished(-1);
    sim.stop();
    const bool saved = sim.saveState(o.flashOut, o.bootOut, o.logOut);
    if (child.exitStatus() != QProcess::NormalExit) return 128 + SIGTERM;
    return saved ? child.exitCode() : 1;
}

// Several modules: one simulated boot monitor each, ports and files numbered.
// Waits until every session has ended or a termination signal came.
void waitForSessions(std::vector<std::unique_ptr<BootMonitorSim>> &sims)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    const timespec slice{0, 100 * 1000 * 1000};
    auto allDone = [&] {
        for (const auto &s : sims)
            if (!s->hungUp()) return false;
        return true;
    };
    while (!allDone()) {
        if (sigtimedwait(&set, nullptr, &slice) > 0) break;
    }
}

bool saveAll(std::vector<std::unique_ptr<BootMonitorSim>> &sims, const Options &o)
{
    bool saved = true;
    for (int i = 0; i < int(sims.size()); ++i) {
        sims[size_t(i)]->stop();
        saved = sims[size_t(i)]->saveState(moduleFile(o.flashOut, i, o.modules), moduleFile(o.bootOut, i, o.modules),
                                           moduleFile(o.logOut, i, o.modules))
             && saved;
    }
    return saved;
}

int runStandaloneSeveral(const Options &o)
{
    std::vector<std::unique_ptr<BootMonitorSim>> sims;
    QByteArray paths;
    for (int i = 0; i < o.modules; ++i) {
        sims.push_back(std::make_unique<BootMonitorSim>());
        BootMonitorSim &sim = *sims.back();
        configure(sim, o);
        QString error;
        if (!sim.start(&error)) {
            std::fprintf(stderr, "calder-sim: %s\n", qPrintable(error));
            return 1;
        }
        paths += sim.slavePath().toLocal8Bit() + '\n';
    }
    if (!o.pathOut.isEmpty()) {
        QFile f(o.pathOut);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(paths) < 0) {
            std::fprintf(stderr, "calder-sim: cannot write %s\n", qPrintable(o.pathOut));
            return 1;
        }
    }
    for (const auto &sim : sims) std::printf("PTY %s\n", qPrintable(sim->slavePath()));
    std::fflush(stdout);
    waitForSessions(sims);
    return saveAll(sims, o) ? 0 : 1;
}

int runUnderUmockdevSeveral(const Options &o)
{
    UsbTestbed bed;
    std::mutex bedLock;
    std::vector<std::unique_ptr<BootMonitorSim>> sims;
    QByteArray paths;
    for (int i = 0; i < o.modules; ++i) {
        const QString tty = QStringLiteral("ttyACM%1").arg(i);
        const QString sysPath = bed.addSerialDevice(0x03EB, 0x6124, tty, i + 1);
        const int master = sysPath.isEmpty() ? -1 : bed.masterFd(QStringLiteral("/dev/") + tty);
        if (master < 0) {
            std::fputs("calder-sim: cannot create the emulated USB serial device\n", stderr);
            return 1;
        }
        sims.push_back(std::make_unique<BootMonitorSim>());
        BootMonitorSim &sim = *sims.back();
        configure(sim, o);
        QString error;
        // The reset makes the chip restart into its firmware: the monitor's USB
        // device disappears, as it does on real hardware.
        if (!sim.startOnMaster(master, [&bed, &bedLock, sysPath] {
                std::lock_guard guard(bedLock);  // modules may go away at the same moment
                bed.removeDevice(sysPath);
            }, &error)) {
            std::fprintf(stderr, "calder-sim: %s\n", qPrintable(error));
            return 1;
        }
        paths += "/dev/" + tty.toLocal8Bit() + '\n';
    }
    if (!o.pathOut.isEmpty()) {
        QFile f(o.pathOut);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(paths);
    }

    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.setInputChannelMode(QProcess::ForwardedInputChannel);
    child.setProcessEnvironment(bed.childEnvironment());
    child.start(o.program.first(), o.program.mid(1));
    if (!child.waitForStarted(-1)) {
        std::fprintf(stderr, "calder-sim: cannot start %s: %s\n", qPrintable(o.program.first()), qPrintable(child.errorString()));
        return 127;
    }
    child.waitForFinished(-1);
    const bool saved = saveAll(sims, o);
    if (child.exitStatus() != QProcess::NormalExit) return 128 + SIGTERM;
    return saved ? child.exitCode() : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    // Termination signals are taken synchronously by waitForSession.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    QCoreApplication app(argc, argv);
    Options o;
    if (!parse(app.arguments().mid(1), o)) return usage();
    if (o.modules > 1) return o.umockdev ? runUnderUmockdevSeveral(o) : runStandaloneSeveral(o);
    return o.umockdev ? runUnderUmockdev(o) : runStandalone(o);
}
