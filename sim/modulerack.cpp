#include "modulerack.h"

#include "sim/usbtestbed.h"

#include <QSaveFile>

#include <chrono>
#include <cstdio>
#include <thread>

ModuleRack::ModuleRack(UsbTestbed &bed, const SimOptions &o) : m_bed(bed), m_o(o), m_modules(size_t(o.modules))
{
    for (int i = 0; i < o.modules; ++i) {
        sims.push_back(std::make_unique<BootMonitorServer>());
        ConfigureModule(*sims.back(), o, i);
        m_modules[size_t(i)].number = i;
    }
    m_nextOnLine = o.modules;
    m_clock.start();
}

bool ModuleRack::plug(int i)
{
    Module &m = m_modules[size_t(i)];
    // The testbed never frees a node name: each plug gets its own.
    const QString tty = UniqueTtyName(i) + (m.plugs > 0 ? QStringLiteral("s%1").arg(m.plugs + 1) : QString());
    QString sysPath;
    int master = -1;
    {
        std::lock_guard guard(m_lock);
        sysPath = m_bed.addSerialDevice(0x03EB, 0x6124, tty, i + 1);
        master = sysPath.isEmpty() ? -1 : m_bed.masterFd(QStringLiteral("/dev/") + tty);
        ++m.plugs;
        m.sysPath = master < 0 ? QString() : sysPath;
    }
    QString error = QStringLiteral("cannot create the emulated USB serial device");
    // The reset makes the chip restart into its firmware: the monitor's USB
    // device disappears, as it does on real hardware.
    if (master < 0 || !sims[size_t(i)]->startOnMaster(master, [this, i, sysPath] { gone(i, sysPath); }, &error)) {
        std::lock_guard guard(m_lock);
        if (!sysPath.isEmpty()) m_bed.removeSerialDevice(sysPath);
        m.sysPath.clear();
        say(QStringLiteral("module %1: %2").arg(m.number).arg(error));
        return false;
    }
    {
        std::lock_guard guard(m_lock);
        m.node = QStringLiteral("/dev/") + tty;
        m.listed = true;
    }
    m.received = 0;
    m.quietSinceMs = m_clock.elapsed();
    m.leftAtMs = -1;
    say(QStringLiteral("module %1: boot monitor on /dev/%2 (03eb:6124)").arg(m.number).arg(tty));
    return writePaths();
}

bool ModuleRack::replugAttached()
{
    std::vector<int> attached;
    {
        std::lock_guard guard(m_lock);
        for (int i = 0; i < int(m_modules.size()); ++i)
            if (!m_modules[size_t(i)].sysPath.isEmpty()) attached.push_back(i);
    }
    for (const int i : attached) sims[size_t(i)]->hangUp();
    for (const int i : attached) {
        sims[size_t(i)]->waitForHangUp(5000);
        sims[size_t(i)]->stop();
    }
    // The host notices the device gone before it comes back.
    std::this_thread::sleep_for(std::chrono::milliseconds(kReplugPauseMs));
    bool ok = true;
    for (const int i : attached) {
        // A reset that ran meanwhile took the module away for good.
        if (sims[size_t(i)]->resetReceived()) continue;
        say(QStringLiteral("module %1: plugged in again").arg(m_modules[size_t(i)].number));
        ok = plug(i) && ok;
    }
    return ok;
}

int ModuleRack::feedLine(bool *ok)
{
    const qint64 now = m_clock.elapsed();
    for (int i = 0; i < int(m_modules.size()); ++i) {
        Module &m = m_modules[size_t(i)];
        BootMonitorServer &sim = *sims[size_t(i)];
        bool attached;
        {
            std::lock_guard guard(m_lock);
            attached = !m.sysPath.isEmpty();
        }
        if (attached) {
            const qint64 received = sim.received();
            if (received != m.received) {
                m.received = received;
                m.quietSinceMs = now;
            } else if (received > 0 && now - m.quietSinceMs >= kPullQuietMs) {
                say(QStringLiteral("module %1: its line is quiet after its run: pulled").arg(m.number));
                sim.hangUp();
                sim.waitForHangUp(5000);
            }
            continue;
        }
        if (!m.listed || m_nextOnLine >= m_o.lineTotal) continue;
        if (m.leftAtMs < 0) m.leftAtMs = now;
        // The host notices the device gone before the next one comes.
        if (now - m.leftAtMs < kReplugPauseMs) continue;
        sim.stop();
        for (const QString &fault : sim.appletFaults())
            say(QStringLiteral("module %1: applet fault: %2").arg(m.number).arg(fault));
        sims[size_t(i)] = std::make_unique<BootMonitorServer>();
        m.number = m_nextOnLine++;
        ConfigureModule(*sims[size_t(i)], m_o, m.number);
        if (!plug(i)) *ok = false;
    }
    return kFeedPollMs;
}

void ModuleRack::gone(int i, const QString &sysPath)
{
    int number;
    {
        std::lock_guard guard(m_lock);  // modules may go away at the same moment
        Module &m = m_modules[size_t(i)];
        if (m.sysPath != sysPath) return;
        m.sysPath.clear();
        m_bed.removeSerialDevice(sysPath);
        number = m.number;
    }
    say(sims[size_t(i)]->resetReceived() ? QStringLiteral("module %1: reset: its boot monitor goes away").arg(number)
                                         : QStringLiteral("module %1: unplugged").arg(number));
}

bool ModuleRack::writePaths()
{
    if (m_o.pathOut.isEmpty()) return true;
    QByteArray paths;
    {
        std::lock_guard guard(m_lock);
        for (const Module &m : m_modules)
            if (m.listed) paths += m.node.toLocal8Bit() + '\n';
    }
    QSaveFile f(m_o.pathOut);
    if (f.open(QIODevice::WriteOnly) && f.write(paths) == paths.size() && f.commit()) return true;
    say(QStringLiteral("cannot write %1: %2").arg(m_o.pathOut, f.errorString()));
    return false;
}

void ModuleRack::say(const QString &text)
{
    std::fprintf(stderr, "calder-sim: %s\n", qPrintable(text));
    std::fflush(stderr);
}
