#pragma once
// calder-sim's modules of --modules N under umockdev: one boot monitor each,
// on a ttyACM node of its own. With --line the N are slots through which the
// line's modules pass, a fresh chip taking a slot once its module has left.
// Threads: plugs and replugs run on the main thread; a module's reset is
// noticed on its monitor's serving thread. One lock guards the testbed and
// the modules' nodes between them.

#include "sim/monitorserver.h"
#include "sim/simoptions.h"

#include <QElapsedTimer>
#include <QString>

#include <memory>
#include <mutex>
#include <vector>

class UsbTestbed;

class ModuleRack {
public:
    ModuleRack(UsbTestbed &bed, const SimOptions &o);

    // Plugs module i in on a new node; false, after saying why, when the
    // testbed cannot emulate it.
    bool plug(int i);

    // Unplugs every module whose monitor is still attached and plugs it in
    // again; the chip keeps its flash, its bits and its identifier.
    bool replugAttached();

    // The production line's work, on the main thread: pulls a module whose
    // line has been quiet since its run, and plugs the line's next module
    // into a slot its module left, until the line's last module has come.
    // Returns the milliseconds until it wants to be called again.
    int feedLine(bool *ok);

    std::vector<std::unique_ptr<BootMonitorServer>> sims;

private:
    static constexpr int kReplugPauseMs = 200;
    // An operator pulls a module whose run has ended without its reset; a
    // run keeps its line busy far more often than this.
    static constexpr int kPullQuietMs = 2000;
    static constexpr int kFeedPollMs = 50;

    struct Module {
        QString sysPath;  // empty while it is not attached
        QString node;     // the latest node it was plugged in on
        int plugs = 0;
        bool listed = false;  // plugged in at least once
        int number = 0;       // its number on the line (its slot without one)
        // The line's bookkeeping, main thread only.
        qint64 received = 0;  // bytes its monitor had read when last looked at
        qint64 quietSinceMs = 0;
        qint64 leftAtMs = -1;  // when it was seen gone; -1: not yet
    };

    // On the monitor's thread, when its session ended.
    void gone(int i, const QString &sysPath);
    // One line per module plugged in so far, its current node; replaced in
    // one step, so that a reader never sees half a list.
    bool writePaths();
    static void say(const QString &text);

    UsbTestbed &m_bed;
    const SimOptions &m_o;
    std::mutex m_lock;  // the testbed and the modules' nodes
    std::vector<Module> m_modules;
    int m_nextOnLine = 0;
    QElapsedTimer m_clock;
};
