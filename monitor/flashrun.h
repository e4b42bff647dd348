#pragma once
// One programming run on the boot monitor, from its first item to "Done" or
// its failure. The queue goes out one item per tick of the run's own 50 ms
// pacing timer, or in fast mode each item as soon as the one before is done,
// the pages handed to the programming applet. The flash controller is asked
// after each page command; verify mode reads the range back before the boot
// bit; the GPNVM bits are made right before the boot bit and read back after
// it; after the reset the run waits for the monitor's port to go away. "Done"
// means the chip took every page, boots from flash and restarted. A run that
// fails says why, then what the module holds and what to do next
// (runadvice.h). Either way it ends once, in finished, with the port closed.

#include "core/logsink.h"
#include "monitor/appletrun.h"
#include "monitor/bootbit.h"
#include "monitor/flashcontroller.h"
#include "monitor/flashprogram.h"
#include "monitor/flashverify.h"
#include "monitor/monitorprotocol.h"
#include "monitor/runadvice.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <algorithm>
#include <cstdint>
#include <optional>

class FlashRun : public QObject {
    Q_OBJECT
public:
    static constexpr int kTickMs = 50;
    // After the reset the monitor's port must go away within this time.
    static constexpr int kDefaultRestartTimeoutMs = 3000;

    FlashRun(MonitorProtocol &wire, FlashController &flash, LogSink *log, QObject *parent = nullptr);
    ~FlashRun() override;

    // The run of an image's command stream as planned for its chip (cidr):
    // logs the plan's note and "Start flash programming", and starts. Throws
    // the plan's refusal, before anything is written. A run under way is
    // replaced.
    void startFlash(const FlashPlan &plan, uint32_t cidr, const QByteArray &image, const QList<QByteArray> &items);
    // Arbitrary items as one paced run (progress maximum = item count).
    void startItems(const QList<QByteArray> &items);
    // One tick: sends the next item, or ends the run when the queue is empty.
    void tick();
    // Stops the run under way because the user asked to; nothing happens without one.
    void stop(const QString &why);
    // The monitor's port went away: the restart after the reset, or the end
    // of the run. False when no run was under way.
    bool portGone();

    bool isRunning() const { return m_ticks.isActive() || m_phase != Phase::Idle; }
    // A failure is being reported: what the monitor sends is not logged.
    bool failing() const { return m_failing; }
    const QList<QByteArray> &pendingItems() const { return m_pending; }
    int progressMaximum() const { return m_progressMax; }
    int progressValue() const { return m_progressValue; }
    void setProgressValue(int value)
    {
        m_progressValue = value;
        emit progressValueChanged(value);
    }
    // Bytes of flash the current run programs (whole pages); 0 for other runs.
    qint64 runBytes() const { return m_runBytes; }
    // What made the last run fail (empty after a good run).
    const QString &lastError() const { return m_lastError; }
    void setRestartTimeout(int ms) { m_restartTimeoutMs = ms; }

    // The run's pacing timer, for tests to watch, slow down (and then tick
    // by hand) or count its ticks: object name "pacingTimer".
    QTimer &pacingTimer() { return m_ticks; }

Q_SIGNALS:
    void progressMaximumChanged(int maximum);
    void progressValueChanged(int value);
    // true after "Done", false after a failure's lines.
    void finished(bool ok);

private:
    // Where a run stands. Idle: the next tick (or, in fast mode, the next
    // step) sends the next item. Busy: an exchange with the chip is under
    // way and the ticks wait. Restart: the reset went out and the run waits
    // for the monitor's port to go away.
    enum class Phase { Idle, Busy, Restart };

    void start(const QList<QByteArray> &items, bool fast);
    void advanceProgress(int steps = 1) { setProgressValue(std::min(m_progressValue + steps, m_progressMax)); }
    void sendNextItem();
    void proceed();
    void prepareBootBit();
    void awaitRestart();
    void onRestartTimeout();
    void onPagesWritten(int pages);
    void finish();
    RunPhase phase() const
    {
        if (m_phase == Phase::Restart) return RunPhase::Restarting;
        return m_bootBitSeen ? RunPhase::BootBitSet : m_bootBitSent ? RunPhase::SettingBootBit : RunPhase::Programming;
    }
    // Ends the run with its cause; with advice, a line follows that says what
    // the module holds and what to do next (the cause's own text does not).
    void fail(const QString &cause, std::optional<RunEnd> advice = std::nullopt);

    MonitorProtocol &m_wire;
    FlashController &m_flash;
    LogSink *m_log;
    AppletRun m_applets;
    FlashVerifier m_verifier;
    BootBit m_bootBit;
    QTimer m_ticks;
    QTimer m_restartTimer;
    // Zero-time steps from the event loop: the restart seen, a failure's end.
    QTimer m_restarted;
    QTimer m_failed;
    QList<QByteArray> m_pending;
    Phase m_phase = Phase::Idle;
    bool m_fast = false;
    // The run under way uses the applets: they are enabled and the chip's
    // SRAM is known.
    bool m_runApplets = false;
    uint32_t m_cidr = 0;
    QByteArray m_programmed;  // the pages the run programs, as the chip should hold them
    bool m_verifyPending = false;
    bool m_bootPrepared = false;
    bool m_bootBitSent = false;  // in the run under way
    bool m_bootBitSeen = false;  // read back set after it
    bool m_failing = false;
    int m_restartTimeoutMs = kDefaultRestartTimeoutMs;
    QString m_lastError;
    int m_progressMax = 100;
    int m_progressValue = 0;
    qint64 m_runBytes = 0;
};
