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
//   calder-sim [files...] --modules N [--plug-interval MS] [--line TOTAL] [--fault-module I[:STEP]] --umockdev -- PROGRAM...
//       N boot monitors, each on a ttyACM node of its own (see kLifeHelp):
//       plugged in at once, or module i i*MS ms after PROGRAM starts; SIGUSR1
//       replugs every module whose monitor is still attached.
//
//   calder-sim [files...] [--image-out FILE] [--audio-log-out FILE] --audio VID:PID --umockdev -- PROGRAM...
//       Starts with the module's audio device (USB VID:PID, hex) instead of the
//       monitor; an erase turns it into the boot monitor as above. The last
//       configuration image and one line per vendor request are written at the end.
//
// Under umockdev one module lives through the whole service cycle (see kLifeHelp).
//
// The files are written at the end of the session: the flash contents (128 KiB),
// the boot bits ("GPNVM 0x.." / "RESET 0|1") and every command received.
//
// The monitor takes code as the chip's does: "S<addr>,<size>#" and then size raw
// bytes (in the packets after the command's) into SRAM0 (0x20000000) or SRAM1
// (0x20080000), each of the chip's own size (SAM3U4: 32 and 16 KiB, SAM3U2: 16
// and 16, SAM3U1: 8 and 8); "G<addr>#" runs it on an emulated Cortex-M3 with SP
// and entry from the two words at addr, until it returns with "bx lr". It sees
// both flash banks (bank 0 repeated through 0x80000-0xFFFFF) and their
// controllers, CHIPID and CPUID. Code that faults, runs past its instruction
// bound, stores less than a word into a flash latch or writes elsewhere than
// SRAM and the flash controllers, and an upload or write into the monitor's
// own memory (the first 4 KiB and the last 1 KiB of SRAM0), hang the monitor,
// as on the chip; each such fault is printed on standard error at the end of
// the session.
//
// The options are listed in simoptions.h and by --help; the modules of
// --modules N under umockdev are in modulerack.h. This file holds the run
// modes, and main picks one.
//
// Flash controller 0's "Start Read Unique Identifier" (0x0E) shows the identifier in place of
// bank 0, with FRDY low until "Stop Read Unique Identifier" (0x0F).

#include "sim/modulerack.h"
#include "sim/monitorserver.h"
#include "sim/simoptions.h"
#include "sim/simulatedmodule.h"
#include "sim/usbtestbed.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>
#include <vector>
#include <cstdio>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Code the tool started with "G" that never came back to the monitor.
void reportAppletFaults(const BootMonitorServer &sim, const QString &module = {})
{
    for (const QString &fault : sim.appletFaults())
        std::fprintf(stderr, "calder-sim: %sapplet fault: %s\n", qPrintable(module), qPrintable(fault));
}

// Waits for the end of the session or a termination signal.
void waitForSession(BootMonitorServer &sim)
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

int runStandalone(const SimOptions &o)
{
    BootMonitorServer sim;
    ConfigureModule(sim, o);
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
    sim.stop(true);
    reportAppletFaults(sim);
    return sim.saveState(o.flashOut, o.bootOut, o.logOut) ? 0 : 1;
}

// What the simulator does while the program runs.
struct ProgramHooks {
    // SIGUSR1 came.
    std::function<void()> replug;
    // Called when the program has started and after each wait; does what is
    // due and returns the milliseconds until it wants to be called again (-1: no need).
    std::function<int()> due;
};

// Runs the program against the testbed and returns its exit status. A
// termination signal for the simulator is passed on to the program, which
// would otherwise run on with the simulator gone.
int runProgram(const UsbTestbed &bed, const SimOptions &o, const ProgramHooks &hooks = {})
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
    sigaddset(&set, SIGUSR1);
    const timespec none{0, 0};
    bool terminated = false;
    // Signals are looked at every 100 ms at least.
    auto nextWait = [&] {
        const int due = hooks.due && !terminated ? hooks.due() : -1;
        return due < 0 ? 100 : std::clamp(due, 1, 100);
    };
    while (!child.waitForFinished(nextWait())) {
        int sig;
        while (!terminated && (sig = sigtimedwait(&set, nullptr, &none)) > 0) {
            if (sig == SIGUSR1) {
                if (hooks.replug) hooks.replug();
                continue;
            }
            terminated = true;
            child.terminate();
        }
    }
    if (child.exitStatus() != QProcess::NormalExit) return 128 + SIGTERM;
    return child.exitCode();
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

