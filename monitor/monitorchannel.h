#pragma once
// The channel to the microcontroller's boot monitor: finds its serial port,
// drains a queue of command strings one per 50 ms tick, shows what the monitor
// sends back and closes the port at the end of the run.
//
// Between the ticks a flash run reads the flash controller's status after
// each page command and after the boot bit, makes sure the chip will start
// from bank 0 (GPNVM bits read back) and, after the reset, waits for the
// monitor's port to go away: "Done" means the chip took every page, boots
// from flash and restarted.
//
// Two modes a user turns on change a flash run: verify reads the programmed
// range back before the boot bit and the reset; fast mode sends each item as
// soon as the previous one is done instead of on the ticks (and always
// verifies).

#include "core/logsink.h"
#include "core/programmingmode.h"
#include "monitor/appletrun.h"
#include "monitor/chipid.h"
#include "monitor/flashverify.h"
#include "monitor/monitorport.h"
#include "monitor/monitorprotocol.h"
#include "monitor/runadvice.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

class MonitorChannel : public QObject {
    Q_OBJECT
public:
    static constexpr int kTickMs = 50;
    static constexpr int kDefaultWriteTimeoutMs = MonitorProtocol::kDefaultWriteTimeoutMs;
    // An answer to a read that does not come within this time fails the run.
    static constexpr int kDefaultReplyTimeoutMs = MonitorProtocol::kDefaultReplyTimeoutMs;
    // A page program that keeps the controller busy longer fails the run.
    static constexpr int kDefaultReadyTimeoutMs = MonitorProtocol::kDefaultReadyTimeoutMs;
    // The chip identification must be answered within this time.
    static constexpr int kDefaultIdentifyTimeoutMs = 1000;
    // A version answer without a line end is taken once the line has been
    // quiet this long.
    static constexpr int kVersionQuietMs = 100;
    // After the reset the monitor's port must go away within this time.
    static constexpr int kDefaultRestartTimeoutMs = 3000;

    explicit MonitorChannel(LogSink *log, QObject *parent = nullptr);
    ~MonitorChannel() override;

    // Logs "Looking for device...", finds the boot monitor (or takes the port
    // override), resets the progress and opens the port. False, after logging
    // "Please Erase the Device.", when no monitor is present. Throws CalderError
    // "Could not open device NAME" when the port cannot be opened. A port that
    // is already open stays open.
    bool ConnectMonitor();
    // Uses this port instead of detection (command-line --port, tests); empty
    // restores detection.
    void setPortOverride(const QString &name) { m_portOverride = name; }
    QString portOverride() const { return m_portOverride; }

    // Identifies the chip (once per opening of the port), logs it, then queues
    // the command stream of an image and starts the pacing timer (or, in fast
    // mode, the first page). A run in progress is replaced. Throws CalderError
    // before anything is queued or written for an empty or oversize image, a
    // chip outside the family or with too small a flash, and a chip that does
    // not identify itself.
    void ProgramFlash(const QByteArray &image);

    // Reads the chip identification, the flash descriptor and the monitor's
    // version on the open port, in whichever mode (terminal or binary) the
    // monitor is in, blocking for at most the identify timeout. The answer is
    // kept until the port closes. Throws CalderError naming the cause when
    // the monitor does not answer.
    ChipIdentity IdentifyChip();
    // The same without waiting: the exchange goes on as the answers arrive,
    // and done or failed (with the message IdentifyChip would throw) is
    // called from the event loop, never from within this call. One at a time.
    void identifyChipLater(std::function<void(const ChipIdentity &)> done,
                           std::function<void(const QString &)> failed);
    // ProgramFlash without waiting for the identification: the image's own
    // refusals throw at once, the chip's and the identification's come
    // through refused, later.
    void programFlashLater(const QByteArray &image, std::function<void(const QString &)> refused);
    bool identifying() const { return m_identification != nullptr; }
    // What the last identification on this channel read (cidr 0: none yet);
    // kept after the port closes, for the record of a run.
    const ChipIdentity &lastIdentifiedChip() const { return m_chip; }
    void setIdentifyTimeout(int ms) { m_identifyTimeoutMs = ms; }

    // The mode of the following flash runs.
    void setProgrammingMode(const ProgrammingMode &mode) { m_mode = mode; }
    ProgrammingMode programmingMode() const { return m_mode; }
    // Asked for the mode at the start of every flash run (the window's
    // settings file); replaces setProgrammingMode while set.
    void setProgrammingModeSource(std::function<ProgrammingMode()> source) { m_modeSource = std::move(source); }
    // Queues arbitrary items as one run (progress maximum = item count) and
    // starts the timer; ProgramFlash is this plus its log line.
    void RunCommands(const QList<QByteArray> &items);

    // Paces with the owner's timer instead of the channel's own; the owner then
    // calls pacingTick on each of its ticks. Null restores the own timer.
    void setPacingTimer(QTimer *timer);

    // One tick: sends the next item, or ends the run when the queue is empty.
    void pacingTick();
    // Stops the run under way because the user asked to (why: "Ctrl-C was
    // pressed"): nothing more is sent, the line says what state the module is
    // left in, and runFinished(false) follows. Nothing happens without a run.
    void stopRun(const QString &why);
    // The console line: writes text to the port exactly as typed (Enter key).
    void sendConsoleText(const QString &text);

