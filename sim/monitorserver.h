#pragma once
// Serves the simulated boot monitor on the master side of a pseudo-terminal,
// from its own thread, so that the tool can open the slave side like the
// monitor's USB serial port.

#include "sim/bootmonitormodel.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class BootMonitorServer {
public:
    // A page program with erase takes a few milliseconds on the real chip.
    static constexpr int64_t kDefaultPageProgramTimeUs = 4000;

    BootMonitorServer();
    ~BootMonitorServer();
    BootMonitorServer(const BootMonitorServer &) = delete;
    BootMonitorServer &operator=(const BootMonitorServer &) = delete;

    // Opens a new pseudo-terminal and starts serving. False with *error set on failure.
    bool start(QString *error = nullptr);
    // Serves on a pseudo-terminal master that someone else opened (umockdev's
    // emulated device node). onHangUp is called on the serving thread when the
    // session ends, instead of closing the master.
    bool startOnMaster(int masterFd, std::function<void()> onHangUp, QString *error = nullptr);
    // Stops serving and closes what this object opened. start() or
    // startOnMaster() afterwards serve again: the chip restarts with its flash.
    // With drainFirst, what the tool wrote and the monitor has not read yet
    // is read and carried out first (the line is quiet for 50 ms, at most
    // 2 s): a tool that ends right after its last write still reaches the chip.
    void stop(bool drainFirst = false);
    // The chip erased (flash, boot and lock bits); for a module whose firmware erases it.
    void eraseChip();
    // Sets or clears one GPNVM bit, as running firmware may.
    void setGpnvmBit(int bit, bool on);

    // The path the tool opens (/dev/pts/N).
    QString slavePath() const { return m_slavePath; }

    // Unplugs the device now: the line is hung up as after a reset.
    void hangUp();
    // While paused the monitor reads nothing, so the tool's writes back up.
    void setReadPaused(bool paused);
    // Device and line properties; set before start().
    // How long a page program keeps the flash controller busy (FRDY = 0).
    void setPageProgramTimeUs(int64_t us);
    // A worn flash cell (see BootMonitorModel::setStuckBits).
    void setStuckBits(uint32_t offset, uint8_t mask);
    // A flash controller that refuses pages beyond this size, whatever its
    // descriptor says (see BootMonitorModel::setFlashSize).
    void setFlashSize(uint32_t bytes);
    // Another chip: its identification registers and bank 0's size.
    void setChip(const BootMonitorModel::Chip &chip);
    // A monitor that takes commands and answers nothing.
    void setSilent(bool silent);
    // Changes the device model directly, under the lock (a chip's state
    // before the tool connects).
    void configure(const std::function<void(BootMonitorModel &)> &change);
    // Which of the real ROM's behaviours the monitor shows (all by default).
    void setRomBehaviour(const RomBehaviour &rom);
    // What "V#" answers (see BootMonitorModel::setVersionText).
    void setVersionText(const QByteArray &text);
    // Lock bits of bank 0's regions left by an earlier session.
    void setLockBits(uint32_t bits);
    // The chip's unique identifier (see BootMonitorModel::setUniqueId).
    void setUniqueId(const QByteArray &id);
    // Limits the line to this many bytes per second in each direction, as a
    // USB serial link does (0: as fast as the pseudo-terminal goes).
    void setLineRate(int bytesPerSecond) { m_lineRate = bytesPerSecond; }
    // Unplugs the device once this many bytes have arrived (0: never).
    void hangUpAfterBytes(qint64 bytes) { m_hangUpAfter = bytes; }
    // Hangs the monitor once this many bytes have arrived in a session (0:
    // never): its port stays and it still reads, but it carries out and
    // answers nothing more until the chip restarts (a new session).
    void hangAfterBytes(qint64 bytes) { m_hangAfter = bytes; }
    // Hangs the monitor right after it has carried out this command (as its
    // log shows it); empty: never.
    void hangAfterCommand(const QString &command);
    // Unplugs the device right after the monitor has carried out this command
    // (as its log shows it, e.g. "W400E0804,5A00010B#"); empty: never.
    void hangUpAfterCommand(const QString &command);
    // Flash commands the controller lost because they came while it was busy.
    int commandsLostWhileBusy() const;
    // How many instructions code started with "G" may run before it counts as
    // hung (see BootMonitorModel::setAppletInstructionBound).
    void setAppletInstructionBound(uint64_t instructions);
    // Code started with "G" that faulted, ran past its bound or wrote where it
    // may not, one line each; the monitor has hung since the first.
    QStringList appletFaults() const;

    // Waits until the session has ended (reset or hang-up).
    bool waitForHangUp(int timeoutMs);
    // Waits until the monitor has read at least this many bytes in this
    // session: what a test inspects after a run has then arrived.
    bool waitForReceived(qint64 bytes, int timeoutMs);
    qint64 received() const;

    // Snapshots of the device state (thread-safe).
    QByteArray flash() const;
    uint32_t gpnvm() const;
    bool resetReceived() const;
    bool hungUp() const;
    // The monitor hung in this session (hangAfterBytes, hangAfterCommand).
    bool hung() const;
    QStringList commandLog() const;
    // Bytes received in each read, in order: the pacing as the device saw it.
    QList<QByteArray> chunks() const;

    // Saves the flash contents, the GPNVM bits ("GPNVM 0x..." and "RESET 0|1")
    // and the command log (one per line); empty names are skipped.
    bool saveState(const QString &flashFile, const QString &bootFile, const QString &logFile) const;

private:
    // What the reader has read and the monitor has not carried out yet;
    // beyond kMaxUnread the reader stops, and a client that floods the
    // monitor backs up as on the real line. Guarded by m_inboxLock.
    static constexpr qsizetype kMaxUnread = 64 * 1024;
    struct Inbox {
        std::deque<QByteArray> reads;  // one entry per read: what one write put there
        qsizetype unread = 0;
        int64_t lastReadUs = 0;
        bool lineDown = false;
        bool stopReading = false;
    };

    bool begin(QString *error);
    void run();
    void readLine(Inbox &inbox);
    void endSession();
    // Wakes the serving thread and the reader (a stop, a hang-up, a pause).
    void wake();
    void wakeReader();
    void writeOut(const QByteArray &bytes);

    BootMonitorModel m_model;
    mutable std::mutex m_lock;
    std::mutex m_inboxLock;
    std::condition_variable m_inboxChanged;
    uint64_t m_inboxChanges = 0;
    std::mutex m_stopLock;  // stop() may come from two threads at once
    std::condition_variable m_ended;
    std::thread m_thread;
    std::function<void()> m_onHangUp;
    QList<QByteArray> m_chunks;
    QString m_slavePath;
    int m_master = -1;
    int m_slave = -1;
    int m_wake[2] = {-1, -1};
    bool m_ownsMaster = false;
    bool m_hungUp = false;
    int m_lineRate = 0;
    qint64 m_hangUpAfter = 0;
    qint64 m_hangAfter = 0;
    QString m_hangCommand;  // guarded by m_lock
    bool m_hung = false;    // guarded by m_lock
    QString m_hangUpCommand;  // guarded by m_lock
    qint64 m_received = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_drain{false};
    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_hangUpRequested{false};
};