// One module through its service cycle.
int runModuleUnderUmockdev(const SimOptions &o)
{
    uint16_t vid = 0x16D0, pid = 0x0E3B;
    if (!o.audio.isEmpty() && !ParseUsbIds(o.audio, vid, pid)) {
        std::fprintf(stderr, "calder-sim: --audio wants VID:PID in hex, such as 16d0:0e3b\n");
        return 2;
    }
    UsbTestbed bed;
    SimulatedModule module(bed);
    ConfigureModule(module.monitor(), o);
    module.setEventCallback([](const QString &text) {
        std::fprintf(stderr, "calder-sim: %s\n", qPrintable(text));
        std::fflush(stderr);
    });
    const bool audioFirst = o.start.isEmpty() ? !o.audio.isEmpty() : o.start == QLatin1String("audio");
    QString error;
    if (!(audioFirst ? module.startAudioDevice(vid, pid, &error) : module.startMonitor(vid, pid, &error))) {
        std::fprintf(stderr, "calder-sim: %s\n", qPrintable(error));
        return 1;
    }
    if (!o.pathOut.isEmpty()) {
        QFile f(o.pathOut);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(module.monitorNode().toLocal8Bit() + '\n');
    }
    const int status = runProgram(bed, o, {.replug = [&module] { module.replug(); }, .due = {}});
    module.shutDown();
    reportAppletFaults(module.monitor());
    bool saved = writeFile(o.imageOut, module.audio().configuration())
                 && writeFile(o.audioLogOut, audioLog(module.audio().transfers()));
    saved = module.monitor().saveState(o.flashOut, o.bootOut, o.logOut) && saved;
    if (!saved) std::fputs("calder-sim: cannot write the output files\n", stderr);
    return saved ? status : 1;
}

// Several modules: one simulated boot monitor each, ports and files numbered.
// Waits until every session has ended or a termination signal came.
void waitForSessions(std::vector<std::unique_ptr<BootMonitorServer>> &sims)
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

bool saveAll(std::vector<std::unique_ptr<BootMonitorServer>> &sims, const SimOptions &o)
{
    bool saved = true;
    for (int i = 0; i < int(sims.size()); ++i) {
        // What the program wrote before it ended still reaches each module.
        sims[size_t(i)]->stop(true);
        reportAppletFaults(*sims[size_t(i)], QStringLiteral("module %1: ").arg(i));
        saved = sims[size_t(i)]->saveState(ModuleFile(o.flashOut, i, o.modules), ModuleFile(o.bootOut, i, o.modules),
                                           ModuleFile(o.logOut, i, o.modules))
             && saved;
    }
    return saved;
}

int runStandaloneSeveral(const SimOptions &o)
{
    std::vector<std::unique_ptr<BootMonitorServer>> sims;
    QByteArray paths;
    for (int i = 0; i < o.modules; ++i) {
        sims.push_back(std::make_unique<BootMonitorServer>());
        BootMonitorServer &sim = *sims.back();
        ConfigureModule(sim, o, i);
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
int runUnderUmockdev(const SimOptions &o)
{
    UsbTestbed bed;
    ModuleRack rack(bed, o);
    // Module 0 is there when the program starts; the others follow on their time.
    int plugged = o.plugIntervalMs < 0 ? o.modules : 1;
    for (int i = 0; i < plugged; ++i)
        if (!rack.plug(i)) return 1;
    bool allPlugged = true;
    QElapsedTimer clock;
    clock.start();
    const int status = runProgram(bed, o, {.replug = [&rack, &allPlugged] { allPlugged = rack.replugAttached() && allPlugged; },
                                           .due = [&]() -> int {
                                               while (plugged < o.modules
                                                      && clock.elapsed() >= qint64(plugged) * o.plugIntervalMs)
                                                   allPlugged = rack.plug(plugged++) && allPlugged;
                                               if (plugged < o.modules)
                                                   return int(qint64(plugged) * o.plugIntervalMs - clock.elapsed());
                                               return o.lineTotal > 0 ? rack.feedLine(&allPlugged) : -1;
                                           }});
    const bool saved = saveAll(rack.sims, o);
    return saved && allPlugged ? status : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    // Termination signals are taken synchronously by waitForSession.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);  // replug, taken by runProgram
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    QCoreApplication app(argc, argv);
    SimOptions o;
    if (!ParseOptions(app.arguments().mid(1), o)) {
        if (!o.error.isEmpty()) std::fprintf(stderr, "calder-sim: %s\n", qPrintable(o.error));
        return Usage();
    }
    if (o.help) return Usage(true);
    if (o.umockdev && o.modules == 1) return runModuleUnderUmockdev(o);
    if (o.umockdev) return runUnderUmockdev(o);
    return o.modules > 1 ? runStandaloneSeveral(o) : runStandalone(o);
}