    bool isOpen() const { return m_protocol.port().isOpen(); }
    // Talks through this port instead of the serial port (a driver's faults
    // in a test); the channel owns it.
    void setPort(std::unique_ptr<MonitorPort> port);
    bool isRunning() const { return m_timer->isActive() || m_phase != Phase::Idle; }
    // The device name as given to the system (/dev/ttyACM0).
    QString portName() const { return m_deviceName; }
    const QList<QByteArray> &pendingItems() const { return m_pending; }
    int progressMaximum() const { return m_progressMax; }
    // Bytes of flash the current run programs (whole pages); 0 for other runs.
    qint64 runBytes() const { return m_runBytes; }
    int progressValue() const { return m_progressValue; }
    // Bytes handed to the port since it was opened.
    qint64 bytesSent() const { return m_protocol.bytesSent(); }
    // What made the last run fail (empty after a good run).
    QString lastError() const { return m_lastError; }
    // A write still pending after this long fails the run.
    void setWriteTimeout(int ms) { m_protocol.setWriteTimeout(ms); }
    void setReplyTimeout(int ms) { m_protocol.setReplyTimeout(ms); }
    void setReadyTimeout(int ms) { m_protocol.setReadyTimeout(ms); }
    void setRestartTimeout(int ms) { m_restartTimeoutMs = ms; }
    // Fast mode programs and every verification checks on the chip, with
    // small applets; off, fast mode writes page by page over the line and
    // verification reads every word back (what is done anyway when an
    // applet does not answer). A chip outside the chip table gets no
    // applets either: a fast run then goes out on the ticks.
    void setAppletsEnabled(bool on) { m_appletsEnabled = on; }

Q_SIGNALS:
    void progressMaximumChanged(int maximum);
    void progressValueChanged(int value);
    // End of a run: true after "Done", false when a write or the port failed.
    void runFinished(bool ok);

protected:
    // Every write of the channel goes through here; the bytes the port took,
    // or -1 (QIODevice::write).
    virtual qint64 writeToPort(const QByteArray &data);

private:
    // Where a run stands. Idle: the next tick (or, in fast mode, the next
    // step) sends the next item. Busy: an exchange with the chip is under
    // way and the ticks wait. Restart: the reset went out and the run waits
    // for the monitor's port to go away.
    enum class Phase { Idle, Busy, Restart };

    static void preparePacingTimer(QTimer &timer);
    void startRun(const QList<QByteArray> &items, bool fast);
    void advanceProgress(int steps = 1);
    void sendNextItem();
    void proceed();
    void prepareBootBit();
    void checkBootBits(uint32_t bits);
    void awaitRestart();
    void onRestartTimeout();
    void onPagesWritten(int pages);
    void checkWithApplet();
    void verifyByWords(uint32_t address, uint32_t length);
    void requestRead();
    void onBlock(const QByteArray &data);
    void finishRun();
    void openPort(const QString &name);
    struct Identification;
    enum class IdentifyStep { Waiting, Complete };
    std::unique_ptr<Identification> beginIdentification();
    IdentifyStep stepIdentification(Identification &id, int &waitMs);
    const ChipIdentity &endIdentification(Identification &id);
    void continueIdentification();
    void cancelIdentification();
    void startFlashRun(const ChipIdentity &chip, const QByteArray &image, const QList<QByteArray> &items);
    void onMonitorOutput(const QByteArray &data);
    void setProgressValue(int value);
    void onPortGone();
    void onWriteFailed(const QString &why);
    RunPhase runPhase() const;
    static RunEnd endOf(ExchangeFault fault);
    // Ends the run with its cause; with advice, a line follows that says what
    // the module holds and what to do next (the cause's own text does not).
    void failRun(const QString &message, std::optional<RunEnd> advice = std::nullopt);

    MonitorProtocol m_protocol;
    AppletRun m_applets;
    QTimer m_ownTimer;
    QTimer *m_timer = &m_ownTimer;
    QTimer m_restartTimer;
    QList<QByteArray> m_pending;
    ProgrammingMode m_mode;
    std::function<ProgrammingMode()> m_modeSource;
    bool m_fastRun = false;
    bool m_verifyPending = false;
    bool m_bootPrepared = false;
    Phase m_phase = Phase::Idle;
    // Counts runs and failures, so that a queued step of an ended run does nothing.
    quint64 m_runId = 0;
    QByteArray m_expected;          // what the run leaves in flash
    QList<ReadChunk> m_reads;
    qsizetype m_readIndex = 0;
    bool m_appletsEnabled = true;
    // The run under way uses the applets: they are enabled and the chip's
    // SRAM is known.
    bool m_runApplets = true;
    QByteArray m_programmed;        // the pages the run programs, as the chip should hold them
    bool m_narrowing = false;       // word reads of the page a checksum found different
    int m_restartTimeoutMs = kDefaultRestartTimeoutMs;
    LogSink *m_log;
    QString m_portOverride;
    QString m_deviceName;
    QString m_lastError;
    int m_progressMax = 100;
    qint64 m_runBytes = 0;
    int m_progressStep = 1;
    int m_progressValue = 0;
    bool m_failing = false;
    bool m_bootBitSent = false; // in the run under way
    bool m_bootBitSeen = false; // read back set after it
    bool m_portGone = false;
    bool m_chipKnown = false;
    ChipIdentity m_chip;
    int m_identifyTimeoutMs = kDefaultIdentifyTimeoutMs;
    std::unique_ptr<Identification> m_identification;  // the one under way without waiting
};
