// calder-sim: the simulated module's boot monitor on a pseudo-terminal.
//
//   calder-sim [--path-out FILE] [--flash-out FILE] [--boot-out FILE] [--log-out FILE]
//       Serves one session on a new pseudo-terminal, prints "PTY <slave path>"
//       and exits when the session ends (reset received) or on SIGINT/SIGTERM.
//   calder-sim [files...] --umockdev -- PROGRAM [ARGS...]
//       Emulates the boot monitor as a USB serial device (03eb:6124, a
//       /dev/ttyACM node named after this process, written to --path-out) with
//       umockdev and runs PROGRAM against it; the exit status is PROGRAM's,
//       SIGINT/SIGTERM are passed on to it. The device is unplugged when the
//       monitor resets.
//
//   calder-sim [files...] [--image-out FILE] [--audio-log-out FILE] --audio VID:PID --umockdev -- PROGRAM...
//       Starts with the module's audio device (USB VID:PID, hex) instead of the
//       monitor; an erase turns it into the boot monitor as above. The last
//       configuration image and one line per vendor request are written at the end.
//
// The files are written at the end of the session: the flash contents (128 KiB),
// the boot bits ("GPNVM 0x.." / "RESET 0|1") and every command received.
//
// Device and line options:
//   --modules N         N simulated modules at once (one ttyACM node each under umockdev);
//                       each output file name then gets ".<index>" appended
//   --page-time-us US   page program time with FRDY = 0 (default 4000)
//   --line-rate BPS     limit the line to BPS bytes per second (default: none)
//   --flash-size BYTES  size of flash bank 0 (default 131072)

#include "sim/audiodevice.h"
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
    QString audio, imageOut, audioLogOut;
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
               "                  [--image-out FILE] [--audio-log-out FILE] [--audio VID:PID]\n"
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
        else if (a == QLatin1String("--audio")) { if (!value(o.audio)) return false; }
        else if (a == QLatin1String("--image-out")) { if (!value(o.imageOut)) return false; }
        else if (a == QLatin1String("--audio-log-out")) { if (!value(o.audioLogOut)) return false; }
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
    if (!o.audio.isEmpty() && !o.umockdev) return false;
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

// Runs the program against the testbed and returns its exit status. A
// termination signal for the simulator is passed on to the program, which
// would otherwise run on with the simulator gone.
int runProgram(const UsbTestbed &bed, const Options &o)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.setInputChannelMode(QProcess::ForwardedInputChannel);
    child.setProcessEnvironment(bed.childEnvironment());
    // The simulator blocks SIGINT and SIGTERM to take them synchronously; the
    // program must not inherit that, or Ctrl-C and kill would not end it.
    child.setChildProcessModifier([] {
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
    });
    child.start(o.program.first(), o.program.mid(1));
    if (!child.waitForStarted(-1)) {
        std::fprintf(stderr, "calder-sim: cannot start %s: %s\n", qPrintable(o.program.first()),
                     qPrintable(child.errorString()));
        return 127;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    const timespec none{0, 0};
    bool terminated = false;
    while (!child.waitForFinished(100)) {
        if (!terminated && sigtimedwait(&set, nullptr, &none) > 0) {
            terminated = true;
            child.terminate();
        }
    }
    if (child.exitStatus() != QProcess::NormalExit) return 128 + SIGTERM;
    return child.exitCode();
}

bool parseIds(const QString &text, uint16_t &vid, uint16_t &pid)
{
    const QStringList parts = text.split(QLatin1Char(':'));
    bool okVid = false, okPid = false;
    if (parts.size() != 2 || parts[0].size() != 4 || parts[1].size() != 4) return false;
    vid = parts[0].toUShort(&okVid, 16);
    pid = parts[1].toUShort(&okPid, 16);
    return okVid && okPid;
}

// One line per vendor request the audio device carried out.
QByteArray audioLog(const QList<AudioDeviceTransfer> &transfers)
{
    QByteArray out;
    for (const AudioDeviceTransfer &t : transfers) {
        if (t.kind == AudioDeviceTransfer::Image)
            out += "IMAGE " + t.data.toHex() + '\n';
        else
            out += "COMMAND 0x" + QByteArray::number(t.command, 16) + ' ' + QByteArray::number(t.value) + ' '
                   + t.data.toHex() + '\n';
    }
    return out;
}

bool writeFile(const QString &path, const QByteArray &data)
{
    if (path.isEmpty()) return true;
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size() && f.flush();
}

int runAudioUnderUmockdev(const Options &o)
{
    uint16_t vid = 0, pid = 0;
    if (!parseIds(o.audio, vid, pid)) {
        std::fprintf(stderr, "calder-sim: --audio wants VID:PID in hex, such as 16d0:0e3b\n");
        return 2;
    }
    UsbTestbed bed;
    SimulatedModule module(bed);
    QString error;
    if (!module.startAudioDevice(vid, pid, &error)) {
        std::fprintf(stderr, "calder-sim: %s\n", qPrintable(error));
        return 1;
    }
    const int status = runProgram(bed, o);
    bool saved = writeFile(o.imageOut, module.audio().configuration())
                 && writeFile(o.audioLogOut, audioLog(module.audio().transfers()));
    if (module.monitorUp()) {
        module.monitor().stop();
        saved = module.monitor().saveState(o.flashOut, o.bootOut, o.logOut) && saved;
    }
    if (!saved) std::fputs("calder-sim: cannot write the output files\n", stderr);
    return saved ? status : 1;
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

int runUnderUmockdev(const Options &o)
{
    UsbTestbed bed;
    std::mutex bedLock;
    std::vector<std::unique_ptr<BootMonitorSim>> sims;
    QByteArray paths;
    for (int i = 0; i < o.modules; ++i) {
        const QString tty = UniqueTtyName(i);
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

    const int status = runProgram(bed, o);
    return saveAll(sims, o) ? status : 1;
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
    if (!o.audio.isEmpty()) return runAudioUnderUmockdev(o);
    if (o.umockdev) return runUnderUmockdev(o);
    return o.modules > 1 ? runStandaloneSeveral(o) : runStandalone(o);
}
